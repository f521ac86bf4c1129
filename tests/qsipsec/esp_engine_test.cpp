// TIMEOUT: 300
// The ESP engine: its SAs and policy, keep-alive probing, idle and lifetime
// timers, the input checks, and (with the test gateway as the ESP peer) the
// switch to ESP, the fall-back to SSL mode and back, and rekeying.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <algorithm>

#include "tests/qsipsec/TunnelTestKit.h"
#include "xplatform/qsipsec/CryptoRandom.h"
#include "xplatform/qsipsec/IpsecSA.h"
#include "xplatform/qsipsec/IpsecZrEngine.h"

using namespace kit;

namespace {

// Makes the process's random source fail until destroyed.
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
RAND_METHOD FailingRandom::s_method = {nullptr, &FailingRandom::fail, nullptr, nullptr, &FailingRandom::fail,
                                       &FailingRandom::status};

// Records the engine's events; may delete the engine on kIpsecSaFailed as
// the client tunnel does.
struct Recorder : IpsecEngineCallback {
    bool handleIpsecEvent(IpsecPolicyId sp, IpsecEngineEvent ev, const IpsecBuffer& buf) override {
        events.push_back(ev);
        times.push_back(nowMs());
        if (ev == kIpsecSaRequired) required.emplace_back(reinterpret_cast<const char*>(buf.data()), buf.size());
        if (ev == kIpsecSaFailed && deleteOnFailure && engine) {
            delete *engine;
            *engine = nullptr;
        }
        return true;
    }
    int count(IpsecEngineEvent ev) const { return int(std::count(events.begin(), events.end(), ev)); }
    std::vector<IpsecEngineEvent> events;
    std::vector<long> times;
    std::vector<std::string> required;
    bool deleteOnFailure = false;
    IpsecZrEngine** engine = nullptr;
};

// A UDP socket that records every datagram and when it came.
class Sink : public QsIoHandler {
public:
    Sink(const char* ip = "127.0.0.1") : m_io(this) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        addr.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &addr.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        socklen_t l = sizeof(addr);
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &l);
        m_io.registerFd(fd);
        m_io.wantEvents(true, false);
    }
    ~Sink() override {
        m_io.unregister();
        close(fd);
    }
    bool handleIo(QsIoHandle*) override {
        unsigned char b[70000];
        ssize_t n;
        while ((n = recv(fd, b, sizeof(b), 0)) >= 0) {
            got.emplace_back(reinterpret_cast<char*>(b), size_t(n));
            times.push_back(nowMs());
        }
        return true;
    }
    void sendTo(const sockaddr_in& to, const std::string& d) {
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
    const char* getName() override { return "Sink"; }

    int fd;
    sockaddr_in addr = {};
    std::vector<std::string> got;
    std::vector<long> times;

private:
    QsIoHandle m_io;
};

IpsecSaParams params(const sockaddr_in& remote, uint32_t keepAlive, uint32_t idle, uint32_t lifetime = 0) {
    IpsecSaParams p;
    IpsecSaParamsSetClientDefaults(p);
    inet_pton(AF_INET, "127.0.0.1", &p.outerLocalIp);
    p.outerRemoteIp = remote.sin_addr.s_addr;
    p.outerRemotePort = remote.sin_port;
    p.encrType = CryptoAlg::kAES;
    p.authType = HmacAlg::kSHA1;
    p.comprType = ComprAlg::kNull;
    p.keepAliveTimeout = keepAlive;
    p.idleTimeout = idle;
    p.hardLimitSeconds = p.softLimitSeconds = lifetime;
    return p;
}

struct Keys {
    Keys() {
        g_cryptoRandom.getBytes(in, sizeof(in));
        g_cryptoRandom.getBytes(out, sizeof(out));
        g_cryptoRandom.getBytes(&outSpi, sizeof(outSpi));
    }
    unsigned char in[64], out[64];
    uint32_t outSpi;
};

// An engine with its policy and SAs towards remote; the inbound SPI is fresh.
IpsecZrEngine* makeEngine(IpsecEngineCallback* cb, const IpsecSaParams& p, const Keys& k, uint32_t* inSpi = nullptr,
                          IpsecPolicyId sp = 7) {
    IpsecZrEngine* e = new IpsecZrEngine(cb);
    TLVMessage none;
    uint32_t spi = e->reserveSpi(none);
    EXPECT_NE(spi, 0u);
    EXPECT_EQ(e->addSpdEntry(sp, nullptr, 0, p), sp);
    EXPECT_TRUE(e->addSadEntry(sp, p, spi, k.in, k.outSpi, k.out, 64));
    if (inSpi) *inSpi = spi;
    return e;
}

