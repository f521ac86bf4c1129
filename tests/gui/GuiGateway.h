// The real kyvelUi against the test gateway inside the lab's client: the
// gateway under the sign-in URL's name (trusted through the client's own CA
// bundle), its record, and the program started under Xvfb with the recorder.
#pragma once

#include <string.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/gui/GuiLab.h"

namespace guigw {

using guilab::Proc;
using guilab::Recorder;

const char kInstall[] = "/usr/local/kyvel/";
const char kGatewayHost[] = "gw.kyvel.test";

inline std::string program() { return std::string(KYVEL_BINARY_DIR) + "/kyvel_linux/kyvelUi/kyvelUi"; }
// The tests' build: a short certificate-probe deadline; a host check's
// cookies go into the jar only on SIGUSR1.
inline std::string programWithTestHooks() {
    return std::string(KYVEL_BINARY_DIR) + "/kyvel_linux/kyvelUi/kyvelUi-testhooks";
}

inline std::vector<std::string> uiEnv(int display) {
    return {"PATH=/usr/bin:/bin", "HOME=/root", "DISPLAY=:" + std::to_string(display),
            "XDG_RUNTIME_DIR=/tmp/xdg", "NO_AT_BRIDGE=1", "WEBKIT_DISABLE_COMPOSITING_MODE=1",
            std::string("LSAN_OPTIONS=suppressions=") + KYVEL_SOURCE_DIR + "/tests/gui/lsan.supp"};
}

// A bridge message: a JSON object of string members.
inline std::string msg(const std::vector<std::pair<std::string, std::string>>& members) {
    json_t* o = json_object();
    for (const auto& m : members) json_object_set_new(o, m.first.c_str(), json_stringn(m.second.data(), m.second.size()));
    char* s = json_dumps(o, JSON_COMPACT);
    std::string out = s;
    free(s);
    json_decref(o);
    return out;
}

// The program's windows that are shown on the display; -1 when the display
// gave no answer (xdotool did not run, or ended with an error).
inline int visibleWindows(int display) {
    char err[] = "/tmp/xdotool-err.XXXXXX";
    int fd = mkstemp(err);
    if (fd < 0) return -1;
    close(fd);
    Proc p;
    int n = -1;
    if (p.start({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "Kyvel Secure"}, uiEnv(display), true,
                err)) {
        n = 0;
        for (std::string l = p.readLine(); !l.empty(); l = p.readLine()) ++n;
        int st = p.wait();
        // (It ends with 1 when no window matches.)
        if (!WIFEXITED(st) || WEXITSTATUS(st) > 1 || !guilab::readAll(err).empty()) n = -1;
    }
    unlink(err);
    return n;
}

// Waits until the display answers n shown windows of the program (90 s at
// most); the last answer.
inline int waitVisibleWindows(int display, int n, int seconds = 90) {
    int last = -1;
    for (time_t end = time(nullptr) + seconds; (last = visibleWindows(display)) != n && time(nullptr) < end;)
        usleep(50000);
    return last;
}

// The user adds a connection in the editor; the main page lists and
// selects it, so its status box follows that connection.
inline bool addAndSelect(Recorder& rec, const std::string& name, const std::string& url) {
    size_t m = rec.all.size();
    rec.post("kyvelUi", msg({{"command", "AddConnection"}}));
    if (rec.waitFn(m, "config", "loaded") < 0) return false;
    rec.post("config", msg({{"command", "ConfigOK"}, {"connName", name}, {"baseUrl", url}, {"connNum", "0"}}));
    if (rec.waitFor(m, [&](const guilab::Record& r) { return r.fn == "AddConnectionToTable" && r.arg(0) == name; }) <
        0)
        return false;
    rec.runJs("kyvelUi", "selected = conns.findIndex(function (c) { return c.name === " + guilab::jsText(name) +
                             "; }); render();");
    return true;
}

// Owned JSON records of the gateway, in order.
struct Records {
    std::vector<json_t*> all;
    Records() = default;
    Records(const Records&) = delete;
    Records& operator=(const Records&) = delete;
    ~Records() {
        for (json_t* o : all) json_decref(o);
    }
    std::vector<json_t*> where(const std::function<bool(json_t*)>& match) const {
        std::vector<json_t*> out;
        for (json_t* o : all)
            if (match(o)) out.push_back(o);
        return out;
    }
};

inline const char* str(json_t* o, const char* key) {
    const char* v = json_string_value(json_object_get(o, key));
    return v ? v : "";
}

inline bool isKind(json_t* o, const char* kind) { return strcmp(str(o, "kind"), kind) == 0; }

// The request's User-Agent header.
inline std::string agentOf(json_t* o) {
    size_t i;
    json_t* h;
    json_array_foreach(json_object_get(o, "headers"), i, h) {
        const char* name = json_string_value(json_array_get(h, 0));
        if (name && strcasecmp(name, "User-Agent") == 0) return json_string_value(json_array_get(h, 1)) ?: "";
    }
    return "";
}

// A request of the web view (the host-check child sends the bare agent text).
inline bool fromBrowser(json_t* o) {
    return isKind(o, "request") && agentOf(o).find("Mozilla/5.0") != std::string::npos;
}

inline std::string cookieOf(json_t* o, const char* name) {
    return str(json_object_get(o, "cookies"), name);
}

// The test gateway on the client's loopback under kGatewayHost.
struct LabGateway {
    Proc proc;
    int port = 0;
    std::string record = "/tmp/gw-record.jsonl";

