#include "xplatform/qsipsec/IpsecUdpSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "xplatform/qsipsec/RawSocket.h"
#include "xplatform/qsxp/QSAssert.h"
#include "xplatform/qsxp/QSLog.h"

QSHash g_sockets;

namespace {
IpsecUdpDispatcher s_dispatch = nullptr;

const unsigned char* ipBytes(const sockaddr_in& a) {
    return reinterpret_cast<const unsigned char*>(&a.sin_addr.s_addr);
}
}  // namespace

IpsecUdpSocket::IpsecUdpSocket()
    : m_sock(-1), m_ioHandle(this), m_refs(0), rawSocket(RawSocket::create()), m_cb(handleSocketIo),
      m_tosFallbackLogged(false) {
    memset(&m_addr, 0, sizeof(m_addr));
    memset(&m_rawAddr, 0, sizeof(m_rawAddr));
}

IpsecUdpSocket::~IpsecUdpSocket() {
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
    if (g_sockets.get(key) == this) g_sockets.remove(key);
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
    QSLOG("ipsec", kQSLogInfo, "setting IP_PMTU_DISCOVER (%d)", IP_PMTUDISC_DONT);
    int v = IP_PMTUDISC_DONT;
    if (setsockopt(m_sock, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof(v)) != 0)
        QSLOG("ipsec", kQSLogError, "Failed to set IP_PMTU_DISCOVER (%d)", errno);
    int fl = fcntl(m_sock, F_GETFL);
    if (fl < 0 || fcntl(m_sock, F_SETFL, fl | O_NONBLOCK) != 0) {
        QSLOG("ipsec", kQSLogError, "Failed to fcntl");
        return false;
    }
    if (bind(m_sock, reinterpret_cast<const sockaddr*>(&m_addr), sizeof(m_addr)) != 0) {
        QSLOG("ipsec", kQSLogError, "Failed to bind UDP socket %d", errno);
        return false;
    }
    socklen_t len = sizeof(m_rawAddr);
    if (getsockname(m_sock, reinterpret_cast<sockaddr*>(&m_rawAddr), &len) != 0) {
        QSLOG("ipsec", kQSLogError, "Failed to get socket name %d", errno);
        return false;
    }
    const unsigned char* a = ipBytes(m_rawAddr);
    QSLOG("ipsecd", kQSLogInfo, "New UDP socket: %u.%u.%u.%u:%d", a[0], a[1], a[2], a[3], ntohs(m_rawAddr.sin_port));
    if (!m_ioHandle.registerFd(m_sock)) return false;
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
    pkt.resize(kMaxDatagram);
    socklen_t alen = sizeof(from);
    memset(&from, 0, sizeof(from));
    // MSG_TRUNC: the answer is the datagram's real length, so a cut one is seen.
    ssize_t n = ::recvfrom(m_sock, pkt.mutableData(), kMaxDatagram, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                           &alen);
    if (n < 0) {
        int e = errno;
        pkt.clear();
        errno = e;
        return false;
    }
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
    for (int i = 0; i < kMaxReadsPerEvent; ++i) {
        sockaddr_in from;
        if (!sock->recvfrom(sock->m_rxBuf, from)) {
            int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK) break;
            if (e == EMSGSIZE || e == EINTR) continue;
            QSLOG("ipsec", kQSLogError, "Error receiving UDP %d", e);
            break;
        }
        if (QSLogWouldWrite(kQSLogPara)) {
            const unsigned char* a = ipBytes(from);
            QSLOG("ipsec", kQSLogPara, "Received %d bytes UDP from %u.%u.%u.%u:%d", int(sock->m_rxBuf.size()), a[0],
                  a[1], a[2], a[3], ntohs(from.sin_port));
        }
        if (s_dispatch) s_dispatch(sock->m_rxBuf, from, sock);
        if (sock->m_refs == 1) break;  // every user has let go
    }
    sock->close();
    return true;
}

bool IpsecUdpSocket::sendto(const IpsecPacket& pkt, const sockaddr_in& dst, uint8_t tos) {
    return sendto(pkt.data(), pkt.size(), dst, tos);
}

bool IpsecUdpSocket::sendto(const unsigned char* data, size_t len, const sockaddr_in& dst, uint8_t tos) {
    if (tos != 0 && rawSocket) {
        if (rawSocket->sendEspPayload(data, len, m_rawAddr, dst, tos)) return true;
        if (errno != EMSGSIZE) return false;
        // Raw packets are not fragmented: a packet above the route's MTU goes
        // through the UDP socket, which fragments it, without its TOS.
        if (!m_tosFallbackLogged) {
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
    if (n >= 0 && size_t(n) == len) return true;
    int e = n < 0 ? errno : EIO;
    if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS) {
        QSLOG("ipsec", kQSLogWarn, "Error %d sending to sock", e);
        return true;
    }
    QSLOG("ipsec", kQSLogError, "Error %d sending to sock", e);
    return false;
}
