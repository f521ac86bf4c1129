// ZRUI against a scripted control peer on the loopback, for what the service
// never sends: a whole tunnel's life with a reconnect and its scripts, failed
// and partial replies, lost connections, requests through the event pipe,
// signals, and a listener root does not own (no CONNECT, no cookie).
// Needs root: the peer check reads socket owners, and one peer runs as
// another user.
// TIMEOUT: 240
// LABELS: tsan
#include <fcntl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "tests/kyvelui/PeerKit.h"
#include "tests/kyvelui/ZruiProgram.h"

using namespace zpeer;

namespace {

const char kCookie[] = "QSID=cookie-never-logged; path=/; secure";
const char kProxyPass[] = "proxy-pass-never-logged";

class ZruiPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        LogCapture::get().install();
        zprog::reset();
        g_host = const_cast<char*>("gw.lab.test");
        g_zrsvc_log_level = 30;
        zruiSetSvcPid(0);
        memset(&g_zrui_info, 0, sizeof(g_zrui_info));
        memset(&g_zrui_cfg, 0, sizeof(g_zrui_cfg));
        ZRUI::s_connect_retry_secs = 10;
        ZRUI::s_stop_wait_secs = 10;
        ASSERT_TRUE(peer.listenOn());
        ZRUI::s_svc_port = peer.port;
    }
    void TearDown() override {
        if (runner.joinable()) {
            peer.dropClient();
            runner.join();
        }
        ZRUI::s_svc_port = 4242;
        close(events);
        // No secret reached any line, whatever the level.
        std::string log = LogCapture::get().all();
        EXPECT_EQ(std::string::npos, log.find("cookie-never-logged"));
        EXPECT_EQ(std::string::npos, log.find(kProxyPass));
    }
    // init, a copy of the program's pipe end (run closes its own), run on a thread.
    void start(ZRUI& ui, const char* proxy, int port, const char* hash = "HASH", const char* cs = nullptr,
               const char* ds = nullptr) {
        zprog::reset();
        ASSERT_TRUE(ui.init("unused", hash, kCookie, proxy, port, proxy ? "puser" : nullptr,
                            proxy ? kProxyPass : nullptr, proxy ? "pdom" : nullptr, cs, ds));
        close(events);
        events = dup(g_pipe_fds[1]);
        runner = std::thread([&ui] {
            ui.run();
            zprog::markRunDone();
        });
    }
    // OPEN answered, LOG LEVEL and CONNECT read; the CONNECT's group 203.
    TLVMessage openAndConnect(uint32_t level = 30) {
        ctl::Frame f;
        EXPECT_TRUE(peer.acceptClient());
        EXPECT_TRUE(peer.next(f));
        EXPECT_EQ(uint32_t(ZR_MSG_OPCODE_CONTROL_OPEN_REQ), f.cmd);
        EXPECT_TRUE(peer.send(ZR_MSG_OPCODE_CONTROL_OPEN_REPLY, okStatus() + group(202, attr(1, be32s(5)))));
        EXPECT_TRUE(zprog::waitStatus(2));
        EXPECT_TRUE(peer.next(f));
        EXPECT_EQ(uint32_t(ZR_MSG_OPCODE_CONTROL_SET_LOG_LEVEL_REQ), f.cmd);
        uint32_t v = 0;
        EXPECT_TRUE(f.msg().getInt32(0, 0, v));
        EXPECT_EQ(level, v);
        EXPECT_TRUE(peer.next(f));
        EXPECT_EQ(uint32_t(ZR_MSG_OPCODE_CONTROL_CONNECT_REQ), f.cmd);
        return f.msg();
    }
    std::string waitEvents(size_t n, int ms = 30000) {
        std::string got;
        long end = ctl::nowMs() + ms;
        while (got.size() < n && ctl::nowMs() < end) {
            pollfd p = {events, POLLIN, 0};
            if (poll(&p, 1, int(end - ctl::nowMs())) > 0) got += zprog::readEvents(events);
        }
        return got;
    }
    std::vector<int> statusList() {
        std::vector<int> v;
        for (auto& s : zprog::statuses()) v.push_back(s.first);
        return v;
    }
    int lastInfoOf(int status) {
        int info = -99;
        for (auto& s : zprog::statuses())
            if (s.first == status) info = s.second;
        return info;
    }

    Peer peer;
    std::thread runner;
    int events = -1;
};

