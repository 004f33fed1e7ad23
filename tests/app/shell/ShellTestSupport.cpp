#include "tests/app/shell/ShellTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <set>

#include <pwd.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDataStream>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QLocalSocket>
#include <QSharedMemory>
#include <QThread>

namespace shelltest {

namespace
{
bool g_privateIpc = false;
bool g_privateMounts = false;

const QString kRootPrefix = QStringLiteral("vel-shell-");
// Names the test process that made a folder: "<pid> <start time> <folder's time>".
const QString kOwnerFile = QStringLiteral(".owner");

// Qt keys its System V objects by ftok() of a key file: 8 bits of the device and
// 16 of the inode. A removed key file's inode soon goes to a new file, and an
// object left on its key meets whichever later test's key file gets it (as
// another user's object, when a helper run as nobody made it).
key_t keyOf(const QString& path)
{
    return ::ftok(QFile::encodeName(path).constData(), 'Q');
}

union SemArg
{
    int val;
    semid_ds* buf;
    unsigned short* array;
};

// Removes what was made on `key` since `since` and is no longer attached. An
// older object on the key is another process's (the key file got a reused
// inode), never the test's, and stays.
void releaseAt(key_t key, std::time_t since)
{
    const int segment = ::shmget(key, 0, 0);
    shmid_ds segmentInfo;
    if (segment != -1 && ::shmctl(segment, IPC_STAT, &segmentInfo) == 0 && segmentInfo.shm_ctime >= since
        && segmentInfo.shm_nattch == 0)
        ::shmctl(segment, IPC_RMID, nullptr);
    const int semaphore = ::semget(key, 0, 0);
    semid_ds semaphoreInfo;
    SemArg arg;
    arg.buf = &semaphoreInfo;
    if (semaphore != -1 && ::semctl(semaphore, 0, IPC_STAT, arg) == 0 && semaphoreInfo.sem_ctime >= since)
        ::semctl(semaphore, 0, IPC_RMID);
}

// A killed program is reaped before the kernel has always dropped its last
// attachment (one of its threads may still be leaving): wait, bounded, until no
// segment whose maker is gone is still attached.
void waitForAttachmentsOfEndedProcesses()
{
    const QDeadlineTimer deadline(5000);
    for (;;) {
        bool lingering = false;
        const QList<QByteArray> rows = readFile(QStringLiteral("/proc/sysvipc/shm")).trimmed().split('\n');
        for (int i = 1; i < rows.size() && !lingering; ++i) {
            const QList<QByteArray> fields = rows.at(i).simplified().split(' ');
            // key shmid perms size cpid lpid nattch ...
            if (fields.size() > 6 && fields.at(6).toInt() > 0)
                lingering = !QFileInfo::exists(QStringLiteral("/proc/") + QString::fromLatin1(fields.at(4)));
        }
        if (!lingering || deadline.hasExpired())
            return;
        QThread::msleep(20);
    }
}

// Every object Qt makes, for the test, its programs or a helper of another
// user, is keyed by a key file below the folder; a file Qt removes takes its
// object with it, except one it found made by somebody else.
void releaseBelow(const QString& root, std::time_t since)
{
    std::set<key_t> keys;
    QDirIterator files(root, {QStringLiteral("qipc_*")}, QDir::Files | QDir::System | QDir::Hidden,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const key_t key = keyOf(files.next());
        if (key != -1)
            keys.insert(key);
    }
    for (const key_t key : keys)
        releaseAt(key, since);
}

// Start of a process in clock ticks after boot ("" once it is gone): with its id,
// it names one process even when ids are reused.
QByteArray processStart(qint64 pid)
{
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const int nameEnd = stat.lastIndexOf(')');
    if (nameEnd < 0)
        return QByteArray();
    // Field 22; the fields after the name begin with field 3.
    const QList<QByteArray> fields = stat.mid(nameEnd + 2).split(' ');
    return fields.size() > 19 ? fields.at(19) : QByteArray();
}

// A test process killed (a time-out, a crash) leaves its folder and objects;
// the next test clears them once that process has gone. Only folders of this
// user with an owner note: others may be in use by anybody.
void clearAbandonedFolders(const QString& parent)
{
    const QFileInfoList dirs = QDir(parent).entryInfoList(
        {kRootPrefix + QLatin1Char('*')}, QDir::Dirs | QDir::NoSymLinks | QDir::NoDotAndDotDot);
    for (const QFileInfo& dir : dirs) {
        const QFileInfo note(dir.filePath() + QLatin1Char('/') + kOwnerFile);
        if (dir.ownerId() != ::geteuid() || note.ownerId() != ::geteuid())
            continue;
        const QList<QByteArray> owner = readFile(note.filePath()).trimmed().split(' ');
        if (owner.size() != 3 || processStart(owner.at(0).toLongLong()) == owner.at(1))
            continue;
        releaseBelow(dir.filePath(), std::time_t(owner.at(2).toLongLong()));
        QDir(dir.filePath()).removeRecursively();
    }
}
} // namespace

bool privateIpc()
{
    return g_privateIpc;
}

void setPrivateIpc(bool isPrivate)
{
    g_privateIpc = isPrivate;
}

bool privateMounts()
{
    return g_privateMounts;
}

void setPrivateMounts(bool isPrivate)
{
    g_privateMounts = isPrivate;
}

IsolatedEnv::IsolatedEnv(const QString& tmpName)
    : m_since(std::time(nullptr)),
      m_root(QDir::tempPath() + QLatin1Char('/') + kRootPrefix + QStringLiteral("XXXXXX")),
      m_hadTmpdir(qEnvironmentVariableIsSet("TMPDIR"))
{
    clearAbandonedFolders(QDir::tempPath());
    QFile note(path(kOwnerFile));
    if (note.open(QIODevice::WriteOnly)) {
        const qint64 pid = QCoreApplication::applicationPid();
        note.write(QByteArray::number(pid) + ' ' + processStart(pid) + ' '
                   + QByteArray::number(qint64(m_since)));
    }

    m_savedTmpdir = qgetenv("TMPDIR");
    const QDir root(m_root.path());
    for (const char* sub : {"home", "data", "config", "cache", "runtime"})
        root.mkpath(QString::fromLatin1(sub));
    root.mkpath(tmpName);
    ::chmod(QFile::encodeName(path(QStringLiteral("runtime"))).constData(), 0700);
    m_tmp = path(tmpName);

    m_env = QProcessEnvironment::systemEnvironment();
    m_env.insert(QStringLiteral("HOME"), path(QStringLiteral("home")));
    m_env.insert(QStringLiteral("TMPDIR"), m_tmp);
    m_env.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("data")));
    m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
    m_env.insert(QStringLiteral("XDG_CACHE_HOME"), path(QStringLiteral("cache")));
    m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("runtime")));
    m_env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The whole program runs: its icon must not start a session bus of its own, and its proxy
    // must not read the machine's print queues. Both addresses lead nowhere.
    m_env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                 QStringLiteral("unix:path=") + path(QStringLiteral("no-session-bus")));
    m_env.insert(QStringLiteral("CUPS_SERVER"), path(QStringLiteral("no-cups.sock")));

    qputenv("TMPDIR", QFile::encodeName(runtimeDir()));
}

