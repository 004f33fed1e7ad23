// The TCP side of a bridge: its port on 127.0.0.1, listened on from the bridge's start, link
// or no link, and the one client (CUPS's socket backend sending a job) served at a time.
// While a client is connected one byte is sent back to it every KeepAliveIntervalMs: CUPS's
// socket backend, once it has sent its job, waits for the far end to close and gives up
// (reporting the job completed) after 90 s without back-channel data, so the bytes keep it
// waiting for as long as the bridge holds the job. Only the users CUPS runs the backend as (and
// this program's own) may be a client: others are reset at once. Lives on the GUI thread.
#pragma once

#include <QAbstractSocket>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <sys/types.h>

#include <memory>
#include <optional>

class QSocketNotifier;
class QTimer;

class BridgeListener : public QObject
{
    Q_OBJECT
public:
    static constexpr int KeepAliveIntervalMs = 30000;
    // Receive buffer of the listening socket, and so of every client (the kernel doubles it).
    static constexpr int ClientReceiveBuffer = 32 * 1024;
    // A client that sends nothing this long after connecting is dropped (reset), so that it
    // cannot hold the port. CUPS's socket backend reads the start of the job from its filter
    // before it connects and sends it at once; the bound is generous for a loaded machine.
    // Once a byte has come the client is never timed out: it waits while the bridge holds its job.
    static constexpr int FirstByteTimeoutMs = 60000;

    explicit BridgeListener(quint16 port, QObject* parent = nullptr);
    ~BridgeListener() override;

    quint16 port() const { return m_port; }
    // Listens unless it does already; false with the reason when the port cannot be had.
    bool listen(QString* reason = nullptr);
    bool isListening() const { return m_listenFd >= 0; }
    // Stops listening; a connected client is reset.
    void close();

    bool hasClient() const { return m_clientFd >= 0; }
    QHostAddress clientPeer() const { return m_peer; }
    // Whether the client has sent its last byte.
    bool clientAtEnd() const { return m_atEnd; }
    // Reading stops while off (the bridge holds as much of the job as it may): the client's
    // further bytes wait in its own socket.
    void setReading(bool on);
    // The job is delivered: an orderly close, which ends the backend's wait.
    void finishClient();
    // The job is not taken: an abortive close, which the backend sees as an error.
    void resetClient();
    // Reads the client to its end without the event loop, for at most timeoutMs (at quit);
    // true when its last byte came. Bytes arrive through received() as usual.
    bool readToEnd(int timeoutMs);

    void setKeepAliveInterval(int ms);
    void setFirstByteTimeout(int ms);

    // Whether a client whose socket the user uid owns is served.
    bool allowsPeer(uid_t uid) const;

signals:
    void clientConnected(QHostAddress peer);
    // The client's next bytes, in the listener's one read buffer: valid during the emission
    // only (a receiver connected directly copies what it keeps).
    void received(const char* data, qint64 size);
    // The client has sent its last byte; it stays connected, waiting, until finishClient().
    void clientFinished();
    // The client broke off before its last byte (reset, error): it is gone.
    void clientBroke();
    // The client sent nothing within the first-byte timeout: it is gone (reset).
    void clientIdle();
    void acceptFailed(QAbstractSocket::SocketError error);

private:
    void accept();
    bool admit(int fd);
    void firstByteTimedOut();
    void readClient();
    void keepAlive();
    void checkReset();
    void updateNotifiers();
    void dropClient(bool reset);

    quint16 m_port;
    int m_listenFd = -1;
    QSocketNotifier* m_acceptNotifier = nullptr;
    int m_clientFd = -1;
    QSocketNotifier* m_readNotifier = nullptr;
    QHostAddress m_peer;
    bool m_atEnd = false;
    bool m_reading = true;
    // Every read pass goes into this one buffer, made at the first read, so that no pass
    // allocates.
    std::unique_ptr<char[]> m_readBuffer;
    QTimer* m_keepAlive = nullptr;
    QTimer* m_acceptRetry = nullptr;
    QTimer* m_resetCheck = nullptr;
    QTimer* m_firstByte = nullptr;
    std::optional<uid_t> m_cupsUser;
};
