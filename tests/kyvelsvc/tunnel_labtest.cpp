// The command-line client of the installed program, run by a test user in a
// pseudo-terminal against the test gateway in the lab: sign-in, tunnel in
// SSL and ESP mode, ping through it, status file and -S, the ways it stops
// (Ctrl-C, -K, SIGKILL and the next start), -S after a kill, a start
// another user stopped before its sign-in, the control port guarded
// against another user, exit statuses of failures, the log upload.
// TIMEOUT: 1500
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <dirent.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "kyvel_linux/kyvelsvc/SvcStatusOwner.h"
#include "tests/kyvelsvc/SvcLab.h"
#include "tests/lab/HungFs.h"
#include "tests/lab/OpenHold.h"

using svctest::Proc;
using svctest::exists;
using svctest::logSince;
using svctest::waitUntil;

namespace {

lab::Lab* g_lab = nullptr;
std::string g_work;

const char kPassword[] = "secret";
const char kStatusRel[] = "/.kyvel_secure/kyvel/.kyvel_status";
const char kKyvelRel[] = "/.kyvel_secure/kyvel";
const char kStateDir[] = "/usr/local/kyvel/run";
const char kRecord[] = "/usr/local/kyvel/run/status-owner";

// A line of /proc/PID/status as a number in base.
unsigned long long procStatus(pid_t pid, const std::string& key, int base) {
    std::istringstream s(svctest::readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(s, line)) {
        if (line.compare(0, key.size() + 1, key + ":") == 0)
            return strtoull(line.c_str() + key.size() + 1, nullptr, base);
    }
    return 0;
}

// The state letter of /proc/PID/stat ('T' stopped), 0 when it is gone.
char procState(pid_t pid) {
    std::string stat = svctest::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t p = stat.rfind(") ");
    return p == std::string::npos || p + 2 >= stat.size() ? 0 : stat[p + 2];
}

// What a failure prints of a log: its end.
std::string tail(const std::string& log) { return log.substr(log.size() > 4000 ? log.size() - 4000 : 0); }

// A child of pid that runs as uid, 0 when it has none.
pid_t childOf(pid_t pid, uid_t uid) {
    std::istringstream s(svctest::readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                                           "/children"));
    for (pid_t c = 0; s >> c;) {
        std::vector<long> ids = svctest::procIds(c);
        if (!ids.empty() && ids[0] == long(uid)) return c;
    }
    return 0;
}

class SvcTunnel : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        if (lab::Lab::haveRoot()) g_lab = svctest::startSuiteLab("svc-tunnel", {"alice", "bob"}, true, true, &g_work);
    }
    static void TearDownTestSuite() { svctest::endSuiteLab(g_lab, g_work); }
    void SetUp() override {
        if (!lab::Lab::haveRoot()) GTEST_SKIP() << "the lab needs root";
        ASSERT_NE(nullptr, g_lab) << "lab, PKI or install failed";
    }
    void TearDown() override { m_gw.stop(); }
    lab::Lab& l() { return *g_lab; }
    lab::Lab::User alice() { return l().user("alice"); }
    lab::Lab::User bob() { return l().user("bob"); }

    // Alice's command-line client, signed in; false when the prompt or the
    // tunnel did not come.
    bool startClient(Proc& p, std::vector<std::string> extra = {}, const std::function<void()>& childSetup = nullptr) {
        return svctest::startSignedIn(p, alice(), kPassword, extra, childSetup);
    }
    std::string status() { return svctest::readFile(alice().home + kStatusRel); }
    // A start of the service by u: it listens within listenSec (a guard) and
    // ends with 0 at SIGTERM.
    bool serviceStartsAndStops(const lab::Lab::User& u, int listenSec) {
        return svctest::serviceStartsAndStops(u, listenSec);
    }
    bool waitStatus(const std::string& text, int sec, Proc* p = nullptr) {
        long end = svctest::nowMs() + sec * 1000L;
        while (status().find(text) == std::string::npos) {
            if (svctest::nowMs() > end) {
                std::string log = svctest::readFile(alice().home + "/.kyvel_secure/kyvel/kyvelsvc.log");
                if (p) p->pump(100);
                fprintf(stderr, "--- log tail\n%s\n--- output\n%s%s\n",
                        log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str(), p ? p->out().c_str() : "",
                        p ? p->err().c_str() : "");
                return false;
            }
            usleep(50000);
        }
        return true;
    }
    // Pings the inner host through the tunnel; true on a reply.
    bool ping() {
        std::string out;
        return lab::runCapture({"/bin/ping", "-c", "3", "-i", "0.3", "-w", "20", "-q", lab::Lab::kInnerHost}, &out,
                               30) == 0;
    }

    svctest::LabGateway m_gw;
};

struct Round {
    const char* name;
    std::vector<std::string> sets;
    const char* mode;
};

// The main road: password at the prompt, tunnel, ping, -S, Ctrl-C with the
// sign-out of wrapper mode, and every host change undone.
TEST_F(SvcTunnel, SignInTunnelPingStatusAndCtrlC) {
    const Round rounds[] = {{"ssl", {"kmp.esp=null"}, "SSL"},
                            {"full", {"kmp.routes=[[\"0.0.0.0\",\"0.0.0.0\"]]", "kmp.monitor_routes=1"}, "ESP"}};
    for (const Round& r : rounds) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(m_gw.start(l(), g_work, r.sets));
        lab::Snapshot before = l().snapshot();
        CLIENT_RC(0, [&]() -> int {
            Proc p;
            REQUIRE_TRUE(startClient(p, {"-C"}));
            EXPECT_SETUID_ROOT(p.pid(), alice());
            REQUIRE_TRUE(waitStatus("Connecting to Server", 60, &p));
            EXPECT_TRUE(ping());
            // The full status comes with the first poll (10 s).
            REQUIRE_TRUE(waitStatus("connection status : Connected", 40));
            Proc s;
            REQUIRE_TRUE(s.start(alice(), {"-S"}));
            EXPECT_EQ(0, s.wait()) << s.out() << s.err();
            EXPECT_NE(std::string::npos, s.out().find("\t\t Assigned IP : 10.200.0.2\n")) << s.out();
            EXPECT_NE(std::string::npos, s.out().find(std::string("Connection Mode : ") + r.mode)) << s.out();
            struct stat st;
            EXPECT_EQ(0, stat((alice().home + kStatusRel).c_str(), &st));
            EXPECT_EQ(alice().uid, st.st_uid);
            p.send("\x03");
            EXPECT_EQ(0, p.wait(30)) << p.out() << p.err();
            EXPECT_EQ("Disconnected from Server\n", status());
            return 0;
        });
        lab::Snapshot after = l().snapshot();
        EXPECT_TRUE(before == after) << before.diff(after);
        bool signedOut = false;
        for (const std::string& rec : m_gw.records("request"))
            if (rec.find("logout.cgi") != std::string::npos) signedOut = true;
        EXPECT_TRUE(signedOut);
        m_gw.stop();
    }
}

