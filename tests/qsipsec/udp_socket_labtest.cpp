// The raw TOS path against a small MTU, in a private network namespace of
// this test process (its own loopback, MTU 1500); the host is not touched.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/qsipsec/esp_test_util.h"
#include "xplatform/qsipsec/IpsecUdpSocket.h"
#include "xplatform/qsxp/QsIoDispatcher.h"

using namespace esptest;

namespace {

bool privateLoopback(int mtu) {
    if (unshare(CLONE_NEWNET) != 0) return false;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.ifr_name, "lo");
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    ifr.ifr_mtu = mtu;
    ok = ok && ioctl(fd, SIOCSIFMTU, &ifr) == 0;
    close(fd);
    return ok;
}

sockaddr_in loopback(int port) {
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    return a;
}

// Receives one datagram with its TOS.
bool receive(int fd, Bytes& data, int& tos) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 3000) <= 0) return false;
    unsigned char buf[70000];
    char ctl[256];
    iovec iov = {buf, sizeof(buf)};
    msghdr m;
    memset(&m, 0, sizeof(m));
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof(ctl);
    ssize_t n = recvmsg(fd, &m, 0);
    if (n < 0) return false;
    data.assign(buf, buf + n);
    tos = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) tos = *CMSG_DATA(c);
    return true;
}

}  // namespace

TEST(UdpSocketLab, PacketsAboveTheMtuLeaveWithoutTosInsteadOfBeingLost) {
    ASSERT_TRUE(privateLoopback(1500)) << "needs root: a private network namespace";
    QsIoDispatcher loop;
    LogCapture log;
    IpsecUdpSocket* s = IpsecUdpSocket::create(loopback(0));
    ASSERT_NE(s, nullptr);
    int peer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in pa = loopback(0);
    ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&pa), sizeof(pa)), 0);
    socklen_t l = sizeof(pa);
    getsockname(peer, reinterpret_cast<sockaddr*>(&pa), &l);
    int on = 1;
    setsockopt(peer, IPPROTO_IP, IP_RECVTOS, &on, sizeof(on));

    // Fits the MTU: the raw path, with the TOS.
    Bytes small(1000, 1);
    ASSERT_TRUE(s->sendto(small.data(), small.size(), pa, 0x28));
    Bytes got;
    int tos = -1;
    ASSERT_TRUE(receive(peer, got, tos));
    EXPECT_EQ(got, small);
    EXPECT_EQ(tos, 0x28);
    EXPECT_FALSE(log.has("too large for the TOS path"));

    // Above the MTU: raw packets are not fragmented, so it goes through the
    // UDP socket (fragmented) without its TOS, and says so once.
    for (int i = 0; i < 2; i++) {
        Bytes big(3000, (unsigned char)(2 + i));
        ASSERT_TRUE(s->sendto(big.data(), big.size(), pa, 0x28));
        ASSERT_TRUE(receive(peer, got, tos));
        EXPECT_EQ(got, big);
        EXPECT_EQ(tos, 0);
    }
    EXPECT_EQ(log.count("too large for the TOS path"), 1);
    close(peer);
    s->close();
}
