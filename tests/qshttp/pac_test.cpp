// Proxy auto-config generation: the exact texts for the basic shapes, and the
// generated scripts run by a real PAC engine (pacparser) over tables of
// URL/host pairs. Outside text must stay data inside the scripts.
#include <gtest/gtest.h>

#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <string>
#include <vector>

#include "xplatform/qshttp/QSProxyPac.h"
#include "xplatform/qsxp/QSList.h"

// environ is passed to posix_spawn, so the evaluator runs with the test's own environment.
extern char** environ;

namespace {

// This is the exact 61-byte script the generators return when no proxy applies.
const char kDirectScript[] = "function FindProxyForURL(url, host) {\r\n\treturn \"DIRECT\";\r\n}\r\n";

// Route values as the configuration carries them: 8 bytes, network order.
class Routes {
public:
    // A route is 8 bytes, the address and then the mask, each as four octets. The deque keeps each
    // element at a fixed address across push_back, so the pointers held by the list stay valid.
    Routes& add(const char* addr, const char* mask) {
        std::array<unsigned char, 8> v{};
        parse(addr, &v[0]);
        parse(mask, &v[4]);
        m_values.push_back(v);
        m_list.insertTail(m_values.back().data());
        return *this;
    }
    QSList* list() { return &m_list; }

private:
    static void parse(const char* s, unsigned char* out) {
        unsigned a, b, c, d;
        // A failed ASSERT only returns from this void helper. The octets in v then stay zero, and
        // the test goes on with the failure recorded.
        ASSERT_EQ(sscanf(s, "%u.%u.%u.%u", &a, &b, &c, &d), 4);
        out[0] = uint8_t(a), out[1] = uint8_t(b), out[2] = uint8_t(c), out[3] = uint8_t(d);
    }
    std::deque<std::array<unsigned char, 8>> m_values;
    QSList m_list;
};

class Texts {
public:
    // All texts are copied first and linked afterwards. The deque never moves its strings, so the
    // char pointers in the list stay valid for the object's lifetime.
    Texts(std::initializer_list<std::string> texts) {
        for (const std::string& t : texts)
            m_texts.push_back(t);
        for (std::string& t : m_texts)
            m_list.insertTail(&t[0]);
    }
    QSList* list() { return &m_list; }

private:
    std::deque<std::string> m_texts;
    QSList m_list;
};

// Takes a malloc'd result, frees it and returns a copy, giving "" for null so callers can compare
// without checking.
std::string take(char* p) {
    std::string s = p ? p : "";
    free(p);
    return s;
}

std::string internalPac(const char* proxy) {
    char* pac = nullptr;
    EXPECT_EQ(create_internal_pac(proxy, &pac), 0) << (proxy ? proxy : "(null)");
    return take(pac);
}

std::string externalPac(const char* setting, QSList* exceptions = nullptr, QSList* local = nullptr) {
    char* pac = nullptr;
    EXPECT_EQ(create_external_pac(setting, exceptions, local, &pac), 0) << (setting ? setting : "(null)");
    return take(pac);
}

// Holds the inputs of create_zr_pac. By default both sides are all-DIRECT, the gateway proxy is
// DIRECT, the gateway host is vpn.example.com, and there is no address and no route list.
struct Merge {
    std::string client = kDirectScript;
    std::string server = kDirectScript;
    std::string oxaProxy = "DIRECT";
    std::string oxaHost = "vpn.example.com";
    const char* oxaAddr = nullptr;
    QSList* split = nullptr;
    QSList* exclude = nullptr;