IsolatedEnv::~IsolatedEnv()
{
    if (privateIpc())
        waitForAttachmentsOfEndedProcesses();
    releaseBelow(m_root.path(), m_since);
    if (privateIpc()) {
        // Header lines only: whatever is left was made by the test or its programs.
        for (const char* table : {"/proc/sysvipc/shm", "/proc/sysvipc/sem"}) {
            const QList<QByteArray> rows = readFile(QString::fromLatin1(table)).trimmed().split('\n');
            EXPECT_EQ(rows.size(), 1) << "left in " << table << ":\n" << rows.join('\n').toStdString();
        }
    }
    if (m_runtimeMounted)
        ::umount2(QFile::encodeName(runtimeDir()).constData(), MNT_DETACH);
    if (m_hadTmpdir)
        qputenv("TMPDIR", m_savedTmpdir);
    else
        qunsetenv("TMPDIR");
}

bool IsolatedEnv::releaseObjectsOn(const QString& keyFile)
{
    const QString kept = path(QStringLiteral("qipc_kept-%1").arg(++m_keptKeyFiles));
    if (::link(QFile::encodeName(keyFile).constData(), QFile::encodeName(kept).constData()) != 0)
        return false;
    const key_t key = keyOf(kept);
    if (key == -1)
        return false;
    releaseAt(key, m_since);
    return true;
}

bool IsolatedEnv::mountRuntimeFolder()
{
    if (!privateMounts() || m_runtimeMounted)
        return false;
    m_runtimeMounted = ::mount("tmpfs", QFile::encodeName(runtimeDir()).constData(), "tmpfs",
                               MS_NOSUID | MS_NODEV, "mode=0700")
                       == 0;
    return m_runtimeMounted;
}

QProcessEnvironment IsolatedEnv::openToOtherUser()
{
    ::chmod(QFile::encodeName(m_root.path()).constData(), 0755);
    ::chmod(QFile::encodeName(m_tmp).constData(), 01777);
    const QString own = path(QStringLiteral("other"));
    QDir().mkpath(own);
    ::chmod(QFile::encodeName(own).constData(), 0777);
    QProcessEnvironment e = m_env;
    for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
        e.insert(QString::fromLatin1(var), own);
    e.insert(QStringLiteral("USER"), QStringLiteral("nobody"));
    return e;
}