// Every way the user stops a full tunnel restores the host before the
// process ends: Ctrl-C or -K in wrapper mode while the gateway holds the
// sign-out longer than the sessions' time to end (-K returns once the client
// has ended), and its terminal hanging up. Under nohup the hang-up is
// ignored: the tunnel carries on until SIGTERM ends it.
TEST_F(SvcTunnel, EveryStopRestoresTheHost) {
    enum class Stop { CtrlC, MinusK, HangUp, HangUpUnderNohup };
    struct StopCase {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> sets;
        Stop how;
    };
    const std::vector<std::string> full = {"kmp.routes=[[\"0.0.0.0\",\"0.0.0.0\"]]", "kmp.monitor_routes=1"};
    std::vector<std::string> stalled = full;
    stalled.push_back("faults=[{\"contains\": \"logout.cgi\", \"action\": \"stall\", \"seconds\": 20}]");
    const StopCase cases[] = {
        {"Ctrl-C, sign-out held", {"-C"}, stalled, Stop::CtrlC},
        {"-K, sign-out held", {"-C"}, stalled, Stop::MinusK},
        {"terminal hung up", {}, full, Stop::HangUp},
        {"terminal hung up under nohup, then SIGTERM", {}, full, Stop::HangUpUnderNohup},
    };
    const std::string logPath = alice().home + "/.kyvel_secure/kyvel/kyvelsvc.log";
    const std::string nohupOut = alice().home + "/nohup.out";
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(m_gw.start(l(), g_work, c.sets));
        lab::Snapshot before = l().snapshot();
        CLIENT_RC(0, [&]() -> int {
            // The user's folder is seen inside the lab's client only.
            size_t logFrom = svctest::readFile(logPath).size();
            unlink(nohupOut.c_str());
            Proc p;
            // A hung-up terminal takes what is written to it: standard
            // error (a sanitizer's report) goes to a pipe instead.
            if (c.how == Stop::HangUp || c.how == Stop::HangUpUnderNohup) p.errorToPipe();
            if (c.how == Stop::HangUpUnderNohup) {
                // nohup at the user's terminal: its output goes to nohup.out
                // in the working folder, the password is on the command line.
                unlink((alice().home + kStatusRel).c_str());
                const lab::Lab::User a = alice();
                REQUIRE_TRUE(p.startArgv({"/usr/bin/setpriv", "--reuid=" + std::to_string(a.uid),
                                          "--regid=" + std::to_string(a.gid), "--init-groups", "/usr/bin/nohup",
                                          svctest::kInstalled, "-h", "lab-gateway", "-u", "alice", "-r", "Users", "-p",
                                          kPassword},
                                         true, [a] {
                                             if (chdir(a.home.c_str()) != 0) _exit(126);
                                         }));
            } else if (c.how == Stop::HangUp) {
                // A user's terminal takes the hang-up, whatever the test's
                // caller ignores (a run under nohup).
                REQUIRE_TRUE(startClient(p, c.args, [] { signal(SIGHUP, SIG_DFL); }));
            } else {
                REQUIRE_TRUE(startClient(p, c.args));
            }
            REQUIRE_TRUE(waitStatus("Connecting to Server", 60, &p));
            EXPECT_TRUE(ping());
            switch (c.how) {
            case Stop::CtrlC: p.send("\x03"); break;
            case Stop::MinusK: {
                Proc k;
                REQUIRE_TRUE(k.start(alice(), {"-K"}));
                EXPECT_EQ(0, k.wait(120)) << k.out() << k.err();
                break;
            }
            case Stop::HangUp: p.hangUp(); break;
            case Stop::HangUpUnderNohup:
                p.hangUp();
                // The hang-up was sent before hangUp returned; the tunnel
                // still carries traffic and the client still runs.
                EXPECT_TRUE(ping());
                {
                    siginfo_t si = {};
                    EXPECT_EQ(0, waitid(P_PID, (id_t)p.pid(), &si, WEXITED | WNOHANG | WNOWAIT));
                    EXPECT_EQ(0, si.si_pid) << "the client ended at the hang-up";
                }
                EXPECT_EQ("Connecting to Server\n", status());
                kill(p.pid(), SIGTERM);
                break;
            }
            // -K has returned once the client has ended.
            int rc = p.wait(c.how == Stop::MinusK ? 0 : 120);
            EXPECT_EQ(0, rc) << p.out() << p.err() << svctest::readFile(nohupOut);
            EXPECT_EQ("Disconnected from Server\n", status());
            std::string log = svctest::readFile(logPath);
            // (a log that was rotated meanwhile is read whole)
            log = log.size() >= logFrom ? log.substr(logFrom) : log;
            // Each signal the loop takes is logged: the hang-up came before
            // SIGTERM, so it would be seen first had it been taken.
            bool tookHangUp = log.find("Got signal 1 (") != std::string::npos;
            if (c.how == Stop::HangUp) {
                EXPECT_TRUE(tookHangUp) << log;
            } else if (c.how == Stop::HangUpUnderNohup) {
                EXPECT_FALSE(tookHangUp) << log;
                EXPECT_NE(std::string::npos, log.find("Got signal 15 (")) << log;
            }
            unlink(nohupOut.c_str());
            return 0;
        });
        lab::Snapshot after = l().snapshot();
        EXPECT_TRUE(before == after) << before.diff(after);
        if (c.how == Stop::CtrlC || c.how == Stop::MinusK) {
            bool held = false;
            for (const std::string& rec : m_gw.records("request"))
                if (rec.find("logout.cgi") != std::string::npos && rec.find("stall") != std::string::npos) held = true;
            EXPECT_TRUE(held) << "the gateway held the sign-out";
        }
        m_gw.stop();
    }
}

// -K by the user stops the client; SIGKILL leaves the host changed until the
// next start of the program, which undoes it from its journal.
TEST_F(SvcTunnel, MinusKAndKilledRunRestoredByNextStart) {
    ASSERT_TRUE(m_gw.start(l(), g_work, {"kmp.routes=[[\"0.0.0.0\",\"0.0.0.0\"]]", "kmp.monitor_routes=1"}));
    lab::Snapshot before = l().snapshot();
    CLIENT_RC(0, [&]() -> int {
        Proc p;
        REQUIRE_TRUE(startClient(p));
        REQUIRE_TRUE(waitStatus("Connecting to Server", 60, &p));
        Proc k;
        REQUIRE_TRUE(k.start(alice(), {"-K"}));
        EXPECT_EQ(0, k.wait()) << k.out() << k.err();
        // -K returns once the client has ended.
        EXPECT_EQ(0, p.wait(1)) << p.out() << p.err();
        return 0;
    });
    lab::Snapshot afterK = l().snapshot();
    EXPECT_TRUE(before == afterK) << before.diff(afterK);
    // A fresh gateway: its tun device serves one channel at a time.
    ASSERT_TRUE(m_gw.start(l(), g_work, {"kmp.routes=[[\"0.0.0.0\",\"0.0.0.0\"]]", "kmp.monitor_routes=1"}));

    CLIENT_RC(0, [&]() -> int {
        Proc p;
        REQUIRE_TRUE(startClient(p));
        REQUIRE_TRUE(waitStatus("Connecting to Server", 60, &p));
        EXPECT_TRUE(ping());
        kill(p.pid(), SIGKILL);
        EXPECT_EQ(128 + SIGKILL, p.wait());
        return 0;
    });
    lab::Snapshot killed = l().snapshot();
    EXPECT_FALSE(before == killed) << "a killed full tunnel leaves its routes and rules";
    CLIENT_RC(0, [&]() -> int {
        // The next start (here the service role) undoes the rest first.
        REQUIRE_TRUE(serviceStartsAndStops(alice(), 20));
        return 0;
    });
    lab::Snapshot restored = l().snapshot();
    EXPECT_TRUE(before == restored) << before.diff(restored);
}

// A killed tunnel's status file does not go on claiming the tunnel: the
// next start, by its user or by another, rewrites that user's file with her
// own rights (never through a link, never creating it), and once that
// service is stopped with -K, -S says no tunnel is up.
TEST_F(SvcTunnel, KilledTunnelsStatusClaimsNoTunnelAfterTheNextStart) {
    struct Case {
        const char* name;
        bool byBob;   // bob starts and stops the service
        bool linked;  // alice's status file is swapped for a link to root's file
    };
    const Case cases[] = {{"restarted by the same user", false, false},
                          {"restarted by another user", true, false},
                          {"status file swapped for a link", false, true}};
    const std::string target = "/tmp/kyvel-status-target", targetText = "root's own file\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(m_gw.start(l(), g_work, {"kmp.routes=[[\"0.0.0.0\",\"0.0.0.0\"]]", "kmp.monitor_routes=1"}));
        lab::Snapshot before = l().snapshot();
        CLIENT_RC(0, [&]() -> int {
            const std::string statusFile = alice().home + kStatusRel;
            Proc p;
            REQUIRE_TRUE(startClient(p, {"-C"}));
            REQUIRE_TRUE(waitStatus("connection status : Connected", 70, &p));
            kill(p.pid(), SIGKILL);
            EXPECT_EQ(128 + SIGKILL, p.wait());
            if (c.linked) {
                svctest::writeFile(target, targetText);
                REQUIRE_TRUE(unlink(statusFile.c_str()) == 0 && symlink(target.c_str(), statusFile.c_str()) == 0);
            }
            const lab::Lab::User restarter = c.byBob ? bob() : alice();
            Proc svc;
            REQUIRE_TRUE(svc.start(restarter, {}));
            REQUIRE_TRUE(svctest::waitListening(4242, 20));
            Proc k;
            REQUIRE_TRUE(k.start(restarter, {"-K"}));
            EXPECT_EQ(0, k.wait(120)) << k.out() << k.err();
            EXPECT_EQ(0, svc.wait(1)) << svc.out() << svc.err();
            Proc s;
            REQUIRE_TRUE(s.start(alice(), {"-S"}));
            EXPECT_EQ(0, s.wait()) << s.out() << s.err();
            if (c.linked) {
                EXPECT_EQ("Status is not available. Please check if kyvel client is running. \n", s.out());
                EXPECT_EQ(targetText, svctest::readFile(target));
                struct stat st;
                EXPECT_EQ(0, lstat(statusFile.c_str(), &st));
                EXPECT_TRUE(S_ISLNK(st.st_mode));
                unlink(statusFile.c_str());
                unlink(target.c_str());
            } else {
                EXPECT_EQ("Disconnected from Server\n", s.out());
                struct stat st;
                EXPECT_EQ(0, lstat(statusFile.c_str(), &st));
                EXPECT_EQ(alice().uid, st.st_uid);
                EXPECT_EQ(alice().gid, st.st_gid);
            }
            return 0;
        });
        lab::Snapshot restored = l().snapshot();
        EXPECT_TRUE(before == restored) << before.diff(restored);
        m_gw.stop();
    }
}

