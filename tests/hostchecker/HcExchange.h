// The host-check program (hc_probe, later the service's host-check child)
// run in the lab's client against the test gateway, which listens on the
// client's loopback. The program is a parameter: KYVEL_HC_PROGRAM names
// another one with the same options (-U url -t -T 1|0 -Q cookies).
#pragma once

#include <thread>

#include "tests/hostchecker/HcTestUtil.h"
#include "tests/qsclient/GatewayPeer.h"

namespace hctest {

inline std::string hcProgram() {
    const char* p = getenv("KYVEL_HC_PROGRAM");
    return p && *p ? p : std::string(KYVEL_BINARY_DIR) + "/tests/hostchecker/hc_probe";
}

struct ProbeResult {
    int rc = -1;
    std::string out;
    std::string cookie;
    int status = -1;
};

// The test gateway inside a lab node's network namespace.
class LabGateway {
public:
    // A gateway that had to be killed at its stop fails the test.
    ~LabGateway() {
        lab::Stopped r = m_proc.Stop();
        if (r.killed) ADD_FAILURE() << r.said;
    }
    bool Start(lab::Lab& l, const std::string& scenario, const std::vector<std::string>& sets = {}) {
        std::vector<std::string> argv = {"/sbin/ip", "netns", "exec", l.nsName("client"), testpeers::kPython,
                                         testpeers::SourceDir() + "/tests/gateway/gateway.py", "--scenario", scenario,
                                         "--port", "0", "--certdir", gwpeer::GatewayPki::Get().dir(), "--record",
                                         m_dir.file("record")};
        for (const std::string& s : sets) argv.insert(argv.end(), {"--set", s});
        if (!m_proc.Start(argv, m_dir.file("out"), m_dir.file("err"))) return false;
        std::string line;
        if (!m_proc.WaitForLine("PORT ", &line, 60000)) return false;
        m_port = atoi(line.c_str() + 5);
        return m_port > 0;
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(m_port) + "/"; }
    std::string dir() const { return m_dir.path(); }
    std::string errors() const { return testpeers::ReadFile(m_dir.file("err")); }
    std::vector<gwpeer::Json> Records(const std::string& kind) const {
        std::vector<gwpeer::Json> out;
        std::string text = testpeers::ReadFile(m_dir.file("record"));
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            if (nl == std::string::npos) nl = text.size();
            gwpeer::Json j;
            if (gwpeer::JsonReader(text.substr(pos, nl - pos)).Read(j) && j["kind"].str() == kind) out.push_back(j);
            pos = nl + 1;
        }
        return out;
    }
    // Waits for a record of that kind (the gateway writes it before it acts).
    bool WaitFor(const std::string& kind, size_t count = 1, int seconds = 120) {
        for (int i = 0; i < seconds * 50; ++i) {
            if (Records(kind).size() >= count) return true;
            usleep(20000);
        }
        return false;
    }

private:
    testpeers::TempDir m_dir;
    testpeers::Process m_proc;
    int m_port = 0;
};

inline ProbeResult runProbe(lab::Lab& l, const std::string& url, bool preAuth, const std::string& cookies = "") {
    ProbeResult r;
    r.rc = l.exec("client", {hcProgram(), "-U", url, "-t", "-T", preAuth ? "1" : "0", "-Q", cookies}, &r.out, 300);
    size_t c = r.out.find("cookie: "), s = r.out.find("\n compliance_status: ");
    if (c == 0 && s != std::string::npos) {
        r.cookie = r.out.substr(8, s - 8);
        r.status = atoi(r.out.c_str() + s + 21);
    }
    return r;
}

// A lab with a PID namespace whose client trusts the gateway's test CA.
inline lab::Lab* newHcLab() {
    if (!lab::Lab::haveRoot() || !gwpeer::GatewayPki::Get().ok()) return nullptr;
    lab::Lab::Options o;
    o.pidNs = true;
    o.caFiles.push_back(gwpeer::GatewayPki::Get().ca());
    lab::Lab* l = new lab::Lab(o);
    if (!l->up()) {
        delete l;
        return nullptr;
    }
    return l;
}

}  // namespace hctest
