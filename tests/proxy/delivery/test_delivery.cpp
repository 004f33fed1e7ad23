// Jobs from CUPS to the printer, end to end: a private scheduler with a proxied queue whose
// socket device is a bridge of the proxy manager, raw TSPL jobs of numbered labels printed
// with lp, and the printer simulator playing the Bluetooth printer. What the printer printed
// is read back from its label images, so every label is told by its number: a label lost,
// printed twice or out of place shows. In every case CUPS may call a job completed only once
// the printer has all of it, and the queue stays enabled and accepting.
#include "platform/simfolder/SimFolder.h"
#include "proxy/CupsJobWatch.h"
#include "proxy/JobSpool.h"
#include "proxy/ProxyConfig.h"
#include "proxy/ProxyManager.h"
#include "proxy/ProxyPrinter.h"
#include "tests/proxy/support/BridgeTestKit.h"
#include "tests/support/MessageLog.h"
#include "tests/support/PrivateCups.h"
#include "tests/support/NumberedPages.h"
#include "tests/support/RecordingTool.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using namespace bridgetest;
using veltest::MessageLog;
using veltest::RecordingTools;
using veltest::numbered::pageRange;

const char kAddress[] = "AA:BB:CC:DD:EE:0D";
constexpr int kLabels = 30;
// Labels at 600 dpi are about 4.6 KB, more than the bridge's least window: what it lets wait
// on a slow link is less than a label, so the count of labels printed twice or after a cancel
// says how much it let wait.
constexpr int kDpi = 600;
// Every printer here reads at a rate, a twentieth of a second's worth at a time, which is less
// than a label: it records each read at once, but for the bitmap's line end and the PRINT line
// after the last bitmap, which wait while it decodes that bitmap (tens of milliseconds).
constexpr char kAfterBitmap[] = "\r\nPRINT 1,1\r\n";
constexpr int kRecordLagMs = 500;
// A printer that takes a job in seconds.
constexpr long kFastRate = 20000;
// From CUPS's cancel to the bridge acting on it: the job watch's poll, the scheduler's answer
// and a busy machine's delays.
constexpr int kCancelSeenMs = 4 * CupsJobWatch::PollIntervalMs;
constexpr int kJobBoundMs = 240000;

// One private scheduler for the program: libcups keeps the server it first saw for the
// process. Under ctest every case is a program run of its own, with a scheduler of its own.
veltest::PrivateCups& scheduler()
{
    static veltest::PrivateCups instance;
    return instance;
}

class SchedulerEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { ASSERT_TRUE(scheduler().start()) << scheduler().lastError(); }
    void TearDown() override { scheduler().stop(); }
};

veltest::ProgramResult tool(const std::string& name, std::vector<std::string> args)
{
    args.insert(args.begin(), RecordingTools::realTool(name));
    return veltest::runProgram(args, 30000);
}

QByteArray tspl(int pages, int first = 1)
{
    return QByteArray::fromStdString(veltest::numbered::tsplJob(pages, first, kDpi));
}

// Offsets of the job's page starts ("SIZE" lines; the Base64 bitmaps hold no line ends).
std::vector<int> pageStarts(const QByteArray& job)
{
    std::vector<int> starts;
    for (int at = job.indexOf("\nSIZE "); at >= 0; at = job.indexOf("\nSIZE ", at + 1))
        starts.push_back(at + 1);
    return starts;
}

int smallestPage(const QByteArray& job)
{
    std::vector<int> starts = pageStarts(job);
    starts.push_back(job.size());
    int smallest = job.size();
    for (size_t i = 1; i < starts.size(); ++i)
        smallest = std::min(smallest, starts[i] - starts[i - 1]);
    return smallest;
}

QByteArray lastPage(const QByteArray& job)
{
    return job.mid(pageStarts(job).back());
}

// What the bridge lets wait on the link for a printer of this rate.
qint64 windowFor(qint64 bytesPerSecond)
{
    return std::clamp(bytesPerSecond * ProxyPrinter::LinkAheadMs / 1000, ProxyPrinter::MinLinkWindow,
                      ProxyPrinter::MaxLinkWindow);
}

