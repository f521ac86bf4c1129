// TIMEOUT: 720
// A real tun device in the lab's client: opened, configured through ifconfig
// or ip, carrying packets both ways, and gone again at close.
#include "tests/lab/Lab.h"
#include "tests/qszrsvc/AdapterTestSupport.h"

#include <sys/mount.h>
#include <sys/socket.h>

#include "xplatform/qszrsvc/Adapter.h"
#include "xplatform/qszrsvc/ZrSysPaths.h"

using namespace adtest;

namespace {

// The client's state, read from inside a child that holds the device open.
lab::Snapshot snapHere() {
    std::string out;
    // Runs the lab script's "_snap" mode with a 30-second limit; a non-zero exit yields a default
    // Snapshot instead of parsing partial output.
    if (lab::runCapture({"/usr/bin/python3", lab::Lab::script(), "_snap"}, &out, 30) != 0) return lab::Snapshot();
    return lab::parseSnapshot(out);
}

int ipCmd(const std::vector<std::string>& args) {
    // The ip binary's path is fixed here and not taken from ZrSysPaths, so the test's own commands
    // work even when a case points the adapter's ip elsewhere; output is discarded and the exit
    // status returned.
    std::vector<std::string> argv = {"/sbin/ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return lab::runCapture(argv, nullptr, 20);
}

// Bounds a run of the event loop.
struct Guard : QsIoHandler {
    // The timer is armed in the constructor, so the bound starts when the Guard is built;
    // handleTimer only sets fired, which loopUntil polls between dispatches.
    QsIoTimer timer{this};
    bool fired = false;
    explicit Guard(int seconds) { timer.setTimer(seconds); }
    bool handleTimer(QsIoTimer*) override {
        fired = true;
        return true;
    }
};

// Runs the loop until done() or the guard fires.
template <class F>
bool loopUntil(QsIoDispatcher& d, F done, int seconds = 5) {
    // The guard's timer is itself an event, so dispatchEvent cannot wait past the bound; the
    // result re-checks done(), so expiry alone returns false.
    Guard g(seconds);
    while (!done() && !g.fired) d.dispatchEvent();
    return done();
}

int udpSocket(const char* bindAddr, uint16_t port = 0) {
    // Binding to port 0 lets the kernel choose a port; a socket() or bind() failure returns -1,
    // with the socket closed in the bind case.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, bindAddr, &a.sin_addr);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t portOf(int fd) {
    // Reads back the port the kernel chose when udpSocket bound to port 0.
    sockaddr_in a;
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

bool sendUdp(int fd, const char* dst, uint16_t port, const std::string& payload) {
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, dst, &a.sin_addr);
    // True only if the whole payload left as one datagram.
    return sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)) ==
           ssize_t(payload.size());
}

