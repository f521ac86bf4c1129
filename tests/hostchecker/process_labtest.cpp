// The process rule and the kill remediation against real processes: renamed
// copies of sleep (replaced after start, ignoring SIGTERM, a blank in the
// name, a zombie), all inside the lab's PID namespace, so that no rule or
// kill can see the machine's own processes; one listing for a whole KILL
// action.
// TIMEOUT: 600
#include <ctype.h>
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include "kyvel_linux/HostChecker/HCLinuxImc.h"
#include "kyvel_linux/HostChecker/ProcessHCRule.h"
#include "tests/hostchecker/HcTestUtil.h"

using namespace hctest;

namespace {

class ProcessLab : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!lab::Lab::haveRoot()) return;
        lab::Lab::Options o;
        o.pidNs = true;
        o.users = {"hcuser"};
        s_lab = new lab::Lab(o);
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
        ASSERT_TRUE(s_lab != nullptr) << "lab did not come up";
    }
    lab::Lab& l() { return *s_lab; }

    static bool evaluate(strHash props, std::string* error = nullptr) {
        ProcessHCRule rule(props, 2);
        std::string e;
        bool met = rule.evaluateRule(e);
        if (error) *error = e;
        return met;
    }
    static strHash props(const std::string& pattern, const char* flag, const char* md5 = "",
                         const char* sha = nullptr) {
        strHash p = {{"process2", pattern}, {"flag2", flag}};
        if (md5) p["cksum2"] = md5;
        if (sha) p["sha256cksum"] = sha;
        return p;
    }

    static lab::Lab* s_lab;
};
lab::Lab* ProcessLab::s_lab = nullptr;

