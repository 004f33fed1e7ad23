#pragma once

#include <QMap>
#include <QString>

// The Bluetooth devices paired with this computer, from system_profiler's plain-text
// Bluetooth report (SPBluetoothDataType). The Wi-Fi report's sibling (AirPort).
class BluetoothProfile
{
public:
    // Runs the report on the caller's thread, blocking it up to ExecProcess::TimeoutMs, and
    // returns its map. Whatever the tool wrote is read, also after a time-out; its exit status
    // is not looked at.
    static QMap<QString, QString> GetPairedDevices();

    // Address, as the report writes it, to device name: a line (trimmed) that ends with ':' and
    // is no heading names a device, the next "Address:" line gives its address. An address
    // line with no device named before it adds nothing.
    static QMap<QString, QString> parseOutput(const QString& text);
};
