// The installer's roads through the program itself (velperson: VelProxyPrint with a person at
// its windows), each start in a private copy of the machine's folders whose /Library is the
// test's own, against a private scheduler and the printer simulator:
//   - Install: the driver package (administrator run through the osascript stand-in), the scan,
//     the choice, Continue, the model query, the queue with its exact lpadmin and lpoptions
//     runs, the bridge, and a PDF printed through it to the simulated printer;
//   - Uninstall everything: every queue removed, then the uninstall script run from a private
//     folder, and the program ending by itself;
//   - a proxied printer whose queue was removed: the restart, with the start's own arguments,
//     once the old instance has gone.
// Each case's program takes bridge ports from a block of the case's own.
#include "tests/installer/RoadFixture.h"
#include "tests/installer/RoadTestKit.h"
#include "tests/support/BridgePorts.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PlantedDumps.h"
#include "tests/support/PrinterSim.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/RecordingTool.h"

#include <gtest/gtest.h>

#include <cctype>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

using roadtest::eventually;

const char kAddress[] = "DC:0D:30:A1:B2:C3";
const char kQueue[] = "LV-730QF_BT_A1B2C3";

// A TCP port listening on 127.0.0.1, from the kernel's socket table.
bool listeningOnLoopback(int port)
{
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    std::ifstream table("/proc/net/tcp");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == want && state == "0A")
            return true;
    }
    return false;
}

// An address as the scan reports it: blueutil writes lower case.
std::string scanned(std::string address)
{
    for (char& c : address)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return address;
}

// The command lines of the processes running program (its full path), other than exclude.
std::vector<std::pair<pid_t, std::vector<std::string>>> processesOf(const std::string& program,
                                                                    pid_t exclude = 0)
{
    std::vector<std::pair<pid_t, std::vector<std::string>>> found;
    DIR* proc = opendir("/proc");
    if (!proc)
        return found;
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0 || pid == exclude)
            continue;
        const std::string cmdline = veltest::readTextFile("/proc/" + std::string(entry->d_name) + "/cmdline");
        std::vector<std::string> args;
        for (size_t start = 0; start < cmdline.size();) {
            const size_t end = cmdline.find('\0', start);
            args.push_back(cmdline.substr(start, end - start));
            start = end == std::string::npos ? cmdline.size() : end + 1;
        }
        if (!args.empty() && args[0] == program
            && std::find(args.begin(), args.end(), "--quit") == args.end())
            found.emplace_back(pid, args);
    }
    closedir(proc);
    return found;
}

pid_t parentOf(pid_t pid)
{
    // "pid (name) state ppid ...": the name may hold blanks, so read after its ")".
    const std::string stat = veltest::readTextFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

// The process runs (a zombie has ended).
bool alive(pid_t pid)
{
    const std::string stat = veltest::readTextFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

class RoadTest : public roadtest::RoadFixture
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_ports.ok()) << m_ports.error();
        ASSERT_NO_FATAL_FAILURE(RoadFixture::SetUp());
        fs::create_directories(btDir());
    }
    void TearDown() override
    {
        // A restarted instance is nobody's child here: it must not outlive a failed test. Only
        // this process's own: other cases run the restart beside it.
        for (const auto& [pid, args] : processesOf(VELPERSON))
            if (std::find(args.begin(), args.end(), restartMarker()) != args.end() && alive(pid))
                kill(pid, SIGKILL);
        RoadFixture::TearDown();
    }

    // The argument that tells this process's restarted instances from those of other tests.
    static std::string restartMarker() { return "restart-marker-" + std::to_string(getpid()); }

    std::string btDir() const { return m_home.dir() + "/bt"; }

    // The simulated Bluetooth printer, paired with this computer.
    void startPrinter()
    {
        ASSERT_TRUE(m_sim.start(veltest::PrinterSim::bluetooth(btDir(), kAddress, "LV-730QF-B2C3"), simOut(),
                                {"--paired", "yes"}))
            << m_sim.log();
    }

    std::vector<std::string> roadEnv(const std::vector<std::string>& story) const
    {
        std::vector<std::string> env = programEnv({"VEL_BT_SIM_DIR=" + btDir(), m_ports.setting()});
        env.insert(env.end(), story.begin(), story.end());
        return env;
    }

    std::string driverMirror(const char* ppd) const { return m_cups->modelDir() + DRIVER_PATH + ppd; }

    veltest::BridgePorts m_ports;
};