// Once its tunnel was killed, -S does not report it: nothing holds the
// tunnel, and -S says so and that the host waits for the next start (the
// file itself still says what the killed tunnel wrote). After the next start
// has restored the host, the file and -S say no tunnel is up.
TEST_F(SvcTunnel, StatusAfterAKillReportsNoTunnel) {
    ASSERT_TRUE(m_gw.start(l(), g_work, {"kmp.routes=[[\"0.0.0.0\",\"0.0.0.0\"]]", "kmp.monitor_routes=1"}));
    lab::Snapshot before = l().snapshot();
    CLIENT_RC(0, [&]() -> int {
        Proc p;
        REQUIRE_TRUE(startClient(p, {"-C"}));
        REQUIRE_TRUE(waitStatus("connection status : Connected", 70, &p));
        Proc up;
        REQUIRE_TRUE(up.start(alice(), {"-S"}));
        EXPECT_EQ(0, up.wait()) << up.out() << up.err();
        EXPECT_NE(std::string::npos, up.out().find("connection status : Connected")) << up.out();
        kill(p.pid(), SIGKILL);
        EXPECT_EQ(128 + SIGKILL, p.wait());
        const std::string left = status();
        Proc s;
        REQUIRE_TRUE(s.start(alice(), {"-S"}));
        EXPECT_EQ(0, s.wait()) << s.out() << s.err();
        EXPECT_EQ(std::string(kStatusNoTunnel) +
                      "No kyvelsvc runs the tunnel: the next start of kyvelsvc restores what it left on the host.\n",
                  s.out());
        EXPECT_EQ(left, status()) << "-S changed the file";
        REQUIRE_TRUE(serviceStartsAndStops(bob(), 60));
        Proc after;
        REQUIRE_TRUE(after.start(alice(), {"-S"}));
        EXPECT_EQ(0, after.wait()) << after.out() << after.err();
        EXPECT_EQ(kStatusNoTunnel, after.out());
        return 0;
    });
    lab::Snapshot restored = l().snapshot();
    EXPECT_TRUE(before == restored) << before.diff(restored);
}

struct FailCase {
    const char* name;
    std::vector<std::string> args;
    std::string password;
    int status;
    const char* text;
};

// Every start restores what a killed tunnel left before it signs in,
// whatever becomes of its sign-in: a wrong password, or a gateway whose name
// only the system's own resolver could know. The host is as before, the log
// says DNS was restored, and -S no longer promises a restore to come.
TEST_F(SvcTunnel, StartRestoresAKilledTunnelsHostBeforeItsSignIn) {
    const FailCase cases[] = {
        {"wrong password", {"-h", "lab-gateway", "-u", "alice", "-r", "Users", "-C"}, "wrong", 4,
         "Failed to authenticate with OXA. Error 104"},
        {"gateway name unknown", {"-h", "vpn2.corp.example", "-u", "alice", "-r", "Users", "-C"}, kPassword, 3,
         "gethostbyname failed for host vpn2.corp.example"},
    };
    const std::string logPath = alice().home + "/.kyvel_secure/kyvel/kyvelsvc.log";
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(m_gw.start(l(), g_work, {"kmp.routes=[[\"0.0.0.0\",\"0.0.0.0\"]]", "kmp.monitor_routes=1"}));
        lab::Snapshot before = l().snapshot();
        CLIENT_RC(0, [&]() -> int {
            Proc p;
            REQUIRE_TRUE(startClient(p, {"-C"}));
            REQUIRE_TRUE(waitStatus("connection status : Connected", 70, &p));
            kill(p.pid(), SIGKILL);
            EXPECT_EQ(128 + SIGKILL, p.wait());
            return 0;
        });
        lab::Snapshot killed = l().snapshot();
        ASSERT_FALSE(before == killed) << "the killed tunnel left nothing to restore";
        EXPECT_NE(std::string::npos, killed.file("/etc/resolv.conf").find("10.200.0.53"))
            << killed.file("/etc/resolv.conf");
        CLIENT_RC(0, [&]() -> int {
            const size_t logFrom = svctest::readFile(logPath).size();
            Proc f;
            REQUIRE_TRUE(f.start(alice(), c.args, true));
            REQUIRE_TRUE(f.waitFor("VPN Password: "));
            f.send(c.password + "\n");
            EXPECT_EQ(c.status, f.wait(120)) << f.out() << f.err();
            EXPECT_NE(std::string::npos, f.out().find(c.text)) << f.out();
            const std::string log = logSince(logPath, logFrom);
            EXPECT_NE(std::string::npos, log.find("restoring DNS settings")) << tail(log);
            Proc s;
            REQUIRE_TRUE(s.start(alice(), {"-S"}));
            EXPECT_EQ(0, s.wait()) << s.out() << s.err();
            EXPECT_EQ(kStatusNoTunnel, s.out());
            return 0;
        });
        lab::Snapshot after = l().snapshot();
        EXPECT_TRUE(before == after) << before.diff(after);
        m_gw.stop();
    }
}

// The gateway's record, empty for the test that holds this and gone after
// it: later tests count their sign-ins in the whole file.
class FreshRecord {
public:
    explicit FreshRecord(const std::string& path) : m_path(path) { unlink(m_path.c_str()); }
    ~FreshRecord() { unlink(m_path.c_str()); }

private:
    std::string m_path;
};

// How a test stops the program: a signal the test sends, or a key at her
// terminal, or the terminal hanging up.
enum class StopBy { Term, CtrlC, CtrlBackslash, HangUp };

struct StopWay {
    const char* name;
    StopBy how;
    int sig;
};

const StopWay kStopWays[] = {{"SIGTERM", StopBy::Term, SIGTERM},
                             {"Ctrl-C", StopBy::CtrlC, SIGINT},
                             {"Ctrl-\\", StopBy::CtrlBackslash, SIGQUIT},
                             {"hang-up", StopBy::HangUp, SIGHUP}};

// Sends the stop; false when the terminal did not take the key.
bool sendStop(Proc& p, StopBy how) {
    switch (how) {
    case StopBy::Term: return kill(p.pid(), SIGTERM) == 0;
    // The terminal echoes the key once it has sent the signal.
    case StopBy::CtrlC: p.send("\x03"); return p.waitFor("^C");
    case StopBy::CtrlBackslash: p.send("\x1c"); return p.waitFor("^\\");
    case StopBy::HangUp: p.hangUp(); return true;
    }
    return false;
}

// Sign-ins (made: requests with a session issued) and sign-outs that ended a
// session, in the gateway's record.
std::pair<size_t, size_t> sessionsMadeAndEnded(const svctest::LabGateway& gw) {
    size_t made = 0, ended = 0;
    for (const std::string& rec : gw.records("request")) {
        made += rec.find("\"signed_in\": \"alice\"") != std::string::npos;
        ended += rec.find("logout.cgi") != std::string::npos && rec.find("\"signed_out\": true") != std::string::npos;
    }
    return {made, ended};
}

