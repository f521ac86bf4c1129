// The sign-in window in the real kyvelUi under Xvfb with a window manager,
// as the lab's desktop user, against the test gateway: a Connect of a
// connection whose sign-in is on its way brings that window to the front
// (as the window manager judges it) and starts nothing new; a sign-in whose
// page never loads, is an error page, cannot be shown or whose page process
// ends is over: its window says why (an error page of the gateway says it
// itself) and her next Connect starts anew.
// TIMEOUT: 2000
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>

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
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_TRUE(mainToFront(mainWin));
        EXPECT_TRUE(herClick(ui.rec, mainWin, buttonJs("connect")));
        EXPECT_TRUE(onTop(signIn)) << "her Connect did not bring the sign-in window forward";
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
    const char* faults;  // null: the plain sign-in
    Meanwhile meanwhile;
    const char* why;  // null: the gateway's own page stays
};

void runEnd(const EndCase& c, int k) {
    SCOPED_TRACE(c.what);
    LabGateway gw;
    std::vector<std::string> sets = {kReportSet};
    if (c.faults) sets.push_back(std::string("faults=") + c.faults);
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
    if (!c.why) {
        EXPECT_LT(ui.rec.waitFor(mark, isFail, 0), 0) << "the gateway's page was replaced";
    }
    ui.close(&gw);
}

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
        {"the page's process ends", nullptr, Meanwhile::kCrash, "stopped"},
    };
    int k = 0;
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (const EndCase& c : cases) {
        int before = result->total_part_count();
        runEnd(c, k++);
        if (result->total_part_count() != before) printf("FAILED: %s\n", c.what);
        fflush(stdout);
    }
    return ::testing::Test::HasFailure() ? 1 : 0;
}

}  // namespace

TEST_F(SignIn, ConnectBringsTheSignInForward) { EXPECT_EQ(0, m_lab->runInClient(signInComesForward, 400)); }
TEST_F(SignIn, ConnectStartsAgainOnceTheSignInEnded) { EXPECT_EQ(0, m_lab->runInClient(signInsThatEnd, 1300)); }
