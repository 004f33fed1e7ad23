// The simulator's controls for tests of lost links: the power switch (SIGUSR1
// off, SIGUSR2 on) on each kind of printer, --drop-once-after, and a label
// whose bytes are cut never being printed. Every wait is bounded.
#include "tests/tools/sim/SimSockets.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <sstream>

using namespace simtest;
using tooltest::Bytes;

namespace
{

const char kAddress[] = "DC:0D:30:12:34:57";
const char kStem[] = "DC-0D-30-12-34-57";
const char kHost[] = "127.0.0.11"; // the Wi-Fi printer's address; the Wi-Fi tests use others

// A job in three parts: the set-up lines, then labels of 16 x 8 dots, each
// its BITMAP and its PRINT line.
const Bytes kSetUp =
    Bytes(64, '\n')
    + "SIZE 2.0 mm, 1.0 mm\r\nGAP 3.0 mm, 0.0 mm\r\nREFERENCE 0,0\r\nDIRECTION 0,0\r\nCLS\r\n";
const Bytes kBitmap = tooltest::bitmapRaw(0, 0, 2, 8, Bytes(16, '\x0F'));
const Bytes kLabelBytes = kBitmap + "PRINT 1,1\r\n";

enum class Kind
{
    Tcp,
    Bluetooth,
    Wifi
};

std::ostream& operator<<(std::ostream& out, Kind kind)
{
    return out << (kind == Kind::Tcp ? "Tcp" : kind == Kind::Bluetooth ? "Bluetooth" : "Wifi");
}

std::string kindName(const ::testing::TestParamInfo<Kind>& info)
{
    std::ostringstream name;
    name << info.param;
    return name.str();
}

// One simulated printer of a kind, in a folder of its own.
class Rig
{
public:
    explicit Rig(Kind k = Kind::Bluetooth) : kind(k) {}

    tooltest::TempDir tmp;
    tooltest::Child sim;
    Kind kind;
    int port = 0;
    int discoveryPort = 0;

    std::string out() const { return tmp / "out"; }
    std::string label(int job, int n) const
    {
        char name[48];
        std::snprintf(name, sizeof name, "/job-%03d/label-%03d.png", job, n);
        return out() + name;
    }
    std::string socketPath() const { return tmp / "bt/" + kStem + ".sock"; }
    std::string descriptionPath() const { return tmp / "bt/" + kStem + ".json"; }

    // Starts the printer and waits for its ready line, "listening ..." or, with --off, "off ...".
    bool start(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {PRINTERSIM, "--model", "LV-730QF", "--out", out()};
        if (kind == Kind::Tcp)
            args.insert(args.end(), {"--tcp", "0"});
        else if (kind == Kind::Bluetooth)
            args.insert(args.end(), {"--bt-dir", tmp / "bt", "--address", kAddress, "--name", "P"});
        else
            args.insert(args.end(), {"--wifi", kHost, "--port", "0", "--discovery-port", "0"});
        args.insert(args.end(), extra.begin(), extra.end());
        if (!sim.start(args))
            return false;
        const bool off = std::find(extra.begin(), extra.end(), "--off") != extra.end();
        const std::string ready = sim.waitLine(off ? "off " : "listening ");
        const std::string rest = ready.substr(ready.find(' ') + 1);
        if (ready.empty())
            return false;
        if (kind == Kind::Bluetooth)
            return rest == socketPath();
        if (kind == Kind::Wifi) {
            const std::string format = std::string(kHost) + ":%d discovery " + kHost + ":%d";
            return std::sscanf(rest.c_str(), format.c_str(), &port, &discoveryPort) == 2 && port > 0;
        }
        port = std::atoi(rest.c_str());
        return port > 0;
    }

    Fd connectPrinter() const
    {
        return kind == Kind::Bluetooth ? connectUnix(socketPath())
                                       : connectTcp(port, kind == Kind::Wifi ? kHost : "127.0.0.1");
    }

