// The job watch against a private scheduler: raw queues whose socket device is a listener of
// the test, which holds the backend's connection as a bridge does, so that the job stays
// processing until the case lets it complete or ends it with the real CUPS tools.
#include "proxy/CupsJobWatch.h"
#include "tests/support/EventWait.h"
#include "tests/support/Loopback.h"
#include "tests/support/PrivateCups.h"
#include "tests/support/SignalLog.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cups/cups.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

namespace
{

using veltest::runProgram;
using veltest::serveFor;
using veltest::waitUntil;

constexpr int kBoundMs = 20000;
// Longest a destructor or stop() may take: the worker wakes at once, a request in progress
// gives up within a socket step.
constexpr int kJoinBoundMs = 2000;

// The printer end of a queue: a listener on 127.0.0.1 that takes the backend's connection and
// keeps it open until told to finish the job.
class Printer
{
public:
    ~Printer()
    {
        if (m_client >= 0)
            ::close(m_client);
    }
    int port() const { return m_listener.port(); }
    bool connected()
    {
        if (m_client < 0)
            m_client = m_listener.accept(0, SOCK_NONBLOCK);
        return m_client >= 0;
    }
    // Reads the job to its end (the backend shuts its side when all is sent) and closes, as a
    // printer that has it all.
    bool finish()
    {
        char buffer[4096];
        const bool ended = waitUntil([&] {
            const ssize_t n = ::read(m_client, buffer, sizeof buffer);
            return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
        });
        ::close(m_client);
        m_client = -1;
        return ended;
    }

private:
    veltest::LoopbackListener m_listener;
    int m_client = -1;
};

// The signals of one watch, in order.
struct Seen : veltest::SignalLog
{
    explicit Seen(CupsJobWatch& watch)
    {
        record(&watch, &CupsJobWatch::jobFound, [](int id) { return QStringLiteral("found %1").arg(id); });
        record(&watch, &CupsJobWatch::jobCancelled,
               [](int id) { return QStringLiteral("cancelled %1").arg(id); });
    }
    std::vector<int> found() const { return jobs("found "); }
    std::vector<int> cancelled() const { return jobs("cancelled "); }

private:
    std::vector<int> jobs(const QString& kind) const
    {
        std::vector<int> ids;
        for (const QString& event : starting(kind))
            ids.push_back(event.mid(kind.size()).toInt());
        return ids;
    }
};

class JobWatchTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Under ctest every case is a test of its own, all on the one scheduler of a fixture
        // (SHARED_CUPSD); each case has queues of its own names.
        s_cups = std::make_unique<veltest::PrivateCups>();
        ASSERT_TRUE(s_cups->shared().start()) << s_cups->lastError();
        s_dir = std::make_unique<QTemporaryDir>("/tmp/veljobwatch-XXXXXX");
        ASSERT_TRUE(s_dir->isValid());
        std::ofstream(jobFile()) << std::string(8192, 'x');
    }
    static void TearDownTestSuite()
    {
        s_dir.reset();
        s_cups.reset();
    }
    void SetUp() override { ASSERT_TRUE(s_cups && s_cups->running()) << "no private cupsd"; }
    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "---- cupsd error_log (tail) ----\n" << s_cups->errorLogTail(60) << "\n";
        for (const auto& queue : m_queues)
            runProgram({"lpadmin", "-x", queue}, 30000);
    }

    static std::string jobFile() { return s_dir->path().toStdString() + "/job.prn"; }

    // A raw queue, named after the case, whose device is the printer.
    std::string addQueue(const Printer& printer)
    {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("jw_") + test->test_suite_name() + "_" + test->name();
        for (char& c : name)
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        m_queues.push_back(name);
        const auto r = runProgram({"lpadmin", "-p", name, "-E", "-v",
                                   "socket://127.0.0.1:" + std::to_string(printer.port()) + "/?snmp=false"},
                                  30000);
        EXPECT_TRUE(r.ok()) << r.error << r.output;
        return name;
    }

    // Sends the job file raw and returns its id, 0 on failure.
    int print(const std::string& queue)
    {
        const auto r = runProgram({"lp", "-d", queue, "-o", "raw", jobFile()}, 30000);
        std::smatch m;
        if (!r.ok() || !std::regex_search(r.output, m, std::regex("request id is \\S+-(\\d+)"))) {
            ADD_FAILURE() << "lp: " << r.error << r.output;
            return 0;
        }
        return std::stoi(m[1]);
    }

    // A job that the printer holds, processing.
    int heldJob(const std::string& queue, Printer& printer)
    {
        const int id = print(queue);
        EXPECT_TRUE(waitUntil([&] { return printer.connected(); }, kBoundMs))
            << "the backend did not connect";
        return id;
    }

    static ipp_jstate_t jobState(const std::string& queue, int id)
    {
        cups_job_t* jobs = nullptr;
        const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
        ipp_jstate_t state = IPP_JSTATE_PENDING;
        for (int i = 0; i < n; ++i)
            if (jobs[i].id == id)
                state = jobs[i].state;
        cupsFreeJobs(n, jobs);
        return state;
    }

    static int msToDestroy(std::unique_ptr<CupsJobWatch>& watch)
    {
        QElapsedTimer clock;
        clock.start();
        watch.reset();
        return static_cast<int>(clock.elapsed());
    }

    static std::unique_ptr<veltest::PrivateCups> s_cups;
    static std::unique_ptr<QTemporaryDir> s_dir;
    std::vector<std::string> m_queues;
};

