#pragma once

#include "app/tools/BlueUtil.h"

#include <QBluetoothAddress>
#include <QBluetoothSocket>
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVector>

#include <atomic>
#include <memory>

class BtSocket;
class QTimer;

// The installer's Bluetooth side: lists nearby devices of the supported models, links to the
// one the user picked over RFCOMM (Serial Port Profile), sends it the model query and tells
// whether a model line came back. One link at a time, closed once its verdict is given; it
// prints nothing. Lives on the GUI thread; only its repeat-connect thread runs elsewhere.
class BluetoothSocketProxy : public QObject
{
    Q_OBJECT
public:
    // How long the link waits at each step. The program keeps the defaults; tests shorten them.
    struct Timings
    {
        int readTimeoutMs = 5000;       // from the query written to a complete model line
        int settleMs = 1000;            // after "--disconnect", before the new link
        int serviceRetryPauseMs = 1000; // before a retry after service-not-found
        int serviceRetries = 3;         // retries after service-not-found, per connection attempt
        int repeatPauseMs = 300;        // before each "--connect" of the repeat-connect thread
        int repeatCycles = 100;         // cycles of five "--connect" runs at most
    };
    static constexpr int RepeatRunsPerCycle = 5;
    // Bytes kept while waiting for the model line; a device that sends more is not answering.
    static constexpr int MaxReplyBytes = 4096;
    // Bytes of received-chunk lines one link may log, so that a device that keeps sending
    // cannot fill the log; what is not logged is counted in one line when the link ends.
    static constexpr int ChunkLogBudget = 65536;
    // The pairing PIN used when the setting is not changed.
    static const char DefaultPairingPin[];

    explicit BluetoothSocketProxy(QObject* parent = nullptr);
    // Stops and joins the repeat-connect thread, which reads this object's link-up flag.
    ~BluetoothSocketProxy() override;

    // Releases the link; the link also closes itself once its verdict is given, so that the
    // print proxy can open its own. Nothing of the released socket reaches the signals.
    void CloseBtSocket();
    // Asks blueutil to connect the device while the socket is connecting, from a thread of its
    // own. At most one such thread runs; it ends when the link is up, after its cycles, or
    // when another device is chosen or the link is closed.
    void exConnectTo();

    // Vendor prefixes (OUI); isFilterOUI is true for every address while none is set.
    void setFilterOUI(uchar a, uchar b, uchar c);
    bool isFilterOUI(const QBluetoothAddress& address) const;

    QString pairingPin() const { return m_pairingPin; }
    void setPairingPin(const QString& pin) { m_pairingPin = pin; }

    // Taken by the next step that waits; a running wait keeps its time.
    void setTimings(const Timings& timings);
    const Timings& timings() const { return m_timings; }

signals:
    void ConnectTo(QString btAddress);
    void StartProxy();
    void StopProxy();
    void Scan();
    void ScanStarted();
    void ScanFinished();
    void DeviceDiscovered(QString btName, QString btAddress, bool isPaired);
    void onBTConnected(QString btAddress);
    void onBTDisconnected();
    void onBTError(QBluetoothSocket::SocketError error);
    void onBTStateChanged(QBluetoothSocket::SocketState state);
    void onBTVerified(QString btAddress, bool result);

public slots:
    void doScan();
    void procBTConnected();
    void procBTDisconnected();
    void procBTReadyRead();
    // Blocks for the blueutil runs (info, pairing when needed, disconnect) and the settle
    // pause, then starts a fresh link; the outcome arrives through the signals.
    void doConnectTo(const QString& btAddress);
    void procBTError(QBluetoothSocket::SocketError error);

private slots:
    void onBlueutilInquiryFinish(int exitCode, BluetoothDeviceList& devices);

private:
    class Repeater;

    void onReadTimeout();
    // The reply so far, with an echo of the query taken off the front.
    void dropQueryEcho();
    void replyFailed();
    // One line for a received chunk, its dumps cut to what is left of the link's log budget.
    void logChunk(const QByteArray& chunk);
    QString chunkLine(const QByteArray& chunk, int shownBytes) const;
    // The count of what the link did not log, once, as the link ends; a fresh budget.
    void endLinkLog();
    void retryService(BtSocket* socket, int attempt);
    void stopRepeater(bool join);

    QVector<uint> m_ouiFilter;
    QString m_btAddress;
    BtSocket* m_socket = nullptr;
    QTimer* m_readTimer = nullptr;
    QByteArray m_rxBuffer;
    std::atomic<bool> m_connected{false};
    bool m_scanning = false;
    BlueUtil m_blueUtil;

    QString m_pairingPin = QString::fromLatin1(DefaultPairingPin);
    Timings m_timings;
    // Connection attempts (doConnectTo) so far; late events of an earlier one do nothing.
    int m_attempt = 0;
    bool m_awaitingReply = false; // query written, no verdict yet
    bool m_verdictGiven = false;  // onBTVerified decided for this attempt
    int m_serviceRetries = 0;     // service-not-found retries of this attempt
    int m_logRoom = ChunkLogBudget; // bytes of chunk lines this link may still log
    qint64 m_unloggedChunks = 0;    // chunks of this link with no line
    qint64 m_unloggedBytes = 0;     // received bytes of this link that no dump showed
    std::unique_ptr<Repeater> m_repeater;
};
