// External-command runner: refusals, exit statuses, redirection, signal
// handling and detached launches, run inside the lab's client.
// TIMEOUT: 720
#include <dirent.h>
#include <poll.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tests/lab/Lab.h"
#include "tests/lab/TestFiles.h"
#include "tests/qszrsvc/ZrTestLog.h"
#include "xplatform/qszrsvc/QSSysClientCmd.h"
#include "xplatform/qszrsvc/ZrSysPaths.h"

namespace {

using testfiles::exists;
using testfiles::readFile;
using testfiles::writeFile;

const int kSkip = 77;

// A small program (a script run by its interpreter; the runner refuses only
// shells named as the program itself).
std::string script(const std::string& name, const std::string& body) {
    std::string path = "/tmp/" + name + ".sh";
    writeFile(path, "#!/bin/sh\n" + body + "\n", 0755);
    return path;
}

class RunnerLab : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!lab::Lab::haveRoot()) return;
        s_lab = new lab::Lab;
        if (!s_lab->up()) {
            delete s_lab;
            s_lab = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete s_lab;
        s_lab = nullptr;
    }
    void SetUp() override {
        if (!lab::Lab::haveRoot()) GTEST_SKIP() << "the lab needs root";
        ASSERT_NE(nullptr, s_lab) << "lab could not be built";
        m_before = s_lab->snapshot();
        ASSERT_TRUE(m_before.ok);
    }
    void TearDown() override {
        if (!s_lab || HasFatalFailure() || IsSkipped()) return;
        lab::Snapshot after = s_lab->snapshot();
        EXPECT_TRUE(m_before == after) << m_before.diff(after);
    }
    int inClient(const std::function<int()>& fn, int timeoutSec = 60) {
        return s_lab->runInClient(
            [&] {
                zrtest::installTestLog();
                return fn();
            },
            timeoutSec);
    }

    static lab::Lab* s_lab;
    lab::Snapshot m_before;
};

lab::Lab* RunnerLab::s_lab = nullptr;

TEST_F(RunnerLab, ExitStatusesAndRefusals) {
    EXPECT_EQ(0, inClient([] {
        std::string exit3 = script("exit3", "exit 3");
        std::string killed = script("killed", "kill -TERM $$");
        writeFile("/tmp/notexec", "data\n", 0644);
        writeFile("/tmp/garbage", "\x7f" "ELF not really\n", 0755);
        EXPECT_EQ(0, symlink("/bin/bash", "/tmp/mybash"));
        EXPECT_EQ(0, symlink("/bin/sh", "/tmp/mysh"));
        struct Case {
            std::vector<const char*> argv;
            int expected;     // waitpid status, or -1
            const char* log;  // expected message (level 10) or nullptr
        } cases[] = {
            {{"/bin/true"}, 0, nullptr},
            {{"/bin/false"}, 0x100, nullptr},
            {{exit3.c_str()}, 0x300, nullptr},
            {{killed.c_str()}, SIGTERM, nullptr},
            {{"/bin/sh", "-c", "touch /tmp/ran"}, -1, "is disallowed via QSSysClientCmd"},
            {{"/bin/bash", "-c", "touch /tmp/ran"}, -1, "is disallowed via QSSysClientCmd"},
            {{"/usr/bin/bash", "-c", "touch /tmp/ran"}, -1, "is disallowed via QSSysClientCmd"},
            {{"/bin/dash", "-c", "touch /tmp/ran"}, -1, "is disallowed via QSSysClientCmd"},
            {{"/tmp/mybash", "-c", "touch /tmp/ran"}, -1, "is disallowed via QSSysClientCmd"},
            {{"/tmp/mysh", "-c", "touch /tmp/ran"}, -1, "is disallowed via QSSysClientCmd"},
            {{"/nonexistent/prog"}, -1, "Execute check failed for /nonexistent/prog"},
            {{"true"}, -1, "Execute check failed for true"},
            {{"/tmp/notexec"}, -1, "Execute check failed for /tmp/notexec"},
            {{"/tmp"}, 0xff00, "Failed to exec /tmp"},
            // Passes the checks but cannot be exec'd: not started is a failure.
            {{"/tmp/garbage"}, 0xff00, "Failed to exec /tmp/garbage"},
        };
        for (const Case& c : cases) {
            zrtest::logLines().clear();
            QSSysClientCmd cmd(c.argv[0]);
            for (size_t i = 1; i < c.argv.size(); ++i) cmd.appendArg(c.argv[i]);
            int r = cmd.executeAndWait(QSSysClientCmd::kEmulateSystemBehavior);
            EXPECT_EQ(c.expected, r) << cmd.getPrintableCmdStr();
            if (c.log) {
                EXPECT_EQ(1, zrtest::countLog(c.log, kQSLogError)) << zrtest::dumpLog();
            }
            EXPECT_EQ(1, zrtest::countLog("Executing '" + std::string(cmd.getPrintableCmdStr()) + "'",
                                          kQSLogInfo));
        }
        EXPECT_FALSE(exists("/tmp/ran"));
        return 0;
    }));
}

