#include "app/shell/SingleApplication.h"
#include "app/shell/LogCategories.h"
#include "app/shell/SingleApplication_p.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <pwd.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLatin1String>
#include <QLocalServer>
#include <QLocalSocket>
#include <QRandomGenerator>
#include <QSharedMemory>
#include <QThread>
#include <QTimer>
#include <QtDebug>

namespace {
constexpr int kInconsistentBlockMs = 5000;
// Blocks left on the keys of removed key files that one start clears.
constexpr int kLeftBlockRounds = 8;
// Beyond the longest wait for a consistent block and the connection time-out.
constexpr int kLockSlackMs = 5000;
constexpr QDataStream::Version kStreamVersion = QDataStream::Qt_5_6;

int remaining(int timeout, const QElapsedTimer& timer)
{
    const qint64 left = qint64(timeout) - timer.elapsed();
    return left > 0 ? int(left) : 0;
}

// A folder only this user can enter: not a link, a folder, ours, no access for
// group or others. Anything else lets another user plant or replace its files.
bool isPrivateFolder(const QString& path, QString* why)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    if (S_ISLNK(st.st_mode))
        *why = QStringLiteral("is a symbolic link");
    else if (!S_ISDIR(st.st_mode))
        *why = QStringLiteral("is not a folder");
    else if (st.st_uid != ::geteuid())
        *why = QStringLiteral("belongs to user id %1").arg(st.st_uid);
    else if ((st.st_mode & 077) != 0)
        *why = QStringLiteral("is open to other users (mode %1)")
                   .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    else
        return true;
    return false;
}

// Qt names the key files of the block and of its lock after QDir::tempPath(),
// which follows TMPDIR: the block's when its object is made, the lock's when it
// first creates or attaches. For those calls only, TMPDIR names the private
// folder; the rest of the program and its children keep the user's own.
class TempPathOverride
{
public:
    explicit TempPathOverride(const QString& folder)
        : m_had(qEnvironmentVariableIsSet("TMPDIR")), m_saved(qgetenv("TMPDIR"))
    {
        qputenv("TMPDIR", QFile::encodeName(folder));
    }
    ~TempPathOverride()
    {
        if (m_had)
            qputenv("TMPDIR", m_saved);
        else
            qunsetenv("TMPDIR");
    }
    TempPathOverride(const TempPathOverride&) = delete;
    TempPathOverride& operator=(const TempPathOverride&) = delete;

private:
    bool m_had;
    QByteArray m_saved;
};

bool ownedByMe(const ipc_perm& perm)
{
    return perm.uid == ::geteuid() && perm.cuid == ::geteuid();
}

// Who holds the System V object keyed by `keyFile`: "" when it is ours or
// cannot be told (no key file, no object).
QString foreignSemaphore(const QString& keyFile)
{
    const key_t key = ::ftok(QFile::encodeName(keyFile).constData(), 'Q');
    const int id = key == -1 ? -1 : ::semget(key, 0, 0);
    if (id == -1)
        return QString();
    semid_ds info;
    union semun
    {
        int val;
        semid_ds* buf;
        unsigned short* array;
    } arg;
    arg.buf = &info;
    if (::semctl(id, 0, IPC_STAT, arg) != 0)
        return QStringLiteral("a semaphore that cannot be inspected");
    return ownedByMe(info.sem_perm) ? QString()
                                    : QStringLiteral("a semaphore of user id %1").arg(info.sem_perm.uid);
}

QString foreignSegment(const QString& keyFile)
{
    const key_t key = ::ftok(QFile::encodeName(keyFile).constData(), 'Q');
    const int id = key == -1 ? -1 : ::shmget(key, 0, 0);
    if (id == -1)
        return QString();
    shmid_ds info;
    if (::shmctl(id, IPC_STAT, &info) != 0)
        return QStringLiteral("a shared memory segment that cannot be inspected");
    return ownedByMe(info.shm_perm)
               ? QString()
               : QStringLiteral("a shared memory segment of user id %1").arg(info.shm_perm.uid);
}

