// A person at VelProxyPrint's windows: plays one story through the real windows, from a timer
// of the program's own event loop, and tells on standard output what it saw and did, one line
// each, beginning "person: ". See main.cpp for the stories and their settings.
#pragma once

#include "installer/VelInstaller.h"
#include "tools/person/Hands.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <vector>

class QListWidgetItem;
class QMainWindow;

class Person : public QObject
{
public:
    // Made on the application's construction when VEL_PERSON_STORY names a story.
    static void arm();

    explicit Person(const QString& story);

private:
    struct Step
    {
        QString what;
        std::function<bool()> ready;
        std::function<void()> act;
        int timeoutMs;
    };

    void step(const QString& what, std::function<bool()> ready, std::function<void()> act = {},
              int timeoutMs = 60000);
    void poll();
    void tell(const QString& line) const;
    [[noreturn]] void fail(const QString& why) const;

    // The story's pieces.
    void storyHome();
    void storyInstall();
    void storyToUninstall();
    void storyUninstallAll();
    void storyUninstallSome();
    void storyRestart();
    void storyWifi(bool refused);
    void storyQuit(bool held);
    static QString wifiQueue(const QString& pane);
    VelInstaller::WifiTiming wifiTiming(VelInstaller::WifiTiming timing) const;
    void watch();

    QMainWindow* installer() const;
    QString queueName() const;
    int page() const;
    bool onPage(int page) const;
    bool scanning() const;
    QString pane(const char* name) const;
    QListWidgetItem* deviceRow() const;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // painted: the widget paints itself rather than being taken from the screen.
    void shoot(const QString& name, QWidget* widget = nullptr, bool painted = false);
    void shootUnreachablePages();
    void showInstallerFromTheIcon();

    QString m_story;
    QString m_address;
    QString m_model;
    QStringList m_queues;
    QString m_shotsDir;
    QString m_shotTag;
    std::vector<Step> m_steps;
    size_t m_next = 0;
    QElapsedTimer m_stepClock;
    int m_readyPolls = 0;
    QTimer m_timer;
    hands::BoxAnswerer* m_boxes = nullptr;
    bool m_started = false;
    bool m_scanShot = false;
    int m_visible = -1; // watch: the installer window's last told state, -1 before the first
};
