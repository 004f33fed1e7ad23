#include "proxy/ProxyConfig.h"

#include "app/shell/LogCategories.h"
#include "app/tools/LpAdmin.h"
#include "proxy/LoopbackListen.h"
#include "velpos/PrinterManager.h"

#include <QDebug>
#include <QMap>

#include <cups/cups.h>

#include <atomic>
#include <set>
#include <string>

const char BT_PRINT_PROXY_PREFIX[] = "socket://";

namespace {

const char kProxyType[] = "ProxyType";
const char kBluetoothMac[] = "BluetoothMac";
const char kProxyPort[] = "ProxyPort";
const char kBluetooth[] = "Bluetooth";
constexpr int kLastPort = 65535;
// Read by the queue manager's thread.
std::atomic<int> g_lastProxyPort{kLastPort};

std::string option(const velpos::PrinterInfo& printer, const char* key)
{
    const auto it = printer.options.find(key);
    return it == printer.options.end() ? std::string() : it->second;
}

bool isProxied(const velpos::PrinterInfo& printer)
{
    return !option(printer, kBluetoothMac).empty() && option(printer, kProxyType) == kBluetooth;
}

std::vector<velpos::PrinterInfoPtr> candidates()
{
    return velpos::PrinterManager::GetAllPrinters(false, BT_PRINT_PROXY_PREFIX, std::string(),
                                                  std::string());
}

// Port of a device URI socket://HOST:PORT whose host is this machine, else 0.
int loopbackUriPort(const std::string& uri)
{
    const size_t prefixLength = sizeof(BT_PRINT_PROXY_PREFIX) - 1;
    if (uri.compare(0, prefixLength, BT_PRINT_PROXY_PREFIX) != 0)
        return 0;
    std::string rest = uri.substr(prefixLength);
    const auto end = rest.find_first_of("/?");
    if (end != std::string::npos)
        rest.resize(end);
    const auto colon = rest.rfind(':');
    if (colon == std::string::npos)
        return 0;
    const std::string host = rest.substr(0, colon);
    if (host != "127.0.0.1" && host != "localhost")
        return 0;
    return velpos::PrinterManager::ParseLeadingInt(rest.c_str() + colon + 1);
}


// Whether the next LoadInstalled would find the queue with these options. lpoptions exits
// with 0 even when it could not reach the scheduler and stored nothing.
bool optionsVisible(const QString& printerName, const QMap<QString, QString>& options)
{
    const std::string name = printerName.toStdString();
    for (const auto& printer : candidates()) {
        if (printer->name != name)
            continue;
        for (auto it = options.constBegin(); it != options.constEnd(); ++it) {
            if (option(*printer, it.key().toUtf8().constData()) != it.value().toStdString())
                return false;
        }
        return true;
    }
    return false;
}

} // namespace

ProxyConfig* ProxyConfig::Instance()
{
    // First called from the proxy manager's constructor on the GUI thread, before any other
    // thread can get here.
    static ProxyConfig* instance = nullptr;
    if (!instance) {
        instance = new ProxyConfig(nullptr);
        instance->LoadInstalled();
    }
    return instance;
}

ProxyConfig::ProxyConfig(QObject* parent)
    : QObject(parent)
{
}

void ProxyConfig::LoadInstalled()
{
    for (const auto& printer : candidates()) {
        if (!isProxied(*printer))
            continue;
        auto record = PrinterConfigInfoPtr::create();
        record->printerName = QString::fromStdString(printer->name);
        record->proxyType = kProxyTypeBluetooth;
        record->model = QString::fromStdString(printer->info);
        record->targetAddress = QString::fromStdString(option(*printer, kBluetoothMac));
        record->hostPort = velpos::PrinterManager::ParseLeadingInt(option(*printer, kProxyPort).c_str());
        m_configs.insert(record->printerName, record);
    }
}

