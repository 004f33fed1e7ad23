// The uninstall road in process, over the private scheduler: the queues of the supported
// models listed with check boxes, chosen queues removed, All Uninstall taking every queue, and
// the self-uninstall refusing to run a script it could not copy or start. (The self-uninstall
// that ends the program runs in a child process: RoadTest.)
#include "installer/VelInstaller.h"
#include "tests/installer/InstallerTestKit.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QToolButton>

#include <fstream>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using installertest::addQueue;
using installertest::queueExists;
using installertest::shown;
using installertest::w;

namespace
{

const char kPpd730[] = DRIVER_PATH "LV-730QF.ppd";
const char kPpd850[] = DRIVER_PATH "LV-850MK.ppd";

// The Resources folder beside this test program, where the window looks for the uninstall
// script, is one for all test processes: the cases that make it or count on its absence hold
// this lock (ctest runs them side by side).
class ResourcesLock
{
public:
    ResourcesLock()
        : m_fd(
            ::open(QFile::encodeName(QCoreApplication::applicationDirPath() + "/.resources.lock").constData(),
                   O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        if (m_fd >= 0)
            ::flock(m_fd, LOCK_EX);
    }
    ~ResourcesLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ResourcesLock(const ResourcesLock&) = delete;
    ResourcesLock& operator=(const ResourcesLock&) = delete;

private:
    int m_fd;
};

class UninstallTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        m_savedTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", m_tmp.path().toUtf8());
        // Only the machine's own tools: the program's stand-ins (osascript) are not there.
        m_savedPath = qgetenv("PATH");
        qputenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
        removeAllQueues();
        m_window = std::make_unique<VelInstaller>(nullptr);
        m_window->show();
        QCoreApplication::processEvents();
    }
    void TearDown() override
    {
        m_window->forceQuit();
        m_window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        removeAllQueues();
        qputenv("PATH", m_savedPath);
        qputenv("TMPDIR", m_savedTmp);
    }

    static void removeAllQueues()
    {
        for (const char* name : {"LV-730QF_BT_A1B2C3", "LV-850MK_BT_D4E5F6", "Other"})
            veltest::runProgram({"lpadmin", "-x", name});
    }
    // Two queues of the supported models and one of another model.
    void addQueues()
    {
        addQueue("LV-730QF_BT_A1B2C3", kPpd730, 39101);
        addQueue("LV-850MK_BT_D4E5F6", kPpd850, 39102);
        std::ifstream in(TEST_PPD_DIR "/LV-730QF.ppd");
        std::string ppd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string from = "*NickName: \"LV-730QF Label Printer, 203 dpi\"";
        ppd.replace(ppd.find(from), from.size(), "*NickName: \"Generic Label Printer\"");
        const std::string other = m_tmp.filePath("other.ppd").toStdString();
        std::ofstream(other) << ppd;
        const auto r =
            veltest::runProgram({"lpadmin", "-p", "Other", "-E", "-v", "socket://127.0.0.1:9", "-P", other});
        ASSERT_TRUE(r.ok()) << r.output;
    }

    template <typename T>
    T* get(const char* name)
    {
        return w<T>(m_window.get(), name);
    }
    QListWidget* list() { return get<QListWidget>("listWidgetDriverList"); }
    int page() { return get<QStackedWidget>("stackedWidget")->currentIndex(); }
    QString pane() { return get<QTextBrowser>("textBrowserUninstall")->toPlainText(); }
    void openUninstall()
    {
        get<QPushButton>("radioUninstall")->click();
        QCoreApplication::processEvents();
    }
    // Continue on page 6, with its boxes answered from the event loop.
    void pressUninstall() { hands::press(get<QToolButton>("btnContinue")); }
    QStringList rowNames()
    {
        QStringList names;
        for (int i = 0; i < list()->count(); ++i)
            names << list()->item(i)->data(Qt::UserRole).toString();
        return names;
    }
    bool everyRow(Qt::CheckState state)
    {
        for (int i = 0; i < list()->count(); ++i)
            if (list()->item(i)->checkState() != state)
                return false;
        return true;
    }
    QString confirmTitle() { return shown("Uninstall confirmation", "卸载确认"); }

    QTemporaryDir m_tmp;
    QByteArray m_savedTmp, m_savedPath;
    std::unique_ptr<VelInstaller> m_window;
};

TEST_F(UninstallTest, NoQueueListedAndNothingChosenWarns)
{
    openUninstall();
    EXPECT_EQ(page(), 6);
    EXPECT_EQ(list()->count(), 0);
    hands::BoxAnswerer boxes;
    boxes.answerOthers(QMessageBox::AcceptRole);
    pressUninstall();
    ASSERT_TRUE(hands::waitFor([&] { return !boxes.seen().empty(); }, 10000));
    EXPECT_EQ(boxes.seen().front().title, shown("Choose", "选择"));
    EXPECT_EQ(boxes.seen().front().text, "Please choose the printer to be uninstall");
    hands::waitFor([] { return hands::visibleBoxes().isEmpty(); }, 5000);
    EXPECT_EQ(page(), 6);
}