    // On success the reported length must equal strlen of the result. On failure nothing may be
    // handed out.
    int run(std::string& out) const {
        char* pac = nullptr;
        int len = -1;
        int rc = create_zr_pac(client.c_str(), int(client.size()), server.c_str(), int(server.size()),
                               oxaProxy.c_str(), int(oxaProxy.size()), oxaHost.c_str(), int(oxaHost.size()),
                               oxaAddr, oxaAddr ? int(strlen(oxaAddr)) : 0, split, exclude, &pac, &len);
        if (rc == 0) {
            EXPECT_NE(pac, nullptr);
            EXPECT_EQ(size_t(len), strlen(pac));
            out = take(pac);
        } else {
            EXPECT_EQ(pac, nullptr);
        }
        return rc;
    }
    std::string script() const {
        std::string s;
        EXPECT_EQ(run(s), 0);
        return s;
    }
};

struct Query {
    const char* url;
    const char* host;
    const char* expected;
};

// Runs the script through pacparser: one answer per query, or a failure.
::testing::AssertionResult evaluate(const std::string& script, const std::vector<Query>& queries,
                                    const std::vector<std::string>& resolve = {}) {
    // The script goes into a unique temporary file. pac_eval.py receives -r name=address pairs for
    // name lookups, then url/host pairs, and must print one answer per line in query order.
    char path[] = "/tmp/kyvel-pac-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return ::testing::AssertionFailure() << "mkstemp";
    bool written = write(fd, script.data(), script.size()) == ssize_t(script.size());
    close(fd);
    std::vector<std::string> args = {"/usr/bin/python3", KYVEL_SOURCE_DIR "/tests/qshttp/pac/pac_eval.py", path};
    for (const std::string& r : resolve) {
        args.push_back("-r");
        args.push_back(r);
    }
    for (const Query& q : queries) {
        args.push_back(q.url);
        args.push_back(q.host);
    }
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    int out[2];
    // If the write or the pipe fails, the temporary file is removed before returning.
    if (!written || pipe(out) != 0) {
        unlink(path);
        return ::testing::AssertionFailure() << "script file or pipe";
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stdout becomes the write end of the pipe, and the child's copy of the read end
    // is closed.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes its own write end, so read returns 0 once the child exits instead of
    // blocking.
    close(out[1]);
    std::string output;
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof(buf))) > 0)
            output.append(buf, size_t(n));
    }
    close(out[0]);
    int status = -1;
    if (rc == 0)
        waitpid(pid, &status, 0);
    unlink(path);
    // A failed spawn, a signal or a non-zero exit all count as the engine refusing the script.
    if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return ::testing::AssertionFailure() << "pacparser refused the script:\n" << script;

    std::string expected;
    for (const Query& q : queries)
        expected += std::string(q.expected) + "\n";
    if (output != expected)
        return ::testing::AssertionFailure() << "answers:\n" << output << "expected:\n" << expected << "script:\n"
                                             << script;
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(ProxyPacText, InternalScript) {
    EXPECT_EQ(internalPac(nullptr), kDirectScript);
    EXPECT_EQ(internalPac(nullptr).size(), 61u);
    EXPECT_EQ(internalPac(""), kDirectScript);
    EXPECT_EQ(internalPac("gwproxy.corp:3128"),
              "function FindProxyForURL(url, host) {\r\n\treturn \"PROXY gwproxy.corp:3128\";\r\n}\r\n");
    EXPECT_EQ(internalPac("[2001:db8::1]:8080"),
              "function FindProxyForURL(url, host) {\r\n\treturn \"PROXY [2001:db8::1]:8080\";\r\n}\r\n");
    // A null output pointer is refused with 22.
    EXPECT_EQ(create_internal_pac("p:1", nullptr), 22);
}

TEST(ProxyPacText, ExternalScripts) {
    EXPECT_EQ(externalPac(nullptr), kDirectScript);
    Texts ignored{"*.corp"};
    // An empty setting gives the DIRECT script and ignores the exception list.
    EXPECT_EQ(externalPac("", ignored.list()), kDirectScript);

    Routes local;
    local.add("192.168.0.0", "255.255.0.0");
    Texts exceptions{"*.corp", "intranet"};
    // Local networks are tested first with isInNet, then each exception with shExpMatch. Each
    // match returns DIRECT, and anything else goes to the proxy.
    EXPECT_EQ(externalPac("cproxy:8080", exceptions.list(), local.list()),
              "function FindProxyForURL(url, host) {\r\n"
              "\tif (isInNet(host, \"192.168.0.0\", \"255.255.0.0\")) {\r\n"
              "\t\treturn \"DIRECT\";\r\n"
              "\t}\r\n"
              "\tif (shExpMatch(host, \"*.corp\")) {\r\n"
              "\t\treturn \"DIRECT\";\r\n"
              "\t}\r\n"
              "\tif (shExpMatch(host, \"intranet\")) {\r\n"
              "\t\treturn \"DIRECT\";\r\n"
              "\t}\r\n"
              "\treturn \"PROXY cproxy:8080\";\r\n"
              "}\r\n");

    EXPECT_EQ(externalPac("http=hp:80;https=sp:443"),
              "function FindProxyForURL(url, host) {\r\n"
              "\tif (shExpMatch(url, \"http://*\")) {\r\n"
              "\t\treturn \"PROXY hp:80\";\r\n"
              "\t}\r\n"
              "\tif (shExpMatch(url, \"https://*\")) {\r\n"
              "\t\treturn \"PROXY sp:443\";\r\n"
              "\t}\r\n"
              "\treturn \"DIRECT\";\r\n"
              "}\r\n");
}

