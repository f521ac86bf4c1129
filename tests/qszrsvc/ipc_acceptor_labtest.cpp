// The control port's listener on the loopback address: one client at a time,
// peers checked by the owner of their socket, listener errors, and the
// client's check of the listener's owner. Needs root (other users' sockets).
// TIMEOUT: 240
#include <dirent.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/tcp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "tests/lab/Lab.h"
#include "tests/qszrsvc/ControlTestKit.h"
#include "tests/qszrsvc/ZrTestLog.h"
#include "xplatform/qszrsvc/IpcAcceptor.h"
#include "xplatform/qszrsvc/IpsecSession.h"

using namespace ctl;

namespace {

const uid_t kNobody = 65534;

int tcpConnect(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(s);
        return -1;
    }
    return s;
}

int openFds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n - 1;
}


// Drops to a user for good (a forked client or squatter).
bool becomeUser(uid_t uid, gid_t gid) {
    return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
}

uint16_t localPort(int s) {
    sockaddr_in sa;
    socklen_t len = sizeof(sa);
    memset(&sa, 0, sizeof(sa));
    getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// Reads one frame header; its command, or 0 when the stream ended first.
uint32_t readHeader(int s, uint32_t* src = nullptr, uint32_t* len = nullptr) {
    unsigned char h[20];
    size_t got = 0;
    while (got < sizeof(h)) {
        ssize_t n = read(s, h + got, sizeof(h) - got);
        if (n <= 0) return 0;
        got += size_t(n);
    }
    uint32_t cmd, l;
    memcpy(&cmd, h + 4, 4);
    if (src) memcpy(src, h + 8, 4);
    memcpy(&l, h + 16, 4);
    if (len) *len = ntohl(l);
    return ntohl(cmd);
}

// A client process of a user: connects, writes bytes and then closes at once
// or waits for the service's first frame (exit 0 when it is `want`, 2 when
// the connection ends first). Its local port comes back in *port.
pid_t startClient(const lab::Lab::User& u, uint16_t to, const std::string& bytes, bool hold, uint32_t want,
                  uint16_t* port) {
    int p[2];
    if (pipe(p) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        if (!becomeUser(u.uid, u.gid)) _exit(10);
        int s = tcpConnect(to);
        if (s < 0) _exit(11);
        uint16_t mine = localPort(s);
        if (write(s, bytes.data(), bytes.size()) != ssize_t(bytes.size())) _exit(12);
        if (!hold) close(s);
        (void)!write(p[1], &mine, sizeof(mine));
        if (!hold) _exit(0);
        uint32_t cmd = readHeader(s);
        _exit(cmd == 0 ? 2 : cmd == want ? 0 : 3);
    }
    close(p[1]);
    if (read(p[0], port, sizeof(*port)) != ssize_t(sizeof(*port))) *port = 0;
    close(p[0]);
    return pid;
}

// The kernel's line for a loopback TCP socket of this namespace by its
// local port: state, uid and inode.
bool tcpEntry(uint16_t local, unsigned* state, unsigned long* uid, unsigned long* inode) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, la, ra, st, queues, timer, retr;
        unsigned long u, timeout, ino;
        if (!(f >> sl >> la >> ra >> st >> queues >> timer >> retr >> u >> timeout >> ino)) continue;
        if (std::stoul(la.substr(la.find(':') + 1), nullptr, 16) != local) continue;
        *state = unsigned(std::stoul(st, nullptr, 16));
        *uid = u;
        *inode = ino;
        return true;
    }
    return false;
}

class IpcAcceptorLab : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        zrtest::installTestLog();
    }
    void TearDown() override {
        IpsecSession::disconnectAll();
        loop.until([] { return IpsecSession::sessionCount() == 0; }, 5000);
    }
    // OPEN on a raw client; true when OPEN_REPLY came.
    bool served(int fd) {
        RawPeer p(dup(fd), loop);
        Frame f;
        return p.write(frame(ZR_MSG_OPCODE_CONTROL_OPEN_REQ, 1, 0)) && p.next(f, 5000) &&
               f.cmd == ZR_MSG_OPCODE_CONTROL_OPEN_REPLY;
    }
    Loop loop;
};

