// The whole road of a user in the real kyvelUi under Xvfb in the lab: the main
// page starts a connection; the test gateway (in the gateway's namespace)
// asks for a host check before and after the credentials, each run by the
// installed kyvelsvc as the program's host-check child; the credentials are
// typed through XTEST; the session starts the installed service, whose tunnel
// carries a ping; then "UploadLogs" and "Disconnect" from the page, each seen
// in the gateway's record, and the tunnel gone. Screenshots of every stage.
// TIMEOUT: 900
#include <gtest/gtest.h>

#include "tests/gui/GuiGateway.h"
#include "tests/gui/GuiLab.h"
#include "tests/kyvelsvc/SvcLab.h"

namespace {

using guilab::Record;
using guilab::Recorder;

const int kDisplay = 9;
const char kInstall[] = "/usr/local/kyvel/";

std::vector<std::string> uiEnv() { return guigw::uiEnv(kDisplay); }
using guigw::msg;


double nowReal() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

lab::Lab* g_lab = nullptr;
svctest::LabGateway* g_gateway = nullptr;
std::string g_work;
// The program's log in the desktop user's home.
std::string g_log;

// The gateway's record, read as it grows.
class GatewayRecord {
public:
    explicit GatewayRecord(std::string path) : m_path(std::move(path)) {}
    ~GatewayRecord() {
        for (json_t* o : m_all) json_decref(o);
    }
    // The first record from `from` on that matches (its index), waiting for it.
    long waitFor(size_t from, const std::function<bool(json_t*)>& match, int seconds = 90) {
        double end = nowReal() + seconds;
        for (;;) {
            load();
            for (size_t i = from; i < m_all.size(); ++i)
                if (match(m_all[i])) return (long)i;
            if (nowReal() > end) return -1;
            usleep(20000);
        }
    }
    json_t* at(long i) { return i >= 0 && (size_t)i < m_all.size() ? m_all[i] : nullptr; }
    size_t size() {
        load();
        return m_all.size();
    }

private:
    void load() {
        std::string text = svctest::readFile(m_path);
        size_t pos = m_consumed;
        for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
            json_error_t e;
            json_t* o = json_loadb(text.data() + pos, nl - pos, 0, &e);
            m_all.push_back(o ? o : json_object());
        }
        m_consumed = pos;
    }
    std::string m_path;
    size_t m_consumed = 0;
    std::vector<json_t*> m_all;
};

std::string str(json_t* o, const char* key) {
    const char* s = json_string_value(json_object_get(o, key));
    return s ? s : "";
}
std::string note(json_t* o, const char* key) { return str(json_object_get(o, "notes"), key); }

bool isRequest(json_t* o, const char* method, const char* pathPart) {
    return str(o, "kind") == "request" && str(o, "method") == method &&
           str(o, "path").find(pathPart) != std::string::npos;
}
std::string cookieHeader(json_t* o) {
    size_t i;
    json_t* h;
    json_array_foreach(json_object_get(o, "headers"), i, h) {
        const char* k = json_string_value(json_array_get(h, 0));
        const char* v = json_string_value(json_array_get(h, 1));
        if (k && v && strcasecmp(k, "Cookie") == 0) return v;
    }
    return "";
}

void xdo(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    guilab::Proc p;
    p.start(argv, uiEnv(), false);
    p.wait();
}

bool ping() {
    std::string out;
    return lab::runCapture({"/bin/ping", "-c", "3", "-i", "0.3", "-w", "20", "-q", lab::Lab::kInnerHost}, &out, 30) ==
           0;
}

// The client's tun devices, one line each.
std::string tunDevices() {
    std::string out;
    lab::runCapture({"/sbin/ip", "-o", "link", "show", "type", "tun"}, &out, 30);
    return out;
}

using guilab::countOf;

#define REQUIRE_GE0(x)                             \
    do {                                           \
        if ((x) < 0) {                             \
            ADD_FAILURE() << #x << " never came";  \
            return 1;                              \
        }                                          \
    } while (0)

// The user's name and password typed into the gateway's sign-in form.
void typeCredentials() {
    xdo({"key", "--delay", "100", "Tab"});
    xdo({"type", "--delay", "30", "alice"});
    xdo({"key", "Tab"});
    xdo({"type", "--delay", "30", "secret"});
}

using guigw::addAndSelect;
using guilab::mainPageState;
using guilab::shotOf;

