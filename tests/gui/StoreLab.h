// The main page and the connection store of the real kyvelUi, run as the
// lab's desktop user under Xvfb: her folder and store, another program's
// lock and opens held, the page asked what it shows, and her mouse.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tests/gui/GuiGateway.h"
#include "tests/lab/Lab.h"
#include "tests/lab/OpenHold.h"

namespace storelab {

using guigw::Ui;
using guigw::msg;
using guilab::Proc;
using guilab::Record;
using guilab::Recorder;
using guilab::waitStill;

const int kDisplay = 11;

// The last row of the table the page filled from the store.
inline long rowShown(Recorder& rec, const std::string& name) {
    return rec.waitFor(0, [&](const Record& r) { return r.fn == "AddConnectionToTable" && r.arg(0) == name; });
}

const char kBusy[] = "The connection list is busy: another program is changing it. Nothing was saved; try again.";

inline std::string kyvelDir() { return guilab::desktopUser().home + "/.kyvel_secure/kyvel"; }

inline std::string storePath() { return kyvelDir() + "//.kyvel_Connections.txt"; }

inline std::string storeLock() { return kyvelDir() + "/.kyvel_Connections.lock"; }

inline void own(const std::string& path, mode_t mode) {
    const auto& u = guilab::desktopUser();
    EXPECT_EQ(0, lchown(path.c_str(), u.uid, u.gid)) << path;
    EXPECT_EQ(0, chmod(path.c_str(), mode)) << path;
}

// The user's folders, and a store she wrote.
inline void plantStore(const std::string& text) {
    const auto& u = guilab::desktopUser();
    for (const std::string& d : {u.home + "/.kyvel_secure", kyvelDir()}) {
        mkdir(d.c_str(), 0700);
        own(d, 0700);
    }
    guilab::writeAll(storePath(), text);
    own(storePath(), 0600);
}

inline std::string conn(const std::string& name, const std::string& url) {
    return "{\"connName\":\"" + name + "\",\"baseUrl\":\"" + url + "\"}";
}

// Renames into the user's folder: one for each change of the store.
struct StoreWatch {
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    StoreWatch() { EXPECT_GE(inotify_add_watch(fd, kyvelDir().c_str(), IN_MOVED_TO), 0); }
    ~StoreWatch() { close(fd); }
    // Waits (a hang guard only) for the next rename onto the store.
    bool next(int seconds = 120) {
        time_t end = time(nullptr) + seconds;
        for (;;) {
            alignas(struct inotify_event) char buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            for (ssize_t off = 0; off < n;) {
                auto* e = reinterpret_cast<struct inotify_event*>(buf + off);
                off += sizeof *e + e->len;
                if (e->len && strcmp(e->name, ".kyvel_Connections.txt") == 0) {
                    // The rest of what was read is dropped: one rename at a time is asked for.
                    return true;
                }
            }
            if (n > 0) continue;
            if (time(nullptr) > end) return false;
            struct pollfd p = {fd, POLLIN, 0};
            poll(&p, 1, 1000);
        }
    }
};

// Runs fn as the desktop user, in a child.
inline bool asUser(const std::function<bool()>& fn) {
    pid_t pid = fork();
    if (pid == 0) {
        const auto& u = guilab::desktopUser();
        if (setgroups(0, nullptr) != 0 || setgid(u.gid) != 0 || setuid(u.uid) != 0) _exit(2);
        setenv("HOME", u.home.c_str(), 1);
        _exit(fn() ? 0 : 1);
    }
    int st = -1;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Delete asks first; her answer (a script's click is taken at once).
const char kAnswerDelete[] = "document.getElementById('askDelete').click();";
const char kClickDelete[] = "document.getElementById('del').click(); document.getElementById('askDelete').click();";

// Selects the connection in the page, clicks Delete and answers Delete.
inline void deleteInPage(Recorder& rec, const std::string& name) {
    rec.runJs("kyvelUi", "selected = conns.findIndex(function (c) { return c.name === " + guilab::jsText(name) +
                             "; }); render(); " + kClickDelete);
}

// The same for the row of that sign-in URL.
inline void deleteUrlInPage(Recorder& rec, const std::string& url) {
    rec.runJs("kyvelUi", "selected = conns.findIndex(function (c) { return c.url === " + guilab::jsText(url) +
                             "; }); render(); " + kClickDelete);
}

// The rows the page shows, "name url" each, in order.
inline std::vector<std::string> pageRows(Recorder& rec) {
    static int asked = 0;
    const std::string tag = "rows" + std::to_string(++asked);
    size_t mark = rec.all.size();
    rec.runJs("kyvelUi", "fetch('http://127.0.0.1:" + std::to_string(rec.port) +
                             "/rec', {method: 'POST', body: JSON.stringify({page: 'kyvelUi', fn: '" + tag +
                             "', args: conns.map(function (c) { return c.name + ' ' + c.url; })})})");
    long r = rec.waitFor(mark, [&](const Record& x) { return x.fn == tag; }, 60);
    if (r < 0) return {"(no answer)"};
    std::vector<std::string> rows;
    for (size_t i = 0; i < rec.all[r].args.size(); i++) rows.push_back(rec.all[r].arg(i));
    return rows;
}

// Waits (a hang guard only) until the page shows these rows; each look waits
// for the page's answer.
inline bool showsRows(Recorder& rec, const std::vector<std::string>& want, const std::string& what) {
    std::vector<std::string> last;
    for (time_t end = time(nullptr) + 120; time(nullptr) < end;)
        if ((last = pageRows(rec)) == want) return true;
    EXPECT_EQ(want, last) << what;
    return false;
}

// Waits until the page has listed the store again since mark and shows these rows.
inline bool listedAgain(Recorder& rec, size_t mark, const std::vector<std::string>& want, const std::string& what) {
    bool cleared = rec.waitFn(mark, "kyvelUi", "clearConnectionTable") >= 0;
    EXPECT_TRUE(cleared) << what << ": the page did not list the store again";
    return cleared && showsRows(rec, want, what);
}

// What a JavaScript expression gives in a page (the main page unless
// named), as text.
inline std::string inPage(Recorder& rec, const std::string& expr, const std::string& page = "kyvelUi") {
    static int asked = 0;
    const std::string tag = "answer" + std::to_string(++asked);
    size_t mark = rec.all.size();
    rec.runJs(page, "fetch('http://127.0.0.1:" + std::to_string(rec.port) +
                        "/rec', {method: 'POST', body: JSON.stringify({page: '" + page + "', fn: '" + tag +
                        "', args: [(function () { try { return String(" + expr +
                        "); } catch (e) { return '(' + e + ')'; } })()]})})");
    long r = rec.waitFor(mark, [&](const Record& x) { return x.fn == tag; }, 60);
    return r < 0 ? "(no answer)" : rec.all[r].arg(0);
}

// Page script: a click on the table's row that shows this name, as the user's.
inline std::string clickRowJs(const std::string& name) {
    return "Array.prototype.filter.call(document.querySelectorAll('#conns tbody tr'), function (tr) {"
           " return tr.firstChild.textContent === " + guilab::jsText(name) + "; })[0].click();";
}

// The name in the row the user sees selected.
inline std::string shownSelected(Recorder& rec) {
    return inPage(rec, "(document.querySelector('#conns tbody tr.selected td') || {textContent: '(none)'}).textContent");
}

// The temporary files of rewrites in the user's folder.
inline int tempFiles() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(kyvelDir())) {
        std::string name = e.path().filename();
        if (name.rfind(".kyvel_Connections.txt.", 0) == 0 && name.size() == 29) n++;
    }
    return n;
}

inline std::string without(const std::string& text, const std::string& line) {
    std::string out = text;
    size_t p = out.find(line + "\n");
    EXPECT_NE(std::string::npos, p) << line;
    if (p != std::string::npos) out.erase(p, line.size() + 1);
    return out;
}

// Another program of hers takes the store's lock and holds it until stopped.
inline bool holdStoreLock(Ui& ui, Proc& holder) {
    return holder.start(ui.session.as({"/usr/bin/flock", storeLock(), "/bin/sh", "-c", "echo held; exec cat"}),
                        {"PATH=/usr/bin:/bin"}, true) &&
           holder.readLine() == "held";
}

// Page script: tells the recorder `fn` (no arguments).
inline std::string tellJs(const Recorder& rec, const std::string& fn) {
    return "fetch('http://127.0.0.1:" + std::to_string(rec.port) +
           "/rec', {method: 'POST', body: JSON.stringify({page: 'kyvelUi', fn: '" + fn + "', args: []})});";
}

// Every open in the user's folder waits for this test's answer, given by a
// thread of its own (so the test may open files there meanwhile): the opens
// of one file by one process are counted, and the first `hold` of them wait
// until let go; every other open goes on at once.
class OpenGate {
public:
    bool start(const std::string& name, pid_t pid, int hold) {
        m_name = name;
        m_pid = pid;
        m_hold = hold;
        m_fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE);
        if (m_fan < 0 || pipe2(m_stop, O_CLOEXEC) != 0) return false;
        if (fanotify_mark(m_fan, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, kyvelDir().c_str()) != 0)
            return false;
        m_thread = std::thread([this] { answer(); });
        return true;
    }
    long opens() {
        std::lock_guard<std::mutex> lk(m_lock);
        return m_opens;
    }
    // Waits (a hang guard only) until n opens of the file were seen.
    bool waitOpens(long n, int seconds = 180) {
        std::unique_lock<std::mutex> lk(m_lock);
        return m_seen.wait_for(lk, std::chrono::seconds(seconds), [&] { return m_opens >= n; });
    }
    // The held opens go on, and every later one at once.
    void letGo() {
        std::lock_guard<std::mutex> lk(m_lock);
        m_hold = 0;
        for (int fd : m_held) allow(fd);
        m_held.clear();
    }
    ~OpenGate() {
        letGo();
        if (m_thread.joinable()) {
            if (write(m_stop[1], "x", 1) != 1) perror("gate");
            m_thread.join();
        }
        for (int fd : {m_fan, m_stop[0], m_stop[1]})
            if (fd >= 0) close(fd);
    }

private:
    void allow(int fd) {
        struct fanotify_response r = {fd, FAN_ALLOW};
        if (write(m_fan, &r, sizeof r) != ssize_t(sizeof r)) perror("fanotify response");
        close(fd);
    }
    void answer() {
        for (;;) {
            struct pollfd p[2] = {{m_fan, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR) return;
            if (p[1].revents) return;
            lab::readOpenEvents(m_fan, [this](int fd, pid_t pid, const std::string& name) {
                std::lock_guard<std::mutex> lk(m_lock);
                if (pid == m_pid && name == m_name) {
                    m_opens++;
                    m_seen.notify_all();
                    if ((long)m_held.size() < m_hold) {
                        m_held.push_back(fd);
                        return;
                    }
                }
                allow(fd);
            });
        }
    }
    std::string m_name;
    pid_t m_pid = -1;
    long m_hold = 0, m_opens = 0;
    int m_fan = -1, m_stop[2] = {-1, -1};
    std::vector<int> m_held;
    std::mutex m_lock;
    std::condition_variable m_seen;
    std::thread m_thread;
};

// Waits (a hang guard only) until the program's log holds the text.
inline bool logged(Ui& ui, const std::string& text, int seconds = 120) {
    for (time_t end = time(nullptr) + seconds; time(nullptr) < end; usleep(50000))
        if (ui.programLog().find(text) != std::string::npos) return true;
    return false;
}

// xdotool on the window's display: her mouse, through XTEST.
inline bool xdo(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    Proc p;
    if (!p.start(argv, guigw::uiEnv(kDisplay), false)) return false;
    int st = p.wait();
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The main window on the display (the only window of the program open).
inline std::string mainWindow() {
    Proc p;
    if (!p.start({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "Kyvel Secure"}, guigw::uiEnv(kDisplay),
                 true))
        return "";
    std::string id = p.readLine();
    p.wait();
    return id;
}

// Page script: the middle of an element, "x y" in the window's coordinates.
inline std::string middleOf(const std::string& elementJs) {
    return "(function (r) { return Math.round(r.left + r.width / 2) + ' ' + Math.round(r.top + r.height / 2); })(" +
           elementJs + ".getBoundingClientRect())";
}

inline std::string rowJs(const std::string& name) {
    return "Array.prototype.filter.call(document.querySelectorAll('#conns tbody tr'), function (tr) {"
           " return tr.firstChild.textContent === " + guilab::jsText(name) + "; })[0]";
}

inline std::string buttonJs(const std::string& id) { return "document.getElementById('" + id + "')"; }

// She moves the mouse over the element (a script of that page) and
// clicks, `clicks` times, delayMs apart.
inline bool clickAt(Recorder& rec, const std::string& window, const std::string& elementJs, int clicks = 1,
                    int delayMs = 120, const std::string& page = "kyvelUi") {
    std::istringstream at(inPage(rec, middleOf(elementJs), page));
    std::string x, y;
    at >> x >> y;
    EXPECT_FALSE(y.empty()) << elementJs;
    return !y.empty() && xdo({"mousemove", "--window", window, x, y, "click", "--repeat", std::to_string(clicks),
                              "--delay", std::to_string(delayMs), "1"});
}

// Waits (a hang guard only) until the page gives `want` for the expression.
inline bool pageSays(Recorder& rec, const std::string& expr, const std::string& want, const std::string& what,
                     const std::string& page = "kyvelUi") {
    std::string last;
    for (time_t end = time(nullptr) + 60; (last = inPage(rec, expr, page)) != want && time(nullptr) < end;) {
    }
    EXPECT_EQ(want, last) << what;
    return last == want;
}

// Page script: whether the character at `first` of the text node is shown
// left of the one at `then`: an override before them unisolated would show
// them the other way.
inline std::string shownInOrderJs(const std::string& textNodeJs, int first, int then) {
    return "(function (t) { var r = document.createRange();"
           " function x(i) { r.setStart(t, i); r.setEnd(t, i + 1); return r.getBoundingClientRect().left; }"
           " return x(" + std::to_string(first) + ") < x(" + std::to_string(then) + "); })(" + textNodeJs + ")";
}

// Page script: Delete's question as shown, "(none)" while none is.
const char kAsked[] = "!document.getElementById('ask') ||"
                      " getComputedStyle(document.getElementById('ask')).display === 'none' ? '(none)' :"
                      " document.getElementById('askText').textContent";
inline std::string question(const std::string& name, const std::string& url) {
    return "Delete the connection " + name + " (" + url + ") from the list?";
}

// Waits until Delete's question takes her answer Delete (past its first
// half second).
inline bool questionLive(Recorder& rec) {
    return pageSays(rec, "document.getElementById('askDelete').classList.contains('arming')", "false",
                    "the question's Delete is live");
}

// The program's windows shown on the display.
inline std::vector<std::string> shownWindows() {
    Proc p;
    std::vector<std::string> ids;
    if (!p.start({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "Kyvel Secure"}, guigw::uiEnv(kDisplay),
                 true))
        return ids;
    for (std::string l = p.readLine(); !l.empty(); l = p.readLine()) ids.push_back(l);
    p.wait();
    return ids;
}

// A shown window of the program other than `main`, once there is one (a
// hang guard only); empty when none came.
inline std::string otherWindow(const std::string& main, int seconds = 60) {
    for (time_t end = time(nullptr) + seconds; time(nullptr) < end; usleep(50000))
        for (const std::string& id : shownWindows())
            if (id != main) return id;
    return "";
}

// She looks (the page still), then clicks once.
inline bool herClick(Recorder& rec, const std::string& window, const std::string& elementJs,
                     const std::string& page = "kyvelUi") {
    return waitStill(rec, page) && clickAt(rec, window, elementJs, 1, 120, page);
}

// She picks the row of that name, clicks Delete and answers Delete.
inline bool herDelete(Recorder& rec, const std::string& window, const std::string& name) {
    return herClick(rec, window, rowJs(name)) && pageSays(rec, "current().name", name, name + " picked") &&
           herClick(rec, window, buttonJs("del")) && questionLive(rec) && herClick(rec, window, buttonJs("askDelete"));
}

// Her pointer moves to (x, y) of the window, over the page: once the page
// has seen it there, every click before it has been through the page.
inline bool pointerSeen(Recorder& rec, const std::string& window, int x, int y, const std::string& page = "kyvelUi") {
    static int asked = 0;
    const std::string tag = "pointer" + std::to_string(++asked);
    size_t mark = rec.all.size();
    rec.runJs(page, "(function () { function seen(e) {"
                    " if (Math.abs(e.clientX - " + std::to_string(x) + ") > 1 || Math.abs(e.clientY - " +
                        std::to_string(y) + ") > 1) return;"
                    " document.removeEventListener('mousemove', seen, true);"
                    " fetch('http://127.0.0.1:" + std::to_string(rec.port) + "/rec', {method: 'POST',"
                    " body: JSON.stringify({page: '" + page + "', fn: '" + tag + "', args: []})}); }"
                    " document.addEventListener('mousemove', seen, true); })();" + tellJs(rec, tag + "-armed"));
    EXPECT_GE(rec.waitFor(mark, [&](const Record& r) { return r.fn == tag + "-armed"; }, 60), 0);
    xdo({"mousemove", "--window", window, std::to_string(x), std::to_string(y)});
    bool seen = rec.waitFor(mark, [&](const Record& r) { return r.fn == tag; }, 60) >= 0;
    EXPECT_TRUE(seen) << "the page never saw the pointer at " << x << "," << y;
    return seen;
}

// Every save the main page made before now is in the store: a later one
// adds the line returned (the saves are made one after another), and the
// store holds it once this returns true.
inline std::string savesDone(Recorder& rec, StoreWatch& watch) {
    static int asked = 0;
    const std::string name = "barrier-" + std::to_string(++asked);
    rec.runJs("kyvelUi", "saveStore([{op: 'add', conn: {connName: '" + name + "', baseUrl: 'https://b.example/'}}])");
    bool in = false;
    while (!in && watch.next()) in = guilab::readAll(storePath()).find(name) != std::string::npos;
    EXPECT_TRUE(in) << "the later save never came";
    return "{\"connName\": \"" + name + "\", \"baseUrl\": \"https://b.example/\", \"preferredCert\": \"\"}\n";
}

// Page script: each click on these buttons told to the recorder as
// "clicked" (after the page's own handler has run).
inline std::string reportClicksJs(const Recorder& rec, const std::vector<std::string>& ids) {
    std::string js;
    for (const std::string& id : ids)
        js += buttonJs(id) + ".addEventListener('click', function () { fetch('http://127.0.0.1:" +
              std::to_string(rec.port) + "/rec', {method: 'POST', body: JSON.stringify({page: 'kyvelUi', fn: "
              "'clicked', args: ['" + id + "']})}); });";
    return js;
}

// Waits for n "clicked" records since mark.
inline bool clicksSeen(Recorder& rec, size_t mark, int n) {
    long at = (long)mark - 1;
    for (int i = 0; i < n; i++) {
        at = rec.waitFn(size_t(at + 1), "kyvelUi", "clicked");
        if (at < 0) return false;
    }
    return true;
}

}  // namespace storelab
