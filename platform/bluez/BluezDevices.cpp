/*
 * Talks to BlueZ over the system bus. open picks an adapter from ObjectManager.GetManagedObjects
 * and binds a new instance to that adapter's path. Every query fetches the whole object tree again
 * and keeps only Device1 objects whose Adapter property is absent or equals that path. Every
 * action first maps an address to the device's object path. Calls block for up to kCallMs, except
 * Pair, which waits in a local event loop so that the temporarily exported BluezAgent can answer
 * BlueZ meanwhile. Failures come back as text in the error out-parameter, alongside a false or
 * null result.
 */
#include "platform/bluez/BluezDevices.h"

#include "platform/bluez/BluezAgent.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QEventLoop>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>

namespace velbt
{

namespace
{

const QString kService = QStringLiteral("org.bluez");
const QString kAdapter = QStringLiteral("org.bluez.Adapter1");
const QString kDevice = QStringLiteral("org.bluez.Device1");
const QString kAgentManager = QStringLiteral("org.bluez.AgentManager1");
const QString kAgentPath = QStringLiteral("/org/velproxyprint/blueutil/agent");
const QString kNotRunning = QStringLiteral("no Bluetooth adapter (BlueZ not running on the system bus)");

// BlueZ's own calls end well within this; it is also the bus's default.
constexpr int kCallMs = 25000;

// A QDBusError that holds no error never matches, so a successful call's result can be passed in
// directly.
bool isError(const QDBusError& e, const char* name)
{
    return e.isValid() && e.name() == QLatin1String(name);
}

// Falls back to the error name, such as org.bluez.Error.Failed, when BlueZ sent no message text.
QString text(const QDBusError& e)
{
    return e.message().isEmpty() ? e.name() : e.message();
}

// "usb:v1D6Bp0246d0537" or "bluetooth:v000Fp1200d1436" -> vendor and product.
void readModalias(const QString& modalias, Device& d)
{
    // The pattern is anchored at the start and reads only four hex digits each after v and p.
    // "usb:v1D6Bp0246d0537" gives vendorId 0x1D6B = 7531 and productId 0x0246 = 582. A string that
    // does not match leaves d's ids as they were.
    static const QRegularExpression form(
        QStringLiteral("^(?:usb|bluetooth):v([0-9A-Fa-f]{4})p([0-9A-Fa-f]{4})"));
    const QRegularExpressionMatch m = form.match(modalias);
    if (m.hasMatch()) {
        d.vendorId = m.captured(1).toInt(nullptr, 16);
        d.productId = m.captured(2).toInt(nullptr, 16);
    }
}

} // namespace

std::unique_ptr<BluezDevices> BluezDevices::open(QString& error)
{
    const QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        error = kNotRunning;
        return nullptr;
    }
    Objects objects;
    const QDBusError e = managedObjects(bus, objects);
    if (e.isValid()) {
        // These error types mean nothing answered as org.bluez, so they are reported as BlueZ not
        // running. Any other error was an actual answer from BlueZ and is shown with its text.
        const bool absent = e.type() == QDBusError::ServiceUnknown || e.type() == QDBusError::NoReply
                            || e.type() == QDBusError::Timeout || e.type() == QDBusError::TimedOut
                            || e.type() == QDBusError::NoServer || e.type() == QDBusError::Disconnected;
        error = absent ? kNotRunning : QStringLiteral("no Bluetooth adapter (BlueZ: %1)").arg(text(e));
        return nullptr;
    }
    // The lowest path (hci0 before hci1) is BlueZ's default adapter.
    for (auto it = objects.cbegin(); it != objects.cend(); ++it) {
        if (it.value().contains(kAdapter))
            return std::unique_ptr<BluezDevices>(new BluezDevices(bus, it.key()));
    }
    error = QStringLiteral("no Bluetooth adapter (BlueZ has none)");
    return nullptr;
}

