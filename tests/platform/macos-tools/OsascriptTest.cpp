// The osascript stand-in as a program: what it accepts, what it refuses, and that what it
// runs is exactly the command inside the script.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
const QString kTool = QStringLiteral(OSASCRIPT_PATH);
constexpr int kWaitMs = 20000;

struct ToolRun
{
    bool finished = false;
    int exitCode = -1;
    QByteArray out, err;
};

// wrapper, when given, starts the tool (its program and arguments come first).
ToolRun runTool(const QStringList& args, const QString& cwd,
                const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(),
                const QStringList& wrapper = {})
{
    QProcess process;
    process.setWorkingDirectory(cwd);
    process.setProcessEnvironment(env);
    if (wrapper.isEmpty())
        process.start(kTool, args);
    else
        process.start(wrapper.first(), wrapper.mid(1) + QStringList{kTool} + args);
    ToolRun run;
    run.finished = process.waitForFinished(kWaitMs);
    if (!run.finished)
        process.kill(), process.waitForFinished(kWaitMs);
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

QString escapeForAppleScript(QString command)
{
    command.replace("\\", "\\\\");
    command.replace("\"", "\\\"");
    return command;
}

QString privileged(const QString& command)
{
    return "do shell script \"" + escapeForAppleScript(command) + "\" with administrator privileges";
}

QString shellQuote(QString word)
{
    word.replace("'", "'\\''");
    return "'" + word + "'";
}

class OsascriptTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    QString path(const QString& name) const { return m_dir.filePath(name); }
    bool pwned() const { return QFileInfo::exists(path("PWNED")); }

    QTemporaryDir m_dir;
};

// ---------------------------------------------------------------------------------------------
// Refused: exits non-zero with a message and runs nothing. Each script would create PWNED in
// the working folder if any part of it were run.

struct RefusedCase
{
    const char* name;
    QStringList args;
};

std::ostream& operator<<(std::ostream& out, const RefusedCase& c) { return out << c.name; }

class RefusedTest : public OsascriptTest, public ::testing::WithParamInterface<RefusedCase>
{
};

TEST_P(RefusedTest, ExitsNonZeroAndRunsNothing)
{
    const ToolRun run = runTool(GetParam().args, m_dir.path());
    ASSERT_TRUE(run.finished);
    EXPECT_NE(run.exitCode, 0);
    EXPECT_TRUE(run.err.startsWith("osascript: ")) << run.err.toStdString();
    EXPECT_TRUE(run.out.isEmpty());
    EXPECT_FALSE(pwned());
}

const QString kOk = privileged("touch PWNED");
const QString kSuffix = " with administrator privileges";

INSTANTIATE_TEST_SUITE_P(
    Forms, RefusedTest,
    ::testing::Values(
        RefusedCase{"no_arguments", {}},
        RefusedCase{"only_dash_e", {"-e"}},
        RefusedCase{"other_option", {"-x", kOk}},
        RefusedCase{"script_file", {"script.scpt"}},
        RefusedCase{"two_scripts", {"-e", kOk, "-e", kOk}},
        RefusedCase{"extra_argument", {"-e", kOk, "more"}},
        RefusedCase{"without_privileges", {"-e", "do shell script \"touch PWNED\""}},
        RefusedCase{"other_suffix", {"-e", "do shell script \"touch PWNED\" with administrator privileges and more"}},
        RefusedCase{"suffix_without_blank", {"-e", "do shell script \"touch PWNED\"with administrator privileges"}},
        RefusedCase{"capitalised", {"-e", "Do shell script \"touch PWNED\"" + kSuffix}},
        RefusedCase{"leading_blank", {"-e", " " + kOk}},
        RefusedCase{"trailing_line_feed", {"-e", kOk + "\n"}},
        RefusedCase{"concatenation", {"-e", "do shell script \"touch\" & \" PWNED\"" + kSuffix}},
        RefusedCase{"unescaped_quote", {"-e", "do shell script \"touch \"PWNED\"" + kSuffix}},
        RefusedCase{"unknown_escape", {"-e", "do shell script \"touch\\nPWNED\"" + kSuffix}},
        RefusedCase{"unterminated", {"-e", "do shell script \"touch PWNED" + kSuffix}},
        RefusedCase{"lone_backslash_at_end", {"-e", "do shell script \"touch PWNED\\\"" + kSuffix}},
        RefusedCase{"other_command", {"-e", "display dialog \"hello\""}},
        RefusedCase{"other_pane", {"-e", "tell application \"System Preferences\"\n    activate\n"
                                         "    set the current pane to pane id \"com.apple.preferences.network\"\n"
                                         "end tell"}},
        RefusedCase{"bluetooth_with_final_feed",
                    {"-e", "tell application \"System Preferences\"\n    activate\n"
                           "    set the current pane to pane id \"com.apple.preferences.Bluetooth\"\n"
                           "end tell\n"}}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Accepted: the shell receives the command unchanged.

const char* const kHostileWords[] = {
    "/tmp/dir with blanks/file", "it's", "\"double\" quoted", "back\\slash",
    "trailing\\", "\\\"", "\\\\\"\"", "$(touch PWNED)", "`touch PWNED`",
    "semi; touch PWNED; & | > <", "new\nline\ttab", "${HOME} $HOME %1 $1 $2 \"$@\"",
    "\xE4\xB8\xAD\xE6\x96\x87 path", "-e", "do shell script \"x\" with administrator privileges",
};

TEST_F(OsascriptTest, HostileWordsReachTheShellUnchanged)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the stand-in asks pkexec for rights when not root";
    for (const char* raw : kHostileWords) {
        const QString word = QString::fromUtf8(raw);
        const ToolRun run = runTool({"-e", privileged("printf '%s' " + shellQuote(word))}, m_dir.path());
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 0) << raw << run.err.toStdString();
        EXPECT_EQ(QString::fromUtf8(run.out), word) << raw;
        EXPECT_FALSE(pwned()) << raw;
    }
}