std::vector<int> flat(const std::vector<std::vector<int>>& links)
{
    std::vector<int> all;
    for (const auto& link : links)
        all.insert(all.end(), link.begin(), link.end());
    return all;
}

// "link 1: 1-9, link 2: 9-30", runs of consecutive numbers shortened.
std::string describe(const std::vector<std::vector<int>>& links)
{
    std::ostringstream text;
    for (size_t n = 0; n < links.size(); ++n) {
        text << (n ? ", " : "") << "link " << n + 1 << ":";
        const std::vector<int>& labels = links[n];
        for (size_t i = 0; i < labels.size();) {
            size_t j = i;
            while (j + 1 < labels.size() && labels[j + 1] == labels[j] + 1)
                ++j;
            text << ' ' << labels[i];
            if (j > i)
                text << '-' << labels[j];
            i = j + 1;
        }
    }
    return text.str();
}

// Every label of first..last printed, in order on each link; a later link goes on from a
// label of the one before or the next, never leaving one out; at most maxTwice printed twice
// (those that were on their way when the link went), none three times.
::testing::AssertionResult resumedInOrder(const std::vector<std::vector<int>>& links, int first, int last,
                                          int maxTwice)
{
    const std::string shown = describe(links);
    int lastPrinted = first - 1;
    for (const auto& link : links) {
        if (link.empty())
            continue;
        for (size_t i = 1; i < link.size(); ++i)
            if (link[i] != link[i - 1] + 1)
                return ::testing::AssertionFailure() << "labels out of order on a link: " << shown;
        if (link.front() > lastPrinted + 1)
            return ::testing::AssertionFailure() << "label " << lastPrinted + 1 << " left out: " << shown;
        lastPrinted = std::max(lastPrinted, link.back());
    }
    std::map<int, int> times;
    for (int label : flat(links))
        ++times[label];
    int twice = 0;
    for (int page = first; page <= last; ++page) {
        if (times[page] == 0)
            return ::testing::AssertionFailure() << "label " << page << " never printed: " << shown;
        if (times[page] > 2)
            return ::testing::AssertionFailure()
                   << "label " << page << " printed " << times[page] << " times: " << shown;
        twice += times[page] == 2;
    }
    for (const auto& [label, count] : times)
        if (label < first || label > last)
            return ::testing::AssertionFailure() << count << " labels read " << label << ": " << shown;
    if (twice > maxTwice)
        return ::testing::AssertionFailure() << twice << " labels printed twice, at most " << maxTwice
                                             << " could have been on their way: " << shown;
    return ::testing::AssertionSuccess() << shown;
}

class DeliveryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scheduler().running());
        ASSERT_TRUE(m_dir.isValid());
        m_btDir = m_dir.path().toStdString() + "/bt";
        m_out = m_dir.path().toStdString() + "/out";
        QDir().mkpath(QString::fromStdString(m_btDir));
        qputenv("VEL_BT_SIM_DIR", m_btDir.c_str());
        velsim::rereadEnvironment();
        // The bridges' spool (the application's data folder) inside the case's folder.
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir.path() + "/data"));
        m_log = std::make_unique<MessageLog>();
        QObject::connect(&m_sampler, &QTimer::timeout, [this] {
            if (ProxyPrinter* printer = bridge())
                m_widest = std::max(m_widest, printer->linkWindow());
        });
        m_sampler.start(5);
    }

    void TearDown() override
    {
        stopManager();
        m_sampler.stop();
        if (HasFailure()) {
            for (const QString& line : m_log->lines())
                if (!line.startsWith("Transparent data length:"))
                    std::fprintf(stderr, "  log: %s\n", qPrintable(line));
            if (m_printer)
                std::fprintf(stderr, "printersim:\n%s\n", m_printer->output().c_str());
            std::fprintf(stderr, "cupsd error_log (tail):\n%s\n", scheduler().errorLogTail(40).c_str());
        }
        m_log.reset();
        m_printer.reset();
        if (!m_queue.empty()) {
            tool("cancel", {"-a", m_queue});
            tool("lpoptions", {"-x", m_queue});
            tool("lpadmin", {"-x", m_queue});
        }
        // The configuration is the process's one; the next case starts from an empty table.
        ProxyConfig* config = ProxyConfig::Instance();
        for (const PrinterConfigInfoPtr& record : config->GetAll())
            config->DelProxyConfig(record->printerName);
        qunsetenv("XDG_DATA_HOME");
        qunsetenv("VEL_BT_SIM_DIR");
        velsim::rereadEnvironment();
    }

    // The printer, its labels at kDpi; extra are further options (--off, a rate ...).
    void startPrinter(std::vector<std::string> extra = {})
    {
        extra.insert(extra.end(), {"--dpi", std::to_string(kDpi)});
        m_printer = std::make_unique<SimPrinter>();
        ASSERT_TRUE(m_printer->start(m_btDir, m_out, kAddress, extra)) << m_printer->output();
    }
    // SIGUSR1 switches the printer off, SIGUSR2 on.
    void power(int signal) { m_printer->signal(signal); }
    bool printerSaid(const std::string& text) { return m_printer->output().find(text) != std::string::npos; }

    // A queue as the queue manager makes it: its device the bridge's port, the proxy options.
    void proxiedQueue(const std::string& name)
    {
        m_port = freePort();
        const auto made = tool("lpadmin", {"-p", name, "-D", name, "-E", "-v",
                                           "socket://127.0.0.1:" + std::to_string(m_port) + "/?snmp=false"});
        ASSERT_TRUE(made.ok()) << made.output;
        m_queue = name;
        for (const std::string& option :
             {std::string("ProxyType=Bluetooth"), std::string("BluetoothMac=") + kAddress,
              "ProxyPort=" + std::to_string(m_port)}) {
            const auto set = tool("lpoptions", {"-p", name, "-o", option});
            ASSERT_TRUE(set.ok()) << set.output;
        }
    }

    // A manager as the program starts it; true once the queue's bridge listens.
    bool startManager()
    {
        m_manager = std::make_unique<ProxyManager>();
        m_manager->setTimings(200, 300);
        QObject::connect(m_manager.get(), &ProxyManager::sigPrinterStateChanged,
                         [this](const QString& name, int state) {
                             if (name.toStdString() == m_queue)
                                 m_states << state;
                         });
        m_manager->Start();
        return waitUntil([&] { return bridge() && bridge()->isListening(); });
    }
    // As at quit.
    void stopManager()
    {
        if (!m_manager)
            return;
        m_manager->Stop();
        m_manager.reset();
    }
    ProxyPrinter* bridge() const
    {
        return m_manager ? m_manager->bridge(QString::fromStdString(m_queue)) : nullptr;
    }
    bool linkUp() const { return !m_states.isEmpty() && m_states.last() == 1; }
    // The bridge holds the whole job, its sender waiting.
    bool heldWhole(const QByteArray& data)
    {
        return bridge() && bridge()->heldJobs() == 1 && bridge()->heldBytes() >= data.size();
    }

    // Prints a file raw with lp; the job id ("QUEUE-N").
    std::string print(const QByteArray& data)
    {
        const std::string path = m_dir.path().toStdString() + "/job-" + std::to_string(++m_jobFiles);
        std::ofstream(path, std::ios::binary).write(data.constData(), data.size());
        const auto r = tool("lp", {"-d", m_queue, "-o", "raw", path});
        EXPECT_TRUE(r.ok()) << r.output;
        const auto start = r.output.find("request id is ");
        return start == std::string::npos
                   ? std::string()
                   : r.output.substr(start + 14, r.output.find(' ', start + 14) - start - 14);
    }
    bool listed(const char* which, const std::string& job)
    {
        return tool("lpstat", {"-W", which, "-o", m_queue}).output.find(job + " ") != std::string::npos;
    }
    bool completed(const std::string& job) { return listed("completed", job); }

    // Serves events until check() holds, calling it (a CUPS tool's run) every stepMs.
    static bool waitPolling(const std::function<bool()>& check, int boundMs, int stepMs = 200)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            if (check())
                return true;
            if (clock.elapsed() >= boundMs)
                return false;
            serveFor(stepMs);
        }
    }

    // For ms, CUPS keeps the job active and never calls it completed.
    ::testing::AssertionResult stillActiveFor(const std::string& job, int ms)
    {
        QElapsedTimer clock;
        clock.start();
        do {
            if (completed(job))
                return ::testing::AssertionFailure()
                       << "CUPS called " << job << " completed after " << clock.elapsed() / 1000 << " s";
            if (!listed("not-completed", job))
                return ::testing::AssertionFailure()
                       << job << " left the active jobs after " << clock.elapsed() / 1000 << " s";
            serveFor(1000);
        } while (clock.elapsed() < ms);
        return ::testing::AssertionSuccess();
    }

    // The bytes of the printer's last link.
    QByteArray lastLink() const
    {
        const auto folders = veltest::numbered::numberedEntries(m_out, "job-", "");
        return folders.empty() ? QByteArray() : readFile(folders.back() + "/raw.bin");
    }

    // CUPS calls the job completed, and at the first sight of that the printer has read the
    // job's last page (its record may still lack what follows the last bitmap).
    ::testing::AssertionResult completesAfterItsEnd(const std::string& job, const QByteArray& data)
    {
        if (!waitPolling([&] { return completed(job); }, kJobBoundMs))
            return ::testing::AssertionFailure()
                   << job << " not completed within " << kJobBoundMs / 1000 << " s";
        const QByteArray seen = lastLink();
        const QByteArray end = lastPage(data);
        const QByteArray decoding = end.left(end.size() - int(sizeof kAfterBitmap - 1));
        const auto ended = [&] { return lastLink().endsWith(end); };
        if (seen.endsWith(end) || (seen.endsWith(decoding) && waitUntil(ended, kRecordLagMs)))
            return ::testing::AssertionSuccess();
        const bool later = waitUntil(ended, 30000);
        return ::testing::AssertionFailure()
               << "CUPS called " << job << " completed when the printer had recorded " << seen.size()
               << " bytes of its last link, "
               << (later ? std::to_string(lastLink().size() - seen.size()) + " short of the job's end"
                         : "and it never got the job's end");
    }

    ::testing::AssertionResult serving()
    {
        const std::string state = tool("lpstat", {"-p", m_queue}).output;
        const std::string accepting = tool("lpstat", {"-a", m_queue}).output;
        if (state.find("enabled") == std::string::npos || state.find("disabled") != std::string::npos)
            return ::testing::AssertionFailure() << "queue not enabled: " << state;
        if (accepting.find("accepting") == std::string::npos
            || accepting.find("not accepting") != std::string::npos)
            return ::testing::AssertionFailure() << "queue not accepting: " << accepting;
        return ::testing::AssertionSuccess();
    }

    int labelFiles() const
    {
        int files = 0;
        for (const auto& link : veltest::numbered::jobLabelFiles(m_out))
            files += int(link.size());
        return files;
    }
    // The PRINT lines the printer has received whole: a label each, its file written next.
    int printsReceived() const
    {
        int prints = 0;
        for (const std::string& folder : veltest::numbered::numberedEntries(m_out, "job-", ""))
            prints += readFile(folder + "/raw.bin").count("PRINT 1,1\r\n");
        return prints;
    }
    // The labels of each link, by number, once at least count have been printed and every
    // label received is there.
    std::vector<std::vector<int>> labelsOnceThere(int count)
    {
        waitUntil([&] {
            const int files = labelFiles();
            return files >= count && files == printsReceived();
        });
        std::string why;
        auto links = veltest::numbered::readJobs(m_out, &why);
        if (!why.empty())
            ADD_FAILURE() << why;
        return links;
    }

    QTemporaryDir m_dir{"/tmp/veldelivery-XXXXXX"};
    std::string m_btDir;
    std::string m_out;
    std::unique_ptr<SimPrinter> m_printer;
    std::string m_queue;
    int m_port = 0;
    int m_jobFiles = 0;
    std::unique_ptr<ProxyManager> m_manager;
    QList<int> m_states;
    // The widest window the bridge had, sampled as it runs.
    qint64 m_widest = 0;
    QTimer m_sampler;
    std::unique_ptr<MessageLog> m_log;
};

