// The Bluetooth tool wrapper: the device-line parser as a table, and the exact blueutil
// arguments through a recording blueutil that the test puts beside its own executable (where
// the wrapper looks for the tool).
#include "app/tools/BlueUtil.h"
#include "tests/support/MessageLog.h"
#include "tests/support/RecordingTool.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace
{

// ---------------------------------------------------------------------------------------------
// Parser.

struct LineCase
{
    const char* name;
    QStringList lines;
    // Expected records: address, connected, paired, name.
    QList<BluetoothDeviceInfo> devices;
};

std::ostream& operator<<(std::ostream& out, const LineCase& c)
{
    return out << c.name;
}

BluetoothDeviceInfo device(const char* address, bool connected, bool paired, const QString& name)
{
    BluetoothDeviceInfo d;
    d.address = address;
    d.connected = connected;
    d.paired = paired;
    d.name = name;
    return d;
}

class ParserTest : public ::testing::TestWithParam<LineCase>
{};

TEST_P(ParserTest, GivesTheDevicesOfTheLines)
{
    const LineCase& c = GetParam();
    BluetoothDeviceList devices;
    devices << BluetoothDevicePtr::create(); // cleared first
    EXPECT_EQ(BlueUtil::parseOutput(c.lines, devices), 0);
    ASSERT_EQ(devices.size(), c.devices.size());
    for (int i = 0; i < devices.size(); ++i) {
        EXPECT_EQ(devices[i]->address, c.devices[i].address) << i;
        EXPECT_EQ(devices[i]->connected, c.devices[i].connected) << i;
        EXPECT_EQ(devices[i]->paired, c.devices[i].paired) << i;
        EXPECT_EQ(devices[i]->name, c.devices[i].name) << i;
    }
}

const char kPlain[] = "address: 00-11-22-33-44-55, not connected, not favourite, paired, "
                      "name: \"LV-730QF\", recent access date: 2024-05-01 10:00:00 +0000";

INSTANTIATE_TEST_SUITE_P(
    Lines, ParserTest,
    ::testing::Values(
        LineCase{"paired_not_connected", {kPlain}, {device("00:11:22:33:44:55", false, true, "LV-730QF")}},
        LineCase{"connected_master",
                 {"address: aa-bb-cc-dd-ee-ff, connected (master, -60 dBm), not favourite, paired, "
                  "name: \"LV-730QF-EEFF\", recent access date: -"},
                 {device("aa:bb:cc:dd:ee:ff", true, true, "LV-730QF-EEFF")}},
        // Another role gives the parenthesised part the same shape; the device stays.
        LineCase{"connected_slave",
                 {"address: aa-bb-cc-dd-ee-ff, connected (slave, -48 dBm), favourite, paired, "
                  "name: \"LV-850MK\", recent access date: -"},
                 {device("aa:bb:cc:dd:ee:ff", true, true, "LV-850MK")}},
        LineCase{"connected_without_details",
                 {"address: aa-bb-cc-dd-ee-ff, connected, not favourite, not paired, "
                  "name: \"P\", recent access date: -"},
                 {device("aa:bb:cc:dd:ee:ff", true, false, "P")}},
        LineCase{"comma_in_name",
                 {"address: 00-11-22-33-44-55, not connected, not favourite, not paired, "
                  "name: \"Shop, back room\", recent access date: -"},
                 {device("00:11:22:33:44:55", false, false, "Shop, back room")}},
        LineCase{"quote_in_name",
                 {"address: 00-11-22-33-44-55, not connected, not favourite, paired, "
                  "name: \"12\" printer\", recent access date: -"},
                 {device("00:11:22:33:44:55", false, true, "12\" printer")}},
        LineCase{"name_without_date",
                 {"address: 00-11-22-33-44-55, not connected, not favourite, paired, name: \"A, B\""},
                 {device("00:11:22:33:44:55", false, true, "A, B")}},
        // "Not connected" is read as it is meant, whatever the letter case.
        LineCase{"capital_not",
                 {"address: 00-11-22-33-44-55, Not connected, not favourite, Not paired, "
                  "name: \"LV-730QF\", recent access date: -"},
                 {device("00:11:22:33:44:55", false, false, "LV-730QF")}},
        LineCase{"short_lines_skipped",
                 {"address: 00-11-22-33-44-55, not connected",
                  "address: 00-11-22-33-44-55, not connected, not favourite, name: \"x\"",
                  "address: 00-11-22-33-44-55, not favourite, paired, name: \"x\"",
                  "address: 00-11-22-33-44-55, not connected, paired, name: \"unterminated",
                  "address: 00-11-22, not connected, paired, name: \"x\"",
                  "Address: 00-11-22-33-44-55, not connected, paired, name: \"x\"", "", "Inquiry started"},
                 {}},
        LineCase{"several_lines_in_order",
                 {"", kPlain, "garbage",
                  "address: 66-77-88-99-aa-bb, connected (master, -70 dBm), not favourite, paired, "
                  "name: \"LV-850MK\", recent access date: -",
                  ""},
                 {device("00:11:22:33:44:55", false, true, "LV-730QF"),
                  device("66:77:88:99:aa:bb", true, true, "LV-850MK")}},
        LineCase{"empty_output", {}, {}}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Requests: a recording blueutil beside the test's executable.

class RequestTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = QCoreApplication::applicationDirPath();
        m_tool = m_dir + "/blueutil";
        m_tools = std::make_unique<veltest::RecordingTools>(m_dir.toStdString());
        m_tools->clear("blueutil");
        writeTool("");
    }
    void TearDown() override { m_tools.reset(); }

    // The tool prints output as one more line and exits with status.
    void writeTool(const QByteArray& output, int status = 0)
    {
        m_tools->answer("blueutil", output.toStdString() + "\n", status);
    }

    QList<QStringList> calls() const { return m_tools->qtRuns("blueutil"); }
    void clearCalls() { m_tools->clear("blueutil"); }

    // A blueutil whose device shows connected to "--info" once it has had `after` "--connect"
    // runs (never when after is negative).
    void writeConnectingTool(const QString& address, int after)
    {
        const std::string settings = "after=" + std::to_string(after) + "\naddress=" + address.toStdString();
        m_tools->add("blueutil",
                     settings
                         + "\n[ \"$1\" = --info ] || exit 0\n"
                           "n=$(grep -c '^--connect' \"$record\")\n"
                           "state='not connected'\n"
                           "[ $after -ge 0 ] && [ \"$n\" -ge $after ] && state=connected\n"
                           "echo \"address: $address, $state, not favourite, paired, name: \\\"LV-730QF\\\", "
                           "recent access date: -\"");
    }

    int connectRuns() const
    {
        int n = 0;
        for (const QStringList& run : calls())
            n += run.value(0) == "--connect";
        return n;
    }

    QString m_dir, m_tool;
    std::unique_ptr<veltest::RecordingTools> m_tools;
    veltest::MessageLog m_log;
};

TEST_F(RequestTest, EveryRequestSendsItsArguments)
{
    const QString address = "AA:BB:CC:DD:EE:FF";
    struct Case
    {
        const char* name;
        std::function<int(const BlueUtil&, BluetoothDeviceList&)> run;
        QStringList args;
    };
    const QList<Case> cases = {
        {"Info",
         [&](const BlueUtil& b, BluetoothDeviceList& d) { return b.Info(address, d); },
         {"--info", address}},
        {"Pair",
         [&](const BlueUtil& b, BluetoothDeviceList&) { return b.Pair(address, "0000"); },
         {"--pair", address, "0000"}},
        {"Connect",
         [&](const BlueUtil& b, BluetoothDeviceList&) { return b.Connect(address); },
         {"--connect", address}},
        {"Disconnect",
         [&](const BlueUtil& b, BluetoothDeviceList&) { return b.Disconnect(address); },
         {"--disconnect", address}},
        {"Inquiry", [](const BlueUtil& b, BluetoothDeviceList& d) { return b.Inquiry(d); }, {"--inquiry"}},
        {"Paired", [](const BlueUtil& b, BluetoothDeviceList& d) { return b.Paired(d); }, {"--paired"}},
        {"Connected", [](const BlueUtil& b, BluetoothDeviceList& d) { return b.Connected(d); }, {"--paired"}},
    };
    BlueUtil blue;
    EXPECT_EQ(blue.toolPath(), m_tool);
    for (const Case& c : cases) {
        clearCalls();
        BluetoothDeviceList devices;
        EXPECT_EQ(c.run(blue, devices), 0) << c.name;
        EXPECT_EQ(calls(), QList<QStringList>({c.args})) << c.name;
    }
}

TEST_F(RequestTest, ExitCodesOfPairConnectDisconnectArePassedOnInfoGivesZero)
{
    writeTool("", 3);
    BlueUtil blue;
    BluetoothDeviceList devices;
    EXPECT_EQ(blue.Pair("AA:BB:CC:DD:EE:FF", "1234"), 3);
    EXPECT_EQ(blue.Connect("AA:BB:CC:DD:EE:FF"), 3);
    EXPECT_EQ(blue.Disconnect("AA:BB:CC:DD:EE:FF"), 3);
    EXPECT_EQ(blue.Info("AA:BB:CC:DD:EE:FF", devices), 0);
    EXPECT_TRUE(devices.isEmpty());
}

TEST_F(RequestTest, ThePinNeverReachesTheLog)
{
    BlueUtil blue;
    ASSERT_EQ(blue.Pair("AA:BB:CC:DD:EE:FF", "8642"), 0);
    EXPECT_EQ(calls().value(0), QStringList({"--pair", "AA:BB:CC:DD:EE:FF", "8642"}));
    EXPECT_TRUE(m_log.mentions("blueutil"));
    EXPECT_FALSE(m_log.mentions("8642"));
    EXPECT_FALSE(m_log.mentions("AA:BB:CC:DD:EE:FF"));
}

TEST_F(RequestTest, InfoParsesTheToolsLinesOnTheCallersThread)
{
    writeTool("address: aa-bb-cc-dd-ee-ff, connected (slave, -50 dBm), not favourite, paired, "
              "name: \"LV-730QF\", recent access date: -");
    BlueUtil blue;
    BluetoothDeviceList devices;
    blue.Info("aa:bb:cc:dd:ee:ff", devices);
    ASSERT_EQ(devices.size(), 1);
    EXPECT_TRUE(devices[0]->connected);
    const auto runs = m_log.containing("--info");
    ASSERT_FALSE(runs.isEmpty());
    EXPECT_EQ(runs.first().thread, QThread::currentThread());
}

TEST_F(RequestTest, ConnectedKeepsOnlyConnectedDevices)
{
    writeTool("address: 00-11-22-33-44-55, not connected, not favourite, paired, name: \"A\", recent access "
              "date: -\n"
              "address: 66-77-88-99-aa-bb, connected (master, -60 dBm), not favourite, paired, name: \"B\", "
              "recent access date: -");
    BlueUtil blue;
    BluetoothDeviceList devices;
    blue.Paired(devices);
    EXPECT_EQ(devices.size(), 2);
    blue.Connected(devices);
    ASSERT_EQ(devices.size(), 1);
    EXPECT_EQ(devices[0]->name, "B");
}

TEST_F(RequestTest, InquiryRunsOnTheRunnersThreadAndAnswersOnTheCallers)
{
    writeTool("address: 00-11-22-33-44-55, not connected, not favourite, not paired, "
              "name: \"LV-730QF\", recent access date: -",
              0);
    BlueUtil blue;
    QList<int> codes;
    QList<BluetoothDeviceList> lists;
    QList<QThread*> threads;
    QObject::connect(&blue, &BlueUtil::onInquiryFinish, [&](int code, BluetoothDeviceList& devices) {
        codes << code;
        lists << devices;
        threads << QThread::currentThread();
    });
    blue.AInquiry();
    blue.AInquiry();
    for (int i = 0; i < 2000 && codes.size() < 2; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    ASSERT_EQ(codes.size(), 2);
    EXPECT_EQ(calls(), QList<QStringList>({{"--inquiry", "5"}, {"--inquiry", "5"}}));
    EXPECT_EQ(lists[0].size(), 1);
    EXPECT_EQ(lists[0].value(0)->name, "LV-730QF");
    EXPECT_EQ(threads[0], QThread::currentThread());
    EXPECT_TRUE(m_log.mentions("start aInquiry"));
    const auto runs = m_log.containing("--inquiry");
    ASSERT_FALSE(runs.isEmpty());
    EXPECT_NE(runs.first().thread, QThread::currentThread());
}

TEST_F(RequestTest, ConnectRoundsEndWhenConnectedOrStopped)
{
    const QString address = "AA:BB:CC:DD:EE:FF";
    struct Case
    {
        const char* name;
        int connectedAfter;    // Connect runs until the tool shows the device connected; -1 never
        int stopAfter;         // Connect runs until the caller stops; -1 never (no waitForStop)
        int ownCheckAfter;     // rounds until the caller's own check says connected; -1: Info
        const char* runs;      // C a Connect run, I an Info run
        bool result;
        int notConnectedLines; // of the Info check
        int connectedLines;
    } cases[] = {
        {"connected after the first round", 0, -1, -1, "CCCCCI", true, 0, 1},
        {"connected in the second round", 7, -1, -1, "CCCCCICCCCCI", true, 1, 1},
        {"connected in the last round", 15, -1, -1, "CCCCCICCCCCICCCCCI", true, 2, 1},
        {"never connected", -1, -1, -1, "CCCCCICCCCCICCCCCI", false, 3, 0},
        {"stopped before the first round", -1, 0, -1, "", false, 0, 0},
        {"stopped within a round", -1, 7, -1, "CCCCCICC", false, 1, 0},
        {"stopped at a round's end, before its check", -1, 5, -1, "CCCCC", false, 0, 0},
        {"stop asked for, never given", -1, 99, -1, "CCCCCICCCCCICCCCCI", false, 3, 0},
        {"the caller's own check", -1, -1, 2, "CCCCCCCCCC", true, 0, 0},
        {"the caller's own check, never connected", 0, -1, 99, "CCCCCCCCCCCCCCC", false, 0, 0},
    };
    const int pauseMs = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearCalls();
        writeConnectingTool(address, c.connectedAfter);
        m_log.clear();
        QList<int> waits;
        std::function<bool(int)> waitForStop;
        if (c.stopAfter >= 0)
            waitForStop = [&](int ms) {
                waits << ms;
                return connectRuns() >= c.stopAfter;
            };
        int checks = 0;
        std::function<bool()> connected;
        if (c.ownCheckAfter >= 0)
            connected = [&] { return ++checks >= c.ownCheckAfter; };

        BlueUtil blue;
        EXPECT_EQ(blue.ConnectRounds(address, 3, 5, pauseMs, waitForStop, connected), c.result);

        QList<QStringList> expected;
        for (const char* r = c.runs; *r; ++r)
            expected << QStringList({*r == 'C' ? "--connect" : "--info", address});
        EXPECT_EQ(calls(), expected);
        EXPECT_EQ(m_log.count("\"AA:BB:CC:DD:EE:FF\" not connected ..."), c.notConnectedLines);
        EXPECT_EQ(m_log.count("\"AA:BB:CC:DD:EE:FF\" ex Connected ..."), c.connectedLines);
        for (const int ms : waits)
            EXPECT_TRUE(ms == 0 || ms == pauseMs) << ms;
        // Every run came after a pause of the caller's.
        if (waitForStop) {
            EXPECT_GE(waits.count(pauseMs), connectRuns());
        }
    }
}

TEST_F(RequestTest, ConnectRoundsPauseBeforeEveryRun)
{
    writeConnectingTool("AA:BB:CC:DD:EE:FF", -1);
    BlueUtil blue;
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(blue.ConnectRounds("AA:BB:CC:DD:EE:FF", 2, 3, 40));
    EXPECT_GE(clock.elapsed(), 2 * 3 * 40);
    EXPECT_EQ(connectRuns(), 6);
}

TEST(ScannerBridge, StartsNothing)
{
    BluetoothScannerBridge bridge;
    int found = 0;
    QObject::connect(&bridge, &BluetoothScannerBridge::deviceFound, [&](BluetoothDevicePtr) { ++found; });
    bridge.startScanning();
    QCoreApplication::processEvents();
    EXPECT_EQ(found, 0);
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
