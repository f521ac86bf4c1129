// The sign-in window in the real kyvelUi under Xvfb with a window manager,
// as the lab's desktop user, against the test gateway: a Connect of a
// connection whose sign-in is on its way brings that window to the front
// (as the window manager judges it) and starts nothing new; a sign-in whose
// page never loads, is an error page, cannot be shown or whose page process
// ends is over: its window says why (an error page of the gateway says it
// itself) and her next Connect starts anew.
// TIMEOUT: 4400
#include <dirent.h>
#include <string.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "tests/gui/GuiGateway.h"
#include "tests/gui/StoreLab.h"
#include "tests/lab/Lab.h"

namespace {

using namespace guigw;
using namespace storelab;

class SignIn : public guilab::WindowLab {};

const char kStarted[] = "About to start VPN connection";
const char kEnded[] = "The sign-in failed: Connect starts it again";
const char kStatus[] = "document.getElementById('connStatus').textContent";

bool signInShown(json_t* o) { return pageShows(o, "welcome.cgi", "Sign In", "username=0,password=0"); }

// A fault of the gateway that answers requests of `path` with this raw
// HTTP text.
json_t* rawAnswer(const std::string& path, const std::string& contentType, const std::string& body,
                  const std::string& extraHeaders = "") {
    std::string raw = "HTTP/1.1 200 OK\r\nContent-Type: " + contentType + "\r\n" + extraHeaders +
                      "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return json_pack("{s:s, s:s, s:s%}", "path", path.c_str(), "action", "raw", "raw", raw.data(), raw.size());
}

// A redirect of requests of `path` to `location`.
json_t* redirectTo(const std::string& path, const std::string& location) {
    return json_pack("{s:s, s:s, s:s}", "path", path.c_str(), "action", "redirect_loop", "location", location.c_str());
}

// The JSON of the gateway's "faults" setting (the faults taken).
std::string faultsJson(std::vector<json_t*> faults) {
    json_t* a = json_array();
    for (json_t* f : faults) json_array_append_new(a, f);
    char* t = json_dumps(a, JSON_COMPACT);
    std::string out = t;
    free(t);
    json_decref(a);
    return out;
}

// Page script: the page says it is up (kind "shown", with its title and
// `what`), once painted.
std::string reportShownJs(const std::string& what) {
    return "<script>window.addEventListener('load', function () { requestAnimationFrame(function () {"
           " requestAnimationFrame(function () { fetch('/quve-na/shown', {method: 'POST', body: JSON.stringify("
           "{path: location.pathname, title: document.title, fields: '" + what + "'})}); }); }); });</script>";
}

// What a gateway sends as an attachment to be saved.
const char kAttachName[] = "evil-attach.sh";
const char kAttachHeader[] = "Content-Disposition: attachment; filename=\"evil-attach.sh\"\r\n";
const char kAttachBody[] = "<html><body>#!/bin/sh\necho OTHER</body></html>\n";
const char kRefused[] = "A download of the sign-in page was refused";

// Files in her home or her downloads folder that a download left.
std::vector<std::string> savedFiles() {
    std::vector<std::string> found;
    const std::string home = guilab::desktopUser().home;
    for (const std::string& dir : {home, home + "/Downloads"}) {
        DIR* d = opendir(dir.c_str());
        if (!d) continue;
        while (struct dirent* e = readdir(d))
            if (strstr(e->d_name, "evil") || strstr(e->d_name, "download")) found.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    return found;
}

// The window on top of the window manager's stack, and the active one, are
// this one (a hang guard only: the window manager decides when).
bool onTop(const std::string& win, int seconds = 60) {
    std::vector<std::string> stack;
    std::vector<std::string> active;
    for (time_t end = time(nullptr) + seconds; time(nullptr) < end; usleep(50000)) {
        stack = guilab::rootWindows(kDisplay, "_NET_CLIENT_LIST_STACKING");
        active = guilab::rootWindows(kDisplay, "_NET_ACTIVE_WINDOW");
        if (!stack.empty() && stack.back() == win && active.size() == 1 && active[0] == win) return true;
    }
    ADD_FAILURE() << "window " << win << " not on top and active; top "
                  << (stack.empty() ? "(none)" : stack.back()) << ", active " << (active.empty() ? "(none)" : active[0]);
    return false;
}

// The window lies wholly on the screen (1024 x 768), or (want false) all but
// a tenth of it off the screen, once (a hang guard only).
bool inView(const std::string& win, bool want, int seconds = 60) {
    std::string last;
    for (time_t end = time(nullptr) + seconds; time(nullptr) < end; usleep(50000)) {
        Proc p;
        if (!p.start({"/usr/bin/xdotool", "getwindowgeometry", "--shell", win}, guigw::uiEnv(kDisplay), true))
            return false;
        std::map<std::string, long> g;
        last.clear();
        for (std::string l = p.readLine(); !l.empty(); l = p.readLine()) {
            last += l + " ";
            size_t eq = l.find('=');
            if (eq != std::string::npos) g[l.substr(0, eq)] = atol(l.c_str() + eq + 1);
        }
        p.wait();
        if (!g.count("X") || !g.count("WIDTH")) continue;
        bool on = g["X"] >= 0 && g["Y"] >= 0 && g["X"] + g["WIDTH"] <= 1024 && g["Y"] + g["HEIGHT"] <= 768;
        // (Her window manager keeps a corner of it on the screen.)
        long w = std::min(g["X"] + g["WIDTH"], 1024L) - std::max(g["X"], 0L);
        long h = std::min(g["Y"] + g["HEIGHT"], 768L) - std::max(g["Y"], 0L);
        bool off = w <= 0 || h <= 0 || w * h * 10 < g["WIDTH"] * g["HEIGHT"];
        if (want ? on : off) return true;
    }
    ADD_FAILURE() << "window " << win << (want ? " not in view: " : " not off the screen: ") << last;
    return false;
}

// She brings the main window to the front (from her list of windows: the
// sign-in window opens right over it).
bool mainToFront(const std::string& mainWin) { return xdo({"windowactivate", mainWin}) && onTop(mainWin); }

size_t starts(Ui& ui) { return guilab::countOf(ui.programLog(), kStarted); }

// The store holds one connection to the gateway, picked at start, in a
// window with her window manager.
bool startUi(Ui& ui, const LabGateway& gw, const std::string& name) {
    plantStore(conn("lab", gw.url()) + "\n");
    ui.withWm = true;
    return ui.start(name) &&
           pageSays(ui.rec, "current() ? current().name : '(none)'", "lab", "picked at start");
}

// Her Connect, once the sign-in page shows, with the main window in front:
// the sign-in window comes to the front, no sign-in starts anew, and the
// main page says a sign-in is open.
int signInComesForward() {
    LabGateway gw;
    EXPECT_TRUE(gw.start("basic", {kReportSet}));
    if (gw.port <= 0) return 1;
    Ui ui{kDisplay};
    EXPECT_TRUE(startUi(ui, gw, "sign-in-forward"));
    if (::testing::Test::HasFailure()) return 1;
    std::string mainWin = mainWindow();
    EXPECT_TRUE(herClick(ui.rec, mainWin, buttonJs("connect")));
    EXPECT_TRUE(gw.waitCount(1, signInShown)) << "no sign-in page showed";
    std::string signIn = otherWindow(mainWin);
    EXPECT_FALSE(signIn.empty());
    EXPECT_TRUE(onTop(signIn)) << "the new sign-in window";
    EXPECT_EQ(1u, starts(ui));
    EXPECT_TRUE(pageSays(ui.rec, kStatus, "Signing in", "while the sign-in is open"));
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The last time she has moved it off the screen first.
        if (round == 2) {
            EXPECT_TRUE(xdo({"windowmove", signIn, "2000", "1500"}));
            EXPECT_TRUE(inView(signIn, false)) << "the window was not moved off the screen";
        }
        EXPECT_TRUE(mainToFront(mainWin));
        EXPECT_TRUE(herClick(ui.rec, mainWin, buttonJs("connect")));
        EXPECT_TRUE(onTop(signIn)) << "her Connect did not bring the sign-in window forward";
        EXPECT_TRUE(inView(signIn, true)) << "her Connect left the sign-in window out of view";
        EXPECT_TRUE(logged(ui, "its window comes forward"));
    }
    EXPECT_EQ(1u, starts(ui)) << "sign-ins started";
    EXPECT_EQ(1u, gw.count(signInShown)) << "sign-in pages shown";
    std::vector<std::string> up = shownWindows(), want = {mainWin, signIn};
    std::sort(up.begin(), up.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, up);
    EXPECT_TRUE(pageSays(ui.rec, kStatus, "Signing in", "the status after her presses"));
    ui.close(&gw);
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// WebKit's page processes in the client, oldest first.
std::vector<pid_t> webProcesses() {
    std::vector<std::pair<unsigned long long, pid_t>> found;
    DIR* d = opendir("/proc");
    if (!d) return {};
    while (struct dirent* e = readdir(d)) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0) continue;
        std::string stat = guilab::readAll("/proc/" + std::string(e->d_name) + "/stat");
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        if (stat.substr(open + 1, close - open - 1) != "WebKitWebProces") continue;
        // starttime is the 22nd field, the 20th after the name.
        std::istringstream in(stat.substr(close + 2));
        std::string f;
        for (int i = 0; i < 20 && in >> f; i++) {
        }
        found.push_back({strtoull(f.c_str(), nullptr, 10), pid});
    }
    closedir(d);
    std::sort(found.begin(), found.end());
    std::vector<pid_t> out;
    for (const auto& p : found) out.push_back(p.second);
    return out;
}

