// The program's host-check role (-t) against the test gateway in the lab's
// client: the two output lines exactly, pre- and post-sign-in checks, a
// failed verdict, cookies from standard input carried byte for byte and
// never run, and the plug-in client of the command line (checks inside a
// whole sign-in, cache cleaner only).
// TIMEOUT: 900
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kyvel_linux/kyvelsvc/ZR_QSClient.h"
#include "tests/hostchecker/HcExchange.h"

using namespace hctest;
using gwpeer::Json;

namespace {

std::string svcProgram() { return std::string(KYVEL_BINARY_DIR) + "/kyvel_linux/kyvelsvc/kyvelsvc"; }

std::vector<int> g_statuses;
void recordStatus(int s) { g_statuses.push_back(s); }

class HostCheckChild : public ::testing::Test {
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

    // The program with its cookie text on standard input (-Q -).
    ProbeResult runWithStdin(const std::string& url, bool preAuth, const std::string& cookieFile) {
        ProbeResult r;
        r.rc = l().exec("client",
                        {"/bin/bash", "-c", "exec \"$0\" -t -U \"$1\" -T \"$2\" -Q - < \"$3\"", svcProgram(), url,
                         preAuth ? "1" : "0", cookieFile},
                        &r.out, 300);
        size_t s = r.out.find("\n compliance_status: ");
        if (r.out.compare(0, 8, "cookie: ") == 0 && s != std::string::npos) {
            r.cookie = r.out.substr(8, s - 8);
            r.status = atoi(r.out.c_str() + s + 21);
        }
        return r;
    }
    static ProbeResult runArg(lab::Lab& l, const std::string& url, bool preAuth, const std::string& cookies) {
        ProbeResult r;
        r.rc = l.exec("client", {svcProgram(), "-t", "-U", url, "-T", preAuth ? "1" : "0", "-Q", cookies}, &r.out,
                      300);
        size_t s = r.out.find("\n compliance_status: ");
        if (r.out.compare(0, 8, "cookie: ") == 0 && s != std::string::npos) {
            r.cookie = r.out.substr(8, s - 8);
            r.status = atoi(r.out.c_str() + s + 21);
        }
        return r;
    }

