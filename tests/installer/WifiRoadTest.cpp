// The installer's Wi-Fi road through the program itself (velperson in a private root, against a
// private scheduler): the computer's Wi-Fi comes from the simulator's folder (wifi.json), the
// printer is the simulator's Wi-Fi printer on a loopback address, whose access point's router
// it is. Every packet stays on 127.0.0.0/8: discovery's requests go to the printer's address.
//   - the whole road: join the access point, hand over the home network, reboot, back home,
//     the printer at its station address, its queue at port 9100, a PDF printed to it;
//   - a printer that does not answer at its station address, found by discovery although it
//     writes its MAC in lower case;
//   - a discovery that gets no reply from the printer, ended after its time and reported;
//   - a join that fails, reported, and the home network joined again;
//   - a home password the printer's command cannot carry, refused before anything is joined;
//   - a station MAC that is no MAC, refused as a failed session; a station address in a form
//     other than four decimal octets, refused, the printer then found by discovery;
//   - screenshots of the Wi-Fi pages under Xvfb, in English and in Chinese.
// The road's waits are shortened through the person (VEL_PERSON_WIFI_TIMING): the simulator
// joins and answers at once and reboots in 3 s, and no case is about the waits' lengths.
#include "tests/installer/RoadFixture.h"
#include "tests/installer/RoadTestKit.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PrinterSim.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/RecordingTool.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <QImage>
#include <QSet>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

using roadtest::eventually;

const char kAccessPoint[] = "LV-730QF-A1B2C3";
const char kHomePassword[] = "home pass";
// The road's waits for the simulator: the printer's reboot (--reboot-ms 3000) within 6 s of
// rounds, requests every 300 ms, everything else at once or nearly.
const char kQuickWaits[] = "join-settle=100,access-point-pause=100,reboot-rounds=120,status-delay=100,"
                           "config-delay=100,discovery-interval=300";

// The loopback addresses of one test: the printer, the computer on the home network and on the
// printer's access point. Each test has its own, as the printer's ports are fixed.
struct Addresses
{
    std::string printer;
    std::string home;
    std::string onAccessPoint;
};

class WifiRoadTest : public roadtest::RoadFixture
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(RoadFixture::SetUp());
        fs::create_directories(wifiDir());
        installDriver();
    }

    std::string wifiDir() const { return m_home.dir() + "/wifi"; }

    // The computer on its home network, the printer's access point in range.
    void writeNetworks(const Addresses& at, const std::string& accessPointPassword = "50918276")
    {
        const nlohmann::json networks = {
            {"device", "en0"},
            {"networks",
             {{{"ssid", "Home"}, {"password", kHomePassword}, {"router", "127.0.0.1"}, {"address", at.home}},
              {{"ssid", kAccessPoint},
               {"password", accessPointPassword},
               {"router", at.printer},
               {"address", at.onAccessPoint}}}},
            {"joined", "Home"}};
        std::ofstream(wifiDir() + "/wifi.json") << networks.dump(1);
    }
    std::string joined() const
    {
        const auto d = nlohmann::json::parse(veltest::readTextFile(wifiDir() + "/wifi.json"), nullptr, false);
        return d.is_object() && d.value("joined", nlohmann::json()).is_string()
                   ? d["joined"].get<std::string>()
                   : std::string("(none)");
    }
    std::string joins() const { return veltest::readTextFile(wifiDir() + "/wifi-joins.txt"); }

    // The printer on its fixed ports: the program knows no others.
    void startPrinter(const Addresses& at, const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> more{"--port", "9100", "--discovery-port", "22368", "--mac", "DC0D30A1B2C3",
                                      "--reboot-ms", "3000"};
        more.insert(more.end(), extra.begin(), extra.end());
        ASSERT_TRUE(m_sim.start(veltest::PrinterSim::wifi(at.printer), simOut(), more)) << m_sim.log();
    }

    // Everything that reached the simulator until now has been handled: it serves new
    // connections before datagrams, so a datagram sent now to its discovery port shows in its
    // output only after them.
    bool simCaughtUp(const Addresses& at)
    {
        const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (probe < 0)
            return false;
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof from;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(22368);
        inet_pton(AF_INET, at.printer.c_str(), &to.sin_addr);
        bool seen = false;
        if (bind(probe, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0
            && getsockname(probe, reinterpret_cast<sockaddr*>(&from), &length) == 0) {
            const std::string line = "discovery from 127.0.0.1:" + std::to_string(ntohs(from.sin_port));
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!seen && std::chrono::steady_clock::now() < end) {
                sendto(probe, "probe", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                seen = m_sim.says(line, 1000);
            }
        }
        close(probe);
        return seen;
    }

    std::vector<std::string> roadEnv(const std::vector<std::string>& story) const
    {
        std::vector<std::string> env =
            programEnv({"VEL_WIFI_SIM_DIR=" + wifiDir(), "VEL_BT_SIM_DIR=" + wifiDir(),
                        std::string("VEL_PERSON_WIFI_TIMING=") + kQuickWaits});
        env.insert(env.end(), story.begin(), story.end());
        return env;
    }

    // Plays the Wi-Fi story to its end, then ends the program.
    void playRoad(veltest::ProgramRun& person, const std::vector<std::string>& story)
    {
        ASSERT_TRUE(person.start(VELPERSON, {}, roadEnv(story), true));
        ASSERT_TRUE(person.waitFor("person: done", 240000)) << person.output() << m_sim.out();
        quitProgram();
        EXPECT_EQ(person.wait(60000).exitCode, 0) << person.output();
    }

    // A PDF printed to queue reaches the simulated printer as a label.
    void printLabel(const std::string& queue)
    {
        ASSERT_NO_FATAL_FAILURE(roadtest::printSampleLabel(m_home.dir(), queue));
        std::string label;
        ASSERT_TRUE(eventually(
            [&] {
                label = roadtest::decodedLabel(simOut());
                return !label.empty();
            },
            180000))
            << m_cups->errorLogTail(40);
        EXPECT_GT(fs::file_size(label), 100u);
        const std::string commands = veltest::readTextFile(fs::path(label).parent_path() / "commands.txt");
        EXPECT_NE(commands.find("BITMAP"), std::string::npos) << commands;
        EXPECT_NE(commands.find("PRINT"), std::string::npos) << commands;
    }
};

