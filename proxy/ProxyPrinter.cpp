#include "proxy/ProxyPrinter.h"

#include "app/shell/LogCategories.h"
#include "app/tools/BlueUtil.h"
#include "platform/btsocket/BtSocket.h"
#include "proxy/BridgeListener.h"
#include "proxy/CupsJobWatch.h"
#include "proxy/HeldJob.h"
#include "proxy/JobSpool.h"
#include "proxy/LoopbackListen.h"

#include <QBluetoothAddress>
#include <QBluetoothUuid>
#include <QDebug>
#include <QMetaMethod>
#include <QTimer>

#include <algorithm>
#include <atomic>

const char* const ProxyPrinter::ListenAddress = loopback::Address;

namespace
{

std::atomic<int> g_proxyCount{0};

constexpr int kConnectPasses = 3;
constexpr int kConnectRequests = 5;
constexpr int kConnectPauseMs = 300;
constexpr int kPollMs = 10;
// A printer that takes the widest window sooner than the poll comes round is asked more often.
constexpr int kFastPollMs = 1;
// How long a stopping bridge waits for the rest of a job that is still arriving.
constexpr int kQuitReadMs = 2000;
// The printer's rate is taken over at least this much time with bytes waiting on the link.
constexpr qint64 kRateSampleMs = 1000;

} // namespace

ProxyPrinter::ProxyPrinter(PrinterConfigInfoPtr config, QObject* parent, int reconnectIntervalMs)
    : QObject(parent), m_config(std::move(config))
{
    connect(this, &ProxyPrinter::Start, this, &ProxyPrinter::startProxy);
    connect(this, &ProxyPrinter::Stop, this, &ProxyPrinter::stopProxy);
    connect(this, &ProxyPrinter::ConnectTo, this, &ProxyPrinter::doConnectTo);
    m_reconnectTimer = new QTimer(this);
    m_reconnectTimer->setInterval(reconnectIntervalMs);
    connect(m_reconnectTimer, &QTimer::timeout, this, &ProxyPrinter::procReconnectBT);
    m_reconnectTimer->start();
    m_pollTimer = new QTimer(this);
    m_pollTimer->setSingleShot(true);
    m_pollTimer->setInterval(kPollMs);
    connect(m_pollTimer, &QTimer::timeout, this, &ProxyPrinter::pump);

    m_listener = new BridgeListener(quint16(m_config->hostPort), this);
    connect(m_listener, &BridgeListener::clientConnected, this, &ProxyPrinter::newTcpClient);
    connect(m_listener, &BridgeListener::received, this, &ProxyPrinter::receive);
    connect(m_listener, &BridgeListener::clientFinished, this, &ProxyPrinter::senderFinished);
    connect(m_listener, &BridgeListener::clientBroke, this, &ProxyPrinter::senderBroke);
    connect(m_listener, &BridgeListener::clientIdle, this,
            [this] { dropLive(QStringLiteral("its sender sent nothing after connecting")); });
    connect(m_listener, &BridgeListener::acceptFailed, this, &ProxyPrinter::procTcpServerError);
    m_watch = new CupsJobWatch(m_config->printerName, this);
    connect(m_watch, &CupsJobWatch::jobFound, this, [this](int id) {
        if (m_live && !m_live->cupsJobId)
            m_live->cupsJobId = id;
    });
    connect(m_watch, &CupsJobWatch::jobCancelled, this, &ProxyPrinter::jobCancelled);
    m_clock.start();
    m_id = g_proxyCount.fetch_add(1);
}

ProxyPrinter::~ProxyPrinter()
{
    if (!m_stopped)
        stopProxy();
    if (m_socket)
        m_socket->disconnect(this);
}

void ProxyPrinter::startProxy()
{
    loadSpooled();
    startTcpServer();
    doConnectTo(m_config->targetAddress);
}

void ProxyPrinter::stopProxy()
{
    qCDebug(lcProxy) << "stopProxy";
    if (m_stopped)
        return;
    m_stopped = true;
    m_reconnectTimer->stop();
    m_pollTimer->stop();
    m_watch->stop();
    if (!m_discard)
        spoolHeld();
    if (m_socket) {
        m_socket->abort();
        m_socket->close();
    }
    stopTcpServer();
    if (!m_jobs.empty())
        endChunkLog(m_jobs.front().get());
    m_jobs.clear();
    m_live = nullptr;
}

void ProxyPrinter::setKeepAliveInterval(int ms)
{
    m_listener->setKeepAliveInterval(ms);
}

