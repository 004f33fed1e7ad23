#include "proxy/LoopbackListen.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace loopback
{

const char Address[] = "127.0.0.1";

int listenTcp(in_addr_t address, quint16 port, int receiveBuffer, int backlog, QString* reason)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (reason)
            *reason = QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = address;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0) {
        if (reason)
            *reason = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

int listenLoopback(quint16 port, int receiveBuffer, int backlog, QString* reason)
{
    in_addr address{};
    ::inet_pton(AF_INET, Address, &address);
    return listenTcp(address.s_addr, port, receiveBuffer, backlog, reason);
}

bool portFree(quint16 port)
{
    for (const in_addr_t address : {htonl(INADDR_LOOPBACK), htonl(INADDR_ANY)}) {
        const int fd = listenTcp(address, port, 0, 1);
        if (fd < 0)
            return false;
        ::close(fd);
    }
    return true;
}

} // namespace loopback
