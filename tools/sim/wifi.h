// The Wi-Fi printer's wire formats: the configuration session on its TCP
// port and the discovery datagrams on its UDP port. The session is checked
// byte for byte, so that a host sending anything else is caught: the first
// byte that fits no message ends the session's answers.
#pragma once

#include "tools/sim/options.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim
{

// LF, then two OUT lines asking for "STA MAC" and "STA IP", LF line ends.
extern const std::string kStatusRequest;
// ESC "!exit" CR LF, ESC "!?", ESC "!exit" CR LF.
extern const std::string kExitSequence;
// What follows the network name and password: their line end, WIFI RESET,
// ESC "!exit" CR LF and the reboot command ESC "!R".
extern const std::string kSettingsTail;
extern const std::string kDiscoveryRequest;
constexpr size_t kDiscoveryReplySize = 116;
constexpr size_t kMaxSsid = 32;     // bytes, as in 802.11
constexpr size_t kMaxPassword = 64; // a WPA passphrase or key

// What a link on the Wi-Fi printer's TCP port is, known from its first bytes:
// a session starts as one of its messages does, with ESC, "W", or LF and "O"
// (no print job starts so); anything else is a print job.
enum class LinkKind
{
    Unknown,
    Session,
    Job,
};
LinkKind classify(const std::string& head);

struct SessionMessage
{
    enum Kind
    {
        StatusRequest,
        ExitSequence,
        NetworkSettings,
        Bad,
    };
    Kind kind = Bad;
    uint64_t offset = 0;  // where it starts on the link
    std::string ssid;     // NetworkSettings
    std::string password; // NetworkSettings
    std::string error;    // Bad: what was expected, and the bytes found
};

class ConfigSession
{
public:
    // Takes the link's next bytes and appends every message they complete.
    // After a Bad message the rest of the link is ignored.
    void feed(const uint8_t* data, size_t size, std::vector<SessionMessage>& out);
    // At the end of the link: empty, or why the session is not clean.
    std::string finish() const;
    bool failed() const { return !error_.empty(); }

private:
    bool parseFixed(const std::string& expected, SessionMessage::Kind kind, const char* what,
                    std::vector<SessionMessage>& out);
    bool parseSettings(std::vector<SessionMessage>& out);
    // Checks pending_[from, from + text.size()) against text as far as it has come.
    bool expect(size_t from, const std::string& text, const char* what, std::vector<SessionMessage>& out);
    // Reads a quoted value from pending_[from]: its end (the closing quote), or
    // npos while it is still coming or after a Bad message.
    size_t quoted(size_t from, size_t limit, const char* what, bool secret, std::vector<SessionMessage>& out);
    // Ends the session's answers; the bytes from at go into the message unless
    // they are a password's.
    void bad(size_t at, const std::string& why, std::vector<SessionMessage>& out, bool showBytes = true);
    void consume(size_t size);

    std::string pending_;       // the message in progress
    uint64_t pendingStart_ = 0; // its offset on the link
    std::string error_;
};

// "STA MAC: " MAC CR LF "STA IP: " IP CR LF, with blanks after each value and,
// when size is larger, "PAD: ..." lines in front to make it exactly size bytes.
std::string statusReply(const std::string& mac, const std::string& ip, int blanks, size_t size);

// One datagram answering a discovery request. mac: 12 hex digits; ip and
// otherHost: dotted IPv4 addresses.
std::string discoveryDatagram(Datagram kind, const std::string& mac, const std::string& ip,
                              const std::string& otherHost, const std::string& model);

// "1b 21 52" for the log, at most max bytes, then "...".
std::string hexText(const std::string& bytes, size_t max = 32);

} // namespace sim
