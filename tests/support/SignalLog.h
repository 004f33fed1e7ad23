// A recorder of the signals a part emits, as lines of text in the order they came, so that a
// case compares what the part told with a list. Each signal is recorded as a fixed text or as
// the text a formatter makes of its arguments. With the default connection a signal from
// another thread is recorded once it reaches the test's thread, as a window there gets it; a
// queued one only at a turn of the event loop; a direct one at once, on the emitting thread,
// which each entry keeps.
//
//   veltest::SignalLog log;
//   log.record(&socket, &BtSocket::connected, "connected");
//   log.record(&socket, &BtSocket::stateChanged, [](State s) { return QStringLiteral("state %1").arg(int(s)); });
//   EXPECT_EQ(log.take(), QStringList({"state 1", "state 2", "connected"}));
#pragma once

#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>

#include <string>
#include <type_traits>

namespace veltest
{

class SignalLog
{
public:
    struct Entry
    {
        QString text;
        QThread* thread; // the thread it was recorded on
    };

    template <class Sender, class Signal, class Format>
    void record(const Sender* sender, Signal signal, Format format,
                Qt::ConnectionType type = Qt::AutoConnection)
    {
        if constexpr (std::is_convertible_v<Format, QString>) {
            const QString text = format;
            QObject::connect(
                sender, signal, &m_context, [this, text] { add(text); }, type);
        } else {
            QObject::connect(
                sender, signal, &m_context, [this, format](auto&&... args) { add(format(args...)); }, type);
        }
    }

    void add(const QString& text)
    {
        QMutexLocker lock(&m_mutex);
        m_entries << Entry{text, QThread::currentThread()};
    }

    QList<Entry> entries() const
    {
        QMutexLocker lock(&m_mutex);
        return m_entries;
    }
    QStringList events() const
    {
        QStringList texts;
        for (const Entry& entry : entries())
            texts << entry.text;
        return texts;
    }
    // The events so far; they are forgotten.
    QStringList take()
    {
        const QStringList texts = events();
        clear();
        return texts;
    }
    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_entries.clear();
    }
    int size() const { return entries().size(); }
    bool isEmpty() const { return size() == 0; }
    bool has(const QString& event) const { return events().contains(event); }
    int count(const QString& event) const { return events().count(event); }
    QStringList starting(const QString& prefix) const
    {
        QStringList found;
        for (const QString& event : events())
            if (event.startsWith(prefix))
                found << event;
        return found;
    }
    // For failure messages.
    std::string text() const { return events().join(" | ").toStdString(); }

private:
    QObject m_context; // lives on the thread that made the log
    mutable QMutex m_mutex;
    QList<Entry> m_entries;
};

} // namespace veltest
