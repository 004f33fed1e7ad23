// Runs the built filter as a child process, with separate standard output and error and
// a bounded wait, and checks the shape of the TSPL job it wrote.
#pragma once

#include "tests/support/ChildProcess.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// A tmpfs over /tmp, with the folders of `used` that lie below /tmp (a build tree there,
// say) bound back at their own paths. Empty when done, else what failed.
inline std::string coverTmp(const std::vector<std::string>& used)
{
    std::vector<std::pair<std::string, int>> kept;
    for (const std::string& path : used) {
        if (path.compare(0, 5, "/tmp/") != 0)
            continue;
        const std::string top = path.substr(0, path.find('/', 5));
        if (std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return k.first == top; }))
            continue;
        const int fd = open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return "cannot keep " + top + ": " + std::strerror(errno);
        kept.emplace_back(top, fd);
    }
    std::string failed;
    if (mount("vel-test", "/tmp", "tmpfs", 0, "size=512m,mode=1777") != 0)
        failed = std::string("cannot mount a tmpfs over /tmp: ") + std::strerror(errno);
    for (const auto& k : kept) {
        const std::string source = "/proc/self/fd/" + std::to_string(k.second);
        if (failed.empty() && (mkdir(k.first.c_str(), 0755) != 0 ||
                               mount(source.c_str(), k.first.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0))
            failed = "cannot keep " + k.first + ": " + std::strerror(errno);
        close(k.second);
    }
    return failed;
}

// The filter's BMP page dumps have a fixed folder, the machine's CUPS spool, and its trace
// file a fixed name in /tmp. As root the test process moves into a private mount namespace
// with a tmpfs over each, so that neither this test nor the filters it starts touch the real
// ones. Returns an empty text when the dumps cannot reach the real folder, else why they could.
inline std::string isolatePageDumps()
{
    static const std::string result = [] {
        const char* spool = "/var/spool/cups/tmp";
        if (geteuid() == 0) {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return std::string("no private mount namespace: ") + std::strerror(errno);
            if (fs::is_directory(spool) && mount("vel-test", spool, "tmpfs", 0, "size=512m,mode=1777") != 0)
                return std::string("cannot mount a tmpfs over ") + spool + ": " + std::strerror(errno);
            return coverTmp({fs::current_path().string(), FILTER_EXE, FILTER_FORK_SERVER, VEL_SOURCE_DIR,
                             VEL_REGRESS_DIR, VEL_CORPUS_DIR, BENCH_PPD, FILTER_TEST_DATA, DRIVER_DIR,
                             FILTER_TEST_WORK});
        }
        return access(spool, W_OK) == 0 ? std::string(spool) + " is writable" : std::string();
    }();
    return result;
}

// The child options of a filter run: PPD set (or unset when empty), in `dir` as its working
// folder.
inline veltest::ChildOptions filterChildOptions(const std::string& ppd, const fs::path& dir, int timeoutMs)
{
    veltest::ChildOptions child;
    child.env = veltest::withoutEnv(veltest::currentEnvironment(), "PPD");
    if (!ppd.empty())
        child.env.push_back("PPD=" + ppd);
    child.workDir = dir.string();
    child.deadlineMs = timeoutMs;
    return child;
}

inline std::vector<std::string> filterArgs(const std::string& filter, const std::string& options,
                                           const fs::path& raster)
{
    return {filter, "1", "bench", "job", "1", options, raster.string()};
}

