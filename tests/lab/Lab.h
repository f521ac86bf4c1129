// Test lab for gtest programs: namespaces built by lab.py (beside this file),
// code run inside them in forked children, and snapshots of the client's host
// state. Usage is described at the top of README.md in this folder.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <ctype.h>
#include <dirent.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/lab/StopChild.h"

#ifndef KYVEL_SOURCE_DIR
#error "KYVEL_SOURCE_DIR must name the source tree (kyvel_tests defines it)"
#endif

// Runs the lambda in the lab's client through the fixture's l() (which
// answers the Lab) and checks its exit code; the lambda's text stays out of
// failure messages.
#define ASSERT_CLIENT_RC(expected, ...)         \
    do {                                        \
        int rc_ = l().runInClient(__VA_ARGS__); \
        ASSERT_EQ(expected, rc_);               \
    } while (0)
#define EXPECT_CLIENT_RC(expected, ...)         \
    do {                                        \
        int rc_ = l().runInClient(__VA_ARGS__); \
        EXPECT_EQ(expected, rc_);               \
    } while (0)

namespace lab {

// Runs argv (argv[0] an absolute path) and collects its standard output.
// Answers the exit code, 128 + signal when killed, or -1 when it could not be
// run or did not end within timeoutSec (it is killed then).
inline int runCapture(const std::vector<std::string>& argv, std::string* out, int timeoutSec,
                      const std::function<void()>& inChild = nullptr) {
    if (argv.empty()) return -1;
    int pfd[2];
    if (pipe2(pfd, O_CLOEXEC) != 0) return -1;
    std::vector<char*> cargv;
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        close(pfd[0]);
        close(pfd[1]);
        return -1;
    }
    if (pid == 0) {
        dup2(pfd[1], 1);
        if (inChild) inChild();
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    close(pfd[1]);
    std::string data;
    time_t deadline = time(nullptr) + timeoutSec;
    bool timedOut = false;
    for (;;) {
        int left = (int)(deadline - time(nullptr));
        if (left <= 0) {
            timedOut = true;
            break;
        }
        struct pollfd p = {pfd[0], POLLIN, 0};
        int r = poll(&p, 1, 200);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        char buf[4096];
        ssize_t n = read(pfd[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buf, (size_t)n);
    }
    close(pfd[0]);
    int status = 0;
    for (;;) {
        pid_t w = waitpid(pid, &status, timedOut ? WNOHANG : 0);
        if (w == pid) break;
        if (w < 0 && errno == EINTR) continue;
        if (w == 0 && timedOut) {
            // Still running past its time: end it.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        if (w < 0) return -1;
    }
    if (out) *out = data;
    if (timedOut) {
        fprintf(stderr, "lab: %s timed out after %d s\n", argv[0].c_str(), timeoutSec);
        return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Run where we are (a lab node): the device through which the kernel sends
// a packet to addr (`ip route get`), or the reason there is none.
inline std::string leavesBy(const char* addr) {
    std::string out;
    if (runCapture({"/sbin/ip", "route", "get", addr}, &out, 30) != 0) return "no route: " + out;
    size_t p = out.find(" dev ");
    if (p == std::string::npos) return out;
    size_t e = out.find(' ', p + 5);
    return out.substr(p + 5, e == std::string::npos ? std::string::npos : e - p - 5);
}

// stopChild, and a failure of the running test when the child had to be killed.
inline bool stopChildOrFail(pid_t pid, const std::string& name, int* closeFd = nullptr, int sig = SIGTERM,
                            int boundSec = kStopBoundSec) {
    Stopped r = stopChild(pid, name, closeFd, sig, boundSec);
    if (r.killed) ADD_FAILURE() << r.said;
    return !r.killed;
}

struct Route {
    std::string dest;  // "10.0.0.0/8", "0.0.0.0/0"
    std::string gw;    // "-" when none
    std::string dev;
    unsigned metric = 0;
};

// One canonical line per item (see README.md): routes, /etc/resolv.conf and
// /etc/hosts byte for byte with their modes, leftover files, ip6tables -S,
// tun devices with MTU and addresses, disable_ipv6 of every device.
struct Snapshot {
    bool ok = false;
    std::vector<std::string> lines;
    // "routeattr" lines: each route with protocol, scope, source and flags.
    // Apart from lines, so that edits of routes are written as before, but
    // compared (and shown) with them.
    std::vector<std::string> attrs;
    std::vector<Route> routes;

    std::vector<std::string> section(const std::string& kind) const {
        std::vector<std::string> r;
        for (const std::string& l : lines)
            if (l.compare(0, kind.size() + 1, kind + " ") == 0) r.push_back(l);
        return r;
    }
    std::vector<Route> findRoutes(const std::string& dest) const {
        std::vector<Route> r;
        for (const Route& x : routes)
            if (x.dest == dest) r.push_back(x);
        return r;
    }
    bool hasRoute(const std::string& dest, const std::string& gw, const std::string& dev,
                  unsigned metric) const {
        for (const Route& x : routes)
            if (x.dest == dest && x.gw == gw && x.dev == dev && x.metric == metric) return true;
        return false;
    }
    // The "file <path> ..." line, or "" when the file is not recorded.
    std::string file(const std::string& path) const {
        for (const std::string& l : section("file"))
            if (l.compare(5, path.size() + 1, path + " ") == 0) return l;
        return "";
    }
    // Lines only in this ("- ") or only in other ("+ "); empty when equal.
    std::string diff(const Snapshot& other) const {
        std::vector<std::string> a = lines, b = other.lines, onlyA, onlyB;
        a.insert(a.end(), attrs.begin(), attrs.end());
        b.insert(b.end(), other.attrs.begin(), other.attrs.end());
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(onlyA));
        std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(onlyB));
        std::string d;
        for (const std::string& l : onlyA) d += "- " + l + "\n";
        for (const std::string& l : onlyB) d += "+ " + l + "\n";
        return d;
    }
    bool operator==(const Snapshot& o) const { return ok && o.ok && diff(o).empty(); }
    std::string text() const {
        std::string t;
        for (const std::string& l : lines) t += l + "\n";
        for (const std::string& l : attrs) t += l + "\n";
        return t;
    }
};

inline Snapshot parseSnapshot(const std::string& text) {
    Snapshot s;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.empty()) continue;
        if (line.compare(0, 10, "routeattr ") == 0) {
            s.attrs.push_back(line);
            continue;
        }
        s.lines.push_back(line);
        if (line.compare(0, 6, "route ") == 0) {
            char dest[64], gw[64], dev[64];
            unsigned metric = 0;
            if (sscanf(line.c_str(), "route %63s via %63s dev %63s metric %u", dest, gw, dev,
                       &metric) == 4) {
                s.routes.push_back(Route{dest, gw, dev, metric});
            }
        }
    }
    s.ok = true;
    return s;
}

// The lab's children (lab.py up, the children of runIn) share the test
// program's own limit, ctest's TIMEOUT (given as KYVEL_TEST_TIMEOUT): each
// gets its own limit or what is left of the program's, less a reserve for
// the teardown, whichever is less. So ctest never cuts a lab test in the
// middle; a child ended for want of time says where it waited, and the
// labs are still removed. Their own limits added up are told at the end.
struct ChildLimits {
    std::atomic<long> used{0};  // children may be started from several threads
    bool inChild = false;       // a child's own children lie within its limit
    long budget = 0;            // the program's limit in seconds, 0 when none
    struct timespec start = {0, 0};
};
inline ChildLimits& childLimits() {
    static ChildLimits c;
    return c;
}
// Taken as the program starts, before any test.
inline const bool kChildLimitsStarted = [] {
    ChildLimits& c = childLimits();
    clock_gettime(CLOCK_MONOTONIC, &c.start);
    const char* t = getenv("KYVEL_TEST_TIMEOUT");
    c.budget = t ? atol(t) : 0;
    return true;
}();
const int kTeardownReserve = 20;

// The limit a child started now gets; *shortened when it is less than its own.
inline int childLimit(int own, bool* shortened = nullptr) {
    ChildLimits& c = childLimits();
    if (shortened) *shortened = false;
    if (c.inChild) return own;
    if (c.used.fetch_add(own) == 0)
        atexit([] {
            ChildLimits& c = childLimits();
            if (!c.inChild)
                fprintf(stderr, "lab: the children's own limits added up to %ld s; the program's was %ld s\n",
                        c.used.load(), c.budget);
        });
    if (c.budget <= 0) return own;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long left = c.budget - kTeardownReserve - (now.tv_sec - c.start.tv_sec);
    if (left >= own) return own;
    if (shortened) *shortened = true;
    return left > 1 ? (int)left : 1;
}

class Lab {
public:
    // lab.py up and down.
    static constexpr int kUpDownLimit = 60;

