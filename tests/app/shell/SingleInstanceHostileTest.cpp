// The single instance against another local user's traps, against peers of the
// same user that hold connections or memory, and a primary that never answers.

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QThread>

#include "tests/app/shell/ShellTestSupport.h"

using namespace shelltest;

namespace
{

// Runs the program and a helper as real processes under hostile conditions and checks that each
// start still serves, refuses or ends with status 1 as it should. A Trap runs the helper as user
// id 65534 and keeps it running until the Trap is destroyed, so planted names, System V objects
// and folders are in place before the program starts. ProgramPrimary starts one primary per test
// and reads its descriptors, Unix sockets and memory through /proc while raw or WireClient peers
// load it. Every ProgramPrimary test ends with expectASecondaryGetsThrough, so a primary that
// survives but no longer serves still fails.
const QString kProgram = QStringLiteral(VEL_PROGRAM);
const QString kHostile = QStringLiteral(VEL_HOSTILE);
// User id the Trap helper and the foreign folders run as; the expected error texts below spell it
// out as 65534, so changing it means changing them too.
constexpr int kAttacker = 65534;
// A victim that is not root: root may use and remove any user's objects.
constexpr int kVictim = 54322;

// Polls the shared block every 20 ms until kProcessWaitMs runs out. A match needs the block
// attached, marked primary, naming `pid`, and carrying a stored checksum equal to the recomputed
// one, so a block caught halfway through a write does not count as ready. `folder` goes to
// readBlock for blocks keyed in a fallback folder rather than the environment's runtime folder.
bool waitForPrimaryPid(const QString& channel, qint64 pid, const QString& folder = QString())
{
    QDeadlineTimer deadline(kProcessWaitMs);
    while (!deadline.hasExpired()) {
        const BlockView b = readBlock(channel, folder);
        if (b.attached && b.primary == 1 && b.primaryPid == pid && b.checksum == b.computedChecksum)
            return true;
        QThread::msleep(20);
    }
    return false;
}

// Rereads the whole file every 20 ms, so the text counts whenever it is appended before the
// deadline; it returns false once kProcessWaitMs has passed.
bool waitForFileText(const QString& path, const QByteArray& text)
{
    QDeadlineTimer deadline(kProcessWaitMs);
    while (!deadline.hasExpired()) {
        if (readFile(path).contains(text))
            return true;
        QThread::msleep(20);
    }
    return false;
}

// Another user's trap, set until the object goes.
class Trap
{
public:
    // Runs the helper as user id 65534 with the environment opened to that user. It counts as
    // ready only if it starts and prints a "ready" line within kProcessWaitMs. Whatever was read
    // while waiting for that line stays in m_seen, so output() reports it as well.
    Trap(IsolatedEnv& env, const QStringList& args)
    {
        m_process.setProcessEnvironment(env.openToOtherUser());
        const QStringList command = asOtherUser(kHostile, args, kAttacker);
        m_process.start(command.first(), command.mid(1));
        m_ready = m_process.waitForStarted(kProcessWaitMs) && waitForLine(m_process, "ready", &m_seen);
    }
    // Closes the helper's standard input first; if the helper has not finished within
    // kProcessWaitMs, it is killed, so no helper outlives its test.
    ~Trap()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(kProcessWaitMs))
            kill(m_process);
    }
    bool ready() const { return m_ready; }
    // Appends the new standard output to what was already seen, so each call returns everything
    // the helper printed since it started.
    QByteArray output()
    {
        m_seen += m_process.readAllStandardOutput();
        return m_seen;
    }

private:
    QProcess m_process;
    QByteArray m_seen;
    bool m_ready = false;
};

// Both programs must run as another user: the program as the victim and the helper as user id
// 65534.
bool canRunBoth()
{
    return canRunAsOtherUser(kProgram) && canRunAsOtherUser(kHostile);
}

// QDir lists sockets only under QDir::System. lstat confirms the type without following links, so
// a symbolic link that points at a socket is not counted.
QStringList socketNamesIn(const QString& folder)
{
    QStringList names;
    for (const QFileInfo& info : QDir(folder).entryInfoList(QDir::System | QDir::NoDotAndDotDot)) {
        struct stat st;
        if (::lstat(QFile::encodeName(info.absoluteFilePath()).constData(), &st) == 0 && S_ISSOCK(st.st_mode))
            names << info.fileName();
    }
    return names;
}