// Ends the process when the shared block's lock cannot be had in time: a lock
// is held only for a few steps, so one held far longer belongs to a process
// that is stuck, or to another user who made an object with our key.
class LockWatchdog
{
public:
    explicit LockWatchdog(int limitMs)
        : m_thread([this, limitMs]() {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (m_done.wait_for(lock, std::chrono::milliseconds(limitMs), [this]() { return m_finished; }))
                  return;
              qCCritical(
                  lcShell, "SingleApplication: Unable to lock the shared block: its lock has been held for more than "
                  "%d s.",
                  limitMs / 1000);
              ::_exit(EXIT_FAILURE);
          })
    {}
    ~LockWatchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_all();
        m_thread.join();
    }
    LockWatchdog(const LockWatchdog&) = delete;
    LockWatchdog& operator=(const LockWatchdog&) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_thread;
};
} // namespace

QString channelNameFor(const ChannelIdentity& identity, SingleApplication::Options mode)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData("SingleApplication", 17);
    hash.addData(identity.applicationName.toUtf8());
    hash.addData(identity.organizationName.toUtf8());
    hash.addData(identity.organizationDomain.toUtf8());
    if (!identity.keyData.isEmpty())
        hash.addData(identity.keyData.join(QString()).toUtf8());
    if (!mode.testFlag(SingleApplication::KeyWithoutVersion))
        hash.addData(identity.applicationVersion.toUtf8());
    if (!mode.testFlag(SingleApplication::KeyWithoutPath))
        hash.addData(identity.applicationFilePath.toUtf8());
    if (mode.testFlag(SingleApplication::PerUser))
        hash.addData(identity.userName.toUtf8());
    return QString::fromLatin1(hash.result().toBase64().replace('/', '_'));
}

// ---------------------------------------------------------------------------
// SingleApplicationPrivate

SingleApplicationPrivate::SingleApplicationPrivate(SingleApplication* owner_)
    : owner(owner_)
{
}

SingleApplicationPrivate::~SingleApplicationPrivate()
{
    if (clientSocket) {
        clientSocket->close();
        delete clientSocket;
        clientSocket = nullptr;
    }
    if (sharedBlock) {
        const bool locked = sharedBlock->lock();
        if (localServer) {
            localServer->close();
            delete localServer;
            localServer = nullptr;
            if (InstanceBlock* b = block()) {
                b->primary = 0;
                b->primaryPid = -1;
                b->primaryUser[0] = '\0';
                b->checksum = blockChecksum();
            }
        }
        if (locked)
            sharedBlock->unlock();
        delete sharedBlock;
        sharedBlock = nullptr;
    }
}

