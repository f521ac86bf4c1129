// Delete's question in the real kyvelUi under Xvfb, as the lab's desktop
// user: while it is up her keyboard reaches only its Cancel and Delete (and
// Escape), as her pointer does; and whatever a name or URL holds (marks
// that end an isolation or override the direction, thousands of
// characters), the question's own words keep their order and place, and
// its buttons stay in the window and take her click.
// TIMEOUT: 1900
#include <gtest/gtest.h>

#include "tests/gui/GuiGateway.h"
#include "tests/gui/StoreLab.h"
#include "tests/lab/Lab.h"

namespace {

using namespace guigw;
using namespace storelab;

class Question : public guilab::WindowLab {};

const char kLoggingOn[] = "Got request to enable detailed logging";
const char kPdi[] = "\xe2\x81\xa9", kRlo[] = "\xe2\x80\xae", kRli[] = "\xe2\x81\xa7";

// Her keys (xdotool's names), one after another; once the page has seen a
// later key of hers (F9), each has been through the page.
bool herKeys(Recorder& rec, const std::vector<std::string>& keys) {
    static int asked = 0;
    const std::string tag = "keys" + std::to_string(++asked);
    size_t mark = rec.all.size();
    rec.runJs("kyvelUi", "(function () { function seen(e) { if (e.key !== 'F9') return;"
                         " document.removeEventListener('keydown', seen, true);" + tellJs(rec, tag) + " }"
                         " document.addEventListener('keydown', seen, true); })();" + tellJs(rec, tag + "-armed"));
    EXPECT_GE(rec.waitFor(mark, [&](const Record& r) { return r.fn == tag + "-armed"; }, 60), 0);
    std::vector<std::string> args = {"key", "--delay", "60"};
    args.insert(args.end(), keys.begin(), keys.end());
    args.push_back("F9");
    EXPECT_TRUE(xdo(args));
    bool seen = rec.waitFor(mark, [&](const Record& r) { return r.fn == tag; }, 60) >= 0;
    EXPECT_TRUE(seen) << "the page never saw her keys";
    return seen;
}

// The program has done every request the page sent before a later one.
void programDone(Recorder& rec) {
    size_t mark = rec.all.size();
    rec.post("kyvelUi", msg({{"command", "FetchAdvConnDetails"}, {"connName", "later"}}));
    EXPECT_GE(rec.waitFn(mark, "kyvelUi", "setAdvancedConnDetails"), 0) << "the program never answered";
}

// The page shown anew on this store; once listed, the connection picked.
bool showStore(Ui& ui, const std::string& text, const std::vector<std::string>& rows, const std::string& pick) {
    plantStore(text);
    size_t mark = ui.rec.all.size();
    ui.rec.runJs("kyvelUi", "location.reload()");
    return ui.rec.waitFn(mark, "kyvelUi", "loaded") >= 0 && showsRows(ui.rec, rows, "listed") &&
           (ui.rec.runJs("kyvelUi", clickRowJs(pick)), pageSays(ui.rec, "current().name", pick, "her pick"));
}

// Her Tab or Shift+Tab, `presses` times, with the question up, then Space:
// focus never leaves the question's two buttons, Space answers it with the
// one focused, and nothing behind it acts (no connection starts, no editor
// opens, logging stays off).
struct KeyCase {
    const char* key;
    int presses;
};

int keyboardStaysInTheQuestion() {
    const std::string lab = conn("lab", "https://nowhere-lab.invalid/");
    const std::string office = conn("office", "https://nowhere-office.invalid/");
    const std::string text = lab + "\n" + office + "\n";
    const std::vector<std::string> rows = {"lab https://nowhere-lab.invalid/", "office https://nowhere-office.invalid/"};
    plantStore(text);
    Ui ui{kDisplay};
    EXPECT_TRUE(ui.start("question-keys"));
    if (::testing::Test::HasFailure()) return 1;
    std::string mainWin = mainWindow();
    EXPECT_FALSE(mainWin.empty());
    const KeyCase cases[] = {{"shift+Tab", 5}, {"Tab", 2}, {"shift+Tab", 6}, {"Tab", 7}};
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " x" + std::to_string(c.presses));
        EXPECT_TRUE(showStore(ui, text, rows, "office"));
        // Her pointer over the window; her Delete key asks.
        EXPECT_TRUE(pointerSeen(ui.rec, mainWin, 10, 8));
        EXPECT_TRUE(herKeys(ui.rec, {"Delete"}));
        EXPECT_TRUE(pageSays(ui.rec, kAsked, question("office", "https://nowhere-office.invalid/"), "asked"));
        EXPECT_EQ("askCancel", inPage(ui.rec, "document.activeElement.id")) << "focused at first";
        EXPECT_TRUE(questionLive(ui.rec));
        const std::string logBefore = ui.programLog();
        StoreWatch watch;
        size_t mark = ui.rec.all.size();
        std::string focus = "askCancel";
        for (int i = 1; i <= c.presses; i++) {
            EXPECT_TRUE(herKeys(ui.rec, {c.key}));
            focus = inPage(ui.rec, "document.activeElement.id");
            EXPECT_EQ(i % 2 ? "askDelete" : "askCancel", focus) << "after " << i << " presses";
        }
        EXPECT_TRUE(herKeys(ui.rec, {"space"}));
        programDone(ui.rec);
        // Nothing behind the question acted.
        for (size_t i = mark; i < ui.rec.all.size(); i++) {
            const Record& r = ui.rec.all[i];
            EXPECT_NE("raiseAlert", r.fn) << "a connection was started: " << r.arg(0);
            EXPECT_NE("config", r.page) << "an editor opened";
        }
        EXPECT_EQ(1u, shownWindows().size()) << "windows up";
        const std::string logAfter = ui.programLog();
        EXPECT_EQ(guilab::countOf(logBefore, "About to start VPN connection"),
                  guilab::countOf(logAfter, "About to start VPN connection"));
        EXPECT_EQ(guilab::countOf(logBefore, "Error unable to resolve host"),
                  guilab::countOf(logAfter, "Error unable to resolve host")) << "a connection was started";
        EXPECT_EQ(guilab::countOf(logBefore, kLoggingOn), guilab::countOf(logAfter, kLoggingOn)) << "logging";
        EXPECT_EQ("false", inPage(ui.rec, "document.getElementById('detailed').checked"));
        // Space answered the question with the button focused.
        EXPECT_TRUE(pageSays(ui.rec, kAsked, "(none)", "answered by Space"));
        std::string expect = text;
        if (focus == "askDelete") expect = without(expect, office);
        expect += savesDone(ui.rec, watch);
        EXPECT_EQ(expect, guilab::readAll(storePath())) << "after Space on " << focus;
    }
    ui.close();
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// Page script: where the question's words begin and its buttons lie: "in"
// when each is inside the window and the one under its own middle.
const char kQuestionInWindowJs[] =
    "(function () { var out = [];"
    " function inside(r) { return r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth; }"
    " var t = document.getElementById('askText').firstChild, r = document.createRange();"
    " r.setStart(t, 0); r.setEnd(t, 6);"
    " if (!inside(r.getBoundingClientRect())) out.push('first words out');"
    " ['askCancel', 'askDelete'].forEach(function (id) {"
    "  var b = document.getElementById(id), br = b.getBoundingClientRect();"
    "  if (!inside(br)) out.push(id + ' out');"
    "  else if (document.elementFromPoint(br.left + br.width / 2, br.top + br.height / 2) !== b)"
    "   out.push(id + ' covered'); });"
    " return out.length ? out.join(', ') : 'in'; })()";

