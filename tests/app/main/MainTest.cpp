// The program's start-up roads as processes: which arguments show the installer window, a
// later start's message showing it, "--quit" from a later start ending the running instance,
// and "--quit" with none running ending at once. VelProxyPrint itself where the log tells
// enough; velperson (the same program with a person who tells whether the installer window
// is shown) where visibility is the question.
#include "tests/support/ProgramRun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

namespace
{

class MainTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_cups = new veltest::PrivateCups();
        ASSERT_TRUE(s_cups->start()) << s_cups->lastError();
    }
    static void TearDownTestSuite()
    {
        delete s_cups;
        s_cups = nullptr;
    }

    // Waits until the program's log holds the text, while it runs (30 s at most).
    static bool logged(const veltest::ProgramHome& home, veltest::ProgramRun& run, const std::string& text)
    {
        for (int i = 0; i < 300 && run.running(); ++i) {
            if (home.log().find(text) != std::string::npos)
                return true;
            run.waitFor("never said", 100);
        }
        return false;
    }
    // Waits until the primary instance is up (its window made, so its server listens).
    static bool primaryUp(const veltest::ProgramHome& home, veltest::ProgramRun& run)
    {
        return logged(home, run, ">>> VelInstaller start...");
    }

    static veltest::PrivateCups* s_cups;
    veltest::ProgramHome m_home;
};
veltest::PrivateCups* MainTest::s_cups = nullptr;

TEST_F(MainTest, QuitFromASecondStartEndsTheFirst)
{
    veltest::ProgramRun first(m_home);
    ASSERT_TRUE(first.start(VELPROXYPRINT, {"--silent"}));
    ASSERT_TRUE(primaryUp(m_home, first)) << first.output();
    const auto second = veltest::ProgramRun::once(m_home, VELPROXYPRINT, {"--quit"});
    EXPECT_EQ(second.exitCode, 0) << second.err;
    const auto end = first.wait(60000);
    EXPECT_EQ(end.exitCode, 0) << first.output();
    const std::string log = m_home.log();
    EXPECT_NE(log.find("singleApplicationMessage \"--quit\""), std::string::npos) << log;
    EXPECT_NE(log.find("Quit Application ..."), std::string::npos) << log;
    EXPECT_NE(log.find("App exit code: 0"), std::string::npos) << log;
}

