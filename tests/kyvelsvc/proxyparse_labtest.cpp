// The desktop proxy in the lab: the lookup runs with the user's ids; the
// older library's missing credentials come from the desktop settings (gconf
// on a private D-Bus bus); and the installed program run by a test user with
// https_proxy set reaches the gateway through tinyproxy in the router, while
// the variable stays out of the program itself.
// TIMEOUT: 1260
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <grp.h>
#include <sys/stat.h>

#include "tests/kyvelsvc/ProxyTestKit.h"
#include "tests/kyvelsvc/SvcLab.h"

using namespace proxytest;

namespace {

lab::Lab* g_lab = nullptr;
std::string g_work;

class DesktopProxy : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        if (lab::Lab::haveRoot()) g_lab = svctest::startSuiteLab("svc-proxy", {"alice"}, true, false, &g_work);
    }
    static void TearDownTestSuite() { svctest::endSuiteLab(g_lab, g_work); }
    void SetUp() override {
        if (!lab::Lab::haveRoot()) GTEST_SKIP() << "the lab needs root";
        ASSERT_NE(nullptr, g_lab) << "lab, PKI or install failed";
    }
    lab::Lab& l() { return *g_lab; }
    lab::Lab::User alice() { return l().user("alice"); }
    // The system's libproxy for this build's word size (a 32-bit build may lack it).
    static bool haveLibproxy() {
        void* h = dlopen("libproxy.so.1", RTLD_LAZY);
        if (h) dlclose(h);
        return h != nullptr;
    }

    // tinyproxy in the router on its client-side address; true once it takes
    // connections from the client.
    bool startTinyproxy(svctest::Proc& proxy, int port, const std::string& extra) {
        const std::string conf = g_work + "/tinyproxy-" + std::to_string(port) + ".conf";
        if (!svctest::writeFile(conf, "Port " + std::to_string(port) + "\nListen " + lab::Lab::kRouterLan +
                                          "\nTimeout 60\nAllow 172.16.1.0/24\nConnectPort 443\nMaxClients 20\n"
                                          "LogLevel Connect\n" + extra))
            return false;
        if (!proxy.startArgv({"/sbin/ip", "netns", "exec", l().nsName("router"), "/usr/bin/tinyproxy", "-d", "-c", conf},
                             false, nullptr))
            return false;
        const std::string routerLan = lab::Lab::kRouterLan;
        return l().runInClient([&] {
            long end = svctest::nowMs() + 60000;
            for (;;) {
                int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                struct sockaddr_in a = {};
                a.sin_family = AF_INET;
                a.sin_port = htons((uint16_t)port);
                inet_pton(AF_INET, routerLan.c_str(), &a.sin_addr);
                bool ok = connect(s, (struct sockaddr*)&a, sizeof a) == 0;
                close(s);
                if (ok) return 0;
                if (svctest::nowMs() > end) return 1;
                usleep(20000);
            }
        }) == 0;
    }
};

// In the client: the stand-in library where any user can load it.
std::string installStub() {
    const std::string path = "/tmp/kyvel-proxystub-" + std::to_string(getpid()) + ".so";
    std::string bin = svctest::readFile(KYVEL_PROXY_STUB);
    if (bin.empty() || !svctest::writeFile(path, bin, 0755) || chmod(path.c_str(), 0755) != 0) return "";
    return path;
}

// Like the set-user-id program: real ids the user's, effective uid root,
// root's supplementary groups still held. The lookup gives all of that up.
TEST_F(DesktopProxy, LookupRunsWithTheUsersIds) {
    lab::Lab::User u = alice();
    EXPECT_EQ(0, l().runInClient([&] {
        std::string stub = installStub();
        EXPECT_FALSE(stub.empty());
        gid_t root = 0;
        EXPECT_EQ(0, setgroups(1, &root));
        EXPECT_EQ(0, setresgid(u.gid, u.gid, u.gid));
        EXPECT_EQ(0, setresuid(u.uid, 0, 0));
        Libraries libs(stub, true);
        SavedEnv env({"KYVEL_STUB_PROXY=IDS"});
        Found f = lookup();
        const std::string id = std::to_string(u.uid), gid = std::to_string(u.gid);
        EXPECT_EQ("u" + id + "-" + id + "-" + id + "-g" + gid + "-" + gid + "-" + gid + "-n1", f.host);
        EXPECT_EQ(1, f.port);
        return 0;
    }));
}

