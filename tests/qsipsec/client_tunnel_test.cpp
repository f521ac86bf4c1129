// TIMEOUT: 300
// The client tunnel: with the test gateway over a real channel (configuration
// delivered, mode reported, packets carried in SSL and in ESP mode, refused
// SA parameters), and with messages built here for the cases the gateway
// does not produce.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "tests/qsipsec/TunnelTestKit.h"
#include "xplatform/qsipsec/CryptoRandom.h"
#include "xplatform/qsipsec/IpsecSA.h"
#include "xplatform/qsipsec/IpsecZrEngine.h"

using namespace kit;

namespace {

// Takes every byte the tunnel's random cache reports as available, so nothing cached can be used,
// then installs a RAND method whose byte functions and status all fail. The destructor puts the
// default method back.
class FailingRandom {
public:
    FailingRandom() {
        unsigned char b[CryptoRandom::kCacheSize];
        g_cryptoRandom.getBytes(b, size_t(g_cryptoRandom.available()));
        RAND_set_rand_method(&s_method);
    }
    ~FailingRandom() { RAND_set_rand_method(nullptr); }

private:
    static int fail(unsigned char*, int) { return 0; }
    static int status() { return 0; }
    static RAND_METHOD s_method;
};
// Slots in order: seed, bytes, cleanup, add, pseudorand, status.
RAND_METHOD FailingRandom::s_method = {nullptr, &FailingRandom::fail, nullptr, nullptr, &FailingRandom::fail,
                                       &FailingRandom::status};

// The mode of each info message the tunnel sent, in sending order.
std::vector<int> modes(const TestTunnel& t) {
    std::vector<int> m;
    for (const auto& b : t.sent(kQsKmpInfoMsg)) m.push_back(modeOf(b));
    return m;
}

// ---------------------------------------------------------------------------
// With the test gateway.

class TunnelGatewayTest : public ::testing::Test {
protected:
    // The captured log is cleared before each test.
    void SetUp() override { LogCapture::get().install(); }
    // The session, and with it its channel, goes before the gateway. Both steps can be repeated,
    // so the case loops call this to start each case afresh.
    void TearDown() override {
        s.reset();
        gw.stop();
    }
    // Every scenario except tunnel_ssl gets keep-alives every 3 units. SSL-only is set before
    // connecting so the first offer already meets it. ASSERT in this helper only leaves the
    // helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void start(const std::string& scenario, std::vector<std::string> sets = {}, bool sslOnly = false) {
        if (scenario != "tunnel_ssl") sets.push_back("kmp.esp.keepalive=3");
        ASSERT_TRUE(gw.start(scenario, sets)) << gw.stderrText();
        s.reset(new Session);
        if (sslOnly) s->tunnel.setSslOnlyMode(true);
        ASSERT_TRUE(s->connect(gw)) << s->channel->error();
        ASSERT_TRUE(loop.until([&] { return !s->tunnel.configs.empty(); }, 5000)) << log.dump();
    }
    // An echo request through the tunnel and its answer back on the device.
    bool echoed(uint16_t seq, size_t n = 64, uint8_t tos = 0) {
        std::string q = icmpEcho(seq, n, tos);
        size_t before = s->device.written.size();
        s->device.inject(q);
        return loop.until(
            [&] {
                for (size_t i = before; i < s->device.written.size(); ++i)
                    if (isEchoReply(s->device.written[i], q)) return true;
                return false;
            },
            4000);
    }
    size_t records(const std::string& kind) const { return gw.records(kind).size(); }

    // The process-wide capture, reached through its singleton.
    LogCapture& log = LogCapture::get();
    Loop loop;
    Gateway gw;
    std::unique_ptr<Session> s;
};

