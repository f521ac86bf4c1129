// The sign-in's load bound in the real kyvelUi under Xvfb with a window
// manager, as the lab's desktop user, against the test gateway: it covers
// only the gateway's answer to a page. Her answers to WebKit's own
// name-and-password box (typed into it), a long host check and a picture
// still trickling in after the page shows are not cut by it; the gateway's
// own error page stays as it sent it.
// TIMEOUT: 2400
#include <gtest/gtest.h>

#include "tests/gui/GuiGateway.h"
#include "tests/gui/StoreLab.h"
#include "tests/lab/Lab.h"
#include "tests/pki/TestPeers.h"

namespace {

using namespace guigw;
using namespace storelab;

class SignInBound : public guilab::WindowLab {};

const char kStarted[] = "About to start VPN connection";
const char kEnded[] = "The sign-in failed: Connect starts it again";
const char kAsked[] = "asks for a name and password";
const char kSilent[] = "The gateway did not answer the sign-in page within 30 s";
const char kStatus[] = "document.getElementById('connStatus').textContent";

bool signInShown(json_t* o) { return pageShows(o, "welcome.cgi", "Sign In", "username=0,password=0"); }

bool startUi(Ui& ui, const LabGateway& gw, const std::string& name) {
    plantStore(conn("lab", gw.url()) + "\n");
    ui.withWm = true;
    return ui.start(name) && pageSays(ui.rec, "current() ? current().name : '(none)'", "lab", "picked at start");
}

// The program still runs (not ended by a signal, not a zombie).
bool running(const Ui& ui) {
    std::string stat = guilab::readAll("/proc/" + std::to_string(ui.ui.pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// The failure pages the window loaded since `mark` (recorder reports).
size_t failPages(Ui& ui, size_t mark = 0) {
    // (Brings in the records so far.)
    ui.rec.waitFor(ui.rec.all.size(), [](const Record&) { return false; }, 0);
    size_t n = 0;
    for (size_t i = mark; i < ui.rec.all.size(); i++)
        if (ui.rec.all[i].page == "fail" && ui.rec.all[i].fn == "loaded") ++n;
    return n;
}

// Her Connect in the main window; the sign-in window, once shown.
std::string connect(Ui& ui) {
    std::string mainWin = mainWindow();
    EXPECT_TRUE(herClick(ui.rec, mainWin, buttonJs("connect")));
    std::string signIn = otherWindow(mainWin);
    EXPECT_FALSE(signIn.empty()) << "no sign-in window";
    return signIn;
}

// Waits (a hang guard only) until the log holds the text n times.
bool loggedTimes(Ui& ui, const std::string& text, size_t n, int seconds = 120) {
    for (time_t end = time(nullptr) + seconds; time(nullptr) < end; usleep(50000))
        if (guilab::countOf(ui.programLog(), text) >= n) return true;
    return false;
}

// WebKit's box drawn in the middle of the sign-in window (the page under it
// is blank): she sees it before she types.
void boxDrawn(const std::string& shot) {
    EXPECT_GT(guilab::screenshot(kDisplay, shot), 8) << "the box was not drawn";
}

// She types into WebKit's box, in the sign-in window she has in front.
void typeIntoBox(const std::string& win, const std::string& name, const std::string& password) {
    xdo({"windowactivate", "--sync", win});
    xdo({"type", "--delay", "40", name});
    xdo({"key", "Tab"});
    xdo({"type", "--delay", "40", password});
    xdo({"key", "Return"});
}

// She leaves the box with its Cancel button: from the name, past the
// password, to Cancel (the button before the sign-in one).
void cancelBox(const std::string& win, const std::string& shot) {
    xdo({"windowactivate", "--sync", win});
    xdo({"key", "--delay", "150", "Tab", "Tab"});
    guilab::screenshot(kDisplay, shot);
    xdo({"key", "space"});
}

// WebKit's box answered at the gateway (401) or at her desktop's proxy
// (407): right, wrong then right, cancelled, and right with a gateway that
// then never answers (the bound runs again after her answer).
enum class Answer { kRight, kWrongThenRight, kCancel, kRightThenSilent };
struct BoxCase {
    const char* what;
    Answer answer;
    bool atProxy;
};

const char kChallenge[] =
    R"({"path": "/", "action": "raw", "unless_basic": "alice:secret", "raw": "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"OTHER\"\r\nContent-Type: text/html\r\nContent-Length: 57\r\nConnection: close\r\n\r\n<html><body><p>Name and password needed</p></body></html>"})";

void runBox(const BoxCase& c, int k) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> faults;
    if (!c.atProxy) faults.push_back(kChallenge);
    if (c.answer == Answer::kRightThenSilent) faults.push_back(R"({"path": "/", "action": "stall", "seconds": 3600})");
    std::string set = "faults=[";
    for (size_t i = 0; i < faults.size(); i++) set += (i ? ", " : "") + faults[i];
    LabGateway gw;
    EXPECT_TRUE(gw.start("basic", {kReportSet, set + "]"}));
    if (gw.port <= 0) return;
    // Her desktop's proxy, which asks for her name and password.
    // (Squid: its own idle limits are far past the bound.)
    testpeers::Squid proxy;
    std::vector<std::string> env;
    if (c.atProxy) {
        EXPECT_TRUE(proxy.Start(true, false)) << "squid did not start: " << proxy.log();
        const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/";
        // (The recorder beside the program's own pages is reached directly.)
        env = {"https_proxy=" + url, "http_proxy=" + url, "no_proxy=127.0.0.1,localhost"};
    }
    Ui ui{kDisplay};
    plantStore(conn("lab", gw.url()) + "\n");
    ui.withWm = true;
    if (!ui.start("box-" + std::to_string(k), env) ||
        !pageSays(ui.rec, "current() ? current().name : '(none)'", "lab", "picked at start")) {
        ADD_FAILURE() << "the program did not start";
        return;
    }
    size_t mark = ui.rec.all.size();
    // (Her log goes on from the cases before.)
    const std::string shot = "bound-box-" + std::to_string(k);
    const size_t asked = guilab::countOf(ui.programLog(), kAsked);
    const size_t ended = guilab::countOf(ui.programLog(), kEnded);
    const size_t silent = guilab::countOf(ui.programLog(), kSilent);
    std::string signIn = connect(ui);
    EXPECT_TRUE(loggedTimes(ui, kAsked, asked + 1)) << "WebKit's box never came";
    boxDrawn(shot + "-asked");
    switch (c.answer) {
    case Answer::kRight:
    case Answer::kRightThenSilent:
        typeIntoBox(signIn, "alice", "secret");
        break;
    case Answer::kWrongThenRight:
        typeIntoBox(signIn, "alice", "wrong");
        EXPECT_TRUE(loggedTimes(ui, kAsked, asked + 2)) << "the box did not ask again";
        boxDrawn(shot + "-asked-again");
        typeIntoBox(signIn, "alice", "secret");
        break;
    case Answer::kCancel:
        cancelBox(signIn, shot + "-cancel");
        break;
    }
    if (c.answer == Answer::kRight || c.answer == Answer::kWrongThenRight) {
        EXPECT_TRUE(gw.waitCount(1, signInShown)) << "her right answer did not go on to the sign-in page";
        EXPECT_TRUE(pageSays(ui.rec, kStatus, "Signing in", "the sign-in goes on"));
    } else if (c.answer == Answer::kCancel) {
        // The sign-in is over (at the gateway its 401 page stays).
        if (!c.atProxy) {
            EXPECT_TRUE(logged(ui, "The gateway answered the sign-in page with HTTP 401"));
        }
        EXPECT_TRUE(loggedTimes(ui, kEnded, ended + 1));
        EXPECT_TRUE(pageSays(ui.rec, kStatus, "Disconnected", "once she cancelled"));
    } else {
        // Her answer was taken; the gateway then says nothing: the bound ends it.
        EXPECT_TRUE(gw.waitCount(c.atProxy ? 1 : 2, [](json_t* o) { return isRequest(o, "GET", "/") && fromBrowser(o); }));
        EXPECT_TRUE(loggedTimes(ui, kSilent, silent + 1, 180))
            << "the bound did not run after her answer";
        EXPECT_TRUE(loggedTimes(ui, kEnded, ended + 1));
        // (Behind the proxy the failure page's report to the recorder is
        // asked for her name and password too.)
        if (!c.atProxy) {
            long shown =
                ui.rec.waitFor(mark, [](const Record& r) { return r.page == "fail" && r.fn == "loaded"; }, 180);
            EXPECT_GE(shown, 0) << "the failure page did not show";
            if (shown >= 0) {
                EXPECT_NE(std::string::npos, ui.rec.all[shown].arg(0).find("why=noanswer"));
            }
        }
    }
    guilab::screenshot(kDisplay, shot + "-answered");
    EXPECT_TRUE(running(ui)) << "the program ended after her answer";
    int st = ui.close(&gw);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << "exit status " << st;
    std::string out = guilab::readAll(ui.log);
    EXPECT_EQ(std::string::npos, out.find("CRITICAL")) << out;
}

int boxAnswers() {
    const BoxCase cases[] = {
        {"gateway: right", Answer::kRight, false},
        {"gateway: wrong, then right", Answer::kWrongThenRight, false},
        {"gateway: cancelled", Answer::kCancel, false},
        {"gateway: right, then the gateway is silent", Answer::kRightThenSilent, false},
        {"proxy: right", Answer::kRight, true},
        {"proxy: wrong, then right", Answer::kWrongThenRight, true},
        {"proxy: cancelled", Answer::kCancel, true},
        {"proxy: right, then the gateway is silent", Answer::kRightThenSilent, true},
    };
    int k = 0;
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (const BoxCase& c : cases) {
        int before = result->total_part_count();
        runBox(c, k++);
        printf("%s: %s\n", c.what, result->total_part_count() != before ? "FAILED" : "ok");
        fflush(stdout);
    }
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// A host check longer than the bound, through the gateway's held answers:
// once it passed, the sign-in goes on (to the tunnel after the post-auth
// check; to the sign-in form after a pre-auth check that a page still
// loading started).
struct CheckCase {
    const char* what;
    std::vector<std::string> sets;
    bool postAuth;
};

void runCheck(const CheckCase& c, int k) {
    SCOPED_TRACE(c.what);
    LabGateway gw;
    std::vector<std::string> sets = {kReportSet, "login.users={\"alice\":\"secret\"}", "preauth.enabled=true",
                                     "browser.pages=true", "hc.stall_seconds=25"};
    sets.insert(sets.end(), c.sets.begin(), c.sets.end());
    EXPECT_TRUE(gw.start("basic", sets));
    if (gw.port <= 0) return;
    Ui ui{kDisplay};
    if (!startUi(ui, gw, "check-" + std::to_string(k))) {
        ADD_FAILURE() << "the program did not start";
        return;
    }
    std::string signIn = connect(ui);
    auto ended = [](json_t* o) { return isKind(o, "hc_end"); };
    EXPECT_TRUE(gw.waitCount(1, ended, 240)) << "the pre-auth check did not end";
    EXPECT_TRUE(gw.waitCount(1, [](json_t* o) { return pageShows(o, "welcome.cgi", "Sign In", "username=0,password=0"); },
                             120))
        << "no sign-in form after the pre-auth check";
    if (c.postAuth) {
        xdo({"windowactivate", "--sync", signIn});
        xdo({"key", "--delay", "100", "Tab"});
        xdo({"type", "--delay", "40", "alice"});
        xdo({"key", "Tab"});
        xdo({"type", "--delay", "40", "secret"});
        xdo({"key", "Return"});
        EXPECT_TRUE(gw.waitCount(1, [](json_t* o) { return isRequest(o, "POST", "login.cgi"); }));
        EXPECT_TRUE(gw.waitCount(2, ended, 240)) << "the post-auth check did not end";
        EXPECT_TRUE(logged(ui, "In launchTunnel()", 120)) << "the sign-in did not go on to the tunnel";
    }
    Records r;
    gw.read(r);
    std::vector<json_t*> ends = r.where(ended);
    for (json_t* e : ends) EXPECT_STREQ("passed", str(e, "verdict"));
    // The check took longer than the bound: both its held answers ran out.
    EXPECT_EQ(2u, r.where([](json_t* o) { return isKind(o, "hc_hold"); }).size());
    std::string log = ui.programLog();
    EXPECT_NE(std::string::npos, log.find(c.postAuth ? "Post-Auth Host checking completed"
                                                     : "Pre-Auth Host checking completed"));
    EXPECT_EQ(std::string::npos, log.find("did not answer the sign-in page")) << "the bound ended the sign-in";
    EXPECT_EQ(0u, failPages(ui)) << "the failure page was shown";
    EXPECT_TRUE(running(ui));
    ui.close(&gw);
}

int longChecks() {
    // (Once: a tunnel service started by the first case keeps running.)
    EXPECT_TRUE(installService());
    if (::testing::Test::HasFailure()) return 1;
    const CheckCase cases[] = {
        {"a post-auth check of about 50 s",
         // (The gateway counts the answers of both checks: the pre-auth
         // check has the first two.)
         {"login.result=postauth", "postauth.next=starter0", "hc.hold_at=[2,3]"},
         true},
        // The checking page's picture trickles in meanwhile: the page still
        // loads while the check runs (its own reload asks for it).
        {"a pre-auth check of about 50 s while its page loads",
         {"welcome.picture_seconds=20", "hc.hold_at=[0,1]"},
         false},
    };
    int k = 0;
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (const CheckCase& c : cases) {
        int before = result->total_part_count();
        runCheck(c, k++);
        printf("%s: %s\n", c.what, result->total_part_count() != before ? "FAILED" : "ok");
        fflush(stdout);
    }
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// Every host check fails (the gateway drops the child's exchange) and the
// gateway then says nothing to the next page: the window says the check
// failed, not that the gateway did not answer.
int failedCheckSaysSo() {
    LabGateway gw;
    EXPECT_TRUE(gw.start("hc_preauth",
                         {kReportSet, "signin.location=/quve/watch/welcome.cgi", "watch.preauth=true",
                          "watch.steps=[\"/quve/watch/a\"]", "hc.set_preauth=true",
                          R"(faults=[{"prefix": "/quve-na/hc/hcupdate.cgi", "action": "close", "count": 100},)"
                          R"( {"prefix": "/quve/watch/a", "action": "stall", "seconds": 3600}])"}));
    EXPECT_TRUE(installService());
    if (gw.port <= 0 || ::testing::Test::HasFailure()) return 1;
    Ui ui{kDisplay};
    if (!startUi(ui, gw, "check-failed")) return 1;
    connect(ui);
    long shown = ui.rec.waitFor(0, [](const Record& r) { return r.page == "fail" && r.fn == "loaded"; }, 240);
    EXPECT_GE(shown, 0) << "the sign-in never ended";
    if (shown >= 0) {
        EXPECT_NE(std::string::npos, ui.rec.all[shown].arg(0).find("why=hostcheck")) << ui.rec.all[shown].arg(0);
        std::string words = inPage(ui.rec, "document.getElementById('why').textContent", "fail");
        printf("the window says: %s\n", words.c_str());
        EXPECT_EQ(0u, words.find("The check of this computer failed or did not finish in time.")) << words;
    }
    EXPECT_TRUE(gw.waitCount(1, [](json_t* o) { return isRequest(o, "GET", "/quve/watch/a") && fromBrowser(o); }));
    EXPECT_NE(std::string::npos, ui.programLog().find("initiatePreAuthHostCheck() failed"));
    guilab::screenshot(kDisplay, "bound-check-failed");
    EXPECT_TRUE(running(ui));
    ui.close(&gw);
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// The sign-in form comes at once; its picture trickles in for 45 s. She
// types her name meanwhile: once the picture is in, the form with what she
// typed is still there.
int shownPageStays() {
    LabGateway gw;
    EXPECT_TRUE(gw.start("basic", {kReportSet, "welcome.picture_seconds=45"}));
    if (gw.port <= 0) return 1;
    Ui ui{kDisplay};
    if (!startUi(ui, gw, "picture")) return 1;
    std::string signIn = connect(ui);
    EXPECT_TRUE(gw.waitCount(1, [](json_t* o) { return isKind(o, "picture_start"); }));
    xdo({"windowactivate", "--sync", signIn});
    xdo({"key", "--delay", "100", "Tab"});
    xdo({"type", "--delay", "40", "alice"});
    auto typed = [](json_t* o) { return pageShows(o, "welcome.cgi", "Sign In", "username=5,password=0"); };
    EXPECT_TRUE(gw.waitCount(1, typed)) << "her name never showed in the form";
    json_t* end = gw.waitFor([](json_t* o) { return isKind(o, "picture_end"); }, 180);
    EXPECT_NE(nullptr, end) << "the picture never came in";
    if (!end) return 1;
    json_int_t endSeq = json_integer_value(json_object_get(end, "seq"));
    EXPECT_FALSE(json_is_true(json_object_get(end, "cut"))) << "the picture's load was cut";
    json_decref(end);
    // The page's own report after its load (later than the picture): the
    // form, with her name.
    EXPECT_TRUE(gw.waitCount(1, [&](json_t* o) {
        return typed(o) && json_integer_value(json_object_get(o, "seq")) > endSeq;
    })) << "the form was gone once the picture was in";
    guilab::screenshot(kDisplay, "bound-picture-typed");
    EXPECT_EQ(0u, failPages(ui)) << "the failure page replaced the form";
    EXPECT_TRUE(pageSays(ui.rec, kStatus, "Signing in", "the sign-in is still on its way"));
    ui.close(&gw);
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// The gateway's 403 page with its own words stays as it sent it; the
// sign-in is over, and her next Connect starts a new one, which gets the
// same page (the proof that a failure page would have been seen by then).
int gatewayErrorPageStays() {
    const std::string words = "Your account is locked. Call the helpdesk at 555-0100.";
    LabGateway gw;
    EXPECT_TRUE(gw.start("basic", {kReportSet, R"(faults=[{"path": "/", "action": "status", "status": 403, "body": )"
                                                   "\"<html><head><title>" + words +
                                                   "</title></head><body><p>" + words + "</p></body></html>\"}]"}));
    if (gw.port <= 0) return 1;
    Ui ui{kDisplay};
    if (!startUi(ui, gw, "gateway-403")) return 1;
    auto locked = [&](json_t* o) { return pageShows(o, "/", words, ""); };
    std::string mainWin = mainWindow();
    std::string signIn = connect(ui);
    EXPECT_TRUE(logged(ui, kEnded)) << "the sign-in did not end";
    EXPECT_TRUE(gw.waitCount(1, locked)) << "the gateway's page did not show";
    EXPECT_TRUE(pageSays(ui.rec, kStatus, "Disconnected", "once the sign-in is over"));
    guilab::screenshot(kDisplay, "bound-403");
    EXPECT_TRUE(xdo({"windowactivate", "--sync", mainWin}));
    EXPECT_TRUE(herClick(ui.rec, mainWin, buttonJs("connect")));
    EXPECT_TRUE(loggedTimes(ui, kStarted, 2)) << "her Connect did not start a new sign-in";
    EXPECT_TRUE(loggedTimes(ui, kEnded, 2));
    EXPECT_TRUE(gw.waitCount(2, locked)) << "the gateway's page did not show again";
    EXPECT_EQ(0u, failPages(ui)) << "the gateway's page was replaced";
    EXPECT_TRUE(running(ui));
    ui.close(&gw);
    return ::testing::Test::HasFailure() ? 1 : 0;
}

}  // namespace

TEST_F(SignInBound, WebKitsBoxAnsweredAtTheGateway) { EXPECT_EQ(0, m_lab->runInClient(boxAnswers, 900)); }
TEST_F(SignInBound, LongHostCheckGoesOn) { EXPECT_EQ(0, m_lab->runInClient(longChecks, 900)); }
TEST_F(SignInBound, FailedHostCheckSaysSo) { EXPECT_EQ(0, m_lab->runInClient(failedCheckSaysSo, 400)); }
TEST_F(SignInBound, PageSheSeesIsNotCut) { EXPECT_EQ(0, m_lab->runInClient(shownPageStays, 400)); }
TEST_F(SignInBound, GatewayErrorPageStays) { EXPECT_EQ(0, m_lab->runInClient(gatewayErrorPageStays, 400)); }
