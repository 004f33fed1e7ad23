// Command line of printersim.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim
{

// How a printer answers the model query.
enum class QueryReply
{
    Full,        // "MDL:" MODEL CR LF, as a real printer does
    Silent,      // nothing
    Partial,     // "MDL:" and the first half of MODEL, then nothing
    Bare,        // MODEL CR LF, without "MDL:"
    LeadingCrLf, // CR LF, then the full reply
};

// Datagrams a Wi-Fi printer can send in answer to a discovery request.
enum class Datagram
{
    Reply,   // the reply, naming the printer's own address
    Short,   // the reply cut one byte short of the least a reply has
    Foreign, // the reply with a header of another protocol
    Other,   // the reply naming --other-host instead of the printer's address
};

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
    std::string pin; // empty: no "pin" key in the description
    // Wi-Fi printer: its TCP port (session and print jobs) and its discovery port
    std::string wifiAddress; // 127.0.0.x
    int wifiPort = 9100;
    int discoveryPort = 22368;
    std::string mac = "DC0D30A1B2C3"; // 12 hex digits, in the case the session sends
    std::string staIp;                // empty: the Wi-Fi address
    // What the status reply names instead of --mac and, once joined, --sta-ip: a printer that
    // reports something else than it has. Empty: the real ones.
    std::string statusMac;
    std::string statusIp;
    std::string otherHost = "127.0.0.254";
    bool joined = false;
    long rebootMs = 5000;
    int statusBlanks = 0;
    long statusSize = 0; // 0: the status reply's own size
    std::vector<Datagram> discoverySend = {Datagram::Reply};
    // all printers
    std::string model;
    std::string outDir;
    long jobs = 0;                // 0: until killed
    long bytesPerSecond = 0;      // 0: as fast as the peer sends
    long long dropAfter = -1;     // -1: never
    long long dropOnceAfter = -1; // the first link's limit instead of dropAfter; -1: none
    bool off = false;
    bool noRead = false;
    bool echo = false;
    double dpi = 203.0;
    QueryReply queryReply = QueryReply::Full;
    std::vector<size_t> replySplit; // offsets at which every reply is cut
    long replyPauseMs = 200;        // between the pieces of a cut reply

    bool bluetooth() const { return !btDir.empty(); }
    bool wifi() const { return !wifiAddress.empty(); }
};

// Parses argv. Returns 0 on success, otherwise the exit status to end with
// (0 after --help, 2 for a usage error) and sets message for the user.
int parseOptions(int argc, char** argv, Options& options, std::string& message);

// "AA-BB-CC-DD-EE-FF": the address as the socket and description files name it.
std::string fileStem(const std::string& address);

} // namespace sim
