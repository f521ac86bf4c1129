// The test gateway (tests/gateway) as a peer of the gateway client: started
// as a child process per scenario (many at once, since each takes a while to
// start), its CA trusted through the client, its request record read back.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/pki/TestPeers.h"
#include "xplatform/qsclient/QSClient.h"
#include "xplatform/qsxp/QSHash.h"
#include "xplatform/qsxp/QSList.h"
#include "xplatform/qsxp/QSLog.h"

namespace gwpeer {

using testpeers::Process;
using testpeers::ReadFile;
using testpeers::TempDir;

// --- a small JSON reader for the record lines -------------------------------------

struct Json {
    // The type says which field holds the value: b for Bool, n for Number, s for String, a for
    // Array, o for Object. An object keeps its pairs in reading order, including duplicate keys.
    enum Type { Null, Bool, Number, String, Array, Object } type = Null;
    bool b = false;
    double n = 0;
    std::string s;
    std::vector<Json> a;
    std::vector<std::pair<std::string, Json>> o;

    // Searches linearly and returns the first pair with this key. A missing key, or a value that
    // is not an object, gives a shared Null value. Chains such as rec["headers"].a therefore yield
    // an empty vector instead of failing.
    const Json& operator[](const std::string& key) const {
        static const Json none;
        for (const auto& kv : o)
            if (kv.first == key) return kv.second;
        return none;
    }
    // Empty for any non-string value, so a numeric "target" flattens to an empty string.
    std::string str() const { return type == String ? s : std::string(); }
    // A key that is present with the value null counts as absent, since parsing null leaves the
    // type Null.
    bool has(const std::string& key) const { return (*this)[key].type != Null; }
};

// A recursive-descent reader. m_t is a reference, so the text must outlive the reader; in Records
// the line outlives the one statement that uses it.
class JsonReader {
public:
    explicit JsonReader(const std::string& text) : m_t(text) {}
    // Succeeds only when exactly one value parses and nothing but whitespace follows it. For
    // example, "{} x" fails. On failure, out may be partly filled.
    bool Read(Json& out) {
        bool ok = Value(out);
        Skip();
        return ok && m_p == m_t.size();
    }

private:
    void Skip() {
        while (m_p < m_t.size() && strchr(" \t\r\n", m_t[m_p])) m_p++;
    }
    // Dispatches on the first non-space character. The literals are matched as prefixes, so
    // "truex" reads true and leaves "x" for the caller to reject.
    bool Value(Json& v) {
        Skip();
        if (m_p >= m_t.size()) return false;
        char c = m_t[m_p];
        if (c == '{') return Obj(v);
        if (c == '[') return Arr(v);
        if (c == '"') {
            v.type = Json::String;
            return Str(v.s);
        }
        if (m_t.compare(m_p, 4, "true") == 0) {
            v.type = Json::Bool;
            v.b = true;
            m_p += 4;
            return true;
        }
        if (m_t.compare(m_p, 5, "false") == 0) {
            v.type = Json::Bool;
            m_p += 5;
            return true;
        }
        // null consumes its text and leaves v as Null.
        if (m_t.compare(m_p, 4, "null") == 0) {
            m_p += 4;
            return true;
        }
        // strtod accepts more forms than JSON does, such as a leading '+'. The number fails only
        // when strtod consumes nothing.
        char* end = nullptr;
        v.n = strtod(m_t.c_str() + m_p, &end);
        if (end == m_t.c_str() + m_p) return false;
        v.type = Json::Number;
        m_p = size_t(end - m_t.c_str());
        return true;
    }
    // Entered at the opening quote; on success m_p ends just past the closing quote. Returns false
    // for an unterminated string or a trailing backslash.
    bool Str(std::string& out) {
        m_p++;
        while (m_p < m_t.size() && m_t[m_p] != '"') {
            char c = m_t[m_p++];
            if (c != '\\') {
                out += c;
                continue;
            }
            if (m_p >= m_t.size()) return false;
            char e = m_t[m_p++];
            switch (e) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                if (m_p + 4 > m_t.size()) return false;
                unsigned cp = unsigned(strtoul(m_t.substr(m_p, 4).c_str(), nullptr, 16));
                m_p += 4;
                // Enough for the test texts: one byte per code point below 256.
                if (cp < 0x80) {
                    out += char(cp);
                } else if (cp < 0x800) {
                    out += char(0xc0 | (cp >> 6));
                    out += char(0x80 | (cp & 0x3f));
                } else {
                    out += char(0xe0 | (cp >> 12));
                    out += char(0x80 | ((cp >> 6) & 0x3f));
                    out += char(0x80 | (cp & 0x3f));
                }
                break;
            }
            default: out += e;
            }
        }
        if (m_p >= m_t.size()) return false;
        m_p++;
        return true;
    }
    // "[]" is accepted. After each item only ',' or ']' may follow. "[1,]" fails because Value
    // then sees ']'.
    bool Arr(Json& v) {
        v.type = Json::Array;
        m_p++;
        Skip();
        if (m_p < m_t.size() && m_t[m_p] == ']') {
            m_p++;
            return true;
        }
        for (;;) {
            Json item;
            if (!Value(item)) return false;
            v.a.push_back(item);
            Skip();
            if (m_p >= m_t.size()) return false;
            if (m_t[m_p] == ',') {
                m_p++;
                continue;
            }
            if (m_t[m_p] == ']') {
                m_p++;
                return true;
            }
            return false;
        }
    }
    // Keys must be quoted strings. Every duplicate key is stored, and operator[] returns the
    // first.
    bool Obj(Json& v) {
        v.type = Json::Object;
        m_p++;
        Skip();
        if (m_p < m_t.size() && m_t[m_p] == '}') {
            m_p++;
            return true;
        }
        for (;;) {
            Skip();
            std::string key;
            if (m_p >= m_t.size() || m_t[m_p] != '"' || !Str(key)) return false;
            Skip();
            if (m_p >= m_t.size() || m_t[m_p] != ':') return false;
            m_p++;
            Json item;
            if (!Value(item)) return false;
            v.o.emplace_back(key, item);
            Skip();
            if (m_p >= m_t.size()) return false;
            if (m_t[m_p] == ',') {
                m_p++;
                continue;
            }
            if (m_t[m_p] == '}') {
                m_p++;
                return true;
            }
            return false;
        }
    }

    const std::string& m_t;
    // The read position in m_t. Every helper advances it past what it consumed.
    size_t m_p = 0;
};