    struct Options {
        std::vector<std::string> homes;  // further homes to cover (the caller's is by default)
        bool noHome = false;             // leave the caller's home uncovered
        bool usrLocalKyvel = false;      // an empty, writable /usr/local/kyvel in the client
        std::vector<std::string> caFiles;  // PEM files appended to the client's CA bundle
        // Everything run in the client also runs in a PID namespace with its
        // own /proc: it sees and can signal only the lab's processes.
        bool pidNs = false;
        // Test users in the client's /etc (unused ids, a tmpfs home each).
        std::vector<std::string> users;
        // Further folders kept visible and reachable by the test users (the
        // sources, the build and the working folder always are).
        std::vector<std::string> keeps;
    };

    struct User {
        std::string name;
        uid_t uid = 0;
        gid_t gid = 0;
        std::string home;
    };

    // Addresses inside the lab.
    static constexpr const char* kClientLan = "172.16.1.2";
    static constexpr const char* kRouterLan = "172.16.1.1";
    static constexpr const char* kRouterWan = "198.51.100.1";
    static constexpr const char* kGatewayWan = "198.51.100.2";
    static constexpr const char* kGatewayInner = "10.9.0.1";
    static constexpr const char* kInnerHost = "10.9.0.2";

    Lab() {}
    explicit Lab(const Options& o) : m_opts(o) {}
    ~Lab() { down(); }
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    static std::string script() { return std::string(KYVEL_SOURCE_DIR) + "/tests/lab/lab.py"; }
    static bool haveRoot() { return geteuid() == 0; }

