// The owner of a connection's far end, on real TCP connections to 127.0.0.1, asked every way
// there is (the kernel's socket diagnostics, the /proc table, and the two together); and whom
// CUPS runs its backends as, from cups-files.conf files of the test's own.
#include "proxy/PeerUid.h"
#include "tests/proxy/support/OtherUser.h"
#include "tests/support/Loopback.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

constexpr int kConnectWaitMs = 60000;

// A descriptor closed with its holder.
struct Fd
{
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset(int f = -1)
    {
        if (fd >= 0)
            ::close(fd);
        fd = f;
    }
};

sockaddr_in loopback(int port = 0)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

sockaddr_in nameOf(int fd, bool peer)
{
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    if (peer)
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &length);
    else
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
    return sa;
}

// A listener on 127.0.0.1 and the connection it accepts (within the bound, by the clock).
struct Server
{
    std::unique_ptr<veltest::LoopbackListener> listener;
    Fd accepted;
    int port = 0;

    bool listen()
    {
        listener = std::make_unique<veltest::LoopbackListener>();
        port = listener->port();
        return listener->ok();
    }
    bool accept(int boundMs = kConnectWaitMs)
    {
        accepted.reset(listener->accept(boundMs));
        return accepted.fd >= 0;
    }
};

// A connection from this process.
int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in sa = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

using Lookup = std::function<std::optional<uid_t>(const sockaddr_in&, const sockaddr_in&)>;

struct Way
{
    const char* name;
    Lookup lookup;
};

const Way kWays[] = {
    {"ofPeer", peeruid::ofPeer},
    {"sock_diag", peeruid::viaSockDiag},
    {"/proc/net/tcp", [](const sockaddr_in& p, const sockaddr_in& l) { return peeruid::viaProcTable(p, l); }},
};

// The ends of the server's accepted connection, as the bridge sees them.
void expectOwner(const Server& server, std::optional<uid_t> expected, const std::string& what)
{
    const sockaddr_in peer = nameOf(server.accepted.fd, true);
    const sockaddr_in local = nameOf(server.accepted.fd, false);
    for (const Way& way : kWays) {
        const std::optional<uid_t> got = way.lookup(peer, local);
        EXPECT_EQ(got.has_value(), expected.has_value()) << what << " via " << way.name;
        if (got && expected) {
            EXPECT_EQ(*got, *expected) << what << " via " << way.name;
        }
    }
    if (!expected)
        return;
    const std::optional<uid_t> ofFd = peeruid::ofConnection(server.accepted.fd);
    ASSERT_TRUE(ofFd.has_value()) << what;
    EXPECT_EQ(*ofFd, *expected) << what;
}

TEST(PeerUid, OwnerOfTheFarEndIsFoundOnlyWhileItsSocketIsOpen)
{
    enum class From { ThisProcess, OtherUser, ClosedAlready, ShutDownOnly };
    struct Case
    {
        const char* what;
        From from;
    };
    const Case cases[] = {
        {"a connection of this process", From::ThisProcess},
        {"a connection of nobody's", From::OtherUser},
        // Closed sockets show as root's (TIME_WAIT) or without an owner: never found.
        {"a connection its maker closed", From::ClosedAlready},
        // A sender that has sent its last byte still holds its socket.
        {"a connection shut down for sending", From::ShutDownOnly},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Server server;
        ASSERT_TRUE(server.listen());
        if (c.from == From::OtherUser) {
            if (!othertest::canRunAsOtherUser()) {
                std::fprintf(stderr, "  skipped: %s (needs root and setpriv)\n", c.what);
                continue;
            }
            othertest::OtherUserClient child;
            ASSERT_TRUE(child.start(server.port));
            ASSERT_TRUE(server.accept()) << "the child as nobody did not connect";
            expectOwner(server, othertest::nobodyUid(), c.what);
            server.accepted.reset(); // the child's read ends, and so does it
            const veltest::ChildResult end = child.wait();
            EXPECT_FALSE(end.timedOut);
            continue;
        }
        Fd client(connectTo(server.port));
        ASSERT_GE(client.fd, 0);
        ASSERT_TRUE(server.accept());
        switch (c.from) {
        case From::ThisProcess:
            expectOwner(server, ::geteuid(), c.what);
            break;
        case From::ClosedAlready:
            client.reset();
            expectOwner(server, std::nullopt, c.what);
            break;
        case From::ShutDownOnly:
            ::shutdown(client.fd, SHUT_WR);
            expectOwner(server, ::geteuid(), c.what);
            break;
        case From::OtherUser:
            break;
        }
    }
}

