// Which proxy leads to the gateway, and the merged proxy auto-config script.
// Names resolve from numeric text or the hosts file only (no DNS traffic).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "xplatform/qszrsvc/ProxyConfigManager.h"

namespace {

// Walks the list from head to tail and copies each value, read as a C string, so a whole list can
// be compared with one vector; an empty list gives an empty vector.
std::vector<std::string> texts(const QSList& l) {
    std::vector<std::string> v;
    for (QSListItem* i = l.getHead(); i; i = l.getNext(i)) v.push_back(static_cast<const char*>(l.getValue(i)));
    return v;
}

// A null script counts as not containing the text, so a check on a missing merged script fails its
// expectation instead of crashing.
bool hasText(const char* hay, const std::string& needle) { return hay && strstr(hay, needle.c_str()) != nullptr; }

// A route list of 8-byte values (destination, mask) in network order.
struct Routes {
    QSList list;
    std::vector<unsigned char*> owned;
    void add(const char* dst, const char* mask) {
        unsigned char* v = new unsigned char[8];
        inet_pton(AF_INET, dst, v);
        inet_pton(AF_INET, mask, v + 4);
        // The list is given no free callback here; the buffers are released only through owned, in
        // the destructor.
        owned.push_back(v);
        list.insertTail(v);
    }
    ~Routes() {
        for (unsigned char* v : owned) delete[] v;
    }
};

TEST(ProxyConfigManager, ExceptionsAreTrimmedAndLocalOnlySetsTheFlag) {
    ProxyConfigManager m;
    // Entries are split on ';', spaces and tabs are trimmed, empty entries are dropped, and
    // "<local>" is taken out of the list and sets the bypass flag instead, leaving exactly
    // a.example and b.example.
    m.setExternalConfig("127.0.0.1:3128", true, "  a.example ; ;<local>;\tb.example  ;;");
    EXPECT_EQ((std::vector<std::string>{"a.example", "b.example"}), texts(m.extExceptions()));
    EXPECT_TRUE(m.extBypassLocal());
    EXPECT_TRUE(m.extIsStatic());
    EXPECT_STREQ("127.0.0.1:3128", m.extConfig().c_str());
    // New exceptions replace the old; the local flag stays for the manager's life.
    m.setExternalConfig(nullptr, false, "c.example");
    EXPECT_EQ((std::vector<std::string>{"c.example"}), texts(m.extExceptions()));
    EXPECT_TRUE(m.extBypassLocal());
    EXPECT_TRUE(m.extConfig().empty());
    // Null exceptions clear the list rather than keep the previous one.
    m.setExternalConfig("x", false, nullptr);
    EXPECT_TRUE(texts(m.extExceptions()).empty());
}

struct OxaCase {
    const char* name;
    const char* ext;
    bool extStatic;
    const char* exceptions;
    const char* oxaProxy;  // CONNECT's gateway proxy
    const char* oxaHost;
    // A null expectProxy goes with expectFamily 0 and a null expectAddr, meaning an all-zero
    // address.
    const char* expectProxy;  // nullptr: direct
    int expectFamily;
    const char* expectAddr;
};

TEST(ProxyConfigManager, WhichProxyLeadsToTheGateway) {
    // The rows fix the rules: CONNECT's proxy beats the desktop proxy; an exception matches the
    // host or a suffix of it, case-sensitively; a non-static desktop script is never run, so it
    // gives direct.
    const OxaCase cases[] = {
        {"no proxy anywhere", nullptr, false, nullptr, nullptr, "gw.example", nullptr, 0, nullptr},
        {"desktop static proxy", "127.0.0.1:3128", true, nullptr, nullptr, "gw.example", "127.0.0.1:3128",
         AF_INET, "127.0.0.1"},
        {"desktop static proxy, gateway in the exceptions", "127.0.0.1:3128", true, "corp.example", nullptr,
         "gw.corp.example", nullptr, 0, nullptr},
        {"exception equal to the host matches", "127.0.0.1:3128", true, "gw.corp.example", nullptr,
         "gw.corp.example", nullptr, 0, nullptr},
        {"exception longer than the host does not", "127.0.0.1:3128", true, "xgw.corp.example", nullptr,
         "gw.corp.example", "127.0.0.1:3128", AF_INET, "127.0.0.1"},
        {"exceptions compare case", "127.0.0.1:3128", true, "CORP.example", nullptr, "gw.corp.example",
         "127.0.0.1:3128", AF_INET, "127.0.0.1"},
        {"desktop script is not evaluated", "function FindProxyForURL(u,h){return \"PROXY p:1\";}", false,
         nullptr, nullptr, "gw.example", nullptr, 0, nullptr},
        {"gateway proxy from CONNECT wins", "127.0.0.1:3128", true, nullptr, "127.0.0.2:8080", "gw.example",
         "127.0.0.2:8080", AF_INET, "127.0.0.2"},
        {"bracketed IPv6 proxy", nullptr, false, nullptr, "[::1]:8080", "gw.example", "[::1]:8080", AF_INET6,
         "::1"},
        {"proxy without port", nullptr, false, nullptr, "127.0.0.3", "gw.example", "127.0.0.3", AF_INET,
         "127.0.0.3"},
    };
    for (const OxaCase& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyConfigManager m;
        // Clearing a freshly built manager must leave it usable.
        m.clear();
        if (c.ext) m.setExternalConfig(c.ext, c.extStatic, c.exceptions);
        if (c.oxaProxy) m.setOxaProxy(c.oxaProxy);
        m.determineOxaProxy(c.oxaHost);
        EXPECT_STREQ(c.expectProxy, m.getOxaProxy());
        sockaddr_storage ss;
        // Filled with 0xAB so that any byte the manager leaves unwritten shows up; the direct case
        // needs the whole structure zeroed.
        memset(&ss, 0xAB, sizeof(ss));
        // Succeeds in the direct case too; an all-zero address, not failure, means no proxy.
        ASSERT_TRUE(m.getOxaProxyAddr(reinterpret_cast<sockaddr*>(&ss), sizeof(ss)));
        EXPECT_EQ(c.expectFamily, ss.ss_family);
        char text[64] = "";
        if (ss.ss_family == AF_INET) {
            const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(&ss);
            inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
            // Only the address is filled in: the port stays 0 even when the proxy text carries
            // one, such as 3128.
            EXPECT_EQ(0, a->sin_port);
        } else if (ss.ss_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, text, sizeof(text));
        } else {
            // No proxy: the whole address is zero.
            sockaddr_storage zero;
            memset(&zero, 0, sizeof(zero));
            EXPECT_EQ(0, memcmp(&zero, &ss, sizeof(ss)));
        }
        if (c.expectAddr) {
            EXPECT_STREQ(c.expectAddr, text);
        }
        // A buffer shorter than the address is refused.
        if (c.expectFamily == AF_INET6) {
            // 16 bytes hold a sockaddr_in but not a sockaddr_in6, so an IPv6 proxy address is
            // refused.
            EXPECT_FALSE(m.getOxaProxyAddr(reinterpret_cast<sockaddr*>(&ss), 16));
        }
        // A null buffer is refused whatever size is given.
        EXPECT_FALSE(m.getOxaProxyAddr(nullptr, 128));
        m.clear();
        EXPECT_EQ(nullptr, m.getOxaProxy());
    }
}

