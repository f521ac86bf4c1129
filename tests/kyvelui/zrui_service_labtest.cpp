// ZRUI against the installed set-user-id kyvelsvc and the test gateway in the
// lab, the service started as the graphical program starts it (no arguments,
// by the user, through the runner) and found with pidof: a tunnel up
// (statuses 2 and 3, the address, statistics that follow a ping), ended on
// request (5, then 7 with the reason), a second tunnel on the same object
// through a proxy; the service killed mid-tunnel and stopped with -K; sign-out
// and upload addressed by IP under the gateway's name; an upload over the
// gateway's limit.
// TIMEOUT: 1600
#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>

#include <thread>

#include "tests/kyvelsvc/SvcLab.h"
#include "tests/kyvelui/PeerKit.h"
#include "tests/kyvelui/ZruiProgram.h"
#include "tests/qszrsvc/SessionLab.h"
#include "xplatform/qszrsvc/QSSysClientCmd.h"
#include "xplatform/qszrsvc/ZrSysPaths.h"

using slab::kGwName;
using slab::kInner;
using slab::kQsid;

namespace {

lab::Lab* g_lab = nullptr;
std::string g_work;

const char kProxyAddr[] = "172.16.1.2";
const int kProxyPort = 8118;
const char kUser[] = "alice";

class ZruiService : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (lab::Lab::haveRoot()) g_lab = svctest::startSuiteLab(
                    "svclab", {kUser}, true, false, &g_work,
                    std::string(KYVEL_BINARY_DIR) + "/tests/kyvelui/svclab-" + std::to_string(getpid()));
    }
    static void TearDownTestSuite() { svctest::endSuiteLab(g_lab, g_work); }
    void SetUp() override {
        if (!lab::Lab::haveRoot()) GTEST_SKIP() << "the lab needs root";
        ASSERT_NE(nullptr, g_lab) << "lab, PKI or install failed";
    }
    void TearDown() override {
        // No service outlives its test (root's -K reaches every user's).
        l().runInClient([] { return lab::runCapture({svctest::kInstalled, "-K"}, nullptr, 60); });
        m_gateway.stop(SIGTERM, 20);
    }
    lab::Lab& l() { return *g_lab; }
    lab::Lab::User user() { return l().user(kUser); }
    std::string suffix() {
        std::string ns = l().nsName("client");  // kyl-<suffix>-client
        return ns.substr(4, ns.size() - 4 - 7);
    }
    std::string serviceLog() { return svctest::readFile(user().home + "/.kyvel_secure/kyvel/kyvelsvc.log"); }

    // The gateway with the preset session; its tunnel device answers pings.
    bool startGateway(const std::vector<std::string>& extra = {}) {
        m_gateway.stop(SIGTERM, 20);
        m_record = g_work + "/gw-" + std::to_string(++m_gwRuns) + ".jsonl";
        unlink(m_record.c_str());  // a record of an earlier test's gateway
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         std::string(KYVEL_SOURCE_DIR) + "/tests/gateway/gateway.py",
                                         "--scenario", "tunnel_ssl", "--port", "443", "--bind", lab::Lab::kGatewayWan,
                                         "--certdir", g_work + "/pki", "--host", kGwName, "--ip",
                                         lab::Lab::kGatewayWan, "--record", m_record, "--set",
                                         std::string("sessions.preset=[\"") + kQsid + "\"]", "--set",
                                         "kmp.routes=[[\"10.9.0.0\",\"255.255.255.0\"]]", "--set",
                                         "kmp.device=echo"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return m_gateway.start(suffix(), "gateway", argv, g_work + "/gateway.err");
    }
    int countRecords(const std::string& kind, const std::string& also = "") {
        std::istringstream s(svctest::readFile(m_record));
        std::string line;
        int n = 0;
        while (std::getline(s, line))
            if (line.find("\"kind\": \"" + kind + "\"") != std::string::npos &&
                (also.empty() || line.find(also) != std::string::npos))
                n++;
        return n;
    }
    // In the lab child after a failure: the service's and this program's lines.
    void dumpLogs() {
        std::string log = serviceLog();
        fprintf(stderr, "service log (tail):\n%s\n", log.substr(log.size() > 8000 ? log.size() - 8000 : 0).c_str());
        log = zpeer::LogCapture::get().all();
        fprintf(stderr, "program log (tail):\n%s\n", log.substr(log.size() > 8000 ? log.size() - 8000 : 0).c_str());
    }

    slab::Proc m_gateway;
    std::string m_record;
    int m_gwRuns = 0;
};