// ---------------------------------------------------------------------------
// Traps at the names the program used in the shared temporary folder.

struct OldPlaceCase
{
    const char* label;
    const char* mode;
};
// Gives gtest the case's label to print instead of the struct's raw bytes.
void PrintTo(const OldPlaceCase& c, std::ostream* os)
{
    *os << c.label;
}

class PlantedByAnotherUser : public ::testing::TestWithParam<OldPlaceCase>
{};

// The trap is planted on the channel name before the program starts. The program must still serve
// from its own folder under that channel, take the primary role, and pass a secondary's message
// on. The helper's output must show no "got ", which would mean something of the program reached
// it.
TEST_P(PlantedByAnotherUser, NeitherStopsNorMisleadsTheStart)
{
    if (!canRunBoth())
        GTEST_SKIP() << "needs root, setpriv and programs other users can run";
    IsolatedEnv env;
    const QString channel = expectedChannel(QStringLiteral("VelProxyPrint"), kProgram);
    // The mode selects what the helper plants. The channel tells it which name to plant at.
    Trap trap(env, {QString::fromLatin1(GetParam().mode), channel});
    ASSERT_TRUE(trap.ready());

    auto primary = start(env, kProgram, {});
    ASSERT_TRUE(primary);
    EXPECT_EQ(waitForServer(env), channel) << "the start serves from its own folder";
    EXPECT_TRUE(waitForPrimaryPid(channel, primary->processId()));

    // A secondary that is misled by the trap would end with a non-zero status or leave the primary
    // idle; stillRunning then shows the primary survived the exchange.
    const RunResult second = run(env, kProgram, {QStringLiteral("hello")});
    ASSERT_TRUE(second.finished);
    EXPECT_EQ(second.exitCode, 0) << second.err.toStdString();
    EXPECT_TRUE(stillRunning(*primary)) << primary->readAllStandardError().toStdString();
    // The primary is killed before the trap's output is read, so nothing it sends could arrive
    // after the check.
    kill(*primary);
    EXPECT_FALSE(trap.output().contains("got ")) << "nothing reaches the other user";
}

// The four modes cover a lock held on the old name, a key file, a fake primary and a plain file at
// the socket's path.
INSTANTIATE_TEST_SUITE_P(Traps, PlantedByAnotherUser,
                         ::testing::Values(OldPlaceCase{"lock_held", "hold"},
                                           OldPlaceCase{"key_file", "block"},
                                           OldPlaceCase{"fake_primary", "fake"},
                                           OldPlaceCase{"file_at_socket_path", "file"}),
                         CaseName());

// ---------------------------------------------------------------------------
// An object of another user on the System V key of the victim's own key file
// (the key is 24 bits of device and inode, which can be guessed).

struct KeyCase
{
    const char* label;
    const char* keyFilePrefix;
    const char* trap;  // hostile_peer's mode
    const char* value; // the semaphore's value, or null
    const char* expected;
};
void PrintTo(const KeyCase& c, std::ostream* os)
{
    *os << c.label;
}

class ForeignObjectOnTheKey : public ::testing::TestWithParam<KeyCase>
{};

// The only file of the folder whose name starts with `prefix`, or "".
QString onlyFile(const QString& folder, const QString& prefix)
{
    // Returns empty for no match and also for more than one, so an ambiguous prefix gives an empty
    // path. ftok on that fails with -1, and the assertion on the key then stops the test.
    const QStringList names = QDir(folder).entryList({prefix + QLatin1Char('*')}, QDir::Files);
    return names.size() == 1 ? folder + QLatin1Char('/') + names.first() : QString();
}

