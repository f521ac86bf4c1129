// Route monitor in the client's event loop: routes removed or added by hand,
// with and without MONITOR_ROUTES and conflict checking, exclude ranges, and
// the netlink watch of the uplink's address.
// TIMEOUT: 1800
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>

#include "tests/qszrsvc/RouteLabScene.h"

namespace zrtest {
namespace {

typedef std::vector<std::vector<std::string>> Cmds;

const char* const kServer = "198.51.100.2";
const char* const kRouter = "172.16.1.1";
const char* const kTunnelRoute = "route 10.0.0.0/8 via 10.200.0.5 dev tun0 metric 1";
const char* const kServerRoute = "route 198.51.100.2/32 via 172.16.1.1 dev eth0 metric 1";

long monoMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return long(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool hasLine(const lab::Snapshot& s, const std::string& line) {
    return std::find(s.lines.begin(), s.lines.end(), line) != s.lines.end();
}

// The tunnel as the session sets it up: server route, an optional exclude
// range, one tunnel route.
void setUpTunnel(RouteMonitorBase& rm, bool conflicts, bool exclude) {
    rm.setTunnelAddr(A(kTunAddr));
    rm.checkRouteConflicts(conflicts);
    ASSERT_EQ(0, rm.init(A(kServer)));
    uint32_t ifId = 0;
    ASSERT_TRUE(rm.addServerRoute(A(kServer), ifId));
    if (exclude) {
        ASSERT_EQ(0, rm.addExcludeRoute(A("10.3.0.0"), M(16)));
    }
    ASSERT_EQ(0, rm.addRoute(A("10.0.0.0"), M(8), A(kTunAddr), 1, 0, nullptr));
}

TEST_F(RouteLabTest, PeriodicCheck) {
    struct Case {
        const char* name;
        bool monitor, conflicts, exclude;
        Cmds change, undo;
        bool disconnect;           // ends with ZR_ROUTE_MONITOR_ALARM
        const char* log;
        int level;
        const char* restored;      // a route that must be back, or nullptr
    } cases[] = {
        {"tunnel route removed, not monitored: put back",
         false, false, false,
         {{"route", "del", "10.0.0.0/8"}}, {},
         false, "adding back the missing route to 10.0.0.0/255.0.0.0", kQSLogWarn, kTunnelRoute},
        {"tunnel route removed, monitored: alarm",
         true, false, false,
         {{"route", "del", "10.0.0.0/8"}}, {},
         true, "Route to destination 10.0.0.0 is missing mask 255.0.0.0", kQSLogError, nullptr},
        {"server route removed, not monitored: put back",
         false, false, false,
         {{"route", "del", "198.51.100.2/32"}}, {},
         false, "adding the missing server route", kQSLogWarn, kServerRoute},
        {"server route removed, monitored: put back",
         true, true, false,
         {{"route", "del", "198.51.100.2/32"}}, {},
         false, "adding the missing server route", kQSLogWarn, kServerRoute},
        {"route into a tunnel network through the LAN router, monitored with conflicts: alarm",
         true, true, false,
         {{"route", "add", "10.8.0.0/16", "via", kRouter}},
         {{"route", "del", "10.8.0.0/16", "via", kRouter}},
         true, "Unauthorized new route to 10.8.0.0/255.255.0.0 has been added", kQSLogError, nullptr},
        {"the same without conflict checking: nothing happens",
         true, false, false,
         {{"route", "add", "10.8.0.0/16", "via", kRouter}},
         {{"route", "del", "10.8.0.0/16", "via", kRouter}},
         false, nullptr, 0, nullptr},
        {"route inside an exclude range: ignored",
         true, true, true,
         {{"route", "add", "10.3.7.0/24", "via", kRouter}},
         {{"route", "del", "10.3.7.0/24", "via", kRouter}},
         false, "skipping exclude route 10.3.0.0/255.255.0.0", kQSLogInfo, nullptr},
    };
    EXPECT_EQ(0, inScene([&](Scene& s) {
        for (const Case& c : cases) {
            lab::Snapshot before = m_lab.snapshot();
            s.newManager();
            s.session.reasons.clear();
            RouteMonitorBase& rm = *s.rm;
            setUpTunnel(rm, c.conflicts, c.exclude);
            ASSERT_EQ(0, rm.start(c.monitor));
            rm.setTimeout(1);  // the check every second instead of five
            logLines().clear();
            for (const auto& cmd : c.change) EXPECT_EQ(0, ip(cmd)) << c.name;
            if (c.disconnect) {
                s.runUntil([&] { return !s.session.reasons.empty(); }, 6);
                EXPECT_EQ(std::vector<uint32_t>{kRouteMonitorAlarmReason}, s.session.reasons)
                    << c.name << "\n" << dumpLog();
                EXPECT_EQ(-1, rm.netlinkFd()) << "stopped by the session";
            } else {
                if (c.log) s.runUntil([&] { return countLog(c.log) > 0; }, 6);
                // Two more checks: it stays as it is, and nothing ends the session.
                time_t end = time(nullptr) + 2;
                s.runUntil([&] { return time(nullptr) > end; }, 4);
                EXPECT_TRUE(s.session.reasons.empty()) << c.name << "\n" << dumpLog();
            }
            if (c.log) {
                EXPECT_GE(countLog(c.log, c.level), 1) << c.name << "\n" << dumpLog();
            }
            if (c.restored) {
                EXPECT_TRUE(hasLine(m_lab.snapshot(), c.restored)) << c.name;
            }
            rm.stop();
            rm.restoreRoutes();
            for (const auto& cmd : c.undo) EXPECT_EQ(0, ip(cmd)) << c.name;
            lab::Snapshot after = m_lab.snapshot();
            EXPECT_TRUE(before == after) << c.name << "\n" << before.diff(after);
        }
    }));
}

// A full tunnel demotes the system's default route and watches it alike
// whether the first hop is a server behind the LAN router, one on the LAN
// (no next hop) or IPv6 (no IPv4 address at all): the default route given
// back while the tunnel is up (a DHCP renewal) ends the session, and the
// restore leaves the system's route alone in its place.
TEST_F(RouteLabTest, FullTunnelWhateverTheFirstHop) {
    struct Case {
        const char* name;
        const char* server;  // nullptr: an IPv6 first hop
    } cases[] = {
        {"server behind the LAN router", kServer},
        {"server on the LAN", kRouter},
        {"IPv6 first hop", nullptr},
    };
    EXPECT_EQ(0, inScene([&](Scene& s) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            lab::Snapshot before = m_lab.snapshot();
            RouteMonitorBase& rm = s.nextCase();
            rm.setTunnelAddr(A(kTunAddr));
            rm.checkRouteConflicts(true);
            ASSERT_EQ(0, rm.init(c.server ? A(c.server) : 0, c.server != nullptr));
            if (c.server) {
                uint32_t ifId = 0;
                ASSERT_TRUE(rm.addServerRoute(A(c.server), ifId));
            }
            ASSERT_EQ(0, rm.addRoute(0, 0, A(kTunAddr), 1, 0, nullptr));
            lab::Snapshot up = m_lab.snapshot();
            EXPECT_TRUE(hasLine(up, "route 0.0.0.0/0 via 10.200.0.5 dev tun0 metric 1")) << up.text();
            EXPECT_TRUE(hasLine(up, "route 0.0.0.0/0 via 172.16.1.1 dev eth0 metric 10")) << up.text();
            EXPECT_FALSE(hasLine(up, "route 0.0.0.0/0 via 172.16.1.1 dev eth0 metric 0")) << up.text();

            ASSERT_EQ(0, rm.start(true));
            rm.setTimeout(1);
            logLines().clear();
            EXPECT_EQ(0, ip({"route", "add", "default", "via", kRouter, "dev", "eth0"}));
            s.runUntil([&] { return !s.session.reasons.empty(); }, 6);
            EXPECT_EQ(std::vector<uint32_t>{kRouteMonitorAlarmReason}, s.session.reasons) << dumpLog();
            EXPECT_EQ(1, countLog("Unauthorized new route to 0.0.0.0/0.0.0.0 has been added", kQSLogError));
            rm.stop();
            rm.restoreRoutes();
            lab::Snapshot after = m_lab.snapshot();
            EXPECT_TRUE(before == after) << before.diff(after);
        }
    }));
}

using lab::leavesBy;

// A full tunnel whose traffic a system route takes while it is up (a lease
// renewal that puts the lowered default back at metric 0, a switch of
// networks, a new default, with conflicts handled a more specific route):
// one check, or the start of a reconnect, takes the traffic back as the
// set-up did, and the tunnel goes on. At the end the system's route is
// left as the system had it last. A default behind the tunnel's metric
// takes nothing and is left alone.
TEST_F(RouteLabTest, TunnelTakesItsTrafficBack) {
    const char* const kOther = "172.16.1.254";
    const Cmds renewal = {{"route", "del", "default", "via", kRouter, "dev", "eth0"},
                          {"route", "add", "default", "via", kRouter, "dev", "eth0"}};
    struct Case {
        const char* name;
        bool monitor, conflicts;
        bool atReconnect;  // taken back when a reconnect starts, not by the check
        Cmds change;
        const char* lowered;  // the system's route as the tunnel leaves it, or nullptr: untouched
        Cmds afterEnd;        // what turns the end's table into the one before the tunnel
                              // (untouched routes: undone before the end)
    } cases[] = {
        {"a lease renewal puts the default back at metric 0", true, false, false,
         renewal,
         "route 0.0.0.0/0 via 172.16.1.1 dev eth0 metric 10", {}},
        {"the same renewal during a reconnect", true, false, true,
         renewal,
         "route 0.0.0.0/0 via 172.16.1.1 dev eth0 metric 10", {}},
        {"a switch of networks", true, false, false,
         {{"route", "del", "default", "via", kRouter, "metric", "10"}, {"route", "add", "default", "via", kOther}},
         "route 0.0.0.0/0 via 172.16.1.254 dev eth0 metric 10",
         {{"route", "del", "default", "via", kOther}, {"route", "add", "default", "via", kRouter}}},
        {"a new default beside the lowered one", true, false, false,
         {{"route", "add", "default", "via", kOther}},
         "route 0.0.0.0/0 via 172.16.1.254 dev eth0 metric 10",
         {{"route", "del", "default", "via", kOther}}},
        // With MONITOR_ROUTES too the check ends the session instead.
        {"with conflicts handled, a more specific route", false, true, false,
         {{"route", "add", "8.0.0.0/8", "via", kRouter}},
         "route 8.0.0.0/8 via 172.16.1.1 dev eth0 metric 10",
         {{"route", "del", "8.0.0.0/8", "via", kRouter}}},
        // Taken away again while the tunnel is up (the end's rules for a
        // route the system added meanwhile are not this test's).
        {"a default behind the tunnel's metric", true, false, false,
         {{"route", "add", "default", "via", kOther, "metric", "600"}},
         nullptr,
         {{"route", "del", "default", "via", kOther, "metric", "600"}}},
    };
    EXPECT_EQ(0, inScene([&](Scene& s) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            lab::Snapshot before = m_lab.snapshot();
            RouteMonitorBase& rm = s.nextCase();
            rm.setPathMovedHook(fakePathMoved);
            s.session.reconnects = false;
            rm.setTunnelAddr(A(kTunAddr));
            rm.checkRouteConflicts(c.conflicts);
            ASSERT_EQ(0, rm.init(A(kServer)));
            uint32_t ifId = 0;
            ASSERT_TRUE(rm.addServerRoute(A(kServer), ifId));
            ASSERT_EQ(0, rm.addRoute(0, 0, A(kTunAddr), 1, 0, nullptr));
            ASSERT_EQ(0, rm.start(c.monitor));
            rm.stop();                     // the checks below are run by hand
            ASSERT_EQ("tun0", leavesBy("8.8.8.8"));
            logLines().clear();
            for (const auto& cmd : c.change) ASSERT_EQ(0, ip(cmd));
            if (c.lowered) {
                EXPECT_NE("tun0", leavesBy("8.8.8.8")) << "the change takes the traffic first";
            }
            if (c.atReconnect)
                rm.takeBackTunnelTraffic();
            else
                rm.handleTimer(nullptr);
            EXPECT_EQ("tun0", leavesBy("8.8.8.8")) << dumpLog() << m_lab.snapshot().text();
            lab::Snapshot now = m_lab.snapshot();
            if (c.lowered) {
                EXPECT_TRUE(hasLine(now, c.lowered)) << now.text();
                EXPECT_EQ(1, countLog("takes the tunnel's traffic: taken back", kQSLogWarn)) << dumpLog();
            } else {
                EXPECT_EQ(0, countLog("takes the tunnel's traffic")) << dumpLog();
            }
            EXPECT_TRUE(s.session.reasons.empty()) << dumpLog();
            // Taken once: the next check changes nothing more.
            rm.handleTimer(nullptr);
            lab::Snapshot later = m_lab.snapshot();
            EXPECT_TRUE(now == later) << now.diff(later);
            EXPECT_TRUE(s.session.reasons.empty()) << dumpLog();
            if (!c.lowered) {
                for (const auto& cmd : c.afterEnd) ASSERT_EQ(0, ip(cmd));
            }
            rm.restoreRoutes();
            if (c.lowered) {
                // The system's route as the system had it last.
                std::string atEnd(c.lowered);
                atEnd.replace(atEnd.size() - 2, 2, "0");
                lab::Snapshot end = m_lab.snapshot();
                EXPECT_TRUE(hasLine(end, atEnd)) << atEnd << "\n" << end.text();
                for (const auto& cmd : c.afterEnd) ASSERT_EQ(0, ip(cmd));
            }
            lab::Snapshot after = m_lab.snapshot();
            EXPECT_TRUE(before == after) << before.diff(after);
        }
    }));
}