std::string readAll(const std::string& path) {
    std::string s;
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return s;
    char b[256];
    size_t n;
    while ((n = fread(b, 1, sizeof(b), f)) > 0) s.append(b, n);
    fclose(f);
    return s;
}

}  // namespace

TEST_F(ZruiPeer, TunnelLifeWithReconnectScriptsAndPipeRequests) {
    char dir[] = "/tmp/kyvelui-peer-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string d = dir, cs = d + "/connect.sh", ds = d + "/disconnect.sh";
    for (auto& s : {std::make_pair(cs, std::string("c")), std::make_pair(ds, std::string("d"))}) {
        FILE* f = fopen(s.first.c_str(), "w");
        ASSERT_TRUE(f);
        fprintf(f, "#!/bin/sh\necho %s >> %s/ran\n", s.second.c_str(), dir);
        fclose(f);
    }
    ZRUI ui;
    start(ui, "proxy.lab.test", 3128, "HASH", cs.c_str(), ds.c_str());
    TLVMessage c = openAndConnect();
    EXPECT_STREQ("gw.lab.test", c.getString(203, 1));
    EXPECT_STREQ(kCookie, c.getString(203, 2));
    uint8_t isStatic = 0;
    EXPECT_TRUE(c.getInt8(203, 3, isStatic));
    EXPECT_EQ(1, isStatic);
    EXPECT_STREQ("proxy.lab.test:3128", c.getString(203, 4));
    EXPECT_STREQ("puser", c.getString(203, 7));
    EXPECT_STREQ(kProxyPass, c.getString(203, 8));
    EXPECT_STREQ("pdom", c.getString(203, 9));
    EXPECT_STREQ("HASH", c.getString(203, 10));

    // Connected twice (a reconnect in the service): status 3 each time, the
    // connect script once.
    ctl::Frame f;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(peer.send(ZR_MSG_OPCODE_CONTROL_CONNECT_REPLY, okStatus()));
        ASSERT_TRUE(peer.nextOf(ZR_MSG_OPCODE_CONTROL_GET_CFG_REQ, f));
        // Not configured yet: the record stays.
        ASSERT_TRUE(peer.send(ZR_MSG_OPCODE_CONTROL_GET_CFG_REPLY, okStatus(1)));
    }
    EXPECT_TRUE(zprog::waitFor([](zprog::Recorder& r) { return r.statuses.size() >= 3; }));
    EXPECT_EQ((std::vector<int>{2, 3, 3}), statusList());
    EXPECT_EQ("c\n", readAll(d + "/ran"));
    EXPECT_FALSE(access(cs.c_str(), F_OK) == 0);

    // Statistics: a failed reply and one without its status change nothing;
    // then a whole one ('p').
    const std::string info = group(201, attr(3, be32s(1000)) + attr(4, be32s(2000)) + attr(12, text("SSL")) +
                                            attr(13, text("Deflate")) + attr(14, text("SSL")) + attr(15, be32s(1)));
    const std::string replies[] = {okStatus(1) + info, info, okStatus() + info};
    for (const std::string& r : replies) {
        ASSERT_TRUE(peer.nextOf(ZR_MSG_OPCODE_CONTROL_GET_INFO_REQ, f));
        ASSERT_TRUE(peer.send(ZR_MSG_OPCODE_CONTROL_GET_INFO_REPLY, r));
    }
    EXPECT_EQ("p", waitEvents(1));
    pthread_mutex_lock(&g_gui_info_lock);
    EXPECT_TRUE(g_zrui_info.updated_flag);
    EXPECT_EQ(1000u, g_zrui_info.bytes_rx);
    EXPECT_EQ(2000u, g_zrui_info.bytes_tx);
    EXPECT_STREQ("Deflate", g_zrui_info.compr_type);
    EXPECT_EQ(3u, g_zrui_info.tunnel_status);
    pthread_mutex_unlock(&g_gui_info_lock);

    // Configuration: a 3-byte address is refused, a 4-byte one shown ('q').
    ASSERT_TRUE(peer.nextOf(ZR_MSG_OPCODE_CONTROL_GET_CFG_REQ, f));
    ASSERT_TRUE(peer.send(ZR_MSG_OPCODE_CONTROL_GET_CFG_REPLY,
                          okStatus() + group(1, attr(1, std::string("\x0a\xc8\x00", 3)))));
    ASSERT_TRUE(peer.nextOf(ZR_MSG_OPCODE_CONTROL_GET_CFG_REQ, f));
    ASSERT_TRUE(peer.send(ZR_MSG_OPCODE_CONTROL_GET_CFG_REPLY,
                          okStatus() + group(1, attr(1, std::string("\x0a\xc8\x00\x02", 4)))));
    EXPECT_EQ("q", waitEvents(1));
    pthread_mutex_lock(&g_gui_info_lock);
    EXPECT_STREQ("10.200.0.2", g_zrui_cfg.ip_addr);
    pthread_mutex_unlock(&g_gui_info_lock);

    // Polling goes on past the ninth tick (after which the configuration is
    // asked only every fifth).
    while (peer.count(ZR_MSG_OPCODE_CONTROL_GET_INFO_REQ) < 10)
        ASSERT_TRUE(peer.nextOf(ZR_MSG_OPCODE_CONTROL_GET_INFO_REQ, f));

    // From the program's thread: a log level, then three disconnect requests.
    EXPECT_TRUE(ui.setLogLevel(50));
    ASSERT_TRUE(peer.nextOf(ZR_MSG_OPCODE_CONTROL_SET_LOG_LEVEL_REQ, f));
    uint32_t level = 0;
    EXPECT_TRUE(f.msg().getInt32(0, 0, level));
    EXPECT_EQ(50u, level);
    ASSERT_EQ(3, write(events, "ggg", 3));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer.nextOf(ZR_MSG_OPCODE_CONTROL_DISCONNECT_REQ, f)) << i;

    // The reply ends the tunnel: 5, then 7 with the reason's low byte.
    ASSERT_TRUE(peer.send(ZR_MSG_OPCODE_CONTROL_DISCONNECT_REPLY, group(203, attr(1, be32s(0x0105)))));
    ASSERT_TRUE(zprog::waitRunDone());
    runner.join();
    std::vector<int> st = statusList();
    ASSERT_GE(st.size(), 2u);
    EXPECT_EQ(5, st[st.size() - 2]);
    EXPECT_EQ(7, st.back());
    EXPECT_EQ(5, lastInfoOf(7));
    EXPECT_EQ("n", waitEvents(1));
    EXPECT_TRUE(peer.closedByClient());
    // The tunnel was up: the disconnect script ran.
    EXPECT_EQ("c\nd\n", readAll(d + "/ran"));
    EXPECT_EQ(-1, g_pipe_fds[0]);

    // A second tunnel on the same object: nothing of the first one's proxy,
    // credentials or hash is sent; the connection then breaks without a
    // reply, and after five failed statistics requests the run ends with 7.
    start(ui, "proxy-without-port", -1, "");
    c = openAndConnect();
    EXPECT_STREQ(kCookie, c.getString(203, 2));
    for (uint16_t a : {3, 4, 7, 8, 9}) EXPECT_FALSE(c.firstValue(203, a)) << a;
    EXPECT_STREQ("", c.getString(203, 10));
    size_t mark = peer.seen.size();
    ASSERT_TRUE(peer.send(ZR_MSG_OPCODE_CONTROL_CONNECT_REPLY, okStatus()));
    ASSERT_TRUE(zprog::waitStatus(3));
    // The ticks count from 0 again: both of the first two ask for the
    // configuration (two ticks in a row past the ninth never both would).
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(peer.nextOf(ZR_MSG_OPCODE_CONTROL_GET_INFO_REQ, f));
    const uint32_t cfg = ZR_MSG_OPCODE_CONTROL_GET_CFG_REQ, inf = ZR_MSG_OPCODE_CONTROL_GET_INFO_REQ;
    EXPECT_EQ((std::vector<uint32_t>{cfg, cfg, inf, cfg, inf}),
              std::vector<uint32_t>(peer.seen.begin() + long(mark), peer.seen.end()));
    peer.dropClient();
    ASSERT_TRUE(zprog::waitRunDone(60000));
    runner.join();
    EXPECT_EQ((std::vector<int>{2, 3, 7}), statusList());
    EXPECT_NE(std::string::npos, LogCapture::get().all().find("successive_fail_cnt: 5"));
    std::string rm = std::string("rm -rf ") + dir;
    EXPECT_EQ(0, system(rm.c_str()));
}

