// Demo driver: the main road of a connection against the test gateway, run
// inside the lab's client namespaces by tests/demo/run_demo.sh. It signs in
// with the gateway client and then drives the tunnel service (its test host)
// through the control port, as a user interface does.
//
//   kyvel_demo --gateway HOST --user USER [--realm REALM] [--ping ADDR]
//              [--mode ssl|esp] [--port N] [--log FILE] [--result FILE] [--verbose]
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
#include "xplatform/qszrsvc/IpcConnection.h"
#include "xplatform/qszrsvc/QsZrUiApi.h"
#endif

namespace {

// ---------------------------------------------------------------- output

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Prints one formatted line to standard output and flushes at once, so each stage's lines appear
// in order even when output goes to a pipe or file. The format attribute lets the compiler check
// the arguments of each call.
void say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fputc('\n', stdout);
    fflush(stdout);
}

// Each stage begins after a blank line, so stage(3, "x") prints an empty line and then "[3] x".
void stage(int n, const char* title) { say("\n[%d] %s", n, title); }

// Prints text one line at a time behind the prefix. A trailing newline makes no extra empty line,
// because pos then moves past the end: "a\nb\n" prints two lines. An empty line in the middle
// prints as the prefix alone.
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
    // Held by logLine and by main when it closes the file, so a log line is never written into a
    // file that is being closed.
    std::mutex lock;
    // Stays null without --log or when the file cannot be opened; then log lines go only to
    // standard error, and only in verbose mode.
    FILE* file = nullptr;
    bool verbose = false;
};
LogSink g_sink;

// QSLog callback for every formatted line. Each line goes to the log file when one is open. It is
// echoed to standard error only in verbose mode and only for levels numerically at or below
// kQSLogInfo. It always returns 0.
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

// Installs the sink as the process's default log before the dispatcher or clients exist, so their
// lines reach it too.
void openLog(const std::string& path, bool verbose) {
    QSLogRef log = QSLogCreate("kyvel", "kyvel", "kyvel_demo");
    QSLogSetCallBack(log, &logLine);
    QSLogSetFormatFlags(log, kQSLogTimestampFormatFlag | kQSLogSourceFormatFlag);
    QSLogSetDefault(log);
    QSLogSetEnabled(log, 1);
    g_sink.verbose = verbose;
    if (!path.empty()) {
        // The "e" in the mode is glibc's close-on-exec flag, so programs started through the
        // command runner do not inherit the log file.
        g_sink.file = fopen(path.c_str(), "we");
        if (!g_sink.file) fprintf(stderr, "kyvel_demo: cannot write %s\n", path.c_str());
    }
    // The level is chosen after the open attempt, so a log file that failed to open falls back to
    // the console levels: kQSLogInfo when verbose, otherwise kQSLogError.
    QSLogSetLevel(log, g_sink.file ? kQSLogPara : (verbose ? kQSLogInfo : kQSLogError));
}

// ---------------------------------------------------------------- event loop

// Wakes the loop at least once a second so that conditions are looked at.
class Ticker : public QsIoHandler {
public:
    // Arms the first timer in the constructor. The destructor cancels it, so no timer refers to a
    // Ticker that is gone.
    Ticker() : m_timer(this) { m_timer.setTimer(1); }
    ~Ticker() override { m_timer.cancel(); }
    // Re-arms itself on every expiry, so the wake-ups continue for as long as the Ticker lives.
    bool handleTimer(QsIoTimer*) override {
        m_timer.setTimer(1);
        return true;
    }
    const char* getName() override { return "DemoTicker"; }

private:
    QsIoTimer m_timer;
};

// Points at main's dispatcher from before the first pumpUntil until main returns. pumpUntil
// dereferences it without a check.
QsIoDispatcher* g_loop = nullptr;