// The check looks at the way to the server first: when the system now
// takes another next hop or interface there than the host route the tunnel
// pinned, the session is told (it reconnects over the new way once the
// pinned path no longer carries) and the check ends; the same route added
// again, a lowered default taken away with nothing in its place, or a way
// through the same router tell nothing. A session that does not reconnect
// (its pinned path carries, or it is not set up) lets the check go on.
TEST_F(RouteLabTest, WayToTheServerMoved) {
    const char* const kOther = "172.16.1.254";
    struct Case {
        const char* name;
        Cmds change, undo;
        bool moved;
        const char* via;  // the new way the log names
    } cases[] = {
        {"a switch of networks: the lowered default taken away, one through another router added",
         {{"route", "del", "default", "via", kRouter, "metric", "10"}, {"route", "add", "default", "via", kOther}},
         {{"route", "del", "default", "via", kOther}, {"route", "add", "default", "via", kRouter, "metric", "10"}},
         true, "172.16.1.254 dev eth0"},
        {"a default through another router beside the lowered one",
         {{"route", "add", "default", "via", kOther}},
         {{"route", "del", "default", "via", kOther}},
         true, "172.16.1.254 dev eth0"},
        {"a host route to the server through another router",
         {{"route", "add", "198.51.100.2/32", "via", kOther, "metric", "5"}},
         {{"route", "del", "198.51.100.2/32", "via", kOther, "metric", "5"}},
         true, "172.16.1.254 dev eth0"},
        {"another interface",
         {{"link", "add", "kyvother0", "type", "veth", "peer", "name", "kyvother1"},
          {"link", "set", "kyvother1", "up"}, {"link", "set", "kyvother0", "up"},
          {"route", "add", "default", "dev", "kyvother0"}},
         {{"link", "del", "kyvother0"}},
         true, "0.0.0.0 dev kyvother0"},
        // Taken back by the check: lowered again, as at set-up.
        {"the same default added again",
         {{"route", "add", "default", "via", kRouter, "dev", "eth0"}},
         {},
         false, nullptr},
        {"the lowered default taken away, nothing in its place",
         {{"route", "del", "default", "via", kRouter, "metric", "10"}},
         {{"route", "add", "default", "via", kRouter, "metric", "10"}},
         false, nullptr},
        {"a host route to the server through the same router",
         {{"route", "add", "198.51.100.2/32", "via", kRouter, "metric", "5"}},
         {{"route", "del", "198.51.100.2/32", "via", kRouter, "metric", "5"}},
         false, nullptr},
    };
    EXPECT_EQ(0, inScene([&](Scene& s) {
        lab::Snapshot before = m_lab.snapshot();
        RouteMonitorBase& rm = *s.rm;
        rm.setPathMovedHook(fakePathMoved);
        rm.setTunnelAddr(A(kTunAddr));
        ASSERT_EQ(0, rm.init(A(kServer)));
        uint32_t ifId = 0;
        ASSERT_TRUE(rm.addServerRoute(A(kServer), ifId));
        ASSERT_EQ(0, rm.addRoute(0, 0, A(kTunAddr), 1, 0, nullptr));
        rm.handleTimer(nullptr);
        EXPECT_EQ(0, s.session.pathMoves) << dumpLog();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            s.session.pathMoves = 0;
            logLines().clear();
            for (const auto& cmd : c.change) ASSERT_EQ(0, ip(cmd));
            EXPECT_EQ(c.moved, rm.serverPathMoved());
            rm.handleTimer(nullptr);  // one check, as the timer runs it
            EXPECT_EQ(c.moved ? 1 : 0, s.session.pathMoves) << dumpLog();
            if (c.via) {
                EXPECT_EQ(2, countLog(std::string("the way to the OXA 198.51.100.2 now leaves via ") + c.via +
                                          ", not via the pinned 172.16.1.1 dev eth0",
                                      kQSLogWarn))
                    << dumpLog();
            }
            // The tunnel's routes are as they were: the check re-pins nothing itself.
            lab::Snapshot now = m_lab.snapshot();
            for (const char* l : {kServerRoute, "route 172.16.1.1/32 via - dev eth0 metric 1",
                                  "route 0.0.0.0/0 via 10.200.0.5 dev tun0 metric 1"})
                EXPECT_TRUE(hasLine(now, l)) << l << "\n" << now.text();
            for (const auto& cmd : c.undo) ASSERT_EQ(0, ip(cmd));
            rm.handleTimer(nullptr);  // the way is the pinned one again
            EXPECT_EQ(c.moved ? 1 : 0, s.session.pathMoves) << dumpLog();
        }

        // The session does not reconnect: the check goes on and puts back a
        // tunnel route that went missing.
        s.session.reconnects = false;
        s.session.pathMoves = 0;
        logLines().clear();
        ASSERT_EQ(0, ip({"route", "add", "198.51.100.2/32", "via", kOther, "metric", "5"}));
        ASSERT_EQ(0, ip({"route", "del", "default", "via", kTunAddr}));
        rm.handleTimer(nullptr);
        EXPECT_EQ(1, s.session.pathMoves);
        EXPECT_EQ(1, countLog("adding back the missing route to 0.0.0.0/0.0.0.0", kQSLogWarn)) << dumpLog();
        EXPECT_TRUE(hasLine(m_lab.snapshot(), "route 0.0.0.0/0 via 10.200.0.5 dev tun0 metric 1"));
        ASSERT_EQ(0, ip({"route", "del", "198.51.100.2/32", "via", kOther, "metric", "5"}));
        EXPECT_TRUE(s.session.reasons.empty());
        rm.restoreRoutes();
        lab::Snapshot after = m_lab.snapshot();
        EXPECT_TRUE(before == after) << before.diff(after);
    }));
}