// The disconnect script belongs to the tunnel's end: it runs whenever the
// tunnel was up, also when the connect script could not be started or none
// was given.
TEST_F(ZruiPeer, DisconnectScriptRunsWheneverTheTunnelWasUp) {
    struct Case {
        const char* name;
        const char* connectScript;  // nullptr: none
    } cases[] = {
        {"connect script cannot start", "#!/nonexistent/interpreter\n"},
        {"no connect script", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char dir[] = "/tmp/kyvelui-peer-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        std::string d = dir, cs = d + "/connect.sh", ds = d + "/disconnect.sh";
        auto write = [](const std::string& path, const std::string& body) {
            FILE* f = fopen(path.c_str(), "w");
            ASSERT_TRUE(f);
            fputs(body.c_str(), f);
            fclose(f);
        };
        if (c.connectScript) write(cs, c.connectScript);
        write(ds, "#!/bin/sh\necho d >> " + d + "/ran\n");
        ZRUI ui;
        start(ui, nullptr, -1, "HASH", c.connectScript ? cs.c_str() : nullptr, ds.c_str());
        openAndConnect();
        ASSERT_TRUE(peer.send(ZR_MSG_OPCODE_CONTROL_CONNECT_REPLY, okStatus()));
        ASSERT_TRUE(peer.send(ZR_MSG_OPCODE_CONTROL_DISCONNECT_REPLY, group(203, attr(1, be32s(1)))));
        ASSERT_TRUE(zprog::waitRunDone());
        runner.join();
        EXPECT_EQ((std::vector<int>{2, 3, 5, 7}), statusList());
        EXPECT_EQ("d\n", readAll(d + "/ran"));
        EXPECT_NE(0, access(ds.c_str(), F_OK));
        if (c.connectScript) {
            EXPECT_NE(std::string::npos, LogCapture::get().all().find("Connect flag is false"));
        }
        peer.dropClient();
        std::string rm = std::string("rm -rf ") + dir;
        EXPECT_EQ(0, system(rm.c_str()));
    }
}

TEST_F(ZruiPeer, EarlyEndsReturnFromRunWithDisconnected) {
    struct Case {
        const char* name;
        bool answerOpen;    // else the connection is dropped after OPEN
        uint32_t openStatus;
    };
    const Case cases[] = {
        {"OPEN refused", true, 1},
        {"dropped before OPEN_REPLY", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZRUI ui;
        start(ui, nullptr, -1);
        ctl::Frame f;
        ASSERT_TRUE(peer.acceptClient());
        ASSERT_TRUE(peer.next(f));
        ASSERT_EQ(uint32_t(ZR_MSG_OPCODE_CONTROL_OPEN_REQ), f.cmd);
        size_t before = peer.seen.size();
        if (c.answerOpen) {
            ASSERT_TRUE(peer.send(ZR_MSG_OPCODE_CONTROL_OPEN_REPLY, okStatus(c.openStatus)));
            // Nothing more is sent; the library closes.
            EXPECT_TRUE(peer.closedByClient());
            EXPECT_EQ(before, peer.seen.size());
        } else {
            peer.dropClient();
        }
        ASSERT_TRUE(zprog::waitRunDone());
        runner.join();
        EXPECT_EQ((std::vector<int>{7}), statusList());
        peer.dropClient();
    }
}

TEST_F(ZruiPeer, RetriesUntilTheServiceListens) {
    // A port known to be free: the peer's own, closed for now.
    uint16_t port = peer.port;
    close(peer.lfd);
    peer.lfd = -1;
    ZRUI ui;
    start(ui, nullptr, -1);
    // Refused at least once, then the service comes up.
    ASSERT_TRUE(LogCapture::get().waitFor("connect failed with error", 10000));
    ASSERT_TRUE(peer.listenOn(port));
    ctl::Frame f;
    ASSERT_TRUE(peer.acceptClient());
    ASSERT_TRUE(peer.next(f));
    EXPECT_EQ(uint32_t(ZR_MSG_OPCODE_CONTROL_OPEN_REQ), f.cmd);
    peer.dropClient();
    ASSERT_TRUE(zprog::waitRunDone());
    runner.join();
}

TEST_F(ZruiPeer, ListenerOfAnotherUserGetsNoConnectAndNoCookie) {
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = fork();
    if (child == 0) {
        // As nobody: listen, then report how many bytes the library sent.
        close(ready[0]);
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(101);
        Peer other;
        if (!other.listenOn()) _exit(102);
        uint16_t p = other.port;
        if (write(ready[1], &p, sizeof(p)) != sizeof(p)) _exit(103);
        if (!other.acceptClient(60000)) _exit(104);
        char buf[256];
        ssize_t n, total = 0;
        while ((n = recv(other.fd, buf, sizeof(buf), 0)) > 0) total += n;
        _exit(total > 100 ? 100 : int(total));
    }
    close(ready[1]);
    uint16_t p = 0;
    ASSERT_EQ(ssize_t(sizeof(p)), read(ready[0], &p, sizeof(p)));
    close(ready[0]);
    ZRUI::s_svc_port = p;
    ZRUI ui;
    start(ui, "proxy.lab.test", 3128);
    ASSERT_TRUE(zprog::waitRunDone());
    runner.join();
    EXPECT_EQ((std::vector<int>{7}), statusList());
    int st = 0;
    ASSERT_EQ(child, waitpid(child, &st, 0));
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st)) << "bytes the library sent to the other user's listener (104: never connected)";
}

