/*
 * Plays a scripted user inside the installer's own process, chosen by the VEL_PERSON_STORY
 * environment variable and configured by other VEL_PERSON_* variables. arm() creates one Person
 * owned by the application, whose timer calls poll() every PollMs. The first poll that finds the
 * installer main window creates a BoxAnswerer and has the chosen story queue its steps, each a
 * description, a ready check, an optional action and a timeout. poll() then runs the steps
 * strictly in order: a step acts only after its check has held on consecutive polls for SettleMs,
 * and a step that stays unready past its timeout ends the process through fail(). Every
 * observation goes to standard output as a "person: " line, and screenshots are saved when
 * VEL_PERSON_SHOTS names a directory.
 */
#include "tools/person/Person.h"

#include "app/services/Translate.h"
#include "installer/VelInstaller.h"
#include "installer/AppTray.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QGuiApplication>
#include <QHostAddress>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMovie>
#include <QLabel>
#include <QPixmap>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QThread>
#include <QToolButton>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <unistd.h>

namespace
{
// Also the unit for settling: a step needs SettleMs / PollMs consecutive ready polls, here 300 /
// 50 = 6, before it acts.
constexpr int PollMs = 50;
// A condition must hold this long before the person acts: the window has painted by then.
constexpr int SettleMs = 300;

QString env(const char* name)
{
    return QString::fromLocal8Bit(qgetenv(name));
}
} // namespace

void Person::arm()
{
    // An unset variable gives an empty text, so a normal start of the program creates no Person at
    // all.
    const QString story = env("VEL_PERSON_STORY");
    if (story.isEmpty())
        return;
    // A restarted or second start of this program plays no story of its own.
    qunsetenv("VEL_PERSON_STORY");
    // Owned by qApp through its QObject parent, so no pointer is kept; it lives until the
    // application object goes.
    new Person(story);
}

Person::Person(const QString& story)
    : QObject(qApp), m_story(story), m_address(env("VEL_PERSON_ADDRESS")), m_model(env("VEL_PERSON_MODEL")),
      m_queues(env("VEL_PERSON_QUEUES").split(QLatin1Char(' '), Qt::SkipEmptyParts)),
      m_shotsDir(env("VEL_PERSON_SHOTS")), m_shotTag(env("VEL_PERSON_SHOT_TAG"))
{
    // The model is used for the queue name and is compared with the window's model combo box when
    // the printer is chosen.
    if (m_model.isEmpty())
        m_model = QStringLiteral("LV-730QF");
    if (!m_shotsDir.isEmpty()) {
        // The event filter is installed only when shots are wanted, because its only job is to
        // capture the scan dialog as it appears.
        QDir().mkpath(m_shotsDir);
        qApp->installEventFilter(this);
    }
    // The timer runs from construction on, but poll() does nothing until the installer window
    // exists.
    connect(&m_timer, &QTimer::timeout, this, &Person::poll);
    m_timer.start(PollMs);
}

void Person::tell(const QString& line) const
{
    std::printf("person: %s\n", line.toUtf8().constData());
    // Flushed on every line so that a process reading the pipe sees each line at once, including
    // the lines written just before fail() ends the process.
    std::fflush(stdout);
}

void Person::fail(const QString& why) const
{
    // Also used while a story is still queuing steps, as in storyInstall without an address: the
    // process ends before any step runs.
    tell(QStringLiteral("FAILED ") + why);
    // Before the first poll has created the answerer there are no boxes to list, so an empty
    // vector is iterated.
    for (const hands::SeenBox& box : m_boxes ? m_boxes->seen() : std::vector<hands::SeenBox>())
        tell(QStringLiteral("seen box: ") + box.title + QStringLiteral(" | ") + box.text);
    std::fflush(stdout);
    // _exit skips destructors and does not flush stdio buffers, which is why stdout is flushed
    // just before it; the exit status 3 marks a failed story.
    _exit(3);
}

