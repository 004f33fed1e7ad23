// Internals of SingleApplication: the shared block, the channel name and the
// local-socket protocol between instances.
#pragma once

#include <cstddef>

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include "app/shell/SingleApplication.h"

class QLocalServer;
class QLocalSocket;
class QSharedMemory;

// Laid out in shared memory, native byte order; every process of the program
// on the machine reads it, so the layout is fixed.
struct InstanceBlock
{
    quint8 primary;
    quint8 padding1[3];
    quint32 secondaryCount;
    qint64 primaryPid;
    char primaryUser[128];
    quint16 checksum;
    quint8 padding2[6];
};
static_assert(sizeof(InstanceBlock) == 152, "shared block layout");
static_assert(offsetof(InstanceBlock, secondaryCount) == 4, "shared block layout");
static_assert(offsetof(InstanceBlock, primaryPid) == 8, "shared block layout");
static_assert(offsetof(InstanceBlock, primaryUser) == 16, "shared block layout");
static_assert(offsetof(InstanceBlock, checksum) == 144, "shared block layout");

// What the channel name is made of.
struct ChannelIdentity
{
    QString applicationName;
    QString organizationName;
    QString organizationDomain;
    QStringList keyData;
    QString applicationVersion;
    QString applicationFilePath;
    QString userName;
};

// 24 characters of the Base64 alphabet with "/" replaced by "_".
QString channelNameFor(const ChannelIdentity& identity, SingleApplication::Options mode);

// Largest frame a peer may announce; the longest real message is one
// command-line argument.
constexpr quint64 kMaxFrameLength = 4u * 1024u * 1024u;

class SingleApplicationPrivate : public QObject
{
    Q_OBJECT

public:
    enum ConnectionType : quint8 {
        InitInvalid = 0,
        InitNewInstance = 1,
        InitSecondary = 2,
        InitReconnect = 3,
    };
    enum ConnectionStage : quint8 {
        AwaitInitHeader = 0,
        AwaitInitBody = 1,
        AwaitMessageHeader = 2,
        AwaitMessageBody = 3,
    };
    struct ConnectionInfo
    {
        quint64 frameLength = 0;
        quint32 instanceId = 0;
        ConnectionStage stage = AwaitInitHeader;
    };

    explicit SingleApplicationPrivate(SingleApplication* owner);
    ~SingleApplicationPrivate() override;

    void genBlockServerName();
    void initializeMemoryBlock();
    quint16 blockChecksum() const;
    InstanceBlock* block() const;
    void startPrimary();
    void startSecondary();
    bool connectToPrimary(int timeout, ConnectionType type);
    bool writeConfirmedMessage(int timeout, const QByteArray& message, SingleApplication::SendMode mode);
    bool writeConfirmedFrame(int timeout, const QByteArray& frame);
    void writeAck(QLocalSocket* socket);
    void readMessageHeader(QLocalSocket* socket, ConnectionStage nextStage);
    bool isFrameComplete(QLocalSocket* socket) const;
    void readInitMessageBody(QLocalSocket* socket);
    static void randomSleep();
    static QString getUsername();
    void addAppData(const QString& data);
    QStringList appData() const;

    SingleApplication* owner;
    QSharedMemory* sharedBlock = nullptr;
    QLocalSocket* clientSocket = nullptr;
    QLocalServer* localServer = nullptr;
    quint32 instanceId = 0;
    QString channelName;
    SingleApplication::Options mode;
    QMap<QLocalSocket*, ConnectionInfo> connections;
    QStringList keyData;

public Q_SLOTS:
    void slotConnectionEstablished();
    void slotDataAvailable(QLocalSocket* socket, quint32 instanceId);
    void slotClientConnectionClosed(QLocalSocket* socket, quint32 instanceId);

private:
    void dispatch(QLocalSocket* socket);
    void refuse(QLocalSocket* socket);
};
