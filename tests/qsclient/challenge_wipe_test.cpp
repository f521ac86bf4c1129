// The next-token and new-PIN answers leave no copy in freed memory: every
// block freed while the challenge runs is searched for the answer's text.
// TIMEOUT: 180
#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>

#include <atomic>

#include "tests/qsclient/GatewayPeer.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The watch replaces the C library's free, which only works when no sanitizer owns the allocator;
// otherwise the test skips.
#define KYVEL_WATCH_FREES 1
// The replacement free below hands each block on to glibc's own free once it has been searched.
extern "C" void __libc_free(void*);
namespace {
// Set only around authenticate, so frees made by gateway setup and teardown are not searched.
std::atomic<bool> g_watching{false};
// Atomics because free may be called from any thread the client uses.
std::atomic<int> g_leftBehind{0};
// Neither text survives escaping, so only the answer itself can hold it.
const char kToken[] = "t0k&en#W1pe";
const char kPin[] = "p1n&W1pe#";
}  // namespace
// Applies to every free in the test binary. The search covers the block's full usable size, which
// can exceed the size requested, so bytes past the requested end count too.
extern "C" void free(void* p) {
    if (p && g_watching.load(std::memory_order_relaxed)) {
        size_t n = malloc_usable_size(p);
        // sizeof minus one leaves out the terminating zero, so a copy found inside longer text
        // still counts.
        if (memmem(p, n, kToken, sizeof(kToken) - 1) || memmem(p, n, kPin, sizeof(kPin) - 1)) g_leftBehind++;
    }
    __libc_free(p);
}
#endif

using namespace gwpeer;

namespace {

#ifdef KYVEL_WATCH_FREES
class AnsweringClient : public QSClient {
public:
    explicit AnsweringClient(const std::string& url) : QSClient(url.c_str(), nullptr, 0) {
        setTrustFile(GatewayPki::Get().ca().c_str());
    }
    int asked = 0;

protected:
    // Returning true supplies the answer. asked counts both hooks so the test can prove the
    // challenge was reached.
    bool onGetNextToken(QSStr& answer, int&) override {
        asked++;
        answer = kToken;
        return true;
    }
    bool onGetNewPin(QSStr& answer, int&) override {
        asked++;
        answer = kPin;
        return true;
    }
};
#endif

TEST(ChallengeWipe, AnswersAreWipedBeforeTheirMemoryIsFreed) {
#ifndef KYVEL_WATCH_FREES
    GTEST_SKIP() << "the sanitizers own the allocator";
#else
    ASSERT_TRUE(GatewayPki::Get().ok());
    const struct {
        const char* scenario;
        std::vector<std::string> sets;
    } cases[] = {
        {"next_token", {"token.accept=null"}},  // accepted
        {"next_token", {}},                     // refused
        {"new_pin", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        Gateway gw;
        ASSERT_TRUE(gw.Start(c.scenario, c.sets));
        ASSERT_TRUE(gw.Ready()) << gw.errors();
        AnsweringClient client(gw.url());
        // Reset for each case so that one case's leftovers are not counted against the next.
        g_leftBehind = 0;
        g_watching = true;
        client.authenticate("alice", "secret", "Users", nullptr, false);
        g_watching = false;
        // Without this check, a gateway that never issued the challenge would pass vacuously with
        // zero blocks found.
        EXPECT_GE(client.asked, 1);
        EXPECT_EQ(0, g_leftBehind.load());
        gw.Stop();
    }
#endif
}

}  // namespace
