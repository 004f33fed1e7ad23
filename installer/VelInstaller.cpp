// The installer window: its set-up, the step table and the navigation between pages. Its roads
// are in VelInstallerBluetooth.cpp, VelInstallerUninstall.cpp and VelInstallerWifi.cpp.
#include "installer/VelInstaller.h"

#include "app/shell/LogCategories.h"
#include "installer/VelInstaller_p.h"
#include "installer/ui_VelInstaller.h"

#include "app/services/DriverDefine.h"
#include "connect/BluetoothSocketProxy.h"
#include "connect/PrinterDriver.h"
#include "connect/WifiHelper.h"
#include "installer/WindowFit.h"

#include <QCloseEvent>
#include <QDebug>
#include <QGuiApplication>
#include <QIcon>
#include <QLayout>
#include <QProcess>
#include <QScreen>
#include <QShowEvent>
#include <QTextCursor>
#include <QThread>

#include <algorithm>

// The key under which the translation languages are looked up, both here and in initLanguage.
const char __app_id[] = "Korvani_V1";
LanguageList __langList;

// Rows are looked up by page index, so the n-th row must describe page n of the stacked widget.
// The fields give the page Cancel goes back to (-1: Cancel does nothing), the page Continue goes
// to (-1: close the window), the title, the optional subtitle, whether the buttons show, the
// refresh slot, and the button texts. For example, Continue on the uninstall choice, row 6, runs
// its operation and then goes to page 7; Continue on row 7 closes the window.
const StepConfig stepConfigList[StepCount] = {
    {StepHome, -1, 1, "Choose mode", nullptr, false, nullptr, "Cancel", "Continue"},
    {StepPortSelect, 0, 0, "Connect Printer", nullptr, true, nullptr, "Cancel", "Continue"},
    {StepBTSelect, 0, 3, "Please choose the printer you want to connect to", nullptr, true,
     &VelInstaller::onRefreshBluetoothList, "Cancel", "Continue"},
    {StepBTConnect, 2, -1, "Installing Bluetooth printer ...", "The infomation for install details.", true,
     nullptr, "Cancel", "Done"},
    {StepWIFISelect, 1, 5, "Please select WIFI and enter IP address", nullptr, true,
     &VelInstaller::onRefreshWifiList, "Cancel", "Continue"},
    {StepWIFIConnect, 4, 0, "Installing WIFI printer ...", "The infomation for install details.", true,
     nullptr, "Cancel", "Continue"},
    {StepUninstallSelect, 0, 7, "Uninstallation",
     "Please select the printer to uninstall or uninstall this tool.", true, nullptr, "Cancel", "Uninstall"},
    {StepUninstallProcess, 6, -1, "Process result", "The infomation for uninstall details.", true, nullptr,
     "Cancel", "Done"},
};

namespace
{
// An AppleScript for osascript: it brings System Preferences forward on its Bluetooth pane.
const char kBluetoothSettingsScript[] =
    "tell application \"System Preferences\"\n"
    "    activate\n"
    "    set the current pane to pane id \"com.apple.preferences.Bluetooth\"\n"
    "end tell";

// The form's fixed boxes were drawn where a point is one pixel; where a point is more (96 dpi:
// 1.33 pixels) a text may not fit its box. Such a text gets a smaller font, half a point at a
// time down to MinFitPoints (times the factor a window too large for its screen was scaled
// by), until it fits the width its box leaves free: up to the next sibling that begins inside it
// on its row (the model box overlaps its label by design).
constexpr qreal MinFitPoints = 8.0;

// Does nothing for a null widget or one without a parent, since the free width is measured against
// the parent's other children.
void fitText(QWidget* widget, qreal minPoints)
{
    if (!widget || !widget->parentWidget())
        return;
    // Geometry is in the parent's coordinates, the same as the siblings', so their edges can be
    // compared directly.
    const QRect box = widget->geometry();
    int free = box.width();
    // Siblings are placed by geometry only in a container without a layout.
    const QList<QWidget*> siblings =
        widget->parentWidget()->layout()
            ? QList<QWidget*>()
            : widget->parentWidget()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget* sibling : siblings) {
        const QRect other = sibling->geometry();
        // A sibling counts only if it starts strictly inside the box's horizontal span and
        // overlaps it vertically. For a box at left 10 and width 200, a sibling at left 150 leaves
        // 140 pixels.
        if (sibling != widget && !sibling->isHidden() && other.left() > box.left()
            && other.left() < box.right() && other.top() < box.bottom() && other.bottom() > box.top())
            free = std::min(free, other.left() - box.left());
    }
    QFont font = widget->font();
    // The step scales with minPoints: at scale 1 it is 0.5 point down to 8 points, and at scale
    // 0.75 it is 0.375 point down to 6.
    const qreal step = 0.5 * minPoints / MinFitPoints;
    // The loop stops once the text fits, or when one more step would go below minPoints, so a text
    // too long for its box stays at the smallest size that was allowed.
    while (widget->sizeHint().width() > free && font.pointSizeF() - step >= minPoints) {
        font.setPointSizeF(font.pointSizeF() - step);
        widget->setFont(font);
    }
}
} // namespace

