// VelProxyPrint: the menu-bar program. One primary instance per user; a later
// start hands its first argument to it and ends.

#include <QApplication>
#include <QBluetoothSocket>
#include <QByteArray>
#include <QStandardPaths>
#include <QString>
#include <QtDebug>

#include "app/shell/MessageHandler.h"
#include "app/shell/SingleApplication.h"
#include "platform/toolpath/ToolPath.h"
#include "app/shell/logger.h"

namespace {
void quitNotice()
{
    qDebug() << "🍎 macOS Quit clicked or Command+Q pressed!";
}
} // namespace

int main(int argc, char* argv[])
{
    const bool cmdQuit = argc > 1 && qstricmp(argv[1], "--quit") == 0;

    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);

    // The key is computed here, from Qt's default application name.
    SingleApplication app(argc, argv, true, SingleApplication::PerUser, 1000, QString());

    if (cmdQuit && app.isPrimary()) {
        qDebug() << "cmdQuit && app.isPrimary()";
        return 0;
    }
    if (app.isSecondary()) {
        const QByteArray message = argc > 1 ? QByteArray(argv[1]) : QByteArray("status");
        const bool delivered = app.sendMessage(message, 100, SingleApplication::ReturnAfterAck);
        qDebug() << "app.isSecondary()";
        // The caller (a script, the login items) must be able to tell that nothing happened.
        if (!delivered) {
            qCritical("The running instance did not take the message: it was not delivered.");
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

    QApplication::setQuitOnLastWindowClosed(true);

    qRegisterMetaType<QBluetoothSocket::SocketState>("QBluetoothSocket::SocketState");
    // NOT BUILT YET: "WifiDeviceList", "WifiDeviceList&", "BluetoothDeviceList" and
    // "BluetoothDeviceList&" are registered here, in that order, once the Wi-Fi and
    // Bluetooth tool wrappers define those list types.

    // NOT BUILT YET, in this order once the pieces exist:
    //  - the installer window VelInstaller (parent none; it selects the language),
    //  - the status window ProxyDlg (parent none), hidden,
    //  - the installer window hidden when argv[1] equals "--autorun" ignoring case,
    //    else shown unless any argument equals "--silent",
    //  - ProxyManager::Instance(),
    //  - VelInstaller::sigAddPrinter/sigRemovePrinter -> ProxyManager::onAddPrinter/onRemovePrinter,
    //    ProxyManager::sigAddPrinter/sigRemovePrinter/sigPrinterStateChanged -> ProxyDlg slots,
    //  - AppTray::Instance(), setStatusWidget(status window), setManageWidget(installer window),
    //  - SingleApplication::receivedMessage -> AppTray::singleApplicationMessage.
    // Until the icon exists, received messages (including "--quit") have no receiver.

    QObject::connect(&app, &QCoreApplication::aboutToQuit, quitNotice);

    // NOT BUILT YET: ProxyManager::Start().

    const int ret = app.exec();

    logger::get()->log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, spdlog::level::info,
                       "App exit code: {}", ret);

    // NOT BUILT YET: ProxyManager::Stop(), then delete (directly: deferred
    // deletions would never run now that the loop has returned) the icon, the
    // proxy manager, the status window and the installer window, in that order.

    // Qt messages raised from here on, the application object's teardown
    // included, go to standard error rather than to a closing logger.
    qInstallMessageHandler(nullptr);
    log_end();
    return ret;
}