TEST_F(IpcAcceptorLab, OneClientAtATimeAndOnlyRootOrTheRealUser) {
    IpcAcceptor acc(0);
    ASSERT_TRUE(acc.init());
    ASSERT_EQ(&acc, g_ipc_acceptor);
    uint16_t port = acc.boundPort();
    ASSERT_NE(0, port);

    // A client of another user: closed before any byte is sent.
    pid_t child = fork();
    if (child == 0) {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(10);
        int s = tcpConnect(port);
        if (s < 0) _exit(11);
        std::string open = frame(ZR_MSG_OPCODE_CONTROL_OPEN_REQ, 1, 0);
        (void)!write(s, open.data(), open.size());
        char b;
        pollfd pf = {s, POLLIN, 0};
        if (poll(&pf, 1, 10000) != 1) _exit(12);
        ssize_t r = read(s, &b, 1);
        // The end, no reply (a reset when our request was still unread).
        _exit(r == 0 || (r < 0 && errno == ECONNRESET) ? 0 : 13);
    }
    ASSERT_TRUE(loop.until([&] {
        int st;
        return waitpid(child, &st, WNOHANG) == child && ((child = -WEXITSTATUS(st)), true);
    }));
    EXPECT_EQ(0, -child);
    EXPECT_GE(zrtest::countLog("refusing an IPC client whose socket belongs to uid 65534"), 1);
    EXPECT_EQ(0, IpsecSession::sessionCount());
    EXPECT_FALSE(acc.isConnected());

    // Root's client is served; a second one meanwhile is closed at once.
    int a = tcpConnect(port);
    ASSERT_GE(a, 0);
    ASSERT_TRUE(served(a));
    int b = tcpConnect(port);
    ASSERT_GE(b, 0);
    RawPeer pb(b, loop);
    EXPECT_TRUE(pb.closedByPeer(5000));
    EXPECT_GE(zrtest::countLog("ignoring new IPC request"), 1);
    // Only the accepted connection gives the slot back, not any other one that ends.
    { IpcConnection unrelated; }
    EXPECT_TRUE(acc.isConnected());
    // The first is undisturbed; when it leaves the next client is served.
    RawPeer pa(dup(a), loop);
    Frame f;
    ASSERT_TRUE(pa.write(frame(ZR_MSG_OPCODE_CONTROL_OPEN_REQ, 2, 0)));
    ASSERT_TRUE(pa.next(f));
    close(a);
    pa.closeNow();
    ASSERT_TRUE(loop.until([&] { return !acc.isConnected(); }));
    int c = tcpConnect(port);
    ASSERT_GE(c, 0);
    EXPECT_TRUE(served(c));
    close(c);
    ASSERT_TRUE(loop.until([&] { return !acc.isConnected(); }));
}

TEST_F(IpcAcceptorLab, ListenerErrorsAndCloseOnExec) {
    IpcAcceptor first(0);
    ASSERT_TRUE(first.init());
    // A second listener in the process is refused.
    IpcAcceptor second(0);
    EXPECT_FALSE(second.init());
    EXPECT_EQ(1, zrtest::countLog("g_ipc_acceptor alread exists"));
    // Every descriptor of the listener and its connections is close-on-exec.
    int a = tcpConnect(first.boundPort());
    ASSERT_TRUE(served(a));
    DIR* d = opendir("/proc/self/fd");
    int sockets = 0;
    while (dirent* e = readdir(d)) {
        int fd = atoi(e->d_name);
        char link[64] = "";
        std::string p = std::string("/proc/self/fd/") + e->d_name;
        if (e->d_name[0] == '.' || readlink(p.c_str(), link, sizeof(link) - 1) <= 0) continue;
        if (strncmp(link, "socket:", 7) != 0 || fd == a) continue;
        sockets++;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    }
    closedir(d);
    EXPECT_GE(sockets, 2);
    close(a);

    // A port that is taken: the listener fails, and the host exits non-zero.
    std::string port = std::to_string(first.boundPort());
    std::string out;
    int rc = lab::runCapture({KYVEL_BINARY_DIR "/tests/qszrsvc/qszrsvc_host", "--port", port}, &out, 30);
    EXPECT_EQ(1, rc);
    EXPECT_EQ(std::string::npos, out.find("PORT"));
}

TEST_F(IpcAcceptorLab, AcceptErrorKeepsTheListener) {
    IpcAcceptor acc(0);
    ASSERT_TRUE(acc.init());
    rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    int a = tcpConnect(acc.boundPort());
    ASSERT_GE(a, 0);
    // No descriptor left for accept: it fails, the listener stays.
    int lowest = dup(0);  // the descriptor accept would get next
    close(lowest);
    rlimit low = saved;
    low.rlim_cur = rlim_t(lowest);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    ASSERT_TRUE(loop.until([] { return zrtest::countLog("accept failed with errno 24") >= 1; }));
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    EXPECT_TRUE(served(a));
    close(a);
}

