#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

// Watches the job a proxied queue is processing, so that the bridge can drop a job the user
// cancels in CUPS while it still holds the job's backend. The scheduler is asked on a worker
// thread of the watch's own, with a connection of that thread's own (libcups keeps per-thread
// state), so the GUI thread never waits for it. The scheduler is the one the environment
// names (CUPS_SERVER), as for every CUPS call of the program. Lives on the GUI thread.
class CupsJobWatch : public QObject
{
    Q_OBJECT
public:
    static constexpr int PollIntervalMs = 250;

    explicit CupsJobWatch(const QString& queueName, QObject* parent = nullptr,
                          int pollIntervalMs = PollIntervalMs);
    ~CupsJobWatch() override;

    // Starts watching the job the queue processes now (the one whose backend just connected),
    // in place of any earlier one. The job is looked up on the worker, on every poll until one
    // processes or the find limit has passed.
    void watch();
    // Stops watching (the job was delivered or dropped) and joins the worker: no signal of
    // the earlier watch comes after this returns.
    void stop();
    // The job found, 0 while none (set as jobFound is emitted).
    int jobId() const { return m_jobId; }

signals:
    // The watched job was cancelled or aborted in CUPS, or it left the scheduler's job list
    // while it processed. Once per watch.
    void jobCancelled(int jobId);
    // The job the watch found processing (for the log).
    void jobFound(int jobId);

private:
    // How long watch() looks for a processing job before it gives up.
    static constexpr int FindLimitMs = 10000;

    void run(quint64 generation);
    // Runs fn on the GUI thread unless the watch of generation has been stopped by then.
    template <typename Fn>
    void post(quint64 generation, Fn fn);
    // Waits up to ms; false once stop() has asked the worker to end.
    bool pause(int ms);

    const QByteArray m_queue;
    const int m_pollIntervalMs;
    int m_jobId = 0;
    // Counts watch() and stop() calls on the GUI thread; a result of an earlier watch that is
    // still queued finds it changed and is dropped.
    quint64 m_generation = 0;

    std::thread m_worker;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    // Read also by libcups's timeout callback on the worker, so that a request in progress
    // ends promptly on stop().
    std::atomic<bool> m_stopping{false};
};