// The tunnel_ssl configuration has an address, an MTU of 1400 and one route but no key exchange
// group. So no engine is made, no mode is reported and both echoes, the 3000-byte one too, travel
// as data messages.
TEST_F(TunnelGatewayTest, WithoutEspOfferedPacketsTravelAsDataMessages) {
    ASSERT_NO_FATAL_FAILURE(start("tunnel_ssl"));
    ASSERT_EQ(s->tunnel.configs.size(), 1u);
    TLVMessage cfg;
    const std::string& c = s->tunnel.configs[0];
    ASSERT_TRUE(cfg.setPacket(TLVBuffer(c.data(), c.size())));
    uint32_t ip = 0, mtu = 0;
    ASSERT_TRUE(cfg.getValue(ZR_ATTR_GROUP_IP_CONFIG, ZR_CFG_ATTR_IP_ADDR, &ip, 4));
    EXPECT_EQ(ip, inet_addr("10.200.0.2"));
    ASSERT_TRUE(cfg.getInt32(ZR_ATTR_GROUP_ZR_OPTIONS, ZR_CFG_ATTR_ZR_MTU, mtu));
    EXPECT_EQ(mtu, 1400u);
    RouteData r;
    ASSERT_TRUE(IpsecKmpAttrRoute(cfg.firstValue(ZR_ATTR_GROUP_ROUTE_CONFIG, ZR_CFG_ATTR_ROUTE), r));
    EXPECT_EQ(r.addr, inet_addr("10.201.0.0"));
    EXPECT_EQ(r.mask, inet_addr("255.255.0.0"));
    EXPECT_EQ(cfg.getGroup(ZR_ATTR_GROUP_KEY_EXCHANGE), nullptr);

    EXPECT_EQ(s->tunnel.engine(), nullptr);
    EXPECT_FALSE(s->tunnel.isInEspMode());
    EXPECT_EQ(s->device.getAdapterCallback(), static_cast<IpsecTunAdapterCallback*>(&s->tunnel));
    EXPECT_TRUE(s->tunnel.sent(kQsKmpKeyExchMsg).empty());
    EXPECT_TRUE(s->tunnel.sent(kQsKmpInfoMsg).empty());
    ASSERT_TRUE(echoed(1));
    ASSERT_TRUE(echoed(2, 3000));
    EXPECT_EQ(records("kmp_data"), 2u);
    EXPECT_TRUE(gw.records("esp_udp").empty());
}

