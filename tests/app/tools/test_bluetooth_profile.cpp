// The paired-device wrapper: its reading of system_profiler's plain-text Bluetooth report as a
// table over macOS-shaped reports, and its exact tool run through a recording system_profiler
// that the test puts first on PATH.
#include "app/tools/BluetoothProfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

namespace
{

using DeviceMap = std::map<std::string, std::string>;

DeviceMap plain(const QMap<QString, QString>& map)
{
    DeviceMap result;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        result[it.key().toStdString()] = it.value().toStdString();
    return result;
}

// system_profiler SPBluetoothDataType as macOS writes it: the controller with its fields, then
// the paired devices under the Connected and Not Connected headings.
const char kReport[] =
    "Bluetooth:\n"
    "\n"
    "      Bluetooth Controller:\n"
    "          Address: F0:18:98:12:34:56\n"
    "          State: On\n"
    "          Chipset: BCM_4350C2\n"
    "          Discoverable: Off\n"
    "          Firmware Version: v101 c4275\n"
    "          Product ID: 0x0001\n"
    "          Supported services: 0x392039 < HFP AVRCP A2DP HID Braille AACP GATT Serial >\n"
    "          Transport: UART\n"
    "          Vendor ID: 0x004C (Apple)\n"
    "      Connected:\n"
    "          LV-730QF-00A1:\n"
    "              Address: DC:0D:30:00:A1:B2\n"
    "              Vendor ID: 0x0A12\n"
    "              Product ID: 0x0001\n"
    "              Minor Type: Printer\n"
    "              Services: 0x200000 < SPP >\n"
    "      Not Connected:\n"
    "          Magic Keyboard:\n"
    "              Address: 04:4B:ED:11:22:33\n"
    "              Vendor ID: 0x004C\n"
    "              Product ID: 0x029C\n"
    "              Minor Type: Keyboard\n"
    "\n";

struct ReportCase
{
    const char* name;
    const char* text;
    DeviceMap devices;
};

std::ostream& operator<<(std::ostream& out, const ReportCase& c)
{
    return out << c.name;
}

class BluetoothReportTest : public ::testing::TestWithParam<ReportCase>
{};

TEST_P(BluetoothReportTest, GivesTheAddressesOfTheNamedDevices)
{
    EXPECT_EQ(plain(BluetoothProfile::parseOutput(QString::fromUtf8(GetParam().text))), GetParam().devices);
}

INSTANTIATE_TEST_SUITE_P(
    BluetoothReports, BluetoothReportTest,
    ::testing::Values(
        ReportCase{"macos_report",
                   kReport,
                   {{"DC:0D:30:00:A1:B2", "LV-730QF-00A1"}, {"04:4B:ED:11:22:33", "Magic Keyboard"}}},
        ReportCase{"empty", "", {}},
        // Headings name no device: their address lines add nothing.
        ReportCase{"address_after_the_bluetooth_heading", "Bluetooth:\nAddress: 11:22:33:44:55:66\n", {}},
        ReportCase{
            "address_after_a_bluetooth_line", "  Bluetooth LE device:\n  Address: 11:22:33:44:55:66\n", {}},
        ReportCase{"address_after_the_connected_heading", "Connected:\n  Address: 11:22:33:44:55:66\n", {}},
        ReportCase{
            "address_after_the_not_connected_heading", "Not Connected:\nAddress: 11:22:33:44:55:66\n", {}},
        ReportCase{"vendor_and_product_lines_name_no_device",
                   "Vendor Box:\nAddress: 11:22:33:44:55:66\nProduct Tag:\nAddress: 11:22:33:44:55:67\n",
                   {}},
        // A device named before a heading is still waiting for its address.
        ReportCase{"pending_device_across_a_heading",
                   "Printer A:\nConnected:\nAddress: 11:22:33:44:55:66\n",
                   {{"11:22:33:44:55:66", "Printer A"}}},
        ReportCase{"later_device_line_replaces_a_pending_one",
                   "Printer A:\nPrinter B:\nAddress: 11:22:33:44:55:66\n",
                   {{"11:22:33:44:55:66", "Printer B"}}},
        // One address per device line: a second address line adds nothing.
        ReportCase{"second_address_of_a_device",
                   "Printer A:\nAddress: 11:22:33:44:55:66\nAddress: 11:22:33:44:55:67\n",
                   {{"11:22:33:44:55:66", "Printer A"}}},
        // The address is the rest of the line after its first colon, trimmed, as written.
        ReportCase{"address_as_written",
                   "\tLV-850MK-77 :  \r\n\t  Address:   dc-0d-30:x: y  \r\n",
                   {{"dc-0d-30:x: y", "LV-850MK-77"}}},
        ReportCase{"name_with_a_colon",
                   "Desk: left:\nAddress: 11:22:33:44:55:66\n",
                   {{"11:22:33:44:55:66", "Desk: left"}}},
        ReportCase{"address_only_at_the_line_start",
                   "Printer A:\nDevice Address: 11:22:33:44:55:66\naddress: 11:22:33:44:55:67\n",
                   {}},
        ReportCase{"same_address_twice_keeps_the_last_name",
                   "Printer A:\nAddress: 11:22:33:44:55:66\nPrinter B:\nAddress: 11:22:33:44:55:66\n",
                   {{"11:22:33:44:55:66", "Printer B"}}}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The tool run.

class BluetoothToolRunTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(m_dir.path()) + ":" + m_path);
    }
    void TearDown() override { qputenv("PATH", m_path); }

    // A system_profiler that reads its standard input to the end, records its arguments, one a
    // line, prints the file "report" and exits with status.
    void writeTool(int status)
    {
        QFile file(m_dir.filePath("system_profiler"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        const QByteArray dir = QFile::encodeName(m_dir.path());
        file.write("#!/bin/sh\ncat > /dev/null\nprintf '%s\\n' \"$@\" > '" + dir + "/args'\ncat '" + dir
                   + "/report'\nexit " + QByteArray::number(status) + "\n");
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    void writeReport(const QByteArray& text)
    {
        QFile file(m_dir.filePath("report"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    QByteArray args()
    {
        QFile file(m_dir.filePath("args"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(no run)");
    }

    QTemporaryDir m_dir;
    QByteArray m_path;
};

TEST_F(BluetoothToolRunTest, RunsTheBluetoothReportAndReadsItWhateverItsStatus)
{
    writeReport(kReport);
    for (int status : {0, 1}) {
        SCOPED_TRACE(status);
        writeTool(status);
        EXPECT_EQ(
            plain(BluetoothProfile::GetPairedDevices()),
            (DeviceMap{{"DC:0D:30:00:A1:B2", "LV-730QF-00A1"}, {"04:4B:ED:11:22:33", "Magic Keyboard"}}));
        EXPECT_EQ(args(), "SPBluetoothDataType\n");
    }
}

TEST_F(BluetoothToolRunTest, NoToolNoDevices)
{
    qputenv("PATH", QFile::encodeName(m_dir.path()));
    EXPECT_TRUE(BluetoothProfile::GetPairedDevices().isEmpty());
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