void Person::step(const QString& what, std::function<bool()> ready, std::function<void()> act, int timeoutMs)
{
    // Steps only accumulate: the order of step() calls is the order in which they run, and a step
    // is never retried once it has acted.
    m_steps.push_back({what, std::move(ready), std::move(act), timeoutMs});
}

void Person::poll()
{
    if (!m_started) {
        // The installer window selects the language: the person reads the texts after it.
        if (!installer())
            return;
        m_started = true;
        // Parented to the Person, so it lives exactly as long as the Person does.
        m_boxes = new hands::BoxAnswerer();
        m_boxes->setParent(this);
        if (!m_shotsDir.isEmpty())
            m_boxes->setDelay(3 * SettleMs);
        m_boxes->onSeen = [this](const hands::SeenBox& box) {
            tell(QStringLiteral("box ") + box.title + QStringLiteral(" | ") + box.text);
            if (!m_shotsDir.isEmpty()) {
                for (QMessageBox* shown : hands::visibleBoxes()) {
                    if (shown->windowTitle() == box.title) {
                        QPointer<QMessageBox> guard(shown);
                        // Numbered by the count of boxes seen so far, including this one, so the
                        // first box gives "box-1" and the second "box-2".
                        const QString name = QStringLiteral("box-%1").arg(m_boxes->seen().size());
                        QTimer::singleShot(SettleMs, this, [this, guard, name] {
                            // The guard drops the shot if the box was closed in the meantime.
                            if (guard)
                                shoot(name, guard);
                        });
                    }
                }
            }
        };
        // Started only once every step is queued; the clock measures how long the current step has
        // been waited for and restarts whenever a step acts.
        m_stepClock.start();
        if (m_story == QLatin1String("install"))
            storyInstall();
        else if (m_story == QLatin1String("uninstall-all"))
            storyUninstallAll();
        else if (m_story == QLatin1String("uninstall"))
            storyUninstallSome();
        else if (m_story == QLatin1String("install-uninstall")) {
            if (m_queues.isEmpty()) {
                // With no queues given, the uninstall half removes exactly the queue that the
                // install half created, named from model and address.
                m_queues << queueName();
            }
            storyInstall();
            // The installer window hides once the install finishes, so it is reopened from the
            // tray icon before the uninstall steps start.
            showInstallerFromTheIcon();
            storyUninstallSome();
        } else if (m_story == QLatin1String("wifi") || m_story == QLatin1String("wifi-refused"))
            storyWifi(m_story == QLatin1String("wifi-refused"));
        else if (m_story == QLatin1String("restart"))
            storyRestart();
        else if (m_story == QLatin1String("quit") || m_story == QLatin1String("quit-held"))
            storyQuit(m_story == QLatin1String("quit-held"));
        else if (m_story == QLatin1String("watch"))
            ;
        else
            fail(QStringLiteral("unknown story ") + m_story);
        // Reached only for a known story, because fail() for an unknown one never returns.
        tell(QStringLiteral("story ") + m_story);
    }
    if (m_story == QLatin1String("watch")) {
        // The watch story queues no steps; every poll only reports changes in whether the
        // installer is visible.
        watch();
        return;
    }
    // After the last step the person stays idle while the program keeps running.
    if (m_next >= m_steps.size())
        return;
    const Step& current = m_steps[m_next];
    if (!current.ready()) {
        // The counter resets whenever the check fails, so settling needs consecutive ready polls,
        // not a total number of them.
        m_readyPolls = 0;
        // The timeout counts from when the previous step acted, or from the start for the first
        // step.
        if (m_stepClock.elapsed() > current.timeoutMs)
            fail(QStringLiteral("waiting for ") + current.what);
        return;
    }
    // With PollMs 50 and SettleMs 300, polls one to five give 50..250, which are below 300 and
    // wait; the sixth gives 300 and acts.
    if (++m_readyPolls * PollMs < SettleMs)
        return;
    m_readyPolls = 0;
    tell(current.what);
    // The step is advanced before its action runs, and the action is posted through hands::later:
    // an action that opens a modal dialog runs that dialog's loop outside poll(), while the timer
    // keeps calling poll() inside it.
    ++m_next;
    m_stepClock.restart();
    if (current.act)
        hands::later(current.act);
}

