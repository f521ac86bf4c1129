// What she and her system's network manager write to /etc/hosts and
// /etc/resolv.conf while a tunnel of the installed program (run by a test
// user against the test gateway) is up, or after it was killed and before
// the next start, survives each kind of end: Ctrl-C, -K, and SIGKILL
// followed by the next start. The tunnel's own changes go; an untouched
// host is as it was.
// TIMEOUT: 2700
#include <gtest/gtest.h>
#include <sys/fanotify.h>
#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/kyvelsvc/SvcLab.h"

using svctest::exists;
using svctest::Proc;
using svctest::waitUntil;

namespace {

lab::Lab* g_lab = nullptr;
std::string g_work;

const char kPassword[] = "secret";
const char kHosts[] = "/etc/hosts";
const char kResolv[] = "/etc/resolv.conf";
const char kTunnelsResolv[] = "search corp.kyvel.test\nnameserver 10.200.0.53\n";
const char kBlockBegin[] = "# BEGIN hosts added by Zirvane\n";
const char kManagersResolv[] = "# written by the network manager\nnameserver 172.16.1.254\n";
const char kManagersLink[] = "/tmp/run-resolv.conf";
// Her edits to /etc/hosts, as she makes them (through sudo).
const char kHerLine[] = "10.1.2.3 test.internal\n";
const char kHerEdits[] =
    "echo '10.1.2.3 test.internal' >> /etc/hosts && "
    "sed -i 's/^127\\.0\\.0\\.1\\tlocalhost$/127.0.0.1\\tlocalhost desk/' /etc/hosts";
const char kLocalhost[] = "127.0.0.1\tlocalhost\n";
const char kHerLocalhost[] = "127.0.0.1\tlocalhost desk\n";
// Files of the tunnel that must not outlive its end.
const char* const kTunnelFiles[] = {"/etc/hlvn-zr-resolv.conf", "/etc/hlvn-zr-hosts.bak", "/etc/hlvn-zr-hosts.new",
                                    "/etc/hlvn-zr-resolv.rec"};

bool sh(const std::string& script) { return lab::runCapture({"/bin/sh", "-c", script}, nullptr, 60) == 0; }

// How the network manager puts its resolv.conf in.
enum class Manager { None, RenamedIntoPlace, LinkToItsFile, RewrittenInPlace };

bool managerWrites(Manager m) {
    switch (m) {
    case Manager::None: return true;
    case Manager::RenamedIntoPlace:
        return svctest::writeFile("/etc/resolv.conf.mgr", kManagersResolv) &&
               rename("/etc/resolv.conf.mgr", kResolv) == 0;
    case Manager::LinkToItsFile:
        unlink("/etc/resolv.conf.lnk");
        return svctest::writeFile(kManagersLink, kManagersResolv) &&
               symlink(kManagersLink, "/etc/resolv.conf.lnk") == 0 && rename("/etc/resolv.conf.lnk", kResolv) == 0;
    case Manager::RewrittenInPlace: {
        struct stat a, b;
        bool ok = stat(kResolv, &a) == 0 && svctest::writeFile(kResolv, kManagersResolv) && stat(kResolv, &b) == 0;
        return ok && a.st_ino == b.st_ino;
    }
    }
    return false;
}

// What the end logs when it keeps the manager's file.
const char* whyKept(Manager m) {
    switch (m) {
    case Manager::RenamedIntoPlace: return "replaced by another file";
    case Manager::LinkToItsFile: return "replaced by a link to /tmp/run-resolv.conf";
    case Manager::RewrittenInPlace: return "its text rewritten";
    case Manager::None: break;
    }
    return nullptr;
}

class SvcHostFiles : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        if (lab::Lab::haveRoot())
            g_lab = svctest::startSuiteLab("svc-hostfiles", {"alice"}, true, true, &g_work);
    }
    static void TearDownTestSuite() { svctest::endSuiteLab(g_lab, g_work); }
    void SetUp() override {
        if (!lab::Lab::haveRoot()) GTEST_SKIP() << "the lab needs root";
        ASSERT_NE(nullptr, g_lab) << "lab, PKI or install failed";
    }
    void TearDown() override { m_gw.stop(); }
    lab::Lab& l() { return *g_lab; }
    lab::Lab::User alice() { return l().user("alice"); }
    // body in the lab's client, with the gateway up; routes, rules and
    // devices are as before it after it.
    void inClient(const std::function<int()>& body) {
        ASSERT_TRUE(m_gw.start(l(), g_work, {"kmp.esp=null"}));
        lab::Snapshot before = l().snapshot();
        ASSERT_TRUE(before.ok);
        CLIENT_RC(0, body);
        lab::Snapshot after = l().snapshot();
        EXPECT_TRUE(before == after) << before.diff(after);
        m_gw.stop();
    }

    svctest::LabGateway m_gw;
};