TEST_F(ZruiPeer, LateAcceptingListenerOfAnotherUserGetsNoConnect) {
    // The fixture's listener, made by root, then held and served by another
    // user's process that accepts only once the library has connected: until
    // then the kernel reports the waiting socket as root's.
    auto opens = [] {
        std::string log = LogCapture::get().all();
        size_t n = 0;
        for (size_t at = log.find("QsZrUiApi::open"); at != std::string::npos; at = log.find("QsZrUiApi::open", at + 1))
            n++;
        return n;
    };
    size_t opensBefore = opens();
    int go[2];
    ASSERT_EQ(0, pipe(go));
    pid_t child = fork();
    if (child == 0) {
        close(go[1]);
        char b;
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(101);
        if (read(go[0], &b, 1) != 1 || !peer.acceptClient()) _exit(102);
        ctl::Frame f;
        if (!peer.next(f) || f.cmd != ZR_MSG_OPCODE_CONTROL_OPEN_REQ) _exit(103);
        if (!peer.send(ZR_MSG_OPCODE_CONTROL_OPEN_REPLY, okStatus() + group(202, attr(1, be32s(5))))) _exit(104);
        // Every frame up to the library's end of the connection.
        _exit(peer.closedByClient() && peer.count(ZR_MSG_OPCODE_CONTROL_CONNECT_REQ) == 0 ? 0 : 105);
    }
    close(go[0]);
    close(peer.lfd);
    peer.lfd = -1;
    ZRUI ui;
    start(ui, "proxy.lab.test", 3128);
    // OPEN goes out once the connect-time check has passed.
    long end = ctl::nowMs() + 30000;
    while (opens() == opensBefore && ctl::nowMs() < end) usleep(20000);
    ASSERT_GT(opens(), opensBefore);
    ASSERT_EQ(1, write(go[1], "g", 1));
    close(go[1]);
    // The run ends on its own: no CONNECT, so no reply would ever come.
    ASSERT_TRUE(zprog::waitRunDone());
    runner.join();
    EXPECT_EQ((std::vector<int>{2, 7}), statusList());
    EXPECT_NE(std::string::npos, LogCapture::get().all().find("the service's socket is not root's (owner 65534"));
    int st = 0;
    ASSERT_EQ(child, waitpid(child, &st, 0));
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st)) << "105: CONNECT reached the other user's process";
}

