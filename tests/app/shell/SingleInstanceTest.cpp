// The program and the probe as real processes in a private environment.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <poll.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSharedMemory>
#include <QThread>

#include "tests/app/shell/ShellTestSupport.h"

using namespace shelltest;

namespace {

// Runs the program, the probe and velperson as real processes in an IsolatedEnv and checks
// single-instance behaviour from outside: which start becomes primary, what a secondary sends and
// how it ends, what the shared block holds, and what is left after each way of ending.
// RunningPrimary and ProbePrimary start a primary in SetUp and wait until its server, block and,
// for the program, its log are in place. Tests then drive secondaries, signals or raw WireClient
// sessions against it. FakePrimary stands in for a primary by writing the block itself and
// listening on the channel's socket, so the bytes a real secondary sends can be checked.
const QString kProgram = QStringLiteral(VEL_PROGRAM);
const QString kProbe = QStringLiteral(VEL_PROBE);
const QString kPerson = QStringLiteral(VEL_PERSON);

// Converts each argument from UTF-8, so non-ASCII arguments such as the utf8_bytes case reach the
// program intact.
QStringList toList(std::initializer_list<const char*> args)
{
    QStringList list;
    for (const char* a : args)
        list << QString::fromUtf8(a);
    return list;
}

// Polls the shared block until it names `pid` as a consistent primary.
bool waitForPrimaryPid(const QString& channel, qint64 pid, const QString& folder = QString())
{
    QDeadlineTimer deadline(kProcessWaitMs);
    while (!deadline.hasExpired()) {
        const BlockView b = readBlock(channel, folder);
        // A stored checksum that differs from the recomputed one marks a block caught mid-write,
        // so it is not taken as naming the primary yet.
        if (b.attached && b.primary == 1 && b.primaryPid == pid && b.checksum == b.computedChecksum)
            return true;
        QThread::msleep(20);
    }
    return false;
}

// Gathers the process's standard error into *all on each pass, so the caller keeps everything
// read. It gives up early with false once the process has stopped running and the text has not
// appeared.
bool waitForStderr(QProcess& process, const QByteArray& text, QByteArray* all)
{
    QDeadlineTimer deadline(kProcessWaitMs);
    while (!deadline.hasExpired()) {
        *all += process.readAllStandardError();
        if (all->contains(text))
            return true;
        if (process.state() == QProcess::NotRunning)
            return false;
        process.waitForReadyRead(50);
    }
    return false;
}

// The primary opens its log after it has taken the primary role.
bool waitForFileText(const QString& path, const QByteArray& text, int count = 1)
{
    QDeadlineTimer deadline(kProcessWaitMs);
    while (!deadline.hasExpired()) {
        // The count must match exactly, so one "[ BEGIN ]" too many fails just as one too few
        // does.
        if (readFile(path).count(text) == count)
            return true;
        QThread::msleep(20);
    }
    return false;
}

bool waitForBegins(const QString& log, int count)
{
    return waitForFileText(log, "[ BEGIN ]", count);
}

// ---------------------------------------------------------------------------

struct ArgsCase
{
    const char* label;
    QStringList args;
};
void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.label; }

class QuitWithoutInstance : public ::testing::TestWithParam<ArgsCase>
{
};

// A start with only a quit argument takes the primary role, sees the quit, and ends with status 0.
// It must leave no log, no server in the runtime folder, nothing in the shared temporary folder,
// and no block naming a primary.
TEST_P(QuitWithoutInstance, ExitsAtOnceWithoutStarting)
{
    IsolatedEnv env;
    const RunResult r = run(env, kProgram, GetParam().args);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitStatus, QProcess::NormalExit);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.err.contains("cmdQuit && app.isPrimary()")) << r.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(env.logFile())) << "no log for a quit-only start";
    EXPECT_TRUE(QDir(env.runtimeDir()).entryList(QDir::System | QDir::NoDotAndDotDot).isEmpty())
        << "the server is removed again";
    EXPECT_TRUE(
        QDir(env.tmpDir()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).isEmpty())
        << "nothing in the shared temporary folder";
    const BlockView b = readBlock(expectedChannel(QStringLiteral("VelProxyPrint"), kProgram));
    EXPECT_FALSE(b.attached && b.primary == 1) << "the primary role is released";
}

// The cases differ only in letter case and in trailing arguments, so the quit check must ignore
// case and look past the first argument.
INSTANTIATE_TEST_SUITE_P(Args, QuitWithoutInstance,
                         ::testing::Values(ArgsCase{"lower", toList({"--quit"})},
                                           ArgsCase{"upper", toList({"--QUIT"})},
                                           ArgsCase{"mixed_with_more", toList({"--Quit", "--silent"})}),
                         CaseName());

// ---------------------------------------------------------------------------

class RunningPrimary : public ::testing::Test
{
protected:
    // SetUp waits for the server, the block naming this pid, and one "[ BEGIN ]" in the log, so
    // every test starts against a primary that has finished starting.
    void SetUp() override
    {
        primary = start(env, kProgram, {});
        ASSERT_TRUE(primary);
        channel = waitForServer(env);
        ASSERT_FALSE(channel.isEmpty());
        ASSERT_TRUE(waitForPrimaryPid(channel, primary->processId()));
        ASSERT_TRUE(waitForBegins(env.logFile(), 1));
        // The System V objects are recorded while the primary is alive, so tests can check later
        // that each one is gone after it ends.
        objects = objectsKeyedIn(env.runtimeDir());
    }
    void TearDown() override
    {
        if (primary)
            kill(*primary);
    }

    IsolatedEnv env;
    std::unique_ptr<QProcess> primary;
    QString channel;
    // The primary's shared block and its lock.
    SystemVObjects objects;
};

TEST_F(RunningPrimary, KeyServerAndBlockDescribeThisUsersPrimary)
{
    // The channel is derived from the program name and its path, so it is known before the server
    // exists.
    EXPECT_EQ(channel, expectedChannel(QStringLiteral("VelProxyPrint"), kProgram));

    struct stat st;
    ASSERT_EQ(::lstat(QFile::encodeName(env.runtimeDir() + "/" + channel).constData(), &st), 0);
    // The socket's permission bits are exactly rwx for the owner, so no other user can connect.
    EXPECT_EQ(st.st_mode & 0777, mode_t(S_IRWXU)) << "only the current user may connect";

    const BlockView b = readBlock(channel);
    ASSERT_TRUE(b.attached);
    EXPECT_EQ(b.primary, 1);
    EXPECT_EQ(b.secondaryCount, 0u);
    EXPECT_EQ(b.primaryPid, primary->processId());
    EXPECT_EQ(QString::fromUtf8(b.primaryUser), currentUserName());
    EXPECT_EQ(b.checksum, b.computedChecksum);
}

