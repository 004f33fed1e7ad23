// The translation facade over the real libvelresource.
#include "app/services/Translate.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <cstdlib>

namespace
{
const std::string kAppId = "Korvani_V1";

// Every text the program shows through QTranslate, as the program writes it.
const char* const kUserTexts[] = {
    "Please wait", "Installing printer driver program ...", "Complete",
    "Execution failed, Error code: %1", "Execution successed", "Add printer success.",
    "Remove pinter: ", "... OK", "Remove pinter done.", "Printer Driver Tools", "Proxy print list",
    "Status", "Manage", "Quit", "Quit will affect the printing of Bluetooth printers.",
    "Are you sure you want to quit?", "Yes", "No", "Choose mode", "Connect Printer",
    "Please choose the printer you want to connect to", "Installing Bluetooth printer ...",
    "The infomation for install details.", "Please select WIFI and enter IP address",
    "Installing WIFI printer ...", "Uninstallation",
    "Please select the printer to uninstall or uninstall this tool.", "Process result",
    "The infomation for uninstall details.", "Cancel", "Continue", "Done", "Uninstall", "Refresh",
    "Please choose", "Install printer driver", "Uninstall printer driver",
    "How is this printer going to be attached?", "Printer model", "Printer WIFI", "All Uninstall",
    "Please pair the Bluetooth printer in system preferences.", "Connected", "Not Connected - ",
    "Install Printer Driver",
    "This is the first time running and requires authorization to install the printer driver.",
    "OK", "Bluetooth Settings", "Unable to search for printer, please open Bluetooth settings.",
    "Go to Settings", "Scan ...", "Stop", "The app needs to be restarted",
    "The system printer has been removed. A restart is required to continue the installation.",
    "Choose", "Please choose a bluetooth printer to install",
    "Bluetooth is not paired, please go to system settings to pair.",
    "Bluetooth connect to %1 ...", "Bluetooth socket state: ", "Printer bluetooth connected!",
    "Install printer ... ",
    "Printer model query failed or the device did not respond as expected.",
    " not a known Printer!", "Bluetooth socket error", "Uninstall confirmation",
    "Are you sure to uninstall all printers", "and uninstall this tool?",
    "Uninstalling, please wait a moment ...", "Please choose the printer to be uninstall",
    "Please ensure thie printer drive is disconnected",
    "or turn off before to uninstall the driver.",
    "To configure the printer network, please connect one WIFI first.",
    "Please choose printer model/wifi/password", "Connect to %1 ...", "Found printer ",
    "Install wifi printer ... ", "Add printer failed: ", "no free port for the print proxy.", " failed: ",
    "the print proxy could not be set up for ", "Its queue could not be removed: ",
    "The Bluetooth settings could not be opened. Please install blueman or gnome-control-center, or use "
    "bluetoothctl in a terminal.",
    // Why a privileged run got no rights, as the osascript stand-in says it and the runner shows it.
    "administrator rights need pkexec, which cannot be run: it is not installed (package pkexec)",
    "administrator rights were not granted: no authentication agent is running, or this user is not "
    "authorized",
    "the request for administrator rights was dismissed"};

const QRegularExpression kHan(QStringLiteral("\\p{Han}"));

class TranslateTest : public ::testing::Test
{
protected:
    void SetUp() override { Translate_SetLang(kAppId, ""); }
    void TearDown() override { Translate_SetLang(kAppId, ""); }