// Each case names the scenario and the cipher, HMAC and compression numbers the tunnel's SA
// parameters must show. The TOS case is skipped without root and the others run either way.
TEST_F(TunnelGatewayTest, EspOfferedSwitchesToEspAndCarriesPackets) {
    struct Case {
        const char* scenario;
        int encr, auth, compr;
        bool tos;
    } cases[] = {
        {"tunnel_esp", 2, 2, 0, false},      {"tunnel_esp_aes256_sha256", 5, 3, 0, false},
        {"tunnel_esp_lzo", 2, 2, 1, false},  {"tunnel_esp_deflate", 2, 1, 2, false},
        {"tunnel_esp_tos", 2, 2, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        // The TOS path is a raw socket: root only.
        if (c.tos && geteuid() != 0) continue;
        // Ends the previous case's session and gateway before starting this one.
        TearDown();
        log.clear();
        ASSERT_NO_FATAL_FAILURE(start(c.scenario));
        ASSERT_TRUE(loop.until([&] { return s->tunnel.isInEspMode(); }, 6000)) << log.dump();
        const IpsecSaParams& p = s->tunnel.getIpsecSaParams();
        EXPECT_EQ(p.encrType, c.encr);
        EXPECT_EQ(p.authType, c.auth);
        EXPECT_EQ(p.comprType, c.compr);
        EXPECT_EQ(p.tosEnabled != 0, c.tos);
        EXPECT_EQ(s->tunnel.rekeyCount(), 1u);
        // The mode is reported once, and the gateway takes it.
        EXPECT_EQ(modes(s->tunnel), std::vector<int>{ZR_MODE_IPSEC});
        ASSERT_TRUE(loop.until([&] { return records("kmp_mode") == 1; }, 2000));
        EXPECT_EQ(gw.records("kmp_mode")[0].field("mode"), "esp");

        // The data message count must not grow during the echoes, so both went over ESP. The
        // 1200-byte echo gives inner length 20 + 8 + 1200 = 1228, and only compression cases
        // expect next header 5 on it.
        size_t data = records("kmp_data");
        ASSERT_TRUE(echoed(1));
        ASSERT_TRUE(echoed(2, 1200));  // compressible: byte i = i mod 256
        EXPECT_EQ(records("kmp_data"), data);
        auto in = gw.records("esp_in", [](const Record& r) { return r.field("keepalive") == "false"; });
        ASSERT_EQ(in.size(), 2u) << gw.allRecords();
        EXPECT_EQ(in[0].num("nh"), 4);
        EXPECT_EQ(in[1].num("nh"), c.compr ? 5 : 4);
        EXPECT_EQ(in[1].num("inner"), 1228);
        if (c.tos) {
            // The echo leaves with TOS 0x10; the first UDP record is taken to be a keep-alive.
            ASSERT_TRUE(echoed(3, 64, 0x10));
            auto udp = gw.records("esp_udp");
            ASSERT_FALSE(udp.empty());
            EXPECT_EQ(udp.back().num("tos"), 0x10);
            // Keep-alives leave with TOS 0.
            EXPECT_EQ(udp.front().num("tos"), 0);
        }
        EXPECT_TRUE(gw.records("esp_bad").empty());
    }
}

// Each case gives the scenario, an optional override and the log line expected when the offer is
// refused. The tunnel then reports SSL mode once, never answers with a key exchange and becomes
// SSL-only.
TEST_F(TunnelGatewayTest, RefusedSaParametersLeaveTheTunnelInSslMode) {
    struct Case {
        const char* scenario;
        std::vector<std::string> sets;
        const char* logText;
    } cases[] = {
        {"tunnel_esp_blowfish", {}, "Cipher Blowfish is not accepted for ESP"},
        {"tunnel_esp", {"kmp.esp.encr=0"}, "Cipher NULL Crypto is not accepted for ESP"},
        {"tunnel_esp", {"kmp.esp.auth=0"}, "HMAC NULL Hmac is not accepted for ESP"},
        {"tunnel_esp", {"kmp.esp.auth=4"}, "HMAC SHA512 is not accepted for ESP"},
        {"tunnel_esp_short_nonce", {}, "Nonce of 16 bytes is shorter than the 36 bytes of key material"},
        {"tunnel_esp", {"kmp.spi_len=3"}, "Invalid SPI length: 3"},
        {"tunnel_esp", {"kmp.esp.omit=[3]"}, "SA parameters without cipher, HMAC or compression"},
    };
    for (const auto& c : cases) {
        // The trace names the scenario and its first override, if any.
        SCOPED_TRACE(std::string(c.scenario) + " " + (c.sets.empty() ? "" : c.sets[0]));
        TearDown();
        log.clear();
        ASSERT_NO_FATAL_FAILURE(start(c.scenario, c.sets));
        ASSERT_TRUE(loop.until([&] { return !modes(s->tunnel).empty(); }, 3000)) << log.dump();
        EXPECT_EQ(modes(s->tunnel), std::vector<int>{ZR_MODE_SSL});
        EXPECT_TRUE(s->tunnel.sent(kQsKmpKeyExchMsg).empty());
        EXPECT_TRUE(s->tunnel.isSslOnlyMode());
        EXPECT_EQ(s->tunnel.engine(), nullptr);
        EXPECT_GE(log.count(c.logText), 1u) << log.dump();
        ASSERT_TRUE(echoed(1));
        // Exactly one data message: the echo request went the SSL way.
        EXPECT_EQ(records("kmp_data"), 1u);
        ASSERT_TRUE(loop.until([&] { return records("kmp_mode") == 1; }, 2000));
        EXPECT_EQ(gw.records("kmp_mode")[0].field("mode"), "ssl");
        EXPECT_TRUE(gw.records("kmp_sa_installed").empty());
        EXPECT_TRUE(gw.records("esp_udp").empty());
    }
}

TEST_F(TunnelGatewayTest, SslOnlyModeAnswersAnEspOfferWithSsl) {
    // SSL-only is set before the ESP offer arrives; the offer must be answered with SSL mode and
    // no key exchange.
    ASSERT_NO_FATAL_FAILURE(start("tunnel_esp", {}, true));
    EXPECT_EQ(log.count("ESP is disabled on the client - switching to ZRP"), 1u);
    EXPECT_EQ(modes(s->tunnel), std::vector<int>{ZR_MODE_SSL});
    EXPECT_TRUE(s->tunnel.sent(kQsKmpKeyExchMsg).empty());
    EXPECT_EQ(s->tunnel.engine(), nullptr);
    ASSERT_TRUE(echoed(1));
    // Time for any ESP traffic to appear; none may.
    loop.runFor(1200);
    EXPECT_TRUE(gw.records("esp_udp").empty());
    EXPECT_FALSE(s->tunnel.isInEspMode());
}

// ---------------------------------------------------------------------------
// With messages built here.

const uint32_t kGatewayPort = 0x4b;

// Header from kGatewayPort to dst with the body length, then the body. dst 0 suits the first
// message; later ones go to clientPort().
std::string frame(int cmd, const TLVBuffer& body, uint32_t dst = 0) {
    QsIpcHeader h = {0, 0, uint32_t(cmd), kGatewayPort, dst, uint32_t(body.size())};
    unsigned char hdr[kQsIpcHeaderLen];
    QsIpcWriteHeader(hdr, h);
    return std::string(reinterpret_cast<char*>(hdr), sizeof(hdr)) +
           std::string(reinterpret_cast<const char*>(body.data()), body.size());
}

// The defaults make a full connect offer: address, mask and two routes, SA parameters, and a key
// exchange with SPI and a 64-byte nonce. Each flag removes one part.
struct Offer {
    bool group1 = true, mask = true, group7 = true;
    uint32_t nonceLen = 64;
    uint16_t espPort = 4500;
    uint32_t keepAlive = 30;
    uint8_t encr = 2, auth = 2;
    uint32_t spi = 0x11223344;
};

// Compression is always 0 and the idle timeout 0. The nonce is all 0x5a bytes, so a test can tell
// the reply's nonce from the offered one.
TLVMessage offer(const Offer& o) {
    TLVMessage m;
    if (o.group1) {
        m.addGroup(ZR_ATTR_GROUP_IP_CONFIG);
        uint32_t a = inet_addr("10.200.0.2"), k = inet_addr("255.255.255.0");
        m.addValue(ZR_CFG_ATTR_IP_ADDR, 4, &a);
        if (o.mask) m.addValue(ZR_CFG_ATTR_IP_MASK, 4, &k);
        m.addGroup(ZR_ATTR_GROUP_ROUTE_CONFIG);
        uint32_t r[2] = {inet_addr("10.201.0.0"), inet_addr("255.255.0.0")};
        m.addValue(ZR_CFG_ATTR_ROUTE, 8, r);
        uint32_t r2[2] = {inet_addr("10.202.0.0"), inet_addr("255.255.0.0")};
        m.addValue(ZR_CFG_ATTR_ROUTE, 8, r2);
    }
    m.addGroup(ZR_ATTR_GROUP_SA_PARAMS);
    m.addInt8(ZR_SA_PARAMS_ATTR_ENCR_TYPE, o.encr);
    m.addInt8(ZR_SA_PARAMS_ATTR_AUTH_TYPE, o.auth);
    m.addInt8(ZR_SA_PARAMS_ATTR_COMPR_TYPE, 0);
    m.addInt16(ZR_SA_PARAMS_ATTR_ESP_UDP_PORT, o.espPort);
    m.addInt32(ZR_SA_PARAMS_ATTR_KEEP_ALIVE_TIMEOUT, o.keepAlive);
    m.addInt32(ZR_SA_PARAMS_ATTR_IDLE_TIMEOUT, 0);
    if (o.group7) {
        m.addGroup(ZR_ATTR_GROUP_KEY_EXCHANGE);
        m.addValue(ZR_KEY_EXCHANGE_ATTR_SPI, 4, &o.spi);
        std::string nonce(o.nonceLen, '\x5a');
        m.addValue(ZR_KEY_EXCHANGE_ATTR_NONCE, o.nonceLen, nonce.data());
    }
    return m;
}

// An engine whose SPI reservations complete later (kIpsecSPIReserved).
class DeferringEngine : public IpsecZrEngine {
public:
    using IpsecZrEngine::IpsecZrEngine;
    // Returns 0 with errno EINPROGRESS, meaning the reservation is pending; the SPI then arrives
    // as a kIpsecSPIReserved event. Calls are counted.
    uint32_t reserveSpi(const TLVMessage&) override {
        ++asked;
        errno = EINPROGRESS;
        return 0;
    }
    int asked = 0;
};

class FrameTunnel : public TestTunnel {
public:
    // With defer the engine is also stored in m_engine, so engine() returns it.
    IpsecImpl* createEspEngine(IpsecEngineCallback* cb) override {
        if (!defer) return TestTunnel::createEspEngine(cb);
        deferring = new DeferringEngine(cb);
        m_engine = deferring;
        return deferring;
    }
    bool defer = false;
    DeferringEngine* deferring = nullptr;
};

class TunnelFrameTest : public ::testing::Test {
protected:
    // Local address loopback with no port; the same structure, with port 4500 added, becomes the
    // remote address.
    void SetUp() override {
        LogCapture::get().install();
        t.device = &dev;
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        t.setLocalAddr(a);
        a.sin_port = htons(4500);
        t.setRemoteAddr(a);
    }
    // Bytes the tunnel consumed; tests expect the whole frame.
    int feed(const std::string& f) {
        return t.receiveFromZrp(reinterpret_cast<const unsigned char*>(f.data()), int(f.size()));
    }
    // The client's conversation port, for messages after the first.
    uint32_t clientPort() const { return t.kmpIpcExchange.getSrc(); }

    LogCapture& log = LogCapture::get();
    Loop loop;
    TestDevice dev;
    FrameTunnel t;
};

// One answer with a 4-byte SPI and a new 64-byte nonce. The inbound SA is found by the answered
// SPI and the outbound one carries the offered SPI. Both routes become policy selectors, and ESP
// mode waits until the path is proven.
TEST_F(TunnelFrameTest, AnAcceptedOfferIsAnsweredWithAFreshSpiAndNonceAndRekeysCount) {
    int before = g_inSaMap.count();
    std::string f = frame(kQsKmpConnectMsg, offer(Offer()).getPacket());
    EXPECT_EQ(feed(f), int(f.size()));
    auto kex = t.sent(kQsKmpKeyExchMsg);
    ASSERT_EQ(kex.size(), 1u);
    TLVMessage m;
    ASSERT_TRUE(m.setPacket(TLVBuffer(kex[0].data(), kex[0].size())));
    const TLVAttr* spi = m.firstValue(ZR_ATTR_GROUP_KEY_EXCHANGE, ZR_KEY_EXCHANGE_ATTR_SPI);
    const TLVAttr* nonce = m.firstValue(ZR_ATTR_GROUP_KEY_EXCHANGE, ZR_KEY_EXCHANGE_ATTR_NONCE);
    ASSERT_TRUE(spi && nonce);
    EXPECT_EQ(TLVMessage::getLength(spi), 4u);
    EXPECT_EQ(TLVMessage::getLength(nonce), 64u);
    EXPECT_NE(std::string(reinterpret_cast<const char*>(TLVMessage::getData(nonce)), 64), std::string(64, '\x5a'));
    auto* e = static_cast<IpsecZrEngine*>(t.engine());
    ASSERT_NE(e, nullptr);
    uint32_t mySpi;
    memcpy(&mySpi, TLVMessage::getData(spi), 4);
    EXPECT_EQ(IpsecSA::lookupSA(mySpi), e->inboundSa());
    EXPECT_EQ(e->outboundSa()->spi(), 0x11223344u);
    ASSERT_NE(e->policy(), nullptr);
    EXPECT_EQ(e->policy()->sp, t.policyId());
    ASSERT_EQ(e->policy()->nsel, 2u);
    EXPECT_EQ(e->policy()->selector(1)->dstAddr, inet_addr("10.202.0.0"));
    EXPECT_EQ(ntohs(e->remoteAddr().sin_port), 4500);
    EXPECT_EQ(t.rekeyCount(), 1u);
    EXPECT_TRUE(t.sent(kQsKmpInfoMsg).empty());
    EXPECT_FALSE(t.isInEspMode());  // not before the path is proven
    EXPECT_EQ(dev.getAdapterCallback(), static_cast<IpsecTunAdapterCallback*>(&t));

    // Two rekeys: no group 1, the policy of the first offer stays.
    for (int i = 0; i < 2; ++i) {
        Offer o;
        o.group1 = false;
        o.spi = 0x55660000u + uint32_t(i);
        f = frame(kQsKmpKeyExchMsg, offer(o).getPacket(), clientPort());
        EXPECT_EQ(feed(f), int(f.size()));
        EXPECT_EQ(e->outboundSa()->spi(), o.spi);
    }
    EXPECT_EQ(t.rekeyCount(), 3u);
    kex = t.sent(kQsKmpKeyExchMsg);
    ASSERT_EQ(kex.size(), 3u);
    EXPECT_NE(kex[1], kex[2]);
    EXPECT_EQ(t.engine(), e);
    EXPECT_EQ(e->policy()->nsel, 2u);
    // One reservation is in use: the old ones were given back.
    EXPECT_EQ(g_inSaMap.count(), before + 1);

    t.clientHandleDisconnect();
    EXPECT_EQ(t.engine(), nullptr);
    EXPECT_EQ(g_inSaMap.count(), before);
    EXPECT_FALSE(t.sendSwitchMode(ZR_MODE_SSL));  // the conversation is over
}

// Nonces of 65 and 0 bytes are refused without falling back; a nonce of 35 bytes or a missing mask
// makes the tunnel SSL-only and report SSL mode. Either way the device keeps the SSL path.
TEST_F(TunnelFrameTest, InvalidKeyExchangeGroupsAreRefused) {
    int before = g_inSaMap.count();
    struct Case {
        const char* what;
        uint32_t nonceLen;
        bool mask;
        bool sslOnly;  // set-up failed: SSL-only with a 303
        const char* logText;
    } cases[] = {
        {"nonce of 65 bytes", 65, true, false, "Invalid nonce length: 65"},
        {"nonce of 0 bytes", 0, true, false, "Invalid nonce length: 0"},
        {"nonce shorter than the keys", 35, true, true, "Nonce of 35 bytes is shorter than the 36 bytes"},
        {"group 1 without mask", 64, false, true, "Invalid message: no tunnel address or mask"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh tunnel per case shares the fixture's device; the device's callback is cleared at
        // the end, before that tunnel is destroyed.
        FrameTunnel tun;
        tun.device = &dev;
        log.clear();
        Offer o;
        o.nonceLen = c.nonceLen;
        o.mask = c.mask;
        std::string f = frame(kQsKmpConnectMsg, offer(o).getPacket());
        EXPECT_EQ(tun.receiveFromZrp(reinterpret_cast<const unsigned char*>(f.data()), int(f.size())), int(f.size()));
        EXPECT_EQ(log.count(c.logText), 1u) << log.dump();
        EXPECT_TRUE(tun.sent(kQsKmpKeyExchMsg).empty());
        EXPECT_EQ(modes(tun), c.sslOnly ? std::vector<int>{ZR_MODE_SSL} : std::vector<int>{});
        EXPECT_EQ(tun.isSslOnlyMode(), c.sslOnly);
        EXPECT_EQ(tun.engine(), nullptr);
        // The packets still have the SSL path.
        EXPECT_EQ(dev.getAdapterCallback(), static_cast<IpsecTunAdapterCallback*>(&tun));
        EXPECT_TRUE(dev.inject(icmpEcho(1, 8)));
        EXPECT_EQ(tun.sent(kQsKmpDataMsg).size(), 1u);
        EXPECT_EQ(g_inSaMap.count(), before);
        dev.setAdapterCallback(nullptr);
    }
}

// A failed SA drops the engine and reports SSL mode. A later key exchange is only logged, nothing
// is sent, and the tunnel does not become SSL-only.
TEST_F(TunnelFrameTest, KeyExchangeAfterAFallbackIsUnexpected) {
    std::string f = frame(kQsKmpConnectMsg, offer(Offer()).getPacket());
    feed(f);
    ASSERT_NE(t.engine(), nullptr);
    // What the engine reports when its keep-alives fail.
    EXPECT_TRUE(t.handleIpsecEvent(t.policyId(), kIpsecSaFailed, IpsecBuffer()));
    EXPECT_EQ(t.engine(), nullptr);
    EXPECT_EQ(modes(t), std::vector<int>{ZR_MODE_SSL});
    size_t sent = t.sentFrames.size();
    Offer o;
    o.group1 = false;
    f = frame(kQsKmpKeyExchMsg, offer(o).getPacket(), clientPort());
    feed(f);
    EXPECT_EQ(log.count("unexpected key exchange"), 1u);
    EXPECT_EQ(t.sentFrames.size(), sent);
    EXPECT_FALSE(t.isSslOnlyMode());  // a later channel may offer ESP again
}

// A data message before any configuration is logged and dropped. Nothing can be sent yet, as the
// conversation is not bound.
TEST_F(TunnelFrameTest, DataBeforeTheConfigurationIsDroppedAndNothingCanBeSent) {
    std::string pkt = icmpEcho(1, 8);
    std::string f = frame(kQsKmpDataMsg, TLVBuffer(pkt.data(), pkt.size()));
    EXPECT_EQ(feed(f), int(f.size()));
    EXPECT_EQ(log.count("Unexpected data packet"), 1u);
    EXPECT_FALSE(t.isKmpBound());
    EXPECT_FALSE(t.sendSwitchMode(ZR_MODE_SSL));
    EXPECT_TRUE(t.sentFrames.empty());
    // After the configuration, data goes to the device.
    Offer o;
    // A configuration without a key exchange group; data sent to the client's port then reaches
    // the device unchanged, and no mode is reported.
    o.group7 = false;
    f = frame(kQsKmpConnectMsg, offer(o).getPacket());
    feed(f);
    f = frame(kQsKmpDataMsg, TLVBuffer(pkt.data(), pkt.size()), clientPort());
    feed(f);
    ASSERT_EQ(dev.written.size(), 1u);
    EXPECT_EQ(dev.written[0], pkt);
    EXPECT_TRUE(t.sent(kQsKmpInfoMsg).empty());
}

TEST_F(TunnelFrameTest, AFailedRandomSourceMeansSslOnly) {
    int before = g_inSaMap.count();
    std::string f = frame(kQsKmpConnectMsg, offer(Offer()).getPacket());
    {
        FailingRandom fr;
        feed(f);
    }
    EXPECT_TRUE(t.sent(kQsKmpKeyExchMsg).empty());
    EXPECT_EQ(modes(t), std::vector<int>{ZR_MODE_SSL});
    EXPECT_TRUE(t.isSslOnlyMode());
    EXPECT_EQ(t.engine(), nullptr);
    EXPECT_EQ(g_inSaMap.count(), before);
    EXPECT_EQ(dev.getAdapterCallback(), static_cast<IpsecTunAdapterCallback*>(&t));
}

TEST_F(TunnelFrameTest, ADeferredSpiReservationContinuesFromTheEvent) {
    // With defer the engine answers the reservation with EINPROGRESS, so nothing is sent until the
    // event.
    t.defer = true;
    TLVMessage m = offer(Offer());
    std::string f = frame(kQsKmpConnectMsg, m.getPacket());
    feed(f);
    ASSERT_NE(t.deferring, nullptr);
    EXPECT_EQ(t.deferring->asked, 1);
    EXPECT_TRUE(t.sentFrames.empty());  // waiting for the reservation
    EXPECT_EQ(dev.getAdapterCallback(), static_cast<IpsecTunAdapterCallback*>(&t));

    // The event's buffer: SPI and length in memory order, then the message.
    auto event = [&](uint32_t spi, uint32_t len, const TLVBuffer& body) {
        IpsecBuffer b;
        b.append(&spi, 4);
        b.append(&len, 4);
        b.append(body.data(), body.size());
        return b;
    };
    uint32_t spi = IpsecSA::allocateSpi();
    ASSERT_NE(spi, 0u);
    const TLVBuffer& body = m.getPacket();
    // A length one byte longer than the message is refused and sends nothing; the exact length
    // makes the answer go out with the reserved SPI.
    EXPECT_FALSE(t.handleIpsecEvent(t.policyId(), kIpsecSPIReserved, event(spi, uint32_t(body.size()) + 1, body)));
    EXPECT_TRUE(t.sentFrames.empty());
    EXPECT_TRUE(t.handleIpsecEvent(t.policyId(), kIpsecSPIReserved, event(spi, uint32_t(body.size()), body)));
    auto kex = t.sent(kQsKmpKeyExchMsg);
    ASSERT_EQ(kex.size(), 1u);
    TLVMessage r;
    ASSERT_TRUE(r.setPacket(TLVBuffer(kex[0].data(), kex[0].size())));
    uint32_t sent = 0;
    ASSERT_TRUE(r.getValue(ZR_ATTR_GROUP_KEY_EXCHANGE, ZR_KEY_EXCHANGE_ATTR_SPI, &sent, 4));
    EXPECT_EQ(sent, spi);
    EXPECT_EQ(t.rekeyCount(), 1u);
}

// Until the path is proven the device's packets, and the packet of an SA-required event, go out as
// data messages. The first SA-installed event gives the engine the device and reports IPSEC mode
// once; a repeat reports nothing.
TEST_F(TunnelFrameTest, EngineEventsMoveThePacketDevice) {
    std::string f = frame(kQsKmpConnectMsg, offer(Offer()).getPacket());
    feed(f);
    IpsecEngine* e = t.engine();
    ASSERT_NE(e, nullptr);
    // Before the path is proven the device's packets go as data messages.
    std::string pkt = icmpEcho(9, 30);
    EXPECT_TRUE(dev.inject(pkt));
    EXPECT_EQ(t.sent(kQsKmpDataMsg).size(), 1u);
    // An SA-required packet also goes as a data message.
    EXPECT_TRUE(t.handleIpsecEvent(t.policyId(), kIpsecSaRequired, TLVBuffer(pkt.data(), pkt.size())));
    EXPECT_EQ(t.sent(kQsKmpDataMsg).size(), 2u);
    EXPECT_EQ(t.sent(kQsKmpDataMsg)[1], pkt);
    // Proven: the engine takes the device and the mode is reported once.
    EXPECT_TRUE(t.handleIpsecEvent(t.policyId(), kIpsecSaInstalled, IpsecBuffer()));
    EXPECT_TRUE(t.isInEspMode());
    EXPECT_EQ(e->getTunAdapter(), &dev);
    EXPECT_TRUE(t.handleIpsecEvent(t.policyId(), kIpsecSaInstalled, IpsecBuffer()));
    EXPECT_EQ(modes(t), std::vector<int>{ZR_MODE_IPSEC});
    // A new device while in ESP goes to the engine.
    TestDevice dev2;
    // In ESP mode a new device goes to the engine and the old one loses its callback.
    t.setTunAdapter(&dev2);
    EXPECT_TRUE(t.isInEspMode());
    EXPECT_EQ(e->getTunAdapter(), &dev2);
    EXPECT_EQ(dev.getAdapterCallback(), nullptr);
    // Detached and attached again, it takes the SSL path until the next proof.
    t.setTunAdapter(nullptr);
    EXPECT_EQ(dev2.getAdapterCallback(), nullptr);
    EXPECT_EQ(e->getTunAdapter(), nullptr);
    t.setTunAdapter(&dev);
    EXPECT_FALSE(t.isInEspMode());
    EXPECT_EQ(dev.getAdapterCallback(), static_cast<IpsecTunAdapterCallback*>(&t));
    EXPECT_TRUE(t.handleIpsecEvent(t.policyId(), kIpsecSaInstalled, IpsecBuffer()));
    EXPECT_TRUE(t.isInEspMode());
    EXPECT_EQ(modes(t), (std::vector<int>{ZR_MODE_IPSEC, ZR_MODE_IPSEC}));
    // SSL-only set by the session falls back at once.
    t.setSslOnlyMode(true);
    EXPECT_FALSE(t.isInEspMode());
    EXPECT_EQ(t.engine(), nullptr);
    EXPECT_EQ(dev.getAdapterCallback(), static_cast<IpsecTunAdapterCallback*>(&t));
    EXPECT_EQ(log.count("Switching to ZRP mode"), 1u);
    EXPECT_TRUE(t.handleIpsecEvent(t.policyId(), kIpsecNewStats, IpsecBuffer()));
}

// By default the remote port is 4500 and the address zero. getLocalAddr gives the length of the
// stored family: an IPv4 or IPv6 address, or 0 for AF_UNIX.
TEST(TunnelAddress, LocalAddressesAreCopiedWithTheirFamilysLength) {
    LogCapture::get().install();
    FrameTunnel t;
    sockaddr_in r = t.remoteAddr();
    EXPECT_EQ(ntohs(r.sin_port), 4500);
    EXPECT_EQ(r.sin_addr.s_addr, 0u);

    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("192.0.2.7");
    t.setLocalAddr(a);
    sockaddr_storage out;
    socklen_t len = sizeof(out);
    t.getLocalAddr(reinterpret_cast<sockaddr*>(&out), &len);
    EXPECT_EQ(len, sizeof(sockaddr_in));
    EXPECT_EQ(t.localAddr().sin_addr.s_addr, a.sin_addr.s_addr);

    sockaddr_in6 b = {};
    b.sin6_family = AF_INET6;
    b.sin6_port = htons(99);
    t.setLocalAddr(reinterpret_cast<sockaddr*>(&b), sizeof(b));
    len = sizeof(out);
    t.getLocalAddr(reinterpret_cast<sockaddr*>(&out), &len);
    EXPECT_EQ(len, sizeof(sockaddr_in6));
    EXPECT_EQ(reinterpret_cast<sockaddr_in6*>(&out)->sin6_port, htons(99));

    sockaddr u = {};
    u.sa_family = AF_UNIX;
    t.setLocalAddr(&u, sizeof(u));
    len = sizeof(out);
    t.getLocalAddr(reinterpret_cast<sockaddr*>(&out), &len);
    EXPECT_EQ(len, 0u);
}

}  // namespace
