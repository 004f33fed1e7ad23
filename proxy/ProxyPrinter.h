#pragma once

#include "proxy/PrinterConfigInfo.h"

#include <QAbstractSocket>
#include <QBluetoothSocket>
#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <deque>
#include <memory>

class BridgeListener;
class BtSocket;
class CupsJobWatch;
class HeldJob;
class QTimer;

// The bridge of one proxied printer: the jobs CUPS's socket backend sends to 127.0.0.1 at the
// printer's port go, unchanged and in order, to the printer's RFCOMM serial link. It keeps the
// link up (a new attempt every reconnect interval while it is down) and listens on its port
// from its start. It takes responsibility for a job once its sender has handed it over: it
// holds the bytes until the printer has taken them all, keeping the sender waiting meanwhile,
// and after a lost link sends again from the first page the printer may not have whole. A job
// cancelled in CUPS is dropped and the link restarted, so that the printer starts clean. Jobs
// it still holds when it stops go to a private spool and come first at the next start. Lives
// on the GUI thread.
class ProxyPrinter : public QObject
{
    Q_OBJECT
public:
    static constexpr int ReconnectIntervalMs = 30000;
    // Address every bridge listens on: the jobs come from this machine's CUPS only.
    static const char* const ListenAddress;
    // What the bridge lets wait on the link (in its queue and in the link itself): about half
    // a second of printing at the rate the printer has been taking bytes, within these bounds,
    // so that a cancelled job stops within a label. The least is about half a second of a slow
    // serial link (2 KB/s).
    static constexpr qint64 MinLinkWindow = 1024;
    static constexpr qint64 MaxLinkWindow = 64 * 1024;
    static constexpr int LinkAheadMs = 500;
    // The per-chunk lines ("Transparent data length: ...") one job may log: this many bytes of
    // their text, newline counted; of the chunks beyond, one line at the job's end tells how
    // many were not logged. A sender trickling bytes would otherwise write a line per byte.
    static constexpr qint64 ChunkLogLimit = 64 * 1024;

    // reconnectIntervalMs: the interval between connection attempts while the link is down.
    explicit ProxyPrinter(PrinterConfigInfoPtr config, QObject* parent = nullptr,
                          int reconnectIntervalMs = ReconnectIntervalMs);
    ~ProxyPrinter() override;

    // The blueutil connect sequence; blocks the calling (GUI) thread for seconds.
    void exConnectTo();

    bool isListening() const;
    // Bytes written to the link that the printer has not taken yet.
    qint64 linkQueued() const;
    // Jobs held (not yet all at the printer), and the bytes they hold in memory.
    int heldJobs() const { return int(m_jobs.size()); }
    qint64 heldBytes() const;
    qint64 linkWindow() const { return m_window; }

    // The spool for jobs held when the bridge stops; empty: the user's default.
    void setSpoolFolder(const QString& folder) { m_spoolFolder = folder; }
    // Tests: the keep-alive interval of the sender (default BridgeListener::KeepAliveIntervalMs).
    void setKeepAliveInterval(int ms);
    // Tests: how long a new sender may send nothing (default BridgeListener::FirstByteTimeoutMs).
    void setFirstByteTimeout(int ms);
    // The queue is gone: its held jobs, stored ones included, are dropped, not kept.
    void discardHeldJobs();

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
    // A held job is all at the printer (bytes: its length).
    void jobDelivered(qint64 bytes);
    // A held job was dropped (cancelled in CUPS, or given up by its sender).
    void jobDropped(QString reason);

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
    void newTcpClient(QHostAddress peer);
    void tcpClientReadyRead(QByteArray data);
    void procTcpServerError(QAbstractSocket::SocketError socketError);
    void procReconnectBT();

private:
    // The sender's next bytes, copied into the live job.
    void receive(const char* data, qint64 size);
    // Whether anyone listens to onTransparented: only then is a chunk copied for it.
    bool transparentWatched() const;
    bool linkUp() const;
    void pump();
    void pumpOnce();
    void measure(qint64 onLink);
    void logChunk(const HeldJob* job, int size, qint64 written);
    void endChunkLog(const HeldJob* job);
    void finishFront();
    void senderFinished();
    void senderBroke();
    void jobCancelled(int cupsJobId);
    void dropLive(const QString& reason);
    QHostAddress releaseSender();
    void restartLink();
    void loadSpooled();
    void spoolHeld();

    PrinterConfigInfoPtr m_config;
    int m_id = 0;
    QString m_address;
    BtSocket* m_socket = nullptr;
    QTimer* m_reconnectTimer = nullptr;
    // Rechecks what the printer has taken while bytes wait on the link.
    QTimer* m_pollTimer = nullptr;
    BridgeListener* m_listener = nullptr;
    CupsJobWatch* m_watch = nullptr;
    QString m_spoolFolder;
    // Held jobs in delivery order; the front one is the one on the link.
    std::deque<std::unique_ptr<HeldJob>> m_jobs;
    HeldJob* m_live = nullptr; // the job of the connected sender, if any
    bool m_stopped = false;
    bool m_discard = false;
    bool m_pumping = false;
    bool m_pumpAgain = false;
    // The printer's rate, measured while bytes waited on the link.
    qint64 m_window = MinLinkWindow;
    QElapsedTimer m_clock;
    qint64 m_lastSampleMs = 0;
    qint64 m_lastOnLink = 0;
    qint64 m_linkWritten = 0; // bytes written to the current link
    qint64 m_lastTaken = 0;
    qint64 m_busyMs = 0;
    qint64 m_busyBytes = 0;
    // The per-chunk lines of the job on the link: their bytes so far, the chunks not logged.
    const HeldJob* m_chunkLogJob = nullptr;
    qint64 m_chunkLogBytes = 0;
    qint64 m_chunksUnlogged = 0;
    qint64 m_bytesUnlogged = 0;
};
