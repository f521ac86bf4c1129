// Shared pieces of the channel tests: the test gateway as a child process,
// a reader for its JSON record lines, and a harness that runs a session
// handle and records its callbacks.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <openssl/sha.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/pki/TestPeers.h"
#include "xplatform/zrp/ZrpPrivate.h"
#include "xplatform/zrp/zrp.h"

namespace zrptest {

using testpeers::NowMs;
using testpeers::ReadFile;
using testpeers::TempDir;

// ---------------------------------------------------------------- JSON records

// The top-level members of one JSON object line, each as its raw JSON text.
inline std::map<std::string, std::string> ParseObject(const std::string& line) {
    std::map<std::string, std::string> out;
    size_t i = line.find('{');
    if (i == std::string::npos) return out;
    i++;
    auto skipWs = [&] {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n' || line[i] == '\r')) i++;
    };
    auto scanString = [&]() -> std::string {
        std::string s;
        i++;  // opening quote
        while (i < line.size() && line[i] != '"') {
            if (line[i] == '\\' && i + 1 < line.size()) {
                char c = line[++i];
                switch (c) {
                case 'n': s += '\n'; break;
                case 'r': s += '\r'; break;
                case 't': s += '\t'; break;
                case 'u': s += char(strtol(line.substr(i + 1, 4).c_str(), nullptr, 16)); i += 4; break;
                default: s += c;
                }
            } else {
                s += line[i];
            }
            i++;
        }
        i++;
        return s;
    };
    for (;;) {
        skipWs();
        if (i >= line.size() || line[i] == '}') break;
        if (line[i] == ',') {
            i++;
            continue;
        }
        if (line[i] != '"') break;
        std::string key = scanString();
        skipWs();
        if (i >= line.size() || line[i] != ':') break;
        i++;
        skipWs();
        size_t start = i;
        int depth = 0;
        bool inStr = false;
        for (; i < line.size(); i++) {
            char c = line[i];
            if (inStr) {
                if (c == '\\') i++;
                else if (c == '"') inStr = false;
                continue;
            }
            if (c == '"') inStr = true;
            else if (c == '{' || c == '[') depth++;
            else if (c == '}' || c == ']') {
                if (depth == 0) break;
                depth--;
            } else if (c == ',' && depth == 0) break;
        }
        out[key] = line.substr(start, i - start);
    }
    return out;
}

// A JSON string value without its quotes and escapes.
inline std::string Str(const std::string& raw) {
    if (raw.size() < 2 || raw[0] != '"') return raw;
    std::string s;
    for (size_t i = 1; i + 1 < raw.size(); i++) {
        if (raw[i] == '\\' && i + 2 < raw.size()) {
            char c = raw[++i];
            switch (c) {
            case 'n': s += '\n'; break;
            case 'r': s += '\r'; break;
            case 't': s += '\t'; break;
            case 'u': s += char(strtol(raw.substr(i + 1, 4).c_str(), nullptr, 16)); i += 4; break;
            default: s += c;
            }
        } else {
            s += raw[i];
        }
    }
    return s;
}

inline std::string Sha256Hex(const std::string& data) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : d) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// ---------------------------------------------------------------- the gateway

// The test PKI of tests/gateway, made once per test program.
class GatewayPki {
public:
    static const GatewayPki& Get() {
        static GatewayPki pki;
        return pki;
    }
    const std::string& dir() const { return m_dir.path(); }
    std::string ca() const { return m_dir.file("ca.pem"); }
    std::string sha256(const std::string& variant) const { return Trim(ReadFile(m_dir.file(variant + ".sha256"))); }
    std::string md5(const std::string& variant) const { return Trim(ReadFile(m_dir.file(variant + ".md5"))); }
    bool ok() const { return m_ok; }

private:
    GatewayPki() {
        std::string out;
        m_ok = testpeers::Run({testpeers::kPython, testpeers::SourceDir() + "/tests/gateway/pki.py", m_dir.path(),
                               "--host", "gw.kyvel.test", "--host", "localhost", "--ip", "127.0.0.1"},
                              &out, m_dir.path()) == 0;
    }
    static std::string Trim(std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
        return s;
    }
    TempDir m_dir;
    bool m_ok = false;
};

