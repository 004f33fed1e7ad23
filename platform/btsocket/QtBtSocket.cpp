#include "platform/btsocket/QtBtSocket.h"

QtBtSocket::QtBtSocket(QObject* parent)
    : BtSocket(parent), m_socket(new QBluetoothSocket(QBluetoothServiceInfo::RfcommProtocol, this))
{
    connect(m_socket, &QBluetoothSocket::connected, this, &BtSocket::connected);
    connect(m_socket, &QBluetoothSocket::disconnected, this, &BtSocket::disconnected);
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

QByteArray QtBtSocket::readAll()
{
    return m_socket->readAll();
}
