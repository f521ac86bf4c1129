// ZRUI against the real tunnel service and the test gateway in the lab: a
// tunnel up (statuses 2 and 3, the address, statistics that follow a ping),
// ended on request (5, then 7 with the reason), and a second tunnel on the
// same object through a proxy.
// TIMEOUT: 600
#include <pwd.h>

#include <thread>

#include "tests/kyvelui/PeerKit.h"
#include "tests/kyvelui/ZruiProgram.h"
#include "tests/qszrsvc/SessionLab.h"

using namespace slab;

namespace {

World* g_world = nullptr;

class ZruiService : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_world = new World();
        if (!g_world->up()) {
            delete g_world;
            g_world = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete g_world;
        g_world = nullptr;
    }
    void SetUp() override {
        if (!lab::Lab::haveRoot()) GTEST_SKIP() << "the lab needs root";
        ASSERT_TRUE(g_world) << "the lab could not be built";
    }
    void TearDown() override {
        if (!g_world) return;
        g_world->host.stop(SIGKILL, 10);
        g_world->gateway.stop(SIGTERM, 20);
    }
    lab::Lab& l() { return *g_world->l; }
};

const char kProxyAddr[] = "172.16.1.2";
const int kProxyPort = 8118;

// tinyproxy in the client on its LAN address (the service routes the proxy's
// address, so it cannot be the loopback; the client resolves lab-gateway).
struct ClientProxy {
    pid_t pid = -1;
    std::string dir;
    bool start(const std::string& work, const std::string& suffix) {
        dir = work + "/tinyproxy";
        mkdir(dir.c_str(), 0777);
        chmod(dir.c_str(), 0777);
        std::string conf = "Port " + std::to_string(kProxyPort) + "\nListen " + kProxyAddr +
                           "\nTimeout 60\nLogLevel Info\nMaxClients 20\nAllow 172.16.1.0/24\n"
                           "User nobody\nGroup nogroup\nLogFile \"" + dir + "/tinyproxy.log\"\n";
        FILE* f = fopen((dir + "/tinyproxy.conf").c_str(), "w");
        if (!f) return false;
        fputs(conf.c_str(), f);
        fclose(f);
        pid = fork();
        if (pid == 0) {
            std::string c = dir + "/tinyproxy.conf";
            execl("/usr/bin/python3", "python3", lab::Lab::script().c_str(), "exec", suffix.c_str(), "client",
                  "/usr/bin/tinyproxy", "-d", "-c", c.c_str(), (char*)nullptr);
            _exit(127);
        }
        return pid > 0;
    }
    std::string log() const { return readFile(dir + "/tinyproxy.log"); }
    ~ClientProxy() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// From the client: the proxy accepts connections.
bool proxyUp(int ms) {
    long end = ctl::nowMs() + ms;
    while (ctl::nowMs() < end) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(kProxyPort);
        inet_pton(AF_INET, kProxyAddr, &sa.sin_addr);
        bool ok = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
        close(s);
        if (ok) return true;
        usleep(50000);  // polled: the daemon gives no other sign of readiness
    }
    return false;
}

// The event bytes the library writes, read from a copy of the program's end.
struct Events {
    int fd = -1;
    std::string got;
    ~Events() {
        if (fd >= 0) close(fd);
    }
    void take() {
        if (fd >= 0) close(fd);
        fd = dup(g_pipe_fds[1]);
        got.clear();
    }
    // Waits for n more bytes of kind ev.
    bool waitFor(char ev, size_t n, int ms = 60000) {
        size_t want = std::count(got.begin(), got.end(), ev) + n;
        long end = ctl::nowMs() + ms;
        while (size_t(std::count(got.begin(), got.end(), ev)) < want) {
            long left = end - ctl::nowMs();
            if (left <= 0) return false;
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, int(left)) > 0) got += zprog::readEvents(fd);
        }
        return true;
    }
};

std::vector<std::pair<int, int>> tunnel(ZRUI& ui, const char* proxy, int pport, const std::function<void()>& whileUp) {
    zprog::reset();
    std::string cookie = std::string("QSID=") + kQsid + "; path=/; secure";
    EXPECT_TRUE(ui.init("unused", nullptr, cookie.c_str(), proxy, pport, nullptr, nullptr, nullptr, nullptr, nullptr));
    Events ev;
    ev.take();
    std::thread t([&ui] {
        ui.run();
        zprog::markRunDone();
    });
    if (zprog::waitStatus(3, 90000)) {
        EXPECT_TRUE(ev.waitFor('q', 1)) << "no address";
        pthread_mutex_lock(&g_gui_info_lock);
        EXPECT_STREQ("10.200.0.2", g_zrui_cfg.ip_addr);
        pthread_mutex_unlock(&g_gui_info_lock);
        whileUp();
        // Statistics after a ping through the tunnel.
        std::string out;
        EXPECT_EQ(0, lab::runCapture({"/bin/ping", "-n", "-c", "3", "-i", "0.2", "-W", "5", kInner}, &out, 60));
        uint32_t rx = 0;
        for (int i = 0; i < 10 && rx < 3 * 84; ++i) {
            EXPECT_TRUE(ev.waitFor('p', 1));
            pthread_mutex_lock(&g_gui_info_lock);
            rx = g_zrui_info.bytes_rx;
            EXPECT_EQ(3u, g_zrui_info.tunnel_status);
            EXPECT_STREQ("SSL", g_zrui_info.zr_mode);
            pthread_mutex_unlock(&g_gui_info_lock);
        }
        EXPECT_GE(rx, 3u * 84);
    } else {
        std::string st;
        for (auto& s : zprog::statuses()) st += " " + std::to_string(s.first) + "/" + std::to_string(s.second);
        ADD_FAILURE() << "no status 3; statuses:" << st;
    }
    // The program asks to disconnect through the pipe.
    EXPECT_EQ(1, send(ev.fd, "g", 1, MSG_NOSIGNAL));
    EXPECT_TRUE(zprog::waitRunDone(90000));
    t.join();
    ev.got += zprog::readEvents(ev.fd);
    EXPECT_NE(std::string::npos, ev.got.find('n'));
    return zprog::statuses();
}

}  // namespace

