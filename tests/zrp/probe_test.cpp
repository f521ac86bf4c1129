// LABELS: tsan
// A gateway that never answers the probe: establishing gives up after its
// 30 seconds with 11, and the worker ends with the teardown.
#include <gtest/gtest.h>

#include "tests/zrp/ZrpTestUtil.h"

using namespace zrptest;

TEST(Probe, SilentGatewayEndsTheEstablishmentAfterThirtySeconds) {
    Gateway gw;
    ASSERT_TRUE(gw.Start(Scenario("{\"faults\": [{\"phase\": \"reply\", \"action\": \"stall\"}]}")));
    Harness h;
    ASSERT_TRUE(h.Init(gw.port()));
    long t0 = NowMs();
    ASSERT_EQ(-2, zrpEstablish(h.oxa, &h));
    ASSERT_TRUE(h.PumpUntil([&] { return h.Count(ZRP_TEARDOWN_DONE) > 0; }, 45000));
    long took = NowMs() - t0;
    EXPECT_GE(took, 29000);
    EXPECT_LT(took, 40000);
    std::vector<int> t = h.Types();
    ASSERT_EQ(2u, t.size());
    EXPECT_EQ(ZRP_ESTABLISH_DONE, t[0]);
    EXPECT_EQ(ZRP_TEARDOWN_DONE, t[1]);
    EXPECT_EQ(11, h.Last(ZRP_ESTABLISH_DONE).error);
}
