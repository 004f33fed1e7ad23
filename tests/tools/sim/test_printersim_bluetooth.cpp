// The host side of a simulated Bluetooth printer: its description follows the
// links that are open, names the PIN it accepts, and the printer leaves no
// file behind, the host's pairing marker included.
#include "tests/tools/sim/SimSockets.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <filesystem>

using namespace simtest;

namespace
{

const char kAddress[] = "DC:0D:30:12:34:56";

class PrinterSimBluetooth : public ::testing::Test
{
protected:
    tooltest::TempDir tmp;

    std::string path(const char* extension) const { return tmp / "bt/DC-0D-30-12-34-56" + extension; }

    bool start(tooltest::Child& sim, const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {PRINTERSIM, "--bt-dir", tmp / "bt",      "--address",
                                         kAddress,   "--name",   "LV-730QF-3456", "--model",
                                         "LV-730QF", "--out",    tmp / "out"};
        args.insert(args.end(), extra.begin(), extra.end());
        return sim.start(args) && sim.waitLine("listening ") == "listening " + path(".sock");
    }

    // The description as a JSON object; empty when it is missing or not whole.
    QJsonObject description() const
    {
        return QJsonDocument::fromJson(QByteArray::fromStdString(tooltest::readFile(path(".json")))).object();
    }
    // "true", "false", or "" when the description has no such boolean.
    std::string connected() const
    {
        const QJsonValue v = description().value("connected");
        return v.isBool() ? (v.toBool() ? "true" : "false") : "";
    }
};

} // namespace

// "connected" is true from the first link up to the last one's end; each
// change replaces the file whole before the simulator reports the link.
TEST_F(PrinterSimBluetooth, ConnectedWhileALinkIsOpen)
{
    tooltest::Child sim;
    ASSERT_TRUE(start(sim)) << sim.err();
    EXPECT_EQ(connected(), "false");
    Fd first = connectUnix(path(".sock"));
    ASSERT_GE(first.get(), 0);
    ASSERT_FALSE(sim.waitLine("job 1 open").empty());
    EXPECT_EQ(connected(), "true");
    Fd second = connectUnix(path(".sock"));
    ASSERT_GE(second.get(), 0);
    ASSERT_FALSE(sim.waitLine("job 2 open").empty());
    first.reset();
    ASSERT_FALSE(sim.waitLine("job 1 done").empty()) << sim.out();
    EXPECT_EQ(connected(), "true");
    second.reset();
    ASSERT_FALSE(sim.waitLine("job 2 done").empty()) << sim.out();
    EXPECT_EQ(connected(), "false");
    EXPECT_EQ(description().value("address").toString().toStdString(), kAddress);
    EXPECT_FALSE(std::filesystem::exists(path(".json.part")));
    EXPECT_EQ(sim.stop(), 0);
}

// --pin adds its key in sorted order; without it there is no "pin" key.
TEST_F(PrinterSimBluetooth, PinIsInTheDescription)
{
    tooltest::Child sim;
    ASSERT_TRUE(start(sim, {"--pin", "8462"})) << sim.err();
    const std::vector<std::string> expected = {
        "{",
        "  \"address\": \"DC:0D:30:12:34:56\",",
        "  \"connected\": false,",
        "  \"model\": \"LV-730QF\",",
        "  \"name\": \"LV-730QF-3456\",",
        "  \"off\": false,",
        "  \"paired\": true,",
        "  \"pin\": \"8462\",",
        "  \"socket\": \"DC-0D-30-12-34-56.sock\"",
        "}",
    };
    EXPECT_EQ(tooltest::readLines(path(".json")), expected);
    EXPECT_EQ(sim.stop(), 0);
    tooltest::Child plain;
    ASSERT_TRUE(start(plain)) << plain.err();
    EXPECT_FALSE(description().contains("pin"));
    EXPECT_TRUE(description().contains("paired"));
    EXPECT_EQ(plain.stop(), 0);
}

// The blueutil stand-in marks a pairing beside the description; the printer
// takes the marker with it when it ends, and a new printer that replaces a
// dead one's socket drops the dead one's marker.
TEST_F(PrinterSimBluetooth, PairingMarkerGoesWithThePrinter)
{
    tooltest::Child first, killed, next;
    ASSERT_TRUE(start(first)) << first.err();
    tooltest::writeFile(path(".paired"), "");
    EXPECT_EQ(first.stop(), 0);
    for (const char* extension : {".sock", ".json", ".paired"})
        EXPECT_FALSE(std::filesystem::exists(path(extension))) << extension;

    ASSERT_TRUE(start(killed)) << killed.err();
    tooltest::writeFile(path(".paired"), "");
    ASSERT_EQ(killed.stop(SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(std::filesystem::exists(path(".paired")));
    ASSERT_TRUE(start(next)) << next.err();
    EXPECT_FALSE(std::filesystem::exists(path(".paired")));
    EXPECT_EQ(next.stop(), 0);
}
