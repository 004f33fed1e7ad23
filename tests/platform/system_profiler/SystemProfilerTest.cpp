// The system_profiler stand-in, run as a program: its Bluetooth report, read by the installer
// window's paired-device reader (BluetoothProfile), from the simulator's folder and from BlueZ
// (python3-dbusmock's bluez5 template on a private bus).
#include "app/tools/BluetoothProfile.h"
#include "tests/support/BluezMock.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/ToolRun.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <map>

namespace
{

using veltest::ToolRun;

// The tool's path is fixed at build time by SYSTEM_PROFILER_PATH; kBluetooth is the one argument
// list the tool answers, as OtherArgumentsAreRefused checks.
const QString kTool = QStringLiteral(SYSTEM_PROFILER_PATH);
const QStringList kBluetooth = {QStringLiteral("SPBluetoothDataType")};

// The report as the installer window reads it (BluetoothProfile), for the comparisons below.
std::map<std::string, std::string> deviceMap(const QByteArray& report)
{
    // Converts the reader's QMap into a std::map of std strings so that EXPECT_EQ can compare it
    // with a literal and print both sides on failure; keys are addresses and values are device
    // names.
    std::map<std::string, std::string> map;
    const QMap<QString, QString> devices = BluetoothProfile::parseOutput(QString::fromUtf8(report));
    for (auto it = devices.cbegin(); it != devices.cend(); ++it)
        map[it.key().toStdString()] = it.value().toStdString();
    return map;
}

// Builds the tool's environment from this process's own. VEL_BT_SIM_DIR is always removed first,
// so an inherited value cannot leak in, and it is set again only for a non-empty simDir; an empty
// simDir leaves the tool to ask BlueZ on busAddress.
QProcessEnvironment environment(const QString& simDir, const QString& busAddress)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("VEL_BT_SIM_DIR"));
    if (!simDir.isEmpty())
        env.insert(QStringLiteral("VEL_BT_SIM_DIR"), simDir);
    // The system bus address is always overridden, so the tool never reaches the machine's own
    // bus.
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), busAddress);
    return env;
}

// ---------------------------------------------------------------------------------------------
// From the simulator's folder.

