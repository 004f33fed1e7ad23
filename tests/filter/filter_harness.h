// Test helpers for the label filter: raster files written with libcupsimage, and runs of the
// built filter in a private mount namespace, where its fixed paths (the trace file in /tmp and
// the page dumps in the CUPS temporary folder) are folders of the test's own.
#pragma once

#include "tests/support/ChildProcess.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cups/raster.h>

namespace filtertest {

inline const char* const kSpoolDir = "/var/spool/cups/tmp";

struct RasterPage {
    cups_page_header2_t header;
    std::vector<uint8_t> pixels; // written as given; may be shorter than the header claims
};

inline cups_page_header2_t pageHeader(unsigned width, unsigned height, unsigned dpi = 203, unsigned copies = 1)
{
    cups_page_header2_t h;
    memset(&h, 0, sizeof h);
    h.HWResolution[0] = dpi;
    h.HWResolution[1] = dpi;
    h.cupsWidth = width;
    h.cupsHeight = height;
    h.cupsBitsPerColor = 8;
    h.cupsBitsPerPixel = 8;
    h.cupsBytesPerLine = width;
    h.cupsColorOrder = CUPS_ORDER_CHUNKED;
    h.cupsColorSpace = CUPS_CSPACE_W;
    h.NumCopies = copies;
    h.PageSize[0] = width * 72 / dpi;
    h.PageSize[1] = height * 72 / dpi;
    return h;
}

inline RasterPage grayPage(unsigned width, unsigned height, uint8_t level, unsigned dpi = 203, unsigned copies = 1)
{
    return RasterPage{pageHeader(width, height, dpi, copies), std::vector<uint8_t>(size_t(width) * height, level)};
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Writes the pages with libcupsimage; truncateTo, when set, cuts the file to that many bytes.
inline void writeRaster(const std::string& path, const std::vector<RasterPage>& pages,
                        cups_mode_t mode = CUPS_RASTER_WRITE, long truncateTo = -1)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot create " + path);
    cups_raster_t* raster = cupsRasterOpen(fd, mode);
    for (const RasterPage& page : pages) {
        cups_page_header2_t header = page.header;
        if (!cupsRasterWriteHeader2(raster, &header))
            throw std::runtime_error("cupsRasterWriteHeader2 failed");
        if (!page.pixels.empty())
            cupsRasterWritePixels(raster, const_cast<uint8_t*>(page.pixels.data()),
                                  static_cast<unsigned>(page.pixels.size()));
    }
    cupsRasterClose(raster);
    close(fd);
    if (truncateTo >= 0 && truncate(path.c_str(), truncateTo) != 0)
        throw std::runtime_error("cannot truncate " + path);
}

struct RunResult {
    std::string out;
    std::string err;
    int status = -1; // exit status, or -1 when the filter did not exit normally
    bool timedOut = false;
};

struct Isolation {
    bool tmp = false;   // /tmp is the sandbox's own folder
    bool spool = false; // the CUPS temporary folder is the sandbox's own folder
};

// One work folder per test, outside /tmp so that it stays visible in the filter's namespace.
class Sandbox {
public:
    Sandbox()
    {
        std::string base = FILTER_TEST_WORK;
        mkdir(base.c_str(), 0755);
        std::string pattern = base + "/run-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data()))
            throw std::runtime_error("mkdtemp failed in " + base);
        dir_ = buffer.data();
        mkdir(tmpDir().c_str(), 01777);
        chmod(tmpDir().c_str(), 01777);
        mkdir(spoolDir().c_str(), 0755);
    }
    ~Sandbox()
    {
        const std::string command = "rm -rf '" + dir_ + "'";
        if (system(command.c_str()) != 0) {
        }
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // What the filter sees as /tmp and as the CUPS temporary folder.
    std::string tmpDir() const { return dir_ + "/tmp"; }
    std::string spoolDir() const { return dir_ + "/spool"; }

    // The filter's raster comes from stdinPath (or /dev/null); ppd empty leaves PPD unset.
    RunResult run(const std::vector<std::string>& jobArgs, const std::string& ppd, const std::string& stdinPath = "",
                  bool spoolMissing = false) const
    {
        std::vector<std::string> argv{FILTER_EXE};
        argv.insert(argv.end(), jobArgs.begin(), jobArgs.end());
        return spawn(argv, ppd, stdinPath, spoolMissing);
    }

    // Standard five job arguments with the given option text.
    RunResult runJob(const std::string& options, const std::string& ppd, const std::string& rasterPath) const
    {
        return run({"1", "user", "title", "1", options}, ppd, rasterPath);
    }

    // As runJob, with the filter's standard error on errFd (not collected).
    RunResult runJobErrTo(const std::string& options, const std::string& ppd, const std::string& rasterPath,
                          int errFd) const
    {
        std::vector<std::string> argv{FILTER_EXE, "1", "user", "title", "1", options};
        return spawn(argv, ppd, rasterPath, false, errFd);
    }

    static Isolation isolation()
    {
        static const Isolation probed = probe();
        return probed;
    }

private:
    static bool enterNamespace()
    {
        if (geteuid() == 0) {
            if (unshare(CLONE_NEWNS) != 0)
                return false;
        } else {
            const uid_t uid = geteuid();
            const gid_t gid = getegid();
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
                return false;
            char map[64];
            int fd = open("/proc/self/setgroups", O_WRONLY);
            if (fd >= 0) {
                if (write(fd, "deny", 4) != 4) {
                }
                close(fd);
            }
            snprintf(map, sizeof map, "%u %u 1\n", static_cast<unsigned>(uid), static_cast<unsigned>(uid));
            fd = open("/proc/self/uid_map", O_WRONLY);
            if (fd < 0 || write(fd, map, strlen(map)) < 0)
                return false;
            close(fd);
            snprintf(map, sizeof map, "%u %u 1\n", static_cast<unsigned>(gid), static_cast<unsigned>(gid));
            fd = open("/proc/self/gid_map", O_WRONLY);
            if (fd < 0 || write(fd, map, strlen(map)) < 0)
                return false;
            close(fd);
        }
        return mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }

    // Child side: bind the sandbox's folders over the fixed paths; returns what worked.
    static Isolation isolate(const std::string& tmpDir, const std::string& spoolDir, bool spoolMissing,
                             const std::string& blocker)
    {
        Isolation result;
        if (!enterNamespace())
            return result;
        struct stat st;
        if (stat(kSpoolDir, &st) == 0 && S_ISDIR(st.st_mode)) {
            const std::string& source = spoolMissing ? blocker : spoolDir;
            result.spool = mount(source.c_str(), kSpoolDir, nullptr, MS_BIND, nullptr) == 0;
            // A read-only folder makes every dump fail, as a missing one does.
            if (result.spool && spoolMissing)
                result.spool = mount(nullptr, kSpoolDir, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
        }
        // The build and source trees may themselves lie under /tmp: keep them reachable at their
        // own paths once the sandbox covers /tmp.
        std::vector<std::pair<std::string, int>> kept;
        for (const char* used : {FILTER_EXE, FILTER_TEST_DATA, FILTER_TEST_WORK, DRIVER_DIR}) {
            const std::string path = used;
            if (path.compare(0, 5, "/tmp/") != 0)
                continue;
            const std::string top = path.substr(0, path.find('/', 5));
            bool known = false;
            for (const auto& k : kept)
                known = known || k.first == top;
            if (known)
                continue;
            const int fd = open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0)
                return result;
            kept.emplace_back(top, fd);
        }
        result.tmp = mount(tmpDir.c_str(), "/tmp", nullptr, MS_BIND, nullptr) == 0;
        for (const auto& k : kept) {
            const std::string source = "/proc/self/fd/" + std::to_string(k.second);
            mkdir(k.first.c_str(), 0755);
            if (result.tmp && mount(source.c_str(), k.first.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                result.tmp = false;
            close(k.second);
        }
        return result;
    }

    static Isolation probe()
    {
        Sandbox box;
        const std::string tmp = box.tmpDir(), spool = box.spoolDir(), blocker = box.path("blocker");
        mkdir(blocker.c_str(), 0755);
        // The child ends while it is being prepared, with what worked as its exit status.
        veltest::ChildOptions options;
        options.beforeExec = [&] {
            const Isolation got = isolate(tmp, spool, false, blocker);
            _exit((got.tmp ? 1 : 0) | (got.spool ? 2 : 0));
            return false;
        };
        const veltest::ChildResult probed = veltest::runChild({"/bin/true"}, options);
        if (probed.exitCode < 0)
            return {};
        return Isolation{(probed.exitCode & 1) != 0, (probed.exitCode & 2) != 0};
    }

    RunResult spawn(const std::vector<std::string>& argv, const std::string& ppd, const std::string& stdinPath,
                    bool spoolMissing, int errFd = -1) const
    {
        veltest::ChildOptions options;
        options.errFd = errFd;
        options.env = veltest::withoutEnv(veltest::currentEnvironment(), "PPD");
        if (!ppd.empty())
            options.env.push_back("PPD=" + ppd);
        options.stdinPath = stdinPath.empty() ? "/dev/null" : stdinPath;
        options.workDir = dir_;
        options.deadlineMs = 120000;
        const std::string tmp = tmpDir(), spool = spoolDir(), blocker = path("spool-blocker");
        if (spoolMissing)
            mkdir(blocker.c_str(), 0755);
        const Isolation want = isolation();
        // Never let a run that should be private reach the machine's own folders.
        if (want.tmp || want.spool) {
            options.beforeExec = [&] {
                const Isolation got = isolate(tmp, spool, spoolMissing, blocker);
                return got.tmp == want.tmp && got.spool == want.spool;
            };
        }
        const veltest::ChildResult run = veltest::runChild(argv, options);
        RunResult result;
        result.out = run.out;
        result.err = run.err;
        result.status = run.exitCode;
        result.timedOut = run.timedOut;
        if (!run.error.empty()) {
            // As a shell reports a program it cannot run.
            result.err += run.error;
            result.status = 127;
        }
        return result;
    }

    std::string dir_;
};

inline std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

inline bool hasLine(const std::string& text, const std::string& line)
{
    for (const std::string& l : splitLines(text)) {
        if (l == line)
            return true;
    }
    return false;
}

// Names in a folder, sorted, without the dot entries.
inline std::vector<std::string> listDir(const std::string& path)
{
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (!dir)
        return names;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.')
            names.emplace_back(e->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Base64 decoder of the tests' own, independent of the filter's coder.
inline std::string decodeBase64(const std::string& text)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char ch : text) {
        if (ch == '=')
            break;
        bits = (bits << 6) | static_cast<unsigned>(alphabet.find(ch));
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

// The 64 line feeds that open every job.
inline std::string jobPreamble()
{
    return std::string(64, '\n');
}

} // namespace filtertest
