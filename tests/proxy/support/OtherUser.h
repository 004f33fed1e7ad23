// A TCP client on 127.0.0.1 run as another local user (nobody, through setpriv): it connects,
// sends its bytes, then reads until the far end closes. Exit status 0 when the far end closed
// in order, non-zero when the connection was refused or reset. Only root can start it.
#pragma once

#include "tests/support/ChildProcess.h"

#include <csignal>

#include <pwd.h>
#include <unistd.h>

#include <string>

namespace othertest
{

inline bool canRunAsOtherUser()
{
    return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0 && ::getpwnam("nobody") != nullptr;
}

inline uid_t nobodyUid()
{
    const passwd* entry = ::getpwnam("nobody");
    return entry ? entry->pw_uid : uid_t(-1);
}

class OtherUserClient
{
public:
    // Starts the client for port; data is sent as it is (no NUL bytes).
    bool start(int port, const std::string& data = std::string())
    {
        veltest::ChildOptions options;
        options.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
        options.workDir = "/";
        options.deadlineMs = 120000;
        // bash's /dev/tcp: a socket of the child's own, owned by nobody.
        const char* script = "exec 3<>\"/dev/tcp/127.0.0.1/$0\" || exit 2\n"
                             "printf %s \"$1\" >&3 || exit 3\n"
                             "exec cat <&3 >/dev/null";
        return m_child.start({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                              "/bin/bash", "-c", script, std::to_string(port), data},
                             options);
    }
    bool running()
    {
        m_child.pump(0);
        return m_child.running();
    }
    veltest::ChildResult wait() { return m_child.wait(); }
    void kill() { m_child.signal(SIGKILL); }

private:
    veltest::ChildProcess m_child;
};

} // namespace othertest
