/*
 * Maps ESP HMAC wire ids to table rows and computes HMACs through OpenSSL's EVP_MAC interface.
 * HmacKey copies the row's key bytes and keys one MAC context in setup. It re-initialises that
 * context per packet and writes only the row's truncated size. The qs_hmac functions build and
 * free a context for a single full-length HMAC. For rows with no digest name, hmac and verify
 * succeed without computing anything.
 */
#include "xplatform/qsipsec/HmacAlg.h"

#include <string.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "xplatform/qsxp/QSAssert.h"
#include "xplatform/qsxp/QSLog.h"

namespace {

// SHA-512 carries a name only; it is marked unsupported so no SA uses it.
const HmacAlg kHmacAlgs[HmacAlg::kAlgCount] = {
    {HmacAlg::kNull, "NULL Hmac", 0, 0, nullptr, true},
    {HmacAlg::kMD5, "MD5", 16, 12, "MD5", true},
    {HmacAlg::kSHA1, "SHA1", 20, 12, "SHA1", true},
    {HmacAlg::kSHA256, "SHA256", 32, 16, "SHA256", true},
    {HmacAlg::kSHA512, "SHA512", 0, 0, nullptr, false},
};

// Fetched once for the process.
EVP_MAC* hmacMethod() {
    // Fetched on first use and kept; a failed fetch stays null and makes every later context
    // creation return null.
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

EVP_MAC_CTX* newKeyedCtx(const char* mdName, const unsigned char* key, size_t keyLen) {
    EVP_MAC* mac = hmacMethod();
    if (!mac) return nullptr;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    if (!ctx) return nullptr;
    OSSL_PARAM params[2] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(mdName), 0),
        OSSL_PARAM_construct_end()};
    // A zero-length key still needs a non-null pointer.
    static const unsigned char kEmpty[1] = {0};
    // The digest is chosen by name through the parameter list; any init failure frees the context
    // and returns null.
    if (EVP_MAC_init(ctx, keyLen ? key : kEmpty, keyLen, params) != 1) {
        EVP_MAC_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

bool runMac(EVP_MAC_CTX* ctx, bool reinit, const unsigned char* data, size_t len, unsigned char* out,
            size_t outSize, size_t* outLen) {
    // EVP_MAC_init with a null key restarts the MAC with the key already set, so a reused context
    // starts clean for each packet; a fresh context from newKeyedCtx needs no reinit.
    if (reinit && EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1) return false;
    return EVP_MAC_update(ctx, data, len) == 1 && EVP_MAC_final(ctx, out, outLen, outSize) == 1;
}

}  // namespace

const HmacAlg& HmacAlg::alg(int id) {
    QS_ASSERT(id >= 0 && id < kAlgCount);
    return kHmacAlgs[id];
}

const char* HmacAlg::algName(int id) { return alg(id).name; }

bool HmacAlg::isValidHmacAlg(int id) {
    if (id >= 0 && id < kAlgCount) return true;
    QSLOG("ipsec", kQSLogError, "Invalid HmacAlg type: %d", id);
    return false;
}

int qs_hmac(unsigned char* digest, const char* mdName, const unsigned char* data, size_t len,
            const unsigned char* key, size_t keyLen) {
    EVP_MAC_CTX* ctx = newKeyedCtx(mdName, key, keyLen);
    if (!ctx) return -1;
    size_t outLen = 0;
    // The output limit is kMaxDigest, 64 bytes, so the caller's buffer must hold the full digest,
    // such as 32 bytes for SHA256.
    bool ok = runMac(ctx, false, data, len, digest, HmacKey::kMaxDigest, &outLen);
    EVP_MAC_CTX_free(ctx);
    return ok ? 0 : -1;
}

int qs_hmac_md5(const unsigned char* data, size_t len, const unsigned char* key, size_t keyLen, unsigned char* digest) {
    return qs_hmac(digest, "MD5", data, len, key, keyLen);
}

int qs_hmac_sha1(const unsigned char* data, size_t len, const unsigned char* key, size_t keyLen, unsigned char* digest) {
    return qs_hmac(digest, "SHA1", data, len, key, keyLen);
}

int qs_hmac_sha256(const unsigned char* data, size_t len, const unsigned char* key, size_t keyLen,
                   unsigned char* digest) {
    return qs_hmac(digest, "SHA256", data, len, key, keyLen);
}

HmacKey::HmacKey(const HmacAlg& alg, const unsigned char* key) : m_alg(&alg), m_ctx(nullptr) {
    memset(m_key, 0, sizeof(m_key));
    // Only keySize bytes are read from key; the rest of the 32-byte buffer stays zero, and for the
    // null row nothing is read.
    if (alg.keySize > 0) memcpy(m_key, key, size_t(alg.keySize));
    setup();
}

HmacKey::HmacKey(int id, const unsigned char* key) : HmacKey(HmacAlg::alg(id), key) {}

HmacKey::HmacKey(const HmacKey& other) : m_alg(other.m_alg), m_ctx(nullptr) {
    memcpy(m_key, other.m_key, sizeof(m_key));
    setup();
}

HmacKey& HmacKey::operator=(const HmacKey& other) {
    // The self check matters: release wipes m_key, so assigning to itself would otherwise rekey
    // from zeros.
    if (this != &other) {
        release();
        m_alg = other.m_alg;
        memcpy(m_key, other.m_key, sizeof(m_key));
        setup();
    }
    return *this;
}

HmacKey::~HmacKey() {
    release();
}

void HmacKey::setup() {
    // With no digest name no context is made and valid() still reports true; a failed keying
    // leaves m_ctx null and valid() false.
    if (m_alg->digest) m_ctx = newKeyedCtx(m_alg->digest, m_key, size_t(m_alg->keySize));
}

void HmacKey::release() {
    if (m_ctx) EVP_MAC_CTX_free(m_ctx);
    m_ctx = nullptr;
    OPENSSL_cleanse(m_key, sizeof(m_key));
}

bool HmacKey::hmac(unsigned char* dst, const unsigned char* data, size_t len) {
    if (!m_alg->digest) return true;
    unsigned char full[kMaxDigest];
    size_t outLen = 0;
    // The full digest goes into a local buffer and only hmacSize bytes are copied out: SHA256
    // produces 32 and writes 16, SHA1 produces 20 and writes 12.
    if (!m_ctx || !runMac(m_ctx, true, data, len, full, sizeof(full), &outLen) ||
        outLen < size_t(m_alg->hmacSize))
        return false;
    memcpy(dst, full, size_t(m_alg->hmacSize));
    return true;
}

bool HmacKey::verify(const unsigned char* expected, const unsigned char* data, size_t len) {
    if (!m_alg->digest) return true;
    unsigned char mine[kMaxDigest];
    if (!hmac(mine, data, len)) return false;
    return CRYPTO_memcmp(mine, expected, size_t(m_alg->hmacSize)) == 0;
}
