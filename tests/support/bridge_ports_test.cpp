// The tests' own bridge ports (BridgePorts.h): blocks that are free, apart from each other and
// from the kernel's ephemeral and the program's default ports, and the setting that names them
// while they live.
#include "tests/support/BridgePorts.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

std::string setting()
{
    const char* value = std::getenv(veltest::BridgePorts::Variable);
    return value ? value : "(not set)";
}

// Whether the abstract name of a claimed port can be bound now, as another claimant would.
bool nameFree(int port)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string name = "vel-bridge-port-" + std::to_string(port);
    name.copy(sa.sun_path + 1, sizeof sa.sun_path - 1);
    const bool bound =
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size()))
        == 0;
    ::close(fd);
    return bound;
}

bool tcpFree(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return bound;
}

TEST(BridgePorts, BlocksAreFreeApartAndOutsideTheBusyRanges)
{
    int low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    std::vector<std::unique_ptr<veltest::BridgePorts>> blocks;
    for (const int count : {8, 8, 3, 20, 1})
        blocks.push_back(std::make_unique<veltest::BridgePorts>(count));
    for (size_t i = 0; i < blocks.size(); ++i) {
        const auto& b = *blocks[i];
        ASSERT_TRUE(b.ok()) << b.error();
        for (int p = b.first(); p < b.first() + b.count(); ++p) {
            EXPECT_GE(p, 20000);
            EXPECT_LE(p, 65535);
            EXPECT_FALSE(p >= low && p <= high) << p << " is an ephemeral port";
            EXPECT_FALSE(p >= 39100 && p <= 39299) << p << " is a default bridge port";
            EXPECT_TRUE(tcpFree(p)) << p;
            EXPECT_FALSE(nameFree(p)) << p << " is not claimed";
        }
        for (size_t j = 0; j < i; ++j) {
            const auto& other = *blocks[j];
            EXPECT_TRUE(b.first() + b.count() <= other.first() || other.first() + other.count() <= b.first())
                << "blocks " << i << " and " << j << " overlap";
        }
    }
    EXPECT_EQ(blocks[1]->count(), 8);
    EXPECT_EQ(blocks[2]->port(2), blocks[2]->first() + 2);
    const int first = blocks[0]->first();
    blocks.clear();
    EXPECT_TRUE(nameFree(first)) << "the claim outlived its block";
}

TEST(BridgePorts, TheSettingNamesTheLatestBlockWhileItLives)
{
    unsetenv(veltest::BridgePorts::Variable);
    {
        veltest::BridgePorts outer;
        ASSERT_TRUE(outer.ok()) << outer.error();
        EXPECT_EQ(setting(), std::to_string(outer.first()));
        EXPECT_EQ(outer.setting(), "VEL_FIRST_PROXY_PORT=" + std::to_string(outer.first()));
        {
            veltest::BridgePorts inner(2);
            ASSERT_TRUE(inner.ok()) << inner.error();
            EXPECT_EQ(setting(), std::to_string(inner.first()));
        }
        EXPECT_EQ(setting(), std::to_string(outer.first()));
    }
    EXPECT_EQ(setting(), "(not set)");

    // A value from elsewhere comes back, also after a block that could not be claimed.
    setenv(veltest::BridgePorts::Variable, "41000", 1);
    {
        veltest::BridgePorts block;
        ASSERT_TRUE(block.ok()) << block.error();
    }
    EXPECT_EQ(setting(), "41000");
    {
        veltest::BridgePorts none(70000);
        EXPECT_FALSE(none.ok());
        EXPECT_FALSE(none.error().empty());
        EXPECT_EQ(setting(), "41000");
    }
    EXPECT_EQ(setting(), "41000");
    unsetenv(veltest::BridgePorts::Variable);
}

} // namespace
