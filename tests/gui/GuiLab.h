// Helpers for driving the real kyvelUi under Xvfb inside the lab's client:
// processes, the page recorder, screenshots.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lab/Lab.h"

namespace guilab {

// The lab's desktop user the program runs as (set once the lab is up; the
// tests run in children forked after that).
inline lab::Lab::User& desktopUser() {
    static lab::Lab::User u;
    return u;
}

// A lab per test whose client has its own PID namespace (the program's
// instance lock and pidof see only its processes) and install folder.
class WindowLab : public ::testing::Test {
protected:
    void SetUp() override {
        lab::Lab::Options o;
        o.usrLocalKyvel = true;
        o.pidNs = true;
        o.users = {"alice"};
        m_lab.reset(new lab::Lab(o));
        if (!lab::Lab::haveRoot()) GTEST_SKIP() << "the lab needs root";
        ASSERT_TRUE(m_lab->up());
        desktopUser() = m_lab->user("alice");
    }
    std::unique_ptr<lab::Lab> m_lab;
};

inline std::string readAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// How many times `what` occurs in `text`.
inline size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

inline void writeAll(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// A child process; its standard input is a pipe kept open (a recorder or
// gateway ends when it closes), its output optionally a pipe.
struct Proc {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    std::string name;

    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool pipeOut,
               const std::string& logFile = "/dev/null") {
        name.clear();
        for (const auto& a : argv) name += (name.empty() ? "" : " ") + a;
        name = name.substr(0, 200);
        int ip[2], op[2] = {-1, -1};
        if (pipe2(ip, O_CLOEXEC) != 0) return false;
        if (pipeOut && pipe2(op, O_CLOEXEC) != 0) return false;
        pid = fork();
        if (pid == 0) {
            dup2(ip[0], 0);
            int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            dup2(pipeOut ? op[1] : log, 1);
            dup2(log, 2);
            std::vector<char*> a, e;
            for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
            e.push_back(nullptr);
            execve(a[0], a.data(), e.data());
            _exit(127);
        }
        close(ip[0]);
        in = ip[1];
        if (pipeOut) {
            close(op[1]);
            out = op[0];
        }
        return pid > 0;
    }
    // One line of its output; what came of it when the output ends or
    // `seconds` pass first (a helper that never answers fails its caller's
    // check instead of holding the test until its limit).
    std::string readLine(int seconds = 120) {
        std::string line;
        struct timespec start, now;
        clock_gettime(CLOCK_MONOTONIC, &start);
        while (out >= 0) {
            clock_gettime(CLOCK_MONOTONIC, &now);
            long left = seconds - (now.tv_sec - start.tv_sec);
            if (left <= 0) {
                fprintf(stderr, "guilab: no line from %s within %d s\n", name.c_str(), seconds);
                break;
            }
            struct pollfd p = {out, POLLIN, 0};
            int r = poll(&p, 1, 1000);
            if (r < 0 && errno != EINTR) break;
            if (r <= 0) continue;
            char c;
            ssize_t n = read(out, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n != 1 || c == '\n') break;
            line += c;
        }
        return line;
    }
    // Waits for it to end by itself; its wait status, or -1. One that has
    // not ended within `seconds` fails the test, is told with what its
    // processes wait in, and is killed.
    int wait(int seconds = 180) {
        int st = -1;
        if (pid <= 0) return st;
        struct timespec start, now;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            pid_t w = waitpid(pid, &st, WNOHANG);
            if (w == pid) {
                pid = -1;
                return st;
            }
            if (w < 0 && errno != EINTR) return -1;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec - start.tv_sec >= seconds) break;
            usleep(10000);
        }
        ADD_FAILURE() << name << " did not end within " << seconds << " s; its processes:\n"
                      << lab::describeTree(pid);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
        return -1;
    }
    // Ends it: its input closed, SIGTERM, and SIGKILL when it has not ended
    // within the bound (the test fails, told what it waited in), so that no
    // teardown waits without end.
    void stop() {
        if (out >= 0) close(out), out = -1;
        lab::stopChildOrFail(pid, "guilab: " + name, &in);
        pid = -1;
    }
    ~Proc() { stop(); }
};