    // Whether a connect is refused, as by a printer that is switched off.
    bool refused() const
    {
        errno = 0;
        return connectPrinter().get() < 0 && errno == ECONNREFUSED;
    }

    // The description's "off" and "connected": "true", "false", or "" when missing.
    std::string described(const char* key) const
    {
        const QJsonObject o =
            QJsonDocument::fromJson(QByteArray::fromStdString(tooltest::readFile(descriptionPath())))
                .object();
        const QJsonValue v = o.value(key);
        return v.isBool() ? (v.toBool() ? "true" : "false") : "";
    }

    // The line that ends job n ("job N done: ..." or "job N failed: ..."), "" after the bound.
    std::string jobEnd(int n)
    {
        const std::string job = "job " + std::to_string(n) + " ";
        for (;;) {
            const std::string line = sim.waitLine(job);
            if (line.empty() || line.rfind(job + "done:", 0) == 0 || line.rfind(job + "failed:", 0) == 0)
                return line;
        }
    }

    // Sends a whole job on a new link, ends it and returns the job's last line.
    std::string printWhole(int n, const Bytes& data)
    {
        Fd c = connectPrinter();
        if (c.get() < 0 || !sendAll(c.get(), data))
            return "(not sent)";
        shutdown(c.get(), SHUT_WR);
        return jobEnd(n);
    }

    // The position of a line in the simulator's output, npos when missing.
    size_t at(const std::string& line) const { return sim.out().find(line + "\n"); }
};

class PrinterSimPower : public ::testing::TestWithParam<Kind>, public Rig
{
protected:
    PrinterSimPower() : Rig(GetParam()) {}
};

} // namespace

// Off drops every link at once: the label whose bytes were all there is
// printed, the one half received is not, and the jobs end as failed. Then
// connections are refused until the printer is switched on again, and the
// next link is a job of its own.
TEST_P(PrinterSimPower, OffDropsEveryLinkAndRefusesUntilOn)
{
    ASSERT_TRUE(start()) << sim.err();
    Fd idle = connectPrinter();
    ASSERT_GE(idle.get(), 0);
    ASSERT_FALSE(sim.waitLine("job 1 open").empty());
    Fd busy = connectPrinter();
    ASSERT_GE(busy.get(), 0);
    // One write, so the printer reads it whole: a label, then half of the next one's bitmap.
    const Bytes sent = kSetUp + kLabelBytes + kBitmap.substr(0, kBitmap.size() - 10);
    ASSERT_TRUE(sendAll(busy.get(), sent));
    ASSERT_EQ(sim.waitLine("job 2 label"), "job 2 label " + label(2, 1)) << sim.out();
    if (kind == Kind::Bluetooth) {
        EXPECT_EQ(described("connected"), "true");
    }

    sim.signal(SIGUSR1);
    ASSERT_EQ(sim.waitLine("power off"), "power off") << sim.out();
    EXPECT_NE(at("job 1 failed: 0 bytes, 0 labels; switched off"), std::string::npos) << sim.out();
    const std::string cut = "job 2 failed: " + std::to_string(sent.size())
                            + " bytes, 1 labels; switched off; byte " + std::to_string(sent.size())
                            + ": truncated BITMAP (started at byte "
                            + std::to_string(kSetUp.size() + kLabelBytes.size()) + "): 8 of 16 data bytes";
    EXPECT_NE(at(cut), std::string::npos) << sim.out();
    // Both links are closed before the printer says it is off.
    EXPECT_LT(at(cut), at("power off"));
    EXPECT_TRUE(closedByPeer(idle.get()));
    EXPECT_TRUE(closedByPeer(busy.get()));
    EXPECT_EQ(tooltest::loadLabel(label(2, 1)), kLabel);
    EXPECT_FALSE(std::filesystem::exists(label(2, 2)));
    EXPECT_TRUE(refused());
    if (kind == Kind::Bluetooth) {
        EXPECT_EQ(described("off"), "true");
        EXPECT_EQ(described("connected"), "false");
        EXPECT_TRUE(std::filesystem::exists(socketPath()));
    }
    if (kind == Kind::Wifi) {
        // Its discovery is off too; the log tells the request came.
        Fd udp = udpSocket();
        const Bytes request = tooltest::hexBytes(
            {0x00, 0x20, 0x00, 0x01, 0x00, 0x01, 0x08, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00,
             0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00});
        ASSERT_TRUE(sendDatagram(udp.get(), request, kHost, discoveryPort));
        EXPECT_NE(sim.waitLine("discovery from").find(" ignored: switched off"), std::string::npos);
    }

    sim.signal(SIGUSR2);
    ASSERT_EQ(sim.waitLine("power on"), "power on") << sim.out();
    if (kind == Kind::Bluetooth) {
        EXPECT_EQ(described("off"), "false");
    }
    const Bytes job = kSetUp + kLabelBytes + kLabelBytes;
    EXPECT_EQ(printWhole(3, job), "job 3 done: " + std::to_string(job.size()) + " bytes, 2 labels");
    EXPECT_EQ(tooltest::loadLabel(label(3, 2)), kLabel);
    EXPECT_EQ(sim.stop(), 0);
}

