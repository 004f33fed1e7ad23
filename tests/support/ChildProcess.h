// The tests' one runner of child processes: a program started with its arguments, an
// environment and a deadline, its standard output and error collected on pipes, and how it
// ended (exit status or signal). Built on fork and exec, so that a test may prepare the child
// (a private mount namespace, say) just before the program starts.
//
//   veltest::ChildResult r = veltest::runChild({"/bin/sh", "-c", "echo hi; exit 3"});
//   // r.exitCode == 3, r.out == "hi\n"
//
//   veltest::ChildOptions options;
//   options.env = veltest::withEnv(veltest::currentEnvironment(), "LANG=C");
//   options.deadlineMs = 20000;
//   veltest::ChildProcess sim;
//   sim.start({PRINTERSIM, "--port", "0"}, options);
//   while (sim.out().find("listening ") == std::string::npos && sim.pump(100)) {
//   }
//   sim.signal(SIGTERM);
//   const veltest::ChildResult end = sim.wait();
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace veltest
{

// This process's environment as "NAME=value" entries.
inline std::vector<std::string> currentEnvironment()
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    return env;
}

// env without any entry for NAME.
inline std::vector<std::string> withoutEnv(std::vector<std::string> env, const std::string& name)
{
    const std::string key = name + "=";
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&](const std::string& e) { return e.compare(0, key.size(), key) == 0; }),
              env.end());
    return env;
}

// env with entry ("NAME=value") in place of any earlier entry for NAME.
inline std::vector<std::string> withEnv(std::vector<std::string> env, const std::string& entry)
{
    env = withoutEnv(std::move(env), entry.substr(0, entry.find('=')));
    env.push_back(entry);
    return env;
}

struct ChildOptions
{
    std::vector<std::string> env = currentEnvironment(); // the child's whole environment
    std::string stdinPath = "/dev/null";
    std::string workDir;      // empty: this process's
    bool searchPath = false;  // argv[0] is looked up in PATH
    bool mergeOutput = false; // standard error goes to out as well, interleaved
    int deadlineMs = 60000;   // from the start; then the child is killed
    // Runs in the child before the program starts; false ends the child with status 126.
    std::function<bool()> beforeExec;
    int errFd = -1; // when set, the child's standard error is this descriptor and err stays empty
};

struct ChildResult
{
    int exitCode = -1;     // exit status when the program exited; -1 otherwise
    int signal = 0;        // the signal that ended it (SIGKILL at the deadline)
    bool timedOut = false; // the deadline came before it ended and closed its output
    std::string out;
    std::string err;   // empty with mergeOutput
    std::string error; // why it could not be started; empty when it ran
    bool ok() const { return exitCode == 0 && !timedOut && error.empty(); }
};

