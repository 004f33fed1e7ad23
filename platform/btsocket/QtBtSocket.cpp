/*
 * Backs BtSocket with an RFCOMM QBluetoothSocket that the wrapper creates as its child. The
 * constructor forwards each of that socket's signals to the BtSocket signal of the same name, and
 * the calls pass straight through. Only bytesInTransit() and peerGone() go below Qt to the
 * socket's descriptor.
 */
#include "platform/btsocket/QtBtSocket.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

QtBtSocket::QtBtSocket(QObject* parent)
    : BtSocket(parent), m_socket(new QBluetoothSocket(QBluetoothServiceInfo::RfcommProtocol, this))
{
    connect(m_socket, &QBluetoothSocket::connected, this, &BtSocket::connected);
    connect(m_socket, &QBluetoothSocket::disconnected, this, &BtSocket::disconnected);
    // Both classes have error() as a getter and as a signal, so QOverload picks the signal form on
    // each side.
    connect(m_socket, QOverload<QBluetoothSocket::SocketError>::of(&QBluetoothSocket::error), this,
            QOverload<QBluetoothSocket::SocketError>::of(&BtSocket::error));
    connect(m_socket, &QBluetoothSocket::stateChanged, this, &BtSocket::stateChanged);
    connect(m_socket, &QBluetoothSocket::readyRead, this, &BtSocket::readyRead);
    connect(m_socket, &QBluetoothSocket::bytesWritten, this, &BtSocket::bytesWritten);
}

void QtBtSocket::connectToService(const QBluetoothAddress& address, const QBluetoothUuid& uuid,
                                  QIODevice::OpenMode mode)
{
    m_socket->connectToService(address, uuid, mode);
}

void QtBtSocket::disconnectFromService()
{
    m_socket->disconnectFromService();
}

void QtBtSocket::abort()
{
    m_socket->abort();
}

void QtBtSocket::close()
{
    m_socket->close();
}

BtSocket::SocketState QtBtSocket::state() const
{
    return m_socket->state();
}

BtSocket::SocketError QtBtSocket::error() const
{
    return m_socket->error();
}

QString QtBtSocket::errorString() const
{
    return m_socket->errorString();
}

qint64 QtBtSocket::write(const QByteArray& data)
{
    return m_socket->write(data);
}

qint64 QtBtSocket::bytesToWrite() const
{
    return m_socket->bytesToWrite();
}

// Linux's Bluetooth sockets answer TIOCOUTQ with the room left in the send buffer rather than
// what waits in it: what waits is the buffer's size less that room.
qint64 QtBtSocket::bytesInTransit() const
{
    const int fd = int(m_socket->socketDescriptor());
    // Before a connection there is no descriptor, so nothing counts as in transit.
    if (fd < 0)
        return 0;
    int size = 0;
    socklen_t length = sizeof size;
    int room = 0;
    // Either call failing gives 0.
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length) != 0 || ::ioctl(fd, TIOCOUTQ, &room) != 0)
        return 0;
    // With a 32768-byte buffer and 30000 bytes of room, 2768 bytes count as in transit. qMax stops
    // a room larger than the size from giving a negative count.
    return qMax(0, size - room);
}

bool QtBtSocket::peerGone() const
{
    // Before connecting the descriptor is negative, which socketHungUp() answers with false.
    return socketHungUp(int(m_socket->socketDescriptor()));
}

QByteArray QtBtSocket::readAll()
{
    return m_socket->readAll();
}
