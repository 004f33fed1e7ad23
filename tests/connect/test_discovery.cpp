// UDP printer discovery (PrinterDiscover) on loopback addresses only: the broadcast address
// is pointed at the printer simulator's address, which checks the 32-byte request and answers
// with the datagrams it is told to send; a table of datagrams from the test's own socket
// covers the reply layout. No datagram leaves 127.0.0.0/8.
#include "connect/UdpDiscovery.h"
#include "tests/support/EventWait.h"
#include "tests/support/MessageLog.h"
#include "tests/support/PrinterSim.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <functional>

namespace
{

// Printer and local address are distinct loopback addresses, so the simulator can check which host
// a request came from.
const char kPrinter[] = "127.0.0.31";
const char kLocal[] = "127.0.0.32";

// One Discovered signal's arguments. operator== lets EXPECT_EQ compare whole vectors, and PrintTo
// lets gtest print them on failure.
struct Found
{
    QString ip, mac, model;
    bool operator==(const Found& o) const { return ip == o.ip && mac == o.mac && model == o.model; }
};

void PrintTo(const Found& f, std::ostream* out)
{
    *out << '{' << f.ip.toStdString() << ", " << f.mac.toStdString() << ", " << f.model.toStdString() << '}';
}

// Runs the event loop until done() or limitMs.
using veltest::waitUntil;

class DiscoveryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The temporary directory is the simulator's working directory in startSim.
        ASSERT_TRUE(m_dir.isValid());
        QObject::connect(&m_discover, &PrinterDiscover::Discovered,
                         [this](const QString& ip, const QString& mac, const QString& model) {
                             m_found.push_back({ip, mac, model});
                         });
        QObject::connect(&m_discover, &PrinterDiscover::SearchEnded, [this] { ++m_ended; });
        // A request every 100 ms and an end after 3000 ms. The no-reply case depends on this limit
        // to see SearchEnded.
        m_discover.setRequestInterval(100);
        m_discover.setSearchLimit(3000);
        // Nothing may leave loopback, whatever a case forgets to set.
        m_discover.setBroadcastAddress(QHostAddress("127.0.0.36"));
    }
    void TearDown() override
    {
    }

    bool logged(const QString& text)
    {
        return m_log.text().contains(text);
    }

    // The simulator with the given discovery answers; discovery pointed at it.
    bool startSim(const std::string& send)
    {
        // The MAC given here as dc0d30a1b2c3 is what discovery must report as DC:0D:30:A1:B2:C3.
        // The send list names the datagrams the simulator answers with, in order.
        if (!m_sim.start(veltest::PrinterSim::wifi(kPrinter), m_dir.path().toStdString(),
                         {"--mac", "dc0d30a1b2c3", "--discovery-send", send})
            || m_sim.discoveryPort() <= 0)
            return false;
        m_discover.setBroadcastAddress(QHostAddress(QString::fromLatin1(kPrinter)));
        m_discover.setPort(quint16(m_sim.discoveryPort()));
        return true;
    }

    QTemporaryDir m_dir;
    veltest::PrinterSim m_sim;
    PrinterDiscover m_discover;
    // Each Discovered emission in arrival order; m_ended counts SearchEnded emissions.
    std::vector<Found> m_found;
    int m_ended = 0;
    veltest::MessageLog m_log;
};

TEST_F(DiscoveryTest, FindsThePrinterAndStopsFromItsOwnHandler)
{
    ASSERT_TRUE(startSim("reply")) << m_sim.log();
    // This handler is connected after the one from SetUp, so Qt runs it after the result is
    // stored. Stop is called from inside a Discovered emission.
    QObject::connect(&m_discover, &PrinterDiscover::Discovered, [this] { m_discover.Stop(); });
    ASSERT_TRUE(m_discover.Start(QString::fromLatin1(kLocal)));
    EXPECT_TRUE(m_discover.isSearching());
    ASSERT_TRUE(waitUntil([this] { return !m_found.empty(); }));
    EXPECT_EQ(m_found, std::vector<Found>({{"127.0.0.31", "DC:0D:30:A1:B2:C3", "LV-730QF"}}));
    EXPECT_FALSE(m_discover.isSearching());
    // Stopping from the handler must not emit SearchEnded; only a search that runs out its limit
    // does.
    EXPECT_EQ(m_ended, 0);
    // The logged broadcast ip is the .255 address of the local /24, not the address given to
    // setBroadcastAddress.
    EXPECT_TRUE(logged("Start printer discover by  \"127.0.0.32\" , broadcase ip: \"127.0.0.255\""));
    // The request reached the printer as the 32 bytes it expects.
    EXPECT_TRUE(m_sim.waitFor("discovery from 127.0.0.32:"));
    m_sim.stop();
    // The log is read after stop, so every request the simulator received has been checked by
    // then.
    EXPECT_EQ(m_sim.log().find("not the discovery request"), std::string::npos) << m_sim.log();
}

// Short, foreign and other hosts' datagrams are dropped; only the real reply counts.
TEST_F(DiscoveryTest, OnlyAValidReplyFromTheHostItNamesCounts)
{
    ASSERT_TRUE(startSim("short,foreign,other,reply")) << m_sim.log();
    ASSERT_TRUE(m_discover.Start(QString::fromLatin1(kLocal)));
    ASSERT_TRUE(waitUntil([this] { return !m_found.empty(); }));
    m_discover.Stop();
    EXPECT_EQ(m_found, std::vector<Found>({{"127.0.0.31", "DC:0D:30:A1:B2:C3", "LV-730QF"}}));
    EXPECT_TRUE(logged("Discovery reply for \"127.0.0.254\" from \"127.0.0.31\" ignored."));
}