// A hard link to a shell under another name is the same device and inode.
TEST_F(RunnerLab, HardLinkToAShellIsRefused) {
    int r = inClient([] {
        struct stat sh;
        if (stat("/bin/bash", &sh) != 0) return kSkip;
        // A hard link needs a folder on the same mount as the shell.
        char cwd[4096];
        for (std::string cand : {std::string("/var/tmp"),
                                 std::string(getcwd(cwd, sizeof cwd) ? cwd : "/")}) {
            struct stat st;
            if (stat(cand.c_str(), &st) != 0 || st.st_dev != sh.st_dev) continue;
            std::string tmpl = cand + "/runner-link-XXXXXX";
            std::vector<char> buf(tmpl.begin(), tmpl.end());
            buf.push_back('\0');
            if (!mkdtemp(buf.data())) continue;
            std::string dir = buf.data();
            std::string link = dir + "/harmless";
            bool linked = ::link("/bin/bash", link.c_str()) == 0;
            if (linked) {
                QSSysClientCmd cmd(link.c_str(), "-c", "exit 0");
                EXPECT_EQ(-1, cmd.executeAndWait(QSSysClientCmd::kEmulateSystemBehavior));
                EXPECT_EQ(1, zrtest::countLog("is disallowed via QSSysClientCmd", kQSLogError));
                unlink(link.c_str());
            }
            rmdir(dir.c_str());
            if (linked) return 0;
        }
        return kSkip;  // no folder on the shell's mount
    });
    if (r == kSkip) GTEST_SKIP() << "no folder on the shell's file system for a hard link";
    EXPECT_EQ(0, r);
}

TEST_F(RunnerLab, PrintableForm) {
    EXPECT_EQ(0, inClient([] {
        struct Case {
            std::function<void(QSSysClientCmd&)> setup;
            const char* expected;
        } cases[] = {
            {[](QSSysClientCmd&) {}, "/bin/echo a b"},
            {[](QSSysClientCmd& c) {
                 c.setOutput("/dev/null", QSSysClientCmd::SC_TRUNCATE, QSSysClientCmd::SC_STDBOTH);
             },
             "/bin/echo a b >/dev/null 2>/dev/null"},
            {[](QSSysClientCmd& c) {
                 c.setNice(5);
                 c.setInput("/tmp/in");
                 c.setOutput("/tmp/out", QSSysClientCmd::SC_TRUNCATE, QSSysClientCmd::SC_STDOUT);
                 c.setOutput("/tmp/err", QSSysClientCmd::SC_APPEND, QSSysClientCmd::SC_STDERR);
             },
             "/bin/nice -5 /bin/echo a b </tmp/in >/tmp/out 2>>/tmp/err"},
            // Same file: standard error takes standard output's mode.
            {[](QSSysClientCmd& c) {
                 c.setOutput("/tmp/log", QSSysClientCmd::SC_APPEND, QSSysClientCmd::SC_STDOUT);
                 c.setOutput("/tmp/log", QSSysClientCmd::SC_TRUNCATE, QSSysClientCmd::SC_STDERR);
             },
             "/bin/echo a b >>/tmp/log 2>>/tmp/log"},
            // NULL removes a redirection.
            {[](QSSysClientCmd& c) {
                 c.setOutput("/tmp/x", QSSysClientCmd::SC_TRUNCATE, QSSysClientCmd::SC_STDBOTH);
                 c.setOutput(nullptr, QSSysClientCmd::SC_TRUNCATE, QSSysClientCmd::SC_STDOUT);
             },
             "/bin/echo a b 2>/tmp/x"},
            {[](QSSysClientCmd& c) { c.appendArgs("c", "d", nullptr); }, "/bin/echo a b c d"},
            {[](QSSysClientCmd& c) { c.appendArgs(nullptr, "d", nullptr); }, "/bin/echo a b"},
            {[](QSSysClientCmd& c) {
                 c.appendArg(std::string("s"));
                 c.appendArg(QSStr("q"));
             },
             "/bin/echo a b s q"},
        };
        for (const Case& c : cases) {
            QSSysClientCmd cmd("/bin/echo", "a", "b");
            EXPECT_STREQ("/bin/echo a b", cmd.getPrintableCmdStr());  // cached, then made stale
            c.setup(cmd);
            EXPECT_STREQ(c.expected, cmd.getPrintableCmdStr());
        }
        QSSysClientCmd cmd("/bin/old");
        cmd.setCmd("/bin/new");
        EXPECT_STREQ("/bin/new", cmd.getPrintableCmdStr());
        return 0;
    }));
}

