// The Bluetooth devices that the blueutil and system_profiler stand-ins report, and the two
// places that know them: BlueZ on the system bus (a real adapter) or the printer simulator's
// folder (VEL_BT_SIM_DIR). Both tools pick the backend through openBackend(), so they always
// agree about which devices exist.
#pragma once

#include <QString>
#include <QVector>

#include <memory>

namespace velbt
{

// Signal strength when none is known: the value HCI uses for "not available".
constexpr int kRssiUnknown = 127;

struct Device
{
    QString address; // "AA:BB:CC:DD:EE:FF"
    QString name;    // never empty, holds no control character (see printableName)
    bool paired = false;
    bool connected = false;
    int rssi = kRssiUnknown;
    int vendorId = -1; // from the device's ID record; -1 when it has none
    int productId = -1;
};

struct Controller
{
    QString address; // "AA:BB:CC:DD:EE:FF"
    bool powered = false;
};

// Every failing call leaves one line in error, without the tool's name and without any PIN.
class Backend
{
public:
    virtual ~Backend() = default;

    virtual bool controller(Controller& out, QString& error) = 0;
    // Every device the backend knows, in address order.
    virtual bool devices(QVector<Device>& out, QString& error) = 0;
    // The devices found by an inquiry of the given length, in address order.
    virtual bool inquiry(int seconds, QVector<Device>& out, QString& error) = 0;
    virtual bool pair(const QString& address, const QString& pin, QString& error) = 0;
    virtual bool connectDevice(const QString& address, QString& error) = 0;
    virtual bool disconnectDevice(const QString& address, QString& error) = 0;

    // One known device by its address; false with "no such device" when it is unknown.
    virtual bool device(const QString& address, Device& out, QString& error);
};

// The simulator's folder when VEL_BT_SIM_DIR is set (it wins), else BlueZ on the system bus;
// null with the reason when the chosen one cannot be used. Needs a QCoreApplication.
std::unique_ptr<Backend> openBackend(QString& error);

// "AA:BB:CC:DD:EE:FF" from six two-digit hexadecimal groups separated by ':' or '-', in any
// letter case; empty when the text is anything else.
QString normalAddress(const QString& text);

// A device name fit for one line of a report: control characters (which could start a new,
// made-up device line) become blanks; a name that is empty or blank becomes the address with
// dashes, as BlueZ names a device that gives no name.
QString printableName(const QString& name, const QString& address);

// The PIN rule of legacy pairing: 1 to 16 characters.
bool validPin(const QString& pin);

} // namespace velbt