// In the lab child: from here on the user's process, as the graphical
// program runs (the saved id stays root for asRoot children).
bool becomeUser(const lab::Lab::User& u) {
    if (initgroups(kUser, u.gid) != 0 || setresgid(u.gid, u.gid, 0) != 0 || setresuid(u.uid, u.uid, 0) != 0)
        return false;
    uid_t r, e, s;
    return getresuid(&r, &e, &s) == 0 && r == u.uid && e == u.uid && getuid() == u.uid;
}

// In the lab child: the user's process, its log captured and its log folder
// under the user's home (the lab's own tmpfs); the folder, or empty.
std::string asUserWithLogFolder(zpeer::LogCapture& cap, const lab::Lab::User& u) {
    cap.install();
    if (!becomeUser(u)) return std::string();
    QSLogSetLogDir(cap.log, ".kyvel_secure/kyvel/");
    std::string folder = std::string(getpwuid(getuid())->pw_dir) + "/.kyvel_secure/kyvel/";
    return lab::runCapture({"/bin/mkdir", "-p", folder}, nullptr, 30) == 0 ? folder : std::string();
}

// A child setup: a tool that needs root (ping's raw socket).
void asRoot() {
    if (setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0) _exit(126);
}

// As the program does it: pidof through the runner.
int pidOfService() {
    QSSysClientCmd cmd(ZrGetSysPaths().pidof, "-s", "kyvelsvc");
    cmd.captureOutput(100);
    cmd.executeAndWait(QSSysClientCmd::kLeaveSignalsAlone);
    return atoi(cmd.output().c_str());
}

// The program's start of the service: no arguments, in the background,
// through the set-user-id bit; svc_pid found afterwards, at once as the
// program does (asOnceListening false) or once the service listens.
bool startServiceLikeTheProgram(bool asOnceListening = true) {
    if (pidOfService() > 0) {
        ADD_FAILURE() << "a service already runs";
        return false;
    }
    QSSysClientCmd cmd(ZrGetSysPaths().kyvelsvc);
    if (cmd.executeInBackground(QSSysClientCmd::kLeaveSignalsAlone) != 0) return false;
    if (!asOnceListening) {
        svc_pid = pidOfService();
        return svc_pid > 0;
    }
    // Asked once it listens: while it starts, pidof may name a forked child
    // of it (a program asking earlier gets a pid the library will not watch).
    if (!svctest::waitListening(4242, 60)) return false;
    svc_pid = pidOfService();
    std::string name, parent;
    int ppid = 0;
    if (!zruiProcStat(svc_pid, &name, &ppid) || name != "kyvelsvc" ||
        (zruiProcStat(ppid, &parent, nullptr) && parent == "kyvelsvc")) {
        ADD_FAILURE() << "pid " << svc_pid << " is not the service";
        return false;
    }
    std::vector<long> ids = svctest::procIds(svc_pid);
    ids.resize(2, -1);
    EXPECT_EQ(long(getuid()), ids[0]) << "the service's real id is the user's";
    EXPECT_EQ(0, ids[1]) << "the service runs as root";
    return true;
}

// The service process has ended (gone, or a zombie of the namespace's init).
bool serviceEnded(int pid, int ms) {
    long end = ctl::nowMs() + ms;
    int pfd = int(syscall(SYS_pidfd_open, pid, 0));
    if (pfd < 0) return errno == ESRCH;
    pollfd p = {pfd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, int(std::max(0L, end - ctl::nowMs())));
    } while (r < 0 && errno == EINTR);
    close(pfd);
    return r == 1;
}

