// Command line of printersim.
#pragma once

#include <cstdint>
#include <string>

namespace sim
{

struct Options
{
    // TCP printer
    bool tcp = false;
    int port = 0;
    // Bluetooth printer
    std::string btDir;
    std::string address; // upper case, with colons
    std::string name;
    bool paired = true;
    bool connected = false;
    // both
    std::string model;
    std::string outDir;
    long jobs = 0;            // 0: until killed
    long bytesPerSecond = 0;  // 0: as fast as the peer sends
    long long dropAfter = -1; // -1: never
    bool off = false;
    bool noRead = false;
    bool echo = false;
    double dpi = 203.0;

    bool bluetooth() const { return !btDir.empty(); }
};

// Parses argv. Returns 0 on success, otherwise the exit status to end with
// (0 after --help, 2 for a usage error) and sets message for the user.
int parseOptions(int argc, char** argv, Options& options, std::string& message);

// "AA-BB-CC-DD-EE-FF": the address as the socket and description files name it.
std::string fileStem(const std::string& address);

} // namespace sim
