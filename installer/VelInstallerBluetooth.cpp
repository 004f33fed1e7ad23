// The installer window's Bluetooth install road: the driver package when it is missing, the
// device list with its scan, the paired check against system_profiler's report, and the link
// with its model query up to the queue request.
#include "installer/VelInstaller.h"

#include "app/shell/LogCategories.h"
#include "installer/VelInstaller_p.h"
#include "installer/ui_VelInstaller.h"

#include "app/services/DriverDefine.h"
#include "app/services/ExecProcess.h"
#include "app/tools/BluetoothProfile.h"
#include "connect/BluetoothSocketProxy.h"
#include "connect/PrinterDriver.h"
#include "installer/AppTray.h"
#include "platform/btsocket/BtSocket.h"
#include "proxy/ProxyManager.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDialog>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QMetaEnum>
#include <QMovie>
#include <QProcess>
#include <QPushButton>
#include <QTimer>

namespace
{
// Custom data roles on each Bluetooth device row. They start at Qt::UserRole so they never clash
// with Qt's own display and check roles. doBluetoothSelect reads the address back from
// AddressRole, and onBtListClicked reads the model from DisplayModelRole.
constexpr int AddressRole = Qt::UserRole;          // the device address as the scan reported it
constexpr int PairedRole = Qt::UserRole + 1;       // the scan's paired flag
constexpr int DisplayModelRole = Qt::UserRole + 2; // the model shown for the device

// Icon used for any device DriverDefine has no icon for. The pane path below is the argument
// openBluetoothPane gives to `open`.
const char kFaqIcon[] = ":/Images/FAQ-icon.png";
const char kBluetoothPane[] = "/System/Library/PreferencePanes/Bluetooth.prefPane";
} // namespace

using velinstaller::kContinueDoneStyle;
using velinstaller::kContinueStyle;
using velinstaller::makeBox;
using velinstaller::shellQuoted;

// Shows a modal question and reports whether Go to Settings was pressed. Cancel, or any other way
// of closing the box, gives false, because clickedButton then differs from the settings button.
// The box is deleted before returning, so callers only get the answer.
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

// Runs `open` on the Bluetooth preference pane and waits for it. A zero result means the pane
// opened and nothing more happens. Any other result is logged with its trimmed error text and
// followed by the explanatory box.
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
    qCWarning(lcInstaller).noquote() << "The Bluetooth settings could not be opened, open result" << r << error.trimmed();
    explainBluetoothSettings();
}

void VelInstaller::explainBluetoothSettings()
{
    const char* what = "The Bluetooth settings could not be opened. Please install blueman or "
                       "gnome-control-center, or use bluetoothctl in a terminal.";
    QMessageBox* box =
        makeBox(this, QMessageBox::Warning, QTranslate("Bluetooth Settings"), QTranslate(what));
    box->addButton(QTranslate("OK"), QMessageBox::AcceptRole);
    box->exec();
    delete box;
}

// Home page entry to the Bluetooth install road. It resets Continue's style and the device list,
// refreshes the proxy configuration, and installs the driver package first when DriverDefine
// reports it missing. With the adapter on it then moves to the device page and starts a scan;
// otherwise it only offers the settings.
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

        // The package sits in the Resources folder next to the executable's folder. The path is
        // shell-quoted because the command runs through the sudo helper with its waiting dialog.
        // Any non-zero result ends the click here, leaving the window on its current page with no
        // scan.
        const QString package = QCoreApplication::applicationDirPath()
                                + QStringLiteral("/../Resources/prt.lomvard.drv_1.1_sign.pkg");
        const QString command =
            QStringLiteral("installer -pkg %1 -target / -dumplog").arg(shellQuoted(package));
        if (sudoProcessWithWaitingDialog(command, this) != 0)
            return;
    }

    // Only a powered adapter moves the road on; otherwise the page stays as it is.
    if (btAdapterPoweredOn()) {
        m_ui->stackedWidget->setCurrentIndex(StepBTSelect);
        onRefreshBluetoothList();
        return;
    }
    // The box offers the settings; it opens them as the connection-type page's box does.
    if (askBluetoothSettings())
        openBluetoothPane();
}

// Same adapter check as onInstallDriverClicked, but with no driver check and no automatic scan:
// the device page opens and the scan waits for Refresh.
void VelInstaller::onBtnBtClicked()
{
    if (btAdapterPoweredOn()) {
        m_ui->stackedWidget->setCurrentIndex(StepBTSelect);
        return;
    }
    if (askBluetoothSettings())
        openBluetoothPane();
}

// The scan is requested by emitting the proxy's Scan signal. The modal scan dialog then blocks
// here until the scan ends, Stop is pressed or a restart question closes it.
void VelInstaller::onRefreshBluetoothList()
{
    ProxyManager::Instance()->UpdateProxyConfig();
    m_ui->listWidgetBTDevices->clear();
    emit m_btProxy->Scan();
    showScanGif();
}