// tinyproxy in the client on its LAN address (the service routes the proxy's
// address, so it cannot be the loopback; the client resolves lab-gateway).
struct ClientProxy {
    pid_t pid = -1;
    std::string dir;
    bool start(const std::string& work, const std::string& suffix) {
        dir = work + "/tinyproxy";
        mkdir(dir.c_str(), 0777);
        chmod(dir.c_str(), 0777);
        unlink((dir + "/tinyproxy.log").c_str());
        std::string conf = "Port " + std::to_string(kProxyPort) + "\nListen " + kProxyAddr +
                           "\nTimeout 60\nLogLevel Info\nMaxClients 20\nAllow 172.16.1.0/24\n"
                           "User nobody\nGroup nogroup\nLogFile \"" + dir + "/tinyproxy.log\"\n";
        if (!svctest::writeFile(dir + "/tinyproxy.conf", conf)) return false;
        fflush(stdout);
        fflush(stderr);
        pid = fork();
        if (pid == 0) {
            std::string c = dir + "/tinyproxy.conf";
            execl("/usr/bin/python3", "python3", lab::Lab::script().c_str(), "exec", suffix.c_str(), "client",
                  "/usr/bin/tinyproxy", "-d", "-c", c.c_str(), (char*)nullptr);
            _exit(127);
        }
        return pid > 0;
    }
    std::string log() const { return svctest::readFile(dir + "/tinyproxy.log"); }
    ~ClientProxy() { lab::stopChildOrFail(pid, "the proxy"); }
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

std::string statusText() {
    std::string st;
    for (auto& s : zprog::statuses()) st += " " + std::to_string(s.first) + "/" + std::to_string(s.second);
    return st;
}

int serviceGoneCalls() {
    std::lock_guard<std::mutex> g(zprog::rec().mu);
    return zprog::rec().serviceGone;
}

// One tunnel on ui, run on its own thread as the program's connection
// thread: up (address, statistics after a ping), whileUp, then ended by
// endIt; returns the statuses once run has returned.
std::vector<std::pair<int, int>> tunnel(ZRUI& ui, const char* proxy, int pport, const std::function<void()>& whileUp,
                                        const std::function<void(Events&)>& endIt) {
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
        EXPECT_EQ(0, lab::runCapture({"/bin/ping", "-n", "-c", "3", "-i", "0.2", "-W", "5", kInner}, &out, 60, asRoot))
            << out;
        uint32_t rx = 0;
        for (int i = 0; i < 10 && rx < 3 * 84; ++i) {
            if (!ev.waitFor('p', 1)) {
                ADD_FAILURE() << "no statistics";
                break;
            }
            pthread_mutex_lock(&g_gui_info_lock);
            rx = g_zrui_info.bytes_rx;
            EXPECT_EQ(3u, g_zrui_info.tunnel_status);
            EXPECT_STREQ("SSL", g_zrui_info.zr_mode);
            pthread_mutex_unlock(&g_gui_info_lock);
        }
        EXPECT_GE(rx, 3u * 84);
    } else {
        ADD_FAILURE() << "no status 3; statuses:" << statusText();
    }
    endIt(ev);
    EXPECT_TRUE(zprog::waitRunDone(90000)) << "run did not return; statuses:" << statusText();
    t.join();
    return zprog::statuses();
}

// The program asks to disconnect through the pipe.
void disconnectByPipe(Events& ev) {
    EXPECT_EQ(1, send(ev.fd, "g", 1, MSG_NOSIGNAL));
    EXPECT_TRUE(zprog::waitRunDone(90000));
    ev.got += zprog::readEvents(ev.fd);
    EXPECT_NE(std::string::npos, ev.got.find('n'));
}

}  // namespace

TEST_F(ZruiService, TwoTunnelsOnOneObjectDirectAndThroughAProxy) {
    ASSERT_TRUE(startGateway());
    ClientProxy proxy;
    ASSERT_TRUE(proxy.start(g_work, suffix()));
    EXPECT_CLIENT_RC(0, [&] {
        zpeer::LogCapture::get().install();
        if (!becomeUser(user())) {
            ADD_FAILURE() << "cannot become " << kUser;
            return 1;
        }
        g_host = const_cast<char*>(kGwName);
        // In the program's order: run right after the start (it retries
        // until the service listens), svc_pid maybe that of a passing child.
        if (!startServiceLikeTheProgram(false)) {
            ADD_FAILURE() << "the service did not start";
            return 1;
        }
        ZRUI ui;
        const std::vector<std::pair<int, int>> expected = {{2, -1}, {3, -1}, {5, -1}, {7, 0}};
        EXPECT_EQ(expected, tunnel(ui, nullptr, -1, [] {}, disconnectByPipe));

        if (!proxyUp(30000)) {
            ADD_FAILURE() << "tinyproxy did not start";
            return 1;
        }
        EXPECT_EQ(expected, tunnel(ui, kProxyAddr, kProxyPort, [] {}, disconnectByPipe));
        // The service served both tunnels and runs on; the ends of the
        // program's own children (ping, pidof) did not call it gone.
        EXPECT_LT(0, pidOfService());
        EXPECT_EQ(0, serviceGoneCalls());
        EXPECT_EQ(std::string::npos, zpeer::LogCapture::get().all().find(kQsid));
        // The service saw two sessions, each ended by the user.
        std::string log = serviceLog(), missing;
        EXPECT_TRUE(slab::inOrder(log, {"Connected to oxa lab-gateway", "disconnected from oxa lab-gateway with reason 0",
                                        "Connected to oxa lab-gateway", "disconnected from oxa lab-gateway with reason 0"},
                                  &missing))
            << "missing (in order): " << missing;
        EXPECT_EQ(std::string::npos, log.find(kQsid));
        if (HasFailure()) dumpLogs();
        return 0;
    }, 400);
    // The second tunnel went through the proxy.
    std::string plog = proxy.log();
    EXPECT_NE(std::string::npos, plog.find("CONNECT lab-gateway:443")) << plog;
}

