// LABELS: tsan
// TIMEOUT: 120
// The random source's cache serves several threads at once (the event loop's
// ESP IVs beside an upload's boundary): no byte is ever handed out twice.
#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "xplatform/qsipsec/CryptoRandom.h"

namespace {

TEST(RandomThreads, ConcurrentDrawsNeverShareBytes) {
    CryptoRandom r;
    const int kThreads = 4, kDraws = 5000;
    const size_t kLen = 16;
    std::vector<std::vector<std::string>> drawn(kThreads);
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            unsigned char b[kLen];
            for (int i = 0; i < kDraws; i++) {
                if (!r.getBytes(b, sizeof(b))) failures[t]++;
                drawn[t].emplace_back(reinterpret_cast<char*>(b), sizeof(b));
            }
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::string> seen;
    const std::string zero(kLen, '\0');
    size_t zeros = 0, repeats = 0;
    for (int t = 0; t < kThreads; t++) {
        EXPECT_EQ(0, failures[t]);
        for (auto& d : drawn[t]) {
            if (d == zero) zeros++;
            if (!seen.insert(d).second) repeats++;
        }
    }
    // A draw raced by another thread comes out as bytes already served or
    // already wiped.
    EXPECT_EQ(0u, zeros);
    EXPECT_EQ(0u, repeats);
    EXPECT_EQ(unsigned((kThreads * kDraws * kLen + CryptoRandom::kCacheSize - 1) / CryptoRandom::kCacheSize), r.refills());
}

}  // namespace