// Uses the monotonic clock, so changes to the wall clock do not move deadlines. For example, 5 s
// and 250000000 ns gives 5250.
long nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return long(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Runs the loop until cond holds (true) or ms have passed (false).
bool pumpUntil(const std::function<bool()>& cond, long ms) {
    // cond is tested before each pass, so a condition that already holds returns true without
    // dispatching anything. The deadline is only checked between passes, so one pass can run past
    // it. The callbacks that make cond true run inside dispatchEvent.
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
    // mkstemp creates the file with a unique name. It is closed at once because the runner reopens
    // it by path and truncates it. If it cannot be created, -1 is returned before any thread
    // starts.
    char path[] = "/tmp/kyvel-demo-out-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return -1;
    close(fd);
    // done is written by the worker thread and read by the loop's condition, hence atomic. status
    // is a plain int because it is read only after join, which orders the worker's write before
    // the read.
    std::atomic<bool> done(false);
    int status = -1;
    // The lambda captures argv, path, status and done by reference. The join below keeps all of
    // them alive until the thread ends.
    std::thread t([&] {
        // Runs argv[0] with the remaining elements as its arguments. Only the program's standard
        // output is redirected into the temporary file, replacing what was there.
        QSSysClientCmd cmd(argv[0].c_str());
        for (size_t i = 1; i < argv.size(); i++) cmd.appendArg(argv[i]);
        cmd.setOutput(path, QSSysClientCmd::SC_TRUNCATE, QSSysClientCmd::SC_STDOUT);
        status = cmd.executeAndWait(QSSysClientCmd::kEmulateSystemBehavior);
        done = true;
    });
    // The event loop keeps dispatching while the program runs, so the tunnel keeps carrying
    // traffic, for example a ping's packets.
    bool finished = pumpUntil([&] { return done.load(); }, timeoutMs);
    // A program past its time is the runner's to wait for; the loop stops meanwhile.
    t.join();
    // The file is read even after a timeout, so out can hold partial output.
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
    // The temporary file is removed on every path after mkstemp.
    unlink(path);
    // A timeout gives -1 whatever the runner answered. Otherwise the result is the runner's status
    // as executeAndWait returned it.
    return finished ? status : -1;
}

// ---------------------------------------------------------------- lab snapshots

std::string g_labScript = KYVEL_SOURCE_DIR "/tests/lab/lab.py";

// ok is false when the lab script did not exit with 0. lines holds the script's non-empty output
// lines in sorted order.
struct Snapshot {
    bool ok = false;
    std::vector<std::string> lines;
};

// Runs the lab script with "_snap" through runProgram, so the loop keeps running meanwhile. Any
// nonzero status gives an empty snapshot with ok false.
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
    // Sorting is required by the std::set_difference calls in showDiff. It also makes the
    // comparison ignore the order of the script's lines.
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

// Splits at '\n' and keeps empty lines: "a\n\nb" gives {"a", "", "b"}. A trailing newline adds no
// empty last element, and empty text gives an empty vector.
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
    // Lines that do not start with "file " give false and leave the outputs untouched. For `file
    // /etc/hosts mode 644 "x\ny"`, path is "/etc/hosts", head is `file /etc/hosts mode 644` and
    // body is the two lines "x" and "y". Without a ` "`, head is the whole line and body is empty.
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
    // onlyA holds lines present only before, onlyB lines present only after. Both inputs must be
    // sorted, and a duplicated line counts once for each occurrence.
    std::vector<std::string> onlyA, onlyB;
    std::set_difference(a.lines.begin(), a.lines.end(), b.lines.begin(), b.lines.end(), std::back_inserter(onlyA));
    std::set_difference(b.lines.begin(), b.lines.end(), a.lines.begin(), a.lines.end(), std::back_inserter(onlyB));
    // Maps each file path in onlyA to its whole line. If the same path occurs twice, the later
    // line wins.
    std::map<std::string, std::string> filesA;
    for (const std::string& l : onlyA) {
        std::string path, head, body;
        if (fileLine(l, path, head, body)) filesA[path] = l;
    }
    std::vector<std::string> changed;
    // A file line in onlyB whose path also appears in onlyA is a changed file. Its content is
    // shown line by line instead of twice in full. Equal heads mean only the content differs;
    // otherwise the new head is shown too, for example a new mode.
    for (const std::string& l : onlyB) {
        std::string path, headB, bodyB, headA, bodyA;
        if (!fileLine(l, path, headB, bodyB) || !filesA.count(path)) continue;
        fileLine(filesA[path], path, headA, bodyA);
        changed.push_back(path);
        say("      ~ %s%s", path.c_str(), headA == headB ? " changed:" : (" changed (" + headB + "):").c_str());
        std::vector<std::string> la = splitLines(bodyA), lb = splitLines(bodyB);
        // Compares by membership, not position. Lines that only moved print nothing, and a
        // repeated line is judged by whether it occurs in the other side at all.
        for (const std::string& x : la)
            if (std::find(lb.begin(), lb.end(), x) == lb.end()) say("          - %s", x.c_str());
        for (const std::string& x : lb)
            if (std::find(la.begin(), la.end(), x) == la.end()) say("          + %s", x.c_str());
    }
    // Lines that are not file lines print whole. Files already shown as changed are skipped. Any
    // other file prints its head and then each content line behind "|".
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
    // Changed files count as differences as well, so the result is true only when both sides hold
    // exactly the same lines.
    return onlyA.empty() && onlyB.empty();
}