// The victim is a second non-root user, so the object of user id 65534 cannot be used or removed
// simply by privilege. The start must end by itself with status 1 and the case's message, neither
// waiting on the foreign lock nor using the foreign object.
TEST_P(ForeignObjectOnTheKey, EndsTheStartWithStatusOneInsteadOfHangingOrObeying)
{
    if (!canRunBoth())
        GTEST_SKIP() << "needs root, setpriv and programs other users can run";
    IsolatedEnv env;
    // One environment, opened to other users, serves both the victim's starts and the helper.
    const QProcessEnvironment victimEnv = env.openToOtherUser();
    const QStringList victim = asOtherUser(kProgram, {}, kVictim);
    // The victim has no usable runtime folder here, so its key files are looked for in its own
    // fallback folder.
    const QString folder = env.fallbackDir(kVictim);

    // A first start leaves its key files behind when it is killed.
    {
        QProcess first;
        first.setProcessEnvironment(victimEnv);
        first.start(victim.first(), victim.mid(1));
        ASSERT_TRUE(first.waitForStarted(kProcessWaitMs));
        // Waiting for the server means the key files exist before the kill, which leaves them
        // behind for ftok to read.
        ASSERT_FALSE(waitForServerIn(folder).isEmpty()) << first.readAllStandardError().toStdString();
        kill(first);
    }
    const QString keyFile = onlyFile(folder, QString::fromLatin1(GetParam().keyFilePrefix));
    // Derives the System V key from the key file's device and inode with project id 'Q', the same
    // id LeftBlocks in the other test file puts into a key's top byte.
    const key_t key = ::ftok(QFile::encodeName(keyFile).constData(), 'Q');
    ASSERT_NE(key, -1);
    // The other user's object takes the place of the victim's own, and goes
    // with the environment even if the start removes the key file.
    ASSERT_TRUE(env.releaseObjectsOn(keyFile));

    // The helper gets its mode and the key in hex, for example 0x51051234. A semaphore value is
    // appended only when the case gives one, so the shared memory case passes two arguments.
    QStringList trapArgs{QString::fromLatin1(GetParam().trap), QStringLiteral("0x%1").arg(uint(key), 0, 16)};
    if (GetParam().value)
        trapArgs << QString::fromLatin1(GetParam().value);
    Trap trap(env, trapArgs);
    ASSERT_TRUE(trap.ready());

    // Runs the victim's start to the end; a start that waited on the foreign lock would not
    // finish.
    const RunResult r = runWith(victimEnv, victim);
    ASSERT_TRUE(r.finished) << "the start must not hang";
    EXPECT_EQ(r.exitStatus, QProcess::NormalExit);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains(GetParam().expected)) << r.err.toStdString();
}

// The value decides which path is taken. With 0, the foreign semaphore looks held, and the start
// gives up after its lock wait. With 1, the lock is taken and the owner check reports the
// semaphore. The shm case reports the segment's owner instead.
INSTANTIATE_TEST_SUITE_P(
    Objects, ForeignObjectOnTheKey,
    ::testing::Values(
        KeyCase{"lock_held", "qipc_systemsem_", "sem", "0",
                "SingleApplication: Unable to lock the shared block: its lock has been held for more than"},
        KeyCase{
            "lock_free", "qipc_systemsem_", "sem", "1",
            "SingleApplication: The shared block or its lock belongs to another user: a semaphore of user id "
            "65534."},
        KeyCase{"block", "qipc_sharedmemory_", "shm", nullptr,
                "SingleApplication: The shared block or its lock belongs to another user: a shared memory "
                "segment of user id 65534."}),
    CaseName());

// ---------------------------------------------------------------------------
// Where the key files and the socket go.

struct RuntimeCase
{
    const char* label;
    std::function<QString(IsolatedEnv&)> runtime; // the XDG_RUNTIME_DIR to pass, "" for none
};
void PrintTo(const RuntimeCase& c, std::ostream* os)
{
    *os << c.label;
}

class UnusableRuntimeFolder : public ::testing::TestWithParam<RuntimeCase>
{};

// QDir::mkpath applies the umask, so chmod sets the exact mode afterwards. The owner is changed
// last. When chown fails, the empty return makes the case run like "unset", with XDG_RUNTIME_DIR
// removed.
QString madeFolder(IsolatedEnv& env, const char* name, mode_t mode, uid_t owner = ::geteuid())
{
    const QString path = env.path(QString::fromLatin1(name));
    QDir().mkpath(path);
    ::chmod(QFile::encodeName(path).constData(), mode);
    if (::chown(QFile::encodeName(path).constData(), owner, owner) != 0)
        return QString();
    return path;
}

