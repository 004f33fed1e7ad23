#include "app/services/ExecProcess.h"

#include "app/services/Translate.h"
#include "app/shell/LogCategories.h"

#include <QDebug>
#include <QEventLoop>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QProgressDialog>
#include <QThread>

#include <memory>

namespace
{
// Time granted to a killed child to be reaped before the run gives up on it.
constexpr int KillWaitMs = 5000;

// Collects standard output as lines. A line may arrive in several reads and a multi-byte
// character may be split between two of them, so bytes are kept until their line is complete
// and every line is decoded whole.
class LineCollector
{
public:
    explicit LineCollector(QStringList& output) : m_output(output) {}

    void append(const QByteArray& chunk)
    {
        if (chunk.isEmpty())
            return;
        m_seenOutput = true;
        int start = 0;
        for (int nl = chunk.indexOf('\n'); nl >= 0; nl = chunk.indexOf('\n', start)) {
            m_pending.append(chunk.constData() + start, nl - start);
            m_output << QString::fromLocal8Bit(m_pending);
            m_pending.clear();
            start = nl + 1;
        }
        m_pending.append(chunk.constData() + start, chunk.size() - start);
    }

    // The text after the last line feed is the last entry (empty when the output ended with a
    // line feed); a child that printed nothing leaves the list empty.
    void finish()
    {
        if (m_seenOutput)
            m_output << QString::fromLocal8Bit(m_pending);
        m_pending.clear();
        m_seenOutput = false;
    }

private:
    QStringList& m_output;
    QByteArray m_pending;
    bool m_seenOutput = false;
};

// Exit code of a child that has ended: its own status, or ExitCrashed when a signal ended it
// (QProcess reports 0 then, which would read as success).
int finishedExitCode(int exitCode, QProcess::ExitStatus status)
{
    return status == QProcess::CrashExit ? ExecProcess::ExitCrashed : exitCode;
}

// Of a privileged run's standard error only the end is kept: its last line says why it failed.
constexpr int ReasonTailBytes = 4096;
constexpr int ReasonMaxChars = 300;

void keepTail(QByteArray& tail, const QByteArray& chunk)
{
    if (chunk.size() >= ReasonTailBytes) {
        tail = chunk.right(ReasonTailBytes);
        return;
    }
    tail.append(chunk);
    if (tail.size() > ReasonTailBytes)
        tail.remove(0, tail.size() - ReasonTailBytes);
}

// The last line with something to read, without the "osascript: " its tool marks its own
// lines with, or empty when the run said nothing.
QString failureReason(const QByteArray& tail)
{
    const QList<QByteArray> lines = tail.split('\n');
    for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
        // With its size: the QByteArray overload ends at the first NUL.
        QString text = QString::fromLocal8Bit(line->constData(), line->size());
        for (QChar& c : text)
            if (c.category() == QChar::Other_Control)
                c = QLatin1Char(' ');
        text = text.simplified();
        if (text.startsWith(QLatin1String("osascript: ")))
            text = text.mid(11).trimmed();
        if (!text.isEmpty())
            return text.left(ReasonMaxChars);
    }
    return QString();
}
} // namespace

ExecProcess::ExecProcess(QObject* parent) : QObject(parent)
{
    m_thread = new QThread();
    moveToThread(m_thread);
    connect(this, &ExecProcess::AsyncExec, this, &ExecProcess::doAsyncExec);
    m_thread->start(QThread::InheritPriority);
}

