// ESP packet format and security associations: published vectors, padding and
// sizes, compression, the replay window, the SPI table and refused packets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include "tests/qsipsec/esp_test_util.h"
#include "xplatform/qsipsec/IpsecZrSA.h"

using namespace esptest;

namespace {

// Only kAES selects AES-128; any other value selects AES-256, so callers pass only the two
// accepted ciphers.
const EVP_CIPHER* evpCipher(int enc) { return enc == CryptoAlg::kAES ? EVP_aes_128_cbc() : EVP_aes_256_cbc(); }
const EVP_MD* evpMd(int auth) {
    return auth == HmacAlg::kMD5 ? EVP_md5() : auth == HmacAlg::kSHA1 ? EVP_sha1() : EVP_sha256();
}
// The ICV is the HMAC truncated to 12 bytes for MD5 and SHA-1 and to 16 bytes for SHA-256.
size_t icvLen(int auth) { return auth == HmacAlg::kSHA256 ? 16 : 12; }
size_t ckeyLen(int enc) { return enc == CryptoAlg::kAES ? 16 : 32; }
// HMAC keys are as long as the digest: 16, 20 or 32 bytes.
size_t hkeyLen(int auth) { return auth == HmacAlg::kMD5 ? 16 : auth == HmacAlg::kSHA1 ? 20 : 32; }

// Raw CBC with OpenSSL's padding turned off, so the input must be whole 16-byte blocks; ESP
// padding is built separately by the tests, via trailer, or by the SA. The same helper encrypts
// and decrypts.
Bytes aes(int enc, bool encrypt, const unsigned char* key, const unsigned char* iv, const Bytes& in) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, evpCipher(enc), nullptr, key, iv, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(c, 0);
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    EVP_CipherUpdate(c, out.data(), &n, in.data(), int(in.size()));
    EVP_CipherFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    out.resize(size_t(n + m));
    return out;
}

// Computes the full HMAC into a 64-byte buffer, which fits any of the three digests, then keeps
// only the first icvLen bytes.
Bytes icv(int auth, const unsigned char* key, const Bytes& data) {
    unsigned char md[64];
    unsigned int len = 0;
    HMAC(evpMd(auth), key, int(hkeyLen(auth)), data.data(), data.size(), md, &len);
    return Bytes(md, md + icvLen(auth));
}

// An ESP packet built here with OpenSSL alone, with free choice of every field.
struct Forger {
    int enc, auth;
    Bytes km;
    uint32_t spi;

    // Layout: SPI as its in-memory bytes, big-endian sequence number, IV, ciphertext, then an ICV
    // over everything before it. The cipher key is at the start of km and the HMAC key right after
    // it, at ckeyLen. plain must already be a whole number of blocks.
    Bytes seal(uint32_t seq, const Bytes& plain, const Bytes& iv = Bytes(16, 0x5a)) const {
        Bytes ct = aes(enc, true, km.data(), iv.data(), plain);
        Bytes p(8 + iv.size() + ct.size());
        uint32_t be = htonl(seq);
        memcpy(p.data(), &spi, 4);
        memcpy(p.data() + 4, &be, 4);
        memcpy(p.data() + 8, iv.data(), iv.size());
        memcpy(p.data() + 8 + iv.size(), ct.data(), ct.size());
        Bytes mac = icv(auth, km.data() + ckeyLen(enc), p);
        p.insert(p.end(), mac.begin(), mac.end());
        return p;
    }
    // Payload with padding 1..pad, pad length and next header.
    static Bytes trailer(const Bytes& payload, size_t pad, uint8_t next) {
        Bytes t(payload);
        for (size_t i = 1; i <= pad; i++) t.push_back((unsigned char)i);
        t.push_back((unsigned char)pad);
        t.push_back(next);
        return t;
    }
    // Picks the pad our SA uses, between 1 and 16: a 40-byte payload gives 16 - 42 % 16 = 6, for
    // 48 bytes in all.
    Bytes packet(uint32_t seq, const Bytes& payload, uint8_t next = 4) const {
        size_t pad = 16 - (payload.size() + 2) % 16;
        return seal(seq, trailer(payload, pad, next));
    }
};

// What the encrypted part of one of our packets holds.
struct Opened {
    Bytes payload;
    int pad;
    int next;
    uint32_t seq;
};
// Decrypts one of our packets with OpenSSL alone: the ciphertext starts at offset 24, after the
// 8-byte header and the 16-byte IV at offset 8, and ends before the ICV. The last plaintext byte
// is the next header and the one before it the pad length. The ICV is not checked here.
Opened peek(int enc, int auth, const Bytes& km, const Bytes& pkt) {
    size_t h = icvLen(auth);
    Bytes ct(pkt.begin() + 24, pkt.end() - long(h));
    Bytes plain = aes(enc, false, km.data(), pkt.data() + 8, ct);
    Opened o;
    o.next = plain.back();
    o.pad = plain[plain.size() - 2];
    o.payload.assign(plain.begin(), plain.end() - 2 - o.pad);
    o.seq = ntohl(*reinterpret_cast<const uint32_t*>(pkt.data() + 4));
    return o;
}

// Reserves extra room so in-place encapsulation can grow the packet.
IpsecPacket packetOf(const Bytes& b) {
    IpsecPacket p;
    p.reserve(b.size() + IpsecZrSA::kMaxOverhead);
    p.append(b.data(), b.size());
    return p;
}
Bytes bytesOf(const IpsecPacket& p) { return Bytes(p.data(), p.data() + p.size()); }

