// The proxy configuration over a private scheduler: queues made with the real lpadmin, options
// stored with the real lpoptions, failures injected with a failing lpoptions first on PATH and
// with a scheduler that is down. Every case searches ports in a block of its own.
#include "proxy/ProxyConfig.h"
#include "tests/support/BridgePorts.h"
#include "tests/support/Loopback.h"
#include "tests/support/MessageLog.h"
#include "tests/support/QueueTestKit.h"
#include "tests/support/RecordingTool.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <unistd.h>

#include <future>

namespace {

using queuetest::CupsTest;
using veltest::MessageLog;
using veltest::RecordingTools;

// Two distinct addresses in upper case; IsInstalled compares them exactly, so the lower-case form
// of kMac1 counts as a different printer.
const char kMac1[] = "AA:BB:CC:00:00:01";
const char kMac2[] = "AA:BB:CC:00:00:02";

// Each case gets a private scheduler from CupsTest and a port block from m_ports, so its expected
// ports are offsets in that block rather than fixed numbers.
class ProxyConfigTest : public CupsTest
{
protected:
    void SetUp() override
    {
        // The port block is checked before the scheduler starts, so a case that could not get a
        // block stops with the block's error text.
        ASSERT_TRUE(m_ports.ok()) << m_ports.error();
        CupsTest::SetUp();
    }

    // The port at offset i of the case's block.
    int port(int i) const { return m_ports.port(i); }
    // A port as a table gives it: "+i" is the block's port at offset i, any other text itself.
    std::string portText(const std::string& text) const
    {
        // Only a leading '+' is read as an offset, since rfind with position 0 checks just the
        // prefix: "+2" becomes the text of port(2), while "9", "0" or "abc" are used as written.
        return text.rfind('+', 0) == 0 ? std::to_string(port(std::stoi(text.substr(1)))) : text;
    }

    // A queue as the queue manager makes it, with the options the proxy stores.
    void proxiedQueue(const std::string& name, int hostPort, const std::string& mac,
                      const std::string& type = "Bluetooth", const char* storedPort = nullptr,
                      const std::string& uriSuffix = "")
    {
        // The options are written in a fixed order: type, then address, then port. An empty type
        // or address skips that option, and the port option is always written, so callers can
        // build queues that lack any one piece.
        makeQueue(name, uri(hostPort) + uriSuffix);
        if (!type.empty())
            setOption(name, "ProxyType=" + type);
        if (!mac.empty())
            setOption(name, "BluetoothMac=" + mac);
        // With no storedPort the option repeats the URI's port; passing text such as "abc" makes
        // the stored port differ from the URI.
        setOption(name, std::string("ProxyPort=") + (storedPort ? storedPort : std::to_string(hostPort).c_str()));
    }
    static std::string uri(int hostPort) { return "socket://127.0.0.1:" + std::to_string(hostPort); }

    // Returns the first record whose printerName matches, or an empty pointer, which callers check
    // with ASSERT_TRUE before dereferencing.
    static PrinterConfigInfoPtr find(const QList<PrinterConfigInfoPtr>& all, const QString& name)
    {
        for (const auto& r : all)
            if (r->printerName == name)
                return r;
        return {};
    }