TEST_F(ZruiService, TwoTunnelsOnOneObjectDirectAndThroughAProxy) {
    ASSERT_TRUE(g_world->startGateway("tunnel_ssl", {}));
    ASSERT_TRUE(g_world->startHost());
    int port = g_world->host.port();
    ClientProxy proxy;
    ASSERT_TRUE(proxy.start(g_world->work, g_world->suffix()));
    EXPECT_CLIENT_RC(0, [&] {
        zpeer::LogCapture::get().install();
        ZRUI::s_svc_port = uint16_t(port);
        g_host = const_cast<char*>(kGwName);
        ZRUI ui;
        const std::vector<std::pair<int, int>> expected = {{2, -1}, {3, -1}, {5, -1}, {7, 0}};
        EXPECT_EQ(expected, tunnel(ui, nullptr, -1, [] {}));

        if (!proxyUp(30000)) {
            ADD_FAILURE() << "tinyproxy did not start";
            return 1;
        }
        EXPECT_EQ(expected, tunnel(ui, kProxyAddr, kProxyPort, [&] {
            // The service reached the gateway through the proxy.
            EXPECT_NE(std::string::npos, proxy.log().find("lab-gateway")) << proxy.log();
        }));
        EXPECT_EQ(std::string::npos, zpeer::LogCapture::get().all().find(kQsid));
        return 0;
    }, 400);
    // The service saw two sessions, each ended by the user.
    EXPECT_NE(std::string::npos, proxy.log().find("lab-gateway")) << proxy.log();
    std::string log = readFile(g_world->hostLog), missing;
    if (HasFailure()) fprintf(stderr, "host log:\n%s\n", log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str());
    EXPECT_TRUE(inOrder(log, {"Connected to oxa lab-gateway", "disconnected from oxa lab-gateway with reason 0",
                              "Connected to oxa lab-gateway", "disconnected from oxa lab-gateway with reason 0"},
                        &missing))
        << "missing (in order): " << missing;
    EXPECT_EQ(0, g_world->host.stop(SIGTERM, 30));
}

TEST_F(ZruiService, SignOutAndUploadGoToTheAddressAndVerifyTheHostName) {
    ASSERT_TRUE(g_world->startGateway("tunnel_ssl", {}));
    EXPECT_CLIENT_RC(0, [&] {
        zpeer::LogCapture& cap = zpeer::LogCapture::get();
        cap.install();
        // The log folder under the user's home (the lab's own tmpfs).
        QSLogSetLogDir(cap.log, ".kyvel_secure/kyvel/");
        std::string folder = std::string(getpwuid(getuid())->pw_dir) + "/.kyvel_secure/kyvel/";
        EXPECT_EQ(0, lab::runCapture({"/bin/mkdir", "-p", folder}, nullptr, 30));
        FILE* f = fopen((folder + "kyvel.log").c_str(), "w");
        if (!f) return 1;
        fputs("a log line\n", f);
        fclose(f);
        std::string cookie = std::string("a=1; QSID=") + kQsid + "; b=2";
        const char* addr = lab::Lab::kGatewayWan;
        EXPECT_EQ(0, zr_uploadLogs(addr, nullptr, cookie.c_str(), nullptr, -1, nullptr, nullptr, nullptr, kGwName));
        EXPECT_NE(0, access((folder + "kyvel.zip").c_str(), F_OK));
        // The right address under a name the certificate does not hold: refused.
        EXPECT_FALSE(zr_signout(addr, nullptr, cookie.c_str(), nullptr, -1, nullptr, nullptr, nullptr, "other.test"));
        EXPECT_TRUE(zr_signout(addr, nullptr, cookie.c_str(), nullptr, -1, nullptr, nullptr, nullptr, kGwName));
        EXPECT_EQ(std::string::npos, cap.all().find(kQsid));
        return 0;
    }, 120);
    EXPECT_EQ(1, g_world->countRecords("upload", "\"ok\": true"));
    EXPECT_EQ(1, g_world->countRecords("request", "logout.cgi"));
    EXPECT_LE(3, g_world->countRecords("connection", "\"sni\": \"lab-gateway\""));
    EXPECT_EQ(0, g_world->countRecords("connection", "other.test"));
}
