// The one place that picks the backend of the Bluetooth serial link.
#include "platform/btsocket/BtSocket.h"
#include "platform/btsocket/QtBtSocket.h"
#include "platform/btsocket/SimBtSocket.h"
#include "platform/simfolder/SimFolder.h"

#include <QDir>

#include <poll.h>

// Each call returns a new object, owned by parent when one is given.
BtSocket* createBtSocket(QObject* parent)
{
    const QString folder = velsim::btFolder();
    if (!folder.isEmpty())
        return new SimBtSocket(folder, parent);
    return new QtBtSocket(parent);
}

QBluetoothLocalDevice::Pairing btPairingStatus(const QBluetoothAddress& address)
{
    const QString folder = velsim::btFolder();
    if (folder.isEmpty())
        return QBluetoothLocalDevice().pairingStatus(address);
    // The simulator answers only Paired or Unpaired, from the paired flag of the description under
    // the address's stem.
    return velsim::BtFolder(folder).paired(velsim::BtFolder::stemOf(address.toString()))
               ? QBluetoothLocalDevice::Paired
               : QBluetoothLocalDevice::Unpaired;
}

bool btAdapterPoweredOn()
{
    const QString folder = velsim::btFolder();
    // In the simulator, a folder that exists counts as a powered adapter.
    if (!folder.isEmpty())
        return QDir(folder).exists();
    QBluetoothLocalDevice adapter;
    return adapter.isValid() && adapter.hostMode() != QBluetoothLocalDevice::HostPoweredOff;
}

bool socketHungUp(int fd)
{
    // A negative descriptor, such as a socket without one gives, is not counted as hung up.
    if (fd < 0)
        return false;
    pollfd p{fd, 0, 0};
    // With events 0 and a timeout of 0, poll returns at once and reports only the hang-up and
    // error bits, which it sets whatever is asked. Waiting input therefore never counts.
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}
