// One ESP security association over UDP: encapsulation and decapsulation with
// sequence numbers, a random IV, block padding, optional compression,
// encryption and a truncated HMAC, and the anti-replay window.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include "xplatform/qsipsec/ComprAlg.h"
#include "xplatform/qsipsec/CryptoAlg.h"
#include "xplatform/qsipsec/HmacAlg.h"
#include "xplatform/qsipsec/IpsecSA.h"
#include "xplatform/qsipsec/IpsecSaParams.h"
#include "xplatform/qsxp/TLVBuffer.h"

enum NextProt { kIP = 4, kESPCOMP = 5 };

class IpsecZrSA : public IpsecSA {
public:
    enum {
        kEspHdrLen = 8,
        kMaxIv = 32,
        kReplayWindow = 32,
        kMaxIpPacket = 65535,
        // Largest growth of a packet: header, IV, a full pad block, pad length,
        // next header and the HMAC (an uncompressed payload is never longer).
        kMaxOverhead = kEspHdrLen + 16 + 16 + 2 + 16,
        // Compression is tried only above this payload length.
        kComprThreshold = 300
    };
    // Sequence numbers from here on ask the key exchange for a rekey.
    static const uint64_t kRekeySeq = 0xFFFF0000u;
    // Last sequence number an outbound SA sends.
    static const uint64_t kLastSeq = 0xFFFFFFFFu;

    // True only for AES-128/256-CBC with HMAC-MD5/SHA-1/SHA-256 and a known
    // compression id (logs why otherwise). The engine asks this before it
    // builds SAs; a false answer keeps the tunnel in SSL mode.
    static bool ValidateIpsecSaParams(const IpsecSaParams& params);
    // Bytes of key material the SA needs: cipher key, then HMAC key.
    static size_t keyMaterialSize(const IpsecSaParams& params);

    // keyMat holds keyLen bytes, at least keyMaterialSize(params); an inbound
    // SA registers itself under spi, which must be reserved. Check valid().
    IpsecZrSA(IpsecDirection dir, const IpsecSaParams& params, uint32_t spi, const unsigned char* keyMat,
              size_t keyLen, IpsecEngine* engine);
    ~IpsecZrSA() override;

    // False when the key material was short or a key could not be set up:
    // such an SA refuses every packet.
    bool valid() const { return m_valid; }

    // Buffer forms, in place: the buffer's storage is reused when it is large
    // enough and not shared (reserve kMaxOverhead bytes of room beyond the
    // packet to avoid a reallocation). False: the packet is dropped and the
    // buffer's bytes are unspecified; the SA's state is unchanged.
    bool encapsulate(IpsecPacket& pkt);
    bool decapsulate(IpsecPacket& pkt);
    // As above, and drops a datagram from any sender but the known peer.
    bool decapsulate(IpsecPacket& pkt, const sockaddr_in& from);

    // Raw forms; dst may equal src, otherwise they must not overlap.
    // encapsulate: room must hold len + kMaxOverhead; answers the ESP length, 0 on failure.
    size_t encapsulate(unsigned char* dst, size_t room, const unsigned char* src, size_t len);
    // decapsulate: answers the payload length, or -1 (packet dropped, state unchanged).
    int decapsulate(unsigned char* dst, size_t room, const unsigned char* src, size_t len);

    // The peer: outerRemoteIp/Port of the params when known, else learned from
    // the first authenticated packet. Datagrams from other senders are dropped.
    void setPeer(const sockaddr_in& peer);
    bool peerKnown() const { return m_peer.sin_addr.s_addr != 0; }
    bool isFromPeer(const sockaddr_in& from) const;

    // Outbound: the SA is close to the end of its sequence numbers and wants
    // new keys; once exhausted, encapsulation refuses every packet.
    bool rekeyNeeded() const { return m_replayProtection && m_seq >= kRekeySeq; }
    bool seqExhausted() const { return m_replayProtection && m_seq > kLastSeq; }

    // Moves the sequence counter (tests and diagnostics only).
    void setSeq(uint64_t seq) { m_seq = seq; }

    IpsecDirection dir() const { return m_dir; }
    uint64_t seq() const { return m_seq; }
    uint32_t window() const { return m_window; }
    const CryptoAlg& cipher() const { return m_cipher.alg(); }
    const HmacAlg& digest() const { return m_digest.alg(); }
    const ComprAlg& compr() const { return m_compr.alg(); }
    size_t ivSize() const { return m_ivSize; }
    size_t hmacSize() const { return m_hmacSize; }

private:
    // ESP length for a payload of len bytes already at p + kEspHdrLen + v.
    size_t seal(unsigned char* p, size_t len);
    // Checks and decrypts the datagram in place; answers the payload length
    // (at p + kEspHdrLen + v) or -1, with the next header and sequence number.
    int open(unsigned char* p, size_t len, int& next, uint32_t& s);
    bool nextHeaderOk(int next) const;
    bool replayCheck(uint32_t s) const;
    void replayUpdate(uint32_t s);
    unsigned char* scratch(size_t n);

    IpsecDirection m_dir;
    // Outbound: next sequence number to send. Inbound: one more than the
    // highest accepted, 0 before any. 64 bits: never wraps.
    uint64_t m_seq;
    uint32_t m_replayProtection;
    uint32_t m_window;  // bit i: sequence number m_seq - 1 - i accepted
    unsigned char m_iv[kMaxIv];
    size_t m_ivSize;
    size_t m_blockSize;
    size_t m_hmacSize;
    CryptoKey m_cipher;
    HmacKey m_digest;
    Compressor m_compr;
    bool m_valid;
    bool m_exhaustedLogged;
    sockaddr_in m_peer;
    // Reused for compression and decompression; grows to the largest packet seen.
    unsigned char* m_scratch;
    size_t m_scratchSize;
};
