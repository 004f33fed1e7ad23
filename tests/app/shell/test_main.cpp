#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <QCoreApplication>

#include "tests/app/shell/ShellTestSupport.h"

int main(int argc, char** argv)
{
    // System V objects are the machine's: another program's left on a key that a
    // test's key file gets again would meet the test, and what a test leaves would
    // meet the next. In a namespace of their own (when the process may make one),
    // the tests and the programs they start see only their own, and the kernel
    // removes what is left with the last of them.
    shelltest::setPrivateIpc(::unshare(CLONE_NEWIPC) == 0);
    // Mounts of its own, seen by nobody else, for a test that needs a file system of its own.
    shelltest::setPrivateMounts(::unshare(CLONE_NEWNS) == 0
                                && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