// Each case gives XDG_RUNTIME_DIR a value the program must not use. The start must then serve from
// a fallback folder that it made itself: a real folder, mode 0700, owned by the effective user.
// Its block must name the primary, and no socket may appear in the environment's runtime folder.
TEST_P(UnusableRuntimeFolder, GivesWayToAFolderOfOurOwnInTmpdir)
{
    IsolatedEnv env;
    // An empty result stands for an unset variable, so it is removed from the environment rather
    // than set to "".
    const QString runtime = GetParam().runtime(env);
    QProcessEnvironment e = env.environment();
    if (runtime.isEmpty())
        e.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    else
        e.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);

    QProcess primary;
    primary.setProcessEnvironment(e);
    primary.start(kProgram, QStringList());
    ASSERT_TRUE(primary.waitForStarted(kProcessWaitMs));
    const QString own = env.fallbackDir(::geteuid());
    const QString channel = waitForServerIn(own);
    EXPECT_EQ(channel, expectedChannel(QStringLiteral("VelProxyPrint"), kProgram))
        << primary.readAllStandardError().toStdString();
    struct stat st;
    ASSERT_EQ(::lstat(QFile::encodeName(own).constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Masking with 07777 keeps the setuid, setgid and sticky bits in the comparison, so a folder
    // with one of them set also fails.
    EXPECT_EQ(st.st_mode & 07777, mode_t(0700));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_TRUE(waitForPrimaryPid(channel, primary.processId(), own));
    // For "a_link", the link points at the runtime folder, so a socket made through the link would
    // show up here.
    EXPECT_TRUE(socketNamesIn(env.runtimeDir()).isEmpty());

    // A second start in the same environment must find the primary in the fallback folder and end
    // with status 0.
    const RunResult second = runWith(e, {kProgram, QStringLiteral("x")});
    EXPECT_EQ(second.exitCode, 0) << second.err.toStdString();
    kill(primary);
}

// The cases are: no variable, a relative path, a folder readable by others, a folder owned by user
// id 65534, and a symbolic link to an otherwise valid private folder.
INSTANTIATE_TEST_SUITE_P(
    Folders, UnusableRuntimeFolder,
    ::testing::Values(
        RuntimeCase{"unset", [](IsolatedEnv&) { return QString(); }},
        RuntimeCase{"relative", [](IsolatedEnv&) { return QStringLiteral("runtime"); }},
        RuntimeCase{"open_to_others", [](IsolatedEnv& env) { return madeFolder(env, "open", 0755); }},
        RuntimeCase{"of_another_user",
                    [](IsolatedEnv& env) { return madeFolder(env, "theirs", 0700, kAttacker); }},
        RuntimeCase{"a_link",
                    [](IsolatedEnv& env) {
                        const QString link = env.path(QStringLiteral("link"));
                        QFile::link(env.runtimeDir(), link);
                        return link;
                    }}),
    CaseName());

struct TakenCase
{
    const char* label;
    // Plants something at the folder's path; empty args: the test's own user makes an open folder.
    std::function<QStringList(IsolatedEnv&, const QString& own)> trap;
    const char* reason;
};
void PrintTo(const TakenCase& c, std::ostream* os)
{
    *os << c.label;
}

class OwnFolderTaken : public ::testing::TestWithParam<TakenCase>
{};

// Each case makes the fallback folder's path unusable before the program starts, with
// XDG_RUNTIME_DIR removed so the fallback is the only choice. The start must end with status 1 and
// report the path with the case's reason.
TEST_P(OwnFolderTaken, RefusesToStart)
{
    IsolatedEnv env;
    const QString own = env.fallbackDir(::geteuid());
    const QStringList trapArgs = GetParam().trap(env, own);
    std::unique_ptr<Trap> trap;
    // Empty plant arguments mean the test's own user makes the folder. chmod runs after mkdir
    // because mkdir's mode is cut by the umask, while the expected reason names mode 0755 exactly.
    if (trapArgs.isEmpty()) {
        ASSERT_EQ(::mkdir(QFile::encodeName(own).constData(), 0700), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(own).constData(), 0755), 0);
    } else {
        if (!canRunAsOtherUser(kHostile))
            GTEST_SKIP() << "needs root, setpriv and a program other users can run";
        // The helper, running as user id 65534, plants the directory, link or file at the path
        // before the program runs.
        trap = std::make_unique<Trap>(env, trapArgs);
        ASSERT_TRUE(trap->ready());
    }
    QProcessEnvironment e = env.environment();
    e.remove(QStringLiteral("XDG_RUNTIME_DIR"));

    const RunResult r = runWith(e, {kProgram});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitStatus, QProcess::NormalExit);
    EXPECT_EQ(r.exitCode, 1);
    // The whole line must match, path and reason included. For example, the plain_file case
    // expects "\"<own>\" is not a folder.".
    const QString expected =
        QStringLiteral("SingleApplication: No private folder for the shared block and the "
                       "local server: \"%1\" %2.\n")
            .arg(own, QString::fromLatin1(GetParam().reason));
    EXPECT_TRUE(QString::fromUtf8(r.err).contains(expected)) << r.err.toStdString();
    // For the link case, the fallback path resolves into the runtime folder, so anything the
    // program made through the link would appear in it.
    EXPECT_TRUE(
        QDir(env.runtimeDir()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).isEmpty())
        << "nothing is made through a link";
    // The refusal comes before the log is opened, so no log file may exist.
    EXPECT_FALSE(QFileInfo::exists(env.logFile()));
}

