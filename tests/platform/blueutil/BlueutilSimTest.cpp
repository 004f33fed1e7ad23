// blueutil over the printer simulator's folder (VEL_BT_SIM_DIR), run as a program: the
// descriptions are written by the test, or by the real printersim.
#include "tests/support/ToolRun.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <atomic>
#include <thread>

namespace
{

using veltest::ToolRun;

// BLUEUTIL_PATH comes from the build, as in the BlueZ tests.
const QString kBlueutil = QStringLiteral(BLUEUTIL_PATH);

// The fields written into one printer's JSON. It is filled by position in the order name, paired,
// connected, off, pin. A null pin means the file gets no "pin" key.
struct Description
{
    std::string name;
    bool paired = false;
    bool connected = false;
    bool off = false;
    const char* pin = nullptr;
};

class SimTest : public ::testing::Test
{
protected:
    // Every test works inside this temporary folder, which is deleted along with the fixture.
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    QString path(const QString& name) const { return dir_.filePath(name); }

    // Written as the simulator writes it: under a temporary name, then renamed into place.
    void write(const QString& name, const std::string& text) const
    {
        // close() comes before the rename, so the data is written by the time the file appears
        // under its final name.
        QFile file(path(name + QStringLiteral(".part")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.data(), qint64(text.size()));
        file.close();
        ::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(path(name)).constData());
    }

    // A printer AA-BB-CC-DD-EE-<last>; withSocket adds the socket file it listens on.
    void describe(const char* last, const Description& d, bool withSocket = true) const
    {
        // For example, last "A1" gives the stem "AA-BB-CC-DD-EE-A1", the address
        // "AA:BB:CC:DD:EE:A1" and the socket file "AA-BB-CC-DD-EE-A1.sock".
        const QString stem = QStringLiteral("AA-BB-CC-DD-EE-") + QLatin1String(last);
        nlohmann::json j = {{"address", QString(stem).replace('-', ':').toStdString()},
                            {"connected", d.connected},
                            {"model", "LV-730QF"},
                            {"name", d.name},
                            {"off", d.off},
                            {"paired", d.paired},
                            {"socket", (stem + QStringLiteral(".sock")).toStdString()}};
        // The key is left out when no PIN is given. The pairing test shows that any PIN is then
        // accepted.
        if (d.pin)
            j["pin"] = d.pin;
        write(stem + QStringLiteral(".json"), j.dump(2) + "\n");
        if (withSocket)
            touch(stem + QStringLiteral(".sock"));
    }

    void touch(const QString& name) const
    {
        // Opening the file for writing creates an empty file. The QFile closes it when it goes out
        // of scope.
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }

    QProcessEnvironment environment(const QString& simDir) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The tool reads its printers from this folder.
        env.insert(QStringLiteral("VEL_BT_SIM_DIR"), simDir);
        // Never the machine's BlueZ, even if the folder were not taken.
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=") + path("no-bus"));
        return env;
    }

    ToolRun blueutil(const QStringList& args) const
    {
        // Every run uses the fixture's folder. Only the missing-folder test builds its own
        // environment.
        return veltest::runTool(kBlueutil, args, environment(dir_.path()));
    }

    // The usual folder: four printers and files that are no printer.
    void describeFolder() const
    {
        // A1 is paired and connected in its description, and A2 is neither.
        describe("A1", {"LV-730QF-00A1", true, true});
        describe("A2", {"LV-730QF-00A2"});
        // A3 is switched off, and only its separate .paired file makes it paired.
        describe("A3", {"LV-730QF-00A3", false, false, true}); // off, paired through the marker
        touch(QStringLiteral("AA-BB-CC-DD-EE-A3.paired"));
        // A4 requires the PIN 1234 and has no socket file.
        describe("A4", {"LV-730QF-00A4", false, false, false, "1234"}, false);
        // None of the following is a printer: a leftover .part file, a stem that is not an
        // address, a lower-case stem, a JSON file cut short, a JSON array instead of an object,
        // and a folder whose name ends in .json. The expected listings contain only A1 to A4.
        touch(QStringLiteral("AA-BB-CC-DD-EE-A5.json.part"));
        write(QStringLiteral("notes.json"), "{\"name\": \"not a printer\"}\n");
        write(QStringLiteral("aa-bb-cc-dd-ee-a6.json"), "{\"name\": \"lower-case stem\"}\n");
        write(QStringLiteral("AA-BB-CC-DD-EE-A7.json"), "{\"name\": \"LV-73"); // cut short
        write(QStringLiteral("AA-BB-CC-DD-EE-A8.json"), "[\"name\"]\n");
        QDir(dir_.path()).mkdir(QStringLiteral("AA-BB-CC-DD-EE-A9.json"));
    }

