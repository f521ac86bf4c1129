/*
 * Keeps one host-check exchange's time limit and its budgets of checksum bytes and folder entries
 * in anonymous shared memory, so children forked during the exchange draw on the same counters.
 * begin sets the limits, bumps the exchange number and marks the exchange active. ok,
 * takeDigestBytes and takeFolderEntries then report whether work may go on, and end logs the bytes
 * read and deactivates the exchange. The first limit crossed, or a call to abandon, marks the
 * exchange over until the next begin. Outside an active exchange every check passes.
 */
#include "kyvel_linux/HostChecker/HCExchangeLimits.h"

#include <inttypes.h>
#include <sys/mman.h>
#include <time.h>

#include "xplatform/qsxp/QSLog.h"

#define EV "kyvelsvc"

namespace {

enum Over : int32_t { kNotOver = 0, kOverTime = 1, kOverBytes = 2, kAbandoned = 3, kOverEntries = 4 };

// Counters of children forked during the exchange are this memory too:
// lock-free atomics only, as a lock would be private to each process.
struct Shared {
    int64_t deadlineNs;
    int64_t bytesLeft;
    uint64_t budget;
    int64_t entriesLeft;
    uint64_t entries;
    // number is bumped by each begin and never reset, so it is nonzero once an exchange has begun.
    // HCDigestCache treats slots stamped with a different number as free.
    uint64_t number;
    uint64_t digested;
    int32_t seconds;
    int32_t active;
    int32_t over;
};
static_assert(__atomic_always_lock_free(sizeof(int64_t), 0), "64-bit atomics must not take a lock");

Shared* shared() {
    static Shared* s = [] {
        void* p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        // If mmap fails, a private static is used: the limits still work in this process, but
        // forked children get their own copies.
        static Shared fallback;
        return p == MAP_FAILED ? &fallback : static_cast<Shared*>(p);
    }();
    return s;
}

int64_t nowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

template <class T>
T load(const T& v) {
    return __atomic_load_n(&v, __ATOMIC_SEQ_CST);
}
template <class T>
void store(T& v, T x) {
    __atomic_store_n(&v, x, __ATOMIC_SEQ_CST);
}

// Marks the exchange over; only the first limit met is logged.
bool setOver(int32_t why) {
    Shared* s = shared();
    int32_t expected = kNotOver;
    // Only the first reason is kept and logged; later calls return false.
    if (!__atomic_compare_exchange_n(&s->over, &expected, why, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        return false;
    if (why == kOverTime)
        QSLOG(EV, kQSLogError, "Host-check exchange over its %d seconds, abandoned", int(load(s->seconds)));
    else if (why == kOverBytes)
        QSLOG(EV, kQSLogError, "Host-check exchange over its %" PRIu64 " MiB of checksums, abandoned",
              load(s->budget) >> 20);
    else if (why == kOverEntries)
        QSLOG(EV, kQSLogError, "Host-check exchange over its %" PRIu64 " folder entries, abandoned",
              load(s->entries));
    return true;
}

// Clamping keeps a budget above INT64_MAX from turning negative in the signed counter.
int64_t signedBudget(uint64_t n) { return n > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(n); }

}  // namespace

void HCExchangeLimits::begin(int seconds, uint64_t digestBytes, uint64_t folderEntries) {
    Shared* s = shared();
    store(s->over, int32_t(kNotOver));
    store(s->seconds, int32_t(seconds));
    store(s->budget, digestBytes);
    store(s->bytesLeft, signedBudget(digestBytes));
    store(s->entries, folderEntries);
    store(s->entriesLeft, signedBudget(folderEntries));
    store(s->deadlineNs, nowNs() + int64_t(seconds) * 1000000000);
    store(s->digested, uint64_t(0));
    // active is stored last, after every other field has been reset.
    __atomic_add_fetch(&s->number, uint64_t(1), __ATOMIC_SEQ_CST);
    store(s->active, int32_t(1));
}

void HCExchangeLimits::end() {
    Shared* s = shared();
    if (!load(s->active)) return;
    QSLOG(EV, kQSLogInfo, "Host-check exchange read %" PRIu64 " bytes for checksums", load(s->digested));
    store(s->active, int32_t(0));
}

bool HCExchangeLimits::active() { return load(shared()->active) != 0; }

uint64_t HCExchangeLimits::number() {
    Shared* s = shared();
    return load(s->active) ? load(s->number) : 0;
}

uint64_t HCExchangeLimits::digestedBytes() { return load(shared()->digested); }

bool HCExchangeLimits::ok() {
    Shared* s = shared();
    if (!load(s->active)) return true;
    if (load(s->over) != kNotOver) return false;
    if (nowNs() < load(s->deadlineNs)) return true;
    setOver(kOverTime);
    return false;
}

long HCExchangeLimits::msLeft() {
    Shared* s = shared();
    // With no exchange active, the time left is a day in milliseconds (86400000).
    if (!load(s->active)) return 86400L * 1000;
    int64_t left = (load(s->deadlineNs) - nowNs()) / 1000000;
    return left > 0 ? long(left) : 0;
}

namespace {

// Takes n from a budget of the exchange: false, and the exchange over, once it is spent.
bool take(int64_t& left, uint64_t n, int32_t why) {
    if (!load(shared()->active)) return true;
    // Capping n at 2^40 keeps the cast to int64_t from producing a negative amount, which would
    // add to the budget.
    if (n > (uint64_t(1) << 40)) n = uint64_t(1) << 40;
    // Spending exactly the budget passes: with 10 left, taking 10 leaves 0 and succeeds, and
    // taking one more gives -1 and marks the exchange over. A take within budget still fails once
    // the deadline has passed.
    if (__atomic_sub_fetch(&left, int64_t(n), __ATOMIC_SEQ_CST) >= 0) return HCExchangeLimits::ok();
    setOver(why);
    return false;
}

}  // namespace

bool HCExchangeLimits::takeDigestBytes(uint64_t n) {
    // digested is counted even past the budget, so end logs the full total.
    if (load(shared()->active)) __atomic_add_fetch(&shared()->digested, n, __ATOMIC_SEQ_CST);
    return take(shared()->bytesLeft, n, kOverBytes);
}

bool HCExchangeLimits::takeFolderEntries(uint64_t n) { return take(shared()->entriesLeft, n, kOverEntries); }

void HCExchangeLimits::abandon() {
    // An exchange already over keeps its first reason.
    if (active()) setOver(kAbandoned);
}

bool HCExchangeLimits::abandoned() {
    Shared* s = shared();
    // True whatever the reason the exchange is over, not only after abandon.
    return load(s->active) && load(s->over) != kNotOver;
}
