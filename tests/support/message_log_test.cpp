// The Qt message recorder (MessageLog.h): every kind of message with its thread, exact lines
// against parts, recorders inside each other, messages from many threads at once, and the
// handler before it back in place once the last recorder goes.
#include "tests/support/MessageLog.h"

#include <QCoreApplication>
#include <QDebug>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace
{

using veltest::MessageLog;

// Filled by before(); the third test expects it to stay empty while any recorder lives, so a
// recorder does not pass messages on to the handler that was in place before it.
QStringList g_before; // what the handler in place before the recorders got
void before(QtMsgType, const QMessageLogContext&, const QString& text)
{
    g_before << text;
}

// The stream form joins its parts with a space, so "debug" << 1 is recorded as "debug 1"; the
// message from the std::thread carries that thread's own QThread.
TEST(MessageLogTest, RecordsEveryKindWithItsThread)
{
    MessageLog log;
    qDebug() << "debug" << 1;
    qInfo("info %d", 2);
    qWarning("warning");
    qCritical("critical");
    QThread* other = nullptr;
    std::thread([&] {
        other = QThread::currentThread();
        qDebug("from a thread");
    }).join();

    EXPECT_EQ(log.lines(), QStringList({"debug 1", "info 2", "warning", "critical", "from a thread"}));
    EXPECT_EQ(log.entries().first().thread, QThread::currentThread());
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, QThread::currentThread());
    // value(0) gives an empty entry when nothing matches, so a miss fails the comparison instead
    // of reading past the list.
    EXPECT_EQ(log.containing("thread").value(0).thread, other);
    EXPECT_EQ(log.text(), "debug 1\ninfo 2\nwarning\ncritical\nfrom a thread");
}

TEST(MessageLogTest, LinesAgainstParts)
{
    MessageLog log;
    qDebug("Connect to  \"AA\"");
    qDebug("Connect to  \"AA\"");
    qDebug("pin 8642 refused");
    EXPECT_EQ(log.count("Connect to  \"AA\""), 2);
    EXPECT_TRUE(log.contains("pin 8642 refused"));
    // contains() and count() match whole lines; mentions() matches a part of a single message.
    EXPECT_FALSE(log.contains("8642"));
    EXPECT_TRUE(log.mentions("8642"));
    EXPECT_EQ(log.containing("\"AA\"").size(), 2);
    // text() joins messages with "\n", but mentions() searches each message on its own, so this
    // string crossing two messages is not found.
    EXPECT_FALSE(log.mentions("AA\"\npin")) << "a part never spans two messages";
    log.clear();
    EXPECT_TRUE(log.lines().isEmpty());
    EXPECT_FALSE(log.mentions("8642"));
}

TEST(MessageLogTest, RecordersInsideEachOtherAndTheHandlerBefore)
{
    g_before.clear();
    // Installs before() so the test can see which handler is left once the recorders are gone;
    // original is put back at the end.
    const QtMessageHandler original = qInstallMessageHandler(before);
    {
        std::unique_ptr<MessageLog> later;
        {
            MessageLog outer;
            qDebug("one");
            {
                // While inner lives, both recorders get "two", as outer's lines show.
                MessageLog inner;
                qDebug("two");
                EXPECT_EQ(inner.lines(), QStringList({"two"}));
            }
            qDebug("three");
            // later is made inside outer's scope but outlives it, so the recorders end in a
            // different order from the one they were made in.
            later = std::make_unique<MessageLog>();
            qDebug("four");
            EXPECT_EQ(outer.lines(), QStringList({"one", "two", "three", "four"}));
        }
        // The first one went before the later one, which still records.
        qDebug("five");
        EXPECT_EQ(later->lines(), QStringList({"four", "five"}));
    }
    // None of "one" to "five" reached before().
    EXPECT_TRUE(g_before.isEmpty()) << g_before.join('|').toStdString();
    qDebug("after");
    // Once the last recorder is gone, before() gets messages again.
    EXPECT_EQ(g_before, QStringList({"after"}));
    qInstallMessageHandler(original);
}

// 4 threads of 500 messages each give 2000 lines. Each thread's last line appears exactly once, so
// concurrent messages are neither lost nor doubled.
TEST(MessageLogTest, ManyThreadsAtOnce)
{
    MessageLog log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i)
                qDebug("thread %d line %d", t, i);
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(log.lines().size(), 2000);
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(log.count(QStringLiteral("thread %1 line 499").arg(t)), 1) << t;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
