// The print queue manager on its worker thread over a private scheduler with the driver's PPD
// files: the exact lpadmin runs (a recording lpadmin first on PATH hands them to the real
// one), the bridge port after existing queues, the proxy manager told on its own thread,
// failures that reach the window, removal, the order of requests, the GUI thread free while a
// tool runs, the supported queues through QPrinterInfo, and one printer from the scan to a
// printed label through its bridge. Every case takes bridge ports from a block of its own.
#include "app/services/DriverDefine.h"
#include "connect/BluetoothSocketProxy.h"
#include "connect/PrinterDriver.h"
#include "proxy/ProxyConfig.h"
#include "proxy/ProxyManager.h"
#include "proxy/ProxyPrinter.h"
#include "tests/connect/LinkTestKit.h"
#include "tests/driver/cups/PrintCheck.h"
#include "tests/support/BridgePorts.h"
#include "tests/support/MessageLog.h"
#include "tests/support/PrivateCups.h"
#include "tests/support/RecordingTool.h"
#include "tests/support/SignalLog.h"

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QMutex>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <cups/cups.h>

#include <fstream>
#include <memory>
#include <regex>

namespace
{

using linktest::serveFor;
using linktest::SimFolder;
using linktest::SimPrinter;
using linktest::waitUntil;
using veltest::MessageLog;
using veltest::RecordingTools;
using Args = std::vector<std::string>;

// The simulated printer's address. The scan case derives kQueue from it: address.right(8) gives
// "DD:EE:01", removing the colons gives "DDEE01", and prefixing "LV-730QF_BT_" gives the name
// below.
const char kAddr[] = "AA:BB:CC:DD:EE:01";
const char kQueue[] = "LV-730QF_BT_DDEE01";

std::string lpadmin()
{
    // This is the real lpadmin's path. Set-up and clean-up calls use it so they bypass any
    // recording lpadmin a case has put first on PATH.
    return RecordingTools::realTool("lpadmin");
}

// The driver's signals and the proxy manager's requests in the order the worker emitted them
// (marked when emitted on another thread), and what reached the window's thread.
class Recorder
{
public:
    // Both logs record the same four driver signals. m_emitted uses DirectConnection, so entries
    // keep the emit order and note the emitting thread. m_window uses AutoConnection, so it holds
    // only what was delivered to the test's thread, the way the window gets it.
    Recorder(PrinterDriver& driver, ProxyManager& manager, QThread* worker) : m_worker(worker)
    {
        const auto direct = Qt::DirectConnection;
        // Builds one formatter per kind. For example, kind "success" with message "Add printer
        // success." logs "success Add printer success.", the exact strings the cases compare
        // against.
        const auto text = [](const QString& kind) {
            return [kind](const QString& msg) { return kind + ' ' + msg; };
        };
        for (veltest::SignalLog* log : {&m_emitted, &m_window}) {
            const auto type = log == &m_emitted ? direct : Qt::AutoConnection;
            log->record(&driver, &PrinterDriver::AddPrinterSuccess, text("success"), type);
            log->record(&driver, &PrinterDriver::NewMessage, text("message"), type);
            log->record(&driver, &PrinterDriver::InstallFailed, text("install failed"), type);
            log->record(&driver, &PrinterDriver::RemoveFailed, text("remove failed"), type);
        }
        // The manager takes a Bluetooth printer on its own thread and tells only what it started.
        m_emitted.record(
            &manager, &ProxyManager::sigAddPrinter,
            [](QString name, QString model, QString address, QString host, int port, int type) {
                return QStringLiteral("(manager) proxy add %1 %2 %3 %4 %5 %6")
                    .arg(name, model, address, host, QString::number(port), QString::number(type));
            },
            direct);
        // Each name handed to the manager for removal becomes "proxy remove <name>". The removal
        // cases expect it right after that queue's message, in list order.
        m_emitted.record(
            &manager, &ProxyManager::onRemovePrinter,
            [](QString name) { return QStringLiteral("proxy remove ") + name; }, direct);
    }

