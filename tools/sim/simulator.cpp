#include "tools/sim/simulator.h"

#include "tools/tspl/decoder.h"
#include "tools/tspl/jobfiles.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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

void onSignal(int)
{
    const char c = 's';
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

// Job files that also pass the model query on to the link.
class LinkFiles : public tspl::JobFiles
{
public:
    LinkFiles(std::string dir, std::function<void()> onQuery)
        : JobFiles(std::move(dir), true), onQuery_(std::move(onQuery))
    {}
    void modelQuery(uint64_t) override { onQuery_(); }

private:
    std::function<void()> onQuery_;
};

} // namespace

struct Simulator::Link
{
    int fd = -1;
    long number = 0;
    std::unique_ptr<LinkFiles> files;
    std::unique_ptr<tspl::Decoder> decoder;
    std::string pending; // bytes to send back
    bool echo = false;
    long long received = 0;
    double tokens = 0; // bytes the slow link may read now
    Clock::time_point refilled;
    bool ended = false;
};

Simulator::Simulator(Options options) : options_(std::move(options)) {}

Simulator::~Simulator()
{
    // Links still open at the end close like any other: a job left half-sent
    // shows as failed through its decoding error.
    for (auto& link : links_)
        if (!link->ended)
            endLink(*link, "");
    if (listenFd_ >= 0)
        close(listenFd_);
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
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (!tspl::makeDirectories(options_.outDir, error))
        return false;
    return options_.bluetooth() ? setUpBluetooth(error) : setUpTcp(error);
}

bool Simulator::setUpTcp(std::string& error)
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
    addr.sin_port = htons(uint16_t(options_.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = systemError("bind 127.0.0.1:" + std::to_string(options_.port));
        return false;
    }
    // Switched off: the port is held but nothing listens, so connections are refused.
    if (!options_.off && listen(listenFd_, 4) != 0) {
        error = systemError("listen");
        return false;
    }
    socklen_t len = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    say(std::string(options_.off ? "off " : "listening ") + std::to_string(ntohs(addr.sin_port)));
    return true;
}

bool Simulator::setUpBluetooth(std::string& error)
{
    if (!tspl::makeDirectories(options_.btDir, error))
        return false;
    const std::string stem = fileStem(options_.address);
    socketPath_ = options_.btDir + "/" + stem + ".sock";
    descriptionPath_ = options_.btDir + "/" + stem + ".json";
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
        unlink(socketPath_.c_str());
    }
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = systemError("bind " + socketPath_);
        socketPath_.clear();
        return false;
    }
    // Switched off: the socket file exists but nothing listens, so a connect is refused.
    if (!options_.off && listen(listenFd_, 4) != 0) {
        error = systemError("listen " + socketPath_);
        return false;
    }
    if (!writeDescription(error))
        return false;
    say(std::string(options_.off ? "off " : "listening ") + socketPath_);
    return true;
}

