// The installer stand-in and the uninstall script over the driver package the build makes,
// installed into temporary roots with private CUPS data and filter folders.
#include "tests/support/PrivateCups.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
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
        for (const auto& d : {root(), dataDir(), serverBin(), scratch(), outside()})
            fs::create_directories(d);
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(base, ec);
    }

    std::string root() const { return base + "/root"; }
    // CUPS's folders of the test, which the installer accepts only below its target.
    std::string dataDir() const { return root() + "/cups-data"; }
    std::string serverBin() const { return root() + "/cups-bin"; }
    std::string scratch() const { return base + "/scratch"; }
    // A folder beside the root that nothing may write to or remove from.
    std::string outside() const { return base + "/outside"; }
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
    // Files (not folders) below a folder, the root by default, without following links.
    std::vector<std::string> installedFiles(const std::string& dir = "") const
    {
        std::vector<std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(dir.empty() ? root() : dir))
            if (!e.is_directory() || e.is_symlink())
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

// The first folder of DRIVER_PATH below the root, e.g. <root>/Library.
std::string driverTop(const std::string& root)
{
    return root + "/" + fs::path(TEST_DRIVER_PATH).relative_path().begin()->string();
}

TEST_F(DriverPackage, InstallStaysBelowItsTarget)
{
    fs::create_directories(outside() + "/data");
    fs::create_directories(outside() + "/bin");
    struct Case
    {
        const char* label;
        std::vector<std::string> env;
        std::string link; // made inside the root, pointing at the outside folder
    } cases[] = {
        {"CUPS_DATADIR outside", {"CUPS_DATADIR=" + outside() + "/data", "CUPS_SERVERBIN=" + serverBin()}, ""},
        {"CUPS_SERVERBIN outside", {"CUPS_DATADIR=" + dataDir(), "CUPS_SERVERBIN=" + outside() + "/bin"}, ""},
        {"CUPS_DATADIR with dots", {"CUPS_DATADIR=" + root() + "/../outside/data", "CUPS_SERVERBIN=" + serverBin()},
         ""},
        {"CUPS_DATADIR through a linked folder",
         {"CUPS_DATADIR=" + root() + "/linked/data", "CUPS_SERVERBIN=" + serverBin()},
         root() + "/linked"},
        {"linked folder on DRIVER_PATH", cupsEnv(), driverTop(root())},
        {"CUPS_DATADIR the target itself", {"CUPS_DATADIR=" + root(), "CUPS_SERVERBIN=" + serverBin()}, ""},
    };
    for (const auto& c : cases) {
        if (!c.link.empty())
            fs::create_directory_symlink(outside(), c.link);
        const auto r = runProgram({INSTALLER_TOOL, "-pkg", PACKAGE_FILE, "-target", root(), "-dumplog"}, 60000, c.env);
        EXPECT_NE(r.exitCode, 0) << c.label << ": " << r.output;
        EXPECT_NE(r.output.find("installer: Error"), std::string::npos) << c.label << ": " << r.output;
        EXPECT_TRUE(installedFiles(outside()).empty()) << c.label;
        if (!c.link.empty())
            fs::remove(c.link);
        EXPECT_TRUE(installedFiles().empty()) << c.label;
    }
}

TEST_F(DriverPackage, UninstallStaysBelowItsRoot)
{
    // Files of the same names outside the root, reached from inside it through linked folders
    // (the driver folder, the tool's folder) and through CUPS's folders in the environment.
    const std::string ppds = outside() + "/driver" + TEST_DRIVER_PATH;
    const std::string model = outside() + "/data/model" + TEST_DRIVER_PATH;
    const std::string app = outside() + "/lib/velproxyprint";
    for (const auto& d : {ppds, model, app + "/MacOS", outside() + "/bin/filter"})
        fs::create_directories(d);
    for (const auto& ppd : kPpds) {
        std::ofstream(ppds + ppd) << "x";
        std::ofstream(model + ppd) << "x";
    }
    std::ofstream(app + "/MacOS/VelProxyPrint") << "x";
    std::ofstream(outside() + "/bin/filter/rastertomoreltspl2") << "x";
    const auto before = installedFiles(outside());

    fs::create_directory_symlink(outside() + "/driver" + fs::path(driverTop("")).string(), driverTop(root()));
    const fs::path appParent = fs::path(root() + INSTALL_APP_DIR).parent_path();
    fs::create_directories(appParent.parent_path());
    fs::create_directory_symlink(outside() + "/lib", appParent);

    const auto linked = runProgram({"bash", UNINSTALL_SCRIPT, root()}, 60000, cupsEnv());
    EXPECT_NE(linked.exitCode, 0) << linked.output;
    EXPECT_NE(linked.output.find("not following a linked folder"), std::string::npos) << linked.output;
    EXPECT_EQ(installedFiles(outside()), before);

    const std::vector<std::vector<std::string>> envs = {
        {"CUPS_DATADIR=" + outside() + "/data", "CUPS_SERVERBIN=" + serverBin()},
        {"CUPS_DATADIR=" + dataDir(), "CUPS_SERVERBIN=" + outside() + "/bin"},
    };
    for (const auto& env : envs) {
        const auto r = runProgram({"bash", UNINSTALL_SCRIPT, root()}, 60000, env);
        EXPECT_NE(r.exitCode, 0) << r.output;
        EXPECT_NE(r.output.find("lies outside"), std::string::npos) << r.output;
        EXPECT_EQ(installedFiles(outside()), before);
    }
}

