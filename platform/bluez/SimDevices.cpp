/*
 * Answers the Backend calls from the simulator's folder of printer descriptions. open() checks the
 * folder once. read() turns one description into a Device plus the printer's off flag and PIN, and
 * each per-address call goes through find(), which maps the address to its file stem. Pairing
 * writes back through the folder; connecting and disconnecting only check the description and
 * socket file and change nothing.
 */
#include "platform/bluez/SimDevices.h"

#include <QFileInfo>

namespace velbt
{

std::unique_ptr<SimDevices> SimDevices::open(const QString& dir, QString& error)
{
    const QFileInfo info(dir);
    // Checked only here; later calls find a vanished folder on their own.
    if (!info.isDir() || !info.isReadable()) {
        error = QStringLiteral("no Bluetooth adapter (simulator folder %1 is not there)").arg(dir);
        return nullptr;
    }
    return std::unique_ptr<SimDevices>(new SimDevices(dir));
}

bool SimDevices::read(const QString& stem, Printer& out) const
{
    velsim::BtPrinter p;
    if (!folder_.read(stem, p))
        return false;
    out.device.address = p.address;
    // A missing or blank name falls back to the dashed address, as printableName() gives.
    out.device.name = printableName(p.name.value_or(QString()), p.address);
    out.device.paired = p.paired;
    out.device.connected = p.connected;
    out.off = p.off;
    out.pin = p.pin;
    return true;
}

bool SimDevices::find(const QString& address, Printer& out, QString& error) const
{
    // A missing description and an unreadable one both end in the same "no such device".
    if (!read(velsim::BtFolder::stemOf(address), out)) {
        error = QStringLiteral("no such device %1").arg(address);
        return false;
    }
    return true;
}

bool SimDevices::controller(Controller& out, QString&)
{
    // The simulator plays printers, not an adapter: a powered one with a null address.
    out.address = QStringLiteral("00:00:00:00:00:00");
    out.powered = true;
    return true;
}

bool SimDevices::devices(QVector<Device>& out, QString& error)
{
    // Cleared first, so out is empty when the folder cannot be listed.
    out.clear();
    QStringList stems;
    if (!folder_.stems(stems)) {
        error = QStringLiteral("simulator folder %1 is not there").arg(folder_.dir());
        return false;
    }
    for (const QString& stem : stems) {
        Printer p;
        // A description that cannot be read is skipped rather than failing the whole list.
        if (read(stem, p))
            out.push_back(p.device);
    }
    return true;
}

bool SimDevices::inquiry(int, QVector<Device>& out, QString& error)
{
    // seconds is unused, so an inquiry returns at once with every readable description.
    return devices(out, error);
}

bool SimDevices::device(const QString& address, Device& out, QString& error)
{
    // Reads the one description directly instead of listing the folder as Backend::device() does.
    Printer p;
    if (!find(address, p, error))
        return false;
    out = p.device;
    return true;
}

bool SimDevices::pair(const QString& address, const QString& pin, QString& error)
{
    Printer p;
    if (!find(address, p, error))
        return false;
    if (p.off) {
        error = QStringLiteral("pairing with %1 failed: the printer is switched off").arg(address);
        return false;
    }
    // Checks run in order: present, switched on, PIN. A description without a pin accepts any PIN,
    // and the comparison is on UTF-8 bytes.
    if (p.pin && *p.pin != pin.toStdString()) {
        error = QStringLiteral("pairing with %1 failed: the printer refused the PIN").arg(address);
        return false;
    }
    QString reason;
    // Only after every check passes is the description marked paired.
    if (!folder_.markPaired(velsim::BtFolder::stemOf(address), reason)) {
        error = QStringLiteral("pairing with %1 failed: %2").arg(address, reason);
        return false;
    }
    return true;
}

bool SimDevices::connectDevice(const QString& address, QString& error)
{
    Printer p;
    if (!find(address, p, error))
        return false;
    if (p.off) {
        error = QStringLiteral("connecting to %1 failed: the printer is switched off").arg(address);
        return false;
    }
    // No link is opened and nothing is recorded, so the device's connected flag still comes from
    // its description.
    if (!QFileInfo::exists(folder_.socketFile(velsim::BtFolder::stemOf(address)))) {
        error = QStringLiteral("connecting to %1 failed: the printer has no socket").arg(address);
        return false;
    }
    return true;
}

bool SimDevices::disconnectDevice(const QString& address, QString& error)
{
    Printer p;
    // Succeeds whenever the description exists, and changes nothing.
    return find(address, p, error);
}

} // namespace velbt
