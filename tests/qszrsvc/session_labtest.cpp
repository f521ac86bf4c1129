// The tunnel session through the test host's control port, against the test
// gateway, in the lab: tunnels up in each mode with the host changed in order
// and restored, statistics and configuration replies, refused and failed
// connects, reconnects, and the host's signals.
// TIMEOUT: 1800
// LABELS: tsan
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "tests/qszrsvc/Ipv6Rules.h"
#include "tests/qszrsvc/SessionLab.h"

using namespace slab;

namespace {

World* g_world = nullptr;
const char* const kTunAddr = "10.200.0.2";

class SessionLab : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_world = new World();
        if (!g_world->up()) {
            delete g_world;
            g_world = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete g_world;
        g_world = nullptr;
    }
    void SetUp() override {
        if (!lab::Lab::haveRoot()) GTEST_SKIP() << "the lab needs root";
        ASSERT_TRUE(g_world) << "the lab could not be built";
        before = w().l->snapshot();
        ASSERT_TRUE(before.ok);
    }
    void TearDown() override {
        if (!g_world) return;
        w().host.stop(SIGKILL, 10);
        w().gateway.stop(SIGTERM, 20);
    }
    World& w() { return *g_world; }
    lab::Lab& l() { return *w().l; }
    std::string hostLog() { return readFile(w().hostLog); }
    // The host's state is as before (the tun device went with the session).
    void expectRestored(const char* when) {
        lab::Snapshot after = l().snapshot();
        EXPECT_TRUE(before == after) << when << ":\n" << before.diff(after);
    }
    // A user interface in a child of its own brings the tunnel up
    // (bringTunnelUp: 0 once it is up) and stays connected while the host is
    // signalled with sig; unless it was killed, the host must answer its
    // DISCONNECT first (with reason). True once the tunnel is up; the child
    // is ended with expectUiEnded.
    bool uiHoldsTunnel(int port, int sig, const std::function<int(Ui&)>& bringTunnelUp, pid_t* child,
                       uint32_t reason = 0) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return false;
        *child = fork();
        if (*child == 0) {
            close(ready[0]);
            int rc = l().runInClient([&] {
                Ui ui(port);
                if (int r = bringTunnelUp(ui)) return r;
                if (write(ready[1], "u", 1) != 1) return 100;
                ui.waitGone(60000);
                if (sig != SIGKILL && (ui.api.count("disconnect") != 1 || ui.lastReason() != reason)) return 101;
                return 0;
            }, 240);
            _exit(rc);
        }
        close(ready[1]);
        char b = 0;
        pollfd pf = {ready[0], POLLIN, 0};
        // The child writes once the tunnel is up, or ends (end of file).
        bool up = poll(&pf, 1, 240000) == 1 && read(ready[0], &b, 1) == 1;
        close(ready[0]);
        return up;
    }
    void expectUiEnded(pid_t child) {
        int st = 0;
        waitpid(child, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    }
    lab::Snapshot before;
};

// Brings a tunnel up in the child; false (with assertions) when it did not come.
bool bringUp(Ui& ui, long ms = 30000) {
    EXPECT_TRUE(ui.connected);
    if (!ui.connected || !ui.open()) return false;
    EXPECT_EQ(ZR_SUCCESS, ui.connect(kGwName));
    bool up = ui.waitFor("connect", 1, ms);
    EXPECT_TRUE(up) << "no CONNECT_REPLY; disconnect reason " << ui.lastReason();
    return up;
}

// Polls a record (a file the gateway or the host writes) until pred holds.
bool waitUntil(const std::function<bool()>& pred, long ms) {
    long end = ctl::nowMs() + ms;
    while (!pred()) {
        if (ctl::nowMs() > end) return false;
        usleep(20000);
    }
    return true;
}

// DISCONNECT from the user interface: reason 0, then the connection ends.
void takeDown(Ui& ui) {
    EXPECT_EQ(ZR_SUCCESS, ui.api.disconnect());
    EXPECT_TRUE(ui.waitFor("disconnect"));
    EXPECT_EQ(0, ui.lastReason());
    EXPECT_TRUE(ui.waitGone(10000));
}

int pingInner(int count) {
    std::string out;
    return lab::runCapture({"/bin/ping", "-n", "-c", std::to_string(count), "-i", "0.2", "-W", "5", kInner}, &out,
                           60);
}

