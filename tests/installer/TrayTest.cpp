// The menu-bar icon in process: its menu, the windows it opens, the messages of later starts
// that only show the installer window, and the Quit question, which answers No by itself.
// (Quitting ends the process: that runs in child processes, tests/app/main.)
#include "installer/VelInstaller.h"
#include "installer/AppTray.h"
#include "tests/installer/InstallerTestKit.h"

#include <QAction>
#include <QDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QStackedWidget>
#include <QSystemTrayIcon>

#include <memory>

using installertest::shown;

namespace
{

class TrayTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_installer = std::make_unique<VelInstaller>(nullptr);
        m_status = std::make_unique<QDialog>();
        m_tray = std::make_unique<AppTray>(nullptr);
        m_tray->setStatusWidget(m_status.get());
        m_tray->setManageWidget(m_installer.get());
    }
    void TearDown() override
    {
        m_tray.reset();
        m_installer->forceQuit();
        m_installer.reset();
        m_status.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QSystemTrayIcon* icon() { return m_tray->findChild<QSystemTrayIcon*>(); }
    QAction* action(const QString& text)
    {
        for (QAction* a : icon()->contextMenu()->actions())
            if (a->text() == text)
                return a;
        ADD_FAILURE() << "no menu entry " << text.toStdString();
        return nullptr;
    }
    QString quitTitle() { return shown("Quit", "退出"); }

    std::unique_ptr<VelInstaller> m_installer;
    std::unique_ptr<QDialog> m_status;
    std::unique_ptr<AppTray> m_tray;
};

TEST_F(TrayTest, IconAndMenu)
{
    ASSERT_NE(icon(), nullptr);
    EXPECT_TRUE(icon()->isVisible());
    EXPECT_FALSE(icon()->icon().isNull());
    EXPECT_EQ(icon()->toolTip(), "Proxy print");
    const QList<QAction*> entries = icon()->contextMenu()->actions();
    ASSERT_EQ(entries.size(), 4);
    EXPECT_EQ(entries[0]->text(), shown("Status", "状态"));
    EXPECT_EQ(entries[1]->text(), shown("Manage", "管理"));
    EXPECT_TRUE(entries[2]->isSeparator());
    EXPECT_EQ(entries[3]->text(), shown("Quit", "退出"));
}

TEST_F(TrayTest, MenuOpensTheWindows)
{
    action(shown("Status", "状态"))->trigger();
    EXPECT_TRUE(m_status->isVisible());
    EXPECT_FALSE(m_installer->isVisible());
    m_installer->findChild<QStackedWidget*>("stackedWidget")->setCurrentIndex(6);
    action(shown("Manage", "管理"))->trigger();
    EXPECT_TRUE(m_installer->isVisible());
    EXPECT_EQ(m_installer->findChild<QStackedWidget*>("stackedWidget")->currentIndex(), 0);
}

TEST_F(TrayTest, DoubleClickShowsTheStatusWindowSingleClickNothing)
{
    emit icon()->activated(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(m_status->isVisible());
    emit icon()->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(m_status->isVisible());
    EXPECT_FALSE(m_installer->isVisible());
}

// Any message but exactly "--quit" shows the installer window: a start without arguments
// sends "status", and the word in other letter case is not "--quit".
TEST_F(TrayTest, LaterStartsShowTheInstallerWindow)
{
    for (const char* message : {"status", "--QUIT", "--autorun", ""}) {
        m_installer->hide();
        m_tray->singleApplicationMessage(7, QByteArray(message));
        EXPECT_TRUE(m_installer->isVisible()) << message;
        EXPECT_TRUE(icon()->isVisible()) << message;
    }
}

// Left alone, the question closes itself and the answer is No; so are Escape and No.
TEST_F(TrayTest, QuitQuestionAnswersNoByItself)
{
    EXPECT_EQ(AppTray::QuitQuestionTimeoutMs, 10000);
    EXPECT_EQ(m_tray->quitQuestionTimeout(), 10000);
    m_tray->setQuitQuestionTimeout(300);
    m_installer->show();

    hands::BoxAnswerer boxes;
    QAction* quit = action(quitTitle());
    hands::later([quit] { quit->trigger(); });
    ASSERT_TRUE(hands::waitFor([&] { return boxes.count(quitTitle()) == 1; }, 10000));
    const hands::SeenBox& box = boxes.seen().front();
    EXPECT_EQ(box.text,
              shown("Quit will affect the printing of Bluetooth printers.\r\nAre you sure you want to quit?",
                    "退出将影响蓝牙打印机的打印。\r\n确定要退出吗？"));
    EXPECT_EQ(box.icon, QMessageBox::Question);
    EXPECT_EQ(box.buttons, QStringList({shown("Yes", "是"), shown("No", "否")}));
    EXPECT_TRUE(m_status->isVisible()) << "the question comes with the status window";
    ASSERT_TRUE(hands::waitFor([] { return hands::visibleBoxes().isEmpty(); }, 10000));
    hands::waitFor([] { return false; }, 300);
    EXPECT_TRUE(icon()->isVisible());
    EXPECT_TRUE(m_installer->isVisible());

    // Escape is No. The box's own loop runs now, so the key comes from a timer inside it.
    m_tray->setQuitQuestionTimeout(AppTray::QuitQuestionTimeoutMs);
    boxes.onSeen = [](const hands::SeenBox&) {
        QTimer::singleShot(100, [] {
            for (QMessageBox* open : hands::visibleBoxes()) {
                QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                QCoreApplication::sendEvent(open, &escape);
            }
        });
    };
    hands::later([quit] { quit->trigger(); });
    ASSERT_TRUE(
        hands::waitFor([&] { return boxes.count(quitTitle()) == 2 && hands::visibleBoxes().isEmpty(); },
                       AppTray::QuitQuestionTimeoutMs / 2));
    boxes.onSeen = nullptr;
    EXPECT_TRUE(icon()->isVisible());

    // No is No.
    boxes.answer(quitTitle(), QMessageBox::NoRole);
    hands::later([quit] { quit->trigger(); });
    ASSERT_TRUE(hands::waitFor(
        [&] { return boxes.count(quitTitle()) == 3 && hands::visibleBoxes().isEmpty(); }, 10000));
    EXPECT_TRUE(icon()->isVisible());
    EXPECT_TRUE(m_installer->isVisible());
}

} // namespace
