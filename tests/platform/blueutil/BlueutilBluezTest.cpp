// blueutil over BlueZ, run as a program against python3-dbusmock's bluez5 template on a
// private bus. Where the template lacks behaviour (a Pair that asks the agent, a Pair or
// Connect that fails) the test adds it through dbusmock's AddMethod.
#include "tests/support/BluezMock.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/ToolRun.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

namespace
{

using veltest::ToolRun;

// BLUEUTIL_PATH comes from the build. It is the blueutil program, which every test runs as a
// separate process.
const QString kBlueutil = QStringLiteral(BLUEUTIL_PATH);
const QString kAdapter = QStringLiteral("hci0");
const QString kPrinter = QStringLiteral("AA:BB:CC:DD:EE:F1");
// A second printer that is paired but has no signal strength, so it stands for a device that is
// paired but not in range.
const QString kOldPrinter = QStringLiteral("AA:BB:CC:DD:EE:F2");
const QString kPhone = QStringLiteral("11:22:33:44:55:66");
// The agent path blueutil is expected to register and unregister during a pairing.
const QString kAgentPath = QStringLiteral("/org/velproxyprint/blueutil/agent");

// VEL_BT_SIM_DIR is removed so the tool cannot use a simulator folder from the caller's
// environment. The system bus address is then pointed at the given bus, which may be a private one
// or one where nothing listens.
QProcessEnvironment toolEnvironment(const QString& busAddress)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("VEL_BT_SIM_DIR"));
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), busAddress);
    return env;
}

class BluezTest : public ::testing::Test
{
protected:
    // Each test gets a fresh private bus, the bluez5 template claiming org.bluez, and one adapter
    // called hci0. An ASSERT failing here stops the test before its body runs.
    void SetUp() override
    {
        ASSERT_TRUE(bus_.start()) << bus_.lastError();
        ASSERT_TRUE(bus_.startMock("bluez5", "org.bluez")) << bus_.lastError();
        mock_ = std::make_unique<veltest::BluezMock>(bus_.connection());
        ASSERT_TRUE(mock_->addAdapter(kAdapter, QStringLiteral("desk"))) << mock_->lastErrorText();
    }

    // Runs blueutil with the given arguments against this fixture's own bus.
    ToolRun blueutil(const QStringList& args)
    {
        return veltest::runTool(kBlueutil, args, toolEnvironment(QString::fromStdString(bus_.address())));
    }

    // Counts the calls dbusmock recorded for the method on that object path. If the query fails,
    // the failure is recorded as non-fatal and the count is 0.
    int callCount(const QString& path, const QString& method)
    {
        QList<QVariantList> calls;
        EXPECT_TRUE(mock_->methodCalls(path, method, calls)) << mock_->lastErrorText();
        return calls.size();
    }

    // Adds the printer to hci0. As the template creates it, it is not paired and not connected,
    // which is what kPrinterUnpaired expects.
    void addPrinter()
    {
        ASSERT_TRUE(mock_->addDevice(kAdapter, kPrinter, QStringLiteral("LV-730QF-00F1")))
            << mock_->lastErrorText();
    }

    // A non-zero exit is recorded as a test failure, but the output is still returned so the
    // caller's comparison also reports.
    std::string info(const QString& address)
    {
        const ToolRun run = blueutil({QStringLiteral("--info"), address});
        EXPECT_EQ(run.exitCode, 0) << run.errText();
        return run.outText();
    }

    veltest::PrivateBus bus_{DBUSMOCK_PYTHON};
    std::unique_ptr<veltest::BluezMock> mock_;
};

// Expected --info lines: the address in lower case with dashes, the name in quotes, and "-" for
// the access date.
const std::string kPrinterUnpaired = "address: aa-bb-cc-dd-ee-f1, not connected, not favourite, not paired, "
                                     "name: \"LV-730QF-00F1\", recent access date: -\n";
const std::string kPrinterPaired = "address: aa-bb-cc-dd-ee-f1, not connected, not favourite, paired, "
                                   "name: \"LV-730QF-00F1\", recent access date: -\n";