TEST_F(WifiRoadTest, JoinConfigureRebootQueueAtPort9100AndPrint)
{
    const Addresses at{"127.0.0.141", "127.0.0.151", "127.0.0.161"};
    writeNetworks(at);
    startPrinter(at);
    veltest::RecordingTools tools;
    tools.add("lpadmin", "exec " + veltest::RecordingTools::realTool("lpadmin") + " \"$@\"");

    veltest::ProgramRun person(m_home);
    playRoad(person, {"VEL_PERSON_STORY=wifi", std::string("VEL_PERSON_WIFI_PASSWORD=") + kHomePassword});
    const std::string queue = "LV-730QF_WF_A1B2C3";
    EXPECT_TRUE(person.hasLine("person: queue " + queue)) << person.output();
    EXPECT_TRUE(person.hasLine("person: the Wi-Fi button is hidden"));
    EXPECT_TRUE(person.hasLine("person: access point LV-730QF (LV-730QF-A1B2C3), model LV-730QF, home Home"))
        << person.output();
    EXPECT_TRUE(person.hasLine("person: road buttons disabled")) << person.output();
    for (const std::string& line :
         {std::string("Connect to LV-730QF-A1B2C3 ..."), std::string("LV-730QF-A1B2C3 connected."),
          std::string("Config wifi ..."), std::string("Reboot printer and wait for ...DC:0D:30:A1:B2:C3"),
          "Printer STA Wifi IP:" + at.printer, std::string("Restore WIFI to Home"),
          "Found printer DC:0D:30:A1:B2:C3, IP:" + at.printer, "Install wifi printer ... " + queue})
        EXPECT_TRUE(person.hasLine("person: pane: " + line)) << line << "\n" << person.output();

    // The printer took the home network and rebooted; the computer is home again.
    const auto settings =
        nlohmann::json::parse(veltest::readTextFile(simOut() + "/network-settings.json"), nullptr, false);
    EXPECT_EQ(settings.value("ssid", ""), "Home");
    EXPECT_EQ(settings.value("password", ""), kHomePassword);
    EXPECT_TRUE(m_sim.says("rebooting 3000 ms", 5000)) << m_sim.out();
    EXPECT_EQ(joins(), std::string(kAccessPoint) + " ok\nHome ok\n");
    EXPECT_EQ(joined(), "Home");
    // Neither password reaches the log.
    EXPECT_EQ(m_home.log().find(kHomePassword), std::string::npos);
    EXPECT_EQ(m_home.log().find("50918276"), std::string::npos);

    // The queue: the printer's station address at port 9100, no proxy.
    const auto adds = tools.runs("lpadmin");
    ASSERT_EQ(adds.size(), 1u) << person.output();
    EXPECT_EQ(adds[0].back(), "socket://" + at.printer + ":9100");
    const auto options = veltest::runProgram({"lpoptions", "-p", queue});
    EXPECT_EQ(options.output.find("ProxyType"), std::string::npos) << options.output;
    printLabel(queue);
}

