// Privileged runs: the AppleScript text the runner builds, and real runs through the osascript
// stand-in (which runs the shell text directly when we are root).
#include "app/services/ExecProcess.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProgressDialog>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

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
    }
    void TearDown() override
    {
        qputenv("PATH", m_oldPath);
        QDir::setCurrent(m_oldCwd);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Runs that need the stand-in to do their work: as root it runs the shell text itself.
    static bool root()
    {
        return geteuid() == 0 && QFileInfo(QStringLiteral(OSASCRIPT_DIR "/osascript")).isExecutable();
    }

    QTemporaryDir m_dir;
    QString m_oldCwd;
    QByteArray m_oldPath;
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

// Nobody reads what a privileged run prints: it goes nowhere instead of piling up in memory
// for as long as the run lasts.
TEST_F(PrivilegedRunTest, OutputOfTheRunGoesNowhere)
{
    if (!root())
        GTEST_SKIP() << "needs the osascript stand-in, which asks pkexec for rights when not root";
    const QString out = m_dir.filePath("streams");
    DialogWatcher watcher;
    // The shell's own streams ($$ in the substitution), read where no redirection touches them.
    const QString command = "s=$(readlink /proc/$$/fd/1 /proc/$$/fd/2); printf '%s\\n' \"$s\" > " +
                            shellQuote(out) + "; head -c 8388608 /dev/zero; head -c 8388608 /dev/zero >&2";
    EXPECT_EQ(sudoProcessWithWaitingDialog(command, nullptr), 0);
    EXPECT_EQ(readFile(out).toStdString(), "/dev/null\n/dev/null\n");
    EXPECT_EQ(watcher.boxText, "Execution successed");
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