TEST_F(ZruiPeer, TerminatingSignalWaitsForTheReplyAtMostItsTime) {
    struct Case {
        const char* name;
        bool reply;
    };
    const Case cases[] = {{"answered", true}, {"unanswered", false}};
    ZRUI::s_stop_wait_secs = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZRUI ui;
        start(ui, nullptr, -1);
        openAndConnect();
        ASSERT_TRUE(peer.send(ZR_MSG_OPCODE_CONTROL_CONNECT_REPLY, okStatus()));
        ASSERT_TRUE(zprog::waitStatus(3));
        ASSERT_EQ(0, kill(getpid(), SIGTERM));
        ctl::Frame f;
        ASSERT_TRUE(peer.nextOf(ZR_MSG_OPCODE_CONTROL_DISCONNECT_REQ, f));
        if (c.reply) {
            ASSERT_TRUE(peer.send(ZR_MSG_OPCODE_CONTROL_DISCONNECT_REPLY, group(203, attr(1, be32s(0)))));
        }
        ASSERT_TRUE(zprog::waitRunDone());
        runner.join();
        std::vector<int> st = statusList();
        ASSERT_FALSE(st.empty());
        EXPECT_EQ(7, st.back());
        EXPECT_EQ(c.reply ? 0 : -1, lastInfoOf(7));
        EXPECT_TRUE(peer.closedByClient());
        peer.dropClient();
    }
}

