/*
 * Keeps reference-counted UDP sockets shared per local address in g_sockets. create either adds a
 * reference to the socket for an "address:port" key, or opens, binds, makes nonblocking and
 * registers a new one; close drops a reference and deletes the socket at zero. On reads, handleIo
 * calls m_cb, by default handleSocketIo, which reads batches with recvmmsg into m_rxSlots and
 * passes each datagram to the process-wide dispatcher. On writes, queueTo copies small datagrams
 * into m_txBuf and flush sends them with one sendmmsg, either when 16 are queued or when m_txNote
 * fires at the end of the loop's pass. sendto flushes the queue first, then sends directly, or
 * over the raw socket for a TOS.
 */
#include "xplatform/qsipsec/IpsecUdpSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "xplatform/qsipsec/RawSocket.h"
#include "xplatform/qsxp/QSAssert.h"
#include "xplatform/qsxp/QSLog.h"

// Maps a key to an IpsecUdpSocket*; create adds an entry, and close removes it at the last
// reference.
QSHash g_sockets;

namespace {
// One dispatcher for every socket in the process.
IpsecUdpDispatcher s_dispatch = nullptr;

// The bytes are in network order, so a[0] is the first part of the dotted address.
const unsigned char* ipBytes(const sockaddr_in& a) {
    return reinterpret_cast<const unsigned char*>(&a.sin_addr.s_addr);
}
}  // namespace

IpsecUdpSocket::IpsecUdpSocket()
    : m_sock(-1), m_ioHandle(this), m_refs(0), rawSocket(RawSocket::create()), m_cb(handleSocketIo),
      m_tosFallbackLogged(false), m_txBuf(nullptr), m_txCount(0), m_txNote(this) {
    memset(&m_addr, 0, sizeof(m_addr));
    memset(&m_rawAddr, 0, sizeof(m_rawAddr));
}

IpsecUdpSocket::~IpsecUdpSocket() {
    // Queued datagrams are sent before the descriptor closes.
    if (m_sock >= 0) flush();
    // Cancelled before the object goes away, so the pending end-of-pass flush is not delivered to
    // a deleted socket.
    m_txNote.cancel();
    free(m_txBuf);
    if (m_ioHandle.getHandle() != kInvalidHandle) m_ioHandle.unregister();
    if (m_sock >= 0) ::close(m_sock);
    delete rawSocket;
}

void IpsecUdpSocket::makeKey(const sockaddr_in& a, char* out, size_t size) {
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
    snprintf(out, size, "%s:%d", ip, ntohs(a.sin_port));
}

IpsecUdpSocket* IpsecUdpSocket::create(const sockaddr_in& local) {
    char key[32];
    makeKey(local, key, sizeof(key));
    IpsecUdpSocket* s = static_cast<IpsecUdpSocket*>(g_sockets.get(key));
    if (s) {
        QSLOG("ipsec", kQSLogInfo, "Reusing UDP socket %s", key);
        ++s->m_refs;
        return s;
    }
    QSLOG("ipsec", kQSLogInfo, "Creating UDP socket %s", key);
    s = new IpsecUdpSocket;
    // A socket that fails to open is deleted without entering the table; the destructor closes its
    // descriptor if one was made.
    if (!s->open(local)) {
        delete s;
        return nullptr;
    }
    s->m_refs = 1;
    g_sockets.insert(key, s);
    return s;
}

void IpsecUdpSocket::close() {
    QS_ASSERT(m_refs > 0);
    if (--m_refs > 0) return;
    char key[32];
    makeKey(m_addr, key, sizeof(key));
    // Removed only when the entry is this object, so a different socket under the same key stays.
    if (g_sockets.get(key) == this) g_sockets.remove(key);
    // After the last reference is dropped the caller must not touch the socket again.
    delete this;
}

