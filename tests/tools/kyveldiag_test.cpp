// kyveldiag's checks without touching the host: interface listing compared
// with ip(8), the route file's hexadecimal form, and the checks that run
// programs, pointed at recording stand-ins and files of the test's own.
// TIMEOUT: 120
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>

#include "kyvel_linux/kyveldiag/ZrDiag.h"
#include "tests/pki/TestPeers.h"

using testpeers::LogCapture;
using testpeers::ReadFile;
using testpeers::TempDir;
using testpeers::WriteFile;

namespace {

std::string Addr(const char* hex) {
    in_addr a;
    if (!ZrDiagHexToAddr(hex, &a)) return "fail";
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

TEST(Kyveldiag, RouteFileAddresses) {
    EXPECT_EQ("192.168.1.1", Addr("0101A8C0"));
    EXPECT_EQ("192.168.1.1", Addr("0101a8c0"));
    EXPECT_EQ("0.0.0.0", Addr("00000000"));
    EXPECT_EQ("255.255.255.0", Addr("00FFFFFF"));
    // Seven or nine digits, an empty word, a leading minus, a leading space and a non-hex digit
    // are each refused; the word goes into the failure message so the failing input is named.
    for (const char* bad : {"0101A8CZ", "0101A8C", "0101A8C00", "", "-101A8C0", " 101A8C0"})
        EXPECT_EQ("fail", Addr(bad)) << bad;
}

// Every IPv4 address of the host, as SIOCGIFCONF and as ip(8) list them.
TEST(Kyveldiag, InterfaceListMatchesIp) {
    // ZrDiagListInterfaces is given the socket to query with; the test closes it as soon as the
    // list is read.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    std::vector<ZrDiagInterface> ifs;
    ASSERT_TRUE(ZrDiagListInterfaces(s, ifs));
    close(s);
    // Both sides become "name address" strings in sets, so the comparison ignores order and
    // duplicates.
    std::set<std::string> mine, theirs;
    for (const ZrDiagInterface& e : ifs) {
        char buf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &e.addr, buf, sizeof buf);
        mine.insert(e.name + " " + buf);
    }
    TempDir tmp;
    std::string out;
    // With -o, ip prints each address on one line; the temporary directory is only its working
    // directory.
    ASSERT_EQ(0, testpeers::Run({"/sbin/ip", "-4", "-o", "addr", "show"}, &out, tmp.path()));
    // "2: eth0    inet 192.0.2.2/24 brd ... scope global eth0\       valid_lft ...": the label ends the scope words.
    size_t pos = 0;
    // Each pass takes one line; a last line without a newline ends at out.size(), and pos = nl + 1
    // then passes the end and stops the loop.
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        if (nl == std::string::npos) nl = out.size();
        std::istringstream in(out.substr(pos, nl - pos));
        pos = nl + 1;
        std::string w, addr, label, prev;
        while (in >> w) {
            if (prev == "inet") addr = w.substr(0, w.find('/'));
            // The label is the word with the trailing backslash, so "eth0\" gives "eth0". A lone
            // "\" fails the size check and is not taken, and the scan stops at the label.
            if (w.size() > 1 && w.back() == '\\') {
                label = w.substr(0, w.size() - 1);
                break;
            }
            prev = w;
        }
        // Lines that lack either the address or the label are left out of the comparison.
        if (!addr.empty() && !label.empty()) theirs.insert(label + " " + addr);
    }
    // An empty parse fails here and shows ip's raw output, instead of matching an empty interface
    // list.
    ASSERT_FALSE(theirs.empty()) << out;
    EXPECT_EQ(theirs, mine);
}