TEST_F(RunnerLab, ArgumentLimits) {
    EXPECT_EQ(0, inClient([] {
        QSSysClientCmd sixteen("/bin/echo", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11",
                               "12", "13", "14", "15", "16");
        EXPECT_EQ(17, sixteen.argc());
        // Arguments stop at the first NULL.
        QSSysClientCmd gap("/bin/echo", "1", nullptr, "3");
        EXPECT_EQ(2, gap.argc());

        QSSysClientCmd cmd("/bin/echo");
        for (int i = 1; i <= 32; ++i) cmd.appendArg(std::to_string(i));
        EXPECT_EQ(33, cmd.argc());
        EXPECT_EQ(nullptr, cmd.argv(33));
        cmd.setOutput("/tmp/args", QSSysClientCmd::SC_TRUNCATE, QSSysClientCmd::SC_STDOUT);
        EXPECT_EQ(0, cmd.executeAndWait(QSSysClientCmd::kEmulateSystemBehavior));
        std::string expect;
        for (int i = 1; i <= 32; ++i) expect += std::to_string(i) + (i < 32 ? " " : "\n");
        EXPECT_EQ(expect, readFile("/tmp/args"));
        EXPECT_DEATH(cmd.appendArg("33"), "m_argc \\+ 1 < SC_MAXARGS_INT");

        QSSysClientCmd withArg("/bin/echo", "x");
        EXPECT_DEATH(withArg.setCmd("/bin/true"), "m_argc <= 1");
        EXPECT_DEATH(QSSysClientCmd(nullptr), "cmds != nullptr");
        EXPECT_DEATH(QSSysClientCmd("/bin/true", nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr,
                                    reinterpret_cast<ArgsListTerminator*>(&withArg)),
                     "argslt == nullptr");
        return 0;
    }));
}

