#include "proxy/ProxyPrinter.h"

#include "app/tools/BlueUtil.h"
#include "platform/btsocket/BtSocket.h"

#include <QBluetoothAddress>
#include <QBluetoothUuid>
#include <QDebug>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

const char ProxyPrinter::ListenAddress[] = "127.0.0.1";

namespace
{

std::atomic<int> g_proxyCount{0};

// The Serial Port Profile's service class (0x1101 on the Bluetooth base UUID).
const char serviceUuid[] = "00001101-0000-1000-8000-00805F9B34FB";

constexpr int kConnectPasses = 3;
constexpr int kConnectRequests = 5;
constexpr unsigned long kConnectPauseMs = 300;
// Clients that wait in the kernel until the current one is done.
constexpr int kListenBacklog = 8;
constexpr int kReadChunk = 64 * 1024;
constexpr int kDrainCheckMs = 10;

// A listening socket on ListenAddress:port whose clients get the small receive buffer from
// the start (it is set before listen, so the window CUPS sees is small too); -1 and the
// reason on failure.
int openListener(quint16 port, QString& reason)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        reason = QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    const int on = 1;
    const int receiveBuffer = ProxyPrinter::ClientReceiveBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, ProxyPrinter::ListenAddress, &address.sin_addr);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::listen(fd, kListenBacklog) != 0) {
        reason = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

QHostAddress peerOf(int fd)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return QHostAddress();
    return QHostAddress(reinterpret_cast<const sockaddr*>(&peer));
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

} // namespace

// The client being served: CUPS's socket backend for one job.
struct ProxyPrinter::Client
{
    int fd = -1;
    QSocketNotifier* notifier = nullptr;
    QHostAddress peer;
    bool atEnd = false; // the client sent its last byte (or the connection broke)
    qint64 sentToLink = 0;
};

ProxyPrinter::ProxyPrinter(PrinterConfigInfoPtr config, QObject* parent, int reconnectIntervalMs)
    : QObject(parent), m_config(std::move(config))
{
    connect(this, &ProxyPrinter::Start, this, &ProxyPrinter::startProxy);
    connect(this, &ProxyPrinter::Stop, this, &ProxyPrinter::stopProxy);
    connect(this, &ProxyPrinter::ConnectTo, this, &ProxyPrinter::doConnectTo);
    m_reconnectTimer = new QTimer(this);
    m_reconnectTimer->setInterval(reconnectIntervalMs);
    connect(m_reconnectTimer, &QTimer::timeout, this, &ProxyPrinter::procReconnectBT);
    m_reconnectTimer->start();
    m_drainTimer = new QTimer(this);
    m_drainTimer->setSingleShot(true);
    m_drainTimer->setInterval(kDrainCheckMs);
    connect(m_drainTimer, &QTimer::timeout, this, &ProxyPrinter::pump);
    m_id = g_proxyCount.fetch_add(1);
}

ProxyPrinter::~ProxyPrinter()
{
    if (m_socket)
        m_socket->disconnect(this);
    dropClient(false);
    if (m_listenFd >= 0)
        ::close(m_listenFd);
}

void ProxyPrinter::startProxy()
{
    doConnectTo(m_config->targetAddress);
}

void ProxyPrinter::stopProxy()
{
    qDebug() << "stopProxy";
    m_stopped = true;
    m_reconnectTimer->stop();
    m_drainTimer->stop();
    if (m_socket) {
        m_socket->abort();
        m_socket->close();
    }
    stopTcpServer();
}

qint64 ProxyPrinter::linkQueued() const
{
    return m_socket ? m_socket->bytesToWrite() : 0;
}

bool ProxyPrinter::linkUp() const
{
    return m_socket && m_socket->state() == QBluetoothSocket::ConnectedState;
}