void ProxyPrinter::setFirstByteTimeout(int ms)
{
    m_listener->setFirstByteTimeout(ms);
}

bool ProxyPrinter::isListening() const
{
    return m_listener->isListening();
}

qint64 ProxyPrinter::linkQueued() const
{
    return m_socket ? m_socket->bytesToWrite() + m_socket->bytesInTransit() : 0;
}

qint64 ProxyPrinter::heldBytes() const
{
    qint64 bytes = 0;
    for (const auto& job : m_jobs)
        bytes += job->held();
    return bytes;
}

bool ProxyPrinter::transparentWatched() const
{
    static const QMetaMethod signal = QMetaMethod::fromSignal(&ProxyPrinter::onTransparented);
    return isSignalConnected(signal);
}

bool ProxyPrinter::linkUp() const
{
    return m_socket && m_socket->state() == QBluetoothSocket::ConnectedState;
}

void ProxyPrinter::doConnectTo(QString btAddress)
{
    m_address = btAddress;
    if (!m_stopped)
        m_reconnectTimer->start();
    if (m_socket) {
        BtSocket* old = m_socket;
        old->close();
        old->disconnect(this);
        old->deleteLater();
        m_socket = nullptr;
    }
    if (m_stopped)
        return;

    // A new link: nothing written to it yet, and the printer's rate to be learnt again.
    m_window = MinLinkWindow;
    m_linkWritten = 0;
    m_lastTaken = 0;
    m_lastOnLink = 0;
    m_busyMs = 0;
    m_busyBytes = 0;
    m_lastSampleMs = m_clock.elapsed();
    m_socket = createBtSocket(this);
    connect(m_socket, &BtSocket::connected, this, &ProxyPrinter::procBTConnected);
    connect(m_socket, &BtSocket::disconnected, this, &ProxyPrinter::procBTDisconnected);
    connect(m_socket, QOverload<QBluetoothSocket::SocketError>::of(&BtSocket::error), this,
            &ProxyPrinter::procBTError);
    connect(m_socket, &BtSocket::stateChanged, this, &ProxyPrinter::procBTStateChanged);
    // The link takes more as the printer reads; whatever the printer sends back is dropped.
    connect(m_socket, &BtSocket::bytesWritten, this, &ProxyPrinter::pump);
    BtSocket* socket = m_socket;
    connect(m_socket, &BtSocket::readyRead, this, [socket] { socket->readAll(); });

    qCDebug(lcProxy) << "Bluetooth connect to" << btAddress;
    const QBluetoothAddress address(btAddress);
    if (address.isNull()) {
        qCCritical(lcProxy) << "[BT] Invalid Bluetooth address:" << btAddress;
        emit onBTStateChanged(QBluetoothSocket::UnconnectedState);
        return;
    }
    const QBluetoothLocalDevice::Pairing pairing = btPairingStatus(address);
    const bool paired =
        pairing == QBluetoothLocalDevice::Paired || pairing == QBluetoothLocalDevice::AuthorizedPaired;
    qCDebug(lcProxy) << "[BT] pairing status:" << pairing << " isPaired:" << paired;
    if (!paired) {
        qCDebug(lcProxy) << btAddress << "not paired, Now Pair ...,stop connect";
        return;
    }
    m_socket->connectToService(address, serialPortServiceUuid(), QIODevice::ReadWrite);
}

void ProxyPrinter::procReconnectBT()
{
    // A port another program held at the last try may be free now.
    if (!isListening())
        startTcpServer();
    if (m_socket && m_socket->state() == QBluetoothSocket::ConnectedState)
        return;
    qCDebug(lcProxy) << "Reconnect target bt...";
    emit ConnectTo(m_config->targetAddress);
}

void ProxyPrinter::procBTStateChanged(QBluetoothSocket::SocketState state)
{
    qCDebug(lcProxy) << "procBTStateChanged:" << state;
    if (state == QBluetoothSocket::ConnectingState) {
        exConnectTo();
        // The sequence blocked the thread for seconds: the attempt gets its whole interval
        // from now, or a tick fallen due meanwhile would abandon it before its outcome arrives.
        if (!m_stopped)
            m_reconnectTimer->start();
    }
    emit onBTStateChanged(state);
}

void ProxyPrinter::exConnectTo()
{
    qCDebug(lcProxy) << "ex connect" << m_address;
    BlueUtil().ConnectRounds(m_address, kConnectPasses, kConnectRequests, kConnectPauseMs);
    qCDebug(lcProxy) << "ex connect done!" << m_address;
}

