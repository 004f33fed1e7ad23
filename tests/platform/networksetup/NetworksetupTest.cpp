// The Wi-Fi stand-ins networksetup and system_profiler (SPAirPortDataType), run as programs:
// over the simulator's folder (VEL_WIFI_SIM_DIR) and over NetworkManager, played by a
// recording nmcli first on PATH that prints nmcli's terse output. Their output is read with
// the program's own wrappers, so that the two sides are checked against each other. No test
// reaches the machine's own NetworkManager.
#include "app/tools/AirPort.h"
#include "app/tools/NetworkSetup.h"
#include "tests/support/RecordingTool.h"
#include "tests/support/ToolRun.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

// Readable failure messages.
void PrintTo(const QStringList& list, std::ostream* out)
{
    *out << '[' << list.join(QStringLiteral("|")).toStdString() << ']';
}

namespace
{

using veltest::ToolRun;

// Both paths come from build-time macros, and every test runs these programs as separate
// processes, never in this process.
const QString kNetworksetup = QStringLiteral(NETWORKSETUP_PATH);
const QString kSystemProfiler = QStringLiteral(SYSTEM_PROFILER_PATH);

// Splits on '\n' only and keeps empty parts, so output ending in a newline gives a last empty
// string: "a\nb\n" becomes ["a", "b", ""], and the wrappers get it as given.
QStringList lines(const QByteArray& out)
{
    return QString::fromUtf8(out).split(QLatin1Char('\n'));
}

// Holds what AirPort makes of one system_profiler run; readReport always overwrites result with
// parseOutput's return, so -2 stays only on a Report never passed through it.
struct Report
{
    int result = -2;
    QStringList ssids;
    QString current;
};

// The report as the program reads it.
Report readReport(const ToolRun& run)
{
    Report r;
    // One AirPort parses the lines and then answers currentSsid, so the current network comes from
    // the same parse; ssids keeps the order of the device list, so tests compare order as well as
    // names.
    AirPort airPort;
    WifiDeviceList devices;
    r.result = airPort.parseOutput(lines(run.out), devices);
    for (const WifiDevicePtr& d : devices)
        r.ssids << d->ssid;
    r.current = airPort.currentSsid();
    return r;
}

// Tests compare whole tables, so any key beyond the expected ones fails the comparison, not just a
// wrong value.
QHash<QString, QString> keyValues(const ToolRun& run)
{
    QHash<QString, QString> table;
    GetKeyValues(lines(run.out), table);
    return table;
}

// True only when the file opened and every byte was written; Truncate makes a new answer replace
// the old one entirely, and empty text still leaves an existing empty file, which the .pause and
// .go markers need.
bool writeFile(const QString& path, const QByteArray& text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

// A missing file reads as empty, so a record never written and an empty record look the same to
// the tests.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// ---------------------------------------------------------------------------------------------
// The simulator's folder.

const char kDescription[] = R"({
  "device": "en0",
  "hardware_address": "02:00:00:00:00:01",
  "networks": [
    {"ssid": "Home Net", "password": "h0me pass", "router": "127.0.0.1"},
    {"ssid": "LV-730QF-A1B2C3", "password": "50918276", "router": "127.0.0.41", "address": "127.0.0.42",
     "mask": "255.255.255.0"},
    {"ssid": "Cafe"}
  ],
  "joined": "Home Net"
})";

// Each test gets its own temporary folder with a fresh wifi.json, and the programs keep their
// state there, so a join in one test never reaches another.
class SimWifiTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(writeFile(m_dir.filePath("wifi.json"), kDescription));
    }

    ToolRun run(const QString& tool, const QStringList& args)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Points both programs at this test's folder, where they read wifi.json and where joins
        // are logged.
        env.insert(QStringLiteral("VEL_WIFI_SIM_DIR"), m_dir.path());
        // The simulator's folder wins over NetworkManager: no nmcli is reachable.
        env.insert(QStringLiteral("PATH"), m_dir.path());
        return veltest::runTool(tool, args, env);
    }
    ToolRun networksetup(const QStringList& args) { return run(kNetworksetup, args); }
    // The same arguments NmcliTest uses, so both sides' reports go through readReport alike.
    ToolRun report() { return run(kSystemProfiler, {"-json", "SPAirPortDataType"}); }

    QTemporaryDir m_dir;
};