// The command is a shell command line; its status and output are the tool's.
TEST_F(OsascriptTest, CommandRunsAsAShellCommandLine)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the stand-in asks pkexec for rights when not root";
    struct Case
    {
        const char* command;
        int exitCode;
        QByteArray out, err;
    };
    for (const Case& c : {Case{"echo \"failing\" >&2; exit 42", 42, "", "failing\n"},
                          Case{"a=\"x y\"; echo \"$a\" | tr x z", 0, "z y\n", ""}}) {
        const ToolRun run = runTool({"-e", privileged(c.command)}, m_dir.path());
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.command;
        EXPECT_EQ(run.out, c.out) << c.command;
        EXPECT_EQ(run.err, c.err) << c.command;
    }
}

// Opening the Bluetooth settings starts the desktop's Bluetooth program.
const QString kBluetooth = "tell application \"System Preferences\"\n"
                           "    activate\n"
                           "    set the current pane to pane id \"com.apple.preferences.Bluetooth\"\n"
                           "end tell";

TEST_F(OsascriptTest, BluetoothSettingsStartTheSettingsProgram)
{
    struct Case
    {
        const char* program;
        const char* expectedArgs;
    };
    for (const Case& c : {Case{"blueman-manager", ""}, Case{"gnome-control-center", "bluetooth"}}) {
        QTemporaryDir bin;
        ASSERT_TRUE(bin.isValid());
        const QString record = bin.filePath("record");
        QFile script(bin.filePath(c.program));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\necho \"$*\" > '" + record.toUtf8() + "'\n");
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PATH", bin.path());
        const ToolRun run = runTool({"-e", kBluetooth}, m_dir.path(), env);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 0) << c.program;
        // Started detached: it may write its record after the stand-in has ended.
        QByteArray recorded;
        QDeadlineTimer deadline(20000);
        while (!deadline.hasExpired()) {
            QFile file(record);
            if (file.open(QIODevice::ReadOnly) && (recorded = file.readAll()).endsWith('\n'))
                break;
            QThread::msleep(20);
        }
        EXPECT_EQ(recorded, QByteArray(c.expectedArgs) + "\n") << c.program;
    }
}

TEST_F(OsascriptTest, BluetoothSettingsWithoutProgramFailWithMessage)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PATH", m_dir.path());
    const ToolRun run = runTool({"-e", kBluetooth}, m_dir.path(), env);
    ASSERT_TRUE(run.finished);
    EXPECT_NE(run.exitCode, 0);
    EXPECT_TRUE(run.err.contains("Bluetooth")) << run.err.toStdString();
}
// ---------------------------------------------------------------------------------------------
// Not root: the command goes through pkexec, found on PATH: none, or a fake of the test's own
// in a folder that is the whole PATH. The stand-in runs as the user nobody. A fake that grants
// the rights runs its program as pkexec does: in a minimal environment with a fixed PATH, in
// another folder.

const QString kSetpriv = QStringLiteral("/usr/bin/setpriv");
const QString kNobody = QStringLiteral("65534");
const char kGranting[] = "cd / && exec /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \"$@\"";

bool canRunAsNobody()
{
    if (geteuid() != 0 || !QFileInfo(kSetpriv).isExecutable())
        return false;
    for (QFileInfo at(kTool); !at.isRoot(); at = QFileInfo(at.absolutePath())) {
        if (!(at.permissions() & QFileDevice::ExeOther))
            return false;
    }
    return true;
}

class PkexecTest : public OsascriptTest
{
protected:
    void SetUp() override
    {
        OsascriptTest::SetUp();
        if (!canRunAsNobody())
            GTEST_SKIP() << "needs root, setpriv and a stand-in other users can run";
        ASSERT_TRUE(m_bin.isValid());
        // Open to nobody: the fake's folder to run it, the working folder to write in it (so
        // that a command that ran where it must not leaves its mark).
        ::chmod(QFile::encodeName(m_bin.path()).constData(), 0755);
        ::chmod(QFile::encodeName(m_dir.path()).constData(), 0777);
    }

