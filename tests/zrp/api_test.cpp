// LABELS: tsan
// The channel library's calls without a gateway: argument checks, settings,
// the teardown of a handle that never ran, callbacks, debug output and the
// growable array.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include "tests/zrp/ZrpTestUtil.h"

using namespace zrptest;

namespace {

// What Record saw, in the order it saw it. Record reaches it through the global g_calls, so each
// test points g_calls at its own instance before it creates a handle.
struct Calls {
    std::vector<int> types;
    void* teardownContext = nullptr;
    // When true, Record frees the handle on ZRP_TEARDOWN_DONE, and nothing else may free that
    // handle afterwards.
    bool cleanup = false;
};
Calls* g_calls = nullptr;

// Logs every callback type in arrival order. On teardown completion it keeps the context pointer,
// so tests can check it is the one passed to zrpTearDown.
void Record(int type, ZRPOxa* oxa, ZRPConnection*, ZRPCallbackInfo* info, void*) {
    g_calls->types.push_back(type);
    if (type == ZRP_TEARDOWN_DONE) {
        g_calls->teardownContext = info->context;
        // Frees the handle from inside its own callback. After this the handle must not be touched
        // again.
        if (g_calls->cleanup) zrpCleanup(oxa);
    }
}

class Api : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls = &calls;
        // Port 0 here still comes out as 443 in InitChecksAndDefaults, so a zero port is replaced
        // by the default.
        struct sockaddr_in sin = testpeers::Loopback(0);
        oxa = zrpInit2("gw.kyvel.test", Record, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin));
        ASSERT_NE(nullptr, oxa);
    }
    void TearDown() override {
        // Skipped when the callback has already freed the handle, which keeps it from being freed
        // twice.
        if (oxa && !calls.cleanup) zrpCleanup(oxa);
    }
    Calls calls;
    ZRPOxa* oxa = nullptr;
};

TEST_F(Api, InitChecksAndDefaults) {
    // Cleared so the error values checked below can only come from the calls that follow it.
    errno = 0;
    // A null gateway name and a null callback are each refused with a null handle and error 22.
    EXPECT_EQ(nullptr, zrpInit2(nullptr, Record, nullptr, 0));
    EXPECT_EQ(22, zrpGetLastError());
    EXPECT_EQ(nullptr, zrpInit2("gw", nullptr, nullptr, 0));
    EXPECT_EQ(22, zrpGetLastError());
    // These read the fixture's handle: port 0 became 443, the loopback address is kept, and the
    // flags start as ZRP_DO_COMPRESSION alone.
    EXPECT_EQ(443, ntohs(oxa->oxa_addr.sin_port));
    EXPECT_EQ(htonl(INADDR_LOOPBACK), oxa->oxa_addr.sin_addr.s_addr);
    EXPECT_EQ(ZRP_DO_COMPRESSION, zrpGetFlags(oxa));
    // Setting 28 reads back as 30, so the setter does not simply overwrite the flags with the
    // value it is given.
    EXPECT_EQ(0, zrpSetFlags(oxa, 28));
    EXPECT_EQ(30, zrpGetFlags(oxa));
    // The default send buffer limit is 64 KiB.
    EXPECT_EQ(65536u, oxa->max_send_buf_sz);
    EXPECT_GE(zrpGetCBHandle(oxa), 0);
    EXPECT_EQ(-1, zrpGetCBHandle(nullptr));
    EXPECT_EQ(0x10000, zrpVersion());
    // The IPv4 form takes a network-order address and also gets the default port 443.
    ZRPOxa* v4 = zrpInit("gw", Record, htonl(0x7f000001));
    ASSERT_NE(nullptr, v4);
    EXPECT_EQ(443, ntohs(v4->oxa_addr.sin_port));
    zrpCleanup(v4);
    // Cleanup of a null handle is expected to return without effect.
    zrpCleanup(nullptr);
}

