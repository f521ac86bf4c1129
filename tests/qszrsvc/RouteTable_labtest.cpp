// Route table manager against the client's real kernel table: server host
// route and next hop, tunnel routes with conflicts, exclude ranges, limits,
// and an exact restore, compared before, during and after.
// TIMEOUT: 600
#include <sys/wait.h>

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
                // A reconnect over the same way records nothing more.
                int counts[] = {countList(rm.routeList()), countList(rm.delRouteList()),
                                countList(rm.excludeRouteList())};
                EXPECT_TRUE(rm.addServerRoute(A(c.server), ifId)) << c.name;
                EXPECT_EQ(counts[0], countList(rm.routeList())) << c.name;
                EXPECT_EQ(counts[1], countList(rm.delRouteList())) << c.name;
                EXPECT_EQ(counts[2], countList(rm.excludeRouteList())) << c.name;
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

// The client's lines with some removed and some added, as sorted text.
std::vector<std::string> edited(const lab::Snapshot& s, const std::vector<std::string>& gone,
                                const std::vector<std::string>& added) {
    std::vector<std::string> out;
    for (const std::string& l : s.lines)
        if (std::find(gone.begin(), gone.end(), l) == gone.end()) out.push_back(l);
    out.insert(out.end(), added.begin(), added.end());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

const char* const kDefaultVia1 = "route 0.0.0.0/0 via 172.16.1.1 dev eth0 metric 0";
const char* const kLoweredVia1 = "route 0.0.0.0/0 via 172.16.1.1 dev eth0 metric 10";
const char* const kDefaultVia254 = "route 0.0.0.0/0 via 172.16.1.254 dev eth0 metric 0";

// One entry of a route record, as its writers lay it out.
struct RecordEntry {
    char kind;  // 'A' added, 'R' lowered, 'I' left in place; another: a later writer's
    const char* dest;
    int prefix;
    const char* gw;
    uint32_t metric;
    const char* dev;
};

// A route record file (root's, mode 0600) as a killed service left it: the
// version before ended it after the entries, this one adds its mark.
bool writeRecordFile(const std::string& path, const std::vector<RecordEntry>& entries, bool thisVersion) {
    std::string b("kyrtjnl1", 8);
    for (const RecordEntry& e : entries) {
        uint32_t a[3] = {A(e.dest), M(e.prefix), A(e.gw)};
        uint32_t be[2] = {htonl(if_nametoindex(e.dev)), htonl(e.metric)};
        char dev[16] = {0};
        strncpy(dev, e.dev, sizeof dev - 1);
        b += e.kind;
        b.append(reinterpret_cast<const char*>(a), sizeof a);
        b.append(reinterpret_cast<const char*>(be), sizeof be);
        b.append(dev, sizeof dev);
    }
    if (thisVersion) b += "v2";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = write(fd, b.data(), b.size()) == ssize_t(b.size());
    return close(fd) == 0 && ok;
}

// The start after a kill reads a record as its writer meant it: an entry of
// a kind it does not know is no route to delete; a record of the version
// before, which did not list the routes the tunnel left in place, never
// takes one of them for a route the system added since; and a lowering it
// cut short between its delete and its re-add (neither copy in the kernel)
// is put back. This version adds the lowered copy first: a kill in between
// leaves both, and only the copy goes.
TEST_F(RouteLabTest, RecordsOfAKilledTunnelReadAsTheirWriterMeantThem) {
    const RecordEntry serverRoute = {'A', kServer, 32, kRouter, 1, "eth0"};
    const RecordEntry lowered = {'R', "0.0.0.0", 0, kRouter, 0, "eth0"};
    const Cmds pinServer = {{"route", "add", "198.51.100.2/32", "via", kRouter, "metric", "1"}};
    const std::string via254at600 = "route 0.0.0.0/0 via 172.16.1.254 dev eth0 metric 600";
    struct Case {
        const char* name;
        Cmds left;  // the kernel as the kill left it (the server's host route pinned too)
        std::vector<RecordEntry> entries;
        bool thisVersion;
        std::vector<std::string> gone, added;  // the table after the recovery against the lab's
        const char* log;
        Cmds cleanup;
    } cases[] = {
        {"an entry of a kind this reader does not know",
         {},
         {serverRoute, {'X', "0.0.0.0", 0, kRouter, 0, "eth0"}},
         true,
         {},
         {},
         "an entry of unknown kind 88 left alone",
         {}},
        {"the version before: a default the tunnel left in place at metric 600",
         {{"route", "add", "default", "via", "172.16.1.254", "metric", "600"},
          {"route", "del", "default", "via", kRouter, "metric", "0"},
          {"route", "add", "default", "via", kRouter, "metric", "10"}},
         {serverRoute, lowered},
         false,
         {},
         {via254at600},
         "route to 0.0.0.0/0.0.0.0 via 172.16.1.1 dev eth0 put back at metric 0",
         {{"route", "del", "default", "via", "172.16.1.254", "metric", "600"}}},
        {"this version: a default its record does not list came since",
         {{"route", "add", "default", "via", "172.16.1.254", "metric", "600"},
          {"route", "del", "default", "via", kRouter, "metric", "0"},
          {"route", "add", "default", "via", kRouter, "metric", "10"}},
         {serverRoute, lowered},
         true,
         {kDefaultVia1},
         {kLoweredVia1, via254at600},
         "another route to that destination was added (via 172.16.1.254 dev eth0 metric 600)",
         {{"route", "del", "default", "via", "172.16.1.254", "metric", "600"},
          {"route", "del", "default", "via", kRouter, "metric", "10"},
          {"route", "add", "default", "via", kRouter}}},
        {"the version before, killed between the lowering's delete and its re-add",
         {{"route", "del", "default", "via", kRouter, "metric", "0"}},
         {serverRoute, lowered},
         false,
         {},
         {},
         "route to 0.0.0.0/0.0.0.0 via 172.16.1.1 dev eth0 put back at metric 0: its lowering was cut short",
         {}},
        {"this version, killed between the lowered copy's add and the route's delete",
         {{"route", "add", "default", "via", kRouter, "metric", "10"}},
         {serverRoute, lowered},
         true,
         {},
         {},
         "route to 0.0.0.0/0.0.0.0 via 172.16.1.1 dev eth0 was added again meanwhile: only its lowered copy removed",
         {}},
    };
    EXPECT_EQ(0, inScene([&](Scene&) {
        const lab::Snapshot base = m_lab.snapshot();
        ASSERT_TRUE(base.hasRoute("0.0.0.0/0", kRouter, "eth0", 0)) << base.text();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            for (const auto& cmd : c.left) ASSERT_EQ(0, ip(cmd));
            for (const auto& cmd : pinServer) ASSERT_EQ(0, ip(cmd));
            logLines().clear();
            char dir[] = "/tmp/kyvel-routes.XXXXXX";
            ASSERT_NE(nullptr, mkdtemp(dir));
            ASSERT_TRUE(writeRecordFile(std::string(dir) + "/routes-1", c.entries, c.thisVersion));
            EXPECT_EQ(1, RouteJournalRecover(dir));
            lab::Snapshot after = m_lab.snapshot();
            EXPECT_EQ(edited(base, c.gone, c.added), sorted(after.lines)) << after.text() << dumpLog();
            EXPECT_EQ(1, countLog(c.log)) << dumpLog();
            EXPECT_EQ(0, rmdir(dir));
            for (const auto& cmd : c.cleanup) EXPECT_EQ(0, ip(cmd));
            ASSERT_TRUE(base == m_lab.snapshot()) << base.diff(m_lab.snapshot());
        }
    }));
}