    veltest::BridgePorts m_ports;
};

// With no queues the table and the name list are empty, and the port search returns the block's
// first port.
TEST_F(ProxyConfigTest, NothingConfigured)
{
    ProxyConfig config;
    config.LoadInstalled();
    EXPECT_TRUE(config.GetAll().isEmpty());
    EXPECT_TRUE(ProxyConfig::getAllPrinterNames().isEmpty());
    EXPECT_EQ(ProxyConfig::GetAvailableProxyPort(), port(0));
}

// Seven queues go in and three come out. A lower-case type, a missing address, a missing type, or
// a non-socket URI each keep a queue out of the table. An unreadable stored port does not.
TEST_F(ProxyConfigTest, LoadInstalledTakesProxiedSocketQueuesOnly)
{
    proxiedQueue("loaded", port(0), kMac1);
    proxiedQueue("lowercase-type", port(1), kMac2, "bluetooth");
    proxiedQueue("no-mac", port(2), "");
    proxiedQueue("no-type", port(3), "AA:BB:CC:00:00:04", "");
    proxiedQueue("bad-port", port(4), "AA:BB:CC:00:00:05", "Bluetooth", "abc");
    // The queue manager's form of a bridge URI, without the backend's SNMP probe.
    proxiedQueue("bridge-form", port(6), "AA:BB:CC:00:00:07", "Bluetooth", nullptr, "/?snmp=false");
    // This queue has every proxy option; only its ipp URI keeps it out.
    makeQueue("network", "ipp://127.0.0.1:9/ipp/print");
    setOption("network", "ProxyType=Bluetooth");
    setOption("network", "BluetoothMac=AA:BB:CC:00:00:06");
    setOption("network", "ProxyPort=" + std::to_string(port(5)));

    ProxyConfig config;
    config.LoadInstalled();
    const auto all = config.GetAll();
    ASSERT_EQ(all.size(), 3);
    const auto bridgeForm = find(all, "bridge-form");
    ASSERT_TRUE(bridgeForm);
    // The "/?snmp=false" suffix after the port still leaves the host port readable.
    EXPECT_EQ(bridgeForm->hostPort, port(6));
    const auto loaded = find(all, "loaded");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->model, "loaded"); // printer-info, which lpadmin -D set to the name
    EXPECT_EQ(loaded->targetAddress, kMac1);
    EXPECT_EQ(loaded->proxyType, 2);
    EXPECT_TRUE(loaded->hostAddress.isEmpty());
    EXPECT_EQ(loaded->hostPort, port(0));
    const auto badPort = find(all, "bad-port");
    ASSERT_TRUE(badPort);
    // A stored port that is not a number loads as 0 instead of dropping the record.
    EXPECT_EQ(badPort->hostPort, 0);
}

TEST_F(ProxyConfigTest, AddStoresOptionsThatAReloadFinds)
{
    makeQueue("LV-730QF_BT_000001", uri(port(0)));
    MessageLog log;
    ProxyConfig config;
    // 99 is a marker: AddProxyConfig writes 0 here only after the options are stored, so any other
    // value after the call shows whether the write was reached.
    int stored = 99;
    const auto record = config.AddProxyConfig("LV-730QF_BT_000001", "LV-730QF", kMac1, "127.0.0.1", port(0), 2,
                                              &stored);
    ASSERT_TRUE(record) << log.text().toStdString();
    EXPECT_EQ(stored, 0);
    EXPECT_EQ(record->printerName, "LV-730QF_BT_000001");
    EXPECT_EQ(record->model, "LV-730QF");
    EXPECT_EQ(record->targetAddress, kMac1);
    EXPECT_EQ(record->hostAddress, "127.0.0.1");
    EXPECT_EQ(record->hostPort, port(0));
    EXPECT_EQ(record->proxyType, 2);
    EXPECT_EQ(config.GetAll().size(), 1);
    EXPECT_TRUE(log.contains("Add print proxy config: \"LV-730QF_BT_000001\" driver: \"LV-730QF\""))
        << log.text().toStdString();

    const std::string options = queueOptions("LV-730QF_BT_000001");
    EXPECT_NE(options.find("ProxyType=Bluetooth"), std::string::npos) << options;
    EXPECT_NE(options.find(std::string("BluetoothMac=") + kMac1), std::string::npos) << options;
    EXPECT_NE(options.find("ProxyPort=" + std::to_string(port(0))), std::string::npos) << options;

    // A fresh load (as at the next start) finds it, with the reloaded defaults.
    ProxyConfig next;
    next.LoadInstalled();
    const auto reloaded = find(next.GetAll(), "LV-730QF_BT_000001");
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->targetAddress, kMac1);
    EXPECT_EQ(reloaded->hostPort, port(0));
    EXPECT_TRUE(reloaded->hostAddress.isEmpty());
    EXPECT_EQ(reloaded->proxyType, 2);
    // A reload takes the model from the queue's printer-info, the queue name here, not the
    // "LV-730QF" passed to AddProxyConfig.
    EXPECT_EQ(reloaded->model, "LV-730QF_BT_000001");
    // Port 0 now belongs to a stored queue, so the search moves on to offset 1.
    EXPECT_EQ(ProxyConfig::GetAvailableProxyPort(), port(1));
}

TEST_F(ProxyConfigTest, ProxyTypeStoredIsAlwaysBluetooth)
{
    makeQueue("Q", uri(port(0)));
    ProxyConfig config;
    const auto record = config.AddProxyConfig("Q", "LV-850MK", kMac1, "127.0.0.1", port(0), 7);
    ASSERT_TRUE(record);
    // The record keeps the caller's proxyType of 7, while the stored option text is fixed.
    EXPECT_EQ(record->proxyType, 7);
    EXPECT_NE(queueOptions("Q").find("ProxyType=Bluetooth"), std::string::npos);
}