TEST(ProxyPacText, MergedScripts) {
    Routes split, exclude;
    split.add("0.0.0.0", "0.0.0.0").add("10.0.0.0", "255.0.0.0").add("172.16.0.0", "255.240.0.0");
    exclude.add("10.9.0.0", "255.255.0.0").add("10.8.0.0", "255.255.0.0");
    Merge m;
    m.client = "CLIENT FindProxyForURL x FindProxyForURL";
    m.server = "SERVER FindProxyForURL";
    m.oxaProxy = "op:8080";
    m.oxaAddr = "198.51.100.7";
    m.split = split.list();
    m.exclude = exclude.list();
    EXPECT_EQ(m.script(),
              "CLIENT FindClientProxy x FindClientProxy\r\n"
              "SERVER FindServerProxy\r\n"
              "function FindProxyForURL(url, host) {\r\n"
              "\tif (shExpMatch(host, \"vpn.example.com\")) {\r\n"
              "\t\treturn \"PROXY op:8080\";\r\n"
              "\t}\r\n"
              "\telse \tif (shExpMatch(host, \"198.51.100.7\")) {\r\n"
              "\t\treturn \"PROXY op:8080\";\r\n"
              "\t}\r\n"
              "\telse if (isInNet(host, \"10.9.0.0\", \"255.255.0.0\")\r\n"
              "\t\t|| isInNet(host, \"10.8.0.0\", \"255.255.0.0\")){\r\n"
              "\t\treturn FindClientProxy(url, host);\r\n"
              "\t}\r\n"
              "\telse if (isInNet(host, \"10.0.0.0\", \"255.0.0.0\")\r\n"
              "\t\t|| isInNet(host, \"172.16.0.0\", \"255.240.0.0\"))\r\n"
              "\t{\r\n"
              "\t\treturn FindServerProxy(url, host);\r\n"
              "\t}\r\n"
              "\telse {\r\n"
              "\t\treturn FindClientProxy(url, host);\r\n"
              "\t}\r\n"
              "}");

    // With no split routes everything except the gateway host falls back to the server. Empty side
    // scripts leave only their two line ends.
    Merge plain;
    plain.client = "";
    plain.server = "";
    EXPECT_EQ(plain.script(),
              "\r\n\r\n"
              "function FindProxyForURL(url, host) {\r\n"
              "\tif (shExpMatch(host, \"vpn.example.com\")) {\r\n"
              "\t\treturn \"DIRECT\";\r\n"
              "\t}\r\n"
              "\telse {\r\n"
              "\t\treturn FindServerProxy(url, host);\r\n"
              "\t}\r\n"
              "}\r\n");

    // A lone default route stays; so does an address of length 0 count as none.
    Routes lone;
    lone.add("0.0.0.0", "0.0.0.0");
    Merge one;
    one.client = one.server = "";
    one.split = lone.list();
    // An address of length 0 adds no address branch, and a lone default route is kept as the split
    // test.
    one.oxaAddr = "";
    std::string s = one.script();
    EXPECT_NE(s.find("else if (isInNet(host, \"0.0.0.0\", \"0.0.0.0\"))\r\n"), std::string::npos) << s;
    EXPECT_EQ(s.find("198.51"), std::string::npos);
    EXPECT_EQ(s.find("else \tif"), std::string::npos);
}

// The length arguments do not cut the strings: 0, -1, too short and far too long all give the same
// script. That script still holds the whole seven-character address although its length was given
// as 3 or 12.
TEST(ProxyPacText, MergedLengthsAreOnlyHints) {
    const char* client = "function FindProxyForURL(url, host) { return \"DIRECT\"; }";
    const char* server = kDirectScript;
    std::string reference;
    int lens[][5] = {{0, 0, 0, 0, 3}, {-1, -1, -1, -1, 3}, {5, 5, 2, 2, 3}, {100000, 100000, 100000, 100000, 12}};
    for (auto& l : lens) {
        char* pac = nullptr;
        int len = 0;
        ASSERT_EQ(create_zr_pac(client, l[0], server, l[1], "DIRECT", l[2], "gw", l[3], "1.2.3.4", l[4], nullptr,
                                nullptr, &pac, &len),
                  0);
        std::string s = take(pac);
        EXPECT_EQ(size_t(len), s.size());
        if (reference.empty())
            reference = s;
        EXPECT_EQ(s, reference);
    }
    EXPECT_NE(reference.find("shExpMatch(host, \"1.2.3.4\")"), std::string::npos);
}

