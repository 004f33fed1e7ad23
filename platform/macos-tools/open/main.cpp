// open for Linux, for the one thing the program opens: the Bluetooth settings,
//   open /System/Library/PreferencePanes/Bluetooth.prefPane
// It starts the first Bluetooth settings program found on PATH, detached (own session, no
// shared standard streams), and exits 0 without waiting for it; with none installed it says so
// and exits 1. It is no general "open": any other argument is refused (exit 2).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace
{

constexpr const char* kBluetoothPane = "/System/Library/PreferencePanes/Bluetooth.prefPane";

struct SettingsProgram
{
    const char* program;
    const char* argument; // nullptr: none
};

// Desktop-neutral Blueman first, then the settings of GNOME, KDE Plasma and Cinnamon.
const SettingsProgram kPrograms[] = {
    {"blueman-manager", nullptr},
    {"gnome-control-center", "bluetooth"},
    {"systemsettings", "kcm_bluetooth"},
    {"kcmshell5", "kcm_bluetooth"},
    {"blueberry", nullptr},
};

// The program's path in a PATH folder, or empty. Empty PATH entries (the current folder) are
// not searched.
std::string onPath(const char* program)
{
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "";
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        const std::string folder = folders.substr(start, end - start);
        start = end + 1;
        if (folder.empty())
            continue;
        const std::string candidate = folder + "/" + program;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// Starts it in a session of its own with default signal handling and /dev/null as its
// standard streams, so nothing ties it to us or to whoever waits for our output.
int startDetached(const std::string& path, const SettingsProgram& p)
{
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv{const_cast<char*>(p.program)};
    if (p.argument)
        argv.push_back(const_cast<char*>(p.argument));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, path.c_str(), &files, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    return error;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 2 || std::strcmp(argv[1], kBluetoothPane) != 0) {
        std::fprintf(stderr, "open: only the Bluetooth settings can be opened: open %s\n", kBluetoothPane);
        return 2;
    }
    for (const SettingsProgram& p : kPrograms) {
        const std::string path = onPath(p.program);
        if (path.empty())
            continue;
        if (const int error = startDetached(path, p)) {
            std::fprintf(stderr, "open: cannot start %s: %s\n", path.c_str(), std::strerror(error));
            return 1;
        }
        return 0;
    }
    std::fprintf(stderr, "open: no Bluetooth settings program is installed (looked for blueman-manager, "
                         "gnome-control-center, systemsettings, kcmshell5, blueberry)\n");
    return 1;
}