// The link goes mid-job and comes back: by the printer dropping it once a third of the way
// (it takes the next link at once), or by the printer switched off for a while.
struct LostLink
{
    const char* name;
    long bytesPerSecond;
    bool dropOnce;
    int offAfterLabels; // 0: not switched off
    int offForMs;
};

const LostLink kLostLinks[] = {
    {"DroppedOnce", kFastRate, true, 0, 0},
    {"SwitchedOffForFortySeconds", 4000, false, 8, 40000},
};

void PrintTo(const LostLink& c, std::ostream* os)
{
    *os << c.name;
}

class LostLinkTest : public DeliveryTest, public ::testing::WithParamInterface<LostLink>
{};

TEST_P(LostLinkTest, EveryLabelPrintsAndTheJobCompletesAfterTheLast)
{
    const LostLink& c = GetParam();
    const QByteArray data = tspl(kLabels);
    std::vector<std::string> options{"--bytes-per-second", std::to_string(c.bytesPerSecond)};
    if (c.dropOnce)
        options.insert(options.end(), {"--drop-once-after", std::to_string(data.size() / 3)});
    startPrinter(options);
    proxiedQueue(std::string("DLV_") + c.name);
    ASSERT_TRUE(startManager());
    ASSERT_TRUE(waitUntil([&] { return linkUp(); }));
    const std::string job = print(data);
    ASSERT_FALSE(job.empty());

    if (c.offAfterLabels) {
        ASSERT_TRUE(waitUntil([&] { return labelFiles() >= c.offAfterLabels; }, kJobBoundMs));
        power(SIGUSR1);
        ASSERT_TRUE(waitUntil([&] { return !linkUp(); }));
        const int printed = labelFiles();
        EXPECT_TRUE(stillActiveFor(job, c.offForMs));
        EXPECT_EQ(labelFiles(), printed) << "labels printed while the printer was off";
        EXPECT_TRUE(serving()) << "while the printer was off";
        power(SIGUSR2);
    }
    EXPECT_TRUE(completesAfterItsEnd(job, data));

    const auto links = labelsOnceThere(kLabels);
    if (c.dropOnce) {
        EXPECT_EQ(m_printer->job(1).size(), data.size() / 3) << "the first link was not dropped as asked";
    }
    EXPECT_GE(links.size(), 2u) << "the job went on one link: " << describe(links);
    // The window follows the printer's rate. The rate read from the link wavers around it: the
    // simulated link's count of what waits falls by a whole written chunk once the printer has
    // read its last byte, so a one-second sample can hold a window's worth more than was read.
    EXPECT_LE(m_widest, 3 * windowFor(c.bytesPerSecond));
    // What was on its way when the link went may print twice: the window's worth of labels and
    // one that was cut by the window's edge.
    EXPECT_TRUE(resumedInOrder(links, 1, kLabels, int(m_widest / smallestPage(data)) + 1));
    EXPECT_TRUE(serving());
}