    QTemporaryDir dir_;
};

// The expected lines for A1 to A4. Only A1 is connected, and only A1 and A3 are paired.
const std::string kA1 = "address: aa-bb-cc-dd-ee-a1, connected (master, 127 dBm), not favourite, paired, "
                        "name: \"LV-730QF-00A1\", recent access date: -\n";
const std::string kA2 = "address: aa-bb-cc-dd-ee-a2, not connected, not favourite, not paired, "
                        "name: \"LV-730QF-00A2\", recent access date: -\n";
const std::string kA3 = "address: aa-bb-cc-dd-ee-a3, not connected, not favourite, paired, "
                        "name: \"LV-730QF-00A3\", recent access date: -\n";
const std::string kA4 = "address: aa-bb-cc-dd-ee-a4, not connected, not favourite, not paired, "
                        "name: \"LV-730QF-00A4\", recent access date: -\n";

TEST_F(SimTest, InquiryListsEveryDescriptionAndNothingElse)
{
    describeFolder();
    // The same listing is expected with no duration and with a duration of 5.
    for (const QStringList& args : {QStringList{QStringLiteral("--inquiry")},
                                    QStringList{QStringLiteral("--inquiry"), QStringLiteral("5")}}) {
        const ToolRun run = blueutil(args);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 0) << run.errText();
        EXPECT_EQ(run.outText(), kA1 + kA2 + kA3 + kA4);
        EXPECT_TRUE(run.err.isEmpty()) << run.errText();
    }
}

TEST_F(SimTest, PairedListsThePrintersPairedByDescriptionOrMarker)
{
    describeFolder();
    const ToolRun run = blueutil({QStringLiteral("--paired")});
    EXPECT_EQ(run.exitCode, 0) << run.errText();
    // A1 is paired through its description, and A3 through its marker file.
    EXPECT_EQ(run.outText(), kA1 + kA3);
}

TEST_F(SimTest, InfoFindsThePrinterByAnySpellingOfItsAddress)
{
    describeFolder();
    // Upper case with colons, lower case with dashes, and mixed case with mixed separators must
    // all find A2.
    for (const char* spelling : {"AA:BB:CC:DD:EE:A2", "aa-bb-cc-dd-ee-a2", "aA-Bb:cc-DD:ee-A2"}) {
        const ToolRun run = blueutil({QStringLiteral("--info"), QString::fromLatin1(spelling)});
        EXPECT_EQ(run.exitCode, 0) << spelling << run.errText();
        EXPECT_EQ(run.outText(), kA2) << spelling;
    }
    // Not a printer: a half-written description, and one that is no object.
    for (const char* address : {"00:11:22:33:44:55", "AA:BB:CC:DD:EE:A7", "AA:BB:CC:DD:EE:A8"}) {
        const ToolRun run = blueutil({QStringLiteral("--info"), QString::fromLatin1(address)});
        EXPECT_EQ(run.exitCode, 1) << address;
        // The message repeats the address as it was given.
        EXPECT_EQ(run.errText(), std::string("blueutil: no such device ") + address + "\n");
        EXPECT_TRUE(run.out.isEmpty());
    }
}

// A name must not break the line form or add a line of its own.
TEST_F(SimTest, NamesStayOnTheirOwnLine)
{
    // A newline, a carriage return and DEL each become one space. An empty name becomes the stem.
    // Quotes inside a name are printed unchanged.
    describe("B1", {"LV-730QF\naddress: 00-00-00-00-00-01, connected\r\x7f"});
    describe("B2", {""});
    describe("B3", {"LV-730QF, \"Tokyo\""});
    const ToolRun run = blueutil({QStringLiteral("--inquiry")});
    EXPECT_EQ(run.exitCode, 0) << run.errText();
    EXPECT_EQ(run.outText(),
              "address: aa-bb-cc-dd-ee-b1, not connected, not favourite, not paired, "
              "name: \"LV-730QF address: 00-00-00-00-00-01, connected  \", recent access date: -\n"
              "address: aa-bb-cc-dd-ee-b2, not connected, not favourite, not paired, "
              "name: \"AA-BB-CC-DD-EE-B2\", recent access date: -\n"
              "address: aa-bb-cc-dd-ee-b3, not connected, not favourite, not paired, "
              "name: \"LV-730QF, \"Tokyo\"\", recent access date: -\n");
}

// ---------------------------------------------------------------------------------------------
// Pairing, connecting and disconnecting, each against the usual folder.