    // The order of m_emitted is kept. A driver signal not raised on the worker gets a prefix, so
    // it breaks the exact list comparisons. The manager's entries are exempt because they come
    // from the manager's own thread.
    QStringList emitted() const
    {
        QStringList events;
        for (const veltest::SignalLog::Entry& e : m_emitted.entries())
            events << (e.thread == m_worker || e.text.startsWith(QStringLiteral("(manager) "))
                           ? e.text
                           : QStringLiteral("(off the worker) ") + e.text);
        return events;
    }
    // The window-side log: what actually crossed to the test's thread, which the done() waits
    // poll.
    QStringList window() const { return m_window.events(); }
    bool shown(const QString& event) const { return m_window.has(event); }
    // Counts window entries with the prefix. The failure cases wait for exactly one "install
    // failed".
    int shownStarting(const QString& prefix) const { return m_window.starting(prefix).size(); }
    // Joined with " | " so a failing assertion prints the whole emitted sequence on one line.
    std::string text() const { return emitted().join(" | ").toStdString(); }

private:
    // The thread an emission must come from to be logged without the "(off the worker)" prefix.
    QThread* m_worker;
    veltest::SignalLog m_emitted;
    veltest::SignalLog m_window;
};

// One scheduler for the suite (libcups keeps the server it first saw in each thread); every
// case removes its queues, its options and the proxy records it made.
class QueueManagerTest : public ::testing::Test
{
protected:
    // A function-local static, so the scheduler is made once, is shared by all cases, and is
    // reached through the same object in set-up and tear-down.
    static veltest::PrivateCups& cups()
    {
        static veltest::PrivateCups instance({FILTER_EXE});
        return instance;
    }
    // Starts the scheduler and installs both models' PPDs before any case runs. A failed ASSERT
    // here ends the suite set-up with the scheduler's last error.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(cups().start()) << cups().lastError();
        for (const char* ppd : {"LV-730QF.ppd", "LV-850MK.ppd"})
            ASSERT_TRUE(cups().installModel(std::string(PPD_DIR) + "/" + ppd, DRIVER_PATH.toStdString()))
                << cups().lastError();
        // Made on the GUI thread before any worker can reach them, as main makes them.
        ProxyManager::Instance()->setTimings(0, 1000);
    }
    // Stops the shared scheduler after the last case.
    static void TearDownTestSuite() { cups().stop(); }

    // Each case gets a fresh worker thread and driver. The driver is built here, moved to the
    // worker, and only then is the worker started, so its slots run on the worker. The recorder is
    // attached before start so no early emission is lost.
    void SetUp() override
    {
        ASSERT_TRUE(cups().running());
        ASSERT_TRUE(m_ports.ok()) << m_ports.error();
        m_manager = ProxyManager::Instance();
        m_thread = new QThread();
        m_driver = new PrinterDriver();
        // Zero pauses keep the cases fast. Cases that need the program's real pauses set default
        // Timings again.
        PrinterDriver::Timings timings;
        timings.beforeInstallMs = 0;
        timings.beforeProxyMs = 0;
        m_driver->setTimings(timings);
        m_driver->moveToThread(m_thread);
        m_recorder = std::make_unique<Recorder>(*m_driver, *m_manager, m_thread);
        m_thread->start();
    }
    void TearDown() override
    {
        // On failure, the emitted sequence and the tail of cupsd's error log are printed to
        // explain what happened.
        if (HasFailure())
            std::cerr << "emitted: " << (m_recorder ? m_recorder->text() : "")
                      << "\ncupsd error_log (tail):\n"
                      << cups().errorLogTail(30) << std::endl;
        // The worker is stopped and joined before the driver is deleted, so no queued slot can run
        // on a driver being destroyed.
        if (m_thread) {
            m_thread->quit();
            m_thread->wait();
            delete m_driver;
            delete m_thread;
        }
        // The recorder is dropped only after the worker has stopped, so no emission can reach its
        // logs mid-destruction.
        m_recorder.reset();
        // m_manager is set only after SetUp's two assertions pass. If either failed it stays null,
        // m_thread does too, and there is nothing to undo.
        if (!m_manager)
            return; // the set-up ended before anything was made
        // Clean-up order: stop the manager's bridges, delete every proxy record, undo any
        // last-port change (NoFreeBridgePortMakesNoQueue sets one), delete every queue with the
        // real lpadmin, then remove the user's lpoptions file. This way the next case starts with
        // none of them.
        m_manager->Stop();
        ProxyConfig* config = ProxyConfig::Instance();
        for (const PrinterConfigInfoPtr& record : config->GetAll())
            config->DelProxyConfig(record->printerName);
        ProxyConfig::setLastProxyPort(65535);
        for (const std::string& queue : queues())
            veltest::runProgram({lpadmin(), "-x", queue}, 30000);
        std::remove((cups().home() + "/.cups/lpoptions").c_str());
    }

    // The port at offset i of the case's block, and a loopback device URI for a port.
    int port(int i) const { return m_ports.port(i); }
    static std::string uri(int hostPort) { return "socket://127.0.0.1:" + std::to_string(hostPort); }

