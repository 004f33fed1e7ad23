/*
 * Builds and checks the byte formats a simulated Wi-Fi printer sees on its TCP and UDP ports.
 * classify sorts a TCP link by its first bytes. ConfigSession takes a session's bytes in whatever
 * chunks arrive, keeps the unfinished message in pending_, and picks the fixed status request, the
 * fixed exit sequence or the settings form by that message's first byte. Each complete message
 * appends a SessionMessage. The first mismatch appends a Bad message, stores its text in error_
 * and stops all later parsing, and finish reports that error or a message cut short. statusReply
 * and discoveryDatagram build the printer's answers, and hexText renders bytes for error texts.
 */
#include "tools/sim/wifi.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace sim
{

const std::string kStatusRequest = "\nOUT \"STA MAC: \";GETSETTING$(\"CONFIG\",\"WIFI\",\"STA MAC\")\n"
                                   "OUT \"STA IP: \";GETSETTING$(\"CONFIG\",\"WIFI\",\"STA IP\")\n";
const std::string kExitSequence = "\x1b!exit\r\n\x1b!?\x1b!exit\r\n";
const std::string kSettingsTail = "\"\r\nWIFI RESET\r\n\x1b!exit\r\n\x1b!R";
// The length 32 is passed explicitly because the bytes contain NULs, and a plain C-string
// constructor would stop at the first one.
const std::string kDiscoveryRequest("\x00\x20\x00\x01\x00\x01\x08\x00\x00\x02\x00\x00\x00\x06\x00\x00"
                                    "\x01\x00\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff\x00\x00\x00\x00",
                                    32);

namespace
{

const std::string kSettingsHead = "WIFI CONNECTION \"";
const std::string kSettingsMiddle = "\", \"";

bool control(unsigned char c)
{
    // Bytes 0x80 and above are not control bytes here, so they may appear in a quoted name or
    // password.
    return c < 0x20 || c == 0x7F;
}

std::string hexByte(unsigned char c)
{
    const char digits[] = "0123456789abcdef";
    // Two lowercase digits, high nibble first: 0x1b gives "1b".
    return std::string(1, digits[c >> 4]) + digits[c & 15];
}

} // namespace

// Traces: "" gives Unknown; "\x1b..." or "W..." gives Session; "P..." gives Job. A lone "\n" stays
// Unknown until the second byte arrives: "\nO" gives Session and "\nX" gives Job.
LinkKind classify(const std::string& head)
{
    if (head.empty())
        return LinkKind::Unknown;
    if (head[0] == '\x1b' || head[0] == 'W')
        return LinkKind::Session;
    if (head[0] != '\n')
        return LinkKind::Job;
    if (head.size() < 2)
        return LinkKind::Unknown;
    return head[1] == 'O' ? LinkKind::Session : LinkKind::Job;
}

// For example, hexText("\x1b!R", 2) gives "1b 21 ...".
std::string hexText(const std::string& bytes, size_t max)
{
    std::string text;
    for (size_t i = 0; i < bytes.size() && i < max; ++i)
        text += (i ? " " : "") + hexByte(static_cast<unsigned char>(bytes[i]));
    if (bytes.size() > max)
        text += " ...";
    return text;
}

void ConfigSession::feed(const uint8_t* data, size_t size, std::vector<SessionMessage>& out)
{
    // Once a Bad message has been appended, every later byte is dropped unread.
    if (failed())
        return;
    pending_.append(reinterpret_cast<const char*>(data), size);
    // A single chunk may complete several messages, so parsing repeats. It stops when a parser
    // returns false: either the message is still incomplete, with pending_ kept for the next feed,
    // or bad has cleared pending_.
    while (!failed() && !pending_.empty()) {
        bool complete = false;
        switch (pending_[0]) {
        case '\n':
            complete = parseFixed(kStatusRequest, SessionMessage::StatusRequest, "the status request", out);
            break;
        case '\x1b':
            complete = parseFixed(kExitSequence, SessionMessage::ExitSequence, "the exit sequence", out);
            break;
        case 'W':
            complete = parseSettings(out);
            break;
        default:
            // bad clears pending_ and sets error_, so the loop ends after this.
            bad(0, "expected the status request, the exit sequence or the network settings", out);
        }
        if (!complete)
            return;
    }
}

std::string ConfigSession::finish() const
{
    if (failed())
        return error_;
    // A link that closes partway through a message counts as unclean even when every byte so far
    // matched.
    if (!pending_.empty())
        return "the link ended inside a message, " + std::to_string(pending_.size()) + " bytes into it";
    return {};
}

void ConfigSession::bad(size_t at, const std::string& why, std::vector<SessionMessage>& out, bool showBytes)
{
    SessionMessage m;
    m.kind = SessionMessage::Bad;
    // at is relative to pending_. Adding pendingStart_ turns it into a position on the whole link.
    m.offset = pendingStart_ + at;
    m.error = "bad bytes at byte " + std::to_string(m.offset) + ": " + why;
    if (showBytes)
        m.error += "; received " + hexText(pending_.substr(at), 16);
    error_ = m.error;
    out.push_back(m);
    // Clearing pending_ with error_ set makes failed() true, which ends both feed's loop and every
    // later feed.
    pending_.clear();
}

void ConfigSession::consume(size_t size)
{
    pending_.erase(0, size);
    pendingStart_ += size;
}

bool ConfigSession::expect(size_t from, const std::string& text, const char* what,
                           std::vector<SessionMessage>& out)
{
    // Only the bytes that have arrived are compared. If 5 bytes of a 13-byte text match, the
    // result is false with no Bad message, meaning "wait for more". Callers keep from no larger
    // than pending_.size(), because the closing quote they pass was found inside pending_.
    const size_t n = std::min(text.size(), pending_.size() - from);
    for (size_t i = 0; i < n; ++i) {
        if (pending_[from + i] != text[i]) {
            bad(from + i, std::string("not ") + what, out);
            return false;
        }
    }
    return n == text.size();
}

bool ConfigSession::parseFixed(const std::string& expected, SessionMessage::Kind kind, const char* what,
                               std::vector<SessionMessage>& out)
{
    if (!expect(0, expected, what, out))
        return false;
    SessionMessage m;
    m.kind = kind;
    m.offset = pendingStart_;
    out.push_back(m);
    // The message is pushed before consume, so its offset is where it starts, not where it ends.
    consume(expected.size());
    return true;
}

size_t ConfigSession::quoted(size_t from, size_t limit, const char* what, bool secret,
                             std::vector<SessionMessage>& out)
{
    for (size_t i = from; i < pending_.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(pending_[i]);
        if (c == '"')
            return i;
        // A value of exactly limit bytes is accepted, because the quote test comes first. With
        // kMaxSsid 32, a quote at from+32 returns, but any other byte there fails.
        if (i - from >= limit) {
            // For the password, secret suppresses the received bytes so they never reach the error
            // text.
            bad(i, std::string(what) + " longer than " + std::to_string(limit) + " bytes", out, !secret);
            return std::string::npos;
        }
        if (control(c)) {
            bad(i, "control byte 0x" + hexByte(c) + " in " + what, out, !secret);
            return std::string::npos;
        }
    }
    // Running out of bytes also returns npos, but without a Bad message. The caller cannot tell
    // the two apart, but feed's loop checks failed().
    return std::string::npos;
}

// WIFI CONNECTION "SSID", "PASSWORD" CR LF WIFI RESET CR LF ESC !exit CR LF ESC !R
bool ConfigSession::parseSettings(std::vector<SessionMessage>& out)
{
    const char* what = "the network settings";
    if (!expect(0, kSettingsHead, what, out))
        return false;
    const size_t ssidStart = kSettingsHead.size();
    const size_t ssidEnd = quoted(ssidStart, kMaxSsid, "the network name", false, out);
    if (ssidEnd == std::string::npos)
        return false;
    // Only the network name must be non-empty. An empty password, with its closing quote right
    // after the opening one, passes.
    if (ssidEnd == ssidStart) {
        bad(ssidStart, "empty network name", out);
        return false;
    }
    if (!expect(ssidEnd, kSettingsMiddle, what, out))
        return false;
    const size_t passwordStart = ssidEnd + kSettingsMiddle.size();
    const size_t passwordEnd = quoted(passwordStart, kMaxPassword, "the password", true, out);
    if (passwordEnd == std::string::npos || !expect(passwordEnd, kSettingsTail, what, out))
        return false;
    SessionMessage m;
    m.kind = SessionMessage::NetworkSettings;
    m.offset = pendingStart_;
    m.ssid = pending_.substr(ssidStart, ssidEnd - ssidStart);
    m.password = pending_.substr(passwordStart, passwordEnd - passwordStart);
    out.push_back(m);
    // This drops everything up to and including the final reboot command, so the next message
    // starts at pending_[0].
    consume(passwordEnd + kSettingsTail.size());
    return true;
}

std::string statusReply(const std::string& mac, const std::string& ip, int blanks, size_t size)
{
    // blanks is converted to size_t, so a negative value would turn into a huge count.
    const std::string pad(size_t(blanks), ' ');
    const std::string lines = "STA MAC: " + mac + pad + "\r\n" + "STA IP: " + ip + pad + "\r\n";
    std::string filler;
    // Lines of at most 64 bytes, none shorter than the 7 of "PAD: " CR LF.
    for (size_t gap = size > lines.size() ? size - lines.size() : 0; gap > 0;) {
        size_t line = std::min<size_t>(gap, 64);
        if (gap - line > 0 && gap - line < 7)
            line = gap - 7;
        // A gap of 1 to 6 bytes fits no filler line, so the reply stays shorter than size.
        if (line < 7)
            break; // the options leave no such gap
        filler += "PAD: " + std::string(line - 7, '.') + "\r\n";
        gap -= line;
    }
    return filler + lines;
}

std::string discoveryDatagram(Datagram kind, const std::string& mac, const std::string& ip,
                              const std::string& otherHost, const std::string& model)
{
    std::string d(kDiscoveryReplySize, '\0');
    // Only the first 8 bytes are taken from the request; every other byte starts as zero.
    std::copy_n(kDiscoveryRequest.begin(), 8, d.begin());
    if (kind == Datagram::Foreign)
        d[3] = '\x02';
    for (size_t i = 0; i < 6; ++i)
        d[22 + i] = char(std::stoi(mac.substr(2 * i, 2), nullptr, 16));
    in_addr a{};
    // The Other kind carries otherHost's address instead of the printer's own.
    inet_pton(AF_INET, (kind == Datagram::Other ? otherHost : ip).c_str(), &a);
    std::copy_n(reinterpret_cast<const char*>(&a.s_addr), 4, d.begin() + 44); // network order: dotted order
    // The model name starts at offset 52 and is capped at 63 bytes, so byte 115, the last one,
    // always stays zero.
    std::copy_n(model.begin(), std::min<size_t>(model.size(), kDiscoveryReplySize - 53), d.begin() + 52);
    if (kind == Datagram::Short)
        d.resize(kDiscoveryReplySize - 1);
    return d;
}

} // namespace sim
