// The osascript stand-in as a program: what it accepts, what it refuses, and that what it
// runs is exactly the command inside the script.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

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

ToolRun runTool(const QStringList& args, const QString& cwd,
            const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setWorkingDirectory(cwd);
    process.setProcessEnvironment(env);
    process.start(kTool, args);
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

TEST_F(OsascriptTest, HostileWordsReachTheShellUnchanged)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the stand-in asks pkexec for rights when not root";
    const char* const words[] = {
        "/tmp/dir with blanks/file", "it's", "\"double\" quoted", "back\\slash",
        "trailing\\", "\\\"", "\\\\\"\"", "$(touch PWNED)", "`touch PWNED`",
        "semi; touch PWNED; & | > <", "new\nline\ttab", "${HOME} $HOME %1",
        "\xE4\xB8\xAD\xE6\x96\x87 path", "-e", "do shell script \"x\" with administrator privileges",
    };
    for (const char* raw : words) {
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
        QFile recorded(record);
        ASSERT_TRUE(recorded.open(QIODevice::ReadOnly)) << c.program;
        EXPECT_EQ(recorded.readAll(), QByteArray(c.expectedArgs) + "\n");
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
} // namespace
