#include "app/tools/LpAdmin.h"

#include "app/services/ExecProcess.h"
#include "app/shell/LogCategories.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSaveFile>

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
        qCDebug(lcTools) << "Printer option" << name << it.key() << "=" << it.value();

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

bool LpAdmin::ForgetPrinterOptions(const QString& name)
{
    // lpoptions -x cannot do this: once no queue is left, it writes no file at all, and the
    // removed queue's line stays. CUPS reads the user's file from $HOME/.cups/lpoptions.
    const QString path = QDir::homePath() + QStringLiteral("/.cups/lpoptions");
    QFile file(path);
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcTools) << "Cannot read" << path << file.errorString();
        return false;
    }
    const QByteArray text = file.readAll();
    file.close();

    // "Dest name[/instance] options" and "Default ...", the keyword and the name in any case,
    // as CUPS matches them.
    const QByteArray queue = name.toUtf8().toLower();
    QByteArray kept;
    bool dropped = false;
    for (int at = 0; at < text.size();) {
        int end = text.indexOf('\n', at);
        end = end < 0 ? text.size() : end + 1;
        const QByteArray line = text.mid(at, end - at);
        at = end;
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() >= 2) {
            const QByteArray keyword = words[0].toLower();
            const QByteArray dest = words[1].toLower();
            if ((keyword == "dest" || keyword == "default")
                && (dest == queue || dest.startsWith(queue + '/'))) {
                dropped = true;
                continue;
            }
        }
        kept += line;
    }
    if (!dropped)
        return true;

    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(kept) != kept.size()
        || !out.setPermissions(QFile::permissions(path)) || !out.commit()) {
        qCWarning(lcTools) << "Cannot write" << path << out.errorString();
        return false;
    }
    qCDebug(lcTools) << "Options of" << name << "removed from" << path;
    return true;
}
