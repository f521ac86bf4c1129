// Shared pieces of the route tests: a fresh lab per test with before/after
// comparison, and inside the client a real tun device, an event loop and a
// route table manager whose session records how it was ended.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <memory>

#include "tests/lab/Lab.h"
#include "tests/qszrsvc/ZrTestLog.h"
#include "xplatform/qszrsvc/QSSysClientCmd.h"
#include "xplatform/qszrsvc/RouteMonitorBase.h"

namespace zrtest {

inline uint32_t A(const char* dotted) { return inet_addr(dotted); }
inline uint32_t M(int len) { return len ? htonl(0xFFFFFFFFu << (32 - len)) : 0; }

const char* const kTunAddr = "10.200.0.5";

// Runs a program inside the client (we are there already) without a shell.
inline int run(const std::vector<std::string>& argv) {
    QSSysClientCmd cmd(argv[0].c_str());
    for (size_t i = 1; i < argv.size(); ++i) cmd.appendArg(argv[i]);
    cmd.setOutput("/dev/null", QSSysClientCmd::SC_TRUNCATE, QSSysClientCmd::SC_STDBOTH);
    return cmd.executeAndWait(QSSysClientCmd::kEmulateSystemBehavior);
}

inline int ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/sbin/ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

// What the monitor did to its session.
struct FakeSession {
    std::vector<uint32_t> reasons;
    RouteMonitorBase* rmon = nullptr;
    int pathMoves = 0;        // the monitor's word that the way to the server moved
    bool reconnects = true;   // what the session answers to it
};

inline bool fakeDisconnect(IpsecSession* s, uint32_t reason) {
    FakeSession* f = reinterpret_cast<FakeSession*>(s);
    f->reasons.push_back(reason);
    if (f->rmon) f->rmon->stop();  // as the session's disconnect does
    return true;
}

inline bool fakePathMoved(IpsecSession* s, bool moved) {
    FakeSession* f = reinterpret_cast<FakeSession*>(s);
    if (!moved) return false;
    f->pathMoves++;
    return f->reconnects;
}

// Inside the client: tun0 (10.200.0.5/32, held open so that it is up), an
// event loop, and a manager for the lab's gateway as server.
struct Scene {
    QsIoDispatcher loop;
    int tunFd = -1;
    FakeSession session;
    std::unique_ptr<RouteMonitorBase> rm;

    bool setUp() {
        installTestLog();
        tunFd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (tunFd < 0) return false;
        struct ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        strncpy(ifr.ifr_name, "tun0", IFNAMSIZ - 1);
        if (ioctl(tunFd, TUNSETIFF, &ifr) != 0) return false;
        if (ip({"addr", "add", std::string(kTunAddr) + "/32", "dev", "tun0"}) != 0) return false;
        if (ip({"link", "set", "tun0", "up"}) != 0) return false;
        newManager();
        return true;
    }
    void newManager() {
        rm.reset(new RouteMonitorBase(reinterpret_cast<IpsecSession*>(&session), fakeDisconnect));
        session.rmon = rm.get();
    }
    // The next case of a table: a new manager, its session's record cleared.
    RouteMonitorBase& nextCase() {
        newManager();
        session.reasons.clear();
        session.pathMoves = 0;
        return *rm;
    }
    ~Scene() {
        rm.reset();
        if (tunFd >= 0) close(tunFd);
    }
    // Runs the loop until done() or seconds have passed; answers the look
    // that ended the wait (a second look may see a later state).
    bool runUntil(const std::function<bool()>& done, int seconds) {
        time_t end = time(nullptr) + seconds;
        for (;;) {
            if (done()) return true;
            if (time(nullptr) >= end) return false;
            loop.dispatchEvent();
        }
    }
};

// One lab per test; the client's state after the test must equal the one before.
class RouteLabTest : public ::testing::Test {
protected:
    void SetUp() override {
        LAB_UP_OR_SKIP(m_lab);
        m_before = m_lab.snapshot();
        ASSERT_TRUE(m_before.ok);
    }
    void TearDown() override {
        if (!m_lab.isUp() || IsSkipped()) return;
        lab::Snapshot after = m_lab.snapshot();
        EXPECT_TRUE(m_before == after) << m_before.diff(after);
    }
    // Runs fn inside the client with a Scene set up. The limit only guards
    // against a hang: a table of cases on a busy machine takes minutes.
    int inScene(const std::function<void(Scene&)>& fn, int timeoutSec = 240) {
        return m_lab.runInClient(
            [&] {
                Scene s;
                if (!s.setUp()) {
                    ADD_FAILURE() << "tun0 could not be set up";
                    return 2;
                }
                fn(s);
                return 0;
            },
            timeoutSec);
    }

    lab::Lab m_lab;
    lab::Snapshot m_before;
};

}  // namespace zrtest
