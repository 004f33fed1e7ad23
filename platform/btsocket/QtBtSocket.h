// The real backend of the Bluetooth serial link: an RFCOMM QBluetoothSocket.
#pragma once

#include "platform/btsocket/BtSocket.h"

// Each call and signal maps one to one onto the wrapped QBluetoothSocket; only bytesInTransit()
// and peerGone() add behaviour of their own.
class QtBtSocket : public BtSocket
{
    Q_OBJECT
public:
    explicit QtBtSocket(QObject* parent = nullptr);

    void connectToService(const QBluetoothAddress& address, const QBluetoothUuid& uuid,
                          QIODevice::OpenMode mode = QIODevice::ReadWrite) override;
    void disconnectFromService() override;
    void abort() override;
    void close() override;

    SocketState state() const override;
    SocketError error() const override;
    QString errorString() const override;

    qint64 write(const QByteArray& data) override;
    qint64 bytesToWrite() const override;
    qint64 bytesInTransit() const override;
    bool peerGone() const override;
    QByteArray readAll() override;

private:
    // Created in the constructor as a child of this object, so it is never null and is deleted
    // with it.
    QBluetoothSocket* m_socket;
};
