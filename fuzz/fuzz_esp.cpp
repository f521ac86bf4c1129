// LIBS: qsipsec qsxp
// ESP decapsulation by a keyed inbound SA. The first byte picks cipher,
// HMAC, compression, replay protection and the mode: either the rest is a
// datagram as it came off the wire, or the rest is the plaintext inside
// (payload, padding, pad length, next header) sealed here with the SA's own
// keys so that padding, next-header and decompression checks see hostile
// bytes behind a valid ICV.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "xplatform/qsipsec/IpsecZrSA.h"

namespace {

const unsigned char kIv[16] = {0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a,
                               0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a};

// The test key material: byte i is 3 + 7 i (the corpus script uses the same).
struct KeyMat {
    unsigned char k[64];
    KeyMat() {
        for (size_t i = 0; i < sizeof(k); i++) k[i] = (unsigned char)(3 + i * 7);
    }
};

const EVP_MD* md(int auth) {
    return auth == HmacAlg::kMD5 ? EVP_md5() : auth == HmacAlg::kSHA1 ? EVP_sha1() : EVP_sha256();
}

// spi, seq, IV, CBC(plain), truncated HMAC; plain is whole blocks.
size_t seal(unsigned char* out, uint32_t spi, const uint8_t* seq, int enc, int auth, const unsigned char* km,
            const uint8_t* plain, size_t len) {
    memcpy(out, &spi, 4);
    memcpy(out + 4, seq, 4);
    memcpy(out + 8, kIv, 16);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(c, enc == CryptoAlg::kAES ? EVP_aes_128_cbc() : EVP_aes_256_cbc(), nullptr, km, kIv);
    EVP_CIPHER_CTX_set_padding(c, 0);
    if (len) EVP_EncryptUpdate(c, out + 24, &n, plain, int(len));
    EVP_CIPHER_CTX_free(c);
    size_t ckey = enc == CryptoAlg::kAES ? 16 : 32;
    size_t hkey = auth == HmacAlg::kMD5 ? 16 : auth == HmacAlg::kSHA1 ? 20 : 32;
    size_t icv = auth == HmacAlg::kSHA256 ? 16 : 12;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int maclen = 0;
    HMAC(md(auth), km + ckey, int(hkey), out, 24 + len, mac, &maclen);
    memcpy(out + 24 + len, mac, icv);
    return 24 + len + icv;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const KeyMat km;
    if (size < 1 || size > 70000) return 0;
    uint8_t cfg = data[0];
    data++;
    size--;
    IpsecSaParams p;
    IpsecSaParamsSetClientDefaults(p);
    p.encrType = (cfg & 1) ? CryptoAlg::kAES256 : CryptoAlg::kAES;
    p.authType = uint8_t(HmacAlg::kMD5 + (cfg >> 1) % 3);
    p.comprType = uint8_t((cfg >> 3) % 3);
    p.replayProtection = (cfg >> 5) & 1;
    bool forge = cfg & 0x40;

    // The SPI of the seed packets (wire bytes 11 22 33 44); freed with the SA.
    uint32_t spi;
    memcpy(&spi, "\x11\x22\x33\x44", 4);
    if (!IpsecSA::reserveSpi(spi)) __builtin_trap();
    IpsecZrSA sa(kIpsecInbound, p, spi, km.k, sizeof(km.k), nullptr);
    if (!sa.valid()) __builtin_trap();

    static unsigned char pkt[70000 + 64];
    static unsigned char out[70000 + 64];
    size_t len;
    if (forge) {
        if (size < 4) return 0;
        size_t plain = (size - 4) / 16 * 16;
        len = seal(pkt, spi, data, p.encrType, p.authType, km.k, data + 4, plain);
    } else {
        memcpy(pkt, data, size);
        len = size;
    }
    int n = sa.decapsulate(out, sizeof(out), pkt, len);
    if (n > IpsecZrSA::kMaxIpPacket) __builtin_trap();
    // A refused datagram leaves the SA as it was, so the buffer form refuses
    // it too; an accepted one is a replay the second time.
    IpsecPacket b;
    b.append(pkt, len);
    bool again = sa.decapsulate(b);
    if (n < 0 && again) __builtin_trap();
    if (n >= 0 && again && p.replayProtection) __builtin_trap();
    if (again && b.size() != size_t(n)) __builtin_trap();
    return 0;
}