Bytes randomBytes(size_t n, unsigned seed) {
    std::mt19937 r(seed);
    Bytes b(n);
    for (auto& c : b) c = (unsigned char)r();
    return b;
}

// An outbound SA and the matching inbound SA (same keys and SPI), as the two
// ends of one direction.
struct Pair {
    // Both SAs share the same key material and SPI. The inbound one, being inbound, is the one
    // entered in the SPI table, as SpiTableLifecycle checks.
    Pair(int enc, int auth, int compr = 0, int replay = 1, unsigned char seed = 3) : km(keyMaterial(seed)) {
        IpsecSaParams p = params(enc, auth, compr, replay);
        spi = IpsecSA::allocateSpi();
        in.reset(new IpsecZrSA(kIpsecInbound, p, spi, km.data(), km.size(), nullptr));
        out.reset(new IpsecZrSA(kIpsecOutbound, p, spi, km.data(), km.size(), nullptr));
    }
    Bytes seal(const Bytes& payload) {
        IpsecPacket p = packetOf(payload);
        EXPECT_TRUE(out->encapsulate(p));
        return bytesOf(p);
    }
    // Uses the decapsulate overload without a sender address; payload is written only on success.
    bool open(const Bytes& pkt, Bytes* payload = nullptr) {
        IpsecPacket p = packetOf(pkt);
        bool ok = in->decapsulate(p);
        if (ok && payload) *payload = bytesOf(p);
        return ok;
    }
    Bytes km;
    uint32_t spi;
    std::unique_ptr<IpsecZrSA> in, out;
};

// RFC 3602 cases 7 and 8: tunnel-mode ESP packets with AES-128-CBC.
const char* kCase7Key = "0123456789abcdef0123456789abcdef";
const char* kCase7Msg =
    "0000876500000002f4e765244f6407adf13dc1380f673f37773b5241a4c449225e4f3ce5ed611b0c237ca96cf74a93013c1b0ea1a0cf"
    "70f8e4ecaec78ac53aad7a0f022b859243c647752e94a859352b8a4d4d2decd136e5c177f132ad3fbfb2201ac9904c74ee0a109e0ca1"
    "e4dfe9d5a100b842f1c22f0d";
const char* kCase7Payload =
    "45000054090400004001f988c0a87b03c0a87bc808009f76a90a0100b49c083d02a2040008090a0b0c0d0e0f101112131415161718191a"
    "1b1c1d1e1f202122232425262728292a2b2c2d2e2f3031323334353637";
const char* kCase8Msg =
    "000087650000000585d47224b5f3dd5d2101d4ea8dffab2215b92683819596a8047232cc00f7048fe45318e11f8a0f62ede3c3fc6120"
    "3bb50f980a08c9843fd3a1b06d5c07ff9639b7eb7dfb3512e5de435e7207ed971ef3d2726d9b5ef6affc6d17a0decbb13892";
const char* kCase8Payload =
    "45000044090c00004001f990c0a87b03c0a87bc80800d63caa0a0200c69c083da3de0300ffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffff";

// Copies the wire bytes into v without a byte swap, so v holds the SPI in the same memory order
// that packets carry.
uint32_t spiFromHex(const char* h) {
    Bytes b = hex(h);
    uint32_t v;
    memcpy(&v, b.data(), 4);
    return v;
}

}  // namespace

TEST(EspFormat, Rfc3602TunnelPacketsDecapsulate) {
    // The RFC's packets carry no ICV; ours always do, so an HMAC-SHA1 ICV is
    // appended with a key of our choosing after the RFC's AES key.
    Bytes km = hex(kCase7Key);
    // The HMAC-SHA1 key follows the 16-byte AES key, 20 bytes taken from keyMaterial(9).
    Bytes hkey = keyMaterial(9);
    km.insert(km.end(), hkey.begin(), hkey.begin() + 20);
    uint32_t spi = spiFromHex("00008765");
    // The fixed SPI must be reserved before the inbound SA can be installed under it; true means
    // it was free.
    ASSERT_TRUE(IpsecSA::reserveSpi(spi));
    IpsecZrSA in(kIpsecInbound, params(CryptoAlg::kAES, HmacAlg::kSHA1), spi, km.data(), km.size(), nullptr);
    ASSERT_TRUE(in.valid());
    EXPECT_EQ(IpsecSA::lookupSA(spi), &in);

    struct Case {
        const char* msg;
        const char* payload;
        uint64_t seqAfter;
    } cases[] = {{kCase7Msg, kCase7Payload, 3}, {kCase8Msg, kCase8Payload, 6}};
    for (const Case& c : cases) {
        Bytes pkt = hex(c.msg);
        // The ICV covers the whole RFC packet, header and IV included, and uses the key that
        // starts at offset 16.
        Bytes mac = icv(HmacAlg::kSHA1, km.data() + 16, pkt);
        pkt.insert(pkt.end(), mac.begin(), mac.end());
        IpsecPacket p = packetOf(pkt);
        ASSERT_TRUE(in.decapsulate(p));
        EXPECT_EQ(tohex(bytesOf(p)), c.payload);
        // seq() is one past the highest accepted number: packets 2 and 5 leave 3 and then 6.
        EXPECT_EQ(in.seq(), c.seqAfter);
    }
    // Window after 2 and 5: bits for 5 (bit 0) and 2 (bit 3).
    EXPECT_EQ(in.window(), 0x9u);
}

