/*
 * Builds the menu-bar icon in three steps whose order matters: the icons, then the actions, then
 * the menu that holds the actions, after which setIcon can pick an icon. Status and Manage raise
 * whichever windows setStatusWidget and setManageWidget stored. Quit first asks through a modal
 * question that closes itself after m_quitQuestionTimeoutMs. The quit sequence then closes the
 * windows, ends the loop through QuitOnSignal and arms a single-shot timer that runs the
 * before-exit action and then _exit(0). Messages from later starts go either to that sequence or
 * to the Manage action.
 */
#include "installer/AppTray.h"

#include "app/services/Translate.h"
#include "app/shell/LogCategories.h"
#include "app/shell/QuitOnSignal.h"
#include "app/shell/logger.h"
#include "installer/VelInstaller.h"

#include <QAction>
#include <QApplication>
#include <QDebug>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <unistd.h>

AppTray* AppTray::Instance()
{
    // A function-local static keeps the one pointer across calls; the object has no parent and
    // nothing here deletes it.
    static AppTray* instance = nullptr;
    if (!instance)
        instance = new AppTray(nullptr);
    return instance;
}

AppTray::AppTray(QObject* parent) : QObject(parent)
{
    createIconGroupBox();
    createActions();
    createTrayIcon();
    // Index 0 is the first path listed in createIconGroupBox; setIcon needs the icons to exist
    // first.
    setIcon(0);
    m_trayIcon->show();
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, &AppTray::iconActivated);
}

AppTray::~AppTray()
{
    m_trayIcon->hide();
    // The menu was made without a parent, so it is deleted here; the actions and the tray icon are
    // children of this object and go with it.
    delete m_menu;
    qDeleteAll(m_icons);
}

void AppTray::createIconGroupBox()
{
    // The order of this list fixes the indexes setIcon takes: 0, 1 and 2.
    for (const char* path : {":/Images/velproxyprint.png", ":/Images/bad.png", ":/Images/trash.png"})
        m_icons.append(new QIcon(QString::fromLatin1(path)));
}

void AppTray::bringUp(QWidget* widget)
{
    if (!widget)
        return;
    // Raising before showNormal and activateWindow brings a hidden or minimized window back in
    // front and gives it focus.
    widget->raise();
    widget->showNormal();
    widget->activateWindow();
}

void AppTray::createActions()
{
    m_statusAction = new QAction(QTranslate("Status"), this);
    // The lambdas read the member when triggered, so a widget set after construction is used, and
    // an unset one does nothing through bringUp.
    connect(m_statusAction, &QAction::triggered, this, [this] { bringUp(m_statusWidget); });
    m_manageAction = new QAction(QTranslate("Manage"), this);
    connect(m_manageAction, &QAction::triggered, this, [this] { bringUp(m_manageWidget); });
    m_quitAction = new QAction(QTranslate("Quit"), this);
    connect(m_quitAction, &QAction::triggered, this, &AppTray::askQuit);
}

void AppTray::createTrayIcon()
{
    m_menu = new QMenu();
    m_menu->addAction(m_statusAction);
    m_menu->addAction(m_manageAction);
    m_menu->addSeparator();
    m_menu->addAction(m_quitAction);
    m_trayIcon = new QSystemTrayIcon(this);
    m_trayIcon->setContextMenu(m_menu);
}

void AppTray::setIcon(int index)
{
    // QList::at needs index 0 to 2, the three icons loaded.
    m_trayIcon->setIcon(*m_icons.at(index));
    m_trayIcon->setToolTip(QStringLiteral("Proxy print"));
}

void AppTray::iconActivated(QSystemTrayIcon::ActivationReason reason)
{
    // A double-click only shows the status window; unlike the menu, it neither raises nor
    // activates it.
    if (reason == QSystemTrayIcon::DoubleClick && m_statusWidget)
        m_statusWidget->showNormal();
}

void AppTray::setStatusWidget(QWidget* widget)
{
    m_statusWidget = widget;
}

void AppTray::setManageWidget(VelInstaller* widget)
{
    m_manageWidget = widget;
}

void AppTray::askQuit()
{
    bringUp(m_statusWidget);
    // The box is parented to the status window when there is one, so it is centred on that window.
    QMessageBox box(m_statusWidget);
    box.setIcon(QMessageBox::Question);
    box.setWindowTitle(QTranslate("Quit"));
    box.setText(QTranslate("Quit will affect the printing of Bluetooth printers.") + QStringLiteral("\r\n")
                + QTranslate("Are you sure you want to quit?"));
    QPushButton* yes = box.addButton(QTranslate("Yes"), QMessageBox::YesRole);
    QPushButton* no = box.addButton(QTranslate("No"), QMessageBox::NoRole);
    // Escape presses No, so dismissing the box never quits.
    box.setEscapeButton(no);

    // Unanswered, the question closes itself, and closing is No.
    auto* timer = new QTimer();
    timer->setSingleShot(true);
    // The box lives on this stack; the guard goes null once it is destroyed, so a late timeout
    // does not touch it.
    QPointer<QMessageBox> guard(&box);
    connect(timer, &QTimer::timeout, [guard] {
        if (guard)
            guard->close();
    });
    timer->start(m_quitQuestionTimeoutMs);
    box.exec();
    // When the timer closed the box, clickedButton is not Yes, so the timeout counts as No.
    const bool quit = box.clickedButton() == yes;
    // The timer is only disposed of through the event loop; if it has not fired by then, it never
    // does.
    timer->deleteLater();
    if (quit)
        Quit();
}

void AppTray::Quit()
{
    qCDebug(lcInstaller) << "Quit Application ...";
    m_trayIcon->hide();
    // m_manageWidget and m_statusWidget are used without a check, so both must have been set
    // before Quit runs.
    m_manageWidget->forceQuit();
    m_statusWidget->close();
    QApplication::closeAllWindows();
    // The status window only hides when closed, so closing does not end the loop: it is ended
    // here, and kept from being entered should the start-up still pause in a loop of its own.
    QuitOnSignal::quit();
    // A second Quit, from the menu or a "--quit" message, reuses the armed timer instead of
    // starting another.
    if (m_forcedExit)
        return;
    // Fires only while an event loop still runs: one that waits in place holds the main loop.
    m_forcedExit = new QTimer(this);
    m_forcedExit->setSingleShot(true);
    connect(m_forcedExit, &QTimer::timeout, this, [this] {
        // The line is written at once with this source location, before the process may end
        // without flushing.
        logger::get()->log_now(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, spdlog::level::info,
                               "[ForcedExit] Forcing application exit...");
        if (m_beforeForcedExit)
            m_beforeForcedExit();
        // At once: threads still run, so no static destructor may run under them.
        _exit(0);
    });
    // With ForcedExitDelayMs at 1000, the process ends one second after Quit if an event loop is
    // still running then.
    m_forcedExit->start(ForcedExitDelayMs);
}

void AppTray::singleApplicationMessage(int instanceId, QByteArray message)
{
    Q_UNUSED(instanceId)
    qCDebug(lcInstaller) << "singleApplicationMessage" << message;
    // The bytes must equal "--quit" exactly; any other message, empty included, opens the
    // installer window.
    if (message == QByteArray("--quit"))
        Quit();
    else
        m_manageAction->trigger();
}
