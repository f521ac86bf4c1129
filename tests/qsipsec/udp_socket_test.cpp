// The shared ESP UDP socket and the raw TOS path, with real sockets on loopback.
// LABELS: lab
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/ip.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/qsipsec/esp_test_util.h"
#include "xplatform/qsipsec/IpsecUdpSocket.h"
#include "xplatform/qsipsec/RawSocket.h"
#include "xplatform/qsxp/QsIoDispatcher.h"

using namespace esptest;

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    return a;
}

// One received datagram with its sender, copied out of the packet so the checks can run after the
// dispatch pass has returned.
struct Seen {
    Bytes bytes;
    sockaddr_in from;
};
// Filled by collect in arrival order and cleared in each SetUp, so every test starts from an empty
// list.
std::vector<Seen> g_seen;
// Copies the payload bytes into g_seen, so what is recorded does not depend on what later happens
// to pkt.
void collect(IpsecPacket& pkt, const sockaddr_in& from, IpsecUdpSocket*) {
    g_seen.push_back(Seen{Bytes(pkt.data(), pkt.data() + pkt.size()), from});
}

// A plain UDP socket on loopback for the other end.
struct Plain {
    // Binds to port 0, then getsockname reads back the port the system chose into addr; tests send
    // to addr and compare sender ports against it.
    Plain() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(0);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t l = sizeof(addr);
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &l);
    }
    ~Plain() { close(fd); }
    // ASSERT_EQ inside this void member fails the test on a short or failed send, but it only
    // returns from send, not from the test body.
    void send(const sockaddr_in& to, const Bytes& b) {
        ASSERT_EQ(sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
                  ssize_t(b.size()));
    }
    int fd;
    sockaddr_in addr;
};

class UdpSocket : public ::testing::Test {
protected:
    // collect is installed before each test and removed in TearDown, so a later test's socket
    // never pushes into a stale g_seen.
    void SetUp() override {
        g_seen.clear();
        IpsecUdpSocket::setDispatcher(collect);
    }
    void TearDown() override { IpsecUdpSocket::setDispatcher(nullptr); }
    QsIoDispatcher loop;
};

// F_GETFD returns -1 once the descriptor is closed, which tells whether the socket's descriptor
// outlived a close() call.
bool fdOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

}  // namespace

// Both creates use the same requested address, so the second returns the same object with two
// references. Only the last close removes the registry entry and closes the descriptor.
TEST_F(UdpSocket, SharedByLocalAddressAndClosedWithTheLastReference) {
    LogCapture log(kQSLogInfo);
    sockaddr_in local = loopback(0);
    IpsecUdpSocket* a = IpsecUdpSocket::create(local);
    ASSERT_NE(a, nullptr);
    IpsecUdpSocket* b = IpsecUdpSocket::create(local);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->refs(), 2);
    EXPECT_TRUE(log.has("Creating UDP socket 127.0.0.1:0"));
    EXPECT_TRUE(log.has("Reusing UDP socket 127.0.0.1:0"));
    EXPECT_TRUE(log.has("setting IP_PMTU_DISCOVER (0)"));
    // The registry key keeps the requested port 0, while addr() reports the port the system
    // actually bound.
    EXPECT_NE(a->addr().sin_port, 0);  // the system's port
    int fd = a->sock();
    int pmtu = -1;
    socklen_t l = sizeof(pmtu);
    ASSERT_EQ(getsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, &l), 0);
    EXPECT_EQ(pmtu, IP_PMTUDISC_DONT);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);

    // The first close only drops one reference: the descriptor stays open and the entry stays
    // registered to b.
    a->close();
    EXPECT_TRUE(fdOpen(fd));
    EXPECT_EQ(g_sockets.get("127.0.0.1:0"), b);
    b->close();
    EXPECT_EQ(g_sockets.get("127.0.0.1:0"), nullptr);
    EXPECT_FALSE(fdOpen(fd));
}

