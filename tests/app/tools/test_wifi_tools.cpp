// The Wi-Fi tool wrappers: AirPort's reading of system_profiler's JSON report and
// NetworkSetup's reading of networksetup's lines, as tables over real-looking macOS output,
// and their exact tool runs through recording system_profiler and networksetup tools that the
// test puts first on PATH.
#include "app/tools/AirPort.h"
#include "app/tools/NetworkSetup.h"
#include "tests/support/MessageLog.h"
#include "tests/support/RecordingTool.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

namespace
{

using LogCapture = veltest::MessageLog;

// ---------------------------------------------------------------------------------------------
// system_profiler -json SPAirPortDataType, as macOS writes it.

const char kReport[] = R"json({
  "SPAirPortDataType" : [
    {
      "spairport_airport_interfaces" : [
        {
          "_name" : "en0",
          "spairport_airdrop_channel" : 44,
          "spairport_caps_airdrop" : "spairport_caps_supported",
          "spairport_current_network_information" : {
            "_name" : "Home Net",
            "spairport_network_channel" : "36 (5GHz, 80MHz)",
           "spairport_network_country_code" : "DE",
           "spairport_network_mcs" : 9,
           "spairport_network_phymode" : "802.11ac",
           "spairport_network_rate" : 867,
           "spairport_network_type" : "spairport_network_type_station",
           "spairport_security_mode" : "spairport_security_mode_wpa2_personal",
           "spairport_signal_noise" : "-52 dBm / -94 dBm"
}
,
          "spairport_airport_other_local_wireless_networks" : [
            {
              "_name" : "LV-730QF-A1B2C3",
              "spairport_network_channel" : "6 (2GHz, 20MHz)",
              "spairport_network_phymode" : "802.11b/g/n",
              "spairport_network_type" : "spairport_network_type_station",
              "spairport_security_mode" : "spairport_security_mode_wpa2_personal",
              "spairport_signal_noise" : "-61 dBm / -95 dBm"
            },
            {
              "_name" : "Nachbar 5G",
              "spairport_network_channel" : "100 (5GHz, 80MHz)",
              "spairport_network_phymode" : "802.11a/n/ac/ax",
              "spairport_network_type" : "spairport_network_type_station",
              "spairport_security_mode" : "spairport_security_mode_wpa3_transition",
              "spairport_signal_noise" : "-80 dBm / -95 dBm"
            },
            {
              "spairport_network_channel" : "11 (2GHz, 20MHz)",
              "spairport_network_type" : "spairport_network_type_station",
              "spairport_security_mode" : "spairport_security_mode_none"
            }
          ],
          "spairport_status_information" : "spairport_status_connected",
          "spairport_supported_phymodes" : "802.11 a/b/g/n/ac/ax",
          "spairport_wireless_card_type" : "Wi-Fi (0x14E4, 0x4387)",
          "spairport_wireless_country_code" : "DE",
          "spairport_wireless_locale" : "ETSI",
          "spairport_wireless_mac_address" : "a4:83:e7:12:34:56"
},
        {
          "_name" : "awdl0",
          "spairport_supported_phymodes" : "802.11 a/g/n/ac",
          "spairport_wireless_mac_address" : "1e:2b:3c:4d:5e:6f"
        }
      ],
      "spairport_software_information" :
{
    "spairport_corewlan_version" : "16.0 (1657)", "spairport_diagnostics_version" : "11.0 (1163)"
}
}
  ]
  })json";

// A report built from its interfaces, for the cases that change its shape.
QString report(const QString& elements)
{
    // The padding keeps a built report long enough that parseOutput reads it as a report, unlike
    // the short outputs in short_report and AShortReportWritesNothing.
    return QStringLiteral(
               "{\n  \"SPAirPortDataType\" : [ %1 ],\n  \"padding\" : \"so that it is long enough\"\n}")
        .arg(elements);
}

// A null networks argument leaves the network-list key out entirely, while an empty string gives
// an empty list "[  ]". A null current leaves out the current-network object. The cases rely on
// exactly these differences.
QString iface(const QString& networks, const QString& current = QString())
{
    QString text = QStringLiteral("{ \"_name\" : \"en0\"");
    if (!networks.isNull())
        text +=
            QStringLiteral(", \"spairport_airport_other_local_wireless_networks\" : [ %1 ]").arg(networks);
    if (!current.isNull())
        text += QStringLiteral(", \"spairport_current_network_information\" : { \"_name\" : \"%1\" }")
                    .arg(current);
    return text + QStringLiteral(" }");
}