TEST_F(UninstallTest, RowsCheckBoxesAndAllUninstall)
{
    addQueues();
    openUninstall();
    ASSERT_EQ(rowNames(), QStringList({"LV-730QF_BT_A1B2C3", "LV-850MK_BT_D4E5F6"}));
    EXPECT_EQ(list()->item(0)->text(), "LV-730QF_BT_A1B2C3 - LV-730QF Label Printer, 203 dpi");
    EXPECT_FALSE(list()->item(0)->icon().isNull());
    EXPECT_TRUE(list()->item(1)->flags() & Qt::ItemIsUserCheckable);
    EXPECT_TRUE(everyRow(Qt::Unchecked));

    m_window->onUninstallDriverDoubleClicked(list()->model()->index(1, 0));
    EXPECT_EQ(list()->item(1)->checkState(), Qt::Checked);
    m_window->onUninstallDriverDoubleClicked(list()->model()->index(1, 0));
    EXPECT_EQ(list()->item(1)->checkState(), Qt::Unchecked);

    get<QCheckBox>("checkBoxAllUninstall")->click();
    EXPECT_TRUE(everyRow(Qt::Checked));
    EXPECT_FALSE(list()->isEnabled());
    get<QCheckBox>("checkBoxAllUninstall")->click();
    EXPECT_TRUE(everyRow(Qt::Unchecked));
    EXPECT_TRUE(list()->isEnabled());
}

TEST_F(UninstallTest, ChosenQueueRemovedOthersStay)
{
    addQueues();
    // The proxy options of each queue, as the program stores them.
    for (const auto& [queue, port] : {std::pair<const char*, int>{"LV-730QF_BT_A1B2C3", 39101},
                                      {"LV-850MK_BT_D4E5F6", 39102}, {"Other", 39103}}) {
        const auto r = veltest::runProgram({"lpoptions", "-p", queue, "-o", "ProxyType=Bluetooth", "-o",
                                            "BluetoothMac=aa:bb:cc:dd:ee:ff", "-o",
                                            "ProxyPort=" + std::to_string(port)});
        ASSERT_TRUE(r.ok()) << r.output;
    }
    const QString lpoptions = QDir::homePath() + "/.cups/lpoptions";
    auto lines = [&] {
        QFile file(lpoptions);
        file.open(QIODevice::ReadOnly);
        QStringList dests;
        for (const QString& line : QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts))
            dests << line.section(' ', 0, 1);
        return dests;
    };
    ASSERT_EQ(lines(), QStringList({"Dest LV-730QF_BT_A1B2C3", "Dest LV-850MK_BT_D4E5F6", "Dest Other"}));
    openUninstall();
    list()->item(1)->setCheckState(Qt::Checked);
    hands::BoxAnswerer boxes;
    boxes.answer(confirmTitle(), QMessageBox::YesRole);
    pressUninstall();
    ASSERT_TRUE(hands::waitFor(
        [&] { return pane().contains(shown("Remove pinter done.", "移除打印机完成。")); }, 60000))
        << pane().toStdString();
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(
        boxes.seen().front().text,
        shown(
            "Please ensure thie printer drive is disconnected\r\nor turn off before to uninstall the driver.",
            "请确保该打印机已断开连接\r\n或在卸载驱动前将其关闭。"));
    EXPECT_EQ(page(), 7);
    EXPECT_EQ(list()->count(), 0);
    EXPECT_EQ(pane(),
              shown("Uninstalling, please wait a moment ...\nRemove pinter: LV-850MK_BT_D4E5F6... OK\n"
                    "Remove pinter done.",
                    "正在卸载，请稍候 ...\n移除打印机：LV-850MK_BT_D4E5F6... 完成\n移除打印机完成。"));
    EXPECT_FALSE(queueExists("LV-850MK_BT_D4E5F6"));
    EXPECT_TRUE(queueExists("LV-730QF_BT_A1B2C3"));
    EXPECT_TRUE(queueExists("Other"));
    // Its line in the user's lpoptions went with it; the others' stay.
    EXPECT_EQ(lines(), QStringList({"Dest LV-730QF_BT_A1B2C3", "Dest Other"}));
    QFile::remove(lpoptions);

    // The pane shows what it is given as text, never as markup.
    m_window->showProxyMessage("<b>bold</b> &amp; <a href=\"x\">link</a>");
    EXPECT_TRUE(pane().endsWith("\n<b>bold</b> &amp; <a href=\"x\">link</a>")) << pane().toStdString();

    // Done hides the window; Cancel would have led back to the list.
    get<QToolButton>("btnContinue")->click();
    EXPECT_FALSE(m_window->isVisible());
}

