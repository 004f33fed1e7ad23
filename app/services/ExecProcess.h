#pragma once

#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>

class QThread;
class QWidget;

// Runs one external program at a time and collects its standard output as lines.
// A run collects at most OutputLimitBytes from the child: past that the child is killed and
// the run fails, so that an endless tool cannot exhaust the program's memory.
// Every object owns a worker thread and lives on it: AsyncExec requests run there and
// answer with onExecFinish; SyncExec runs on the caller's thread. The run lock keeps the
// runs of one object from overlapping, whichever thread they come from.
class ExecProcess : public QObject
{
    Q_OBJECT
public:
    // Longest a run may take before the child is killed, unless setTimeout says otherwise.
    static constexpr int TimeoutMs = 30000;

    // Exit codes of runs that did not end normally. They are negative so that they can never
    // be mistaken for a child's own exit status (0..255), and in particular never for success.
    static constexpr int ExitFailedToStart = -1;  // program missing or not executable
    static constexpr int ExitTimedOut = -2;       // still running at the time limit; killed
    static constexpr int ExitCrashed = -3;        // ended by a signal
    static constexpr int ExitOutputTooLarge = -4; // wrote past OutputLimitBytes; killed

    // Most a run collects from its child, standard output and standard error together. No
    // report a tool gives the program comes near it.
    static constexpr qint64 OutputLimitBytes = 4 * 1024 * 1024;

    // parent must be null: an object with a parent cannot move to its worker thread.
    explicit ExecProcess(QObject* parent = nullptr);
    ~ExecProcess() override;

    // Runs command on the caller's thread and blocks it for the run. With hideParams the
    // parameters stay out of the log (passwords, PINs); the child still gets all of them.
    // errorText, when given, receives what the child wrote to its standard error, or why the
    // run failed when it was ended for too much output (output is then left empty).
    int SyncExec(const QString& command, const QStringList& params, QStringList& output,
                 bool hideParams = false, QString* errorText = nullptr);

    // The time limit of the runs that start from now on; TimeoutMs unless set.
    void setTimeout(int ms) { m_timeoutMs = ms; }
    int timeout() const { return m_timeoutMs; }

signals:
    // Request for a run on the worker thread; its result arrives as onExecFinish.
    void AsyncExec(const QString& command, const QStringList& params);
    // Result of an asynchronous run, emitted on the worker thread.
    void onExecFinish(int exitCode, const QStringList& output);

private slots:
    void doAsyncExec(const QString& command, const QStringList& params);

private:
    int doExec(const QString& command, const QStringList& params, QStringList& output, bool hideParams,
               QString* errorText = nullptr);

    QMutex m_runLock;
    QThread* m_thread = nullptr;
    std::atomic<int> m_timeoutMs{TimeoutMs};
};

// Text of the AppleScript that runs the shell command line `command` with administrator
// rights: backslashes doubled, then double quotes escaped, inside
// do shell script "..." with administrator privileges.
QString privilegedScript(const QString& command);

// Starts the privileged run detached and returns 0 at once.
int runScriptWithSudo(const QString& command);

// The same start, telling whether osascript could be started at all: a caller that must not
// go on after a run that never began (the self-uninstall, which quits next) asks this one.
bool startScriptWithSudo(const QString& command);

// Shows a modal busy dialog while the privileged run goes on, then a result box. A failure box
// and its log line carry the last line osascript wrote on its standard error, if any (why the
// rights were not granted, or the command's own last words).
// Returns the exit code of osascript (ExitFailedToStart when it could not be started).
int sudoProcessWithWaitingDialog(const QString& command, QWidget* parent);