// A stop during a sign-in whose answer the gateway holds and never releases
// is honoured at once: the request is given up (the log says so, not a
// timeout), the program says it was stopped and ends with 8, never as a
// failed sign-in. Held at the credentials, the gateway made no session; held
// after it gave one (the request that follows the session's cookie), that
// session is signed out.
TEST_F(SvcTunnel, StopDuringASignInTheGatewayNeverAnswersIsHonoured) {
    const struct {
        const char* name;
        const char* method;
        const char* contains;
        const char* login;  // the gateway's answer to the credentials
        bool session;
        std::vector<size_t> ways;  // of kStopWays
    } stages[] = {{"credentials held", "POST", "login.cgi", "starter0", false, {0, 1, 2, 3}},
                  // The session comes with the answer to the credentials;
                  // the page it leads to is held.
                  {"held after the session was made", "GET", "/quve/starter.cgi", "starter", true, {1, 0}}};
    const std::string logPath = alice().home + "/.kyvel_secure/kyvel/kyvelsvc.log";
    for (const auto& st : stages) {
        for (size_t w : st.ways) {
            const StopWay& way = kStopWays[w];
            SCOPED_TRACE(std::string(st.name) + ", " + way.name);
            FreshRecord record(g_work + "/gateway.jsonl");
            // Never released: the release file is never written.
            const std::string hold = std::string("faults=[{\"method\": \"") + st.method + "\", \"contains\": \"" +
                                     st.contains + "\", \"action\": \"hold\", \"release\": \"" + g_work +
                                     "/never-released\"}]";
            ASSERT_TRUE(m_gw.start(l(), g_work, {"kmp.esp=null", std::string("login.result=\"") + st.login + "\"", hold}));
            lab::Snapshot before = l().snapshot();
            CLIENT_RC(0, [&]() -> int {
                const size_t logFrom = svctest::readFile(logPath).size();
                Proc p;
                p.errorToPipe();
                REQUIRE_TRUE(startClient(p, {}, [] { signal(SIGHUP, SIG_DFL); }));
                const long end = svctest::nowMs() + 120000;
                while (m_gw.records("hold_answer").empty() && svctest::nowMs() < end) p.pump(50);
                REQUIRE_TRUE(!m_gw.records("hold_answer").empty());
                REQUIRE_TRUE(sendStop(p, way.how));
                EXPECT_EQ(8, p.wait(120)) << p.out() << p.err();
                // The answer is still held: the program ended at the stop.
                EXPECT_TRUE(m_gw.records("hold_answer_end").empty());
                const std::string said = p.out() + p.err();
                EXPECT_NE(std::string::npos, said.find("Stopped by signal " + std::to_string(way.sig) + " (" +
                                                       strsignal(way.sig) + ") before the tunnel was up"))
                    << said;
                EXPECT_EQ(std::string::npos, said.find("Failed to authenticate")) << said;
                EXPECT_EQ(st.session, said.find("the session was signed out") != std::string::npos) << said;
                const std::string log = logSince(logPath, logFrom);
                EXPECT_NE(std::string::npos, log.find("a wait was given up at signal " + std::to_string(way.sig)))
                    << tail(log);
                EXPECT_FALSE(exists(kRecord));
                return 0;
            });
            lab::Snapshot after = l().snapshot();
            EXPECT_TRUE(before == after) << before.diff(after);
            const auto [made, ended] = sessionsMadeAndEnded(m_gw);
            EXPECT_EQ(st.session ? 1u : 0u, made) << "sessions the gateway made";
            EXPECT_EQ(made, ended) << "a session was left open";
            m_gw.stop();
        }
    }
}

// A stop while the tunnel is being built, after the sign-in: the gateway
// holds its answer to the channel's set-up request, or opens the channel and
// withholds the configuration. Whatever the stop and the mode, the session
// is signed out, the program says it was stopped before the tunnel was up
// and ends with 8, and the host is as it was.
TEST_F(SvcTunnel, StopWhileTheTunnelIsBeingBuiltEndsWith8) {
    const struct {
        const char* name;
        std::string set;
        const char* record;  // the gateway's record that the stage has come
        std::vector<std::string> args;
        std::vector<size_t> ways;
    } stages[] = {{"channel set-up held",
                   "faults=[{\"method\": \"POST\", \"contains\": \"/quve/js\", \"action\": \"hold\", \"release\": \"" +
                       g_work + "/never-released\"}]",
                   "hold_answer",
                   {},
                   {0, 1, 2, 3}},
                  {"channel set-up held, wrapper mode",
                   "faults=[{\"method\": \"POST\", \"contains\": \"/quve/js\", \"action\": \"hold\", \"release\": \"" +
                       g_work + "/never-released\"}]",
                   "hold_answer",
                   {"-C"},
                   {1}},
                  {"configuration withheld", "kmp.withhold_301=true", "kmp_withheld", {}, {0, 1}}};
    for (const auto& st : stages) {
        for (size_t w : st.ways) {
            const StopWay& way = kStopWays[w];
            SCOPED_TRACE(std::string(st.name) + ", " + way.name);
            FreshRecord record(g_work + "/gateway.jsonl");
            ASSERT_TRUE(m_gw.start(l(), g_work, {"kmp.routes=[[\"0.0.0.0\",\"0.0.0.0\"]]", st.set}));
            lab::Snapshot before = l().snapshot();
            CLIENT_RC(0, [&]() -> int {
                Proc p;
                p.errorToPipe();
                REQUIRE_TRUE(startClient(p, st.args, [] { signal(SIGHUP, SIG_DFL); }));
                const long end = svctest::nowMs() + 120000;
                while (m_gw.records(st.record).empty() && svctest::nowMs() < end) p.pump(50);
                REQUIRE_TRUE(!m_gw.records(st.record).empty());
                REQUIRE_TRUE(sendStop(p, way.how));
                EXPECT_EQ(8, p.wait(120)) << p.out() << p.err();
                const std::string said = p.out() + p.err();
                EXPECT_NE(std::string::npos, said.find("Stopped by signal " + std::to_string(way.sig) + " (" +
                                                       strsignal(way.sig) +
                                                       ") before the tunnel was up; the session was signed out."))
                    << said;
                EXPECT_EQ(std::string::npos, status().find("Connecting to Server")) << status();
                EXPECT_FALSE(exists(kRecord));
                return 0;
            });
            lab::Snapshot after = l().snapshot();
            EXPECT_TRUE(before == after) << before.diff(after);
            const auto [made, ended] = sessionsMadeAndEnded(m_gw);
            EXPECT_EQ(1u, made);
            EXPECT_EQ(1u, ended) << "the session was not signed out";
            m_gw.stop();
        }
    }
}