class SecondaryStart : public RunningPrimary, public ::testing::WithParamInterface<ArgsCase>
{
};

// A later start hands its first argument ("status" without one) to the primary and ends with
// status 0, writing nothing to the log itself. The primary logs the message and acts on it:
// exactly "--quit" ends it, anything else leaves it running (it shows the installer window).
TEST_P(SecondaryStart, ExitsZeroAndHandsItsFirstArgumentToThePrimary)
{
    // The secondary ends with status 0, reports app.isSecondary() on standard error, and never
    // reaches the quit check.
    const RunResult r = run(env, kProgram, GetParam().args);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitStatus, QProcess::NormalExit);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.err.contains("app.isSecondary()")) << r.err.toStdString();
    EXPECT_FALSE(r.err.contains("cmdQuit"));

    // Without arguments the secondary sends "status". Otherwise it sends exactly its first
    // argument, in the case given.
    const QString message = GetParam().args.isEmpty() ? QStringLiteral("status") : GetParam().args.first();
    EXPECT_TRUE(waitForFileText(env.logFile(), "singleApplicationMessage \"" + message.toUtf8() + "\""))
        << readFile(env.logFile()).toStdString();
    // Still one "[ BEGIN ]": the secondary must not open the primary's log.
    EXPECT_EQ(readFile(env.logFile()).count("[ BEGIN ]"), 1) << "a secondary writes nothing to the log";
    if (message == QLatin1String("--quit")) {
        ASSERT_TRUE(primary->waitForFinished(kProcessWaitMs));
        EXPECT_EQ(primary->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(primary->exitCode(), 0);
        // Resetting the pointer stops TearDown from killing a process that has already ended.
        primary.reset();
        // Through main's teardown: the log closes, and nothing of the instance is left.
        const QByteArray log = readFile(env.logFile());
        EXPECT_TRUE(log.contains("App exit code: 0")) << log.toStdString();
        EXPECT_TRUE(log.contains("[ END ]")) << log.toStdString();
        EXPECT_EQ(objectsLeft(objects).toStdString(), "");
        EXPECT_FALSE(QFileInfo::exists(env.runtimeDir() + QLatin1Char('/') + channel)) << "the server is removed";
        return;
    }
    // Any message other than an exact "--quit" leaves the primary running, and the block counts
    // the one secondary.
    EXPECT_TRUE(stillRunning(*primary));
    const BlockView b = readBlock(channel);
    EXPECT_EQ(b.primaryPid, primary->processId());
    EXPECT_EQ(b.secondaryCount, 1u);
}

// "--QUIT" differs from "--quit" only in case, yet it must not end the primary.
INSTANTIATE_TEST_SUITE_P(Args, SecondaryStart,
                         ::testing::Values(ArgsCase{"none", {}},
                                           ArgsCase{"quit_upper", toList({"--QUIT"})},
                                           ArgsCase{"quit_exact", toList({"--quit"})},
                                           ArgsCase{"several", toList({"first", "--silent", "third"})}),
                         CaseName());

// Both secondaries start before either ends, so they register in the block concurrently. The block
// must count 2 and still name the same primary.
TEST_F(RunningPrimary, TwoSecondariesAtOnceBothEndAndAreCounted)
{
    auto a = start(env, kProgram, toList({"one"}));
    auto b = start(env, kProgram, toList({"two"}));
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->waitForFinished(kProcessWaitMs));
    ASSERT_TRUE(b->waitForFinished(kProcessWaitMs));
    for (QProcess* p : {a.get(), b.get()}) {
        EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p->exitCode(), 0);
        EXPECT_TRUE(p->readAllStandardError().contains("app.isSecondary()"));
    }
    EXPECT_TRUE(stillRunning(*primary));
    const BlockView block = readBlock(channel);
    EXPECT_EQ(block.secondaryCount, 2u);
    EXPECT_EQ(block.primaryPid, primary->processId());
}

// A primary that is busy (building its windows, a slow machine) answers late; a later start
// waits for it within a bound of seconds. The primary is held still with SIGSTOP: its server
// exists, the connection is queued by the kernel, and nothing answers until it goes on.
struct SlowCase
{
    const char* label;
    int stoppedMs;  // how long the primary does not answer
    bool delivered; // whether the later start's message arrives
};
void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.label; }

class SlowPrimary : public RunningPrimary, public ::testing::WithParamInterface<SlowCase>
{
};

// The clock starts before the later start. The loop lets the primary stay stopped for stoppedMs or
// until the later start ends, whichever comes first. After SIGCONT, the later start gets at most
// kProcessWaitMs more.
TEST_P(SlowPrimary, LaterStartWaitsForItWithinABound)
{
    const pid_t pid = pid_t(primary->processId());
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    QElapsedTimer clock;
    clock.start();
    auto second = start(env, kProgram, toList({"late"}));
    ASSERT_TRUE(second);
    QDeadlineTimer still(GetParam().stoppedMs);
    while (!still.hasExpired() && second->state() != QProcess::NotRunning)
        second->waitForFinished(50);
    ::kill(pid, SIGCONT);
    ASSERT_TRUE(second->state() == QProcess::NotRunning || second->waitForFinished(kProcessWaitMs))
        << "the later start's waits are bounded";
    const qint64 took = clock.elapsed();
    const QByteArray err = second->readAllStandardError();
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    // after_two_seconds must deliver. In the 20000 ms case the secondary must give up on its own,
    // after at least 4 s and before the primary is resumed at 20 s.
    if (GetParam().delivered) {
        EXPECT_EQ(second->exitCode(), 0) << err.toStdString();
        EXPECT_TRUE(waitForFileText(env.logFile(), "singleApplicationMessage \"late\""))
            << readFile(env.logFile()).toStdString();
    } else {
        EXPECT_EQ(second->exitCode(), 1);
        EXPECT_TRUE(err.contains("The running instance did not take the message: it was not delivered."))
            << err.toStdString();
        EXPECT_GE(took, 4000) << "it waited its bound";
        EXPECT_LT(took, GetParam().stoppedMs) << "it gave up before the primary answered";
    }
    EXPECT_TRUE(stillRunning(*primary));
}

INSTANTIATE_TEST_SUITE_P(Answers, SlowPrimary,
                         ::testing::Values(SlowCase{"after_two_seconds", 2000, true},
                                           SlowCase{"never_within_the_bound", 20000, false}),
                         CaseName());

