// The program's start-up roads as processes: which arguments show the installer window, a
// later start's message showing it, "--quit" from a later start ending the running instance,
// "--quit" with none running ending at once, and a quit while a job flows through a bridge
// keeping the rest of it for the next start. VelProxyPrint itself where the log tells enough;
// velperson (the same program with a person who tells whether the installer window is shown)
// where visibility is the question.
#include "tests/proxy/support/BridgeTestKit.h"
#include "tests/support/NumberedPages.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/RecordingTool.h"
#include "tests/support/SystemVObjects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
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
    const std::string tools = m_home.dir() + "/tools";
    std::filesystem::create_directories(tools);
    veltest::RecordingTools lpadmin(tools);
    const std::string release = tools + "/release";
    const std::string settings = "release=" + veltest::shellQuoted(release) + "\n" + "real="
                                 + veltest::shellQuoted(veltest::RecordingTools::realTool("lpadmin"));
    lpadmin.add("lpadmin", settings
                               + "\ncase \" $* \" in *\" -x \"*)\n"
                                 "  i=0\n"
                                 "  while [ ! -e \"$release\" ] && [ $i -lt 1200 ]; do\n"
                                 "    sleep 0.05; i=$((i + 1))\n"
                                 "  done ;;\n"
                                 "esac\n"
                                 "exec \"$real\" \"$@\"");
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
    const veltest::ToolArgs removal{"-x", queue};
    const auto removing = [&] {
        for (const veltest::ToolArgs& args : lpadmin.runs("lpadmin"))
            if (std::search(args.begin(), args.end(), removal.begin(), removal.end()) != args.end())
                return true;
        return false;
    };
    for (int waited = 0; waited < 120000 && !removing(); waited += 100)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(removing()) << run.output();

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

// A quit (a logout's signal, or "--quit" from a later start) while a job flows through a
// bridge to a slow printer loses none of it: the bridge keeps what the printer has not taken
// in the spool, and so takes the job from CUPS, which calls it complete; the program ends in
// order. The next start sends the rest first, from the first label the printer may not have
// whole. Labels the link still held at the quit are printed then and go again: at most those
// in what the bridge lets wait on a link this slow (4 KB, about seven labels) and the one the
// printer was last seen in. The quit comes after more labels than that, so that a job sent
// again from its start shows.
class QuitWhileAJobFlows : public MainTest, public ::testing::WithParamInterface<std::string>
{
protected:
    // Waits by the clock until check() holds, or the program has ended; its output is read
    // meanwhile, so that it never waits on a full pipe.
    static bool whileRunning(veltest::ProgramRun& run, const std::function<bool()>& check, int boundMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
        while (!check()) {
            if (!run.running() || std::chrono::steady_clock::now() > end)
                return check();
            run.waitFor("never said", 100);
        }
        return true;
    }
    // The same with no program to serve.
    static bool within(const std::function<bool()>& check, int boundMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
        while (!check()) {
            if (std::chrono::steady_clock::now() > end)
                return check();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }
    void quit(veltest::ProgramRun& run, const std::string& way)
    {
        if (way == "SIGTERM") {
            run.signal(SIGTERM);
        } else {
            const auto later = veltest::ProgramRun::once(m_home, VELPROXYPRINT, {"--quit"});
            EXPECT_EQ(later.exitCode, 0) << later.err;
        }
    }
    // Where the program keeps held jobs: the spool of its data folder.
    std::string spoolDir() const { return m_home.dir() + "/data/VUDurezIzoda/spool"; }
    std::vector<std::string> spooled() const
    {
        std::vector<std::string> files;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(spoolDir(), ec))
            files.push_back(entry.path().filename().string());
        return files;
    }
    static int labelFiles(const std::string& out)
    {
        int count = 0;
        for (const auto& job : veltest::numbered::jobLabelFiles(out))
            count += int(job.size());
        return count;
    }

