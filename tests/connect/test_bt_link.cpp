// The installer's Bluetooth link over the simulator backend of the serial-link seam: the blueutil
// runs of a connect and their order, the model query on the wire, the reply rule against the
// simulator's reply modes and scripted chunks, the service-not-found retries, the repeat-connect
// thread, closing, the scan and the vendor-prefix filter.
#include "connect/BluetoothSocketProxy.h"
#include "platform/btsocket/BtSocket.h"
#include "platform/simfolder/SimFolder.h"
#include "tests/connect/LinkTestKit.h"
#include "tests/support/MessageLog.h"
#include "tests/support/SignalLog.h"

#include <QPointer>
#include <QRegularExpression>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace
{

using linktest::ScriptedPrinter;
using linktest::serveFor;
using linktest::SimFolder;
using linktest::SimPrinter;
using linktest::waitUntil;
using veltest::MessageLog;

// kA is where most cases put their printer. kB is a second choice, with nothing or a scripted
// printer behind it.
const char kA[] = "AA:BB:CC:DD:EE:01";
const char kB[] = "AA:BB:CC:DD:EE:02";

// The model query as the printer must receive it.
const std::string kQuery = "\x4F\x55\x54\x20\x22\x4D\x44\x4C\x3A\x22\x3B\x47\x45\x54\x53\x45\x54\x54\x49\x4E"
                           "\x47\x24\x28\x22\x53\x59\x53\x54\x45\x4D\x22\x2C\x22\x49\x4E\x46\x4F\x52\x4D\x41"
                           "\x54\x49\x4F\x4E\x22\x2C\x22\x4D\x4F\x44\x45\x4C\x22\x29\x0D\x0A";

// The link's signals as the window receives them (queued), as text.
struct Events : veltest::SignalLog
{
    // Signals passed `queued` are logged only after the event loop turns, as the window receives
    // them. onBTConnected and the scan and device signals are logged when emitted. Every entry is
    // text, so cases compare whole QStringLists.
    explicit Events(BluetoothSocketProxy& proxy)
    {
        const auto queued = Qt::QueuedConnection;
        record(
            &proxy, &BluetoothSocketProxy::onBTVerified,
            [](QString address, bool result) {
                return QStringLiteral("verified %1 %2").arg(address, result ? "true" : "false");
            },
            queued);
        record(
            &proxy, &BluetoothSocketProxy::onBTError,
            [](QBluetoothSocket::SocketError e) { return QStringLiteral("error %1").arg(int(e)); }, queued);
        record(
            &proxy, &BluetoothSocketProxy::onBTStateChanged,
            [](QBluetoothSocket::SocketState s) { return QStringLiteral("state %1").arg(int(s)); }, queued);
        record(&proxy, &BluetoothSocketProxy::onBTConnected,
               [](QString address) { return QStringLiteral("connected ") + address; });
        record(&proxy, &BluetoothSocketProxy::onBTDisconnected, "disconnected", queued);
        record(&proxy, &BluetoothSocketProxy::ScanStarted, "scan started");
        record(&proxy, &BluetoothSocketProxy::ScanFinished, "scan finished");
        record(
            &proxy, &BluetoothSocketProxy::DeviceDiscovered, [](QString name, QString address, bool paired) {
                return QStringLiteral("device %1 %2 %3").arg(name, address, paired ? "paired" : "unpaired");
            });
    }
};

// Each test gets a proxy and its recorder, made in SetUp after the m_folder member has set the
// simulator environment. TearDown drops the recorder before the proxy it listens to, and both
// before m_log and m_folder are destroyed. So the proxy never outlives the simulator folder or the
// message capture.
class LinkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_proxy = std::make_unique<BluetoothSocketProxy>();
        m_events = std::make_unique<Events>(*m_proxy);
    }
    void TearDown() override
    {
        // On failure the captured log and the event text go to stderr, since the asserts alone do
        // not show the link's history.
        if (HasFailure())
            std::cerr << "log:\n"
                      << m_log.text().toStdString() << "\nevents: " << m_events->text() << std::endl;
        m_events.reset();
        m_proxy.reset();
    }

    // Short waits for the cases that do not look at them.
    static BluetoothSocketProxy::Timings quick()
    {
        BluetoothSocketProxy::Timings t;
        t.settleMs = 0;
        t.serviceRetryPauseMs = 50;
        t.repeatPauseMs = 10;
        return t;
    }

    bool verdict() const
    {
        // True as soon as any verdict has arrived, whether true or false, within waitUntil's
        // limit.
        return waitUntil([this] { return !m_events->starting("verified").isEmpty(); });
    }
    int logged(const QString& prefix) const { return logged(m_log, prefix); }
    // Counts the captured lines that start with prefix. The static form serves cases that capture
    // into a MessageLog of their own.
    static int logged(const MessageLog& log, const QString& prefix)
    {
        int n = 0;
        for (const QString& line : log.lines())
            n += line.startsWith(prefix);
        return n;
    }
    // Checks every QTimer child of the proxy. An active one could still fire and decide again
    // after a verdict.
    bool timerRunning() const
    {
        for (QTimer* timer : m_proxy->findChildren<QTimer*>())
            if (timer->isActive())
                return true;
        return false;
    }
    // The proxy's current socket child, or null once it has been closed.
    BtSocket* socket() const { return m_proxy->findChild<BtSocket*>(); }

    SimFolder m_folder;
    MessageLog m_log;
    std::unique_ptr<BluetoothSocketProxy> m_proxy;
    std::unique_ptr<Events> m_events;
};

