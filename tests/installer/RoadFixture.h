// What every road test stands on: the program's private root, a private scheduler, the
// simulator's output folder and the simulator itself, which ends with the test, as does the
// scheduler.
#pragma once

#include "tests/installer/RoadTestKit.h"
#include "tests/support/PrinterSim.h"
#include "tests/support/PrivateCups.h"
#include "tests/support/ProgramRun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace roadtest
{

class RoadFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_cups = std::make_unique<veltest::PrivateCups>();
        ASSERT_TRUE(m_cups->start()) << m_cups->lastError();
        std::filesystem::create_directories(simOut());
    }
    void TearDown() override
    {
        m_sim.stop();
        m_cups->stop();
    }

    std::string simOut() const { return m_home.dir() + "/sim"; }

    // The program's environment: the private scheduler's folders, then more.
    std::vector<std::string> programEnv(const std::vector<std::string>& more) const
    {
        std::vector<std::string> env = veltest::ProgramHome::cupsFolders(*m_cups);
        env.insert(env.end(), more.begin(), more.end());
        return env;
    }

    // The driver package installed the way the program's road does it, into the private root.
    void installDriver() { installDriverPackage(m_home, *m_cups); }

    // A second start with "--quit" ends the running program.
    void quitProgram()
    {
        const auto quit = veltest::ProgramRun::once(m_home, VELPERSON, {"--quit"});
        EXPECT_EQ(quit.exitCode, 0) << quit.err;
    }

    veltest::ProgramHome m_home;
    std::unique_ptr<veltest::PrivateCups> m_cups;
    veltest::PrinterSim m_sim;
};

} // namespace roadtest