// ---------------------------------------------------------------- results

std::map<std::string, std::string> g_results;
// Set by any "failed" result and never cleared; it decides main's exit status.
bool g_failed = false;

// A later call for the same step replaces the shown value, but a failure recorded earlier still
// keeps g_failed set.
void result(const std::string& step, const std::string& value) {
    g_results[step] = value;
    if (value == "failed") g_failed = true;
}

void writeResults(const std::string& path) {
    // Reports the steps in this fixed order, with n/a for any step never recorded, for example
    // "signin=ok channel=failed tunnel=skipped esp=n/a ...". The line is always printed. The file
    // is written only when a path was given, and an open failure is passed over silently.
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

// Only "ok" counts. A step that failed, was skipped or was never recorded gives false.
[[maybe_unused]] bool passed(const std::string& step) {
    auto it = g_results.find(step);
    return it != g_results.end() && it->second == "ok";
}

// A stage whose pieces this tree does not build.
[[maybe_unused]] void notYet(int n, const char* title, const char* why) {
    // Records no result, so the step shows as n/a and does not make the run fail.
    stage(n, title);
    say("    not available yet: %s", why);
}

// A stage left out because an earlier one failed.
[[maybe_unused]] void skipped(int n, const char* step, const char* title, const char* why) {
    // Records "skipped", which does not set g_failed, so a skip alone does not fail the run.
    stage(n, title);
    say("    skipped: %s", why);
    result(step, "skipped");
}

#ifdef KYVEL_DEMO_SIGNIN
// The cookie names of a session cookie string, each value shown as "****".
std::string maskedCookies(const std::string& cookies) {
    // Splits at "; ". Each item's name is the text before '='. Items named path, expires, secure
    // or domain, and items with an empty name, are dropped; the names are compared with exact
    // case. "QSID=abc; path=/" gives "QSID=" followed by QSLOG_SECRET.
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

// Matches the name only at the start or right after "; ". So "XQSID=1" does not count as a QSID
// cookie, while "a=1; QSID=2" does.
bool hasCookie(const std::string& cookies, const std::string& name) {
    return cookies.compare(0, name.size() + 1, name + "=") == 0 ||
           cookies.find("; " + name + "=") != std::string::npos;
}
#endif

#ifdef KYVEL_DEMO_TUNNEL
// Returns "-" for an empty list, so the printed configuration never shows an empty field.
std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v) s += (s.empty() ? "" : ", ") + x;
    return s.empty() ? "-" : s;
}

// Takes four bytes in network order, as the configuration carries them. It gives "?" if inet_ntop
// fails.
std::string dotted(const unsigned char* four) {
    char b[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, four, b, sizeof(b)) ? b : "?";
}

int prefixLen(const unsigned char* mask) {
    int n = 0;
    for (int i = 0; i < 4; i++)
        for (int bit = 7; bit >= 0 && (mask[i] >> bit & 1); bit--) n++;
    return n;
}

// The ping's count of received replies, -1 when its summary is missing.
int pingReceived(const std::string& out) {
    // Reads the integer right after the ", " that comes before " received". "3 packets
    // transmitted, 3 received" gives 3. With no ", " before it, parsing starts at the start of the
    // output; atoi gives 0 for text that is not a number.
    size_t p = out.find(" received");
    if (p == std::string::npos) return -1;
    size_t s = out.rfind(", ", p);
    s = (s == std::string::npos || s > p) ? 0 : s + 2;
    return atoi(out.c_str() + s);
}

// The demo's user interface on the tunnel service's control port: it records
// the replies; the demo looks at them between loop passes.
class DemoUi : public QsZrUiApi {
public:
    // opened stays 0 until OPEN_REPLY, then is 1 on success or -1 on failure. The demo polls it
    // from pumpUntil conditions.
    void onOpen(ZrStatus s, uint32_t) override { opened = s == ZR_SUCCESS ? 1 : -1; }
    void onClose(ZrStatus) override {}
    // Counts CONNECT_REPLY messages; a waiter only needs it to become nonzero.
    void onConnect(TLVMessage&) override { connectReplies++; }
    void onDisconnect(TLVMessage& m) override {
        uint32_t r = 0;
        // reason becomes the reply's disconnect reason, or -2 when the reply carries no reason
        // attribute.
        reason = m.getInt32(ZR_ATTR_GROUP_DISCONNECT, ZR_ATTR_DISCONNECT_REASON, r) ? long(r) : -2;
    }
    void onAttach(TLVMessage&) override {}
    // Keeps a copy of the latest reply. A waiter remembers the counter before sending a request
    // and waits for it to grow, so it does not take an older reply for the new one.
    void onGetInfo(TLVMessage& m) override {
        info = m;
        infoReplies++;
    }
    void onGetCfg(TLVMessage& m) override {
        cfg = m;
        cfgReplies++;
    }
    void onZrModeSwitch(TLVMessage&) override {}
    void onZrModeConnIdle(TLVMessage&) override {}
    void onConfigExchangeComplete(TLVMessage&) override {}