// --- what the person looks at ------------------------------------------------------------------

QString Person::queueName() const
{
    QString digits = m_address;
    digits.remove(QLatin1Char(':'));
    // For address "AA:BB:CC:DD:EE:ff" and model "M": the colons go, giving "AABBCCDDEEff", its
    // last six characters are "DDEEff", and the name becomes "M_BT_DDEEFF".
    return m_model + QStringLiteral("_BT_") + digits.right(6).toUpper();
}

QMainWindow* Person::installer() const
{
    // Found by object name; null until the window has been created, which is why poll() waits for
    // it before starting any story.
    return hands::topLevel<QMainWindow>(QStringLiteral("VelInstallerClass"));
}

int Person::page() const
{
    auto* stack = hands::child<QStackedWidget>(installer(), QStringLiteral("stackedWidget"));
    // -1 when the window or its stacked widget does not exist, which matches no page the steps
    // wait for.
    return stack ? stack->currentIndex() : -1;
}

bool Person::onPage(int wanted) const
{
    QMainWindow* window = installer();
    // Any visible message box makes this false, so a step waiting for a page never acts while a
    // box covers it.
    return window && window->isVisible() && page() == wanted && hands::visibleBoxes().isEmpty();
}

bool Person::scanning() const
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // The scan dialog is recognised by shape, not by name: a visible dialog that is not a
        // message box and whose first QLabel child plays a movie.
        if (qobject_cast<QDialog*>(widget) && !qobject_cast<QMessageBox*>(widget) && widget->isVisible()
            && widget->findChild<QLabel*>() && widget->findChild<QLabel*>()->movie())
            return true;
    }
    return false;
}

QString Person::pane(const char* name) const
{
    auto* browser = hands::child<QTextBrowser>(installer(), QString::fromLatin1(name));
    // Empty text when the window or the named browser does not exist, so checks that search the
    // pane simply stay false.
    return browser ? browser->toPlainText() : QString();
}

QListWidgetItem* Person::deviceRow() const
{
    auto* list = hands::child<QListWidget>(installer(), QStringLiteral("listWidgetBTDevices"));
    for (int i = 0; list && i < list->count(); ++i) {
        // The address is compared with the row's UserRole data without regard to case; the first
        // matching row is returned.
        if (list->item(i)->data(Qt::UserRole).toString().compare(m_address, Qt::CaseInsensitive) == 0)
            return list->item(i);
    }
    return nullptr;
}

bool Person::eventFilter(QObject* watched, QEvent* event)
{
    // The scan animation may be gone before the next look (a near printer answers at once): it
    // is taken as it appears.
    if (event->type() == QEvent::Show && !m_scanShot) {
        auto* dialog = qobject_cast<QDialog*>(watched);
        if (dialog && !qobject_cast<QMessageBox*>(dialog) && dialog->findChild<QLabel*>()
            && dialog->findChild<QLabel*>()->movie()) {
            m_scanShot = true;
            // Painted by the widget itself, since at Show time the window may not be on the screen
            // yet.
            shoot(QStringLiteral("scan"), dialog, true);
        }
    }
    return QObject::eventFilter(watched, event);
}