TEST(EspFormat, Rfc3602PlaintextLayoutOfOurPackets) {
    // Our packet for the RFC's payload decrypts (with our random IV) to the
    // same padded block sequence as the RFC's packet (with its IV).
    Bytes km = hex(kCase7Key);
    Bytes hkey = keyMaterial(9);
    km.insert(km.end(), hkey.begin(), hkey.begin() + 20);
    uint32_t spi = spiFromHex("00008765");
    IpsecZrSA out(kIpsecOutbound, params(CryptoAlg::kAES, HmacAlg::kSHA1), spi, km.data(), km.size(), nullptr);
    ASSERT_TRUE(out.valid());

    const char* msgs[] = {kCase7Msg, kCase8Msg};
    const char* payloads[] = {kCase7Payload, kCase8Payload};
    for (int i = 0; i < 2; i++) {
        Bytes rfc = hex(msgs[i]);
        // Decrypts the RFC's ciphertext with the RFC's own IV, at offset 8, to get its padded
        // plaintext.
        Bytes rfcPlain = aes(CryptoAlg::kAES, false, km.data(), rfc.data() + 8, Bytes(rfc.begin() + 24, rfc.end()));
        IpsecPacket p = packetOf(hex(payloads[i]));
        ASSERT_TRUE(out.encapsulate(p));
        Bytes ours = bytesOf(p);
        // Same header, IV and ciphertext length as the RFC packet, plus a 12-byte SHA-1 ICV.
        ASSERT_EQ(ours.size(), rfc.size() + 12);
        EXPECT_EQ(tohex(ours.data(), 4), "00008765");
        // The outbound SA starts counting at 0, so the i-th packet carries sequence i.
        EXPECT_EQ(ntohl(*reinterpret_cast<const uint32_t*>(ours.data() + 4)), uint32_t(i));
        Bytes body(ours.begin() + 24, ours.end() - 12);
        EXPECT_EQ(tohex(aes(CryptoAlg::kAES, false, km.data(), ours.data() + 8, body)), tohex(rfcPlain));
        Bytes signedPart(ours.begin(), ours.end() - 12);
        EXPECT_EQ(tohex(Bytes(ours.end() - 12, ours.end())), tohex(icv(HmacAlg::kSHA1, km.data() + 16, signedPart)));
    }
}

TEST(EspFormat, PaddingAndSizesForEveryAcceptedCombination) {
    const int ciphers[] = {CryptoAlg::kAES, CryptoAlg::kAES256};
    const int hmacs[] = {HmacAlg::kMD5, HmacAlg::kSHA1, HmacAlg::kSHA256};
    const size_t lengths[] = {1, 13, 14, 15, 16, 29, 30, 31, 300, 1400, 1500, 9000};
    for (int enc : ciphers) {
        for (int auth : hmacs) {
            Pair pair(enc, auth);
            for (size_t len : lengths) {
                SCOPED_TRACE(std::to_string(enc) + "/" + std::to_string(auth) + " len " + std::to_string(len));
                Bytes payload = randomBytes(len, unsigned(len));
                Bytes pkt = pair.seal(payload);
                // Rounds payload plus the 2 trailer bytes up to the next multiple of 16, adding a
                // whole block when they already fill blocks: length 13 gives 16 (pad 1), 14 gives
                // 32 (pad 16), 300 gives 304 (pad 2).
                size_t padded = 16 * ((len + 2) / 16 + 1);
                // 8-byte header, 16-byte IV, padded ciphertext and the ICV.
                ASSERT_EQ(pkt.size(), 8 + 16 + padded + icvLen(auth));
                Opened o = peek(enc, auth, pair.km, pkt);
                EXPECT_EQ(o.pad, int(padded - len - 2));
                EXPECT_GE(o.pad, 1);
                EXPECT_LE(o.pad, 16);
                EXPECT_EQ(o.next, kIP);
                EXPECT_EQ(o.payload, payload);
                Bytes back;
                ASSERT_TRUE(pair.open(pkt, &back));
                EXPECT_EQ(back, payload);
            }
        }
    }
}

TEST(EspFormat, PartEdgeSizes) {
    Pair pair(CryptoAlg::kAES, HmacAlg::kSHA1);
    // 1 byte: one block, pad 13, 52 bytes in all.
    Bytes one = pair.seal(Bytes(1, 0x45));
    // 8 + 16 + 16 + 12 = 52.
    EXPECT_EQ(one.size(), 52u);
    EXPECT_EQ(peek(CryptoAlg::kAES, HmacAlg::kSHA1, pair.km, one).pad, 13);
    // 14 bytes: D + 2 fills a block, so a whole block of padding follows.
    Bytes fourteen = pair.seal(Bytes(14, 0x45));
    EXPECT_EQ(fourteen.size(), 8u + 16 + 32 + 12);
    EXPECT_EQ(peek(CryptoAlg::kAES, HmacAlg::kSHA1, pair.km, fourteen).pad, 16);
    // An empty payload can be sent but is refused on receipt (D = 0).
    Bytes empty = pair.seal(Bytes());
    // An empty payload pads by 14 to one block, so it also totals 52 bytes.
    EXPECT_EQ(empty.size(), 52u);
    EXPECT_FALSE(pair.open(empty));
}

TEST(EspFormat, KeepAliveIsOneZeroByteWithNextHeader4) {
    Pair pair(CryptoAlg::kAES256, HmacAlg::kSHA256);
    Bytes ka = pair.seal(Bytes(1, 0x00));
    Opened o = peek(CryptoAlg::kAES256, HmacAlg::kSHA256, pair.km, ka);
    EXPECT_EQ(o.payload, Bytes(1, 0x00));
    EXPECT_EQ(o.next, 4);
    Bytes back;
    ASSERT_TRUE(pair.open(ka, &back));
    EXPECT_EQ(back, Bytes(1, 0x00));
}