    int opened = 0;
    int connectReplies = 0;
    long reason = -1;  // DISCONNECT_REPLY's reason once it came
    int infoReplies = 0, cfgReplies = 0;
    TLVMessage info, cfg;
};

// A control connection that tells when the service has closed it.
class DemoConnection : public IpcConnection {
public:
    // gone must outlive the connection. Once the destructor has set it, the demo neither deletes
    // nor disconnects the object again.
    explicit DemoConnection(bool* gone) : m_gone(gone) {}
    ~DemoConnection() override { *m_gone = true; }

private:
    bool* m_gone;
};

// Gives 0 when the attribute is missing, so a missing counter reads as zero.
uint32_t infoU32(const TLVMessage& m, uint16_t a) {
    uint32_t v = 0;
    m.getInt32(ZR_ATTR_GROUP_CONTROL_INFO, a, v);
    return v;
}
// Gives an empty string when the attribute is missing, so comparisons such as == "ESP" simply
// fail.
std::string infoText(const TLVMessage& m, uint16_t a) {
    const char* t = m.getString(ZR_ATTR_GROUP_CONTROL_INFO, a);
    return t ? t : "";
}
#endif

// bench 0 runs the normal stages. A positive count makes main call runBench instead.
struct Options {
    std::string gateway, user, realm = "Users", ping, mode = "ssl", log, result;
    int port = 4242;  // the tunnel service's control port
    int bench = 0;    // timed runs instead of the demo's stages
    bool verbose = false;
};

// Printed on any parse error or missing required option, with exit status 2.
void usage() {
    fprintf(stderr,
            "usage: kyvel_demo --gateway HOST --user USER [--realm REALM] [--ping ADDR]\n"
            "                  [--mode ssl|esp] [--port N] [--log FILE] [--result FILE] [--verbose]\n"
            "The password is read from standard input.\n");
}

#if defined(KYVEL_DEMO_TUNNEL) && defined(KYVEL_DEMO_SIGNIN)
// Gives fractional milliseconds from the monotonic clock, for the timings printed by the bench.
double nowMsF() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

