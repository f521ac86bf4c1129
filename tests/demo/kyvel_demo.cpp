// Demo driver: the main road of a connection against the test gateway, run
// inside the lab's client namespaces by tests/demo/run_demo.sh. A test tool
// built from the libraries (gateway client, channel library, client tunnel,
// tun adapter, routes, DNS and hosts); it is not the tunnel service.
//
//   kyvel_demo --gateway HOST --user USER [--realm REALM] [--ping ADDR]
//              [--mode ssl|esp] [--log FILE] [--result FILE] [--verbose]
//
// The password is read from standard input (one line). Each stage is printed;
// the client's host state is compared before and after with the lab's
// snapshot. Exit status 0 when every stage that is built passed.
#include <arpa/inet.h>
#include <ctype.h>
#include <getopt.h>
#include <netdb.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "xplatform/qsxp/QSLog.h"
#include "xplatform/qsxp/QsIoDispatcher.h"
#include "xplatform/qszrsvc/QSSysClientCmd.h"

#ifdef KYVEL_DEMO_SIGNIN
#include "xplatform/qsclient/QSClient.h"
#endif
#ifdef KYVEL_DEMO_TUNNEL
#include "tests/demo/DemoSession.h"
#endif

namespace {

// ---------------------------------------------------------------- output

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fputc('\n', stdout);
    fflush(stdout);
}

void stage(int n, const char* title) { say("\n[%d] %s", n, title); }

[[maybe_unused]] void indent(const std::string& text, const char* prefix = "      ") {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        say("%s%s", prefix, text.substr(pos, nl - pos).c_str());
        pos = nl + 1;
    }
}

// ---------------------------------------------------------------- log

struct LogSink {
    std::mutex lock;
    FILE* file = nullptr;
    bool verbose = false;
};
LogSink g_sink;

int logLine(QSLogRef, _QSLogCallBackEventType, int level, const char* line, void*) {
    std::lock_guard<std::mutex> g(g_sink.lock);
    if (g_sink.file) {
        fputs(line, g_sink.file);
        fputc('\n', g_sink.file);
        fflush(g_sink.file);
    }
    if (g_sink.verbose && level <= kQSLogInfo) fprintf(stderr, "  log: %s\n", line);
    return 0;
}

void openLog(const std::string& path, bool verbose) {
    QSLogRef log = QSLogCreate("kyvel", "kyvel", "kyvel_demo");
    QSLogSetCallBack(log, &logLine);
    QSLogSetFormatFlags(log, kQSLogTimestampFormatFlag | kQSLogSourceFormatFlag);
    QSLogSetDefault(log);
    QSLogSetEnabled(log, 1);
    g_sink.verbose = verbose;
    if (!path.empty()) {
        g_sink.file = fopen(path.c_str(), "we");
        if (!g_sink.file) fprintf(stderr, "kyvel_demo: cannot write %s\n", path.c_str());
    }
    QSLogSetLevel(log, g_sink.file ? kQSLogPara : (verbose ? kQSLogInfo : kQSLogError));
}

// ---------------------------------------------------------------- event loop

// Wakes the loop at least once a second so that conditions are looked at.
class Ticker : public QsIoHandler {
public:
    Ticker() : m_timer(this) { m_timer.setTimer(1); }
    ~Ticker() override { m_timer.cancel(); }
    bool handleTimer(QsIoTimer*) override {
        m_timer.setTimer(1);
        return true;
    }
    const char* getName() override { return "DemoTicker"; }

private:
    QsIoTimer m_timer;
};

QsIoDispatcher* g_loop = nullptr;

long nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return long(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Runs the loop until cond holds (true) or ms have passed (false).
bool pumpUntil(const std::function<bool()>& cond, long ms) {
    long end = nowMs() + ms;
    while (!cond()) {
        if (nowMs() >= end) return false;
        g_loop->dispatchEvent();
    }
    return true;
}

// Runs a program through the external-command runner on a thread of its own
// while the loop (and so the tunnel) keeps running. Standard output goes to
// *out. Answers the runner's status (0: exited with 0).
int runProgram(const std::vector<std::string>& argv, std::string* out, long timeoutMs = 60000) {
    char path[] = "/tmp/kyvel-demo-out-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return -1;
    close(fd);
    std::atomic<bool> done(false);
    int status = -1;
    std::thread t([&] {
        QSSysClientCmd cmd(argv[0].c_str());
        for (size_t i = 1; i < argv.size(); i++) cmd.appendArg(argv[i]);
        cmd.setOutput(path, QSSysClientCmd::SC_TRUNCATE, QSSysClientCmd::SC_STDOUT);
        status = cmd.executeAndWait(QSSysClientCmd::kEmulateSystemBehavior);
        done = true;
    });
    bool finished = pumpUntil([&] { return done.load(); }, timeoutMs);
    // A program past its time is the runner's to wait for; the loop stops meanwhile.
    t.join();
    if (out) {
        out->clear();
        FILE* f = fopen(path, "re");
        if (f) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out->append(buf, n);
            fclose(f);
        }
    }
    unlink(path);
    return finished ? status : -1;
}

// ---------------------------------------------------------------- lab snapshots

std::string g_labScript = KYVEL_SOURCE_DIR "/tests/lab/lab.py";

struct Snapshot {
    bool ok = false;
    std::vector<std::string> lines;
};

Snapshot snapshot() {
    Snapshot s;
    std::string out;
    if (runProgram({"/usr/bin/python3", g_labScript, "_snap"}, &out) != 0) return s;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        if (nl == std::string::npos) nl = out.size();
        if (nl > pos) s.lines.push_back(out.substr(pos, nl - pos));
        pos = nl + 1;
    }
    std::sort(s.lines.begin(), s.lines.end());
    s.ok = true;
    return s;
}

// A snapshot's JSON-escaped file content, as text.
std::string unescapeJson(const std::string& q) {
    std::string s;
    size_t i = q.find('"');
    if (i == std::string::npos) return q;
    for (i++; i < q.size() && q[i] != '"'; i++) {
        if (q[i] != '\\' || i + 1 >= q.size()) {
            s += q[i];
            continue;
        }
        char c = q[++i];
        switch (c) {
        case 'n': s += '\n'; break;
        case 't': s += '\t'; break;
        case 'r': s += '\r'; break;
        case 'u':
            if (i + 4 < q.size()) s += char(strtol(q.substr(i + 1, 4).c_str(), nullptr, 16));
            i += 4;
            break;
        default: s += c;
        }
    }
    return s;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> v;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        v.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return v;
}

// "file <path> mode <m> \"<content>\"": the path, the part before the content, the content.
bool fileLine(const std::string& line, std::string& path, std::string& head, std::string& body) {
    if (line.compare(0, 5, "file ") != 0) return false;
    size_t sp = line.find(' ', 5);
    path = line.substr(5, sp == std::string::npos ? std::string::npos : sp - 5);
    size_t q = line.find(" \"");
    head = q == std::string::npos ? line : line.substr(0, q);
    body = q == std::string::npos ? "" : unescapeJson(line.substr(q + 1));
    return true;
}

