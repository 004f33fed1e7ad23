// The installer window as a person meets it: every page of the step table with its texts (in
// English, or in Chinese when VEL_EXPECT=zh), the buttons' roads between pages, hiding and
// closing, the Bluetooth road's "Fail" box, and the box for Bluetooth settings that cannot open.
#include "installer/VelInstaller.h"
#include "platform/simfolder/SimFolder.h"
#include "tests/installer/InstallerTestKit.h"

#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QComboBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QToolButton>

#include <functional>
#include <memory>

using installertest::shown;
using installertest::w;

namespace
{

class WindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_window = std::make_unique<VelInstaller>(nullptr);
        m_window->show();
        QCoreApplication::processEvents();
        m_stack = w<QStackedWidget>(m_window.get(), "stackedWidget");
    }
    void TearDown() override
    {
        m_window->forceQuit();
        m_window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void go(int page)
    {
        m_stack->setCurrentIndex(page);
        QCoreApplication::processEvents();
    }
    template <typename T>
    T* get(const char* name)
    {
        return w<T>(m_window.get(), name);
    }
    bool shownOnPage(const char* name) { return get<QWidget>(name)->isVisibleTo(m_window.get()); }
    void click(const char* name)
    {
        get<QAbstractButton>(name)->click();
        QCoreApplication::processEvents();
    }

    // Runs body inside the application's own event loop, as the program runs its windows.
    static void insideTheEventLoop(std::function<void()> body)
    {
        QTimer::singleShot(0, qApp, [body] {
            body();
            QCoreApplication::exit(0);
        });
        QCoreApplication::exec();
    }
    void failBoxCase();

    std::unique_ptr<VelInstaller> m_window;
    QStackedWidget* m_stack = nullptr;
};

// One page of the step table as the window shows it.
struct PageText
{
    int page;
    const char* title;
    const char* titleZh;
    const char* sub; // null: no second line
    const char* subZh;
    bool refresh;
    bool navigation;
    const char* cancel;
    const char* cancelZh;
    const char* next;
    const char* nextZh;
};

const PageText kPages[] = {
    {0, "Choose mode", "选择模式", nullptr, nullptr, false, false, "Cancel", "取消", "Continue", "继续"},
    {1, "Connect Printer", "连接打印机", nullptr, nullptr, false, true, "Cancel", "取消", "Continue", "继续"},
    {2, "Please choose the printer you want to connect to", "请选择要连接的打印机", nullptr, nullptr, true,
     true, "Cancel", "取消", "Continue", "继续"},
    {3, "Installing Bluetooth printer ...", "正在安装蓝牙打印机 ...", "The infomation for install details.",
     "安装详细信息。", false, true, "Cancel", "取消", "Done", "完成"},
    {4, "Please select WIFI and enter IP address", "请选择 WIFI 并输入 IP 地址", nullptr, nullptr, true, true,
     "Cancel", "取消", "Continue", "继续"},
    {5, "Installing WIFI printer ...", "正在安装 WIFI 打印机 ...", "The infomation for install details.",
     "安装详细信息。", false, true, "Cancel", "取消", "Continue", "继续"},
    {6, "Uninstallation", "卸载", "Please select the printer to uninstall or uninstall this tool.",
     "请选择要卸载的打印机，或卸载本工具。", false, true, "Cancel", "取消", "Uninstall", "卸载"},
    {7, "Process result", "处理结果", "The infomation for uninstall details.", "卸载详细信息。", false, true,
     "Cancel", "取消", "Done", "完成"},
};

TEST_F(WindowTest, PagesShowTheirTableRow)
{
    for (const PageText& p : kPages) {
        SCOPED_TRACE(p.page);
        go(p.page == 0 ? 1 : 0);
        go(p.page);
        EXPECT_EQ(get<QLabel>("labelMain")->text(), shown(p.title, p.titleZh));
        EXPECT_EQ(shownOnPage("labelSub"), p.sub != nullptr);
        if (p.sub) {
            EXPECT_EQ(get<QLabel>("labelSub")->text(), shown(p.sub, p.subZh));
        }
        EXPECT_EQ(shownOnPage("btnRefresh"), p.refresh);
        EXPECT_EQ(shownOnPage("btnCancel"), p.navigation);
        EXPECT_EQ(shownOnPage("btnContinue"), p.navigation);
        EXPECT_EQ(get<QToolButton>("btnCancel")->text(), shown(p.cancel, p.cancelZh));
        EXPECT_EQ(get<QToolButton>("btnContinue")->text(), shown(p.next, p.nextZh));
    }
}