QDBusError BluezDevices::managedObjects(const QDBusConnection& bus, Objects& out)
{
    // The map is cleared first, so a caller that gets an error also holds an empty map.
    out.clear();
    const QDBusMessage reply =
        bus.call(QDBusMessage::createMethodCall(kService, QStringLiteral("/"),
                                                QStringLiteral("org.freedesktop.DBus.ObjectManager"),
                                                QStringLiteral("GetManagedObjects")),
                 QDBus::Block, kCallMs);
    if (reply.type() == QDBusMessage::ErrorMessage)
        return QDBusError(reply);
    // Checking the signature first means the QDBusArgument walk below only ever runs on the shape
    // it expects.
    if (reply.signature() != QLatin1String("a{oa{sa{sv}}}"))
        return QDBusError(QDBusError::InvalidSignature,
                          QStringLiteral("unexpected object list %1").arg(reply.signature()));

    // a{oa{sa{sv}}}, taken apart by hand so that no meta-type needs registering.
    const QDBusArgument arg = reply.arguments().at(0).value<QDBusArgument>();
    // Each begin has a matching end at the same depth. The loop reads an object path, then a map
    // of interface name to property map. A repeated key replaces the earlier entry.
    arg.beginMap();
    while (!arg.atEnd()) {
        QDBusObjectPath path;
        Interfaces interfaces;
        arg.beginMapEntry();
        arg >> path;
        arg.beginMap();
        while (!arg.atEnd()) {
            QString name;
            QVariantMap properties;
            arg.beginMapEntry();
            arg >> name >> properties;
            arg.endMapEntry();
            interfaces.insert(name, properties);
        }
        arg.endMap();
        arg.endMapEntry();
        out.insert(path.path(), interfaces);
    }
    arg.endMap();
    return {};
}

bool BluezDevices::objects(Objects& out, QString& error) const
{
    const QDBusError e = managedObjects(bus_, out);
    if (e.isValid()) {
        error = QStringLiteral("BlueZ: %1").arg(text(e));
        return false;
    }
    return true;
}

QVector<Device> BluezDevices::devicesIn(const Objects& objects, bool seenOnly) const
{
    QVector<Device> out;
    for (auto it = objects.cbegin(); it != objects.cend(); ++it) {
        // Objects without a Device1 interface, such as the adapter itself, are skipped.
        const auto device = it.value().constFind(kDevice);
        if (device == it.value().cend())
            continue;
        const QVariantMap& p = device.value();
        const QVariant adapter = p.value(QStringLiteral("Adapter"));
        // A device whose Adapter property names another adapter is skipped. One that has no
        // Adapter property is kept.
        if (adapter.isValid() && adapter.value<QDBusObjectPath>().path() != adapter_)
            continue;
        Device d;
        d.address = normalAddress(p.value(QStringLiteral("Address")).toString());
        if (d.address.isEmpty())
            continue;
        // The user-set Alias is preferred, and Name is used only when the alias is empty.
        QString name = p.value(QStringLiteral("Alias")).toString();
        if (name.isEmpty())
            name = p.value(QStringLiteral("Name")).toString();
        d.name = printableName(name, d.address);
        d.paired = p.value(QStringLiteral("Paired")).toBool();
        d.connected = p.value(QStringLiteral("Connected")).toBool();
        // rssi is set only when BlueZ reports RSSI, which it does for devices found in the current
        // discovery. With seenOnly, devices whose rssi still equals kRssiUnknown are dropped.
        if (p.contains(QStringLiteral("RSSI")))
            d.rssi = p.value(QStringLiteral("RSSI")).toInt();
        readModalias(p.value(QStringLiteral("Modalias")).toString(), d);
        if (!seenOnly || d.rssi != kRssiUnknown)
            out.push_back(d);
    }
    // Sorting by address string gives a stable output order whatever order the map yields.
    std::sort(out.begin(), out.end(), [](const Device& a, const Device& b) { return a.address < b.address; });
    return out;
}

