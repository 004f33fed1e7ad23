#include "proxy/ProxyManager.h"

#include "app/shell/LogCategories.h"
#include "app/shell/QuitOnSignal.h"
#include "proxy/ProxyConfig.h"
#include "proxy/ProxyPrinter.h"

#include <QDebug>
#include <QEventLoop>
#include <QPrinterInfo>
#include <QTimer>

ProxyManager* ProxyManager::Instance()
{
    // First called by main on the GUI thread, before any worker can reach it.
    static ProxyManager* instance = nullptr;
    if (!instance)
        instance = new ProxyManager(nullptr);
    return instance;
}

ProxyManager::ProxyManager(QObject* parent)
    : QObject(parent), m_config(ProxyConfig::Instance()),
      m_reconnectIntervalMs(ProxyPrinter::ReconnectIntervalMs)
{
    connect(this, &ProxyManager::onAddPrinter, this, &ProxyManager::doAddPrinter);
    connect(this, &ProxyManager::onRemovePrinter, this, &ProxyManager::doRemovePrinter);
}

ProxyManager::~ProxyManager() = default;

void ProxyManager::setTimings(int startPauseMs, int reconnectIntervalMs)
{
    m_startPauseMs = startPauseMs;
    m_reconnectIntervalMs = reconnectIntervalMs;
}

void ProxyManager::Start()
{
    m_config->LoadInstalled();
    const QList<PrinterConfigInfoPtr> records = m_config->GetAll();
    for (const PrinterConfigInfoPtr& record : records) {
        // A quit during a pause ends that pause only; the program ends before the next bridge.
        if (QuitOnSignal::requested())
            return;
        // A queue removed during an earlier pause has lost its record: no bridge for it.
        if (isConfigured(record->printerName))
            startPrinter(record);
        else
            qCDebug(lcProxy) << "Print proxy not started, printer removed:" << record->printerName;
        QEventLoop pause;
        QTimer::singleShot(m_startPauseMs, &pause, &QEventLoop::quit);
        pause.exec();
    }
}

void ProxyManager::Stop()
{
    // Called after the event loop has ended, when deferred deletions would never run.
    const QList<ProxyPrinter*> printers = m_printers.values();
    m_printers.clear();
    for (ProxyPrinter* printer : printers) {
        emit printer->Stop();
        delete printer;
    }
}

bool ProxyManager::isConfigured(const QString& printerName) const
{
    for (const PrinterConfigInfoPtr& record : m_config->GetAll())
        if (record->printerName == printerName)
            return true;
    return false;
}

int ProxyManager::IsInstalled(const QString& targetAddress)
{
    return m_config->IsInstalled(targetAddress);
}

void ProxyManager::UpdateProxyConfig()
{
    m_config->UpdateProxyConfig();
}

int ProxyManager::GetAvailableProxyPort()
{
    return ProxyConfig::GetAvailableProxyPort();
}

void ProxyManager::connectPrinter(const QString&)
{
    for (ProxyPrinter* printer : qAsConst(m_printers))
        printer->procBTConnected();
}

bool ProxyManager::doAddPrinter(QString printerName, QString model, QString targetAddress,
                                QString hostAddress, int hostPort, int proxyType)
{
    const PrinterConfigInfoPtr record =
        m_config->AddProxyConfig(printerName, model, targetAddress, hostAddress, hostPort, proxyType);
    if (!record)
        return false;
    startPrinter(record);
    return true;
}

void ProxyManager::doRemovePrinter(QString printerName)
{
    m_config->DelProxyConfig(printerName);
    stopPrinter(printerName);
}

void ProxyManager::startPrinter(PrinterConfigInfoPtr config)
{
    if (m_printers.contains(config->printerName))
        return;
    auto* printer = new ProxyPrinter(config, nullptr, m_reconnectIntervalMs);
    connect(printer, &ProxyPrinter::sigStateChanged, this, &ProxyManager::sigPrinterStateChanged);
    emit printer->Start();
    m_printers.insert(config->printerName, printer);
    emit sigAddPrinter(config->printerName, config->model, config->targetAddress, config->hostAddress,
                       config->hostPort, config->proxyType);
    qCDebug(lcProxy) << "Start print proxy: " << config->printerName << "," << config->targetAddress << ", "
             << config->hostPort;
}

void ProxyManager::stopPrinter(QString printerName)
{
    const auto it = m_printers.constFind(printerName);
    if (it == m_printers.constEnd())
        return;
    ProxyPrinter* printer = it.value();
    qCDebug(lcProxy) << "Stop print proxy: " << printerName;
    // The queue is gone: nothing of it is kept for a later start.
    printer->discardHeldJobs();
    printer->stopProxy();
    m_printers.remove(printerName);
    printer->deleteLater();
    emit sigRemovePrinter(printerName);
}

void ProxyManager::timerCheckPrinter()
{
    const QList<PrinterConfigInfoPtr> records = m_config->GetAll();
    const QList<QPrinterInfo> printers = QPrinterInfo::availablePrinters();
    for (const PrinterConfigInfoPtr& record : records) {
        bool present = false;
        for (const QPrinterInfo& printer : printers)
            present = present || printer.printerName() == record->printerName;
        if (!present) {
            qCDebug(lcProxy) << record->printerName << " not is system list, remove it!";
            doRemovePrinter(record->printerName);
        }
    }
}
