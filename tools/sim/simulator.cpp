#include "tools/sim/simulator.h"

#include "tools/tspl/decoder.h"
#include "tools/tspl/jobfiles.h"
#include "tools/sim/wifi.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>

namespace sim
{

namespace
{

// Echoed bytes and replies wait here while the peer does not read; past this
// the link stops reading too, as a real serial link would.
constexpr size_t kMaxPending = 1u << 20;

int gSignalWrite = -1;

// One byte per signal, so that the loop sees the power switches in order.
void onSignal(int number)
{
    const char c = number == SIGUSR1 ? '0' : number == SIGUSR2 ? '1' : 's';
    if (gSignalWrite >= 0) {
        const ssize_t ignored = write(gSignalWrite, &c, 1);
        (void)ignored;
    }
}

void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string systemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// A reply as the log shows it: without its final CR LF, other CR and LF
// escaped, and marked when it has no line end at all.
std::string describeReply(const std::string& reply)
{
    if (reply.empty())
        return "unanswered";
    const bool lineEnd = reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "\r\n") == 0;
    std::string text;
    for (char c : reply.substr(0, reply.size() - (lineEnd ? 2 : 0)))
        text += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
    return lineEnd ? text : text + " (no line end)";
}

// Job files that pass the model query and clipped bitmaps on to the link.
class LinkFiles : public tspl::JobFiles
{
public:
    LinkFiles(std::string dir, std::function<void()> onQuery,
              std::function<void(uint64_t, long, int, int)> onClipped)
        : JobFiles(std::move(dir), true), onQuery_(std::move(onQuery)), onClipped_(std::move(onClipped))
    {}
    void modelQuery(uint64_t) override { onQuery_(); }
    void clipped(uint64_t offset, long blackDots, int width, int height) override
    {
        onClipped_(offset, blackDots, width, height);
    }

private:
    std::function<void()> onQuery_;
    std::function<void(uint64_t, long, int, int)> onClipped_;
};

} // namespace

struct Simulator::Link
{
    // Bytes to send once due: the pieces of a cut reply wait their turn.
    struct Segment
    {
        std::string bytes;
        Clock::time_point due;
    };

    int fd = -1;
    long number = 0;
    std::unique_ptr<LinkFiles> files;
    std::unique_ptr<tspl::Decoder> decoder;
    LinkKind kind = LinkKind::Job;
    std::string head; // the first bytes of a Wi-Fi link, until its kind is known
    ConfigSession session;
    std::deque<Segment> outgoing;
    size_t outgoingBytes = 0;
    bool echo = false;
    uint64_t echoed = 0; // the stream offset up to which the bytes went back
    // The bytes being taken, so that an echo can stop right after a query line.
    const uint8_t* chunk = nullptr;
    uint64_t chunkStart = 0;
    long long received = 0;
    long long dropAt = -1; // -1: never
    double tokens = 0;     // bytes the slow link may read now
    Clock::time_point refilled;
    bool peerDone = false; // the peer sends no more; the link ends once all is sent
    bool reboot = false;   // the session has asked for a reboot
    bool ended = false;
};

Simulator::Simulator(Options options)
    : options_(std::move(options)), off_(options_.off), joined_(options_.joined)
{}

Simulator::~Simulator()
{
    // Links still open at the end close like any other: a job left half-sent
    // shows as failed through its decoding error.
    ending_ = true;
    for (auto& link : links_)
        if (!link->ended)
            endLink(*link, "");
    for (int fd : {listenFd_, udpFd_})
        if (fd >= 0)
            close(fd);
    removeFiles();
    for (int fd : signalPipe_)
        if (fd >= 0)
            close(fd);
    gSignalWrite = -1;
}

bool Simulator::setUp(std::string& error)
{
    if (pipe2(signalPipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = systemError("pipe");
        return false;
    }
    gSignalWrite = signalPipe_[1];
    struct sigaction sa
    {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int number : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2})
        sigaction(number, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (!tspl::makeDirectories(options_.outDir, error))
        return false;
    if (options_.bluetooth())
        return setUpBluetooth(error);
    return options_.wifi() ? setUpWifi(error) : setUpTcp(error);
}

// Binds listenFd_ to address:port without listening yet; sets tcpPort_.
bool Simulator::bindTcp(const std::string& address, int port, std::string& error)
{
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) {
        error = systemError("socket");
        return false;
    }
    const int yes = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = systemError("bind " + address + ":" + std::to_string(port));
        return false;
    }
    socklen_t len = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    tcpPort_ = ntohs(addr.sin_port);
    return true;
}

