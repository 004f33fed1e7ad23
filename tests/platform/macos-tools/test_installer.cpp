// The installer stand-in and the uninstall script over the driver package the build makes,
// installed into temporary roots with private CUPS data and filter folders.
#include "tests/support/PlantedDumps.h"
#include "tests/support/PrivateCups.h"
#include "tests/support/ProgramRun.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using veltest::PlantedDumps;
using veltest::plantDumps;
using veltest::plantFile;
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

// The files the last install of the build wrote, as the prefix sees them.
std::vector<std::string> installManifest()
{
    std::vector<std::string> lines;
    std::istringstream in(readTextFile(std::string(VEL_BUILD_DIR) + "/install_manifest.txt"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The build installed with the prefix below the staging folder dest (DESTDIR).
ProgramResult installBuild(const std::string& prefix, const std::string& dest)
{
    return runProgram({CMAKE_COMMAND, "--install", VEL_BUILD_DIR, "--prefix", prefix}, 120000, {"DESTDIR=" + dest});
}

bool below(const std::string& path, const std::string& folder)
{
    const std::string top = folder == "/" ? "" : folder;
    return path.compare(0, top.size() + 1, top + "/") == 0;
}

// What lands outside the prefix, below DESTDIR alone: the filter in CUPS's own filter folder
// and the login entry where desktops look for it.
const std::string kInstalledFilter = std::string(VEL_CUPS_SERVERBIN) + "/filter/rastertomoreltspl2";
const std::string kAutostartEntry = "/etc/xdg/autostart/velproxyprint.desktop";

// As a user would: the build installed (with DESTDIR), the driver package installed by the
// installed stand-in, then the installed uninstall script: nothing is left but folders.
TEST_F(DriverPackage, InstallPackageAndUninstallLeaveNothing)
{
    const auto manifest = installManifest;

    // A prefix of its own keeps every file below it, but the filter and the login entry.
    const std::string prefix = scratch() + "/prefix";
    const std::string plainRoot = scratch() + "/plain";
    const auto plain = installBuild(prefix, plainRoot);
    ASSERT_TRUE(plain.ok()) << plain.output;
    ASSERT_FALSE(manifest().empty());
    for (const auto& file : manifest()) {
        EXPECT_TRUE(below(file, prefix) || file == kInstalledFilter || file == kAutostartEntry) << file;
        EXPECT_TRUE(fs::exists(plainRoot + file)) << file;
        // The test and demo programs stay in the build.
        const std::string name = fs::path(file).filename().string();
        for (const char* tool : {"velperson", "privroot", "printersim", "tspldecode"})
            EXPECT_NE(name, tool) << file;
    }
    EXPECT_TRUE(fs::exists(plainRoot + prefix + "/lib/velproxyprint/MacOS/VelProxyPrint"));
    EXPECT_TRUE(fs::exists(plainRoot + kInstalledFilter));
    EXPECT_FALSE(fs::exists(plainRoot + prefix + "/lib/cups"));
    EXPECT_TRUE(fs::exists(plainRoot + prefix + "/share/ppd/lomvard/LV-730QF.ppd"));

    // The prefix /usr puts the filter into CUPS's filter folder, below DESTDIR.
    const auto staged = runProgram({CMAKE_COMMAND, "--install", VEL_BUILD_DIR, "--prefix", "/usr"}, 120000,
                                   {"DESTDIR=" + root()});
    ASSERT_TRUE(staged.ok()) << staged.output;
    // The manifest names the files as the prefix sees them; they were written below DESTDIR.
    for (const auto& file : manifest()) {
        EXPECT_TRUE(below(file, "/usr") || file == kAutostartEntry) << file;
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


// --- The build's install: where CUPS and the desktop find it --------------------------------

// The keys of a desktop entry's [Desktop Entry] group.
std::map<std::string, std::string> desktopEntry(const std::string& path)
{
    std::map<std::string, std::string> keys;
    std::istringstream in(readTextFile(path));
    bool inGroup = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] == '[')
            inGroup = line == "[Desktop Entry]";
        else if (inGroup && line.find('=') != std::string::npos)
            keys[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    }
    return keys;
}

// An Exec value as its program and arguments, read as the Desktop Entry Specification says:
// the string escapes first, then the quoting of arguments; "%%" is a percent sign. Empty when
// it does not parse or holds a field code.
std::vector<std::string> execArguments(const std::string& value)
{
    std::string text;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            text += value[i];
            continue;
        }
        const char c = value[++i];
        text += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    }
    std::vector<std::string> args;
    std::string arg;
    bool inArg = false;
    auto percent = [&](size_t& i) {
        if (i + 1 >= text.size() || text[i + 1] != '%')
            return false;
        arg += '%';
        ++i;
        return true;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ') {
            if (inArg)
                args.push_back(arg);
            arg.clear();
            inArg = false;
            continue;
        }
        inArg = true;
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '%') {
                    if (!percent(i))
                        return {};
                    continue;
                }
                if (text[i] == '\\' && i + 1 < text.size() && std::strchr("\"`$\\", text[i + 1]))
                    ++i;
                arg += text[i];
            }
            if (i == text.size())
                return {};
        } else if (c == '%') {
            if (!percent(i))
                return {};
        } else {
            arg += c;
        }
    }
    if (inArg)
        args.push_back(arg);
    return args;
}

