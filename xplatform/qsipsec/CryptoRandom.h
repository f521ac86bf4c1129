// Process-wide random source: a 1,024-byte cache over OpenSSL's generator.
// Shared by the event loop (ESP IVs) and other threads (uploads), so the
// cache is used under a lock.
#pragma once

#include <stddef.h>

#include <mutex>

class CryptoRandom {
public:
    enum { kCacheSize = 1024 };

    CryptoRandom();
    ~CryptoRandom();
    CryptoRandom(const CryptoRandom&) = delete;
    CryptoRandom& operator=(const CryptoRandom&) = delete;

    // True when the buffer was filled with random bytes.
    bool getBytes(void* buf, size_t len);
    int available() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_available;
    }

    // Tests: count of generator refills.
    unsigned refills() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_refills;
    }

private:
    bool getRandom(unsigned char* buf, size_t len);

    mutable std::mutex m_lock;
    unsigned char m_cache[kCacheSize];
    int m_available;
    bool m_seeded;
    unsigned m_refills;
};

extern CryptoRandom g_cryptoRandom;
