// Runs the built filter as a child process, with separate standard output and error and
// a bounded wait, and checks the shape of the TSPL job it wrote.
#pragma once

#include "tests/support/ChildProcess.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace velbenchtest {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const fs::path& path, const void* data, size_t size)
{
    std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

struct FilterRun {
    int exitCode = -1;   // exit status when it exited normally
    int signal = 0;      // the signal that ended it, if one did
    bool timedOut = false;
    std::string out, err, error;
};

// The filter's BMP page dumps have a fixed folder, the machine's CUPS spool. As root the
// test process moves into a private mount namespace with a tmpfs over that folder, so
// that neither this test nor the filters it starts touch the real one. Returns an empty
// text when the dumps cannot reach the real folder, else why they could.
inline std::string isolatePageDumps()
{
    static const std::string result = [] {
        const char* spool = "/var/spool/cups/tmp";
        if (geteuid() == 0) {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return std::string("no private mount namespace: ") + std::strerror(errno);
            if (fs::is_directory(spool) && mount("vel-test", spool, "tmpfs", 0, "size=512m,mode=1777") != 0)
                return std::string("cannot mount a tmpfs over ") + spool + ": " + std::strerror(errno);
            return std::string();
        }
        return access(spool, W_OK) == 0 ? std::string(spool) + " is writable" : std::string();
    }();
    return result;
}

// Runs `filter 1 user title 1 options raster` with PPD set (or unset when empty), in `dir`
// as its working folder.
inline FilterRun runFilter(const std::string& filter, const std::string& ppd, const std::string& options,
                           const fs::path& raster, const fs::path& dir, int timeoutMs = 60000)
{
    veltest::ChildOptions child;
    child.env = veltest::withoutEnv(veltest::currentEnvironment(), "PPD");
    if (!ppd.empty())
        child.env.push_back("PPD=" + ppd);
    child.workDir = dir.string();
    child.deadlineMs = timeoutMs;
    const veltest::ChildResult result =
        veltest::runChild({filter, "1", "bench", "job", "1", options, raster.string()}, child);
    FilterRun run;
    run.timedOut = result.timedOut;
    if (!result.timedOut) {
        run.exitCode = result.exitCode;
        run.signal = result.signal;
    }
    run.out = result.out;
    run.err = result.err;
    run.error = result.error;
    return run;
}

// Empty when the output is a whole job: 64 line feeds, then command lines in which every
// BITMAP carries all of its data and is followed by its PRINT, and no PRINT comes without
// a BITMAP before it. Otherwise what is wrong.
inline std::string checkJobShape(const std::string& out)
{
    if (out.empty())
        return {};
    if (out.size() < 64 || out.compare(0, 64, std::string(64, '\n')) != 0)
        return "output does not begin with 64 line feeds";
    size_t pos = 64;
    bool bitmapPending = false;
    while (pos < out.size()) {
        const size_t eol = out.find("\r\n", pos);
        if (eol == std::string::npos)
            return "output ends inside a command at byte " + std::to_string(pos);
        if (out.compare(pos, 7, "BITMAP ") == 0) {
            if (bitmapPending)
                return "BITMAP without PRINT at byte " + std::to_string(pos);
            int x, y, wb, h, mode, head = 0;
            if (std::sscanf(out.c_str() + pos, "BITMAP %d,%d,%d,%d,%d,%n", &x, &y, &wb, &h, &mode, &head) != 5 ||
                head == 0 || wb < 0 || h < 0)
                return "malformed BITMAP head at byte " + std::to_string(pos);
            size_t dataEnd = pos + static_cast<size_t>(head);
            if (mode == 0)
                dataEnd += static_cast<size_t>(wb) * static_cast<size_t>(h);
            else
                dataEnd = out.find("\r\n", dataEnd);
            if (dataEnd == std::string::npos || dataEnd + 2 > out.size() || out.compare(dataEnd, 2, "\r\n") != 0)
                return "BITMAP data cut short at byte " + std::to_string(pos);
            pos = dataEnd + 2;
            bitmapPending = true;
            continue;
        }
        if (out.compare(pos, 6, "PRINT ") == 0) {
            if (!bitmapPending)
                return "PRINT without BITMAP at byte " + std::to_string(pos);
            bitmapPending = false;
        }
        pos = eol + 2;
    }
    return bitmapPending ? "the last BITMAP has no PRINT" : "";
}

// Empty when the run ended as a filter must: status 0, or status 1 with an ERROR or CRIT
// line; never a signal, a time-out or a sanitizer report; and a whole job on stdout.
inline std::string checkOrderlyEnd(const FilterRun& run)
{
    if (!run.error.empty())
        return run.error;
    if (run.timedOut)
        return "the filter did not end within the time limit";
    if (run.signal)
        return "the filter was killed by signal " + std::to_string(run.signal) + "\n" + run.err;
    if (run.err.find("Sanitizer") != std::string::npos || run.err.find("runtime error:") != std::string::npos)
        return "sanitizer report:\n" + run.err;
    if (run.exitCode != 0 && run.exitCode != 1)
        return "exit status " + std::to_string(run.exitCode) + "\n" + run.err;
    if (run.exitCode == 1) {
        const std::string text = "\n" + run.err;
        if (text.find("\nERROR:") == std::string::npos && text.find("\nCRIT:") == std::string::npos)
            return "exit status 1 without an ERROR or CRIT line:\n" + run.err.substr(0, 2000);
    }
    return checkJobShape(run.out);
}

} // namespace velbenchtest