TEST_F(WifiRoadTest, APrinterSilentAtItsStationAddressIsFoundByDiscoveryWhateverItsMacsCase)
{
    // The printer reports a station address nobody listens on and its MAC in lower case.
    const Addresses at{"127.0.0.142", "127.0.0.152", "127.0.0.162"};
    writeNetworks(at);
    startPrinter(at, {"--sta-ip", "127.0.0.172", "--mac", "dc0d30a1b2c3"});

    veltest::ProgramRun person(m_home);
    playRoad(person, {"VEL_PERSON_STORY=wifi", std::string("VEL_PERSON_WIFI_PASSWORD=") + kHomePassword,
                      "VEL_PERSON_BROADCAST=" + at.printer});
    const std::string queue = "LV-730QF_WF_A1B2C3";
    EXPECT_TRUE(person.hasLine("person: queue " + queue)) << person.output();
    EXPECT_TRUE(person.hasLine("person: pane: Printer STA Wifi IP:127.0.0.172")) << person.output();
    EXPECT_TRUE(person.hasLine("person: pane: Found printer dc:0d:30:a1:b2:c3,IP:" + at.printer))
        << person.output();
    // Discovery asked from the computer's home address, and the printer answered it.
    EXPECT_TRUE(m_sim.says("discovery from " + at.home + ":22368", 5000)) << m_sim.out();
    EXPECT_NE(m_home.log().find("Start printer discover by  \"" + at.home + "\""), std::string::npos);
    const auto device = veltest::runProgram({"lpstat", "-v", queue});
    EXPECT_NE(device.output.find("socket://" + at.printer + ":9100"), std::string::npos) << device.output;
}

// The search is bounded: with no reply it ends after its limit (a minute, three seconds here)
// and the road says so.
TEST_F(WifiRoadTest, ADiscoveryWithoutTheWantedReplyEndsTheRoadAndSaysSo)
{
    const Addresses at{"127.0.0.147", "127.0.0.157", "127.0.0.167"};
    writeNetworks(at);
    startPrinter(at, {"--sta-ip", "127.0.0.177", "--discovery-send", "none"});

    veltest::ProgramRun person(m_home);
    playRoad(person, {"VEL_PERSON_STORY=wifi", std::string("VEL_PERSON_WIFI_PASSWORD=") + kHomePassword,
                      "VEL_PERSON_BROADCAST=" + at.printer,
                      std::string("VEL_PERSON_WIFI_TIMING=") + kQuickWaits + ",discovery-limit=3000"});
    EXPECT_TRUE(person.hasLine("person: wait discovery-limit 3000")) << person.output();
    EXPECT_TRUE(person.hasLine("person: pane: Printer not found: no discovery reply from DC:0D:30:A1:B2:C3"))
        << person.output();
    EXPECT_TRUE(m_sim.says("discovery from " + at.home + ":22368", 5000)) << m_sim.out();
    EXPECT_EQ(joined(), "Home");
    EXPECT_EQ(veltest::runProgram({"lpstat", "-v"}).output.find("_WF_"), std::string::npos);
}