INSTANTIATE_TEST_SUITE_P(Plants, OwnFolderTaken,
                         ::testing::Values(TakenCase{"folder_of_another_user",
                                                     [](IsolatedEnv&, const QString& own) {
                                                         return QStringList{"mkdir", own};
                                                     },
                                                     "belongs to user id 65534"},
                                           TakenCase{"link_to_a_private_folder",
                                                     [](IsolatedEnv& env, const QString& own) {
                                                         return QStringList{"symlink", env.runtimeDir(), own};
                                                     },
                                                     "is a symbolic link"},
                                           TakenCase{"plain_file",
                                                     [](IsolatedEnv&, const QString& own) {
                                                         return QStringList{"touch", own};
                                                     },
                                                     "is not a folder"},
                                           TakenCase{
                                               "our_folder_open_to_others",
                                               [](IsolatedEnv&, const QString&) { return QStringList(); },
                                               "is open to other users (mode 0755)"}),
                         CaseName());

// ---------------------------------------------------------------------------
// Peers of the same user that hold descriptors or memory of the primary.

class ProgramPrimary : public ::testing::Test
{
protected:
    // The server, then the block naming this pid, then the log's "[ BEGIN ]" are waited for in
    // that order, so each test starts against a primary that has finished starting. socketPath is
    // the path connectRaw uses to reach the server.
    void SetUp() override
    {
        primary = start(env, kProgram, {});
        ASSERT_TRUE(primary);
        channel = waitForServer(env);
        ASSERT_FALSE(channel.isEmpty());
        ASSERT_TRUE(waitForPrimaryPid(channel, primary->processId()));
        ASSERT_TRUE(waitForFileText(env.logFile(), "[ BEGIN ]"));
        socketPath = QFile::encodeName(env.runtimeDir() + QLatin1Char('/') + channel);
    }
    // Client descriptors are closed before the primary is killed; each is in clients only once.
    void TearDown() override
    {
        for (int fd : clients)
            ::close(fd);
        if (primary)
            kill(*primary);
    }