using velinstaller::kContinueStyle;

VelInstaller::VelInstaller(QWidget* parent) : QMainWindow(parent), m_ui(new Ui_VelInstallerClass)
{
    qCDebug(lcInstaller) << ">>> VelInstaller start...";
    m_ui->setupUi(this);
    // The form's own size is taken before any scaling, so fitToScreen measures against the
    // designed size.
    const QSize formSize = size();
    setWindowFlags(windowFlags() & ~Qt::MSWindowsFixedSizeDialogHint & ~Qt::WindowContextHelpButtonHint);
    setWindowIcon(QIcon(QStringLiteral(":/Images/velproxyprint.png")));

    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect screenRect = screen ? screen->geometry() : QRect();
    qCDebug(lcInstaller) << "Screen width:" << screenRect.width();

    const QString systemLanguage = SystemLanguage();
    qCDebug(lcInstaller) << "Language:" << systemLanguage;
    Translate_Init();
    __langList = Translate_GetLangList(__app_id);
    // Only a system language starting with "zh" switches language, and then to the first language
    // in the list; any other system language keeps the default.
    if (!__langList.empty() && systemLanguage.left(2) == QLatin1String("zh")) {
        const std::string lang = __langList.front()->lang;
        Translate_SetLang(__app_id, lang);
        qCDebug(lcInstaller) << "Select language: " << QString::fromStdString(lang);
    }
    // Runs after the language choice, so the fixed texts come from the chosen language.
    retranslateUi();

    // Screens wider than 1920 pixels scale the window up and centre it. On a 2560-wide screen the
    // rate is about 1.333, so 800 by 600 becomes 1066 by 800.
    if (screenRect.width() > 1920) {
        const float rate = static_cast<float>(screenRect.width()) / 1920.0f;
        qCDebug(lcInstaller) << "Screen rate:" << rate;
        const int newWidth = static_cast<int>(width() * rate);
        const int newHeight = static_cast<int>(height() * rate);
        setGeometry((screenRect.width() - newWidth) / 2, (screenRect.height() - newHeight) / 2, newWidth,
                    newHeight);
    }
    // Cancel and Continue must be on the screen: a window that cannot be resized shrinks whole
    // where it does not fit.
    const qreal scale = windowfit::fitToScreen(this, formSize, screen);
    // The size is fixed after both scaling steps, so the window cannot be resized.
    setFixedSize(size());

    // These controls are hidden on every page, and the Bluetooth filter box is also left
    // unchecked.
    m_ui->frame_2->hide();
    m_ui->btnWifi->hide();
    m_ui->labelWifiPassword->hide();
    m_ui->lineEditWifiPassword->hide();
    m_ui->checkBoxBTFilter->hide();
    m_ui->checkBoxBTFilter->setChecked(false);
    for (QWidget* placed :
         std::initializer_list<QWidget*>{m_ui->btnRefresh, m_ui->labelPrinterModel_BT, m_ui->labelBTPair,
                                         m_ui->labelWifi, m_ui->labelPrinterModel, m_ui->labelWifiPassword_2,
                                         m_ui->CurrentWifi, m_ui->checkBoxAllUninstall})
        fitText(placed, MinFitPoints * scale);

    connect(m_ui->btnCancel, &QToolButton::clicked, this, &VelInstaller::onCancelClicked);
    connect(m_ui->btnContinue, &QToolButton::clicked, this, &VelInstaller::onContinueClicked);
    connect(m_ui->radioInstall, &QPushButton::clicked, this, &VelInstaller::onInstallDriverClicked);
    connect(m_ui->radioUninstall, &QPushButton::clicked, this, &VelInstaller::onUninstallDriverClicked);
    connect(m_ui->btnBluetooth, &QToolButton::clicked, this, &VelInstaller::onBtnBtClicked);
    connect(m_ui->btnWifi, &QToolButton::clicked, this, &VelInstaller::onBtnWifiClicked);
    connect(m_ui->stackedWidget, &QStackedWidget::currentChanged, this, &VelInstaller::onUpdateStepInfo);

    // The threads have no parent; the destructor stops both and waits for them.
    m_wifiThread = new QThread();
    m_driverThread = new QThread();

    m_btProxy = new BluetoothSocketProxy(nullptr);
    m_btProxy->setFilterOUI(0xDC, 0x0D, 0x30);
    connect(m_btProxy, &BluetoothSocketProxy::ScanStarted, this, &VelInstaller::onBtScanStarted);
    connect(m_btProxy, &BluetoothSocketProxy::ScanFinished, this, &VelInstaller::onBtScanFinished);
    connect(m_btProxy, &BluetoothSocketProxy::DeviceDiscovered, this, &VelInstaller::onBtDeviceDiscovered);
    // Queued although the link lives on this thread: its outcome is handled from the event
    // loop, after the call that caused it has returned.
    connect(m_btProxy, &BluetoothSocketProxy::onBTVerified, this, &VelInstaller::onBtVerified,
            Qt::QueuedConnection);
    connect(m_btProxy, &BluetoothSocketProxy::onBTDisconnected, this, &VelInstaller::onBtDisconnected,
            Qt::QueuedConnection);
    connect(m_btProxy, &BluetoothSocketProxy::onBTError, this, &VelInstaller::onBtError,
            Qt::QueuedConnection);
    connect(m_btProxy, &BluetoothSocketProxy::onBTStateChanged, this, &VelInstaller::onBtStateChanged,
            Qt::QueuedConnection);

    // Rows are chosen by their check boxes, one at a time.
    m_ui->listWidgetBTDevices->setSelectionMode(QAbstractItemView::NoSelection);
    // Only a newly checked row acts. Unchecking the other rows emits itemChanged again, but with
    // Unchecked, so those calls return at once and nothing recurses.
    connect(m_ui->listWidgetBTDevices, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
        if (item->checkState() != Qt::Checked)
            return;
        QListWidget* list = m_ui->listWidgetBTDevices;
        // The checked row is handed on as its column-0 model index, the same kind a click on a row
        // would give.
        onBtListClicked(list->model()->index(list->row(item), 0));
        for (int i = 0; i < list->count(); ++i) {
            if (list->item(i) != item)
                list->item(i)->setCheckState(Qt::Unchecked);
        }
    });
    connect(m_ui->listWidgetBTDevices, &QListWidget::doubleClicked, this,
            &VelInstaller::onBtListDoubleClicked);
    // Each click makes a new process, parented to the window until one of the handlers below
    // disposes of it.
    connect(m_ui->toolButtonBTConfig, &QToolButton::clicked, this, [this] {
        // Not waited for: the tool starts the settings detached and ends at once; only its
        // failure is told, when it comes.
        auto* opener = new QProcess(this);
        connect(opener, &QProcess::errorOccurred, this, [this, opener](QProcess::ProcessError error) {
            // Only a failure to start is handled here; other errors are left to the finished
            // signal.
            if (error != QProcess::FailedToStart)
                return;
            qCWarning(lcInstaller).noquote() << "The Bluetooth settings could not be opened:" << opener->errorString();
            opener->deleteLater();
            explainBluetoothSettings();
        });
        connect(opener, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
                [this, opener](int code, QProcess::ExitStatus status) {
                    // Standard error is read before the object is handed to deleteLater, so the
                    // reason can still be logged.
                    const QString reason = QString::fromLocal8Bit(opener->readAllStandardError()).trimmed();
                    opener->deleteLater();
                    // A normal exit with code 0 means the pane opened, and nothing is shown.
                    if (status == QProcess::NormalExit && code == 0)
                        return;
                    qCWarning(lcInstaller).noquote() << "The Bluetooth settings could not be opened, osascript result"
                                         << code << reason;
                    explainBluetoothSettings();
                });
        opener->start(QStringLiteral("osascript"),
                      {QStringLiteral("-e"), QString::fromLatin1(kBluetoothSettingsScript)});
    });
    connect(m_ui->comboWifi, &QComboBox::currentTextChanged, this, &VelInstaller::onWifiTextChanged);
    connect(m_ui->listWidgetDriverList, &QListWidget::doubleClicked, this,
            &VelInstaller::onUninstallDriverDoubleClicked);
    connect(m_ui->checkBoxAllUninstall, &QCheckBox::stateChanged, this, &VelInstaller::onCheckAllUninstall);

    m_ui->comboPrinterModel->clear();
    // Both model boxes get the same list, one for the Wi-Fi page and one for the Bluetooth page.
    m_ui->comboPrinterModel->addItems(DriverDefine::GetModels());
    m_ui->comboPrinterModel_BT->clear();
    m_ui->comboPrinterModel_BT->addItems(DriverDefine::GetModels());

    // If the form already opens on the home page, setting it again emits no currentChanged, so the
    // labels are filled directly.
    if (m_ui->stackedWidget->currentIndex() == StepHome)
        onUpdateStepInfo(StepHome);
    else
        m_ui->stackedWidget->setCurrentIndex(StepHome);

    m_wifiHelper = new WifiHelper(nullptr);
    // moveToThread needs an object without a parent, hence the nullptr. Its signals then reach
    // this window queued through the GUI thread's event loop.
    m_wifiHelper->moveToThread(m_wifiThread);
    connect(m_wifiHelper, &WifiHelper::DeviceDiscovered, this, &VelInstaller::onWifiDeviceDiscovered);
    connect(m_wifiHelper, &WifiHelper::ScanFinshed, this, &VelInstaller::onWifiScanFinished);
    connect(m_wifiHelper, &WifiHelper::Connected, this, &VelInstaller::onWifiConnected);
    connect(m_wifiHelper, &WifiHelper::ConnectFailed, this, &VelInstaller::onWifiConnectFailed);

    m_driver = new PrinterDriver(nullptr);
    m_driver->moveToThread(m_driverThread);
    connect(m_driver, &PrinterDriver::NewMessage, this, &VelInstaller::showProxyMessage);
    connect(m_driver, &PrinterDriver::AddDriverSuccess, this, &VelInstaller::showProxyMessage);
    connect(m_driver, &PrinterDriver::AddPortSuccess, this, &VelInstaller::showProxyMessage);
    connect(m_driver, &PrinterDriver::AddPrinterSuccess, this, &VelInstaller::showProxyMessage);
    // A queue added also counts as a finished install, besides the line shown in the pane.
    connect(m_driver, &PrinterDriver::AddPrinterSuccess, this, [this](const QString&) { onInstallDone(); });
    // Installs that left no queue and queues that outlived their removal say so in the pane.
    connect(m_driver, &PrinterDriver::InstallFailed, this, &VelInstaller::showProxyMessage);
    connect(m_driver, &PrinterDriver::InstallFailed, this, [this](const QString&) {
        // A queue refused after its success line is gone again: Continue is not "done" any more.
        m_ui->btnContinue->setStyleSheet(QString::fromLatin1(kContinueStyle));
    });
    connect(m_driver, &PrinterDriver::RemoveFailed, this, &VelInstaller::showProxyMessage);

    // The password is given to the target printer before any discovery starts.
    m_targetPrinter.setAccessPointPassword(m_apPassword);
    connect(&m_discover, &PrinterDiscover::Discovered, this, &VelInstaller::onDiscovered);
    connect(&m_discover, &PrinterDiscover::SearchEnded, this, &VelInstaller::onDiscoverEnded);

    // The threads start only after every connection is made, so no early signal is missed.
    m_wifiThread->start(QThread::InheritPriority);
    m_driverThread->start(QThread::InheritPriority);
}

