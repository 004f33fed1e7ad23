// Helpers shared by the queue tool and proxy configuration tests: a private scheduler per test
// with queues made through the real tools.
#pragma once

#include "tests/support/PrivateCups.h"
#include "tests/support/RecordingTool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace queuetest {

// A test with its own private scheduler and HOME; queues made through the real lpadmin.
class CupsTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_cups.start()) << m_cups.lastError(); }
    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "cupsd error_log (tail):\n" << m_cups.errorLogTail(40) << std::endl;
        m_cups.stop();
    }

    void run(const std::vector<std::string>& argv)
    {
        const auto r = veltest::runProgram(argv, 30000);
        ASSERT_TRUE(r.ok()) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.output
                            << r.error;
    }
    void makeQueue(const std::string& name, const std::string& uri)
    {
        run({veltest::RecordingTools::realTool("lpadmin"), "-p", name, "-D", name, "-E", "-v", uri});
    }
    void setOption(const std::string& dest, const std::string& option)
    {
        run({veltest::RecordingTools::realTool("lpoptions"), "-p", dest, "-o", option});
    }
    // A scheduler that is down: CUPS_SERVER names a socket with nothing behind it.
    void schedulerDown()
    {
        setenv("CUPS_SERVER", (m_cups.dir() + "/nothing.sock").c_str(), 1);
    }
    // lpoptions -p DEST as text, "" when it fails.
    std::string queueOptions(const std::string& dest)
    {
        const auto r =
            veltest::runProgram({veltest::RecordingTools::realTool("lpoptions"), "-p", dest}, 30000);
        return r.ok() ? r.output : std::string();
    }

    veltest::PrivateCups m_cups;
};

} // namespace queuetest
