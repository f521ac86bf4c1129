// What a set-user-id program run by another user may do: rules read a file
// through a link only with the user's rights, never read a device node, and
// a remediation deletes and ends only what that user may, through any of
// the user's groups. First played by a child whose real ids are nobody's and
// whose effective ids are root's; then the program itself (KYVEL_HC_PROGRAM,
// else the stand-in), installed set-user-id root and run by a test user
// against the test gateway. Both inside the lab's PID namespace.
// TIMEOUT: 180
#include <gtest/gtest.h>
#include <ctype.h>
#include <dirent.h>
#include <sys/sysmacros.h>

#include <map>

#include "kyvel_linux/HostChecker/FileHCRule.h"
#include "kyvel_linux/HostChecker/HCLinuxImc.h"
#include "tests/hostchecker/HcExchange.h"
#include "tests/lab/TestFiles.h"

using namespace hctest;

namespace {

const uid_t kNobody = 65534;
int g_retries = 0;

extern "C" TNC_Result countRetry(TNC_IMCID, TNC_ConnectionID, TNC_RetryReason) {
    ++g_retries;
    return 0;
}
extern "C" TNC_Result retryOnly(TNC_IMCID, char* name, void** out) {
    *out = strcmp(name, "TNC_TNCC_RequestHandshakeRetry") == 0 ? reinterpret_cast<void*>(&countRetry) : nullptr;
    return *out ? 0 : 9;
}

bool fileMet(const std::string& path) {
    strHash p = {{"file1", path}, {"flag1", "1"}};
    FileHCRule rule(p, 1);
    std::string e;
    return rule.evaluateRule(e);
}

// Runs fn in a child with real ids nobody and effective ids root.
int asSetUidProgram(const std::function<int()>& fn) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setresgid(kNobody, 0, 0) != 0 || setresuid(kNobody, 0, 0) != 0) _exit(100);
        int rc = fn();
        _exit(rc == 0 && ::testing::Test::HasFailure() ? 1 : rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Safety, SetUidProgramRunByAnotherUser) {
    lab::Lab::Options o;
    o.pidNs = true;
    lab::Lab l(o);
    LAB_UP_OR_SKIP(l);
    EXPECT_EQ(0, l.runInClient([] {
        const std::string d = "/tmp/hcsafe";
        EXPECT_EQ(0, mkdir(d.c_str(), 0755));
        EXPECT_EQ(0, mkdir((d + "/user").c_str(), 0755));
        EXPECT_EQ(0, chown((d + "/user").c_str(), kNobody, kNobody));
        EXPECT_TRUE(writeFile(d + "/secret", "s"));
        EXPECT_EQ(0, chmod((d + "/secret").c_str(), 0600));
        EXPECT_EQ(0, symlink((d + "/secret").c_str(), (d + "/link").c_str()));
        EXPECT_EQ(0, mknod((d + "/dev").c_str(), S_IFCHR | 0666, makedev(1, 3)));
        EXPECT_TRUE(writeFile(d + "/rootfile", "r"));
        EXPECT_TRUE(writeFile(d + "/user/userfile", "u"));
        EXPECT_EQ(0, chown((d + "/user/userfile").c_str(), kNobody, kNobody));
        EXPECT_TRUE(copyFile("/bin/sleep", d + "/hcsafeproc"));
        SpawnOptions asNobody;
        asNobody.uid = kNobody;
        pid_t rootProc = spawn(d + "/hcsafeproc"), userProc = spawn(d + "/hcsafeproc", asNobody);
        EXPECT_EQ("hcsafeproc", procName(userProc));

        // Root itself reads the file through the link; nobody reads a device node.
        EXPECT_TRUE(fileMet(d + "/link"));
        EXPECT_TRUE(fileMet(d + "/secret"));
        EXPECT_FALSE(fileMet(d + "/dev"));

        int rc = asSetUidProgram([&] {
            EXPECT_FALSE(fileMet(d + "/link"));
            EXPECT_TRUE(fileMet(d + "/secret"));
            EXPECT_FALSE(fileMet(d + "/dev"));
            TNC_Version v = 0;
            EXPECT_EQ(0u, TNC_IMC_Initialize(0, 1, 1, &v));
            TNC_IMC_ProvideBindFunction(0, &retryOnly);
            std::string m = "REMEDIATE:DELETE=" + d + "/rootfile^" + d + "/user/userfile|KILL=hcsafeproc";
            EXPECT_EQ(0u, TNC_IMC_ReceiveMessage(0, 1, reinterpret_cast<TNC_BufferReference>(&m[0]),
                                                 TNC_UInt32(m.size()), 0x00058316));
            EXPECT_EQ(1, g_retries);
            return 0;
        });
        EXPECT_EQ(0, rc);
        struct stat st;
        EXPECT_EQ(0, stat((d + "/rootfile").c_str(), &st));
        EXPECT_NE(0, stat((d + "/user/userfile").c_str(), &st));
        EXPECT_TRUE(reap(userProc));
        EXPECT_FALSE(reap(rootProc));
        return 0;
    }));
}