TEST(ProxyConfigManager, GetProxyIpArguments) {
    ProxyConfigManager m;
    sockaddr_storage ss;
    EXPECT_FALSE(m.getProxyIP(nullptr, reinterpret_cast<sockaddr*>(&ss), sizeof(ss)));
    EXPECT_FALSE(m.getProxyIP("127.0.0.1:1", nullptr, 128));
    // 8 bytes are shorter than a sockaddr_in, so it fails; 16 is just enough for an IPv4 result.
    EXPECT_FALSE(m.getProxyIP("127.0.0.1:1", reinterpret_cast<sockaddr*>(&ss), 8));
    EXPECT_TRUE(m.getProxyIP("127.0.0.1:1", reinterpret_cast<sockaddr*>(&ss), 16));
    // localhost comes from the hosts file, so no DNS query is needed.
    EXPECT_TRUE(m.getProxyIP("localhost:3128", reinterpret_cast<sockaddr*>(&ss), sizeof(ss)));
}

struct PacCase {
    const char* name;
    const char* ext;
    bool extStatic;
    const char* exceptions;
    const char* intCfg;
    bool intStatic;
    const char* oxaProxy;
    const char* oxaAddr;
    bool ok;
    // extDummy and intDummy say whether a placeholder script is expected to stand in for the
    // desktop or the gateway side.
    bool extDummy;
    bool intDummy;
    std::vector<std::string> contains;
    std::vector<std::string> lacks;
};

