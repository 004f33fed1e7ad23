// The file logger and the Qt message handler, driven through the probe.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "tests/app/shell/ShellTestSupport.h"

using namespace shelltest;

namespace {

const QString kProbe = QStringLiteral(VEL_PROBE);

QList<QByteArray> lines(const QByteArray& text)
{
    QList<QByteArray> out = text.split('\n');
    if (!out.isEmpty() && out.last().isEmpty())
        out.removeLast();
    return out;
}

// "[2026-01-31 12:34:56.789] [level] " then an optional "[file:line] ".
const QString kStamp = QStringLiteral(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )");

struct MessageCase
{
    const char* label;
    const char* item;     // probe item
    const char* expected; // regex for the line after the time stamp, or nullptr: not logged
};
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.label; }

class LoggedMessage : public ::testing::TestWithParam<MessageCase>
{
};

TEST_P(LoggedMessage, ReachesTheLogAsTheHandlerForwardsIt)
{
    IsolatedEnv env;
    const QString log = env.path("data/deep/er/logs/velproxy.log");
    const RunResult r = run(env, kProbe, {"log", log, QString::fromUtf8(GetParam().item)});
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();

    const QRegularExpression begin(kStamp + R"(\[info\] -----------------------\[ BEGIN \]-------------------$)");
    const QRegularExpression end(kStamp + R"(\[info\] -----------------------\[ END \]-------------------$)");
    int begins = 0;
    int ends = 0;
    QList<QByteArray> body;
    for (const QByteArray& line : lines(readFile(log))) {
        if (begin.match(QString::fromUtf8(line)).hasMatch())
            ++begins;
        else if (end.match(QString::fromUtf8(line)).hasMatch())
            ++ends;
        else
            body << line;
    }
    EXPECT_EQ(begins, 1) << "missing parents are created and the BEGIN line written";
    EXPECT_EQ(ends, 1);

    if (!GetParam().expected) {
        EXPECT_TRUE(body.isEmpty()) << body.value(0).toStdString();
        return;
    }
    ASSERT_EQ(body.size(), 1);
    EXPECT_TRUE(QRegularExpression(kStamp + QString::fromUtf8(GetParam().expected) + "$")
                    .match(QString::fromUtf8(body.first()))
                    .hasMatch())
        << body.first().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Messages, LoggedMessage,
    ::testing::Values(
        MessageCase{"debug", "d:plain debug", R"(\[debug\] plain debug)"},
        MessageCase{"info", "i:some info", R"(\[info\] some info)"},
        MessageCase{"warning", "w:a warning", R"(\[warning\] a warning)"},
        MessageCase{"critical", "c:went wrong", R"(\[error\] went wrong)"},
        MessageCase{"located", "D:with place", R"(\[debug\] \[shell_probe\.cpp:\d+\] with place)"},
        MessageCase{"libpng_dropped", "w:libpng warning: iCCP: known incorrect sRGB profile", nullptr},
        MessageCase{"libpng_prefix_only", "d:libpngx", nullptr},
        MessageCase{"libpng_capitals_kept", "w:LIBPNG warning", R"(\[warning\] LIBPNG warning)"},
        MessageCase{"libpng_after_blank_kept", "w: libpng warning", R"(\[warning\]  libpng warning)"},
        MessageCase{"braces_in_qt_message", "w:value {} and {0}", R"(\[warning\] value \{\} and \{0\})"},
        MessageCase{"utf8", "i:\u00e9t\u00e9 \u2713", "\\[info\\] \u00e9t\u00e9 \u2713"},
        MessageCase{"log_verbatim", "raw:left {} right", R"(\[info\] left \{\} right)"},
        MessageCase{"log_with_argument", "int:code {} here", R"(\[info\] code 42 here)"},
        MessageCase{"stream_with_prefix", "stream:Oops: |bad thing", R"(\[error\] Oops: bad thing)"},
        MessageCase{"stream_without_prefix", "stream:|only text", R"(\[error\] only text)"}),
    CaseName());

TEST(Logger, AppendsAndMarksEveryStart)
{
    IsolatedEnv env;
    const QString log = env.path("logs/velproxy.log");
    ASSERT_EQ(run(env, kProbe, {"log", log, "i:first"}).exitCode, 0);
    ASSERT_EQ(run(env, kProbe, {"log", log, "noend", "i:second"}).exitCode, 0);
    const QByteArray text = readFile(log);
    EXPECT_EQ(text.count("[ BEGIN ]"), 2);
    EXPECT_EQ(text.count("[ END ]"), 1) << "a run without log_end writes no END";
    EXPECT_LT(text.indexOf("first"), text.indexOf("second"));
    EXPECT_TRUE(text.contains("] [info] second\n")) << "queued lines are written before the process ends";
}