TEST_F(ProxyConfigTest, InstalledStatesAndRefusal)
{
    makeQueue("first", uri(port(0)));
    makeQueue("second", uri(port(1)));
    MessageLog log;
    ProxyConfig config;
    // 0 means the address is not in the table, 1 that it is configured but its queue has not been
    // seen in a queue list read, and 2 that both hold.
    EXPECT_EQ(config.IsInstalled(kMac1), 0);
    ASSERT_TRUE(config.AddProxyConfig("first", "LV-730QF", kMac1, "127.0.0.1", port(0), 2));
    // Before the first queue list read, a configured address reads as 1.
    EXPECT_EQ(config.IsInstalled(kMac1), 1);
    config.UpdateProxyConfig();
    EXPECT_TRUE(log.contains(">>> Update Bluetooth driver information..."));
    EXPECT_EQ(config.IsInstalled(kMac1), 2);
    EXPECT_EQ(config.IsInstalled("aa:bb:cc:00:00:01"), 0); // case matters
    EXPECT_EQ(config.IsInstalled(kMac2), 0);

    // The same address again: refused, nothing written on the other queue.
    int stored = 99;
    EXPECT_FALSE(config.AddProxyConfig("second", "LV-730QF", kMac1, "127.0.0.1", port(1), 2, &stored));
    // Still 99, so the duplicate was refused before any option write.
    EXPECT_EQ(stored, 99);
    EXPECT_EQ(queueOptions("second").find("BluetoothMac"), std::string::npos);

    // The queue deleted outside the program: 1 once the list is reread; still refused.
    run({RecordingTools::realTool("lpadmin"), "-x", "first"});
    config.UpdateProxyConfig();
    EXPECT_EQ(config.IsInstalled(kMac1), 1);
    // The record stays in the table after its queue is gone, so the address remains refused.
    EXPECT_FALSE(config.AddProxyConfig("second", "LV-730QF", kMac1, "127.0.0.1", port(1), 2));
    EXPECT_EQ(queueOptions("second").find("BluetoothMac"), std::string::npos);
}

TEST_F(ProxyConfigTest, QueueNamesIncludeEveryDestinationAndInstances)
{
    makeQueue("bt", uri(port(0)));
    makeQueue("net", "ipp://127.0.0.1:9/ipp/print");
    setOption("bt/copy", "Note=1");
    // The instance "bt/copy" adds a second "bt", so names repeat and the list is not unique per
    // queue.
    EXPECT_EQ(ProxyConfig::getAllPrinterNames(), QStringList({"bt", "bt", "net"}));
}

TEST_F(ProxyConfigTest, DelProxyConfigForgetsTheRecordOnly)
{
    makeQueue("Q", uri(port(0)));
    ProxyConfig config;
    ASSERT_TRUE(config.AddProxyConfig("Q", "LV-730QF", kMac1, "127.0.0.1", port(0), 2));
    MessageLog log;
    // An unknown name also returns 0 and is still logged.
    EXPECT_EQ(config.DelProxyConfig("unknown"), 0);
    EXPECT_EQ(config.GetAll().size(), 1);
    EXPECT_EQ(config.DelProxyConfig("Q"), 0);
    EXPECT_TRUE(config.GetAll().isEmpty());
    EXPECT_EQ(config.IsInstalled(kMac1), 0);
    EXPECT_TRUE(log.contains("DelProxyConfig \"unknown\"")) << log.text().toStdString();
    EXPECT_TRUE(log.contains("DelProxyConfig \"Q\""));
    // The queue keeps its options; the queue manager removes the whole queue.
    EXPECT_NE(queueOptions("Q").find("ProxyType=Bluetooth"), std::string::npos);
}

