// Another local user's moves against an instance, run as that user by the
// tests. Each mode sets its trap, prints "ready" and keeps it set until its
// standard input closes.
//
//   hostile_peer hold <channel>     Qt's block and lock of the channel in TMPDIR, lock held
//   hostile_peer block <channel>    the block's key file in TMPDIR and a block, open to all,
//                                   that names a primary
//   hostile_peer fake <channel>     the same plus a server at TMPDIR/<channel> that
//                                   acknowledges every read and prints "got <hex>"
//   hostile_peer file <channel>     a plain file at TMPDIR/<channel>
//   hostile_peer sem <key> <value>  a semaphore open to all at the System V key, at value
//   hostile_peer shm <key>          a block open to all at the System V key, naming a primary
//   hostile_peer mkdir|touch <path>, hostile_peer symlink <target> <path>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSharedMemory>
#include <QString>

namespace
{
constexpr int kBlockSize = 152;

void say(const QByteArray& line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// A consistent block that names this process as the primary.
void fillBlock(char* data)
{
    std::memset(data, 0, kBlockSize);
    data[0] = 1;
    const qint64 pid = ::getpid();
    std::memcpy(data + 8, &pid, 8);
    std::memcpy(data + 16, "root", 4);
    const quint16 sum = qChecksum(data, 144);
    std::memcpy(data + 144, &sum, 2);
}

bool plantSegment(key_t key)
{
    const int id = ::shmget(key, kBlockSize, IPC_CREAT | IPC_EXCL | 0666);
    if (id == -1)
        return false;
    void* data = ::shmat(id, nullptr, 0);
    if (data == reinterpret_cast<void*>(-1))
        return false;
    fillBlock(static_cast<char*>(data));
    ::shmdt(data);
    return true;
}

// The block's key file where Qt puts it (TMPDIR), made by us.
bool plantBlock(const QString& channel)
{
    const QByteArray keyFile = QFile::encodeName(QSharedMemory(channel).nativeKey());
    const int fd = ::open(keyFile.constData(), O_CREAT | O_EXCL | O_RDONLY, 0644);
    if (fd < 0)
        return false;
    ::close(fd);
    const key_t key = ::ftok(keyFile.constData(), 'Q');
    return key != -1 && plantSegment(key);
}

QByteArray serverPath(const QString& channel)
{
    return QFile::encodeName(QDir::tempPath() + QLatin1Char('/') + channel);
}

// Serves a fake primary until standard input closes.
int serveFake(const QString& channel)
{
    const QByteArray path = serverPath(channel);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.constData(), sizeof(addr.sun_path) - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0
        || ::listen(listener, 16) != 0)
        return 1;
    ::chmod(path.constData(), 0777);
    say("ready");

    std::vector<pollfd> fds{{STDIN_FILENO, POLLIN, 0}, {listener, POLLIN, 0}};
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0)
            return 1;
        if (fds[0].revents != 0) {
            char c;
            if (::read(STDIN_FILENO, &c, 1) <= 0)
                return 0;
        }
        if (fds[1].revents & POLLIN) {
            const int client = ::accept(listener, nullptr, nullptr);
            if (client >= 0)
                fds.push_back({client, POLLIN, 0});
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            char buf[4096];
            const ssize_t got = ::read(fds[i].fd, buf, sizeof(buf));
            if (got <= 0) {
                ::close(fds[i].fd);
                fds.erase(fds.begin() + long(i));
                --i;
                continue;
            }
            say("got " + QByteArray(buf, int(got)).toHex());
            if (::write(fds[i].fd, "\n", 1) != 1)
                continue;
        }
    }
}

int waitForEnd()
{
    say("ready");
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3)
        return 2;
    const QByteArray mode = argv[1];
    const QString arg = QString::fromLocal8Bit(argv[2]);

    if (mode == "hold") {
        QSharedMemory block(arg);
        if (!block.create(kBlockSize) && !block.attach())
            return 1;
        if (!block.lock())
            return 1;
        fillBlock(static_cast<char*>(block.data()));
        return waitForEnd();
    }
    if (mode == "block")
        return plantBlock(arg) ? waitForEnd() : 1;
    if (mode == "fake")
        return plantBlock(arg) ? serveFake(arg) : 1;
    if (mode == "file") {
        const int fd = ::open(serverPath(arg).constData(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        return fd >= 0 ? (::close(fd), waitForEnd()) : 1;
    }
    if (mode == "sem" && argc >= 4) {
        const key_t key = key_t(std::strtol(argv[2], nullptr, 0));
        const int id = ::semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
        if (id == -1 || ::semctl(id, 0, SETVAL, std::atoi(argv[3])) != 0)
            return 1;
        return waitForEnd();
    }
    if (mode == "shm") {
        const key_t key = key_t(std::strtol(argv[2], nullptr, 0));
        return plantSegment(key) ? waitForEnd() : 1;
    }
    if (mode == "mkdir")
        return ::mkdir(argv[2], 0700) == 0 ? waitForEnd() : 1;
    if (mode == "touch") {
        const int fd = ::open(argv[2], O_CREAT | O_EXCL | O_WRONLY, 0644);
        return fd >= 0 ? (::close(fd), waitForEnd()) : 1;
    }
    if (mode == "symlink" && argc >= 4)
        return ::symlink(argv[2], argv[3]) == 0 ? waitForEnd() : 1;
    return 2;
}
