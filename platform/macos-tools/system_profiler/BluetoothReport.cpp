// SPBluetoothDataType in macOS's plain-text layout, which the installer window reads for the
// paired devices: a device is a line ending in ':' followed by its indented "Address:" line.
//   Bluetooth:
//
//         Bluetooth Controller:
//             Address: 00:1A:7D:DA:71:13
//             State: On
//         Connected:
//             LV-730QF-EEFF:
//                 Address: AA:BB:CC:DD:EE:FF
//         Not Connected:
//             ...
// Only paired devices are listed, as on macOS; a heading without devices is left out.
#include "platform/macos-tools/system_profiler/Reports.h"

#include "platform/bluez/BtDevices.h"

namespace sp
{

namespace
{

QString hex4(int value)
{
    return QLatin1String("0x") + QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0')).toUpper();
}

void section(QString& text, const char* heading, const QVector<velbt::Device>& devices, bool connected)
{
    bool any = false;
    for (const velbt::Device& d : devices) {
        if (!d.paired || d.connected != connected)
            continue;
        if (!any)
            text += QStringLiteral("      %1:\n").arg(QLatin1String(heading));
        any = true;
        text += QStringLiteral("          %1:\n").arg(d.name);
        text += QStringLiteral("              Address: %1\n").arg(d.address);
        if (d.vendorId >= 0) {
            text += QStringLiteral("              Vendor ID: %1\n").arg(hex4(d.vendorId));
            text += QStringLiteral("              Product ID: %1\n").arg(hex4(d.productId));
        }
    }
}

} // namespace

bool bluetoothReport(bool json, QByteArray& out, QString& error)
{
    if (json) {
        error = QStringLiteral("-json is not available for SPBluetoothDataType");
        return false;
    }
    const std::unique_ptr<velbt::Backend> backend = velbt::openBackend(error);
    if (!backend)
        return false;
    velbt::Controller controller;
    QVector<velbt::Device> devices;
    if (!backend->controller(controller, error) || !backend->devices(devices, error))
        return false;

    QString text = QStringLiteral("Bluetooth:\n\n"
                                  "      Bluetooth Controller:\n");
    text += QStringLiteral("          Address: %1\n").arg(controller.address);
    text += QStringLiteral("          State: %1\n")
                .arg(controller.powered ? QLatin1String("On") : QLatin1String("Off"));
    section(text, "Connected", devices, true);
    section(text, "Not Connected", devices, false);
    text += QLatin1Char('\n');
    out = text.toUtf8();
    return true;
}

} // namespace sp