bool SingleApplicationPrivate::primaryAlive() const
{
    const qint64 pid = block()->primaryPid;
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return false;
    // A process of another user answers EPERM: it runs.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

InstanceBlock* SingleApplicationPrivate::block() const
{
    return sharedBlock ? static_cast<InstanceBlock*>(sharedBlock->data()) : nullptr;
}

void SingleApplicationPrivate::genBlockServerName()
{
    ChannelIdentity identity;
    identity.applicationName = QCoreApplication::applicationName();
    identity.organizationName = QCoreApplication::organizationName();
    identity.organizationDomain = QCoreApplication::organizationDomain();
    identity.keyData = keyData;
    identity.applicationVersion = QCoreApplication::applicationVersion();
    identity.applicationFilePath = QCoreApplication::applicationFilePath();
    if (mode.testFlag(SingleApplication::PerUser))
        identity.userName = getUsername();
    channelName = channelNameFor(identity, mode);
}

bool SingleApplicationPrivate::choosePrivateFolder(QString* why)
{
    QString reason;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.startsWith(QLatin1Char('/')) && isPrivateFolder(runtime, &reason)) {
        privateFolder = runtime;
        return true;
    }
    // No usable runtime folder: one of our own in the temporary folder, made
    // for this user only and checked, since anybody may have made it first.
    const QString own = QDir::tempPath() + QStringLiteral("/SingleApplication-%1").arg(::geteuid());
    if (::mkdir(QFile::encodeName(own).constData(), 0700) != 0 && errno != EEXIST) {
        *why = QStringLiteral("\"%1\" cannot be made: %2")
                   .arg(own, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (!isPrivateFolder(own, &reason)) {
        *why = QStringLiteral("\"%1\" %2").arg(own, reason);
        return false;
    }
    privateFolder = own;
    return true;
}

bool SingleApplicationPrivate::blockIsOurs(QString* why) const
{
    // Qt keys the block and its lock by ftok() of their key files: 8 bits of the
    // device and 16 of the inode, which another user can guess and occupy first
    // with an object open to all. Such a block could say anything, such a lock
    // could be taken from us at any time.
    const QFileInfo blockFile(sharedBlock->nativeKey());
    const QLatin1String blockPrefix("qipc_sharedmemory_");
    QString found = foreignSegment(blockFile.filePath());
    if (found.isEmpty() && blockFile.fileName().startsWith(blockPrefix)) {
        found = foreignSemaphore(blockFile.path() + QStringLiteral("/qipc_systemsem_")
                                 + blockFile.fileName().mid(blockPrefix.size()));
    }
    if (found.isEmpty())
        return true;
    *why = found;
    return false;
}

QString SingleApplicationPrivate::serverPath() const
{
    return privateFolder + QLatin1Char('/') + channelName;
}

void SingleApplicationPrivate::initializeMemoryBlock()
{
    InstanceBlock* b = block();
    b->primary = 0;
    b->secondaryCount = 0;
    b->primaryPid = -1;
    b->primaryUser[0] = '\0';
    b->checksum = blockChecksum();
}

quint16 SingleApplicationPrivate::blockChecksum() const
{
    return qChecksum(static_cast<const char*>(sharedBlock->constData()), offsetof(InstanceBlock, checksum));
}

void SingleApplicationPrivate::startPrimary()
{
    InstanceBlock* b = block();
    b->primary = 1;
    b->primaryPid = QCoreApplication::applicationPid();
    const QByteArray user = getUsername().toUtf8();
    const int kept = qMin(user.size(), int(sizeof(b->primaryUser)) - 1);
    std::memcpy(b->primaryUser, user.constData(), size_t(kept));
    b->primaryUser[kept] = '\0';
    b->checksum = blockChecksum();
    instanceId = 0;

    QLocalServer::removeServer(serverPath());
    localServer = new QLocalServer();
    localServer->setSocketOptions(mode.testFlag(SingleApplication::PerUser) ? QLocalServer::UserAccessOption
                                                                            : QLocalServer::WorldAccessOption);
    // A primary that cannot listen is unreachable: later starts give up on it.
    // Raised once the event loop runs, by when the program's log is open.
    if (!localServer->listen(serverPath())) {
        serverDown = true;
        const QString text = QStringLiteral("SingleApplication: Unable to listen on the local server %1: %2")
                                 .arg(channelName, localServer->errorString());
        QMetaObject::invokeMethod(
            this, [text]() { qCCritical(lcShell, "%s", qUtf8Printable(text)); }, Qt::QueuedConnection);
    }
    QObject::connect(localServer, &QLocalServer::newConnection, this,
                     &SingleApplicationPrivate::slotConnectionEstablished);

    // Qt closes the server for good on a failed accept (no descriptor left, say)
    // and says nothing; look now and then, and listen again.
    listenCheck = new QTimer(this);
    listenCheck->setInterval(kListenCheckMs);
    QObject::connect(listenCheck, &QTimer::timeout, this, &SingleApplicationPrivate::checkListening);
    listenCheck->start();
}

void SingleApplicationPrivate::checkListening()
{
    // After a failed accept Qt has closed the socket but still counts the server
    // as listening; only its error text tells.
    if (localServer->isListening() && localServer->errorString().isEmpty())
        return;
    if (!serverDown) {
        qCWarning(lcShell, "SingleApplication: The local server has closed: %s",
                 qUtf8Printable(localServer->errorString()));
        serverDown = true;
    }
    localServer->close();
    QLocalServer::removeServer(serverPath());
    if (localServer->listen(serverPath())) {
        serverDown = false;
        qCWarning(lcShell, "SingleApplication: Listening again on the local server.");
    }
}

void SingleApplicationPrivate::startSecondary()
{
    InstanceBlock* b = block();
    b->secondaryCount += 1;
    b->checksum = blockChecksum();
    instanceId = b->secondaryCount;
}

bool SingleApplicationPrivate::connectToPrimary(int timeout, ConnectionType type)
{
    QElapsedTimer timer;
    timer.start();

    if (!clientSocket)
        clientSocket = new QLocalSocket();
    if (clientSocket->state() == QLocalSocket::ConnectedState)
        return true;

    for (;;) {
        randomSleep();
        if (clientSocket->state() != QLocalSocket::ConnectingState)
            clientSocket->connectToServer(serverPath(), QIODevice::ReadWrite);
        if (clientSocket->state() == QLocalSocket::ConnectingState)
            clientSocket->waitForConnected(remaining(timeout, timer));
        if (clientSocket->state() == QLocalSocket::ConnectedState)
            break;
        if (timer.elapsed() >= timeout)
            return false;
    }

    QByteArray body;
    QDataStream stream(&body, QIODevice::WriteOnly);
    stream.setVersion(kStreamVersion);
    stream << channelName.toLatin1();
    stream << quint8(type);
    stream << instanceId;
    stream << quint16(qChecksum(body.constData(), uint(body.size())));

    return writeConfirmedMessage(remaining(timeout, timer), body, SingleApplication::ReturnAfterAck);
}

bool SingleApplicationPrivate::writeConfirmedMessage(int timeout, const QByteArray& message,
                                                     SingleApplication::SendMode sendMode)
{
    QElapsedTimer timer;
    timer.start();

    QByteArray header;
    QDataStream stream(&header, QIODevice::WriteOnly);
    stream.setVersion(kStreamVersion);
    stream << quint64(message.size());

    if (!writeConfirmedFrame(remaining(timeout, timer), header))
        return false;
    const bool result = writeConfirmedFrame(remaining(timeout, timer), message);

    if (clientSocket && sendMode == SingleApplication::WaitForPrimaryExit)
        clientSocket->waitForDisconnected(-1);
    return result;
}

bool SingleApplicationPrivate::writeConfirmedFrame(int timeout, const QByteArray& frame)
{
    clientSocket->write(frame);
    clientSocket->flush();
    if (!clientSocket->waitForReadyRead(timeout))
        return false;
    char ack = 0;
    clientSocket->read(&ack, 1);
    return true;
}

void SingleApplicationPrivate::writeAck(QLocalSocket* socket)
{
    socket->putChar('\n');
    socket->flush();
}

void SingleApplicationPrivate::refuse(QLocalSocket* socket)
{
    drop(socket);
}

// Closes at once and forgets the connection, so that nothing more is read,
// acknowledged or delivered on it and its descriptor is free again.
void SingleApplicationPrivate::drop(QLocalSocket* socket)
{
    release(socket);
    connections.remove(socket);
    socket->abort();
    socket->deleteLater();
}

// Gives back the connection's share of the budget; the socket itself may be
// gone already (called from its destroyed signal).
void SingleApplicationPrivate::release(QLocalSocket* socket)
{
    const auto it = connections.find(socket);
    if (it == connections.end())
        return;
    bufferedReserved -= it->reserved;
    it->reserved = 0;
}

// Before a connection is added: within both caps, pushing out the oldest.
void SingleApplicationPrivate::makeRoom()
{
    for (;;) {
        int awaiting = 0;
        QLocalSocket* oldest = nullptr;
        QLocalSocket* oldestAwaiting = nullptr;
        quint64 oldestSerial = 0;
        quint64 oldestAwaitingSerial = 0;
        for (auto it = connections.cbegin(); it != connections.cend(); ++it) {
            if (!oldest || it->serial < oldestSerial) {
                oldest = it.key();
                oldestSerial = it->serial;
            }
            if (it->stage == AwaitInitHeader || it->stage == AwaitInitBody) {
                ++awaiting;
                if (!oldestAwaiting || it->serial < oldestAwaitingSerial) {
                    oldestAwaiting = it.key();
                    oldestAwaitingSerial = it->serial;
                }
            }
        }
        if (awaiting >= kMaxAwaitingInit)
            drop(oldestAwaiting);
        else if (connections.size() >= kMaxConnections)
            drop(oldest);
        else
            return;
    }
}

void SingleApplicationPrivate::readMessageHeader(QLocalSocket* socket, ConnectionStage nextStage)
{
    auto it = connections.find(socket);
    if (it == connections.end() || socket->bytesAvailable() < qint64(sizeof(quint64)))
        return;

    QDataStream stream(socket);
    stream.setVersion(kStreamVersion);
    quint64 length = 0;
    stream >> length;
    // Refused before anything is buffered for it.
    const quint64 limit = nextStage == AwaitInitBody ? kMaxInitFrameLength : kMaxFrameLength;
    if (stream.status() != QDataStream::Ok || length > limit) {
        refuse(socket);
        return;
    }
    // A long frame is read only while all long frames in flight fit the budget.
    if (nextStage == AwaitMessageBody && length > kSmallFrameLength) {
        if (bufferedReserved + length > kMaxBufferedFrames) {
            refuse(socket);
            return;
        }
        bufferedReserved += length;
        it->reserved = length;
        socket->setReadBufferSize(qint64(length));
    }
    it->frameLength = length;
    // An empty message has no body frame: delivering "its body" would hand on nothing, or
    // the next header's bytes. The header is acknowledged, the body never is.
    it->stage = (nextStage == AwaitMessageBody && length == 0) ? AwaitMessageHeader : nextStage;
    writeAck(socket);
}

bool SingleApplicationPrivate::isFrameComplete(QLocalSocket* socket) const
{
    const auto it = connections.constFind(socket);
    return it != connections.cend() && quint64(socket->bytesAvailable()) >= it->frameLength;
}

void SingleApplicationPrivate::readInitMessageBody(QLocalSocket* socket)
{
    if (!isFrameComplete(socket))
        return;
    auto it = connections.find(socket);
    const QByteArray body = socket->read(qint64(it->frameLength));

    QDataStream stream(body);
    stream.setVersion(kStreamVersion);
    QByteArray name;
    quint8 type = InitInvalid;
    quint32 senderId = 0;
    quint16 checksum = 0;
    stream >> name >> type >> senderId >> checksum;

    const bool valid = stream.status() == QDataStream::Ok && body.size() >= 2
        && QString::fromLatin1(name) == channelName
        && checksum == qChecksum(body.constData(), uint(body.size() - 2));
    if (!valid) {
        refuse(socket);
        return;
    }

    it->instanceId = senderId;
    it->stage = AwaitMessageHeader;
    if (type == InitNewInstance || (type == InitSecondary && mode.testFlag(SingleApplication::NotifySecondary)))
        Q_EMIT owner->instanceStarted();
    writeAck(socket);
}

void SingleApplicationPrivate::slotConnectionEstablished()
{
    while (QLocalSocket* socket = localServer->nextPendingConnection()) {
        makeRoom();
        ConnectionInfo info;
        info.serial = ++acceptCount;
        connections.insert(socket, info);
        socket->setReadBufferSize(qint64(kSmallFrameLength));

        QObject::connect(socket, &QLocalSocket::aboutToClose, this, [this, socket]() {
            const auto it = connections.constFind(socket);
            if (it != connections.cend())
                slotClientConnectionClosed(socket, it->instanceId);
        });
        QObject::connect(socket, &QLocalSocket::disconnected, socket, &QLocalSocket::deleteLater);
        QObject::connect(socket, &QObject::destroyed, this, [this, socket]() {
            release(socket);
            connections.remove(socket);
        });
        QObject::connect(socket, &QLocalSocket::readyRead, this, [this, socket]() { dispatch(socket); });
        QTimer::singleShot(kInitTimeoutMs, socket, [this, socket]() {
            const auto it = connections.constFind(socket);
            if (it != connections.cend() && (it->stage == AwaitInitHeader || it->stage == AwaitInitBody))
                drop(socket);
        });
    }
}

void SingleApplicationPrivate::dispatch(QLocalSocket* socket)
{
    // Several frames may arrive in one read; go on while a step makes progress.
    for (;;) {
        const auto it = connections.constFind(socket);
        if (it == connections.cend() || !socket->isOpen() || socket->bytesAvailable() <= 0)
            return;
        // A peer that sends but never reads its acknowledgements would make
        // them pile up here.
        if (socket->bytesToWrite() > kMaxUnreadAcks) {
            drop(socket);
            return;
        }
        const ConnectionStage before = it->stage;
        const qint64 availableBefore = socket->bytesAvailable();
        switch (before) {
        case AwaitInitHeader:
            readMessageHeader(socket, AwaitInitBody);
            break;
        case AwaitInitBody:
            readInitMessageBody(socket);
            break;
        case AwaitMessageHeader:
            readMessageHeader(socket, AwaitMessageBody);
            break;
        case AwaitMessageBody:
            slotDataAvailable(socket, it->instanceId);
            break;
        }
        if (!socket->isOpen() || socket->bytesAvailable() == availableBefore)
            return;
    }
}

void SingleApplicationPrivate::slotDataAvailable(QLocalSocket* socket, quint32 senderId)
{
    if (!isFrameComplete(socket))
        return;
    auto it = connections.find(socket);
    // Only a connection whose init message was accepted carries messages.
    if (it->stage != AwaitMessageBody)
        return;
    const QByteArray message = socket->read(qint64(it->frameLength));
    release(socket);
    socket->setReadBufferSize(qint64(kSmallFrameLength));
    writeAck(socket);
    it->stage = AwaitMessageHeader;
    Q_EMIT owner->receivedMessage(senderId, message);
}

void SingleApplicationPrivate::slotClientConnectionClosed(QLocalSocket* socket, quint32 senderId)
{
    if (socket->bytesAvailable() > 0)
        slotDataAvailable(socket, senderId);
}

void SingleApplicationPrivate::randomSleep()
{
    QThread::msleep(QRandomGenerator::global()->bounded(8u, 18u));
}

QString SingleApplicationPrivate::getUsername()
{
    QString name;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    struct passwd entry;
    struct passwd* result = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result)
        name = QString::fromLocal8Bit(result->pw_name);
    if (name.isEmpty())
        name = qEnvironmentVariable("USER");
    return name;
}

void SingleApplicationPrivate::addAppData(const QString& data)
{
    keyData.push_back(data);
}

QStringList SingleApplicationPrivate::appData() const
{
    return keyData;
}

// ---------------------------------------------------------------------------
// SingleApplication

SingleApplication::SingleApplication(int& argc, char** argv, bool allowSecondary, Options mode, int timeout,
                                     const QString& userData)
    : QApplication(argc, argv)
    , d(new SingleApplicationPrivate(this))
{
    d->mode = mode;
    if (!userData.isEmpty())
        d->addAppData(userData);

    d->genBlockServerName();
    d->randomSleep();

    QString why;
    if (!d->choosePrivateFolder(&why)) {
        abortSafely(
            qPrintable(QStringLiteral("SingleApplication: No private folder for the shared block and the "
                                      "local server: %1.")
                           .arg(why)));
    }

    const LockWatchdog watchdog(kInconsistentBlockMs + qMax(timeout, 0) + kLockSlackMs);
    // Until the block and its lock are made, Qt's key files go to the private folder.
    std::optional<TempPathOverride> keyFolder;
    keyFolder.emplace(d->privateFolder);

    // Attaching and detaching releases a block that no live process holds any
    // more, such as one left by a crashed primary; Qt removes its key file with it.
    const auto releaseUnheldBlock = [this]() {
        QSharedMemory stale(d->channelName);
        stale.attach();
    };
    releaseUnheldBlock();

    d->sharedBlock = new QSharedMemory(d->channelName);
    bool created = d->sharedBlock->create(sizeof(InstanceBlock));
    // A key file made just now may have the inode, and so the key, of a removed
    // one whose block was left behind: a block nobody holds, naming a primary
    // that is gone. Each round removes one such block.
    for (int round = 0;
         !created && d->sharedBlock->error() == QSharedMemory::AlreadyExists && round < kLeftBlockRounds;
         ++round) {
        releaseUnheldBlock();
        if (QFileInfo::exists(d->sharedBlock->nativeKey()))
            break; // held by a live process
        // Qt keeps the key of the removed file; a new object takes the new one's.
        delete d->sharedBlock;
        d->sharedBlock = new QSharedMemory(d->channelName);
        created = d->sharedBlock->create(sizeof(InstanceBlock));
    }
    if (created) {
        if (!d->sharedBlock->lock())
            abortSafely("SingleApplication: Unable to lock memory block after create.");
        d->initializeMemoryBlock();
    } else if (d->sharedBlock->error() == QSharedMemory::AlreadyExists) {
        if (!d->sharedBlock->attach())
            abortSafely("SingleApplication: Unable to attach to shared memory block.");
        if (!d->sharedBlock->lock())
            abortSafely("SingleApplication: Unable to lock memory block after attach.");
    } else {
        abortSafely("SingleApplication: Unable to create block.");
    }
    keyFolder.reset();
    if (!d->blockIsOurs(&why)) {
        d->sharedBlock->unlock();
        abortSafely(qPrintable(
            QStringLiteral("SingleApplication: The shared block or its lock belongs to another user: %1.")
                .arg(why)));
    }

    QElapsedTimer timer;
    timer.start();
    for (;;) {
        if (d->blockChecksum() == d->block()->checksum)
            break;
        if (timer.elapsed() > kInconsistentBlockMs) {
            qCWarning(lcShell, "SingleApplication: Shared memory block has been in an inconsistent state from more than 5s. "
                     "Assuming primary instance failure.");
            d->initializeMemoryBlock();
        }
        if (!d->sharedBlock->unlock()) {
            qCDebug(lcShell, "SingleApplication: Unable to unlock memory for random wait.");
            qCDebug(lcShell) << d->sharedBlock->errorString();
        }
        d->randomSleep();
        if (!d->sharedBlock->lock())
            abortSafely("SingleApplication: Unable to lock memory after random wait.");
    }

    // The block can outlive its primary: something may stay attached to it, or its key file is
    // gone and a new one got the same inode and so the same key. A primary whose process has
    // ended is none, or every later start would hand its message to nobody.
    if (d->block()->primary != 0 && !d->primaryAlive()) {
        qCWarning(lcShell, "SingleApplication: The primary instance named in the shared block has ended. Assuming "
                 "primary instance failure.");
        d->initializeMemoryBlock();
    }

    if (d->block()->primary == 0) {
        d->startPrimary();
        if (!d->sharedBlock->unlock()) {
            qCDebug(lcShell, "SingleApplication: Unable to unlock memory after primary start.");
            qCDebug(lcShell) << d->sharedBlock->errorString();
        }
        return;
    }

    if (allowSecondary) {
        d->startSecondary();
        if (d->mode.testFlag(NotifySecondary))
            d->connectToPrimary(timeout, SingleApplicationPrivate::InitSecondary);
        if (!d->sharedBlock->unlock()) {
            qCDebug(lcShell, "SingleApplication: Unable to unlock memory after secondary start.");
            qCDebug(lcShell) << d->sharedBlock->errorString();
        }
        return;
    }

    if (!d->sharedBlock->unlock()) {
        qCDebug(lcShell, "SingleApplication: Unable to unlock memory at end of execution.");
        qCDebug(lcShell) << d->sharedBlock->errorString();
    }
    d->connectToPrimary(timeout, SingleApplicationPrivate::InitNewInstance);
    delete d;
    d = nullptr;
    ::exit(EXIT_SUCCESS);
}

SingleApplication::~SingleApplication()
{
    delete d;
}

void SingleApplication::releaseInstance()
{
    delete d;
    d = nullptr;
}

void SingleApplication::abortSafely(const char* what)
{
    qCCritical(lcShell, "%s", what);
    if (d->sharedBlock) {
        qCCritical(lcShell, "SingleApplication: %d %s", int(d->sharedBlock->error()),
                  qUtf8Printable(d->sharedBlock->errorString()));
    }
    delete d;
    d = nullptr;
    ::exit(EXIT_FAILURE);
}

bool SingleApplication::isPrimary() const
{
    return d->localServer != nullptr;
}

bool SingleApplication::isSecondary() const
{
    return d->localServer == nullptr;
}

quint32 SingleApplication::instanceId() const
{
    return d->instanceId;
}

qint64 SingleApplication::primaryPid() const
{
    d->sharedBlock->lock();
    const qint64 pid = d->block()->primaryPid;
    d->sharedBlock->unlock();
    return pid;
}

QString SingleApplication::primaryUser() const
{
    d->sharedBlock->lock();
    const InstanceBlock* b = d->block();
    const QByteArray user(b->primaryUser, int(qstrnlen(b->primaryUser, sizeof(b->primaryUser))));
    d->sharedBlock->unlock();
    return QString::fromUtf8(user);
}

QString SingleApplication::currentUser() const
{
    return SingleApplicationPrivate::getUsername();
}

QStringList SingleApplication::userData() const
{
    return d->appData();
}

bool SingleApplication::sendMessage(const QByteArray& message, int timeout, SendMode mode)
{
    if (isPrimary())
        return false;
    if (!d->connectToPrimary(timeout, SingleApplicationPrivate::InitReconnect))
        return false;
    return d->writeConfirmedMessage(timeout, message, mode);
}