    static lab::Lab* s_lab;
};
lab::Lab* HostCheckChild::s_lab = nullptr;

// Standard output holds the two lines and nothing else.
bool twoLines(const std::string& out) {
    const std::string second = "\n compliance_status: ";
    size_t s = out.find(second);
    return out.compare(0, 8, "cookie: ") == 0 && s != std::string::npos && out.find('\n') == s &&
           out.size() == s + second.size() + 2 && out[s + second.size()] >= '0' && out[s + second.size()] <= '4' &&
           out.back() == '\n';
}

TEST_F(HostCheckChild, TwoLinesForEachRoad) {
    const std::string bad = "{\"policy\":\"B\",\"provider\":\"file\",\"file\":\"/nonexistent/hc-b\",\"flag\":1}";
    struct Case {
        const char* name;
        const char* scenario;
        std::vector<std::string> sets;
        bool preAuth;
        bool session;
        int status;
        size_t exchanges;
    } cases[] = {
        {"before sign-in, passed", "hc_preauth", {}, true, false, 2, 1},
        {"before sign-in, NOTOK", "hc_preauth", {"hc.rounds=[[" + bad + "]]"}, true, false, 3, 1},
        {"after sign-in", "hc_postauth", {gwpeer::kPreset}, false, true, 2, 1},
        {"no check asked", "preauth_noloadhc", {}, true, false, 0, 0},
        // The gateway's first answer a remediation of which nothing could be done.
        {"remediation failed", "hc_remediate", {"hc.fault=endless_remediate", "hc.remediate=DELETE=/<%HC_UNSET%>/x"},
         true, false, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LabGateway gw;
        ASSERT_TRUE(gw.Start(l(), c.scenario, c.sets)) << gw.errors();
        ProbeResult r = runArg(l(), gw.url(), c.preAuth, c.session ? gwpeer::SessionCookies() : "");
        EXPECT_EQ(0, r.rc);
        EXPECT_TRUE(twoLines(r.out)) << r.out;
        EXPECT_EQ(c.status, r.status) << r.out;
        EXPECT_EQ(c.exchanges, gw.Records("hc_end").size());
        if (c.status == 0) {
            EXPECT_EQ("cookie: NULL\n compliance_status: 0\n", r.out);
        } else {
            EXPECT_NE(std::string::npos, r.cookie.find(c.session ? "QSID=" : "QSPREAUTH=")) << r.cookie;
        }
        if (!c.preAuth) {
            // Only the check's part of the sign-in ran.
            for (const Json& req : gw.Records("request"))
                EXPECT_EQ("/quve-na/hc/tnchcupdate.cgi", req["path"].str());
        }
    }
}

TEST_F(HostCheckChild, MissingOptionsSayTheyAreMissing) {
    std::string out;
    EXPECT_EQ(0, l().exec("client", {svcProgram(), "-t", "-U", "https://127.0.0.1:1/", "-T", "1"}, &out, 60));
    EXPECT_EQ("Required options in hc_mode are missing. ", out);
}

// Shell syntax in a cookie is text: it reaches the gateway and the output
// unchanged, and nothing runs it.
TEST_F(HostCheckChild, CookieFromStandardInputIsInert) {
    // The client has its own /tmp: the files are made and looked at there.
    const std::string dir = "/tmp/kyvel-hcchild-" + std::to_string(getpid());
    const std::string m1 = dir + "/m1", m2 = dir + "/m2", m3 = dir + "/m3";
    const std::string value = "a$(touch " + m1 + ")b`touch " + m2 + "`c\"d'e|touch " + m3 + "&";
    const std::string cookieText = "OTHER=" + value + "; " + gwpeer::SessionCookies();
    const std::string file = dir + "/cookies";
    ASSERT_EQ(0, l().runInClient([&] {
        if (mkdir(dir.c_str(), 0700) != 0) return 1;
        testpeers::WriteFile(file, cookieText + "\n");
        return 0;
    }));
    LabGateway gw;
    ASSERT_TRUE(gw.Start(l(), "hc_postauth", {gwpeer::kPreset})) << gw.errors();
    ProbeResult r = runWithStdin(gw.url(), false, file);
    EXPECT_EQ(0, r.rc);
    EXPECT_TRUE(twoLines(r.out)) << r.out;
    EXPECT_EQ(2, r.status);
    EXPECT_NE(std::string::npos, r.cookie.find(value)) << r.cookie;
    std::vector<Json> reqs = gw.Records("request");
    ASSERT_FALSE(reqs.empty());
    for (const Json& req : reqs) EXPECT_EQ(value, req["cookies"]["OTHER"].str());
    // A line break inside the text would start another header: refused.
    const std::string broken = dir + "/broken";
    ASSERT_EQ(0, l().runInClient([&] {
        testpeers::WriteFile(broken, "OTHER=a\r\nX-Other: 1; " + gwpeer::SessionCookies() + "\n");
        return 0;
    }));
    LabGateway gw2;
    ASSERT_TRUE(gw2.Start(l(), "hc_postauth", {gwpeer::kPreset})) << gw2.errors();
    ProbeResult b = runWithStdin(gw2.url(), false, broken);
    EXPECT_EQ(0, b.rc);
    EXPECT_EQ("cookie: NULL\n compliance_status: 0\n", b.out);
    EXPECT_TRUE(gw2.Records("request").empty());
    EXPECT_EQ(0, l().runInClient([&] {
        unlink(broken.c_str());
        struct stat st;
        for (const std::string& m : {m1, m2, m3}) EXPECT_NE(0, lstat(m.c_str(), &st)) << m;
        unlink(file.c_str());
        rmdir(dir.c_str());
        return 0;
    }));
}

// The command line's client: the sign-in goes on after each check and the
// status callback sees each check start and end; a cache-cleaner request
// alone runs nothing.
TEST_F(HostCheckChild, CommandLinePlugInClient) {
    struct Case {
        const char* name;
        const char* scenario;
        std::vector<std::string> sets;
        std::vector<int> statuses;
        size_t exchanges;
    } cases[] = {
        {"both checks", "hc_preauth", {"login.result=postauth"}, {1, 2, 1, 2}, 2},
        {"cache cleaner only", "preauth_noloadhc", {}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LabGateway gw;
        ASSERT_TRUE(gw.Start(l(), c.scenario, c.sets)) << gw.errors();
        std::string url = gw.url();
        std::vector<int> want = c.statuses;
        EXPECT_EQ(0, l().runInClient(
                         [&] {
                             g_statuses.clear();
                             ZR_QSClient client(url.c_str(), true, recordStatus);
                             EXPECT_EQ(0, client.authenticate("alice", "secret", "Users", nullptr, false));
                             EXPECT_EQ(want, g_statuses);
                             EXPECT_EQ(nullptr, client.getUiCookie());
                             return 0;
                         },
                         300));
        EXPECT_EQ(c.exchanges, gw.Records("hc_end").size());
    }
}

}  // namespace
