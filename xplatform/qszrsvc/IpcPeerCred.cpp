/*
 * Finds the socket at the other end of a connected TCP socket by asking the kernel's sock_diag
 * netlink interface for the socket whose source is our peer address and whose destination is our
 * own address. It reports that socket's owner uid, inode and TCP state. IpcPeerSocketOwner adds a
 * liveness test on top of IpcPeerSocketInfo. Each query opens and closes its own netlink socket,
 * keeps errno across the close and waits at most two seconds for the kernel's reply.
 */
#include "xplatform/qszrsvc/IpcPeerCred.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The netlink header and the v2 diag request travel together as one datagram, and nlmsg_len covers
// both.
struct DiagRequest {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
};

// Ports and addresses are copied as stored, in network byte order. Any family other than AF_INET
// is read as IPv6, since the caller lets only those two through.
void fillId(inet_diag_sockid& id, const sockaddr_storage& src, const sockaddr_storage& dst) {
    if (src.ss_family == AF_INET) {
        const sockaddr_in& s = reinterpret_cast<const sockaddr_in&>(src);
        const sockaddr_in& d = reinterpret_cast<const sockaddr_in&>(dst);
        id.idiag_sport = s.sin_port;
        id.idiag_dport = d.sin_port;
        memcpy(id.idiag_src, &s.sin_addr, 4);
        memcpy(id.idiag_dst, &d.sin_addr, 4);
    } else {
        const sockaddr_in6& s = reinterpret_cast<const sockaddr_in6&>(src);
        const sockaddr_in6& d = reinterpret_cast<const sockaddr_in6&>(dst);
        id.idiag_sport = s.sin6_port;
        id.idiag_dport = d.sin6_port;
        memcpy(id.idiag_src, &s.sin6_addr, 16);
        memcpy(id.idiag_dst, &d.sin6_addr, 16);
    }
    id.idiag_if = 0;
    // With no cookie, the kernel matches the socket by its ports and addresses alone.
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
}

}  // namespace

bool IpcPeerSocket::live() const { return inode != 0 && state == TCP_ESTABLISHED; }

bool IpcPeerSocketInfo(int sock, IpcPeerSocket* out) {
    sockaddr_storage local, peer;
    socklen_t ll = sizeof(local), pl = sizeof(peer);
    memset(&local, 0, sizeof(local));
    memset(&peer, 0, sizeof(peer));
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
        getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
        return false;
    // Both ends must have the same family, and it must be IPv4 or IPv6; otherwise errno is set to
    // EAFNOSUPPORT.
    if (local.ss_family != peer.ss_family || (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
        errno = EAFNOSUPPORT;
        return false;
    }
    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return false;
    DiagRequest r;
    memset(&r, 0, sizeof(r));
    r.nlh.nlmsg_len = sizeof(r);
    r.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    r.nlh.nlmsg_flags = NLM_F_REQUEST;
    r.nlh.nlmsg_seq = 1;
    r.req.sdiag_family = uint8_t(local.ss_family);
    r.req.sdiag_protocol = IPPROTO_TCP;
    // All states are asked for, so an orphaned or TIME_WAIT socket is still reported and live()
    // can reject it.
    r.req.idiag_states = ~0u;
    // The peer's socket: its source is our peer address, its destination us.
    fillId(r.req.id, peer, local);
    sockaddr_nl kernel;
    memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    bool ok = false;
    if (sendto(nl, &r, sizeof(r), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) == ssize_t(sizeof(r))) {
        alignas(nlmsghdr) char buf[8192];
        pollfd pfd = {nl, POLLIN, 0};
        // The kernel answers at once; the bound only guards against a lost reply.
        if (poll(&pfd, 1, 2000) == 1) {
            sockaddr_nl from;
            socklen_t fl = sizeof(from);
            ssize_t n = recvfrom(nl, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
            // Only messages from the kernel, which has netlink port 0, are read; an empty read or
            // another sender gives EPROTO.
            if (n > 0 && fl == sizeof(from) && from.nl_pid == 0) {
                for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, size_t(n)); h = NLMSG_NEXT(h, n)) {
                    if (h->nlmsg_type == NLMSG_ERROR) {
                        const nlmsgerr* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                        // The kernel's error is negative and becomes errno. A truncated error
                        // message, or one carrying 0, gives EPROTO.
                        errno = h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && e->error ? -e->error : EPROTO;
                        break;
                    }
                    // Other message types, and diag messages too short to hold inet_diag_msg, are
                    // skipped; the first full one decides.
                    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                        continue;
                    const inet_diag_msg* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                    out->uid = uid_t(m->idiag_uid);
                    out->inode = m->idiag_inode;
                    out->state = m->idiag_state;
                    ok = true;
                    break;
                }
            } else if (n >= 0) {
                errno = EPROTO;
            }
        } else {
            errno = ETIMEDOUT;
        }
    }
    // Saved so that close cannot overwrite the reason for a failure.
    int saved = errno;
    close(nl);
    errno = saved;
    return ok;
}

bool IpcPeerSocketOwner(int sock, uid_t* uid) {
    IpcPeerSocket peer;
    if (!IpcPeerSocketInfo(sock, &peer)) return false;
    // A socket with no inode, or one not in the established state, reports a uid that is not its
    // real owner.
    if (!peer.live()) {
        errno = ENOTCONN;
        return false;
    }
    *uid = peer.uid;
    return true;
}
