// The set-user-id program as a test user runs it: options, exit statuses,
// the clean start (environment, descriptors, signals, argument secrets), -K
// and the single tunnel owner. Everything runs in the lab's client, in its
// own PID namespace.
// TIMEOUT: 720
#include <dirent.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "kyvel_linux/kyvelsvc/SvcKill.h"
#include "tests/kyvelsvc/SvcLab.h"

using svctest::Proc;

// Inside a lambda run in the client: fail the test and end the lambda.
#define REQUIRE_NE(a, b) REQUIRE_TRUE((a) != (b))
#define REQUIRE_EQ(a, b) REQUIRE_TRUE((a) == (b))
#define REQUIRE_LT(a, b) REQUIRE_TRUE((a) < (b))
#define REQUIRE_GE(a, b) REQUIRE_TRUE((a) >= (b))

namespace {

lab::Lab* g_lab = nullptr;

class SvcProcess : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        if (!lab::Lab::haveRoot()) return;
        lab::Lab::Options o;
        o.users = {"alice", "bob"};
        o.pidNs = true;
        o.usrLocalKyvel = true;
        g_lab = new lab::Lab(o);
        if (!g_lab->up() || g_lab->runInClient([] { return svctest::installProgram() ? 0 : 1; }) != 0) {
            delete g_lab;
            g_lab = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete g_lab;
        g_lab = nullptr;
    }
    void SetUp() override {
        if (!lab::Lab::haveRoot()) GTEST_SKIP() << "the lab needs root";
        ASSERT_NE(nullptr, g_lab) << "lab or install failed";
    }
    lab::Lab& l() { return *g_lab; }
    lab::Lab::User alice() { return l().user("alice"); }
    lab::Lab::User bob() { return l().user("bob"); }
};

struct OptCase {
    std::vector<std::string> args;
    int status;
    const char* out;  // expected in standard output ("" for none)
    const char* err;  // expected in standard error
};

TEST_F(SvcProcess, OptionTable) {
    const char* usage = "Usage examples:";
    const OptCase cases[] = {
        {{"-h", "a/b", "-u", "u", "-p", "p", "-r", "r"}, 2, usage, "Invalid host"},
        {{"-h", "a b"}, 2, usage, "Invalid host"},
        {{"-h", "user@host"}, 2, usage, "Invalid host"},
        {{"-h", "a\rb"}, 2, usage, "Invalid host"},
        {{"-h", "a\nb"}, 2, usage, "Invalid host"},
        {{"-h", ""}, 2, usage, "Invalid host"},
        {{"-y", "proxy/x"}, 2, usage, "Invalid proxy host"},
        {{"-U", "http://lab-gateway/"}, 2, usage, "Invalid sign-in URL"},
        {{"-U", "https://lab gateway/"}, 2, usage, "Invalid sign-in URL"},
        {{"-u", "a\nb"}, 2, usage, "Invalid user"},
        {{"-p", "a\rb"}, 2, usage, "Invalid password"},
        {{"-r", "a\nb"}, 2, usage, "Invalid realm"},
        {{"-s", "a\nb"}, 2, usage, "Invalid proxy user"},
        {{"-a", "a\nb"}, 2, usage, "Invalid proxy password"},
        {{"-d", "a\rb"}, 2, usage, "Invalid proxy domain"},
        {{"-P", "70000"}, 2, usage, "Invalid port"},
        {{"-P", "0"}, 2, usage, "Invalid port"},
        {{"-P", "-1"}, 2, usage, "Invalid port"},
        {{"-P", "8x"}, 2, usage, "Invalid port"},
        {{"-P", ""}, 2, usage, "Invalid port"},
        {{"-z", "70000"}, 2, usage, "Invalid proxy port number"},
        {{"-z", "0"}, 2, usage, "Invalid proxy port number"},
        {{"-z", ""}, 2, usage, "Invalid proxy port number"},
        {{"-L", "3x"}, 2, usage, "Invalid log level"},
        {{"-T", "x"}, 2, usage, "Invalid -T"},
        {{"-P", "4300"}, 2, usage, "Mandatory arguments are missing"},
        {{"-q"}, 2, usage, " Invalid option 'q' "},
        {{"-nonsense"}, 2, usage, "Invalid option"},
        {{"stray"}, 2, usage, "Invalid option stray"},
        {{"-h", "lab-gateway", "-u", "alice", "-p", "x"}, 2, usage, "Mandatory arguments are missing"},
        {{"-v"}, 0, "Version         : 5.3", ""},
        {{"-C", "-v"}, 0, "Kyvel Secure client for Linux.", ""},
        {{"-H"}, 0, usage, ""},
        {{"-C", "-H"}, 0, "KyvelClient.sh -S", ""},
        {{"-f", "x", "-v"}, 0, "\"-f\" option is deprecated", ""},
        {{"-m", "x"}, 0, "\"-m\" option is deprecated", ""},
        {{"-S"}, 0, "Status is not available. Please check if kyvel client is running. ", ""},
        {{"-t", "-U", "https://lab-gateway/", "-T", "1"}, 0, "Required options in hc_mode are missing. ", ""},
    };
    ASSERT_CLIENT_RC(0, [&]() -> int {
        for (const OptCase& c : cases) {
            Proc p;
            REQUIRE_TRUE(p.start(alice(), c.args));
            p.closeInput();
            std::string what = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
            EXPECT_EQ(c.status, p.wait()) << what << "\n" << p.out() << p.err();
            if (c.out[0]) { EXPECT_NE(std::string::npos, p.out().find(c.out)) << what << "\n" << p.out(); }
            if (c.err[0]) { EXPECT_NE(std::string::npos, p.err().find(c.err)) << what << "\n" << p.err(); }
            if (c.status == 0 && c.args[0] == "-f") { EXPECT_EQ(std::string::npos, p.out().find("Version")); }
        }
        return 0;
    });
}