// A start that signs in while another takes the tunnel loses the race
// without holding anything: bob's sign-in, held at the gateway, runs with no
// lock, alice's start takes the tunnel meanwhile; once bob's answer comes,
// his start signs its session out, names her process and ends with 5. Her
// tunnel carries on untouched.
TEST_F(SvcTunnel, StartThatLosesTheRaceSignsOutAndNamesTheHolder) {
    const std::string release = g_work + "/release-race";
    unlink(release.c_str());
    FreshRecord record(g_work + "/gateway.jsonl");
    ASSERT_TRUE(m_gw.start(l(), g_work, {"kmp.esp=null", "login.users={\"alice\": \"secret\", \"bob\": \"bobs\"}",
                                         "faults=[{\"method\": \"POST\", \"contains\": \"starter0.cgi\", \"count\": 1, "
                                         "\"action\": \"hold\", \"release\": \"" + release + "\"}]"}));
    lab::Snapshot before = l().snapshot();
    EXPECT_EQ(0, l().runInClient([&]() -> int {
        Proc bobStart;
        REQUIRE_TRUE(bobStart.start(bob(), {"-h", "lab-gateway", "-u", "bob", "-r", "Users", "-p", "bobs", "-C"}));
        const long end = svctest::nowMs() + 120000;
        while (m_gw.records("hold_answer").empty() && svctest::nowMs() < end) bobStart.pump(50);
        REQUIRE_TRUE(!m_gw.records("hold_answer").empty());
        Proc p;
        REQUIRE_TRUE(startClient(p, {"-C"}));
        REQUIRE_TRUE(waitStatus("Connecting to Server", 60, &p));
        lab::Snapshot up = l().snapshot();
        REQUIRE_TRUE(svctest::writeFile(release, ""));
        EXPECT_EQ(5, bobStart.wait(120)) << bobStart.out() << bobStart.err();
        EXPECT_NE(std::string::npos, bobStart.err().find("Another kyvelsvc is running the tunnel: process " +
                                                         std::to_string(p.pid()) + " of user alice."))
            << bobStart.err();
        EXPECT_TRUE(ping()) << "alice's tunnel was undone";
        lab::Snapshot still = l().snapshot();
        EXPECT_TRUE(up == still) << up.diff(still);
        p.send("\x03");
        EXPECT_EQ(0, p.wait(60)) << p.out() << p.err();
        return 0;
    }, 420));
    lab::Snapshot after = l().snapshot();
    EXPECT_TRUE(before == after) << before.diff(after);
    // Each session made is signed out: bob's by his lost start, alice's by
    // her Ctrl-C.
    size_t made = 0, out = 0;
    for (const std::string& rec : m_gw.records("request")) {
        made += rec.find("\"signed_in\": \"") != std::string::npos;
        out += rec.find("logout.cgi") != std::string::npos && rec.find("\"signed_out\": true") != std::string::npos;
    }
    EXPECT_EQ(2u, made);
    EXPECT_EQ(2u, out) << "a session was left open";
    m_gw.stop();
}

// Bob's start, stopped (SIGSTOP, by bob) while it signs in, holds nothing
// alice needs: her start signs in and brings her tunnel up. His next start
// is refused before its sign-in, naming her and her process.
TEST_F(SvcTunnel, AnotherUsersStartStoppedBeforeItsSignInDoesNotHoldTheTunnel) {
    ASSERT_TRUE(m_gw.start(l(), g_work, {"kmp.esp=null"}));
    // (its waits add up to 360 s at most)
    EXPECT_EQ(0, l().runInClient([&]() -> int {
        // A sign-in target that takes connections and never answers: bob's
        // sign-in waits there, past his password and the reachability test.
        Proc silent;
        REQUIRE_TRUE(silent.startArgv(
            {"/usr/bin/python3", "-c",
             "import socket\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
             "s.bind(('127.0.0.1',443))\ns.listen(8)\nprint('LISTENING',flush=True)\nkept=[]\n"
             "while True:\n  c,_=s.accept()\n  kept.append(c)\n  print('ACCEPTED',len(kept),flush=True)\n"},
            false, nullptr));
        REQUIRE_TRUE(silent.waitFor("LISTENING"));
        Proc bobStart;
        REQUIRE_TRUE(bobStart.start(bob(), {"-h", "127.0.0.1", "-u", "bob", "-r", "Users", "-p", "any"}));
        // The reachability test, then the sign-in's own connection.
        REQUIRE_TRUE(silent.waitFor("ACCEPTED 2", 60));
        Proc stop;
        REQUIRE_TRUE(stop.start(bob(), {"-c", "kill -STOP " + std::to_string(bobStart.pid())}, false, nullptr,
                                "/bin/bash"));
        EXPECT_EQ(0, stop.wait());
        REQUIRE_TRUE(waitUntil([&] { return procState(bobStart.pid()) == 'T'; }, 30));

        Proc p;
        REQUIRE_TRUE(startClient(p));
        EXPECT_TRUE(waitStatus("Connecting to Server", 60, &p)) << "alice's start was refused";
        EXPECT_TRUE(ping());
        if (p.wait(0) == -1) {
            Proc again;
            REQUIRE_TRUE(again.start(bob(), {"-h", "lab-gateway", "-u", "bob", "-r", "Users", "-p", "any"}));
            EXPECT_EQ(5, again.wait(60)) << again.out() << again.err();
            EXPECT_NE(std::string::npos, again.err().find("Another kyvelsvc is running the tunnel: process " +
                                                          std::to_string(p.pid()) + " of user alice."))
                << again.err();
            p.send("\x03");
            EXPECT_EQ(0, p.wait(30)) << p.out() << p.err();
        }
        EXPECT_EQ('T', procState(bobStart.pid())) << "bob's start went on";
        kill(bobStart.pid(), SIGKILL);
        bobStart.wait();
        return 0;
    }, 420));
    size_t bobs = 0, alices = 0;
    for (const std::string& rec : m_gw.records("request")) {
        if (rec.find("login.cgi") == std::string::npos) continue;
        bobs += rec.find("username=bob") != std::string::npos;
        alices += rec.find("username=alice") != std::string::npos;
    }
    EXPECT_EQ(0u, bobs) << "bob's refused start signed in";
    EXPECT_LT(0u, alices);
}

// The next start never waits on the user whose status file a tunnel kept:
// a tunnel ended with Ctrl-C has said so itself and leaves no record, and
// the rewrite after a killed one, which runs with that user's ids, is ended
// once its time is up whether it waits in the file system or the user
// stopped it (alice sends SIGSTOP to everything she may signal, as long as
// bob's start runs). Bob's start listens; the record is gone; the log names
// alice and the file.
TEST_F(SvcTunnel, NextStartNeverWaitsOnTheRecordedUser) {
    enum class End { CtrlC, Killed };
    enum class Rewrite { None, HeldInFileSystem, StoppedByItsUser };
    struct Case {
        const char* name;
        End end;
        Rewrite rewrite;
    };
    const Case cases[] = {{"ended by Ctrl-C", End::CtrlC, Rewrite::None},
                          {"killed; the rewrite waits in the file system", End::Killed, Rewrite::HeldInFileSystem},
                          {"killed; the rewrite stopped by its user", End::Killed, Rewrite::StoppedByItsUser}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(m_gw.start(l(), g_work, {"kmp.esp=null"}));
        CLIENT_RC(0, [&]() -> int {
            const std::string bobLog = bob().home + "/.kyvel_secure/kyvel/kyvelsvc.log";
            Proc p;
            REQUIRE_TRUE(startClient(p, {"-C"}));
            REQUIRE_TRUE(waitStatus("Connecting to Server", 60, &p));
            if (c.end == End::CtrlC) {
                p.send("\x03");
                EXPECT_EQ(0, p.wait(30)) << p.out() << p.err();
                EXPECT_FALSE(exists(kRecord)) << "a clean end left its record";
            } else {
                kill(p.pid(), SIGKILL);
                EXPECT_EQ(128 + SIGKILL, p.wait());
                EXPECT_TRUE(exists(kRecord));
            }
            const std::string left = status();
            Proc stopper;
            if (c.rewrite == Rewrite::StoppedByItsUser)
                REQUIRE_TRUE(stopper.start(alice(), {"-c", "while :; do kill -STOP -1 2>/dev/null; done"}, false,
                                           nullptr, "/bin/bash"));
            // Every open in alice's folder waits for this test's answer.
            lab::OpenHold hold(alice().home + kKyvelRel);
            REQUIRE_TRUE(hold.ok());
            const size_t logFrom = svctest::readFile(bobLog).size();
            Proc svc;
            REQUIRE_TRUE(svc.start(bob(), {}));
            bool listens = false, sawStopped = false;
            int opens = 0;
            pid_t child = 0;
            for (long end = svctest::nowMs() + 60000; !(listens = svctest::waitListening(4242, 0));) {
                if (svctest::nowMs() > end) break;
                if (c.rewrite == Rewrite::StoppedByItsUser) {
                    if (child == 0) child = childOf(svc.pid(), alice().uid);
                    sawStopped = sawStopped || (child > 0 && procState(child) == 'T');
                }
                lab::OpenHold::Open o;
                if (!hold.next(o, 100)) continue;
                opens++;
                child = o.pid;
                EXPECT_EQ(".kyvel_status", o.name);
                if (c.rewrite == Rewrite::HeldInFileSystem) continue;  // never answered
                if (c.rewrite == Rewrite::StoppedByItsUser) {
                    // The stop came too late to land before the open: it is
                    // pending while the open waits, and lands as the open
                    // returns. The open is refused, so that the file is the
                    // same wherever the stop landed.
                    EXPECT_TRUE(waitUntil([&] { return (procStatus(child, "ShdPnd", 16) >> (SIGSTOP - 1)) & 1; }, 30));
                    EXPECT_TRUE(hold.answer(o, false));
                } else {
                    EXPECT_TRUE(hold.answer(o));
                }
            }
            EXPECT_TRUE(listens) << "the start waited on alice";
            if (c.rewrite == Rewrite::StoppedByItsUser) {
                EXPECT_TRUE(sawStopped) << "the rewrite's child was not seen stopped";
            } else {
                EXPECT_EQ(c.rewrite == Rewrite::None ? 0 : 1, opens);
            }
            hold.release();
            if (stopper.pid() > 0) {
                kill(stopper.pid(), SIGKILL);
                stopper.wait();
            }
            if (child > 0) {
                EXPECT_EQ(0, procState(child)) << "the rewrite's child is left";
            }
            EXPECT_FALSE(exists(kRecord));
            kill(svc.pid(), SIGTERM);
            EXPECT_EQ(0, svc.wait()) << svc.out() << svc.err();
            std::string log = logSince(bobLog, logFrom);
            const std::string named = "of user alice (" + std::to_string(alice().uid) + ") was not rewritten within";
            if (c.rewrite == Rewrite::None) {
                EXPECT_EQ(std::string::npos, log.find(".kyvel_status")) << tail(log);
            } else {
                EXPECT_NE(std::string::npos, log.find(".kyvel_status " + named)) << tail(log);
            }
            // The file may still say what the killed tunnel wrote; -S,
            // with no tunnel held, says none is up.
            EXPECT_EQ(left, status());
            Proc s;
            REQUIRE_TRUE(s.start(alice(), {"-S"}));
            EXPECT_EQ(0, s.wait()) << s.out() << s.err();
            EXPECT_EQ(0u, s.out().find(kStatusNoTunnel)) << s.out();
            EXPECT_EQ(std::string::npos, s.out().find("Connecting to Server")) << s.out();
            if (c.end == End::CtrlC) {
                EXPECT_EQ(kStatusNoTunnel, s.out());
            }
            // Whatever of alice's a failure left behind goes.
            Proc k;
            if (k.start(alice(), {"-c", "kill -CONT -1; kill -KILL -1"}, false, nullptr, "/bin/bash")) k.wait();
            return 0;
        });
        m_gw.stop();
    }
}