TEST_F(ProxyConfigTest, FailedOptionWriteIsReported)
{
    struct Case
    {
        const char* label;
        // An empty body leaves the real lpoptions in use, for cases where the failure comes from
        // the scheduler or the queue name.
        const char* lpoptions; // body of the lpoptions first on PATH; empty: the real one
        bool down;             // the scheduler is down
        const char* queue;     // the queue to configure
        // The value AddProxyConfig must leave in *stored. The failing tool's exit status shows
        // through (1 and 4), a crash gives -3, and a queue whose options cannot be read back gives
        // OptionsNotVisible.
        int result;
    } cases[] = {
        {"second write fails", "[ $N -eq 2 ] && exit 1; exec REAL \"$@\"", false, "Q", 1},
        {"first write fails", "exit 4", false, "Q", 4},
        {"lpoptions crashes", "kill -SEGV $$", false, "Q", -3},
        {"scheduler down", "", true, "Q", ProxyConfig::OptionsNotVisible},
        {"no such queue", "", false, "missing", ProxyConfig::OptionsNotVisible},
    };
    for (const auto& c : cases) {
        makeQueue("Q", uri(port(0)));
        RecordingTools tools;
        if (*c.lpoptions) {
            std::string body = c.lpoptions;
            // "REAL" is swapped for the real lpoptions path, so the fake passes every call except
            // the one it fails through to the real tool.
            const auto at = body.find("REAL");
            if (at != std::string::npos)
                body.replace(at, 4, RecordingTools::realTool("lpoptions"));
            tools.add("lpoptions", body);
        }
        // The server setting is saved before schedulerDown and put back right after the call, so
        // the checks and the cleanup below reach a working scheduler.
        const std::string server = std::getenv("CUPS_SERVER");
        if (c.down)
            schedulerDown();
        MessageLog log;
        ProxyConfig config;
        int stored = 99;
        const auto record = config.AddProxyConfig(c.queue, "LV-730QF", kMac1, "127.0.0.1", port(0), 2, &stored);
        setenv("CUPS_SERVER", server.c_str(), 1);

        EXPECT_FALSE(record) << c.label;
        EXPECT_EQ(stored, c.result) << c.label;
        EXPECT_TRUE(config.GetAll().isEmpty()) << c.label;
        EXPECT_EQ(config.IsInstalled(kMac1), 0) << c.label;
        // In every case the failure leaves no record, no installed address, and a "not stored"
        // line in the log.
        EXPECT_TRUE(log.text().contains("not stored")) << c.label << ": " << log.text().toStdString();
        // The next start does not take the queue for a proxied one.
        ProxyConfig next;
        // A reload must not take the partly written options for a proxied queue.
        next.LoadInstalled();
        EXPECT_TRUE(next.GetAll().isEmpty()) << c.label;

        // The queue and the user's lpoptions file are removed so the next case's "Q" starts
        // without the previous case's options.
        run({RecordingTools::realTool("lpadmin"), "-x", "Q"});
        std::remove((m_cups.home() + "/.cups/lpoptions").c_str());
    }
}

TEST_F(ProxyConfigTest, PortSearchOverStoredPorts)
{
    // Ports as portText reads them: "+i" is the block's port at offset i.
    struct Queue
    {
        const char* name;
        const char* uriPort;
        const char* storedPort; // nullptr: option not written
        const char* type;
        const char* uriSuffix = "";
    };
    struct Case
    {
        const char* label;
        std::vector<Queue> queues;
        // The port the search must return, as an offset in the block.
        int expected; // offset in the block
    } cases[] = {
        {"two in a row", {{"a", "+0", "+0", "Bluetooth"}, {"b", "+1", "+1", "Bluetooth"}}, 2},
        {"gap above", {{"a", "+0", "+0", "Bluetooth"}, {"b", "+1", "+1", "Bluetooth"},
                       {"c", "+3", "+3", "Bluetooth"}}, 2},
        {"first free", {{"a", "+1", "+1", "Bluetooth"}, {"b", "+2", "+2", "Bluetooth"}}, 0},
        // A port below the range, or none readable, does not end the search.
        {"stored 0 beside the first", {{"a", "+0", "+0", "Bluetooth"}, {"z", "9", "0", "Bluetooth"}}, 1},
        {"stored below range", {{"a", "+0", "+0", "Bluetooth"}, {"z", "9", "80", "Bluetooth"}}, 1},
        {"stored text", {{"a", "+0", "+0", "Bluetooth"}, {"z", "9", "abc", "Bluetooth"}}, 1},
        // The queue's own URI holds its port before the options are written.
        {"options not written yet", {{"a", "+0", nullptr, nullptr}}, 1},
        {"port option missing", {{"a", "+0", nullptr, "Bluetooth"}}, 1},
        // Not proxied: only the URI counts.
        {"type differs in case", {{"a", "9", "+0", "bluetooth"}}, 0},
        {"stored beyond the last port", {{"a", "9", "70000", "Bluetooth"}}, 0},
        // Bridge queues made now carry "/?snmp=false"; those made earlier the plain form.
        {"both URI forms", {{"a", "+0", "+0", "Bluetooth", "/?snmp=false"}, {"b", "+1", "+1", "Bluetooth"}}, 2},
        {"bridge URI before its options", {{"a", "+0", nullptr, nullptr, "/?snmp=false"}}, 1},
    };
    for (const auto& c : cases) {
        for (const auto& q : c.queues) {
            makeQueue(q.name, "socket://127.0.0.1:" + portText(q.uriPort) + q.uriSuffix);
            // A type brings the address with it; a null type writes neither, so the queue holds
            // only its URI.
            if (q.type) {
                setOption(q.name, std::string("ProxyType=") + q.type);
                setOption(q.name, std::string("BluetoothMac=") + kMac1);
            }
            if (q.storedPort)
                setOption(q.name, "ProxyPort=" + portText(q.storedPort));
        }
        EXPECT_EQ(ProxyConfig::GetAvailableProxyPort(), port(c.expected)) << c.label;
        // Every queue of the case is deleted and the options file removed, so each case sees only
        // its own queues.
        for (const auto& q : c.queues)
            run({RecordingTools::realTool("lpadmin"), "-x", q.name});
        std::remove((m_cups.home() + "/.cups/lpoptions").c_str());
    }
}

