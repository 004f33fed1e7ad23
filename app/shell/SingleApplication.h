// Application object that lets one instance per user run (the primary) and
// lets later starts (secondaries) hand it a message.
#pragma once

#include <QApplication>
#include <QByteArray>
#include <QFlags>
#include <QString>
#include <QStringList>

class SingleApplicationPrivate;

class SingleApplication : public QApplication
{
    Q_OBJECT

public:
    enum Mode {
        PerUser = 1,
        NotifySecondary = 4,
        KeyWithoutVersion = 8,
        KeyWithoutPath = 16,
    };
    Q_DECLARE_FLAGS(Options, Mode)

    enum SendMode {
        ReturnAfterAck = 0,
        WaitForPrimaryExit = 1,
    };

    // May end the process: status 0 for a start that may not run as a
    // secondary, status 1 when the shared block cannot be used (no private
    // folder for it, its lock held too long, or it belongs to another user).
    SingleApplication(int& argc, char** argv, bool allowSecondary, Options mode, int timeout,
                      const QString& userData);
    ~SingleApplication() override;

    bool isPrimary() const;
    bool isSecondary() const;
    quint32 instanceId() const;
    qint64 primaryPid() const;
    QString primaryUser() const;
    QString currentUser() const;
    QStringList userData() const;

    // Secondary only: true when both frames of the message were acknowledged.
    bool sendMessage(const QByteArray& message, int timeout, SendMode mode);

    // Gives up this start's role now, as the destructor does: a primary's server and its
    // socket file go, the shared block and its lock go once nobody else holds them. For an end
    // that runs no destructors (_exit); nothing else of this object may be asked after it.
    void releaseInstance();

Q_SIGNALS:
    void instanceStarted();
    void receivedMessage(quint32 instanceId, QByteArray message);

private:
    [[noreturn]] void abortSafely(const char* what);

    SingleApplicationPrivate* d;
    friend class SingleApplicationPrivate;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(SingleApplication::Options)
