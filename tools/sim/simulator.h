// The printer simulator's event loop: one listening socket (TCP on 127.0.0.1
// or a Unix stream socket for a Bluetooth printer), any number of links, each
// decoded as one job. Single-threaded, poll-driven.
#pragma once

#include "options.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class Simulator {
public:
    explicit Simulator(Options options);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Creates the socket (and the description of a Bluetooth printer) and
    // prints the ready line; false with a message on failure.
    bool setUp(std::string& error);
    // Serves until SIGTERM/SIGINT or the job limit; returns the exit status.
    int run();

private:
    struct Link;
    using Clock = std::chrono::steady_clock;

    bool setUpTcp(std::string& error);
    bool setUpBluetooth(std::string& error);
    bool writeDescription(std::string& error);
    void removeFiles();
    void accept();
    void serveRead(Link& link);
    void serveWrite(Link& link);
    void endLink(Link& link, const std::string& why);
    bool readable(const Link& link, Clock::time_point now, int& waitMs) const;

    Options options_;
    int listenFd_ = -1;
    int signalPipe_[2] = {-1, -1};
    std::string socketPath_;
    std::string descriptionPath_;
    std::vector<std::unique_ptr<Link>> links_;
    long jobsStarted_ = 0;
    long jobsDone_ = 0;
};

}  // namespace sim