void Person::shoot(const QString& name, QWidget* widget, bool painted)
{
    if (m_shotsDir.isEmpty())
        return;
    // A null widget stands for the installer window, which most step actions shoot.
    if (!widget)
        widget = installer();
    QPixmap shot;
    // On a real display the screen's own pixels, as the person sees them; offscreen, or for a
    // window not on the screen yet, the widget paints itself.
    if (!painted && QGuiApplication::platformName() == QLatin1String("xcb") && widget->windowHandle())
        shot = widget->windowHandle()->screen()->grabWindow(widget->winId());
    // A failed or skipped screen grab falls back to having the widget render itself.
    if (shot.isNull())
        shot = widget->grab();
    // With tag "de", the shot "scan" is saved as "<dir>/scan-de.png"; without a tag it is
    // "<dir>/scan.png".
    const QString tag = m_shotTag.isEmpty() ? QString() : QStringLiteral("-") + m_shotTag;
    const QString file = m_shotsDir + QLatin1Char('/') + name + tag + QStringLiteral(".png");
    if (shot.save(file))
        tell(QStringLiteral("shot ") + file);
    else
        tell(QStringLiteral("shot not saved ") + file);
}

void Person::shootUnreachablePages()
{
    // Pages 1, 4 and 5 belong to the Wi-Fi road, which no button leads to: shown by index.
    static const struct
    {
        int page;
        const char* name;
    } pages[] = {{1, "page-1-pagePortSelect"}, {4, "page-4-pageWIFISelect"}, {5, "page-5-pageWIFIConnect"}};
    for (const auto& p : pages) {
        const int index = p.page;
        const QString name = QString::fromLatin1(p.name);
        // Each page takes two steps: one makes the page current, the next waits until the stack
        // shows it and then shoots it.
        step(
            QStringLiteral("showing page %1").arg(index), [this] { return installer()->isVisible(); },
            [this, index] {
                hands::child<QStackedWidget>(installer(), QStringLiteral("stackedWidget"))
                    ->setCurrentIndex(index);
            });
        step(
            QStringLiteral("page %1").arg(index), [this, index] { return page() == index; },
            [this, name] { shoot(name); });
    }
    step(
        QStringLiteral("back home"), [] { return true; },
        [this] {
            hands::child<QStackedWidget>(installer(), QStringLiteral("stackedWidget"))->setCurrentIndex(0);
        });
}

void Person::showInstallerFromTheIcon()
{
    // The check waits for the window to be hidden; every tray action whose text equals the
    // translated "Manage" is triggered.
    step(
        QStringLiteral("opening the installer from the icon"), [this] { return !installer()->isVisible(); },
        [] {
            for (QAction* action : AppTray::Instance()->findChildren<QAction*>()) {
                if (action->text() == QTranslate("Manage"))
                    action->trigger();
            }
        });
}

// --- stories -----------------------------------------------------------------------------------

void Person::storyHome()
{
    step(
        QStringLiteral("home page"), [this] { return onPage(0); },
        [this] { shoot(QStringLiteral("page-0-pageHome")); });
}