TEST_F(ZruiPeer, GoneServiceIsReportedAndOtherChildrenChangeNothing) {
    ZRUI ui;
    start(ui, nullptr, -1);
    openAndConnect();
    ASSERT_TRUE(peer.send(ZR_MSG_OPCODE_CONTROL_CONNECT_REPLY, okStatus()));
    ASSERT_TRUE(zprog::waitStatus(3));
    // The service runs (this process stands in for it); another child ends.
    zruiSetSvcPid(getpid());
    pid_t other = fork();
    if (other == 0) _exit(0);
    ASSERT_EQ(other, waitpid(other, nullptr, 0));
    // Then the service ends: its zombie is seen by the next SIGCHLD check.
    int hold[2];
    ASSERT_EQ(0, pipe(hold));
    pid_t svc = fork();
    if (svc == 0) {
        char b;
        close(hold[1]);
        (void)!read(hold[0], &b, 1);
        _exit(0);
    }
    close(hold[0]);
    zruiSetSvcPid(svc);
    close(hold[1]);
    ASSERT_TRUE(zprog::waitRunDone());
    runner.join();
    EXPECT_EQ(1, zprog::serviceGone());
    // The run ended because of the service, not of the first child.
    EXPECT_TRUE(peer.closedByClient());
    waitpid(svc, nullptr, 0);
    zruiSetSvcPid(0);
}

namespace {

// A stand-in for the service: a child named kyvelsvc (no child of the
// program's in real life, but its end shows the same through a pidfd) that
// ends when `release` is closed.
pid_t standInService(int* release) {
    int ready[2], hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_NAME, "kyvelsvc");
        close(ready[0]);
        close(hold[1]);
        (void)!write(ready[1], "r", 1);
        char b;
        (void)!read(hold[0], &b, 1);
        _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    char b;
    (void)!read(ready[0], &b, 1);
    close(ready[0]);
    *release = hold[1];
    return pid;
}

}  // namespace

