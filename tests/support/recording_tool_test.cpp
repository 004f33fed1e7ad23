// The recording tools (RecordingTool.h) run as programs: every run's arguments come back
// exactly, whatever they hold, also from runs at the same time; answers, run numbers, the
// folder's places and what is left behind; and the build's recording blueutil writer.
#include "tests/support/ChildProcess.h"
#include "tests/support/RecordingTool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using veltest::RecordingTools;
using veltest::ToolArgs;

// Runs the tool as argv[0] followed by args, in the given environment (the test's own by default)
// and with a 20-second deadline, so a tool that hangs ends the run instead of the test.
veltest::ChildResult run(const std::string& tool, const ToolArgs& args,
                         const std::vector<std::string>& env = veltest::currentEnvironment())
{
    ToolArgs argv{tool};
    argv.insert(argv.end(), args.begin(), args.end());
    veltest::ChildOptions options;
    options.env = env;
    options.deadlineMs = 20000;
    return veltest::runChild(argv, options);
}

TEST(RecordingToolTest, EveryRunsArgumentsComeBackExactly)
{
    // The cases cover no arguments, empty words, spaces at either end, shell quoting and expansion
    // characters, option-like words, and UTF-8 bytes with a tab; each must come back byte for
    // byte, so any splitting, quoting or expansion on the recording side shows as a mismatch.
    const std::vector<ToolArgs> cases = {
        {},
        {""},
        {"", ""},
        {"--info", "AA:BB:CC:DD:EE:FF"},
        {"two words", " lead", "trail "},
        {"'q\"uo`te$(x)\\", "$HOME", "*", "%s %1"},
        {"-n", "-e", "--", "-"},
        {"p\xC3\xA4ss w\xC3\xB6rd \xE4\xB8\xAD", "tab\tin"},
    };
    // OffPath keeps the tools' folder off PATH, so every run here names the tool by the full path
    // that add returned.
    RecordingTools tools(RecordingTools::OffPath);
    const std::string tool = tools.add("probe", "exit 0");
    for (const ToolArgs& args : cases)
        ASSERT_TRUE(run(tool, args).ok());
    // One ToolArgs per run, in the order of the runs; the run with no arguments must still appear,
    // as an empty entry.
    EXPECT_EQ(tools.runs("probe"), cases);
    // qtRuns gives the same record as QStringLists; value(4) is the fifth case, the one with
    // spaces at its ends.
    EXPECT_EQ(tools.qtRuns("probe").value(4), QStringList({"two words", " lead", "trail "}));
    // Clearing empties only this tool's record.
    tools.clear("probe");
    EXPECT_TRUE(tools.runs("probe").empty());
}

TEST(RecordingToolTest, AnswersExactlyWithTheStatusAndSeesItsRunNumber)
{
    struct Case
    {
        const char* name;
        std::string output;
        int status;
    };
    const Case cases[] = {
        {"nothing", "", 0},
        {"one line", "address: aa-bb\n", 0},
        {"no final feed, a failure", "partial", 3},
        {"shell words and a line EOF", "$(false) `x` 'q'\nEOF\n\n", 1},
    };
    RecordingTools tools(RecordingTools::OffPath);
    for (const Case& c : cases) {
        // Each case writes the "answer" tool anew with its own output and status; the count of
        // four below shows that the runs of every version land in one record.
        const veltest::ChildResult r = run(tools.answer("answer", c.output, c.status), {"x"});
        EXPECT_EQ(r.exitCode, c.status) << c.name;
        // Byte for byte: "partial" gets no newline added, and "$(false)", the backticks and a line
        // reading EOF come out as written, not expanded or cut short.
        EXPECT_EQ(r.out, c.output) << c.name;
    }
    EXPECT_EQ(tools.runs("answer").size(), 4u);

    // The body sees the run's number in $N, counting from 1 for this tool, so three runs print run
    // 1, run 2 and run 3.
    const std::string counter = tools.add("counter", "echo \"run $N\"");
    for (const char* expected : {"run 1\n", "run 2\n", "run 3\n"})
        EXPECT_EQ(run(counter, {}).out, expected);
}

TEST(RecordingToolTest, WordsRecordedAheadOfTheArguments)
{
    RecordingTools tools(RecordingTools::OffPath);
    // The third argument is evaluated in each run and its words are recorded ahead of the
    // arguments; here that is the quoted "$LC_ALL".
    const std::string tool = tools.add("nmcli", "exit 0", "\"$LC_ALL\"");
    ASSERT_TRUE(
        run(tool, {"-t", "device"}, veltest::withEnv(veltest::currentEnvironment(), "LC_ALL=C")).ok());
    ASSERT_TRUE(run(tool, {"list"}, veltest::withoutEnv(veltest::currentEnvironment(), "LC_ALL")).ok());
    // With LC_ALL=C the first run records C before -t device; with LC_ALL removed the quoted
    // expansion still records one empty word rather than none.
    EXPECT_EQ(tools.runs("nmcli"), std::vector<ToolArgs>({{"C", "-t", "device"}, {"", "list"}}));
}