std::string recvUdp(int fd, int ms = 2000) {
    pollfd p = {fd, POLLIN, 0};
    // Returns "" on timeout, error or an empty datagram alike; the 70000-byte buffer holds any
    // datagram that fits an IPv4 total length of at most 65535.
    if (poll(&p, 1, ms) != 1) return "";
    char buf[70000];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

// 28 is a 20-byte IPv4 header without options plus the 8-byte UDP header; anything shorter gives
// "".
std::string payloadOf(const std::string& pkt) { return pkt.size() >= 28 ? pkt.substr(28) : ""; }

class AdapterLab : public ::testing::Test {
protected:
    // One Lab for the whole process, shared by every test in the fixture.
    static lab::Lab& theLab() {
        static lab::Lab l;
        return l;
    }
    void SetUp() override {
        // Each test must start with a usable snapshot and no tun section, so a device left by an
        // earlier run fails here rather than being mistaken for this test's.
        LAB_UP_OR_SKIP(theLab());
        before = theLab().snapshot();
        ASSERT_TRUE(before.ok);
        ASSERT_TRUE(before.section("tun").empty()) << before.text();
    }
    void TearDown() override {
        // The whole client state must match the start: a leftover device, route or resolv.conf
        // change fails the test that caused it.
        if (!theLab().isUp()) return;
        lab::Snapshot after = theLab().snapshot();
        EXPECT_TRUE(before == after) << before.diff(after);
    }
    lab::Lab& l() { return theLab(); }
    lab::Snapshot before;
};

// gwMtu -1 leaves the gateway MTU out of the configuration, pathMtu is what the fake session
// reports, expectMtu is the interface's MTU and expectReported the value sent to the gateway.
struct ConfigCase {
    const char* name;
    bool useIfconfig;
    const char* mask;
    int64_t gwMtu;
    uint32_t pathMtu;
    uint32_t expectMtu;
    uint32_t expectReported;
    const char* expectAddr;
};

TEST_F(AdapterLab, OpenConfigureAndCloseThroughBothCommandBranches) {
    // Worked case four: no mask gives /32, a gateway MTU of 500 is raised to 576 by parsing, a
    // path MTU of 1500 gives a client MTU of 1400, so the interface gets the smaller 576 while
    // 1400 is reported; case three falls back to 1400 for the gateway and 1300 for the client, so
    // both are 1300.
    const ConfigCase cases[] = {
        {"ifconfig with netmask", true, "255.255.255.0", 1400, 1500, 1400, 1400, "10.200.0.2/24"},
        {"ip with netmask", false, "255.255.255.0", 1400, 1500, 1400, 1400, "10.200.0.2/24"},
        {"ifconfig, no netmask, no gateway MTU, no path MTU", true, nullptr, -1, 0, 1300, 1300, "10.200.0.2/32"},
        {"ip, no netmask, gateway MTU 500", false, nullptr, 500, 1500, 576, 1400, "10.200.0.2/32"},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.name);
        lab::Snapshot ref = before;
        ASSERT_CLIENT_RC(0, [&] {
            ZrSysPaths p = ZrDefaultSysPaths();
            // A missing ifconfig makes the adapter take the ip command branch.
            if (!c.useIfconfig) p.ifconfig = "/nonexistent/ifconfig";
            ZrSetSysPaths(p);
            QsIoDispatcher loop;
            FakeSession s;
            s.mtu = c.pathMtu;
            Adapter dev(s.handle());
            // getThis exposes the AdapterBase behind the facade for fd, registration and address
            // checks.
            AdapterBase* a = dev.getThis();
            EXPECT_TRUE(dev.open());
            std::string name = dev.getTunIfname().c_str();
            EXPECT_EQ(0u, name.compare(0, 3, "tun")) << name;
            EXPECT_GE(a->fd(), 0);
            // The device is read by the event loop only after configure succeeds, not at open.
            EXPECT_FALSE(a->isRegistered());
            CfgSpec spec;
            spec.mask = c.mask;
            spec.gwMtu = c.gwMtu;
            spec.dns = {addr4("10.9.0.53")};
            EXPECT_TRUE(dev.configure(buildConfig(spec)));
            EXPECT_TRUE(a->isRegistered());
            in_addr_t tunAddr = a->addr();
            // addr() holds the address in network order, so its four raw bytes compare directly
            // with addr4.
            EXPECT_EQ(addr4("10.200.0.2"), std::string(reinterpret_cast<const char*>(&tunAddr), 4));

            lab::Snapshot during = snapHere();
            std::vector<std::string> tun = during.section("tun");
            // Exactly one tun line: the name opened here, the computed MTU, up, and the address
            // with its prefix length.
            EXPECT_EQ(std::vector<std::string>{"tun " + name + " mtu " + std::to_string(c.expectMtu) + " up addr " +
                                               c.expectAddr},
                      tun);
            // The kernel's route for the interface's own network is gone.
            EXPECT_TRUE(during.findRoutes("10.200.0.0/24").empty()) << during.text();
            // Apart from the deleted interface route, the routing table and resolv.conf are
            // unchanged even though a DNS server was configured.
            EXPECT_EQ(ref.section("route"), during.section("route"));
            EXPECT_EQ(ref.file("/etc/resolv.conf"), during.file("/etc/resolv.conf"));
            // The MTU the client can carry went to the gateway.
            EXPECT_EQ(1u, s.sent.size());
            // Each sent entry pairs a message type with a TLV body; configure sends exactly one,
            // type 303, whose attribute (6, 2) carries the reported MTU.
            if (!s.sent.empty()) {
                TLVMessage body;
                EXPECT_TRUE(body.setPacket(s.sent[0].second));
                uint32_t v = 0;
                EXPECT_TRUE(body.getInt32(6, 2, v));
                EXPECT_EQ(c.expectReported, v);
                EXPECT_EQ(303, s.sent[0].first);
            }

            // suspend and resume only toggle registration with the loop; close then clears the fd
            // and the device disappears from the client.
            dev.suspend();
            EXPECT_FALSE(a->isRegistered());
            dev.resume();
            EXPECT_TRUE(a->isRegistered());
            dev.close();
            EXPECT_EQ(-1, a->fd());
            EXPECT_FALSE(a->isRegistered());
            EXPECT_TRUE(snapHere().section("tun").empty());
            return 0;
        });
    }
}

