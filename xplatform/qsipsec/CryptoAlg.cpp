/*
 * Maps the ESP cipher wire ids to fixed table rows and builds per-SA cipher keys from them. Each
 * row carries create and clone function pointers. CryptoKey owns the CryptoKeyImpl that its row's
 * create returns, and copies it through the impl's own row. AES keys hold one OpenSSL CBC context
 * per direction, keyed once with padding off, and each call resets only the IV. A failed setup
 * leaves CryptoKey with no impl; encrypt and decrypt then return false and alg() reports the null
 * row.
 */
#include "xplatform/qsipsec/CryptoAlg.h"

#include <string.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "xplatform/qsxp/QSAssert.h"
#include "xplatform/qsxp/QSLog.h"

namespace {

// Pass-through transform for the null id and for the rows without a transform; memmove lets dst
// equal or overlap src, and the IV is ignored.
class CryptoNull : public CryptoKeyImpl {
public:
    const CryptoAlg& alg() const override { return CryptoAlg::null(); }
    bool encrypt(unsigned char* dst, const unsigned char* src, size_t len, const unsigned char*) override {
        memmove(dst, src, len);
        return true;
    }
    bool decrypt(unsigned char* dst, const unsigned char* src, size_t len, const unsigned char*) override {
        memmove(dst, src, len);
        return true;
    }
};

// One cipher context per direction, keyed once; each packet only sets its IV.
template <int Bits>
class AesCipher : public CryptoKeyImpl {
public:
    enum { kKeyBytes = Bits / 8 };

    explicit AesCipher(const unsigned char* key) {
        memcpy(m_key, key, kKeyBytes);
        setup();
    }
    // A copy gets fresh contexts keyed from the copied key instead of sharing the other object's
    // contexts, so each copy keeps its own IV state.
    AesCipher(const AesCipher& other) : CryptoKeyImpl() {
        memcpy(m_key, other.m_key, kKeyBytes);
        setup();
    }
    ~AesCipher() override {
        EVP_CIPHER_CTX_free(m_enc);
        EVP_CIPHER_CTX_free(m_dec);
        OPENSSL_cleanse(m_key, sizeof(m_key));
    }
    bool ok() const { return m_enc && m_dec; }
    const CryptoAlg& alg() const override { return Bits == 128 ? CryptoAlg::aes() : CryptoAlg::aes256(); }
    bool encrypt(unsigned char* dst, const unsigned char* src, size_t len, const unsigned char* iv) override {
        return run(m_enc, dst, src, len, iv);
    }
    bool decrypt(unsigned char* dst, const unsigned char* src, size_t len, const unsigned char* iv) override {
        return run(m_dec, dst, src, len, iv);
    }

private:
    static EVP_CIPHER* cipher() {
        // Fetched once per key width and kept for the process; if the fetch fails the pointer
        // stays null and every later setup for that width fails.
        static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, Bits == 128 ? "AES-128-CBC" : "AES-256-CBC", nullptr);
        return c;
    }
    void setup() {
        m_enc = EVP_CIPHER_CTX_new();
        m_dec = EVP_CIPHER_CTX_new();
        // On any failure both contexts are freed and nulled, so ok() is false and createAes or
        // cloneAes deletes the object and returns null.
        if (!cipher() || !init(m_enc, 1) || !init(m_dec, 0)) {
            EVP_CIPHER_CTX_free(m_enc);
            EVP_CIPHER_CTX_free(m_dec);
            m_enc = m_dec = nullptr;
        }
    }
    bool init(EVP_CIPHER_CTX* ctx, int enc) {
        // Only key and direction are fixed here, with no IV; run supplies the IV per call. With
        // padding off every whole block is output at once, so output length equals input length.
        return ctx && EVP_CipherInit_ex(ctx, cipher(), nullptr, m_key, nullptr, enc) == 1 &&
               EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    }
    static bool run(EVP_CIPHER_CTX* ctx, unsigned char* dst, const unsigned char* src, size_t len,
                    const unsigned char* iv) {
        // Refuses a length that is not a whole number of 16-byte blocks or does not fit OpenSSL's
        // int: 48 bytes passes, 20 bytes returns false before any work.
        if (!ctx || len % 16 != 0 || len > 0x7fffffff) return false;
        int out = 0;
        // Null cipher and key with enc -1 keep what init set and change only the IV, so CBC
        // chaining restarts from the given IV on every call; 48 input bytes must yield exactly 48
        // output bytes.
        return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1) == 1 &&
               EVP_CipherUpdate(ctx, dst, &out, src, int(len)) == 1 && size_t(out) == len;
    }

    unsigned char m_key[kKeyBytes];
    EVP_CIPHER_CTX* m_enc = nullptr;
    EVP_CIPHER_CTX* m_dec = nullptr;
};

