// The installer window's Wi-Fi install road. It is reached from the connection-type page, whose
// Wi-Fi button the constructor hides. Progress lines are shown as written unless marked
// translated.
#include "installer/VelInstaller.h"

#include "app/shell/LogCategories.h"
#include "installer/ui_VelInstaller.h"

#include "app/services/DriverDefine.h"
#include "connect/PrinterDriver.h"
#include "connect/WifiHelper.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMessageBox>
#include <QThread>

// Stores the printer access point's password. doWifiSelect joins that access point with it, and
// the printer session receives a copy.
void VelInstaller::setAccessPointPassword(const QString& password)
{
    m_apPassword = password;
    m_targetPrinter.setAccessPointPassword(password);
}

// findPrinter's discovery sends its requests to this address when it has to search for the printer
// after the home network is back.
void VelInstaller::setDiscoveryBroadcastAddress(const QHostAddress& address)
{
    m_discover.setBroadcastAddress(address);
}

// A road that never gets setWifiTiming pauses after a join as long as the join worker does, so the
// default timing and the worker's own value stay equal.
static_assert(VelInstaller::WifiTiming{}.joinSettleMs == WifiHelper::JoinSettleMs,
              "the road's default join pause is the join worker's own");

// Keeps the whole timing, because configurePrinter reads accessPointPauseMs and rebootWaitRounds
// from it. Each remaining field is handed to the part that uses it.
void VelInstaller::setWifiTiming(const WifiTiming& timing)
{
    m_wifiTiming = timing;
    // The join worker reads its pause atomically on its own thread.
    m_wifiHelper->setJoinSettleMs(timing.joinSettleMs);
    m_targetPrinter.setTiming(timing.session);
    m_discover.setRequestInterval(timing.discoveryIntervalMs);
    m_discover.setSearchLimit(timing.discoveryLimitMs);
}

// Shows the page where the user picks a printer model and the printer's Wi-Fi network.
void VelInstaller::onBtnWifiClicked()
{
    m_ui->stackedWidget->setCurrentIndex(StepWIFISelect);
}

// The home SSID is emptied here and set again only by onWifiScanFinished. doWifiSelect refuses to
// start while it is empty, so no road can start during a scan.
void VelInstaller::onRefreshWifiList()
{
    m_ui->comboWifi->clear();
    m_homeSsid.clear();
    m_ui->CurrentWifi->setText(m_homeSsid);
    emit m_wifiHelper->Scan();
    showScanGif();
}

// Clears the list again when the scan starts, so a scan that was not started by Refresh also fills
// an empty list.
void VelInstaller::onWifiScanStarted()
{
    m_ui->comboWifi->clear();
}

// Each network is shown by its display model, with the raw SSID kept as item data.
// onWifiTextChanged and doWifiSelect read that data first.
void VelInstaller::onWifiDeviceDiscovered(const QString& wifiName, const QString& wifiAddress)
{
    Q_UNUSED(wifiAddress)
    m_ui->comboWifi->addItem(DriverDefine::GetDisplayModel(wifiName), wifiName);
}

// Once the scan ends, the network the computer is on now becomes the home SSID. It is shown on the
// page and later sent to the printer.
void VelInstaller::onWifiScanFinished()
{
    hideScanGif();
    m_homeSsid = m_wifiHelper->CurrentWifi();
    m_ui->CurrentWifi->setText(m_homeSsid);
}

// The SSID comes from the item data, or from the typed text when there is none. Its display model
// is matched exactly and case-sensitively against the model list, and with no match the chosen
// model stays as it was.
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

