/*
 * Builds the values of a Proxy-Authorization header: Basic from a user and password, and an NTLMv1
 * authenticate message that answers a proxy's challenge. create_ntlm_credentials parses the
 * challenge with readChallenge, takes the domain from the caller or from the challenge's target
 * name, and gets the 24-byte response from ntlmV1Response. It then lays out the message in a heap
 * buffer and passes it to encodeWithPrefix, which writes prefix and base64 into the caller's pool.
 * Buffers that hold password material are wiped with OPENSSL_cleanse before they are freed.
 */
#include "xplatform/qshttp/QSProxyAuth.h"

// NTLM needs MD4 and single DES, which OpenSSL 3 only offers as deprecated
// low-level calls; the default provider does not carry them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/md4.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "xplatform/qsxp/QSByteReader.h"
#include "xplatform/qsxp/QSUtilBase64.h"
#include "xplatform/qsxp/QSUtilMemPool.h"

namespace {

const char kBasicPrefix[] = "Basic ";
const char kNtlmPrefix[] = "NTLM ";
const unsigned char kNtlmSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
const char kWorkstation[] = "CALVOREN";
const uint32_t kAuthenticateFlags = 0xa0808205;
// Decoded challenges longer than this are refused by readChallenge, not truncated.
const size_t kMaxChallenge = 1024;
// The fixed part of the authenticate message is the 8-byte signature, the 4-byte type, six 8-byte
// length/offset fields and the 4-byte flags: 8+4+48+4 = 64, so the payload starts at offset 64.
const size_t kHeaderSize = 64;
const size_t kResponseSize = 24;

// prefix + base64(data) + NUL, in pool memory.
char* encodeWithPrefix(const char* prefix, const unsigned char* data, size_t len, QSUtilMemPool* pool) {
    size_t prefixLen = strlen(prefix);
    // Keeps the encoded length, prefix included, within the int that allocate and QSUtilEncode64
    // take.
    if (len > size_t(INT32_MAX / 4 * 3 - 16))
        return nullptr;
    // Four characters per started 3-byte group, plus the terminator: 5 bytes give (7/3)*4+1 = 9.
    size_t encLen = (len + 2) / 3 * 4 + 1;
    char* out = static_cast<char*>(pool->allocate(int(prefixLen + encLen)));
    if (!out)
        return nullptr;
    memcpy(out, prefix, prefixLen);
    if (QSUtilEncode64(data, int(len), out + prefixLen, int(encLen)) != 0)
        return nullptr;
    return out;
}

// Each byte becomes a 16-bit little-endian unit with a zero high byte, so the caller passes a
// count of characters, not of output bytes.
void putUtf16(QSByteWriter& w, const unsigned char* text, size_t len) {
    for (size_t i = 0; i < len; i++) {
        w.u8(text[i]);
        w.u8(0);
    }
}

// Spreads the 56 bits of 7 key bytes over 8 bytes, 7 bits each in the upper bits. The lowest bit
// (DES parity) stays clear, which DES_set_key_unchecked accepts.
void desKeyFrom7(const unsigned char* k, DES_cblock* key) {
    unsigned char* o = *key;
    o[0] = k[0];
    o[1] = uint8_t((k[0] << 7) | (k[1] >> 1));
    o[2] = uint8_t((k[1] << 6) | (k[2] >> 2));
    o[3] = uint8_t((k[2] << 5) | (k[3] >> 3));
    o[4] = uint8_t((k[3] << 4) | (k[4] >> 4));
    o[5] = uint8_t((k[4] << 3) | (k[5] >> 5));
    o[6] = uint8_t((k[5] << 2) | (k[6] >> 6));
    o[7] = uint8_t(k[6] << 1);
}

// NTLMv1: DES-ECB of the challenge under the three keys cut from the NT hash.
bool ntlmV1Response(const char* password, const unsigned char challenge[8], unsigned char out[kResponseSize]) {
    size_t pwLen = strlen(password);
    // Keeps pwLen * 2, the UTF-16 size, within range.
    if (pwLen > size_t(INT32_MAX / 2))
        return false;
    unsigned char empty = 0;
    // An empty password uses a stack byte so MD4 still gets a valid pointer; it then hashes zero
    // bytes.
    unsigned char* pw16 = pwLen ? static_cast<unsigned char*>(malloc(pwLen * 2)) : &empty;
    if (!pw16)
        return false;
    for (size_t i = 0; i < pwLen; i++) {
        pw16[2 * i] = uint8_t(password[i]);
        pw16[2 * i + 1] = 0;
    }
    // MD4 fills 16 bytes and the last 5 stay zero, which gives 21 bytes, three 7-byte DES keys.
    unsigned char hash[21] = {0};
    MD4(pw16, pwLen * 2, hash);
    if (pwLen) {
        OPENSSL_cleanse(pw16, pwLen * 2);
        free(pw16);
    }

    DES_cblock key;
    DES_key_schedule ks;
    for (int i = 0; i < 3; i++) {
        desKeyFrom7(hash + 7 * i, &key);
        DES_set_key_unchecked(&key, &ks);
        DES_cblock in;
        memcpy(in, challenge, 8);
        // Each key encrypts the same 8-byte challenge into its own 8-byte slot: 3 * 8 = 24 =
        // kResponseSize.
        DES_ecb_encrypt(&in, reinterpret_cast<DES_cblock*>(out + 8 * i), &ks, DES_ENCRYPT);
    }
    OPENSSL_cleanse(hash, sizeof(hash));
    OPENSSL_cleanse(&key, sizeof(key));
    OPENSSL_cleanse(&ks, sizeof(ks));
    return true;
}

// The decoded challenge. targetLen and targetOff are raw wire values into message and are
// bounds-checked only when they are used.
struct Challenge {
    unsigned char message[kMaxChallenge];
    size_t length = 0;
    uint16_t targetLen = 0;
    uint32_t targetOff = 0;
    unsigned char serverChallenge[8];
};

bool readChallenge(const char* value, Challenge& c) {
    size_t vlen = strlen(value);
    // The first five characters ("NTLM ") are skipped unread.
    if (vlen < 5)
        return false;
    // Room for the decoded bytes, 3 per 4 characters. "NTLM " plus 48 characters gives vlen 53 and
    // (51/4)*3 = 36.
    size_t cap = (vlen - 2) / 4 * 3;
    if (cap < 1 || cap > kMaxChallenge)
        return false;
    int decoded = 0;
    // 32 bytes cover the signature, type, target name field, flags and the 8-byte challenge
    // (8+4+8+4+8).
    if (QSUtilDecode64(value + 5, int(vlen - 5), c.message, int(cap), &decoded) != 0 || decoded < 32)
        return false;
    c.length = size_t(decoded);

    QSByteReader r(c.message, c.length);
    static const unsigned char kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
    const unsigned char* sig = r.view(sizeof(kSignature));
    uint32_t type = 0;
    r.le32(type);
    if (!sig || memcmp(sig, kSignature, sizeof(kSignature)) != 0 || type != 2)
        return false;
    r.le16(c.targetLen);
    // Skips the target name's second length field, which is not used.
    r.skip(2);
    r.le32(c.targetOff);
    // Skips the proxy's flags. The 8-byte server challenge follows at offset 24.
    r.skip(4);
    r.bytes(c.serverChallenge, 8);
    // The target name is checked where it is used: a domain given by the
    // user makes it irrelevant (some proxies send a bogus offset there).
    return r.ok();
}

// The sum is taken in 64 bits so an offset near UINT32_MAX cannot wrap past the check.
bool targetInBounds(const Challenge& c) { return uint64_t(c.targetOff) + c.targetLen <= c.length; }

}  // namespace

