// The tests' loopback listener (Loopback.h) on real sockets: it takes connections and bytes,
// holds its port against another listener until it closes, listens only at its address,
// hands its receive buffer on, is never inherited, and its waits end.
#include "tests/support/Loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace
{

using veltest::LoopbackListener;

// A connection from this process to address:port; -1 when refused.
int connectTo(const char* address, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool closeOnExec(int fd)
{
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

TEST(LoopbackTest, TakesAConnectionAndItsBytes)
{
    LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    ASSERT_GT(listener.port(), 0);
    EXPECT_FALSE(listener.pending());
    EXPECT_EQ(listener.accept(50), -1) << "a connection nobody made";

    const int client = connectTo("127.0.0.1", listener.port());
    ASSERT_GE(client, 0);
    ASSERT_EQ(::write(client, "job", 3), 3);
    EXPECT_TRUE(listener.pending(10000));
    const int accepted = listener.accept();
    ASSERT_GE(accepted, 0);
    char buffer[8] = {};
    EXPECT_EQ(::read(accepted, buffer, sizeof buffer), 3);
    EXPECT_EQ(std::string(buffer), "job");
    EXPECT_TRUE(closeOnExec(listener.fd()));
    EXPECT_TRUE(closeOnExec(accepted));
    ::close(accepted);
    ::close(client);

    // Taken without waiting, as a test polling between turns of an event loop does.
    const int second = connectTo("127.0.0.1", listener.port());
    int nonBlocking = -1;
    for (int i = 0; i < 1000 && nonBlocking < 0; ++i)
        nonBlocking = listener.accept(10, SOCK_NONBLOCK);
    ASSERT_GE(nonBlocking, 0);
    EXPECT_TRUE((::fcntl(nonBlocking, F_GETFL) & O_NONBLOCK) != 0);
    ::close(nonBlocking);
    ::close(second);
}

TEST(LoopbackTest, HoldsItsPortUntilItCloses)
{
    const int port = veltest::freePort();
    ASSERT_GT(port, 0);
    LoopbackListener holder(port);
    ASSERT_TRUE(holder.ok());
    EXPECT_EQ(holder.port(), port);
    for (const char* address : {"127.0.0.1", "0.0.0.0"}) {
        LoopbackListener other(port, address);
        EXPECT_FALSE(other.ok()) << address;
        EXPECT_EQ(other.port(), 0) << address;
        EXPECT_EQ(other.accept(0), -1) << address;
    }
    holder.close();
    EXPECT_FALSE(holder.ok());
    EXPECT_EQ(connectTo("127.0.0.1", port), -1);
    LoopbackListener again(port);
    EXPECT_TRUE(again.ok());
}

TEST(LoopbackTest, ListensOnlyAtItsAddress)
{
    LoopbackListener listener(0, "127.0.0.2");
    ASSERT_TRUE(listener.ok());
    EXPECT_EQ(connectTo("127.0.0.1", listener.port()), -1);
    const int fd = connectTo("127.0.0.2", listener.port());
    EXPECT_GE(fd, 0);
    ::close(fd);

    EXPECT_FALSE(LoopbackListener(0, "127.0.0").ok());
    EXPECT_FALSE(LoopbackListener(0, "localhost").ok());
}

TEST(LoopbackTest, AcceptedConnectionsHaveTheReceiveBufferAskedFor)
{
    LoopbackListener listener(0, "127.0.0.1", 8192);
    ASSERT_TRUE(listener.ok());
    const int client = connectTo("127.0.0.1", listener.port());
    const int accepted = listener.accept();
    ASSERT_GE(accepted, 0);
    int size = 0;
    socklen_t length = sizeof size;
    ASSERT_EQ(::getsockopt(accepted, SOL_SOCKET, SO_RCVBUF, &size, &length), 0);
    EXPECT_EQ(size, 2 * 8192); // the kernel doubles what is asked for
    ::close(accepted);
    ::close(client);
}

} // namespace