// Returns -1 without starting anything when a road is already running, when no home network is
// known, when no model or network is chosen, or when the home SSID or password cannot be sent.
// Otherwise it returns 0 and has asked the helper to join the printer's access point;
// onWifiConnected continues from there.
int VelInstaller::doWifiSelect()
{
    if (m_wifiRoad != WifiRoad::Idle)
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
    // This is the printer's own network, which is joined next. m_homeSsid stays the network to
    // return to.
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
    // Progress for this road goes to the Wi-Fi progress page's browser, which is cleared before
    // the first line.
    m_logView = m_ui->textBrowserWIFI;
    m_logView->clear();
    showProxyMessage(QTranslate("Connect to %1 ...").arg(ssid));
    // Phase 0 means the next connection is to the printer's access point. configurePrinter sets 1
    // just before it asks for the home network again.
    m_wifiPhase = 0;
    m_printerStaMac.clear();
    m_printerStaIp.clear();
    // Marks the road running before the join is asked for, so a connection signal arriving at once
    // is not dropped as Idle.
    setWifiRoadRunning(true);
    emit m_wifiHelper->ConnectTo(ssid, m_apPassword);
    return 0;
}

// Any state, Returning included, becomes Idle when running is false. Cancel, Continue and Refresh
// stay disabled for as long as a road runs.
void VelInstaller::setWifiRoadRunning(bool running)
{
    m_wifiRoad = running ? WifiRoad::Running : WifiRoad::Idle;
    for (QWidget* button :
         std::initializer_list<QWidget*>{m_ui->btnContinue, m_ui->btnCancel, m_ui->btnRefresh})
        button->setEnabled(!running);
}

// For a model "X" and MAC "aa:bb:cc:dd:ee:ff", the colons are removed, the last six digits
// "ddeeff" are uppercased, and the name is "X_WF_DDEEFF". Because of the uppercasing, MACs that
// differ only in case give the same name.
QString VelInstaller::wifiQueueName(const QString& mac) const
{
    QString digits = mac;
    digits.remove(QLatin1Char(':'));
    return m_model + QStringLiteral("_WF_") + digits.right(6).toUpper();
}

