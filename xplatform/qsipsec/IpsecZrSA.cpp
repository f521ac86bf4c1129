/*
 * Implements one ESP security association. The constructor maps the params to a cipher, an HMAC
 * and a compressor, checks the key material, and registers an inbound SA in the global inbound
 * map. Outbound, encapsulate places the payload after the header and IV, and seal fills in the
 * header, compresses, pads, encrypts and appends the HMAC. Inbound, decapsulate calls open, which
 * checks lengths, the SPI, replay, the HMAC and the padding; it then copies or decompresses the
 * payload. Only a packet that passes every step reaches replayUpdate, so a dropped packet leaves
 * the window as it was.
 */
#include "xplatform/qsipsec/IpsecZrSA.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>

#include "xplatform/qsipsec/CryptoRandom.h"
#include "xplatform/qsipsec/PacketLogLimit.h"
#include "xplatform/qsxp/QSByteReader.h"
#include "xplatform/qsxp/QSLog.h"

namespace {

// Stands in for short key material so the key objects can still be built; an
// SA made from it is marked invalid and never used.
const unsigned char kNoKey[64] = {0};

// An id at or beyond kAlgCount becomes the null algorithm, so the later alg() lookups only ever
// see ids below kAlgCount.
int cipherId(const IpsecSaParams& p) { return p.encrType < CryptoAlg::kAlgCount ? p.encrType : int(CryptoAlg::kNull); }
int hmacId(const IpsecSaParams& p) { return p.authType < HmacAlg::kAlgCount ? p.authType : int(HmacAlg::kNull); }
int comprId(const IpsecSaParams& p) { return p.comprType < ComprAlg::kAlgCount ? p.comprType : int(ComprAlg::kNull); }

// Null or short key material is replaced by kNoKey as a whole, so both the cipher key and the HMAC
// key offset into it come from kNoKey; m_valid then stays false.
const unsigned char* keyOrNone(const unsigned char* km, size_t len, size_t need) {
    return km && len >= need ? km : kNoKey;
}

// SPIs are kept in network order; this converts only for the log text.
unsigned shown(uint32_t spi) { return ntohl(spi); }

}  // namespace

// Adds only the log line to IpsecSaParamsSupported's answer.
bool IpsecZrSA::ValidateIpsecSaParams(const IpsecSaParams& params) {
    if (IpsecSaParamsSupported(params)) return true;
    QSLOG("ipsec", kQSLogError, "SA parameters refused: cipher %d, HMAC %d, compression %d", params.encrType,
          params.authType, params.comprType);
    return false;
}

size_t IpsecZrSA::keyMaterialSize(const IpsecSaParams& params) {
    return IpsecSaKeyMaterialSize(params.encrType, params.authType);
}

// The HMAC key starts right after the cipher key in keyMat: with a cipher keySize of 32, bytes
// 0–31 key the cipher and the HMAC key starts at byte 32. m_valid starts false and is set only
// when every check below passes.
IpsecZrSA::IpsecZrSA(IpsecDirection dir, const IpsecSaParams& params, uint32_t spi, const unsigned char* keyMat,
                     size_t keyLen, IpsecEngine* engine)
    : IpsecSA(spi, engine),
      m_dir(dir),
      m_seq(0),
      m_replayProtection(params.replayProtection),
      m_window(0),
      m_ivSize(0),
      m_blockSize(0),
      m_hmacSize(0),
      m_cipher(cipherId(params), keyOrNone(keyMat, keyLen, keyMaterialSize(params))),
      m_digest(hmacId(params), keyOrNone(keyMat, keyLen, keyMaterialSize(params)) +
                                   CryptoAlg::alg(cipherId(params)).keySize),
      m_compr(ComprAlg::alg(comprId(params))),
      m_valid(false),
      m_exhaustedLogged(false),
      m_scratch(nullptr),
      m_scratchSize(0) {
    memset(m_iv, 0, sizeof(m_iv));
    memset(&m_peer, 0, sizeof(m_peer));
    m_peer.sin_family = AF_INET;
    m_peer.sin_addr.s_addr = params.outerRemoteIp;
    // The port is taken only together with a known address; with no address the peer stays unknown
    // and isFromPeer accepts any sender.
    if (params.outerRemoteIp) m_peer.sin_port = params.outerRemotePort;

    // The IV is one cipher block. A null cipher has block size 0, which means no IV and no block
    // alignment of the padding.
    m_blockSize = m_ivSize = size_t(m_cipher.alg().blockSize);
    m_hmacSize = size_t(m_digest.alg().hmacSize);
    size_t need = keyMaterialSize(params);
    // The checks run in this order, so only the first reason is logged.
    if (!IpsecSaParamsSupported(params)) {
        QSLOG("ipsec", kQSLogError, "SA 0x%08X: parameters not accepted", shown(spi));
    } else if (!keyMat || keyLen < need) {
        QSLOG("ipsec", kQSLogError, "SA 0x%08X: %zu bytes of key material, %zu needed", shown(spi),
              keyMat ? keyLen : 0, need);
    } else if (!m_cipher.valid() || !m_digest.valid() || m_ivSize > kMaxIv) {
        QSLOG("ipsec", kQSLogError, "SA 0x%08X: keys could not be set up", shown(spi));
    } else {
        m_valid = true;
    }
    // The reservation becomes the SA even when it is unusable, so it is freed with it.
    if (m_dir == kIpsecInbound) installSA(this);
}

