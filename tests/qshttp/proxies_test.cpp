// CONNECT through real proxies started by the test on loopback with private
// configuration: squid (no authentication, Basic with basic_ncsa_auth, NTLM
// with ntlm_fake_auth) and tinyproxy (open and with BasicAuth).
// LABELS: lab
// TIMEOUT: 240
#include <algorithm>

#include "tests/qshttp/HttpTestUtil.h"

using namespace testpeers;

namespace {

class ProxiesTest : public HttpTest {
protected:
    void SetUp() override {
        HttpTest::SetUp();
        ASSERT_TRUE(m_target.Start(R"({"connections": [[["recv_request"], ["send", )" +
                                   Js(Response("HTTP/1.1 200 OK", "through the proxy")) +
                                   R"(], ["wait_close", 20]]], "repeat_last": true})"));
    }
    std::unique_ptr<QSProxyInfo> Proxy(int port, const char* user, const char* password) {
        struct sockaddr_in sin = Loopback(port);
        return std::unique_ptr<QSProxyInfo>(
            new QSProxyInfo(reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin), user, password, nullptr));
    }
    // Connects through the proxy; on success one request must come back.
    int ConnectThrough(int proxyPort, const char* user, const char* password, int* errClass) {
        auto info = Proxy(proxyPort, user, password);
        auto c = Connection(m_target.port(), "localhost", info.get());
        int r = c->timed_connect(20);
        *errClass = r == QSHTTP_COMPLETE ? 0 : c->get_error(nullptr);
        if (r == QSHTTP_COMPLETE) {
            auto req = Get();
            std::string body;
            EXPECT_EQ(QSHTTP_COMPLETE, Fetch(c.get(), req.get(), &body));
            EXPECT_EQ("through the proxy", body);
        }
        return r;
    }
    ScriptedPeer m_target;
};

// squid writes a CONNECT's line once the tunnel has closed.
bool AccessLogNames(Squid& squid, const char* user) {
    return WaitUntil([&] { return squid.accessLog().find(user) != std::string::npos; });
}

struct AuthCase {
    const char* user;
    const char* password;
    int result;
    int errClass;
};

TEST_F(ProxiesTest, SquidWithoutAuthentication) {
    Squid squid;
    ASSERT_TRUE(squid.Start(false, false)) << squid.log();
    int cls = 0;
    EXPECT_EQ(QSHTTP_COMPLETE, ConnectThrough(squid.port(), nullptr, nullptr, &cls)) << squid.log();
}

TEST_F(ProxiesTest, SquidBasic) {
    Squid squid;
    ASSERT_TRUE(squid.Start(true, false)) << squid.log();
    const AuthCase cases[] = {
        {"alice", "secret", QSHTTP_COMPLETE, 0},
        {"alice", "wrong", QSHTTP_ERROR, QSHTTP_ERR_PROXY_AUTH},
        {nullptr, nullptr, QSHTTP_ERROR, QSHTTP_ERR_PROXY_AUTH},
    };
    for (const AuthCase& k : cases) {
        SCOPED_TRACE(k.password ? k.password : "none");
        int cls = 0;
        EXPECT_EQ(k.result, ConnectThrough(squid.port(), k.user, k.password, &cls)) << squid.log();
        EXPECT_EQ(k.errClass, cls);
    }
    EXPECT_TRUE(AccessLogNames(squid, "alice")) << squid.accessLog();
    EXPECT_EQ(std::string::npos, LogCapture::Get().Text().find("secret"));
}

// ntlm_fake_auth takes any well-formed NTLM exchange; squid offers NTLM and
// Basic, and NTLM is chosen.
TEST_F(ProxiesTest, SquidNtlm) {
    Squid squid;
    ASSERT_TRUE(squid.Start(true, true)) << squid.log();
    int cls = 0;
    EXPECT_EQ(QSHTTP_COMPLETE, ConnectThrough(squid.port(), "CORP\\bob", "pw", &cls)) << squid.log();
    EXPECT_TRUE(AccessLogNames(squid, "bob")) << squid.accessLog();
    EXPECT_NE(std::string::npos, LogCapture::Get().Text().find("Starting NTLM authentication"));
    // Without credentials the first 407 ends it.
    EXPECT_EQ(QSHTTP_ERROR, ConnectThrough(squid.port(), nullptr, nullptr, &cls));
    EXPECT_EQ(QSHTTP_ERR_PROXY_AUTH, cls);
}

// The helper as shipped points its target name outside its own challenge.
// With a domain the target name is never read and NTLM succeeds; without one
// the challenge is refused and the negotiation fails; nothing goes direct.
TEST_F(ProxiesTest, SquidNtlmHelperAsShipped) {
    Squid squid;
    ASSERT_TRUE(squid.Start(false, true, true)) << squid.log();
    int cls = 0;
    EXPECT_EQ(QSHTTP_COMPLETE, ConnectThrough(squid.port(), "CORP\\bob", "pw", &cls)) << squid.log();
    EXPECT_TRUE(AccessLogNames(squid, "bob")) << squid.accessLog();
    const int direct = m_target.Connections();
    EXPECT_EQ(QSHTTP_ERROR, ConnectThrough(squid.port(), "bob", "pw", &cls));
    EXPECT_EQ(QSHTTP_ERR_PROXY_AUTH, cls);
    EXPECT_NE(std::string::npos, LogCapture::Get().Text().find("no usable NTLM challenge"));
    // A direct connection made now gets the next number: the target takes it
    // after any the refused negotiation made, and records it before its handshake ends.
    auto probe = Connection(m_target.port());
    ASSERT_EQ(QSHTTP_COMPLETE, probe->timed_connect(30));
    std::vector<int> accepted = m_target.AcceptedConnections();
    EXPECT_EQ(direct, *std::max_element(accepted.begin(), accepted.end()));
}

TEST_F(ProxiesTest, Tinyproxy) {
    Tinyproxy open;
    ASSERT_TRUE(open.Start()) << open.log();
    int cls = 0;
    EXPECT_EQ(QSHTTP_COMPLETE, ConnectThrough(open.port(), nullptr, nullptr, &cls)) << open.log();

    Tinyproxy basic;
    ASSERT_TRUE(basic.Start("alice", "secret")) << basic.log();
    // tinyproxy answers wrong credentials with 401 rather than a second 407.
    const AuthCase cases[] = {
        {"alice", "secret", QSHTTP_COMPLETE, 0},
        {"alice", "wrong", QSHTTP_ERROR, QSHTTP_ERR_PROXY_STATUS},
        {nullptr, nullptr, QSHTTP_ERROR, QSHTTP_ERR_PROXY_AUTH},
    };
    for (const AuthCase& k : cases) {
        SCOPED_TRACE(k.password ? k.password : "none");
        EXPECT_EQ(k.result, ConnectThrough(basic.port(), k.user, k.password, &cls)) << basic.log();
        EXPECT_EQ(k.errClass, cls);
    }
}

}  // namespace
