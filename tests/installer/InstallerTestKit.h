// Shared by the installer window's tests: the expected texts in both languages, widget access
// by object name, and queues of the supported models on the private scheduler.
#pragma once

#include "tests/support/PrivateCups.h"
#include "tools/person/Hands.h"

#include <QByteArray>
#include <QMainWindow>
#include <QString>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace installertest
{

// The language the test runs in: "zh" when VEL_EXPECT says so (the program then shows
// Chinese through libvelresource), else English.
inline bool chinese()
{
    return qgetenv("VEL_EXPECT") == "zh";
}

// A user text as the window must show it: English, or its Chinese text when the test runs in
// Chinese. Both are written out here, so that a missing translation fails.
inline QString shown(const char* english, const char* chineseText)
{
    return QString::fromUtf8(chinese() ? chineseText : english);
}

template <typename T>
T* w(QWidget* window, const char* name)
{
    T* widget = hands::child<T>(window, QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << "no widget " << name;
    return widget;
}

// A queue of a supported model on the private scheduler, as the queue manager makes it.
inline void addQueue(const std::string& name, const std::string& ppdRelative, int port = 39199)
{
    const veltest::ProgramResult r =
        veltest::runProgram({"lpadmin", "-p", name, "-D", name, "-E", "-L", name, "-m", ppdRelative, "-v",
                             "socket://127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(r.ok()) << r.output << r.error;
}

inline bool queueExists(const std::string& name)
{
    return veltest::runProgram({"lpstat", "-p", name}).ok();
}

} // namespace installertest
