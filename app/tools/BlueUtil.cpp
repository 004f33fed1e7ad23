#include "app/tools/BlueUtil.h"

#include "app/services/ExecProcess.h"
#include "app/shell/LogCategories.h"

#include <QCoreApplication>
#include <QDebug>
#include <QRegularExpression>
#include <QThread>

#include <optional>

namespace
{

const QString kAddressField = QStringLiteral("address: ");
const QString kNameField = QStringLiteral(", name: \"");
const QString kDateField = QStringLiteral("\", recent access date:");

// The parts between the address and the name, split at ", " outside parentheses: the
// connection part of a connected device carries its role and signal strength in parentheses,
// "connected (master, -60 dBm)", whose comma does not start a part.
QStringList statusParts(const QString& text)
{
    QStringList parts;
    int depth = 0;
    int start = 0;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == '(')
            ++depth;
        else if (c == ')' && depth > 0)
            --depth;
        else if (depth == 0 && c == ',' && i + 1 < text.size() && text.at(i + 1) == ' ') {
            parts << text.mid(start, i - start);
            start = i + 2;
            ++i;
        }
    }
    parts << text.mid(start);
    return parts;
}

// One device line, or nothing when it lacks the address, the connection state, the pairing
// state or the name.
std::optional<BluetoothDeviceInfo> parseLine(const QString& line)
{
    static const QRegularExpression addressPattern(QStringLiteral("^[0-9A-Fa-f]{2}([-:][0-9A-Fa-f]{2}){5}$"));
    if (!line.startsWith(kAddressField))
        return std::nullopt;
    const QString address = line.mid(kAddressField.size(), 17);
    if (!addressPattern.match(address).hasMatch())
        return std::nullopt;

    // The name is quoted and may itself hold ", " or a double quote: it ends at the quote that
    // comes before the date part, or at the line's last quote when there is no date part.
    const int nameField = line.indexOf(kNameField, kAddressField.size() + 17);
    if (nameField < 0)
        return std::nullopt;
    const int nameStart = nameField + kNameField.size();
    int nameEnd = line.indexOf(kDateField, nameStart);
    if (nameEnd < 0)
        nameEnd = line.lastIndexOf('"');
    if (nameEnd < nameStart)
        return std::nullopt;

    const QString status = line.mid(kAddressField.size() + 17, nameField - kAddressField.size() - 17);
    if (!status.startsWith(QStringLiteral(", ")))
        return std::nullopt;

    std::optional<bool> connected;
    std::optional<bool> paired;
    for (const QString& part : statusParts(status.mid(2))) {
        // "Not connected" means what "not connected" means, whatever the letter case.
        const QString word = part.trimmed().toLower();
        const bool negated = word.startsWith(QStringLiteral("not "));
        const QString field = negated ? word.mid(4) : word;
        if (field == QLatin1String("connected") || field.startsWith(QStringLiteral("connected ")))
            connected = !negated;
        else if (field == QLatin1String("paired"))
            paired = !negated;
    }
    if (!connected || !paired)
        return std::nullopt;

    BluetoothDeviceInfo device;
    device.address = address;
    device.address.replace('-', ':');
    device.connected = *connected;
    device.paired = *paired;
    device.name = line.mid(nameStart, nameEnd - nameStart);
    return device;
}

} // namespace

BluetoothScannerBridge::BluetoothScannerBridge(QObject* parent) : QObject(parent) {}

void BluetoothScannerBridge::startScanning()
{
    // No native inquiry on this platform; blueutil's inquiry is the one in use.
}

BlueUtil::BlueUtil(QObject* parent)
    : QObject(parent), m_runner(new ExecProcess(nullptr)),
      m_toolPath(QCoreApplication::applicationDirPath() + QStringLiteral("/blueutil")),
      m_scanner(new BluetoothScannerBridge(this))
{
    connect(m_runner, &ExecProcess::onExecFinish, this, &BlueUtil::onExecProcessFinish);
}

BlueUtil::~BlueUtil()
{
    delete m_runner;
}

void BlueUtil::AInquiry()
{
    qCDebug(lcTools) << "start aInquiry";
    AsyncExec({QStringLiteral("--inquiry"), QStringLiteral("5")});
}

int BlueUtil::Info(const QString& address, BluetoothDeviceList& devices) const
{
    return execParse({QStringLiteral("--info"), address}, devices);
}

int BlueUtil::Pair(const QString& address, const QString& pin) const
{
    return exec({QStringLiteral("--pair"), address, pin}, true);
}

int BlueUtil::Connect(const QString& address) const
{
    return exec({QStringLiteral("--connect"), address});
}

int BlueUtil::Disconnect(const QString& address) const
{
    return exec({QStringLiteral("--disconnect"), address});
}

int BlueUtil::Inquiry(BluetoothDeviceList& devices) const
{
    return execParse({QStringLiteral("--inquiry")}, devices);
}

int BlueUtil::Paired(BluetoothDeviceList& devices) const
{
    return execParse({QStringLiteral("--paired")}, devices);
}

int BlueUtil::Connected(BluetoothDeviceList& devices) const
{
    // blueutil has no list of connected devices; they are the paired ones that are connected.
    const int result = execParse({QStringLiteral("--paired")}, devices);
    for (auto it = devices.begin(); it != devices.end();) {
        if ((*it)->connected)
            ++it;
        else
            it = devices.erase(it);
    }
    return result;
}

bool BlueUtil::ConnectRounds(const QString& address, int passes, int requests, int pauseMs,
                             const std::function<bool(int ms)>& waitForStop,
                             const std::function<bool()>& connected) const
{
    auto stopped = [&](int ms) {
        if (waitForStop)
            return waitForStop(ms);
        QThread::msleep(ulong(ms));
        return false;
    };
    bool isConnected = false;
    for (int pass = 0; pass < passes; ++pass) {
        if (waitForStop && waitForStop(0))
            return isConnected;
        for (int request = 0; request < requests; ++request) {
            if (stopped(pauseMs))
                return isConnected;
            Connect(address);
        }
        if (waitForStop && waitForStop(0))
            return isConnected;
        if (connected) {
            isConnected = connected();
        } else {
            BluetoothDeviceList devices;
            Info(address, devices);
            isConnected = !devices.isEmpty() && devices.first()->connected;
            if (isConnected)
                qCDebug(lcTools) << address << "ex Connected ...";
            else
                qCDebug(lcTools) << address << "not connected ...";
        }
        if (isConnected)
            break;
    }
    return isConnected;
}

int BlueUtil::parseOutput(const QStringList& lines, BluetoothDeviceList& devices)
{
    devices.clear();
    for (const QString& line : lines) {
        qCDebug(lcTools) << line;
        if (auto device = parseLine(line))
            devices.append(BluetoothDevicePtr::create(*device));
    }
    return 0;
}

void BlueUtil::onExecProcessFinish(int exitCode, QStringList output)
{
    BluetoothDeviceList devices;
    parseOutput(output, devices);
    emit onInquiryFinish(exitCode, devices);
}

void BlueUtil::AsyncExec(const QStringList& args)
{
    emit m_runner->AsyncExec(m_toolPath, args);
}

int BlueUtil::exec(const QStringList& args, bool hideParams) const
{
    ExecProcess runner(nullptr);
    QStringList output;
    return runner.SyncExec(m_toolPath, args, output, hideParams);
}

int BlueUtil::execParse(const QStringList& args, BluetoothDeviceList& devices) const
{
    ExecProcess runner(nullptr);
    QStringList output;
    runner.SyncExec(m_toolPath, args, output);
    return parseOutput(output, devices);
}
