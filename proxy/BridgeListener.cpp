#include "proxy/BridgeListener.h"

#include "app/shell/LogCategories.h"
#include "proxy/LoopbackListen.h"
#include "proxy/PeerUid.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTimer>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace
{

// Clients that wait in the kernel until the current one is done.
constexpr int kListenBacklog = 8;
// At most this much per notification, so that one fast client cannot hold the GUI thread.
constexpr qint64 kReadPerPass = 256 * 1024;
constexpr int kAcceptRetryMs = 1000;
// How often a client that has sent its last byte is checked for a reset.
constexpr int kResetCheckMs = 250;
// Connections refused in one notification at most; the rest wait for the next round.
constexpr int kAcceptPerPass = 16;

QHostAddress peerOf(int fd)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return QHostAddress();
    return QHostAddress(reinterpret_cast<const sockaddr*>(&peer));
}

QString endOf(int fd)
{
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return QStringLiteral("?");
    return QStringLiteral("%1:%2")
        .arg(QHostAddress(reinterpret_cast<const sockaddr*>(&peer)).toString())
        .arg(ntohs(peer.sin_port));
}

QString userName(uid_t uid)
{
    const passwd* entry = ::getpwuid(uid);
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QStringLiteral("?");
}

QAbstractSocket::SocketError acceptErrorOf(int error)
{
    switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return QAbstractSocket::SocketResourceError;
    default:
        return QAbstractSocket::UnknownSocketError;
    }
}

// Closing after this sends a reset, not a FIN: the peer cannot take the job as delivered.
void setAbortive(int fd)
{
    const linger abortive{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

} // namespace

BridgeListener::BridgeListener(quint16 port, QObject* parent) : QObject(parent), m_port(port)
{
    m_keepAlive = new QTimer(this);
    m_keepAlive->setInterval(KeepAliveIntervalMs);
    connect(m_keepAlive, &QTimer::timeout, this, &BridgeListener::keepAlive);
    m_acceptRetry = new QTimer(this);
    m_acceptRetry->setSingleShot(true);
    m_acceptRetry->setInterval(kAcceptRetryMs);
    connect(m_acceptRetry, &QTimer::timeout, this, &BridgeListener::updateNotifiers);
    m_resetCheck = new QTimer(this);
    m_resetCheck->setInterval(kResetCheckMs);
    connect(m_resetCheck, &QTimer::timeout, this, &BridgeListener::checkReset);
    m_firstByte = new QTimer(this);
    m_firstByte->setSingleShot(true);
    m_firstByte->setInterval(FirstByteTimeoutMs);
    connect(m_firstByte, &QTimer::timeout, this, &BridgeListener::firstByteTimedOut);
    m_cupsUser = peeruid::cupsUser();
}

BridgeListener::~BridgeListener()
{
    close();
}

bool BridgeListener::listen(QString* reason)
{
    if (isListening())
        return true;
    m_listenFd = loopback::listenLoopback(m_port, ClientReceiveBuffer, kListenBacklog, reason);
    if (m_listenFd < 0)
        return false;
    m_acceptNotifier = new QSocketNotifier(m_listenFd, QSocketNotifier::Read, this);
    connect(m_acceptNotifier, &QSocketNotifier::activated, this, &BridgeListener::accept);
    updateNotifiers();
    return true;
}

void BridgeListener::close()
{
    dropClient(true);
    delete m_acceptNotifier;
    m_acceptNotifier = nullptr;
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
    }
}

void BridgeListener::setReading(bool on)
{
    m_reading = on;
    updateNotifiers();
}

void BridgeListener::setKeepAliveInterval(int ms)
{
    m_keepAlive->setInterval(ms);
}

void BridgeListener::setFirstByteTimeout(int ms)
{
    m_firstByte->setInterval(ms);
}

// CUPS runs the socket backend as its User, or as root (a backend only root may run). This
// program's own user counts too: a scheduler the user runs (as tests do) runs backends as that
// user, and the program's own tools and tests send their jobs themselves.
bool BridgeListener::allowsPeer(uid_t uid) const
{
    return uid == 0 || uid == ::geteuid() || (m_cupsUser && uid == *m_cupsUser);
}

void BridgeListener::updateNotifiers()
{
    if (m_acceptNotifier)
        m_acceptNotifier->setEnabled(!hasClient() && !m_acceptRetry->isActive());
    if (m_readNotifier)
        m_readNotifier->setEnabled(m_reading && !m_atEnd);
}

