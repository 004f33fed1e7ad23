/*
 * Turns SIGTERM, SIGHUP and SIGINT into an event-loop quit through a self-pipe: the handler writes
 * the signal number as one byte, and a notifier on the read end, owned by the application object,
 * reads it and calls quit(). A repeat install() returns true at once.
 */
#include "app/shell/QuitOnSignal.h"

#include "app/shell/LogCategories.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QtDebug>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {
int writeFd = -1;
bool quitRequested = false;

// Only async-signal-safe calls here: one byte down the pipe, the loop does the rest.
void onTerminatingSignal(int signo)
{
    // Saved and restored so the interrupted code never sees errno changed by write.
    const int saved = errno;
    const char byte = char(signo);
    [[maybe_unused]] const ssize_t n = ::write(writeFd, &byte, 1);
    errno = saved;
}
} // namespace

void QuitOnSignal::quit()
{
    quitRequested = true;
    QCoreApplication::quit();
}

bool QuitOnSignal::requested()
{
    return quitRequested;
}

bool QuitOnSignal::install()
{
    if (writeFd >= 0)
        return true;
    int fds[2];
    // Non-blocking, so a full pipe fails the handler's write instead of hanging it.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        qCWarning(lcShell, "Cannot watch for termination signals: %s", strerror(errno));
        return false;
    }
    writeFd = fds[1];
    new QuitOnSignal(fds[0]);

    struct sigaction action = {};
    action.sa_handler = onTerminatingSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    bool ok = true;
    for (int signo : {SIGTERM, SIGHUP, SIGINT})
        ok = ::sigaction(signo, &action, nullptr) == 0 && ok;
    return ok;
}

QuitOnSignal::QuitOnSignal(int readFd)
    : QObject(QCoreApplication::instance()), m_readFd(readFd),
      m_notifier(new QSocketNotifier(readFd, QSocketNotifier::Read, this))
{
    connect(m_notifier, &QSocketNotifier::activated, this, &QuitOnSignal::onSignal);
}

void QuitOnSignal::onSignal()
{
    char bytes[16];
    // Drains up to 16 queued signal bytes at once; only the first is logged.
    const ssize_t n = ::read(m_readFd, bytes, sizeof bytes);
    if (n <= 0)
        return;
    qCInfo(lcShell, "Signal %d received: quitting.", int(bytes[0]));
    quit();
}
