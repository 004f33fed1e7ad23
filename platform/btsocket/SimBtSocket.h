// The simulator backend of the Bluetooth serial link: the printer simulator's listening
// socket <folder>/<AA-BB-CC-DD-EE-FF>.sock stands for the printer's Serial Port Profile
// service. States and errors come in the order QBluetoothSocket gives them with BlueZ:
//   connectToService: ServiceLookupState at once; from the event loop ConnectingState, then
//     ConnectedState with connected(), or ServiceNotFoundError and UnconnectedState when no
//     printer listens there (none there, or switched off);
//   close / abort: ClosingState, UnconnectedState and disconnected() before returning;
//   the printer closing the link: RemoteHostClosedError, ClosingState, UnconnectedState,
//     disconnected().
#pragma once

#include "platform/btsocket/BtSocket.h"

class QLocalSocket;

class SimBtSocket : public BtSocket
{
    Q_OBJECT
public:
    SimBtSocket(const QString& folder, QObject* parent = nullptr);
    ~SimBtSocket() override;

    void connectToService(const QBluetoothAddress& address, const QBluetoothUuid& uuid,
                          QIODevice::OpenMode mode = QIODevice::ReadWrite) override;
    void disconnectFromService() override;
    void abort() override;
    void close() override;

    SocketState state() const override { return m_state; }
    SocketError error() const override { return m_error; }
    QString errorString() const override { return m_errorString; }

    qint64 write(const QByteArray& data) override;
    qint64 bytesToWrite() const override;
    // What waits in the socket's kernel queue for the printer to read it.
    qint64 bytesInTransit() const override;
    bool peerGone() const override;
    QByteArray readAll() override;

private:
    void lookUp(int attempt);
    void finishConnect(int attempt);
    void peerClosed();
    void shutDown(bool flush);
    void setState(SocketState state);
    void setError(SocketError error, const QString& text);

    QString m_folder;
    QBluetoothAddress m_address;
    QLocalSocket* m_link = nullptr;
    SocketState m_state = SocketState::UnconnectedState;
    SocketError m_error = SocketError::NoSocketError;
    QString m_errorString;
    int m_attempt = 0; // steps queued for an earlier attempt do nothing
};