    pid_t pid() const { return pid_t(primary->processId()); }
    // A connection of our own, or -1 when the server is not there.
    int connectRaw()
    {
        // Each connected descriptor is recorded in clients so that TearDown closes it. strncpy
        // leaves the last byte of sun_path zero, so the path stays terminated. A failed connect
        // closes the descriptor and returns -1, which callers may ignore.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socketPath.constData(), sizeof(addr.sun_path) - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            ::close(fd);
            return -1;
        }
        clients.push_back(fd);
        return fd;
    }
    // Sets both the soft and the hard RLIMIT_NOFILE of the running primary to `n`; it returns
    // false when prlimit fails.
    bool limitDescriptors(rlim_t n)
    {
        const rlimit limit{n, n};
        return ::prlimit(pid(), RLIMIT_NOFILE, &limit, nullptr) == 0;
    }
    // Counts every entry of the primary's /proc fd folder: listeners, accepted connections, files
    // and pipes alike.
    int openDescriptors() const
    {
        return QDir(QStringLiteral("/proc/%1/fd").arg(pid()))
            .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
            .size();
    }
    // Connections the primary holds on its server: its sockets that carry the path of a socket
    // it listens on (an accepted one has its listener's), not counting the listeners.
    int heldConnections() const
    {
        struct Entry
        {
            bool listening;
            QByteArray path;
        };
        QHash<QByteArray, Entry> unixSockets; // by inode
        // Only lines with all 8 fields carry a path; unnamed sockets have 7 and are skipped, since
        // they cannot share a listener's path. The map is keyed by the inode text in field 6.
        for (const QByteArray& line : readFile(QStringLiteral("/proc/%1/net/unix").arg(pid())).split('\n')) {
            // Num RefCount Protocol Flags Type St Inode Path
            const QList<QByteArray> f = line.simplified().split(' ');
            constexpr uint kListening = 0x10000; // __SO_ACCEPTCON
            if (f.size() == 8)
                unixSockets.insert(f[6], Entry{(f[3].toUInt(nullptr, 16) & kListening) != 0, f[7]});
        }
        QList<Entry> own;
        const QString folder = QStringLiteral("/proc/%1/fd/").arg(pid());
        for (const QString& fd : QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            char target[64] = {};
            const ssize_t n = ::readlink(QFile::encodeName(folder + fd).constData(), target, sizeof(target) - 1);
            const QByteArray text(target, n > 0 ? int(n) : 0);
            // A socket descriptor reads as "socket:[4711]", 13 characters long; mid(8, 13 - 9)
            // gives "4711", the inode looked up in the map.
            const auto it = unixSockets.constFind(text.mid(8, text.size() - 9));
            if (text.startsWith("socket:[") && it != unixSockets.cend())
                own << *it;
        }
        // Paths of the primary's own listeners. A non-listening socket of the primary with one of
        // these paths is a connection it accepted.
        QSet<QByteArray> served;
        for (const Entry& e : own)
            if (e.listening)
                served.insert(e.path);
        int held = 0;
        for (const Entry& e : own)
            held += !e.listening && served.contains(e.path);
        return held;
    }
    // Returns the number after `field` in /proc/<pid>/status. For example, "VmRSS:    12345 kB"
    // gives 12345. It returns -1 when the field is absent.
    qint64 statusKb(const QByteArray& field) const
    {
        for (const QByteArray& line : readFile(QStringLiteral("/proc/%1/status").arg(pid())).split('\n')) {
            if (line.startsWith(field))
                return line.mid(field.size()).trimmed().split(' ').first().toLongLong();
        }
        return -1;
    }
    void expectASecondaryGetsThrough()
    {
        // Without the primary, the start would take its place and not end.
        ASSERT_TRUE(stillRunning(*primary)) << primary->readAllStandardError().toStdString();
        const RunResult r = run(env, kProgram, {QStringLiteral("status")});
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_TRUE(stillRunning(*primary)) << primary->readAllStandardError().toStdString();
    }

    IsolatedEnv env;
    std::unique_ptr<QProcess> primary;
    QString channel;
    QByteArray socketPath;
    std::vector<int> clients;
};

// The primary is capped at 1024 descriptors while 1100 idle connections are opened. The test
// itself holds all 1100 client ends, so it needs a limit above that. The primary must drop most
// idle connections, ending under 100 open descriptors, without its server closing, and still let a
// secondary through.
TEST_F(ProgramPrimary, IdleConnectionsPastTheCapLeaveRoomForASecondary)
{
    // As on the machine where 1021 of them took every descriptor.
    ASSERT_TRUE(limitDescriptors(1024));
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_cur < 1300)
        GTEST_SKIP() << "this test needs 1300 descriptors of its own";

    // Connections past what the primary will take fail and return -1; the loop goes on regardless.
    for (int i = 0; i < 1100; ++i)
        connectRaw();
    expectASecondaryGetsThrough();
    EXPECT_LT(openDescriptors(), 100) << "the idle connections are not all kept";
    EXPECT_FALSE(readFile(env.logFile()).contains("The local server has closed"));
}

struct SilentCase
{
    const char* label;
    QByteArray bytes;
};
void PrintTo(const SilentCase& c, std::ostream* os)
{
    *os << c.label;
}

class SilentConnection : public ProgramPrimary, public ::testing::WithParamInterface<SilentCase>
{};