// A desktop user's session in the lab's client: her own home, a session bus
// and an unlocked "login" keyring; her programs run through setpriv with her
// ids and her environment.
struct DesktopSession {
    lab::Lab::User user;
    std::string bus;
    Proc keyring;

    bool start(const lab::Lab::User& u) {
        user = u;
        if (u.uid == 0 || u.home.empty()) return false;
        std::string run = runtimeDir();
        mkdir(run.c_str(), 0700);
        if (chown(run.c_str(), u.uid, u.gid) != 0) return false;
        if (!keyring.start(as({"/usr/bin/env", "-i", "HOME=" + u.home, "XDG_RUNTIME_DIR=" + run, "PATH=/usr/bin:/bin",
                               "/usr/bin/dbus-run-session", "--", "/usr/bin/python3",
                               std::string(KYVEL_SOURCE_DIR) + "/tests/connstore/keyring_session.py"}),
                           {"PATH=/usr/bin:/bin"}, true, "/tmp/keyring-" + u.name + ".err"))
            return false;
        const char pw[] = "desktop-test-password\n";
        if (write(keyring.in, pw, sizeof pw - 1) != (ssize_t)(sizeof pw - 1)) return false;
        std::string line = keyring.readLine();
        if (line.compare(0, 4, "BUS ") != 0) return false;
        bus = line.substr(4);
        return true;
    }
    std::string runtimeDir() const { return user.home + "/run"; }
    // argv run with the user's ids and groups.
    std::vector<std::string> as(const std::vector<std::string>& argv) const {
        std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid),
                                        "--regid=" + std::to_string(user.gid), "--init-groups"};
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    }
    // What her desktop gives a program on the display.
    std::vector<std::string> env(int display) const {
        return {"PATH=/usr/bin:/bin", "HOME=" + user.home, "USER=" + user.name, "LOGNAME=" + user.name,
                "DISPLAY=:" + std::to_string(display), "XDG_RUNTIME_DIR=" + runtimeDir(),
                "DBUS_SESSION_BUS_ADDRESS=" + bus, "NO_AT_BRIDGE=1", "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                std::string("LSAN_OPTIONS=suppressions=") + KYVEL_SOURCE_DIR + "/tests/gui/lsan.supp"};
    }
    // The program's log in her home.
    std::string log() const { return logOf(user); }
    static std::string logOf(const lab::Lab::User& u) { return u.home + "/.kyvel_secure/kyvel/kyvelsvc.log"; }
};

// Minimal HTTP to the recorder on loopback.
inline std::string http(int port, const std::string& method, const std::string& path,
                        const std::string& body = "") {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The recorder holds a records query 20 s at most: one that hangs fails.
    struct timeval tv = {60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr*)&sa, sizeof sa) != 0) {
        close(fd);
        return "";
    }
    std::string req = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    if (write(fd, req.data(), req.size()) != (ssize_t)req.size()) {
        close(fd);
        return "";
    }
    std::string resp;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) resp.append(buf, (size_t)n);
    close(fd);
    size_t p = resp.find("\r\n\r\n");
    return p == std::string::npos ? "" : resp.substr(p + 4);
}

struct Record {
    std::string page, fn;
    std::vector<std::string> args;  // each argument as JSON text
    std::string arg(size_t i) const {
        if (i >= args.size()) return "<missing>";
        json_error_t e;
        json_t* v = json_loads(args[i].c_str(), JSON_DECODE_ANY, &e);
        std::string out = json_is_string(v) ? std::string(json_string_value(v), json_string_length(v)) : args[i];
        json_decref(v);
        return out;
    }
};

class Recorder {
public:
    int port = 0;
    std::vector<Record> all;