bool IpsecUdpSocket::open(const sockaddr_in& local) {
    m_sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (m_sock < 0) {
        QSLOG("ipsec", kQSLogError, "Failed to create UDP socket %d", errno);
        return false;
    }
    m_addr = local;
    m_addr.sin_family = AF_INET;
    // With IP_PMTUDISC_DONT the kernel does not set DF, so ESP datagrams above the path MTU can be
    // fragmented.
    QSLOG("ipsec", kQSLogInfo, "setting IP_PMTU_DISCOVER (%d)", IP_PMTUDISC_DONT);
    int v = IP_PMTUDISC_DONT;
    if (setsockopt(m_sock, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof(v)) != 0)
        QSLOG("ipsec", kQSLogError, "Failed to set IP_PMTU_DISCOVER (%d)", errno);
    int fl = fcntl(m_sock, F_GETFL);
    // Nonblocking, so that reads and writes from the event loop never wait; any failure here makes
    // create delete the socket.
    if (fl < 0 || fcntl(m_sock, F_SETFL, fl | O_NONBLOCK) != 0) {
        QSLOG("ipsec", kQSLogError, "Failed to fcntl");
        return false;
    }
    if (bind(m_sock, reinterpret_cast<const sockaddr*>(&m_addr), sizeof(m_addr)) != 0) {
        QSLOG("ipsec", kQSLogError, "Failed to bind UDP socket %d", errno);
        return false;
    }
    socklen_t len = sizeof(m_rawAddr);
    // m_rawAddr gets the bound address, including the port the system chose when 0 was asked for.
    if (getsockname(m_sock, reinterpret_cast<sockaddr*>(&m_rawAddr), &len) != 0) {
        QSLOG("ipsec", kQSLogError, "Failed to get socket name %d", errno);
        return false;
    }
    const unsigned char* a = ipBytes(m_rawAddr);
    QSLOG("ipsecd", kQSLogInfo, "New UDP socket: %u.%u.%u.%u:%d", a[0], a[1], a[2], a[3], ntohs(m_rawAddr.sin_port));
    // 16 slots of 2048 bytes, 32768 bytes in all.
    m_txBuf = static_cast<unsigned char*>(malloc(size_t(kBatch) * kTxSlot));
    if (!m_txBuf) return false;
    // Sized once here, so later resizes within 65535 bytes stay inside each slot's capacity.
    for (IpsecPacket& slot : m_rxSlots) slot.resize(kMaxDatagram);
    if (!m_ioHandle.registerFd(m_sock)) return false;
    // Only read events are asked for; writes never wait, and a full send buffer loses packets.
    m_ioHandle.wantEvents(true, false);
    return true;
}

void IpsecUdpSocket::setCallback(IpsecUdpSocketCallback cb) {
    QS_ASSERT(cb != nullptr);
    m_cb = cb;
}

void IpsecUdpSocket::setDispatcher(IpsecUdpDispatcher d) { s_dispatch = d; }

bool IpsecUdpSocket::handleIo(QsIoHandle*) { return m_cb(this); }

bool IpsecUdpSocket::recvfrom(IpsecPacket& pkt, sockaddr_in& from) {
    // Reuses pkt's storage when nobody else holds it; otherwise starts a new one.
    pkt.clear();
    // Sized to the maximum so that the kernel can write any datagram whole.
    pkt.resize(kMaxDatagram);
    socklen_t alen = sizeof(from);
    memset(&from, 0, sizeof(from));
    // MSG_TRUNC: the answer is the datagram's real length, so a cut one is seen.
    ssize_t n = ::recvfrom(m_sock, pkt.mutableData(), kMaxDatagram, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                           &alen);
    if (n < 0) {
        int e = errno;
        pkt.clear();
        // errno is kept across clear so the caller sees the error from recvfrom.
        errno = e;
        return false;
    }
    // With MSG_TRUNC, n is the datagram's full length; anything above 65535 was cut, so it is
    // consumed and dropped.
    if (size_t(n) > kMaxDatagram) {
        pkt.clear();
        QSLOG("ipsec", kQSLogError, "UDP datagram of %d bytes too large, dropped", int(n));
        errno = EMSGSIZE;
        return false;
    }
    pkt.resize(size_t(n));
    return true;
}