QString element(const QString& interfaces)
{
    return QStringLiteral("{ \"spairport_airport_interfaces\" : [ %1 ] }").arg(interfaces);
}

// A network object holding nothing but its name.
QString net(const char* name)
{
    return QStringLiteral("{ \"_name\" : \"%1\" }").arg(QLatin1String(name));
}

// parseOutput takes lines. Splitting on line feeds turns a trailing line feed into a final empty
// line.
QStringList lines(const QString& text)
{
    return text.split(QLatin1Char('\n'));
}

struct ReportCase
{
    const char* name;
    QStringList lines;
    int result;
    QStringList ssids;
    // The expected currentSsid after this case's parse.
    QString current; // after a report that named "Before"
    const char* log; // a line the parse writes; null: none checked
};

std::ostream& operator<<(std::ostream& out, const ReportCase& c)
{
    return out << c.name;
}

class ReportTest : public ::testing::TestWithParam<ReportCase>
{};

// A first parse that names "Before" is run so that an empty expected current network proves the
// name was cleared, not merely never set.
TEST_P(ReportTest, GivesTheNetworksAndTheCurrentNetwork)
{
    const ReportCase& c = GetParam();
    AirPort airPort;
    WifiDeviceList devices;
    ASSERT_EQ(airPort.parseOutput(lines(report(element(iface(net("x"), "Before")))), devices), 0);
    ASSERT_EQ(airPort.currentSsid(), "Before");

    // An extra entry placed in the list before the parse must disappear, which shows that
    // parseOutput empties the list first.
    devices << WifiDevicePtr::create(); // cleared first
    LogCapture log;
    EXPECT_EQ(airPort.parseOutput(c.lines, devices), c.result);
    QStringList ssids;
    for (const WifiDevicePtr& d : devices) {
        ssids << d->ssid;
        // Entries made from the report never carry an address.
        EXPECT_TRUE(d->address.isEmpty());
    }
    EXPECT_EQ(ssids, c.ssids);
    // Every report names the current network anew: none named, none current.
    EXPECT_EQ(airPort.currentSsid(), c.current);
    if (c.log) {
        EXPECT_TRUE(log.mentions(QString::fromUtf8(c.log))) << c.log;
    }
}