// Runs `filter 1 user title 1 options raster` with PPD set (or unset when empty), in `dir`
// as its working folder.
inline FilterRun runFilter(const std::string& filter, const std::string& ppd, const std::string& options,
                           const fs::path& raster, const fs::path& dir, int timeoutMs = 60000)
{
    const veltest::ChildResult result =
        veltest::runChild(filterArgs(filter, options, raster), filterChildOptions(ppd, dir, timeoutMs));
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

// The same run many times over, each as runFilter would do it, without starting the program
// for each: the filter starts once with the fork server preloaded (filter_fork_server.cpp),
// and every run is a fork of it that enters the filter's main afresh. Most of a small job's
// run is the dynamic loader's start-up of the filter and its CUPS libraries. Sanitized builds
// start the program for every run (their runtime must be the first library loaded).
class FilterServer {
public:
    FilterServer(const std::string& filter, const std::string& ppd, const std::string& options,
                 const fs::path& raster, const fs::path& dir)
        : filter_(filter), ppd_(ppd), options_(options), raster_(raster), dir_(dir)
    {
#ifndef VEL_SANITIZED
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
            error_ = std::string("socketpair: ") + std::strerror(errno);
            return;
        }
        veltest::ChildOptions child = filterChildOptions(ppd, dir, 60000);
        child.env = veltest::withEnv(child.env, std::string("LD_PRELOAD=") + FILTER_FORK_SERVER);
        child.env.push_back("VEL_FORK_SERVER_FD=" + std::to_string(pair[1]));
        const int serverEnd = pair[1];
        child.beforeExec = [serverEnd] { return fcntl(serverEnd, F_SETFD, 0) == 0; };
        const bool started = server_.start(filterArgs(filter, options, raster), child);
        close(pair[1]);
        if (!started) {
            error_ = server_.result().error;
            close(pair[0]);
            return;
        }
        control_ = pair[0];
#endif
    }
    FilterServer(const FilterServer&) = delete;
    FilterServer& operator=(const FilterServer&) = delete;
    ~FilterServer() { stop(); }

    FilterRun run(int timeoutMs = 60000)
    {
#ifdef VEL_SANITIZED
        return runFilter(filter_, ppd_, options_, raster_, dir_, timeoutMs);
#else
        FilterRun run;
        if (control_ < 0) {
            run.error = "the fork server did not start: " + error_;
            return run;
        }
        int out[2] = {-1, -1}, err[2] = {-1, -1};
        const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in < 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            run.error = std::string("pipe: ") + std::strerror(errno);
            for (int fd : {in, out[0], out[1], err[0], err[1]})
                if (fd >= 0)
                    close(fd);
            return run;
        }
        const bool sent = sendRun({in, out[1], err[1]});
        for (int fd : {in, out[1], err[1]})
            close(fd);
        if (!sent) {
            close(out[0]);
            close(err[0]);
            run.error = std::string("the fork server took no run: ") + std::strerror(errno) + serverText();
            return run;
        }

        // As ChildProcess: output read until both ends close, the status noted, and at the
        // deadline the run is killed and its output no longer read.
        int ends[2] = {out[0], err[0]};
        std::string* texts[2] = {&run.out, &run.err};
        pid_t pid = 0;
        int status = 0;
        bool ended = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        auto msLeft = [&deadline] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        };
        while (!(ended && ends[0] < 0 && ends[1] < 0) && run.error.empty()) {
            const long long left = msLeft();
            if (left <= 0)
                break;
            pollfd fds[3] = {{ends[0], POLLIN, 0}, {ends[1], POLLIN, 0}, {ended ? -1 : control_, POLLIN, 0}};
            if (poll(fds, 3, static_cast<int>(std::min<long long>(left, 1000))) <= 0)
                continue;
            for (int k = 0; k < 2; ++k) {
                if (ends[k] < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char chunk[65536];
                const ssize_t n = read(ends[k], chunk, sizeof chunk);
                if (n > 0) {
                    texts[k]->append(chunk, static_cast<size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    close(ends[k]);
                    ends[k] = -1;
                }
            }
            if (fds[2].revents & (POLLIN | POLLHUP | POLLERR))
                readAnswer(pid, status, ended, run.error);
        }
        if (run.error.empty() && !(ended && ends[0] < 0 && ends[1] < 0)) {
            run.timedOut = true;
            if (pid > 0 && !ended) {
                ::kill(pid, SIGKILL);
                const auto reapBy = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (!ended && run.error.empty() && std::chrono::steady_clock::now() < reapBy) {
                    pollfd control = {control_, POLLIN, 0};
                    if (poll(&control, 1, 100) > 0)
                        readAnswer(pid, status, ended, run.error);
                }
            }
        }
        for (int fd : ends)
            if (fd >= 0)
                close(fd);
        // A server that did not answer for this run cannot be trusted with the next one.
        if (!ended)
            stop();
        if (ended && !run.timedOut) {
            if (WIFEXITED(status))
                run.exitCode = WEXITSTATUS(status);
            else if (WIFSIGNALED(status))
                run.signal = WTERMSIG(status);
        }
        return run;
#endif
    }

private:
    void stop()
    {
        if (control_ < 0)
            return;
        // The end of the requests ends the server.
        close(control_);
        control_ = -1;
        error_ = "it was stopped after a run it did not answer for";
        server_.setDeadline(10000);
        server_.wait();
    }

    bool sendRun(const std::array<int, 3>& fds)
    {
        char byte = 0;
        iovec io{&byte, 1};
        alignas(cmsghdr) char space[CMSG_SPACE(3 * sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = space;
        message.msg_controllen = sizeof space;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(3 * sizeof(int));
        std::memcpy(CMSG_DATA(header), fds.data(), 3 * sizeof(int));
        ssize_t n;
        do {
            n = sendmsg(control_, &message, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n == 1;
    }

    // The server's next answer: first the run's pid, then its wait status.
    void readAnswer(pid_t& pid, int& status, bool& ended, std::string& error)
    {
        int value = 0;
        const ssize_t n = recv(control_, &value, sizeof value, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        if (n != static_cast<ssize_t>(sizeof value)) {
            error = "the fork server ended" + serverText();
            return;
        }
        if (pid == 0) {
            pid = value;
            if (value < 0)
                error = std::string("fork: ") + std::strerror(-value);
        } else {
            status = value;
            ended = true;
        }
    }

    std::string serverText()
    {
        server_.pump(0);
        return server_.err().empty() ? std::string() : ":\n" + server_.err();
    }

    std::string filter_, ppd_, options_;
    fs::path raster_, dir_;
    veltest::ChildProcess server_;
    int control_ = -1;
    std::string error_;
};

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