bool Simulator::setUpTcp(std::string& error)
{
    if (!bindTcp("127.0.0.1", options_.port, error))
        return false;
    // Switched off: the port is held but nothing listens, so connections are refused.
    if (!off_ && listen(listenFd_, 4) != 0) {
        error = systemError("listen");
        return false;
    }
    say(std::string(off_ ? "off " : "listening ") + std::to_string(tcpPort_));
    return true;
}

bool Simulator::setUpWifi(std::string& error)
{
    if (!bindTcp(options_.wifiAddress, options_.wifiPort, error))
        return false;
    if (!off_ && listen(listenFd_, 4) != 0) {
        error = systemError("listen");
        return false;
    }
    udpFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (udpFd_ < 0) {
        error = systemError("socket");
        return false;
    }
    // A host that searches binds the same port, perhaps on every address.
    const int yes = 1;
    setsockopt(udpFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(options_.discoveryPort));
    inet_pton(AF_INET, options_.wifiAddress.c_str(), &addr.sin_addr);
    if (bind(udpFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error =
            systemError("bind UDP " + options_.wifiAddress + ":" + std::to_string(options_.discoveryPort));
        return false;
    }
    socklen_t len = sizeof addr;
    getsockname(udpFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    discoveryPort_ = ntohs(addr.sin_port);
    say(readyLine());
    return true;
}

std::string Simulator::readyLine() const
{
    return std::string(off_ ? "off " : "listening ") + options_.wifiAddress + ":" + std::to_string(tcpPort_)
           + " discovery " + options_.wifiAddress + ":" + std::to_string(discoveryPort_);
}

bool Simulator::setUpBluetooth(std::string& error)
{
    if (!tspl::makeDirectories(options_.btDir, error))
        return false;
    const std::string stem = fileStem(options_.address);
    socketPath_ = options_.btDir + "/" + stem + ".sock";
    descriptionPath_ = options_.btDir + "/" + stem + ".json";
    const std::string marker = options_.btDir + "/" + stem + ".paired";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath_.size() >= sizeof addr.sun_path) {
        error = socketPath_ + ": path too long for a Unix socket";
        socketPath_.clear();
        return false;
    }
    std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) {
        error = systemError("socket");
        return false;
    }
    struct stat st
    {};
    if (lstat(socketPath_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = socketPath_ + ": exists and is not a socket";
            socketPath_.clear();
            return false;
        }
        // A socket left behind is replaced; one that still answers belongs to a running printer.
        const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool alive = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (probe >= 0)
            close(probe);
        if (alive) {
            error = socketPath_ + ": another printer listens there";
            socketPath_.clear();
            descriptionPath_.clear();
            return false;
        }
        // The pairing of a printer that is gone is gone with it.
        unlink(socketPath_.c_str());
        unlink(marker.c_str());
    }
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = systemError("bind " + socketPath_);
        socketPath_.clear();
        return false;
    }
    markerPath_ = marker;
    // Switched off: the socket file exists but nothing listens, so a connect is refused.
    if (!off_ && listen(listenFd_, 4) != 0) {
        error = systemError("listen " + socketPath_);
        return false;
    }
    if (!writeDescription(error))
        return false;
    say(std::string(off_ ? "off " : "listening ") + socketPath_);
    return true;
}

bool Simulator::writeDescription(std::string& error)
{
    nlohmann::json description = {
        {"address", options_.address},
        {"name", options_.name},
        {"model", options_.model},
        {"paired", options_.paired},
        {"connected", options_.connected || openLinks_ > 0},
        {"off", off_},
        {"socket", fileStem(options_.address) + ".sock"},
    };
    if (!options_.pin.empty())
        description["pin"] = options_.pin;
    // Written beside and renamed, so a reader never sees half a description.
    const std::string temporary = descriptionPath_ + ".part";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << description.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        if (!out) {
            error = temporary + ": cannot write";
            return false;
        }
    }
    if (std::rename(temporary.c_str(), descriptionPath_.c_str()) != 0) {
        error = systemError("rename " + descriptionPath_);
        return false;
    }
    return true;
}

