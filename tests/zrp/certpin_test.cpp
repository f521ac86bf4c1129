// LABELS: tsan
// TIMEOUT: 120
// The expected certificate hash is checked whatever else the caller hands the
// session handle, and in whichever order: a certificate callback is refused
// when offered and never stands in for the hash.
#include <gtest/gtest.h>

#include "tests/zrp/ZrpTestUtil.h"

using namespace zrptest;

namespace {

bool AcceptEverything(struct _QSSSLSession*, void*, CERT_CHAIN_ENTRY*, int, int*) { return true; }

struct PinCase {
    const char* name;
    bool callbackFirst;
    bool hashMatches;
    int expect;
};

class CertPin : public ::testing::TestWithParam<PinCase> {};

TEST_P(CertPin, TheHashIsCheckedAndTheCallbackRefused) {
    const PinCase& tc = GetParam();
    Gateway gw;
    ASSERT_TRUE(gw.Start(Scenario("{}"))) << gw.errors();
    Harness h;
    ASSERT_TRUE(h.Init(gw.port(), "QSID=0123456789abcdef", "gw.kyvel.test"));
    const std::string hash = GatewayPki::Get().sha256(tc.hashMatches ? "server" : "wronghost");
    if (tc.callbackFirst) {
        EXPECT_EQ(0, zrpSetCertificateCallback(h.oxa, AcceptEverything, &h));
    }
    ASSERT_EQ(0, zrpSetCertMD5(h.oxa, hash.c_str()));
    if (!tc.callbackFirst) {
        EXPECT_EQ(0, zrpSetCertificateCallback(h.oxa, AcceptEverything, &h));
    }

    ASSERT_EQ(-2, zrpEstablish(h.oxa, &h));
    // A guard only: the probe's own 30 s limit ends every establish.
    ASSERT_TRUE(h.PumpUntil([&] { return h.Count(ZRP_ESTABLISH_DONE) > 0; }, 40000));
    EXPECT_EQ(tc.expect, h.Last(ZRP_ESTABLISH_DONE).error);
    if (tc.expect == 0) {
        ASSERT_TRUE(h.TearDown());
    } else {
        ASSERT_TRUE(h.PumpUntil([&] { return h.Count(ZRP_TEARDOWN_DONE) > 0; }));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, CertPin,
    ::testing::Values(PinCase{"callback_then_wrong_hash", true, false, ZRP_ERROR_INVALID_CERT},
                      PinCase{"wrong_hash_then_callback", false, false, ZRP_ERROR_INVALID_CERT},
                      PinCase{"callback_then_right_hash", true, true, 0}),
    [](const ::testing::TestParamInfo<PinCase>& i) { return std::string(i.param.name); });

}  // namespace
