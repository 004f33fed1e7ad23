#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSystemTrayIcon>

#include <functional>

class QAction;
class QIcon;
class QMenu;
class QTimer;
class QWidget;
class VelInstaller;

// The menu-bar icon: its menu opens the status window or the installer window and quits after
// asking; it also acts on later starts' messages ("--quit" quits, anything else opens the
// installer window) and runs the program's quit sequence. One per process, GUI thread only.
class AppTray : public QObject
{
    Q_OBJECT
public:
    // How long the quit question waits before it answers No by itself.
    static constexpr int QuitQuestionTimeoutMs = 10000;
    // How long the quit sequence waits for the event loop to return before it ends the process.
    static constexpr int ForcedExitDelayMs = 1000;

    // The process's one icon, made on the first call.
    static AppTray* Instance();

    explicit AppTray(QObject* parent = nullptr);
    ~AppTray() override;

    void setStatusWidget(QWidget* widget);
    void setManageWidget(VelInstaller* widget);

    // Hides the icon, really closes the installer window, closes every window and ends the
    // event loop, so that main's teardown runs. Should the loop not have returned after
    // ForcedExitDelayMs (a wait that processes events itself holds it), the process ends at
    // once with status 0, after the action set by setBeforeForcedExit. Deleting the icon
    // cancels that.
    void Quit();
    // What must not outlive the process when it is ended at once: main releases the single
    // instance's objects and closes the log.
    void setBeforeForcedExit(std::function<void()> action) { m_beforeForcedExit = std::move(action); }

    // For tests, which cannot wait for the question's full time; the program keeps
    // QuitQuestionTimeoutMs.
    void setQuitQuestionTimeout(int ms) { m_quitQuestionTimeoutMs = ms; }
    int quitQuestionTimeout() const { return m_quitQuestionTimeoutMs; }

public slots:
    void singleApplicationMessage(int instanceId, QByteArray message);

private slots:
    void setIcon(int index);
    void iconActivated(QSystemTrayIcon::ActivationReason reason);

private:
    void createIconGroupBox();
    void createActions();
    void createTrayIcon();
    void askQuit();
    static void bringUp(QWidget* widget);

    QList<QIcon*> m_icons;
    QAction* m_statusAction = nullptr;
    QAction* m_manageAction = nullptr;
    QAction* m_quitAction = nullptr;
    QSystemTrayIcon* m_trayIcon = nullptr;
    QMenu* m_menu = nullptr;
    QWidget* m_statusWidget = nullptr;
    VelInstaller* m_manageWidget = nullptr;
    int m_quitQuestionTimeoutMs = QuitQuestionTimeoutMs;
    QTimer* m_forcedExit = nullptr;
    std::function<void()> m_beforeForcedExit;
};
