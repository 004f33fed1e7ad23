// The installer stand-in and the uninstall script over the driver package the build makes,
// installed into temporary roots with private CUPS data and filter folders.
#include "tests/support/PrivateCups.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using veltest::ProgramResult;
using veltest::readTextFile;
using veltest::runProgram;

const std::vector<std::string> kPpds = {"LV-730QF.ppd", "LV-850MK.ppd"};

class DriverPackage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char templ[] = "/tmp/velpkg-test-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        base = templ;
        for (const auto& d : {root(), dataDir(), serverBin(), scratch()})
            fs::create_directories(d);
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(base, ec);
    }

    std::string root() const { return base + "/root"; }
    std::string dataDir() const { return base + "/data"; }
    std::string serverBin() const { return base + "/bin"; }
    std::string scratch() const { return base + "/scratch"; }
    std::string ppdDir() const { return root() + TEST_DRIVER_PATH; }
    std::string modelDir() const { return dataDir() + "/model" + TEST_DRIVER_PATH; }
    std::string filterPath() const { return serverBin() + "/filter/rastertomoreltspl2"; }
    std::vector<std::string> cupsEnv() const
    {
        return {"CUPS_DATADIR=" + dataDir(), "CUPS_SERVERBIN=" + serverBin()};
    }

    ProgramResult install(const std::string& pkg, const std::string& target)
    {
        return runProgram({INSTALLER_TOOL, "-pkg", pkg, "-target", target, "-dumplog"}, 60000, cupsEnv());
    }
    ProgramResult shell(const std::string& script)
    {
        return runProgram({"bash", "-c", script}, 60000);
    }
    // Files (not folders) below the install places.
    std::vector<std::string> installedFiles() const
    {
        std::vector<std::string> files;
        for (const auto& d : {root(), dataDir(), serverBin()})
            for (const auto& e : fs::recursive_directory_iterator(d))
                if (!e.is_directory())
                    files.push_back(e.path().string());
        return files;
    }

    std::string base;
};

TEST_F(DriverPackage, InstallsPpdsMirrorAndFilter)
{
    const auto r = install(PACKAGE_FILE, root());
    ASSERT_TRUE(r.ok()) << r.output;
    EXPECT_NE(r.output.find("The install was successful."), std::string::npos) << r.output;

    for (const auto& ppd : kPpds) {
        const std::string source = readTextFile(std::string(DRIVER_SOURCE_DIR) + "/" + ppd);
        ASSERT_FALSE(source.empty()) << ppd;
        for (const auto& dir : {ppdDir(), modelDir()}) {
            const std::string path = dir + ppd;
            EXPECT_EQ(readTextFile(path), source) << path;
            struct stat st{};
            ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
            EXPECT_EQ(st.st_mode & 07777, 0644u) << path;
        }
    }
    struct stat st{};
    ASSERT_EQ(stat(filterPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    if (geteuid() == 0) {
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
    }
    // No staging leftovers.
    for (const auto& f : installedFiles())
        EXPECT_EQ(f.find(".velpkg."), std::string::npos) << f;

    // Installing again replaces the files and keeps others'.
    { std::ofstream(ppdDir() + "Other.ppd") << "*PPD-Adobe: \"4.3\"\n"; }
    const auto again = install(PACKAGE_FILE, root());
    ASSERT_TRUE(again.ok()) << again.output;
    EXPECT_TRUE(fs::exists(ppdDir() + "Other.ppd"));
    EXPECT_EQ(installedFiles().size(), 6u);
}

TEST_F(DriverPackage, RefusesBadArguments)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-pkg", PACKAGE_FILE},
        {"-target", "/"},
        {"-pkg", PACKAGE_FILE, "-target"},
        {"-pkg", PACKAGE_FILE, "-target", "ROOT", "-bogus"},
        {"-pkg", PACKAGE_FILE, "-target", "ROOT/not-there"},
        {"-pkg", "ROOT/missing.pkg", "-target", "ROOT"},
        {"-pkg", "ROOT", "-target", "ROOT"},
    };
    for (auto args : cases) {
        std::string label;
        for (auto& a : args) {
            if (a.compare(0, 4, "ROOT") == 0)
                a = root() + a.substr(4);
            label += a + " ";
        }
        args.insert(args.begin(), INSTALLER_TOOL);
        const auto r = runProgram(args, 60000, cupsEnv());
        EXPECT_NE(r.exitCode, 0) << label;
        EXPECT_FALSE(r.output.empty()) << label;
        EXPECT_TRUE(installedFiles().empty()) << label;
    }
}

