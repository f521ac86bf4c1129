// A full tunnel of the installed program, run by a test user, while her
// system moves to another network: the lowered default route through
// 172.16.1.1 is taken away and one through 172.16.1.254 added. Whatever
// ends the tunnel (Ctrl-C, -K, SIGKILL and the next start), the old default
// does not come back and the new one stays; when the old next hop no longer
// answers, the tunnel comes back over the new one (or ends, when there is
// none) on its own within the reconnect window.
// TIMEOUT: 1800
#include <algorithm>

#include <gtest/gtest.h>

#include "tests/kyvelsvc/SvcLab.h"

using svctest::Proc;

namespace {

lab::Lab* g_lab = nullptr;
std::string g_work;

const char kPassword[] = "secret";
const char kStatusRel[] = "/.kyvel_secure/kyvel/.kyvel_status";
const char kLogRel[] = "/.kyvel_secure/kyvel/kyvelsvc.log";
const char kNewRouter[] = "172.16.1.254";
const char kOldDefault[] = "route 0.0.0.0/0 via 172.16.1.1 dev eth0 metric 0";
const char kNewDefault[] = "route 0.0.0.0/0 via 172.16.1.254 dev eth0 metric 0";
const std::vector<std::string> kFullTunnel = {"kmp.routes=[[\"0.0.0.0\",\"0.0.0.0\"],[\"10.9.0.0\",\"255.255.255.0\"]]",
                                              "kmp.monitor_routes=1"};

enum class End { CtrlC, MinusK, KilledThenNextStart };

const char* endName(End e) {
    return e == End::CtrlC ? "Ctrl-C" : e == End::MinusK ? "-K" : "SIGKILL and the next start";
}

bool hasLine(const lab::Snapshot& s, const std::string& line) {
    return std::find(s.lines.begin(), s.lines.end(), line) != s.lines.end();
}

// The lines of s with one default route in place of the other, sorted.
std::vector<std::string> withNewDefault(const lab::Snapshot& s) {
    std::vector<std::string> out;
    for (const std::string& l : s.lines)
        if (l != kOldDefault) out.push_back(l);
    out.push_back(kNewDefault);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> sortedLines(const lab::Snapshot& s) {
    std::vector<std::string> v = s.lines;
    std::sort(v.begin(), v.end());
    return v;
}

int ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/sbin/ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    return lab::runCapture(argv, &out, 30);
}

using svctest::waitUntil;

using lab::leavesBy;

class NetSwitch : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        if (!lab::Lab::haveRoot()) return;
        g_lab = svctest::startSuiteLab("svc-netswitch", {"alice"}, true, true, &g_work);
    }
    static void TearDownTestSuite() { svctest::endSuiteLab(g_lab, g_work); }
    void SetUp() override {
        if (!lab::Lab::haveRoot()) GTEST_SKIP() << "the lab needs root";
        ASSERT_NE(nullptr, g_lab) << "lab, PKI or install failed";
    }
    void TearDown() override {
        m_gw.stop();
        if (m_newRouter) {
            l().exec("router", {"/sbin/ip", "addr", "del", std::string(kNewRouter) + "/24", "dev", "lan0"});
            // The client forgets where it was: an entry it still holds would
            // lead to the router whatever the router answers now.
            l().exec("client", {"/sbin/ip", "neigh", "del", kNewRouter, "dev", "eth0"});
        }
        m_newRouter = false;
    }
    lab::Lab& l() { return *g_lab; }
    lab::Lab::User alice() { return l().user("alice"); }
    std::string logPath() { return alice().home + kLogRel; }

    // The router answers at the new next hop too.
    void newRouterAddress() {
        ASSERT_EQ(0, l().exec("router", {"/sbin/ip", "addr", "add", std::string(kNewRouter) + "/24", "dev", "lan0"}));
        m_newRouter = true;
    }
    // Alice's command-line client, past the password prompt.
    bool startClient(Proc& p) {
        unlink((alice().home + kStatusRel).c_str());
        if (!p.start(alice(), {"-h", "lab-gateway", "-u", "alice", "-r", "Users"}, true)) return false;
        if (!p.waitFor("VPN Password: ")) {
            ADD_FAILURE() << "no prompt: " << p.out();
            return false;
        }
        p.send(std::string(kPassword) + "\n");
        return true;
    }
    // Up: the status says so and a ping reaches the inner host through it.
    bool tunnelUp(Proc& p) {
        bool up = waitUntil([&] {
            p.pump(0);
            return svctest::readFile(alice().home + kStatusRel).find("Connecting to Server") != std::string::npos;
        }, 90);
        if (!up) ADD_FAILURE() << "no tunnel:\n" << p.out() << p.err() << tail(svctest::readFile(logPath()));
        return up && ping();
    }
    bool ping() {
        std::string out;
        return lab::runCapture({"/bin/ping", "-c", "2", "-i", "0.3", "-w", "10", "-q", lab::Lab::kInnerHost}, &out,
                               30) == 0;
    }
    // What the desktop's network manager does (as root), in the client.
    void switchNetworks(bool oldNextHopGone) {
        if (oldNextHopGone) {
            // Frames to the old next hop go nowhere: its neighbour entry
            // points at an address nobody has.
            EXPECT_EQ(0, ip({"neigh", "replace", lab::Lab::kRouterLan, "lladdr", "02:00:00:00:00:01", "dev", "eth0",
                             "nud", "permanent"}));
        }
        EXPECT_EQ(0, ip({"route", "del", "default", "via", lab::Lab::kRouterLan, "metric", "10"}));
        EXPECT_EQ(0, ip({"route", "add", "default", "via", kNewRouter}));
    }
    // The client's network as before the switch.
    void switchBack() {
        ip({"neigh", "del", lab::Lab::kRouterLan, "dev", "eth0"});
        EXPECT_EQ(0, ip({"route", "del", "default", "via", kNewRouter}));
        EXPECT_EQ(0, ip({"route", "add", "default", "via", lab::Lab::kRouterLan}));
    }
    // After the end: the client as before the tunnel, but with the new
    // default in place of the old one; then the old network again.
    void expectSystemsRoutesThenSwitchBack(const lab::Snapshot& before) {
        lab::Snapshot after = l().snapshot();
        EXPECT_FALSE(hasLine(after, kOldDefault)) << after.text();
        EXPECT_EQ(withNewDefault(before), sortedLines(after)) << after.text();
        EXPECT_EQ(0, l().runInClient([&] {
            switchBack();
            return 0;
        }));
        lab::Snapshot back = l().snapshot();
        EXPECT_TRUE(before == back) << before.diff(back);
    }
    // Ends the tunnel as the user (or her crash) does; 0 when it went as it should.
    int endTunnel(Proc& p, End how) {
        switch (how) {
        case End::CtrlC:
            p.send("\x03");
            EXPECT_EQ(0, p.wait(60)) << p.out() << p.err();
            break;
        case End::MinusK: {
            Proc k;
            REQUIRE_TRUE(k.start(alice(), {"-K"}));
            EXPECT_EQ(0, k.wait(120)) << k.out() << k.err();
            EXPECT_EQ(0, p.wait(0)) << p.out() << p.err();  // -K returns once the client has ended
            break;
        }
        case End::KilledThenNextStart: {
            kill(p.pid(), SIGKILL);
            EXPECT_EQ(128 + SIGKILL, p.wait());
            // The next start (here the service role) undoes the killed tunnel.
            Proc svc;
            REQUIRE_TRUE(svc.start(alice(), {}));
            EXPECT_TRUE(svctest::waitListening(4242, 60)) << "the service does not listen";
            kill(svc.pid(), SIGTERM);
            EXPECT_EQ(0, svc.wait(60)) << svc.out() << svc.err();
            break;
        }
        }
        return 0;
    }
    static std::string tail(const std::string& log) { return log.substr(log.size() > 6000 ? log.size() - 6000 : 0); }
    std::string logSince(size_t from) { return svctest::logSince(logPath(), from); }

    svctest::LabGateway m_gw;
    bool m_newRouter = false;
};