TEST_F(WindowTest, PagesWindowTexts)
{
    EXPECT_EQ(m_window->windowTitle(), shown("Printer Driver Tools - 1.0", "打印机驱动工具 - 1.0"));
    EXPECT_EQ(get<QGroupBox>("groupBox")->title(), shown("Please choose", "请选择"));
    EXPECT_EQ(get<QPushButton>("radioInstall")->text(), shown("Install printer driver", "安装打印机驱动"));
    EXPECT_EQ(get<QPushButton>("radioUninstall")->text(),
              shown("Uninstall printer driver", "卸载打印机驱动"));
    EXPECT_EQ(get<QToolButton>("btnRefresh")->text(), shown("Refresh", "刷新"));
    EXPECT_EQ(get<QLabel>("labelAttached")->text(),
              shown("How is this printer going to be attached?", "这台打印机将如何连接？"));
    EXPECT_EQ(get<QLabel>("labelPrinterModel_BT")->text(), shown("Printer model", "打印机型号"));
    EXPECT_EQ(get<QLabel>("labelPrinterModel")->text(), shown("Printer model", "打印机型号"));
    EXPECT_EQ(get<QLabel>("labelWifi")->text(), shown("Printer WIFI", "打印机 WIFI"));
    EXPECT_EQ(get<QCheckBox>("checkBoxAllUninstall")->text(), shown("All Uninstall", "全部卸载"));
    EXPECT_EQ(get<QLabel>("labelBTPair")->text(),
              shown("Please pair the Bluetooth printer in system preferences.",
                    "请在系统偏好设置中配对蓝牙打印机。"));
    // Texts only the form sets stay as the form has them, in every language.
    EXPECT_EQ(get<QLabel>("label_2")->text(), "Bluetooth Connection");
    EXPECT_EQ(get<QLabel>("label_3")->text(), "WIFI Connection          ");
    EXPECT_EQ(get<QToolButton>("btnBluetooth")->text(), "BT");
    EXPECT_EQ(get<QLabel>("labelWifiPassword_2")->text(), "Current WiFi Password");
    EXPECT_EQ(get<QLabel>("CurrentWifi")->text(), "...");
}

TEST_F(WindowTest, AfterConstruction)
{
    EXPECT_EQ(m_stack->currentIndex(), 0);
    // The offscreen platform's screen (800 x 600) is narrower than the form (815 x 539) with a
    // frame: the window is the form scaled down whole, by 792 / 815, to fit it. On a screen where
    // the form fits it keeps the form's size (FitScreenTest).
    ASSERT_EQ(QGuiApplication::primaryScreen()->availableGeometry(), QRect(0, 0, 800, 600));
    EXPECT_EQ(m_window->size(), QSize(792, 523));
    EXPECT_DOUBLE_EQ(m_window->font().pointSizeF(), 16 * 792.0 / 815);
    EXPECT_EQ(m_window->minimumSize(), m_window->maximumSize());
    // The program's icon, for the window manager.
    const QImage icon = QIcon(QStringLiteral(":/Images/velproxyprint.png")).pixmap(64, 64).toImage();
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(m_window->windowIcon().pixmap(64, 64).toImage(), icon);
    for (const char* hidden :
         {"frame_2", "btnWifi", "labelWifiPassword", "lineEditWifiPassword", "checkBoxBTFilter"}) {
        go(1);
        go(2);
        go(4);
        EXPECT_FALSE(shownOnPage(hidden)) << hidden;
    }
    EXPECT_FALSE(get<QCheckBox>("checkBoxBTFilter")->isChecked());
    for (const char* combo : {"comboPrinterModel", "comboPrinterModel_BT"}) {
        QComboBox* box = get<QComboBox>(combo);
        ASSERT_EQ(box->count(), 2) << combo;
        EXPECT_EQ(box->itemText(0), "LV-730QF");
        EXPECT_EQ(box->itemText(1), "LV-850MK");
        EXPECT_EQ(box->currentIndex(), 0);
    }
    EXPECT_EQ(get<QListWidget>("listWidgetBTDevices")->selectionMode(), QAbstractItemView::NoSelection);

    // The waits as designed: tests shorten them only through these settings.
    EXPECT_EQ(m_window->unconnectedCheckMs(), 5000);
    EXPECT_EQ(m_window->uninstallDelayMs(), 1000);
    const VelInstaller::WifiTiming& wifi = m_window->wifiTiming();
    EXPECT_EQ(wifi.joinSettleMs, 1000);
    EXPECT_EQ(wifi.accessPointPauseMs, 1000);
    EXPECT_EQ(wifi.rebootWaitRounds * VelInstaller::RebootWaitRoundMs, 13000);
    EXPECT_EQ(wifi.session.statusDelayMs, 2000);
    EXPECT_EQ(wifi.session.configDelayMs, 700);
    EXPECT_EQ(wifi.discoveryIntervalMs, 3000);
    EXPECT_EQ(wifi.discoveryLimitMs, 60000);
}

