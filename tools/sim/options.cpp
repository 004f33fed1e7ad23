#include "tools/sim/options.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sim
{

namespace
{

const char kUsage[] =
    "Usage:\n"
    "  printersim --tcp PORT --out DIR [options]\n"
    "  printersim --bt-dir DIR --address AA:BB:CC:DD:EE:FF --name NAME --model MODEL\n"
    "             [--paired yes|no] [--connected yes|no] [--pin PIN] --out DIR [options]\n"
    "  printersim --wifi 127.0.0.X [Wi-Fi options] --out DIR [options]\n"
    "\n"
    "Plays a TSPL label printer. Every connection is one job, recorded in\n"
    "DIR/job-001/, job-002/ ...: raw.bin (the bytes received, model queries left\n"
    "out; all of a Wi-Fi session's bytes), commands.txt (the decoded commands or the\n"
    "session's messages) and label-001.png ... (each printed label, written when\n"
    "its PRINT arrives). SIZE gives the label in dots at the printer's resolution;\n"
    "a label larger than 8.5 x 50 in fails the job, and black dots that a BITMAP\n"
    "puts outside the label are reported. A model query line\n"
    "  OUT \"MDL:\";GETSETTING$(\"SYSTEM\",\"INFORMATION\",\"MODEL\")\n"
    "is answered right after it with \"MDL:\" MODEL CR LF (see --query-reply).\n"
    "\n"
    "--tcp PORT listens on 127.0.0.1:PORT (0: any free port).\n"
    "--bt-dir DIR plays a Bluetooth printer: it listens on the Unix stream socket\n"
    "DIR/AA-BB-CC-DD-EE-FF.sock and describes itself in DIR/AA-BB-CC-DD-EE-FF.json,\n"
    "one key per line, keys sorted, strings JSON-escaped, \"pin\" only with --pin:\n"
    "  {\n"
    "    \"address\": \"AA:BB:CC:DD:EE:FF\",\n"
    "    \"connected\": false,\n"
    "    \"model\": \"LV-730QF\",\n"
    "    \"name\": \"LV-730QF-EEFF\",\n"
    "    \"off\": false,\n"
    "    \"paired\": true,\n"
    "    \"pin\": \"8462\",\n"
    "    \"socket\": \"AA-BB-CC-DD-EE-FF.sock\"\n"
    "  }\n"
    "\"connected\" is true while a link is open (or with --connected yes); the file\n"
    "is replaced whole on every change. The address is kept in upper case. When the\n"
    "simulator ends it removes the description, the socket and the host's pairing\n"
    "marker DIR/AA-BB-CC-DD-EE-FF.paired.\n"
    "--wifi ADDRESS plays a Wi-Fi printer on ADDRESS (127.0.0.1 to 127.0.0.254 only):\n"
    "TCP ADDRESS:9100 takes configuration sessions and print jobs, UDP ADDRESS:22368\n"
    "answers discovery requests. A connection whose first byte is ESC or \"W\", or whose\n"
    "first two are LF and \"O\", is a configuration session; its messages, in any order,\n"
    "must be exactly:\n"
    "  the status request (109 bytes): LF OUT \"STA MAC: \";GETSETTING$(\"CONFIG\",\n"
    "    \"WIFI\",\"STA MAC\") LF OUT \"STA IP: \";GETSETTING$(\"CONFIG\",\"WIFI\",\"STA IP\") LF\n"
    "    answered with \"STA MAC: \" MAC CR LF \"STA IP: \" IP CR LF, IP being 0.0.0.0\n"
    "    until the printer has joined a network, then --sta-ip;\n"
    "  the exit sequence (19 bytes): ESC \"!exit\" CR LF ESC \"!?\" ESC \"!exit\" CR LF,\n"
    "    answered with one status byte 00;\n"
    "  the network settings: WIFI CONNECTION \"SSID\", \"PASSWORD\" CR LF WIFI RESET\n"
    "    CR LF ESC \"!exit\" CR LF ESC \"!R\" (SSID 1 to 32 bytes, PASSWORD at most 64,\n"
    "    no control bytes): written to DIR/network-settings.json as {\"password\",\n"
    "    \"ssid\"}; then the printer reboots: it drops every link, refuses connections\n"
    "    and ignores discovery for --reboot-ms, and has joined the network.\n"
    "Other bytes in a session are logged as \"job N bad bytes ...\" and get no reply;\n"
    "the session then ignores the rest of its link. Any other connection is a print\n"
    "job, as with --tcp. A discovery datagram must be the 32 bytes\n"
    "  00 20 00 01 00 01 08 00 00 02 00 00 00 06 00 00 01 00 00 00 00 00 FF FF FF FF\n"
    "  FF FF 00 00 00 00\n"
    "and is answered to its sender with a 116-byte reply: bytes 0-7 as in the request,\n"
    "22-27 the MAC, 44-47 ADDRESS, from 52 MODEL (empty without --model) ended by\n"
    "NUL, the rest zero.\n"
    "\n"
    "Options:\n"
    "  --model MODEL            model named in the query reply (TCP, Wi-Fi: no reply without it)\n"
    "  --jobs N                 end after N jobs\n"
    "  --bytes-per-second N     slow link: read at most N bytes per second\n"
    "  --drop-after N           close each link after N bytes\n"
    "  --drop-once-after N      close the first link (job 1) after N bytes; later links run\n"
    "                           normally, or by --drop-after when it is given\n"
    "  --off                    start switched off: connections are refused, the description\n"
    "                           stays (SIGUSR2 switches it on)\n"
    "  --no-read                accept connections but never read from them\n"
    "  --echo                   send every byte received back, a query's reply right after it\n"
    "  --dpi N                  printer resolution for SIZE, 100 to 600 (203)\n"
    "  --query-reply MODE       answer to the model query: full (\"MDL:\" MODEL CR LF), silent,\n"
    "                           partial (\"MDL:\" and the first half of MODEL, then nothing),\n"
    "                           bare (MODEL CR LF), leading-crlf (CR LF, then the full reply)\n"
    "  --reply-split N[,N...]   cut every reply at these byte offsets, ascending\n"
    "  --reply-pause MS         pause between the pieces of a cut reply (200)\n"
    "Bluetooth options:\n"
    "  --pin PIN                the PIN the printer accepts for pairing (1 to 16 characters),\n"
    "                           given in the description's \"pin\"\n"
    "Wi-Fi options:\n"
    "  --port N                 TCP port (9100; 0: any free port)\n"
    "  --discovery-port N       UDP port (22368; 0: any free port)\n"
    "  --mac HEX                station MAC, 12 hex digits, sent in this letter case (DC0D30A1B2C3)\n"
    "  --sta-ip IP              station address once joined, in 127.0.0.0/8 (the --wifi address)\n"
    "  --joined                 start as a printer that has joined a network\n"
    "  --status-mac TEXT        the status reply's MAC instead of --mac, as written (1 to 64\n"
    "                           bytes, no control bytes); discovery keeps --mac\n"
    "  --status-ip TEXT         the status reply's station address once joined instead of\n"
    "                           --sta-ip, as written (as --status-mac); discovery keeps --sta-ip\n"
    "  --reboot-ms N            how long a reboot lasts (5000)\n"
    "  --status-blanks N        N blanks after each value of the status reply\n"
    "  --status-size N          make the status reply exactly N bytes (at least 55 + 2 x blanks)\n"
    "                           with \"PAD: ...\" lines before its two lines\n"
    "  --discovery-send LIST    datagrams answering a discovery request, in order (reply):\n"
    "                           reply, short (115 bytes), foreign (another header),\n"
    "                           other (naming --other-host), or none\n"
    "  --other-host IP          address that an \"other\" reply names, in 127.0.0.0/8 (127.0.0.254)\n"
    "\n"
    "A label is printed (its file written) only once the line end of its PRINT has\n"
    "arrived: a link dropped in the middle of a label (--drop-after, --drop-once-after,\n"
    "SIGUSR1) leaves no file for that label, and its job ends \"failed\", naming the\n"
    "drop and where the decoding stopped. Each link is a new job, decoded from a\n"
    "printer that knows no setting of an earlier link.\n"
    "\n"
    "Power switch: SIGUSR1 switches the printer off as if its power were lost: every\n"
    "open link is closed at once (the bytes not yet read are lost, replies not yet\n"
    "sent too; each job ends \"failed: ...; switched off\"), connections are refused\n"
    "as with --off, discovery is ignored, a Wi-Fi reboot under way ends (the printer\n"
    "has joined), and the description's \"off\" becomes true; then it prints \"power\n"
    "off\". SIGUSR2 switches it on again: it listens and accepts, \"off\" becomes\n"
    "false, and it prints \"power on\". A signal that finds the printer in that state\n"
    "already changes nothing and still prints its line. Job numbers go on counting\n"
    "across the switch.\n"
    "\n"
    "When ready it prints \"listening PORT\" (TCP), \"listening SOCKETPATH\" (Bluetooth)\n"
    "or \"listening ADDRESS:PORT discovery ADDRESS:PORT\" (Wi-Fi, again after each\n"
    "reboot), or \"off ...\" with --off, then one line per event: \"job N open DIR\",\n"
    "\"job N query REPLY\" (the reply's text without its final CR LF, other CR and LF\n"
    "as \\r and \\n; \"unanswered\" when nothing is sent), \"job N label FILE\",\n"
    "\"job N clipped ...\", the session's \"job N status request\", \"job N exit\n"
    "sequence\", \"job N network settings ...\", \"job N reboot\", \"rebooting MS ms\",\n"
    "\"job N bad bytes ...\", the discovery's \"discovery from ADDRESS:PORT ...\", \"power\n"
    "off\", \"power on\", and at the end of a job \"job N done: B bytes, L labels\" or\n"
    "\"job N failed: B bytes, L labels; MESSAGE\".\n"
    "SIGTERM or SIGINT end it cleanly with status 0.\n";

bool number(const char* text, long long low, long long high, long long& value)
{
    if (!*text)
        return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (errno || *end || v < low || v > high)
        return false;
    value = v;
    return true;
}

bool yesNo(const char* text, bool& value)
{
    if (std::strcmp(text, "yes") == 0)
        return value = true, true;
    if (std::strcmp(text, "no") == 0)
        return value = false, true;
    return false;
}

bool validAddress(std::string& address)
{
    if (address.size() != 17)
        return false;
    for (size_t i = 0; i < address.size(); ++i) {
        const char c = address[i];
        if (i % 3 == 2 ? c != ':' : !std::isxdigit(static_cast<unsigned char>(c)))
            return false;
        address[i] = char(std::toupper(static_cast<unsigned char>(c)));
    }
    return true;
}

// Names and models go into a JSON file and a reply line: no control characters.
bool printable(const std::string& text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return false;
    return true;
}

// A dotted IPv4 address in 127.0.0.0/8; with host set, 127.0.0.1 to 127.0.0.254.
// Nothing the simulator binds or names may lead a program off this machine.
bool loopback(const char* text, bool host)
{
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1)
        return false;
    const uint32_t v = ntohl(a.s_addr);
    if (host)
        return (v >> 8) == 0x7F0000 && (v & 0xFF) != 0 && (v & 0xFF) != 0xFF;
    return (v >> 24) == 0x7F;
}

bool validMac(const std::string& mac)
{
    if (mac.size() != 12)
        return false;
    for (unsigned char c : mac)
        if (!std::isxdigit(c))
            return false;
    return true;
}

// Ascending offsets, "20" or "8,14".
bool offsets(const char* text, std::vector<size_t>& out)
{
    out.clear();
    std::string rest = text;
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        long long n = 0;
        if (!number(rest.substr(0, comma).c_str(), 1, 1 << 20, n) || (!out.empty() && size_t(n) <= out.back())
            || out.size() >= 16)
            return false;
        out.push_back(size_t(n));
        if (comma == std::string::npos)
            break;
        rest = rest.substr(comma + 1);
        if (rest.empty())
            return false;
    }
    return !out.empty();
}