// As a user would: the build installed (with DESTDIR), the driver package installed by the
// installed stand-in, then the installed uninstall script: nothing is left but folders.
TEST_F(DriverPackage, InstallPackageAndUninstallLeaveNothing)
{
    const auto manifest = [] {
        std::vector<std::string> lines;
        std::istringstream in(readTextFile(std::string(VEL_BUILD_DIR) + "/install_manifest.txt"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    };

    // A prefix of its own keeps every file below it, the filter too.
    const std::string prefix = scratch() + "/prefix";
    const auto plain = runProgram({CMAKE_COMMAND, "--install", VEL_BUILD_DIR, "--prefix", prefix}, 120000,
                                  {"DESTDIR="});
    ASSERT_TRUE(plain.ok()) << plain.output;
    ASSERT_FALSE(manifest().empty());
    for (const auto& file : manifest()) {
        EXPECT_EQ(file.compare(0, prefix.size() + 1, prefix + "/"), 0) << file;
        // The test and demo programs stay in the build.
        const std::string name = fs::path(file).filename().string();
        for (const char* tool : {"velperson", "privroot", "printersim", "tspldecode"})
            EXPECT_NE(name, tool) << file;
    }
    EXPECT_TRUE(fs::exists(prefix + "/lib/velproxyprint/MacOS/VelProxyPrint"));
    EXPECT_TRUE(fs::exists(prefix + "/lib/cups/filter/rastertomoreltspl2"));
    EXPECT_TRUE(fs::exists(prefix + "/share/ppd/lomvard/LV-730QF.ppd"));

    // The prefix /usr puts the filter into CUPS's filter folder, below DESTDIR.
    const auto staged = runProgram({CMAKE_COMMAND, "--install", VEL_BUILD_DIR, "--prefix", "/usr"}, 120000,
                                   {"DESTDIR=" + root()});
    ASSERT_TRUE(staged.ok()) << staged.output;
    // The manifest names the files as the prefix sees them; they were written below DESTDIR.
    for (const auto& file : manifest()) {
        EXPECT_EQ(file.compare(0, 5, "/usr/"), 0) << file;
        EXPECT_TRUE(fs::exists(root() + file)) << file;
    }
    EXPECT_TRUE(fs::exists(root() + VEL_CUPS_SERVERBIN + "/filter/rastertomoreltspl2"));

    const std::string app = root() + "/usr/lib/velproxyprint";
    const auto package = runProgram({app + "/macos-tools/installer", "-pkg",
                                     app + "/Resources/prt.lomvard.drv_1.1_sign.pkg", "-target", root()},
                                    60000, {"CUPS_DATADIR=", "CUPS_SERVERBIN="});
    ASSERT_TRUE(package.ok()) << package.output;
    EXPECT_TRUE(fs::exists(ppdDir() + kPpds[0]));

    const auto removed =
        runProgram({app + "/Resources/uninstall_lomvard.sh", root()}, 60000, {"CUPS_DATADIR=", "CUPS_SERVERBIN="});
    ASSERT_TRUE(removed.ok()) << removed.output;
    EXPECT_EQ(installedFiles(), std::vector<std::string>());
    EXPECT_FALSE(fs::exists(app));
    EXPECT_FALSE(fs::exists(root() + "/usr/share/ppd/lomvard"));
}

// The program's own road: the package for the machine's root "/", and the uninstall script for
// it, here in a private copy of the machine's folders whose DRIVER_PATH folder is the test's.
TEST_F(DriverPackage, InstallsAndUninstallsForTheMachineRoot)
{
    const std::string top =
        std::string(TEST_DRIVER_PATH).substr(0, std::string(TEST_DRIVER_PATH).find('/', 1));
    if (fs::exists(top))
        GTEST_SKIP() << "this machine has " << top << ", which the private copy cannot stand in for";
    const std::string own = scratch() + "/driver-top";
    fs::create_directories(own);
    const std::vector<std::string> inside{PRIVROOT, "--bind", own + ":" + top, "--"};
    auto run = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), inside.begin(), inside.end());
        return runProgram(argv, 60000, cupsEnv());
    };
    const auto installed = run({INSTALLER_TOOL, "-pkg", PACKAGE_FILE, "-target", "/", "-dumplog"});
    ASSERT_TRUE(installed.ok()) << installed.output;
    const std::string ppds = own + std::string(TEST_DRIVER_PATH).substr(top.size());
    for (const auto& ppd : kPpds) {
        EXPECT_TRUE(fs::is_regular_file(ppds + ppd)) << ppd;
        EXPECT_TRUE(fs::is_regular_file(modelDir() + ppd)) << ppd;
    }
    EXPECT_TRUE(fs::is_regular_file(filterPath()));

    const auto removed = run({"bash", UNINSTALL_SCRIPT});
    EXPECT_TRUE(removed.ok()) << removed.output;
    for (const auto& ppd : kPpds) {
        EXPECT_FALSE(fs::exists(ppds + ppd)) << ppd;
        EXPECT_FALSE(fs::exists(modelDir() + ppd)) << ppd;
    }
    EXPECT_FALSE(fs::exists(filterPath()));
}

} // namespace
