// ESP ciphers: the wire-id table and key objects.
#pragma once

#include <stddef.h>

class CryptoKeyImpl;

struct CryptoAlg {
    enum Id { kNull = 0, kBlowfish = 1, kAES = 2, kDES = 3, kDES3 = 4, kAES256 = 5, kAlgCount = 6 };

    int id;
    const char* name;
    int keySize;
    int blockSize;
    // False for the ids that carry a name but no transform; an SA refuses them.
    bool supported;
    CryptoKeyImpl* (*m_create)(const unsigned char* key);
    CryptoKeyImpl* (*m_clone)(const CryptoKeyImpl& other);

    static const CryptoAlg& alg(int id);
    static const char* algName(int id);
    static bool isValidCryptoAlg(int id);
    static const CryptoAlg& null() { return alg(kNull); }
    static const CryptoAlg& aes() { return alg(kAES); }
    static const CryptoAlg& des() { return alg(kDES); }
    static const CryptoAlg& des3() { return alg(kDES3); }
    static const CryptoAlg& aes256() { return alg(kAES256); }
};

class CryptoKeyImpl {
public:
    virtual const CryptoAlg& alg() const = 0;
    virtual ~CryptoKeyImpl() {}
    // len is a whole number of blocks; dst may equal src. False on a library failure.
    virtual bool encrypt(unsigned char* dst, const unsigned char* src, size_t len, const unsigned char* iv) = 0;
    virtual bool decrypt(unsigned char* dst, const unsigned char* src, size_t len, const unsigned char* iv) = 0;
};

class CryptoKey {
public:
    CryptoKey(const CryptoAlg& alg, const unsigned char* key);
    CryptoKey(int id, const unsigned char* key);
    CryptoKey(const CryptoKey& other);
    CryptoKey& operator=(const CryptoKey& other);
    ~CryptoKey();

    void swap(CryptoKey& other);
    const CryptoAlg& alg() const;
    // False when the key could not be set up (the SA must not be used).
    bool valid() const { return m_impl != nullptr; }
    bool encrypt(unsigned char* dst, const unsigned char* src, size_t len, const unsigned char* iv);
    bool decrypt(unsigned char* dst, const unsigned char* src, size_t len, const unsigned char* iv);

private:
    CryptoKeyImpl* m_impl;
};