TEST_F(Api, Settings) {
    // Hashes of 32 and 64 characters are accepted. One of 40 is refused with error 22 and leaves
    // the stored hash as it was.
    const std::string md5(32, 'a'), sha(64, 'b'), other(40, 'c');
    EXPECT_EQ(0, zrpSetCertMD5(oxa, md5.c_str()));
    EXPECT_EQ(md5, oxa->cert_hash);
    EXPECT_EQ(-1, zrpSetCertMD5(oxa, other.c_str()));
    EXPECT_EQ(22, zrpGetLastError());
    EXPECT_EQ(md5, oxa->cert_hash);
    EXPECT_EQ(-1, zrpSetCertMD5(oxa, nullptr));
    EXPECT_EQ(0, zrpSetCertMD5(oxa, sha.c_str()));
    EXPECT_EQ(sha, oxa->cert_hash);
    // A certificate callback is taken only without an expected hash.
    EXPECT_EQ(0, zrpSetCertificateCallback(oxa, nullptr, nullptr));

    // A successful set leaves the last error at 0. A cookie carrying CR LF is refused, so it
    // cannot add header lines, and the stored cookie stays the earlier one.
    EXPECT_EQ(0, zrpSetSessionCookie(oxa, "QSID=1; path=/"));
    EXPECT_EQ(0, zrpGetLastError());
    EXPECT_EQ(-1, zrpSetSessionCookie(oxa, nullptr));
    EXPECT_EQ(22, zrpGetLastError());
    EXPECT_EQ(-1, zrpSetSessionCookie(oxa, "QSID=1\r\nX-Injected: 1"));
    EXPECT_EQ(22, zrpGetLastError());
    EXPECT_STREQ("QSID=1; path=/", oxa->cookie.c_str());

    // Only the low four security bits are kept: 0xff reads back as 0xf.
    EXPECT_EQ(0, zrpSetSecurityFlags(oxa, 0xff));
    EXPECT_EQ(0xf, zrpGetSecurityFlags(oxa));
    // A zero send buffer size is refused, while 4096 is taken.
    EXPECT_EQ(-1, zrpSetSendBufSz(oxa, 0));
    EXPECT_EQ(0, zrpSetSendBufSz(oxa, 4096));
    // zrpEnableFips returns 1 for a handle and 0 for null. zrpSetFIPS is what sets bFips.
    EXPECT_EQ(1, zrpEnableFips(oxa, 1));
    EXPECT_EQ(0, zrpEnableFips(nullptr, 1));
    EXPECT_EQ(0, zrpSetFIPS(oxa, true));
    EXPECT_TRUE(oxa->bFips);
    EXPECT_EQ(0, zrpSetLocalIP(oxa, htonl(0x7f000001)));
    EXPECT_EQ(htonl(0x7f000001), oxa->local_ip);
    // An IPv6 local address clears the IPv4 local_ip to 0. A length of 200, larger than
    // sockaddr_in6, is refused.
    struct sockaddr_in6 six;
    memset(&six, 0, sizeof(six));
    six.sin6_family = AF_INET6;
    EXPECT_EQ(0, zrpSetLocalAddr(oxa, reinterpret_cast<struct sockaddr*>(&six), sizeof(six)));
    EXPECT_EQ(0u, oxa->local_ip);
    EXPECT_EQ(-1, zrpSetLocalAddr(oxa, reinterpret_cast<struct sockaddr*>(&six), 200));
}