// How a sign-in ends: the gateway's answer to the sign-in URL (faults), what
// she or the machine does meanwhile, the reason the window gives.
enum class Meanwhile { kNothing, kCrash };
struct EndCase {
    const char* what;
    std::string faults;  // empty: the plain sign-in
    Meanwhile meanwhile;
    const char* why;  // null: the gateway's own page stays
    bool download = false;  // the answer is one to be saved
};

void runEnd(const EndCase& c, int k) {
    SCOPED_TRACE(c.what);
    LabGateway gw;
    std::vector<std::string> sets = {kReportSet};
    if (!c.faults.empty()) sets.push_back("faults=" + c.faults);
    EXPECT_TRUE(gw.start("basic", sets));
    if (gw.port <= 0) return;
    Ui ui{kDisplay};
    bool up = startUi(ui, gw, "sign-in-end-" + std::to_string(k));
    EXPECT_TRUE(up);
    if (!up) return;
    std::string mainWin = mainWindow();
    size_t mark = ui.rec.all.size();
    // (Her log goes on from the cases before.)
    const size_t started = starts(ui), ended = guilab::countOf(ui.programLog(), kEnded);
    auto hasEnded = [&] { return guilab::countOf(ui.programLog(), kEnded) > ended; };
    EXPECT_TRUE(herClick(ui.rec, mainWin, buttonJs("connect")));
    std::string signIn = otherWindow(mainWin);
    EXPECT_FALSE(signIn.empty());
    if (c.meanwhile == Meanwhile::kCrash) {
        EXPECT_TRUE(gw.waitCount(1, signInShown)) << "no sign-in page showed";
        // Every page process but the main page's (the first): the sign-in's,
        // and any spare WebKit keeps ready.
        std::vector<pid_t> web = webProcesses();
        EXPECT_GE(web.size(), 2u);
        // (SIGKILL: the page process takes SIGSEGV for its own use.)
        for (size_t i = 1; i < web.size(); i++) kill(web[i], SIGKILL);
    }
    // The window says why (the gateway's own error page says it itself).
    auto isFail = [](const Record& r) { return r.page == "fail" && r.fn == "loaded"; };
    long shown = c.why ? ui.rec.waitFor(mark, isFail, 180) : -1;
    if (c.why) {
        EXPECT_GE(shown, 0) << "the sign-in window never said why";
    }
    if (shown >= 0) {
        EXPECT_NE(std::string::npos, ui.rec.all[shown].arg(0).find(std::string("why=") + c.why));
    }
    for (time_t end = time(nullptr) + 60; !hasEnded() && time(nullptr) < end; usleep(50000)) {
    }
    EXPECT_TRUE(hasEnded()) << "no end of the sign-in logged";
    if (c.why) {
        std::string words = inPage(ui.rec, "document.getElementById('why').textContent", "fail");
        printf("%s: %s\n", c.what, words.c_str());
        fflush(stdout);
        if (std::string(c.why) == "noanswer") {
            EXPECT_EQ(0u, words.find("The gateway did not answer")) << words;
        }
        EXPECT_NE(std::string::npos, words.find("Press Connect to sign in again")) << words;
    }
    EXPECT_TRUE(pageSays(ui.rec, kStatus, "Disconnected", "once the sign-in is over"));
    // Her next Connect starts a sign-in anew.
    EXPECT_EQ(started + 1, starts(ui));
    EXPECT_TRUE(mainToFront(mainWin));
    EXPECT_TRUE(herClick(ui.rec, mainWin, buttonJs("connect")));
    for (time_t end = time(nullptr) + 120; starts(ui) < started + 2 && time(nullptr) < end; usleep(50000)) {
    }
    EXPECT_EQ(started + 2, starts(ui)) << "her Connect once the sign-in was over";
    if (c.download) {
        EXPECT_TRUE(logged(ui, kRefused)) << "no refused download logged";
    }
    // (Once the program has ended, no download of it is still being written.)
    if (!c.why) {
        EXPECT_LT(ui.rec.waitFor(mark, isFail, 0), 0) << "the gateway's page was replaced";
    }
    ui.close(&gw);
    EXPECT_EQ(std::vector<std::string>{}, savedFiles());
}