// Late signals after the road ended are ignored. In Returning, the home network is back and the
// road ends. In phase 0 the printer's access point was joined, and its gateway is the printer. In
// phase 1 the home network is back, and localIp is where discovery runs.
void VelInstaller::onWifiConnected(const QString& ssid, const QString& localIp, const QString& gatewayIp)
{
    qCDebug(lcInstaller) << ssid << "... Connected";
    if (m_wifiRoad == WifiRoad::Idle)
        return;
    if (m_wifiRoad == WifiRoad::Returning) {
        showProxyMessage(QStringLiteral("%1 connected.").arg(ssid));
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

// In phase 0, outside Returning, the printer's access point was not joined, so the home network is
// asked for. A failure in phase 1 or while Returning ends the road with no further attempt.
void VelInstaller::onWifiConnectFailed(const QString& ssid)
{
    if (m_wifiRoad == WifiRoad::Idle)
        return;
    showProxyMessage(ssid + QStringLiteral(" connect fail!"));
    // Joining the printer's access point failed: the computer may be on no network now.
    if (m_wifiPhase == 0 && m_wifiRoad != WifiRoad::Returning) {
        returnHome();
        return;
    }
    setWifiRoadRunning(false);
}

// After this, the next onWifiConnected or onWifiConnectFailed sees Returning and ends the road.
// The network to rejoin is the one the helper reports as current now.
void VelInstaller::returnHome()
{
    m_targetPrinter.Close();
    // A road that ended meanwhile (its waits process events) stays ended.
    if (m_wifiRoad != WifiRoad::Idle)
        m_wifiRoad = WifiRoad::Returning;
    const QString home = m_wifiHelper->CurrentWifi();
    showProxyMessage(QStringLiteral("Restore WIFI to ") + home);
    emit m_wifiHelper->ConnectTo(home, m_homePassword);
}

// Runs blocking on the GUI thread. It opens a session to the printer, reads its station MAC, sends
// it the home network, waits for its reboot, reads its station address, sets phase 1 and asks for
// the home network. Every failure before phase 1 goes through returnHome.
void VelInstaller::configurePrinter(const QString& gatewayIp)
{
    // This pause processes no events, so the window does not respond during it.
    QThread::msleep(static_cast<unsigned long>(m_wifiTiming.accessPointPauseMs));
    if (!m_targetPrinter.Open(gatewayIp)) {
        showProxyMessage(gatewayIp + QStringLiteral(" - connect fail or not a MO Printer!"));
        returnHome();
        return;
    }
    showProxyMessage(QStringLiteral("Config wifi ..."));
    m_targetPrinter.doGetAllConfig();
    // Events are processed here, so a connection signal can change the road's state in the middle
    // of the session.
    QCoreApplication::processEvents();
    m_printerStaMac = m_targetPrinter.WifiStaAddress();
    if (m_printerStaMac.isEmpty()) {
        // It names the queue: anything but a MAC is refused as a failed session is.
        const QString reported = m_targetPrinter.Property(QStringLiteral("STA MAC"));
        if (!reported.isEmpty())
            qCWarning(lcInstaller) << "Station MAC refused, not 12 hex digits:" << m_targetPrinter.ForLog(reported);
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
    // The wait lasts rebootWaitRounds times RebootWaitRoundMs; three rounds, for example, give
    // three such sleeps. Events are processed between rounds.
    for (int round = 0; round < m_wifiTiming.rebootWaitRounds; ++round) {
        QCoreApplication::processEvents();
        QThread::msleep(RebootWaitRoundMs);
    }
    // The session is reopened at the same gateway, the printer's access point address used before
    // the reboot.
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
        qCWarning(lcInstaller) << "Station address refused:" << m_targetPrinter.ForLog(m_printerStaIp);
    m_printerStaIp = station;
    // The phase is set before the home network is asked for, so the onWifiConnected that follows
    // goes to findPrinter.
    m_wifiPhase = 1;
    const QString home = m_wifiHelper->CurrentWifi();
    showProxyMessage(QStringLiteral("Restore WIFI to ") + home);
    emit m_wifiHelper->ConnectTo(home, m_homePassword);
    m_targetPrinter.Close();
}

// When the printer's station address is known and a session opens there, the session serves only
// as a check and the queue is installed at that address at once. Otherwise discovery starts on
// localIp, with replies arriving at onDiscovered and its end at onDiscoverEnded. If discovery
// cannot start, the road ends with nothing installed.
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
    // The queue name, the model chosen in doWifiSelect, the station address and the printer's
    // fixed port are what the driver installs.
    emit m_driver->InstallWifi(name, m_model, m_printerStaIp, TargetPrinter::PrinterPortNumber);
    setWifiRoadRunning(false);
}

// A reply counts only when its MAC matches the station MAC read from the printer, ignoring case,
// and when its sender is already in canonical station-address form. That is the case when
// StationAddress returns it unchanged.
void VelInstaller::onDiscovered(const QString& ipAddress, const QString& macAddress, const QString& model)
{
    qCDebug(lcInstaller) << "Discovered" << ipAddress << "-" << macAddress << "-" << model;
    // The session and the discovery reply may write the MAC's letters in different cases.
    if (m_printerStaMac.isEmpty() || macAddress.compare(m_printerStaMac, Qt::CaseInsensitive) != 0)
        return;
    // The reply's sender is the host it names, but that may still be no printer's address.
    if (TargetPrinter::StationAddress(ipAddress, m_loopbackStations) != ipAddress) {
        qCWarning(lcInstaller) << "Discovery reply refused, not a station address:" << ipAddress;
        return;
    }
    showProxyMessage(QTranslate("Found printer ") + m_printerStaMac + QStringLiteral(",IP:") + ipAddress);
    m_discover.Stop();
    // The name is built from the reply's MAC. wifiQueueName uppercases it, so it is the same name
    // the station MAC would give.
    const QString name = wifiQueueName(macAddress);
    showProxyMessage(QTranslate("Install wifi printer ... ") + name);
    emit m_driver->InstallWifi(name, m_model, ipAddress, TargetPrinter::PrinterPortNumber);
    setWifiRoadRunning(false);
}

// Ends the road with nothing installed, naming the station MAC that no reply matched.
void VelInstaller::onDiscoverEnded()
{
    showProxyMessage(QStringLiteral("Printer not found: no discovery reply from ") + m_printerStaMac);
    setWifiRoadRunning(false);
}
