// The spool of held jobs on real files in a temporary folder: order and content across a
// restart, queue names that must stay inside the folder, the bounds, a store that crashes or
// fails midway, and the hostile cases (links, entries not ours, folders with wider modes).
#include "proxy/JobSpool.h"
#include "tests/support/MessageLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace
{

using veltest::MessageLog;

QStringList entriesOf(const QString& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                               QDir::Name);
}

// Permission bits as lstat sees them, -1 when the path is missing.
int modeOf(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

QByteArray loaded(const JobSpool& spool, const JobSpool::Entry& entry)
{
    QByteArray job;
    return spool.load(entry, job) ? job : QByteArray("<refused>");
}

uid_t nobodyUid()
{
    const passwd* pw = ::getpwnam("nobody");
    return pw ? pw->pw_uid : 65534;
}

class SpoolTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    // Whether a warning came since the last call.
    bool warned()
    {
        const bool any = m_log.lines().size() > m_seen;
        m_seen = m_log.lines().size();
        return any;
    }

    QTemporaryDir m_dir{"/tmp/velspool-XXXXXX"};
    const QString m_folder = m_dir.path() + "/spool";
    MessageLog m_log;
    int m_seen = 0;
};

TEST_F(SpoolTest, JobsComeBackInStoreOrderAcrossARestart)
{
    QByteArray binary;
    for (int i = 0; i < 512; ++i)
        binary += char(i % 256);
    binary += QByteArray(3, '\0');
    const QList<QByteArray> jobs = {"first", binary, "third"};
    {
        JobSpool spool(m_folder);
        EXPECT_EQ(spool.folder(), m_folder);
        for (const QByteArray& job : jobs)
            ASSERT_TRUE(spool.store("LV-730QF_BT_DDEE02", job));
    }
    // Modification times the other way round: the order is the files' sequence.
    JobSpool spool(m_folder);
    QList<JobSpool::Entry> entries = spool.jobsOf("LV-730QF_BT_DDEE02");
    ASSERT_EQ(entries.size(), 3);
    for (int i = 0; i < entries.size(); ++i) {
        const timespec times[2] = {{1000000000 - i * 1000, 0}, {1000000000 - i * 1000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(entries[i].path).constData(), times, 0), 0);
    }
    entries = spool.jobsOf("LV-730QF_BT_DDEE02");
    ASSERT_EQ(entries.size(), 3);
    for (int i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i].queueName, "LV-730QF_BT_DDEE02");
        EXPECT_EQ(entries[i].size, jobs[i].size());
        EXPECT_EQ(QFileInfo(entries[i].path).absolutePath(), m_folder);
        EXPECT_EQ(loaded(spool, entries[i]), jobs[i]);
    }

    // With the oldest gone, a new job still comes last and overwrites none.
    ASSERT_TRUE(spool.remove(entries[0]));
    ASSERT_TRUE(spool.store("LV-730QF_BT_DDEE02", "fourth"));
    entries = spool.jobsOf("LV-730QF_BT_DDEE02");
    ASSERT_EQ(entries.size(), 3);
    EXPECT_EQ(loaded(spool, entries[0]), binary);
    EXPECT_EQ(loaded(spool, entries[1]), "third");
    EXPECT_EQ(loaded(spool, entries[2]), "fourth");

    for (const JobSpool::Entry& entry : entries)
        EXPECT_TRUE(spool.remove(entry));
    EXPECT_TRUE(spool.jobsOf("LV-730QF_BT_DDEE02").isEmpty());
    EXPECT_TRUE(entriesOf(m_folder).isEmpty());
    EXPECT_FALSE(warned()) << m_log.text().toStdString();
}