// A full tunnel as the session sets it up: the server route, an exclude
// network the system may route already, the default route through tun0.
bool fullTunnel(RouteMonitorBase& rm) {
    uint32_t ifId = 0;
    rm.setTunnelAddr(A(kTunAddr));
    return rm.init(A(kServer)) == 0 && rm.addServerRoute(A(kServer), ifId) &&
           rm.addExcludeRoute(A("10.4.0.0"), M(16)) == 0 && rm.addRoute(0, 0, A(kTunAddr), 1, 0, nullptr) == 0;
}

void writeJournal(void* path, const RouteMonitorBase& rm) {
    RouteJournalWrite(static_cast<const char*>(path), rm);
}

// What the system does to its routes while the tunnel is up, and what the
// end leaves, whether the tunnel ends itself (Ctrl-C, -K, a lost channel)
// or is killed and undone from its record at the next start: a route the
// tunnel lowered comes back only while its lowered copy is there and no
// other route to its destination came since; the same route added again
// (a DHCP renewal) is not another one; routes that were there before the
// tunnel are not new ones; a system route the tunnel found and never
// changed stays as the system has it.
TEST_F(RouteLabTest, EndAfterTheSystemChangedItsRoutes) {
    struct Case {
        const char* name;
        Cmds before;   // before the tunnel (undone by undoOf at the end)
        Cmds change;   // while the tunnel is up
        std::vector<std::string> gone, added;  // the end's table against the one before the tunnel
        const char* log;
        Cmds cleanup;  // the lab back as it was
    } cases[] = {
        {"nothing changed", {}, {}, {}, {}, "route to 0.0.0.0/0.0.0.0 via 172.16.1.1 dev eth0 put back at metric 0", {}},
        {"a switch of networks: the lowered default taken away, a new one added",
         {},
         {{"route", "del", "default", "via", kRouter, "metric", "10"}, {"route", "add", "default", "via", "172.16.1.254"}},
         {kDefaultVia1},
         {kDefaultVia254},
         "via 172.16.1.1 dev eth0 left as the system has it: its lowered copy is gone",
         {{"route", "del", "default", "via", "172.16.1.254"}, {"route", "add", "default", "via", kRouter}}},
        {"another default added beside the lowered one",
         {},
         {{"route", "add", "default", "via", "172.16.1.254"}},
         {kDefaultVia1},
         {kLoweredVia1, kDefaultVia254},
         "left as the system has it: another route to that destination was added (via 172.16.1.254 dev eth0 metric 0)",
         {{"route", "del", "default", "via", "172.16.1.254"},
          {"route", "del", "default", "via", kRouter, "metric", "10"},
          {"route", "add", "default", "via", kRouter}}},
        {"the lowered default taken away and nothing added",
         {},
         {{"route", "del", "default", "via", kRouter, "metric", "10"}},
         {kDefaultVia1},
         {},
         "left as the system has it: its lowered copy is gone",
         {{"route", "add", "default", "via", kRouter}}},
        {"the same default added again (a DHCP renewal)",
         {},
         {{"route", "add", "default", "via", kRouter, "dev", "eth0"}},
         {},
         {},
         "route to 0.0.0.0/0.0.0.0 via 172.16.1.1 dev eth0 was added again meanwhile: only its lowered copy removed",
         {}},
        {"a default the tunnel left in place is no new one",
         {{"route", "add", "default", "via", "172.16.1.254", "metric", "100"}},
         {},
         {},
         {},
         "route to 0.0.0.0/0.0.0.0 via 172.16.1.1 dev eth0 put back at metric 0",
         {}},
        {"a default the tunnel left in place, re-added by the system at a worse metric",
         {{"route", "add", "default", "via", "172.16.1.254", "metric", "600"}},
         {{"route", "del", "default", "via", "172.16.1.254", "metric", "600"},
          {"route", "add", "default", "via", "172.16.1.254", "metric", "20600"}},
         {"route 0.0.0.0/0 via 172.16.1.254 dev eth0 metric 600"},
         {"route 0.0.0.0/0 via 172.16.1.254 dev eth0 metric 20600"},
         "route to 0.0.0.0/0.0.0.0 via 172.16.1.1 dev eth0 put back at metric 0",
         {{"route", "del", "default", "via", "172.16.1.254", "metric", "20600"},
          {"route", "add", "default", "via", "172.16.1.254", "metric", "600"}}},
        {"two defaults lowered, both put back",
         {{"route", "add", "default", "via", "172.16.1.254", "metric", "1"}},
         {},
         {},
         {},
         "route to 0.0.0.0/0.0.0.0 via 172.16.1.254 dev eth0 put back at metric 1",
         {}},
        {"an exclude network the system routed, taken away",
         {{"route", "add", "10.4.0.0/16", "via", kRouter, "metric", "5"}},
         {{"route", "del", "10.4.0.0/16", "via", kRouter, "metric", "5"}},
         {"route 10.4.0.0/16 via 172.16.1.1 dev eth0 metric 5"},
         {},
         "route to 0.0.0.0/0.0.0.0 via 172.16.1.1 dev eth0 put back at metric 0",
         {{"route", "add", "10.4.0.0/16", "via", kRouter, "metric", "5"}}},
    };
    enum End { kRestore, kKilledThenRecovered };
    EXPECT_EQ(0, inScene([&](Scene& s) {
        const lab::Snapshot base = m_lab.snapshot();
        for (const Case& c : cases) {
            for (End end : {kRestore, kKilledThenRecovered}) {
                SCOPED_TRACE(std::string(c.name) + (end == kRestore ? ", restored" : ", killed and recovered"));
                for (const auto& cmd : c.before) ASSERT_EQ(0, ip(cmd));
                lab::Snapshot before = m_lab.snapshot();
                logLines().clear();
                char dir[] = "/tmp/kyvel-routes.XXXXXX";
                ASSERT_NE(nullptr, mkdtemp(dir));
                std::string record = std::string(dir) + "/routes-1";
                if (end == kRestore) {
                    s.newManager();
                    ASSERT_TRUE(fullTunnel(*s.rm));
                } else {
                    fflush(nullptr);
                    pid_t pid = fork();
                    if (pid == 0) {
                        // Records as the session does, and ends without a destructor.
                        RouteMonitorBase* rm = new RouteMonitorBase(nullptr, nullptr);
                        rm->setChangeHook(writeJournal, &record[0]);
                        _exit(fullTunnel(*rm) ? 0 : 1);
                    }
                    int st = 0;
                    ASSERT_EQ(pid, waitpid(pid, &st, 0));
                    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
                }
                lab::Snapshot up = m_lab.snapshot();
                EXPECT_TRUE(up.hasRoute("0.0.0.0/0", kRouter, "eth0", 10)) << up.text();
                for (const auto& cmd : c.change) EXPECT_EQ(0, ip(cmd));
                if (end == kRestore)
                    s.rm->restoreRoutes();
                else
                    EXPECT_EQ(1, RouteJournalRecover(dir));
                lab::Snapshot after = m_lab.snapshot();
                EXPECT_EQ(edited(before, c.gone, c.added), sorted(after.lines)) << after.text();
                EXPECT_EQ(1, countLog(c.log, kQSLogInfo)) << dumpLog();
                EXPECT_EQ(0, rmdir(dir));
                for (const auto& cmd : c.cleanup) EXPECT_EQ(0, ip(cmd));
                for (const auto& cmd : undoOf(c.before)) EXPECT_EQ(0, ip(cmd));
                ASSERT_TRUE(base == m_lab.snapshot()) << base.diff(m_lab.snapshot());
            }
        }
    }));
}

