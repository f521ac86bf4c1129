// The lab itself: isolation from the host, persistence of the client's mounts
// across children, snapshots, and removal (also when its owner is killed).
// TIMEOUT: 1200
#include "tests/lab/Lab.h"
#include "tests/lab/TestFiles.h"

#include <gtest/gtest-spi.h>

#include <dirent.h>
#include <grp.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using testfiles::exists;
using testfiles::readFile;
using testfiles::writeFile;

// What the host looks like from this (the test's own) namespace.
struct HostView {
    std::string routes, resolv, hosts;
    static HostView take() {
        return HostView{readFile("/proc/net/route"), readFile("/etc/resolv.conf"),
                        readFile("/etc/hosts")};
    }
    bool operator==(const HostView& o) const {
        return routes == o.routes && resolv == o.resolv && hosts == o.hosts;
    }
};

TEST(Lab, ClientChangesStayInsideAndShowInSnapshots) {
    HostView hostBefore = HostView::take();
    lab::Lab l;
    LAB_UP_OR_SKIP(l);
    lab::Snapshot before = l.snapshot();
    ASSERT_TRUE(before.ok);
    EXPECT_TRUE(before.hasRoute("0.0.0.0/0", lab::Lab::kRouterLan, "eth0", 0)) << before.text();
    EXPECT_TRUE(before.hasRoute("172.16.1.0/24", "-", "eth0", 0)) << before.text();
    EXPECT_EQ("file /etc/resolv.conf mode 0644 \"# lab resolver\\nnameserver 172.16.1.1\\n\"",
              before.file("/etc/resolv.conf"));
    EXPECT_FALSE(before.file("/etc/hosts").empty());
    EXPECT_FALSE(before.section("ip6tables").empty());
    EXPECT_TRUE(before.section("tun").empty());
    EXPECT_EQ(std::vector<std::string>{"route6 fe80::/64 via - dev eth0 metric 256"}, before.section("route6"));

    // Changes made by one child are seen by the next (one mount namespace).
    ASSERT_EQ(0, l.runInClient([] {
        std::ofstream("/etc/hosts", std::ios::app) << "10.9.0.2\tinner\n";
        EXPECT_EQ(0, chmod("/etc/hosts", 0600));
        std::ofstream("/tmp/lab-marker") << "x";
        return 0;
    }));
    ASSERT_EQ(0, l.exec("client", {"/sbin/ip", "route", "add", "10.77.0.0/16", "via",
                                   lab::Lab::kRouterLan, "metric", "7"}));
    ASSERT_EQ(0, l.exec("client", {"/sbin/ip", "-6", "route", "add", "fd00:77::/64", "dev", "eth0", "metric", "7"}));
    ASSERT_EQ(0, l.exec("client", {"/sbin/ip", "tuntap", "add", "dev", "labtun0", "mode", "tun"}));
    ASSERT_EQ(0, l.exec("client", {"/sbin/ip", "addr", "add", "10.200.0.5/32", "dev", "labtun0"}));
    ASSERT_EQ(0, l.exec("client", {"/sbin/ip", "link", "set", "labtun0", "mtu", "1400", "up"}));
    ASSERT_EQ(0, l.exec("client", {"/sbin/sysctl", "-qw", "net.ipv6.conf.labtun0.disable_ipv6=1"}));
    ASSERT_EQ(0, l.exec("client", {"/sbin/ip6tables", "-A", "OUTPUT", "-o", "labtun0", "-j", "DROP"}));
    EXPECT_EQ(0, l.runInClient([] { return exists("/tmp/lab-marker") ? 0 : 3; }));

    lab::Snapshot during = l.snapshot();
    ASSERT_TRUE(during.ok);
    EXPECT_TRUE(during.hasRoute("10.77.0.0/16", lab::Lab::kRouterLan, "eth0", 7)) << during.text();
    EXPECT_NE(std::string::npos, during.file("/etc/hosts").find("mode 0600"));
    EXPECT_NE(std::string::npos, during.file("/etc/hosts").find("inner"));
    ASSERT_EQ(1u, during.section("tun").size());
    EXPECT_EQ("tun labtun0 mtu 1400 up addr 10.200.0.5/32", during.section("tun")[0]);
    EXPECT_NE(std::string::npos, during.text().find("ipv6 labtun0 disable_ipv6 1"));
    EXPECT_NE(std::string::npos, during.text().find("ip6tables -A OUTPUT -o labtun0 -j DROP"));
    EXPECT_FALSE(before == during);
    std::string d = before.diff(during);
    EXPECT_NE(std::string::npos, d.find("+ route 10.77.0.0/16")) << d;
    EXPECT_NE(std::string::npos, d.find("+ route6 fd00:77::/64 via - dev eth0 metric 7")) << d;

    // Nothing of it reached the host.
    EXPECT_TRUE(hostBefore == HostView::take());
    EXPECT_FALSE(exists("/tmp/lab-marker"));

    std::string client = l.nsName("client");
    ASSERT_TRUE(exists("/run/netns/" + client));
    l.down();
    EXPECT_FALSE(exists("/run/netns/" + client));
    EXPECT_TRUE(hostBefore == HostView::take());
}