// Fixture that points each program and file path of ZrDiag at files under one temporary directory;
// ProgramsAndTheirResults calls SetUp again to reset between its rows.
class Checks : public ::testing::Test {
protected:
    void SetUp() override {
        LogCapture::Get().Clear();
        paths = ZrDiagDefaultPaths();
        record = dir.file("calls");
        WriteFile(record, "", 0644);
        for (const char* arg : {"kyvelsvc", "tun0"}) unlink(dir.file(std::string("status.") + arg).c_str());
        // A stand-in for every program: records its arguments; answers with the
        // status named for its first address-like argument in "status.<arg>", else 0.
        stub = Stub("stub");
        // The paths hold raw pointers into member strings, which is why the strings live in the
        // fixture and the pointers are set again after each assignment.
        paths.ifconfig = stub.c_str();
        paths.ip = stub.c_str();
        paths.pidofSbin = stub.c_str();
        paths.ping = stub.c_str();
        paths.route = stub.c_str();
        routeFile = dir.file("route");
        forward = dir.file("ip_forward");
        resolv = dir.file("resolv.conf");
        paths.procRoute = routeFile.c_str();
        paths.ipForward = forward.c_str();
        paths.resolvConf = resolv.c_str();
        // Defaults: forwarding on, a route file with only its header, and an empty resolv.conf, so
        // each test writes only what it checks.
        WriteFile(forward, "1\n");
        WriteFile(routeFile, "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n");
        WriteFile(resolv, "");
    }
    // Writes an executable shell script that appends "<its basename> <args>" to the record, exits
    // with the number in status.<arg> for the first argument that has such a file, and otherwise
    // prints one routing-table line and exits 0; after Status("tun0", 1), "stub tun0" exits 1.
    std::string Stub(const std::string& name) {
        std::string p = dir.file(name);
        WriteFile(p,
                  "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> " + record +
                      "\nfor a in \"$@\"; do if [ -f " + dir.path() + "/status.\"$a\" ]; then exit $(cat " +
                      dir.path() + "/status.\"$a\"); fi; done\necho \"Kernel IP routing table from the stand-in\"\n"
                      "exit 0\n",
                  0755);
        return p;
    }
    // The status then applies to every call that has arg among its arguments.
    void Status(const std::string& arg, int status) { WriteFile(dir.file("status." + arg), std::to_string(status)); }
    // Runs fn with a report stream; answers the report.
    std::string Report(const std::function<void(ZrDiag&)>& fn) {
        char* buf = nullptr;
        size_t len = 0;
        // open_memstream collects everything ZrDiag prints; buf and len are read only after
        // fclose, and buf is freed here.
        FILE* f = open_memstream(&buf, &len);
        {
            // ZrDiag lives in its own scope so it is destroyed before the stream is closed.
            ZrDiag d(f, paths);
            fn(d);
        }
        fclose(f);
        std::string out(buf, len);
        free(buf);
        return out;
    }
    std::string Calls() { return ReadFile(record); }

    TempDir dir;
    ZrDiagPaths paths;
    std::string stub, record, routeFile, forward, resolv, pidofBin;
};

// A result line as the report lays it out after its address.
std::string PingLine(const char* addr, const char* result) {
    char buf[256];
    snprintf(buf, sizeof buf, "\n             %15s \t\t %s\n", addr, result);
    return buf;
}