// The service ends under a tunnel: the pidfd tells of it; what the service
// had sent is read to the connection's end first, then the run ends with one
// final 7 and one call of the hook. A SIGCHLD before it changes nothing.
TEST_F(ZruiPeer, WatchedServiceEndsTheRunOnceItsConnectionIsRead) {
    int release = -1;
    pid_t svc = standInService(&release);
    ASSERT_GT(svc, 0);
    zruiSetSvcPid(svc);
    ZRUI ui;
    start(ui, nullptr, -1);
    openAndConnect();
    ASSERT_TRUE(peer.send(ZR_MSG_OPCODE_CONTROL_CONNECT_REPLY, okStatus()));
    ASSERT_TRUE(zprog::waitStatus(3));
    close(release);
    // Its end is seen; the run goes on while the connection is open (the
    // log level request that follows reaches the peer).
    ASSERT_TRUE(LogCapture::get().waitFor("kyvelsvc (" + std::to_string(svc) + ") has ended", 30000));
    ASSERT_TRUE(ui.setLogLevel(7));
    ctl::Frame f;
    ASSERT_TRUE(peer.nextOf(ZR_MSG_OPCODE_CONTROL_SET_LOG_LEVEL_REQ, f));
    EXPECT_EQ(0, zprog::serviceGone());
    peer.dropClient();
    ASSERT_TRUE(zprog::waitRunDone());
    runner.join();
    EXPECT_EQ(1, zprog::serviceGone());
    EXPECT_EQ((std::vector<int>{2, 3, 7}), statusList());
    waitpid(svc, nullptr, 0);
    zruiSetSvcPid(0);
}

// svc_pid names no service (a passing child of it that pidof found, gone or
// not named kyvelsvc): not watched, and children ending later are no news.
TEST_F(ZruiPeer, PidOfNoServiceIsNotWatched) {
    struct Case {
        const char* name;
        bool ended;  // the process ended before run; else it runs under another name
    };
    const Case cases[] = {{"ended", true}, {"another program", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int hold[2];
        ASSERT_EQ(0, pipe(hold));
        pid_t p = fork();
        if (p == 0) {
            close(hold[1]);
            char b;
            (void)!read(hold[0], &b, 1);
            _exit(0);
        }
        close(hold[0]);
        if (c.ended) {
            close(hold[1]);
            ASSERT_EQ(p, waitpid(p, nullptr, 0));
        }
        zruiSetSvcPid(p);
        ZRUI ui;
        start(ui, nullptr, -1);
        openAndConnect();
        ASSERT_TRUE(peer.send(ZR_MSG_OPCODE_CONTROL_CONNECT_REPLY, okStatus()));
        ASSERT_TRUE(zprog::waitStatus(3));
        if (!c.ended) {
            close(hold[1]);
            ASSERT_EQ(p, waitpid(p, nullptr, 0));
        }
        // Another child ends: its SIGCHLD is handled, and the loop goes on
        // (the log level request that follows reaches the peer).
        pid_t other = fork();
        if (other == 0) _exit(0);
        ASSERT_EQ(other, waitpid(other, nullptr, 0));
        ASSERT_TRUE(LogCapture::get().waitFor("Got signal 17", 30000));
        ASSERT_TRUE(ui.setLogLevel(7));
        ctl::Frame f;
        ASSERT_TRUE(peer.nextOf(ZR_MSG_OPCODE_CONTROL_SET_LOG_LEVEL_REQ, f));
        EXPECT_EQ(0, zprog::serviceGone());
        EXPECT_FALSE(zprog::waitRunDone(1));
        // Ended by the user as usual.
        ASSERT_EQ(0, kill(getpid(), SIGTERM));
        ASSERT_TRUE(peer.nextOf(ZR_MSG_OPCODE_CONTROL_DISCONNECT_REQ, f));
        ASSERT_TRUE(peer.send(ZR_MSG_OPCODE_CONTROL_DISCONNECT_REPLY, group(203, attr(1, be32s(0)))));
        ASSERT_TRUE(zprog::waitRunDone());
        runner.join();
        EXPECT_EQ(0, zprog::serviceGone());
        EXPECT_EQ(7, statusList().back());
        EXPECT_TRUE(peer.closedByClient());
        peer.dropClient();
        zruiSetSvcPid(0);
    }
}
