#include "connect/BluetoothSocketProxy.h"

#include "app/services/DriverDefine.h"
#include "app/shell/LogCategories.h"
#include "platform/btsocket/BtSocket.h"

#include <QBluetoothUuid>
#include <QDebug>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace
{

// OUT "MDL:";GETSETTING$("SYSTEM","INFORMATION","MODEL") CR LF: the printer answers with
// "MDL:" and its model setting.
const char kBtModelQueryCommand[] = "OUT \"MDL:\";GETSETTING$(\"SYSTEM\",\"INFORMATION\",\"MODEL\")\r\n";
const QByteArray kModelQuery(kBtModelQueryCommand, int(sizeof kBtModelQueryCommand) - 1);
static_assert(sizeof kBtModelQueryCommand - 1 == 56, "the model query is 56 bytes on the wire");

const QByteArray kModelPrefix("MDL:");
const QByteArray kLineEnd("\r\n");

QString hexPairs(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex(' '));
}

// Most bytes one dumped byte takes in a chunk line: three of hex, and at most six in the text
// as the log writes it ("\u0001"); the chunk and the buffer are both dumped.
constexpr int kLineCharsPerByte = 2 * (3 + 6);

} // namespace

const char BluetoothSocketProxy::DefaultPairingPin[] = "8462";

// The repeat-connect thread: asks blueutil to connect the device while the link is down. It
// works on its own copy of the address and reads only the link-up flag of its owner, which
// stops and joins it before that flag goes.
class BluetoothSocketProxy::Repeater
{
public:
    Repeater(const QString& address, const std::atomic<bool>& connected, const Timings& timings)
        : m_address(address), m_connected(connected), m_timings(timings)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~Repeater()
    {
        requestStop();
        m_thread.join();
    }

    void requestStop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
    }
    bool stopRequested() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stop;
    }
    bool finished() const { return m_finished; }

private:
    // Sleeps, or returns false at once when asked to stop.
    bool pause(int ms)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return !m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stop; });
    }

    void run()
    {
        qCDebug(lcConnect) << "Ex connect to " << m_address;
        {
            BlueUtil blueUtil(nullptr);
            // The flag is tested before the first cycle and after each: a cycle that has begun
            // makes its five runs, unless the thread is asked to stop. No Info runs: the link's
            // own flag tells.
            if (!m_connected)
                blueUtil.ConnectRounds(
                    m_address, m_timings.repeatCycles, RepeatRunsPerCycle, m_timings.repeatPauseMs,
                    [this](int ms) { return !pause(ms); },
                    [this] {
                        qCDebug(lcConnect) << "Ex connect === " << m_address;
                        return m_connected.load();
                    });
        }
        qCDebug(lcConnect) << "Ex connect done " << m_address;
        m_finished = true;
    }

    const QString m_address;
    const std::atomic<bool>& m_connected;
    const Timings m_timings;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::atomic<bool> m_finished{false};
    std::thread m_thread;
};

BluetoothSocketProxy::BluetoothSocketProxy(QObject* parent) : QObject(parent), m_blueUtil(nullptr)
{
    // The window's queued connections carry these.
    qRegisterMetaType<QBluetoothSocket::SocketState>("QBluetoothSocket::SocketState");
    qRegisterMetaType<QBluetoothSocket::SocketError>("QBluetoothSocket::SocketError");

    connect(this, &BluetoothSocketProxy::Scan, this, &BluetoothSocketProxy::doScan);
    connect(this, &BluetoothSocketProxy::ConnectTo, this, &BluetoothSocketProxy::doConnectTo);
    connect(&m_blueUtil, &BlueUtil::onInquiryFinish, this, &BluetoothSocketProxy::onBlueutilInquiryFinish);

    m_readTimer = new QTimer(this);
    m_readTimer->setSingleShot(true);
    m_readTimer->setInterval(m_timings.readTimeoutMs);
    connect(m_readTimer, &QTimer::timeout, this, &BluetoothSocketProxy::onReadTimeout);
}

BluetoothSocketProxy::~BluetoothSocketProxy()
{
    m_repeater.reset();
    // Nothing the socket reports on its way out may reach a half-released object.
    if (m_socket) {
        endLinkLog();
        disconnect(m_socket, nullptr, this, nullptr);
        delete m_socket;
        m_socket = nullptr;
    }
}

void BluetoothSocketProxy::setTimings(const Timings& timings)
{
    m_timings = timings;
}