// Rewrites the description when the first link opens or the last one closes.
void Simulator::updateDescription()
{
    if (!options_.bluetooth() || ending_ || (openLinks_ > 0) == described_)
        return;
    described_ = openLinks_ > 0;
    writeDescriptionNow();
}

void Simulator::writeDescriptionNow()
{
    std::string error;
    if (!writeDescription(error))
        say("description: " + error);
}

void Simulator::removeFiles()
{
    for (std::string* path : {&socketPath_, &descriptionPath_, &markerPath_}) {
        if (!path->empty())
            unlink(path->c_str());
        path->clear();
    }
}

void Simulator::accept()
{
    for (;;) {
        if (options_.jobs && jobsStarted_ >= options_.jobs)
            return;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        if (!options_.bluetooth()) {
            // The pieces of a cut reply leave as they are written.
            const int yes = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        }
        auto link = std::make_unique<Link>();
        link->fd = fd;
        link->number = ++jobsStarted_;
        link->echo = options_.echo;
        link->refilled = Clock::now();
        link->dropAt =
            link->number == 1 && options_.dropOnceAfter >= 0 ? options_.dropOnceAfter : options_.dropAfter;
        link->kind = options_.wifi() ? LinkKind::Unknown : LinkKind::Job;
        char name[32];
        std::snprintf(name, sizeof name, "/job-%03ld", link->number);
        Link* raw = link.get();
        const long number = link->number;
        link->files = std::make_unique<LinkFiles>(
            options_.outDir + name, [this, raw] { answerQuery(*raw); },
            [number](uint64_t offset, long black, int width, int height) {
                say("job " + std::to_string(number) + " clipped: " + std::to_string(black)
                    + " black dots of the BITMAP at byte " + std::to_string(offset) + " fall outside the "
                    + std::to_string(width) + " x " + std::to_string(height) + "-dot label");
            });
        link->files->onLabel = [number](const std::string& path, const tspl::Label&) {
            say("job " + std::to_string(number) + " label " + path);
        };
        tspl::Options decoderOptions;
        decoderOptions.dpi = options_.dpi;
        link->decoder = std::make_unique<tspl::Decoder>(*link->files, decoderOptions);
        std::string error;
        if (!link->files->open(error))
            say("job " + std::to_string(number) + " files: " + error);
        // The description shows the link before the link is reported.
        ++openLinks_;
        updateDescription();
        say("job " + std::to_string(number) + " open " + link->files->dir());
        links_.push_back(std::move(link));
        if (links_.back()->dropAt == 0)
            endLink(*links_.back(), "dropped after 0 bytes");
    }
}

bool Simulator::readable(const Link& link, Clock::time_point now, int& waitMs) const
{
    if (options_.noRead || link.peerDone || link.outgoingBytes > kMaxPending)
        return false;
    if (options_.bytesPerSecond <= 0)
        return true;
    const double tokens = tokensAt(link, now);
    if (tokens >= 1)
        return true;
    waitMs = std::min(waitMs, int(std::ceil((1 - tokens) / double(options_.bytesPerSecond) * 1000)) + 1);
    return false;
}

// The slow link is a token bucket: it fills at the rate, up to a twentieth
// of a second's worth, so an idle link does not save up a burst.
double Simulator::tokensAt(const Link& link, Clock::time_point now) const
{
    const double rate = double(options_.bytesPerSecond);
    const double seconds = std::chrono::duration<double>(now - link.refilled).count();
    return std::min(std::max(1.0, rate / 20), link.tokens + seconds * rate);
}

