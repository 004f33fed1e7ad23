// Listening TCP sockets for the bridges, and the check that a bridge could listen on a port.
#pragma once

#include <QString>

#include <netinet/in.h>

namespace loopback
{

// Address every bridge listens on: the jobs come from this machine's CUPS only.
extern const char Address[];

// A non-blocking listening socket on address:port with SO_REUSEADDR (closed connections in
// TIME_WAIT do not hold the port) and, when receiveBuffer > 0, that receive buffer, set before
// listen so that every accepted client has it from its first byte. -1 on failure, with the
// reason in *reason when given.
int listenTcp(in_addr_t address, quint16 port, int receiveBuffer, int backlog, QString* reason = nullptr);

// A listener on Address (127.0.0.1).
int listenLoopback(quint16 port, int receiveBuffer, int backlog, QString* reason = nullptr);

// Whether a bridge could listen on the port now: both 127.0.0.1 and the IPv4 any-address must
// be free, since a listener on either keeps the other from binding.
bool portFree(quint16 port);

} // namespace loopback