// A PNG's width and height, from its header.
std::pair<unsigned, unsigned> pngSize(const std::string& path)
{
    const std::string png = readTextFile(path);
    if (png.size() < 24 || png.compare(1, 3, "PNG") != 0)
        return {0, 0};
    auto at = [&](size_t offset) {
        unsigned value = 0;
        for (size_t i = 0; i < 4; ++i)
            value = value << 8 | static_cast<unsigned char>(png[offset + i]);
        return value;
    };
    return {at(16), at(20)};
}

// The filter programs a PPD names (*cupsFilter and *cupsFilter2: the program is the last word).
std::vector<std::string> ppdFilters(const std::string& path)
{
    std::vector<std::string> filters;
    std::istringstream in(readTextFile(path));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("*cupsFilter:", 0) != 0 && line.rfind("*cupsFilter2:", 0) != 0)
            continue;
        const size_t open = line.find('"'), close = line.rfind('"');
        if (open == std::string::npos || close <= open)
            continue;
        std::istringstream words(line.substr(open + 1, close - open - 1));
        std::string word, last;
        while (words >> word)
            last = word;
        filters.push_back(last);
    }
    return filters;
}

bool isExecutableFile(const std::string& path)
{
    return fs::is_regular_file(fs::symlink_status(path)) && access(path.c_str(), X_OK) == 0;
}