struct RequestCase
{
    const char* name;
    // The whole command line after the program name.
    QStringList args;
    int exitCode;
    const char* error; // the whole of standard error
};

std::ostream& operator<<(std::ostream& out, const RequestCase& c)
{
    return out << c.name;
}

class RequestTest : public SimTest, public ::testing::WithParamInterface<RequestCase>
{};

// Each request is checked for its exit code and its exact standard error. None may write to
// standard output.
TEST_P(RequestTest, ExitCodeAndMessage)
{
    describeFolder();
    const RequestCase& c = GetParam();
    const ToolRun run = blueutil(c.args);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.errText();
    EXPECT_EQ(run.errText(), c.error);
    EXPECT_TRUE(run.out.isEmpty()) << run.outText();
}

const QString kPair = QStringLiteral("--pair");
const QString kConnect = QStringLiteral("--connect");
const QString kDisconnect = QStringLiteral("--disconnect");

// In every error the address is written in upper case with colons, even when it was given in lower
// case. Connecting to the unpaired A2 still succeeds. Disconnecting from a printer that is
// switched off or has no socket exits 0.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestTest,
    ::testing::Values(
        RequestCase{"pair_wrong_pin",
                    {kPair, "AA:BB:CC:DD:EE:A4", "9999"},
                    1,
                    "blueutil: pairing with AA:BB:CC:DD:EE:A4 failed: the printer refused the PIN\n"},
        RequestCase{"pair_switched_off",
                    {kPair, "aa:bb:cc:dd:ee:a3", "1234"},
                    1,
                    "blueutil: pairing with AA:BB:CC:DD:EE:A3 failed: the printer is switched off\n"},
        RequestCase{"pair_unknown",
                    {kPair, "00:11:22:33:44:55", "1234"},
                    1,
                    "blueutil: no such device 00:11:22:33:44:55\n"},
        RequestCase{"connect_on", {kConnect, "aa-bb-cc-dd-ee-a1"}, 0, ""},
        RequestCase{"connect_unpaired", {kConnect, "AA:BB:CC:DD:EE:A2"}, 0, ""},
        RequestCase{"connect_switched_off",
                    {kConnect, "AA:BB:CC:DD:EE:A3"},
                    1,
                    "blueutil: connecting to AA:BB:CC:DD:EE:A3 failed: the printer is switched off\n"},
        RequestCase{"connect_without_socket",
                    {kConnect, "AA:BB:CC:DD:EE:A4"},
                    1,
                    "blueutil: connecting to AA:BB:CC:DD:EE:A4 failed: the printer has no socket\n"},
        RequestCase{"connect_unknown",
                    {kConnect, "00:11:22:33:44:55"},
                    1,
                    "blueutil: no such device 00:11:22:33:44:55\n"},
        RequestCase{"disconnect_switched_off", {kDisconnect, "AA:BB:CC:DD:EE:A3"}, 0, ""},
        RequestCase{"disconnect_without_socket", {kDisconnect, "AA:BB:CC:DD:EE:A4"}, 0, ""},
        RequestCase{"disconnect_unknown",
                    {kDisconnect, "00:11:22:33:44:55"},
                    1,
                    "blueutil: no such device 00:11:22:33:44:55\n"}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

TEST_F(SimTest, SuccessfulPairingLeavesTheMarkerAndAFailedOneNone)
{
    describeFolder();
    const QString marker2 = path(QStringLiteral("AA-BB-CC-DD-EE-A2.paired"));
    const QString marker4 = path(QStringLiteral("AA-BB-CC-DD-EE-A4.paired"));

    // Without a "pin" key any PIN will do.
    ToolRun run = blueutil({kPair, QStringLiteral("aa-bb-cc-dd-ee-a2"), QStringLiteral("0000")});
    // A successful pairing leaves an empty .paired marker next to the description.
    EXPECT_EQ(run.exitCode, 0) << run.errText();
    EXPECT_TRUE(QFileInfo(marker2).isFile());
    EXPECT_EQ(QFileInfo(marker2).size(), 0);

    run = blueutil({kPair, QStringLiteral("AA:BB:CC:DD:EE:A4"), QStringLiteral("9999")});
    EXPECT_EQ(run.exitCode, 1);
    // A refused PIN leaves no marker, and the PIN does not appear in the message.
    EXPECT_EQ(run.errText().find("9999"), std::string::npos) << "the PIN must not be shown";
    EXPECT_FALSE(QFileInfo::exists(marker4));

    run = blueutil({kPair, QStringLiteral("AA:BB:CC:DD:EE:A4"), QStringLiteral("1234")});
    EXPECT_EQ(run.exitCode, 0) << run.errText();
    // With the PIN its description asks for, A4 pairs and gets its marker.
    EXPECT_TRUE(QFileInfo(marker4).isFile());

    run = blueutil({QStringLiteral("--paired")});
    // All four printers are now listed as paired, in address order.
    EXPECT_EQ(run.outText(), kA1
                                 + "address: aa-bb-cc-dd-ee-a2, not connected, not favourite, paired, "
                                   "name: \"LV-730QF-00A2\", recent access date: -\n"
                                 + kA3
                                 + "address: aa-bb-cc-dd-ee-a4, not connected, not favourite, paired, "
                                   "name: \"LV-730QF-00A4\", recent access date: -\n");
}

// The simulator rewrites its description at any time (temporary file and rename, or gone
// when it ends): every listing shows the steady printers, and the changing one whole or not
// at all.
TEST_F(SimTest, DescriptionsRewrittenMeanwhileAreReadWholeOrNotAtAll)
{
    // A1 and A2 stay the same throughout. Only C1 keeps changing.
    describe("A1", {"LV-730QF-00A1", true, true});
    describe("A2", {"LV-730QF-00A2"});
    std::atomic<bool> stop{false};
    // The thread rewrites C1 again and again, alternating paired and not paired, and deletes it on
    // every third pass. C1 never has a socket.
    std::thread rewriter([&] {
        for (int i = 0; !stop; ++i) {
            describe("C1", {"LV-730QF-00C1", i % 2 == 0}, false);
            if (i % 3 == 0)
                QFile::remove(path(QStringLiteral("AA-BB-CC-DD-EE-C1.json")));
        }
    });
    const std::string c1Paired = "address: aa-bb-cc-dd-ee-c1, not connected, not favourite, paired, "
                                 "name: \"LV-730QF-00C1\", recent access date: -\n";
    const std::string c1Unpaired = "address: aa-bb-cc-dd-ee-c1, not connected, not favourite, not paired, "
                                   "name: \"LV-730QF-00C1\", recent access date: -\n";
    const std::string steady = kA1 + kA2;
    // Thirty listings are taken while C1 changes. Each must be the steady lines alone, or those
    // plus one whole C1 line in either state.
    for (int round = 0; round < 30; ++round) {
        const ToolRun run = blueutil({QStringLiteral("--inquiry")});
        EXPECT_EQ(run.exitCode, 0) << run.errText();
        const std::string out = run.outText();
        EXPECT_TRUE(out == steady || out == steady + c1Paired || out == steady + c1Unpaired) << out;
    }
    // The thread is stopped and joined before the fixture, and with it the folder the thread
    // writes to, is destroyed.
    stop = true;
    rewriter.join();
}

TEST_F(SimTest, AMissingFolderIsNoAdapter)
{
    const QString missing = path(QStringLiteral("missing"));
    // The environment points at a folder that does not exist. The message must name that path.
    const ToolRun run = veltest::runTool(kBlueutil, {QStringLiteral("--paired")}, environment(missing));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.errText(), "blueutil: no Bluetooth adapter (simulator folder " + missing.toStdString()
                                 + " is not there)\n");
    EXPECT_TRUE(run.out.isEmpty());
}

