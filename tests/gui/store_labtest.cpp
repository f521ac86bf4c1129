// The main page's saves of the connection store in the real kyvelUi, run as
// the lab's desktop user: a save changes only the lines the user changed in
// the window, keeps every other line (others' too) and the certificate chosen
// at sign-in, is one change of the store (a window killed at it leaves a whole
// store), a busy store lock stops neither the window (nor its sign-in's
// write-back of the chosen certificate) nor loses the save; a closed window
// makes what it showed done within one wait, or says what was not kept, and
// a failure or a store that cannot be read says what it found. The store's
// list is drawn once, at a cost that grows with its rows; a click while it
// comes in wins, the selected row stays when its line changes, and after a
// Delete (which asks first) no row is chosen for the user. The editor counts
// as the program does, and a refused status request is said once.
// TIMEOUT: 7800
#include <grp.h>
#include <algorithm>
#include <limits.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kyvel_linux/ConnStore/ConnStore.h"
#include "tests/gui/GuiGateway.h"
#include "tests/gui/StoreLab.h"
#include "tests/lab/Lab.h"
#include "tests/lab/OpenHold.h"

namespace {

using namespace guigw;
using namespace storelab;
using namespace std::string_literals;
using guilab::Proc;
using guilab::Record;
using guilab::Recorder;

class StorePage : public guilab::WindowLab {};

int windowSavesKeepEveryLine() {
    // The user's store: connections, a hand-edited line with a typo, a note,
    // a line with a NUL byte, and enough connections that a save of one line
    // per message would take many changes.
    const std::string typo = "{\"connName\": \"typo\", \"baseUrl\": \"https://typo.example/\",}";
    const std::string note = "# office: only on Mondays";
    const std::string nul = "{\"connName\":\"nul\",\"baseUrl\":\"https://nul\0.example/\"}"s;
    std::string text = conn("lab", "https://lab.example/") + "\n" + typo + "\n" +
                       conn("office", "https://office.example/") + "\n" + note + "\n" + nul + "\n";
    for (int i = 10; i < 30; i++) text += conn("c" + std::to_string(i), "https://c.example/") + "\n";
    plantStore(text);

    Ui ui{kDisplay};
    EXPECT_TRUE(ui.start("store-lines"));
    if (::testing::Test::HasFailure()) return 1;
    EXPECT_GE(rowShown(ui.rec, "c29"), 0);
    // The choice stored at sign-in, behind the page's back.
    EXPECT_TRUE(asUser([] { return update_connection_store_with_preferred_cert("lab", "mycert"); }));
    std::string now = guilab::readAll(storePath());
    EXPECT_NE(std::string::npos, now.find("\"preferredCert\": \"mycert\"")) << now;
    const std::string office = "{\"connName\": \"office\", \"baseUrl\": \"https://office.example/\"}";

    StoreWatch watch;
    // That rewrite changed the lines the page was shown: its Delete is
    // refused, said, and the page shows the store as it is now.
    size_t mark = ui.rec.all.size();
    deleteInPage(ui.rec, "office");
    long told = ui.rec.waitFn(mark, "kyvelUi", "raiseAlert");
    EXPECT_GE(told, 0) << "a Delete of a line changed since it was shown";
    if (told >= 0) {
        EXPECT_EQ(conn_store_changed_text, ui.rec.all[told].arg(0));
    }
    std::vector<std::string> rows = {"lab https://lab.example/", "office https://office.example/"};
    for (int i = 10; i < 30; i++) rows.push_back("c" + std::to_string(i) + " https://c.example/");
    listedAgain(ui.rec, mark, rows, "after a refused Delete");
    EXPECT_EQ(now, guilab::readAll(storePath())) << "after a refused Delete";
    // Delete again: the one line goes; everything else stays byte for byte.
    deleteInPage(ui.rec, "office");
    EXPECT_TRUE(watch.next());
    std::string expect = without(now, office);
    EXPECT_EQ(expect, guilab::readAll(storePath())) << "after Delete";

    // Add through the editor: one line more at the end, in one change.
    EXPECT_TRUE(addAndSelect(ui.rec, "new", "https://new.example/"));
    EXPECT_TRUE(watch.next());
    expect += "{\"connName\": \"new\", \"baseUrl\": \"https://new.example/\", \"preferredCert\": \"\"}\n";
    EXPECT_EQ(expect, guilab::readAll(storePath())) << "after Add";

    // The window killed as the store changes: the whole new store is there.
    deleteInPage(ui.rec, "c20");
    EXPECT_TRUE(watch.next());
    kill(ui.ui.pid, SIGKILL);
    expect = without(expect, "{\"connName\": \"c20\", \"baseUrl\": \"https://c.example/\"}");
    EXPECT_EQ(expect, guilab::readAll(storePath())) << "after a kill during Delete";
    ui.ui.wait();
    guilab::writeAll(ui.log.substr(0, ui.log.size() - 4) + ".log", ui.programLog());
    return ::testing::Test::HasFailure() ? 1 : 0;
}

int busyLockStopsNothing() {
    const std::string lab = conn("lab", "https://lab.example/"), office = conn("office", "https://office.example/");
    plantStore(lab + "\n" + office + "\n");
    Ui ui{kDisplay};
    EXPECT_TRUE(ui.start("store-busy"));
    if (::testing::Test::HasFailure()) return 1;
    EXPECT_GE(rowShown(ui.rec, "office"), 0);
    // Another program of hers holds the store's lock for as long as this takes.
    Proc holder;
    EXPECT_TRUE(holdStoreLock(ui, holder));
    // Delete, and a request the window answers at once, in one turn of the page.
    size_t mark = ui.rec.all.size();
    deleteInPage(ui.rec, "office");
    ui.rec.runJs("kyvelUi", "window.webkit.messageHandlers.kyvel.postMessage(JSON.stringify({command: 'UploadLogs'}))");
    long answered = ui.rec.waitFor(mark, [](const Record& r) {
        return r.fn == "raiseAlert" && r.arg(0) == "Please try to upload logs after connecting to VPN";
    });
    EXPECT_GE(answered, 0) << "the window did not answer while the store was locked";
    long busy = ui.rec.waitFor(mark, [](const Record& r) { return r.fn == "raiseAlert" && r.arg(0) == kBusy; });
    EXPECT_GE(busy, 0) << "no busy message";
    EXPECT_LT(answered, busy) << "the window answered only after the save gave up";
    EXPECT_EQ(lab + "\n" + office + "\n", guilab::readAll(storePath())) << "changed under another's lock";
    // The page shows what the store holds, so the Delete can be tried again.
    listedAgain(ui.rec, mark, {"lab https://lab.example/", "office https://office.example/"}, "after a busy save");
    holder.stop();
    StoreWatch watch;
    deleteInPage(ui.rec, "office");
    EXPECT_TRUE(watch.next());
    EXPECT_EQ(lab + "\n", guilab::readAll(storePath()));
    ui.close();
    return ::testing::Test::HasFailure() ? 1 : 0;
}

int failedSaveIsTold() {
    Ui ui{kDisplay};
    EXPECT_TRUE(ui.start("store-save"));
    if (::testing::Test::HasFailure()) return 1;
    struct Case {
        const char* firstEntry;
        const char* details;
        const char* alert;
    } cases[] = {
        {"y", "{\"connName\":\"a\",\"baseUrl\":", "Connection details are not one JSON object"},
        {"n", "[\"connName\",\"baseUrl\"]", "Connection details are not one JSON object"},
    };
    for (const Case& c : cases) {
        size_t mark = ui.rec.all.size();
        ui.rec.post("kyvelUi", msg({{"command", "WriteConnectionsToStore"},
                                    {"firstEntry", c.firstEntry},
                                    {"connDetails", c.details}}));
        long ans = ui.rec.waitFn(mark, "kyvelUi", "raiseAlert");
        EXPECT_GE(ans, 0) << c.details;
        if (ans >= 0) {
            EXPECT_EQ(c.alert, ui.rec.all[ans].arg(0));
        }
    }

    // The page's own save, against what can go wrong in her folder.
    const std::string dir = kyvelDir();
    struct Failure {
        const char* what;
        std::function<void()> plant, undo;
        std::string alert;
    } failures[] = {
        {"lock is a folder", [&] { mkdir(storeLock().c_str(), 0700), own(storeLock(), 0700); },
         [&] { rmdir(storeLock().c_str()); }, "Cannot change the connection list: its lock file is not a regular file"},
        // What the listing after it finds is said in the same alert.
        {"store is a FIFO", [&] { unlink(storePath().c_str()), mkfifo(storePath().c_str(), 0600), own(storePath(), 0600); },
         [&] { unlink(storePath().c_str()); },
         "Cannot change the connection list: the connections file is not a regular file. The connections file " +
             kyvelDir() + "/.kyvel_Connections.txt is not a regular file: no connection is shown, and the list "
             "cannot be changed until it is moved away."},
        {"store would be too large",
         [&] { guilab::writeAll(storePath(), "# " + std::string(CONN_STORE_MAX_SIZE - 20, 'x') + "\n"), own(storePath(), 0600); },
         [&] { unlink(storePath().c_str()); }, "Cannot save the connection list: it would be larger than 1048576 bytes"},
        // A full file system in her folder: a small one mounted over it and filled.
        {"disk full",
         [&] {
             EXPECT_EQ(0, mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700"));
             own(dir, 0700);
             int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
             char block[4096] = {};
             while (write(fd, block, sizeof block) > 0) {
             }
             close(fd);
         },
         [&] { umount2(dir.c_str(), MNT_DETACH); }, "Cannot save the connection list: the disk is full"},
    };
    for (const Failure& f : failures) {
        f.plant();
        size_t mark = ui.rec.all.size();
        ui.rec.runJs("kyvelUi", "saveStore([{op: 'add', conn: {connName: 'lab', baseUrl: 'https://lab.example/'}}])");
        long ans = ui.rec.waitFn(mark, "kyvelUi", "raiseAlert");
        EXPECT_GE(ans, 0) << f.what;
        if (ans >= 0) {
            EXPECT_EQ(f.alert, ui.rec.all[ans].arg(0)) << f.what;
        }
        f.undo();
    }
    ui.close();
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// Each save changes only the line the user changed in the window, known as
// the line the window showed: a connection another program added meanwhile
// stays, and of two lines of one name the one the user acted on is the one
// changed, whatever the rows' order.
int windowChangesOnlyItsLines() {
    const std::string a = conn("a", "https://a.example/"), b = conn("b", "https://b.example/");
    const std::string cli = "{\"connName\":\"cli\",\"baseUrl\":\"https://cli/\"}";
    plantStore(a + "\n" + b + "\n");
    Ui ui{kDisplay};
    EXPECT_TRUE(ui.start("store-own-lines"));
    if (::testing::Test::HasFailure()) return 1;
    EXPECT_TRUE(showsRows(ui.rec, {"a https://a.example/", "b https://b.example/"}, "at start"));

    // Another program of hers adds a connection the window never listed.
    EXPECT_TRUE(asUser([&] { return write_connection_to_store("n", cli.c_str()); }));
    StoreWatch watch;
    size_t mark = ui.rec.all.size();
    deleteInPage(ui.rec, "b");
    EXPECT_TRUE(watch.next());
    EXPECT_EQ(a + "\n" + cli + "\n", guilab::readAll(storePath())) << "after Delete of b";
    listedAgain(ui.rec, mark, {"a https://a.example/", "cli https://cli/"}, "after Delete of b");

    // Two lines of one name, each a row of its own.
    const std::string lab = conn("lab", "https://lab.example/"), lab2 = conn("lab", "https://second-lab.example/");
    const std::string office = conn("office", "https://office.example/");
    auto reloadWith = [&](const std::string& text, const std::vector<std::string>& rows, const char* what) {
        plantStore(text);
        size_t m = ui.rec.all.size();
        ui.rec.runJs("kyvelUi", "location.reload()");
        EXPECT_GE(ui.rec.waitFn(m, "kyvelUi", "loaded"), 0) << what;
        return showsRows(ui.rec, rows, what);
    };
    const std::vector<std::string> threeRows = {"lab https://lab.example/", "lab https://second-lab.example/",
                                                "office https://office.example/"};
    const std::string newLine = "{\"connName\": \"new\", \"baseUrl\": \"https://new.example/\", \"preferredCert\": \"\"}";
    // The last row moved first, then two saves: both lab lines stay as they were.
    reloadWith(lab + "\n" + lab2 + "\n" + office + "\n", threeRows, "two of one name");
    ui.rec.runJs("kyvelUi", "conns.unshift(conns.pop()); selected = 0; render();");
    EXPECT_TRUE(addAndSelect(ui.rec, "new", "https://new.example/"));
    EXPECT_TRUE(watch.next());
    EXPECT_EQ(lab + "\n" + lab2 + "\n" + office + "\n" + newLine + "\n", guilab::readAll(storePath()))
        << "after rows moved and an Add";
    mark = ui.rec.all.size();
    deleteInPage(ui.rec, "office");
    EXPECT_TRUE(watch.next());
    EXPECT_EQ(lab + "\n" + lab2 + "\n" + newLine + "\n", guilab::readAll(storePath()))
        << "after rows moved and a Delete";
    listedAgain(ui.rec, mark,
                {"lab https://lab.example/", "lab https://second-lab.example/", "new https://new.example/"},
                "after rows moved and a Delete");

    // Delete of both lab rows deletes both lines: none shows after a restart.
    reloadWith(lab + "\n" + lab2 + "\n" + office + "\n", threeRows, "two of one name, deleted");
    deleteUrlInPage(ui.rec, "https://lab.example/");
    EXPECT_TRUE(watch.next());
    EXPECT_EQ(lab2 + "\n" + office + "\n", guilab::readAll(storePath())) << "after Delete of the first lab";
    EXPECT_TRUE(showsRows(ui.rec, {"lab https://second-lab.example/", "office https://office.example/"},
                          "after Delete of the first lab"));
    deleteUrlInPage(ui.rec, "https://second-lab.example/");
    EXPECT_TRUE(watch.next());
    EXPECT_EQ(office + "\n", guilab::readAll(storePath())) << "after Delete of both labs";
    size_t reloaded = ui.rec.all.size();
    ui.rec.runJs("kyvelUi", "location.reload()");
    EXPECT_GE(ui.rec.waitFn(reloaded, "kyvelUi", "loaded"), 0);
    EXPECT_TRUE(showsRows(ui.rec, {"office https://office.example/"}, "after a restart"));

    // Delete, then Add of the same name: the other line of that name stays.
    reloadWith(lab + "\n" + lab2 + "\n", {"lab https://lab.example/", "lab https://second-lab.example/"},
               "Delete then Add");
    deleteUrlInPage(ui.rec, "https://lab.example/");
    EXPECT_TRUE(watch.next());
    EXPECT_TRUE(showsRows(ui.rec, {"lab https://second-lab.example/"}, "after Delete of the first lab"));
    EXPECT_TRUE(addAndSelect(ui.rec, "lab", "https://third-lab.example/"));
    EXPECT_TRUE(watch.next());
    EXPECT_EQ(lab2 + "\n{\"connName\": \"lab\", \"baseUrl\": \"https://third-lab.example/\", \"preferredCert\": \"\"}\n",
              guilab::readAll(storePath()))
        << "after Delete then Add of lab";
    ui.close();
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// A store near its limit, every line readable: a Delete from the window
// removes that line and keeps every other byte for byte.
int fullStoreCanBeChanged() {
    // 990 connections of 1,018-character sign-in URLs: 1,040,380 bytes.
    std::string text;
    const std::string url = "https://gw.example/" + std::string(999, 'p');
    for (int i = 0; i < 990; i++) text += conn("c" + std::to_string(i), url) + "\n";
    EXPECT_EQ(1040380u, text.size());
    plantStore(text);
    Ui ui{kDisplay};
    EXPECT_TRUE(ui.start("store-full"));
    if (::testing::Test::HasFailure()) return 1;
    std::vector<std::string> rows;
    for (int i = 0; i < 990; i++) rows.push_back("c" + std::to_string(i) + " " + url);
    EXPECT_TRUE(showsRows(ui.rec, rows, "at start"));
    StoreWatch watch;
    size_t mark = ui.rec.all.size();
    deleteInPage(ui.rec, "c500");
    EXPECT_TRUE(watch.next());
    EXPECT_EQ(without(text, conn("c500", url)), guilab::readAll(storePath())) << "after Delete of c500";
    rows.erase(rows.begin() + 500);
    listedAgain(ui.rec, mark, rows, "after Delete of c500");
    for (size_t i = mark; i < ui.rec.all.size(); i++) {
        EXPECT_NE("raiseAlert", ui.rec.all[i].fn) << ui.rec.all[i].arg(0);
    }
    ui.close();
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// The window killed inside a save, its new store written to a temporary
// file not yet renamed: the old store is there whole, and the next window
// lists it, changes it and clears what the killed one left. That window
// makes an instance lock an older program left open to all its user's only.
int killedInsideSave() {
    const std::string lab = conn("lab", "https://lab.example/"), office = conn("office", "https://office.example/");
    const std::string before = lab + "\n" + office + "\n";
    plantStore(before);
    Ui ui{kDisplay};
    EXPECT_TRUE(ui.start("store-kill"));
    if (::testing::Test::HasFailure()) return 1;
    EXPECT_TRUE(showsRows(ui.rec, {"lab https://lab.example/", "office https://office.example/"}, "at start"));
    // Every open in her folder waits for this test's leave; the one that
    // creates the save's temporary file is where the window dies.
    lab::OpenHold hold(kyvelDir());
    EXPECT_TRUE(hold.ok()) << hold.error();
    if (!hold.ok()) return 1;
    deleteInPage(ui.rec, "office");
    bool killed = false;
    lab::OpenHold::Open o;
    for (time_t end = time(nullptr) + 120; !killed && hold.next(o, long(end - time(nullptr)) * 1000);) {
        if (o.name.rfind(".kyvel_Connections.txt.", 0) == 0) {
            // Pending to every thread before the open goes on: none runs again.
            kill(ui.ui.pid, SIGKILL);
            killed = true;
        }
        // (the killed window's open may be gone before its answer)
        bool answered = hold.answer(o);
        EXPECT_TRUE(answered || killed);
    }
    hold.release();
    EXPECT_TRUE(killed) << "the save never created its temporary file";
    ui.ui.wait();
    EXPECT_EQ(before, guilab::readAll(storePath())) << "after a kill inside the save";
    EXPECT_EQ(1, tempFiles()) << "the kill did not land inside the save";

    // The next window, over an instance lock left open to all.
    const std::string instanceLock = kyvelDir() + "/kyvelUi.lock";
    EXPECT_EQ(0, chmod(instanceLock.c_str(), 0666));
    size_t mark = ui.rec.all.size();
    EXPECT_TRUE(ui.ui.start(ui.session.as({ui.prog}), ui.session.env(kDisplay), false, ui.log));
    EXPECT_GE(ui.rec.waitFn(mark, "kyvelUi", "loaded"), 0);
    EXPECT_TRUE(showsRows(ui.rec, {"lab https://lab.example/", "office https://office.example/"}, "restarted"));
    struct stat st = {};
    EXPECT_EQ(0, stat(instanceLock.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777) << "the instance lock stayed open to all";
    StoreWatch watch;
    deleteInPage(ui.rec, "office");
    EXPECT_TRUE(watch.next());
    EXPECT_EQ(lab + "\n", guilab::readAll(storePath())) << "after Delete in the next window";
    EXPECT_EQ(0, tempFiles()) << "the killed save's temporary file stayed";
    ui.close();
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// A window that cannot take its instance lock says why and does not run:
// it ends by itself before its page ever loads.
int noInstanceLockNoWindow() {
    const auto& u = guilab::desktopUser();
    const std::string lock = kyvelDir() + "/kyvelUi.lock";
    plantStore("");
    struct Case {
        const char* what;
        std::function<void()> plant;
        const char* why;
    } cases[] = {
        {"a folder", [&] { mkdir(lock.c_str(), 0700), own(lock, 0700); }, "a folder, not a regular file"},
        {"a link", [&] { symlink((u.home + "/elsewhere").c_str(), lock.c_str()); }, "a link, not a regular file"},
        {"root's own file", [&] { guilab::writeAll(lock, ""), chmod(lock.c_str(), 0600); }, "Permission denied"},
    };
    Recorder rec;
    EXPECT_TRUE(rec.start(std::string(KYVEL_SOURCE_DIR) + "/tests/gui/recorder.py"));
    guilab::installPages(kInstall, rec.port);
    Proc x;
    EXPECT_TRUE(guilab::startXvfb(x, kDisplay));
    guilab::DesktopSession session;
    EXPECT_TRUE(session.start(u));
    if (::testing::Test::HasFailure()) return 1;
    for (const Case& c : cases) {
        std::filesystem::remove_all(lock);
        c.plant();
        std::string out = guilab::artefactDir() + "/kyvelUi-nolock.out";
        unlink(out.c_str());
        size_t mark = rec.all.size();
        Proc ui;
        EXPECT_TRUE(ui.start(session.as({program()}), session.env(kDisplay), false, out));
        int st = -1;
        bool loaded = false;
        for (time_t end = time(nullptr) + 120; time(nullptr) < end;) {
            if (waitpid(ui.pid, &st, WNOHANG) == ui.pid) {
                ui.pid = -1;
                break;
            }
            if (rec.waitFn(mark, "kyvelUi", "loaded", 1) >= 0) {
                loaded = true;
                break;
            }
        }
        EXPECT_FALSE(loaded) << c.what << ": the window ran";
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2) << c.what << ": " << st;
        std::string said = guilab::readAll(out);
        EXPECT_NE(std::string::npos, said.find("cannot take the instance lock " + lock + ": " + c.why))
            << c.what << ": " << said;
        ui.stop();
    }
    std::filesystem::remove_all(lock);
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// A listing puts each row into the table once and keeps the selected row. A
// click while the store's list comes in (over several turns of the page)
// wins over the row the listing would select again, and Delete removes the
// row the user sees selected.
int clickDuringListingWins() {
    const std::string url = "https://c.example/";
    std::string text;
    std::vector<std::string> rows;
    for (int i = 0; i < 40; i++) {
        text += conn("c" + std::to_string(i), url) + "\n";
        rows.push_back("c" + std::to_string(i) + " " + url);
    }
    plantStore(text);
    Ui ui{kDisplay};
    EXPECT_TRUE(ui.start("store-click-listing"));
    if (::testing::Test::HasFailure()) return 1;
    EXPECT_TRUE(showsRows(ui.rec, rows, "at start"));

    // c4 is selected; an Add lists the store again. The rows put into the
    // table from the listing's start are counted.
    ui.rec.runJs("kyvelUi", clickRowJs("c4") + R"(
      window.rowsDrawn = 0;
      new MutationObserver(function (list) {
        list.forEach(function (m) {
          Array.prototype.forEach.call(m.addedNodes, function (n) { if (n.nodeName === 'TR') rowsDrawn++; });
        });
      }).observe(document.querySelector('#conns tbody'), {childList: true});
      var clear = clearConnectionTable;
      clearConnectionTable = function () { rowsDrawn = 0; clearConnectionTable = clear; return clear.apply(this, arguments); };)");
    EXPECT_EQ("c4", shownSelected(ui.rec));
    StoreWatch watch;
    size_t mark = ui.rec.all.size();
    ui.rec.post("kyvelUi", msg({{"command", "AddConnection"}}));
    EXPECT_GE(ui.rec.waitFn(mark, "config", "loaded"), 0);
    ui.rec.post("config", msg({{"command", "ConfigOK"}, {"connName", "new"}, {"baseUrl", "https://new.example/"},
                               {"connNum", "0"}}));
    EXPECT_TRUE(watch.next());
    text += "{\"connName\": \"new\", \"baseUrl\": \"https://new.example/\", \"preferredCert\": \"\"}\n";
    rows.push_back("new https://new.example/");
    EXPECT_TRUE(listedAgain(ui.rec, mark, rows, "after Add"));
    EXPECT_EQ(std::to_string(rows.size()), inPage(ui.rec, "rowsDrawn")) << "rows drawn by one listing";
    EXPECT_EQ("c4", shownSelected(ui.rec)) << "after Add";
    // The user's click, then Delete.
    ui.rec.runJs("kyvelUi", clickRowJs("c1") + kClickDelete);
    EXPECT_TRUE(watch.next());
    text = without(text, conn("c1", url));
    EXPECT_EQ(text, guilab::readAll(storePath())) << "Delete of c1";
    rows.erase(rows.begin() + 1);
    EXPECT_TRUE(showsRows(ui.rec, rows, "after Delete of c1"));

    // The page's own case: c6 selected, a listing of the same rows comes in
    // over two turns, c3 is clicked between them.
    mark = ui.rec.all.size();
    ui.rec.runJs("kyvelUi", clickRowJs("c6") + R"(
      var rows = conns.map(function (c) { return [c.name, c.url, c.cert, c.line]; });
      function list(part) { part.forEach(function (a) { AddConnectionToTable(a[0], a[1], 0, 0, a[2], a[3]); }); }
      clearConnectionTable();
      list(rows.slice(0, 3));
      setTimeout(function () {
        )" + clickRowJs("c3") + R"(
        list(rows.slice(3));
        if (window.connectionTableListed) connectionTableListed();
        )" + tellJs(ui.rec, "replayed") + R"(
      }, 0);)");
    EXPECT_GE(ui.rec.waitFn(mark, "kyvelUi", "replayed"), 0);
    EXPECT_EQ("c3", shownSelected(ui.rec)) << "a click between two turns of a listing";
    ui.rec.runJs("kyvelUi", kClickDelete);
    EXPECT_TRUE(watch.next());
    EXPECT_EQ(without(text, conn("c3", url)), guilab::readAll(storePath()))
        << "Delete after a click between two turns of a listing";
    ui.close();
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// Two Deletes of identical lines before the list comes back: both lines go
// and nothing is said; also with the saves queued behind another program's
// lock.
int identicalLinesDeletedTwice() {
    const std::string a = conn("a", "https://a.example/"), b = conn("b", "https://b.example/");
    plantStore(a + "\n" + a + "\n" + b + "\n");
    Ui ui{kDisplay};
    EXPECT_TRUE(ui.start("store-identical"));
    if (::testing::Test::HasFailure()) return 1;
    const std::vector<std::string> three = {"a https://a.example/", "a https://a.example/", "b https://b.example/"};
    EXPECT_TRUE(showsRows(ui.rec, three, "at start"));
    const std::string deleteFirst = "document.querySelector('#conns tbody tr').click();" + std::string(kClickDelete);
    // Both saves listed the store again: any alert of theirs came before.
    auto bothDone = [&](size_t mark, const char* what) {
        long first = ui.rec.waitFn(mark, "kyvelUi", "clearConnectionTable");
        EXPECT_GE(first, 0) << what;
        if (first >= 0) {
            EXPECT_GE(ui.rec.waitFn(first + 1, "kyvelUi", "clearConnectionTable"), 0) << what;
        }
        EXPECT_TRUE(showsRows(ui.rec, {"b https://b.example/"}, what));
        EXPECT_EQ(b + "\n", guilab::readAll(storePath())) << what;
        for (size_t i = mark; i < ui.rec.all.size(); i++) {
            EXPECT_NE("raiseAlert", ui.rec.all[i].fn) << what << ": " << ui.rec.all[i].arg(0);
        }
    };
    // The clicks in one turn of the page.
    size_t mark = ui.rec.all.size();
    ui.rec.runJs("kyvelUi", deleteFirst + deleteFirst);
    bothDone(mark, "two Deletes in one turn");

    // Another program holds the lock while the two Deletes come.
    plantStore(a + "\n" + a + "\n" + b + "\n");
    mark = ui.rec.all.size();
    ui.rec.post("kyvelUi", msg({{"command", "FetchConnectionsFromStore"}}));
    EXPECT_TRUE(listedAgain(ui.rec, mark, three, "the store written again"));
    Proc holder;
    EXPECT_TRUE(holder.start(ui.session.as({"/usr/bin/flock", storeLock(), "/bin/sh", "-c", "echo held; exec cat"}),
                             {"PATH=/usr/bin:/bin"}, true));
    EXPECT_EQ("held", holder.readLine());
    mark = ui.rec.all.size();
    ui.rec.runJs("kyvelUi", deleteFirst);
    ui.rec.runJs("kyvelUi", deleteFirst);
    // Both saves are queued once the window has answered a later request.
    ui.rec.runJs("kyvelUi", "window.webkit.messageHandlers.kyvel.postMessage(JSON.stringify({command: 'UploadLogs'}))");
    long answered = ui.rec.waitFn(mark, "kyvelUi", "raiseAlert");
    EXPECT_GE(answered, 0);
    holder.stop();
    if (answered >= 0) {
        EXPECT_EQ("Please try to upload logs after connecting to VPN", ui.rec.all[answered].arg(0));
        bothDone(answered + 1, "two Deletes behind another program's lock");
    }
    ui.close();
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// The page's row numbers of the connections named.
std::vector<std::string> numbersOf(Recorder& rec, const std::string& name) {
    std::string nums = inPage(rec, "conns.filter(function (c) { return c.name === " + guilab::jsText(name) +
                                       "; }).map(function (c) { return c.num; }).join(' ')");
    std::vector<std::string> out;
    std::istringstream in(nums);
    for (std::string n; in >> n;) out.push_back(n);
    return out;
}

// The selected row stays selected when a listing brings its line with new
// text: after a sign-in of it rewrote the store's lines (another program
// wrote them in compact form), and after another program stored a
// certificate for it. Two rows of one name and URL keep their own numbers
// when one line's text changes.
int listingKeepsTheSelectedRow() {
    LabGateway gw;
    EXPECT_TRUE(gw.start("basic", {"signin.location=/quve/watch/welcome.cgi",
                                   "watch.cookie=QSID=0123456789abcdef0123456789abcdef"}));
    if (::testing::Test::HasFailure()) return 1;
    std::string text;
    std::vector<std::string> rows;
    for (int i = 0; i < 10; i++) {
        text += conn("c" + std::to_string(i), gw.url()) + "\n";
        rows.push_back("c" + std::to_string(i) + " " + gw.url());
    }
    plantStore(text);
    Ui ui{kDisplay};
    EXPECT_TRUE(ui.start("store-signin-selection"));
    if (::testing::Test::HasFailure()) return 1;
    EXPECT_TRUE(showsRows(ui.rec, rows, "at start"));
    // The user picks c7 and presses Connect; the sign-in writes the store.
    size_t mark = ui.rec.all.size();
    ui.rec.runJs("kyvelUi", clickRowJs("c7") + "document.getElementById('connect').click();");
    auto lastRowListed = [&](size_t from, const char* what) {
        EXPECT_GE(ui.rec.waitFor(from, [](const Record& r) { return r.fn == "AddConnectionToTable" && r.arg(0) == "c9"; }),
                  0)
            << what;
    };
    lastRowListed(mark, "after the sign-in");
    EXPECT_NE(std::string::npos, guilab::readAll(storePath()).find("{\"connName\": \"c7\", \"baseUrl\": \"" + gw.url() +
                                                                    "\", \"preferredCert\": \"\"}"));
    EXPECT_EQ("c7", shownSelected(ui.rec)) << "after the sign-in";
    EXPECT_EQ("c7", inPage(ui.rec, "current().name")) << "after the sign-in";

    // Another program stores a certificate for c7.
    EXPECT_TRUE(asUser([] { return update_connection_store_with_preferred_cert("c7", "mine"); }));
    mark = ui.rec.all.size();
    ui.rec.post("kyvelUi", msg({{"command", "FetchConnectionsFromStore"}}));
    lastRowListed(mark, "after another program stored a certificate");
    EXPECT_EQ("c7", shownSelected(ui.rec)) << "after another program stored a certificate";

    // Two rows of one name and URL; the first line's text changes.
    const std::string dup1 = "{\"connName\":\"dup\",\"baseUrl\":\"https://dup.example/\",\"note\":\"1\"}";
    const std::string dup2 = "{\"connName\":\"dup\",\"baseUrl\":\"https://dup.example/\",\"note\":\"2\"}";
    const std::string dup1b = "{\"connName\":\"dup\",\"baseUrl\":\"https://dup.example/\",\"note\":\"1b\"}";
    auto listDup = [&](const std::string& first, const char* what) {
        plantStore(first + "\n" + dup2 + "\n");
        size_t m = ui.rec.all.size();
        ui.rec.post("kyvelUi", msg({{"command", "FetchConnectionsFromStore"}}));
        EXPECT_TRUE(listedAgain(ui.rec, m, {"dup https://dup.example/", "dup https://dup.example/"}, what));
        return numbersOf(ui.rec, "dup");
    };
    std::vector<std::string> before = listDup(dup1, "two rows of one connection");
    EXPECT_EQ(2u, before.size());
    EXPECT_EQ(before, listDup(dup1b, "the first line changed")) << "each row keeps its own number";
    ui.close(&gw);
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// How long the window takes to answer a request made once the store's list
// comes in again after a Delete, from the Delete; beside the same request
// when the window is idle. Stores of 1,100 rows of 952-byte lines, 10,000
// rows (620,000 bytes) and 30,000 rows (1,020,000 bytes, near the store's
// bound). The page's reports to the recorder are off meanwhile. Medians of
// three, printed; a measurement for scripts/bench, not a test.
double deleteAnswerTimeOf(int kRows, const std::function<std::string(int)>& line, size_t lineBytes, double& idle) {
    std::string text;
    for (int i = 0; i < kRows; i++) text += line(i) + "\n";
    EXPECT_EQ(lineBytes * kRows, text.size());
    plantStore("");
    Ui ui{kDisplay};
    EXPECT_TRUE(ui.start("store-bench-" + std::to_string(kRows)));
    if (::testing::Test::HasFailure()) return -1;
    // Listed without a report to the recorder per row.
    ui.rec.runJs("kyvelUi", "['AddConnectionToTable', 'clearConnectionTable', 'connectionTableListed'].forEach("
                            "function (n) { window[n] = kyvelUnhooked[n]; });");
    EXPECT_EQ("0", inPage(ui.rec, "conns.length"));
    plantStore(text);
    ui.rec.post("kyvelUi", msg({{"command", "FetchConnectionsFromStore"}}));
    int rows = kRows;
    auto allListed = [&] {
        std::string n;
        for (time_t end = time(nullptr) + 600; (n = inPage(ui.rec, "conns.length")) != std::to_string(rows) &&
                                               time(nullptr) < end;) {
        }
        EXPECT_EQ(std::to_string(rows), n);
    };
    allListed();
    // Seconds from the start (the Delete's click) to the answer.
    auto round = [&](bool afterDelete) {
        size_t mark = ui.rec.all.size();
        ui.rec.runJs("kyvelUi", std::string(R"(
          (function () {
            var hooked = {};
            ['AddConnectionToTable', 'clearConnectionTable', 'connectionTableListed', 'raiseAlert'].forEach(function (n) {
              hooked[n] = window[n];
              if (kyvelUnhooked[n]) window[n] = kyvelUnhooked[n];
            });
            var t0 = performance.now(), asked = false, clear = clearConnectionTable, alert = raiseAlert;
            function ask() {
              asked = true;
              window.webkit.messageHandlers.kyvel.postMessage(JSON.stringify({command: 'UploadLogs'}));
            }
            raiseAlert = function (t) {
              var r = alert.apply(this, arguments);
              if (asked && t === 'Please try to upload logs after connecting to VPN') {
                var took = (performance.now() - t0) / 1000;
                for (var n in hooked) window[n] = hooked[n];
                fetch('http://127.0.0.1:)") + std::to_string(ui.rec.port) + R"(/rec', {method: 'POST',
                  body: JSON.stringify({page: 'kyvelUi', fn: 'answered', args: [String(took)]})});
              }
              return r;
            };
            if ()" + (afterDelete ? "true" : "false") + R"() {
              clearConnectionTable = function () { if (!asked) ask(); return clear.apply(this, arguments); };
              document.querySelector('#conns tbody tr').click();
              document.getElementById('del').click();
              document.getElementById('askDelete').click();
            } else {
              ask();
            }
          })();)");
        long at = ui.rec.waitFn(mark, "kyvelUi", "answered", 600);
        EXPECT_GE(at, 0);
        if (afterDelete) {
            // The whole list is in before the next round.
            rows--;
            allListed();
        }
        return at < 0 ? -1.0 : atof(ui.rec.all[at].arg(0).c_str());
    };
    auto median = [&](bool afterDelete) {
        std::vector<double> t;
        for (int i = 0; i < 3; i++) t.push_back(round(afterDelete));
        std::sort(t.begin(), t.end());
        return t[1];
    };
    idle = median(false);
    double busy = median(true);
    ui.close();
    return busy;
}

int deleteAnswerTime() {
    struct Size {
        int rows;
        size_t lineBytes;
        std::function<std::string(int)> line;
    } sizes[] = {
        {1100, 952, [](int i) { return conn("c" + std::to_string(1000 + i), "https://gw.example/" + std::string(899, 'p')); }},
        {10000, 62, [](int i) { return conn("c" + std::to_string(10000 + i), "https://gw.example/pppppppp"); }},
        {30000, 34, [](int i) { return "{\"connName\":\"" + std::to_string(10000 + i) + "\",\"baseUrl\":\"\"}"; }},
    };
    for (const Size& z : sizes) {
        double idle = -1, busy = deleteAnswerTimeOf(z.rows, z.line, z.lineBytes, idle);
        printf("BENCH kyvelUi answer when idle, %d rows: %.3f s\n", z.rows, idle);
        printf("BENCH kyvelUi answer after a Delete, %d rows (%zu bytes): %.3f s\n", z.rows, z.rows * z.lineBytes, busy);
        fflush(stdout);
    }
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// A store the window cannot read is said as the window lists it: what lies
// at the store's path, and, once a save has set an oversize one aside, where
// that file now is. No row shows what cannot be read.
int unreadableStoreIsTold() {
    const std::string path = kyvelDir() + "/.kyvel_Connections.txt";
    // 1,101 connections and one byte more than the store may hold.
    std::string huge;
    for (int i = 0; huge.size() < CONN_STORE_MAX_SIZE - 1000; i++)
        huge += conn("c" + std::to_string(i), "https://gw.example/" + std::string(900, 'p')) + "\n";
    huge += "#" + std::string(CONN_STORE_MAX_SIZE + 1 - huge.size() - 2, ' ') + "\n";
    EXPECT_EQ(1048577u, huge.size());
    const std::string cannotChange =
        ": no connection is shown, and the list cannot be changed until it is moved away.";
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string said;
    } cases[] = {
        {"a link", [&] { EXPECT_EQ(0, symlink((guilab::desktopUser().home + "/elsewhere").c_str(), path.c_str())); },
         "The connections file " + path + " is a link, not a regular file" + cannotChange},
        {"a folder", [&] { mkdir(path.c_str(), 0700), own(path, 0700); },
         "The connections file " + path + " is a folder, not a regular file" + cannotChange},
        {"too large", [&] { plantStore(huge); },
         "The connections file " + path + " is too large to read (1048577 bytes, over 1048576): none of its "
         "connections is shown. The next change of the list sets it aside, unchanged, and starts a new list."},
    };
    plantStore(conn("lab", "https://lab.example/") + "\n");
    Ui ui{kDisplay};
    EXPECT_TRUE(ui.start("store-unreadable"));
    if (::testing::Test::HasFailure()) return 1;
    EXPECT_TRUE(showsRows(ui.rec, {"lab https://lab.example/"}, "at start"));
    for (const Case& c : cases) {
        std::filesystem::remove_all(path);
        c.plant();
        size_t mark = ui.rec.all.size();
        ui.rec.runJs("kyvelUi", "location.reload()");
        long told = ui.rec.waitFn(mark, "kyvelUi", "raiseAlert", 60);
        EXPECT_GE(told, 0) << c.what << ": the window said nothing";
        if (told >= 0) {
            EXPECT_EQ(c.said, ui.rec.all[told].arg(0)) << c.what;
        }
        EXPECT_TRUE(showsRows(ui.rec, {}, c.what));
    }
    // An Add sets the oversize store aside, unchanged, and the list says where it is.
    StoreWatch watch;
    size_t mark = ui.rec.all.size();
    EXPECT_TRUE(addAndSelect(ui.rec, "new", "https://new.example/"));
    EXPECT_TRUE(watch.next());
    long told = ui.rec.waitFn(mark, "kyvelUi", "raiseAlert");
    EXPECT_GE(told, 0) << "the window did not say where the oversize store went";
    if (told >= 0) {
        EXPECT_EQ("The connections file was too large to read (over 1048576 bytes): it is kept, unchanged, as " +
                      path + ".oversize. The list holds only what was saved since.",
                  ui.rec.all[told].arg(0));
    }
    EXPECT_TRUE(huge == guilab::readAll(path + ".oversize")) << "the oversize store was not kept whole";
    listedAgain(ui.rec, mark, {"new https://new.example/"}, "after the Add");
    guilab::shotOf(ui.rec, kDisplay, "kyvelUi", guilab::kMainPageState,
                   guilab::mainPageState("new", "Disconnected",
                                         told >= 0 ? ui.rec.all[told].arg(0) : std::string("(none)")),
                   "store-01-oversize-set-aside");
    ui.close();
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// The window closed while its saves wait on a store lock another program
// holds past the wait: the changes not yet made are tried together, within
// one wait (the lock is opened once more, however many there are), and the
// window says which were not kept before it goes, while the other program
// still holds the lock; the store is as it was.
int closeSaysWhatWasNotKept() {
    std::string text;
    for (int i = 0; i < 14; i++) text += conn("c" + std::to_string(i), "https://c.example/") + "\n";
    plantStore(text);
    Ui ui{kDisplay};
    EXPECT_TRUE(ui.start("store-close"));
    if (::testing::Test::HasFailure()) return 1;
    EXPECT_GE(rowShown(ui.rec, "c13"), 0);
    Proc holder;
    EXPECT_TRUE(holdStoreLock(ui, holder));
    // A save that starts before the close is held at its open of the lock
    // until the program has begun to close.
    OpenGate gate;
    EXPECT_TRUE(gate.start(".kyvel_Connections.lock", ui.ui.pid, 1)) << strerror(errno);
    if (::testing::Test::HasFailure()) return 1;
    // Twelve Deletes and the close, in one turn of the page.
    std::string js;
    for (int i = 0; i < 12; i++) js += clickRowJs("c" + std::to_string(i)) + kClickDelete;
    js += "kyvelPost({command: 'closeUI'});";
    size_t mark = ui.rec.all.size();
    ui.rec.runJs("kyvelUi", js);
    EXPECT_TRUE(logged(ui, "Closing: ")) << "program log:\n" << ui.programLog();
    gate.letGo();
    long told = ui.rec.waitFn(mark, "kyvelUi", "closingNotKept", 180);
    EXPECT_GE(told, 0) << "the window did not say what was not kept; program log:\n" << ui.programLog();
    std::string said = "These changes of the connection list were not kept: ";
    for (int i = 0; i < 12; i++)
        said += (i ? "; the deletion of \xe2\x81\xa8" "c" : "the deletion of \xe2\x81\xa8" "c") + std::to_string(i) +
                "\xe2\x81\xa9";
    said += ". The connection list was busy: another program was changing it. Open the window again to make them: "
            "the list it shows is the one kept.";
    if (told >= 0) {
        EXPECT_EQ(said, ui.rec.all[told].arg(0));
    }
    // Shown in the window, which stays until she has read it.
    guilab::shotOf(ui.rec, kDisplay, "kyvelUi",
                   "getComputedStyle(document.getElementById('notKept')).display + ': ' + "
                   "document.getElementById('notKeptText').textContent",
                   "block: " + said, "store-02-close-not-kept");
    EXPECT_EQ(0, waitpid(ui.ui.pid, nullptr, WNOHANG)) << "the window went before she read what was lost";
    // One wait for the twelve: the save under way and the close's one change.
    EXPECT_GE(2, gate.opens()) << "the close waited for the lock more than once";
    // She closes it; the program ends while the other program holds the lock.
    ui.rec.runJs("kyvelUi", "document.getElementById('notKeptOk').click();");
    int st = ui.ui.wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    EXPECT_GT(holder.pid, 0) << "the program ended only after the other program let go of the lock";
    holder.stop();
    EXPECT_EQ(text, guilab::readAll(storePath())) << "the store changed under another's lock";
    guilab::writeAll(ui.log.substr(0, ui.log.size() - 4) + ".log", ui.programLog());
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// Another program of hers holds the store's lock for a while; she deletes
// c1, then c3, and closes the window soon after; the lock is let go within
// the wait: both deletions are in the store, and nothing is said.
int closeKeepsWhatWasShownDone() {
    std::string text;
    for (int i = 0; i < 6; i++) text += conn("c" + std::to_string(i), "https://c.example/") + "\n";
    plantStore(text);
    Ui ui{kDisplay};
    EXPECT_TRUE(ui.start("store-close-kept"));
    if (::testing::Test::HasFailure()) return 1;
    EXPECT_GE(rowShown(ui.rec, "c5"), 0);
    Proc holder;
    EXPECT_TRUE(holdStoreLock(ui, holder));
    OpenGate gate;
    EXPECT_TRUE(gate.start(".kyvel_Connections.lock", ui.ui.pid, 1)) << strerror(errno);
    if (::testing::Test::HasFailure()) return 1;
    size_t mark = ui.rec.all.size();
    ui.rec.runJs("kyvelUi", clickRowJs("c1") + kClickDelete);
    // The Delete of c1 is at the lock.
    EXPECT_TRUE(gate.waitOpens(1));
    ui.rec.runJs("kyvelUi", clickRowJs("c3") + kClickDelete);
    ui.rec.post("kyvelUi", msg({{"command", "closeUI"}}));
    EXPECT_TRUE(logged(ui, "Closing: ")) << "program log:\n" << ui.programLog();
    // The other program is done within the wait.
    holder.stop();
    gate.letGo();
    int st = ui.ui.wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    EXPECT_EQ(without(without(text, conn("c1", "https://c.example/")), conn("c3", "https://c.example/")),
              guilab::readAll(storePath()))
        << "program log:\n" << ui.programLog();
    for (size_t i = mark; i < ui.rec.all.size(); i++) {
        EXPECT_NE("closingNotKept", ui.rec.all[i].fn) << ui.rec.all[i].arg(0);
    }
    guilab::writeAll(ui.log.substr(0, ui.log.size() - 4) + ".log", ui.programLog());
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// The certificate chosen at sign-in is kept with its connection off the
// window's thread: while that change waits at the store's lock, the window
// answers; when another program holds the lock past the wait, the user is
// told the choice was not kept. Once the lock is free, a sign-in keeps it
// and the table shows it.
int chosenCertificateKeptOffTheWindowsThread() {
    LabGateway gw;
    EXPECT_TRUE(gw.start("basic", {"tls.client_cert=required", "tls.client_cas=test",
                                   "signin.location=/quve/watch/welcome.cgi", "watch.steps=[\"/quve/watch/a\", null]",
                                   "watch.cookie=QSID=0123456789abcdef0123456789abcdef"}));
    if (::testing::Test::HasFailure()) return 1;
    const std::string lab = conn("lab", gw.url());
    plantStore(lab + "\n");
    Ui ui{kDisplay};
    EXPECT_TRUE(ui.start("store-cert"));
    if (::testing::Test::HasFailure()) return 1;
    // Her one certificate of the CA the gateway names, its key in her keyring.
    const auto& u = guilab::desktopUser();
    const std::string certs = kyvelDir() + "/certificates";
    mkdir(certs.c_str(), 0700);
    own(certs, 0700);
    guilab::writeAll(certs + "/mine.pem", guilab::readAll("/tmp/gwpki/client.pem"));
    own(certs + "/mine.pem", 0600);
    const std::string key = u.home + "/mine.key";
    guilab::writeAll(key, guilab::readAll("/tmp/gwpki/client.key"));
    own(key, 0600);
    Proc util;
    EXPECT_TRUE(util.start(ui.session.as({KYVELUTIL, "-K", key, "-C", "mine"}), ui.session.env(kDisplay), false,
                           guilab::artefactDir() + "/kyvelutil-store-cert.out"));
    int st = util.wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_GE(rowShown(ui.rec, "lab"), 0);

    Proc holder;
    EXPECT_TRUE(holdStoreLock(ui, holder));
    OpenGate gate;
    EXPECT_TRUE(gate.start(".kyvel_Connections.lock", ui.ui.pid, 1)) << strerror(errno);
    if (::testing::Test::HasFailure()) return 1;
    ui.startVpn(gw.url(), "lab");
    // The sign-in is done and its choice goes to the store: held at the lock.
    EXPECT_TRUE(gate.waitOpens(1)) << "the chosen certificate was never written back; program log:\n"
                                   << ui.programLog();
    size_t mark = ui.rec.all.size();
    ui.rec.post("kyvelUi", msg({{"command", "ShowCollapseScreen"}, {"connName", "elsewhere"},
                                {"baseUrl", "https://elsewhere.test/"}, {"connNum", "7"}}));
    EXPECT_GE(ui.rec.waitFn(mark, "kyvelUi", "AddCollapseData", 60), 0)
        << "the window did not answer while the certificate was written back";
    gate.letGo();
    long told = ui.rec.waitFor(mark, [](const Record& r) { return r.fn == "raiseAlert" && r.arg(0) != "Unable to start the VPN connection"; });
    EXPECT_GE(told, 0) << "the user was not told the certificate was not kept";
    if (told >= 0) {
        EXPECT_EQ("The certificate \xe2\x81\xa8" "mine\xe2\x81\xa9 chosen for \xe2\x81\xa8" "lab\xe2\x81\xa9 was not kept "
                  "with the connection. "s + kBusy,
                  ui.rec.all[told].arg(0));
    }
    EXPECT_EQ(lab + "\n", guilab::readAll(storePath())) << "changed under another's lock";

    // The lock free, she starts the window again (a sign-in in the same
    // window is answered with the certificate already given) and connects:
    // the choice is kept and shown.
    holder.stop();
    ui.close(&gw);
    mark = ui.rec.all.size();
    EXPECT_TRUE(ui.ui.start(ui.session.as({ui.prog}), ui.session.env(kDisplay), false, ui.log));
    EXPECT_GE(ui.rec.waitFn(mark, "kyvelUi", "loaded"), 0);
    mark = ui.rec.all.size();
    ui.startVpn(gw.url(), "lab");
    long shown = ui.rec.waitFor(mark, [](const Record& r) {
        return r.fn == "AddConnectionToTable" && r.arg(0) == "lab" && r.arg(4) == "mine";
    });
    EXPECT_GE(shown, 0) << "the kept certificate is not shown; program log:\n" << ui.programLog();
    EXPECT_NE(std::string::npos, guilab::readAll(storePath()).find("\"preferredCert\": \"mine\""))
        << guilab::readAll(storePath());
    ui.close(&gw);
    return ::testing::Test::HasFailure() ? 1 : 0;
}
// 30 connections, more than the window shows: she scrolls to the bottom,
// chooses site-25 and double-clicks Delete. It asks, naming site-25, and the
// second click answers nothing; her answer Delete removes that one line,
// every other stays. No row is chosen for her afterwards, and Connect,
// Disconnect and Details are off and do nothing until she chooses one.
int doubleClickDeleteRemovesOne() {
    std::string text;
    std::vector<std::string> rows;
    auto site = [](int i) {
        char n[16];
        snprintf(n, sizeof n, "site-%02d", i);
        return std::string(n);
    };
    for (int i = 0; i < 30; i++) {
        text += conn(site(i), "https://" + site(i) + ".example/") + "\n";
        rows.push_back(site(i) + " https://" + site(i) + ".example/");
    }
    plantStore(text);
    Ui ui{kDisplay};
    EXPECT_TRUE(ui.start("store-double-delete"));
    if (::testing::Test::HasFailure()) return 1;
    EXPECT_TRUE(showsRows(ui.rec, rows, "at start"));
    EXPECT_EQ("site-00", shownSelected(ui.rec)) << "the first is picked at start";
    std::string window = mainWindow();
    EXPECT_FALSE(window.empty());
    if (window.empty()) return 1;
    // The buttons lie below what the window shows; she scrolls down with the wheel.
    EXPECT_EQ("true", inPage(ui.rec, buttonJs("del") + ".getBoundingClientRect().top > window.innerHeight"));
    const std::string atBottom = "Math.ceil(window.scrollY + window.innerHeight) >= document.documentElement.scrollHeight";
    std::string bottom;
    for (time_t end = time(nullptr) + 120; (bottom = inPage(ui.rec, atBottom)) != "true" && time(nullptr) < end;)
        xdo({"mousemove", "--window", window, "300", "300", "click", "--repeat", "5", "5"});
    EXPECT_EQ("true", bottom) << "the page did not scroll";
    EXPECT_EQ("true", inPage(ui.rec, rowJs("site-00") + ".getBoundingClientRect().bottom < 0"))
        << "site-00 is not out of sight";
    EXPECT_TRUE(herClick(ui.rec, window, rowJs("site-25")));
    EXPECT_TRUE(pageSays(ui.rec, "current().name", "site-25", "site-25 chosen"));

    StoreWatch watch;
    size_t mark = ui.rec.all.size();
    ui.rec.runJs("kyvelUi", reportClicksJs(ui.rec, {"del"}));
    EXPECT_EQ("true", inPage(ui.rec, "true"));
    waitStill(ui.rec);
    EXPECT_TRUE(clickAt(ui.rec, window, buttonJs("del"), 2));
    EXPECT_TRUE(clicksSeen(ui.rec, mark, 1)) << "the double click did not reach Delete";
    EXPECT_TRUE(pointerSeen(ui.rec, window, 10, 300));
    const std::string url25 = "https://site-25.example/";
    EXPECT_EQ(question("site-25", url25), inPage(ui.rec, kAsked));
    // A later change of the store: once it is in, any save of the clicks
    // (made before it, in order) is too.
    std::string later = savesDone(ui.rec, watch);
    EXPECT_EQ(text + later, guilab::readAll(storePath())) << "after a double click on Delete";
    EXPECT_TRUE(questionLive(ui.rec));
    EXPECT_TRUE(herClick(ui.rec, window, buttonJs("askDelete")));
    std::string later2 = savesDone(ui.rec, watch);
    EXPECT_EQ(without(text, conn("site-25", url25)) + later + later2, guilab::readAll(storePath()))
        << "after her answer Delete";
    rows.erase(rows.begin() + 25);
    for (const std::string& l : {later, later2}) rows.push_back(l.substr(14, l.find('"', 14) - 14) + " https://b.example/");
    EXPECT_TRUE(showsRows(ui.rec, rows, "after her answer Delete"));
    EXPECT_EQ("(none)", shownSelected(ui.rec)) << "after Delete";

    // Connect, Disconnect and Details are off; clicked, they do nothing: a
    // later request's answer shows what they would have brought.
    EXPECT_EQ("true true true", inPage(ui.rec, "['connect', 'disconnect', 'details'].map(function (b)"
                                               " { return document.getElementById(b).disabled; }).join(' ')"));
    waitStill(ui.rec);
    mark = ui.rec.all.size();
    for (const char* b : {"connect", "disconnect", "details"}) EXPECT_TRUE(clickAt(ui.rec, window, buttonJs(b))) << b;
    EXPECT_TRUE(pointerSeen(ui.rec, window, 12, 300));
    ui.rec.post("kyvelUi", msg({{"command", "UploadLogs"}}));
    long answered = ui.rec.waitFor(mark, [](const Record& r) {
        return r.fn == "raiseAlert" && r.arg(0) == "Please try to upload logs after connecting to VPN";
    });
    EXPECT_GE(answered, 0);
    for (long i = long(mark); i < answered; i++) {
        const Record& r = ui.rec.all[size_t(i)];
        // (Only the test's own questions to the page.)
        EXPECT_TRUE(r.fn.rfind("answer", 0) == 0 || r.fn.rfind("pointer", 0) == 0 || r.fn.rfind("still", 0) == 0)
            << "a button acted on a row she did not choose: " << r.page << " " << r.fn << " " << r.arg(0);
    }
    ui.close();
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// A listing reads the page's rows a number of times that grows with the
// rows, not with their square: the page's own row list is watched (each
// read of a row counted) while the program lists 3,000 connections.
int listingCostsItsRows() {
    const int kRows = 3000;
    std::string text;
    for (int i = 0; i < kRows; i++) text += conn("c" + std::to_string(i), "https://c.example/") + "\n";
    plantStore(text);
    Ui ui{kDisplay};
    EXPECT_TRUE(ui.start("store-listing-cost"));
    if (::testing::Test::HasFailure()) return 1;
    EXPECT_GE(rowShown(ui.rec, "c" + std::to_string(kRows - 1)), 0);
    size_t mark = ui.rec.all.size();
    ui.rec.runJs("kyvelUi", R"(
      (function () {
        var clear = clearConnectionTable, listed = connectionTableListed, add = AddConnectionToTable, rows;
        var reads = 0;
        clearConnectionTable = function () {
          var r = clear.apply(this, arguments);
          // (Not each row told to the recorder meanwhile.)
          AddConnectionToTable = kyvelUnhooked.AddConnectionToTable;
          rows = conns;
          conns = new Proxy(rows, {get: function (t, k, v) {
            if (typeof k === 'string' && /^[0-9]+$/.test(k)) reads++;
            return Reflect.get(t, k, v);
          }});
          return r;
        };
        connectionTableListed = function () {
          var r = listed.apply(this, arguments);
          conns = rows;
          clearConnectionTable = clear;
          connectionTableListed = listed;
          AddConnectionToTable = add;
          fetch('http://127.0.0.1:)" + std::to_string(ui.rec.port) + R"(/rec', {method: 'POST', body: JSON.stringify(
            {page: 'kyvelUi', fn: 'listed', args: [String(reads), String(conns.length)]})});
          return r;
        };
      })();)");
    ui.rec.post("kyvelUi", msg({{"command", "FetchConnectionsFromStore"}}));
    long at = ui.rec.waitFn(mark, "kyvelUi", "listed", 300);
    EXPECT_GE(at, 0) << "the listing did not end";
    if (at >= 0) {
        EXPECT_EQ(std::to_string(kRows), ui.rec.all[at].arg(1));
        long reads = atol(ui.rec.all[at].arg(0).c_str());
        EXPECT_LE(reads, 10L * kRows) << "rows read by one listing of " << kRows;
        printf("rows read by one listing of %d: %ld\n", kRows, reads);
    }
    ui.close();
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// The editor counts a name as the program does, in bytes of UTF-8, and says
// the limit as it is typed: 120 Japanese characters (360 bytes) cannot be
// given, 84 (252 bytes) can, and the program takes them.
int editorCountsBytes() {
    plantStore("");
    Ui ui{kDisplay};
    EXPECT_TRUE(ui.start("store-editor-bytes"));
    if (::testing::Test::HasFailure()) return 1;
    size_t mark = ui.rec.all.size();
    ui.rec.post("kyvelUi", msg({{"command", "AddConnection"}}));
    EXPECT_GE(ui.rec.waitFn(mark, "config", "loaded"), 0);
    std::string day;
    for (int i = 0; i < 120; i++) day += "\xe6\x97\xa5";  // U+65E5, 3 bytes
    const std::string shortName = day.substr(0, 84 * 3);
    auto type = [&](const std::string& name) {
        ui.rec.runJs("config", "var n = document.getElementById('connName'); n.value = " + guilab::jsText(name) +
                                   "; n.dispatchEvent(new Event('input'));"
                                   "var u = document.getElementById('baseUrl'); u.value = 'https://jp.example/';"
                                   "u.dispatchEvent(new Event('input'));");
        return inPage(ui.rec,
                      "document.getElementById('connNameLimit').textContent + ' | ok ' + "
                      "(document.getElementById('ok').disabled ? 'off' : 'on')",
                      "config");
    };
    EXPECT_EQ("The name is too long: 360 bytes in UTF-8, at most 254. | ok off", type(day));
    guilab::shotOf(ui.rec, kDisplay, "config", "document.getElementById('connNameLimit').textContent",
                   "The name is too long: 360 bytes in UTF-8, at most 254.", "store-03-editor-limit");
    // OK gives nothing to the program while the name is too long.
    ui.rec.runJs("config", "document.getElementById('ok').click();");
    EXPECT_EQ("252 of 254 bytes | ok on", type(shortName));
    ui.rec.runJs("config", "document.getElementById('ok').click();");
    long added = ui.rec.waitFor(mark, [](const Record& r) { return r.fn == "AddConnectionToTable"; });
    EXPECT_GE(added, 0) << "the name that fits was not taken";
    if (added >= 0) {
        EXPECT_EQ(shortName, ui.rec.all[added].arg(0)) << "the first name given";
    }
    for (size_t i = mark; i < ui.rec.all.size(); i++) {
        EXPECT_NE("raiseAlert", ui.rec.all[i].fn) << ui.rec.all[i].page << ": " << ui.rec.all[i].arg(0);
    }
    EXPECT_TRUE(showsRows(ui.rec, {shortName + " https://jp.example/"}, "after OK"));
    ui.close();
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// A line another program wrote with a name over 64 KiB: while its row is
// selected, the status the page asks for every 2 s is refused, and said
// once (alert and log line), however many times it is asked.
int overlongNameSaidOnce() {
    const std::string longName = "n" + std::string(66 * 1024, 'x');
    plantStore(conn("lab", "https://lab.example/") + "\n" + conn(longName, "https://long.example/") + "\n");
    Ui ui{kDisplay};
    EXPECT_TRUE(ui.start("store-overlong-name"));
    if (::testing::Test::HasFailure()) return 1;
    EXPECT_GE(rowShown(ui.rec, longName), 0);
    // Each status request the page makes is told to the recorder.
    ui.rec.runJs("kyvelUi", "var post = kyvelPost; kyvelPost = function (o) { post(o);"
                            " if (o.command === 'ShowCollapseScreen') fetch('http://127.0.0.1:" +
                                std::to_string(ui.rec.port) + "/rec', {method: 'POST', body: JSON.stringify("
                                "{page: 'kyvelUi', fn: 'statusAsked', args: [String(o.connName.length)]})}); };");
    EXPECT_EQ("true", inPage(ui.rec, "true"));
    size_t mark = ui.rec.all.size();
    ui.rec.runJs("kyvelUi", clickRowJs(longName));
    // Four requests for it (the click's and three ticks of 2 s).
    long at = long(mark) - 1;
    for (int i = 0; i < 4 && (at = ui.rec.waitFor(size_t(at + 1), [&](const Record& r) {
             return r.fn == "statusAsked" && r.arg(0) == std::to_string(longName.size());
         })) >= 0;) {
        i++;
    }
    EXPECT_GE(at, 0) << "the page did not ask four times";
    // Answered after every one of them.
    ui.rec.post("kyvelUi", msg({{"command", "UploadLogs"}}));
    long answered = ui.rec.waitFor(mark, [](const Record& r) {
        return r.fn == "raiseAlert" && r.arg(0) == "Please try to upload logs after connecting to VPN";
    });
    EXPECT_GE(answered, 0);
    int alerts = 0;
    for (size_t i = mark; i < ui.rec.all.size(); i++)
        if (ui.rec.all[i].fn == "raiseAlert" && ui.rec.all[i].arg(0) == "The entry is too long") alerts++;
    EXPECT_EQ(1, alerts) << "\"The entry is too long\" said again and again";
    EXPECT_EQ(1u, guilab::countOf(ui.programLog(), "Page command refused: over-long member"));
    ui.close();
    return ::testing::Test::HasFailure() ? 1 : 0;
}

}  // namespace

TEST_F(StorePage, WindowSavesKeepEveryLine) { EXPECT_EQ(0, m_lab->runInClient(windowSavesKeepEveryLine, 400)); }
TEST_F(StorePage, BusyStoreLockStopsNeitherWindowNorSave) {
    EXPECT_EQ(0, m_lab->runInClient(busyLockStopsNothing, 400));
}
TEST_F(StorePage, FailedSaveIsTold) { EXPECT_EQ(0, m_lab->runInClient(failedSaveIsTold, 400)); }
TEST_F(StorePage, WindowChangesOnlyTheLinesItWasShown) {
    EXPECT_EQ(0, m_lab->runInClient(windowChangesOnlyItsLines, 400));
}
TEST_F(StorePage, FullStoreCanBeChangedFromTheWindow) { EXPECT_EQ(0, m_lab->runInClient(fullStoreCanBeChanged, 400)); }
TEST_F(StorePage, KillInsideSaveLeavesOldStoreWhole) { EXPECT_EQ(0, m_lab->runInClient(killedInsideSave, 400)); }
TEST_F(StorePage, NoInstanceLockNoWindow) { EXPECT_EQ(0, m_lab->runInClient(noInstanceLockNoWindow, 400)); }
TEST_F(StorePage, ClickWhileTheListComesInWins) { EXPECT_EQ(0, m_lab->runInClient(clickDuringListingWins, 400)); }
TEST_F(StorePage, IdenticalLinesDeletedTwice) { EXPECT_EQ(0, m_lab->runInClient(identicalLinesDeletedTwice, 400)); }
TEST_F(StorePage, ListingKeepsTheSelectedRow) { EXPECT_EQ(0, m_lab->runInClient(listingKeepsTheSelectedRow, 400)); }
// Run by scripts/bench.
TEST_F(StorePage, DISABLED_DeleteAnswerTime) { EXPECT_EQ(0, m_lab->runInClient(deleteAnswerTime, 5400)); }
TEST_F(StorePage, UnreadableStoreIsTold) { EXPECT_EQ(0, m_lab->runInClient(unreadableStoreIsTold, 400)); }
TEST_F(StorePage, CloseSaysWhatWasNotKept) { EXPECT_EQ(0, m_lab->runInClient(closeSaysWhatWasNotKept, 500)); }
TEST_F(StorePage, CloseKeepsWhatWasShownDone) { EXPECT_EQ(0, m_lab->runInClient(closeKeepsWhatWasShownDone, 300)); }
TEST_F(StorePage, DoubleClickOnDeleteRemovesOne) {
    EXPECT_EQ(0, m_lab->runInClient(doubleClickDeleteRemovesOne, 300));
}
TEST_F(StorePage, ListingCostsItsRows) { EXPECT_EQ(0, m_lab->runInClient(listingCostsItsRows, 300)); }
TEST_F(StorePage, EditorCountsBytesAsTheProgram) { EXPECT_EQ(0, m_lab->runInClient(editorCountsBytes, 300)); }
TEST_F(StorePage, OverlongNameSaidOnce) { EXPECT_EQ(0, m_lab->runInClient(overlongNameSaidOnce, 300)); }
TEST_F(StorePage, ChosenCertificateKeptOffTheWindowsThread) {
    EXPECT_EQ(0, m_lab->runInClient(chosenCertificateKeptOffTheWindowsThread, 500));
}