TEST_F(SpoolTest, QueueNamesStayApartAndInsideTheFolder)
{
    // Names that would leave the folder or meet another's file name if taken as they are.
    const QStringList names = {"LV-730QF_BT_DDEE02",
                               "a/b",
                               "..",
                               "../outside",
                               "/etc/passwd",
                               "with space",
                               "with%20space",
                               QString::fromUtf8("Küche €"),
                               "a",
                               "A",
                               "%41",
                               "a.b",
                               "a.00000000000000000001.job",
                               "a.00000000000000000001.job.tmp"};
    JobSpool spool(m_folder);
    for (const QString& name : names)
        ASSERT_TRUE(spool.store(name, "job of " + name.toUtf8())) << name.toStdString();

    EXPECT_EQ(entriesOf(m_dir.path()), QStringList{"spool"});
    EXPECT_EQ(entriesOf(m_folder).size(), names.size());
    JobSpool restarted(m_folder);
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        const QList<JobSpool::Entry> entries = restarted.jobsOf(name);
        ASSERT_EQ(entries.size(), 1);
        EXPECT_EQ(entries[0].queueName, name);
        EXPECT_EQ(QFileInfo(entries[0].path).absolutePath(), m_folder);
        EXPECT_EQ(loaded(restarted, entries[0]), "job of " + name.toUtf8());
    }
}

TEST_F(SpoolTest, TheFolderHoldsAtMostMaxFilesJobs)
{
    JobSpool spool(m_folder);
    for (int i = 0; i < JobSpool::MaxFiles; ++i)
        ASSERT_TRUE(spool.store(i % 2 ? "even" : "odd", QByteArray::number(i))) << i;
    const QStringList full = entriesOf(m_folder);
    ASSERT_EQ(full.size(), JobSpool::MaxFiles);
    warned();

    EXPECT_FALSE(spool.store("third", "one too many"));
    EXPECT_TRUE(warned());
    EXPECT_EQ(entriesOf(m_folder), full);
    EXPECT_TRUE(spool.jobsOf("third").isEmpty());

    ASSERT_TRUE(spool.remove(spool.jobsOf("odd").first()));
    EXPECT_TRUE(spool.store("third", "fits again"));
}

TEST_F(SpoolTest, TheFolderHoldsAtMostMaxBytes)
{
    JobSpool spool(m_folder);
    ASSERT_TRUE(spool.store("big", "x"));
    const JobSpool::Entry big = spool.jobsOf("big").first();
    // A sparse file stands for a large job.
    ASSERT_EQ(::truncate(QFile::encodeName(big.path).constData(), JobSpool::MaxBytes - 100), 0);
    const QStringList before = entriesOf(m_folder);
    warned();

    EXPECT_FALSE(spool.store("small", QByteArray(101, 's')));
    EXPECT_TRUE(warned());
    EXPECT_EQ(entriesOf(m_folder), before);
    EXPECT_TRUE(spool.store("small", QByteArray(100, 's')));

    // A file grown past the bound is not read.
    ASSERT_EQ(::truncate(QFile::encodeName(big.path).constData(), JobSpool::MaxBytes + 1), 0);
    QByteArray job;
    EXPECT_FALSE(spool.load(spool.jobsOf("big").first(), job));
    EXPECT_TRUE(job.isEmpty());
    EXPECT_TRUE(warned());
}

TEST_F(SpoolTest, AStoreThatCrashesOrFailsMidwayLeavesNoJob)
{
    const QByteArray job(64 * 1024, 'j');
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto limitFileSize = [&](rlim_t bytes) {
        struct rlimit limit = saved;
        limit.rlim_cur = bytes;
        return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    };

    // A process killed while it writes (SIGXFSZ at the file size limit).
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_DFL);
        if (limitFileSize(4096))
            JobSpool(m_folder).store("crashed", job);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    ASSERT_EQ(entriesOf(m_folder).size(), 1); // its unfinished file
    JobSpool spool(m_folder);
    EXPECT_TRUE(spool.jobsOf("crashed").isEmpty());

    // A write error here: the store says so and removes what it wrote.
    const auto savedHandler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_TRUE(limitFileSize(4096));
    warned();
    const bool stored = spool.store("failed", job);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ::signal(SIGXFSZ, savedHandler);
    EXPECT_FALSE(stored);
    EXPECT_TRUE(warned());
    EXPECT_TRUE(entriesOf(m_folder).isEmpty());

    ASSERT_TRUE(spool.store("failed", job));
    EXPECT_EQ(entriesOf(m_folder).size(), 1);
    const QList<JobSpool::Entry> entries = spool.jobsOf("failed");
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(loaded(spool, entries[0]), job);
}