// The service ends under the tunnel: killed, or stopped by -K as the program
// stops it. Either way run returns with one final "Disconnected".
TEST_F(ZruiService, ServiceKilledOrStoppedMidTunnelEndsRun) {
    struct Case {
        const char* name;
        bool kill;
    };
    const Case cases[] = {{"killed", true}, {"-K", false}};
    lab::Snapshot before = l().snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(startGateway());
        EXPECT_CLIENT_RC(0, [&] {
            zpeer::LogCapture::get().install();
            if (!becomeUser(user()) || !startServiceLikeTheProgram()) {
                ADD_FAILURE() << "no service";
                return 1;
            }
            g_host = const_cast<char*>(kGwName);
            int pid = svc_pid;
            ZRUI ui;
            std::vector<std::pair<int, int>> st = tunnel(ui, nullptr, -1, [] {}, [&](Events&) {
                if (c.kill) {
                    EXPECT_EQ(0, kill(pid, SIGKILL));
                } else {
                    // The program's stop: -K through the runner; it returns once the service ended.
                    QSSysClientCmd k(ZrGetSysPaths().kyvelsvc, "-K");
                    EXPECT_EQ(0, k.executeAndWait(QSSysClientCmd::kLeaveSignalsAlone));
                }
            });
            EXPECT_TRUE(serviceEnded(pid, 30000));
            EXPECT_LE(1u, st.size());
            if (st.empty()) return 1;
            EXPECT_EQ(7, st.back().first) << statusText();
            size_t finals = 0;
            for (auto& s : st) finals += s.first == 7;
            EXPECT_EQ(1u, finals) << statusText();
            if (c.kill) {
                // Killed: no reason from the service, and the program hears of it once.
                EXPECT_EQ(-1, st.back().second);
                EXPECT_EQ(1, serviceGoneCalls());
            } else {
                // Stopped: the service says goodbye first (user's reason 0);
                // its end after that is no news to the program.
                EXPECT_EQ(5, st[st.size() - 2].first) << statusText();
                EXPECT_EQ(0, st.back().second) << statusText();
                EXPECT_EQ(0, serviceGoneCalls());
            }
            EXPECT_EQ(0, pidOfService());
            if (HasFailure()) dumpLogs();
            return 0;
        }, 300);
    }
    // The killed service's routes stayed until the next start of the
    // service, which undid them; -K then left nothing either.
    lab::Snapshot after = l().snapshot();
    EXPECT_TRUE(before == after) << before.diff(after);
}

TEST_F(ZruiService, SignOutAndUploadGoToTheAddressAndVerifyTheHostName) {
    ASSERT_TRUE(startGateway());
    EXPECT_CLIENT_RC(0, [&] {
        zpeer::LogCapture& cap = zpeer::LogCapture::get();
        std::string folder = asUserWithLogFolder(cap, user());
        if (folder.empty() || !svctest::writeFile(folder + "kyvel.log", "a log line\n")) return 1;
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
    EXPECT_EQ(1, countRecords("upload", "\"ok\": true"));
    EXPECT_EQ(1, countRecords("request", "logout.cgi"));
    EXPECT_LE(3, countRecords("connection", "\"sni\": \"lab-gateway\""));
    EXPECT_EQ(0, countRecords("connection", "other.test"));
}

// A gateway limit of 1 MiB and a zip of 2 MiB: refused before any upload,
// and no zip left behind.
TEST_F(ZruiService, UploadOverTheGatewaysLimitLeavesNoZip) {
    ASSERT_TRUE(startGateway({"--set", "upload.maxsize=1"}));
    EXPECT_CLIENT_RC(0, [&] {
        zpeer::LogCapture& cap = zpeer::LogCapture::get();
        std::string folder = asUserWithLogFolder(cap, user());
        if (folder.empty()) return 1;
        // Random bytes: the zip stays as large as the log.
        EXPECT_EQ(0, lab::runCapture({"/bin/dd", "if=/dev/urandom", "of=" + folder + "kyvel.log", "bs=1M",
                                      "count=2", "status=none"},
                                     nullptr, 30));
        std::string cookie = std::string("QSID=") + kQsid;
        EXPECT_EQ(kUploadTooLarge, zr_uploadLogs(lab::Lab::kGatewayWan, nullptr, cookie.c_str(), nullptr, -1,
                                                 nullptr, nullptr, nullptr, kGwName));
        EXPECT_NE(0, access((folder + "kyvel.zip").c_str(), F_OK));
        EXPECT_NE(std::string::npos, cap.all().find("No space on OXA to upload log, Request OXA Admin                 "
                                                    "to provide adequate space"))
            << cap.all();
        return 0;
    }, 120);
    // The limit was asked (so the gateway records), and nothing was sent.
    EXPECT_EQ(1, countRecords("request", "query=maxsize"));
    EXPECT_EQ(0, countRecords("upload"));
}