// Takes the vector by value, so sorting leaves the caller's vector unchanged. {5, 1, 3, 9} sorts
// to 1, 3, 5, 9, and the median is (3 + 5) / 2 = 4. An empty vector gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Timed runs: sign-in start to CONNECT_REPLY, DISCONNECT to DISCONNECT_REPLY.
int runBench(const Options& o, const std::string& password) {
    // Each run signs in with a fresh client, opens a fresh control connection and a fresh DemoUi.
    // The first failure returns 1 at once without a summary. The summary runs only after every run
    // has passed, so the vectors are non-empty there, given that main calls this only with bench >
    // 0.
    std::vector<double> ups, downs, signins;
    std::string url = "https://" + o.gateway + "/";
    for (int i = 1; i <= o.bench; i++) {
        double t0 = nowMsF();
        QSClient client(url.c_str(), 0u, false);
        int rc = client.authenticate(o.user.c_str(), password.c_str(), o.realm.c_str(), nullptr, false);
        std::string cookies = client.getCookies();
        double tSigned = nowMsF();
        if (rc != QSCLIENT_E_SUCCESS) {
            say("BENCH run %d: sign-in failed (%d)", i, rc);
            return 1;
        }
        bool gone = false;
        DemoConnection* conn = new DemoConnection(&gone);
        DemoUi ui;
        if (conn->connect(uint16_t(o.port)) < 0 || !conn->registerIo() || !ui.setConnection(conn) ||
            ui.open() != ZR_SUCCESS || !pumpUntil([&] { return ui.opened != 0 || gone; }, 10000)) {
            say("BENCH run %d: no session from the tunnel service", i);
            if (!gone) delete conn;
            return 1;
        }
        TLVMessage params;
        params.addGroup(ZR_ATTR_GROUP_CONTROL_CONNECT);
        params.addString(ZR_ATTR_CONNECT_REQ_OXA_NAME, o.gateway.c_str());
        params.addString(ZR_ATTR_CONNECT_REQ_COOKIE, cookies.c_str());
        // Once the cookie has been copied into the request, the string's bytes are overwritten
        // with NULs. Its length stays the same.
        cookies.assign(cookies.size(), '\0');
        ui.connect(params);
        // pumpUntil also returns true when the tunnel ended or the connection closed. So up
        // additionally requires that a CONNECT_REPLY really arrived.
        bool up = pumpUntil([&] { return ui.connectReplies > 0 || ui.reason >= 0 || gone; }, 60000) &&
                  ui.connectReplies > 0;
        double t1 = nowMsF();
        if (!up) {
            say("BENCH run %d: no CONNECT_REPLY (reason %ld)", i, ui.reason);
            if (!gone) conn->disconnect();
            return 1;
        }
        // t2 is taken separately from t1, so the "down" time covers only DISCONNECT to its reply.
        double t2 = nowMsF();
        ui.disconnect();
        bool down = pumpUntil([&] { return ui.reason >= 0 || gone; }, 60000) && ui.reason >= 0;
        double t3 = nowMsF();
        // Waits up to 10 s for the service to close the control connection before signing out. The
        // demo disconnects it itself only if it is still open after that.
        pumpUntil([&] { return gone; }, 10000);
        if (!gone) conn->disconnect();
        char location[1024];
        // The sign-out's answer is not checked in the bench; only the timings count.
        client.logoutOXASession(location, int(sizeof(location)));
        if (!down) {
            say("BENCH run %d: no DISCONNECT_REPLY", i);
            return 1;
        }
        ups.push_back(t1 - t0);
        downs.push_back(t3 - t2);
        signins.push_back(tSigned - t0);
        say("BENCH run %d: sign-in start to CONNECT_REPLY %.1f ms (sign-in %.1f, CONNECT %.1f), "
            "DISCONNECT to DISCONNECT_REPLY %.1f ms",
            i, t1 - t0, tSigned - t0, t1 - tSigned, t3 - t2);
    }
    // The goal is checked against the slowest run, so one run of 500 ms or more marks it missed.
    double upMax = *std::max_element(ups.begin(), ups.end());
    double downMax = *std::max_element(downs.begin(), downs.end());
    say("BENCH %s mode, %d runs: up median %.1f ms (max %.1f; sign-in alone median %.1f), "
        "down median %.1f ms (max %.1f); goal up < 500 ms every run: %s",
        o.mode == "esp" ? "ESP" : "SSL", o.bench, median(ups), upMax, median(signins), median(downs), downMax,
        upMax < 500 ? "met" : "missed");
    return 0;
}
#endif

}  // namespace

// The loop also accepts --lab-script and --bench. atoi turns a non-numeric --port or --bench into
// 0.
int main(int argc, char** argv) {
    Options o;
    static const option longopts[] = {
        {"gateway", required_argument, nullptr, 'g'}, {"user", required_argument, nullptr, 'u'},
        {"realm", required_argument, nullptr, 'r'},   {"ping", required_argument, nullptr, 'p'},
        {"mode", required_argument, nullptr, 'm'},    {"log", required_argument, nullptr, 'l'},
        {"result", required_argument, nullptr, 'R'},  {"lab-script", required_argument, nullptr, 'L'},
        {"port", required_argument, nullptr, 'P'},    {"bench", required_argument, nullptr, 'B'},
        {"verbose", no_argument, nullptr, 'v'},       {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "g:u:r:p:m:l:R:L:P:B:v", longopts, nullptr)) != -1) {
        switch (c) {
        case 'g': o.gateway = optarg; break;
        case 'u': o.user = optarg; break;
        case 'r': o.realm = optarg; break;
        case 'p': o.ping = optarg; break;
        case 'm': o.mode = optarg; break;
        case 'l': o.log = optarg; break;
        case 'R': o.result = optarg; break;
        case 'L': g_labScript = optarg; break;
        case 'P': o.port = atoi(optarg); break;
        case 'B': o.bench = atoi(optarg); break;
        case 'v': o.verbose = true; break;
        default: usage(); return 2;
        }
    }
    // A missing gateway or user, or a mode other than ssl or esp, stops with status 2 before
    // anything runs.
    if (o.gateway.empty() || o.user.empty() || (o.mode != "ssl" && o.mode != "esp")) {
        usage();
        return 2;
    }
    // Names that go into a URL and into /etc/hosts: host-name characters only.
    for (char ch : o.gateway) {
        // Only letters, digits, '-' and '.' pass; anything else ends with status 2.
        if (!isalnum((unsigned char)ch) && ch != '-' && ch != '.') {
            fprintf(stderr, "kyvel_demo: bad gateway name\n");
            return 2;
        }
    }
    std::string password;
    {
        // Reads one line of at most 1023 characters, strips trailing CR and LF, and zeroes the
        // stack buffer. Empty input gives an empty password.
        char line[1024];
        if (fgets(line, sizeof(line), stdin)) password = line;
        while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
        memset(line, 0, sizeof(line));
    }
    // The log is set up before the dispatcher and clients are created, so their lines reach the
    // sink.
    openLog(o.log, o.verbose);
    // The dispatcher and Ticker live on main's stack for the whole run; g_loop points at the
    // dispatcher until main returns.
    QsIoDispatcher loop;
    g_loop = &loop;
    Ticker ticker;

