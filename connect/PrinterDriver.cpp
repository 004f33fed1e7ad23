#include "connect/PrinterDriver.h"

#include "app/services/DriverDefine.h"
#include "app/services/ExecProcess.h"
#include "app/services/Translate.h"
#include "app/tools/LpAdmin.h"
#include "proxy/PrinterConfigInfo.h"
#include "proxy/ProxyConfig.h"
#include "proxy/ProxyManager.h"

#include <QDebug>
#include <QPointer>
#include <QPrinterInfo>
#include <QThread>

#include <cups/cups.h>

const char ProxyHost[] = "127.0.0.1";

namespace
{

// Longest part of a tool's own message that goes into a line for the window.
constexpr int kMaxToolMessage = 1000;

// A failed lpadmin run for the window: the tool's own message, else what became of the run.
QString toolMessage(int code, const QString& text)
{
    QString message = text.simplified();
    if (message.size() > kMaxToolMessage)
        message = message.left(kMaxToolMessage) + QStringLiteral("...");
    if (!message.isEmpty())
        return message;
    switch (code) {
    case ExecProcess::ExitFailedToStart:
        return QStringLiteral("lpadmin could not be started");
    case ExecProcess::ExitTimedOut:
        return QStringLiteral("lpadmin did not finish in time");
    case ExecProcess::ExitCrashed:
        return QStringLiteral("lpadmin was ended by a signal");
    default:
        return QStringLiteral("lpadmin exit code %1").arg(code);
    }
}

// Whether the scheduler says it has no queue of that name. A scheduler that cannot be asked
// leaves the queue as it was, so that does not count as gone.
bool queueGone(const QString& name)
{
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s",
                     name.toUtf8().constData());
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 "printer-name");
    ippDelete(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"));
    return cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND;
}

// Whether the proxy configuration holds the printer as the install handed it over (GUI thread).
bool proxyConfigured(const QString& name, const QString& address, int port)
{
    for (const PrinterConfigInfoPtr& record : ProxyConfig::Instance()->GetAll()) {
        if (record->printerName == name && record->targetAddress == address && record->hostPort == port)
            return true;
    }
    return false;
}

} // namespace

PrinterDriver::PrinterDriver(QObject* parent) : QObject(parent)
{
    connect(this, &PrinterDriver::InstallWifi, this, &PrinterDriver::doInstallWifi);
    connect(this, &PrinterDriver::InstallBt, this, &PrinterDriver::doInstallBt);
    connect(this, &PrinterDriver::RemovePrinters, this, &PrinterDriver::doRemovePrinters);
}

int PrinterDriver::doInstall(const QString& name, const QString& ppdPath, const QString& host, int port,
                             PortType type, QString* message)
{
    LpAdmin admin;
    if (type == PortBluetooth)
        return admin.AddPrinterWithUri(name, ppdPath, LpAdmin::BridgeDeviceUri(host, port), message);
    return admin.AddPrinter(name, ppdPath, host, port, message);
}

void PrinterDriver::doInstallWifi(const QString& PrinterName, const QString& Model, const QString& IPAddress,
                                  int portNumber)
{
    const QString ppd = DriverDefine::GetDriverName(Model);
    QString message;
    const int r = doInstall(PrinterName, ppd, IPAddress, portNumber, PortNetwork, &message);
    qDebug() << "Install printer " << PrinterName << ", result " << r;
    if (r == 0)
        emit AddPrinterSuccess(QTranslate("Add printer success."));
    else
        emit InstallFailed(QTranslate("Add printer failed: ") + toolMessage(r, message));
}