void Person::storyInstall()
{
    // Checked before anything is queued: the device row and the queue name both depend on the
    // address.
    if (m_address.isEmpty())
        fail(QStringLiteral("VEL_PERSON_ADDRESS is not set"));
    // The answers are registered before any step runs, so the boxes are answered whenever they
    // appear during the install.
    m_boxes->answer(QTranslate("Install Printer Driver"), QMessageBox::YesRole);
    m_boxes->answer(QTranslate("Complete"), QMessageBox::AcceptRole);
    // The shots of the unreachable pages come first, so the install afterwards starts from the
    // home page.
    if (!m_shotsDir.isEmpty())
        shootUnreachablePages();
    storyHome();
    step(
        QStringLiteral("pressing Install"), [] { return true; },
        [this] { hands::press(hands::child<QPushButton>(installer(), QStringLiteral("radioInstall"))); });
    step(
        QStringLiteral("printer listed ") + m_address,
        [this] { return onPage(2) && !scanning() && deviceRow(); },
        [this] {
            shoot(QStringLiteral("page-2-pageBTSelect"));
            deviceRow()->setCheckState(Qt::Checked);
        });
    step(
        QStringLiteral("printer chosen"),
        [this] {
            auto* combo = hands::child<QComboBox>(installer(), QStringLiteral("comboPrinterModel_BT"));
            // The person never sets the model: the step waits until the window's own choice equals
            // m_model, and it times out otherwise.
            return deviceRow() && deviceRow()->checkState() == Qt::Checked && combo->currentText() == m_model;
        },
        [this] { hands::press(hands::child<QToolButton>(installer(), QStringLiteral("btnContinue"))); });
    step(QStringLiteral("installing"), [this] { return page() == 3; });
    step(
        QStringLiteral("installed"),
        [this] {
            auto* next = hands::child<QToolButton>(installer(), QStringLiteral("btnContinue"));
            // Ready only when the pane reports success and the Continue button's style sheet
            // contains that colour.
            return onPage(3) && pane("textBrowser").contains(QTranslate("Add printer success."))
                   && next->styleSheet().contains(QLatin1String("#4A90E2"));
        },
        [this] {
            shoot(QStringLiteral("page-3-pageBTConnect"));
            tell(QStringLiteral("queue ") + queueName());
            for (const QString& line : pane("textBrowser").split(QLatin1Char('\n')))
                tell(QStringLiteral("pane: ") + line);
            // The link verifies the printer a second time, as a repeated connect does: the
            // window must not ask for a second queue.
            QMetaObject::invokeMethod(installer(), "onBtVerified", Qt::DirectConnection,
                                      Q_ARG(QString, m_address.toLower()), Q_ARG(bool, true));
            const QString request = QTranslate("Install printer ... ") + queueName();
            // QStringList::count counts the pane lines exactly equal to the request, which lets a
            // reader check that the second verification added no second request.
            tell(QStringLiteral("install requests %1")
                     .arg(pane("textBrowser").split(QLatin1Char('\n')).count(request)));
            hands::press(hands::child<QToolButton>(installer(), QStringLiteral("btnContinue")));
        },
        120000);
    // The install ends when the window hides itself.
    step(QStringLiteral("done"), [this] { return !installer()->isVisible(); });
}

// Home, then Uninstall; the confirmation will be answered Yes.
void Person::storyToUninstall()
{
    // Registered before the steps are queued, so the confirmation asked after Uninstall is pressed
    // gets Yes.
    m_boxes->answer(QTranslate("Uninstall confirmation"), QMessageBox::YesRole);
    storyHome();
    step(
        QStringLiteral("pressing Uninstall"), [] { return true; },
        [this] { hands::press(hands::child<QPushButton>(installer(), QStringLiteral("radioUninstall"))); });
}

void Person::storyUninstallAll()
{
    storyToUninstall();
    step(
        QStringLiteral("queues listed"),
        [this] {
            auto* list = hands::child<QListWidget>(installer(), QStringLiteral("listWidgetDriverList"));
            // With no queues given, any list qualifies, even an empty one.
            return onPage(6) && list->count() >= m_queues.size();
        },
        [this] {
            shoot(QStringLiteral("page-6-pageUninstallSelect-all"));
            hands::press(hands::child<QCheckBox>(installer(), QStringLiteral("checkBoxAllUninstall")));
        });
    step(
        QStringLiteral("everything ticked"),
        [this] {
            return hands::child<QCheckBox>(installer(), QStringLiteral("checkBoxAllUninstall"))->isChecked();
        },
        [this] { hands::press(hands::child<QToolButton>(installer(), QStringLiteral("btnContinue"))); });
    step(QStringLiteral("uninstalling"), [this] { return page() == 7; });
    step(
        QStringLiteral("queues removed"),
        [this] { return pane("textBrowserUninstall").contains(QTranslate("Remove pinter done.")); },
        [this] {
            for (const QString& line : pane("textBrowserUninstall").split(QLatin1Char('\n')))
                tell(QStringLiteral("pane: ") + line);
        });
    // The program ends by itself once the uninstall script has started.
    step(
        QStringLiteral("never"), [] { return false; }, {}, 60000);
}

