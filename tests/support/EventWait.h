// Waiting in tests that run a Qt event loop: serve events until a condition holds, bounded so
// that a broken case cannot hang. The bound is taken from the clock, since a handler may block
// event handling for seconds (a link's connect sequence does).
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <functional>

namespace veltest
{

inline bool waitUntil(const std::function<bool()>& check, int boundMs = 20000)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < boundMs) {
        if (check())
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
    return check();
}

// Serves events for ms, to give something that must not happen its chance.
inline void serveFor(int ms)
{
    waitUntil([] { return false; }, ms);
}

} // namespace veltest