    // Runs a tool with a 30 s limit and fails with its output when it exits non-zero. Being a
    // gtest fatal assertion inside a helper, it only returns from run(), and the calling case goes
    // on.
    void run(const Args& argv)
    {
        const auto r = veltest::runProgram(argv, 30000);
        ASSERT_TRUE(r.ok()) << argv[0] << " " << argv[1] << ": " << r.output << r.error;
    }
    // A queue as the queue manager makes it (with the proxy options when mac is given).
    void queue(const std::string& name, const std::string& uri, const std::string& mac = "", int port = 0)
    {
        run({lpadmin(), "-p", name, "-D", name, "-E", "-v", uri});
        if (mac.empty())
            return;
        for (const std::string& option :
             Args{"ProxyType=Bluetooth", "BluetoothMac=" + mac, "ProxyPort=" + std::to_string(port)})
            run({RecordingTools::realTool("lpoptions"), "-p", name, "-o", option});
    }
    // Reads every destination from the scheduler through libcups and frees the array it returns
    // before giving back the names.
    static std::vector<std::string> queues()
    {
        std::vector<std::string> names;
        cups_dest_t* dests = nullptr;
        const int count = cupsGetDests(&dests);
        for (int i = 0; i < count; ++i)
            names.push_back(dests[i].name);
        cupsFreeDests(count, dests);
        return names;
    }
    static bool exists(const std::string& name)
    {
        const auto all = queues();
        return std::find(all.begin(), all.end(), name) != all.end();
    }
    static std::string deviceUri(const std::string& name)
    {
        const auto r = veltest::runProgram({RecordingTools::realTool("lpstat"), "-v", name}, 30000);
        const auto at = r.output.find(": ");
        return at == std::string::npos ? r.output : r.output.substr(at + 2, r.output.find('\n') - at - 2);
    }
    std::string queueOptions(const std::string& dest)
    {
        // Gives an empty string when lpoptions fails, so find() checks simply miss rather than
        // throw.
        const auto r = veltest::runProgram({RecordingTools::realTool("lpoptions"), "-p", dest}, 30000);
        return r.ok() ? r.output : std::string();
    }
    // A recording lpadmin first on PATH that runs the real one after body.
    static void recordLpadmin(RecordingTools& tools, const std::string& body = "")
    {
        // The body runs first. Then exec replaces the shell with the real lpadmin, so its exit
        // status is the tool's. A body that exits first stops the real one. The failure cases
        // still expect the run to be recorded.
        tools.add("lpadmin", body + "\nexec " + lpadmin() + " \"$@\"");
    }
    // The argument list, without the program name, that the cases expect the queue manager to give
    // lpadmin: the queue name as printer, description and location, the model's PPD, and the
    // device URI.
    static Args addArgs(const std::string& name, const std::string& ppd, const std::string& uri)
    {
        return {"-p", name, "-D", name, "-E", "-L", name, "-m", ppd, "-v", uri};
    }
    static std::string ppd(const char* model) { return DriverDefine::GetDriverName(model).toStdString(); }

    // Waits up to 60 s until the window has shown the event count times. The count tells apart the
    // identical "done" messages of successive requests, for example 2 after the second
    // RemovePrinters.
    bool done(const QString& event, int count = 1) const
    {
        return waitUntil([&] { return m_recorder->window().count(event) >= count; }, 60000);
    }

    // This case's own block of bridge ports. port(i) indexes into it.
    veltest::BridgePorts m_ports;
    ProxyManager* m_manager = nullptr;
    QThread* m_thread = nullptr;
    PrinterDriver* m_driver = nullptr;
    std::unique_ptr<Recorder> m_recorder;
};

// ---------------------------------------------------------------------------------------------
// Installing.

TEST_F(QueueManagerTest, BluetoothInstallQueuesOnTheNextFreePortThenHandsItToTheProxy)
{
    // Bridge queues made earlier (plain URI) and now (without the SNMP probe) hold the block's
    // first two ports.
    queue("LV-730QF_BT_000001", uri(port(0)), "AA:BB:CC:00:00:01", port(0));
    // Port(0) and port(1) are held, one by a URI without the suffix and one with it. The manager
    // is expected to skip both forms and choose port(2).
    queue("LV-730QF_BT_000002", uri(port(1)) + "/?snmp=false", "AA:BB:CC:00:00:02", port(1));
    SimFolder folder;
    SimPrinter printer(folder, kAddr);
    RecordingTools tools;
    recordLpadmin(tools);
    // Restores the program's own pauses, so the install runs with the delays it has in use.
    m_driver->setTimings(PrinterDriver::Timings()); // the program's own pauses
    QStringList started;
    // The lambda takes only the name argument, which Qt allows. It runs on the manager's thread,
    // and started is read here only through waitUntil.
    QObject::connect(m_manager, &ProxyManager::sigAddPrinter, m_manager,
                     [&](const QString& name) { started << name; });

    emit m_driver->InstallBt(kQueue, "LV-730QF", kAddr);
    ASSERT_TRUE(waitUntil([&] { return started.contains(kQueue); }, 60000)) << m_recorder->text();
    // The manager's signal can arrive before its handler finishes, so the manager gets time before
    // the results are checked.
    serveFor(300); // the outcome check follows the manager's own handling

    // Exactly two emissions, in this order: the worker's success and then the manager's add for
    // port(2) with type 2. Neither carries the "(off the worker)" prefix.
    EXPECT_EQ(m_recorder->emitted(),
              QStringList({"success Add printer success.",
                           QStringLiteral(
                               "(manager) proxy add LV-730QF_BT_DDEE01 LV-730QF AA:BB:CC:DD:EE:01 127.0.0.1 %1 2")
                               .arg(port(2))}));
    EXPECT_EQ(m_recorder->window(), QStringList({"success Add printer success."}));
    // One lpadmin run only: the queue is made with the bridge URI at once, with no later -v
    // change.
    EXPECT_EQ(tools.runs("lpadmin"),
              std::vector<Args>({addArgs(kQueue, ppd("LV-730QF"), uri(port(2)) + "/?snmp=false")}));
    EXPECT_EQ(deviceUri(kQueue), uri(port(2)) + "/?snmp=false");
    const std::string options = queueOptions(kQueue);
    // The proxy options reached the user's lpoptions for this queue.
    EXPECT_NE(options.find("ProxyPort=" + std::to_string(port(2))), std::string::npos) << options;
    EXPECT_NE(options.find("BluetoothMac=AA:BB:CC:DD:EE:01"), std::string::npos) << options;
    ASSERT_NE(m_manager->bridge(kQueue), nullptr);
    EXPECT_TRUE(waitUntil([&] { return m_manager->bridge(kQueue)->isListening(); }));
}

