// The queue tool wrapper: exact tool arguments through recording tools first on PATH, then
// real queues in a private scheduler from the driver package installed by the installer
// stand-in into a temporary root.
#include "app/services/DriverDefine.h"
#include "app/services/ExecProcess.h"
#include "app/tools/LpAdmin.h"
#include "tests/support/MessageLog.h"
#include "tests/support/QueueTestKit.h"
#include "tests/support/RecordingTool.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <sys/stat.h>

namespace {

using queuetest::CupsTest;
using veltest::MessageLog;
using veltest::RecordingTools;
using Args = std::vector<std::string>;

TEST(LpAdminArguments, AddPrinterRunsLpadminWithElevenArguments)
{
    struct Case
    {
        const char* name;
        const char* ppd;
        const char* host;
        int port;
        const char* uri;
    } cases[] = {
        {"LV-730QF_BT_A1B2C3", "/Library/Printers/PPDs/Contents/Resources/LV-730QF.ppd", "127.0.0.1",
         39100, "socket://127.0.0.1:39100"},
        {"Q", "/p.ppd", "127.0.0.1", 0, "socket://127.0.0.1:0"},
        {"Q", "/p.ppd", "", 39100, "socket://:39100"},
        {"Q", "/p.ppd", "192.168.1.20", 9100, "socket://192.168.1.20:9100"},
        {"name with \"quotes\" and blanks", "/a b/c'd.ppd", "h", 7, "socket://h:7"},
        {"Q", "", "127.0.0.1", 39101, "socket://127.0.0.1:39101"},
        {"Q", "/p.ppd", "h%2", 7, "socket://h%2:7"},
        {"Q", "/p.ppd", "h%1", 8, "socket://h%1:8"},
    };
    for (const auto& c : cases) {
        // A new RecordingTools per case, so the run records start empty and the count of exactly
        // one run below holds for each case.
        RecordingTools tools;
        tools.add("lpadmin", "exit 0");
        LpAdmin admin;
        // AddPrinter returns the tool's exit status, so 0 here means the recording tool's "exit
        // 0".
        EXPECT_EQ(admin.AddPrinter(c.name, c.ppd, c.host, c.port), 0) << c.name;
        const auto runs = tools.runs("lpadmin");
        ASSERT_EQ(runs.size(), 1u) << c.name;
        // The queue name is repeated for -p, -D (description) and -L (location), and -E comes
        // before -L.
        EXPECT_EQ(runs[0], (Args{"-p", c.name, "-D", c.name, "-E", "-L", c.name, "-m", c.ppd, "-v", c.uri}))
            << c.name;
    }
}

// Both calls hand back the tool's own exit status unchanged (1 stays 1, 5 stays 5). A tool that
// kills itself with SIGSEGV is reported as ExecProcess::ExitCrashed, not as a number.
TEST(LpAdminArguments, RemovePrinterAndExitCodes)
{
    struct Case
    {
        const char* body;
        int add;
        int remove;
    } cases[] = {
        {"exit 0", 0, 0},
        {"exit 1", 1, 1},
        {"exit 5", 5, 5},
        {"kill -SEGV $$", ExecProcess::ExitCrashed, ExecProcess::ExitCrashed},
    };
    for (const auto& c : cases) {
        RecordingTools tools;
        tools.add("lpadmin", c.body);
        LpAdmin admin;
        EXPECT_EQ(admin.AddPrinter("Q", "/p.ppd", "127.0.0.1", 39100), c.add) << c.body;
        // The name "Q 2" contains a blank, and it must still arrive after -x as one argument.
        EXPECT_EQ(admin.RemovePrinter("Q 2"), c.remove) << c.body;
        const auto runs = tools.runs("lpadmin");
        // Two runs even when AddPrinter failed, so RemovePrinter does not depend on the earlier
        // call succeeding.
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_EQ(runs[1], (Args{"-x", "Q 2"}));
    }
}

// With PATH pointing at a folder that does not exist, lpadmin cannot be found. Both calls then
// return ExecProcess::ExitFailedToStart rather than a tool exit status.
TEST(LpAdminArguments, MissingLpadminIsAFailure)
{
    const std::string saved = std::getenv("PATH");
    setenv("PATH", "/nonexistent", 1);
    LpAdmin admin;
    const int add = admin.AddPrinter("Q", "/p.ppd", "127.0.0.1", 39100);
    const int remove = admin.RemovePrinter("Q");
    // PATH is restored before the expectations, so later tests in this process find the recording
    // tools again.
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(add, ExecProcess::ExitFailedToStart);
    EXPECT_EQ(remove, ExecProcess::ExitFailedToStart);
}

// The QMap is sorted by key, so the runs come in the order BluetoothMac, ProxyPort, ProxyType
// whatever the initializer order. Each option is set by its own lpoptions run with "-p queue -o
// key=value". Each run writes one log line quoting the queue, the key and the value.
TEST(LpAdminOptions, OneRunPerOptionInKeyOrderWithLogLines)
{
    RecordingTools tools;
    tools.add("lpoptions", "exit 0");
    MessageLog log;
    QMap<QString, QString> options{{"ProxyType", "Bluetooth"},
                                   {"BluetoothMac", "AA:BB:CC:DD:EE:FF"},
                                   {"ProxyPort", "39100"}};
    // SetPrinterOptions is static and needs no LpAdmin object.
    EXPECT_EQ(LpAdmin::SetPrinterOptions("LV-730QF_BT_DDEEFF", options), 0);
    const auto runs = tools.runs("lpoptions");
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0], (Args{"-p", "LV-730QF_BT_DDEEFF", "-o", "BluetoothMac=AA:BB:CC:DD:EE:FF"}));
    EXPECT_EQ(runs[1], (Args{"-p", "LV-730QF_BT_DDEEFF", "-o", "ProxyPort=39100"}));
    EXPECT_EQ(runs[2], (Args{"-p", "LV-730QF_BT_DDEEFF", "-o", "ProxyType=Bluetooth"}));
    const QStringList lines = log.lines();
    ASSERT_EQ(lines.size(), 3) << log.text().toStdString();
    EXPECT_EQ(lines[0], "Printer option \"LV-730QF_BT_DDEEFF\" \"BluetoothMac\" = \"AA:BB:CC:DD:EE:FF\"");
    EXPECT_EQ(lines[1], "Printer option \"LV-730QF_BT_DDEEFF\" \"ProxyPort\" = \"39100\"");
    EXPECT_EQ(lines[2], "Printer option \"LV-730QF_BT_DDEEFF\" \"ProxyType\" = \"Bluetooth\"");
}