void BluetoothSocketProxy::doScan()
{
    if (m_scanning)
        return;
    m_scanning = true;
    emit ScanStarted();
    m_blueUtil.AInquiry();
}

void BluetoothSocketProxy::onBlueutilInquiryFinish(int exitCode, BluetoothDeviceList& devices)
{
    Q_UNUSED(exitCode) // a failed inquiry brings an empty list
    qCDebug(lcConnect) << "bt scan finish.";
    for (const BluetoothDevicePtr& device : devices) {
        if (DriverDefine::IsSuppportModel(device->name))
            emit DeviceDiscovered(device->name, device->address, device->paired);
    }
    emit ScanFinished();
    m_scanning = false;
}

void BluetoothSocketProxy::doConnectTo(const QString& btAddress)
{
    qCDebug(lcConnect) << "Connect to " << btAddress;
    // A new attempt: nothing of an earlier link may decide this one.
    ++m_attempt;
    m_readTimer->stop();
    m_awaitingReply = false;
    m_verdictGiven = false;
    m_serviceRetries = 0;
    stopRepeater(false);

    {
        BlueUtil blueUtil(nullptr);
        BluetoothDeviceList devices;
        blueUtil.Info(btAddress, devices);
        if (!devices.isEmpty() && !devices.first()->paired) {
            qCDebug(lcConnect) << btAddress << "not paired, Now Pair ...";
            blueUtil.Pair(btAddress, m_pairingPin);
        }
        blueUtil.Disconnect(btAddress);
    }
    QThread::msleep(ulong(m_timings.settleMs));
    // The earlier device's thread was asked to stop above; it has ended or ends at its next step.
    stopRepeater(true);

    if (m_socket) {
        endLinkLog();
        disconnect(m_socket, nullptr, this, nullptr);
        m_socket->abort();
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    m_socket = createBtSocket(this);
    connect(m_socket, &BtSocket::connected, this, &BluetoothSocketProxy::procBTConnected);
    connect(m_socket, &BtSocket::readyRead, this, &BluetoothSocketProxy::procBTReadyRead);
    connect(m_socket, &BtSocket::disconnected, this, &BluetoothSocketProxy::procBTDisconnected);
    connect(m_socket, QOverload<QBluetoothSocket::SocketError>::of(&BtSocket::error), this,
            &BluetoothSocketProxy::procBTError);
    connect(m_socket, &BtSocket::stateChanged, this, &BluetoothSocketProxy::onBTStateChanged);

    m_connected = false;
    m_btAddress = btAddress;
    m_rxBuffer.clear();

    qCDebug(lcConnect) << "[BT CONNECT] connectToService address:" << btAddress
             << "serviceUuid:" << QLatin1String(SerialPortServiceUuidText) << "socket_ptr:" << m_socket;
    m_socket->connectToService(QBluetoothAddress(btAddress), serialPortServiceUuid(), QIODevice::ReadWrite);
}

void BluetoothSocketProxy::procBTConnected()
{
    if (!m_socket)
        return;
    m_connected = true;
    qCDebug(lcConnect) << "bt:" << m_btAddress << "connected. get model ...";
    m_rxBuffer.clear();
    const qint64 written = m_socket->write(kModelQuery);
    qCDebug(lcConnect) << "[BT VERIFY] model query write done. address:" << m_btAddress << "bytes_written:" << written
             << "command:" << kModelQuery;
    if (!m_verdictGiven) {
        m_awaitingReply = true;
        m_readTimer->start(m_timings.readTimeoutMs);
        qCDebug(lcConnect) << "[BT VERIFY] read timeout timer started. address:" << m_btAddress
                 << "timeout_ms:" << m_readTimer->interval();
    }
    emit onBTConnected(m_btAddress);
}

void BluetoothSocketProxy::dropQueryEcho()
{
    // A device that echoes its input sends the query back first; the query itself holds
    // "MDL:" and ends in CR LF, so only what follows the echo can be the reply. A partial echo
    // holds no CR LF and so never completes a model line.
    const int echo = m_rxBuffer.lastIndexOf(kModelQuery);
    if (echo < 0)
        return;
    m_rxBuffer.remove(0, echo + kModelQuery.size());
    qCDebug(lcConnect) << "[BT VERIFY] query echo dropped. address:" << m_btAddress
             << "buffer_size:" << m_rxBuffer.size();
}

void BluetoothSocketProxy::procBTReadyRead()
{
    if (!m_socket)
        return;
    const QByteArray chunk = m_socket->readAll();
    if (m_awaitingReply)
        m_rxBuffer.append(chunk);
    logChunk(chunk);
    // One verdict per connection attempt: later bytes (a second model line) decide nothing.
    if (!m_awaitingReply)
        return;

    dropQueryEcho();
    const bool hasPrefix = m_rxBuffer.contains(kModelPrefix);
    const bool hasLineEnd = m_rxBuffer.contains(kLineEnd);
    qCDebug(lcConnect) << "[BT VERIFY] parse flags. address:" << m_btAddress << "has_mdl_prefix:" << hasPrefix
             << "has_line_end:" << hasLineEnd;
    if (hasPrefix && hasLineEnd) {
        const int start = m_rxBuffer.indexOf(kModelPrefix);
        const int end = m_rxBuffer.indexOf(kLineEnd, start);
        if (start >= 0 && end > start) {
            // A line of one huge chunk is shown no longer than a whole reply may be.
            const QByteArray line = m_rxBuffer.mid(start, std::min(end - start, int(MaxReplyBytes)));
            qCDebug(lcConnect) << "[BT VERIFY] detected model line. address:" << m_btAddress << "model_line:" << line;
            m_readTimer->stop();
            m_awaitingReply = false;
            m_verdictGiven = true;
            m_rxBuffer.clear();
            const QString address = m_btAddress;
            const int attempt = m_attempt;
            QTimer::singleShot(0, this, [this, address, attempt] {
                if (attempt == m_attempt)
                    emit onBTVerified(address, true);
            });
            // Nothing later on this link is needed: the queue is made without it and the
            // print proxy opens a link of its own. Left open, a device could go on sending.
            CloseBtSocket();
            return;
        }
    }
    if (m_rxBuffer.size() > MaxReplyBytes) {
        qCWarning(lcConnect) << "[BT VERIFY] reply too long without a model line. address:" << m_btAddress
                   << "buffer_size:" << m_rxBuffer.size();
        replyFailed();
    }
}

void BluetoothSocketProxy::onReadTimeout()
{
    if (!m_awaitingReply)
        return;
    qCWarning(lcConnect) << "[BT VERIFY] Read timeout occurred. address:" << m_btAddress
               << "buffer_size:" << m_rxBuffer.size() << "buffer_hex:" << hexPairs(m_rxBuffer)
               << "buffer_text:" << QString::fromUtf8(m_rxBuffer);
    replyFailed();
}

void BluetoothSocketProxy::replyFailed()
{
    m_readTimer->stop();
    m_awaitingReply = false;
    m_verdictGiven = true;
    m_rxBuffer.clear();
    // Closed before the verdict goes out, so that a new link made on it stays open.
    CloseBtSocket();
    emit onBTVerified(m_btAddress, false);
}

QString BluetoothSocketProxy::chunkLine(const QByteArray& chunk, int shownBytes) const
{
    const QByteArray chunkShown = chunk.left(shownBytes);
    const QByteArray bufferShown = m_rxBuffer.left(shownBytes);
    QString line;
    QDebug(&line) << "[BT VERIFY] readyRead. address:" << m_btAddress << "chunk_size:" << chunk.size()
                  << "chunk_hex:" << hexPairs(chunkShown) << "chunk_text:" << QString::fromUtf8(chunkShown)
                  << "buffer_size:" << m_rxBuffer.size() << "buffer_hex:" << hexPairs(bufferShown)
                  << "buffer_text:" << QString::fromUtf8(bufferShown);
    // A stream into a string keeps the blank after its last item, which a message drops.
    if (line.endsWith(QLatin1Char(' ')))
        line.chop(1);
    return line;
}

void BluetoothSocketProxy::logChunk(const QByteArray& chunk)
{
    // A dumped byte takes three characters of hex at least: more than this cannot fit, and a
    // huge chunk is not turned into text only to be cut.
    int shown = std::min(std::max(chunk.size(), m_rxBuffer.size()), m_logRoom / 3 + 1);
    QByteArray line = chunkLine(chunk, shown).toUtf8();
    if (line.size() > m_logRoom) {
        const int fixed = chunkLine(chunk, 0).toUtf8().size();
        if (fixed > m_logRoom) {
            m_logRoom = 0;
            ++m_unloggedChunks;
            m_unloggedBytes += chunk.size();
            return;
        }
        shown = (m_logRoom - fixed) / kLineCharsPerByte;
        line = chunkLine(chunk, shown).toUtf8();
    }
    m_logRoom -= line.size();
    m_unloggedBytes += chunk.size() - std::min(shown, chunk.size());
    qCDebug(lcConnect).noquote() << QString::fromUtf8(line);
}

void BluetoothSocketProxy::endLinkLog()
{
    if (m_unloggedBytes > 0 || m_unloggedChunks > 0)
        qCWarning(lcConnect) << "[BT VERIFY] received bytes not logged. address:" << m_btAddress
                   << "chunks_not_logged:" << m_unloggedChunks << "bytes_not_logged:" << m_unloggedBytes;
    m_logRoom = ChunkLogBudget;
    m_unloggedChunks = 0;
    m_unloggedBytes = 0;
}

void BluetoothSocketProxy::procBTError(QBluetoothSocket::SocketError error)
{
    if (m_socket)
        qCWarning(lcConnect) << "[BT ERROR] socket error. address:" << m_btAddress << "error_code:" << int(error)
                   << "error_text:" << m_socket->errorString();
    else
        qCWarning(lcConnect) << "[BT ERROR] socket error. address:" << m_btAddress << "error_code:" << int(error)
                   << "error_text:"
                   << "socket null";

    if (error == QBluetoothSocket::SocketError::ServiceNotFoundError && m_socket) {
        if (m_serviceRetries < m_timings.serviceRetries) {
            ++m_serviceRetries;
            qCDebug(lcConnect) << "Retrying connection...";
            retryService(m_socket, m_attempt);
        } else {
            qCWarning(lcConnect) << "[BT ERROR] service not found, no retry left. address:" << m_btAddress
                       << "retries:" << m_serviceRetries;
        }
    }
    emit onBTError(error);
}

void BluetoothSocketProxy::retryService(BtSocket* socket, int attempt)
{
    // The socket reports the error before it is unconnected again: the retry waits, and does
    // nothing once another attempt or CloseBtSocket has taken the socket away.
    QPointer<BtSocket> guard(socket);
    QTimer::singleShot(m_timings.serviceRetryPauseMs, this, [this, guard, attempt] {
        if (!guard || guard != m_socket || attempt != m_attempt)
            return;
        if (m_socket->state() != QBluetoothSocket::SocketState::UnconnectedState)
            return;
        m_socket->connectToService(QBluetoothAddress(m_btAddress), serialPortServiceUuid(), QIODevice::ReadWrite);
    });
}

void BluetoothSocketProxy::procBTDisconnected()
{
    qCDebug(lcConnect) << "bt:" << m_btAddress << "disconnected.";
    emit onBTDisconnected();
}

void BluetoothSocketProxy::CloseBtSocket()
{
    stopRepeater(false);
    if (!m_socket)
        return;
    try {
        qCDebug(lcConnect) << "[BluetoothSocketProxy] CloseBtSocket";
        endLinkLog();
        BtSocket* socket = m_socket;
        disconnect(socket, nullptr, this, nullptr);
        m_socket = nullptr;
        socket->setParent(nullptr);
        connect(socket, &BtSocket::disconnected, this, [socket] {
            qCDebug(lcConnect) << "[BluetoothSocketProxy] socket disconnected, deleteLater";
            socket->deleteLater();
        });
        socket->disconnectFromService();
        // A socket that was not connected reports no disconnect; it is freed here instead.
        if (socket->state() == QBluetoothSocket::SocketState::UnconnectedState)
            socket->deleteLater();
    } catch (const std::exception&) {
        qCDebug(lcConnect) << "crash..";
    } catch (...) {
        qCDebug(lcConnect) << "crash..";
    }
}

void BluetoothSocketProxy::exConnectTo()
{
    // At most one thread: one that runs for this attempt is enough.
    if (m_repeater && !m_repeater->finished() && !m_repeater->stopRequested())
        return;
    m_repeater.reset();
    m_repeater.reset(new Repeater(m_btAddress, m_connected, m_timings));
}

void BluetoothSocketProxy::stopRepeater(bool join)
{
    if (!m_repeater)
        return;
    if (join)
        m_repeater.reset();
    else
        m_repeater->requestStop();
}

void BluetoothSocketProxy::setFilterOUI(uchar a, uchar b, uchar c)
{
    m_ouiFilter.append((uint(a) << 16) | (uint(b) << 8) | uint(c));
}

bool BluetoothSocketProxy::isFilterOUI(const QBluetoothAddress& address) const
{
    if (m_ouiFilter.isEmpty())
        return true;
    return m_ouiFilter.contains(uint(address.toUInt64() >> 24));
}
