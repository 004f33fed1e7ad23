// The Wi-Fi printer on a loopback address: its TCP configuration session
// (status request, exit sequence, network settings, reboot), print jobs on
// the same port, and its UDP discovery replies. The wire bytes are written
// out here on their own, so that the test checks the simulator's copy of them.
#include "tests/tools/sim/SimSockets.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdio>
#include <filesystem>

using namespace simtest;
using tooltest::hexBytes;

namespace
{

const char kHost[] = "127.0.0.7";
const Bytes kStatusRequest = "\nOUT \"STA MAC: \";GETSETTING$(\"CONFIG\",\"WIFI\",\"STA MAC\")\n"
                             "OUT \"STA IP: \";GETSETTING$(\"CONFIG\",\"WIFI\",\"STA IP\")\n";
const Bytes kExit = hexBytes({0x1B, 0x21, 0x65, 0x78, 0x69, 0x74, 0x0D, 0x0A, 0x1B, 0x21, 0x3F, 0x1B, 0x21,
                              0x65, 0x78, 0x69, 0x74, 0x0D, 0x0A});
const Bytes kDiscovery = hexBytes({0x00, 0x20, 0x00, 0x01, 0x00, 0x01, 0x08, 0x00, 0x00, 0x02, 0x00,
                                   0x00, 0x00, 0x06, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00});

Bytes settings(const Bytes& ssid, const Bytes& password)
{
    return "WIFI CONNECTION \"" + ssid + "\", \"" + password + "\"\r\nWIFI RESET\r\n"
           + hexBytes({0x1B, 0x21, 0x65, 0x78, 0x69, 0x74, 0x0D, 0x0A, 0x1B, 0x21, 0x52});
}

Bytes statusReply(const char* ip)
{
    return "STA MAC: DC0D30a1b2c3\r\nSTA IP: " + Bytes(ip) + "\r\n";
}

// The 116-byte discovery reply: header, MAC at 22, IPv4 at 44, model at 52.
Bytes discoveryReply(int lastByteOfIp)
{
    Bytes d(116, '\0');
    d.replace(0, 8, kDiscovery.substr(0, 8));
    d.replace(22, 6, hexBytes({0xDC, 0x0D, 0x30, 0xA1, 0xB2, 0xC3}));
    d.replace(44, 4, hexBytes({127, 0, 0, lastByteOfIp}));
    d.replace(52, 8, "LV-730QF");
    return d;
}

// Sends data, shuts the sending side and returns all that comes back until
// the printer closes the link.
Bytes exchange(int fd, const Bytes& data)
{
    if (!sendAll(fd, data) || shutdown(fd, SHUT_WR) != 0)
        return "(send failed)";
    return receive(fd, size_t(-1));
}

int localPort(int fd)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

class PrinterSimWifi : public ::testing::Test
{
protected:
    tooltest::TempDir tmp;
    int port = 0;
    int discoveryPort = 0;
    std::string ready; // the ready line

    std::string out() const { return tmp / "out"; }
    std::string job(int n) const
    {
        char name[16];
        std::snprintf(name, sizeof name, "/job-%03d", n);
        return out() + name;
    }

    // Starts a Wi-Fi printer on kHost with free ports; true once it listens.
    bool start(tooltest::Child& sim, const std::vector<std::string>& extra = {},
               const char* state = "listening")
    {
        std::vector<std::string> args = {PRINTERSIM,         "--wifi",      kHost,     "--port",   "0",
                                         "--discovery-port", "0",           "--model", "LV-730QF", "--mac",
                                         "DC0D30a1b2c3",     "--reboot-ms", "200",     "--out",    out()};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!sim.start(args))
            return false;
        ready = sim.waitLine(state);
        const std::string format = std::string(state) + " 127.0.0.7:%d discovery 127.0.0.7:%d";
        return std::sscanf(ready.c_str(), format.c_str(), &port, &discoveryPort) == 2 && port > 0
               && discoveryPort > 0;
    }
};

} // namespace