TEST_F(WindowTest, CancelAndContinueFollowTheTable)
{
    const struct
    {
        int from;
        const char* button;
        int to;
    } moves[] = {{3, "btnCancel", 2}, {7, "btnCancel", 6},   {2, "btnCancel", 0},
                 {6, "btnCancel", 0}, {1, "btnCancel", 0},   {5, "btnCancel", 4},
                 {4, "btnCancel", 1}, {1, "btnContinue", 0}, {5, "btnContinue", 0}};
    for (const auto& m : moves) {
        go(m.from);
        click(m.button);
        EXPECT_EQ(m_stack->currentIndex(), m.to) << m.from << " " << m.button;
    }
    // Cancel does nothing on the home page (its buttons are hidden, a click still does nothing).
    go(1);
    go(0);
    get<QToolButton>("btnCancel")->click();
    EXPECT_EQ(m_stack->currentIndex(), 0);
}

TEST_F(WindowTest, DoneHidesAndTheWindowComesBackHome)
{
    for (int page : {3, 7}) {
        m_window->show();
        go(page);
        click("btnContinue");
        EXPECT_FALSE(m_window->isVisible()) << page;
    }
    get<QListWidget>("listWidgetBTDevices")->addItem("left over");
    get<QComboBox>("comboWifi")->addItem("left over");
    go(2);
    m_window->show();
    QCoreApplication::processEvents();
    EXPECT_EQ(m_stack->currentIndex(), 0);
    EXPECT_EQ(get<QLabel>("labelMain")->text(), shown("Choose mode", "选择模式"));
    EXPECT_EQ(get<QListWidget>("listWidgetBTDevices")->count(), 0);
    EXPECT_EQ(get<QComboBox>("comboWifi")->count(), 0);
}

TEST_F(WindowTest, ClosingHidesUntilForceQuit)
{
    EXPECT_FALSE(m_window->close());
    EXPECT_FALSE(m_window->isVisible());
    m_window->show();
    m_window->forceQuit();
    EXPECT_FALSE(m_window->isVisible());
    m_window->show();
    EXPECT_TRUE(m_window->close());
}

TEST_F(WindowTest, PageOutsideTheTableChangesNothing)
{
    go(3);
    const QString title = get<QLabel>("labelMain")->text();
    for (int page : {-1, 8, 100})
        m_window->onUpdateStepInfo(page);
    EXPECT_EQ(get<QLabel>("labelMain")->text(), title);
    EXPECT_TRUE(shownOnPage("labelSub"));
}

TEST_F(WindowTest, ProgressBeforeAnyRoadIsDropped)
{
    m_window->showProxyMessage("nowhere to go");
    for (const char* pane : {"textBrowser", "textBrowserWIFI", "textBrowserUninstall"})
        EXPECT_TRUE(get<QTextBrowser>(pane)->toPlainText().isEmpty()) << pane;
}

// An unconnected socket gives up after a while with one "Fail" box, and only for a person who
// is following the Bluetooth road; closing it never ends the program. While a box is open its
// own loop runs: what happens meanwhile is done by timers inside it.
TEST_F(WindowTest, FailBoxAtMostOnceOnlyOnTheRoadNeverQuits)
{
    // The application tells of its last window closing only while its own loop runs.
    insideTheEventLoop([this] { failBoxCase(); });
}

// The check's wait in these cases: long enough for the steps between, far below its default.
constexpr int kCheckMs = 1000;

