// The tests' child-process runner against /bin/sh.
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace
{

using veltest::ChildOptions;
using veltest::runChild;

TEST(ChildProcess, ExitStatusOutputsAndEnvironment)
{
    ChildOptions options;
    options.env.push_back("VEL_PROBE=no");
    options.env.push_back("VEL_GONE=here");
    options.env = veltest::withoutEnv(veltest::withEnv(options.env, "VEL_PROBE=yes"), "VEL_GONE");
    options.workDir = "/";
    const auto r = runChild(
        {"/bin/sh", "-c", "echo \"out $VEL_PROBE ${VEL_GONE-unset} $(pwd)\"; echo err >&2; exit 3"}, options);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, "out yes unset /\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_TRUE(r.error.empty()) << r.error;

    // The status stays the program's own while a child it left behind still holds the output.
    const auto left = runChild({"/bin/sh", "-c", "(sleep 0.3; echo late) & exit 4"});
    EXPECT_EQ(left.exitCode, 4);
    EXPECT_EQ(left.out, "late\n");

    ChildOptions merged;
    merged.mergeOutput = true;
    merged.searchPath = true;
    const auto both = runChild({"sh", "-c", "echo out; echo err >&2"}, merged);
    EXPECT_TRUE(both.ok()) << both.error;
    EXPECT_EQ(both.out, "out\nerr\n");

    // Without the PATH search a bare name is not found; a missing program is no run at all.
    for (const char* program : {"sh", "/nonexistent/program"}) {
        const auto missing = runChild({program});
        EXPECT_FALSE(missing.ok()) << program;
        EXPECT_NE(missing.error.find("cannot run"), std::string::npos) << program;
        EXPECT_EQ(missing.exitCode, -1) << program;
    }

    ChildOptions refused;
    refused.beforeExec = [] { return false; };
    EXPECT_EQ(runChild({"/bin/true"}, refused).exitCode, 126);
}

TEST(ChildProcess, SignalThatEndedIt)
{
    const auto r = runChild({"/bin/sh", "-c", "echo before; kill -TERM $$; echo after"});
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, "before\n");
}

TEST(ChildProcess, DeadlineKillsIt)
{
    ChildOptions options;
    options.deadlineMs = 200;
    const auto r = runChild({"/bin/sh", "-c", "echo started; exec sleep 600"}, options);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.out, "started\n");
}

// Both outputs well past a pipe's buffer at once: neither blocks the child.
TEST(ChildProcess, OutputLargerThanAPipeBuffer)
{
    const auto r =
        runChild({"/bin/sh", "-c", "head -c 3000000 /dev/zero >&2 & head -c 5000000 /dev/zero; wait"});
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.out.size(), 5000000u);
    EXPECT_EQ(r.err.size(), 3000000u);
    EXPECT_EQ(r.out.find_first_not_of('\0'), std::string::npos);
}

} // namespace
