// Test data and socket helpers for the printer simulator's tests: loopback
// TCP, Unix stream sockets and UDP datagrams, every wait bounded.
#pragma once

#include "tests/tools/common/ToolTest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace simtest
{

using tooltest::Bytes;

// The model query; the simulator answers it with "MDL:", its model and CRLF, as the tests below
// expect.
const Bytes kQuery = "OUT \"MDL:\";GETSETTING$(\"SYSTEM\",\"INFORMATION\",\"MODEL\")\r\n";

// A two-label job as the filter writes it, 16 x 8 dots at 203 dpi.
inline Bytes sampleJob()
{
    // 64 newlines come before the commands; the bitmap is 2 bytes wide and 8 rows high with every
    // byte 0x0F, and PRINT 1,2 prints two copies, so the job gives two labels.
    return Bytes(64, '\n')
           + "SIZE 2.0 mm, 1.0 mm\r\nGAP 3.0 mm, 0.0 mm\r\nREFERENCE 0,0\r\nDIRECTION 0,0\r\nCLS\r\n"
           + tooltest::bitmapRaw(0, 0, 2, 8, Bytes(16, '\x0F')) + "PRINT 1,2\r\n";
}
// With 0 bits printed black, each 0x0F byte gives four black then four white dots, and two bytes
// per row give these 16 dots on each of 8 rows.
const std::vector<std::string> kLabel(8, "####....####....");

// Owns one descriptor, closed on destruction or reset; -1 means none, and ownership passes only by
// moving.
class Fd
{
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept
    {
        // Closes what this one held, then takes o's descriptor, leaving o with -1.
        reset();
        std::swap(fd_, o.fd_);
        return *this;
    }
    int get() const { return fd_; }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

inline sockaddr_in inetAddress(const char* address, int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port goes in network byte order.
    addr.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, address, &addr.sin_addr);
    return addr;
}

// Returns the connected socket, or -1 with errno from connect.
inline Fd connectTcp(int port, const char* address = "127.0.0.1")
{
    // On failure an empty Fd is returned, and the socket made here is closed as fd goes out of
    // scope.
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in addr = inetAddress(address, port);
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return Fd();
    return fd;
}

inline Fd connectUnix(const std::string& path)
{
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf cuts a path longer than sun_path and always ends it with a NUL.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return Fd();
    return fd;
}

inline bool sendAll(int fd, const Bytes& data)
{
    size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE
        // in the test; partial sends loop until all is sent.
        const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Clamped at 0, since a negative timeout would make poll wait without end.
inline int msLeft(std::chrono::steady_clock::time_point end)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

// Reads until want bytes have come, the peer closes, or limitMs pass.
inline Bytes receive(int fd, size_t want, int limitMs = 20000)
{
    Bytes got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    // A single read may bring more than want when more has already arrived, and a timeout or close
    // gives fewer; callers compare with the expected bytes, so either shows as a mismatch.
    while (got.size() < want) {
        const int left = msLeft(end);
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        // A timeout or poll error ends the loop with what has come so far.
        if (poll(&p, 1, left) <= 0)
            break;
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        got.append(buffer, size_t(n));
    }
    return got;
}

// Waits (bounded) until the peer closes the link.
inline bool closedByPeer(int fd, int limitMs = 20000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        const int left = msLeft(end);
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            return false;
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // End of file or a reset both count as closed; data still arriving is read and dropped
        // while waiting.
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0)
            return false;
    }
}

// A UDP socket on 127.0.0.1 and a free port.
inline Fd udpSocket()
{
    Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Port 0 lets the system choose a free port.
    const sockaddr_in addr = inetAddress("127.0.0.1", 0);
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return Fd();
    return fd;
}

inline bool sendDatagram(int fd, const Bytes& data, const char* address, int port)
{
    const sockaddr_in addr = inetAddress(address, port);
    // A datagram counts as sent only when all its bytes went out in the one sendto.
    return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr)
           == ssize_t(data.size());
}

// The datagrams that arrive within limitMs, at most max of them; the sender of
// each in from.
inline std::vector<Bytes> receiveDatagrams(int fd, size_t max, int limitMs,
                                           std::vector<std::string>* from = nullptr)
{
    std::vector<Bytes> got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (got.size() < max) {
        const int left = msLeft(end);
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            break;
        // A buffer of this size holds any IPv4 UDP datagram whole.
        char buffer[65536];
        sockaddr_in sender{};
        socklen_t len = sizeof sender;
        const ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &len);
        if (n < 0)
            break;
        got.emplace_back(buffer, size_t(n));
        if (from) {
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text);
            // The sender is written as "address:port", with the port converted from network byte
            // order.
            from->push_back(std::string(text) + ":" + std::to_string(ntohs(sender.sin_port)));
        }
    }
    return got;
}

} // namespace simtest
