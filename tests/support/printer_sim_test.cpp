// The printer simulator launcher (PrinterSim.h): each kind of printer ready with its ports,
// switched off from the start, its lines read in order and searched without being consumed,
// a job's bytes, the power switch, a start that fails, and the end.
#include "tests/support/PrinterSim.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

namespace
{

using veltest::PrinterSim;

const char kAddress[] = "DC:0D:30:12:34:91";

// Sends bytes to 127.0.0.1:port on a link of its own, then ends the link.
bool send(int port, const std::string& bytes)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0
                && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    ::close(fd);
    return sent;
}

TEST(PrinterSimTest, EachKindIsReadyWithItsPorts)
{
    veltest::TempFolder folder("velsim-test");
    struct Case
    {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::string> more;
        const char* ready; // how the ready line begins
        bool port, discovery;
    };
    const Case cases[] = {
        {"tcp", PrinterSim::tcp(), {}, "listening ", true, false},
        {"bluetooth", PrinterSim::bluetooth(folder.path(), kAddress), {}, "listening /", false, false},
        {"bluetooth off", PrinterSim::bluetooth(folder.path(), kAddress), {"--off"}, "off /", false, false},
        {"wifi", PrinterSim::wifi("127.0.0.91"), {}, "listening 127.0.0.91:", true, true},
    };
    for (const Case& c : cases) {
        PrinterSim sim;
        ASSERT_TRUE(sim.start(c.options, folder / (std::string("out-") + c.name), c.more))
            << c.name << sim.log();
        EXPECT_TRUE(sim.running()) << c.name;
        EXPECT_EQ(sim.readyLine().rfind(c.ready, 0), 0u) << c.name << ": " << sim.readyLine();
        EXPECT_EQ(sim.port() > 0, c.port) << c.name << ": " << sim.readyLine();
        EXPECT_EQ(sim.discoveryPort() > 0, c.discovery) << c.name << ": " << sim.readyLine();
        if (c.discovery) {
            EXPECT_NE(sim.discoveryPort(), sim.port());
            EXPECT_NE(sim.readyLine().find(" discovery 127.0.0.91:" + std::to_string(sim.discoveryPort())),
                      std::string::npos);
        }
        sim.stop();
        EXPECT_FALSE(sim.running()) << c.name;
    }
}

TEST(PrinterSimTest, LinesInOrderAJobsBytesAndThePowerSwitch)
{
    veltest::TempFolder folder("velsim-test");
    PrinterSim sim;
    ASSERT_TRUE(sim.start(PrinterSim::tcp(), folder / "out")) << sim.log();
    EXPECT_EQ(sim.outDir(), folder / "out");
    const std::string job = "\nSIZE 2.0 mm, 1.0 mm\r\nCLS\r\n";
    ASSERT_TRUE(send(sim.port(), job));
    ASSERT_TRUE(send(sim.port(), job + job));
    EXPECT_EQ(sim.waitLine("job 1 done"), "job 1 done: " + std::to_string(job.size()) + " bytes, 0 labels");
    EXPECT_EQ(sim.waitLine("done"), "job 2 done: " + std::to_string(2 * job.size()) + " bytes, 0 labels");
    // What was matched is not matched again; a search of the whole output consumes nothing.
    EXPECT_TRUE(sim.waitLine("job 1 done", 200).empty());
    EXPECT_TRUE(sim.says("job 1 done"));
    EXPECT_FALSE(sim.says("job 3", 100));
    EXPECT_EQ(sim.job(1), job);
    EXPECT_EQ(sim.job(2), job + job);
    EXPECT_EQ(sim.job(3), "");

    sim.signal(SIGUSR1);
    EXPECT_TRUE(sim.waitFor("power off"));
    sim.signal(SIGUSR2);
    EXPECT_TRUE(sim.waitFor("power on"));
    EXPECT_NE(sim.out().find("power on"), std::string::npos);
}

TEST(PrinterSimTest, AStartThatFailsSaysWhy)
{
    veltest::TempFolder folder("velsim-test");
    PrinterSim sim;
    EXPECT_FALSE(sim.start(PrinterSim::tcp(), folder / "out", {"--frobnicate"}));
    EXPECT_FALSE(sim.log().empty());
    EXPECT_FALSE(sim.running());
    EXPECT_EQ(sim.port(), 0);
}

} // namespace
