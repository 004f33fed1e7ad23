#include "tools/sim/options.h"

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
    "             [--paired yes|no] [--connected yes|no] --out DIR [options]\n"
    "\n"
    "Plays a TSPL label printer. Every connection is one job, recorded in\n"
    "DIR/job-001/, job-002/ ...: raw.bin (the bytes received, model queries left\n"
    "out), commands.txt (the decoded commands) and label-001.png ... (each printed\n"
    "label, written when its PRINT arrives). A model query line\n"
    "  OUT \"MDL:\";GETSETTING$(\"SYSTEM\",\"INFORMATION\",\"MODEL\")\n"
    "is answered with \"MDL:\" MODEL CR LF.\n"
    "\n"
    "--tcp PORT listens on 127.0.0.1:PORT (0: any free port).\n"
    "--bt-dir DIR plays a Bluetooth printer: it listens on the Unix stream socket\n"
    "DIR/AA-BB-CC-DD-EE-FF.sock and describes itself in DIR/AA-BB-CC-DD-EE-FF.json,\n"
    "one key per line, keys sorted, strings JSON-escaped:\n"
    "  {\n"
    "    \"address\": \"AA:BB:CC:DD:EE:FF\",\n"
    "    \"connected\": false,\n"
    "    \"model\": \"LV-730QF\",\n"
    "    \"name\": \"LV-730QF-EEFF\",\n"
    "    \"off\": false,\n"
    "    \"paired\": true,\n"
    "    \"socket\": \"AA-BB-CC-DD-EE-FF.sock\"\n"
    "  }\n"
    "The address is kept in upper case. Both files are removed when the simulator ends.\n"
    "\n"
    "Options:\n"
    "  --model MODEL            model named in the query reply (TCP: no reply without it)\n"
    "  --jobs N                 end after N jobs\n"
    "  --bytes-per-second N     slow link: read at most N bytes per second\n"
    "  --drop-after N           close each link after N bytes\n"
    "  --off                    switched off: connections are refused, the description stays\n"
    "  --no-read                accept connections but never read from them\n"
    "  --echo                   send every byte received back\n"
    "  --dpi N                  printer resolution for SIZE (203)\n"
    "\n"
    "When ready it prints \"listening PORT\" (TCP) or \"listening SOCKETPATH\" (Bluetooth),\n"
    "or \"off ...\" with --off, then one line per event: \"job N open DIR\",\n"
    "\"job N query REPLY\", \"job N label FILE\", and at the end of a job\n"
    "\"job N done: B bytes, L labels\" or \"job N failed: B bytes, L labels; MESSAGE\".\n"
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
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            message = kUsage;
            return 0;
        }
        const bool flag = arg == "--off" || arg == "--no-read" || arg == "--echo";
        if (flag) {
            (arg == "--off" ? o.off : arg == "--no-read" ? o.noRead : o.echo) = true;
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
        } else if (arg == "--dpi") {
            if (!number(value, 50, 2400, n))
                return bad("bad resolution " + std::string(value));
            o.dpi = double(n);
        } else {
            return bad("unknown option " + arg);
        }
    }
    if (o.tcp == o.bluetooth())
        return bad("give either --tcp or --bt-dir");
    if (o.outDir.empty())
        return bad("--out is missing");
    if (o.bluetooth() && (o.address.empty() || o.name.empty() || o.model.empty()))
        return bad("a Bluetooth printer needs --address, --name and --model");
    if (!o.bluetooth() && (!o.address.empty() || !o.name.empty()))
        return bad("--address and --name belong to a Bluetooth printer");
    if (!printable(o.name) || !printable(o.model))
        return bad("name and model must not hold control characters");
    return 0;
}

} // namespace sim