class SimReportTest : public ::testing::Test
{
protected:
    // The temporary folder is made for each test and removed along with the fixture.
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    void write(const QString& name, const QByteArray& text)
    {
        // A failed ASSERT here returns from this helper only, not from the calling test; the file
        // is flushed and closed when it goes out of scope.
        QFile file(dir_.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    // Writes one device record for the simulator, where last is the address's final byte:
    // describe("A1", ...) writes AA-BB-CC-DD-EE-A1.json for AA:BB:CC:DD:EE:A1.
    void describe(const char* last, const char* name, bool paired, bool connected)
    {
        write(
            QStringLiteral("AA-BB-CC-DD-EE-%1.json").arg(QLatin1String(last)),
            QStringLiteral("{\"address\": \"AA:BB:CC:DD:EE:%1\", \"connected\": %2, \"model\": \"LV-730QF\", "
                           "\"name\": \"%3\", \"off\": false, \"paired\": %4, "
                           "\"socket\": \"AA-BB-CC-DD-EE-%1.sock\"}\n")
                .arg(QLatin1String(last), QLatin1String(connected ? "true" : "false"), QLatin1String(name),
                     QLatin1String(paired ? "true" : "false"))
                .toUtf8());
    }

    ToolRun report(const QStringList& args = kBluetooth)
    {
        // The bus address points at a socket that is never created in the temporary folder, so the
        // simulator folder is the only source the tool can use.
        return veltest::runTool(
            kTool, args, environment(dir_.path(), QStringLiteral("unix:path=") + dir_.filePath("no-bus")));
    }

    QTemporaryDir dir_;
};

TEST_F(SimReportTest, ListsThePairedPrintersInMacosLayout)
{
    describe("A1", "LV-730QF-00A1", true, true);
    describe("A2", "LV-730QF-00A2", false, false);
    describe("A3", "LV-730QF-00A3", false, false);
    // An empty .paired file beside A3's record counts as paired even though its JSON says false,
    // so the report lists A3 under Not Connected.
    write(QStringLiteral("AA-BB-CC-DD-EE-A3.paired"), {});
    describe("A4", "LV-730QF-00A4", false, true); // connected but not paired: not listed

    const ToolRun run = report();
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.errText();
    // Sections are indented by 6, 10 and 14 spaces. A1, paired and connected, goes under Connected
    // and A3 under Not Connected; A2 and A4 appear nowhere, and a blank line ends the report.
    EXPECT_EQ(run.outText(), "Bluetooth:\n"
                             "\n"
                             "      Bluetooth Controller:\n"
                             "          Address: 00:00:00:00:00:00\n"
                             "          State: On\n"
                             "      Connected:\n"
                             "          LV-730QF-00A1:\n"
                             "              Address: AA:BB:CC:DD:EE:A1\n"
                             "      Not Connected:\n"
                             "          LV-730QF-00A3:\n"
                             "              Address: AA:BB:CC:DD:EE:A3\n"
                             "\n");
    // Parsing the report recovers exactly the two paired devices, address to name.
    EXPECT_EQ(deviceMap(run.out),
              (std::map<std::string, std::string>{{"AA:BB:CC:DD:EE:A1", "LV-730QF-00A1"},
                                                  {"AA:BB:CC:DD:EE:A3", "LV-730QF-00A3"}}));
}

TEST_F(SimReportTest, NoPairedPrinterGivesTheControllerAlone)
{
    describe("A2", "LV-730QF-00A2", false, false);
    const ToolRun run = report();
    EXPECT_EQ(run.exitCode, 0) << run.errText();
    // With no paired device, both the Connected and Not Connected headings are left out, but the
    // closing blank line stays.
    EXPECT_EQ(run.outText(),
              "Bluetooth:\n\n      Bluetooth Controller:\n          Address: 00:00:00:00:00:00\n"
              "          State: On\n\n");
    EXPECT_TRUE(deviceMap(run.out).empty());
}

TEST_F(SimReportTest, OtherArgumentsAreRefused)
{
    // The refused lists are: none, another data type, output-format flags, the type twice, the
    // type in lower case, and a flag alone.
    const QStringList cases[] = {
        {},
        {QStringLiteral("SPAirPortDataType")},
        {QStringLiteral("-json"), QStringLiteral("SPBluetoothDataType")},
        {QStringLiteral("-xml"), QStringLiteral("SPBluetoothDataType")},
        {QStringLiteral("SPBluetoothDataType"), QStringLiteral("SPBluetoothDataType")},
        {QStringLiteral("spbluetoothdatatype")},
        {QStringLiteral("-json")},
    };
    for (const QStringList& args : cases) {
        const ToolRun run = report(args);
        const std::string what = "system_profiler " + args.join(' ').toStdString();
        EXPECT_NE(run.exitCode, 0) << what;
        // Each refusal is one line on stderr with the tool's prefix, a non-zero exit and nothing
        // on stdout.
        EXPECT_TRUE(run.err.startsWith("system_profiler: ")) << what << run.errText();
        EXPECT_EQ(run.err.count('\n'), 1) << what;
        EXPECT_TRUE(run.out.isEmpty()) << what;
    }
}

TEST_F(SimReportTest, AMissingFolderIsNoAdapter)
{
    const QString missing = dir_.filePath(QStringLiteral("missing"));
    // A folder that is set but absent is an error with exit code 1 that names the folder; the tool
    // does not fall back to BlueZ.
    const ToolRun run =
        veltest::runTool(kTool, kBluetooth, environment(missing, QStringLiteral("unix:path=/nowhere")));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.errText(), "system_profiler: no Bluetooth adapter (simulator folder "
                                 + missing.toStdString() + " is not there)\n");
    EXPECT_TRUE(run.out.isEmpty());
}

// ---------------------------------------------------------------------------------------------
// From BlueZ.

const QString kAdapter = QStringLiteral("hci0");

// Three devices sit on the mock's adapter hci0: F1 paired and connected with a device ID, F2
// paired only, and a phone never paired, which must not appear.
TEST(BluezReport, ListsThePairedDevicesInMacosLayout)
{
    veltest::PrivateBus bus(DBUSMOCK_PYTHON);
    ASSERT_TRUE(bus.start()) << bus.lastError();
    ASSERT_TRUE(bus.startMock("bluez5", "org.bluez")) << bus.lastError();
    veltest::BluezMock mock(bus.connection());
    ASSERT_TRUE(mock.addAdapter(kAdapter, QStringLiteral("desk"))) << mock.lastErrorText();
    const QString printer = QStringLiteral("AA:BB:CC:DD:EE:F1");
    const QString oldPrinter = QStringLiteral("AA:BB:CC:DD:EE:F2");
    ASSERT_TRUE(mock.addDevice(kAdapter, printer, QStringLiteral("LV-730QF-00F1"))) << mock.lastErrorText();
    ASSERT_TRUE(mock.pairDevice(kAdapter, printer)) << mock.lastErrorText();
    ASSERT_TRUE(mock.connectDevice(kAdapter, printer)) << mock.lastErrorText();
    // The printer's device ID record; the other printer has none.
    ASSERT_TRUE(mock.setProperty(veltest::BluezMock::devicePath(kAdapter, printer),
                                 QStringLiteral("org.bluez.Device1"), QStringLiteral("Modalias"),
                                 QStringLiteral("bluetooth:v0A12p0001d0100")))
        << mock.lastErrorText();
    ASSERT_TRUE(mock.addDevice(kAdapter, oldPrinter, QStringLiteral("LV-730QF-00F2")))
        << mock.lastErrorText();
    ASSERT_TRUE(mock.pairDevice(kAdapter, oldPrinter)) << mock.lastErrorText();
    ASSERT_TRUE(mock.addDevice(kAdapter, QStringLiteral("11:22:33:44:55:66"), QStringLiteral("Phone")))
        << mock.lastErrorText();
    // An empty simulator folder sends the tool to BlueZ on the private bus.
    const QProcessEnvironment env = environment(QString(), QString::fromStdString(bus.address()));

    ToolRun run = veltest::runTool(kTool, kBluetooth, env);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.errText();
    // The Modalias value v0A12p0001 shows up as Vendor ID 0x0A12 and Product ID 0x0001 under F1;
    // F2 has only its address.
    EXPECT_EQ(run.outText(), "Bluetooth:\n"
                             "\n"
                             "      Bluetooth Controller:\n"
                             "          Address: 00:01:02:03:04:05\n"
                             "          State: On\n"
                             "      Connected:\n"
                             "          LV-730QF-00F1:\n"
                             "              Address: AA:BB:CC:DD:EE:F1\n"
                             "              Vendor ID: 0x0A12\n"
                             "              Product ID: 0x0001\n"
                             "      Not Connected:\n"
                             "          LV-730QF-00F2:\n"
                             "              Address: AA:BB:CC:DD:EE:F2\n"
                             "\n");
    EXPECT_EQ(deviceMap(run.out),
              (std::map<std::string, std::string>{{"AA:BB:CC:DD:EE:F1", "LV-730QF-00F1"},
                                                  {"AA:BB:CC:DD:EE:F2", "LV-730QF-00F2"}}));

    // Powering the adapter off changes the controller's State to Off, yet both paired devices stay
    // in the report.
    ASSERT_TRUE(mock.setProperty(veltest::BluezMock::adapterPath(kAdapter),
                                 QStringLiteral("org.bluez.Adapter1"), QStringLiteral("Powered"), false))
        << mock.lastErrorText();
    run = veltest::runTool(kTool, kBluetooth, env);
    EXPECT_EQ(run.exitCode, 0) << run.errText();
    EXPECT_NE(run.outText().find("\n          State: Off\n"), std::string::npos) << run.outText();
    EXPECT_EQ(deviceMap(run.out).size(), 2u);
}

TEST(BluezReport, WithoutBluezItFailsWithOneLine)
{
    veltest::PrivateBus bus(DBUSMOCK_PYTHON);
    ASSERT_TRUE(bus.start()) << bus.lastError();
    // The private bus runs but no mock holds the org.bluez name, which the tool reports on one
    // line with exit code 1.
    const ToolRun run =
        veltest::runTool(kTool, kBluetooth, environment(QString(), QString::fromStdString(bus.address())));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.errText(), "system_profiler: no Bluetooth adapter (BlueZ not running on the system bus)\n");
    EXPECT_TRUE(run.out.isEmpty());
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv); // for the test's own D-Bus connection
    return RUN_ALL_TESTS();
}
