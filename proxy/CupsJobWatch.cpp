#include "proxy/CupsJobWatch.h"

#include "app/shell/LogCategories.h"

#include <QDebug>
#include <QMetaObject>

#include <cups/cups.h>

#include <chrono>

#include <signal.h>

namespace
{

// A request waits on the scheduler's socket in steps of this long, so that stop() need not
// wait for a slow scheduler's answer.
constexpr double kSocketStepSeconds = 0.1;
constexpr int kConnectTimeoutMs = 5000;

enum class JobState
{
    Unknown,
    Active,
    Done,
    Cancelled,
    Gone
};

// libcups's timeout callback: keep waiting for the scheduler unless the worker is to end.
int keepWaiting(http_t*, void* stopping)
{
    return static_cast<std::atomic<bool>*>(stopping)->load() ? 0 : 1;
}

// A connection of the calling thread's own to the scheduler that the environment names
// (cupsServer() may be a Unix socket path, which httpConnect2 takes as well).
http_t* connectScheduler(std::atomic<bool>* stopping)
{
    // cupsServer() first: a "host:port" server sets the port that ippPort() returns.
    const char* server = cupsServer();
    const int port = ippPort();
    http_t* http =
        httpConnect2(server, port, nullptr, AF_UNSPEC, cupsEncryption(), 1, kConnectTimeoutMs, nullptr);
    if (http)
        httpSetTimeout(http, kSocketStepSeconds, keepWaiting, stopping);
    return http;
}

// The job the queue processes, 0 when none does or the scheduler does not answer.
int processingJob(http_t* http, const char* queue)
{
    cups_job_t* jobs = nullptr;
    const int count = cupsGetJobs2(http, &jobs, queue, 0, CUPS_WHICHJOBS_ACTIVE);
    int id = 0;
    for (int i = 0; i < count && !id; ++i) {
        if (jobs[i].state == IPP_JSTATE_PROCESSING)
            id = jobs[i].id;
    }
    cupsFreeJobs(count, jobs);
    return id;
}

JobState jobState(http_t* http, int id)
{
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/jobs/%d", id);
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "job-state");
    ipp_t* response = cupsDoRequest(http, request, "/");
    if (!response)
        return JobState::Unknown;
    JobState result = JobState::Unknown;
    if (ippGetStatusCode(response) == IPP_STATUS_ERROR_NOT_FOUND) {
        result = JobState::Gone;
    } else if (ipp_attribute_t* attr = ippFindAttribute(response, "job-state", IPP_TAG_ENUM)) {
        switch (static_cast<ipp_jstate_t>(ippGetInteger(attr, 0))) {
        case IPP_JSTATE_CANCELED:
        case IPP_JSTATE_ABORTED:
            result = JobState::Cancelled;
            break;
        case IPP_JSTATE_COMPLETED:
            result = JobState::Done;
            break;
        default:
            result = JobState::Active;
        }
    }
    ippDelete(response);
    return result;
}

} // namespace

CupsJobWatch::CupsJobWatch(const QString& queueName, QObject* parent, int pollIntervalMs)
    : QObject(parent), m_queue(queueName.toUtf8()), m_pollIntervalMs(pollIntervalMs)
{}

CupsJobWatch::~CupsJobWatch()
{
    stop();
}

void CupsJobWatch::watch()
{
    stop();
    m_worker = std::thread(&CupsJobWatch::run, this, m_generation);
}

void CupsJobWatch::stop()
{
    ++m_generation;
    m_jobId = 0;
    if (!m_worker.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_worker.join();
    m_stopping = false;
}

template <typename Fn>
void CupsJobWatch::post(quint64 generation, Fn fn)
{
    QMetaObject::invokeMethod(
        this,
        [this, generation, fn] {
            if (generation == m_generation)
                fn();
        },
        Qt::QueuedConnection);
}

bool CupsJobWatch::pause(int ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return !m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopping.load(); });
}

// The worker: finds the queue's processing job, then polls its state until it ends.
void CupsJobWatch::run(quint64 generation)
{
    // libcups writes without MSG_NOSIGNAL: a scheduler that went away between two polls must
    // fail the request, not end the program. Blocked here, the signal stays with this thread.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    const auto findUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(FindLimitMs);
    http_t* http = nullptr;
    int id = 0;
    do {
        if (!http)
            http = connectScheduler(&m_stopping);
        if (http && !id) {
            id = processingJob(http, m_queue.constData());
            if (id) {
                post(generation, [this, id] {
                    m_jobId = id;
                    qCDebug(lcProxy, "Job watch: queue %s processing job %d", m_queue.constData(), id);
                    emit jobFound(id);
                });
            }
        } else if (http) {
            const JobState state = jobState(http, id);
            if (state == JobState::Cancelled || state == JobState::Gone) {
                post(generation, [id, gone = state == JobState::Gone, this] {
                    qCDebug(lcProxy, "Job watch: job %d %s", id, gone ? "gone from CUPS" : "cancelled in CUPS");
                    emit jobCancelled(id);
                });
                break;
            }
            if (state == JobState::Done)
                break;
        }
        if (!id && std::chrono::steady_clock::now() >= findUntil)
            break;
    } while (pause(m_pollIntervalMs));
    if (http)
        httpClose(http);
}
