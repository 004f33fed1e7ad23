// The command runner against real child processes: small shell scripts written per test.
#include "app/services/ExecProcess.h"
#include "tests/support/EventWait.h"
#include "tests/support/MessageLog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

#include <sys/types.h>
#include <unistd.h>

namespace
{
// Bound for waits on things that take a script a fraction of a second.
constexpr int kWaitMs = 20000;

// Owns a temporary folder for one test's scripts; the folder and everything in it go away when the
// object is destroyed.
class ScriptDir
{
public:
    ScriptDir() { EXPECT_TRUE(m_dir.isValid()); }

    // Writes an executable /bin/sh script and returns its path.
    QString script(const QString& name, const QByteArray& body)
    {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // The shebang line makes the file run under /bin/sh when it is executed directly. The
        // trailing feed ends the body's last line.
        file.write("#!/bin/sh\n" + body + "\n");
        file.close();
        // Owner read, write and execute only. FileWithoutExecuteRightIsNoSuccess later drops the
        // execute right again.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                            QFileDevice::ExeOwner);
        return path;
    }

    // Gives a path in the folder without creating a file; used for marks and PID files that
    // scripts create, and for commands that must be missing.
    QString path(const QString& name) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
};

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // An unreadable or missing file reads as empty, so callers polling for a file's content simply
    // see nothing yet.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Waits, bounded, until check() holds, serving events meanwhile.
bool waitUntil(const std::function<bool()>& check, int boundMs = kWaitMs)
{
    return veltest::waitUntil(check, boundMs);
}

// Collects onExecFinish answers on the test's thread (queued, as a user on another thread
// receives them).
struct Answers
{
    explicit Answers(ExecProcess& exec)
    {
        // The receiver lives on the test's thread. When exec runs on another thread, the answer is
        // queued, and it lands only while the test serves events, which waitUntil does.
        QObject::connect(&exec, &ExecProcess::onExecFinish, &receiver,
                         [this](int code, const QStringList& output) {
                             codes << code;
                             outputs << output;
                         });
    }
    int size() const { return codes.size(); }

