// LABELS: tsan
// TIMEOUT: 300
// Closes, refusals, faults and the teardown against the test gateway.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>

#include "tests/zrp/ZrpTestUtil.h"
#include "xplatform/qsxp/QSLog.h"

using namespace zrptest;

namespace {

// Tests that write sizeof(kHello) send the NUL too, while reads back take sizeof(kHello) - 1
// bytes.
const char kHello[] = "hello, gateway";

// A gateway and an established handle.
struct Session {
    // mtsafe is passed to the Harness constructor. The chain Start, Init, Establish stops at the
    // first failure and leaves started false.
    explicit Session(const std::string& knobs, bool mtsafe = true, const std::string& extra = "") : h(mtsafe) {
        started = gw.Start(Scenario(knobs, extra)) && h.Init(gw.port()) && h.Establish();
    }
    Gateway gw;
    Harness h;
    bool started = false;
};

// The gateway closes 0.4 s into the data phase, after echoing. While the echo is unread, the
// channel waits in the not-yet-acknowledged state with no ZRP_DISCONNECT_DONE. Reading the data
// returns 0, and the next read fails with 107; only after that does the disconnect complete with
// error 0.
TEST(Close, GatewayCloseWithUnreadDataWaitsForTheReader) {
    Session s("{\"faults\": [{\"phase\": \"data\", \"action\": \"close\", \"delay\": 0.4}]}");
    ASSERT_TRUE(s.started) << s.gw.errors();
    ZRPConnection* c = s.h.Connect();
    ASSERT_TRUE(c && s.h.Find(ZRP_CONNECT_DONE, c));
    ASSERT_TRUE(s.h.WriteAll(c, kHello));
    // The echo and then the gateway's close marker arrive; nothing is read yet.
    ASSERT_TRUE(s.h.PumpUntil([&] { return Harness::State(c) == CONN_CLOSED_BY_SERVER_BUT_NOT_YET_ACKED; }));
    EXPECT_FALSE(s.h.Find(ZRP_DISCONNECT_DONE, c));
    char buf[64];
    ASSERT_EQ(0, zrpRead(c, buf, sizeof(buf)));
    EXPECT_EQ(std::string(kHello), std::string(buf, sizeof(kHello) - 1));
    EXPECT_EQ(-1, zrpRead(c, buf, sizeof(buf)));
    EXPECT_EQ(107, zrpGetLastError());
    ASSERT_TRUE(s.h.PumpUntil([&] { return s.h.Find(ZRP_DISCONNECT_DONE, c); }));
    EXPECT_EQ(0, s.h.FindEvent(ZRP_DISCONNECT_DONE, c).error);
    EXPECT_EQ(CONN_LOGICALLY_CLOSED, Harness::State(c));
    ASSERT_TRUE(s.h.TearDown());
    auto closes = s.gw.WaitRecords("channel_close", 1);
    ASSERT_EQ(1u, closes.size());
    EXPECT_EQ("\"gateway\"", closes[0]["closed_by"]);
    EXPECT_EQ("true", closes[0]["client_close_marker"]);
}

// With echo off, a read is lent and stays pending. A second read while it is lent fails with 17.
// The gateway's close then completes the channel with error 0, and the lent read never gets a
// ZRP_READ_DONE.
TEST(Close, GatewayCloseWhileAReadIsLentEndsTheChannel) {
    Session s("{\"echo\": false, \"faults\": [{\"phase\": \"opened\", \"action\": \"close\", \"delay\": 0.3}]}");
    ASSERT_TRUE(s.started) << s.gw.errors();
    ZRPConnection* c = s.h.Connect();
    ASSERT_TRUE(c && s.h.Find(ZRP_CONNECT_DONE, c));
    char buf[64];
    ASSERT_EQ(-2, zrpRead(c, buf, sizeof(buf)));
    EXPECT_EQ(-1, zrpRead(c, buf, sizeof(buf)));
    EXPECT_EQ(17, zrpGetLastError());
    ASSERT_TRUE(s.h.PumpUntil([&] { return s.h.Find(ZRP_DISCONNECT_DONE, c); }));
    EXPECT_EQ(0, s.h.FindEvent(ZRP_DISCONNECT_DONE, c).error);
    EXPECT_FALSE(s.h.Find(ZRP_READ_DONE, c));
    EXPECT_EQ(CONN_LOGICALLY_CLOSED, Harness::State(c));
}

// A single session time-out from the gateway must be reported before the channel's disconnect. It
// leaves the channel CONN_CLOSED and the session ended, so the next open, which takes the same
// channel again, fails with 2 and brings a second ZRP_SESSION_TIMEOUT.
TEST(Close, SessionTimeoutMarkerEndsTheChannelAndTheSession) {
    Session s("{\"faults\": [{\"phase\": \"opened\", \"action\": \"timeout\", \"delay\": 0.2, \"times\": 1}]}");
    ASSERT_TRUE(s.started) << s.gw.errors();
    ZRPConnection* c = s.h.Connect();
    ASSERT_TRUE(c && s.h.Find(ZRP_CONNECT_DONE, c));
    ASSERT_TRUE(s.h.PumpUntil([&] { return s.h.Find(ZRP_DISCONNECT_DONE, c); }));
    std::vector<int> t = s.h.Types();
    // std::find gives the first occurrence of each type, so comparing the iterators compares the
    // order in which the events were delivered.
    auto st = std::find(t.begin(), t.end(), int(ZRP_SESSION_TIMEOUT));
    auto dd = std::find(t.begin(), t.end(), int(ZRP_DISCONNECT_DONE));
    ASSERT_NE(t.end(), st);
    EXPECT_LT(st, dd);
    EXPECT_EQ(CONN_CLOSED, Harness::State(c));
    // The gateway has ended the session: the next channel is redirected.
    zrpCleanupConnection(c);
    int err = 0;
    ZRPConnection* c2 = s.h.Connect(4, "client.kyvel.test", 0, 443, &err);
    EXPECT_EQ(c, c2);  // a closed channel is taken again by the next request
    ASSERT_NE(nullptr, c2);
    EXPECT_EQ(2, err);
    EXPECT_EQ(2u, s.h.Count(ZRP_SESSION_TIMEOUT));
}

// A 302 on the probe produces exactly three events in order, and the establishment fails with 2.
// The worker is gone afterwards, so both teardown and connect fail with 107.
TEST(Close, ProbeRedirectFailsTheEstablishmentAndEndsTheWorker) {
    Gateway gw;
    ASSERT_TRUE(gw.Start(Scenario("{\"status\": 302}")));
    Harness h;
    ASSERT_TRUE(h.Init(gw.port()));
    ASSERT_EQ(-2, zrpEstablish(h.oxa, &h));
    ASSERT_TRUE(h.PumpUntil([&] { return h.Count(ZRP_TEARDOWN_DONE) > 0; }));
    std::vector<int> t = h.Types();
    ASSERT_EQ(3u, t.size());
    EXPECT_EQ(ZRP_SESSION_TIMEOUT, t[0]);
    EXPECT_EQ(ZRP_ESTABLISH_DONE, t[1]);
    EXPECT_EQ(ZRP_TEARDOWN_DONE, t[2]);
    EXPECT_EQ(2, h.Last(ZRP_ESTABLISH_DONE).error);
    EXPECT_EQ(-1, zrpTearDown(h.oxa, nullptr));
    EXPECT_EQ(107, zrpGetLastError());
    ZRPConnection* c = nullptr;
    EXPECT_EQ(-1, zrpConnect(h.oxa, "x", 0, 443, 4, nullptr, &c));
    EXPECT_EQ(107, zrpGetLastError());
}

struct RefusalCase {
    int code;
    int expect;
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

// The gateway refuses the first open of service 4 with the case's code, which must reach the
// caller as expect with no ZRP_CONNECT_DONE. Once released, the same channel serves the next open
// on the same TLS connection and echoes 40000 bytes.
TEST_P(Refusal, CodeIsMappedAndTheConnectionServesTheNextOpen) {
    const RefusalCase& tc = GetParam();
    Session s("{\"open_code\": {\"4\": [" + std::to_string(tc.code) + ", 0]}}");
    ASSERT_TRUE(s.started) << s.gw.errors();
    int err = 0;
    ZRPConnection* c = s.h.Connect(4, "client.kyvel.test", 0, 443, &err);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(tc.expect, err);
    EXPECT_FALSE(s.h.Find(ZRP_CONNECT_DONE, c));
    EXPECT_EQ(CONN_LOGICALLY_CLOSED, Harness::State(c));
    zrpCleanupConnection(c);
    // Same service: the released channel and its TLS connection are reused.
    ZRPConnection* again = s.h.Connect();
    EXPECT_EQ(c, again);
    ASSERT_TRUE(s.h.Find(ZRP_CONNECT_DONE, c));
    std::string data = Pattern(40000, true);
    ASSERT_TRUE(s.h.WriteAll(c, data));
    EXPECT_TRUE(s.h.ReadN(c, data.size()) == data);
    ASSERT_TRUE(s.h.TearDown());
    auto opens = s.gw.WaitRecords("channel_open", 2);
    ASSERT_EQ(2u, opens.size());
    // The same conn value, with index 1 on the second open, shows the second open ran on the TLS
    // connection of the first.
    EXPECT_EQ(opens[0]["conn"], opens[1]["conn"]);
    EXPECT_EQ("1", opens[1]["index"]);
    EXPECT_EQ(2u, s.gw.Records("channel_reply").size());  // probe and one channel request
    for (auto& end : s.gw.WaitRecords("channel_end", 2)) EXPECT_EQ("[]", end["violations"]);
}

// Codes 1, 5 and 14 reach the caller unchanged, while 4, 7 and 8 map to the library's own error
// values.
INSTANTIATE_TEST_SUITE_P(Codes, Refusal,
                         ::testing::Values(RefusalCase{1, 1}, RefusalCase{4, ZRP_ERROR_MAX_CHANNELS},
                                           RefusalCase{5, 5}, RefusalCase{7, ZRP_ERROR_CONN_FAILED},
                                           RefusalCase{8, ZRP_ERROR_ACCESS_DENIED}, RefusalCase{14, 14}));

// After a graceful close and release, a different service gets a new channel, while service 4
// takes the released channel again and echoes on it.
TEST(Close, GracefulCloseKeepsTheConnectionForTheSameService) {
    Session s("{}");
    ASSERT_TRUE(s.started) << s.gw.errors();
    ZRPConnection* c = s.h.Connect();
    ASSERT_TRUE(c && s.h.Find(ZRP_CONNECT_DONE, c));
    std::string one = Pattern(30000, true, 1), two = Pattern(30000, false, 2);
    ASSERT_TRUE(s.h.WriteAll(c, one));
    ASSERT_TRUE(s.h.ReadN(c, one.size()) == one);
    ASSERT_TRUE(s.h.Close(c));
    zrpCleanupConnection(c);
    // Another service may not take the kept connection.
    ZRPConnection* other = s.h.Connect(5);
    ASSERT_NE(nullptr, other);
    EXPECT_NE(c, other);
    ZRPConnection* again = s.h.Connect(4);
    EXPECT_EQ(c, again);
    ASSERT_TRUE(s.h.WriteAll(c, two));
    EXPECT_TRUE(s.h.ReadN(c, two.size()) == two);
    ASSERT_TRUE(s.h.TearDown());
    auto ends = s.gw.WaitRecords("channel_end", 3);
    ASSERT_EQ(3u, ends.size());
    for (auto& end : ends) EXPECT_EQ("[]", end["violations"]);
}

// A forced close completes with 103 and leaves the channel CONN_CLOSED. A second forced disconnect
// fails with 107, and the gateway sees the TLS connection end with close_notify.
TEST(Close, ForcedCloseEndsTheTlsConnection) {
    Session s("{}");
    ASSERT_TRUE(s.started) << s.gw.errors();
    ZRPConnection* c = s.h.Connect();
    ASSERT_TRUE(c && s.h.Find(ZRP_CONNECT_DONE, c));
    ASSERT_TRUE(s.h.Close(c, true));
    EXPECT_EQ(103, s.h.FindEvent(ZRP_DISCONNECT_DONE, c).error);
    EXPECT_EQ(CONN_CLOSED, Harness::State(c));
    EXPECT_EQ(-1, zrpForceDisconnect(c));
    EXPECT_EQ(107, zrpGetLastError());
    auto ends = s.gw.WaitRecords("channel_end", 2);
    ASSERT_EQ(2u, ends.size());
    EXPECT_EQ("\"client_close_notify\"", ends[1]["end"]);
}

struct FaultCase {
    const char* name;
    const char* phase;
    const char* action;
    bool opens;  // CONNECT_DONE comes before the failure
};

class Fault : public ::testing::TestWithParam<FaultCase> {};

// For example, reply_reset builds {"faults": [{"phase": "reply", "action": "reset", "service": 4,
// "times": 1}]}. The data phase needs the channel open and a write before the fault can fire.
TEST_P(Fault, EndsTheChannelWithAnErrorAndTheHandleGoesOn) {
    const FaultCase& tc = GetParam();
    std::string knobs = std::string("{\"faults\": [{\"phase\": \"") + tc.phase + "\", \"action\": \"" + tc.action +
                        "\", \"service\": 4, \"times\": 1}]}";
    Session s(knobs);
    ASSERT_TRUE(s.started) << s.gw.errors();
    ZRPConnection* c = nullptr;
    ASSERT_EQ(-2, zrpConnect(s.h.oxa, "client.kyvel.test", 0, 443, 4, nullptr, &c));
    if (std::string(tc.phase) == "data") {
        ASSERT_TRUE(s.h.PumpUntil([&] { return s.h.Find(ZRP_CONNECT_DONE, c); }));
        int taken = 0;
        ASSERT_EQ(-2, zrpWrite(c, kHello, sizeof(kHello), &taken));
    }
    ASSERT_TRUE(s.h.PumpUntil([&] { return s.h.Find(ZRP_DISCONNECT_DONE, c); }));
    // Whether ZRP_CONNECT_DONE came before the failure depends on the phase, as recorded in opens.
    EXPECT_EQ(tc.opens, s.h.Find(ZRP_CONNECT_DONE, c));
    EXPECT_NE(0, s.h.FindEvent(ZRP_DISCONNECT_DONE, c).error);
    EXPECT_EQ(CONN_CLOSED, Harness::State(c));
    zrpCleanupConnection(c);
    // The fault fired once: the next channel works.
    size_t mark = s.h.Mark();
    ZRPConnection* c2 = s.h.Connect();
    ASSERT_TRUE(c2 && s.h.Find(ZRP_CONNECT_DONE, c2, mark));
    ASSERT_TRUE(s.h.WriteAll(c2, kHello));
    EXPECT_EQ(std::string(kHello), s.h.ReadN(c2, sizeof(kHello) - 1));
    ASSERT_TRUE(s.h.TearDown());
}

INSTANTIATE_TEST_SUITE_P(
    States, Fault,
    ::testing::Values(FaultCase{"reply_reset", "reply", "reset", false},
                      FaultCase{"reply_abort", "reply", "abort", false},
                      FaultCase{"reply_close_notify", "reply", "close_notify", false},
                      FaultCase{"open_reset", "open", "reset", false},
                      FaultCase{"open_abort", "open", "abort", false},
                      FaultCase{"open_close_notify", "open", "close_notify", false},
                      FaultCase{"opened_reset", "opened", "reset", true},
                      FaultCase{"opened_abort", "opened", "abort", true},
                      FaultCase{"opened_close_notify", "opened", "close_notify", true},
                      FaultCase{"data_reset", "data", "reset", true},
                      FaultCase{"data_abort", "data", "abort", true}),
    [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

// Service 4's reply never comes, yet service 6 opens and echoes meanwhile. The teardown still
// completes, closing the stuck channel with error 0.
TEST(Close, StalledChannelHoldsNeitherOtherChannelsNorTheTeardown) {
    Session s("{\"faults\": [{\"phase\": \"reply\", \"action\": \"stall\", \"service\": 4}]}");
    ASSERT_TRUE(s.started) << s.gw.errors();
    ZRPConnection* stuck = nullptr;
    ASSERT_EQ(-2, zrpConnect(s.h.oxa, "client.kyvel.test", 0, 443, 4, nullptr, &stuck));
    ASSERT_TRUE(s.h.PumpUntil([&] { return Harness::State(stuck) == CONN_HTTP_RECV_REPLY; }));
    ZRPConnection* c = s.h.Connect(6);
    ASSERT_TRUE(c && s.h.Find(ZRP_CONNECT_DONE, c));
    ASSERT_TRUE(s.h.WriteAll(c, kHello));
    EXPECT_EQ(std::string(kHello), s.h.ReadN(c, sizeof(kHello) - 1));
    EXPECT_EQ(CONN_HTTP_RECV_REPLY, Harness::State(stuck));
    // The gateway holds that reply for ever: a teardown that waited on it
    // would not end at all, so the bound only has to be a generous one.
    ASSERT_TRUE(s.h.TearDown());
    EXPECT_EQ(0, s.h.FindEvent(ZRP_DISCONNECT_DONE, stuck).error);
    EXPECT_EQ(0, s.h.FindEvent(ZRP_DISCONNECT_DONE, c).error);
}

// A relay holds the next TLS handshake, so the worker sits inside the stuck channel's handshake.
// An open of another service, an address lookup and a statistics call are then made from the test
// thread, and each must return while that handshake is still held.
TEST(Close, ChannelInAStalledHandshakeHoldsNoOtherCall) {
    Gateway gw;
    ASSERT_TRUE(gw.Start(Scenario("{\"dns\": {\"one.test\": [\"10.0.0.1\"]}}")));
    Relay relay;
    ASSERT_TRUE(relay.Start(gw.port()));
    Harness h;
    ASSERT_TRUE(h.Init(relay.port()));
    ASSERT_TRUE(h.Establish());
    relay.HoldNext(1);
    ZRPConnection* stuck = nullptr;
    ASSERT_EQ(-2, zrpConnect(h.oxa, "client.kyvel.test", 0, 443, 4, nullptr, &stuck));
    // The worker now waits inside this channel's handshake.
    ASSERT_TRUE(h.PumpUntil([&] { return relay.Held() == 1 && stuck->busy.load(); }));
    // Only the relay ends that handshake. Calls that waited for it would
    // return only once the watchdog drops it, and find it over.
    std::mutex m;
    std::condition_variable cv;
    bool returned = false;
    // If the calls block, only dropping the held handshake lets them return. After 60 s the
    // watchdog does that, so the test fails instead of hanging.
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> g(m);
        if (!cv.wait_for(g, std::chrono::seconds(60), [&] { return returned; })) relay.DropHeld();
    });
    ZRPConnection* other = nullptr;
    int connected = zrpConnect(h.oxa, "client.kyvel.test", 0, 443, 5, nullptr, &other);
    ZRPAddress a;
    memset(&a, 0, sizeof(a));
    a.struct_size = 40;
    int asked = zrpGetAddressByName(h.oxa, "one.test", &a, nullptr);
    ZRPStats st;
    memset(&st, 0, sizeof(st));
    st.struct_size = 48;
    int counted = zrpGetStatistics(h.oxa, &st);
    // Sampled right after the three calls return and before the watchdog is released, so a false
    // value means they waited for the handshake to end.
    bool stillHeld = stuck->busy.load() && relay.Held() == 1;
    {
        std::lock_guard<std::mutex> g(m);
        returned = true;
    }
    cv.notify_all();
    watchdog.join();
    EXPECT_TRUE(stillHeld) << "the calls returned only once the handshake was over";
    ASSERT_EQ(-2, connected);
    ASSERT_EQ(-2, asked);
    ASSERT_EQ(0, counted);
    // Once the stalled handshake fails, the others go on.
    relay.DropHeld();
    // Once the relay drops it, the stuck handshake fails with ZRP_ERROR_CONN_FAILED, and the
    // pending open and lookup complete.
    ASSERT_TRUE(h.PumpUntil([&] { return h.Find(ZRP_DISCONNECT_DONE, stuck); }));
    EXPECT_EQ(ZRP_ERROR_CONN_FAILED, h.FindEvent(ZRP_DISCONNECT_DONE, stuck).error);
    ASSERT_TRUE(h.PumpUntil([&] { return h.Find(ZRP_CONNECT_DONE, other) && h.Count(ZRP_GET_ADDRESS_DONE) == 1; }));
    EXPECT_EQ(1u, a.num_ips);
    ASSERT_TRUE(h.TearDown());
}

// A pending teardown waits for channel c to be released. A second teardown fails with 16, and no
// ZRP_TEARDOWN_DONE arrives within 500 ms. zrpCleanup at that point must leave the handle valid.
// Releasing c lets the teardown finish, after which teardown fails with 107.
TEST(Close, TeardownWaitsUntilEveryChannelIsReleased) {
    Session s("{}");
    ASSERT_TRUE(s.started) << s.gw.errors();
    ZRPConnection* c = s.h.Connect();
    ASSERT_TRUE(c && s.h.Find(ZRP_CONNECT_DONE, c));
    ASSERT_EQ(-2, zrpTearDown(s.h.oxa, nullptr));
    EXPECT_EQ(-1, zrpTearDown(s.h.oxa, nullptr));
    EXPECT_EQ(16, zrpGetLastError());
    ASSERT_TRUE(s.h.PumpUntil([&] { return s.h.Find(ZRP_DISCONNECT_DONE, c); }));
    EXPECT_EQ(0, s.h.FindEvent(ZRP_DISCONNECT_DONE, c).error);
    EXPECT_FALSE(s.h.PumpUntil([&] { return s.h.Count(ZRP_TEARDOWN_DONE) > 0; }, 500));
    // Cleaning the handle up now would pull it from under the worker.
    zrpCleanup(s.h.oxa);
    EXPECT_TRUE(zrpValidOxa(s.h.oxa));
    zrpCleanupConnection(c);
    ASSERT_TRUE(s.h.PumpUntil([&] { return s.h.Count(ZRP_TEARDOWN_DONE) > 0; }));
    EXPECT_EQ(-1, zrpTearDown(s.h.oxa, nullptr));
    EXPECT_EQ(107, zrpGetLastError());
}

// The parameter is Harness's mtsafe; the suffixes name the two modes "queued" (true) and "direct"
// (false).
class CleanupInCallback : public ::testing::TestWithParam<bool> {};

TEST_P(CleanupInCallback, HandleFreedFromItsLastCallback) {
    bool mtsafe = GetParam();
    Session s("{}", mtsafe);
    ASSERT_TRUE(s.started) << s.gw.errors();
    ZRPConnection* c = s.h.Connect();
    ASSERT_TRUE(c && s.h.Find(ZRP_CONNECT_DONE, c));
    std::string data = Pattern(100000, false);
    ASSERT_TRUE(s.h.WriteAll(c, data));
    EXPECT_TRUE(s.h.ReadN(c, data.size()) == data);
    s.h.cleanupInCallback = true;
    // The harness frees the handle from the teardown's last callback and releases each channel on
    // its disconnect, so nothing is left to do after ZRP_TEARDOWN_DONE.
    s.h.releaseOnDisconnect = true;
    ASSERT_EQ(-2, zrpTearDown(s.h.oxa, nullptr));
    ASSERT_TRUE(s.h.PumpUntil([&] { return s.h.Count(ZRP_TEARDOWN_DONE) > 0; }));
    ASSERT_TRUE(s.h.PumpUntil([&] { return s.h.Cleaned(); }));
}

INSTANTIATE_TEST_SUITE_P(Modes, CleanupInCallback, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "queued" : "direct"; });

// The library's joins and detaches, seen through the linker's wrapping of
// both calls in this program (tests/zrp/CMakeLists.txt).
extern "C" int __real_pthread_join(pthread_t, void**);
// With the linker's --wrap, the program's calls go to the __wrap_ functions below, and __real_
// reaches the original pthread functions.
extern "C" int __real_pthread_detach(pthread_t);

// The end of the worker's thread, seen from the thread itself: its first log
// line gives it a thread-exit step that holds the end until a join of this
// thread has begun or the test has seen zrpCleanup return. So a worker that
// is not joined is still running when zrpCleanup returns, however the
// threads are scheduled.
struct WorkerEnd {
    // The key's destructor (atExit) runs when a thread with a non-null value for the key exits;
    // logLine gives the worker that value.
    static inline pthread_key_t key;
    static inline pthread_t testThread;
    static inline std::mutex lock;
    static inline std::condition_variable changed;
    static inline bool cleanupReturned = false;
    // watched counts the threads other than the test thread that have logged, and ended counts
    // those that have reached atExit's end.
    static inline int watched = 0, ended = 0;
    static inline pthread_t worker;
    static inline int joins = 0, detaches = 0;  // of the worker's thread

