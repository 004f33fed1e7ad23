#include "installer/VelInstaller.h"

#include "installer/ui_VelInstaller.h"

#include "app/services/DriverDefine.h"
#include "app/services/ExecProcess.h"
#include "connect/BluetoothSocketProxy.h"
#include "connect/PrinterDriver.h"
#include "connect/WifiHelper.h"
#include "platform/btsocket/BtSocket.h"
#include "installer/AppTray.h"
#include "proxy/ProxyManager.h"
#include "installer/WindowFit.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QMetaEnum>
#include <QMovie>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QTextCursor>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <stdlib.h>

const char __app_id[] = "Korvani_V1";
LanguageList __langList;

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
constexpr int AddressRole = Qt::UserRole;          // the device address as the scan reported it
constexpr int PairedRole = Qt::UserRole + 1;       // the scan's paired flag
constexpr int DisplayModelRole = Qt::UserRole + 2; // the model shown for the device
constexpr int QueueNameRole = Qt::UserRole;        // uninstall rows: the queue name

const char kFaqIcon[] = ":/Images/FAQ-icon.png";
const char kBluetoothPane[] = "/System/Library/PreferencePanes/Bluetooth.prefPane";
const char kBluetoothSettingsScript[] =
    "tell application \"System Preferences\"\n"
    "    activate\n"
    "    set the current pane to pane id \"com.apple.preferences.Bluetooth\"\n"
    "end tell";
const char kContinueStyle[] = "font-size: 16px;";
const char kContinueDoneStyle[] = "font-size: 16px; background-color: #4A90E2;";

// text as one word for /bin/sh: in single quotes, each single quote closed, escaped and reopened.
QString shellQuoted(const QString& text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// A message box of the window's look; buttons are added by the caller.
QMessageBox* makeBox(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text)
{
    auto* box = new QMessageBox(parent);
    box->setIcon(icon);
    box->setWindowTitle(title);
    box->setText(text);
    return box;
}

// The form's fixed boxes were drawn where a point is one pixel; where a point is more (96 dpi:
// 1.33 pixels) a text may not fit its box. Such a text gets a smaller font, half a point at a
// time down to MinFitPoints (times the factor a window too large for its screen was scaled
// by), until it fits the width its box leaves free: up to the next sibling that begins inside it
// on its row (the model box overlaps its label by design).
constexpr qreal MinFitPoints = 8.0;

void fitText(QWidget* widget, qreal minPoints)
{
    if (!widget || !widget->parentWidget())
        return;
    const QRect box = widget->geometry();
    int free = box.width();
    // Siblings are placed by geometry only in a container without a layout.
    const QList<QWidget*> siblings =
        widget->parentWidget()->layout()
            ? QList<QWidget*>()
            : widget->parentWidget()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget* sibling : siblings) {
        const QRect other = sibling->geometry();
        if (sibling != widget && !sibling->isHidden() && other.left() > box.left()
            && other.left() < box.right() && other.top() < box.bottom() && other.bottom() > box.top())
            free = std::min(free, other.left() - box.left());
    }
    QFont font = widget->font();
    const qreal step = 0.5 * minPoints / MinFitPoints;
    while (widget->sizeHint().width() > free && font.pointSizeF() - step >= minPoints) {
        font.setPointSizeF(font.pointSizeF() - step);
        widget->setFont(font);
    }
}

// The queue name of an uninstall row: its text up to the first " - ".
QString rowQueueName(const QListWidgetItem* item)
{
    const QString text = item->text();
    const int cut = text.indexOf(QLatin1String(" - "));
    return cut < 0 ? text : text.left(cut);
}
} // namespace