TEST_F(SvcProcess, NotSetUserIdRootExitsOne) {
    ASSERT_CLIENT_RC(0, [&]() -> int {
        std::string plain = "/usr/local/kyvel/kyvelsvc-plain";
        EXPECT_TRUE(svctest::writeFile(plain, svctest::readFile(svctest::kInstalled), 0755));
        Proc p;
        REQUIRE_TRUE(p.start(alice(), {"-v"}, false, nullptr, plain));
        EXPECT_EQ(1, p.wait());
        EXPECT_NE(std::string::npos, p.err().find("Failed to setuid to root")) << p.err();
        unlink(plain.c_str());
        return 0;
    });
}

// Whatever the caller leaves in the process, the program starts clean: its
// environment, descriptors, signal mask and secrets in the argument vector.
TEST_F(SvcProcess, CleanStartAndSecretsLeaveTheArgumentVector) {
    ASSERT_CLIENT_RC(0, [&]() -> int {
        std::string marker = std::string(KYVEL_BINARY_DIR) + "/tests/kyvelsvc/libkyvelsvc_preload_marker.so";
        std::string inherited = "/tmp/inherited-" + std::to_string(getpid());
        EXPECT_TRUE(svctest::writeFile(inherited, "x", 0644));
        Proc p;
        REQUIRE_TRUE(p.start(alice(),
                            {"-x", "-p", "sec1", "-psec2", "--password", "sec3", "-password=sec4", "-a", "pp5",
                             "--proxy-pass=pp6", "-Q", "qq7", "-Qqq8"},
                            false, [&] {
                                int fd = open(inherited.c_str(), O_RDONLY);
                                dup2(fd, 5);
#ifndef __SANITIZE_ADDRESS__
                                // (The sanitizer's runtime refuses any foreign preload.)
                                setenv("LD_PRELOAD", marker.c_str(), 1);
#endif
                                setenv("IFS", "/", 1);
                                setenv("HOME", "/tmp", 1);
                                setenv("PATH", "/tmp/fake", 1);
                                setenv("SSL_CERT_FILE", "/tmp/fake.pem", 1);
                                setenv("https_proxy", "http://10.1.1.1:3128", 1);
                                signal(SIGTERM, SIG_IGN);
                                sigset_t s;
                                sigemptyset(&s);
                                sigaddset(&s, SIGINT);
                                sigprocmask(SIG_BLOCK, &s, nullptr);
                            }));
        // The program waits for its -x input: look at it meanwhile.
        pid_t pid = p.pid();
        std::string cmdline;
        long end = svctest::nowMs() + 20000;
        // Until the program has replaced setpriv (its exe is the program) and
        // sits in its wait for input, which comes after the options are read.
        for (;;) {
            char buf[256] = {0};
            ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
            long nr = strtol(svctest::readFile("/proc/" + std::to_string(pid) + "/syscall").c_str(), nullptr, 10);
            if (n > 0 && std::string(buf) == svctest::kInstalled && (nr == SYS_poll || nr == SYS_ppoll))
                break;
            if (svctest::nowMs() > end) {
                p.pump(100);
                ADD_FAILURE() << "the program did not start: " << p.err();
                return 1;
            }
            usleep(20000);
        }
        EXPECT_SETUID_ROOT(pid, alice());
        // Read by the other user.
        Proc cat;
        REQUIRE_TRUE(cat.start(bob(), {"/proc/" + std::to_string(pid) + "/cmdline"}, false, nullptr, "/bin/cat"));
        EXPECT_EQ(0, cat.wait());
        cmdline = cat.out();
        EXPECT_NE(std::string::npos, cmdline.find("-x"));
        for (const char* s : {"sec1", "sec2", "sec3", "sec4", "pp5", "pp6", "qq7", "qq8"})
            EXPECT_EQ(std::string::npos, cmdline.find(s)) << s;
        std::string env = svctest::readFile("/proc/" + std::to_string(pid) + "/environ");
        // The caller's strings are wiped in place too (they may hold proxy credentials).
        // (LD_PRELOAD itself the loader drops from the list unread.)
        for (const char* s : {"IFS=", "/tmp/fake", "SSL_CERT_FILE", "https_proxy", "10.1.1.1"})
            EXPECT_EQ(std::string::npos, env.find(s)) << s;
        DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
        REQUIRE_NE(nullptr, d);
        while (struct dirent* e = readdir(d)) {
            char target[512] = {0};
            if (readlinkat(dirfd(d), e->d_name, target, sizeof target - 1) > 0) {
                EXPECT_EQ(std::string::npos, std::string(target).find(inherited)) << e->d_name;
            }
        }
        closedir(d);
        std::string status = svctest::readFile("/proc/" + std::to_string(pid) + "/status");
        EXPECT_NE(std::string::npos, status.find("SigBlk:\t0000000000000000")) << status;
        // SIGTERM is caught, not ignored as the caller left it.
        size_t at = status.find("SigIgn:\t");
        unsigned long long ign = at == std::string::npos ? ~0ULL : strtoull(status.c_str() + at + 8, nullptr, 16);
        EXPECT_EQ(0ULL, ign & (1ULL << (SIGTERM - 1))) << status;
        // setpriv loaded the marker (proof it was offered); the program did not.
        // Only a marker of setpriv's own architecture can be loaded into it.
#if !defined(__SANITIZE_ADDRESS__) && defined(__x86_64__)
        EXPECT_EQ(0, access(("/tmp/preload-marker." + std::to_string(pid) + ".setpriv").c_str(), F_OK));
#endif
        EXPECT_NE(0, access(("/tmp/preload-marker." + std::to_string(pid) + ".kyvelsvc").c_str(), F_OK));
        p.closeInput();
        EXPECT_EQ(255, p.wait());
        EXPECT_NE(std::string::npos, p.err().find("ended early")) << p.err();
        // The log shows no secret either.
        std::string log = svctest::readFile(alice().home + "/.kyvel_secure/kyvel/kyvelsvc.log");
        for (const char* s : {"sec1", "sec4", "pp5", "qq8"}) EXPECT_EQ(std::string::npos, log.find(s)) << s;
        unlink(inherited.c_str());
        return 0;
    });
}

