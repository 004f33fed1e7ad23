// blueutil for Linux: the requests the program sends to macOS's blueutil, answered from BlueZ
// or from the printer simulator's folder, with blueutil's device lines:
//   address: aa-bb-cc-dd-ee-ff, not connected, not favourite, paired, name: "LV-730QF", recent access date: -
//   address: aa-bb-cc-dd-ee-ff, connected (master, -60 dBm), not favourite, paired, name: "LV-730QF", ...
// The connection part of a connected device always names the master role: the program's
// parser removes "(master," so that the parenthesis adds no part of its own. Exit status 0 on
// success, 1 when the request fails, 2 for bad arguments; a failure writes one line to standard
// error. The PIN of --pair goes to BlueZ's pairing agent only, never to any output.
#include "platform/bluez/BtDevices.h"

#include <QCoreApplication>
#include <QStringList>

#include <algorithm>
#include <cstdio>

namespace
{

constexpr int kFailed = 1;
constexpr int kBadArguments = 2;
constexpr int kDefaultInquirySeconds = 10; // blueutil's own default
constexpr int kMostInquirySeconds = 3600;

const char kUsage[] = "usage: blueutil --inquiry [SECONDS] | --paired | --info ADDR | --pair ADDR PIN | "
                      "--connect ADDR | --disconnect ADDR";

enum class Command
{
    Inquiry,
    Paired,
    Info,
    Pair,
    Connect,
    Disconnect,
};

struct Request
{
    Command command = Command::Paired;
    QString address;
    QString pin;
    int seconds = kDefaultInquirySeconds;
};

int fail(const QString& why, int status)
{
    std::fprintf(stderr, "blueutil: %s\n", why.toUtf8().constData());
    return status;
}

bool parseArguments(const QStringList& args, Request& r, QString& error)
{
    struct Form
    {
        const char* option;
        Command command;
        int operands; // besides the option; -1: the optional SECONDS of --inquiry
    };
    static const Form forms[] = {
        {"--inquiry", Command::Inquiry, -1}, {"--paired", Command::Paired, 0},
        {"--info", Command::Info, 1},        {"--pair", Command::Pair, 2},
        {"--connect", Command::Connect, 1},  {"--disconnect", Command::Disconnect, 1},
    };
    error = QString::fromLatin1(kUsage);
    if (args.isEmpty())
        return false;
    const Form* form = nullptr;
    for (const Form& f : forms) {
        if (args[0] == QLatin1String(f.option))
            form = &f;
    }
    if (!form)
        return false;
    r.command = form->command;
    const int operands = args.size() - 1;
    if (form->operands < 0) {
        if (operands > 1)
            return false;
        if (operands == 1) {
            bool ok = false;
            r.seconds = args[1].toInt(&ok);
            if (!ok || r.seconds < 1 || r.seconds > kMostInquirySeconds) {
                error = QStringLiteral("the inquiry time must be 1 to %1 seconds").arg(kMostInquirySeconds);
                return false;
            }
        }
        return true;
    }
    if (operands != form->operands)
        return false;
    if (operands >= 1) {
        r.address = velbt::normalAddress(args[1]);
        if (r.address.isEmpty()) {
            error = QStringLiteral("bad address (give six hexadecimal pairs separated by ':' or '-')");
            return false;
        }
    }
    if (operands == 2) {
        r.pin = args[2];
        if (!velbt::validPin(r.pin)) {
            error = QStringLiteral("the PIN must be 1 to 16 characters");
            return false;
        }
    }
    return true;
}

QByteArray deviceLine(const velbt::Device& d)
{
    QString address = d.address.toLower();
    address.replace(QLatin1Char(':'), QLatin1Char('-'));
    const QString connection = d.connected ? QStringLiteral("connected (master, %1 dBm)").arg(d.rssi)
                                           : QStringLiteral("not connected");
    // Linux keeps no favourites and no time of last use.
    return QStringLiteral("address: %1, %2, not favourite, %3, name: \"%4\", recent access date: -\n")
        .arg(address, connection, d.paired ? QStringLiteral("paired") : QStringLiteral("not paired"), d.name)
        .toUtf8();
}

void printDevices(const QVector<velbt::Device>& devices)
{
    for (const velbt::Device& d : devices)
        std::fputs(deviceLine(d).constData(), stdout);
}

} // namespace

int main(int argc, char* argv[])
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    Request request;
    QString error;
    if (!parseArguments(args, request, error))
        return fail(error, kBadArguments);

    QCoreApplication app(argc, argv); // QtDBus needs one, and the pairing agent its event loop
    const std::unique_ptr<velbt::Backend> backend = velbt::openBackend(error);
    if (!backend)
        return fail(error, kFailed);

    QVector<velbt::Device> devices;
    velbt::Device device;
    bool done = false;
    switch (request.command) {
    case Command::Inquiry:
        done = backend->inquiry(request.seconds, devices, error);
        break;
    case Command::Paired:
        done = backend->devices(devices, error);
        devices.erase(
            std::remove_if(devices.begin(), devices.end(), [](const velbt::Device& d) { return !d.paired; }),
            devices.end());
        break;
    case Command::Info:
        done = backend->device(request.address, device, error);
        devices = {device};
        break;
    case Command::Pair:
        done = backend->pair(request.address, request.pin, error);
        break;
    case Command::Connect:
        done = backend->connectDevice(request.address, error);
        break;
    case Command::Disconnect:
        done = backend->disconnectDevice(request.address, error);
        break;
    }
    if (!done)
        return fail(error, kFailed);
    printDevices(devices);
    return std::fflush(stdout) == 0 ? 0 : kFailed;
}
