#include "kyvel_linux/HostChecker/HCDigestCache.h"

#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#include "kyvel_linux/HostChecker/HCExchangeLimits.h"
#include "kyvel_linux/HostChecker/HCFileAccess.h"

namespace {

// What makes a file the same one, unchanged.
struct Key {
    uint64_t dev, ino;
    int64_t size, mtimeSec, mtimeNsec, ctimeSec, ctimeNsec;
    bool operator==(const Key& o) const { return memcmp(this, &o, sizeof *this) == 0; }
};

Key keyOf(const struct stat& st) {
    Key k;
    memset(&k, 0, sizeof k);
    k.dev = uint64_t(st.st_dev);
    k.ino = uint64_t(st.st_ino);
    k.size = int64_t(st.st_size);
    k.mtimeSec = int64_t(st.st_mtim.tv_sec);
    k.mtimeNsec = int64_t(st.st_mtim.tv_nsec);
    k.ctimeSec = int64_t(st.st_ctim.tv_sec);
    k.ctimeNsec = int64_t(st.st_ctim.tv_nsec);
    return k;
}

enum { kHaveMd5 = 1, kHaveSha = 2 };

// One file's entry. seq is odd while a process writes it: a reader that
// sees it odd, or changed across its copy, takes the entry as absent. The
// exchange's own work is one process at a time, so that is rare; no lock is
// held, so a child ended mid-write leaves one slot unused, never a wait.
struct alignas(8) Slot {
    uint64_t seq;
    uint64_t exchange;  // the exchange it belongs to; another's is free
    Key key;
    uint32_t have;
    char md5[33];
    char sha[65];
};

// Slots looked at for one file before it goes uncached.
const unsigned kProbes = 32;

Slot* slots() {
    static Slot* s = [] {
        void* p = mmap(nullptr, sizeof(Slot) * HCDigestCache::kSlots, PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : static_cast<Slot*>(p);
    }();
    return s;
}
// Mapped when the program loads, before any child of an exchange is forked.
const bool g_mapped = (slots(), true);

size_t slotOf(const Key& k) {
    uint64_t h = (k.dev * 0x9E3779B97F4A7C15ULL) ^ (k.ino * 0xC2B2AE3D27D4EB4FULL);
    h ^= h >> 29;
    return size_t(h % HCDigestCache::kSlots);
}

// A consistent copy of slot s, or false when it is being written.
bool readSlot(Slot& s, Slot& copy) {
    uint64_t seq = __atomic_load_n(&s.seq, __ATOMIC_ACQUIRE);
    if (seq & 1) return false;
    memcpy(&copy, &s, sizeof copy);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return __atomic_load_n(&s.seq, __ATOMIC_RELAXED) == seq && copy.seq == seq;
}

void writeSlot(Slot& s, const Slot& entry) {
    uint64_t seq = __atomic_load_n(&s.seq, __ATOMIC_ACQUIRE);
    if ((seq & 1) || !__atomic_compare_exchange_n(&s.seq, &seq, seq + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
        return;
    s.exchange = entry.exchange;
    s.key = entry.key;
    s.have = entry.have;
    memcpy(s.md5, entry.md5, sizeof s.md5);
    memcpy(s.sha, entry.sha, sizeof s.sha);
    __atomic_store_n(&s.seq, seq + 2, __ATOMIC_RELEASE);
}

}  // namespace

bool HCDigestCache::digest(int fd, const struct stat& st, std::string* md5, std::string* sha256) {
    (void)g_mapped;
    Slot* base = slots();
    const uint64_t exchange = HCExchangeLimits::number();
    if (!base || !exchange) return hc::digestFd(fd, md5, sha256);
    const Key key = keyOf(st);
    Slot entry;
    memset(&entry, 0, sizeof entry);
    Slot* at = nullptr;
    for (unsigned i = 0; i < kProbes && !at; ++i) {
        Slot& s = base[(slotOf(key) + i) % kSlots];
        Slot copy;
        if (!readSlot(s, copy)) continue;
        if (copy.exchange != exchange) {
            at = &s;  // free: the file has no entry
        } else if (copy.key == key) {
            at = &s;
            entry = copy;
        }
    }
    const bool needMd5 = md5 && !(entry.have & kHaveMd5), needSha = sha256 && !(entry.have & kHaveSha);
    if (needMd5 || needSha) {
        std::string m, h;
        if (!hc::digestFd(fd, needMd5 ? &m : nullptr, needSha ? &h : nullptr)) return false;
        if (needMd5) memcpy(entry.md5, m.c_str(), m.size() < 32 ? m.size() + 1 : 33);
        if (needSha) memcpy(entry.sha, h.c_str(), h.size() < 64 ? h.size() + 1 : 65);
        entry.md5[32] = entry.sha[64] = '\0';
        entry.have |= (needMd5 ? kHaveMd5 : 0) | (needSha ? kHaveSha : 0);
        // Kept only when the file did not change while it was read.
        struct stat now;
        if (at && fstat(fd, &now) == 0 && keyOf(now) == key) {
            entry.exchange = exchange;
            entry.key = key;
            writeSlot(*at, entry);
        }
    }
    if (md5) *md5 = entry.md5;
    if (sha256) *sha256 = entry.sha;
    return true;
}
