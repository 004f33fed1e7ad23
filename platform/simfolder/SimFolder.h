// The printer simulator's folders, read in this one place.
//
// Which folders: VEL_BT_SIM_DIR (Bluetooth printers) and VEL_WIFI_SIM_DIR (the computer's
// Wi-Fi), read once per process; a variable that is unset or empty means the real device.
//
// The Bluetooth folder's layout: each printer is AA-BB-CC-DD-EE-FF.json (its description: name,
// paired, connected, off, optional pin) beside its listening socket AA-BB-CC-DD-EE-FF.sock. The
// simulator rewrites a description at any time (temporary file and rename), so each file is
// read once, and a file that has gone or cannot be parsed is a printer that is not there.
// Pairing is host-side state the simulator does not own: a successful pair leaves an empty
// AA-BB-CC-DD-EE-FF.paired beside the description, and a printer is paired when its description
// says so or that marker is there.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <string>

namespace velsim
{

// The folder of the simulated Bluetooth printers; empty when the real adapter is in use.
QString btFolder();
// The folder of the simulated Wi-Fi; empty when NetworkManager is in use.
QString wifiFolder();
// Reads both variables again: for tests that change them within one process.
void rereadEnvironment();

// One simulated Bluetooth printer as its description and marker give it.
struct BtPrinter
{
    QString address;               // AA:BB:CC:DD:EE:FF
    std::optional<QString> name;   // absent when the description has no string "name"
    bool paired = false;
    bool connected = false;
    bool off = false;
    std::optional<std::string> pin; // a pin of another type than string or integer: ""
};

class BtFolder
{
public:
    explicit BtFolder(const QString& dir) : m_dir(dir) {}

    const QString& dir() const { return m_dir; }

    // The file name stem of an address (either separator, any case): upper case, "-" between
    // the groups.
    static QString stemOf(const QString& address);

    QString descriptionFile(const QString& stem) const { return file(stem, ".json"); }
    QString pairedMarker(const QString& stem) const { return file(stem, ".paired"); }
    QString socketFile(const QString& stem) const { return file(stem, ".sock"); }

    // The stems of the printers described in the folder, in name order; false when the folder
    // is not there.
    bool stems(QStringList& out) const;
    // The printer described by stem.json; false when it is not there.
    bool read(const QString& stem, BtPrinter& out) const;
    // Whether the printer counts as paired: the marker alone is enough.
    bool paired(const QString& stem) const;
    // Leaves the paired marker (never through a link); false with the reason.
    bool markPaired(const QString& stem, QString& error) const;

private:
    QString file(const QString& stem, const char* suffix) const
    {
        return m_dir + QLatin1Char('/') + stem + QLatin1String(suffix);
    }

    QString m_dir;
};

} // namespace velsim
