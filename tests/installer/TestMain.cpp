// The installer window's in-process tests run in a QApplication on the offscreen platform,
// against a private CUPS scheduler that holds the driver's PPD files where the program's
// lpadmin -m finds them. It is started before anything reads CUPS.
#include "tests/support/PrivateCups.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <memory>

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The icon must not start a session bus of its own: this address leads nowhere.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velproxyprint-no-session-bus", 1);
    // English unless the Chinese run asks for its language (VEL_EXPECT=zh with LANG set).
    if (!std::getenv("VEL_EXPECT")) {
        setenv("LANG", "C", 1);
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"})
            unsetenv(name);
    }
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();

    veltest::PrivateCups cups({FILTER_PATH});
    if (!cups.start()) {
        std::fprintf(stderr, "private cupsd: %s\n", cups.lastError().c_str());
        return 1;
    }
    for (const char* ppd : {TEST_PPD_DIR "/LV-730QF.ppd", TEST_PPD_DIR "/LV-850MK.ppd"}) {
        if (!cups.installModel(ppd, DRIVER_PATH)) {
            std::fprintf(stderr, "private cupsd: %s\n", cups.lastError().c_str());
            return 1;
        }
    }
    int result = 0;
    {
        QApplication app(argc, argv);
        result = RUN_ALL_TESTS();
    }
    cups.stop();
    return result;
}
