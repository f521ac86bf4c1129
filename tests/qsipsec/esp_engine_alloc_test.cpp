// A packet through the ESP engines (device -> engine -> UDP -> engine ->
// device) allocates nothing beyond what the SAs' crypto itself does: counted
// by wrapping the process's allocator.
#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>

#include <functional>

#include "tests/qsipsec/TunnelTestKit.h"
#include "xplatform/qsipsec/CryptoRandom.h"
#include "xplatform/qsipsec/IpsecZrEngine.h"

#include "tests/qsipsec/AllocCounter.h"

namespace {


// Counts packets without keeping them.
class CountingDevice : public IpsecTunAdapter {
public:
    // Returning true tells the engine that delivery succeeded; the packet itself is dropped after
    // its size is added.
    bool sendToTun(IpsecPacket& pkt) override {
        ++packets;
        bytes += pkt.size();
        return true;
    }
    long packets = 0;
    size_t bytes = 0;
};

struct NoEvents : IpsecEngineCallback {
    // Accepts every event and ignores it, so the engines continue without reacting to events.
    bool handleIpsecEvent(IpsecPolicyId, IpsecEngineEvent, const IpsecBuffer&) override { return true; }
};

// Marked unused because its only callers sit in the branch that compiles when allocation counting
// is on.
[[maybe_unused]] IpsecSaParams params(uint32_t remoteIp, uint16_t remotePort, int compr) {
    IpsecSaParams p;
    IpsecSaParamsSetClientDefaults(p);
    p.outerLocalIp = htonl(INADDR_LOOPBACK);
    p.outerRemoteIp = remoteIp;
    p.outerRemotePort = remotePort;
    p.encrType = CryptoAlg::kAES;
    p.authType = HmacAlg::kSHA1;
    p.comprType = uint8_t(compr);
    p.keepAliveTimeout = 0;
    p.idleTimeout = 0;
    return p;
}

TEST(EspEngineAlloc, NoAllocationOfTheEnginesPerPacket) {
#ifndef KYVEL_COUNT_ALLOCS
    // Without KYVEL_COUNT_ALLOCS the allocator is not wrapped, so nothing can be counted.
    GTEST_SKIP() << "the sanitizer owns the allocator";
#else
    const int kPackets = 300;
    for (int compr : {ComprAlg::kNull, ComprAlg::kLZO}) {
        SCOPED_TRACE(compr);
        kit::Loop loop;
        NoEvents cb;
        CountingDevice dev;
        unsigned char ka[64], kb[64];
        g_cryptoRandom.getBytes(ka, 64);
        g_cryptoRandom.getBytes(kb, 64);
        TLVMessage none;
        IpsecZrEngine a(&cb), b(&cb);
        uint32_t spiA = a.reserveSpi(none), spiB = b.reserveSpi(none);
        // B learns its peer; both share the socket of 127.0.0.1:0.
        IpsecSaParams pb = params(0, 0, compr);
        ASSERT_EQ(b.addSpdEntry(2, nullptr, 0, pb), 2u);
        // B gets the same SPIs and keys as A, mirrored, so what either side seals the other can
        // open.
        ASSERT_TRUE(b.addSadEntry(2, pb, spiB, kb, spiA, ka, 64));
        b.setTunAdapter(&dev);
        // A needs B's socket address as its remote, so B's entries are set up first.
        const sockaddr_in& to = b.udpSocket()->addr();
        IpsecSaParams pa = params(to.sin_addr.s_addr, to.sin_port, compr);
        ASSERT_EQ(a.addSpdEntry(1, nullptr, 0, pa), 1u);
        ASSERT_TRUE(a.addSadEntry(1, pa, spiA, ka, spiB, kb, 64));
        loop.pass();

        std::string inner = kit::icmpEcho(1, 1300);
        IpsecPacket pkt;
        // Reserving room for the largest ESP overhead, plus a margin, keeps the buffer from
        // growing while packets are being counted.
        pkt.reserve(inner.size() + IpsecZrSA::kMaxOverhead + 64);
        bool ok = true;
        auto packets = [&](int n) {
            for (int i = 0; i < n && ok; ++i) {
                long before = dev.packets;
                pkt.resize(inner.size());
                memcpy(pkt.mutableData(), inner.data(), inner.size());
                // Each packet enters A as if it came from the device; the loop then runs up to
                // 1000 passes until B delivers it, and ok fails unless exactly one more packet
                // arrives.
                ok = a.receiveFromTun(pkt, false);
                for (int k = 0; ok && dev.packets == before && k < 1000; ++k) loop.pass();
                ok = ok && dev.packets == before + 1;
            }
        };
        // These 20 warm-up packets are not counted.
        packets(20);  // buffers and caches reach their size
        ASSERT_TRUE(ok);
        long engines = countAllocs([&] { packets(kPackets); });
        ASSERT_TRUE(ok);
        // Every packet, 20 warm-up plus 300 counted, must arrive at its original size.
        EXPECT_EQ(dev.bytes, size_t(kPackets + 20) * inner.size());

        // The same number of packets through a pair of SAs alone: whatever
        // the crypto library allocates per HMAC is allowed, nothing more.
        IpsecSaParams p = params(0, 0, compr);
        uint32_t spi = IpsecSA::allocateSpi();
        IpsecZrSA in(kIpsecInbound, p, spi, ka, 64, nullptr);
        IpsecZrSA out(kIpsecOutbound, p, spi, ka, 64, nullptr);
        auto saOnly = [&](int n) {
            for (int i = 0; i < n; ++i) {
                pkt.resize(inner.size());
                memcpy(pkt.mutableData(), inner.data(), inner.size());
                // Results are not checked here; this baseline only measures the allocations of
                // encapsulate and decapsulate.
                out.encapsulate(pkt);
                in.decapsulate(pkt);
            }
        };
        saOnly(20);
        long sas = countAllocs([&] { saOnly(kPackets); });
        // The full engine path may allocate no more than the bare SAs do for the same packets.
        EXPECT_LE(engines, sas) << engines << " " << sas;
        // Detaches the device from B before the engines are destroyed at the end of the iteration.
        b.setTunAdapter(nullptr);
    }
#endif
}

}  // namespace