    bool start(const std::string& script) {
        if (!m_proc.start({"/usr/bin/python3", script}, {"PATH=/usr/bin:/bin"}, true)) return false;
        std::string line = m_proc.readLine();
        if (line.compare(0, 5, "PORT ") != 0) return false;
        port = atoi(line.c_str() + 5);
        return port > 0;
    }
    void push(const std::string& page, const std::string& jsonMsg) {
        http(port, "POST", "/push?page=" + page, jsonMsg);
    }
    // Queues a bridge message text for a page.
    void post(const std::string& page, const std::string& text) {
        json_t* o = json_pack("{s:s%}", "text", text.data(), text.size());
        char* s = json_dumps(o, JSON_COMPACT);
        push(page, s);
        free(s);
        json_decref(o);
    }
    void runJs(const std::string& page, const std::string& js) {
        json_t* o = json_pack("{s:s}", "js", js.c_str());
        char* s = json_dumps(o, JSON_COMPACT);
        push(page, s);
        free(s);
        json_decref(o);
    }
    // Waits for the first record from index `from` on that matches; its
    // index, or -1 after the deadline.
    long waitFor(size_t from, const std::function<bool(const Record&)>& match, int seconds = 120) {
        time_t end = time(nullptr) + seconds;
        for (;;) {
            for (size_t i = from; i < all.size(); ++i)
                if (match(all[i])) return (long)i;
            if (time(nullptr) > end) return -1;
            fetch();
        }
    }
    long waitFn(size_t from, const std::string& page, const std::string& fn, int seconds = 120) {
        return waitFor(from, [&](const Record& r) { return r.page == page && r.fn == fn; }, seconds);
    }

private:
    void fetch() {
        std::string text = http(port, "GET", "/records?since=" + std::to_string(all.size()));
        json_error_t e;
        json_t* arr = json_loads(text.c_str(), 0, &e);
        size_t i;
        json_t* o;
        json_array_foreach(arr, i, o) {
            Record r;
            r.page = json_string_value(json_object_get(o, "page")) ?: "";
            r.fn = json_string_value(json_object_get(o, "fn")) ?: "";
            size_t k;
            json_t* a;
            json_array_foreach(json_object_get(o, "args"), k, a) {
                char* s = json_dumps(a, JSON_ENCODE_ANY | JSON_COMPACT);
                r.args.push_back(s ? s : "");
                free(s);
            }
            all.push_back(r);
        }
        json_decref(arr);
    }
    Proc m_proc;
};

