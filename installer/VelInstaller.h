#pragma once

#include <QBluetoothSocket>
#include <QMainWindow>
#include <QMap>
#include <QModelIndex>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "app/services/Translate.h"
#include "connect/TargetPrinter.h"
#include "connect/UdpDiscovery.h"

class BluetoothSocketProxy;
class PrinterDriver;
class QHostAddress;
class QCloseEvent;
class QDialog;
class QMessageBox;
class QShowEvent;
class QTextEdit;
class QThread;
class Ui_VelInstallerClass;
class WifiHelper;

// Application id given to the translation library.
extern const char __app_id[];
// Languages of the translation library, read when the window is made.
extern LanguageList __langList;

// One page of the wizard: its headings, which buttons show, what Refresh runs, where Cancel
// and Continue lead. Texts are English source texts, shown through QTranslate.
class VelInstaller;
struct StepConfig
{
    int Step;
    int PrevStep; // page of Cancel; -1: Cancel does nothing
    int NextStep; // page of Continue after its work; -1: Continue closes the window
    const char* Title;
    const char* SubTitle; // null: no second line
    bool ShowNavi;
    void (VelInstaller::*RefreshSlot)(); // null: no refresh button
    const char* CancelText;
    const char* ContinueText;
};

// The pages, in the order of the page stack.
enum OperationSteps
{
    StepHome = 0,
    StepPortSelect = 1,
    StepBTSelect = 2,
    StepBTConnect = 3,
    StepWIFISelect = 4,
    StepWIFIConnect = 5,
    StepUninstallSelect = 6,
    StepUninstallProcess = 7,
    StepCount = 8
};

extern const StepConfig stepConfigList[StepCount];

// The program's main window: an eight-page wizard that installs the driver package and a
// Bluetooth printer's queue, or removes queues and the tool. Closing only hides it; forceQuit
// really closes it. Lives on the GUI thread; its two workers run on threads of their own.
class VelInstaller : public QMainWindow
{
    Q_OBJECT
public:
    // How long a socket may stay unconnected and unverified before the road gives up.
    static constexpr int UnconnectedCheckMs = 5000;
    // Pause between copying the uninstall script and running it.
    static constexpr int UninstallDelayMs = 1000;
    // The Wi-Fi road: the password of the printers' own access points, and the wait for a
    // printer's reboot after it took the home network (rounds of events and a short sleep).
    static constexpr const char* AccessPointPassword = "50918276";
    static constexpr int RebootWaitRounds = 260;
    static constexpr int RebootWaitRoundMs = 50;

    explicit VelInstaller(QWidget* parent = nullptr);
    ~VelInstaller() override;

    // Settings of the Wi-Fi road: the access points' password (AccessPointPassword unless
    // set), and the address discovery sends its requests to (255.255.255.255 unless set;
    // tests point it at a loopback address).
    void setAccessPointPassword(const QString& password);
    void setDiscoveryBroadcastAddress(const QHostAddress& address);
    // Whether a printer may name a loopback station address (never unless set; the tests'
    // simulated printers live on 127.0.0.x).
    void setLoopbackStationsAllowed(bool allowed) { m_loopbackStations = allowed; }

    // The Wi-Fi road's waits, at their designed lengths unless set (tests shorten them).
    struct WifiTiming
    {
        int joinSettleMs = 1000;       // after a join command, before its check (WifiHelper's)
        int accessPointPauseMs = 1000; // on the printer's access point, before its session opens
        int rebootWaitRounds = RebootWaitRounds; // of RebootWaitRoundMs: the printer's reboot
        TargetPrinter::Timing session;
        int discoveryIntervalMs = PrinterDiscover::RequestIntervalMs;
        int discoveryLimitMs = PrinterDiscover::SearchLimitMs;
    };
    void setWifiTiming(const WifiTiming& timing);
    const WifiTiming& wifiTiming() const { return m_wifiTiming; }