// A default of the system's at a worse metric, left as it is beside the one
// a full tunnel lowers, did not become the system's way to the server: the
// lowered one still is, as before the tunnel. Neither the check nor a
// reconnect moves the server route to it.
TEST_F(RouteLabTest, LoweredDefaultStaysTheWayToTheServer) {
    const char* const kOther = "172.16.1.254";
    EXPECT_EQ(0, inScene([&](Scene& s) {
        for (const char* dev : {"eth0", "kyvother0"}) {
            SCOPED_TRACE(dev);
            bool own = strcmp(dev, "eth0") != 0;
            if (own) {
                for (const Cmds::value_type& c : Cmds{{"link", "add", "kyvother0", "type", "veth", "peer", "name",
                                                       "kyvother1"},
                                                      {"link", "set", "kyvother1", "up"},
                                                      {"link", "set", "kyvother0", "up"}})
                    ASSERT_EQ(0, ip(c));
            }
            Cmds::value_type second = own ? Cmds::value_type{"route", "add", "default", "dev", dev, "metric", "5"}
                                          : Cmds::value_type{"route", "add", "default", "via", kOther, "metric", "5"};
            ASSERT_EQ(0, ip(second));
            lab::Snapshot before = m_lab.snapshot();
            s.newManager();
            RouteMonitorBase& rm = *s.rm;
            rm.setPathMovedHook(fakePathMoved);
            rm.setTunnelAddr(A(kTunAddr));
            ASSERT_EQ(0, rm.init(A(kServer)));
            uint32_t ifId = 0, again = 0;
            ASSERT_TRUE(rm.addServerRoute(A(kServer), ifId));
            ASSERT_EQ(0, rm.addRoute(0, 0, A(kTunAddr), 1, 0, nullptr));
            ASSERT_TRUE(hasLine(m_lab.snapshot(), "route 0.0.0.0/0 via 172.16.1.1 dev eth0 metric 10"));
            EXPECT_FALSE(rm.serverPathMoved()) << dumpLog();
            rm.handleTimer(nullptr);
            ASSERT_TRUE(rm.addServerRoute(A(kServer), again));
            EXPECT_EQ(ifId, again);
            EXPECT_TRUE(hasLine(m_lab.snapshot(), kServerRoute)) << m_lab.snapshot().text();
            rm.restoreRoutes();
            lab::Snapshot after = m_lab.snapshot();
            EXPECT_TRUE(before == after) << before.diff(after);
            second[1] = "del";
            ASSERT_EQ(0, ip(second));
            if (own) {
                ASSERT_EQ(0, ip({"link", "del", "kyvother0"}));
            }
        }
        EXPECT_EQ(0, s.session.pathMoves);
    }));
}