// The install folder's pages, each with the recorder hook added.
inline void installPages(const std::string& installDir, int recorderPort) {
    namespace fs = std::filesystem;
    fs::path html = fs::path(installDir) / "html";
    fs::create_directories(html);
    fs::copy(std::string(KYVEL_SOURCE_DIR) + "/kyvel_linux/kyvelUi/html", html,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    std::string hook = readAll(std::string(KYVEL_SOURCE_DIR) + "/tests/gui/testhook.js");
    hook.replace(hook.find("__PORT__"), 8, std::to_string(recorderPort));
    writeAll((html / "testhook.js").string(), hook);
    for (const auto& e : fs::directory_iterator(html)) {
        if (e.path().extension() != ".html") continue;
        std::string page = readAll(e.path().string());
        size_t p = page.rfind("</body>");
        if (p != std::string::npos) page.insert(p, "<script src=\"testhook.js\"></script>");
        writeAll(e.path().string(), page);
    }
}

// Xvfb on a display of the client's own /tmp.
inline bool startXvfb(Proc& x, int display) {
    std::string sock = "/tmp/.X11-unix/X" + std::to_string(display);
    if (!x.start({"/usr/bin/Xvfb", ":" + std::to_string(display), "-screen", "0", "1024x768x24", "-nolisten",
                  "tcp"},
                 {"PATH=/usr/bin:/bin"}, false))
        return false;
    // Xvfb makes its socket when it is ready; nothing else tells.
    for (int i = 0; i < 3000; ++i) {
        struct stat st;
        if (stat(sock.c_str(), &st) == 0) return true;
        if (waitpid(x.pid, nullptr, WNOHANG) == x.pid) return false;
        usleep(10000);
    }
    return false;
}

// A property of the display's root window as xprop gives it ("" when it
// is not set or xprop failed).
inline std::string rootProperty(int display, const std::string& name) {
    Proc p;
    if (!p.start({"/usr/bin/xprop", "-display", ":" + std::to_string(display), "-root", name},
                 {"PATH=/usr/bin:/bin"}, true))
        return "";
    std::string line = p.readLine();
    p.wait();
    return line.find("window id #") == std::string::npos ? "" : line;
}

// The windows of a root property holding window ids, in order, as the
// decimal ids xdotool gives.
inline std::vector<std::string> rootWindows(int display, const std::string& name) {
    std::vector<std::string> ids;
    std::string line = rootProperty(display, name);
    size_t p = line.find('#');
    if (p == std::string::npos) return ids;
    std::istringstream in(line.substr(p + 1));
    std::string w;
    while (std::getline(in, w, ',')) {
        unsigned long id = strtoul(w.c_str(), nullptr, 16);
        if (id) ids.push_back(std::to_string(id));
    }
    return ids;
}

// Waits (a hang guard only) until the display answers a client.
inline bool waitDisplayAnswers(int display, int seconds = 60) {
    for (time_t end = time(nullptr) + seconds; time(nullptr) < end; usleep(50000)) {
        Proc p;
        if (!p.start({"/usr/bin/xprop", "-display", ":" + std::to_string(display), "-root", "_NET_SUPPORTED"},
                     {"PATH=/usr/bin:/bin"}, false))
            return false;
        int st = p.wait();
        if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return true;
    }
    return false;
}

// Waits (a hang guard only) until the window manager `pid` manages the
// display; false once it has ended.
inline bool waitWindowManager(int display, pid_t pid, int seconds = 60) {
    for (time_t end = time(nullptr) + seconds; time(nullptr) < end; usleep(50000)) {
        if (!rootProperty(display, "_NET_SUPPORTING_WM_CHECK").empty()) return true;
        if (kill(pid, 0) != 0 || waitpid(pid, nullptr, WNOHANG) == pid) return false;
    }
    return false;
}

inline std::string artefactDir() {
    std::string d = std::string(KYVEL_BINARY_DIR) + "/tests/gui/screenshots";
    std::filesystem::create_directories(d);
    return d;
}

// A screenshot of the whole display, kept as an artefact; waits (30 s at most)
// until the window in the middle of the screen (where every window of the
// program opens) shows a drawn page, and answers the number of colours
// inside it: a blank or unpainted window has one or two.
inline long screenshot(int display, const std::string& name) {
    std::string file = artefactDir() + "/" + name + ".png";
    long colours = 0;
    time_t end = time(nullptr) + 30;
    do {
        Proc p;
        p.start({"/usr/bin/import", "-display", ":" + std::to_string(display), "-window", "root", file},
                {"PATH=/usr/bin:/bin"}, false);
        p.wait();
        Proc c;
        c.start({"/usr/bin/convert", file, "-gravity", "center", "-crop", "580x580+0+0", "+repage", "-format", "%k",
                 "info:"},
                {"PATH=/usr/bin:/bin"}, true);
        std::string v = c.readLine();
        c.wait();
        colours = atol(v.c_str());
    } while (colours <= 8 && time(nullptr) < end);
    return colours;
}

// A JavaScript string literal for a text.
inline std::string jsText(const std::string& s) {
    json_t* v = json_stringn(s.data(), s.size());
    char* t = json_dumps(v, JSON_ENCODE_ANY);
    std::string out = t ? t : "\"\"";
    free(t);
    json_decref(v);
    return out;
}

// The main page as a user sees it, as one text: the connection names of the
// table, the status box and the alert (empty while none shows).
const char kMainPageState[] =
    "'rows=' + Array.prototype.map.call(document.querySelectorAll('#conns tbody tr td:first-child'),"
    " function (t) { return t.textContent; }).join(',') +"
    " '; status=' + document.getElementById('connStatus').textContent +"
    " '; compliance=' + document.getElementById('compliance').textContent +"
    " '; alert=' + (getComputedStyle(document.getElementById('alert')).display === 'none' ? ''"
    " : document.getElementById('alert').textContent)";

inline std::string mainPageState(const std::string& rows, const std::string& status, const std::string& alert = "",
                                 const std::string& compliance = "") {
    return "rows=" + rows + "; status=" + status + "; compliance=" + compliance + "; alert=" + alert;
}

// A local page's heading: the page a window shows.
const char kHeading[] = "document.querySelector('h1').textContent";

// Waits until the page has been still for 600 ms of its own clock (no
// change to its document), as she would look before she clicks: longer than
// a change keeps a click from acting.
inline bool waitStill(Recorder& rec, const std::string& page = "kyvelUi") {
    static int asked = 0;
    const std::string tag = "still" + std::to_string(++asked);
    size_t mark = rec.all.size();
    rec.runJs(page, "(function () { var last = performance.now();"
                    " var obs = new MutationObserver(function () { last = performance.now(); });"
                    " obs.observe(document.documentElement, {subtree: true, childList: true, attributes: true,"
                    " characterData: true});"
                    " (function look() { if (performance.now() - last < 600) { setTimeout(look, 50); return; }"
                    " obs.disconnect(); fetch('http://127.0.0.1:" + std::to_string(rec.port) + "/rec', {method: 'POST',"
                    " body: JSON.stringify({page: '" + page + "', fn: '" + tag + "', args: []})}); })(); })();");
    bool still = rec.waitFor(mark, [&](const Record& r) { return r.fn == tag; }, 120) >= 0;
    EXPECT_TRUE(still) << page << " was never still";
    return still;
}

// The screenshot `name` once the page's own record says it shows `want`:
// the page evaluates `stateJs` at each change of its document until it
// equals `want` and answers, after two painted frames, with the state then
// ("shown", [name, state]); at the deadline it answers with what it shows.
inline bool shotOf(Recorder& rec, int display, const std::string& page, const std::string& stateJs,
                   const std::string& want, const std::string& name, int seconds = 120) {
    std::string js =
        "(function () {"
        " var want = " + jsText(want) + ", over = false, answered = false;"
        " function state() { try { return String(" + stateJs + "); } catch (e) { return '(' + e + ')'; } }"
        " var obs = new MutationObserver(look);"
        " function look() {"
        "  if (answered || (state() !== want && !over)) return;"
        "  answered = true; obs.disconnect();"
        "  requestAnimationFrame(function () { requestAnimationFrame(function () {"
        "   fetch('http://127.0.0.1:" + std::to_string(rec.port) + "/rec', {method: 'POST', body: JSON.stringify("
        "    {page: " + jsText(page) + ", fn: 'shown', args: [" + jsText(name) + ", state()]})}); }); });"
        " }"
        " obs.observe(document, {subtree: true, childList: true, characterData: true, attributes: true});"
        " setTimeout(function () { over = true; look(); }, " + std::to_string(seconds * 1000) + ");"
        " look();"
        "})();";
    size_t m = rec.all.size();
    rec.runJs(page, js);
    long r = rec.waitFor(m, [&](const Record& x) { return x.page == page && x.fn == "shown" && x.arg(0) == name; },
                         seconds + 30);
    EXPECT_GE(r, 0) << name << ": the page never answered";
    if (r < 0) return false;
    EXPECT_EQ(want, rec.all[r].arg(1)) << name << " is not what the page shows";
    if (rec.all[r].arg(1) != want) return false;
    EXPECT_GT(screenshot(display, name), 8) << name;
    return true;
}

}  // namespace guilab
