// Helpers for running the program and the probe in a private environment and
// for talking to an instance from the outside.
#pragma once

#include <ctime>
#include <memory>
#include <ostream>
#include <string>

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class QLocalSocket;

namespace shelltest {

constexpr int kProcessWaitMs = 30000;

// Whether this process and its children have System V objects of their own
// (an IPC namespace): then all there are the test's.
bool privateIpc();
void setPrivateIpc(bool isPrivate);
// Whether mounts of this process are its own (a mount namespace).
bool privateMounts();
void setPrivateMounts(bool isPrivate);

// Private HOME, TMPDIR and XDG folders. The instances keep their key files and
// socket in XDG_RUNTIME_DIR (runtimeDir()); the test process's own TMPDIR is
// pointed there so that its QSharedMemory objects reach the instances' block.
//
// The System V objects that the test, its programs and the other users' helpers
// make go with it: those on the keys of the key files below the folder that
// were made during its lifetime; with privateIpc(), none may be left then.
// Folders of test processes that died before they could do this are cleared by
// the next one.
class IsolatedEnv
{
public:
    explicit IsolatedEnv(const QString& tmpName = QStringLiteral("tmp"));
    ~IsolatedEnv();
    IsolatedEnv(const IsolatedEnv&) = delete;
    IsolatedEnv& operator=(const IsolatedEnv&) = delete;

    QString path(const QString& relative) const;
    QString tmpDir() const { return m_tmp; }
    QString runtimeDir() const { return path(QStringLiteral("runtime")); }
    // The private folder an instance of user `uid` makes when it has no usable
    // XDG_RUNTIME_DIR.
    QString fallbackDir(uint uid) const { return m_tmp + QStringLiteral("/SingleApplication-%1").arg(uid); }
    QString dataDir() const { return path(QStringLiteral("data")); }
    QString logFile() const { return dataDir() + QStringLiteral("/VUDurezIzoda/logs/velproxy.log"); }
    QProcessEnvironment environment() const { return m_env; }
    void setEnv(const QString& name, const QString& value) { m_env.insert(name, value); }
    // Lets another user reach the folders and share TMPDIR, and gives it a
    // home and data folder of its own ("other"); returns its environment.
    QProcessEnvironment openToOtherUser();
    // Removes the objects on the key of `keyFile` made since this folder was,
    // now and again when it goes. A link below the folder keeps the file's
    // inode, and so its key, to the test even when the file is removed.
    bool releaseObjectsOn(const QString& keyFile);
    // Puts a file system of its own on the runtime folder, as /run/user/<uid>
    // has; needs privateMounts(). Its inode numbers start at 1 and go up.
    bool mountRuntimeFolder();

private:
    std::time_t m_since; // before the folder, and so before anything in it
    QTemporaryDir m_root;
    int m_keptKeyFiles = 0;
    bool m_runtimeMounted = false;
    QString m_tmp;
    QProcessEnvironment m_env;
    QByteArray m_savedTmpdir;
    bool m_hadTmpdir;
};

struct RunResult
{
    bool finished = false;
    int exitCode = -1;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    QByteArray out;
    QByteArray err;
};

RunResult run(const IsolatedEnv& env, const QString& program, const QStringList& args);
// The command (program first) in the given environment.
RunResult runWith(const QProcessEnvironment& environment, const QStringList& command);

std::unique_ptr<QProcess> start(const IsolatedEnv& env, const QString& program, const QStringList& args);
// Whether this test may start `program` as the user nobody: as root, with
// setpriv, and with the program reachable by other users.
bool canRunAsOtherUser(const QString& program);
// The program and arguments that run `program` as another user id (nobody
// unless said; an id without a user database entry is allowed).
QStringList asOtherUser(const QString& program, const QStringList& args, int uid = 65534);

// Stops a process of ours (by its id) and reaps it.
void kill(QProcess& process);
// Whether the process still runs. QProcess learns of an end only in an event
// loop or a wait, and the tests run neither, so state() alone goes on saying
// Running.
bool stillRunning(QProcess& process);

// Waits for the only local socket in the runtime folder (or `folder`) and
// returns its name, or "".
QString waitForServer(const IsolatedEnv& env, const QString& except = QString());
QString waitForServerIn(const QString& folder, const QString& except = QString());
// Reads from the process's standard output until a line equal to `line` is seen.
bool waitForLine(QProcess& process, const QByteArray& line, QByteArray* seen = nullptr);

QString currentUserName();

// The channel name of a per-user instance of the given executable, computed
// from the documented key parts.
QString expectedChannel(const QString& appName, const QString& executable, const QString& user = currentUserName());

// Raw view of the shared block, read at its documented offsets.
struct BlockView
{
    bool attached = false;
    quint8 primary = 0;
    quint32 secondaryCount = 0;
    qint64 primaryPid = 0;
    QByteArray primaryUser;
    quint16 checksum = 0;
    quint16 computedChecksum = 0;
};
// The block of an instance whose private folder is `folder` (default: this
// process's TMPDIR, the runtime folder).
BlockView readBlock(const QString& channel, const QString& folder = QString());

// Speaks the instances' wire format over a local socket.
class WireClient
{
public:
    WireClient();
    ~WireClient();
    bool connectTo(const IsolatedEnv& env, const QString& channel);
    bool connectToPath(const QString& path);
    // Writes bytes and waits for one acknowledgement byte.
    bool sendFrame(const QByteArray& frame);
    void writeRaw(const QByteArray& bytes);
    bool sendMessage(const QByteArray& body) { return sendFrame(header(quint64(body.size()))) && sendFrame(body); }
    bool closedByPeer(int waitMs = 5000);
    void close();

    static QByteArray header(quint64 length);
    static QByteArray initBody(const QString& channel, quint8 type, quint32 instanceId, bool goodChecksum = true);

private:
    QLocalSocket* m_socket;
};

// The System V objects (Qt's shared memory segments and semaphores) keyed by the key files in
// `folder`, an instance's private folder, while they are there; by id, which outlives the key
// files.
struct SystemVObjects
{
    QList<int> segments;
    QList<int> semaphores;
};
SystemVObjects objectsKeyedIn(const QString& folder);
// Those of `objects` that are still there, and with privateIpc() any object at all, one line
// each; "" when none is.
QString objectsLeft(const SystemVObjects& objects);

QByteArray readFile(const QString& path);

// Table rows carry a label: it names the generated test (and each row type
// has a PrintTo that prints it).
struct CaseName
{
    template<typename Info>
    std::string operator()(const Info& info) const
    {
        return std::string(info.param.label);
    }
};

} // namespace shelltest
