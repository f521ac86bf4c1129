// kyveldiag in the lab's client and router, against state the test made:
// interfaces, routes, name servers, forwarding, tun0, /etc/hosts, loopback.
// TIMEOUT: 1620
#include <arpa/inet.h>
#include <grp.h>
#include <resolv.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "kyvel_linux/kyveldiag/ZrDiag.h"
#include "tests/lab/Lab.h"
#include "tests/pki/TestPeers.h"

namespace {

std::string PingLine(const char* addr, const char* result) {
    char buf[256];
    snprintf(buf, sizeof buf, "\n             %15s \t\t %s\n", addr, result);
    return buf;
}

// The program's command line (under the emulator in a 32-bit build on a host without 32-bit support).
std::vector<std::string> Diag(std::vector<std::string> words) {
#ifdef KYVELDIAG_EMULATOR
    // Puts the program first, or the emulator and then the program when KYVELDIAG_EMULATOR is
    // defined. words is taken by value, so the caller's vector is left unchanged.
    words.insert(words.begin(), {KYVELDIAG_EMULATOR, KYVELDIAG});
#else
    words.insert(words.begin(), KYVELDIAG);
#endif
    return words;
}

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The host-details part of a report, read with the given paths.
std::string HostDetails(const ZrDiagPaths& paths) {
    // open_memstream collects the report in memory; buf and len are valid only after fclose.
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    {
        // The inner scope destroys ZrDiag before fclose, so anything it writes while being
        // destroyed still ends up in buf.
        ZrDiag d(f, paths);
        d.hostDetails();
    }
    fclose(f);
    std::string out(buf, len);
    free(buf);
    return out;
}

// "name address" of every interface entry of an adapter report or of `ip -4 -o addr`.
std::set<std::string> ReportInterfaces(const std::string& report) {
    std::set<std::string> out;
    const std::string ifTag = "\n\t   Interface:   \t\t ", ipTag = "\t     IP Address:  \t\t ";
    for (size_t p = report.find(ifTag); p != std::string::npos; p = report.find(ifTag, p + 1)) {
        size_t a = p + ifTag.size(), e = report.find('\n', a);
        size_t q = report.find(ipTag, e);
        size_t qe = report.find('\n', q + ipTag.size());
        out.insert(report.substr(a, e - a) + " " + report.substr(q + ipTag.size(), qe - q - ipTag.size()));
    }
    return out;
}

std::set<std::string> IpInterfaces(const std::string& ipOut) {
    std::set<std::string> out;
    std::istringstream lines(ipOut);
    std::string l;
    while (std::getline(lines, l)) {
        std::istringstream in(l);
        std::string w, prev, addr;
        while (in >> w) {
            if (prev == "inet") addr = w.substr(0, w.find('/'));
            if (w.size() > 1 && w.back() == '\\') {
                out.insert(w.substr(0, w.size() - 1) + " " + addr);
                break;
            }
            prev = w;
        }
    }
    return out;
}

TEST(KyveldiagLab, ClientHostDetailsRoutesNameServersAndAdapters) {
    lab::Lab l;
    LAB_UP_OR_SKIP(l);
    std::string out;
    // Two default routes, one of them answering; three name servers; more
    // interfaces than a small SIOCGIFCONF buffer holds.
    ASSERT_EQ(0, l.exec("client", {"/sbin/ip", "route", "add", "default", "via", "172.16.1.99", "metric", "50"}));
    for (int i = 1; i <= 4; i++) {
        std::string dev = "dm" + std::to_string(i);
        ASSERT_EQ(0, l.exec("client", {"/sbin/ip", "link", "add", dev, "type", "veth", "peer", "name", "p" + dev}));
        ASSERT_EQ(0, l.exec("client", {"/sbin/ip", "addr", "add", "10.77." + std::to_string(i) + ".1/24", "brd", "+", "dev", dev}));
        ASSERT_EQ(0, l.exec("client", {"/sbin/ip", "link", "set", dev, "up"}));
    }
    // A labelled second address on dm1 appears as an interface entry of its own, named dm1:x.
    ASSERT_EQ(0, l.exec("client", {"/sbin/ip", "addr", "add", "10.78.0.1/16", "dev", "dm1", "label", "dm1:x"}));
    ASSERT_EQ(0, l.runInClient([] {
        testpeers::WriteFile("/etc/resolv.conf",
                             "nameserver 172.16.1.1\nnameserver 198.51.100.2\nnameserver 192.0.2.55\n");
        return 0;
    }));

    ASSERT_EQ(0, l.exec("client", Diag({"-h"}), &out, 120)) << out;
    EXPECT_TRUE(Has(out, "IP Routing Enabled \t No\n")) << out;
    EXPECT_TRUE(Has(out, "IP Loopback test \t\t Passed\n")) << out;
    EXPECT_TRUE(Has(out, PingLine("172.16.1.1", "Ping Passed") + PingLine("198.51.100.2", "Ping Passed"))) << out;
    // Only the first two of the three name servers are reported, so the third must be absent.
    EXPECT_FALSE(Has(out, "192.0.2.55")) << out;
    EXPECT_TRUE(Has(out, PingLine("172.16.1.99", "Ping Failed"))) << out;
    EXPECT_TRUE(Has(out, "Gateway Ping Test \t\t\t " + PingLine("172.16.1.1", "Ping Passed") +
                             PingLine("172.16.1.99", "Ping Failed")))
        << out;

    std::string ipOut, routeOut;
    ASSERT_EQ(0, l.exec("client", Diag({"-a"}), &out, 60)) << out;
    ASSERT_EQ(0, l.exec("client", {"/sbin/ip", "-4", "-o", "addr", "show"}, &ipOut));
    ASSERT_EQ(0, l.exec("client", {"/sbin/route", "-n"}, &routeOut));
    std::set<std::string> want = IpInterfaces(ipOut);
    // Five of these seven entries are the four veth addresses and dm1:x added above.
    EXPECT_EQ(7u, want.size()) << ipOut;
    EXPECT_EQ(want, ReportInterfaces(out)) << out;
    EXPECT_TRUE(Has(out, "\t   Interface:   \t\t dm2\n\t     IP Address:  \t\t 10.77.2.1\n\t     Netmask:     \t\t "
                         "255.255.255.0\n\t     Broadcast:   \t\t 10.77.2.255\n\t     MTU:         \t\t 1500\n"))
        << out;
    // The route section must be followed immediately by the output of `route -n`, unchanged.
    EXPECT_TRUE(Has(out, "      o  Route Info \n" + routeOut)) << out;
    // Everything printed is in the log too.
    std::string log;
    ASSERT_EQ(0, l.runInClient([&] {
        struct passwd* pw = getpwuid(getuid());
        // The log is read from the home of the user that runInClient runs as, and its lines carry
        // the prefix "zrdiag.info ".
        log = testpeers::ReadFile(std::string(pw->pw_dir) + "/.kyvel_secure/kyvel/kyveldiag.log");
        EXPECT_TRUE(Has(log, "zrdiag.info \t     Broadcast:   \t\t 10.77.2.255\n")) << log;
        EXPECT_TRUE(Has(log, "Ping Passed")) << log;
        return 0;
    }));
}

// Name servers of both families, pinged the way each needs, in a report a
// desktop user runs.
TEST(KyveldiagLab, IPv6NameServersArePingedAsTheUser) {
    lab::Lab::Options o;
    o.users = {"bob"};
    lab::Lab l(o);
    LAB_UP_OR_SKIP(l);
    const lab::Lab::User bob = l.user("bob");
    ASSERT_NE(0u, bob.uid);
    ASSERT_EQ(0, l.runInClient([] {
        // The file mixes comment lines, a trailing comment and a blank line. ::1 answers pings
        // while 2001:db8::99 does not.
        testpeers::WriteFile("/etc/resolv.conf", "# written by the lab\nnameserver ::1 # this host\n\nnameserver 2001:db8::99\n");
        return 0;
    }));
    ASSERT_EQ(0, l.runInClient(
                     [&] {
                         // Groups are dropped and the gid is set before the uid, because once the
                         // uid changes the process may no longer change its gid.
                         if (setgroups(0, nullptr) != 0 || setgid(bob.gid) != 0 || setuid(bob.uid) != 0) return 2;
                         setenv("HOME", bob.home.c_str(), 1);
                         std::string out;
                         EXPECT_EQ(0, testpeers::Run(Diag({"-h"}), &out, bob.home)) << out;
                         EXPECT_TRUE(Has(out, PingLine("::1", "Ping Passed") +
                                                  PingLine("2001:db8::99", "Ping Failed")))
                             << out;
                         return 0;
                     },
                     120));
}

// The servers the C library's resolver reads from /etc/resolv.conf, in order.
std::vector<std::string> ResolverServers() {
    std::vector<std::string> out;
    struct __res_state st;
    memset(&st, 0, sizeof st);
    if (res_ninit(&st) != 0) return {"res_ninit failed"};
    // IPv4 servers sit in nsaddr_list, and IPv6 ones in _u._ext.nsaddrs. An entry that is neither
    // pushes an empty string, so every position is kept.
    for (int i = 0; i < st.nscount && i < MAXNS; i++) {
        char text[INET6_ADDRSTRLEN] = "";
        if (st.nsaddr_list[i].sin_family == AF_INET)
            inet_ntop(AF_INET, &st.nsaddr_list[i].sin_addr, text, sizeof text);
        else if (st._u._ext.nsaddrs[i] && st._u._ext.nsaddrs[i]->sin6_family == AF_INET6)
            inet_ntop(AF_INET6, &st._u._ext.nsaddrs[i]->sin6_addr, text, sizeof text);
        out.push_back(text);
    }
    res_nclose(&st);
    return out;
}

// The name servers of the report's "Nameserver Details", in order (scopes left out).
std::vector<std::string> ReportServers(const std::string& out) {
    std::vector<std::string> servers;
    // Only the lines between "Nameserver Details" and "Gateway Ping Test" are read. Each entry
    // line starts with a newline and 13 spaces, as in PingLine.
    size_t p = out.find("Nameserver Details \t"), end = out.find("Gateway Ping Test", p);
    const std::string tag = "\n             ";
    for (p = out.find(tag, p); p != std::string::npos && p + tag.size() < end; p = out.find(tag, p + 1)) {
        std::istringstream in(out.substr(p, out.find('\n', p + 1) - p));
        std::string w;
        in >> w;
        // The scope is dropped, so "fe80::1%lo" becomes "fe80::1".
        servers.push_back(w.substr(0, w.find('%')));
    }
    return servers;
}

// The report names the first two servers the resolver itself reads from the
// same file, whatever junk the lines carry.
TEST(KyveldiagLab, NameServersAreTheResolversOwn) {
    lab::Lab l;
    LAB_UP_OR_SKIP(l);
    const char* files[] = {
        "nameserver 127.0.0.2\r\nnameserver 10.0.0.1\nnameserver 10.0.0.2\n",
        "nameserver bogus\nnameserver 10.0.0.1\nnameserver 10.0.0.2\n",
        "# lab\n; lab\nnameserver 10.0.0.1 # office\nnameserver\t10.0.0.2;x\nnameserver   10.0.0.3\t; lab\n",
        "nameserver 10.1\nnameserver 0x0a000002\n",
        "nameserver 2001:DB8::0053\nnameserver fe80::1%lo\nnameserver ::1\r\n",
        "nameserverx 10.0.0.9\nnameserver 10.0.0.1 10.0.0.2\nnameserver 1.2.3.4.5\nnameserver \nnameserver 10.0.0.4\n",
        "nameserver 10.0.0.1\nnameserver 10.0.0.2\nnameserver 10.0.0.3\nnameserver 10.0.0.4\n",
    };
    for (const char* file : files) {
        ASSERT_EQ(0, l.runInClient([&] {
            testpeers::WriteFile("/etc/resolv.conf", file);
            // No default route to ping (the client's /tmp is its own).
            testpeers::TempDir tmp;
            const std::string routeFile = tmp.file("route");
            testpeers::WriteFile(routeFile, "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n");
            std::vector<std::string> want = ResolverServers();
            // The report names at most two servers, so the resolver's list is cut to match.
            if (want.size() > 2) want.resize(2);
            ZrDiagPaths paths = ZrDiagDefaultPaths();
            // /bin/true makes every ping succeed at once. The route file with only a header gives
            // no default gateway, and routeFile outlives the c_str stored here.
            paths.ping = "/bin/true";
            paths.procRoute = routeFile.c_str();
            std::string out = HostDetails(paths);
            EXPECT_FALSE(want.empty()) << file;
            EXPECT_EQ(want, ReportServers(out)) << file << "\n" << out;
            return 0;
        }, 120)) << file;
    }
}

TEST(KyveldiagLab, ForwardingTunnelAndNames) {
    lab::Lab l;
    LAB_UP_OR_SKIP(l);
    // The router forwards; read there with nothing else to ping.
    testpeers::TempDir tmp;
    testpeers::WriteFile(tmp.file("route"), "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n");
    std::string routeFile = tmp.file("route");
    ASSERT_EQ(0, l.runIn("router", [&] {
        ZrDiagPaths paths = ZrDiagDefaultPaths();
        // A resolv.conf that does not exist leaves no name servers to ping.
        paths.resolvConf = "/nonexistent/resolv.conf";
        paths.procRoute = routeFile.c_str();
        std::string out = HostDetails(paths);
        EXPECT_TRUE(Has(out, "IP Routing Enabled \t Yes\n")) << out;
        return 0;
    }));

    std::string out;
    // Before tun0 exists, both checks fail. The same command run after creating tun0 passes both,
    // so both checks follow the presence of tun0.
    ASSERT_EQ(0, l.exec("client", Diag({"-i", "-t"}), &out)) << out;
    EXPECT_TRUE(Has(out, "Kyvel Installation Check \t Failed\n")) << out;
    EXPECT_TRUE(Has(out, "Kyvel Tunnel Test \t\t Not Established\n")) << out;
    ASSERT_EQ(0, l.exec("client", {"/sbin/ip", "tuntap", "add", "dev", "tun0", "mode", "tun"}));
    ASSERT_EQ(0, l.exec("client", Diag({"-i", "-t"}), &out)) << out;
    EXPECT_TRUE(Has(out, "Kyvel Installation Check \t Passed\n")) << out;
    EXPECT_TRUE(Has(out, "Kyvel Tunnel Test \t\t Established\n")) << out;

    // -r can be repeated; one name resolves and the other is reported as failing.
    ASSERT_EQ(0, l.exec("client", Diag({"-r", "lab-gateway", "-r", "nosuch.invalid"}), &out, 120)) << out;
    EXPECT_TRUE(Has(out, "DNS Test \t\t\t Resolved\n")) << out;
    EXPECT_TRUE(Has(out, "DNS Test \t\t\t Failed to resolve nosuch.invalid\n")) << out;
}

TEST(KyveldiagLab, LoopbackTestUsesItsOwnPort) {
    lab::Lab l;
    LAB_UP_OR_SKIP(l);
    ASSERT_EQ(0, l.runInClient([] {
        // A stranger on the port a fixed-port test would use.
        int stranger = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A listener on loopback port 3000, which loopbackTest must work around and still pass.
        sin.sin_port = htons(3000);
        EXPECT_EQ(0, bind(stranger, reinterpret_cast<sockaddr*>(&sin), sizeof sin));
        EXPECT_EQ(0, listen(stranger, 5));
        ZrDiag d(stdout);
        EXPECT_TRUE(d.loopbackTest());
        // Our own connection is the first the stranger gets: the test sent it none.
        int c = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(0, connect(c, reinterpret_cast<sockaddr*>(&sin), sizeof sin));
        struct sockaddr_in mine, peer;
        socklen_t len = sizeof mine;
        getsockname(c, reinterpret_cast<sockaddr*>(&mine), &len);
        len = sizeof peer;
        int a = accept(stranger, reinterpret_cast<sockaddr*>(&peer), &len);
        EXPECT_GE(a, 0);
        // The first connection the stranger accepts is the one made here, so loopbackTest left
        // nothing queued on port 3000.
        EXPECT_EQ(mine.sin_port, peer.sin_port);
        close(a);
        close(c);
        close(stranger);
        return 0;
    }));
    // With lo down, the same test must fail.
    ASSERT_EQ(0, l.exec("client", {"/sbin/ip", "link", "set", "lo", "down"}));
    ASSERT_EQ(0, l.runInClient([] {
        ZrDiag d(stdout);
        EXPECT_FALSE(d.loopbackTest());
        return 0;
    }));
}

}  // namespace
