// The port rule's table reader and list test, over socket tables written
// in the kernel's format (also broken lines), taken as they are read and
// within the exchange's deadline.
// TIMEOUT: 60
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "kyvel_linux/HostChecker/HCExchangeLimits.h"
#include "kyvel_linux/HostChecker/PortHCRule.h"
#include "tests/hostchecker/HcTestUtil.h"

using namespace hctest;

namespace {

const char kHeader[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

std::string tcpLine(int slot, int port, int state, bool v6 = false) {
    char b[300];
    const char* a = v6 ? "00000000000000000000000001000000" : "0100007F";
    snprintf(b, sizeof b,
             "%4d: %s:%04X %s:0000 %02X 00000000:00000000 00:00000000 00000000     0        0 %d 1 0000000000000000 100 0 0 10 0\n",
             slot, a, port, a, state, 1000 + slot);
    return b;
}

std::set<int> openPorts(const PortHCRule::PortSet& ports) {
    std::set<int> s;
    for (size_t p = 0; p < ports.size(); ++p)
        if (ports.test(p)) s.insert(int(p));
    return s;
}

TEST(PortTable, Lines) {
    std::string t = std::string(kHeader) + tcpLine(0, 22, 0x0A) + tcpLine(1, 23, 0x01) + tcpLine(2, 0x1F90, 0x0A, true) +
                    "   3: garbage\n" + "   4: 0100007F:12345 00000000:0000 0A\n" + "   5: 0100007F:0050\n" +
                    // A line too long is taken by its first 8191 characters, the rest left.
                    "   6: 0100007F:0052 00000000:0000 0A" + std::string(9000, ' ') + "\n" +
                    "   7: 0100007F:0051 00000000:0000 0A";
    PortHCRule::PortSet ports;
    EXPECT_EQ(5u, PortHCRule::parseTable(t.data(), t.size(), true, ports));
    EXPECT_EQ((std::set<int>{22, 0x1F90, 0x51, 0x52}), openPorts(ports));
    ports.reset();
    EXPECT_EQ(5u, PortHCRule::parseTable(t.data(), t.size(), false, ports));
    EXPECT_EQ(5u, openPorts(ports).size());  // UDP: every state
    // Taken as it is read, in pieces of any size.
    for (size_t piece : {size_t(1), size_t(7), size_t(4096)}) {
        PortHCRule::PortSet inPieces;
        PortHCRule::TableReader r(true, inPieces);
        for (size_t i = 0; i < t.size(); i += piece) r.feed(t.data() + i, std::min(piece, t.size() - i));
        r.finish();
        EXPECT_EQ(5u, r.lines()) << piece;
        EXPECT_EQ((std::set<int>{22, 0x1F90, 0x51, 0x52}), openPorts(inPieces)) << piece;
    }
    ports.reset();
    EXPECT_EQ(0u, PortHCRule::parseTable(kHeader, sizeof kHeader - 1, true, ports));
    EXPECT_EQ(0u, PortHCRule::parseTable("", 0, true, ports));
    EXPECT_TRUE(openPorts(ports).empty());
}

TEST(PortRule, ListsRangesAndFlags) {
    TempDir d;
    std::string tcp = std::string(kHeader), tcp6 = std::string(kHeader), udp = std::string(kHeader);
    for (int p = 1000; p <= 1010; ++p) tcp += tcpLine(p - 1000, p, 0x0A);
    tcp += tcpLine(20, 80, 0x0A) + tcpLine(21, 81, 0x01);
    tcp6 += tcpLine(0, 443, 0x0A, true);
    udp += tcpLine(0, 53, 0x07);
    ASSERT_TRUE(writeFile(d / "tcp", tcp));
    ASSERT_TRUE(writeFile(d / "tcp6", tcp6));
    ASSERT_TRUE(writeFile(d / "udp", udp));  // no udp6: skipped
    PortHCRule::setProcNetDir(d.path);
    struct Case {
        const char* list;
        bool allOpen;
    } cases[] = {
        {"80", true},          {"80,443,53", true},    {"81", false},        {"1000-1010", true},
        {"999-1010", false},   {"1000-1011", false},   {"1010-1000", false}, {"80,1010-1000", true},
        {"80,", false},        {"", false},            {"0x50", false},      {"443,1005", true},
        {"80,444", false},     {"53-53", true},        {"99999999", false},  {"-5", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        for (const char* flag : {"1", "0"}) {
            strHash p = {{"port7", c.list}, {"flag7", flag}};
            PortHCRule rule(p, 7);
            std::string e;
            bool require = flag[0] == '1';
            EXPECT_EQ(require == c.allOpen, rule.evaluateRule(e));
            EXPECT_EQ(require == c.allOpen ? "" : require ? "Required port is not open" : "Denied port is open", e);
        }
    }
    strHash noFlag = {{"port7", "80"}};
    std::string e;
    EXPECT_FALSE(PortHCRule(noFlag, 7).evaluateRule(e));
    EXPECT_EQ("Rule properties incomplete", e);
    PortHCRule::setProcNetDir("/proc/net");
}

// A table is taken as it is read, whatever its size: a socket on the last
// line of a table of more than 64 MiB counts.
TEST(PortRule, LargeTableReadToItsEnd) {
    TempDir d;
    std::string tcp = kHeader;
    while (tcp.size() <= (size_t(64) << 20)) tcp += tcpLine(1, 81, 0x01);
    tcp += tcpLine(2, 80, 0x0A);
    ASSERT_TRUE(writeFile(d / "tcp", tcp));
    tcp = std::string();
    PortHCRule::setProcNetDir(d.path);
    strHash p = {{"port7", "80"}, {"flag7", "1"}};
    std::string e;
    EXPECT_TRUE(PortHCRule(p, 7).evaluateRule(e)) << e;
    PortHCRule::setProcNetDir("/proc/net");
}

// The exchange's deadline ends the reading of a table, not only the rule:
// what comes after it is not read, and the rule reports no result. The
// table is a FIFO whose second part comes only after the deadline.
TEST(PortRule, DeadlineEndsTheReading) {
    TempDir d;
    const std::string fifo = d / "tcp";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    PortHCRule::setProcNetDir(d.path);
    HCExchangeLimits::begin(1, uint64_t(1) << 30);
    std::thread writer([&] {
        int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        std::string first = kHeader + tcpLine(0, 80, 0x0A), second = tcpLine(1, 81, 0x0A);
        bool ok = fd >= 0 && write(fd, first.data(), first.size()) == ssize_t(first.size());
        // Past the deadline itself: msLeft() is 0 in its last millisecond too.
        while (ok && HCExchangeLimits::ok()) usleep(10000);
        ok = ok && write(fd, second.data(), second.size()) == ssize_t(second.size());
        EXPECT_TRUE(ok);
        if (fd >= 0) close(fd);
    });
    LogCapture log;
    strHash p = {{"port7", "80,81"}, {"flag7", "1"}};
    std::string e;
    bool met = PortHCRule(p, 7).evaluateRule(e);
    writer.join();
    HCExchangeLimits::end();
    EXPECT_FALSE(met);
    EXPECT_EQ("Socket tables could not be read", e);
    EXPECT_TRUE(log.has("Socket table " + fifo + " not read to its end"));
    EXPECT_FALSE(log.has("Port Matched"));
    PortHCRule::setProcNetDir("/proc/net");
}

// One evaluation of a policy table is one reading of the tables, however many
// port rules it holds; the next evaluation reads them afresh.
TEST(PortRule, OneReadingForAWholeEvaluation) {
    TempDir d;
    ASSERT_TRUE(writeFile(d / "tcp", std::string(kHeader) + tcpLine(0, 80, 0x0A)));
    PortHCRule::setProcNetDir(d.path);
    strHash p = {{"port7", "80"}, {"flag7", "1"}};
    PortHCRule first(p, 7), second(p, 7);
    std::string e;
    {
        PortHCRule::TableSnapshot evaluation;
        EXPECT_TRUE(first.evaluateRule(e));
        ASSERT_TRUE(writeFile(d / "tcp", std::string(kHeader)));
        EXPECT_TRUE(second.evaluateRule(e)) << e;
        {
            // A nested evaluation (after a remediation) is a moment of its own.
            PortHCRule::TableSnapshot inner;
            EXPECT_FALSE(first.evaluateRule(e));
        }
        EXPECT_TRUE(first.evaluateRule(e)) << e;
    }
    PortHCRule::TableSnapshot next;
    EXPECT_FALSE(second.evaluateRule(e));
    EXPECT_EQ("Required port is not open", e);
    EXPECT_FALSE(first.evaluateRule(e));
    PortHCRule::setProcNetDir("/proc/net");
}

}  // namespace