// The kill leaves the socket file behind. The next start must still become primary on the same
// channel, and it appends a second "[ BEGIN ]" to the same log.
TEST_F(RunningPrimary, KilledPrimaryIsReplacedByTheNextStart)
{
    kill(*primary);
    ASSERT_TRUE(QFileInfo::exists(env.runtimeDir() + "/" + channel))
        << "the killed primary leaves its server behind";

    auto next = start(env, kProgram, {});
    ASSERT_TRUE(next);
    EXPECT_TRUE(waitForPrimaryPid(channel, next->processId()));
    EXPECT_TRUE(stillRunning(*next));
    EXPECT_TRUE(waitForBegins(env.logFile(), 2));

    // And it serves: a later start is its secondary.
    const RunResult r = run(env, kProgram, toList({"x"}));
    // A start after the replacement must find the new primary, which shows the new server answers.
    EXPECT_TRUE(r.err.contains("app.isSecondary()"));
    kill(*next);
}

// A logout, `kill` or Ctrl+C ends the primary through its orderly shutdown: the log closes
// with the exit code, and the shared block and the server go with it.
class TerminatingSignal : public RunningPrimary, public ::testing::WithParamInterface<int>
{
};

// SIGTERM, SIGHUP and SIGINT must each end the primary normally with exit code 0, close the log,
// and leave no block, lock or server.
TEST_P(TerminatingSignal, EndsThePrimaryInOrder)
{
    ASSERT_EQ(::kill(pid_t(primary->processId()), GetParam()), 0);
    ASSERT_TRUE(primary->waitForFinished(kProcessWaitMs));
    EXPECT_EQ(primary->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(primary->exitCode(), 0);
    EXPECT_TRUE(readFile(env.logFile()).contains("App exit code: 0")) << readFile(env.logFile()).toStdString();
    EXPECT_TRUE(readFile(env.logFile()).contains("[ END ]"));
    // The object check must come before readBlock, which would make a lock of its own.
    primary.reset();
    // Before the block is looked for, which would make a lock of its own.
    EXPECT_EQ(objectsLeft(objects).toStdString(), "") << "the shared block and its lock are removed";
    EXPECT_FALSE(readBlock(channel).attached) << "the shared block is removed";
    EXPECT_FALSE(QFileInfo::exists(env.runtimeDir() + QLatin1Char('/') + channel)) << "the server is removed";
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminatingSignal, ::testing::Values(SIGTERM, SIGHUP, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // sigabbrev_np names the cases "TERM", "HUP" and "INT".
                             return std::string(sigabbrev_np(info.param));
                         });

// Quit from the icon's menu, answered Yes (velperson: the program with a person at its
// windows). The event loop returns and main's teardown runs: exit status 0, the log closed,
// and neither the shared block, nor its lock, nor the server left. With the event loop held in
// a wait that processes events, the forced exit ends the program after its delay, and leaves
// as little.
struct IconQuitCase
{
    const char* label;
    const char* story;
    bool forced;
};
void PrintTo(const IconQuitCase& c, std::ostream* os) { *os << c.label; }

class IconQuit : public ::testing::TestWithParam<IconQuitCase>
{
};

// velperson reads VEL_PERSON_STORY to choose the road. One block segment and one lock semaphore
// must exist while it runs, and none of the objects recorded then may be left after it quits.
TEST_P(IconQuit, EndsInOrderAndLeavesNothing)
{
    IsolatedEnv env;
    env.setEnv(QStringLiteral("VEL_PERSON_STORY"), QString::fromLatin1(GetParam().story));
    auto person = start(env, kPerson, {});
    ASSERT_TRUE(person);
    const QString channel = waitForServer(env);
    ASSERT_FALSE(channel.isEmpty());
    const SystemVObjects objects = objectsKeyedIn(env.runtimeDir());
    // Exactly one of each is found keyed in the runtime folder, so objectsLeft below checks just
    // these two.
    EXPECT_EQ(objects.segments.size(), 1);
    EXPECT_EQ(objects.semaphores.size(), 1);

    ASSERT_TRUE(person->waitForFinished(kProcessWaitMs));
    const QByteArray out = person->readAllStandardOutput();
    EXPECT_EQ(person->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(person->exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains("person: quitting from the icon")) << out.toStdString();
    EXPECT_FALSE(out.contains("FAILED")) << out.toStdString();

    const QByteArray log = readFile(env.logFile());
    EXPECT_TRUE(log.contains("Quit Application ...")) << log.toStdString();
    EXPECT_TRUE(log.contains("[ END ]")) << log.toStdString();
    // The forced road ends the process before main reports an exit code, so "App exit code:" must
    // be missing. The returning road reports code 0 and never forces.
    if (GetParam().forced) {
        EXPECT_TRUE(out.contains("person: holding the event loop")) << out.toStdString();
        EXPECT_TRUE(log.contains("[ForcedExit] Forcing application exit...")) << log.toStdString();
        EXPECT_FALSE(log.contains("App exit code:"));
    } else {
        EXPECT_TRUE(log.contains("App exit code: 0")) << log.toStdString();
        EXPECT_FALSE(log.contains("[ForcedExit]")) << log.toStdString();
    }
    // Before the block is looked for, which would make a lock of its own.
    EXPECT_EQ(objectsLeft(objects).toStdString(), "");
    EXPECT_FALSE(QFileInfo::exists(env.runtimeDir() + QLatin1Char('/') + channel)) << "the server is removed";
    EXPECT_FALSE(readBlock(channel).attached) << "the shared block is removed";
}

INSTANTIATE_TEST_SUITE_P(Roads, IconQuit,
                         ::testing::Values(IconQuitCase{"event_loop_returns", "quit", false},
                                           IconQuitCase{"event_loop_held", "quit-held", true}),
                         CaseName());

// The holder stays attached so the segment survives the kill. XOR with 0x55 changes the first byte
// of the stored checksum, so the checksum no longer matches. The next start must report the
// inconsistency only after 5 s and then take the primary role.
TEST_F(RunningPrimary, BlockLeftInconsistentIsTakenOverAfterFiveSeconds)
{
    // Stay attached so that the block outlives the primary, then spoil it.
    QSharedMemory holder(channel);
    ASSERT_TRUE(holder.attach());
    ASSERT_TRUE(holder.lock());
    static_cast<char*>(holder.data())[144] ^= 0x55;
    holder.unlock();
    kill(*primary);

    auto next = start(env, kProgram, {});
    ASSERT_TRUE(next);
    QByteArray err;
    EXPECT_TRUE(waitForStderr(*next,
                              "SingleApplication: Shared memory block has been in an inconsistent state from more "
                              "than 5s. Assuming primary instance failure.",
                              &err))
        << err.toStdString();
    EXPECT_TRUE(waitForPrimaryPid(channel, next->processId()));
    EXPECT_TRUE(stillRunning(*next));
    kill(*next);
}

// Blocks of this user that nobody holds, naming a primary that is gone, on the
// given keys: as blocks of killed primaries whose key files went with their
// folder, say at a logout, while the blocks stayed.
class LeftBlocks
{
public:
    // Each block is 152 bytes laid out as the program's block: byte 0 set, a pid at offset 8, the
    // user name at 16, and a checksum of the first 144 bytes at 144. Keys already in use are
    // skipped and not counted.
    explicit LeftBlocks(const std::vector<key_t>& keys)
    {
        for (const key_t key : keys) {
            const int id = ::shmget(key, 152, IPC_CREAT | IPC_EXCL | 0600);
            if (id == -1)
                continue;
            m_ids.push_back(id);
            // The id is recorded before shmat, so a segment that cannot be attached is still
            // removed by the destructor.
            char* data = static_cast<char*>(::shmat(id, nullptr, 0));
            if (data == reinterpret_cast<char*>(-1))
                continue;
            std::memset(data, 0, 152);
            data[0] = 1;
            // 0x7fffffff is above any process id, so the named primary is one that cannot be
            // running.
            const qint64 gone = 0x7fffffff; // above any process id
            std::memcpy(data + 8, &gone, 8);
            const QByteArray user = currentUserName().toUtf8();
            std::memcpy(data + 16, user.constData(), size_t(qMin(user.size(), 127)));
            // qChecksum is stored in native byte order, two bytes at offset 144.
            const quint16 sum = qChecksum(data, 144);
            std::memcpy(data + 144, &sum, 2);
            ::shmdt(data);
        }
    }
    // By their ids: no key file names their keys.
    ~LeftBlocks()
    {
        // Only segments that still exist and were created by this process are removed. A segment
        // the program removed, whose id may be reused by someone else, is left alone.
        for (const int id : m_ids) {
            shmid_ds info;
            if (::shmctl(id, IPC_STAT, &info) == 0 && info.shm_cpid == ::getpid())
                ::shmctl(id, IPC_RMID, nullptr);
        }
    }
    LeftBlocks(const LeftBlocks&) = delete;
    LeftBlocks& operator=(const LeftBlocks&) = delete;

    int count() const { return int(m_ids.size()); }
    // Counts the blocks still present; below count() means the start removed at least one.
    int remaining() const
    {
        int n = 0;
        for (const int id : m_ids) {
            shmid_ds info;
            if (::shmctl(id, IPC_STAT, &info) == 0 && info.shm_cpid == ::getpid())
                ++n;
        }
        return n;
    }

private:
    std::vector<int> m_ids;
};

// The start runs on a fresh mount of the runtime folder where left blocks sit on the keys its key
// files will likely get. It must remove such a block instead of taking it for a live primary,
// become primary itself, and serve a later start. If no block was touched, the keys were not hit,
// and the test is skipped.
TEST(LeftBlock, OnTheKeyOfANewKeyFileIsRemovedAndTheStartIsPrimary)
{
    if (!privateIpc() || !privateMounts())
        GTEST_SKIP() << "needs System V objects and mounts of its own";
    // The runtime folder's own file system numbers the key files of every new
    // mount as it did the last one's, so they get the keys of the last key
    // files: here the next few numbers carry left blocks.
    IsolatedEnv env;
    ASSERT_TRUE(env.mountRuntimeFolder());
    // The probe file's inode shows where this file system's numbering stands, and the key files
    // made next get the following numbers.
    const QString probe = env.runtimeDir() + QStringLiteral("/probe");
    ASSERT_TRUE(QFile(probe).open(QIODevice::WriteOnly));
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(probe).constData(), &st), 0);
    ASSERT_TRUE(QFile::remove(probe));
    std::vector<key_t> keys;
    // Mirrors ftok: 'Q' in the top byte, the device's low byte next, the inode's low 16 bits last.
    // For example, device low byte 0x05 and inode 0x1234 give 0x51051234.
    for (ino_t ino = st.st_ino + 1; ino <= st.st_ino + 4; ++ino)
        keys.push_back(key_t(('Q' << 24) | ((st.st_dev & 0xff) << 16) | (ino & 0xffff)));
    const LeftBlocks left(keys);
    ASSERT_EQ(left.count(), 4);

    auto primary = start(env, kProgram, {});
    ASSERT_TRUE(primary);
    const QString channel = waitForServer(env);
    ASSERT_FALSE(channel.isEmpty()) << "the start took a left block for a primary's";
    ASSERT_TRUE(waitForPrimaryPid(channel, primary->processId()));
    // No block removed means the key files got other inodes, so the test cannot show anything
    // here.
    if (left.remaining() == left.count()) {
        kill(*primary);
        GTEST_SKIP() << "the key files did not get the next numbers of this file system";
    }

    // Its block is on its key file's key: a later start finds it.
    const RunResult r = run(env, kProgram, toList({"x"}));
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("app.isSecondary()"));
    EXPECT_TRUE(stillRunning(*primary));
    kill(*primary);
}