// tests/gateway/gateway.py with a scenario given as JSON text; stopped (by its
// process id) when the object goes.
class Gateway {
public:
    bool Start(const std::string& scenarioJson, const std::vector<std::string>& sets = {}) {
        const GatewayPki& pki = GatewayPki::Get();
        if (!pki.ok()) return false;
        testpeers::WriteFile(m_dir.file("scenario.json"), scenarioJson);
        std::vector<std::string> argv = {testpeers::kPython,
                                         testpeers::SourceDir() + "/tests/gateway/gateway.py",
                                         "--scenario",
                                         m_dir.file("scenario.json"),
                                         "--port",
                                         "0",
                                         "--certdir",
                                         pki.dir(),
                                         "--record",
                                         m_dir.file("record")};
        for (const std::string& s : sets) {
            argv.push_back("--set");
            argv.push_back(s);
        }
        if (!m_proc.Start(argv, m_dir.file("out"), m_dir.file("err"))) return false;
        std::string line;
        if (!m_proc.WaitForLine("PORT ", &line, 20000)) return false;
        m_port = atoi(line.c_str() + 5);
        return m_port > 0;
    }
    int port() const { return m_port; }
    // A gateway that had to be killed at its stop fails the test.
    void Stop() {
        lab::Stopped r = m_proc.Stop();
        if (r.killed) ADD_FAILURE() << r.said;
    }
    ~Gateway() { Stop(); }
    std::string errors() const { return ReadFile(m_dir.file("err")); }

    // Record lines of one kind, parsed, in order.
    std::vector<std::map<std::string, std::string>> Records(const std::string& kind) const {
        std::vector<std::map<std::string, std::string>> out;
        std::string text = ReadFile(m_dir.file("record"));
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            std::map<std::string, std::string> rec = ParseObject(text.substr(pos, end - pos));
            if (Str(rec["kind"]) == kind) out.push_back(rec);
            pos = end + 1;
        }
        return out;
    }
    // Waits until at least n records of a kind exist (the bound is for a
    // record that never comes, and generous for a busy machine).
    std::vector<std::map<std::string, std::string>> WaitRecords(const std::string& kind, size_t n,
                                                                 int timeoutMs = 60000) const {
        long end = NowMs() + timeoutMs;
        for (;;) {
            auto r = Records(kind);
            if (r.size() >= n || NowMs() > end) return r;
            usleep(20000);
        }
    }

private:
    TempDir m_dir;
    testpeers::Process m_proc;
    int m_port = 0;
};

// A scenario with the channel knobs given (JSON object text) and sessions
// that accept any QSID.
inline std::string Scenario(const std::string& channelKnobs, const std::string& extra = "") {
    std::string s = "{\"base\": \"basic\", \"sessions\": {\"require\": false}, \"channel\": " + channelKnobs;
    if (!extra.empty()) s += ", " + extra;
    return s + "}";
}

// ---------------------------------------------------------------- a TCP relay

