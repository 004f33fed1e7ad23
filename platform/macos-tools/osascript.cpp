// Stand-in for macOS's osascript. It understands exactly the two scripts the program sends:
//   do shell script "<command>" with administrator privileges
// (the command escaped for an AppleScript string: backslashes doubled, double quotes escaped),
// which runs <command> with /bin/sh -c as root, through pkexec when we are not root; and the
// script that opens the Bluetooth settings. Anything else is refused and runs nothing.
//
// Through pkexec, a failure to get the rights is told on standard error, as the last line,
// apart from the command's own failures: pkexec exits 127 or 126 for its own reasons, and so
// may the command.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

extern char** environ;

namespace
{
constexpr std::string_view kShellPrefix = "do shell script \"";
constexpr std::string_view kShellSuffix = " with administrator privileges";
constexpr std::string_view kBluetoothScript =
    "tell application \"System Preferences\"\n"
    "    activate\n"
    "    set the current pane to pane id \"com.apple.preferences.Bluetooth\"\n"
    "end tell";

constexpr int kRefused = 1;
constexpr int kCannotRun = 127;

int refuse(const char* why)
{
    std::fprintf(stderr, "osascript: %s\n", why);
    return kRefused;
}

// The command inside a privileged script, with the AppleScript escaping undone; nothing when
// the script is not exactly that form. The string literal ends at the first unescaped double
// quote, and only \\ and \" are escapes the program produces.
std::optional<std::string> privilegedCommand(std::string_view script)
{
    if (script.substr(0, kShellPrefix.size()) != kShellPrefix)
        return std::nullopt;
    std::string command;
    size_t i = kShellPrefix.size();
    for (;; ++i) {
        if (i >= script.size())
            return std::nullopt; // unterminated string
        const char c = script[i];
        if (c == '"')
            break;
        if (c == '\\') {
            if (i + 1 >= script.size() || (script[i + 1] != '\\' && script[i + 1] != '"'))
                return std::nullopt;
            command += script[++i];
            continue;
        }
        command += c;
    }
    if (script.substr(i + 1) != kShellSuffix)
        return std::nullopt;
    return command;
}

// pkexec's own exit codes (pkexec(1)): the rights were not granted (no authentication agent,
// not authorized, or another error), or the user dismissed the authentication dialog.
constexpr int kPkexecNotGranted = 127;
constexpr int kPkexecDismissed = 126;

// What root's shell runs through pkexec, which gives it a minimal environment. It first tells us
// that the rights were granted, with one byte on its standard input (the write end of our pipe;
// pkexec closes every other descriptor), then gives the command /dev/null as input and a fixed
// PATH: our own folder, where the program's other stand-ins (installer) are, before the system's.
// Both come as arguments: the folder ($1) from where this program lies, the command ($2)
// unchanged; nothing else from our caller reaches root.
constexpr const char* kRootShell =
    "printf . >&0 2>/dev/null; exec </dev/null; "
    "PATH=${1:+$1:}/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin; export PATH; "
    "exec /bin/sh -c \"$2\"";

// The folder of this program, or empty when it cannot go into PATH.
std::string ownFolder()
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return {};
    const std::string exe(path, static_cast<size_t>(n));
    const size_t slash = exe.rfind('/');
    if (slash == std::string::npos || slash == 0 || exe.find(':') != std::string::npos)
        return {};
    return exe.substr(0, slash);
}

// Ends this process the way the child ended: with its exit status, or by its signal.
int endLike(int status)
{
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        // Not a crash of ours: no core file of this process.
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        signal(sig, SIG_DFL);
        raise(sig);
        return 128 + sig;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : kCannotRun;
}

int runThroughPkexec(const std::string& command)
{
    int granted[2];
    if (pipe2(granted, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "osascript: cannot make a pipe: %s\n", std::strerror(errno));
        return kCannotRun;
    }
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, granted[1], 0);
    const std::string folder = ownFolder();
    const char* argv[] = {"pkexec", "/bin/sh", "-c", kRootShell, "sh", folder.c_str(), command.c_str(),
                          nullptr};
    pid_t pid = 0;
    const int error =
        posix_spawnp(&pid, "pkexec", &files, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&files);
    close(granted[1]);
    if (error != 0) {
        close(granted[0]);
        if (error == ENOENT)
            std::fprintf(stderr, "osascript: administrator rights need pkexec, which cannot be run: "
                                 "it is not installed (package pkexec)\n");
        else
            std::fprintf(stderr, "osascript: administrator rights need pkexec, which cannot be run: %s\n",
                         std::strerror(error));
        return kCannotRun;
    }

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The byte waits in the pipe after its writer has gone.
    fcntl(granted[0], F_SETFL, O_NONBLOCK);
    char byte = 0;
    const bool ran = read(granted[0], &byte, 1) == 1;
    close(granted[0]);
    if (ran || !WIFEXITED(status))
        return endLike(status);
    const int code = WEXITSTATUS(status);
    if (code == kPkexecDismissed)
        std::fprintf(stderr, "osascript: the request for administrator rights was dismissed\n");
    else if (code == kPkexecNotGranted)
        std::fprintf(stderr, "osascript: administrator rights were not granted: no authentication agent "
                             "is running, or this user is not authorized\n");
    else
        std::fprintf(stderr, "osascript: pkexec failed with exit code %d\n", code);
    // Whatever it says, nothing ran.
    return code != 0 ? code : kCannotRun;
}

int runAsAdministrator(const std::string& command)
{
    if (geteuid() == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        std::fprintf(stderr, "osascript: cannot run /bin/sh: %s\n", std::strerror(errno));
        return kCannotRun;
    }
    // pkexec asks for the administrator's password, as the macOS prompt would.
    return runThroughPkexec(command);
}

// The `open` stand-in beside this program knows the desktop's Bluetooth settings programs; it
// starts one detached and ends at once, saying so when there is none.
int openBluetoothSettings()
{
    const std::string folder = ownFolder();
    const std::string open = (folder.empty() ? std::string(".") : folder) + "/open";
    execl(open.c_str(), "open", "/System/Library/PreferencePanes/Bluetooth.prefPane", static_cast<char*>(nullptr));
    std::fprintf(stderr, "osascript: cannot open the Bluetooth settings: %s: %s\n", open.c_str(),
                 std::strerror(errno));
    return kCannotRun;
}
} // namespace

int main(int argc, char* argv[])
{
    if (argc != 3 || std::strcmp(argv[1], "-e") != 0)
        return refuse("usage: osascript -e <script>");
    const std::string_view script(argv[2]);
    if (script == kBluetoothScript)
        return openBluetoothSettings();
    if (const std::optional<std::string> command = privilegedCommand(script))
        return runAsAdministrator(*command);
    return refuse("unsupported script; only 'do shell script \"...\" with administrator "
                  "privileges' and opening the Bluetooth settings are understood");
}