void Person::storyUninstallSome()
{
    storyToUninstall();
    step(
        QStringLiteral("queues listed"),
        [this] {
            auto* list = hands::child<QListWidget>(installer(), QStringLiteral("listWidgetDriverList"));
            int found = 0;
            for (int i = 0; i < list->count(); ++i)
                found += m_queues.contains(list->item(i)->data(Qt::UserRole).toString()) ? 1 : 0;
            return onPage(6) && found == m_queues.size();
        },
        [this] {
            auto* list = hands::child<QListWidget>(installer(), QStringLiteral("listWidgetDriverList"));
            for (int i = 0; i < list->count(); ++i) {
                // Only the asked-for queues are ticked; every other row keeps its state.
                if (m_queues.contains(list->item(i)->data(Qt::UserRole).toString()))
                    list->item(i)->setCheckState(Qt::Checked);
            }
        });
    step(
        QStringLiteral("queues ticked"), [] { return true; },
        [this] {
            shoot(QStringLiteral("page-6-pageUninstallSelect"));
            hands::press(hands::child<QToolButton>(installer(), QStringLiteral("btnContinue")));
        });
    step(
        QStringLiteral("removed"),
        [this] {
            return onPage(7) && pane("textBrowserUninstall").contains(QTranslate("Remove pinter done."));
        },
        [this] {
            shoot(QStringLiteral("page-7-pageUninstallProcess"));
            for (const QString& line : pane("textBrowserUninstall").split(QLatin1Char('\n')))
                tell(QStringLiteral("pane: ") + line);
            hands::press(hands::child<QToolButton>(installer(), QStringLiteral("btnContinue")));
        });
    // The uninstall ends when the window hides itself.
    step(QStringLiteral("done"), [this] { return !installer()->isVisible(); });
}

void Person::storyRestart()
{
    // The person removed a proxied printer's queue behind the program's back, then installs.
    m_boxes->answer(QTranslate("Install Printer Driver"), QMessageBox::YesRole);
    m_boxes->answer(QTranslate("Complete"), QMessageBox::AcceptRole);
    // Yes to the restart question is registered along with the install answers, so the install can
    // run until that box appears.
    m_boxes->answer(QTranslate("The app needs to be restarted"), QMessageBox::YesRole);
    storyHome();
    step(
        QStringLiteral("removing the queues behind the program's back"), [] { return true; },
        [this] {
            for (const QString& queue : m_queues)
                QProcess::execute(QStringLiteral("lpadmin"), {QStringLiteral("-x"), queue});
            hands::press(hands::child<QPushButton>(installer(), QStringLiteral("radioInstall")));
        });
    // Yes ends the program at once: the box's own line tells that it was asked.
    step(
        QStringLiteral("never"), [] { return false; }, {}, 60000);
}

void Person::storyQuit(bool held)
{
    // Quit is both the tray action's text and the title of the box answered Yes.
    m_boxes->answer(QTranslate("Quit"), QMessageBox::YesRole);
    step(
        QStringLiteral("quitting from the icon"), [] { return true; },
        [this, held] {
            for (QAction* action : AppTray::Instance()->findChildren<QAction*>()) {
                if (action->text() == QTranslate("Quit"))
                    action->trigger();
            }
            if (!held)
                return;
            // The question was answered Yes: the program is quitting now.
            tell(QStringLiteral("holding the event loop"));
            QElapsedTimer clock;
            clock.start();
            // The loop keeps handling events but never returns to poll(), so the program's end
            // must come while this loop runs; after 60000 ms fail() reports it.
            while (clock.elapsed() < 60000) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
                QThread::msleep(10);
            }
            fail(QStringLiteral("the program did not end while the event loop was held"));
        });
    step(
        QStringLiteral("never"), [] { return false; }, {}, 60000);
}