// The road's session: status, exit sequence, settings; the printer records
// the settings, reboots, comes back joined and prints on the same port.
TEST_F(PrinterSimWifi, SessionTakesTheSettingsRebootsAndPrints)
{
    ASSERT_EQ(kStatusRequest.size(), 109u);
    tooltest::Child sim;
    ASSERT_TRUE(start(sim, {"--sta-ip", "127.0.0.9"})) << sim.err();
    Fd session = connectTcp(port, kHost);
    ASSERT_GE(session.get(), 0);
    ASSERT_TRUE(sendAll(session.get(), kStatusRequest));
    EXPECT_EQ(receive(session.get(), statusReply("0.0.0.0").size()), statusReply("0.0.0.0"));
    ASSERT_TRUE(sendAll(session.get(), kExit));
    EXPECT_EQ(receive(session.get(), 1), Bytes(1, '\0'));
    const Bytes network = settings("Home Net", "s3cr3t pass%1");
    ASSERT_TRUE(sendAll(session.get(), network));
    EXPECT_TRUE(closedByPeer(session.get()));

    const std::string recorded =
        "network settings: ssid \"Home Net\", password of 13 bytes, in " + out() + "/network-settings.json";
    EXPECT_EQ(sim.waitLine("job 1 network"), "job 1 " + recorded);
    EXPECT_FALSE(sim.waitLine("job 1 reboot").empty());
    const Bytes all = kStatusRequest + kExit + network;
    EXPECT_EQ(sim.waitLine("job 1 done"), "job 1 done: " + std::to_string(all.size()) + " bytes, 0 labels");
    EXPECT_EQ(sim.waitLine("rebooting"), "rebooting 200 ms");
    EXPECT_EQ(tooltest::readFile(job(1) + "/raw.bin"), all);
    EXPECT_EQ(tooltest::readLines(job(1) + "/commands.txt"),
              (std::vector<std::string>{"status request", "exit sequence", recorded}));
    EXPECT_EQ(tooltest::readLines(out() + "/network-settings.json"),
              (std::vector<std::string>{"{", "  \"password\": \"s3cr3t pass%1\",", "  \"ssid\": \"Home Net\"",
                                        "}"}));
    EXPECT_EQ(sim.out().find("s3cr3t"), std::string::npos) << "the password is in the log";

    // Back after the reboot, on the same ports, with its station address.
    EXPECT_EQ(sim.waitLine("listening "), ready);
    Fd again = connectTcp(port, kHost);
    ASSERT_GE(again.get(), 0);
    EXPECT_EQ(exchange(again.get(), kStatusRequest), statusReply("127.0.0.9"));
    ASSERT_FALSE(sim.waitLine("job 2 done").empty()) << sim.out();
    Fd print = connectTcp(port, kHost);
    ASSERT_GE(print.get(), 0);
    ASSERT_TRUE(sendAll(print.get(), sampleJob()));
    print.reset();
    EXPECT_EQ(sim.waitLine("job 3 done"),
              "job 3 done: " + std::to_string(sampleJob().size()) + " bytes, 2 labels");
    EXPECT_EQ(tooltest::loadLabel(job(3) + "/label-002.png"), kLabel);
    EXPECT_EQ(sim.stop(), 0);
}