// Forwards loopback TCP connections to the gateway; connections it is told to
// hold are accepted and left without an answer (a TLS handshake then waits).
// Paused, it stops reading what the client sends (the client's socket then
// fills); rcvbuf > 0 makes that socket's buffer small so it fills soon.
class Relay {
public:
    ~Relay() { Stop(); }
    bool Start(int targetPort, int rcvbuf = 0) {
        m_target = targetPort;
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf > 0) setsockopt(m_listen, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        struct sockaddr_in sin = testpeers::Loopback(0);
        if (bind(m_listen, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)) != 0 || listen(m_listen, 16) != 0)
            return false;
        socklen_t len = sizeof(sin);
        getsockname(m_listen, reinterpret_cast<struct sockaddr*>(&sin), &len);
        m_port = ntohs(sin.sin_port);
        if (pipe(m_stop) != 0) return false;
        m_accept = std::thread([this] { Accept(); });
        return true;
    }
    int port() const { return m_port; }
    void Pause() { m_paused = true; }
    void Resume() { m_paused = false; }
    void HoldNext(int n) { m_hold = n; }
    int Held() {
        std::lock_guard<std::mutex> g(m_lock);
        return int(m_held.size());
    }
    // Ends the held connections: their handshakes fail at once.
    void DropHeld() {
        std::lock_guard<std::mutex> g(m_lock);
        for (int fd : m_held) close(fd);
        m_held.clear();
    }
    void Stop() {
        if (m_listen < 0) return;
        if (write(m_stop[1], "x", 1) != 1) perror("relay stop");
        shutdown(m_listen, SHUT_RDWR);
        m_accept.join();  // the only one that adds forwarders
        for (auto& t : m_threads) t.join();
        m_threads.clear();
        close(m_listen);
        m_listen = -1;
        DropHeld();
        close(m_stop[0]);
        close(m_stop[1]);
    }