std::string spiBytes(uint32_t spi) { return std::string(reinterpret_cast<const char*>(&spi), 4); }

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override { LogCapture::get().install(); }
    LogCapture& log = LogCapture::get();
    Loop loop;
};

// ---------------------------------------------------------------------------

TEST_F(EngineTest, UnansweredKeepAlivesGiveUpAfterTheTimeoutAndTheCallbackMayDeleteTheEngine) {
    Sink peer;
    Recorder rec;
    Keys k;
    // The idle timer far off, so that only the keep-alives' 3 s can end it.
    IpsecZrEngine* e = makeEngine(&rec, params(peer.addr, 3, 60), k);
    rec.deleteOnFailure = true;
    rec.engine = &e;
    // The phase starts from a deferred notification: nothing has left yet.
    peer.handleIo(nullptr);
    EXPECT_TRUE(peer.got.empty());
    EXPECT_EQ(e->keepAlivesLeft(), 3);
    // The pass that runs the deferred start sends the first keep-alive; it
    // runs no timer armed by the start, so no probe or tick could have sent
    // it, however late the pass comes. The datagrams keep their order, so the
    // first to arrive is this one.
    loop.pass();
    EXPECT_EQ(e->keepAlivesSent(), 1u);

    ASSERT_TRUE(loop.until([&] { return rec.count(kIpsecSaFailed) > 0; }, 40000)) << log.dump();
    EXPECT_EQ(e, nullptr);  // deleted from inside its own timer callback
    loop.runFor(1200);
    EXPECT_EQ(rec.count(kIpsecSaFailed), 1);
    EXPECT_EQ(rec.count(kIpsecSaInstalled), 0);
    // One keep-alive at the start, early probes at 100 and 300 ms, then one
    // a second: 5 in all, each an ESP packet of the outbound SPI (8 + IV 16 +
    // one block + ICV 12 bytes).
    ASSERT_EQ(peer.got.size(), 5u);
    for (const auto& d : peer.got) {
        EXPECT_EQ(d.size(), 52u);
        EXPECT_EQ(d.substr(0, 4), spiBytes(k.outSpi));
    }
    EXPECT_GE(peer.times[2] - peer.times[0], 300);
    EXPECT_GE(peer.times[4] - peer.times[2], 1000);
    // The count above tells 3 s from a longer limit; the bound only has to
    // tell it from the idle timer, with room for a busy machine's late wakes.
    EXPECT_GE(rec.times[0] - peer.times[0], 2000);
    EXPECT_LT(rec.times[0] - peer.times[0], 30000);
    EXPECT_EQ(log.count("keep alive failed for ESP tunnel in:0x"), 1u);
}

// A peer of 0.0.0.0 is this machine: no datagram leaves for it, and the
// unanswered keep-alives end in the fall-back as for a silent gateway.
TEST_F(EngineTest, AnUnspecifiedPeerGetsNoDatagram) {
    Sink local, marker;
    Recorder rec;
    Keys k;
    sockaddr_in unspecified = local.addr;
    unspecified.sin_addr.s_addr = 0;
    std::unique_ptr<IpsecZrEngine> e(makeEngine(&rec, params(unspecified, 2, 0), k));
    TestDevice dev;
    e->setTunAdapter(&dev);
    std::string pkt = icmpEcho(1, 56);
    IpsecPacket p;
    p.append(pkt.data(), pkt.size());
    EXPECT_FALSE(e->receiveFromTun(p, false));
    ASSERT_TRUE(loop.until([&] { return rec.count(kIpsecSaFailed) > 0; }, 20000)) << log.dump();
    // A datagram sent after them all arrives alone.
    marker.sendTo(local.addr, "after");
    ASSERT_TRUE(loop.until([&] { return !local.got.empty(); }, 10000));
    loop.pass();
    ASSERT_EQ(local.got.size(), 1u) << log.dump();
    EXPECT_EQ(local.got[0], "after");
    EXPECT_GE(log.count("no ESP peer address, packet not sent"), 1u);
    e->setTunAdapter(nullptr);
}