TEST(Logger, RotatesAtTwoMebibytesKeepingFiveOlderFiles)
{
    IsolatedEnv env;
    const QString dir = env.path("logs");
    // About 14 MB: enough to rotate more than six times.
    const RunResult r = run(env, kProbe, {"fill", dir + "/velproxy.log", "14000"});
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(r.exitCode, 0);

    QStringList names = QDir(dir).entryList(QDir::Files, QDir::Name);
    EXPECT_EQ(names, QStringList({"velproxy.1.log", "velproxy.2.log", "velproxy.3.log", "velproxy.4.log",
                                  "velproxy.5.log", "velproxy.log"}));
    for (const QString& name : names) {
        const qint64 size = QFileInfo(dir + "/" + name).size();
        EXPECT_LE(size, 2097152) << name.toStdString();
        if (name != "velproxy.log") {
            EXPECT_GT(size, 2097152 - 1100) << name.toStdString() << " rotated early";
        }
    }
    const QByteArray current = readFile(dir + "/velproxy.log");
    EXPECT_TRUE(current.contains(" 13999\n") || readFile(dir + "/velproxy.1.log").contains(" 13999\n"));
    EXPECT_TRUE(current.contains("[ END ]-------------------\n"));
    EXPECT_FALSE(readFile(dir + "/velproxy.5.log").contains("[ BEGIN ]")) << "the oldest lines were dropped";
}

// The permission bits of a path, or -1 when it is not there.
int modeOf(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

// Runs the probe with nothing masked off the modes of what it creates, so that a file made
// with the default mode would be readable and writable by everyone.
RunResult runUnmasked(const IsolatedEnv& env, const QStringList& args)
{
    const mode_t previous = ::umask(0);
    const RunResult r = run(env, kProbe, args);
    ::umask(previous);
    return r;
}

struct ModeCase
{
    const char* label;
    int folderMode; // of a folder made before the start, -1: none
    int fileMode;   // of the log and two older files made before the start, -1: none
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.label; }

class LogModes : public ::testing::TestWithParam<ModeCase>
{
};

// The log holds network names and addresses: its folder is the user's alone and its files are
// readable by nobody else, from the start and after rotations; what an earlier run left wider
// is narrowed.
TEST_P(LogModes, FolderIsPrivateAndFilesTooFromTheStartAndAfterRotation)
{
    const ModeCase& c = GetParam();
    IsolatedEnv env;
    const QString dir = env.path("data/app/logs");
    const QString log = dir + "/velproxy.log";
    if (c.folderMode >= 0) {
        ASSERT_TRUE(QDir().mkpath(dir));
        ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), mode_t(c.folderMode)), 0);
    }
    const QStringList older{dir + "/velproxy.1.log", dir + "/velproxy.2.log"};
    if (c.fileMode >= 0) {
        for (const QString& file : QStringList{log} + older) {
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << file.toStdString();
            f.write("an earlier run\n");
            f.close();
            ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), mode_t(c.fileMode)), 0);
        }
    }

    const RunResult first = runUnmasked(env, {"log", log, "i:first"});
    ASSERT_TRUE(first.finished);
    ASSERT_EQ(first.exitCode, 0) << first.err.toStdString();
    EXPECT_EQ(modeOf(dir), 0700);
    EXPECT_EQ(modeOf(log), 0600);
    if (c.fileMode >= 0) {
        for (const QString& file : older)
            EXPECT_EQ(modeOf(file), 0600) << file.toStdString();
    }
    EXPECT_TRUE(readFile(log).contains("] [info] first\n"));

    // About 5 MB: two rotations at least.
    const RunResult filled = runUnmasked(env, {"fill", log, "5000"});
    ASSERT_TRUE(filled.finished);
    ASSERT_EQ(filled.exitCode, 0) << filled.err.toStdString();
    const QStringList names = QDir(dir).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    EXPECT_TRUE(names.contains("velproxy.2.log")) << names.join(' ').toStdString();
    for (const QString& name : names)
        EXPECT_EQ(modeOf(dir + "/" + name), 0600) << name.toStdString();
    EXPECT_EQ(modeOf(dir), 0700);
}