VelInstaller::~VelInstaller()
{
    // A request under way (an lpadmin run) finishes first, so no lock is left held.
    for (QThread* thread : {m_wifiThread, m_driverThread}) {
        // Each thread is asked to stop and then joined in turn, the Wi-Fi one first.
        thread->quit();
        thread->wait();
    }
    // Released directly: their thread has ended, and no event loop runs deferred deletions now.
    delete m_driver;
    m_driver = nullptr;
    delete m_wifiHelper;
    m_wifiHelper = nullptr;
    // Its repeat-connect thread is stopped and joined with it, not left running into the
    // process's exit.
    delete m_btProxy;
    m_btProxy = nullptr;
    delete m_ui;
    m_ui = nullptr;
}

void VelInstaller::retranslateUi()
{
    // Also redone from onUpdateStepInfo, which sets the button texts again on every page change.
    setWindowTitle(QTranslate("Printer Driver Tools") + QStringLiteral(" - 1.0"));
    m_ui->btnCancel->setText(QTranslate("Cancel"));
    m_ui->btnContinue->setText(QTranslate("Continue"));
    m_ui->groupBox->setTitle(QTranslate("Please choose"));
    m_ui->radioInstall->setText(QTranslate("Install printer driver"));
    m_ui->radioUninstall->setText(QTranslate("Uninstall printer driver"));
    m_ui->btnRefresh->setText(QTranslate("Refresh"));
    m_ui->labelAttached->setText(QTranslate("How is this printer going to be attached?"));
    m_ui->labelPrinterModel_BT->setText(QTranslate("Printer model"));
    m_ui->labelPrinterModel->setText(QTranslate("Printer model"));
    m_ui->labelWifi->setText(QTranslate("Printer WIFI"));
    m_ui->checkBoxAllUninstall->setText(QTranslate("All Uninstall"));
    m_ui->labelBTPair->setText(QTranslate("Please pair the Bluetooth printer in system preferences."));
}