// The block can outlive a killed primary: here something stays attached to it; on a machine, the
// key file may be gone and a new one get the same inode, and so the same System V key. A block
// whose primary has ended names no primary.
TEST_F(RunningPrimary, BlockThatOutlivesItsPrimaryIsTakenOver)
{
    // The holder keeps the dead primary's block alive. The next start must see that its named
    // primary has ended and take over the role.
    QSharedMemory holder(channel);
    ASSERT_TRUE(holder.attach());
    kill(*primary);

    auto next = start(env, kProgram, {});
    ASSERT_TRUE(next);
    EXPECT_TRUE(waitForPrimaryPid(channel, next->processId()));
    EXPECT_TRUE(stillRunning(*next));
    const RunResult r = run(env, kProgram, toList({"x"}));
    EXPECT_TRUE(r.err.contains("app.isSecondary()"));
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    kill(*next);
}

TEST_F(RunningPrimary, AnotherExecutablePathIsItsOwnPrimary)
{
    // A copy at another path is a different program as far as the channel goes, since the channel
    // is derived from the path.
    const QString copy = env.path("elsewhere/VelProxyPrint");
    QDir().mkpath(QFileInfo(copy).path());
    ASSERT_TRUE(QFile::copy(kProgram, copy));
    // QFile::copy does not carry the execute bits over by itself, so they are copied from the
    // original.
    QFile::setPermissions(copy, QFile::permissions(kProgram));

    auto other = start(env, copy, {});
    ASSERT_TRUE(other);
    // The channel of the running primary is passed along so that a second server with another name
    // is looked for.
    const QString otherChannel = waitForServer(env, channel);
    ASSERT_FALSE(otherChannel.isEmpty()) << "no second server";
    EXPECT_EQ(otherChannel, expectedChannel(QStringLiteral("VelProxyPrint"), copy));
    EXPECT_TRUE(waitForPrimaryPid(otherChannel, other->processId()));
    EXPECT_TRUE(stillRunning(*primary));
    EXPECT_TRUE(stillRunning(*other));
    kill(*other);
}

