// Preloaded into the built filter by the benchmark tests (FilterServer in filter_run.h) to run
// it many times on the same command line without loading it each time: the dynamic loader's
// start-up of the filter and its CUPS libraries is most of a small job's run.
//
// With VEL_FORK_SERVER_FD set, the process stops before the filter's main and serves on that
// socket instead. Each request carries the run's standard input, output and error; the server
// forks, and the child calls the filter's own main with the process's arguments and an
// environment without these two entries, as if it had just been started. The server answers
// with the child's pid, and once it has ended, with its wait status. Without the entry the
// program runs as usual.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Main = int (*)(int, char**, char**);
using StartMain = int (*)(Main, int, char**, void (*)(), void (*)(), void (*)(), void*);

Main filterMain = nullptr;

bool sendInt(int socket, int value)
{
    return send(socket, &value, sizeof value, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof value);
}

// Receives the three descriptors of one run; false at the end of the requests.
bool receiveRun(int socket, int fds[3])
{
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(3 * sizeof(int))];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    ssize_t got;
    do {
        got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got <= 0)
        return false;
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (!header || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
        header->cmsg_len != CMSG_LEN(3 * sizeof(int)))
        return false;
    std::memcpy(fds, CMSG_DATA(header), 3 * sizeof(int));
    return true;
}

int serveOrRun(int argc, char** argv, char** envp)
{
    const char* entry = std::getenv("VEL_FORK_SERVER_FD");
    if (!entry)
        return filterMain(argc, argv, envp);
    const int control = std::atoi(entry);
    unsetenv("VEL_FORK_SERVER_FD");
    unsetenv("LD_PRELOAD");
    // The server goes with the test that started it, also while it waits for a run.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) {
        int fds[3];
        if (!receiveRun(control, fds))
            _exit(0);
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, 0);
            close(control);
            for (int i = 0; i < 3; ++i) {
                if (dup2(fds[i], i) < 0)
                    _exit(127);
            }
            for (int fd : fds) {
                if (fd > 2)
                    close(fd);
            }
            return filterMain(argc, argv, environ);
        }
        for (int fd : fds)
            close(fd);
        if (!sendInt(control, pid < 0 ? -errno : pid))
            _exit(1);
        if (pid < 0)
            continue;
        int status = 0;
        pid_t reaped;
        do {
            reaped = waitpid(pid, &status, 0);
        } while (reaped < 0 && errno == EINTR);
        if (!sendInt(control, status))
            _exit(1);
    }
}

} // namespace

// The C library's entry to main: the filter's main is noted and the server's run in its place.
extern "C" int __libc_start_main(Main main, int argc, char** argv, void (*init)(), void (*fini)(),
                                 void (*rtldFini)(), void* stackEnd)
{
    const auto next = reinterpret_cast<StartMain>(dlsym(RTLD_NEXT, "__libc_start_main"));
    if (!next)
        _exit(127);
    filterMain = main;
    return next(serveOrRun, argc, argv, init, fini, rtldFini, stackEnd);
}