TEST_F(SimWifiTest, RequestsAnswerInMacosLayout)
{
    // Each case gives the exact standard output and exit status; standard error must be empty
    // exactly when the status is 0.
    struct Case
    {
        QStringList args;
        int status;
        const char* out;
    };
    // Here 2 goes with a missing argument or an unknown option, and 1 with a well-formed request
    // for a service or device the description lacks.
    const Case cases[] = {
        {{"-listnetworkserviceorder"},
         0,
         "An asterisk (*) denotes that a network service is disabled.\n(1) Wi-Fi\n"
         "(Hardware Port: Wi-Fi, Device: en0)\n\n"},
        {{"-getinfo", "Wi-Fi"},
         0,
         "DHCP Configuration\nIP address: 127.0.0.1\nSubnet mask: 255.0.0.0\nRouter: 127.0.0.1\n"
         "Wi-Fi ID: 02:00:00:00:00:01\n"},
        {{"-getairportnetwork", "en0"}, 0, "Current Wi-Fi Network: Home Net\n"},
        {{"-getairportnetwork", "en1"}, 1, "en1 is not a Wi-Fi interface.\n"},
        {{"-getinfo", "Ethernet"}, 1, ""},
        {{"-getinfo"}, 2, ""},
        {{"-setairportnetwork", "en0"}, 2, ""},
        {{"-help"}, 2, ""},
    };
    for (const Case& c : cases) {
        const ToolRun r = networksetup(c.args);
        // Stops at the first run that did not finish; every message names the failing case's
        // arguments.
        ASSERT_TRUE(r.finished) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.exitCode, c.status) << c.args.join(' ').toStdString() << r.errText();
        EXPECT_EQ(r.outText(), c.out) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.err.isEmpty(), c.status == 0) << c.args.join(' ').toStdString();
    }
}