TEST_F(ProcessLab, RuleSeesOnlyTheLabsProcesses) {
    // A process of this name runs outside the lab; no rule inside may see it.
    TempDir outside;
    ASSERT_TRUE(copyFile("/bin/sleep", outside / "hcoutsider"));
    pid_t out = spawn(outside / "hcoutsider");
    ASSERT_EQ("hcoutsider", procName(out));

    const std::string sleepMd5 = pyDigest("md5", "/bin/sleep"), sleepSha = pyDigest("sha256", "/bin/sleep"),
                      trueMd5 = pyDigest("md5", "/bin/true");
    EXPECT_CLIENT_RC(0, [&] {
        TempDir d;
        EXPECT_TRUE(copyFile("/bin/sleep", d / "hcsleepA"));
        EXPECT_TRUE(copyFile("/bin/sleep", d / "hcsleepR"));
        EXPECT_TRUE(copyFile("/bin/sleep", d / "hc sleep"));
        EXPECT_TRUE(copyFile("/bin/true", d / "hcother"));
        pid_t a = spawn(d / "hcsleepA");
        pid_t r = spawn(d / "hcsleepR");
        pid_t b = spawn(d / "hc sleep");
        // Replaced after start: the rule hashes the executable the kernel holds.
        EXPECT_TRUE(copyFile("/bin/true", d / "hcsleepR"));
        std::string e;
        struct Case {
            const char* name;
            strHash p;
            bool met;
            const char* error;
        };
        const std::string caps = upper(sleepMd5), both = "0123," + sleepMd5;
        const std::vector<Case> cases = {
            {"by name", props("hcsleepA", "1"), true, ""},
            {"by pattern", props("hcsl*A", "1"), true, ""},
            {"a blank in the name", props("hc sleep", "1"), true, ""},
            {"absent", props("hcnothere", "1"), false, "Required process not found"},
            {"absent, denied", props("hcnothere", "0"), true, ""},
            {"denied", props("hcsleepA", "0"), false, "Found restricted process"},
            {"MD5 listed in capitals", props("hcsleepA", "1", caps.c_str()), true, ""},
            {"MD5 among others", props("hcsleep?", "1", both.c_str()), true, ""},
            {"MD5 not listed", props("hcsleepA", "1", trueMd5.c_str()), false,
             "Process checksum does not match an expected checksum"},
            {"MD5 not listed, denied", props("hcsleepA", "0", trueMd5.c_str()), true, ""},
            {"SHA-256 listed", props("hcsleepA", "1", "", sleepSha.c_str()), true, ""},
            {"SHA-256 not listed", props("hcsleepA", "1", "", trueMd5.c_str()), false,
             "Process checksum does not match an expected checksum"},
            {"replaced: the running image counts", props("hcsleepR", "1", sleepMd5.c_str()), true, ""},
            {"replaced: the new file does not", props("hcsleepR", "1", trueMd5.c_str()), false,
             "Process checksum does not match an expected checksum"},
            {"outside the lab", props("hcoutsider", "1"), false, "Required process not found"},
            {"outside the lab, by pattern", props("hcoutsi*", "0"), true, ""},
            {"no MD5 key: incomplete", props("hcsleepA", "1", nullptr), false, "Rule properties incomplete"},
            {"no flag: incomplete", {{"process2", "hcsleepA"}, {"cksum2", ""}}, false, "Rule properties incomplete"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(c.met, evaluate(c.p, &e));
            EXPECT_EQ(c.met ? std::string() : std::string(c.error), e);
        }
        reap(a);
        reap(r);
        reap(b);
        return 0;
    });
    EXPECT_FALSE(reap(out));
}

TEST_F(ProcessLab, KillByNameAndChecksum) {
    const std::string sleepMd5 = pyDigest("md5", "/bin/sleep"), trueMd5 = pyDigest("md5", "/bin/true");
    TempDir outside;
    ASSERT_TRUE(copyFile("/bin/sleep", outside / "hcvictim"));
    pid_t out = spawn(outside / "hcvictim");
    EXPECT_CLIENT_RC(0, [&] {
        TempDir d;
        EXPECT_TRUE(copyFile("/bin/sleep", d / "hcvictim"));
        EXPECT_TRUE(copyFile("/bin/sleep", d / "hc victim"));
        pid_t v1 = spawn(d / "hcvictim"), v2 = spawn(d / "hcvictim"), blank = spawn(d / "hc victim");
        // A zombie of the name counts as ended.
        SpawnOptions quick;
        quick.arg = "0";
        pid_t z = spawn(d / "hcvictim", quick);
        char st = 0;
        for (int i = 0; i < 20000 && (procName(z, &st), st != 'Z'); ++i) usleep(1000);
        EXPECT_EQ('Z', st);

        // An unlisted checksum or a trailing comma (an empty checksum) ends nothing.
        EXPECT_TRUE(ProcessHCRule::killProcess("hcvictim," + trueMd5));
        EXPECT_TRUE(ProcessHCRule::killProcess("hcvictim,"));
        EXPECT_TRUE(ProcessHCRule::killProcess("hcnobody"));
        EXPECT_EQ("hcvictim", procName(v1));
        EXPECT_EQ("hcvictim", procName(v2));

        EXPECT_TRUE(ProcessHCRule::killProcess("hcvictim,0000," + upper(sleepMd5)));
        EXPECT_TRUE(reap(v1));
        EXPECT_TRUE(reap(v2));
        EXPECT_TRUE(reap(z));
        // The whole name, blank included; never the caller itself.
        EXPECT_TRUE(ProcessHCRule::killProcess("hc victim"));
        EXPECT_TRUE(reap(blank));
        EXPECT_TRUE(ProcessHCRule::killProcess(procName(getpid())));
        return 0;
    });
    // The process of that name outside the lab lives on.
    EXPECT_FALSE(reap(out));
}

TEST_F(ProcessLab, SurvivorFailsAfterFiveSeconds) {
    EXPECT_CLIENT_RC(0, [&] {
        LogCapture log;
        TempDir d;
        EXPECT_TRUE(copyFile("/bin/sleep", d / "hcstubborn"));
        SpawnOptions o;
        o.ignoreTerm = true;
        pid_t s = spawn(d / "hcstubborn", o);
        time_t start = time(nullptr);
        EXPECT_FALSE(ProcessHCRule::killProcess("hcstubborn"));
        EXPECT_GE(time(nullptr) - start, 4);
        EXPECT_TRUE(log.has("Process is not killed even after 5 secs"));
        EXPECT_TRUE(log.has("Return value from Process kill 0"));
        EXPECT_EQ("hcstubborn", procName(s));
        EXPECT_FALSE(reap(s));
        return 0;
    }, 120);
}

// The ids of a set-user-id root program the user u started: the real ones
// hers, the effective and saved ones root's.
bool asSetUidStart(const lab::Lab::User& u) {
    return setgroups(0, nullptr) == 0 && setresgid(u.gid, 0, 0) == 0 && setresuid(u.uid, 0, 0) == 0;
}

// The last pid the lab's PID namespace gave out: only this test forks there.
long lastPid() {
    FILE* f = fopen("/proc/sys/kernel/ns_last_pid", "r");
    long pid = -1;
    if (f && fscanf(f, "%ld", &pid) != 1) pid = -1;
    if (f) fclose(f);
    return pid;
}

// As a set-user-id start leaves a program run by the user (real ids hers,
// effective root's), the process rules of one message share one listing
// child, however many there are, with their results as before.
TEST_F(ProcessLab, OneListingServesTheRulesOfAMessage) {
    const lab::Lab::User u = l().user("hcuser");
    ASSERT_NE(0u, u.uid);
    const std::string sleepMd5 = pyDigest("md5", "/bin/sleep"), trueMd5 = pyDigest("md5", "/bin/true");
    EXPECT_CLIENT_RC(0, [&] {
        TempDir d;
        EXPECT_EQ(0, chmod(d.path.c_str(), 0755));
        EXPECT_TRUE(copyFile("/bin/sleep", d / "hcshareA"));
        EXPECT_TRUE(copyFile("/bin/sleep", d / "hcshareB"));
        pid_t a = spawn(d / "hcshareA"), b = spawn(d / "hcshareB");
        struct Rule {
            const char* policy;
            const char* process;
            int flag;
            std::string cksum;
            const char* result;
        };
        const char* badExe = "NOTOK\nerror:Process checksum does not match an expected checksum";
        const std::vector<Rule> rules = {
            {"A by name", "hcshareA", 1, "", "OK"},
            {"B by pattern", "hcsha*B", 1, "", "OK"},
            {"C checksum", "hcshareA", 1, sleepMd5, "OK"},
            {"D wrong checksum", "hcshare?", 1, trueMd5, badExe},
            {"E absent", "hcnothere", 1, "", "NOTOK\nerror:Required process not found"},
            {"F absent, denied", "hcnothere", 0, "", "OK"},
            {"G denied", "hcshareB", 0, "", "NOTOK\nerror:Found restricted process"},
            {"H both, checksum", "hcshare*", 1, "0123," + sleepMd5, "OK"},
        };
        std::string message, want;
        for (const Rule& r : rules) {
            message += std::string("<param name=\"parameter\" value=\"policy=") + r.policy +
                       ";object_number=1;provider=process;process1=" + r.process + ";cksum1=" + r.cksum +
                       ";flag1=" + std::to_string(r.flag) + "\">";
            want += std::string("\npolicy:") + r.policy + "\nstatus:" + r.result;
        }
        want += "\n";
        pid_t pid = fork();
        if (pid == 0) {
            if (!asSetUidStart(u)) _exit(2);
            HCLinuxImc imc;
            EXPECT_EQ(ePolicyParseSuccessful, imc.parseMessage(message));
            EXPECT_EQ(rules.size(), imc.policies().size());
            // Two messages: one listing child each.
            for (int i = 0; i < 2; ++i) {
                SCOPED_TRACE(i);
                std::string result;
                eComplianceStatus status = eCompliancePassed;
                long before = lastPid();
                imc.evaluatePolicies(result, status);
                EXPECT_EQ(1, lastPid() - before);
                EXPECT_EQ(want, result);
                EXPECT_EQ(eCompliancePartiallyPassed, status);
            }
            fflush(stdout);
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        int st = -1;
        EXPECT_EQ(pid, waitpid(pid, &st, 0));
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        reap(a);
        reap(b);
        return 0;
    });
}

// The read calls of this process so far, as the kernel counts them.
long readCalls() {
    std::string io = testfiles::readFile("/proc/self/io");
    size_t at = io.find("syscr: ");
    return at == std::string::npos ? -1 : atol(io.c_str() + at + 7);
}

// A KILL action of as many names as a remediation may hold lists the
// processes once: each process's name is read once, not once a name. The
// processes of the names are ended, by name and by checksum, and no other.
TEST_F(ProcessLab, OneListingServesAllKills) {
    const std::string sleepMd5 = pyDigest("md5", "/bin/sleep"), trueMd5 = pyDigest("md5", "/bin/true");
    EXPECT_CLIENT_RC(0, [&] {
        TempDir d;
        for (const char* n : {"hckillA", "hckillB", "hckillC"}) EXPECT_TRUE(copyFile("/bin/sleep", d / n));
        pid_t a1 = spawn(d / "hckillA"), a2 = spawn(d / "hckillA"), b = spawn(d / "hckillB"), c = spawn(d / "hckillC");
        std::string kills;
        for (int i = 0; i < HCLinuxImc::kMaxRemediationItems - 3; ++i) kills += "hcnone" + std::to_string(i) + "^";
        kills += "hckillA^hckillB," + sleepMd5 + "^hckillC," + trueMd5;
        size_t processes = 0;
        DIR* proc = opendir("/proc");
        while (struct dirent* e = proc ? readdir(proc) : nullptr) processes += isdigit((unsigned char)e->d_name[0]) != 0;
        if (proc) closedir(proc);
        HCLinuxImc imc;
        const long before = readCalls();
        EXPECT_EQ(eRemediateParseSuccessful, imc.parseMessage("REMEDIATE:KILL=" + kills));
        const long reads = readCalls() - before;
        // A name, and for the ended ones their state and the checksum's blocks.
        EXPECT_LT(reads, long(2 * processes + 32)) << processes << " processes";
        EXPECT_TRUE(reap(a1));
        EXPECT_TRUE(reap(a2));
        EXPECT_TRUE(reap(b));
        EXPECT_FALSE(reap(c));
        return 0;
    });
}

std::string g_newcomer;
pid_t g_reused = 0, g_new = 0;

// Between the rule's reading of the name and of the executable: the process
// ends and another program starts under its pid.
void reusePid(pid_t pid) {
    if (pid != g_reused || g_new) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    FILE* f = fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (f) {
        fprintf(f, "%d", int(pid) - 1);
        fclose(f);
    }
    g_new = spawn(g_newcomer);
}

// In place, and as a set-user-id start, where the folder comes from the listing child.
TEST_F(ProcessLab, ReusedPidShowsNothingOfTheNewProcess) {
    const lab::Lab::User u = l().user("hcuser");
    for (bool setUid : {false, true}) {
        SCOPED_TRACE(setUid ? "set-user-id" : "in place");
        EXPECT_CLIENT_RC(0, [&] {
            TempDir d;
            EXPECT_EQ(0, chmod(d.path.c_str(), 0755));
            g_newcomer = d / "hcnewcomer";
            EXPECT_TRUE(copyFile("/bin/sleep", d / "hcreused"));
            EXPECT_TRUE(copyFile("/bin/sleep", g_newcomer));
            FILE* f = fopen(g_newcomer.c_str(), "ab");
            EXPECT_TRUE(f && fputs("other", f) >= 0);
            if (f) fclose(f);
            const std::string newMd5 = pyDigest("md5", g_newcomer);
            pid_t pid = setUid ? fork() : 0;
            if (pid == 0) {
                if (setUid && !asSetUidStart(u)) _exit(2);
                g_reused = spawn(d / "hcreused");
                ProcessHCRule::setScanHook(&reusePid);
                std::string e;
                EXPECT_FALSE(evaluate(props("hcreused", "1", newMd5.c_str()), &e));
                EXPECT_EQ("Required process not found", e);
                ProcessHCRule::setScanHook(nullptr);
                // The pid really went to the other program.
                EXPECT_EQ(g_reused, g_new);
                EXPECT_EQ("hcnewcomer", procName(g_new));
                EXPECT_FALSE(reap(g_new));
                if (setUid) {
                    fflush(stdout);
                    _exit(::testing::Test::HasFailure() ? 1 : 0);
                }
            } else {
                int st = -1;
                EXPECT_EQ(pid, waitpid(pid, &st, 0));
                EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
            }
            return 0;
        });
    }
}

void* sleepForever(void*) {
    for (;;) pause();
    return nullptr;
}

// A process whose first thread has ended looks like a zombie under its pid,
// yet it runs on: only the pidfd's exit notice counts.
TEST_F(ProcessLab, KillWaitsForTheWholeProcess) {
    EXPECT_CLIENT_RC(0, [&] {
        LogCapture log;
        pid_t pid = fork();
        if (pid == 0) {
            signal(SIGTERM, SIG_IGN);
            prctl(PR_SET_NAME, "hcthreads");
            pthread_t t;
            if (pthread_create(&t, nullptr, &sleepForever, nullptr) != 0) _exit(1);
            syscall(SYS_exit, 0);  // this thread only, without unwinding
        }
        char st = 0;
        std::string name;
        while ((name = procName(pid, &st)) != "" && !(name == "hcthreads" && st == 'Z')) usleep(1000);
        EXPECT_EQ('Z', st);
        EXPECT_FALSE(ProcessHCRule::killProcess("hcthreads"));
        EXPECT_TRUE(log.has("Process is not killed even after 5 secs"));
        EXPECT_FALSE(reap(pid));
        return 0;
    }, 120);
}

int g_pidfds = 0;
int noPidfd(pid_t) {
    ++g_pidfds;
    errno = ENOSYS;
    return -1;
}

// Only a process of the name is held: without pidfds the kill of a name no
// process has still succeeds, and one of a running process fails.
TEST_F(ProcessLab, KillFailsWithoutPidfds) {
    EXPECT_CLIENT_RC(0, [&] {
        LogCapture log;
        TempDir d;
        EXPECT_TRUE(copyFile("/bin/sleep", d / "hcheld"));
        pid_t pid = spawn(d / "hcheld");
        ProcessHCRule::setPidfdOpen(&noPidfd);
        EXPECT_TRUE(ProcessHCRule::killProcess("hcnobody"));
        EXPECT_TRUE(ProcessHCRule::killProcess("hcheld,"));
        EXPECT_EQ(0, g_pidfds);
        EXPECT_FALSE(log.has("Could not hold process"));
        EXPECT_FALSE(ProcessHCRule::killProcess("hcheld"));
        EXPECT_EQ(1, g_pidfds);
        ProcessHCRule::setPidfdOpen(nullptr);
        EXPECT_TRUE(log.has("Could not hold process"));
        EXPECT_TRUE(log.has("Return value from Process kill 0"));
        EXPECT_TRUE(ProcessHCRule::killProcess("hcheld"));
        EXPECT_TRUE(reap(pid));
        return 0;
    });
}

}  // namespace