// Each end, with her hosts edits and each way the manager writes its
// resolv.conf, made while the tunnel is up or, after a SIGKILL, before the
// next start: the block goes, her lines stay, the manager's file stays (the
// log says so) and no backup is left; untouched, both files are the
// system's again.
TEST_F(SvcHostFiles, TheirEditsSurviveEveryEnd) {
    enum class End { CtrlC, MinusK, Killed };
    enum class When { WhileUp, AfterTheKill };
    struct Case {
        const char* name;
        End end;
        When when;
        bool herEdits;
        Manager manager;
    };
    const Case cases[] = {
        {"Ctrl-C, untouched", End::CtrlC, When::WhileUp, false, Manager::None},
        {"Ctrl-C, her edits, manager renames", End::CtrlC, When::WhileUp, true, Manager::RenamedIntoPlace},
        {"Ctrl-C, her edits, manager links", End::CtrlC, When::WhileUp, true, Manager::LinkToItsFile},
        {"Ctrl-C, her edits, manager rewrites", End::CtrlC, When::WhileUp, true, Manager::RewrittenInPlace},
        {"-K, untouched", End::MinusK, When::WhileUp, false, Manager::None},
        {"-K, her edits, manager renames", End::MinusK, When::WhileUp, true, Manager::RenamedIntoPlace},
        {"-K, her edits, manager links", End::MinusK, When::WhileUp, true, Manager::LinkToItsFile},
        {"-K, her edits, manager rewrites", End::MinusK, When::WhileUp, true, Manager::RewrittenInPlace},
        {"killed, untouched", End::Killed, When::WhileUp, false, Manager::None},
        {"killed, her edits and manager's rename while up", End::Killed, When::WhileUp, true,
         Manager::RenamedIntoPlace},
        {"killed, her edits and manager's link while up", End::Killed, When::WhileUp, true, Manager::LinkToItsFile},
        {"killed, her edits and manager's rewrite while up", End::Killed, When::WhileUp, true,
         Manager::RewrittenInPlace},
        {"killed, her edits and manager's rename before the next start", End::Killed, When::AfterTheKill, true,
         Manager::RenamedIntoPlace},
        {"killed, her edits and manager's link before the next start", End::Killed, When::AfterTheKill, true,
         Manager::LinkToItsFile},
        {"killed, her edits and manager's rewrite before the next start", End::Killed, When::AfterTheKill, true,
         Manager::RewrittenInPlace},
    };
    const std::string logPath = alice().home + svctest::kLogRel;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(m_gw.start(l(), g_work, {"kmp.esp=null"}));
        lab::Snapshot before = l().snapshot();
        ASSERT_TRUE(before.ok);
        CLIENT_RC(0, [&]() -> int {
            const std::string hostsBefore = svctest::readFile(kHosts);
            const std::string resolvBefore = svctest::readFile(kResolv);
            REQUIRE_TRUE(hostsBefore.find(kLocalhost) == 0);
            size_t logFrom = svctest::readFile(logPath).size();
            auto edit = [&] {
                if (c.herEdits) {
                    EXPECT_TRUE(sh(kHerEdits));
                }
                EXPECT_TRUE(managerWrites(c.manager));
            };
            Proc p;
            REQUIRE_TRUE(svctest::startSignedIn(p, alice(), kPassword));
            bool up = waitUntil(
                [&] {
                    return svctest::readFile(alice().home + svctest::kStatusRel).find("Connecting to Server") !=
                           std::string::npos;
                },
                90);
            if (!up) {
                p.pump(100);
                ADD_FAILURE() << "no tunnel: " << p.out() << p.err();
                return 1;
            }
            // The tunnel's files are in.
            EXPECT_EQ(kTunnelsResolv, svctest::readFile(kResolv));
            EXPECT_EQ(0u, svctest::readFile(kHosts).find(kBlockBegin));
            if (c.when == When::WhileUp) edit();
            switch (c.end) {
            case End::CtrlC:
                p.send("\x03");
                EXPECT_EQ(0, p.wait(120)) << p.out() << p.err();
                break;
            case End::MinusK: {
                Proc k;
                REQUIRE_TRUE(k.start(alice(), {"-K"}));
                EXPECT_EQ(0, k.wait(120)) << k.out() << k.err();
                // -K returns once the client has ended.
                EXPECT_EQ(0, p.wait(0)) << p.out() << p.err();
                break;
            }
            case End::Killed:
                kill(p.pid(), SIGKILL);
                EXPECT_EQ(128 + SIGKILL, p.wait());
                // Left as the tunnel had them.
                EXPECT_TRUE(exists("/etc/hlvn-zr-resolv.conf"));
                EXPECT_TRUE(exists("/etc/hlvn-zr-hosts.bak"));
                if (c.when == When::AfterTheKill) edit();
                REQUIRE_TRUE(svctest::serviceStartsAndStops(alice(), 60));
                break;
            }

            std::string hosts = svctest::readFile(kHosts);
            std::string expectHosts = hostsBefore;
            if (c.herEdits) expectHosts = kHerLocalhost + expectHosts.substr(strlen(kLocalhost)) + kHerLine;
            EXPECT_EQ(expectHosts, hosts);
            struct stat st;
            EXPECT_EQ(0, lstat(kResolv, &st));
            EXPECT_EQ(c.manager == Manager::LinkToItsFile, S_ISLNK(st.st_mode));
            EXPECT_EQ(c.manager == Manager::None ? resolvBefore : std::string(kManagersResolv),
                      svctest::readFile(kResolv));
            for (const char* f : kTunnelFiles) EXPECT_FALSE(exists(f)) << f;
            std::string log = svctest::logSince(logPath, logFrom);
            const char* why = whyKept(c.manager);
            if (why) {
                EXPECT_NE(std::string::npos, log.find(std::string("/etc/resolv.conf is no longer the tunnel's file (") +
                                                      why + "): it is kept and /etc/hlvn-zr-resolv.conf dropped"))
                    << log;
            } else {
                EXPECT_EQ(std::string::npos, log.find("is no longer the tunnel's file")) << log;
            }
            // Theirs taken back, for the next case; an untouched host is
            // left as the end made it.
            if (c.herEdits || c.manager != Manager::None) {
                unlink(kManagersLink);
                unlink(kResolv);
                REQUIRE_TRUE(svctest::writeFile(kResolv, resolvBefore, 0644) &&
                             svctest::writeFile(kHosts, hostsBefore));
            }
            return 0;
        });
        // Routes, rules and devices are as before every end, and so are the
        // files of an untouched host.
        lab::Snapshot after = l().snapshot();
        EXPECT_TRUE(before == after) << before.diff(after);
        m_gw.stop();
    }
}


