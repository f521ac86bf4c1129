// Her clicks on the real kyvelUi under Xvfb, as the lab's desktop user,
// through XTEST: the rest of a double or triple click on the editor's Cancel
// or OK, or on Delete, acts on nothing (the window under the pointer just
// changed); Delete asks first, naming the connection, and only her answer
// Delete removes it; the first connection is picked at start, none after a
// Delete, and the buttons that act on one are off while none is.
// TIMEOUT: 2400
#include <gtest/gtest.h>

#include "tests/gui/GuiGateway.h"
#include "tests/gui/StoreLab.h"
#include "tests/lab/Lab.h"

namespace {

using namespace guigw;
using namespace storelab;

class Clicks : public guilab::WindowLab {};

const char kLoggingOn[] = "Got request to enable detailed logging";
const char kLoggingOff[] = "Got request to enable Normal logging";

// The store of n connections, and the one she picks (the last).
struct Store {
    std::string text;
    std::vector<std::string> rows;
    std::string picked, pickedUrl;
};
Store storeOf(int n) {
    Store s;
    const std::vector<std::string> three = {"lab", "office", "home"};
    for (int i = 0; i < n; i++) {
        char name[16];
        snprintf(name, sizeof name, "site-%02d", i);
        std::string nm = n == 3 ? three[size_t(i)] : n == 1 ? std::string("lab") : std::string(name);
        std::string url = "https://" + nm + ".example/";
        s.text += conn(nm, url) + "\n";
        s.rows.push_back(nm + " " + url);
        s.picked = nm;
        s.pickedUrl = url;
    }
    return s;
}

enum class Target { kEditorCancel, kEditorOk, kDelete };
enum class Answer { kNone, kDelete, kCancel, kEscape };
struct Case {
    int rows;
    Target target;
    int clicks, delayMs;
    Answer answer;  // Delete's question, after the clicks
};

std::string nameOf(const Case& c) {
    const char* t = c.target == Target::kEditorCancel ? "editor Cancel" : c.target == Target::kEditorOk ? "editor OK"
                                                                                                          : "Delete";
    return std::string(t) + ", " + std::to_string(c.clicks) + " clicks " + std::to_string(c.delayMs) + " ms apart, " +
           std::to_string(c.rows) + " rows";
}

// One case: the store planted, the page shown anew, her pick, then the
// clicks. Once the page has seen her pointer move on and the store holds a
// later save, every click and save of them is in: the store is as it was
// (the editor's OK: one line more), the logging setting, the pick and the
// open editors are unchanged, and Delete's question is up; then her answer.
void runCase(Ui& ui, const std::string& mainWin, const Case& c, int k) {
    const std::string what = nameOf(c);
    SCOPED_TRACE(what);
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int failedBefore = result->total_part_count();
    // (An editor a failed case before left up is cancelled first.)
    for (const std::string& w : shownWindows())
        if (w != mainWin) herClick(ui.rec, w, buttonJs("cancel"), "config");
    for (time_t end = time(nullptr) + 60; shownWindows().size() != 1 && time(nullptr) < end; usleep(50000)) {
    }
    ASSERT_EQ(1u, shownWindows().size()) << "a window of the case before is still up";
    Store s = storeOf(c.rows);
    plantStore(s.text);
    size_t mark = ui.rec.all.size();
    ui.rec.runJs("kyvelUi", "location.reload()");
    ASSERT_GE(ui.rec.waitFn(mark, "kyvelUi", "loaded"), 0);
    ASSERT_TRUE(showsRows(ui.rec, s.rows, "listed"));
    ui.rec.runJs("kyvelUi", clickRowJs(s.picked) + "document.getElementById('detailed').scrollIntoView(false);");
    ASSERT_TRUE(pageSays(ui.rec, "current().name", s.picked, "her pick"));
    const std::string logBefore = ui.programLog();
    StoreWatch watch;
    mark = ui.rec.all.size();
    std::string expect = s.text;
    waitStill(ui.rec);
    if (c.target == Target::kDelete) {
        EXPECT_TRUE(clickAt(ui.rec, mainWin, buttonJs("del"), c.clicks, c.delayMs));
    } else {
        EXPECT_TRUE(clickAt(ui.rec, mainWin, buttonJs("add")));
        ASSERT_GE(ui.rec.waitFn(mark, "config", "loaded"), 0);
        std::string editor = otherWindow(mainWin);
        ASSERT_FALSE(editor.empty());
        const bool ok = c.target == Target::kEditorOk;
        if (ok) {
            ui.rec.runJs("config", "var n = document.getElementById('connName'); n.value = 'new';"
                                   " n.dispatchEvent(new Event('input'));"
                                   "var u = document.getElementById('baseUrl'); u.value = 'https://new.example/';"
                                   " u.dispatchEvent(new Event('input'));");
            expect += "{\"connName\": \"new\", \"baseUrl\": \"https://new.example/\", \"preferredCert\": \"\"}\n";
        }
        waitStill(ui.rec, "config");
        EXPECT_TRUE(clickAt(ui.rec, editor, buttonJs(ok ? "ok" : "cancel"), c.clicks, c.delayMs, "config"));
    }
    // Over the heading, a place of its own for each case.
    EXPECT_TRUE(pointerSeen(ui.rec, mainWin, 10 + k % 40, 8));
    expect += savesDone(ui.rec, watch);
    EXPECT_EQ(expect, guilab::readAll(storePath())) << "after the clicks";
    std::string logAfter = ui.programLog();
    EXPECT_EQ(guilab::countOf(logBefore, kLoggingOn), guilab::countOf(logAfter, kLoggingOn)) << "detailed logging";
    EXPECT_EQ(guilab::countOf(logBefore, kLoggingOff), guilab::countOf(logAfter, kLoggingOff)) << "normal logging";
    EXPECT_EQ("false", inPage(ui.rec, "document.getElementById('detailed').checked"));
    size_t editors = 0;
    for (size_t i = mark; i < ui.rec.all.size(); i++)
        editors += ui.rec.all[i].page == "config" && ui.rec.all[i].fn == "loaded";
    EXPECT_EQ(c.target == Target::kDelete ? 0u : 1u, editors) << "editors opened";
    EXPECT_EQ(1u, shownWindows().size()) << "windows up after the clicks";
    EXPECT_EQ(s.picked, shownSelected(ui.rec)) << "her pick";
    EXPECT_EQ(c.target == Target::kDelete ? question(s.picked, s.pickedUrl) : "(none)", inPage(ui.rec, kAsked));
    if (c.target != Target::kDelete || result->total_part_count() != failedBefore) return;

    // Her answer, looked at first, with the same clicks: the question goes
    // at the first, and the rest lands on the table or the buttons under it.
    EXPECT_TRUE(questionLive(ui.rec));
    waitStill(ui.rec);
    if (c.answer == Answer::kEscape) xdo({"key", "Escape"});
    else
        EXPECT_TRUE(clickAt(ui.rec, mainWin, buttonJs(c.answer == Answer::kDelete ? "askDelete" : "askCancel"),
                            c.clicks, c.delayMs));
    EXPECT_TRUE(pageSays(ui.rec, kAsked, "(none)", "the question closed"));
    EXPECT_TRUE(pointerSeen(ui.rec, mainWin, 10 + (k + 1) % 40, 8));
    if (c.answer == Answer::kDelete) expect = without(expect, conn(s.picked, s.pickedUrl));
    expect += savesDone(ui.rec, watch);
    EXPECT_EQ(expect, guilab::readAll(storePath())) << "after the answer";
    EXPECT_EQ(c.answer == Answer::kDelete ? "(none)" : s.picked, shownSelected(ui.rec)) << "after the answer";
    EXPECT_EQ("(none)", inPage(ui.rec, kAsked)) << "asked again after the answer";
    EXPECT_EQ(guilab::countOf(logBefore, kLoggingOn), guilab::countOf(ui.programLog(), kLoggingOn))
        << "detailed logging after the answer";
    EXPECT_EQ(1u, shownWindows().size()) << "windows up after the answer";
}

int strayClicksActOnNothing() {
    std::vector<Case> cases;
    const struct {
        int clicks, delayMs;
        Answer answer;
    } patterns[] = {{2, 200, Answer::kDelete}, {2, 120, Answer::kCancel}, {3, 200, Answer::kEscape}};
    for (int rows : {1, 3, 30})
        for (Target t : {Target::kEditorCancel, Target::kEditorOk, Target::kDelete})
            for (const auto& p : patterns) cases.push_back({rows, t, p.clicks, p.delayMs, p.answer});
    plantStore("");
    Ui ui{kDisplay};
    EXPECT_TRUE(ui.start("clicks-stray"));
    if (::testing::Test::HasFailure()) return 1;
    std::string mainWin = mainWindow();
    EXPECT_FALSE(mainWin.empty());
    if (mainWin.empty()) return 1;
    int k = 0;
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (const Case& c : cases) {
        int before = result->total_part_count();
        runCase(ui, mainWin, c, k++);
        if (result->total_part_count() != before) printf("FAILED: %s\n", nameOf(c).c_str());
    }
    ui.close();
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// Delete asks, naming the connection (a right-to-left override in its name
// reorders nothing around it); Cancel, Escape and her Delete key, then her
// Delete; the first connection is picked at start, none after a Delete, and
// Connect, Disconnect, Details and Delete are off while none is; with none
// saved, the status line says to add one.
int deleteAsksAndPicks() {
    const std::string rlo = "\xe2\x80\xae" "gnp.exe";  // U+202E, then "gnp.exe"
    const std::string lab = conn("lab", "https://nowhere-lab.invalid/");
    const std::string office = conn("office", "https://office.example/");
    const std::string odd = conn(rlo, "https://x.example/");
    plantStore(lab + "\n" + office + "\n" + odd + "\n");
    Ui ui{kDisplay};
    EXPECT_TRUE(ui.start("clicks-ask"));
    if (::testing::Test::HasFailure()) return 1;
    std::string mainWin = mainWindow();
    EXPECT_FALSE(mainWin.empty());
    if (mainWin.empty()) return 1;
    const std::string rows = "lab,office," + rlo;
    // At start: the first is picked, and Connect acts on it.
    guilab::shotOf(ui.rec, kDisplay, "kyvelUi", guilab::kMainPageState, guilab::mainPageState(rows, "Disconnected"),
                   "clicks-01-first-picked");
    EXPECT_EQ("lab", shownSelected(ui.rec));
    EXPECT_EQ("false false false false", inPage(ui.rec, "['del', 'connect', 'disconnect', 'details'].map(function (b)"
                                                        " { return document.getElementById(b).disabled; }).join(' ')"));
    waitStill(ui.rec);
    size_t mark = ui.rec.all.size();
    EXPECT_TRUE(clickAt(ui.rec, mainWin, buttonJs("connect")));
    long told = ui.rec.waitFn(mark, "kyvelUi", "raiseAlert");
    EXPECT_GE(told, 0) << "Connect did nothing";
    if (told >= 0) {
        EXPECT_EQ("Unable to resolve domain name", ui.rec.all[told].arg(0));
    }

    // Her Delete key on a picked row asks; Escape keeps it.
    EXPECT_TRUE(herClick(ui.rec, mainWin, rowJs("office")));
    EXPECT_TRUE(pageSays(ui.rec, "current().name", "office", "office picked"));
    xdo({"key", "Delete"});
    EXPECT_TRUE(pageSays(ui.rec, kAsked, question("office", "https://office.example/"), "the Delete key"));
    xdo({"key", "Escape"});
    EXPECT_TRUE(pageSays(ui.rec, kAsked, "(none)", "Escape"));

    // The name with an override: the URL and the words after it keep their order.
    EXPECT_TRUE(herClick(ui.rec, mainWin, rowJs(rlo)));
    EXPECT_TRUE(pageSays(ui.rec, "current().url", "https://x.example/", "the odd one picked"));
    EXPECT_TRUE(herClick(ui.rec, mainWin, buttonJs("del")));
    EXPECT_TRUE(pageSays(ui.rec, kAsked, question(rlo, "https://x.example/"), "Delete of the odd one"));
    // "https://x.example/": 'h' left of its first 's'; after it, ") from the list?": 'f' left of 'm'.
    EXPECT_EQ("true", inPage(ui.rec, shownInOrderJs("document.querySelectorAll('#askText bdi')[1].firstChild", 0, 4)))
        << "the URL is shown reordered";
    EXPECT_EQ("true", inPage(ui.rec, shownInOrderJs("document.getElementById('askText').lastChild", 2, 5)))
        << "the words after the name are shown reordered";
    guilab::shotOf(ui.rec, kDisplay, "kyvelUi", kAsked, question(rlo, "https://x.example/"), "clicks-02-question");
    EXPECT_TRUE(questionLive(ui.rec));
    EXPECT_TRUE(herClick(ui.rec, mainWin, buttonJs("askCancel")));
    EXPECT_TRUE(pageSays(ui.rec, kAsked, "(none)", "Cancel"));
    EXPECT_EQ(rlo, shownSelected(ui.rec)) << "after Cancel";

    // Her Delete of lab: then none is picked, and what acts on one is off.
    StoreWatch watch;
    EXPECT_TRUE(herDelete(ui.rec, mainWin, "lab"));
    EXPECT_TRUE(watch.next());
    EXPECT_EQ(office + "\n" + odd + "\n", guilab::readAll(storePath())) << "after her Delete";
    guilab::shotOf(ui.rec, kDisplay, "kyvelUi", guilab::kMainPageState,
                   guilab::mainPageState("office," + rlo, "Pick a connection in the list.", told >= 0 ?
                                         "Unable to resolve domain name" : ""),
                   "clicks-03-none-picked");
    EXPECT_EQ("(none)", shownSelected(ui.rec));
    EXPECT_EQ("true true true true", inPage(ui.rec, "['del', 'connect', 'disconnect', 'details'].map(function (b)"
                                                    " { return document.getElementById(b).disabled; }).join(' ')"));
    // Clicked, they do nothing: a later request's answer comes first.
    waitStill(ui.rec);
    mark = ui.rec.all.size();
    for (const char* b : {"connect", "disconnect", "details", "del"})
        EXPECT_TRUE(clickAt(ui.rec, mainWin, buttonJs(b))) << b;
    EXPECT_TRUE(pointerSeen(ui.rec, mainWin, 12, 8));
    ui.rec.post("kyvelUi", msg({{"command", "FetchAdvConnDetails"}, {"connName", "later"}}));
    long answered = ui.rec.waitFn(mark, "kyvelUi", "setAdvancedConnDetails");
    EXPECT_GE(answered, 0);
    for (long i = long(mark); i < answered; i++) {
        const Record& r = ui.rec.all[size_t(i)];
        EXPECT_TRUE(r.fn.rfind("answer", 0) == 0 || r.fn.rfind("pointer", 0) == 0 || r.fn == "AddCollapseData")
            << "a button acted with none picked: " << r.page << " " << r.fn << " " << r.arg(0);
    }
    EXPECT_EQ(1u, shownWindows().size());
    EXPECT_EQ("(none)", inPage(ui.rec, kAsked));

    // None saved: the status line says to add one.
    plantStore("");
    mark = ui.rec.all.size();
    ui.rec.runJs("kyvelUi", "location.reload()");
    EXPECT_GE(ui.rec.waitFn(mark, "kyvelUi", "loaded"), 0);
    guilab::shotOf(ui.rec, kDisplay, "kyvelUi", guilab::kMainPageState,
                   guilab::mainPageState("", "The list is empty: add a connection."), "clicks-04-empty");
    ui.close();
    return ::testing::Test::HasFailure() ? 1 : 0;
}

}  // namespace

TEST_F(Clicks, StrayClicksActOnNothing) { EXPECT_EQ(0, m_lab->runInClient(strayClicksActOnNothing, 1500)); }
TEST_F(Clicks, DeleteAsksAndThePickIsHers) { EXPECT_EQ(0, m_lab->runInClient(deleteAsksAndPicks, 600)); }