void VelInstaller::initLanguage()
{
    // Reloads the language list without choosing a language; the choice is made only in the
    // constructor.
    Translate_Init();
    __langList = Translate_GetLangList(__app_id);
}
// --- step table and navigation ---------------------------------------------------------------

void VelInstaller::onUpdateStepInfo(int page)
{
    // The page must exist both in the table and in the stacked widget, or nothing changes.
    if (page < 0 || page >= StepCount || page >= m_ui->stackedWidget->count())
        return;
    m_currentStep = page;
    const StepConfig& row = stepConfigList[page];
    m_ui->labelMain->setText(QTranslate(row.Title));
    // A null or empty subtitle hides the label instead of leaving it blank.
    if (row.SubTitle && *row.SubTitle) {
        m_ui->labelSub->show();
        m_ui->labelSub->setText(QTranslate(row.SubTitle));
    } else {
        m_ui->labelSub->hide();
    }
    if (row.RefreshSlot) {
        m_ui->btnRefresh->show();
        // UniqueConnection keeps a repeated visit from connecting the same slot twice; a page
        // without a refresh slot drops every connection made from the button.
        connect(m_ui->btnRefresh, &QToolButton::clicked, this, row.RefreshSlot, Qt::UniqueConnection);
    } else {
        m_ui->btnRefresh->hide();
        disconnect(m_ui->btnRefresh, nullptr, nullptr, nullptr);
    }
    // Only the home row turns the buttons off.
    m_ui->btnCancel->setVisible(row.ShowNavi);
    m_ui->btnContinue->setVisible(row.ShowNavi);
    m_ui->btnCancel->setText(QTranslate(row.CancelText));
    m_ui->btnContinue->setText(QTranslate(row.ContinueText));
}

