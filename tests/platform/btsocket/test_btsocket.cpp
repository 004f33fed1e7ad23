// The simulator backend of the Bluetooth serial link emits what QBluetoothSocket emits with
// BlueZ, in the same order and at the same moments (inside the call, or later from the event
// loop); the printer is a listening socket of the test in a temporary simulator folder.
#include "platform/btsocket/BtSocket.h"
#include "platform/btsocket/QtBtSocket.h"
#include "platform/btsocket/SimBtSocket.h"
#include "platform/simfolder/SimFolder.h"
#include "tests/support/EventWait.h"
#include "tests/support/SignalLog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

using State = QBluetoothSocket::SocketState;
using Error = QBluetoothSocket::SocketError;

// The printer's address; kStem below is the same address in the file-name form that names the
// printer's files in the simulator folder (".sock", ".json", ".paired").
const QBluetoothAddress kAddress(QStringLiteral("aa:bb:cc:dd:ee:01"));
const QString kStem = QStringLiteral("AA-BB-CC-DD-EE-01");
const QBluetoothUuid kSerialPort(QStringLiteral("00001101-0000-1000-8000-00805F9B34FB"));

bool waitUntil(const std::function<bool()>& check, int boundMs = 10000)
{
    // Returns whether check became true within boundMs milliseconds, with a default bound of ten
    // seconds.
    return veltest::waitUntil(check, boundMs);
}

QString st(State s)
{
    // Turns a state into text such as "state 2", so a recorded list can be compared with an
    // expected one.
    return QStringLiteral("state %1").arg(int(s));
}
QString er(Error e)
{
    return QStringLiteral("error %1").arg(int(e));
}

// Every signal of the link in order, as text.
struct Recorder : veltest::SignalLog
{
    // Each signal is turned into text, so the log holds states, errors, connected and disconnected
    // in the order the link emitted them.
    explicit Recorder(BtSocket& socket)
    {
        record(&socket, &BtSocket::stateChanged, st);
        record(&socket, QOverload<Error>::of(&BtSocket::error), er);
        record(&socket, &BtSocket::connected, "connected");
        record(&socket, &BtSocket::disconnected, "disconnected");
    }
};

class SimSocketTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    QString socketPath() const { return m_dir.path() + '/' + kStem + ".sock"; }

    // The printer: a listening socket, or (off) a socket file on which nothing listens.
    void printer(bool listening)
    {
        // This socket is bound to the path the simulator looks for. Without listen(), the file
        // exists but nothing listens, so a connect to it is refused.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(socketPath());
        // The size + 1 also copies the terminating NUL that QByteArray keeps after its data.
        memcpy(addr.sun_path, path.constData(), size_t(path.size()) + 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Kept so TearDown can close it and connectLink and hasPendingLink can accept from it or
        // poll it.
        m_listenFd = fd;
        if (listening) {
            ASSERT_EQ(::listen(fd, 4), 0);
        }
    }
    void printerOn() { printer(true); }
    void printerOff() { printer(false); }
    void TearDown() override
    {
        for (int fd : {m_listenFd, m_linkFd})
            if (fd >= 0)
                ::close(fd);
    }
    bool hasPendingLink() const
    {
        // A zero timeout makes poll return at once; POLLIN on a listening socket means a
        // connection waits to be accepted.
        pollfd p{m_listenFd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

    // Connects and serves events until the link is up; the printer's end of it (it reads
    // only when the test reads it).
    int connectLink(SimBtSocket& socket)
    {
        socket.connectToService(kAddress, kSerialPort);
        if (!waitUntil([&] { return socket.state() == State::ConnectedState; }))
            return -1;
        // Non-blocking, so a test that reads the printer's end gets -1 instead of hanging when
        // nothing has arrived, and retries through waitUntil. Returns -1 if the link never came
        // up.
        m_linkFd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        return m_linkFd;
    }
    void closeLink()
    {
        ::close(m_linkFd);
        m_linkFd = -1;
    }

    QTemporaryDir m_dir;
    int m_listenFd = -1;
    int m_linkFd = -1;
};

TEST_F(SimSocketTest, ConnectsLookupAtOnceThenConnectingThenConnectedFromTheEventLoop)
{
    printerOn();
    SimBtSocket socket(m_dir.path());
    Recorder recorder(socket);
    QStringList atConnecting;
    // A snapshot of the log when connecting is reported, to show that connected was not emitted in
    // the same turn.
    QObject::connect(&socket, &BtSocket::stateChanged, [&](State s) {
        if (s == State::ConnectingState)
            atConnecting = recorder.events();
    });
    socket.connectToService(kAddress, kSerialPort);
    // Only the lookup state is emitted inside the call; everything after it must come from the
    // event loop.
    EXPECT_EQ(recorder.events(), QStringList({st(State::ServiceLookupState)}));
    EXPECT_EQ(socket.state(), State::ServiceLookupState);
    ASSERT_TRUE(waitUntil([&] { return socket.state() == State::ConnectedState; }));
    EXPECT_EQ(recorder.take(), QStringList({st(State::ServiceLookupState), st(State::ConnectingState),
                                            st(State::ConnectedState), "connected"}));
    // Connected came on a later turn of the event loop than connecting.
    EXPECT_EQ(atConnecting, QStringList({st(State::ServiceLookupState), st(State::ConnectingState)}));
}

TEST_F(SimSocketTest, NoPrinterOrPrinterOffIsServiceNotFound)
{
    // First pass: no socket file at all. Second pass: a socket file with nothing listening. Both
    // must look like a missing service.
    for (const bool off : {false, true}) {
        if (off)
            printerOff();
        SimBtSocket socket(m_dir.path());
        Recorder recorder(socket);
        socket.connectToService(kAddress, kSerialPort);
        EXPECT_EQ(recorder.events(), QStringList({st(State::ServiceLookupState)})) << off;
        ASSERT_TRUE(waitUntil([&] { return socket.state() == State::UnconnectedState; })) << off;
        EXPECT_EQ(recorder.take(),
                  QStringList({st(State::ServiceLookupState), er(Error::ServiceNotFoundError),
                               st(State::UnconnectedState)}))
            << off;
        EXPECT_EQ(socket.error(), Error::ServiceNotFoundError);
    }
}

TEST_F(SimSocketTest, CloseAndAbortReportClosingUnconnectedAndDisconnectedBeforeReturning)
{
    printerOn();
    for (const bool abort : {false, true}) {
        SimBtSocket socket(m_dir.path());
        ASSERT_GE(connectLink(socket), 0);
        // Made after the link is up, so only what close or abort emits is logged.
        Recorder recorder(socket);
        if (abort)
            socket.abort();
        else
            socket.close();
        EXPECT_EQ(recorder.take(),
                  QStringList({st(State::ClosingState), st(State::UnconnectedState), "disconnected"}))
            << abort;
        // A second close on a socket that is already unconnected must emit nothing.
        socket.close();
        EXPECT_TRUE(recorder.take().isEmpty());
    }
}

TEST_F(SimSocketTest, CloseDuringLookupCancelsIt)
{
    printerOn();
    SimBtSocket socket(m_dir.path());
    Recorder recorder(socket);
    socket.connectToService(kAddress, kSerialPort);
    // Closed before the event loop runs, while the lookup is still pending.
    socket.close();
    EXPECT_EQ(recorder.take(), QStringList({st(State::ServiceLookupState), st(State::ClosingState),
                                            st(State::UnconnectedState), "disconnected"}));
    // Serves events for 200 ms with a check that never holds, so any signal or connection left
    // over from the cancelled lookup would show up.
    waitUntil([] { return false; }, 200);
    EXPECT_TRUE(recorder.events().isEmpty()) << recorder.events().join(", ").toStdString();
    EXPECT_FALSE(hasPendingLink());
}

TEST_F(SimSocketTest, PrinterClosingIsRemoteHostClosed)
{
    printerOn();
    SimBtSocket socket(m_dir.path());
    ASSERT_GE(connectLink(socket), 0);
    Recorder recorder(socket);
    // Closing the printer's end: the error is expected before closing, unconnected and
    // disconnected.
    closeLink();
    ASSERT_TRUE(waitUntil([&] { return socket.state() == State::UnconnectedState; }));
    EXPECT_EQ(recorder.take(), QStringList({er(Error::RemoteHostClosedError), st(State::ClosingState),
                                            st(State::UnconnectedState), "disconnected"}));
}

TEST_F(SimSocketTest, BytesReachThePrinterAndCountUntilItReadsThem)
{
    printerOn();
    SimBtSocket socket(m_dir.path());
    const int printer = connectLink(socket);
    ASSERT_GE(printer, 0);
    QByteArray job(100000, '\0');
    for (int i = 0; i < job.size(); ++i)
        job[i] = char(i * 7);
    qint64 written = 0;
    QObject::connect(&socket, &BtSocket::bytesWritten, [&](qint64 n) { written += n; });
    EXPECT_EQ(socket.write(job), job.size());
    // The printer does not read yet: the link holds what it has not taken.
    waitUntil([&] { return written == job.size(); }, 300);
    // 100000 bytes exceed what an unread socket takes, so some bytes wait either in the link or in
    // transit.
    EXPECT_GT(socket.bytesToWrite() + socket.bytesInTransit(), 0);
    QByteArray received;
    ASSERT_TRUE(waitUntil([&] {
        char buffer[65536];
        // Reads up to 64 KiB per try. When nothing is there, the non-blocking read returns -1 and
        // the check is simply retried.
        const ssize_t n = ::read(printer, buffer, sizeof buffer);
        if (n > 0)
            received.append(buffer, int(n));
        return received.size() >= job.size();
    }));
    EXPECT_EQ(received, job);
    EXPECT_TRUE(waitUntil([&] { return socket.bytesToWrite() == 0 && socket.bytesInTransit() == 0; }));
    EXPECT_EQ(written, job.size());
}

// A printer that closes the link frees what it had not read: the count of what waits falls to
// nothing before the state says the link is gone, and only peerGone tells the two apart.
TEST_F(SimSocketTest, APrinterThatClosesTheLinkIsSeenBeforeTheStateChanges)
{
    printerOn();
    SimBtSocket socket(m_dir.path());
    const int printer = connectLink(socket);
    ASSERT_GE(printer, 0);
    qint64 written = 0;
    QObject::connect(&socket, &BtSocket::bytesWritten, [&](qint64 n) { written += n; });
    EXPECT_EQ(socket.write(QByteArray(20000, 'x')), 20000);
    ASSERT_TRUE(waitUntil([&] { return written == 20000; }));
    // The printer has read nothing yet, so bytes the link has written still count as in transit.
    EXPECT_GT(socket.bytesInTransit(), 0);
    EXPECT_FALSE(socket.peerGone());

    ::shutdown(printer, SHUT_WR); // stops sending, still reads
    // A half-closed printer still reads, so the link does not count its peer as gone.
    EXPECT_FALSE(socket.peerGone());
    closeLink();
    // Checked at once, without serving events: the count falls as soon as the printer closes,
    // before any state change is reported.
    EXPECT_EQ(socket.bytesInTransit(), 0);
    EXPECT_TRUE(socket.peerGone());
}

TEST_F(SimSocketTest, WritesOutsideTheLinkAndConnectsWhileBusyFail)
{
    printerOn();
    SimBtSocket socket(m_dir.path());
    Recorder recorder(socket);
    // Writing before any connect fails with -1.
    EXPECT_EQ(socket.write("x"), -1);
    socket.connectToService(kAddress, kSerialPort);
    // A second connect during lookup reports OperationError and leaves the state as it was.
    socket.connectToService(kAddress, kSerialPort);
    EXPECT_EQ(recorder.take(), QStringList({st(State::ServiceLookupState), er(Error::OperationError)}));
    QStringList duringConnecting;
    // A write while connecting must fail too, with OperationError as the error.
    QObject::connect(&socket, &BtSocket::stateChanged, [&](State s) {
        if (s == State::ConnectingState) {
            EXPECT_EQ(socket.write("x"), -1);
            EXPECT_EQ(socket.error(), Error::OperationError);
        }
    });
    ASSERT_TRUE(waitUntil([&] { return socket.state() == State::ConnectedState; }));
}

// ---------------------------------------------------------------------------------------------
// Pairing, adapter and the factory, from the folder named by VEL_BT_SIM_DIR.

class SimFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        qputenv("VEL_BT_SIM_DIR", m_dir.path().toUtf8());
        // The folder is read and cached only when told to reread, so each setting of the variable
        // must be followed by this call.
        velsim::rereadEnvironment();
    }
    void TearDown() override
    {
        qunsetenv("VEL_BT_SIM_DIR");
        // Clears the folder again so the other fixtures and tests see no simulator folder.
        velsim::rereadEnvironment();
    }
    void write(const QString& name, const QByteArray& text)
    {
        QFile file(m_dir.path() + '/' + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
    QTemporaryDir m_dir;
};

TEST_F(SimFolderTest, PairingFromTheDescriptionOrAMarker)
{
    struct Case
    {
        const char* name;
        QByteArray description; // empty: none
        bool marker;
        QBluetoothLocalDevice::Pairing expected;
    };
    // A .paired marker makes the printer paired even when its description says unpaired. A
    // description that does not parse counts as unpaired.
    const Case cases[] = {
        {"no_printer", "", false, QBluetoothLocalDevice::Unpaired},
        {"described_paired", "{\"address\": \"AA:BB:CC:DD:EE:01\", \"paired\": true}", false,
         QBluetoothLocalDevice::Paired},
        {"described_unpaired", "{\"paired\": false}", false, QBluetoothLocalDevice::Unpaired},
        {"unpaired_with_marker", "{\"paired\": false}", true, QBluetoothLocalDevice::Paired},
        {"marker_only", "", true, QBluetoothLocalDevice::Paired},
        {"broken_description", "{\"paired\": tr", false, QBluetoothLocalDevice::Unpaired},
    };
    for (const Case& c : cases) {
        // Both files are removed before each case, so nothing from the previous case carries over.
        QFile::remove(m_dir.path() + '/' + kStem + ".json");
        QFile::remove(m_dir.path() + '/' + kStem + ".paired");
        if (!c.description.isEmpty())
            write(kStem + ".json", c.description);
        if (c.marker)
            write(kStem + ".paired", "");
        EXPECT_EQ(btPairingStatus(kAddress), c.expected) << c.name;
    }
}

TEST_F(SimFolderTest, AdapterIsOnWhileTheFolderExists)
{
    EXPECT_TRUE(btAdapterPoweredOn());
    const QString path = m_dir.path();
    // Removing the folder must switch the adapter off.
    m_dir.remove();
    EXPECT_FALSE(btAdapterPoweredOn());
    QDir().mkpath(path);
}

TEST_F(SimFolderTest, FactoryPicksTheSimulatorWhenTheFolderIsNamed)
{
    QObject parent;
    BtSocket* sim = createBtSocket(&parent);
    EXPECT_NE(qobject_cast<SimBtSocket*>(sim), nullptr);
    // The factory gives the socket the parent it is passed, so both sockets here are freed with
    // parent.
    EXPECT_EQ(sim->parent(), &parent);
    qunsetenv("VEL_BT_SIM_DIR");
    velsim::rereadEnvironment();
    BtSocket* real = createBtSocket(&parent);
    EXPECT_NE(qobject_cast<QtBtSocket*>(real), nullptr);
    EXPECT_EQ(real->state(), State::UnconnectedState);
}

TEST_F(SimFolderTest, TheFolderIsReadOnceUntilReadAgain)
{
    QObject parent;
    EXPECT_NE(qobject_cast<SimBtSocket*>(createBtSocket(&parent)), nullptr);
    // Unsetting the variable without a reread leaves the cached folder in use, so the factory
    // still makes simulator sockets.
    qunsetenv("VEL_BT_SIM_DIR");
    EXPECT_NE(qobject_cast<SimBtSocket*>(createBtSocket(&parent)), nullptr);
    EXPECT_EQ(velsim::btFolder(), m_dir.path());
    velsim::rereadEnvironment();
    // After the reread the folder is empty, and the factory falls back to the Qt socket.
    EXPECT_EQ(velsim::btFolder(), QString());
    EXPECT_NE(qobject_cast<QtBtSocket*>(createBtSocket(&parent)), nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Created after InitGoogleTest has taken its own flags from argc and argv. It provides the
    // event loop that waitUntil serves while the sockets deliver their later signals.
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
