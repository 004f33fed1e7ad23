// A private D-Bus daemon for one test, and python3-dbusmock templates served on it, so that a
// test reaches neither the machine's system bus nor its session bus.
//
//   veltest::PrivateBus bus(DBUSMOCK_PYTHON);
//   ASSERT_TRUE(bus.start()) << bus.lastError();
//   ASSERT_TRUE(bus.startMock("bluez5", "org.bluez")) << bus.lastError();
//   child processes get DBUS_SYSTEM_BUS_ADDRESS=bus.address(); the test drives the mock
//   through bus.connection().
//
// The daemon runs with a configuration of its own (no service activation, every name may be
// owned and called), listening on a socket in a temporary folder. The destructor stops every
// process started here and removes the folder; the processes are also told to end when the
// test process dies (PR_SET_PDEATHSIG), so a crashed test leaves none behind. Needs
// Qt5::Core and Qt5::DBus, and a QCoreApplication while a connection is used.
#pragma once

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QString>
#include <QThread>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace veltest
{

class PrivateBus
{
public:
    // python: an interpreter that has the dbusmock module.
    explicit PrivateBus(std::string python = "python3") : python_(std::move(python)) {}
    ~PrivateBus() { stop(); }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Starts the daemon and waits for its address.
    bool start()
    {
        char folder[] = "/tmp/velbus-XXXXXX";
        if (!mkdtemp(folder))
            return failed(std::string("mkdtemp: ") + std::strerror(errno));
        folder_ = folder;
        const std::string config = folder_ + "/bus.conf";
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:path="
            << folder_
            << "/bus</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n";
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return failed(std::string("pipe: ") + std::strerror(errno));
        daemon_ = spawn({"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"}, {},
                        out[1], folder_ + "/dbus-daemon.log");
        close(out[1]);
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buffer[512];
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            line.append(buffer, size_t(n));
        }
        close(out[0]);
        if (daemon_ < 0 || line.find('\n') == std::string::npos)
            return failed("dbus-daemon gave no address: " + log("dbus-daemon.log"));
        address_ = line.substr(0, line.find('\n'));
        connectionName_ = QStringLiteral("velbus-%1").arg(QString::fromStdString(folder_).section('-', -1));
        connection_.reset(new QDBusConnection(
            QDBusConnection::connectToBus(QString::fromStdString(address_), connectionName_)));
        if (!connection_->isConnected())
            return failed("cannot connect to the private bus " + address_);
        return true;
    }

    // Serves a dbusmock template, as the system-bus service it plays, and waits until it owns
    // busName.
    bool startMock(const std::string& templateName, const std::string& busName)
    {
        if (python_.empty())
            return failed("no python3 with the dbusmock module (Debian package python3-dbusmock)");
        const std::string logName = "mock-" + templateName + ".log";
        mocks_.push_back(
            spawn({python_, "-m", "dbusmock", "--template", templateName, "-l", folder_ + "/" + logName},
                  {"DBUS_SYSTEM_BUS_ADDRESS=" + address_, "DBUS_SESSION_BUS_ADDRESS=" + address_}, -1,
                  folder_ + "/" + logName + ".err"));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (connection_->interface()->isServiceRegistered(QString::fromStdString(busName)))
                return true;
            int status = 0;
            if (waitpid(mocks_.back(), &status, WNOHANG) == mocks_.back()) {
                mocks_.back() = -1;
                break;
            }
            QThread::msleep(50);
        }
        return failed("dbusmock " + templateName + " did not come up: " + log(logName + ".err"));
    }

    // Stops the mocks (in reverse order), then the daemon, and removes the folder.
    void stop()
    {
        if (connection_) {
            connection_.reset();
            QDBusConnection::disconnectFromBus(connectionName_);
        }
        for (auto it = mocks_.rbegin(); it != mocks_.rend(); ++it)
            end(*it);
        mocks_.clear();
        end(daemon_);
        if (!folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
            folder_.clear();
        }
    }

    const std::string& address() const { return address_; }
    const std::string& folder() const { return folder_; }
    const std::string& lastError() const { return error_; }
    QDBusConnection& connection() { return *connection_; }
    // What a mock has logged (every method call on it).
    std::string mockLog(const std::string& templateName) const
    {
        return log("mock-" + templateName + ".log");
    }

private:
    bool failed(const std::string& why)
    {
        error_ = why;
        return false;
    }

    std::string log(const std::string& name) const
    {
        std::ifstream in(folder_ + "/" + name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // argv[0] is searched in PATH; stdout goes to stdoutFd (or the log), stderr to the log.
    static pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                       int stdoutFd, const std::string& logPath)
    {
        std::vector<std::string> envStrings;
        for (char** e = environ; *e; ++e)
            envStrings.emplace_back(*e);
        for (const std::string& extra : extraEnv) {
            const std::string name = extra.substr(0, extra.find('=') + 1);
            for (auto it = envStrings.begin(); it != envStrings.end();)
                it = it->compare(0, name.size(), name) == 0 ? envStrings.erase(it) : it + 1;
            envStrings.push_back(extra);
        }
        std::vector<char*> args, env;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (std::string& e : envStrings)
            env.push_back(e.data());
        env.push_back(nullptr);

        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid != 0)
            return pid;
        // Child: only async-signal-safe calls from here on.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(null, 0);
        dup2(stdoutFd >= 0 ? stdoutFd : logFd, 1);
        dup2(logFd, 2);
        execvpe(args[0], args.data(), env.data());
        _exit(127);
    }

    static void end(pid_t& pid)
    {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            usleep(20000);
        }
        pid = -1;
    }

    std::string python_;
    std::string folder_;
    std::string address_;
    std::string error_;
    QString connectionName_;
    std::unique_ptr<QDBusConnection> connection_;
    pid_t daemon_ = -1;
    std::vector<pid_t> mocks_;
};

} // namespace veltest