TEST(RecordingToolTest, RunsAtTheSameTimeKeepTheirLinesWhole)
{
    RecordingTools tools(RecordingTools::OffPath);
    // Eight children run at once, each with its index and 2000 copies of its own letter, so a
    // record line torn or mixed with another run's shows as a wrong count, a bad index or a mixed
    // string.
    const std::string tool = tools.add("busy", "exit 0");
    std::vector<std::unique_ptr<veltest::ChildProcess>> children;
    for (int i = 0; i < 8; ++i) {
        children.push_back(std::make_unique<veltest::ChildProcess>());
        ASSERT_TRUE(children.back()->start({tool, std::to_string(i), std::string(2000, char('a' + i))}));
    }
    for (auto& child : children)
        EXPECT_TRUE(child->wait().ok());
    // Concurrent runs finish in no fixed order, so each record is matched by the index it carries,
    // not by its place.
    const std::vector<ToolArgs> runs = tools.runs("busy");
    ASSERT_EQ(runs.size(), 8u);
    std::vector<bool> seen(8, false);
    for (const ToolArgs& args : runs) {
        ASSERT_EQ(args.size(), 2u);
        // A mangled index makes stoi throw, which fails the test.
        const int i = std::stoi(args[0]);
        EXPECT_EQ(args[1], std::string(2000, char('a' + i)));
        seen[size_t(i)] = true;
    }
    // Every index from 0 to 7 must appear; a lost run paired with a doubled one gives eight
    // records but leaves a gap here.
    EXPECT_EQ(seen, std::vector<bool>(8, true));
}

TEST(RecordingToolTest, PlacesOnPathAndLeavesNothingBehind)
{
    const std::string before = std::getenv("PATH");
    std::string dir;
    {
        // Built without OffPath, the tools put their folder in front of PATH while they live and
        // restore PATH when they go.
        RecordingTools tools;
        dir = tools.dir();
        EXPECT_EQ(std::string(std::getenv("PATH")), dir + ":" + before);
        tools.answer("lpadmin", "fake\n");
        veltest::ChildOptions options;
        // searchPath makes runChild look "lpadmin" up through PATH, which now starts with the
        // tools' folder.
        options.searchPath = true;
        EXPECT_EQ(veltest::runChild({"lpadmin"}, options).out, "fake\n");
    }
    EXPECT_EQ(std::string(std::getenv("PATH")), before);
    EXPECT_FALSE(fs::exists(dir));

    {
        // OffPath leaves PATH as it was, yet the tools still make a folder of their own and remove
        // it.
        RecordingTools apart(RecordingTools::OffPath);
        EXPECT_EQ(std::string(std::getenv("PATH")), before);
        dir = apart.dir();
    }
    EXPECT_FALSE(fs::exists(dir));

    // In a folder that exists, only what it wrote goes.
    veltest::TempFolder folder("velfake-test");
    std::ofstream(folder / "VelProxyPrint") << "x";
    {
        // Given a folder that exists, the tools write into it and on destruction remove only their
        // own files, leaving the file already there.
        RecordingTools beside(folder.path());
        ASSERT_TRUE(run(beside.answer("blueutil", ""), {"--paired"}).ok());
        // Each tool's runs are recorded in a file named after the tool with .calls appended.
        EXPECT_TRUE(fs::exists(folder / "blueutil.calls"));
    }
    EXPECT_TRUE(fs::exists(folder / "VelProxyPrint"));
    EXPECT_FALSE(fs::exists(folder / "blueutil"));
    EXPECT_FALSE(fs::exists(folder / "blueutil.calls"));
}

// The build's writer: a tool that records where a variable says and hands the run on.
TEST(RecordingToolTest, WriterOfTheBuildsRecordingTool)
{
    RecordingTools tools(RecordingTools::OffPath);
    // The target prints each argument followed by '|' and exits 3, so both the arguments and the
    // status handed on can be seen in the result.
    const std::string target = tools.add("target", "printf '%s|' \"$@\"; exit 3");
    veltest::TempFolder folder("velfake-test");
    const std::string tool = folder / "blueutil";
    // The writer takes the path to write, the name of the variable that says where to record, and
    // the command that runs are handed on to.
    ASSERT_TRUE(veltest::runChild({WRITE_RECORDING_TOOL, tool, "VEL_TEST_RECORD", target}).ok());

    const std::string record = folder / "runs";
    veltest::ChildResult r =
        run(tool, {"--connect", "a b"},
            veltest::withEnv(veltest::currentEnvironment(), "VEL_TEST_RECORD=" + record));
    // Status and output are the target's, so the written tool passes both through, and "a b" stays
    // one argument.
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.out, "--connect|a b|");
    EXPECT_EQ(veltest::recordedRuns(record), std::vector<ToolArgs>({{"--connect", "a b"}}));

    // Without the variable nothing is recorded; the run is handed on all the same.
    r = run(tool, {"--paired"}, veltest::withoutEnv(veltest::currentEnvironment(), "VEL_TEST_RECORD"));
    EXPECT_EQ(r.out, "--paired|");
    // Still only the one earlier run in the record.
    EXPECT_EQ(veltest::recordedRuns(record).size(), 1u);
    // Both runs reached the target, recorded or not.
    EXPECT_EQ(tools.runs("target").size(), 2u);

    // With the variable and the command left out, the writer refuses with status 2.
    EXPECT_EQ(veltest::runChild({WRITE_RECORDING_TOOL, tool}).exitCode, 2);
}

} // namespace