// ---------------------------------------------------------------------------------------------
// The connect sequence.

TEST_F(LinkTest, ConnectRunsInfoPairWhenUnpairedAndDisconnectInOrderWithoutThePinInTheLog)
{
    struct Case
    {
        const char* label;
        std::vector<std::string> printer; // printersim options; none: no printer there
        bool present;
        std::vector<QStringList> runs;
        const char* verdict; // expected event, or null when the link never comes up
    } cases[] = {
        {"paired",
         {"--paired", "yes"},
         true,
         {{"--info", kA}, {"--disconnect", kA}},
         "verified AA:BB:CC:DD:EE:01 true"},
        {"unpaired",
         {"--paired", "no", "--pin", "8462"},
         true,
         {{"--info", kA}, {"--pair", kA, "8462"}, {"--disconnect", kA}},
         "verified AA:BB:CC:DD:EE:01 true"},
        // A refused PIN is not reported; the link goes ahead.
        {"pairing refused",
         {"--paired", "no", "--pin", "1111"},
         true,
         {{"--info", kA}, {"--pair", kA, "8462"}, {"--disconnect", kA}},
         "verified AA:BB:CC:DD:EE:01 true"},
        // blueutil knows no such device: no pairing, the link is still tried.
        {"unknown device", {}, false, {{"--info", kA}, {"--disconnect", kA}}, nullptr},
    };
    // Each case builds its own folder, log, proxy and recorder, so the blueutil record and the log
    // start empty, and the proxy keeps its default timings.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SimFolder folder;
        MessageLog log;
        BluetoothSocketProxy proxy; // the program's own waits
        Events events(proxy);
        std::unique_ptr<SimPrinter> printer;
        if (c.present)
            printer = std::make_unique<SimPrinter>(folder, kA, c.printer);

        // The runs are checked straight after the call, without turning the event loop, so
        // doConnectTo has made all its blueutil runs, --disconnect included, by the time it
        // returns.
        proxy.doConnectTo(kA);
        EXPECT_EQ(folder.runs(), c.runs);
        if (c.verdict) {
            EXPECT_TRUE(waitUntil([&] { return !events.starting("verified").isEmpty(); })) << events.text();
            EXPECT_EQ(events.starting("verified"), QStringList({c.verdict}));
        } else {
            EXPECT_TRUE(waitUntil([&] { return events.has("error 9"); })) << events.text();
        }
        EXPECT_EQ(log.lines().first(), "Connect to  \"AA:BB:CC:DD:EE:01\"");
        // The "not paired" line appears exactly in the cases whose runs include --pair, which are
        // the cases with three runs.
        EXPECT_EQ(log.contains("\"AA:BB:CC:DD:EE:01\" not paired, Now Pair ..."), c.runs.size() == 3);
        EXPECT_TRUE(
            log.text().contains("[BT CONNECT] connectToService address: \"AA:BB:CC:DD:EE:01\" "
                                "serviceUuid: \"00001101-0000-1000-8000-00805F9B34FB\" socket_ptr: "));
        // The PIN must not appear anywhere in the log, not even when pairing is refused.
        EXPECT_FALSE(log.text().contains("8462")) << log.text().toStdString();
    }
}

TEST_F(LinkTest, PairingPinIsASettingWithItsDefault)
{
    EXPECT_EQ(m_proxy->pairingPin(), "8462");
    // The new PIN goes into the --pair run. The simulator's .paired file shows that pairing with
    // it succeeded.
    m_proxy->setPairingPin("1234");
    m_proxy->setTimings(quick());
    SimPrinter printer(m_folder, kA, {"--paired", "no", "--pin", "1234"});
    m_proxy->doConnectTo(kA);
    EXPECT_EQ(m_folder.runs()[1], QStringList({"--pair", kA, "1234"}));
    EXPECT_TRUE(QFile::exists(QString::fromStdString(m_folder.dir()) + "/AA-BB-CC-DD-EE-01.paired"));
    EXPECT_FALSE(m_log.text().contains("1234"));
}

TEST_F(LinkTest, QueryIsItsFiftySixBytesWrittenOnce)
{
    m_proxy->setTimings(quick());
    ScriptedPrinter printer(m_folder, kA);
    m_proxy->doConnectTo(kA);
    // accept turns the event loop until the proxy's link reaches the scripted socket.
    ASSERT_TRUE(printer.accept());
    EXPECT_EQ(printer.read(kQuery.size()), kQuery);
    printer.send("MDL:LV-730QF\r\n");
    ASSERT_TRUE(verdict());
    EXPECT_EQ(m_events->starting("verified"), QStringList({"verified AA:BB:CC:DD:EE:01 true"}));
    // The write is logged with its byte count and the command escaped. A second write would raise
    // this count to 2.
    EXPECT_EQ(logged("[BT VERIFY] model query write done. address: \"AA:BB:CC:DD:EE:01\" bytes_written: 56 "
                     "command: \"OUT "
                     "\\\"MDL:\\\";GETSETTING$(\\\"SYSTEM\\\",\\\"INFORMATION\\\",\\\"MODEL\\\")\\r\\n\""),
              1)
        << m_log.text().toStdString();
    EXPECT_EQ(
        logged("[BT VERIFY] read timeout timer started. address: \"AA:BB:CC:DD:EE:01\" timeout_ms: 5000"), 1);
    // After the close, readToEnd holds every byte the printer received, and that is one query and
    // nothing more.
    m_proxy->CloseBtSocket();
    EXPECT_EQ(printer.readToEnd(), kQuery);
}