// After a change of networks the server's host route follows the system's
// way to it: a reconnect pins it (and the next hop's host route) to the new
// next hop and takes the old ones away; both ends undo what is pinned now.
TEST_F(RouteLabTest, ServerRouteFollowsTheSystemsNewWay) {
    enum End { kRestore, kKilledThenRecovered };
    EXPECT_EQ(0, inScene([&](Scene&) {
        const lab::Snapshot base = m_lab.snapshot();
        for (End end : {kRestore, kKilledThenRecovered}) {
            SCOPED_TRACE(end == kRestore ? "restored" : "killed and recovered");
            char dir[] = "/tmp/kyvel-routes.XXXXXX";
            ASSERT_NE(nullptr, mkdtemp(dir));
            std::string record = std::string(dir) + "/routes-1";
            // A pipe tells the parent when the child has reconnected.
            int ready[2], go[2];
            ASSERT_EQ(0, pipe(ready));
            ASSERT_EQ(0, pipe(go));
            fflush(nullptr);
            pid_t pid = fork();
            if (pid == 0) {
                RouteMonitorBase* rm = new RouteMonitorBase(nullptr, nullptr);
                rm->setChangeHook(writeJournal, &record[0]);
                char b = 0;
                uint32_t first = 0, again = 0;
                if (!fullTunnel(*rm) || !rm->addServerRoute(A(kServer), first)) _exit(2);
                // The switch happens now (the parent), then the reconnect.
                if (write(ready[1], "u", 1) != 1 || read(go[0], &b, 1) != 1) _exit(3);
                if (!rm->addServerRoute(A(kServer), again) || again != first) _exit(4);
                if (write(ready[1], "r", 1) != 1 || read(go[0], &b, 1) != 1) _exit(5);
                if (end == kRestore) {
                    rm->restoreRoutes();
                    delete rm;
                }
                _exit(0);  // killed: no destructor
            }
            char b = 0;
            ASSERT_EQ(1, read(ready[0], &b, 1));
            lab::Snapshot up = m_lab.snapshot();
            expectLines(up,
                        {"route 198.51.100.2/32 via 172.16.1.1 dev eth0 metric 1",
                         "route 172.16.1.1/32 via - dev eth0 metric 1", kLoweredVia1},
                        {}, "up");
            EXPECT_EQ(0, ip({"route", "del", "default", "via", kRouter, "metric", "10"}));
            EXPECT_EQ(0, ip({"route", "add", "default", "via", "172.16.1.254"}));
            ASSERT_EQ(1, write(go[1], "g", 1));
            ASSERT_EQ(1, read(ready[0], &b, 1));
            expectLines(m_lab.snapshot(),
                        {"route 198.51.100.2/32 via 172.16.1.254 dev eth0 metric 1",
                         "route 172.16.1.254/32 via - dev eth0 metric 1", kDefaultVia254},
                        {"route 198.51.100.2/32 via 172.16.1.1 dev eth0 metric 1",
                         "route 172.16.1.1/32 via - dev eth0 metric 1"},
                        "reconnected");
            ASSERT_EQ(1, write(go[1], "g", 1));
            int st = 0;
            ASSERT_EQ(pid, waitpid(pid, &st, 0));
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
            if (end == kKilledThenRecovered) {
                EXPECT_EQ(1, RouteJournalRecover(dir));
            } else {
                unlink(record.c_str());  // as the session does after its restore
            }
            for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
            EXPECT_EQ(0, rmdir(dir));
            lab::Snapshot after = m_lab.snapshot();
            EXPECT_EQ(edited(base, {kDefaultVia1}, {kDefaultVia254}), sorted(after.lines)) << after.text();
            EXPECT_EQ(0, ip({"route", "del", "default", "via", "172.16.1.254"}));
            EXPECT_EQ(0, ip({"route", "add", "default", "via", kRouter}));
        }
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

// Routes the tunnel lowers (with conflicts handled, a full tunnel lowers the
// connected subnet too) keep what the kernel knew of them: the lowered copy
// and the route put back have the same protocol, scope, source address and
// flags, at the end of the tunnel and from the record of a killed one.
TEST_F(RouteLabTest, LoweredRoutesComeBackAsTheyWere) {
    const Cmds setup = {
        {"route", "replace", "default", "via", kRouter, "dev", "eth0", "proto", "dhcp", "src", "172.16.1.2"},
        {"route", "add", "8.0.0.0/8", "via", kRouter, "dev", "eth0", "proto", "static", "src", "172.16.1.2",
         "onlink"}};
    const Cmds undo = {{"route", "del", "8.0.0.0/8", "via", kRouter},
                       {"route", "replace", "default", "via", kRouter, "dev", "eth0"}};
    const std::vector<std::string> lowered = {
        "routeattr 0.0.0.0/0 via 172.16.1.1 dev eth0 metric 10 unicast proto dhcp scope global src 172.16.1.2 "
        "flags -",
        "routeattr 8.0.0.0/8 via 172.16.1.1 dev eth0 metric 10 unicast proto static scope global src 172.16.1.2 "
        "flags onlink",
        "routeattr 172.16.1.0/24 via - dev eth0 metric 10 unicast proto kernel scope link src 172.16.1.2 flags -"};
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed, undone from its record" : "ended");
        EXPECT_EQ(0, inScene([&](Scene& s) {
            for (const auto& cmd : setup) ASSERT_EQ(0, ip(cmd));
            lab::Snapshot before = m_lab.snapshot();
            char dir[] = "/tmp/kyvel-routes.XXXXXX";
            ASSERT_NE(nullptr, mkdtemp(dir));
            const std::string record = std::string(dir) + "/routes-1";
            fflush(nullptr);
            pid_t pid = killed ? fork() : 0;
            if (pid == 0) {
                RouteMonitorBase* rm = killed ? new RouteMonitorBase(nullptr, nullptr) : &s.nextCase();
                rm->setTunnelAddr(A(kTunAddr));
                rm->checkRouteConflicts(true);
                uint32_t ifId = 0;
                bool ok = rm->init(A(kServer)) == 0 && rm->addServerRoute(A(kServer), ifId) &&
                          rm->addRoute(0, 0, A(kTunAddr), 1, 0, nullptr) == 0 && RouteJournalWrite(record.c_str(), *rm);
                // Ends without a destructor, as a killed process does.
                if (killed) _exit(ok ? 0 : 1);
                EXPECT_TRUE(ok);
            } else {
                int st = 0;
                ASSERT_EQ(pid, waitpid(pid, &st, 0));
                ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
            }
            lab::Snapshot up = m_lab.snapshot();
            for (const std::string& l : lowered)
                EXPECT_EQ(1u, std::count(up.attrs.begin(), up.attrs.end(), l)) << l << "\n" << up.text();
            if (killed) {
                EXPECT_EQ(1, RouteJournalRecover(dir));
            } else {
                s.rm->restoreRoutes();
            }
            RouteJournalRemove(record.c_str());
            EXPECT_EQ(0, rmdir(dir));
            lab::Snapshot after = m_lab.snapshot();
            EXPECT_TRUE(before == after) << before.diff(after);
            for (const auto& cmd : undo) ASSERT_EQ(0, ip(cmd));
        }));
    }
}

// Writes the route record at each change, as the session does; armed, the
// process ends right after the record, as a kill then would.
struct KillingJournal {
    std::string path;
    bool armed = false;
    static void changing(void* ctx, const RouteMonitorBase& rm) {
        KillingJournal* j = static_cast<KillingJournal*>(ctx);
        bool ok = RouteJournalWrite(j->path.c_str(), rm);
        if (j->armed) _exit(ok ? 0 : 1);
    }
};

// A lowered route the system puts back at its own metric with other
// attributes (another protocol, no source): the kernel would keep such a
// route beside the lowered copy. While up, one lowered copy stands, the
// system's latest; every end (the tunnel's own, or the next start's after a
// kill at any step) leaves the table as the system alone would have made it.
TEST_F(RouteLabTest, ARouteComingBackWithOtherAttributesKeepsOneLoweredCopy) {
    const Cmds setup = {
        {"route", "replace", "default", "via", kRouter, "dev", "eth0", "proto", "dhcp", "src", "172.16.1.2"}};
    const std::string loweredAt = "routeattr 0.0.0.0/0 via 172.16.1.1 dev eth0 metric 10 ";
    struct Change {
        const char* name;
        std::vector<std::string> args;  // after "route add|replace default via ROUTER dev eth0"
        const char* lowered;            // the one lowered copy while up
    } changes[] = {
        {"another protocol, no source", {"proto", "static"},
         "unicast proto static scope global src - flags -"},
        {"the same protocol, no source", {"proto", "dhcp"}, "unicast proto dhcp scope global src - flags -"},
    };
    enum End { kEnded, kKilledWhenTakenBack, kKilledAtTheTakeBacksRecord };
    const std::pair<End, const char*> ends[] = {
        {kEnded, "ended"},
        {kKilledWhenTakenBack, "killed once taken back, undone from its record"},
        {kKilledAtTheTakeBacksRecord, "killed as the take-back recorded the system's latest"},
    };
    // Drops whatever default is left at the lowered metric, then the lab's own default.
    auto reset = [&] {
        for (int i = 0; i < 4 && ip({"route", "del", "default", "metric", "10"}) == 0; i++) {
        }
        EXPECT_EQ(0, ip({"route", "replace", "default", "via", kRouter, "dev", "eth0"}));
    };
    for (const Change& c : changes) {
        std::vector<std::string> add = {"route", "add", "default", "via", kRouter, "dev", "eth0"};
        add.insert(add.end(), c.args.begin(), c.args.end());
        std::vector<std::string> replace = add;
        replace[1] = "replace";
        for (const auto& e : ends) {
            SCOPED_TRACE(std::string(c.name) + ", " + e.second);
            EXPECT_EQ(0, inScene([&](Scene& s) {
                // The table had the tunnel never run: the system replaces its route.
                for (const auto& cmd : setup) ASSERT_EQ(0, ip(cmd));
                ASSERT_EQ(0, ip(replace));
                lab::Snapshot expected = m_lab.snapshot();
                for (const auto& cmd : setup) ASSERT_EQ(0, ip(cmd));
                char dir[] = "/tmp/kyvel-routes.XXXXXX";
                ASSERT_NE(nullptr, mkdtemp(dir));
                KillingJournal journal;
                journal.path = std::string(dir) + "/routes-1";
                const bool killed = e.first != kEnded;
                fflush(nullptr);
                pid_t pid = killed ? fork() : 0;
                if (pid == 0) {
                    RouteMonitorBase* rm = killed ? new RouteMonitorBase(nullptr, nullptr) : &s.nextCase();
                    rm->setChangeHook(&KillingJournal::changing, &journal);
                    rm->setTunnelAddr(A(kTunAddr));
                    uint32_t ifId = 0;
                    bool ok = rm->init(A(kServer)) == 0 && rm->addServerRoute(A(kServer), ifId) &&
                              rm->addRoute(0, 0, A(kTunAddr), 1, 0, nullptr) == 0 && rm->start(true) == 0;
                    ok = ok && ip(add) == 0;
                    if (killed) {
                        // Ends without a destructor, as a killed process does.
                        journal.armed = e.first == kKilledAtTheTakeBacksRecord;
                        ok = ok && rm->takeBackTunnelTraffic() == 1;
                        _exit(journal.armed ? 2 : ok ? 0 : 1);  // armed: the record ends it first
                    }
                    ASSERT_TRUE(ok);
                    rm->setTimeout(3600);  // the route event takes it back, not the check
                    EXPECT_TRUE(s.runUntil([&] { return countLog("taken back as it appeared") > 0; }, 120))
                        << dumpLog();
                } else {
                    int st = 0;
                    ASSERT_EQ(pid, waitpid(pid, &st, 0));
                    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
                }
                lab::Snapshot up = m_lab.snapshot();
                std::vector<std::string> copies;
                for (const std::string& l : up.attrs)
                    if (l.compare(0, loweredAt.size(), loweredAt) == 0) copies.push_back(l);
                EXPECT_GE(1u, copies.size()) << up.text();
                if (e.first != kKilledAtTheTakeBacksRecord) {
                    EXPECT_EQ("tun0", lab::leavesBy("8.8.8.8")) << up.text();
                    EXPECT_EQ(std::vector<std::string>{loweredAt + c.lowered}, copies) << up.text();
                }
                if (killed) {
                    EXPECT_EQ(1, RouteJournalRecover(dir));
                } else {
                    s.rm->restoreRoutes();
                }
                RouteJournalRemove(journal.path.c_str());
                EXPECT_EQ(0, rmdir(dir));
                lab::Snapshot after = m_lab.snapshot();
                EXPECT_TRUE(expected == after) << expected.diff(after);
                reset();
            }));
        }
    }
}

}  // namespace
}  // namespace zrtest
