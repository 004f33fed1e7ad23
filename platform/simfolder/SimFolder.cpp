/*
 * Finds the simulator's Bluetooth and Wi-Fi folders from the environment and reads printer
 * descriptions from the Bluetooth folder. The two folder paths are read once, cached in g_folders
 * under g_mutex, and read again only after rereadEnvironment. BtFolder lists the description files
 * whose stems have an address form and parses each one into a BtPrinter. A printer counts as
 * paired by its own "paired" flag or by a separate marker file, which markPaired creates.
 */
#include "platform/simfolder/SimFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velsim
{

namespace
{

struct Folders
{
    // False until the first folder lookup, and again after rereadEnvironment, so the variables are
    // read on the next lookup.
    bool read = false;
    QString bt;
    QString wifi;
};

QMutex g_mutex;
Folders g_folders;

const Folders& folders()
{
    // Callers hold g_mutex.
    if (!g_folders.read) {
        g_folders.bt = qEnvironmentVariable("VEL_BT_SIM_DIR");
        g_folders.wifi = qEnvironmentVariable("VEL_WIFI_SIM_DIR");
        g_folders.read = true;
    }
    return g_folders;
}

// The simulator writes upper-case stems only; anything else in the folder is not a printer
// (its temporary ".json.part" files included).
const QRegularExpression& stemForm()
{
    // Six groups of two upper-case hex digits joined by '-', e.g. "AA-BB-CC-DD-EE-FF";
    // "aa-bb-cc-dd-ee-ff" does not match.
    static const QRegularExpression form(QStringLiteral("^[0-9A-F]{2}(-[0-9A-F]{2}){5}$"));
    return form;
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
    // An integer pin such as 1234 is given as the text "1234".
    if (it->is_number_integer())
        return it->dump();
    return std::string(); // a pin of another type: no PIN can match it
}

} // namespace

QString btFolder()
{
    QMutexLocker lock(&g_mutex);
    return folders().bt;
}

QString wifiFolder()
{
    QMutexLocker lock(&g_mutex);
    return folders().wifi;
}

void rereadEnvironment()
{
    QMutexLocker lock(&g_mutex);
    g_folders.read = false;
}

QString BtFolder::stemOf(const QString& address)
{
    // "aa:bb:cc:dd:ee:ff" becomes "AA-BB-CC-DD-EE-FF", the form stemForm accepts.
    QString stem = address.toUpper();
    stem.replace(QLatin1Char(':'), QLatin1Char('-'));
    return stem;
}

bool BtFolder::stems(QStringList& out) const
{
    out.clear();
    QDir dir(m_dir);
    // A missing folder fails, while an existing empty one succeeds with no stems.
    if (!dir.exists())
        return false;
    const QStringList files =
        dir.entryList({QStringLiteral("*.json")}, QDir::Files | QDir::Readable, QDir::Name);
    for (const QString& name : files) {
        // Drops the ".json" suffix, which is five characters.
        const QString stem = name.chopped(5);
        if (stemForm().match(stem).hasMatch())
            out.append(stem);
    }
    return true;
}

bool BtFolder::read(const QString& stem, BtPrinter& out) const
{
    QFile file(descriptionFile(stem));
    if (!file.open(QIODevice::ReadOnly))
        return false; // gone since the listing
    const QByteArray text = file.readAll();
    // With exceptions off, bad text parses to a discarded value, which is not an object.
    const nlohmann::json j = nlohmann::json::parse(text.constBegin(), text.constEnd(), nullptr, false);
    if (!j.is_object())
        return false; // cut short or not a description

    BtPrinter p;
    p.address = stem;
    p.address.replace(QLatin1Char('-'), QLatin1Char(':'));
    const auto name = j.find("name");
    if (name != j.end() && name->is_string())
        p.name = QString::fromStdString(name->get<std::string>());
    // The marker file marks a printer as paired without rewriting its description.
    p.paired = flag(j, "paired") || QFileInfo::exists(pairedMarker(stem));
    p.connected = flag(j, "connected");
    p.off = flag(j, "off");
    p.pin = pinOf(j);
    out = p;
    return true;
}

bool BtFolder::paired(const QString& stem) const
{
    // Checking the marker first avoids reading and parsing the description.
    if (QFileInfo::exists(pairedMarker(stem)))
        return true;
    BtPrinter p;
    return read(stem, p) && p.paired;
}

bool BtFolder::markPaired(const QString& stem, QString& error) const
{
    const QByteArray marker = QFile::encodeName(pairedMarker(stem));
    // Without O_TRUNC an existing marker is left as it is; only its presence matters. O_NOFOLLOW
    // makes the open fail when the marker path is a symbolic link.
    const int fd = ::open(marker.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        error = QStringLiteral("%1: %2").arg(QFile::decodeName(marker), QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    ::close(fd);
    return true;
}

} // namespace velsim