TEST_F(RunningPrimary, AnotherUserIsItsOwnPrimary)
{
    if (!canRunAsOtherUser(kProgram))
        GTEST_SKIP() << "needs root, setpriv and a program other users can run";

    // The other user shares TMPDIR (where a shared key would collide) but has
    // its own home and data folders, and a runtime folder that is not private,
    // so that it makes its own private folder in TMPDIR.
    QProcess other;
    other.setProcessEnvironment(env.openToOtherUser());
    const QStringList command = asOtherUser(kProgram, {});
    other.start(command.first(), command.mid(1));
    ASSERT_TRUE(other.waitForStarted(kProcessWaitMs));

    // The other user's server is looked for in the fallback folder of user id 65534.
    const QString otherChannel = waitForServerIn(env.fallbackDir(65534));
    EXPECT_FALSE(otherChannel.isEmpty()) << other.readAllStandardError().toStdString();
    EXPECT_NE(otherChannel, channel);
    EXPECT_TRUE(stillRunning(other)) << other.readAllStandardError().toStdString();
    EXPECT_TRUE(stillRunning(*primary));
    kill(other);
}

// User id 54321 has no password entry, so the user name comes from USER. The 200-byte name goes
// into the channel in full, but the block keeps only its first 127 bytes.
TEST(UserName, WithoutUserEntryTheEnvironmentNamesTheUserAndOnly127BytesAreKept)
{
    if (!canRunAsOtherUser(kProgram))
        GTEST_SKIP() << "needs root, setpriv and a program other users can run";
    constexpr int kUidWithoutEntry = 54321;
    if (::getpwuid(kUidWithoutEntry))
        GTEST_SKIP() << "user id " << kUidWithoutEntry << " has an entry here";

    IsolatedEnv env;
    QProcessEnvironment e = env.openToOtherUser();
    const QString longName(200, QLatin1Char('u'));
    e.insert(QStringLiteral("USER"), longName);
    QProcess other;
    other.setProcessEnvironment(e);
    const QStringList command = asOtherUser(kProgram, {}, kUidWithoutEntry);
    other.start(command.first(), command.mid(1));
    ASSERT_TRUE(other.waitForStarted(kProcessWaitMs));

    // The channel is derived from the long name as given, not from the 127 bytes kept in the
    // block.
    const QString channel = expectedChannel(QStringLiteral("VelProxyPrint"), kProgram, longName);
    const QString folder = env.fallbackDir(kUidWithoutEntry);
    EXPECT_EQ(waitForServerIn(folder), channel) << other.readAllStandardError().toStdString();
    ASSERT_TRUE(waitForPrimaryPid(channel, other.processId(), folder));
    EXPECT_EQ(readBlock(channel, folder).primaryUser, QByteArray(127, 'u'));
    kill(other);
}

TEST(BlockError, KeyFilesThatCannotBeMadeEndTheStartWithStatusOne)
{
    IsolatedEnv env;
    // A private folder whose path leaves no room for the key files' names.
    QString deep = env.runtimeDir();
    // Each step adds 201 characters, a slash and 200 'd's, until the path has at least 4020
    // characters.
    while (deep.size() < 4020)
        deep += QLatin1Char('/') + QString(200, QLatin1Char('d'));
    ASSERT_TRUE(QDir().mkpath(deep));
    ASSERT_EQ(::chmod(QFile::encodeName(deep).constData(), 0700), 0);
    env.setEnv(QStringLiteral("XDG_RUNTIME_DIR"), deep);

    const RunResult r = run(env, kProgram, {});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitStatus, QProcess::NormalExit);
    EXPECT_EQ(r.exitCode, 1);
    // The first line is fixed. The second starts with a number, then a space and a non-space
    // character, so a number alone does not match.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("SingleApplication: Unable to create block.\n"
                                                  "SingleApplication: \\d+ \\S"))
                    .match(QString::fromUtf8(r.err))
                    .hasMatch())
        << r.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(env.logFile()));
}

TEST(UnreachablePrimary, FailedListenIsReported)
{
    // A private folder so long that no local socket path fits into it.
    IsolatedEnv env;
    // A 100-character folder name alone nearly fills sun_path, which holds 108 bytes on Linux;
    // with the prefix and the channel, no socket path fits. The primary must keep running and log
    // the failed listen as an error.
    const QString longFolder = env.path(QString(100, QLatin1Char('t')));
    ASSERT_TRUE(QDir().mkpath(longFolder));
    ASSERT_EQ(::chmod(QFile::encodeName(longFolder).constData(), 0700), 0);
    env.setEnv(QStringLiteral("XDG_RUNTIME_DIR"), longFolder);
    auto primary = start(env, kProgram, {});
    ASSERT_TRUE(primary);
    const QByteArray text = "SingleApplication: Unable to listen on the local server";
    ASSERT_TRUE(waitForFileText(env.logFile(), text)) << readFile(env.logFile()).toStdString();
    const QByteArray log = readFile(env.logFile());
    // Start of the line that holds the text: the last newline before it, plus one, or 0 on the
    // first line.
    const int lineStart = log.lastIndexOf('\n', log.indexOf(text)) + 1;
    // Only the part of that line before the text is searched, so "] [error] " must come from this
    // line's own prefix.
    EXPECT_TRUE(log.mid(lineStart, log.indexOf(text) - lineStart).contains("] [error] ")) << log.toStdString();
    EXPECT_TRUE(stillRunning(*primary));
    kill(*primary);
}

// ---------------------------------------------------------------------------
// A primary of our own, to see what a secondary of the program sends.

class FakePrimary
{
public:
    // Silent listens without reading, so the kernel queues connections up to the backlog. NoServer
    // writes the block but never creates a socket.
    enum Behaviour {
        Answers,  // acknowledges and records one connection
        Silent,   // accepts connections in its backlog but never reads
        NoServer, // the block names a primary, nobody listens
    };

