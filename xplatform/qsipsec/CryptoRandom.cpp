/*
 * getBytes serves requests from the cache under the lock and refills it through getRandom. On its
 * first call, getRandom seeds OpenSSL's generator; after that, every call draws from RAND_bytes.
 * Requests larger than the cache skip it.
 */
#include "xplatform/qsipsec/CryptoRandom.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "xplatform/qsxp/QSLog.h"

CryptoRandom g_cryptoRandom;

CryptoRandom::CryptoRandom() : m_available(0), m_seeded(false), m_refills(0) {
    memset(m_cache, 0, sizeof(m_cache));
}

CryptoRandom::~CryptoRandom() { OPENSSL_cleanse(m_cache, sizeof(m_cache)); }

bool CryptoRandom::getRandom(unsigned char* buf, size_t len) {
    // First call: 1,024 bytes from /dev/urandom are mixed in with RAND_seed. Reads retry on EINTR
    // and stop on end of file or error; a short seed is wiped and the call fails.
    if (!m_seeded) {
        m_seeded = true;
        int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            QSLOG("crypto", kQSLogError, "Open /dev/urandom failed");
            return false;
        }
        unsigned char seed[kCacheSize];
        size_t got = 0;
        while (got < sizeof(seed)) {
            ssize_t n = read(fd, seed + got, sizeof(seed) - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        close(fd);
        if (got < sizeof(seed)) {
            QSLOG("crypto", kQSLogError, "Read /dev/urandom failed");
            OPENSSL_cleanse(seed, sizeof(seed));
            return false;
        }
        RAND_seed(seed, sizeof(seed));
        OPENSSL_cleanse(seed, sizeof(seed));
    }
    // RAND_bytes takes an int, so lengths above INT_MAX are refused.
    if (len > 0x7fffffff || RAND_bytes(buf, int(len)) != 1) {
        QSLOG("crypto", kQSLogError, "RAND_bytes failed");
        return false;
    }
    return true;
}

bool CryptoRandom::getBytes(void* buf, size_t len) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (len > kCacheSize) return getRandom(static_cast<unsigned char*>(buf), len);
    // Bytes are served front to back from offset kCacheSize - m_available: with 1,024 available,
    // 16 bytes come from offset 0 and leave 1,008. When fewer remain than asked, the whole cache
    // is replaced and the leftover dropped.
    if (size_t(m_available) < len) {
        unsigned char fresh[kCacheSize];
        if (!getRandom(fresh, sizeof(fresh))) return false;
        memcpy(m_cache, fresh, sizeof(fresh));
        OPENSSL_cleanse(fresh, sizeof(fresh));
        m_available = kCacheSize;
        m_refills++;
    }
    unsigned char* from = m_cache + (kCacheSize - m_available);
    memcpy(buf, from, len);
    // Served bytes may be keys or nonces: don't leave them behind.
    OPENSSL_cleanse(from, len);
    m_available -= int(len);
    return true;
}