    QObject receiver;
    QList<int> codes;
    QList<QStringList> outputs;
};

class ExecProcessTest : public ::testing::Test
{
protected:
    // Messages written during the test, each with the thread it was written on; the tests search
    // them by text.
    veltest::MessageLog m_messages; // the runner's, with the thread each was written on
    ScriptDir m_scripts;
};

// ---------------------------------------------------------------------------------------------
// Output and exit codes of one synchronous run.

struct RunCase
{
    const char* name;
    const char* body; // script text; empty for a command that does not exist
    int exitCode;
    QStringList lines;
};

std::ostream& operator<<(std::ostream& out, const RunCase& c) { return out << c.name; }

class SyncRunTest : public ExecProcessTest, public ::testing::WithParamInterface<RunCase>
{
};

TEST_P(SyncRunTest, GivesExitCodeAndLines)
{
    const RunCase& c = GetParam();
    // An empty body, tested by its first character, means running a path in the script folder
    // where no file exists.
    const QString command = *c.body ? m_scripts.script(c.name, c.body)
                                    : m_scripts.path(QStringLiteral("no-such-tool"));
    ExecProcess exec;
    QStringList output;
    EXPECT_EQ(exec.SyncExec(command, {}, output), c.exitCode);
    EXPECT_EQ(output, c.lines);
}

// The text the split-character case must reassemble, built from the same bytes its script prints
// across three separate writes.
const QString kCafe = QString::fromUtf8("caf\xC3\xA9 \xE4\xB8\xAD");

// Output is split on '\n' only, so a final feed leaves a trailing empty line and no output at all
// gives an empty list. For example, "a\nb\n" becomes {"a", "b", ""}. A '\r' stays in its line.
INSTANTIATE_TEST_SUITE_P(
    Output, SyncRunTest,
    ::testing::Values(
        RunCase{"two_lines_no_final_feed", "printf 'a\\nb'", 0, {"a", "b"}},
        RunCase{"two_lines_final_feed", "printf 'a\\nb\\n'", 0, {"a", "b", ""}},
        RunCase{"two_bare_feeds", "printf '\\n\\n'", 0, {"", "", ""}},
        RunCase{"no_output", "exit 0", 0, {}},
        RunCase{"carriage_return_kept", "printf 'a\\r\\nb'", 0, {"a\r", "b"}},
        RunCase{"stderr_not_collected", "echo out; echo err >&2", 0, {"out", ""}},
        // Pauses make the pieces arrive in separate reads; lines must still come out whole.
        RunCase{"line_in_two_chunks", "printf 'first li'; sleep 0.3; printf 'ne\\n'", 0,
                {"first line", ""}},
        RunCase{"lines_across_chunks",
                "printf 'one\\ntw'; sleep 0.3; printf 'o\\nthr'; sleep 0.3; printf 'ee'", 0,
                {"one", "two", "three"}},
        RunCase{"character_split_between_chunks",
                "printf 'caf\\303'; sleep 0.3; printf '\\251 \\344\\270'; sleep 0.3; "
                "printf '\\255\\n'",
                0, {kCafe, ""}},
        // The child's standard input is closed: a tool that reads it ends instead of waiting
        // for the time limit.
        RunCase{"standard_input_is_at_its_end", "cat; echo read-all", 0, {"read-all", ""}},
        RunCase{"exit_status_passed_on", "echo partial; exit 7", 7, {"partial", ""}},
        RunCase{"killed_by_signal_is_no_success", "echo before; kill -KILL $$",
                ExecProcess::ExitCrashed, {"before", ""}},
        RunCase{"missing_command_is_no_success", "", ExecProcess::ExitFailedToStart, {}}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

TEST_F(ExecProcessTest, FileWithoutExecuteRightIsNoSuccess)
{
    // The script exists but cannot be executed, which counts as a failed start with no output, as
    // for a missing file.
    const QString path = m_scripts.script("plain", "echo never");
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    ExecProcess exec;
    QStringList output;
    EXPECT_EQ(exec.SyncExec(path, {}, output), ExecProcess::ExitFailedToStart);
    EXPECT_TRUE(output.isEmpty());
}

TEST_F(ExecProcessTest, CommandIsLookedUpInSearchPath)
{
    ExecProcess exec;
    QStringList output;
    // A bare name with no folder part is found through the search path.
    EXPECT_EQ(exec.SyncExec("sh", {"-c", "echo found"}, output), 0);
    EXPECT_EQ(output, QStringList({"found", ""}));
}

TEST_F(ExecProcessTest, StandardErrorIsHandedOverApartWhenAsked)
{
    const QString command =
        m_scripts.script("both", "echo out; echo 'lpadmin: Unable to copy PPD file.' >&2; exit 1");
    ExecProcess exec;
    QStringList output;
    QString errorText = "stale";
    // The fifth argument takes standard error apart from the lines. The "stale" value shows that
    // it is overwritten, and the next run with nothing on standard error leaves it empty rather
    // than unchanged.
    EXPECT_EQ(exec.SyncExec(command, {}, output, false, &errorText), 1);
    EXPECT_EQ(output, QStringList({"out", ""}));
    EXPECT_EQ(errorText, "lpadmin: Unable to copy PPD file.\n");
    output.clear();
    EXPECT_EQ(exec.SyncExec("sh", {"-c", "true"}, output, false, &errorText), 0);
    EXPECT_EQ(errorText, "");
}

TEST_F(ExecProcessTest, InvalidUtf8KeepsTheLinesAroundIt)
{
    const QString command = m_scripts.script("bad", "printf 'ok\\n\\377\\376bad\\nend\\n'");
    ExecProcess exec;
    QStringList output;
    ASSERT_EQ(exec.SyncExec(command, {}, output), 0);
    ASSERT_EQ(output.size(), 4);
    EXPECT_EQ(output[0], "ok");
    // Only the tail of the bad line is checked, because the text the invalid bytes turn into is
    // not fixed here. What matters is that the lines before and after it survive.
    EXPECT_TRUE(output[1].endsWith("bad"));
    EXPECT_EQ(output[2], "end");
    EXPECT_EQ(output[3], "");
}

TEST_F(ExecProcessTest, OutputUpToTheLimitArrivesComplete)
{
    // 4194304 bytes of 17-byte lines: 246723 whole lines and "0123456789abc" without a line
    // feed, in many reads.
    ASSERT_EQ(ExecProcess::OutputLimitBytes, 4194304);
    const QString command = m_scripts.script("big", "yes 0123456789abcdef | head -c 4194304");
    ExecProcess exec;
    QStringList output;
    ASSERT_EQ(exec.SyncExec(command, {}, output), 0);
    ASSERT_EQ(output.size(), 246724);
    EXPECT_EQ(output.count("0123456789abcdef"), 246723);
    EXPECT_EQ(output.last(), "0123456789abc");
}

// ---------------------------------------------------------------------------------------------
// The output limit: what one run may collect, standard output and standard error together.

// Starts this process's peak resident memory (VmHWM) anew from its present size.
bool resetPeakMemory()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    // Writing "5" to clear_refs resets the peak resident size to the current one. It fails where
    // the file cannot be written.
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

// A size in /proc/self/status ("VmRSS:", "VmHWM:") in bytes; -1 when it is not there.
qint64 statusBytes(const char* field)
{
    for (const QByteArray& line : readFile(QStringLiteral("/proc/self/status")).split('\n'))
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

// Far below what an unbounded run takes (gigabytes) and far above the collected bytes with
// their lines' own overhead (a 2-byte line costs tens of bytes), sanitized builds included.
constexpr qint64 kPeakGrowthBound = 512LL * 1024 * 1024;
// A run ended for its output takes seconds at most, even sanitized on a busy machine; the
// time limit, far beyond, tells it from a run that went on until killed.
constexpr int kPromptMs = 60000;
// It is set well above kPromptMs, so a run that is not ended for its output fails the elapsed
// check instead of passing by timing out.
constexpr int kLongTimeLimitMs = 90000;

struct LimitCase
{
    const char* name;
    const char* body; // $1 is the limit in bytes
    int exitCode;
    qint64 outBytes, errBytes; // collected, when the run succeeds
};

std::ostream& operator<<(std::ostream& out, const LimitCase& c) { return out << c.name; }

class OutputLimitTest : public ExecProcessTest, public ::testing::WithParamInterface<LimitCase>
{
};

constexpr qint64 kLimit = ExecProcess::OutputLimitBytes;
constexpr int kTooLarge = ExecProcess::ExitOutputTooLarge;

TEST_P(OutputLimitTest, CollectsUpToTheLimitAndFailsPromptlyPastIt)
{
    const LimitCase& c = GetParam();
    const QString pidFile = m_scripts.path("pid");
    // The script first writes its own shell PID to a file. This lets the test check afterwards
    // that the process is gone; the endless cases use exec so that PID is the writer itself.
    const QString command =
        m_scripts.script(c.name, "echo $$ > '" + pidFile.toUtf8() + "'\n" + QByteArray(c.body));
    ExecProcess exec;
    exec.setTimeout(kLongTimeLimitMs);
    QStringList output;
    QString errorText;
    // Resident size is taken before the peak is reset. Peak growth is then the high-water mark
    // after the run minus this, which includes everything collected during the run.
    const qint64 rssBefore = statusBytes("VmRSS:");
    ASSERT_GT(rssBefore, 0);
    ASSERT_TRUE(resetPeakMemory());
    QElapsedTimer clock;
    clock.start();
    // The limit is passed as the script's $1, so the bodies size their output relative to it.
    const int exitCode = exec.SyncExec(command, {QString::number(kLimit)}, output, false, &errorText);
    const qint64 elapsed = clock.elapsed();
    const qint64 peak = statusBytes("VmHWM:");
    ASSERT_GT(peak, 0);
    const qint64 peakGrowth = peak - rssBefore;

    EXPECT_EQ(exitCode, c.exitCode);
    EXPECT_LT(elapsed, kPromptMs);
    EXPECT_LT(peakGrowth, kPeakGrowthBound);
    if (c.exitCode == 0) {
        // Joining with '\n' puts back exactly the feeds the split removed, so for this ASCII
        // output the size equals the bytes written.
        EXPECT_EQ(output.join('\n').toUtf8().size(), c.outBytes);
        EXPECT_EQ(errorText.toUtf8().size(), c.errBytes);
    } else {
        // No cut output, a reason, and a log line that says what became of the tool.
        EXPECT_TRUE(output.isEmpty()) << output.size() << " lines";
        // The reason names the command as given, followed by the limit in bytes.
        EXPECT_EQ(errorText, command + " wrote more than 4194304 bytes of output and was ended");
        const auto lines = m_messages.containing("more than 4194304 bytes");
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].text.contains(command));
    }
    // Ended and reaped: not even a zombie is left.
    const pid_t pid = readFile(pidFile).trimmed().toInt();
    ASSERT_GT(pid, 0);
    // Signal 0 only tests whether the PID still exists, and a zombie still counts, so failure here
    // means the child was both ended and reaped.
    EXPECT_NE(::kill(pid, 0), 0) << "the child is still there";
}

// The +1 cases go exactly one byte past the limit. In the both-streams cases neither stream alone
// reaches it, which shows the count covers the two streams together. A single line of the full
// limit without any feed is still accepted.
INSTANTIATE_TEST_SUITE_P(
    Volumes, OutputLimitTest,
    ::testing::Values(
        LimitCase{"stdout_exactly_the_limit", "yes 0123456789abcdef | head -c $1", 0, kLimit, 0},
        LimitCase{"stdout_just_under_the_limit", "yes 0123456789abcdef | head -c $(($1 - 1))", 0,
                  kLimit - 1, 0},
        // The tool's own status 0 does not make the cut output a success.
        LimitCase{"stdout_one_byte_over", "yes 0123456789abcdef | head -c $(($1 + 1))", kTooLarge, 0, 0},
        LimitCase{"stderr_exactly_the_limit", "yes 0123456789abcdef | head -c $1 >&2", 0, 0, kLimit},
        LimitCase{"stderr_one_byte_over", "yes 0123456789abcdef | head -c $(($1 + 1)) >&2", kTooLarge,
                  0, 0},
        LimitCase{"both_streams_share_the_limit",
                  "yes out | head -c $(($1 / 2)); yes err | head -c $(($1 / 2)) >&2", 0, kLimit / 2,
                  kLimit / 2},
        LimitCase{"both_streams_one_byte_over",
                  "yes out | head -c $(($1 / 2)); yes err | head -c $(($1 / 2 + 1)) >&2", kTooLarge, 0,
                  0},
        LimitCase{"one_line_of_the_limit", "head -c $1 /dev/zero | tr '\\0' a", 0, kLimit, 0},
        LimitCase{"one_endless_line", "exec tr '\\0' a < /dev/zero", kTooLarge, 0, 0},
        LimitCase{"endless_stdout", "exec yes", kTooLarge, 0, 0},
        LimitCase{"endless_stderr", "exec yes >&2", kTooLarge, 0, 0}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

TEST(ExecProcessLimit, RunsMayTakeThirtySecondsUnlessSetOtherwise)
{
    // TimeoutMs is the default limit of a new object, and setTimeout changes it for that object
    // only.
    EXPECT_EQ(ExecProcess::TimeoutMs, 30000);
    ExecProcess exec;
    EXPECT_EQ(exec.timeout(), 30000);
    exec.setTimeout(1234);
    EXPECT_EQ(exec.timeout(), 1234);
}

TEST_F(ExecProcessTest, ChildPastTheTimeLimitIsKilledAndReported)
{
    const QString pidFile = m_scripts.path("pid");
    // exec replaces the shell with sleep under the same PID, so the PID written is the process
    // that has to be killed.
    const QString command =
        m_scripts.script("forever", "echo $$ > '" + pidFile.toUtf8() + "'; echo waiting; exec sleep 600");
    ExecProcess exec;
    // Ample for the script's first two lines, and the run is not held for the program's 30 s.
    exec.setTimeout(5000);
    QStringList output;
    EXPECT_EQ(exec.SyncExec(command, {}, output), ExecProcess::ExitTimedOut);
    // Lines written before the kill are kept, unlike a run ended for its output, which gives none.
    EXPECT_EQ(output, QStringList({"waiting", ""}));
    const pid_t pid = readFile(pidFile).trimmed().toInt();
    ASSERT_GT(pid, 0);
    EXPECT_NE(::kill(pid, 0), 0) << "the child is still running";
    EXPECT_FALSE(m_messages.containing("killed").isEmpty());
    EXPECT_FALSE(m_messages.containing("after 5000 ms").isEmpty());
}

// ---------------------------------------------------------------------------------------------
// What reaches the log.

TEST_F(ExecProcessTest, LogLineNamesCommandAndParameters)
{
    // Each argument is echoed on its own line, so "two words" coming back as one line shows it
    // reached the child as one argument.
    const QString command = m_scripts.script("args", "for a in \"$@\"; do echo \"$a\"; done");
    ExecProcess exec;
    QStringList output;
    ASSERT_EQ(exec.SyncExec(command, {"-p", "two words"}, output), 0);
    EXPECT_EQ(output, QStringList({"-p", "two words", ""}));
    const auto lines = m_messages.containing(command);
    ASSERT_EQ(lines.size(), 1);
    // The log line has the quoted command followed by the quoted parameters in parentheses.
    EXPECT_EQ(lines[0].text, "\"" + command + "\" (\"-p\", \"two words\")");
}

TEST_F(ExecProcessTest, HiddenParametersReachTheChildButNotTheLog)
{
    const QString command = m_scripts.script("args", "for a in \"$@\"; do echo \"$a\"; done");
    ExecProcess exec;
    QStringList output;
    // The fourth argument, true, keeps the parameters out of the log, and the child still receives
    // them.
    ASSERT_EQ(exec.SyncExec(command, {"--pin", "secret-4711"}, output, true), 0);
    EXPECT_EQ(output, QStringList({"--pin", "secret-4711", ""}));
    const auto lines = m_messages.containing(command);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0].text, "\"" + command + "\"");
    EXPECT_TRUE(m_messages.containing("secret-4711").isEmpty());
}

TEST_F(ExecProcessTest, HiddenParametersStayOutOfTheLimitsReport)
{
    ExecProcess exec;
    QStringList output;
    QString errorText;
    // The real yes repeats its argument endlessly, so the secret fills the output. It must appear
    // neither in the log nor in the reason, which names only the command.
    EXPECT_EQ(exec.SyncExec("yes", {"secret-4711"}, output, true, &errorText),
              ExecProcess::ExitOutputTooLarge);
    EXPECT_TRUE(output.isEmpty());
    EXPECT_EQ(errorText, "yes wrote more than 4194304 bytes of output and was ended");
    EXPECT_EQ(m_messages.containing("more than 4194304 bytes").size(), 1);
    EXPECT_TRUE(m_messages.containing("secret-4711").isEmpty());
}

TEST_F(ExecProcessTest, FailuresAreLogged)
{
    ExecProcess exec;
    QStringList output;
    const QString missing = m_scripts.path("absent");
    // The exit code is not checked here; only the log line naming the missing path is.
    exec.SyncExec(missing, {}, output);
    const auto lines = m_messages.containing("failed to start");
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].text.contains(missing));
}