// While it reboots every link is gone, connections are refused and discovery
// requests go unanswered.
TEST_F(PrinterSimWifi, RebootRefusesLinksAndIgnoresDiscovery)
{
    tooltest::Child sim;
    ASSERT_TRUE(start(sim, {"--reboot-ms", "60000"})) << sim.err();
    Fd idle = connectTcp(port, kHost);
    ASSERT_GE(idle.get(), 0);
    ASSERT_FALSE(sim.waitLine("job 1 open").empty());
    Fd session = connectTcp(port, kHost);
    ASSERT_GE(session.get(), 0);
    ASSERT_TRUE(sendAll(session.get(), kExit + settings("Home", "")));
    EXPECT_EQ(receive(session.get(), 2), Bytes(1, '\0'));
    EXPECT_TRUE(closedByPeer(idle.get()));
    EXPECT_EQ(sim.waitLine("job 1 failed"), "job 1 failed: 0 bytes, 0 labels; dropped by the reboot");
    EXPECT_EQ(sim.waitLine("rebooting"), "rebooting 60000 ms");
    errno = 0;
    EXPECT_LT(connectTcp(port, kHost).get(), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    Fd udp = udpSocket();
    ASSERT_TRUE(sendDatagram(udp.get(), kDiscovery, kHost, discoveryPort));
    EXPECT_EQ(sim.waitLine("discovery from"),
              "discovery from 127.0.0.1:" + std::to_string(localPort(udp.get())) + " ignored: rebooting");
    EXPECT_TRUE(receiveDatagrams(udp.get(), 1, 100).empty());
    EXPECT_EQ(sim.stop(), 0);
}

TEST_F(PrinterSimWifi, SwitchedOffRefusesLinksAndIgnoresDiscovery)
{
    tooltest::Child sim;
    ASSERT_TRUE(start(sim, {"--off"}, "off")) << sim.err();
    errno = 0;
    EXPECT_LT(connectTcp(port, kHost).get(), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    Fd udp = udpSocket();
    ASSERT_TRUE(sendDatagram(udp.get(), kDiscovery, kHost, discoveryPort));
    EXPECT_NE(sim.waitLine("discovery from").find(" ignored: switched off"), std::string::npos);
    EXPECT_TRUE(receiveDatagrams(udp.get(), 1, 100).empty());
    EXPECT_EQ(sim.stop(), 0);
}

// Bytes that are not exactly a session message get a log line naming the
// offset and no reply; the session answers nothing more on that link.
TEST_F(PrinterSimWifi, BadSessionBytesAreLoggedAndUnanswered)
{
    Bytes crlf = kStatusRequest;
    const size_t lineEnd = crlf.find(")\n") + 1;
    crlf.insert(lineEnd, "\r");
    struct Case
    {
        const char* name;
        Bytes sent;
        Bytes replies;
        std::string logged; // after "bad bytes at byte "
    } cases[] = {
        {"CR LF line ends", crlf, "",
         std::to_string(lineEnd) + ": not the status request; received 0d 0a 4f 55"},
        {"exit sequence cut short", "\x1b!exit\r\n\x1b!R", "", "10: not the exit sequence"},
        {"a job line inside a session", kStatusRequest + "SIZE 2.0 mm, 1.0 mm\r\n", statusReply("0.0.0.0"),
         "109: expected the status request, the exit sequence or the network settings"},
        {"ESC in the password", settings("Home", "pa\x1bss"), "", "27: control byte 0x1b in the password"},
        {"password of 65 bytes", settings("Home", Bytes(65, 'p')), "",
         "89: the password longer than 64 bytes"},
        {"network name of 33 bytes", settings(Bytes(33, 'n'), "x"), "",
         "49: the network name longer than 32 bytes"},
        {"empty network name", settings("", "x"), "", "17: empty network name"},
        {"no WIFI RESET", "WIFI CONNECTION \"Home\", \"pw\"\r\n\x1b!exit\r\n\x1b!R", "",
         "30: not the network settings"},
        {"lower-case command", "Wifi connection \"Home\", \"pw\"\r\n", "", "1: not the network settings"},
    };
    tooltest::Child sim;
    ASSERT_TRUE(start(sim)) << sim.err();
    int number = 0;
    for (const Case& c : cases) {
        const std::string prefix = "job " + std::to_string(++number) + " ";
        Fd link = connectTcp(port, kHost);
        ASSERT_GE(link.get(), 0);
        // A good request after the bad bytes gets no reply either.
        EXPECT_EQ(exchange(link.get(), c.sent + kStatusRequest), c.replies) << c.name;
        const std::string bad = sim.waitLine(prefix + "bad bytes");
        EXPECT_EQ(bad.rfind(prefix + "bad bytes at byte " + c.logged, 0), 0u) << c.name << ": " << bad;
        EXPECT_NE(sim.waitLine(prefix + "failed").find("bad bytes at byte"), std::string::npos) << c.name;
        EXPECT_EQ(tooltest::readFile(job(number) + "/raw.bin"), c.sent + kStatusRequest) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(out() + "/network-settings.json"));
    // A password's bytes are never shown, not even the bad ones.
    EXPECT_EQ(sim.out().find("in the password; received"), std::string::npos) << sim.out();
    EXPECT_EQ(sim.out().find("than 64 bytes; received"), std::string::npos) << sim.out();
    EXPECT_EQ(sim.out().find("rebooting"), std::string::npos);
    EXPECT_EQ(sim.stop(), 0);
}

// The replies the host must read whole: with blanks after the values, cut in
// two, exactly 4096 bytes, and with the station address once joined.
TEST_F(PrinterSimWifi, StatusReplyShapes)
{
    struct Case
    {
        std::vector<std::string> options;
        Bytes reply;
    } cases[] = {
        {{"--status-blanks", "3"}, "STA MAC: DC0D30a1b2c3   \r\nSTA IP: 0.0.0.0   \r\n"},
        {{"--reply-split", "20", "--reply-pause", "20"}, statusReply("0.0.0.0")},
        {{"--joined"}, statusReply("127.0.0.7")},
        {{"--joined", "--sta-ip", "127.0.0.9"}, statusReply("127.0.0.9")},
        // A printer that reports what it does not have: the texts as written, the address
        // only once joined.
        {{"--status-mac", ";$(touch x)"}, "STA MAC: ;$(touch x)\r\nSTA IP: 0.0.0.0\r\n"},
        {{"--status-ip", "0x7f.0.0.74"}, statusReply("0.0.0.0")},
        {{"--joined", "--sta-ip", "127.0.0.9", "--status-ip", "0x7f.0.0.74"}, statusReply("0x7f.0.0.74")},
    };
    for (const Case& c : cases) {
        tooltest::Child sim;
        ASSERT_TRUE(start(sim, c.options)) << c.options.back() << ": " << sim.err();
        Fd link = connectTcp(port, kHost);
        ASSERT_GE(link.get(), 0);
        EXPECT_EQ(exchange(link.get(), kStatusRequest), c.reply) << c.options.back();
        EXPECT_EQ(sim.stop(), 0);
    }

    tooltest::Child padded;
    ASSERT_TRUE(start(padded, {"--status-size", "4096"})) << padded.err();
    Fd link = connectTcp(port, kHost);
    ASSERT_GE(link.get(), 0);
    const Bytes reply = exchange(link.get(), kStatusRequest);
    ASSERT_EQ(reply.size(), 4096u);
    const Bytes lines = statusReply("0.0.0.0");
    EXPECT_EQ(reply.substr(4096 - lines.size()), lines);
    for (size_t at = 0; at < 4096 - lines.size();) {
        const size_t end = reply.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(reply.compare(at, 5, "PAD: "), 0) << at;
        EXPECT_EQ(reply.find_first_not_of('.', at + 5), end) << at;
        at = end + 2;
    }
    EXPECT_EQ(padded.stop(), 0);

    // The second piece of a cut reply waits for its pause.
    tooltest::Child cut;
    ASSERT_TRUE(start(cut, {"--reply-split", "20", "--reply-pause", "60000"})) << cut.err();
    Fd slow = connectTcp(port, kHost);
    ASSERT_GE(slow.get(), 0);
    ASSERT_TRUE(sendAll(slow.get(), kStatusRequest));
    EXPECT_EQ(receive(slow.get(), 20), lines.substr(0, 20));
    EXPECT_EQ(cut.stop(), 0);
}

// Only the exact 32-byte request is answered, to its sender, from the
// printer's own address.
TEST_F(PrinterSimWifi, DiscoveryAnswersTheRequestOnly)
{
    tooltest::Child sim;
    ASSERT_TRUE(start(sim)) << sim.err();
    Fd udp = udpSocket();
    ASSERT_GE(udp.get(), 0);
    const std::string from = "discovery from 127.0.0.1:" + std::to_string(localPort(udp.get()));
    Bytes changed = kDiscovery;
    changed[26] = '\x00';
    const Bytes foreign[] = {kDiscovery.substr(0, 31), kDiscovery + Bytes(1, '\0'), changed, "",
                             Bytes(200, 'x')};
    for (const Bytes& datagram : foreign) {
        ASSERT_TRUE(sendDatagram(udp.get(), datagram, kHost, discoveryPort));
        const std::string line = sim.waitLine(from);
        EXPECT_EQ(line.rfind(
                      from + ": not the discovery request, " + std::to_string(datagram.size()) + " bytes", 0),
                  0u)
            << line;
        EXPECT_NE(line.find("; no reply"), std::string::npos) << line;
    }
    ASSERT_TRUE(sendDatagram(udp.get(), kDiscovery, kHost, discoveryPort));
    EXPECT_EQ(sim.waitLine(from), from + ": request; sent reply (116 bytes)");
    // Every reply is in the socket by the time it is logged.
    std::vector<std::string> senders;
    const std::vector<Bytes> got = receiveDatagrams(udp.get(), 10, 200, &senders);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], discoveryReply(7));
    EXPECT_EQ(senders[0], "127.0.0.7:" + std::to_string(discoveryPort));
    EXPECT_EQ(sim.stop(), 0);
}

