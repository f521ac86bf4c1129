// A gateway that takes the credentials and never answers: the sign-in ends
// after the request's time limit instead of waiting for ever.
// TIMEOUT: 150
#include <gtest/gtest.h>

#include "tests/qsclient/GatewayPeer.h"

using namespace gwpeer;

namespace {

TEST(Stall, UnansweredCredentialsEndTheSignIn) {
    ASSERT_TRUE(GatewayPki::Get().ok());
    Gateway gw;
    ASSERT_TRUE(gw.Start("stall_at_login"));
    ASSERT_TRUE(gw.Ready()) << gw.errors();
    TestClient client(gw.url());
    long start = testpeers::NowMs();
    EXPECT_EQ(QSCLIENT_E_WRITE, client.authenticate("alice", "secret", "Users", nullptr, false));
    long took = testpeers::NowMs() - start;
    EXPECT_GE(took, 28000);
    EXPECT_LE(took, 60000);
    EXPECT_EQ(QSClient::kStateSignin, client.getAuthState());
}

}  // namespace