// A network printer keeps its own address and port, gets no "/?snmp=false" suffix, and causes no
// proxy signal at all.
TEST_F(QueueManagerTest, NetworkInstallKeepsThePlainUriAndTellsNoProxy)
{
    RecordingTools tools;
    recordLpadmin(tools);
    emit m_driver->InstallWifi("LV-730QF_WF_A1B2C3", "LV-730QF", "127.0.0.2", 9100);
    ASSERT_TRUE(done("success Add printer success."));
    EXPECT_EQ(m_recorder->emitted(), QStringList({"success Add printer success."}));
    EXPECT_EQ(tools.runs("lpadmin"),
              std::vector<Args>({addArgs("LV-730QF_WF_A1B2C3", ppd("LV-730QF"), "socket://127.0.0.2:9100")}));
    EXPECT_EQ(deviceUri("LV-730QF_WF_A1B2C3"), "socket://127.0.0.2:9100");
}

TEST_F(QueueManagerTest, FailedLpadminReachesTheWindowWithItsMessage)
{
    // Each row: whether to install over Bluetooth, the model, a body run before the real lpadmin,
    // and the expected end of the failure line (null: only "lpadmin" must appear).
    struct Case
    {
        const char* label;
        bool bluetooth;
        const char* model;
        const char* lpadminBody; // before the real lpadmin runs
        const char* message;     // expected end of the failure line
    } cases[] = {
        {"refused, Bluetooth", true, "LV-730QF",
         "echo 'lpadmin: Unable to connect to server: Busy' >&2; exit 1",
         "lpadmin: Unable to connect to server: Busy"},
        {"refused, network", false, "LV-730QF",
         "echo 'lpadmin: Unable to connect to server: Busy' >&2; exit 1",
         "lpadmin: Unable to connect to server: Busy"},
        {"silent crash", true, "LV-730QF", "kill -SEGV $$", "lpadmin was ended by a signal"},
        // A model without a PPD: the real lpadmin refuses the empty PPD path.
        {"unknown model", true, "XX-100", "", nullptr},
    };
    // Each row gets its own Recorder, so events from earlier rows don't count. The queue is never
    // made, so no clean-up is needed between rows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SimFolder folder;
        RecordingTools tools;
        recordLpadmin(tools, c.lpadminBody);
        Recorder recorder(*m_driver, *m_manager, m_thread);
        if (c.bluetooth)
            emit m_driver->InstallBt(kQueue, c.model, kAddr);
        else
            emit m_driver->InstallWifi(kQueue, c.model, "127.0.0.2", 9100);
        // Waits for exactly one install failure to reach the window. The checks below then confirm
        // nothing else was emitted, neither a success nor a proxy add.
        ASSERT_TRUE(waitUntil([&] { return recorder.shownStarting("install failed") == 1; }))
            << recorder.text();
        const QStringList emitted = recorder.emitted();
        ASSERT_EQ(emitted.size(), 1) << recorder.text();
        EXPECT_TRUE(emitted[0].startsWith("install failed Add printer failed: ")) << recorder.text();
        if (c.message)
            EXPECT_TRUE(emitted[0].endsWith(c.message)) << recorder.text();
        else
            EXPECT_TRUE(emitted[0].contains("lpadmin")) << recorder.text();
        // A failed add is the only lpadmin run: no "-x" follows it.
        EXPECT_EQ(tools.runs("lpadmin").size(), 1u);
        EXPECT_FALSE(exists(kQueue));
        // No bridge was started for the queue that failed.
        EXPECT_EQ(m_manager->bridge(kQueue), nullptr);
    }
}

TEST_F(QueueManagerTest, NoFreeBridgePortMakesNoQueue)
{
    // One bridge queue holds port(0), and the last proxy port is set to port(0). The manager is
    // expected to find no port and refuse before running lpadmin.
    queue("LV-730QF_BT_000001", uri(port(0)) + "/?snmp=false", "AA:BB:CC:00:00:01", port(0));
    ProxyConfig::setLastProxyPort(port(0));
    RecordingTools tools;
    recordLpadmin(tools);
    emit m_driver->InstallBt(kQueue, "LV-730QF", kAddr);
    ASSERT_TRUE(done("install failed Add printer failed: no free port for the print proxy."))
        << m_recorder->text();
    EXPECT_EQ(m_recorder->emitted(), QStringList({"install failed Add printer failed: no free port for the "
                                                  "print proxy."}));
    // The refusal comes before any queue is made, so lpadmin never ran.
    EXPECT_TRUE(tools.runs("lpadmin").empty());
    EXPECT_FALSE(exists(kQueue));
}

