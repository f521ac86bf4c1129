// The control port's listener on the loopback address: one client at a time,
// peers checked by the owner of their socket, listener errors, and the
// client's check of the listener's owner. Needs root (other users' sockets).
// TIMEOUT: 120
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>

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

}  // namespace