void Simulator::serveRead(Link& link)
{
    size_t want = 65536;
    if (options_.bytesPerSecond > 0) {
        const Clock::time_point now = Clock::now();
        link.tokens = tokensAt(link, now);
        link.refilled = now;
        want = std::min(want, size_t(link.tokens));
        if (want == 0)
            return;
    }
    if (link.dropAt >= 0)
        want = size_t(std::min<long long>(static_cast<long long>(want), link.dropAt - link.received));
    uint8_t buffer[65536];
    const ssize_t n = read(link.fd, buffer, want);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return;
        return endLink(link, systemError("read"));
    }
    if (n == 0) {
        // A peer that only shut its sending side still gets what waits for it.
        link.peerDone = true;
        if (link.outgoing.empty())
            endLink(link, "");
        return;
    }
    link.received += n;
    if (options_.bytesPerSecond > 0)
        link.tokens -= double(n);
    take(link, buffer, size_t(n));
    if (link.reboot)
        return startReboot();
    serveWrite(link);
    if (link.dropAt >= 0 && link.received >= link.dropAt)
        endLink(link, "dropped after " + std::to_string(link.received) + " bytes");
}

void Simulator::take(Link& link, const uint8_t* data, size_t size)
{
    const uint64_t start = uint64_t(link.received) - size;
    link.chunk = data;
    link.chunkStart = start;
    if (link.kind == LinkKind::Unknown) {
        link.head.append(reinterpret_cast<const char*>(data), size);
        link.kind = classify(link.head);
        if (link.kind == LinkKind::Unknown) {
            echoUpTo(link, start + size);
            return;
        }
        const std::string head = std::move(link.head);
        link.head.clear();
        const auto* bytes = reinterpret_cast<const uint8_t*>(head.data());
        const uint64_t headStart = uint64_t(link.received) - head.size();
        link.chunk = bytes;
        link.chunkStart = headStart;
        if (link.kind == LinkKind::Job)
            feedJob(link, bytes, head.size(), headStart);
        else
            feedSession(link, bytes, head.size());
        link.chunk = nullptr;
        return;
    }
    if (link.kind == LinkKind::Job)
        feedJob(link, data, size, start);
    else
        feedSession(link, data, size);
    link.chunk = nullptr;
}

void Simulator::feedJob(Link& link, const uint8_t* data, size_t size, uint64_t start)
{
    link.decoder->feed(data, size);
    echoUpTo(link, start + size);
}

void Simulator::echoUpTo(Link& link, uint64_t offset)
{
    if (!link.echo || offset <= link.echoed || !link.chunk)
        return;
    const auto* from = reinterpret_cast<const char*>(link.chunk) + (link.echoed - link.chunkStart);
    queueNow(link, std::string(from, size_t(offset - link.echoed)));
    link.echoed = offset;
}

// The model query line has just ended: its echo goes first, then the reply.
void Simulator::answerQuery(Link& link)
{
    echoUpTo(link, link.decoder->offset());
    const std::string& model = options_.model;
    std::string reply;
    if (!model.empty()) {
        switch (options_.queryReply) {
        case QueryReply::Full:
            reply = "MDL:" + model + "\r\n";
            break;
        case QueryReply::Silent:
            break;
        case QueryReply::Partial:
            reply = "MDL:" + model.substr(0, model.size() / 2);
            break;
        case QueryReply::Bare:
            reply = model + "\r\n";
            break;
        case QueryReply::LeadingCrLf:
            reply = "\r\nMDL:" + model + "\r\n";
            break;
        }
    }
    say("job " + std::to_string(link.number) + " query " + describeReply(reply));
    queueReply(link, reply);
}

void Simulator::feedSession(Link& link, const uint8_t* data, size_t size)
{
    link.files->record(data, size);
    echoUpTo(link, link.chunkStart + size);
    std::vector<SessionMessage> messages;
    link.session.feed(data, size, messages);
    const std::string job = "job " + std::to_string(link.number) + " ";
    for (const SessionMessage& m : messages) {
        switch (m.kind) {
        case SessionMessage::StatusRequest:
            say(job + "status request");
            link.files->note("status request");
            queueReply(link, statusReply(options_.statusMac.empty() ? options_.mac : options_.statusMac,
                                         !joined_                    ? "0.0.0.0"
                                         : options_.statusIp.empty() ? options_.staIp
                                                                     : options_.statusIp,
                                         options_.statusBlanks, size_t(options_.statusSize)));
            break;
        case SessionMessage::ExitSequence:
            say(job + "exit sequence");
            link.files->note("exit sequence");
            queueReply(link, std::string(1, '\0'));
            break;
        case SessionMessage::NetworkSettings: {
            // The password stays out of the log: tests of a host search logs for it.
            const std::string ssid =
                nlohmann::json(m.ssid).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            std::string error;
            const std::string where = writeSettings(m.ssid, m.password, error)
                                          ? "in " + options_.outDir + "/network-settings.json"
                                          : "not recorded: " + error;
            const std::string text = "network settings: ssid " + ssid + ", password of "
                                     + std::to_string(m.password.size()) + " bytes, " + where;
            say(job + text);
            link.files->note(text);
            say(job + "reboot");
            link.reboot = true;
            break;
        }
        case SessionMessage::Bad:
            say(job + m.error);
            link.files->note("error: " + m.error);
            break;
        }
    }
}