void PrinterDriver::doInstallBt(const QString& PrinterName, const QString& Model, const QString& BTAddress)
{
    QThread::msleep(ulong(m_timings.beforeInstallMs));
    const QString ppd = DriverDefine::GetDriverName(Model);
    ProxyManager* manager = ProxyManager::Instance();
    m_proxyPort = manager->GetAvailableProxyPort();
    qDebug() << "Proxy available port:" << m_proxyPort;
    if (m_proxyPort < 0) {
        // No queue: it would point at a bridge that can never listen.
        emit InstallFailed(QTranslate("Add printer failed: ")
                           + QTranslate("no free port for the print proxy."));
        return;
    }

    QString message;
    const int r = doInstall(PrinterName, ppd, ProxyHost, m_proxyPort, PortBluetooth, &message);
    qDebug() << "Install printer result " << r;
    if (r != 0) {
        emit InstallFailed(QTranslate("Add printer failed: ") + toolMessage(r, message));
        return;
    }
    emit AddPrinterSuccess(QTranslate("Add printer success."));
    QThread::msleep(ulong(m_timings.beforeProxyMs));
    emit manager->onAddPrinter(PrinterName, Model, BTAddress, ProxyHost, m_proxyPort, kProxyTypeBluetooth);

    // The manager stores the configuration on the GUI thread and may refuse it (the address is
    // configured already, or its options could not be stored); then it only starts no bridge.
    // So the outcome is looked at there, right after the manager has handled the request (both
    // are queued to its thread in this order), and a refusal comes back to this thread. The
    // window releases this object on the GUI thread, where the pointer is tested.
    const QString name = PrinterName;
    const QString address = BTAddress;
    const int port = m_proxyPort;
    QPointer<PrinterDriver> self(this);
    QMetaObject::invokeMethod(
        manager,
        [self, name, address, port] {
            if (!self || proxyConfigured(name, address, port))
                return;
            PrinterDriver* driver = self.data();
            QMetaObject::invokeMethod(
                driver, [driver, name] { driver->proxyRefused(name); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void PrinterDriver::proxyRefused(const QString& printerName)
{
    qWarning() << "Print proxy configuration refused for" << printerName << ", its queue is removed";
    LpAdmin admin;
    QString message;
    const int r = admin.RemovePrinter(printerName, &message);
    QString text = QTranslate("Add printer failed: ") + QTranslate("the print proxy could not be set up for ")
                   + printerName + QStringLiteral(".");
    const bool gone = r == 0 || queueGone(printerName);
    // The options that were stored before the refusal go with the queue.
    if (gone)
        LpAdmin::ForgetPrinterOptions(printerName);
    if (!gone)
        text +=
            QStringLiteral(" ") + QTranslate("Its queue could not be removed: ") + toolMessage(r, message);
    emit InstallFailed(text);
}

void PrinterDriver::doRemovePrinters(const QStringList& printers)
{
    LpAdmin admin;
    for (const QString& name : printers) {
        qDebug() << "Remove printer " << name;
        QString message;
        const int r = admin.RemovePrinter(name, &message);
        // lpadmin fails for a queue that is not there any more, too: what counts is whether
        // the queue is gone, and only then its bridge may stop.
        if (r == 0 || queueGone(name)) {
            // Its proxy options in the user's lpoptions would outlive it.
            LpAdmin::ForgetPrinterOptions(name);
            emit NewMessage(QTranslate("Remove pinter: ") + name + QTranslate("... OK"));
            emit ProxyManager::Instance()->onRemovePrinter(name);
        } else {
            qWarning() << "Remove printer" << name << "failed, result" << r;
            emit RemoveFailed(QTranslate("Remove pinter: ") + name + QTranslate(" failed: ")
                              + toolMessage(r, message));
        }
    }
    emit NewMessage(QTranslate("Remove pinter done."));
}

QList<PrinterInfo> PrinterDriver::GetMOPrinters()
{
    QList<PrinterInfo> printers;
    for (const QPrinterInfo& printer : QPrinterInfo::availablePrinters()) {
        if (DriverDefine::IsSuppportModel(printer.makeAndModel()))
            printers.append({printer.printerName(), printer.makeAndModel(), QString()});
    }
    return printers;
}

int PrinterDriver::InstallSysDriver(const QString&)
{
    return 0;
}

int PrinterDriver::AddSysPrinter(const QString& name, const QString&, const QString&)
{
    qDebug() << "Add printer " << name << " SUCCESS!";
    return 0;
}

int PrinterDriver::AddPrinterPort(const QString& name, const QString&, int)
{
    qDebug() << "Add pinter port " << name << " SUCCESS!";
    return 0;
}

int PrinterDriver::copyDriverFileToSystem()
{
    return 0;
}
