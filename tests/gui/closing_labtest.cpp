// What she changes is made in the order she made it, in the real kyvelUi
// under Xvfb as the lab's desktop user, with another program holding the
// store's lock: a connection she adds and deletes before it is listed back
// never comes back, neither in the table nor in the store, whether the lock
// is let go before she closes the window or after; and once the close has
// begun, neither the window nor its editor takes a new change or action,
// and what was not kept is named, with what she can do.
// TIMEOUT: 1200
#include <gtest/gtest.h>

#include "tests/gui/GuiGateway.h"
#include "tests/gui/StoreLab.h"
#include "tests/lab/Lab.h"

namespace {

using namespace guigw;
using namespace storelab;

class Closing : public guilab::WindowLab {};

const std::string kTmpRow = "tmpconn https://tmp.example/";

// Page script: once a row of tmpconn has shown and gone (her Delete), any
// row of it the table shows again is noted (and told at once).
std::string watchTmpJs(const Recorder& rec) {
    return "window.tmpShownAgain = false; var tmpSeen = false, tmpGone = false;"
           "new MutationObserver(function () {"
           "  var shown = Array.prototype.some.call(document.querySelectorAll('#conns tbody td:first-child'),"
           "    function (td) { return td.textContent === 'tmpconn'; });"
           "  if (shown && !tmpSeen) tmpSeen = true;"
           "  else if (!shown && tmpSeen) tmpGone = true;"
           "  if (!shown || !tmpGone || tmpShownAgain) return;"
           "  tmpShownAgain = true;"
           "  var x = new XMLHttpRequest(); x.open('POST', 'http://127.0.0.1:" + std::to_string(rec.port) +
           "/rec', false);"
           "  x.send(JSON.stringify({page: 'kyvelUi', fn: 'tmp-shown', args: []}));"
           "}).observe(document.querySelector('#conns tbody'), {childList: true, subtree: true, characterData: true});";
}

// Another program holds the store's lock; her window's add of tmpconn is
// held at its open of the lock. She adds it in the editor, picks it and
// deletes it (answering Delete) before it is listed back; then the lock is
// let go, before or after she closes the window. The store never holds it
// once all is done, and the table never shows it again.
int addedThenDeletedOnce(bool closeFirst) {
    const std::string lab = conn("lab", "https://lab.example/");
    plantStore(lab + "\n");
    Ui ui{kDisplay};
    // (Each case goes on by what it met itself, whatever the one before met.)
    bool started = ui.start(closeFirst ? "closing-withdrawn-close" : "closing-withdrawn");
    EXPECT_TRUE(started);
    if (!started) return 1;
    std::string mainWin = mainWindow();
    EXPECT_TRUE(showsRows(ui.rec, {"lab https://lab.example/"}, "at start"));
    Proc holder;
    EXPECT_TRUE(holdStoreLock(ui, holder));
    OpenGate gate;
    bool gated = gate.start(".kyvel_Connections.lock", ui.ui.pid, 1);
    EXPECT_TRUE(gated) << strerror(errno);
    if (!gated) return 1;
    ui.rec.runJs("kyvelUi", watchTmpJs(ui.rec));

    // The editor: she types the connection and presses OK.
    size_t mark = ui.rec.all.size();
    EXPECT_TRUE(herClick(ui.rec, mainWin, buttonJs("add")));
    EXPECT_GE(ui.rec.waitFn(mark, "config", "loaded"), 0);
    std::string editor = otherWindow(mainWin);
    EXPECT_FALSE(editor.empty());
    if (editor.empty()) return 1;
    ui.rec.runJs("config", "var n = document.getElementById('connName'); n.value = 'tmpconn';"
                           " n.dispatchEvent(new Event('input'));"
                           "var u = document.getElementById('baseUrl'); u.value = 'https://tmp.example/';"
                           " u.dispatchEvent(new Event('input'));");
    EXPECT_TRUE(herClick(ui.rec, editor, buttonJs("ok"), "config"));
    EXPECT_TRUE(showsRows(ui.rec, {"lab https://lab.example/", kTmpRow}, "after OK"));
    // Its add is at the store's lock, not made.
    EXPECT_TRUE(gate.waitOpens(1));

    // She picks it and deletes it.
    EXPECT_TRUE(herDelete(ui.rec, mainWin, "tmpconn"));
    EXPECT_TRUE(showsRows(ui.rec, {"lab https://lab.example/"}, "after her Delete"));
    EXPECT_EQ(lab + "\n", guilab::readAll(storePath())) << "changed under another's lock";

    if (!closeFirst) {
        // The other program is done; what she did is made, in order.
        holder.stop();
        gate.letGo();
        StoreWatch watch;
        std::string later = savesDone(ui.rec, watch);
        EXPECT_EQ(lab + "\n" + later, guilab::readAll(storePath())) << "after the lock was let go";
        // The list the later save brought is in.
        const std::string laterName = later.substr(14, later.find('"', 14) - 14);
        EXPECT_TRUE(showsRows(ui.rec, {"lab https://lab.example/", laterName + " https://b.example/"}, "listed again"));
        EXPECT_EQ("false", inPage(ui.rec, "tmpShownAgain")) << "the table showed tmpconn again";
        int st = ui.close();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
        EXPECT_EQ(lab + "\n" + later, guilab::readAll(storePath())) << "after the close";
    } else {
        mark = ui.rec.all.size();
        ui.rec.post("kyvelUi", msg({{"command", "closeUI"}}));
        EXPECT_TRUE(logged(ui, "Closing: ")) << "program log:\n" << ui.programLog();
        // Told the window closes: no list comes to it any more.
        EXPECT_TRUE(pageSays(ui.rec, "leaving", "true", "the page was not told the window closes"));
        EXPECT_EQ("false", inPage(ui.rec, "tmpShownAgain")) << "the table showed tmpconn again";
        // The other program is done within the close's wait.
        holder.stop();
        gate.letGo();
        int st = ui.ui.wait();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
        EXPECT_EQ(lab + "\n", guilab::readAll(storePath())) << "program log:\n" << ui.programLog();
        for (size_t i = mark; i < ui.rec.all.size(); i++)
            EXPECT_NE("closingNotKept", ui.rec.all[i].fn) << ui.rec.all[i].arg(0);
        guilab::writeAll(ui.log.substr(0, ui.log.size() - 4) + ".log", ui.programLog());
    }
    for (const Record& r : ui.rec.all) EXPECT_NE("tmp-shown", r.fn) << "the table showed tmpconn again";
    return ::testing::Test::HasFailure() ? 1 : 0;
}

int addedThenDeleted() {
    for (bool closeFirst : {false, true}) {
        SCOPED_TRACE(closeFirst ? "the lock let go after the close began" : "the lock let go before the close");
        addedThenDeletedOnce(closeFirst);
    }
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// The ids of the main page's controls and whether each is off.
const char kControlsOff[] = "['add', 'del', 'connect', 'disconnect', 'details', 'logs', 'detailed'].map(function (b)"
                            " { return b + (document.getElementById(b).disabled ? ' off' : ' on'); }).join(', ')";

// Another program holds the lock past the close's wait. She deletes a1 and
// two connections whose names hold a right-to-left override (one after an
// end of isolation of its own), has the editor open with a new connection
// typed, and closes the window. While the close waits: the window's buttons
// are off, the editor's OK is off and says why (and a request the page
// would send is refused), Cancel still closes it, Add opens nothing and
// Connect starts nothing. The message names the three deletions only (no
// override reorders anything after it), and says to open
// the window again instead of to try again; the store is as it was.
int nothingNewOnceClosing() {
    const std::string rlo = "\xe2\x80\xae" "gnp.exe";
    // A PDI of its own first: it must not end the isolation around it.
    const std::string pdiRlo = "b2\xe2\x81\xa9\xe2\x80\xae" "txet";
    const std::string text = conn("a1", "https://a1.example/") + "\n" + conn(rlo, "https://x.example/") + "\n" +
                             conn(pdiRlo, "https://b2.example/") + "\n" +
                             conn("keep", "https://nowhere-keep.invalid/") + "\n";
    plantStore(text);
    Ui ui{kDisplay};
    EXPECT_TRUE(ui.start("closing-nothing-new"));
    if (::testing::Test::HasFailure()) return 1;
    std::string mainWin = mainWindow();
    EXPECT_GE(rowShown(ui.rec, "keep"), 0);
    Proc holder;
    EXPECT_TRUE(holdStoreLock(ui, holder));
    OpenGate gate;
    EXPECT_TRUE(gate.start(".kyvel_Connections.lock", ui.ui.pid, 1)) << strerror(errno);
    if (::testing::Test::HasFailure()) return 1;
    deleteInPage(ui.rec, "a1");
    EXPECT_TRUE(gate.waitOpens(1));
    deleteInPage(ui.rec, rlo);
    deleteInPage(ui.rec, pdiRlo);
    EXPECT_TRUE(showsRows(ui.rec, {"keep https://nowhere-keep.invalid/"}, "after the Deletes"));
    size_t mark = ui.rec.all.size();
    ui.rec.post("kyvelUi", msg({{"command", "AddConnection"}}));
    EXPECT_GE(ui.rec.waitFn(mark, "config", "loaded"), 0);
    std::string editor = otherWindow(mainWin);
    ui.rec.runJs("config", "var n = document.getElementById('connName'); n.value = 'late';"
                           " n.dispatchEvent(new Event('input'));"
                           "var u = document.getElementById('baseUrl'); u.value = 'https://late.example/';"
                           " u.dispatchEvent(new Event('input'));");
    EXPECT_TRUE(pageSays(ui.rec, buttonJs("ok") + ".disabled", "false", "the editor's OK is live", "config"));

    // She closes the window: the close waits for the lock.
    ui.rec.post("kyvelUi", msg({{"command", "closeUI"}}));
    EXPECT_TRUE(logged(ui, "Closing: ")) << "program log:\n" << ui.programLog();
    EXPECT_TRUE(pageSays(ui.rec, kControlsOff,
                         "add off, del off, connect off, disconnect off, details off, logs off, detailed off",
                         "the window's buttons once the close began"));
    EXPECT_TRUE(pageSays(ui.rec,
                         "document.getElementById('ok').disabled + ' ' + document.getElementById('alert').textContent",
                         "true The window is closing: this connection cannot be added now.",
                         "the editor once the close began", "config"));
    // Her OK (off), and the request it would send: nothing is added.
    EXPECT_TRUE(herClick(ui.rec, editor, buttonJs("ok"), "config"));
    mark = ui.rec.all.size();
    ui.rec.post("config", msg({{"command", "ConfigOK"}, {"connName", "late"}, {"baseUrl", "https://late.example/"},
                               {"connNum", "0"}}));
    long told = ui.rec.waitFn(mark, "config", "raiseAlert");
    EXPECT_GE(told, 0) << "the editor did not answer: her OK closed it";
    if (told < 0) return 1;
    EXPECT_EQ("The window is closing: this connection was not added.", ui.rec.all[told].arg(0));
    // Cancel still closes the editor.
    EXPECT_TRUE(herClick(ui.rec, editor, buttonJs("cancel"), "config"));
    for (time_t end = time(nullptr) + 60; shownWindows().size() != 1 && time(nullptr) < end; usleep(50000)) {
    }
    EXPECT_EQ(1u, shownWindows().size()) << "Cancel did not close the editor";
    // Add and Connect, clicked (off), and the requests they would send.
    waitStill(ui.rec);
    mark = ui.rec.all.size();
    EXPECT_TRUE(clickAt(ui.rec, mainWin, buttonJs("add")));
    EXPECT_TRUE(clickAt(ui.rec, mainWin, buttonJs("connect")));
    EXPECT_TRUE(pointerSeen(ui.rec, mainWin, 10, 8));
    ui.rec.post("kyvelUi", msg({{"command", "AddConnection"}}));
    ui.rec.post("kyvelUi", msg({{"command", "startVpn"}, {"connName", "keep"},
                                {"baseUrl", "https://nowhere-keep.invalid/"}, {"connNum", "1"}}));
    long first = ui.rec.waitFn(mark, "kyvelUi", "raiseAlert");
    long second = first < 0 ? -1 : ui.rec.waitFn(size_t(first + 1), "kyvelUi", "raiseAlert");
    EXPECT_GE(second, 0);
    if (second >= 0) {
        EXPECT_EQ("The window is closing: nothing more is done.", ui.rec.all[first].arg(0));
        EXPECT_EQ("The window is closing: nothing more is done.", ui.rec.all[second].arg(0));
    }
    for (size_t i = mark; i < ui.rec.all.size(); i++) EXPECT_NE("config", ui.rec.all[i].page) << "an editor opened";
    EXPECT_EQ(1u, shownWindows().size());
    std::string plog = ui.programLog();
    EXPECT_EQ(std::string::npos, plog.find("About to start VPN connection")) << "a connection was started";

    // The close's wait runs out: what was not kept is said, and what to do.
    gate.letGo();
    told = ui.rec.waitFn(mark, "kyvelUi", "closingNotKept", 180);
    EXPECT_GE(told, 0) << "the window did not say what was not kept; program log:\n" << ui.programLog();
    const std::string said = "These changes of the connection list were not kept: the deletion of \xe2\x81\xa8" "a1"
                             "\xe2\x81\xa9; the deletion of \xe2\x81\xa8" + rlo + "\xe2\x81\xa9; the deletion of "
                             "\xe2\x81\xa8" "b2\xe2\x80\xae" "txet\xe2\x81\xa9. The connection list "
                             "was busy: another program was changing it. Open the window again to make them: the list "
                             "it shows is the one kept.";
    if (told >= 0) {
        EXPECT_EQ(said, ui.rec.all[told].arg(0));
    }
    guilab::shotOf(ui.rec, kDisplay, "kyvelUi", "document.getElementById('notKeptText').textContent", said,
                   "closing-01-not-kept");
    // After the override: "busy" shown in its order ('b' left of 'y').
    EXPECT_EQ("true", inPage(ui.rec, "(function (t) { var r = document.createRange(), i = t.data.indexOf('busy');"
                                     " function x(k) { r.setStart(t, k); r.setEnd(t, k + 1);"
                                     " return r.getBoundingClientRect().left; }"
                                     " return x(i) < x(i + 3); })(document.getElementById('notKeptText').firstChild)"))
        << "the words after the name are shown reordered";
    EXPECT_EQ("true", inPage(ui.rec, buttonJs("notKeptOk") + ".disabled === false"));
    EXPECT_TRUE(herClick(ui.rec, mainWin, buttonJs("notKeptOk")));
    int st = ui.ui.wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    holder.stop();
    EXPECT_EQ(text, guilab::readAll(storePath()));
    plog = ui.programLog();
    EXPECT_EQ(std::string::npos, plog.find("the addition of")) << plog;
    guilab::writeAll(ui.log.substr(0, ui.log.size() - 4) + ".log", plog);
    return ::testing::Test::HasFailure() ? 1 : 0;
}

}  // namespace

TEST_F(Closing, AddedThenDeletedNeverComesBack) { EXPECT_EQ(0, m_lab->runInClient(addedThenDeleted, 600)); }
TEST_F(Closing, NothingNewOnceTheCloseBegan) { EXPECT_EQ(0, m_lab->runInClient(nothingNewOnceClosing, 500)); }