TEST_F(RunnerLab, Redirection) {
    EXPECT_EQ(0, inClient([] {
        std::string both = script("both", "echo out; echo err >&2");
        writeFile("/tmp/in", "line one\nline two\n");

        // A file that does not exist yet passes the check and is created.
        QSSysClientCmd cat("/bin/cat");
        cat.setInput("/tmp/in");
        cat.setOutput("/tmp/new-out", QSSysClientCmd::SC_TRUNCATE, QSSysClientCmd::SC_STDOUT);
        EXPECT_EQ(0, cat.executeAndWait(QSSysClientCmd::kEmulateSystemBehavior));
        EXPECT_EQ("line one\nline two\n", readFile("/tmp/new-out"));

        // Both streams into one file: neither overwrites the other.
        QSSysClientCmd b(both.c_str());
        b.setOutput("/tmp/both", QSSysClientCmd::SC_TRUNCATE, QSSysClientCmd::SC_STDBOTH);
        writeFile("/tmp/both", "old content that is longer\n");
        EXPECT_EQ(0, b.executeAndWait(QSSysClientCmd::kEmulateSystemBehavior));
        EXPECT_EQ("out\nerr\n", readFile("/tmp/both"));

        // Append keeps what was there; separate files per stream.
        writeFile("/tmp/o", "before\n");
        QSSysClientCmd a(both.c_str());
        a.setOutput("/tmp/o", QSSysClientCmd::SC_APPEND, QSSysClientCmd::SC_STDOUT);
        a.setOutput("/tmp/e", QSSysClientCmd::SC_TRUNCATE, QSSysClientCmd::SC_STDERR);
        EXPECT_EQ(0, a.executeAndWait(QSSysClientCmd::kEmulateSystemBehavior));
        EXPECT_EQ("before\nout\n", readFile("/tmp/o"));
        EXPECT_EQ("err\n", readFile("/tmp/e"));

        // Refused before the fork: unreadable input.
        zrtest::logLines().clear();
        QSSysClientCmd noIn("/bin/cat");
        noIn.setInput("/tmp/missing");
        EXPECT_EQ(-1, noIn.executeAndWait(QSSysClientCmd::kEmulateSystemBehavior));
        EXPECT_EQ(1, zrtest::countLog("Unable to redirect stdin for /bin/cat to /tmp/missing",
                                      kQSLogError));

        // Passes the check but cannot be opened by the child: a failure, not a success.
        zrtest::logLines().clear();
        QSSysClientCmd noDir("/bin/true");
        noDir.setOutput("/tmp/no/such/dir", QSSysClientCmd::SC_TRUNCATE, QSSysClientCmd::SC_STDOUT);
        EXPECT_EQ(0xff00, noDir.executeAndWait(QSSysClientCmd::kEmulateSystemBehavior));
        EXPECT_EQ(1, zrtest::countLog("Failed to redirect IO for /bin/true", kQSLogError));

        // A caller whose standard streams are closed: each file opens on the
        // very descriptor it replaces, and must still be there after the exec.
        {
            int saved[3];
            for (int i = 0; i < 3; ++i) saved[i] = dup(i);
            close(0);
            close(1);
            close(2);
            QSSysClientCmd lowFds(both.c_str());
            lowFds.setOutput("/tmp/low-out", QSSysClientCmd::SC_TRUNCATE, QSSysClientCmd::SC_STDOUT);
            lowFds.setOutput("/tmp/low-err", QSSysClientCmd::SC_TRUNCATE, QSSysClientCmd::SC_STDERR);
            QSSysClientCmd lowIn("/bin/cat");
            lowIn.setInput("/tmp/in");
            lowIn.setOutput("/tmp/low-cat", QSSysClientCmd::SC_TRUNCATE, QSSysClientCmd::SC_STDOUT);
            int r1 = lowFds.executeAndWait(QSSysClientCmd::kEmulateSystemBehavior);
            int r2 = lowIn.executeAndWait(QSSysClientCmd::kEmulateSystemBehavior);
            for (int i = 0; i < 3; ++i) {
                dup2(saved[i], i);
                close(saved[i]);
            }
            EXPECT_EQ(0, r1);
            EXPECT_EQ(0, r2);
            EXPECT_EQ("out\n", readFile("/tmp/low-out"));
            EXPECT_EQ("err\n", readFile("/tmp/low-err"));
            EXPECT_EQ("line one\nline two\n", readFile("/tmp/low-cat"));
        }

        // Descriptors the caller holds are closed in the child when asked.
        int fd = open("/tmp/in", O_RDONLY);  // no close-on-exec
        EXPECT_GE(fd, 3);
        std::string fdPath = "/proc/self/fd/" + std::to_string(fd);
        QSSysClientCmd seesFd("/usr/bin/test", "-e", fdPath.c_str());
        EXPECT_EQ(0, seesFd.executeAndWait(QSSysClientCmd::kEmulateSystemBehavior));
        QSSysClientCmd closed("/usr/bin/test", "-e", fdPath.c_str());
        closed.closeDescriptors(3);
        EXPECT_EQ(0x100, closed.executeAndWait(QSSysClientCmd::kEmulateSystemBehavior));
        close(fd);
        return 0;
    }));
}