bool datagrams(const std::string& text, std::vector<Datagram>& out)
{
    out.clear();
    if (text == "none")
        return true;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string item =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (item == "reply")
            out.push_back(Datagram::Reply);
        else if (item == "short")
            out.push_back(Datagram::Short);
        else if (item == "foreign")
            out.push_back(Datagram::Foreign);
        else if (item == "other")
            out.push_back(Datagram::Other);
        else
            return false;
        if (comma == std::string::npos)
            return out.size() <= 16;
        start = comma + 1;
    }
}

} // namespace

std::string fileStem(const std::string& address)
{
    std::string stem = address;
    for (char& c : stem)
        if (c == ':')
            c = '-';
    return stem;
}

int parseOptions(int argc, char** argv, Options& o, std::string& message)
{
    auto bad = [&](const std::string& why) {
        message = "printersim: " + why + "\n\n" + kUsage;
        return 2;
    };
    bool wifiOption = false; // one of the options that only a Wi-Fi printer takes
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            message = kUsage;
            return 0;
        }
        if (arg == "--off" || arg == "--no-read" || arg == "--echo") {
            (arg == "--off" ? o.off : arg == "--no-read" ? o.noRead : o.echo) = true;
            continue;
        }
        if (arg == "--joined") {
            o.joined = wifiOption = true;
            continue;
        }
        if (i + 1 >= argc)
            return bad("missing value after " + arg);
        const char* value = argv[++i];
        long long n = 0;
        if (arg == "--tcp") {
            if (!number(value, 0, 65535, n))
                return bad("bad port " + std::string(value));
            o.tcp = true;
            o.port = int(n);
        } else if (arg == "--out") {
            o.outDir = value;
        } else if (arg == "--bt-dir") {
            o.btDir = value;
        } else if (arg == "--address") {
            o.address = value;
            if (!validAddress(o.address))
                return bad("bad address " + std::string(value) + " (AA:BB:CC:DD:EE:FF)");
        } else if (arg == "--name") {
            o.name = value;
        } else if (arg == "--model") {
            o.model = value;
        } else if (arg == "--paired") {
            if (!yesNo(value, o.paired))
                return bad("--paired takes yes or no");
        } else if (arg == "--connected") {
            if (!yesNo(value, o.connected))
                return bad("--connected takes yes or no");
        } else if (arg == "--pin") {
            o.pin = value;
            if (o.pin.empty() || o.pin.size() > 16 || !printable(o.pin))
                return bad("--pin takes 1 to 16 characters without control characters");
        } else if (arg == "--jobs") {
            if (!number(value, 1, 1000000, n))
                return bad("bad job count " + std::string(value));
            o.jobs = long(n);
        } else if (arg == "--bytes-per-second") {
            if (!number(value, 1, 1000000000, n))
                return bad("bad rate " + std::string(value));
            o.bytesPerSecond = long(n);
        } else if (arg == "--drop-after") {
            if (!number(value, 0, 1LL << 50, n))
                return bad("bad byte count " + std::string(value));
            o.dropAfter = n;
        } else if (arg == "--drop-once-after") {
            if (!number(value, 0, 1LL << 50, n))
                return bad("bad byte count " + std::string(value));
            o.dropOnceAfter = n;
        } else if (arg == "--dpi") {
            if (!number(value, 100, 600, n))
                return bad("bad resolution " + std::string(value) + " (100 to 600)");
            o.dpi = double(n);
        } else if (arg == "--query-reply") {
            const std::string mode = value;
            if (mode == "full")
                o.queryReply = QueryReply::Full;
            else if (mode == "silent")
                o.queryReply = QueryReply::Silent;
            else if (mode == "partial")
                o.queryReply = QueryReply::Partial;
            else if (mode == "bare")
                o.queryReply = QueryReply::Bare;
            else if (mode == "leading-crlf")
                o.queryReply = QueryReply::LeadingCrLf;
            else
                return bad("--query-reply takes full, silent, partial, bare or leading-crlf");
        } else if (arg == "--reply-split") {
            if (!offsets(value, o.replySplit))
                return bad("--reply-split takes up to 16 ascending byte offsets above 0, such as 8,14");
        } else if (arg == "--reply-pause") {
            if (!number(value, 0, 60000, n))
                return bad("bad pause " + std::string(value) + " (0 to 60000 ms)");
            o.replyPauseMs = long(n);
        } else if (arg == "--wifi") {
            if (!loopback(value, true))
                return bad("--wifi takes a loopback address 127.0.0.1 to 127.0.0.254, not "
                           + std::string(value));
            o.wifiAddress = value;
        } else if (arg == "--port" || arg == "--discovery-port") {
            if (!number(value, 0, 65535, n))
                return bad("bad port " + std::string(value));
            (arg == "--port" ? o.wifiPort : o.discoveryPort) = int(n);
            wifiOption = true;
        } else if (arg == "--mac") {
            o.mac = value;
            if (!validMac(o.mac))
                return bad("--mac takes 12 hex digits, not " + o.mac);
            wifiOption = true;
        } else if (arg == "--sta-ip" || arg == "--other-host") {
            if (!loopback(value, false))
                return bad(arg + " takes an address in 127.0.0.0/8, not " + std::string(value));
            (arg == "--sta-ip" ? o.staIp : o.otherHost) = value;
            wifiOption = true;
        } else if (arg == "--status-mac" || arg == "--status-ip") {
            const std::string text = value;
            if (text.empty() || text.size() > 64 || !printable(text))
                return bad(arg + " takes 1 to 64 bytes without control bytes");
            (arg == "--status-mac" ? o.statusMac : o.statusIp) = text;
            wifiOption = true;
        } else if (arg == "--reboot-ms") {
            if (!number(value, 0, 600000, n))
                return bad("bad reboot time " + std::string(value) + " (0 to 600000 ms)");
            o.rebootMs = long(n);
            wifiOption = true;
        } else if (arg == "--status-blanks") {
            if (!number(value, 0, 100, n))
                return bad("bad blank count " + std::string(value) + " (0 to 100)");
            o.statusBlanks = int(n);
            wifiOption = true;
        } else if (arg == "--status-size") {
            if (!number(value, 1, 65536, n))
                return bad("bad reply size " + std::string(value));
            o.statusSize = long(n);
            wifiOption = true;
        } else if (arg == "--discovery-send") {
            if (!datagrams(value, o.discoverySend))
                return bad(
                    "--discovery-send takes reply, short, foreign and other, joined by commas, or none");
            wifiOption = true;
        } else {
            return bad("unknown option " + arg);
        }
    }
    if (int(o.tcp) + int(o.bluetooth()) + int(o.wifi()) != 1)
        return bad("give one of --tcp, --bt-dir and --wifi");
    if (o.outDir.empty())
        return bad("--out is missing");
    if (o.bluetooth() && (o.address.empty() || o.name.empty() || o.model.empty()))
        return bad("a Bluetooth printer needs --address, --name and --model");
    if (!o.bluetooth() && (!o.address.empty() || !o.name.empty() || !o.pin.empty()))
        return bad("--address, --name and --pin belong to a Bluetooth printer");
    if (!o.wifi() && wifiOption)
        return bad("--port, --discovery-port, --mac, --sta-ip, --joined, --status-mac, --status-ip, "
                   "--reboot-ms, --status-blanks, --status-size, --discovery-send and --other-host belong "
                   "to a Wi-Fi printer");
    if (!printable(o.name) || !printable(o.model))
        return bad("name and model must not hold control characters");
    // The discovery reply holds the model from byte 52 to its NUL at 115 at the latest.
    if (o.wifi() && o.model.size() > 63)
        return bad("a Wi-Fi printer's model takes at most 63 bytes");
    // Filler lines need 7 bytes at least; the longest two lines take 48 and the blanks.
    // The size below is reckoned for the real values.
    if (o.statusSize && (!o.statusMac.empty() || !o.statusIp.empty()))
        return bad("--status-size does not go with --status-mac or --status-ip");
    if (o.statusSize && o.statusSize < 55 + 2 * o.statusBlanks)
        return bad("--status-size must be at least " + std::to_string(55 + 2 * o.statusBlanks));
    if (o.wifi() && o.staIp.empty())
        o.staIp = o.wifiAddress;
    return 0;
}

} // namespace sim