struct NameCase {
    const char* what;
    std::string name, url;
    std::string shownName, shownUrl;  // as the question's text holds them
    bool answerDelete;
};

// The question names the connection; its own words keep their order, they
// begin inside the window and both its buttons are there and take her
// click: Cancel keeps the row, Delete removes it.
int namesStayInTheirPlace() {
    std::string longName, longUrl = "https://long.example/";
    while (longName.size() < 3000) longName += "a-very-long-name ";
    while (longUrl.size() < 3000) longUrl += "path/";
    const std::string spoof = std::string("office") + kPdi + kRlo + ")/elpmaxe.live//:sptth(";
    const std::string spoofShown = std::string("office") + kRlo + ")/elpmaxe.live//:sptth(";
    const std::string urlMarks = std::string("https://lab.example/?q=") + kPdi + kRlo + "txet";
    const std::string urlShown = std::string("https://lab.example/?q=") + kRlo + "txet";
    const std::vector<NameCase> cases = {
        {"a stray PDI, then an override, in the name", spoof, "https://office.example/", spoofShown,
         "https://office.example/", false},
        {"a stray PDI, then an override, in the URL", "lab", urlMarks, "lab", urlShown, false},
        {"an isolate left open in the name", kRli + std::string("abc"), "https://x.example/",
         kRli + std::string("abc") + kPdi, "https://x.example/", false},
        {"a name of 3,000 characters", longName, "https://y.example/", longName, "https://y.example/", true},
        {"a URL of 3,000 characters", "z", longUrl, "z", longUrl, true},
    };
    plantStore("");
    Ui ui{kDisplay};
    EXPECT_TRUE(ui.start("question-names"));
    if (::testing::Test::HasFailure()) return 1;
    std::string mainWin = mainWindow();
    EXPECT_FALSE(mainWin.empty());
    int k = 0;
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string other = conn("other", "https://other.example/");
        const std::string text = other + "\n" + conn(c.name, c.url) + "\n";
        EXPECT_TRUE(showStore(ui, text, {"other https://other.example/", c.name + " " + c.url}, c.name));
        EXPECT_TRUE(pointerSeen(ui.rec, mainWin, 10 + k++ % 40, 8));
        EXPECT_TRUE(herKeys(ui.rec, {"Delete"}));
        const std::string asked = question(c.shownName, c.shownUrl);
        EXPECT_TRUE(pageSays(ui.rec, kAsked, asked, "asked"));
        // "Delete the connection ": 'D' left of 'c'; ") from the list?": 'f' left of 'm'.
        EXPECT_EQ("true", inPage(ui.rec, shownInOrderJs("document.getElementById('askText').firstChild", 0, 11)))
            << "the words before the name are shown reordered";
        EXPECT_EQ("true", inPage(ui.rec, shownInOrderJs("document.getElementById('askText').lastChild", 2, 5)))
            << "the words after the URL are shown reordered";
        EXPECT_EQ("in", inPage(ui.rec, kQuestionInWindowJs));
        guilab::shotOf(ui.rec, kDisplay, "kyvelUi", kAsked, asked, "question-" + std::to_string(k));
        EXPECT_TRUE(questionLive(ui.rec));
        StoreWatch watch;
        EXPECT_TRUE(herClick(ui.rec, mainWin, buttonJs(c.answerDelete ? "askDelete" : "askCancel")));
        EXPECT_TRUE(pageSays(ui.rec, kAsked, "(none)", "her answer"));
        std::string expect = c.answerDelete ? other + "\n" : text;
        expect += savesDone(ui.rec, watch);
        EXPECT_EQ(expect, guilab::readAll(storePath())) << "after her answer";
    }
    ui.close();
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// Page script: where her focus is: an element's id, a row as "row:" and its
// name, else the element's tag.
const char kFocusJs[] =
    "(function (e) { return e.id || (e.kyvelRow ? 'row:' + e.kyvelRow.name : e.tagName); })(document.activeElement)";