TEST_F(Checks, GatewayPingPingsEveryDefaultRouteByNumber) {
    // Only default routes with readable gateways are pinged: flags 0003 are taken at any metric,
    // while flags 0002, a non-zero destination and a non-hex gateway are each skipped.
    WriteFile(routeFile,
              "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
              "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
              "eth1\t00000000\t0201A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
              "eth1\t00000000\t0301A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"   // flags exactly 2: skipped
              "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"   // not a default route
              "eth0\t00000000\t0401A8CZ\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"); // not hexadecimal
    Status("192.168.1.2", 1);
    std::string out = Report([](ZrDiag& d) { EXPECT_TRUE(d.gatewayPing()); });
    EXPECT_EQ(PingLine("192.168.1.1", "Ping Passed") + PingLine("192.168.1.2", "Ping Failed"), out);
    // Each ping gets -c1 and the numeric address, in route-file order.
    EXPECT_EQ("stub -c1 192.168.1.1\nstub -c1 192.168.1.2\n", Calls());
    EXPECT_NE(std::string::npos, LogCapture::Get().Text().find("Ping Passed\n"));

    // A header without a required column: nothing can be read, nothing is pinged.
    WriteFile(routeFile, "Iface\tDestination\tFlags\n eth0\t00000000\t0003\n");
    // The record is cleared so this part's calls are counted alone.
    WriteFile(record, "");
    out = Report([](ZrDiag& d) { EXPECT_TRUE(d.gatewayPing()); });
    // With no readable route, only the leading newline is printed.
    EXPECT_EQ("\n", out);
    EXPECT_EQ("", Calls());
    // A route file that cannot be opened makes gatewayPing return false.
    paths.procRoute = "/nonexistent/route";
    out = Report([](ZrDiag& d) { EXPECT_FALSE(d.gatewayPing()); });
}

TEST_F(Checks, NameServersReachPingOnlyAsNumbers) {
    const std::string marker = dir.file("touched");
    // The second entry would create the marker if it reached a shell; the test requires that it
    // never appears.
    WriteFile(resolv, "# comment\nnameserver ;touch " + marker + "\nnameserver   10.0.0.7\nnameserver 10.0.0.8\n");
    // An exit status of 2 from ping counts as a failure, like 1.
    Status("10.0.0.7", 2);
    std::string out = Report([](ZrDiag& d) { d.hostDetails(); });
    EXPECT_NE(std::string::npos, out.find("IP Routing Enabled \t Yes\n"));
    EXPECT_NE(std::string::npos, out.find("IP Loopback test \t\t Passed\n"));
    // The resolver skips the line that is no address; only numbers reach ping.
    EXPECT_NE(std::string::npos,
              out.find(PingLine("10.0.0.7", "Ping Failed") + PingLine("10.0.0.8", "Ping Passed")))
        << out;
    EXPECT_EQ(std::string::npos, out.find("touch")) << out;
    EXPECT_EQ("stub -c1 10.0.0.7\nstub -c1 10.0.0.8\n", Calls());
    EXPECT_NE(0, access(marker.c_str(), F_OK));

    // IPv6 name servers go to ping with -6; a link-local one keeps its interface name.
    struct {
        const char* server;
        const char* call;  // "" when ping must not run
    } v6[] = {
        {"::1", "stub -6 -c1 ::1\n"},
        {"fe80::1%eth0", "stub -6 -c1 fe80::1%eth0\n"},
        {"fe80::1%abcdefghijklmnop", ""},
        {"fe80::1%", ""},
        {"::1%a;b", ""},
    };
    for (const auto& c : v6) {
        WriteFile(resolv, std::string("nameserver ") + c.server + "\n");
        WriteFile(record, "", 0644);
        out = Report([](ZrDiag& d) { d.hostDetails(); });
        EXPECT_EQ(c.call, Calls()) << c.server;
        EXPECT_NE(std::string::npos, out.find(PingLine(c.server, *c.call ? "Ping Passed" : "Ping Failed"))) << out;
    }

    // A ping that cannot run is no pass.
    WriteFile(resolv, "nameserver 10.0.0.9\n");
    // A ping program that is missing counts as a failure, not a pass.
    paths.ping = "/nonexistent/ping";
    out = Report([](ZrDiag& d) { d.hostDetails(); });
    EXPECT_NE(std::string::npos, out.find("10.0.0.9 \t\t Ping Failed\n")) << out;

    // "0" in ip_forward reports No; a missing file reports a retrieval failure, makes hostDetails
    // return false and leaves out the loopback test.
    WriteFile(forward, "0");
    EXPECT_NE(std::string::npos, Report([](ZrDiag& d) { d.hostDetails(); }).find("IP Routing Enabled \t No\n"));
    paths.ipForward = "/nonexistent/ip_forward";
    out = Report([](ZrDiag& d) { EXPECT_FALSE(d.hostDetails()); });
    EXPECT_NE(std::string::npos, out.find("IP Routing Enabled \t  Retrieval Failure \n"));
    EXPECT_EQ(std::string::npos, out.find("Loopback"));
}