bool Simulator::writeSettings(const std::string& ssid, const std::string& password, std::string& error)
{
    const nlohmann::json settings = {{"ssid", ssid}, {"password", password}};
    const std::string path = options_.outDir + "/network-settings.json";
    const std::string temporary = path + ".part";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << settings.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        if (!out) {
            error = temporary + ": cannot write";
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = systemError("rename " + path);
        return false;
    }
    return true;
}

// Bytes that go out as soon as the peer takes them, behind what waits already.
void Simulator::queueNow(Link& link, const std::string& bytes)
{
    if (bytes.empty())
        return;
    const Clock::time_point now = Clock::now();
    link.outgoing.push_back({bytes, link.outgoing.empty() ? now : std::max(now, link.outgoing.back().due)});
    link.outgoingBytes += bytes.size();
}

// A reply, cut at the --reply-split offsets, its pieces --reply-pause apart.
void Simulator::queueReply(Link& link, const std::string& bytes)
{
    if (bytes.empty())
        return;
    const Clock::time_point now = Clock::now();
    Clock::time_point due = link.outgoing.empty() ? now : std::max(now, link.outgoing.back().due);
    size_t from = 0;
    for (size_t cut : options_.replySplit) {
        if (cut >= bytes.size())
            break;
        link.outgoing.push_back({bytes.substr(from, cut - from), due});
        due += std::chrono::milliseconds(options_.replyPauseMs);
        from = cut;
    }
    link.outgoing.push_back({bytes.substr(from), due});
    link.outgoingBytes += bytes.size();
}