// --- the gateway -----------------------------------------------------------------------

// The test PKI of the gateway, made once per test program.
class GatewayPki {
public:
    // A function-local static, so pki.py runs once, on the first call in the test program. Later
    // calls reuse its result.
    static const GatewayPki& Get() {
        static GatewayPki pki;
        return pki;
    }
    // The pki subfolder of the temporary folder, given to pki.py as its output folder.
    std::string dir() const { return m_dir.path() + "/pki"; }
    std::string ca() const { return dir() + "/ca.pem"; }
    std::string file(const std::string& name) const { return dir() + "/" + name; }
    bool ok() const { return m_ok; }

private:
    // ok stays false when the script cannot run or exits with non-zero status. Its output is read
    // but not kept.
    GatewayPki() {
        std::string out;
        m_ok = testpeers::Run({testpeers::kPython, testpeers::SourceDir() + "/tests/gateway/pki.py", dir()}, &out,
                              m_dir.path()) == 0;
    }
    TempDir m_dir;
    bool m_ok = false;
};

// Start only forks the process, so many gateways can be started before any Ready call. Ready then
// blocks until that gateway reports its port.
class Gateway {
public:
    // Starts the process; Ready() waits for it to listen.
    // extraArgs: further options (a later --certdir replaces the shared PKI).
    bool Start(const std::string& scenario, const std::vector<std::string>& sets = {},
               const std::vector<std::string>& extraArgs = {}) {
        // Port 0 leaves the choice of port to the gateway, which Ready reads back. The record and
        // upload paths lie in this gateway's own folder.
        std::vector<std::string> argv = {testpeers::kPython,
                                         testpeers::SourceDir() + "/tests/gateway/gateway.py",
                                         "--scenario",
                                         scenario,
                                         "--port",
                                         "0",
                                         "--certdir",
                                         GatewayPki::Get().dir(),
                                         "--record",
                                         m_dir.file("record"),
                                         "--upload-dir",
                                         m_dir.file("uploads")};
        // Each entry becomes its own "--set" option pair, in the given order.
        for (const std::string& s : sets) {
            argv.push_back("--set");
            argv.push_back(s);
        }
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        return m_proc.Start(argv, m_dir.file("out"), m_dir.file("err"));
    }
    // Returns at once once the port is known. Otherwise it waits up to 60 s for a stdout line
    // starting "PORT ", and fails early if the process ends. For example, "PORT 43211" gives
    // 43211.
    bool Ready() {
        if (m_port > 0) return true;
        std::string line;
        if (!m_proc.WaitForLine("PORT ", &line, 60000)) return false;
        m_port = atoi(line.c_str() + 5);
        return m_port > 0;
    }
    int port() const { return m_port; }
    // Uses m_port as it stands, which is 0 before Ready has succeeded.
    std::string url(const std::string& path = "/") const {
        return "https://127.0.0.1:" + std::to_string(m_port) + path;
    }
    std::string errors() const { return ReadFile(m_dir.file("err")); }
    std::string uploadDir() const { return m_dir.file("uploads"); }
    // A gateway that had to be killed at its stop fails the test.
    void Stop() {
        // Stop is also called from the destructor, so a test need not stop a gateway itself.
        lab::Stopped r = m_proc.Stop();
        if (r.killed) ADD_FAILURE() << r.said;
    }
    ~Gateway() { Stop(); }

