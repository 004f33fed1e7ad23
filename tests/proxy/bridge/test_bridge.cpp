// The TCP-to-Bluetooth bridge against the printer simulator playing a Bluetooth printer in a
// folder of the test (the blueutil stand-in beside the test reads the same folder), with jobs
// sent over real TCP connections to 127.0.0.1 the way CUPS's socket backend sends them. In
// every case: the printer gets every byte of every job, a sender is let go only once the
// printer has its whole job, a lost link resends from the first page the printer may not have
// whole; the port is reachable on 127.0.0.1 only; and what waits on the link stays within the
// bridge's window.
#include "platform/simfolder/SimFolder.h"
#include "proxy/BridgeListener.h"
#include "proxy/HeldJob.h"
#include "proxy/PeerUid.h"
#include "proxy/ProxyPrinter.h"
#include "tests/proxy/support/BridgeTestKit.h"
#include "tests/proxy/support/OtherUser.h"
#include "tests/support/MessageLog.h"
#include "tests/support/NumberedPages.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/stat.h>

namespace
{

using namespace bridgetest;

const char kAddress[] = "AA:BB:CC:DD:EE:01";
const char kQueue[] = "LV-730QF_BT_DDEE01";

// What may wait on the link: the window, and the simulated link's count of its kernel buffer,
// which counts the buffers' own overhead too.
constexpr qint64 kQueueBound = ProxyPrinter::MaxLinkWindow * 3 / 2;
// What a sender can have handed over beyond what the bridge holds: the bridge's receive
// buffer and the client's own send buffer (16 KiB asked), which the kernel doubles.
constexpr qint64 kInSockets = 2 * BridgeListener::ClientReceiveBuffer + 2 * 16384 + 16384;

class BridgeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_btDir = m_dir.path().toStdString() + "/bt";
        QDir().mkpath(QString::fromStdString(m_btDir));
        qputenv("VEL_BT_SIM_DIR", m_btDir.c_str());
        velsim::rereadEnvironment();
        m_port = freePort();
        m_spool = m_dir.path() + "/spool";
    }
    void TearDown() override
    {
        if (m_bridge) {
            m_bridge->stopProxy();
            m_bridge.reset();
        }
        m_printer.reset();
        if (HasFailure()) {
            // The bridge's log without its per-chunk lines, for the failure.
            for (const QString& line : m_log.lines())
                if (!line.startsWith("Transparent data length:"))
                    std::fprintf(stderr, "  log: %s\n", qPrintable(line));
        }
        qunsetenv("VEL_BT_SIM_DIR");
        velsim::rereadEnvironment();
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
        m_bridge->setSpoolFolder(m_spool);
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
    bool logged(const QString& text) const { return m_log.mentions(text); }
    void expectLoopbackOnly()
    {
        EXPECT_FALSE(reachable("127.0.0.2", m_port)) << "port reachable off 127.0.0.1";
    }

    std::string out() const { return m_dir.path().toStdString() + "/out" + std::to_string(m_starts); }
    // Sends the signal to the simulator (SIGUSR1 switches it off, SIGUSR2 on).
    void power(int signal) { m_printer->signal(signal); }

    QTemporaryDir m_dir{"/tmp/velbridge-XXXXXX"};
    QString m_spool;
    std::string m_btDir;
    int m_port = 0;
    int m_starts = 0;
    std::unique_ptr<SimPrinter> m_printer;
    std::unique_ptr<ProxyPrinter> m_bridge;
    QList<int> m_states;
    qint64 m_maxQueued = 0;
    veltest::MessageLog m_log;
};


QByteArray tspl(int pages, int first = 1)
{
    return QByteArray::fromStdString(veltest::numbered::tsplJob(pages, first));
}

// Offsets of the job's page starts ("SIZE" lines; the test jobs hold no raw bitmap data).
std::vector<qint64> pageStarts(const QByteArray& job)
{
    std::vector<qint64> starts;
    if (job.startsWith("SIZE "))
        starts.push_back(0);
    for (int at = job.indexOf("\nSIZE "); at >= 0; at = job.indexOf("\nSIZE ", at + 1))
        starts.push_back(at + 1);
    return starts;
}

