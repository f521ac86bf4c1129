// The tunnel session through the test host's control port, against the test
// gateway, in the lab: tunnels up in each mode with the host changed in order
// and restored, statistics and configuration replies, refused and failed
// connects, reconnects, and the host's signals.
// TIMEOUT: 900
#include <time.h>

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

            EXPECT_EQ(ZR_SUCCESS, ui.api.disconnect());
            EXPECT_TRUE(ui.waitFor("disconnect"));
            EXPECT_EQ(0, ui.lastReason());
            EXPECT_TRUE(ui.waitGone(10000));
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
    struct Case {
        const char* name;
        std::vector<std::string> sets;
        const char* host;
        std::vector<std::pair<uint16_t, std::string>> attrs;
        long reason;
    };
    const Case cases[] = {
        {"unresolvable gateway", {}, "nohost.invalid", {}, 6},
        {"wrong certificate hash", {}, kGwName, {{ZR_ATTR_CONNECT_OXA_CERT_HASH, std::string(64, '0')}}, 9},
        {"untrusted certificate", {"tls.cert=untrusted"}, kGwName, {}, 6},
        {"invalid session cookie", {"sessions.preset=[]"}, kGwName, {}, 3},
        {"configuration without group 1", {"kmp.groups=[2,3,4,5,6]"}, kGwName, {}, 4},
        {"channel lost before set-up", {}, kGwName, {}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool lostEarly = c.reason == 5;
        ASSERT_TRUE(w().startGateway(lostEarly ? "tunnel_drop_before_setup" : "tunnel_ssl", c.sets));
        ASSERT_TRUE(w().startHost());
        int port = w().host.port();
        ASSERT_CLIENT_RC(0, [&] {
            Ui ui(port);
            EXPECT_TRUE(ui.connected && ui.open());
            EXPECT_EQ(ZR_SUCCESS, ui.connect(c.host, c.attrs));
            EXPECT_TRUE(ui.waitFor("disconnect", 1, 90000));
            EXPECT_EQ(c.reason, ui.lastReason());
            EXPECT_EQ(0u, ui.api.count("connect"));
            EXPECT_EQ(0u, ui.api.count("reconnect"));
            EXPECT_TRUE(ui.waitGone(10000));
            return 0;
        }, 150);
        expectRestored(c.name);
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
    EXPECT_GE(readFile(w().hostLog).find("add OXA route failed"), 0u);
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
            // The first packet makes the gateway reset the channel.
            pingInner(1);
            EXPECT_TRUE(ui.waitFor("reconnect", 1, 30000));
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
                EXPECT_EQ(1u, ui.api.count("reconnect"));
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
        int ready[2];
        ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
        pid_t uiPid = fork();
        if (uiPid == 0) {
            close(ready[0]);
            int rc = l().runInClient([&] {
                Ui ui(port);
                if (!bringUp(ui)) return 1;
                if (write(ready[1], "u", 1) != 1) return 1;
                ui.waitGone(60000);
                // The host answered before it went (unless it was killed).
                if (sig != SIGKILL && (ui.api.count("disconnect") != 1 || ui.lastReason() != 0)) return 2;
                return 0;
            }, 120);
            _exit(rc);
        }
        close(ready[1]);
        char b = 0;
        pollfd pf = {ready[0], POLLIN, 0};
        ASSERT_EQ(1, poll(&pf, 1, 60000));
        ASSERT_EQ(1, read(ready[0], &b, 1));
        close(ready[0]);
        lab::Snapshot up = l().snapshot();
        EXPECT_NE(std::string::npos, up.text().find("zr_client"));
        int rc = w().host.stop(sig, 60);
        int st = 0;
        waitpid(uiPid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        if (sig == SIGKILL) {
            EXPECT_EQ(128 + SIGKILL, rc);
            lab::Snapshot left = l().snapshot();
            EXPECT_FALSE(before == left);
            // The next start undoes what the killed run left.
            ASSERT_TRUE(w().startHost());
            EXPECT_NE(std::string::npos, readFile(w().hostLog).find("undid the routes of 1 tunnels"));
            EXPECT_EQ(0, w().host.stop(SIGTERM, 30));
        } else {
            EXPECT_EQ(0, rc);
        }
        expectRestored(strsignal(sig));
    }
}

}  // namespace