TEST_F(MainTest, QuitWithNoInstanceRunningEndsAtOnce)
{
    const auto run = veltest::ProgramRun::once(m_home, VELPROXYPRINT, {"--QUIT"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_FALSE(std::filesystem::exists(m_home.logPath()));
}

// The first argument "--autorun" in any letter case, or "--silent" anywhere, starts hidden.
TEST_F(MainTest, ArgumentsDecideWhetherTheInstallerWindowShows)
{
    const struct
    {
        std::vector<std::string> args;
        const char* state;
    } cases[] = {
        {{}, "shown"},
        {{"--autorun"}, "hidden"},
        {{"--AutoRun"}, "hidden"},
        {{"other", "--autorun"}, "shown"},
        {{"--silent"}, "hidden"},
        {{"other", "--silent"}, "hidden"},
        {{"--SILENT"}, "shown"},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const std::string& a : c.args)
            label += a + " ";
        SCOPED_TRACE(label);
        veltest::ProgramHome home;
        veltest::ProgramRun run(home);
        ASSERT_TRUE(run.start(VELPERSON, c.args, {"VEL_PERSON_STORY=watch"}));
        EXPECT_EQ(run.waitForPrefix("person: installer ", 60000), c.state) << run.output();
        const auto quit = veltest::ProgramRun::once(home, VELPERSON, {"--quit"});
        EXPECT_EQ(quit.exitCode, 0);
        EXPECT_EQ(run.wait(60000).exitCode, 0) << run.output();
    }
}

// A later start without arguments sends "status"; any message but exactly "--quit" shows the
// installer window, and the running instance goes on.
TEST_F(MainTest, LaterStartShowsTheInstallerWindow)
{
    veltest::ProgramRun first(m_home);
    ASSERT_TRUE(first.start(VELPERSON, {"--silent"}, {"VEL_PERSON_STORY=watch"}));
    ASSERT_TRUE(first.waitFor("person: installer hidden", 60000)) << first.output();
    const auto later = veltest::ProgramRun::once(m_home, VELPERSON, {});
    EXPECT_EQ(later.exitCode, 0) << later.err;
    ASSERT_TRUE(first.waitFor("person: installer shown", 30000)) << first.output();
    EXPECT_NE(m_home.log().find("singleApplicationMessage \"status\""), std::string::npos);

    const auto capitals = veltest::ProgramRun::once(m_home, VELPERSON, {"--QUIT"});
    EXPECT_EQ(capitals.exitCode, 0);
    first.waitFor("never said", 1000);
    EXPECT_TRUE(first.running());
    EXPECT_NE(m_home.log().find("singleApplicationMessage \"--QUIT\""), std::string::npos);

    const auto quit = veltest::ProgramRun::once(m_home, VELPERSON, {"--quit"});
    EXPECT_EQ(quit.exitCode, 0);
    EXPECT_EQ(first.wait(60000).exitCode, 0) << first.output();
}

// A logout or `kill` while the proxy's start-up pauses after a bridge (in a local event loop,
// before the main one runs) ends the program in order, as it does later.
TEST_F(MainTest, TerminationSignalDuringTheStartUpPauseEndsTheProgram)
{
    const std::string queue = "LV-730QF_BT_SIGNAL";
    const std::string simDir = m_home.tmp() + "/bt";
    std::filesystem::create_directories(simDir);
    ASSERT_TRUE(
        veltest::runProgram({"lpadmin", "-p", queue, "-E", "-v", "socket://127.0.0.1:45871/?snmp=false"})
            .ok());
    for (const std::string option :
         {"ProxyType=Bluetooth", "BluetoothMac=AA:BB:CC:DD:EE:51", "ProxyPort=45871"})
        ASSERT_TRUE(veltest::runProgram({"lpoptions", "-p", queue, "-o", option}).ok()) << option;

    veltest::ProgramRun run(m_home);
    ASSERT_TRUE(run.start(VELPROXYPRINT, {"--silent"}, {"VEL_BT_SIM_DIR=" + simDir}));
    ASSERT_TRUE(logged(m_home, run, "Start print proxy:")) << run.output();
    run.signal(SIGTERM);
    const auto end = run.wait(60000);
    EXPECT_EQ(end.exitCode, 0) << run.output();
    EXPECT_NE(m_home.log().find("App exit code: 0"), std::string::npos) << m_home.log();

    veltest::runProgram({"lpadmin", "-x", queue});
}

// A logout or `kill` while the start-up pauses after the first of two bridges: the pause ends
// and the program with it, with no bridge started after the quit.
TEST_F(MainTest, TerminationSignalDuringTheStartUpPauseStartsNoFurtherBridge)
{
    const std::string simDir = m_home.tmp() + "/bt";
    std::filesystem::create_directories(simDir);
    const std::vector<std::pair<std::string, std::string>> queues{{"LV-730QF_BT_SIGNAL1", "45873"},
                                                                  {"LV-730QF_BT_SIGNAL2", "45874"}};
    for (const auto& [queue, port] : queues) {
        ASSERT_TRUE(veltest::runProgram(
                        {"lpadmin", "-p", queue, "-E", "-v", "socket://127.0.0.1:" + port + "/?snmp=false"})
                        .ok());
        for (const std::string& option :
             {std::string("ProxyType=Bluetooth"), "BluetoothMac=AA:BB:CC:DD:EE:" + port.substr(3),
              "ProxyPort=" + port})
            ASSERT_TRUE(veltest::runProgram({"lpoptions", "-p", queue, "-o", option}).ok()) << option;
    }

    veltest::ProgramRun run(m_home);
    ASSERT_TRUE(run.start(VELPROXYPRINT, {"--silent"}, {"VEL_BT_SIM_DIR=" + simDir}));
    ASSERT_TRUE(logged(m_home, run, "Start print proxy:")) << run.output();
    run.signal(SIGTERM);
    const auto end = run.wait(60000);
    EXPECT_EQ(end.exitCode, 0) << run.output();
    const std::string log = m_home.log();
    EXPECT_NE(log.find("App exit code: 0"), std::string::npos) << log;
    const size_t first = log.find("Start print proxy:");
    EXPECT_EQ(log.find("Start print proxy:", first + 1), std::string::npos) << log;

    for (const auto& [queue, port] : queues)
        veltest::runProgram({"lpadmin", "-x", queue});
}

// A quit (a logout's signal, or "--quit" from a later start) while the queue manager removes a
// queue: the program's event loop returns while lpadmin still runs (held by a stand-in until
// then). The teardown waits for the removal, which tells the proxy manager of the removed
// queue, before that goes; the program ends with status 0, its log closed. (In a sanitized
// build any use of a released object ends it with a report and status 1.)
class QuitDuringRemoval : public MainTest, public ::testing::WithParamInterface<std::string>
{
};

TEST_P(QuitDuringRemoval, WaitsForTheRemovalAndEndsInOrder)
{
    const std::string queue = "LV-730QF_BT_REMOVING";
    ASSERT_TRUE(veltest::runProgram({"lpadmin", "-p", queue, "-E", "-P", TEST_PPD_DIR "/LV-730QF.ppd", "-v",
                                     "socket://127.0.0.1:45872/?snmp=false"})
                    .ok());

    // lpadmin first on the program's PATH: it records every run, and a removal waits (bounded)
    // until the test lets it go on to the real tool.
    std::string real = "lpadmin";
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"})
        if (access((std::string(dir) + "/lpadmin").c_str(), X_OK) == 0) {
            real = std::string(dir) + "/lpadmin";
            break;
        }
    const std::string tools = m_home.dir() + "/tools";
    const std::string calls = tools + "/lpadmin.calls";
    const std::string release = tools + "/release";
    std::filesystem::create_directories(tools);
    std::ofstream(tools + "/lpadmin") << "#!/bin/sh\n"
                                      << "printf '%s\\n' \"$*\" >> '" << calls << "'\n"
                                      << "case \" $* \" in *\" -x \"*)\n"
                                      << "  i=0\n"
                                      << "  while [ ! -e '" << release << "' ] && [ $i -lt 1200 ]; do\n"
                                      << "    sleep 0.05; i=$((i + 1))\n"
                                      << "  done ;;\n"
                                      << "esac\n"
                                      << "exec '" << real << "' \"$@\"\n";
    std::filesystem::permissions(tools + "/lpadmin", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");

    veltest::ProgramRun run(m_home);
    ASSERT_TRUE(run.start(VELPERSON, {},
                          {"PATH=" + tools + ":" + (path ? path : ""), "VEL_PERSON_STORY=uninstall",
                           "VEL_PERSON_QUEUES=" + queue}));
    const auto seen = [](const std::string& file, const std::string& text, int timeoutMs) {
        for (int waited = 0; waited < timeoutMs; waited += 100) {
            if (veltest::readTextFile(file).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return veltest::readTextFile(file).find(text) != std::string::npos;
    };
    ASSERT_TRUE(seen(calls, "-x " + queue, 120000)) << run.output();

    if (GetParam() == "SIGTERM") {
        run.signal(SIGTERM);
    } else {
        const auto later = veltest::ProgramRun::once(m_home, VELPERSON, {"--quit"});
        EXPECT_EQ(later.exitCode, 0) << later.err;
    }
    // The loop has returned; the teardown now waits for the removal.
    const bool returned = seen(m_home.logPath(), "App exit code: 0", 30000);
    std::ofstream(release) << "go\n";
    const auto end = run.wait(60000);
    EXPECT_TRUE(returned) << run.output();
    EXPECT_EQ(end.exitCode, 0) << run.output();
    EXPECT_EQ(end.err.find("Sanitizer"), std::string::npos) << end.err;
    EXPECT_EQ(end.err.find("runtime error"), std::string::npos) << end.err;
    const std::string log = m_home.log();
    EXPECT_EQ(log.find("[ForcedExit]"), std::string::npos) << log;
    EXPECT_NE(log.find("[ END ]"), std::string::npos) << log;
    EXPECT_FALSE(veltest::runProgram({"lpstat", "-p", queue}).ok()) << "the removal was finished";

    veltest::runProgram({"lpadmin", "-x", queue});
}

INSTANTIATE_TEST_SUITE_P(Quits, QuitDuringRemoval, ::testing::Values("SIGTERM", "later_start_quit"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

} // namespace