mode_t modeOf(const QString& path)
{
    struct stat st{};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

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
        // The client is closed only once the printer has its last byte.
        EXPECT_TRUE(printed(1, job.size()) == job);
        EXPECT_EQ(m_states, QList<int>({1}));
        EXPECT_EQ(m_bridge->heldJobs(), 0);
        m_bridge->stopProxy();
        m_bridge.reset();
    }
}

// A lost link mid-job: the next link gets the job's head and the job again from the first
// page the printer may not have had whole; every label prints, and only labels that were on
// their way at the drop print twice.
TEST_F(BridgeTest, LinkDroppingMidJobResumesAtTheFirstPageNotTakenWhole)
{
    const QByteArray job = tspl(30);
    const std::vector<qint64> starts = pageStarts(job);
    ASSERT_EQ(starts.size(), 30u);
    printerOn({"--drop-once-after", std::to_string(job.size() / 3), "--bytes-per-second", "20000"});
    startBridge();
    ASSERT_TRUE(ready());
    JobClient client(m_port, job);
    ASSERT_TRUE(waitUntil([&] { return client.done(); }));
    EXPECT_TRUE(client.finished());
    // The sender was let go only once the printer had read every byte: its last label comes.
    std::string why;
    std::vector<int> labels;
    waitUntil([&] {
        labels = veltest::numbered::readLabels(out(), &why);
        return std::count(labels.begin(), labels.end(), 30) > 0;
    });
    for (int page = 1; page <= 30; ++page)
        EXPECT_GE(std::count(labels.begin(), labels.end(), page), 1) << "page " << page << " " << why;
    EXPECT_EQ(m_states.mid(0, 3), QList<int>({1, 0, 1}));
    // The first link took a prefix; the second the head, then whole pages from a page start.
    const QByteArray first = m_printer->job(1);
    EXPECT_TRUE(first == job.left(first.size()));
    const qint64 head = starts.front();
    const QByteArray second = printed(2, int(head) + 1);
    ASSERT_GT(second.size(), head);
    EXPECT_TRUE(second.left(int(head)) == job.left(int(head)));
    const qint64 from = job.size() - (second.size() - head);
    EXPECT_TRUE(std::find(starts.begin(), starts.end(), from) != starts.end()) << "resumed at " << from;
    EXPECT_TRUE(second.mid(int(head)) == job.mid(int(from)));
    EXPECT_LE(from, first.size());
    // Twice only what was on its way: at most the window's worth of pages.
    const int twice = int(labels.size()) - 30;
    EXPECT_LE(twice, int(kQueueBound / 1000) + 1) << "labels printed twice";
}

// A stream that is not the filter's goes again from its first byte; one beyond the memory
// bound, of which the bridge let go what the printer had taken, from the oldest byte it still
// held: never a byte the printer may not have, and the rest of the job unchanged.
TEST_F(BridgeTest, StreamThatIsNotTsplGoesAgainFromItsFirstByteOrItsOldestByteHeld)
{
    static const QRegularExpression againFrom(QStringLiteral("it goes again from byte (\\d+) on the next link"));
    struct Case
    {
        const char* what;
        int size;
        int dropAfter;
    };
    const int beyond = int(HeldJob::MemoryLimit) + (16 << 20);
    for (const Case c : {Case{"within the bound", 300000, 100000}, Case{"beyond the bound", beyond, beyond - (4 << 20)}}) {
        SCOPED_TRACE(c.what);
        printerOn({"--drop-once-after", std::to_string(c.dropAfter)});
        m_states.clear();
        m_log.clear();
        startBridge();
        ASSERT_TRUE(ready());
        const QByteArray job = jobData(c.size, 'B');
        JobClient client(m_port, job);
        qint64 mostHeld = 0;
        ASSERT_TRUE(waitUntil(
            [&] {
                mostHeld = qMax(mostHeld, m_bridge->heldBytes());
                return client.done();
            },
            120000));
        EXPECT_TRUE(client.finished());
        EXPECT_LE(mostHeld, HeldJob::MemoryLimit + (256 << 10));
        const QByteArray first = m_printer->job(1);
        EXPECT_EQ(first.size(), c.dropAfter);
        EXPECT_TRUE(first == job.left(first.size()));
        qint64 from = -1;
        for (const QString& line : m_log.lines()) {
            const QRegularExpressionMatch match = againFrom.match(line);
            if (match.hasMatch())
                from = match.captured(1).toLongLong();
        }
        if (c.size <= HeldJob::MemoryLimit) {
            EXPECT_EQ(from, 0);
        } else {
            EXPECT_GT(from, 0) << "nothing was let go beyond the bound";
            EXPECT_LE(from, first.size()) << "a byte the printer may not have was let go";
        }
        ASSERT_GE(from, 0);
        const QByteArray second = printed(2, int(job.size() - from));
        EXPECT_EQ(second.size(), job.size() - from);
        EXPECT_TRUE(second == job.mid(int(from)));
        m_bridge->stopProxy();
        m_bridge.reset();
    }
}

