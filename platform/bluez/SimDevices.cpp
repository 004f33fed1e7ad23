#include "platform/bluez/SimDevices.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velbt
{

namespace
{

// The simulator writes upper-case stems only; anything else in the folder is not a printer
// (its temporary ".json.part" files included).
const QRegularExpression& stemForm()
{
    static const QRegularExpression form(QStringLiteral("^[0-9A-F]{2}(-[0-9A-F]{2}){5}$"));
    return form;
}

QString stemOf(const QString& address)
{
    QString stem = address;
    stem.replace(QLatin1Char(':'), QLatin1Char('-'));
    return stem;
}

// Keys of the wrong type read as absent rather than failing the whole description.
bool flag(const nlohmann::json& j, const char* key)
{
    const auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> pinOf(const nlohmann::json& j)
{
    const auto it = j.find("pin");
    if (it == j.end())
        return std::nullopt;
    if (it->is_string())
        return it->get<std::string>();
    if (it->is_number_integer())
        return it->dump();
    return std::string(); // a pin of another type: no PIN can match it
}

} // namespace

std::unique_ptr<SimDevices> SimDevices::open(const QString& dir, QString& error)
{
    const QFileInfo info(dir);
    if (!info.isDir() || !info.isReadable()) {
        error = QStringLiteral("no Bluetooth adapter (simulator folder %1 is not there)").arg(dir);
        return nullptr;
    }
    return std::unique_ptr<SimDevices>(new SimDevices(dir));
}

QString SimDevices::path(const QString& stem, const char* suffix) const
{
    return dir_ + QLatin1Char('/') + stem + QLatin1String(suffix);
}

bool SimDevices::read(const QString& stem, Printer& out) const
{
    QFile file(path(stem, ".json"));
    if (!file.open(QIODevice::ReadOnly))
        return false; // gone since the listing
    const QByteArray text = file.readAll();
    const nlohmann::json j = nlohmann::json::parse(text.constBegin(), text.constEnd(), nullptr, false);
    if (!j.is_object())
        return false; // cut short or not a description

    Printer p;
    p.device.address = stem;
    p.device.address.replace(QLatin1Char('-'), QLatin1Char(':'));
    const auto name = j.find("name");
    p.device.name = printableName(
        name != j.end() && name->is_string() ? QString::fromStdString(name->get<std::string>()) : QString(),
        p.device.address);
    p.device.paired = flag(j, "paired") || QFileInfo::exists(path(stem, ".paired"));
    p.device.connected = flag(j, "connected");
    p.off = flag(j, "off");
    p.pin = pinOf(j);
    out = p;
    return true;
}

bool SimDevices::find(const QString& address, Printer& out, QString& error) const
{
    if (!read(stemOf(address), out)) {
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
    out.clear();
    QDir dir(dir_);
    if (!dir.exists()) {
        error = QStringLiteral("simulator folder %1 is not there").arg(dir_);
        return false;
    }
    const QStringList files =
        dir.entryList({QStringLiteral("*.json")}, QDir::Files | QDir::Readable, QDir::Name);
    for (const QString& file : files) {
        const QString stem = file.chopped(5);
        Printer p;
        if (stemForm().match(stem).hasMatch() && read(stem, p))
            out.push_back(p.device);
    }
    return true;
}

bool SimDevices::inquiry(int, QVector<Device>& out, QString& error)
{
    return devices(out, error);
}

bool SimDevices::device(const QString& address, Device& out, QString& error)
{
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
    if (p.pin && *p.pin != pin.toStdString()) {
        error = QStringLiteral("pairing with %1 failed: the printer refused the PIN").arg(address);
        return false;
    }
    const QByteArray marker = QFile::encodeName(path(stemOf(address), ".paired"));
    const int fd = ::open(marker.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        error = QStringLiteral("pairing with %1 failed: %2: %3")
                    .arg(address, QFile::decodeName(marker), QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    ::close(fd);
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
    if (!QFileInfo::exists(path(stemOf(address), ".sock"))) {
        error = QStringLiteral("connecting to %1 failed: the printer has no socket").arg(address);
        return false;
    }
    return true;
}

bool SimDevices::disconnectDevice(const QString& address, QString& error)
{
    Printer p;
    return find(address, p, error);
}

} // namespace velbt
