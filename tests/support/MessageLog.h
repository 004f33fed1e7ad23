// A recorder of the program's Qt messages (its log lines, as qDebug and the others write them),
// so that a test can check what was logged, on which thread, and that a secret never was.
// Every recorder alive gets every message, from any thread, in order; the handler that was
// there before comes back once the last recorder goes.
#pragma once

#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QtGlobal>

#include <algorithm>
#include <vector>

namespace veltest
{

class MessageLog
{
public:
    struct Entry
    {
        QString text;
        QThread* thread; // the thread that wrote it
    };

    MessageLog()
    {
        QMutexLocker lock(&mutex());
        if (logs().empty())
            previous() = qInstallMessageHandler(&MessageLog::handler);
        logs().push_back(this);
    }
    ~MessageLog()
    {
        QMutexLocker lock(&mutex());
        logs().erase(std::remove(logs().begin(), logs().end(), this), logs().end());
        if (logs().empty())
            qInstallMessageHandler(previous());
    }
    MessageLog(const MessageLog&) = delete;
    MessageLog& operator=(const MessageLog&) = delete;

    QList<Entry> entries() const
    {
        QMutexLocker lock(&mutex());
        return m_entries;
    }
    QStringList lines() const
    {
        QStringList lines;
        for (const Entry& entry : entries())
            lines << entry.text;
        return lines;
    }
    QString text() const { return lines().join('\n'); }
    // Messages that are line exactly.
    int count(const QString& line) const { return lines().count(line); }
    bool contains(const QString& line) const { return count(line) > 0; }
    // Messages that hold part anywhere.
    QList<Entry> containing(const QString& part) const
    {
        QList<Entry> found;
        for (const Entry& entry : entries())
            if (entry.text.contains(part))
                found << entry;
        return found;
    }
    bool mentions(const QString& part) const { return !containing(part).isEmpty(); }
    void clear()
    {
        QMutexLocker lock(&mutex());
        m_entries.clear();
    }

private:
    static void handler(QtMsgType, const QMessageLogContext&, const QString& text)
    {
        QMutexLocker lock(&mutex());
        for (MessageLog* log : logs())
            log->m_entries << Entry{text, QThread::currentThread()};
    }
    static QMutex& mutex()
    {
        static QMutex lock;
        return lock;
    }
    static std::vector<MessageLog*>& logs()
    {
        static std::vector<MessageLog*> alive;
        return alive;
    }
    static QtMessageHandler& previous()
    {
        static QtMessageHandler handler = nullptr;
        return handler;
    }

    QList<Entry> m_entries;
};

} // namespace veltest