// Each bad setting must be refused with 22, and the output pointer must keep its sentinel 0x1,
// which shows nothing was written. Settings without '=' are also tried as the internal proxy and
// as the merge's gateway proxy.
TEST(ProxyPacText, RefusedInputs) {
    const char* badSettings[] = {
        "http=hp:80;https=sp:443;",  // empty item after the final ';'
        "http=hp:80;;https=sp:443",
        "http=hp:80;nothing",
        "http=",                      // no proxy
        "http=hp:80; DIRECT",
        "http=hp:80 DIRECT",
        "p:1; DIRECT",                // would add a further PAC result
        "p:1\"; alert(1); \"",
        "p:1\r\n",
        "p\\1",
        "<p>:1",
        "p 1",
    };
    for (const char* s : badSettings) {
        char* pac = reinterpret_cast<char*>(0x1);
        EXPECT_EQ(create_external_pac(s, nullptr, nullptr, &pac), 22) << s;
        EXPECT_EQ(pac, reinterpret_cast<char*>(0x1)) << "nothing handed out for " << s;
        pac = reinterpret_cast<char*>(0x1);
        if (strchr(s, '=') == nullptr) {
            EXPECT_EQ(create_internal_pac(s, &pac), 22) << s;
            EXPECT_EQ(pac, reinterpret_cast<char*>(0x1));
            Merge m;
            m.oxaProxy = s;
            std::string out;
            EXPECT_EQ(m.run(out), 22) << s;
        }
    }
    EXPECT_EQ(create_external_pac("p:1", nullptr, nullptr, nullptr), 22);

    // A missing list value.
    QSList withNull;
    // A null entry in either list of the external script, or in either route list of the merge, is
    // refused with 22.
    withNull.insertTail(nullptr);
    char* pac = nullptr;
    EXPECT_EQ(create_external_pac("p:1", &withNull, nullptr, &pac), 22);
    EXPECT_EQ(create_external_pac("p:1", nullptr, &withNull, &pac), 22);
    int len;
    EXPECT_EQ(create_zr_pac("", 0, "", 0, "DIRECT", 6, "gw", 2, nullptr, 0, &withNull, nullptr, &pac, &len), 22);
    EXPECT_EQ(create_zr_pac("", 0, "", 0, "DIRECT", 6, "gw", 2, nullptr, 0, nullptr, &withNull, &pac, &len), 22);

    // Required inputs of the merge.
    const char* c = "";
    // A null client, server, gateway proxy, gateway host, output pointer or length pointer is each
    // refused with 22.
    EXPECT_EQ(create_zr_pac(nullptr, 0, c, 0, "DIRECT", 6, "gw", 2, nullptr, 0, nullptr, nullptr, &pac, &len), 22);
    EXPECT_EQ(create_zr_pac(c, 0, nullptr, 0, "DIRECT", 6, "gw", 2, nullptr, 0, nullptr, nullptr, &pac, &len), 22);
    EXPECT_EQ(create_zr_pac(c, 0, c, 0, nullptr, 6, "gw", 2, nullptr, 0, nullptr, nullptr, &pac, &len), 22);
    EXPECT_EQ(create_zr_pac(c, 0, c, 0, "DIRECT", 6, nullptr, 2, nullptr, 0, nullptr, nullptr, &pac, &len), 22);
    EXPECT_EQ(create_zr_pac(c, 0, c, 0, "DIRECT", 6, "gw", 2, nullptr, 0, nullptr, nullptr, nullptr, &len), 22);
    EXPECT_EQ(create_zr_pac(c, 0, c, 0, "DIRECT", 6, "gw", 2, nullptr, 0, nullptr, nullptr, &pac, nullptr), 22);
}