// Prints what differs (a file's content line by line); true when nothing does.
bool showDiff(const Snapshot& a, const Snapshot& b) {
    std::vector<std::string> onlyA, onlyB;
    std::set_difference(a.lines.begin(), a.lines.end(), b.lines.begin(), b.lines.end(), std::back_inserter(onlyA));
    std::set_difference(b.lines.begin(), b.lines.end(), a.lines.begin(), a.lines.end(), std::back_inserter(onlyB));
    std::map<std::string, std::string> filesA;
    for (const std::string& l : onlyA) {
        std::string path, head, body;
        if (fileLine(l, path, head, body)) filesA[path] = l;
    }
    std::vector<std::string> changed;
    for (const std::string& l : onlyB) {
        std::string path, headB, bodyB, headA, bodyA;
        if (!fileLine(l, path, headB, bodyB) || !filesA.count(path)) continue;
        fileLine(filesA[path], path, headA, bodyA);
        changed.push_back(path);
        say("      ~ %s%s", path.c_str(), headA == headB ? " changed:" : (" changed (" + headB + "):").c_str());
        std::vector<std::string> la = splitLines(bodyA), lb = splitLines(bodyB);
        for (const std::string& x : la)
            if (std::find(lb.begin(), lb.end(), x) == lb.end()) say("          - %s", x.c_str());
        for (const std::string& x : lb)
            if (std::find(la.begin(), la.end(), x) == la.end()) say("          + %s", x.c_str());
    }
    auto show = [&](char mark, const std::string& l) {
        std::string path, head, body;
        if (!fileLine(l, path, head, body)) {
            say("      %c %s", mark, l.c_str());
            return;
        }
        if (std::find(changed.begin(), changed.end(), path) != changed.end()) return;
        say("      %c %s", mark, head.c_str());
        for (const std::string& x : splitLines(body)) say("          %c | %s", mark, x.c_str());
    };
    for (const std::string& l : onlyA) show('-', l);
    for (const std::string& l : onlyB) show('+', l);
    return onlyA.empty() && onlyB.empty();
}

// ---------------------------------------------------------------- results

std::map<std::string, std::string> g_results;
bool g_failed = false;

void result(const std::string& step, const std::string& value) {
    g_results[step] = value;
    if (value == "failed") g_failed = true;
}

void writeResults(const std::string& path) {
    static const char* order[] = {"signin", "channel", "tunnel", "esp", "ping", "teardown", "signout", "restore"};
    std::string line;
    for (const char* k : order) {
        auto it = g_results.find(k);
        line += std::string(line.empty() ? "" : " ") + k + "=" + (it == g_results.end() ? "n/a" : it->second);
    }
    say("\nRESULT %s", line.c_str());
    if (path.empty()) return;
    FILE* f = fopen(path.c_str(), "we");
    if (f) {
        fprintf(f, "%s\n", line.c_str());
        fclose(f);
    }
}

[[maybe_unused]] bool passed(const std::string& step) {
    auto it = g_results.find(step);
    return it != g_results.end() && it->second == "ok";
}

// A stage whose pieces this tree does not build.
[[maybe_unused]] void notYet(int n, const char* title, const char* why) {
    stage(n, title);
    say("    not available yet: %s", why);
}

// A stage left out because an earlier one failed.
[[maybe_unused]] void skipped(int n, const char* step, const char* title, const char* why) {
    stage(n, title);
    say("    skipped: %s", why);
    result(step, "skipped");
}

#ifdef KYVEL_DEMO_SIGNIN
// The cookie names of a session cookie string, each value shown as "****".
std::string maskedCookies(const std::string& cookies) {
    std::string out;
    size_t pos = 0;
    while (pos < cookies.size()) {
        size_t end = cookies.find("; ", pos);
        if (end == std::string::npos) end = cookies.size();
        std::string item = cookies.substr(pos, end - pos);
        pos = end + 2;
        size_t eq = item.find('=');
        std::string name = item.substr(0, eq);
        if (name == "path" || name == "expires" || name == "secure" || name == "domain" || name.empty()) continue;
        out += (out.empty() ? "" : "; ") + name + "=" + QSLOG_SECRET;
    }
    return out;
}

bool hasCookie(const std::string& cookies, const std::string& name) {
    return cookies.compare(0, name.size() + 1, name + "=") == 0 ||
           cookies.find("; " + name + "=") != std::string::npos;
}
#endif

#ifdef KYVEL_DEMO_TUNNEL
const char* cipherName(int id) {
    switch (id) {
    case 2: return "AES128";
    case 5: return "AES256";
    default: return "?";
    }
}
const char* hmacName(int id) {
    switch (id) {
    case 1: return "HMAC-MD5";
    case 2: return "HMAC-SHA1";
    case 3: return "HMAC-SHA256";
    default: return "?";
    }
}
const char* comprName(int id) {
    switch (id) {
    case 0: return "none";
    case 1: return "LZO";
    case 2: return "deflate";
    default: return "?";
    }
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v) s += (s.empty() ? "" : ", ") + x;
    return s.empty() ? "-" : s;
}

