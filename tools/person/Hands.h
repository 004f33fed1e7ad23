// What a person does at the program's windows, for the person program and the window tests:
// widgets found by object name, buttons pressed later from the event loop (a press may open a
// modal dialog, whose own loop must not be entered from inside a check), message boxes answered
// by the role of their buttons whatever their language, waits that keep the event loop running.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace hands
{

// The first top-level widget of type T with that object name (any when name is empty).
template <typename T>
T* topLevel(const QString& name = QString())
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* t = qobject_cast<T*>(widget); t && (name.isEmpty() || t->objectName() == name))
            return t;
    }
    return nullptr;
}

// A child of root by object name.
template <typename T>
T* child(QObject* root, const QString& name)
{
    return root ? root->findChild<T*>(name) : nullptr;
}

// Runs action from the event loop, outside whatever check is running now.
inline void later(std::function<void()> action)
{
    QTimer::singleShot(0, qApp, std::move(action));
}

// Presses a button from the event loop.
inline void press(QAbstractButton* button)
{
    QPointer<QAbstractButton> guard(button);
    later([guard] {
        if (guard && guard->isVisible() && guard->isEnabled())
            guard->click();
    });
}

// Keeps the event loop running until done() holds or timeoutMs has passed; done()'s last answer.
inline bool waitFor(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(5);
    }
    return true;
}

// The visible message boxes.
inline QList<QMessageBox*> visibleBoxes()
{
    QList<QMessageBox*> boxes;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
            boxes << box;
    }
    return boxes;
}

// The box's first button of that role, or null.
inline QAbstractButton* buttonOf(QMessageBox* box, QMessageBox::ButtonRole role)
{
    for (QAbstractButton* button : box->buttons()) {
        if (box->buttonRole(button) == role)
            return button;
    }
    return nullptr;
}

// One message box as it was shown.
struct SeenBox
{
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
};

// Answers message boxes as they appear, from a timer that also runs inside their own loops:
// a box whose title has an answer gets that role pressed; every box is noted once.
class BoxAnswerer : public QObject
{
public:
    BoxAnswerer()
    {
        connect(&m_timer, &QTimer::timeout, this, &BoxAnswerer::look);
        m_timer.start(20);
    }

    // The role pressed on boxes with this title (translated titles are given translated).
    void answer(const QString& title, QMessageBox::ButtonRole role) { m_answers[title] = role; }
    // A box is answered once it has been open this long (for a look at it first).
    void setDelay(int ms) { m_delayMs = ms; }
    // Boxes with no answer of their own get this one; without it they stay open.
    void answerOthers(QMessageBox::ButtonRole role) { m_default = role; }

    const std::vector<SeenBox>& seen() const { return m_seen; }
    int count(const QString& title) const
    {
        int n = 0;
        for (const SeenBox& box : m_seen)
            n += box.title == title ? 1 : 0;
        return n;
    }
    // How many boxes are visible at once at most.
    int mostAtOnce() const { return m_mostAtOnce; }
    std::function<void(const SeenBox&)> onSeen;

private:
    void look()
    {
        const QList<QMessageBox*> boxes = visibleBoxes();
        m_mostAtOnce = std::max(m_mostAtOnce, static_cast<int>(boxes.size()));
        for (QMessageBox* box : boxes) {
            if (!m_noted.contains(box)) {
                m_noted << box;
                m_shownAt[box].start();
                SeenBox seen{box->windowTitle(), box->text(), box->icon(), {}};
                for (QAbstractButton* button : box->buttons())
                    seen.buttons << button->text();
                m_seen.push_back(seen);
                if (onSeen)
                    onSeen(seen);
            }
            const auto found = m_answers.find(box->windowTitle());
            std::optional<QMessageBox::ButtonRole> role = m_default;
            if (found != m_answers.end())
                role = found->second;
            if (!role || (m_delayMs > 0 && m_shownAt[box].elapsed() < m_delayMs))
                continue;
            if (QAbstractButton* button = buttonOf(box, *role))
                button->click();
        }
    }

    QTimer m_timer;
    std::map<QString, QMessageBox::ButtonRole> m_answers;
    std::optional<QMessageBox::ButtonRole> m_default;
    QList<QPointer<QMessageBox>> m_noted;
    std::map<QMessageBox*, QElapsedTimer> m_shownAt;
    int m_delayMs = 0;
    std::vector<SeenBox> m_seen;
    int m_mostAtOnce = 0;
};

} // namespace hands