void ProxyPrinter::doConnectTo(QString btAddress)
{
    m_address = btAddress;
    if (!m_stopped)
        m_reconnectTimer->start();
    if (m_socket) {
        BtSocket* old = m_socket;
        old->close();
        old->disconnect(this);
        old->deleteLater();
        m_socket = nullptr;
    }
    if (m_stopped)
        return;

    m_socket = createBtSocket(this);
    connect(m_socket, &BtSocket::connected, this, &ProxyPrinter::procBTConnected);
    connect(m_socket, &BtSocket::disconnected, this, &ProxyPrinter::procBTDisconnected);
    connect(m_socket, QOverload<QBluetoothSocket::SocketError>::of(&BtSocket::error), this,
            &ProxyPrinter::procBTError);
    connect(m_socket, &BtSocket::stateChanged, this, &ProxyPrinter::procBTStateChanged);
    // The link takes more as the printer reads; whatever the printer sends back is dropped.
    connect(m_socket, &BtSocket::bytesWritten, this, &ProxyPrinter::pump);
    BtSocket* socket = m_socket;
    connect(m_socket, &BtSocket::readyRead, this, [socket] { socket->readAll(); });

    qDebug() << "Bluetooth connect to" << btAddress;
    const QBluetoothAddress address(btAddress);
    if (address.isNull()) {
        qCritical() << "[BT] Invalid Bluetooth address:" << btAddress;
        emit onBTStateChanged(QBluetoothSocket::UnconnectedState);
        return;
    }
    const QBluetoothLocalDevice::Pairing pairing = btPairingStatus(address);
    const bool paired =
        pairing == QBluetoothLocalDevice::Paired || pairing == QBluetoothLocalDevice::AuthorizedPaired;
    qDebug() << "[BT] pairing status:" << pairing << " isPaired:" << paired;
    if (!paired) {
        qDebug() << btAddress << "not paired, Now Pair ...,stop connect";
        return;
    }
    m_socket->connectToService(address, QBluetoothUuid(QString::fromLatin1(serviceUuid)),
                               QIODevice::ReadWrite);
}

void ProxyPrinter::procReconnectBT()
{
    if (m_socket && m_socket->state() == QBluetoothSocket::ConnectedState)
        return;
    qDebug() << "Reconnect target bt...";
    emit ConnectTo(m_config->targetAddress);
}

void ProxyPrinter::procBTStateChanged(QBluetoothSocket::SocketState state)
{
    qDebug() << "procBTStateChanged:" << state;
    if (state == QBluetoothSocket::ConnectingState) {
        exConnectTo();
        // The sequence blocked the thread for seconds: the attempt gets its whole interval
        // from now, or a tick fallen due meanwhile would abandon it before its outcome arrives.
        if (!m_stopped)
            m_reconnectTimer->start();
    }
    emit onBTStateChanged(state);
}

void ProxyPrinter::exConnectTo()
{
    qDebug() << "ex connect" << m_address;
    BlueUtil blue;
    BluetoothDeviceList devices;
    for (int pass = 0; pass < kConnectPasses; ++pass) {
        for (int request = 0; request < kConnectRequests; ++request) {
            QThread::msleep(kConnectPauseMs);
            blue.Connect(m_address);
        }
        blue.Info(m_address, devices);
        if (!devices.isEmpty() && devices.first()->connected) {
            qDebug() << m_address << "ex Connected ...";
            break;
        }
        qDebug() << m_address << "not connected ...";
    }
    qDebug() << "ex connect done!" << m_address;
}

void ProxyPrinter::procBTConnected()
{
    qDebug() << "procBTConnected";
    if (isListening())
        qDebug() << "Tcp server resumeAccepting";
    else
        startTcpServer();
    emit onBTConnected();
    // A bridge that could not listen serves no one: the printer is not ready then.
    emit sigStateChanged(m_config->printerName, isListening() ? 1 : 0);
    updateAccepting();
    pump();
}

void ProxyPrinter::procBTDisconnected()
{
    qDebug() << "procBTDisconnected";
    qDebug() << "Tcp server pause accepting";
    m_drainTimer->stop();
    // A job cut off part-way cannot be finished on a later link: the bytes inside the lost
    // link are gone. Its client is reset, so that its sender knows the job did not arrive.
    if (m_client && m_client->sentToLink > 0)
        abortClient();
    if (m_client)
        m_client->notifier->setEnabled(false);
    updateAccepting();
    emit sigStateChanged(m_config->printerName, 0);
}

void ProxyPrinter::procBTError(QBluetoothSocket::SocketError error)
{
    qDebug() << "procBTError:" << error;
    emit onBTError(error);
}

void ProxyPrinter::startTcpServer()
{
    stopTcpServer();
    const quint16 port = quint16(m_config->hostPort);
    const QString host = QString::fromLatin1(ListenAddress);
    QString reason;
    m_listenFd = openListener(port, reason);
    if (m_listenFd < 0) {
        const QString message = QStringLiteral("Listen tcp server %1:%2 fail!").arg(host).arg(port);
        qWarning() << message << reason;
        emit onTcpProxyMessage(message);
        return;
    }
    qDebug() << "Listen tcp server " << host << ":" << port;
    m_acceptNotifier = new QSocketNotifier(m_listenFd, QSocketNotifier::Read, this);
    connect(m_acceptNotifier, &QSocketNotifier::activated, this, &ProxyPrinter::newTcpClient);
    updateAccepting();
    emit onTcpProxyStarted();
}

