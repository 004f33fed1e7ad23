// The printer simulator's folder as a Bluetooth backend (its layout: platform/simfolder).
#pragma once

#include "platform/bluez/BtDevices.h"
#include "platform/simfolder/SimFolder.h"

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

    explicit SimDevices(const QString& dir) : folder_(dir) {}
    // The printer described by stem.json (stem "AA-BB-CC-DD-EE-FF"); false when it is not there.
    bool read(const QString& stem, Printer& out) const;
    bool find(const QString& address, Printer& out, QString& error) const;

    velsim::BtFolder folder_;
};

} // namespace velbt
