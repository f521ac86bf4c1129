// The desktop proxy lookup with a stand-in libproxy: the answers it is given
// split into protocol, credentials, host and port; answers that are not a
// plain host and port give no proxy; the lookup's environment is the saved
// one; a missing library or symbol, an empty answer and a lookup that never
// answers leave every field empty; secrets never reach the log.
// TIMEOUT: 120
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "tests/kyvelsvc/ProxyTestKit.h"
#include "tests/pki/TestPeers.h"

using namespace proxytest;

namespace {

struct Case {
    const char* answer;
    const char* protocol;
    const char* user;
    const char* password;
    const char* host;
    int port;
};

TEST(ProxyParse, AnswersSplitIntoFields) {
    Libraries libs(KYVEL_PROXY_STUB, true);
    const Case cases[] = {
        {"direct://", "direct", "", "", "", 0},
        {"http://proxy.lab:3128", "http", "", "", "proxy.lab", 3128},
        {"http://10.1.2.3:8080/", "http", "", "", "10.1.2.3", 8080},
        {"http://proxy.lab", "http", "", "", "proxy.lab", 0},
        // libproxy answers credentials percent-encoded.
        {"http://bob:s%40c%3Aret%25@proxy.lab:8080", "http", "bob", "s@c:ret%", "proxy.lab", 8080},
        {"http://j%20doe:pw@proxy.lab:8080", "http", "j doe", "pw", "proxy.lab", 8080},
        // The host follows the last "@".
        {"http://a@b:p@ss@proxy.lab:81", "http", "a@b", "p@ss", "proxy.lab", 81},
        {"http://onlyuser@proxy.lab:82", "http", "onlyuser", "", "proxy.lab", 82},
        // Not a plain host and port, or not decodable: no proxy at all.
        {"http://bad host;x:80", "", "", "", "", 0},
        {"http://proxy.lab:70000", "", "", "", "", 0},
        {"http://proxy.lab:0", "", "", "", "", 0},
        {"http://proxy.lab:8x", "", "", "", "", 0},
        {"http://proxy.lab:-1", "", "", "", "", 0},
        {"http://u:%zz@proxy.lab:80", "", "", "", "", 0},
        {"http://u:a%0Ab@proxy.lab:80", "", "", "", "", 0},
        {"http://u:a%00b@proxy.lab:80", "", "", "", "", 0},
        {"socks://", "", "", "", "", 0},
        {"NULL", "", "", "", "", 0},
        {"EMPTY", "", "", "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        SavedEnv env({std::string("KYVEL_STUB_PROXY=") + c.answer});
        Found f = lookup();
        EXPECT_EQ(c.protocol, f.protocol);
        EXPECT_EQ(c.user, f.user);
        EXPECT_EQ(c.password, f.password);
        EXPECT_EQ(c.host, f.host);
        EXPECT_EQ(c.port, f.port);
        if (c.protocol[0]) EXPECT_EQ(c.answer, f.url);
        else EXPECT_EQ("", f.url);
    }
}

// The answer is libproxy's to free; the lookup sees only the saved
// environment, not the process's own.
TEST(ProxyParse, SavedEnvironmentAndAnswerFreed) {
    testpeers::TempDir dir;
    const std::string log = dir.path() + "/calls";
    Libraries libs(KYVEL_PROXY_STUB, true);
    setenv("KYVEL_STUB_PROXY", "http://from-own-environment:1", 1);
    {
        SavedEnv env({"KYVEL_STUB_PROXY=http://saved.lab:3128", "KYVEL_STUB_LOG=" + log});
        Found f = lookup();
        EXPECT_EQ("saved.lab", f.host);
        EXPECT_EQ(3128, f.port);
    }
    {
        SavedEnv env({});
        EXPECT_EQ("", lookup().host);
    }
    unsetenv("KYVEL_STUB_PROXY");
    std::string calls = testpeers::ReadFile(log);
    for (const char* call : {"new ", "get ", "free_proxies ", "free "})
        EXPECT_NE(std::string::npos, calls.find(call)) << calls;
    // Never in this process: the lookup runs in a child.
    EXPECT_EQ(std::string::npos, calls.find(" " + std::to_string(getpid()) + "\n")) << calls;
}

TEST(ProxyParse, NoLibraryOrSymbolGivesNoProxy) {
    LogLines lines;
    {
        Libraries libs("/nonexistent/libproxy.so.0", false);
        SavedEnv env({"KYVEL_STUB_PROXY=http://proxy.lab:1"});
        Found f = lookup();
        EXPECT_EQ("", f.host);
        EXPECT_EQ("", f.protocol);
    }
    EXPECT_TRUE(lines.has("libproxy load failed")) << lines.lines.size();
    {
        Libraries libs("libz.so.1", true);
        SavedEnv env({"KYVEL_STUB_PROXY=http://proxy.lab:1"});
        EXPECT_EQ("", lookup().host);
    }
    EXPECT_TRUE(lines.has("px_proxy_factory_new"));
}

// A lookup that never answers is given up after its bound, and its process
// does not live on.
TEST(ProxyParse, HangingLookupIsEnded) {
    testpeers::TempDir dir;
    const std::string log = dir.path() + "/calls";
    Libraries libs(KYVEL_PROXY_STUB, true);
    SavedEnv env({"KYVEL_STUB_PROXY=HANG", "KYVEL_STUB_LOG=" + log});
    Found f = lookup();
    EXPECT_EQ("", f.host);
    EXPECT_EQ("", f.protocol);
    std::string calls = testpeers::ReadFile(log);
    size_t at = calls.find("get ");
    ASSERT_NE(std::string::npos, at) << calls;
    pid_t pid = atoi(calls.c_str() + at + 4);
    ASSERT_GT(pid, 0);
    EXPECT_NE(0, kill(pid, 0));
    EXPECT_EQ(ESRCH, errno);
}

TEST(ProxyParse, SecretsNeverLogged) {
    LogLines lines;
    Libraries libs(KYVEL_PROXY_STUB, true);
    SavedEnv env({"KYVEL_STUB_PROXY=http://bob:Top%40Secret@proxy.lab:8080"});
    Found f = lookup();
    ASSERT_EQ("Top@Secret", f.password);
    ASSERT_FALSE(lines.lines.empty());
    for (const std::string& l : lines.lines) {
        EXPECT_EQ(std::string::npos, l.find("Top")) << l;
        EXPECT_EQ(std::string::npos, l.find("Secret")) << l;
    }
    EXPECT_TRUE(lines.has("****"));
}

TEST(ProxyParse, FieldSplitting) {
    std::string before, after = "kept";
    EXPECT_EQ(-1, proxyParse::parseFields("nodelim", ":", before, after));
    EXPECT_EQ("nodelim", before);
    EXPECT_EQ("kept", after);
    EXPECT_EQ(0, proxyParse::parseFields("a://b://c", "://", before, after));
    EXPECT_EQ("a", before);
    EXPECT_EQ("b://c", after);
    std::string out;
    EXPECT_TRUE(proxyParse::percentDecode(proxyParse::percentEncode("p@ss: w%rd/\x7f"), out));
    EXPECT_EQ("p@ss: w%rd/\x7f", out);
    EXPECT_FALSE(proxyParse::percentDecode("%4", out));
    EXPECT_FALSE(proxyParse::percentDecode("%", out));
}

}  // namespace