TEST_F(RouteLabTest, NoTunnelRoutesOnlyLogs) {
    EXPECT_EQ(0, inScene([&](Scene& s) {
        RouteMonitorBase& rm = *s.rm;
        ASSERT_EQ(0, rm.init(A(kServer)));
        ASSERT_EQ(0, rm.start(true));
        EXPECT_EQ(1, countLog("starting the route monitor...", kQSLogInfo));
        rm.setTimeout(1);
        s.runUntil([] { return countLog("no routes to monitor") >= 2; }, 5);
        EXPECT_GE(countLog("no routes to monitor", kQSLogInfo), 2);
        EXPECT_TRUE(s.session.reasons.empty());
        rm.stop();
        EXPECT_EQ(-1, rm.netlinkFd());
    }));
}

// A crafted address-removal message for the uplink, as the kernel would send it.
std::vector<unsigned char> delAddrMessage(const char* ifname, uint32_t addr) {
    std::vector<unsigned char> m(NLMSG_SPACE(sizeof(struct ifaddrmsg)) + RTA_SPACE(4) +
                                 RTA_SPACE(strlen(ifname) + 1));
    struct nlmsghdr* h = reinterpret_cast<struct nlmsghdr*>(m.data());
    h->nlmsg_len = (uint32_t)m.size();
    h->nlmsg_type = RTM_DELADDR;
    struct ifaddrmsg* ifa = static_cast<struct ifaddrmsg*>(NLMSG_DATA(h));
    ifa->ifa_family = AF_INET;
    ifa->ifa_prefixlen = 24;
    ifa->ifa_index = if_nametoindex(ifname);
    struct rtattr* a = reinterpret_cast<struct rtattr*>(m.data() + NLMSG_SPACE(sizeof *ifa));
    a->rta_type = IFA_ADDRESS;
    a->rta_len = RTA_LENGTH(4);
    memcpy(RTA_DATA(a), &addr, 4);
    a = reinterpret_cast<struct rtattr*>(reinterpret_cast<unsigned char*>(a) + RTA_SPACE(4));
    a->rta_type = IFA_LABEL;
    a->rta_len = RTA_LENGTH(strlen(ifname) + 1);
    memcpy(RTA_DATA(a), ifname, strlen(ifname) + 1);
    return m;
}