// A staged install for each prefix: every file below DESTDIR, below the prefix but the filter
// (in CUPS's own filter folder, whatever the prefix) and the login entry; each PPD's filter
// where CUPS runs it; a valid launcher and login entry that run the installed program; the icon
// at the program's own size. The installed uninstall script then leaves no file, and no folder
// but CUPS's filter folder and the desktop's autostart folder with those above them.
TEST_F(DriverPackage, StagedInstallFileList)
{
    const auto [iconWidth, iconHeight] = pngSize(VEL_ICON_FILE);
    ASSERT_GT(iconWidth, 0u);
    ASSERT_EQ(iconWidth, iconHeight);
    const std::string size = std::to_string(iconWidth) + "x" + std::to_string(iconWidth);
    int n = 0;
    for (const std::string prefix : {"/usr/local", "/usr", "/opt/Vel Print 100% \"$x\""}) {
        SCOPED_TRACE(prefix);
        const std::string dest = scratch() + "/stage" + std::to_string(n++);
        const auto installed = installBuild(prefix, dest);
        ASSERT_TRUE(installed.ok()) << installed.output;

        std::set<std::string> outside;
        for (const auto& file : installManifest()) {
            EXPECT_TRUE(fs::exists(fs::symlink_status(dest + file))) << file;
            if (!below(file, prefix))
                outside.insert(file);
        }
        std::set<std::string> expected{kAutostartEntry};
        if (!below(kInstalledFilter, prefix))
            expected.insert(kInstalledFilter);
        EXPECT_EQ(outside, expected);
        std::vector<std::string> filters;
        for (const auto& file : installedFiles(dest))
            if (fs::path(file).filename() == "rastertomoreltspl2")
                filters.push_back(file);
        EXPECT_EQ(filters, std::vector<std::string>{dest + kInstalledFilter});

        // No PPD offered without its filter.
        int ppds = 0;
        for (const auto& file : installedFiles(dest + prefix + "/share/ppd")) {
            ++ppds;
            const auto named = ppdFilters(file);
            EXPECT_FALSE(named.empty()) << file;
            for (const auto& filter : named)
                EXPECT_TRUE(isExecutableFile(dest + VEL_CUPS_SERVERBIN + "/filter/" + filter)) << file << ": " << filter;
        }
        EXPECT_EQ(ppds, 2);

        const std::string program = prefix + "/lib/velproxyprint/MacOS/VelProxyPrint";
        EXPECT_TRUE(isExecutableFile(dest + program));
        const struct
        {
            std::string path;
            std::vector<std::string> exec;
        } entries[] = {{prefix + "/share/applications/velproxyprint.desktop", {program}},
                       {kAutostartEntry, {program, "--autorun"}}};
        for (const auto& entry : entries) {
            const std::string path = dest + entry.path;
            const auto valid = runProgram({"desktop-file-validate", path}, 60000);
            EXPECT_TRUE(valid.ok()) << entry.path << ": " << valid.output << valid.error;
            EXPECT_EQ(valid.output, "") << entry.path;
            auto keys = desktopEntry(path);
            EXPECT_EQ(keys["Type"], "Application") << entry.path;
            EXPECT_EQ(keys["Icon"], "velproxyprint") << entry.path;
            EXPECT_EQ(execArguments(keys["Exec"]), entry.exec) << entry.path << ": " << keys["Exec"];
        }
        const std::string icon = dest + prefix + "/share/icons/hicolor/" + size + "/apps/velproxyprint.png";
        EXPECT_EQ(readTextFile(icon), readTextFile(VEL_ICON_FILE));

        const auto removed = runProgram({dest + prefix + "/lib/velproxyprint/Resources/uninstall_lomvard.sh", dest},
                                        60000, {"CUPS_DATADIR=", "CUPS_SERVERBIN="});
        ASSERT_TRUE(removed.ok()) << removed.output;
        EXPECT_EQ(installedFiles(dest), std::vector<std::string>());
        for (const auto& e : fs::recursive_directory_iterator(dest)) {
            const std::string folder = e.path().string().substr(dest.size());
            EXPECT_TRUE(below(kInstalledFilter, folder) || below(kAutostartEntry, folder)) << folder;
        }
    }
}

// Folders and files below a folder, without following links: path, type, owner, mode, and a
// regular file's size or a link's target.
std::set<std::string> listing(const std::string& dir)
{
    std::set<std::string> entries;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st{};
        if (lstat(it->path().c_str(), &st) != 0)
            continue;
        std::ostringstream entry;
        entry << it->path().string().substr(dir.size()) << " " << (st.st_mode & S_IFMT) << " " << st.st_uid << " "
              << std::oct << (st.st_mode & 07777) << std::dec << " ";
        if (S_ISREG(st.st_mode))
            entry << st.st_size;
        else if (S_ISLNK(st.st_mode))
            entry << fs::read_symlink(it->path()).string();
        entries.insert(entry.str());
    }
    return entries;
}