TEST_F(DiscoveryTest, ASearchWithoutRepliesEndsAndSaysSo)
{
    ASSERT_TRUE(startSim("none")) << m_sim.log();
    ASSERT_TRUE(m_discover.Start(QString::fromLatin1(kLocal)));
    ASSERT_TRUE(waitUntil([this] { return m_ended > 0; }));
    EXPECT_EQ(m_ended, 1);
    EXPECT_TRUE(m_found.empty());
    EXPECT_FALSE(m_discover.isSearching());
    // Even with no answers, the request must have reached the simulator from the local address.
    EXPECT_TRUE(m_sim.waitFor("discovery from 127.0.0.32:"));
}

TEST_F(DiscoveryTest, AnAddressThatIsNotTheComputersIsReported)
{
    // 192.0.2.0/24 is kept for documentation: no interface has it, and the bind fails before
    // anything is sent.
    EXPECT_FALSE(m_discover.Start("192.0.2.1"));
    EXPECT_FALSE(m_discover.isSearching());
    EXPECT_TRUE(logged("broadcase ip: \"192.0.2.255\""));
    EXPECT_TRUE(logged("Printer discover cannot listen on"));
    // Text that is not an address, and an empty string, both fail Start without starting a search.
    EXPECT_FALSE(m_discover.Start("not an address"));
    EXPECT_FALSE(m_discover.Start(""));
    EXPECT_FALSE(m_discover.isSearching());
}

// ---------------------------------------------------------------------------------------------
// The reply layout, from the test's own socket on the address the replies name.

QByteArray reply(int size, const QByteArray& model, const char* ip = "127.0.0.34")
{
    // A zero-filled datagram of the given size. The fields are written at fixed offsets: header at
    // 0, MAC at 22, IPv4 at 44, model from 52.
    QByteArray d(size, '\0');
    const char header[] = {0x00, 0x20, 0x00, 0x01, 0x00, 0x01, 0x08, 0x00};
    d.replace(0, 8, QByteArray(header, 8));
    const char mac[] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
    d.replace(22, 6, QByteArray(mac, 6));
    const QHostAddress address(QString::fromLatin1(ip));
    const quint32 v = address.toIPv4Address();
    const char bytes[] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    d.replace(44, 4, QByteArray(bytes, 4));
    // The model is cut to the size-52 bytes that fit, and the replaced length equals the inserted
    // length, so the size never changes. With 116 and "LV-730QF", 56 zero bytes follow the model.
    // With an empty model nothing is written.
    d.replace(52, qMin(model.size(), size - 52), model.left(size - 52));
    return d;
}

TEST_F(DiscoveryTest, ReplyLayout)
{
    QUdpSocket probe;
    ASSERT_TRUE(probe.bind(QHostAddress("127.0.0.35"), 0));
    // The probe socket finds a free port and is then closed, so discovery can bind that port on
    // 127.0.0.35.
    const quint16 port = probe.localPort();
    probe.close();
    QUdpSocket sender;
    ASSERT_TRUE(sender.bind(QHostAddress("127.0.0.34"), 0));
    m_discover.setPort(port);
    m_discover.setBroadcastAddress(QHostAddress("127.0.0.36")); // nobody listens there
    ASSERT_TRUE(m_discover.Start("127.0.0.35"));

    QByteArray foreignHeader = reply(116, "LV-730QF");
    // The same 116-byte reply with one header byte changed must be rejected.
    foreignHeader[7] = 0x01;
    const QByteArray request = QByteArray::fromHex("0020000100010800000200000006000001000000000"
                                                   "0ffffffffffff00000000");
    const struct
    {
        QByteArray datagram;
        bool reported;
        const char* model;
    } cases[] = {
        {reply(116, QByteArray("LV-850MK\0junk", 13)), true, "LV-850MK"},
        {reply(115, "LV-730QF"), false, ""},
        {foreignHeader, false, ""},
        {request, false, ""},
        {reply(130, QByteArray(78, 'M')), true,
         "MMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMM"},
        {reply(116, ""), true, ""},
        {reply(116, "LV-730QF", "127.0.0.99"), false, ""},
    };
    std::vector<Found> expected;
    for (const auto& c : cases) {
        // The write must send the whole datagram; a partial write would test a different size.
        ASSERT_EQ(sender.writeDatagram(c.datagram, QHostAddress("127.0.0.35"), port), c.datagram.size());
        if (c.reported)
            expected.push_back({"127.0.0.34", "0A:1B:2C:3D:4E:5F", QString::fromLatin1(c.model)});
    }
    // A final known reply marks the end of the table. Once it arrives, the full comparison catches
    // any case reported wrongly or missed.
    const QByteArray last = reply(116, "LAST");
    sender.writeDatagram(last, QHostAddress("127.0.0.35"), port);
    expected.push_back({"127.0.0.34", "0A:1B:2C:3D:4E:5F", "LAST"});
    ASSERT_TRUE(waitUntil([this] { return !m_found.empty() && m_found.back().model == "LAST"; }));
    EXPECT_EQ(m_found, expected);
    m_discover.Stop();
}

} // namespace

int main(int argc, char** argv)
{
    // The event loop that waitUntil runs, and that the sockets need, requires a QCoreApplication.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