// Each case sends less than a whole init message and then stays silent. The primary must close the
// connection within kProcessWaitMs and keep serving.
TEST_P(SilentConnection, IsDroppedBeforeItsInitMessage)
{
    WireClient idle;
    ASSERT_TRUE(idle.connectTo(env, channel));
    idle.writeRaw(GetParam().bytes);
    EXPECT_TRUE(idle.closedByPeer(kProcessWaitMs));
    expectASecondaryGetsThrough();
}

// The header is 8 bytes, so left(4) cuts it in half. header(35) announces an init body of 35 bytes
// that never comes.
INSTANTIATE_TEST_SUITE_P(Sessions, SilentConnection,
                         ::testing::Values(SilentCase{"nothing", QByteArray()},
                                           SilentCase{"half_a_header", WireClient::header(35).left(4)},
                                           SilentCase{"header_only", WireClient::header(35)}),
                         CaseName());

// Waits until the peer has closed `fd` (or reset it).
bool closedByPeer(int fd)
{
    // Polls in 100 ms steps until kProcessWaitMs runs out. recv returning 0 means the peer closed,
    // and below 0 means a reset. A byte that does arrive is consumed, and the wait goes on.
    QDeadlineTimer deadline(kProcessWaitMs);
    while (!deadline.hasExpired()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char c;
            if (::recv(fd, &c, 1, MSG_DONTWAIT) <= 0)
                return true;
        }
    }
    return false;
}

// The primary is first made to accept and drop one silent connection. Then its descriptor limit
// leaves room for only two more, so a later accept fails and its server closes. The test checks
// that the held connections are dropped, the server listens again, and a secondary still gets
// through.
TEST_F(ProgramPrimary, ListensAgainAfterAFailedAccept)
{
#ifdef VEL_SANITIZED
    // The sanitizer's check of an object's type opens a pipe; with no descriptor free it
    // reports a type error that is none and ends the program.
    GTEST_SKIP() << "needs free descriptors in a sanitized build";
#endif
    // The primary first sees a connection through what the starved ones will go
    // through: accepted, silent, dropped. Its start-up threads, which open descriptors
    // of their own, have long been running by the time the drop comes.
    {
        WireClient silent;
        ASSERT_TRUE(silent.connectTo(env, channel));
        QDeadlineTimer accepted(kProcessWaitMs);
        // heldConnections turns 1 once the primary has accepted the connection, which shows the
        // accept path ran before the limit was set.
        while (heldConnections() == 0 && !accepted.hasExpired())
            QThread::msleep(20);
        ASSERT_EQ(heldConnections(), 1) << "the primary did not take the connection";
        ASSERT_TRUE(silent.closedByPeer(kProcessWaitMs));
    }
    QDeadlineTimer deadline(kProcessWaitMs);
    // The dropped connection must also be gone from the primary's side; otherwise it would take
    // one of the two free descriptors.
    while (heldConnections() > 0 && !deadline.hasExpired())
        QThread::msleep(20);
    ASSERT_EQ(heldConnections(), 0) << "the dropped connection is still held";

    // Room for two connections: the third accept fails and Qt closes the server.
    ASSERT_TRUE(limitDescriptors(rlim_t(openDescriptors() + 2)));
    // Six connections go past the two that fit, so at least one accept fails. All of them are in
    // clients and checked for closure below.
    for (int i = 0; i < 6; ++i)
        connectRaw();
    EXPECT_TRUE(waitForFileText(env.logFile(), "SingleApplication: The local server has closed:"))
        << readFile(env.logFile()).toStdString();
    // The two idle connections are dropped in time, and the server listens again.
    for (int fd : clients)
        EXPECT_TRUE(closedByPeer(fd));
    EXPECT_TRUE(waitForFileText(env.logFile(), "SingleApplication: Listening again on the local server."))
        << readFile(env.logFile()).toStdString();
    expectASecondaryGetsThrough();
}