// A printer started off comes on by the signal; each signal is answered with
// its line, also when it finds the printer in that state already.
TEST_P(PrinterSimPower, StartedOffComesOnAndRepeatedSignalsChangeNothing)
{
    ASSERT_TRUE(start({"--off"})) << sim.err();
    EXPECT_TRUE(refused());
    sim.signal(SIGUSR2);
    ASSERT_EQ(sim.waitLine("power on"), "power on") << sim.out();
    sim.signal(SIGUSR2);
    ASSERT_EQ(sim.waitLine("power on"), "power on") << sim.out();
    if (kind == Kind::Bluetooth) {
        EXPECT_EQ(described("off"), "false");
    }
    const Bytes job = kSetUp + kLabelBytes;
    EXPECT_EQ(printWhole(1, job), "job 1 done: " + std::to_string(job.size()) + " bytes, 1 labels");

    for (int round = 0; round < 2; ++round) {
        sim.signal(SIGUSR1);
        ASSERT_EQ(sim.waitLine("power off"), "power off") << round << sim.out();
        EXPECT_TRUE(refused()) << round;
        if (kind == Kind::Bluetooth) {
            EXPECT_EQ(described("off"), "true");
        }
    }
    // Off and on again, several times: each time the printer takes links again.
    for (int job = 2; job <= 3; ++job) {
        sim.signal(SIGUSR2);
        ASSERT_EQ(sim.waitLine("power on"), "power on") << sim.out();
        EXPECT_EQ(printWhole(job, kSetUp + kLabelBytes).rfind("job " + std::to_string(job) + " done:", 0),
                  0u);
        sim.signal(SIGUSR1);
        ASSERT_EQ(sim.waitLine("power off"), "power off") << sim.out();
        EXPECT_TRUE(refused());
    }
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_FALSE(std::filesystem::exists(tmp / "bt/" + kStem + ".down"));
    EXPECT_FALSE(std::filesystem::exists(socketPath()));
}

INSTANTIATE_TEST_SUITE_P(Kinds, PrinterSimPower, ::testing::Values(Kind::Tcp, Kind::Bluetooth, Kind::Wifi),
                         kindName);