TEST(ProxyPacEngine, SideScripts) {
    ASSERT_TRUE(evaluate(internalPac(nullptr), {{"https://a.example/", "a.example", "DIRECT"}}));
    ASSERT_TRUE(evaluate(internalPac("gwproxy:3128"), {{"https://a.example/", "a.example", "PROXY gwproxy:3128"},
                                                       {"http://10.1.1.1/", "10.1.1.1", "PROXY gwproxy:3128"}}));

    Routes local;
    local.add("192.168.0.0", "255.255.0.0").add("172.16.5.0", "255.255.255.0");
    Texts exceptions{"*.corp.example", "intranet", "10.20.*"};
    std::string client = externalPac("cproxy:8080", exceptions.list(), local.list());
    ASSERT_TRUE(evaluate(client,
                         {
                             {"http://192.168.7.7/", "192.168.7.7", "DIRECT"},
                             {"http://172.16.5.9/", "172.16.5.9", "DIRECT"},
                             {"http://172.16.6.9/", "172.16.6.9", "PROXY cproxy:8080"},
                             {"http://printer/", "printer", "DIRECT"},  // resolves into a local network
                             {"https://www.corp.example/", "www.corp.example", "DIRECT"},
                             {"https://corp.example/", "corp.example", "PROXY cproxy:8080"},
                             {"http://intranet/x", "intranet", "DIRECT"},
                             {"http://10.20.1.1/", "10.20.1.1", "DIRECT"},
                             {"https://www.example.com/", "www.example.com", "PROXY cproxy:8080"},
                         },
                         {"printer=192.168.1.20"}));

    // A scheme without an entry, here gopher, falls through to DIRECT.
    ASSERT_TRUE(evaluate(externalPac("http=hp:80;https=sp:443;ftp=fp:21"),
                         {
                             {"http://a.example/", "a.example", "PROXY hp:80"},
                             {"https://a.example/", "a.example", "PROXY sp:443"},
                             {"ftp://a.example/", "a.example", "PROXY fp:21"},
                             {"gopher://a.example/", "a.example", "DIRECT"},
                         }));
}

TEST(ProxyPacEngine, MergedScripts) {
    Routes local;
    local.add("192.168.0.0", "255.255.0.0");
    Texts exceptions{"*.home.example"};
    std::string client = externalPac("cproxy:8080", exceptions.list(), local.list());
    std::string server = internalPac("gwproxy:3128");
    Routes split, exclude;
    split.add("0.0.0.0", "0.0.0.0").add("10.0.0.0", "255.0.0.0").add("172.16.0.0", "255.240.0.0");
    exclude.add("10.9.0.0", "255.255.0.0");

    struct Variant {
        const char* name;
        const char* oxaProxy;
        bool withAddr, withSplit, withExclude;
        std::vector<Query> queries;
    } variants[] = {
        {"split, gateway direct",
         "DIRECT",
         true,
         true,
         true,
         {
             {"https://vpn.example.com/", "vpn.example.com", "DIRECT"},
             {"https://198.51.100.7/", "198.51.100.7", "DIRECT"},
             {"http://10.9.1.1/", "10.9.1.1", "PROXY cproxy:8080"},  // excluded: the client's rules
             {"http://10.1.2.3/", "10.1.2.3", "PROXY gwproxy:3128"},
             {"http://172.20.0.1/", "172.20.0.1", "PROXY gwproxy:3128"},
             {"http://wiki.corp/", "wiki.corp", "PROXY gwproxy:3128"},  // resolves into a split network
             {"http://8.8.8.8/", "8.8.8.8", "PROXY cproxy:8080"},  // the leading 0.0.0.0 route was left out
             {"http://192.168.1.5/", "192.168.1.5", "DIRECT"},
             {"http://nas.home.example/", "nas.home.example", "DIRECT"},
             {"https://www.example.com/", "www.example.com", "PROXY cproxy:8080"},
         }},
        {"split, gateway behind a proxy",
         "oxaproxy:8080",
         true,
         true,
         false,
         {
             {"https://vpn.example.com/", "vpn.example.com", "PROXY oxaproxy:8080"},
             {"https://198.51.100.7/", "198.51.100.7", "PROXY oxaproxy:8080"},
             {"http://10.9.1.1/", "10.9.1.1", "PROXY gwproxy:3128"},  // no exclusions this time
             {"http://8.8.8.8/", "8.8.8.8", "PROXY cproxy:8080"},
         }},
        {"no split routes: everything else to the gateway's proxy",
         "DIRECT",
         false,
         false,
         true,
         {
             {"https://vpn.example.com/", "vpn.example.com", "DIRECT"},
             {"https://198.51.100.7/", "198.51.100.7", "PROXY gwproxy:3128"},  // no address branch
             {"http://10.9.1.1/", "10.9.1.1", "PROXY cproxy:8080"},
             {"http://8.8.8.8/", "8.8.8.8", "PROXY gwproxy:3128"},
             {"https://www.example.com/", "www.example.com", "PROXY gwproxy:3128"},
         }},
    };
    for (const Variant& v : variants) {
        Merge m;
        m.client = client;
        m.server = server;
        m.oxaProxy = v.oxaProxy;
        m.oxaAddr = v.withAddr ? "198.51.100.7" : nullptr;
        m.split = v.withSplit ? split.list() : nullptr;
        m.exclude = v.withExclude ? exclude.list() : nullptr;
        std::string s = m.script();
        EXPECT_TRUE(evaluate(s, v.queries, {"wiki.corp=10.4.4.4"})) << v.name;
    }

    // A lone 0.0.0.0 split route covers everything.
    Routes lone;
    lone.add("0.0.0.0", "0.0.0.0");
    Merge m;
    m.client = client;
    m.server = server;
    m.split = lone.list();
    EXPECT_TRUE(evaluate(m.script(), {{"http://8.8.8.8/", "8.8.8.8", "PROXY gwproxy:3128"}}));
}

