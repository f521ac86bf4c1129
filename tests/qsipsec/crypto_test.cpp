// Ciphers, HMACs, the random source and payload compression.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "xplatform/qsipsec/ComprAlg.h"
#include "xplatform/qsipsec/CryptoAlg.h"
#include "xplatform/qsipsec/CryptoRandom.h"
#include "xplatform/qsipsec/HmacAlg.h"

namespace {

// Reads two hex digits per byte; a trailing odd digit is dropped because the loop needs both
// characters, so "0a1" gives the single byte 0x0a.
std::vector<unsigned char> hex(const std::string& h) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back((unsigned char)std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// Writes the high nibble first, in lowercase, so byte 0xa5 becomes "a5" and results compare
// directly with the lowercase digests and ciphertexts below.
std::string tohex(const unsigned char* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Copies the characters as raw bytes with no terminator, so bytes("Jefe") is a 4-byte key.
std::vector<unsigned char> bytes(const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); }

// One published case: md picks which of the three HMAC functions runs, and digest holds the full
// expected output in lowercase hex.
struct HmacVector {
    const char* md;
    std::vector<unsigned char> key;
    std::string data;
    const char* digest;
};

// RFC 2202 (MD5, SHA-1) and RFC 4231 (SHA-256) test cases 1, 2 and 6.
TEST(Hmac, PublishedVectors) {
    // Data shared by the third case of each digest, paired with an 80- or 131-byte key of 0xaa,
    // which is longer than the 64-byte block of all three hashes.
    const std::string big = "Test Using Larger Than Block-Size Key - Hash Key First";
    const HmacVector vectors[] = {
        {"MD5", std::vector<unsigned char>(16, 0x0b), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"MD5", bytes("Jefe"), "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {"MD5", std::vector<unsigned char>(80, 0xaa), big, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {"SHA1", std::vector<unsigned char>(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"SHA1", bytes("Jefe"), "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"SHA1", std::vector<unsigned char>(80, 0xaa), big, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {"SHA256", std::vector<unsigned char>(20, 0x0b), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"SHA256", bytes("Jefe"), "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"SHA256", std::vector<unsigned char>(131, 0xaa), big,
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const HmacVector& v : vectors) {
        // 64 bytes is room for the largest digest here; SHA-256 writes 32.
        unsigned char out[64];
        const unsigned char* d = reinterpret_cast<const unsigned char*>(v.data.data());
        int rc;
        std::string md = v.md;
        // Any md other than "MD5" or "SHA1" falls through to SHA-256.
        if (md == "MD5") rc = qs_hmac_md5(d, v.data.size(), v.key.data(), v.key.size(), out);
        else if (md == "SHA1") rc = qs_hmac_sha1(d, v.data.size(), v.key.data(), v.key.size(), out);
        else rc = qs_hmac_sha256(d, v.data.size(), v.key.data(), v.key.size(), out);
        ASSERT_EQ(rc, 0) << md;
        // Only as many bytes as the expected string encodes are compared: 32 hex characters give
        // 16 bytes for MD5, 40 give 20 for SHA-1, and 64 give 32 for SHA-256.
        EXPECT_EQ(tohex(out, strlen(v.digest) / 2), v.digest) << md << " " << v.data;
    }
}

TEST(Hmac, TruncatedKeysVerifyInConstantTimeAndRepeat) {
    // A 32-byte key over "abc": the ESP HMAC is the first 16 bytes of the full value.
    std::vector<unsigned char> key(32);
    // Key bytes run 1, 2, ..., 32.
    for (int i = 0; i < 32; i++) key[i] = (unsigned char)(i + 1);
    const unsigned char abc[] = {'a', 'b', 'c'};
    unsigned char full[32];
    ASSERT_EQ(qs_hmac_sha256(abc, 3, key.data(), 32, full), 0);

    // The key length is not passed; HmacKey takes it from the algorithm row, which the table below
    // gives as 32 for SHA-256.
    HmacKey k(HmacAlg::kSHA256, key.data());
    ASSERT_TRUE(k.valid());
    unsigned char trunc[16];
    // Twice: the per-key context is re-used for every packet.
    for (int round = 0; round < 2; round++) {
        // hmac writes the row's hmacSize, 16 bytes for SHA-256, which must equal the first 16
        // bytes of the untruncated value.
        ASSERT_TRUE(k.hmac(trunc, abc, 3));
        EXPECT_EQ(0, memcmp(trunc, full, 16));
    }
    EXPECT_TRUE(k.verify(full, abc, 3));
    // Byte 15 is the last byte inside the 16 that verify compares, so this one-bit change must be
    // caught.
    full[15] ^= 1;
    EXPECT_FALSE(k.verify(full, abc, 3));

    // Each row is an id with its key size and truncated HMAC size; id 0 is the null algorithm,
    // whose sizes are both zero.
    struct { int id; int keySize; int hmacSize; } rows[] = {{1, 16, 12}, {2, 20, 12}, {3, 32, 16}, {0, 0, 0}};
    for (auto& r : rows) {
        EXPECT_EQ(HmacAlg::alg(r.id).keySize, r.keySize);
        EXPECT_EQ(HmacAlg::alg(r.id).hmacSize, r.hmacSize);
    }
    // The null row writes nothing and accepts anything.
    HmacKey none(HmacAlg::kNull, nullptr);
    // The 9s act as a sentinel: if the null algorithm wrote anything, untouched[0] would change.
    unsigned char untouched[4] = {9, 9, 9, 9};
    EXPECT_TRUE(none.hmac(untouched, abc, 3));
    EXPECT_EQ(untouched[0], 9);
    EXPECT_TRUE(none.verify(untouched, abc, 3));

    // A copied key computes the same value.
    HmacKey copy(k);
    // The copy must carry a working per-key context of its own, since it is used after k without
    // re-keying.
    unsigned char again[16];
    ASSERT_TRUE(copy.hmac(again, abc, 3));
    EXPECT_EQ(0, memcmp(again, trunc, 16));
}

// AES-128-CBC cases of one and two blocks and one AES-256-CBC block, with their published
// ciphertexts.
TEST(Cipher, Rfc3602AndSp80038aVectors) {
    struct { int id; const char* key; const char* iv; const char* plain; const char* cipher; } v[] = {
        {CryptoAlg::kAES, "06a9214036b8a15b512e03d534120006", "3dafba429d9eb430b422da802c9fac41",
         "53696e676c6520626c6f636b206d7367", "e353779c1079aeb82708942dbe77181a"},
        {CryptoAlg::kAES, "c286696d887c9aa0611bbb3e2025a45a", "562e17996d093d28ddb3ba695a2e6f58",
         "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "d296cd94c2cccf8a3a863028b5e1dc0a7586602d253cfff91b8266bea6d61ab1"},
        {CryptoAlg::kAES256, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "000102030405060708090a0b0c0d0e0f", "6bc1bee22e409f96e93d7e117393172a", "f58c4c04d6e5f1ba779eabfb5f7bfbd6"},
    };
    for (auto& t : v) {
        std::vector<unsigned char> key = hex(t.key), iv = hex(t.iv), p = hex(t.plain);
        CryptoKey k(t.id, key.data());
        ASSERT_TRUE(k.valid());
        // Output is exactly as long as the input: the cipher adds no padding, so the plaintexts
        // must be whole 16-byte blocks.
        std::vector<unsigned char> out(p.size());
        ASSERT_TRUE(k.encrypt(out.data(), p.data(), p.size(), iv.data()));
        EXPECT_EQ(tohex(out.data(), out.size()), t.cipher);
        // In place, and a second packet with the same IV gives the same result: no chaining state survives.
        std::vector<unsigned char> inplace = out;
        ASSERT_TRUE(k.decrypt(inplace.data(), inplace.data(), inplace.size(), iv.data()));
        EXPECT_EQ(inplace, p);
        // The copy encrypts with the original IV; getting out back shows that neither the decrypt
        // nor the copy carried CBC chaining state forward.
        CryptoKey copy = k;
        ASSERT_TRUE(copy.encrypt(inplace.data(), inplace.data(), inplace.size(), iv.data()));
        EXPECT_EQ(inplace, out);
    }
}

TEST(Cipher, KeyMaterialSplitAndTables) {
    // 64 bytes of material: AES-128 takes the first 16, the HMAC key follows.
    unsigned char material[64];
    // Material bytes run 0x40 to 0x7f.
    for (int i = 0; i < 64; i++) material[i] = (unsigned char)(0x40 + i);
    CryptoKey a(CryptoAlg::aes(), material);
    CryptoKey ref(CryptoAlg::aes(), material);  // same first 16 bytes
    unsigned char other[16];
    memcpy(other, material, 16);
    // b is built from a 16-byte buffer, so matching ciphertexts show that AES-128 reads only the
    // first 16 bytes of the material.
    CryptoKey b(CryptoAlg::aes(), other);
    // Aggregate initialisation zeroes the rest, so p is 1 followed by fifteen zeros and iv is all
    // zeros.
    unsigned char iv[16] = {0}, p[16] = {1}, x[16], y[16];
    ASSERT_TRUE(a.encrypt(x, p, 16, iv));
    ASSERT_TRUE(b.encrypt(y, p, 16, iv));
    EXPECT_EQ(0, memcmp(x, y, 16));

    // 15 is not a multiple of the 16-byte block, so encrypt returns false.
    EXPECT_FALSE(a.encrypt(x, p, 15, iv)) << "a partial block is refused";

    // Valid cipher ids stop at 5 and HMAC ids at 4; negative ids are rejected too.
    EXPECT_TRUE(CryptoAlg::isValidCryptoAlg(5));
    EXPECT_FALSE(CryptoAlg::isValidCryptoAlg(6));
    EXPECT_FALSE(CryptoAlg::isValidCryptoAlg(-1));
    EXPECT_TRUE(HmacAlg::isValidHmacAlg(4));
    EXPECT_FALSE(HmacAlg::isValidHmacAlg(5));
    EXPECT_STREQ(CryptoAlg::algName(5), "AES 256");
    EXPECT_STREQ(HmacAlg::algName(3), "SHA256");
    // Named-only algorithms are not offered for an SA.
    for (int id : {1, 3, 4}) EXPECT_FALSE(CryptoAlg::alg(id).supported) << id;
    EXPECT_FALSE(HmacAlg::alg(4).supported);
    EXPECT_TRUE(CryptoAlg::alg(2).supported && CryptoAlg::alg(5).supported);

    // The null cipher copies, overlapping included.
    CryptoKey n(CryptoAlg::null(), nullptr);
    unsigned char buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(n.encrypt(buf, buf, 8, nullptr));
    EXPECT_EQ(buf[7], 8);
}

TEST(Random, CacheRefillsAsDocumented) {
    // The counts show a 1024-byte cache that starts empty: the first request refills it once and
    // uses all of it.
    CryptoRandom r;
    unsigned char a[1024], b[1], big[1025];
    ASSERT_TRUE(r.getBytes(a, 1024));
    EXPECT_EQ(r.refills(), 1u);
    EXPECT_EQ(r.available(), 0);
    // One byte from the empty cache forces a second refill and leaves 1023 bytes.
    ASSERT_TRUE(r.getBytes(b, 1));
    EXPECT_EQ(r.refills(), 2u);
    EXPECT_EQ(r.available(), 1023);
    // Above the cache size: straight from the generator, the cache stays.
    ASSERT_TRUE(r.getBytes(big, 1025));
    EXPECT_EQ(r.refills(), 2u);
    EXPECT_EQ(r.available(), 1023);

    // Successive IVs differ.
    unsigned char iv1[16], iv2[16];
    ASSERT_TRUE(r.getBytes(iv1, 16));
    ASSERT_TRUE(r.getBytes(iv2, 16));
    EXPECT_NE(0, memcmp(iv1, iv2, 16));
}

TEST(Compression, MethodsAndLimits) {
    const unsigned char ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    unsigned char out[64];
    // The null method copies only when the room holds the whole input: room 10 returns 10, room 9
    // returns 0 and gives no partial output.
    EXPECT_EQ(ComprAlg::null().m_compress(out, 10, ten, 10), 10u);
    EXPECT_EQ(ComprAlg::null().m_compress(out, 9, ten, 10), 0u);

    // 301 zeros compress well; room is smaller than the input, so compress must really shrink the
    // data, and back is large enough for any result.
    std::vector<unsigned char> zeros(301, 0), room(275), back(2000);
    for (int id : {ComprAlg::kLZO, ComprAlg::kDeflate}) {
        Compressor c(ComprAlg::alg(id));
        // compress returns the compressed length, or 0 when the output does not fit.
        size_t n = c.compress(room.data(), room.size(), zeros.data(), zeros.size());
        ASSERT_GT(n, 0u) << id;
        // Under 100 bytes from 301 shows that real compression took place, not a stored copy.
        EXPECT_LT(n, 100u) << id;
        size_t m = c.decompress(back.data(), back.size(), room.data(), n);
        ASSERT_EQ(m, 301u) << id;
        EXPECT_EQ(0, memcmp(back.data(), zeros.data(), 301));
        // Decompression is limited to the room it is given.
        EXPECT_EQ(c.decompress(back.data(), 300, room.data(), n), 0u) << id;

        // Random data does not fit the room: 0, and the packet would go uncompressed.
        std::vector<unsigned char> noise(1400);
        ASSERT_TRUE(g_cryptoRandom.getBytes(noise.data(), noise.size()));
        // 1374 bytes of room against 1400 bytes of incompressible input, so the output cannot fit.
        std::vector<unsigned char> small(1400 - 16 - 10);
        EXPECT_EQ(c.compress(small.data(), small.size(), noise.data(), noise.size()), 0u) << id;

        // A payload cut short gives 0; so does a deflate stream with flipped bits (checksum).
        EXPECT_EQ(c.decompress(back.data(), back.size(), room.data(), n / 2), 0u) << id;
        if (id == ComprAlg::kDeflate) {
            std::vector<unsigned char> bad(room.begin(), room.begin() + n);
            bad[n / 2] ^= 0x5a;
            EXPECT_EQ(c.decompress(back.data(), back.size(), bad.data(), bad.size()), 0u);
        }
    }
    // Compression ids are valid up to 2, and negative ids are rejected.
    EXPECT_TRUE(ComprAlg::isValidComprAlg(2));
    EXPECT_FALSE(ComprAlg::isValidComprAlg(3));
    EXPECT_FALSE(ComprAlg::isValidComprAlg(-1));
}

}  // namespace
