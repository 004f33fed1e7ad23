#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSystemTrayIcon>

class QAction;
class QIcon;
class QMenu;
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
    // How long the quit sequence leaves the event loop before it ends the process.
    static constexpr int ForcedExitDelayMs = 1000;

    // The process's one icon, made on the first call.
    static AppTray* Instance();

    explicit AppTray(QObject* parent = nullptr);
    ~AppTray() override;

    void setStatusWidget(QWidget* widget);
    void setManageWidget(VelInstaller* widget);

    // Hides the icon, really closes the installer window, closes every window, and ends the
    // process after ForcedExitDelayMs if the event loop still runs then.
    void Quit();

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
};