std::unique_ptr<veltest::PrivateCups> JobWatchTest::s_cups;
std::unique_ptr<QTemporaryDir> JobWatchTest::s_dir;

// However the held job ends in CUPS, the watch reports it once, with its id.
struct EndCase
{
    const char* name;
    std::vector<std::string> end; // the command; "{id}" and "{queue}" are filled in
    bool watchFirst;              // watch() before the job is sent: the watch keeps looking
    bool watchTwice;              // a second watch() replaces the first: still one report
};

void PrintTo(const EndCase& c, std::ostream* os)
{
    *os << c.name;
}

class JobEnd : public JobWatchTest, public ::testing::WithParamInterface<EndCase>
{};

TEST_P(JobEnd, IsReportedOnce)
{
    const EndCase& c = GetParam();
    Printer printer;
    ASSERT_NE(0, printer.port());
    const std::string queue = addQueue(printer);
    CupsJobWatch watch(QString::fromStdString(queue));
    Seen seen(watch);
    if (c.watchFirst)
        watch.watch();
    const int id = heldJob(queue, printer);
    ASSERT_NE(0, id);
    if (!c.watchFirst)
        watch.watch();
    ASSERT_TRUE(waitUntil([&] { return !seen.found().empty(); }, kBoundMs)) << "job " << id << " not found";
    if (c.watchTwice) {
        watch.watch();
        ASSERT_TRUE(waitUntil([&] { return seen.found().size() == 2; }, kBoundMs)) << "job not found again";
    }
    EXPECT_EQ(id, seen.found().back());
    EXPECT_EQ(id, watch.jobId());

    std::vector<std::string> command;
    for (const auto& arg : c.end)
        command.push_back(arg == "{id}" ? std::to_string(id) : arg == "{queue}" ? queue : arg);
    const auto r = runProgram(command, 30000);
    ASSERT_TRUE(r.ok()) << r.error << r.output;
    ASSERT_TRUE(waitUntil([&] { return !seen.cancelled().empty(); }, kBoundMs)) << "no jobCancelled";
    EXPECT_EQ(std::vector<int>{id}, seen.cancelled());
    serveFor(8 * CupsJobWatch::PollIntervalMs);
    EXPECT_EQ(1u, seen.cancelled().size());
}