// The n-th line the writer appends to /etc/hosts.
std::string writersLine(int n) { return "192.0.2.1 line-" + std::to_string(n) + ".test\n"; }

std::string writersLines(int n) {
    std::string all;
    for (int i = 1; i <= n; i++) all += writersLine(i);
    return all;
}

// A writer of /etc/hosts (as her `echo N >> /etc/hosts`) that appends its
// next numbered line each time the tunnel opens its new hosts file, while
// that open waits: the line lands after the tunnel read the file and before
// it could rename its own over it. It writes through a descriptor opened at
// its start, so into the file /etc/hosts was then; at most `times` lines,
// and with burstMs given, none after that long from its first (a burst of
// another program's writes).
class WriterAtNewFile {
public:
    bool start(int times, long burstMs = -1) {
        m_times = times;
        m_burstMs = burstMs;
        m_hosts = open(kHosts, O_WRONLY | O_APPEND | O_CLOEXEC);
        m_fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE);
        if (m_hosts < 0 || m_fan < 0 || pipe2(m_stop, O_CLOEXEC) != 0) return false;
        if (fanotify_mark(m_fan, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, "/etc") != 0)
            return false;
        m_thread = std::thread([this] { answer(); });
        return true;
    }
    int written() const { return m_written; }
    ~WriterAtNewFile() {
        if (m_thread.joinable()) {
            if (write(m_stop[1], "x", 1) != 1) perror("writer");
            m_thread.join();
        }
        for (int fd : {m_hosts, m_fan, m_stop[0], m_stop[1]})
            if (fd >= 0) close(fd);
    }

