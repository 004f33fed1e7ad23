// The pairing agent that blueutil --pair registers with BlueZ for the time of one Device1.Pair:
// it gives the PIN (as a PIN code or, when numeric, as a passkey) and confirms the requests of
// that pairing. It answers only BlueZ itself and only about the device being paired, since the
// PIN must reach nobody else.
#pragma once

#include <QDBusContext>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>

namespace velbt
{

class BluezAgent : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.bluez.Agent1")

public:
    // device: the object path of the device being paired; bluez: the unique bus name of
    // org.bluez's owner.
    BluezAgent(const QString& device, const QString& pin, const QString& bluez, QObject* parent = nullptr)
        : QObject(parent), device_(device), pin_(pin), bluez_(bluez)
    {}

public Q_SLOTS:
    void Release();
    QString RequestPinCode(const QDBusObjectPath& device);
    void DisplayPinCode(const QDBusObjectPath& device, const QString& pincode);
    quint32 RequestPasskey(const QDBusObjectPath& device);
    void DisplayPasskey(const QDBusObjectPath& device, quint32 passkey, quint16 entered);
    void RequestConfirmation(const QDBusObjectPath& device, quint32 passkey);
    void RequestAuthorization(const QDBusObjectPath& device);
    void AuthorizeService(const QDBusObjectPath& device, const QString& uuid);
    void Cancel();

private:
    // True when the call comes from BlueZ about our device; otherwise it is rejected.
    bool mayAnswer(const QDBusObjectPath& device);
    void reject(const QString& why);

    QString device_;
    QString pin_;
    QString bluez_;
};

} // namespace velbt