bool BluezDevices::devicePath(const QString& address, QString& path, QString& error) const
{
    Objects all;
    if (!objects(all, error))
        return false;
    for (auto it = all.cbegin(); it != all.cend(); ++it) {
        const auto device = it.value().constFind(kDevice);
        if (device == it.value().cend())
            continue;
        const QVariantMap& p = device.value();
        const QVariant adapter = p.value(QStringLiteral("Adapter"));
        if (adapter.isValid() && adapter.value<QDBusObjectPath>().path() != adapter_)
            continue;
        // The match is against the normalized BlueZ address, so the caller must pass the address
        // in normalAddress form. The first match in map order wins.
        if (normalAddress(p.value(QStringLiteral("Address")).toString()) == address) {
            path = it.key();
            return true;
        }
    }
    error = QStringLiteral("no such device %1").arg(address);
    return false;
}

QDBusError BluezDevices::call(const QString& path, const QString& interface, const QString& method,
                              const QVariantList& args) const
{
    QDBusMessage message = QDBusMessage::createMethodCall(kService, path, interface, method);
    message.setArguments(args);
    const QDBusMessage reply = bus_.call(message, QDBus::Block, kCallMs);
    // Any return values of the method are dropped; only the error is passed back, and it is
    // invalid on success.
    return reply.type() == QDBusMessage::ErrorMessage ? QDBusError(reply) : QDBusError();
}