INSTANTIATE_TEST_SUITE_P(Delivery, LostLinkTest, ::testing::ValuesIn(kLostLinks),
                         [](const ::testing::TestParamInfo<LostLink>& info) {
                             return std::string(info.param.name);
                         });

// CUPS's socket backend, its job sent, gives up after 90 s without a byte from the far end and
// calls the job completed: the bridge's back-channel bytes keep it waiting for the printer.
TEST_F(DeliveryTest, JobSentWhileThePrinterIsOffForLongerThanTheBackendWaitsIsHeldUntilItIsBack)
{
    startPrinter({"--off", "--bytes-per-second", std::to_string(kFastRate)});
    proxiedQueue("DLV_LONG_OFF");
    ASSERT_TRUE(startManager());
    const QByteArray data = tspl(kLabels);
    const std::string job = print(data);
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(waitUntil([&] { return heldWhole(data); }));
    EXPECT_TRUE(stillActiveFor(job, 100000));
    EXPECT_TRUE(serving()) << "while the printer was off";
    EXPECT_EQ(labelFiles(), 0);
    power(SIGUSR2);
    EXPECT_TRUE(completesAfterItsEnd(job, data));
    EXPECT_EQ(flat(labelsOnceThere(kLabels)), pageRange(1, kLabels));
    EXPECT_TRUE(serving());
}