    // pkexec on PATH with this shell text, or none when it is null.
    void fakePkexec(const char* body)
    {
        QFile::remove(m_bin.filePath("pkexec"));
        if (!body)
            return;
        QFile script(m_bin.filePath("pkexec"));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(QByteArray("#!/bin/sh\n") + body + "\n");
        script.close();
        ::chmod(QFile::encodeName(script.fileName()).constData(), 0755);
    }

    ToolRun runAsNobody(const QString& command)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PATH", m_bin.path());
        return runTool({"-e", privileged(command)}, m_dir.path(), env,
                       {kSetpriv, "--reuid=" + kNobody, "--regid=" + kNobody, "--clear-groups", "--"});
    }

    QTemporaryDir m_bin;
};

struct PkexecCase
{
    const char* name;
    const char* pkexec;  // the fake's text; null: no pkexec on PATH
    const char* command; // @PWNED@: a file in the working folder
    int exitCode;        // -1: ended by a signal
    const char* err;
    const char* out; // @TOOLS@: the stand-in's folder
};

std::ostream& operator<<(std::ostream& out, const PkexecCase& c) { return out << c.name; }

class PkexecCaseTest : public PkexecTest, public ::testing::WithParamInterface<PkexecCase>
{
};

TEST_P(PkexecCaseTest, RefusalIsToldApartFromTheCommandsOwnFailure)
{
    const PkexecCase& c = GetParam();
    fakePkexec(c.pkexec);
    QString command = QString::fromUtf8(c.command);
    command.replace("@PWNED@", shellQuote(path("PWNED")));
    const ToolRun run = runAsNobody(command);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.err.toStdString(), c.err);
    const QString tools = QFileInfo(kTool).canonicalPath();
    EXPECT_EQ(QString::fromUtf8(run.out), QString::fromUtf8(c.out).replace("@TOOLS@", tools));
    EXPECT_FALSE(pwned());
}

const char kNotInstalled[] = "osascript: administrator rights need pkexec, which cannot be run: it is not "
                             "installed (package pkexec)\n";
const char kNotGranted[] = "osascript: administrator rights were not granted: no authentication agent is "
                           "running, or this user is not authorized\n";
const char kDismissed[] = "osascript: the request for administrator rights was dismissed\n";

INSTANTIATE_TEST_SUITE_P(
    Outcomes, PkexecCaseTest,
    ::testing::Values(
        PkexecCase{"no_pkexec", nullptr, "touch @PWNED@", 127, kNotInstalled, ""},
        PkexecCase{"dismissed", "exit 126", "touch @PWNED@", 126, kDismissed, ""},
        PkexecCase{"not_granted", "exit 127", "touch @PWNED@", 127, kNotGranted, ""},
        // pkexec's own words stay before the reason.
        PkexecCase{"not_authorized",
                   "echo 'Error executing command as another user: Not authorized' >&2; exit 127",
                   "touch @PWNED@", 127,
                   "Error executing command as another user: Not authorized\n"
                   "osascript: administrator rights were not granted: no authentication agent is running, "
                   "or this user is not authorized\n",
                   ""},
        PkexecCase{"other_failure", "exit 3", "touch @PWNED@", 3,
                   "osascript: pkexec failed with exit code 3\n", ""},
        PkexecCase{"ran_nothing", "exit 0", "touch @PWNED@", 127,
                   "osascript: pkexec failed with exit code 0\n", ""},
        // Granted: the command's status is its own, whatever it is, and nothing is added.
        PkexecCase{"command_exits_127", kGranting, "exit 127", 127, "", ""},
        PkexecCase{"command_exits_126", kGranting, "echo own words >&2; exit 126", 126, "own words\n", ""},
        PkexecCase{"command_succeeds", kGranting, "echo done", 0, "", "done\n"},
        PkexecCase{"command_killed", kGranting, "kill -TERM $$", -1, "", ""},
        // The program's other stand-ins are found in pkexec's environment, ahead of the
        // system's folders; the command reads nothing of ours.
        PkexecCase{"tools_on_path", kGranting,
                   "command -v installer; printf '%s\\n' \"$PATH\"; readlink /proc/$$/fd/0", 0, "",
                   "@TOOLS@/installer\n@TOOLS@:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"
                   "/dev/null\n"}),
    [](const ::testing::TestParamInfo<PkexecCase>& info) { return std::string(info.param.name); });

// Through pkexec too, root's shell runs the command text unchanged: it is handed over as an
// argument, never as part of a script.
TEST_F(PkexecTest, HostileWordsReachRootsShellUnchanged)
{
    fakePkexec(kGranting);
    for (const char* raw : kHostileWords) {
        const QString word = QString::fromUtf8(raw);
        const ToolRun run = runAsNobody("printf '%s' " + shellQuote(word));
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 0) << raw << run.err.toStdString();
        EXPECT_EQ(QString::fromUtf8(run.out), word) << raw;
        EXPECT_FALSE(pwned()) << raw;
    }
}
} // namespace