// resolv.conf as the resolver reads it: comment lines, a keyword that runs
// on, the piece of an overlong line, and a comment after the address.
TEST_F(Checks, NameServerLinesAreReadAsTheResolverReadsThem) {
    std::string longLine = "search " + std::string(1023 - 7, 'a') + "nameserver 10.0.0.4\n";
    WriteFile(resolv, "# nameserver 10.0.0.1\n; nameserver 10.0.0.2\n\nnameserverx 10.0.0.3\n" + longLine +
                          "nameserver 2001:db8::53 # office\nnameserver\t10.0.0.5\t; lab\nnameserver 10.0.0.6\n");
    std::string out = Report([](ZrDiag& d) { d.hostDetails(); });
    EXPECT_EQ("stub -6 -c1 2001:db8::53\nstub -c1 10.0.0.5\n", Calls()) << out;
    EXPECT_NE(std::string::npos,
              out.find("Nameserver Details \t" + PingLine("2001:db8::53", "Ping Passed") +
                       PingLine("10.0.0.5", "Ping Passed") + "             Gateway Ping Test"))
        << out;
}

// A line the resolver skips takes none of the two places; an address is
// shown and pinged as the resolver reads it, without what follows it.
TEST_F(Checks, NameServersAreTheResolversFirstTwo) {
    struct {
        const char* file;
        std::vector<const char*> shown;
    } rows[] = {
        {"nameserver 127.0.0.2\r\nnameserver 10.0.0.1\n", {"10.0.0.1"}},
        {"nameserver bogus\nnameserver 10.0.0.1\nnameserver 10.0.0.2\n", {"10.0.0.1", "10.0.0.2"}},
        {"nameserver 10.0.0.1 # office\nnameserver 10.0.0.2;x\nnameserver 10.0.0.3\t; lab\n", {"10.0.0.1", "10.0.0.3"}},
        {"nameserver 10.1\nnameserver 2001:DB8::0053\n", {"10.0.0.1", "2001:db8::53"}},
        {"nameserver \nnameserver\nnameserver 1.2.3.4.5\nnameserver ::1\r\n", {}},
    };
    for (const auto& r : rows) {
        WriteFile(resolv, r.file);
        WriteFile(record, "", 0644);
        std::string out = Report([](ZrDiag& d) { d.hostDetails(); });
        std::string want = "Nameserver Details \t", calls;
        for (const char* a : r.shown) {
            want += PingLine(a, "Ping Passed");
            // Addresses containing a colon are expected to be pinged with -6.
            calls += std::string("stub ") + (strchr(a, ':') ? "-6 " : "") + "-c1 " + a + "\n";
        }
        // With no server, the heading is followed by a bare newline.
        if (r.shown.empty()) want += "\n";
        EXPECT_NE(std::string::npos, out.find(want + "             Gateway Ping Test")) << r.file << "\n" << out;
        EXPECT_EQ(calls, Calls()) << r.file;
    }
}

