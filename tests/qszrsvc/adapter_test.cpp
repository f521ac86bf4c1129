// The adapter's parsing, MTU rule and packet checks, without a device.
#include "tests/qszrsvc/AdapterTestSupport.h"

#include "xplatform/qszrsvc/Adapter.h"

using namespace adtest;

namespace {

std::string four(uint32_t hostOrder) {
    uint32_t n = htonl(hostOrder);
    return std::string(reinterpret_cast<const char*>(&n), 4);
}

TEST(AdapterParse, ConfigurationTable) {
    struct Case {
        const char* name;
        CfgSpec spec;
        bool ok;
        const char* mask;
        const char* gw;
        uint32_t dnsCount;
        uint32_t winsCount;
        uint32_t mtu;
        const char* domain;
    };
    CfgSpec full;
    full.mask = "255.255.255.0";
    full.gw = "10.200.0.1";
    // Of the four DNS values, 0 and 0xFFFFFFFF are dropped, leaving 2; the loop at the end checks
    // that neither survives.
    full.dns = {four(0x0A090035), four(0), four(0xFFFFFFFF), four(0x0A090036)};
    full.domain = "corp.example";
    full.winsGroup = true;
    full.wins = {four(0x0A090037)};
    full.gwMtu = 1300;
    CfgSpec eleven;
    for (uint32_t i = 1; i <= 11; i++) eleven.dns.push_back(four(0x0A000000 + i));
    CfgSpec low;
    low.gwMtu = 500;
    CfgSpec high;
    high.gwMtu = 70000;
    CfgSpec noIp;
    noIp.ipGroup = false;
    CfgSpec noAddr;
    noAddr.addrAttr = false;
    CfgSpec noDns;
    noDns.dnsGroup = false;
    CfgSpec shortDns;
    // The two-byte value is too short for an address and is skipped, leaving one server.
    shortDns.dns = {std::string("\x0a\x09", 2), four(0x0A090035)};

    const Case cases[] = {
        {"everything", full, true, "255.255.255.0", "10.200.0.1", 2, 1, 1300, "corp.example"},
        {"defaults", CfgSpec(), true, "255.255.255.255", "0.0.0.0", 0, 0, 1400, nullptr},
        {"eleven DNS servers keep ten", eleven, true, "255.255.255.255", "0.0.0.0", 10, 0, 1400, nullptr},
        {"MTU 500 raised to 576", low, true, "255.255.255.255", "0.0.0.0", 0, 0, 576, nullptr},
        {"MTU 70000 cut to 65535", high, true, "255.255.255.255", "0.0.0.0", 0, 0, 65535, nullptr},
        {"no IP group", noIp, false, nullptr, nullptr, 0, 0, 0, nullptr},
        {"no address", noAddr, false, nullptr, nullptr, 0, 0, 0, nullptr},
        {"no DNS group still configures", noDns, true, "255.255.255.255", "0.0.0.0", 0, 0, 1400, nullptr},
        {"a short DNS value is skipped", shortDns, true, "255.255.255.255", "0.0.0.0", 1, 0, 1400, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TLVMessage msg = buildConfig(c.spec);
        AdapterIpConfig cfg;
        ASSERT_EQ(c.ok, ParseAdapterIpConfig(msg, cfg));
        if (!c.ok) continue;
        // Every passing case carries buildConfig's client address 10.200.0.2.
        EXPECT_EQ(addr4("10.200.0.2"), std::string(reinterpret_cast<const char*>(&cfg.clien_addr), 4));
        EXPECT_EQ(addr4(c.mask), std::string(reinterpret_cast<const char*>(&cfg.netmask), 4));
        EXPECT_EQ(addr4(c.gw), std::string(reinterpret_cast<const char*>(&cfg.gateway_addr), 4));
        EXPECT_EQ(c.dnsCount, cfg.num_dns_srvs);
        EXPECT_EQ(c.winsCount, cfg.num_wins_srvs);
        EXPECT_EQ(c.mtu, cfg.oxa_tun_mtu);
        // EXPECT_STREQ treats two null pointers as equal, so cases without a domain expect none.
        EXPECT_STREQ(c.domain, cfg.domain);
        for (uint32_t i = 0; i < cfg.num_dns_srvs; i++) {
            EXPECT_NE(0u, cfg.dns_srvs[i]);
            EXPECT_NE(0xFFFFFFFFu, cfg.dns_srvs[i]);
        }
    }
    // The eleventh server is the one left out.
    AdapterIpConfig cfg;
    ASSERT_TRUE(ParseAdapterIpConfig(buildConfig(eleven), cfg));
    EXPECT_EQ(htonl(0x0A00000A), cfg.dns_srvs[9]);
}

TEST(AdapterMtu, ClientMtuInterfaceMtuAndReport) {
    struct Case {
        uint32_t pathMtu;
        uint32_t gatewayMtu;
        uint32_t client;
        uint32_t set;
    };
    // The expected values fit a client MTU of the path MTU minus 100 for paths from 576 to 65535
    // and 1300 outside that range (0, 575, 65536), and an interface MTU that is the smaller of the
    // client and gateway values, as in 476 against 1400.
    const Case cases[] = {
        {1500, 1400, 1400, 1400}, {0, 1400, 1300, 1300},     {575, 1400, 1300, 1300},
        {576, 1400, 476, 476},    {65535, 65535, 65435, 65435}, {65536, 1400, 1300, 1300},
        {1500, 576, 1400, 576},   {9100, 9000, 9000, 9000},   {1500, 1500, 1400, 1400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "path " << c.pathMtu << " gateway " << c.gatewayMtu);
        FakeSession s;
        s.mtu = c.pathMtu;
        AdapterBase a(s.handle());
        EXPECT_EQ(c.client, a.getMyTunMtu());
        EXPECT_EQ(c.set, a.getTunMtuToSet(c.gatewayMtu));
        // The report always carries the client MTU, not the interface MTU, as type 303 with
        // attribute (6, 2).
        EXPECT_TRUE(a.sendMtuToOxa(a.getMyTunMtu()));
        ASSERT_EQ(1u, s.sent.size());
        EXPECT_EQ(303, s.sent[0].first);
        TLVMessage body;
        ASSERT_TRUE(body.setPacket(s.sent[0].second));
        uint32_t v = 0;
        ASSERT_TRUE(body.getInt32(6, 2, v));
        EXPECT_EQ(c.client, v);
    }
    FakeSession refusing;
    // When the session refuses the send, sendMtuToOxa reports failure.
    refusing.sendOk = false;
    AdapterBase a(refusing.handle());
    EXPECT_FALSE(a.sendMtuToOxa(1300));
}

TEST(AdapterPackets, BuffersRefusedBeforeTheDevice) {
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
        uint32_t bad;
    };
    std::string good = udpPacket("10.201.0.5", "10.200.0.2", 5, 6, "x");
    // An empty buffer is accepted with nothing counted; short buffers and a total length of 0, 19
    // or beyond the buffer count one bad packet each; a valid packet on a device never opened
    // fails without counting as bad.
    const Case cases[] = {
        {"empty buffer", "", true, 0},
        {"19 bytes", std::string(19, '\x45'), false, 1},
        {"total length 0", udpPacket("10.201.0.5", "10.200.0.2", 5, 6, "x", 0), false, 1},
        {"total length 19", udpPacket("10.201.0.5", "10.200.0.2", 5, 6, "x", 19), false, 1},
        {"total length beyond the buffer", udpPacket("10.201.0.5", "10.200.0.2", 5, 6, "x", 200), false, 1},
        {"closed device", good, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSession s;
        AdapterBase a(s.handle());
        IpsecPacket p = packetOf(c.bytes);
        EXPECT_EQ(c.ok, a.sendToTun(p));
        EXPECT_EQ(c.bad, a.badPkts());
        EXPECT_EQ(0u, a.recvPkts());
    }
}

TEST(AdapterPackets, ReceivePathChecksAndLoopBack) {
    FakeSession s;
    AdapterBase a(s.handle());
    Sink sink;
    a.setAdapterCallback(&sink);
    std::string ok = udpPacket("10.200.0.2", "10.201.0.5", 1000, 53, "query");
    std::string toGateway = udpPacket("10.200.0.2", "198.51.100.2", 1000, 443, "loop");

    // A buffer under the 20-byte header is counted bad yet reported as fully consumed.
    EXPECT_EQ(19u, a.hookSendToGw(const_cast<char*>(ok.data()), 19));
    EXPECT_EQ(1u, a.badPkts());
    // The header claims 40 bytes, but the buffer is 33 (28 of headers plus 5 of "query"), so it is
    // refused.
    std::string wrongLen = udpPacket("10.200.0.2", "10.201.0.5", 1000, 53, "query", 40);
    a.hookSendToGw(&wrongLen[0], unsigned(wrongLen.size()));
    EXPECT_EQ(2u, a.badPkts());
    EXPECT_TRUE(sink.pkts.empty());

    // A valid packet is consumed whole, handed to the sink unchanged and counted in packets and
    // bytes.
    EXPECT_EQ(ok.size(), a.hookSendToGw(&ok[0], unsigned(ok.size())));
    ASSERT_EQ(1u, sink.pkts.size());
    EXPECT_EQ(ok, sink.pkts[0]);
    EXPECT_EQ(1u, a.sentPkts());
    EXPECT_EQ(ok.size(), a.sentBytes());

    sockaddr_in gw;
    memset(&gw, 0, sizeof(gw));
    gw.sin_family = AF_INET;
    inet_pton(AF_INET, "198.51.100.2", &gw.sin_addr);
    // Once the gateway's address is known, a packet to it is dropped without counting as sent or
    // as bad.
    ASSERT_TRUE(a.setRemoteAddr(reinterpret_cast<sockaddr*>(&gw), sizeof(gw)));
    a.hookSendToGw(&toGateway[0], unsigned(toGateway.size()));
    EXPECT_EQ(1u, sink.pkts.size());
    EXPECT_EQ(1u, a.sentPkts());
    EXPECT_EQ(2u, a.badPkts());

    // Without a callback the packet is counted and dropped.
    a.setAdapterCallback(nullptr);
    a.hookSendToGw(&ok[0], unsigned(ok.size()));
    EXPECT_EQ(2u, a.sentPkts());
}

TEST(AdapterState, AccessorsAndFacade) {
    FakeSession s;
    AdapterBase a(s.handle());
    EXPECT_STREQ("AdapterBase", a.getName());
    // A never-opened adapter reports interface index 0, no fd and no name.
    EXPECT_TRUE(a.establish());
    EXPECT_EQ(0u, a.getInterfaceIndex());
    EXPECT_EQ(-1, a.fd());
    EXPECT_TRUE(a.ifName().empty());
    // The same values given twice: the first call returns true, the repeat false; afterwards
    // recvPkts is 3 and recvBytes 5.
    EXPECT_TRUE(a.updateStats(1, 2, 3, 4, 5));
    EXPECT_FALSE(a.updateStats(1, 2, 3, 4, 5));
    EXPECT_EQ(3u, a.recvPkts());
    EXPECT_EQ(5u, a.recvBytes());

    sockaddr_storage big;
    memset(&big, 0, sizeof(big));
    big.ss_family = AF_INET6;
    // Length 28 (an IPv6 sockaddr) is accepted; 129, more than sockaddr_storage's 128 bytes, is
    // refused, as are a null address and a negative length.
    EXPECT_TRUE(a.setRemoteAddr(reinterpret_cast<sockaddr*>(&big), 28));
    EXPECT_FALSE(a.setRemoteAddr(reinterpret_cast<sockaddr*>(&big), 129));
    EXPECT_FALSE(a.setRemoteAddr(nullptr, 16));
    EXPECT_FALSE(a.setRemoteAddr(reinterpret_cast<sockaddr*>(&big), -1));

    // Not open: nothing is configured and nothing is registered.
    CfgSpec spec;
    spec.mask = "255.255.255.0";
    // configure fails before open, and close on an unopened adapter leaves the address at 0.
    EXPECT_FALSE(a.configure(buildConfig(spec)));
    EXPECT_FALSE(a.isRegistered());
    a.close();
    EXPECT_EQ(0u, a.addr());

    Adapter facade(s.handle());
    EXPECT_TRUE(facade.establish());
    EXPECT_TRUE(facade.getTunIfname().empty());
    EXPECT_NE(nullptr, facade.getThis());
    // Ten bytes is under an IPv4 header, so the facade refuses it and counts only one bad packet.
    IpsecPacket small = packetOf(std::string(10, 'x'));
    EXPECT_FALSE(facade.sendToTun(small));
    EXPECT_EQ(1u, facade.badPkts());
    EXPECT_EQ(0u, facade.sentPkts());
    EXPECT_EQ(0u, facade.recvPkts());
    EXPECT_EQ(0u, facade.sentBytes());
    EXPECT_EQ(0u, facade.recvBytes());
}

}  // namespace