TEST(ProxyPacEngine, ScriptsThatCallTheirOwnEntry) {
    // Both sides define FindProxyForURL and call it from inside; after the
    // merge each side calls its own renamed copy and only the dispatcher keeps
    // the name.
    Merge m;
    m.client =
        "function FindProxyForURL(url, host) {\r\n"
        "\tif (host == \"again\") return FindProxyForURL(url, \"other\");\r\n"
        "\treturn \"PROXY client-\" + host + \":1\";\r\n}";
    m.server =
        "function helper(url, host) { return FindProxyForURL(url, host + \"-s\"); }\r\n"
        "function FindProxyForURL(url, host) {\r\n"
        "\tif (host == \"again\") return helper(url, host);\r\n"
        "\treturn \"PROXY server-\" + host + \":1\";\r\n}";
    Routes split;
    split.add("10.0.0.0", "255.0.0.0");
    m.split = split.list();
    std::string s = m.script();
    size_t first = s.find("FindProxyForURL");
    EXPECT_NE(first, std::string::npos);
    // Only the dispatcher may still carry the name: a second occurrence would mean one side's
    // recursion calls the dispatcher.
    EXPECT_EQ(s.find("FindProxyForURL", first + 1), std::string::npos) << s;
    EXPECT_TRUE(evaluate(s, {
                                {"http://again/", "again", "PROXY client-other:1"},
                                {"http://x/", "x", "PROXY client-x:1"},
                                {"http://10.1.1.1/", "10.1.1.1", "PROXY server-10.1.1.1:1"},
                            }));
    // The server's helper recursion: a split-network name that is "again".
    EXPECT_TRUE(evaluate(s, {{"http://again/", "again", "PROXY server-again-s:1"}}, {"again=10.0.0.9"}));
}