TEST_F(DriverPackage, DamagedPackageInstallsNothing)
{
    // Each case turns an unpacked copy of the real package (in $S) into a package $P.
    const std::string unpack = "set -e; S=" + scratch() + "/src; rm -rf \"$S\"; mkdir -p \"$S\"; tar -xzf "
                               + PACKAGE_FILE + " -C \"$S\"; P=" + scratch() + "/bad.pkg; rm -f \"$P\"; cd \"$S\"; ";
    const std::string pack = "; tar -czf \"$P\" *";
    struct Case
    {
        const char* label;
        std::string script;
    } cases[] = {
        {"not an archive", "head -c 4096 /dev/urandom > \"$P\""},
        {"empty file", ": > \"$P\""},
        {"truncated", "head -c 20000 " + std::string(PACKAGE_FILE) + " > \"$P\""},
        {"changed PPD", "echo '*% changed' >> PPDs/LV-730QF.ppd" + pack},
        {"changed filter", "printf 'x' >> filter/rastertomoreltspl2" + pack},
        {"member not in manifest", "cp PPDs/LV-730QF.ppd PPDs/Extra.ppd" + pack},
        {"listed member missing", "rm filter/rastertomoreltspl2" + pack},
        {"no filter at all", "rm -r filter; grep -v filter/ manifest.sha256 > m; mv m manifest.sha256" + pack},
        {"no PPD at all", "rm -r PPDs; grep -v PPDs/ manifest.sha256 > m; mv m manifest.sha256" + pack},
        {"no manifest", "rm manifest.sha256" + pack},
        {"manifest garbled", "sed -i 's/  / /' manifest.sha256" + pack},
        {"manifest names a foreign path",
         "f=$(sha256sum PPDs/LV-730QF.ppd | cut -d' ' -f1); echo \"$f  ../x.ppd\" >> manifest.sha256" + pack},
        {"symlink member", "rm filter/rastertomoreltspl2; ln -s /bin/sh filter/rastertomoreltspl2" + pack},
        {"hard link member", "ln PPDs/LV-730QF.ppd PPDs/Link.ppd; sha256sum PPDs/Link.ppd >> manifest.sha256" + pack},
        {"member outside the package", "echo evil > ../evil.ppd; tar -czPf \"$P\" manifest.sha256 PPDs filter ../evil.ppd"},
        {"absolute member", "echo evil > " + scratch() + "/abs.ppd; tar -czPf \"$P\" manifest.sha256 PPDs filter "
                                + scratch() + "/abs.ppd; rm " + scratch() + "/abs.ppd"},
        {"unexpected folder", "mkdir extra; cp PPDs/LV-730QF.ppd extra/" + pack},
    };
    for (const auto& c : cases) {
        const auto made = shell(unpack + c.script);
        ASSERT_TRUE(made.ok()) << c.label << ": " << made.output;
        const auto r = install(scratch() + "/bad.pkg", root());
        EXPECT_NE(r.exitCode, 0) << c.label << ": " << r.output;
        EXPECT_NE(r.output.find("installer: Error"), std::string::npos) << c.label << ": " << r.output;
        EXPECT_TRUE(installedFiles().empty()) << c.label;
        EXPECT_FALSE(fs::exists(scratch() + "/abs.ppd")) << c.label;
    }
}

TEST_F(DriverPackage, UninstallRemovesWhatThePackageInstalled)
{
    ASSERT_TRUE(install(PACKAGE_FILE, root()).ok());
    // Others' files in the same folders, and the tool's folder.
    { std::ofstream(ppdDir() + "Other.ppd") << "x"; }
    { std::ofstream(serverBin() + "/filter/otherfilter") << "x"; }
    const std::string app = root() + INSTALL_APP_DIR;
    fs::create_directories(app + "/MacOS");
    fs::create_directories(app + "/Resources");
    { std::ofstream(app + "/MacOS/VelProxyPrint") << "x"; }

    const auto r = runProgram({"bash", UNINSTALL_SCRIPT, root()}, 60000, cupsEnv());
    ASSERT_TRUE(r.ok()) << r.output;
    for (const auto& ppd : kPpds) {
        EXPECT_FALSE(fs::exists(ppdDir() + ppd)) << ppd;
        EXPECT_FALSE(fs::exists(modelDir() + ppd)) << ppd;
    }
    EXPECT_FALSE(fs::exists(filterPath()));
    EXPECT_FALSE(fs::exists(app));
    EXPECT_TRUE(fs::exists(ppdDir() + "Other.ppd"));
    EXPECT_TRUE(fs::exists(serverBin() + "/filter/otherfilter"));
    EXPECT_TRUE(fs::exists(dataDir() + "/model"));
    // The emptied mirror folders go; CUPS's own model folder stays.
    EXPECT_FALSE(fs::exists(dataDir() + "/model/Library"));

    // Running it again finds nothing to do and succeeds.
    const auto again = runProgram({"bash", UNINSTALL_SCRIPT, root()}, 60000, cupsEnv());
    EXPECT_TRUE(again.ok()) << again.output;
}

TEST_F(DriverPackage, UninstallKeepsAFolderThatIsNotTheTool)
{
    const std::string app = root() + INSTALL_APP_DIR;
    fs::create_directories(app);
    { std::ofstream(app + "/notes.txt") << "x"; }
    const auto r = runProgram({"bash", UNINSTALL_SCRIPT, root()}, 60000, cupsEnv());
    ASSERT_TRUE(r.ok()) << r.output;
    EXPECT_TRUE(fs::exists(app + "/notes.txt"));
}

} // namespace
