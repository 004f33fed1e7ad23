// Helpers of the bridge and manager tests: the printer simulator (PrinterSim.h) as a Bluetooth
// printer in a folder of the test, job data that shows order and origin, and TCP clients that
// send a job the way CUPS's socket backend does (send, shut down the sending side, wait for
// the bridge to close) on threads of their own.
#pragma once

#include "tests/support/EventWait.h"
#include "tests/support/Loopback.h"
#include "tests/support/PrinterSim.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bridgetest
{

constexpr int kWaitMs = 60000;

// Serves events until check() holds or the bound has passed (a bridge's connect sequence
// blocks event handling for seconds, so the time is taken from the clock).
inline bool waitUntil(const std::function<bool()>& check, int boundMs = kWaitMs)
{
    return veltest::waitUntil(check, boundMs);
}

using veltest::serveFor;

// Job bytes: numbered lines naming their job, so that a byte out of place shows.
inline QByteArray jobData(int size, char tag)
{
    QByteArray data;
    data.reserve(size + 64);
    for (int line = 0; data.size() < size; ++line)
        data += QByteArray("JOB ") + tag + ' ' + QByteArray::number(line).rightJustified(8, '0')
                + " abcdefghijklmnopqrstuvwxyz0123456789\r\n";
    data.truncate(size);
    return data;
}

inline QByteArray readFile(const std::string& path)
{
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

using veltest::freePort;

// Whether a TCP connection to address:port is taken (the probe closes it at once).
inline bool reachable(const char* address, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return connected;
}

// The printer simulator playing one Bluetooth printer.
class SimPrinter : public veltest::PrinterSim
{
public:
    // Starts it and waits for its ready line; extra are further options (--off, --no-read ...).
    bool start(const std::string& btDir, const std::string& outDir, const std::string& address,
               const std::vector<std::string>& extra = {})
    {
        return PrinterSim::start(bluetooth(btDir, address), outDir, extra);
    }
    // The bytes of its job (link) number n, from 1.
    QByteArray job(int n) const { return QByteArray::fromStdString(PrinterSim::job(n)); }
    std::string output() { return log(); }
};

// One job sent as CUPS's socket backend sends it, on a thread of its own.
class JobClient
{
public:
    // sendBuffer: the client's own socket send buffer, kept small so that what it has
    // handed over shows what the bridge took.
    JobClient(int port, QByteArray data, int sendBuffer = 16384) : m_data(std::move(data))
    {
        m_thread = std::thread([this, port, sendBuffer] { run(port, sendBuffer); });
    }
    ~JobClient()
    {
        cancel();
        m_thread.join();
    }

    // Bytes the bridge's side has taken so far.
    qint64 sent() const { return m_sent; }
    bool connected() const { return m_connected; }
    // The bridge closed the connection after the whole job (as CUPS's backend waits for).
    bool finished() const { return m_finished; }
    // The connection broke: refused, reset, or closed before the whole job went.
    bool failed() const { return m_failed; }
    bool done() const { return m_finished || m_failed; }
    // Back-channel bytes the bridge sent while holding the job.
    qint64 backBytes() const { return m_backBytes; }
    // Breaks the connection off with a reset, as a sender that gives up does.
    void reset()
    {
        m_cancel = true;
        const int fd = m_fd.exchange(-1);
        if (fd >= 0) {
            const linger abortive{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            // Wakes the sending thread's wait, which would keep the socket (and the reset) back.
            ::shutdown(fd, SHUT_RD);
            ::close(fd);
        }
    }
    // Ends the job at once, as a cancelled job's backend does.
    void cancel()
    {
        m_cancel = true;
        const int fd = m_fd.exchange(-1);
        if (fd >= 0) {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
    }

private:
    void run(int port, int sendBuffer)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(fd);
            m_failed = true;
            return;
        }
        m_fd = fd;
        m_connected = true;
        qint64 offset = 0;
        while (offset < m_data.size() && !m_cancel) {
            const ssize_t n = ::send(fd, m_data.constData() + offset,
                                     size_t(qMin<qint64>(m_data.size() - offset, 4096)), MSG_NOSIGNAL);
            if (n <= 0) {
                m_failed = !m_cancel;
                return;
            }
            offset += n;
            m_sent = offset;
        }
        if (m_cancel)
            return;
        ::shutdown(fd, SHUT_WR);
        // As the backend's wait for the far end: back-channel bytes (the bridge's keep-alive)
        // are read and counted until the bridge closes.
        char buffer[256];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                m_backBytes += n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (m_cancel)
                break;
            if (n == 0)
                m_finished = true;
            else
                m_failed = true;
            break;
        }
        const int own = m_fd.exchange(-1);
        if (own >= 0)
            ::close(own);
    }

    QByteArray m_data;
    std::thread m_thread;
    std::atomic<int> m_fd{-1};
    std::atomic<qint64> m_sent{0};
    std::atomic<qint64> m_backBytes{0};
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_finished{false};
    std::atomic<bool> m_failed{false};
    std::atomic<bool> m_cancel{false};
};

} // namespace bridgetest
