// privroot: runs a command in a private copy of this machine's folder tree, so that a program
// with fixed system paths (the driver package's DRIVER_PATH, the uninstall script's folders) can
// be run by tests and the demo without touching the machine.
//
//   privroot [--bind DIR:PATH]... [--writable PATH]... -- COMMAND [ARGUMENT]...
//
// The command sees every folder of the machine at its own path, read-only, except /tmp, /dev,
// /proc, /sys, /run, $TMPDIR and each --writable PATH, which stay writable. Each --bind puts the
// folder DIR at PATH, writable; PATH may be missing on the machine when its first folder is
// (such as /Library on Linux). Nothing is created on the machine but an empty folder in /tmp,
// removed again when the command ends. The command runs as root of a private mount namespace:
// this machine's root, or the calling user mapped to root in a user namespace. Its exit status
// is privroot's; SIGINT, SIGTERM and SIGHUP are passed on to it, and it is killed when privroot
// is (what it starts detached may outlive both).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
const char kProgram[] = "privroot";

struct Options
{
    std::vector<std::pair<std::string, std::string>> binds; // DIR, PATH
    std::vector<std::string> writable;
    std::vector<char*> command;
};

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: %s [--bind DIR:PATH]... [--writable PATH]... -- COMMAND [ARGUMENT]...\n",
                 kProgram);
    std::exit(2);
}

// Reports a failed step of the child's preparation and ends the child.
[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, what.c_str(), std::strerror(errno));
    _exit(125);
}

bool isAbsolute(const std::string& path)
{
    return !path.empty() && path[0] == '/';
}

// The first folder of an absolute path: "/usr" for "/usr/lib".
std::string topFolder(const std::string& path)
{
    const size_t next = path.find('/', 1);
    return next == std::string::npos ? path : path.substr(0, next);
}

Options parse(int argc, char* argv[])
{
    Options options;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--bind" && i + 1 < argc) {
            const std::string pair = argv[++i];
            const size_t colon = pair.find(':');
            if (colon == std::string::npos)
                usage();
            std::string dir = pair.substr(0, colon), path = pair.substr(colon + 1);
            if (!isAbsolute(dir) || !isAbsolute(path) || path == "/")
                usage();
            options.binds.emplace_back(dir, path);
        } else if (arg == "--writable" && i + 1 < argc) {
            const std::string path = argv[++i];
            if (!isAbsolute(path))
                usage();
            options.writable.push_back(path);
        } else {
            usage();
        }
    }
    for (; i < argc; ++i)
        options.command.push_back(argv[i]);
    if (options.command.empty())
        usage();
    options.command.push_back(nullptr);
    return options;
}

void writeFile(const char* path, const std::string& text)
{
    const int fd = open(path, O_WRONLY);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        fail(std::string("cannot write ") + path);
    close(fd);
}

void enterNamespaces()
{
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            fail("no private mount namespace");
    } else {
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            fail("no private user and mount namespace");
        writeFile("/proc/self/setgroups", "deny");
        writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n");
        writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
    }
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        fail("cannot make the mounts private");
}

void bindAt(const std::string& source, const std::string& target, bool readOnly)
{
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        fail("cannot bind " + source + " at " + target);
    if (readOnly
        && mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_REC, nullptr) != 0)
        fail("cannot make " + target + " read-only");
}

bool contains(const std::vector<std::string>& list, const std::string& item)
{
    for (const std::string& entry : list)
        if (entry == item)
            return true;
    return false;
}

// Child side: the mirror of / at root, then the command inside it.
[[noreturn]] void runInside(const Options& options, const std::string& root)
{
    enterNamespaces();
    if (mount("tmpfs", root.c_str(), "tmpfs", 0, "mode=0755") != 0)
        fail("cannot mount a tmpfs at " + root);

    std::vector<std::string> writableTops = {"/tmp", "/dev", "/proc", "/sys", "/run"};
    if (const char* tmp = std::getenv("TMPDIR"); tmp && isAbsolute(tmp))
        writableTops.push_back(topFolder(tmp));

    DIR* top = opendir("/");
    if (!top)
        fail("cannot list /");
    while (dirent* entry = readdir(top)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string source = "/" + name, target = root + source;
        struct stat st;
        if (lstat(source.c_str(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            char link[4096];
            const ssize_t n = readlink(source.c_str(), link, sizeof link - 1);
            if (n < 0)
                fail("cannot read the link " + source);
            link[n] = '\0';
            if (symlink(link, target.c_str()) != 0)
                fail("cannot copy the link " + source);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (mkdir(target.c_str(), 0755) != 0)
                fail("cannot make " + target);
        } else {
            const int fd = open(target.c_str(), O_CREAT | O_WRONLY, 0644);
            if (fd < 0)
                fail("cannot make " + target);
            close(fd);
        }
        bindAt(source, target, !contains(writableTops, source));
    }
    closedir(top);

    // The copy of /tmp holds our own root again: take that loop out.
    if (umount2((root + root).c_str(), MNT_DETACH) != 0)
        fail("cannot detach the loop at " + root + root);

    for (const std::string& path : options.writable) {
        const std::string target = root + path;
        if (mount(path.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            fail("cannot make " + path + " writable");
    }
    for (const auto& [dir, path] : options.binds) {
        const std::string target = root + path;
        // Folders that do not exist yet are made in the private root, never on the machine.
        struct stat st;
        if (stat(target.c_str(), &st) != 0) {
            const std::string first = topFolder(path);
            if (stat(first.c_str(), &st) == 0 && first != path)
                fail("cannot make " + path + " below the machine's " + first);
            for (size_t slash = 1; slash != std::string::npos;) {
                slash = path.find('/', slash + 1);
                const std::string step = root + path.substr(0, slash);
                if (mkdir(step.c_str(), 0755) != 0 && errno != EEXIST)
                    fail("cannot make " + step);
            }
        }
        bindAt(dir, target, false);
    }

    char cwd[4096];
    const bool haveCwd = getcwd(cwd, sizeof cwd) != nullptr;
    if (chroot(root.c_str()) != 0)
        fail("cannot enter the private root");
    if (!haveCwd || chdir(cwd) != 0) {
        if (chdir("/") != 0)
            fail("cannot enter /");
    }
    execvp(options.command[0], options.command.data());
    std::fprintf(stderr, "%s: cannot run %s: %s\n", kProgram, options.command[0], std::strerror(errno));
    _exit(127);
}

pid_t g_child = -1;

void forward(int signal)
{
    if (g_child > 0)
        kill(g_child, signal);
}
} // namespace

int main(int argc, char* argv[])
{
    const Options options = parse(argc, argv);

    char rootTemplate[] = "/tmp/privroot-XXXXXX";
    if (!mkdtemp(rootTemplate)) {
        std::fprintf(stderr, "%s: cannot make a folder in /tmp: %s\n", kProgram, std::strerror(errno));
        return 125;
    }
    const std::string root = rootTemplate;

    struct sigaction action = {};
    action.sa_handler = forward;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);

    g_child = fork();
    if (g_child < 0) {
        std::fprintf(stderr, "%s: cannot fork: %s\n", kProgram, std::strerror(errno));
        rmdir(root.c_str());
        return 125;
    }
    if (g_child == 0) {
        for (int signal : {SIGINT, SIGTERM, SIGHUP})
            std::signal(signal, SIG_DFL);
        // The command does not outlive privroot, even when privroot is killed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() == 1)
            _exit(125);
        runInside(options, root);
    }

    int status = 0;
    while (waitpid(g_child, &status, 0) < 0 && errno == EINTR) {
    }
    rmdir(root.c_str());
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 125;
}
