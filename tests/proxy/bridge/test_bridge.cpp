// The TCP-to-Bluetooth bridge against the printer simulator playing a Bluetooth printer in a
// folder of the test (the blueutil stand-in beside the test reads the same folder), with jobs
// sent over real TCP connections to 127.0.0.1. In every case: what the printer receives is the
// jobs' bytes, none lost, doubled or out of order (a job cut by a lost link arrives as an
// exact prefix and its sender is told); the port is reachable on 127.0.0.1 only; and the
// bytes the bridge holds for the link stay within its bound.
#include "proxy/ProxyPrinter.h"
#include "tests/proxy/support/BridgeTestKit.h"

#include <QCoreApplication>
#include <QDir>
#include <QMutex>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace
{

using namespace bridgetest;

const char kAddress[] = "AA:BB:CC:DD:EE:01";
const char kQueue[] = "LV-730QF_BT_DDEE01";

// What an ahead-of-the-printer client can have handed over at most: the bridge's link queue,
// the client's and the bridge's socket buffers (both asked small; the kernel doubles them).
// The simulated link's queue as the kernel counts it includes its buffers' own overhead.
constexpr qint64 kQueueBound = ProxyPrinter::LinkQueueLimit + 8192;
constexpr qint64 kAheadBound = kQueueBound + 4 * ProxyPrinter::ClientReceiveBuffer + 4 * 16384 + 16384;

QStringList* g_messages = nullptr;
QMutex g_messageLock;
void record(QtMsgType, const QMessageLogContext&, const QString& text)
{
    QMutexLocker lock(&g_messageLock);
    if (g_messages)
        *g_messages << text;
}

class BridgeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_btDir = m_dir.path().toStdString() + "/bt";
        QDir().mkpath(QString::fromStdString(m_btDir));
        qputenv("VEL_BT_SIM_DIR", m_btDir.c_str());
        m_port = freePort();
        g_messages = &m_messages;
        m_previous = qInstallMessageHandler(record);
    }
    void TearDown() override
    {
        if (m_bridge) {
            m_bridge->stopProxy();
            m_bridge.reset();
        }
        m_printer.reset();
        qInstallMessageHandler(m_previous);
        if (HasFailure()) {
            // The bridge's log without its per-chunk lines, for the failure.
            QMutexLocker lock(&g_messageLock);
            for (const QString& line : m_messages)
                if (!line.startsWith("Transparent data length:"))
                    std::fprintf(stderr, "  log: %s\n", qPrintable(line));
        }
        {
            QMutexLocker lock(&g_messageLock);
            g_messages = nullptr;
        }
        qunsetenv("VEL_BT_SIM_DIR");
        EXPECT_LE(m_maxQueued, kQueueBound) << "the bridge held more than its bound";
    }

    // A printer (again) with its own record folder; n counts the starts.
    void printerOn(const std::vector<std::string>& extra = {})
    {
        m_printer.reset();
        m_printer = std::make_unique<SimPrinter>();
        const std::string out = m_dir.path().toStdString() + "/out" + std::to_string(++m_starts);
        ASSERT_TRUE(m_printer->start(m_btDir, out, kAddress, extra)) << m_printer->output();
    }
    void printerOff() { printerOn({"--off"}); }

    // A bridge for the printer, as reloaded from CUPS (empty host address) or as added.
    void startBridge(const QString& hostAddress = QString(), int reconnectMs = 300)
    {
        auto config = PrinterConfigInfoPtr::create();
        config->printerName = kQueue;
        config->model = "LV-730QF";
        config->targetAddress = kAddress;
        config->proxyType = 2;
        config->hostAddress = hostAddress;
        config->hostPort = m_port;
        m_bridge = std::make_unique<ProxyPrinter>(config, nullptr, reconnectMs);
        QObject::connect(m_bridge.get(), &ProxyPrinter::sigStateChanged,
                         [this](const QString& name, int state) {
                             EXPECT_EQ(name, kQueue);
                             m_states << state;
                         });
        auto* sampler = new QTimer(m_bridge.get());
        QObject::connect(sampler, &QTimer::timeout,
                         [this] { m_maxQueued = qMax(m_maxQueued, m_bridge->linkQueued()); });
        sampler->start(2);
        emit m_bridge->Start();
    }

    // Waits until the link is up and the bridge serves.
    bool ready()
    {
        return waitUntil(
            [&] { return m_bridge->isListening() && !m_states.isEmpty() && m_states.last() == 1; });
    }
    bool linkDown()
    {
        return waitUntil([&] { return !m_states.isEmpty() && m_states.last() == 0; });
    }
    // Waits until the printer's job n holds size bytes (or more).
    QByteArray printed(int job, int size)
    {
        QByteArray bytes;
        waitUntil([&] {
            bytes = m_printer->job(job);
            return bytes.size() >= size;
        });
        return bytes;
    }
    bool logged(const QString& text)
    {
        QMutexLocker lock(&g_messageLock);
        for (const QString& line : m_messages)
            if (line.contains(text))
                return true;
        return false;
    }
    void expectLoopbackOnly()
    {
        EXPECT_FALSE(reachable("127.0.0.2", m_port)) << "port reachable off 127.0.0.1";
    }

    QTemporaryDir m_dir{"/tmp/velbridge-XXXXXX"};
    std::string m_btDir;
    int m_port = 0;
    int m_starts = 0;
    std::unique_ptr<SimPrinter> m_printer;
    std::unique_ptr<ProxyPrinter> m_bridge;
    QList<int> m_states;
    qint64 m_maxQueued = 0;
    QStringList m_messages;
    QtMessageHandler m_previous = nullptr;
};