TEST_F(QueueManagerTest, RefusedProxyConfigurationRemovesTheNewQueue)
{
    struct Case
    {
        const char* label;
        // addressConfigured: another queue is already proxied for kQueue's address.
        bool addressConfigured; // another queue is proxied for the same printer
        const char* lpoptions;  // body of the lpoptions first on PATH; null: the real one
    } cases[] = {
        {"address configured already", true, nullptr},
        {"options not stored", false, "exit 1"},
        {"options stored in part", false, nullptr},
    };
    // Each row makes the queue, then has the proxy set-up refused in a different way. In every
    // case the new queue must be removed with lpadmin -x.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SimFolder folder;
        RecordingTools tools;
        recordLpadmin(tools);
        // The other queue holds port(0), and the reload lets ProxyConfig see its record. The new
        // queue then expects port(1), as the check on runs[0] shows.
        if (c.addressConfigured) {
            queue("LV-730QF_BT_OTHER", uri(port(0)), kAddr, port(0));
            ProxyConfig::Instance()->LoadInstalled();
        }
        // "exit 1" fails every lpoptions call. The partial body passes only the call where $N is 1
        // to the real lpoptions and fails the rest, so only part of the options is stored.
        if (c.lpoptions)
            tools.add("lpoptions", c.lpoptions);
        else if (!c.addressConfigured)
            tools.add("lpoptions", "[ \"$N\" = 1 ] && exec " + RecordingTools::realTool("lpoptions") + " \"$@\"; exit 1");
        Recorder recorder(*m_driver, *m_manager, m_thread);
        emit m_driver->InstallBt(kQueue, "LV-730QF", kAddr);
        ASSERT_TRUE(waitUntil([&] { return recorder.shownStarting("install failed") == 1; }))
            << recorder.text();
        // Refused: the manager started nothing, and the queue it would have served is gone.
        EXPECT_EQ(recorder.emitted(),
                  QStringList({"success Add printer success.",
                               "install failed Add printer failed: the print proxy could not be set up for "
                               "LV-730QF_BT_DDEE01."}));
        const auto runs = tools.runs("lpadmin");
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_EQ(runs[0], addArgs(kQueue, ppd("LV-730QF"), uri(port(c.addressConfigured ? 1 : 0)) + "/?snmp=false"));
        // The second run removes the queue just made, by name.
        EXPECT_EQ(runs[1], (Args{"-x", kQueue}));
        EXPECT_FALSE(exists(kQueue));
        EXPECT_EQ(m_manager->bridge(kQueue), nullptr);
        if (c.addressConfigured) {
            EXPECT_TRUE(exists("LV-730QF_BT_OTHER"));
        }
        // What was stored of its options went with it.
        const std::string options = veltest::readTextFile(cups().home() + "/.cups/lpoptions");
        // No "Dest" line for the removed queue may stay in lpoptions.
        EXPECT_EQ(options.find("Dest " + std::string(kQueue)), std::string::npos) << options;
        // Rows share one case, so queues and proxy records are cleared here. The next row then
        // starts from the same state that TearDown gives only once.
        for (const std::string& name : queues())
            run({lpadmin(), "-x", name});
        for (const PrinterConfigInfoPtr& record : ProxyConfig::Instance()->GetAll())
            ProxyConfig::Instance()->DelProxyConfig(record->printerName);
    }
}

// ---------------------------------------------------------------------------------------------
// Removing.

TEST_F(QueueManagerTest, RemovalTellsEachRemovedQueueInOrder)
{
    // A is a bridge-style URI without options, and B is a network queue. Both are expected to be
    // handed to the manager for removal.
    queue("A", uri(port(0)) + "/?snmp=false");
    queue("B", "socket://127.0.0.2:9100");
    RecordingTools tools;
    recordLpadmin(tools);
    // "Gone" is no queue: lpadmin fails, but there is nothing left to remove.
    emit m_driver->RemovePrinters({"A", "Gone", "B"});
    // An empty list still ends with its own "done", hence the count of 2 below.
    emit m_driver->RemovePrinters({});
    ASSERT_TRUE(done("message Remove pinter done.", 2));
    // For each name in list order, the OK message and then the manager's removal. "Gone" counts as
    // OK, and B gets a proxy removal though it never had a bridge.
    EXPECT_EQ(
        m_recorder->emitted(),
        QStringList({"message Remove pinter: A... OK", "proxy remove A", "message Remove pinter: Gone... OK",
                     "proxy remove Gone", "message Remove pinter: B... OK", "proxy remove B",
                     "message Remove pinter done.", "message Remove pinter done."}));
    EXPECT_EQ(tools.runs("lpadmin"), std::vector<Args>({{"-x", "A"}, {"-x", "Gone"}, {"-x", "B"}}));
    // A and B are gone, and no queue was left behind by "Gone".
    EXPECT_TRUE(queues().empty());
}

