// The Bluetooth serial link (RFCOMM to a printer's Serial Port Profile) as the installer
// link and the bridges use it: the calls and signals of QBluetoothSocket they need, with
// Qt's own state and error enums, so that a backend other than QBluetoothSocket can play
// the printer. Backends are picked in one place, createBtSocket().
#pragma once

#include <QBluetoothAddress>
#include <QBluetoothLocalDevice>
#include <QBluetoothSocket>
#include <QBluetoothUuid>
#include <QByteArray>
#include <QIODevice>
#include <QObject>
#include <QString>

// The Serial Port Profile's service class (0x1101 on the Bluetooth base UUID), which the
// printers serve: as text for the logs, and as the UUID a link asks for.
inline constexpr char SerialPortServiceUuidText[] = "00001101-0000-1000-8000-00805F9B34FB";
inline QBluetoothUuid serialPortServiceUuid()
{
    return QBluetoothUuid(QString::fromLatin1(SerialPortServiceUuidText));
}

class BtSocket : public QObject
{
    Q_OBJECT
public:
    using SocketState = QBluetoothSocket::SocketState;
    using SocketError = QBluetoothSocket::SocketError;

    explicit BtSocket(QObject* parent = nullptr) : QObject(parent) {}
    ~BtSocket() override = default;

    // Starts a connection to the service; the outcome arrives through the signals, in the
    // order QBluetoothSocket sends them.
    virtual void connectToService(const QBluetoothAddress& address, const QBluetoothUuid& uuid,
                                  QIODevice::OpenMode mode = QIODevice::ReadWrite) = 0;
    // Closes the link after pending data is written.
    virtual void disconnectFromService() = 0;
    // Drops the link at once, discarding unsent data.
    virtual void abort() = 0;
    virtual void close() = 0;

    virtual SocketState state() const = 0;
    virtual SocketError error() const = 0;
    virtual QString errorString() const = 0;

    // Queues bytes for the link; the count taken, or -1 when the link is not open.
    virtual qint64 write(const QByteArray& data) = 0;
    // Bytes queued by write() that the link has not taken yet.
    virtual qint64 bytesToWrite() const = 0;
    // Bytes the link has taken that the printer has not read yet, where the backend can tell
    // (0 where it cannot): a job is all at the printer once this and bytesToWrite() are 0.
    virtual qint64 bytesInTransit() const { return 0; }
    // Whether the printer has closed the link, before the state says so. A closed link frees
    // what the printer had not read, so bytesInTransit() taken after the close counts it as read.
    virtual bool peerGone() const { return false; }
    virtual QByteArray readAll() = 0;

signals:
    void connected();
    void disconnected();
    void error(QBluetoothSocket::SocketError error);
    void stateChanged(QBluetoothSocket::SocketState state);
    void readyRead();
    void bytesWritten(qint64 bytes);
};

// A new RFCOMM link object with the given parent: the printer simulator's socket folder
// when VEL_BT_SIM_DIR is set, else QBluetoothSocket.
BtSocket* createBtSocket(QObject* parent = nullptr);

// The local adapter's pairing state for an address, from the same backend.
QBluetoothLocalDevice::Pairing btPairingStatus(const QBluetoothAddress& address);

// Whether the local Bluetooth adapter exists and is powered on (the simulator: while its
// folder exists).
bool btAdapterPoweredOn();

// Whether a link socket's peer has gone: hung up or failed. A peer that only stopped sending
// still reads, so that is not gone.
bool socketHungUp(int fd);