// The queue the Wi-Fi road asked for in its pane (the line is translated when the printer was
// found by discovery), or a null text.
QString Person::wifiQueue(const QString& pane)
{
    // Each line is tried first with the untranslated lead and then with the translated one; the
    // text after the first matching lead is returned.
    for (const QString& line : pane.split(QLatin1Char('\n'))) {
        for (const QString& lead :
             {QStringLiteral("Install wifi printer ... "), QTranslate("Install wifi printer ... ")}) {
            if (line.startsWith(lead))
                return line.mid(lead.size());
        }
    }
    return QString();
}

// The road's waits, those named in VEL_PERSON_WIFI_TIMING ("name=value,...") set.
VelInstaller::WifiTiming Person::wifiTiming(VelInstaller::WifiTiming timing) const
{
    // Each name points into the copy passed in, so only the named fields change; for
    // "join-settle=500,discovery-limit=9000" joinSettleMs becomes 500 and discoveryLimitMs 9000,
    // and the rest keep the window's values.
    const std::pair<const char*, int*> waits[] = {{"join-settle", &timing.joinSettleMs},
                                                  {"access-point-pause", &timing.accessPointPauseMs},
                                                  {"reboot-rounds", &timing.rebootWaitRounds},
                                                  {"status-delay", &timing.session.statusDelayMs},
                                                  {"config-delay", &timing.session.configDelayMs},
                                                  {"discovery-interval", &timing.discoveryIntervalMs},
                                                  {"discovery-limit", &timing.discoveryLimitMs}};
    for (const QString& entry : env("VEL_PERSON_WIFI_TIMING").split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString name = entry.section(QLatin1Char('='), 0, 0).trimmed();
        bool number = false;
        // section(1) keeps everything after the first '=', so "a=1=2" gives "1=2", which is not a
        // number and ends the run.
        const int value = entry.section(QLatin1Char('='), 1).trimmed().toInt(&number);
        int* wait = nullptr;
        for (const auto& [known, field] : waits) {
            if (name == QLatin1String(known))
                wait = field;
        }
        // An unknown name, a value that is not a number or a negative value ends the run; a name
        // given twice keeps its last value.
        if (!wait || !number || value < 0)
            fail(QStringLiteral("VEL_PERSON_WIFI_TIMING: not a wait: ") + entry);
        *wait = value;
        tell(QStringLiteral("wait %1 %2").arg(name).arg(value));
    }
    return timing;
}

