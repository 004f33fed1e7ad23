// The proxy manager over a private scheduler: queues with the proxy options, jobs printed with
// lp (raw, so that the printer must receive exactly the file), the simulated Bluetooth printer
// behind the bridges, and the queue manager's requests sent from a thread of their own.
#include "platform/simfolder/SimFolder.h"
#include "proxy/ProxyConfig.h"
#include "proxy/ProxyManager.h"
#include "proxy/ProxyPrinter.h"
#include "tests/proxy/support/BridgeTestKit.h"
#include "tests/support/MessageLog.h"
#include "tests/support/PrivateCups.h"
#include "tests/support/RecordingTool.h"
#include "tests/support/SignalLog.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace
{

using namespace bridgetest;
using veltest::MessageLog;
using veltest::RecordingTools;

const char kAddress[] = "AA:BB:CC:DD:EE:02";
const char kOtherAddress[] = "AA:BB:CC:DD:EE:03";

// One scheduler for the suite: libcups keeps the server and HOME it first saw for the
// process. Every case has queues of its own names and removes them.
class ManagerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(cups().start()) << cups().lastError(); }
    static void TearDownTestSuite() { cups().stop(); }
    static veltest::PrivateCups& cups()
    {
        static veltest::PrivateCups instance;
        return instance;
    }

    void run(const std::vector<std::string>& argv)
    {
        const auto r = veltest::runProgram(argv, 30000);
        ASSERT_TRUE(r.ok()) << argv[0] << ": " << r.output << r.error;
    }
    void makeQueue(const std::string& name, const std::string& uri)
    {
        run({RecordingTools::realTool("lpadmin"), "-p", name, "-D", name, "-E", "-v", uri});
        m_queues.push_back(name);
    }
    void setOption(const std::string& dest, const std::string& option)
    {
        run({RecordingTools::realTool("lpoptions"), "-p", dest, "-o", option});
    }
    std::string queueOptions(const std::string& dest)
    {
        const auto r = veltest::runProgram({RecordingTools::realTool("lpoptions"), "-p", dest}, 30000);
        return r.ok() ? r.output : std::string();
    }

    void SetUp() override
    {
        ASSERT_TRUE(cups().running());
        ASSERT_TRUE(m_dir.isValid());
        m_btDir = m_dir.path().toStdString() + "/bt";
        QDir().mkpath(QString::fromStdString(m_btDir));
        qputenv("VEL_BT_SIM_DIR", m_btDir.c_str());
        velsim::rereadEnvironment();
        ASSERT_TRUE(m_printer.start(m_btDir, m_dir.path().toStdString() + "/out", kAddress));
    }
    void TearDown() override
    {
        m_printer.stop();
        qunsetenv("VEL_BT_SIM_DIR");
        velsim::rereadEnvironment();
        for (const std::string& queue : m_queues) {
            veltest::runProgram({RecordingTools::realTool("cancel"), "-a", queue}, 30000);
            veltest::runProgram({RecordingTools::realTool("lpoptions"), "-x", queue}, 30000);
            veltest::runProgram({RecordingTools::realTool("lpadmin"), "-x", queue}, 30000);
        }
        // The configuration is the process's one; the next case starts from an empty table.
        ProxyConfig* config = ProxyConfig::Instance();
        for (const PrinterConfigInfoPtr& record : config->GetAll())
            config->DelProxyConfig(record->printerName);
        if (HasFailure())
            std::cerr << "cupsd error_log (tail):\n" << cups().errorLogTail(40) << std::endl;
    }

    // A queue as the queue manager makes it, with the options the proxy stores.
    void proxiedQueue(const std::string& name, const std::string& address, int port)
    {
        makeQueue(name, "socket://127.0.0.1:" + std::to_string(port) + "/?snmp=false");
        setOption(name, "ProxyType=Bluetooth");
        setOption(name, "BluetoothMac=" + std::string(address));
        setOption(name, "ProxyPort=" + std::to_string(port));
    }

    // Prints a file raw with lp; the job id.
    std::string print(const std::string& queue, const QByteArray& data)
    {
        const std::string path = m_dir.path().toStdString() + "/job-" + std::to_string(++m_jobs);
        std::ofstream(path, std::ios::binary).write(data.constData(), data.size());
        const auto r = veltest::runProgram({RecordingTools::realTool("lp"), "-d", queue, "-o", "raw", path});
        EXPECT_TRUE(r.ok()) << r.output;
        const auto start = r.output.find("request id is ");
        return start == std::string::npos
                   ? std::string()
                   : r.output.substr(start + 14, r.output.find(' ', start + 14) - start - 14);
    }
    bool completed(const std::string& queue, const std::string& job)
    {
        const auto r =
            veltest::runProgram({RecordingTools::realTool("lpstat"), "-W", "completed", "-o", queue});
        return r.output.find(job + " ") != std::string::npos;
    }

    bool bridgeReady(ProxyManager& manager, const QString& name)
    {
        return waitUntil([&] {
            ProxyPrinter* bridge = manager.bridge(name);
            return bridge && bridge->isListening() && m_lastState.value(name) == 1;
        });
    }
    void watch(ProxyManager& manager)
    {
        m_added.record(&manager, &ProxyManager::sigAddPrinter,
                       [](const QString& name, const QString&, const QString&, const QString& host, int,
                          int) { return name + "@" + host; });
        m_removed.record(&manager, &ProxyManager::sigRemovePrinter, [](const QString& name) { return name; });
        QObject::connect(&manager, &ProxyManager::sigPrinterStateChanged,
                         [this](const QString& name, int state) { m_lastState[name] = state; });
    }

    QTemporaryDir m_dir{"/tmp/velmanager-XXXXXX"};
    std::string m_btDir;
    SimPrinter m_printer;
    int m_jobs = 0;
    veltest::SignalLog m_added, m_removed;
    QHash<QString, int> m_lastState;
    std::vector<std::string> m_queues;
};

