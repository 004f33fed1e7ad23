// VelProxyPrint: the menu-bar program. One primary instance per user; a later
// start hands its first argument to it and ends.

#include <QApplication>
#include <QBluetoothSocket>
#include <QByteArray>
#include <QIcon>
#include <QStandardPaths>
#include <QString>
#include <QtDebug>

#include "app/shell/LogCategories.h"
#include "app/shell/MessageHandler.h"
#include "app/shell/QuitOnSignal.h"
#include "app/shell/SingleApplication.h"
#include "app/shell/logger.h"
#include "app/tools/AirPort.h"
#include "app/tools/BlueUtil.h"
#include "installer/VelInstaller.h"
#include "platform/simfolder/SimFolder.h"
#include "platform/toolpath/ToolPath.h"
#include "installer/AppTray.h"
#include "installer/ProxyDlg.h"
#include "proxy/ProxyManager.h"

namespace {
// A primary answers once its event loop runs, which comes after its windows are built (about half
// a second, more on a busy machine). A later start waits that long before it counts the message
// as lost; with no primary at all nothing waits, as the constructor made this start the primary.
constexpr int kPrimaryAnswerMs = 5000;

void quitNotice()
{
    qCDebug(lcShell) << "🍎 macOS Quit clicked or Command+Q pressed!";
}
} // namespace

int main(int argc, char* argv[])
{
    installStderrMessageHandler();
    const bool cmdQuit = argc > 1 && qstricmp(argv[1], "--quit") == 0;

    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);

    // The key is computed here, from Qt's default application name.
    SingleApplication app(argc, argv, true, SingleApplication::PerUser, 1000, QString());

    if (cmdQuit && app.isPrimary()) {
        qCDebug(lcShell) << "cmdQuit && app.isPrimary()";
        return 0;
    }
    if (app.isSecondary()) {
        const QByteArray message = argc > 1 ? QByteArray(argv[1]) : QByteArray("status");
        const bool delivered = app.sendMessage(message, kPrimaryAnswerMs, SingleApplication::ReturnAfterAck);
        qCDebug(lcShell) << "app.isSecondary()";
        // The caller (a script, the login items) must be able to tell that nothing happened.
        if (!delivered) {
            qCCritical(lcShell, "The running instance did not take the message: it was not delivered.");
            return 1;
        }
        return 0;
    }

    // Tools that Linux lacks (osascript, installer, ...) are found among the shipped stand-ins.
    veltools::prependStandInTools(veltools::executableDir());

    QCoreApplication::setApplicationName(QStringLiteral("VUDurezIzoda"));

    const QString logPath =
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/logs/velproxy.log");
    log_init(logPath.toUtf8().constData(), false);
    qInstallMessageHandler(customMessageHandler);
    // A logout or `kill` ends the loop, and with it everything below, in order.
    QuitOnSignal::install();
    // Which devices this run speaks to, said once: the simulator's folders stand in for them.
    const QString btSimulator = velsim::btFolder();
    const QString wifiSimulator = velsim::wifiFolder();
    qCInfo(lcPlatform).noquote() << "Bluetooth devices:"
                      << (btSimulator.isEmpty() ? QStringLiteral("BlueZ")
                                                : QStringLiteral("the printer simulator's folder ") + btSimulator);
    qCInfo(lcPlatform).noquote() << "Wi-Fi:"
                      << (wifiSimulator.isEmpty() ? QStringLiteral("NetworkManager")
                                                  : QStringLiteral("the printer simulator's folder ") + wifiSimulator);

    QApplication::setQuitOnLastWindowClosed(true);
    // The windows set it themselves; this gives it to their message boxes and dialogs too.
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/Images/velproxyprint.png")));

    qRegisterMetaType<QBluetoothSocket::SocketState>("QBluetoothSocket::SocketState");
    qRegisterMetaType<QBluetoothSocket::SocketError>("QBluetoothSocket::SocketError");
    // Scan results cross threads by reference in signals.
    registerWifiDeviceList(); // "WifiDeviceList", "WifiDeviceList&"
    qRegisterMetaType<BluetoothDeviceList>("BluetoothDeviceList");
    qRegisterMetaType<BluetoothDeviceList>("BluetoothDeviceList&");

    // First: it selects the language, and the status window and the icon translate their texts
    // when they are made.
    auto* installer = new VelInstaller(nullptr);

    auto* proxyDlg = new ProxyDlg(nullptr);
    proxyDlg->hide();

    bool silent = false;
    for (int i = 0; i < argc; ++i)
        silent = silent || qstrcmp(argv[i], "--silent") == 0;
    if (argc > 1 && qstricmp(argv[1], "--autorun") == 0)
        installer->hide();
    else if (!silent)
        installer->show();

    ProxyManager* proxyManager = ProxyManager::Instance();

    QObject::connect(installer, &VelInstaller::sigAddPrinter, proxyManager, &ProxyManager::onAddPrinter);
    QObject::connect(installer, &VelInstaller::sigRemovePrinter, proxyManager,
                     &ProxyManager::onRemovePrinter);
    QObject::connect(proxyManager, &ProxyManager::sigAddPrinter, proxyDlg, &ProxyDlg::onAddPrinter);
    QObject::connect(proxyManager, &ProxyManager::sigRemovePrinter, proxyDlg, &ProxyDlg::onRemovePrinter);
    QObject::connect(proxyManager, &ProxyManager::sigPrinterStateChanged, proxyDlg,
                     &ProxyDlg::onPrinterStateChanged);

    AppTray* tray = AppTray::Instance();
    tray->setStatusWidget(proxyDlg);
    tray->setManageWidget(installer);
    // An end without the teardown below leaves neither the single instance's System V objects
    // and socket nor a log without its closing line.
    tray->setBeforeForcedExit([&app] {
        app.releaseInstance();
        installStderrMessageHandler();
        log_end_now();
    });
    // "--quit" quits; any other message shows the installer window.
    QObject::connect(&app, &SingleApplication::receivedMessage, tray, &AppTray::singleApplicationMessage);

    QObject::connect(&app, &QCoreApplication::aboutToQuit, quitNotice);

    proxyManager->Start();

    const int ret = QuitOnSignal::requested() ? 0 : app.exec();

    logger::get()->log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, spdlog::level::info,
                       "App exit code: {}", ret);

    // Released directly: deferred deletions would never run now that the loop has returned.
    // The icon first, and with it its forced exit, which must not cut this short.
    delete tray;
    // The installer window's destructor waits for its workers' requests under way (an lpadmin
    // run, say); the queue manager reports removed queues to the proxy manager, so that goes
    // only after them.
    delete installer;
    proxyManager->Stop();
    delete proxyManager;
    delete proxyDlg;

    // Qt messages raised from here on, the application object's teardown
    // included, go to standard error rather than to a closing logger.
    installStderrMessageHandler();
    log_end();
    return ret;
}