TEST_F(WifiRoadTest, AFailedJoinIsReportedAndTheHomeNetworkJoinedAgain)
{
    // The access point takes another password than the road's: the join leaves no network.
    const Addresses at{"127.0.0.143", "127.0.0.153", "127.0.0.163"};
    writeNetworks(at, "12345678");
    startPrinter(at);

    veltest::ProgramRun person(m_home);
    playRoad(person, {"VEL_PERSON_STORY=wifi", std::string("VEL_PERSON_WIFI_PASSWORD=") + kHomePassword});
    for (const char* line : {"Connect to LV-730QF-A1B2C3 ...", "LV-730QF-A1B2C3 connect fail!",
                             "Restore WIFI to Home", "Home connected."})
        EXPECT_TRUE(person.hasLine(std::string("person: pane: ") + line)) << line << "\n" << person.output();
    EXPECT_FALSE(person.hasLine("person: pane: Config wifi ...")) << person.output();
    EXPECT_EQ(joins(), std::string(kAccessPoint) + " failed\nHome ok\n");
    EXPECT_EQ(joined(), "Home");
    EXPECT_FALSE(fs::exists(simOut() + "/network-settings.json"));
    EXPECT_EQ(veltest::runProgram({"lpstat", "-v"}).output.find("_WF_"), std::string::npos);
}

TEST_F(WifiRoadTest, AHomePasswordThePrinterCannotTakeIsRefusedBeforeAnyJoin)
{
    const Addresses at{"127.0.0.144", "127.0.0.154", "127.0.0.164"};
    writeNetworks(at);
    startPrinter(at);

    veltest::ProgramRun person(m_home);
    playRoad(person, {"VEL_PERSON_STORY=wifi-refused", "VEL_PERSON_WIFI_PASSWORD=home \"pass\""});
    EXPECT_TRUE(
        person.hasLine("person: box Choose | The WIFI name or password holds a double quote or a control "
                       "character, which the printer cannot take."))
        << person.output();
    EXPECT_TRUE(person.hasLine("person: still on the Wi-Fi page")) << person.output();
    EXPECT_EQ(joins(), "");
    EXPECT_EQ(joined(), "Home");
    // The program has ended: whatever it sent the printer has been handled by now.
    ASSERT_TRUE(simCaughtUp(at)) << m_sim.out();
    EXPECT_EQ(m_sim.out().find("job 1"), std::string::npos) << m_sim.out();
}

// The MAC names the queue: a printer that reports anything else stops the road as a failed
// session does, before it is handed the home network.
TEST_F(WifiRoadTest, AStationMacThatIsNoMacEndsTheRoadAsAFailedSession)
{
    const Addresses at{"127.0.0.148", "127.0.0.158", "127.0.0.168"};
    writeNetworks(at);
    startPrinter(at, {"--status-mac", ";$(touch x)"});

    veltest::ProgramRun person(m_home);
    playRoad(person, {"VEL_PERSON_STORY=wifi", std::string("VEL_PERSON_WIFI_PASSWORD=") + kHomePassword});
    for (const char* line :
         {"LV-730QF-A1B2C3 connected.", "Config wifi ...", "Get printer config fail!", "Restore WIFI to Home",
          "Home connected."})
        EXPECT_TRUE(person.hasLine(std::string("person: pane: ") + line)) << line << "\n" << person.output();
    EXPECT_NE(m_home.log().find("Station MAC refused, not 12 hex digits: \";$(touch x)\""), std::string::npos)
        << m_home.log();
    EXPECT_FALSE(fs::exists(simOut() + "/network-settings.json"));
    EXPECT_EQ(joins(), std::string(kAccessPoint) + " ok\nHome ok\n");
    EXPECT_EQ(joined(), "Home");
    EXPECT_EQ(veltest::runProgram({"lpstat", "-v"}).output.find("_WF_"), std::string::npos);
}