void WindowTest::failBoxCase()
{
    m_window->setUnconnectedCheckMs(kCheckMs);
    QSignalSpy lastClosed(qApp, &QGuiApplication::lastWindowClosed);
    hands::BoxAnswerer boxes;
    VelInstaller* window = m_window.get();
    // The first box: the window goes away behind it, then the person closes the box.
    boxes.onSeen = [window](const hands::SeenBox&) {
        QTimer::singleShot(1000, window, [window] { window->hide(); });
        QTimer::singleShot(1500, [] {
            for (QMessageBox* open : hands::visibleBoxes())
                hands::buttonOf(open, QMessageBox::AcceptRole)->click();
        });
    };
    go(3);
    // Two checks come due together: the second one finds the box open.
    m_window->onBtStateChanged(QBluetoothSocket::UnconnectedState);
    m_window->onBtStateChanged(QBluetoothSocket::UnconnectedState);
    ASSERT_TRUE(hands::waitFor([&] { return boxes.count("Fail") > 0 && hands::visibleBoxes().isEmpty(); },
                               4 * VelInstaller::UnconnectedCheckMs));
    boxes.onSeen = nullptr;
    const hands::SeenBox& fail = boxes.seen().front();
    EXPECT_EQ(fail.text, "Unable to connect to the target Bluetooth printer.");
    EXPECT_EQ(fail.icon, QMessageBox::Warning);
    EXPECT_EQ(boxes.count("Fail"), 1);
    EXPECT_EQ(boxes.mostAtOnce(), 1);
    EXPECT_EQ(lastClosed.count(), 0) << "closing the box must not end the program";
    EXPECT_EQ(m_stack->currentIndex(), 3) << "a hidden window does not move";

    // Hidden, or on another road: no box.
    m_window->onBtStateChanged(QBluetoothSocket::UnconnectedState);
    hands::waitFor([] { return false; }, kCheckMs + 1500);
    EXPECT_EQ(boxes.count("Fail"), 1);
    m_window->show();
    go(6);
    m_window->onBtStateChanged(QBluetoothSocket::UnconnectedState);
    hands::waitFor([] { return false; }, kCheckMs + 1500);
    EXPECT_EQ(boxes.count("Fail"), 1);

    // On the road again, visible: the box, then back to the printer list.
    boxes.answer("Fail", QMessageBox::AcceptRole);
    go(3);
    m_window->onBtStateChanged(QBluetoothSocket::UnconnectedState);
    ASSERT_TRUE(hands::waitFor([&] { return boxes.count("Fail") == 2 && hands::visibleBoxes().isEmpty(); },
                               4 * VelInstaller::UnconnectedCheckMs));
    EXPECT_EQ(m_stack->currentIndex(), 2);
    EXPECT_EQ(lastClosed.count(), 0);
}

// A later report of Connecting cancels the check's effect.
TEST_F(WindowTest, FailBoxNotAfterTheSocketConnects)
{
    m_window->setUnconnectedCheckMs(kCheckMs);
    hands::BoxAnswerer boxes;
    go(3);
    m_window->onBtStateChanged(QBluetoothSocket::UnconnectedState);
    m_window->onBtStateChanged(QBluetoothSocket::ConnectedState);
    hands::waitFor([] { return false; }, kCheckMs + 1500);
    EXPECT_EQ(boxes.count("Fail"), 0);
    EXPECT_EQ(m_stack->currentIndex(), 3);
}