TEST_F(RouteLabTest, AddressWatch) {
    EXPECT_EQ(0, inScene([&](Scene& s) {
        lab::Snapshot before = m_lab.snapshot();
        RouteMonitorBase& rm = *s.rm;
        setUpTunnel(rm, true, false);

        // Another socket already holds the port id of our process.
        int busy = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        ASSERT_GE(busy, 0);
        struct sockaddr_nl sa;
        memset(&sa, 0, sizeof sa);
        sa.nl_family = AF_NETLINK;
        sa.nl_pid = (uint32_t)getpid();
        ASSERT_EQ(0, bind(busy, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa));
        ASSERT_EQ(0, rm.start(true));
        ASSERT_GE(rm.netlinkFd(), 0);
        EXPECT_EQ(1, countLog("opened netlink socket", kQSLogInfo));

        // Only the kernel is believed: the same message from a process is ignored.
        struct sockaddr_nl ours;
        socklen_t len = sizeof ours;
        ASSERT_EQ(0, getsockname(rm.netlinkFd(), reinterpret_cast<struct sockaddr*>(&ours), &len));
        std::vector<unsigned char> fake = delAddrMessage("eth0", A("172.16.1.2"));
        ours.nl_groups = 0;
        EXPECT_EQ((ssize_t)fake.size(), sendto(busy, fake.data(), fake.size(), 0,
                                               reinterpret_cast<struct sockaddr*>(&ours),
                                               sizeof ours));
        s.runUntil([] { return countLog("not from the kernel") > 0; }, 3);
        EXPECT_EQ(1, countLog("not from the kernel", kQSLogError));
        EXPECT_TRUE(s.session.reasons.empty());
        close(busy);

        // An address removed from another interface only logs.
        EXPECT_EQ(0, ip({"addr", "add", "10.50.0.1/32", "dev", "tun0"}));
        EXPECT_EQ(0, ip({"addr", "del", "10.50.0.1/32", "dev", "tun0"}));
        s.runUntil([] { return countLog("unknown IF with addr 10.50.0.1, ifname tun0/eth0") > 0; },
                   3);
        EXPECT_EQ(1, countLog("unknown IF with addr 10.50.0.1, ifname tun0/eth0 went down!",
                              kQSLogInfo))
            << dumpLog();
        EXPECT_TRUE(s.session.reasons.empty());

        // The uplink loses its address: the session ends at once.
        EXPECT_EQ(0, ip({"addr", "del", "172.16.1.2/24", "dev", "eth0"}));
        s.runUntil([&] { return !s.session.reasons.empty(); }, 3);
        EXPECT_EQ(std::vector<uint32_t>{kRouteMonitorConnectFailedReason}, s.session.reasons);
        EXPECT_EQ(1, countLog("interface with addr 172.16.1.2 went down!", kQSLogError));
        EXPECT_EQ(-1, rm.netlinkFd());

        rm.restoreRoutes();
        EXPECT_EQ(0, ip({"addr", "add", "172.16.1.2/24", "dev", "eth0"}));
        EXPECT_EQ(0, ip({"route", "add", "default", "via", kRouter}));
        lab::Snapshot after = m_lab.snapshot();
        EXPECT_TRUE(before == after) << before.diff(after);

        // Started again after a stop: a new socket and timer.
        ASSERT_EQ(0, rm.start(false));
        EXPECT_GE(rm.netlinkFd(), 0);
        rm.stop();
        EXPECT_EQ(-1, rm.netlinkFd());
    }));
}