// The switch while the tunnel is up, the old next hop still answering, and
// at once an end of each kind: the old default stays away, the new one
// stays, and the log says why.
TEST_F(NetSwitch, EndRightAfterASwitchKeepsTheNewDefault) {
    newRouterAddress();
    for (End how : {End::CtrlC, End::MinusK, End::KilledThenNextStart}) {
        SCOPED_TRACE(endName(how));
        ASSERT_TRUE(m_gw.start(l(), g_work, kFullTunnel));
        lab::Snapshot before = l().snapshot();
        ASSERT_TRUE(before.ok);
        size_t logFrom = 0;
        EXPECT_EQ(0, l().runInClient([&]() -> int {
            logFrom = svctest::readFile(logPath()).size();
            Proc p;
            REQUIRE_TRUE(startClient(p));
            REQUIRE_TRUE(tunnelUp(p));
            switchNetworks(false);
            int rc = endTunnel(p, how);
            std::string log = logSince(logFrom);
            EXPECT_NE(std::string::npos,
                      log.find("route to 0.0.0.0/0.0.0.0 via 172.16.1.1 dev eth0 left as the system has it: its "
                               "lowered copy is gone"))
                << tail(log);
            return rc;
        }, 300));
        expectSystemsRoutesThenSwitchBack(before);
        m_gw.stop();
    }
}