TEST_F(SpoolTest, AMadeFolderAndItsFilesArePrivateWhateverTheUmask)
{
    const QString folder = m_dir.path() + "/data/app/spool";
    const mode_t savedMask = ::umask(0);
    JobSpool spool(folder);
    const bool stored = spool.store("LV-730QF_BT_DDEE02", "job");
    ::umask(savedMask);
    ASSERT_TRUE(stored);

    for (const QString& made : {m_dir.path() + "/data", m_dir.path() + "/data/app", folder})
        EXPECT_EQ(modeOf(made), 0700) << made.toStdString();
    const QList<JobSpool::Entry> entries = spool.jobsOf("LV-730QF_BT_DDEE02");
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(modeOf(entries[0].path), 0600);
}

TEST_F(SpoolTest, AFolderOfOursWithWiderModesIsTightened)
{
    for (const int mode : {0755, 0777, 0770, 0711, 0500}) {
        SCOPED_TRACE(mode);
        const QString folder = m_dir.path() + "/" + QString::number(mode, 8);
        ASSERT_EQ(::mkdir(QFile::encodeName(folder).constData(), 0700), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), mode_t(mode)), 0);
        EXPECT_TRUE(JobSpool(folder).store("q", "job"));
        EXPECT_EQ(modeOf(folder), 0700);
    }
}

TEST_F(SpoolTest, AFolderThatIsALinkOrNoDirectoryIsRefused)
{
    // A private folder of ours with a job, that the link leads to.
    const QString real = m_dir.path() + "/real";
    ASSERT_TRUE(JobSpool(real).store("q", "job"));
    const QString fileName = QFileInfo(JobSpool(real).jobsOf("q").first().path).fileName();
    const QString link = m_dir.path() + "/link";
    ASSERT_EQ(::symlink("real", QFile::encodeName(link).constData()), 0);
    const QString file = m_dir.path() + "/file";
    ASSERT_TRUE(writeFile(file, "not a folder"));

    for (const QString& folder : {link, file}) {
        SCOPED_TRACE(folder.toStdString());
        JobSpool spool(folder);
        warned();
        EXPECT_FALSE(spool.store("q", "job"));
        EXPECT_TRUE(warned());
        EXPECT_TRUE(spool.jobsOf("q").isEmpty());
        EXPECT_EQ(loaded(spool, {folder + "/" + fileName, "q", 3}), "<refused>");
        EXPECT_FALSE(spool.remove({folder + "/" + fileName, "q", 3}));
    }
    EXPECT_EQ(entriesOf(real), QStringList{fileName});
    EXPECT_EQ(contentOf(file), "not a folder");
}

// What the test plants under a job's name, in place of the job.
struct Plant
{
    const char* what;
    std::function<bool(const QString& path, const QString& dir)> make;
};