void ProxyPrinter::stopTcpServer()
{
    dropClient(false);
    delete m_acceptNotifier;
    m_acceptNotifier = nullptr;
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
    }
}

// Accepting only while the link is up and no client is being served: the next client waits
// in the kernel's backlog, its bytes in its own small receive buffer.
void ProxyPrinter::updateAccepting()
{
    if (m_acceptNotifier)
        m_acceptNotifier->setEnabled(!m_stopped && linkUp() && !m_client);
}

void ProxyPrinter::newTcpClient()
{
    if (m_client || !linkUp() || m_listenFd < 0) {
        updateAccepting();
        return;
    }
    const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED)
            return;
        qWarning() << "accept:" << std::strerror(error);
        // Out of descriptors or memory: try again a little later rather than spin.
        m_acceptNotifier->setEnabled(false);
        QTimer::singleShot(1000, this, &ProxyPrinter::updateAccepting);
        procTcpServerError(acceptErrorOf(error));
        return;
    }
    m_client = std::make_unique<Client>();
    m_client->fd = fd;
    m_client->peer = peerOf(fd);
    m_client->notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_client->notifier, &QSocketNotifier::activated, this, &ProxyPrinter::tcpClientReadyRead);
    updateAccepting();
    qDebug() << "New a tcp client:" << m_client->peer.toString();
    emit onTcpNewClient(m_client->peer);
    pump();
}

void ProxyPrinter::tcpClientReadyRead()
{
    pump();
}

// Moves the client's bytes into the link while the link has room, and finishes the client
// once its last byte is in the link.
void ProxyPrinter::pump()
{
    if (m_stopped)
        return;
    if (!m_client) {
        if (linkUp())
            newTcpClient();
        return;
    }
    Client& client = *m_client;
    if (!linkUp()) {
        client.notifier->setEnabled(false);
        return;
    }
    char buffer[kReadChunk];
    while (!client.atEnd) {
        const qint64 room = LinkQueueLimit - m_socket->bytesToWrite();
        if (room <= 0)
            break;
        const ssize_t got = ::recv(client.fd, buffer, size_t(qMin<qint64>(room, kReadChunk)), 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                qWarning() << "Tcp client read failed:" << std::strerror(errno);
                client.atEnd = true;
            }
            break;
        }
        if (got == 0) {
            client.atEnd = true;
            break;
        }
        const QByteArray data(buffer, int(got));
        const qint64 written = m_socket->write(data);
        qDebug() << "Transparent data length:" << data.size() << ", writed length: " << written;
        emit onTransparented(data);
        if (written != data.size()) {
            // The link refused the bytes: it is going down, and this job with it.
            abortClient();
            return;
        }
        client.sentToLink += written;
    }
    if (!client.atEnd) {
        client.notifier->setEnabled(m_socket->bytesToWrite() < LinkQueueLimit);
        return;
    }
    client.notifier->setEnabled(false);
    if (m_socket->bytesToWrite() > 0) {
        m_drainTimer->start();
        return;
    }
    procTcpDisconnected();
}

// The client is done and all its bytes are in the link: only now does its sender see the
// connection close (and CUPS report the job as sent).
void ProxyPrinter::procTcpDisconnected()
{
    if (!m_client)
        return;
    const QHostAddress peer = m_client->peer;
    dropClient(false);
    qDebug() << "Tcp client disconnected" << peer.toString();
    emit onTcpClientDisconnected(peer);
    updateAccepting();
    pump();
}

void ProxyPrinter::abortClient()
{
    if (!m_client)
        return;
    const QHostAddress peer = m_client->peer;
    qWarning() << "Tcp client reset, the link went down after" << m_client->sentToLink
               << "bytes:" << peer.toString();
    dropClient(true);
    emit onTcpClientDisconnected(peer);
    updateAccepting();
}

void ProxyPrinter::dropClient(bool reset)
{
    if (!m_client)
        return;
    delete m_client->notifier;
    if (reset) {
        const linger abortive{1, 0};
        ::setsockopt(m_client->fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    ::close(m_client->fd);
    m_client.reset();
}

void ProxyPrinter::procTcpServerError(QAbstractSocket::SocketError socketError)
{
    qDebug() << "Tcp server error:" << socketError;
    emit onTcpServerError(socketError);
}
