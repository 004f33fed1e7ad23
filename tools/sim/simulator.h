// The printer simulator's event loop: one listening socket (TCP on 127.0.0.1
// or 127.0.0.x, or a Unix stream socket for a Bluetooth printer), a UDP
// socket for a Wi-Fi printer's discovery, any number of links, each decoded
// as one job. Single-threaded, poll-driven.
//
// A Bluetooth printer is two files in the simulator folder (VEL_BT_SIM_DIR),
// named after its upper-case address with dashes:
//   AA-BB-CC-DD-EE-FF.sock  the listening Unix stream socket (the RFCOMM link)
//   AA-BB-CC-DD-EE-FF.json  its description, for the blueutil and
//                           system_profiler stand-ins: one key per line, keys
//                           sorted, strings JSON-escaped, "pin" only with --pin:
//     {
//       "address": "AA:BB:CC:DD:EE:FF",
//       "connected": false,
//       "model": "LV-730QF",
//       "name": "LV-730QF-EEFF",
//       "off": false,
//       "paired": true,
//       "pin": "8462",
//       "socket": "AA-BB-CC-DD-EE-FF.sock"
//     }
// "connected" is true while at least one link is open (or with --connected
// yes). The description is always written under a temporary name and renamed
// into place, first once the socket exists and again whenever "connected"
// changes, so a reader never sees half of one. The blueutil stand-in may add
//   AA-BB-CC-DD-EE-FF.paired  the host's pairing marker
// When the simulator ends, all three go. A printer that is off keeps its
// description and a socket file on which nothing listens, so a connect is
// refused.
//
// SIGUSR1 and SIGUSR2 switch the printer off and on while it runs (see
// powerOff, powerOn); like SIGTERM they reach the loop through a pipe.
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

    // Creates the sockets (and the description of a Bluetooth printer) and
    // prints the ready line; false with a message on failure.
    bool setUp(std::string& error);
    // Serves until SIGTERM/SIGINT or the job limit; returns the exit status.
    int run();

private:
    struct Link;
    using Clock = std::chrono::steady_clock;

    bool setUpTcp(std::string& error);
    bool setUpBluetooth(std::string& error);
    bool setUpWifi(std::string& error);
    bool bindTcp(const std::string& address, int port, std::string& error);
    bool writeDescription(std::string& error);
    void writeDescriptionNow();
    void updateDescription();
    void removeFiles();
    void accept();
    void serveRead(Link& link);
    void serveWrite(Link& link);
    void endLink(Link& link, const std::string& why);
    bool readable(const Link& link, Clock::time_point now, int& waitMs) const;
    double tokensAt(const Link& link, Clock::time_point now) const;

    // What a link's bytes do, by its kind.
    void take(Link& link, const uint8_t* data, size_t size);
    void feedJob(Link& link, const uint8_t* data, size_t size, uint64_t start);
    void feedSession(Link& link, const uint8_t* data, size_t size);
    void answerQuery(Link& link);
    void echoUpTo(Link& link, uint64_t offset);
    void queueNow(Link& link, const std::string& bytes);
    void queueReply(Link& link, const std::string& bytes);
    bool writeSettings(const std::string& ssid, const std::string& password, std::string& error);

    // The Wi-Fi printer's reboot and discovery.
    void startReboot();
    bool endReboot();

    // The power switch: off drops every link as a power loss does and stops
    // listening; on listens again. false when the port cannot be had back.
    bool signalled(bool& end);
    void powerOff();
    bool powerOn();
    bool stopListening(std::string& error);
    void serveDiscovery();
    std::string readyLine() const;

    Options options_;
    int listenFd_ = -1;
    int udpFd_ = -1;
    int signalPipe_[2] = {-1, -1};
    std::string socketPath_;
    std::string descriptionPath_;
    std::string markerPath_;
    std::vector<std::unique_ptr<Link>> links_;
    long jobsStarted_ = 0;
    long jobsDone_ = 0;
    long openLinks_ = 0;
    bool described_ = false; // the description shows the links open
    bool ending_ = false;
    bool off_ = false; // switched off: --off, then SIGUSR1 and SIGUSR2
    int tcpPort_ = 0;
    int discoveryPort_ = 0;
    bool joined_ = false;
    bool rebooting_ = false;
    Clock::time_point rebootEnd_;
};

} // namespace sim