private:
    void answer() {
        for (;;) {
            struct pollfd p[2] = {{m_fan, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR) return;
            if (p[1].revents) return;
            alignas(struct fanotify_event_metadata) char buf[4096];
            ssize_t n = read(m_fan, buf, sizeof buf);
            if (n <= 0) continue;
            for (auto* e = reinterpret_cast<struct fanotify_event_metadata*>(buf); FAN_EVENT_OK(e, n);
                 e = FAN_EVENT_NEXT(e, n)) {
                if (e->fd < 0) continue;
                char link[64], path[4096];
                snprintf(link, sizeof link, "/proc/self/fd/%d", e->fd);
                ssize_t len = readlink(link, path, sizeof path - 1);
                path[len > 0 ? len : 0] = 0;
                auto now = std::chrono::steady_clock::now();
                bool inBurst = m_burstMs < 0 || m_written == 0 || now - m_first < std::chrono::milliseconds(m_burstMs);
                if (strcmp(path, "/etc/hlvn-zr-hosts.new") == 0 && m_written < m_times && inBurst) {
                    if (m_written == 0) m_first = now;
                    std::string line = writersLine(m_written + 1);
                    if (write(m_hosts, line.data(), line.size()) == ssize_t(line.size())) m_written++;
                }
                struct fanotify_response r = {e->fd, FAN_ALLOW};
                if (write(m_fan, &r, sizeof r) != ssize_t(sizeof r)) perror("fanotify response");
                close(e->fd);
            }
        }
    }
    int m_times = 0;
    long m_burstMs = -1;
    std::chrono::steady_clock::time_point m_first;
    std::atomic<int> m_written{0};
    int m_hosts = -1, m_fan = -1, m_stop[2] = {-1, -1};
    std::thread m_thread;
};

// Waits until alice's tunnel is up; false (and a failure) otherwise.
bool tunnelUp(Proc& p, const lab::Lab::User& u) {
    bool up = waitUntil(
        [&] {
            return svctest::readFile(u.home + svctest::kStatusRel).find("Connecting to Server") != std::string::npos;
        },
        90);
    if (!up) {
        p.pump(100);
        ADD_FAILURE() << "no tunnel: " << p.out() << p.err();
    }
    return up;
}

// A line her writer appends while the tunnel puts its block in is kept,
// while the tunnel is up and after its end.
TEST_F(SvcHostFiles, ALineWrittenWhileTheBlockGoesInIsKept) {
    inClient([&]() -> int {
        const std::string hostsBefore = svctest::readFile(kHosts);
        WriterAtNewFile writer;
        REQUIRE_TRUE(writer.start(1));
        Proc p;
        REQUIRE_TRUE(svctest::startSignedIn(p, alice(), kPassword));
        if (!tunnelUp(p, alice())) return 1;
        EXPECT_EQ(1, writer.written());
        std::string hosts = svctest::readFile(kHosts);
        EXPECT_EQ(0u, hosts.find(kBlockBegin)) << hosts;
        EXPECT_NE(std::string::npos, hosts.find(hostsBefore + writersLine(1))) << hosts;
        p.send("\x03");
        EXPECT_EQ(0, p.wait(120)) << p.out() << p.err();
        EXPECT_EQ(hostsBefore + writersLines(writer.written()), svctest::readFile(kHosts));
        for (const char* f : kTunnelFiles) EXPECT_FALSE(exists(f)) << f;
        REQUIRE_TRUE(svctest::writeFile(kHosts, hostsBefore));
        return 0;
    });
}

// A writer that changes /etc/hosts each time the end has its new file
// ready: the end loses none of its lines, leaves the block, says so on the
// terminal and ends with 6; the next start takes the block out.
TEST_F(SvcHostFiles, AnEndThatLeavesTheBlockSaysSo) {
    const std::string logPath = alice().home + svctest::kLogRel;
    inClient([&]() -> int {
        const std::string hostsBefore = svctest::readFile(kHosts);
        Proc p;
        REQUIRE_TRUE(svctest::startSignedIn(p, alice(), kPassword));
        if (!tunnelUp(p, alice())) return 1;
        size_t logFrom = svctest::readFile(logPath).size();
        int written = 0;
        {
            WriterAtNewFile writer;
            REQUIRE_TRUE(writer.start(1000));
            p.send("\x03");
            EXPECT_EQ(6, p.wait(120)) << p.out() << p.err();
            written = writer.written();
        }
        EXPECT_LE(1, written);
        EXPECT_NE(std::string::npos,
                  (p.out() + p.err())
                      .find("/etc/hosts kept changing while the tunnel's block was taken out: the block is still "
                            "in it, and the next start takes it out."))
            << p.out() << p.err();
        std::string hosts = svctest::readFile(kHosts);
        EXPECT_EQ(0u, hosts.find(kBlockBegin)) << hosts;
        EXPECT_NE(std::string::npos, hosts.find(hostsBefore + writersLines(written))) << hosts;
        std::string log = svctest::logSince(logPath, logFrom);
        EXPECT_NE(std::string::npos, log.find("/etc/hosts kept changing while the block was taken out")) << log;
        // The next start, with nobody writing.
        REQUIRE_TRUE(svctest::serviceStartsAndStops(alice(), 60));
        EXPECT_EQ(hostsBefore + writersLines(written), svctest::readFile(kHosts));
        for (const char* f : kTunnelFiles) EXPECT_FALSE(exists(f)) << f;
        REQUIRE_TRUE(svctest::writeFile(kHosts, hostsBefore));
        return 0;
    });
}