TEST_F(BridgeTest, JobArrivesWholeOnLoopbackWhetherReloadedOrAdded)
{
    for (const QString& host : {QString(), QStringLiteral("127.0.0.1")}) {
        printerOn();
        m_states.clear();
        startBridge(host);
        ASSERT_TRUE(ready()) << host.toStdString();
        expectLoopbackOnly();
        EXPECT_TRUE(logged("Listen tcp server "));
        const QByteArray job = jobData(700000, 'A');
        JobClient client(m_port, job);
        ASSERT_TRUE(waitUntil([&] { return client.done(); }));
        EXPECT_TRUE(client.finished());
        // The client is closed only once its last byte is in the link: the printer has it.
        EXPECT_EQ(m_printer->job(1).size(), job.size());
        EXPECT_TRUE(m_printer->job(1) == job);
        EXPECT_EQ(m_states, QList<int>({1}));
        m_bridge->stopProxy();
        m_bridge.reset();
    }
}

TEST_F(BridgeTest, LinkDroppingMidJobCutsThatJobCleanly)
{
    printerOn({"--drop-after", "200000"});
    startBridge();
    ASSERT_TRUE(ready());
    const QByteArray first = jobData(600000, 'A');
    {
        JobClient client(m_port, first);
        ASSERT_TRUE(waitUntil([&] { return client.done(); }));
        // Its sender learns that the job did not arrive whole.
        EXPECT_TRUE(client.failed());
    }
    EXPECT_TRUE(m_printer->job(1) == first.left(200000));
    // The link comes back; the next job goes whole, and nothing of the cut one with it.
    ASSERT_TRUE(ready());
    expectLoopbackOnly();
    const QByteArray second = jobData(150000, 'B');
    JobClient client(m_port, second);
    ASSERT_TRUE(waitUntil([&] { return client.done(); }));
    EXPECT_TRUE(client.finished());
    EXPECT_TRUE(printed(2, second.size()) == second);
    EXPECT_EQ(m_states.mid(0, 3), QList<int>({1, 0, 1}));
}

TEST_F(BridgeTest, ClientWaitsWhilePrinterIsOffAndPrintsWhenItIsBack)
{
    printerOn();
    startBridge();
    ASSERT_TRUE(ready());
    printerOff();
    ASSERT_TRUE(linkDown());
    // Connecting while the link is down: the kernel holds the connection and its first bytes.
    const QByteArray job = jobData(500000, 'C');
    JobClient client(m_port, job);
    serveFor(1500);
    EXPECT_FALSE(client.done());
    EXPECT_LE(client.sent(), kAheadBound);
    EXPECT_FALSE(logged("Transparent data length:"));
    printerOn();
    ASSERT_TRUE(waitUntil([&] { return client.done(); }));
    EXPECT_TRUE(client.finished());
    EXPECT_TRUE(m_printer->job(1) == job);
    expectLoopbackOnly();
}

TEST_F(BridgeTest, TwoClientsAtOnceAreServedOneAfterTheOther)
{
    printerOn({"--bytes-per-second", "400000"});
    startBridge();
    ASSERT_TRUE(ready());
    const QByteArray a = jobData(300000, 'A');
    const QByteArray b = jobData(300000, 'B');
    JobClient first(m_port, a);
    JobClient second(m_port, b);
    ASSERT_TRUE(waitUntil([&] { return first.done() && second.done(); }));
    EXPECT_TRUE(first.finished());
    EXPECT_TRUE(second.finished());
    const QByteArray bytes = m_printer->job(1);
    EXPECT_TRUE(bytes == a + b || bytes == b + a) << "jobs interleaved at the printer";
    expectLoopbackOnly();
}

