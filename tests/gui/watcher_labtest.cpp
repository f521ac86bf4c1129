// The sign-in window's request watcher in the real kyvelUi, with the real
// host-check child (kyvelsvc in the lab's install folder) against the test
// gateway: gateway pages that move the window on by themselves (watch.steps)
// bring it to the addresses the watcher looks for.
// TIMEOUT: 1800
#include <gtest/gtest.h>

#include "tests/gui/GuiGateway.h"
#include "tests/lab/Lab.h"

namespace {

using namespace guigw;

const int kDisplay = 8;

class Watcher : public guilab::WindowLab {};

std::string steps(const std::vector<std::string>& list) {
    std::string s = "watch.steps=[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) s += ",";
        s += list[i].empty() ? "null" : "\"" + list[i] + "\"";
    }
    return s + "]";
}

// The gateway with the scenario and settings, the installed host-check
// child and the program (its run named); then the sign-in is started.
bool startSignIn(LabGateway& gw, Ui& ui, const std::string& name, const char* scenario,
                 const std::vector<std::string>& sets) {
    std::vector<std::string> all = sets;
    all.push_back(kReportSet);
    EXPECT_TRUE(gw.start(scenario, all));
    EXPECT_TRUE(installService());
    EXPECT_TRUE(ui.start(name));
    if (gw.port <= 0 || ::testing::Test::HasFailure()) return false;
    ui.startVpn(gw.url());
    return true;
}

// The child reads the sign-in redirect as the way to the welcome page.
const char kStart[] = "signin.location=/quve/watch/welcome.cgi";

bool isWatchPage(json_t* o, int index) {
    return fromBrowser(o) && strstr(str(o, "path"), "/quve/watch/") &&
           json_integer_value(json_object_get(json_object_get(o, "notes"), "watch_index")) == index &&
           json_is_integer(json_object_get(json_object_get(o, "notes"), "watch_index"));
}

