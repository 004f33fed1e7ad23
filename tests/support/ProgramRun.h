// Runs of the program VelProxyPrint (or velperson, the same program with a person at its
// windows) as child processes, each in a home of its own: private XDG folders (its log, its
// single-instance folder), its own TMPDIR, and with privateRoot a private copy of the
// machine's folder tree in which the home's Library folder is /Library (the first folder of
// the driver package's DRIVER_PATH), through privroot. The private scheduler's CUPS_SERVER and HOME come from the
// test's own environment; CUPS_DATADIR and CUPS_SERVERBIN, when given, send the driver
// package's model mirror and filter to that scheduler.
//
//   veltest::ProgramHome home;
//   veltest::ProgramRun run(home);
//   run.start(VELPERSON, {"--silent"}, {"VEL_PERSON_STORY=watch"});
//   ASSERT_TRUE(run.waitFor("person: installer hidden", 30000)) << run.output();
#pragma once

#include "tests/support/ChildProcess.h"
#include "tests/support/PrivateCups.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#ifndef PRIVROOT
#error "PRIVROOT must name the privroot program"
#endif
#ifndef DRIVER_PATH
#error "DRIVER_PATH must name the driver package's PPD folder"
#endif

namespace veltest
{

class ProgramHome
{
public:
    ProgramHome()
    {
        char templ[] = "/tmp/velprog-XXXXXX";
        m_dir = mkdtemp(templ) ? templ : "";
        // The scheduler's filters (another user when we are root) read files handed over here.
        chmod(m_dir.c_str(), 0755);
        for (const std::string& sub : {std::string("/data"), std::string("/config"), std::string("/cache"),
                                       std::string("/tmp"), driverTop()})
            std::filesystem::create_directories(m_dir + sub);
        std::filesystem::create_directories(m_dir + "/run");
        chmod((m_dir + "/run").c_str(), 0700);
    }
    ~ProgramHome()
    {
        if (std::getenv("VEL_KEEP_PROGRAM_HOME"))
            return;
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    ProgramHome(const ProgramHome&) = delete;
    ProgramHome& operator=(const ProgramHome&) = delete;

    const std::string& dir() const { return m_dir; }
    // The first folder of DRIVER_PATH ("/Library"), which the private root takes from the home.
    static std::string driverTop()
    {
        const std::string path = DRIVER_PATH;
        return path.substr(0, path.find('/', 1));
    }
    std::string library() const { return m_dir + driverTop(); }
    // The driver package's PPD folder as the program saw it inside the private root.
    std::string driverPath() const { return m_dir + DRIVER_PATH; }
    std::string tmp() const { return m_dir + "/tmp"; }
    std::string logPath() const { return m_dir + "/data/VUDurezIzoda/logs/velproxy.log"; }
    std::string log() const { return readTextFile(logPath()); }

    // The environment of a start: this process's, with the home's folders and a known language.
    std::vector<std::string> env(const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> env = currentEnvironment();
        for (const std::string& entry :
             {"XDG_DATA_HOME=" + m_dir + "/data", "XDG_CONFIG_HOME=" + m_dir + "/config",
              "XDG_CACHE_HOME=" + m_dir + "/cache", "XDG_RUNTIME_DIR=" + m_dir + "/run", "TMPDIR=" + tmp(),
              // The icon must not start a session bus of its own: this address leads nowhere.
              "DBUS_SESSION_BUS_ADDRESS=unix:path=" + m_dir + "/no-session-bus",
              std::string("QT_QPA_PLATFORM=offscreen"), std::string("LANG=C"), std::string("LANGUAGE="),
              std::string("LC_ALL="), std::string("LC_MESSAGES=")})
            env = withEnv(env, entry);
        for (const std::string& entry : extra)
            env = withEnv(env, entry);
        return env;
    }

    // Entries that send the driver package's CUPS files to the private scheduler.
    static std::vector<std::string> cupsFolders(const PrivateCups& cups)
    {
        return {"CUPS_DATADIR=" + cups.dataDir(), "CUPS_SERVERBIN=" + cups.serverBin()};
    }

private:
    std::string m_dir;
};

class ProgramRun
{
public:
    explicit ProgramRun(const ProgramHome& home) : m_home(home) {}

    // A folder dir that a start in the private root sees at path, besides the home's Library.
    void bind(const std::string& dir, const std::string& path) { m_binds.push_back(dir + ":" + path); }

    // Starts program with its arguments; inside the private root when privateRoot is set.
    bool start(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& extraEnv = {}, bool privateRoot = false,
               int deadlineMs = 300000)
    {
        std::vector<std::string> argv;
        if (privateRoot) {
            argv = {PRIVROOT, "--bind", m_home.library() + ":" + ProgramHome::driverTop()};
            for (const std::string& bind : m_binds)
                argv.insert(argv.end(), {"--bind", bind});
            argv.push_back("--");
        }
        argv.push_back(program);
        argv.insert(argv.end(), args.begin(), args.end());
        ChildOptions options;
        options.env = m_home.env(extraEnv);
        options.deadlineMs = deadlineMs;
        return m_child.start(argv, options);
    }

    // Runs program to its end (a second start, say).
    static ChildResult once(const ProgramHome& home, const std::string& program,
                            const std::vector<std::string>& args,
                            const std::vector<std::string>& extraEnv = {}, int deadlineMs = 60000)
    {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildOptions options;
        options.env = home.env(extraEnv);
        options.deadlineMs = deadlineMs;
        return runChild(argv, options);
    }

    // Waits until the output holds the line (a whole line), or the program has ended.
    bool waitFor(const std::string& line, int timeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!hasLine(line)) {
            if (std::chrono::steady_clock::now() > end || !m_child.pump(100))
                return hasLine(line);
        }
        return true;
    }
    // Waits until the output holds a line beginning with prefix; the rest of that line.
    std::string waitForPrefix(const std::string& prefix, int timeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const std::string rest = restOf(prefix);
            if (!rest.empty() || std::chrono::steady_clock::now() > end || !m_child.pump(100))
                return rest.empty() ? restOf(prefix) : rest;
        }
    }
    bool hasLine(const std::string& line) const
    {
        const std::string& out = m_child.out();
        return out.compare(0, line.size() + 1, line + "\n") == 0
               || out.find("\n" + line + "\n") != std::string::npos;
    }

    ChildResult wait(int limitMs)
    {
        m_child.setDeadline(limitMs);
        return m_child.wait();
    }
    void signal(int sig) { m_child.signal(sig); }
    bool running() const { return m_child.running(); }
    pid_t pid() const { return m_child.pid(); }
    const std::string& out() const { return m_child.out(); }
    // Everything for a failure message: the output, its errors and the log's last lines.
    std::string output() const
    {
        const std::string log = m_home.log();
        return "--- stdout\n" + m_child.out() + "--- stderr\n" + m_child.err() + "--- log (end)\n"
               + log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    }

private:
    std::string restOf(const std::string& prefix) const
    {
        const std::string& out = m_child.out();
        size_t at = 0;
        if (out.compare(0, prefix.size(), prefix) == 0) {
            at = prefix.size();
        } else {
            at = out.find("\n" + prefix);
            if (at == std::string::npos)
                return {};
            at += 1 + prefix.size();
        }
        const size_t nl = out.find('\n', at);
        return nl == std::string::npos ? std::string() : out.substr(at, nl - at);
    }

    const ProgramHome& m_home;
    std::vector<std::string> m_binds;
    ChildProcess m_child;
};

} // namespace veltest