    // The Bluetooth road's wait for an unconnected socket and the uninstall script's pause,
    // UnconnectedCheckMs and UninstallDelayMs unless set.
    void setUnconnectedCheckMs(int ms) { m_unconnectedCheckMs = ms; }
    int unconnectedCheckMs() const { return m_unconnectedCheckMs; }
    void setUninstallDelayMs(int ms) { m_uninstallDelayMs = ms; }
    int uninstallDelayMs() const { return m_uninstallDelayMs; }

signals:
    // Linked to the proxy manager by main; this window never emits them.
    void sigAddPrinter(QString printerName, QString model, QString targetAddress, QString hostAddress,
                       int hostPort, int proxyType);
    void sigRemovePrinter(QString name);

public slots:
    void onCancelClicked();
    void onContinueClicked();
    void onUpdateStepInfo(int page);
    void onRefreshWifiList();
    void onRefreshBluetoothList();
    void onBtScanStarted();
    void onBtScanFinished();
    void onBtDeviceDiscovered(const QString& btName, const QString& btAddress, bool isPaired);
    void onBtListDoubleClicked(const QModelIndex& index);
    void onBtListClicked(const QModelIndex& index);
    void onBtVerified(QString btAddress, bool result);
    void onBtDisconnected();
    void onBtError(QBluetoothSocket::SocketError error);
    void onBtStateChanged(QBluetoothSocket::SocketState state);
    void onInstallDriverClicked();
    void onUninstallDriverClicked();
    void onWifiTextChanged(const QString& wifiName);
    void onUninstallDriverDoubleClicked(const QModelIndex& index);
    void onBtnWifiClicked();
    void onBtnBtClicked();
    void onWifiScanStarted();
    void onWifiDeviceDiscovered(const QString& wifiName, const QString& wifiAddress);
    void onWifiScanFinished();
    void onWifiConnected(const QString& ssid, const QString& localIp, const QString& gatewayIp);
    void showProxyMessage(const QString& msg);
    void onDiscovered(const QString& ipAddress, const QString& macAddress, const QString& model);
    void checkAndUninstallSelf();
    void onCheckAllUninstall(int state);
    QMap<QString, QString> getBluetoothDeviceMap();
    void forceQuit();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    int doOperation(OperationSteps step);
    int doBluetoothSelect();
    int doUninstallSelect();
    void showScanGif();
    void hideScanGif();
    void initLanguage();
    void retranslateUi();

    bool askBluetoothSettings();
    void openBluetoothPane();
    // The box that says what to install or use when the Bluetooth settings cannot open.
    void explainBluetoothSettings();
    void onInstallDone();
    void unconnectedCheck();
    void askRestart();
    void restartAfterExit();
    void afterRemovals();
    void runUninstallScript(const QString& copyPath);
    QString btQueueName(const QString& model, const QString& address) const;
    static bool onBluetoothRoad(int page);

    int doWifiSelect();
    void onWifiConnectFailed(const QString& ssid);
    void onDiscoverEnded();
    // The printer's access point was joined: the configuration session, the reboot, the
    // station address, then back to the home network.
    void configurePrinter(const QString& gatewayIp);
    void findPrinter(const QString& localIp);
    // A stop on the printer's access point: the road ends once the home network is rejoined.
    void returnHome();
    // Running, or Idle; the road's buttons are enabled only while it is idle.
    void setWifiRoadRunning(bool running);
    QString wifiQueueName(const QString& mac) const;

    Ui_VelInstallerClass* m_ui = nullptr;
    QTextEdit* m_logView = nullptr;
    int m_currentStep = 0;
    int m_wifiPhase = 0;
    bool m_btVerified = false;
    BluetoothSocketProxy* m_btProxy = nullptr;
    QThread* m_wifiThread = nullptr;
    QThread* m_driverThread = nullptr;
    WifiHelper* m_wifiHelper = nullptr;
    PrinterDriver* m_driver = nullptr;
    TargetPrinter m_targetPrinter;
    PrinterDiscover m_discover;
    QString m_model;
    QString m_printerStaMac;
    QString m_printerStaIp;
    QString m_homeSsid;
    QString m_homePassword;
    QDialog* m_scanDialog = nullptr;
    bool m_forceQuit = false;
    int m_btState = 0;

    // The queue request went out for the current link: a second verification of the same
    // link must not create a second queue.
    bool m_btInstallRequested = false;
    // The one "Fail" box while it is open.
    QPointer<QMessageBox> m_failBox;
    // The restart question is open or answered: asked once per window.
    bool m_restartAsked = false;
    // The self-uninstall is under way: a second one is not started.
    bool m_uninstallingSelf = false;
    // Where the Wi-Fi road stands. It runs from Continue on its first page to its queue request
    // or its stop; meanwhile its buttons are disabled, since its waits process events.
    enum class WifiRoad
    {
        Idle,
        Running,
        Returning // stopped on the printer's access point, rejoining the home network
    };
    WifiRoad m_wifiRoad = WifiRoad::Idle;
    QString m_apPassword = QString::fromLatin1(AccessPointPassword);
    bool m_loopbackStations = false;
    WifiTiming m_wifiTiming;
    int m_unconnectedCheckMs = UnconnectedCheckMs;
    int m_uninstallDelayMs = UninstallDelayMs;
};
