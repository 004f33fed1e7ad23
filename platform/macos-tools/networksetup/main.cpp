// networksetup for Linux: the requests the program sends to macOS's networksetup, answered
// from NetworkManager or from the printer simulator's folder (platform/wifi), in macOS's
// layout. The Wi-Fi device is the one network service listed.
//   networksetup -listnetworkserviceorder
//       An asterisk (*) denotes that a network service is disabled.
//       (1) Wi-Fi
//       (Hardware Port: Wi-Fi, Device: wlan0)
//   networksetup -getinfo Wi-Fi
//       DHCP Configuration / IP address: ... / Subnet mask: ... / Router: ... / Wi-Fi ID: ...
//       (lines without a value are left out: no address and no router when not joined)
//   networksetup -getairportnetwork DEVICE
//       Current Wi-Fi Network: NAME, or You are not associated with an AirPort network.
//   networksetup -setairportnetwork DEVICE NETWORK [PASSWORD]
// Exit status 0 on success, 1 when the request fails, 2 for bad arguments; a failure writes
// one line. The password goes to the backend only, never to any output.
#include "platform/wifi/WifiBackend.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

namespace
{

constexpr int kFailed = 1;
constexpr int kBadArguments = 2;
const char kService[] = "Wi-Fi";

const char kUsage[] = "usage: networksetup -listnetworkserviceorder | -getinfo Wi-Fi | "
                      "-getairportnetwork DEVICE | -setairportnetwork DEVICE NETWORK [PASSWORD]";

int fail(const QString& why, int status)
{
    std::fprintf(stderr, "networksetup: %s\n", why.toUtf8().constData());
    return status;
}

void print(const QString& text)
{
    std::fputs(text.toUtf8().constData(), stdout);
}

// The device named on the command line must be the Wi-Fi device, as on macOS.
bool checkDevice(velwifi::Backend& backend, const QString& named, QString& error)
{
    QString device;
    if (!backend.device(device, error))
        return false;
    if (named != device) {
        // macOS says so on standard output.
        print(QStringLiteral("%1 is not a Wi-Fi interface.\n").arg(named));
        error = QStringLiteral("Error obtaining wireless information.");
        return false;
    }
    return true;
}

int listServices(velwifi::Backend& backend)
{
    print(QStringLiteral("An asterisk (*) denotes that a network service is disabled.\n"));
    QString device, error;
    if (backend.device(device, error))
        print(QStringLiteral("(1) %1\n(Hardware Port: %1, Device: %2)\n\n")
                  .arg(QLatin1String(kService), device));
    return 0;
}

int getInfo(velwifi::Backend& backend, const QString& service)
{
    if (service != QLatin1String(kService))
        return fail(QStringLiteral("%1 is not a recognized network service.").arg(service), kFailed);
    velwifi::IpInfo info;
    QString error;
    if (!backend.ipInfo(info, error))
        return fail(error, kFailed);
    QString text = QStringLiteral("DHCP Configuration\n");
    if (!info.address.isEmpty())
        text += QStringLiteral("IP address: %1\n").arg(info.address);
    if (!info.mask.isEmpty() && !info.address.isEmpty())
        text += QStringLiteral("Subnet mask: %1\n").arg(info.mask);
    if (!info.router.isEmpty())
        text += QStringLiteral("Router: %1\n").arg(info.router);
    if (!info.hardwareAddress.isEmpty())
        text += QStringLiteral("Wi-Fi ID: %1\n").arg(info.hardwareAddress);
    print(text);
    return 0;
}

int getNetwork(velwifi::Backend& backend, const QString& device)
{
    QString error, ssid;
    if (!checkDevice(backend, device, error) || !backend.current(ssid, error))
        return fail(error, kFailed);
    if (ssid.isEmpty())
        print(QStringLiteral("You are not associated with an AirPort network.\n"));
    else
        print(QStringLiteral("Current Wi-Fi Network: %1\n").arg(velwifi::printableSsid(ssid)));
    return 0;
}

int setNetwork(velwifi::Backend& backend, const QString& device, const QString& ssid, const QString& password)
{
    QString error;
    if (!checkDevice(backend, device, error))
        return fail(error, kFailed);
    if (!backend.join(ssid, password, error))
        return fail(error, kFailed);
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString command = args.value(0);

    int operands = -1;
    if (command == QLatin1String("-listnetworkserviceorder"))
        operands = 0;
    else if (command == QLatin1String("-getinfo") || command == QLatin1String("-getairportnetwork"))
        operands = 1;
    const bool join =
        command == QLatin1String("-setairportnetwork") && (args.size() == 3 || args.size() == 4);
    if (!join && (operands < 0 || args.size() != operands + 1))
        return fail(QString::fromLatin1(kUsage), kBadArguments);

    QString error;
    const std::unique_ptr<velwifi::Backend> backend = velwifi::openBackend(error);
    if (!backend)
        return fail(error, kFailed);
    int status = 0;
    if (command == QLatin1String("-listnetworkserviceorder"))
        status = listServices(*backend);
    else if (command == QLatin1String("-getinfo"))
        status = getInfo(*backend, args.at(1));
    else if (command == QLatin1String("-getairportnetwork"))
        status = getNetwork(*backend, args.at(1));
    else
        status = setNetwork(*backend, args.at(1), args.at(2), args.value(3));
    return std::fflush(stdout) == 0 ? status : kFailed;
}