namespace {
const QString kSetpriv = QStringLiteral("/usr/bin/setpriv");
}

bool canRunAsOtherUser(const QString& program)
{
    if (::geteuid() != 0 || !QFileInfo::exists(kSetpriv))
        return false;
    if (!(QFileInfo(program).permissions() & QFile::ExeOther))
        return false;
    for (QDir dir = QFileInfo(program).absoluteDir(); !dir.isRoot(); dir.cdUp()) {
        if (!(QFileInfo(dir.absolutePath()).permissions() & QFile::ExeOther))
            return false;
    }
    return true;
}

QStringList asOtherUser(const QString& program, const QStringList& args, int uid)
{
    return QStringList{kSetpriv, QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(uid),
                       "--clear-groups", "--", program}
        + args;
}

QString IsolatedEnv::path(const QString& relative) const
{
    return m_root.path() + QLatin1Char('/') + relative;
}

RunResult runWith(const QProcessEnvironment& environment, const QStringList& command)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(command.first(), command.mid(1));
    RunResult result;
    if (!process.waitForStarted(kProcessWaitMs))
        return result;
    result.finished = process.waitForFinished(kProcessWaitMs);
    if (!result.finished)
        kill(process);
    result.exitCode = process.exitCode();
    result.exitStatus = process.exitStatus();
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

RunResult run(const IsolatedEnv& env, const QString& program, const QStringList& args)
{
    return runWith(env.environment(), QStringList{program} + args);
}

std::unique_ptr<QProcess> start(const IsolatedEnv& env, const QString& program, const QStringList& args)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(env.environment());
    process->start(program, args);
    if (!process->waitForStarted(kProcessWaitMs))
        return nullptr;
    return process;
}

void kill(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.kill();
    process.waitForFinished(kProcessWaitMs);
}

bool stillRunning(QProcess& process)
{
    return process.state() == QProcess::Running && !process.waitForFinished(0);
}

namespace {
QStringList socketsIn(const QString& dir)
{
    QStringList names;
    for (const QFileInfo& info : QDir(dir).entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        struct stat st;
        if (::lstat(QFile::encodeName(info.absoluteFilePath()).constData(), &st) == 0 && S_ISSOCK(st.st_mode))
            names << info.fileName();
    }
    return names;
}
} // namespace

QString waitForServer(const IsolatedEnv& env, const QString& except)
{
    return waitForServerIn(env.runtimeDir(), except);
}

QString waitForServerIn(const QString& folder, const QString& except)
{
    QDeadlineTimer deadline(kProcessWaitMs);
    while (!deadline.hasExpired()) {
        QStringList names = socketsIn(folder);
        names.removeAll(except);
        if (names.size() == 1)
            return names.first();
        QThread::msleep(20);
    }
    return QString();
}

