// Filters started by the private scheduler (or by a command run like it) write to the fixed
// folder /var/spool/cups/tmp: there they must reach the scheduler's own folder, never the
// machine's.
#include "tests/support/PrivateCups.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace
{

using veltest::PrivateCups;
using veltest::runProgram;

const char* const kSpool = "/var/spool/cups/tmp";

TEST(PrivateCupsDumps, SchedulerAndItsCommandsSeeTheirOwnFolder)
{
    namespace fs = std::filesystem;
    if (!fs::is_directory(kSpool))
        GTEST_SKIP() << "no " << kSpool << " here to cover";
    PrivateCups cups;
    ASSERT_TRUE(cups.start()) << cups.lastError();
    const std::string dumps = cups.dir() + "/dumps";

    // The scheduler's mount namespace has its dumps folder at the fixed path.
    const std::string pid = veltest::readTextFile(cups.dir() + "/cupsd.pid");
    const std::string mounts = veltest::readTextFile("/proc/" + pid.substr(0, pid.find('\n')) + "/mountinfo");
    bool covered = false;
    std::istringstream lines(mounts);
    for (std::string line; std::getline(lines, line);) {
        // "id parent major:minor root mountpoint ...": the bind's root ends in our folder.
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point == kSpool && root.size() >= 6 && root.compare(root.size() - 6, 6, "/dumps") == 0)
            covered = true;
    }
    EXPECT_TRUE(covered) << mounts;

    const std::string name = "vel-probe-" + std::to_string(getpid());
    const auto r = runProgram({"bash", PrivateCups::script(), "run", cups.dir(), "sh", "-c",
                               "echo probe >" + std::string(kSpool) + "/" + name},
                              20000);
    ASSERT_TRUE(r.ok()) << r.output << r.error;
    EXPECT_EQ(veltest::readTextFile(dumps + "/" + name), "probe\n");
    EXPECT_FALSE(fs::exists(std::string(kSpool) + "/" + name));
}

} // namespace