// A removed queue's proxy options go from the user's lpoptions with it, also when it was the
// last queue (lpoptions -x writes nothing then); a queue not removed, or whose removal failed,
// keeps its line.
TEST_F(QueueManagerTest, RemovalDropsTheRemovedQueuesOptionLines)
{
    // The user's lpoptions file in the private scheduler's home, where the proxy options of
    // queue() land.
    const std::string file = cups().home() + "/.cups/lpoptions";
    // Returns the first line that starts with "Dest <queue> ". The trailing space stops "A" from
    // matching a line for a queue such as "AB". It returns an empty string when there is no such
    // line.
    auto lineOf = [&](const std::string& queue) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("Dest " + queue + " ", 0) == 0)
                return line;
        return std::string();
    };
    queue("A", uri(port(0)) + "/?snmp=false", "AA:BB:CC:00:00:01", port(0));
    queue("B", uri(port(1)) + "/?snmp=false", "AA:BB:CC:00:00:02", port(1));
    queue("Busy", uri(port(2)) + "/?snmp=false", "AA:BB:CC:00:00:03", port(2));
    // B's line is saved before removing A, so the check below can see it was left byte for byte.
    const std::string kept = lineOf("B");
    ASSERT_NE(lineOf("A").find("ProxyType=Bluetooth"), std::string::npos) << veltest::readTextFile(file);
    ASSERT_NE(kept.find("ProxyPort=" + std::to_string(port(1))), std::string::npos) << veltest::readTextFile(file);

    emit m_driver->RemovePrinters({"A"});
    ASSERT_TRUE(done("message Remove pinter done."));
    EXPECT_EQ(lineOf("A"), "") << veltest::readTextFile(file);
    EXPECT_EQ(lineOf("B"), kept);
    EXPECT_NE(queueOptions("B").find("ProxyType=Bluetooth"), std::string::npos);

    RecordingTools tools;
    // $2 is the name after "-x", so only the removal of Busy fails, with a message on stderr.
    recordLpadmin(tools, "[ \"$2\" = Busy ] && { echo 'lpadmin: Printer is busy' >&2; exit 1; }");
    emit m_driver->RemovePrinters({"Busy"});
    ASSERT_TRUE(done("message Remove pinter done.", 2));
    // A failed removal keeps the queue's option line.
    EXPECT_NE(lineOf("Busy"), "") << veltest::readTextFile(file);

    // B, then Busy: the last queues.
    emit m_driver->RemovePrinters({"B"});
    ASSERT_TRUE(done("message Remove pinter done.", 3));
    // Replaces the failing lpadmin with a plain pass-through, so Busy's second removal succeeds.
    tools.add("lpadmin", "exec " + lpadmin() + " \"$@\"");
    emit m_driver->RemovePrinters({"Busy"});
    ASSERT_TRUE(done("message Remove pinter done.", 4));
    EXPECT_TRUE(queues().empty());
    // With no queue left, the file must be empty, not keep Busy's line.
    EXPECT_EQ(veltest::readTextFile(file), "");
}

TEST_F(QueueManagerTest, FailedRemovalReachesTheWindowAndKeepsTheBridge)
{
    SimFolder folder;
    SimPrinter printer(folder, kAddr);
    queue("A", "socket://127.0.0.2:9100");
    queue(kQueue, uri(port(0)) + "/?snmp=false");
    // Starts the bridge straight through the manager for an existing queue on port(0), then waits
    // until it listens.
    m_manager->doAddPrinter(kQueue, "LV-730QF", kAddr, "127.0.0.1", port(0), 2);
    ASSERT_TRUE(waitUntil(
        [&] { return m_manager->bridge(kQueue) && m_manager->bridge(kQueue)->isListening(); }, 60000));
    RecordingTools tools;
    // Only the removal of kQueue fails, so A's removal still goes through in the same request.
    recordLpadmin(tools,
                  "[ \"$2\" = LV-730QF_BT_DDEE01 ] && { echo 'lpadmin: Printer is busy' >&2; exit 1; }");

    emit m_driver->RemovePrinters({"A", kQueue});
    ASSERT_TRUE(done("message Remove pinter done."));
    // The failed queue gets no "proxy remove", yet the request still ends with "done".
    EXPECT_EQ(m_recorder->emitted(),
              QStringList({QStringLiteral(
                               "(manager) proxy add LV-730QF_BT_DDEE01 LV-730QF AA:BB:CC:DD:EE:01 127.0.0.1 %1 2")
                               .arg(port(0)),
                           "message Remove pinter: A... OK", "proxy remove A",
                           "remove failed Remove pinter: LV-730QF_BT_DDEE01 failed: lpadmin: Printer is busy",
                           "message Remove pinter done."}));
    EXPECT_TRUE(m_recorder->shown(
        "remove failed Remove pinter: LV-730QF_BT_DDEE01 failed: lpadmin: Printer is busy"));
    EXPECT_TRUE(exists(kQueue));
    // The bridge is checked after the manager has had time, so a late removal would have shown.
    serveFor(300);
    ASSERT_NE(m_manager->bridge(kQueue), nullptr);
    EXPECT_TRUE(m_manager->bridge(kQueue)->isListening());
}