    // What the installer window does at construction.
    static void selectLikeTheInstaller()
    {
        const std::string system = getSystemLanguage() ? getSystemLanguage() : "";
        Translate_Init();
        const LanguageList langs = Translate_GetLangList(kAppId);
        if (!langs.empty() && system.compare(0, 2, "zh") == 0)
            Translate_SetLang(kAppId, langs.front()->lang);
    }
};

TEST_F(TranslateTest, LanguageListOffersSimplifiedChineseFirst)
{
    const LanguageList langs = Translate_GetLangList(kAppId);
    ASSERT_GE(langs.size(), 1u);
    EXPECT_EQ(langs.front()->lang.compare(0, 2, "zh"), 0);
    EXPECT_FALSE(langs.front()->name.empty());
    for (const auto& info : langs)
        EXPECT_EQ(Translate_SetLang(kAppId, info->lang), 0) << info->lang;
}

// Run once with LANG=zh_CN.UTF-8 and once with LANG=C (VEL_EXPECT says which result is due).
TEST_F(TranslateTest, SystemLanguageDecidesTheTexts)
{
    const char* expect = std::getenv("VEL_EXPECT");
    if (!expect)
        GTEST_SKIP() << "run through ctest, which sets the system language";
    selectLikeTheInstaller();
    if (std::string(expect) == "zh") {
        EXPECT_EQ(QTranslate("Cancel"), QString::fromUtf8("取消"));
        EXPECT_TRUE(QTranslate("Quit").contains(kHan));
    } else {
        EXPECT_TRUE(_currLang.empty());
        EXPECT_EQ(QTranslate("Cancel"), "Cancel");
        EXPECT_EQ(QTranslate("Quit"), "Quit");
    }
}

TEST_F(TranslateTest, EveryUserTextHasChinese)
{
    ASSERT_EQ(Translate_SetLang(kAppId, "zh_CN"), 0);
    for (const char* text : kUserTexts) {
        const QString source = QString::fromUtf8(text);
        const QString shown = QTranslate(text);
        EXPECT_TRUE(shown.contains(kHan)) << text;
        EXPECT_EQ(shown.count("%1"), source.count("%1")) << text;
    }
    EXPECT_EQ(QTranslate("Execution failed, Error code: %1").arg(3),
              QString::fromUtf8("执行失败，错误代码：3"));
    // Failure lines as the queue manager puts them together.
    EXPECT_EQ(QTranslate("Add printer failed: ") + QTranslate("no free port for the print proxy."),
              QString::fromUtf8("添加打印机失败：代理打印没有可用的端口。"));
    EXPECT_EQ(QTranslate("Add printer failed: ") + QTranslate("the print proxy could not be set up for ")
                  + "LV-730QF_BT_A1B2C3." + " " + QTranslate("Its queue could not be removed: ") + "busy",
              QString::fromUtf8("添加打印机失败：无法为以下打印机设置代理打印：LV-730QF_BT_A1B2C3. "
                                "其打印队列也无法移除：busy"));
    EXPECT_EQ(QTranslate("Remove pinter: ") + "LV-850MK_BT_A1B2C3" + QTranslate(" failed: ") + "busy",
              QString::fromUtf8("移除打印机：LV-850MK_BT_A1B2C3 失败：busy"));
}

TEST_F(TranslateTest, EnglishSelectionShowsTheSource)
{
    ASSERT_EQ(Translate_SetLang(kAppId, "en_US"), 0);
    EXPECT_EQ(QTranslate("Remove pinter done."), "Remove pinter done.");
}

TEST_F(TranslateTest, NothingSelectedShowsTheSource)
{
    EXPECT_EQ(TranslateU8("Cancel"), "Cancel");
    ASSERT_EQ(Translate_SetLang(kAppId, "zh_CN"), 0);
    EXPECT_NE(TranslateU8("Cancel"), "Cancel");
    EXPECT_EQ(Translate_SetLang(kAppId, ""), 0);
    EXPECT_TRUE(_currLang.empty());
    EXPECT_EQ(TranslateU8("Cancel"), "Cancel");
}

TEST_F(TranslateTest, UnknownLanguageIsRefusedAndClearsTheSelection)
{
    ASSERT_EQ(Translate_SetLang(kAppId, "zh_CN"), 0);
    EXPECT_NE(Translate_SetLang(kAppId, "xx_XX"), 0);
    EXPECT_TRUE(_currLang.empty());
    EXPECT_EQ(QTranslate("Cancel"), "Cancel");
}

TEST_F(TranslateTest, TextWithoutTranslationShowsTheSource)
{
    ASSERT_EQ(Translate_SetLang(kAppId, "zh_CN"), 0);
    EXPECT_EQ(QTranslate("LV-730QF_BT_A1B2C3"), "LV-730QF_BT_A1B2C3");
    const std::string long_text(5000, 'x');
    EXPECT_EQ(TranslateU8(long_text), long_text);
}

TEST_F(TranslateTest, UnusedFunctions)
{
    EXPECT_EQ(Translate_Init(), 0);
    EXPECT_EQ(Translate_Uninit(), 0);
    EXPECT_EQ(Translate_File("/etc/hostname"), "");
}

struct EnvCase
{
    const char* language;
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const char* expected; // null: fall back to the locale, whatever it is
};

class SystemLanguageTest : public ::testing::TestWithParam<EnvCase>
{
};

void setOrUnset(const char* name, const char* value)
{
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

TEST_P(SystemLanguageTest, FirstSetVariableWins)
{
    const EnvCase& c = GetParam();
    setOrUnset("LANGUAGE", c.language);
    setOrUnset("LC_ALL", c.lcAll);
    setOrUnset("LC_MESSAGES", c.lcMessages);
    setOrUnset("LANG", c.lang);
    const char* language = getSystemLanguage();
    if (c.expected) {
        ASSERT_NE(language, nullptr);
        EXPECT_STREQ(language, c.expected);
        EXPECT_EQ(SystemLanguage(), QString::fromUtf8(c.expected));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Environment, SystemLanguageTest,
    ::testing::Values(EnvCase{"zh_CN:en_US", "C", "de_DE.UTF-8", "fr_FR", "zh_CN"},
                      EnvCase{nullptr, "zh_TW.UTF-8", "de_DE.UTF-8", "C", "zh_TW.UTF-8"},
                      EnvCase{"", "", "de_DE.UTF-8", "zh_CN.UTF-8", "de_DE.UTF-8"},
                      EnvCase{nullptr, nullptr, nullptr, "zh_CN.UTF-8", "zh_CN.UTF-8"},
                      EnvCase{nullptr, nullptr, nullptr, "C", "C"},
                      EnvCase{":en", nullptr, nullptr, "zh_CN.UTF-8", "zh_CN.UTF-8"},
                      EnvCase{nullptr, nullptr, nullptr, nullptr, nullptr}));
} // namespace