// ---------------------------------------------------------------------------------------------
// The reply rule: a table of replies from the simulator and from a scripted printer.

struct ReplyCase
{
    const char* name;
    std::vector<std::string> simulator; // printersim options; used when chunks is empty
    std::vector<std::string> chunks;    // what a scripted printer sends, one piece at a time
    bool verified;
    int readTimeoutMs; // 0: the program's own
};

std::ostream& operator<<(std::ostream& out, const ReplyCase& c)
{
    return out << c.name;
}

// Combines the link fixture with one ReplyCase per instance.
class ReplyTest : public LinkTest, public ::testing::WithParamInterface<ReplyCase>
{};

TEST_P(ReplyTest, GivesOneVerdictOnly)
{
    const ReplyCase& c = GetParam();
    BluetoothSocketProxy::Timings timings = quick();
    // Cases that end without a model line use 500 ms, so their read time runs out well within the
    // verdict wait. A value of 0 keeps the 5000 ms default.
    if (c.readTimeoutMs)
        timings.readTimeoutMs = c.readTimeoutMs;
    m_proxy->setTimings(timings);

    std::unique_ptr<SimPrinter> sim;
    std::unique_ptr<ScriptedPrinter> scripted;
    if (c.chunks.empty())
        sim = std::make_unique<SimPrinter>(m_folder, kA, c.simulator);
    else
        scripted = std::make_unique<ScriptedPrinter>(m_folder, kA);

    m_proxy->doConnectTo(kA);
    // A scripted printer waits for the whole query first. Each chunk then waits for a new
    // readyRead line, so every chunk arrives as a read of its own, not merged with the next.
    if (scripted) {
        ASSERT_TRUE(scripted->accept());
        ASSERT_EQ(scripted->read(kQuery.size()), kQuery);
        // Each piece is read by the link before the next is sent.
        for (const std::string& chunk : c.chunks) {
            const int reads = logged("[BT VERIFY] readyRead.");
            scripted->send(chunk);
            ASSERT_TRUE(waitUntil([&] { return logged("[BT VERIFY] readyRead.") > reads; }));
        }
    }
    ASSERT_TRUE(verdict());
    EXPECT_EQ(m_events->starting("verified"),
              QStringList({QStringLiteral("verified %1 %2").arg(kA, c.verified ? "true" : "false")}));
    // Nothing is left that could decide again.
    EXPECT_FALSE(timerRunning());
    // A true verdict comes from exactly one detected model line. A false one comes with none.
    EXPECT_EQ(logged("[BT VERIFY] detected model line."), c.verified ? 1 : 0);
}

// The query split after its 20th byte, so an echo of it can arrive in two reads.
const std::string kHead = kQuery.substr(0, 20);
const std::string kTail = kQuery.substr(20);