// ---------------------------------------------------------------------------------------------
// Threads.

TEST_F(ExecProcessTest, SyncRunExecutesOnTheCallersThread)
{
    const QString command = m_scripts.script("hello", "echo hello");
    ExecProcess exec;
    QThread* caller = nullptr;
    int exitCode = -100;
    // SyncExec is called from a plain std::thread. Its log line must carry that thread, not the
    // thread the object lives on.
    std::thread other([&] {
        caller = QThread::currentThread();
        QStringList output;
        exitCode = exec.SyncExec(command, {}, output);
    });
    other.join();
    EXPECT_EQ(exitCode, 0);
    const auto lines = m_messages.containing(command);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0].thread, caller);
    EXPECT_NE(lines[0].thread, exec.thread());
}

TEST_F(ExecProcessTest, AsyncRunExecutesOnTheObjectsThreadAndAnswersQueued)
{
    const QString command = m_scripts.script("hello", "echo hello");
    ExecProcess exec;
    // The checks below need exec to live on a thread other than the test's, and this assertion
    // requires that it does.
    ASSERT_NE(exec.thread(), QThread::currentThread());
    std::atomic<QThread*> emitter{nullptr};
    // A direct connection runs in the emitting thread, which records where onExecFinish was
    // emitted. It is atomic because it is written there and read here.
    QObject::connect(&exec, &ExecProcess::onExecFinish, &exec,
                     [&](int, const QStringList&) { emitter = QThread::currentThread(); },
                     Qt::DirectConnection);
    QObject receiver; // lives on this thread: the answer is queued to it
    QThread* receivedOn = nullptr;
    int exitCode = -100;
    QStringList result;
    QObject::connect(&exec, &ExecProcess::onExecFinish, &receiver,
                     [&](int code, const QStringList& output) {
                         receivedOn = QThread::currentThread();
                         exitCode = code;
                         result = output;
                     });
    // AsyncExec is emitted by the caller; the run itself takes place on exec's thread.
    emit exec.AsyncExec(command, {});
    ASSERT_TRUE(waitUntil([&] { return receivedOn != nullptr; }));
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(result, QStringList({"hello", ""}));
    EXPECT_EQ(emitter.load(), exec.thread());
    EXPECT_EQ(receivedOn, QThread::currentThread());
    const auto lines = m_messages.containing(command);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0].thread, exec.thread());
}

