// A tiny hostile job cannot make the simulator allocate more than a few label
// canvases: its peak memory (VmHWM, read while it still runs) stays small.
#include "tests/tools/sim/SimSockets.h"

#include <gtest/gtest.h>

#include <QImage>

#include <fstream>

using namespace simtest;

namespace
{

// The process' peak resident size in KiB, -1 when it cannot be read.
long peakKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmHWM:") == 0)
            return std::stol(line.substr(6));
    return -1;
}

// The largest label at 203 dpi, 8.5 x 50 in, one byte per dot.
constexpr long kCanvasKiB = 1726L * 10150 / 1024;

class PrinterSimBounds : public ::testing::Test
{
protected:
    tooltest::TempDir tmp;
    tooltest::Child sim;

    int start()
    {
        if (!sim.start({PRINTERSIM, "--tcp", "0", "--out", tmp / "out"}))
            return 0;
        const std::string ready = sim.waitLine("listening ");
        return ready.empty() ? 0 : std::stoi(ready.substr(10));
    }
    // Sends one job on its own link and returns the simulator's end line for it.
    std::string print(int port, int number, const Bytes& job)
    {
        Fd link = connectTcp(port);
        if (link.get() < 0 || !sendAll(link.get(), job))
            return "(not sent)";
        link.reset();
        const std::string prefix = "job " + std::to_string(number) + " ";
        for (std::string line; !(line = sim.waitLine(prefix)).empty();)
            if (line.find(" done: ") != std::string::npos || line.find(" failed: ") != std::string::npos)
                return line;
        return "(no end line)";
    }
};

} // namespace

TEST_F(PrinterSimBounds, TinyHostileJobsAllocateNoCanvas)
{
    const int port = start();
    ASSERT_GT(port, 0) << sim.err();
    struct Case
    {
        Bytes job;
        const char* words; // in the end line
    } cases[] = {
        // 39 bytes asking for a 4100 mm label: once 2.4 GB.
        {"SIZE 4100 mm, 4100 mm\r\nCLS\r\nPRINT 1,1\r\n", "larger than a label printer takes"},
        {"SIZE 8.5, 4100 mm\r\nCLS\r\nPRINT 9999\r\n", "larger than a label printer takes"},
        {"BITMAP 0,0,4096,32768,6,", "too large for any label"},
        // Without SIZE, bitmaps far off the largest label grow nothing.
        {"BITMAP 30000,30000,1,1,0," + Bytes(1, '\0') + "\r\nPRINT 1\r\n", "nothing to print"},
        {"REFERENCE 32768,0\r\nBITMAP 32768,0,1,1,0," + Bytes(1, '\0') + "\r\nPRINT 1\r\n",
         "nothing to print"},
    };
    int number = 0;
    for (const Case& c : cases) {
        const std::string end = print(port, ++number, c.job);
        EXPECT_NE(end.find(c.words), std::string::npos) << end;
        EXPECT_NE(end.find(" failed: "), std::string::npos) << end;
    }
    // The refusals are in the job's log too.
    EXPECT_EQ(tooltest::readLines(tmp / "out/job-001/commands.txt").back().compare(0, 13, "error: byte 0"),
              0);
    const long peak = peakKiB(sim.pid());
    ASSERT_GT(peak, 0);
    EXPECT_LT(peak, kCanvasKiB) << "peak " << peak << " KiB";
    EXPECT_EQ(sim.stop(), 0);
}

// The largest label it takes costs the canvas, the printed copy and the PNG's
// buffers: a few canvases, however many copies are asked for.
TEST_F(PrinterSimBounds, LargestLabelCostsAFewCanvases)
{
    const int port = start();
    ASSERT_GT(port, 0) << sim.err();
    const std::string end = print(port, 1, "SIZE 8.5, 50\r\nCLS\r\nPRINT 1,3\r\n");
    EXPECT_NE(end.find("done: 30 bytes, 3 labels"), std::string::npos) << end;
    const QImage label(QString::fromStdString(tmp / "out/job-001/label-003.png"));
    EXPECT_EQ(label.width(), 1726);
    EXPECT_EQ(label.height(), 10150);
    const long peak = peakKiB(sim.pid());
    ASSERT_GT(peak, 0);
    EXPECT_LT(peak, 4 * kCanvasKiB) << "peak " << peak << " KiB";
    EXPECT_EQ(sim.stop(), 0);
}
