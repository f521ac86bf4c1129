// The command-line client's own pieces: the CONNECT body for each way a
// proxy can be given (-y, -z, the desktop's, through the stand-in libproxy),
// and the status file's path when it cannot be made.
// TIMEOUT: 120
#include <gtest/gtest.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kyvel_linux/kyvelsvc/ZRSvc.h"
#include "tests/kyvelsvc/ProxyTestKit.h"

using namespace proxytest;

namespace {

struct ConnectCase {
    const char* name;
    std::vector<std::string> args;  // after -h -u -p -r
    const char* desktop;            // the stand-in's answer; nullptr: none
    const char* signIn;             // the sign-in's proxy host
    const char* proxyConfig;        // attribute 4; nullptr: no proxy attributes
    const char* user;               // attributes 7-9 when a proxy is sent
    const char* password;
    const char* domain;
};

std::string text(const TLVMessage& m, uint16_t attr) {
    const TLVAttr* a = m.firstValue(ZR_ATTR_GROUP_CONTROL_CONNECT, attr);
    const char* s = a ? TLVMessage::getString(a) : nullptr;
    return s ? s : "<none>";
}

TEST(ZRSvcConnect, ProxyOnlyWithBothProxyOptions) {
    Libraries libs(KYVEL_PROXY_STUB, true);
    const char* desk = "http://bob:deskpw@desk.test:3128";
    const ConnectCase cases[] = {
        {"nothing", {}, nullptr, "", nullptr, nullptr, nullptr, nullptr},
        {"-y alone", {"-y", "px.test"}, nullptr, "px.test", nullptr, nullptr, nullptr, nullptr},
        {"-y with credentials, no -z", {"-y", "px.test", "-s", "alice", "-a", "pw"}, nullptr, "px.test", nullptr, nullptr,
         nullptr, nullptr},
        {"-z alone", {"-z", "8080"}, nullptr, "", nullptr, nullptr, nullptr, nullptr},
        {"-y -z", {"-y", "px.test", "-z", "8080"}, nullptr, "px.test", "px.test:8080", nullptr, nullptr, nullptr},
        {"-z text as given", {"-z", "08080", "-y", "px.test"}, nullptr, "px.test", "px.test:08080", nullptr, nullptr, nullptr},
        {"-y -z credentials", {"-y", "px.test", "-z", "3128", "-s", "alice", "-a", "pw", "-d", "LAB"}, nullptr, "px.test",
         "px.test:3128", "alice", "pw", "LAB"},
        {"desktop", {}, desk, "desk.test", nullptr, nullptr, nullptr, nullptr},
        {"desktop and -z", {"-z", "8080"}, desk, "desk.test", nullptr, nullptr, nullptr, nullptr},
        {"desktop and -s -a", {"-z", "8080", "-s", "alice", "-a", "pw"}, desk, "desk.test", nullptr, nullptr, nullptr, nullptr},
        {"-y -z beat the desktop", {"-y", "px.test", "-z", "8080"}, desk, "px.test", "px.test:8080", nullptr, nullptr, nullptr},
    };
    for (const ConnectCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"kyvelsvc", "-h", "lab.test", "-u", "alice", "-p", "secret", "-r", "Users"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        std::vector<std::string> env;
        if (c.desktop) env.push_back(std::string("KYVEL_STUB_PROXY=") + c.desktop);
        SavedEnv saved(env);

        ZRSvc svc;
        ASSERT_TRUE(svc.getOptions((int)args.size(), argv.data()));
        svc.readDesktopProxy("https://lab.test/");
        EXPECT_EQ(c.signIn, std::string(svc.m_proxy ? svc.m_proxy : ""));
        TLVMessage m;
        svc.connectRequest(m);
        EXPECT_EQ("lab.test", text(m, ZR_ATTR_CONNECT_REQ_OXA_NAME));
        EXPECT_NE(nullptr, m.firstValue(ZR_ATTR_GROUP_CONTROL_CONNECT, ZR_ATTR_CONNECT_REQ_COOKIE));
        uint8_t fixed = 0;
        EXPECT_EQ(c.proxyConfig != nullptr,
                  m.getInt8(ZR_ATTR_GROUP_CONTROL_CONNECT, ZR_ATTR_CONNECT_PROXY_IS_STATIC, fixed));
        if (c.proxyConfig) {
            EXPECT_EQ(1, fixed);
        }
        EXPECT_EQ(c.proxyConfig ? c.proxyConfig : "<none>", text(m, ZR_ATTR_CONNECT_PROXY_CONFIG));
        EXPECT_EQ(c.user ? c.user : "<none>", text(m, ZR_ATTR_CONNECT_PROXY_AUTH_USER));
        EXPECT_EQ(c.password ? c.password : "<none>", text(m, ZR_ATTR_CONNECT_PROXY_AUTH_PASSWD));
        EXPECT_EQ(c.domain ? c.domain : "<none>", text(m, ZR_ATTR_CONNECT_PROXY_AUTH_DOMAIN));
    }
}

// Leaves bytes the status path's buffer would show if it were not filled.
__attribute__((noinline)) void scribbleStack() {
    volatile char junk[16384];
    for (size_t i = 0; i < sizeof junk; i++) junk[i] = 'Z';
}

// Without a log folder, or for a user without a password entry (no home),
// there is no status file; its path is empty and the log line shows no stray
// bytes.
TEST(ZRSvcStatus, PathThatCannotBeMadeIsEmpty) {
    LogLines log;
    char path[64];
    memset(path, 'Z', sizeof path);
    EXPECT_FALSE(ZRSvc::statusPath(path, sizeof path));
    EXPECT_STREQ("", path);
    if (geteuid() == 0) {
        QSLogSetLogDir(QSLogGetDefault(), ".kyvel_secure/kyvel/");
        pid_t child = fork();
        if (child == 0) {
            // An id no password entry names.
            if (setresuid(54321, 54321, 54321) != 0) _exit(2);
            memset(path, 'Z', sizeof path);
            _exit(!ZRSvc::statusPath(path, sizeof path) && path[0] == '\0' ? 0 : 1);
        }
        int st = -1;
        ASSERT_EQ(child, waitpid(child, &st, 0));
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        QSLogSetLogDir(QSLogGetDefault(), nullptr);
    }

    ZRSvc svc;
    scribbleStack();
    EXPECT_FALSE(svc.writeStatus("Connecting to Server"));
    bool seen = false;
    for (const std::string& l : log.lines) {
        if (l.find("Failed to open the file") == std::string::npos) continue;
        seen = true;
        EXPECT_EQ(std::string::npos, l.find("ZZZZ")) << l;
    }
    EXPECT_TRUE(seen);
}

}  // namespace