TEST_F(EngineTest, AProbingEngineAndAnAnsweringOneCarryPackets) {
    // The answering side (keep-alive timeout 0) is what the gateway runs:
    // it never probes, switches at once and returns every keep-alive.
    Recorder recA, recB;
    Keys ka, kb;  // .in: the key material of each side's inbound SA
    TestDevice devB;
    TLVMessage none;
    std::unique_ptr<IpsecZrEngine> a(new IpsecZrEngine(&recA));
    std::unique_ptr<IpsecZrEngine> b(new IpsecZrEngine(&recB));
    uint32_t spiA = a->reserveSpi(none), spiB = b->reserveSpi(none);
    sockaddr_in unknown = {};
    unknown.sin_family = AF_INET;
    IpsecSaParams pb = params(unknown, 0, 0);
    ASSERT_EQ(b->addSpdEntry(8, nullptr, 0, pb), 8u);
    ASSERT_TRUE(b->addSadEntry(8, pb, spiB, kb.in, spiA, ka.in, 64));
    b->setTunAdapter(&devB);
    IpsecSaParams pa = params(b->udpSocket()->addr(), 2, 30);
    ASSERT_EQ(a->addSpdEntry(9, nullptr, 0, pa), 9u);
    ASSERT_TRUE(a->addSadEntry(9, pa, spiA, ka.in, spiB, kb.in, 64));
    EXPECT_EQ(a->udpSocket(), b->udpSocket());  // same local address: one shared socket

    ASSERT_TRUE(loop.until([&] { return recA.count(kIpsecSaInstalled) > 0; }, 4000)) << log.dump();
    EXPECT_EQ(recB.count(kIpsecSaInstalled), 1);  // at once, from the notification
    EXPECT_EQ(recA.count(kIpsecSaFailed), 0);
    EXPECT_EQ(a->keepAlivesLeft(), 0);
    EXPECT_TRUE(a->idleTimerArmed());
    EXPECT_GE(log.count("received keep alive packet - sending back"), 1u);
    // B learned its peer from the traffic.
    EXPECT_EQ(b->remoteAddr().sin_port, a->udpSocket()->addr().sin_port);

    std::string pkt = icmpEcho(1, 56);
    IpsecPacket p;
    p.append(pkt.data(), pkt.size());
    ASSERT_TRUE(a->receiveFromTun(p, false));
    ASSERT_TRUE(loop.until([&] { return !devB.written.empty(); }, 3000));
    EXPECT_EQ(devB.written[0], pkt);
    b->setTunAdapter(nullptr);
}

TEST_F(EngineTest, InputChecksDropBadDatagramsWithoutFloodingTheLog) {
    Sink peer, stranger;
    Recorder rec;
    Keys k;
    uint32_t inSpi;
    std::unique_ptr<IpsecZrEngine> e(makeEngine(&rec, params(peer.addr, 30, 0), k, &inSpi));
    TestDevice dev;
    e->setTunAdapter(&dev);
    sockaddr_in to = e->udpSocket()->addr();
    loop.pass();

    // A sender of the gateway's keys and sequence numbers, for forged packets.
    IpsecSaParams p = params(peer.addr, 30, 0);
    IpsecZrSA forge(kIpsecOutbound, p, inSpi, k.in, 64, nullptr);
    auto esp = [&](const std::string& payload) {
        IpsecPacket b;
        b.append(payload.data(), payload.size());
        EXPECT_TRUE(forge.encapsulate(b));
        return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    };
    uint32_t unknownSpi = inSpi ^ 0x5a5a5a5a;

    struct Case {
        const char* what;
        std::string datagram;
        const char* logText;
    } cases[] = {
        {"7 bytes", std::string(7, 'x'), "UDP packet too small 7"},
        {"8 bytes, unknown SPI", spiBytes(unknownSpi) + std::string(4, '\0'), "unknown spi 0x"},
        {"known SPI, garbage", spiBytes(inSpi) + std::string(60, '\x11'), "Error decrypting packet"},
    };
    for (const auto& c : cases) {
        log.clear();
        peer.sendTo(to, c.datagram);
        loop.until([&] { return log.count(c.logText) > 0; }, 2000);
        EXPECT_EQ(log.count(c.logText), 1u) << c.what;
    }
    // A valid packet from anyone but the gateway is dropped too.
    std::string pkt = icmpEcho(2, 20);
    stranger.sendTo(to, esp(pkt));
    loop.runFor(300);
    EXPECT_TRUE(dev.written.empty());
    EXPECT_GT(e->keepAlivesLeft(), 0);  // still probing
    EXPECT_EQ(rec.count(kIpsecSaInstalled), 0);

    // A flood of bad datagrams: lines below the debug level at most once a
    // second. It starts in a second of its own, after the single ones above.
    time_t t0 = QsIoDispatcher::currentTime();
    ASSERT_TRUE(loop.until([&] { return QsIoDispatcher::currentTime() != t0; }, 3000));
    log.clear();
    for (int i = 0; i < 50; ++i) peer.sendTo(to, spiBytes(unknownSpi) + std::string(8, char(i)));
    loop.until([&] { return log.count("unknown spi 0x") >= 50; }, 3000);
    EXPECT_EQ(log.count("unknown spi 0x"), 50u);
    size_t loud = 0;
    for (const auto& l : log.lines())
        if (l.find("unknown spi 0x") != std::string::npos && l.find(" [10]") != std::string::npos) ++loud;
    EXPECT_GE(loud, 1u);
    EXPECT_LE(loud, 2u);

    // The gateway's own packet ends the probing and reaches the device.
    peer.sendTo(to, esp(pkt));
    ASSERT_TRUE(loop.until([&] { return !dev.written.empty(); }, 2000));
    EXPECT_EQ(dev.written[0], pkt);
    EXPECT_EQ(rec.count(kIpsecSaInstalled), 1);
    EXPECT_EQ(e->keepAlivesLeft(), 0);
    // A keep-alive answer is not a packet for the device.
    peer.sendTo(to, esp(std::string(1, '\0')));
    loop.until([&] { return log.count("received keep alive packet - ignoring") > 0; }, 2000);
    EXPECT_EQ(dev.written.size(), 1u);
    e->setTunAdapter(nullptr);
}