TEST_F(Checks, ProgramsAndTheirResults) {
    struct Row {
        const char* what;
        std::function<void(ZrDiag&)> fn;
        std::function<void()> before;
        std::string report, calls;
    } rows[] = {
        {"service running", [](ZrDiag& d) { d.serviceTest(); }, [] {},
         "             Kyvel Service \t\t Running\n", "stub -s kyvelsvc\n"},
        {"service not running", [](ZrDiag& d) { d.serviceTest(); }, [&] { Status("kyvelsvc", 1); },
         "             Kyvel Service \t\t Not Running\n", "stub -s kyvelsvc\n"},
        {"no /sbin/pidof", [](ZrDiag& d) { d.serviceTest(); },
         [&] {
             pidofBin = Stub("pidof-bin");
             paths.pidofSbin = "/nonexistent/pidof";
             paths.pidofBin = pidofBin.c_str();
         },
         "             Kyvel Service \t\t Running\n", "pidof-bin -s kyvelsvc\n"},
        {"tun0 there", [](ZrDiag& d) { d.installationCheck(); }, [] {},
         "\n       o  Kyvel Installation Check \t Passed\n", "stub tun0\n"},
        {"tun0 missing, no ifconfig", [](ZrDiag& d) { d.installationCheck(); },
         [&] {
             Status("tun0", 1);
             // With ifconfig missing, the check runs ip addr show tun0, and the tun0 status file
             // makes that call fail.
             paths.ifconfig = "/nonexistent/ifconfig";
         },
         "\n       o  Kyvel Installation Check \t Failed\n", "stub addr show tun0\n"},
        {"tunnel up", [](ZrDiag& d) { d.tunnelTest(); }, [] {}, "             Kyvel Tunnel Test \t\t Established\n",
         "stub tun0\n"},
        {"tunnel down", [](ZrDiag& d) { d.tunnelTest(); }, [&] { Status("tun0", 1); },
         "             Kyvel Tunnel Test \t\t Not Established\n", "stub tun0\n"},
    };
    // SetUp runs again for each row, clearing the record, the log and the status files, and
    // restoring paths changed by the previous row's setup.
    for (Row& r : rows) {
        SetUp();
        r.before();
        EXPECT_EQ(r.report, Report(r.fn)) << r.what;
        EXPECT_EQ(r.calls, Calls()) << r.what;
    }
}

// Runs ZrDiagMain with each list of option words, checking its return status and the number of
// table headers it prints.
TEST_F(Checks, OptionWordsAndStatuses) {
    struct Row {
        std::vector<std::string> words;
        int status;
        int tables;  // table headers printed
    } rows[] = {
        {{}, 1, 0},
        {{"-v"}, 0, 0},
        {{"-i", "-s"}, 0, 2},
        {{"-r"}, 1, 0},
        {{"-r", "-s"}, 1, 0},
        {{"-r", "localhost", "-t"}, 0, 2},
        {{"-ab"}, 1, 1},
        {{"-d"}, 1, 0},
        {{"-k"}, 1, 0},
        {{"-i", "word"}, 1, 1},
        {{"x-t"}, 0, 1},
    };
    for (const Row& r : rows) {
        // argv starts with the program name and ends with a null pointer, as main receives it; its
        // pointers point into words, which is not changed while they are used.
        std::vector<std::string> words = {"kyveldiag"};
        words.insert(words.end(), r.words.begin(), r.words.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        int status = -1;
        std::string out = Report([&](ZrDiag& d) { status = ZrDiagMain(int(words.size()), argv.data(), d); });
        std::string line;
        for (const std::string& w : r.words) line += " " + w;
        EXPECT_EQ(r.status, status) << line;
        size_t n = 0;
        // Counts each "|   Tests:" header, searching again from one past each match.
        for (size_t p = out.find("|   Tests:"); p != std::string::npos; p = out.find("|   Tests:", p + 1)) n++;
        EXPECT_EQ(size_t(r.tables), n) << line << "\n" << out;
    }
    std::string out = Report([&](ZrDiag& d) { d.adapterTest(); });
    EXPECT_NE(std::string::npos, out.find("\n\t   Interface:   \t\t lo\n\t     IP Address:  \t\t 127.0.0.1\n")) << out;
    EXPECT_NE(std::string::npos, out.find("      o  Route Info \nKernel IP routing table from the stand-in\n")) << out;
}

}  // namespace
