// tspldecode as a program: job file or standard input in, label PNGs (read
// back through Qt's own PNG reader) and the command log out, exit status.
#include "tests/tools/common/ToolTest.h"

#include <gtest/gtest.h>

using tooltest::Bytes;

namespace {

const Bytes kJob = Bytes(64, '\n') +
                   "SIZE 2.0 mm, 1.0 mm\r\nGAP 0, 0\r\nREFERENCE 0,0\r\nDIRECTION 0,0\r\nOFFSET 0.0 mm\r\nCLS\r\n" +
                   tooltest::bitmapZip(0, 0, 2, 8, Bytes(16, '\x0F')) + "PRINT 1,2\r\n";

const std::vector<std::string> kLabel(8, "####....####....");  // 16 x 8 dots at 203 dpi

class TsplDecodeProgram : public ::testing::Test {
protected:
    tooltest::TempDir tmp;
};

}  // namespace

TEST_F(TsplDecodeProgram, WritesLabelsLogAndSummary) {
    for (bool fromStdin : {false, true}) {
        const std::string job = tmp / "job.tspl";
        const std::string out = tmp / (fromStdin ? "from-stdin" : "from-file") + "/labels";
        tooltest::writeFile(job, kJob);
        const auto r = fromStdin ? tooltest::run({TSPLDECODE, "--dpi", "203", "-", out}, job)
                                 : tooltest::run({TSPLDECODE, "--dpi", "203", job, out});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(tooltest::loadLabel(out + "/label-001.png"), kLabel);
        EXPECT_EQ(tooltest::loadLabel(out + "/label-002.png"), kLabel);
        EXPECT_FALSE(std::filesystem::exists(out + "/label-003.png"));
        const auto commands = tooltest::readLines(out + "/commands.txt");
        ASSERT_EQ(commands.size(), 9u);
        EXPECT_EQ(commands[0], "(64 empty lines)");
        EXPECT_EQ(commands[1], "SIZE 2.0 mm, 1.0 mm");
        EXPECT_EQ(commands[7].compare(0, 18, "BITMAP 0,0,2,8,6,<"), 0) << commands[7];
        EXPECT_EQ(commands[8], "PRINT 1,2");
        EXPECT_NE(r.out.find("labels: 2\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("label-001.png: 16 x 8 dots, 64 black"), std::string::npos) << r.out;
    }
}

// Labels printed before the error stay; the message names the byte offset.
TEST_F(TsplDecodeProgram, BrokenJobExitsWithOneAndNamesTheOffset) {
    const Bytes truncated = kJob + "BITMAP 0,0,2,8,0," + Bytes(5, '\0');
    tooltest::writeFile(tmp / "job.tspl", truncated);
    const auto r = tooltest::run({TSPLDECODE, "--dpi", "203", tmp / "job.tspl", tmp / "out"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("byte " + std::to_string(truncated.size()) + ": truncated BITMAP"), std::string::npos)
        << r.err;
    EXPECT_EQ(tooltest::loadLabel(tmp / "out/label-002.png"), kLabel);
    const auto commands = tooltest::readLines(tmp / "out/commands.txt");
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back().compare(0, 12, "error: byte "), 0) << commands.back();
}

TEST_F(TsplDecodeProgram, BadArgumentsAndMissingFile) {
    struct Case {
        std::vector<std::string> args;
        int exit;
    } cases[] = {
        {{TSPLDECODE}, 2},
        {{TSPLDECODE, "only-one"}, 2},
        {{TSPLDECODE, "--dpi", "x", "a", "b"}, 2},
        {{TSPLDECODE, "--dpi", "2400", "a", "b"}, 2},
        {{TSPLDECODE, tmp / "missing.tspl", tmp / "out"}, 1},
    };
    for (const auto& c : cases) {
        const auto r = tooltest::run(c.args);
        EXPECT_EQ(r.exitCode, c.exit) << c.args.size();
        EXPECT_FALSE(r.err.empty());
    }
}

// A 4 x 6 in label at 300 dpi: 1200 x 1800 dots, its bitmap black at the far
// right column and bottom row. The size comes from the job's SIZE line and the
// resolution given; a missing or wrong resolution is reported, never guessed.
TEST_F(TsplDecodeProgram, LabelSizeComesFromSizeAtTheGivenResolution) {
    Bytes rows(150 * 1800, '\xff');
    for (int y = 0; y < 1800; ++y) rows[size_t(y) * 150 + 149] = '\xfe';
    for (int x = 0; x < 150; ++x) rows[size_t(1799) * 150 + size_t(x)] = '\0';
    const Bytes job = "SIZE 101.6 mm, 152.4 mm\r\nCLS\r\n" + tooltest::bitmapZip(0, 0, 150, 1800, rows) + "PRINT 1\r\n";
    tooltest::writeFile(tmp / "job.tspl", job);
    struct Case {
        std::vector<std::string> dpi;
        int exit;
        const char* words;  // on standard error
        int width, height;  // of label-001.png, 0: none written
    } cases[] = {
        {{"--dpi", "300"}, 0, "", 1200, 1800},
        {{}, 1, "needs the printer resolution", 0, 0},
        {{"--dpi", "203"}, 1, "black dots outside the 812 x 1218-dot label", 812, 1218},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string out = tmp / ("out" + std::to_string(++n));
        std::vector<std::string> args = {TSPLDECODE};
        args.insert(args.end(), c.dpi.begin(), c.dpi.end());
        args.insert(args.end(), {tmp / "job.tspl", out});
        const auto r = tooltest::run(args);
        EXPECT_EQ(r.exitCode, c.exit) << n << ": " << r.err;
        EXPECT_NE(r.err.find(c.words), std::string::npos) << n << ": " << r.err;
        const auto label = tooltest::loadLabel(out + "/label-001.png");
        ASSERT_EQ(int(label.size()), c.height) << n;
        if (c.height == 0) continue;
        EXPECT_EQ(int(label[0].size()), c.width) << n;
        if (c.exit == 0) {
            EXPECT_EQ(label[0].back(), '#');
            EXPECT_EQ(label.back(), std::string(1200, '#'));
        }
    }
    // Without a resolution the refusal says how to give one.
    const auto r = tooltest::run({TSPLDECODE, tmp / "job.tspl", tmp / "out-hint"});
    EXPECT_NE(r.err.find("--dpi"), std::string::npos) << r.err;
}