TEST(PeerUid, PairsWithoutAConnectionAreNotFound)
{
    Server server;
    ASSERT_TRUE(server.listen());
    Fd client(connectTo(server.port));
    ASSERT_GE(client.fd, 0);
    ASSERT_TRUE(server.accept());
    const sockaddr_in peer = nameOf(server.accepted.fd, true);
    const sockaddr_in local = nameOf(server.accepted.fd, false);
    sockaddr_in otherPort = peer;
    otherPort.sin_port = htons(uint16_t(ntohs(peer.sin_port) == 65535 ? 1 : ntohs(peer.sin_port) + 1));
    sockaddr_in otherAddress = peer;
    otherAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
    struct Case
    {
        const char* what;
        sockaddr_in peer;
        sockaddr_in local;
    };
    const Case cases[] = {
        {"a port nobody connects from", otherPort, local},
        {"an address nobody connects from", otherAddress, local},
        // The lookup must not settle for the listener when no connection matches.
        {"the listener's own end", loopback(server.port), loopback(1)},
    };
    for (const Case& c : cases)
        for (const Way& way : kWays)
            EXPECT_FALSE(way.lookup(c.peer, c.local).has_value()) << c.what << " via " << way.name;
    // And the right pair, for contrast.
    for (const Way& way : kWays)
        EXPECT_TRUE(way.lookup(peer, local).has_value()) << way.name;
    // A table that cannot be read answers nothing.
    EXPECT_FALSE(peeruid::viaProcTable(peer, local, "/nonexistent/tcp").has_value());
}

std::optional<uid_t> uidOf(const char* name)
{
    const passwd* entry = ::getpwnam(name);
    return entry ? std::optional<uid_t>(entry->pw_uid) : std::nullopt;
}

TEST(PeerUid, SchedulerUserIsReadFromCupsFilesConf)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case
    {
        const char* what;
        const char* text; // nullptr: no file
        std::optional<uid_t> expected;
    };
    const Case cases[] = {
        {"a name", "# comment\nUser lp\nGroup lp\n", uidOf("lp")},
        {"a number", "User 4242\n", uid_t(4242)},
        {"any case, blanks around", "  user \t nobody  \n", uidOf("nobody")},
        {"the last one", "User lp\nUser nobody\n", uidOf("nobody")},
        {"commented out", "#User nobody\nSystemGroup lpadmin\n", std::nullopt},
        {"an unknown user", "User no-such-user-here\n", std::nullopt},
        {"no file", nullptr, std::nullopt},
    };
    int n = 0;
    for (const Case& c : cases) {
        const QString path = dir.path() + QStringLiteral("/cups-files-%1.conf").arg(++n);
        if (c.text) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.text);
        }
        EXPECT_EQ(peeruid::schedulerUser(path), c.expected) << c.what;
    }

    // The machine's CUPS as libcups finds it: CUPS_SERVERROOT, else lp.
    const QByteArray saved = qgetenv("CUPS_SERVERROOT");
    const bool hadRoot = qEnvironmentVariableIsSet("CUPS_SERVERROOT");
    QDir().mkpath(dir.path() + "/root");
    qputenv("CUPS_SERVERROOT", QFile::encodeName(dir.path() + "/root"));
    EXPECT_EQ(peeruid::cupsUser(), uidOf("lp")) << "without a readable cups-files.conf";
    {
        QFile file(dir.path() + "/root/cups-files.conf");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("User nobody\n");
    }
    EXPECT_EQ(peeruid::cupsUser(), uidOf("nobody")) << "with the configured User";
    if (hadRoot)
        qputenv("CUPS_SERVERROOT", saved);
    else
        qunsetenv("CUPS_SERVERROOT");
}

} // namespace
