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
        const auto r = fromStdin ? tooltest::run({TSPLDECODE, "-", out}, job) : tooltest::run({TSPLDECODE, job, out});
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
    const auto r = tooltest::run({TSPLDECODE, tmp / "job.tspl", tmp / "out"});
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
        {{TSPLDECODE, tmp / "missing.tspl", tmp / "out"}, 1},
    };
    for (const auto& c : cases) {
        const auto r = tooltest::run(c.args);
        EXPECT_EQ(r.exitCode, c.exit) << c.args.size();
        EXPECT_FALSE(r.err.empty());
    }
}