// Parsing kReport yields the three other networks in report order. The third has no _name and
// becomes an empty SSID, and the current network comes from its own object. Each network gets a
// log line such as the one checked here.
INSTANTIATE_TEST_SUITE_P(
    Reports, ReportTest,
    ::testing::Values(
        ReportCase{"macos_report",
                   lines(kReport),
                   0,
                   {"LV-730QF-A1B2C3", "Nachbar 5G", ""},
                   "Home Net",
                   "wifi-name: \"Nachbar 5G\" , address: \"\""},
        // Captured through a shell that marks the missing final line feed.
        ReportCase{"percent_after_the_report",
                   lines(QString::fromUtf8(kReport) + "%"),
                   0,
                   {"LV-730QF-A1B2C3", "Nachbar 5G", ""},
                   "Home Net",
                   nullptr},
        ReportCase{"short_report", {"", "Error"}, 0, {}, "", nullptr},
        ReportCase{"empty_output", {}, 0, {}, "", nullptr},
        ReportCase{
            "no_airport_section",
            lines("{ \"SPBluetoothDataType\" : [ { \"controller\" : \"padding padding padding\" } ] }"),
            -1,
            {},
            "",
            "Not contains SPAirPortDataType!"},
        ReportCase{"no_current_network",
                   lines(report(element(iface(net("A") + "," + net("B"))))),
                   0,
                   {"A", "B"},
                   "",
                   nullptr},
        // The first interface without a network list ends the walk of that element's
        // interfaces; an element without an interface list ends the walk of the elements.
        ReportCase{"interface_without_networks",
                   lines(report(QStringLiteral("{ \"spairport_airport_interfaces\" : [ %1, %2 ] }, "
                                               "{ \"spairport_airport_interfaces\" : [ %3 ] }")
                                    .arg(iface(QString(), "Skipped"), iface(net("B"), "B2"),
                                         iface(net("C"), "C2")))),
                   0,
                   {"C"},
                   "C2",
                   nullptr},
        ReportCase{"element_without_interfaces",
                   lines(report(QStringLiteral("{ \"spairport_airport_interfaces\" : [ %1 ] }, "
                                               "{ \"spairport_software_information\" : {} }, "
                                               "{ \"spairport_airport_interfaces\" : [ %2 ] }")
                                    .arg(iface(net("A"), "A2"), iface(net("C"), "C2")))),
                   0,
                   {"A"},
                   "A2",
                   nullptr},
        ReportCase{"empty_network_list",
                   lines(report(element(iface(QStringLiteral(""), "Only")))),
                   0,
                   {},
                   "Only",
                   nullptr},
        // A network whose name is no text ends the parse; what came before stays.
        ReportCase{"name_not_a_text",
                   lines(report(element(iface(net("A") + ", { \"_name\" : 7 }, " + net("C"), "Cur")))),
                   0,
                   {"A"},
                   "",
                   "Scan wifi result to json error:"},
        ReportCase{"bad_syntax",
                   lines(QString::fromUtf8(kReport).replace("\"_name\" : \"Nachbar", "\"_name\" \"N")),
                   0,
                   {},
                   "",
                   "Scan wifi result to json error:"},
        ReportCase{"comments_are_errors",
                   lines("// macOS writes none\n" + QString::fromUtf8(kReport)),
                   0,
                   {},
                   "",
                   "Scan wifi result to json error:"},
        ReportCase{"root_not_an_object",
                   lines("[ \"SPAirPortDataType\", \"padding padding padding padding\" ]"),
                   0,
                   {},
                   "",
                   "Scan wifi result to json error:"}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

// A single short line such as "{ }" returns 0, adds no network and writes no log line at all.
TEST(ReportLogTest, AShortReportWritesNothing)
{
    AirPort airPort;
    WifiDeviceList devices;
    LogCapture log;
    EXPECT_EQ(airPort.parseOutput({"{ }"}, devices), 0);
    EXPECT_TRUE(log.lines().isEmpty());
}

// ---------------------------------------------------------------------------------------------
// networksetup's lines.

struct KeyCase
{
    const char* name;
    QStringList lines;
    QHash<QString, QString> table;
};

std::ostream& operator<<(std::ostream& out, const KeyCase& c)
{
    return out << c.name;
}

class KeyValueTest : public ::testing::TestWithParam<KeyCase>
{};

// The table starts with Router=old. Keys no line mentions keep their values, so the expected table
// is the old one overlaid with the case's entries.
TEST_P(KeyValueTest, StoresTheFirstTwoPartsOfEachLine)
{
    QHash<QString, QString> table{{"Router", "old"}};
    GetKeyValues(GetParam().lines, table);
    QHash<QString, QString> expected{{"Router", "old"}};
    for (auto it = GetParam().table.begin(); it != GetParam().table.end(); ++it)
        expected[it.key()] = it.value();
    EXPECT_EQ(table, expected);
}

// Traced: "Wi-Fi ID: a4:83:…" is split at every colon, and only the part after the first one is
// kept, giving "a4". Values lose their leading blank. "Router:" stores nothing and keeps "old",
// while "Router: " stores an empty value. Lines without a colon store nothing.
INSTANTIATE_TEST_SUITE_P(
    Lines, KeyValueTest,
    ::testing::Values(KeyCase{"macos_getinfo",
                              {"DHCP Configuration", "IP address: 192.168.1.23", "Subnet mask: 255.255.255.0",
                               "Router: 192.168.1.1", "Client ID: ", "IPv6: Automatic",
                               "IPv6 IP address: none", "IPv6 Router: none", "Wi-Fi ID: a4:83:e7:12:34:56",
                               ""},
                              {{"IP address", "192.168.1.23"},
                               {"Subnet mask", "255.255.255.0"},
                               {"Router", "192.168.1.1"},
                               {"Client ID", ""},
                               {"IPv6", "Automatic"},
                               {"IPv6 IP address", "none"},
                               {"IPv6 Router", "none"},
                               {"Wi-Fi ID", "a4"}}},
                      KeyCase{"router_without_value", {"Router:"}, {{"Router", "old"}}},
                      KeyCase{"router_with_blank", {"Router: "}, {{"Router", ""}}},
                      KeyCase{"current_network",
                              {"Current Wi-Fi Network: Home Net"},
                              {{"Current Wi-Fi Network", "Home Net"}}},
                      KeyCase{"not_associated", {"You are not associated with an AirPort network."}, {}}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Tool runs through recording tools first on PATH.

const char kServiceOrder[] = "An asterisk (*) denotes that a network service is disabled.\n"
                             "(1) USB 10/100/1000 LAN\n"
                             "(Hardware Port: USB 10/100/1000 LAN, Device: en7)\n"
                             "\n"
                             "(2) Wi-Fi\n"
                             "(Hardware Port: Wi-Fi, Device: en0)\n"
                             "\n"
                             "(3) Thunderbolt Bridge\n"
                             "(Hardware Port: Thunderbolt Bridge, Device: bridge0)\n";
// The -getinfo answer, which carries both the address and the router.
const char kGetInfo[] = "DHCP Configuration\n"
                        "IP address: 192.168.1.23\n"
                        "Subnet mask: 255.255.255.0\n"
                        "Router: 192.168.1.1\n"
                        "Client ID: \n"
                        "IPv6: Automatic\n"
                        "IPv6 IP address: none\n"
                        "IPv6 Router: none\n"
                        "Wi-Fi ID: a4:83:e7:12:34:56\n";

class ToolRunTest : public ::testing::Test
{
protected:
    // Each tool prints the file <tool><first argument> when there is one.
    void SetUp() override
    {
        // Each fake tool prints the file named after itself plus its first argument, if that file
        // exists, and always exits 0. A call with no answer file therefore prints nothing and
        // still succeeds.
        for (const std::string tool : {"networksetup", "system_profiler"})
            m_tools.add(tool, "out=" + veltest::shellQuoted(m_tools.dir() + "/" + tool)
                                  + "\"$1\"\n[ -f \"$out\" ] && cat \"$out\"\nexit 0");
    }

    // Truncating replaces any earlier answer, so a case can change what a tool prints between
    // calls.
    void answer(const QString& tool, const QString& firstArgument, const QByteArray& output)
    {
        QFile file(QString::fromStdString(m_tools.dir()) + "/" + tool + firstArgument);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(output);
    }

    // The runs of both tools so far, networksetup's first (each case expects runs of one of
    // them); the records are cleared.
    QList<QStringList> calls()
    {
        // Clearing the records means each call sees only the runs made since the previous call.
        const QList<QStringList> runs = m_tools.qtRuns("networksetup") + m_tools.qtRuns("system_profiler");
        m_tools.clear("networksetup");
        m_tools.clear("system_profiler");
        return runs;
    }

    veltest::RecordingTools m_tools; // first on PATH
};

TEST_F(ToolRunTest, AddressAndRouterComeFromGetinfoAndAreKeptUntilAJoin)
{
    answer("networksetup", "-listnetworkserviceorder", kServiceOrder);
    answer("networksetup", "-getinfo", kGetInfo);
    answer("networksetup", "-getairportnetwork", "Current Wi-Fi Network: Home Net\n");
    NetworkSetup setup;
    EXPECT_EQ(setup.GetWifiIpAddress(), "192.168.1.23");
    EXPECT_EQ(setup.GetWifiGateway(), "192.168.1.1");
    // The first two readings together run -getinfo only once, then list the service order to find
    // the Wi-Fi device, then ask for that device's network. The gateway therefore comes from the
    // same -getinfo output as the address.
    EXPECT_EQ(calls(),
              QList<QStringList>(
                  {{"-getinfo", "Wi-Fi"}, {"-listnetworkserviceorder"}, {"-getairportnetwork", "en0"}}));

    // The device name is remembered; the current network is read afresh every time.
    EXPECT_EQ(setup.GetCurrentWifiSsid(), "Home Net");
    // No -listnetworkserviceorder this time, because the device en0 was kept from the first
    // lookup.
    EXPECT_EQ(calls(), QList<QStringList>({{"-getinfo", "Wi-Fi"}, {"-getairportnetwork", "en0"}}));

    LogCapture log;
    // Device, SSID and password are passed as three separate arguments, so the blank and quote in
    // the password stay inside one argument. The log names the tool but neither the password nor
    // the SSID.
    EXPECT_EQ(setup.WifiConnect("en0", "LV-730QF-A1B2C3", "5091 8276\"x"), 0);
    EXPECT_EQ(calls(),
              QList<QStringList>({{"-setairportnetwork", "en0", "LV-730QF-A1B2C3", "5091 8276\"x"}}));
    EXPECT_TRUE(log.mentions("networksetup"));
    EXPECT_FALSE(log.mentions("5091"));
    EXPECT_FALSE(log.mentions("LV-730QF-A1B2C3"));

    // After a join the next reading refreshes, and a missing router reads empty.
    answer("networksetup", "-getinfo", "DHCP Configuration\nIP address: 10.0.0.7\n");
    // After the join, -getinfo runs again and gives the new address. The answer has no Router
    // line, so the gateway reads empty instead of the old 192.168.1.1.
    EXPECT_EQ(setup.GetWifiIpAddress(), "10.0.0.7");
    EXPECT_EQ(setup.GetWifiGateway(), "");
    EXPECT_EQ(calls().size(), 2);
}

TEST_F(ToolRunTest, WifiDeviceOfTheServiceOrder)
{
    struct Case
    {
        const char* name;
        QByteArray listing;
        QString device;
    };
    // Only a line starting with "(Hardware Port: Wi-Fi, Device: " counts, and its device name is
    // taken up to the closing parenthesis. With several such lines the last one wins.
    const Case cases[] = {
        {"macos_listing", kServiceOrder, "en0"},
        {"port_at_line_start", "Hardware Port: Wi-Fi, Device: en5)\n", ""},
        {"no_wifi",
         "An asterisk (*) denotes that a network service is disabled.\n(1) Ethernet\n"
         "(Hardware Port: Ethernet, Device: en1)\n",
         ""},
        {"last_wifi_line_wins", "(Hardware Port: Wi-Fi, Device: en0)\n(Hardware Port: Wi-Fi, Device: en3)\n",
         "en3"},
    };
    for (const Case& c : cases) {
        answer("networksetup", "-listnetworkserviceorder", c.listing);
        NetworkSetup setup;
        EXPECT_EQ(setup.GetWiFiIface(), c.device) << c.name;
        // Found once, or looked for again at the next call.
        setup.GetWiFiIface();
        // A device that was found is kept, so the second call runs nothing. An empty result is not
        // kept, so the listing is run again.
        EXPECT_EQ(calls().size(), c.device.isEmpty() ? 2 : 1) << c.name;
    }
}

// Scan runs "system_profiler -json SPAirPortDataType", and onScanFinish reaches the slot on the
// thread that owns airPort, here the test's own. The loop keeps the event loop turning for up to
// 3000 × 5 ms, about 15 s, so that the delivery can arrive.
TEST_F(ToolRunTest, ScanRunsTheJsonReportInTheBackgroundAndAnswersOnTheAirPortsThread)
{
    answer("system_profiler", "-json", kReport);
    AirPort airPort;
    QList<QStringList> found;
    QList<QThread*> threads;
    QObject::connect(&airPort, &AirPort::onScanFinish, [&](int code, WifiDeviceList& devices) {
        EXPECT_EQ(code, 0);
        QStringList ssids;
        for (const WifiDevicePtr& d : devices)
            ssids << d->ssid;
        found << ssids;
        threads << QThread::currentThread();
    });
    airPort.Scan();
    for (int i = 0; i < 3000 && found.isEmpty(); ++i) {
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0], QStringList({"LV-730QF-A1B2C3", "Nachbar 5G", ""}));
    EXPECT_EQ(threads[0], QThread::currentThread());
    // Scanning also updates the current network read from the report.
    EXPECT_EQ(airPort.currentSsid(), "Home Net");
    EXPECT_EQ(calls(), QList<QStringList>({{"-json", "SPAirPortDataType"}}));
}

TEST_F(ToolRunTest, CurrentNetworkIsReadOnTheCallersThreadAndClearedByAReportWithoutOne)
{
    answer("system_profiler", "-json", kReport);
    AirPort airPort;
    // GetCurrentWifiSsid runs the same report and waits for it on the calling thread.
    EXPECT_EQ(airPort.GetCurrentWifiSsid(), "Home Net");
    EXPECT_EQ(calls(), QList<QStringList>({{"-json", "SPAirPortDataType"}}));

    // A failed join: the tool reports no network (or fails); the old name must not remain.
    answer("system_profiler", "-json", report(element(iface(net("LV-730QF-A1B2C3")))).toUtf8());
    // A report without a current-network object clears the name. Empty tool output clears it too,
    // as does the stored currentSsid.
    EXPECT_EQ(airPort.GetCurrentWifiSsid(), "");
    answer("system_profiler", "-json", "");
    EXPECT_EQ(airPort.GetCurrentWifiSsid(), "");
    EXPECT_EQ(airPort.currentSsid(), "");
}

TEST(CoreWlanTest, TheScanIsAnEmptyText)
{
    // The returned text is owned by the caller and released with std::free. Here it is an empty
    // string, never null.
    char* text = runWiFiScanAndSerialize();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    std::free(text);
}

} // namespace

int main(int argc, char** argv)
{
    // The application object has to exist for Scan's result to be delivered through processEvents.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
