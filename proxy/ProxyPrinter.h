#pragma once

#include "proxy/PrinterConfigInfo.h"

#include <QAbstractSocket>
#include <QBluetoothSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <memory>

class BtSocket;
class QSocketNotifier;
class QTimer;

// The bridge of one proxied printer: the jobs CUPS's socket backend sends to 127.0.0.1 at the
// printer's port go, unchanged and in order, to the printer's RFCOMM serial link; nothing
// flows back. It keeps the link up (a new attempt every reconnect interval while it is down)
// and serves one client at a time, reading from it only as fast as the link takes the bytes:
// while the link is down it neither accepts nor reads, and a client is closed only once all
// its bytes have gone into the link. Lives on the GUI thread.
class ProxyPrinter : public QObject
{
    Q_OBJECT
public:
    static constexpr int ReconnectIntervalMs = 30000;
    // Address every bridge listens on: the jobs come from this machine's CUPS only.
    static const char ListenAddress[];
    // Bytes the bridge lets wait for the link before it stops reading its client.
    static constexpr qint64 LinkQueueLimit = 64 * 1024;
    // Receive buffer of the listening socket, and so of every client (the kernel doubles it):
    // together with the link queue it bounds what a cancelled job still prints.
    static constexpr int ClientReceiveBuffer = 16 * 1024;

    // reconnectIntervalMs: the interval between connection attempts while the link is down.
    explicit ProxyPrinter(PrinterConfigInfoPtr config, QObject* parent = nullptr,
                          int reconnectIntervalMs = ReconnectIntervalMs);
    ~ProxyPrinter() override;

    // The blueutil connect sequence; blocks the calling (GUI) thread for seconds.
    void exConnectTo();

    bool isListening() const { return m_listenFd >= 0; }
    // Bytes taken from a client that the link has not taken yet.
    qint64 linkQueued() const;

signals:
    void sigStateChanged(QString name, int state);
    void ConnectTo(QString btAddress);
    void Start();
    void Stop();
    void onBTConnected();
    void onBTDisconnected();
    void onBTError(QBluetoothSocket::SocketError error);
    void onBTStateChanged(QBluetoothSocket::SocketState state);
    void onTcpProxyStarted();
    void onTcpProxyStopped();
    void onTcpProxyMessage(QString msg);
    void onTcpNewClient(QHostAddress peer);
    void onTcpClientDisconnected(QHostAddress peer);
    void onTcpServerError(QAbstractSocket::SocketError socketError);
    void onTransparented(QByteArray data);

public slots:
    void startProxy();
    void stopProxy();
    void procBTConnected();
    void procBTDisconnected();
    void procBTError(QBluetoothSocket::SocketError error);
    void procBTStateChanged(QBluetoothSocket::SocketState state);
    void procTcpDisconnected();
    void doConnectTo(QString btAddress);
    void startTcpServer();
    void stopTcpServer();
    void newTcpClient();
    void tcpClientReadyRead();
    void procTcpServerError(QAbstractSocket::SocketError socketError);
    void procReconnectBT();

private:
    struct Client;

    bool linkUp() const;
    void updateAccepting();
    void pump();
    void abortClient();
    void dropClient(bool reset);

    PrinterConfigInfoPtr m_config;
    int m_id = 0;
    QString m_address;
    BtSocket* m_socket = nullptr;
    QTimer* m_reconnectTimer = nullptr;
    // Rechecks a finished client whose last bytes still wait in the link.
    QTimer* m_drainTimer = nullptr;
    int m_listenFd = -1;
    QSocketNotifier* m_acceptNotifier = nullptr;
    std::unique_ptr<Client> m_client;
    bool m_stopped = false;
};