TEST_F(SimWifiTest, JoiningThePrintersAccessPointMakesThePrinterTheRouter)
{
    // Before any join the report leaves out the joined Home Net and lists the rest in the
    // description's order.
    const Report before = readReport(report());
    EXPECT_EQ(before.result, 0);
    EXPECT_EQ(before.ssids, QStringList({"LV-730QF-A1B2C3", "Cafe"}));
    EXPECT_EQ(before.current, "Home Net");

    // A wrong password leaves no network joined, and no output names the password.
    ToolRun r = networksetup({"-setairportnetwork", "en0", "LV-730QF-A1B2C3", "wrong-pass"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.errText(), "networksetup: Failed to join network LV-730QF-A1B2C3.\n");
    EXPECT_FALSE(r.out.contains("wrong-pass") || r.err.contains("wrong-pass"));
    EXPECT_EQ(networksetup({"-getairportnetwork", "en0"}).outText(),
              "You are not associated with an AirPort network.\n");
    // The whole table must hold only Wi-Fi ID, with no address, mask or router, and its value is
    // expected as "02", not the full hardware address.
    EXPECT_EQ(keyValues(networksetup({"-getinfo", "Wi-Fi"})), (QHash<QString, QString>{{"Wi-Fi ID", "02"}}));
    EXPECT_EQ(readReport(report()).current, "");

    r = networksetup({"-setairportnetwork", "en0", "LV-730QF-A1B2C3", "50918276"});
    EXPECT_EQ(r.exitCode, 0) << r.errText();
    EXPECT_TRUE(r.out.isEmpty());
    const QHash<QString, QString> info = keyValues(networksetup({"-getinfo", "Wi-Fi"}));
    EXPECT_EQ(info.value("IP address"), "127.0.0.42");
    EXPECT_EQ(info.value("Subnet mask"), "255.255.255.0");
    EXPECT_EQ(info.value("Router"), "127.0.0.41");
    const Report on = readReport(report());
    // Once another network is joined, Home Net comes back into the list and the joined one leaves
    // it.
    EXPECT_EQ(on.ssids, QStringList({"Home Net", "Cafe"}));
    EXPECT_EQ(on.current, "LV-730QF-A1B2C3");

    // An open network takes any password; an unknown one changes nothing.
    EXPECT_EQ(networksetup({"-setairportnetwork", "en0", "Cafe"}).exitCode, 0);
    r = networksetup({"-setairportnetwork", "en0", "Elsewhere", "x"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.errText(), "networksetup: Could not find network Elsewhere.\n");
    EXPECT_EQ(readReport(report()).current, "Cafe");
    // A join through another device is refused before anything changes.
    EXPECT_EQ(networksetup({"-setairportnetwork", "en1", "Home Net", "h0me pass"}).exitCode, 1);

    // The log has one line per attempt on en0 with its outcome; the en1 attempt added none,
    // showing it was refused before any lookup.
    EXPECT_EQ(readFile(m_dir.filePath("wifi-joins.txt")),
              "LV-730QF-A1B2C3 failed\nLV-730QF-A1B2C3 ok\nCafe ok\nElsewhere failed\n");
}

TEST_F(SimWifiTest, WithoutADescriptionThereIsNoWifiDevice)
{
    // With wifi.json gone, networksetup fails while system_profiler still exits 0 with an empty
    // list.
    QFile::remove(m_dir.filePath("wifi.json"));
    const ToolRun r = networksetup({"-getinfo", "Wi-Fi"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.errText().find("no Wi-Fi device"), std::string::npos) << r.errText();
    EXPECT_EQ(report().exitCode, 0);
    EXPECT_EQ(readReport(report()).ssids, QStringList());
    // The service list is there, without a Wi-Fi service.
    EXPECT_EQ(networksetup({"-listnetworkserviceorder"}).outText(),
              "An asterisk (*) denotes that a network service is disabled.\n");
}

// ---------------------------------------------------------------------------------------------
// NetworkManager, played by a recording nmcli.

// nmcli -t output of the runs the stand-ins make.
const char kDeviceStatus[] = "wlp2s0:wifi\nenp0s31f6:ethernet\np2p-dev-wlp2s0:wifi-p2p\nlo:loopback\n";
// Terse fields IN-USE:SSID:CHAN:SIGNAL:SECURITY, with a colon inside an SSID written as "\:"; the
// list holds a second Home Net, a line with no SSID, and LV-730QF-A1B2C3 twice.
const char kWifiList[] = "*:Home Net:36:85:WPA2\n"
                         " :LV-730QF-A1B2C3:6:72:WPA2\n"
                         " :Cafe\\:Corner:11:40:\n"
                         " :Home Net:1:30:WPA2\n"
                         " ::52:52:WPA2\n"
                         ":LV-730QF-A1B2C3:6:60:WPA2\n"
                         " :LV-850MK-0A1B2C:1:55:WPA1 WPA2\n";
// The address comes with escaped colons and in upper case, and the prefix /24 has to become the
// mask 255.255.255.0.
const char kDeviceShow[] = "GENERAL.HWADDR:A4\\:83\\:E7\\:12\\:34\\:56\n"
                           "IP4.ADDRESS[1]:192.168.1.23/24\n"
                           "IP4.GATEWAY:192.168.1.1\n";

class NmcliTest : public ::testing::Test
{
protected:
    // The script picks its answer files by the first word it finds among status, list, show and
    // connect, or "other". .out is printed, .err goes to stderr, .status sets the exit code, and a
    // missing file means silence and exit 0. The pid is written to a .part file and renamed, so a
    // reader never sees half of it.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // Each run records the LC_ALL it saw ahead of its arguments.
        m_tools.add(
            "nmcli",
            "d=" + veltest::shellQuoted(m_tools.dir())
                + "\n"
                  // What a run with --ask gets on its standard input, to its end.
                  "case \" $* \" in *' --ask '*) cat >> \"$d/stdin\" ;; esac\n"
                  "case \" $* \" in\n"
                  "  *' status '*) f=status ;;\n"
                  "  *' list '*) f=list ;;\n"
                  "  *' show '*) f=show ;;\n"
                  "  *' connect '*) f=connect ;;\n"
                  "  *) f=other ;;\n"
                  "esac\n"
                  // A test that looks at the running nmcli has it wait (20 s at most).
                  "if [ -f \"$d/$f.pause\" ]; then\n"
                  "  echo $$ > \"$d/$f.pid.part\" && mv \"$d/$f.pid.part\" \"$d/$f.pid\"\n"
                  "  i=0; while [ ! -e \"$d/$f.go\" ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done\n"
                  "fi\n"
                  "[ -f \"$d/$f.out\" ] && cat \"$d/$f.out\"\n"
                  "[ -f \"$d/$f.err\" ] && cat \"$d/$f.err\" >&2\n"
                  "[ -f \"$d/$f.status\" ] && exit \"$(cat \"$d/$f.status\")\"\n"
                  "exit 0",
            "\"$LC_ALL\"");
        // No connect.out is written, so by default a join prints nothing and exits 0.
        answer("status.out", kDeviceStatus);
        answer("list.out", kWifiList);
        answer("show.out", kDeviceShow);
    }

    // An ASSERT in a void helper returns only from the helper, not from the test that called it.
    void answer(const QString& name, const QByteArray& text)
    {
        ASSERT_TRUE(writeFile(m_dir.filePath(name), text));
    }

    ToolRun run(const QString& tool, const QStringList& args, const QString& path = QString())
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Without VEL_WIFI_SIM_DIR the programs turn to NetworkManager. A non-null path replaces
        // PATH entirely, which lets a test offer a folder with no nmcli.
        env.remove(QStringLiteral("VEL_WIFI_SIM_DIR"));
        // The recording nmcli comes first; the shell's own tools after it.
        env.insert(QStringLiteral("PATH"),
                   path.isNull() ? m_dir.path() + QStringLiteral(":/usr/bin:/bin") : path);
        return veltest::runTool(tool, args, env);
    }
    ToolRun networksetup(const QStringList& args) { return run(kNetworksetup, args); }

    // The nmcli runs so far, each with the LC_ALL it saw first; the record is cleared.
    QList<QStringList> calls()
    {
        // The first element of each run is the LC_ALL it saw, then its arguments. Clearing means
        // each later check sees only runs made since this call.
        const QList<QStringList> runs = m_tools.qtRuns("nmcli");
        m_tools.clear("nmcli");
        return runs;
    }

    // What the nmcli runs with --ask got on their standard input so far; the record is cleared.
    QByteArray input()
    {
        // The file is removed after reading, so the next call shows only later --ask runs.
        const QByteArray text = readFile(m_dir.filePath("stdin"));
        QFile::remove(m_dir.filePath("stdin"));
        return text;
    }

    QTemporaryDir m_dir;
    veltest::RecordingTools m_tools{QFile::encodeName(m_dir.path()).toStdString()};
};

// The recorded LC_ALL "C" comes first. In these tests every run starts with this device lookup.
const QStringList kStatusRun = {"C", "-t", "-f", "DEVICE,TYPE", "device", "status"};

TEST_F(NmcliTest, TheWifiDeviceIsTheFirstOfTypeWifi)
{
    // wlp2s0 is taken, not p2p-dev-wlp2s0, whose type is wifi-p2p.
    const ToolRun r = networksetup({"-listnetworkserviceorder"});
    EXPECT_EQ(r.exitCode, 0) << r.errText();
    EXPECT_EQ(r.outText(), "An asterisk (*) denotes that a network service is disabled.\n(1) Wi-Fi\n"
                           "(Hardware Port: Wi-Fi, Device: wlp2s0)\n\n");
    EXPECT_EQ(calls(), QList<QStringList>({kStatusRun}));

    // With no wifi line, the service list keeps only its header and -getinfo fails.
    answer("status.out", "enp0s31f6:ethernet\nlo:loopback\n");
    EXPECT_EQ(networksetup({"-listnetworkserviceorder"}).outText(),
              "An asterisk (*) denotes that a network service is disabled.\n");
    const ToolRun none = networksetup({"-getinfo", "Wi-Fi"});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(none.errText(), "networksetup: NetworkManager knows no Wi-Fi device\n");
}

TEST_F(NmcliTest, InformationComesFromDeviceShow)
{
    ToolRun r = networksetup({"-getinfo", "Wi-Fi"});
    EXPECT_EQ(r.exitCode, 0) << r.errText();
    EXPECT_EQ(r.outText(), "DHCP Configuration\nIP address: 192.168.1.23\nSubnet mask: 255.255.255.0\n"
                           "Router: 192.168.1.1\nWi-Fi ID: a4:83:e7:12:34:56\n");
    // device show asks only the three fields it needs, for the device the status run found.
    EXPECT_EQ(calls(), QList<QStringList>({kStatusRun,
                                           {"C", "-t", "-f", "GENERAL.HWADDR,IP4.ADDRESS,IP4.GATEWAY",
                                            "device", "show", "wlp2s0"}}));

    // Not joined: no address, an empty gateway.
    answer("show.out", "GENERAL.HWADDR:A4\\:83\\:E7\\:12\\:34\\:56\nIP4.GATEWAY:\n");
    r = networksetup({"-getinfo", "Wi-Fi"});
    // Missing values leave their whole line out rather than print an empty value; the wrappers
    // then read those keys as empty.
    EXPECT_EQ(r.outText(), "DHCP Configuration\nWi-Fi ID: a4:83:e7:12:34:56\n");
    QHash<QString, QString> table;
    GetKeyValues(lines(r.out), table);
    EXPECT_TRUE(table.value("IP address").isEmpty());
    EXPECT_TRUE(table.value("Router").isEmpty());
}

TEST_F(NmcliTest, CurrentNetworkWithoutRescan)
{
    ToolRun r = networksetup({"-getairportnetwork", "wlp2s0"});
    EXPECT_EQ(r.exitCode, 0) << r.errText();
    // The joined network is the line whose IN-USE field is '*', and the list is asked for with
    // --rescan no.
    EXPECT_EQ(r.outText(), "Current Wi-Fi Network: Home Net\n");
    EXPECT_EQ(calls(), QList<QStringList>({kStatusRun,
                                           {"C", "-t", "-f", "IN-USE,SSID,CHAN,SIGNAL,SECURITY", "device",
                                            "wifi", "list", "ifname", "wlp2s0", "--rescan", "no"}}));
    // Without a '*' line nothing is joined, even though Home Net is in range.
    answer("list.out", " :Home Net:36:85:WPA2\n");
    EXPECT_EQ(networksetup({"-getairportnetwork", "wlp2s0"}).outText(),
              "You are not associated with an AirPort network.\n");
}

TEST_F(NmcliTest, ReportListsEachNamedNetworkOnceWithoutTheJoinedOne)
{
    const ToolRun r = run(kSystemProfiler, {"-json", "SPAirPortDataType"});
    EXPECT_EQ(r.exitCode, 0) << r.errText();
    const Report report = readReport(r);
    EXPECT_EQ(report.result, 0);
    // Each name appears once, the line with no SSID is dropped, the joined Home Net is left out
    // everywhere, and "Cafe\:Corner" loses its escape.
    EXPECT_EQ(report.ssids, QStringList({"LV-730QF-A1B2C3", "Cafe:Corner", "LV-850MK-0A1B2C"}));
    EXPECT_EQ(report.current, "Home Net");
    // A scan may be started: the list is asked for without --rescan.
    EXPECT_EQ(calls(), QList<QStringList>({kStatusRun,
                                           {"C", "-t", "-f", "IN-USE,SSID,CHAN,SIGNAL,SECURITY", "device",
                                            "wifi", "list", "ifname", "wlp2s0"}}));
}

// Whether any recorded nmcli run had text among its arguments.
bool onAnyCommandLine(const QList<QStringList>& runs, const QString& text)
{
    // A substring match over every element, the recorded LC_ALL included.
    for (const QStringList& args : runs)
        for (const QString& arg : args)
            if (arg.contains(text))
                return true;
    return false;
}

TEST_F(NmcliTest, JoinHandsThePasswordToNmcliOnStandardInput)
{
    ToolRun r = networksetup({"-setairportnetwork", "wlp2s0", "LV-730QF-A1B2C3", "50918276"});
    EXPECT_EQ(r.exitCode, 0) << r.errText();
    EXPECT_TRUE(r.out.isEmpty());
    // The password never appears among the arguments; --ask makes nmcli read it, and --wait 25
    // bounds the join.
    EXPECT_EQ(calls(), QList<QStringList>({kStatusRun,
                                           {"C", "--ask", "--wait", "25", "device", "wifi", "connect",
                                            "LV-730QF-A1B2C3", "ifname", "wlp2s0"}}));
    // The password arrives as one line ended by '\n'.
    EXPECT_EQ(input(), "50918276\n");

    // An open network: nothing to ask for, nothing on standard input.
    EXPECT_EQ(networksetup({"-setairportnetwork", "wlp2s0", "Cafe:Corner", ""}).exitCode, 0);
    // Index 1 is the connect run, index 0 being the status run; an empty password drops --ask.
    EXPECT_EQ(calls().value(1), QStringList({"C", "--wait", "25", "device", "wifi", "connect", "Cafe:Corner",
                                             "ifname", "wlp2s0"}));
    EXPECT_EQ(input(), "");

    // A failed join: nmcli's reason, never the password, even when nmcli repeats it.
    answer("connect.status", "4");
    answer("connect.err",
           "Error: Connection activation failed: (7) Secrets were required, but not provided.\n"
           "Hint: the password 'h0me pass' was refused\n");
    r = networksetup({"-setairportnetwork", "wlp2s0", "Home Net", "h0me pass"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.errText().find("Secrets were required"), std::string::npos) << r.errText();
    // The password is kept out of the relayed message even though nmcli's own stderr carries it,
    // and it still reached nmcli on standard input.
    EXPECT_FALSE(r.err.contains("h0me pass") || r.out.contains("h0me pass")) << r.errText();
    EXPECT_FALSE(onAnyCommandLine(calls(), "h0me pass"));
    EXPECT_EQ(input(), "h0me pass\n");

    // Another device: refused before nmcli is asked to join.
    EXPECT_EQ(networksetup({"-setairportnetwork", "enp0s31f6", "Home Net", "x"}).exitCode, 1);
    // Only the status run: the device check happens after the lookup and before any connect.
    EXPECT_EQ(calls(), QList<QStringList>({kStatusRun}));
    EXPECT_EQ(input(), "");
}

TEST_F(NmcliTest, EveryPasswordArrivesAsOneLineOnStandardInput)
{
    // Passwords that look like nmcli's own words or options, or that a shell would take apart;
    // the connect run's arguments are the same for each.
    const char* const passwords[] = {
        "50918276",
        "two words ",
        " lead",
        "password",
        "ifname",
        "--ask",
        "-x",
        "'q\"uo`te$(x)\\",
        "p\xC3\xA4ss w\xC3\xB6rd \xE4\xB8\xAD",
        "%1 %s",
        // 63 characters, the longest passphrase.
        "longest-passphrase-01234567890123456789012345678901234567890123",
    };
    // Whatever the password, the connect arguments stay the same, and standard input gets exactly
    // its UTF-8 bytes, spaces kept, plus '\n'.
    for (const char* raw : passwords) {
        const QString password = QString::fromUtf8(raw);
        const ToolRun r = networksetup({"-setairportnetwork", "wlp2s0", "LV-730QF-A1B2C3", password});
        EXPECT_EQ(r.exitCode, 0) << raw << ": " << r.errText();
        const QList<QStringList> runs = calls();
        ASSERT_EQ(runs.size(), 2) << raw;
        EXPECT_EQ(runs.value(1), QStringList({"C", "--ask", "--wait", "25", "device", "wifi", "connect",
                                              "LV-730QF-A1B2C3", "ifname", "wlp2s0"}))
            << raw;
        EXPECT_EQ(input(), password.toUtf8() + "\n") << raw;
    }
}

TEST_F(NmcliTest, PasswordWithAControlCharacterIsRefusedBeforeAnyJoin)
{
    // nmcli's line editor would drop a tab or end the line early: another password would be tried.
    const char* const passwords[] = {"tab\tin", "line\nfeed", "carriage\rreturn", "del\x7f", "bell\a"};
    // Each password is refused with the same message, after the status run and before connect,
    // with nothing written to nmcli.
    for (const char* raw : passwords) {
        const ToolRun r = networksetup({"-setairportnetwork", "wlp2s0", "LV-730QF-A1B2C3", raw});
        EXPECT_EQ(r.exitCode, 1) << raw;
        EXPECT_EQ(r.errText(),
                  "networksetup: A password with a control character cannot be handed to nmcli\n");
        EXPECT_FALSE(r.err.contains(raw) || r.out.contains(raw)) << raw;
        EXPECT_EQ(calls(), QList<QStringList>({kStatusRun})) << raw;
        EXPECT_EQ(input(), "") << raw;
    }
}

TEST_F(NmcliTest, RunningJoinShowsNoPasswordOnNmcliCommandLine)
{
    // The recording nmcli waits, after reading its standard input, until the test has looked.
    answer("connect.pause", "");
    // Adding this process's pid makes the text unique, so finding it on the command line can't be
    // chance.
    const QString password =
        QStringLiteral("pw-%1-for-standard-input-only").arg(QCoreApplication::applicationPid());
    veltest::ChildOptions options;
    // The same environment run() builds: no simulator folder, and the recording nmcli first on
    // PATH.
    options.env = veltest::withEnv(veltest::withoutEnv(veltest::currentEnvironment(), "VEL_WIFI_SIM_DIR"),
                                   "PATH=" + m_dir.path().toStdString() + ":/usr/bin:/bin");
    // Longer than the script's own wait of at most 20 s.
    options.deadlineMs = 60000;
    veltest::ChildProcess join;
    // However the test ends, the recording nmcli is let go.
    struct Release
    {
        QString go;
        // The result is ignored here; the normal path makes the same write under ASSERT before
        // waiting.
        ~Release() { writeFile(go, ""); }
    } release{m_dir.filePath("connect.go")};
    ASSERT_TRUE(join.start({kNetworksetup.toStdString(), "-setairportnetwork", "wlp2s0", "LV-730QF-A1B2C3",
                            password.toStdString()},
                           options))
        << join.result().error;

    const QString pidFile = m_dir.filePath("connect.pid");
    QElapsedTimer clock;
    clock.start();
    // Waits until the renamed pid file exists, 20 s pass, or join.pump(20) returns false.
    while (!QFile::exists(pidFile) && clock.elapsed() < 20000 && join.pump(20)) {
    }
    const QByteArray pid = readFile(pidFile).trimmed();
    ASSERT_FALSE(pid.isEmpty()) << "nmcli never ran: " << join.err();
    // The running nmcli itself: its own arguments, without the password.
    const QByteArray cmdline = readFile(QStringLiteral("/proc/%1/cmdline").arg(QString::fromLatin1(pid)));
    const QList<QByteArray> args = cmdline.split('\0');
    EXPECT_TRUE(args.contains("--ask") && args.contains("connect") && args.contains("LV-730QF-A1B2C3"))
        << cmdline.toStdString();
    EXPECT_FALSE(cmdline.contains(password.toUtf8())) << cmdline.toStdString();

    // Releasing comes before wait(), since the script otherwise waits up to 20 s.
    ASSERT_TRUE(writeFile(release.go, ""));
    const veltest::ChildResult end = join.wait();
    EXPECT_EQ(end.exitCode, 0) << end.err;
    // The password still reached nmcli, on standard input.
    EXPECT_EQ(input(), password.toUtf8() + "\n");
}

TEST_F(NmcliTest, WithoutNmcliTheToolsSaySo)
{
    QTemporaryDir empty;
    // The empty folder is the whole PATH, so nmcli can't be found.
    const ToolRun r = run(kNetworksetup, {"-getinfo", "Wi-Fi"}, empty.path());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.errText().find("nmcli cannot be run"), std::string::npos) << r.errText();
    // The report still exits 0 without nmcli.
    EXPECT_EQ(run(kSystemProfiler, {"-json", "SPAirPortDataType"}, empty.path()).exitCode, 0);
}

} // namespace

int main(int argc, char** argv)
{
    // The QCoreApplication is built from the full argv before InitGoogleTest removes the flags it
    // knows.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