TEST(EspFormat, ReceiverAcceptsPaddingItDoesNotSend) {
    // A peer may pad less (pad length 0) or more (several blocks); both pass.
    Pair pair(CryptoAlg::kAES, HmacAlg::kSHA1);
    // The Forger uses the pair's own keys and SPI, so its packets authenticate and only the chosen
    // padding differs.
    Forger f{CryptoAlg::kAES, HmacAlg::kSHA1, pair.km, pair.spi};
    Bytes payload(14, 0x77);
    Bytes back;
    // A pad of 0 makes 14 + 0 + 2 = 16, exactly one block; a pad of 32 makes 48. The sequence
    // numbers differ so the second packet is not a replay.
    ASSERT_TRUE(pair.open(f.seal(0, Forger::trailer(payload, 0, 4)), &back));
    EXPECT_EQ(back, payload);
    ASSERT_TRUE(pair.open(f.seal(1, Forger::trailer(payload, 32, 4)), &back));
    EXPECT_EQ(back, payload);
}

TEST(EspFormat, RefusedPackets) {
    LogCapture log;
    Pair pair(CryptoAlg::kAES, HmacAlg::kSHA256);
    Forger f{CryptoAlg::kAES, HmacAlg::kSHA256, pair.km, pair.spi};
    Bytes payload = randomBytes(40, 1);
    // Sequence 0 with pad 6; every refused case is checked against replay state that still allows
    // it, so it is accepted last.
    Bytes good = f.packet(0, payload);

    struct Case {
        const char* name;
        Bytes pkt;
        const char* logLine;  // null: refused without a line
    };
    // The short copy has 8 + 16 + 15 = 39 bytes, so not even one ciphertext block follows the IV.
    Bytes flipCt(good), flipIcv(good), badSpi(good), shortPkt(good.begin(), good.begin() + 8 + 16 + 15);
    // Offset 30 is inside the first ciphertext block.
    flipCt[30] ^= 1;
    flipIcv.back() ^= 0x80;
    // Changing the first SPI byte makes the SPI one that no installed SA has.
    badSpi[0] ^= 0xff;
    Bytes notBlocks(good);
    notBlocks.insert(notBlocks.begin() + 24, 0x00);  // 1 byte more before the ICV
    Bytes pad1 = Forger::trailer(payload, 6, 4);
    // Index payload.size() + 2 is the third padding byte, after bytes 1 and 2.
    pad1[payload.size() + 2] = 9;  // padding reads 1, 2, 9, ...
    Bytes overPad(16, 0);
    // 15 padding bytes plus 2 trailer bytes need 17 bytes, one more than the 16 available.
    overPad[14] = 15;  // 15 bytes of padding claimed in a 16-byte part
    overPad[15] = 4;
    // The forged cases use distinct sequence numbers 1 to 5, so none of them is refused as a
    // replay.
    std::vector<Case> cases = {
        {"ciphertext changed", flipCt, "auth failed"},
        {"icv changed", flipIcv, "auth failed"},
        {"another SA's spi", badSpi, nullptr},
        {"too short", shortPkt, nullptr},
        {"not whole blocks", notBlocks, nullptr},
        {"wrong padding bytes", f.seal(1, pad1), "padding check failed"},
        {"pad length beyond the data", f.seal(2, overPad), "padding check failed"},
        {"unknown next header", f.seal(3, Forger::trailer(payload, 6, 41)), nullptr},
        {"empty payload", f.seal(4, Forger::trailer(Bytes(), 14, 4)), nullptr},
        {"compressed but the SA has no compression", f.seal(5, Forger::trailer(Bytes(30, 1), 0, 5)), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // Records the replay state before each attempt so the refusal can be shown to have changed
        // nothing.
        uint64_t seq = pair.in->seq();
        uint32_t window = pair.in->window();
        EXPECT_FALSE(pair.open(c.pkt));
        if (c.logLine) {
            EXPECT_TRUE(log.has(c.logLine));
        }
        // A refused packet leaves the replay state as it was.
        EXPECT_EQ(pair.in->seq(), seq);
        EXPECT_EQ(pair.in->window(), window);
    }
    Bytes back;
    ASSERT_TRUE(pair.open(good, &back));
    EXPECT_EQ(back, payload);
}

TEST(EspReplay, PartWindowCases) {
    LogCapture log;
    Pair pair(CryptoAlg::kAES, HmacAlg::kSHA1);
    std::vector<Bytes> pkts;
    // The packets are sealed with sequence numbers 0 to 59 but opened out of order below.
    for (int i = 0; i < 60; i++) pkts.push_back(pair.seal(Bytes(20, (unsigned char)i)));
    for (int i = 0; i < 40; i++) ASSERT_TRUE(pair.open(pkts[i])) << i;
    EXPECT_EQ(pair.in->seq(), 40u);
    // After 0 to 39, bit 0 stands for 39 and bit 31 for 8, so all 32 bits are set.
    EXPECT_EQ(pair.in->window(), 0xFFFFFFFFu);

    // Sequence 7 is 32 behind 39, outside the 32-bit window. Sequence 8 is offset 31 (0x1F) and
    // its bit is set, and 39 is bit 0.
    EXPECT_FALSE(pair.open(pkts[7]));
    EXPECT_TRUE(log.has("packet 7 behind the window 40/FFFFFFFF, ignored"));
    EXPECT_FALSE(pair.open(pkts[8]));
    EXPECT_TRUE(log.has("packet 8 [no=1F] has been seen in window 40/FFFFFFFF, ignored"));
    EXPECT_FALSE(pair.open(pkts[39]));

    // Sequence 50 advances the next-expected value from 40 to 51, a shift of k = 11; the old bits
    // move up 11 places and bit 0 marks 50.
    ASSERT_TRUE(pair.open(pkts[50]));
    EXPECT_TRUE(log.has("window advanced to 51/"));
    EXPECT_TRUE(log.has("no=0000000B"));  // k = 11
    EXPECT_EQ(pair.in->window(), (0xFFFFFFFFu << 11) | 1u);
    // Late but inside the window: accepted once, then seen.
    ASSERT_TRUE(pair.open(pkts[45]));
    EXPECT_TRUE(log.has("window updated to 51/"));
    EXPECT_FALSE(pair.open(pkts[45]));
}

// Replayed and forged packets come before any authentication: a flood of them
// is logged at its own level at most about once a second, the rest at debug.
TEST(EspReplay, FloodsOfReplayedAndForgedPacketsStayQuiet) {
    struct Line {
        int level;
        std::string text;
    };
    // The callback is a lambda without captures, converted to a C function pointer, so the lines
    // it collects must live in a static.
    static std::vector<Line> lines;
    lines.clear();
    QSLogRef log = QSLogCreate("kyvel", "kyvel", "test");
    QSLogSetLevel(log, kQSLogPara);
    QSLogSetFormatFlags(log, 0);
    QSLogSetCallBack(log, [](QSLogRef, _QSLogCallBackEventType, int level, const char* line, void*) {
        lines.push_back({level, line});
        return 0;
    });
    // Every SA log line goes to this callback until the default is cleared below, before the lines
    // are inspected.
    QSLogSetDefault(log);
    Pair pair(CryptoAlg::kAES, HmacAlg::kSHA1);
    Bytes first = pair.seal(Bytes(20, 1));
    ASSERT_TRUE(pair.open(first));
    for (int i = 0; i < 50; i++) {
        EXPECT_FALSE(pair.open(first));
        // Each forged packet gets a fresh sequence number, and changing the ICV's last byte makes
        // it fail authentication rather than the replay check.
        Bytes forged = pair.seal(Bytes(20, 2));
        forged.back() ^= 1;
        EXPECT_FALSE(pair.open(forged));
    }
    QSLogSetDefault(nullptr);
    for (const char* text : {"has been seen in window", "auth failed"}) {
        SCOPED_TRACE(text);
        int all = 0, loud = 0;
        for (const Line& l : lines) {
            if (l.text.find(text) == std::string::npos) continue;
            all++;
            if (l.level <= kQSLogWarn) loud++;
        }
        // Earlier packets may already have had this second's loud line.
        EXPECT_EQ(50, all);
        // Up to 2 loud lines are allowed because the 50 attempts may straddle a one-second
        // boundary.
        EXPECT_LE(loud, 2);
    }
}

TEST(EspReplay, LargeJumpsLeaveOnlyBitZero) {
    for (uint32_t k : {32u, 33u, 1000u}) {
        Pair pair(CryptoAlg::kAES, HmacAlg::kSHA1);
        Forger f{CryptoAlg::kAES, HmacAlg::kSHA1, pair.km, pair.spi};
        // After 0 to 9, seq() is 10 and the window holds ten set bits.
        for (uint32_t s = 0; s < 10; s++) ASSERT_TRUE(pair.open(f.packet(s, Bytes(5, 1))));
        // Sequence 9 + k moves the window by k + 1, at least 33, which clears every old bit; for k
        // = 32 that is sequence 41 and seq() becomes 42.
        ASSERT_TRUE(pair.open(f.packet(9 + k, Bytes(5, 1))));
        EXPECT_EQ(pair.in->window(), 1u) << k;
        EXPECT_EQ(pair.in->seq(), uint64_t(10 + k));
    }
}

TEST(EspReplay, TopOfTheSequenceSpaceDoesNotWrap) {
    LogCapture log;
    Pair pair(CryptoAlg::kAES, HmacAlg::kSHA1);
    Forger f{CryptoAlg::kAES, HmacAlg::kSHA1, pair.km, pair.spi};
    ASSERT_TRUE(pair.open(f.packet(0xFFFFFFF0u, Bytes(5, 1))));
    ASSERT_TRUE(pair.open(f.packet(0xFFFFFFFFu, Bytes(5, 1))));
    // Accepting 0xFFFFFFFF makes the next-expected value 2^32, which needs the 64-bit counter.
    EXPECT_EQ(pair.in->seq(), 0x100000000ull);
    // In 32 bits "s + 32" of these would wrap and let old packets through.
    EXPECT_FALSE(pair.open(f.packet(0xFFFFFFFFu, Bytes(5, 1))));
    EXPECT_FALSE(pair.open(f.packet(0xFFFFFFF0u, Bytes(5, 1))));
    EXPECT_FALSE(pair.open(f.packet(0u, Bytes(5, 1))));
    EXPECT_FALSE(pair.open(f.packet(5u, Bytes(5, 1))));
    EXPECT_TRUE(log.has("packet 0 behind the window 4294967296/"));
    // Inside the window and not yet seen.
    EXPECT_TRUE(pair.open(f.packet(0xFFFFFFF8u, Bytes(5, 1))));
}

TEST(EspReplay, ProtectionOffSendsZeroAndAcceptsRepeats) {
    LogCapture log;
    // The last argument 0 turns replay protection off for both SAs.
    Pair pair(CryptoAlg::kAES, HmacAlg::kMD5, ComprAlg::kNull, 0);
    Bytes a = pair.seal(Bytes(10, 1));
    Bytes b = pair.seal(Bytes(10, 2));
    EXPECT_EQ(peek(CryptoAlg::kAES, HmacAlg::kMD5, pair.km, a).seq, 0u);
    EXPECT_EQ(peek(CryptoAlg::kAES, HmacAlg::kMD5, pair.km, b).seq, 0u);
    EXPECT_TRUE(pair.open(a));
    // The same packet is accepted twice because sequence numbers are not checked on this SA.
    EXPECT_TRUE(pair.open(a));
    EXPECT_TRUE(pair.open(b));
    EXPECT_TRUE(log.has("replay protection disabled"));
    EXPECT_FALSE(pair.out->rekeyNeeded());
}

TEST(EspReplay, OutboundSequenceNeverWraps) {
    LogCapture log;
    Pair pair(CryptoAlg::kAES, HmacAlg::kSHA1);
    EXPECT_FALSE(pair.out->rekeyNeeded());
    // One packet at kRekeySeq is enough to raise rekeyNeeded.
    pair.out->setSeq(IpsecZrSA::kRekeySeq);
    IpsecPacket p = packetOf(Bytes(10, 1));
    ASSERT_TRUE(pair.out->encapsulate(p));
    EXPECT_TRUE(pair.out->rekeyNeeded());
    EXPECT_TRUE(log.has("rekey needed"));

    pair.out->setSeq(0xFFFFFFFFu);
    IpsecPacket last = packetOf(Bytes(10, 1));
    // 0xFFFFFFFF is still sent; only afterwards is the SA exhausted.
    ASSERT_TRUE(pair.out->encapsulate(last));
    EXPECT_EQ(peek(CryptoAlg::kAES, HmacAlg::kSHA1, pair.km, bytesOf(last)).seq, 0xFFFFFFFFu);
    EXPECT_TRUE(pair.out->seqExhausted());
    for (int i = 0; i < 3; i++) {
        IpsecPacket more = packetOf(Bytes(10, 1));
        EXPECT_FALSE(pair.out->encapsulate(more));
    }
    // Three refused sends produce one exhaustion log line.
    EXPECT_EQ(log.count("sequence numbers exhausted"), 1);
}

TEST(EspCompression, KeptOnlyAboveThresholdAndWhenItPays) {
    struct Case {
        int compr;
        Bytes payload;
        int next;
    };
    Bytes text;
    for (int i = 0; text.size() < 1200; i++) {
        std::string s = "GET /index.html HTTP/1.1 host " + std::to_string(i % 7) + "\r\n";
        text.insert(text.end(), s.begin(), s.end());
    }
    // Random data with a few repeated bytes at the end: compresses by a
    // handful of bytes, less than IV + 10, so it is not worth it.
    Bytes almost = randomBytes(600, 5);
    almost.insert(almost.end(), 24, 0x00);
    std::vector<Case> cases = {
        {ComprAlg::kLZO, Bytes(300, 0), kIP},        // exactly 300: never compressed
        {ComprAlg::kLZO, Bytes(301, 0), kESPCOMP},   // 301 zeros
        {ComprAlg::kDeflate, Bytes(301, 0), kESPCOMP},
        {ComprAlg::kLZO, text, kESPCOMP},
        {ComprAlg::kDeflate, text, kESPCOMP},
        {ComprAlg::kLZO, randomBytes(1400, 2), kIP},  // incompressible
        {ComprAlg::kDeflate, randomBytes(1400, 3), kIP},
        {ComprAlg::kLZO, almost, kIP},
        {ComprAlg::kDeflate, almost, kIP},
        {ComprAlg::kNull, Bytes(1000, 0), kIP},  // no compression on the SA
        {ComprAlg::kDeflate, Bytes(60000, 'a'), kESPCOMP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("compr " + std::to_string(c.compr) + " len " + std::to_string(c.payload.size()));
        Pair pair(CryptoAlg::kAES256, HmacAlg::kSHA1, c.compr);
        Bytes pkt = pair.seal(c.payload);
        Opened o = peek(CryptoAlg::kAES256, HmacAlg::kSHA1, pair.km, pkt);
        EXPECT_EQ(o.next, c.next);
        if (c.next == kESPCOMP) {
            // Compression is kept only when it saves at least 26 bytes, the 16-byte IV plus 10;
            // "almost" saves fewer and goes out uncompressed.
            EXPECT_LE(o.payload.size(), c.payload.size() - 16 - 10);
        } else {
            EXPECT_EQ(o.payload, c.payload);
        }
        Bytes back;
        ASSERT_TRUE(pair.open(pkt, &back));
        EXPECT_EQ(back, c.payload);
    }
}

TEST(EspCompression, InflationIsBoundedAndNeedsNoFixedScratch) {
    Pair pair(CryptoAlg::kAES, HmacAlg::kSHA1, ComprAlg::kDeflate);
    Forger f{CryptoAlg::kAES, HmacAlg::kSHA1, pair.km, pair.spi};
    auto deflate = [](const Bytes& in) {
        // compress2 at level 1 writes a zlib stream, the form this SA inflates.
        uLongf n = compressBound(in.size());
        Bytes out(n);
        compress2(out.data(), &n, in.data(), in.size(), 1);
        out.resize(n);
        return out;
    };
    // A compressed payload of more than 2,048 bytes inflates fine.
    Bytes big = randomBytes(3000, 9);
    // 3000 random bytes do not compress, so the stream is more than 2048 bytes.
    Bytes z = deflate(big);
    ASSERT_GT(z.size(), 2048u);
    Bytes back;
    ASSERT_TRUE(pair.open(f.packet(0, z, kESPCOMP), &back));
    EXPECT_EQ(back, big);
    // Inflating beyond any IP packet is refused, as is a corrupt stream.
    EXPECT_FALSE(pair.open(f.packet(1, deflate(Bytes(70000, 0)), kESPCOMP)));
    Bytes bad = deflate(Bytes(500, 'x'));
    bad[bad.size() / 2] ^= 0xff;
    EXPECT_FALSE(pair.open(f.packet(2, bad, kESPCOMP)));
    // Only sequence 0 was accepted; the two refused packets left seq() at 1.
    EXPECT_EQ(pair.in->seq(), 1u);
}

TEST(EspSa, OnlyAesWithRealHmacsAreAccepted) {
    LogCapture log;
    for (int enc = 0; enc <= 6; enc++) {
        for (int auth = 0; auth <= 5; auth++) {
            for (int compr : {0, 1, 2, 3}) {
                // Only AES-128 and AES-256 with MD5, SHA-1 or SHA-256 and compression 0 to 2 are
                // accepted, out of 7 × 6 × 4 combinations.
                bool want = (enc == CryptoAlg::kAES || enc == CryptoAlg::kAES256) &&
                            (auth == HmacAlg::kMD5 || auth == HmacAlg::kSHA1 || auth == HmacAlg::kSHA256) && compr <= 2;
                IpsecSaParams p = params(enc, auth, compr);
                EXPECT_EQ(IpsecZrSA::ValidateIpsecSaParams(p), want) << enc << "/" << auth << "/" << compr;
                // The SA itself refuses the same combinations.
                Bytes km = keyMaterial(1);
                // An outbound SA with a fixed SPI; an invalid SA refuses to encapsulate as well as
                // reporting itself not valid.
                IpsecZrSA out(kIpsecOutbound, p, 0x01020304, km.data(), km.size(), nullptr);
                EXPECT_EQ(out.valid(), want);
                IpsecPacket pkt = packetOf(Bytes(20, 1));
                EXPECT_EQ(out.encapsulate(pkt), want);
            }
        }
    }
    EXPECT_TRUE(log.has("Cipher NULL Crypto is not accepted"));
    EXPECT_TRUE(log.has("HMAC SHA512 is not accepted"));
    EXPECT_TRUE(log.has("Invalid ComprAlg type: 3"));
}

TEST(EspSa, KeyMaterialLayoutAndShortMaterial) {
    // 64 bytes with AES-256 and SHA-256 use all of it; AES-128 with SHA-1 the first 36.
    struct Case {
        int enc, auth;
        size_t need;
    } cases[] = {{CryptoAlg::kAES256, HmacAlg::kSHA256, 64}, {CryptoAlg::kAES, HmacAlg::kSHA1, 36},
                 {CryptoAlg::kAES, HmacAlg::kMD5, 32}, {CryptoAlg::kAES256, HmacAlg::kSHA1, 52}};
    for (const Case& c : cases) {
        IpsecSaParams p = params(c.enc, c.auth);
        EXPECT_EQ(IpsecZrSA::keyMaterialSize(p), c.need);
        Bytes km = keyMaterial(7);
        // Bytes past the need do not matter.
        Bytes other(km.begin(), km.begin() + long(c.need));
        other.resize(64, 0xEE);
        IpsecZrSA out(kIpsecOutbound, p, 0x11223344, km.data(), km.size(), nullptr);
        IpsecPacket pkt = packetOf(Bytes(33, 3));
        ASSERT_TRUE(out.encapsulate(pkt));
        Bytes sealed = bytesOf(pkt);
        // The forged check: cipher key first, HMAC key right after.
        Bytes signedPart(sealed.begin(), sealed.end() - long(icvLen(c.auth)));
        EXPECT_EQ(Bytes(sealed.end() - long(icvLen(c.auth)), sealed.end()), icv(c.auth, other.data() + ckeyLen(c.enc), signedPart));
        EXPECT_EQ(peek(c.enc, c.auth, other, sealed).payload, Bytes(33, 3));

        LogCapture log;
        // One byte short of the need: the SA is invalid and logs what it needed.
        IpsecZrSA shortSa(kIpsecOutbound, p, 0x11223344, km.data(), c.need - 1, nullptr);
        EXPECT_FALSE(shortSa.valid());
        EXPECT_TRUE(log.has("needed"));
        IpsecPacket again = packetOf(Bytes(33, 3));
        EXPECT_FALSE(shortSa.encapsulate(again));
    }
}

TEST(EspSa, SpiTableLifecycle) {
    LogCapture log;
    std::vector<uint32_t> spis;
    for (int i = 0; i < 200; i++) {
        // None of the 200 SPIs is 0, and all are distinct.
        uint32_t s = IpsecSA::allocateSpi();
        ASSERT_NE(s, 0u);
        for (uint32_t o : spis) ASSERT_NE(o, s);
        spis.push_back(s);
        EXPECT_EQ(IpsecSA::lookupSA(s), nullptr);  // reserved only
    }
    EXPECT_TRUE(log.has("is not installed yet"));
    // Returns the reservations so that later tests start with the same table.
    for (uint32_t s : spis) IpsecSA::deallocateSpi(s);

    uint32_t s = IpsecSA::allocateSpi();
    // The SPI was just allocated, so reserving it again fails.
    EXPECT_FALSE(IpsecSA::reserveSpi(s));
    Bytes km = keyMaterial(2);
    {
        IpsecZrSA in(kIpsecInbound, params(CryptoAlg::kAES, HmacAlg::kSHA1), s, km.data(), km.size(), nullptr);
        EXPECT_EQ(IpsecSA::lookupSA(s), &in);
        // An outbound SA with the same SPI does not touch the table.
        IpsecZrSA out(kIpsecOutbound, params(CryptoAlg::kAES, HmacAlg::kSHA1), s, km.data(), km.size(), nullptr);
        EXPECT_EQ(IpsecSA::lookupSA(s), &in);
    }
    // Leaving the scope destroys the inbound SA, which removes its table entry and frees its SPI,
    // so reserveSpi succeeds again.
    EXPECT_TRUE(log.has("Cleaning up sa"));
    EXPECT_EQ(IpsecSA::lookupSA(s), nullptr);
    EXPECT_TRUE(IpsecSA::reserveSpi(s));  // free again
    IpsecSA::deallocateSpi(s);
}

TEST(EspSa, DatagramsFromOtherSendersAreDropped) {
    LogCapture log;
    IpsecSaParams p = params(CryptoAlg::kAES, HmacAlg::kSHA256);
    p.outerRemoteIp = htonl(0x7f000001);
    p.outerRemotePort = htons(4500);
    Bytes km = keyMaterial(4);
    uint32_t spi = IpsecSA::allocateSpi();
    IpsecZrSA in(kIpsecInbound, p, spi, km.data(), km.size(), nullptr);
    IpsecZrSA out(kIpsecOutbound, p, spi, km.data(), km.size(), nullptr);
    // With an outer remote address and port set, the peer is known from the start.
    ASSERT_TRUE(in.peerKnown());

    auto addr = [](uint32_t ip, uint16_t port) {
        sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(ip);
        a.sin_port = htons(port);
        return a;
    };
    IpsecPacket pkt = packetOf(Bytes(50, 9));
    ASSERT_TRUE(out.encapsulate(pkt));
    Bytes sealed = bytesOf(pkt);
    IpsecPacket a = packetOf(sealed), b = packetOf(sealed), c = packetOf(sealed);
    // A wrong IP or a wrong port is refused before the replay state is touched, so seq() stays 0
    // and the right sender is still accepted.
    EXPECT_FALSE(in.decapsulate(a, addr(0x7f000002, 4500)));
    EXPECT_FALSE(in.decapsulate(b, addr(0x7f000001, 4501)));
    EXPECT_EQ(in.seq(), 0u);  // nothing counted
    EXPECT_TRUE(in.decapsulate(c, addr(0x7f000001, 4500)));

    // Unknown peer: the first authenticated sender becomes the peer.
    IpsecSaParams q = params(CryptoAlg::kAES, HmacAlg::kSHA256);
    uint32_t spi2 = IpsecSA::allocateSpi();
    IpsecZrSA in2(kIpsecInbound, q, spi2, km.data(), km.size(), nullptr);
    IpsecZrSA out2(kIpsecOutbound, q, spi2, km.data(), km.size(), nullptr);
    EXPECT_FALSE(in2.peerKnown());
    // 60 zero bytes under a valid SPI fail authentication, so no sender address is learned.
    IpsecPacket forged = packetOf(Bytes(60, 0));  // not ESP at all: learns nothing
    memcpy(forged.mutableData(), &spi2, 4);
    EXPECT_FALSE(in2.decapsulate(forged, addr(0x0a000001, 1)));
    EXPECT_FALSE(in2.peerKnown());
    IpsecPacket first = packetOf(Bytes(20, 1));
    ASSERT_TRUE(out2.encapsulate(first));
    ASSERT_TRUE(in2.decapsulate(first, addr(0x7f000001, 4600)));
    EXPECT_TRUE(in2.peerKnown());
    IpsecPacket second = packetOf(Bytes(20, 2));
    ASSERT_TRUE(out2.encapsulate(second));
    EXPECT_FALSE(in2.decapsulate(second, addr(0x7f000003, 4600)));
}

TEST(EspSa, RawFormsWorkInPlaceAndBetweenBuffers) {
    Pair pair(CryptoAlg::kAES, HmacAlg::kSHA1, ComprAlg::kLZO);
    Bytes payload(700, 'z');
    unsigned char buf[2048];
    memcpy(buf, payload.data(), payload.size());
    // The raw form writes into a destination with the given capacity and returns the packet
    // length, or 0 on failure; here source and destination are the same buffer.
    size_t n = pair.out->encapsulate(buf, sizeof(buf), buf, payload.size());
    ASSERT_GT(n, 0u);
    // 700 identical bytes with LZO compress enough that the sealed packet is shorter than the
    // payload.
    ASSERT_LT(n, payload.size());  // compressed
    unsigned char dst[2048];
    int d = pair.in->decapsulate(dst, sizeof(dst), buf, n);
    ASSERT_EQ(d, int(payload.size()));
    EXPECT_EQ(Bytes(dst, dst + d), payload);

    Bytes random = randomBytes(500, 4);
    unsigned char src[600];
    memcpy(src, random.data(), random.size());
    // 500 bytes of room cannot hold 500 payload bytes plus the ESP overhead, so the call returns
    // 0.
    EXPECT_EQ(pair.out->encapsulate(buf, 500, src, random.size()), 0u);  // no room
    n = pair.out->encapsulate(buf, sizeof(buf), src, random.size());
    ASSERT_GT(n, 0u);
    // Decapsulation in place: the recovered payload starts at the start of buf.
    d = pair.in->decapsulate(buf, sizeof(buf), buf, n);
    ASSERT_EQ(d, int(random.size()));
    EXPECT_EQ(Bytes(buf, buf + d), random);
}