TEST_F(Api, ProxyText) {
    struct {
        const char* text;
        int result;
        int family;
        int port;
    } rows[] = {
        {"[::1]:3128", 0, AF_INET6, 3128},
        {"127.0.0.1:8080;10.0.0.1:1;x", 0, AF_INET, 8080},
        {"127.0.0.2:81", 0, AF_INET, 81},
        {"127.0.0.1", -1, 0, 0},
        {"[::1]", -1, 0, 0},
        {"[::1]x", -1, 0, 0},
        {"[::1]:", -1, 0, 0},
        {"[::1", -1, 0, 0},
        {"no.such.host.invalid:80", -1, 0, 0},
    };
    // Only the first entry of a semicolon list is used. An address without a port, an unclosed
    // bracket, junk after the bracket, an empty port or a name that does not resolve each fail
    // with error 22.
    for (auto& row : rows) {
        // Zeroed before each row, so a success row's family and port can only come from that row's
        // own parse.
        memset(&oxa->proxy_info.m_proxyAddr, 0, sizeof(oxa->proxy_info.m_proxyAddr));
        EXPECT_EQ(row.result, zrpSetProxy(oxa, row.text, "CORP\\alice", "pw")) << row.text;
        if (row.result != 0) {
            EXPECT_EQ(22, zrpGetLastError()) << row.text;
            continue;
        }
        EXPECT_EQ(row.family, oxa->proxy_info.m_proxyAddr.ss_family) << row.text;
        int port = row.family == AF_INET
                       ? ntohs(reinterpret_cast<struct sockaddr_in&>(oxa->proxy_info.m_proxyAddr).sin_port)
                       : ntohs(reinterpret_cast<struct sockaddr_in6&>(oxa->proxy_info.m_proxyAddr).sin6_port);
        EXPECT_EQ(row.port, port) << row.text;
        EXPECT_TRUE(oxa->proxy_info.in_use());
    }
    // The credential given to every call is split at the backslash, with the part before it as the
    // domain and the part after it as the user.
    EXPECT_STREQ("alice", oxa->proxy_info.get_username());
    EXPECT_STREQ("CORP", oxa->proxy_info.get_domain());
}

TEST_F(Api, ChannelCallsBeforeTheWorkerRuns) {
    ZRPConnection* c = nullptr;
    struct {
        int service;
        const char* host;
        int error;
    } rows[] = {
        {0, "h", 22},   {100, "h", 22}, {256, "h", 22},   {258, "h", 22},      {4, "", 22},
        {4, nullptr, 22}, {4, "h", 107}, {257, "h", 107}, {0x4001, nullptr, 107}, {99, "h", 107},
    };
    // Services 0, 100, 256 and 258, and an empty or null host, fail argument checks with 22.
    // Services 4, 257, 0x4001 (even with a null host) and 99 pass those checks and then fail with
    // 107, as the worker has not run.
    for (auto& row : rows) {
        EXPECT_EQ(-1, zrpConnect(oxa, row.host, 0, 443, row.service, nullptr, &c)) << row.service;
        EXPECT_EQ(row.error, zrpGetLastError()) << row.service;
    }
    // A null out pointer for the new connection is an argument error.
    EXPECT_EQ(-1, zrpConnect(oxa, "h", 0, 443, 4, nullptr, nullptr));
    EXPECT_EQ(22, zrpGetLastError());
    // A 3000-byte host name is refused as an argument error rather than being truncated.
    std::string longHost(3000, 'h');
    EXPECT_EQ(-1, zrpConnect(oxa, longHost.c_str(), 0, 443, 4, nullptr, &c));
    EXPECT_EQ(22, zrpGetLastError());

    char buf[4];
    int taken = 0;
    // Read, write and forced disconnect each refuse a null connection with 22. Cleanup of a null
    // connection is expected to return quietly.
    EXPECT_EQ(-1, zrpRead(nullptr, buf, 4));
    EXPECT_EQ(22, zrpGetLastError());
    EXPECT_EQ(-1, zrpWrite(nullptr, buf, 4, &taken));
    EXPECT_EQ(22, zrpGetLastError());
    EXPECT_EQ(-1, zrpForceDisconnect(nullptr));
    EXPECT_EQ(22, zrpGetLastError());
    zrpCleanupConnection(nullptr);
    ZRPAddress a;
    memset(&a, 0, sizeof(a));
    // A struct_size of 40 passes the size check and fails later with 107, while 44 is refused
    // outright with 22.
    a.struct_size = 40;
    EXPECT_EQ(-1, zrpGetAddressByName(oxa, "x.test", &a, nullptr));
    EXPECT_EQ(107, zrpGetLastError());
    a.struct_size = 44;
    EXPECT_EQ(-1, zrpGetAddressByName(oxa, "x.test", &a, nullptr));
    EXPECT_EQ(22, zrpGetLastError());
    // The control call and the UDP open both get past their argument checks and fail with 107.
    ZRPControlResult res = {12, nullptr, 0};
    EXPECT_EQ(-1, zrpServiceControl(oxa, 7, 0, "x", 1, &res));
    EXPECT_EQ(107, zrpGetLastError());
    EXPECT_EQ(-1, zrpOpenUDP(oxa, 3, 1, nullptr, &c));
    EXPECT_EQ(107, zrpGetLastError());

    ZRPStats st;
    memset(&st, 0, sizeof(st));
    // Statistics refuse struct_size 47 and take 48. After the call the test expects
    // open_connections to still be 5 and bytes_read to be 0.
    st.struct_size = 47;
    EXPECT_EQ(-1, zrpGetStatistics(oxa, &st));
    EXPECT_EQ(22, zrpGetLastError());
    st.struct_size = 48;
    st.open_connections = 5;
    EXPECT_EQ(0, zrpGetStatistics(oxa, &st));
    EXPECT_EQ(5, st.open_connections);
    EXPECT_EQ(0u, st.bytes_read);
}

