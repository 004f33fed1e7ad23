// The one place that picks the backend of the Bluetooth serial link.
#include "platform/btsocket/BtSocket.h"
#include "platform/btsocket/QtBtSocket.h"
#include "platform/btsocket/SimBtSocket.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace
{
// The printer simulator's folder, empty when the real adapter is in use.
QString simulatorFolder()
{
    return qEnvironmentVariable("VEL_BT_SIM_DIR");
}
} // namespace

BtSocket* createBtSocket(QObject* parent)
{
    const QString folder = simulatorFolder();
    if (!folder.isEmpty())
        return new SimBtSocket(folder, parent);
    return new QtBtSocket(parent);
}

QBluetoothLocalDevice::Pairing btPairingStatus(const QBluetoothAddress& address)
{
    const QString folder = simulatorFolder();
    if (folder.isEmpty())
        return QBluetoothLocalDevice().pairingStatus(address);
    // A printer paired in its description, or through a marker the pairing left behind.
    const QString stem = folder + '/' + SimBtSocket::fileStem(address);
    if (QFile::exists(stem + QStringLiteral(".paired")))
        return QBluetoothLocalDevice::Paired;
    QFile description(stem + QStringLiteral(".json"));
    if (description.open(QIODevice::ReadOnly)) {
        const QJsonObject object = QJsonDocument::fromJson(description.readAll()).object();
        if (object.value(QStringLiteral("paired")).toBool(false))
            return QBluetoothLocalDevice::Paired;
    }
    return QBluetoothLocalDevice::Unpaired;
}

bool btAdapterPoweredOn()
{
    const QString folder = simulatorFolder();
    if (!folder.isEmpty())
        return QDir(folder).exists();
    QBluetoothLocalDevice adapter;
    return adapter.isValid() && adapter.hostMode() != QBluetoothLocalDevice::HostPoweredOff;
}