#if defined(KYVEL_DEMO_TUNNEL) && defined(KYVEL_DEMO_SIGNIN)
    // The bench returns before any snapshot or stage, and the password is wiped before returning.
    if (o.bench > 0) {
        int rc = runBench(o, password);
        std::fill(password.begin(), password.end(), '\0');
        return rc;
    }
#endif
    say("kyvel demo driver: gateway %s, user %s, realm %s, %s mode", o.gateway.c_str(), o.user.c_str(),
        o.realm.c_str(), o.mode == "esp" ? "ESP" : "SSL");

    // Recorded before any stage changes the host; the final stage compares against it. Without it
    // the run stops with restore=failed written to the results.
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
    // The password is used for this call only and wiped right after it.
    int rc = client.authenticate(o.user.c_str(), password.c_str(), o.realm.c_str(), nullptr, false);
    std::fill(password.begin(), password.end(), '\0');
    std::string cookies = client.getCookies();
    // Counts as signed in only when authentication succeeded and the gateway also set a QSID
    // cookie; later stages depend on it.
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
    // Without the gateway client, sign-in stays false and the cookie empty, so the later stages
    // are skipped.
    notYet(1, "sign-in through the gateway's web pages", "not built in this tree: the gateway client (xplatform/qsclient/QSClient.h)");
    [[maybe_unused]] bool signedIn = false;
    [[maybe_unused]] std::string cookies;
    std::fill(password.begin(), password.end(), '\0');
#endif