// Runs once with callbacks queued for the caller (true) and once with them delivered directly
// (false).
class TeardownWithoutWorker : public ::testing::TestWithParam<bool> {};

TEST_P(TeardownWithoutWorker, CompletesAtOnce) {
    bool mtsafe = GetParam();
    Calls calls;
    // Record frees the handle on ZRP_TEARDOWN_DONE. In the direct mode the handle is therefore
    // gone when zrpTearDown returns.
    calls.cleanup = true;
    g_calls = &calls;
    ZRPOxa* oxa = zrpInit2("gw.kyvel.test", Record, nullptr, 0);
    ASSERT_NE(nullptr, oxa);
    if (mtsafe) zrpSetFlags(oxa, ZRP_WANT_MTSAFE_CALLBACKS);
    int fd = zrpGetCBHandle(oxa);
    int tag = 0;
    // Returns -2 in both modes. Directly, the callback has already run. Queued, it waits behind
    // the callback handle.
    ASSERT_EQ(-2, zrpTearDown(oxa, &tag));
    if (mtsafe) {
        // While the teardown record is still queued the handle stays alive, and it refuses a
        // second teardown and an establish with 107.
        EXPECT_EQ(-1, zrpTearDown(oxa, &tag));
        EXPECT_EQ(107, zrpGetLastError());
        EXPECT_EQ(-1, zrpEstablish(oxa, nullptr));
        EXPECT_EQ(107, zrpGetLastError());
        struct pollfd p = {fd, POLLIN, 0};
        // The callback handle must become readable within one second once the record is queued.
        ASSERT_EQ(1, poll(&p, 1, 1000));
        zrpGetCallbacks(oxa);  // frees the handle from inside the callback
    }
    // In both modes exactly one callback ran: TEARDOWN_DONE, carrying the same context pointer
    // that was handed to zrpTearDown.
    ASSERT_EQ(1u, calls.types.size());
    EXPECT_EQ(ZRP_TEARDOWN_DONE, calls.types[0]);
    EXPECT_EQ(&tag, calls.teardownContext);
}

INSTANTIATE_TEST_SUITE_P(Modes, TeardownWithoutWorker, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "queued" : "direct"; });