TEST_F(BluezTest, InquiryListsTheDevicesAroundWithTheirState)
{
    addPrinter();
    ASSERT_TRUE(mock_->pairDevice(kAdapter, kPrinter)) << mock_->lastErrorText();
    // The printer is made paired and connected, so its line carries "connected" with a signal
    // strength.
    ASSERT_TRUE(mock_->connectDevice(kAdapter, kPrinter)) << mock_->lastErrorText();
    ASSERT_TRUE(mock_->addDevice(kAdapter, kPhone, QStringLiteral("Phone"))) << mock_->lastErrorText();
    // Paired earlier, but not around now.
    ASSERT_TRUE(mock_->addDevice(kAdapter, kOldPrinter, QStringLiteral("LV-730QF-00F2")))
        << mock_->lastErrorText();
    ASSERT_TRUE(mock_->pairDevice(kAdapter, kOldPrinter)) << mock_->lastErrorText();
    // Without a signal strength the old printer must not appear in the inquiry, but it must still
    // appear in the --paired listing below.
    ASSERT_TRUE(mock_->forgetSignalStrength(kAdapter, kOldPrinter)) << mock_->lastErrorText();

    const ToolRun run = blueutil({QStringLiteral("--inquiry"), QStringLiteral("1")});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.errText();
    // The phone's line comes first even though it was added after the printer, and the old printer
    // has no line.
    EXPECT_EQ(run.outText(),
              "address: 11-22-33-44-55-66, not connected, not favourite, not paired, "
              "name: \"Phone\", recent access date: -\n"
              "address: aa-bb-cc-dd-ee-f1, connected (master, -79 dBm), not favourite, paired, "
              "name: \"LV-730QF-00F1\", recent access date: -\n");
    EXPECT_TRUE(run.err.isEmpty()) << run.errText();
    const QString adapter = veltest::BluezMock::adapterPath(kAdapter);
    // One StartDiscovery and one StopDiscovery: the inquiry ends the discovery it started.
    EXPECT_EQ(callCount(adapter, QStringLiteral("StartDiscovery")), 1);
    EXPECT_EQ(callCount(adapter, QStringLiteral("StopDiscovery")), 1);

    const ToolRun paired = blueutil({QStringLiteral("--paired")});
    EXPECT_EQ(paired.exitCode, 0) << paired.errText();
    EXPECT_EQ(paired.outText(),
              "address: aa-bb-cc-dd-ee-f1, connected (master, -79 dBm), not favourite, paired, "
              "name: \"LV-730QF-00F1\", recent access date: -\n"
              "address: aa-bb-cc-dd-ee-f2, not connected, not favourite, paired, "
              "name: \"LV-730QF-00F2\", recent access date: -\n");
}

TEST_F(BluezTest, InfoFindsTheDeviceByAnySpellingOfItsAddress)
{
    addPrinter();
    // Upper case with colons, lower case with dashes, and a mix of both must all find the same
    // device.
    for (const char* spelling : {"AA:BB:CC:DD:EE:F1", "aa-bb-cc-dd-ee-f1", "Aa:bB-cc:DD-ee:f1"})
        EXPECT_EQ(info(QString::fromLatin1(spelling)), kPrinterUnpaired) << spelling;
}

// A name comes from the air: it must not break the line form or add a line of its own.
TEST_F(BluezTest, NamesStayOnTheirOwnLine)
{
    // The name contains a newline, a carriage return and a tab. In the expected line each of these
    // becomes one space, so the fake address stays inside the quoted name. The phone's empty name
    // is replaced by its address in dash form.
    ASSERT_TRUE(mock_->addDevice(kAdapter, kPrinter,
                                 QStringLiteral("LV-730QF\naddress: 00-00-00-00-00-01, connected, x\r\tend")))
        << mock_->lastErrorText();
    ASSERT_TRUE(mock_->addDevice(kAdapter, kPhone, QString())) << mock_->lastErrorText();

    const ToolRun run = blueutil({QStringLiteral("--inquiry"), QStringLiteral("1")});
    EXPECT_EQ(run.exitCode, 0) << run.errText();
    EXPECT_EQ(run.outText(), "address: 11-22-33-44-55-66, not connected, not favourite, not paired, "
                             "name: \"11-22-33-44-55-66\", recent access date: -\n"
                             "address: aa-bb-cc-dd-ee-f1, not connected, not favourite, not paired, "
                             "name: \"LV-730QF address: 00-00-00-00-00-01, connected, x  end\", "
                             "recent access date: -\n");
}

