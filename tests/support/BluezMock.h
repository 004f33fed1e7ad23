// Drives python3-dbusmock's bluez5 template (BlueZ's object manager, adapters, devices and
// agent manager) on a PrivateBus: the template's own org.bluez.Mock calls, and dbusmock's
// org.freedesktop.DBus.Mock calls that add or replace behaviour and read the call log.
// Every call returns false with lastError() set when the mock refuses it.
#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QList>
#include <QString>
#include <QVariant>

namespace veltest
{

class BluezMock
{
public:
    explicit BluezMock(const QDBusConnection& bus) : bus_(bus) {}

    static QString adapterPath(const QString& adapter) { return QStringLiteral("/org/bluez/") + adapter; }
    static QString devicePath(const QString& adapter, const QString& address)
    {
        return adapterPath(adapter) + QStringLiteral("/dev_") + QString(address).replace(':', '_').toUpper();
    }

    bool addAdapter(const QString& adapter, const QString& systemName)
    {
        return mock(QStringLiteral("AddAdapter"), {adapter, systemName});
    }
    // A device around (the template gives it a signal strength), not paired, not connected.
    bool addDevice(const QString& adapter, const QString& address, const QString& alias)
    {
        return mock(QStringLiteral("AddDevice"), {adapter, address, alias});
    }
    bool pairDevice(const QString& adapter, const QString& address)
    {
        return mock(QStringLiteral("PairDevice"), {adapter, address, 0});
    }
    bool connectDevice(const QString& adapter, const QString& address)
    {
        return mock(QStringLiteral("ConnectDevice"), {adapter, address});
    }
    // The device is no longer around: BlueZ drops the signal strength of a device that no
    // discovery sees. The template has no call for it, so one is added.
    bool forgetSignalStrength(const QString& adapter, const QString& address)
    {
        if (!addMethod(QStringLiteral("/"), QStringLiteral("org.bluez.Mock"), QStringLiteral("ForgetRssi"),
                       QStringLiteral("s"), QString(),
                       QStringLiteral("del objects[args[0]].props['org.bluez.Device1']['RSSI']")))
            return false;
        return mock(QStringLiteral("ForgetRssi"), {devicePath(adapter, address)});
    }
    bool setProperty(const QString& path, const QString& interface, const QString& name,
                     const QVariant& value)
    {
        return call(path, QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("UpdateProperties"),
                    {interface, QVariantMap{{name, value}}});
    }
    // Adds or replaces a method; code is Python run by dbusmock with self, args and objects.
    bool addMethod(const QString& path, const QString& interface, const QString& name, const QString& in,
                   const QString& out, const QString& code)
    {
        return call(path, QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("AddMethod"),
                    {interface, name, in, out, code});
    }
    // The arguments of every call of method on path, oldest first.
    bool methodCalls(const QString& path, const QString& method, QList<QVariantList>& out)
    {
        out.clear();
        QDBusMessage reply;
        if (!call(path, QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("GetMethodCalls"),
                  {method}, &reply))
            return false;
        const QDBusArgument arg = reply.arguments().at(0).value<QDBusArgument>();
        arg.beginArray();
        while (!arg.atEnd()) {
            quint64 time = 0;
            QVariantList args;
            arg.beginStructure();
            arg >> time >> args;
            arg.endStructure();
            for (QVariant& v : args) {
                if (v.userType() == qMetaTypeId<QDBusVariant>())
                    v = v.value<QDBusVariant>().variant();
                if (v.userType() == qMetaTypeId<QDBusObjectPath>())
                    v = v.value<QDBusObjectPath>().path();
            }
            out.push_back(args);
        }
        arg.endArray();
        return true;
    }
    // A call on the bus; reply receives the answer.
    bool call(const QString& path, const QString& interface, const QString& method, const QVariantList& args,
              QDBusMessage* reply = nullptr)
    {
        QDBusMessage message =
            QDBusMessage::createMethodCall(QStringLiteral("org.bluez"), path, interface, method);
        message.setArguments(args);
        const QDBusMessage answer = bus_.call(message, QDBus::Block, 20000);
        if (reply)
            *reply = answer;
        if (answer.type() == QDBusMessage::ErrorMessage) {
            error_ = method + QStringLiteral(": ") + answer.errorName() + QStringLiteral(" ")
                     + answer.errorMessage();
            return false;
        }
        return true;
    }

    QString lastError() const { return error_; }
    std::string lastErrorText() const { return error_.toStdString(); }

private:
    bool mock(const QString& method, const QVariantList& args)
    {
        return call(QStringLiteral("/"), QStringLiteral("org.bluez.Mock"), method, args);
    }

    QDBusConnection bus_;
    QString error_;
};

} // namespace veltest