TEST_F(SvcProcess, ClosedStandardDescriptorsAreReopenedFirst) {
    ASSERT_CLIENT_RC(0, [&]() -> int {
        Proc p;
        REQUIRE_TRUE(p.start(alice(), {"-v"}, false, [] {
            close(0);
            close(1);
            close(2);
        }));
        EXPECT_EQ(0, p.wait());
        std::string logPath = alice().home + "/.kyvel_secure/kyvel/kyvelsvc.log";
        struct stat st;
        REQUIRE_EQ(0, stat(logPath.c_str(), &st));
        EXPECT_EQ(alice().uid, st.st_uid);
        // Had the log taken descriptor 1, the version text would be in it.
        EXPECT_EQ(std::string::npos, svctest::readFile(logPath).find("Release Version"));
        return 0;
    });
}

// -K ends the caller's own copies only (root: all), and returns once they
// have ended; a second tunnel owner is refused, also on another port.
TEST_F(SvcProcess, KillAndSingleOwner) {
    ASSERT_CLIENT_RC(0, [&]() -> int {
        Proc bobSvc;
        REQUIRE_TRUE(bobSvc.start(bob(), {}));
        REQUIRE_TRUE(bobSvc.waitFor("", 1));
        // Listening: a connect succeeds once the service is up.
        auto listening = [] {
            long end = svctest::nowMs() + 20000;
            for (;;) {
                int s = socket(AF_INET, SOCK_STREAM, 0);
                struct sockaddr_in a = {};
                a.sin_family = AF_INET;
                a.sin_port = htons(4242);
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                bool ok = connect(s, (struct sockaddr*)&a, sizeof a) == 0;
                close(s);
                if (ok) return true;
                if (svctest::nowMs() > end) return false;
                usleep(20000);
            }
        };
        REQUIRE_TRUE(listening());
        EXPECT_SETUID_ROOT(bobSvc.pid(), bob());

        // A second owner, even on another port, exits 5.
        Proc second;
        REQUIRE_TRUE(second.start(alice(), {"-P", "4300", "-x"}));
        second.send("cookie\nQSID=1\noxahost\nlab-gateway\ncert_md5\n\n");
        EXPECT_EQ(5, second.wait());
        // Named, so that she knows whom to ask.
        EXPECT_NE(std::string::npos, second.err().find("Another kyvelsvc is running the tunnel: process " +
                                                       std::to_string(bobSvc.pid()) + " of user bob."))
            << second.err();

        Proc aliceKill;
        REQUIRE_TRUE(aliceKill.start(alice(), {"-K"}));
        EXPECT_EQ(0, aliceKill.wait());
        // Alice's -K has returned: bob's service was not signalled.
        EXPECT_EQ(0, waitpid(bobSvc.pid(), nullptr, WNOHANG));

        Proc rootKill;
        REQUIRE_TRUE(rootKill.start(lab::Lab::User{"root", 0, 0, "/root"}, {"-K"}));
        EXPECT_EQ(0, rootKill.wait());
        // -K waited: bob's service has already ended (SIGTERM ends the service with 0).
        int status = 0;
        EXPECT_EQ(bobSvc.pid(), waitpid(bobSvc.pid(), &status, WNOHANG));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        Proc aliceSvc;
        REQUIRE_TRUE(aliceSvc.start(alice(), {}));
        // Running, not just started: the log already holds the earlier runs' lines.
        REQUIRE_TRUE(listening());
        Proc aliceKill2;
        REQUIRE_TRUE(aliceKill2.start(alice(), {"-K"}));
        EXPECT_EQ(0, aliceKill2.wait());
        EXPECT_EQ(aliceSvc.pid(), waitpid(aliceSvc.pid(), &status, WNOHANG));
        return 0;
    });
}