void BridgeListener::accept()
{
    for (int pass = 0; pass < kAcceptPerPass; ++pass) {
        if (hasClient() || m_listenFd < 0) {
            updateNotifiers();
            return;
        }
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED)
                return;
            qCWarning(lcProxy) << "accept:" << std::strerror(error);
            // Out of descriptors or memory: try again a little later rather than spin.
            m_acceptRetry->start();
            updateNotifiers();
            emit acceptFailed(acceptErrorOf(error));
            return;
        }
        if (!admit(fd))
            continue; // the next one waiting may be a backend
        m_clientFd = fd;
        m_peer = peerOf(fd);
        m_atEnd = false;
        m_readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(m_readNotifier, &QSocketNotifier::activated, this, &BridgeListener::readClient);
        m_keepAlive->start();
        m_firstByte->start();
        updateNotifiers();
        emit clientConnected(m_peer);
        readClient();
        return;
    }
}

// Another local user's connection is reset before a byte of it is read: it may neither print
// nor hold the port. Closes fd when it is refused.
bool BridgeListener::admit(int fd)
{
    const std::optional<uid_t> uid = peeruid::ofConnection(fd);
    if (uid && allowsPeer(*uid))
        return true;
    if (uid)
        qCWarning(lcProxy).noquote() << "Tcp client refused: its socket belongs to uid" << *uid << "(" + userName(*uid) + "),"
                             << "neither CUPS's user nor this program's; from" << endOf(fd);
    else
        qCWarning(lcProxy).noquote() << "Tcp client refused: its socket has no owner to be found; from" << endOf(fd);
    setAbortive(fd);
    ::close(fd);
    return false;
}

void BridgeListener::firstByteTimedOut()
{
    if (!hasClient() || m_atEnd)
        return;
    // With reading off, what waits in the socket counts as sent.
    char byte;
    if (::recv(m_clientFd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0)
        return;
    qCWarning(lcProxy).noquote() << "Tcp client sent nothing within" << m_firstByte->interval() / 1000.0
                         << "s of connecting; dropped:" << m_peer.toString();
    dropClient(true);
    emit clientIdle();
}

void BridgeListener::readClient()
{
    if (!hasClient() || m_atEnd || !m_reading)
        return;
    if (!m_readBuffer)
        m_readBuffer.reset(new char[kReadPerPass]);
    char* const buffer = m_readBuffer.get();
    qint64 size = 0;
    bool ended = false;
    bool broke = false;
    while (size < kReadPerPass) {
        const ssize_t got = ::recv(m_clientFd, buffer + size, size_t(kReadPerPass - size), 0);
        if (got > 0) {
            size += got;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0) {
            ended = true;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            qCWarning(lcProxy) << "Tcp client read failed:" << std::strerror(errno);
            broke = true;
        }
        break;
    }
    if (size > 0 || ended)
        m_firstByte->stop();
    if (size > 0)
        emit received(buffer, size);
    if (!hasClient())
        return; // dropped by a receiver of the bytes
    if (broke) {
        dropClient(true);
        emit clientBroke();
    } else if (ended) {
        m_atEnd = true;
        updateNotifiers();
        m_resetCheck->start();
        emit clientFinished();
    }
}

bool BridgeListener::readToEnd(int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    const bool wasReading = m_reading;
    m_reading = true;
    while (hasClient() && !m_atEnd) {
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0)
            break;
        pollfd entry{m_clientFd, POLLIN, 0};
        if (::poll(&entry, 1, int(left)) < 0 && errno != EINTR)
            break;
        readClient();
    }
    m_reading = wasReading;
    updateNotifiers();
    return hasClient() && m_atEnd;
}

// A client that has sent its last byte is not read any more (every read would return 0), so a
// reset from it (a sender that gave the job up after all) shows only in the connection's state.
void BridgeListener::checkReset()
{
    if (!hasClient())
        return;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(m_clientFd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_CLOSE) {
        qCWarning(lcProxy) << "Tcp client reset the connection after its last byte:" << m_peer.toString();
        dropClient(true);
        emit clientBroke();
    }
}

void BridgeListener::keepAlive()
{
    if (!hasClient())
        return;
    const char byte = 0;
    if (::send(m_clientFd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        // The sender is gone before its last byte.
        dropClient(true);
        emit clientBroke();
    }
}

void BridgeListener::finishClient()
{
    dropClient(false);
}

void BridgeListener::resetClient()
{
    dropClient(true);
}

void BridgeListener::dropClient(bool reset)
{
    if (!hasClient())
        return;
    delete m_readNotifier;
    m_readNotifier = nullptr;
    m_keepAlive->stop();
    m_resetCheck->stop();
    m_firstByte->stop();
    if (reset)
        setAbortive(m_clientFd);
    ::close(m_clientFd);
    m_clientFd = -1;
    m_atEnd = false;
    m_peer = QHostAddress();
    updateNotifiers();
}