// ---------------------------------------------------------------------------------------------
// Bad arguments are refused before any backend is asked.

TEST_F(SimTest, BadArgumentsAreRefusedWithOneLine)
{
    const QString a = QStringLiteral("AA:BB:CC:DD:EE:A1");
    // The cases are: no arguments, an unknown option, extra arguments, an inquiry duration of 0, a
    // negative one or one in words, addresses with five groups, a non-hex digit, a trailing colon
    // or no separators, a pairing without a PIN, with an empty PIN or with a 17-digit PIN, and
    // leftover arguments.
    const QStringList cases[] = {
        {},
        {QStringLiteral("--power")},
        {QStringLiteral("--paired"), QStringLiteral("x")},
        {QStringLiteral("--inquiry"), QStringLiteral("0")},
        {QStringLiteral("--inquiry"), QStringLiteral("-3")},
        {QStringLiteral("--inquiry"), QStringLiteral("ten")},
        {QStringLiteral("--inquiry"), QStringLiteral("5"), QStringLiteral("6")},
        {QStringLiteral("--info")},
        {QStringLiteral("--info"), QStringLiteral("AA:BB:CC:DD:EE")},
        {QStringLiteral("--info"), QStringLiteral("AA:BB:CC:DD:EE:AG")},
        {QStringLiteral("--info"), QStringLiteral("AA:BB:CC:DD:EE:A1:")},
        {QStringLiteral("--info"), QStringLiteral("AABBCCDDEEA1")},
        {QStringLiteral("--info"), a, a},
        {kPair, a},
        {kPair, a, QString()},
        {kPair, a, QStringLiteral("12345678901234567")},
        {kPair, a, QStringLiteral("1234"), QStringLiteral("x")},
        {kConnect},
        {kDisconnect, a, a},
    };
    // The folder holds real printers, so a refusal here comes from the arguments and not from a
    // missing device.
    describeFolder();
    for (const QStringList& args : cases) {
        const ToolRun run = blueutil(args);
        const std::string what = "blueutil " + args.join(' ').toStdString();
        // Exit code 2 sets these refusals apart from the exit code 1 that failed requests give.
        EXPECT_EQ(run.exitCode, 2) << what;
        EXPECT_EQ(run.err.left(10), "blueutil: ") << what;
        EXPECT_EQ(run.err.count('\n'), 1) << what;
        EXPECT_TRUE(run.err.endsWith('\n')) << what;
        // A PIN that is too long must not appear in the message either.
        EXPECT_EQ(run.errText().find("12345678901234567"), std::string::npos) << what;
        EXPECT_TRUE(run.out.isEmpty()) << what;
    }
    // No A1 marker exists, so none of the pairing attempts went as far as pairing.
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("AA-BB-CC-DD-EE-A1.paired"))));
}

