#include "proxy/JobSpool.h"

#include "app/shell/LogCategories.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

namespace
{

const char kJobSuffix[] = ".job";
const char kTempSuffix[] = ".tmp";
constexpr int kSequenceDigits = 20;

void warn(const QString& folder, const QString& message)
{
    qCWarning(lcProxy).noquote() << "Job spool" << folder + ":" << message;
}

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

class Fd
{
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(Fd&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    // Closes now, for the caller that must see close's error.
    int close()
    {
        const int result = ::close(m_fd);
        m_fd = -1;
        return result;
    }

private:
    int m_fd;
};

bool plainByte(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Every byte but [A-Za-z0-9_-] as %XX: no '/', no '.', so a name can neither leave the folder
// nor run into the sequence, and two queue names never share an encoding.
QByteArray encodeQueue(const QString& queueName)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray encoded;
    for (const char c : queueName.toUtf8()) {
        if (plainByte(c)) {
            encoded += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            encoded += '%';
            encoded += hex[byte >> 4];
            encoded += hex[byte & 0xF];
        }
    }
    return encoded;
}

bool encodedQueue(const QByteArray& text)
{
    for (int i = 0; i < text.size(); ++i) {
        if (plainByte(text[i]))
            continue;
        if (text[i] != '%' || i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1]))
            || !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return false;
        i += 2;
    }
    return true;
}

// Splits "<encoded queue>.<sequence>.job"; false for any other name.
bool parseJobName(const QByteArray& name, QByteArray* queue, quint64* sequence)
{
    if (!name.endsWith(kJobSuffix))
        return false;
    const int sequenceEnd = name.size() - int(sizeof kJobSuffix - 1);
    const int sequenceStart = sequenceEnd - kSequenceDigits;
    if (sequenceStart < 1 || name[sequenceStart - 1] != '.')
        return false;
    const QByteArray digits = name.mid(sequenceStart, kSequenceDigits);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    bool ok = false;
    const quint64 value = digits.toULongLong(&ok);
    const QByteArray encoded = name.left(sequenceStart - 1);
    if (!ok || !encodedQueue(encoded))
        return false;
    if (queue)
        *queue = encoded;
    if (sequence)
        *sequence = value;
    return true;
}

QByteArray jobName(const QByteArray& encoded, quint64 sequence)
{
    return encoded + '.' + QByteArray::number(sequence).rightJustified(kSequenceDigits, '0') + kJobSuffix;
}

bool tempName(const QByteArray& name)
{
    return name.endsWith(kTempSuffix)
           && parseJobName(name.chopped(int(sizeof kTempSuffix - 1)), nullptr, nullptr);
}

// mkdir -p with 0700 for every folder it makes.
bool makeFolders(const QByteArray& path)
{
    if (::mkdir(path.constData(), 0700) == 0 || errno == EEXIST)
        return true;
    if (errno != ENOENT)
        return false;
    const int slash = path.lastIndexOf('/');
    if (slash <= 0 || !makeFolders(path.left(slash)))
        return false;
    return ::mkdir(path.constData(), 0700) == 0 || errno == EEXIST;
}

// The folder, opened without following a link, once it is a directory of ours; one with group
// or other access is tightened first. A missing folder is made when create is set, else it is
// an invalid Fd with *missing set and no warning.
Fd openFolder(const QString& folder, bool create, bool* missing = nullptr)
{
    if (folder.isEmpty()) {
        warn(folder, QStringLiteral("no folder"));
        return Fd();
    }
    const QByteArray path = QFile::encodeName(folder);
    if (create) {
        if (!makeFolders(path)) {
            warn(folder, QStringLiteral("cannot make the folder: ") + errorText(errno));
            return Fd();
        }
    }
    struct stat before;
    if (::lstat(path.constData(), &before) != 0) {
        const int error = errno;
        if (error == ENOENT && !create && missing) {
            *missing = true;
            return Fd();
        }
        warn(folder, errorText(error));
        return Fd();
    }
    if (S_ISLNK(before.st_mode)) {
        warn(folder, QStringLiteral("refused, the folder is a symbolic link"));
        return Fd();
    }
    if (!S_ISDIR(before.st_mode)) {
        warn(folder, QStringLiteral("refused, not a directory"));
        return Fd();
    }
    Fd fd(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        warn(folder, errorText(errno));
        return Fd();
    }
    // The lstat above was only for the message: what counts is what the descriptor holds.
    if (st.st_dev != before.st_dev || st.st_ino != before.st_ino) {
        warn(folder, QStringLiteral("refused, the folder changed while it was opened"));
        return Fd();
    }
    if (st.st_uid != ::geteuid()) {
        warn(folder, QStringLiteral("refused, the folder belongs to uid %1").arg(st.st_uid));
        return Fd();
    }
    if ((st.st_mode & 07777) != 0700) {
        if (::fchmod(fd.get(), 0700) != 0) {
            warn(folder, QStringLiteral("refused, cannot make the folder private: ") + errorText(errno));
            return Fd();
        }
        warn(folder,
             QStringLiteral("mode %1 tightened to 0700").arg(st.st_mode & 07777, 4, 8, QLatin1Char('0')));
    }
    return fd;
}

