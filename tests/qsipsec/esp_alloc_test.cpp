// Encapsulating and decapsulating in place allocates nothing of our own per
// packet: counted by wrapping the process's allocator.
#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>

#include <functional>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "xplatform/qsipsec/IpsecZrSA.h"

#include "tests/qsipsec/AllocCounter.h"

// Without KYVEL_COUNT_ALLOCS the allocator is not wrapped, so nothing can be counted.
TEST(EspAlloc, NoAllocationOfOursPerPacket) {
#ifndef KYVEL_COUNT_ALLOCS
    GTEST_SKIP() << "the sanitizer owns the allocator";
#else
    const int kPackets = 500;
    // Every HMAC is tried with and without LZO, always with AES-256: six SA pairs in all.
    for (int auth : {HmacAlg::kMD5, HmacAlg::kSHA1, HmacAlg::kSHA256}) {
        for (int compr : {ComprAlg::kNull, ComprAlg::kLZO}) {
            IpsecSaParams p;
            IpsecSaParamsSetClientDefaults(p);
            p.encrType = CryptoAlg::kAES256;
            p.authType = uint8_t(auth);
            p.comprType = uint8_t(compr);
            // Both directions share the same 64-byte material and SPI, so the inbound SA accepts
            // what the outbound one produces.
            std::vector<unsigned char> km(64, 7);
            uint32_t spi = IpsecSA::allocateSpi();
            IpsecZrSA in(kIpsecInbound, p, spi, km.data(), 64, nullptr);
            IpsecZrSA out(kIpsecOutbound, p, spi, km.data(), 64, nullptr);
            std::vector<unsigned char> payload(1400);
            // The request line repeats every 17 bytes, which gives LZO something to compress.
            for (size_t i = 0; i < payload.size(); i++) payload[i] = "GET /a HTTP/1.1\r\n"[i % 17];
            IpsecPacket pkt;
            // Reserving the maximum packet size up front means the buffer never has to grow inside
            // the counted loop.
            pkt.reserve(IpsecZrSA::kMaxIpPacket);
            auto roundTrips = [&] {
                for (int i = 0; i < kPackets; i++) {
                    pkt.resize(payload.size());
                    memcpy(pkt.mutableData(), payload.data(), payload.size());
                    // A failed ASSERT inside the lambda ends only that call to the lambda, not the
                    // whole test.
                    ASSERT_TRUE(out.encapsulate(pkt));
                    ASSERT_TRUE(in.decapsulate(pkt));
                }
            };
            roundTrips();  // scratch areas and caches reach their size
            // Counting starts only after the warm-up pass, so one-time growth of scratch areas is
            // left out.
            long ours = countAllocs(roundTrips);

            // OpenSSL 3.0 itself allocates when an HMAC context is re-initialised
            // with its key; that many, for the same number of HMACs, is allowed.
            EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
            EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
            const char* md = HmacAlg::alg(auth).digest;
            OSSL_PARAM ps[2] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(md), 0),
                                OSSL_PARAM_construct_end()};
            ASSERT_EQ(EVP_MAC_init(ctx, km.data(), 32, ps), 1);
            long openssl = countAllocs([&] {
                unsigned char d[64];
                size_t n;
                // Twice kPackets because each round trip computes one HMAC in encapsulate and one
                // in decapsulate.
                for (int i = 0; i < 2 * kPackets; i++) {
                    // A null key re-initialises the context with the key it already holds, which
                    // is the per-packet re-initialisation being measured.
                    EVP_MAC_init(ctx, nullptr, 0, nullptr);
                    EVP_MAC_update(ctx, payload.data(), payload.size());
                    EVP_MAC_final(ctx, d, &n, sizeof(d));
                }
            });
            EVP_MAC_CTX_free(ctx);
            EVP_MAC_free(mac);
            // The SA pair may allocate no more than OpenSSL alone does for the same number of
            // HMACs.
            EXPECT_LE(ours, openssl) << "auth " << auth << " compr " << compr;
        }
    }
#endif
}