    // Each record line is one JSON value. Empty or unparsable lines, such as a partly written last
    // line, are skipped. An empty kind returns every record; the default returns only requests.
    std::vector<Json> Records(const std::string& kind = "request") const {
        std::vector<Json> out;
        std::string text = ReadFile(m_dir.file("record"));
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            if (nl == std::string::npos) nl = text.size();
            std::string line = text.substr(pos, nl - pos);
            // When the last line has no newline, nl equals the size and pos passes the end, which
            // ends the loop.
            pos = nl + 1;
            Json j;
            if (line.empty() || !JsonReader(line).Read(j)) continue;
            if (kind.empty() || j["kind"].str() == kind) out.push_back(j);
        }
        return out;
    }

    // "METHOD TARGET\nCOOKIE HEADER\nBODY" of every request, in order.
    std::vector<std::string> Flat() const {
        std::vector<std::string> out;
        for (const Json& r : Records()) out.push_back(Flatten(r));
        return out;
    }
    // headers is an array of [name, value] pairs. The name match ignores case and the first match
    // wins. Entries that are not pairs are skipped, and "" is returned when none matches.
    static std::string Header(const Json& rec, const std::string& name) {
        for (const Json& h : rec["headers"].a)
            if (h.a.size() == 2 && strcasecmp(h.a[0].s.c_str(), name.c_str()) == 0) return h.a[1].s;
        return "";
    }
    // Missing fields flatten to empty strings. For example, a GET /a with no cookie and no body
    // becomes "GET /a\n\n\n".
    static std::string Flatten(const Json& r) {
        return r["method"].str() + " " + r["target"].str() + "\n" + Header(r, "Cookie") + "\n" + r["body"].str() +
               "\n";
    }

private:
    TempDir m_dir;
    Process m_proc;
    int m_port = 0;
};

// Starts the gateways of a table all at once.
inline std::vector<std::unique_ptr<Gateway>> StartAll(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& specs) {
    // The results of Start are not checked here. A gateway that failed to start shows up later
    // when Ready returns false. The order follows specs.
    std::vector<std::unique_ptr<Gateway>> out;
    for (const auto& s : specs) {
        out.emplace_back(new Gateway());
        out.back()->Start(s.first, s.second);
    }
    return out;
}

// A session the gateway knows from its start (scenario key sessions.preset).
inline const char* const kQsid = "0123456789abcdef0123456789abcdef";
// The scenario setting that gives sessions.preset a JSON array holding the single session kQsid.
inline const std::string kPreset = std::string("sessions.preset=[\"") + kQsid + "\"]";
inline std::string SessionCookies() { return std::string("QSID=") + kQsid + "; path=/; secure"; }