TEST(Lab, ClientReachesTheGatewayButNotTheInnerNetwork) {
    lab::Lab l;
    LAB_UP_OR_SKIP(l);
    std::string out;
    // Client -> router -> gateway, and the gateway -> inner host.
    EXPECT_EQ(0, l.exec("client", {"/bin/ping", "-c", "1", "-W", "5", lab::Lab::kGatewayWan}, &out))
        << out;
    EXPECT_EQ(0, l.exec("gateway", {"/bin/ping", "-c", "1", "-W", "5", lab::Lab::kInnerHost}, &out))
        << out;
    // Only a tunnel through the gateway leads from the client to the inner network.
    EXPECT_NE(0, l.exec("client", {"/bin/ping", "-c", "1", "-W", "1", lab::Lab::kInnerHost}, &out));
}

TEST(Lab, ChildResultsFailuresAndTimeouts) {
    lab::Lab l;
    LAB_UP_OR_SKIP(l);
    EXPECT_EQ(7, l.runInClient([] { return 7; }));
    EXPECT_EQ(128 + SIGABRT, l.runInClient([] {
        abort();
        return 0;
    }));
    EXPECT_EQ(-1, l.runInClient(
                      [] {
                          sleep(30);
                          return 0;
                      },
                      1));
    // The gateway node is not the client: no private /etc there.
    std::string out;
    EXPECT_EQ(0, l.exec("gateway", {"/sbin/ip", "-4", "-o", "addr", "show", "dev", "eth0"}, &out));
    EXPECT_NE(std::string::npos, out.find(lab::Lab::kGatewayWan)) << out;
    EXPECT_EQ(-1, l.exec("nowhere", {"/bin/true"}));
}

// A test tool's child started with its standard input on a pipe (the write
// end in *in) and SIGTERM ignored when asked; answers once it runs argv.
pid_t startTool(const std::vector<const char*>& argv, bool ignoreTerm, int* in) {
    int p[2], execd[2];
    if (pipe2(p, O_CLOEXEC) != 0 || pipe2(execd, O_CLOEXEC) != 0) return -1;
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[0], 0);
        signal(SIGTERM, ignoreTerm ? SIG_IGN : SIG_DFL);
        std::vector<char*> a;
        for (const char* x : argv) a.push_back(const_cast<char*>(x));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    close(p[0]);
    close(execd[1]);
    char c;
    while (read(execd[0], &c, 1) < 0 && errno == EINTR) {
    }
    close(execd[0]);
    *in = p[1];
    return pid;
}

// Stopping a child closes what it waits on, then signals it, and ends one
// that ignores both at the bound with SIGKILL, saying so and where it waited.
TEST(Lab, StoppingAChildIsBounded) {
    struct Case {
        const char* what;
        std::vector<const char*> argv;
        bool ignoreTerm, killed;
        int endedBy;  // the signal that ended it, 0 for an exit
    } cases[] = {
        {"ends at the end of its input, SIGTERM ignored", {"/bin/cat"}, true, false, 0},
        {"ends on SIGTERM", {"/bin/sleep", "1000"}, false, false, SIGTERM},
        {"ignores SIGTERM and its input", {"/bin/sleep", "1000"}, true, true, SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int in = -1;
        pid_t pid = startTool(c.argv, c.ignoreTerm, &in);
        ASSERT_GT(pid, 0);
        lab::Stopped r = lab::stopChild(pid, "the tool", &in, SIGTERM, 3);
        EXPECT_EQ(-1, in) << "its input is closed";
        EXPECT_EQ(c.killed, r.killed) << r.said;
        EXPECT_EQ(ECHILD, (waitpid(pid, nullptr, WNOHANG), errno)) << "it is reaped";
        if (c.endedBy) {
            EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == c.endedBy) << r.status;
        } else {
            EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
        }
        if (c.killed) {
            EXPECT_NE(std::string::npos, r.said.find("the tool (pid " + std::to_string(pid) +
                                                     ") did not end within 3 s of Terminated; killed"))
                << r.said;
            EXPECT_NE(std::string::npos, r.said.find("(sleep)")) << "where it waited: " << r.said;
        } else {
            EXPECT_EQ("", r.said);
        }
    }
    // The test that stops it fails, in these words.
    int in = -1;
    pid_t pid = startTool({"/bin/sleep", "1000"}, true, &in);
    ASSERT_GT(pid, 0);
    bool stopped = true;
    EXPECT_NONFATAL_FAILURE(stopped = lab::stopChildOrFail(pid, "the hanging tool", &in, SIGTERM, 1),
                            "the hanging tool (pid " + std::to_string(pid) + ") did not end within 1 s");
    EXPECT_FALSE(stopped);
}