TEST_F(EngineTest, AnsweringSideResetsItsIdleTimerAndExpiresAtTheEndOfTheLifetime) {
    Sink peer;
    Recorder rec;
    Keys k;
    IpsecZrEngine* e = makeEngine(&rec, params(peer.addr, 0, 1, 3), k);
    rec.deleteOnFailure = true;
    rec.engine = &e;
    EXPECT_TRUE(e->expireTimerArmed());
    loop.pass();
    // No probing: installed at once, nothing sent for it.
    EXPECT_EQ(rec.count(kIpsecSaInstalled), 1);
    EXPECT_EQ(log.count("No keep-alive timeout from server, switching to ESP immediately"), 1u);
    long start = nowMs();
    ASSERT_TRUE(loop.until([&] { return rec.count(kIpsecSaFailed) > 0; }, 6000)) << log.dump();
    EXPECT_EQ(e, nullptr);
    EXPECT_GE(nowMs() - start, 1500);
    EXPECT_EQ(log.count("ESP tunnel expired in:0x"), 1u);
    // Idle checks found nothing received: a keep-alive each time, and the timer re-armed.
    EXPECT_GE(peer.got.size(), 1u);
    EXPECT_GE(log.count("Resetting idle timeout to 1"), 1u);
    loop.runFor(1100);
    EXPECT_EQ(rec.count(kIpsecSaFailed), 1);
}

TEST_F(EngineTest, WithoutOutboundSaPacketsGoToTheCallback) {
    Recorder rec;
    IpsecZrEngine e(&rec);
    std::string pkt = icmpEcho(3, 10);
    IpsecPacket p;
    p.append(pkt.data(), pkt.size());
    EXPECT_TRUE(e.receiveFromTun(p, false));
    ASSERT_EQ(rec.count(kIpsecSaRequired), 1);
    EXPECT_EQ(rec.required[0], pkt);
    // No callback: the packet is refused.
    e.setEngineCallback(nullptr);
    EXPECT_FALSE(e.receiveFromTun(p, false));
    EXPECT_EQ(log.count("callback is not set"), 1u);
    EXPECT_EQ(e.checkRekeyBytes(), 0u);
}