    bool start(const char* scenario, const std::vector<std::string>& sets) {
        unlink(record.c_str());
        std::vector<std::string> argv = {"/usr/bin/python3", std::string(KYVEL_SOURCE_DIR) + "/tests/gateway/gateway.py",
                                         "--scenario", scenario, "--port", "0", "--bind", "127.0.0.1",
                                         "--certdir", "/tmp/gwpki", "--host", kGatewayHost, "--record", record};
        for (const auto& s : sets) {
            argv.push_back("--set");
            argv.push_back(s);
        }
        if (!proc.start(argv, {"PATH=/usr/bin:/bin"}, true, "/tmp/gw.err")) return false;
        std::string line = proc.readLine();
        if (line.compare(0, 5, "PORT ") != 0) return false;
        port = atoi(line.c_str() + 5);
        std::ofstream bundle("/etc/ssl/certs/ca-certificates.crt", std::ios::app);
        bundle << guilab::readAll("/tmp/gwpki/ca.pem");
        std::ofstream hosts("/etc/hosts", std::ios::app);
        hosts << "\n127.0.0.1 " << kGatewayHost << "\n";
        return port > 0;
    }
    std::string url(const std::string& path = "/") const {
        return "https://" + std::string(kGatewayHost) + ":" + std::to_string(port) + path;
    }
    // A live command on the gateway's standard input.
    void command(const std::string& line) {
        std::string l = line + "\n";
        if (write(proc.in, l.data(), l.size()) != (ssize_t)l.size()) perror("gateway command");
    }
    void read(Records& out) const {
        std::istringstream in(guilab::readAll(record));
        std::string line;
        while (std::getline(in, line)) {
            json_error_t e;
            if (json_t* o = json_loads(line.c_str(), 0, &e)) out.all.push_back(o);
        }
    }
    // The first recorded match, waited for (60 s at most); the caller owns it.
    json_t* waitFor(const std::function<bool(json_t*)>& match, int seconds = 60) const {
        time_t end = time(nullptr) + seconds;
        for (;;) {
            Records r;
            read(r);
            std::vector<json_t*> m = r.where(match);
            if (!m.empty()) return json_incref(m[0]);
            if (time(nullptr) > end) return nullptr;
            usleep(50000);
        }
    }
    size_t count(const std::function<bool(json_t*)>& match) const {
        Records r;
        read(r);
        return r.where(match).size();
    }
    // Waits (90 s at most) until the records hold n matches; true when they do.
    bool waitCount(size_t n, const std::function<bool(json_t*)>& match, int seconds = 90) const {
        time_t end = time(nullptr) + seconds;
        for (;;) {
            Records r;
            read(r);
            if (r.where(match).size() >= n) return true;
            if (time(nullptr) > end) return false;
            usleep(50000);
        }
    }
};

// The gateway's pages report what they show, once painted.
const char kReportSet[] = "browser.report=true";

// A gateway page's report (kind "shown") that it shows the path part, title
// and fields ("name=length,...") asked for.
inline bool pageShows(json_t* o, const std::string& pathPart, const std::string& title, const std::string& fields) {
    return isKind(o, "shown") && strstr(str(o, "shown_path"), pathPart.c_str()) && title == str(o, "shown_title") &&
           fields == str(o, "shown_fields");
}

// The screenshot `name` once a gateway page says it shows that, in one
// more report than the `seen` ones already recorded.
inline bool gatewayShot(const LabGateway& gw, int display, const std::string& pathPart, const std::string& title,
                        const std::string& fields, const std::string& name, size_t seen = 0) {
    bool shown = gw.waitCount(seen + 1, [&](json_t* o) { return pageShows(o, pathPart, title, fields); });
    EXPECT_TRUE(shown) << name << ": no gateway page " << pathPart << " \"" << title << "\" with " << fields;
    if (!shown) return false;
    EXPECT_GT(guilab::screenshot(display, name), 8) << name;
    return shown;
}

inline bool isRequest(json_t* o, const char* method, const char* pathPart) {
    return isKind(o, "request") && strcmp(str(o, "method"), method) == 0 && strstr(str(o, "path"), pathPart);
}

// kyvelUi with its pages (recorder hook added) under Xvfb; the main page loaded.
// It runs as the lab's desktop user in her session, or (asRoot) as the
// lab's root with root's home.
struct Ui {
    int display;
    bool asRoot;
    // A window manager on the display (openbox, in her session): the
    // stacking and focus of her windows are its to decide.
    bool withWm = false;
    Recorder rec;
    Proc x, wm, ui;
    guilab::DesktopSession session;
    std::string log;
    std::string prog = program();