bool Simulator::writeDescription(std::string& error)
{
    const nlohmann::json description = {
        {"address", options_.address},
        {"name", options_.name},
        {"model", options_.model},
        {"paired", options_.paired},
        {"connected", options_.connected},
        {"off", options_.off},
        {"socket", fileStem(options_.address) + ".sock"},
    };
    // Written beside and renamed, so a reader never sees half a description.
    const std::string temporary = descriptionPath_ + ".part";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << description.dump(2) << "\n";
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

void Simulator::removeFiles()
{
    if (!socketPath_.empty())
        unlink(socketPath_.c_str());
    if (!descriptionPath_.empty())
        unlink(descriptionPath_.c_str());
    socketPath_.clear();
    descriptionPath_.clear();
}

void Simulator::accept()
{
    for (;;) {
        if (options_.jobs && jobsStarted_ >= options_.jobs)
            return;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        auto link = std::make_unique<Link>();
        link->fd = fd;
        link->number = ++jobsStarted_;
        link->echo = options_.echo;
        link->refilled = Clock::now();
        char name[32];
        std::snprintf(name, sizeof name, "/job-%03ld", link->number);
        Link* raw = link.get();
        link->files = std::make_unique<LinkFiles>(options_.outDir + name, [this, raw] {
            if (options_.model.empty())
                return;
            const std::string reply = "MDL:" + options_.model + "\r\n";
            raw->pending += reply;
            say("job " + std::to_string(raw->number) + " query " + reply.substr(0, reply.size() - 2));
        });
        const long number = link->number;
        link->files->onLabel = [number](const std::string& path, const tspl::Label&) {
            say("job " + std::to_string(number) + " label " + path);
        };
        tspl::Options decoderOptions;
        decoderOptions.dpi = options_.dpi;
        link->decoder = std::make_unique<tspl::Decoder>(*link->files, decoderOptions);
        std::string error;
        if (!link->files->open(error))
            say("job " + std::to_string(number) + " files: " + error);
        say("job " + std::to_string(number) + " open " + link->files->dir());
        links_.push_back(std::move(link));
        if (options_.dropAfter == 0)
            endLink(*links_.back(), "dropped after 0 bytes");
    }
}

bool Simulator::readable(const Link& link, Clock::time_point now, int& waitMs) const
{
    if (options_.noRead || link.pending.size() > kMaxPending)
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
    if (options_.dropAfter >= 0)
        want = size_t(std::min<long long>(static_cast<long long>(want), options_.dropAfter - link.received));
    uint8_t buffer[65536];
    const ssize_t n = read(link.fd, buffer, want);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return;
        return endLink(link, systemError("read"));
    }
    if (n == 0)
        return endLink(link, "");
    link.received += n;
    if (options_.bytesPerSecond > 0)
        link.tokens -= double(n);
    // Echo first, so that a query comes back before its answer.
    if (link.echo)
        link.pending.append(reinterpret_cast<const char*>(buffer), size_t(n));
    link.decoder->feed(buffer, size_t(n));
    if (!link.pending.empty())
        serveWrite(link);
    if (options_.dropAfter >= 0 && link.received >= options_.dropAfter)
        endLink(link, "dropped after " + std::to_string(link.received) + " bytes");
}

void Simulator::serveWrite(Link& link)
{
    while (!link.pending.empty()) {
        const ssize_t n =
            send(link.fd, link.pending.data(), link.pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            link.pending.erase(0, size_t(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        // The peer reads no more; keep recording what it sent.
        link.pending.clear();
        link.echo = false;
        return;
    }
}

void Simulator::endLink(Link& link, const std::string& why)
{
    if (link.ended)
        return;
    link.ended = true;
    if (!link.pending.empty())
        serveWrite(link);
    close(link.fd);
    link.fd = -1;
    const bool clean = link.decoder->finish() && why.empty();
    std::string message = why;
    if (link.decoder->failed()) {
        link.files->note("error: " + link.decoder->errorMessage());
        message += (message.empty() ? "" : "; ") + link.decoder->errorMessage();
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

int Simulator::run()
{
    for (;;) {
        links_.erase(std::remove_if(links_.begin(), links_.end(), [](const auto& l) { return l->ended; }),
                     links_.end());
        if (options_.jobs && jobsDone_ >= options_.jobs)
            return 0;
        std::vector<pollfd> fds;
        std::vector<Link*> owners;
        fds.push_back({signalPipe_[0], POLLIN, 0});
        owners.push_back(nullptr);
        const bool accepting = !options_.off && !(options_.jobs && jobsStarted_ >= options_.jobs);
        fds.push_back({accepting ? listenFd_ : -1, POLLIN, 0});
        owners.push_back(nullptr);
        int waitMs = -1;
        const Clock::time_point now = Clock::now();
        for (auto& link : links_) {
            int linkWait = 1 << 30;
            short events = 0;
            if (readable(*link, now, linkWait))
                events |= POLLIN;
            if (!link->pending.empty())
                events |= POLLOUT;
            if (linkWait != 1 << 30)
                waitMs = waitMs < 0 ? linkWait : std::min(waitMs, linkWait);
            // A link that may not read now stays out of the poll set unless it
            // has something to send, so a hang-up cannot spin the loop; a link
            // that never reads still watches for the peer hanging up.
            if (events == 0 && !options_.noRead)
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
        if (fds[0].revents)
            return 0; // SIGTERM or SIGINT
        if (fds[1].revents & POLLIN)
            accept();
        for (size_t i = 2; i < fds.size(); ++i) {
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