PrinterConfigInfoPtr ProxyConfig::AddProxyConfig(const QString& printerName, const QString& model,
                                                 const QString& targetAddress,
                                                 const QString& hostAddress, int hostPort,
                                                 int proxyType, int* storeResult)
{
    qCDebug(lcProxy) << "Add print proxy config:" << printerName << "driver:" << model;
    if (IsInstalled(targetAddress) != NotInstalled)
        return {};

    QMap<QString, QString> options;
    options.insert(kProxyType, kBluetooth);
    options.insert(kBluetoothMac, targetAddress);
    options.insert(kProxyPort, QString::number(hostPort));
    int stored = LpAdmin::SetPrinterOptions(printerName, options);
    if (stored == 0 && !optionsVisible(printerName, options))
        stored = OptionsNotVisible;
    if (storeResult)
        *storeResult = stored;
    if (stored != 0) {
        qCWarning(lcProxy) << "Print proxy options of" << printerName << "not stored, lpoptions result"
                   << stored;
        return {};
    }

    auto record = PrinterConfigInfoPtr::create();
    record->printerName = printerName;
    record->model = model;
    record->targetAddress = targetAddress;
    record->proxyType = proxyType;
    record->hostAddress = hostAddress;
    record->hostPort = hostPort;
    m_configs.insert(printerName, record);
    return record;
}

int ProxyConfig::IsInstalled(const QString& targetAddress) const
{
    for (auto it = m_configs.constBegin(); it != m_configs.constEnd(); ++it) {
        if (it.value()->targetAddress == targetAddress)
            return m_printerNames.contains(it.value()->printerName) ? QueueListed : QueueNotListed;
    }
    return NotInstalled;
}

void ProxyConfig::UpdateProxyConfig()
{
    qCDebug(lcProxy) << ">>> Update Bluetooth driver information...";
    m_printerNames = getAllPrinterNames();
}

QStringList ProxyConfig::getAllPrinterNames()
{
    QStringList names;
    for (const std::string& name : velpos::PrinterManager::GetAllNames())
        names.append(QString::fromStdString(name));
    return names;
}

int ProxyConfig::DelProxyConfig(const QString& printerName)
{
    qCDebug(lcProxy) << "DelProxyConfig" << printerName;
    m_configs.remove(printerName);
    return 0;
}

int ProxyConfig::firstProxyPort()
{
    static const char kVariable[] = "VEL_FIRST_PROXY_PORT";
    const QByteArray text = qgetenv(kVariable);
    if (text.isEmpty())
        return FirstProxyPort;
    // Digits only: toInt would also take a sign and blanks.
    int port = 0;
    bool valid = true;
    for (const char c : text) {
        if (c < '0' || c > '9' || port > kLastPort) {
            valid = false;
            break;
        }
        port = port * 10 + (c - '0');
    }
    if (valid && port >= 1024 && port <= kLastPort)
        return port;
    qCWarning(lcProxy) << kVariable << "is not a port from 1024 to 65535, ignored:" << text << "- bridges start at"
               << FirstProxyPort;
    return FirstProxyPort;
}

int ProxyConfig::GetAvailableProxyPort()
{
    // Every port some queue names counts as taken, whether from its stored option or from
    // its device URI (the URI exists before the options are written), each counted once
    // however many lpoptions instances repeat it. Stored values outside the bridge range
    // are ignored rather than ending the search.
    std::set<int> taken;
    for (const auto& printer : candidates()) {
        if (isProxied(*printer))
            taken.insert(velpos::PrinterManager::ParseLeadingInt(option(*printer, kProxyPort).c_str()));
        taken.insert(loopbackUriPort(printer->deviceUri));
    }
    const int first = firstProxyPort();
    const int last = g_lastProxyPort;
    for (int port = first; port <= last; ++port) {
        if (taken.count(port) == 0 && loopback::portFree(quint16(port)))
            return port;
    }
    qCWarning(lcProxy) << "No free print proxy port from" << first;
    return -1;
}

void ProxyConfig::setLastProxyPort(int port)
{
    g_lastProxyPort = port;
}

QList<PrinterConfigInfoPtr> ProxyConfig::GetAll() const
{
    return m_configs.values();
}