bool IpsecUdpSocket::handleSocketIo(IpsecUdpSocket* sock) {
    // A reference of our own keeps the socket alive if a receiver closes it.
    ++sock->m_refs;
    // The headers are rebuilt each round because recvmmsg writes msg_len, msg_flags and
    // msg_namelen.
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    sockaddr_in from[kBatch];
    bool done = false;
    // At most 10 rounds of 16 datagrams (160 per event), so one busy socket cannot hold the loop.
    for (int round = 0; round < kMaxReadsPerEvent && !done; ++round) {
        for (int i = 0; i < kBatch; ++i) {
            IpsecPacket& slot = sock->m_rxSlots[i];
            // Within its capacity unless a receiver kept the last datagram.
            slot.resize(kMaxDatagram);
            iov[i].iov_base = slot.mutableData();
            iov[i].iov_len = kMaxDatagram;
            memset(&msgs[i], 0, sizeof(msgs[i]));
            memset(&from[i], 0, sizeof(from[i]));
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int n = recvmmsg(sock->m_sock, msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            int e = errno;
            // Retrying after EINTR still uses up one of the 10 rounds.
            if (e == EINTR) continue;
            if (e != EAGAIN && e != EWOULDBLOCK) QSLOG("ipsec", kQSLogError, "Error receiving UDP %d", e);
            break;
        }
        for (int i = 0; i < n; ++i) {
            IpsecPacket& slot = sock->m_rxSlots[i];
            // MSG_TRUNC in msg_flags means the datagram was longer than 65535 bytes; it is
            // dropped.
            if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) {
                QSLOG("ipsec", kQSLogError, "UDP datagram of more than %d bytes, dropped", int(kMaxDatagram));
                continue;
            }
            // The slot is trimmed to the datagram's length before dispatch.
            slot.resize(msgs[i].msg_len);
            if (QSLogWouldWrite(kQSLogPara)) {
                const unsigned char* a = ipBytes(from[i]);
                QSLOG("ipsec", kQSLogPara, "Received %d bytes UDP from %u.%u.%u.%u:%d", int(slot.size()), a[0], a[1],
                      a[2], a[3], ntohs(from[i].sin_port));
            }
            if (s_dispatch) s_dispatch(slot, from[i], sock);
            // A count of 1 is this function's own reference only: every user closed the socket
            // during dispatch, so reading stops.
            if (sock->m_refs == 1) {  // every user has let go
                done = true;
                break;
            }
        }
        // Fewer than 16 datagrams means the queue is drained, so no further recvmmsg is needed.
        if (n < kBatch) break;
    }
    // Answers the receivers queued go out with this pass.
    sock->flush();
    // Drops the reference taken on entry; this may delete sock, so nothing follows.
    sock->close();
    return true;
}

bool IpsecUdpSocket::queueTo(const unsigned char* data, size_t len, const sockaddr_in& dst) {
    // A datagram above 2048 bytes, or one with no buffer, goes at once, after the queue so the
    // order holds.
    if (len > size_t(kTxSlot) || !m_txBuf) {
        flush();
        return sendto(data, len, dst, 0);
    }
    if (QSLogWouldWrite(kQSLogPara)) {
        const unsigned char* a = ipBytes(dst);
        QSLOG("ipsec", kQSLogPara, "Sending %d bytes UDP to %u.%u.%u.%u:%d", int(len), a[0], a[1], a[2], a[3],
              ntohs(dst.sin_port));
    }
    // Slot i starts at i*2048 bytes; for example, the third datagram (m_txCount 2) is copied to
    // offset 4096.
    memcpy(m_txBuf + size_t(m_txCount) * kTxSlot, data, len);
    m_txLen[m_txCount] = len;
    m_txDst[m_txCount] = dst;
    // The 16th datagram flushes at once; otherwise the notification is queued only once, so the
    // queue leaves at the end of the loop's pass.
    if (++m_txCount == kBatch)
        flush();
    else if (!m_txNote.isQueued())
        m_txNote.notify();
    return true;
}