TEST_F(ExecProcessTest, AsyncRequestsAnswerInOrder)
{
    // The pause keeps the first run going while the second request arrives; the answers must still
    // come back first, then second.
    const QString command = m_scripts.script("echoarg", "sleep 0.1; echo \"$1\"");
    ExecProcess exec;
    Answers finished(exec);
    emit exec.AsyncExec(command, {"first"});
    emit exec.AsyncExec(command, {"second"});
    ASSERT_TRUE(waitUntil([&] { return finished.size() >= 2; }));
    // Exactly two answers, so no request was answered twice.
    ASSERT_EQ(finished.size(), 2);
    EXPECT_EQ(finished.outputs[0], QStringList({"first", ""}));
    EXPECT_EQ(finished.outputs[1], QStringList({"second", ""}));
}

TEST_F(ExecProcessTest, AsyncFailureIsReportedNonZero)
{
    ExecProcess exec;
    Answers finished(exec);
    emit exec.AsyncExec(m_scripts.path("absent"), {});
    ASSERT_TRUE(waitUntil([&] { return finished.size() >= 1; }));
    EXPECT_EQ(finished.codes[0], ExecProcess::ExitFailedToStart);
    EXPECT_TRUE(finished.outputs[0].isEmpty());
}

TEST_F(ExecProcessTest, AsyncRunPastTheLimitIsReportedWithoutOutput)
{
    // The real yes, endless: ended for its output, not at the 30 s time limit.
    ExecProcess exec;
    Answers finished(exec);
    emit exec.AsyncExec("yes", {});
    // Bounded by kPromptMs rather than the default wait, because yes is ended once its output
    // passes the limit.
    ASSERT_TRUE(waitUntil([&] { return finished.size() >= 1; }, kPromptMs));
    EXPECT_EQ(finished.codes[0], ExecProcess::ExitOutputTooLarge);
    EXPECT_TRUE(finished.outputs[0].isEmpty());
    const auto lines = m_messages.containing("more than 4194304 bytes");
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0].thread, exec.thread());
}