bool resolve(const std::string& host, sockaddr_in& out) {
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), "443", &hints, &res) != 0 || !res) return false;
    memcpy(&out, res->ai_addr, sizeof(out));
    freeaddrinfo(res);
    return true;
}

// The ping's count of received replies, -1 when its summary is missing.
int pingReceived(const std::string& out) {
    size_t p = out.find(" received");
    if (p == std::string::npos) return -1;
    size_t s = out.rfind(", ", p);
    s = (s == std::string::npos || s > p) ? 0 : s + 2;
    return atoi(out.c_str() + s);
}
#endif

struct Options {
    std::string gateway, user, realm = "Users", ping, mode = "ssl", log, result;
    bool verbose = false;
};

void usage() {
    fprintf(stderr,
            "usage: kyvel_demo --gateway HOST --user USER [--realm REALM] [--ping ADDR]\n"
            "                  [--mode ssl|esp] [--log FILE] [--result FILE] [--verbose]\n"
            "The password is read from standard input.\n");
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    static const option longopts[] = {
        {"gateway", required_argument, nullptr, 'g'}, {"user", required_argument, nullptr, 'u'},
        {"realm", required_argument, nullptr, 'r'},   {"ping", required_argument, nullptr, 'p'},
        {"mode", required_argument, nullptr, 'm'},    {"log", required_argument, nullptr, 'l'},
        {"result", required_argument, nullptr, 'R'},  {"lab-script", required_argument, nullptr, 'L'},
        {"verbose", no_argument, nullptr, 'v'},       {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "g:u:r:p:m:l:R:L:v", longopts, nullptr)) != -1) {
        switch (c) {
        case 'g': o.gateway = optarg; break;
        case 'u': o.user = optarg; break;
        case 'r': o.realm = optarg; break;
        case 'p': o.ping = optarg; break;
        case 'm': o.mode = optarg; break;
        case 'l': o.log = optarg; break;
        case 'R': o.result = optarg; break;
        case 'L': g_labScript = optarg; break;
        case 'v': o.verbose = true; break;
        default: usage(); return 2;
        }
    }
    if (o.gateway.empty() || o.user.empty() || (o.mode != "ssl" && o.mode != "esp")) {
        usage();
        return 2;
    }
    // Names that go into a URL and into /etc/hosts: host-name characters only.
    for (char ch : o.gateway) {
        if (!isalnum((unsigned char)ch) && ch != '-' && ch != '.') {
            fprintf(stderr, "kyvel_demo: bad gateway name\n");
            return 2;
        }
    }
    std::string password;
    {
        char line[1024];
        if (fgets(line, sizeof(line), stdin)) password = line;
        while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
        memset(line, 0, sizeof(line));
    }
    openLog(o.log, o.verbose);
    QsIoDispatcher loop;
    g_loop = &loop;
    Ticker ticker;

    say("kyvel demo driver: gateway %s, user %s, realm %s, %s mode", o.gateway.c_str(), o.user.c_str(),
        o.realm.c_str(), o.mode == "esp" ? "ESP" : "SSL");

    Snapshot before = snapshot();
    if (!before.ok) {
        say("cannot take the lab's snapshot (%s _snap)", g_labScript.c_str());
        result("restore", "failed");
        writeResults(o.result);
        return 1;
    }
    say("client host state recorded (%zu lines: routes, resolv.conf, hosts, ip6tables, tun devices, IPv6)",
        before.lines.size());

