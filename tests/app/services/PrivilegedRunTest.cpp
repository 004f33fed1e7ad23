// Privileged runs: the AppleScript text the runner builds, and real runs through the osascript
// stand-in (which runs the shell text directly when we are root, and through pkexec when it runs
// as another user).
#include "app/services/ExecProcess.h"
#include "app/services/Translate.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMessageBox>
#include <QProgressDialog>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
struct ScriptCase
{
    const char* command;
    const char* script;
};

std::ostream& operator<<(std::ostream& out, const ScriptCase& c) { return out << c.command; }

class PrivilegedScriptTest : public ::testing::TestWithParam<ScriptCase>
{
};

TEST_P(PrivilegedScriptTest, EscapesBackslashesThenQuotes)
{
    EXPECT_EQ(privilegedScript(QString::fromUtf8(GetParam().command)),
              QString::fromUtf8(GetParam().script));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PrivilegedScriptTest,
    ::testing::Values(
        ScriptCase{"installer -pkg '/opt/a b/p.pkg' -target / -dumplog",
                   "do shell script \"installer -pkg '/opt/a b/p.pkg' -target / -dumplog\" with "
                   "administrator privileges"},
        ScriptCase{"echo \"hi\"", "do shell script \"echo \\\"hi\\\"\" with administrator privileges"},
        ScriptCase{"a\\b", "do shell script \"a\\\\b\" with administrator privileges"},
        // A backslash before a quote: the backslash is doubled first, then the quote escaped.
        ScriptCase{"\\\"", "do shell script \"\\\\\\\"\" with administrator privileges"},
        ScriptCase{"", "do shell script \"\" with administrator privileges"},
        ScriptCase{"%1 %2", "do shell script \"%1 %2\" with administrator privileges"}));

QString shellQuote(const QString& word)
{
    QString quoted = word;
    quoted.replace("'", "'\\''");
    return "'" + quoted + "'";
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

long residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return 0;
}

// The runner's warnings, as the log would get them.
QMutex g_logLock;
QStringList* g_log = nullptr;

void recordWarning(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    QMutexLocker guard(&g_logLock);
    if (g_log && type == QtWarningMsg)
        *g_log << text;
}

// Answers the dialogs of sudoProcessWithWaitingDialog the way a user would: it notes the busy
// dialog and presses OK on the result box.
class DialogWatcher : public QObject
{
public:
    DialogWatcher()
    {
        connect(&m_timer, &QTimer::timeout, this, &DialogWatcher::look);
        m_timer.start(20);
    }

    QString busyTitle, busyLabel;
    bool busyVisibleAfter = false;
    long peakResidentKiB = 0; // of this process, while the watcher looks
    int boxes = 0;
    QMessageBox::Icon boxIcon = QMessageBox::NoIcon;
    QString boxTitle, boxText;

    void checkBusyGone()
    {
        busyVisibleAfter = false;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (qobject_cast<QProgressDialog*>(widget) && widget->isVisible())
                busyVisibleAfter = true;
    }

private:
    void look()
    {
        peakResidentKiB = std::max(peakResidentKiB, residentKiB());
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* busy = qobject_cast<QProgressDialog*>(widget); busy && busy->isVisible()) {
                busyTitle = busy->windowTitle();
                busyLabel = busy->labelText();
            }
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box && box->isVisible()) {
                ++boxes;
                boxIcon = box->icon();
                boxTitle = box->windowTitle();
                boxText = box->text();
                box->button(QMessageBox::Ok)->click();
            }
        }
    }

    QTimer m_timer;
};

bool waitForFile(const QString& path)
{
    for (int i = 0; i < 2000 && !QFileInfo::exists(path); ++i)
        QThread::msleep(10);
    return QFileInfo::exists(path);
}

class PrivilegedRunTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_oldCwd = QDir::currentPath();
        m_oldPath = qgetenv("PATH");
        qputenv("PATH", QByteArray(OSASCRIPT_DIR) + ":" + m_oldPath);
        QMutexLocker guard(&g_logLock);
        g_log = &m_log;
        m_oldHandler = qInstallMessageHandler(recordWarning);
    }
    void TearDown() override
    {
        qInstallMessageHandler(m_oldHandler);
        {
            QMutexLocker guard(&g_logLock);
            g_log = nullptr;
        }
        Translate_SetLang(kAppId, "");
        qputenv("PATH", m_oldPath);
        QDir::setCurrent(m_oldCwd);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Runs that need the stand-in to do their work: as root it runs the shell text itself.
    static bool root()
    {
        return geteuid() == 0 && QFileInfo(QStringLiteral(OSASCRIPT_DIR "/osascript")).isExecutable();
    }

    QStringList log()
    {
        QMutexLocker guard(&g_logLock);
        return m_log;
    }
    void clearLog()
    {
        QMutexLocker guard(&g_logLock);
        m_log.clear();
    }

    static constexpr const char* kAppId = "Korvani_V1";
    QTemporaryDir m_dir;
    QString m_oldCwd;
    QByteArray m_oldPath;
    QStringList m_log;
    QtMessageHandler m_oldHandler = nullptr;
};