// -K also finds a service whose program file was replaced since it started,
// and without pidfds it falls back to kill(): the caller's own service ends,
// another user's is left alone.
TEST_F(SvcProcess, KillFindsReplacedProgramAndWorksWithoutPidfds) {
    struct KillCase {
        const char* name;
        bool replace;   // reinstall the program while the service runs
        bool pidfd;     // false: svcKillAll without pidfds, called by killer
        const char* killer;
        int signalled;  // -1: the program's -K, which waits for the end
    };
    const KillCase cases[] = {
        {"replaced program, -K", true, true, "bob", -1},
        {"no pidfds, other user", false, false, "alice", 0},
        {"no pidfds, own service", false, false, "bob", 1},
    };
    ASSERT_CLIENT_RC(0, [&]() -> int {
        svctest::Proc svc;
        for (const KillCase& c : cases) {
            SCOPED_TRACE(c.name);
            if (svc.pid() < 0) {
                REQUIRE_TRUE(svc.start(bob(), {}));
                REQUIRE_TRUE(svctest::waitListening(4242, 20));
            }
            if (c.replace) {
                REQUIRE_TRUE(svctest::installProgram());
                char link[256] = {0};
                REQUIRE_TRUE(readlink(("/proc/" + std::to_string(svc.pid()) + "/exe").c_str(), link,
                                      sizeof link - 1) > 0);
                EXPECT_EQ(std::string(svctest::kInstalled) + " (deleted)", link);
            }
            lab::Lab::User u = l().user(c.killer);
            if (c.signalled < 0) {
                Proc k;
                REQUIRE_TRUE(k.start(u, {"-K"}));
                EXPECT_EQ(0, k.wait(90)) << k.err();
            } else {
                pid_t child = fork();
                if (child == 0) {
                    // As the set-user-id program runs: the user's real ids, root's effective one.
                    if (setresgid(u.gid, u.gid, u.gid) != 0 || setresuid(u.uid, 0, 0) != 0) _exit(99);
                    SvcKillResult r = svcKillAll(60, c.pidfd, svctest::kInstalled);
                    _exit(r.signalled * 10 + r.left);
                }
                int st = 0;
                REQUIRE_EQ(child, waitpid(child, &st, 0));
                EXPECT_TRUE(WIFEXITED(st));
                EXPECT_EQ(c.signalled * 10, WEXITSTATUS(st));
            }
            // Ended (SIGTERM ends the service with 0) or, for another user, still
            // serving: its port answers.
            if (c.signalled == 0) {
                EXPECT_TRUE(svctest::waitListening(4242, 1));
                EXPECT_EQ(-1, svc.wait(0));
            } else {
                EXPECT_EQ(0, svc.wait(0));
            }
        }
        return 0;
    });
}