// A failing run ends the loop: its status is returned and no later option is tried. For example,
// in "second run exits 1" the tool succeeds for A, exits 1 for B and is never started for C,
// giving result 1 after 2 runs. $N is the run's number within the recording tool, as the case
// labels show.
TEST(LpAdminOptions, StopsAtTheFirstFailure)
{
    struct Case
    {
        const char* label;
        std::string body;
        int result;
        size_t runs;
    } cases[] = {
        {"second run exits 1", "[ $N -eq 2 ] && exit 1; exit 0", 1, 2},
        {"first run exits 3", "[ $N -eq 1 ] && exit 3; exit 0", 3, 1},
        {"third run crashes", "[ $N -eq 3 ] && kill -SEGV $$; exit 0", ExecProcess::ExitCrashed, 3},
        {"all succeed", "exit 0", 0, 3},
    };
    for (const auto& c : cases) {
        RecordingTools tools;
        tools.add("lpoptions", c.body);
        QMap<QString, QString> options{{"A", "1"}, {"B", "2"}, {"C", "3"}};
        EXPECT_EQ(LpAdmin::SetPrinterOptions("Q", options), c.result) << c.label;
        EXPECT_EQ(tools.runs("lpoptions").size(), c.runs) << c.label;
    }
}

// An empty map starts no process and counts as success (0).
TEST(LpAdminOptions, EmptyMapStartsNothingAndValuesStayOneArgument)
{
    RecordingTools tools;
    tools.add("lpoptions", "exit 0");
    EXPECT_EQ(LpAdmin::SetPrinterOptions("Q", {}), 0);
    EXPECT_TRUE(tools.runs("lpoptions").empty());

    // A value with blanks, quotes and "$HOME" reaches lpoptions as part of one "key=value"
    // argument with nothing expanded, so no shell sits between wrapper and tool.
    EXPECT_EQ(LpAdmin::SetPrinterOptions("Q x", {{"Note", "two words \"quoted\" $HOME"}}), 0);
    const auto runs = tools.runs("lpoptions");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], (Args{"-p", "Q x", "-o", "Note=two words \"quoted\" $HOME"}));
}

