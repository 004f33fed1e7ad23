// Bridge ports of a test's own, so that tests which make bridges or let the program pick a
// port run beside each other and beside a program that holds the default ports:
//
//   veltest::BridgePorts ports;            // count consecutive ports, free when claimed
//   ASSERT_TRUE(ports.ok()) << ports.error();
//   ... ProxyConfig::GetAvailableProxyPort() == ports.first() ...
//
// While it lives, VEL_FIRST_PROXY_PORT names its first port in this process's environment, and
// so in that of every program the test starts meanwhile; the value before is put back after.
// The block lies outside the kernel's ephemeral range (where outgoing connections take their
// local ports) and outside the program's default range. A block is claimed among the tests
// through abstract Unix socket names, one per port, held while it lives: no two tests that
// claim blocks get overlapping ones, and nothing is left behind when a test ends or dies.
// The TCP ports themselves are bound only briefly, to see that they are free.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace veltest
{

class BridgePorts
{
public:
    static constexpr const char* Variable = "VEL_FIRST_PROXY_PORT";

    explicit BridgePorts(int count = 8)
    {
        const char* before = std::getenv(Variable);
        m_hadBefore = before != nullptr;
        m_before = before ? before : "";

        const auto windows = candidateWindows(count);
        if (windows.empty()) {
            m_error = "no room for a block of " + std::to_string(count) + " ports";
            return;
        }
        std::random_device seed;
        std::mt19937 random(seed());
        long room = 0;
        for (const auto& w : windows)
            room += w.second - w.first - count + 2;
        for (int attempt = 0; attempt < 500 && m_first == 0; ++attempt) {
            long pick = std::uniform_int_distribution<long>(0, room - 1)(random);
            int base = 0;
            for (const auto& w : windows) {
                const long span = w.second - w.first - count + 2;
                if (pick < span) {
                    base = int(w.first + pick);
                    break;
                }
                pick -= span;
            }
            if (claim(base, count))
                m_first = base;
        }
        if (m_first == 0) {
            m_error = "no free block of " + std::to_string(count) + " ports found";
            return;
        }
        m_count = count;
        setenv(Variable, std::to_string(m_first).c_str(), 1);
    }
    ~BridgePorts()
    {
        if (m_first != 0) {
            if (m_hadBefore)
                setenv(Variable, m_before.c_str(), 1);
            else
                unsetenv(Variable);
        }
        release();
    }
    BridgePorts(const BridgePorts&) = delete;
    BridgePorts& operator=(const BridgePorts&) = delete;

    bool ok() const { return m_first != 0; }
    const std::string& error() const { return m_error; }
    int first() const { return m_first; }
    int count() const { return m_count; }
    // The block's port at offset i from its first.
    int port(int i) const { return m_first + i; }
    // The setting as an environment entry, for a program started with an environment of its own.
    std::string setting() const { return std::string(Variable) + "=" + std::to_string(m_first); }

private:
    // Closed port ranges [first, last] to pick from: above the privileged ports, below and
    // above the ephemeral range, without the default bridge ports that other runs of the
    // program (and tests of builds without this helper) use.
    static std::vector<std::pair<int, int>> candidateWindows(int count)
    {
        int ephemeralLow = 32768, ephemeralHigh = 60999;
        std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow >> ephemeralHigh;
        const std::vector<std::pair<int, int>> excluded{{ephemeralLow, ephemeralHigh}, {39100, 39299}};
        std::vector<std::pair<int, int>> windows{{20000, 65535}};
        for (const auto& ex : excluded) {
            std::vector<std::pair<int, int>> next;
            for (const auto& w : windows) {
                if (ex.second < w.first || ex.first > w.second) {
                    next.push_back(w);
                    continue;
                }
                if (w.first < ex.first)
                    next.emplace_back(w.first, ex.first - 1);
                if (ex.second < w.second)
                    next.emplace_back(ex.second + 1, w.second);
            }
            windows = next;
        }
        windows.erase(std::remove_if(windows.begin(), windows.end(),
                                     [count](const std::pair<int, int>& w) {
                                         return w.second - w.first + 1 < count;
                                     }),
                      windows.end());
        return windows;
    }

    bool claim(int base, int count)
    {
        for (int port = base; port < base + count; ++port) {
            if (!holdName(port) || !tcpFree(port)) {
                release();
                return false;
            }
        }
        return true;
    }

    // Takes the block's name for the port among the tests of this machine.
    bool holdName(int port)
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        const int length = std::snprintf(sa.sun_path + 1, sizeof sa.sun_path - 1, "vel-bridge-port-%d", port);
        const socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + length);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), size) != 0) {
            ::close(fd);
            return false;
        }
        m_names.push_back(fd);
        return true;
    }

    // Nothing uses the TCP port on any IPv4 address, not even a connection closing down.
    static bool tcpFree(int port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        return bound;
    }

    void release()
    {
        for (const int fd : m_names)
            ::close(fd);
        m_names.clear();
    }

    int m_first = 0;
    int m_count = 0;
    std::string m_error;
    std::vector<int> m_names;
    bool m_hadBefore = false;
    std::string m_before;
};

} // namespace veltest
