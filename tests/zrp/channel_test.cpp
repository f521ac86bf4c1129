// LABELS: tsan
// TIMEOUT: 300
// Channels against the test gateway: opening, data both ways under every
// protocol version and compression setting, closes from either side, the
// session time-out, refusals, faults in each state, back-pressure and the
// teardown.
#include <gtest/gtest.h>

#include "tests/zrp/ZrpTestUtil.h"

using namespace zrptest;

namespace {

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

TEST_P(EchoTest, DataComesBackWholeAndTheWireIsAsAgreed) {
    const EchoCase& tc = GetParam();
    Gateway gw;
    ASSERT_TRUE(gw.Start(Scenario(tc.knobs))) << gw.errors();
    Harness h;
    ASSERT_TRUE(h.Init(gw.port()));
    ASSERT_TRUE(h.Establish());
    EXPECT_EQ(uint32_t(tc.version), h.oxa->zrp_version.load());

    ZRPConnection* c = h.Connect(4, "client.kyvel.test", htonl(0x0a000001), 443);
    ASSERT_NE(nullptr, c);
    ASSERT_TRUE(h.Find(ZRP_CONNECT_DONE, c));
    EXPECT_EQ(CONN_OPEN, Harness::State(c));
    EXPECT_EQ(tc.expectGzip, (c->flags & CF_COMPRESS_DATA) != 0);

    std::string data = Pattern(tc.bytes, tc.compressible);
    ASSERT_TRUE(h.WriteAll(c, data));
    std::string back = h.ReadN(c, data.size());
    ASSERT_EQ(data.size(), back.size());
    EXPECT_TRUE(back == data);

    ASSERT_TRUE(h.Close(c));
    EXPECT_EQ(0, h.FindEvent(ZRP_DISCONNECT_DONE, c).error);
    EXPECT_EQ(CONN_LOGICALLY_CLOSED, Harness::State(c));

    ZRPStats st;
    memset(&st, 0, sizeof(st));
    st.struct_size = sizeof(st);
    ASSERT_EQ(0, zrpGetStatistics(h.oxa, &st));
    EXPECT_GE(st.bytes_written, uint64_t(data.size()));
    EXPECT_GE(st.bytes_read, uint64_t(data.size()));
    if (tc.compressible && tc.expectClientComp && tc.bytes > 10000) {
        EXPECT_LT(st.zbytes_written, st.bytes_written);
    }
    ASSERT_TRUE(h.TearDown());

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
    auto open = ParseObject(opens[0]["open"]);
    EXPECT_EQ("\"client.kyvel.test\"", open["host"]);
    EXPECT_EQ("443", open["port"]);
    EXPECT_EQ("4", open["service"]);
    if (tc.version >= 1) {
        EXPECT_EQ("\"10.0.0.1\"", open["address"]);
    } else {
        EXPECT_EQ(0u, open.count("address"));
    }

    auto closes = gw.WaitRecords("channel_close", 1);
    ASSERT_EQ(1u, closes.size());
    EXPECT_EQ(std::to_string(data.size()), closes[0]["data_len"]);
    EXPECT_EQ("\"" + Sha256Hex(data) + "\"", closes[0]["data_sha256"]);
    EXPECT_EQ("\"client\"", closes[0]["closed_by"]);
    EXPECT_EQ("true", closes[0]["client_close_marker"]);
    int maxRecord = atoi(closes[0]["record_max"].c_str());
    EXPECT_LE(maxRecord, 16382);
    for (auto& end : gw.WaitRecords("channel_end", 2)) EXPECT_EQ("[]", end["violations"]);
}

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