    // Builds the lab; it is removed by down(), the destructor, or (should this
    // process die) by the lab's watchdog.
    bool up(std::string* err = nullptr) {
        if (!m_suffix.empty()) return true;
        std::vector<std::string> argv = {"/usr/bin/python3", script(), "up", "--owner",
                                         std::to_string(getpid())};
#ifdef KYVEL_BINARY_DIR
        argv.push_back("--keep");
        argv.push_back(KYVEL_BINARY_DIR);
#endif
        argv.push_back("--keep");
        argv.push_back(KYVEL_SOURCE_DIR);
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) {
            argv.push_back("--keep");
            argv.push_back(cwd);
        }
        for (const std::string& h : m_opts.homes) argv.insert(argv.end(), {"--home", h});
        if (m_opts.noHome) argv.push_back("--no-home");
        if (m_opts.usrLocalKyvel) argv.push_back("--usr-local-kyvel");
        if (m_opts.pidNs) argv.push_back("--pid-ns");
        for (const std::string& c : m_opts.caFiles) argv.insert(argv.end(), {"--ca", c});
        for (const std::string& u : m_opts.users) argv.insert(argv.end(), {"--user", u});
        for (const std::string& k : m_opts.keeps) argv.insert(argv.end(), {"--keep", k});
        std::string out;
        int rc = runCapture(argv, &out, childLimit(kUpDownLimit));
        std::map<std::string, std::string> kv;
        size_t pos = 0;
        while (pos < out.size()) {
            size_t nl = out.find('\n', pos);
            if (nl == std::string::npos) nl = out.size();
            std::string line = out.substr(pos, nl - pos);
            size_t eq = line.find('=');
            if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
            pos = nl + 1;
        }
        if (rc != 0 || kv["LAB_SUFFIX"].empty() || kv["LAB_HOLDER"].empty()) {
            if (err) *err = "lab.py up failed with " + std::to_string(rc);
            if (!kv["LAB_SUFFIX"].empty()) {
                m_suffix = kv["LAB_SUFFIX"];
                down();
            }
            return false;
        }
        m_suffix = kv["LAB_SUFFIX"];
        m_holder = atoi(kv["LAB_HOLDER"].c_str());
        m_pidInit = atoi(kv["LAB_PIDINIT"].c_str());
        if (m_opts.pidNs && m_pidInit <= 0) {
            if (err) *err = "lab.py up gave no PID namespace";
            down();
            return false;
        }
        for (const std::string& name : m_opts.users) {
            std::string key = "LAB_USER_" + name + "_";
            std::transform(key.begin(), key.end(), key.begin(),
                           [](unsigned char c) { return c == '-' ? '_' : (char)toupper(c); });
            User u;
            u.name = name;
            u.uid = (uid_t)atol(kv[key + "UID"].c_str());
            u.gid = (gid_t)atol(kv[key + "GID"].c_str());
            u.home = kv[key + "HOME"];
            m_users[name] = u;
        }
        m_ns["client"] = kv["LAB_NS_CLIENT"];
        m_ns["router"] = kv["LAB_NS_ROUTER"];
        m_ns["gateway"] = kv["LAB_NS_GATEWAY"];
        m_ns["inner"] = kv["LAB_NS_INNER"];
        return true;
    }