void VelInstaller::onCancelClicked()
{
    // On the home page PrevStep is -1, so Cancel does nothing there.
    const StepConfig& row = stepConfigList[m_currentStep];
    if (row.PrevStep >= 0)
        m_ui->stackedWidget->setCurrentIndex(row.PrevStep);
}

void VelInstaller::onContinueClicked()
{
    const StepConfig& row = stepConfigList[m_currentStep];
    const int step = m_currentStep;
    qCDebug(lcInstaller) << "[onContinueClicked] current step:" << step;
    qCDebug(lcInstaller) << "[onContinueClicked] StepConfig: NextStep =" << row.NextStep;
    // A negative result keeps the current page; the operation may have said why.
    const int result = doOperation(static_cast<OperationSteps>(step));
    qCDebug(lcInstaller) << "[onContinueClicked] doOperation result:" << result;
    if (result < 0) {
        qCDebug(lcInstaller) << "[onContinueClicked] Operation failed for step:" << step;
    } else if (row.NextStep == -1) {
        qCDebug(lcInstaller) << "[onContinueClicked] Exiting installer.";
        // close goes through closeEvent, which only hides the window unless forceQuit set the
        // flag.
        close();
    } else if (row.NextStep < -1) {
        qCDebug(lcInstaller) << "[onContinueClicked] Invalid NextStep value:" << row.NextStep;
    } else {
        qCDebug(lcInstaller) << "[onContinueClicked] Switching to page:" << row.NextStep;
        m_ui->stackedWidget->setCurrentIndex(row.NextStep);
    }
}