// A started gateway with the session kQsid.
inline std::unique_ptr<Gateway> Started(const std::string& scenario, std::vector<std::string> sets = {}) {
    // Appends the preset to the caller's sets. A failed start or Ready is recorded as a test
    // failure through EXPECT, and the gateway is still returned; on failure Ready's message
    // carries the gateway's standard error.
    std::unique_ptr<Gateway> gw(new Gateway());
    sets.push_back(kPreset);
    EXPECT_TRUE(gw->Start(scenario, sets));
    EXPECT_TRUE(gw->Ready()) << gw->errors();
    return gw;
}

// Request patterns: "METHOD target-prefix", "METHOD =exact-target" or
// "METHOD *text-in-target", each optionally followed by " ~ text" parts that
// the cookie header or body ("\n" before and after it) must all hold.
inline bool MatchRequest(const std::string& flat, const std::string& pattern) {
    // The method is the text before the first space. The rest is split on " ~ " into the target
    // part and the extras. For example, "POST /login ~ user=a ~ QSID=" gives POST, "/login", and
    // the extras ["user=a", "QSID="].
    size_t sp = pattern.find(' ');
    std::string method = pattern.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : pattern.substr(sp + 1);
    std::vector<std::string> extras;
    size_t tilde = rest.find(" ~ ");
    if (tilde != std::string::npos) {
        std::string e = rest.substr(tilde + 3);
        rest = rest.substr(0, tilde);
        size_t t;
        while ((t = e.find(" ~ ")) != std::string::npos) {
            extras.push_back(e.substr(0, t));
            e = e.substr(t + 3);
        }
        extras.push_back(e);
    }
    size_t nl = flat.find('\n');
    std::string line = flat.substr(0, nl);
    // after starts at the first newline, so extras are searched in "\nCOOKIE\nBODY\n" and never
    // match the request line itself.
    std::string after = nl == std::string::npos ? "" : flat.substr(nl);
    size_t sp2 = line.find(' ');
    std::string m = line.substr(0, sp2), target = line.substr(sp2 + 1);
    if (m != method) return false;
    // '=' needs the exact target, '*' a substring, and anything else a prefix. An empty rest
    // matches every target, because a zero-length compare always equals.
    if (!rest.empty() && rest[0] == '=') {
        if (target != rest.substr(1)) return false;
    } else if (!rest.empty() && rest[0] == '*') {
        if (target.find(rest.substr(1)) == std::string::npos) return false;
    } else if (target.compare(0, rest.size(), rest) != 0) {
        return false;
    }
    for (const std::string& e : extras)
        if (after.find(e) == std::string::npos) return false;
    return true;
}

// The patterns appear in this order among the requests; "" when they do,
// else a description of the first one missing.
inline std::string CheckSent(const std::vector<std::string>& flat, const std::vector<std::string>& patterns) {
    // A greedy in-order match. i moves past each matched request, so one request never satisfies
    // two patterns. For patterns A, B against requests B, A: A matches at index 1, then nothing is
    // left for B, which is reported missing.
    size_t i = 0;
    for (const std::string& p : patterns) {
        while (i < flat.size() && !MatchRequest(flat[i], p)) i++;
        if (i >= flat.size()) {
            std::string all;
            // The report lists only the request line (method and target) of each request.
            for (const std::string& f : flat) all += "  " + f.substr(0, f.find('\n')) + "\n";
            return "missing (in order): " + p + "\nrequests:\n" + all;
        }
        i++;
    }
    return "";
}

// Fails on the first request that matches any pattern, checking patterns in their given order.
inline std::string CheckAbsent(const std::vector<std::string>& flat, const std::vector<std::string>& patterns) {
    for (const std::string& p : patterns)
        for (const std::string& f : flat)
            if (MatchRequest(f, p)) return "unexpected request " + f.substr(0, f.find('\n')) + " for " + p;
    return "";
}

// --- a client with scripted hook answers ---------------------------------------------------