void IpsecUdpSocket::flush() {
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    int n = m_txCount;
    // The queue is empty afterwards whatever the outcome; failed datagrams are not retried.
    m_txCount = 0;
    for (int i = 0; i < n; ++i) {
        iov[i].iov_base = m_txBuf + size_t(i) * kTxSlot;
        iov[i].iov_len = m_txLen[i];
        memset(&msgs[i], 0, sizeof(msgs[i]));
        msgs[i].msg_hdr.msg_name = &m_txDst[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(m_txDst[i]);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int sent = 0;
    while (sent < n) {
        // sendmmsg may send fewer than it was asked to; the loop goes on from the first unsent
        // datagram.
        int r = sendmmsg(m_sock, msgs + sent, unsigned(n - sent), 0);
        if (r > 0) {
            sent += r;
            continue;
        }
        // A return of 0 counts as EIO, so the loop still advances.
        int e = r < 0 ? errno : EIO;
        if (e == EINTR) continue;
        // As with sendto: a full queue loses the packets, the path is fine.
        if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS) {
            QSLOG("ipsec", kQSLogWarn, "Error %d sending to sock", e);
        } else {
            QSLOG("ipsec", kQSLogError, "Error %d sending to sock", e);
        }
        // The datagram that failed is dropped; the rest still go.
        ++sent;
    }
}

bool IpsecUdpSocket::handleNotification(QsIoNotification*) {
    // The end-of-pass notification that queueTo arms.
    flush();
    return true;
}

bool IpsecUdpSocket::sendto(const IpsecPacket& pkt, const sockaddr_in& dst, uint8_t tos) {
    return sendto(pkt.data(), pkt.size(), dst, tos);
}

bool IpsecUdpSocket::sendto(const unsigned char* data, size_t len, const sockaddr_in& dst, uint8_t tos) {
    // Queued datagrams go first: ESP sequence numbers and a flow's packets
    // keep their order.
    if (m_txCount > 0) flush();
    // tos 0 never uses the raw path.
    if (tos != 0 && rawSocket) {
        // The raw path uses m_rawAddr, the bound address and port, as its source, so the gateway
        // sees the same port as for UDP.
        if (rawSocket->sendEspPayload(data, len, m_rawAddr, dst, tos)) return true;
        // Only EMSGSIZE falls back to UDP; any other raw failure returns false.
        if (errno != EMSGSIZE) return false;
        // Raw packets are not fragmented: a packet above the route's MTU goes
        // through the UDP socket, which fragments it, without its TOS.
        if (!m_tosFallbackLogged) {
            // The first fallback on a socket is logged as a warning; later ones only at debug
            // level.
            QSLOG("ipsec", kQSLogWarn, "packet of %d bytes too large for the TOS path, sent without TOS", int(len));
            m_tosFallbackLogged = true;
        } else if (QSLogWouldWrite(kQSLogDebug)) {
            QSLOG("ipsec", kQSLogDebug, "packet of %d bytes sent without TOS", int(len));
        }
    }
    if (QSLogWouldWrite(kQSLogPara)) {
        const unsigned char* a = ipBytes(dst);
        QSLOG("ipsec", kQSLogPara, "Sending %d bytes UDP to %u.%u.%u.%u:%d", int(len), a[0], a[1], a[2], a[3],
              ntohs(dst.sin_port));
    }
    ssize_t n = ::sendto(m_sock, data, len, 0, reinterpret_cast<const sockaddr*>(&dst), sizeof(dst));
    // A short write counts as failure, with EIO.
    if (n >= 0 && size_t(n) == len) return true;
    int e = n < 0 ? errno : EIO;
    // Transient errors return true: the packet is lost, but the caller keeps the path.
    if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS) {
        QSLOG("ipsec", kQSLogWarn, "Error %d sending to sock", e);
        return true;
    }
    QSLOG("ipsec", kQSLogError, "Error %d sending to sock", e);
    return false;
}