// One datagram may carry several messages: each is read, the uplink's removal
// behind another's included, and a message cut short ends the reading.
TEST_F(RouteLabTest, EveryMessageOfADatagramIsRead) {
    EXPECT_EQ(0, inScene([&](Scene& s) {
        lab::Snapshot before = m_lab.snapshot();
        RouteMonitorBase& rm = *s.rm;
        setUpTunnel(rm, true, false);
        std::vector<unsigned char> other = delAddrMessage("tun0", A("10.50.0.1"));
        std::vector<unsigned char> uplink = delAddrMessage("eth0", A("172.16.1.2"));

        std::vector<unsigned char> cut(other);
        cut.insert(cut.end(), uplink.begin(), uplink.end() - 4);
        EXPECT_TRUE(rm.handleNetlinkDatagram(cut.data(), cut.size()));
        EXPECT_EQ(1, countLog("unknown IF with addr 10.50.0.1, ifname tun0/eth0 went down!", kQSLogInfo));
        EXPECT_EQ(1, countLog("does not fit its datagram", kQSLogError));
        EXPECT_TRUE(s.session.reasons.empty());

        std::vector<unsigned char> both(other);
        both.insert(both.end(), uplink.begin(), uplink.end());
        EXPECT_FALSE(rm.handleNetlinkDatagram(both.data(), both.size()));
        EXPECT_EQ(2, countLog("unknown IF with addr 10.50.0.1, ifname tun0/eth0 went down!", kQSLogInfo));
        EXPECT_EQ(1, countLog("interface with addr 172.16.1.2 went down!", kQSLogError));
        EXPECT_EQ(std::vector<uint32_t>{kRouteMonitorConnectFailedReason}, s.session.reasons);

        rm.restoreRoutes();
        lab::Snapshot after = m_lab.snapshot();
        EXPECT_TRUE(before == after) << before.diff(after);
    }));
}

// Wakes the client's loop each second, so that a test can wait for a record
// while the monitor's own check is set far away.
struct Ticker : QsIoHandler {
    QsIoTimer timer{this};
    Ticker() { timer.setTimer(1); }
    bool handleTimer(QsIoTimer*) override {
        timer.setTimer(1);
        return true;
    }
    const char* getName() override { return "Ticker"; }
};

