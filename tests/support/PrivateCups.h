// A private CUPS scheduler for tests: started in a fresh temporary folder, reached through
// CUPS_SERVER (a Unix socket) and a private HOME, both set for the test process while it runs.
//
//   static veltest::PrivateCups cups({filterPath});
//   static void SetUpTestSuite() { ASSERT_TRUE(cups.start()) << cups.lastError(); }
//   static void TearDownTestSuite() { cups.stop(); }
//
// Also a bounded program runner (veltest::runProgram) for the CUPS command-line tools.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#ifndef PRIVATE_CUPSD_SCRIPT
#error "PRIVATE_CUPSD_SCRIPT must name tests/support/private-cupsd.sh (link vel_test_support)"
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
    ProgramResult result;
    if (argv.empty()) {
        result.error = "no program given";
        return result;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        result.error = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
    for (const auto& extra : extraEnv) {
        const auto name = extra.substr(0, extra.find('=') + 1);
        for (auto it = envStrings.begin(); it != envStrings.end();)
            it = it->compare(0, name.size(), name) == 0 ? envStrings.erase(it) : it + 1;
        envStrings.push_back(extra);
    }
    std::vector<char*> env;
    for (auto& e : envStrings) env.push_back(e.data());
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        result.error = "cannot run " + argv[0] + ": " + std::strerror(rc);
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            result.timedOut = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int n = poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        const ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // EOF: every writer (the program and its children) closed
        result.output.append(buffer, static_cast<size_t>(got));
    }
    close(fds[0]);
    if (result.timedOut) kill(pid, SIGKILL);
    int status = 0;
    // The program may have closed its output yet still run; bound that wait as well.
    for (;;) {
        const pid_t w = waitpid(pid, &status, result.timedOut ? 0 : WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) break;
        if (w == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                result.timedOut = true;
                kill(pid, SIGKILL);
                continue;
            }
            usleep(10000);
        }
    }
    if (!result.timedOut && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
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

    // Creates the folder, starts cupsd and sets CUPS_SERVER and HOME for this process.
    bool start() {
        if (running()) return true;
        m_error.clear();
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
        const auto r = runProgram(argv, 60000);
        if (!r.ok()) {
            m_error = "private cupsd did not start: " + r.error + r.output;
            stopScript();
            removeDir();
            return false;
        }
        saveEnv("CUPS_SERVER");
        saveEnv("HOME");
        setenv("CUPS_SERVER", socketPath().c_str(), 1);
        setenv("HOME", home().c_str(), 1);
        m_running = true;
        return true;
    }

    // Stops cupsd, restores the environment and removes the folder (kept when
    // VEL_KEEP_CUPS_DIR is set, for looking at a failure).
    void stop() {
        if (m_dir.empty()) return;
        stopScript();
        if (m_running) {
            for (const auto& [name, value] : m_savedEnv) {
                if (value.first) setenv(name.c_str(), value.second.c_str(), 1);
                else unsetenv(name.c_str());
            }
            m_savedEnv.clear();
            m_running = false;
        }
        if (!std::getenv("VEL_KEEP_CUPS_DIR")) removeDir();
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
        fs::copy_file(ppd, target / fs::path(ppd).filename(), fs::copy_options::overwrite_existing, ec);
        if (ec) {
            m_error = "cannot copy " + ppd + ": " + ec.message();
            return false;
        }
        fs::permissions(target / fs::path(ppd).filename(), fs::perms(0644), ec);
        return true;
    }

private:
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
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> m_savedEnv;
};

}  // namespace veltest
