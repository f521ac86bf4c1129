// The proxy record: when a proxy counts as in use, and how "domain\user" is split.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>

#include "xplatform/qshttp/QSProxyInfo.h"

namespace {

// Turns a null pointer into the text "(null)", so that a null string and an empty one compare as
// different values in EXPECT_EQ and show apart in the trace labels.
std::string Text(const char* s) { return s ? s : "(null)"; }

// Each row gives the user and domain passed in and the user and domain expected to be stored. The
// part before the backslash becomes the domain only when no domain is given, the given one is
// empty, or it equals that part. With "OTHER" against "CORP" the whole name is kept as the user.
// With no domain at all the stored domain is an empty string, not null, while a null user stays
// null.
TEST(ProxyInfo, CredentialsAreSplitAtTheBackslash) {
    struct {
        const char* user;
        const char* domain;
        const char* wantUser;    // stored user name
        const char* wantDomain;  // stored domain
    } cases[] = {
        {"CORP\\alice", nullptr, "alice", "CORP"},
        {"CORP\\alice", "CORP", "alice", "CORP"},
        {"CORP\\alice", "", "alice", "CORP"},
        {"CORP\\alice", "OTHER", "CORP\\alice", "OTHER"},
        {"\\alice", nullptr, "alice", ""},
        {"alice", nullptr, "alice", ""},
        {"alice", "DOM", "alice", "DOM"},
        {nullptr, "DOM", nullptr, "DOM"},
        {nullptr, nullptr, nullptr, ""},
    };
    for (auto& c : cases) {
        // The trace names the row's inputs, so a failing row can be told apart from the others.
        SCOPED_TRACE(Text(c.user) + " / " + Text(c.domain));
        QSProxyInfo p;
        EXPECT_EQ(0, p.set_credentials(c.user, "pw", c.domain));
        EXPECT_EQ(Text(c.wantUser), Text(p.m_username));
        EXPECT_EQ(Text(c.wantDomain), Text(p.m_domain));
        EXPECT_STREQ("pw", p.m_password);
    }
}

TEST(ProxyInfo, GettersAnswerNullForEmptyTexts) {
    // The address is passed in host byte order, as 0x7f000001, and the check below finds it
    // converted with htonl inside the stored sockaddr_in.
    QSProxyInfo p(uint32_t(0x7f000001), 3128, "", "", "");
    // Empty strings given to the constructor are read back as null by all three getters. Once real
    // texts are set, the same getters return them.
    EXPECT_EQ(nullptr, p.get_username());
    EXPECT_EQ(nullptr, p.get_password());
    EXPECT_EQ(nullptr, p.get_domain());
    p.set_credentials("u", "p", "d");
    EXPECT_STREQ("u", p.get_username());
    EXPECT_STREQ("p", p.get_password());
    EXPECT_STREQ("d", p.get_domain());
    // Host byte order in, network byte order stored.
    const struct sockaddr_in* sin = reinterpret_cast<const struct sockaddr_in*>(&p.m_proxyAddr);
    EXPECT_EQ(AF_INET, sin->sin_family);
    EXPECT_EQ(htonl(0x7f000001), sin->sin_addr.s_addr);
    EXPECT_EQ(htons(3128), sin->sin_port);
}

// A record counts as in use only when it holds an address whose bytes are not all zero, for IPv4
// and IPv6 alike. A default record and a zeroed address of either family both count as not in use.
TEST(ProxyInfo, InUseOnlyWithANonZeroAddress) {
    struct sockaddr_in v4;
    memset(&v4, 0, sizeof(v4));
    v4.sin_family = AF_INET;
    struct sockaddr_in6 v6;
    memset(&v6, 0, sizeof(v6));
    v6.sin6_family = AF_INET6;
    EXPECT_FALSE(QSProxyInfo().in_use());
    EXPECT_FALSE(QSProxyInfo(reinterpret_cast<struct sockaddr*>(&v4), sizeof(v4), nullptr, nullptr, nullptr).in_use());
    EXPECT_FALSE(QSProxyInfo(reinterpret_cast<struct sockaddr*>(&v6), sizeof(v6), nullptr, nullptr, nullptr).in_use());
    inet_pton(AF_INET, "10.0.0.1", &v4.sin_addr);
    inet_pton(AF_INET6, "::1", &v6.sin6_addr);
    EXPECT_TRUE(QSProxyInfo(reinterpret_cast<struct sockaddr*>(&v4), sizeof(v4), nullptr, nullptr, nullptr).in_use());
    EXPECT_TRUE(QSProxyInfo(reinterpret_cast<struct sockaddr*>(&v6), sizeof(v6), nullptr, nullptr, nullptr).in_use());
    // An address length outside 1..128 leaves the record empty.
    EXPECT_FALSE(QSProxyInfo(reinterpret_cast<struct sockaddr*>(&v4), 0, nullptr, nullptr, nullptr).in_use());
    EXPECT_FALSE(QSProxyInfo(reinterpret_cast<struct sockaddr*>(&v4), 129, nullptr, nullptr, nullptr).in_use());
}

}  // namespace