// Builds a frameless 160x160 modal dialog: the animation in a 140x140 label, and a Stop button
// over its lower part. Any earlier dialog is closed first, so m_scanDialog tracks at most one.
// Centring example: a 600x400 window has rect().center() (299,199); minus (80,80) this gives
// (219,119), which mapToGlobal turns into screen coordinates.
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
    // Stop only closes the dialog. Nothing here tells the proxy to stop scanning, so devices
    // reported afterwards still land in the list.
    connect(stop, &QToolButton::clicked, this, [this] { hideScanGif(); });
    auto* movie = new QMovie(QStringLiteral(":/Images/wifi02.gif"), QByteArray(), m_scanDialog);
    movie->setScaledSize(QSize(140, 140));
    label->setMovie(movie);
    movie->start();

    // The dialog may be gone when exec returns (Stop, or the scan's end).
    QPointer<QDialog> dialog(m_scanDialog);
    // exec returns once hideScanGif closes the dialog, whether from Stop, onBtScanFinished or
    // askRestart.
    dialog->exec();
}

// Does nothing when no dialog is tracked, so scan end, Stop and askRestart may each call it.
// deleteLater rather than delete, because the dialog may still be inside its exec or running
// Stop's click handler when it is closed.
void VelInstaller::hideScanGif()
{
    if (!m_scanDialog)
        return;
    m_scanDialog->close();
    m_scanDialog->deleteLater();
    m_scanDialog = nullptr;
}

// Clearing again at the proxy's scan start keeps rows of a previous scan from mixing with new
// ones.
void VelInstaller::onBtScanStarted()
{
    qCDebug(lcInstaller) << "onBtScanStarted";
    m_ui->listWidgetBTDevices->clear();
}

void VelInstaller::onBtScanFinished()
{
    qCDebug(lcInstaller) << "onBtScanFinished";
    hideScanGif();
    m_ui->btnCancel->setEnabled(true);
    m_ui->btnContinue->setEnabled(true);
}

// Adds one row per reported device. With the filter box ticked, names DriverDefine does not
// support are dropped. ProxyManager's IsInstalled decides the row. A value of 2 shows Connected
// and leaves only the selectable flag, so the row is disabled and cannot be ticked for install.
// Any other value shows the address and allows ticking, and a value of 1 also triggers a restart
// question.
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
        qCDebug(lcInstaller) << btAddress << " The printer driver is already installed....";
        // The line break puts the connection status on a second line of the row's text.
        item->setText(displayModel + QStringLiteral("\r\n") + QTranslate("Connected"));
        item->setFlags(Qt::ItemIsSelectable);
    } else {
        item->setText(displayModel + QStringLiteral("\r\n") + QTranslate("Not Connected - ") + btAddress);
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    }
    item->setIcon(QIcon(icon));
    item->setCheckState(Qt::Unchecked);
    m_ui->listWidgetBTDevices->addItem(item);

    // Example: display model M at AA:BB:CC:DD:EE:FF logs the queue name M_BT_DDEEFF before the
    // question.
    if (state == 1) {
        qCDebug(lcInstaller) << "========= Installed but missing from system ==========="
                 << btQueueName(displayModel, btAddress);
        askRestart();
    }
}

// m_restartAsked is set before the box opens, so devices discovered while it is open do not stack
// a second question. Yes is the only button and restarts. Closing the box any other way leaves the
// program running, and the question is not asked again in this window. The scan dialog is closed
// first so the question is not left behind it.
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
    // Arguments for sh -c. "sh" becomes $0, the pid becomes $1, and the executable path and the
    // original arguments follow, so args.mid(4) is exactly the command the waiter execs. The loop
    // polls every 0.2 s, at most 600 times (about two minutes), before it starts the new instance
    // regardless.
    QStringList args{QStringLiteral("-c"), QString::fromLatin1(waiter), QStringLiteral("sh"),
                     QString::number(QCoreApplication::applicationPid()),
                     QCoreApplication::applicationFilePath()};
    args += QCoreApplication::arguments().mid(1);
    qCDebug(lcInstaller) << "Restart after exit:" << args.mid(4);
    // The quit below runs even when the waiter could not start; the program then ends without
    // restarting.
    if (!QProcess::startDetached(QStringLiteral("/bin/sh"), args))
        qCWarning(lcInstaller) << "The restart could not be arranged";
    // The program's own quit: it also ends a start-up still pausing between its bridges, whose
    // local event loop would swallow a plain quit of the event loop.
    AppTray::Instance()->Quit();
}