// The filter's dumps go by its file names and its user, the one in cups-files.conf below the
// root, else lp; nothing else in that folder, and nothing through a linked folder.
TEST_F(DriverPackage, UninstallRemovesTheFiltersDumpsOnly)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the dumps belong to CUPS's user: needs root";
    // getpwnam's answer lasts until its next call.
    const passwd* user = getpwnam("lp");
    ASSERT_NE(user, nullptr);
    const uid_t lpUid = user->pw_uid;
    ASSERT_NE(user = getpwnam("daemon"), nullptr);
    const uid_t daemonUid = user->pw_uid;
    const std::string spool = root() + "/var/spool/cups/tmp";
    const std::string conf = root() + "/etc/cups/cups-files.conf";
    { std::ofstream(outside() + "/kept.bmp") << "x"; }
    const struct
    {
        const char* label;
        bool hasConf;
        std::string conf;
        uid_t user;
    } cases[] = {
        {"no cups-files.conf", false, "", lpUid},
        {"User commented out", true, "#User daemon\n", lpUid},
        {"User by name, the last one counts", true, "User lp\n  user daemon\n", daemonUid},
        {"User by number", true, "User " + std::to_string(daemonUid) + "\n", daemonUid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(root() + "/var");
        fs::remove_all(root() + "/etc");
        fs::create_directories(spool);
        if (c.hasConf) {
            fs::create_directories(fs::path(conf).parent_path());
            std::ofstream(conf) << c.conf;
        }
        const auto planted = plantDumps(spool, c.user, outside() + "/kept.bmp");
        // The same names of the other user stay.
        const uid_t other = c.user == lpUid ? daemonUid : lpUid;
        plantFile(spool + "/prnimg_2026-12-17_9_30_5_9.bmp", "BM", 0600, other);

        const auto r = runProgram({"bash", UNINSTALL_SCRIPT, root()}, 60000, cupsEnv());
        ASSERT_TRUE(r.ok()) << r.output;
        for (const auto& name : planted.filters) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(spool + "/" + name))) << name;
            EXPECT_NE(r.output.find("removed " + spool + "/" + name + "\n"), std::string::npos) << r.output;
        }
        for (const auto& name : planted.foreign)
            EXPECT_TRUE(fs::exists(fs::symlink_status(spool + "/" + name))) << name;
        EXPECT_TRUE(fs::exists(spool + "/prnimg_2026-12-17_9_30_5_9.bmp"));
        EXPECT_TRUE(fs::exists(spool + "/origin_2026-12-17_9_30_5_5.bmp/origin_2026-12-17_9_30_5_6.bmp"));
        EXPECT_EQ(readTextFile(outside() + "/kept.bmp"), "x");
    }

    // A linked spool folder is not followed.
    fs::remove_all(root() + "/var");
    fs::remove_all(root() + "/etc");
    fs::create_directories(outside() + "/spool");
    const auto planted = plantDumps(outside() + "/spool", lpUid, outside() + "/kept.bmp");
    fs::create_directories(root() + "/var/spool/cups");
    fs::create_directory_symlink(outside() + "/spool", spool);
    const auto before = installedFiles(outside());
    const auto linked = runProgram({"bash", UNINSTALL_SCRIPT, root()}, 60000, cupsEnv());
    EXPECT_NE(linked.exitCode, 0) << linked.output;
    EXPECT_NE(linked.output.find("not following a linked folder: " + spool), std::string::npos) << linked.output;
    EXPECT_EQ(installedFiles(outside()), before);
}

