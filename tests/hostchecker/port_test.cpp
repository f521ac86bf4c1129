// The port rule's table reader and list test, over socket tables written
// in the kernel's format (also broken lines).
// TIMEOUT: 60
#include <gtest/gtest.h>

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

TEST(PortTable, Lines) {
    std::string t = std::string(kHeader) + tcpLine(0, 22, 0x0A) + tcpLine(1, 23, 0x01) + tcpLine(2, 0x1F90, 0x0A, true) +
                    "   3: garbage\n" + "   4: 0100007F:12345 00000000:0000 0A\n" + "   5: 0100007F:0050\n" +
                    "   6: 0100007F:0051 00000000:0000 0A";
    std::map<int, bool> ports;
    EXPECT_EQ(4u, PortHCRule::parseTable(t.data(), t.size(), true, ports));
    EXPECT_EQ((std::map<int, bool>{{22, true}, {0x1F90, true}, {0x51, true}}), ports);
    ports.clear();
    EXPECT_EQ(4u, PortHCRule::parseTable(t.data(), t.size(), false, ports));
    EXPECT_EQ(4u, ports.size());  // UDP: every state
    ports.clear();
    EXPECT_EQ(0u, PortHCRule::parseTable(kHeader, sizeof kHeader - 1, true, ports));
    EXPECT_EQ(0u, PortHCRule::parseTable("", 0, true, ports));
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

// Sockets past the size limit of a table count as absent, and the log says so.
TEST(PortRule, OversizeTableIsLogged) {
    TempDir d;
    const std::string tcp = d / "tcp";
    ASSERT_TRUE(writeFile(tcp, std::string(kHeader) + tcpLine(0, 80, 0x0A)));
    ASSERT_TRUE(writeFile(d / "udp", std::string(kHeader) + tcpLine(0, 53, 0x07)));
    PortHCRule::setProcNetDir(d.path);
    for (off_t size : {off_t(64) << 20, (off_t(64) << 20) + 1}) {
        SCOPED_TRACE(size);
        ASSERT_EQ(0, truncate(tcp.c_str(), size));
        LogCapture log;
        strHash p = {{"port7", "80,53"}, {"flag7", "1"}};
        std::string e;
        EXPECT_TRUE(PortHCRule(p, 7).evaluateRule(e));
        EXPECT_EQ(size > (off_t(64) << 20), log.has("Socket table " + tcp + " is over 64 MiB: the rest is not read"));
        EXPECT_FALSE(log.has("Socket table " + d / "udp"));
    }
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