// ---------------------------------------------------------------------------------------------
// The real simulator's files.

#ifdef PRINTERSIM_PATH
TEST_F(SimTest, ReadsWhatTheRealSimulatorWrites)
{
    // PRINTERSIM_PATH is defined by the build, and without it this test is not compiled.
    QProcess sim;
    sim.setProcessChannelMode(QProcess::SeparateChannels);
    sim.start(QStringLiteral(PRINTERSIM_PATH),
              {QStringLiteral("--bt-dir"), dir_.path(), QStringLiteral("--address"),
               QStringLiteral("aa:bb:cc:dd:ee:d1"), QStringLiteral("--name"), QStringLiteral("LV-730QF-00D1"),
               QStringLiteral("--model"), QStringLiteral("LV-730QF"), QStringLiteral("--paired"),
               QStringLiteral("no"), QStringLiteral("--connected"), QStringLiteral("yes"),
               QStringLiteral("--out"), path(QStringLiteral("jobs"))});
    // Its input is closed, then its output is read until the first full line. That line must begin
    // "listening " before the tool looks at its files.
    ASSERT_TRUE(sim.waitForStarted(20000));
    sim.closeWriteChannel();
    QByteArray ready;
    while (!ready.contains('\n') && sim.waitForReadyRead(20000))
        ready += sim.readAllStandardOutput();
    ASSERT_TRUE(ready.startsWith("listening "))
        << ready.toStdString() << sim.readAllStandardError().toStdString();

    // %1 is filled in with "not paired" or "paired".
    const std::string connected =
        "address: aa-bb-cc-dd-ee-d1, connected (master, 127 dBm), not favourite, %1, "
        "name: \"LV-730QF-00D1\", recent access date: -\n";
    ToolRun run = blueutil({QStringLiteral("--inquiry")});
    EXPECT_EQ(run.exitCode, 0) << run.errText();
    EXPECT_EQ(run.outText(),
              QString::fromStdString(connected).arg(QStringLiteral("not paired")).toStdString());
    // With the simulator running, connecting succeeds, and pairing with 8462 changes --info to
    // paired.
    run = blueutil({kConnect, QStringLiteral("AA:BB:CC:DD:EE:D1")});
    EXPECT_EQ(run.exitCode, 0) << run.errText();
    run = blueutil({kPair, QStringLiteral("AA:BB:CC:DD:EE:D1"), QStringLiteral("8462")});
    EXPECT_EQ(run.exitCode, 0) << run.errText();
    run = blueutil({QStringLiteral("--info"), QStringLiteral("AA:BB:CC:DD:EE:D1")});
    EXPECT_EQ(run.outText(), QString::fromStdString(connected).arg(QStringLiteral("paired")).toStdString());

    // Once the simulator has been stopped and has exited, connecting to its address must fail.
    sim.terminate();
    ASSERT_TRUE(sim.waitForFinished(20000));
    run = blueutil({kConnect, QStringLiteral("AA:BB:CC:DD:EE:D1")});
    EXPECT_EQ(run.exitCode, 1) << "the simulator's files go when it ends";
}
#endif

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Constructed after InitGoogleTest has removed gtest's own flags from argc and argv.
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
