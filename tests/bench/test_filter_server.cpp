// The fork server's runs end as runs of the program started afresh would. /bin/sh stands in
// for the filter: its first argument, "1", names a script in the working folder.
#include "tests/bench/filter_run.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace velbenchtest;

// Checks that FilterServer runs end as fresh starts of the same program do, with /bin/sh as the
// filter: filterArgs makes "1" its first argument, so sh runs the script that script() writes into
// a fresh folder below /tmp. Each forked run reads the script anew, so a test can rewrite it
// between runs of one server. The last two tests run only as root and check that isolatePageDumps
// and coverTmp put tmpfs mounts over the fixed folders, while folders in use below /tmp stay
// reachable at their paths.
class FilterServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp fills in the XXXXXX in place, so pattern then holds the created folder's path.
        char pattern[] = "/tmp/vel-fork-server-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    void script(const std::string& text) { writeFile(dir_ / "1", text.data(), text.size()); }

    fs::path dir_;
};

TEST_F(FilterServerTest, RunsEndAsFreshStartsDo)
{
    const std::string count = (dir_ / "count").string();
    // The script shows its name and arguments on stdout, and PPD and the two fork-server entries
    // on stderr, where the server must show "none" as a fresh start does. It appends one dot per
    // run to count, then prints its working folder and exits 3.
    script("echo \"$0 $*\"; echo \"PPD=$PPD ${VEL_FORK_SERVER_FD-none} ${LD_PRELOAD-none}\" >&2;"
           " echo . >> '" + count + "'; pwd; read line || echo no input; exit 3\n");
    FilterServer server("/bin/sh", "/some.ppd", "a=b", "job.ras", dir_);
    for (int round = 0; round < 3; ++round) {
        const FilterRun forked = server.run();
        const FilterRun started = runFilter("/bin/sh", "/some.ppd", "a=b", "job.ras", dir_);
        EXPECT_EQ(forked.error, "");
        EXPECT_FALSE(forked.timedOut);
        EXPECT_EQ(forked.exitCode, 3);
        EXPECT_EQ(forked.signal, 0);
        EXPECT_EQ(forked.out, started.out);
        EXPECT_EQ(forked.err, started.err);
        EXPECT_EQ(forked.exitCode, started.exitCode);
    }
    // Three rounds, each with one forked and one started run, append six dots.
    EXPECT_EQ(readFile(count), ".\n.\n.\n.\n.\n.\n");
}

TEST_F(FilterServerTest, SignalEndsAreReported)
{
    // The shell ends itself by SIGTERM, so exitCode keeps its -1: run sets it only for WIFEXITED
    // statuses.
    script("kill -TERM $$\n");
    FilterServer server("/bin/sh", "", "", "job.ras", dir_);
    const FilterRun forked = server.run();
    EXPECT_EQ(forked.error, "");
    EXPECT_EQ(forked.signal, SIGTERM);
    EXPECT_EQ(forked.exitCode, -1);
    // A second run shows that the server keeps serving after a run that ended by a signal.
    EXPECT_EQ(server.run().signal, SIGTERM);
}

TEST_F(FilterServerTest, RunPastItsDeadlineIsKilled)
{
    const std::string pidFile = (dir_ / "pid").string();
    // exec gives sleep the shell's pid, so the pid written is the very process the deadline kill
    // must end.
    script("echo $$ > '" + pidFile + "'; echo started; exec sleep 600\n");
    FilterServer server("/bin/sh", "", "", "job.ras", dir_);
    const FilterRun late = server.run(1500);
    EXPECT_TRUE(late.timedOut);
    EXPECT_EQ(late.exitCode, -1);
    EXPECT_EQ(late.out, "started\n");
    const pid_t pid = std::atoi(readFile(pidFile).c_str());
    ASSERT_GT(pid, 0);
    // Signal 0 only tests whether the process exists; after the server reaped the killed run, kill
    // fails.
    EXPECT_NE(::kill(pid, 0), 0) << "the run is still there";
    // The server answered for the killed run and takes the next one.
    script("exit 0\n");
    const FilterRun next = server.run();
    EXPECT_EQ(next.error, "");
    EXPECT_EQ(next.exitCode, 0);
}

TEST_F(FilterServerTest, MissingProgramIsAnError)
{
    // With no program at that path, run.error comes back non-empty, and checkOrderlyEnd returns
    // any run error before its other checks.
    FilterServer server((dir_ / "absent").string(), "", "", "job.ras", dir_);
    const FilterRun run = server.run();
    EXPECT_NE(run.error, "");
    EXPECT_NE(checkOrderlyEnd(run), "");
}

} // namespace

namespace {

// The mount point's source as /proc/self/mountinfo lists it; empty when nothing is mounted there.
std::string mountSource(const std::string& point)
{
    // mountinfo fields are id, parent, device, root and mount point, then optional fields up to
    // "-", then type and source; a later line for the same point replaces the source, so the last
    // listed mount is returned.
    std::ifstream info("/proc/self/mountinfo");
    std::string source;
    for (std::string line; std::getline(info, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mounted, field;
        fields >> id >> parent >> device >> root >> mounted;
        if (mounted != point)
            continue;
        while (fields >> field && field != "-") {
        }
        std::string type;
        fields >> type >> source;
    }
    return source;
}

TEST(PageDumpIsolation, TheFiltersFixedFoldersAreTheTestsOwn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only a test run as root covers the fixed folders";
    ASSERT_EQ(isolatePageDumps(), "");
    EXPECT_EQ(mountSource("/tmp"), "vel-test");
    if (fs::is_directory("/var/spool/cups/tmp")) {
        EXPECT_EQ(mountSource("/var/spool/cups/tmp"), "vel-test");
    }
    // The trees the tests use are still there.
    for (const char* used : {FILTER_EXE, FILTER_FORK_SERVER, BENCH_PPD, VEL_SOURCE_DIR})
        EXPECT_TRUE(fs::exists(used)) << used;
}

TEST(PageDumpIsolation, FoldersBelowTmpStayReachableAtTheirPaths)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only a test run as root covers the fixed folders";
    // Only a file below kept is passed to coverTmp, so its folder must stay reachable while hidden
    // vanishes under the tmpfs.
    char kept[] = "/tmp/vel-cover-kept-XXXXXX";
    char hidden[] = "/tmp/vel-cover-hidden-XXXXXX";
    ASSERT_NE(mkdtemp(kept), nullptr);
    ASSERT_NE(mkdtemp(hidden), nullptr);
    const std::string file = std::string(kept) + "/tree/file";
    fs::create_directories(fs::path(file).parent_path());
    writeFile(file, "x", 1);
    // In a child of its own namespace: 0 when the kept folder is there and the other is not.
    const pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(10);
        if (!coverTmp({file}).empty())
            _exit(11);
        _exit(readFile(file) != "x" ? 12 : fs::exists(hidden) ? 13 : 0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The folders are removed before the status asserts, so they go even when the check fails.
    fs::remove_all(kept);
    fs::remove_all(hidden);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