TEST_F(EngineTest, OnlyAesWithMd5Sha1OrSha256MakesAnSa) {
    Sink peer;
    Recorder rec;
    Keys k;
    struct Case {
        int encr, auth, compr;
        size_t keyLen;
        bool ok;
    } cases[] = {
        {2, 1, 0, 64, true},  {2, 2, 1, 64, true},  {2, 3, 2, 64, true},  {5, 1, 0, 64, true},
        {5, 2, 0, 64, true},  {5, 3, 0, 64, true},  {0, 2, 0, 64, false}, {1, 2, 0, 64, false},
        {3, 2, 0, 64, false}, {4, 2, 0, 64, false}, {2, 0, 0, 64, false}, {2, 4, 0, 64, false},
        {6, 2, 0, 64, false}, {2, 5, 0, 64, false}, {2, 2, 3, 64, false}, {2, 2, 0, 35, false},
        {5, 3, 0, 63, false}, {2, 1, 0, 32, true},
    };
    for (const auto& c : cases) {
        IpsecZrEngine e(&rec);
        TLVMessage none;
        uint32_t spi = e.reserveSpi(none);
        IpsecSaParams p = params(peer.addr, 5, 5);
        p.encrType = uint8_t(c.encr);
        p.authType = uint8_t(c.auth);
        p.comprType = uint8_t(c.compr);
        ASSERT_EQ(e.addSpdEntry(3, nullptr, 0, p), 3u);
        bool ok = e.addSadEntry(3, p, spi, k.in, k.outSpi, k.out, c.keyLen);
        EXPECT_EQ(ok, c.ok) << c.encr << "/" << c.auth << "/" << c.compr << "/" << c.keyLen;
        EXPECT_EQ(e.outboundSa() != nullptr, c.ok);
        if (!ok) {
            // The reservation is given back.
            EXPECT_EQ(g_inSaMap.get(int(spi)), nullptr);
        }
        EXPECT_EQ(e.checkSpdEntry(3), true);
    }
    IpsecZrEngine e(&rec);
    log.clear();
    EXPECT_FALSE(e.checkSpdEntry(4));
    EXPECT_EQ(log.count("checkSpdEntry failed: m_policy="), 1u);
}

TEST_F(EngineTest, ARekeyKeepsTheSocketAndReplacesBothSas) {
    Sink peer;
    Recorder rec;
    Keys k1, k2;
    uint32_t spi1;
    IpsecSaParams p = params(peer.addr, 2, 5, 60);
    p.hardLimitOctets = p.softLimitOctets = 123456;
    std::unique_ptr<IpsecZrEngine> e(makeEngine(&rec, p, k1, &spi1));
    IpsecUdpSocket* sock = e->udpSocket();
    uint16_t port = sock->addr().sin_port;
    EXPECT_EQ(e->checkRekeyBytes(), 123456u);
    loop.pass();  // probing starts
    TLVMessage none;
    uint32_t spi2 = e->reserveSpi(none);
    ASSERT_TRUE(e->addSadEntry(7, p, spi2, k2.in, k2.outSpi, k2.out, 64));
    EXPECT_EQ(e->udpSocket(), sock);
    EXPECT_EQ(e->udpSocket()->addr().sin_port, port);
    EXPECT_EQ(sock->refs(), 1);
    EXPECT_EQ(IpsecSA::lookupSA(spi1), nullptr);  // the old SPI is no longer known
    EXPECT_EQ(IpsecSA::lookupSA(spi2), e->inboundSa());
    EXPECT_EQ(e->outboundSa()->spi(), k2.outSpi);
    EXPECT_EQ(e->keepAlivesLeft(), 2);  // a new probing phase
    EXPECT_TRUE(e->expireTimerArmed());
    EXPECT_TRUE(e->removeAllEntries());
    EXPECT_EQ(e->policy(), nullptr);
    EXPECT_FALSE(e->expireTimerArmed());
    EXPECT_EQ(IpsecSA::lookupSA(spi2), nullptr);
}

TEST_F(EngineTest, AFailedRandomSourceGivesTheSaUpInsteadOfSendingWithoutIv) {
    Sink peer;
    Recorder rec;
    Keys k;
    IpsecZrEngine* e = makeEngine(&rec, params(peer.addr, 0, 0), k);
    rec.deleteOnFailure = true;
    rec.engine = &e;
    loop.pass();
    ASSERT_EQ(rec.count(kIpsecSaInstalled), 1);
    {
        FailingRandom fr;
        std::string pkt = icmpEcho(4, 40);
        IpsecPacket p;
        p.append(pkt.data(), pkt.size());
        EXPECT_FALSE(e->receiveFromTun(p, false));
        IpsecPacket q;
        q.append(pkt.data(), pkt.size());
        EXPECT_FALSE(e->receiveFromTun(q, false));
        ASSERT_TRUE(loop.until([&] { return rec.count(kIpsecSaFailed) > 0; }, 2000));
    }
    EXPECT_EQ(rec.count(kIpsecSaFailed), 1);
    EXPECT_EQ(e, nullptr);
    loop.runFor(300);
    EXPECT_TRUE(peer.got.empty());
}