template <size_t N>
int endAll(const EndCase (&cases)[N], int k);

int signInsThatEnd() {
    const EndCase cases[] = {
        {"the gateway never answers", R"([{"path": "/", "action": "stall", "seconds": 3600}])", Meanwhile::kNothing,
         "noanswer"},
        {"a server error", R"([{"path": "/", "action": "status", "status": 500}])", Meanwhile::kNothing, nullptr},
        {"the gateway unavailable", R"([{"path": "/", "action": "status", "status": 503}])", Meanwhile::kNothing,
         nullptr},
        {"a 401 page", R"([{"path": "/", "action": "status", "status": 401}])", Meanwhile::kNothing, nullptr},
        {"a page the window cannot show",
         R"([{"path": "/", "action": "raw", "raw": "HTTP/1.1 200 OK\r\nContent-Type: application/x-other\r\nContent-Length: 5\r\nConnection: close\r\n\r\nOTHER"}])",
         Meanwhile::kNothing, "cannotshow"},
        {"the page's process ends", "", Meanwhile::kCrash, "stopped"},
    };
    return endAll(cases, 0);
}

// Endings a gateway's answer brings about that WebKit would put in its own
// words, or would save: the failure page says why, in its own words.
int otherEndings() {
    const EndCase cases[] = {
        {"an answer to be saved",
         faultsJson({rawAnswer("/", "text/html", kAttachBody, kAttachHeader)}), Meanwhile::kNothing, "cannotshow",
         true},
        {"a redirect to another scheme", faultsJson({redirectTo("/", "ftp://gw.kyvel.test/OTHER")}),
         Meanwhile::kNothing, "elsewhere"},
        {"a redirect to a data: URL", faultsJson({redirectTo("/", "data:text/html,<p>OTHER</p>")}),
         Meanwhile::kNothing, "elsewhere"},
        {"a redirect to a name that does not resolve", faultsJson({redirectTo("/", "https://nowhere.invalid/")}),
         Meanwhile::kNothing, "unreachable"},
    };
    return endAll(cases, 100);
}