    // Holds the thread's exit until a join has begun or the test has set cleanupReturned, so an
    // unjoined worker is still running when the test counts ended.
    static void atExit(void*) {
        std::unique_lock<std::mutex> g(lock);
        // The limit only guards against a hang.
        changed.wait_for(g, std::chrono::seconds(120), [] { return cleanupReturned || joins > 0; });
        ended++;
        changed.notify_all();
    }
    static int logLine(QSLogRef, _QSLogCallBackEventType, int, const char*, void*) {
        // Only the first line from each thread other than the test thread marks it; the first such
        // thread is taken as the worker.
        if (!pthread_equal(pthread_self(), testThread) && !pthread_getspecific(key)) {
            pthread_setspecific(key, &key);
            std::lock_guard<std::mutex> g(lock);
            if (watched++ == 0) worker = pthread_self();
        }
        return 0;
    }
    static bool isWorker(pthread_t t) {
        std::lock_guard<std::mutex> g(lock);
        return watched > 0 && pthread_equal(t, worker);
    }
};

extern "C" int __wrap_pthread_join(pthread_t t, void** ret) {
    if (WorkerEnd::isWorker(t)) {
        std::lock_guard<std::mutex> g(WorkerEnd::lock);
        // Counted before the real join, because atExit waits for joins > 0; counting after the
        // join would deadlock against the exiting thread.
        WorkerEnd::joins++;
        WorkerEnd::changed.notify_all();
    }
    return __real_pthread_join(t, ret);
}

extern "C" int __wrap_pthread_detach(pthread_t t) {
    if (WorkerEnd::isWorker(t)) {
        std::lock_guard<std::mutex> g(WorkerEnd::lock);
        WorkerEnd::detaches++;
    }
    return __real_pthread_detach(t);
}

struct WorkerEndCase {
    const char* name;
    bool mtsafe;
    bool cleanupInCallback;
};
void PrintTo(const WorkerEndCase& c, std::ostream* os) { *os << c.name; }

class WorkerEnded : public ::testing::TestWithParam<WorkerEndCase> {};

// Once the handle is freed its worker thread has ended, the thread's state
// in the TLS library freed with it: a process that ends right after its
// last handle has no thread left inside that library. A handle freed by a
// direct callback on the worker itself cannot wait for its own thread: the
// thread lets itself go and ends right after.
TEST_P(WorkerEnded, WhenTheHandleIsFreed) {
    const WorkerEndCase& c = GetParam();
    // A direct-mode handle freed from its callback is freed on the worker thread itself, which
    // cannot join itself and must detach instead.
    const bool onWorker = c.cleanupInCallback && !c.mtsafe;
    // A fresh key per case, since the statics below are shared by all four cases and are reset
    // here.
    ASSERT_EQ(0, pthread_key_create(&WorkerEnd::key, &WorkerEnd::atExit));
    WorkerEnd::testThread = pthread_self();
    WorkerEnd::cleanupReturned = false;
    WorkerEnd::watched = WorkerEnd::ended = 0;
    WorkerEnd::joins = WorkerEnd::detaches = 0;
    // The default log (the tests' capture) takes the worker's lines meanwhile.
    testpeers::LogCapture::Get();
    QSLogRef log = QSLogGetDefault();
    ASSERT_NE(nullptr, log);
    QSLogCallBack capture = QSLogGetCallBack(log);
    int level = QSLogGetLevel(log);
    QSLogSetCallBack(log, &WorkerEnd::logLine);
    QSLogSetLevel(log, 50);
    {
        Session s("{}", c.mtsafe);
        EXPECT_TRUE(s.started) << s.gw.errors();
        if (s.started) {
            s.h.cleanupInCallback = c.cleanupInCallback;
            EXPECT_TRUE(s.h.TearDown());
            EXPECT_TRUE(s.h.PumpUntil([&] { return s.h.Cleaned() || !s.h.oxa; }));
        }
        // The counts are read under the lock. Before cleanupReturned is set, ended can equal
        // watched only if a join let the worker through atExit.
        std::unique_lock<std::mutex> g(WorkerEnd::lock);
        EXPECT_EQ(1, WorkerEnd::watched);
        if (onWorker) {
            EXPECT_EQ(0, WorkerEnd::joins);
            EXPECT_EQ(1, WorkerEnd::detaches) << "the worker's thread was not let go";
        } else {
            EXPECT_EQ(1, WorkerEnd::joins);
            EXPECT_EQ(0, WorkerEnd::detaches);
            EXPECT_EQ(WorkerEnd::watched, WorkerEnd::ended) << "the worker was still running after zrpCleanup";
        }
        // Setting this releases a worker that was not joined, and wait_for gives up the lock while
        // the worker finishes.
        WorkerEnd::cleanupReturned = true;
        WorkerEnd::changed.notify_all();
        // Whatever happened, the worker's thread has ended before its log
        // goes; the limit only guards against a hang.
        EXPECT_TRUE(WorkerEnd::changed.wait_for(g, std::chrono::seconds(120),
                                                [] { return WorkerEnd::ended == WorkerEnd::watched; }));
    }
    // Restored only after every watched thread has ended, so no worker line reaches logLine once
    // its key is deleted.
    QSLogSetCallBack(log, capture);
    QSLogSetLevel(log, level);
    pthread_key_delete(WorkerEnd::key);
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkerEnded,
                         ::testing::Values(WorkerEndCase{"queued_freed_in_callback", true, true},
                                           WorkerEndCase{"queued_freed_after", true, false},
                                           WorkerEndCase{"direct_freed_after", false, false},
                                           WorkerEndCase{"direct_freed_in_callback_on_the_worker", false, true}),
                         [](const ::testing::TestParamInfo<WorkerEndCase>& i) { return i.param.name; });

// The probe's reply stalls. A teardown during the probe must finish quickly and produce no
// ZRP_ESTABLISH_DONE at all.
TEST(Close, TeardownDuringTheProbeEndsWithoutEstablishing) {
    Gateway gw;
    ASSERT_TRUE(gw.Start(Scenario("{\"faults\": [{\"phase\": \"reply\", \"action\": \"stall\"}]}")));
    Harness h;
    ASSERT_TRUE(h.Init(gw.port()));
    long t0 = NowMs();
    ASSERT_EQ(-2, zrpEstablish(h.oxa, &h));
    // The gateway's reply record shows the probe has reached the stalled reply before the teardown
    // is asked for.
    ASSERT_TRUE(gw.WaitRecords("channel_reply", 1).size() == 1);
    ASSERT_EQ(-2, zrpTearDown(h.oxa, nullptr));
    ASSERT_TRUE(h.PumpUntil([&] { return h.Count(ZRP_TEARDOWN_DONE) > 0; }, 60000));
    // The probe's timer started after t0 and runs 29 s at the least: the
    // teardown, not the timer, ended the wait.
    EXPECT_LT(NowMs() - t0, 29000);
    EXPECT_EQ(0u, h.Count(ZRP_ESTABLISH_DONE));
}

}  // namespace