IpsecZrSA::~IpsecZrSA() {
    // The map entry is removed only while it still points to this SA, so an entry that another SA
    // now holds under the same SPI is left alone.
    if (m_dir == kIpsecInbound && g_inSaMap.get(int(m_spi)) == this) {
        g_inSaMap.remove(int(m_spi));
        QSLOG("ipsec", kQSLogWarn, "Cleaning up sa 0x%08X", shown(m_spi));
    }
    OPENSSL_cleanse(m_iv, sizeof(m_iv));
    if (m_scratch) {
        OPENSSL_cleanse(m_scratch, m_scratchSize);
        free(m_scratch);
    }
}

// While the block is large enough, the same pointer is returned, so its contents persist between
// calls.
unsigned char* IpsecZrSA::scratch(size_t n) {
    if (n <= m_scratchSize) return m_scratch;
    // Grows in 2 KiB steps to the largest packet seen; plain text may have
    // passed through it, so the old block is wiped.
    size_t size = (n + 2047) / 2048 * 2048;
    // Example: n = 3000 rounds up to 4096. If malloc fails, nullptr is returned and the old block
    // and its size are kept.
    unsigned char* p = static_cast<unsigned char*>(malloc(size));
    if (!p) return nullptr;
    if (m_scratch) {
        OPENSSL_cleanse(m_scratch, m_scratchSize);
        free(m_scratch);
    }
    m_scratch = p;
    m_scratchSize = size;
    return p;
}

void IpsecZrSA::setPeer(const sockaddr_in& peer) {
    m_peer = peer;
    m_peer.sin_family = AF_INET;
}

// Addresses and ports are compared in network order. A stored port of 0 matches any source port.
bool IpsecZrSA::isFromPeer(const sockaddr_in& from) const {
    if (!peerKnown()) return true;
    return from.sin_addr.s_addr == m_peer.sin_addr.s_addr && (m_peer.sin_port == 0 || from.sin_port == m_peer.sin_port);
}

// ---------------------------------------------------------------------------
// Output