INSTANTIATE_TEST_SUITE_P(
    Cups, JobEnd,
    ::testing::Values(EndCase{"Cancel", {"cancel", "{id}"}, false, false},
                      EndCase{"CancelWatchedTwice", {"cancel", "{id}"}, false, true},
                      EndCase{"PurgeWatchedBeforeItStarts", {"cancel", "-x", "{id}"}, true, false},
                      EndCase{"QueueRemoved", {"lpadmin", "-x", "{queue}"}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JobWatchTest, JobThatCompletesIsNotReported)
{
    Printer printer;
    const std::string queue = addQueue(printer);
    CupsJobWatch watch(QString::fromStdString(queue));
    Seen seen(watch);
    const int id = heldJob(queue, printer);
    ASSERT_NE(0, id);
    watch.watch();
    ASSERT_TRUE(waitUntil([&] { return !seen.found().empty(); }, kBoundMs));
    ASSERT_TRUE(printer.finish()) << "the backend did not end the job";
    ASSERT_TRUE(waitUntil([&] { return jobState(queue, id) == IPP_JSTATE_COMPLETED; }, kBoundMs))
        << "state " << jobState(queue, id);
    serveFor(8 * CupsJobWatch::PollIntervalMs);
    EXPECT_TRUE(seen.cancelled().empty());
}

// After stop() nothing of that watch arrives, not even a report the worker had already sent
// on its way when stop() came (the event loop has not run in between).
class StopBeforeReport : public JobWatchTest, public ::testing::WithParamInterface<bool>
{};

TEST_P(StopBeforeReport, SilencesTheWatch)
{
    const bool cancelFirst = GetParam();
    constexpr int kPollMs = 50;
    Printer printer;
    const std::string queue = addQueue(printer);
    CupsJobWatch watch(QString::fromStdString(queue), nullptr, kPollMs);
    Seen seen(watch);
    const int id = heldJob(queue, printer);
    ASSERT_NE(0, id);
    watch.watch();
    ASSERT_TRUE(waitUntil([&] { return watch.jobId() == id; }, kBoundMs));
    if (!cancelFirst)
        watch.stop();
    const auto r = runProgram({"cancel", std::to_string(id)}, 30000);
    ASSERT_TRUE(r.ok()) << r.error << r.output;
    if (cancelFirst) {
        // Without serving events: the worker sees the state within a few polls.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
        while (jobState(queue, id) != IPP_JSTATE_CANCELED && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(IPP_JSTATE_CANCELED, jobState(queue, id));
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * kPollMs));
        QElapsedTimer clock;
        clock.start();
        watch.stop();
        EXPECT_LT(clock.elapsed(), kJoinBoundMs);
    }
    EXPECT_EQ(0, watch.jobId());
    serveFor(1000);
    EXPECT_TRUE(seen.cancelled().empty());
}

INSTANTIATE_TEST_SUITE_P(Cups, StopBeforeReport, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AfterTheCancel" : "BeforeTheCancel"; });

// Whatever the worker is doing, the watch reports nothing it should not and its destructor
// returns at once.
enum class Setting
{
    IdleQueue,
    NoSuchQueue,
    SchedulerDown,
    JustStarted,
    PollingHeldJob
};

const char* settingName(Setting s)
{
    switch (s) {
    case Setting::IdleQueue:
        return "IdleQueue";
    case Setting::NoSuchQueue:
        return "NoSuchQueue";
    case Setting::SchedulerDown:
        return "SchedulerDown";
    case Setting::JustStarted:
        return "JustStarted";
    case Setting::PollingHeldJob:
        return "PollingHeldJob";
    }
    return "";
}

void PrintTo(Setting s, std::ostream* os)
{
    *os << settingName(s);
}

class WatchEnd : public JobWatchTest, public ::testing::WithParamInterface<Setting>
{};

TEST_P(WatchEnd, DestructorJoinsPromptly)
{
    const Setting setting = GetParam();
    Printer printer;
    const std::string queue = addQueue(printer);
    int id = 0;
    if (setting == Setting::JustStarted || setting == Setting::PollingHeldJob) {
        id = heldJob(queue, printer);
        ASSERT_NE(0, id);
    }
    const QByteArray server = qgetenv("CUPS_SERVER");
    if (setting == Setting::SchedulerDown)
        qputenv("CUPS_SERVER", QByteArray::fromStdString(s_cups->dir() + "/nothing.sock"));

    auto watch = std::make_unique<CupsJobWatch>(
        QString::fromStdString(setting == Setting::NoSuchQueue ? queue + "_missing" : queue));
    Seen seen(*watch);
    watch->watch();
    if (setting == Setting::PollingHeldJob) {
        ASSERT_TRUE(waitUntil([&] { return seen.found() == std::vector<int>{id}; }, kBoundMs));
    } else if (setting != Setting::JustStarted) {
        serveFor(1500);
    }
    qputenv("CUPS_SERVER", server);

    EXPECT_TRUE(seen.cancelled().empty());
    if (setting != Setting::PollingHeldJob && setting != Setting::JustStarted) {
        EXPECT_TRUE(seen.found().empty());
    }
    EXPECT_LT(msToDestroy(watch), kJoinBoundMs);
}

INSTANTIATE_TEST_SUITE_P(Cups, WatchEnd,
                         ::testing::Values(Setting::IdleQueue, Setting::NoSuchQueue, Setting::SchedulerDown,
                                           Setting::JustStarted, Setting::PollingHeldJob),
                         [](const auto& info) { return std::string(settingName(info.param)); });

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