    // Writes a block like a live primary's: byte 0 set, this test's pid at 8, the user name at 16,
    // and the checksum of the first 144 bytes at 144. Then, unless NoServer, it listens on the
    // channel's path in the runtime folder. ready() is false if the block cannot be created or
    // locked, or the socket cannot be bound or listen.
    FakePrimary(const IsolatedEnv& env, const QString& channel, Behaviour behaviour = Answers)
        : m_memory(channel)
    {
        if (!m_memory.create(152) || !m_memory.lock())
            return;
        char* data = static_cast<char*>(m_memory.data());
        std::memset(data, 0, 152);
        data[0] = 1;
        const qint64 pid = ::getpid();
        std::memcpy(data + 8, &pid, 8);
        const QByteArray user = currentUserName().toUtf8();
        std::memcpy(data + 16, user.constData(), size_t(qMin(user.size(), 127)));
        const quint16 sum = qChecksum(data, 144);
        std::memcpy(data + 144, &sum, 2);
        m_memory.unlock();
        if (behaviour == NoServer) {
            m_ready = true;
            return;
        }

        const QByteArray path = QFile::encodeName(env.runtimeDir() + "/" + channel);
        m_listen = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.constData(), sizeof(addr.sun_path) - 1);
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(m_listen, 4) != 0)
            return;
        m_ready = true;
        // Only Answers starts the serving thread; a Silent primary keeps its listening socket but
        // never accepts.
        if (behaviour == Answers)
            m_thread = std::thread([this] { serve(); });
    }
    ~FakePrimary()
    {
        // Set first, so that a serving thread still waiting in poll or readExactly stops within
        // its 100 ms step before the join.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_listen >= 0)
            ::close(m_listen);
    }
    bool ready() const { return m_ready; }
    // Reads the four bytes at offset 4 under the block's lock; a real secondary updates this count
    // when it registers.
    quint32 secondaryCount()
    {
        m_memory.lock();
        quint32 n = 0;
        std::memcpy(&n, static_cast<const char*>(m_memory.constData()) + 4, 4);
        m_memory.unlock();
        return n;
    }
    // Waits for the serving thread to finish one connection.
    bool wait()
    {
        // Sleeps in 10 ms steps until the serving thread has finished with one connection or
        // kProcessWaitMs passes.
        QDeadlineTimer deadline(kProcessWaitMs);
        while (!m_done && !deadline.hasExpired())
            QThread::msleep(10);
        return m_done;
    }

    // initBody, message and complete are written by the serving thread and are meant to be read
    // only after wait() returns true; m_done is an atomic, set after them.
    QByteArray initBody;
    QByteArray message;
    bool complete = false;

private:
    // Reads until exactly `n` bytes are in `into`, polling in 100 ms steps so that m_stop is
    // noticed. A read of 0 or less, the peer closing or an error, returns false.
    bool readExactly(int fd, QByteArray& into, size_t n)
    {
        into.clear();
        while (size_t(into.size()) < n) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                if (m_stop)
                    return false;
                continue;
            }
            char buf[256];
            const ssize_t got = ::read(fd, buf, qMin(sizeof(buf), n - size_t(into.size())));
            if (got <= 0)
                return false;
            into.append(buf, int(got));
        }
        return true;
    }
    // Reads an 8-byte big-endian length, for example 00 00 00 00 00 00 00 23 giving 35, and
    // answers with "\n". It then reads that many bytes and answers "\n" again. Lengths over 1024
    // end the frame with false before any answer.
    bool frame(int fd, QByteArray& body)
    {
        QByteArray head;
        if (!readExactly(fd, head, 8))
            return false;
        quint64 len = 0;
        for (char c : head)
            len = (len << 8) | quint8(c);
        if (len > 1024 || ::write(fd, "\n", 1) != 1)
            return false;
        if (!readExactly(fd, body, size_t(len)))
            return false;
        return ::write(fd, "\n", 1) == 1;
    }
    void serve()
    {
        // Serves a single connection: after the first accepted one, the loop ends and m_done is
        // set.
        for (; !m_stop;) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0)
                continue;
            // The init frame must come first; the message frame is read only if the init frame
            // succeeded.
            complete = frame(fd, initBody) && frame(fd, message);
            ::close(fd);
            break;
        }
        m_done = true;
    }

    QSharedMemory m_memory;
    int m_listen = -1;
    bool m_ready = false;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

struct ForwardCase
{
    const char* label;
    QStringList args;
    QByteArray expected;
};
void PrintTo(const ForwardCase& c, std::ostream* os) { *os << c.label; }

class SecondaryForwards : public ::testing::TestWithParam<ForwardCase>
{
};

// A real secondary talks to FakePrimary. The test checks the message it forwards, the layout of
// its 35-byte init body, and that the block counts it.
TEST_P(SecondaryForwards, TheFirstArgumentOrStatusUnchanged)
{
    IsolatedEnv env;
    const QString channel = expectedChannel(QStringLiteral("VelProxyPrint"), kProgram);
    FakePrimary fake(env, channel);
    ASSERT_TRUE(fake.ready());

    const RunResult r = run(env, kProgram, GetParam().args);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.err.contains("app.isSecondary()"));
    ASSERT_TRUE(fake.wait());
    // The secondary's budget is 100 ms per step; on a loaded machine it may
    // give up, which this test cannot tell apart from a fault, so it says so.
    ASSERT_TRUE(fake.complete) << "the secondary gave up within its budget";

    EXPECT_EQ(fake.message, GetParam().expected);

    // Init message: name as a byte array, type, instance number, checksum.
    const QByteArray& init = fake.initBody;
    // 4 bytes of name length, 24 bytes of name, 1 byte of type, 4 bytes of instance number and 2
    // bytes of checksum make 35.
    ASSERT_EQ(init.size(), 35);
    EXPECT_EQ(init.mid(0, 4), QByteArray::fromHex("00000018"));
    EXPECT_EQ(init.mid(4, 24), channel.toLatin1());
    EXPECT_EQ(quint8(init[28]), 3) << "a message sender reconnects";
    EXPECT_EQ(init.mid(29, 4), QByteArray::fromHex("00000001")) << "the first secondary is number 1";
    // The checksum covers the first 33 bytes and is sent big-endian, high byte first.
    const quint16 sum = qChecksum(init.constData(), 33);
    EXPECT_EQ(quint8(init[33]), sum >> 8);
    EXPECT_EQ(quint8(init[34]), sum & 0xff);
    EXPECT_EQ(fake.secondaryCount(), 1u);
}

// The forwarded message is the first argument byte for byte: case kept, later arguments dropped,
// and ü sent as its two UTF-8 bytes.
INSTANTIATE_TEST_SUITE_P(
    Args, SecondaryForwards,
    ::testing::Values(ForwardCase{"no_argument", {}, "status"},
                      ForwardCase{"quit_in_capitals", toList({"--QUIT"}), "--QUIT"},
                      ForwardCase{"only_the_first", toList({"first", "second"}), "first"},
                      ForwardCase{"silent_first", toList({"--silent", "x"}), "--silent"},
                      ForwardCase{"utf8_bytes", toList({"dr\u00fccken"}), QByteArray("dr\xc3\xbc" "cken")}),
    CaseName());