INSTANTIATE_TEST_SUITE_P(Folders, LogModes,
                         ::testing::Values(ModeCase{"made_by_the_log", -1, -1},
                                           ModeCase{"open_to_everyone", 0777, 0666},
                                           ModeCase{"readable_by_others", 0755, 0644},
                                           ModeCase{"already_private", 0700, 0600}),
                         CaseName());


// Lines logged at nearly the same moment, from one thread and from several: each thread's lines
// reach the file whole, once, and in the order it logged them.
TEST(Logger, KeepsEachThreadsLinesInOrder)
{
    struct Case { int threads; int lines; };
    for (const Case c : {Case{1, 30000}, Case{4, 10000}}) {
        IsolatedEnv env;
        const QString log = env.path("logs/velproxy.log");
        const RunResult r = run(env, kProbe, {"order", log, QString::number(c.threads), QString::number(c.lines)});
        ASSERT_TRUE(r.finished);
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        const QRegularExpression numbered(kStamp + R"(\[info\] t(\d+) (\d+)$)");
        std::vector<int> next(size_t(c.threads), 0);
        int outOfOrder = 0;
        QByteArray first;
        for (const QByteArray& line : lines(readFile(log))) {
            const QRegularExpressionMatch m = numbered.match(QString::fromUtf8(line));
            if (!m.hasMatch())
                continue;
            const int t = m.captured(1).toInt();
            ASSERT_LT(t, c.threads) << line.toStdString();
            if (m.captured(2).toInt() != next[size_t(t)]) {
                if (outOfOrder++ == 0)
                    first = line + " where t" + QByteArray::number(t) + " " + QByteArray::number(next[size_t(t)])
                            + " was due";
                next[size_t(t)] = m.captured(2).toInt();
            }
            ++next[size_t(t)];
        }
        EXPECT_EQ(outOfOrder, 0) << c.threads << " threads; first: " << first.toStdString();
        for (int t = 0; t < c.threads; ++t)
            EXPECT_EQ(next[size_t(t)], c.lines) << "thread " << t << " of " << c.threads;
    }
}

struct FallbackCase
{
    const char* label;
    bool needsNonRoot;
    // Prepares the environment and returns the log path that cannot be opened.
    QString (*prepare)(const IsolatedEnv&);
};
void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.label; }

class LogFallback : public ::testing::TestWithParam<FallbackCase>
{
};

TEST_P(LogFallback, WritesToStandardErrorAndKeepsRunning)
{
    IsolatedEnv env;
    const QString log = GetParam().prepare(env);
    const QStringList args{"log", log, "w:still {} here", "int:code {}"};
    RunResult r;
    if (GetParam().needsNonRoot && ::geteuid() == 0) {
        // Root writes into read-only folders: run as another user instead.
        if (!canRunAsOtherUser(kProbe))
            GTEST_SKIP() << "needs setpriv and a probe other users can run";
        env.openToOtherUser();
        const QStringList command = asOtherUser(kProbe, args);
        r = run(env, command.first(), command.mid(1));
    } else {
        r = run(env, kProbe, args);
    }
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitStatus, QProcess::NormalExit);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err.count("Cannot open the log file"), 1) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(log.toUtf8()));
    EXPECT_TRUE(r.err.contains("[warning] still {} here")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("[info] code 42")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("[ END ]"));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, LogFallback,
    ::testing::Values(FallbackCase{"parent_is_a_file", false,
                                   [](const IsolatedEnv& env) {
                                       QFile f(env.path("blocker"));
                                       f.open(QIODevice::WriteOnly);
                                       return env.path("blocker/logs/velproxy.log");
                                   }},
                      FallbackCase{"path_is_a_folder", false,
                                   [](const IsolatedEnv& env) {
                                       QDir().mkpath(env.path("logs/velproxy.log"));
                                       return env.path("logs/velproxy.log");
                                   }},
                      FallbackCase{"read_only_folder", true,
                                   [](const IsolatedEnv& env) {
                                       QDir().mkpath(env.path("ro"));
                                       QFile::setPermissions(env.path("ro"), QFile::ReadOwner | QFile::ExeOwner);
                                       return env.path("ro/logs/velproxy.log");
                                   }}),
    CaseName());

TEST(Logger, FatalMessageReachesTheLogBeforeTheAbort)
{
    IsolatedEnv env;
    const QString log = env.path("logs/velproxy.log");
    const RunResult r = run(env, kProbe, {"log", log, "w:before", "f:the end is near"});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitStatus, QProcess::CrashExit);
    const QByteArray text = readFile(log);
    EXPECT_TRUE(text.contains("[warning] before\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("[error] the end is near\n")) << text.toStdString();
}

} // namespace