TEST_F(AdapterLab, FailuresOfOpenAndOfTheCommands) {
    struct Case {
        const char* name;
        const char* ifconfig;
        const char* ip;
        const char* route;
    };
    // An ifconfig path that does not exist selects the ip branch, so ip's failure and its failure
    // to start are tested there; route uses the default commands otherwise.
    const Case cases[] = {
        {"ifconfig fails", "/bin/false", nullptr, nullptr},
        {"ip branch: ip fails", "/nonexistent/ifconfig", "/bin/false", nullptr},
        {"ip branch: ip not started", "/nonexistent/ifconfig", "/nonexistent/ip", nullptr},
        {"route deletion fails", nullptr, nullptr, "/bin/false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_CLIENT_RC(0, [&] {
            ZrSysPaths p = ZrDefaultSysPaths();
            if (c.ifconfig) p.ifconfig = c.ifconfig;
            if (c.ip) p.ip = c.ip;
            if (c.route) p.route = c.route;
            ZrSetSysPaths(p);
            QsIoDispatcher loop;
            FakeSession s;
            s.mtu = 1500;
            AdapterBase a(s.handle());
            EXPECT_TRUE(a.open());
            CfgSpec spec;
            spec.mask = "255.255.255.0";
            // In every case open succeeds and configure fails, leaving the device unregistered and
            // no MTU report sent, so the report goes out only after a full configuration.
            EXPECT_FALSE(a.configure(buildConfig(spec)));
            EXPECT_FALSE(a.isRegistered());
            EXPECT_TRUE(s.sent.empty());
            a.close();
            return 0;
        });
    }
    // No tun device to open, and a device that is not a tun device.
    for (int variant = 0; variant < 2; variant++) {
        SCOPED_TRACE(variant == 0 ? "no /dev/net/tun" : "not a tun device");
        ASSERT_CLIENT_RC(0, [&] {
            // Private mounts of this child only.
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return 3;
            if (variant == 0) {
                // An empty tmpfs over /dev/net hides the tun node entirely.
                if (mount("tmpfs", "/dev/net", "tmpfs", 0, "mode=0755") != 0) return 4;
            } else {
                // Binding /dev/null over /dev/net/tun leaves a node that opens but is not a tun
                // device.
                if (mount("/dev/null", "/dev/net/tun", nullptr, MS_BIND, nullptr) != 0) return 5;
            }
            FakeSession s;
            AdapterBase a(s.handle());
            // A failed open leaves no fd and no interface name behind.
            EXPECT_FALSE(a.open());
            EXPECT_EQ(-1, a.fd());
            EXPECT_TRUE(a.ifName().empty());
            return 0;
        });
    }
}