TEST(ProxyPacEngine, OutsideTextStaysData) {
    // Each of these, unescaped, would break the script or change its meaning;
    // "*\" + \"" would turn into the pattern "*" and send every host DIRECT.
    Texts exceptions{
        "ev\"il",
        "*\" + \"",
        "line\r\nbreak",
        "back\\slash",
        "</script><script>",
        "it's",
        "sep\xe2\x80\xa8" "arator",
    };
    std::string client = externalPac("cproxy:8080", exceptions.list());
    // The expected escapes are as follows. A quote gets a backslash, CR and LF become \x0d\x0a,
    // and a backslash is doubled. < and > become \x3c and \x3e, an apostrophe is
    // backslash-escaped, and each of the three non-ASCII bytes becomes a \x escape.
    EXPECT_NE(client.find("shExpMatch(host, \"ev\\\"il\")"), std::string::npos) << client;
    EXPECT_NE(client.find("shExpMatch(host, \"*\\\" + \\\"\")"), std::string::npos) << client;
    EXPECT_NE(client.find("shExpMatch(host, \"line\\x0d\\x0abreak\")"), std::string::npos) << client;
    EXPECT_NE(client.find("shExpMatch(host, \"back\\\\slash\")"), std::string::npos) << client;
    EXPECT_NE(client.find("\\x3c/script\\x3e\\x3cscript\\x3e"), std::string::npos) << client;
    EXPECT_NE(client.find("shExpMatch(host, \"it\\'s\")"), std::string::npos) << client;
    EXPECT_NE(client.find("sep\\xe2\\x80\\xa8arator"), std::string::npos) << client;
    // No raw '<' may remain anywhere in the script.
    EXPECT_EQ(client.find('<'), std::string::npos);
    ASSERT_TRUE(evaluate(client, {
                                     {"http://a/", "ev\"il", "DIRECT"},  // the pattern matches itself
                                     {"http://a/", "evil", "PROXY cproxy:8080"},
                                     {"http://a/", "x", "PROXY cproxy:8080"},
                                 }));
    // Code that would close the call and return early is escaped as well
    // (not evaluated: the engine's shExpMatch makes a regular expression of it).
    Texts code{"x\")) { return \"PROXY evil:1\"; } if ((\""};
    EXPECT_NE(externalPac("p:1", code.list()).find("\"x\\\")) { return \\\"PROXY evil:1\\\"; } if ((\\\"\""),
              std::string::npos);

    // Scheme names and gateway names are outside text as well.
    std::string schemes = externalPac("x\"y=p:1;http=h:2");
    // Scheme names are escaped too, so the quoted scheme stays inside its pattern and the http
    // item still works.
    EXPECT_NE(schemes.find("shExpMatch(url, \"x\\\"y://*\")"), std::string::npos) << schemes;
    ASSERT_TRUE(evaluate(schemes, {{"http://a/", "a", "PROXY h:2"}}));

    Merge m;
    m.client = client;
    m.server = internalPac("gwproxy:3128");
    // With the quotes and patterns escaped, neither gateway value matches the real hosts. With no
    // split routes every query therefore reaches the server's proxy, where an unescaped "*" would
    // have sent them to DIRECT.
    m.oxaHost = "vpn\"gw*\" + \"";
    m.oxaAddr = "198.51.100.7*\" + \"";
    ASSERT_TRUE(evaluate(m.script(), {
                                         {"https://a/", "vpn\"gw", "PROXY gwproxy:3128"},
                                         {"https://a/", "198.51.100.7", "PROXY gwproxy:3128"},
                                         {"https://a/", "b", "PROXY gwproxy:3128"},
                                     }));
    m.oxaHost = "vpn\r\n.example";
    // CR and LF in the host are escaped, and a trailing newline in the address must still leave a
    // script the engine accepts.
    m.oxaAddr = "2001:db8::1\n";
    std::string s = m.script();
    EXPECT_NE(s.find("shExpMatch(host, \"vpn\\x0d\\x0a.example\")"), std::string::npos) << s;
    ASSERT_TRUE(evaluate(s, {{"https://a/", "b", "PROXY gwproxy:3128"}}));
}

TEST(ProxyPacEngine, LongInputsAreNeverCut) {
    // The proxy name alone is over 300 characters, and the script must keep it whole in the
    // answer.
    std::string proxy(300, 'p');
    proxy += ".example:3128";
    std::string internal = internalPac(proxy.c_str());
    ASSERT_GT(internal.size(), 257u);
    EXPECT_TRUE(evaluate(internal, {{"http://a/", "a", ("PROXY " + proxy).c_str()}}));

    std::deque<std::string> names;
    Texts exceptions{};
    for (int i = 0; i < 20; i++) {
        names.push_back(std::string(200, char('a' + i)) + ".example");
        exceptions.list()->insertTail(&names.back()[0]);
    }
    std::string client = externalPac("cproxy:8080", exceptions.list());
    // The script must be larger than this bound, and the last of the 20 names, each 208
    // characters, must still match.
    ASSERT_GT(client.size(), 512u + 11 + 20 * 128u);
    EXPECT_TRUE(evaluate(client, {{"http://a/", names.back().c_str(), "DIRECT"},
                                  {"http://a/", "a.example", "PROXY cproxy:8080"}}));

    // A gateway line longer than 255 characters stays whole.
    Merge m;
    m.server = internal;
    // A gateway host of over 400 characters must still match itself, and its proxy must come back
    // in full.
    m.oxaHost = std::string(400, 'g') + ".example";
    m.oxaProxy = proxy;
    EXPECT_TRUE(evaluate(m.script(), {{"https://a/", m.oxaHost.c_str(), ("PROXY " + proxy).c_str()},
                                      {"https://a/", "b", ("PROXY " + proxy).c_str()}}));
}