TEST_F(ProxyConfigTest, PortSearchCountsAnInstanceOnce)
{
    proxiedQueue("a", port(0), kMac1);
    proxiedQueue("b", port(1), kMac2);
    // Although a's port is listed twice, the search still returns the next free offset, 2.
    setOption("a/second", "Note=1"); // repeats a's options, so its port appears twice
    EXPECT_EQ(ProxyConfig::GetAvailableProxyPort(), port(2));
}

TEST_F(ProxyConfigTest, PortSearchSkipsPortsHeldByOtherPrograms)
{
    struct Case
    {
        const char* label;
        const char* address;
    } cases[] = {{"loopback", "127.0.0.1"}, {"every interface", "0.0.0.0"}};
    for (const auto& c : cases) {
        // The listener lives only for its loop pass, so the second case again finds just one port
        // held.
        veltest::LoopbackListener held(port(0), c.address);
        ASSERT_TRUE(held.ok()) << c.label;
        EXPECT_EQ(ProxyConfig::GetAvailableProxyPort(), port(1)) << c.label;
    }
    // A stored port at 0 and a foreign listener at 1 together push the search to 2.
    proxiedQueue("a", port(0), kMac1);
    veltest::LoopbackListener held(port(1));
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(ProxyConfig::GetAvailableProxyPort(), port(2));
}

TEST_F(ProxyConfigTest, PortSearchEndsAtTheLastPort)
{
    proxiedQueue("a", port(0), kMac1);
    // With the last port set to port(1) and port 0 stored, the one candidate left is port(1); once
    // it is held, the search returns -1.
    ProxyConfig::setLastProxyPort(port(1));
    EXPECT_EQ(ProxyConfig::GetAvailableProxyPort(), port(1));
    veltest::LoopbackListener held(port(1));
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(ProxyConfig::GetAvailableProxyPort(), -1);
    // The limit is a process-wide setting, so it is returned to 65535 before the case ends, and
    // the search reaches port(2) again.
    ProxyConfig::setLastProxyPort(65535);
    EXPECT_EQ(ProxyConfig::GetAvailableProxyPort(), port(2));
}

TEST_F(ProxyConfigTest, PortSearchStartsAtTheSetting)
{
    // Free ports below the setting are not handed out; taken ones above it are skipped.
    setenv("VEL_FIRST_PROXY_PORT", std::to_string(port(3)).c_str(), 1);
    EXPECT_EQ(ProxyConfig::firstProxyPort(), port(3));
    EXPECT_EQ(ProxyConfig::GetAvailableProxyPort(), port(3));
    proxiedQueue("a", port(3), kMac1);
    EXPECT_EQ(ProxyConfig::GetAvailableProxyPort(), port(4));
}

