// Her Connect in the real kyvelUi under Xvfb, as the lab's desktop user,
// against the test gateway: however she presses it (a double click, Enter
// twice, a press again once the sign-in page shows), one sign-in starts,
// in one window that stays; once a sign-in failed, Connect starts it again.
// TIMEOUT: 1200
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/gui/GuiGateway.h"
#include "tests/gui/StoreLab.h"
#include "tests/lab/Lab.h"

namespace {

using namespace guigw;
using namespace storelab;

class Connect : public guilab::WindowLab {};

const char kStarted[] = "About to start VPN connection";

bool welcomeFromBrowser(json_t* o) { return fromBrowser(o) && isRequest(o, "GET", "welcome.cgi"); }
bool signInShown(json_t* o) { return pageShows(o, "welcome.cgi", "Sign In", "username=0,password=0"); }

// Her presses of Connect: `presses` clicks on it, or Enter on it, delayMs apart.
struct Case {
    const char* what;
    bool enter;
    int presses, delayMs;
};

// Every press she made before now has been through the page (it saw her
// pointer move on, over the main window raised above the sign-in window),
// and the program has done every request the page sent before a later one.
void allPressesDone(Ui& ui, const std::string& mainWin, int k) {
    EXPECT_TRUE(xdo({"windowraise", mainWin}));
    EXPECT_TRUE(pointerSeen(ui.rec, mainWin, 10 + k % 40, 8));
    size_t mark = ui.rec.all.size();
    ui.rec.post("kyvelUi", msg({{"command", "FetchAdvConnDetails"}, {"connName", "later"}}));
    EXPECT_GE(ui.rec.waitFn(mark, "kyvelUi", "setAdvancedConnDetails"), 0) << "the program never answered";
}

size_t pageClicks(Ui& ui, size_t from) {
    size_t n = 0;
    for (size_t i = from; i < ui.rec.all.size(); i++) n += ui.rec.all[i].fn == "clicked";
    return n;
}

// One case, in a window of its own: the store holds one connection to the
// gateway, picked at start. Her presses start one sign-in; its page shows;
// then, the main window raised over it, she clicks Connect again: still
// that one sign-in, in the same window.
void runCase(LabGateway& gw, const Case& c, int k) {
    SCOPED_TRACE(c.what);
    plantStore(conn("lab", gw.url()) + "\n");
    Ui ui{kDisplay};
    ASSERT_TRUE(ui.start("connect-once-" + std::to_string(k)));
    std::string mainWin = mainWindow();
    ASSERT_FALSE(mainWin.empty());
    ASSERT_TRUE(pageSays(ui.rec, "current() ? current().name : '(none)'", "lab", "picked at start"));
    ui.rec.runJs("kyvelUi", reportClicksJs(ui.rec, {"connect"}));
    const size_t logStarts = guilab::countOf(ui.programLog(), kStarted);
    const size_t welcomes = gw.count(welcomeFromBrowser), shown = gw.count(signInShown);
    size_t mark = ui.rec.all.size();
    if (c.enter) {
        // Her pointer over the window, Connect focused.
        EXPECT_TRUE(pointerSeen(ui.rec, mainWin, 10, 8));
        ui.rec.runJs("kyvelUi", buttonJs("connect") + ".focus()");
        EXPECT_TRUE(pageSays(ui.rec, "document.activeElement.id", "connect", "Connect focused"));
        waitStill(ui.rec);
        std::vector<std::string> keys = {"key", "--delay", std::to_string(c.delayMs)};
        for (int i = 0; i < c.presses; i++) keys.push_back("Return");
        EXPECT_TRUE(xdo(keys));
    } else {
        waitStill(ui.rec);
        EXPECT_TRUE(clickAt(ui.rec, mainWin, buttonJs("connect"), c.presses, c.delayMs));
    }
    EXPECT_TRUE(gw.waitCount(shown + 1, signInShown)) << "no sign-in page showed";
    std::string signIn = otherWindow(mainWin);
    EXPECT_FALSE(signIn.empty());
    allPressesDone(ui, mainWin, k);
    const size_t quick = pageClicks(ui, mark);
    printf("%s: the page took %zu of her %d presses\n", c.what, quick, c.presses);
    EXPECT_GE(quick, 1u);
    EXPECT_EQ(logStarts + 1, guilab::countOf(ui.programLog(), kStarted)) << "sign-ins started by her presses";

    // Once the page shows, she presses Connect again.
    size_t again = ui.rec.all.size();
    EXPECT_TRUE(herClick(ui.rec, mainWin, buttonJs("connect")));
    EXPECT_TRUE(clicksSeen(ui.rec, again, 1)) << "the page did not take her later press";
    allPressesDone(ui, mainWin, k + 1);
    EXPECT_EQ(logStarts + 1, guilab::countOf(ui.programLog(), kStarted)) << "sign-ins started after a later press";
    std::vector<std::string> up = shownWindows();
    std::sort(up.begin(), up.end());
    std::vector<std::string> want = {mainWin, signIn};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, up) << "the sign-in window was not the same one throughout";
    EXPECT_EQ(welcomes + 1, gw.count(welcomeFromBrowser)) << "sign-in pages asked of the gateway";
    EXPECT_EQ(shown + 1, gw.count(signInShown)) << "sign-in pages shown";
    EXPECT_EQ(std::string::npos, ui.programLog().find("Connect starts it again")) << "a sign-in failed";
    ui.close(&gw);
}