// Another program's burst of writes to /etc/hosts, two seconds long, while
// the start puts the block in or while the end takes it out: it is waited
// out, the tunnel comes up and ends as asked, and every line of the burst
// is kept.
TEST_F(SvcHostFiles, ABurstOfWritesIsWaitedOut) {
    enum class When { Start, End };
    const struct {
        const char* name;
        When when;
    } cases[] = {{"at the start", When::Start}, {"at the end", When::End}};
    const long kBurstMs = 2000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        inClient([&]() -> int {
            const std::string hostsBefore = svctest::readFile(kHosts);
            int written = 0;
            Proc p;
            {
                WriterAtNewFile writer;
                if (c.when == When::Start) {
                    REQUIRE_TRUE(writer.start(1000, kBurstMs));
                }
                REQUIRE_TRUE(svctest::startSignedIn(p, alice(), kPassword));
                if (!tunnelUp(p, alice())) return 1;
                std::string hosts = svctest::readFile(kHosts);
                EXPECT_EQ(0u, hosts.find(kBlockBegin)) << hosts;
                if (c.when == When::End) {
                    REQUIRE_TRUE(writer.start(1000, kBurstMs));
                }
                p.send("\x03");
                EXPECT_EQ(0, p.wait(120)) << p.out() << p.err();
                written = writer.written();
            }
            EXPECT_LT(1, written);
            EXPECT_EQ(hostsBefore + writersLines(written), svctest::readFile(kHosts));
            for (const char* f : kTunnelFiles) EXPECT_FALSE(exists(f)) << f;
            REQUIRE_TRUE(svctest::writeFile(kHosts, hostsBefore));
            return 0;
        });
    }
}

// A hosts file grown past what the program reads (a blocking list) while
// the tunnel is up: the end leaves it as it is, says why and ends with 6;
// once she shrinks it, the next start takes the block out.
TEST_F(SvcHostFiles, AHostsFileTheEndCannotReadIsLeftAsItIs) {
    const std::string logPath = alice().home + svctest::kLogRel;
    inClient([&]() -> int {
        const std::string hostsBefore = svctest::readFile(kHosts);
        Proc p;
        REQUIRE_TRUE(svctest::startSignedIn(p, alice(), kPassword));
        if (!tunnelUp(p, alice())) return 1;
        size_t logFrom = svctest::readFile(logPath).size();
        std::string list;
        for (int i = 0; list.size() <= (64u << 20); i++) list += "0.0.0.0 ad-" + std::to_string(i) + ".example\n";
        const std::string large = svctest::readFile(kHosts) + list;
        REQUIRE_TRUE(large.find(kBlockBegin) == 0);
        REQUIRE_TRUE(svctest::writeFile(kHosts, large));
        p.send("\x03");
        EXPECT_EQ(6, p.wait(120)) << p.out() << p.err();
        EXPECT_NE(std::string::npos,
                  (p.out() + p.err())
                      .find("/etc/hosts cannot be read (File too large): it is left as it is, and the next start "
                            "takes the tunnel's block out of it once it can read it."))
            << p.out() << p.err();
        EXPECT_TRUE(svctest::readFile(kHosts) == large) << "the large file was replaced";
        std::string log = svctest::logSince(logPath, logFrom);
        EXPECT_NE(std::string::npos, log.find("/etc/hosts cannot be read (File too large): it is left as it is"))
            << log;
        // She takes the list out; the next start.
        REQUIRE_TRUE(svctest::writeFile(kHosts, large.substr(0, large.size() - list.size()) + kHerLine));
        REQUIRE_TRUE(svctest::serviceStartsAndStops(alice(), 60));
        EXPECT_EQ(hostsBefore + kHerLine, svctest::readFile(kHosts));
        for (const char* f : kTunnelFiles) EXPECT_FALSE(exists(f)) << f;
        REQUIRE_TRUE(svctest::writeFile(kHosts, hostsBefore));
        return 0;
    });
}

