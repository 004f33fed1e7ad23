#include "connect/PrinterDriver.h"

#include "app/services/DriverDefine.h"
#include "app/services/ExecProcess.h"
#include "app/services/Translate.h"
#include "app/shell/LogCategories.h"
#include "app/tools/LpAdmin.h"
#include "proxy/PrinterConfigInfo.h"
#include "proxy/ProxyManager.h"
#include "velpos/PrinterManager.h"

#include <QDebug>
#include <QPointer>
#include <QPrinterInfo>
#include <QThread>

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
    return velpos::PrinterManager::QueueAbsent(name.toStdString());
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
    qCDebug(lcConnect) << "Install printer " << PrinterName << ", result " << r;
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
    qCDebug(lcConnect) << "Proxy available port:" << m_proxyPort;
    if (m_proxyPort < 0) {
        // No queue: it would point at a bridge that can never listen.
        emit InstallFailed(QTranslate("Add printer failed: ")
                           + QTranslate("no free port for the print proxy."));
        return;
    }

    QString message;
    const int r = doInstall(PrinterName, ppd, ProxyHost, m_proxyPort, PortBluetooth, &message);
    qCDebug(lcConnect) << "Install printer result " << r;
    if (r != 0) {
        emit InstallFailed(QTranslate("Add printer failed: ") + toolMessage(r, message));
        return;
    }
    emit AddPrinterSuccess(QTranslate("Add printer success."));
    QThread::msleep(ulong(m_timings.beforeProxyMs));

    // The manager stores the configuration on the GUI thread and may refuse it (the address is
    // configured already, or its options could not be stored); then it starts no bridge, and
    // the refusal comes back to this thread. The window releases this object on the GUI thread,
    // where the pointer is tested.
    const QString name = PrinterName;
    const QString model = Model;
    const QString address = BTAddress;
    const int port = m_proxyPort;
    QPointer<PrinterDriver> self(this);
    QMetaObject::invokeMethod(
        manager,
        [self, manager, name, model, address, port] {
            if (manager->doAddPrinter(name, model, address, ProxyHost, port, kProxyTypeBluetooth) || !self)
                return;
            PrinterDriver* driver = self.data();
            QMetaObject::invokeMethod(
                driver, [driver, name] { driver->proxyRefused(name); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void PrinterDriver::proxyRefused(const QString& printerName)
{
    qCWarning(lcConnect) << "Print proxy configuration refused for" << printerName << ", its queue is removed";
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
        qCDebug(lcConnect) << "Remove printer " << name;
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
            qCWarning(lcConnect) << "Remove printer" << name << "failed, result" << r;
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
    qCDebug(lcConnect) << "Add printer " << name << " SUCCESS!";
    return 0;
}

int PrinterDriver::AddPrinterPort(const QString& name, const QString&, int)
{
    qCDebug(lcConnect) << "Add pinter port " << name << " SUCCESS!";
    return 0;
}

int PrinterDriver::copyDriverFileToSystem()
{
    return 0;
}