// However the question closes, her focus goes back where it was when she
// asked (the Delete button, or the row she picked), or to the list when that
// is gone or off; her Tab then goes on from there.
struct BackCase {
    const char* what;
    bool byKey;                         // asked by her Delete key on the row she clicked, else by Delete's button
    std::vector<std::string> keys;      // her answer by keys, else ...
    const char* click;                  // ... her click on this button of the question
    const char *focusBack, *afterTab;
};

int focusComesBack() {
    const std::string lab = conn("lab", "https://nowhere-lab.invalid/");
    const std::string office = conn("office", "https://nowhere-office.invalid/");
    const std::string text = lab + "\n" + office + "\n";
    const std::vector<std::string> rows = {"lab https://nowhere-lab.invalid/", "office https://nowhere-office.invalid/"};
    const BackCase cases[] = {
        {"Escape", false, {"Escape"}, nullptr, "del", "connect"},
        {"Enter on Cancel", false, {"Return"}, nullptr, "del", "connect"},
        {"Tab, then Enter on Delete", false, {"Tab", "Return"}, nullptr, "conns", "add"},
        {"a click on Cancel", false, {}, "askCancel", "del", "connect"},
        {"a click on Delete", false, {}, "askDelete", "conns", "add"},
        {"Escape, asked by the Delete key", true, {"Escape"}, nullptr, "row:office", "add"},
    };
    plantStore(text);
    Ui ui{kDisplay};
    ui.withWm = true;
    EXPECT_TRUE(ui.start("question-focus"));
    if (::testing::Test::HasFailure()) return 1;
    std::string mainWin = mainWindow();
    EXPECT_FALSE(mainWin.empty());
    for (const BackCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(showStore(ui, text, rows, "office"));
        EXPECT_TRUE(pointerSeen(ui.rec, mainWin, 10, 8));
        if (c.byKey) {
            EXPECT_TRUE(herClick(ui.rec, mainWin, rowJs("office")));
            EXPECT_TRUE(herKeys(ui.rec, {"Delete"}));
        } else {
            EXPECT_TRUE(herClick(ui.rec, mainWin, buttonJs("del")));
        }
        EXPECT_TRUE(pageSays(ui.rec, kAsked, question("office", "https://nowhere-office.invalid/"), "asked"));
        EXPECT_TRUE(questionLive(ui.rec));
        if (c.click) EXPECT_TRUE(herClick(ui.rec, mainWin, buttonJs(c.click)));
        else EXPECT_TRUE(herKeys(ui.rec, c.keys));
        EXPECT_TRUE(pageSays(ui.rec, kAsked, "(none)", "her answer"));
        EXPECT_EQ(c.focusBack, inPage(ui.rec, kFocusJs)) << "her focus once the question closed";
        EXPECT_TRUE(herKeys(ui.rec, {"Tab"}));
        EXPECT_EQ(c.afterTab, inPage(ui.rec, kFocusJs)) << "her Tab after the question";
    }
    ui.close();
    return ::testing::Test::HasFailure() ? 1 : 0;
}

}  // namespace

TEST_F(Question, FocusComesBackWhenItCloses) { EXPECT_EQ(0, m_lab->runInClient(focusComesBack, 600)); }
TEST_F(Question, TheKeyboardStaysInTheQuestion) { EXPECT_EQ(0, m_lab->runInClient(keyboardStaysInTheQuestion, 600)); }
TEST_F(Question, NamesMoveNoneOfItsWordsOrButtons) { EXPECT_EQ(0, m_lab->runInClient(namesStayInTheirPlace, 600)); }
