// The data types the system_profiler stand-in reports, one source file each. A report writes
// its whole text to out, or returns false with one line in error.
#pragma once

#include <QByteArray>
#include <QString>

namespace sp
{

// json: "-json" was given.
using Report = bool (*)(bool json, QByteArray& out, QString& error);

// SPBluetoothDataType: the controller and the paired devices, in macOS's plain-text layout.
bool bluetoothReport(bool json, QByteArray& out, QString& error);

// SPAirPortDataType: the Wi-Fi device, the networks in range and the one joined, as -json.
bool airPortReport(bool json, QByteArray& out, QString& error);

} // namespace sp