void Simulator::serveWrite(Link& link)
{
    const Clock::time_point now = Clock::now();
    while (!link.outgoing.empty() && link.outgoing.front().due <= now) {
        Link::Segment& segment = link.outgoing.front();
        const ssize_t n =
            send(link.fd, segment.bytes.data(), segment.bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            segment.bytes.erase(0, size_t(n));
            link.outgoingBytes -= size_t(n);
            if (segment.bytes.empty())
                link.outgoing.pop_front();
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        // The peer reads no more; keep recording what it sent.
        link.outgoing.clear();
        link.outgoingBytes = 0;
        link.echo = false;
        return;
    }
}

void Simulator::endLink(Link& link, const std::string& why)
{
    if (link.ended)
        return;
    link.ended = true;
    if (!link.outgoing.empty())
        serveWrite(link);
    close(link.fd);
    link.fd = -1;
    --openLinks_;
    updateDescription();
    // A link that ended before its kind was known is a (short) print job.
    if (link.kind == LinkKind::Unknown) {
        link.kind = LinkKind::Job;
        link.decoder->feed(link.head);
        link.head.clear();
    }
    std::string message = why;
    bool clean = why.empty();
    if (link.kind == LinkKind::Session) {
        const std::string error = link.session.finish();
        if (!error.empty()) {
            clean = false;
            message += (message.empty() ? "" : "; ") + error;
            if (!link.session.failed())
                link.files->note("error: " + error);
        }
    } else {
        clean = link.decoder->finish() && clean;
        if (link.decoder->failed()) {
            link.files->note("error: " + link.decoder->errorMessage());
            message += (message.empty() ? "" : "; ") + link.decoder->errorMessage();
        }
    }
    link.files->close();
    if (!link.files->ioError().empty())
        message += (message.empty() ? "" : "; ") + link.files->ioError();
    const std::string counts =
        std::to_string(link.received) + " bytes, " + std::to_string(link.decoder->labels()) + " labels";
    say("job " + std::to_string(link.number)
        + (clean && link.files->ioError().empty() ? " done: " + counts
                                                  : " failed: " + counts + "; " + message));
    ++jobsDone_;
}

// After the network settings: every link drops, the port is held but refuses
// connections, discovery goes unanswered, and the printer comes back joined.
void Simulator::startReboot()
{
    for (auto& link : links_)
        if (!link->ended)
            endLink(*link, link->reboot ? "" : "dropped by the reboot");
    close(listenFd_);
    listenFd_ = -1;
    std::string error;
    if (!bindTcp(options_.wifiAddress, tcpPort_, error))
        say("reboot: " + error);
    joined_ = true;
    rebooting_ = true;
    rebootEnd_ = Clock::now() + std::chrono::milliseconds(options_.rebootMs);
    say("rebooting " + std::to_string(options_.rebootMs) + " ms");
}

bool Simulator::endReboot()
{
    rebooting_ = false;
    if (listenFd_ < 0 || listen(listenFd_, 4) != 0) {
        std::fprintf(stderr, "printersim: the port %d is lost after the reboot\n", tcpPort_);
        return false;
    }
    say(readyLine());
    return true;
}

// Reads the signals that came, in order; sets end for SIGTERM or SIGINT.
bool Simulator::signalled(bool& end)
{
    char signals[64];
    ssize_t n;
    while ((n = read(signalPipe_[0], signals, sizeof signals)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            if (signals[i] == 's') {
                end = true;
                return true;
            }
            if (signals[i] == '0')
                powerOff();
            else if (!powerOn())
                return false;
        }
    }
    return true;
}

// As a printer whose power is lost: what it has not read yet is gone, what it
// had to send is not sent, and a label half received is never printed.
void Simulator::powerOff()
{
    if (!off_) {
        off_ = true;
        rebooting_ = false;
        for (auto& link : links_) {
            if (link->ended)
                continue;
            link->outgoing.clear();
            link->outgoingBytes = 0;
            endLink(*link, "switched off");
        }
        std::string error;
        if (!stopListening(error))
            say("power off: " + error);
        if (options_.bluetooth())
            writeDescriptionNow();
    }
    say("power off");
}

bool Simulator::powerOn()
{
    if (off_) {
        std::string error;
        if (listenFd_ < 0 && !options_.bluetooth()
            && !bindTcp(options_.wifi() ? options_.wifiAddress : "127.0.0.1", tcpPort_, error)) {
            std::fprintf(stderr, "printersim: power on: %s\n", error.c_str());
            return false;
        }
        if (listen(listenFd_, 4) != 0) {
            std::fprintf(stderr, "printersim: power on: %s\n", systemError("listen").c_str());
            return false;
        }
        off_ = false;
        if (options_.bluetooth())
            writeDescriptionNow();
    }
    say("power on");
    return true;
}

// Replaces the listening socket by one that is bound but does not listen, so
// that a connect is refused, as with --off.
bool Simulator::stopListening(std::string& error)
{
    if (!options_.bluetooth()) {
        if (listenFd_ >= 0)
            close(listenFd_);
        listenFd_ = -1;
        return bindTcp(options_.wifi() ? options_.wifiAddress : "127.0.0.1", tcpPort_, error);
    }
    // The new socket is bound under a name of the same length and renamed over
    // the old one's file: no connect meanwhile finds the file missing.
    const std::string temporary = socketPath_.substr(0, socketPath_.size() - 5) + ".down";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, temporary.c_str(), temporary.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = systemError("socket");
        return false;
    }
    unlink(temporary.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = systemError("bind " + temporary);
        close(fd);
        return false;
    }
    close(listenFd_);
    listenFd_ = fd;
    if (std::rename(temporary.c_str(), socketPath_.c_str()) != 0) {
        error = systemError("rename " + temporary);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

void Simulator::serveDiscovery()
{
    for (;;) {
        char buffer[65536];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            recvfrom(udpFd_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0)
            return;
        char address[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
        const std::string who =
            "discovery from " + std::string(address) + ":" + std::to_string(ntohs(from.sin_port));
        if (off_ || rebooting_) {
            say(who + " ignored: " + (off_ ? "switched off" : "rebooting"));
            continue;
        }
        const std::string datagram(buffer, size_t(n));
        if (datagram != kDiscoveryRequest) {
            say(who + ": not the discovery request, " + std::to_string(n) + " bytes"
                + (n ? ": " + hexText(datagram) : "") + "; no reply");
            continue;
        }
        static const char* const names[] = {"reply", "short", "foreign", "other"};
        std::string sent;
        for (Datagram kind : options_.discoverySend) {
            const std::string reply = discoveryDatagram(kind, options_.mac, options_.wifiAddress,
                                                        options_.otherHost, options_.model);
            if (sendto(udpFd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len) < 0) {
                sent += (sent.empty() ? "" : ", ") + systemError(names[int(kind)]);
                continue;
            }
            sent += (sent.empty() ? "" : ", ") + std::string(names[int(kind)]) + " ("
                    + std::to_string(reply.size()) + " bytes)";
        }
        say(who + ": request; " + (sent.empty() ? "not answered" : "sent " + sent));
    }
}

int Simulator::run()
{
    for (;;) {
        links_.erase(std::remove_if(links_.begin(), links_.end(), [](const auto& l) { return l->ended; }),
                     links_.end());
        if (options_.jobs && jobsDone_ >= options_.jobs)
            return 0;
        Clock::time_point now = Clock::now();
        if (rebooting_ && now >= rebootEnd_ && !endReboot())
            return 1;
        for (auto& link : links_)
            if (link->peerDone && link->outgoing.empty())
                endLink(*link, "");
        std::vector<pollfd> fds;
        std::vector<Link*> owners;
        fds.push_back({signalPipe_[0], POLLIN, 0});
        const bool accepting = !off_ && !rebooting_ && !(options_.jobs && jobsStarted_ >= options_.jobs);
        fds.push_back({accepting ? listenFd_ : -1, POLLIN, 0});
        fds.push_back({udpFd_, POLLIN, 0});
        owners.resize(fds.size(), nullptr);
        int waitMs = -1;
        auto until = [&waitMs, &now](Clock::time_point t) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
            const int wait = int(std::max<long long>(0, std::min<long long>(ms, 1 << 30)));
            waitMs = waitMs < 0 ? wait : std::min(waitMs, wait);
        };
        if (rebooting_)
            until(rebootEnd_);
        for (auto& link : links_) {
            if (link->ended)
                continue;
            int linkWait = 1 << 30;
            short events = 0;
            if (readable(*link, now, linkWait))
                events |= POLLIN;
            if (!link->outgoing.empty()) {
                if (link->outgoing.front().due <= now)
                    events |= POLLOUT;
                else
                    until(link->outgoing.front().due);
            }
            if (linkWait != 1 << 30)
                waitMs = waitMs < 0 ? linkWait : std::min(waitMs, linkWait);
            // A link that may not read now stays out of the poll set unless it
            // has something to send, so a hang-up cannot spin the loop; a link
            // that never reads still watches for the peer hanging up.
            if (events == 0 && !(options_.noRead && !link->peerDone))
                continue;
            fds.push_back({link->fd, events, 0});
            owners.push_back(link.get());
        }
        if (poll(fds.data(), fds.size(), waitMs) < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "printersim: poll: %s\n", std::strerror(errno));
            return 1;
        }
        // SIGTERM or SIGINT ends; a power switch changes the links and the
        // listening socket, so the poll starts anew.
        if (fds[0].revents) {
            bool end = false;
            if (!signalled(end))
                return 1;
            if (end)
                return 0;
            continue;
        }
        if (fds[1].revents & POLLIN)
            accept();
        if (fds[2].revents & POLLIN)
            serveDiscovery();
        for (size_t i = 3; i < fds.size(); ++i) {
            Link& link = *owners[i];
            const short r = fds[i].revents;
            if (link.ended || r == 0)
                continue;
            if (r & POLLOUT)
                serveWrite(link);
            if (link.ended)
                continue;
            if (fds[i].events & POLLIN) {
                serveRead(link); // data, end of stream or the error itself
            } else if (r & (POLLHUP | POLLERR)) {
                if (options_.noRead)
                    endLink(link, ""); // the peer hung up
                else
                    serveWrite(link);
            }
        }
    }
}

} // namespace sim