TEST(ProxyConfigManager, MergedScript) {
    // CRLF line ends and a tab, as in a real script, must survive the merge unchanged.
    const std::string extScript = "function FindProxyForURL(url, host) {\r\n\treturn \"PROXY desk:1\";\r\n}\r\n";
    const std::string intScript = "function FindProxyForURL(url, host) {\r\n\treturn \"PROXY corp:2\";\r\n}\r\n";
    // Row one: only a static gateway proxy, so the desktop side gets a placeholder; the gateway
    // name and address, the route and the exclude all become conditions. Row two: an empty address
    // must add no empty shExpMatch. Row three: no gateway proxy, so its placeholder returns
    // DIRECT. Row four: a malformed static setting makes the merge fail.
    const PacCase cases[] = {
        {"gateway proxy only: placeholder for the desktop",
         nullptr, false, nullptr, "10.9.0.80:8080", true, nullptr, "198.51.100.2", true, true, false,
         {"function FindClientProxy(url, host)", "function FindServerProxy(url, host)",
          "return \"PROXY 10.9.0.80:8080\";", "shExpMatch(host, \"gw.example\")",
          "shExpMatch(host, \"198.51.100.2\")", "isInNet(host, \"10.9.0.0\", \"255.255.255.0\")",
          "isInNet(host, \"10.9.5.0\", \"255.255.255.0\")"},
         {}},
        {"desktop static proxy with exceptions, gateway script taken as it is",
         "127.0.0.1:3128", true, "a.example;<local>", intScript.c_str(), false, "127.0.0.1:3128", "",
         true, false, false,
         {"return \"PROXY 127.0.0.1:3128\";", "shExpMatch(host, \"a.example\")", "PROXY corp:2",
          "function FindServerProxy(url, host)"},
         {"shExpMatch(host, \"\")"}},
        {"desktop script taken as it is, no gateway proxy: placeholder for the gateway",
         extScript.c_str(), false, nullptr, nullptr, false, nullptr, "198.51.100.2", true, false, true,
         {"PROXY desk:1", "function FindClientProxy(url, host)", "\treturn \"DIRECT\";"},
         {}},
        {"malformed desktop setting", "http=;", true, nullptr, "10.9.0.80:8080", true, nullptr, "", false,
         false, false, {}, {}},
    };
    for (const PacCase& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyConfigManager m;
        if (c.ext) m.setExternalConfig(c.ext, c.extStatic, c.exceptions);
        if (c.intCfg) m.setInternalConfig(c.intCfg, c.intStatic);
        if (c.oxaProxy) m.setOxaProxy(c.oxaProxy);
        Routes routes, excludes;
        routes.add("10.9.0.0", "255.255.255.0");
        excludes.add("10.9.5.0", "255.255.255.0");
        EXPECT_EQ(c.ok, m.applyProxyForOXA("gw.example", c.oxaAddr, &routes.list, &excludes.list, nullptr));
        EXPECT_EQ(c.extDummy, m.extDummyCreated());
        EXPECT_EQ(c.intDummy, m.intDummyCreated());
        const char* pac = m.getMergedPAC();
        if (!c.ok) {
            EXPECT_EQ(nullptr, pac);
            continue;
        }
        ASSERT_NE(nullptr, pac);
        EXPECT_EQ(strlen(pac), m.getMergedPACLen());
        // Only the dispatcher keeps the standard entry name.
        const char* first = strstr(pac, "function FindProxyForURL(");
        ASSERT_NE(nullptr, first);
        EXPECT_EQ(nullptr, strstr(first + 1, "function FindProxyForURL("));
        for (const std::string& s : c.contains) EXPECT_TRUE(hasText(pac, s)) << s << "\n" << pac;
        for (const std::string& s : c.lacks) EXPECT_FALSE(hasText(pac, s)) << s << "\n" << pac;
        // A second merge replaces the first.
        EXPECT_TRUE(m.applyProxyForOXA("gw2.example", "", nullptr, nullptr, nullptr));
        EXPECT_TRUE(hasText(m.getMergedPAC(), "shExpMatch(host, \"gw2.example\")"));
        // Restoring drops the merged script and its length and empties both stored configurations.
        m.restoreProxySettings();
        EXPECT_EQ(nullptr, m.getMergedPAC());
        EXPECT_EQ(0u, m.getMergedPACLen());
        EXPECT_TRUE(m.extConfig().empty());
        EXPECT_TRUE(m.intConfig().empty());
    }
}

TEST(ProxyConfigManager, NothingToMergeAndHooks) {
    ProxyConfigManager m;
    // With nothing configured, the merge still reports success but builds no script and no
    // placeholder.
    EXPECT_TRUE(m.applyProxyForOXA("gw.example", "198.51.100.2", nullptr, nullptr, nullptr));
    EXPECT_EQ(nullptr, m.getMergedPAC());
    EXPECT_FALSE(m.extDummyCreated());
    EXPECT_FALSE(m.intDummyCreated());
    // These hooks are only required to report success here; no file or system state is checked
    // afterwards.
    EXPECT_TRUE(m.savePACtoDisk());
    EXPECT_TRUE(m.changeSystemProxySettings());
    EXPECT_TRUE(m.preserveClientProxyConfig());
    m.deletePACfromDisk();
    m.setSession(nullptr);
    QSList l;
    // The free callback lets clearProxyExceptions release the strdup'd item as it empties the
    // list.
    l.setFreeCallback(free);
    l.insertTail(strdup("x"));
    ProxyConfigManager::clearProxyExceptions(l);
    EXPECT_EQ(0, l.count());
}

}  // namespace
