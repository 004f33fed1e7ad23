// Stand-in for macOS's osascript. It understands exactly the two scripts the program sends:
//   do shell script "<command>" with administrator privileges
// (the command escaped for an AppleScript string: backslashes doubled, double quotes escaped),
// which runs <command> with /bin/sh -c as root, through pkexec when we are not root; and the
// script that opens the Bluetooth settings. Anything else is refused and runs nothing.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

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

int runAsAdministrator(const std::string& command)
{
    if (geteuid() == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        std::fprintf(stderr, "osascript: cannot run /bin/sh: %s\n", std::strerror(errno));
        return kCannotRun;
    }
    // pkexec asks for the administrator's password, as the macOS prompt would; it exits
    // non-zero when the user cancels.
    execlp("pkexec", "pkexec", "/bin/sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    std::fprintf(stderr, "osascript: administrator rights need pkexec, which cannot be run: %s\n",
                 std::strerror(errno));
    return kCannotRun;
}

int openBluetoothSettings()
{
    execlp("blueman-manager", "blueman-manager", static_cast<char*>(nullptr));
    execlp("gnome-control-center", "gnome-control-center", "bluetooth", static_cast<char*>(nullptr));
    std::fprintf(stderr, "osascript: no Bluetooth settings program found "
                         "(blueman-manager, gnome-control-center)\n");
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