class ChildProcess
{
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap(true);
        }
        closeOutputs();
    }

    // Starts argv[0]; false (with result().error set) when it cannot be started.
    bool start(const std::vector<std::string>& argv, const ChildOptions& options = ChildOptions())
    {
        result_ = ChildResult();
        if (pid_ > 0 || argv.empty()) {
            result_.error = argv.empty() ? "no program given" : "a child is still running";
            return false;
        }
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> env;
        for (const std::string& e : options.env)
            env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);

        int out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
        if (pipe2(out, O_CLOEXEC) != 0 || (!options.mergeOutput && pipe2(err, O_CLOEXEC) != 0)
            || pipe2(report, O_CLOEXEC) != 0) {
            result_.error = std::string("pipe: ") + std::strerror(errno);
            for (int fd : {out[0], out[1], err[0], err[1], report[0], report[1]})
                if (fd >= 0)
                    ::close(fd);
            return false;
        }
        const pid_t pid = fork();
        if (pid == 0)
            execInChild(args, env, options, out[1], options.mergeOutput ? out[1] : err[1], report[1]);
        ::close(out[1]);
        if (err[1] >= 0)
            ::close(err[1]);
        ::close(report[1]);
        if (pid < 0) {
            result_.error = std::string("fork: ") + std::strerror(errno);
            for (int fd : {out[0], err[0], report[0]})
                if (fd >= 0)
                    ::close(fd);
            return false;
        }
        pid_ = pid;
        outFd_ = out[0];
        errFd_ = err[0];
        // The report pipe closes on exec; before that the child may send why exec failed.
        int code = 0;
        ssize_t got;
        do {
            got = read(report[0], &code, sizeof code);
        } while (got < 0 && errno == EINTR);
        ::close(report[0]);
        if (got == static_cast<ssize_t>(sizeof code)) {
            reap(true);
            closeOutputs();
            result_ = ChildResult();
            result_.error = "cannot run " + argv[0] + ": " + std::strerror(code);
            return false;
        }
        deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.deadlineMs);
        return true;
    }

    // Moves what the child wrote into out() and err(), waiting up to timeoutMs for something,
    // and notes its end. False when nothing more can come: it has ended and closed its output.
    bool pump(int timeoutMs)
    {
        if (outFd_ < 0 && errFd_ < 0) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            while (pid_ > 0 && !reap(false) && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return pid_ > 0;
        }
        pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
        const int ready = poll(fds, 2, timeoutMs);
        if (ready > 0) {
            int* ends[2] = {&outFd_, &errFd_};
            std::string* texts[2] = {&result_.out, &result_.err};
            for (int k = 0; k < 2; ++k) {
                if (*ends[k] < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char chunk[65536];
                const ssize_t n = read(*ends[k], chunk, sizeof chunk);
                if (n > 0) {
                    texts[k]->append(chunk, static_cast<size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    ::close(*ends[k]);
                    *ends[k] = -1;
                }
            }
        }
        reap(false);
        return pid_ > 0 || outFd_ >= 0 || errFd_ >= 0;
    }

    // Waits until the child has ended and closed its output, or until the deadline, when it
    // is killed and its output is no longer read.
    ChildResult wait()
    {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline_ - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) {
                result_.timedOut = pid_ > 0 || outFd_ >= 0 || errFd_ >= 0;
                if (pid_ > 0) {
                    ::kill(pid_, SIGKILL);
                    reap(true);
                }
                closeOutputs();
                break;
            }
            if (!pump(static_cast<int>(std::min<long long>(left, 100))))
                break;
        }
        return result_;
    }

    // A new deadline, limitMs from now.
    void setDeadline(int limitMs)
    {
        deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    }

    void signal(int sig)
    {
        if (pid_ > 0)
            ::kill(pid_, sig);
    }

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string& out() const { return result_.out; }
    const std::string& err() const { return result_.err; }
    const ChildResult& result() const { return result_; }

private:
    [[noreturn]] static void execInChild(const std::vector<char*>& args, const std::vector<char*>& env,
                                         const ChildOptions& options, int out, int err, int report)
    {
        if (options.beforeExec && !options.beforeExec())
            _exit(126);
        const int in = open(options.stdinPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (in >= 0 && dup2(in, 0) >= 0 && dup2(out, 1) >= 0 && dup2(options.errFd >= 0 ? options.errFd : err, 2) >= 0
            && (options.workDir.empty() || chdir(options.workDir.c_str()) == 0)) {
            if (options.searchPath)
                execvpe(args[0], args.data(), env.data());
            else
                execve(args[0], args.data(), env.data());
        }
        const int code = errno;
        if (write(report, &code, sizeof code) < 0) {
        }
        _exit(127);
    }

    bool reap(bool block)
    {
        if (pid_ <= 0)
            return false;
        int status = 0;
        pid_t r;
        do {
            r = waitpid(pid_, &status, block ? 0 : WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r != pid_)
            return false;
        pid_ = -1;
        if (WIFEXITED(status))
            result_.exitCode = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            result_.signal = WTERMSIG(status);
        return true;
    }

    void closeOutputs()
    {
        for (int* fd : {&outFd_, &errFd_}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::chrono::steady_clock::time_point deadline_;
    ChildResult result_;
};

// Runs argv to its end (or its deadline).
inline ChildResult runChild(const std::vector<std::string>& argv,
                            const ChildOptions& options = ChildOptions())
{
    ChildProcess child;
    if (!child.start(argv, options))
        return child.result();
    return child.wait();
}

} // namespace veltest
