// Route table manager against the client's real kernel table: server host
// route and next hop, tunnel routes with conflicts, exclude ranges, limits,
// and an exact restore, compared before, during and after.
// TIMEOUT: 600
#include "tests/qszrsvc/RouteLabScene.h"
#include "xplatform/qszrsvc/RouteJournal.h"
#include "xplatform/qszrsvc/RouteMonitor.h"

namespace zrtest {
namespace {

typedef std::vector<std::vector<std::string>> Cmds;

const char* const kServer = "198.51.100.2";
const char* const kRouter = "172.16.1.1";

int countList(const QSList& l) { return l.count(); }

void expectLines(const lab::Snapshot& s, const std::vector<std::string>& present,
                 const std::vector<std::string>& absent, const char* name) {
    for (const std::string& p : present)
        EXPECT_EQ(1u, std::count(s.lines.begin(), s.lines.end(), p))
            << name << ": missing " << p << "\n" << s.text();
    for (const std::string& a : absent)
        EXPECT_EQ(0u, std::count(s.lines.begin(), s.lines.end(), a))
            << name << ": unexpected " << a << "\n" << s.text();
}

// Undoes "route add" commands of a case.
Cmds undoOf(const Cmds& setup) {
    Cmds undo;
    for (std::vector<std::string> c : setup) {
        if (c.size() >= 2 && c[0] == "route" && c[1] == "add") {
            c[1] = "del";
            undo.push_back(c);
        }
    }
    return undo;
}

TEST_F(RouteLabTest, ServerRouteThroughTheRouterAndAgainAtReconnect) {
    EXPECT_EQ(0, inScene([&](Scene& s) {
        lab::Snapshot before = m_lab.snapshot();
        RouteMonitorBase& rm = *s.rm;
        ASSERT_EQ(0, rm.init(A(kServer)));
        EXPECT_GT(countList(rm.sysRouteList()), 1);
        uint32_t ifId = 0;
        ASSERT_TRUE(rm.addServerRoute(A(kServer), ifId));
        EXPECT_EQ(if_nametoindex("eth0"), ifId);
        EXPECT_STREQ("eth0", rm.sysIfName());
        EXPECT_EQ(A(kRouter), rm.gatewayAddr());
        lab::Snapshot during = m_lab.snapshot();
        // The next hop first (no gateway, on its interface), then the server via it.
        expectLines(during,
                    {"route 172.16.1.1/32 via - dev eth0 metric 1",
                     "route 198.51.100.2/32 via 172.16.1.1 dev eth0 metric 1"},
                    {}, "connect");
        EXPECT_EQ(1, countLog("attempting to add route to next hop gateway", kQSLogInfo));

        // A reconnect finds both routes as its own: nothing recorded as a system route.
        uint32_t ifId2 = 0;
        ASSERT_TRUE(rm.addServerRoute(A(kServer), ifId2));
        EXPECT_EQ(ifId, ifId2);
        EXPECT_EQ(2, countList(rm.routeList()));
        EXPECT_EQ(0, countList(rm.delRouteList()));
        EXPECT_EQ(0, countList(rm.excludeRouteList()));
        EXPECT_TRUE(during == m_lab.snapshot());

        // A reconnect after the server route went missing adds it again.
        EXPECT_EQ(0, ip({"route", "del", "198.51.100.2/32"}));
        ASSERT_TRUE(rm.addServerRoute(A(kServer), ifId2));
        EXPECT_TRUE(during == m_lab.snapshot()) << during.diff(m_lab.snapshot());
        EXPECT_EQ(2, countList(rm.routeList()));

        rm.restoreRoutes();
        lab::Snapshot after = m_lab.snapshot();
        EXPECT_TRUE(before == after) << before.diff(after);
    }));
}

TEST_F(RouteLabTest, ServerRouteCases) {
    struct Case {
        const char* name;
        Cmds setup, undo;  // undo: beyond the "route add" commands of setup
        const char* server;
        bool ok;
        std::vector<std::string> present, absent;
        const char* log;
    } cases[] = {
        {"localhost server", {}, {}, "127.0.0.1", false, {}, {}, "is a localhost address"},
        {"server on the local network",
         {},
         {},
         "172.16.1.9",
         true,
         {"route 172.16.1.9/32 via - dev eth0 metric 1"},
         {"route 172.16.1.1/32 via - dev eth0 metric 1"},
         "adding server route to the OXA: dest = 172.16.1.9, gw = 0.0.0.0"},
        {"host route to the server exists",
         {{"route", "add", "198.51.100.2/32", "via", kRouter, "metric", "5"}},
         {},
         kServer,
         true,
         {"route 198.51.100.2/32 via 172.16.1.1 dev eth0 metric 5",
          "route 172.16.1.1/32 via - dev eth0 metric 1"},
         {"route 198.51.100.2/32 via 172.16.1.1 dev eth0 metric 1"},
         "Host route to 198.51.100.2 already exists"},
        {"host route to the next hop exists",
         {{"route", "add", "172.16.1.1/32", "dev", "eth0", "metric", "3"}},
         {},
         kServer,
         true,
         {"route 172.16.1.1/32 via - dev eth0 metric 3",
          "route 198.51.100.2/32 via 172.16.1.1 dev eth0 metric 1"},
         {"route 172.16.1.1/32 via - dev eth0 metric 1"},
         "next hop gateway route already exists"},
        {"no route to the server",
         {{"route", "del", "default"}},
         {{"route", "add", "default", "via", kRouter}},
         "203.0.113.5",
         false,
         {},
         {},
         "Failed to find a route for 203.0.113.5"},
    };
    EXPECT_EQ(0, inScene([&](Scene& s) {
        for (const Case& c : cases) {
            for (const auto& cmd : c.setup) EXPECT_EQ(0, ip(cmd)) << c.name;
            lab::Snapshot before = m_lab.snapshot();
            s.newManager();
            logLines().clear();
            RouteMonitorBase& rm = *s.rm;
            ASSERT_EQ(0, rm.init(A(c.server)));
            uint32_t ifId = 0;
            EXPECT_EQ(c.ok, rm.addServerRoute(A(c.server), ifId)) << c.name << dumpLog();
            if (c.ok) {
                EXPECT_EQ(if_nametoindex("eth0"), ifId) << c.name;
            }
            EXPECT_GE(countLog(c.log), 1) << c.name << "\n" << dumpLog();
            expectLines(m_lab.snapshot(), c.present, c.absent, c.name);
            rm.restoreRoutes();
            lab::Snapshot after = m_lab.snapshot();
            EXPECT_TRUE(before == after) << c.name << "\n" << before.diff(after);
            for (const auto& cmd : undoOf(c.setup)) EXPECT_EQ(0, ip(cmd)) << c.name;
            for (const auto& cmd : c.undo) EXPECT_EQ(0, ip(cmd)) << c.name;
        }
    }));
}

TEST_F(RouteLabTest, TunnelAndExcludeRoutes) {
    const uint32_t tun = A(kTunAddr);
    struct Case {
        const char* name;
        Cmds setup;
        bool conflicts;
        std::function<void(RouteMonitorBase&)> act;
        std::vector<std::string> present, absent;
        const char* log;
    } cases[] = {
        {"default route while conflicts are not checked",
         {},
         false,
         [&](RouteMonitorBase& rm) {
             EXPECT_EQ(0, rm.addRoute(0, 0, tun, rm.getZrMetric(), rm.getZrIfid(), nullptr));
             EXPECT_EQ(1, countList(rm.delRouteList()));
         },
         {"route 0.0.0.0/0 via 172.16.1.1 dev eth0 metric 10",
          "route 0.0.0.0/0 via 10.200.0.5 dev tun0 metric 1"},
         {"route 0.0.0.0/0 via 172.16.1.1 dev eth0 metric 0"},
         "modifying the metric for a conflicting route to 0.0.0.0/0.0.0.0 gw 172.16.1.1 metric 10"},
        {"more specific system route with a higher metric stays; the tunnel covers it",
         {{"route", "add", "10.1.0.0/16", "via", kRouter, "metric", "100"},
          {"route", "add", "10.0.0.0/8", "via", kRouter, "metric", "100"}},
         true,
         [&](RouteMonitorBase& rm) {
             EXPECT_EQ(0, rm.addRoute(A("10.0.0.0"), M(8), tun, 1, 0, nullptr));
             EXPECT_EQ(1, countList(rm.ignoreRouteList()));
             EXPECT_EQ(0, countList(rm.delRouteList()));
         },
         {"route 10.1.0.0/16 via 172.16.1.1 dev eth0 metric 100",
          "route 10.1.0.0/16 via 10.200.0.5 dev tun0 metric 1",
          "route 10.0.0.0/8 via 172.16.1.1 dev eth0 metric 100",
          "route 10.0.0.0/8 via 10.200.0.5 dev tun0 metric 1"},
         {},
         "adding a conflicting route with a lower metric to 10.1.0.0/255.255.0.0 gw 10.200.0.5"},
        {"conflicting system route is demoted to metric 10",
         {{"route", "add", "10.2.0.0/16", "via", kRouter}},
         true,
         [&](RouteMonitorBase& rm) {
             EXPECT_EQ(0, rm.addRoute(A("10.0.0.0"), M(8), tun, 1, 0, nullptr));
         },
         {"route 10.2.0.0/16 via 172.16.1.1 dev eth0 metric 10",
          "route 10.2.0.0/16 via 10.200.0.5 dev tun0 metric 1",
          "route 10.0.0.0/8 via 10.200.0.5 dev tun0 metric 1"},
         {"route 10.2.0.0/16 via 172.16.1.1 dev eth0 metric 0"},
         "modifying the metric for a conflicting route to 10.2.0.0/255.255.0.0"},
        {"system route inside an exclude range is never demoted",
         {{"route", "add", "10.3.5.0/24", "via", kRouter}},
         true,
         [&](RouteMonitorBase& rm) {
             EXPECT_EQ(0, rm.addExcludeRoute(A("10.3.0.0"), M(16)));
             EXPECT_EQ(0, rm.addRoute(A("10.0.0.0"), M(8), tun, 1, 0, nullptr));
         },
         {"route 10.3.0.0/16 via 172.16.1.1 dev eth0 metric 1",
          "route 10.3.5.0/24 via 172.16.1.1 dev eth0 metric 0"},
         {"route 10.3.5.0/24 via 10.200.0.5 dev tun0 metric 1",
          "route 10.3.5.0/24 via 172.16.1.1 dev eth0 metric 10"},
         "ignoring the excluded entry10.3.5.0/255.255.255.0"},
        {"exclude of a network the system routes already",
         {{"route", "add", "10.4.0.0/16", "via", kRouter, "metric", "5"}},
         false,
         [&](RouteMonitorBase& rm) {
             EXPECT_EQ(0, rm.addExcludeRoute(A("10.4.0.0"), M(16)));
             EXPECT_EQ(1, countList(rm.excludeRouteList()));
             EXPECT_EQ(1, countList(rm.delRouteList()));
         },
         {"route 10.4.0.0/16 via 172.16.1.1 dev eth0 metric 5"},
         {"route 10.4.0.0/16 via 172.16.1.1 dev eth0 metric 1"},
         nullptr},
        {"exclude narrower than a system route that starts at the same address",
         {{"route", "add", "10.6.0.0/15", "via", kRouter, "metric", "5"}},
         false,
         [&](RouteMonitorBase& rm) {
             EXPECT_EQ(0, rm.addExcludeRoute(A("10.6.0.0"), M(16)));
             EXPECT_EQ(0, rm.addRoute(A("10.0.0.0"), M(8), tun, 1, 0, nullptr));
         },
         {"route 10.6.0.0/16 via 172.16.1.1 dev eth0 metric 1",
          "route 10.6.0.0/15 via 172.16.1.1 dev eth0 metric 5"},
         {},
         nullptr},
        {"broadcast and loopback-gateway destinations are never touched",
         {{"route", "add", "10.7.0.255/32", "via", kRouter}},
         true,
         [&](RouteMonitorBase& rm) {
             EXPECT_EQ(0, rm.addRoute(A("10.0.0.0"), M(8), tun, 1, 0, nullptr));
             EXPECT_EQ(0, countList(rm.delRouteList()));
             EXPECT_EQ(0, countList(rm.ignoreRouteList()));
         },
         {"route 10.7.0.255/32 via 172.16.1.1 dev eth0 metric 0"},
         {"route 10.7.0.255/32 via 10.200.0.5 dev tun0 metric 1"},
         nullptr},
        {"the same tunnel route twice",
         {},
         false,
         [&](RouteMonitorBase& rm) {
             EXPECT_EQ(0, rm.addRoute(A("10.10.0.0"), M(16), tun, 1, 0, nullptr));
             EXPECT_EQ(0, rm.addRoute(A("10.10.0.0"), M(16), tun, 1, 0, nullptr));
             EXPECT_EQ(3, countList(rm.routeList()));  // next hop, server, this one
         },
         {"route 10.10.0.0/16 via 10.200.0.5 dev tun0 metric 1"},
         {},
         nullptr},
        {"metric limits",
         {},
         false,
         [&](RouteMonitorBase& rm) {
             EXPECT_EQ(-1, rm.addRoute(A("10.11.0.0"), M(16), tun, 40000, 0, nullptr));
             EXPECT_EQ(-1, rm.addRoute(A("10.11.0.0"), M(16), tun, 32767, 0, nullptr));
             EXPECT_EQ(2, countLog("metric value greater than", kQSLogError));
             EXPECT_EQ(0, rm.addRoute(A("10.11.0.0"), M(16), tun, 32766, 0, nullptr));
         },
         {"route 10.11.0.0/16 via 10.200.0.5 dev tun0 metric 32766"},
         {},
         nullptr},
        {"deleting tunnel routes",
         {},
         false,
         [&](RouteMonitorBase& rm) {
             EXPECT_EQ(0, rm.addRoute(A("10.12.0.0"), M(16), tun, 1, 0, nullptr));
             EXPECT_EQ(0, rm.addRoute(A("10.13.0.0"), M(16), tun, 1, 0, nullptr));
             EXPECT_EQ(0, rm.delRoute(A("10.12.0.0"), M(16), tun, 0));
             EXPECT_EQ(-1, rm.delRoute(A("10.12.0.0"), M(16), tun, 0));
             EXPECT_EQ(-1, rm.delRoute(A("10.14.0.0"), M(16), tun, 0));
         },
         {"route 10.13.0.0/16 via 10.200.0.5 dev tun0 metric 1"},
         {"route 10.12.0.0/16 via 10.200.0.5 dev tun0 metric 1"},
         nullptr},
    };
    EXPECT_EQ(0, inScene([&](Scene& s) {
        for (const Case& c : cases) {
            for (const auto& cmd : c.setup) EXPECT_EQ(0, ip(cmd)) << c.name;
            lab::Snapshot before = m_lab.snapshot();
            s.newManager();
            logLines().clear();
            RouteMonitorBase& rm = *s.rm;
            rm.setTunnelAddr(tun);
            rm.setTunnelIfId(rm.getIfIndex(tun));
            rm.checkRouteConflicts(c.conflicts);
            ASSERT_EQ(0, rm.init(A(kServer)));
            uint32_t ifId = 0;
            ASSERT_TRUE(rm.addServerRoute(A(kServer), ifId)) << c.name;
            c.act(rm);
            if (c.log) {
                EXPECT_GE(countLog(c.log), 1) << c.name << "\n" << dumpLog();
            }
            expectLines(m_lab.snapshot(), c.present, c.absent, c.name);
            rm.restoreRoutes();
            lab::Snapshot after = m_lab.snapshot();
            EXPECT_TRUE(before == after) << c.name << "\n" << before.diff(after);
            for (const auto& cmd : undoOf(c.setup)) EXPECT_EQ(0, ip(cmd)) << c.name;
        }
    }));
}

// Whatever is still recorded goes when the manager is destroyed, exclude
// routes included.
TEST_F(RouteLabTest, DestructorRestores) {
    EXPECT_EQ(0, inScene([&](Scene& s) {
        lab::Snapshot before = m_lab.snapshot();
        s.rm->init(A(kServer));
        EXPECT_EQ(0, s.rm->addExcludeRoute(A("10.20.0.0"), M(16)));
        expectLines(m_lab.snapshot(), {"route 10.20.0.0/16 via 172.16.1.1 dev eth0 metric 1"}, {},
                    "exclude only");
        s.newManager();
        EXPECT_TRUE(before == m_lab.snapshot()) << before.diff(m_lab.snapshot());

        s.rm->setTunnelAddr(A(kTunAddr));
        s.rm->init(A(kServer));
        uint32_t ifId = 0;
        EXPECT_TRUE(s.rm->addServerRoute(A(kServer), ifId));
        EXPECT_EQ(0, s.rm->addRoute(0, 0, A(kTunAddr), 1, 0, nullptr));
        s.newManager();
        EXPECT_TRUE(before == m_lab.snapshot()) << before.diff(m_lab.snapshot());
    }));
}

// A tunnel killed after it demoted the default route is undone from its
// record at the next start; the default route given back meanwhile (a DHCP
// renewal) stays, alone.
TEST_F(RouteLabTest, RecordOfAKilledTunnelKeepsARouteGivenBack) {
    EXPECT_EQ(0, inScene([&](Scene&) {
        lab::Snapshot before = m_lab.snapshot();
        char dir[] = "/tmp/kyvel-routes.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        const std::string record = std::string(dir) + "/routes-1";
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            // Ends without a destructor, as a killed process does.
            RouteMonitorBase* rm = new RouteMonitorBase(nullptr, nullptr);
            rm->setTunnelAddr(A(kTunAddr));
            bool ok = rm->init(0, false) == 0 && rm->addRoute(0, 0, A(kTunAddr), 1, 0, nullptr) == 0 &&
                      RouteJournalWrite(record.c_str(), *rm);
            _exit(ok ? 0 : 1);
        }
        int st = 0;
        ASSERT_EQ(pid, waitpid(pid, &st, 0));
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        expectLines(m_lab.snapshot(),
                    {"route 0.0.0.0/0 via 10.200.0.5 dev tun0 metric 1",
                     "route 0.0.0.0/0 via 172.16.1.1 dev eth0 metric 10"},
                    {"route 0.0.0.0/0 via 172.16.1.1 dev eth0 metric 0"}, "killed");
        EXPECT_EQ(0, ip({"route", "add", "default", "via", kRouter, "dev", "eth0"}));
        EXPECT_EQ(1, RouteJournalRecover(dir));
        lab::Snapshot after = m_lab.snapshot();
        EXPECT_TRUE(before == after) << before.diff(after);
        EXPECT_EQ(0, rmdir(dir));
    }));
}

// The session's side: everything through RouteMonitor, in the order the
// session calls it, and nothing left once it is gone.
TEST_F(RouteLabTest, SessionFlowThroughRouteMonitor) {
    EXPECT_EQ(0, inScene([&](Scene& s) {
        lab::Snapshot before = m_lab.snapshot();
        FakeSession session;
        std::unique_ptr<RouteMonitor> mon(
            new RouteMonitor(reinterpret_cast<IpsecSession*>(&session), fakeDisconnect));
        ASSERT_NE(nullptr, mon->getThis());
        session.rmon = mon->getThis();
        ASSERT_EQ(0, mon->init(A(kServer)));
        uint32_t ifId = 0;
        ASSERT_TRUE(mon->addServerRoute(A(kServer), ifId));
        EXPECT_EQ(if_nametoindex("eth0"), ifId);
        mon->setTunnelAddr(A(kTunAddr));
        mon->setTunnelIfId((uint32_t)mon->getIfIndex(A(kTunAddr)));
        mon->checkRouteConflicts(true);
        EXPECT_EQ(1u, mon->getZrMetric());
        EXPECT_EQ(0u, mon->getZrIfid());
        EXPECT_EQ(0, mon->addExcludeRoute(A("10.3.0.0"), M(16)));
        EXPECT_EQ(0, mon->addRoute(0, 0, A(kTunAddr), mon->getZrMetric(), mon->getZrIfid(), nullptr));
        EXPECT_EQ(0, mon->addRoute(A("10.0.0.0"), M(8), A(kTunAddr), mon->getZrMetric(),
                                   mon->getZrIfid(), nullptr));
        EXPECT_EQ(0, mon->start(true));
        expectLines(m_lab.snapshot(),
                    {"route 0.0.0.0/0 via 10.200.0.5 dev tun0 metric 1",
                     "route 0.0.0.0/0 via 172.16.1.1 dev eth0 metric 10",
                     "route 10.0.0.0/8 via 10.200.0.5 dev tun0 metric 1",
                     "route 10.3.0.0/16 via 172.16.1.1 dev eth0 metric 1",
                     "route 172.16.1.1/32 via - dev eth0 metric 1",
                     "route 198.51.100.2/32 via 172.16.1.1 dev eth0 metric 1"},
                    {"route 0.0.0.0/0 via 172.16.1.1 dev eth0 metric 0"}, "connected");
        EXPECT_EQ(0, mon->delRoute(A("10.0.0.0"), M(8), A(kTunAddr), 0));
        mon->stop();
        mon.reset();  // restores what is still recorded
        lab::Snapshot after = m_lab.snapshot();
        EXPECT_TRUE(before == after) << before.diff(after);
        EXPECT_TRUE(session.reasons.empty());
    }));
}

}  // namespace
}  // namespace zrtest