// The station address goes into the queue's address: one in another form (inet_aton's hex,
// here naming the printer itself) counts as none, and the queue gets the address discovery
// finds, in its canonical form.
TEST_F(WifiRoadTest, AStationAddressInAnotherFormIsRefusedAndThePrinterFoundByDiscovery)
{
    const Addresses at{"127.0.0.149", "127.0.0.159", "127.0.0.169"};
    writeNetworks(at);
    startPrinter(at, {"--status-ip", "0x7f.0.0.149"});

    veltest::ProgramRun person(m_home);
    playRoad(person, {"VEL_PERSON_STORY=wifi", std::string("VEL_PERSON_WIFI_PASSWORD=") + kHomePassword,
                      "VEL_PERSON_BROADCAST=" + at.printer});
    const std::string queue = "LV-730QF_WF_A1B2C3";
    EXPECT_TRUE(person.hasLine("person: queue " + queue)) << person.output();
    EXPECT_TRUE(person.hasLine("person: pane: Printer STA Wifi IP:0x7f.0.0.149")) << person.output();
    EXPECT_TRUE(person.hasLine("person: pane: Found printer DC:0D:30:A1:B2:C3,IP:" + at.printer))
        << person.output();
    EXPECT_NE(m_home.log().find("Station address refused: \"0x7f.0.0.149\""), std::string::npos) << m_home.log();
    EXPECT_TRUE(m_sim.says("discovery from " + at.home + ":22368", 5000)) << m_sim.out();
    const auto device = veltest::runProgram({"lpstat", "-v", queue});
    EXPECT_NE(device.output.find("socket://" + at.printer + ":9100"), std::string::npos) << device.output;
}

// Many colours: a page, not an empty or one-colour picture.
int colours(const QImage& image)
{
    QSet<QRgb> seen;
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3)
            seen.insert(image.pixel(x, y));
    return seen.size();
}

struct Language
{
    const char* tag;
    const char* lang;
    const char* printer;
    const char* home;
    const char* onAccessPoint;
};

void PrintTo(const Language& language, std::ostream* os)
{
    *os << language.tag;
}

class WifiScreenshotTest : public WifiRoadTest, public ::testing::WithParamInterface<Language>
{};

// The Wi-Fi pages as a person sees them on an X display (Xvfb), saved in the build folder
// (tests/installer/screenshots) to be looked at by eye.
TEST_P(WifiScreenshotTest, TheWifiPagesOnAnXDisplay)
{
    if (!fs::exists("/usr/bin/xvfb-run"))
        GTEST_SKIP() << "xvfb-run is missing (Debian package xvfb)";
    const Language language = GetParam();
    const Addresses at{language.printer, language.home, language.onAccessPoint};
    writeNetworks(at);
    startPrinter(at);
    // Named apart from the other screenshots, whose test clears "*-en.png" and "*-zh.png".
    const std::string tag = language.tag + std::string("-wifi");
    fs::create_directories(SHOTS_DIR);
    for (const char* page : {"page-4-pageWIFISelect", "page-5-pageWIFIConnect"})
        fs::remove(std::string(SHOTS_DIR) + "/" + page + "-" + tag + ".png");

    std::vector<std::string> env =
        roadEnv({"VEL_PERSON_STORY=wifi", std::string("VEL_PERSON_WIFI_PASSWORD=") + kHomePassword,
                 std::string("VEL_PERSON_SHOTS=") + SHOTS_DIR, "VEL_PERSON_SHOT_TAG=" + tag,
                 std::string("QT_QPA_PLATFORM=xcb"), std::string("LANG=") + language.lang});
    veltest::ChildProcess person;
    ASSERT_TRUE(roadtest::startPersonOnDisplay(person, m_home, env));
    while (person.out().find("person: done\n") == std::string::npos
           && person.out().find("person: FAILED") == std::string::npos && person.pump(200)) {
    }
    const bool done = person.out().find("person: done\n") != std::string::npos;
    quitProgram();
    EXPECT_EQ(person.wait().exitCode, 0);
    ASSERT_TRUE(done) << person.out() << person.err();
    EXPECT_NE(person.out().find("person: queue LV-730QF_WF_A1B2C3"), std::string::npos) << person.out();

    for (const char* page : {"page-4-pageWIFISelect", "page-5-pageWIFIConnect"}) {
        const std::string file = std::string(SHOTS_DIR) + "/" + page + "-" + tag + ".png";
        SCOPED_TRACE(file);
        QImage image(QString::fromStdString(file));
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), QSize(815, 539));
        EXPECT_GT(colours(image), 50);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Languages, WifiScreenshotTest,
    ::testing::Values(Language{"en", "C", "127.0.0.145", "127.0.0.155", "127.0.0.165"},
                      Language{"zh", "zh_CN.UTF-8", "127.0.0.146", "127.0.0.156", "127.0.0.166"}),
    [](const ::testing::TestParamInfo<Language>& info) { return std::string(info.param.tag); });

} // namespace