void ProxyPrinter::procBTConnected()
{
    qCDebug(lcProxy) << "procBTConnected";
    if (isListening())
        qCDebug(lcProxy) << "Tcp server resumeAccepting";
    else
        startTcpServer();
    emit onBTConnected();
    // A bridge that could not listen serves no one: the printer is not ready then.
    emit sigStateChanged(m_config->printerName, isListening() ? 1 : 0);
    pump();
}

void ProxyPrinter::procBTDisconnected()
{
    qCDebug(lcProxy) << "procBTDisconnected";
    m_pollTimer->stop();
    if (!m_jobs.empty() && m_jobs.front()->written() > 0) {
        HeldJob& job = *m_jobs.front();
        const qint64 taken = job.takenOnLink();
        job.linkLost();
        qCWarning(lcProxy) << "The link went down after" << taken << "bytes of the job from" << job.origin()
                   << "had reached the printer; it goes again from byte" << job.deliveryStart()
                   << "on the next link";
    }
    emit sigStateChanged(m_config->printerName, 0);
}

void ProxyPrinter::procBTError(QBluetoothSocket::SocketError error)
{
    qCDebug(lcProxy) << "procBTError:" << error;
    emit onBTError(error);
}

void ProxyPrinter::startTcpServer()
{
    if (m_stopped || isListening())
        return;
    const quint16 port = quint16(m_config->hostPort);
    const QString host = QString::fromLatin1(ListenAddress);
    QString reason;
    if (!m_listener->listen(&reason)) {
        const QString message = QStringLiteral("Listen tcp server %1:%2 fail!").arg(host).arg(port);
        qCWarning(lcProxy) << message << reason;
        emit onTcpProxyMessage(message);
        return;
    }
    qCDebug(lcProxy) << "Listen tcp server " << host << ":" << port;
    emit onTcpProxyStarted();
}

void ProxyPrinter::stopTcpServer()
{
    m_listener->close();
}

void ProxyPrinter::newTcpClient(QHostAddress peer)
{
    auto job = std::make_unique<HeldJob>(peer.toString());
    m_live = job.get();
    m_jobs.push_back(std::move(job));
    m_watch->watch();
    qCDebug(lcProxy) << "New a tcp client:" << peer.toString();
    emit onTcpNewClient(peer);
}

void ProxyPrinter::tcpClientReadyRead(QByteArray data)
{
    receive(data.constData(), data.size());
}

void ProxyPrinter::receive(const char* data, qint64 size)
{
    if (!m_live)
        return;
    m_live->append(data, size);
    // Beyond the bound the sender waits until the printer has taken more.
    if (m_live->full())
        m_listener->setReading(false);
    pump();
}

void ProxyPrinter::senderFinished()
{
    if (!m_live)
        return;
    m_live->setComplete();
    qCDebug(lcProxy) << "Tcp client sent its job:" << m_live->received() << "bytes," << m_live->pageCount()
             << "pages; the connection stays until the printer has it";
    pump();
}

void ProxyPrinter::senderBroke()
{
    dropLive(QStringLiteral("given up by its sender"));
}

void ProxyPrinter::jobCancelled(int cupsJobId)
{
    if (m_live && (m_live->cupsJobId == 0 || m_live->cupsJobId == cupsJobId))
        dropLive(QStringLiteral("cancelled in CUPS (job %1)").arg(cupsJobId));
}

void ProxyPrinter::dropLive(const QString& reason)
{
    if (!m_live)
        return;
    HeldJob* job = m_live;
    const QHostAddress peer = releaseSender();
    const bool onLink = !m_jobs.empty() && m_jobs.front().get() == job && job->written() > 0;
    endChunkLog(job);
    qCWarning(lcProxy) << "Job from" << job->origin() << "dropped," << reason << "after" << job->received()
               << "bytes";
    m_jobs.erase(std::find_if(m_jobs.begin(), m_jobs.end(),
                              [job](const std::unique_ptr<HeldJob>& held) { return held.get() == job; }));
    emit onTcpClientDisconnected(peer);
    emit jobDropped(reason);
    // The printer has part of it: a new link makes its parser start clean.
    if (onLink)
        restartLink();
    m_listener->setReading(true);
}

// The live job needs its sender no more: the connection closes, and the peer is returned
// for the signal.
QHostAddress ProxyPrinter::releaseSender()
{
    const QHostAddress peer = m_listener->clientPeer();
    m_live = nullptr;
    m_watch->stop();
    m_listener->finishClient();
    return peer;
}