// The start's own stop signals are answered while it rewrites a killed
// tunnel's status file: the rewrite (held in the file system) is ended, the
// record kept for the next start, which rewrites it.
TEST_F(SvcTunnel, StopSignalsAnsweredWhileTheStatusIsRewritten) {
    ASSERT_TRUE(m_gw.start(l(), g_work, {"kmp.esp=null"}));
    CLIENT_RC(0, [&]() -> int {
        const std::string bobLog = bob().home + "/.kyvel_secure/kyvel/kyvelsvc.log";
        Proc p;
        REQUIRE_TRUE(startClient(p));
        REQUIRE_TRUE(waitStatus("Connecting to Server", 60, &p));
        kill(p.pid(), SIGKILL);
        EXPECT_EQ(128 + SIGKILL, p.wait());
        const std::string left = status();
        for (int sig : {SIGINT, SIGTERM, SIGQUIT}) {
            SCOPED_TRACE(strsignal(sig));
            lab::OpenHold hold(alice().home + kKyvelRel);
            REQUIRE_TRUE(hold.ok());
            const size_t logFrom = svctest::readFile(bobLog).size();
            Proc svc;
            REQUIRE_TRUE(svc.start(bob(), {}));
            lab::OpenHold::Open o;
            REQUIRE_TRUE(hold.next(o, 60000));
            EXPECT_EQ(".kyvel_status", o.name);
            kill(svc.pid(), sig);
            EXPECT_EQ(0, svc.wait(60)) << svc.out() << svc.err();
            hold.release();
            EXPECT_TRUE(exists(kRecord));
            EXPECT_EQ(left, status());
            std::string log = logSince(bobLog, logFrom);
            EXPECT_NE(std::string::npos, log.find("of user alice (" + std::to_string(alice().uid) +
                                                  ") was rewritten: the rewrite was ended and the record kept"))
                << tail(log);
            EXPECT_NE(std::string::npos, log.find("Got signal " + std::to_string(sig) + " (")) << tail(log);
        }
        EXPECT_TRUE(serviceStartsAndStops(bob(), 60));
        EXPECT_FALSE(exists(kRecord));
        EXPECT_EQ("Disconnected from Server\n", status());
        return 0;
    });
}

// What a killed tunnel of alice's leaves for the next start: the record
// naming her (as the program writes it) and her status file claiming the
// tunnel. False when they could not be made.
bool leaveKilledTunnelsRecord(const lab::Lab::User& a) {
    const std::string dir = a.home + kKyvelRel;
    mkdir(kStateDir, 0700);
    for (std::string p : {a.home + "/.kyvel_secure", dir}) {
        mkdir(p.c_str(), 0700);
        if (chown(p.c_str(), a.uid, a.gid) != 0) return false;
    }
    const std::string status = a.home + kStatusRel;
    return svctest::writeFile(kRecord, std::to_string(a.uid) + "\n", 0600) &&
           svctest::writeFile(status, "Connecting to Server\n", 0644) && chown(status.c_str(), a.uid, a.gid) == 0;
}

// A rewrite held in a file system that does not answer even its kill (a
// FUSE whose daemon hangs: the look-up it has taken is never answered)
// holds nothing of its caller's: its 0 to 2 are /dev/null, so a caller that
// reads the start's output to its end is not held when the start ends
// first; and while the service runs, it is reaped as soon as it ends.
TEST_F(SvcTunnel, RewriteThatOutlivesItsKillHoldsNothingOfItsCallerAndIsReaped) {
    enum class Then { StartEndsFirst, RewriteEndsFirst };
    const struct {
        const char* name;
        Then then;
    } cases[] = {{"the start ends while the rewrite is held", Then::StartEndsFirst},
                 {"the rewrite ends while the service runs", Then::RewriteEndsFirst}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLIENT_RC(0, [&]() -> int {
            const std::string bobLog = bob().home + "/.kyvel_secure/kyvel/kyvelsvc.log";
            // (a file system an earlier failure left there goes first)
            umount2((alice().home + kKyvelRel).c_str(), MNT_DETACH);
            REQUIRE_TRUE(leaveKilledTunnelsRecord(alice()));
            lab::HungFs fs(alice().home + kKyvelRel);
            if (!fs.ok()) ADD_FAILURE() << fs.error();
            REQUIRE_TRUE(fs.ok());
            const size_t logFrom = svctest::readFile(bobLog).size();
            Proc svc;  // its standard input, output and error are the test's pipes
            REQUIRE_TRUE(svc.start(bob(), {}));
            lab::HungFs::Lookup held;
            REQUIRE_TRUE(fs.next(held, 60000));
            EXPECT_EQ(".kyvel_status", held.name);
            pid_t child = 0;
            EXPECT_TRUE(waitUntil([&] { return (child = childOf(svc.pid(), alice().uid)) > 0; }, 30));
            REQUIRE_TRUE(child > 0);
            const std::string fdDir = "/proc/" + std::to_string(child) + "/fd";
            std::vector<std::string> fds;
            if (DIR* d = opendir(fdDir.c_str())) {
                while (struct dirent* e = readdir(d))
                    if (e->d_name[0] != '.') fds.push_back(e->d_name);
                closedir(d);
            }
            std::sort(fds.begin(), fds.end());
            EXPECT_EQ((std::vector<std::string>{"0", "1", "2"}), fds);
            for (const std::string& fd : fds) {
                char target[256] = {};
                ssize_t n = readlink((fdDir + "/" + fd).c_str(), target, sizeof target - 1);
                EXPECT_EQ("/dev/null", std::string(target, n > 0 ? size_t(n) : 0)) << "fd " << fd;
            }
            // The start goes on past the rewrite's time and its kill.
            EXPECT_TRUE(svctest::waitListening(4242, 60)) << "the start waited on alice";
            EXPECT_EQ('D', procState(child)) << "the rewrite did not outlive its kill";
            std::string log = logSince(bobLog, logFrom);
            EXPECT_NE(std::string::npos,
                      log.find(".kyvel_status of user alice (" + std::to_string(alice().uid) +
                               ") was not rewritten within " + std::to_string(kStatusRewriteSeconds) + " s: the rewrite (pid "))
                << tail(log);
            EXPECT_NE(std::string::npos, log.find("was killed but has not ended (reaped when it ends); the record dropped"))
                << tail(log);
            EXPECT_FALSE(exists(kRecord));
            if (c.then == Then::StartEndsFirst) {
                kill(svc.pid(), SIGTERM);
                // Read to the end of the start's output and error (a guard:
                // the rewrite stays held until the test answers).
                bool ended = false;
                for (long end = svctest::nowMs() + 60000; svctest::nowMs() < end;)
                    if (!svc.pump(500)) {
                        ended = true;
                        break;
                    }
                EXPECT_TRUE(ended) << "the rewrite held the start's output";
                EXPECT_EQ('D', procState(child)) << "the start's output ended only with the rewrite";
                fs.release();  // first: a wait for output that never ends would never end
                EXPECT_EQ(0, svc.wait()) << svc.out() << svc.err();
                // Reaped now by whoever took it over.
                EXPECT_TRUE(waitUntil([&] { return procState(child) == 0 || procState(child) == 'Z'; }, 60));
            } else {
                EXPECT_TRUE(fs.answer(held));
                const std::string reaped = "(pid " + std::to_string(child) + ") that outlived its kill has ended";
                EXPECT_TRUE(waitUntil([&] { return logSince(bobLog, logFrom).find(reaped) != std::string::npos; }, 60))
                    << tail(logSince(bobLog, logFrom));
                EXPECT_EQ(0, procState(child)) << "the rewrite is left a zombie of the service";
                EXPECT_NE(0, procState(svc.pid()));
                EXPECT_NE('Z', procState(svc.pid())) << "the service ended";
                kill(svc.pid(), SIGTERM);
                EXPECT_EQ(0, svc.wait()) << svc.out() << svc.err();
            }
            fs.release();
            unlink((alice().home + kStatusRel).c_str());
            return 0;
        });
    }
}