TEST_F(RunnerLab, OutputFilesAreRegularPrivateAndOpenedWithTheCallersRights) {
    EXPECT_EQ(0, inClient([] {
        std::string both = script("both", "echo out; echo err >&2");
        auto run = [&](const char* out, const char* err, bool asNobody) {
            QSSysClientCmd c(both.c_str());
            c.setOutput(out, QSSysClientCmd::SC_TRUNCATE, QSSysClientCmd::SC_STDOUT);
            if (err) c.setOutput(err, QSSysClientCmd::SC_APPEND, QSSysClientCmd::SC_STDERR);
            if (asNobody) c.setFileRights(65534, 65534);
            return c.executeAndWait(QSSysClientCmd::kEmulateSystemBehavior);
        };
        writeFile("/tmp/victim", "keep\n", 0644);
        EXPECT_EQ(0, symlink("/tmp/victim", "/tmp/planted"));
        EXPECT_EQ(0, mkfifo("/tmp/fifo", 0666));
        struct stat st;

        // A planted link, a FIFO and a device are refused for either stream,
        // in either mode, and the link's target is left as it was.
        EXPECT_EQ(0xff00, run("/tmp/planted", nullptr, false));
        EXPECT_EQ(0xff00, run("/tmp/ok-out", "/tmp/planted", false));
        EXPECT_EQ(0xff00, run("/tmp/fifo", nullptr, false));
        EXPECT_EQ(0xff00, run("/dev/zero", nullptr, false));
        EXPECT_EQ("keep\n", readFile("/tmp/victim"));
        EXPECT_EQ(0, lstat("/tmp/planted", &st));
        EXPECT_TRUE(S_ISLNK(st.st_mode));

        // The null device and a new private file are fine.
        EXPECT_EQ(0, run("/dev/null", "/tmp/new-err", false));
        EXPECT_EQ(0, stat("/tmp/new-err", &st));
        EXPECT_EQ(0600u, st.st_mode & 07777u);
        EXPECT_EQ("err\n", readFile("/tmp/new-err"));

        // With the caller's rights: a root-only folder cannot be written, the
        // caller's own folder gets a file the caller owns.
        EXPECT_EQ(0, mkdir("/tmp/rootonly", 0700));
        EXPECT_EQ(0, mkdir("/tmp/users", 0700));
        EXPECT_EQ(0, chown("/tmp/users", 65534, 65534));
        EXPECT_EQ(0xff00, run("/tmp/rootonly/out", nullptr, true));
        EXPECT_FALSE(exists("/tmp/rootonly/out"));
        EXPECT_EQ(0, run("/tmp/users/out", nullptr, true));
        EXPECT_EQ(0, stat("/tmp/users/out", &st));
        EXPECT_EQ(65534u, st.st_uid);
        EXPECT_EQ(65534u, st.st_gid);
        EXPECT_EQ("out\n", readFile("/tmp/users/out"));
        return 0;
    }));
}

int g_sigints = 0;
void countSigint(int) { ++g_sigints; }

unsigned long long maskField(const std::string& status, const char* field) {
    size_t p = status.find(field);
    if (p == std::string::npos) return ~0ULL;
    return strtoull(status.c_str() + p + strlen(field), nullptr, 16);
}