TEST(FirstProxyPortSetting, ValidPortsAreTakenOthersIgnoredWithAWarning)
{
    const char* const variable = "VEL_FIRST_PROXY_PORT";
    const char* before = std::getenv(variable);
    // The value is copied because a later setenv may overwrite the storage that getenv's pointer
    // refers to.
    const std::string saved = before ? before : "";
    struct Case
    {
        const char* label;
        const char* value; // nullptr: not set
        int expected;
        bool warned;
    } cases[] = {
        {"not set", nullptr, ProxyConfig::FirstProxyPort, false},
        {"empty", "", ProxyConfig::FirstProxyPort, false},
        {"lowest", "1024", 1024, false},
        {"highest", "65535", 65535, false},
        {"between", "40000", 40000, false},
        {"leading zero", "040000", 40000, false},
        {"privileged", "1023", ProxyConfig::FirstProxyPort, true},
        {"zero", "0", ProxyConfig::FirstProxyPort, true},
        {"beyond the last port", "65536", ProxyConfig::FirstProxyPort, true},
        {"overflowing", "99999999999999999999", ProxyConfig::FirstProxyPort, true},
        {"negative", "-40000", ProxyConfig::FirstProxyPort, true},
        {"plus sign", "+40000", ProxyConfig::FirstProxyPort, true},
        {"blank before", " 40000", ProxyConfig::FirstProxyPort, true},
        {"blank after", "40000 ", ProxyConfig::FirstProxyPort, true},
        {"hexadecimal", "0x9C40", ProxyConfig::FirstProxyPort, true},
        {"text after", "40000abc", ProxyConfig::FirstProxyPort, true},
        {"word", "abc", ProxyConfig::FirstProxyPort, true},
    };
    for (const Case& c : cases) {
        if (c.value)
            setenv(variable, c.value, 1);
        else
            unsetenv(variable);
        // A fresh log per value, so each check sees only the messages from its own call.
        MessageLog log;
        EXPECT_EQ(ProxyConfig::firstProxyPort(), c.expected) << c.label;
        // A warning must name both the variable and the rejected value; accepted or unset values
        // must log nothing at all.
        if (c.warned)
            EXPECT_TRUE(log.mentions(QStringLiteral("VEL_FIRST_PROXY_PORT"))
                        && log.mentions(QString::fromLatin1(c.value)))
                << c.label << ": " << log.text().toStdString();
        else
            EXPECT_TRUE(log.lines().isEmpty()) << c.label << ": " << log.text().toStdString();
    }
    // The variable is returned to its state before the test, unset if it was unset.
    if (before)
        setenv(variable, saved.c_str(), 1);
    else
        unsetenv(variable);
}

TEST_F(ProxyConfigTest, PortSearchOnAnotherThreadWhileTheTableLoads)
{
    proxiedQueue("a", port(0), kMac1);
    proxiedQueue("b", port(1), kMac2);
    ProxyConfig config;
    const int expected = port(2);
    // The worker searches ports five times while the main thread reloads and rereads the table
    // five times. Each answer must be port(2), whatever state the table is in at that moment.
    QThread* worker = QThread::create([expected] {
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(ProxyConfig::GetAvailableProxyPort(), expected);
    });
    worker->start();
    for (int i = 0; i < 5; ++i) {
        config.LoadInstalled();
        config.UpdateProxyConfig();
    }
    // A bounded wait, so a stuck search fails the case within a minute instead of hanging the run.
    ASSERT_TRUE(worker->wait(60000));
    delete worker;
    EXPECT_EQ(config.GetAll().size(), 2);
}

TEST_F(ProxyConfigTest, SchedulerDown)
{
    proxiedQueue("a", port(0), kMac1);
    // Queue a was stored with port(0) before the scheduler went down.
    schedulerDown();
    ProxyConfig config;
    // Nothing loads, and the name list is empty, when the scheduler cannot be reached.
    config.LoadInstalled();
    EXPECT_TRUE(config.GetAll().isEmpty());
    config.UpdateProxyConfig();
    EXPECT_TRUE(ProxyConfig::getAllPrinterNames().isEmpty());
    // Nothing is known to be taken; the search still answers with a free port.
    EXPECT_EQ(ProxyConfig::GetAvailableProxyPort(), port(0));
}

TEST_F(ProxyConfigTest, InstanceIsTheProcessWideObject)
{
    proxiedQueue("a", port(0), kMac1);
    ProxyConfig* first = ProxyConfig::Instance();
    ASSERT_NE(first, nullptr);
    // Two calls return the same pointer, so every Instance caller shares one table.
    EXPECT_EQ(first, ProxyConfig::Instance());
    EXPECT_EQ(first->GetAll().size(), 1); // loaded on creation
}

} // namespace

int main(int argc, char** argv)
{
    // The Qt application object outlives every case, since the cases use Qt threads and objects.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
