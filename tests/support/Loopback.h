// A TCP listener of a test on 127.0.0.1 (or another loopback address): the printer or peer at
// the far end of a connection the program makes, or a port held as another program would hold
// it (then also on 0.0.0.0, every interface, where a case asks for that). Real sockets, so that
// the program's own socket code runs; close-on-exec, so that no program the test starts keeps
// the port; every wait bounded.
#pragma once

#include <cstdint>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace veltest
{

class LoopbackListener
{
public:
    // port 0: one the kernel picks. receiveBuffer: the accepted connections' receive buffer
    // (0: the system's).
    explicit LoopbackListener(int port = 0, const std::string& address = "127.0.0.1", int receiveBuffer = 0)
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        socklen_t length = sizeof sa;
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd >= 0 && receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        if (m_fd < 0 || ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1
            || ::bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(m_fd, 8) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
            close();
            return;
        }
        m_port = ntohs(sa.sin_port);
    }
    ~LoopbackListener() { close(); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    // It listens (until close()).
    bool ok() const { return m_fd >= 0; }
    // Its port; 0 when it could not listen.
    int port() const { return m_port; }
    int fd() const { return m_fd; }

    // A connection waits to be taken, or comes within limitMs.
    bool pending(int limitMs = 0) const
    {
        pollfd entry{m_fd, POLLIN, 0};
        return m_fd >= 0 && ::poll(&entry, 1, limitMs) == 1;
    }
    // The next connection (close-on-exec, with flags such as SOCK_NONBLOCK); -1 when none came
    // within limitMs.
    int accept(int limitMs = 10000, int flags = 0) const
    {
        return pending(limitMs) ? ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | flags) : -1;
    }
    // Stops listening: the port is free again.
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

// A port on 127.0.0.1 that nothing uses now (the kernel's pick; free until someone takes it).
inline int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof sa;
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0
                       && ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) == 0;
    if (fd >= 0)
        ::close(fd);
    return bound ? ntohs(sa.sin_port) : 0;
}

} // namespace veltest