// Paths a caller quotes for the shell: they must arrive unchanged and run nothing.
const char* const kHostilePaths[] = {
    "/tmp/dir with blanks/file",
    "it's",
    "\"double\" quoted",
    "back\\slash and trailing\\",
    "\\\"",
    "$(touch PWNED)",
    "`touch PWNED`",
    "semi; touch PWNED; & | > <",
    "new\nline\ttab",
    "%1 ${HOME} $HOME",
    "\xE4\xB8\xAD\xE6\x96\x87 path",
};

TEST_F(PrivilegedRunTest, HostilePathsPassThroughUnchanged)
{
    if (!root())
        GTEST_SKIP() << "needs the osascript stand-in, which asks pkexec for rights when not root";
    QDir::setCurrent(m_dir.path());
    const QString out = m_dir.filePath("out");
    for (const char* raw : kHostilePaths) {
        const QString path = QString::fromUtf8(raw);
        QFile::remove(out);
        const QString command = "printf '%s' " + shellQuote(path) + " > " + shellQuote(out);
        DialogWatcher watcher;
        EXPECT_EQ(sudoProcessWithWaitingDialog(command, nullptr), 0) << raw;
        EXPECT_EQ(QString::fromUtf8(readFile(out)), path) << raw;
        EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("PWNED"))) << raw;
    }
}

TEST_F(PrivilegedRunTest, SuccessShowsBusyDialogThenInformation)
{
    if (!root())
        GTEST_SKIP() << "needs the osascript stand-in, which asks pkexec for rights when not root";
    DialogWatcher watcher;
    EXPECT_EQ(sudoProcessWithWaitingDialog("sleep 0.3", nullptr), 0);
    watcher.checkBusyGone();
    EXPECT_EQ(watcher.busyTitle, "Please wait");
    EXPECT_EQ(watcher.busyLabel, "Installing printer driver program ...");
    EXPECT_FALSE(watcher.busyVisibleAfter);
    EXPECT_EQ(watcher.boxes, 1);
    EXPECT_EQ(watcher.boxIcon, QMessageBox::Information);
    EXPECT_EQ(watcher.boxTitle, "Complete");
    EXPECT_EQ(watcher.boxText, "Execution successed");
}

TEST_F(PrivilegedRunTest, FailureShowsWarningWithTheCode)
{
    if (!root())
        GTEST_SKIP() << "needs the osascript stand-in, which asks pkexec for rights when not root";
    DialogWatcher watcher;
    EXPECT_EQ(sudoProcessWithWaitingDialog("exit 3", nullptr), 3);
    EXPECT_EQ(watcher.boxes, 1);
    EXPECT_EQ(watcher.boxIcon, QMessageBox::Warning);
    EXPECT_EQ(watcher.boxTitle, "Complete");
    EXPECT_EQ(watcher.boxText, "Execution failed, Error code: 3");
}

// Nobody reads what a privileged run prints on standard output: it goes nowhere. Of standard
// error only the end that a failure box shows is kept. Neither piles up in memory for as long
// as the run lasts.
TEST_F(PrivilegedRunTest, OutputOfTheRunGoesNowhere)
{
    if (!root())
        GTEST_SKIP() << "needs the osascript stand-in, which asks pkexec for rights when not root";
    const QString out = m_dir.filePath("streams");
    DialogWatcher watcher;
    const long before = residentKiB();
    // The shell's own streams ($$ in the substitution), read where no redirection touches them.
    const QString command = "s=$(readlink /proc/$$/fd/1 /proc/$$/fd/2); printf '%s\\n' \"$s\" > " +
                            shellQuote(out) + "; head -c 67108864 /dev/zero; head -c 67108864 /dev/zero >&2";
    EXPECT_EQ(sudoProcessWithWaitingDialog(command, nullptr), 0);
    const QList<QByteArray> streams = readFile(out).split('\n');
    ASSERT_EQ(streams.size(), 3);
    EXPECT_EQ(streams[0], "/dev/null");
    EXPECT_TRUE(streams[1].startsWith("pipe:")) << streams[1].toStdString();
    EXPECT_EQ(watcher.boxText, "Execution successed");
#ifndef VEL_SANITIZED
    // AddressSanitizer keeps freed blocks in quarantine, up to 256 MiB: no bound to see there.
    EXPECT_LT(watcher.peakResidentKiB - before, 16 * 1024) << "KiB above the start";
#else
    (void)before;
#endif
}