ExecProcess::~ExecProcess()
{
    // A run in progress ends first (at most its time limit plus the kill); requests still
    // queued are dropped with the event loop.
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

int ExecProcess::SyncExec(const QString& command, const QStringList& params, QStringList& output,
                          bool hideParams, QString* errorText)
{
    return doExec(command, params, output, hideParams, errorText);
}

void ExecProcess::doAsyncExec(const QString& command, const QStringList& params)
{
    QStringList output;
    const int exitCode = doExec(command, params, output, false);
    emit onExecFinish(exitCode, output);
}

int ExecProcess::doExec(const QString& command, const QStringList& params, QStringList& output,
                        bool hideParams, QString* errorText)
{
    QMutexLocker runLock(&m_runLock);

    if (hideParams)
        qCDebug(lcTools) << command;
    else
        qCDebug(lcTools) << command << params;

    LineCollector lines(output);
    QByteArray errorBytes;
    std::unique_ptr<QProcess> process(new QProcess());
    QProcess* child = process.get();

    // Both streams are read as they arrive, so that neither piles up in QProcess's buffers;
    // one byte past the limit ends the child, and whatever it still sends is dropped.
    qint64 collected = 0;
    bool overflow = false;
    auto take = [&](const QByteArray& chunk, bool isError) {
        if (overflow || chunk.isEmpty())
            return;
        if (chunk.size() > OutputLimitBytes - collected) {
            overflow = true;
            child->kill();
            return;
        }
        collected += chunk.size();
        if (isError)
            errorBytes.append(chunk);
        else
            lines.append(chunk);
    };
    const QMetaObject::Connection outReader =
        QObject::connect(child, &QProcess::readyReadStandardOutput, child,
                         [child, &take]() { take(child->readAllStandardOutput(), false); },
                         Qt::DirectConnection);
    const QMetaObject::Connection errReader =
        QObject::connect(child, &QProcess::readyReadStandardError, child,
                         [child, &take]() { take(child->readAllStandardError(), true); },
                         Qt::DirectConnection);

    child->start(command, params, QIODevice::ReadWrite);
    // Nothing is ever written to the child: a tool that reads its standard input sees its end
    // at once instead of waiting until the time limit.
    child->closeWriteChannel();

    const int timeoutMs = m_timeoutMs;
    int exitCode = 0;
    if (child->waitForFinished(timeoutMs)) {
        exitCode = finishedExitCode(child->exitCode(), child->exitStatus());
    } else if (child->error() == QProcess::FailedToStart) {
        exitCode = ExitFailedToStart;
        qCWarning(lcTools) << "Command failed to start:" << command << child->errorString();
    } else {
        exitCode = ExitTimedOut;
        child->kill();
        child->waitForFinished(KillWaitMs);
    }
    take(child->readAllStandardOutput(), false);
    take(child->readAllStandardError(), true);
    QObject::disconnect(outReader);
    QObject::disconnect(errReader);
    process.reset();

    if (overflow) {
        // Cut output must not pass for the tool's answer, whatever the exit status.
        exitCode = ExitOutputTooLarge;
        output.clear();
        const QString why = QStringLiteral("%1 wrote more than %2 bytes of output and was ended")
                                .arg(command)
                                .arg(OutputLimitBytes);
        qCWarning(lcTools).noquote() << "Command failed:" << why;
        if (errorText)
            *errorText = why;
        return exitCode;
    }
    if (exitCode == ExitCrashed)
        qCWarning(lcTools) << "Command ended by a signal:" << command;
    else if (exitCode == ExitTimedOut)
        qCWarning(lcTools) << "Command still running after" << timeoutMs << "ms, killed:" << command;
    lines.finish();
    if (errorText)
        *errorText = QString::fromLocal8Bit(errorBytes);
    return exitCode;
}

QString privilegedScript(const QString& command)
{
    QString escaped = command;
    escaped.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    escaped.replace(QLatin1String("\""), QLatin1String("\\\""));
    return QStringLiteral("do shell script \"%1\" with administrator privileges").arg(escaped);
}

int runScriptWithSudo(const QString& command)
{
    startScriptWithSudo(command);
    return 0;
}

bool startScriptWithSudo(const QString& command)
{
    const QString script = privilegedScript(command);
    qCDebug(lcTools) << "osascript" << "-e" << script;
    // Detached: the run outlives the program (the self-uninstall quits right after).
    if (!QProcess::startDetached(QStringLiteral("osascript"), {QStringLiteral("-e"), script})) {
        qCWarning(lcTools) << "osascript could not be started";
        return false;
    }
    return true;
}

int sudoProcessWithWaitingDialog(const QString& command, QWidget* parent)
{
    auto* dialog = new QProgressDialog(parent);
    dialog->setWindowTitle(QTranslate("Please wait"));
    dialog->setLabelText(QTranslate("Installing printer driver program ..."));
    dialog->setCancelButton(nullptr);
    dialog->setRange(0, 0);
    dialog->setModal(true);
    dialog->show();

    const QString script = privilegedScript(command);

    auto* process = new QProcess(parent);
    // Its output is never read: on a pipe it would pile up in QProcess's buffers for as long as
    // the run lasts. Standard error is read as it comes, and only its end kept.
    process->setStandardOutputFile(QProcess::nullDevice());
    auto* loop = new QEventLoop();
    struct Outcome
    {
        int exitCode = 0;
        bool done = false;
        QByteArray errorTail;
    };
    auto outcome = std::make_shared<Outcome>();
    QPointer<QProgressDialog> busy(dialog);

    // Ends the wait once: from the finished signal, or from a start failure, after which
    // finished never comes (and which may be reported before the loop runs).
    auto conclude = [busy, process, loop, outcome](int exitCode) {
        if (outcome->done)
            return;
        outcome->done = true;
        outcome->exitCode = exitCode;
        if (busy) {
            busy->close();
            busy->deleteLater();
        }
        keepTail(outcome->errorTail, process->readAllStandardError());
        process->deleteLater();
        loop->deleteLater();
        loop->quit();
        if (exitCode != 0) {
            // The fixed text first; what the tool said follows, translated where the
            // translation library knows it.
            const QString reason = failureReason(outcome->errorTail);
            qCWarning(lcTools).noquote() << QStringLiteral("Privileged run failed, osascript exit code %1%2")
                                        .arg(exitCode)
                                        .arg(reason.isEmpty() ? QString() : QStringLiteral(": ") + reason);
            QString text = QTranslate("Execution failed, Error code: %1").arg(exitCode);
            if (!reason.isEmpty())
                text += QLatin1Char('\n') + QTranslate(reason.toStdString());
            QMessageBox::warning(nullptr, QTranslate("Complete"), text);
        } else {
            QMessageBox::information(nullptr, QTranslate("Complete"),
                                     QTranslate("Execution successed"));
        }
    };
    QObject::connect(process, &QProcess::readyReadStandardError, process, [process, outcome] {
        keepTail(outcome->errorTail, process->readAllStandardError());
    });
    QObject::connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
                     [conclude](int exitCode, QProcess::ExitStatus status) {
                         conclude(finishedExitCode(exitCode, status));
                     });
    QObject::connect(process, &QProcess::errorOccurred, [conclude](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            qCWarning(lcTools) << "osascript could not be started";
            conclude(ExecProcess::ExitFailedToStart);
        }
    });

    process->start(QStringLiteral("osascript"), {QStringLiteral("-e"), script},
                   QIODevice::ReadWrite);
    if (!outcome->done)
        loop->exec();
    return outcome->exitCode;
}