// Her editor's buffer, copied from /etc/hosts while the tunnel was up and
// saved after its end (written beside and renamed), brings the block back
// without its backup: the next start takes it out and keeps her line, and
// no start or end logs a failure that did not happen.
TEST_F(SvcHostFiles, ABlockBackWithoutItsBackupGoesAtTheNextStart) {
    enum class Next { ServiceStart, Tunnel };
    const struct {
        const char* name;
        Next next;
    } cases[] = {{"the service's start", Next::ServiceStart}, {"a command-line tunnel", Next::Tunnel}};
    const std::string logPath = alice().home + svctest::kLogRel;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        inClient([&]() -> int {
            const std::string hostsBefore = svctest::readFile(kHosts);
            Proc p;
            REQUIRE_TRUE(svctest::startSignedIn(p, alice(), kPassword));
            if (!tunnelUp(p, alice())) return 1;
            std::string buffer = svctest::readFile(kHosts) + kHerLine;
            REQUIRE_TRUE(buffer.find(kBlockBegin) == 0);
            p.send("\x03");
            EXPECT_EQ(0, p.wait(120)) << p.out() << p.err();
            EXPECT_EQ(hostsBefore, svctest::readFile(kHosts));
            // Her editor saves.
            REQUIRE_TRUE(svctest::writeFile("/etc/hosts.edit", buffer) && rename("/etc/hosts.edit", kHosts) == 0);
            size_t logFrom = svctest::readFile(logPath).size();
            if (c.next == Next::ServiceStart) {
                REQUIRE_TRUE(svctest::serviceStartsAndStops(alice(), 60));
                EXPECT_EQ(hostsBefore + kHerLine, svctest::readFile(kHosts));
            } else {
                Proc q;
                REQUIRE_TRUE(svctest::startSignedIn(q, alice(), kPassword));
                if (!tunnelUp(q, alice())) return 1;
                // One block, the tunnel's own.
                std::string hosts = svctest::readFile(kHosts);
                EXPECT_EQ(hosts.find(kBlockBegin), hosts.rfind(kBlockBegin)) << hosts;
                q.send("\x03");
                EXPECT_EQ(0, q.wait(120)) << q.out() << q.err();
                EXPECT_EQ(hostsBefore + kHerLine, svctest::readFile(kHosts));
            }
            for (const char* f : kTunnelFiles) EXPECT_FALSE(exists(f)) << f;
            std::string log = svctest::logSince(logPath, logFrom);
            EXPECT_NE(std::string::npos, log.find("a tunnel block without its saved copy taken out of /etc/hosts"))
                << log;
            EXPECT_EQ(std::string::npos, log.find("failed wi")) << log;
            REQUIRE_TRUE(svctest::writeFile(kHosts, hostsBefore));
            return 0;
        });
    }
}

// A /etc/hosts that cannot be replaced (bind-mounted, as in a container):
// the connect fails, the terminal names the file and why, and the host is
// left as it was.
TEST_F(SvcHostFiles, AHostsFileThatCannotBeReplacedIsNamed) {
    inClient([&]() -> int {
        const std::string hostsBefore = svctest::readFile(kHosts);
        const std::string resolvBefore = svctest::readFile(kResolv);
        REQUIRE_TRUE(svctest::writeFile("/tmp/bound-hosts", hostsBefore));
        REQUIRE_TRUE(mount("/tmp/bound-hosts", kHosts, nullptr, MS_BIND, nullptr) == 0);
        struct Unmount {
            ~Unmount() {
                umount2(kHosts, 0);
                unlink("/tmp/bound-hosts");
            }
        } unmount;
        Proc p;
        REQUIRE_TRUE(svctest::startSignedIn(p, alice(), kPassword));
        EXPECT_EQ(6, p.wait(180)) << p.out() << p.err();
        EXPECT_NE(std::string::npos,
                  (p.out() + p.err())
                      .find("/etc/hosts cannot be replaced (Device or resource busy): the tunnel's names were not "
                            "added, and it is left as it was."))
            << p.out() << p.err();
        EXPECT_EQ(hostsBefore, svctest::readFile(kHosts));
        EXPECT_EQ(resolvBefore, svctest::readFile(kResolv));
        for (const char* f : kTunnelFiles) EXPECT_FALSE(exists(f)) << f;
        return 0;
    });
}

}  // namespace