TEST_F(RunnerLab, SignalsDuringAndAfterARun) {
    EXPECT_EQ(0, inClient([] {
        struct sigaction act = {};
        act.sa_handler = countSigint;
        sigemptyset(&act.sa_mask);
        EXPECT_EQ(0, sigaction(SIGINT, &act, nullptr));
        sigset_t before;
        pthread_sigmask(SIG_SETMASK, nullptr, &before);

        // The program interrupts its caller: ignored while the command runs.
        std::string poke = script("poke", "kill -INT $PPID; kill -QUIT $PPID; exit 0");
        QSSysClientCmd cmd(poke.c_str());
        EXPECT_EQ(0, cmd.executeAndWait(QSSysClientCmd::kEmulateSystemBehavior));
        EXPECT_EQ(0, g_sigints);

        // Everything comes back afterwards.
        struct sigaction now;
        sigaction(SIGINT, nullptr, &now);
        EXPECT_EQ((void*)countSigint, (void*)now.sa_handler);
        sigaction(SIGQUIT, nullptr, &now);
        EXPECT_EQ((void*)SIG_DFL, (void*)now.sa_handler);
        sigset_t after;
        pthread_sigmask(SIG_SETMASK, nullptr, &after);
        EXPECT_EQ(sigismember(&before, SIGCHLD), sigismember(&after, SIGCHLD));
        raise(SIGINT);
        EXPECT_EQ(1, g_sigints);

        // The program itself starts with the caller's settings, not the run's.
        QSSysClientCmd grep("/bin/grep", "^Sig", "/proc/self/status");
        grep.setOutput("/tmp/sigs", QSSysClientCmd::SC_TRUNCATE, QSSysClientCmd::SC_STDOUT);
        EXPECT_EQ(0, grep.executeAndWait(QSSysClientCmd::kEmulateSystemBehavior));
        std::string st = readFile("/tmp/sigs");
        EXPECT_EQ(0u, maskField(st, "SigBlk:") & (1ULL << (SIGCHLD - 1))) << st;
        EXPECT_EQ(0u, maskField(st, "SigIgn:") & (1ULL << (SIGINT - 1))) << st;
        EXPECT_EQ(0u, maskField(st, "SigIgn:") & (1ULL << (SIGQUIT - 1))) << st;

        // Leaving signals alone works while SIGCHLD is not ignored...
        QSSysClientCmd alone("/bin/true");
        EXPECT_EQ(0, alone.executeAndWait(QSSysClientCmd::kLeaveSignalsAlone));
        // ...and is refused, before any fork, when it is.
        signal(SIGCHLD, SIG_IGN);
        zrtest::logLines().clear();
        std::string touch = script("touch", "touch /tmp/forked");
        QSSysClientCmd refused(touch.c_str());
        EXPECT_EQ(-1, refused.executeAndWait(QSSysClientCmd::kLeaveSignalsAlone));
        EXPECT_EQ(1, zrtest::countLog("Caller can't ignore SIGCHLD", kQSLogWarn));
        EXPECT_FALSE(exists("/tmp/forked"));
        // Emulating system() works with SIGCHLD ignored, and leaves it ignored.
        QSSysClientCmd emulated("/bin/false");
        EXPECT_EQ(0x100, emulated.executeAndWait(QSSysClientCmd::kEmulateSystemBehavior));
        sigaction(SIGCHLD, nullptr, &now);
        EXPECT_EQ((void*)SIG_IGN, (void*)now.sa_handler);
        signal(SIGCHLD, SIG_DFL);
        return 0;
    }));
}

int g_sigquits = 0;
void countSigquit(int) { ++g_sigquits; }

// The interrupt and quit keys typed at the caller's terminal while a command
// runs go to the command and to the caller: a caller that catches them gets
// each once the run is over, not never (the command here ignores them and
// goes on).
TEST_F(RunnerLab, KeysAtTheTerminalDuringARunReachTheCallerAfterIt) {
    EXPECT_EQ(0, inClient([] {
        unlink("/tmp/key.ready");
        unlink("/tmp/key.go");
        // The terminal's master; its slave is opened by the caller alone, so
        // that it becomes the caller's controlling terminal.
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || !ptsname(master)) return 2;
        const std::string slaveName = ptsname(master);
        std::string wait = script("keys", "trap '' INT QUIT; touch /tmp/key.ready; "
                                          "while [ ! -e /tmp/key.go ]; do sleep 0.05; done; exit 0");
        pid_t caller = fork();
        if (caller == 0) {
            // The terminal's session leader and foreground group, as a
            // program started at her terminal is.
            close(master);
            if (setsid() < 0 || open(slaveName.c_str(), O_RDWR) < 0) _exit(3);
            struct sigaction act = {};
            sigemptyset(&act.sa_mask);
            act.sa_handler = countSigint;
            sigaction(SIGINT, &act, nullptr);
            act.sa_handler = countSigquit;
            sigaction(SIGQUIT, &act, nullptr);
            QSSysClientCmd cmd(wait.c_str());
            int rc = cmd.executeAndWait(QSSysClientCmd::kEmulateSystemBehavior);
            // Bits: the run's status, each key taken once.
            _exit((rc == 0 ? 0 : 4) | (g_sigints == 1 ? 0 : 8) | (g_sigquits == 1 ? 0 : 16));
        }
        if (caller < 0) return 2;
        int status = 0;
        for (int i = 0; i < 3000 && !exists("/tmp/key.ready"); i++) {
            if (waitpid(caller, &status, WNOHANG) == caller) {
                ADD_FAILURE() << "the caller ended before its run: " << status;
                return 1;
            }
            usleep(10000);
        }
        EXPECT_TRUE(exists("/tmp/key.ready"));
        // One key at a time: a key flushes what the terminal holds, its
        // earlier echo included. The terminal echoes each key once it has
        // sent its signal.
        for (const char* key : {"\x03", "\x1c"}) {
            const std::string echo = key[0] == 3 ? "^C" : "^\\";
            EXPECT_EQ(1, write(master, key, 1));
            std::string echoed;
            for (int i = 0; i < 300 && echoed.find(echo) == std::string::npos; i++) {
                struct pollfd p = {master, POLLIN, 0};
                char buf[64];
                if (poll(&p, 1, 100) > 0) {
                    ssize_t n = read(master, buf, sizeof buf);
                    if (n > 0) echoed.append(buf, (size_t)n);
                }
            }
            EXPECT_NE(std::string::npos, echoed.find(echo)) << echoed;
        }
        writeFile("/tmp/key.go", "");
        EXPECT_EQ(caller, waitpid(caller, &status, 0));
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(0, WEXITSTATUS(status)) << "4: the run failed, 8: Ctrl-C lost, 16: Ctrl-\\ lost";
        close(master);
        unlink("/tmp/key.ready");
        unlink("/tmp/key.go");
        return 0;
    }, 180));
}

