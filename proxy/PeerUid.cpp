#include "proxy/PeerUid.h"

#include <QByteArray>
#include <QFile>
#include <QRegularExpression>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace peeruid
{

namespace
{

// A socket with an owner: one a process holds (the kernel gives closed ones inode 0, and
// those in TIME_WAIT uid 0 as well), and not a listener that the lookup fell back on.
bool held(unsigned state, unsigned long inode)
{
    return inode != 0 && state != TCP_LISTEN && state != TCP_TIME_WAIT && state != TCP_CLOSE;
}

std::optional<uid_t> uidOfName(const QByteArray& name)
{
    const passwd* entry = ::getpwnam(name.constData());
    if (!entry)
        return std::nullopt;
    return entry->pw_uid;
}

} // namespace

std::optional<uid_t> viaSockDiag(const sockaddr_in& peer, const sockaddr_in& local)
{
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return std::nullopt;
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST; // one socket, not a dump
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // The socket looked for is the peer's: its source is the peer's end.
    message.request.id.idiag_sport = peer.sin_port;
    message.request.id.idiag_dport = local.sin_port;
    message.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<uid_t> uid;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel)
        == ssize_t(sizeof message)) {
        // The kernel answers within the send: nothing queued by now means no answer.
        alignas(nlmsghdr) char buffer[8192];
        ssize_t got;
        do {
            got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        int left = int(qMax<ssize_t>(got, 0));
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY)
                break; // an error (no such socket, no diag module) or the end
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                break;
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            if (found->idiag_family == AF_INET && found->id.idiag_src[0] == peer.sin_addr.s_addr
                && found->id.idiag_sport == peer.sin_port && found->id.idiag_dst[0] == local.sin_addr.s_addr
                && found->id.idiag_dport == local.sin_port && held(found->idiag_state, found->idiag_inode))
                uid = found->idiag_uid;
            break;
        }
    }
    ::close(fd);
    return uid;
}

std::optional<uid_t> viaProcTable(const sockaddr_in& peer, const sockaddr_in& local, const char* table)
{
    std::FILE* file = std::fopen(table, "re");
    if (!file)
        return std::nullopt;
    // Addresses as the kernel stores them (network order, printed as one word), ports as numbers.
    const unsigned peerAddress = peer.sin_addr.s_addr;
    const unsigned localAddress = local.sin_addr.s_addr;
    const unsigned peerPort = ntohs(peer.sin_port);
    const unsigned localPort = ntohs(local.sin_port);
    std::optional<uid_t> uid;
    char line[512];
    while (std::fgets(line, sizeof line, file)) {
        unsigned ownAddress, ownPort, farAddress, farPort, state, owner;
        unsigned long inode;
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        if (std::sscanf(line, " %*u: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %u %*d %lu", &ownAddress,
                        &ownPort, &farAddress, &farPort, &state, &owner, &inode)
            != 7)
            continue; // the heading
        if (ownAddress == peerAddress && ownPort == peerPort && farAddress == localAddress && farPort == localPort
            && held(state, inode)) {
            uid = uid_t(owner);
            break;
        }
    }
    std::fclose(file);
    return uid;
}

std::optional<uid_t> ofPeer(const sockaddr_in& peer, const sockaddr_in& local)
{
    // The table, where the netlink family is not there (a kernel without its diag module).
    if (const std::optional<uid_t> uid = viaSockDiag(peer, local))
        return uid;
    return viaProcTable(peer, local);
}

std::optional<uid_t> ofConnection(int fd)
{
    sockaddr_in peer{};
    sockaddr_in local{};
    socklen_t peerLength = sizeof peer;
    socklen_t localLength = sizeof local;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0
        || peer.sin_family != AF_INET || local.sin_family != AF_INET)
        return std::nullopt;
    return ofPeer(peer, local);
}

std::optional<uid_t> schedulerUser(const QString& cupsFilesConf)
{
    QFile file(cupsFilesConf);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    // As cupsd reads it: the directive in any case, the last one counts, a number is a uid.
    static const QRegularExpression directive(QStringLiteral("^\\s*User\\s+(\\S+)\\s*$"),
                                              QRegularExpression::CaseInsensitiveOption);
    QByteArray value;
    while (!file.atEnd()) {
        const QString line = QString::fromLocal8Bit(file.readLine());
        const QRegularExpressionMatch match = directive.match(line);
        if (match.hasMatch())
            value = match.captured(1).toLocal8Bit();
    }
    if (value.isEmpty())
        return std::nullopt;
    bool number = false;
    const uint id = value.toUInt(&number);
    if (number)
        return uid_t(id);
    return uidOfName(value);
}

std::optional<uid_t> cupsUser()
{
    const QByteArray root = qgetenv("CUPS_SERVERROOT");
    const QString folder = root.isEmpty() ? QStringLiteral("/etc/cups") : QFile::decodeName(root);
    if (const std::optional<uid_t> configured = schedulerUser(folder + QStringLiteral("/cups-files.conf")))
        return configured;
    return uidOfName("lp");
}

} // namespace peeruid