struct DeafCase
{
    const char* label;
    FakePrimary::Behaviour behaviour;
};
void PrintTo(const DeafCase& c, std::ostream* os) { *os << c.label; }

class UnansweredSecondary : public ::testing::TestWithParam<DeafCase>
{
};

// With no answer, the secondary must end with status 1 and say the message was not delivered. It
// still counts itself in the block before trying to send.
TEST_P(UnansweredSecondary, SaysSoAndEndsWithStatusOne)
{
    IsolatedEnv env;
    FakePrimary fake(env, expectedChannel(QStringLiteral("VelProxyPrint"), kProgram), GetParam().behaviour);
    ASSERT_TRUE(fake.ready());
    const RunResult r = run(env, kProgram, toList({"status"}));
    ASSERT_TRUE(r.finished) << "the secondary's waits are bounded";
    EXPECT_EQ(r.exitStatus, QProcess::NormalExit);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains("app.isSecondary()"));
    EXPECT_TRUE(r.err.contains("The running instance did not take the message: it was not delivered."))
        << r.err.toStdString();
    EXPECT_EQ(fake.secondaryCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Primaries, UnansweredSecondary,
                         ::testing::Values(DeafCase{"never_reads", FakePrimary::Silent},
                                           DeafCase{"not_listening", FakePrimary::NoServer}),
                         CaseName());

// ---------------------------------------------------------------------------
// The probe: SingleApplication as the program builds it, reporting what it
// receives.

class ProbePrimary : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The probe builds its channel from its own name and path, as the program does with its
        // own.
        channel = expectedChannel(QStringLiteral("shell_probe"), kProbe);
        primary = start(env, kProbe, toList({"instance"}));
        ASSERT_TRUE(primary);
        // The probe prints "primary" once it holds the role, so SetUp waits for that line.
        ASSERT_TRUE(waitForLine(*primary, "primary")) << primary->readAllStandardError().toStdString();
    }
    void TearDown() override
    {
        if (primary)
            kill(*primary);
    }
    // Stops the probe through its own message and returns what it reported.
    QByteArray stop()
    {
        // Instance number 99 makes the stop message the last "received" line. The checks are
        // EXPECTs, so the output is returned even if one fails.
        WireClient client;
        EXPECT_TRUE(client.connectTo(env, channel));
        EXPECT_TRUE(client.sendFrame(WireClient::header(35)));
        EXPECT_TRUE(client.sendFrame(WireClient::initBody(channel, 3, 99)));
        EXPECT_TRUE(client.sendMessage("stop"));
        EXPECT_TRUE(primary->waitForFinished(kProcessWaitMs));
        EXPECT_EQ(primary->exitCode(), 0);
        return primary->readAllStandardOutput();
    }
    static QByteArray received(quint32 id, const QByteArray& message)
    {
        // For example, received(1, "hi") gives "received 1 6869\n", since the message is printed
        // as hex.
        return "received " + QByteArray::number(id) + " " + message.toHex() + "\n";
    }

    IsolatedEnv env;
    QString channel;
    std::unique_ptr<QProcess> primary;
};

// Each secondary prints its own number, and the primary reports them in order, ending with the
// stop message from instance 99.
TEST_F(ProbePrimary, SecondariesAreNumberedOneTwoThree)
{
    for (int i = 1; i <= 3; ++i) {
        const RunResult r = run(env, kProbe, toList({"instance", "hello"}));
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.out.trimmed(), "secondary " + QByteArray::number(i) + " sent");
    }
    EXPECT_EQ(stop(), received(1, "hello") + received(2, "hello") + received(3, "hello") + received(99, "stop"));
}

TEST(ProbeStarts, TwoAtTheSameMomentMakeOnePrimary)
{
    IsolatedEnv env;
    auto a = start(env, kProbe, toList({"instance", "hi"}));
    auto b = start(env, kProbe, toList({"instance", "hi"}));
    ASSERT_TRUE(a && b);

    // Whichever is secondary ends by itself after handing over its message.
    QProcess* secondary = nullptr;
    QDeadlineTimer deadline(kProcessWaitMs);
    // Each round waits 10 ms on each process; the first to end is the secondary, since only a
    // secondary ends by itself.
    while (!secondary && !deadline.hasExpired()) {
        for (QProcess* p : {a.get(), b.get()}) {
            if (p->waitForFinished(10))
                secondary = p;
        }
    }
    ASSERT_TRUE(secondary) << "one start must find the other as its primary";
    QProcess* primary = secondary == a.get() ? b.get() : a.get();
    EXPECT_EQ(secondary->readAllStandardOutput(), "secondary 1 sent\n");
    EXPECT_TRUE(stillRunning(*primary));

    const QString channel = expectedChannel(QStringLiteral("shell_probe"), kProbe);
    WireClient client;
    ASSERT_TRUE(client.connectTo(env, channel));
    ASSERT_TRUE(client.sendFrame(WireClient::header(35)));
    ASSERT_TRUE(client.sendFrame(WireClient::initBody(channel, 3, 99)));
    ASSERT_TRUE(client.sendMessage("stop"));
    ASSERT_TRUE(primary->waitForFinished(kProcessWaitMs));
    // The secondary's message "hi" arrives as instance 1 in hex, 6869, before the stop from
    // instance 99.
    EXPECT_EQ(primary->readAllStandardOutput(), "primary\nreceived 1 6869\nreceived 99 73746f70\n");
}

TEST_F(ProbePrimary, ReleasesItsRoleWhenDestroyed)
{
    // The holder keeps the block alive after the probe ends, so the released state can be read:
    // not primary, pid -1, no user, and a matching checksum.
    QSharedMemory holder(channel);
    ASSERT_TRUE(holder.attach()) << "keeps the block alive past the probe";
    stop();

    const BlockView b = readBlock(channel);
    EXPECT_EQ(b.primary, 0);
    EXPECT_EQ(b.primaryPid, -1);
    EXPECT_TRUE(b.primaryUser.isEmpty());
    EXPECT_EQ(b.checksum, b.computedChecksum);

    // A new probe must take the released role on the same block.
    primary = start(env, kProbe, toList({"instance"}));
    ASSERT_TRUE(primary);
    EXPECT_TRUE(waitForLine(*primary, "primary"));
}