// A failure box carries the last line the run wrote on its standard error after the design's
// text, and so does the log; a run that says nothing gets the design's text alone.
TEST_F(PrivilegedRunTest, FailureBoxAndLogCarryTheLastWords)
{
    if (!root())
        GTEST_SKIP() << "needs the osascript stand-in, which asks pkexec for rights when not root";
    struct Case
    {
        const char* command;
        int exitCode;
        const char* reason; // null: none
    };
    const Case cases[] = {
        {"exit 5", 5, nullptr},
        {"echo >&2; printf '  \\n' >&2; exit 6", 6, nullptr},
        {"echo 'installer: Error - package not found: /x.pkg' >&2; exit 1", 1,
         "installer: Error - package not found: /x.pkg"},
        {"echo first >&2; printf 'last \\n\\n  \\n' >&2; exit 2", 2, "last"},
        // The end of a long stream, its control characters as blanks, without a final line feed.
        {"head -c 8388608 /dev/zero >&2; printf 'last\\t\\033words' >&2; exit 4", 4, "last words"},
        // %1 in what a tool says is not the code's place.
        {"echo '%1 and %2' >&2; exit 7", 7, "%1 and %2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        clearLog();
        DialogWatcher watcher;
        EXPECT_EQ(sudoProcessWithWaitingDialog(c.command, nullptr), c.exitCode);
        const QString design = QString("Execution failed, Error code: %1").arg(c.exitCode);
        EXPECT_EQ(watcher.boxes, 1);
        EXPECT_EQ(watcher.boxIcon, QMessageBox::Warning);
        EXPECT_EQ(watcher.boxText, c.reason ? design + "\n" + c.reason : design);
        const QString line = QString("Privileged run failed, osascript exit code %1").arg(c.exitCode)
                             + (c.reason ? QString(": ") + c.reason : QString());
        EXPECT_TRUE(log().contains(line)) << log().join(" | ").toStdString();
    }
    DialogWatcher watcher;
    EXPECT_EQ(sudoProcessWithWaitingDialog("echo 'said, but all went well' >&2", nullptr), 0);
    EXPECT_EQ(watcher.boxText, "Execution successed");
}

// As another user the stand-in asks pkexec for the rights: a fake one of the test's own, or none
// on PATH. Why they were not granted reaches the box, in the window's language, and the log.
class PrivilegedRunAsUserTest : public PrivilegedRunTest
{
protected:
    void SetUp() override
    {
        PrivilegedRunTest::SetUp();
        const QString tool = QStringLiteral(OSASCRIPT_DIR "/osascript");
        bool reachable = geteuid() == 0 && QFileInfo(tool).isExecutable()
                         && QFileInfo(QStringLiteral("/usr/bin/setpriv")).isExecutable();
        for (QFileInfo at(tool); reachable && !at.isRoot(); at = QFileInfo(at.absolutePath()))
            reachable = (at.permissions() & QFileDevice::ExeOther) != 0;
        if (!reachable)
            GTEST_SKIP() << "needs root, setpriv and a stand-in other users can run";
        ASSERT_TRUE(m_tools.isValid());
        QDir(m_tools.path()).mkdir("bin");
        for (const QString& folder : {m_tools.path(), m_tools.filePath("bin")})
            ::chmod(QFile::encodeName(folder).constData(), 0755);
        // The runner's osascript: the stand-in as nobody, with the fake's folder as its PATH.
        writeScript(m_tools.filePath("osascript"),
                    "PATH=" + shellQuote(m_tools.filePath("bin")).toUtf8() + "; export PATH\n"
                        + "exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- "
                        + shellQuote(tool).toUtf8() + " \"$@\"");
        qputenv("PATH", QFile::encodeName(m_tools.path()));
    }

    // pkexec with this shell text, or none when it is null.
    void fakePkexec(const char* body)
    {
        QFile::remove(m_tools.filePath("bin/pkexec"));
        if (body)
            writeScript(m_tools.filePath("bin/pkexec"), body);
    }

    static void writeScript(const QString& path, const QByteArray& body)
    {
        QFile script(path);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\n" + body + "\n");
        script.close();
        ::chmod(QFile::encodeName(path).constData(), 0755);
    }

    QTemporaryDir m_tools;
};

TEST_F(PrivilegedRunAsUserTest, RefusedRightsAreToldInTheBoxAndTheLog)
{
    struct Case
    {
        const char* name;
        const char* pkexec; // null: none on PATH
        const char* command;
        int exitCode;
        const char* reason; // null: the run says nothing
        const char* reasonZh;
    };
    // Grants the rights as pkexec does: the program in a minimal environment.
    const char* granting = "cd / && exec /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \"$@\"";
    const Case cases[] = {
        {"no_pkexec", nullptr, "true", 127,
         "administrator rights need pkexec, which cannot be run: it is not installed (package pkexec)",
         "获取管理员权限需要 pkexec，但无法运行它：pkexec 未安装（软件包 pkexec）"},
        {"not_granted", "exit 127", "true", 127,
         "administrator rights were not granted: no authentication agent is running, or this user is not "
         "authorized",
         "未获得管理员权限：没有正在运行的身份验证代理，或此用户未获授权"},
        {"dismissed", "exit 126", "true", 126, "the request for administrator rights was dismissed",
         "管理员权限请求已被取消"},
        {"granted_command_fails_silently", granting, "exit 127", 127, nullptr, nullptr},
    };
    for (const bool chinese : {false, true}) {
        ASSERT_EQ(Translate_SetLang(kAppId, chinese ? "zh_CN" : ""), 0);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (chinese ? " zh" : " en"));
            fakePkexec(c.pkexec);
            clearLog();
            DialogWatcher watcher;
            EXPECT_EQ(sudoProcessWithWaitingDialog(c.command, nullptr), c.exitCode);
            const char* failed = chinese ? "执行失败，错误代码：%1" : "Execution failed, Error code: %1";
            const QString design = QString::fromUtf8(failed).arg(c.exitCode);
            const QString reason = QString::fromUtf8(chinese ? c.reasonZh : c.reason);
            EXPECT_EQ(watcher.boxes, 1);
            EXPECT_EQ(watcher.boxIcon, QMessageBox::Warning);
            EXPECT_EQ(watcher.boxText, c.reason ? design + "\n" + reason : design);
            // The log keeps the tool's own words.
            const QString line = QString("Privileged run failed, osascript exit code %1").arg(c.exitCode)
                                 + (c.reason ? QString(": ") + c.reason : QString());
            EXPECT_TRUE(log().contains(line)) << log().join(" | ").toStdString();
        }
    }
}

