// The printer simulator's event loop: one listening socket (TCP on 127.0.0.1
// or a Unix stream socket for a Bluetooth printer), any number of links, each
// decoded as one job. Single-threaded, poll-driven.
//
// A Bluetooth printer is two files in the simulator folder (VEL_BT_SIM_DIR),
// named after its upper-case address with dashes:
//   AA-BB-CC-DD-EE-FF.sock  the listening Unix stream socket (the RFCOMM link)
//   AA-BB-CC-DD-EE-FF.json  its description, for the blueutil and
//                           system_profiler stand-ins: one key per line, keys
//                           sorted, strings JSON-escaped:
//     {
//       "address": "AA:BB:CC:DD:EE:FF",
//       "connected": false,
//       "model": "LV-730QF",
//       "name": "LV-730QF-EEFF",
//       "off": false,
//       "paired": true,
//       "socket": "AA-BB-CC-DD-EE-FF.sock"
//     }
// The description is written under a temporary name and renamed into place
// once the socket exists; both files go when the simulator ends. A printer
// that is off keeps its description and a socket file on which nothing
// listens, so a connect is refused.
#pragma once

#include "tools/sim/options.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace sim
{

class Simulator
{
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
    double tokensAt(const Link& link, Clock::time_point now) const;

    Options options_;
    int listenFd_ = -1;
    int signalPipe_[2] = {-1, -1};
    std::string socketPath_;
    std::string descriptionPath_;
    std::vector<std::unique_ptr<Link>> links_;
    long jobsStarted_ = 0;
    long jobsDone_ = 0;
};

} // namespace sim