private:
    void Accept() {
        for (;;) {
            struct pollfd p[2] = {{m_listen, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0 || p[1].revents) return;
            int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            if (m_hold.load() > 0) {
                m_hold--;
                std::lock_guard<std::mutex> g(m_lock);
                m_held.push_back(fd);
                continue;
            }
            m_threads.emplace_back([this, fd] { Forward(fd); });
        }
    }
    void Forward(int a) {
        int b = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sin = testpeers::Loopback(m_target);
        if (connect(b, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)) != 0) {
            close(a);
            close(b);
            return;
        }
        char buf[16384];
        for (;;) {
            bool paused = m_paused.load();
            struct pollfd p[3] = {{a, short(paused ? 0 : POLLIN), 0}, {b, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            // Paused, the flag is looked at again now and then.
            int r = poll(p, 3, paused ? 10 : -1);
            if (r < 0 || p[2].revents) break;
            if (r == 0) continue;
            int from = p[0].revents ? a : b, to = from == a ? b : a;
            ssize_t n = read(from, buf, sizeof(buf));
            if (n <= 0) break;
            if (send(to, buf, size_t(n), MSG_NOSIGNAL) != n) break;
        }
        close(a);
        close(b);
    }

    int m_listen = -1;
    int m_stop[2] = {-1, -1};
    int m_target = 0;
    int m_port = 0;
    std::atomic<int> m_hold{0};
    std::atomic<bool> m_paused{false};
    std::mutex m_lock;
    std::vector<int> m_held;
    std::thread m_accept;
    std::vector<std::thread> m_threads;
};

// ---------------------------------------------------------------- the harness

struct Event {
    int type;
    ZRPConnection* conn;
    int error;
    int n;
    void* infoContext;
    void* context;
};

// One session handle against a gateway on 127.0.0.1. Callbacks are recorded;
// with ZRP_WANT_MTSAFE_CALLBACKS (the default here) they run on the test's
// thread inside Pump().
class Harness {
public:
    explicit Harness(bool mtsafe = true) : m_mtsafe(mtsafe) {}
    ~Harness() { Finish(); }

    static void Callback(int type, ZRPOxa* oxa, ZRPConnection* conn, ZRPCallbackInfo* info, void* context) {
        Harness* h = static_cast<Harness*>(s_current);
        Event e{type, conn, info ? info->error : 0, 0, info ? info->context : nullptr, context};
        if (info && (type == ZRP_READ_DONE || type == ZRP_WRITE_DONE)) e.n = info->u.n_bytes;
        if (info && type == ZRP_CONTROL_DONE && info->u.control_result && info->u.control_result->buf)
            h->controlAnswer.assign(static_cast<const char*>(info->u.control_result->buf),
                                    size_t(info->u.control_result->buflen));
        {
            std::lock_guard<std::mutex> g(h->m_lock);
            h->m_events.push_back(e);
        }
        if (h->onEvent) h->onEvent(e);
        if (type == ZRP_DISCONNECT_DONE && h->releaseOnDisconnect) zrpCleanupConnection(conn);
        if (type == ZRP_TEARDOWN_DONE && h->cleanupInCallback) {
            zrpCleanup(oxa);
            if (h->m_mtsafe) h->oxa = nullptr;  // same thread as the test
            std::lock_guard<std::mutex> g(h->m_lock);
            h->m_cleaned = true;
        }
    }

    // Makes the handle for the gateway at port (host name "localhost",
    // trusting the test CA) with the given cookie.
    bool Init(int port, const std::string& cookie = "QSID=0123456789abcdef; path=/; secure",
              const char* host = "localhost") {
        s_current = this;
        struct sockaddr_in sin = testpeers::Loopback(port);
        oxa = zrpInitTrusting(host, &Harness::Callback, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin),
                              GatewayPki::Get().ca().c_str());
        if (!oxa) return false;
        if (m_mtsafe) zrpSetFlags(oxa, ZRP_HANDLE_PROXY_AUTH | ZRP_WANT_MTSAFE_CALLBACKS | ZRP_DISABLE_WININET);
        return zrpSetSessionCookie(oxa, cookie.c_str()) == 0;
    }

    // Runs queued callbacks for up to ms milliseconds or until pred holds.
    bool PumpUntil(const std::function<bool()>& pred, int ms = 15000) {
        long end = NowMs() + ms;
        for (;;) {
            if (pred()) return true;
            long left = end - NowMs();
            if (left <= 0) return false;
            if (m_mtsafe && oxa) {
                struct pollfd p = {zrpGetCBHandle(oxa), POLLIN, 0};
                int r = poll(&p, 1, int(left < 20 ? left : 20));
                if (r > 0) zrpGetCallbacks(oxa);
            } else {
                usleep(5000);
            }
        }
    }

    bool Establish(int ms = 35000) {
        if (zrpEstablish(oxa, this) != -2) return false;
        if (!PumpUntil([&] { return Count(ZRP_ESTABLISH_DONE) > 0; }, ms)) return false;
        return Last(ZRP_ESTABLISH_DONE).error == 0;
    }

    // Opens a channel and waits for its CONNECT_DONE or DISCONNECT_DONE.
    ZRPConnection* Connect(int service = 4, const char* host = "client.kyvel.test", uint32_t addr = 0,
                           uint16_t port = 443, int* error = nullptr, int ms = 15000) {
        ZRPConnection* c = nullptr;
        size_t from = Events().size();
        int r = zrpConnect(oxa, host, addr, port, service, this, &c);
        if (r != -2) {
            if (error) *error = zrpGetLastError();
            return nullptr;
        }
        bool done = PumpUntil([&] { return Find(ZRP_CONNECT_DONE, c, from) || Find(ZRP_DISCONNECT_DONE, c, from); }, ms);
        if (!done) {
            if (error) *error = -1;
            return nullptr;
        }
        if (Find(ZRP_DISCONNECT_DONE, c, from)) {
            if (error) *error = FindEvent(ZRP_DISCONNECT_DONE, c, from).error;
            return c;
        }
        if (error) *error = 0;
        return c;
    }

    // Writes all bytes, waiting for room when the channel's buffer is full.
    bool WriteAll(ZRPConnection* c, const std::string& data, int ms = 30000) {
        size_t off = 0;
        long end = NowMs() + ms;
        while (off < data.size()) {
            if (NowMs() > end) return false;
            int taken = 0;
            size_t chunk = data.size() - off;
            if (chunk > 100000) chunk = 100000;
            int r = zrpWrite(c, data.data() + off, int(chunk), &taken);
            if (r == -2) {
                off += size_t(taken);
                continue;
            }
            if (zrpGetLastError() != 11) return false;
            size_t before = CountConn(ZRP_WRITE_DONE, c, 0);
            PumpUntil([&] { return CountConn(ZRP_WRITE_DONE, c, 0) > before; }, 200);
        }
        return true;
    }

    // Reads until n bytes have come or the time runs out.
    std::string ReadN(ZRPConnection* c, size_t n, int ms = 30000) {
        std::string out;
        std::vector<char> buf(65536);
        long end = NowMs() + ms;
        size_t from = Events().size();
        while (out.size() < n && NowMs() < end) {
            size_t before = CountConn(ZRP_READ_DONE, c, -1);
            int r = zrpRead(c, buf.data(), int(buf.size()));
            if (r == 0) {
                // Its READ_DONE is queued too; the count is what we copied now.
                PumpUntil([&] { return CountConn(ZRP_READ_DONE, c, -1) > before; }, 2000);
                out.append(buf.data(), size_t(LastConn(ZRP_READ_DONE, c).n));
                continue;
            }
            if (r == -2) {
                if (!PumpUntil([&] { return CountConn(ZRP_READ_DONE, c, -1) > before || Find(ZRP_DISCONNECT_DONE, c, from); },
                               int(end - NowMs() > 0 ? end - NowMs() : 1)))
                    break;
                if (CountConn(ZRP_READ_DONE, c, -1) > before) {
                    out.append(buf.data(), size_t(LastConn(ZRP_READ_DONE, c).n));
                    continue;
                }
                break;
            }
            break;
        }
        return out;
    }

    bool Close(ZRPConnection* c, bool force = false) {
        size_t from = Events().size();
        int r = force ? zrpForceDisconnect(c) : zrpDisconnect(c);
        if (r != -2) return false;
        return PumpUntil([&] { return Find(ZRP_DISCONNECT_DONE, c, from); });
    }

    // Tears down, releasing channels on their DISCONNECT_DONE, and frees the handle.
    bool TearDown(int ms = 15000) {
        if (!oxa) return true;
        releaseOnDisconnect = true;
        for (const Event& e : Events())
            if (e.type == ZRP_DISCONNECT_DONE) zrpCleanupConnection(e.conn);
        int r = zrpTearDown(oxa, &m_teardownTag);
        if (r != -2) return false;
        bool ok = PumpUntil([&] { return Count(ZRP_TEARDOWN_DONE) > 0; }, ms);
        if (ok && !cleanupInCallback) {
            zrpCleanup(oxa);
            oxa = nullptr;
        }
        return ok && Last(ZRP_TEARDOWN_DONE).infoContext == &m_teardownTag;
    }

    void Finish() {
        if (Cleaned() || !oxa) return;
        zrpLock(&oxa->m_callbacks_lock);
        int ws = oxa->m_worker_state;
        zrpUnlock(&oxa->m_callbacks_lock);
        if (ws == kWorkerRunning && !TearDown() && !Cleaned() && oxa) {
            // A failed establish tears down by itself, and refuses ours while
            // it runs: its last record still comes, and only after that may
            // the handle be freed (a cleanup before it is refused and leaks).
            PumpUntil([&] { return Cleaned() || Count(ZRP_TEARDOWN_DONE) > 0; });
        }
        if (Cleaned()) return;
        if (oxa && !cleanupInCallback) zrpCleanup(oxa);
        oxa = nullptr;
    }

    std::vector<Event> Events() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_events;
    }
    size_t Count(int type) {
        size_t n = 0;
        for (const Event& e : Events()) n += e.type == type;
        return n;
    }
    // n: -1 any count, else events whose n matches.
    // Events from index `from` on (a channel record may serve several opens).
    size_t CountConn(int type, ZRPConnection* c, int n, size_t from = 0) {
        std::vector<Event> ev = Events();
        size_t k = 0;
        for (size_t i = from; i < ev.size(); i++) k += ev[i].type == type && ev[i].conn == c && (n < 0 || ev[i].n == n);
        return k;
    }
    bool Find(int type, ZRPConnection* c, size_t from = 0) { return CountConn(type, c, -1, from) > 0; }
    Event FindEvent(int type, ZRPConnection* c, size_t from = 0) {
        std::vector<Event> ev = Events();
        for (size_t i = from; i < ev.size(); i++)
            if (ev[i].type == type && ev[i].conn == c) return ev[i];
        return Event{0, nullptr, 0, 0, nullptr, nullptr};
    }
    size_t Mark() { return Events().size(); }
    Event Last(int type) {
        Event out{0, nullptr, 0, 0, nullptr, nullptr};
        for (const Event& e : Events())
            if (e.type == type) out = e;
        return out;
    }
    Event LastConn(int type, ZRPConnection* c) {
        Event out{0, nullptr, 0, 0, nullptr, nullptr};
        for (const Event& e : Events())
            if (e.type == type && e.conn == c) out = e;
        return out;
    }
    // The order of event types, for checks like "SESSION_TIMEOUT before ESTABLISH_DONE".
    std::vector<int> Types() {
        std::vector<int> t;
        for (const Event& e : Events()) t.push_back(e.type);
        return t;
    }

    // The handle was freed from its ZRP_TEARDOWN_DONE callback.
    bool Cleaned() {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_cleaned) oxa = nullptr;
        return m_cleaned;
    }

    static int State(ZRPConnection* c) {
        zrpLock(&c->conn_lock);
        int s = c->state;
        zrpUnlock(&c->conn_lock);
        return s;
    }
    static int Buffered(ZRPConnection* c) {
        zrpLock(&c->conn_lock);
        int s = bufDataAvailable(&c->conn_read_buf);
        zrpUnlock(&c->conn_lock);
        return s;
    }

    ZRPOxa* oxa = nullptr;
    bool cleanupInCallback = false;
    bool releaseOnDisconnect = false;
    std::function<void(const Event&)> onEvent;
    std::string controlAnswer;