#ifdef KYVEL_DEMO_SIGNIN
    stage(1, "sign-in through the gateway's web pages (gateway client QSClient)");
    std::string url = "https://" + o.gateway + "/";
    QSClient client(url.c_str(), 0u, false);
    say("    %s as %s, realm %s", url.c_str(), o.user.c_str(), o.realm.c_str());
    int rc = client.authenticate(o.user.c_str(), password.c_str(), o.realm.c_str(), nullptr, false);
    std::fill(password.begin(), password.end(), '\0');
    std::string cookies = client.getCookies();
    bool signedIn = rc == QSCLIENT_E_SUCCESS && hasCookie(cookies, "QSID");
    if (rc != QSCLIENT_E_SUCCESS) {
        say("    FAILED: %s (%d)", QSClient::getErrorString(rc), rc);
        result("signin", "failed");
    } else if (!signedIn) {
        say("    FAILED: signed in, but the gateway gave no QSID cookie");
        result("signin", "failed");
    } else {
        say("    ok: signed in; session cookie obtained: %s", maskedCookies(cookies).c_str());
        result("signin", "ok");
    }
#else
    notYet(1, "sign-in through the gateway's web pages", "not built in this tree: the gateway client (xplatform/qsclient/QSClient.h)");
    [[maybe_unused]] bool signedIn = false;
    [[maybe_unused]] std::string cookies;
    std::fill(password.begin(), password.end(), '\0');
#endif

#ifdef KYVEL_DEMO_TUNNEL
    demo::DemoSession session;
    bool tunnelUp = false;
    bool channelTried = false;
    if (!signedIn) {
        skipped(2, "channel", "tunnel channel", "needs the session cookie of a sign-in");
    } else {
        channelTried = true;
        stage(2, "tunnel channel: service 4 over TLS (channel library zrp)");
        sockaddr_in gw;
        memset(&gw, 0, sizeof(gw));
        if (!resolve(o.gateway, gw)) {
            say("    FAILED: cannot resolve %s", o.gateway.c_str());
            result("channel", "failed");
        } else {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &gw.sin_addr, text, sizeof(text));
            if (o.mode == "ssl") session.setSslOnlyMode(true);
            bool started = session.connect(gw, o.gateway, cookies);
            if (started)
                say("    %s is %s; host route to it added; opening the channel on port 443", o.gateway.c_str(), text);
            bool open = started && pumpUntil([&] {
                return session.channelOpened() || session.state() == demo::DemoSession::kFailed;
            }, 60000);
            if (open && session.channelOpened()) {
                say("    ok: channel open (local address %s), tun device %s opened, IPv6 off on it",
                    session.localAddr().c_str(), session.tunName().c_str());
                result("channel", "ok");
            } else {
                say("    FAILED: %s", session.error().empty() ? "no channel within 60 s" : session.error().c_str());
                result("channel", "failed");
            }
        }
    }
    cookies.assign(cookies.size(), '\0');

    if (passed("channel")) {
        stage(3, "client tunnel: the gateway's configuration, applied to the host");
        bool up = pumpUntil([&] { return session.state() != demo::DemoSession::kAwaitingConfig; }, 30000) &&
                  session.state() == demo::DemoSession::kUp;
        const demo::ConfigSummary& cfg = session.config();
        if (!up) {
            say("    FAILED: %s",
                session.error().empty() ? "no configuration within 30 s" : session.error().c_str());
            result("tunnel", "failed");
        } else {
            tunnelUp = true;
            say("    configuration: address %s netmask %s, gateway %s, MTU %u", cfg.addr.c_str(), cfg.mask.c_str(),
                cfg.gw.c_str(), cfg.mtu);
            say("                   DNS %s, suffix %s; routes %s; exclude routes %s%s", joined(cfg.dns).c_str(),
                cfg.suffix.empty() ? "-" : cfg.suffix.c_str(), joined(cfg.routes).c_str(),
                joined(cfg.excludes).c_str(), cfg.fullTunnel ? " (full tunnel)" : "");
            say("                   ESP %s", cfg.espOffered ? "offered" : "not offered");
            say("    ok: %s configured, routes added, resolv.conf and hosts changed", session.tunName().c_str());
            result("tunnel", "ok");
        }
        if (tunnelUp && o.mode == "esp") {
            bool esp = pumpUntil([&] { return session.isInEspMode() || session.state() != demo::DemoSession::kUp; },
                                 20000) &&
                       session.isInEspMode();
            if (esp) {
                const IpsecSaParams& p = session.getIpsecSaParams();
                say("    ok: switched to ESP over UDP to port %u (%s, %s, compression %s)",
                    unsigned(ntohs(p.outerRemotePort)), cipherName(p.encrType), hmacName(p.authType),
                    comprName(p.comprType));
                result("esp", "ok");
            } else {
                say("    FAILED: no switch to ESP mode within 20 s%s%s", session.error().empty() ? "" : ": ",
                    session.error().c_str());
                result("esp", "failed");
            }
        } else if (tunnelUp) {
            say("    SSL mode (the client declines ESP): packets travel as data messages inside the channel");
        }
        if (tunnelUp) {
            Snapshot during = snapshot();
            say("    host changes while the tunnel is up (lab snapshot, against before):");
            if (during.ok) showDiff(before, during);
        }
    } else {
        skipped(3, "tunnel", "client tunnel", "needs an open tunnel channel");
    }

    if (!o.ping.empty() && tunnelUp && session.state() == demo::DemoSession::kUp) {
        stage(4, ("ping " + o.ping + " through the tunnel (/bin/ping through the external-command runner)").c_str());
        const AdapterBase* ad = session.adapter();
        uint32_t sent0 = ad->sentPkts(), recv0 = ad->recvPkts();
        std::string out;
        int st = runProgram({"/bin/ping", "-n", "-c", "3", "-i", "0.5", "-W", "3", o.ping}, &out, 30000);
        indent(out);
        int got = pingReceived(out);
        say("    tun device: %u packets read into the tunnel, %u written back", ad->sentPkts() - sent0,
            ad->recvPkts() - recv0);
        if (st == 0 && got == 3) {
            say("    ok: 3 of 3 echo replies from %s", o.ping.c_str());
            result("ping", "ok");
        } else {
            say("    FAILED: %d of 3 echo replies (ping status %d)%s%s", got < 0 ? 0 : got, st,
                session.error().empty() ? "" : "; ", session.error().c_str());
            result("ping", "failed");
        }
    } else if (!o.ping.empty()) {
        skipped(4, "ping", "ping through the tunnel", "needs a tunnel that is up");
    }

    if (channelTried) {
        stage(5, "teardown: tun device, route monitor, DNS and hosts, channel, routes");
        if (!session.error().empty() && session.state() != demo::DemoSession::kUp)
            say("    (the tunnel ended early: %s)", session.error().c_str());
        session.disconnect("demo done");
        if (pumpUntil([&] { return session.state() == demo::DemoSession::kClosed; }, 30000)) {
            say("    ok: channel closed, session handle torn down, routes restored");
            result("teardown", "ok");
        } else {
            say("    FAILED: the channel library did not finish its teardown within 30 s");
            result("teardown", "failed");
        }
    }