TEST_F(BridgeTest, PortHeldByAnotherProgramIsReportedAndRetriedAtTheNextLinkUp)
{
    auto holder = std::make_unique<PortHolder>("127.0.0.1", m_port);
    ASSERT_TRUE(holder->ok());
    printerOn();
    startBridge();
    ASSERT_TRUE(waitUntil(
        [&] { return logged(QStringLiteral("Listen tcp server 127.0.0.1:%1 fail!").arg(m_port)); }));
    EXPECT_FALSE(m_bridge->isListening());
    // The link is up, but the printer shows as not ready.
    EXPECT_EQ(m_states, QList<int>({0}));
    holder.reset();
    printerOff();
    printerOn();
    ASSERT_TRUE(ready());
    expectLoopbackOnly();
    const QByteArray job = jobData(200000, 'D');
    JobClient client(m_port, job);
    ASSERT_TRUE(waitUntil([&] { return client.done(); }));
    EXPECT_TRUE(client.finished());
    EXPECT_TRUE(m_printer->job(1) == job);
}

TEST_F(BridgeTest, PortHeldOnEveryInterfaceIsAlsoAFailedListen)
{
    PortHolder holder("0.0.0.0", m_port);
    ASSERT_TRUE(holder.ok());
    printerOn();
    startBridge();
    ASSERT_TRUE(waitUntil(
        [&] { return logged(QStringLiteral("Listen tcp server 127.0.0.1:%1 fail!").arg(m_port)); }));
    EXPECT_FALSE(m_bridge->isListening());
}

TEST_F(BridgeTest, PrinterThatNeverReadsHoldsTheJobWithinTheBound)
{
    printerOn({"--no-read"});
    startBridge();
    ASSERT_TRUE(ready());
    JobClient client(m_port, jobData(8 << 20, 'E'));
    // Until the sender stands still: what it has handed over is what waits on its way.
    qint64 last = -1;
    int still = 0;
    waitUntil([&] {
        const qint64 now = client.sent();
        still = now == last ? still + 1 : 0;
        last = now;
        return still > 100;
    });
    EXPECT_GT(client.sent(), 0);
    EXPECT_LE(client.sent(), kAheadBound);
    EXPECT_FALSE(client.done());
    expectLoopbackOnly();
}

TEST_F(BridgeTest, CancelledJobOnASlowPrinterStopsWithinAboutOneLabel)
{
    printerOn({"--bytes-per-second", "50000"});
    startBridge();
    ASSERT_TRUE(ready());
    const QByteArray job = jobData(3 << 20, 'F');
    JobClient client(m_port, job);
    ASSERT_TRUE(waitUntil([&] { return m_printer->job(1).size() > 100000; }));
    const qint64 sentAtCancel = client.sent();
    const qint64 printedAtCancel = m_printer->job(1).size();
    client.cancel();
    // What the printer still gets is what was already on its way.
    QByteArray bytes;
    int still = 0;
    waitUntil([&] {
        const QByteArray now = m_printer->job(1);
        still = now.size() == bytes.size() ? still + 1 : 0;
        bytes = now;
        return still > 200 && m_bridge->linkQueued() == 0;
    });
    EXPECT_LE(bytes.size(), sentAtCancel);
    EXPECT_LE(bytes.size() - printedAtCancel, kAheadBound);
    EXPECT_TRUE(bytes == job.left(bytes.size()));
    // The bridge serves the next job.
    const QByteArray next = jobData(20000, 'G');
    JobClient second(m_port, next);
    ASSERT_TRUE(waitUntil([&] { return second.done(); }));
    EXPECT_TRUE(second.finished());
    EXPECT_TRUE(m_printer->job(1) == bytes + next);
}

// The connect sequence blocks for longer than the interval: a tick that fell due meanwhile
// must not abandon the attempt before its outcome arrives.
TEST_F(BridgeTest, ConnectsWhenTheConnectSequenceOutlastsTheInterval)
{
    printerOn();
    startBridge(QString(), 50);
    ASSERT_TRUE(ready());
    EXPECT_EQ(m_states, QList<int>({1}));
}

TEST_F(BridgeTest, UnpairedPrinterOrBadAddressIsNotConnected)
{
    printerOn({"--paired", "no"});
    startBridge();
    ASSERT_TRUE(waitUntil([&] { return logged("not paired, Now Pair ...,stop connect"); }));
    serveFor(800);
    EXPECT_FALSE(m_bridge->isListening());
    EXPECT_TRUE(m_states.isEmpty());
    m_bridge.reset();

    auto config = PrinterConfigInfoPtr::create();
    config->printerName = kQueue;
    config->targetAddress = "";
    config->hostPort = m_port;
    ProxyPrinter bad(config, nullptr, 300);
    emit bad.Start();
    EXPECT_TRUE(logged("[BT] Invalid Bluetooth address:"));
    serveFor(700);
    EXPECT_FALSE(bad.isListening());
}

TEST_F(BridgeTest, StopBeforeTheLinkEverCameUpLeavesNothingListening)
{
    printerOff();
    startBridge();
    serveFor(500);
    m_bridge->stopProxy();
    EXPECT_FALSE(m_bridge->isListening());
    EXPECT_FALSE(reachable("127.0.0.1", m_port));
    printerOn();
    serveFor(1000);
    EXPECT_FALSE(m_bridge->isListening());
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