TEST_F(QueueManagerTest, RemovalWithTheSchedulerDownIsAFailure)
{
    queue("A", "socket://127.0.0.2:9100");
    // Saved so the case can point the worker at a socket that does not exist and restore the
    // server afterwards.
    const std::string server = std::getenv("CUPS_SERVER");
    // The worker asks the scheduler first in this case, and so takes this server.
    setenv("CUPS_SERVER", (cups().dir() + "/nothing.sock").c_str(), 1);
    emit m_driver->RemovePrinters({"A"});
    // The environment is restored before the assertion. A failed ASSERT returns at once and would
    // otherwise leave later cases without a scheduler.
    const bool finished = done("message Remove pinter done.");
    setenv("CUPS_SERVER", server.c_str(), 1);
    ASSERT_TRUE(finished);
    const QStringList emitted = m_recorder->emitted();
    // Exactly two: the removal failure and "done". No "proxy remove" is sent for A.
    ASSERT_EQ(emitted.size(), 2) << m_recorder->text();
    EXPECT_TRUE(emitted[0].startsWith("remove failed Remove pinter: A failed: lpadmin: "))
        << m_recorder->text();
    // The queue was never touched, so it still exists on the real server.
    EXPECT_TRUE(exists("A"));
}

// ---------------------------------------------------------------------------------------------
// Threads.

TEST_F(QueueManagerTest, RequestsRunOnTheWorkerOneAtATimeInTheOrderEmitted)
{
    RecordingTools tools;
    const std::string log = tools.dir() + "/order.log";
    // Each run logs "start" with its first two arguments, holds for 0.2 s, runs the real lpadmin
    // and then logs "end". Overlapping requests would show two starts before an end.
    tools.add("lpadmin", "echo \"start $1 $2\" >> " + log + "\nsleep 0.2\n" + lpadmin()
                             + " \"$@\"\nrc=$?\necho end >> " + log + "\nexit $rc");
    // Three requests are queued back to back. X does not exist, so its removal fails in lpadmin
    // but is still expected to report OK.
    emit m_driver->RemovePrinters({"X"});
    emit m_driver->InstallWifi("W", "LV-850MK", "127.0.0.2", 9100);
    emit m_driver->RemovePrinters({"W"});
    ASSERT_TRUE(done("message Remove pinter done.", 2));
    EXPECT_EQ(m_recorder->emitted(),
              QStringList({"message Remove pinter: X... OK", "proxy remove X", "message Remove pinter done.",
                           "success Add printer success.", "message Remove pinter: W... OK", "proxy remove W",
                           "message Remove pinter done."}));
    // Strict alternation of start and end, in emit order. The install shows as "-p W".
    EXPECT_EQ(veltest::readTextFile(log), "start -x X\nend\nstart -p W\nend\nstart -x W\nend\n");
}

TEST_F(QueueManagerTest, GuiThreadServesTimersWhileAToolRuns)
{
    RecordingTools tools;
    const std::string started = tools.dir() + "/started";
    const std::string ticked = tools.dir() + "/ticked";
    // lpadmin goes on only once the GUI thread has served a timer during its run.
    tools.add("lpadmin", "touch " + started + "\nfor i in $(seq 400); do [ -e " + ticked + " ] && exec "
                             + lpadmin()
                             + " \"$@\"; sleep 0.05; done\necho 'lpadmin: no timer was served' >&2\nexit 9");
    QTimer timer;
    // Every 20 ms the timer creates the ticked file, but only once the tool has created "started".
    // A tick from before the run therefore does not count.
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (QFile::exists(QString::fromStdString(started)))
            QFile(QString::fromStdString(ticked)).open(QIODevice::WriteOnly);
    });
    timer.start(20);
    emit m_driver->InstallWifi("W", "LV-730QF", "127.0.0.2", 9100);
    // The first event to reach the window must be the success. A blocked GUI thread would instead
    // let the tool time out and report a failure.
    ASSERT_TRUE(waitUntil([&] { return !m_recorder->window().isEmpty(); }, 60000));
    EXPECT_EQ(m_recorder->window(), QStringList({"success Add printer success."}));
}

// ---------------------------------------------------------------------------------------------
// The supported queues.

TEST_F(QueueManagerTest, SupportedQueuesByTheirMakeAndModel)
{
    // No queues at first. Then a raw queue without a PPD must still not be listed.
    EXPECT_TRUE(m_driver->GetMOPrinters().isEmpty());
    run({lpadmin(), "-p", "raw", "-E", "-v", "socket://127.0.0.2:9100"});
    EXPECT_TRUE(m_driver->GetMOPrinters().isEmpty());
    run({lpadmin(), "-p", "LV-730QF_BT_A1B2C3", "-E", "-v", uri(port(0)), "-m",
         ppd("LV-730QF")});
    run({lpadmin(), "-p", "shop", "-E", "-v", "socket://127.0.0.2:9100", "-m", ppd("LV-850MK")});
    QStringList found;
    // Only the two queues made with the driver's PPDs are expected, each with its make and model
    // and empty extra.
    for (const PrinterInfo& p : m_driver->GetMOPrinters()) {
        found << p.name + " / " + p.makeAndModel;
        EXPECT_TRUE(p.extra.isEmpty());
    }
    // Sorted because the order in which queues come back is not relied on.
    found.sort();
    EXPECT_EQ(found, QStringList({"LV-730QF_BT_A1B2C3 / LV-730QF Label Printer, 203 dpi",
                                  "shop / LV-850MK Label Printer, 300 dpi"}));
}

// ---------------------------------------------------------------------------------------------
// From the scan to the printed label, as the installer window drives it.

