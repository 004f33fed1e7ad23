// Helpers of the installer link and queue manager tests: a simulator folder set for this
// process (VEL_BT_SIM_DIR), the printer simulator in it (PrinterSim.h), a scripted printer (a
// listening socket of the test in that folder, for replies the simulator does not make), and
// the runs of the recording blueutil that the build puts beside the test programs.
#pragma once

#include "platform/simfolder/SimFolder.h"
#include "tests/support/EventWait.h"
#include "tests/support/PrinterSim.h"
#include "tests/support/RecordingTool.h"

#include <QCoreApplication>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Readable failure messages for Qt texts.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& list, std::ostream* out)
{
    *out << '[';
    for (int i = 0; i < list.size(); ++i) {
        if (i)
            *out << ", ";
        PrintTo(list[i], out);
    }
    *out << ']';
}

namespace linktest
{

using veltest::serveFor;
using veltest::waitUntil;

// "AA-BB-CC-DD-EE-FF": the simulator's file stem of an address.
inline std::string stemOf(std::string address)
{
    for (char& c : address)
        c = c == ':' ? '-' : char(toupper(static_cast<unsigned char>(c)));
    return address;
}

// A simulator folder set as VEL_BT_SIM_DIR, and a record of the blueutil runs
// (VEL_BLUEUTIL_RECORD), both for this process and its children while it lives.
class SimFolder
{
public:
    SimFolder()
    {
        EXPECT_TRUE(m_dir.isValid() && m_work.isValid());
        setenv("VEL_BT_SIM_DIR", QFile::encodeName(m_dir.path()).constData(), 1);
        velsim::rereadEnvironment();
        setenv("VEL_BLUEUTIL_RECORD", (work() + "/blueutil.runs").c_str(), 1);
        // Never the machine's BlueZ, whatever happens to the folder.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + work() + "/no-bus").c_str(), 1);
    }
    ~SimFolder()
    {
        unsetenv("VEL_BT_SIM_DIR");
        velsim::rereadEnvironment();
        unsetenv("VEL_BLUEUTIL_RECORD");
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

    std::string dir() const { return QFile::encodeName(m_dir.path()).toStdString(); }
    std::string work() const { return QFile::encodeName(m_work.path()).toStdString(); }
    std::string socketPath(const std::string& address) const
    {
        return dir() + "/" + stemOf(address) + ".sock";
    }

    // Every blueutil run so far, each as its arguments.
    std::vector<QStringList> runs() const
    {
        const QList<QStringList> runs = veltest::qtRuns(veltest::recordedRuns(work() + "/blueutil.runs"));
        return std::vector<QStringList>(runs.begin(), runs.end());
    }
    // The runs whose first argument is option, for one address.
    int count(const QString& option, const QString& address) const
    {
        int n = 0;
        for (const QStringList& run : runs())
            n += run.size() >= 2 && run[0] == option && run[1] == address;
        return n;
    }

private:
    QTemporaryDir m_dir;
    QTemporaryDir m_work;
};

// A Bluetooth printer played by printersim in the folder, its record in the folder's work
// folder.
class SimPrinter : public veltest::PrinterSim
{
public:
    SimPrinter(const SimFolder& folder, const std::string& address,
               const std::vector<std::string>& extra = {}, const std::string& name = "LV-730QF-EEFF",
               const std::string& model = "LV-730QF")
    {
        EXPECT_TRUE(start(bluetooth(folder.dir(), address, name, model),
                          folder.work() + "/out-" + stemOf(address), extra))
            << log();
    }
};

// A listening socket at a printer's place in the simulator's folder, described there as a
// paired printer so that blueutil knows it; flags are added to the socket's type.
inline int listenAsPrinter(const SimFolder& folder, const std::string& address, const std::string& name,
                           int flags = 0)
{
    const std::string path = folder.socketPath(address);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof sa.sun_path);
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << strerror(errno);
    EXPECT_EQ(::listen(fd, 4), 0);
    std::ofstream(folder.dir() + "/" + stemOf(address) + ".json")
        << "{\"address\": \"" << address << "\", \"name\": \"" << name << "\", \"paired\": true}\n";
    return fd;
}

// A printer whose every byte the test writes: a listening socket at the address's place in the
// folder, driven from the test's thread between turns of the event loop.
class ScriptedPrinter
{
public:
    ScriptedPrinter(const SimFolder& folder, const std::string& address)
    {
        m_path = folder.socketPath(address);
        m_listen = listenAsPrinter(folder, address, "LV-730QF-SCRIPT", SOCK_NONBLOCK);
    }
    ~ScriptedPrinter()
    {
        for (int fd : {m_link, m_listen})
            if (fd >= 0)
                ::close(fd);
        ::unlink(m_path.c_str());
    }

