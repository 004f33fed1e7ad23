#include "platform/toolpath/ToolPath.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class ToolPathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/toolpath-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        const char* path = getenv("PATH");
        // An unset PATH is saved as an empty string, so TearDown leaves PATH set but empty.
        savedPath_ = path ? path : "";
    }
    void TearDown() override
    {
        setenv("PATH", savedPath_.c_str(), 1);
        ASSERT_EQ(system(("rm -rf '" + root_ + "'").c_str()), 0);
    }
    std::string make(const std::string& relative)
    {
        const std::string path = root_ + "/" + relative;
        // mkdir -p creates every missing parent, so one call builds a whole nested path.
        EXPECT_EQ(system(("mkdir -p '" + path + "'").c_str()), 0);
        return path;
    }

    std::string root_;
    std::string savedPath_;
};

TEST_F(ToolPathTest, FindsTheFolderOfBuildTreeAndInstallLayout)
{
    struct Case {
        const char* exeDir;
        const char* toolDir;
    };
    const Case cases[] = {
        {"build/app", "build/platform/macos-tools"},
        {"lib/velproxyprint/MacOS", "lib/velproxyprint/macos-tools"},
    };
    for (const Case& c : cases) {
        const std::string exeDir = make(c.exeDir);
        const std::string toolDir = make(c.toolDir);
        EXPECT_EQ(veltools::standInToolDir(exeDir), toolDir) << c.exeDir;
    }
}

TEST_F(ToolPathTest, NoFolderLeavesPathAlone)
{
    setenv("PATH", "/usr/bin:/bin", 1);
    EXPECT_EQ(veltools::prependStandInTools(make("elsewhere/bin")), "");
    EXPECT_EQ(veltools::prependStandInTools(""), "");
    EXPECT_STREQ(getenv("PATH"), "/usr/bin:/bin");
}

TEST_F(ToolPathTest, PrependsOnceAndKeepsTheRest)
{
    const std::string exeDir = make("build/app");
    const std::string toolDir = make("build/platform/macos-tools");
    setenv("PATH", "/usr/bin:/bin", 1);
    EXPECT_EQ(veltools::prependStandInTools(exeDir), toolDir);
    EXPECT_EQ(std::string(getenv("PATH")), toolDir + ":/usr/bin:/bin");
    // A second call with the folder already on PATH adds nothing and returns an empty string.
    EXPECT_EQ(veltools::prependStandInTools(exeDir), "");
    EXPECT_EQ(std::string(getenv("PATH")), toolDir + ":/usr/bin:/bin");
}

TEST_F(ToolPathTest, EmptyPathGetsOnlyTheFolder)
{
    const std::string exeDir = make("build/app");
    const std::string toolDir = make("build/platform/macos-tools");
    unsetenv("PATH");
    EXPECT_EQ(veltools::prependStandInTools(exeDir), toolDir);
    EXPECT_EQ(std::string(getenv("PATH")), toolDir);
}

TEST_F(ToolPathTest, ExecutableDirIsThisTestsFolder)
{
    const std::string dir = veltools::executableDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(access((dir + "/toolpath_test").c_str(), X_OK), 0);
}

} // namespace