TEST_F(RoadTest, InstallDriverAndBluetoothPrinterThenPrint)
{
    startPrinter();
    veltest::RecordingTools tools;
    for (const char* tool : {"lpadmin", "lpoptions"})
        tools.add(tool, "exec " + veltest::RecordingTools::realTool(tool) + " \"$@\"");

    veltest::ProgramRun person(m_home);
    ASSERT_TRUE(person.start(
        VELPERSON, {}, roadEnv({"VEL_PERSON_STORY=install", std::string("VEL_PERSON_ADDRESS=") + kAddress}),
        true));
    ASSERT_EQ(person.waitForPrefix("person: queue ", 240000), kQueue) << person.output();
    ASSERT_TRUE(person.waitFor("person: done", 30000)) << person.output();

    // The driver package: asked for, installed with administrator rights, reported.
    EXPECT_TRUE(
        person.hasLine("person: box Install Printer Driver | This is the first time running and requires "
                       "authorization to install the printer driver."))
        << person.output();
    EXPECT_TRUE(person.hasLine("person: box Complete | Execution successed")) << person.output();
    for (const char* ppd : {"LV-730QF.ppd", "LV-850MK.ppd"}) {
        EXPECT_TRUE(fs::is_regular_file(m_home.driverPath() + ppd)) << ppd;
        EXPECT_TRUE(fs::is_regular_file(driverMirror(ppd))) << ppd;
    }
    EXPECT_TRUE(fs::is_regular_file(m_cups->filterDir() + "/rastertomoreltspl2"));
    EXPECT_TRUE(person.hasLine("person: pane: " + std::string("Printer bluetooth connected!")))
        << person.output();
    // A second verification of the same link asks for no second queue.
    EXPECT_TRUE(person.hasLine("person: install requests 1")) << person.output();

    // The queue: one lpadmin run, then the proxy options, one lpoptions run each.
    const auto adds = tools.runs("lpadmin");
    ASSERT_EQ(adds.size(), 1u) << person.output();
    const std::string uri = adds[0].back();
    ASSERT_EQ(uri.rfind("socket://127.0.0.1:", 0), 0u) << uri;
    const int port = std::stoi(uri.substr(std::string("socket://127.0.0.1:").size()));
    EXPECT_EQ(port, m_ports.first());
    // The bridge's device URI, without CUPS's SNMP probe of the local port.
    const std::vector<std::string> add{"-p",
                                       kQueue,
                                       "-D",
                                       kQueue,
                                       "-E",
                                       "-L",
                                       kQueue,
                                       "-m",
                                       std::string(DRIVER_PATH) + "LV-730QF.ppd",
                                       "-v",
                                       "socket://127.0.0.1:" + std::to_string(port) + "/?snmp=false"};
    EXPECT_EQ(adds[0], add);
    // The bridge listens once its link is up: the proxy options are stored by then.
    ASSERT_TRUE(eventually([&] { return listeningOnLoopback(port); }, 120000)) << person.output();
    const std::vector<std::vector<std::string>> options{
        {"-p", kQueue, "-o", "BluetoothMac=" + scanned(kAddress)},
        {"-p", kQueue, "-o", "ProxyPort=" + std::to_string(port)},
        {"-p", kQueue, "-o", "ProxyType=Bluetooth"}};
    EXPECT_EQ(tools.runs("lpoptions"), options);
    const auto device = veltest::runProgram({"lpstat", "-v", kQueue});
    EXPECT_NE(device.output.find(uri), std::string::npos) << device.output;

    // A PDF goes through the bridge to the printer.
    ASSERT_NO_FATAL_FAILURE(roadtest::printSampleLabel(m_home.dir(), kQueue));
    std::string label;
    ASSERT_TRUE(eventually(
        [&] {
            label = roadtest::decodedLabel(simOut());
            return !label.empty();
        },
        180000))
        << m_sim.log() << person.output() << m_cups->errorLogTail(40);
    EXPECT_GT(fs::file_size(label), 100u);

    // Still one queue after the job, however late a second request would have come.
    EXPECT_EQ(tools.runs("lpadmin").size(), 1u);

    // A second start with "--quit" ends the first.
    quitProgram();
    const auto end = person.wait(60000);
    EXPECT_EQ(end.exitCode, 0) << person.output();
    EXPECT_NE(m_home.log().find("Quit Application ..."), std::string::npos);
}