TEST_F(SpoolTest, EntriesNamedLikeJobsThatAreNoFilesOfOursAreSkipped)
{
    const QString secret = m_dir.path() + "/secret";
    ASSERT_TRUE(writeFile(secret, "secret"));
    const QList<Plant> plants = {
        {"link to a file of ours",
         [&](const QString& path, const QString&) {
             return ::symlink(QFile::encodeName(secret).constData(), QFile::encodeName(path).constData())
                    == 0;
         }},
        {"dangling link",
         [](const QString& path, const QString& dir) {
             return ::symlink(QFile::encodeName(dir + "/nothing").constData(),
                              QFile::encodeName(path).constData())
                    == 0;
         }},
        {"fifo", [](const QString& path,
                    const QString&) { return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0; }},
        {"directory", [](const QString& path,
                         const QString&) { return ::mkdir(QFile::encodeName(path).constData(), 0700) == 0; }},
    };
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.what);
        const QString folder = m_dir.path() + "/" + QString::fromLatin1(plant.what).replace(' ', '-');
        JobSpool spool(folder);
        ASSERT_TRUE(spool.store("q", "old"));
        ASSERT_TRUE(spool.store("q", "newest"));
        const JobSpool::Entry planted = spool.jobsOf("q").last();
        ASSERT_EQ(::unlink(QFile::encodeName(planted.path).constData()), 0);
        ASSERT_TRUE(plant.make(planted.path, folder));
        warned();

        QList<JobSpool::Entry> entries = spool.jobsOf("q");
        EXPECT_TRUE(warned());
        ASSERT_EQ(entries.size(), 1);
        EXPECT_EQ(loaded(spool, entries[0]), "old");
        EXPECT_EQ(loaded(spool, planted), "<refused>");

        // The next job takes a sequence above the planted one, which stays as it is.
        const int plantedMode = modeOf(planted.path);
        ASSERT_TRUE(spool.store("q", "next"));
        entries = spool.jobsOf("q");
        ASSERT_EQ(entries.size(), 2);
        EXPECT_EQ(loaded(spool, entries[1]), "next");
        EXPECT_EQ(modeOf(planted.path), plantedMode);
    }
    EXPECT_EQ(contentOf(secret), "secret");
}

TEST_F(SpoolTest, EntriesOutsideTheFolderAreNeitherReadNorRemoved)
{
    JobSpool spool(m_folder);
    ASSERT_TRUE(spool.store("q", "job"));
    const QString fileName = QFileInfo(spool.jobsOf("q").first().path).fileName();
    // Files of ours with a job's name beside the folder and in a folder whose name begins alike.
    ASSERT_TRUE(writeFile(m_dir.path() + "/" + fileName, "outside"));
    ASSERT_TRUE(QDir(m_dir.path()).mkdir("spool2"));
    ASSERT_TRUE(writeFile(m_dir.path() + "/spool2/" + fileName, "outside"));

    for (const QString& path :
         {m_dir.path() + "/" + fileName, m_folder + "/../" + fileName, m_folder + "2/" + fileName}) {
        SCOPED_TRACE(path.toStdString());
        const JobSpool::Entry entry{path, "q", 7};
        EXPECT_EQ(loaded(spool, entry), "<refused>");
        EXPECT_FALSE(spool.remove(entry));
        EXPECT_EQ(contentOf(path), "outside");
    }
    EXPECT_EQ(spool.jobsOf("q").size(), 1);
}

// Another user's folder, and another user's file in our folder, playing chown(2) as root.
TEST_F(SpoolTest, AnotherUsersFolderOrFileIsNotUsed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to another user";
    const uid_t nobody = nobodyUid();

    const QString theirs = m_dir.path() + "/theirs";
    ASSERT_TRUE(JobSpool(theirs).store("q", "their job"));
    const QString theirFile = JobSpool(theirs).jobsOf("q").first().path;
    ASSERT_EQ(::chmod(QFile::encodeName(theirs).constData(), 0755), 0);
    ASSERT_EQ(::chown(QFile::encodeName(theirs).constData(), nobody, nobody), 0);
    JobSpool spool(theirs);
    warned();
    EXPECT_FALSE(spool.store("q", "job"));
    EXPECT_TRUE(warned());
    EXPECT_TRUE(spool.jobsOf("q").isEmpty());
    EXPECT_EQ(loaded(spool, {theirFile, "q", 9}), "<refused>");
    EXPECT_EQ(modeOf(theirs), 0755); // not ours to tighten
    EXPECT_EQ(entriesOf(theirs).size(), 1);

    JobSpool ours(m_folder);
    ASSERT_TRUE(ours.store("q", "their job"));
    ASSERT_TRUE(ours.store("q", "our job"));
    const JobSpool::Entry planted = ours.jobsOf("q").first();
    ASSERT_EQ(::chown(QFile::encodeName(planted.path).constData(), nobody, nobody), 0);
    warned();
    const QList<JobSpool::Entry> entries = ours.jobsOf("q");
    EXPECT_TRUE(warned());
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(loaded(ours, entries[0]), "our job");
    EXPECT_EQ(loaded(ours, planted), "<refused>");
}

} // namespace