TEST(LpAdminOptions, ToolRunsMayTakeTheRunnersThirtySecondsUnlessSetOtherwise)
{
    // The default limit is the process runner's own, which is 30000 ms.
    EXPECT_EQ(LpAdmin::toolTimeout(), ExecProcess::TimeoutMs);
    EXPECT_EQ(ExecProcess::TimeoutMs, 30000);
}

// The limit for this test only: ample for the tool's first line, and well short of 30 s.
struct ShortToolTimeout
{
    // setToolTimeout changes a static limit shared by every later test. The destructor restores
    // the runner default even when an ASSERT leaves the test early.
    ShortToolTimeout() { LpAdmin::setToolTimeout(5000); }
    ~ShortToolTimeout() { LpAdmin::setToolTimeout(ExecProcess::TimeoutMs); }
};

// The script records its shell's pid, and exec makes sleep that same process, so the pid is that
// of the hanging program. After 5 s the call must return ExitTimedOut having started only the
// first of the two options. kill with signal 0 only probes the pid: a nonzero result means the
// process no longer exists.
TEST(LpAdminOptions, HangingLpoptionsIsKilledAndReported)
{
    const ShortToolTimeout limit;
    RecordingTools tools;
    const std::string pidFile = tools.dir() + "/pid";
    tools.add("lpoptions", "echo $$ > '" + pidFile + "'; exec sleep 600");
    const int result = LpAdmin::SetPrinterOptions("Q", {{"A", "1"}, {"B", "2"}});
    EXPECT_EQ(result, ExecProcess::ExitTimedOut);
    EXPECT_EQ(tools.runs("lpoptions").size(), 1u);
    const int pid = std::atoi(veltest::readTextFile(pidFile).c_str());
    ASSERT_GT(pid, 0);
    EXPECT_NE(kill(pid, 0), 0) << "lpoptions still runs";
}

// The same limit applies to lpadmin through RemovePrinter; the sleeping process must be gone
// afterwards.
TEST(LpAdminArguments, HangingLpadminIsKilledAndReported)
{
    const ShortToolTimeout limit;
    RecordingTools tools;
    const std::string pidFile = tools.dir() + "/pid";
    tools.add("lpadmin", "echo $$ > '" + pidFile + "'; exec sleep 600");
    LpAdmin admin;
    EXPECT_EQ(admin.RemovePrinter("Q"), ExecProcess::ExitTimedOut);
    const int pid = std::atoi(veltest::readTextFile(pidFile).c_str());
    ASSERT_GT(pid, 0);
    EXPECT_NE(kill(pid, 0), 0) << "lpadmin still runs";
}

// The first option's run fails to start, and that status is returned at once.
TEST(LpAdminOptions, MissingLpoptionsIsAFailure)
{
    const std::string saved = std::getenv("PATH");
    setenv("PATH", "/nonexistent", 1);
    const int result = LpAdmin::SetPrinterOptions("Q", {{"A", "1"}, {"B", "2"}});
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(result, ExecProcess::ExitFailedToStart);
}

