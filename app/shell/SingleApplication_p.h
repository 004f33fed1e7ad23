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
class QTimer;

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

// Bounds on what peers of the primary may hold; any peer of the same user can
// connect, so none of them may take all descriptors or memory.
// An init body is 35 bytes; a longer announcement is not an instance of ours.
constexpr quint64 kMaxInitFrameLength = 1024;
// Connections that have not sent their init message yet, and all connections;
// a connection past either cap pushes out the oldest one.
constexpr int kMaxAwaitingInit = 16;
constexpr int kMaxConnections = 64;
// Time a connection gets to send its init message.
constexpr int kInitTimeoutMs = 3000;
// A frame up to this size (any one command-line argument) is always read; a
// longer one needs a share of kMaxBufferedFrames, which all connections share.
constexpr quint64 kSmallFrameLength = 128u * 1024u;
constexpr quint64 kMaxBufferedFrames = 16u * 1024u * 1024u;
// Acknowledgements a peer may leave unread before it is dropped.
constexpr qint64 kMaxUnreadAcks = 4096;
// How often the primary checks that its server still listens.
constexpr int kListenCheckMs = 500;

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
        quint64 serial = 0;   // accept order
        quint64 reserved = 0; // share of kMaxBufferedFrames held for the frame being read
    };

    explicit SingleApplicationPrivate(SingleApplication* owner);
    ~SingleApplicationPrivate() override;

    void genBlockServerName();
    bool choosePrivateFolder(QString* why);
    bool blockIsOurs(QString* why) const;
    // The primary the block names is a running process.
    bool primaryAlive() const;
    QString serverPath() const;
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
    // Holds the block's key files, its lock's key file and the local socket.
    QString privateFolder;
    QTimer* listenCheck = nullptr;
    bool serverDown = false;
    quint64 acceptCount = 0;
    quint64 bufferedReserved = 0;

public Q_SLOTS:
    void slotConnectionEstablished();
    void slotDataAvailable(QLocalSocket* socket, quint32 instanceId);
    void slotClientConnectionClosed(QLocalSocket* socket, quint32 instanceId);

private:
    void dispatch(QLocalSocket* socket);
    void refuse(QLocalSocket* socket);
    void drop(QLocalSocket* socket);
    void release(QLocalSocket* socket);
    void makeRoom();
    void checkListening();
};