// A link planted at the status file's name, to a file only another user
// may read, shows nothing of it to -S.
TEST_F(SvcProcess, StatusThroughALinkShowsNothing) {
    ASSERT_CLIENT_RC(0, [&]() -> int {
        std::string dir = alice().home + "/.kyvel_secure/kyvel/";
        Proc v;
        REQUIRE_TRUE(v.start(alice(), {"-v"}));
        EXPECT_EQ(0, v.wait());
        std::string secret = bob().home + "/secret.txt";
        REQUIRE_TRUE(svctest::writeFile(secret, "bob-only\n", 0600));
        REQUIRE_TRUE(chown(secret.c_str(), bob().uid, bob().gid) == 0);
        for (const std::string& target : {secret, std::string("/etc/shadow")}) {
            unlink((dir + ".kyvel_status").c_str());
            REQUIRE_TRUE(symlink(target.c_str(), (dir + ".kyvel_status").c_str()) == 0);
            lchown((dir + ".kyvel_status").c_str(), alice().uid, alice().gid);
            Proc s;
            REQUIRE_TRUE(s.start(alice(), {"-S"}));
            EXPECT_EQ(0, s.wait());
            EXPECT_NE(std::string::npos, s.out().find("Status is not available")) << s.out();
            EXPECT_EQ(std::string::npos, s.out().find("bob-only"));
            EXPECT_EQ(std::string::npos, s.out().find("root:"));
        }
        unlink((dir + ".kyvel_status").c_str());
        return 0;
    });
}

// A file-size limit or an ignored SIGTERM left by the caller changes
// nothing: the service writes its log, stops on SIGTERM and leaves /etc.
TEST_F(SvcProcess, CallerLimitsAndSignalsDoNotCarryOver) {
    ASSERT_CLIENT_RC(0, [&]() -> int {
        std::string resolv = svctest::readFile("/etc/resolv.conf");
        Proc svc;
        REQUIRE_TRUE(svc.start(alice(), {}, false, [] {
            struct rlimit one = {512, 512};
            setrlimit(RLIMIT_FSIZE, &one);
            signal(SIGTERM, SIG_IGN);
        }));
        if (!svctest::waitListening(4242, 20)) {
            kill(svc.pid(), SIGKILL);
            ADD_FAILURE() << "not listening; status " << svc.wait() << " " << svc.err();
            return 1;
        }
        kill(svc.pid(), SIGTERM);
        EXPECT_EQ(0, svc.wait()) << svc.err();
        EXPECT_EQ(resolv, svctest::readFile("/etc/resolv.conf"));
        return 0;
    });
}

// Another user listening on the port first: the program exits 5 and the
// listener gets nothing.
TEST_F(SvcProcess, PortTakenByAnotherUser) {
    ASSERT_CLIENT_RC(0, [&]() -> int {
        Proc listener;
        REQUIRE_TRUE(listener.start(
            bob(),
            {"-c",
             "import socket,sys\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
             "s.bind(('127.0.0.1',4242))\ns.listen(5)\ns.settimeout(None)\nprint('LISTENING',flush=True)\n"
             "sys.stdin.read()\ns.setblocking(False)\n"
             "try:\n  c,_=s.accept()\n  print('GOT',flush=True)\nexcept BlockingIOError:\n  print('NOTHING',flush=True)\n"},
            false, nullptr, "/usr/bin/python3"));
        REQUIRE_TRUE(listener.waitFor("LISTENING"));
        Proc svc;
        REQUIRE_TRUE(svc.start(alice(), {}));
        EXPECT_EQ(5, svc.wait());
        EXPECT_NE(std::string::npos, svc.err().find("Port 4242 is in use")) << svc.err();
        listener.closeInput();
        EXPECT_EQ(0, listener.wait());
        EXPECT_NE(std::string::npos, listener.out().find("NOTHING")) << listener.out();
        return 0;
    });
}

}  // namespace