    // Removes the queue however the case ends.
    struct Queue
    {
        std::string name;
        ~Queue()
        {
            veltest::runProgram({"cancel", "-a", name});
            veltest::runProgram({"lpoptions", "-x", name});
            veltest::runProgram({"lpadmin", "-x", name});
        }
    };
};

TEST_P(QuitWhileAJobFlows, KeepsTheRestForTheNextStart)
{
    // Some 15 s of printing: a later start that takes long to ask for the quit still finds the
    // job on its way.
    constexpr int kLabels = 60;
    // What the bridge lets wait on the link at the least, and so at this printer's rate.
    constexpr size_t kLinkWindow = 4096;
    const Queue queue{"LV-730QF_BT_FLOWING"};
    const std::string address = "AA:BB:CC:DD:EE:61";
    const std::string port = std::to_string(bridgetest::freePort());
    const std::string simDir = m_home.tmp() + "/bt", out = m_home.tmp() + "/out";
    std::filesystem::create_directories(simDir);
    ASSERT_TRUE(veltest::runProgram(
                    {"lpadmin", "-p", queue.name, "-E", "-v", "socket://127.0.0.1:" + port + "/?snmp=false"})
                    .ok());
    for (const std::string& option :
         {std::string("ProxyType=Bluetooth"), "BluetoothMac=" + address, "ProxyPort=" + port})
        ASSERT_TRUE(veltest::runProgram({"lpoptions", "-p", queue.name, "-o", option}).ok()) << option;
    // Made first: on a busy machine that takes seconds, which must not pass while the job flows.
    const std::string job = veltest::numbered::tsplJob(kLabels);
    const std::string file = m_home.tmp() + "/labels.tspl";
    std::ofstream(file, std::ios::binary) << job;
    // The labels that may print twice: the one the printer was last seen in, and those after
    // it that fit in the window. Each label starts with its SIZE line.
    size_t smallestLabel = job.size();
    for (size_t at = job.find("SIZE "), next; at != std::string::npos; at = next) {
        next = job.find("SIZE ", at + 1);
        smallestLabel = std::min(smallestLabel, (next == std::string::npos ? job.size() : next) - at);
    }
    const size_t mayRepeat = 1 + kLinkWindow / smallestLabel;

    // About four labels a second: the job is still on its way when the quit comes.
    bridgetest::SimPrinter printer;
    ASSERT_TRUE(printer.start(simDir, out, address, {"--bytes-per-second", "2000"})) << printer.output();

    veltest::ProgramRun first(m_home);
    ASSERT_TRUE(first.start(VELPROXYPRINT, {"--silent"}, {"VEL_BT_SIM_DIR=" + simDir}));
    const auto loggedText = [this](const std::string& text) {
        return [this, text] { return m_home.log().find(text) != std::string::npos; };
    };
    ASSERT_TRUE(whileRunning(first, loggedText("Start print proxy:"), 120000)) << first.output();
    ASSERT_TRUE(whileRunning(first, loggedText("procBTConnected"), 120000)) << first.output();
    const veltest::SystemVObjectIds objects = veltest::systemVObjectsKeyedIn(m_home.dir() + "/run");
    EXPECT_FALSE(objects.segments.empty() && objects.semaphores.empty()) << "no single-instance objects seen";

    const auto lp = veltest::runProgram({"lp", "-d", queue.name, "-o", "raw", file});
    ASSERT_TRUE(lp.ok()) << lp.output;
    const size_t idAt = lp.output.find("request id is ");
    ASSERT_NE(idAt, std::string::npos) << lp.output;
    const std::string jobId = lp.output.substr(idAt + 14, lp.output.find(' ', idAt + 14) - idAt - 14);
    const auto moreThanMayRepeat = [&] { return labelFiles(out) >= int(mayRepeat) + 4; };
    ASSERT_TRUE(whileRunning(first, moreThanMayRepeat, 120000)) << first.output() << printer.output();

    quit(first, GetParam());
    const auto end = first.wait(60000);
    EXPECT_EQ(end.exitCode, 0) << first.output();
    EXPECT_EQ(end.err.find("Sanitizer"), std::string::npos) << end.err;
    EXPECT_EQ(end.err.find("runtime error"), std::string::npos) << end.err;
    const std::string log = m_home.log();
    EXPECT_NE(log.find("App exit code: 0"), std::string::npos) << log;
    EXPECT_NE(log.find("[ END ]"), std::string::npos) << log;
    EXPECT_EQ(log.find("[ForcedExit]"), std::string::npos) << log;
    EXPECT_EQ(veltest::systemVObjectsLeft(objects), "");
    const bool completed = within(
        [&] {
            const auto r = veltest::runProgram({"lpstat", "-W", "completed", "-o", queue.name});
            return r.output.find(jobId + " ") != std::string::npos;
        },
        60000);
    EXPECT_TRUE(completed) << veltest::runProgram({"lpstat", "-W", "all", "-o", queue.name}).output
                           << s_cups->errorLogTail(40);
    const std::vector<std::string> kept = spooled();
    ASSERT_EQ(kept.size(), 1u) << log;
    EXPECT_LT(std::filesystem::file_size(spoolDir() + "/" + kept.front()), job.size())
        << "labels the printer had taken were kept as well";
    const int printedFirst = labelFiles(out);
    EXPECT_LT(printedFirst, kLabels) << "the quit came after the whole job";

    veltest::ProgramRun second(m_home);
    ASSERT_TRUE(second.start(VELPROXYPRINT, {"--silent"}, {"VEL_BT_SIM_DIR=" + simDir}));
    // Labels are read only when the count says the job may be through.
    const std::vector<int> everyLabel = veltest::numbered::pageRange(1, kLabels);
    const std::set<int> wanted(everyLabel.begin(), everyLabel.end());
    std::string why;
    std::set<int> seen;
    const bool all = whileRunning(
        second,
        [&] {
            if (labelFiles(out) < kLabels || !spooled().empty())
                return false;
            const std::vector<int> labels = veltest::numbered::readLabels(out, &why);
            seen = std::set<int>(labels.begin(), labels.end());
            return std::includes(seen.begin(), seen.end(), wanted.begin(), wanted.end());
        },
        180000);
    EXPECT_TRUE(all) << "printed: " << seen.size() << " different labels of " << kLabels << "; " << why
                     << "\n"
                     << second.output() << printer.output();
    EXPECT_TRUE(spooled().empty());
    const auto later = veltest::ProgramRun::once(m_home, VELPROXYPRINT, {"--quit"});
    EXPECT_EQ(later.exitCode, 0) << later.err;
    EXPECT_EQ(second.wait(60000).exitCode, 0) << second.output();

    // Each printer job (one a link) in order, from its first label on; together every label,
    // those the link held at the quit at most twice.
    const std::vector<std::vector<int>> jobs = veltest::numbered::readJobs(out, &why);
    EXPECT_TRUE(why.empty()) << why;
    std::vector<int> labels;
    std::string printed;
    bool inOrder = true;
    for (const auto& labelsOfJob : jobs) {
        printed += "[";
        for (size_t i = 0; i < labelsOfJob.size(); ++i) {
            printed += (i ? " " : "") + std::to_string(labelsOfJob[i]);
            inOrder = inOrder && (i == 0 || labelsOfJob[i] == labelsOfJob[i - 1] + 1);
        }
        printed += "] ";
        labels.insert(labels.end(), labelsOfJob.begin(), labelsOfJob.end());
    }
    EXPECT_TRUE(inOrder) << printed;
    EXPECT_EQ(std::set<int>(labels.begin(), labels.end()), wanted) << printed;
    EXPECT_LE(labels.size(), size_t(kLabels) + mayRepeat)
        << printed << "(labels of at least " << smallestLabel << " bytes)";
}

INSTANTIATE_TEST_SUITE_P(Quits, QuitWhileAJobFlows, ::testing::Values("SIGTERM", "later_start_quit"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

} // namespace