// The datagrams a host must drop (short, foreign, naming another host) come
// in the order asked for, each once per request.
TEST_F(PrinterSimWifi, DiscoveryDatagramVariants)
{
    Bytes foreign = discoveryReply(7);
    foreign[3] = '\x02';
    struct Case
    {
        const char* send;
        std::vector<Bytes> datagrams;
        const char* logged;
    } cases[] = {
        {"short,foreign,other,reply",
         {discoveryReply(7).substr(0, 115), foreign, discoveryReply(9), discoveryReply(7)},
         "sent short (115 bytes), foreign (116 bytes), other (116 bytes), reply (116 bytes)"},
        {"none", {}, "not answered"},
    };
    for (const Case& c : cases) {
        tooltest::Child sim;
        ASSERT_TRUE(start(sim, {"--discovery-send", c.send, "--other-host", "127.0.0.9"})) << sim.err();
        Fd udp = udpSocket();
        ASSERT_TRUE(sendDatagram(udp.get(), kDiscovery, kHost, discoveryPort));
        EXPECT_NE(sim.waitLine("discovery from").find(std::string("request; ") + c.logged), std::string::npos)
            << c.send;
        EXPECT_EQ(receiveDatagrams(udp.get(), 10, 200), c.datagrams) << c.send;
        EXPECT_EQ(sim.stop(), 0);
    }
}