// Cookies that only look like the two the watcher acts on: the page walks
// on, no child runs, no tunnel starts and the window stays.
int noWatchedCookie() {
    LabGateway gw;
    Ui ui(kDisplay);
    if (!startSignIn(gw, ui, "watch-none", "basic",
                     {kStart, steps({"/quve/watch/a", "/quve/watch/b", ""}),
                     "watch.cookie=OTHERQSID=QSPREAUTH"}))
        return 1;
    EXPECT_TRUE(gw.waitCount(1, [](json_t* o) { return isWatchPage(o, 2); }));
    Records r;
    gw.read(r);
    // The cookie was there for the watcher to see.
    EXPECT_EQ("QSPREAUTH", cookieOf(r.where([](json_t* o) { return isWatchPage(o, 2); })[0], "OTHERQSID"));
    for (json_t* o : r.where([](json_t* o) { return isKind(o, "request"); }))
        EXPECT_TRUE(fromBrowser(o)) << "a child ran: " << str(o, "path");
    EXPECT_EQ(2, ui.waitVisibleWindows(2));
    // The sign-in window shows the walk's last page.
    gatewayShot(gw, kDisplay, "/quve/watch/", "end", "", "watch-01-no-cookie");
    ui.close(&gw);
    std::string log = ui.programLog();
    EXPECT_EQ(std::string::npos, log.find("In launchTunnel()"));
    EXPECT_EQ(std::string::npos, log.find("host checker process"));
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// The first check fails (the gateway drops the child's request for the
// check page, so the child prints "NULL"): the window's cookies stay as they
// were and the next request runs the check again; once it passed, the
// returned pre-sign-in cookie is in the window's jar and no further check
// runs.
int failedCheckRunsAgain() {
    LabGateway gw;
    Ui ui(kDisplay);
    if (!startSignIn(gw, ui, "watch-fail", "hc_preauth",
                     {kStart, "watch.preauth=true", steps({"/quve/watch/a", "/quve/watch/b", "/quve/watch/c", ""}),
                     "faults=[{\"prefix\":\"/quve-na/hc/hcupdate.cgi\",\"action\":\"close\",\"count\":1}]",
                     "hc.set_preauth=true"}))
        return 1;
    EXPECT_TRUE(gw.waitCount(1, [](json_t* o) { return isWatchPage(o, 3); }));
    EXPECT_TRUE(gw.waitCount(1, [](json_t* o) { return isKind(o, "hc_end"); }));
    Records r;
    gw.read(r);
    std::vector<json_t*> dropped = r.where([](json_t* o) { return isKind(o, "request") && *str(o, "fault"); });
    std::vector<json_t*> ends = r.where([](json_t* o) { return isKind(o, "hc_end"); });
    std::vector<json_t*> childRuns =
        r.where([](json_t* o) { return isKind(o, "request") && !fromBrowser(o) && strcmp(str(o, "path"), "/") == 0; });
    EXPECT_EQ(1u, dropped.size());
    EXPECT_EQ(1u, ends.size()) << "one exchange passed";
    EXPECT_EQ(2u, childRuns.size()) << "one failed run, one that passed, none after it";
    if (ends.size() != 1 || dropped.size() != 1) {
        ui.close(&gw);
        return 1;
    }
    std::string first = str(json_object_get(r.where([](json_t* o) { return isWatchPage(o, 0); })[0], "notes"),
                            "preauth_cookie");
    std::string fromCheck = str(ends[0], "preauth_cookie");
    EXPECT_FALSE(first.empty());
    EXPECT_FALSE(fromCheck.empty());
    EXPECT_NE(first, fromCheck);
    // Browser requests carry the gateway's first value until the check
    // passed, the returned one after it (sequence numbers order them).
    json_int_t failedAt = json_integer_value(json_object_get(dropped[0], "seq"));
    json_int_t passedAt = json_integer_value(json_object_get(ends[0], "seq"));
    size_t after = 0;
    for (json_t* o : r.where(fromBrowser)) {
        json_int_t seq = json_integer_value(json_object_get(o, "seq"));
        std::string v = cookieOf(o, "QSPREAUTH");
        if (seq > failedAt && seq < passedAt) { EXPECT_EQ(first, v) << str(o, "path"); }
        if (seq > passedAt && v == fromCheck) ++after;
    }
    EXPECT_GE(after, 1u) << "the returned cookie never reached the jar";
    // The second run got the window's cookie, not a fresh one of its own.
    EXPECT_EQ(first, cookieOf(childRuns[1], "QSPREAUTH"));
    ui.close(&gw);
    std::string log = ui.programLog();
    EXPECT_NE(std::string::npos, log.find("initiatePreAuthHostCheck() failed, isPostAuth: 0"));
    EXPECT_NE(std::string::npos, log.find("Pre-Auth Host checking completed"));
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// A page asking to check again: the check runs, the request is dropped and
// the sign-in starts over at the sign-in URL, carrying the cookie the check
// returned.
int tryAgainStartsOver() {
    LabGateway gw;
    Ui ui(kDisplay);
    if (!startSignIn(gw, ui, "watch-tryagain", "hc_preauth",
                     {kStart, "watch.preauth=true", "hc.set_preauth=true",
                     steps({"/quve-na/auth/remediate.cgi?action=show&tryagain=1", ""})}))
        return 1;
    EXPECT_TRUE(gw.waitCount(1, [](json_t* o) { return isWatchPage(o, 1); }));
    Records r;
    gw.read(r);
    std::vector<json_t*> roots = r.where([](json_t* o) { return fromBrowser(o) && strcmp(str(o, "path"), "/") == 0; });
    EXPECT_EQ(2u, roots.size());
    for (json_t* o : r.where(fromBrowser)) EXPECT_EQ(nullptr, strstr(str(o, "path"), "remediate.cgi"));
    std::vector<json_t*> ends = r.where([](json_t* o) { return isKind(o, "hc_end"); });
    EXPECT_GE(ends.size(), 1u);
    if (roots.size() == 2 && !ends.empty()) {
        // The start-over came after a check that passed, with its cookie.
        json_t* last = ends.back();
        EXPECT_LT(json_integer_value(json_object_get(last, "seq")), json_integer_value(json_object_get(roots[1], "seq")));
        EXPECT_EQ(str(last, "preauth_cookie"), cookieOf(roots[1], "QSPREAUTH"));
    }
    ui.close(&gw);
    EXPECT_NE(std::string::npos, ui.programLog().find("Try Again initiated by Page"));
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// The gateway answers a page with a redirect to the page asking to check
// again: the redirect is refused and the sign-in starts over in its place,
// which the window does not take for a refused page that nothing follows.
int refusedRedirectToTryAgainStartsOver() {
    LabGateway gw;
    Ui ui(kDisplay);
    if (!startSignIn(gw, ui, "watch-tryagain-redirect", "hc_preauth",
                     {kStart, "watch.preauth=true", "hc.set_preauth=true", steps({"/quve/watch/b", ""}),
                      "faults=[{\"path\": \"/quve/watch/b\", \"action\": \"redirect_loop\", \"location\":"
                      " \"/quve-na/auth/remediate.cgi?action=show&tryagain=1\"}]"}))
        return 1;
    EXPECT_TRUE(gw.waitCount(1, [](json_t* o) { return isRequest(o, "GET", "/quve/watch/b"); }));
    // The start-over's page shows (an ended sign-in would have gone to the
    // failure page before it).
    EXPECT_TRUE(gw.waitCount(1, [](json_t* o) { return pageShows(o, "/quve/watch/", "end", ""); }))
        << "the sign-in did not start over";
    EXPECT_TRUE(gw.waitCount(1, [](json_t* o) { return isWatchPage(o, 1); }));
    Records r;
    gw.read(r);
    std::vector<json_t*> roots = r.where([](json_t* o) { return fromBrowser(o) && strcmp(str(o, "path"), "/") == 0; });
    EXPECT_EQ(2u, roots.size()) << "the sign-in URL, then its start-over";
    for (json_t* o : r.where(fromBrowser)) EXPECT_EQ(nullptr, strstr(str(o, "path"), "remediate.cgi"));
    ui.close(&gw);
    std::string log = ui.programLog();
    EXPECT_NE(std::string::npos, log.find("Try Again initiated by Page"));
    EXPECT_EQ(std::string::npos, log.find("nothing followed it")) << "the sign-in was ended";
    EXPECT_EQ(std::string::npos, log.find("The sign-in failed")) << "the sign-in was ended";
    for (const auto& rec : ui.rec.all) EXPECT_FALSE(rec.page == "fail") << "the failure page showed";
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// "welcome.cgi" with "hideremed=1" opens the failure page once per sign-in:
// the second such request of the same sign-in opens none, and the next
// sign-in's opens one again (the proof that a second would have been seen).
int hiddenRemediationOpensFailPageOnce() {
    const std::string h = "/quve/watch/welcome.cgi?hideremed=1&n=";
    LabGateway gw;
    Ui ui(kDisplay);
    if (!startSignIn(gw, ui, "watch-hideremed", "basic",
                     {kStart, steps({h + "1", h + "2", "", h + "3", ""})}))
        return 1;
    EXPECT_TRUE(gw.waitCount(1, [](json_t* o) { return isWatchPage(o, 2); }));
    long first = ui.rec.waitFn(0, "fail", "loaded");
    EXPECT_GE(first, 0);
    guilab::shotOf(ui.rec, kDisplay, "fail", guilab::kHeading, "Sign-in failed", "watch-02-hideremed");
    // The sign-in window is hidden: the main page and the failure page show.
    EXPECT_EQ(2, ui.waitVisibleWindows(2));
    size_t mark = ui.rec.all.size();
    ui.startVpn(gw.url(), "again");
    EXPECT_TRUE(gw.waitCount(1, [](json_t* o) { return isWatchPage(o, 4); }));
    long second = ui.rec.waitFn(mark, "fail", "loaded");
    EXPECT_GE(second, 0);
    size_t fails = 0;
    for (const auto& rec : ui.rec.all)
        if (rec.page == "fail" && rec.fn == "loaded") ++fails;
    EXPECT_EQ(2u, fails);
    ui.close(&gw);
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// Waits (120 s at most) until the program's log holds one of the texts.
bool waitLog(const Ui& ui, const std::vector<std::string>& texts, const std::function<bool()>& orElse = nullptr) {
    for (time_t end = time(nullptr) + 120; time(nullptr) < end; usleep(50000)) {
        std::string log = ui.programLog();
        for (const auto& t : texts)
            if (log.find(t) != std::string::npos) return true;
        if (orElse && orElse()) return true;
    }
    return false;
}

// The cookies the check returns go into the window's jar with the gateway's
// attributes: one the gateway expired is gone from the next request, one for
// a narrower path goes only there. heldWrites: the tests' build holds the
// jar writes after the check until the test lets them go, which it does
// once the next page went out or its navigation waits for them: a page that
// goes out meanwhile carries the cookies from before the check.
int returnedCookiesKeepTheirAttributes(bool heldWrites) {
    LabGateway gw;
    Ui ui(kDisplay);
    if (heldWrites) ui.prog = programWithTestHooks();
    if (!startSignIn(gw, ui, heldWrites ? "watch-attributes-held" : "watch-attributes", "hc_preauth",
                     {kStart, "watch.preauth=true", "watch.cookie=OTHER=1", "hc.set_preauth=true",
                     steps({"/quve/watch/a", "/quve/watch/b/c", ""}),
                     "hc.end_set_cookies=[\"OTHER=gone; path=/; expires=Thu, 01 Jan 1970 00:00:00 GMT; secure\", "
                     "\"NARROW=n; path=/quve/watch/b; secure\"]"}))
        return 1;
    if (heldWrites) {
        EXPECT_TRUE(waitLog(ui, {"Test build: the host check's cookies are held"})) << ui.programLog();
        EXPECT_TRUE(waitLog(ui, {"A navigation waits for the cookies of the host check"},
                            [&] { return gw.count([](json_t* o) { return isWatchPage(o, 1); }) > 0; }));
        kill(ui.ui.pid, SIGUSR1);
    }
    EXPECT_TRUE(gw.waitCount(1, [](json_t* o) { return isWatchPage(o, 2); }));
    Records r;
    gw.read(r);
    std::vector<json_t*> ends = r.where([](json_t* o) { return isKind(o, "hc_end"); });
    json_t* welcome = r.where([](json_t* o) { return isWatchPage(o, 0); })[0];
    json_t* a = r.where([](json_t* o) { return isWatchPage(o, 1); })[0];
    json_t* bc = r.where([](json_t* o) { return isWatchPage(o, 2); })[0];
    EXPECT_EQ(1u, ends.size());
    if (ends.size() != 1) return 1;
    // The check ran between the welcome page and the next one.
    EXPECT_EQ("", cookieOf(welcome, "OTHER"));
    EXPECT_LT(json_integer_value(json_object_get(ends[0], "seq")), json_integer_value(json_object_get(a, "seq")));
    EXPECT_EQ(nullptr, json_object_get(json_object_get(a, "cookies"), "OTHER")) << "an expired cookie came back";
    EXPECT_EQ(nullptr, json_object_get(json_object_get(a, "cookies"), "NARROW")) << "outside its path";
    EXPECT_EQ("n", cookieOf(bc, "NARROW"));
    ui.close(&gw);
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// A sign-in whose cookie text is longer than a tunnel takes: the launch
// fails, the page is told, the sign-in window goes and nothing launches
// again.
int overlongCookieTextFailsAloud() {
    const std::string big(2100, 'x');
    LabGateway gw;
    Ui ui(kDisplay);
    if (!startSignIn(gw, ui, "watch-long-cookies", "basic",
                     {kStart, steps({"/quve/watch/a", ""}),
                     "watch.cookie=[\"QSID=0123456789abcdef0123456789abcdef\", \"BIG1=" + big +
                     "\", \"BIG2=" + big + "\"]"}))
        return 1;
    long alert = ui.rec.waitFn(0, "kyvelUi", "raiseAlert");
    EXPECT_GE(alert, 0) << "the page was not told; program log:\n" << ui.programLog();
    if (alert < 0) return 1;
    EXPECT_EQ("Unable to start the VPN connection", ui.rec.all[alert].arg(0));
    // The sign-in went on with the long cookies in the window.
    EXPECT_TRUE(gw.waitCount(1, [](json_t* o) { return isWatchPage(o, 1) && !cookieOf(o, "BIG2").empty(); }));
    // The hidden sign-in window is gone with the launch; only the main page shows.
    EXPECT_EQ(1, ui.waitVisibleWindows(1));
    guilab::shotOf(ui.rec, kDisplay, "kyvelUi", guilab::kMainPageState,
                   guilab::mainPageState("", "The list is empty: add a connection.", "Unable to start the VPN connection"),
                   "watch-03-long-cookies");
    ui.close(&gw);
    std::string log = ui.programLog();
    EXPECT_EQ(1u, guilab::countOf(log, "In launchTunnel()")) << "program log:\n" << log;
    // Nothing touched the destroyed sign-in window.
    std::string out = guilab::readAll(ui.log);
    EXPECT_EQ(std::string::npos, out.find("CRITICAL")) << ui.log << ":\n" << out;
    if (::testing::Test::HasFailure()) printf("program log: %s\n", (ui.log.substr(0, ui.log.size() - 4) + ".log").c_str());
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// The hidden sign-in window closes itself: the next sign-in, which destroys
// the window it remembers, finds it gone and opens its own.
int hiddenWindowClosedByItsPage() {
    LabGateway gw;
    Ui ui(kDisplay);
    if (!startSignIn(gw, ui, "watch-closed", "basic",
                     {kStart, steps({"/quve/watch/a", "javascript:window.close()", "", ""}),
                     "watch.cookie=QSID=0123456789abcdef0123456789abcdef"}))
        return 1;
    EXPECT_TRUE(gw.waitCount(1, [](json_t* o) { return isWatchPage(o, 1); }));
    // Closed and destroyed: the program logs the page's close.
    for (time_t end = time(nullptr) + 60; time(nullptr) < end && ui.programLog().find("In closeWebViewCb()") ==
                                                                      std::string::npos;)
        usleep(50000);
    EXPECT_NE(std::string::npos, ui.programLog().find("In closeWebViewCb()"));
    // The next sign-in gets no session, so its window stays up.
    gw.command("set watch.cookie=[]");
    EXPECT_TRUE(gw.waitCount(1, [](json_t* o) { return isKind(o, "command"); }));
    size_t ends = gw.count([](json_t* o) { return pageShows(o, "/quve/watch/", "end", ""); });
    ui.startVpn(gw.url(), "again");
    EXPECT_TRUE(gw.waitCount(1, [](json_t* o) { return isWatchPage(o, 2); }));
    EXPECT_EQ(2, ui.waitVisibleWindows(2));
    gatewayShot(gw, kDisplay, "/quve/watch/", "end", "", "watch-04-next-sign-in", ends);
    int st = ui.close(&gw);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    EXPECT_EQ(std::string::npos, guilab::readAll(ui.log).find("CRITICAL")) << guilab::readAll(ui.log);
    return ::testing::Test::HasFailure() ? 1 : 0;
}

}  // namespace

TEST_F(Watcher, HiddenWindowClosedByItsPage) { EXPECT_EQ(0, m_lab->runInClient(hiddenWindowClosedByItsPage, 360)); }
TEST_F(Watcher, OverlongCookieTextFailsAloud) {
    EXPECT_EQ(0, m_lab->runInClient(overlongCookieTextFailsAloud, 360));
}
// The next sign-in starts while the check's cookies still go into the first
// one's jar (held by the tests' build): the first sign-in's context is
// dropped meanwhile, and the writes then end without touching what it freed.
int jarWritesOutliveTheirSignIn() {
    LabGateway gw;
    Ui ui(kDisplay);
    ui.prog = programWithTestHooks();
    if (!startSignIn(gw, ui, "watch-jar-given-up", "hc_preauth",
                     {kStart, "watch.preauth=true", "hc.set_preauth=true", steps({"/quve/watch/a", ""}),
                      "hc.end_set_cookies=[\"NARROW=n; path=/quve/watch/b; secure\"]"}))
        return 1;
    EXPECT_TRUE(waitLog(ui, {"Test build: the host check's cookies are held"})) << ui.programLog();
    ui.startVpn(gw.url(), "again");
    EXPECT_TRUE(waitLog(ui, {"About to start VPN connection: again"}));
    kill(ui.ui.pid, SIGUSR1);
    EXPECT_TRUE(waitLog(ui, {"Test build: the host check's cookies go into the jar"}));
    // The program lives on past the writes: it takes a third sign-in.
    ui.startVpn(gw.url(), "third");
    EXPECT_TRUE(waitLog(ui, {"About to start VPN connection: third"}));
    int st = ui.close(&gw);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    std::string out = guilab::readAll(ui.log);
    EXPECT_EQ(std::string::npos, out.find("AddressSanitizer")) << out;
    EXPECT_EQ(std::string::npos, out.find("CRITICAL")) << out;
    return ::testing::Test::HasFailure() ? 1 : 0;
}
TEST_F(Watcher, ReturnedCookiesKeepTheirAttributes) {
    EXPECT_EQ(0, m_lab->runInClient([] { return returnedCookiesKeepTheirAttributes(false); }, 360));
}
TEST_F(Watcher, NoPageGoesOutBeforeTheCheckCookiesAreInTheJar) {
    EXPECT_EQ(0, m_lab->runInClient([] { return returnedCookiesKeepTheirAttributes(true); }, 360));
}
TEST_F(Watcher, JarWritesOutliveTheirSignIn) { EXPECT_EQ(0, m_lab->runInClient(jarWritesOutliveTheirSignIn, 360)); }
TEST_F(Watcher, CookiesThatOnlyLookLikeTheWatchedOnesChangeNothing) {
    EXPECT_EQ(0, m_lab->runInClient(noWatchedCookie, 360));
}
TEST_F(Watcher, FailedCheckLeavesTheJarAndRunsAgain) { EXPECT_EQ(0, m_lab->runInClient(failedCheckRunsAgain, 360)); }
TEST_F(Watcher, TryAgainChecksAndStartsOverAtTheSignInUrl) {
    EXPECT_EQ(0, m_lab->runInClient(tryAgainStartsOver, 360));
}
TEST_F(Watcher, ARefusedRedirectToTryAgainStartsOver) {
    EXPECT_EQ(0, m_lab->runInClient(refusedRedirectToTryAgainStartsOver, 360));
}
TEST_F(Watcher, HiddenRemediationOpensTheFailurePageOnce) {
    EXPECT_EQ(0, m_lab->runInClient(hiddenRemediationOpensFailPageOnce, 360));
}