    bool pendingLink() const
    {
        pollfd p{m_listen, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }
    // Serves events until the link is accepted.
    bool accept()
    {
        if (!waitUntil([this] { return pendingLink(); }))
            return false;
        m_link = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        return m_link >= 0;
    }
    // Serves events until n bytes have come (or the link ended); what came.
    std::string read(size_t n)
    {
        waitUntil([&] {
            drain();
            return m_received.size() >= n || m_closed;
        });
        return m_received;
    }
    // Serves events until the other side closes the link; every byte that came.
    std::string readToEnd()
    {
        waitUntil([&] {
            drain();
            return m_closed;
        });
        return m_received;
    }
    void send(const std::string& bytes)
    {
        EXPECT_EQ(::write(m_link, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    void closeLink()
    {
        ::close(m_link);
        m_link = -1;
    }

private:
    void drain()
    {
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(m_link, chunk, sizeof chunk);
            if (n > 0) {
                m_received.append(chunk, size_t(n));
                continue;
            }
            if (n == 0)
                m_closed = true;
            return;
        }
    }

    std::string m_path;
    int m_listen = -1;
    int m_link = -1;
    std::string m_received;
    bool m_closed = false;
};

// A hostile printer on a thread of its own, at the address's place in the folder: it takes one
// link, reads the model query, then sends its reply (none when empty) with filler bytes right
// behind it, in the same write, and goes on with filler for as long as the link takes bytes,
// up to a limit: a device that will not stop talking.
class StreamingPrinter
{
public:
    StreamingPrinter(const SimFolder& folder, const std::string& address, const std::string& reply,
                     size_t queryBytes, long long limit)
    {
        m_path = folder.socketPath(address);
        m_listen = listenAsPrinter(folder, address, "LV-730QF-STREAM");
        m_thread = std::thread([this, reply, queryBytes, limit] { run(reply, queryBytes, limit); });
    }
    ~StreamingPrinter()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
        ::unlink(m_path.c_str());
    }

    // Bytes the link took, the reply's among them.
    long long sent() const { return m_sent; }
    // The printer has stopped: the link refused bytes, or the limit was reached.
    bool ended() const { return m_ended; }
    // It stopped because the other side closed the link.
    bool closedByPeer() const { return m_closedByPeer; }

private:
    // Waits for events on fd in rounds of 100 ms; false once the printer is to stop.
    bool ready(int fd, short events) const
    {
        while (!m_stop) {
            pollfd p{fd, events, 0};
            if (::poll(&p, 1, 100) == 1)
                return true;
        }
        return false;
    }

    void run(const std::string& reply, size_t queryBytes, long long limit)
    {
        if (!ready(m_listen, POLLIN)) {
            m_ended = true;
            return;
        }
        const int link = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        size_t got = 0;
        char buffer[4096];
        while (link >= 0 && got < queryBytes && ready(link, POLLIN)) {
            const ssize_t n = ::read(link, buffer, std::min(sizeof buffer, queryBytes - got));
            if (n <= 0)
                break;
            got += size_t(n);
        }
        const std::string filler(65536, 'z');
        std::string pending = reply + filler;
        size_t at = 0;
        while (got == queryBytes && m_sent < limit && ready(link, POLLOUT)) {
            const size_t size = size_t(std::min<long long>(pending.size() - at, limit - m_sent));
            const ssize_t n = ::send(link, pending.data() + at, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                m_closedByPeer = true;
                break;
            }
            if (n > 0) {
                m_sent += n;
                at += size_t(n);
                if (at == pending.size()) {
                    pending = filler;
                    at = 0;
                }
            }
        }
        m_ended = true;
        if (link >= 0)
            ::close(link);
    }

    std::string m_path;
    int m_listen = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<long long> m_sent{0};
    std::atomic<bool> m_ended{false};
    std::atomic<bool> m_closedByPeer{false};
    std::thread m_thread;
};

} // namespace linktest