TEST_F(Api, WakeByteWithoutRecordCallsNothing) {
    zrpSetFlags(oxa, ZRP_WANT_MTSAFE_CALLBACKS);
    uint8_t b = ZRP_READ_DONE;
    // A wake byte is written straight to the server socket with no record behind it. Taking
    // callbacks consumes it and runs nothing.
    ASSERT_EQ(1, send(oxa->intra_zrp_server_sock, &b, 1, 0));
    zrpGetCallbacks(oxa);
    EXPECT_TRUE(calls.types.empty());
    // Records queued before the caller takes them share one byte; a record
    // whose byte was lost still runs at the next call.
    _zrpInvokeCallback(oxa, ZRP_SESSION_TIMEOUT, nullptr, 0, 0, nullptr, nullptr, nullptr);
    _zrpInvokeCallback(oxa, ZRP_SESSION_TIMEOUT, nullptr, 0, 0, nullptr, nullptr, nullptr);
    char drain[8];
    EXPECT_EQ(1, recv(oxa->intra_zrp_client_sock, drain, sizeof(drain), MSG_DONTWAIT));
    zrpGetCallbacks(oxa);
    EXPECT_EQ(2u, calls.types.size());
    // Once they were taken, the next record brings a byte of its own.
    _zrpInvokeCallback(oxa, ZRP_SESSION_TIMEOUT, nullptr, 0, 0, nullptr, nullptr, nullptr);
    // After the queue was emptied, a single new record writes a fresh byte.
    EXPECT_EQ(1, recv(oxa->intra_zrp_client_sock, drain, sizeof(drain), MSG_DONTWAIT));
    zrpGetCallbacks(oxa);
    EXPECT_EQ(3u, calls.types.size());
}

// Records are reused once they have run: one queued from inside a callback
// must never be the record that callback is still reading.
struct Nested {
    // The handle that nested records are queued on. It is set only after zrpInit2 returns.
    ZRPOxa* oxa = nullptr;
    std::vector<std::pair<int, int>> seen;  // type, error
    // Holds a message for each record whose type or error changed while its own callback was
    // running.
    std::vector<std::string> faults;
};
Nested* g_nested = nullptr;

// Each ZRP_SESSION_TIMEOUT queues eight ZRP_SERVER_ABORT records, with errors 100 to 107 and a
// 16-byte heap buffer each. It then compares its record with the copy taken on entry. Other types
// are only logged.
void NestedCallback(int type, ZRPOxa*, ZRPConnection*, ZRPCallbackInfo* info, void*) {
    Nested* n = g_nested;
    n->seen.emplace_back(type, info->error);
    if (type != ZRP_SESSION_TIMEOUT) return;
    ZRPCallbackInfo before = *info;
    for (int i = 0; i < 8; i++) {
        char* owned = static_cast<char*>(malloc(16));
        memset(owned, 'x', 16);
        _zrpInvokeCallback(n->oxa, ZRP_SERVER_ABORT, nullptr, 100 + i, 0, nullptr, nullptr, owned);
    }
    if (info->type != before.type || info->error != before.error)
        n->faults.push_back("record of error " + std::to_string(before.error) + " changed under its callback");
}

TEST(ApiMisc, CallbackRecordsAreReusedOnlyAfterTheirCallback) {
    Nested nested;
    g_nested = &nested;
    ZRPOxa* oxa = zrpInit2("gw.kyvel.test", NestedCallback, nullptr, 0);
    ASSERT_NE(nullptr, oxa);
    nested.oxa = oxa;
    // In queued mode the nested records wait for the next zrpGetCallbacks, which is why the
    // expected order puts every abort after the four timeouts.
    zrpSetFlags(oxa, ZRP_WANT_MTSAFE_CALLBACKS);
    // Fill the spares, then run records that queue more while they run.
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 4; i++)
            _zrpInvokeCallback(oxa, ZRP_SESSION_TIMEOUT, nullptr, round * 10 + i, 0, nullptr, nullptr, nullptr);
        zrpGetCallbacks(oxa);  // the four, which queue 32 more
        zrpGetCallbacks(oxa);  // those 32
    }
    zrpCleanup(oxa);
    // gtest builds the streamed message only when the check fails, so front() is read only when
    // faults is not empty.
    EXPECT_TRUE(nested.faults.empty()) << nested.faults.front();
    // Every record ran once, in order, with its own values.
    ASSERT_EQ(3u * (4 + 32), nested.seen.size());
    size_t k = 0;
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 4; i++, k++) EXPECT_EQ(std::make_pair(int(ZRP_SESSION_TIMEOUT), round * 10 + i), nested.seen[k]);
        for (int i = 0; i < 32; i++, k++) EXPECT_EQ(std::make_pair(int(ZRP_SERVER_ABORT), 100 + i % 8), nested.seen[k]);
    }
}

