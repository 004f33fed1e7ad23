// Shared by the tests that play the installer's roads through the program itself (velperson in
// a private root): waiting, the driver package installed the way the program's road does it,
// the person on a display of its own, and the sample label printed and found at the simulator.
#pragma once

#include "tests/support/ChildProcess.h"
#include "tests/support/ProgramRun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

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

// velperson in its private root on an X display of its own (xvfb-run, 96 dpi), free to write
// its screenshots; env as for the program.
inline bool startPersonOnDisplay(veltest::ChildProcess& person, const veltest::ProgramHome& home,
                                 const std::vector<std::string>& env)
{
    veltest::ChildOptions run;
    run.env = home.env(env);
    run.deadlineMs = 400000;
    // xvfb-run -a takes the first display number without a lock file, so two runs that start
    // together can pick the same one; each test process searches from a number of its own.
    const std::string firstDisplay = std::to_string(100 + ::getpid() % 5000 * 2);
    return person.start({"/usr/bin/xvfb-run", "-a", "-n", firstDisplay, "-s", "-screen 0 1280x900x24 -dpi 96",
                         PRIVROOT, "--bind",
                         home.library() + ":" + veltest::ProgramHome::driverTop(), "--writable", SHOTS_DIR, "--",
                         VELPERSON},
                        run);
}

// The sample label made a PDF in dir and printed to queue with lp.
inline void printSampleLabel(const std::string& dir, const std::string& queue)
{
    const std::string pdf = dir + "/label.pdf";
    const auto made = veltest::runProgram({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
                                           "-sOutputFile=" + pdf, SAMPLE_LABEL_PS});
    ASSERT_TRUE(made.ok()) << made.output;
    const auto lp = veltest::runProgram({"lp", "-d", queue, pdf});
    ASSERT_TRUE(lp.ok()) << lp.output;
}

// The first label the simulator decoded into one of its job folders under simOut, or "".
inline std::string decodedLabel(const std::string& simOut)
{
    namespace fs = std::filesystem;
    std::string label;
    for (const auto& job : fs::directory_iterator(simOut))
        if (fs::exists(job.path() / "label-001.png"))
            label = (job.path() / "label-001.png").string();
    return label;
}

} // namespace roadtest
