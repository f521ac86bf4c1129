// Lab kit for the tunnel session: the test gateway in the gateway's
// namespace, the test host in the client's, and a user interface (QsZrUiApi)
// in a child inside the client that drives the host's control port.
#pragma once

#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "tests/lab/Lab.h"
#include "tests/qszrsvc/ControlTestKit.h"

namespace slab {

const char* const kGwName = "lab-gateway";
const char* const kQsid = "0123456789abcdef0123456789abcdef";
const char* const kInner = "10.9.0.2";

// A program in a lab node, its standard input and output as pipes.
struct Proc {
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string firstLine;
    bool announcesPort = true;  // false: a daemon that prints no "PORT <n>" line

    bool start(const std::string& suffix, const std::string& node, const std::vector<std::string>& argv,
               const std::string& errFile) {
        firstLine.clear();
        std::vector<std::string> full = {"/usr/bin/python3", lab::Lab::script(), "exec", suffix, node};
        full.insert(full.end(), argv.begin(), argv.end());
        int ip[2], op[2];
        if (pipe2(ip, O_CLOEXEC) != 0 || pipe2(op, O_CLOEXEC) != 0) return false;
        fflush(stdout);
        fflush(stderr);
        pid = fork();
        if (pid == 0) {
            dup2(ip[0], 0);
            dup2(op[1], 1);
            int e = open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (e >= 0) dup2(e, 2);
            std::vector<char*> a;
            for (const std::string& s : full) a.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            execv(a[0], a.data());
            _exit(127);
        }
        close(ip[0]);
        close(op[1]);
        in = ip[1];
        out = op[0];
        if (!announcesPort) return true;
        // The first line: "PORT <n>" once it listens.
        long end = ctl::nowMs() + 60000;
        char ch;
        while (ctl::nowMs() < end) {
            pollfd p = {out, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            if (read(out, &ch, 1) != 1) break;
            if (ch == '\n') return firstLine.compare(0, 5, "PORT ") == 0;
            firstLine += ch;
        }
        return false;
    }
    int port() const { return firstLine.size() > 5 ? atoi(firstLine.c_str() + 5) : -1; }
    bool command(const std::string& line) { return in >= 0 && write(in, (line + "\n").data(), line.size() + 1) > 0; }
    // Signals it and waits; its exit status (128 + signal when killed), -1 on time-out.
    int stop(int sig = SIGTERM, int timeoutSec = 60) {
        if (pid <= 0) return -1;
        lab::Stopped r = lab::stopChild(pid, "the test host", nullptr, sig, timeoutSec);
        if (r.killed) fprintf(stderr, "%s", r.said.c_str());
        int st = r.killed ? -1 : r.status;
        pid = -1;
        if (in >= 0) close(in);
        if (out >= 0) close(out);
        in = out = -1;
        if (st == -1) return -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    ~Proc() {
        if (pid > 0) stop(SIGKILL, 10);
    }
};

inline std::string readFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// One lab for a test suite: PKI, the lab with the test CA, a work folder in
// the build tree (visible inside the lab and outside).
class World {
public:
    bool up() {
        if (!lab::Lab::haveRoot()) return false;
        work = std::string(KYVEL_BINARY_DIR) + "/tests/qszrsvc/sessionlab-" + std::to_string(getpid());
        mkdir(work.c_str(), 0755);
        std::string out;
        if (lab::runCapture({"/usr/bin/python3", std::string(KYVEL_SOURCE_DIR) + "/tests/gateway/pki.py", work + "/pki",
                             "--host", kGwName, "--ip", lab::Lab::kGatewayWan},
                            &out, 120) != 0)
            return false;
        lab::Lab::Options o;
        o.caFiles.push_back(work + "/pki/ca.pem");
        l.reset(new lab::Lab(o));
        return l->up();
    }
    ~World() {
        gateway.stop(SIGTERM, 20);
        host.stop(SIGKILL, 10);
        squid.stop(SIGTERM, 20);
        l.reset();
        if (!work.empty()) lab::runCapture({"/bin/rm", "-rf", work}, nullptr, 60);
        if (!squidDir.empty()) lab::runCapture({"/bin/rm", "-rf", squidDir}, nullptr, 60);
    }
    std::string suffix() const {
        std::string ns = l->nsName("client");  // kyl-<suffix>-client
        return ns.substr(4, ns.size() - 4 - 7);
    }
    // The gateway on 198.51.100.2:443 (or bind) with a preset session, and the --set overrides.
    bool startGateway(const std::string& scenario, const std::vector<std::string>& sets,
                      const std::string& bind = lab::Lab::kGatewayWan) {
        gateway.stop(SIGTERM, 20);
        record = work + "/gw-" + std::to_string(++m_gwRuns) + ".jsonl";
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         std::string(KYVEL_SOURCE_DIR) + "/tests/gateway/gateway.py",
                                         "--scenario", scenario, "--port", "443", "--bind", bind,
                                         "--certdir", work + "/pki", "--host", kGwName, "--ip",
                                         lab::Lab::kGatewayWan, "--record", record, "--set",
                                         std::string("sessions.preset=[\"") + kQsid + "\"]", "--set",
                                         "kmp.routes=[[\"10.9.0.0\",\"255.255.255.0\"]]", "--set",
                                         "kmp.dns=[\"10.200.0.53\"]", "--set", "kmp.dns_suffix=corp.kyvel.test", "--set",
                                         "kmp.device=echo"};
        for (const std::string& s : sets) {
            argv.push_back("--set");
            argv.push_back(s);
        }
        return gateway.start(suffix(), "gateway", argv, work + "/gateway.err");
    }
    bool startHost(const std::vector<std::string>& extra = {}) {
        hostLog = work + "/host.log";
        unlink(hostLog.c_str());  // each run's own lines
        unlink(hostErrFile().c_str());
        std::vector<std::string> argv = {std::string(KYVEL_BINARY_DIR) + "/tests/qszrsvc/qszrsvc_host", "--port",
                                         "0", "--log", hostLog, "--state-dir", "/tmp/kyvel-host-state"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return host.start(suffix(), "client", argv, hostErrFile());
    }
    // What the host wrote on standard error (a sanitizer's report).
    std::string hostErr() const { return readFile(hostErrFile()); }
    std::string hostErrFile() const { return work + "/host.err"; }
    // squid in the router on its LAN address, Basic authentication (one user):
    // a first hop the client reaches through a real route, never its loopback.
    // listen: its address (an IPv6 one with the client's IPv6 path up).
    bool startSquid(const std::string& user, const std::string& password,
                    const std::string& listen = lab::Lab::kRouterLan) {
        squid.stop(SIGTERM, 20);
        // squid and its helper run as "proxy", which cannot pass a checkout
        // in a closed folder (root's own home): its files live under /tmp.
        if (!squidDir.empty()) lab::runCapture({"/bin/rm", "-rf", squidDir}, nullptr, 30);
        char tmpl[] = "/tmp/kyvel-squid-XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        squidDir = tmpl;
        const std::string& d = squidDir;
        chmod(d.c_str(), 0755);
        std::string hash;
        if (lab::runCapture({"/usr/bin/openssl", "passwd", "-apr1", password}, &hash, 30) != 0) return false;
        while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
        std::ofstream(d + "/passwd") << user << ":" << hash << "\n";
        // The router's own name look-up knows the gateway by this file alone.
        std::ofstream(d + "/hosts") << lab::Lab::kGatewayWan << " " << kGwName << "\n";
        const bool six = listen.find(':') != std::string::npos;
        std::ofstream(d + "/squid.conf")
            << "http_port " << (six ? "[" + listen + "]" : listen) << ":" << kSquidPort << "\nhosts_file " << d
            << "/hosts\npid_filename " << d
            << "/squid.pid\ncache_log " << d << "/cache.log\naccess_log " << d
            << "/access.log\ncache_store_log none\ncoredump_dir " << d
            << "\ncache deny all\ncache_mem 8 MB\nnetdb_filename none\npinger_enable off\nicp_port 0\n"
               "htcp_port 0\nshutdown_lifetime 0 seconds\ncache_effective_user proxy\n"
               "auth_param basic program /usr/lib/squid/basic_ncsa_auth "
            << d << "/passwd\nauth_param basic children 2\nacl lan src 172.16.1.0/24\nacl lan src fd00:1::/64\n"
                    "acl authed proxy_auth REQUIRED\nhttp_access allow lan authed\nhttp_access deny all\n";
        if (const passwd* pw = getpwnam("proxy")) {
            if (chown(d.c_str(), pw->pw_uid, pw->pw_gid) != 0) return false;
        }
        squid.announcesPort = false;
        if (!squid.start(suffix(), "router", {"/usr/sbin/squid", "-N", "-f", d + "/squid.conf"}, d + "/err"))
            return false;
        // Listening once its log says so.
        long end = ctl::nowMs() + 60000;
        while (ctl::nowMs() < end) {
            if (readFile(d + "/cache.log").find("Accepting HTTP Socket connections") != std::string::npos) return true;
            int st = 0;
            if (waitpid(squid.pid, &st, WNOHANG) == squid.pid) {
                squid.pid = -1;
                return false;
            }
            usleep(50000);
        }
        return false;
    }
    static constexpr int kSquidPort = 3128;

    // Gateway records of a kind (lines of the record file holding "kind": "<kind>").
    int countRecords(const std::string& kind, const std::string& also = "") {
        std::string text = readFile(record);
        int n = 0;
        size_t pos = 0;
        std::string key = "\"kind\": \"" + kind + "\"";
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            if (nl == std::string::npos) nl = text.size();
            std::string line = text.substr(pos, nl - pos);
            if (line.find(key) != std::string::npos && (also.empty() || line.find(also) != std::string::npos)) n++;
            pos = nl + 1;
        }
        return n;
    }

    std::unique_ptr<lab::Lab> l;
    std::string work, record, hostLog;
    std::string squidDir;  // squid's own files (see startSquid)
    Proc gateway, host, squid;

private:
    int m_gwRuns = 0;
};

// The user interface inside the client: one control connection to the host.
class Ui {
public:
    explicit Ui(int port) {
        conn = new ctl::WatchedConnection(&gone);
        connected = conn->connect(uint16_t(port)) >= 0 && conn->registerIo() && api.setConnection(conn);
        if (!connected) {
            fprintf(stderr, "ui: cannot connect to port %d: error %d\n", port, conn->getError());
            delete conn;
            conn = nullptr;
        }
    }
    ~Ui() {
        if (!gone && conn) conn->disconnect();
    }
    bool waitFor(const std::string& what, size_t n = 1, long ms = 60000) {
        loop.until([&] { return api.count(what) >= n || gone; }, ms);
        return api.count(what) >= n;
    }
    bool waitGone(long ms = 60000) {
        return loop.until([&] { return gone; }, ms);
    }
    TLVMessage info() {
        size_t n = api.count("info");
        if (api.getInfo() != ZR_SUCCESS || !waitFor("info", n + 1, 10000)) return TLVMessage();
        return api.last("info")->msg;
    }
    TLVMessage cfg() {
        size_t n = api.count("cfg");
        if (api.getCfg() != ZR_SUCCESS || !waitFor("cfg", n + 1, 10000)) return TLVMessage();
        return api.last("cfg")->msg;
    }
    bool open() { return api.open() == ZR_SUCCESS && waitFor("open", 1, 10000) && api.getHandle() != 0; }
    ZrStatus connect(const std::string& host, const std::vector<std::pair<uint16_t, std::string>>& more = {}) {
        TLVMessage m;
        m.addGroup(ZR_ATTR_GROUP_CONTROL_CONNECT);
        m.addString(ZR_ATTR_CONNECT_REQ_OXA_NAME, host.c_str());
        std::string cookie = std::string("QSID=") + kQsid + "; path=/; secure";
        m.addString(ZR_ATTR_CONNECT_REQ_COOKIE, cookie.c_str());
        for (const auto& a : more) m.addString(a.first, a.second.c_str());
        return api.connect(m);
    }
    long lastReason() {
        const ctl::RecordingUi::Event* e = api.last("disconnect");
        return e ? ctl::reasonOf(e->msg) : -1;
    }

    ctl::Loop loop;
    ctl::RecordingUi api;
    ctl::WatchedConnection* conn = nullptr;
    bool gone = false;
    bool connected = false;
};

inline uint32_t infoValue(const TLVMessage& m, uint16_t attr) {
    uint32_t v = 0xFFFFFFFFu;
    m.getInt32(ZR_ATTR_GROUP_CONTROL_INFO, attr, v);
    return v;
}
inline std::string infoText(const TLVMessage& m, uint16_t attr) {
    const char* t = m.getString(ZR_ATTR_GROUP_CONTROL_INFO, attr);
    return t ? t : "";
}

// Log lines in order: true when each text appears after the one before.
inline bool inOrder(const std::string& log, const std::vector<std::string>& texts, std::string* missing) {
    size_t pos = 0;
    for (const std::string& t : texts) {
        size_t p = log.find(t, pos);
        if (p == std::string::npos) {
            if (missing) *missing = t;
            return false;
        }
        pos = p + t.size();
    }
    return true;
}

}  // namespace slab