TEST_F(EngineTest, TheOutboundSequenceNumberNeverWraps) {
    Sink peer;
    Recorder rec;
    Keys k;
    IpsecZrEngine* e = makeEngine(&rec, params(peer.addr, 0, 0), k);
    rec.deleteOnFailure = true;
    rec.engine = &e;
    loop.pass();
    e->outboundSa()->setSeq(0xFFFFFFFEull);
    std::string pkt = icmpEcho(5, 40);
    for (int i = 0; i < 2; ++i) {
        IpsecPacket p;
        p.append(pkt.data(), pkt.size());
        EXPECT_TRUE(e->receiveFromTun(p, false));
    }
    ASSERT_TRUE(loop.until([&] { return peer.got.size() == 2; }, 2000));
    EXPECT_EQ(peer.got[1].substr(4, 4), std::string(4, '\xff'));  // the last number there is
    IpsecPacket p;
    p.append(pkt.data(), pkt.size());
    EXPECT_FALSE(e->receiveFromTun(p, false));  // would be 0 again: refused
    ASSERT_TRUE(loop.until([&] { return rec.count(kIpsecSaFailed) > 0; }, 2000));
    EXPECT_EQ(e, nullptr);
    loop.runFor(300);
    EXPECT_EQ(peer.got.size(), 2u);
    EXPECT_EQ(rec.count(kIpsecSaFailed), 1);
}

// ---------------------------------------------------------------------------
// With the test gateway as the ESP peer, through the client tunnel.