void Person::storyWifi(bool refused)
{
    storyHome();
    // The road's first page is the connection-type page, which the home page does not lead
    // to: it is made current, and its Wi-Fi button, hidden by the window, is clicked.
    step(
        QStringLiteral("showing the connection-type page"), [] { return true; },
        [this] {
            // static_cast: the window found under that object name is taken to be the
            // VelInstaller.
            auto* window = static_cast<VelInstaller*>(installer());
            const QString broadcast = env("VEL_PERSON_BROADCAST");
            if (!broadcast.isEmpty())
                window->setDiscoveryBroadcastAddress(QHostAddress(broadcast));
            // The window's timing is read, overridden from the environment and written back before
            // the road starts.
            window->setWifiTiming(wifiTiming(window->wifiTiming()));
            // The simulator's printers live on 127.0.0.x.
            window->setLoopbackStationsAllowed(true);
            hands::child<QStackedWidget>(installer(), QStringLiteral("stackedWidget"))->setCurrentIndex(1);
        });
    step(
        QStringLiteral("clicking the hidden Wi-Fi button"), [this] { return onPage(1); },
        [this] {
            auto* wifi = hands::child<QToolButton>(installer(), QStringLiteral("btnWifi"));
            tell(wifi->isVisible() ? QStringLiteral("the Wi-Fi button shows")
                                   : QStringLiteral("the Wi-Fi button is hidden"));
            wifi->click();
        });
    step(
        QStringLiteral("pressing Refresh"), [this] { return onPage(4); },
        [this] { hands::press(hands::child<QToolButton>(installer(), QStringLiteral("btnRefresh"))); });
    step(
        QStringLiteral("access point listed"),
        [this] {
            auto* combo = hands::child<QComboBox>(installer(), QStringLiteral("comboWifi"));
            auto* current = hands::child<QLabel>(installer(), QStringLiteral("CurrentWifi"));
            // Ready once the scan is over, at least one access point is listed and the label for
            // the current network has text.
            return onPage(4) && !scanning() && combo->count() > 0 && !current->text().isEmpty();
        },
        [this] {
            auto* combo = hands::child<QComboBox>(installer(), QStringLiteral("comboWifi"));
            auto* models = hands::child<QComboBox>(installer(), QStringLiteral("comboPrinterModel"));
            tell(QStringLiteral("access point %1 (%2), model %3, home %4")
                     .arg(combo->currentText(), combo->currentData().toString(), models->currentText(),
                          hands::child<QLabel>(installer(), QStringLiteral("CurrentWifi"))->text()));
            hands::child<QLineEdit>(installer(), QStringLiteral("lineEditWifiPassword2"))
                ->setText(env("VEL_PERSON_WIFI_PASSWORD"));
        });
    step(
        QStringLiteral("home password typed"), [] { return true; },
        [this] {
            shoot(QStringLiteral("page-4-pageWIFISelect"));
            hands::press(hands::child<QToolButton>(installer(), QStringLiteral("btnContinue")));
        });
    if (refused) {
        // The window refuses the password with a box and stays on its page.
        m_boxes->answer(QTranslate("Choose"), QMessageBox::AcceptRole);
        // Ready once a "Choose" box was seen and, after it was answered, the window is back on
        // page 4 with no box open.
        step(
            QStringLiteral("refused"),
            [this] { return m_boxes->count(QTranslate("Choose")) > 0 && onPage(4); },
            [this] { tell(QStringLiteral("still on the Wi-Fi page")); });
        step(QStringLiteral("done"), [] { return true; });
        return;
    }
    step(
        QStringLiteral("installing"), [this] { return page() == 5; },
        [this] {
            auto* next = hands::child<QToolButton>(installer(), QStringLiteral("btnContinue"));
            // Reports whether Continue is enabled at the moment the road's page appears.
            tell(next->isEnabled() ? QStringLiteral("road buttons enabled")
                                   : QStringLiteral("road buttons disabled"));
        });
    // Ends with the queue manager's answer, or with the road's stop (its buttons come back).
    step(
        QStringLiteral("road ended"),
        [this] {
            auto* next = hands::child<QToolButton>(installer(), QStringLiteral("btnContinue"));
            const QString text = pane("textBrowserWIFI");
            // The road ends on page 5 with Continue enabled and the pane showing success, failure,
            // or no line asking for a Wi-Fi queue at all.
            return onPage(5) && next->isEnabled()
                   && (text.contains(QTranslate("Add printer success."))
                       || text.contains(QTranslate("Add printer failed: ")) || wifiQueue(text).isNull());
        },
        [this] {
            shoot(QStringLiteral("page-5-pageWIFIConnect"));
            const QString text = pane("textBrowserWIFI");
            for (const QString& line : text.split(QLatin1Char('\n')))
                tell(QStringLiteral("pane: ") + line);
            if (text.contains(QTranslate("Add printer success.")))
                tell(QStringLiteral("queue ") + wifiQueue(text));
            hands::press(hands::child<QToolButton>(installer(), QStringLiteral("btnContinue")));
        },
        180000);
    // The run ends when Continue has brought the window back to the home page.
    step(QStringLiteral("done"), [this] { return onPage(0); });
}

void Person::watch()
{
    QMainWindow* window = installer();
    const int visible = window && window->isVisible() ? 1 : 0;
    // A line is printed only when visibility changes from the previous poll, not on every poll.
    if (visible != m_visible)
        tell(visible ? QStringLiteral("installer shown") : QStringLiteral("installer hidden"));
    m_visible = visible;
}