// While the tunnel's routes stand, up or while the session reconnects
// (hold), a route that takes their traffic is taken back as it appears,
// not at the next check (set an hour away here): the record of the pass
// that a route event started says so. With MONITOR_ROUTES and conflicts
// handled the session ends with reason 1 instead, also as the route appears.
TEST_F(RouteLabTest, RouteTakingTheTrafficIsTakenBackAsItAppears) {
    const Cmds renewal = {{"route", "del", "default", "via", kRouter, "dev", "eth0", "metric", "10"},
                          {"route", "add", "default", "via", kRouter, "dev", "eth0"}};
    const Cmds specific = {{"route", "add", "8.0.0.0/8", "via", kRouter}};
    struct Case {
        const char* name;
        bool monitor, conflicts, holding;
        Cmds change;
        bool ends;          // reason 1
        const char* record;  // the log's record of the pass
        Cmds cleanUp;        // after the end, what the test added itself
    } cases[] = {
        {"a renewal while up", true, false, false, renewal, false,
         "the system's route to 0.0.0.0/0.0.0.0 via 172.16.1.1 dev eth0 metric 0 takes the tunnel's traffic: "
         "taken back as it appeared", {}},
        {"a renewal while reconnecting", true, false, true, renewal, false,
         "the system's route to 0.0.0.0/0.0.0.0 via 172.16.1.1 dev eth0 metric 0 takes the tunnel's traffic: "
         "taken back as it appeared", {}},
        {"conflicts handled, a more specific route while reconnecting", false, true, true, specific, false,
         "the system's route to 8.0.0.0/255.0.0.0 via 172.16.1.1 dev eth0 metric 0 takes the tunnel's traffic: "
         "taken back as it appeared", {{"route", "del", "8.0.0.0/8", "via", kRouter}}},
        {"monitored with conflicts handled: the end", true, true, false, specific, true,
         "Unauthorized new route to 8.0.0.0/255.0.0.0 has been added (conflicts with our route to 0.0.0.0), "
         "disconnecting as it appeared", {{"route", "del", "8.0.0.0/8", "via", kRouter}}},
        {"monitored with conflicts handled, reconnecting: the end", true, true, true, specific, true,
         "Unauthorized new route to 8.0.0.0/255.0.0.0 has been added (conflicts with our route to 0.0.0.0), "
         "disconnecting as it appeared", {{"route", "del", "8.0.0.0/8", "via", kRouter}}},
    };
    EXPECT_EQ(0, inScene([&](Scene& s) {
        Ticker ticker;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            lab::Snapshot before = m_lab.snapshot();
            RouteMonitorBase& rm = s.nextCase();
            rm.setTunnelAddr(A(kTunAddr));
            rm.checkRouteConflicts(c.conflicts);
            ASSERT_EQ(0, rm.init(A(kServer)));
            uint32_t ifId = 0;
            ASSERT_TRUE(rm.addServerRoute(A(kServer), ifId));
            ASSERT_EQ(0, rm.addRoute(0, 0, A(kTunAddr), 1, 0, nullptr));
            ASSERT_EQ(0, rm.start(c.monitor));
            if (c.holding) {
                ASSERT_EQ(0, rm.hold());
            }
            rm.setTimeout(3600);
            ASSERT_EQ("tun0", leavesBy("8.8.8.8"));
            logLines().clear();
            for (const auto& cmd : c.change) ASSERT_EQ(0, ip(cmd));
            EXPECT_TRUE(s.runUntil([&] { return countLog(c.record) > 0; }, 120)) << dumpLog();
            if (c.ends) {
                EXPECT_EQ(std::vector<uint32_t>{kRouteMonitorAlarmReason}, s.session.reasons);
            } else {
                EXPECT_TRUE(s.session.reasons.empty()) << dumpLog();
                EXPECT_EQ("tun0", leavesBy("8.8.8.8")) << dumpLog() << m_lab.snapshot().text();
            }
            rm.restoreRoutes();
            for (const auto& cmd : c.cleanUp) ASSERT_EQ(0, ip(cmd));
            lab::Snapshot after = m_lab.snapshot();
            EXPECT_TRUE(before == after) << before.diff(after);
        }
    }));
}