// The port is the bridge's while the link is down: a job is taken and held, its sender kept
// waiting with back-channel bytes, and nobody else can listen there.
TEST_F(BridgeTest, JobSentWhileThePrinterIsOffIsHeldUntilItIsBack)
{
    printerOff();
    startBridge();
    ASSERT_TRUE(waitUntil([&] { return m_bridge->isListening(); }));
    m_bridge->setKeepAliveInterval(200);
    veltest::LoopbackListener other(m_port);
    EXPECT_FALSE(other.ok()) << "another program could listen on the bridge's port";
    const QByteArray job = tspl(12);
    JobClient client(m_port, job);
    ASSERT_TRUE(waitUntil([&] { return client.sent() == job.size() && client.backBytes() >= 3; }));
    EXPECT_FALSE(client.done());
    EXPECT_EQ(m_bridge->heldJobs(), 1);
    EXPECT_FALSE(logged("Transparent data length:"));
    power(SIGUSR2);
    ASSERT_TRUE(waitUntil([&] { return client.done(); }));
    EXPECT_TRUE(client.finished());
    EXPECT_TRUE(printed(1, job.size()) == job);
    std::vector<int> labels;
    waitUntil([&] { return (labels = veltest::numbered::readLabels(out())).size() >= 12; });
    EXPECT_EQ(labels, veltest::numbered::pageRange(1, 12));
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

TEST_F(BridgeTest, PortHeldByAnotherProgramIsReportedAndRetriedOnEveryTick)
{
    auto holder = std::make_unique<veltest::LoopbackListener>(m_port);
    ASSERT_TRUE(holder->ok());
    printerOn();
    startBridge();
    ASSERT_TRUE(waitUntil(
        [&] { return logged(QStringLiteral("Listen tcp server 127.0.0.1:%1 fail!").arg(m_port)); }));
    EXPECT_FALSE(m_bridge->isListening());
    // The link is up, but the printer shows as not ready.
    ASSERT_TRUE(waitUntil([&] { return !m_states.isEmpty(); }));
    EXPECT_EQ(m_states, QList<int>({0}));
    // Free again: taken at a reconnect tick, with the link as it is.
    holder.reset();
    ASSERT_TRUE(waitUntil([&] { return m_bridge->isListening(); }));
    expectLoopbackOnly();
    const QByteArray job = jobData(200000, 'D');
    JobClient client(m_port, job);
    ASSERT_TRUE(waitUntil([&] { return client.done(); }));
    EXPECT_TRUE(client.finished());
    EXPECT_TRUE(printed(1, job.size()) == job);
}

TEST_F(BridgeTest, PortHeldOnEveryInterfaceIsAlsoAFailedListen)
{
    veltest::LoopbackListener holder(m_port, "0.0.0.0");
    ASSERT_TRUE(holder.ok());
    printerOn();
    startBridge();
    ASSERT_TRUE(waitUntil(
        [&] { return logged(QStringLiteral("Listen tcp server 127.0.0.1:%1 fail!").arg(m_port)); }));
    EXPECT_FALSE(m_bridge->isListening());
}

// A printer that never reads: the bridge takes the job (within its memory bound), keeps
// within its window on the link, and its sender waits.
TEST_F(BridgeTest, PrinterThatNeverReadsHoldsTheJobWithinTheBounds)
{
    struct Case { int size; bool whole; };
    for (const Case c : {Case{8 << 20, true}, Case{int(HeldJob::MemoryLimit) + (16 << 20), false}}) {
        printerOn({"--no-read"});
        m_states.clear();
        startBridge();
        ASSERT_TRUE(ready());
        JobClient client(m_port, jobData(c.size, 'E'));
        // Until the sender stands still: what it has handed over is what the bridge holds.
        qint64 last = -1;
        int still = 0;
        waitUntil([&] {
            const qint64 now = client.sent();
            still = now == last ? still + 1 : 0;
            last = now;
            return still > 100;
        });
        if (c.whole) {
            EXPECT_EQ(client.sent(), c.size);
        } else {
            EXPECT_LE(m_bridge->heldBytes(), HeldJob::MemoryLimit + (256 << 10));
            EXPECT_LE(client.sent(), HeldJob::MemoryLimit + (256 << 10) + kInSockets);
            EXPECT_LT(client.sent(), c.size);
        }
        EXPECT_FALSE(client.done());
        EXPECT_LE(m_bridge->linkQueued(), kQueueBound);
        expectLoopbackOnly();
        m_bridge->discardHeldJobs();
        m_bridge->stopProxy();
        m_bridge.reset();
    }
}

// The sender gives up mid-job: the bridge drops what it holds of it and restarts the link, so
// that the printer's parser starts clean; the next job goes whole on the new link.
TEST_F(BridgeTest, SenderGivingUpMidJobStopsWithinTheWindowAndRestartsTheLink)
{
    printerOn({"--bytes-per-second", "50000"});
    startBridge();
    ASSERT_TRUE(ready());
    const QByteArray job = jobData(3 << 20, 'F');
    JobClient client(m_port, job);
    ASSERT_TRUE(waitUntil([&] { return m_printer->job(1).size() > 100000; }));
    const qint64 printedAtCancel = m_printer->job(1).size();
    client.reset();
    ASSERT_TRUE(waitUntil([&] { return logged("given up by its sender"); }));
    ASSERT_TRUE(waitUntil([&] { return m_states.size() >= 3 && m_states.last() == 1; }));
    const QByteArray bytes = m_printer->job(1);
    EXPECT_LE(bytes.size() - printedAtCancel, kQueueBound);
    EXPECT_TRUE(bytes == job.left(bytes.size()));
    EXPECT_EQ(m_bridge->heldJobs(), 0);
    const QByteArray next = jobData(20000, 'G');
    JobClient second(m_port, next);
    ASSERT_TRUE(waitUntil([&] { return second.done(); }));
    EXPECT_TRUE(second.finished());
    EXPECT_TRUE(printed(2, next.size()) == next);
}

// About half a second of printing waits on the link: a slow printer gets the smallest window,
// a fast one a larger.
TEST_F(BridgeTest, LinkWindowFollowsThePrintersRate)
{
    struct Case { const char* rate; bool smallest; };
    for (const Case c : {Case{"4000", true}, Case{"2000000", false}}) {
        printerOn({"--bytes-per-second", c.rate});
        m_states.clear();
        m_maxQueued = 0;
        startBridge();
        ASSERT_TRUE(ready());
        JobClient client(m_port, jobData(c.smallest ? 40000 : 4 << 20, 'W'));
        qint64 widest = 0;
        waitUntil([&] {
            widest = qMax(widest, m_bridge->linkWindow());
            return client.done();
        });
        EXPECT_TRUE(client.finished()) << c.rate;
        if (c.smallest) {
            // Half a second at 4000 B/s; the rate read from the link's counts wavers around the
            // printer's, so up to a second of it.
            EXPECT_LE(widest, 4000);
            EXPECT_LE(m_maxQueued, 4000 + 2048);
        } else {
            EXPECT_GT(widest, ProxyPrinter::MinLinkWindow);
        }
        m_bridge->stopProxy();
        m_bridge.reset();
    }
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

// No link: the bridge listens all the same, and holds what it is sent.
TEST_F(BridgeTest, UnpairedPrinterOrBadAddressIsNotConnectedButListens)
{
    printerOn({"--paired", "no"});
    startBridge();
    ASSERT_TRUE(waitUntil([&] { return logged("not paired, Now Pair ...,stop connect"); }));
    EXPECT_TRUE(m_bridge->isListening());
    const QByteArray job = jobData(50000, 'U');
    {
        JobClient client(m_port, job);
        ASSERT_TRUE(waitUntil([&] { return client.sent() == job.size() && m_bridge->heldJobs() == 1; }));
        serveFor(500);
        EXPECT_FALSE(client.done());
        EXPECT_TRUE(m_states.isEmpty());
    }
    m_bridge->discardHeldJobs();
    m_bridge.reset();

    auto config = PrinterConfigInfoPtr::create();
    config->printerName = kQueue;
    config->targetAddress = "";
    config->hostPort = m_port;
    ProxyPrinter bad(config, nullptr, 300);
    bad.setSpoolFolder(m_spool);
    emit bad.Start();
    EXPECT_TRUE(logged("[BT] Invalid Bluetooth address:"));
    EXPECT_TRUE(bad.isListening());
    bad.stopProxy();
}

TEST_F(BridgeTest, StopBeforeTheLinkEverCameUpLeavesNothingListening)
{
    printerOff();
    startBridge();
    serveFor(500);
    m_bridge->stopProxy();
    EXPECT_FALSE(m_bridge->isListening());
    EXPECT_FALSE(reachable("127.0.0.1", m_port));
    power(SIGUSR2);
    serveFor(1000);
    EXPECT_FALSE(m_bridge->isListening());
}

// The program ends with jobs the printer has not had: they are kept in the private spool, in
// order, their senders let go, and the next start delivers them first and removes them.
TEST_F(BridgeTest, HeldJobsGoToTheSpoolAtStopAndComeFirstAtTheNextStart)
{
    printerOff();
    startBridge();
    ASSERT_TRUE(waitUntil([&] { return m_bridge->isListening(); }));
    const QByteArray job = tspl(5, 41);
    {
        JobClient client(m_port, job);
        ASSERT_TRUE(waitUntil([&] { return client.sent() == job.size() && m_bridge->heldJobs() == 1; }));
        serveFor(200);
        m_bridge->stopProxy();
        ASSERT_TRUE(waitUntil([&] { return client.done(); }));
        EXPECT_TRUE(client.finished());
    }
    m_bridge.reset();
    const QFileInfoList files = QDir(m_spool).entryInfoList(QDir::Files);
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(modeOf(files.first().filePath()), 0600u);
    EXPECT_EQ(modeOf(m_spool), 0700u);

    power(SIGUSR2);
    startBridge();
    ASSERT_TRUE(ready());
    const QByteArray next = tspl(2, 51);
    JobClient client(m_port, next);
    ASSERT_TRUE(waitUntil([&] { return client.done(); }));
    EXPECT_TRUE(client.finished());
    EXPECT_TRUE(printed(1, job.size() + next.size()) == job + next);
    EXPECT_TRUE(QDir(m_spool).entryList(QDir::Files).isEmpty());
}

// A connection of this process that sends nothing: a local user holding the port.
class SilentClient
{
public:
    explicit SilentClient(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // On loopback the handshake is done within the call, or at once after it.
        ::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        pollfd entry{m_fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        m_connected = ::poll(&entry, 1, kWaitMs) == 1
                      && ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    ~SilentClient() { ::close(m_fd); }
    bool connected() const { return m_connected; }
    // The bridge reset the connection (a back-channel byte is no answer).
    bool wasReset()
    {
        char buffer[64];
        ssize_t n;
        while ((n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
        }
        return n < 0 && errno == ECONNRESET;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

// Sent nothing for the bound after connecting: the sender is dropped with a reset, and the job
// waiting behind it is served.
TEST_F(BridgeTest, SenderThatSendsNothingIsDroppedAfterTheBoundAndTheNextJobGoesThrough)
{
    constexpr int kBoundMs = 1500;
    printerOn();
    startBridge();
    ASSERT_TRUE(ready());
    m_bridge->setFirstByteTimeout(kBoundMs);
    QElapsedTimer clock;
    clock.start();
    SilentClient silent(m_port);
    ASSERT_TRUE(silent.connected());
    ASSERT_TRUE(waitUntil([&] { return m_bridge->heldJobs() == 1; }));
    const QByteArray job = jobData(200000, 'N');
    JobClient next(m_port, job);
    ASSERT_TRUE(waitUntil([&] { return silent.wasReset(); }));
    // Qt's coarse timers may fire a little early.
    EXPECT_GE(clock.elapsed(), kBoundMs * 9 / 10);
    EXPECT_TRUE(logged(QStringLiteral("Tcp client sent nothing within 1.5 s of connecting; dropped: 127.0.0.1")));
    EXPECT_TRUE(logged("its sender sent nothing after connecting"));
    ASSERT_TRUE(waitUntil([&] { return next.done(); }));
    EXPECT_TRUE(next.finished());
    EXPECT_TRUE(printed(1, job.size()) == job);
    EXPECT_EQ(m_bridge->heldJobs(), 0);
}

// The bound is for the first byte only: a sender waiting while the bridge holds its job, or
// one pausing within its job, stays for many times the bound.
TEST_F(BridgeTest, SenderThatHasSentIsNeverTimedOut)
{
    constexpr int kBoundMs = 300;
    constexpr int kWaitedMs = 3000;
    struct Case
    {
        const char* what;
        bool printerOff;
        bool pauseWithin;
    };
    const Case cases[] = {
        {"its whole job held while the printer is off", true, false},
        {"a pause between its first bytes and the rest", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.printerOff)
            printerOff();
        else
            printerOn();
        m_states.clear();
        startBridge();
        ASSERT_TRUE(waitUntil([&] { return m_bridge->isListening(); }));
        if (!c.printerOff) {
            ASSERT_TRUE(ready());
        }
        m_bridge->setFirstByteTimeout(kBoundMs);
        m_bridge->setKeepAliveInterval(200);
        const QByteArray job = tspl(6);
        if (c.printerOff) {
            JobClient client(m_port, job);
            ASSERT_TRUE(waitUntil([&] { return client.sent() == job.size() && m_bridge->heldJobs() == 1; }));
            serveFor(kWaitedMs);
            EXPECT_FALSE(client.done());
            power(SIGUSR2);
            ASSERT_TRUE(waitUntil([&] { return client.done(); }));
            EXPECT_TRUE(client.finished());
        } else {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(uint16_t(m_port));
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
            ASSERT_EQ(::send(fd, job.constData(), 10, MSG_NOSIGNAL), 10);
            serveFor(kWaitedMs);
            const qint64 rest = job.size() - 10;
            EXPECT_EQ(::send(fd, job.constData() + 10, size_t(rest), MSG_NOSIGNAL), rest) << "dropped in the pause";
            ::shutdown(fd, SHUT_WR);
            // The bridge closes in order once the printer has it; NULs before are its keep-alive.
            bool closed = false;
            waitUntil([&] {
                char buffer[64];
                ssize_t n;
                while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
                }
                closed = n == 0;
                return closed || (n < 0 && errno != EAGAIN);
            });
            ::close(fd);
            EXPECT_TRUE(closed);
        }
        EXPECT_TRUE(printed(1, job.size()) == job);
        EXPECT_FALSE(logged("sent nothing within"));
        m_bridge->stopProxy();
        m_bridge.reset();
    }
}

// Another local user may neither print through the port nor hold it: the connection is reset
// at once and logged with its uid, and the next sender of CUPS's is served.
TEST_F(BridgeTest, ClientOfAnotherUserIsRefusedAndTheNextJobPrints)
{
    if (!othertest::canRunAsOtherUser())
        GTEST_SKIP() << "needs root and setpriv to connect as nobody";
    const std::optional<uid_t> cups = peeruid::cupsUser();
    if (cups && *cups == othertest::nobodyUid())
        GTEST_SKIP() << "CUPS runs its backends as nobody here";
    printerOn();
    startBridge();
    ASSERT_TRUE(ready());
    int clients = 0;
    QObject::connect(m_bridge.get(), &ProxyPrinter::onTcpNewClient, [&] { ++clients; });
    othertest::OtherUserClient other;
    ASSERT_TRUE(other.start(m_port, "SIZE 40 mm,30 mm\r\nPRINT 1\r\n"));
    ASSERT_TRUE(waitUntil([&] {
        return logged(QStringLiteral("Tcp client refused: its socket belongs to uid %1 (nobody)")
                          .arg(othertest::nobodyUid()));
    }));
    ASSERT_TRUE(waitUntil([&] { return !other.running(); }));
    EXPECT_NE(other.wait().exitCode, 0) << "the connection of nobody's was not reset";
    EXPECT_EQ(clients, 0);
    EXPECT_EQ(m_bridge->heldJobs(), 0);
    const QByteArray job = jobData(100000, 'C');
    JobClient client(m_port, job);
    ASSERT_TRUE(waitUntil([&] { return client.done(); }));
    EXPECT_TRUE(client.finished());
    EXPECT_TRUE(printed(1, job.size()) == job) << "the printer got bytes of nobody's";
    EXPECT_EQ(clients, 1);
}

// A sender trickling its job one byte per segment, until the bridge has written enough chunks
// to the link (or a bound of time), then ending it as the socket backend does or breaking off.
class TrickleClient
{
public:
    TrickleClient(int port, QByteArray data, std::function<bool()> enough, bool breakOff)
        : m_data(std::move(data)), m_enough(std::move(enough)), m_breakOff(breakOff)
    {
        m_thread = std::thread([this, port] { run(port); });
    }
    ~TrickleClient()
    {
        m_stop = true;
        m_thread.join();
    }
    qint64 sent() const { return m_sent; }
    bool done() const { return m_done; }
    bool finished() const { return m_finished; }

private:
    void run(int port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            qint64 offset = 0;
            while (offset < m_data.size() && !m_stop && !m_enough() && std::chrono::steady_clock::now() < until) {
                if (::send(fd, m_data.constData() + offset, 1, MSG_NOSIGNAL) != 1)
                    break;
                m_sent = ++offset;
            }
            if (m_breakOff) {
                const linger abortive{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            } else {
                ::shutdown(fd, SHUT_WR);
                char buffer[256];
                while (!m_stop) {
                    pollfd entry{fd, POLLIN, 0};
                    if (::poll(&entry, 1, 100) <= 0)
                        continue;
                    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                    if (n > 0)
                        continue;
                    m_finished = n == 0;
                    break;
                }
            }
        }
        ::close(fd);
        m_done = true;
    }

    QByteArray m_data;
    std::function<bool()> m_enough;
    bool m_breakOff;
    std::thread m_thread;
    std::atomic<qint64> m_sent{0};
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_finished{false};
    std::atomic<bool> m_stop{false};
};

// A job's per-chunk lines stay within their bound however small its chunks, and one line at its
// end (delivered or dropped) counts the chunks not logged; the next job logs its own again.
TEST_F(BridgeTest, SenderTricklingBytesLogsWithinTheBound)
{
    static const QRegularExpression countLine(
        QStringLiteral("^Chunks written to the link for the job from \"127\\.0\\.0\\.1\" and not logged: (\\d+) \\( (\\d+) bytes\\)$"));
    static const QRegularExpression chunkLine(
        QStringLiteral("^Transparent data length: (\\d+) , writed length:  (-?\\d+)$"));
    // Well beyond the lines the bound lets through (about 50 bytes each).
    constexpr qint64 kChunks = 4 * ProxyPrinter::ChunkLogLimit / 50;
    struct Case
    {
        const char* what;
        bool breakOff;
    };
    for (const Case c : {Case{"delivered", false}, Case{"dropped", true}}) {
        SCOPED_TRACE(c.what);
        printerOn();
        m_states.clear();
        startBridge();
        ASSERT_TRUE(ready());
        m_log.clear();
        std::atomic<qint64> chunks{0};
        qint64 chunkBytes = 0;
        QObject::connect(m_bridge.get(), &ProxyPrinter::onTransparented, [&](const QByteArray& data) {
            ++chunks;
            chunkBytes += data.size();
        });
        const QByteArray job = jobData(4 << 20, 'T');
        TrickleClient client(m_port, job, [&] { return chunks >= kChunks; }, c.breakOff);
        ASSERT_TRUE(waitUntil([&] { return client.done(); }, 120000));
        if (c.breakOff) {
            ASSERT_TRUE(waitUntil([&] { return logged("given up by its sender"); }));
        } else {
            EXPECT_TRUE(client.finished());
            EXPECT_TRUE(printed(1, int(client.sent())) == job.left(int(client.sent())));
        }
        ASSERT_GT(chunks, 2 * ProxyPrinter::ChunkLogLimit / 50) << "too few chunks to fill the bound";

        qint64 lineBytes = 0;
        qint64 lines = 0;
        qint64 loggedWritten = 0;
        qint64 unlogged = -1;
        qint64 unloggedBytes = -1;
        int counts = 0;
        qint64 allBytes = 0;
        for (const QString& line : m_log.lines()) {
            allBytes += line.toUtf8().size() + 1;
            const QRegularExpressionMatch chunk = chunkLine.match(line);
            if (chunk.hasMatch()) {
                EXPECT_EQ(counts, 0) << "a chunk line after the count";
                ++lines;
                lineBytes += line.toUtf8().size() + 1;
                loggedWritten += chunk.captured(2).toLongLong();
                continue;
            }
            const QRegularExpressionMatch count = countLine.match(line);
            if (count.hasMatch()) {
                ++counts;
                unlogged = count.captured(1).toLongLong();
                unloggedBytes = count.captured(2).toLongLong();
            }
        }
        EXPECT_LE(lineBytes, ProxyPrinter::ChunkLogLimit);
        EXPECT_GT(lineBytes, ProxyPrinter::ChunkLogLimit - 100) << "the bound is not used up";
        ASSERT_EQ(counts, 1) << "one count line at the job's end";
        EXPECT_EQ(lines + unlogged, chunks.load());
        EXPECT_EQ(loggedWritten + unloggedBytes, chunkBytes);
        // The rest of the log is a few lines, not one per chunk.
        EXPECT_LE(allBytes - lineBytes, 8 * 1024);

        // The next job's chunks are logged again.
        const QByteArray next = jobData(3000, 'U');
        JobClient second(m_port, next);
        ASSERT_TRUE(waitUntil([&] { return second.done(); }));
        EXPECT_TRUE(second.finished());
        qint64 after = 0;
        bool counted = false;
        for (const QString& line : m_log.lines()) {
            counted = counted || countLine.match(line).hasMatch();
            if (counted && chunkLine.match(line).hasMatch())
                ++after;
        }
        EXPECT_GE(after, 1) << "the next job's chunks were not logged";
        m_bridge->stopProxy();
        m_bridge.reset();
    }
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // No scheduler: the bridges' job watch finds no job, and never asks the machine's CUPS.
    QTemporaryDir none;
    qputenv("CUPS_SERVER", QFile::encodeName(none.path() + "/no-cupsd.sock"));
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