size_t IpsecZrSA::seal(unsigned char* p, size_t len) {
    // off is the 8-byte ESP header plus the IV; callers have already placed the payload there.
    const size_t off = kEspHdrLen + m_ivSize;
    // A failed random source is an error: no packet leaves with a guessable IV.
    if (m_ivSize && !g_cryptoRandom.getBytes(m_iv, m_ivSize)) return 0;
    // Without replay protection every packet carries sequence 0 and m_seq never moves, so
    // exhaustion cannot occur.
    uint32_t seq = 0;
    if (m_replayProtection) {
        // m_seq is 64-bit: after 0xFFFFFFFF is sent it becomes 0x100000000, and from then on every
        // seal returns 0, logging only once.
        if (m_seq > kLastSeq) {
            if (!m_exhaustedLogged) {
                QSLOG("ipsec", kQSLogError, "SA 0x%08X: sequence numbers exhausted, rekey needed", shown(m_spi));
                m_exhaustedLogged = true;
            }
            return 0;
        }
        // Equality means this warning is written once, for the packet numbered kRekeySeq.
        if (m_seq == kRekeySeq)
            QSLOG("ipsec", kQSLogWarn, "SA 0x%08X: sequence numbers running out, rekey needed", shown(m_spi));
        seq = uint32_t(m_seq++);
    }
    // The SPI is kept in network order already.
    QSByteWriter head(p, off);
    head.raw32(m_spi);
    // The sequence number goes out big-endian.
    head.be32(seq);
    head.bytes(m_iv, m_ivSize);

    unsigned char* payload = p + off;
    size_t d = len;
    uint8_t next = kIP;
    // Compression is kept only when it saves at least the IV and 10 bytes.
    if (len > kComprThreshold && m_compr.alg().id != ComprAlg::kNull && len > m_ivSize + 10) {
        // Example: len 1000 with a 16-byte IV gives a limit of 974; a longer result is discarded
        // and the packet goes out uncompressed with next header kIP.
        size_t limit = len - m_ivSize - 10;
        // LZO takes no output limit: give it its worst case so it writes straight here.
        size_t room = m_compr.alg().id == ComprAlg::kLZO ? ComprAlg::lzoWorstCase(len) : limit;
        // If no scratch block can be had, the packet is quietly sent uncompressed.
        unsigned char* s = scratch(room);
        if (s) {
            size_t c = m_compr.compress(s, room, payload, len);
            // A result of 0 means compression failed.
            if (c && c <= limit) {
                memcpy(payload, s, c);
                d = c;
                next = kESPCOMP;
            }
        }
    }

    // Example: with block size 16 and d = 100, (102 / 16 + 1) * 16 = 112 and pad = 10. With d =
    // 14, padded is 32 and pad is 16, so pad runs from 1 to a full block.
    size_t padded = m_blockSize ? m_blockSize * ((d + 2) / m_blockSize + 1) : d + 2;
    size_t pad = padded - d - 2;
    // Pad bytes count 1, 2, 3, …, the pattern that open checks.
    for (size_t i = 0; i < pad; ++i) payload[d + i] = uint8_t(i + 1);
    payload[d + pad] = uint8_t(pad);
    payload[d + pad + 1] = next;

    // The data is encrypted in place with the fresh IV; padded is a whole number of blocks.
    if (!m_cipher.encrypt(payload, payload, padded, m_iv)) {
        QSLOG("ipsec", kQSLogError, "SA 0x%08X: encryption failed", shown(m_spi));
        return 0;
    }
    // The HMAC covers header, IV and ciphertext, and goes right after the ciphertext; its length
    // is m_hmacSize.
    if (!m_digest.hmac(payload + padded, p, off + padded)) {
        QSLOG("ipsec", kQSLogError, "SA 0x%08X: HMAC failed", shown(m_spi));
        return 0;
    }
    return off + padded + m_hmacSize;
}

size_t IpsecZrSA::encapsulate(unsigned char* dst, size_t room, const unsigned char* src, size_t len) {
    if (!m_valid || m_dir != kIpsecOutbound || !dst || (!src && len) || len > kMaxIpPacket) return 0;
    const size_t off = kEspHdrLen + m_ivSize;
    size_t padded = m_blockSize ? m_blockSize * ((len + 2) / m_blockSize + 1) : len + 2;
    // The room check uses the uncompressed length, because compression is kept only when it
    // shrinks the payload.
    if (room < off + padded + m_hmacSize) return 0;
    // memmove allows dst == src; with len 0, src may be null.
    if (len) memmove(dst + off, src, len);
    return seal(dst, len);
}

bool IpsecZrSA::encapsulate(IpsecPacket& pkt) {
    size_t len = pkt.size();
    if (!m_valid || m_dir != kIpsecOutbound || len > kMaxIpPacket) return false;
    const size_t off = kEspHdrLen + m_ivSize;
    size_t padded = m_blockSize ? m_blockSize * ((len + 2) / m_blockSize + 1) : len + 2;
    // Reuses the storage when it has the room and is not shared.
    pkt.resize(off + padded + m_hmacSize);
    unsigned char* p = pkt.mutableData();
    // The payload moves forward by off bytes onto itself, so memmove is needed.
    if (len) memmove(p + off, p, len);
    size_t n = seal(p, len);
    if (!n) return false;
    pkt.resize(n);
    return true;
}

