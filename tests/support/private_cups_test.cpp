/*
 * Tests the private CUPS scheduler and the program runner. A started PrivateCups points
 * CUPS_SERVER and HOME at its own socket and home, so lpstat, lpadmin and lpoptions run through
 * runProgram reach it. Both values are restored, and its folder removed, when it leaves scope. Its
 * control script is also run directly with bash: it must refuse bad arguments, and a scheduler
 * started with --owner must stop once that process dies. runProgram reports an exit code, combined
 * output, a timeout flag and ok().
 */
#include "tests/support/PrivateCups.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using veltest::PrivateCups;
using veltest::runProgram;

TEST(PrivateCups, ServesQueuesOnItsOwnSocketAndRestoresTheEnvironment) {
    // A known outer value, so the restore check after the scope has something to compare.
    setenv("CUPS_SERVER", "/nonexistent/outer.sock", 1);
    // An unset HOME is compared as an empty string on both sides.
    const std::string outerHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    std::string dir;
    {
        PrivateCups cups;
        ASSERT_TRUE(cups.start()) << cups.lastError();
        dir = cups.dir();
        EXPECT_EQ(cups.socketPath(), std::getenv("CUPS_SERVER"));
        EXPECT_EQ(cups.home(), std::getenv("HOME"));
        EXPECT_TRUE(std::filesystem::is_directory(cups.modelDir()));

        const auto running = runProgram({"lpstat", "-r"}, 20000);
        EXPECT_NE(running.output.find("scheduler is running"), std::string::npos) << running.output;

        const auto add = runProgram(
            {"lpadmin", "-p", "support-q", "-E", "-v", "socket://127.0.0.1:9"}, 20000);
        // The error log tail is printed on failure to show why the scheduler refused the queue.
        ASSERT_TRUE(add.ok()) << add.output << add.error << cups.errorLogTail();
        const auto list = runProgram({"lpstat", "-v", "support-q"}, 20000);
        EXPECT_NE(list.output.find("socket://127.0.0.1:9"), std::string::npos) << list.output;

        // lpoptions writes below the private HOME, never the user's.
        const auto opt = runProgram({"lpoptions", "-p", "support-q", "-o", "Probe=1"}, 20000);
        EXPECT_TRUE(opt.ok()) << opt.output;
        // The private home, not the user's, gains the options file.
        EXPECT_TRUE(std::filesystem::exists(cups.home() + "/.cups/lpoptions"));

        EXPECT_NE(cups.errorLog().find("Listening to " + cups.socketPath()), std::string::npos);
    }
    // The destructor has already restored both variables and removed the folder.
    EXPECT_STREQ("/nonexistent/outer.sock", std::getenv("CUPS_SERVER"));
    EXPECT_EQ(outerHome, std::getenv("HOME") ? std::getenv("HOME") : "");
    EXPECT_FALSE(std::filesystem::exists(dir));
    unsetenv("CUPS_SERVER");
}

TEST(PrivateCups, ScriptRefusesBadArguments) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"start"}, "usage"},
        {{"frobnicate", "/tmp"}, "unknown command"},
        {{"start", "/tmp/velcups-never", "--filter", "/nonexistent/filter"}, "filter not found"},
        {{"start", "/tmp/velcups-never", "--bogus"}, "unknown argument"},
    };
    // Each case must end with a non-zero exit and print its message. The folder is removed
    // afterwards in case the script created it before refusing.
    for (const auto& c : cases) {
        std::vector<std::string> argv{"bash", PrivateCups::script()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = runProgram(argv, 20000);
        EXPECT_NE(r.exitCode, 0) << c.args[0];
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
    std::error_code ec;
    std::filesystem::remove_all("/tmp/velcups-never", ec);
}

// A test process killed before its teardown must not leave its scheduler behind.
TEST(PrivateCups, SchedulerStopsWhenItsOwnerIsGone) {
    char templ[] = "/tmp/velcups-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(templ));
    const std::string dir = templ;
    // The owner is a child that only sleeps; its pid is given to the script as --owner.
    const pid_t owner = fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        execlp("sleep", "sleep", "120", static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto start = runProgram(
        {"bash", PrivateCups::script(), "start", dir, "--owner", std::to_string(owner)}, 60000);
    ASSERT_TRUE(start.ok()) << start.output;
    const pid_t cupsd = std::stoi(veltest::readTextFile(dir + "/cupsd.pid"));
    EXPECT_EQ(0, kill(cupsd, 0));

    // The owner is killed and reaped so its pid is gone. The scheduler is then polled every 100
    // ms, up to 300 times, with signal 0, which only tests whether the process exists.
    kill(owner, SIGKILL);
    waitpid(owner, nullptr, 0);
    bool gone = false;
    for (int i = 0; i < 300 && !gone; ++i) {  // bounded: 30 s
        gone = kill(cupsd, 0) != 0;
        if (!gone) usleep(100000);
    }
    EXPECT_TRUE(gone) << "cupsd " << cupsd << " still runs";
    // Stops the scheduler by hand if it outlived its owner, so a failing run leaves nothing
    // behind.
    if (!gone) runProgram({"bash", PrivateCups::script(), "stop", dir}, 30000);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// output holds both stdout and stderr. A 200 ms limit cuts off sleep 30, and the fourth argument
// adds entries to the child's environment.
TEST(ProgramRunner, ReportsExitCodeOutputAndTimeout) {
    const auto ok = runProgram({"sh", "-c", "echo out; echo err >&2; exit 3"}, 20000);
    EXPECT_EQ(3, ok.exitCode);
    EXPECT_NE(ok.output.find("out"), std::string::npos);
    EXPECT_NE(ok.output.find("err"), std::string::npos);

    const auto slow = runProgram({"sleep", "30"}, 200);
    EXPECT_TRUE(slow.timedOut);
    EXPECT_FALSE(slow.ok());

    const auto missing = runProgram({"/nonexistent/program"}, 2000);
    EXPECT_FALSE(missing.ok());

    const auto env = runProgram({"sh", "-c", "echo \"$VEL_PROBE\""}, 20000, {"VEL_PROBE=yes"});
    EXPECT_EQ("yes\n", env.output);
}

}  // namespace