template <size_t N>
int endAll(const EndCase (&cases)[N], int k) {
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (const EndCase& c : cases) {
        int before = result->total_part_count();
        runEnd(c, k++);
        if (result->total_part_count() != before) printf("FAILED: %s\n", c.what);
        fflush(stdout);
    }
    return ::testing::Test::HasFailure() ? 1 : 0;
}


// A sign-in page with a frame whose answer is one to be saved: nothing is
// saved, the refusal is logged, and the sign-in goes on (her Connect brings
// its window forward; it did not end).
int frameAttachmentSavesNothing() {
    const std::string page = "<html><head><title>Sign In</title></head><body><p>Sign in below.</p>"
                             "<iframe src=\"/quve/attach\"></iframe>" + reportShownJs("framed") + "</body></html>";
    LabGateway gw;
    EXPECT_TRUE(gw.start("basic", {"faults=" + faultsJson({rawAnswer("/", "text/html", page),
                                               rawAnswer("/quve/attach", "text/html", kAttachBody, kAttachHeader)})}));
    if (gw.port <= 0) return 1;
    Ui ui{kDisplay};
    EXPECT_TRUE(startUi(ui, gw, "sign-in-frame-attach"));
    if (::testing::Test::HasFailure()) return 1;
    std::string mainWin = mainWindow();
    EXPECT_TRUE(herClick(ui.rec, mainWin, buttonJs("connect")));
    EXPECT_TRUE(gw.waitCount(1, [](json_t* o) { return pageShows(o, "/", "Sign In", "framed"); }))
        << "the sign-in page never showed";
    EXPECT_TRUE(gw.waitCount(1, [](json_t* o) { return isRequest(o, "GET", "/quve/attach"); }))
        << "the frame never asked for its page";
    std::string signIn = otherWindow(mainWin);
    EXPECT_TRUE(logged(ui, kRefused)) << "no refused download logged";
    // The sign-in is still on its way.
    EXPECT_TRUE(mainToFront(mainWin));
    EXPECT_TRUE(herClick(ui.rec, mainWin, buttonJs("connect")));
    EXPECT_TRUE(onTop(signIn));
    EXPECT_TRUE(logged(ui, "its window comes forward"));
    std::string log = ui.programLog();
    EXPECT_EQ(0u, guilab::countOf(log, kEnded)) << "the sign-in ended";
    EXPECT_EQ(1u, starts(ui));
    EXPECT_TRUE(pageSays(ui.rec, kStatus, "Signing in", "with the frame's answer refused"));
    ui.close(&gw);
    EXPECT_EQ(std::vector<std::string>{}, savedFiles());
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// Her double press on Connect while a sign-in is open: the first brings the
// sign-in window forward under her pointer (or its focus to her keyboard),
// and the rest of the press lands in the gateway's page. That rest is
// dropped: the page gets no press, the gateway no post. Her double-click
// time is long here, so that the rest comes once the window is known to
// be forward; a press after that time does land.
const int kDoubleClickMs = 8000;

// The page under her pointer: one big button; its form is sent (into a
// frame, so the page stays) by a click or by Enter in the name field, which
// has the focus. Each press it gets is reported with its number.
const char kPressPage[] =
    "<html><head><title>Sign In</title></head><body style=\"margin:0\">"
    "<iframe name=\"sink\" style=\"display:none\"></iframe>"
    "<form action=\"/quve/sent\" method=\"POST\" target=\"sink\" autocomplete=\"off\">"
    "<input type=\"text\" name=\"username\" autofocus style=\"position:fixed;left:0;top:0;width:40px\">"
    "<input type=\"password\" name=\"password\" style=\"position:fixed;left:50px;top:0;width:40px\">"
    "<button name=\"btnSubmit\" value=\"Sign In\" style=\"position:fixed;left:0;top:24px;width:100%;"
    "height:calc(100% - 24px)\">Sign In</button></form>"
    "<script>var presses = 0;"
    "document.addEventListener('mousedown', function () {"
    " navigator.sendBeacon('/quve/pressed', 'press ' + ++presses); }, true);"
    "document.addEventListener('keydown', function (e) {"
    " navigator.sendBeacon('/quve/pressed', e.key + ' ' + ++presses); }, true);</script>";

bool isSent(json_t* o) { return isRequest(o, "POST", "/quve/sent"); }
bool isPressed(json_t* o) { return isRequest(o, "POST", "/quve/pressed"); }

enum class Press { kClick, kEnter };

void runDoublePress(Press how, int k) {
    const bool click = how == Press::kClick;
    SCOPED_TRACE(click ? "double click" : "double Enter");
    LabGateway gw;
    EXPECT_TRUE(gw.start("basic", {"faults=" + faultsJson({rawAnswer("/", "text/html",
                                                         kPressPage + reportShownJs("presses") + "</body></html>")})}));
    if (gw.port <= 0) return;
    // Her desktop's double-click time.
    const auto& u = guilab::desktopUser();
    for (const std::string& d : {u.home + "/.config", u.home + "/.config/gtk-3.0"}) {
        mkdir(d.c_str(), 0700);
        own(d, 0700);
    }
    const std::string ini = u.home + "/.config/gtk-3.0/settings.ini";
    guilab::writeAll(ini, "[Settings]\ngtk-double-click-time=" + std::to_string(kDoubleClickMs) + "\n");
    own(ini, 0600);
    Ui ui{kDisplay};
    bool up = startUi(ui, gw, std::string("sign-in-double-") + (click ? "click-" : "enter-") + std::to_string(k));
    EXPECT_TRUE(up);
    if (!up) return;
    std::string mainWin = mainWindow();
    EXPECT_TRUE(herClick(ui.rec, mainWin, buttonJs("connect")));
    EXPECT_TRUE(gw.waitCount(1, [](json_t* o) { return pageShows(o, "/", "Sign In", "presses"); }))
        << "the sign-in page never showed";
    std::string signIn = otherWindow(mainWin);
    EXPECT_TRUE(onTop(signIn));
    EXPECT_TRUE(mainToFront(mainWin));
    const size_t forward = guilab::countOf(ui.programLog(), "its window comes forward");
    // The first press: Connect.
    if (click) {
        EXPECT_TRUE(herClick(ui.rec, mainWin, buttonJs("connect")));
    } else {
        ui.rec.runJs("kyvelUi", "document.getElementById('connect').focus()");
        EXPECT_TRUE(pageSays(ui.rec, "document.activeElement.id", "connect", "Connect has the focus"));
        EXPECT_TRUE(xdo({"key", "Return"}));
    }
    EXPECT_TRUE(onTop(signIn)) << "the first press did not bring the sign-in window forward";
    for (time_t end = time(nullptr) + 60;
         guilab::countOf(ui.programLog(), "its window comes forward") == forward && time(nullptr) < end;
         usleep(50000)) {
    }
    const time_t forwardSeen = time(nullptr);
    // The rest of her press, where she is.
    EXPECT_TRUE(xdo(click ? std::vector<std::string>{"click", "1"} : std::vector<std::string>{"key", "Return"}));
    EXPECT_TRUE(logged(ui, "brought forward: dropped")) << "the rest of her press was not dropped";
    // Past her double-click time, the same press lands.
    while (time(nullptr) < forwardSeen + kDoubleClickMs / 1000 + 2) sleep(1);
    EXPECT_TRUE(xdo(click ? std::vector<std::string>{"click", "1"} : std::vector<std::string>{"key", "Return"}));
    EXPECT_TRUE(gw.waitCount(1, isSent)) << "her later press did not send the form";
    // Then a key of her own: once the page has told it, it has told every
    // press before it.
    EXPECT_TRUE(xdo({"key", "z"}));
    auto isZ = [](json_t* o) { return isPressed(o) && strncmp(str(o, "body"), "z ", 2) == 0; };
    EXPECT_TRUE(gw.waitCount(1, isZ)) << "her last key did not reach the page";
    // What the page got: her later press, then her key.
    EXPECT_EQ(1u, gw.count(isSent)) << "forms sent";
    Records r;
    gw.read(r);
    std::vector<std::string> pressed;
    for (json_t* o : r.where(isPressed)) pressed.push_back(str(o, "body"));
    EXPECT_EQ((std::vector<std::string>{click ? "press 1" : "Enter 1", "z 2"}), pressed);
    json_t* sent = gw.waitFor(isSent);
    if (sent) {
        if (click) {
            EXPECT_NE(std::string::npos, std::string(str(sent, "body")).find("btnSubmit=")) << str(sent, "body");
        }
        json_decref(sent);
    }
    ui.close(&gw);
    unlink(ini.c_str());
}

int doublePressOnConnect() {
    runDoublePress(Press::kClick, 0);
    runDoublePress(Press::kEnter, 1);
    return ::testing::Test::HasFailure() ? 1 : 0;
}

}  // namespace

TEST_F(SignIn, ConnectBringsTheSignInForward) { EXPECT_EQ(0, m_lab->runInClient(signInComesForward, 400)); }
TEST_F(SignIn, ConnectStartsAgainOnceTheSignInEnded) { EXPECT_EQ(0, m_lab->runInClient(signInsThatEnd, 1300)); }
TEST_F(SignIn, EveryEndingSaysWhyInTheFailurePagesWords) { EXPECT_EQ(0, m_lab->runInClient(otherEndings, 1300)); }
TEST_F(SignIn, AFramesAnswerToBeSavedIsNotSaved) { EXPECT_EQ(0, m_lab->runInClient(frameAttachmentSavesNothing, 400)); }
TEST_F(SignIn, TheRestOfADoublePressOnConnectIsDropped) {
    EXPECT_EQ(0, m_lab->runInClient(doublePressOnConnect, 900));
}