// --- a removed queue's lines in the user's lpoptions ----------------------------------------

// The lines of the queue "A" go from $HOME/.cups/lpoptions, as CUPS matches them (keyword and
// name in any case, instances too); every other line stays as it was, and the file keeps its
// mode. A file without such a line is left alone, and no file is made.
TEST(LpAdminOptions, ForgetPrinterOptionsDropsThatQueuesLinesOnly)
{
    // HOME points at an empty temporary folder, so ForgetPrinterOptions reads and writes only
    // $HOME/.cups/lpoptions inside it.
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", home.path().toUtf8());
    const std::string dir = home.path().toStdString() + "/.cups";
    const std::string file = dir + "/lpoptions";

    // With no .cups folder at all the call succeeds and creates neither the folder nor the file.
    EXPECT_TRUE(LpAdmin::ForgetPrinterOptions("A"));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(dir)));

    const struct
    {
        const char* label;
        const char* before;
        const char* after; // null: unchanged, the file not written
    } cases[] = {
        {"its Dest line among others", "Dest A BluetoothMac=aa ProxyPort=1 ProxyType=Bluetooth\nDest B x=1\n",
         "Dest B x=1\n"},
        {"the only line", "Dest A ProxyType=Bluetooth\n", ""},
        {"its instances and its Default line, not other names",
         "Default A/one x=1\nDest A/two y=2\nDest AB z=3\nDest B/A w=4\nDest B A=1\n",
         "Dest AB z=3\nDest B/A w=4\nDest B A=1\n"},
        {"any letter case, any blanks, no options", "  dest a x=1\nDEFAULT\tA\nDest A\n# Dest A\n", "# Dest A\n"},
        {"a last line without its line feed", "Dest B x=1\nDest A y=2", "Dest B x=1\n"},
        {"no line of it", "Dest B x=1\nDest AB y=2\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The folder is made and the previous case's file removed, so each case starts from its
        // own freshly written file.
        std::filesystem::create_directories(dir);
        std::filesystem::remove(file);
        { std::ofstream(file) << c.before; }
        // An explicit 0600 lets the check below prove that the mode survives a rewrite.
        chmod(file.c_str(), 0600);
        struct stat before{};
        ASSERT_EQ(stat(file.c_str(), &before), 0);

        EXPECT_TRUE(LpAdmin::ForgetPrinterOptions("A"));
        std::ifstream in(file);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Traced for the instances case: "Default A/one" and "Dest A/two" go, as instances of A.
        // "Dest AB" stays because it is another name, "Dest B/A" stays because A is B's instance,
        // and "Dest B A=1" stays because A is only an option.
        EXPECT_EQ(text, c.after ? c.after : c.before);
        struct stat after{};
        ASSERT_EQ(stat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, 0600u);
        // A changed file must have a new inode, so it is replaced rather than edited in place. An
        // untouched file keeps its inode.
        EXPECT_EQ(after.st_ino == before.st_ino, c.after == nullptr);
    }
    // HOME is restored for the tests that follow.
    qputenv("HOME", savedHome);
}

// --- real queues ---------------------------------------------------------------------------

class LpAdminCups : public CupsTest
{
protected:
    // The package installed by the stand-in below the private scheduler's folder, with CUPS's
    // data and filter folders those of the scheduler (the stand-in writes only below its target).
    void installPackage()
    {
        // The scheduler's folder is the install target, so the package lands where that scheduler
        // looks.
        const std::string root = m_cups.dir();
        // The environment points the installer at the scheduler's data and filter folders. The
        // installer is allowed up to 60000 ms.
        const auto r = veltest::runProgram(
            {INSTALLER_TOOL, "-pkg", PACKAGE_FILE, "-target", root, "-dumplog"}, 60000,
            {"CUPS_DATADIR=" + m_cups.dataDir(), "CUPS_SERVERBIN=" + m_cups.serverBin()});
        ASSERT_TRUE(r.ok()) << r.output;
    }
};

