/*
 * Plays a printer's RFCOMM link over a QLocalSocket to the simulator's per-printer socket file.
 * connectToService() queues lookUp() and then finishConnect() on the event loop, each tagged with
 * an attempt number that shutDown() bumps, so a step queued before a close does nothing. Every
 * state change passes through setState(), which derives connected() and disconnected(), and every
 * error passes through setError(). peerClosed(), abort() and close() all end in shutDown().
 */
#include "platform/btsocket/SimBtSocket.h"

#include "platform/simfolder/SimFolder.h"

#include <QLocalSocket>
#include <QTimer>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace
{
// The simulated link holds no more than a serial link's small window in the kernel.
constexpr int kLinkSendBuffer = 32768;
} // namespace

SimBtSocket::SimBtSocket(const QString& folder, QObject* parent) : BtSocket(parent), m_folder(folder) {}

SimBtSocket::~SimBtSocket()
{
    if (m_link) {
        // Signals are cut first, so the abort cannot run peerClosed() on an object being
        // destroyed.
        m_link->disconnect(this);
        m_link->abort();
    }
}

void SimBtSocket::connectToService(const QBluetoothAddress& address, const QBluetoothUuid&,
                                   QIODevice::OpenMode)
{
    // Only from UnconnectedState; a second call while one is under way raises an error and leaves
    // that attempt running.
    if (m_state != SocketState::UnconnectedState) {
        setError(SocketError::OperationError,
                 QStringLiteral("Trying to connect while connection is in progress"));
        return;
    }
    m_address = address;
    // The new number makes any step still queued from an earlier attempt do nothing.
    const int attempt = ++m_attempt;
    setState(SocketState::ServiceLookupState);
    // Deferred, so the caller returns in ServiceLookupState before any outcome arrives.
    QTimer::singleShot(0, this, [this, attempt] { lookUp(attempt); });
}

