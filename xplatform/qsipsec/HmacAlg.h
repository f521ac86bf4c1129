// ESP HMACs: the wire-id table and truncated-HMAC keys.
#pragma once

#include <stddef.h>

struct HmacAlg {
    enum Id { kNull = 0, kMD5 = 1, kSHA1 = 2, kSHA256 = 3, kSHA512 = 4, kAlgCount = 5 };

    int id;
    const char* name;
    int keySize;
    int hmacSize;
    const char* digest;  // OpenSSL digest name, null when there is no function
    bool supported;

    static const HmacAlg& alg(int id);
    static const char* algName(int id);
    static bool isValidHmacAlg(int id);
    static const HmacAlg& null() { return alg(kNull); }
    static const HmacAlg& md5() { return alg(kMD5); }
    static const HmacAlg& sha1() { return alg(kSHA1); }
    static const HmacAlg& sha256() { return alg(kSHA256); }
};

struct evp_mac_ctx_st;

class HmacKey {
public:
    enum { kMaxKey = 32, kMaxDigest = 64 };

    HmacKey(const HmacAlg& alg, const unsigned char* key);
    HmacKey(int id, const unsigned char* key);
    HmacKey(const HmacKey& other);
    HmacKey& operator=(const HmacKey& other);
    ~HmacKey();

    const HmacAlg& alg() const { return *m_alg; }
    bool valid() const { return m_alg->digest == nullptr || m_ctx != nullptr; }
    // Writes the first hmacSize bytes of the HMAC; nothing without a function.
    bool hmac(unsigned char* dst, const unsigned char* data, size_t len);
    // Constant-time comparison of the truncated HMAC; true without a function.
    bool verify(const unsigned char* expected, const unsigned char* data, size_t len);

private:
    void setup();
    void release();

    const HmacAlg* m_alg;
    unsigned char m_key[kMaxKey];
    evp_mac_ctx_st* m_ctx;  // initialised once with the key, re-used per packet
};

// Full HMAC (RFC 2104); digest must hold the digest size. 0 on success.
int qs_hmac_md5(const unsigned char* data, size_t len, const unsigned char* key, size_t keyLen, unsigned char* digest);
int qs_hmac_sha1(const unsigned char* data, size_t len, const unsigned char* key, size_t keyLen, unsigned char* digest);
int qs_hmac_sha256(const unsigned char* data, size_t len, const unsigned char* key, size_t keyLen, unsigned char* digest);
int qs_hmac(unsigned char* digest, const char* mdName, const unsigned char* data, size_t len,
            const unsigned char* key, size_t keyLen);