// Picks the combo entry whose text equals the row's display model exactly, case included. Without
// a match the combo keeps its current choice, and doBluetoothSelect takes whatever it shows as the
// model.
void VelInstaller::onBtListClicked(const QModelIndex& index)
{
    const QString model = index.data(DisplayModelRole).toString();
    const int found = m_ui->comboPrinterModel_BT->findText(model, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (found >= 0)
        m_ui->comboPrinterModel_BT->setCurrentIndex(found);
}

// A double-click toggles the row's check box, then does what a single click does.
void VelInstaller::onBtListDoubleClicked(const QModelIndex& index)
{
    QListWidgetItem* item = m_ui->listWidgetBTDevices->item(index.row());
    if (!item)
        return;
    item->setCheckState(item->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
    onBtListClicked(index);
}

// doBluetoothSelect looks addresses up in this map in upper-case, colon-separated form.
QMap<QString, QString> VelInstaller::getBluetoothDeviceMap()
{
    return BluetoothProfile::GetPairedDevices();
}

// Continue's work on the device page. Only the first ticked row is used, even if several are
// ticked. It returns -1 (stay on the page) when nothing is ticked or the device is unpaired, and 0
// once the link has started. Example: "aa-bb-cc-dd-ee-ff" becomes "AA:BB:CC:DD:EE:FF" before the
// paired lookup.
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
        qCDebug(lcInstaller) << "Address exists:" << key << "Name:" << paired.value(key);
    else
        qCDebug(lcInstaller) << "Address no exists:" << key << "Name:" << QString();
    if (!paired.contains(key)) {
        QMessageBox::warning(this, QTranslate("Choose"),
                             QTranslate("Bluetooth is not paired, please go to system settings to pair."));
        return -1;
    }

    // From here on, messages go to the connect page's browser. Both per-link flags are reset so a
    // new attempt can verify and request a queue again. The outcome arrives through
    // onBtStateChanged and onBtVerified.
    m_logView = m_ui->textBrowser;
    m_logView->clear();
    showProxyMessage(QTranslate("Bluetooth connect to %1 ...").arg(address));
    m_btVerified = false;
    m_btInstallRequested = false;
    m_btProxy->doConnectTo(address);
    return 0;
}

// Records the state for unconnectedCheck and logs its name; once the link is verified, that is all
// it does. Before verification, Connecting triggers exConnectTo, and Unconnected schedules a check
// after m_unconnectedCheckMs (5000 ms unless set). The check re-reads m_btState, so a socket that
// connected meanwhile shows no box.
void VelInstaller::onBtStateChanged(QBluetoothSocket::SocketState state)
{
    qCDebug(lcInstaller) << "onBtStateChanged:" << state;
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

// True only for the device page and the connect page.
bool VelInstaller::onBluetoothRoad(int page)
{
    return page == StepBTSelect || page == StepBTConnect;
}

// Runs when a timer from onBtStateChanged fires. It acts only if the socket is still unconnected
// and unverified at that moment. After exec, the window may have been hidden or moved to another
// road, so the road is tested again before returning to the device page.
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
    // m_failBox is a QPointer: it reads null after this delete, which lets a later check open a
    // new box.
    delete m_failBox.data();
    if (isVisible() && onBluetoothRoad(m_currentStep))
        m_ui->stackedWidget->setCurrentIndex(StepBTSelect);
}

// The device list is cleared on either result. A failed verification only logs, leaving
// m_btVerified false, so later Unconnected states still schedule failure checks. Success sets
// m_btVerified and asks the driver for a queue named by btQueueName. Without a driver,
// m_btInstallRequested stays false, so a later verification may still ask.
void VelInstaller::onBtVerified(QString btAddress, bool result)
{
    m_ui->listWidgetBTDevices->clear();
    qCDebug(lcInstaller) << btAddress << " onBtVerified!";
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
        qCWarning(lcInstaller) << "m_driver is nullptr!";
    }
}

// Every socket error, whatever its code, logs one line and returns to the device page.
void VelInstaller::onBtError(QBluetoothSocket::SocketError error)
{
    Q_UNUSED(error)
    showProxyMessage(QTranslate("Bluetooth socket error"));
    m_ui->stackedWidget->setCurrentIndex(StepBTSelect);
}

// Disconnects are not acted on; failures show up through onBtError and the unconnected check.
void VelInstaller::onBtDisconnected() {}

// Marks Continue with the done style and closes the proxy's Bluetooth socket.
void VelInstaller::onInstallDone()
{
    qCDebug(lcInstaller) << "change btn background color";
    m_ui->btnContinue->setStyleSheet(QString::fromLatin1(kContinueDoneStyle));
    m_btProxy->CloseBtSocket();
}

// Example: model M with "00-11-22-aa-bb-cc" keeps "001122aabbcc" and gives M_BT_AABBCC. An address
// with fewer than six digits keeps them all.
QString VelInstaller::btQueueName(const QString& model, const QString& address) const
{
    // The last six hex digits of the address, whichever separators the scan wrote.
    QString digits = address;
    digits.remove(QLatin1Char(':'));
    digits.remove(QLatin1Char('-'));
    return model + QStringLiteral("_BT_") + digits.right(6).toUpper();
}