    explicit Ui(int d, bool root = false) : display(d), asRoot(root) {}
    bool start(const std::string& name, const std::vector<std::string>& extraEnv = {}) {
        mkdir("/tmp/xdg", 0700);
        if (!rec.start(std::string(KYVEL_SOURCE_DIR) + "/tests/gui/recorder.py")) return false;
        guilab::installPages(kInstall, rec.port);
        if (!guilab::startXvfb(x, display)) return false;
        if (!asRoot && !session.start(guilab::desktopUser())) return false;
        log = guilab::artefactDir() + "/kyvelUi-" + name + ".out";
        unlink(log.c_str());
        std::vector<std::string> env = asRoot ? uiEnv(display) : session.env(display);
        // (The display answers once Xvfb listens, a moment after its socket is made.)
        if (withWm && !guilab::waitDisplayAnswers(display)) return false;
        // One that could not take the display (Xvfb still starting) is started again.
        for (int tries = 0; withWm && tries < 5; tries++) {
            std::vector<std::string> wmArgv = {"/usr/bin/openbox", "--sm-disable"};
            if (!wm.start(asRoot ? wmArgv : session.as(wmArgv), env, false,
                          guilab::artefactDir() + "/openbox-" + name + ".out"))
                return false;
            if (guilab::waitWindowManager(display, wm.pid)) break;
            wm.stop();
            if (tries == 4) return false;
        }
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        if (!ui.start(asRoot ? std::vector<std::string>{prog} : session.as({prog}), env, false, log))
            return false;
        return rec.waitFn(0, "kyvelUi", "loaded") >= 0;
    }
    void startVpn(const std::string& url, const std::string& name = "lab") {
        rec.post("kyvelUi", msg({{"command", "startVpn"}, {"connName", name}, {"baseUrl", url}, {"connNum", "1"}}));
    }
    int visibleWindows() { return guigw::visibleWindows(display); }
    int waitVisibleWindows(int n) { return guigw::waitVisibleWindows(display, n); }
    // The program's log (the default log in its user's home).
    std::string programLog() const {
        return guilab::readAll(asRoot ? "/root/.kyvel_secure/kyvel/kyvelsvc.log"
                                      : guilab::DesktopSession::logOf(guilab::desktopUser()));
    }
    // Ends the program; its log and the gateway's record are kept as
    // artefacts under the run's name.
    int close(const LabGateway* gw = nullptr) {
        rec.post("kyvelUi", msg({{"command", "closeUI"}}));
        int st = ui.wait();
        std::string base = log.substr(0, log.size() - 4);
        guilab::writeAll(base + ".log", programLog());
        if (gw) guilab::writeAll(base + ".record.jsonl", guilab::readAll(gw->record));
        return st;
    }
};

// The build's kyvelsvc in the lab's install folder, set-user-id root as
// installed, for the host-check child.
inline bool installService() {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::string to = std::string(kInstall) + "kyvelsvc";
    fs::copy_file(std::string(KYVEL_BINARY_DIR) + "/kyvel_linux/kyvelsvc/kyvelsvc", to,
                  fs::copy_options::overwrite_existing, ec);
    return !ec && chown(to.c_str(), 0, 0) == 0 && chmod(to.c_str(), 04755) == 0;
}

}  // namespace guigw
