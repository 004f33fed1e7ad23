// printersim over real sockets: loopback TCP and Unix sockets in a temporary
// folder. Every wait is bounded.
#include "tests/tools/sim/SimSockets.h"

#include <gtest/gtest.h>

using tooltest::Bytes;

namespace {

using namespace simtest;

// The stem is the address with dashes for colons; the socket and description files are named after
// it.
const char kAddress[] = "DC:0D:30:12:34:56";
const char kStem[] = "DC-0D-30-12-34-56";

class PrinterSim : public ::testing::Test {
protected:
    // tmp is removed with the fixture, taking out/ and bt/ with it; sim is the simulator that
    // startTcp or startBt runs.
    tooltest::TempDir tmp;
    tooltest::Child sim;
    std::string out() const { return tmp / "out"; }
    // Job folders are numbered with three digits: job(4) gives out/job-004.
    std::string job(int n) const {
        char name[16];
        std::snprintf(name, sizeof name, "/job-%03d", n);
        return out() + name;
    }
    std::string btDir() const { return tmp / "bt"; }
    std::string socketPath() const { return btDir() + "/" + kStem + ".sock"; }
    std::string descriptionPath() const { return btDir() + "/" + kStem + ".json"; }

    // Starts a TCP printer on a free port; returns the port, 0 on failure.
    int startTcp(std::vector<std::string> extra = {}) {
        // "--tcp 0" asks for a free port, which the simulator then announces.
        std::vector<std::string> args = {PRINTERSIM, "--tcp", "0", "--out", out()};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!sim.start(args)) return 0;
        // With --off the announcement starts "off " instead of "listening "; the port follows the
        // first space, so "listening 40123" gives 40123, and an empty line (exit or timeout) gives
        // 0.
        const std::string line = sim.waitLine(extra.end() != std::find(extra.begin(), extra.end(), "--off") ? "off " : "listening ");
        return line.empty() ? 0 : std::atoi(line.c_str() + line.find(' ') + 1);
    }

    // Starts a Bluetooth printer; true once it is ready.
    bool startBt(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {PRINTERSIM,      "--bt-dir", btDir(),     "--address", kAddress,
                                         "--name",        "LV-730QF-3456", "--model", "LV-730QF", "--out",
                                         out()};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!sim.start(args)) return false;
        const bool off = std::find(extra.begin(), extra.end(), "--off") != extra.end();
        // Ready means the announced line names exactly this fixture's socket path.
        return sim.waitLine(off ? "off " : "listening ") == (off ? "off " : "listening ") + socketPath();
    }
};

}  // namespace

TEST_F(PrinterSim, TcpRecordsEachConnectionAsOneJob) {
    const int port = startTcp({"--jobs", "2"});
    ASSERT_GT(port, 0) << sim.err();
    // The SIZE line is 21 bytes with its CRLF, so FEED begins at byte 21, the offset the failure
    // names below.
    const Bytes broken = "SIZE 2.0 mm, 1.0 mm\r\nFEED 3\r\n";
    for (const Bytes& data : {sampleJob(), broken}) {
        // c is closed at the end of each pass, which ends that link and its job.
        Fd c = connectTcp(port);
        ASSERT_GE(c.get(), 0);
        ASSERT_TRUE(sendAll(c.get(), data));
    }
    // With --jobs 2 the simulator ends by itself once both links are closed.
    ASSERT_EQ(sim.wait(), 0) << sim.err();
    // raw.bin holds exactly what was received, padding included.
    EXPECT_EQ(tooltest::readFile(job(1) + "/raw.bin"), sampleJob());
    EXPECT_EQ(tooltest::loadLabel(job(1) + "/label-001.png"), kLabel);
    EXPECT_EQ(tooltest::loadLabel(job(1) + "/label-002.png"), kLabel);
    EXPECT_EQ(tooltest::readLines(job(1) + "/commands.txt").back(), "PRINT 1,2");
    // The report counts the bytes received and the two labels from PRINT 1,2.
    EXPECT_NE(sim.out().find("job 1 done: " + std::to_string(sampleJob().size()) + " bytes, 2 labels\n"),
              std::string::npos)
        << sim.out();
    EXPECT_NE(sim.out().find("job 1 label " + job(1) + "/label-002.png\n"), std::string::npos) << sim.out();

    EXPECT_EQ(tooltest::readFile(job(2) + "/raw.bin"), broken);
    // A failed job still keeps its raw bytes and reports the count and the offset of the unknown
    // command.
    EXPECT_NE(sim.out().find("job 2 failed: " + std::to_string(broken.size()) + " bytes, 0 labels; byte 21: unknown command"),
              std::string::npos)
        << sim.out();
    // The failure also ends commands.txt, as a line starting "error: byte 21".
    EXPECT_EQ(tooltest::readLines(job(2) + "/commands.txt").back().compare(0, 14, "error: byte 21"), 0);
}

