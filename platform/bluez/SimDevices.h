// The printer simulator's folder as a Bluetooth backend. Each printer is
// AA-BB-CC-DD-EE-FF.json (its description: name, paired, connected, off, optional pin) beside
// its listening socket AA-BB-CC-DD-EE-FF.sock. The simulator rewrites a description at any time
// (temporary file and rename), so each file is read once, and a file that has gone or cannot
// be parsed is a printer that is not there. Pairing is host-side state the simulator does not
// own: a successful pair leaves an empty AA-BB-CC-DD-EE-FF.paired beside the description.
#pragma once

#include "platform/bluez/BtDevices.h"

#include <optional>
#include <string>

namespace velbt
{

class SimDevices : public Backend
{
public:
    // Null with the reason when dir is not a readable folder.
    static std::unique_ptr<SimDevices> open(const QString& dir, QString& error);

    bool controller(Controller& out, QString& error) override;
    bool devices(QVector<Device>& out, QString& error) override;
    // Lists every description at once: a simulated printer answers at once, so there is
    // nothing to wait for.
    bool inquiry(int seconds, QVector<Device>& out, QString& error) override;
    // Fails for a printer that is off, or when its description holds a "pin" and pin differs.
    bool pair(const QString& address, const QString& pin, QString& error) override;
    // Succeeds when the printer is on and its socket is there.
    bool connectDevice(const QString& address, QString& error) override;
    bool disconnectDevice(const QString& address, QString& error) override;
    bool device(const QString& address, Device& out, QString& error) override;

private:
    struct Printer
    {
        Device device;
        bool off = false;
        std::optional<std::string> pin;
    };

    explicit SimDevices(const QString& dir) : dir_(dir) {}
    // The printer described by stem.json (stem "AA-BB-CC-DD-EE-FF"); false when it is not there.
    bool read(const QString& stem, Printer& out) const;
    bool find(const QString& address, Printer& out, QString& error) const;
    QString path(const QString& stem, const char* suffix) const;

    QString dir_;
};

} // namespace velbt
