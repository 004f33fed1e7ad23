// Helpers shared by the queue tool and proxy configuration tests: Qt message capture, tool
// scripts put first on PATH, and a private scheduler per test.
#pragma once

#include "tests/support/PrivateCups.h"

#include <QByteArray>
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace queuetest {

// Collects every Qt message while it lives.
class MessageLog
{
public:
    MessageLog()
    {
        current() = this;
        m_previous = qInstallMessageHandler(&MessageLog::handler);
    }
    ~MessageLog()
    {
        qInstallMessageHandler(m_previous);
        current() = nullptr;
    }
    QStringList lines() const
    {
        QMutexLocker lock(&m_mutex);
        return m_lines;
    }
    bool contains(const QString& line) const { return lines().contains(line); }
    // Whether a message holds part anywhere.
    bool mentions(const QString& part) const { return text().contains(part); }
    QString text() const { return lines().join('\n'); }

private:
    static MessageLog*& current()
    {
        static MessageLog* log = nullptr;
        return log;
    }
    static void handler(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        if (MessageLog* log = current()) {
            QMutexLocker lock(&log->m_mutex);
            log->m_lines << message;
        }
    }

    mutable QMutex m_mutex;
    QStringList m_lines;
    QtMessageHandler m_previous = nullptr;
};

// A folder of tool scripts put first on PATH while it lives. Every script records each run
// as one line of arguments separated by the unit separator (0x1f) in <dir>/<tool>.calls.
class FakeTools
{
public:
    FakeTools()
    {
        char templ[] = "/tmp/velfake-XXXXXX";
        m_dir = mkdtemp(templ) ? templ : "";
        const char* path = std::getenv("PATH");
        m_savedPath = path ? path : "";
        setenv("PATH", (m_dir + ":" + m_savedPath).c_str(), 1);
    }
    ~FakeTools()
    {
        setenv("PATH", m_savedPath.c_str(), 1);
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    // The tool as found on PATH before this folder was put first.
    static std::string realTool(const std::string& name)
    {
        for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
            const std::string p = std::string(dir) + "/" + name;
            if (access(p.c_str(), X_OK) == 0)
                return p;
        }
        return name;
    }

    // A tool that records its run and then runs body (bash); N is the run's number from 1.
    void add(const std::string& tool, const std::string& body)
    {
        const std::string path = m_dir + "/" + tool;
        std::ofstream(path) << "#!/bin/bash\n"
                            << "calls='" << calls(tool) << "'\n"
                            << "N=$(( $(wc -l 2>/dev/null < \"$calls\" || echo 0) + 1 ))\n"
                            << "( IFS=$'\\x1f'; printf '%s\\n' \"$*\" ) >> \"$calls\"\n"
                            << body << "\n";
        chmod(path.c_str(), 0755);
    }

    // The recorded runs, each as its argument list.
    std::vector<std::vector<std::string>> runs(const std::string& tool) const
    {
        std::vector<std::vector<std::string>> result;
        std::ifstream in(calls(tool));
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> args;
            size_t start = 0;
            for (size_t sep; (sep = line.find('\x1f', start)) != std::string::npos; start = sep + 1)
                args.push_back(line.substr(start, sep - start));
            args.push_back(line.substr(start));
            result.push_back(args);
        }
        return result;
    }

    const std::string& dir() const { return m_dir; }

private:
    std::string calls(const std::string& tool) const { return m_dir + "/" + tool + ".calls"; }

    std::string m_dir;
    std::string m_savedPath;
};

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
        run({FakeTools::realTool("lpadmin"), "-p", name, "-D", name, "-E", "-v", uri});
    }
    void setOption(const std::string& dest, const std::string& option)
    {
        run({FakeTools::realTool("lpoptions"), "-p", dest, "-o", option});
    }
    // A scheduler that is down: CUPS_SERVER names a socket with nothing behind it.
    void schedulerDown()
    {
        setenv("CUPS_SERVER", (m_cups.dir() + "/nothing.sock").c_str(), 1);
    }
    // lpoptions -p DEST as text, "" when it fails.
    std::string queueOptions(const std::string& dest)
    {
        const auto r = veltest::runProgram({FakeTools::realTool("lpoptions"), "-p", dest}, 30000);
        return r.ok() ? r.output : std::string();
    }

    veltest::PrivateCups m_cups;
};

} // namespace queuetest
