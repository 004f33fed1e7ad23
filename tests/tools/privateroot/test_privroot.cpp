// privroot: the command sees the machine read-only, its bound folders writable at their
// paths, and leaves nothing on the machine.
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <stdlib.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace
{
// A path whose first folder this machine lacks, as /Library on Linux.
const char kMissingTop[] = "/VelPrivrootTest";

// Each test gets a fresh folder under /tmp and checks before and after that kMissingTop is absent,
// so a run that wrote through to the real root instead of its private view fails in SetUp or
// TearDown.
class PrivrootTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The bind test needs this path absent; if the machine has it, a private view could not be
        // told from the real one.
        ASSERT_FALSE(fs::exists(kMissingTop)) << "the machine has " << kMissingTop;
        char templ[] = "/tmp/privroot-test-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        m_dir = templ;
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
        EXPECT_FALSE(fs::exists(kMissingTop));
    }

    // Runs the script with /bin/sh -c inside privroot after the given options; "--" ends
    // privroot's options so the script's words are not taken as its own.
    veltest::ChildResult run(const std::vector<std::string>& options, const std::string& script)
    {
        std::vector<std::string> argv{PRIVROOT};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"--", "/bin/sh", "-c", script});
        veltest::ChildOptions child;
        child.deadlineMs = 30000;
        return veltest::runChild(argv, child);
    }

    std::string m_dir;
};

TEST_F(PrivrootTest, BoundFolderAtAMissingPathIsWrittenThroughToItsOwnFolder)
{
    // Binds m_dir at a path below the missing top folder; what the script writes there must turn
    // up in m_dir.
    const auto r = run({"--bind", m_dir + ":" + kMissingTop + "/Deep/Er"},
                       std::string("mkdir -p ") + kMissingTop + "/Deep/Er/a && echo hi > " + kMissingTop
                           + "/Deep/Er/a/f");
    ASSERT_TRUE(r.ok()) << r.err << r.error;
    std::ifstream in(m_dir + "/a/f");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "hi");
}

TEST_F(PrivrootTest, MachineFoldersAreReadOnlyAndTmpIsWritable)
{
    const std::string mark = m_dir + "/written";
    // The script exits 3 if it can write under /usr, so ok() means /usr was read-only and the mark
    // in the /tmp folder was written.
    const auto r = run({}, "touch /usr/velprivroot-test 2>/dev/null && exit 3; touch '" + mark + "'");
    ASSERT_TRUE(r.ok()) << r.err << r.error;
    EXPECT_FALSE(fs::exists("/usr/velprivroot-test"));
    EXPECT_TRUE(fs::exists(mark));
}

TEST_F(PrivrootTest, WritableFolderBelowAReadOnlyOneStaysWritable)
{
    // Only the "writable" subfolder of the build's work folder is opened for writing; "beside"
    // sits next to it.
    const std::string work = std::string(TEST_WORK_DIR) + "/writable";
    fs::create_directories(work);
    const std::string mark = work + "/mark", beside = std::string(TEST_WORK_DIR) + "/beside";
    // Leftovers from an earlier run are removed first so the existence checks below mean
    // something.
    fs::remove(mark);
    fs::remove(beside);
    const auto r =
        run({"--writable", work}, "touch '" + mark + "' && touch '" + beside + "' 2>/dev/null; true");
    ASSERT_TRUE(r.ok()) << r.err << r.error;
    EXPECT_TRUE(fs::exists(mark));
    // Under /tmp, which stays writable, "beside" may be written, so the read-only check applies
    // only when the work folder lies elsewhere.
    if (std::string(TEST_WORK_DIR).rfind("/tmp/", 0) != 0) {
        EXPECT_FALSE(fs::exists(beside)) << "the build folder should be read-only inside";
    }
    fs::remove_all(work);
    fs::remove(beside);
}

TEST_F(PrivrootTest, CommandStatusAndMissingCommand)
{
    EXPECT_EQ(run({}, "exit 7").exitCode, 7);
    veltest::ChildOptions child;
    // A command that cannot be run gives 127, and a relative bind source is a usage error with 2.
    const auto missing = veltest::runChild({PRIVROOT, "--", "/nonexistent/program"}, child);
    EXPECT_EQ(missing.exitCode, 127);
    const auto usage = veltest::runChild({PRIVROOT, "--bind", "relative:/x", "--", "/bin/true"}, child);
    EXPECT_EQ(usage.exitCode, 2);
}

TEST_F(PrivrootTest, NoFolderIsMadeBelowAnExistingMachineFolder)
{
    const auto r = run({"--bind", m_dir + ":/usr/velprivroot-missing"}, "true");
    // 125 is privroot's own refusal, with a message naming /usr, and the folder is not made.
    EXPECT_EQ(r.exitCode, 125);
    EXPECT_NE(r.err.find("below the machine's /usr"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists("/usr/velprivroot-missing"));
}
} // namespace