// The cases pair up. "mdl_alone" against "crlf_before_mdl_only" shows that a model line counts
// once its CR LF has arrived, even with nothing after "MDL:". The echo cases show an echoed query
// is passed over before the reply. "flood" uses a 600000 ms read time, so only the buffer limit
// can end it within the wait.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyTest,
    ::testing::Values(
        ReplyCase{"full", {}, {}, true, 0},
        // "MDL:LV-" | "730QF\r" | "\n": cut in the model and between CR and LF.
        ReplyCase{"split", {"--reply-split", "7,13", "--reply-pause", "100"}, {}, true, 0},
        ReplyCase{"leading_crlf", {"--query-reply", "leading-crlf"}, {}, true, 0},
        ReplyCase{"leading_crlf_alone_first",
                  {"--query-reply", "leading-crlf", "--reply-split", "2", "--reply-pause", "100"},
                  {},
                  true,
                  0},
        ReplyCase{"echo_then_reply", {"--echo"}, {}, true, 0},
        ReplyCase{"echo_only", {"--echo", "--query-reply", "silent"}, {}, false, 500},
        ReplyCase{"no_mdl", {"--query-reply", "bare"}, {}, false, 500},
        ReplyCase{"silence", {"--query-reply", "silent"}, {}, false, 500},
        ReplyCase{"never_completes", {"--query-reply", "partial"}, {}, false, 500},
        ReplyCase{"echo_then_partial", {"--echo", "--query-reply", "partial"}, {}, false, 500},
        ReplyCase{"mdl_alone", {}, {"MDL:\r\n"}, true, 0},
        ReplyCase{"crlf_before_mdl_then_line_end", {}, {"\r\n", "MDL:LV-730QF", "\r\n"}, true, 0},
        ReplyCase{"crlf_before_mdl_only", {}, {"\r\n", "MDL:LV-730QF"}, false, 500},
        ReplyCase{"echo_in_pieces_then_reply", {}, {kHead, kTail, "MDL:LV-850MK\r\n"}, true, 0},
        ReplyCase{"echo_in_pieces_only", {}, {kHead, kTail}, false, 500},
        // More than the buffer holds, without a model line: fails at once, long before the
        // read time.
        ReplyCase{"flood", {}, {std::string(3000, 'x'), std::string(3000, 'y')}, false, 600000}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST_F(LinkTest, SecondModelLineOnTheSameLinkDecidesNothing)
{
    m_proxy->setTimings(quick());
    ScriptedPrinter printer(m_folder, kA);
    m_proxy->doConnectTo(kA);
    ASSERT_TRUE(printer.accept());
    printer.read(kQuery.size());
    // Both lines in one piece: the first decides, and the link is closed at once, so that
    // nothing the device sends later is read.
    printer.send("MDL:LV-730QF\r\nMDL:LV-850MK\r\n");
    ASSERT_TRUE(verdict());
    // After the verdict the socket child is gone, and the printer sees the link end having
    // received only the query.
    EXPECT_EQ(printer.readToEnd(), kQuery);
    EXPECT_EQ(m_proxy->findChild<BtSocket*>(), nullptr);
    // 300 ms more lets any queued signal arrive; there is still a single verdict and a single
    // detected line.
    serveFor(300);
    EXPECT_EQ(m_events->starting("verified"), QStringList({"verified AA:BB:CC:DD:EE:01 true"}));
    EXPECT_EQ(logged("[BT VERIFY] detected model line."), 1);
    EXPECT_EQ(logged("[BT VERIFY] detected model line. address: \"AA:BB:CC:DD:EE:01\" model_line: "
                     "\"MDL:LV-730QF\""),
              1)
        << m_log.text().toStdString();
    // Nothing of the closed link reaches the window.
    EXPECT_FALSE(m_events->has("disconnected")) << m_events->text();
}

// Each verdict closes the link, whatever the verdict, and a new link is made for the next
// attempt.
TEST_F(LinkTest, EveryVerdictClosesTheLink)
{
    const struct
    {
        const char* label;
        std::vector<std::string> printer; // printersim options
        bool verified;
    } cases[] = {
        {"model line", {}, true},
        {"no model line", {"--query-reply", "bare"}, false},
        {"read time over", {"--query-reply", "silent"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SimFolder folder;
        MessageLog log;
        BluetoothSocketProxy proxy;
        BluetoothSocketProxy::Timings timings = quick();
        // 500 ms, so the silent case reaches its read-time verdict quickly.
        timings.readTimeoutMs = 500;
        proxy.setTimings(timings);
        Events events(proxy);
        SimPrinter printer(folder, kA, c.printer);
        proxy.doConnectTo(kA);
        ASSERT_TRUE(waitUntil([&] { return !events.starting("verified").isEmpty(); })) << events.text();
        EXPECT_EQ(events.starting("verified"),
                  QStringList({QStringLiteral("verified %1 %2").arg(kA, c.verified ? "true" : "false")}));
        EXPECT_EQ(proxy.findChild<BtSocket*>(), nullptr);
        // The close is logged through the same CloseBtSocket path that the window calls.
        EXPECT_TRUE(log.contains("[BluetoothSocketProxy] CloseBtSocket"));
        // The printer sees its link end.
        EXPECT_TRUE(waitUntil([&] { return printer.says("job 1 done"); })) << printer.out();
        // Closing again, as the window does once the queue exists, does nothing more.
        const int lines = log.lines().size();
        proxy.CloseBtSocket();
        EXPECT_EQ(log.lines().size(), lines) << log.text().toStdString();

        // The next attempt has a link of its own and gives its own verdict.
        proxy.doConnectTo(kA);
        // The simulator numbers the links it serves. "job 2 done" shows that a second link was
        // made and ended, giving the second verdict.
        ASSERT_TRUE(waitUntil([&] { return events.starting("verified").size() == 2; })) << events.text();
        EXPECT_TRUE(waitUntil([&] { return printer.says("job 2 done"); })) << printer.out();
    }
}

// A device that goes on sending after its answer (or instead of one) neither fills the log nor
// keeps the link: the link closes at the verdict, the received bytes' lines stay within their
// budget, one line says how much was not logged, and the lines around them are all there.
TEST_F(LinkTest, ADeviceThatKeepsSendingIsCutOffAndItsBytesBoundedInTheLog)
{
    // 8 MiB, or 8388608 bytes, is the most the streaming printer will send.
    constexpr long long kStream = 8LL << 20;
    const struct
    {
        const char* label;
        std::string reply;
        bool verified;
    } cases[] = {
        {"model line, then a stream", "MDL:LV-730QF\r\n", true},
        {"a stream only", "", false},
        {"echo and model line, then a stream", kQuery + "MDL:LV-850MK\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SimFolder folder;
        MessageLog log;
        BluetoothSocketProxy proxy;
        proxy.setTimings(quick()); // the program's read time
        Events events(proxy);
        // The printer waits for exactly kQuery.size() bytes, then sends the reply with filler
        // behind it in one write, and keeps on with filler.
        linktest::StreamingPrinter printer(folder, kA, c.reply, kQuery.size(), kStream);
        proxy.doConnectTo(kA);
        ASSERT_TRUE(waitUntil([&] { return !events.starting("verified").isEmpty(); })) << events.text();
        EXPECT_EQ(events.starting("verified"),
                  QStringList({QStringLiteral("verified %1 %2").arg(kA, c.verified ? "true" : "false")}));
        // The device finds its link closed long before it could send its stream.
        ASSERT_TRUE(waitUntil([&] { return printer.ended(); }, 60000));
        // closedByPeer is set when send fails with something other than EAGAIN or EINTR, meaning
        // the proxy closed the link while the device was still sending.
        EXPECT_TRUE(printer.closedByPeer());
        EXPECT_LT(printer.sent(), kStream);
        serveFor(200);

        qint64 chunkText = 0;
        qint64 cut = 0; // bytes of logged chunks that their line did not dump
        int notLogged = 0;
        // Each byte is dumped as two hex digits plus a space, so n bytes give 3n-1 characters and
        // (length+1)/3 recovers n. For example, "4d 44" is 5 characters, so 2 bytes. cut adds up
        // the bytes a line reported but did not dump.
        const QRegularExpression sizes(QStringLiteral("chunk_size: (\\d+) chunk_hex: \"([0-9a-f ]*)\""));
        const QRegularExpression count(
            QStringLiteral("^\\[BT VERIFY\\] received bytes not logged\\. address: \"AA:BB:CC:DD:EE:01\" "
                           "chunks_not_logged: (\\d+) bytes_not_logged: (\\d+)$"));
        qint64 notLoggedBytes = 0;
        for (const QString& line : log.lines()) {
            if (line.startsWith("[BT VERIFY] readyRead.")) {
                chunkText += line.size();
                const QRegularExpressionMatch m = sizes.match(line);
                ASSERT_TRUE(m.hasMatch()) << line.left(300).toStdString();
                const int shown = m.captured(2).isEmpty() ? 0 : (m.captured(2).size() + 1) / 3;
                cut += m.captured(1).toLongLong() - shown;
            }
            const QRegularExpressionMatch m = count.match(line);
            if (m.hasMatch()) {
                ++notLogged;
                // Keeps the byte total of the last summary line. The count check then requires
                // exactly one such line.
                notLoggedBytes = m.captured(2).toLongLong();
            }
        }
        EXPECT_GT(chunkText, 0);
        // All readyRead lines together stay within ChunkLogBudget characters, however much the
        // device sends.
        EXPECT_LE(chunkText, BluetoothSocketProxy::ChunkLogBudget);
        // The first piece holds more than its line may dump.
        EXPECT_GT(cut, 0);
        EXPECT_EQ(notLogged, 1) << log.text().left(2000).toStdString();
        // The unlogged total covers at least the cut parts of the logged chunks, and at most the
        // bytes the device put on the link.
        EXPECT_GE(notLoggedBytes, cut);
        EXPECT_LE(notLoggedBytes, printer.sent());

        // The design's lines of the run, the verdict's among them.
        EXPECT_EQ(log.lines().first(), "Connect to  \"AA:BB:CC:DD:EE:01\"");
        EXPECT_EQ(logged(log, "[BT VERIFY] model query write done. address: \"AA:BB:CC:DD:EE:01\""), 1);
        EXPECT_EQ(logged(log, "[BT VERIFY] detected model line."), c.verified ? 1 : 0);
        // Without a model line the verdict comes from the reply growing too long, not from the
        // read time.
        EXPECT_EQ(logged(log, "[BT VERIFY] reply too long without a model line."), c.verified ? 0 : 1);
        EXPECT_TRUE(log.contains("[BluetoothSocketProxy] CloseBtSocket"));
        qint64 total = 0;
        for (const QString& line : log.lines())
            total += line.size();
        // The whole log, not only the chunk lines, stays under twice the budget.
        EXPECT_LT(total, 2 * BluetoothSocketProxy::ChunkLogBudget);
    }
}

TEST_F(LinkTest, ReadTimerOfAnEarlierLinkDoesNotDecideTheNextOne)
{
    BluetoothSocketProxy::Timings timings = quick();
    timings.readTimeoutMs = 300;
    // No retries, so kB's failed link gives a single error 9 and the test has one clear moment to
    // wait for.
    timings.serviceRetries = 0;
    m_proxy->setTimings(timings);
    SimPrinter silent(m_folder, kA, {"--query-reply", "silent"});
    m_proxy->doConnectTo(kA);
    ASSERT_TRUE(waitUntil([&] { return m_events->has(QStringLiteral("connected ") + kA); }));

    // The user picks another printer while the first one's read time runs; that one's link
    // does not come up, so it never gets as far as a query.
    m_proxy->doConnectTo(kB);
    ASSERT_TRUE(waitUntil([&] { return m_events->has("error 9"); }));
    // One second covers kA's 300 ms read time several times over. No verdict means that timer did
    // not decide for the link that replaced it.
    serveFor(1000);
    EXPECT_TRUE(m_events->starting("verified").isEmpty()) << m_events->text();
    EXPECT_FALSE(timerRunning());
}

// ---------------------------------------------------------------------------------------------
// Socket errors.

TEST_F(LinkTest, ServiceNotFoundIsRetriedABoundedNumberOfTimesAfterAPause)
{
    BluetoothSocketProxy::Timings timings = quick();
    timings.serviceRetries = 3;
    m_proxy->setTimings(timings);
    m_proxy->doConnectTo(kA); // nobody listens there
    // Three retries plus the first attempt give four errors.
    ASSERT_TRUE(waitUntil([&] { return m_events->starting("error").size() >= 4; })) << m_events->text();
    // The extra time shows no fifth attempt follows the last retry's error.
    serveFor(500);
    // Each retry waits until the socket is unconnected again, so no retry is refused.
    EXPECT_EQ(m_events->starting("error"), QStringList({"error 9", "error 9", "error 9", "error 9"}));
    EXPECT_EQ(logged("Retrying connection..."), 3);
    EXPECT_EQ(logged("[BT ERROR] service not found, no retry left."), 1);
    EXPECT_EQ(logged("[BT ERROR] socket error. address: \"AA:BB:CC:DD:EE:01\" error_code: 9 "
                     "error_text: \"Service cannot be found\""),
              4);
    // The next attempt has its retries again.
    m_proxy->doConnectTo(kA);
    // The second attempt adds four more errors and three more retry lines, for 8 and 6 in all.
    ASSERT_TRUE(waitUntil([&] { return m_events->starting("error").size() >= 8; })) << m_events->text();
    EXPECT_EQ(logged("Retrying connection..."), 6);
}

TEST_F(LinkTest, RetryReachesAPrinterThatComesUpDuringThePause)
{
    BluetoothSocketProxy::Timings timings = quick();
    timings.serviceRetryPauseMs = 300;
    m_proxy->setTimings(timings);
    std::unique_ptr<ScriptedPrinter> printer;
    QObject context;
    // This handler is connected directly, so the scripted printer appears on the first error,
    // during the 300 ms pause, and the retry finds it listening.
    QObject::connect(m_proxy.get(), &BluetoothSocketProxy::onBTError, &context, [&] {
        if (!printer)
            printer = std::make_unique<ScriptedPrinter>(m_folder, kA);
    });
    m_proxy->doConnectTo(kA);
    ASSERT_TRUE(waitUntil([&] { return bool(printer); }));
    ASSERT_TRUE(printer->accept());
    EXPECT_EQ(printer->read(kQuery.size()), kQuery);
    printer->send("MDL:LV-730QF\r\n");
    ASSERT_TRUE(verdict());
    EXPECT_EQ(m_events->starting("verified"), QStringList({"verified AA:BB:CC:DD:EE:01 true"}));
    // Only the first attempt failed; the retry went through.
    EXPECT_EQ(m_events->starting("error"), QStringList({"error 9"}));
}

TEST_F(LinkTest, NoRetryOnASocketThatWasClosedOrReplaced)
{
    // The same run, with the window's error handler either closing the link or choosing kB.
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced" : "closed");
        SimFolder folder;
        BluetoothSocketProxy proxy;
        BluetoothSocketProxy::Timings timings = quick();
        timings.serviceRetryPauseMs = 300;
        proxy.setTimings(timings);
        Events events(proxy);
        std::unique_ptr<ScriptedPrinter> other;
        bool handled = false;
        QObject context;
        // Queued, as the window takes it.
        QObject::connect(
            &proxy, &BluetoothSocketProxy::onBTError, &context,
            [&] {
                // Only the first error is handled. A later error must not close again or start a
                // second kB link.
                if (handled)
                    return;
                handled = true;
                if (replace) {
                    other = std::make_unique<ScriptedPrinter>(folder, kB);
                    proxy.doConnectTo(kB);
                } else {
                    proxy.CloseBtSocket();
                }
            },
            Qt::QueuedConnection);
        proxy.doConnectTo(kA);
        ASSERT_TRUE(waitUntil([&] { return handled; }));
        // The first printer comes up before the retry would have run.
        ScriptedPrinter first(folder, kA);
        serveFor(900);
        // No link is waiting at kA, so the retry for the closed or replaced socket was never made.
        EXPECT_FALSE(first.pendingLink());
        if (replace) {
            // The replacement's own connect did reach kB.
            EXPECT_TRUE(other->pendingLink());
        }
    }
}

TEST_F(LinkTest, OtherErrorsAreOnlyReported)
{
    m_proxy->setTimings(quick());
    // A printer that never answers and drops the link itself. The proxy reports that as error 1,
    // with no retry.
    SimPrinter printer(m_folder, kA, {"--query-reply", "silent", "--drop-after", "10"});
    m_proxy->doConnectTo(kA);
    ASSERT_TRUE(waitUntil([&] { return m_events->has("error 1"); })) << m_events->text();
    serveFor(300);
    EXPECT_EQ(m_events->starting("error"), QStringList({"error 1"})); // RemoteHostClosedError
    EXPECT_EQ(logged("Retrying connection..."), 0);
    EXPECT_TRUE(m_events->has("disconnected"));
}

// ---------------------------------------------------------------------------------------------
// The repeat-connect thread.

TEST_F(LinkTest, RepeatConnectAfterTheLinkIsUpRunsNoConnect)
{
    m_proxy->setTimings(quick());
    SimPrinter printer(m_folder, kA);
    m_proxy->doConnectTo(kA);
    ASSERT_TRUE(verdict());
    // With the link already up, the repeat thread logs its start and end but makes no --connect
    // runs and no cycle lines.
    m_proxy->exConnectTo();
    ASSERT_TRUE(waitUntil([&] { return logged("Ex connect done ") == 1; }));
    EXPECT_EQ(m_folder.count("--connect", kA), 0);
    EXPECT_EQ(logged("Ex connect to  \"AA:BB:CC:DD:EE:01\""), 1);
    EXPECT_EQ(logged("Ex connect done  \"AA:BB:CC:DD:EE:01\""), 1);
    EXPECT_EQ(logged("Ex connect === "), 0);
}

TEST_F(LinkTest, RepeatConnectRunsItsCyclesInOneThread)
{
    BluetoothSocketProxy::Timings timings = quick();
    timings.serviceRetries = 0;
    timings.repeatCycles = 2;
    m_proxy->setTimings(timings);
    // No retries and no printer, so the socket keeps reporting that it is connecting.
    m_proxy->doConnectTo(kA); // the link stays down
    m_proxy->exConnectTo();
    m_proxy->exConnectTo(); // the socket reports connecting again: the running thread is enough
    ASSERT_TRUE(waitUntil([&] { return logged("Ex connect done ") == 1; }));
    // Two cycles, each making RepeatRunsPerCycle --connect runs for kA.
    EXPECT_EQ(m_folder.count("--connect", kA), 2 * BluetoothSocketProxy::RepeatRunsPerCycle);
    EXPECT_EQ(logged("Ex connect to "), 1);
    // One "to" line for the single thread and one "===" line for each of its two cycles.
    EXPECT_EQ(logged("Ex connect === "), 2);
    // A later report starts one again.
    m_proxy->exConnectTo();
    ASSERT_TRUE(waitUntil([&] { return logged("Ex connect done ") == 2; }));
    // The second thread's two cycles double the total.
    EXPECT_EQ(m_folder.count("--connect", kA), 4 * BluetoothSocketProxy::RepeatRunsPerCycle);
}

TEST_F(LinkTest, RepeatConnectStopsWhenAnotherPrinterIsChosenTheLinkClosesOrTheObjectGoes)
{
    enum class End
    {
        OtherPrinter,
        Close,
        Release
    };
    for (const End end : {End::OtherPrinter, End::Close, End::Release}) {
        SCOPED_TRACE(int(end));
        SimFolder folder;
        MessageLog log;
        auto proxy = std::make_unique<BluetoothSocketProxy>();
        BluetoothSocketProxy::Timings timings = quick();
        timings.serviceRetries = 0;
        proxy->setTimings(timings); // 100 cycles
        proxy->doConnectTo(kA);
        proxy->exConnectTo();
        // Wait until the thread has made at least two runs, so each ending interrupts a running
        // thread.
        ASSERT_TRUE(waitUntil([&] { return folder.count("--connect", kA) >= 2; }));
        auto done = [&] { return log.lines().contains("Ex connect done  \"AA:BB:CC:DD:EE:01\""); };
        switch (end) {
        case End::OtherPrinter:
            proxy->doConnectTo(kB);
            EXPECT_TRUE(done()); // joined before the new link
            break;
        case End::Close:
            proxy->CloseBtSocket();
            EXPECT_TRUE(waitUntil(done));
            break;
        case End::Release:
            proxy.reset();
            // done is already true right after reset, so destroying the proxy waits for the thread
            // to finish.
            EXPECT_TRUE(done());
            break;
        }
        // The count no longer grows once the thread has ended, and it stays below what all 100
        // cycles would make.
        const int runs = folder.count("--connect", kA);
        serveFor(300);
        EXPECT_EQ(folder.count("--connect", kA), runs);
        EXPECT_LT(runs, 100 * BluetoothSocketProxy::RepeatRunsPerCycle);
    }
}

// ---------------------------------------------------------------------------------------------
// Closing the link.

TEST_F(LinkTest, CloseWithoutASocketDoesNothing)
{
    m_proxy->CloseBtSocket();
    // With no socket, CloseBtSocket does not even log its own line.
    EXPECT_TRUE(m_log.lines().isEmpty()) << m_log.text().toStdString();
}

TEST_F(LinkTest, CloseReleasesAConnectedOrAnUnconnectedSocket)
{
    for (const bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "connected" : "unconnected");
        SimFolder folder;
        MessageLog log;
        BluetoothSocketProxy proxy;
        BluetoothSocketProxy::Timings timings = quick();
        timings.serviceRetries = 0;
        proxy.setTimings(timings);
        Events events(proxy);
        std::unique_ptr<SimPrinter> printer;
        // A printer that does not answer: the link is up and waits for its verdict, which
        // would close it.
        if (connected)
            printer =
                std::make_unique<SimPrinter>(folder, kA, std::vector<std::string>{"--query-reply", "silent"});
        proxy.doConnectTo(kA);
        if (connected)
            ASSERT_TRUE(waitUntil([&] { return events.has(QStringLiteral("connected ") + kA); }));
        else
            ASSERT_TRUE(waitUntil([&] { return events.has("state 0"); }));
        // The QPointer clears itself when the socket object is deleted.
        QPointer<BtSocket> socket(proxy.findChild<BtSocket*>());
        ASSERT_TRUE(socket);
        const int before = events.events().size();

        proxy.CloseBtSocket();
        EXPECT_TRUE(log.contains("[BluetoothSocketProxy] CloseBtSocket"));
        EXPECT_EQ(proxy.findChild<BtSocket*>(), nullptr);
        serveFor(200);
        // The socket is released through deleteLater. Sending the posted DeferredDelete events
        // runs that deletion now, so the QPointer must be null.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(socket);
        // Nothing of the closed socket reaches the window.
        EXPECT_EQ(events.events().size(), before) << events.text();
        if (connected) {
            EXPECT_TRUE(log.contains("[BluetoothSocketProxy] socket disconnected, deleteLater"));
            EXPECT_TRUE(waitUntil([&] { return printer->says("job 1 done"); })) << printer->out();
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Scan.

TEST_F(LinkTest, ScanListsTheSupportedDevicesAndDropsARequestWhileRunning)
{
    SimPrinter first(m_folder, "AA:BB:CC:DD:EE:01", {}, "LV-730QF-EE01");
    SimPrinter foreign(m_folder, "AA:BB:CC:DD:EE:02", {}, "Headset");
    SimPrinter third(m_folder, "AA:BB:CC:DD:EE:03", {"--paired", "no"}, "LV-850MK-EE03", "LV-850MK");
    // A second request while the first scan runs is dropped, so only one --inquiry run is made.
    emit m_proxy->Scan();
    emit m_proxy->Scan();
    ASSERT_TRUE(waitUntil([&] { return m_events->has("scan finished"); }));
    // Addresses as blueutil prints them.
    EXPECT_EQ(m_events->events(),
              QStringList({"scan started", "device LV-730QF-EE01 aa:bb:cc:dd:ee:01 paired",
                           "device LV-850MK-EE03 aa:bb:cc:dd:ee:03 unpaired", "scan finished"}));
    // A single inquiry with the argument 5.
    EXPECT_EQ(m_folder.runs(), std::vector<QStringList>({{"--inquiry", "5"}}));
    EXPECT_TRUE(m_log.contains("bt scan finish."));

    emit m_proxy->Scan(); // a new one once the first has finished
    ASSERT_TRUE(waitUntil([&] { return m_events->starting("scan finished").size() == 2; }));
    EXPECT_EQ(m_folder.runs().size(), 2u);
}

TEST_F(LinkTest, FailedScanGivesStartAndFinishOnly)
{
    // Pointing the simulator at a folder that does not exist makes the inquiry fail. The scan
    // still reports its start and finish, with no devices.
    setenv("VEL_BT_SIM_DIR", (m_folder.work() + "/no-such-folder").c_str(), 1);
    velsim::rereadEnvironment();
    emit m_proxy->Scan();
    ASSERT_TRUE(waitUntil([&] { return m_events->has("scan finished"); }));
    EXPECT_EQ(m_events->events(), QStringList({"scan started", "scan finished"}));
}

// ---------------------------------------------------------------------------------------------
// Vendor-prefix filter.

TEST(VendorPrefixFilter, EmptyPassesEverythingElseTheListedPrefixesOnly)
{
    BluetoothSocketProxy proxy;
    // With no prefix set, any address passes.
    EXPECT_TRUE(proxy.isFilterOUI(QBluetoothAddress(QStringLiteral("12:34:56:78:9A:BC"))));
    proxy.setFilterOUI(0xDC, 0x0D, 0x30);
    EXPECT_TRUE(proxy.isFilterOUI(QBluetoothAddress(QStringLiteral("DC:0D:30:12:34:56"))));
    // A different third byte fails, and so does the prefix further along in the address: only the
    // first three bytes are compared.
    EXPECT_FALSE(proxy.isFilterOUI(QBluetoothAddress(QStringLiteral("DC:0D:31:12:34:56"))));
    EXPECT_FALSE(proxy.isFilterOUI(QBluetoothAddress(QStringLiteral("12:34:56:DC:0D:30"))));
    proxy.setFilterOUI(0x00, 0x1B, 0x10);
    EXPECT_TRUE(proxy.isFilterOUI(QBluetoothAddress(QStringLiteral("00:1B:10:A1:B2:C3"))));
    EXPECT_TRUE(proxy.isFilterOUI(QBluetoothAddress(QStringLiteral("DC:0D:30:00:00:00"))));
}

} // namespace

int main(int argc, char** argv)
{
    // The proxy's timers, queued signals and deleteLater all need an application object made
    // before any test runs.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