TEST_F(QueueManagerTest, ScannedPrinterIsVerifiedQueuedBridgedAndPrintsALabel)
{
    SimFolder folder;
    // The simulated printer starts unpaired with a PIN, so the whole pairing and verification path
    // runs.
    SimPrinter printer(folder, kAddr, {"--paired", "no", "--pin", "8462"});
    // Default pauses, as the installer runs them.
    m_driver->setTimings(PrinterDriver::Timings());
    MessageLog log;
    BluetoothSocketProxy link;
    QString address;
    // Keeps the last discovered address, which the scan must have filled before the queue name is
    // built.
    QObject::connect(&link, &BluetoothSocketProxy::DeviceDiscovered, &link,
                     [&](const QString&, const QString& found) { address = found; });
    bool scanned = false;
    QObject::connect(&link, &BluetoothSocketProxy::ScanFinished, &link, [&] { scanned = true; });
    emit link.Scan();
    ASSERT_TRUE(waitUntil([&] { return scanned; }));
    ASSERT_FALSE(address.isEmpty());

    // The window: queue name from the model and the address; the link closed once the queue
    // exists; the bridge's link state from the manager.
    const QString name = QStringLiteral("LV-730QF_BT_") + address.right(8).remove(':').toUpper();
    ASSERT_EQ(name, kQueue);
    // Queued, so the install is sent from the event loop after the verification handler returns,
    // as the window does it.
    QObject::connect(
        &link, &BluetoothSocketProxy::onBTVerified, &link,
        [&](const QString& verified, bool result) {
            if (result)
                emit m_driver->InstallBt(name, "LV-730QF", verified);
        },
        Qt::QueuedConnection);
    // Closes the installer's own link once the queue exists. The bridge can then open its own link
    // to the printer.
    QObject::connect(m_driver, &PrinterDriver::AddPrinterSuccess, &link, [&] { link.CloseBtSocket(); });
    int linkState = -1;
    QObject::connect(m_manager, &ProxyManager::sigPrinterStateChanged, &link,
                     [&](const QString& printerName, int state) {
                         if (printerName == name)
                             linkState = state;
                     });
    // When the link reports it is connecting, the window's next step is called, queued so it runs
    // outside the state-change emission.
    QObject::connect(
        &link, &BluetoothSocketProxy::onBTStateChanged, &link,
        [&](QBluetoothSocket::SocketState state) {
            if (state == QBluetoothSocket::SocketState::ConnectingState)
                link.exConnectTo();
        },
        Qt::QueuedConnection);

    link.doConnectTo(address);
    // State 1 reported by the manager for this queue is the point at which the flow is complete.
    // It may take up to 90 s.
    ASSERT_TRUE(waitUntil([&] { return linkState == 1; }, 90000)) << m_recorder->text();
    ASSERT_TRUE(m_manager->bridge(name)->isListening());
    // No other queue holds a port here, so the bridge takes the block's first one.
    EXPECT_EQ(deviceUri(kQueue), uri(port(0)) + "/?snmp=false");
    EXPECT_TRUE(log.contains("[BluetoothSocketProxy] CloseBtSocket"));

    // A test PDF in the simulated printer's work folder is printed through the new queue with the
    // real lp.
    const std::string pdf = folder.work() + "/label.pdf";
    ASSERT_TRUE(printcheck::writeTestPdf(pdf));
    const auto r = veltest::runProgram({RecordingTools::realTool("lp"), "-d", kQueue, pdf}, 30000);
    ASSERT_TRUE(r.ok()) << r.output;
    // Job 1 was the installer's own link with its model query; the bridge's link carries job 2.
    std::smatch label;
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::string& events = printer.out();
            // The capture is the path the simulated printer wrote the decoded label to.
            return std::regex_search(events, label, std::regex("job 2 label (\\S+)"));
        },
        90000))
        << printer.out() << cups().errorLogTail(30);
    QImage image(QString::fromStdString(label[1].str()));
    ASSERT_FALSE(image.isNull()) << label[1].str();
    // The label image is 4 × 203 = 812 dots by 6 × 203 = 1218 dots, a 4 by 6 inch label at the 203
    // dpi in this model's make and model.
    EXPECT_EQ(image.width(), 4 * 203);
    EXPECT_EQ(image.height(), 6 * 203);
    // The test page's black box, in dots from the top left of the label.
    const double dots = 203.0 / 72.0;
    // 432 points is 6 inches, the label height, so a top edge at 392 points up lies 40 points, 112
    // dots, from the top. Left 40 → 112, width 208 → 586 and height 172 → 484 dots, each truncated
    // by int().
    const QRect box(int(40 * dots), int((432 - 392) * dots), int(208 * dots), int(172 * dots));
    int black = 0;
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x)
            black += qGray(image.pixel(x, y)) < 128;
    // At least 99% of the box's pixels must be darker than mid-grey, allowing a little edge loss
    // in rendering.
    EXPECT_GT(black, int(0.99 * box.width() * box.height()));
    // The pairing PIN must never appear in the program's log output.
    EXPECT_FALSE(log.text().contains("8462"));
}

} // namespace

int main(int argc, char** argv)
{
    // Set before QApplication is built, so the suite runs without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