VelInstaller::VelInstaller(QWidget* parent) : QMainWindow(parent), m_ui(new Ui_VelInstallerClass)
{
    qDebug() << ">>> VelInstaller start...";
    m_ui->setupUi(this);
    const QSize formSize = size();
    setWindowFlags(windowFlags() & ~Qt::MSWindowsFixedSizeDialogHint & ~Qt::WindowContextHelpButtonHint);
    setWindowIcon(QIcon(QStringLiteral(":/Images/velproxyprint.png")));

    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect screenRect = screen ? screen->geometry() : QRect();
    qDebug() << "Screen width:" << screenRect.width();

    const QString systemLanguage = SystemLanguage();
    qDebug() << "Language:" << systemLanguage;
    Translate_Init();
    __langList = Translate_GetLangList(__app_id);
    if (!__langList.empty() && systemLanguage.left(2) == QLatin1String("zh")) {
        const std::string lang = __langList.front()->lang;
        Translate_SetLang(__app_id, lang);
        qDebug() << "Select language: " << QString::fromStdString(lang);
    }
    retranslateUi();

    if (screenRect.width() > 1920) {
        const float rate = static_cast<float>(screenRect.width()) / 1920.0f;
        qDebug() << "Screen rate:" << rate;
        const int newWidth = static_cast<int>(width() * rate);
        const int newHeight = static_cast<int>(height() * rate);
        setGeometry((screenRect.width() - newWidth) / 2, (screenRect.height() - newHeight) / 2, newWidth,
                    newHeight);
    }
    // Cancel and Continue must be on the screen: a window that cannot be resized shrinks whole
    // where it does not fit.
    const qreal scale = windowfit::fitToScreen(this, formSize, screen);
    setFixedSize(size());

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
    connect(m_ui->listWidgetBTDevices, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
        if (item->checkState() != Qt::Checked)
            return;
        QListWidget* list = m_ui->listWidgetBTDevices;
        onBtListClicked(list->model()->index(list->row(item), 0));
        for (int i = 0; i < list->count(); ++i) {
            if (list->item(i) != item)
                list->item(i)->setCheckState(Qt::Unchecked);
        }
    });
    connect(m_ui->listWidgetBTDevices, &QListWidget::doubleClicked, this,
            &VelInstaller::onBtListDoubleClicked);
    connect(m_ui->toolButtonBTConfig, &QToolButton::clicked, this, [this] {
        // Not waited for: the tool starts the settings detached and ends at once; only its
        // failure is told, when it comes.
        auto* opener = new QProcess(this);
        connect(opener, &QProcess::errorOccurred, this, [this, opener](QProcess::ProcessError error) {
            if (error != QProcess::FailedToStart)
                return;
            qWarning().noquote() << "The Bluetooth settings could not be opened:" << opener->errorString();
            opener->deleteLater();
            explainBluetoothSettings();
        });
        connect(opener, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
                [this, opener](int code, QProcess::ExitStatus status) {
                    const QString reason = QString::fromLocal8Bit(opener->readAllStandardError()).trimmed();
                    opener->deleteLater();
                    if (status == QProcess::NormalExit && code == 0)
                        return;
                    qWarning().noquote() << "The Bluetooth settings could not be opened, osascript result"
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
    m_ui->comboPrinterModel->addItems(DriverDefine::GetModels());
    m_ui->comboPrinterModel_BT->clear();
    m_ui->comboPrinterModel_BT->addItems(DriverDefine::GetModels());

    if (m_ui->stackedWidget->currentIndex() == StepHome)
        onUpdateStepInfo(StepHome);
    else
        m_ui->stackedWidget->setCurrentIndex(StepHome);

    m_wifiHelper = new WifiHelper(nullptr);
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
    connect(m_driver, &PrinterDriver::AddPrinterSuccess, this, [this](const QString&) { onInstallDone(); });
    // Installs that left no queue and queues that outlived their removal say so in the pane.
    connect(m_driver, &PrinterDriver::InstallFailed, this, &VelInstaller::showProxyMessage);
    connect(m_driver, &PrinterDriver::InstallFailed, this, [this](const QString&) {
        // A queue refused after its success line is gone again: Continue is not "done" any more.
        m_ui->btnContinue->setStyleSheet(QString::fromLatin1(kContinueStyle));
    });
    connect(m_driver, &PrinterDriver::RemoveFailed, this, &VelInstaller::showProxyMessage);

    m_targetPrinter.setAccessPointPassword(m_apPassword);
    connect(&m_discover, &PrinterDiscover::Discovered, this, &VelInstaller::onDiscovered);
    connect(&m_discover, &PrinterDiscover::SearchEnded, this, &VelInstaller::onDiscoverEnded);

    m_wifiThread->start(QThread::InheritPriority);
    m_driverThread->start(QThread::InheritPriority);
}

VelInstaller::~VelInstaller()
{
    // A request under way (an lpadmin run) finishes first, so no lock is left held.
    for (QThread* thread : {m_wifiThread, m_driverThread}) {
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
    Translate_Init();
    __langList = Translate_GetLangList(__app_id);
}

// --- step table and navigation ---------------------------------------------------------------

void VelInstaller::onUpdateStepInfo(int page)
{
    if (page < 0 || page >= StepCount || page >= m_ui->stackedWidget->count())
        return;
    m_currentStep = page;
    const StepConfig& row = stepConfigList[page];
    m_ui->labelMain->setText(QTranslate(row.Title));
    if (row.SubTitle && *row.SubTitle) {
        m_ui->labelSub->show();
        m_ui->labelSub->setText(QTranslate(row.SubTitle));
    } else {
        m_ui->labelSub->hide();
    }
    if (row.RefreshSlot) {
        m_ui->btnRefresh->show();
        connect(m_ui->btnRefresh, &QToolButton::clicked, this, row.RefreshSlot, Qt::UniqueConnection);
    } else {
        m_ui->btnRefresh->hide();
        disconnect(m_ui->btnRefresh, nullptr, nullptr, nullptr);
    }
    m_ui->btnCancel->setVisible(row.ShowNavi);
    m_ui->btnContinue->setVisible(row.ShowNavi);
    m_ui->btnCancel->setText(QTranslate(row.CancelText));
    m_ui->btnContinue->setText(QTranslate(row.ContinueText));
}

void VelInstaller::onCancelClicked()
{
    const StepConfig& row = stepConfigList[m_currentStep];
    if (row.PrevStep >= 0)
        m_ui->stackedWidget->setCurrentIndex(row.PrevStep);
}

void VelInstaller::onContinueClicked()
{
    const StepConfig& row = stepConfigList[m_currentStep];
    const int step = m_currentStep;
    qDebug() << "[onContinueClicked] current step:" << step;
    qDebug() << "[onContinueClicked] StepConfig: NextStep =" << row.NextStep;
    const int result = doOperation(static_cast<OperationSteps>(step));
    qDebug() << "[onContinueClicked] doOperation result:" << result;
    if (result < 0) {
        qDebug() << "[onContinueClicked] Operation failed for step:" << step;
    } else if (row.NextStep == -1) {
        qDebug() << "[onContinueClicked] Exiting installer.";
        close();
    } else if (row.NextStep < -1) {
        qDebug() << "[onContinueClicked] Invalid NextStep value:" << row.NextStep;
    } else {
        qDebug() << "[onContinueClicked] Switching to page:" << row.NextStep;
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
        return 0;
    }
}

void VelInstaller::showProxyMessage(const QString& msg)
{
    if (!m_logView)
        return;
    // Plain text: queue and network names are shown as they are, never read as markup.
    QTextCursor cursor(m_logView->document());
    cursor.movePosition(QTextCursor::End);
    if (!m_logView->document()->isEmpty())
        cursor.insertBlock();
    cursor.insertText(msg);
    m_logView->moveCursor(QTextCursor::End);
}

void VelInstaller::forceQuit()
{
    qDebug() << "forceQuit";
    m_forceQuit = true;
    close();
}

void VelInstaller::closeEvent(QCloseEvent* event)
{
    if (m_forceQuit) {
        event->accept();
        return;
    }
    qDebug() << "closeEvent";
    hide();
    event->ignore();
}

void VelInstaller::showEvent(QShowEvent* event)
{
    m_ui->stackedWidget->setCurrentIndex(StepHome);
    m_ui->listWidgetBTDevices->clear();
    m_ui->comboWifi->clear();
    QMainWindow::showEvent(event);
}

// --- Bluetooth install road --------------------------------------------------------------------

bool VelInstaller::askBluetoothSettings()
{
    QMessageBox* box = makeBox(this, QMessageBox::Question, QTranslate("Bluetooth Settings"),
                               QTranslate("Unable to search for printer, please open Bluetooth settings."));
    QPushButton* settings = box->addButton(QTranslate("Go to Settings"), QMessageBox::YesRole);
    box->addButton(QTranslate("Cancel"), QMessageBox::NoRole);
    box->exec();
    const bool goToSettings = box->clickedButton() == settings;
    delete box;
    return goToSettings;
}

void VelInstaller::openBluetoothPane()
{
    ExecProcess runner;
    QStringList output;
    QString error;
    const int r =
        runner.SyncExec(QStringLiteral("open"), {QString::fromLatin1(kBluetoothPane)}, output, false, &error);
    if (r == 0)
        return;
    // Without a settings program nothing would open at all: say what to use instead.
    qWarning().noquote() << "The Bluetooth settings could not be opened, open result" << r << error.trimmed();
    explainBluetoothSettings();
}

void VelInstaller::explainBluetoothSettings()
{
    const char* what = "The Bluetooth settings could not be opened. Please install blueman or "
                       "gnome-control-center, or use bluetoothctl in a terminal.";
    QMessageBox* box = makeBox(this, QMessageBox::Warning, QTranslate("Bluetooth Settings"), QTranslate(what));
    box->addButton(QTranslate("OK"), QMessageBox::AcceptRole);
    box->exec();
    delete box;
}

void VelInstaller::onInstallDriverClicked()
{
    m_ui->btnContinue->setStyleSheet(QString::fromLatin1(kContinueStyle));
    m_ui->listWidgetBTDevices->clear();
    ProxyManager::Instance()->UpdateProxyConfig();

    if (!DriverDefine::IsDriverInstalled()) {
        QMessageBox* box = makeBox(
            this, QMessageBox::Information, QTranslate("Install Printer Driver"),
            QTranslate(
                "This is the first time running and requires authorization to install the printer driver."));
        box->addButton(QTranslate("OK"), QMessageBox::YesRole);
        box->exec();
        delete box;

        const QString package = QCoreApplication::applicationDirPath()
                                + QStringLiteral("/../Resources/prt.lomvard.drv_1.1_sign.pkg");
        const QString command =
            QStringLiteral("installer -pkg %1 -target / -dumplog").arg(shellQuoted(package));
        if (sudoProcessWithWaitingDialog(command, this) != 0)
            return;
    }

    if (btAdapterPoweredOn()) {
        m_ui->stackedWidget->setCurrentIndex(StepBTSelect);
        onRefreshBluetoothList();
        return;
    }
    // The box offers the settings; it opens them as the connection-type page's box does.
    if (askBluetoothSettings())
        openBluetoothPane();
}

void VelInstaller::onBtnBtClicked()
{
    if (btAdapterPoweredOn()) {
        m_ui->stackedWidget->setCurrentIndex(StepBTSelect);
        return;
    }
    if (askBluetoothSettings())
        openBluetoothPane();
}

void VelInstaller::onRefreshBluetoothList()
{
    ProxyManager::Instance()->UpdateProxyConfig();
    m_ui->listWidgetBTDevices->clear();
    emit m_btProxy->Scan();
    showScanGif();
}

void VelInstaller::showScanGif()
{
    hideScanGif();
    m_scanDialog = new QDialog(this);
    QFont font;
    font.setFamily(QStringLiteral("Cambria"));
    font.setPointSize(16);
    m_scanDialog->setFont(font);
    m_scanDialog->setGeometry(100, 100, 160, 160);
    m_scanDialog->setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    m_scanDialog->setWindowTitle(QTranslate("Scan ..."));
    const QPoint centre = rect().center() - QPoint(m_scanDialog->width() / 2, m_scanDialog->height() / 2);
    m_scanDialog->move(mapToGlobal(centre));

    auto* label = new QLabel(m_scanDialog);
    label->setGeometry(10, 5, 140, 140);
    auto* stop = new QToolButton(m_scanDialog);
    stop->setGeometry(50, 120, 60, 30);
    stop->setText(QTranslate("Stop"));
    connect(stop, &QToolButton::clicked, this, [this] { hideScanGif(); });
    auto* movie = new QMovie(QStringLiteral(":/Images/wifi02.gif"), QByteArray(), m_scanDialog);
    movie->setScaledSize(QSize(140, 140));
    label->setMovie(movie);
    movie->start();

    // The dialog may be gone when exec returns (Stop, or the scan's end).
    QPointer<QDialog> dialog(m_scanDialog);
    dialog->exec();
}

void VelInstaller::hideScanGif()
{
    if (!m_scanDialog)
        return;
    m_scanDialog->close();
    m_scanDialog->deleteLater();
    m_scanDialog = nullptr;
}

void VelInstaller::onBtScanStarted()
{
    qDebug() << "onBtScanStarted";
    m_ui->listWidgetBTDevices->clear();
}

void VelInstaller::onBtScanFinished()
{
    qDebug() << "onBtScanFinished";
    hideScanGif();
    m_ui->btnCancel->setEnabled(true);
    m_ui->btnContinue->setEnabled(true);
}

void VelInstaller::onBtDeviceDiscovered(const QString& btName, const QString& btAddress, bool isPaired)
{
    if (m_ui->checkBoxBTFilter->isChecked() && !DriverDefine::IsSuppportModel(btName))
        return;

    const QString displayModel = DriverDefine::GetDisplayModel(btName);
    auto* item = new QListWidgetItem(m_ui->listWidgetBTDevices);
    item->setData(AddressRole, btAddress);
    item->setData(DisplayModelRole, displayModel);
    item->setData(PairedRole, isPaired);

    QString icon = DriverDefine::GetDriverIcon(btName);
    if (icon.isEmpty())
        icon = QString::fromLatin1(kFaqIcon);

    const int state = ProxyManager::Instance()->IsInstalled(btAddress);
    if (state == 2) {
        qDebug() << btAddress << " The printer driver is already installed....";
        item->setText(displayModel + QStringLiteral("\r\n") + QTranslate("Connected"));
        item->setFlags(Qt::ItemIsSelectable);
    } else {
        item->setText(displayModel + QStringLiteral("\r\n") + QTranslate("Not Connected - ") + btAddress);
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    }
    item->setIcon(QIcon(icon));
    item->setCheckState(Qt::Unchecked);
    m_ui->listWidgetBTDevices->addItem(item);

    if (state == 1) {
        qDebug() << "========= Installed but missing from system ==========="
                 << btQueueName(displayModel, btAddress);
        askRestart();
    }
}

void VelInstaller::askRestart()
{
    // Several proxied printers may have lost their queue: one question, one restart.
    if (m_restartAsked)
        return;
    m_restartAsked = true;
    hideScanGif();
    QMessageBox box(m_ui->listWidgetBTDevices);
    box.setWindowTitle(QTranslate("The app needs to be restarted"));
    box.setText(QTranslate(
        "The system printer has been removed. A restart is required to continue the installation."));
    box.setStandardButtons(QMessageBox::Yes);
    box.setDefaultButton(QMessageBox::Yes);
    if (box.exec() == QMessageBox::Yes)
        restartAfterExit();
}

void VelInstaller::restartAfterExit()
{
    // The new instance must find this one gone, or it would hand its argument over and end:
    // a waiter starts it with this start's own arguments once this process has ended.
    static const char waiter[] = "i=0\n"
                                 "while kill -0 \"$1\" 2>/dev/null && [ \"$i\" -lt 600 ]; do\n"
                                 "  sleep 0.2; i=$((i + 1))\n"
                                 "done\n"
                                 "shift\n"
                                 "exec \"$@\"";
    QStringList args{QStringLiteral("-c"), QString::fromLatin1(waiter), QStringLiteral("sh"),
                     QString::number(QCoreApplication::applicationPid()),
                     QCoreApplication::applicationFilePath()};
    args += QCoreApplication::arguments().mid(1);
    qDebug() << "Restart after exit:" << args.mid(4);
    if (!QProcess::startDetached(QStringLiteral("/bin/sh"), args))
        qWarning() << "The restart could not be arranged";
    // The program's own quit: it also ends a start-up still pausing between its bridges, whose
    // local event loop would swallow a plain quit of the event loop.
    AppTray::Instance()->Quit();
}

void VelInstaller::onBtListClicked(const QModelIndex& index)
{
    const QString model = index.data(DisplayModelRole).toString();
    const int found = m_ui->comboPrinterModel_BT->findText(model, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (found >= 0)
        m_ui->comboPrinterModel_BT->setCurrentIndex(found);
}

void VelInstaller::onBtListDoubleClicked(const QModelIndex& index)
{
    QListWidgetItem* item = m_ui->listWidgetBTDevices->item(index.row());
    if (!item)
        return;
    item->setCheckState(item->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
    onBtListClicked(index);
}

QMap<QString, QString> VelInstaller::getBluetoothDeviceMap()
{
    QProcess process;
    process.start(QStringLiteral("system_profiler"), {QStringLiteral("SPBluetoothDataType")},
                  QIODevice::ReadWrite);
    process.closeWriteChannel();
    if (!process.waitForFinished(ExecProcess::TimeoutMs) && process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(ExecProcess::TimeoutMs);
    }
    const QString text = QString::fromUtf8(process.readAllStandardOutput());

    QMap<QString, QString> map;
    QString pending;
    static const char* const notDevice[] = {
        "Controller", "Connected:", "Not Connected:", "Address:", "Vendor", "Product"};
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        bool device = line.endsWith(QLatin1Char(':')) && !line.startsWith(QLatin1String("Bluetooth"));
        for (const char* word : notDevice)
            device = device && !line.contains(QLatin1String(word));
        if (device)
            pending = line.left(line.size() - 1).trimmed();
        if (line.startsWith(QLatin1String("Address:"))) {
            const QString address = line.mid(line.indexOf(QLatin1Char(':')) + 1).trimmed();
            if (!pending.isEmpty()) {
                map.insert(address, pending);
                pending.clear();
            }
        }
    }
    return map;
}

int VelInstaller::doBluetoothSelect()
{
    QListWidgetItem* chosen = nullptr;
    for (int i = 0; i < m_ui->listWidgetBTDevices->count() && !chosen; ++i) {
        if (m_ui->listWidgetBTDevices->item(i)->checkState() == Qt::Checked)
            chosen = m_ui->listWidgetBTDevices->item(i);
    }
    if (!chosen) {
        QMessageBox::warning(this, QTranslate("Choose"),
                             QTranslate("Please choose a bluetooth printer to install"));
        return -1;
    }
    m_model = m_ui->comboPrinterModel_BT->currentText();
    const QString address = chosen->data(AddressRole).toString();

    const QMap<QString, QString> paired = getBluetoothDeviceMap();
    const QString key = address.toUpper().replace(QLatin1Char('-'), QLatin1Char(':'));
    if (paired.contains(key))
        qDebug() << "Address exists:" << key << "Name:" << paired.value(key);
    else
        qDebug() << "Address no exists:" << key << "Name:" << QString();
    if (!paired.contains(key)) {
        QMessageBox::warning(this, QTranslate("Choose"),
                             QTranslate("Bluetooth is not paired, please go to system settings to pair."));
        return -1;
    }

    m_logView = m_ui->textBrowser;
    m_logView->clear();
    showProxyMessage(QTranslate("Bluetooth connect to %1 ...").arg(address));
    m_btVerified = false;
    m_btInstallRequested = false;
    m_btProxy->doConnectTo(address);
    return 0;
}

void VelInstaller::onBtStateChanged(QBluetoothSocket::SocketState state)
{
    qDebug() << "onBtStateChanged:" << state;
    m_btState = state;
    const char* name = QMetaEnum::fromType<QBluetoothSocket::SocketState>().valueToKey(state);
    showProxyMessage(QTranslate("Bluetooth socket state: ") + QString::fromLatin1(name ? name : ""));
    if (m_btVerified)
        return;
    if (state == QBluetoothSocket::ConnectingState)
        m_btProxy->exConnectTo();
    else if (state == QBluetoothSocket::UnconnectedState)
        QTimer::singleShot(m_unconnectedCheckMs, this, [this] { unconnectedCheck(); });
}

bool VelInstaller::onBluetoothRoad(int page)
{
    return page == StepBTSelect || page == StepBTConnect;
}

void VelInstaller::unconnectedCheck()
{
    if (m_btState != QBluetoothSocket::UnconnectedState || m_btVerified)
        return;
    // Only for the user who is following the link: not for a hidden window or another road,
    // and one box however many checks come due.
    if (!isVisible() || !onBluetoothRoad(m_currentStep) || m_failBox)
        return;
    m_failBox = makeBox(this, QMessageBox::Warning, QStringLiteral("Fail"),
                        QStringLiteral("Unable to connect to the target Bluetooth printer."));
    m_failBox->setStandardButtons(QMessageBox::Ok);
    // Closing the box must never end the program, even if the window was hidden meanwhile.
    m_failBox->setAttribute(Qt::WA_QuitOnClose, false);
    m_failBox->exec();
    delete m_failBox.data();
    if (isVisible() && onBluetoothRoad(m_currentStep))
        m_ui->stackedWidget->setCurrentIndex(StepBTSelect);
}

void VelInstaller::onBtVerified(QString btAddress, bool result)
{
    m_ui->listWidgetBTDevices->clear();
    qDebug() << btAddress << " onBtVerified!";
    if (!result) {
        showProxyMessage(QTranslate("Printer model query failed or the device did not respond as expected."));
        showProxyMessage(btAddress + QTranslate(" not a known Printer!"));
        return;
    }
    m_btVerified = true;
    const QString name = btQueueName(m_model, btAddress);
    showProxyMessage(QTranslate("Printer bluetooth connected!"));
    // One queue per link: a later answer on the same link asks for nothing more.
    if (m_btInstallRequested)
        return;
    showProxyMessage(QTranslate("Install printer ... ") + name);
    if (m_driver) {
        m_btInstallRequested = true;
        emit m_driver->InstallBt(name, m_model, btAddress);
    } else {
        qWarning() << "m_driver is nullptr!";
    }
}

void VelInstaller::onBtError(QBluetoothSocket::SocketError error)
{
    Q_UNUSED(error)
    showProxyMessage(QTranslate("Bluetooth socket error"));
    m_ui->stackedWidget->setCurrentIndex(StepBTSelect);
}

void VelInstaller::onBtDisconnected() {}

void VelInstaller::onInstallDone()
{
    qDebug() << "change btn background color";
    m_ui->btnContinue->setStyleSheet(QString::fromLatin1(kContinueDoneStyle));
    m_btProxy->CloseBtSocket();
}

QString VelInstaller::btQueueName(const QString& model, const QString& address) const
{
    // The last six hex digits of the address, whichever separators the scan wrote.
    QString digits = address;
    digits.remove(QLatin1Char(':'));
    digits.remove(QLatin1Char('-'));
    return model + QStringLiteral("_BT_") + digits.right(6).toUpper();
}

// --- uninstall road ----------------------------------------------------------------------------

void VelInstaller::onUninstallDriverClicked()
{
    m_ui->listWidgetDriverList->clear();
    m_ui->btnContinue->setStyleSheet(QString::fromLatin1(kContinueStyle));
    for (const PrinterInfo& printer : m_driver->GetMOPrinters()) {
        auto* item = new QListWidgetItem(m_ui->listWidgetDriverList);
        item->setData(QueueNameRole, printer.name);
        item->setText(printer.name + QStringLiteral(" - ") + printer.makeAndModel);
        const QString icon = DriverDefine::GetDriverIcon(printer.makeAndModel);
        if (!icon.isEmpty())
            item->setIcon(QIcon(icon));
        item->setCheckState(Qt::Unchecked);
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    }
    // A ticked All Uninstall box still means every row.
    if (m_ui->checkBoxAllUninstall->isChecked())
        onCheckAllUninstall(Qt::Checked);
    m_ui->stackedWidget->setCurrentIndex(StepUninstallSelect);
}

void VelInstaller::onCheckAllUninstall(int state)
{
    QListWidget* list = m_ui->listWidgetDriverList;
    for (int i = 0; i < list->count(); ++i)
        list->item(i)->setCheckState(static_cast<Qt::CheckState>(state));
    list->setEnabled(state != Qt::Checked);
}

void VelInstaller::onUninstallDriverDoubleClicked(const QModelIndex& index)
{
    QListWidgetItem* item = m_ui->listWidgetDriverList->item(index.row());
    if (item)
        item->setCheckState(item->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
}

int VelInstaller::doUninstallSelect()
{
    const bool everything = m_ui->checkBoxAllUninstall->isChecked();
    QStringList names;
    QListWidget* list = m_ui->listWidgetDriverList;
    for (int i = 0; i < list->count(); ++i) {
        // Everything means every queue, whatever the rows' boxes show.
        if (everything || list->item(i)->checkState() == Qt::Checked)
            names << rowQueueName(list->item(i));
    }
    for (const QString& name : names)
        qDebug() << "printerName :" << name;

    auto confirm = [this](const char* first, const char* second) {
        QMessageBox* box = makeBox(this, QMessageBox::Question, QTranslate("Uninstall confirmation"),
                                   QTranslate(first) + QStringLiteral("\r\n") + QTranslate(second));
        QPushButton* yes = box->addButton(QTranslate("Yes"), QMessageBox::YesRole);
        box->addButton(QTranslate("No"), QMessageBox::NoRole);
        box->exec();
        const bool confirmed = box->clickedButton() == yes;
        delete box;
        return confirmed;
    };

    if (everything) {
        if (m_uninstallingSelf)
            return -1;
        if (confirm("Are you sure to uninstall all printers", "and uninstall this tool?")) {
            m_uninstallingSelf = true;
            m_ui->stackedWidget->setCurrentIndex(StepUninstallProcess);
            m_logView = m_ui->textBrowserUninstall;
            m_logView->clear();
            showProxyMessage(QTranslate("Uninstalling, please wait a moment ..."));
            qDebug() << "RemovePrinters list :" << names;
            emit m_driver->RemovePrinters(names);
            afterRemovals();
        }
        return -1;
    }
    if (names.isEmpty()) {
        QMessageBox::warning(this, QTranslate("Choose"),
                             QTranslate("Please choose the printer to be uninstall"));
        return -1;
    }
    if (!confirm("Please ensure thie printer drive is disconnected",
                 "or turn off before to uninstall the driver.")) {
        m_ui->stackedWidget->setCurrentIndex(StepHome);
        return -1;
    }
    m_logView = m_ui->textBrowserUninstall;
    m_logView->clear();
    showProxyMessage(QTranslate("Uninstalling, please wait a moment ..."));
    emit m_driver->RemovePrinters(names);
    m_ui->listWidgetDriverList->clear();
    return 0;
}

void VelInstaller::afterRemovals()
{
    // Requests run on the queue manager's thread one after another: this one runs once the
    // removals asked for just before have ended, and their messages are already on their way.
    QPointer<VelInstaller> self(this);
    QMetaObject::invokeMethod(
        m_driver,
        [self] {
            if (self)
                QMetaObject::invokeMethod(self.data(), &VelInstaller::checkAndUninstallSelf,
                                          Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void VelInstaller::checkAndUninstallSelf()
{
    const QString source =
        QCoreApplication::applicationDirPath() + QStringLiteral("/../Resources/uninstall_lomvard.sh");
    // The script runs with administrator rights: its copy lies in a folder of its own that
    // only this user can enter, made for this run, never at a name another user could plant.
    QByteArray folderTemplate =
        QFile::encodeName(QDir::tempPath() + QStringLiteral("/velproxyprint-uninstall-XXXXXX"));
    if (!mkdtemp(folderTemplate.data())) {
        qWarning() << "No private folder for the uninstall script:" << strerror(errno);
        showProxyMessage(
            QTranslate("The uninstall script could not be copied; this tool was not uninstalled."));
        m_uninstallingSelf = false;
        return;
    }
    const QString folder = QFile::decodeName(folderTemplate);
    const QString copy = folder + QStringLiteral("/delete_me.sh");
    qDebug() << "cp:" << source << "to" << copy;

    ExecProcess runner;
    QStringList output;
    const int copied = runner.SyncExec(QStringLiteral("cp"), {source, copy}, output);
    const QFileInfo sourceInfo(source), copyInfo(copy);
    if (copied != 0 || !sourceInfo.isFile() || !copyInfo.isFile() || copyInfo.isSymLink()
        || copyInfo.size() != sourceInfo.size()) {
        qWarning() << "Uninstall script not copied, cp result" << copied;
        showProxyMessage(
            QTranslate("The uninstall script could not be copied; this tool was not uninstalled."));
        QDir(folder).removeRecursively();
        m_uninstallingSelf = false;
        return;
    }
    QTimer::singleShot(m_uninstallDelayMs, this, [this, copy] { runUninstallScript(copy); });
}

void VelInstaller::runUninstallScript(const QString& copyPath)
{
    const QString command = QStringLiteral("bash ") + shellQuoted(copyPath);
    if (!startScriptWithSudo(command)) {
        showProxyMessage(
            QTranslate("The uninstall script could not be started; this tool was not uninstalled."));
        QDir(QFileInfo(copyPath).path()).removeRecursively();
        m_uninstallingSelf = false;
        return;
    }
    AppTray::Instance()->Quit();
}

// --- Wi-Fi install road ------------------------------------------------------------------------
// Reached from the connection-type page, whose Wi-Fi button the constructor hides. Progress
// lines are shown as written unless marked translated.

void VelInstaller::setAccessPointPassword(const QString& password)
{
    m_apPassword = password;
    m_targetPrinter.setAccessPointPassword(password);
}

void VelInstaller::setDiscoveryBroadcastAddress(const QHostAddress& address)
{
    m_discover.setBroadcastAddress(address);
}

static_assert(VelInstaller::WifiTiming{}.joinSettleMs == WifiHelper::JoinSettleMs,
              "the road's default join pause is the join worker's own");

void VelInstaller::setWifiTiming(const WifiTiming& timing)
{
    m_wifiTiming = timing;
    // The join worker reads its pause atomically on its own thread.
    m_wifiHelper->setJoinSettleMs(timing.joinSettleMs);
    m_targetPrinter.setTiming(timing.session);
    m_discover.setRequestInterval(timing.discoveryIntervalMs);
    m_discover.setSearchLimit(timing.discoveryLimitMs);
}

void VelInstaller::onBtnWifiClicked()
{
    m_ui->stackedWidget->setCurrentIndex(StepWIFISelect);
}

void VelInstaller::onRefreshWifiList()
{
    m_ui->comboWifi->clear();
    m_homeSsid.clear();
    m_ui->CurrentWifi->setText(m_homeSsid);
    emit m_wifiHelper->Scan();
    showScanGif();
}

void VelInstaller::onWifiScanStarted()
{
    m_ui->comboWifi->clear();
}

void VelInstaller::onWifiDeviceDiscovered(const QString& wifiName, const QString& wifiAddress)
{
    Q_UNUSED(wifiAddress)
    m_ui->comboWifi->addItem(DriverDefine::GetDisplayModel(wifiName), wifiName);
}

void VelInstaller::onWifiScanFinished()
{
    hideScanGif();
    m_homeSsid = m_wifiHelper->CurrentWifi();
    m_ui->CurrentWifi->setText(m_homeSsid);
}

void VelInstaller::onWifiTextChanged(const QString& wifiName)
{
    QString ssid = m_ui->comboWifi->currentData().toString();
    if (ssid.isEmpty())
        ssid = wifiName;
    const int found = m_ui->comboPrinterModel->findText(DriverDefine::GetDisplayModel(ssid),
                                                        Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (found >= 0)
        m_ui->comboPrinterModel->setCurrentIndex(found);
}

int VelInstaller::doWifiSelect()
{
    if (m_wifiRoadRunning)
        return -1;
    if (m_homeSsid.isEmpty()) {
        QMessageBox::warning(this, QTranslate("Choose"),
                             QTranslate("To configure the printer network, please connect one WIFI first."));
        return -1;
    }
    if (m_ui->comboPrinterModel->currentIndex() < 0 || m_ui->comboWifi->currentIndex() < 0) {
        QMessageBox::warning(this, QTranslate("Choose"),
                             QTranslate("Please choose printer model/wifi/password"));
        return -1;
    }
    m_model = m_ui->comboPrinterModel->currentText();
    QString ssid = m_ui->comboWifi->currentData().toString();
    if (ssid.isEmpty())
        ssid = m_ui->comboWifi->currentText();
    m_homePassword = m_ui->lineEditWifiPassword2->text();
    // Checked before the computer leaves its network: the printer's command cannot carry them.
    if (!TargetPrinter::IsSendableText(m_homeSsid) || !TargetPrinter::IsSendableText(m_homePassword)) {
        QMessageBox::warning(
            this, QTranslate("Choose"),
            QTranslate("The WIFI name or password holds a double quote or a control character, "
                       "which the printer cannot take."));
        return -1;
    }

    m_targetPrinter.setHomePassword(m_homePassword);
    m_logView = m_ui->textBrowserWIFI;
    m_logView->clear();
    showProxyMessage(QTranslate("Connect to %1 ...").arg(ssid));
    m_wifiPhase = 0;
    m_wifiReturning = false;
    m_printerStaMac.clear();
    m_printerStaIp.clear();
    setWifiRoadRunning(true);
    emit m_wifiHelper->ConnectTo(ssid, m_apPassword);
    return 0;
}

void VelInstaller::setWifiRoadRunning(bool running)
{
    m_wifiRoadRunning = running;
    for (QWidget* button :
         std::initializer_list<QWidget*>{m_ui->btnContinue, m_ui->btnCancel, m_ui->btnRefresh})
        button->setEnabled(!running);
}

QString VelInstaller::wifiQueueName(const QString& mac) const
{
    QString digits = mac;
    digits.remove(QLatin1Char(':'));
    return m_model + QStringLiteral("_WF_") + digits.right(6).toUpper();
}

void VelInstaller::onWifiConnected(const QString& ssid, const QString& localIp, const QString& gatewayIp)
{
    qDebug() << ssid << "... Connected";
    if (!m_wifiRoadRunning)
        return;
    if (m_wifiReturning) {
        showProxyMessage(QStringLiteral("%1 connected.").arg(ssid));
        m_wifiReturning = false;
        setWifiRoadRunning(false);
        return;
    }
    if (m_wifiPhase == 0) {
        showProxyMessage(QStringLiteral("%1 connected.").arg(ssid));
        configurePrinter(gatewayIp);
    } else {
        findPrinter(localIp);
    }
}

void VelInstaller::onWifiConnectFailed(const QString& ssid)
{
    if (!m_wifiRoadRunning)
        return;
    showProxyMessage(ssid + QStringLiteral(" connect fail!"));
    // Joining the printer's access point failed: the computer may be on no network now.
    if (m_wifiPhase == 0 && !m_wifiReturning) {
        returnHome();
        return;
    }
    m_wifiReturning = false;
    setWifiRoadRunning(false);
}

void VelInstaller::returnHome()
{
    m_targetPrinter.Close();
    m_wifiReturning = true;
    const QString home = m_wifiHelper->CurrentWifi();
    showProxyMessage(QStringLiteral("Restore WIFI to ") + home);
    emit m_wifiHelper->ConnectTo(home, m_homePassword);
}

void VelInstaller::configurePrinter(const QString& gatewayIp)
{
    QThread::msleep(static_cast<unsigned long>(m_wifiTiming.accessPointPauseMs));
    if (!m_targetPrinter.Open(gatewayIp)) {
        showProxyMessage(gatewayIp + QStringLiteral(" - connect fail or not a MO Printer!"));
        returnHome();
        return;
    }
    showProxyMessage(QStringLiteral("Config wifi ..."));
    m_targetPrinter.doGetAllConfig();
    QCoreApplication::processEvents();
    m_printerStaMac = m_targetPrinter.WifiStaAddress();
    if (m_printerStaMac.isEmpty()) {
        // It names the queue: anything but a MAC is refused as a failed session is.
        const QString reported = m_targetPrinter.Property(QStringLiteral("STA MAC"));
        if (!reported.isEmpty())
            qWarning() << "Station MAC refused, not 12 hex digits:" << m_targetPrinter.ForLog(reported);
        showProxyMessage(QStringLiteral("Get printer config fail!"));
        returnHome();
        return;
    }
    // The road must not wait for a reboot that was never asked for.
    switch (m_targetPrinter.doConfigWifi(m_homeSsid, m_homePassword)) {
    case TargetPrinter::ConfigResult::Sent:
        break;
    case TargetPrinter::ConfigResult::Refused:
        showProxyMessage(
            QStringLiteral("Config wifi refused: the WIFI name or password holds a double quote or a "
                           "control character."));
        returnHome();
        return;
    case TargetPrinter::ConfigResult::NotSent:
        showProxyMessage(QStringLiteral("Config wifi fail!"));
        returnHome();
        return;
    }
    showProxyMessage(QStringLiteral("Reboot printer and wait for ...") + m_printerStaMac);
    m_targetPrinter.Close();
    for (int round = 0; round < m_wifiTiming.rebootWaitRounds; ++round) {
        QCoreApplication::processEvents();
        QThread::msleep(RebootWaitRoundMs);
    }
    if (!m_targetPrinter.Open(gatewayIp)) {
        showProxyMessage(gatewayIp + QStringLiteral(", reconnect fail!"));
        returnHome();
        return;
    }
    QCoreApplication::processEvents();
    m_targetPrinter.doGetAllConfig();
    m_printerStaIp = m_targetPrinter.WifiStaIP();
    showProxyMessage(QStringLiteral("Printer STA Wifi IP:") + m_printerStaIp);
    // It goes into the queue's address: only a printer's address on a network counts, in its
    // canonical form. A printer that joined no network reports 0.0.0.0, which on Linux reaches
    // this computer. Without one the printer is searched for by discovery.
    const QString station = TargetPrinter::StationAddress(m_printerStaIp, m_loopbackStations);
    if (station.isEmpty() && !m_printerStaIp.isEmpty())
        qWarning() << "Station address refused:" << m_targetPrinter.ForLog(m_printerStaIp);
    m_printerStaIp = station;
    m_wifiPhase = 1;
    const QString home = m_wifiHelper->CurrentWifi();
    showProxyMessage(QStringLiteral("Restore WIFI to ") + home);
    emit m_wifiHelper->ConnectTo(home, m_homePassword);
    m_targetPrinter.Close();
}

void VelInstaller::findPrinter(const QString& localIp)
{
    if (m_printerStaIp.isEmpty() || !m_targetPrinter.Open(m_printerStaIp)) {
        m_targetPrinter.Close();
        if (!m_discover.Start(localIp)) {
            showProxyMessage(QStringLiteral("Printer discover cannot start on ") + localIp);
            setWifiRoadRunning(false);
        }
        return;
    }
    m_targetPrinter.Close();
    showProxyMessage(QStringLiteral("Found printer ") + m_printerStaMac + QStringLiteral(", IP:")
                     + m_printerStaIp);
    const QString name = wifiQueueName(m_printerStaMac);
    showProxyMessage(QStringLiteral("Install wifi printer ... ") + name);
    emit m_driver->InstallWifi(name, m_model, m_printerStaIp, TargetPrinter::PrinterPortNumber);
    setWifiRoadRunning(false);
}

void VelInstaller::onDiscovered(const QString& ipAddress, const QString& macAddress, const QString& model)
{
    qDebug() << "Discovered" << ipAddress << "-" << macAddress << "-" << model;
    // The session and the discovery reply may write the MAC's letters in different cases.
    if (m_printerStaMac.isEmpty() || macAddress.compare(m_printerStaMac, Qt::CaseInsensitive) != 0)
        return;
    // The reply's sender is the host it names, but that may still be no printer's address.
    if (TargetPrinter::StationAddress(ipAddress, m_loopbackStations) != ipAddress) {
        qWarning() << "Discovery reply refused, not a station address:" << ipAddress;
        return;
    }
    showProxyMessage(QTranslate("Found printer ") + m_printerStaMac + QStringLiteral(",IP:") + ipAddress);
    m_discover.Stop();
    const QString name = wifiQueueName(macAddress);
    showProxyMessage(QTranslate("Install wifi printer ... ") + name);
    emit m_driver->InstallWifi(name, m_model, ipAddress, TargetPrinter::PrinterPortNumber);
    setWifiRoadRunning(false);
}

void VelInstaller::onDiscoverEnded()
{
    showProxyMessage(QStringLiteral("Printer not found: no discovery reply from ") + m_printerStaMac);
    setWifiRoadRunning(false);
}
