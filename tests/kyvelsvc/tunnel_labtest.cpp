// The command-line client of the installed program, run by a test user in a
// pseudo-terminal against the test gateway in the lab: sign-in, tunnel in
// SSL and ESP mode, ping through it, status file and -S, the ways it stops
// (Ctrl-C, -K, SIGKILL and the next start), the control port guarded
// against another user, exit statuses of failures, the log upload.
// TIMEOUT: 900
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "tests/kyvelsvc/SvcLab.h"

using svctest::Proc;

// The client's children get time for a whole sign-in and tunnel.
#define CLIENT_RC(expected, ...) EXPECT_EQ(expected, l().runInClient(__VA_ARGS__, 240))

#define REQUIRE_TRUE(c)                  \
    do {                                 \
        if (!(c)) {                      \
            ADD_FAILURE() << #c;         \
            return 1;                    \
        }                                \
    } while (0)

namespace {

lab::Lab* g_lab = nullptr;
std::string g_work;

const char kPassword[] = "secret";
const char kStatusRel[] = "/.kyvel_secure/kyvel/.kyvel_status";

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
        std::vector<std::string> args = {"-h", "lab-gateway", "-u", "alice", "-r", "Users"};
        args.insert(args.end(), extra.begin(), extra.end());
        // A status file of an earlier (killed) run must not count as this one's.
        unlink((alice().home + kStatusRel).c_str());
        if (!p.start(alice(), args, true, childSetup)) return false;
        if (!p.waitFor("VPN Password: ")) {
            ADD_FAILURE() << "no prompt: " << p.out();
            return false;
        }
        p.send(std::string(kPassword) + "\n");
        return true;
    }
    std::string status() { return svctest::readFile(alice().home + kStatusRel); }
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
        Proc svc;
        REQUIRE_TRUE(svc.start(alice(), {}));
        REQUIRE_TRUE(svctest::waitListening(4242, 20));
        kill(svc.pid(), SIGTERM);
        EXPECT_EQ(0, svc.wait()) << svc.out() << svc.err();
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

struct FailCase {
    const char* name;
    std::vector<std::string> args;
    std::string password;
    int status;
    const char* text;
};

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