int VelInstaller::doOperation(OperationSteps step)
{
    switch (step) {
    case StepBTSelect:
        return doBluetoothSelect();
    case StepWIFISelect:
        return doWifiSelect();
    case StepUninstallSelect:
        return doUninstallSelect();
    default:
        // Steps without an operation always succeed with 0.
        return 0;
    }
}

void VelInstaller::showProxyMessage(const QString& msg)
{
    // Messages are dropped while no log view is set.
    if (!m_logView)
        return;
    // Plain text: queue and network names are shown as they are, never read as markup.
    QTextCursor cursor(m_logView->document());
    cursor.movePosition(QTextCursor::End);
    // Each message after the first starts a new block, so no empty line comes first.
    if (!m_logView->document()->isEmpty())
        cursor.insertBlock();
    cursor.insertText(msg);
    // Moving the view's cursor to the end scrolls to the newest line.
    m_logView->moveCursor(QTextCursor::End);
}

void VelInstaller::forceQuit()
{
    qCDebug(lcInstaller) << "forceQuit";
    // The flag lets closeEvent accept this close, unlike a close from the user.
    m_forceQuit = true;
    close();
}

void VelInstaller::closeEvent(QCloseEvent* event)
{
    if (m_forceQuit) {
        event->accept();
        return;
    }
    qCDebug(lcInstaller) << "closeEvent";
    // A user's close only hides the window; the process and its threads keep running.
    hide();
    event->ignore();
}

void VelInstaller::showEvent(QShowEvent* event)
{
    // Each showing starts on the home page with empty device and network lists, before the base
    // class shows the window.
    m_ui->stackedWidget->setCurrentIndex(StepHome);
    m_ui->listWidgetBTDevices->clear();
    m_ui->comboWifi->clear();
    QMainWindow::showEvent(event);
}