TEST_F(SessionLab, TunnelModesChangeAndRestoreTheHost) {
    struct Case {
        const char* name;
        const char* scenario;
        std::vector<std::string> sets;
        bool esp, full;
    };
    const Case cases[] = {
        {"SSL", "tunnel_ssl", {}, false, false},
        {"ESP", "tunnel_esp", {}, true, false},
        {"full tunnel", "tunnel_esp", {"kmp.routes=[[\"0.0.0.0\",\"0.0.0.0\"]]", "kmp.monitor_routes=1"}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(w().startGateway(c.scenario, c.sets));
        ASSERT_TRUE(w().startHost());
        int port = w().host.port();
        ASSERT_CLIENT_RC(0, [&] {
            Ui ui(port);
            if (!bringUp(ui)) return 1;
            TLVMessage info = ui.info();
            EXPECT_EQ(1u, infoValue(info, ZR_ATTR_CONTROL_INFO_TUNNEL_STATUS));
            if (c.esp) {
                // The switch to ESP is reported by the statistics.
                long end = ctl::nowMs() + 20000;
                while (infoText(info, ZR_ATTR_CONTROL_INFO_TRANSPORT_MODE) != "ESP" && ctl::nowMs() < end) {
                    ui.loop.until([] { return false; }, 200);
                    info = ui.info();
                }
                EXPECT_EQ("ESP", infoText(info, ZR_ATTR_CONTROL_INFO_TRANSPORT_MODE));
                EXPECT_EQ("AES128/SHA1", infoText(info, ZR_ATTR_CONTROL_INFO_ENCR_TYPE));
                EXPECT_EQ("None", infoText(info, ZR_ATTR_CONTROL_INFO_COMPR_TYPE));
            } else {
                EXPECT_EQ("SSL", infoText(info, ZR_ATTR_CONTROL_INFO_TRANSPORT_MODE));
                EXPECT_EQ("SSL", infoText(info, ZR_ATTR_CONTROL_INFO_ENCR_TYPE));
                EXPECT_EQ("Deflate", infoText(info, ZR_ATTR_CONTROL_INFO_COMPR_TYPE));
            }
            // The host while the tunnel is up.
            lab::Snapshot during = l().snapshot();
            EXPECT_NE(std::string::npos, during.file("/etc/resolv.conf").find("10.200.0.53"));
            EXPECT_NE(std::string::npos, during.file("/etc/hosts").find(kGwName));
            EXPECT_EQ(c.full, during.text().find("zr_client") != std::string::npos) << during.text();
            EXPECT_FALSE(during.findRoutes(c.full ? "0.0.0.0/0" : "10.9.0.0/24").empty()) << during.text();
            EXPECT_FALSE(during.findRoutes("198.51.100.2/32").empty()) << during.text();

            // Counters follow a ping; both directions counted.
            uint32_t in0 = infoValue(info, ZR_ATTR_CONTROL_INFO_PKTS_IN);
            uint32_t out0 = infoValue(info, ZR_ATTR_CONTROL_INFO_PKTS_OUT);
            EXPECT_EQ(0, pingInner(3));
            TLVMessage after = ui.info();
            EXPECT_GE(infoValue(after, ZR_ATTR_CONTROL_INFO_PKTS_IN), in0 + 3);
            EXPECT_GE(infoValue(after, ZR_ATTR_CONTROL_INFO_PKTS_OUT), out0 + 3);
            EXPECT_GE(infoValue(after, ZR_ATTR_CONTROL_INFO_OCTETS_IN), 3u * 84);
            EXPECT_EQ(0u, infoValue(after, ZR_ATTR_CONTROL_INFO_PKT_IN_UNKNOWN_SPI));

            // The configuration as stored: status, groups 1 to 6, group 11, status again.
            TLVMessage cfg = ui.cfg();
            std::vector<uint16_t> groups;
            for (const TLVGroup* g = cfg.firstGroup(); g; g = cfg.nextGroup(g)) groups.push_back(TLVMessage::getType(g));
            if (groups.size() < 4) {
                ADD_FAILURE() << "GET_CFG holds " << groups.size() << " groups";
                return 1;
            }
            EXPECT_EQ(200, groups.front());
            EXPECT_EQ(200, groups.back());
            EXPECT_EQ(11, groups[groups.size() - 2]);
            EXPECT_EQ(0, ctl::statusOf(cfg));
            uint32_t addr = 0;
            EXPECT_TRUE(cfg.getValue(1, 1, &addr, 4));
            EXPECT_EQ(inet_addr(kTunAddr), addr);
            EXPECT_STREQ(kGwName, cfg.getString(11, 1));
            EXPECT_TRUE(cfg.getString(11, 3) && strstr(cfg.getString(11, 3), kQsid));
            EXPECT_FALSE(cfg.getString(11, 2));

            takeDown(ui);
            return 0;
        }, 180);
        expectRestored(c.name);
        // The groups 1-6 the gateway sent, byte for byte, came back in GET_CFG
        // (checked by the independent client); here: the order of the host changes.
        std::string log = hostLog(), missing;
        EXPECT_TRUE(inOrder(log, {"connecting to oxa lab-gateway", "Connected to oxa lab-gateway",
                                  "OXA sent DNS server 10.200.0.53", "adapter is configured", "added route to dest",
                                  "Tunnel setup done", "disconnecting from oxa lab-gateway with reason 0",
                                  "disconnected from oxa lab-gateway with reason 0"},
                            &missing))
            << "missing (in order): " << missing;
        // No secret in any line, level 50 included.
        EXPECT_EQ(std::string::npos, log.find(kQsid));
        EXPECT_EQ(0, w().host.stop(SIGTERM, 30));
    }
}

TEST_F(SessionLab, ConnectRefusedOrFailedEndsWithItsReason) {
    const char* const kWrongProxyPassword = "not-the-proxy-secret-7q";
    struct Case {
        const char* name;
        const char* scenario;
        std::vector<std::string> sets;
        const char* host;
        std::vector<std::pair<uint16_t, std::string>> attrs;
        long reason;
        std::vector<std::string> hostArgs;
        bool viaSquid;
        const char* logLine;  // the host's own account of it
    };
    const std::string stallOpens = "channel.faults=[{\"phase\":\"open\",\"action\":\"stall\",\"service\":4}]";
    const Case cases[] = {
        {"unresolvable gateway", "tunnel_ssl", {}, "nohost.invalid", {}, 6, {}, false, "getaddrinfo failed"},
        {"wrong certificate hash", "tunnel_ssl", {}, kGwName, {{ZR_ATTR_CONNECT_OXA_CERT_HASH, std::string(64, '0')}},
         9, {}, false, nullptr},
        {"untrusted certificate", "tunnel_ssl", {"tls.cert=untrusted"}, kGwName, {}, 6, {}, false, nullptr},
        {"invalid session cookie", "tunnel_ssl", {"sessions.preset=[]"}, kGwName, {}, 3, {}, false, nullptr},
        {"squid refuses the proxy credentials", "tunnel_ssl", {}, kGwName,
         {{ZR_ATTR_CONNECT_PROXY_AUTH_USER, "alice"}, {ZR_ATTR_CONNECT_PROXY_AUTH_PASSWD, kWrongProxyPassword}}, 2,
         {}, true, "Using proxy 172.16.1.1:3128"},
        // The library gives up on a gateway that never answers after 30 s.
        {"gateway stalls before its reply", "tunnel_ssl", {"channel.faults=[{\"phase\":\"reply\",\"action\":\"stall\"}]"},
         kGwName, {}, 7, {}, false, nullptr},
        // The tunnel channel is never opened: the connect timer (shortened to 6 s) ends it.
        {"no channel", "tunnel_ssl", {stallOpens}, kGwName, {}, 6, {"--timeouts", "6,30,60,2"}, false,
         "Timed out connecting to oxa lab-gateway"},
        {"configuration without group 1", "tunnel_ssl", {"kmp.groups=[2,3,4,5,6]"}, kGwName, {}, 4, {}, false,
         nullptr},
        {"channel lost before set-up", "tunnel_drop_before_setup", {}, kGwName, {}, 5, {}, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(w().startGateway(c.scenario, c.sets));
        if (c.viaSquid) {
            ASSERT_TRUE(w().startSquid("alice", "secret")) << readFile(w().squidDir + "/cache.log");
        }
        ASSERT_TRUE(w().startHost(c.hostArgs));
        int port = w().host.port();
        std::vector<std::pair<uint16_t, std::string>> attrs = c.attrs;
        if (c.viaSquid)
            attrs.push_back({ZR_ATTR_CONNECT_OXA_PROXY,
                             std::string(lab::Lab::kRouterLan) + ":" + std::to_string(World::kSquidPort)});
        time_t t0 = time(nullptr);
        ASSERT_CLIENT_RC(0, [&] {
            Ui ui(port);
            EXPECT_TRUE(ui.connected && ui.open());
            EXPECT_EQ(ZR_SUCCESS, ui.connect(c.host, attrs));
            EXPECT_TRUE(ui.waitFor("disconnect", 1, 90000));
            EXPECT_EQ(c.reason, ui.lastReason());
            EXPECT_EQ(0u, ui.api.count("connect"));
            EXPECT_EQ(0u, ui.api.count("reconnect"));
            EXPECT_TRUE(ui.waitGone(10000));
            return 0;
        }, 150);
        // Timer ends take their time: the library's 30 s, the shortened connect timer.
        EXPECT_GE(time(nullptr) - t0, c.reason == ZR_CONNECT_TIMEDOUT ? 29 : (c.hostArgs.empty() ? 0 : 5));
        expectRestored(c.name);
        std::string log = hostLog();
        if (c.logLine) {
            EXPECT_NE(std::string::npos, log.find(c.logLine));
        }
        if (c.viaSquid) {
            // squid saw the refused request; the password is in no log line.
            EXPECT_NE(std::string::npos, readFile(w().squidDir + "/access.log").find("407"));
            EXPECT_EQ(std::string::npos, log.find(kWrongProxyPassword));
            w().squid.stop(SIGTERM, 20);
        }
        EXPECT_EQ(0, w().host.stop(SIGTERM, 30));
    }
}

TEST_F(SessionLab, NoRouteToTheFirstHop) {
    ASSERT_TRUE(w().startGateway("tunnel_ssl", {}));
    ASSERT_TRUE(w().startHost());
    int port = w().host.port();
    ASSERT_EQ(0, l().exec("client", {"/sbin/ip", "route", "del", "default"}));
    lab::Snapshot noDefault = l().snapshot();
    ASSERT_CLIENT_RC(0, [&] {
        Ui ui(port);
        EXPECT_TRUE(ui.connected && ui.open());
        EXPECT_EQ(ZR_SUCCESS, ui.connect(kGwName));
        EXPECT_TRUE(ui.waitFor("disconnect", 1, 30000));
        EXPECT_EQ(6, ui.lastReason());
        return 0;
    }, 60);
    lab::Snapshot after = l().snapshot();
    EXPECT_TRUE(noDefault == after) << noDefault.diff(after);
    ASSERT_EQ(0, l().exec("client", {"/sbin/ip", "route", "add", "default", "via", lab::Lab::kRouterLan}));
    EXPECT_NE(std::string::npos, readFile(w().hostLog).find("add OXA route failed"));
}

TEST_F(SessionLab, ReconnectKeepsTheHostOrEndsWithItsReason) {
    struct Case {
        const char* name;
        const char* scenario;
        std::vector<std::string> hostArgs;
        long reason;  // -1: reconnected, then ended by DISCONNECT
        bool refusedFirstReopen;
    };
    const Case cases[] = {
        {"same groups, SSL", "tunnel_reconnect_same", {}, -1, false},
        {"close marker", "tunnel_drop_close", {}, -1, false},
        {"abort without close_notify", "tunnel_drop_abort", {}, -1, false},
        {"time-out marker ends the gateway session", "tunnel_drop_timeout", {}, 3, false},
        {"same groups, new ESP keys", "tunnel_esp_reconnect_same", {}, -1, false},
        {"second open refused", "tunnel_second_open_refused", {}, -1, true},
        {"changed DNS list", "tunnel_reconnect_dns_changed", {}, 8, false},
        {"every reopen refused", "tunnel_reopen_refused", {"--timeouts", "60,30,9,2"}, 6, true},
        {"no configuration after the reopen", "tunnel_reconnect_301_withheld", {"--timeouts", "60,4,60,2"}, 6, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(w().startGateway(c.scenario, {}));
        ASSERT_TRUE(w().startHost(c.hostArgs));
        int port = w().host.port();
        ASSERT_CLIENT_RC(0, [&] {
            Ui ui(port);
            if (!bringUp(ui)) return 1;
            lab::Snapshot up = l().snapshot();
            // The first packet makes the gateway end the channel; a time-out
            // marker ends the gateway session, which is not reconnected.
            bool reconnects = c.reason != ZR_SESSION_TIMEOUT;
            pingInner(1);
            if (reconnects) {
                EXPECT_TRUE(ui.waitFor("reconnect", 1, 30000));
            }
            if (c.refusedFirstReopen) {
                // Between the refused reopen and the retry 2 s later: reconnecting.
                EXPECT_EQ(0u, infoValue(ui.info(), ZR_ATTR_CONTROL_INFO_TUNNEL_STATUS));
            }
            if (c.reason < 0) {
                EXPECT_TRUE(ui.waitFor("connect", 2, 60000)) << "reason " << ui.lastReason();
                EXPECT_EQ(1u, ui.api.count("reconnect"));
                EXPECT_EQ(1u, infoValue(ui.info(), ZR_ATTR_CONTROL_INFO_TUNNEL_STATUS));
                // Every host change was kept across the reconnect.
                lab::Snapshot again = l().snapshot();
                EXPECT_TRUE(up == again) << up.diff(again);
                EXPECT_EQ(0, pingInner(2));
                EXPECT_EQ(ZR_SUCCESS, ui.api.disconnect());
                EXPECT_TRUE(ui.waitFor("disconnect"));
                EXPECT_EQ(0, ui.lastReason());
            } else {
                EXPECT_TRUE(ui.waitFor("disconnect", 1, 90000));
                EXPECT_EQ(c.reason, ui.lastReason());
                EXPECT_EQ(1u, ui.api.count("connect"));
                EXPECT_EQ(reconnects ? 1u : 0u, ui.api.count("reconnect"));
            }
            EXPECT_TRUE(ui.waitGone(10000));
            return 0;
        }, 200);
        expectRestored(c.name);
        std::string log = hostLog();
        if (c.refusedFirstReopen) {
            // Refused opens are retried by the 2-second timer, never at once.
            EXPECT_NE(std::string::npos, log.find("reconnecting attempts = 2"));
        }
        if (c.reason < 0) {
            EXPECT_NE(std::string::npos, log.find("Reconnect success after"));
        }
        EXPECT_EQ(0, w().host.stop(SIGTERM, 30));
    }
}

TEST_F(SessionLab, FirstHopLostOrMovedAtReconnect) {
    using Cmds = std::vector<std::vector<std::string>>;
    const std::string ip = "/sbin/ip", gwWan = lab::Lab::kGatewayWan;
    struct Case {
        const char* name;
        Cmds cut, mend;  // in the client, while the tunnel is up / after it ended
        bool retried;    // true: retried until the window ends; false: ended at the first attempt
        const char* logLine;
    };
    const Case cases[] = {
        {"no route to the first hop",
         {{ip, "route", "del", "default"}, {ip, "route", "del", gwWan}},
         {{ip, "route", "add", "default", "via", lab::Lab::kRouterLan}},
         true, "reconnect period to oxa lab-gateway expired"},
        // The way to the gateway now leaves through another device.
        {"another interface",
         {{ip, "link", "add", "kyvother0", "type", "veth", "peer", "name", "kyvother1"},
          {ip, "link", "set", "kyvother1", "up"}, {ip, "link", "set", "kyvother0", "up"},
          {ip, "route", "del", "default"}, {ip, "route", "del", gwWan}, {ip, "route", "add", "default", "dev", "kyvother0"}},
         {{ip, "link", "del", "kyvother0"}, {ip, "route", "add", "default", "via", lab::Lab::kRouterLan}},
         false, "Interface has been changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(w().startGateway("tunnel_ssl", {}));
        // The reconnect window shortened to 8 s (the retry stays at 2 s).
        ASSERT_TRUE(w().startHost({"--timeouts", "60,30,8,2"}));
        int port = w().host.port();
        ASSERT_CLIENT_RC(0, [&] {
            Ui ui(port);
            if (!bringUp(ui)) return 1;
            std::string out;
            for (const auto& cmd : c.cut) EXPECT_EQ(0, lab::runCapture(cmd, &out, 30)) << cmd[1] << " " << cmd[2];
            EXPECT_TRUE(w().gateway.command("kmp drop reset"));
            EXPECT_TRUE(ui.waitFor("reconnect", 1, 30000));
            time_t t0 = time(nullptr);
            EXPECT_TRUE(ui.waitFor("disconnect", 1, 60000));
            EXPECT_EQ(6, ui.lastReason());
            if (c.retried) {
                EXPECT_GE(time(nullptr) - t0, 6);
            }
            EXPECT_EQ(1u, ui.api.count("reconnect"));
            for (const auto& cmd : c.mend) EXPECT_EQ(0, lab::runCapture(cmd, &out, 30)) << cmd[1] << " " << cmd[2];
            return 0;
        }, 120);
        expectRestored(c.name);
        std::string log = hostLog();
        EXPECT_NE(std::string::npos, log.find(c.logLine));
        // Retries come from the 2-second timer; a changed interface ends the first attempt.
        EXPECT_EQ(c.retried, log.find("reconnecting attempts = 3") != std::string::npos);
        EXPECT_EQ(c.retried, log.find("reconnecting attempts = 2") != std::string::npos);
        EXPECT_EQ(1, w().countRecords("kmp_open"));
        EXPECT_EQ(0, w().host.stop(SIGTERM, 30));
    }
}

// A path that stops carrying the channel with no change of routes at all
// (the router drops the gateway's packets): the data waiting on the channel
// fails it within its time-out (30 s), the reconnect runs, and with the path
// still gone the window ends the session with 6 and the host comes back.
TEST_F(SessionLab, DeadPathWithoutARouteChangeEndsTheTunnel) {
    const std::vector<std::string> cut = {"/sbin/ip", "route", "add", "blackhole", lab::Lab::kGatewayWan};
    ASSERT_TRUE(w().startGateway("tunnel_ssl", {}));
    // The reconnect window shortened to 8 s (the retry stays at 2 s).
    ASSERT_TRUE(w().startHost({"--timeouts", "60,30,8,2"}));
    int port = w().host.port();
    ASSERT_CLIENT_RC(0, [&] {
        Ui ui(port);
        if (!bringUp(ui)) return 1;
        EXPECT_EQ(0, pingInner(1));
        EXPECT_EQ(0, l().exec("router", cut));
        long cutAt = ctl::nowMs();
        // Packets for the tunnel: data on the channel that nobody acknowledges.
        EXPECT_NE(0, pingInner(2));
        // A guard far above the channel's time-out, far below the minutes
        // the connection would otherwise wait.
        bool failed = ui.waitFor("reconnect", 1, 150000);
        EXPECT_TRUE(failed) << "the channel did not fail";
        fprintf(stderr, "the channel failed %ld ms after its path was cut\n", ctl::nowMs() - cutAt);
        if (failed) {
            EXPECT_TRUE(ui.waitFor("disconnect", 1, 60000));
            EXPECT_EQ(6, ui.lastReason());
            EXPECT_TRUE(ui.waitGone(10000));
        }
        return 0;
    }, 300);
    EXPECT_EQ(0, l().exec("router", {"/sbin/ip", "route", "del", "blackhole", lab::Lab::kGatewayWan}));
    expectRestored("dead path");
    std::string log = hostLog();
    EXPECT_NE(std::string::npos, log.find("control channel disconnected due to error")) << log;
    EXPECT_NE(std::string::npos, log.find("reconnect period to oxa lab-gateway expired")) << log;
    EXPECT_EQ(0, w().host.stop(SIGTERM, 30));
}

// The channel's connection as the client's kernel has it: its local port
// (0 when there is none) and the keep-alive probes it has sent unanswered.
struct ChannelSocket {
    int port = 0;
    int probesOut = -1;
};

ChannelSocket channelSocket() {
    ChannelSocket c;
    std::string out;
    if (lab::runCapture({"/usr/bin/ss", "-tonH", "state", "established", "dst",
                         std::string(lab::Lab::kGatewayWan) + ":443"},
                        &out, 30) != 0)
        return c;
    std::istringstream lines(out);
    std::string line;
    // Only the channel asks for keep-alive: "timer:(keepalive,<left>,<probes>)".
    while (std::getline(lines, line)) {
        size_t k = line.find("timer:(keepalive,");
        size_t local = line.find(std::string(lab::Lab::kClientLan) + ":");
        if (k == std::string::npos || local == std::string::npos) continue;
        size_t comma = line.find(',', k + 17);
        if (comma == std::string::npos) continue;
        c.port = atoi(line.c_str() + local + strlen(lab::Lab::kClientLan) + 1);
        c.probesOut = atoi(line.c_str() + comma + 1);
    }
    return c;
}

// The packets a rule of the router's FORWARD chain with this comment has
// matched, -1 when there is none.
int routerRuleCount(lab::Lab& l, const std::string& comment) {
    std::string out;
    if (l.exec("router", {"/usr/sbin/iptables", "-w", "-nvxL", "FORWARD"}, &out) != 0) return -1;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        if (line.find("/* " + comment + " */") != std::string::npos) return atoi(line.c_str());
    return -1;
}

// An idle channel (the tunnel in ESP mode) that loses one keep-alive probe,
// or the gateway's answer to one, on the way: the probe is sent again and
// answered, and the same connection carries on; the tunnel never reconnects.
TEST_F(SessionLab, OneLostKeepAliveProbeOrAnswerLeavesAnIdleChannelUp) {
    const std::string client = lab::Lab::kClientLan, gateway = lab::Lab::kGatewayWan;
    const std::vector<std::string> fromClient = {"-s", client, "-d", gateway, "--dport", "443"};
    struct Case {
        const char* name;
        std::vector<std::string> lost;  // the router's match for the one empty segment it drops
    } cases[] = {
        {"a lost probe", fromClient},
        {"a lost answer", {"-s", gateway, "--sport", "443", "-d", client}},
    };
    // An empty segment of the channel with nothing but ACK set (a probe, an
    // answer): dropped once (a quota of one such segment), or counted.
    auto rule = [](const char* op, const std::vector<std::string>& match, const char* comment, bool drop) {
        std::vector<std::string> r = {"/usr/sbin/iptables", "-w", op, "FORWARD", "-p", "tcp"};
        r.insert(r.end(), match.begin(), match.end());
        for (const char* a : {"--tcp-flags", "ALL", "ACK", "-m", "length", "--length", "40:52"}) r.push_back(a);
        if (drop)
            for (const char* a : {"-m", "quota", "--quota", "52"}) r.push_back(a);
        for (const char* a : {"-m", "comment", "--comment"}) r.push_back(a);
        r.push_back(comment);
        if (drop) {
            r.push_back("-j");
            r.push_back("DROP");
        }
        return r;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(w().startGateway("tunnel_esp", {}));
        ASSERT_TRUE(w().startHost());
        int port = w().host.port();
        EXPECT_CLIENT_RC(0, [&] {
            Ui ui(port);
            if (!bringUp(ui)) return 1;
            EXPECT_TRUE(waitUntil([&] { return w().countRecords("kmp_mode", "\"esp\"") >= 1; }, 60000));
            EXPECT_EQ(0, pingInner(1));
            ChannelSocket first;
            EXPECT_TRUE(ui.loop.until([&] { return (first = channelSocket()).probesOut == 0; }, 60000));
            EXPECT_EQ(0, l().exec("router", rule("-I", c.lost, "lost", true)));
            // Above it, so that it sees the dropped probe too.
            EXPECT_EQ(0, l().exec("router", rule("-I", fromClient, "seen", false)));
            // Once the one segment is lost, the client's next empty segment
            // through the router: a probe sent again, or (the connection
            // failed) the first of a new one. The guards are far above the
            // times the channel sets.
            int seenAtLoss = -1;
            bool lost = ui.loop.until([&] {
                if (routerRuleCount(l(), "lost") < 1) return false;
                seenAtLoss = routerRuleCount(l(), "seen");
                return true;
            }, 400000);
            EXPECT_TRUE(lost) << "nothing lost";
            EXPECT_TRUE(ui.loop.until([&] { return routerRuleCount(l(), "seen") > seenAtLoss; }, 400000));
            ChannelSocket now;
            EXPECT_TRUE(ui.loop.until([&] { return (now = channelSocket()).probesOut == 0; }, 60000));
            EXPECT_EQ(first.port, now.port) << "the channel's connection ended";
            EXPECT_EQ(1, routerRuleCount(l(), "lost"));
            EXPECT_EQ(0u, ui.api.count("reconnect"));
            EXPECT_EQ(0, pingInner(1));
            takeDown(ui);
            return 0;
        }, 1200);
        EXPECT_EQ(0, l().exec("router", rule("-D", c.lost, "lost", true)));
        EXPECT_EQ(0, l().exec("router", rule("-D", fromClient, "seen", false)));
        expectRestored(c.name);
        EXPECT_EQ(std::string::npos, hostLog().find("control channel disconnected due to error")) << c.name;
        EXPECT_EQ(0, w().host.stop(SIGTERM, 30));
    }
}

using lab::leavesBy;

// The system's way to the gateway moves while the pinned path still carries
// (a cable plugged in on another link, Ethernet's metric raised, a route to
// the gateway's network on the other link, two equal defaults reordered, an
// on-link route towards the gateway that leads nowhere): the tunnel asks its
// pinned path, hears it, and stays on it, in SSL and in ESP mode; no
// reconnect, and traffic still passes.
TEST_F(SessionLab, MovedWayWhileThePinnedPathCarries) {
    using Cmds = std::vector<std::vector<std::string>>;
    const std::string ip = "/sbin/ip", router = lab::Lab::kRouterLan, other = "172.16.1.254";
    const Cmds otherLink = {{ip, "link", "add", "kyvother0", "type", "veth", "peer", "name", "kyvother1"},
                            {ip, "link", "set", "kyvother1", "up"},
                            {ip, "link", "set", "kyvother0", "up"}};
    auto with = [](Cmds a, const Cmds& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* name;
        const char* scenario;
        Cmds pre, change, mend;  // before the tunnel, while it is up, after it ended
    };
    const Cmds wifiOnEth0 = {{ip, "route", "del", "default"},
                             {ip, "route", "add", "default", "via", router, "metric", "600"}};
    const Cmds mendWifi = {{ip, "route", "del", "default", "via", router, "metric", "600"},
                           {ip, "route", "add", "default", "via", router}};
    const Cmds cable = {{ip, "route", "add", "default", "dev", "kyvother0", "metric", "100"}};
    const Cmds dropOtherLink = {{ip, "link", "del", "kyvother0"}};
    const Case cases[] = {
        {"a cable plugged in, SSL", "tunnel_ssl", with(otherLink, wifiOnEth0), cable, with(dropOtherLink, mendWifi)},
        {"a cable plugged in, ESP", "tunnel_esp", with(otherLink, wifiOnEth0), cable, with(dropOtherLink, mendWifi)},
        {"Ethernet's metric raised above the other link's, ESP", "tunnel_esp",
         with(otherLink, {{ip, "route", "del", "default"},
                          {ip, "route", "add", "default", "via", router, "metric", "100"},
                          {ip, "route", "add", "default", "dev", "kyvother0", "metric", "600"}}),
         {{ip, "route", "del", "default", "via", router, "metric", "100"},
          {ip, "route", "add", "default", "via", router, "metric", "20100"}},
         with(dropOtherLink, {{ip, "route", "del", "default", "via", router, "metric", "20100"},
                              {ip, "route", "add", "default", "via", router}})},
        {"a route to the gateway's network on the other link, SSL", "tunnel_ssl", otherLink,
         {{ip, "route", "add", "198.51.100.0/24", "dev", "kyvother0"}}, dropOtherLink},
        {"two equal defaults reordered, SSL", "tunnel_ssl",
         {{ip, "route", "del", "default"}, {ip, "route", "add", "default", "via", router, "metric", "600"},
          {ip, "route", "append", "default", "via", other, "metric", "600"}},
         {{ip, "route", "del", "default", "via", router, "metric", "600"},
          {ip, "route", "append", "default", "via", router, "metric", "600"}},
         {{ip, "route", "del", "default", "via", other, "metric", "600"}, mendWifi[0], mendWifi[1]}},
        {"an on-link route towards the gateway that leads nowhere, SSL", "tunnel_ssl", {},
         {{ip, "route", "add", "198.51.100.0/24", "dev", "eth0"}},
         {{ip, "route", "del", "198.51.100.0/24", "dev", "eth0"}}},
    };
    const std::string carries = "the pinned path to oxa lab-gateway still carries: the tunnel stays on it";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        ASSERT_CLIENT_RC(0, [&] {
            for (const auto& cmd : c.pre) EXPECT_EQ(0, lab::runCapture(cmd, &out, 30)) << cmd[1] << " " << cmd[2];
            return 0;
        }, 60);
        ASSERT_TRUE(w().startGateway(c.scenario, {}));
        // A reconnect would end at once (another interface) or within 8 s.
        ASSERT_TRUE(w().startHost({"--timeouts", "60,30,8,2"}));
        int port = w().host.port();
        ASSERT_CLIENT_RC(0, [&] {
            Ui ui(port);
            if (!bringUp(ui)) return 1;
            if (strcmp(c.scenario, "tunnel_esp") == 0) {
                EXPECT_TRUE(waitUntil([&] { return w().countRecords("kmp_mode", "\"esp\"") >= 1; }, 60000));
            }
            for (const auto& cmd : c.change) EXPECT_EQ(0, lab::runCapture(cmd, &out, 30)) << cmd[1] << " " << cmd[2];
            // Told at a check, judged at a later one: a guard far above both.
            bool stays = waitUntil([&] { return hostLog().find(carries) != std::string::npos; }, 90000);
            EXPECT_TRUE(stays) << hostLog();
            EXPECT_EQ(0u, ui.api.count("reconnect"));
            EXPECT_EQ(0u, ui.api.count("disconnect"));
            EXPECT_EQ(1u, infoValue(ui.info(), ZR_ATTR_CONTROL_INFO_TUNNEL_STATUS));
            EXPECT_EQ(0, pingInner(2));
            lab::Snapshot now = l().snapshot();
            EXPECT_TRUE(now.hasRoute("198.51.100.2/32", router, "eth0", 1)) << now.text();
            if (strcmp(c.scenario, "tunnel_esp") == 0) {
                EXPECT_EQ("ESP", infoText(ui.info(), ZR_ATTR_CONTROL_INFO_TRANSPORT_MODE));
            }
            takeDown(ui);
            return 0;
        }, 240);
        std::string log = hostLog();
        EXPECT_NE(std::string::npos, log.find("the way to oxa lab-gateway has moved: asking its pinned path to answer"))
            << log;
        EXPECT_EQ(std::string::npos, log.find("reconnecting over")) << log;
        EXPECT_EQ(0, w().host.stop(SIGTERM, 30));
        ASSERT_CLIENT_RC(0, [&] {
            for (const auto& cmd : c.mend) EXPECT_EQ(0, lab::runCapture(cmd, &out, 30)) << cmd[1] << " " << cmd[2];
            return 0;
        }, 60);
        expectRestored(c.name);
    }
}

// A full tunnel (monitor routes on, override routes off) whose lowered
// default a lease renewal puts back at metric 0: the next check lowers it
// again, an outside address goes through the tunnel again, the tunnel stays
// up and carries; at the end the system's default is as it was.
TEST_F(SessionLab, FullTunnelTakesBackARenewedDefault) {
    const std::string ip = "/sbin/ip", router = lab::Lab::kRouterLan;
    ASSERT_TRUE(w().startGateway(
        "tunnel_ssl", {"kmp.routes=[[\"0.0.0.0\",\"0.0.0.0\"],[\"10.9.0.0\",\"255.255.255.0\"]]", "kmp.monitor_routes=1"}));
    ASSERT_TRUE(w().startHost());
    int port = w().host.port();
    ASSERT_CLIENT_RC(0, [&] {
        Ui ui(port);
        if (!bringUp(ui)) return 1;
        const std::string tun = leavesBy(kInner);  // the tunnel's device
        EXPECT_NE("eth0", tun);
        EXPECT_EQ(tun, leavesBy("203.0.113.7"));
        std::string out;
        EXPECT_EQ(0, lab::runCapture({ip, "route", "del", "default", "via", router, "dev", "eth0"}, &out, 30));
        EXPECT_EQ(0, lab::runCapture({ip, "route", "add", "default", "via", router, "dev", "eth0"}, &out, 30));
        // Taken back as it appears (a guard for a busy machine).
        EXPECT_TRUE(waitUntil([&] { return leavesBy("203.0.113.7") == tun; }, 60000)) << hostLog();
        EXPECT_EQ(tun, leavesBy("8.8.8.8"));
        lab::Snapshot now = l().snapshot();
        EXPECT_TRUE(now.hasRoute("0.0.0.0/0", router, "eth0", 10)) << now.text();
        EXPECT_FALSE(now.hasRoute("0.0.0.0/0", router, "eth0", 0)) << now.text();
        EXPECT_EQ(0, pingInner(2));
        EXPECT_EQ(1u, infoValue(ui.info(), ZR_ATTR_CONTROL_INFO_TUNNEL_STATUS));
        EXPECT_EQ(0u, ui.api.count("reconnect"));
        takeDown(ui);
        return 0;
    }, 180);
    expectRestored("renewed default");
    std::string log = hostLog();
    EXPECT_NE(std::string::npos,
              log.find("the system's route to 0.0.0.0/0.0.0.0 via 172.16.1.1 dev eth0 metric 0 takes the tunnel's "
                       "traffic: taken back as it appeared"))
        << log;
    EXPECT_EQ(0, w().host.stop(SIGTERM, 30));
}

// A full tunnel whose lowered default the system puts back at its own
// metric with other attributes (another protocol, no source): one lowered
// copy stands while up, and every end (Ctrl-C, the monitor's own for a
// missing route, a kill undone by the next start) leaves the default as the
// system alone would have left it.
TEST_F(SessionLab, FullTunnelEndLeavesNoLoweredCopyOfAReplacedDefault) {
    const std::string ip = "/sbin/ip", router = lab::Lab::kRouterLan;
    const std::vector<std::string> dhcp = {ip, "route", "replace", "default", "via", router, "dev", "eth0",
                                           "proto", "dhcp", "src", lab::Lab::kClientLan};
    const std::vector<std::string> plain = {ip, "route", "replace", "default", "via", router, "dev", "eth0"};
    std::vector<std::string> putBack = {ip, "route", "add", "default", "via", router, "dev", "eth0", "proto", "static"};
    std::vector<std::string> replaced = putBack;
    replaced[2] = "replace";
    const std::string loweredAt = "routeattr 0.0.0.0/0 via 172.16.1.1 dev eth0 metric 10 ";
    enum End { kCtrlC, kMonitorEnds, kKilled };
    const std::pair<End, const char*> ends[] = {
        {kCtrlC, "Ctrl-C"}, {kMonitorEnds, "ended by the monitor"}, {kKilled, "killed, undone by the next start"}};
    for (const auto& e : ends) {
        SCOPED_TRACE(e.second);
        std::string out;
        // The table had the tunnel never run: the system replaces its default.
        ASSERT_CLIENT_RC(0, [&] { return lab::runCapture(dhcp, &out, 30) || lab::runCapture(replaced, &out, 30); }, 60);
        lab::Snapshot expected = l().snapshot();
        ASSERT_CLIENT_RC(0, [&] { return lab::runCapture(dhcp, &out, 30); }, 60);
        ASSERT_TRUE(w().startGateway("tunnel_ssl", {"kmp.routes=[[\"0.0.0.0\",\"0.0.0.0\"],[\"10.9.0.0\",\"255.255.255.0\"]]",
                                                    "kmp.monitor_routes=1"}));
        ASSERT_TRUE(w().startHost());
        int port = w().host.port();
        const std::string takenBack =
            "the system's route to 0.0.0.0/0.0.0.0 via 172.16.1.1 dev eth0 metric 0 takes the tunnel's traffic: taken "
            "back as it appeared";
        // Up, the default put back and taken back, the tunnel carrying: 0 when all held.
        auto upAndPutBack = [&](Ui& ui) {
            if (!bringUp(ui)) return 1;
            const std::string tun = leavesBy(kInner);
            std::string o;
            if (lab::runCapture(putBack, &o, 30) != 0) return 2;
            // Taken back as it appears (a guard for a busy machine).
            if (!waitUntil([&] { return hostLog().find(takenBack) != std::string::npos; }, 60000)) return 3;
            return leavesBy("203.0.113.7") == tun ? 0 : 4;
        };
        const int sig = e.first == kKilled ? SIGKILL : e.first == kCtrlC ? SIGINT : SIGTERM;
        pid_t uiPid = -1;
        ASSERT_TRUE(uiHoldsTunnel(port, sig, upAndPutBack, &uiPid, e.first == kMonitorEnds ? 1 : 0));
        lab::Snapshot now = l().snapshot();
        std::vector<std::string> copies;
        for (const std::string& a : now.attrs)
            if (a.compare(0, loweredAt.size(), loweredAt) == 0) copies.push_back(a);
        EXPECT_EQ(std::vector<std::string>{loweredAt + "unicast proto static scope global src - flags -"}, copies)
            << now.text();
        EXPECT_NE(std::string::npos, hostLog().find("route to 0.0.0.0/0.0.0.0 via 172.16.1.1 dev eth0 came back with "
                                                    "other attributes: its lowered copy is replaced"))
            << hostLog();
        if (e.first == kMonitorEnds) {
            // A tunnel route gone: the monitor ends the session (reason 1) at its next check.
            EXPECT_CLIENT_RC(0, [&] { return lab::runCapture({ip, "route", "del", "10.9.0.0/24"}, &out, 30); }, 60);
            expectUiEnded(uiPid);
            EXPECT_EQ(0, w().host.stop(SIGTERM, 30)) << w().hostErr();
        } else {
            int rc = w().host.stop(sig, 60);
            expectUiEnded(uiPid);
            if (sig == SIGKILL) {
                EXPECT_EQ(128 + SIGKILL, rc);
                ASSERT_TRUE(w().startHost());
                EXPECT_NE(std::string::npos, hostLog().find("undid the routes of 1 tunnels"));
                EXPECT_EQ(0, w().host.stop(SIGTERM, 30)) << w().hostErr();
            } else {
                EXPECT_EQ(0, rc) << w().hostErr();
            }
        }
        lab::Snapshot after = l().snapshot();
        EXPECT_TRUE(expected == after) << expected.diff(after);
        w().gateway.stop(SIGTERM, 20);
        // The lab's own default again, and whatever the tunnel left at the lowered metric gone.
        ASSERT_CLIENT_RC(0, [&] {
            for (int i = 0; i < 4 && lab::runCapture({ip, "route", "del", "default", "metric", "10"}, &out, 30) == 0;
                 i++) {
            }
            return lab::runCapture(plain, &out, 30);
        }, 60);
        expectRestored(e.second);
    }
}

// An outside address on the router's loopback that counts the datagrams
// arriving from the client's LAN address: traffic that went around the tunnel.
struct OutsideCounter {
    static constexpr const char* kAddr = "192.0.2.77";
    static constexpr int kPort = 9977;
    World& w;
    Proc proc;
    bool ok = false;
    explicit OutsideCounter(World& world) : w(world) {
        ok = w.l->exec("router", {"/sbin/ip", "addr", "add", std::string(kAddr) + "/32", "dev", "lo"}) == 0;
        const std::string script = std::string(
                                       "import select, socket, sys\n"
                                       "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                       "s.bind(('") + kAddr + "', " + std::to_string(kPort) + "))\n"
                                   "print('PORT " + std::to_string(kPort) + "', flush=True)\n"
                                   "n = 0\n"
                                   "while True:\n"
                                   "    r = select.select([s, sys.stdin], [], [])[0]\n"
                                   "    if s in r:\n"
                                   "        d, a = s.recvfrom(2048)\n"
                                   "        n += a[0] == '" + lab::Lab::kClientLan + "'\n"
                                   "    if sys.stdin in r:\n"
                                   "        if not sys.stdin.readline():\n"
                                   "            break\n"
                                   "        print('COUNT %d' % n, flush=True)\n";
        ok = ok && proc.start(w.suffix(), "router", {"/usr/bin/python3", "-c", script}, w.work + "/outside.err");
    }
    ~OutsideCounter() {
        proc.stop(SIGKILL, 10);
        w.l->exec("router", {"/sbin/ip", "addr", "del", std::string(kAddr) + "/32", "dev", "lo"});
    }
    // What has arrived from the client's LAN address; -1 when it did not answer.
    long count() {
        if (!proc.command("count")) return -1;
        std::string line;
        long end = ctl::nowMs() + 30000;
        char ch;
        while (ctl::nowMs() < end) {
            pollfd p = {proc.out, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            if (read(proc.out, &ch, 1) != 1) break;
            if (ch == '\n') return line.compare(0, 6, "COUNT ") == 0 ? atol(line.c_str() + 6) : -1;
            line += ch;
        }
        return -1;
    }
};

// A full tunnel (monitor on, override off) whose system default a network
// manager puts back at metric 0 every second, while the tunnel is up and
// while it reconnects (every reopen refused, the next attempt far away):
// each route is taken back as it appears, so an outside address leaves by
// the tunnel in nearly every look and next to nothing reaches the router
// from the LAN address; the tunnel stays up, carries everything after, and
// the end leaves the system's default as it was.
TEST_F(SessionLab, FullTunnelLeaksNothingWhileAManagerPutsItsDefaultBack) {
    struct Case {
        const char* name;
        const char* scenario;
        bool esp, reconnecting;
    };
    const Case cases[] = {
        {"SSL, up", "tunnel_ssl", false, false},
        {"ESP, up", "tunnel_esp", true, false},
        {"SSL, reconnecting", "tunnel_reopen_refused", false, true},
        {"ESP, reconnecting", "tunnel_reopen_refused", true, true},
    };
    const std::string ip = "/sbin/ip", router = lab::Lab::kRouterLan;
    const int kReAdds = 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> sets = {"kmp.routes=[[\"0.0.0.0\",\"0.0.0.0\"],[\"10.9.0.0\",\"255.255.255.0\"]]",
                                         "kmp.monitor_routes=1"};
        if (c.esp) sets.push_back("kmp.esp={}");
        ASSERT_TRUE(w().startGateway(c.scenario, sets));
        // The reconnect's next attempt 30 s away: only the monitor can act meanwhile.
        ASSERT_TRUE(w().startHost(c.reconnecting ? std::vector<std::string>{"--timeouts", "60,30,120,30"}
                                                 : std::vector<std::string>{}));
        OutsideCounter outside(w());
        ASSERT_TRUE(outside.ok);
        int port = w().host.port();
        EXPECT_CLIENT_RC(0, [&] {
            Ui ui(port);
            if (!bringUp(ui)) return 1;
            const std::string tun = leavesBy(kInner);
            EXPECT_NE("eth0", tun);
            EXPECT_EQ(tun, leavesBy(OutsideCounter::kAddr));
            if (c.esp) {
                EXPECT_TRUE(waitUntil([&] { return w().countRecords("kmp_mode", "\"esp\"") >= 1; }, 60000));
            }
            if (c.reconnecting) {
                pingInner(1);  // the gateway resets the channel
                EXPECT_TRUE(ui.waitFor("reconnect", 1, 30000));
                EXPECT_EQ(0u, infoValue(ui.info(), ZR_ATTR_CONTROL_INFO_TUNNEL_STATUS));
            }
            std::atomic<bool> done(false);
            int reAdded = 0;
            std::thread manager([&] {
                for (int i = 0; i < kReAdds; i++) {
                    std::string out;
                    reAdded += lab::runCapture({ip, "route", "add", "default", "via", router, "dev", "eth0"}, &out,
                                               30) == 0;
                    usleep(1000000);
                }
                done = true;
            });
            int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in to = {};
            to.sin_family = AF_INET;
            to.sin_port = htons(OutsideCounter::kPort);
            to.sin_addr.s_addr = inet_addr(OutsideCounter::kAddr);
            int looks = 0, leaked = 0, sent = 0;
            while (!done) {
                looks++;
                leaked += leavesBy(OutsideCounter::kAddr) != tun;
                sent += sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 1;
                usleep(150000);
            }
            manager.join();
            close(s);
            // Each route the manager put back was gone again before its next try.
            EXPECT_GE(reAdded, kReAdds / 2);
            EXPECT_LE(leaked * 4, looks) << leaked << " of " << looks << " looks left in the clear";
            long arrived = outside.count();
            EXPECT_GE(arrived, 0);
            EXPECT_LE(arrived * 4, sent) << arrived << " of " << sent << " reached the router from the LAN";
            EXPECT_TRUE(waitUntil([&] { return leavesBy(OutsideCounter::kAddr) == tun; }, 60000));
            if (!c.reconnecting) {
                EXPECT_EQ(tun, leavesBy("203.0.113.7"));
                EXPECT_EQ(0, pingInner(2));
                EXPECT_EQ(1u, infoValue(ui.info(), ZR_ATTR_CONTROL_INFO_TUNNEL_STATUS));
                EXPECT_EQ(0u, ui.api.count("reconnect"));
                takeDown(ui);
            } else {
                EXPECT_EQ(0u, infoValue(ui.info(), ZR_ATTR_CONTROL_INFO_TUNNEL_STATUS));
                EXPECT_EQ(ZR_SUCCESS, ui.api.disconnect());
                EXPECT_TRUE(ui.waitFor("disconnect", 1, 30000));
                EXPECT_TRUE(ui.waitGone(10000));
            }
            return 0;
        }, 240);
        expectRestored(c.name);
        std::string log = hostLog(), missing;
        const std::string takenBack =
            "the system's route to 0.0.0.0/0.0.0.0 via 172.16.1.1 dev eth0 metric 0 takes the tunnel's traffic: "
            "taken back as it appeared";
        if (c.reconnecting) {
            EXPECT_TRUE(inOrder(log, {"Registering new timer for reconnection", takenBack}, &missing)) << missing;
            EXPECT_EQ(std::string::npos, log.find("Reconnect success"));
        } else {
            EXPECT_NE(std::string::npos, log.find(takenBack)) << log;
        }
        EXPECT_EQ(0, w().host.stop(SIGTERM, 30));
    }
}

TEST_F(SessionLab, IPv6RulesThatCannotBeLoadedEndWith11) {
    ASSERT_TRUE(w().startGateway("tunnel_ssl", {"kmp.routes=[[\"0.0.0.0\",\"0.0.0.0\"]]", "kmp.monitor_routes=1"}));
    ASSERT_TRUE(w().startHost());
    int port = w().host.port();
    ASSERT_CLIENT_RC(0, [&] {
        // Only inside the client's private mounts: the rules loader fails.
        std::string out;
        if (lab::runCapture({"/bin/mount", "--bind", "/bin/false", "/sbin/ip6tables-restore"}, &out, 30) != 0) {
            ADD_FAILURE() << "cannot replace the rules loader in the lab";
            return 1;
        }
        {
            Ui ui(port);
            EXPECT_TRUE(ui.connected && ui.open());
            EXPECT_EQ(ZR_SUCCESS, ui.connect(kGwName));
            EXPECT_TRUE(ui.waitFor("disconnect", 1, 60000));
            EXPECT_EQ(11, ui.lastReason());
            EXPECT_EQ(0u, ui.api.count("connect"));
            EXPECT_TRUE(ui.waitGone(10000));
        }
        EXPECT_EQ(0, lab::runCapture({"/bin/umount", "/sbin/ip6tables-restore"}, &out, 30));
        return 0;
    }, 120);
    expectRestored("IPv6 rules failed");
    EXPECT_NE(std::string::npos, hostLog().find("Error in setting up IP Firewall."));
}

TEST_F(SessionLab, SecondDisconnectChangesNothing) {
    ASSERT_TRUE(w().startGateway("tunnel_ssl", {}));
    ASSERT_TRUE(w().startHost());
    int port = w().host.port();
    ASSERT_CLIENT_RC(0, [&] {
        Ui ui(port);
        if (!bringUp(ui)) return 1;
        // Two requests back to back: one teardown, one reply with the first reason.
        EXPECT_EQ(ZR_SUCCESS, ui.api.disconnect());
        EXPECT_EQ(ZR_SUCCESS, ui.api.disconnect());
        EXPECT_TRUE(ui.waitGone(30000));
        EXPECT_EQ(1u, ui.api.count("disconnect"));
        EXPECT_EQ(0, ui.lastReason());
        return 0;
    }, 90);
    expectRestored("two DISCONNECTs");
    std::string log = hostLog();
    size_t first = log.find("disconnecting from oxa");
    EXPECT_NE(std::string::npos, first);
    EXPECT_EQ(std::string::npos, log.find("disconnecting from oxa", first + 1));
    EXPECT_EQ(1, w().countRecords("kmp_closed"));
}

TEST_F(SessionLab, ConfigurationWithheldEndsAfterThirtySeconds) {
    ASSERT_TRUE(w().startGateway("tunnel_301_withheld", {}));
    ASSERT_TRUE(w().startHost());
    int port = w().host.port();
    ASSERT_CLIENT_RC(0, [&] {
        Ui ui(port);
        EXPECT_TRUE(ui.connected && ui.open());
        EXPECT_EQ(ZR_SUCCESS, ui.connect(kGwName));
        time_t t0 = time(nullptr);
        EXPECT_TRUE(ui.waitFor("disconnect", 1, 90000));
        EXPECT_EQ(6, ui.lastReason());
        EXPECT_GE(time(nullptr) - t0, 29);
        return 0;
    }, 120);
    expectRestored("301 withheld");
    EXPECT_NE(std::string::npos, hostLog().find("Timed out waiting for config message"));
}

TEST_F(SessionLab, OpenWhileATunnelIsUp) {
    ASSERT_TRUE(w().startGateway("tunnel_ssl", {}));
    ASSERT_TRUE(w().startHost());
    int port = w().host.port();
    ASSERT_CLIENT_RC(0, [&] {
        Ui ui(port);
        if (!bringUp(ui)) return 1;
        uint32_t first = ui.api.getHandle();
        // A second user interface on the same connection sends OPEN (a new
        // exchange): the first session ends (reason 0) on its own exchange,
        // the connection stays, and the new session, once the old routes are
        // back, brings its own tunnel up.
        ctl::RecordingUi second;
        EXPECT_TRUE(second.setConnection(ui.conn));
        EXPECT_EQ(ZR_SUCCESS, second.open());
        EXPECT_TRUE(ui.loop.until([&] { return second.count("open") == 1; }, 10000));
        EXPECT_NE(first, second.getHandle());
        EXPECT_TRUE(ui.waitFor("disconnect", 1, 30000));
        EXPECT_EQ(0, ui.lastReason());
        EXPECT_FALSE(ui.gone);
        TLVMessage m;
        m.addGroup(ZR_ATTR_GROUP_CONTROL_CONNECT);
        m.addString(ZR_ATTR_CONNECT_REQ_OXA_NAME, kGwName);
        m.addString(ZR_ATTR_CONNECT_REQ_COOKIE, (std::string("QSID=") + kQsid).c_str());
        EXPECT_EQ(ZR_SUCCESS, second.connect(m));
        EXPECT_TRUE(ui.loop.until([&] { return second.count("connect") == 1 || ui.gone; }, 30000));
        EXPECT_EQ(1u, second.count("connect"));
        EXPECT_EQ(0, pingInner(1));
        EXPECT_EQ(ZR_SUCCESS, second.disconnect());
        EXPECT_TRUE(ui.loop.until([&] { return second.count("disconnect") == 1; }, 30000));
        EXPECT_TRUE(ui.waitGone(10000));
        return 0;
    }, 150);
    expectRestored("after two sessions");
}

TEST_F(SessionLab, SignalsEndEverySessionAndAKilledRunIsUndone) {
    const std::vector<std::string> full = {"kmp.routes=[[\"0.0.0.0\",\"0.0.0.0\"]]", "kmp.monitor_routes=1"};
    for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        ASSERT_TRUE(w().startGateway("tunnel_esp", full));
        ASSERT_TRUE(w().startHost());
        int port = w().host.port();
        // The user interface stays connected (in a child of its own) while the host is signalled.
        pid_t uiPid = -1;
        // The session's own time limits (60 s for the channel, 30 s for the
        // configuration) end a slow bring-up with its reply.
        ASSERT_TRUE(uiHoldsTunnel(port, sig, [](Ui& ui) { return bringUp(ui, 120000) ? 0 : 1; }, &uiPid));
        lab::Snapshot up = l().snapshot();
        EXPECT_NE(std::string::npos, up.text().find("zr_client"));
        int rc = w().host.stop(sig, 60);
        expectUiEnded(uiPid);
        if (sig == SIGKILL) {
            EXPECT_EQ(128 + SIGKILL, rc);
            lab::Snapshot left = l().snapshot();
            EXPECT_FALSE(before == left);
            // The next start undoes what the killed run left.
            ASSERT_TRUE(w().startHost());
            EXPECT_NE(std::string::npos, readFile(w().hostLog).find("undid the routes of 1 tunnels"));
            EXPECT_EQ(0, w().host.stop(SIGTERM, 30)) << w().hostErr();
        } else {
            EXPECT_EQ(0, rc) << w().hostErr();
        }
        expectRestored(strsignal(sig));
    }
}

}  // namespace

namespace {

TEST_F(SessionLab, ChannelDroppedAtEveryReopenEndsWithTheFirstWindow) {
    // Every reopen is reset as soon as it is open: no configuration is ever
    // accepted again, so the window of the first loss (8 s here) ends it.
    ASSERT_TRUE(w().startGateway("tunnel_ssl", {"kmp.later={\"drop\":{\"after\":\"open\",\"action\":\"reset\"}}"}));
    ASSERT_TRUE(w().startHost({"--timeouts", "60,30,8,2"}));
    int port = w().host.port();
    ASSERT_CLIENT_RC(0, [&] {
        Ui ui(port);
        if (!bringUp(ui)) return 1;
        EXPECT_TRUE(w().gateway.command("kmp drop reset"));
        EXPECT_TRUE(ui.waitFor("reconnect", 1, 30000));
        // A reopen came and was reset: the tunnel is still reconnecting.
        EXPECT_TRUE(waitUntil([&] { return w().countRecords("kmp_drop") >= 2; }, 30000));
        EXPECT_EQ(0u, infoValue(ui.info(), ZR_ATTR_CONTROL_INFO_TUNNEL_STATUS));
        EXPECT_TRUE(ui.waitFor("disconnect", 1, 60000));
        EXPECT_EQ(6, ui.lastReason());
        EXPECT_EQ(1u, ui.api.count("reconnect"));
        EXPECT_EQ(1u, ui.api.count("connect"));
        EXPECT_TRUE(ui.waitGone(10000));
        return 0;
    }, 150);
    expectRestored("reopens dropped");
    EXPECT_NE(std::string::npos, hostLog().find("reconnect period to oxa lab-gateway expired"));
    EXPECT_EQ(0, w().host.stop(SIGTERM, 30));
}

TEST_F(SessionLab, TunnelSetUpAfterCloseCarriesTraffic) {
    for (bool esp : {false, true}) {
        SCOPED_TRACE(esp ? "ESP" : "SSL");
        // The configuration waits until the user interface has closed; its
        // suffixes mix blanks and commas.
        ASSERT_TRUE(w().startGateway(esp ? "tunnel_esp" : "tunnel_ssl",
                                     {"kmp.withhold_301=true", "kmp.dns_suffix=corp.test lab.test,other.test"}));
        ASSERT_TRUE(w().startHost());
        int port = w().host.port();
        EXPECT_CLIENT_RC(0, [&] {
            uint32_t handle = 0;
            {
                Ui ui(port);
                EXPECT_TRUE(ui.connected && ui.open());
                handle = ui.api.getHandle();
                EXPECT_EQ(ZR_SUCCESS, ui.connect(kGwName));
                EXPECT_TRUE(waitUntil([&] { return w().countRecords("kmp_withheld") >= 1; }, 60000));
                EXPECT_EQ(ZR_SUCCESS, ui.api.close());
                EXPECT_TRUE(ui.waitGone(30000));
                EXPECT_EQ(1u, ui.api.count("close"));
            }
            EXPECT_TRUE(w().gateway.command("kmp 301"));
            EXPECT_TRUE(waitUntil([&] { return readFile(w().hostLog).find("Tunnel setup done") != std::string::npos; },
                                  60000));
            if (esp) {
                EXPECT_TRUE(waitUntil([&] { return w().countRecords("kmp_mode", "\"esp\"") >= 1; }, 60000));
            }
            EXPECT_EQ(0, pingInner(3));
            std::string resolv = readFile("/etc/resolv.conf");
            EXPECT_NE(std::string::npos, resolv.find("search corp.test lab.test other.test\n")) << resolv;
            Ui again(port);
            EXPECT_TRUE(again.connected);
            EXPECT_EQ(ZR_SUCCESS, again.api.attach(handle));
            EXPECT_TRUE(again.waitFor("attach", 1, 10000));
            EXPECT_EQ(1u, infoValue(again.info(), ZR_ATTR_CONTROL_INFO_TUNNEL_STATUS));
            takeDown(again);
            return 0;
        }, 180);
        expectRestored(esp ? "ESP after CLOSE" : "SSL after CLOSE");
        EXPECT_EQ(0, w().host.stop(SIGTERM, 30));
    }
}

TEST_F(SessionLab, KilledDuringFullTunnelSetUpIsUndoneAtTheNextStart) {
    const std::vector<std::string> full = {"kmp.routes=[[\"0.0.0.0\",\"0.0.0.0\"]]", "kmp.monitor_routes=1"};
    const std::string mark = w().work + "/held", fifo = w().work + "/release", standIn = w().work + "/stand-in";
    // The stand-in says it runs, then holds its step until released.
    std::ofstream(standIn) << "#!/bin/sh\necho \"$0\" > " << mark << ".new && /bin/mv " << mark << ".new " << mark
                           << "\nexec 3<" << fifo << "\n";
    ASSERT_EQ(0, chmod(standIn.c_str(), 0755));
    unlink(fifo.c_str());
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // The commands of a full-tunnel set-up, in their order; the routes are
    // all changed by the time the IPv6 rules are cleared.
    for (const char* cmd : {"/sbin/sysctl", "/sbin/ifconfig", "/sbin/route", "/sbin/ip6tables"}) {
        SCOPED_TRACE(cmd);
        unlink(mark.c_str());
        ASSERT_TRUE(w().startGateway("tunnel_ssl", full));
        ASSERT_TRUE(w().startHost());
        int port = w().host.port();
        ASSERT_EQ(0, l().exec("client", {"/bin/mount", "--bind", standIn, cmd}));
        EXPECT_CLIENT_RC(0, [&] {
            Ui ui(port);
            EXPECT_TRUE(ui.connected && ui.open());
            EXPECT_EQ(ZR_SUCCESS, ui.connect(kGwName));
            return waitUntil([&] { return access(mark.c_str(), F_OK) == 0; }, 60000) ? 0 : 1;
        }, 90);
        EXPECT_EQ(128 + SIGKILL, w().host.stop(SIGKILL, 30));
        int release = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // the held stand-in goes on and ends
        if (release >= 0) close(release);
        // Lazily: the released stand-in's shell may still hold the file open.
        ASSERT_EQ(0, l().exec("client", {"/bin/umount", "-l", cmd}));
        ASSERT_TRUE(w().startHost());
        EXPECT_EQ(0, w().host.stop(SIGTERM, 30));
        expectRestored(cmd);
    }
}

}  // namespace

namespace {

TEST_F(SessionLab, TwoTunnelsInARowThroughTheGatewaysTunDevice) {
    // The gateway's own tun device, routed back to the client's tunnel network.
    const std::string dev = "kgw0", ip = "/sbin/ip";
    ASSERT_EQ(0, l().exec("gateway", {ip, "tuntap", "add", "dev", dev, "mode", "tun"}));
    EXPECT_EQ(0, l().exec("gateway", {ip, "link", "set", dev, "up"}));
    EXPECT_EQ(0, l().exec("gateway", {ip, "route", "add", "10.200.0.0/24", "dev", dev}));
    ASSERT_TRUE(w().startGateway("tunnel_ssl", {"kmp.device=tun:" + dev}));
    ASSERT_TRUE(w().startHost());
    int port = w().host.port();
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        EXPECT_CLIENT_RC(0, [&] {
            Ui ui(port);
            if (!bringUp(ui)) return 1;
            EXPECT_EQ(0, pingInner(2));
            takeDown(ui);
            return 0;
        }, 120);
        // The next round starts once the gateway has ended this channel.
        EXPECT_TRUE(waitUntil([&] { return w().countRecords("kmp_closed") >= round; }, 30000));
    }
    expectRestored("two tunnels");
    EXPECT_EQ(0, w().host.stop(SIGTERM, 30));
    w().gateway.stop(SIGTERM, 20);
    EXPECT_EQ(0, l().exec("gateway", {ip, "link", "del", dev}));
}

}  // namespace

namespace {

// IPv6 between the client and the gateway, for one test (the lab speaks IPv4).
struct Ipv6Path {
    lab::Lab& l;
    bool ok = true;
    struct Step {
        const char* node;
        std::vector<std::string> up, down;
    };
    std::vector<Step> steps;
    explicit Ipv6Path(lab::Lab& lab) : l(lab) {
        const std::string ip = "/sbin/ip", sysctl = "/sbin/sysctl";
        auto addr = [&](const char* node, const char* a, const char* dev) {
            steps.push_back({node, {ip, "-6", "addr", "add", a, "dev", dev, "nodad"}, {ip, "-6", "addr", "del", a, "dev", dev}});
        };
        addr("client", "fd00:1::2/64", "eth0");
        addr("router", "fd00:1::1/64", "lan0");
        addr("router", "fd00:2::1/64", "wan0");
        addr("gateway", "fd00:2::2/64", "eth0");
        steps.push_back({"router", {sysctl, "-qw", "net.ipv6.conf.all.forwarding=1"},
                         {sysctl, "-qw", "net.ipv6.conf.all.forwarding=0"}});
        // Routes through a router outlive its address: each goes by itself.
        steps.push_back({"client", {ip, "-6", "route", "add", "fd00:2::/64", "via", "fd00:1::1"},
                         {ip, "-6", "route", "del", "fd00:2::/64", "via", "fd00:1::1"}});
        steps.push_back({"gateway", {ip, "-6", "route", "add", "fd00:1::/64", "via", "fd00:2::1"},
                         {ip, "-6", "route", "del", "fd00:1::/64", "via", "fd00:2::1"}});
        for (const Step& s : steps) ok = ok && l.exec(s.node, s.up) == 0;
    }
    ~Ipv6Path() {
        for (auto it = steps.rbegin(); it != steps.rend(); ++it)
            if (!it->down.empty()) l.exec(it->node, it->down);
    }
};

TEST_F(SessionLab, IPv6FirstHopRoutesComeBackBeforeTheReply) {
    std::unique_ptr<Ipv6Path> path(new Ipv6Path(l()));
    ASSERT_TRUE(path->ok);
    const lab::Snapshot withoutPath = before;
    before = l().snapshot();  // the session restores the host with the path
    // The client finds the gateway by its IPv6 address alone. A tunnel route
    // over the client's own network demotes the system's route to it.
    ASSERT_TRUE(w().startGateway("tunnel_ssl",
                                 {"kmp.routes=[[\"10.9.0.0\",\"255.255.255.0\"],[\"172.16.1.0\",\"255.255.255.0\"]]",
                                  "kmp.override_routes=1"},
                                 "fd00:2::2"));
    ASSERT_TRUE(w().startHost());
    int port = w().host.port();
    std::string original;
    EXPECT_CLIENT_RC(0, [&] {
        original = readFile("/etc/hosts");
        std::ofstream("/etc/hosts") << "127.0.0.1\tlocalhost\nfd00:2::2\tlab-gateway\n";
        lab::Snapshot base = l().snapshot();
        {
            Ui ui(port);
            if (bringUp(ui)) {
                EXPECT_EQ(0, pingInner(2));
                EXPECT_FALSE(l().snapshot() == base);
                EXPECT_EQ(ZR_SUCCESS, ui.api.disconnect());
                EXPECT_TRUE(ui.waitFor("disconnect"));
                EXPECT_EQ(0, ui.lastReason());
                lab::Snapshot atReply = l().snapshot();
                EXPECT_TRUE(base == atReply) << base.diff(atReply);
                EXPECT_TRUE(ui.waitGone(10000));
            }
        }
        std::ofstream("/etc/hosts") << original;
        return 0;
    }, 120);
    expectRestored("IPv6 first hop");
    std::string log = hostLog(), missing;
    EXPECT_NE(std::string::npos, log.find("resolved to fd00:2::2"));
    EXPECT_TRUE(inOrder(log, {"restoring route to 172.16.1.0", "disconnected from oxa lab-gateway with reason 0"},
                        &missing))
        << "missing (in order): " << missing;
    EXPECT_EQ(0, w().host.stop(SIGTERM, 30));
    path.reset();
    before = withoutPath;
    expectRestored("IPv6 path removed");
}

// A UDP datagram of n random bytes (no compression shrinks it) to the inner
// host, which the gateway's echo device sends back. Like any UDP sender it
// sends again when no answer came (every 5 s, for 60 s): a datagram may be
// lost, while a channel that stalls carries none of them.
bool echoedByTheInnerHost(size_t n) {
    std::string sent(n, '\0'), got(n + 1, '\0');
    std::ifstream("/dev/urandom", std::ios::binary).read(&sent[0], std::streamsize(n));
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(7);
    inet_pton(AF_INET, kInner, &to.sin_addr);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
    bool echoed = false;
    int sends = 0;
    for (; ok && !echoed && sends < 12; sends++) {
        ok = send(fd, sent.data(), n, 0) == ssize_t(n);
        pollfd p = {fd, POLLIN, 0};
        echoed = ok && poll(&p, 1, 5000) == 1 && recv(fd, &got[0], got.size(), 0) == ssize_t(n) &&
                 got.substr(0, n) == sent;
    }
    if (echoed && sends > 1) fprintf(stderr, "the %zu-byte echo came after %d sends\n", n, sends);
    if (fd >= 0) close(fd);
    return echoed;
}

// A UDP socket in the client that counts what reaches it.
struct UdpListener {
    int fd = -1;
    UdpListener(int family, int port) {
        fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage a = {};
        socklen_t len = sizeof(sockaddr_in);
        if (family == AF_INET6) {
            int off = 0;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
            reinterpret_cast<sockaddr_in6&>(a).sin6_port = htons(uint16_t(port));
            len = sizeof(sockaddr_in6);
        } else {
            reinterpret_cast<sockaddr_in&>(a).sin_port = htons(uint16_t(port));
        }
        a.ss_family = sa_family_t(family);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~UdpListener() {
        if (fd >= 0) close(fd);
    }
    // The datagrams queued now, in order.
    std::vector<std::string> drain() {
        std::vector<std::string> got;
        char b[2048];
        ssize_t n;
        while (fd >= 0 && (n = recv(fd, b, sizeof(b), MSG_DONTWAIT)) >= 0) got.emplace_back(b, size_t(n));
        return got;
    }
    // Waits for a datagram holding text; every datagram up to it.
    std::vector<std::string> until(const std::string& text, long ms) {
        std::vector<std::string> got;
        long end = ctl::nowMs() + ms;
        while (ctl::nowMs() < end) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            for (const std::string& d : drain()) {
                got.push_back(d);
                if (d == text) return got;
            }
        }
        got.push_back("(no " + text + ")");
        return got;
    }
};

// A full tunnel leaves no way out but the tunnel, whatever the first hop's
// family: the system's default route is demoted, one added while the tunnel
// is up (a DHCP renewal) ends the session, and the IPv6 rules keep only the
// channel to an IPv6 first hop open, neighbour look-ups included. The
// gateway offers ESP on its IPv4 address: taken over an IPv4 first hop,
// refused over an IPv6 one, and never aimed at the client itself.
TEST_F(SessionLab, FullTunnelOverEitherFirstHop) {
    struct Case {
        const char* name;
        bool v6;
    };
    const Case cases[] = {{"IPv4 first hop", false}, {"IPv6 first hop", true}};
    const std::string ip = "/sbin/ip", router = lab::Lab::kRouterLan;
    const int espPort = 45000, userPort = 5555;
    const lab::Snapshot original = before;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Ipv6Path> path;
        if (c.v6) {
            path.reset(new Ipv6Path(l()));
            ASSERT_TRUE(path->ok);
            before = l().snapshot();  // the session restores the host with the path
        }
        ASSERT_TRUE(w().startGateway("tunnel_esp",
                                     {"kmp.routes=[[\"0.0.0.0\",\"0.0.0.0\"]]", "kmp.monitor_routes=1",
                                      "kmp.override_routes=1", std::string("kmp.esp_bind=") + lab::Lab::kGatewayWan,
                                      "kmp.esp.port=" + std::to_string(espPort)},
                                     c.v6 ? "fd00:2::2" : lab::Lab::kGatewayWan));
        ASSERT_TRUE(w().startHost());
        int port = w().host.port();
        EXPECT_CLIENT_RC(0, [&] {
            std::string original = readFile("/etc/hosts");
            if (c.v6) std::ofstream("/etc/hosts") << "127.0.0.1\tlocalhost\nfd00:2::2\tlab-gateway\n";
            // Where ESP aimed at 0.0.0.0 would land, and a user's service.
            UdpListener espHere(AF_INET, espPort), service(AF_INET6, userPort);
            EXPECT_TRUE(espHere.fd >= 0 && service.fd >= 0);
            {
                Ui ui(port);
                if (bringUp(ui)) {
                    lab::Snapshot up = l().snapshot();
                    std::vector<std::string> tuns = up.section("tun");
                    std::string tun = tuns.empty() ? "?" : tuns[0].substr(4, tuns[0].find(' ', 4) - 4);
                    EXPECT_TRUE(up.hasRoute("0.0.0.0/0", kTunAddr, tun, 1)) << up.text();
                    EXPECT_TRUE(up.hasRoute("0.0.0.0/0", router, "eth0", 10)) << up.text();
                    EXPECT_FALSE(up.hasRoute("0.0.0.0/0", router, "eth0", 0)) << up.text();
                    EXPECT_NE(std::string::npos, up.text().find("zr_client")) << up.text();
                    for (const char* to : {"203.0.113.7", lab::Lab::kRouterWan, kInner}) {
                        std::string out;
                        EXPECT_EQ(0, lab::runCapture({ip, "-4", "route", "get", to}, &out, 30));
                        EXPECT_NE(std::string::npos, out.find(" dev " + tun + " ")) << out;
                    }
                    // The mode the client reported to the gateway settles it.
                    const char* mode = c.v6 ? "\"ssl\"" : "\"esp\"";
                    EXPECT_TRUE(waitUntil([&] { return w().countRecords("kmp_mode", mode) >= 1; }, 60000));
                    if (c.v6) {
                        // Both ends look their neighbours up again under the rules.
                        std::string out;
                        EXPECT_EQ(0, lab::runCapture({ip, "-6", "neigh", "flush", "dev", "eth0"}, &out, 30));
                        EXPECT_EQ(0, l().exec("router", {ip, "-6", "neigh", "flush", "dev", "lan0"}));
                    }
                    EXPECT_EQ(0, pingInner(3));
                    EXPECT_EQ(c.v6 ? "SSL" : "ESP", infoText(ui.info(), ZR_ATTR_CONTROL_INFO_TRANSPORT_MODE));
                    EXPECT_EQ(0u, espHere.drain().size());  // none aimed at this machine
                    if (c.v6) {
                        // A LAN neighbour forging the gateway's address finds
                        // nothing open; its datagram by IPv4 then arrives alone.
                        std::string send =
                            "import socket\n"
                            "s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
                            "s.setsockopt(socket.IPPROTO_IPV6, 78, 1)  # IPV6_FREEBIND\n"
                            "s.bind(('fd00:2::2', 0))\n"
                            "s.sendto(b'forged', ('fd00:1::2', " + std::to_string(userPort) + "))\n"
                            "t = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                            "t.sendto(b'marker', ('" + std::string(lab::Lab::kClientLan) + "', " +
                            std::to_string(userPort) + "))\n";
                        EXPECT_EQ(0, l().exec("router", {"/usr/bin/python3", "-c", send}));
                        EXPECT_EQ(std::vector<std::string>{"marker"}, service.until("marker", 30000));
                        // A narrower link past the router (both its ends): the
                        // router's Packet Too Big about the channel gets in, and
                        // large packets still pass.
                        for (const char* mtu : {"1280", "1500"}) {
                            EXPECT_EQ(0, l().exec("router", {ip, "link", "set", "wan0", "mtu", mtu}));
                            EXPECT_EQ(0, l().exec("gateway", {ip, "link", "set", "eth0", "mtu", mtu}));
                            if (strcmp(mtu, "1280") == 0) {
                                EXPECT_TRUE(echoedByTheInnerHost(1200));
                            }
                        }
                    }
                    std::string out;
                    EXPECT_EQ(0, lab::runCapture({ip, "route", "add", "default", "via", router, "dev", "eth0"},
                                                 &out, 30));
                    EXPECT_TRUE(ui.waitFor("disconnect", 1, 30000));
                    EXPECT_EQ(ZR_ROUTE_MONITOR_ALARM, ui.lastReason());
                    EXPECT_TRUE(ui.waitGone(10000));
                }
            }
            std::ofstream("/etc/hosts") << original;
            return 0;
        }, 180);
        expectRestored(c.name);
        std::string log = hostLog();
        EXPECT_NE(std::string::npos, log.find("Unauthorized new route to 0.0.0.0/0.0.0.0 has been added"));
        EXPECT_EQ(c.v6, log.find("First hop to the OXA is not IPv4: ESP is not used, the tunnel stays in SSL mode") !=
                            std::string::npos);
        EXPECT_EQ(0, w().host.stop(SIGTERM, 30));
        path.reset();
        before = original;
        expectRestored("IPv6 path removed");
    }
}

// A full tunnel through an HTTP proxy on an IPv6 address and a port of its
// own (its name resolving to IPv6 first): the IPv6 rules open the very
// address and port the channel runs to, the tunnel carries traffic, and the
// host comes back after Ctrl-C, and after SIGKILL at the next start.
TEST_F(SessionLab, FullTunnelThroughAnIpv6ProxyOnItsPort) {
    const char* const kProxyName = "lab-proxy";
    const std::string proxy6 = "fd00:1::1";
    std::unique_ptr<Ipv6Path> path(new Ipv6Path(l()));
    ASSERT_TRUE(path->ok);
    const lab::Snapshot withoutPath = before;
    before = l().snapshot();  // the session restores the host with the path
    ASSERT_TRUE(w().startSquid("alice", "secret", proxy6)) << readFile(w().squidDir + "/cache.log");
    std::vector<std::string> expected;
    for (const std::string& line : before.section("ip6tables"))
        if (line.compare(0, 13, "ip6tables -P ") == 0) expected.push_back(line);
    for (const std::string& r : ip6rules::firstHopRules(proxy6, World::kSquidPort)) expected.push_back(r);
    const std::vector<std::pair<uint16_t, std::string>> attrs = {
        {ZR_ATTR_CONNECT_OXA_PROXY, std::string(kProxyName) + ":" + std::to_string(World::kSquidPort)},
        {ZR_ATTR_CONNECT_PROXY_AUTH_USER, "alice"},
        {ZR_ATTR_CONNECT_PROXY_AUTH_PASSWD, "secret"}};
    for (int sig : {SIGINT, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        ASSERT_TRUE(w().startGateway("tunnel_ssl", {"kmp.routes=[[\"0.0.0.0\",\"0.0.0.0\"]]", "kmp.monitor_routes=1"}));
        ASSERT_TRUE(w().startHost());
        int port = w().host.port();
        // The client's hosts file names the proxy (IPv6 first) while the
        // user interface (a child of its own) stays connected.
        const std::string proxyLines =
            proxy6 + "\t" + kProxyName + "\n" + lab::Lab::kRouterLan + "\t" + kProxyName + "\n";
        ASSERT_CLIENT_RC(0, [&] {
            std::string hosts = readFile("/etc/hosts");
            std::ofstream("/etc/hosts") << proxyLines << hosts;
            return 0;
        });
        pid_t uiPid = -1;
        bool up = uiHoldsTunnel(port, sig, [&](Ui& ui) {
            if (!ui.connected || !ui.open() || ui.connect(kGwName, attrs) != ZR_SUCCESS) return 1;
            if (!ui.waitFor("connect", 1, 120000)) return 2;
            // The gateway hears the mode the client settled on, and the
            // inner host answers through the tunnel.
            if (!waitUntil([&] { return w().countRecords("kmp_mode", "\"ssl\"") >= 1; }, 60000)) return 3;
            return pingInner(3) != 0 ? 4 : 0;
        }, &uiPid);
        EXPECT_TRUE(up) << "the tunnel through the proxy carried nothing";
        lab::Snapshot during = l().snapshot();
        EXPECT_EQ(expected, during.section("ip6tables"));
        int rc = w().host.stop(sig, 60);
        expectUiEnded(uiPid);
        std::string log = hostLog();
        EXPECT_NE(std::string::npos, log.find("resolved to " + proxy6)) << log;
        if (sig == SIGKILL) {
            EXPECT_EQ(128 + SIGKILL, rc);
            lab::Snapshot left = l().snapshot();
            EXPECT_EQ(expected, left.section("ip6tables"));
            // The next start undoes what the killed run left.
            ASSERT_TRUE(w().startHost());
            EXPECT_EQ(0, w().host.stop(SIGTERM, 30)) << w().hostErr();
        } else {
            EXPECT_EQ(0, rc) << w().hostErr();
        }
        ASSERT_CLIENT_RC(0, [&] {
            std::string hosts = readFile("/etc/hosts");
            EXPECT_EQ(0u, hosts.find(proxyLines));
            if (hosts.find(proxyLines) == 0) std::ofstream("/etc/hosts") << hosts.substr(proxyLines.size());
            return 0;
        });
        expectRestored(strsignal(sig));
    }
    // squid carried the channel to the gateway's port.
    EXPECT_NE(std::string::npos, readFile(w().squidDir + "/access.log").find("CONNECT lab-gateway:443"));
    w().squid.stop(SIGTERM, 20);
    path.reset();
    before = withoutPath;
    expectRestored("IPv6 path removed");
}

}  // namespace
