// A private CUPS scheduler for tests: started in a fresh temporary folder, reached through
// CUPS_SERVER (a Unix socket) and a private HOME, both set for the test process while it runs.
//
//   static veltest::PrivateCups cups({filterPath});
//   static void SetUpTestSuite() { ASSERT_TRUE(cups.start()) << cups.lastError(); }
//   static void TearDownTestSuite() { cups.stop(); }
//
// A test program whose cases need no scheduler of their own calls shared() first: when
// VEL_SHARED_CUPSD_DIR names the folder of a private cupsd that runs already (the one that a
// ctest fixture starts for all cases of the program, vel_add_test's SHARED_CUPSD), start()
// uses it and stop() leaves it running.
//
// Also runProgram, the child-process runner in the form the CUPS command-line tools want
// (PATH search, both outputs in one text).
#pragma once

#include "tests/support/ChildProcess.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>
#include <filesystem>

#include <unistd.h>

#ifndef PRIVATE_CUPSD_SCRIPT
#error "PRIVATE_CUPSD_SCRIPT must name tests/support/private-cupsd.sh (link vel_test_support)"
#endif
#ifndef PRIVATE_CUPSD_SERVERBIN
#define PRIVATE_CUPSD_SERVERBIN ""
#endif
#ifndef PRIVATE_CUPSD_DATADIR
#define PRIVATE_CUPSD_DATADIR ""
#endif

namespace veltest {

struct ProgramResult {
    int exitCode = -1;      // exit status, or -1 when it did not exit normally
    bool timedOut = false;  // killed after the time limit
    std::string output;     // standard output and standard error, interleaved
    std::string error;      // why it could not be run at all
    bool ok() const { return exitCode == 0 && !timedOut && error.empty(); }
};

// Runs argv[0] (searched in PATH) with its arguments, no shell, stdin from /dev/null; kills it
// after timeoutMs. extraEnv entries ("NAME=value") are added to the current environment.
inline ProgramResult runProgram(const std::vector<std::string>& argv, int timeoutMs = 60000,
                                const std::vector<std::string>& extraEnv = {}) {
    ChildOptions options;
    for (const auto& extra : extraEnv) options.env = withEnv(options.env, extra);
    options.searchPath = true;
    options.mergeOutput = true;
    options.deadlineMs = timeoutMs;
    const ChildResult run = runChild(argv, options);
    ProgramResult result;
    result.timedOut = run.timedOut;
    result.output = run.out;
    result.error = run.error;
    if (!run.timedOut) result.exitCode = run.exitCode;
    return result;
}

inline std::string readTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class PrivateCups {
public:
    explicit PrivateCups(std::vector<std::string> filters = {}) : m_filters(std::move(filters)) {}
    PrivateCups(const PrivateCups&) = delete;
    PrivateCups& operator=(const PrivateCups&) = delete;
    ~PrivateCups() { stop(); }

    static std::string script() { return PRIVATE_CUPSD_SCRIPT; }
    // The system's CUPS folders for the script, known at build time (asking cups-config
    // costs the script a second or more per start).
    static std::vector<std::string> scriptEnv() {
        std::vector<std::string> env;
        if (*PRIVATE_CUPSD_SERVERBIN) env.push_back(std::string("PRIVATE_CUPSD_SERVERBIN=") + PRIVATE_CUPSD_SERVERBIN);
        if (*PRIVATE_CUPSD_DATADIR) env.push_back(std::string("PRIVATE_CUPSD_DATADIR=") + PRIVATE_CUPSD_DATADIR);
        return env;
    }

    // start() may take the scheduler that VEL_SHARED_CUPSD_DIR names.
    PrivateCups& shared() {
        m_mayShare = true;
        return *this;
    }

    // Creates the folder, starts cupsd and sets CUPS_SERVER and HOME for this process.
    bool start() {
        if (running()) return true;
        m_error.clear();
        const char* shared = m_mayShare ? std::getenv("VEL_SHARED_CUPSD_DIR") : nullptr;
        if (shared && *shared) return attach(shared);
        // A short base path: the socket path must fit a sockaddr_un.
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp && std::strlen(tmp) <= 60 ? tmp : "/tmp") + "/velcups-XXXXXX";
        if (!mkdtemp(templ.data())) {
            m_error = "mkdtemp " + templ + ": " + std::strerror(errno);
            return false;
        }
        m_dir = templ;
        std::vector<std::string> argv{"bash", script(), "start", m_dir, "--owner", std::to_string(getpid())};
        for (const auto& f : m_filters) {
            argv.push_back("--filter");
            argv.push_back(f);
        }
        // The script waits for the scheduler itself; on a loaded machine that takes long.
        const auto r = runProgram(argv, 200000, scriptEnv());
        if (!r.ok()) {
            m_error = "private cupsd did not start: " + r.error + r.output;
            stopScript();
            removeDir();
            return false;
        }
        useEnv();
        return true;
    }

