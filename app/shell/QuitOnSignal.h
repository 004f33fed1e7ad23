#pragma once
// A session that ends (logout, `kill`, Ctrl+C in a terminal) sends SIGTERM, SIGHUP or
// SIGINT. Left to their default, they end the program on the spot: bridges cut mid-job and
// the single instance's System V objects left behind. Here they quit the event loop instead,
// so main's orderly shutdown runs.
#include <QObject>

class QSocketNotifier;

class QuitOnSignal : public QObject
{
    Q_OBJECT
public:
    // Call once, after the application object exists. False when the handlers could not be set.
    static bool install();
    // The program's own quit (its icon's Quit, a later start's "--quit"), taken as such a
    // signal is: the event loop ends and requested() holds.
    static void quit();
    // Whether such a signal or quit() has come. A quit of the event loop before it runs (the
    // proxy's start-up pauses in local loops before the main one begins) is forgotten when it
    // begins, so the main loop is not entered, and no further pause taken, once this holds.
    static bool requested();

private:
    explicit QuitOnSignal(int readFd);
    void onSignal();

    int m_readFd;
    QSocketNotifier* m_notifier;
};