TEST_F(UdpSocket, BindFailureGivesNoSocket) {
    LogCapture log;
    // The Plain socket already holds the port, so binding the same address fails. No entry is left
    // under that port's key.
    Plain taken;
    IpsecUdpSocket* s = IpsecUdpSocket::create(taken.addr);
    EXPECT_EQ(s, nullptr);
    EXPECT_TRUE(log.has("Failed to bind UDP socket"));
    char key[32];
    snprintf(key, sizeof(key), "127.0.0.1:%d", ntohs(taken.addr.sin_port));
    EXPECT_EQ(g_sockets.get(key), nullptr);
}

TEST_F(UdpSocket, BatchesOfDatagramsPerReadinessEventEachWhole) {
    IpsecUdpSocket* s = IpsecUdpSocket::create(loopback(0));
    ASSERT_NE(s, nullptr);
    Plain peer;
    std::vector<Bytes> sent;
    for (int i = 0; i < 11; i++) {
        // Sizes up to the largest UDP datagram: nothing is cut.
        size_t n = i == 10 ? 65507 : size_t(100 + i * 1000);
        Bytes b(n, (unsigned char)i);
        sent.push_back(b);
        peer.send(s->addr(), b);
    }
    loop.dispatchEvent();
    ASSERT_EQ(g_seen.size(), 11u);
    for (size_t i = 0; i < 11; i++) {
        EXPECT_EQ(g_seen[i].bytes, sent[i]) << i;
        EXPECT_EQ(g_seen[i].from.sin_port, peer.addr.sin_port);
    }
    // One event reads a bounded number of batches; the rest waits for the next.
    g_seen.clear();
    // One readiness event reads at most kMaxReadsPerEvent batches of kBatch datagrams. With
    // bound+3 waiting, the first event delivers exactly bound and the second delivers the last 3.
    const size_t bound = size_t(IpsecUdpSocket::kMaxReadsPerEvent) * IpsecUdpSocket::kBatch;
    for (size_t i = 0; i < bound + 3; i++) peer.send(s->addr(), Bytes(20, (unsigned char)i));
    loop.dispatchEvent();
    EXPECT_EQ(g_seen.size(), bound);
    loop.dispatchEvent();
    EXPECT_EQ(g_seen.size(), bound + 3);
    s->close();
}