void SimBtSocket::lookUp(int attempt)
{
    // Stale when a close or a newer connect has run since this step was queued.
    if (attempt != m_attempt || m_state != SocketState::ServiceLookupState)
        return;
    auto* link = new QLocalSocket(this);
    // Connecting to a Unix socket ends before connectToServer returns: a printer that
    // listens has the link, one that is off or absent refuses it.
    link->connectToServer(velsim::BtFolder(m_folder).socketFile(velsim::BtFolder::stemOf(m_address.toString())));
    if (link->state() != QLocalSocket::ConnectedState) {
        link->abort();
        link->deleteLater();
        // Error before state, so a slot on the state change can already read the error.
        setError(SocketError::ServiceNotFoundError, QStringLiteral("Service cannot be found"));
        setState(SocketState::UnconnectedState);
        return;
    }
    const int size = kLinkSendBuffer;
    ::setsockopt(int(link->socketDescriptor()), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // Signals are hooked only once the link is up, so a refused link never reaches peerClosed().
    m_link = link;
    connect(link, &QLocalSocket::disconnected, this, &SimBtSocket::peerClosed);
    connect(link, &QLocalSocket::bytesWritten, this, &BtSocket::bytesWritten);
    connect(link, &QLocalSocket::readyRead, this, &BtSocket::readyRead);
    setState(SocketState::ConnectingState);
    // setState() emits stateChanged, and a slot there may close or reconnect. This check keeps
    // finishConnect() from being queued for an attempt that is already over.
    if (attempt == m_attempt && m_state == SocketState::ConnectingState)
        QTimer::singleShot(0, this, [this, attempt] { finishConnect(attempt); });
}

void SimBtSocket::finishConnect(int attempt)
{
    if (attempt != m_attempt || m_state != SocketState::ConnectingState)
        return;
    // Reaching ConnectedState emits connected() through setState().
    setState(SocketState::ConnectedState);
}

void SimBtSocket::peerClosed()
{
    // Only a starting or live link reports the peer closing; in any other state there is nothing
    // to undo.
    if (m_state != SocketState::ConnectedState && m_state != SocketState::ConnectingState)
        return;
    setError(SocketError::RemoteHostClosedError, QStringLiteral("Remote host closed connection"));
    // No flush: the peer is gone, so pending bytes cannot reach it.
    shutDown(false);
}

void SimBtSocket::disconnectFromService()
{
    // The same as close(), so pending bytes still go out.
    close();
}

void SimBtSocket::abort()
{
    shutDown(false);
}

void SimBtSocket::close()
{
    shutDown(true);
}

void SimBtSocket::shutDown(bool flush)
{
    if (m_state == SocketState::UnconnectedState)
        return;
    // Bumping the attempt cancels a lookUp() or finishConnect() still queued.
    ++m_attempt;
    setState(SocketState::ClosingState);
    if (m_link) {
        QLocalSocket* link = m_link;
        m_link = nullptr;
        // Cut first, so the link's own disconnected signal does not reach peerClosed() during the
        // shutdown.
        link->disconnect(this);
        // A link with nothing pending, or one no longer connected, is dropped at once.
        if (flush && link->state() == QLocalSocket::ConnectedState && link->bytesToWrite() > 0) {
            // Pending bytes still go out; the object goes once they have.
            connect(link, &QLocalSocket::disconnected, link, &QObject::deleteLater);
            link->disconnectFromServer();
        } else {
            link->abort();
            link->deleteLater();
        }
    }
    // Moving from ClosingState here emits disconnected(), whatever state the shutdown began in.
    setState(SocketState::UnconnectedState);
}

void SimBtSocket::setState(SocketState state)
{
    const SocketState old = m_state;
    // Setting the same state again emits nothing.
    if (state == old)
        return;
    m_state = state;
    emit stateChanged(state);
    // stateChanged always comes before connected() or disconnected(). A failed lookup goes from
    // ServiceLookupState straight to UnconnectedState, so it gives no disconnected().
    if (state == SocketState::ConnectedState)
        emit connected();
    else if (state == SocketState::UnconnectedState
             && (old == SocketState::ConnectedState || old == SocketState::ClosingState))
        emit disconnected();
}

void SimBtSocket::setError(SocketError error, const QString& text)
{
    m_error = error;
    m_errorString = text;
    // The parameter shadows the signal's name, so the signal is called through its class.
    emit BtSocket::error(error);
}

qint64 SimBtSocket::write(const QByteArray& data)
{
    // Returns -1 when no link is up; only a write during ConnectingState also raises
    // OperationError.
    if (m_state != SocketState::ConnectedState || !m_link) {
        if (m_state == SocketState::ConnectingState)
            setError(SocketError::OperationError, QStringLiteral("Cannot write while not connected"));
        return -1;
    }
    // Handed to the kernel at once where it has room; the rest goes as the printer reads.
    const qint64 taken = m_link->write(data);
    // flush() hands the kernel what it takes now instead of waiting for the event loop.
    m_link->flush();
    return taken;
}

qint64 SimBtSocket::bytesToWrite() const
{
    // Counts bytes still in QLocalSocket's own buffer, not yet handed to the kernel.
    return m_link ? m_link->bytesToWrite() : 0;
}

qint64 SimBtSocket::bytesInTransit() const
{
    int queued = 0;
    // No link, or a failing or negative answer, counts as nothing queued.
    if (!m_link || ::ioctl(int(m_link->socketDescriptor()), SIOCOUTQ, &queued) != 0 || queued < 0)
        return 0;
    return queued;
}

bool SimBtSocket::peerGone() const
{
    // With no link, the peer is not counted as gone.
    return m_link && socketHungUp(int(m_link->socketDescriptor()));
}

QByteArray SimBtSocket::readAll()
{
    // Empty when no link is up.
    return m_link ? m_link->readAll() : QByteArray();
}