TEST_F(BluezTest, RequestsForAnUnknownDeviceFail)
{
    addPrinter();
    // This address is on no adapter. Each request must exit 1 with the same one line and write
    // nothing to standard output.
    const QString unknown = QStringLiteral("00:11:22:33:44:55");
    const QStringList requests[] = {
        {QStringLiteral("--info"), unknown},
        {QStringLiteral("--pair"), unknown, QStringLiteral("8462")},
        {QStringLiteral("--connect"), unknown},
        {QStringLiteral("--disconnect"), unknown},
    };
    for (const QStringList& args : requests) {
        const ToolRun run = blueutil(args);
        EXPECT_EQ(run.exitCode, 1) << args.join(' ').toStdString();
        EXPECT_EQ(run.errText(), "blueutil: no such device 00:11:22:33:44:55\n");
        EXPECT_TRUE(run.out.isEmpty());
    }
}

// ---------------------------------------------------------------------------------------------
// Pairing. The template's own Pair never asks the agent; this one asks it everything BlueZ
// may ask during a pairing, also from a stranger's connection and about another device, and
// keeps the answers for the test.

QString askingPair(const QString& otherDevice)
{
    // The Python body runs inside the mock as Device1.Pair. It finds the bus name whose process is
    // called blueutil by reading /proc/<pid>/comm, and takes the last agent path registered with
    // /org/bluez. It then calls each Agent1 method through that name and records either the reply
    // or the D-Bus error name. The calls come from the mock's own connection, from a second
    // connection (the stranger), and about the device path put in for %1. Last, it marks the
    // device paired with PairDevice.
    return QStringLiteral(
               "bus = self.connection\n"
               "names = dbus.Interface(bus.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus'),\n"
               "                       'org.freedesktop.DBus')\n"
               "owner = None\n"
               "for name in names.ListNames():\n"
               "    if name.startswith(':') and name != bus.get_unique_name():\n"
               "        with open('/proc/%d/comm' % names.GetConnectionUnixProcessID(name)) as f:\n"
               "            if f.read().strip() == 'blueutil':\n"
               "                owner = name\n"
               "def ask(connection, method, *args, owner=owner, "
               "path=objects['/org/bluez'].agent_paths[-1]):\n"
               "    agent = dbus.Interface(connection.get_object(owner, path, introspect=False), "
               "'org.bluez.Agent1')\n"
               "    try:\n"
               "        answer = getattr(agent, method)(*args)\n"
               "        return 'ok' if answer is None else str(answer)\n"
               "    except dbus.exceptions.DBusException as e:\n"
               "        return e.get_dbus_name()\n"
               "me = dbus.ObjectPath(self.path)\n"
               "stranger = dbus.bus.BusConnection(os.environ['DBUS_SYSTEM_BUS_ADDRESS'])\n"
               "self.agent_answers = ';'.join([\n"
               "    'pin=' + ask(bus, 'RequestPinCode', me),\n"
               "    'passkey=' + ask(bus, 'RequestPasskey', me),\n"
               "    'confirmation=' + ask(bus, 'RequestConfirmation', me, dbus.UInt32(123456)),\n"
               "    'authorization=' + ask(bus, 'RequestAuthorization', me),\n"
               "    'service=' + ask(bus, 'AuthorizeService', me, '00001101-0000-1000-8000-00805f9b34fb'),\n"
               "    'other-device=' + ask(bus, 'RequestPinCode', dbus.ObjectPath('%1')),\n"
               "    'stranger=' + ask(stranger, 'RequestPinCode', me),\n"
               "])\n"
               "stranger.close()\n"
               "self.PairDevice('hci0', self.props['org.bluez.Device1']['Address'], 0)\n")
        .arg(otherDevice);
}