// The page's status box for a connection, asked now; "" when no answer.
std::string statusOf(Recorder& rec, const std::string& name, const std::string& url) {
    size_t m = rec.all.size();
    rec.post("kyvelUi", msg({{"command", "ShowCollapseScreen"}, {"connName", name}, {"baseUrl", url},
                             {"connNum", "probe"}}));
    long c = rec.waitFor(m, [](const Record& r) { return r.fn == "AddCollapseData" && r.arg(2) == "probe"; });
    return c < 0 ? "" : rec.all[c].arg(0);
}

// The screenshot once the gateway's sign-in form (a report from `from` on)
// says it shows the fields so filled.
bool gatewayShot(GatewayRecord& gw, size_t from, const char* pathPart, const std::string& fields,
                 const std::string& shot) {
    long r = gw.waitFor(from, [&](json_t* o) { return guigw::pageShows(o, pathPart, "Sign In", fields); });
    EXPECT_GE(r, 0) << shot << ": the sign-in form never showed " << fields;
    if (r < 0) return false;
    EXPECT_GT(guilab::screenshot(kDisplay, shot), 8) << shot;
    return true;
}

// The page's Connect button and the user's credentials in the sign-in
// window; the session the starter page signed in, or "". Until its own
// tunnel runs, the new connection is shown signing in, whatever tunnel
// still runs.
std::string signIn(Recorder& rec, GatewayRecord& gw, const std::string& name, const std::string& url,
                   const std::string& shot) {
    size_t g0 = gw.size();
    rec.runJs("kyvelUi", "document.getElementById('connect').click()");
    if (gw.waitFor(g0, [](json_t* o) { return note(o, "browser") == "signin-form"; }) < 0) return "";
    if (!gatewayShot(gw, g0, "welcome.cgi", "username=0,password=0", shot)) return "";
    EXPECT_EQ("Signing in", statusOf(rec, name, url)) << name << " before its sign-in ended";
    typeCredentials();
    xdo({"key", "Return"});
    long starter = gw.waitFor(g0, [](json_t* o) { return isRequest(o, "POST", "starter0.cgi"); });
    return starter < 0 ? "" : note(gw.at(starter), "qsid");
}

// The page's Details button, clicked through XTEST (pages open windows only
// on a user's click): the details page must reach the program and show the
// connection. Closes the page afterwards.
bool detailsShow(Recorder& rec, const std::string& name, const std::string& shot) {
    size_t m = rec.all.size();
    rec.runJs("kyvelUi", "document.getElementById('details').style.cssText = 'position:fixed;left:0;top:0;"
                         "width:100%;height:100%;z-index:99';"
                         "fetch('http://127.0.0.1:" + std::to_string(rec.port) +
                             "/rec', {method: 'POST', body: JSON.stringify({page: 'kyvelUi', fn: 'details-ready', "
                             "args: []})});");
    if (rec.waitFn(m, "kyvelUi", "details-ready") < 0) return false;
    // She sees the button where it now is before she clicks.
    guilab::waitStill(rec);
    xdo({"mousemove", "512", "384", "click", "1"});
    long d = rec.waitFor(m, [&](const Record& r) {
        return r.page == "advancedConnDetails" && r.fn == "setAdvancedConnDetails" && r.arg(1) == name;
    });
    // Only once the click has opened the page: on a busy machine the page
    // may handle this before the click arrives.
    rec.runJs("kyvelUi", "document.getElementById('details').style.cssText = ''");
    EXPECT_GE(d, 0) << "no details for " << name;
    if (d < 0) return false;
    EXPECT_EQ("1", rec.all[d].args[0]) << name << " is not shown connected";
    // The session's own time-out, asked with its own cookies.
    EXPECT_GT(atol(rec.all[d].args[8].c_str()), 0) << name;
    // The screenshot once the filled table has been painted.
    shotOf(rec, kDisplay, "advancedConnDetails",
           "'rows=' + document.querySelectorAll('#details tr').length + '; ' +"
           " Array.prototype.slice.call(document.querySelectorAll('#details tr'), 0, 2).map(function (r) {"
           " return r.children[0].textContent + '=' + r.children[1].textContent; }).join('; ')",
           "rows=9; Connection=" + name + "; Status=Connected", shot);
    rec.runJs("advancedConnDetails", "window.close()");
    return rec.all[d].args[0] == "1";
}