TEST_F(IpcAcceptorLab, ClientConnectsOnlyToRootsListener) {
    // A listener of another user on the loopback address.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(10);
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa;
        memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sa);
        if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(s, 4) != 0 ||
            getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            _exit(11);
        uint16_t p = ntohs(sa.sin_port);
        (void)!write(ready[1], &p, sizeof(p));
        pause();
        _exit(0);
    }
    close(ready[1]);
    uint16_t port = 0;
    ASSERT_EQ(ssize_t(sizeof(port)), read(ready[0], &port, sizeof(port)));
    close(ready[0]);
    int before = openFds();
    {
        IpcConnection c;
        EXPECT_EQ(-1, c.connect(port));
        EXPECT_EQ(EACCES, c.getError());
        EXPECT_FALSE(c.isConnected());
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // A port nobody listens on: refused, and no descriptor is left open.
    {
        IpcConnection c;
        EXPECT_EQ(-1, c.connect(port));
        EXPECT_EQ(ECONNREFUSED, c.getError());
    }
    EXPECT_EQ(before, openFds());
}


// listen() fails with EACCES in this process, on either ABI the build runs on.
bool failListen() {
    sock_filter f[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 50, 7, 6),  // listen
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 363, 4, 0),  // listen
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 102, 0, 2),  // socketcall
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 4, 1, 0),  // SYS_LISTEN
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
    };
    sock_fprog prog = {static_cast<unsigned short>(sizeof(f) / sizeof(f[0])), f};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST_F(IpcAcceptorLab, ListenFailureIsReported) {
    pid_t child = fork();
    if (child == 0) {
        if (!failListen()) _exit(77);
        IpcAcceptor acc(0);
        bool ok = !acc.init() && acc.getError() == EACCES && g_ipc_acceptor == nullptr &&
                  zrtest::countLog("listen failed with error 13") == 1;
        _exit(ok ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(child, waitpid(child, &st, 0));
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "no seccomp filter here";
    EXPECT_EQ(0, WEXITSTATUS(st));
}

// The service run by a desktop user (real uid alice, effective root), its
// clients, and a squatter, in the lab's client namespace with its test users.
class IpcPeerLab : public IpcAcceptorLab {
protected:
    static void SetUpTestSuite() {
        lab::Lab::Options o;
        o.users = {"alice", "bob"};
        s_lab = lab::upSuiteLab(o);
    }
    static void TearDownTestSuite() {
        delete s_lab;
        s_lab = nullptr;
    }
    void SetUp() override {
        IpcAcceptorLab::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(s_lab) << "the lab did not come up";
    }
    // Run in the lab's client; 0 unless the set-up failed (assertions report the rest).
    int servesOnlyLiveOwners();
    int refusesSquatter();
    static lab::Lab* s_lab;
};
lab::Lab* IpcPeerLab::s_lab = nullptr;

TEST_F(IpcPeerLab, OnlyLiveSocketsOfRootOrTheRealUserAreServed) {
    ASSERT_NE(0u, s_lab->user("alice").uid);
    ASSERT_NE(0u, s_lab->user("bob").uid);
    EXPECT_EQ(0, s_lab->runInClient([&] { return servesOnlyLiveOwners(); }));
}

int IpcPeerLab::servesOnlyLiveOwners() {
    lab::Lab::User alice = s_lab->user("alice"), bob = s_lab->user("bob"), root;
    {
        if (setresgid(alice.gid, 0, 0) != 0 || setresuid(alice.uid, 0, 0) != 0) return 10;
        IpcAcceptor acc(0);
        EXPECT_TRUE(acc.init());
        struct Case {
            const char* name;
            const lab::Lab::User* user;
            bool hold;         // the client keeps its socket open
            int exitCode;      // 0: OPEN_REPLY came; 2: the connection ended without a frame
            const char* logged;  // the acceptor's refusal
        };
        const Case cases[] = {
            {"another user's client, closed before the accept", &bob, false, 0,
             "refusing an IPC client whose socket no process holds"},
            {"another user's client, still open", &bob, true, 2,
             "refusing an IPC client whose socket belongs to uid"},
            {"the real user", &alice, true, 0, nullptr},
            {"root", &root, true, 0, nullptr},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            int opened = zrtest::countLog("client opening connection to service");
            int refused = c.logged ? zrtest::countLog(c.logged) : 0;
            uint16_t port = 0;
            pid_t pid = startClient(*c.user, acc.boundPort(), frame(ZR_MSG_OPCODE_CONTROL_OPEN_REQ, 1, 0), c.hold,
                                    ZR_MSG_OPCODE_CONTROL_OPEN_REPLY, &port);
            EXPECT_GT(pid, 0);
            EXPECT_NE(0, port);
            if (!c.hold) {
                // The service accepts only once the client's end is a socket no
                // process holds (TIME_WAIT), which the kernel reports as root's.
                unsigned state = 0;
                unsigned long uid = 1, inode = 1;
                long end = nowMs() + 10000;
                while (!(tcpEntry(port, &state, &uid, &inode) && inode == 0 && uid == 0 &&
                         (state == TCP_FIN_WAIT2 || state == TCP_TIME_WAIT)) &&
                       nowMs() < end)
                    usleep(10000);
                EXPECT_EQ(0ul, inode);
                EXPECT_EQ(0ul, uid);
            }
            int st = -1;
            EXPECT_TRUE(loop.until([&] { return waitpid(pid, &st, WNOHANG) == pid; }));
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == c.exitCode) << "status " << st;
            if (c.logged) {
                EXPECT_TRUE(loop.until([&] { return zrtest::countLog(c.logged) > refused; })) << zrtest::dumpLog();
                EXPECT_EQ(opened, zrtest::countLog("client opening connection to service"));
            } else {
                EXPECT_EQ(opened + 1, zrtest::countLog("client opening connection to service"));
            }
            // The session of a served client ends with its connection.
            EXPECT_TRUE(loop.until([&] { return !acc.isConnected() && IpsecSession::sessionCount() == 0; }));
        }
    }
    return 0;
}

TEST_F(IpcPeerLab, CookieGoesOnlyToRootsSocket) {
    EXPECT_EQ(0, s_lab->runInClient([&] { return refusesSquatter(); }));
}

int IpcPeerLab::refusesSquatter() {
    lab::Lab::User bob = s_lab->user("bob");
    {
        // A listener root made, held and served by another user's process that
        // accepts only after the client has connected: until then the kernel
        // reports the waiting socket as root's.
        int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa;
        memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(l, 4) != 0) return 10;
        uint16_t port = localPort(l);
        int go[2];
        if (pipe(go) != 0) return 11;
        pid_t squatter = fork();
        if (squatter == 0) {
            close(go[1]);
            char b;
            if (!becomeUser(bob.uid, bob.gid) || read(go[0], &b, 1) != 1) _exit(10);
            int c = accept(l, nullptr, nullptr);
            uint32_t src = 0, len = 0;
            if (c < 0 || readHeader(c, &src, &len) != ZR_MSG_OPCODE_CONTROL_OPEN_REQ || len != 0) _exit(11);
            uint32_t handle = 1;
            std::string reply = frame(ZR_MSG_OPCODE_CONTROL_OPEN_REPLY, 7, src,
                                      ctl::group(200, attr(1, be32s(0))) +
                                          ctl::group(202, attr(1, std::string(reinterpret_cast<char*>(&handle), 4))));
            if (write(c, reply.data(), reply.size()) != ssize_t(reply.size())) _exit(12);
            // Every frame until the client's end: CONNECT must not be among them.
            for (;;) {
                uint32_t cmd = readHeader(c, nullptr, &len);
                if (cmd == 0) _exit(0);
                if (cmd == ZR_MSG_OPCODE_CONTROL_CONNECT_REQ) _exit(3);
                std::string body(len, '\0');
                for (size_t got = 0; got < len;) {
                    ssize_t n = read(c, &body[got], len - got);
                    if (n <= 0) _exit(0);
                    got += size_t(n);
                }
            }
        }
        close(l);
        close(go[0]);
        bool gone = false;
        WatchedConnection* conn = new WatchedConnection(&gone);
        EXPECT_GE(conn->connect(port), 0);
        EXPECT_EQ(1, write(go[1], "g", 1));
        RecordingUi ui;
        EXPECT_TRUE(conn->registerIo() && ui.setConnection(conn));
        EXPECT_EQ(ZR_SUCCESS, ui.open());
        EXPECT_TRUE(loop.until([&] { return ui.count("open") == 1; }));
        TLVMessage m;
        m.addGroup(ZR_ATTR_GROUP_CONTROL_CONNECT);
        m.addString(ZR_ATTR_CONNECT_REQ_OXA_NAME, "gw.example.test");
        m.addString(ZR_ATTR_CONNECT_REQ_COOKIE, "QSID=secret");
        EXPECT_EQ(ZR_FAILURE, ui.connect(m));
        EXPECT_GE(zrtest::countLog("the service's socket is not root's (owner " + std::to_string(bob.uid)), 1);
        // The squatter reads to the end of the stream, so a CONNECT would have been seen.
        if (!gone) conn->disconnect();
        int st = -1;
        EXPECT_EQ(squatter, waitpid(squatter, &st, 0));
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    }
    return 0;
}

}  // namespace