// The older library carries no credentials: they come from the desktop's
// settings when its mode is manual, and not at all otherwise or without the
// settings program. An answer that has them keeps its own.
TEST_F(DesktopProxy, CredentialsFromDesktopSettings) {
    EXPECT_EQ(0, l().runInClient([&] {
        std::string stub = installStub();
        EXPECT_FALSE(stub.empty());
        char tmpl[] = "/tmp/kyvel-gconf-XXXXXX";
        EXPECT_NE(nullptr, mkdtemp(tmpl));
        const std::string home = tmpl;
        setenv("HOME", home.c_str(), 1);
        svctest::Proc bus;
        EXPECT_TRUE(bus.startArgv({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
                                  false, nullptr));
        EXPECT_TRUE(bus.waitFor("\n", 60)) << bus.err();
        std::string address = bus.out().substr(0, bus.out().find('\n'));
        EXPECT_EQ(0u, address.find("unix:")) << address;
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        auto set = [](const std::string& key, const std::string& value) {
            std::string out;
            return lab::runCapture({"/usr/bin/gconftool-2", "--type", "string", "--set", key, value}, &out, 60) == 0;
        };
        const std::string password = "p@ss: w%rd";
        EXPECT_TRUE(set("/system/proxy/mode", "manual"));
        EXPECT_TRUE(set("/system/http_proxy/authentication_user", "bob"));
        EXPECT_TRUE(set("/system/http_proxy/authentication_password", password));

        Libraries libs(stub, false);
        const std::vector<std::string> base = {"HOME=" + home, "DBUS_SESSION_BUS_ADDRESS=" + address};
        auto with = [&](const std::string& answer) {
            std::vector<std::string> v = base;
            v.push_back("KYVEL_STUB_PROXY=" + answer);
            return v;
        };
        {
            SavedEnv env(with("http://proxy.lab:3128"));
            Found f = lookup();
            EXPECT_EQ("proxy.lab", f.host);
            EXPECT_EQ(3128, f.port);
            EXPECT_EQ("bob", f.user);
            EXPECT_EQ(password, f.password);
            EXPECT_EQ("http://bob:p%40ss%3A%20w%25rd@proxy.lab:3128", f.url);
        }
        {
            SavedEnv env(with("http://alice:own@proxy.lab:3128"));
            Found f = lookup();
            EXPECT_EQ("alice", f.user);
            EXPECT_EQ("own", f.password);
        }
        {
            proxyParse::setGconfTool("/nonexistent/gconftool-2");
            SavedEnv env(with("http://proxy.lab:3128"));
            Found f = lookup();
            proxyParse::setGconfTool(nullptr);
            EXPECT_EQ("proxy.lab", f.host);
            EXPECT_EQ("", f.user);
            EXPECT_EQ("", f.password);
        }
        EXPECT_TRUE(set("/system/proxy/mode", "none"));
        {
            SavedEnv env(with("http://proxy.lab:3128"));
            Found f = lookup();
            EXPECT_EQ("proxy.lab", f.host);
            EXPECT_EQ("", f.user);
            EXPECT_EQ("", f.password);
        }
        lab::runCapture({"/bin/rm", "-rf", home, stub}, nullptr, 30);
        return 0;
    }, 300));
}

// A test user's program with https_proxy set: the system's libproxy finds
// the proxy, the sign-in and the host check go through tinyproxy in the
// router (the gateway sees the router), and the variable is not in the
// program's own environment.
TEST_F(DesktopProxy, ThroughTinyproxyInTheRouter) {
    if (!haveLibproxy()) GTEST_SKIP() << "libproxy.so.1 is not installed for this build";
    svctest::Proc proxy;
    ASSERT_TRUE(startTinyproxy(proxy, 8888, ""));
    const std::string routerLan = lab::Lab::kRouterLan;

    const std::string holdDir = g_work + "/hold";
    mkdir(holdDir.c_str(), 0755);
    svctest::LabGateway gw;
    unlink((g_work + "/gateway.jsonl").c_str());
    ASSERT_TRUE(gw.start(l(), g_work, {"preauth.enabled=true", "hc.hold_at=[0]", "hc.hold_dir=\"" + holdDir + "\""}));

    lab::Lab::User u = alice();
    const std::string proxyUrl = "http://" + routerLan + ":8888";
    EXPECT_EQ(0, l().runInClient([&] {
        svctest::Proc p;
        EXPECT_TRUE(p.start(u, {"-t", "-U", std::string("https://") + lab::Lab::kGatewayWan + "/", "-T", "1", "-Q", ""},
                            false, [&] { setenv("https_proxy", proxyUrl.c_str(), 1); }));
        // While the gateway holds its first host-check answer the program is
        // inside its sign-in.
        long end = svctest::nowMs() + 120000;
        while (gw.records("hc_hold").empty() && svctest::nowMs() < end) p.pump(50);
        EXPECT_FALSE(gw.records("hc_hold").empty())
            << p.out() << p.err() << svctest::readFile(u.home + "/.kyvel_secure/kyvel/kyvelsvc.log");
        std::string env = svctest::readFile("/proc/" + std::to_string(p.pid()) + "/environ");
        EXPECT_FALSE(env.empty());
        EXPECT_EQ(std::string::npos, env.find("https_proxy")) << env;
        svctest::writeFile(holdDir + "/release-0", "");
        EXPECT_EQ(0, p.wait(120));
        std::string o = p.out();
        EXPECT_EQ(0u, o.find("cookie: ")) << o;
        EXPECT_NE(std::string::npos, o.find("\n compliance_status: 2\n")) << o << p.err();
        return 0;
    }, 300));
    std::vector<std::string> conns = gw.records("connection");
    ASSERT_FALSE(conns.empty()) << proxy.err() << svctest::readFile(g_work + "/gateway.err");
    for (const std::string& c : conns)
        EXPECT_NE(std::string::npos, c.find(std::string("\"") + lab::Lab::kRouterWan + "\"")) << c;
    EXPECT_FALSE(gw.records("hc_end").empty());
}

// A proxy that asks for credentials gets none from the program: the notice
// goes to standard error and the two lines say no check ran.
TEST_F(DesktopProxy, ProxyAskingForCredentialsGetsNone) {
    if (!haveLibproxy()) GTEST_SKIP() << "libproxy.so.1 is not installed for this build";
    svctest::Proc proxy;
    ASSERT_TRUE(startTinyproxy(proxy, 8889, "BasicAuth someone something\n"));
    svctest::LabGateway gw;
    unlink((g_work + "/gateway.jsonl").c_str());
    ASSERT_TRUE(gw.start(l(), g_work, {"preauth.enabled=true"}));
    lab::Lab::User u = alice();
    const std::string proxyUrl = std::string("http://") + lab::Lab::kRouterLan + ":8889";
    EXPECT_EQ(0, l().runInClient([&] {
        svctest::Proc p;
        EXPECT_TRUE(p.start(u, {"-t", "-U", std::string("https://") + lab::Lab::kGatewayWan + "/", "-T", "1", "-Q", ""},
                            false, [&] { setenv("https_proxy", proxyUrl.c_str(), 1); }));
        EXPECT_EQ(0, p.wait(120));
        EXPECT_EQ("cookie: NULL\n compliance_status: 0\n", p.out());
        EXPECT_NE(std::string::npos,
                  p.err().find("Incomplete proxy information. Proxy username and password may be required\n"))
            << p.err();
        return 0;
    }, 300));
    EXPECT_TRUE(gw.records("connection").empty());
}

}  // namespace
