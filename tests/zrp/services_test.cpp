// LABELS: tsan
// TIMEOUT: 300
// Lookups through the gateway, service control and UDP channels against the
// test gateway.
#include <gtest/gtest.h>

#include "tests/zrp/ZrpTestUtil.h"

using namespace zrptest;

namespace {

// Scenario fragment that each test splices between braces, giving the test gateway its
// name-to-address answers: one.test has one address, two.test two and ten.test ten, more than the
// eight the version-four test gets back.
const char kDns[] =
    "\"dns\": {\"one.test\": [\"10.0.0.1\"], \"two.test\": [\"10.0.0.2\", \"10.0.0.3\"], "
    "\"ten.test\": [\"10.1.0.1\", \"10.1.0.2\", \"10.1.0.3\", \"10.1.0.4\", \"10.1.0.5\", \"10.1.0.6\", "
    "\"10.1.0.7\", \"10.1.0.8\", \"10.1.0.9\", \"10.1.0.10\"]}";

// One connected client per test: Start, Init and Establish run in that order, and the
// short-circuit leaves started false at the first that fails. Members are destroyed in reverse
// order, so the harness goes before the gateway it talks to.
struct Session {
    explicit Session(const std::string& knobs) {
        started = gw.Start(Scenario(knobs)) && h.Init(gw.port()) && h.Establish();
    }
    Gateway gw;
    Harness h;
    bool started = false;
};

// Fills the whole address with 0xee so that a field the library never writes can't pass for zero;
// struct_size is the only field given a real value.
ZRPAddress NewAddress() {
    ZRPAddress a;
    memset(&a, 0xee, sizeof(a));
    a.struct_size = sizeof(ZRPAddress);
    return a;
}

std::string Ip(uint32_t net) {
    char t[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &net, t, sizeof(t));
    return t;
}

// Counts the pool's connections flagged CF_GET_ADDRESS, which shows whether lookups shared one
// channel or opened more.
int LookupChannels(ZRPOxa* oxa) {
    int n = 0;
    zrpLock(&oxa->channels_lock);
    // The worker changes other bits of a channel's flags under the channel's
    // own lock: read them under it too (pool lock first, as the library does).
    for (int i = 0; i < oxa->conn_pool_sz; i++) {
        ZRPConnection* c = oxa->conn_pool[i];
        zrpLock(&c->conn_lock);
        n += (c->flags & CF_GET_ADDRESS) != 0;
        zrpUnlock(&c->conn_lock);
    }
    zrpUnlock(&oxa->channels_lock);
    return n;
}

// Each lookup's completion, found by the caller context it carries.
int Done(Harness& h, void* tag, int* error = nullptr) {
    // A duplicate completion shows up as a count of 2; error, when given, ends holding the error
    // of the last match.
    int n = 0;
    for (const Event& e : h.Events())
        if (e.type == ZRP_GET_ADDRESS_DONE && e.infoContext == tag) {
            n++;
            if (error) *error = e.error;
        }
    return n;
}

// A dotted address needs no gateway: the call returns 0 with the answer filled in, raises no
// completion and leaves no lookup channel.
TEST(Lookup, DottedNameAnswersAtOnce) {
    Session s("{}");
    ASSERT_TRUE(s.started) << s.gw.errors();
    ZRPAddress a = NewAddress();
    ASSERT_EQ(0, zrpGetAddressByName(s.h.oxa, "192.0.2.7", &a, nullptr));
    EXPECT_EQ(1u, a.num_ips);
    EXPECT_EQ("192.0.2.7", Ip(a.ip_address[0]));
    // PumpUntil gives false when the condition never holds within 300 ms, which is the expected
    // result here.
    EXPECT_FALSE(s.h.PumpUntil([&] { return s.h.Count(ZRP_GET_ADDRESS_DONE) > 0; }, 300));
    EXPECT_EQ(0, LookupChannels(s.h.oxa));
}

TEST(Lookup, VersionFourSharesOneChannelWithQueryIds) {
    Session s(std::string("{") + kDns + "}");
    ASSERT_TRUE(s.started) << s.gw.errors();
    ZRPAddress one = NewAddress(), two = NewAddress(), ten = NewAddress(), none = NewAddress();
    // Only the addresses of these ints matter: each is the caller context that Done matches
    // against infoContext.
    int t1, t2, t10, tn;
    ASSERT_EQ(-2, zrpGetAddressByName(s.h.oxa, "one.test", &one, &t1));
    ASSERT_EQ(-2, zrpGetAddressByName(s.h.oxa, "two.test", &two, &t2));
    ASSERT_EQ(-2, zrpGetAddressByName(s.h.oxa, "ten.test", &ten, &t10));
    ASSERT_EQ(-2, zrpGetAddressByName(s.h.oxa, "unknown.test", &none, &tn));
    EXPECT_EQ(1, LookupChannels(s.h.oxa));
    ASSERT_TRUE(s.h.PumpUntil([&] { return s.h.Count(ZRP_GET_ADDRESS_DONE) == 4; }));
    int err = -1;
    EXPECT_EQ(1, Done(s.h, &t1, &err));
    EXPECT_EQ(0, err);
    EXPECT_EQ(1u, one.num_ips);
    EXPECT_EQ("10.0.0.1", Ip(one.ip_address[0]));
    EXPECT_EQ(1, Done(s.h, &t2, &err));
    EXPECT_EQ(2u, two.num_ips);
    EXPECT_EQ("10.0.0.3", Ip(two.ip_address[1]));
    EXPECT_EQ(1, Done(s.h, &t10, &err));
    EXPECT_EQ(0, err);
    EXPECT_EQ(8u, ten.num_ips);
    EXPECT_EQ("10.1.0.8", Ip(ten.ip_address[7]));
    EXPECT_EQ(1, Done(s.h, &tn, &err));
    // An unknown name completes with error 5 and writes num_ips as 0 over the 0xee fill.
    EXPECT_EQ(5, err);
    EXPECT_EQ(0u, none.num_ips);
    // Still open: a later lookup goes on the same channel.
    ZRPAddress again = NewAddress();
    // The tag &t1 is reused, so Done for &t1 would now count 2; only the total of five is checked.
    ASSERT_EQ(-2, zrpGetAddressByName(s.h.oxa, "one.test", &again, &t1));
    ASSERT_TRUE(s.h.PumpUntil([&] { return s.h.Count(ZRP_GET_ADDRESS_DONE) == 5; }));
    EXPECT_EQ(1, LookupChannels(s.h.oxa));
    ASSERT_TRUE(s.h.TearDown());
    auto closes = s.gw.WaitRecords("channel_close", 1);
    ASSERT_EQ(1u, closes.size());
    EXPECT_EQ("\"lookup\"", closes[0]["channel_kind"]);
    std::string lookups = closes[0]["lookups"];
    // One query id per lookup sent on the shared channel, the fifth from the later lookup.
    for (const char* id : {"\"query_id\": 1", "\"query_id\": 2", "\"query_id\": 3", "\"query_id\": 4",
                           "\"query_id\": 5"})
        EXPECT_NE(std::string::npos, lookups.find(id)) << id;
}

TEST(Lookup, SixtyFifthPendingLookupIsRefused) {
    // The gateway holds its answers back.
    Session s(std::string("{") + kDns + ", \"faults\": [{\"phase\": \"open\", \"action\": \"stall\", \"seconds\": 3}]}");
    ASSERT_TRUE(s.started) << s.gw.errors();
    std::vector<ZRPAddress> addrs(65, NewAddress());
    for (int i = 0; i < 64; i++) ASSERT_EQ(-2, zrpGetAddressByName(s.h.oxa, "one.test", &addrs[size_t(i)], nullptr)) << i;
    // The 65th is refused at once with -1 and last error 24.
    EXPECT_EQ(-1, zrpGetAddressByName(s.h.oxa, "one.test", &addrs[64], nullptr));
    EXPECT_EQ(24, zrpGetLastError());
    ASSERT_TRUE(s.h.PumpUntil([&] { return s.h.Count(ZRP_GET_ADDRESS_DONE) == 64; }, 20000));
    for (int i = 0; i < 64; i++) EXPECT_EQ(1u, addrs[size_t(i)].num_ips);
}

TEST(Lookup, PendingLookupsCompleteWithAnErrorWhenTheChannelEnds) {
    // The reset fault cuts the lookup channel on its open, so both lookups fail instead of being
    // answered.
    Session s(std::string("{") + kDns + ", \"faults\": [{\"phase\": \"open\", \"action\": \"reset\"}]}");
    ASSERT_TRUE(s.started) << s.gw.errors();
    ZRPAddress a = NewAddress(), b = NewAddress();
    int ta, tb;
    ASSERT_EQ(-2, zrpGetAddressByName(s.h.oxa, "one.test", &a, &ta));
    ASSERT_EQ(-2, zrpGetAddressByName(s.h.oxa, "two.test", &b, &tb));
    ASSERT_TRUE(s.h.PumpUntil([&] { return s.h.Count(ZRP_GET_ADDRESS_DONE) == 2; }));
    int err = 0;
    EXPECT_EQ(1, Done(s.h, &ta, &err));
    EXPECT_NE(0, err);
    EXPECT_EQ(1, Done(s.h, &tb, &err));
    EXPECT_NE(0, err);
    EXPECT_EQ(0u, a.num_ips);
    // The library's own channel raises no DISCONNECT_DONE and needs no release.
    EXPECT_EQ(0u, s.h.Count(ZRP_DISCONNECT_DONE));
    ASSERT_TRUE(s.h.TearDown());
}

class OldLookup : public ::testing::TestWithParam<int> {};

TEST_P(OldLookup, OneAnswerPerChannelAndTheConnectionIsKept) {
    int v = GetParam();
    Session s("{\"version\": " + std::to_string(v) + ", " + kDns + "}");
    ASSERT_TRUE(s.started) << s.gw.errors();
    ZRPAddress two = NewAddress(), none = NewAddress();
    int t2, tn;
    ASSERT_EQ(-2, zrpGetAddressByName(s.h.oxa, "two.test", &two, &t2));
    ASSERT_TRUE(s.h.PumpUntil([&] { return Done(s.h, &t2) == 1; }));
    int err = -1;
    Done(s.h, &t2, &err);
    EXPECT_EQ(0, err);
    // A version-0 answer carries one address, so only the first of two.test's pair comes back;
    // versions 1 and 2 give both.
    EXPECT_EQ(v == 0 ? 1u : 2u, two.num_ips);
    EXPECT_EQ("10.0.0.2", Ip(two.ip_address[0]));
    // The lookup channel closes by itself; its TLS connection serves the next lookup.
    ASSERT_TRUE(s.h.PumpUntil([&] {
        zrpLock(&s.h.oxa->channels_lock);
        // The pool is read under its lock; an empty pool keeps the wait going.
        ZRPConnection* c = s.h.oxa->conn_pool_sz ? s.h.oxa->conn_pool[0] : nullptr;
        zrpUnlock(&s.h.oxa->channels_lock);
        return c && Harness::State(c) == CONN_LOGICALLY_CLOSED;
    }));
    ASSERT_EQ(-2, zrpGetAddressByName(s.h.oxa, "unknown.test", &none, &tn));
    ASSERT_TRUE(s.h.PumpUntil([&] { return Done(s.h, &tn) == 1; }));
    Done(s.h, &tn, &err);
    EXPECT_EQ(5, err);
    EXPECT_EQ(1, LookupChannels(s.h.oxa));
    ASSERT_TRUE(s.h.TearDown());
    // Two channel replies show each lookup opened its own channel on the kept connection.
    EXPECT_EQ(2u, s.gw.Records("channel_reply").size());
    for (auto& end : s.gw.WaitRecords("channel_end", 2)) EXPECT_EQ("[]", end["violations"]);
}

INSTANTIATE_TEST_SUITE_P(Versions, OldLookup, ::testing::Values(0, 1, 2));

TEST(Control, AnswerIsHandedOverAndTheChannelIsReleased) {
    // Service 7 gets a canned answer from the scenario; service 9, given none, gets its request
    // echoed.
    Session s("{\"control_reply\": {\"7\": \"68656c6c6f\"}}");
    ASSERT_TRUE(s.started) << s.gw.errors();
    // Struct size 12, no buffer and buflen 0 are the only values RequestChecks lets through; the
    // answer arrives in controlAnswer and buflen is set to its length, 5.
    ZRPControlResult res = {12, nullptr, 0};
    const char req[] = "status?";
    ASSERT_EQ(-2, zrpServiceControl(s.h.oxa, 7, 3, req, int(sizeof(req) - 1), &res));
    ASSERT_TRUE(s.h.PumpUntil([&] { return s.h.Count(ZRP_CONTROL_DONE) == 1; }));
    EXPECT_EQ(0, s.h.Last(ZRP_CONTROL_DONE).error);
    EXPECT_EQ("hello", s.h.controlAnswer);
    EXPECT_EQ(5, res.buflen);
    // The default answer echoes the request.
    ZRPControlResult res2 = {12, nullptr, 0};
    ASSERT_EQ(-2, zrpServiceControl(s.h.oxa, 9, -1, req, int(sizeof(req) - 1), &res2));
    ASSERT_TRUE(s.h.PumpUntil([&] { return s.h.Count(ZRP_CONTROL_DONE) == 2; }));
    EXPECT_EQ("status?", s.h.controlAnswer);
    EXPECT_EQ(0u, s.h.Count(ZRP_DISCONNECT_DONE));
    ASSERT_TRUE(s.h.TearDown());
    auto closes = s.gw.WaitRecords("channel_close", 2);
    ASSERT_EQ(2u, closes.size());
    EXPECT_EQ("\"control\"", closes[0]["channel_kind"]);
    // The second close record belongs to the service 9 request: its control object holds the
    // service, the request type -1 and the request data as the gateway wrote them.
    auto ctl = ParseObject(closes[1]["control"]);
    EXPECT_EQ("9", ctl["service"]);
    EXPECT_EQ("-1", ctl["request_type"]);
    EXPECT_EQ("\"7374617475733f\"", ctl["data"]);
}

TEST(Control, RequestChecks) {
    Session s("{}");
    ASSERT_TRUE(s.started) << s.gw.errors();
    std::vector<char> big(32768, 'x');
    // Each row breaks one rule with the other fields valid: a 32768-byte length gives
    // ZRP_ERROR_MAXSIZE, while a struct size of 16, a non-null buffer, a non-zero buflen or a
    // negative length each give 22.
    struct Row {
        int structSize;
        void* buf;
        int buflen;
        int len;
        int expect;
    } rows[] = {
        {12, nullptr, 0, 32768, ZRP_ERROR_MAXSIZE}, {16, nullptr, 0, 4, 22}, {12, big.data(), 0, 4, 22},
        {12, nullptr, 3, 4, 22},                     {12, nullptr, 0, -1, 22},
    };
    for (const Row& r : rows) {
        ZRPControlResult res = {r.structSize, r.buf, r.buflen};
        EXPECT_EQ(-1, zrpServiceControl(s.h.oxa, 7, 0, big.data(), r.len, &res));
        EXPECT_EQ(r.expect, zrpGetLastError());
    }
    ZRPControlResult res = {12, nullptr, 0};
    EXPECT_EQ(-1, zrpServiceControl(s.h.oxa, 7, 0, nullptr, 4, &res));
    EXPECT_EQ(22, zrpGetLastError());
    // 32767 bytes, one less than the first row, is accepted and comes back whole through the echo.
    ASSERT_EQ(-2, zrpServiceControl(s.h.oxa, 7, 0, big.data(), 32767, &res));
    ASSERT_TRUE(s.h.PumpUntil([&] { return s.h.Count(ZRP_CONTROL_DONE) == 1; }));
    EXPECT_EQ(32767u, s.h.controlAnswer.size());
}

TEST(Control, RefusedRequestCompletesWithTheCode) {
    // open_code makes the gateway refuse with code 14, which the completion reports as its error;
    // res.buf stays null as no answer exists.
    Session s("{\"open_code\": 14}");
    ASSERT_TRUE(s.started) << s.gw.errors();
    ZRPControlResult res = {12, nullptr, 0};
    ASSERT_EQ(-2, zrpServiceControl(s.h.oxa, 7, 0, "x", 1, &res));
    ASSERT_TRUE(s.h.PumpUntil([&] { return s.h.Count(ZRP_CONTROL_DONE) == 1; }));
    EXPECT_EQ(14, s.h.Last(ZRP_CONTROL_DONE).error);
    EXPECT_EQ(nullptr, res.buf);
}

class Udp : public ::testing::TestWithParam<bool> {};

TEST_P(Udp, DatagramGoesOutAndComesBackWithItsSender) {
    // With split the gateway sends its data in pieces 0.002 s apart; every result below must match
    // the whole case.
    bool split = GetParam();
    Session s(split ? "{\"split\": [\"data\"], \"split_delay\": 0.002}" : "{}");
    ASSERT_TRUE(s.started) << s.gw.errors();
    ZRPConnection* c = nullptr;
    // Type 4 is refused with 22 and no connection; type 3 is used for the rest.
    EXPECT_EQ(-1, zrpOpenUDP(s.h.oxa, 4, 5353, nullptr, &c));
    EXPECT_EQ(22, zrpGetLastError());
    // Find ignores events before the mark, so only this open's CONNECT_DONE counts.
    size_t mark = s.h.Mark();
    ASSERT_EQ(-2, zrpOpenUDP(s.h.oxa, 3, 5353, &s, &c));
    ASSERT_TRUE(s.h.PumpUntil([&] { return s.h.Find(ZRP_CONNECT_DONE, c, mark); }));
    std::string payload = Pattern(300, false);
    ASSERT_EQ(-2, zrpWriteUDP(c, payload.data(), int(payload.size()), "10.1.2.3", 53));
    ASSERT_TRUE(s.h.PumpUntil([&] { return s.h.CountConn(ZRP_WRITE_DONE, c, int(payload.size())) == 1; }));
    std::vector<char> buf(1000);
    uint32_t from = 0;
    uint16_t port = 0;
    // The read may complete at once (0) or later (-2); either way a READ_DONE follows, so the wait
    // compares against this count.
    size_t before = s.h.CountConn(ZRP_READ_DONE, c, -1);
    int r = zrpReadUDP(c, buf.data(), int(buf.size()), &from, &port);
    ASSERT_TRUE(r == 0 || r == -2);
    ASSERT_TRUE(s.h.PumpUntil([&] { return s.h.CountConn(ZRP_READ_DONE, c, -1) > before; }));
    EXPECT_EQ(int(payload.size()), s.h.LastConn(ZRP_READ_DONE, c).n);
    EXPECT_EQ(payload, std::string(buf.data(), payload.size()));
    // The datagram comes back with the address and port it was written to as its sender.
    EXPECT_EQ("10.1.2.3", Ip(from));
    EXPECT_EQ(53, port);
    // A datagram larger than the buffer is cut to it and consumed whole.
    ASSERT_EQ(-2, zrpWriteUDP(c, payload.data(), int(payload.size()), "10.1.2.4", 54));
    before = s.h.CountConn(ZRP_READ_DONE, c, -1);
    // A 10-byte buffer against 300 bytes: n is 10, the port still arrives, and Buffered 0 shows
    // the other 290 bytes were dropped, not kept for the next read.
    r = zrpReadUDP(c, buf.data(), 10, &from, &port);
    ASSERT_TRUE(r == 0 || r == -2);
    ASSERT_TRUE(s.h.PumpUntil([&] { return s.h.CountConn(ZRP_READ_DONE, c, -1) > before; }));
    EXPECT_EQ(10, s.h.LastConn(ZRP_READ_DONE, c).n);
    EXPECT_EQ(54, port);
    EXPECT_EQ(0, Harness::Buffered(c));
    ASSERT_TRUE(s.h.TearDown());
    auto closes = s.gw.WaitRecords("channel_close", 1);
    ASSERT_EQ(1u, closes.size());
    EXPECT_EQ("\"udp\"", closes[0]["channel_kind"]);
    // The close record holds the local port given to the open and a datagram entry for 10.1.2.3.
    EXPECT_NE(std::string::npos, closes[0]["open"].find("\"local_port\": 5353"));
    EXPECT_NE(std::string::npos, closes[0]["datagrams"].find("ovk::10.1.2.3"));
}

INSTANTIATE_TEST_SUITE_P(Delivery, Udp, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "split" : "whole"; });

}  // namespace