// Hook answers, space separated: realm=NAME|first, pre=ok|fail|ccfail[+term],
// post=ok|fail|ccfail[+term], role=NAME, token=VALUE, pins=A,B, continue=no,
// remediate=no, addcookie=NAME=VALUE (added by the host-check hooks),
// proxy=USER:PASSWORD (answer of the proxy hook; repeated for ever).
class TestClient : public QSClient {
public:
    // Trusts the gateway CA, then splits hooks on spaces into key and value at the first '='. For
    // example, "addcookie=A=B" gives key addcookie and value "A=B". Items without '=' are ignored,
    // and a later repeat of a key overwrites the earlier one.
    TestClient(const std::string& url, const std::string& hooks = "") : QSClient(url.c_str(), nullptr, 0) {
        setTrustFile(GatewayPki::Get().ca().c_str());
        size_t pos = 0;
        while (pos < hooks.size()) {
            size_t sp = hooks.find(' ', pos);
            if (sp == std::string::npos) sp = hooks.size();
            std::string item = hooks.substr(pos, sp - pos);
            pos = sp + 1;
            size_t eq = item.find('=');
            if (eq != std::string::npos) m_answers[item.substr(0, eq)] = item.substr(eq + 1);
        }
        // Splits on commas and keeps empty entries. For example, "1," gives "1" then "", because
        // the loop runs while p <= size. An empty or absent answer gives no pins.
        std::string pins = Answer("pins");
        for (size_t p = 0; !pins.empty() && p <= pins.size();) {
            size_t c = pins.find(',', p);
            if (c == std::string::npos) c = pins.size();
            m_pins.push_back(pins.substr(p, c - p));
            p = c + 1;
        }
    }