// A manager that puts its default back the moment it is gone makes no busy
// loop: the route events start at most ten looks at the table a second, a
// few log lines a second tell of them, and the tunnel stays up; once the
// manager stops, the tunnel carries everything again.
TEST_F(RouteLabTest, ManagerPuttingItsDefaultBackAtOnce) {
    EXPECT_EQ(0, inScene([&](Scene& s) {
        Ticker ticker;
        lab::Snapshot before = m_lab.snapshot();
        RouteMonitorBase& rm = *s.rm;
        rm.setTunnelAddr(A(kTunAddr));
        ASSERT_EQ(0, rm.init(A(kServer)));
        uint32_t ifId = 0;
        ASSERT_TRUE(rm.addServerRoute(A(kServer), ifId));
        ASSERT_EQ(0, rm.addRoute(0, 0, A(kTunAddr), 1, 0, nullptr));
        ASSERT_EQ(0, rm.start(true));
        rm.setTimeout(3600);
        logLines().clear();
        // Told to stop, the manager ends right after its next route is in:
        // its last act is a route that stands, and once it is gone nothing
        // adds one behind the test's back (a killed shell leaves its ip
        // command running).
        const std::string loop = std::string("trap 'stop=1' TERM; while :; do /sbin/ip route add default via ") +
                                 kRouter + " dev eth0 2>/dev/null && [ -n \"$stop\" ] && exit 0; done";
        pid_t manager = fork();
        if (manager == 0) {
            setpgid(0, 0);
            execl("/bin/sh", "sh", "-c", loop.c_str(), (char*)nullptr);
            _exit(127);
        }
        ASSERT_GT(manager, 0);
        const long start = monoMs();
        const unsigned passes = 30;
        EXPECT_TRUE(s.runUntil([&] { return rm.routeEventPasses() >= passes; }, 120)) << dumpLog();
        kill(manager, SIGTERM);
        int status = -1;
        const bool stopped = s.runUntil([&] { return waitpid(manager, &status, WNOHANG) == manager; }, 60);
        if (!stopped) {
            kill(-manager, SIGKILL);
            waitpid(manager, &status, 0);
        }
        EXPECT_TRUE(stopped && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << dumpLog();
        const long elapsed = monoMs() - start;
        const unsigned passesThen = rm.routeEventPasses();
        // At most one pass in 100 ms, and three take-backs logged a second
        // (with a line that counts the rest).
        EXPECT_LE(rm.routeEventPasses(), unsigned(elapsed / 100 + 2)) << elapsed << " ms";
        const int logged = countLog("takes the tunnel's traffic: taken back");
        EXPECT_GE(logged, 1) << dumpLog();
        EXPECT_LE(logged, int(3 * (elapsed / 1000 + 2))) << elapsed << " ms";
        EXPECT_TRUE(s.session.reasons.empty()) << dumpLog();
        // The manager's last route goes too, by its route event alone.
        EXPECT_TRUE(s.runUntil([&] { return leavesBy("8.8.8.8") == "tun0"; }, 60))
            << m_lab.snapshot().text() << passesThen << " then, " << rm.routeEventPasses() << " now\n" << dumpLog();
        rm.restoreRoutes();
        lab::Snapshot after = m_lab.snapshot();
        EXPECT_TRUE(before == after) << before.diff(after);
    }));
}

// The kernel drops route events it cannot queue, and then every one (with
// no second error) until the queue has been read empty: a route that comes
// in that time is taken back once the queue is read, not at the check (an
// hour away here).
TEST_F(RouteLabTest, RouteAddedWhileEventsAreDroppedIsTakenBack) {
    EXPECT_EQ(0, inScene([&](Scene& s) {
        Ticker ticker;
        lab::Snapshot before = m_lab.snapshot();
        RouteMonitorBase& rm = *s.rm;
        rm.setTunnelAddr(A(kTunAddr));
        ASSERT_EQ(0, rm.init(A(kServer)));
        uint32_t ifId = 0;
        ASSERT_TRUE(rm.addServerRoute(A(kServer), ifId));
        ASSERT_EQ(0, rm.addRoute(0, 0, A(kTunAddr), 1, 0, nullptr));
        ASSERT_EQ(0, rm.start(true));
        rm.setTimeout(3600);
        // Routes of another table (no look at the table for them) overrun the
        // monitor's queue while its loop does not run.
        char path[] = "/tmp/routefloodXXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        std::string batch;
        for (int i = 0; i < 4000; i++)
            batch += "route add 10.77." + std::to_string(i / 250) + "." + std::to_string(i % 250) +
                     "/32 dev eth0 table 100\n";
        const bool written = write(fd, batch.data(), batch.size()) == ssize_t(batch.size());
        close(fd);
        std::string out;
        const int rc = written ? lab::runCapture({"/sbin/ip", "-batch", path}, &out, 60) : -1;
        unlink(path);
        ASSERT_EQ(0, rc) << out;
        logLines().clear();
        // One read tells of the loss; the rest of the queue is still there,
        // so the kernel drops this route's event too.
        ASSERT_TRUE(s.runUntil([&] { return countLog("route events were lost") > 0; }, 30)) << dumpLog();
        ASSERT_EQ(0, ip({"route", "add", "default", "via", kRouter, "dev", "eth0"}));
        // The loop reads the queue one event a pass: the wait looks at the
        // log, not at the table (an `ip` run a pass would make reading the
        // rest of the queue take minutes on a loaded machine). A hang guard only.
        EXPECT_TRUE(s.runUntil([&] { return countLog("takes the tunnel's traffic: taken back") > 0; }, 240))
            << m_lab.snapshot().text() << dumpLog();
        EXPECT_EQ("tun0", leavesBy("8.8.8.8")) << m_lab.snapshot().text();
        rm.restoreRoutes();
        EXPECT_EQ(0, ip({"route", "flush", "table", "100"}));
        lab::Snapshot after = m_lab.snapshot();
        EXPECT_TRUE(before == after) << before.diff(after);
    }));
}

}  // namespace
}  // namespace zrtest