TEST(Lab, RemovedWhenItsOwnerIsKilled) {
    if (!lab::Lab::haveRoot()) GTEST_SKIP() << "the lab needs root";
    int pfd[2];
    ASSERT_EQ(0, pipe(pfd));
    pid_t owner = fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        close(pfd[0]);
        lab::Lab* l = new lab::Lab;  // never destroyed: the owner dies hard
        std::string s = l->up() ? l->nsName("client") : "";
        s += "\n";
        if (write(pfd[1], s.data(), s.size()) < 0) _exit(2);
        pause();
        _exit(0);
    }
    close(pfd[1]);
    char buf[128] = {0};
    ssize_t n = read(pfd[0], buf, sizeof buf - 1);
    close(pfd[0]);
    ASSERT_GT(n, 1);
    std::string client(buf, (size_t)n - 1);
    ASSERT_TRUE(exists("/run/netns/" + client));
    kill(owner, SIGKILL);
    waitpid(owner, nullptr, 0);
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = !exists("/run/netns/" + client);
        if (!gone) usleep(50000);
    }
    EXPECT_TRUE(gone) << client << " left behind";
}

// Runs argv with a test user's ids; its exit code and output.
int runAsUser(const lab::Lab::User& u, const std::vector<std::string>& argv, std::string* out) {
    return lab::runCapture(argv, out, 30, [u] {
        if (setgroups(0, nullptr) != 0 || setresgid(u.gid, u.gid, u.gid) != 0 ||
            setresuid(u.uid, u.uid, u.uid) != 0)
            _exit(125);
    });
}

// A test user runs files of the sources, of the build and of kept folders
// that lie under folders only their owner may enter (root's 0700 home, say,
// where root may clone the project), without a mode of the machine's own
// folders changing.
TEST(Lab, TestUsersReachKeptFoldersUnderClosedOnes) {
    if (!lab::Lab::haveRoot()) GTEST_SKIP() << "the lab needs root";
    char tmpl[] = "reach-XXXXXX";  // in the build, where root's clone puts it
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string base = std::string(cwd) + "/" + tmpl;
    // Gone after the lab, also when an assertion ends the test early.
    struct RemoveAtEnd {
        std::string path;
        ~RemoveAtEnd() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
            EXPECT_FALSE(ec) << path << ": " << ec.message();
        }
    } removeBase{base};
    ASSERT_EQ(0, chmod(base.c_str(), 0755));
    struct Row {
        const char* what;
        std::vector<std::string> closed;  // folders of mode 0700, outermost first
        std::string tree;                 // the kept folder
        bool home;                        // the outermost is covered as a home
    } rows[] = {
        {"one closed folder above", {base + "/one"}, base + "/one/tree", false},
        {"two closed folders above", {base + "/two", base + "/two/mid"}, base + "/two/mid/deeper/tree", false},
        {"a closed home", {base + "/home"}, base + "/home/checkout", true},
    };
    lab::Lab::Options o;
    o.users = {"reacher"};
    for (const Row& r : rows) {
        for (const std::string& d : r.closed) ASSERT_EQ(0, mkdir(d.c_str(), 0700)) << d;
        std::error_code ec;
        std::filesystem::create_directories(r.tree, ec);
        ASSERT_FALSE(ec) << r.tree << ": " << ec.message();
        ASSERT_TRUE(writeFile(r.tree + "/run.sh", std::string("#!/bin/sh\necho reached ") + r.what + "\n", 0755));
        ASSERT_TRUE(writeFile(r.closed[0] + "/private", "root's own\n", 0644));
        o.keeps.push_back(r.tree);
        if (r.home) o.homes.push_back(r.closed[0]);
    }
    {
        lab::Lab l(o);
        LAB_UP_OR_SKIP(l);
        const lab::Lab::User u = l.user("reacher");
        ASSERT_NE(0u, u.uid);
        EXPECT_EQ(0, l.runInClient([&] {
            for (const Row& r : rows) {
                std::string out;
                EXPECT_EQ(0, runAsUser(u, {r.tree + "/run.sh"}, &out)) << r.what;
                EXPECT_EQ(std::string("reached ") + r.what + "\n", out) << r.what;
                // A home stays covered: only what is kept shows.
                if (r.home) {
                    EXPECT_FALSE(exists(r.closed[0] + "/private")) << r.what;
                }
            }
            // The build's programs and the sources, wherever they lie.
            std::string out;
            EXPECT_EQ(77, runAsUser(u, {"/bin/sh", "-c", "test -r \"$0\" && exec \"$1\"",
                                        std::string(KYVEL_SOURCE_DIR) + "/tests/lab/Lab.h",
                                        std::string(KYVEL_BINARY_DIR) + "/tests/lab/lab_lab_labtest"},
                                &out))
                << out;
            EXPECT_NE(std::string::npos, out.find("SKIPPED: the lab needs root")) << out;
            return 0;
        }));
    }
    // The machine's folders kept their modes.
    for (const Row& r : rows) {
        for (const std::string& d : r.closed) {
            struct stat st;
            ASSERT_EQ(0, stat(d.c_str(), &st)) << d;
            EXPECT_EQ(0700u, st.st_mode & 07777) << d;
        }
    }
}