    std::string calls() const { return m_calls; }
    std::string realms() const { return Join(m_realms); }
    QSList* realmList() { return m_realms; }
    // Counts every proxy hook call, including those passed on to QSClient.
    int proxyCalls = 0;

protected:
    // With no answer, defers to QSClient. "first" takes the head of the list, or "" when the list
    // is empty. "none" leaves realm untouched but still succeeds. Any other value is used as the
    // realm name.
    bool onSelectRealm(QSList* realms, QSStr& user, QSStr& password, QSStr& realm, int& error) override {
        Note("realm(" + Join(realms) + ")");
        std::string a = Answer("realm");
        if (a.empty()) return QSClient::onSelectRealm(realms, user, password, realm, error);
        if (a == "first") {
            realm = realms->count() ? static_cast<const char*>(realms->getValue(realms->getHead())) : "";
        } else if (a != "none") {
            realm = a.c_str();
        }
        return true;
    }
    bool onPreAuth(AuthRequirements reqs, QSStr& cookie, QSStr& data, int& error) override {
        return HostCheck("pre", reqs, cookie, data, error);
    }
    bool onPostAuth(AuthRequirements reqs, QSStr& cookie, QSStr& data, int& error) override {
        return HostCheck("post", reqs, cookie, data, error);
    }
    bool onSelectRole(QSList* roles, QSStr& answer, int& error) override {
        Note("role(" + Join(roles) + ")");
        std::string a = Answer("role");
        if (a.empty()) return QSClient::onSelectRole(roles, answer, error);
        answer = a.c_str();
        return true;
    }
    // Only "no" cancels the continuation; any other value, or none, accepts it.
    bool onContinue(const QSStr& formData, int& error) override {
        Note("continue(" + std::string(formData.c_str()) + ")");
        if (Answer("continue") == "no") {
            error = QSCLIENT_E_CANCEL;
            return false;
        }
        return true;
    }
    // The noted call carries "page" only when the page text contains "does not meet".
    bool onRemediate(const QSStr& page, int& error) override {
        Note(std::string("remediate(") + (strstr(page.c_str(), "does not meet") ? "page" : "") + ")");
        if (Answer("remediate") == "no") {
            error = QSCLIENT_E_CANCEL;
            return false;
        }
        return true;
    }
    bool onGetNextToken(QSStr& answer, int& error) override {
        Note("token");
        std::string a = Answer("token");
        if (a.empty()) return QSClient::onGetNextToken(answer, error);
        answer = a.c_str();
        return true;
    }
    // Pins are handed out front first, one per call. Once they run out, the call goes to QSClient.
    bool onGetNewPin(QSStr& answer, int& error) override {
        Note("pin");
        if (m_pins.empty()) return QSClient::onGetNewPin(answer, error);
        answer = m_pins.front().c_str();
        m_pins.erase(m_pins.begin());
        return true;
    }
    // The same answer is given on every call. "drop" clears host. Otherwise the answer is split at
    // the first ':'. With no ':', c+1 wraps to 0, so "proxy=bob" sets both user and password to
    // "bob".
    bool onProxyAuth(QSStr& host, QSStr& port, QSStr& user, QSStr& password, int& error) override {
        proxyCalls++;
        std::string a = Answer("proxy");
        if (a.empty()) return QSClient::onProxyAuth(host, port, user, password, error);
        if (a == "drop") {
            host.clear();
            return true;
        }
        size_t c = a.find(':');
        user = a.substr(0, c).c_str();
        password = a.substr(c + 1).c_str();
        return true;
    }

private:
    // "applet" requires the prefix and "</APPLET>" followed by exactly one more character, such as
    // a trailing newline. Any other non-empty data is "other".
    bool HostCheck(const char* which, AuthRequirements reqs, QSStr& cookie, QSStr& data, int& error) {
        std::string d = data.c_str();
        std::string kind = d.empty() ? "" : (d.rfind("<APPLET id=CalvorenSetup ", 0) == 0 && d.size() > 10 &&
                                             d.compare(d.size() - 10, 9, "</APPLET>") == 0)
                                                ? "applet"
                                                : "other";
        if (reqs == kAuthReqCacheCleaner)
            Note(std::string(which) + "(cc)");
        else
            Note(std::string(which) + "(hc," + kind + ")");
        std::string a = Answer(which);
        bool term = a.size() > 5 && a.compare(a.size() - 5, 5, "+term") == 0;
        if (term) a = a.substr(0, a.size() - 5);
        // An empty answer fails both kinds of check. "fail" fails only host-checker requests, and
        // "ccfail" only cache-cleaner ones. Any other value succeeds, so "pre=fail" still passes a
        // cache-cleaner request.
        if (a.empty() || (a == "fail" && reqs == kAuthReqHostChecker) ||
            (a == "ccfail" && reqs == kAuthReqCacheCleaner)) {
            error = QSCLIENT_E_UNSUPPORTED;
            return false;
        }
        // The extra cookie and the terminate state apply only to host-checker requests.
        if (reqs == kAuthReqHostChecker) {
            std::string add = Answer("addcookie");
            if (!add.empty()) {
                cookie += "; ";
                cookie += add.c_str();
            }
            if (term) setTerminateState(true);
        }
        return true;
    }
    // An absent key and "key=" both give "", and every hook treats that as no answer.
    std::string Answer(const std::string& key) const {
        auto it = m_answers.find(key);
        return it == m_answers.end() ? "" : it->second;
    }
    // The calls are joined by spaces in the order they happened, for example "realm(a,b)
    // pre(hc,applet) role(x)".
    void Note(const std::string& call) {
        if (!m_calls.empty()) m_calls += " ";
        m_calls += call;
    }
    // Joins the list's values, read as C strings, with commas; an empty list gives "".
    static std::string Join(QSList* list) {
        std::string out;
        for (QSListItem* it = list->getHead(); it; it = list->getNext(it)) {
            if (!out.empty()) out += ",";
            out += static_cast<const char*>(list->getValue(it));
        }
        return out;
    }

    std::map<std::string, std::string> m_answers;
    std::vector<std::string> m_pins;
    std::string m_calls;
};

// The name counts only at the start or right after a space, so looking up QSID does not match
// "XQSID=". The value runs to the next ';' or to the end. For example, "a=1; QSID=ab; path=/"
// gives "ab".
inline std::string CookieValue(const std::string& cookies, const std::string& name) {
    size_t p = 0;
    while ((p = cookies.find(name + "=", p)) != std::string::npos) {
        if (p == 0 || cookies[p - 1] == ' ') {
            size_t v = p + name.size() + 1;
            return cookies.substr(v, cookies.find(';', v) - v);
        }
        p++;
    }
    return "";
}

}  // namespace gwpeer
