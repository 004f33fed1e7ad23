#include "app/tools/LpAdmin.h"

#include "app/services/ExecProcess.h"

#include <QDebug>
#include <QProcess>

#include <atomic>

namespace
{
std::atomic<int> g_toolTimeoutMs{ExecProcess::TimeoutMs};
} // namespace

LpAdmin::LpAdmin(QObject* parent)
    : QObject(parent)
    , m_tool(QStringLiteral("lpadmin"))
{
}

QString LpAdmin::DeviceUri(const QString& host, int port)
{
    // Both in one pass: a "%2" inside host must stay text, not take the port.
    return QStringLiteral("socket://%1:%2").arg(host, QString::number(port));
}

QString LpAdmin::BridgeDeviceUri(const QString& host, int port)
{
    return DeviceUri(host, port) + QStringLiteral("/?snmp=false");
}

void LpAdmin::setToolTimeout(int ms)
{
    g_toolTimeoutMs = ms;
}

int LpAdmin::toolTimeout()
{
    return g_toolTimeoutMs;
}

int LpAdmin::run(const QStringList& params, QString* message) const
{
    ExecProcess runner;
    runner.setTimeout(g_toolTimeoutMs);
    QStringList output;
    return runner.SyncExec(m_tool, params, output, false, message);
}

int LpAdmin::AddPrinter(const QString& name, const QString& ppdPath, const QString& host, int port,
                        QString* message) const
{
    return AddPrinterWithUri(name, ppdPath, DeviceUri(host, port), message);
}

int LpAdmin::AddPrinterWithUri(const QString& name, const QString& ppdPath, const QString& deviceUri,
                               QString* message) const
{
    // "-E" after "-p" enables the queue and lets it accept jobs.
    return run({QStringLiteral("-p"), name, QStringLiteral("-D"), name, QStringLiteral("-E"),
                QStringLiteral("-L"), name, QStringLiteral("-m"), ppdPath, QStringLiteral("-v"), deviceUri},
               message);
}

int LpAdmin::RemovePrinter(const QString& name, QString* message) const
{
    return run({QStringLiteral("-x"), name}, message);
}

int LpAdmin::SetPrinterOptions(const QString& name, QMap<QString, QString> options)
{
    for (auto it = options.constBegin(); it != options.constEnd(); ++it) {
        qDebug() << "Printer option" << name << it.key() << "=" << it.value();

        QProcess process;
        process.start(QStringLiteral("lpoptions"),
                      {QStringLiteral("-p"), name, QStringLiteral("-o"), it.key() + '=' + it.value()},
                      QIODevice::ReadWrite);
        // An option that was not stored must not pass for stored: the queue would lose its
        // proxy settings at the next start.
        int code = 0;
        if (!process.waitForFinished(g_toolTimeoutMs)) {
            if (process.error() == QProcess::FailedToStart) {
                code = ExecProcess::ExitFailedToStart;
            } else {
                process.kill();
                process.waitForFinished(ExecProcess::TimeoutMs);
                code = ExecProcess::ExitTimedOut;
            }
        } else if (process.exitStatus() != QProcess::NormalExit) {
            code = ExecProcess::ExitCrashed;
        } else {
            code = process.exitCode();
        }
        if (code != 0)
            return code;
    }
    return 0;
}