TEST_F(ExecProcessTest, SyncRunWaitsForTheAsyncRunOfTheSameObject)
{
    const QString journal = m_scripts.path("journal");
    const QString started = m_scripts.path("started");
    const QString go = m_scripts.path("go");
    // The asynchronous run holds the object until the test lets it go (bounded: 20 s).
    const QString asyncCommand = m_scripts.script(
        "async", "touch '" + started.toUtf8() + "'; i=0; while [ ! -e '" + go.toUtf8() +
                     "' ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done; echo async-end >> '" +
                     journal.toUtf8() + "'");
    const QString syncCommand =
        m_scripts.script("sync", "echo sync >> '" + journal.toUtf8() + "'");

    ExecProcess exec;
    Answers finished(exec);
    emit exec.AsyncExec(asyncCommand, {});
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(started); }));

    std::atomic<bool> calling{false};
    std::atomic<int> syncCode{-100};
    std::thread other([&] {
        calling = true;
        QStringList output;
        syncCode = exec.SyncExec(syncCommand, {}, output);
    });
    ASSERT_TRUE(waitUntil([&] { return calling.load(); }));
    // Give a run that ignored the lock the chance to show itself before the async one ends.
    waitUntil([&] { return readFile(journal).contains("sync"); }, 500);
    // Creating the go file releases the asynchronous script.
    QFile(go).open(QIODevice::WriteOnly);
    other.join();
    ASSERT_TRUE(waitUntil([&] { return finished.size() >= 1; }));

    EXPECT_EQ(syncCode.load(), 0);
    // async-end before sync shows that the synchronous run started only after the asynchronous one
    // ended.
    EXPECT_EQ(readFile(journal), QByteArray("async-end\nsync\n"));
}