int oneSignInPerConnect() {
    LabGateway gw;
    EXPECT_TRUE(gw.start("basic", {kReportSet}));
    if (gw.port <= 0) return 1;
    const Case cases[] = {
        {"a double click, 150 ms", false, 2, 150},
        {"a double click, 80 ms", false, 2, 80},
        {"Enter twice, 80 ms", true, 2, 80},
    };
    int k = 0;
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (const Case& c : cases) {
        int before = result->total_part_count();
        runCase(gw, c, k);
        k += 2;
        if (result->total_part_count() != before) printf("FAILED: %s\n", c.what);
    }
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// A sign-in whose page cannot load (the gateway is gone) has failed: her
// next Connect starts it again.
int connectAfterAFailedSignIn() {
    LabGateway gw;
    EXPECT_TRUE(gw.start("basic", {}));
    if (gw.port <= 0) return 1;
    plantStore(conn("lab", gw.url()) + "\n");
    gw.proc.stop();
    Ui ui{kDisplay};
    EXPECT_TRUE(ui.start("connect-after-failure"));
    if (::testing::Test::HasFailure()) return 1;
    std::string mainWin = mainWindow();
    EXPECT_TRUE(pageSays(ui.rec, "current() ? current().name : '(none)'", "lab", "picked at start"));
    const size_t logStarts = guilab::countOf(ui.programLog(), kStarted);
    EXPECT_TRUE(herClick(ui.rec, mainWin, buttonJs("connect")));
    EXPECT_TRUE(logged(ui, "The sign-in failed: Connect starts it again")) << ui.programLog();
    EXPECT_EQ(logStarts + 1, guilab::countOf(ui.programLog(), kStarted));
    EXPECT_TRUE(xdo({"windowraise", mainWin}));
    EXPECT_TRUE(herClick(ui.rec, mainWin, buttonJs("connect")));
    for (time_t end = time(nullptr) + 120;
         guilab::countOf(ui.programLog(), kStarted) < logStarts + 2 && time(nullptr) < end; usleep(50000)) {
    }
    EXPECT_EQ(logStarts + 2, guilab::countOf(ui.programLog(), kStarted)) << "her Connect after the failure";
    ui.close();
    return ::testing::Test::HasFailure() ? 1 : 0;
}

}  // namespace

TEST_F(Connect, OneSignInHoweverSheMeansIt) { EXPECT_EQ(0, m_lab->runInClient(oneSignInPerConnect, 900)); }
TEST_F(Connect, AgainOnceTheSignInFailed) { EXPECT_EQ(0, m_lab->runInClient(connectAfterAFailedSignIn, 300)); }