TEST_F(UninstallTest, NoToTheConfirmationLeadsHomeAndRemovesNothing)
{
    addQueues();
    openUninstall();
    list()->item(0)->setCheckState(Qt::Checked);
    hands::BoxAnswerer boxes;
    boxes.answer(confirmTitle(), QMessageBox::NoRole);
    pressUninstall();
    ASSERT_TRUE(
        hands::waitFor([&] { return !boxes.seen().empty() && hands::visibleBoxes().isEmpty(); }, 10000));
    EXPECT_EQ(page(), 0);
    EXPECT_TRUE(queueExists("LV-730QF_BT_A1B2C3"));
}

// All Uninstall means every queue, also when the box was ticked on an earlier visit; the tool
// itself is not removed when its script cannot be copied or started, and the program stays.
TEST_F(UninstallTest, AllUninstallTakesEveryQueueAndRefusesAScriptItCannotRun)
{
    const ResourcesLock lock;
    ASSERT_FALSE(
        QFileInfo::exists(QCoreApplication::applicationDirPath() + "/../Resources/uninstall_lomvard.sh"));
    addQueues();
    openUninstall();
    get<QCheckBox>("checkBoxAllUninstall")->click();
    hands::BoxAnswerer boxes;
    boxes.answer(confirmTitle(), QMessageBox::NoRole);
    pressUninstall();
    ASSERT_TRUE(
        hands::waitFor([&] { return !boxes.seen().empty() && hands::visibleBoxes().isEmpty(); }, 10000));
    EXPECT_EQ(boxes.seen().front().text,
              shown("Are you sure to uninstall all printers\r\nand uninstall this tool?",
                    "确定要卸载所有打印机\r\n并卸载本工具吗？"));
    EXPECT_EQ(page(), 6);
    EXPECT_TRUE(everyRow(Qt::Checked));

    // Home and back: the box is still ticked, so every row is again.
    get<QToolButton>("btnCancel")->click();
    openUninstall();
    EXPECT_TRUE(get<QCheckBox>("checkBoxAllUninstall")->isChecked());
    EXPECT_TRUE(everyRow(Qt::Checked));
    EXPECT_FALSE(list()->isEnabled());

    boxes.answer(confirmTitle(), QMessageBox::YesRole);
    pressUninstall();
    const QString notCopied =
        shown("The uninstall script could not be copied; this tool was not uninstalled.",
              "无法复制卸载脚本，本工具未被卸载。");
    ASSERT_TRUE(hands::waitFor([&] { return pane().contains(notCopied); }, 60000)) << pane().toStdString();
    EXPECT_EQ(page(), 7);
    EXPECT_FALSE(queueExists("LV-730QF_BT_A1B2C3"));
    EXPECT_FALSE(queueExists("LV-850MK_BT_D4E5F6"));
    EXPECT_TRUE(queueExists("Other"));
    // The script waits for the removals: their last line comes first.
    const QString done = shown("Remove pinter done.", "移除打印机完成。");
    EXPECT_LT(pane().indexOf(done), pane().indexOf(notCopied)) << pane().toStdString();
    EXPECT_TRUE(m_window->isVisible());
    EXPECT_TRUE(QDir(m_tmp.path()).entryList({"velproxyprint-uninstall-*"}, QDir::Dirs).isEmpty());
}

TEST_F(UninstallTest, ScriptCopiedButOsascriptMissing)
{
    const ResourcesLock lock;
    // The script the program finds beside itself, for this test binary.
    const QString resources = QCoreApplication::applicationDirPath() + "/../Resources";
    const QString script = resources + "/uninstall_lomvard.sh";
    ASSERT_FALSE(QFileInfo::exists(script)) << "left over from an earlier run: " << script.toStdString();
    QDir().mkpath(resources);
    {
        QFile file(script);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\nexit 0\n");
    }
    addQueue("LV-730QF_BT_A1B2C3", kPpd730, 39101);
    // The pause between the copy and its run is not what this case is about.
    m_window->setUninstallDelayMs(100);
    openUninstall();
    get<QCheckBox>("checkBoxAllUninstall")->click();
    hands::BoxAnswerer boxes;
    boxes.answer(confirmTitle(), QMessageBox::YesRole);
    pressUninstall();
    const QString notStarted =
        shown("The uninstall script could not be started; this tool was not uninstalled.",
              "无法启动卸载脚本，本工具未被卸载。");
    const bool reported = hands::waitFor([&] { return pane().contains(notStarted); }, 60000);
    QFile::remove(script);
    QDir().rmdir(resources);
    ASSERT_TRUE(reported) << pane().toStdString();
    EXPECT_TRUE(m_window->isVisible());
    EXPECT_FALSE(queueExists("LV-730QF_BT_A1B2C3"));

    // Nothing ran: the copy is gone again.
    EXPECT_TRUE(QDir(m_tmp.path()).entryList({"velproxyprint-uninstall-*"}, QDir::Dirs).isEmpty());
}

} // namespace