TEST_F(ProbePrimary, EmptyMessageIsNeitherAcknowledgedNorDelivered)
{
    // An empty message is not sent, so the secondary reports "unsent", and the primary receives
    // only the stop.
    const RunResult r = run(env, kProbe, toList({"instance", ""}));
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.out.trimmed(), "secondary 1 unsent");
    EXPECT_EQ(stop(), received(99, "stop"));
}

// Sessions that must deliver nothing; the primary must go on serving.
struct BadSession
{
    const char* label;
    std::function<void(WireClient&, const QString& channel)> act;
    // True where the primary must close the connection itself; false where the client cuts the
    // session short and closes it.
    bool closedByPrimary;
};
void PrintTo(const BadSession& c, std::ostream* os) { *os << c.label; }

void validInit(WireClient& c, const QString& channel)
{
    ASSERT_TRUE(c.sendFrame(WireClient::header(35)));
    ASSERT_TRUE(c.sendFrame(WireClient::initBody(channel, 3, 5)));
}

// Each session is malformed in one way; after it, a good session must still be heard.
const BadSession kBadSessions[] = {
    {"wrong_checksum",
     [](WireClient& c, const QString& ch) {
         ASSERT_TRUE(c.sendFrame(WireClient::header(35)));
         // Per the case's label, the false argument spoils the init body's checksum.
         c.writeRaw(WireClient::initBody(ch, 3, 5, false));
     },
     true},
    {"other_channel",
     [](WireClient& c, const QString&) {
         ASSERT_TRUE(c.sendFrame(WireClient::header(35)));
         c.writeRaw(WireClient::initBody(QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA=="), 3, 5));
     },
     true},
    {"unframed_bytes_then_close", [](WireClient& c, const QString&) { c.writeRaw("hello"); }, false},
    {"short_header_then_close", [](WireClient& c, const QString&) { c.writeRaw(WireClient::header(35).left(4)); },
     false},
    {"init_body_cut_short", [](WireClient& c,
                               const QString& ch) {
         ASSERT_TRUE(c.sendFrame(WireClient::header(35)));
         c.writeRaw(WireClient::initBody(ch, 3, 5).left(20));
     },
     false},
    {"huge_init_length", [](WireClient& c, const QString&) { c.writeRaw(WireClient::header(quint64(1) << 30)); },
     true},
    {"largest_length", [](WireClient& c, const QString&) { c.writeRaw(WireClient::header(~quint64(0))); }, true},
    {"huge_message_length",
     [](WireClient& c, const QString& ch) {
         validInit(c, ch);
         c.writeRaw(WireClient::header(quint64(64) << 20));
     },
     true},
    {"message_without_init",
     [](WireClient& c, const QString&) {
         ASSERT_TRUE(c.sendFrame(WireClient::header(5)));
         c.writeRaw("hello");
     },
     true},
    {"message_body_cut_short",
     [](WireClient& c, const QString& ch) {
         validInit(c, ch);
         ASSERT_TRUE(c.sendFrame(WireClient::header(10)));
         c.writeRaw("hell");
     },
     false},
    {"empty_message",
     [](WireClient& c, const QString& ch) {
         validInit(c, ch);
         ASSERT_TRUE(c.sendFrame(WireClient::header(0)));
     },
     false},
};

class BadSessionTest : public ProbePrimary, public ::testing::WithParamInterface<BadSession>
{
};

// The bad session runs to its end and, where the case says so, must be closed by the primary. A
// good session from instance 5 then sends "marker", and the probe must report only that and the
// stop.
TEST_P(BadSessionTest, DeliversNothingAndThePrimaryKeepsServing)
{
    {
        WireClient bad;
        ASSERT_TRUE(bad.connectTo(env, channel));
        GetParam().act(bad, channel);
        if (GetParam().closedByPrimary) {
            EXPECT_TRUE(bad.closedByPeer()) << "the primary should drop this connection";
        }
        bad.close();
    }

    WireClient good;
    ASSERT_TRUE(good.connectTo(env, channel));
    validInit(good, channel);
    EXPECT_TRUE(good.sendMessage("marker"));
    good.close();

    EXPECT_EQ(stop(), received(5, "marker") + received(99, "stop"));
}

INSTANTIATE_TEST_SUITE_P(Sessions, BadSessionTest, ::testing::ValuesIn(kBadSessions),
                         CaseName());

TEST_F(ProbePrimary, FramesArrivingTogetherAreSplitAtTheirLengths)
{
    WireClient c;
    ASSERT_TRUE(c.connectTo(env, channel));
    // All frames go in one write, so the primary must split the stream at each header's length and
    // deliver "one" and "two" in order.
    c.writeRaw(WireClient::header(35) + WireClient::initBody(channel, 3, 7) + WireClient::header(3) + "one"
               + WireClient::header(3) + "two");
    c.close();
    EXPECT_EQ(stop(), received(7, "one") + received(7, "two") + received(99, "stop"));
}

TEST_F(ProbePrimary, EmptyMessageOnAConnectionIsSkippedAndTheNextIsHeard)
{
    // No body follows an empty message's header, so the next bytes are the next header.
    WireClient c;
    ASSERT_TRUE(c.connectTo(env, channel));
    validInit(c, channel);
    ASSERT_TRUE(c.sendFrame(WireClient::header(0)));
    EXPECT_TRUE(c.sendMessage("after"));
    c.close();
    EXPECT_EQ(stop(), received(5, "after") + received(99, "stop"));
}

TEST_F(ProbePrimary, ClientGoneBeforeTheAcksIsStillHeard)
{
    // The acknowledgements go to a closed socket; the primary must not die of it.
    WireClient c;
    ASSERT_TRUE(c.connectTo(env, channel));
    // The session is written in one go and closed before the acknowledgements can be read; the
    // message must still be delivered.
    c.writeRaw(WireClient::header(35) + WireClient::initBody(channel, 3, 5) + WireClient::header(4) + "late");
    c.close();
    EXPECT_EQ(stop(), received(5, "late") + received(99, "stop"));
}

TEST_F(RunningPrimary, ProgramSurvivesMalformedClients)
{
    // The program gets every bad session in turn without closure checks, then one good session;
    // the primary must still be running afterwards.
    for (const BadSession& s : kBadSessions) {
        WireClient bad;
        ASSERT_TRUE(bad.connectTo(env, channel)) << s.label;
        s.act(bad, channel);
        bad.close();
    }
    WireClient good;
    ASSERT_TRUE(good.connectTo(env, channel));
    validInit(good, channel);
    EXPECT_TRUE(good.sendMessage("status"));
    EXPECT_TRUE(stillRunning(*primary));
}

} // namespace