// Run as the program runs it, from delete_me.sh in a folder made for it: the copy goes, and
// its folder once empty; only that, only below the root, through no link.
TEST_F(DriverPackage, UninstallRemovesTheCopyItRunsFrom)
{
    const std::string script = readTextFile(UNINSTALL_SCRIPT);
    ASSERT_FALSE(script.empty());
    const struct
    {
        const char* label;
        std::string folder;  // where the copy is made
        const char* name;
        const char* other;   // another file in its folder
        bool copyGoes;
        bool folderGoes;
    } cases[] = {
        {"the program's copy", root() + "/tmp/velproxyprint-uninstall-Ab12Cd", "delete_me.sh", nullptr, true, true},
        {"a folder holding more", root() + "/tmp/velproxyprint-uninstall-Ef34Gh", "delete_me.sh", "notes", true,
         false},
        {"another name", root() + "/tmp/velproxyprint-uninstall-Ij56Kl", "uninstall.sh", nullptr, false, false},
        {"another folder", root() + "/tmp/scripts", "delete_me.sh", nullptr, false, false},
        {"outside the root", outside() + "/velproxyprint-uninstall-Mn78Op", "delete_me.sh", nullptr, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::create_directories(c.folder);
        const std::string copy = c.folder + "/" + c.name;
        { std::ofstream(copy) << script; }
        if (c.other)
            std::ofstream(c.folder + "/" + c.other) << "x";
        const auto r = runProgram({"bash", copy, root()}, 60000, cupsEnv());
        EXPECT_TRUE(r.ok()) << r.output;
        EXPECT_EQ(fs::exists(copy), !c.copyGoes);
        EXPECT_EQ(fs::exists(c.folder), !c.folderGoes);
        EXPECT_TRUE(!c.other || fs::exists(c.folder + "/" + c.other));
    }

    // Through a linked folder below the root: nothing goes.
    const std::string real = outside() + "/velproxyprint-uninstall-Qr90St";
    fs::create_directories(real);
    { std::ofstream(real + "/delete_me.sh") << script; }
    fs::create_directory_symlink(real, root() + "/tmp/velproxyprint-uninstall-Uv12Wx");
    const auto linked = runProgram({"bash", root() + "/tmp/velproxyprint-uninstall-Uv12Wx/delete_me.sh", root()},
                                   60000, cupsEnv());
    EXPECT_TRUE(linked.ok()) << linked.output;
    EXPECT_TRUE(fs::exists(real + "/delete_me.sh"));
}

// The whole story in a private copy of the machine's folders, for the root "/": the build
// installed (prefix /usr/local, once or twice), the driver package installed by the installed
// stand-in, a print's page dumps, then the installed script run as the program runs it. The
// folders the install and the package write to are private copies, listed before and after:
// the same, but for the filter's dumps.
TEST_F(DriverPackage, InstallPrintAndUninstallInAPrivateRootLeaveNothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the dumps belong to CUPS's user: needs root";
    const auto cupsUser = veltest::cupsUser();
    ASSERT_TRUE(cupsUser) << "no user for CUPS's filters";
    const uid_t filterUser = *cupsUser;
    const std::string top =
        std::string(TEST_DRIVER_PATH).substr(0, std::string(TEST_DRIVER_PATH).find('/', 1));
    if (fs::exists(top))
        GTEST_SKIP() << "this machine has " << top << ", which the private copy cannot stand in for";
    { std::ofstream(outside() + "/kept.bmp") << "x"; }

    const struct
    {
        const char* label;
        bool desktopFolders;  // share/applications and the icon's folders there before
        int installs;
    } cases[] = {
        {"folders below the prefix as on a fresh machine", false, 1},
        {"the desktop's folders there before, installed twice", true, 2},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string m = scratch() + "/machine" + std::to_string(n++);
        // The machine's folders, each a private copy: /usr/local as a skeleton of the
        // machine's own (its folders and links two levels deep).
        const std::vector<std::pair<std::string, std::string>> binds = {
            {m + "/usr-local", "/usr/local"},        {m + "/filter", std::string(VEL_CUPS_SERVERBIN) + "/filter"},
            {m + "/xdg", "/etc/xdg"},                {m + "/spool", "/var/spool/cups/tmp"},
            {m + "/driver-top", top}};
        for (const auto& bind : binds)
            fs::create_directories(bind.first);
        for (auto it = fs::recursive_directory_iterator("/usr/local"); it != fs::recursive_directory_iterator();
             ++it) {
            const std::string copy = m + "/usr-local" + it->path().string().substr(std::strlen("/usr/local"));
            if (it->is_symlink())
                fs::create_symlink(fs::read_symlink(it->path()), copy);
            else if (it->is_directory())
                fs::create_directory(copy);
            if (it.depth() >= 1)
                it.disable_recursion_pending();
        }
        if (c.desktopFolders)
            for (const char* folder : {"/share/applications", "/share/icons/hicolor/64x64/apps", "/share/ppd"})
                fs::create_directories(m + "/usr-local" + folder);
        { std::ofstream(m + "/filter/otherfilter") << "#!/bin/sh\n"; }
        fs::create_directories(m + "/xdg/autostart");
        { std::ofstream(m + "/xdg/autostart/other.desktop") << "[Desktop Entry]\n"; }
        fs::create_directories(m + "/cups-data/model");
        { std::ofstream(m + "/cups-data/model/other.ppd") << "x"; }
        const PlantedDumps foreign = plantDumps(m + "/spool", filterUser, outside() + "/kept.bmp");
        for (const auto& name : foreign.filters)
            fs::remove(m + "/spool/" + name);
        const auto before = listing(m);

        std::vector<std::string> inside{PRIVROOT, "--writable", VEL_BUILD_DIR};
        for (const auto& bind : binds) {
            inside.push_back("--bind");
            inside.push_back(bind.first + ":" + bind.second);
        }
        inside.push_back("--");
        const std::vector<std::string> env{"DESTDIR=", "CUPS_DATADIR=" + m + "/cups-data", "CUPS_SERVERBIN="};
        auto run = [&](std::vector<std::string> argv) {
            argv.insert(argv.begin(), inside.begin(), inside.end());
            return runProgram(argv, 120000, env);
        };
        for (int i = 0; i < c.installs; ++i) {
            const auto installed = run({CMAKE_COMMAND, "--install", VEL_BUILD_DIR, "--prefix", "/usr/local"});
            ASSERT_TRUE(installed.ok()) << installed.output;
        }
        const std::string app = "/usr/local/lib/velproxyprint";
        const auto package =
            run({app + "/macos-tools/installer", "-pkg", app + "/Resources/prt.lomvard.drv_1.1_sign.pkg", "-target", "/"});
        ASSERT_TRUE(package.ok()) << package.output;
        EXPECT_TRUE(isExecutableFile(m + "/filter/rastertomoreltspl2"));
        EXPECT_TRUE(fs::is_regular_file(m + "/usr-local/share/applications/velproxyprint.desktop"));
        EXPECT_TRUE(fs::is_regular_file(m + "/xdg/autostart/velproxyprint.desktop"));
        EXPECT_TRUE(fs::is_regular_file(m + "/cups-data/model" + TEST_DRIVER_PATH + "LV-730QF.ppd"));
        // A print's dumps.
        for (const auto& name : foreign.filters)
            plantFile(m + "/spool/" + name, "BM label", 0600, filterUser);
        EXPECT_NE(listing(m), before);

        // As the program runs it: the installed script copied into a folder of its own.
        const std::string folder = scratch() + "/velproxyprint-uninstall-Yz34Ab";
        fs::create_directories(folder);
        fs::copy_file(m + "/usr-local/lib/velproxyprint/Resources/uninstall_lomvard.sh", folder + "/delete_me.sh");
        const auto removed = run({"bash", folder + "/delete_me.sh"});
        EXPECT_TRUE(removed.ok()) << removed.output;
        EXPECT_EQ(listing(m), before) << removed.output;
        EXPECT_FALSE(fs::exists(folder));
    }
}

// The login entry's command, run as it says in a private copy of the machine's folders with
// the staged install at its prefix: the installed program starts with it as the running
// instance (that "--autorun" keeps the window hidden is app.main's case), and a later start's
// "--quit" ends it.
TEST_F(DriverPackage, LoginEntryStartsTheInstalledProgram)
{
    const auto installed = installBuild("/usr/local", root());
    ASSERT_TRUE(installed.ok()) << installed.output;
    auto keys = desktopEntry(root() + kAutostartEntry);
    const auto exec = execArguments(keys["Exec"]);
    ASSERT_EQ(exec.size(), 2u) << keys["Exec"];
    EXPECT_EQ(exec[1], "--autorun");
    EXPECT_TRUE(isExecutableFile(root() + exec[0])) << exec[0];

    veltest::PrivateCups cups;
    ASSERT_TRUE(cups.start()) << cups.lastError();
    veltest::ProgramHome home;
    std::vector<std::string> inside{PRIVROOT, "--bind", root() + "/usr/local:/usr/local", "--"};
    veltest::ChildProcess program;
    veltest::ChildOptions options;
    options.env = home.env();
    options.deadlineMs = 120000;
    std::vector<std::string> argv = inside;
    argv.insert(argv.end(), exec.begin(), exec.end());
    ASSERT_TRUE(program.start(argv, options)) << program.result().error;
    bool up = false;
    for (int i = 0; i < 600 && !up && program.pump(100); ++i)
        up = home.log().find(">>> VelInstaller start...") != std::string::npos;
    ASSERT_TRUE(up) << program.err() << home.log();
    EXPECT_EQ(home.log().find(">>> VelInstaller start..."), home.log().rfind(">>> VelInstaller start..."));

    argv = inside;
    argv.insert(argv.end(), {exec[0], "--quit"});
    veltest::ChildOptions quitOptions = options;
    quitOptions.deadlineMs = 60000;
    const auto quit = veltest::runChild(argv, quitOptions);
    EXPECT_EQ(quit.exitCode, 0) << quit.err;
    program.setDeadline(60000);
    const auto end = program.wait();
    EXPECT_EQ(end.exitCode, 0) << program.err();
    EXPECT_NE(home.log().find("singleApplicationMessage \"--quit\""), std::string::npos) << home.log();
}

} // namespace
