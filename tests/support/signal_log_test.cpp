// The signal recorder (SignalLog.h): fixed texts and formatted arguments
// in the order they came, and when and on which thread a signal from another thread is
// recorded with each connection type.
#include "tests/support/SignalLog.h"

#include <QCoreApplication>
#include <QObject>

#include <gtest/gtest.h>

#include <thread>

namespace
{

using veltest::SignalLog;

class Sender : public QObject
{
    Q_OBJECT
signals:
    void renamed(const QString& name);
    void moved(int x, const QString& to);
};

QString named(const QString& name)
{
    return QStringLiteral("name ") + name;
}

TEST(SignalLogTest, FixedTextsAndArgumentsInOrder)
{
    Sender object;
    SignalLog log;
    log.record(&object, &Sender::renamed, named);
    log.record(&object, &Sender::renamed, "renamed");
    log.record(&object, &Sender::moved,
               [](int x, const QString& to) { return QStringLiteral("moved %1 %2").arg(x).arg(to); });
    emit object.renamed("a");
    emit object.moved(3, "left");
    emit object.renamed("b");
    EXPECT_EQ(log.events(), QStringList({"name a", "renamed", "moved 3 left", "name b", "renamed"}));
    EXPECT_EQ(log.size(), 5);
    EXPECT_TRUE(log.has("name b"));
    EXPECT_FALSE(log.has("name"));
    EXPECT_EQ(log.count("renamed"), 2);
    EXPECT_EQ(log.starting("name "), QStringList({"name a", "name b"}));
    EXPECT_EQ(log.text(), "name a | renamed | moved 3 left | name b | renamed");
    EXPECT_EQ(log.take(), QStringList({"name a", "renamed", "moved 3 left", "name b", "renamed"}));
    EXPECT_TRUE(log.isEmpty());
    emit object.renamed("c");
    log.clear();
    EXPECT_TRUE(log.events().isEmpty());
}

TEST(SignalLogTest, WhenAndWhereEachConnectionRecords)
{
    Sender object;
    SignalLog window, emitted, later;
    window.record(&object, &Sender::renamed, named);
    emitted.record(&object, &Sender::renamed, named, Qt::DirectConnection);
    later.record(&object, &Sender::renamed, named, Qt::QueuedConnection);

    QThread* other = nullptr;
    std::thread([&] {
        other = QThread::currentThread();
        emit object.renamed("from a thread");
    }).join();
    // The direct one at once, on the emitting thread; the others at a turn of the event loop.
    ASSERT_EQ(emitted.entries().size(), 1);
    EXPECT_EQ(emitted.entries()[0].thread, other);
    EXPECT_TRUE(window.isEmpty());
    EXPECT_TRUE(later.isEmpty());
    QCoreApplication::processEvents();
    ASSERT_EQ(window.entries().size(), 1);
    EXPECT_EQ(window.entries()[0].text, "name from a thread");
    EXPECT_EQ(window.entries()[0].thread, QThread::currentThread());
    EXPECT_EQ(later.events(), QStringList({"name from a thread"}));

    // From the test's own thread the default records at once, a queued one not before a turn.
    emit object.renamed("here");
    EXPECT_EQ(window.size(), 2);
    EXPECT_EQ(later.size(), 1);
    QCoreApplication::processEvents();
    EXPECT_EQ(later.events(), QStringList({"name from a thread", "name here"}));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "signal_log_test.moc"