bool BluezDevices::connectedNow(const QString& path) const
{
    QDBusMessage message = QDBusMessage::createMethodCall(
        kService, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    message.setArguments({kDevice, QStringLiteral("Connected")});
    const QDBusMessage reply = bus_.call(message, QDBus::Block, kCallMs);
    // An error reply or a reply without arguments counts as not connected.
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
           && reply.arguments().at(0).value<QDBusVariant>().variant().toBool();
}

bool BluezDevices::controller(Controller& out, QString& error)
{
    Objects all;
    if (!objects(all, error))
        return false;
    // If the adapter object has vanished, these lookups yield empty maps. The result is then an
    // empty address and powered false, still with a true return.
    const QVariantMap p = all.value(adapter_).value(kAdapter);
    out.address = normalAddress(p.value(QStringLiteral("Address")).toString());
    out.powered = p.value(QStringLiteral("Powered")).toBool();
    return true;
}

bool BluezDevices::devices(QVector<Device>& out, QString& error)
{
    Objects all;
    if (!objects(all, error))
        return false;
    out = devicesIn(all, false);
    return true;
}

bool BluezDevices::inquiry(int seconds, QVector<Device>& out, QString& error)
{
    // Classic inquiry, as on macOS: the printers' serial port is a BR/EDR service. An older
    // BlueZ without filters discovers everything, which serves as well.
    call(adapter_, kAdapter, QStringLiteral("SetDiscoveryFilter"),
         {QVariantMap{{QStringLiteral("Transport"), QStringLiteral("bredr")}}});
    // The result of SetDiscoveryFilter is ignored, since discovery can proceed without it.
    const QDBusError started = call(adapter_, kAdapter, QStringLiteral("StartDiscovery"));
    // InProgress: another client's discovery runs; its findings serve us as well.
    if (started.isValid() && !isError(started, "org.bluez.Error.InProgress")) {
        error = isError(started, "org.bluez.Error.NotReady")
                    ? QStringLiteral("inquiry failed: the Bluetooth adapter is off")
                    : QStringLiteral("inquiry failed: %1").arg(text(started));
        return false;
    }
    QEventLoop wait;
    // The event loop keeps D-Bus traffic flowing while it waits, so BlueZ can add the devices it
    // finds. For example, seconds = 10 waits 10000 ms.
    QTimer::singleShot(seconds * 1000, &wait, &QEventLoop::quit);
    wait.exec();

    Objects all;
    const bool listed = objects(all, error);
    // Discovery is stopped only if this call started it, so another client's discovery
    // (InProgress) keeps running. The list is read before stopping, and stopping happens even when
    // listing failed.
    if (!started.isValid())
        call(adapter_, kAdapter, QStringLiteral("StopDiscovery"));
    if (!listed)
        return false;
    out = devicesIn(all, true);
    return true;
}

bool BluezDevices::pair(const QString& address, const QString& pin, QString& error)
{
    QString path;
    if (!devicePath(address, path, error))
        return false;
    // The unique name of org.bluez's current owner is taken here because the agent compares it
    // against the sender of each incoming call.
    const QString bluez = bus_.interface()->serviceOwner(kService).value();
    // The agent lives on the stack, so every path below must unexport it before this function
    // returns.
    BluezAgent agent(path, pin, bluez);
    if (!bus_.registerObject(kAgentPath, &agent, QDBusConnection::ExportAllSlots)) {
        error = QStringLiteral("pairing with %1 failed: cannot offer a pairing agent").arg(address);
        return false;
    }
    const QDBusError registered =
        call(QStringLiteral("/org/bluez"), kAgentManager, QStringLiteral("RegisterAgent"),
             {QVariant::fromValue(QDBusObjectPath(kAgentPath)), QStringLiteral("KeyboardDisplay")});
    if (registered.isValid()) {
        bus_.unregisterObject(kAgentPath);
        error = QStringLiteral("pairing with %1 failed: BlueZ refused the agent: %2")
                    .arg(address, text(registered));
        return false;
    }

    // Asynchronous, so that BlueZ's questions to the agent are answered while Pair runs.
    const QDBusPendingCall pending = bus_.asyncCall(
        QDBusMessage::createMethodCall(kService, path, kDevice, QStringLiteral("Pair")), kCallMs);
    QDBusPendingCallWatcher watcher(pending);
    QEventLoop wait;
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &wait, &QEventLoop::quit);
    // The loop is entered only if the reply has not already arrived.
    if (!watcher.isFinished())
        wait.exec();
    const QDBusError paired = watcher.error();
    // When Pair gave no reply in time, BlueZ may still be pairing. CancelPairing ends that attempt
    // before the agent goes away.
    if (paired.type() == QDBusError::NoReply || paired.type() == QDBusError::Timeout)
        call(path, kDevice, QStringLiteral("CancelPairing"));

    // The agent is unregistered with BlueZ first, then unexported from the bus, whatever Pair's
    // outcome.
    call(QStringLiteral("/org/bluez"), kAgentManager, QStringLiteral("UnregisterAgent"),
         {QVariant::fromValue(QDBusObjectPath(kAgentPath))});
    bus_.unregisterObject(kAgentPath);

    // AlreadyExists: paired before, which is what was asked for.
    if (paired.isValid() && !isError(paired, "org.bluez.Error.AlreadyExists")) {
        error = QStringLiteral("pairing with %1 failed: %2").arg(address, text(paired));
        return false;
    }
    return true;
}

bool BluezDevices::connectDevice(const QString& address, QString& error)
{
    QString path;
    if (!devicePath(address, path, error))
        return false;
    const QDBusError e = call(path, kDevice, QStringLiteral("Connect"));
    // A device that is connected all the same (already, or through a link of its own such as
    // the printer's serial link) is what the caller asked for.
    if (!e.isValid() || isError(e, "org.bluez.Error.AlreadyConnected") || connectedNow(path))
        return true;
    error = QStringLiteral("connecting to %1 failed: %2").arg(address, text(e));
    return false;
}

bool BluezDevices::disconnectDevice(const QString& address, QString& error)
{
    QString path;
    if (!devicePath(address, path, error))
        return false;
    const QDBusError e = call(path, kDevice, QStringLiteral("Disconnect"));
    // A device that was not connected is already in the state the caller asked for, so
    // NotConnected counts as success.
    if (e.isValid() && !isError(e, "org.bluez.Error.NotConnected")) {
        error = QStringLiteral("disconnecting %1 failed: %2").arg(address, text(e));
        return false;
    }
    return true;
}

} // namespace velbt
