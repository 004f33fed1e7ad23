// Shared by the tests that play the installer's roads through the program itself (velperson in
// a private root): waiting, and the driver package installed the way the program's road does it.
#pragma once

#include "tests/support/ChildProcess.h"
#include "tests/support/ProgramRun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace roadtest
{

// Whether done() holds within timeoutMs, asked every 100 ms.
inline bool eventually(const std::function<bool()>& done, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// The driver package installed into the program's private root, with the scheduler's folders.
inline void installDriverPackage(const veltest::ProgramHome& home, const veltest::PrivateCups& cups)
{
    veltest::ChildOptions options;
    options.env = home.env(veltest::ProgramHome::cupsFolders(cups));
    options.deadlineMs = 60000;
    const auto r = veltest::runChild({PRIVROOT, "--bind", home.library() + ":" + veltest::ProgramHome::driverTop(),
                                      "--", INSTALLER_TOOL, "-pkg", DRIVER_PACKAGE, "-target", "/"},
                                     options);
    ASSERT_TRUE(r.ok()) << r.out << r.err;
}

} // namespace roadtest
