/*
 * Sends UDP datagrams through a raw IPv4 socket, writing the 20-byte IP header and 8-byte UDP
 * header by hand so that each datagram carries a chosen TOS. create hands out the variant that
 * keeps a single descriptor and puts the TOS into each header; the other variant keeps one
 * descriptor per TOS value with IP_TOS set on it. sendEspPayload asks the variant for a descriptor
 * through getSocket, builds the headers and passes headers and payload to one sendmsg call.
 * Descriptors are made lazily by CreateRawSocket and closed by the destructors.
 */
#include "xplatform/qsipsec/RawSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "xplatform/qsxp/QSByteReader.h"
#include "xplatform/qsxp/QSLog.h"

namespace {
const unsigned char* bytesOf(const void* p) { return static_cast<const unsigned char*>(p); }
}  // namespace

RawSocket* RawSocket::create() { return new RawSocketWithIpHdrTos; }

int RawSocket::CreateRawSocket() {
    // SOCK_CLOEXEC keeps the descriptor out of child processes; on any later failure here the
    // descriptor is closed before -1 is answered, so nothing leaks.
    int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0) {
        QSLOG("ipsecd", kQSLogError, "raw socket create failed with errno: %d!", errno);
        return -1;
    }
    int on = 1;
    // With IP_HDRINCL the kernel sends the 28 bytes from buildHeaders as the packet's own headers
    // instead of adding its own.
    if (setsockopt(fd, IPPROTO_IP, IP_HDRINCL, &on, sizeof(on)) != 0) {
        QSLOG("ipsecd", kQSLogError, "setsockopt for HDRINCL failed with errno: %d", errno);
        close(fd);
        return -1;
    }
    int fl = fcntl(fd, F_GETFL);
    // Non-blocking, so a full send buffer ends sendmsg with EAGAIN rather than stalling the
    // caller.
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
        QSLOG("ipsecd", kQSLogError, "Failed SETFL for NONBLOCK, errno: %d", errno);
        close(fd);
        return -1;
    }
    return fd;
}

void RawSocket::buildHeaders(unsigned char out[28], size_t payloadLen, const sockaddr_in& src,
                             const sockaddr_in& dst, uint8_t tos) {
    QSByteWriter w(out, 28);
    // Version 4 with a header length of 5 words (20 bytes, no options).
    w.u8(0x45);
    w.u8(tos);
    // Example: a 100-byte payload gives an IP total length of 128 and a UDP length of 108.
    // kMaxPayload keeps 28 + len within 65535, so the casts cannot wrap for any length that
    // sendEspPayload accepts.
    w.be16(uint16_t(20 + 8 + payloadLen));
    w.be16(0);  // id: chosen by the kernel
    w.be16(0);  // no flags, offset 0
    w.u8(128);
    w.u8(IPPROTO_UDP);
    w.be16(0);  // checksum: left to the kernel
    // Addresses and ports are copied as stored in sockaddr_in, which is already network order, so
    // they are not byte-swapped.
    w.bytes(&src.sin_addr.s_addr, 4);
    w.bytes(&dst.sin_addr.s_addr, 4);
    w.bytes(&src.sin_port, 2);
    w.bytes(&dst.sin_port, 2);
    w.be16(uint16_t(8 + payloadLen));
    w.be16(0);  // no UDP checksum
}

bool RawSocket::sendEspPayload(const unsigned char* payload, size_t len, const sockaddr_in& src,
                               const sockaddr_in& dst, uint8_t tos) {
    int fd = getSocket(tos);
    if (fd < 0) {
        QSLOG("ipsecd", kQSLogError, "Raw Socket create failed for tos : 0x%2x", tos);
        return false;
    }
    // The size check comes after getSocket, so an oversized payload can still trigger creation of
    // a descriptor.
    if (len > kMaxPayload) {
        QSLOG("ipsecd", kQSLogError, "Payload size value greater than: %d", int(kMaxPayload));
        errno = EMSGSIZE;
        return false;
    }
    // Headers and payload go out as one datagram without copying the payload.
    unsigned char hdr[28];
    buildHeaders(hdr, len, src, dst, tos);
    iovec iov[2];
    iov[0].iov_base = hdr;
    iov[0].iov_len = sizeof(hdr);
    iov[1].iov_base = const_cast<unsigned char*>(payload);
    iov[1].iov_len = len;
    sockaddr_in to = dst;
    msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = &to;
    msg.msg_namelen = sizeof(to);
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    if (QSLogWouldWrite(kQSLogPara)) {
        const unsigned char* a = bytesOf(&dst.sin_addr.s_addr);
        QSLOG("ipsecd", kQSLogPara, "Raw Socket Send: %d bytes UDP to %u.%u.%u.%u:%d (tos %d)", int(len), a[0], a[1],
              a[2], a[3], ntohs(dst.sin_port), tos);
        QSLOG("ipsecd", kQSLogPara, "Sending Packet of size : %d", int(sizeof(hdr) + len));
    }
    ssize_t n = sendmsg(fd, &msg, 0);
    // A short write counts as a failure and is reported as EIO.
    if (n >= 0 && size_t(n) == sizeof(hdr) + len) {
        if (QSLogWouldWrite(kQSLogPara)) QSLOG("ipsecd", kQSLogPara, "RawSock Sent %d bytes", int(n));
        return true;
    }
    int e = n < 0 ? errno : EIO;
    // A full send buffer or an interrupted call still answers true: the datagram is dropped, not
    // queued or retried.
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) {
        QSLOG("ipsecd", kQSLogWarn, "RawSock sendto QSEWOULDBLOCK/QSEINTR, error %d", e);
        return true;
    }
    QSLOG("ipsecd", kQSLogError, "RawSock sendto failed, error %d", e);
    errno = e;
    return false;
}

RawSocketWithIpHdrTos::~RawSocketWithIpHdrTos() {
    if (fd >= 0) close(fd);
}

int RawSocketWithIpHdrTos::getSocket(uint8_t) {
    // Created at first use; after a failure the next send tries again.
    if (fd < 0) fd = CreateRawSocket();
    return fd;
}

RawSocketWithSockOpt::RawSocketWithSockOpt() {
    for (int& f : fds) f = -1;
}

RawSocketWithSockOpt::~RawSocketWithSockOpt() {
    for (int f : fds)
        if (f >= 0) close(f);
}

int RawSocketWithSockOpt::getSocket(uint8_t tos) {
    // The table has 255 slots (0 to 254), so TOS 255 has no slot and always answers -1.
    if (tos >= 255) return -1;
    if (fds[tos] >= 0) return fds[tos];
    int fd = CreateRawSocket();
    if (fd < 0) return -1;
    int v = tos;
    // On failure the new descriptor is closed and the slot stays -1, so the next call for this TOS
    // tries again.
    if (setsockopt(fd, IPPROTO_IP, IP_TOS, &v, sizeof(v)) != 0) {
        QSLOG("ipsecd", kQSLogError, "setsockopt failed for tos with errno: %d", errno);
        close(fd);
        return -1;
    }
    QSLOG("ipsecd", kQSLogDebug, "New Raw Socket: %d (tos %u)", fd, unsigned(tos));
    fds[tos] = fd;
    return fd;
}