    void down() {
        if (m_suffix.empty()) return;
        // Always its full time: the lab must go (its watchdog would remove
        // it too once this program ends).
        runCapture({"/usr/bin/python3", script(), "down", m_suffix}, nullptr, kUpDownLimit);
        m_suffix.clear();
        m_holder = 0;
        m_pidInit = 0;
        m_ns.clear();
        m_users.clear();
    }

    bool isUp() const { return !m_suffix.empty(); }
    const std::string& suffix() const { return m_suffix; }
    std::string nsName(const std::string& node) const {
        auto it = m_ns.find(node);
        return it == m_ns.end() ? std::string() : it->second;
    }
    int holderPid() const { return m_holder; }
    // A test user given in Options::users (uid 0 and no home when unknown).
    User user(const std::string& name) const {
        auto it = m_users.find(name);
        return it == m_users.end() ? User() : it->second;
    }
    // The first process of the PID namespace (its pid outside), or 0.
    int pidInitPid() const { return m_pidInit; }

    // Runs fn in a forked child inside a node's namespaces ("client": its
    // network plus its private mounts). Answers fn's result (non-zero also
    // when a gtest assertion failed in the child), 128 + signal, or -1 when it
    // could not run or did not end within timeoutSec.
    int runIn(const std::string& node, const std::function<int()>& fn, int timeoutSec = 60) {
        if (nsName(node).empty()) return -1;
        fflush(stdout);
        fflush(stderr);
        // The child counts only its own failures, not the ones it inherits.
        bool shortened = false;
        const int limit = childLimit(timeoutSec, &shortened);
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        int partsBefore = test ? test->result()->total_part_count() : 0;
        pid_t pid = fork();
        if (pid < 0) return -1;
        if (pid == 0) {
            childLimits().inChild = true;
            int rc = enter(node) ? fn() : 120;
            if (!test && rc == 0 && ::testing::Test::HasFailure()) rc = 1;
            for (int i = partsBefore; test && rc == 0 && i < test->result()->total_part_count(); i++)
                if (test->result()->GetTestPartResult(i).failed()) rc = 1;
            fflush(stdout);
            fflush(stderr);
            _exit(rc);
        }
        return waitChild(pid, limit, shortened);
    }
    int runInClient(const std::function<int()>& fn, int timeoutSec = 60) {
        return runIn("client", fn, timeoutSec);
    }

    // Runs a program (absolute path) inside a node; output in *out.
    int exec(const std::string& node, const std::vector<std::string>& argv,
             std::string* out = nullptr, int timeoutSec = 30) {
        if (nsName(node).empty()) return -1;
        return runCapture(argv, out, timeoutSec, [this, node]() {
            if (!enter(node)) _exit(120);
        });
    }