// ---------------------------------------------------------------------------
// Input

namespace {
// Replayed and forged packets are not yet authenticated: anyone can send them.
PacketLogLimit s_replayLog, s_authLog;
}  // namespace

// The 64-bit sum cannot overflow. Example with m_seq 100: s = 67 gives 99 < 100 and is rejected; s
// = 68 checks bit 31; s ≥ 100 is new and passes.
bool IpsecZrSA::replayCheck(uint32_t s) const {
    uint64_t s64 = s;
    if (s64 + kReplayWindow < m_seq) {
        QSLOG_LIMITED(s_replayLog, "ipsec", kQSLogWarn, "packet %u behind the window %llu/%08X, ignored", s,
                      (unsigned long long)m_seq, m_window);
        return false;
    }
    if (s64 < m_seq) {
        unsigned bit = unsigned(m_seq - 1 - s64);
        if (m_window & (1u << bit)) {
            QSLOG_LIMITED(s_replayLog, "ipsec", kQSLogWarn,
                          "packet %u [no=%X] has been seen in window %llu/%08X, ignored", s, bit,
                          (unsigned long long)m_seq, m_window);
            return false;
        }
    }
    return true;
}

void IpsecZrSA::replayUpdate(uint32_t s) {
    uint64_t s64 = s;
    if (s64 >= m_seq) {
        // Example: with m_seq 100 and s = 105, k = 6, the window shifts by 6, bit 0 marks 105, and
        // m_seq becomes 106. A k of 32 or more clears the window instead of shifting past its
        // width.
        uint64_t k = s64 - m_seq + 1;
        m_window = (k >= kReplayWindow ? 0u : m_window << k) | 1u;
        m_seq = s64 + 1;
        if (QSLogWouldWrite(kQSLogPara))
            QSLOG("ipsec", kQSLogPara, "window advanced to %llu/%08X. no=%08llX", (unsigned long long)m_seq, m_window,
                  (unsigned long long)k);
    } else {
        unsigned bit = unsigned(m_seq - 1 - s64);
        m_window |= 1u << bit;
        if (QSLogWouldWrite(kQSLogPara))
            QSLOG("ipsec", kQSLogPara, "window updated to %llu/%08X. no=%x", (unsigned long long)m_seq, m_window, bit);
    }
}

int IpsecZrSA::open(unsigned char* p, size_t len, int& next, uint32_t& s) {
    const size_t off = kEspHdrLen + m_ivSize;
    // n is the ciphertext length: at least the pad-length and next-header bytes, and a whole
    // number of blocks.
    if (len < off + m_hmacSize) return -1;
    size_t n = len - off - m_hmacSize;
    if (n < 2 || (m_blockSize && n % m_blockSize)) return -1;
    QSByteReader head(p, off);
    uint32_t spi = 0;
    head.raw32(spi);
    head.be32(s);
    if (spi != m_spi) return -1;

    if (m_replayProtection) {
        // The replay check comes before the HMAC as a cheap rejection; the window itself changes
        // only after the caller succeeds.
        if (!replayCheck(s)) return -1;
    } else {
        if (QSLogWouldWrite(kQSLogPara)) QSLOG("ipsec", kQSLogPara, "replay protection disabled");
        s = 0;
    }
    // The HMAC is verified before anything is decrypted.
    if (!m_digest.verify(p + len - m_hmacSize, p, len - m_hmacSize)) {
        QSLOG_LIMITED(s_authLog, "ipsec", kQSLogWarn, "auth failed");
        return -1;
    }
    unsigned char* payload = p + off;
    // The IV is read from the datagram, right after the header.
    if (!m_cipher.decrypt(payload, payload, n, p + kEspHdrLen)) {
        QSLOG("ipsec", kQSLogError, "SA 0x%08X: decryption failed", shown(m_spi));
        return -1;
    }
    size_t pad = payload[n - 2];
    next = payload[n - 1];
    // Bounding pad by n - 2 keeps the pattern check inside the payload.
    bool padOk = pad <= n - 2;
    for (size_t i = 0; padOk && i < pad; ++i) padOk = payload[n - 2 - pad + i] == uint8_t(i + 1);
    if (!padOk) {
        QSLOG("ipsec", kQSLogWarn, "padding check failed");
        return -1;
    }
    // This is the payload length before the padding, the pad-length byte and the next-header byte.
    return int(n - pad - 2);
}