TEST_F(ProgramPrimary, BigAnnouncedFramesKeepMemoryBounded)
{
    constexpr int kConnections = 200;
    // 200 peers times 4 MiB announced is about 800 MiB if the primary kept every announced frame
    // in full.
    constexpr quint64 kAnnounced = 4u * 1024u * 1024u; // the largest frame allowed
    const qint64 rssBeforeKb = statusKb("VmRSS:");
    ASSERT_GT(rssBeforeKb, 0);

    // Each peer introduces itself properly, announces the largest message and
    // sends all of it but the last byte, as fast as the primary takes it.
    const QByteArray opening =
        WireClient::header(35) + WireClient::initBody(channel, 3, 1) + WireClient::header(kAnnounced);
    // Each opening is the init header, an init body with type 3 and instance 1, and a header
    // announcing kAnnounced bytes. The body is one byte short, so no frame ever completes, and the
    // primary must bound what it holds for them.
    const QByteArray body(int(kAnnounced - 1), 'x');
    struct Peer
    {
        int fd;
        qint64 sent;
    };
    std::vector<Peer> peers;
    // Every opening is sent in full with a blocking send before any body bytes, so each peer is
    // introduced before the load begins.
    for (int i = 0; i < kConnections; ++i) {
        const int fd = connectRaw();
        ASSERT_NE(fd, -1) << "connection " << i;
        ASSERT_EQ(::send(fd, opening.constData(), size_t(opening.size()), MSG_NOSIGNAL), opening.size());
        peers.push_back({fd, 0});
    }
    const qint64 total = body.size();
    // The whole send phase has 120 s. The loop ends when every peer has sent its body or been
    // dropped.
    QDeadlineTimer deadline(120000);
    for (;;) {
        std::vector<pollfd> fds;
        for (const Peer& p : peers) {
            if (p.fd >= 0 && p.sent < total)
                fds.push_back({p.fd, POLLOUT, 0});
        }
        if (fds.empty())
            break;
        ASSERT_FALSE(deadline.hasExpired()) << fds.size() << " peers neither done nor dropped";
        ::poll(fds.data(), fds.size(), 100);
        for (Peer& p : peers) {
            if (p.fd < 0 || p.sent >= total)
                continue;
            // Non-blocking sends take what the socket will accept. EAGAIN keeps the peer for the
            // next round; any other error marks it dropped, and it is left out of later rounds.
            const ssize_t n =
                ::send(p.fd, body.constData() + p.sent, size_t(total - p.sent), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                p.sent += n;
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                p.fd = -1; // dropped by the primary; closed with the others
        }
    }
    // VmHWM is the peak resident size since the primary started, so a spike during the sends
    // counts even if memory was released afterwards.
    const qint64 peakKb = statusKb("VmHWM:");
    // Unbounded, this took the primary past 800 MB; the frames in flight may hold 16 MB.
    EXPECT_LT(peakKb - rssBeforeKb, 64 * 1024) << "peak " << peakKb << " kB, before " << rssBeforeKb << " kB";

    // Each descriptor is closed and replaced by -1, then the list is cleared, so TearDown has
    // nothing left to close.
    for (int& fd : clients)
        ::close(std::exchange(fd, -1));
    clients.clear();
    expectASecondaryGetsThrough();
}

// 128 KiB and one byte more sit on either side of the size the primary reads without a share of
// its budget. 4 MiB is the largest frame, sent twice in a row on the same connection.
TEST_F(ProgramPrimary, LongMessagesUpToTheLargestFrameAreReadOneAfterAnother)
{
    // Around the size read without a share of the budget, and the largest frame.
    WireClient client;
    ASSERT_TRUE(client.connectTo(env, channel));
    ASSERT_TRUE(client.sendFrame(WireClient::header(35)));
    ASSERT_TRUE(client.sendFrame(WireClient::initBody(channel, 3, 7)));
    for (const int size : {128 * 1024, 128 * 1024 + 1, 4 * 1024 * 1024, 4 * 1024 * 1024})
        EXPECT_TRUE(client.sendMessage(QByteArray(size, 'm'))) << size << " bytes";
    client.close();
    expectASecondaryGetsThrough();
}

// ---------------------------------------------------------------------------

TEST_F(ProgramPrimary, StoppedPrimaryMakesTheSecondarySaySoAndEndWithStatusOne)
{
    // While the primary is stopped, its server exists and the kernel queues the connection, but
    // nothing answers. SIGCONT is sent after the secondary has ended, so the primary can serve the
    // final check.
    ASSERT_EQ(::kill(pid(), SIGSTOP), 0);
    const RunResult r = run(env, kProgram, {QStringLiteral("hello")});
    ::kill(pid(), SIGCONT);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitStatus, QProcess::NormalExit);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains("The running instance did not take the message: it was not delivered."))
        << r.err.toStdString();
    expectASecondaryGetsThrough();
}

} // namespace