TEST_F(AdapterLab, PacketsBothWays) {
    ASSERT_CLIENT_RC(0, [&] {
        QsIoDispatcher loop;
        FakeSession s;
        // A path MTU of 9100 gives a client MTU of 9000, and with the gateway's 9000 the interface
        // also gets 9000, so the 8000-byte datagram below fits unfragmented.
        s.mtu = 9100;
        Adapter dev(s.handle());
        AdapterBase* a = dev.getThis();
        Sink sink;
        a->setAdapterCallback(&sink);
        sockaddr_in gw;
        memset(&gw, 0, sizeof(gw));
        gw.sin_family = AF_INET;
        inet_pton(AF_INET, "10.201.0.9", &gw.sin_addr);
        EXPECT_TRUE(dev.setRemoteAddr(reinterpret_cast<sockaddr*>(&gw), sizeof(gw)));
        EXPECT_TRUE(dev.open());
        std::string name = dev.getTunIfname().c_str();
        CfgSpec spec;
        spec.mask = "255.255.255.0";
        spec.gwMtu = 9000;
        EXPECT_TRUE(dev.configure(buildConfig(spec)));
        // The test's own route into the tunnel, and an IPv6 address so that
        // the kernel hands the device packets the adapter must refuse.
        EXPECT_EQ(0, ipCmd({"route", "add", "10.201.0.0/24", "dev", name}));
        EXPECT_EQ(0, ipCmd({"-6", "addr", "add", "fd00:1::2/64", "dev", name}));

        // Host -> device: a UDP datagram from the tunnel address.
        int out = udpSocket("0.0.0.0");
        // The socket is unbound, and the route added above sends this through the tun device with
        // the tunnel address as source, as the checks on bytes 12 to 19 confirm.
        EXPECT_TRUE(sendUdp(out, "10.201.0.5", 9999, "hello tunnel"));
        EXPECT_TRUE(loopUntil(loop, [&] { return !sink.pkts.empty(); }));
        if (!sink.pkts.empty()) {
            const std::string& pkt = sink.pkts[0];
            EXPECT_EQ(addr4("10.200.0.2"), pkt.substr(12, 4));
            EXPECT_EQ(addr4("10.201.0.5"), pkt.substr(16, 4));
            EXPECT_EQ(17, pkt[9]);
            EXPECT_EQ("hello tunnel", payloadOf(pkt));
        }
        EXPECT_EQ(1u, dev.sentPkts());
        // 40 bytes = 20 IPv4 + 8 UDP + 12 for "hello tunnel".
        EXPECT_EQ(40u, dev.sentBytes());

        // A packet the device can carry at an MTU of 9000 arrives whole.
        std::string big(8000, 'b');
        // A repeating alphabet makes any truncation or shift of the payload show in the
        // comparison.
        for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + i % 26);
        EXPECT_TRUE(sendUdp(out, "10.201.0.5", 9999, big));
        EXPECT_TRUE(loopUntil(loop, [&] { return sink.pkts.size() >= 2; }));
        if (sink.pkts.size() >= 2) {
            EXPECT_EQ(big, payloadOf(sink.pkts[1]));
        }

        // Refused: an IPv6 packet (invalid here), a packet from another source,
        // a packet to the gateway itself. Reading goes on behind them.
        uint32_t badBefore = dev.badPkts();
        int v6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 d6;
        memset(&d6, 0, sizeof(d6));
        d6.sin6_family = AF_INET6;
        d6.sin6_port = htons(9999);
        inet_pton(AF_INET6, "fd00:1::5", &d6.sin6_addr);
        EXPECT_EQ(4, sendto(v6, "six!", 4, 0, reinterpret_cast<sockaddr*>(&d6), sizeof(d6)));
        // Bound to the client's LAN address, so its packet's source is not the tunnel address.
        int foreign = udpSocket(lab::Lab::kClientLan);
        EXPECT_TRUE(sendUdp(foreign, "10.201.0.5", 9999, "foreign"));
        EXPECT_TRUE(sendUdp(out, "10.201.0.9", 9999, "loop"));
        EXPECT_TRUE(sendUdp(out, "10.201.0.5", 9999, "after"));
        EXPECT_TRUE(loopUntil(loop, [&] { return sink.pkts.size() >= 3; }));
        EXPECT_EQ(3u, sink.pkts.size());
        if (sink.pkts.size() >= 3) {
            EXPECT_EQ("after", payloadOf(sink.pkts[2]));
        }
        EXPECT_GT(dev.badPkts(), badBefore);
        EXPECT_EQ(3u, dev.sentPkts());
        EXPECT_TRUE(a->isRegistered());

        // A refused packet does not stop reading either.
        sink.result = false;
        EXPECT_TRUE(sendUdp(out, "10.201.0.5", 9999, "refused"));
        EXPECT_TRUE(loopUntil(loop, [&] { return sink.pkts.size() >= 4; }));
        sink.result = true;
        EXPECT_TRUE(sendUdp(out, "10.201.0.5", 9999, "still read"));
        EXPECT_TRUE(loopUntil(loop, [&] { return sink.pkts.size() >= 5; }));
        EXPECT_TRUE(a->isRegistered());

        // Device -> host: packets written to the device reach a socket.
        int in = udpSocket("0.0.0.0");
        // The packets written to the device are addressed to this socket's kernel-chosen port.
        uint16_t port = portOf(in);
        IpsecPacket one = packetOf(udpPacket("10.201.0.5", "10.200.0.2", 7000, port, "from gateway"));
        EXPECT_TRUE(dev.sendToTun(one));
        EXPECT_EQ("from gateway", recvUdp(in));
        EXPECT_EQ(1u, dev.recvPkts());

        std::string three;
        // Three packets in one buffer: sendToTun splits them by each header's total length.
        for (const char* p : {"one", "two", "three"}) three += udpPacket("10.201.0.5", "10.200.0.2", 7000, port, p);
        IpsecPacket batch = packetOf(three);
        EXPECT_TRUE(dev.sendToTun(batch));
        EXPECT_EQ("one", recvUdp(in));
        EXPECT_EQ("two", recvUdp(in));
        EXPECT_EQ("three", recvUdp(in));
        EXPECT_EQ(4u, dev.recvPkts());
        // The first packet was 40 bytes (28 of headers plus 12 of "from gateway"), and the batch
        // adds its whole size.
        EXPECT_EQ(uint32_t(40 + three.size()), dev.recvBytes());

        // The second packet claims more than is left: the first still goes.
        uint32_t bad = dev.badPkts();
        // The second packet's total length claims 500 bytes, more than the buffer holds: the first
        // is still written, the call returns false and exactly one bad packet is counted.
        std::string broken = udpPacket("10.201.0.5", "10.200.0.2", 7000, port, "first") +
                             udpPacket("10.201.0.5", "10.200.0.2", 7000, port, "second", 500);
        IpsecPacket brokenPkt = packetOf(broken);
        EXPECT_FALSE(dev.sendToTun(brokenPkt));
        EXPECT_EQ("first", recvUdp(in));
        // A short 300 ms wait confirms that nothing from the broken packet arrived.
        EXPECT_EQ("", recvUdp(in, 300));
        EXPECT_EQ(bad + 1, dev.badPkts());
        EXPECT_EQ(5u, dev.recvPkts());

        // Everything opened here is closed, so TearDown finds the client as it was.
        close(in);
        close(out);
        close(v6);
        close(foreign);
        dev.close();
        return 0;
    });
}

}  // namespace
