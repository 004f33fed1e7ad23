// The model query's replies: the one a real printer gives and the faulty
// ones the host must cope with, cut into pieces, and their order with an echo.
#include "tests/tools/sim/SimSockets.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>

using namespace simtest;

namespace
{

const char kAddress[] = "DC:0D:30:12:34:56";

class PrinterSimQuery : public ::testing::Test
{
protected:
    tooltest::TempDir tmp;

    std::string socketPath() const { return tmp / "bt/DC-0D-30-12-34-56.sock"; }

    // Starts a Bluetooth printer of model LV-730QF; true once it listens.
    bool start(tooltest::Child& sim, const std::vector<std::string>& extra)
    {
        std::vector<std::string> args = {PRINTERSIM, "--bt-dir", tmp / "bt",      "--address",
                                         kAddress,   "--name",   "LV-730QF-3456", "--model",
                                         "LV-730QF", "--out",    tmp / "out"};
        args.insert(args.end(), extra.begin(), extra.end());
        return sim.start(args) && sim.waitLine("listening ") == "listening " + socketPath();
    }
};

// Sends data, shuts the sending side and returns all that comes back until
// the printer closes the link.
Bytes exchange(int fd, const Bytes& data)
{
    if (!sendAll(fd, data) || shutdown(fd, SHUT_WR) != 0)
        return "(send failed)";
    return receive(fd, size_t(-1));
}

} // namespace

TEST_F(PrinterSimQuery, RepliesByMode)
{
    struct Case
    {
        std::vector<std::string> options;
        Bytes reply;
        const char* logged;
    } cases[] = {
        {{}, "MDL:LV-730QF\r\n", "job 1 query MDL:LV-730QF"},
        {{"--query-reply", "full"}, "MDL:LV-730QF\r\n", "job 1 query MDL:LV-730QF"},
        {{"--query-reply", "silent"}, "", "job 1 query unanswered"},
        {{"--query-reply", "partial"}, "MDL:LV-7", "job 1 query MDL:LV-7 (no line end)"},
        {{"--query-reply", "bare"}, "LV-730QF\r\n", "job 1 query LV-730QF"},
        {{"--query-reply", "leading-crlf"}, "\r\nMDL:LV-730QF\r\n", "job 1 query \\r\\nMDL:LV-730QF"},
        // Cut pieces arrive whole and in order.
        {{"--reply-split", "4,8", "--reply-pause", "20"}, "MDL:LV-730QF\r\n", "job 1 query MDL:LV-730QF"},
        {{"--query-reply", "leading-crlf", "--reply-split", "14", "--reply-pause", "20"},
         "\r\nMDL:LV-730QF\r\n",
         "job 1 query \\r\\nMDL:LV-730QF"},
        // An echo sends the query back first, then the reply, then the rest.
        {{"--echo"}, kQuery + "MDL:LV-730QF\r\nCLS\r\n", "job 1 query MDL:LV-730QF"},
        {{"--echo", "--query-reply", "silent"}, kQuery + "CLS\r\n", "job 1 query unanswered"},
    };
    for (const Case& c : cases) {
        const std::string what = c.options.empty() ? "(default)" : c.options.back();
        tooltest::Child sim;
        ASSERT_TRUE(start(sim, c.options)) << what << ": " << sim.err();
        Fd link = connectUnix(socketPath());
        ASSERT_GE(link.get(), 0);
        EXPECT_EQ(exchange(link.get(), kQuery + "CLS\r\n"), c.reply) << what;
        EXPECT_EQ(sim.waitLine("job 1 query"), c.logged) << what;
        EXPECT_FALSE(sim.waitLine("job 1 done").empty()) << what << ": " << sim.out();
        // The query is answered, not recorded.
        EXPECT_EQ(tooltest::readFile(tmp / "out/job-001/raw.bin"), "CLS\r\n") << what;
        EXPECT_EQ(sim.stop(), 0);
    }
}

// The first piece of a cut reply leaves at once, the next only after the pause.
TEST_F(PrinterSimQuery, CutReplyWaitsBetweenItsPieces)
{
    tooltest::Child sim;
    ASSERT_TRUE(start(sim, {"--reply-split", "8", "--reply-pause", "60000"})) << sim.err();
    Fd link = connectUnix(socketPath());
    ASSERT_GE(link.get(), 0);
    ASSERT_TRUE(sendAll(link.get(), kQuery));
    EXPECT_EQ(receive(link.get(), 8), "MDL:LV-7");
    EXPECT_EQ(sim.stop(), 0);
}

// A TCP printer without a model cannot answer.
TEST_F(PrinterSimQuery, TcpPrinterWithoutModelLeavesTheQueryUnanswered)
{
    tooltest::Child sim;
    ASSERT_TRUE(sim.start({PRINTERSIM, "--tcp", "0", "--out", tmp / "out"}));
    const std::string ready = sim.waitLine("listening ");
    ASSERT_FALSE(ready.empty()) << sim.err();
    Fd link = connectTcp(std::stoi(ready.substr(10)));
    ASSERT_GE(link.get(), 0);
    EXPECT_EQ(exchange(link.get(), kQuery), "");
    EXPECT_EQ(sim.waitLine("job 1 query"), "job 1 query unanswered");
    EXPECT_EQ(sim.stop(), 0);
}