char* create_basic_credentials(const char* user, const char* password, QSUtilMemPool* pool) {
    if (!user || !password || !pool)
        return nullptr;
    size_t ul = strlen(user), pl = strlen(password);
    // With both lengths at most a quarter of INT32_MAX, "user:password" stays under the limit in
    // encodeWithPrefix.
    if (ul > size_t(INT32_MAX / 4) || pl > size_t(INT32_MAX / 4))
        return nullptr;
    size_t len = ul + 1 + pl;
    unsigned char* plain = static_cast<unsigned char*>(malloc(len + 1));
    if (!plain)
        return nullptr;
    memcpy(plain, user, ul);
    plain[ul] = ':';
    memcpy(plain + ul + 1, password, pl);
    char* out = encodeWithPrefix(kBasicPrefix, plain, len, pool);
    // The plain text is wiped whether or not encoding succeeded.
    OPENSSL_cleanse(plain, len);
    free(plain);
    return out;
}

char* create_ntlm_credentials(const char* proxyAuthenticateValue, const char* user, const char* password,
                              const char* domain, QSUtilMemPool* pool) {
    if (!proxyAuthenticateValue || !user || !password || !pool)
        return nullptr;
    Challenge c;
    if (!readChallenge(proxyAuthenticateValue, c))
        return nullptr;

    const unsigned char* domainBytes;
    size_t domainLen;  // D, in bytes on the wire
    // An empty domain string counts as none.
    bool domainIsText = domain && *domain;
    if (domainIsText) {
        domainBytes = reinterpret_cast<const unsigned char*>(domain);
        domainLen = strlen(domain) * 2;
    } else if (c.targetLen == 0) {
        domainBytes = c.message;
        domainLen = 0;
    } else {
        if (!targetInBounds(c))
            return nullptr;
        domainBytes = c.message + c.targetOff;
        domainLen = c.targetLen;
    }
    size_t userLen = strlen(user) * 2;
    // Lengths are 16-bit fields.
    if (domainLen > 0xffff || userLen > 0xffff)
        return nullptr;

    unsigned char response[kResponseSize];
    if (!ntlmV1Response(password, c.serverChallenge, response))
        return nullptr;

    // Eight workstation characters in UTF-16 take 16 bytes.
    const size_t wsLen = (sizeof(kWorkstation) - 1) * 2;
    const uint32_t D = uint32_t(domainLen), U = uint32_t(userLen);
    // Total size. Domain "AD" (D = 4) and user "bob" (U = 6) give T = 64 + 16 + 48 + 4 + 6 = 138.
    const uint32_t T = uint32_t(kHeaderSize + wsLen + 2 * kResponseSize) + D + U;
    unsigned char* msg = static_cast<unsigned char*>(malloc(T));
    if (!msg) {
        OPENSSL_cleanse(response, sizeof(response));
        return nullptr;
    }

    QSByteWriter w(msg, T);
    w.bytes(kNtlmSignature, sizeof(kNtlmSignature));
    w.le32(3);
    w.le16(kResponseSize);  // LM response
    w.le16(kResponseSize);
    // The two responses end the message, so their offsets count back from T. In the example above,
    // LM is at 90 and NT at 114.
    w.le32(T - 48);
    w.le16(kResponseSize);  // NT response
    w.le16(kResponseSize);
    w.le32(T - 24);
    w.le16(uint16_t(D));  // domain
    w.le16(uint16_t(D));
    // The payload follows the header in the order domain, user, workstation, and the offsets add
    // up the lengths before each one.
    w.le32(64);
    w.le16(uint16_t(U));  // user
    w.le16(uint16_t(U));
    w.le32(64 + D);
    w.le16(uint16_t(wsLen));  // workstation
    w.le16(uint16_t(wsLen));
    w.le32(64 + D + U);
    w.le16(0);  // session key
    w.le16(0);
    // The empty session key points at the end of the message.
    w.le32(T);
    w.le32(kAuthenticateFlags);
    // Caller text is widened here; a target name from the challenge is copied in the form the
    // proxy sent it.
    if (domainIsText)
        putUtf16(w, domainBytes, domainLen / 2);
    else
        w.bytes(domainBytes, domainLen);
    putUtf16(w, reinterpret_cast<const unsigned char*>(user), userLen / 2);
    putUtf16(w, reinterpret_cast<const unsigned char*>(kWorkstation), wsLen / 2);
    w.bytes(response, kResponseSize);  // LM field carries the same response
    w.bytes(response, kResponseSize);
    OPENSSL_cleanse(response, sizeof(response));

    char* out = nullptr;
    // The end position must equal T, which confirms that the fields filled exactly the computed
    // size.
    if (w.ok() && w.position() == T)
        out = encodeWithPrefix(kNtlmPrefix, msg, T, pool);
    free(msg);
    return out;
}