bool waitForLine(QProcess& process, const QByteArray& line, QByteArray* seen)
{
    QDeadlineTimer deadline(kProcessWaitMs);
    QByteArray buffer;
    for (;;) {
        while (process.canReadLine()) {
            const QByteArray got = process.readLine().trimmed();
            if (seen)
                *seen += got + '\n';
            if (got == line)
                return true;
        }
        if (deadline.hasExpired() || process.state() == QProcess::NotRunning)
            return false;
        process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
}

SystemVObjects objectsKeyedIn(const QString& folder)
{
    SystemVObjects objects;
    const QFileInfoList files =
        QDir(folder).entryInfoList({QStringLiteral("qipc_*")}, QDir::Files | QDir::System | QDir::Hidden);
    for (const QFileInfo& file : files) {
        const key_t key = keyOf(file.filePath());
        if (key == -1)
            continue;
        const int segment = ::shmget(key, 0, 0);
        if (segment != -1)
            objects.segments << segment;
        const int semaphore = ::semget(key, 0, 0);
        if (semaphore != -1)
            objects.semaphores << semaphore;
    }
    return objects;
}

QString objectsLeft(const SystemVObjects& objects)
{
    QStringList left;
    for (const int id : objects.segments) {
        shmid_ds info;
        if (::shmctl(id, IPC_STAT, &info) == 0)
            left << QStringLiteral("shared memory segment %1 (%2 attached)").arg(id).arg(info.shm_nattch);
    }
    for (const int id : objects.semaphores) {
        semid_ds info;
        SemArg arg;
        arg.buf = &info;
        if (::semctl(id, 0, IPC_STAT, arg) == 0)
            left << QStringLiteral("semaphore %1").arg(id);
    }
    if (privateIpc()) {
        for (const char* table : {"/proc/sysvipc/shm", "/proc/sysvipc/sem"}) {
            const QList<QByteArray> rows = readFile(QString::fromLatin1(table)).trimmed().split('\n');
            for (int i = 1; i < rows.size(); ++i)
                left << QString::fromLatin1(table) + QStringLiteral(": ") + QString::fromLatin1(rows.at(i).simplified());
        }
    }
    return left.join(QLatin1Char('\n'));
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString currentUserName()
{
    if (const passwd* pw = ::getpwuid(::geteuid()))
        return QString::fromLocal8Bit(pw->pw_name);
    return qEnvironmentVariable("USER");
}

QString expectedChannel(const QString& appName, const QString& executable, const QString& user)
{
    // "SingleApplication", application name, organisation name and domain
    // (empty), version (empty on Linux), executable path, user.
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData("SingleApplication");
    hash.addData(appName.toUtf8());
    hash.addData(QFileInfo(executable).canonicalFilePath().toUtf8());
    hash.addData(user.toUtf8());
    return QString::fromLatin1(hash.result().toBase64().replace('/', '_'));
}

BlockView readBlock(const QString& channel, const QString& folder)
{
    BlockView view;
    // Qt takes the key files' folder from TMPDIR when the object is made and
    // when it first attaches.
    const QByteArray savedTmpdir = qgetenv("TMPDIR");
    if (!folder.isEmpty())
        qputenv("TMPDIR", QFile::encodeName(folder));
    QSharedMemory memory(channel);
    const bool attached = memory.attach(QSharedMemory::ReadOnly);
    if (!folder.isEmpty())
        qputenv("TMPDIR", savedTmpdir);
    if (!attached)
        return view;
    view.attached = true;
    memory.lock();
    const char* data = static_cast<const char*>(memory.constData());
    view.primary = quint8(data[0]);
    std::memcpy(&view.secondaryCount, data + 4, 4);
    std::memcpy(&view.primaryPid, data + 8, 8);
    view.primaryUser = QByteArray(data + 16, int(qstrnlen(data + 16, 128)));
    std::memcpy(&view.checksum, data + 144, 2);
    view.computedChecksum = qChecksum(data, 144);
    memory.unlock();
    return view;
}

WireClient::WireClient()
    : m_socket(new QLocalSocket())
{
}

WireClient::~WireClient()
{
    delete m_socket;
}

bool WireClient::connectTo(const IsolatedEnv& env, const QString& channel)
{
    return connectToPath(env.runtimeDir() + QLatin1Char('/') + channel);
}

bool WireClient::connectToPath(const QString& path)
{
    m_socket->connectToServer(path);
    return m_socket->waitForConnected(kProcessWaitMs);
}

bool WireClient::sendFrame(const QByteArray& frame)
{
    writeRaw(frame);
    if (!m_socket->waitForReadyRead(kProcessWaitMs))
        return false;
    char ack = 0;
    return m_socket->read(&ack, 1) == 1 && ack == '\n';
}

void WireClient::writeRaw(const QByteArray& bytes)
{
    m_socket->write(bytes);
    m_socket->waitForBytesWritten(kProcessWaitMs);
}

bool WireClient::closedByPeer(int waitMs)
{
    QDeadlineTimer deadline(waitMs);
    while (m_socket->state() != QLocalSocket::UnconnectedState && !deadline.hasExpired())
        m_socket->waitForDisconnected(int(qMax<qint64>(1, deadline.remainingTime())));
    return m_socket->state() == QLocalSocket::UnconnectedState;
}

void WireClient::close()
{
    m_socket->disconnectFromServer();
    if (m_socket->state() != QLocalSocket::UnconnectedState)
        m_socket->waitForDisconnected(kProcessWaitMs);
}

QByteArray WireClient::header(quint64 length)
{
    QByteArray bytes;
    for (int shift = 56; shift >= 0; shift -= 8)
        bytes.append(char((length >> shift) & 0xff));
    return bytes;
}

QByteArray WireClient::initBody(const QString& channel, quint8 type, quint32 instanceId, bool goodChecksum)
{
    const QByteArray name = channel.toLatin1();
    QByteArray body;
    const quint32 n = quint32(name.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        body.append(char((n >> shift) & 0xff));
    body.append(name);
    body.append(char(type));
    for (int shift = 24; shift >= 0; shift -= 8)
        body.append(char((instanceId >> shift) & 0xff));
    quint16 sum = qChecksum(body.constData(), uint(body.size()));
    if (!goodChecksum)
        sum ^= 0x5a5a;
    body.append(char(sum >> 8));
    body.append(char(sum & 0xff));
    return body;
}

} // namespace shelltest
