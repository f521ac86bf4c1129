// LABELS: tsan lab
// TIMEOUT: 300
// Channels against the test gateway: opening, data both ways under every
// protocol version and compression setting, closes from either side, the
// session time-out, refusals, faults in each state, back-pressure and the
// teardown.
#include <gtest/gtest.h>

#include "tests/zrp/ZrpTestUtil.h"
#include "xplatform/qsxp/QSLog.h"

using namespace zrptest;

namespace {

// Used only by the cookie-logging test, which reads back sizeof(kHelloText) - 1 bytes so that the
// terminating NUL is not counted.
const char kHelloText[] = "hello, gateway";

// One row per gateway setup: knobs goes to Scenario as the gateway's configuration, and the
// expectations are checked both against the channel's flags and against what the gateway records.
struct EchoCase {
    const char* name;
    const char* knobs;      // the gateway's channel knobs
    size_t bytes;
    bool compressible;
    bool expectGzip;        // gateway to client compressed
    bool expectClientComp;  // client to gateway compressed
    int version;            // what the client takes
};

class EchoTest : public ::testing::TestWithParam<EchoCase> {};

// Starts a gateway with the case's knobs, establishes, and checks the agreed version. It then
// opens service 4, echoes the payload, closes from the client side, and compares the statistics
// and the gateway's reply, open and close records with the case.
TEST_P(EchoTest, DataComesBackWholeAndTheWireIsAsAgreed) {
    const EchoCase& tc = GetParam();
    Gateway gw;
    ASSERT_TRUE(gw.Start(Scenario(tc.knobs))) << gw.errors();
    Harness h;
    ASSERT_TRUE(h.Init(gw.port()));
    ASSERT_TRUE(h.Establish());
    // zrp_version is an atomic, so it is read through load(); the case's version is what the
    // handle must have agreed on by the time Establish returns.
    EXPECT_EQ(uint32_t(tc.version), h.oxa->zrp_version.load());

    ZRPConnection* c = h.Connect(4, "client.kyvel.test", htonl(0x0a000001), 443);
    ASSERT_NE(nullptr, c);
    ASSERT_TRUE(h.Find(ZRP_CONNECT_DONE, c));
    EXPECT_EQ(CONN_OPEN, Harness::State(c));
    // CF_COMPRESS_DATA on the channel has to match the gateway's gateway-to-client compression
    // (expectGzip), not the client's own direction.
    EXPECT_EQ(tc.expectGzip, (c->flags & CF_COMPRESS_DATA) != 0);

    std::string data = Pattern(tc.bytes, tc.compressible);
    ASSERT_TRUE(h.WriteAll(c, data));
    std::string back = h.ReadN(c, data.size());
    // The sizes are compared first so that a short read fails with a plain count before the byte
    // comparison runs.
    ASSERT_EQ(data.size(), back.size());
    // EXPECT_TRUE on == rather than EXPECT_EQ, so that a mismatch does not make gtest print
    // payloads of up to 300000 bytes.
    EXPECT_TRUE(back == data);

    ASSERT_TRUE(h.Close(c));
    // The client's close completes with error 0, and the channel ends logically closed rather than
    // CONN_CLOSED.
    EXPECT_EQ(0, h.FindEvent(ZRP_DISCONNECT_DONE, c).error);
    EXPECT_EQ(CONN_LOGICALLY_CLOSED, Harness::State(c));

    ZRPStats st;
    memset(&st, 0, sizeof(st));
    st.struct_size = sizeof(st);
    ASSERT_EQ(0, zrpGetStatistics(h.oxa, &st));
    // Only lower bounds are checked, because other traffic on the handle may also be counted in
    // these totals.
    EXPECT_GE(st.bytes_written, uint64_t(data.size()));
    EXPECT_GE(st.bytes_read, uint64_t(data.size()));
    // Compression is only asserted to shrink the output when the data is compressible, the client
    // compresses and the payload is over 10000 bytes. For example, v4_gzip_text (200000 bytes) is
    // checked, while v4_gzip_random and single_byte are skipped.
    if (tc.compressible && tc.expectClientComp && tc.bytes > 10000) {
        EXPECT_LT(st.zbytes_written, st.bytes_written);
    }
    ASSERT_TRUE(h.TearDown());

    // Two replies are awaited: one for the establish's probe and one for this channel.
    auto replies = gw.WaitRecords("channel_reply", 2);
    ASSERT_EQ(2u, replies.size());
    EXPECT_EQ("1", replies[0]["service"]);  // the probe
    EXPECT_EQ("4", replies[1]["service"]);
    EXPECT_EQ(tc.expectGzip ? "true" : "false", replies[1]["gzip"]);
    EXPECT_EQ(tc.expectClientComp ? "true" : "false", replies[1]["client_compressed"]);
    EXPECT_EQ("4", replies[1]["client_version"]);
    EXPECT_EQ("true", replies[1]["accept_gzip"]);

    auto opens = gw.WaitRecords("channel_open", 1);
    ASSERT_EQ(1u, opens.size());
    // The "open" field is itself a JSON object. Its values keep their JSON form, so strings are
    // compared with their quotes and numbers bare.
    auto open = ParseObject(opens[0]["open"]);
    EXPECT_EQ("\"client.kyvel.test\"", open["host"]);
    EXPECT_EQ("443", open["port"]);
    EXPECT_EQ("4", open["service"]);
    // Version 0 clients send no address in the open, so the key must be absent rather than empty.
    if (tc.version >= 1) {
        EXPECT_EQ("\"10.0.0.1\"", open["address"]);
    } else {
        EXPECT_EQ(0u, open.count("address"));
    }

    auto closes = gw.WaitRecords("channel_close", 1);
    ASSERT_EQ(1u, closes.size());
    // The gateway's length and SHA-256 of everything it received prove that the payload arrived
    // whole, once and in order.
    EXPECT_EQ(std::to_string(data.size()), closes[0]["data_len"]);
    EXPECT_EQ("\"" + Sha256Hex(data) + "\"", closes[0]["data_sha256"]);
    EXPECT_EQ("\"client\"", closes[0]["closed_by"]);
    EXPECT_EQ("true", closes[0]["client_close_marker"]);
    // record_max is the largest record the gateway saw on this channel; it must not exceed 16382.
    int maxRecord = atoi(closes[0]["record_max"].c_str());
    EXPECT_LE(maxRecord, 16382);
    // Both channels, the probe and this one, must end with an empty violations list.
    for (auto& end : gw.WaitRecords("channel_end", 2)) EXPECT_EQ("[]", end["violations"]);
}

// v1_plain_client_compresses shows the two directions are separate: the gateway sends plain data
// while the client still compresses its own. With "version": null the client takes version 0,
// which sends no address.
INSTANTIATE_TEST_SUITE_P(
    Versions, EchoTest,
    ::testing::Values(
        EchoCase{"v4_gzip_text", "{}", 200000, true, true, true, 4},
        EchoCase{"v4_gzip_random", "{}", 300000, false, true, true, 4},
        EchoCase{"v4_plain", "{\"gzip\": false}", 100000, true, false, false, 4},
        EchoCase{"v2_gzip", "{\"version\": 2}", 50000, true, true, true, 2},
        EchoCase{"v1_plain_client_compresses", "{\"version\": 1, \"gzip\": false}", 50000, true, false, true, 1},
        EchoCase{"v0_no_header", "{\"version\": null, \"gzip\": false}", 20000, true, false, true, 0},
        EchoCase{"byte_by_byte", "{\"split\": true, \"split_delay\": 0}", 300, true, true, true, 4},
        EchoCase{"deflate_stream_ends", "{\"deflate_finish\": true}", 100000, true, true, true, 4},
        EchoCase{"single_byte", "{}", 1, false, true, true, 4}),
    [](const ::testing::TestParamInfo<EchoCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// Starts the gateway, then Init, then Establish; the && chain skips the later steps once one
// fails, and started records whether all three succeeded. gw and h are constructed before the body
// runs, in declaration order, so the body can use both.
struct Session {
    explicit Session(const std::string& knobs, const std::string& extra = "") {
        started = gw.Start(Scenario(knobs, extra)) && h.Init(gw.port()) && h.Establish();
    }
    Gateway gw;
    Harness h;
    bool started = false;
};

// With echo off, nothing comes back. The first write into the empty buffer takes 65536 of the
// 70000 bytes, and further writes are taken until the buffer refuses one. The test then waits for
// the resume event and sends a tail. The gateway's length and hash must match exactly the bytes
// the library reported as taken.
TEST(Channel, FullWriteBufferTakesWhatFitsAndResumes) {
    Session s("{\"echo\": false}");
    ASSERT_TRUE(s.started) << s.gw.errors();
    ZRPConnection* c = s.h.Connect();
    ASSERT_TRUE(c && s.h.Find(ZRP_CONNECT_DONE, c));
    std::string data = Pattern(70000, false);
    std::string sent;
    int taken = -1;
    ASSERT_EQ(-2, zrpWrite(c, data.data(), int(data.size()), &taken));
    EXPECT_EQ(65536, taken);  // the buffer was empty
    // Only the taken prefix counts as sent; every later write offers the data again from its first
    // byte, so data[0, more) is appended each time.
    sent.append(data, 0, size_t(taken));
    // Writing faster than random data compresses fills the buffer.
    bool full = false;
    // Bounded at 20000 tries, so a buffer that never fills ends in the ASSERT_TRUE(full) failure
    // rather than a hang.
    for (int i = 0; i < 20000 && !full; i++) {
        int more = -1;
        int r = zrpWrite(c, data.data(), int(data.size()), &more);
        if (r == -1) {
            // A refused write reports error 11 and takes nothing, so nothing is appended to sent.
            EXPECT_EQ(11, zrpGetLastError());
            EXPECT_EQ(0, more);
            full = true;
        } else {
            ASSERT_EQ(-2, r);
            sent.append(data, 0, size_t(more));
        }
    }
    ASSERT_TRUE(full);
    // Counted before the wait, so only a ZRP_WRITE_DONE for c with 0 that comes after the refusal
    // satisfies it.
    size_t resumes = s.h.CountConn(ZRP_WRITE_DONE, c, 0);
    ASSERT_TRUE(s.h.PumpUntil([&] { return s.h.CountConn(ZRP_WRITE_DONE, c, 0) > resumes; }));
    ASSERT_TRUE(s.h.WriteAll(c, "tail"));
    sent += "tail";
    ASSERT_TRUE(s.h.Close(c));
    auto closes = s.gw.WaitRecords("channel_close", 1);
    ASSERT_EQ(1u, closes.size());
    // An exact match proves that partial takes were reported correctly: no byte beyond what was
    // taken went out, and none was lost.
    EXPECT_EQ(std::to_string(sent.size()), closes[0]["data_len"]);
    EXPECT_EQ("\"" + Sha256Hex(sent) + "\"", closes[0]["data_sha256"]);
}

// A wake-up, callback or stop byte that cannot be sent (ENOBUFS under memory
// pressure) still has its request served: nothing after it is asked of the
// library until the request's effect is seen.
struct LostCase {
    const char* name;
    int which;     // kIntraWake or kIntraCallback
    int failures;  // how many of the next sends of that kind fail
    // Picks the branch of the test below; the case's failures must cover every byte that branch
    // loses, for example 2 for kEcho, which loses both completion bytes.
    enum Request { kWrite, kEcho, kTearDown, kTearDownOpen, kTearDownTakenEarly } request;
};

// Lets gtest print the case by its name instead of dumping the struct's bytes.
void PrintTo(const LostCase& c, std::ostream* os) { *os << c.name; }

class LostByte : public ::testing::TestWithParam<LostCase> {};

TEST_P(LostByte, RequestIsServedWithoutALaterOne) {
    const LostCase& tc = GetParam();
    Session s("{}");
    // Sends work again before the session ends, whatever the outcome.
    struct Restore {
        int which;
        // Runs on every exit from the test, including an ASSERT's early return, so no injected
        // failure leaks into the next test.
        ~Restore() { g_zrpIntraSendFailures[which] = 0; }
    } restore{tc.which};
    ASSERT_TRUE(s.started) << s.gw.errors();
    ZRPConnection* c = s.h.Connect();
    ASSERT_TRUE(c && s.h.Find(ZRP_CONNECT_DONE, c));
    // A full echo round trip first leaves the channel open and idle before any failure is
    // injected.
    ASSERT_TRUE(s.h.WriteAll(c, "first"));
    ASSERT_EQ("first", s.h.ReadN(c, 5));
    // The worker sleeps with nothing to do: only a byte would wake it.
    ASSERT_TRUE(WaitWorkerPolling(s.h.oxa));
    // Events before this mark are ignored by the counts below that take it.
    size_t mark = s.h.Mark();
    char room[64];
    int taken = 0;

    switch (tc.request) {
    case LostCase::kWrite:
        // The write's wake-up is lost: the data still goes out and its echo
        // comes back into the library, with no read asked for.
        g_zrpIntraSendFailures[tc.which] = tc.failures;
        ASSERT_EQ(-2, zrpWrite(c, "second", 6, &taken));
        EXPECT_TRUE(s.h.PumpUntil([&] { return Harness::Buffered(c) >= 6; }));
        // The counter falling from 1 to 0 shows that the failing send was really attempted, so the
        // test covered the lost-byte path.
        EXPECT_EQ(0, g_zrpIntraSendFailures[tc.which].load());
        EXPECT_EQ("second", s.h.ReadN(c, 6));
        break;
    case LostCase::kEcho:
        // A read is lent first; then the write's completion byte (the
        // caller's) and the read's (the worker's) are both lost.
        ASSERT_EQ(-2, zrpRead(c, room, int(sizeof(room))));
        g_zrpIntraSendFailures[tc.which] = tc.failures;
        ASSERT_EQ(-2, zrpWrite(c, "second", 6, &taken));
        EXPECT_TRUE(s.h.PumpUntil([&] { return s.h.CountConn(ZRP_READ_DONE, c, -1, mark) > 0; }));
        EXPECT_EQ(0, g_zrpIntraSendFailures[tc.which].load());
        // Exactly one completion of the 6-byte write after the mark, even though its byte was
        // lost.
        EXPECT_EQ(1u, s.h.CountConn(ZRP_WRITE_DONE, c, 6, mark));
        EXPECT_EQ(6, s.h.FindEvent(ZRP_READ_DONE, c, mark).n);
        EXPECT_EQ("second", std::string(room, 6));
        break;
    case LostCase::kTearDown:
        // The channel is closed and released first: the byte of the last
        // record (ZRP_TEARDOWN_DONE) is the one lost.
        ASSERT_TRUE(s.h.Close(c));
        g_zrpIntraSendFailures[tc.which] = tc.failures;
        EXPECT_TRUE(s.h.TearDown());
        EXPECT_EQ(0, g_zrpIntraSendFailures[tc.which].load());
        break;
    case LostCase::kTearDownOpen:
        // The stop byte is lost: the teardown still closes the open channel
        // and completes.
        g_zrpIntraSendFailures[tc.which] = tc.failures;
        EXPECT_TRUE(s.h.TearDown());
        EXPECT_EQ(0, g_zrpIntraSendFailures[tc.which].load());
        EXPECT_EQ(1u, s.h.CountConn(ZRP_DISCONNECT_DONE, c, -1, mark));
        break;
    case LostCase::kTearDownTakenEarly: {
        // The last record's byte keeps failing while the caller, woken by the
        // channel's close, takes that record and frees the handle from its
        // callback: the worker lets go of the handle first.
        s.h.cleanupInCallback = true;
        ASSERT_EQ(-2, zrpTearDown(s.h.oxa, nullptr));
        // Waits on the callback handle's descriptor directly, since pumping through the harness
        // would take the pending record.
        struct pollfd p = {zrpGetCBHandle(s.h.oxa), POLLIN, 0};
        ASSERT_EQ(1, poll(&p, 1, 15000));  // ZRP_DISCONNECT_DONE's byte
        // 1000000 failures keeps every byte of that kind failing for the rest of the test.
        g_zrpIntraSendFailures[tc.which] = tc.failures;
        zrpCleanupConnection(c);
        // The last record is queued once its byte has failed.
        long end = NowMs() + 15000;
        while (g_zrpIntraSendFailures[tc.which].load() == tc.failures && NowMs() < end) usleep(1000);
        ASSERT_LT(g_zrpIntraSendFailures[tc.which].load(), tc.failures);
        // The harness frees the handle from its callback; Cleaned() becoming true shows this
        // happened with the worker having let go.
        EXPECT_TRUE(s.h.PumpUntil([&] { return s.h.Cleaned(); }));
        EXPECT_EQ(1u, s.h.Count(ZRP_TEARDOWN_DONE));
        break;
    }
    }
}

// Each row pairs the kind of byte that is made to fail with the request whose effect must still be
// seen. The kTearDownTakenEarly row uses a failure count the test never exhausts.
INSTANTIATE_TEST_SUITE_P(
    Channel, LostByte,
    ::testing::Values(LostCase{"WorkerWakeup", kIntraWake, 1, LostCase::kWrite},
                      LostCase{"CallbackBoth", kIntraCallback, 2, LostCase::kEcho},
                      LostCase{"TeardownDone", kIntraCallback, 1, LostCase::kTearDown},
                      LostCase{"Stop", kIntraWake, 1, LostCase::kTearDownOpen},
                      LostCase{"TeardownDoneTakenEarly", kIntraCallback, 1000000, LostCase::kTearDownTakenEarly}),
    [](const ::testing::TestParamInfo<LostCase>& i) { return std::string(i.param.name); });

// The gateway floods 3 << 20 = 3145728 bytes while nobody reads.
TEST(Channel, UnreadDataStopsTheReadingAndItResumes) {
    const size_t kFlood = 3 << 20;
    Session s("{\"flood\": {\"bytes\": " + std::to_string(kFlood) + "}}");
    ASSERT_TRUE(s.started) << s.gw.errors();
    ZRPConnection* c = s.h.Connect();
    ASSERT_TRUE(c && s.h.Find(ZRP_CONNECT_DONE, c));
    // Nobody reads: what the library keeps stays bounded.
    ASSERT_TRUE(s.h.PumpUntil([&] { return Harness::Buffered(c) >= ZRP_READ_PAUSE; }));
    int peak = 0;
    // The predicate is always false, so this samples the buffered amount for the full 700 ms; the
    // result is ignored.
    s.h.PumpUntil([&] {
        peak = std::max(peak, Harness::Buffered(c));
        return false;
    }, 700);
    // The peak may pass ZRP_READ_PAUSE by at most one inflate slice, so the reading stops after at
    // most one slice beyond the mark.
    EXPECT_LT(peak, ZRP_READ_PAUSE + zrpwire::kInflateSlice + 1);
    // Reading drains the buffer and must restart the flow; the 60 s bound covers all 3145728
    // bytes.
    std::string got = s.h.ReadN(c, kFlood, 60000);
    ASSERT_EQ(kFlood, got.size());
    bool pattern = true;
    // Byte i of the flood equals i modulo 256, so a single lost, repeated or reordered byte after
    // the resume breaks the run; the loop stops at the first mismatch.
    for (size_t i = 0; i < got.size() && pattern; i++) pattern = uint8_t(got[i]) == uint8_t(i);
    EXPECT_TRUE(pattern);
}

// All 64 opens are accepted pending (-2). The 65th is refused at once with -1 and error 24,
// without waiting for the others to complete. The teardown then closes all 64.
TEST(Channel, SixtyFifthChannelIsRefused) {
    Session s("{}");
    ASSERT_TRUE(s.started) << s.gw.errors();
    std::vector<ZRPConnection*> chans;
    for (int i = 0; i < 64; i++) {
        ZRPConnection* c = nullptr;
        ASSERT_EQ(-2, zrpConnect(s.h.oxa, "client.kyvel.test", 0, 443, 4, nullptr, &c)) << i;
        chans.push_back(c);
    }
    ZRPConnection* extra = nullptr;
    EXPECT_EQ(-1, zrpConnect(s.h.oxa, "client.kyvel.test", 0, 443, 4, nullptr, &extra));
    EXPECT_EQ(24, zrpGetLastError());
    ASSERT_TRUE(s.h.PumpUntil([&] { return s.h.Count(ZRP_CONNECT_DONE) == 64; }, 60000));
    ASSERT_TRUE(s.h.TearDown(30000));
    EXPECT_EQ(64u, s.h.Count(ZRP_DISCONNECT_DONE));
}

struct CertCase {
    const char* name;
    const char* cert;   // the gateway's certificate
    const char* hash;   // "", "sha256", "md5" of the served certificate, or a wrong one
    int expect;
};

class Cert : public ::testing::TestWithParam<CertCase> {};

// Init is given a host name that the gateway must see as SNI. The hash is set only when the case
// names one: "sha256" and "md5" hash the served certificate, while "other" hashes a different
// certificate so that it cannot match.
TEST_P(Cert, HandshakeIsCheckedWithNameAndHash) {
    const CertCase& tc = GetParam();
    Gateway gw;
    ASSERT_TRUE(gw.Start(Scenario("{}", std::string("\"tls\": {\"cert\": \"") + tc.cert + "\"}")));
    Harness h;
    ASSERT_TRUE(h.Init(gw.port(), "QSID=0123456789abcdef", "gw.kyvel.test"));
    std::string hash = tc.hash;
    if (hash == "sha256") hash = GatewayPki::Get().sha256("server");
    if (hash == "md5") hash = GatewayPki::Get().md5("server");
    if (hash == "other") hash = GatewayPki::Get().sha256("wronghost");
    if (!hash.empty()) {
        ASSERT_EQ(0, zrpSetCertMD5(h.oxa, hash.c_str()));
    }
    ASSERT_EQ(-2, zrpEstablish(h.oxa, &h));
    // A guard only: the probe's own 30 s limit ends every establish.
    ASSERT_TRUE(h.PumpUntil([&] { return h.Count(ZRP_ESTABLISH_DONE) > 0; }, 40000));
    EXPECT_EQ(tc.expect, h.Last(ZRP_ESTABLISH_DONE).error);
    if (tc.expect == 0) {
        auto conns = gw.WaitRecords("connection", 1);
        ASSERT_FALSE(conns.empty());
        EXPECT_EQ("\"gw.kyvel.test\"", conns[0]["sni"]);
    } else {
        // When the establishment fails, the handle tears itself down, so the test waits for
        // ZRP_TEARDOWN_DONE rather than calling TearDown.
        ASSERT_TRUE(h.PumpUntil([&] { return h.Count(ZRP_TEARDOWN_DONE) > 0; }));
    }
}

// A hash mismatch yields ZRP_ERROR_INVALID_CERT, while name, trust and expiry failures yield
// ZRP_ERROR_CONN_FAILED, so the two causes stay distinguishable.
INSTANTIATE_TEST_SUITE_P(
    Server, Cert,
    ::testing::Values(CertCase{"valid", "server", "", 0}, CertCase{"valid_sha256", "server", "sha256", 0},
                      CertCase{"valid_md5", "server", "md5", 0},
                      CertCase{"hash_differs", "server", "other", ZRP_ERROR_INVALID_CERT},
                      CertCase{"wrong_host", "wronghost", "", ZRP_ERROR_CONN_FAILED},
                      CertCase{"untrusted", "untrusted", "", ZRP_ERROR_CONN_FAILED},
                      CertCase{"expired", "expired", "", ZRP_ERROR_CONN_FAILED}),
    [](const ::testing::TestParamInfo<CertCase>& i) { return std::string(i.param.name); });

// The Cookie header of every channel request, in order.
std::vector<std::string> ChannelCookies(const Gateway& gw) {
    std::vector<std::string> out;
    for (auto& r : gw.Records("request")) {
        // Only requests on /quve/js are kept; others have no place in the cookie sequence.
        if (Str(r["path"]) != "/quve/js") continue;
        std::string headers = r["headers"];
        size_t p = headers.find("[\"Cookie\", ");
        if (p == std::string::npos) continue;
        // 11 is the length of the prefix ["Cookie", , so start points at the value's opening
        // quote. For ["Cookie", "A=1"] the substring is "A=1" with both quotes, which Str then
        // reads as a JSON string.
        size_t start = p + 11;
        size_t end = headers.find("\"]", start);
        out.push_back(Str(headers.substr(start, end - start + 1)));
    }
    return out;
}

// The first request carries the cookie as initially set. The second carries the three replied
// cookies, with the replied QSID in place of the old one, attributes dropped, and nothing taken
// from X-Other.
TEST(Channel, RepliedCookiesReplaceOldOnesWithinTheirOwnLines) {
    // PLAIN has no attributes: its value ends at its line, not at the ';' of the next header.
    Session s("{\"set_cookies\": [\"NEW=1; path=/; secure\", \"QSID=fedcba9876543210\", \"PLAIN=2\"], "
              "\"reply_headers\": [\"X-Other: a;b=c\"]}");
    ASSERT_TRUE(s.started) << s.gw.errors();
    ZRPConnection* c = s.h.Connect();
    ASSERT_TRUE(c && s.h.Find(ZRP_CONNECT_DONE, c));
    ASSERT_TRUE(s.h.TearDown());
    std::vector<std::string> cookies = ChannelCookies(s.gw);
    ASSERT_EQ(2u, cookies.size());
    EXPECT_EQ("QSID=0123456789abcdef; path=/; secure", cookies[0]);
    EXPECT_EQ("NEW=1; QSID=fedcba9876543210; PLAIN=2;", cookies[1]);
}

// Logs everything at level 100 to a temporary file through a new default log, runs a full session
// with a secret cookie, and then searches the file.
TEST(Channel, TheCookieIsNeverLogged) {
    // mkstemp replaces the XXXXXX in place, so the template must be a writable array.
    char path[] = "/tmp/kyvel-zrp-log-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    QSLogRef log = QSLogCreate("kyvel", "kyvel", "zrptest");
    ASSERT_NE(nullptr, log);
    QSLogSetFileDescriptor(log, fd);
    QSLogSetEnabled(log, 1);
    QSLogSetLevel(log, 100);
    QSLogRef old = QSLogGetDefault();
    QSLogSetDefault(log);
    {
        Session s("{\"set_cookies\": [\"QSID=secretsecretsecret42; path=/\"]}");
        ASSERT_TRUE(s.started) << s.gw.errors();
        ZRPConnection* c = s.h.Connect();
        ASSERT_TRUE(c && s.h.Find(ZRP_CONNECT_DONE, c));
        ASSERT_TRUE(s.h.WriteAll(c, kHelloText));
        s.h.ReadN(c, sizeof(kHelloText) - 1);
        // The Session is destroyed at the end of this block, before the default log is restored
        // and the file is read.
        ASSERT_TRUE(s.h.TearDown());
    }
    QSLogSetDefault(old);
    std::string text = ReadFile(path);
    unlink(path);
    // Finding "zrpEstablish" proves the log captured the session, so the two absence checks that
    // follow mean something.
    EXPECT_NE(std::string::npos, text.find("zrpEstablish"));
    EXPECT_EQ(std::string::npos, text.find("0123456789abcdef"));
    EXPECT_EQ(std::string::npos, text.find("secretsecretsecret42"));
}

}  // namespace

namespace {

struct ProxyCase {
    const char* name;
    bool squid;
    const char* user;      // credentials the proxy wants ("" none)
    const char* given;     // password the handle gives
    int expect;
};

class Proxy : public ::testing::TestWithParam<ProxyCase> {};

// Starts one of the two test proxies, with credentials when the case names a user, and gives the
// handle a proxy list whose first entry is that proxy. Only a successful establishment goes on to
// an echo of 50000 bytes through it.
TEST_P(Proxy, ChannelsGoThroughTheWebProxy) {
    const ProxyCase& tc = GetParam();
    Gateway gw;
    ASSERT_TRUE(gw.Start(Scenario("{}")));
    testpeers::Tinyproxy tiny;
    testpeers::Squid squid;
    int port = 0;
    if (tc.squid) {
        // A non-empty user turns on the proxy's authentication with the password "secret"; the
        // handle gives tc.given, so "wrong" must fail.
        ASSERT_TRUE(squid.Start(*tc.user != 0, false, false, tc.user, "secret")) << squid.log();
        port = squid.port();
    } else {
        ASSERT_TRUE(tiny.Start(tc.user, *tc.user ? "secret" : "")) << tiny.log();
        port = tiny.port();
    }
    Harness h;
    ASSERT_TRUE(h.Init(gw.port()));
    std::string proxy = "127.0.0.1:" + std::to_string(port) + ";10.9.9.9:3128";
    // An empty user is passed as nullptr, so no credentials are sent.
    ASSERT_EQ(0, zrpSetProxy(h.oxa, proxy.c_str(), *tc.user ? tc.user : nullptr, tc.given));
    ASSERT_EQ(-2, zrpEstablish(h.oxa, &h));
    ASSERT_TRUE(h.PumpUntil([&] { return h.Count(ZRP_ESTABLISH_DONE) > 0; }, 40000));
    ASSERT_EQ(tc.expect, h.Last(ZRP_ESTABLISH_DONE).error);
    // For an expected failure the error code is the whole check.
    if (tc.expect != 0) return;
    ZRPConnection* c = h.Connect();
    ASSERT_TRUE(c && h.Find(ZRP_CONNECT_DONE, c));
    std::string data = Pattern(50000, true);
    ASSERT_TRUE(h.WriteAll(c, data));
    EXPECT_TRUE(h.ReadN(c, data.size()) == data);
    ASSERT_TRUE(h.TearDown());
    // One reply for the probe and one for the channel, both reached through the proxy.
    EXPECT_EQ(2u, gw.Records("channel_reply").size());
}

INSTANTIATE_TEST_SUITE_P(
    Through, Proxy,
    ::testing::Values(ProxyCase{"tinyproxy", false, "", nullptr, 0},
                      ProxyCase{"tinyproxy_basic", false, "alice", "secret", 0},
                      ProxyCase{"squid", true, "", nullptr, 0},
                      ProxyCase{"squid_basic", true, "alice", "secret", 0},
                      ProxyCase{"squid_wrong_password", true, "alice", "wrong", ZRP_ERROR_PROXY_AUTH_FAILED}),
    [](const ::testing::TestParamInfo<ProxyCase>& i) { return std::string(i.param.name); });

}  // namespace
