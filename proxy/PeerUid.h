// Who is at the far end of a TCP connection within this machine: the user owning the peer's
// socket, as the kernel (Linux) tells it. The bridges take jobs from CUPS's backends only.
#pragma once

#include <QString>

#include <netinet/in.h>
#include <sys/types.h>

#include <optional>

namespace peeruid
{

// The owner of the open TCP socket (IPv4) whose own end is peer and whose far end is local:
// the other side of a connection this process accepted (or made) on this machine. None when
// no process holds such a socket: an unknown pair, or one closed already (the kernel keeps a
// closed socket a while without its owner, or shows it as root's).
std::optional<uid_t> ofPeer(const sockaddr_in& peer, const sockaddr_in& local);
// The same for the connected socket fd.
std::optional<uid_t> ofConnection(int fd);

// The two ways ofPeer asks, the first that answers: an exact lookup over NETLINK_SOCK_DIAG,
// and a search of a table in the format of /proc/net/tcp.
std::optional<uid_t> viaSockDiag(const sockaddr_in& peer, const sockaddr_in& local);
std::optional<uid_t> viaProcTable(const sockaddr_in& peer, const sockaddr_in& local,
                                  const char* table = "/proc/net/tcp");

// The User of a cups-files.conf (a name or a number): whom the scheduler runs its backends
// as. None when the file cannot be read, names no User, or names an unknown user.
std::optional<uid_t> schedulerUser(const QString& cupsFilesConf);
// Whom this machine's CUPS runs its backends as: its configured User when the configuration
// can be read (from CUPS_SERVERROOT, as libcups takes it, else /etc/cups), else "lp", CUPS's
// default. None when not even lp exists.
std::optional<uid_t> cupsUser();

} // namespace peeruid