// name labels the case, pin goes on the --pair command line, and answers is the whole string the
// mock must record.
struct AgentCase
{
    const char* name;
    const char* pin;
    const char* answers;
};

// Lets gtest print a case by its name in failure messages.
std::ostream& operator<<(std::ostream& out, const AgentCase& c)
{
    return out << c.name;
}

class PairTest : public BluezTest, public ::testing::WithParamInterface<AgentCase>
{};

TEST_P(PairTest, TheAgentGivesThePinToBluezAlone)
{
    addPrinter();
    ASSERT_TRUE(mock_->addDevice(kAdapter, kPhone, QStringLiteral("Phone"))) << mock_->lastErrorText();
    const QString printer = veltest::BluezMock::devicePath(kAdapter, kPrinter);
    // The template's Pair is replaced by the asking one, with the phone's path as the device the
    // agent is not pairing.
    ASSERT_TRUE(mock_->addMethod(printer, QStringLiteral("org.bluez.Device1"), QStringLiteral("Pair"),
                                 QString(), QString(),
                                 askingPair(veltest::BluezMock::devicePath(kAdapter, kPhone))))
        << mock_->lastErrorText();
    // AgentAnswers returns the string the replaced Pair stored on the device object, so the test
    // can read it after blueutil has exited.
    ASSERT_TRUE(mock_->addMethod(printer, QStringLiteral("org.bluez.Mock"), QStringLiteral("AgentAnswers"),
                                 QString(), QStringLiteral("s"), QStringLiteral("ret = self.agent_answers")))
        << mock_->lastErrorText();

    // Kept as a std::string so it can be searched for in the mock's log further down.
    const std::string pin = GetParam().pin;
    const ToolRun run = blueutil(
        {QStringLiteral("--pair"), QStringLiteral("aa-bb-cc-dd-ee-f1"), QString::fromStdString(pin)});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.errText();
    EXPECT_TRUE(run.out.isEmpty()) << run.outText();
    EXPECT_TRUE(run.err.isEmpty()) << run.errText();

    QDBusMessage reply;
    ASSERT_TRUE(
        mock_->call(printer, QStringLiteral("org.bluez.Mock"), QStringLiteral("AgentAnswers"), {}, &reply))
        << mock_->lastErrorText();
    // For the numeric case the PIN and the passkey both come back as 8462. Letters and seven
    // digits are given as a PIN but refused as a passkey. The other device and the stranger are
    // always refused.
    EXPECT_EQ(reply.arguments().value(0).toString().toStdString(), GetParam().answers);

    QList<QVariantList> registered, unregistered;
    ASSERT_TRUE(
        mock_->methodCalls(QStringLiteral("/org/bluez"), QStringLiteral("RegisterAgent"), registered));
    ASSERT_TRUE(
        mock_->methodCalls(QStringLiteral("/org/bluez"), QStringLiteral("UnregisterAgent"), unregistered));
    // One registration with the capability KeyboardDisplay, and one unregistration of the same
    // path once blueutil is done.
    EXPECT_EQ(registered, QList<QVariantList>({{kAgentPath, QStringLiteral("KeyboardDisplay")}}));
    EXPECT_EQ(unregistered, QList<QVariantList>({{kAgentPath}}));
    // No call that reached BlueZ carried the PIN (dbusmock logs text arguments in quotes).
    EXPECT_EQ(bus_.mockLog("bluez5").find("\"" + pin + "\""), std::string::npos);
    // The device must show as paired, since the replaced Pair ends with PairDevice.
    EXPECT_EQ(info(kPrinter), kPrinterPaired);
}

