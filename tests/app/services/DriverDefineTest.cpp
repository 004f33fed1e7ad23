// The supported-model table. This test builds the table with DRIVER_PATH pointing at a folder
// of its own (TEST_DRIVER_PATH), so that installing a PPD can be played without touching /.
#include "app/services/DriverDefine.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

namespace
{
// The folder the table was built with; PPD paths and DRIVER_PATH are compared against it, so it
// has to match what the build passed as DRIVER_PATH.
const QString kPath = QStringLiteral(TEST_DRIVER_PATH);

// One looked-up name and the expected answer of each of the four lookups for it.
struct NameCase
{
    const char* name;
    bool supported;
    const char* display; // display model; for no match the name itself
    const char* ppd;     // PPD file of the matching row, null for no match
    const char* icon;    // icon of the matching row, null for no match
};

// Prints only the name in quotes, so a failing instance shows which name it was, including an
// empty or space-led one.
std::ostream& operator<<(std::ostream& out, const NameCase& c) { return out << '"' << c.name << '"'; }

class ModelNameTest : public ::testing::TestWithParam<NameCase>
{
};

// The cases show the rule: a name matches a row when it begins with that row's model exactly.
// "LV-730QFX" and "LV-730QF.ppd" match LV-730QF, while "lv-730qf", " LV-730QF" and "My LV-850MK"
// match nothing.
TEST_P(ModelNameTest, MatchesByCaseSensitivePrefix)
{
    const NameCase& c = GetParam();
    const QString name = QString::fromUtf8(c.name);
    EXPECT_EQ(DriverDefine::IsSuppportModel(name), c.supported);
    EXPECT_EQ(DriverDefine::GetDisplayModel(name), QString::fromUtf8(c.display));
    if (c.ppd) {
        // The expected path is kPath with the file name appended directly, so this only holds
        // while kPath ends in '/', which DriverPathIsTheBuildsFolder checks.
        EXPECT_EQ(DriverDefine::GetDriverName(name), kPath + c.ppd);
        EXPECT_EQ(DriverDefine::GetDriverIcon(name), QString(c.icon));
    } else {
        // No match gives null strings, not merely empty ones.
        EXPECT_TRUE(DriverDefine::GetDriverName(name).isNull());
        EXPECT_TRUE(DriverDefine::GetDriverIcon(name).isNull());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, ModelNameTest,
    ::testing::Values(
        NameCase{"LV-730QF", true, "LV-730QF", "LV-730QF.ppd", ":/Images/LV-730QF.png"},
        NameCase{"LV-850MK", true, "LV-850MK", "LV-850MK.ppd", ":/Images/LV-850MK.png"},
        NameCase{"LV-850MK_BT_A1B2C3", true, "LV-850MK", "LV-850MK.ppd", ":/Images/LV-850MK.png"},
        NameCase{"LV-730QF_WF_00FF11", true, "LV-730QF", "LV-730QF.ppd", ":/Images/LV-730QF.png"},
        NameCase{"LV-730QF Label Printer", true, "LV-730QF", "LV-730QF.ppd",
                 ":/Images/LV-730QF.png"},
        NameCase{"LV-730QFX", true, "LV-730QF", "LV-730QF.ppd", ":/Images/LV-730QF.png"},
        NameCase{"LV-730", false, "LV-730", nullptr, nullptr},
        NameCase{"LV-850", false, "LV-850", nullptr, nullptr},
        NameCase{"lv-730qf", false, "lv-730qf", nullptr, nullptr},
        NameCase{"LV-850mk", false, "LV-850mk", nullptr, nullptr},
        NameCase{"", false, "", nullptr, nullptr},
        NameCase{" LV-730QF", false, " LV-730QF", nullptr, nullptr},
        NameCase{"My LV-850MK", false, "My LV-850MK", nullptr, nullptr},
        NameCase{"LV-730QF.ppd", true, "LV-730QF", "LV-730QF.ppd", ":/Images/LV-730QF.png"},
        NameCase{"Lomvard LV-730QF", false, "Lomvard LV-730QF", nullptr, nullptr}));

TEST(DriverDefineTest, ModelsInRowOrder)
{
    // The order is the table's row order, and the installed check depends on which model comes
    // first.
    EXPECT_EQ(DriverDefine::GetModels(), QStringList({"LV-730QF", "LV-850MK"}));
}

TEST(DriverDefineTest, UnusedConstants)
{
    // These are checked only as literal values.
    EXPECT_EQ(DriverDefine::GetDriverRootPath(), "/LVDriver");
    EXPECT_EQ(DriverDefine::GetDriverMarker(), "Lomvard ");
    EXPECT_EQ(DriverDefine::GetDriverInf(), "/LVDriver/lvv6.inf");
}

TEST(DriverDefineTest, DriverPathIsTheBuildsFolder)
{
    EXPECT_EQ(DRIVER_PATH, kPath);
    EXPECT_TRUE(DRIVER_PATH.endsWith('/'));
}

// Installed means: the first model's PPD is in DRIVER_PATH. Steps run in order on one folder.
TEST(DriverDefineTest, InstalledOnlyWithTheFirstModelsPpd)
{
    struct Step
    {
        QStringList files;
        bool installed;
    };
    // Only an exactly named "LV-730QF.ppd" counts. LV-850MK.ppd alone, the name without ".ppd",
    // and the lower-case name all leave the driver not installed.
    const Step steps[] = {
        {{}, false},
        {{"LV-850MK.ppd"}, false},
        {{"LV-730QF"}, false},
        {{"lv-730qf.ppd"}, false},
        {{"LV-730QF.ppd"}, true},
        {{"LV-730QF.ppd", "LV-850MK.ppd"}, true},
    };
    QDir dir(kPath);
    for (const Step& step : steps) {
        // Emptying the folder first means each step sees only its own files, not those left by the
        // step before.
        dir.removeRecursively();
        ASSERT_TRUE(QDir().mkpath(kPath));
        for (const QString& file : step.files) {
            QFile ppd(kPath + file);
            // Opening for writing creates an empty file; only its existence matters to the check.
            ASSERT_TRUE(ppd.open(QIODevice::WriteOnly));
        }
        EXPECT_EQ(DriverDefine::IsDriverInstalled(), step.installed) << step.files.join(",").toStdString();
    }
    // Removes the folder again so that no PPD is left behind for other tests.
    dir.removeRecursively();
}
} // namespace
