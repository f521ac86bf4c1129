// Session services against the test gateway: timers, notices, keep-alive,
// sign-out, realm check, parameter queries and plain requests.
// TIMEOUT: 480
#include <gtest/gtest.h>

#include "tests/qsclient/GatewayPeer.h"

using namespace gwpeer;

namespace {

// Returns the value, or "(none)" when the hash is null or the key is missing.
std::string Param(QSHash* params, const char* key) {
    const char* v = params ? static_cast<const char*>(params->get(key)) : nullptr;
    return v ? v : "(none)";
}

TEST(Services, SessionTimers) {
    ASSERT_TRUE(GatewayPki::Get().ok());
    struct Case {
        const char* name;
        const char* scenario;
        std::vector<std::string> sets;
        bool cookies;
        bool ok;
        int max;
    } cases[] = {
        {"six pieces", "basic", {}, true, true, 36000},
        {"five pieces", "timers_5", {}, true, false, 0},
        {"seven pieces", "timers_7", {}, true, true, 36000},
        {"no timers cookie", "timers_none", {}, true, false, 0},
        {"status 500", "timers_status", {}, true, false, 0},
        {"value without ';'", "timers_nosemicolon", {}, true, true, 36000},
        {"value over 1023", "timers_long", {}, true, true, 36000},
        {"piece not a number", "basic", {"timers.pieces=[1800,\"x\",300,0,0,0]"}, true, false, 0},
        {"empty pieces skipped", "basic", {"timers.pieces=[\"\",1800,\"\",7200,300,1,2,3]"}, true, true, 7200},
        {"no session cookie", "basic", {}, false, false, 0},
    };
    std::vector<std::pair<std::string, std::vector<std::string>>> specs;
    for (const Case& c : cases) {
        std::vector<std::string> sets = c.sets;
        // kPreset is appended to every case's settings.
        sets.push_back(kPreset);
        specs.push_back({c.scenario, sets});
    }
    auto gws = StartAll(specs);
    for (size_t i = 0; i < gws.size(); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(gws[i]->Ready()) << gws[i]->errors();
        TestClient client(gws[i]->url());
        // Session cookies are set only when the case asks for them. Without them the client sends
        // nothing, which is checked below.
        if (c.cookies) client.setCookies(SessionCookies().c_str());
        int max = -1;
        // max starts at -1 and is compared only when success is expected.
        EXPECT_EQ(c.ok, client.getMaxSessionTimeout(max));
        if (c.ok) {
            EXPECT_EQ(c.max, max);
        }
        std::vector<std::string> flat = gws[i]->Flat();
        if (c.cookies)
            EXPECT_EQ("", CheckSent(flat, {std::string("GET =/quve/home/norefr.cgi ~ QSID=") + kQsid + "; path=/; secure"}));
        else
            EXPECT_TRUE(flat.empty());
    }
}

// The "empty pieces skipped" case above gives 7200, the second non-empty piece, which matches the
// max slot of the array used here.
TEST(Services, ReminderArithmetic) {
    // idle 1800, max 3600, lead 300; times relative to now 100000.
    struct Case {
        int first, last, diff;
        TimeoutReminder reminder;
        int seconds;
    } cases[] = {
        {100000 - 3270, 100000, 0, REM_NO_TIMEOUT, 30},      // elapsed + 30 == max - lead: no warning yet
        {100000 - 3271, 100000, 0, REM_MAX_TIMEOUT, 329},    // one second later
        {100000 - 3171, 100000, 100, REM_MAX_TIMEOUT, 329},  // the gateway's clock runs 100 s ahead
        {100000, 100000 - 1470, 0, REM_NO_TIMEOUT, 30},      // idle + 30 == idle time-out - lead
        {100000, 100000 - 1471, 0, REM_IDLE_TIMEOUT, 329},
        {100000 - 100, 100000 - 50, 0, REM_NO_TIMEOUT, 1450},
    };
    for (const Case& c : cases) {
        // The array holds, in this order: idle time-out, max time-out, warning lead, session start
        // time, last activity time, and the gateway clock offset.
        int t[6] = {1800, 3600, 300, c.first, c.last, c.diff};
        TimeoutReminder r = REM_IDLE_TIMEOUT;
        int s = -1;
        // Tracing the cases: elapsed is now - first + diff. Case three gives 3171 + 100 = 3271,
        // the same as case two. Case six has 3600 - 300 - 100 = 3200 seconds until the max warning
        // and 1800 - 300 - 50 = 1450 until the idle warning, so the smaller value, 1450, is
        // reported with no warning. Once a warning is due, seconds is the time left to the
        // time-out itself, such as 3600 - 3271 = 329.
        QSClient::computeReminder(t, 100000, r, s);
        EXPECT_EQ(c.reminder, r) << c.first << " " << c.last;
        EXPECT_EQ(c.seconds, s) << c.first << " " << c.last;
    }
}

TEST(Services, ReminderFromGateway) {
    ASSERT_TRUE(GatewayPki::Get().ok());
    auto specs = std::vector<std::pair<std::string, std::vector<std::string>>>{
        {"basic", {kPreset, "timers.first_ago=36000"}},
        {"basic", {kPreset, "timers.last_ago=1700"}},
        {"basic", {kPreset}},
    };
    auto gws = StartAll(specs);
    // A session started 36000 s ago has reached its max time-out. One idle for 1700 s is past 1800
    // - 300, so the idle warning is due. A fresh session needs neither.
    const TimeoutReminder want[] = {REM_MAX_TIMEOUT, REM_IDLE_TIMEOUT, REM_NO_TIMEOUT};
    for (size_t i = 0; i < gws.size(); i++) {
        ASSERT_TRUE(gws[i]->Ready()) << gws[i]->errors();
        TestClient client(gws[i]->url());
        client.setCookies(SessionCookies().c_str());
        TimeoutReminder r = REM_NO_TIMEOUT;
        int s = 0;
        EXPECT_TRUE(client.getReminderTime(r, s));
        EXPECT_EQ(want[i], r) << i;
        // Time-outs of 36000 s and 1800 s with a lead of 300 s: the next
        // warning of a fresh session is due in 1500 s, a little less by now.
        if (i == 2) {
            EXPECT_NEAR(1500, s, 60);
        }
    }
}

TEST(Services, KeepAliveNoticesAndSignOut) {
    ASSERT_TRUE(GatewayPki::Get().ok());
    auto gw = Started("basic");
    TestClient client(gw->url());
    client.setCookies(SessionCookies().c_str());
    EXPECT_TRUE(client.refreshOXASession());
    EXPECT_TRUE(client.sendSessionStatus(AM_ZR, SESSION_START));
    EXPECT_TRUE(client.sendSessionStatus(AM_TOVK, SESSION_STOP));
    // Values outside both enums are sent as type=UNKNOWN and action=UNKNOWN instead of being
    // refused.
    EXPECT_TRUE(client.sendSessionStatus(AccessMethod(7), SessionStatus(9)));
    // where starts as "x" so that the test can see logout write the Location into it.
    char where[512] = "x";
    EXPECT_TRUE(client.logoutOXASession(where, sizeof(where)));
    EXPECT_STREQ("/quve-na/auth/url_default/welcome.cgi", where);
    std::string cookie = std::string(" ~ QSID=") + kQsid;
    EXPECT_EQ("", CheckSent(gw->Flat(), {"GET =/quve/home/space.gif" + cookie,
                                         "GET =/quve/home/norefr.cgi?type=ZR&action=start" + cookie,
                                         "GET =/quve/home/norefr.cgi?type=TOVK&action=stop",
                                         "GET =/quve/home/norefr.cgi?type=UNKNOWN&action=UNKNOWN",
                                         "GET =/quve-na/auth/logout.cgi" + cookie}));
    std::vector<Json> recs = gw->Records();
    ASSERT_FALSE(recs.empty());
    EXPECT_TRUE(recs.back()["notes"]["signed_out"].b);
    // recs[0] is the space.gif keep-alive, the first request sent.
    EXPECT_EQ(200.0, recs[0]["status"].n);  // the keep-alive was answered for a valid session

    // Without a session cookie nothing is sent.
    TestClient bare(gw->url());
    // Without session cookies all three calls return false before any request, so the record count
    // stays the same.
    size_t n = gw->Records().size();
    EXPECT_FALSE(bare.refreshOXASession());
    EXPECT_FALSE(bare.sendSessionStatus(AM_ZR, SESSION_START));
    EXPECT_FALSE(bare.logoutOXASession(nullptr, 0));
    EXPECT_EQ(n, gw->Records().size());
}

TEST(Services, SignOutLooksAtTheStatus) {
    ASSERT_TRUE(GatewayPki::Get().ok());
    auto specs = std::vector<std::pair<std::string, std::vector<std::string>>>{
        {"basic", {kPreset, "faults=[{\"path\": \"/quve-na/auth/logout.cgi\", \"action\": \"status\", \"status\": 500}]"}},
        {"basic", {kPreset, "logout.location=/a/very/long/location/for/a/small/buffer"}},
    };
    auto gws = StartAll(specs);
    ASSERT_TRUE(gws[0]->Ready() && gws[1]->Ready());
    TestClient failing(gws[0]->url());
    failing.setCookies(SessionCookies().c_str());
    // A 500 answer to logout.cgi makes sign-out fail whether or not a buffer is given.
    EXPECT_FALSE(failing.logoutOXASession(nullptr, 0));
    char where[512];
    EXPECT_FALSE(failing.logoutOXASession(where, sizeof(where)));
    TestClient small(gws[1]->url());
    small.setCookies(SessionCookies().c_str());
    char tiny[8];
    // A Location longer than the 8-byte buffer also makes sign-out fail.
    EXPECT_FALSE(small.logoutOXASession(tiny, sizeof(tiny)));
}

TEST(Services, CheckRealm) {
    ASSERT_TRUE(GatewayPki::Get().ok());
    auto specs = std::vector<std::pair<std::string, std::vector<std::string>>>{
        {"realms_list", {}},
        {"basic", {"checkrealms.status=500"}},
        {"basic", {"checkrealms.count=\"three\""}},
    };
    auto gws = StartAll(specs);
    for (auto& g : gws) ASSERT_TRUE(g->Ready()) << g->errors();
    TestClient client(gws[0]->url());
    int count = -1;
    // The URL is percent-encoded with lower-case hex, and a space becomes %20.
    EXPECT_EQ(0, client.checkRealm("https://gw/x y", &count));
    EXPECT_EQ(3, count);
    EXPECT_EQ("", CheckSent(gws[0]->Flat(), {"GET =/quve-na/ep/checkrealms.cgi?url=https%3a%2f%2fgw%2fx%20y"}));
    // An empty or null URL is refused with QSCLIENT_E_PARAMETER.
    EXPECT_EQ(QSCLIENT_E_PARAMETER, client.checkRealm("", &count));
    EXPECT_EQ(QSCLIENT_E_PARAMETER, client.checkRealm(nullptr, &count));
    TestClient bad(gws[1]->url());
    // A 500 status and a count that is not a number both give QSCLIENT_E_UNEXPECTED.
    EXPECT_EQ(QSCLIENT_E_UNEXPECTED, bad.checkRealm("https://gw/", &count));
    TestClient word(gws[2]->url());
    EXPECT_EQ(QSCLIENT_E_UNEXPECTED, word.checkRealm("https://gw/", &count));
}

TEST(Services, Parameters) {
    ASSERT_TRUE(GatewayPki::Get().ok());
    auto gw = Started("basic", {"am_params.apps={\"my app\": [[\"Alpha\", \"1\"], [\"Parameter7\", \"a=b;c=d=e;bare\"], "
                                "[\"Alpha\", \"2\"]]}"});
    TestClient client(gw->url());
    client.setCookies(SessionCookies().c_str());
    QSHash* params = nullptr;
    ASSERT_EQ(0, client.queryParameters("ZR", &params));
    EXPECT_EQ("5.0", Param(params, "Version"));
    EXPECT_EQ("3600", Param(params, "SessionTimeout"));
    EXPECT_EQ("10.9.0.53", Param(params, "dns"));
    EXPECT_EQ("1400", Param(params, "mtu"));
    EXPECT_EQ("on", Param(params, "split"));
    EXPECT_EQ("(none)", Param(params, "Parameter0"));
    // For "my app" the later of the two Alpha entries wins ("2"). The Parameter7 value is split at
    // ';' into pairs and each pair at its first '=', so c gets "d=e". Version is absent here,
    // which shows the second query does not keep the first answer's keys.
    ASSERT_EQ(0, client.queryParameters("my app", &params));
    EXPECT_EQ("2", Param(params, "Alpha"));
    EXPECT_EQ("b", Param(params, "a"));
    EXPECT_EQ("d=e", Param(params, "c"));
    EXPECT_EQ("(none)", Param(params, "Version"));
    EXPECT_EQ("", CheckSent(gw->Flat(), {"GET =/quve/home/am_params.cgi?am=ZR", "GET =/quve/home/am_params.cgi?am=my%20app"}));

    TestClient bare(gw->url());
    // Without session cookies the query fails with QSCLIENT_E_CONNECTION, and a null application
    // name with QSCLIENT_E_PARAMETER.
    EXPECT_EQ(QSCLIENT_E_CONNECTION, bare.queryParameters("ZR", &params));
    EXPECT_EQ(QSCLIENT_E_PARAMETER, bare.queryParameters(nullptr, &params));
}

TEST(Services, ApplicationLaunchParameters) {
    ASSERT_TRUE(GatewayPki::Get().ok());
    auto specs = std::vector<std::pair<std::string, std::vector<std::string>>>{
        {"basic", {kPreset, "loop.limit=3"}},
        {"basic", {kPreset, "loop.limit=null"}},
    };
    auto gws = StartAll(specs);
    for (auto& g : gws) ASSERT_TRUE(g->Ready()) << g->errors();
    TestClient client(gws[0]->url());
    client.setCookies(SessionCookies().c_str());
    QSHash* params = nullptr;
    ASSERT_EQ(0, client.queryAppLaunchParams("app", "/quve/loop/0", "gw.example", &params));
    EXPECT_EQ("https://gw.example", Param(params, "host"));
    EXPECT_EQ("https://gw.example/quve/loop/3", Param(params, "Url"));
    EXPECT_EQ(std::string("QSID=") + kQsid, Param(params, "Cookies"));
    EXPECT_EQ("5.0", Param(params, "Version"));
    EXPECT_EQ(4u, gws[0]->Flat().size());

    TestClient endless(gws[1]->url());
    endless.setCookies(SessionCookies().c_str());
    // Without a limit the redirects never end, and the client gives up after five requests with
    // QSCLIENT_E_CONNECTION.
    EXPECT_EQ(QSCLIENT_E_CONNECTION, endless.queryAppLaunchParams("app", "/quve/loop/0", "gw", &params));
    EXPECT_EQ(5u, gws[1]->Flat().size());
    // A null output pointer is refused with QSCLIENT_E_PARAMETER.
    EXPECT_EQ(QSCLIENT_E_PARAMETER, endless.queryAppLaunchParams("app", "/x", "gw", nullptr));
}

TEST(Services, PlainGetAndPost) {
    ASSERT_TRUE(GatewayPki::Get().ok());
    // tnc.replies gives the answers to successive POSTs in order, and the first answer also sets
    // the QSPREAUTH cookie.
    auto gw = Started("basic", {"tnc.replies=[\"connId=1\\n\\n\", \"second\"]", "tnc.set_preauth=tok42"});
    TestClient client(gw->url());
    client.setCookies(SessionCookies().c_str());
    QSStr body;
    EXPECT_EQ(0, client.getResponse("/quve/home/index.cgi", body));
    EXPECT_NE(nullptr, strstr(body.c_str(), "Home"));
    // A path the gateway does not serve gives QSCLIENT_E_FEATURE_DISABLED, and a null path gives
    // QSCLIENT_E_PARAMETER.
    EXPECT_EQ(QSCLIENT_E_FEATURE_DISABLED, client.getResponse("/nothing/here", body));
    EXPECT_EQ(QSCLIENT_E_PARAMETER, client.getResponse(nullptr, body));

    QSStr reply;
    EXPECT_EQ(0, client.getPostResponse("/quve-na/hc/tnchcupdate.cgi", QSStr("a=1&b=2"), reply));
    EXPECT_STREQ("connId=1\n\n", reply.c_str());
    // The cookie set by the first POST joins the jar, and the session's QSID stays.
    EXPECT_EQ("tok42", CookieValue(client.getCookies(), "QSPREAUTH"));
    EXPECT_EQ(kQsid, CookieValue(client.getCookies(), "QSID"));
    EXPECT_EQ(0, client.getPostResponse("/quve-na/hc/tnchcupdate.cgi", QSStr("c=3"), reply));
    EXPECT_STREQ("second", reply.c_str());

    // One connection carries them all, with the session's cookies.
    std::vector<Json> recs = gw->Records();
    // Four requests are expected: two GETs and two POSTs, all with the same connection number. The
    // second POST carries the new QSPREAUTH cookie.
    ASSERT_EQ(4u, recs.size());
    for (const Json& r : recs) EXPECT_EQ(recs[0]["conn"].n, r["conn"].n);
    EXPECT_EQ("", CheckSent(gw->Flat(), {"POST =/quve-na/hc/tnchcupdate.cgi ~ \na=1&b=2\n",
                                         "POST =/quve-na/hc/tnchcupdate.cgi ~ QSPREAUTH=tok42 ~ \nc=3\n"}));
}

}  // namespace