    // Stops cupsd, restores the environment and removes the folder (kept when
    // VEL_KEEP_CUPS_DIR is set, for looking at a failure). A shared scheduler is left
    // running, with its folder, for the other cases.
    void stop() {
        if (m_dir.empty()) return;
        if (!m_shared) stopScript();
        if (m_running) {
            for (const auto& [name, value] : m_savedEnv) {
                if (value.first) setenv(name.c_str(), value.second.c_str(), 1);
                else unsetenv(name.c_str());
            }
            m_savedEnv.clear();
            m_running = false;
        }
        if (!m_shared && !std::getenv("VEL_KEEP_CUPS_DIR")) removeDir();
        m_shared = false;
        m_dir.clear();
    }

    bool running() const { return m_running; }
    const std::string& lastError() const { return m_error; }

    const std::string& dir() const { return m_dir; }
    std::string socketPath() const { return m_dir + "/cups.sock"; }
    std::string home() const { return m_dir + "/home"; }
    std::string serverRoot() const { return m_dir + "/conf"; }
    std::string dataDir() const { return m_dir + "/data"; }
    std::string modelDir() const { return m_dir + "/data/model"; }
    std::string serverBin() const { return m_dir + "/bin"; }
    std::string filterDir() const { return m_dir + "/bin/filter"; }
    std::string logDir() const { return m_dir + "/log"; }
    std::string errorLogPath() const { return m_dir + "/log/error_log"; }

    std::string errorLog() const { return readTextFile(errorLogPath()); }
    // The last lines of the error_log, for a failure message.
    std::string errorLogTail(size_t lines = 150) const {
        const std::string log = errorLog();
        size_t pos = log.size();
        for (size_t n = 0; n <= lines && pos > 0; ++n) {
            pos = log.rfind('\n', pos - 1);
            if (pos == std::string::npos) return log;
        }
        return log.substr(pos + 1);
    }

    // Copies a PPD into the model folder under a relative path (such as the driver folder)
    // so that "lpadmin -m <relative path>" finds it. Returns the relative path used.
    bool installModel(const std::string& ppd, const std::string& relativeDir) {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::path target = fs::path(modelDir()) / fs::path(relativeDir).relative_path();
        fs::create_directories(target, ec);
        if (ec) {
            m_error = "cannot create " + target.string() + ": " + ec.message();
            return false;
        }
        // Through a name of its own and a rename: on a shared scheduler, other cases may read
        // the same PPD while this one copies it.
        const fs::path file = target / fs::path(ppd).filename();
        const fs::path part = target / ("." + fs::path(ppd).filename().string() + "." + std::to_string(getpid()));
        fs::copy_file(ppd, part, fs::copy_options::overwrite_existing, ec);
        if (!ec) fs::permissions(part, fs::perms(0644), ec);
        if (!ec) fs::rename(part, file, ec);
        if (ec) {
            m_error = "cannot copy " + ppd + " to " + file.string() + ": " + ec.message();
            fs::remove(part, ec);
            return false;
        }
        return true;
    }

private:
    bool attach(const std::string& dir) {
        const auto r = runProgram({"lpstat", "-r"}, 30000, {"CUPS_SERVER=" + dir + "/cups.sock"});
        if (r.output.find("is running") == std::string::npos) {
            m_error = "the shared private cupsd in " + dir + " does not answer: " + r.error + r.output;
            return false;
        }
        m_dir = dir;
        m_shared = true;
        useEnv();
        return true;
    }
    void useEnv() {
        saveEnv("CUPS_SERVER");
        saveEnv("HOME");
        setenv("CUPS_SERVER", socketPath().c_str(), 1);
        setenv("HOME", home().c_str(), 1);
        m_running = true;
    }
    void stopScript() {
        if (!m_dir.empty()) runProgram({"bash", script(), "stop", m_dir}, 30000);
    }
    void removeDir() {
        std::error_code ec;
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
    }
    void saveEnv(const std::string& name) {
        const char* v = std::getenv(name.c_str());
        m_savedEnv.push_back({name, {v != nullptr, v ? v : ""}});
    }

    std::vector<std::string> m_filters;
    std::string m_dir;
    std::string m_error;
    bool m_running = false;
    bool m_mayShare = false;
    bool m_shared = false;
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> m_savedEnv;
};

}  // namespace veltest
