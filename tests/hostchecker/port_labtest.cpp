// The port rule against real sockets in the lab's client: TCP listening and
// connected, UDP, IPv4 and IPv6, and a port closed between two evaluations.
// TIMEOUT: 180
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "kyvel_linux/HostChecker/PortHCRule.h"
#include "tests/hostchecker/HcTestUtil.h"

using namespace hctest;

namespace {

// Returns a socket bound to port, listening if asked, or -1 after closing it on any failure; IPv4
// binds loopback and IPv6 binds any address with V6ONLY, so the IPv6 socket does not also occupy
// the IPv4 port.
int bound(int family, int type, uint16_t port, bool listening) {
    int s = socket(family, type | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    int one = 1;
    // SO_REUSEADDR lets a rerun bind ports that an earlier run left in TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int r;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        r = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_any;
        r = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (r != 0 || (listening && listen(s, 4) != 0)) {
        close(s);
        return -1;
    }
    return s;
}

uint16_t localPort(int s) {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    // Reads the port as sockaddr_in; here it is only called on the IPv4 client socket, whose port
    // the kernel picked on connect.
    return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// Rule 1 with flag 1 is met only if every listed port is open.
bool allOpen(const std::string& list) {
    strHash p = {{"port1", list}, {"flag1", "1"}};
    PortHCRule rule(p, 1);
    std::string e;
    return rule.evaluateRule(e);
}

TEST(PortLab, RealSockets) {
    lab::Lab l;
    LAB_UP_OR_SKIP(l);
    // The lambda runs inside the lab's client, and the test passes only if it returns 0.
    EXPECT_EQ(0, l.runInClient([] {
        int t4 = bound(AF_INET, SOCK_STREAM, 2201, true);
        int t6 = bound(AF_INET6, SOCK_STREAM, 2202, true);
        int u4 = bound(AF_INET, SOCK_DGRAM, 2203, false);
        int u6 = bound(AF_INET6, SOCK_DGRAM, 2204, false);
        int bare = bound(AF_INET, SOCK_STREAM, 2205, false);  // bound, not listening
        EXPECT_TRUE(t4 >= 0 && t6 >= 0 && u4 >= 0 && u6 >= 0 && bare >= 0);
        // A connected pair: the client end's port is neither listening nor UDP.
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(2201);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a));
        int acc = accept(t4, nullptr, nullptr);
        EXPECT_GE(acc, 0);
        const std::string connected = std::to_string(localPort(c));

        EXPECT_TRUE(allOpen("2201"));
        EXPECT_TRUE(allOpen("2202"));
        EXPECT_TRUE(allOpen("2203,2204"));
        EXPECT_TRUE(allOpen("2201-2204"));
        // 2205 is a bound TCP socket that is not listening, so including it makes the range fail.
        EXPECT_FALSE(allOpen("2201-2205"));
        EXPECT_FALSE(allOpen(connected));
        EXPECT_FALSE(allOpen("2206"));
        // The machine's own sockets are not in the lab's tables: port 22 is closed here.
        EXPECT_FALSE(allOpen("22"));
        close(t6);
        // A port closed between two evaluations is closed in the second, while 2201, still
        // listening, stays open.
        EXPECT_FALSE(allOpen("2202"));
        EXPECT_TRUE(allOpen("2201"));
        close(c);
        close(acc);
        close(t4);
        close(u4);
        close(u6);
        close(bare);
        return 0;
    }));
}

}  // namespace