// Three PINs: a four-digit number, one with letters, and seven digits. Each case's name becomes
// the suffix of its test's name.
INSTANTIATE_TEST_SUITE_P(
    Pins, PairTest,
    ::testing::Values(AgentCase{"numeric", "8462",
                                "pin=8462;passkey=8462;confirmation=ok;authorization=ok;service=ok;"
                                "other-device=org.bluez.Error.Rejected;stranger=org.bluez.Error.Rejected"},
                      AgentCase{"letters_are_no_passkey", "12ab",
                                "pin=12ab;passkey=org.bluez.Error.Rejected;confirmation=ok;authorization=ok;"
                                "service=ok;other-device=org.bluez.Error.Rejected;"
                                "stranger=org.bluez.Error.Rejected"},
                      AgentCase{
                          "seven_digits_are_no_passkey", "1234567",
                          "pin=1234567;passkey=org.bluez.Error.Rejected;confirmation=ok;authorization=ok;"
                          "service=ok;other-device=org.bluez.Error.Rejected;"
                          "stranger=org.bluez.Error.Rejected"}),
    [](const ::testing::TestParamInfo<AgentCase>& info) { return std::string(info.param.name); });

TEST_F(BluezTest, PairingAPairedPrinterAgainSucceeds)
{
    addPrinter();
    // Pairing is run twice against the template's own Pair. The second run, on a device that is
    // already paired, must also exit 0.
    for (int round = 0; round < 2; ++round) {
        const ToolRun run = blueutil({QStringLiteral("--pair"), kPrinter, QStringLiteral("8462")});
        EXPECT_EQ(run.exitCode, 0) << round << run.errText();
    }
    // Both runs reached BlueZ: the second was not skipped just because the device was already
    // paired.
    EXPECT_EQ(callCount(veltest::BluezMock::devicePath(kAdapter, kPrinter), QStringLiteral("Pair")), 2);
    EXPECT_EQ(info(kPrinter), kPrinterPaired);
}

TEST_F(BluezTest, FailedPairingExitsNonZero)
{
    addPrinter();
    const QString printer = veltest::BluezMock::devicePath(kAdapter, kPrinter);
    // Pair now always raises AuthenticationFailed. blueutil must print the exception's message
    // after the address in upper case with colons.
    ASSERT_TRUE(mock_->addMethod(
        printer, QStringLiteral("org.bluez.Device1"), QStringLiteral("Pair"), QString(), QString(),
        QStringLiteral("raise dbus.exceptions.DBusException('Authentication Failed', "
                       "name='org.bluez.Error.AuthenticationFailed')")))
        << mock_->lastErrorText();

    const ToolRun run = blueutil({QStringLiteral("--pair"), kPrinter, QStringLiteral("8462")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.errText(), "blueutil: pairing with AA:BB:CC:DD:EE:F1 failed: Authentication Failed\n");
    EXPECT_TRUE(run.out.isEmpty());
    // Even when pairing fails, the agent is unregistered exactly once.
    EXPECT_EQ(callCount(QStringLiteral("/org/bluez"), QStringLiteral("UnregisterAgent")), 1);
    EXPECT_EQ(info(kPrinter), kPrinterUnpaired);
}

// ---------------------------------------------------------------------------------------------
// Connecting.

TEST_F(BluezTest, ConnectAndDisconnectReachBluez)
{
    addPrinter();
    const QString printer = veltest::BluezMock::devicePath(kAdapter, kPrinter);
    // The second of each finds the device as asked (the template answers AlreadyConnected and
    // NotConnected), which is no failure.
    for (int round = 1; round <= 2; ++round) {
        const ToolRun run = blueutil({QStringLiteral("--connect"), kPrinter});
        EXPECT_EQ(run.exitCode, 0) << round << run.errText();
        EXPECT_TRUE(run.out.isEmpty());
        // The counts add up across rounds, so each run made exactly one Connect call.
        EXPECT_EQ(callCount(printer, QStringLiteral("Connect")), round);
    }
    for (int round = 1; round <= 2; ++round) {
        const ToolRun run = blueutil({QStringLiteral("--disconnect"), QStringLiteral("aa-bb-cc-dd-ee-f1")});
        EXPECT_EQ(run.exitCode, 0) << round << run.errText();
        EXPECT_TRUE(run.out.isEmpty());
        EXPECT_EQ(callCount(printer, QStringLiteral("Disconnect")), round);
    }
}

TEST_F(BluezTest, FailedConnectExitsNonZeroUnlessTheDeviceIsConnectedAllTheSame)
{
    addPrinter();
    const QString printer = veltest::BluezMock::devicePath(kAdapter, kPrinter);
    // Connect now always raises org.bluez.Error.Failed with the message "Page Timeout".
    ASSERT_TRUE(mock_->addMethod(printer, QStringLiteral("org.bluez.Device1"), QStringLiteral("Connect"),
                                 QString(), QString(),
                                 QStringLiteral("raise dbus.exceptions.DBusException('Page Timeout', "
                                                "name='org.bluez.Error.Failed')")))
        << mock_->lastErrorText();

    // The device is not connected here, so the failure is reported and the exit code is 1.
    ToolRun run = blueutil({QStringLiteral("--connect"), kPrinter});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.errText(), "blueutil: connecting to AA:BB:CC:DD:EE:F1 failed: Page Timeout\n");

    // Its serial link is up (BlueZ shows it connected), so the device is connected as asked.
    ASSERT_TRUE(mock_->connectDevice(kAdapter, kPrinter)) << mock_->lastErrorText();
    // The same failing Connect now exits 0, because BlueZ already shows the device as connected.
    run = blueutil({QStringLiteral("--connect"), kPrinter});
    EXPECT_EQ(run.exitCode, 0) << run.errText();
}