void ProxyPrinter::restartLink()
{
    qCDebug(lcProxy) << "Restarting the link to" << m_config->targetAddress;
    m_pollTimer->stop();
    if (m_socket)
        m_socket->abort();
    // Not from inside the caller: the connect sequence blocks for seconds.
    QTimer::singleShot(0, this, [this] {
        if (!m_stopped)
            doConnectTo(m_config->targetAddress);
    });
}

// The client has sent its job and the printer has it all: only now does the sender see the
// connection close (and CUPS report the job as done).
void ProxyPrinter::procTcpDisconnected()
{
    if (!m_live)
        return;
    const QHostAddress peer = releaseSender();
    m_listener->setReading(true);
    qCDebug(lcProxy) << "Tcp client disconnected" << peer.toString();
    emit onTcpClientDisconnected(peer);
}

void ProxyPrinter::finishFront()
{
    std::unique_ptr<HeldJob> job = std::move(m_jobs.front());
    m_jobs.pop_front();
    endChunkLog(job.get());
    qCDebug(lcProxy) << "Job from" << job->origin() << "delivered:" << job->received() << "bytes";
    if (!job->spoolPath.isEmpty()) {
        JobSpool spool(m_spoolFolder);
        spool.remove({job->spoolPath, m_config->printerName, job->received()});
    }
    if (job.get() == m_live)
        procTcpDisconnected();
    emit jobDelivered(job->received());
}

void ProxyPrinter::pump()
{
    // Writing to the link may report progress, or its loss, before write() returns; such a
    // call only asks the running pass for another round.
    if (m_pumping) {
        m_pumpAgain = true;
        return;
    }
    m_pumping = true;
    do {
        m_pumpAgain = false;
        pumpOnce();
    } while (m_pumpAgain && !m_stopped);
    m_pumping = false;
}

// The printer's rate while bytes waited on the link sets how much may wait there.
void ProxyPrinter::measure(qint64 onLink)
{
    const qint64 now = m_clock.elapsed();
    const qint64 taken = m_linkWritten - onLink;
    if (m_lastOnLink > 0) {
        m_busyMs += now - m_lastSampleMs;
        m_busyBytes += taken - m_lastTaken;
        if (m_busyMs >= kRateSampleMs) {
            const qint64 ahead = m_busyBytes * LinkAheadMs / m_busyMs;
            m_window = std::clamp(ahead, MinLinkWindow, MaxLinkWindow);
            m_busyMs = 0;
            m_busyBytes = 0;
        }
    }
    m_lastSampleMs = now;
    m_lastTaken = taken;
}

void ProxyPrinter::logChunk(const HeldJob* job, int size, qint64 written)
{
    const QString line = QStringLiteral("Transparent data length: %1 , writed length:  %2").arg(size).arg(written);
    if (!job) {
        qCDebug(lcProxy).noquote() << line; // the job was dropped within the write: its last line
        return;
    }
    if (job != m_chunkLogJob) {
        m_chunkLogJob = job;
        m_chunkLogBytes = 0;
        m_chunksUnlogged = 0;
        m_bytesUnlogged = 0;
    }
    if (m_chunkLogBytes + line.size() + 1 <= ChunkLogLimit) {
        m_chunkLogBytes += line.size() + 1;
        qCDebug(lcProxy).noquote() << line;
    } else {
        ++m_chunksUnlogged;
        m_bytesUnlogged += qMax<qint64>(written, 0);
    }
}

// The job leaves the link (delivered, dropped, or kept at the stop).
void ProxyPrinter::endChunkLog(const HeldJob* job)
{
    if (!job || job != m_chunkLogJob)
        return;
    if (m_chunksUnlogged > 0)
        qCDebug(lcProxy) << "Chunks written to the link for the job from" << job->origin() << "and not logged:"
                 << m_chunksUnlogged << "(" << m_bytesUnlogged << "bytes)";
    m_chunkLogJob = nullptr;
    m_chunkLogBytes = 0;
    m_chunksUnlogged = 0;
    m_bytesUnlogged = 0;
}