// A Bluetooth settings program that only leaves a file behind when it starts.
bool writeSettingsProgram(const QString& path, const QString& started)
{
    QFile program(path);
    if (!program.open(QIODevice::WriteOnly))
        return false;
    program.write("#!/bin/sh\n/usr/bin/touch '" + QFile::encodeName(started) + "'\n");
    program.close();
    return program.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// Bluetooth off, the connection-type page's box leads to the settings. When nothing can open
// them (no settings program, or no open at all), a box says what to install or use instead.
TEST_F(WindowTest, BluetoothSettingsThatCannotOpenAreExplained)
{
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    const QString started = bin.filePath("started");
    const QByteArray oldPath = qgetenv("PATH");
    const QByteArray oldSim = qgetenv("VEL_BT_SIM_DIR");
    // The simulator's folder missing: the adapter is off.
    qputenv("VEL_BT_SIM_DIR", QFile::encodeName(bin.filePath("no-adapter")));
    velsim::rereadEnvironment();
    qputenv("PATH", QFile::encodeName(bin.path()));

    const struct
    {
        const char* name;
        bool open;            // the open stand-in on PATH
        bool settingsProgram; // blueman-manager beside it
    } cases[] = {{"no_settings_program", true, false}, {"no_open", false, false}, {"blueman", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(bin.filePath("open"));
        QFile::remove(bin.filePath("blueman-manager"));
        QFile::remove(started);
        if (c.open) {
            ASSERT_TRUE(QFile::link(QStringLiteral(OPEN_TOOL), bin.filePath("open")));
        }
        if (c.settingsProgram) {
            ASSERT_TRUE(writeSettingsProgram(bin.filePath("blueman-manager"), started));
        }

        hands::BoxAnswerer boxes;
        boxes.answer(shown("Bluetooth Settings", "蓝牙设置"), QMessageBox::YesRole);
        boxes.onSeen = [](const hands::SeenBox& seen) {
            if (seen.icon != QMessageBox::Warning)
                return;
            hands::later([] {
                for (QMessageBox* open : hands::visibleBoxes())
                    if (QAbstractButton* ok = hands::buttonOf(open, QMessageBox::AcceptRole))
                        ok->click();
            });
        };
        go(1);
        bool done = false;
        QToolButton* bluetooth = get<QToolButton>("btnBluetooth");
        hands::later([bluetooth, &done] {
            bluetooth->click();
            done = true;
        });
        ASSERT_TRUE(hands::waitFor([&] { return done && hands::visibleBoxes().isEmpty(); }, 30000));
        EXPECT_EQ(m_stack->currentIndex(), 1);

        ASSERT_GE(boxes.seen().size(), 1u);
        EXPECT_EQ(boxes.seen().front().icon, QMessageBox::Question);
        if (c.settingsProgram) {
            EXPECT_EQ(boxes.seen().size(), 1u);
            EXPECT_TRUE(hands::waitFor([&] { return QFileInfo::exists(started); }, 20000));
            continue;
        }
        ASSERT_EQ(boxes.seen().size(), 2u);
        const hands::SeenBox& box = boxes.seen().back();
        EXPECT_EQ(box.icon, QMessageBox::Warning);
        EXPECT_EQ(box.title, shown("Bluetooth Settings", "蓝牙设置"));
        EXPECT_EQ(box.text, shown("The Bluetooth settings could not be opened. Please install blueman or "
                                  "gnome-control-center, or use bluetoothctl in a terminal.",
                                  "无法打开蓝牙设置。请安装 blueman 或 gnome-control-center，或在终端中使用 "
                                  "bluetoothctl。"));
        EXPECT_EQ(box.buttons, QStringList{shown("OK", "确定")});
    }
    qputenv("PATH", oldPath);
    if (oldSim.isNull())
        qunsetenv("VEL_BT_SIM_DIR");
    else
        qputenv("VEL_BT_SIM_DIR", oldSim);
    velsim::rereadEnvironment();
}

// The settings button of the printer list: the settings start and nothing waits for them; when
// none can start, the same box says what to install or use.
TEST_F(WindowTest, BluetoothSettingsButtonExplainsWhenNothingOpens)
{
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    const QString started = bin.filePath("started");
    const QByteArray oldPath = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(bin.path()));
    ASSERT_TRUE(QFile::link(QStringLiteral(OSASCRIPT_TOOL), bin.filePath("osascript")));

    for (const bool settingsProgram : {false, true}) {
        SCOPED_TRACE(settingsProgram ? "blueman" : "no_settings_program");
        QFile::remove(bin.filePath("blueman-manager"));
        QFile::remove(started);
        if (settingsProgram) {
            ASSERT_TRUE(writeSettingsProgram(bin.filePath("blueman-manager"), started));
        }
        hands::BoxAnswerer boxes;
        boxes.onSeen = [](const hands::SeenBox&) {
            hands::later([] {
                for (QMessageBox* open : hands::visibleBoxes())
                    if (QAbstractButton* ok = hands::buttonOf(open, QMessageBox::AcceptRole))
                        ok->click();
            });
        };
        go(2);
        get<QToolButton>("toolButtonBTConfig")->click();
        if (settingsProgram) {
            EXPECT_TRUE(hands::waitFor([&] { return QFileInfo::exists(started); }, 20000));
            hands::waitFor([] { return false; }, 300); // a box would come right after
            EXPECT_TRUE(boxes.seen().empty());
            continue;
        }
        ASSERT_TRUE(hands::waitFor([&] { return !boxes.seen().empty() && hands::visibleBoxes().isEmpty(); }, 30000));
        ASSERT_EQ(boxes.seen().size(), 1u);
        const hands::SeenBox& box = boxes.seen().front();
        EXPECT_EQ(box.icon, QMessageBox::Warning);
        EXPECT_EQ(box.title, shown("Bluetooth Settings", "蓝牙设置"));
        EXPECT_EQ(box.text, shown("The Bluetooth settings could not be opened. Please install blueman or "
                                  "gnome-control-center, or use bluetoothctl in a terminal.",
                                  "无法打开蓝牙设置。请安装 blueman 或 gnome-control-center，或在终端中使用 "
                                  "bluetoothctl。"));
        EXPECT_EQ(m_stack->currentIndex(), 2);
    }
    qputenv("PATH", oldPath);
}

} // namespace