// Keeps the program's log beside the screenshots, however the walk ends.
struct KeepLog {
    ~KeepLog() { svctest::writeFile(guilab::artefactDir() + "/walk-kyvelsvc.log", svctest::readFile(g_log)); }
};

int walk() {
    KeepLog keep;
    mkdir("/tmp/xdg", 0700);
    if (!svctest::installProgram()) {
        ADD_FAILURE() << "install failed";
        return 1;
    }
    g_log = guilab::DesktopSession::logOf(guilab::desktopUser());
    unlink(g_log.c_str());
    GatewayRecord gw(g_work + "/gateway.jsonl");
    Recorder rec;
    EXPECT_TRUE(rec.start(std::string(KYVEL_SOURCE_DIR) + "/tests/gui/recorder.py"));
    if (rec.port <= 0) return 1;
    guilab::installPages(kInstall, rec.port);
    guilab::Proc x;
    EXPECT_TRUE(guilab::startXvfb(x, kDisplay));
    // The user starts the program in her session; it starts the installed
    // set-user-id service itself.
    guilab::DesktopSession session;
    EXPECT_TRUE(session.start(guilab::desktopUser()));
    guilab::Proc ui;
    std::string uiOut = guilab::artefactDir() + "/kyvelUi-walk.out";
    unlink(uiOut.c_str());
    EXPECT_TRUE(ui.start(session.as({guigw::program()}), session.env(kDisplay), false, uiOut));
    REQUIRE_GE0(rec.waitFn(0, "kyvelUi", "loaded"));

    // The user adds the gateway in the editor; the main page lists and
    // selects it, so its status box follows the connection.
    const std::string url = "https://lab-gateway/";
    REQUIRE_GE0(addAndSelect(rec, "lab", url) ? 0 : -1);
    shotOf(rec, kDisplay, "kyvelUi", guilab::kMainPageState, mainPageState("lab", "Disconnected"), "walk-01-main");

    // The page's own Connect button starts the connection.
    size_t g0 = gw.size();
    double t0 = nowReal();
    rec.runJs("kyvelUi", "document.getElementById('connect').click()");

    // Before the credentials: the checking page, the child's exchange, then
    // the sign-in form.
    long checking = gw.waitFor(g0, [](json_t* o) { return note(o, "check") == "preauth"; });
    REQUIRE_GE0(checking);
    double tFirst = json_number_value(json_object_get(gw.at(checking), "time"));
    // (The checking page itself is never drawn: the program's main loop
    // waits for the host-check child.)
    long preEnd = gw.waitFor(g0, [](json_t* o) { return str(o, "kind") == "hc_end"; });
    REQUIRE_GE0(preEnd);
    EXPECT_EQ("passed", str(gw.at(preEnd), "verdict"));
    long form = gw.waitFor(g0, [](json_t* o) { return note(o, "browser") == "signin-form"; });
    REQUIRE_GE0(form);
    double tForm = json_number_value(json_object_get(gw.at(form), "time"));
    gatewayShot(gw, g0, "welcome.cgi", "username=0,password=0", "walk-02-signin");
    double tDrawn = nowReal();
    // The view's requests and the child's carry the program's agent text.
    for (const char* path : {"welcome.cgi", "hcupdate.cgi"}) {
        long r = gw.waitFor(g0, [&](json_t* o) { return isRequest(o, "GET", path); });
        REQUIRE_GE0(r);
        char* h = json_dumps(json_object_get(gw.at(r), "headers"), JSON_COMPACT);
        EXPECT_NE(nullptr, strstr(h, "QSClient; KyvelLinux")) << path << " " << h;
        free(h);
    }

    // Credentials through XTEST; the gateway answers them with the post-auth check.
    typeCredentials();
    gatewayShot(gw, g0, "welcome.cgi", "username=5,password=6", "walk-03-credentials");
    xdo({"key", "Return"});
    long login = gw.waitFor(form, [](json_t* o) { return isRequest(o, "POST", "login.cgi"); });
    REQUIRE_GE0(login);
    EXPECT_EQ("alice", note(gw.at(login), "user"));
    EXPECT_EQ("postauth", note(gw.at(login), "result"));
    long postEnd = gw.waitFor(login, [](json_t* o) { return str(o, "kind") == "hc_end"; });
    REQUIRE_GE0(postEnd);
    EXPECT_EQ("passed", str(gw.at(postEnd), "verdict"));
    long movedOn = gw.waitFor(login, [](json_t* o) { return note(o, "browser") == "moved-on"; });
    REQUIRE_GE0(movedOn);

    // The starter page posts itself; the first request with the session
    // starts the tunnel, and the sign-in window goes away.
    long starter = gw.waitFor(movedOn, [](json_t* o) { return isRequest(o, "POST", "starter0.cgi"); });
    REQUIRE_GE0(starter);
    EXPECT_EQ(302, json_integer_value(json_object_get(gw.at(starter), "status")));
    EXPECT_FALSE(note(gw.at(starter), "qsid").empty()) << "the starter form did not sign in";
    long firstQsid = gw.waitFor(movedOn, [](json_t* o) {
        return str(o, "kind") == "request" && cookieHeader(o).find("QSID=") != std::string::npos;
    });
    REQUIRE_GE0(firstQsid);
    // Each check ran once, as its own exchange.
    size_t ends = 0;
    for (size_t i = g0; i < gw.size(); ++i) ends += str(gw.at((long)i), "kind") == "hc_end";
    EXPECT_EQ(2u, ends);
    EXPECT_EQ(1, json_integer_value(json_object_get(gw.at(preEnd), "exchange")));
    EXPECT_EQ(2, json_integer_value(json_object_get(gw.at(postEnd), "exchange")));
    double tQsid = json_number_value(json_object_get(gw.at(firstQsid), "time"));
    double tConnect = 0;
    for (double end = nowReal() + 90; nowReal() < end; usleep(10000)) {
        if (svctest::readFile(g_log).find("oxa_host = lab-gateway") != std::string::npos) {
            tConnect = nowReal();
            break;
        }
    }
    EXPECT_GT(tConnect, 0) << "the service never got CONNECT";
    EXPECT_EQ(1, guigw::waitVisibleWindows(kDisplay, 1));
    // The program runs as the user; the service it started is the installed
    // set-user-id one, with her real id.
    EXPECT_EQ((long)session.user.uid, svctest::procIds(ui.pid).at(0));
    {
        std::string pids;
        lab::runCapture({"/usr/bin/pidof", "kyvelsvc"}, &pids, 30);
        EXPECT_EQ(std::string::npos, pids.find(' ')) << "more than one service: " << pids;
        EXPECT_SETUID_ROOT(atoi(pids.c_str()), session.user);
    }

    printf("startVpn to first gateway page served: %.3f s\n", tFirst - t0);
    printf("startVpn to sign-in page served (after the pre-auth check): %.3f s, drawn: %.3f s (goal 2 s)\n",
           tForm - t0, tDrawn - t0);
    printf("first QSID request to CONNECT at the service: %.3f s (goal 1 s)\n", tConnect - tQsid);
    fflush(stdout);

    // The tunnel carries a ping; the page shows it connected.
    long seen = -1;
    for (double end = nowReal() + 90; seen < 0 && nowReal() < end;) {
        size_t m = rec.all.size();
        rec.post("kyvelUi", msg({{"command", "ShowCollapseScreen"}, {"connName", "lab"}, {"baseUrl", url},
                                 {"connNum", "1"}}));
        long c = rec.waitFn(m, "kyvelUi", "AddCollapseData");
        if (c >= 0 && rec.all[c].arg(0) == "Connected") seen = c;
    }
    REQUIRE_GE0(seen);
    EXPECT_EQ("Meets security policies.", rec.all[seen].arg(4));
    EXPECT_TRUE(ping());
    // The statistics come with the program's next poll of the service.
    long adv = -1;
    for (double end = nowReal() + 60; nowReal() < end;) {
        size_t m = rec.all.size();
        rec.post("kyvelUi", msg({{"command", "FetchAdvConnDetails"}, {"connName", "lab"}}));
        adv = rec.waitFn(m, "kyvelUi", "setAdvancedConnDetails");
        if (adv < 0 || atoll(rec.all[adv].args[2].c_str()) > 0) break;
    }
    REQUIRE_GE0(adv);
    EXPECT_EQ("1", rec.all[adv].args[0]);
    EXPECT_EQ("10.200.0.2", rec.all[adv].arg(7));
    EXPECT_GT(atoll(rec.all[adv].args[2].c_str()), 0) << "no bytes received";
    shotOf(rec, kDisplay, "kyvelUi", guilab::kMainPageState,
           mainPageState("lab", "Connected", "", "Meets security policies."), "walk-04-connected");

    // Log upload from the page.
    size_t m = rec.all.size();
    size_t g1 = gw.size();
    rec.post("kyvelUi", msg({{"command", "UploadLogs"}}));
    long alert = rec.waitFn(m, "kyvelUi", "raiseAlert");
    REQUIRE_GE0(alert);
    EXPECT_EQ("Log upload successful", rec.all[alert].arg(0));
    long up = gw.waitFor(g1, [](json_t* o) { return str(o, "kind") == "upload"; });
    REQUIRE_GE0(up);
    EXPECT_TRUE(json_is_true(json_object_get(gw.at(up), "ok")));
    EXPECT_GT(json_integer_value(json_object_get(gw.at(up), "size")), 0);
    shotOf(rec, kDisplay, "kyvelUi", guilab::kMainPageState,
           mainPageState("lab", "Connected", "Log upload successful", "Meets security policies."), "walk-05-uploaded");

    // Disconnect from the page: signed out at the gateway, the tunnel ends.
    m = rec.all.size();
    size_t g2 = gw.size();
    size_t threadsEnded = countOf(svctest::readFile(g_log), "Exiting connection thread");
    rec.post("kyvelUi", msg({{"command", "Disconnect"}, {"connNum", "1"}}));
    long gone = rec.waitFn(m, "kyvelUi", "connDisconnected");
    REQUIRE_GE0(gone);
    EXPECT_EQ("\"1\"", rec.all[gone].args[0]);
    long out = gw.waitFor(g2, [](json_t* o) { return isRequest(o, "GET", "logout.cgi"); });
    REQUIRE_GE0(out);
    EXPECT_TRUE(json_is_true(json_object_get(json_object_get(gw.at(out), "notes"), "signed_out")));
    EXPECT_EQ(1, json_integer_value(json_object_get(json_object_get(gw.at(out), "notes"), "tunnels_ended")));
    bool ended = false;
    for (double end = nowReal() + 60; !ended && nowReal() < end; usleep(50000))
        ended = countOf(svctest::readFile(g_log), "Exiting connection thread") > threadsEnded && tunDevices().empty();
    EXPECT_TRUE(ended) << "tun devices left: " << tunDevices();
    m = rec.all.size();
    rec.post("kyvelUi", msg({{"command", "ShowCollapseScreen"}, {"connName", "lab"}, {"baseUrl", url},
                             {"connNum", "1"}}));
    long after = rec.waitFn(m, "kyvelUi", "AddCollapseData");
    REQUIRE_GE0(after);
    EXPECT_EQ("Disconnected", rec.all[after].arg(0));
    EXPECT_FALSE(ping());
    // Signed out: what the upload's alert spoke of has ended with it.
    shotOf(rec, kDisplay, "kyvelUi", guilab::kMainPageState, mainPageState("lab", "Disconnected"),
           "walk-06-disconnected");

    // From here the gateway signs sessions out without ending their tunnels,
    // so a tunnel outlives its sign-out.
    g_gateway->command("set logout.end_tunnel=false");
    // A connection named with a space: signed in, its details shown.
    const std::string office = "Office VPN";
    EXPECT_TRUE(addAndSelect(rec, office, url));
    std::string qsid2 = signIn(rec, gw, office, url, "walk-07-signin-office");
    EXPECT_FALSE(qsid2.empty()) << "second sign-in";
    for (double end = nowReal() + 90; statusOf(rec, office, url) != "Connected" && nowReal() < end;) {
    }
    EXPECT_EQ("Connected", statusOf(rec, office, url));
    EXPECT_TRUE(detailsShow(rec, office, "walk-08-details-office"));

    // A page number longer than a connection's field still signs out.
    const std::string longNum(300, '9');
    m = rec.all.size();
    g2 = gw.size();
    rec.post("kyvelUi", msg({{"command", "Disconnect"}, {"connNum", longNum}}));
    gone = rec.waitFn(m, "kyvelUi", "connDisconnected");
    REQUIRE_GE0(gone);
    EXPECT_EQ(longNum, rec.all[gone].arg(0));
    out = gw.waitFor(g2, [](json_t* o) { return isRequest(o, "GET", "logout.cgi"); });
    REQUIRE_GE0(out);
    EXPECT_TRUE(json_is_true(json_object_get(json_object_get(gw.at(out), "notes"), "signed_out")));

    // At once the next connection (a non-ASCII name) while the last tunnel
    // still runs: the window stays live through the launch.
    const std::string other = "B\xc3\xbcro \xc3\x84rzte \xe6\x97\xa5\xe6\x9c\xac";
    EXPECT_TRUE(addAndSelect(rec, other, url));
    threadsEnded = countOf(svctest::readFile(g_log), "Exiting connection thread");
    size_t g3 = gw.size();
    std::string qsid3 = signIn(rec, gw, other, url, "walk-09-signin-non-ascii");
    EXPECT_FALSE(qsid3.empty()) << "third sign-in";
    bool launched = false;
    for (double end = nowReal() + 90; !launched && nowReal() < end; usleep(50000))
        launched = countOf(svctest::readFile(g_log), "In launchTunnel()") == 3;
    EXPECT_TRUE(launched);
    // The launch came while the old tunnel runs; the page still gets
    // answers, and they are of the new connection, which waits for its tunnel.
    EXPECT_EQ("Connecting to Kyvel Service", statusOf(rec, other, url)) << "the window hangs or shows the old tunnel";
    shotOf(rec, kDisplay, "kyvelUi", guilab::kMainPageState,
           mainPageState("lab,Office VPN," + other, "Connecting to Kyvel Service", "", "Meets security policies."), "walk-10-waits-for-old-tunnel");
    EXPECT_EQ(threadsEnded, countOf(svctest::readFile(g_log), "Exiting connection thread"))
        << "the old tunnel ended before the new launch";
    // The old tunnel ends; the new one comes up in its place.
    g_gateway->command("channel close_notify");
    long opened = gw.waitFor(g3, [&](json_t* o) { return str(o, "kind") == "kmp_open" && str(o, "qsid") == qsid3; });
    REQUIRE_GE0(opened);
    for (double end = nowReal() + 90; statusOf(rec, other, url) != "Connected" && nowReal() < end;) {
    }
    EXPECT_EQ("Connected", statusOf(rec, other, url));
    EXPECT_TRUE(ping());
    EXPECT_TRUE(detailsShow(rec, other, "walk-11-details-non-ascii"));
    // One launch per sign-in.
    EXPECT_EQ(3u, countOf(svctest::readFile(g_log), "In launchTunnel()"));

    // The session cookie never reached the log.
    std::string qsid = note(gw.at(starter), "qsid");
    EXPECT_FALSE(qsid.empty());
    if (!qsid.empty()) {
        EXPECT_EQ(std::string::npos, svctest::readFile(g_log).find(qsid));
    }

    rec.post("kyvelUi", msg({{"command", "closeUI"}}));
    int st = ui.wait();
    EXPECT_TRUE(WIFEXITED(st)) << st;
    // The service outlives the program; the lab's PID namespace ends it.
    return ::testing::Test::HasFailure() ? 1 : 0;
}