void ProxyPrinter::pumpOnce()
{
    if (m_stopped || !linkUp())
        return;
    // Everything on the link belongs to the front job: a job leaves the front only once the
    // printer has all of it, or with the link.
    qint64 onLink = std::min(m_linkWritten, m_socket->bytesToWrite() + m_socket->bytesInTransit());
    // Looked at after the count: a count taken once the printer has closed the link would hold
    // its unread bytes as taken. The state's change follows and resumes from what it had taken.
    if (m_socket->peerGone())
        return;
    measure(onLink);
    while (!m_jobs.empty() && linkUp()) {
        HeldJob& job = *m_jobs.front();
        job.taken(job.written() - onLink);
        if (job.delivered()) {
            finishFront();
            continue;
        }
        const qint64 room = m_window - onLink;
        if (room <= 0)
            break;
        const HeldJob::Bytes bytes = job.next(room);
        if (bytes.size <= 0)
            break;
        HeldJob* const front = &job;
        // The link takes its own copy; the job's bytes are written as they are. Whoever
        // listens to onTransparented gets a copy made first: the job may be gone when the
        // write returns.
        const int size = int(bytes.size);
        const QByteArray shown = transparentWatched() ? QByteArray(bytes.data, size) : QByteArray();
        const qint64 written = m_socket->write(QByteArray::fromRawData(bytes.data, size));
        const bool stillFront = !m_jobs.empty() && m_jobs.front().get() == front;
        logChunk(stillFront ? front : nullptr, size, written);
        if (!shown.isNull())
            emit onTransparented(shown);
        if (m_jobs.empty() || m_jobs.front().get() != front || !linkUp())
            return; // the link went down inside the write, or the job was dropped
        if (written <= 0)
            break;
        front->wrote(written);
        m_linkWritten += written;
        onLink += written;
    }
    m_lastOnLink = onLink;
    if (m_live)
        m_listener->setReading(!m_live->full());
    if (onLink > 0)
        m_pollTimer->start(m_window >= MaxLinkWindow ? kFastPollMs : kPollMs);
}

void ProxyPrinter::discardHeldJobs()
{
    m_discard = true;
    JobSpool spool(m_spoolFolder);
    for (const JobSpool::Entry& entry : spool.jobsOf(m_config->printerName))
        spool.remove(entry);
    if (!m_jobs.empty())
        qCWarning(lcProxy) << "The queue" << m_config->printerName << "is gone:" << m_jobs.size()
                   << "held jobs dropped";
    if (m_live)
        m_listener->resetClient();
    m_live = nullptr;
    if (!m_jobs.empty())
        endChunkLog(m_jobs.front().get());
    m_jobs.clear();
}

void ProxyPrinter::loadSpooled()
{
    JobSpool spool(m_spoolFolder);
    for (const JobSpool::Entry& entry : spool.jobsOf(m_config->printerName)) {
        QByteArray bytes;
        if (!spool.load(entry, bytes))
            continue;
        auto job = std::make_unique<HeldJob>(QStringLiteral("the spool"));
        job->append(bytes);
        job->setComplete();
        job->spoolPath = entry.path;
        qCDebug(lcProxy) << "Held job of an earlier run for" << m_config->printerName << ":" << bytes.size()
                 << "bytes";
        m_jobs.push_back(std::move(job));
    }
}

// The program ends: what the printer has not taken is kept for the next start, in order.
void ProxyPrinter::spoolHeld()
{
    if (m_live && !m_live->complete() && !m_listener->readToEnd(kQuitReadMs)) {
        // A job its sender has not handed over whole is still the sender's: it sees an error.
        qCWarning(lcProxy) << "Job from" << m_live->origin() << "not received whole at the stop; its sender keeps it";
        m_listener->resetClient();
        dropLive(QStringLiteral("not received whole at the stop"));
    }
    if (m_jobs.empty())
        return;
    JobSpool spool(m_spoolFolder);
    QList<JobSpool::Entry> stale;
    for (const auto& job : m_jobs) {
        const QByteArray rest = job->remainder();
        if (!spool.store(m_config->printerName, rest)) {
            qCCritical(lcProxy) << "A held job of" << m_config->printerName << "could not be kept:" << rest.size()
                        << "bytes lost";
            continue;
        }
        qCDebug(lcProxy) << "Held job kept for the next start:" << m_config->printerName << rest.size() << "bytes";
        if (!job->spoolPath.isEmpty())
            stale.append({job->spoolPath, m_config->printerName, job->received()});
    }
    for (const JobSpool::Entry& entry : stale)
        spool.remove(entry);
    // The job is ours now: the sender may report it done.
    if (m_live)
        releaseSender();
}

void ProxyPrinter::procTcpServerError(QAbstractSocket::SocketError socketError)
{
    qCDebug(lcProxy) << "Tcp server error:" << socketError;
    emit onTcpServerError(socketError);
}