// Cancelled in CUPS, the job stops within what the bridge let wait on the link and what went
// out before the bridge learnt of it; the printer starts the next job clean.
TEST_F(DeliveryTest, CancelledJobStopsWithinTheWindowAndTheNextJobPrintsRight)
{
    constexpr long kRate = 2000;
    startPrinter({"--bytes-per-second", std::to_string(kRate)});
    proxiedQueue("DLV_CANCEL");
    ASSERT_TRUE(startManager());
    ASSERT_TRUE(waitUntil([&] { return linkUp(); }));
    const QByteArray data = tspl(kLabels);
    const std::string job = print(data);
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(waitUntil([&] { return labelFiles() >= 3; }, kJobBoundMs));

    const auto cancelled = tool("cancel", {job});
    ASSERT_TRUE(cancelled.ok()) << cancelled.output;
    const int atCancel = labelFiles();
    const int statesAtCancel = m_states.size();
    // The bridge drops the job and restarts the link; the printer ends the first one once it
    // has read what was in it.
    ASSERT_TRUE(waitUntil([&] { return bridge()->heldJobs() == 0; })) << "the cancelled job is still held";
    EXPECT_TRUE(waitUntil([&] { return m_states.mid(statesAtCancel).contains(0) && linkUp(); }))
        << "the link was not restarted";
    EXPECT_TRUE(waitUntil([&] { return printerSaid("job 1 done") || printerSaid("job 1 failed"); }))
        << "the printer's first link goes on";
    const int afterCancel = labelFiles() - atCancel;
    EXPECT_LE(m_widest, 3 * windowFor(kRate)); // as in the lost-link cases
    // What may still print: the labels whose ends lie in what waited on the link and in what
    // the printer took before the bridge learnt of the cancel.
    const qint64 mayWait = m_widest + kRate * kCancelSeenMs / 1000;
    EXPECT_LE(afterCancel, int(mayWait / smallestPage(data)) + 1)
        << atCancel << " labels when CUPS had the cancel; the window was " << m_widest << " bytes";

    const QByteArray next = tspl(3, 101);
    const std::string nextJob = print(next);
    ASSERT_FALSE(nextJob.empty());
    EXPECT_TRUE(completesAfterItsEnd(nextJob, next));
    auto links = labelsOnceThere(atCancel + afterCancel + 3);
    ASSERT_FALSE(links.empty());
    const std::vector<int> first = links.front();
    EXPECT_EQ(first, pageRange(1, int(first.size()))) << describe(links);
    EXPECT_EQ(int(first.size()), atCancel + afterCancel) << describe(links);
    links.erase(links.begin());
    EXPECT_EQ(flat(links), pageRange(101, 103)) << describe(links);
    EXPECT_TRUE(serving());
}

// At quit the bridge keeps the job it holds in its spool: the job is its responsibility then,
// and CUPS may call it completed. The next start delivers it and empties the spool.
TEST_F(DeliveryTest, JobHeldWhenTheBridgeStopsIsCompletedAndDeliveredByTheNextStart)
{
    startPrinter({"--off", "--bytes-per-second", std::to_string(kFastRate)});
    proxiedQueue("DLV_STOP");
    ASSERT_TRUE(startManager());
    const QByteArray data = tspl(kLabels);
    const std::string job = print(data);
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(waitUntil([&] { return heldWhole(data); }));
    EXPECT_TRUE(stillActiveFor(job, 2000));

    stopManager();
    EXPECT_TRUE(waitPolling([&] { return completed(job); }, 60000))
        << "not completed once the bridge stopped";
    JobSpool spool;
    const QList<JobSpool::Entry> kept = spool.jobsOf(QString::fromStdString(m_queue));
    ASSERT_EQ(kept.size(), 1) << spool.folder().toStdString();
    QByteArray stored;
    EXPECT_TRUE(spool.load(kept.first(), stored));
    EXPECT_TRUE(stored == data) << stored.size() << " bytes kept of " << data.size();

    power(SIGUSR2);
    ASSERT_TRUE(startManager());
    EXPECT_TRUE(waitUntil([&] { return labelFiles() >= kLabels && bridge()->heldJobs() == 0; }, kJobBoundMs));
    EXPECT_EQ(flat(labelsOnceThere(kLabels)), pageRange(1, kLabels));
    EXPECT_TRUE(
        QDir(spool.folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty())
        << "left in " << spool.folder().toStdString();
    EXPECT_TRUE(serving());
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    ::testing::AddGlobalTestEnvironment(new SchedulerEnvironment);
    return RUN_ALL_TESTS();
}