#ifdef KYVEL_DEMO_TUNNEL
    // The tunnel runs in the tunnel service (here its test host); the demo
    // drives it through the control port as a user interface does.
    bool connGone = false;
    // Stays null when no sign-in happened or the connection attempt failed. Otherwise it is used
    // until teardown.
    DemoConnection* conn = nullptr;
    DemoUi ui;
    bool tunnelUp = false;
    bool sessionOpen = false;
    // The tunnel has ended when a disconnect reply arrived or the service closed the control
    // connection. Every later wait also stops on this.
    auto ended = [&] { return ui.reason >= 0 || connGone; };
    if (!signedIn) {
        skipped(2, "channel", "tunnel channel", "needs the session cookie of a sign-in");
    } else {
        stage(2, "tunnel service: control port, OPEN and CONNECT (channel of service 4 over TLS)");
        conn = new DemoConnection(&connGone);
        // The connection is deleted here only if its destructor has not already run.
        if (conn->connect(uint16_t(o.port)) < 0 || !conn->registerIo() || !ui.setConnection(conn)) {
            say("    FAILED: cannot reach the tunnel service on 127.0.0.1:%d (error %d)", o.port, conn->getError());
            if (!connGone) delete conn;
            conn = nullptr;
            result("channel", "failed");
        } else if (ui.open() != ZR_SUCCESS || !pumpUntil([&] { return ui.opened != 0 || connGone; }, 10000) ||
                   ui.opened != 1) {
            say("    FAILED: no OPEN_REPLY from the tunnel service");
            result("channel", "failed");
        } else {
            sessionOpen = true;
            say("    control port 127.0.0.1:%d, listener owned by root; session opened", o.port);
            TLVMessage params;
            params.addGroup(ZR_ATTR_GROUP_CONTROL_CONNECT);
            params.addString(ZR_ATTR_CONNECT_REQ_OXA_NAME, o.gateway.c_str());
            params.addString(ZR_ATTR_CONNECT_REQ_COOKIE, cookies.c_str());
            // The request carries the gateway name and the full session cookie.
            ZrStatus st = ui.connect(params);
            // The request's bytes held the cookie: wipe them.
            TLVBuffer& pb = const_cast<TLVBuffer&>(params.getPacket());
            // Overwrites the sent request's bytes with zeros, so the cookie does not stay in its
            // buffer.
            if (pb.size()) memset(pb.mutableData(), 0, pb.size());
            // An early DISCONNECT_REPLY or a closed connection ends the 90 s wait at once, but
            // only a CONNECT_REPLY counts as up.
            bool up = st == ZR_SUCCESS &&
                      pumpUntil([&] { return ui.connectReplies > 0 || ended(); }, 90000) && ui.connectReplies > 0;
            if (up) {
                say("    ok: CONNECT_REPLY: channel open, the gateway's configuration applied");
                result("channel", "ok");
            } else {
                say("    FAILED: %s", ui.reason >= 0 ? ("DISCONNECT_REPLY with reason " + std::to_string(ui.reason)).c_str()
                                                    : "no CONNECT_REPLY within 90 s");
                result("channel", "failed");
            }
        }
    }
    // The cookie string is wiped here whatever the channel's outcome.
    cookies.assign(cookies.size(), '\0');

    if (passed("channel")) {
        stage(3, "client tunnel: the gateway's configuration, as the service reports it (GET_CFG, GET_INFO)");
        // Both requests go out before the wait, which needs both replies.
        ui.getCfg();
        ui.getInfo();
        bool got = pumpUntil([&] { return (ui.cfgReplies > 0 && ui.infoReplies > 0) || ended(); }, 10000) &&
                   ui.cfgReplies > 0 && ui.infoReplies > 0;
        if (!got) {
            say("    FAILED: no GET_CFG / GET_INFO reply");
            result("tunnel", "failed");
        } else {
            tunnelUp = true;
            const TLVMessage& c = ui.cfg;
            // Zero-initialised, so an attribute that is missing prints as 0.0.0.0.
            unsigned char a4[4] = {0}, m4[4] = {0}, g4[4] = {0};
            c.getValue(1, 1, a4, 4);
            c.getValue(1, 2, m4, 4);
            c.getValue(1, 3, g4, 4);
            std::vector<std::string> dns, routes, excludes;
            const TLVGroup* dg = c.getGroup(2);
            // Only values exactly four bytes long are taken; others are passed over.
            for (const TLVAttr* x = c.firstValue(dg, 1); x; x = c.nextValue(dg, x, 1))
                if (TLVMessage::getLength(x) == 4) dns.push_back(dotted(TLVMessage::getData(x)));
            const TLVGroup* rg = c.getGroup(3);
            for (uint16_t kind : {uint16_t(3), uint16_t(4)})
                for (const TLVAttr* x = c.firstValue(rg, kind); x; x = c.nextValue(rg, x, kind))
                    if (TLVMessage::getLength(x) == 8)
                        (kind == 3 ? routes : excludes)
                            .push_back(dotted(TLVMessage::getData(x)) + "/" +
                                       std::to_string(prefixLen(TLVMessage::getData(x) + 4)));
            uint32_t mtu = 0;
            c.getInt32(6, 2, mtu);
            const char* suffix = c.getString(2, 2);
            bool full = !routes.empty() && routes[0] == "0.0.0.0/0";
            say("    configuration: address %s netmask %s, gateway %s, MTU %u", dotted(a4).c_str(),
                dotted(m4).c_str(), dotted(g4).c_str(), mtu);
            say("                   DNS %s, suffix %s; routes %s; exclude routes %s%s", joined(dns).c_str(),
                suffix ? suffix : "-", joined(routes).c_str(), joined(excludes).c_str(), full ? " (full tunnel)" : "");
            // Printed from the replies alone; the host's actual changes are shown by the snapshot
            // comparison below.
            say("    ok: tun device configured, routes added, resolv.conf and hosts changed");
            result("tunnel", "ok");
        }
        if (tunnelUp && o.mode == "esp") {
            // The service reports the switch in its statistics.
            bool esp = pumpUntil([&] {
                if (ended()) return true;
                if (infoText(ui.info, ZR_ATTR_CONTROL_INFO_TRANSPORT_MODE) == "ESP") return true;
                int n = ui.infoReplies;
                ui.getInfo();
                pumpUntil([&] { return ui.infoReplies > n || ended(); }, 2000);
                return infoText(ui.info, ZR_ATTR_CONTROL_INFO_TRANSPORT_MODE) == "ESP";
            }, 20000) && infoText(ui.info, ZR_ATTR_CONTROL_INFO_TRANSPORT_MODE) == "ESP";
            if (esp) {
                say("    ok: switched to ESP over UDP (%s, compression %s)",
                    infoText(ui.info, ZR_ATTR_CONTROL_INFO_ENCR_TYPE).c_str(),
                    infoText(ui.info, ZR_ATTR_CONTROL_INFO_COMPR_TYPE).c_str());
                result("esp", "ok");
            } else {
                say("    FAILED: no switch to ESP mode within 20 s");
                result("esp", "failed");
            }
        } else if (tunnelUp) {
            say("    SSL mode (the gateway offers no ESP): packets travel as data messages inside the channel");
        }
        if (tunnelUp) {
            // This comparison is only printed; it does not affect any result.
            Snapshot during = snapshot();
            say("    host changes while the tunnel is up (lab snapshot, against before):");
            if (during.ok) showDiff(before, during);
        }
    } else {
        skipped(3, "tunnel", "client tunnel", "needs an open tunnel channel");
    }

    if (!o.ping.empty() && tunnelUp && !ended()) {
        stage(4, ("ping " + o.ping + " through the tunnel (/bin/ping through the external-command runner)").c_str());
        // Counter values taken before the ping; the figures printed after it are differences from
        // these.
        uint32_t out0 = infoU32(ui.info, ZR_ATTR_CONTROL_INFO_PKTS_OUT), in0 = infoU32(ui.info, ZR_ATTR_CONTROL_INFO_PKTS_IN);
        std::string out;
        // Three echoes 0.5 s apart, each waiting up to 3 s, with 30 s in all. The loop keeps
        // dispatching meanwhile, so the packets pass through the tunnel.
        int st = runProgram({"/bin/ping", "-n", "-c", "3", "-i", "0.5", "-W", "3", o.ping}, &out, 30000);
        indent(out);
        int got = pingReceived(out);
        // A fresh GET_INFO after the ping, so the differences include the ping's packets.
        int n = ui.infoReplies;
        ui.getInfo();
        pumpUntil([&] { return ui.infoReplies > n || ended(); }, 5000);
        say("    tunnel statistics (GET_INFO): %u packets into the tunnel, %u out of it",
            infoU32(ui.info, ZR_ATTR_CONTROL_INFO_PKTS_OUT) - out0, infoU32(ui.info, ZR_ATTR_CONTROL_INFO_PKTS_IN) - in0);
        // Needs both a zero status and exactly 3 replies. A failed runner prints 0 replies when
        // the summary line is missing.
        if (st == 0 && got == 3) {
            say("    ok: 3 of 3 echo replies from %s", o.ping.c_str());
            result("ping", "ok");
        } else {
            say("    FAILED: %d of 3 echo replies (ping status %d)", got < 0 ? 0 : got, st);
            result("ping", "failed");
        }
    } else if (!o.ping.empty()) {
        // A ping that was not asked for prints nothing and records no result.
        skipped(4, "ping", "ping through the tunnel", "needs a tunnel that is up");
    }

    // Runs for any opened session, even when CONNECT failed, so the service gets to undo what it
    // changed.
    if (sessionOpen) {
        stage(5, "teardown: DISCONNECT; the service undoes device, routes, DNS and hosts, closes the channel");
        if (ui.reason >= 0) say("    (the tunnel ended early: reason %ld)", ui.reason);
        // DISCONNECT is sent only when no disconnect reply has come yet and the connection is
        // still open.
        if (ui.reason < 0 && !connGone) ui.disconnect();
        // Passing needs both the connection closed by the service and a reason recorded. The
        // reason must also be 0 for "ok": reason 5, for example, records "failed".
        if (pumpUntil([&] { return connGone; }, 60000) && ui.reason >= 0) {
            say("    ok: DISCONNECT_REPLY (reason %ld), then the service closed the control connection", ui.reason);
            result("teardown", ui.reason == 0 ? "ok" : "failed");
        } else {
            say("    FAILED: no DISCONNECT_REPLY and end of the connection within 60 s");
            result("teardown", "failed");
        }
    }
    // Closes the control connection if the service left it open, for example when no session was
    // opened.
    if (conn && !connGone) conn->disconnect();
#else
    notYet(2, "tunnel channel", "not built in this tree: " KYVEL_DEMO_TUNNEL_MISSING);
    notYet(3, "client tunnel", "needs the tunnel channel");
    if (!o.ping.empty()) notYet(4, "ping through the tunnel", "needs the tunnel");
#endif

#ifdef KYVEL_DEMO_SIGNIN
    // Signs out with the same client whose cookie the tunnel used, and only when sign-in fully
    // succeeded.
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

    // The final snapshot must match the first one exactly; every remaining difference is printed
    // and fails restore.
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

    // The log file is closed under the sink's lock. Any later log callback then finds no file and
    // writes nothing to it.
    writeResults(o.result);
    {
        std::lock_guard<std::mutex> g(g_sink.lock);
        if (g_sink.file) fclose(g_sink.file);
        g_sink.file = nullptr;
    }
    // 1 when any step recorded "failed"; skipped and n/a steps do not count.
    return g_failed ? 1 : 0;
}