// Run alone by ChildrenShareTheProgramsOwnLimit, with a program limit that
// leaves the child far less than its own.
TEST(Lab, DISABLED_SharedLimitProbe) {
    lab::Lab l;
    LAB_UP_OR_SKIP(l);
    EXPECT_EQ(-1, l.runInClient(
                      [] {
                          sleep(3600);
                          return 0;
                      },
                      3600));
}

// A child gets no more than what is left of the test program's own limit
// (ctest's, less a reserve for the teardown): ctest never cuts the program
// in the middle, and the child's end says why it came.
TEST(Lab, ChildrenShareTheProgramsOwnLimit) {
    if (!lab::Lab::haveRoot()) GTEST_SKIP() << "the lab needs root";
    char self[4096] = "";
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::string out;
    // A program limit of 120 s leaves the lab's start room on a loaded
    // machine; the child's own hour could only end early through the sharing.
    int rc = lab::runCapture({self, "--gtest_also_run_disabled_tests", "--gtest_filter=Lab.DISABLED_SharedLimitProbe"},
                             &out, 400, [] {
                                 dup2(1, 2);
                                 setenv("KYVEL_TEST_TIMEOUT", "120", 1);
                             });
    EXPECT_EQ(0, rc) << out;
    EXPECT_NE(std::string::npos, out.find("all that was left of the test program's own limit")) << out;
}

}  // namespace

// With a PID namespace, the client's children see and reach only the lab's
// processes, through a /proc of their own; without one nothing changes.
TEST(Lab, PidNamespaceShowsOnlyTheLabsProcesses) {
    lab::Lab::Options o;
    o.pidNs = true;
    lab::Lab l(o);
    LAB_UP_OR_SKIP(l);
    ASSERT_GT(l.pidInitPid(), 0);
    const pid_t me = getpid();
    EXPECT_EQ(0, l.runInClient([me] {
        int visible = 0;
        DIR* d = opendir("/proc");
        EXPECT_TRUE(d != nullptr);
        while (struct dirent* e = d ? readdir(d) : nullptr)
            if (e->d_name[0] >= '1' && e->d_name[0] <= '9') ++visible;
        if (d) closedir(d);
        // pid 1 (the namespace's first process) and this child.
        EXPECT_LE(visible, 3);
        EXPECT_GT(getpid(), 1);
        EXPECT_LT(getpid(), 100);
        EXPECT_TRUE(kill(me, 0) != 0 || me < 100);
        char self[32] = "";
        EXPECT_GT(readlink("/proc/self", self, sizeof self - 1), 0);
        EXPECT_EQ(std::to_string(getpid()), std::string(self));
        return 0;
    }));
    std::string out;
    EXPECT_EQ(0, l.exec("client", {"/bin/sh", "-c", "echo $$; ls /proc | grep -c '^[0-9]'"}, &out));
    int shPid = 0, count = 0;
    EXPECT_EQ(2, sscanf(out.c_str(), "%d %d", &shPid, &count)) << out;
    EXPECT_LT(shPid, 100);
    EXPECT_LE(count, 4);
    lab::Snapshot s = l.snapshot();
    EXPECT_TRUE(s.ok);
}