TEST_F(ManagerTest, StoredQueueIsBridgedAgainAfterARestart)
{
    const int port = freePort();
    proxiedQueue("LV-730QF_BT_DDEE02", kAddress, port);
    for (int start = 1; start <= 2; ++start) {
        m_added.clear();
        m_lastState.clear();
        ProxyManager manager;
        manager.setTimings(200, 300);
        watch(manager);
        manager.Start();
        EXPECT_EQ(m_added.events(), QStringList({"LV-730QF_BT_DDEE02@"})) << start;
        ASSERT_TRUE(bridgeReady(manager, "LV-730QF_BT_DDEE02")) << start;
        // Reloaded bridges listen on 127.0.0.1 only.
        EXPECT_FALSE(reachable("127.0.0.2", port));

        const QByteArray data = jobData(300000, char('0' + start));
        const std::string job = print("LV-730QF_BT_DDEE02", data);
        ASSERT_FALSE(job.empty());
        ASSERT_TRUE(waitUntil([&] { return completed("LV-730QF_BT_DDEE02", job); }));
        // CUPS calls the job complete only once the printer has every byte of it.
        EXPECT_TRUE(m_printer.job(start) == data) << start;
        manager.Stop();
        EXPECT_TRUE(manager.bridgeNames().isEmpty());
        EXPECT_FALSE(reachable("127.0.0.1", port));
    }
}

// A link lost part-way through a job: the printer has an exact prefix of it, and CUPS does not
// call it complete. (CUPS's socket backend takes a reset that comes after its last write for
// the job's end, so the job is larger than what its socket buffers can hold.)
// A link that drops after every 100 KB: the bridge holds the job and tries again on each
// link, and CUPS never hears that it was printed.
TEST_F(ManagerTest, JobALinkKeepsCuttingIsHeldAndNotReportedComplete)
{
    m_printer.stop();
    ASSERT_TRUE(m_printer.start(m_btDir, m_dir.path().toStdString() + "/out-drop", kAddress,
                                {"--drop-after", "100000"}));
    const int port = freePort();
    proxiedQueue("LV-730QF_BT_DROP", kAddress, port);
    ProxyManager manager;
    manager.setTimings(200, 300);
    watch(manager);
    manager.Start();
    ASSERT_TRUE(bridgeReady(manager, "LV-730QF_BT_DROP"));
    const QByteArray data = jobData(8 << 20, 'X');
    const std::string job = print("LV-730QF_BT_DROP", data);
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(waitUntil(
        [&] { return m_printer.job(1).size() >= 100000 && m_lastState.value("LV-730QF_BT_DROP") == 0; }));
    // Long enough for CUPS's backend to finish, had the bridge let it.
    serveFor(3000);
    EXPECT_FALSE(completed("LV-730QF_BT_DROP", job));
    EXPECT_TRUE(m_printer.job(1) == data.left(100000));
    manager.Stop();
}

