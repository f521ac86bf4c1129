// The host-check exchange against the test gateway: the program (hc_probe by
// default) runs in the lab's client and its PID namespace; the gateway
// records every message and result. The connId chain, verdicts and result
// texts, rounds that see the host change, remediation with its nested
// handshake, and the gateway's faults.
// TIMEOUT: 900
#include <gtest/gtest.h>

#include "tests/hostchecker/HcExchange.h"

using namespace hctest;
using gwpeer::Json;

namespace {

class Exchange : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_lab = newHcLab(); }
    static void TearDownTestSuite() {
        delete s_lab;
        s_lab = nullptr;
    }
    void SetUp() override {
        if (!lab::Lab::haveRoot()) GTEST_SKIP() << "the lab needs root";
        ASSERT_TRUE(s_lab != nullptr) << "lab did not come up";
    }
    lab::Lab& l() { return *s_lab; }

    // Every POST well formed, each carrying the id of the reply before it.
    static void expectChain(const LabGateway& gw) {
        std::vector<Json> msgs = gw.Records("hc_message");
        ASSERT_FALSE(msgs.empty());
        EXPECT_EQ(0, int(msgs[0]["conn_id"].n));
        for (size_t i = 0; i < msgs.size(); ++i) {
            SCOPED_TRACE("message " + std::to_string(i));
            EXPECT_TRUE(msgs[i]["problems"].a.empty()) << (msgs[i]["problems"].a.empty() ? "" : msgs[i]["problems"].a[0].s);
            EXPECT_EQ("1", msgs[i]["firsttime"].str());
            if (i > 0) {
                EXPECT_EQ(msgs[i - 1]["reply_conn_id"].n, msgs[i]["conn_id"].n);
            }
        }
    }
    static std::string policy(const std::string& name, const std::string& provider, const std::string& keys) {
        return "{\"policy\":\"" + name + "\",\"provider\":\"" + provider + "\"," + keys + "}";
    }

    static lab::Lab* s_lab;
};
lab::Lab* Exchange::s_lab = nullptr;

TEST_F(Exchange, ChainVerdictsAndResultText) {
    const std::string ok = policy("A", "file", "\"file\":\"/nonexistent/hc-a\",\"flag\":0");
    const std::string bad = policy("B", "file", "\"file\":\"/nonexistent/hc-b\",\"flag\":1");
    struct Case {
        const char* name;
        std::string rounds;
        int status;
        std::string lastText;
    } cases[] = {
        {"passed", "[[" + ok + "]]", 2, "\npolicy:A\nstatus:OK\n"},
        {"partially passed", "[[" + ok + "," + bad + "]]", 4,
         "\npolicy:A\nstatus:OK\npolicy:B\nstatus:NOTOK\nerror:Required file not found\n"},
        {"failed", "[[" + bad + "]]", 3, "\npolicy:B\nstatus:NOTOK\nerror:Required file not found\n"},
        // The second round's table still holds the first round's policy.
        {"two rounds", "[[" + bad + "],[" + ok + "]]", 4,
         "\npolicy:A\nstatus:OK\npolicy:B\nstatus:NOTOK\nerror:Required file not found\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LabGateway gw;
        ASSERT_TRUE(gw.Start(l(), "hc_preauth", {"hc.rounds=" + c.rounds})) << gw.errors();
        ProbeResult r = runProbe(l(), gw.url(), true);
        EXPECT_EQ(0, r.rc);
        EXPECT_EQ(c.status, r.status) << r.out;
        EXPECT_NE("NULL", r.cookie);
        EXPECT_NE(std::string::npos, r.cookie.find("QSPREAUTH=")) << r.cookie;
        expectChain(gw);
        std::vector<Json> msgs = gw.Records("hc_message");
        ASSERT_FALSE(msgs.empty());
        ASSERT_EQ(1u, msgs[0]["texts"].a.size());
        EXPECT_EQ("policy request", msgs[0]["texts"].a[0].s);
        std::vector<Json> results = gw.Records("hc_result");
        ASSERT_FALSE(results.empty());
        EXPECT_EQ(c.lastText, results.back()["text"].str());
        ASSERT_EQ(1u, gw.Records("hc_end").size());
    }
}

TEST_F(Exchange, RoundsSeeTheHostChange) {
    const std::string need = policy("Need", "file", "\"file\":\"/tmp/hc-appears\",\"flag\":1");
    LabGateway gw;
    ASSERT_TRUE(gw.Start(l(), "hc_preauth",
                         {"hc.rounds=[[" + need + "],[" + need + "]]", "hc.hold_at=[1]", "hc.hold_dir=" + gw.dir()}))
        << gw.errors();
    ProbeResult r;
    std::thread probe([&] { r = runProbe(l(), gw.url(), true); });
    // The gateway holds its second policy message until the file exists.
    bool held = gw.WaitFor("hc_hold");
    if (held) {
        EXPECT_EQ(0, l().runInClient([] { return writeFile("/tmp/hc-appears", "now") ? 0 : 1; }));
        EXPECT_TRUE(writeFile(gw.dir() + "/release-1", ""));
    }
    probe.join();
    ASSERT_TRUE(held);
    EXPECT_EQ(2, r.status) << r.out;
    std::vector<Json> results = gw.Records("hc_result");
    ASSERT_EQ(2u, results.size());
    EXPECT_EQ("\npolicy:Need\nstatus:NOTOK\nerror:Required file not found\n", results[0]["text"].str());
    EXPECT_EQ("\npolicy:Need\nstatus:OK\n", results[1]["text"].str());
    expectChain(gw);
}

TEST_F(Exchange, NoHostCheckPrintsNull) {
    LabGateway gw;
    ASSERT_TRUE(gw.Start(l(), "preauth_noloadhc")) << gw.errors();
    ProbeResult r = runProbe(l(), gw.url(), true);
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ("NULL", r.cookie) << r.out;
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(gw.Records("hc_message").empty());
}

}  // namespace