class GuiWalk : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        if (lab::Lab::haveRoot()) g_lab = svctest::startSuiteLab("gui-walk", {"alice"}, false, true, &g_work);
        if (g_lab) guilab::desktopUser() = g_lab->user("alice");
    }
    static void TearDownTestSuite() { svctest::endSuiteLab(g_lab, g_work); }
    void SetUp() override {
        if (!lab::Lab::haveRoot()) GTEST_SKIP() << "the lab needs root";
        ASSERT_NE(nullptr, g_lab) << "lab or PKI failed";
    }
};

TEST_F(GuiWalk, BothHostChecksTunnelUploadAndDisconnect) {
    svctest::LabGateway gateway;
    ASSERT_TRUE(gateway.start(*g_lab, g_work,
                              {"login.users={\"alice\":\"secret\"}", "preauth.enabled=true", "login.result=postauth",
                               "postauth.next=starter0", "browser.pages=true", "logout.end_tunnel=true",
                               guigw::kReportSet}));
    g_gateway = &gateway;
    EXPECT_EQ(0, g_lab->runInClient(walk, 780));
    for (const char* f : {"gateway.jsonl", "gateway.err"})
        svctest::writeFile(guilab::artefactDir() + "/walk-" + f, svctest::readFile(g_work + "/" + f));
    if (::testing::Test::HasFailure()) {
        std::string log = svctest::readFile(g_work + "/gateway.err");
        fprintf(stderr, "--- gateway errors\n%s\n", log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
    }
}

}  // namespace
