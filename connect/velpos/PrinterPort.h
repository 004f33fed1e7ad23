// The printer library's transport: an abstract port, the TCP client port PortNet, the owner
// of one port with its open state (PrinterPort), and Printer, which sends a command and can
// then wait for and read the reply. Everything blocks the calling thread; nothing logs.
#pragma once

#include "velpos/BaseCommand.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velpos
{

// Errors of the port operations.
constexpr int ERROR_PORT_OPENING = -985;   // the port is in the middle of opening
constexpr int ERROR_PORT_NOT_OPEN = -991;  // no connection
constexpr int ERROR_CONNECT_FAILED = -996; // refused, unreachable or timed out
constexpr int ERROR_PORT_TYPE = -998;      // the port type is not supported

enum PortType : int
{
    PORT_TYPE_NET = 3,
};

enum PrinterState : int
{
    PRINTER_STATE_CLOSED = 0,
    PRINTER_STATE_OPENING = 1,
    PRINTER_STATE_OPEN = 2,
};

class IPort
{
public:
    virtual ~IPort() = default;
    virtual int Open(const std::string& address, const std::string& options) = 0;
    virtual int Close() = 0;
    // All length bytes, or -1 when the connection fails first; ERROR_PORT_NOT_OPEN.
    virtual int Write(const void* data, uint16_t length, uint16_t timeout) = 0;
    // What has arrived, up to length, waiting for the first byte at most the port's own
    // receive time-out; 0 when the peer closed, -1 on an error or time-out; ERROR_PORT_NOT_OPEN.
    virtual int Read(void* buffer, uint16_t length, uint16_t timeout) = 0;
    virtual intptr_t Handle() = 0;
    virtual PortType Type() = 0;
    // As Read, waiting for the first byte at most timeout ms (never longer than Read would).
    virtual int ReadWithin(void* buffer, uint16_t length, uint16_t timeout) = 0;

    std::string name; // the address connected to; empty until an open succeeds
};

// A TCP client connection over cpp-httplib's client sockets. Options: "port" (9100) and
// "timeout" in ms (9000), used for connecting, sending and receiving alike.
class PortNet : public IPort
{
public:
    ~PortNet() override;
    // 0, or ERROR_CONNECT_FAILED.
    int Open(const std::string& address, const std::string& options) override;
    int Close() override;
    int Write(const void* data, uint16_t length, uint16_t timeout) override;
    int Read(void* buffer, uint16_t length, uint16_t timeout) override;
    intptr_t Handle() override { return 0; }
    PortType Type() override { return PORT_TYPE_NET; }
    int ReadWithin(void* buffer, uint16_t length, uint16_t timeout) override;

    int socket = 0;
    std::string interfaceName;              // local interface to bind to; none
    int error = 0;                          // the client socket's error of the last open
    std::function<void(int)> socketOptions; // run on the new socket before connecting

private:
    int timeoutMs_ = 0;
};

// Owns one port at a time.
class PrinterPort
{
public:
    virtual ~PrinterPort();
    // Replaces any open connection. 0, ERROR_PORT_OPENING, ERROR_PORT_TYPE or the port's error.
    int Open(PortType type, const std::string& address, const std::string& options);
    int Close();
    int Write(const void* data, uint16_t length, uint16_t timeout);
    int Read(void* buffer, uint16_t length, uint16_t timeout);
    int ReadWithin(void* buffer, uint16_t length, uint16_t timeout);

    PortType type = PORT_TYPE_NET;
    std::string address;
    std::string options;
    std::unique_ptr<IPort> port;
    std::atomic<PrinterState> state{PRINTER_STATE_CLOSED};
    int bytesWritten = 0;
    int bytesRead = 0;
};

// Whether the bytes received so far make a whole reply.
using ReplyComplete = std::function<bool(const uint8_t* data, size_t size)>;

class Printer : public PrinterPort
{
public:
    ~Printer() override = default;

    // Sends the command's bytes: their count, 0 for an empty command, or an error. With
    // clearOnSuccess the command is emptied once it went out.
    int Command(BaseCommand& command, bool clearOnSuccess);
    // Command, then (unless it failed) a pause of delay ms and one Read.
    int CommandWaitReply(BaseCommand& command, void* reply, uint16_t size, uint16_t delay,
                         uint16_t readTimeout, bool clearOnSuccess);
    // As CommandWaitReply, but reads on until complete() accepts the bytes received, the buffer
    // is full, the printer closes or fails, or readTimeout ms have passed since reading began.
    // The result is the count of bytes received when any were, else the first Read's result.
    int CommandWaitReply(BaseCommand& command, void* reply, uint16_t size, uint16_t delay,
                         uint16_t readTimeout, bool clearOnSuccess, const ReplyComplete& complete);
};

} // namespace velpos