TEST_F(UdpSocket, QueuedDatagramsLeaveTogetherInOrder) {
    IpsecUdpSocket* s = IpsecUdpSocket::create(loopback(0));
    ASSERT_NE(s, nullptr);
    Plain peer;
    // Peeks one byte without consuming it. With MSG_DONTWAIT, recv returns -1 when nothing has
    // arrived yet.
    auto pending = [&] {
        char b[1];
        return recv(peer.fd, b, sizeof(b), MSG_DONTWAIT | MSG_PEEK) >= 0;
    };
    // Cases: a partial queue (out at the end of the pass), a full one (out at
    // once) plus one, and one above the slot size behind a queue.
    struct Case {
        const char* what;
        std::vector<size_t> sizes;
        int queuedAfter;
    } cases[] = {
        {"partial", {100, 1400, 20}, 3},
        {"full batch and one", std::vector<size_t>(IpsecUdpSocket::kBatch + 1, 1200), 1},
        {"large behind a queue", {300, IpsecUdpSocket::kTxSlot + 1, 50}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Bytes> sent;
        for (size_t i = 0; i < c.sizes.size(); i++) {
            Bytes b(c.sizes[i], (unsigned char)(i + 1));
            sent.push_back(b);
            ASSERT_TRUE(s->queueTo(b.data(), b.size(), peer.addr));
        }
        EXPECT_EQ(s->queued(), c.queuedAfter);
        // Only when every datagram is still queued can the peer be expected to have received
        // nothing yet.
        if (c.queuedAfter == int(c.sizes.size())) {
            EXPECT_FALSE(pending());
        }
        loop.dispatchEvent();  // the pass's end sends the rest
        EXPECT_EQ(s->queued(), 0);
        // Reading back in send order checks that the flush boundaries never reorder datagrams.
        for (size_t i = 0; i < sent.size(); i++) {
            unsigned char b[70000];
            ssize_t n = recv(peer.fd, b, sizeof(b), MSG_DONTWAIT);
            ASSERT_EQ(n, ssize_t(sent[i].size())) << i;
            EXPECT_EQ(Bytes(b, b + n), sent[i]) << i;
        }
        EXPECT_FALSE(pending());
    }
    s->close();
}

TEST_F(UdpSocket, ReceiverMayKeepTheDatagramBuffer) {
    // A receiver that keeps the buffer gets its own datagram; the next one
    // lands in a new buffer.
    static std::vector<IpsecPacket> kept;
    kept.clear();
    // A captureless lambda can only reach statics, hence the static vector. Copying each packet
    // keeps its buffer, so the second datagram must land in a fresh buffer without changing
    // kept[0].
    IpsecUdpSocket::setDispatcher([](IpsecPacket& p, const sockaddr_in&, IpsecUdpSocket*) { kept.push_back(p); });
    IpsecUdpSocket* s = IpsecUdpSocket::create(loopback(0));
    ASSERT_NE(s, nullptr);
    Plain peer;
    peer.send(s->addr(), Bytes(10, 'a'));
    peer.send(s->addr(), Bytes(20, 'b'));
    loop.dispatchEvent();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(Bytes(kept[0].data(), kept[0].data() + kept[0].size()), Bytes(10, 'a'));
    EXPECT_EQ(Bytes(kept[1].data(), kept[1].data() + kept[1].size()), Bytes(20, 'b'));
    kept.clear();
    s->close();
}

TEST_F(UdpSocket, AReceiverThatClosesTheSocketEndsTheReading) {
    static IpsecUdpSocket* victim;
    static int calls;
    calls = 0;
    // Closing the only reference from inside the first dispatch frees the socket. The read loop
    // must then stop, so the second datagram is never dispatched (calls stays 1) and the registry
    // is empty.
    IpsecUdpSocket::setDispatcher([](IpsecPacket&, const sockaddr_in&, IpsecUdpSocket*) {
        ++calls;
        victim->close();
    });
    victim = IpsecUdpSocket::create(loopback(0));
    ASSERT_NE(victim, nullptr);
    Plain peer;
    peer.send(victim->addr(), Bytes(10, 'a'));
    peer.send(victim->addr(), Bytes(10, 'b'));
    loop.dispatchEvent();  // must not touch the freed socket (ASan)
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(g_sockets.count(), 0);
}

TEST_F(UdpSocket, SendsWithoutTosThroughTheUdpSocket) {
    LogCapture log;
    IpsecUdpSocket* s = IpsecUdpSocket::create(loopback(0));
    ASSERT_NE(s, nullptr);
    Plain peer;
    Bytes b(1234, 7);
    IpsecPacket pkt;
    pkt.append(b.data(), b.size());
    // TOS 0 goes through the bound UDP socket itself, so the peer sees the socket's own port as
    // the source.
    ASSERT_TRUE(s->sendto(pkt, peer.addr, 0));
    unsigned char got[2000];
    sockaddr_in from;
    socklen_t l = sizeof(from);
    ASSERT_EQ(recvfrom(peer.fd, got, sizeof(got), 0, reinterpret_cast<sockaddr*>(&from), &l), ssize_t(b.size()));
    EXPECT_EQ(from.sin_port, s->addr().sin_port);
    EXPECT_TRUE(log.has("Sending 1234 bytes UDP to 127.0.0.1:"));

    // A hard error is reported (and logged), not hidden.
    sockaddr_in nowhere = loopback(0);
    // An invalid address family makes the kernel's sendto fail outright, and sendto must then
    // return false.
    nowhere.sin_family = AF_UNSPEC + 99;
    EXPECT_FALSE(s->sendto(pkt, nowhere, 0));
    EXPECT_TRUE(log.has("sending to sock"));
    s->close();
}

TEST(RawSocketHeaders, LayoutOfTheBuiltHeaders) {
    sockaddr_in src = loopback(40000), dst = loopback(4500);
    dst.sin_addr.s_addr = htonl(0x0a000005);
    unsigned char h[28];
    RawSocket::buildHeaders(h, 100, src, dst, 0x10);
    EXPECT_EQ(tohex(h, 28),
              "4510"      // version 4, 5 words; TOS
              "0080"      // 128 = 20 + 8 + 100
              "00000000"  // id, fragment
              "8011"      // TTL 128, UDP
              "0000"      // checksum left to the kernel
              "7f000001"
              "0a000005"
              "9c40"      // 40000
              "1194"      // 4500
              "006c"      // 108 = 8 + 100
              "0000");    // no UDP checksum
}

namespace {
// Receives one UDP datagram addressed to port with its IP header, through a
// raw socket that sees every UDP packet.
bool captureUdp(int raw, uint16_t port, Bytes& ip) {
    // Polls for up to about 3 seconds of wall time and skips other UDP traffic. Packets under 28
    // bytes cannot hold the IP and UDP headers.
    time_t end = time(nullptr) + 3;
    while (time(nullptr) < end) {
        pollfd p = {raw, POLLIN, 0};
        if (poll(&p, 1, 500) <= 0) continue;
        unsigned char b[70000];
        ssize_t n = recv(raw, b, sizeof(b), 0);
        if (n < 28) continue;
        // IHL is the low nibble of the first byte in 32-bit words; for example, 0x45 gives 5*4=20
        // bytes. The UDP destination port sits 2 bytes into the UDP header and is compared in
        // network order, as sin_port is.
        size_t ihl = size_t(b[0] & 15) * 4;
        uint16_t dport;
        memcpy(&dport, b + ihl + 2, 2);
        if (dport != port) continue;
        ip.assign(b, b + n);
        return true;
    }
    return false;
}
}  // namespace

TEST_F(UdpSocket, NonZeroTosLeavesThroughTheRawPathFromTheBoundAddress) {
    // Creating an IPPROTO_RAW socket needs privilege, so this only probes whether the raw path can
    // work here.
    int probe = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (probe < 0) GTEST_SKIP() << "raw sockets need root";
    close(probe);
    // A raw IPPROTO_UDP socket receives a copy of every UDP packet, including the one this socket
    // sends over loopback.
    int capture = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
    ASSERT_GE(capture, 0);
    LogCapture log;
    IpsecUdpSocket* s = IpsecUdpSocket::create(loopback(0));
    ASSERT_NE(s, nullptr);
    Plain peer;
    Bytes b(300, 0x42);
    ASSERT_TRUE(s->sendto(b.data(), b.size(), peer.addr, 0x10));
    Bytes ip;
    ASSERT_TRUE(captureUdp(capture, peer.addr.sin_port, ip));
    close(capture);
    // These offsets assume the 20-byte header buildHeaders writes: TOS at byte 1, TTL at 8, source
    // address at 12, UDP source port at 20, UDP checksum at 26, payload from 28.
    EXPECT_EQ(ip[1], 0x10);            // TOS
    EXPECT_EQ(ip[8], 128);             // TTL
    EXPECT_EQ(tohex(&ip[12], 4), "7f000001");
    uint16_t sport, check;
    memcpy(&sport, &ip[20], 2);
    memcpy(&check, &ip[26], 2);
    EXPECT_EQ(sport, s->addr().sin_port);  // the UDP socket's own port
    EXPECT_EQ(check, 0);
    EXPECT_EQ(Bytes(ip.begin() + 28, ip.end()), b);
    // And the peer's UDP socket receives it as an ordinary datagram from the flow.
    unsigned char got[400];
    sockaddr_in from;
    socklen_t l = sizeof(from);
    ASSERT_EQ(recvfrom(peer.fd, got, sizeof(got), 0, reinterpret_cast<sockaddr*>(&from), &l), 300);
    EXPECT_EQ(from.sin_port, s->addr().sin_port);
    EXPECT_TRUE(log.has("Raw Socket Send: 300 bytes UDP to 127.0.0.1:"));
    // 328 = 300 payload bytes + 28 header bytes.
    EXPECT_TRUE(log.has("RawSock Sent 328 bytes"));
    s->close();
}

// A datagram sent at once (a keep-alive, a packet with a TOS) must not
// overtake those already queued: ESP sequence numbers arrive in order.
TEST_F(UdpSocket, AnImmediateSendLeavesAfterTheQueue) {
    int probe = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    bool raw = probe >= 0;
    if (raw) close(probe);
    IpsecUdpSocket* s = IpsecUdpSocket::create(loopback(0));
    ASSERT_NE(s, nullptr);
    Plain peer;
    // TOS 0 leaves through the UDP socket and 0x10 through the raw path. Either way, the three
    // queued datagrams must be flushed first, so queued() drops to 0.
    for (uint8_t tos : {uint8_t(0), uint8_t(0x10)}) {
        if (tos && !raw) continue;  // the raw path needs root
        SCOPED_TRACE(int(tos));
        for (unsigned char i = 1; i <= 3; i++) {
            Bytes b(200, i);
            ASSERT_TRUE(s->queueTo(b.data(), b.size(), peer.addr));
        }
        Bytes now(60, 0x77);
        ASSERT_TRUE(s->sendto(now.data(), now.size(), peer.addr, tos));
        EXPECT_EQ(s->queued(), 0);
        for (unsigned char i = 1; i <= 4; i++) {
            unsigned char b[400];
            // Whatever is still queued leaves at the pass's end.
            ssize_t n = recv(peer.fd, b, sizeof(b), MSG_DONTWAIT);
            // Nothing readable yet means the rest still waits for the end of the pass, so one
            // dispatch sends it.
            if (n < 0) {
                loop.dispatchEvent();
                n = recv(peer.fd, b, sizeof(b), MSG_DONTWAIT);
            }
            ASSERT_GT(n, 0);
            // The expected order is 1, 2, 3, then the immediate 0x77 datagram.
            EXPECT_EQ(b[0], i == 4 ? 0x77 : i) << "datagram " << int(i);
        }
    }
    s->close();
    // The skip is reported only after the TOS 0 case has run and been checked.
    if (!raw) GTEST_SKIP() << "the TOS case needs root";
}

TEST_F(UdpSocket, APacketTooLargeForAnyIpPacketIsReportedNotLost) {
    int probe = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (probe < 0) GTEST_SKIP() << "raw sockets need root";
    close(probe);
    LogCapture log;
    IpsecUdpSocket* s = IpsecUdpSocket::create(loopback(0));
    ASSERT_NE(s, nullptr);
    Plain peer;
    // One byte over the raw path's limit: the raw path refuses it and falls back to the UDP
    // socket. That socket rejects it as well with EMSGSIZE, so sendto returns false and nothing is
    // silently dropped.
    Bytes huge(RawSocket::kMaxPayload + 1, 1);
    EXPECT_FALSE(s->sendto(huge.data(), huge.size(), peer.addr, 0x10));
    EXPECT_TRUE(log.has("Payload size value greater than: 65507"));
    EXPECT_TRUE(log.has("too large for the TOS path"));
    EXPECT_TRUE(log.has("Error 90 sending to sock"));  // EMSGSIZE from the UDP socket too
    s->close();
}