private:
    static inline void* s_current = nullptr;
    bool m_mtsafe;
    std::mutex m_lock;
    std::vector<Event> m_events;
    bool m_cleaned = false;
    int m_teardownTag = 0;
};

// Waits until the handle's worker sleeps in its poll, as the kernel shows
// each thread's system call: a request made after this needs a wake-up.
inline bool WaitWorkerPolling(ZRPOxa* oxa, int ms = 15000) {
    char want[32];
    snprintf(want, sizeof(want), "0x%llx", (unsigned long long)(uintptr_t)oxa->m_pollfds);
    long end = NowMs() + ms;
    for (;;) {
        if (DIR* d = opendir("/proc/self/task")) {
            bool found = false;
            while (struct dirent* e = readdir(d)) {
                if (e->d_name[0] == '.') continue;
                // "<number> <arg0> ...", or "running" for a thread on a processor.
                std::string text = ReadFile(std::string("/proc/self/task/") + e->d_name + "/syscall");
                size_t sp = text.find(' ');
                if (sp == std::string::npos || text.compare(0, 7, "running") == 0) continue;
                size_t sp2 = text.find(' ', sp + 1);
                if (text.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1) == want) {
                    found = true;
                    break;
                }
            }
            closedir(d);
            if (found) return true;
        }
        if (NowMs() > end) return false;
        usleep(2000);
    }
}

inline std::string Pattern(size_t n, bool compressible, unsigned seed = 1) {
    std::string s(n, '\0');
    if (compressible) {
        static const char text[] = "the quick brown fox jumps over the lazy dog; ";
        for (size_t i = 0; i < n; i++) s[i] = text[i % (sizeof(text) - 1)];
    } else {
        uint32_t x = seed * 2654435761u + 1;
        for (size_t i = 0; i < n; i++) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            s[i] = char(x);
        }
    }
    return s;
}

}  // namespace zrptest