TEST_F(ExecProcessTest, DestructionLetsTheRunningAsyncRunFinish)
{
    const QString started = m_scripts.path("started");
    const QString done = m_scripts.path("done");
    const QString command = m_scripts.script(
        "slow", "touch '" + started.toUtf8() + "'; sleep 0.5; touch '" + done.toUtf8() + "'");
    // The object is made on the heap so that it can be deleted while its asynchronous run is still
    // going.
    auto* exec = new ExecProcess();
    emit exec->AsyncExec(command, {});
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(started); }));
    delete exec;
    // The done mark exists right after delete, so the destructor waited for the script's 0.5 s to
    // pass.
    EXPECT_TRUE(QFileInfo::exists(done));
}

TEST_F(ExecProcessTest, ObjectsRunInParallel)
{
    // Each script waits for the other's mark: only parallel runs both finish with 0.
    const QString a = m_scripts.path("a"), b = m_scripts.path("b");
    // Each script marks itself and waits for the other's mark, exiting 9 after 200 tries of 0.1 s.
    // Run one after the other, the first would exit 9.
    auto waiter = [](const QString& mine, const QString& other) {
        return "touch '" + mine.toUtf8() + "'; i=0; while [ ! -e '" + other.toUtf8() +
               "' ]; do [ $i -ge 200 ] && exit 9; sleep 0.1; i=$((i+1)); done; exit 0";
    };
    const QString first = m_scripts.script("first", waiter(a, b));
    const QString second = m_scripts.script("second", waiter(b, a));
    ExecProcess one, two;
    Answers oneDone(one), twoDone(two);
    emit one.AsyncExec(first, {});
    emit two.AsyncExec(second, {});
    ASSERT_TRUE(waitUntil([&] { return oneDone.size() == 1 && twoDone.size() == 1; }));
    EXPECT_EQ(oneDone.codes[0], 0);
    EXPECT_EQ(twoDone.codes[0], 0);
}

} // namespace