TEST_F(PrinterSim, BluetoothDescriptionFollowsTheOptions) {
    struct Case {
        std::vector<std::string> options;
        const char* paired;
        const char* connected;
        const char* off;
    } cases[] = {
        {{}, "true", "false", "false"},
        {{"--paired", "no", "--connected", "yes"}, "false", "true", "false"},
        {{"--off"}, "true", "false", "true"},
    };
    for (const Case& c : cases) {
        tooltest::Child printer;
        // A lower-case address and a name with quotes check that the description writes the
        // address in capitals and escapes the quotes for JSON.
        std::vector<std::string> args = {PRINTERSIM, "--bt-dir", btDir(), "--address", "dc:0d:30:12:34:56", "--name",
                                         "LV-730QF \"3456\"", "--model", "LV-730QF", "--out", out()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ASSERT_TRUE(printer.start(args));
        // Waiting for the announcement makes sure the description has been written before it is
        // read.
        ASSERT_FALSE(printer.waitLine(c.off == std::string("true") ? "off " : "listening ").empty()) << printer.err();
        // Keys in alphabetical order with a two-space indent; the socket is named relative to the
        // bt folder.
        const std::vector<std::string> expected = {
            "{",
            "  \"address\": \"DC:0D:30:12:34:56\",",
            std::string("  \"connected\": ") + c.connected + ",",
            "  \"model\": \"LV-730QF\",",
            "  \"name\": \"LV-730QF \\\"3456\\\"\",",
            std::string("  \"off\": ") + c.off + ",",
            std::string("  \"paired\": ") + c.paired + ",",
            "  \"socket\": \"DC-0D-30-12-34-56.sock\"",
            "}",
        };
        EXPECT_EQ(tooltest::readLines(descriptionPath()), expected);
        // Stopped with SIGTERM, the printer must exit with 0.
        ASSERT_EQ(printer.stop(), 0);
        // The printer leaves nothing behind.
        EXPECT_FALSE(std::filesystem::exists(descriptionPath()));
        EXPECT_FALSE(std::filesystem::exists(socketPath()));
    }
}

// The model query is answered however it is split, and is not recorded.
TEST_F(PrinterSim, BluetoothAnswersTheModelQuery) {
    ASSERT_TRUE(startBt()) << sim.err();
    const Bytes reply = "MDL:LV-730QF\r\n";
    // The whole query in one send, then split after 3 and after 55 bytes; each link opens a job of
    // its own, so the counter follows the job numbers and the query-and-job link below is job 4.
    size_t splits[] = {kQuery.size(), 3, 55};
    int jobs = 0;
    for (size_t split : splits) {
        Fd c = connectUnix(socketPath());
        ASSERT_GE(c.get(), 0);
        ++jobs;
        ASSERT_TRUE(sendAll(c.get(), kQuery.substr(0, split)));
        if (split < kQuery.size()) {
            // The rest of the query follows once the printer has the first part.
            ASSERT_FALSE(sim.waitLine("job " + std::to_string(jobs) + " open").empty());
            ASSERT_TRUE(sendAll(c.get(), kQuery.substr(split)));
        }
        EXPECT_EQ(receive(c.get(), reply.size()), reply) << split;
    }
    // A query, then a job, on one link: the job is recorded without the query.
    Fd c = connectUnix(socketPath());
    ASSERT_GE(c.get(), 0);
    ASSERT_TRUE(sendAll(c.get(), kQuery));
    EXPECT_EQ(receive(c.get(), reply.size()), reply);
    ASSERT_TRUE(sendAll(c.get(), sampleJob()));
    // waitLine returns each line only once, so two calls wait for two different label lines, one
    // per copy.
    ASSERT_FALSE(sim.waitLine("job 4 label").empty());
    ASSERT_FALSE(sim.waitLine("job 4 label").empty());
    // Closing the link ends job 4; its count includes the query's bytes although raw.bin keeps
    // only the job.
    c.reset();
    ASSERT_FALSE(sim.waitLine("job 4 done: " + std::to_string(kQuery.size() + sampleJob().size()) + " bytes, 2 labels").empty())
        << sim.out();
    EXPECT_EQ(tooltest::readFile(job(4) + "/raw.bin"), sampleJob());
    EXPECT_EQ(tooltest::loadLabel(job(4) + "/label-002.png"), kLabel);
    // The first link sent only the query, so its job recorded nothing.
    EXPECT_EQ(tooltest::readFile(job(1) + "/raw.bin"), "");
    EXPECT_EQ(sim.stop(), 0);
}

// Labels appear while the link stays open, as with the print proxy's link.
TEST_F(PrinterSim, BluetoothPrintsWhileTheLinkStaysUp) {
    ASSERT_TRUE(startBt()) << sim.err();
    Fd c = connectUnix(socketPath());
    ASSERT_GE(c.get(), 0);
    ASSERT_TRUE(sendAll(c.get(), sampleJob()));
    // The first sample gives labels 1 and 2; the second, sent while the link stays open, must give
    // 3 and 4 in the same job.
    ASSERT_FALSE(sim.waitLine("job 1 label " + job(1) + "/label-002.png").empty()) << sim.out();
    EXPECT_EQ(tooltest::loadLabel(job(1) + "/label-002.png"), kLabel);
    ASSERT_TRUE(sendAll(c.get(), sampleJob()));
    ASSERT_FALSE(sim.waitLine("job 1 label " + job(1) + "/label-004.png").empty()) << sim.out();
    EXPECT_EQ(sim.stop(), 0);
    // One link, one job: both samples end up in a single raw.bin.
    EXPECT_EQ(tooltest::readFile(job(1) + "/raw.bin"), sampleJob() + sampleJob());
}

// Switched off: the description stays, but nothing answers on the socket.
TEST_F(PrinterSim, SwitchedOffBluetoothPrinterRefusesConnections) {
    ASSERT_TRUE(startBt({"--off"})) << sim.err();
    EXPECT_TRUE(std::filesystem::exists(descriptionPath()));
    // errno is cleared so the check sees what connect left.
    errno = 0;
    EXPECT_LT(connectUnix(socketPath()).get(), 0);
    // Refused rather than "no such file": the socket path is there, but nothing accepts on it.
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(sim.stop(), 0);
}

TEST_F(PrinterSim, SwitchedOffTcpPrinterRefusesConnections) {
    const int port = startTcp({"--off"});
    ASSERT_GT(port, 0) << sim.err();
    errno = 0;
    EXPECT_LT(connectTcp(port).get(), 0);
    // The port was announced, but connecting to it is refused.
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(sim.stop(), 0);
}

TEST_F(PrinterSim, EchoSendsEveryByteBack) {
    ASSERT_TRUE(startBt({"--echo"})) << sim.err();
    Fd c = connectUnix(socketPath());
    ASSERT_GE(c.get(), 0);
    const Bytes data = sampleJob();
    ASSERT_TRUE(sendAll(c.get(), data));
    EXPECT_EQ(receive(c.get(), data.size()), data);
    // The query comes back too, followed by its answer.
    ASSERT_TRUE(sendAll(c.get(), kQuery));
    const Bytes expected = kQuery + "MDL:LV-730QF\r\n";
    EXPECT_EQ(receive(c.get(), expected.size()), expected);
    EXPECT_EQ(sim.stop(), 0);
}

// The link closes after exactly N bytes; the printer takes the next link.
TEST_F(PrinterSim, DropAfterClosesTheLinkAfterNBytes) {
    // Two samples are well over 100 bytes, so each link is cut in the middle of a job; the second
    // pass shows that the printer takes a new link after a drop.
    const int port = startTcp({"--drop-after", "100"});
    ASSERT_GT(port, 0) << sim.err();
    const Bytes data = sampleJob() + sampleJob();
    for (int n = 1; n <= 2; ++n) {
        Fd c = connectTcp(port);
        ASSERT_GE(c.get(), 0);
        sendAll(c.get(), data);  // may fail once the printer has closed the link
        EXPECT_TRUE(closedByPeer(c.get())) << n;
        const std::string end = sim.waitLine("job " + std::to_string(n) + " failed");
        // rfind from position 0 tests for a prefix; the reason after the last "; " is not checked.
        EXPECT_EQ(end.rfind("job " + std::to_string(n) + " failed: 100 bytes, 0 labels; dropped after 100 bytes; ", 0), 0u)
            << end;
        EXPECT_EQ(tooltest::readFile(job(n) + "/raw.bin"), data.substr(0, 100));
    }
    EXPECT_EQ(sim.stop(), 0);
}

// A slow link records everything, and no faster than its rate: its allowance
// starts empty when the link is accepted, so 400 bytes at 200 bytes per second
// take at least 2 s, however fast the machine (a lower bound only).
TEST_F(PrinterSim, SlowLinkReadsAtMostItsRate) {
    ASSERT_TRUE(startBt({"--bytes-per-second", "200"})) << sim.err();
    Bytes data = sampleJob();
    // Padded with newlines to exactly 400 bytes, which at 200 bytes per second is 2 s.
    data += Bytes(400 - data.size(), '\n');
    ASSERT_EQ(data.size(), 400u);
    Fd c = connectUnix(socketPath());
    ASSERT_GE(c.get(), 0);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(sendAll(c.get(), data));
    // Closing at once lets the job end as soon as all 400 bytes have been read.
    c.reset();
    ASSERT_FALSE(sim.waitLine("job 1 done: 400 bytes, 2 labels").empty()) << sim.out();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 1.9);
    EXPECT_EQ(tooltest::readFile(job(1) + "/raw.bin"), data);
    EXPECT_EQ(sim.stop(), 0);
}