// Code 0 gives no text. Code 2 gives the system's text, which the caller hands back through
// zrpFreeErrorMessage.
TEST(ApiMisc, ErrorTexts) {
    EXPECT_EQ(nullptr, zrpGetErrorMessage(0));
    char* t = zrpGetErrorMessage(2);
    ASSERT_NE(nullptr, t);
    EXPECT_STREQ("No such file or directory", t);
    zrpFreeErrorMessage(t);
}

TEST(ApiMisc, DebugOutputFollowsTheLevel) {
    // Flushed first so that output buffered earlier does not end up in the pipe.
    fflush(stdout);
    int pipefd[2];
    ASSERT_EQ(0, pipe(pipefd));
    int saved = dup(1);
    // Standard output goes to the pipe's write end until it is restored below.
    dup2(pipefd[1], 1);
    // At level 1, debug0 and debug1 print "tag: text" lines while debug2 prints nothing. With a
    // debug function installed, output goes to it instead, so t3 never reaches the pipe.
    zrpSetDebug(1);
    debug0("t0", "%d", 0);
    debug1("t1", "%s", "one");
    debug2("t2", "two");
    zrpSetDebugFunction([](const char*, const char*) {});
    debug0("t3", "hidden");
    zrpSetDebugFunction(nullptr);
    zrpSetDebug(0);
    // Flushed while descriptor 1 still points at the pipe; otherwise the lines would go to the
    // restored stdout.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    // With every write end closed, read returns what is buffered and cannot wait for more.
    close(pipefd[1]);
    char buf[256] = {};
    ssize_t n = read(pipefd[0], buf, sizeof(buf) - 1);
    close(pipefd[0]);
    EXPECT_EQ("t0: 0\nt1: one\n", std::string(buf, size_t(n > 0 ? n : 0)));
}

TEST(ApiMisc, GrowableArray) {
    darray a;
    // Arguments are an initial capacity of 0 and 8-byte elements. Nothing is allocated until the
    // first add.
    ASSERT_EQ(0, darray_init(&a, 0, 8));
    EXPECT_EQ(nullptr, a.elements);
    for (int i = 0; i < 100; i++) {
        // Each slot handed out by darray_add is expected to start zeroed.
        int64_t* e = static_cast<int64_t*>(darray_add(&a));
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(0, *e);
        *e = i;
    }
    EXPECT_EQ(100, a.n);
    // Adding 100 elements leaves the capacity at 128.
    EXPECT_EQ(128, a.max);
    EXPECT_EQ(42, *static_cast<int64_t*>(darray_element(&a, 42)));
    // Reset drops the count to 0 while later adds still hand back slots.
    darray_reset(&a);
    EXPECT_EQ(0, a.n);
    EXPECT_EQ(0, *static_cast<int64_t*>(darray_add(&a)));
    darray_free(&a);
    EXPECT_EQ(nullptr, a.elements);
    // A nonzero first capacity is taken as given: 3 stays 3 and is not rounded up.
    ASSERT_EQ(0, darray_init(&a, 3, 4));
    EXPECT_EQ(3, a.max);
    EXPECT_EQ(0, a.n);
    darray_free(&a);
}

}  // namespace