#else
    notYet(2, "tunnel channel", "not built in this tree: " KYVEL_DEMO_TUNNEL_MISSING);
    notYet(3, "client tunnel", "needs the tunnel channel");
    if (!o.ping.empty()) notYet(4, "ping through the tunnel", "needs the tunnel");
#endif

#ifdef KYVEL_DEMO_SIGNIN
    if (signedIn) {
        stage(6, "sign-out at the gateway");
        char location[1024];
        if (client.logoutOXASession(location, int(sizeof(location)))) {
            say("    ok: the gateway ended the session");
            result("signout", "ok");
        } else {
            say("    FAILED: the sign-out was not answered");
            result("signout", "failed");
        }
    }
#endif

    stage(7, "client host state after everything (lab snapshot)");
    Snapshot after = snapshot();
    if (!after.ok) {
        say("    FAILED: no snapshot");
        result("restore", "failed");
    } else if (showDiff(before, after)) {
        say("    ok: routes, resolv.conf, hosts, ip6tables, tun devices and IPv6 settings exactly as before");
        result("restore", "ok");
    } else {
        say("    FAILED: the lines above differ from before");
        result("restore", "failed");
    }

    writeResults(o.result);
    {
        std::lock_guard<std::mutex> g(g_sink.lock);
        if (g_sink.file) fclose(g_sink.file);
        g_sink.file = nullptr;
    }
    return g_failed ? 1 : 0;
}
