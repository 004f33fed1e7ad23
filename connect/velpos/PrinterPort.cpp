#include "velpos/PrinterPort.h"

#include "velpos/SimpleConfig.h"

#include <httplib.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace velpos
{

namespace
{

constexpr int kDefaultPort = 9100;
constexpr int kDefaultTimeoutMs = 9000;

// A send to a peer that has closed must fail, not raise SIGPIPE and end the program.
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

using Clock = std::chrono::steady_clock;

int msSince(Clock::time_point start)
{
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

} // namespace

PortNet::~PortNet()
{
    Close();
}

int PortNet::Open(const std::string& address, const std::string& options)
{
    SimpleConfig config;
    config.Parse(options, "=", ",");
    const int port = config.GetInt("port", kDefaultPort);
    int timeout = config.GetInt("timeout", kDefaultTimeoutMs);
    // A time-out of 0 would make the socket's receive and send time-outs endless.
    if (timeout <= 0)
        timeout = kDefaultTimeoutMs;
    const time_t sec = timeout / 1000;
    const time_t usec = (timeout % 1000) * 1000;

    const std::function<void(int)> userOptions = socketOptions;
    httplib::SocketOptions prepare = [userOptions](socket_t sock) {
#ifdef SO_NOSIGPIPE
        int on = 1;
        setsockopt(sock, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
        if (userOptions)
            userOptions(sock);
    };
    httplib::Error result = httplib::Error::Success;
    const socket_t sock =
        httplib::detail::create_client_socket(std::string(), address, port, AF_INET, true, prepare, sec, usec,
                                              sec, usec, sec, usec, interfaceName, result);
    error = static_cast<int>(result);
    if (sock == INVALID_SOCKET)
        return ERROR_CONNECT_FAILED;
    socket = sock;
    name = address;
    timeoutMs_ = timeout;
    return 0;
}

int PortNet::Close()
{
    if (socket != 0) {
        httplib::detail::close_socket(socket);
        socket = 0;
    }
    return 0;
}

int PortNet::Write(const void* data, uint16_t length, uint16_t)
{
    if (socket == 0)
        return ERROR_PORT_NOT_OPEN;
    // One send may take fewer bytes than asked; the rest must not be dropped.
    const auto* bytes = static_cast<const char*>(data);
    size_t sent = 0;
    while (sent < length) {
        const ssize_t n = httplib::detail::send_socket(socket, bytes + sent, length - sent, kSendFlags);
        if (n <= 0)
            return -1;
        sent += static_cast<size_t>(n);
    }
    return static_cast<int>(sent);
}

int PortNet::Read(void* buffer, uint16_t length, uint16_t)
{
    if (socket == 0)
        return ERROR_PORT_NOT_OPEN;
    return static_cast<int>(httplib::detail::read_socket(socket, buffer, length, 0));
}

int PortNet::ReadWithin(void* buffer, uint16_t length, uint16_t timeout)
{
    if (socket == 0)
        return ERROR_PORT_NOT_OPEN;
    const int limit = std::min<int>(timeout, timeoutMs_);
    const Clock::time_point start = Clock::now();
    for (;;) {
        pollfd fd{socket, POLLIN, 0};
        const int left = std::max(0, limit - msSince(start));
        const int ready = ::poll(&fd, 1, left);
        if (ready > 0)
            break;
        if (ready == 0 || errno != EINTR)
            return -1;
    }
    return static_cast<int>(httplib::detail::read_socket(socket, buffer, length, 0));
}

PrinterPort::~PrinterPort()
{
    Close();
}

int PrinterPort::Open(PortType type_, const std::string& address_, const std::string& options_)
{
    if (state.load() == PRINTER_STATE_OPENING)
        return ERROR_PORT_OPENING;
    Close();
    state.store(PRINTER_STATE_OPENING);
    if (type_ != PORT_TYPE_NET) {
        // Closed again, so that a later Open with a supported type can go ahead.
        state.store(PRINTER_STATE_CLOSED);
        return ERROR_PORT_TYPE;
    }
    std::unique_ptr<IPort> opened(new PortNet());
    type = type_;
    address = address_;
    options = options_;
    const int result = opened->Open(address, options);
    if (result != 0) {
        opened.reset();
        Close();
        return result;
    }
    port = std::move(opened);
    bytesWritten = bytesRead = 0;
    state.store(PRINTER_STATE_OPEN);
    return 0;
}

int PrinterPort::Close()
{
    if (port) {
        port->Close();
        port.reset();
    }
    state.store(PRINTER_STATE_CLOSED);
    return 0;
}

int PrinterPort::Write(const void* data, uint16_t length, uint16_t timeout)
{
    if (!port)
        return ERROR_PORT_NOT_OPEN;
    const int n = port->Write(data, length, timeout);
    if (n > 0)
        bytesWritten += n;
    return n;
}

int PrinterPort::Read(void* buffer, uint16_t length, uint16_t timeout)
{
    if (!port)
        return ERROR_PORT_NOT_OPEN;
    const int n = port->Read(buffer, length, timeout);
    if (n > 0)
        bytesRead += n;
    return n;
}

int PrinterPort::ReadWithin(void* buffer, uint16_t length, uint16_t timeout)
{
    if (!port)
        return ERROR_PORT_NOT_OPEN;
    const int n = port->ReadWithin(buffer, length, timeout);
    if (n > 0)
        bytesRead += n;
    return n;
}

int Printer::Command(BaseCommand& command, bool clearOnSuccess)
{
    const std::vector<uint8_t> bytes = command.Dump();
    int result = 0;
    if (!bytes.empty())
        result = Write(bytes.data(), static_cast<uint16_t>(bytes.size()), 1000);
    if (result > 0 && clearOnSuccess)
        command.Clear();
    return result;
}

int Printer::CommandWaitReply(BaseCommand& command, void* reply, uint16_t size, uint16_t delay,
                              uint16_t readTimeout, bool clearOnSuccess)
{
    int result = Command(command, clearOnSuccess);
    if (result >= 0) {
        if (delay > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        result = Read(reply, size, readTimeout);
    }
    return result;
}

int Printer::CommandWaitReply(BaseCommand& command, void* reply, uint16_t size, uint16_t delay,
                              uint16_t readTimeout, bool clearOnSuccess, const ReplyComplete& complete)
{
    int result = Command(command, clearOnSuccess);
    if (result < 0)
        return result;
    if (delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    auto* bytes = static_cast<uint8_t*>(reply);
    const Clock::time_point start = Clock::now();
    result = ReadWithin(bytes, size, readTimeout);
    if (result <= 0)
        return result;
    size_t received = static_cast<size_t>(result);
    while (received < size && !(complete && complete(bytes, received))) {
        const int left = readTimeout - msSince(start);
        if (left <= 0)
            break;
        const int n =
            ReadWithin(bytes + received, static_cast<uint16_t>(size - received), static_cast<uint16_t>(left));
        if (n <= 0)
            break;
        received += static_cast<size_t>(n);
    }
    return static_cast<int>(received);
}

} // namespace velpos