TEST_F(ManagerTest, QueueRemovedDuringStartUpGetsNoBridge)
{
    proxiedQueue("LV-730QF_BT_R2", kAddress, freePort());
    proxiedQueue("LV-730QF_BT_R3", kOtherAddress, freePort());
    ProxyManager manager;
    // The pause outlasts the first bridge's blocking connect sequence (about 1.5 s here).
    manager.setTimings(5000, 300);
    watch(manager);
    MessageLog log;
    QString removed;
    // Once the first bridge runs, the queue manager removes the other queue from its thread.
    QObject::connect(&manager, &ProxyManager::sigAddPrinter, [&](const QString& started) {
        if (!removed.isEmpty())
            return;
        removed = started == "LV-730QF_BT_R2" ? "LV-730QF_BT_R3" : "LV-730QF_BT_R2";
        QTimer::singleShot(0, [&] {
            run({RecordingTools::realTool("lpadmin"), "-x", removed.toStdString()});
            std::thread worker([&] { emit manager.onRemovePrinter(removed); });
            worker.join();
        });
    });
    manager.Start();
    ASSERT_FALSE(removed.isEmpty());
    EXPECT_EQ(manager.bridgeNames().size(), 1);
    EXPECT_FALSE(manager.bridgeNames().contains(removed));
    EXPECT_EQ(m_added.size(), 1);
    EXPECT_TRUE(log.contains("Print proxy not started, printer removed: \"" + removed + "\""))
        << log.text().toStdString();
    manager.Stop();
}

TEST_F(ManagerTest, QueueManagersRequestsFromItsThreadAddAndRemoveABridge)
{
    const int port = freePort();
    makeQueue("LV-730QF_BT_ADD", "socket://127.0.0.1:" + std::to_string(port) + "/?snmp=false");
    ProxyManager manager;
    manager.setTimings(200, 300);
    watch(manager);
    manager.Start();
    EXPECT_TRUE(m_added.isEmpty());

    std::thread([&] {
        emit manager.onAddPrinter("LV-730QF_BT_ADD", "LV-730QF", kAddress, "127.0.0.1", port, 2);
    }).join();
    ASSERT_TRUE(bridgeReady(manager, "LV-730QF_BT_ADD"));
    EXPECT_EQ(m_added.events(), QStringList({"LV-730QF_BT_ADD@127.0.0.1"}));
    const std::string options = queueOptions("LV-730QF_BT_ADD");
    EXPECT_NE(options.find("ProxyType=Bluetooth"), std::string::npos) << options;
    EXPECT_NE(options.find("ProxyPort=" + std::to_string(port)), std::string::npos) << options;
    EXPECT_EQ(manager.IsInstalled(kAddress), 1);
    manager.UpdateProxyConfig();
    EXPECT_EQ(manager.IsInstalled(kAddress), 2);

    const QByteArray data = jobData(100000, 'Q');
    const std::string job = print("LV-730QF_BT_ADD", data);
    ASSERT_TRUE(waitUntil([&] { return completed("LV-730QF_BT_ADD", job); }));
    EXPECT_TRUE(m_printer.job(1) == data);

    std::thread([&] { emit manager.onRemovePrinter("LV-730QF_BT_ADD"); }).join();
    ASSERT_TRUE(waitUntil([&] { return !m_removed.isEmpty(); }));
    EXPECT_EQ(m_removed.events(), QStringList({"LV-730QF_BT_ADD"}));
    EXPECT_EQ(m_lastState.value("LV-730QF_BT_ADD"), 0);
    EXPECT_EQ(manager.bridge("LV-730QF_BT_ADD"), nullptr);
    EXPECT_FALSE(reachable("127.0.0.1", port));
    manager.Stop();
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