class GatewayEngineTest : public EngineTest {
protected:
    void start(const std::string& scenario, const std::vector<std::string>& sets) {
        ASSERT_TRUE(gw.start(scenario, sets)) << gw.stderrText();
        s.reset(new Session);
        ASSERT_TRUE(s->connect(gw)) << s->channel->error();
    }
    void TearDown() override {
        s.reset();
        gw.stop();
    }
    bool echoed(uint16_t seq, size_t n = 64) {
        std::string q = icmpEcho(seq, n);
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
    size_t espData() const {
        return gw.records("esp_in", [](const Record& r) { return r.field("keepalive") == "false"; }).size();
    }
    size_t espKeepAlives() const {
        return gw.records("esp_in", [](const Record& r) { return r.field("keepalive") == "true"; }).size();
    }
    std::vector<int> modesSent() const {
        std::vector<int> m;
        for (const auto& b : s->tunnel.sent(kQsKmpInfoMsg)) m.push_back(modeOf(b));
        return m;
    }

    Gateway gw;
    std::unique_ptr<Session> s;
};

TEST_F(GatewayEngineTest, KeepAlivesProveThePathThenPacketsTravelAsEsp) {
    ASSERT_NO_FATAL_FAILURE(start("tunnel_esp", {"kmp.esp.keepalive=3", "kmp.esp.idle=30"}));
    ASSERT_TRUE(loop.until([&] { return s->tunnel.isInEspMode(); }, 6000)) << log.dump() << gw.allRecords();
    // The key exchange was on the channel before the first keep-alive left.
    size_t kexAt = 0, kaAt = 0;
    const auto& lines = log.lines();
    for (size_t i = lines.size(); i-- > 0;) {
        if (lines[i].find("send kmp message 302") != std::string::npos) kexAt = i + 1;
        if (lines[i].find("Sending 52 bytes UDP") != std::string::npos) kaAt = i + 1;
    }
    ASSERT_GT(kexAt, 0u);
    ASSERT_GT(kaAt, 0u);
    EXPECT_LT(kexAt, kaAt);
    EXPECT_EQ(gw.records("kmp_msg", [](const Record& r) { return r.num("type") == 302; }).size(), 1u);
    EXPECT_EQ(modesSent(), std::vector<int>{ZR_MODE_IPSEC});
    ASSERT_TRUE(loop.until([&] { return !gw.records("kmp_mode").empty(); }, 2000));
    EXPECT_EQ(gw.records("kmp_mode")[0].field("mode"), "esp");

    size_t before = gw.records("kmp_data").size();
    ASSERT_TRUE(echoed(1));
    ASSERT_TRUE(echoed(2, 1200));
    EXPECT_GE(espData(), 2u);
    EXPECT_EQ(gw.records("kmp_data").size(), before);  // nothing on the SSL path
    EXPECT_TRUE(s->device.storageKept());            // encapsulated in place
    // (the gateway records a datagram after it has gone out)
    EXPECT_TRUE(loop.until(
        [&] {
            return gw.records("esp_out", [](const Record& r) { return r.field("keepalive") == "false"; }).size() >= 2;
        },
        2000));
    EXPECT_TRUE(gw.records("esp_bad").empty());
}

TEST_F(GatewayEngineTest, UdpNeverAnsweredLeavesTheTunnelInSslMode) {
    ASSERT_NO_FATAL_FAILURE(start("tunnel_esp_dropudp", {"kmp.esp.keepalive=3"}));
    // A first keep-alive lost (here: to the gateway; in life often to the
    // key exchange it overtook) is followed by two early probes before the
    // one-second pace takes any of the keep-alive time-out.
    int leftAtThird = -1;
    ASSERT_TRUE(loop.until(
        [&] {
            auto* e = static_cast<IpsecZrEngine*>(s->tunnel.engine());
            if (e && leftAtThird < 0 && e->keepAlivesSent() == 3) leftAtThird = e->keepAlivesLeft();
            return !modesSent().empty();
        },
        8000))
        << log.dump();
    EXPECT_EQ(leftAtThird, 3);
    EXPECT_EQ(modesSent(), std::vector<int>{ZR_MODE_SSL});
    EXPECT_FALSE(s->tunnel.isInEspMode());
    EXPECT_EQ(s->tunnel.engine(), nullptr);
    // The first, two probes, one a second until the time-out: then given up.
    EXPECT_EQ(gw.records("esp_dropped").size(), 5u);
    EXPECT_EQ(log.count("keep alive failed for ESP tunnel"), 1u);
    ASSERT_TRUE(echoed(3));
    EXPECT_GE(gw.records("kmp_data").size(), 1u);
}

TEST_F(GatewayEngineTest, FallsBackWhenUdpIsDroppedAndReturnsToEspOnTheNextChannel) {
    ASSERT_NO_FATAL_FAILURE(start("tunnel_esp", {"kmp.esp.keepalive=3", "kmp.esp.idle=1"}));
    ASSERT_TRUE(loop.until([&] { return s->tunnel.isInEspMode(); }, 6000)) << log.dump();
    ASSERT_TRUE(echoed(4));

    gw.signal(SIGUSR1);  // the gateway drops UDP from now on
    ASSERT_TRUE(loop.until([&] { return !s->tunnel.isInEspMode(); }, 8000)) << log.dump();
    EXPECT_EQ(modesSent(), (std::vector<int>{ZR_MODE_IPSEC, ZR_MODE_SSL}));
    EXPECT_GE(log.count("Restarting keep-alives"), 1u);
    EXPECT_EQ(log.count("keep alive failed for ESP tunnel"), 1u);
    size_t before = gw.records("kmp_data").size();
    ASSERT_TRUE(echoed(5));
    EXPECT_GT(gw.records("kmp_data").size(), before);

    gw.signal(SIGUSR2);  // answered again
    loop.runFor(300);
    s->disconnect();
    s->tunnel.sentFrames.clear();
    ASSERT_TRUE(s->connect(gw));
    ASSERT_TRUE(loop.until([&] { return s->tunnel.isInEspMode(); }, 6000)) << log.dump();
    EXPECT_EQ(modesSent(), std::vector<int>{ZR_MODE_IPSEC});
    size_t esp = espData();
    ASSERT_TRUE(echoed(6));
    EXPECT_GT(espData(), esp);
}

TEST_F(GatewayEngineTest, RekeysReplaceTheSasWithoutLeavingEsp) {
    ASSERT_NO_FATAL_FAILURE(start("tunnel_esp_rekey", {"kmp.esp.keepalive=3", "kmp.esp.idle=30"}));
    ASSERT_TRUE(loop.until([&] { return s->tunnel.isInEspMode(); }, 6000)) << log.dump();
    auto* engine = static_cast<IpsecZrEngine*>(s->tunnel.engine());
    uint16_t port = engine->udpSocket()->addr().sin_port;
    uint32_t firstSpi = engine->inboundSa()->spi();
    ASSERT_TRUE(loop.until([&] { return s->tunnel.rekeyCount() >= 3; }, 10000)) << log.dump();
    EXPECT_EQ(s->tunnel.engine(), engine);
    EXPECT_TRUE(s->tunnel.isInEspMode());
    EXPECT_EQ(engine->udpSocket()->addr().sin_port, port);
    EXPECT_NE(engine->inboundSa()->spi(), firstSpi);
    EXPECT_EQ(s->tunnel.sent(kQsKmpKeyExchMsg).size(), 3u);
    EXPECT_EQ(modesSent(), std::vector<int>{ZR_MODE_IPSEC});  // no new mode report
    ASSERT_TRUE(loop.until([&] { return gw.records("kmp_sa_installed").size() >= 3; }, 3000));
    // Each 302 carries a fresh SPI and a 64-byte nonce.
    auto sa = gw.records("kmp_sa_installed");
    EXPECT_NE(sa[0].field("out_spi"), sa[1].field("out_spi"));
    EXPECT_NE(sa[1].field("out_spi"), sa[2].field("out_spi"));
    // The gateway sends to the SPI the client announced last.
    uint32_t spi = engine->inboundSa()->spi();
    char hex[9];
    const unsigned char* sb = reinterpret_cast<const unsigned char*>(&spi);
    snprintf(hex, sizeof(hex), "%02x%02x%02x%02x", sb[0], sb[1], sb[2], sb[3]);
    EXPECT_EQ(sa.back().field("out_spi"), hex);
    ASSERT_TRUE(loop.until([&] { return engine->keepAlivesLeft() == 0; }, 4000));
    size_t esp = espData();
    ASSERT_TRUE(echoed(7));
    EXPECT_GT(espData(), esp);
}

TEST_F(GatewayEngineTest, IdlePeriodsRestartKeepAlivesThatTheGatewayAnswers) {
    ASSERT_NO_FATAL_FAILURE(start("tunnel_esp", {"kmp.esp.keepalive=3", "kmp.esp.idle=1"}));
    ASSERT_TRUE(loop.until([&] { return s->tunnel.isInEspMode(); }, 6000)) << log.dump();
    size_t first = espKeepAlives();
    loop.runFor(3500);
    EXPECT_GE(espKeepAlives(), first + 2) << gw.allRecords();
    EXPECT_GE(log.count("Restarting keep-alives"), 2u);
    EXPECT_TRUE(s->tunnel.isInEspMode());
    EXPECT_EQ(modesSent(), std::vector<int>{ZR_MODE_IPSEC});
}

TEST_F(GatewayEngineTest, TheEndOfTheSaLifetimeFallsBackToSsl) {
    // The lifetime runs from the key exchange, the switch to ESP waits for a
    // keep-alive round trip. On a busy machine the SA may expire before the
    // switch: that round shows nothing about leaving ESP, so it runs again
    // with a longer lifetime. Every wait is for a record, never for a time.
    bool switched = false;
    for (int lifetime = 2; lifetime <= 16 && !switched; lifetime *= 2) {
        if (s) {
            s.reset();
            gw.stop();
        }
        log.clear();
        ASSERT_NO_FATAL_FAILURE(start("tunnel_esp", {"kmp.esp.keepalive=3", "kmp.esp.idle=30",
                                                     "kmp.esp.lifetime=" + std::to_string(lifetime),
                                                     "kmp.rekey_after=3600"}));
        ASSERT_TRUE(loop.until([&] { return log.count("ESP tunnel expired in:0x") > 0 && !s->tunnel.engine(); },
                               (lifetime + 60) * 1000))
            << log.dump();
        switched = !modesSent().empty() && modesSent().front() == ZR_MODE_IPSEC;
    }
    ASSERT_TRUE(switched) << "the switch to ESP never came before the end of the lifetime";
    EXPECT_FALSE(s->tunnel.isInEspMode());
    EXPECT_EQ(log.count("ESP tunnel expired in:0x"), 1u);
    EXPECT_EQ(modesSent(), (std::vector<int>{ZR_MODE_IPSEC, ZR_MODE_SSL}));
    ASSERT_TRUE(echoed(8));
    ASSERT_TRUE(loop.until([&] { return gw.records("kmp_mode").size() >= 2; }, 30000));
    EXPECT_EQ(gw.records("kmp_mode")[1].field("mode"), "ssl");
}

}  // namespace