// A printer that never reads: the sender's buffers fill up and nothing is
// recorded, and a query gets no answer.
TEST_F(PrinterSim, NoReadLeavesEverythingUnread) {
    ASSERT_TRUE(startBt({"--no-read"})) << sim.err();
    Fd c = connectUnix(socketPath());
    ASSERT_GE(c.get(), 0);
    ASSERT_TRUE(sendAll(c.get(), kQuery));
    ASSERT_FALSE(sim.waitLine("job 1 open").empty());
    // 64 KiB blocks are sent without blocking until the buffers are full; at most 1000 tries, so a
    // link that never fills fails the test instead of looping on.
    const Bytes block(65536, 'x');
    bool full = false;
    for (int i = 0; i < 1000 && !full; ++i) {
        const ssize_t n = send(c.get(), block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        full = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    EXPECT_TRUE(full);
    EXPECT_EQ(sim.stop(), 0);
    // Stopped after all that sending, the job still recorded no byte.
    EXPECT_EQ(tooltest::readFile(job(1) + "/raw.bin"), "");
    // Closed by the printer without a word: no answer to the query.
    EXPECT_EQ(receive(c.get(), 1), "");
}

TEST_F(PrinterSim, SignalsEndItCleanly) {
    for (int signal : {SIGTERM, SIGINT}) {
        tooltest::Child printer;
        ASSERT_TRUE(printer.start({PRINTERSIM, "--bt-dir", btDir(), "--address", kAddress, "--name", "P", "--model",
                                   "M", "--out", out()}));
        ASSERT_FALSE(printer.waitLine("listening ").empty()) << printer.err();
        // An open link does not keep it from ending; the link's job is closed and reported.
        Fd c = connectUnix(socketPath());
        ASSERT_GE(c.get(), 0);
        // A command without its CRLF leaves the job open in the middle of a command when the
        // signal comes.
        ASSERT_TRUE(sendAll(c.get(), "SIZE 2.0 mm"));
        ASSERT_FALSE(printer.waitLine("job 1 open").empty());
        EXPECT_EQ(printer.stop(signal), 0) << signal;
        // Ended mid-command, the job may be reported as done or as failed; either counts.
        const bool reported = printer.out().find("job 1 done") != std::string::npos ||
                              printer.out().find("job 1 failed") != std::string::npos;
        EXPECT_TRUE(reported) << printer.out();
        EXPECT_FALSE(std::filesystem::exists(socketPath()));
        EXPECT_FALSE(std::filesystem::exists(descriptionPath()));
    }
}

TEST_F(PrinterSim, LeftoverSocketIsReplacedButALiveOneIsNot) {
    ASSERT_TRUE(startBt()) << sim.err();
    tooltest::Child second;
    ASSERT_TRUE(second.start({PRINTERSIM, "--bt-dir", btDir(), "--address", kAddress, "--name", "P", "--model", "M",
                              "--out", out()}));
    // While the first printer lives, a second on the same address exits 1, naming "another
    // printer".
    EXPECT_EQ(second.wait(), 1);
    EXPECT_NE(second.err().find("another printer"), std::string::npos) << second.err();
    // Killed without cleaning up, the first leaves its socket; a new one takes it over.
    ASSERT_EQ(sim.stop(SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(std::filesystem::exists(socketPath()));
    tooltest::Child third;
    ASSERT_TRUE(third.start({PRINTERSIM, "--bt-dir", btDir(), "--address", kAddress, "--name", "P", "--model", "M",
                             "--out", out()}));
    ASSERT_FALSE(third.waitLine("listening ").empty()) << third.err();
    Fd c = connectUnix(socketPath());
    ASSERT_GE(c.get(), 0);
    ASSERT_TRUE(sendAll(c.get(), kQuery));
    // 7 bytes is "MDL:M\r\n" for model M; the answer shows that the third printer took over the
    // leftover socket path.
    EXPECT_EQ(receive(c.get(), 7), "MDL:M\r\n");
    EXPECT_EQ(third.stop(), 0);
}

TEST_F(PrinterSim, BadCommandLines) {
    const std::string o = out();
    // The errors: no --out, a port over 65535, TCP and Bluetooth together, an address of five
    // groups, no name, a paired value other than yes or no, a newline in the name, a zero rate and
    // an unknown option.
    struct Case {
        std::vector<std::string> args;
        int exit;
    } cases[] = {
        {{PRINTERSIM, "--help"}, 0},
        {{PRINTERSIM}, 2},
        {{PRINTERSIM, "--tcp", "0"}, 2},
        {{PRINTERSIM, "--tcp", "70000", "--out", o}, 2},
        {{PRINTERSIM, "--tcp", "0", "--bt-dir", o, "--out", o}, 2},
        {{PRINTERSIM, "--bt-dir", o, "--address", "DC:0D:30:12:34", "--name", "n", "--model", "m", "--out", o}, 2},
        {{PRINTERSIM, "--bt-dir", o, "--address", kAddress, "--model", "m", "--out", o}, 2},
        {{PRINTERSIM, "--bt-dir", o, "--address", kAddress, "--name", "n", "--model", "m", "--paired", "maybe", "--out", o}, 2},
        {{PRINTERSIM, "--bt-dir", o, "--address", kAddress, "--name", "a\nb", "--model", "m", "--out", o}, 2},
        {{PRINTERSIM, "--tcp", "0", "--out", o, "--bytes-per-second", "0"}, 2},
        {{PRINTERSIM, "--tcp", "0", "--out", o, "--frobnicate"}, 2},
    };
    for (const Case& c : cases) {
        const auto r = tooltest::run(c.args);
        EXPECT_EQ(r.exitCode, c.exit) << c.args.back();
        // --help answers on standard output with 0, each error on standard error with 2; the last
        // argument labels the failing case.
        EXPECT_FALSE((c.exit ? r.err : r.out).empty()) << c.args.back();
    }
}