// A full tunnel in ESP mode; the switch, and the old next hop no longer
// answers. The tunnel notices and comes back over the new next hop (a ping
// through it reaches the inner host again, the gateway's host route leads
// through 172.16.1.254 and nothing through 172.16.1.1 is left); then each
// kind of end leaves the system's routes as they are now. Where the new
// network does not lead to the gateway either, the tunnel ends by itself
// with reason 6 within the reconnect window, and the routes are the same.
TEST_F(NetSwitch, LostPathAfterASwitch) {
    struct Case {
        const char* name;
        bool newRouter;  // the new next hop leads to the gateway
        End how;         // once the tunnel is back
    };
    const Case cases[] = {
        {"back over the new next hop, then Ctrl-C", true, End::CtrlC},
        {"back over the new next hop, then -K", true, End::MinusK},
        {"back over the new next hop, then SIGKILL and the next start", true, End::KilledThenNextStart},
        {"no way to the gateway over the new network: the tunnel ends", false, End::CtrlC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.newRouter && !m_newRouter) newRouterAddress();
        if (!c.newRouter && m_newRouter) TearDown();
        ASSERT_TRUE(m_gw.start(l(), g_work, kFullTunnel));
        lab::Snapshot before = l().snapshot();
        ASSERT_TRUE(before.ok);
        EXPECT_EQ(0, l().runInClient([&]() -> int {
            size_t logFrom = svctest::readFile(logPath()).size();
            Proc p;
            REQUIRE_TRUE(startClient(p));
            REQUIRE_TRUE(tunnelUp(p));
            REQUIRE_TRUE(waitUntil([&] {
                for (const std::string& r : m_gw.records("kmp_mode"))
                    if (r.find("\"esp\"") != std::string::npos) return true;
                return false;
            }, 60));
            switchNetworks(true);
            const long switchedAt = svctest::nowMs();
            if (c.newRouter) {
                // A guard over the route check (5 s), the reconnect window
                // (60 s) and a sign-in's worth of channel set-up.
                bool back = waitUntil([&] {
                    lab::Snapshot s = l().snapshot();
                    return hasLine(s, "route 198.51.100.2/32 via 172.16.1.254 dev eth0 metric 1") &&
                           hasLine(s, "route 172.16.1.254/32 via - dev eth0 metric 1") &&
                           s.text().find("via 172.16.1.1 ") == std::string::npos && ping();
                }, 150);
                p.pump(0);
                EXPECT_TRUE(back) << l().snapshot().text() << tail(logSince(logFrom)) << p.out() << p.err();
                if (back) fprintf(stderr, "the tunnel was back %ld ms after the switch\n", svctest::nowMs() - switchedAt);
                // Back means all of it: an outside address goes through the
                // tunnel too, not around it by the new default.
                EXPECT_EQ(leavesBy(lab::Lab::kInnerHost), leavesBy("203.0.113.7")) << l().snapshot().text();
                EXPECT_NE("eth0", leavesBy("8.8.8.8"));
                std::string log = logSince(logFrom);
                EXPECT_NE(std::string::npos, log.find("the way to the OXA 198.51.100.2 now leaves via 172.16.1.254"))
                    << tail(log);
                EXPECT_NE(std::string::npos, log.find("Reconnect success after")) << tail(log);
                int rc = endTunnel(p, c.how);
                log = logSince(logFrom);
                EXPECT_NE(std::string::npos,
                          log.find("route to 0.0.0.0/0.0.0.0 via 172.16.1.1 dev eth0 left as the system has it: its "
                                   "lowered copy is gone"))
                    << tail(log);
                return rc;
            }
            // The reconnect finds no way through the new next hop: the
            // window ends the tunnel and the client with it.
            int status = p.wait(150);
            if (status >= 0) fprintf(stderr, "the tunnel ended %ld ms after the switch\n", svctest::nowMs() - switchedAt);
            EXPECT_EQ(6, status) << p.out() << p.err();
            EXPECT_NE(std::string::npos, (p.out() + p.err()).find("The tunnel ended (reason 6).")) << p.out() << p.err();
            std::string log = logSince(logFrom);
            EXPECT_NE(std::string::npos, log.find("disconnected from oxa lab-gateway with reason 6")) << tail(log);
            return 0;
        }, 400));
        expectSystemsRoutesThenSwitchBack(before);
        m_gw.stop();
    }
}

}  // namespace