    // The client's host state (see Snapshot); ok is false when it could not be read.
    Snapshot snapshot() {
        std::string out;
        if (m_suffix.empty()) return Snapshot();
        // From a child already inside the client, read it directly.
        std::vector<std::string> argv = {"/usr/bin/python3", script(), "snapshot", m_suffix};
        if (m_inClient) argv = {"/usr/bin/python3", script(), "_snap"};
        // A guard only: a long rule listing on a loaded machine takes a while.
        int rc = runCapture(argv, &out, 240);
        if (rc != 0) return Snapshot();
        return parseSnapshot(out);
    }

private:
    // In a child only: joins the node's network namespace (and for the client
    // the holder's mount namespace), then returns to the same folder.
    bool enter(const std::string& node) {
        std::string name = nsName(node);
        if (name.empty()) return false;
        char cwd[4096];
        bool haveCwd = getcwd(cwd, sizeof cwd) != nullptr;
        int nfd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (nfd < 0 || setns(nfd, CLONE_NEWNET) != 0) {
            fprintf(stderr, "lab: cannot enter %s: %s\n", name.c_str(), strerror(errno));
            return false;
        }
        close(nfd);
        if (node == "client") {
            // A private fs context first: joining a mount namespace needs one,
            // and an emulator (qemu-user) keeps threads of its own.
            if (unshare(CLONE_FS) != 0) {
                fprintf(stderr, "lab: unshare(CLONE_FS): %s\n", strerror(errno));
                return false;
            }
            // Opened first: the client's mounts show the namespace's own /proc.
            int pfd = -1;
            if (m_pidInit > 0) {
                pfd = open(("/proc/" + std::to_string(m_pidInit) + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC);
                if (pfd < 0) {
                    fprintf(stderr, "lab: cannot open the PID namespace: %s\n", strerror(errno));
                    return false;
                }
            }
            int mfd = open(("/proc/" + std::to_string(m_holder) + "/ns/mnt").c_str(),
                           O_RDONLY | O_CLOEXEC);
            if (mfd < 0 || setns(mfd, CLONE_NEWNS) != 0) {
                fprintf(stderr, "lab: cannot enter the client's mounts: %s\n", strerror(errno));
                return false;
            }
            close(mfd);
            if (pfd >= 0 && !enterPidNs(pfd)) return false;
            m_inClient = true;
            if (haveCwd && chdir(cwd) != 0 && chdir("/") != 0) return false;
        }
        return true;
    }

    // Only children enter a PID namespace: this process forks once more and
    // stays behind to pass on the child's end; the child goes on.
    static bool enterPidNs(int pfd) {
        if (setns(pfd, CLONE_NEWPID) != 0) {
            fprintf(stderr, "lab: cannot enter the PID namespace: %s\n", strerror(errno));
            close(pfd);
            return false;
        }
        close(pfd);
        pid_t pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            // Ends with the process that waits for it.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            return true;
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0)
            if (errno != EINTR) _exit(120);
        fflush(stdout);
        fflush(stderr);
        if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
        _exit(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 120);
    }

    static int waitChild(pid_t pid, int timeoutSec, bool shortened) {
        int status = 0;
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            pid_t w = waitpid(pid, &status, WNOHANG);
            if (w == pid) break;
            if (w < 0 && errno != EINTR) return -1;
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec - start.tv_sec >= timeoutSec) {
                std::string tree = describeTree(pid);
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                fprintf(stderr, "lab: child timed out after %d s%s; its processes then:\n%s", timeoutSec,
                        shortened ? ", all that was left of the test program's own limit (// TIMEOUT:)" : "",
                        tree.c_str());
                return -1;
            }
            usleep(5000);
        }
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return -1;
    }

    Options m_opts;
    std::string m_suffix;
    int m_holder = 0;
    int m_pidInit = 0;
    bool m_inClient = false;  // set in a child that joined the client
    std::map<std::string, std::string> m_ns;
    std::map<std::string, User> m_users;
};

// A lab shared by a test suite (built in SetUpTestSuite): nullptr without
// root or when it could not be built; the tests then skip or fail.
inline Lab* upSuiteLab(const Lab::Options& o = Lab::Options()) {
    if (!Lab::haveRoot()) return nullptr;
    Lab* l = new Lab(o);
    if (!l->up()) {
        delete l;
        l = nullptr;
    }
    return l;
}

}  // namespace lab

// Skips the test when the lab cannot be built for lack of root; fails otherwise.
#define LAB_UP_OR_SKIP(labObj)                                              \
    do {                                                                    \
        if (!lab::Lab::haveRoot()) GTEST_SKIP() << "the lab needs root";    \
        std::string labErr_;                                                \
        ASSERT_TRUE((labObj).up(&labErr_)) << labErr_;                      \
    } while (0)
