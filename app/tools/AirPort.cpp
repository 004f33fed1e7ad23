#include "app/tools/AirPort.h"

#include "app/services/ExecProcess.h"
#include "app/shell/LogCategories.h"

#include <QDebug>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace
{

using json = nlohmann::json;

const char kReportTool[] = "system_profiler";
const char kReportType[] = "SPAirPortDataType";
// A report shorter than this holds no network: the tool printed nothing or an error.
constexpr int kShortestReport = 50;

// A report whose shape is not that of system_profiler's; ends the parse like a JSON error.
class ShapeError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The member key of object, null when it is missing. Anything but an object is an error.
const json& member(const json& object, const char* key)
{
    static const json null;
    if (!object.is_object())
        throw ShapeError(std::string("not an object where \"") + key + "\" was looked for");
    const auto it = object.find(key);
    return it == object.end() ? null : *it;
}

// The "_name" of object; empty when it has none, an error when it is not a text.
QString nameOf(const json& object)
{
    const json& name = member(object, "_name");
    if (name.is_null())
        return QString();
    if (!name.is_string())
        throw ShapeError("\"_name\" is not a text");
    return QString::fromStdString(name.get<std::string>());
}

} // namespace

void registerWifiDeviceList()
{
    qRegisterMetaType<WifiDeviceList>("WifiDeviceList");
    qRegisterMetaType<WifiDeviceList>("WifiDeviceList&");
}

char* runWiFiScanAndSerialize()
{
    // No CoreWLAN here: an empty text, allocated as the caller expects.
    char* text = static_cast<char*>(std::malloc(1));
    if (text)
        *text = '\0';
    return text;
}

AirPort::AirPort(QObject* parent)
    : QObject(parent),
      m_airportTool(QStringLiteral(
          "/System/Library/PrivateFrameworks/Apple80211.framework/Versions/Current/Resources/airport")),
      m_runner(new ExecProcess(nullptr))
{
    registerWifiDeviceList();
    connect(m_runner, &ExecProcess::onExecFinish, this, &AirPort::onExecProcessFinish);
}

AirPort::~AirPort()
{
    delete m_runner;
}

QString AirPort::currentSsid() const
{
    QMutexLocker guard(&m_ssidLock);
    return m_currentSsid;
}

void AirPort::setCurrentSsid(const QString& ssid)
{
    QMutexLocker guard(&m_ssidLock);
    m_currentSsid = ssid;
}

void AirPort::Scan()
{
    emit m_runner->AsyncExec(QString::fromLatin1(kReportTool),
                             {QStringLiteral("-json"), QString::fromLatin1(kReportType)});
}

QString AirPort::GetCurrentWifiSsid()
{
    ExecProcess runner(nullptr);
    QStringList output;
    runner.SyncExec(QString::fromLatin1(kReportTool),
                    {QStringLiteral("-json"), QString::fromLatin1(kReportType)}, output);
    WifiDeviceList devices;
    QString current;
    parseReport(output, devices, current);
    setCurrentSsid(current);
    // This report's own answer, even when a background report has been parsed meanwhile.
    return current;
}

int AirPort::parseOutput(const QStringList& lines, WifiDeviceList& devices)
{
    QString current;
    const int result = parseReport(lines, devices, current);
    // Every report names the current network anew, so a failed or empty one leaves no name
    // from an earlier report behind (a failed join must not look like a joined network).
    setCurrentSsid(current);
    return result;
}

int AirPort::parseReport(const QStringList& lines, WifiDeviceList& devices, QString& current)
{
    devices.clear();
    current.clear();
    QString text = lines.join(QString());
    if (text.size() < kShortestReport)
        return 0;
    // The shell's mark of output without a final line feed, when the report was captured so.
    if (text.endsWith(QLatin1Char('%')))
        text.chop(1);

    try {
        const QByteArray utf8 = text.toUtf8();
        const json root = json::parse(utf8.constBegin(), utf8.constEnd(), nullptr, true, false);
        const json& types = member(root, kReportType);
        if (!types.is_array()) {
            qCDebug(lcTools) << "Not contains SPAirPortDataType!";
            return -1;
        }
        for (const json& element : types) {
            const json& interfaces = member(element, "spairport_airport_interfaces");
            if (!interfaces.is_array())
                break;
            for (const json& iface : interfaces) {
                const json& networks = member(iface, "spairport_airport_other_local_wireless_networks");
                if (!networks.is_array())
                    break;
                for (const json& network : networks) {
                    auto device = WifiDevicePtr::create();
                    device->ssid = nameOf(network);
                    qCDebug(lcTools) << "wifi-name:" << device->ssid << ", address:" << device->address;
                    devices.append(device);
                }
                const json& joined = member(iface, "spairport_current_network_information");
                if (!joined.is_null())
                    current = nameOf(joined);
            }
        }
    } catch (const std::exception& e) {
        qCDebug(lcTools) << "Scan wifi result to json error:" << e.what();
    }
    return 0;
}

void AirPort::AsyncExec(const QStringList& args)
{
    emit m_runner->AsyncExec(m_airportTool, args);
}

void AirPort::doWifiScan()
{
    qCDebug(lcTools) << "doWifiScan";
    WifiDeviceList devices;
    char* text = runWiFiScanAndSerialize();
    if (text && *text) {
        qCDebug(lcTools) << "Wifi scan result:" << text;
        try {
            const json root = json::parse(text, text + std::strlen(text), nullptr, true, false);
            if (root.is_array()) {
                for (const json& network : root) {
                    auto device = WifiDevicePtr::create();
                    const json& ssid = member(network, "ssid");
                    if (!ssid.is_null())
                        device->ssid = QString::fromStdString(ssid.get<std::string>());
                    devices.append(device);
                }
            }
        } catch (const std::exception& e) {
            qCWarning(lcTools) << "Wifi scan fail:" << e.what();
        }
    }
    std::free(text);
    emit onScanFinish(0, devices);
}

void AirPort::onExecProcessFinish(int exitCode, QStringList output)
{
    WifiDeviceList devices;
    parseOutput(output, devices);
    emit onScanFinish(exitCode, devices);
}