struct FolderEntry
{
    QByteArray name;
    QByteArray queue; // encoded
    quint64 sequence = 0;
    struct stat st;
};

struct Listing
{
    QList<FolderEntry> jobs; // every entry named like a job, whatever it is
    QList<QByteArray> temps;
    bool ok = false;
};

Listing listFolder(int dirFd)
{
    Listing listing;
    DIR* dir = ::fdopendir(::dup(dirFd));
    if (!dir)
        return listing;
    while (const dirent* e = ::readdir(dir)) {
        const QByteArray name(e->d_name);
        FolderEntry entry;
        if (tempName(name)) {
            listing.temps << name;
        } else if (parseJobName(name, &entry.queue, &entry.sequence)) {
            if (::fstatat(dirFd, e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0)
                continue; // gone meanwhile
            entry.name = name;
            listing.jobs << entry;
        }
    }
    ::closedir(dir);
    listing.ok = true;
    return listing;
}

bool ownRegularFile(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

bool writeAll(int fd, const QByteArray& data)
{
    const char* p = data.constData();
    qint64 left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(std::min<qint64>(left, 1 << 20)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

} // namespace

JobSpool::JobSpool(const QString& folder)
{
    const QString chosen = folder.isEmpty()
                               ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/spool"
                               : folder;
    m_folder = QDir::cleanPath(QDir::current().absoluteFilePath(chosen));
}

QString JobSpool::folder() const
{
    return m_folder;
}

bool JobSpool::store(const QString& queueName, const QByteArray& job)
{
    const Fd dir = openFolder(m_folder, true);
    if (!dir)
        return false;
    const Listing listing = listFolder(dir.get());
    if (!listing.ok) {
        warn(m_folder, QStringLiteral("cannot read the folder: ") + errorText(errno));
        return false;
    }
    // Left by a store that did not finish.
    for (const QByteArray& temp : listing.temps)
        ::unlinkat(dir.get(), temp.constData(), 0);

    qint64 bytes = 0;
    quint64 highest = 0;
    for (const FolderEntry& entry : listing.jobs) {
        if (S_ISREG(entry.st.st_mode))
            bytes += entry.st.st_size;
        highest = std::max(highest, entry.sequence);
    }
    if (listing.jobs.size() + 1 > MaxFiles) {
        warn(m_folder, QStringLiteral("job of %1 not stored, the folder holds %2 jobs already")
                           .arg(queueName)
                           .arg(listing.jobs.size()));
        return false;
    }
    if (bytes + job.size() > MaxBytes) {
        warn(m_folder, QStringLiteral("job of %1 (%2 bytes) not stored, the folder holds %3 bytes already")
                           .arg(queueName)
                           .arg(job.size())
                           .arg(bytes));
        return false;
    }

    const QByteArray name = jobName(encodeQueue(queueName), highest + 1);
    const QByteArray temp = name + kTempSuffix;
    if (temp.size() > NAME_MAX) {
        warn(m_folder, QStringLiteral("job of %1 not stored, the queue name is too long for a file name")
                           .arg(queueName));
        return false;
    }
    Fd file(
        ::openat(dir.get(), temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
        warn(m_folder, QStringLiteral("cannot create a job file: ") + errorText(errno));
        return false;
    }
    // The umask may have taken more than group and other; the bridge must read the file back.
    bool written = ::fchmod(file.get(), 0600) == 0 && writeAll(file.get(), job) && ::fsync(file.get()) == 0;
    int error = errno;
    if (file.close() != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && ::renameat(dir.get(), temp.constData(), dir.get(), name.constData()) != 0) {
        written = false;
        error = errno;
    }
    if (!written) {
        ::unlinkat(dir.get(), temp.constData(), 0);
        warn(m_folder, QStringLiteral("job of %1 not stored: ").arg(queueName) + errorText(error));
        return false;
    }
    // The rename lasts only once the folder is on disk too.
    ::fsync(dir.get());
    return true;
}

QList<JobSpool::Entry> JobSpool::jobsOf(const QString& queueName) const
{
    bool missing = false;
    const Fd dir = openFolder(m_folder, false, &missing);
    if (!dir)
        return {};
    const QByteArray encoded = encodeQueue(queueName);
    QList<FolderEntry> found;
    for (const FolderEntry& entry : listFolder(dir.get()).jobs) {
        if (entry.queue != encoded)
            continue;
        if (!ownRegularFile(entry.st)) {
            warn(m_folder,
                 QStringLiteral("skipped %1, not a regular file of ours").arg(QFile::decodeName(entry.name)));
            continue;
        }
        found << entry;
    }
    std::sort(found.begin(), found.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.sequence < b.sequence; });
    QList<Entry> jobs;
    for (const FolderEntry& entry : found)
        jobs << Entry{m_folder + '/' + QFile::decodeName(entry.name), queueName, qint64(entry.st.st_size)};
    return jobs;
}

namespace
{

// The entry's file name when the entry is a job directly in the folder, else empty.
QByteArray nameInFolder(const QString& folder, const JobSpool::Entry& entry)
{
    const QString prefix = folder + '/';
    if (!entry.path.startsWith(prefix))
        return {};
    const QByteArray name = QFile::encodeName(entry.path.mid(prefix.size()));
    if (name.contains('/') || !parseJobName(name, nullptr, nullptr))
        return {};
    return name;
}

} // namespace

bool JobSpool::load(const Entry& entry, QByteArray& job) const
{
    job.clear();
    const QByteArray name = nameInFolder(m_folder, entry);
    if (name.isEmpty()) {
        warn(m_folder, QStringLiteral("refused to read %1, not a job of this folder").arg(entry.path));
        return false;
    }
    const Fd dir = openFolder(m_folder, false);
    if (!dir)
        return false;
    // Non-blocking: a FIFO planted under a job's name must not hang the GUI thread.
    const Fd file(::openat(dir.get(), name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!file || ::fstat(file.get(), &st) != 0) {
        warn(m_folder, QStringLiteral("cannot read %1: ").arg(entry.path) + errorText(errno));
        return false;
    }
    if (!ownRegularFile(st) || st.st_size > MaxBytes) {
        warn(m_folder, QStringLiteral("refused to read %1, not a regular file of ours within %2 bytes")
                           .arg(entry.path)
                           .arg(MaxBytes));
        return false;
    }
    QByteArray data(int(st.st_size), Qt::Uninitialized);
    qint64 done = 0;
    while (done < data.size()) {
        const ssize_t n = ::read(file.get(), data.data() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            warn(m_folder, QStringLiteral("cannot read %1: ").arg(entry.path) + errorText(errno));
            return false;
        }
        if (n == 0)
            break;
        done += n;
    }
    data.truncate(int(done));
    job = data;
    return true;
}

bool JobSpool::remove(const Entry& entry)
{
    const QByteArray name = nameInFolder(m_folder, entry);
    if (name.isEmpty()) {
        warn(m_folder, QStringLiteral("refused to remove %1, not a job of this folder").arg(entry.path));
        return false;
    }
    const Fd dir = openFolder(m_folder, false);
    if (!dir)
        return false;
    if (::unlinkat(dir.get(), name.constData(), 0) != 0) {
        warn(m_folder, QStringLiteral("cannot remove %1: ").arg(entry.path) + errorText(errno));
        return false;
    }
    // A removal lost in a crash would print the job twice.
    ::fsync(dir.get());
    return true;
}