// --drop-once-after cuts the first link only; a label is printed only when
// the line end of its PRINT came before the cut.
TEST(PrinterSimDrop, DropOnceAfterCutsTheFirstLinkOnly)
{
    const Bytes job = kSetUp + kLabelBytes + kLabelBytes;
    const size_t firstLabel = kSetUp.size() + kLabelBytes.size();
    struct Case
    {
        size_t cut;
        int labels;
        std::string why; // after "dropped after N bytes"
    } cases[] = {
        {0, 0, ""},
        {kSetUp.size() + 30, 0, "; byte " + std::to_string(kSetUp.size() + 30) + ": truncated BITMAP"},
        {firstLabel - 1, 0, "; byte " + std::to_string(firstLabel - 11) + ": unterminated line"},
        {firstLabel, 1, ""},
        {firstLabel + 20, 1, "; byte " + std::to_string(firstLabel + 20) + ": truncated BITMAP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cut);
        Rig rig;
        auto& sim = rig.sim;
        ASSERT_TRUE(rig.start({"--drop-once-after", std::to_string(c.cut)})) << sim.err();
        Fd first = rig.connectPrinter();
        ASSERT_GE(first.get(), 0);
        sendAll(first.get(), job); // may fail once the printer has closed the link
        EXPECT_TRUE(closedByPeer(first.get()));
        const std::string end = sim.waitLine("job 1 failed");
        EXPECT_EQ(end.rfind("job 1 failed: " + std::to_string(c.cut) + " bytes, " + std::to_string(c.labels)
                                + " labels; dropped after " + std::to_string(c.cut) + " bytes" + c.why,
                            0),
                  0u)
            << end;
        EXPECT_EQ(std::filesystem::exists(rig.label(1, 1)), c.labels == 1);
        EXPECT_FALSE(std::filesystem::exists(rig.label(1, 2)));
        EXPECT_EQ(tooltest::readFile(rig.out() + "/job-001/raw.bin"), job.substr(0, c.cut));
        for (int n = 2; n <= 3; ++n)
            EXPECT_EQ(rig.printWhole(n, job), "job " + std::to_string(n) + " done: "
                                                  + std::to_string(job.size()) + " bytes, 2 labels");
        EXPECT_EQ(sim.stop(), 0);
    }
}

// With --drop-after as well, the first link takes the once-limit and every
// later one the other.
TEST(PrinterSimDrop, DropOnceAfterGoesWithDropAfter)
{
    Rig rig(Kind::Tcp);
    ASSERT_TRUE(rig.start({"--drop-once-after", "50", "--drop-after", "120"})) << rig.sim.err();
    const Bytes job = kSetUp + kLabelBytes + kLabelBytes;
    for (int n = 1; n <= 3; ++n) {
        const long long limit = n == 1 ? 50 : 120;
        Fd c = rig.connectPrinter();
        ASSERT_GE(c.get(), 0);
        sendAll(c.get(), job); // may fail once the printer has closed the link
        EXPECT_TRUE(closedByPeer(c.get()));
        const std::string end = rig.jobEnd(n);
        EXPECT_EQ(end.rfind("job " + std::to_string(n) + " failed: " + std::to_string(limit)
                                + " bytes, 0 labels; dropped after " + std::to_string(limit) + " bytes",
                            0),
                  0u)
            << end;
    }
    EXPECT_EQ(rig.sim.stop(), 0);
}

// Every link is a job of its own, decoded by a printer that knows nothing of
// an earlier link: a job cut after its set-up lines leaves no size, direction
// or mirror behind for the bitmap that comes on the next link.
TEST(PrinterSimJobs, EachLinkStartsANewJob)
{
    Rig rig;
    ASSERT_TRUE(rig.start()) << rig.sim.err();
    const Bytes setUp = "SIZE 4.0 mm, 2.0 mm\r\nREFERENCE 8,4\r\nDIRECTION 1,1\r\nCLS\r\n";
    EXPECT_EQ(rig.printWhole(1, setUp), "job 1 done: " + std::to_string(setUp.size()) + " bytes, 0 labels");
    const Bytes rest = "CLS\r\n" + kLabelBytes;
    EXPECT_EQ(rig.printWhole(2, rest), "job 2 done: " + std::to_string(rest.size()) + " bytes, 1 labels");
    // The bitmap's own size, where it was drawn, neither turned nor mirrored.
    EXPECT_EQ(tooltest::loadLabel(rig.label(2, 1)), kLabel);
    EXPECT_EQ(rig.sim.stop(), 0);
}