TEST_F(RunnerLab, BackgroundLaunch) {
    EXPECT_EQ(0, inClient([] {
        std::string bg = script("bg", "sleep 0.3; echo \"$PPID\" > /tmp/bg.ppid.new; "
                                      "mv /tmp/bg.ppid.new /tmp/bg.ppid");
        QSSysClientCmd cmd(bg.c_str());
        EXPECT_EQ(0, cmd.executeInBackground(QSSysClientCmd::kEmulateSystemBehavior));
        // Returned before the program ended, and left no child behind.
        EXPECT_FALSE(exists("/tmp/bg.ppid"));
        EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
        EXPECT_EQ(ECHILD, errno);
        for (int i = 0; i < 100 && !exists("/tmp/bg.ppid"); ++i) usleep(50000);
        std::string ppid = readFile("/tmp/bg.ppid");
        EXPECT_FALSE(ppid.empty());
        EXPECT_NE(std::to_string(getpid()) + "\n", ppid);  // re-parented

        // Not started is a failure here too.
        QSSysClientCmd missing("/nonexistent");
        EXPECT_EQ(-1, missing.executeInBackground(QSSysClientCmd::kEmulateSystemBehavior));
        writeFile("/tmp/garbage", "not a program\n", 0755);
        QSSysClientCmd garbage("/tmp/garbage");
        EXPECT_EQ(-1, garbage.executeInBackground(QSSysClientCmd::kLeaveSignalsAlone));
        EXPECT_EQ(1, zrtest::countLog("Failed to exec /tmp/garbage", kQSLogError));
        return 0;
    }));
}

// The IPv6 switch of a device, as the tunnel uses it, through the program table.
TEST_F(RunnerLab, SysctlThroughTheProgramTable) {
    const ZrSysPaths& paths = ZrGetSysPaths();
    EXPECT_STREQ("/sbin/sysctl", paths.sysctl);
    EXPECT_EQ(0, inClient([] {
        QSSysClientCmd off(ZrGetSysPaths().sysctl, "-w", "net.ipv6.conf.eth0.disable_ipv6=1");
        off.setOutput("/dev/null", QSSysClientCmd::SC_TRUNCATE, QSSysClientCmd::SC_STDOUT);
        return off.executeAndWait(QSSysClientCmd::kEmulateSystemBehavior);
    }));
    lab::Snapshot during = s_lab->snapshot();
    std::string d = m_before.diff(during);
    EXPECT_NE(std::string::npos, d.find("+ ipv6 eth0 disable_ipv6 1")) << d;
    EXPECT_NE(std::string::npos, d.find("- ipv6 eth0 disable_ipv6 0")) << d;

    // A table pointing elsewhere shows which program ran (and that a missing one fails).
    EXPECT_EQ(0, inClient([] {
        ZrSysPaths p = ZrGetSysPaths();
        p.sysctl = "/nonexistent/sysctl";
        ZrSetSysPaths(p);
        QSSysClientCmd bad(ZrGetSysPaths().sysctl, "-w", "net.ipv6.conf.eth0.disable_ipv6=0");
        EXPECT_EQ(-1, bad.executeAndWait(QSSysClientCmd::kEmulateSystemBehavior));
        ZrResetSysPaths();
        QSSysClientCmd on(ZrGetSysPaths().sysctl, "-qw", "net.ipv6.conf.eth0.disable_ipv6=0");
        return on.executeAndWait(QSSysClientCmd::kEmulateSystemBehavior);
    }));
}

}  // namespace