// ---------------------------------------------------------------------------------------------
// Without BlueZ: one clear line, for every request.

TEST(BlueutilWithoutBluez, EveryRequestFailsWithOneLine)
{
    // Every request is tried in each of the three situations below.
    const QStringList requests[] = {
        {QStringLiteral("--paired")},
        {QStringLiteral("--inquiry"), QStringLiteral("1")},
        {QStringLiteral("--info"), kPrinter},
        {QStringLiteral("--pair"), kPrinter, QStringLiteral("8462")},
        {QStringLiteral("--connect"), kPrinter},
        {QStringLiteral("--disconnect"), kPrinter},
    };
    const std::string notRunning = "blueutil: no Bluetooth adapter (BlueZ not running on the system bus)\n";
    // Each request against the given bus address must exit 1, print exactly the given line on
    // standard error, and print nothing on standard output.
    auto expectLine = [&](const QString& address, const std::string& line, const char* situation) {
        for (const QStringList& args : requests) {
            const ToolRun run = veltest::runTool(kBlueutil, args, toolEnvironment(address));
            EXPECT_EQ(run.exitCode, 1) << situation << ": " << args.join(' ').toStdString();
            EXPECT_EQ(run.errText(), line) << situation;
            EXPECT_TRUE(run.out.isEmpty()) << situation;
        }
    };

    // A socket path inside an empty temporary folder, where nothing listens, so connecting to the
    // bus fails.
    QTemporaryDir nowhere;
    ASSERT_TRUE(nowhere.isValid());
    expectLine(QStringLiteral("unix:path=") + nowhere.filePath(QStringLiteral("no-bus")), notRunning,
               "no bus");

    // A bus that is running but has no org.bluez gives the same message as having no bus at all.
    veltest::PrivateBus bus(DBUSMOCK_PYTHON);
    ASSERT_TRUE(bus.start()) << bus.lastError();
    const QString address = QString::fromStdString(bus.address());
    expectLine(address, notRunning, "no BlueZ on the bus");

    ASSERT_TRUE(bus.startMock("bluez5", "org.bluez")) << bus.lastError();
    // BlueZ is present but has no adapter, because addAdapter was never called, and the message
    // says so.
    expectLine(address, "blueutil: no Bluetooth adapter (BlueZ has none)\n", "BlueZ without an adapter");
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv); // for the test's own D-Bus connection
    return RUN_ALL_TESTS();
}