// Two models, each on its own port, are added as queues from the PPD paths that DriverDefine gives
// for the installed package.
TEST_F(LpAdminCups, QueueFromTheInstalledPackageWithTheExactArguments)
{
    ASSERT_NO_FATAL_FAILURE(installPackage());
    struct Case
    {
        const char* model;
        const char* queue;
        int port;
    } cases[] = {{"LV-730QF", "LV-730QF_BT_A1B2C3", 39100}, {"LV-850MK", "LV-850MK_BT_0F0E0D", 39101}};
    LpAdmin admin;
    for (const auto& c : cases) {
        const QString ppd = DriverDefine::GetDriverName(c.model);
        ASSERT_EQ(ppd, DRIVER_PATH + c.model + ".ppd");
        ASSERT_EQ(admin.AddPrinter(c.queue, ppd, "127.0.0.1", c.port), 0) << c.queue;

        // queueOptions reports the attributes as the scheduler stores them. The URI, description,
        // location and make-and-model show that each AddPrinter argument arrived. printer-state=3
        // is IPP's idle, and accepting jobs comes from -E.
        const std::string options = queueOptions(c.queue);
        EXPECT_NE(options.find("device-uri=socket://127.0.0.1:" + std::to_string(c.port)), std::string::npos)
            << options;
        EXPECT_NE(options.find("printer-make-and-model='" + std::string(c.model)), std::string::npos) << options;
        EXPECT_NE(options.find("printer-info=" + std::string(c.queue)), std::string::npos) << options;
        EXPECT_NE(options.find("printer-location=" + std::string(c.queue)), std::string::npos) << options;
        EXPECT_NE(options.find("printer-is-accepting-jobs=true"), std::string::npos) << options;
        EXPECT_NE(options.find("printer-state=3"), std::string::npos) << options;
    }

    // Options set through lpoptions are read back from the same real queue.
    EXPECT_EQ(LpAdmin::SetPrinterOptions("LV-730QF_BT_A1B2C3",
                                         {{"ProxyType", "Bluetooth"}, {"ProxyPort", "39100"}}), 0);
    const std::string options = queueOptions("LV-730QF_BT_A1B2C3");
    EXPECT_NE(options.find("ProxyType=Bluetooth"), std::string::npos) << options;
    EXPECT_NE(options.find("ProxyPort=39100"), std::string::npos) << options;

    for (const auto& c : cases) {
        EXPECT_EQ(admin.RemovePrinter(c.queue), 0);
        // lpstat -v failing for the name shows that the queue is really gone.
        EXPECT_FALSE(veltest::runProgram({"lpstat", "-v", c.queue}, 30000).ok()) << c.queue;
    }
}

// Every failure must give a nonzero result. The cases are a PPD that is not yet installed, an
// empty PPD path, a queue that was never made, and finally a scheduler that has been stopped after
// the install.
TEST_F(LpAdminCups, FailuresAreReported)
{
    LpAdmin admin;
    // No PPD of that name in the scheduler's model folder (package not installed).
    EXPECT_NE(admin.AddPrinter("Q", DRIVER_PATH + "LV-730QF.ppd", "127.0.0.1", 39100), 0);
    EXPECT_NE(admin.AddPrinter("Q", "", "127.0.0.1", 39100), 0);
    EXPECT_NE(admin.RemovePrinter("never-made"), 0);

    ASSERT_NO_FATAL_FAILURE(installPackage());
    schedulerDown();
    EXPECT_NE(admin.AddPrinter("Q", DRIVER_PATH + "LV-730QF.ppd", "127.0.0.1", 39100), 0);
    EXPECT_NE(admin.RemovePrinter("Q"), 0);
}

} // namespace

int main(int argc, char** argv)
{
    // An application object exists before any test runs, for the Qt classes the wrapper uses.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
