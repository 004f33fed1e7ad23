// BlueZ on the system bus as a Bluetooth backend: the first adapter that org.bluez's object
// manager lists, and the devices under it, found by their Address property.
#pragma once

#include "platform/bluez/BtDevices.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QMap>
#include <QVariantMap>

namespace velbt
{

class BluezDevices : public Backend
{
public:
    // Null with the reason when there is no system bus, no BlueZ on it, or no adapter.
    static std::unique_ptr<BluezDevices> open(QString& error);

    bool controller(Controller& out, QString& error) override;
    bool devices(QVector<Device>& out, QString& error) override;
    // Discovery for the given time; the devices seen are those with a signal strength, which
    // BlueZ keeps only while a discovery runs, so they are read before it is stopped.
    bool inquiry(int seconds, QVector<Device>& out, QString& error) override;
    // Pairs with an agent of our own that gives BlueZ the PIN.
    bool pair(const QString& address, const QString& pin, QString& error) override;
    bool connectDevice(const QString& address, QString& error) override;
    bool disconnectDevice(const QString& address, QString& error) override;

private:
    using Interfaces = QMap<QString, QVariantMap>;
    using Objects = QMap<QString, Interfaces>; // object path -> interface -> properties

    BluezDevices(const QDBusConnection& bus, const QString& adapter) : bus_(bus), adapter_(adapter) {}
    static QDBusError managedObjects(const QDBusConnection& bus, Objects& out);
    bool objects(Objects& out, QString& error) const;
    QVector<Device> devicesIn(const Objects& objects, bool seenOnly) const;
    bool devicePath(const QString& address, QString& path, QString& error) const;
    QDBusError call(const QString& path, const QString& interface, const QString& method,
                    const QVariantList& args = {}) const;
    bool connectedNow(const QString& path) const;

    QDBusConnection bus_;
    QString adapter_; // object path
};

} // namespace velbt