TEST_F(RoadTest, UninstallEverythingRemovesQueuesThenRunsTheScriptFromAPrivateFolder)
{
    installDriver();
    for (const char* queue : {"LV-730QF_BT_A1B2C3", "LV-850MK_BT_D4E5F6"}) {
        const std::string ppd =
            std::string(DRIVER_PATH) + (queue[3] == '7' ? "LV-730QF.ppd" : "LV-850MK.ppd");
        const auto r =
            veltest::runProgram({"lpadmin", "-p", queue, "-E", "-m", ppd, "-v", "socket://127.0.0.1:39198"});
        ASSERT_TRUE(r.ok()) << r.output;
    }
    // A queue of another model, which the road does not list.
    const auto other = veltest::runProgram({"lpadmin", "-p", "Other", "-E", "-v", "socket://127.0.0.1:39197"});
    ASSERT_TRUE(other.ok()) << other.output;
    for (const char* queue : {"LV-730QF_BT_A1B2C3", "LV-850MK_BT_D4E5F6", "Other"}) {
        const auto r = veltest::runProgram({"lpoptions", "-p", queue, "-o", "ProxyType=Bluetooth", "-o",
                                            "BluetoothMac=dc:0d:30:a1:b2:c3", "-o", "ProxyPort=39198"});
        ASSERT_TRUE(r.ok()) << r.output;
    }
    ASSERT_TRUE(fs::exists(m_home.driverPath() + "LV-730QF.ppd"));

    // A print's page dumps in CUPS's temporary folder (the private root's own), the filter's
    // and others'.
    const std::string spool = m_home.dir() + "/spool";
    fs::create_directories(spool);
    { std::ofstream(m_home.dir() + "/kept.bmp") << "x"; }
    const auto filterUser = veltest::cupsUser();
    const bool planting = geteuid() == 0 && filterUser;
    veltest::PlantedDumps dumps;
    if (planting)
        dumps = veltest::plantDumps(spool, *filterUser, m_home.dir() + "/kept.bmp");

    // bash, first on PATH, notes the script's folder (mode, owner) and its copy as they are
    // when it runs: the script removes both.
    const std::string tools = m_home.dir() + "/bash-first", noted = m_home.dir() + "/noted";
    fs::create_directories(tools);
    fs::create_directories(noted);
    {
        std::ofstream bash(tools + "/bash");
        bash << "#!/bin/sh\n"
             << "case $1 in */delete_me.sh) stat -c '%a %u' -- \"${1%/*}\" > '" << noted << "/folder'; cp -- \"$1\" '"
             << noted << "/copy' ;; esac\n"
             << "exec /bin/bash \"$@\"\n";
    }
    fs::permissions(tools + "/bash", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

    veltest::ProgramRun person(m_home);
    person.bind(spool, "/var/spool/cups/tmp");
    const char* path = std::getenv("PATH");
    ASSERT_TRUE(person.start(VELPERSON, {},
                             roadEnv({"VEL_PERSON_STORY=uninstall-all",
                                      "VEL_PERSON_QUEUES=LV-730QF_BT_A1B2C3 LV-850MK_BT_D4E5F6",
                                      "PATH=" + tools + ":" + (path ? path : "/usr/bin:/bin")}),
                             true));
    const auto end = person.wait(180000);
    EXPECT_EQ(end.exitCode, 0) << person.output();
    EXPECT_TRUE(person.hasLine("person: queues removed")) << person.output();
    for (const char* queue : {"LV-730QF_BT_A1B2C3", "LV-850MK_BT_D4E5F6"})
        EXPECT_FALSE(veltest::runProgram({"lpstat", "-p", queue}).ok()) << queue;
    EXPECT_TRUE(veltest::runProgram({"lpstat", "-p", "Other"}).ok());
    // The removed queues' lines in the user's lpoptions went with them; the other's stays.
    std::vector<std::string> dests;
    std::istringstream lpoptions(veltest::readTextFile(m_cups->home() + "/.cups/lpoptions"));
    for (std::string line; std::getline(lpoptions, line);)
        dests.push_back(line.substr(0, line.find(' ', 5)));
    EXPECT_EQ(dests, std::vector<std::string>{"Dest Other"});

    // The script ran from a copy in a folder made for it, which only this user could enter.
    const std::string log = m_home.log();
    const std::string before = "do shell script \\\"bash '", after = "'\\\" with administrator privileges";
    const size_t at = log.find(before);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string copy = log.substr(at + before.size(), log.find(after, at) - at - before.size());
    const fs::path folder = fs::path(copy).parent_path();
    EXPECT_EQ(folder.parent_path(), fs::path(m_home.tmp()));
    EXPECT_EQ(folder.filename().string().rfind("velproxyprint-uninstall-", 0), 0u) << copy;
    EXPECT_EQ(fs::path(copy).filename(), "delete_me.sh");
    ASSERT_TRUE(eventually([&] { return fs::exists(noted + "/copy"); }, 30000));
    EXPECT_EQ(veltest::readTextFile(noted + "/folder"), "700 " + std::to_string(geteuid()) + "\n");
    EXPECT_EQ(veltest::readTextFile(noted + "/copy"), veltest::readTextFile(UNINSTALL_SCRIPT));

    // What the script removes: the driver package's files, the filter's dumps and its own copy
    // with its folder, here in the private root.
    EXPECT_TRUE(eventually([&] { return !fs::exists(folder); }, 30000)) << copy;
    EXPECT_FALSE(fs::exists(m_home.driverPath() + "LV-730QF.ppd"));
    EXPECT_FALSE(fs::exists(driverMirror("LV-730QF.ppd")));
    EXPECT_FALSE(fs::exists(m_cups->filterDir() + "/rastertomoreltspl2"));
    for (const auto& name : dumps.filters)
        EXPECT_FALSE(fs::exists(fs::symlink_status(spool + "/" + name))) << name;
    for (const auto& name : dumps.foreign)
        EXPECT_TRUE(fs::exists(fs::symlink_status(spool + "/" + name))) << name;
    EXPECT_EQ(veltest::readTextFile(m_home.dir() + "/kept.bmp"), "x");
    if (!planting)
        GTEST_SKIP() << "no page dumps planted: they belong to CUPS's user, which needs root";
}

// A printer with a proxy whose queue went away: the program asks to restart, ends, and starts
// again with the arguments it was given, once it has gone.
TEST_F(RoadTest, RestartAfterAQueueWentAway)
{
    startPrinter();
    installDriver();
    const std::string port = std::to_string(m_ports.first());
    const auto made =
        veltest::runProgram({"lpadmin", "-p", kQueue, "-E", "-m", std::string(DRIVER_PATH) + "LV-730QF.ppd",
                             "-v", "socket://127.0.0.1:" + port});
    ASSERT_TRUE(made.ok()) << made.output;
    // Stored as the program stores it: the address as the scan gives it.
    const auto stored = veltest::runProgram({"lpoptions", "-p", kQueue, "-o", "ProxyType=Bluetooth", "-o",
                                             "BluetoothMac=" + scanned(kAddress), "-o", "ProxyPort=" + port});
    ASSERT_TRUE(stored.ok()) << stored.output;

    veltest::ProgramRun person(m_home);
    const std::vector<std::string> args{restartMarker(), "--autorun"};
    ASSERT_TRUE(
        person.start(VELPERSON, args,
                     roadEnv({"VEL_PERSON_STORY=restart", std::string("VEL_PERSON_ADDRESS=") + kAddress,
                              std::string("VEL_PERSON_QUEUES=") + kQueue}),
                     true));
    // Told as the box shows: answering it ends the program at once.
    ASSERT_FALSE(person.waitForPrefix("person: box The app needs to be restarted", 120000).empty())
        << person.output();
    // The first instance: the program privroot started.
    pid_t first = 0;
    for (const auto& [pid, args] : processesOf(VELPERSON))
        if (parentOf(pid) == person.pid())
            first = pid;

    // The new instance comes once the old one has gone, with the same arguments.
    std::vector<std::pair<pid_t, std::vector<std::string>>> again;
    ASSERT_TRUE(eventually(
        [&] {
            // Other tests run the program too: the new instance is the one with this start's marker.
            again.clear();
            for (auto& process : processesOf(VELPERSON, first))
                if (std::find(process.second.begin(), process.second.end(), restartMarker())
                    != process.second.end())
                    again.push_back(process);
            return first != 0 && !again.empty() && !alive(first);
        },
        60000))
        << person.output();
    std::vector<std::string> expected{VELPERSON};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(again.front().second, expected);

    // It runs as the one instance: a start with "--quit" ends it.
    EXPECT_TRUE(eventually(
        [&] {
            return m_home.log().find(">>> VelInstaller start...")
                   != m_home.log().rfind(">>> VelInstaller start...");
        },
        30000));
    const auto quit = veltest::ProgramRun::once(m_home, VELPERSON, {"--quit"});
    EXPECT_EQ(quit.exitCode, 0) << quit.err;
    const pid_t second = again.front().first;
    EXPECT_TRUE(eventually([&] { return !alive(second); }, 60000));
    person.wait(30000);
}

} // namespace
