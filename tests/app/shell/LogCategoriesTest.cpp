// Every area logs through a category of its own, each on by default: QT_LOGGING_RULES quiets one
// area and leaves the others, and the texts are the same as without categories.
#include "app/shell/LogCategories.h"

#include <QLoggingCategory>
#include <QStringList>

#include <gtest/gtest.h>

namespace {

QStringList g_seen;

void record(QtMsgType, const QMessageLogContext& context, const QString& msg)
{
    g_seen << QString::fromLatin1(context.category) + QLatin1Char(' ') + msg;
}

class LogCategories : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_seen.clear();
        m_previous = qInstallMessageHandler(record);
    }
    void TearDown() override
    {
        QLoggingCategory::setFilterRules(QString());
        qInstallMessageHandler(m_previous);
    }
    static void logEveryArea()
    {
        qCDebug(lcShell) << "shell";
        qCDebug(lcTools) << "tools";
        qCDebug(lcConnect) << "connect";
        qCDebug(lcProxy) << "proxy";
        qCDebug(lcInstaller) << "installer";
        qCDebug(lcPlatform) << "platform";
    }
    QtMessageHandler m_previous = nullptr;
};

TEST_F(LogCategories, EveryAreaIsOnByDefault)
{
    logEveryArea();
    EXPECT_EQ(g_seen, QStringList({"vel.shell shell", "vel.tools tools", "vel.connect connect", "vel.proxy proxy",
                                   "vel.installer installer", "vel.platform platform"}));
}

TEST_F(LogCategories, OneAreaQuietedLeavesTheOthers)
{
    QLoggingCategory::setFilterRules(QStringLiteral("vel.proxy.debug=false"));
    logEveryArea();
    qCWarning(lcProxy) << "proxy warning";
    EXPECT_EQ(g_seen, QStringList({"vel.shell shell", "vel.tools tools", "vel.connect connect",
                                   "vel.installer installer", "vel.platform platform", "vel.proxy proxy warning"}));
}

} // namespace