template <class T>
struct CryptoKeyImplFactory {
    static CryptoKeyImpl* create(const unsigned char* key) {
        T* t = new T(key);
        return t;
    }
    static CryptoKeyImpl* clone(const CryptoKeyImpl& other) { return new T(static_cast<const T&>(other)); }
};

template <>
struct CryptoKeyImplFactory<CryptoNull> {
    static CryptoKeyImpl* create(const unsigned char*) { return new CryptoNull; }
    static CryptoKeyImpl* clone(const CryptoKeyImpl&) { return new CryptoNull; }
};

template <int Bits>
CryptoKeyImpl* createAes(const unsigned char* key) {
    AesCipher<Bits>* a = new AesCipher<Bits>(key);
    if (!a->ok()) {
        delete a;
        return nullptr;
    }
    return a;
}
template <int Bits>
CryptoKeyImpl* cloneAes(const CryptoKeyImpl& other) {
    AesCipher<Bits>* a = new AesCipher<Bits>(static_cast<const AesCipher<Bits>&>(other));
    if (!a->ok()) {
        delete a;
        return nullptr;
    }
    return a;
}

typedef CryptoKeyImplFactory<CryptoNull> NullFactory;

// Blowfish, DES and Triple DES carry names only: they get the null row's
// sizes and are marked unsupported, so no SA is built with them.
const CryptoAlg kCryptoAlgs[CryptoAlg::kAlgCount] = {
    {CryptoAlg::kNull, "NULL Crypto", 0, 0, true, NullFactory::create, NullFactory::clone},
    {CryptoAlg::kBlowfish, "Blowfish", 0, 0, false, NullFactory::create, NullFactory::clone},
    {CryptoAlg::kAES, "AES", 16, 16, true, createAes<128>, cloneAes<128>},
    {CryptoAlg::kDES, "DES", 0, 0, false, NullFactory::create, NullFactory::clone},
    {CryptoAlg::kDES3, "Triple DES", 0, 0, false, NullFactory::create, NullFactory::clone},
    {CryptoAlg::kAES256, "AES 256", 32, 16, true, createAes<256>, cloneAes<256>},
};

}  // namespace

const CryptoAlg& CryptoAlg::alg(int id) {
    QS_ASSERT(id >= 0 && id < kAlgCount);
    return kCryptoAlgs[id];
}

const char* CryptoAlg::algName(int id) { return alg(id).name; }

bool CryptoAlg::isValidCryptoAlg(int id) {
    if (id >= 0 && id < kAlgCount) return true;
    QSLOG("ipsec", kQSLogError, "Invalid cryptoAlg type: %d", id);
    return false;
}

// An unsupported row still builds a CryptoNull, whose alg() is the null row, so such a key reports
// kNull, not its own id.
CryptoKey::CryptoKey(const CryptoAlg& alg, const unsigned char* key) : m_impl(alg.m_create(key)) {}

CryptoKey::CryptoKey(int id, const unsigned char* key) : CryptoKey(CryptoAlg::alg(id), key) {}

// Cloning goes through the row the impl itself reports, so cloneAes<Bits> only receives an
// AesCipher<Bits>; a source with no impl copies as none.
CryptoKey::CryptoKey(const CryptoKey& other)
    : m_impl(other.m_impl ? other.m_impl->alg().m_clone(*other.m_impl) : nullptr) {}

// Copy then swap: the new impl is built before the old one is released, and the old one dies with
// the temporary. If the clone fails, this key ends up with no impl.
CryptoKey& CryptoKey::operator=(const CryptoKey& other) {
    if (this != &other) {
        CryptoKey copy(other);
        swap(copy);
    }
    return *this;
}

CryptoKey::~CryptoKey() { delete m_impl; }

void CryptoKey::swap(CryptoKey& other) {
    CryptoKeyImpl* t = m_impl;
    m_impl = other.m_impl;
    other.m_impl = t;
}

const CryptoAlg& CryptoKey::alg() const { return m_impl ? m_impl->alg() : CryptoAlg::null(); }

bool CryptoKey::encrypt(unsigned char* dst, const unsigned char* src, size_t len, const unsigned char* iv) {
    return m_impl && m_impl->encrypt(dst, src, len, iv);
}

bool CryptoKey::decrypt(unsigned char* dst, const unsigned char* src, size_t len, const unsigned char* iv) {
    return m_impl && m_impl->decrypt(dst, src, len, iv);
}