// Time the start spends stopped (SIGSTOP by its own user, as Ctrl-Z does)
// while the status is rewritten does not count against the rewrite's time:
// stopped longer than that while the rewrite waits (its open held), then
// continued, the start lets the rewrite finish, and the log says it did.
TEST_F(SvcTunnel, StopOfTheStartDoesNotCountAgainstTheRewrite) {
    CLIENT_RC(0, [&]() -> int {
        const std::string bobLog = bob().home + "/.kyvel_secure/kyvel/kyvelsvc.log";
        REQUIRE_TRUE(leaveKilledTunnelsRecord(alice()));
        lab::OpenHold hold(alice().home + kKyvelRel);
        REQUIRE_TRUE(hold.ok());
        const size_t logFrom = svctest::readFile(bobLog).size();
        Proc svc;
        REQUIRE_TRUE(svc.start(bob(), {}));
        lab::OpenHold::Open o;
        REQUIRE_TRUE(hold.next(o, 60000));
        EXPECT_EQ(".kyvel_status", o.name);
        auto signalAsBob = [&](const char* sig) {
            Proc k;
            return k.start(bob(), {"-c", std::string("kill -") + sig + " " + std::to_string(svc.pid())}, false,
                           nullptr, "/bin/bash") &&
                   k.wait() == 0;
        };
        REQUIRE_TRUE(signalAsBob("STOP"));
        REQUIRE_TRUE(waitUntil([&] { return procState(svc.pid()) == 'T'; }, 30));
        // Stopped for longer than the rewrite may take (the case itself, not
        // a wait for something to happen).
        const long stoppedAt = svctest::nowMs();
        waitUntil([&] { return svctest::nowMs() - stoppedAt > (kStatusRewriteSeconds + 1) * 1000L; },
                  kStatusRewriteSeconds + 30);
        const std::string ctxt = "/proc/" + std::to_string(svc.pid()) + "/task/" + std::to_string(svc.pid());
        auto sleeps = [&] {
            std::istringstream st(svctest::readFile(ctxt + "/status"));
            for (std::string line; std::getline(st, line);)
                if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0) return strtoull(line.c_str() + 24, nullptr, 10);
            return 0ULL;
        };
        const unsigned long long before = sleeps();
        REQUIRE_TRUE(signalAsBob("CONT"));
        // Two waits of the start after it went on: it has looked at its
        // time since, and a start that counted the stop has ended the
        // rewrite by then.
        EXPECT_TRUE(waitUntil([&] { return sleeps() >= before + 2; }, 30));
        EXPECT_NE(0, procState(o.pid)) << "the rewrite was ended";
        EXPECT_TRUE(hold.answer(o));
        EXPECT_TRUE(svctest::waitListening(4242, 60));
        hold.release();
        EXPECT_EQ("Disconnected from Server\n", status());
        EXPECT_FALSE(exists(kRecord));
        std::string log = logSince(bobLog, logFrom);
        EXPECT_NE(std::string::npos,
                  log.find("the status file of user " + std::to_string(alice().uid) + " says no tunnel is up"))
            << tail(log);
        EXPECT_EQ(std::string::npos, log.find("not rewritten")) << tail(log);
        kill(svc.pid(), SIGTERM);
        EXPECT_EQ(0, svc.wait()) << svc.out() << svc.err();
        unlink((alice().home + kStatusRel).c_str());
        return 0;
    });
}

// The state folder and what the program leaves in it belong to root and
// root's group, not the group of the user who started it; a folder and lock
// an older run left in the user's group are given back to root's.
TEST_F(SvcTunnel, StateFolderAndItsFilesAreRoots) {
    ASSERT_TRUE(m_gw.start(l(), g_work, {"kmp.routes=[[\"0.0.0.0\",\"0.0.0.0\"]]", "kmp.monitor_routes=1"}));
    lab::Snapshot before = l().snapshot();
    CLIENT_RC(0, [&]() -> int {
        const std::string lock = std::string(kStateDir) + "/owner.lock";
        mkdir(kStateDir, 0700);
        if (!exists(lock)) svctest::writeFile(lock, "", 0600);
        REQUIRE_TRUE(chown(kStateDir, 0, alice().gid) == 0 && chown(lock.c_str(), 0, alice().gid) == 0);
        Proc p;
        REQUIRE_TRUE(startClient(p));
        REQUIRE_TRUE(waitStatus("Connecting to Server", 60, &p));
        kill(p.pid(), SIGKILL);
        EXPECT_EQ(128 + SIGKILL, p.wait());
        std::vector<std::string> names;
        DIR* d = opendir(kStateDir);
        REQUIRE_TRUE(d != nullptr);
        while (struct dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
        bool routes = false;
        for (const std::string& n : names) routes = routes || n.rfind("routes-", 0) == 0;
        EXPECT_TRUE(routes);
        EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "status-owner"));
        EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "owner.lock"));
        names.push_back(".");
        for (const std::string& n : names) {
            struct stat st;
            EXPECT_EQ(0, lstat((std::string(kStateDir) + "/" + n).c_str(), &st)) << n;
            EXPECT_EQ(0u, st.st_uid) << n;
            EXPECT_EQ(0u, st.st_gid) << n;
            EXPECT_EQ(0u, st.st_mode & 077) << n;
        }
        // The next start undoes the killed tunnel.
        REQUIRE_TRUE(serviceStartsAndStops(bob(), 60));
        return 0;
    });
    lab::Snapshot restored = l().snapshot();
    EXPECT_TRUE(before == restored) << before.diff(restored);
}