TEST_F(PrivilegedRunTest, MissingOsascriptEndsTheWaitWithFailure)
{
    qputenv("PATH", m_dir.path().toUtf8());
    DialogWatcher watcher;
    EXPECT_EQ(sudoProcessWithWaitingDialog("true", nullptr), ExecProcess::ExitFailedToStart);
    watcher.checkBusyGone();
    EXPECT_FALSE(watcher.busyVisibleAfter);
    EXPECT_EQ(watcher.boxes, 1);
    EXPECT_EQ(watcher.boxIcon, QMessageBox::Warning);
    EXPECT_EQ(watcher.boxText,
              QString("Execution failed, Error code: %1").arg(ExecProcess::ExitFailedToStart));
}

TEST_F(PrivilegedRunTest, DetachedRunReturnsAtOnceAndRunsTheCommand)
{
    if (!root())
        GTEST_SKIP() << "needs the osascript stand-in, which asks pkexec for rights when not root";
    const QString mark = m_dir.filePath("dir with 'quote'/mark");
    QDir().mkpath(QFileInfo(mark).path());
    EXPECT_EQ(runScriptWithSudo("echo done > " + shellQuote(mark)), 0);
    EXPECT_TRUE(waitForFile(mark));
}

TEST_F(PrivilegedRunTest, DetachedRunWithoutOsascriptStillReturnsZero)
{
    qputenv("PATH", m_dir.path().toUtf8());
    EXPECT_EQ(runScriptWithSudo("true"), 0);
}

// A caller that must not go on after a run that never began learns of it.
TEST_F(PrivilegedRunTest, DetachedStartTellsWhetherOsascriptStarted)
{
    qputenv("PATH", m_dir.path().toUtf8());
    EXPECT_FALSE(startScriptWithSudo("true"));
    if (!root())
        GTEST_SKIP() << "needs the osascript stand-in, which asks pkexec for rights when not root";
    qputenv("PATH", QByteArray(OSASCRIPT_DIR) + ":" + m_oldPath);
    const QString mark = m_dir.filePath("started");
    EXPECT_TRUE(startScriptWithSudo("echo done > " + shellQuote(mark)));
    EXPECT_TRUE(waitForFile(mark));
}

} // namespace