// The non-zombie processes of that name, by owner.
std::map<uid_t, int> processesOf(const std::string& name) {
    std::map<uid_t, int> owners;
    DIR* d = opendir("/proc");
    while (struct dirent* e = d ? readdir(d) : nullptr) {
        char state = 0;
        struct stat st;
        if (isdigit(static_cast<unsigned char>(e->d_name[0])) && procName(atoi(e->d_name), &state) == name &&
            state != 'Z' && stat((std::string("/proc/") + e->d_name).c_str(), &st) == 0)
            ++owners[st.st_uid];
    }
    if (d) closedir(d);
    return owners;
}

TEST(Safety, InstalledProgramRunByTestUser) {
    if (!lab::Lab::haveRoot()) GTEST_SKIP() << "the lab needs root";
    ASSERT_TRUE(gwpeer::GatewayPki::Get().ok());
    lab::Lab::Options o;
    o.pidNs = true;
    o.usrLocalKyvel = true;
    o.caFiles.push_back(gwpeer::GatewayPki::Get().ca());
    o.users = {"hcuser", "hcmate"};
    lab::Lab l(o);
    LAB_UP_OR_SKIP(l);
    const lab::Lab::User u = l.user("hcuser");
    // The user's supplementary group: the only way to the folder "group".
    const gid_t team = l.user("hcmate").gid;
    const std::string prog = "/usr/local/kyvel/" + hcProgram().substr(hcProgram().rfind('/') + 1);
    const std::string d = "/tmp/hcsafe";
    int rc = l.runInClient([&] {
        EXPECT_TRUE(copyFile(hcProgram(), prog, 04755));
        EXPECT_EQ(0, mkdir(d.c_str(), 0755));
        EXPECT_EQ(0, mkdir((d + "/user").c_str(), 0755));
        EXPECT_EQ(0, chown((d + "/user").c_str(), u.uid, u.gid));
        EXPECT_EQ(0, mkdir((d + "/group").c_str(), 0770));
        EXPECT_EQ(0, chown((d + "/group").c_str(), 0, team));
        EXPECT_EQ(0, chmod((d + "/group").c_str(), 0770));
        EXPECT_TRUE(writeFile(d + "/secret", "s"));
        EXPECT_EQ(0, chmod((d + "/secret").c_str(), 0600));
        EXPECT_EQ(0, symlink((d + "/secret").c_str(), (d + "/link").c_str()));
        EXPECT_TRUE(writeFile(d + "/rootfile", "r"));
        EXPECT_TRUE(writeFile(d + "/group/groupfile", "g"));
        EXPECT_TRUE(writeFile(d + "/user/userfile", "u"));
        EXPECT_EQ(0, chown((d + "/user/userfile").c_str(), u.uid, u.gid));
        EXPECT_TRUE(copyFile("/bin/sleep", d + "/hcsafeproc"));
        EXPECT_EQ(0, mkfifo((d + "/fifo").c_str(), 0644));
        pid_t writer = startFifoWriter(d + "/fifo", d + "/fifo.report");
        EXPECT_TRUE(testfiles::writeFile(d + "/fifo.pid", std::to_string(writer)));
        SpawnOptions asUser;
        asUser.uid = u.uid;
        // Left running: the PID namespace's first process adopts them.
        EXPECT_GT(spawn(d + "/hcsafeproc"), 0);
        EXPECT_EQ("hcsafeproc", procName(spawn(d + "/hcsafeproc", asUser)));
        EXPECT_EQ((std::map<uid_t, int>{{0, 1}, {u.uid, 1}}), processesOf("hcsafeproc"));
        return 0;
    });
    ASSERT_EQ(0, rc);

    auto policy = [](const std::string& name, const std::string& provider, const std::string& keys) {
        return "{\"policy\":\"" + name + "\",\"provider\":\"" + provider + "\"," + keys + "}";
    };
    const std::string fifoKeys = "\"file\":\"" + d + "/fifo\",\"cksum\":\"" + std::string(32, '0') + "\",\"flag\":1";
    const std::string rounds = "[[" + policy("Fifo", "file", fifoKeys) + "," +
                               policy("Link", "file", "\"file\":\"" + d + "/link\",\"flag\":1") + "," +
                               policy("Proc", "process", "\"process\":\"hcsafeproc\",\"cksum\":\"\",\"flag\":0") +
                               "," + policy("Secret", "file", "\"file\":\"" + d + "/secret\",\"flag\":1") + "]]";
    const std::string remediate = "DELETE=" + d + "/rootfile^" + d + "/group/groupfile^" + d +
                                  "/user/userfile|KILL=hcsafeproc";
    LabGateway gw;
    ASSERT_TRUE(gw.Start(l, "hc_remediate", {"hc.rounds=" + rounds, "hc.remediate=" + remediate})) << gw.errors();
    std::string out;
    EXPECT_EQ(0, l.exec("client",
                        {"/usr/bin/setpriv", "--reuid=" + std::to_string(u.uid), "--regid=" + std::to_string(u.gid),
                         "--groups=" + std::to_string(team), prog, "-t", "-U", gw.url(), "-T", "1", "-Q", ""},
                        &out, 300))
        << out;
    EXPECT_EQ(0u, out.find("cookie: ")) << out;

    // Root reads its own file, but not through a link for the user, and opens no FIFO.
    std::vector<gwpeer::Json> results = gw.Records("hc_result");
    ASSERT_FALSE(results.empty());
    EXPECT_EQ("\npolicy:Fifo\nstatus:NOTOK\nerror:Required file not found"
              "\npolicy:Link\nstatus:NOTOK\nerror:Required file not found"
              "\npolicy:Proc\nstatus:NOTOK\nerror:Found restricted process"
              "\npolicy:Secret\nstatus:OK\n",
              results[0]["text"].str());
    EXPECT_EQ(1u, gw.Records("hc_remediate").size());
    rc = l.runInClient([&] {
        EXPECT_TRUE(testfiles::exists(d + "/rootfile"));
        EXPECT_FALSE(testfiles::exists(d + "/group/groupfile"));
        EXPECT_FALSE(testfiles::exists(d + "/user/userfile"));
        EXPECT_EQ((std::map<uid_t, int>{{0, 1}}), processesOf("hcsafeproc"));
        pid_t writer = atoi(testfiles::readFile(d + "/fifo.pid").c_str());
        EXPECT_EQ('E', fifoWriterResult(writer, d + "/fifo.report")) << "the FIFO was opened";
        return 0;
    });
    EXPECT_EQ(0, rc);
}

}  // namespace