// Another user connecting to the control port during the tunnel is closed
// without a reply and the tunnel carries on.
TEST_F(SvcTunnel, OtherUserOnControlPortGetsNothing) {
    ASSERT_TRUE(m_gw.start(l(), g_work, {"kmp.esp=null"}));
    CLIENT_RC(0, [&]() -> int {
        Proc p;
        REQUIRE_TRUE(startClient(p));
        REQUIRE_TRUE(waitStatus("Connecting to Server", 60, &p));
        Proc b;
        REQUIRE_TRUE(b.start(bob(),
                             {"-c",
                              "import socket\ns=socket.create_connection(('127.0.0.1',4242),10)\n"
                              "s.settimeout(10)\ntry:\n  s.sendall(bytes(64))\n  d=s.recv(100)\nexcept ConnectionResetError:\n  d=b''\n"
                              "print('GOT',len(d),flush=True)\n"},
                             false, nullptr, "/usr/bin/python3"));
        EXPECT_EQ(0, b.wait());
        EXPECT_NE(std::string::npos, b.out().find("GOT 0")) << b.out() << b.err();
        EXPECT_TRUE(ping());
        p.send("\x03");
        EXPECT_EQ(0, p.wait(30)) << p.out() << p.err();
        return 0;
    });
}

// Failures end with their own status and leave the host as it was.
TEST_F(SvcTunnel, FailureStatuses) {
    ASSERT_TRUE(m_gw.start(l(), g_work));
    lab::Snapshot before = l().snapshot();
    const FailCase cases[] = {
        {"wrong password", {"-h", "lab-gateway", "-u", "alice", "-r", "Users"}, "wrong", 4,
         "Failed to authenticate with OXA"},
        {"unknown host", {"-h", "nohost.invalid", "-u", "alice", "-r", "Users"}, kPassword, 3, "Unable to connect"},
        {"nobody listens", {"-h", "198.51.100.1", "-u", "alice", "-r", "Users"}, kPassword, 3, "Unable to connect"},
    };
    CLIENT_RC(0, [&]() -> int {
        for (const FailCase& c : cases) {
            Proc p;
            REQUIRE_TRUE(p.start(alice(), c.args, true));
            REQUIRE_TRUE(p.waitFor("VPN Password: "));
            p.send(c.password + "\n");
            EXPECT_EQ(c.status, p.wait(60)) << c.name << "\n" << p.out() << p.err();
            EXPECT_NE(std::string::npos, p.out().find(c.text)) << c.name << "\n" << p.out();
            EXPECT_EQ(std::string::npos, p.out().find(c.password + "\r")) << "the password was echoed";
        }
        return 0;
    });
    lab::Snapshot after = l().snapshot();
    EXPECT_TRUE(before == after) << before.diff(after);
}

// Session parameters from standard input: no sign-in; shell text in the
// cookie reaches the gateway as bytes and runs nothing; a cookie the
// gateway refuses ends with status 6.
TEST_F(SvcTunnel, CookieFromStandardInputIsInert) {
    ASSERT_TRUE(m_gw.start(l(), g_work, {"kmp.esp=null"}));
    lab::Snapshot before = l().snapshot();
    CLIENT_RC(0, [&]() -> int {
        Proc p;
        REQUIRE_TRUE(p.start(alice(), {"-x"}));
        p.send("cookie\nQSID=$(touch /tmp/pwned);`touch /tmp/pwned2`\noxahost\nlab-gateway\ncert_md5\n\n");
        p.closeInput();
        EXPECT_EQ(6, p.wait(60)) << p.out() << p.err();
        EXPECT_NE(0, access("/tmp/pwned", F_OK));
        EXPECT_NE(0, access("/tmp/pwned2", F_OK));
        return 0;
    });
    lab::Snapshot after = l().snapshot();
    EXPECT_TRUE(before == after) << before.diff(after);
    bool seen = false;
    for (const std::string& rec : m_gw.records("request"))
        if (rec.find("$(touch /tmp/pwned)") != std::string::npos) seen = true;
    EXPECT_TRUE(seen) << "the cookie reached the gateway as it was written";
}

// A CA the caller names in SSL_CERT_FILE, which signed a forged gateway,
// is not trusted: the program reads only the system's bundle.
TEST_F(SvcTunnel, ForgedGatewayRefusedWhateverTheEnvironment) {
    std::string forged = g_work + "/forged";
    ASSERT_EQ(0, mkdir(forged.c_str(), 0755));
    std::string out;
    ASSERT_EQ(0, lab::runCapture({"/usr/bin/python3", std::string(KYVEL_SOURCE_DIR) + "/tests/gateway/pki.py",
                                  forged + "/pki", "--host", "lab-gateway", "--ip", lab::Lab::kGatewayWan},
                                 &out, 120));
    ASSERT_TRUE(m_gw.start(l(), forged));
    CLIENT_RC(0, [&]() -> int {
        Proc p;
        REQUIRE_TRUE(p.start(alice(), {"-h", "lab-gateway", "-u", "alice", "-r", "Users", "-p", kPassword}, false,
                             [&] {
                                 setenv("SSL_CERT_FILE", (forged + "/pki/ca.pem").c_str(), 1);
                                 setenv("SSL_CERT_DIR", (forged + "/pki").c_str(), 1);
                             }));
        EXPECT_EQ(4, p.wait(60)) << p.out() << p.err();
        std::string log = svctest::readFile(alice().home + "/.kyvel_secure/kyvel/kyvelsvc.log");
        EXPECT_NE(std::string::npos, log.find("certificate verify failed")) << log;
        return 0;
    });
}

// -g zips the logs as the user and uploads them; the archive is removed,
// and a link planted at its name changes nothing beyond the user's rights.
TEST_F(SvcTunnel, LogUpload) {
    ASSERT_TRUE(m_gw.start(l(), g_work));
    CLIENT_RC(0, [&]() -> int {
        std::string dir = alice().home + "/.kyvel_secure/kyvel/";
        std::string bobFile = bob().home + "/private.txt";
        REQUIRE_TRUE(svctest::writeFile(bobFile, "bob's\n", 0600));
        REQUIRE_TRUE(chown(bobFile.c_str(), bob().uid, bob().gid) == 0);
        // Alice's folder exists once her log does.
        Proc v;
        REQUIRE_TRUE(v.start(alice(), {"-v"}));
        EXPECT_EQ(0, v.wait()) << v.out() << v.err();
        unlink((dir + "kyvel.zip").c_str());
        REQUIRE_TRUE(symlink(bobFile.c_str(), (dir + "kyvel.zip").c_str()) == 0);
        REQUIRE_TRUE(symlink("/etc/shadow", (dir + "stolen.log").c_str()) == 0);
        lchown((dir + "kyvel.zip").c_str(), alice().uid, alice().gid);
        lchown((dir + "stolen.log").c_str(), alice().uid, alice().gid);
        Proc p;
        REQUIRE_TRUE(p.start(alice(), {"-h", "lab-gateway", "-u", "alice", "-r", "Users", "-p", kPassword, "-g"}));
        EXPECT_EQ(0, p.wait(60)) << p.out() << p.err();
        EXPECT_NE(std::string::npos, p.out().find("Log upload returned 0")) << p.out();
        EXPECT_EQ("bob's\n", svctest::readFile(bobFile));
        struct stat st;
        EXPECT_NE(0, lstat((dir + "kyvel.zip").c_str(), &st)) << "no archive stays behind";
        return 0;
    });
    std::vector<std::string> ups = m_gw.records("upload");
    ASSERT_EQ(1u, ups.size());
    EXPECT_NE(std::string::npos, ups[0].find("Kyvel Secure Linux Client 5.3-1")) << ups[0];
    // The upload holds alice's log and nothing she cannot read.
    std::string stored;
    lab::runCapture({"/bin/sh", "-c", "cat " + g_work + "/uploads/*"}, &stored, 30);
    EXPECT_NE(std::string::npos, stored.find("kyvelsvc.log"));
    EXPECT_EQ(std::string::npos, stored.find("stolen.log"));

    // A gateway that permits no upload: status 7.
    m_gw.stop();
    ASSERT_TRUE(m_gw.start(l(), g_work, {"upload.maxsize=0"}));
    CLIENT_RC(0, [&]() -> int {
        Proc p;
        REQUIRE_TRUE(p.start(alice(), {"-h", "lab-gateway", "-u", "alice", "-r", "Users", "-p", kPassword, "-g"}));
        EXPECT_EQ(7, p.wait(60)) << p.out() << p.err();
        EXPECT_NE(std::string::npos, p.out().find("Log upload returned -802")) << p.out();
        return 0;
    });
}

}  // namespace
