#include <gtest/gtest.h>

#include <QRegularExpression>

#include "app/shell/SingleApplication_p.h"
#include "tests/app/shell/ShellTestSupport.h"

namespace {

struct ChannelCase
{
    const char* label;
    ChannelIdentity identity;
    SingleApplication::Options mode;
    const char* expected; // MD5 of the key parts, Base64 with "/" as "_", computed outside Qt
};
void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.label; }

const QString kPath = QStringLiteral("/usr/lib/velproxyprint/MacOS/VelProxyPrint");
const QString kOptPath = QStringLiteral("/opt/v/VelProxyPrint");

class ChannelNameTest : public ::testing::TestWithParam<ChannelCase>
{
};

TEST_P(ChannelNameTest, IsTheDigestOfTheKeyPartsInOrder)
{
    const ChannelCase& c = GetParam();
    const QString name = channelNameFor(c.identity, c.mode);
    EXPECT_EQ(name.toStdString(), c.expected);
    EXPECT_EQ(name.size(), 24);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9+_=]{24}$")).match(name).hasMatch()) << name.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ChannelNameTest,
    ::testing::Values(
        ChannelCase{"per_user", {"VelProxyPrint", "", "", {}, "", kPath, "alice"}, SingleApplication::PerUser,
                    "Vp7dhEjqwRhOq0rX8BGUhQ=="},
        ChannelCase{"user_left_out_without_per_user", {"VelProxyPrint", "", "", {}, "", kPath, "alice"}, {},
                    "18tlR5qlF8_ugNqg5u7tmg=="},
        ChannelCase{"without_path", {"VelProxyPrint", "", "", {}, "", kPath, "alice"},
                    SingleApplication::PerUser | SingleApplication::KeyWithoutPath, "8czefWBON0As1XiHd4PAYQ=="},
        ChannelCase{"organisation_and_version", {"VelProxyPrint", "Org", "org.example", {}, "1.1", kOptPath, "alice"},
                    SingleApplication::PerUser, "eSdmvBuSzPAeTdPv3KkU8g=="},
        ChannelCase{"without_version", {"VelProxyPrint", "Org", "org.example", {}, "1.1", kOptPath, "alice"},
                    SingleApplication::PerUser | SingleApplication::KeyWithoutVersion, "okw7EVrdsFMMcLqMzCQ6nw=="},
        ChannelCase{"key_data_joined", {"VelProxyPrint", "", "", {"ab", "cd"}, "", kOptPath, "alice"},
                    SingleApplication::PerUser, "tbTibyLttC_0f_XAFoTozw=="},
        ChannelCase{"utf8_parts", {"V\u00e9l", "", "", {}, "", "/opt/\u00fc/x", "J\u00fcrgen"},
                    SingleApplication::PerUser, "fJkDqCiepC+KLmYHizKcew=="},
        ChannelCase{"slash_replaced", {"app0", "", "", {}, "", "", ""}, {}, "6TlWvu_YaGDCYiTEdWYoQw=="}),
    shelltest::CaseName());

} // namespace
