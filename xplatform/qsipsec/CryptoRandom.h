// Process-wide random source: a 1,024-byte cache over OpenSSL's generator.
#pragma once

#include <stddef.h>

class CryptoRandom {
public:
    enum { kCacheSize = 1024 };

    CryptoRandom();
    ~CryptoRandom();
    CryptoRandom(const CryptoRandom&) = delete;
    CryptoRandom& operator=(const CryptoRandom&) = delete;

    // True when the buffer was filled with random bytes.
    bool getBytes(void* buf, size_t len);
    int available() const { return m_available; }

    // Tests: count of generator refills.
    unsigned refills() const { return m_refills; }

private:
    bool getRandom(unsigned char* buf, size_t len);

    unsigned char m_cache[kCacheSize];
    int m_available;
    bool m_seeded;
    unsigned m_refills;
};

extern CryptoRandom g_cryptoRandom;
