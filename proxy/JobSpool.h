#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The jobs a bridge still held when the program ended, kept for the next link-up of their
// queue's bridge in a private folder of this user. Other local users are not trusted: the
// folder must be a real directory of ours with no group or other access, its files are
// written 0600 without following links, and entries that are links or not ours are never
// read. A job file is named <queue>.<sequence>.job, the queue name percent-encoded so that no
// name leaves the folder, the 20-digit sequence ordering a queue's jobs.
// Used on the GUI thread; every call is synchronous.
class JobSpool
{
public:
    static constexpr int MaxFiles = 64;                     // in the whole folder
    static constexpr qint64 MaxBytes = 256ll * 1024 * 1024; // in the whole folder

    // folder: the spool folder; empty = the default, the application's data folder + "/spool".
    explicit JobSpool(const QString& folder = QString());
    QString folder() const;

    // Stores one held job of a queue. False (with a warning saying why) when the folder cannot
    // be made or is not private and ours, when the job would pass MaxFiles or MaxBytes, or on
    // a write error; no partial file is left then. A wider folder of ours is tightened to 0700.
    bool store(const QString& queueName, const QByteArray& job);

    struct Entry
    {
        QString path;
        QString queueName;
        qint64 size;
    };
    // The queue's stored jobs, oldest first (by sequence, not by time). Links and files that
    // are not regular or not ours are skipped with a warning.
    QList<Entry> jobsOf(const QString& queueName) const;
    // Reads one stored job; refuses an entry outside the folder, a link, a file that is not a
    // regular file of ours, or one larger than MaxBytes.
    bool load(const Entry& entry, QByteArray& job) const;
    // Removes a delivered job.
    bool remove(const Entry& entry);

private:
    QString m_folder;
};