bool IpsecZrSA::nextHeaderOk(int next) const {
    // A compressed payload only where a compression method was agreed.
    return next == kIP || (next == kESPCOMP && m_compr.alg().id != ComprAlg::kNull);
}

int IpsecZrSA::decapsulate(unsigned char* dst, size_t room, const unsigned char* src, size_t len) {
    if (!m_valid || m_dir != kIpsecInbound || !dst || !src || len > kMaxIpPacket) return -1;
    // The datagram is copied into dst first, and is then opened and stripped there in place.
    if (dst != src) {
        if (room < len) return -1;
        memcpy(dst, src, len);
    } else if (room < len) {
        return -1;
    }
    int next = 0;
    uint32_t s = 0;
    int d = open(dst, len, next, s);
    if (d < 0 || !nextHeaderOk(next)) return -1;
    unsigned char* payload = dst + kEspHdrLen + m_ivSize;
    size_t out;
    if (next == kIP) {
        memmove(dst, payload, size_t(d));
        out = size_t(d);
    } else if (next == kESPCOMP) {
        unsigned char* sc = scratch(size_t(d));
        if (!sc) return -1;
        // The compressed bytes sit inside dst, where the output goes, so they are first moved to
        // scratch. The output is capped at both room and kMaxIpPacket.
        memcpy(sc, payload, size_t(d));
        out = d ? m_compr.decompress(dst, room < size_t(kMaxIpPacket) ? room : size_t(kMaxIpPacket), sc, size_t(d)) : 0;
    } else {
        return -1;
    }
    if (out == 0) return -1;
    replayUpdate(s);
    return int(out);
}

bool IpsecZrSA::decapsulate(IpsecPacket& pkt) {
    size_t len = pkt.size();
    // An empty buffer is refused before open is called.
    if (!m_valid || m_dir != kIpsecInbound || len == 0) return false;
    unsigned char* p = pkt.mutableData();
    int next = 0;
    uint32_t s = 0;
    int d = open(p, len, next, s);
    if (d < 0 || !nextHeaderOk(next)) return false;
    size_t off = kEspHdrLen + m_ivSize;
    size_t out;
    if (next == kIP) {
        memmove(p, p + off, size_t(d));
        out = size_t(d);
    } else if (next == kESPCOMP) {
        // An empty compressed payload is treated as a failure.
        unsigned char* sc = d ? scratch(size_t(d)) : nullptr;
        if (!sc) return false;
        memcpy(sc, p + off, size_t(d));
        // The inflated packet goes back into this buffer: room for any IP packet.
        pkt.resize(kMaxIpPacket);
        p = pkt.mutableData();
        out = m_compr.decompress(p, kMaxIpPacket, sc, size_t(d));
        if (!out) {
            // The buffer goes back to its received length before the packet is dropped.
            pkt.resize(len);
            return false;
        }
    } else {
        return false;
    }
    if (out == 0) return false;
    pkt.resize(out);
    // The window advances only once the packet is fully accepted.
    replayUpdate(s);
    return true;
}

bool IpsecZrSA::decapsulate(IpsecPacket& pkt, const sockaddr_in& from) {
    // Datagrams from other senders are dropped before any cryptographic work is done.
    if (!isFromPeer(from)) {
        if (QSLogWouldWrite(kQSLogDebug)) {
            char a[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &from.sin_addr, a, sizeof(a));
            QSLOG("ipsec", kQSLogDebug, "ESP from %s:%d dropped: not the gateway", a, ntohs(from.sin_port));
        }
        return false;
    }
    if (!decapsulate(pkt)) return false;
    // The peer is learned from its first authenticated packet.
    if (!peerKnown()) setPeer(from);
    return true;
}
