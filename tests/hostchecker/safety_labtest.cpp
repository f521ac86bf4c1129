// What a set-user-id program run by another user may do: rules look up,
// list and read files only with the user's rights (through any of the user's
// groups), digest a process's executable only when the user may read it,
// never read a device node, and a remediation deletes and ends only what
// that user may. First played by a child whose real ids are nobody's and
// whose effective ids are root's; then the program itself (KYVEL_HC_PROGRAM,
// else the stand-in), installed set-user-id root and run by a test user
// against the test gateway. Both inside the lab's PID namespace.
// TIMEOUT: 1200
#include <gtest/gtest.h>
#include <ctype.h>
#include <dirent.h>
#include <sys/mount.h>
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
        EXPECT_EQ(0, mkdir((d + "/private").c_str(), 0700));
        EXPECT_TRUE(writeFile(d + "/private/open", "o"));
        EXPECT_TRUE(copyFile("/bin/sleep", d + "/hcsafeproc"));
        SpawnOptions asNobody;
        asNobody.uid = kNobody;
        pid_t rootProc = spawn(d + "/hcsafeproc"), userProc = spawn(d + "/hcsafeproc", asNobody);
        EXPECT_EQ("hcsafeproc", procName(userProc));

        // Root itself reads the file through the link; nobody reads a device node.
        EXPECT_TRUE(fileMet(d + "/link"));
        EXPECT_TRUE(fileMet(d + "/secret"));
        EXPECT_TRUE(fileMet(d + "/private/open"));
        EXPECT_FALSE(fileMet(d + "/dev"));

        // The program run by nobody reads what nobody may read, and no more.
        int rc = asSetUidProgram([&] {
            EXPECT_FALSE(fileMet(d + "/link"));
            EXPECT_FALSE(fileMet(d + "/secret"));
            EXPECT_FALSE(fileMet(d + "/private/open"));
            EXPECT_TRUE(fileMet(d + "/rootfile"));
            EXPECT_TRUE(fileMet(d + "/user/userfile"));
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

// A remediation of one KILL action run by nobody: whether it was carried out
// (the new handshake asked for) or failed.
bool killCarriedOut(const std::string& action, std::string* log) {
    int rc = asSetUidProgram([&] {
        LogCapture capture;
        TNC_Version v = 0;
        EXPECT_EQ(0u, TNC_IMC_Initialize(0, 1, 1, &v));
        TNC_IMC_ProvideBindFunction(0, &retryOnly);
        std::string m = "REMEDIATE:KILL=" + action;
        TNC_IMC_ReceiveMessage(0, 1, reinterpret_cast<TNC_BufferReference>(&m[0]), TNC_UInt32(m.size()), 0x00058316);
        bool failed = capture.has("Remediation failed"), done = g_retries == 1;
        EXPECT_NE(failed, done);
        return done ? 10 : 11;
    });
    if (log) *log = std::to_string(rc);
    return rc == 10;
}

// Root's process is one nobody may not end: a KILL of it fails, named with
// or without checksums; a name no process has ends nothing and succeeds.
TEST(Safety, KillOfAProcessTheUserMayNotEnd) {
    lab::Lab::Options o;
    o.pidNs = true;
    lab::Lab l(o);
    LAB_UP_OR_SKIP(l);
    const std::string sleepMd5 = pyDigest("md5", "/bin/sleep"), trueMd5 = pyDigest("md5", "/bin/true");
    EXPECT_EQ(0, l.runInClient([&] {
        EXPECT_TRUE(copyFile("/bin/sleep", "/tmp/hcrootd"));
        pid_t rootProc = spawn("/tmp/hcrootd");
        EXPECT_EQ("hcrootd", procName(rootProc));
        const struct {
            std::string action;
            bool done;
        } cases[] = {
            {"hcrootd", false},
            {"hcrootd," + sleepMd5, false},
            {"hcrootd,0000," + upper(sleepMd5), false},
            {"hcrootd," + trueMd5, false},
            {"hcnobody", true},
            {"hcnobody," + sleepMd5, true},
        };
        for (const auto& c : cases) {
            std::string rc;
            EXPECT_EQ(c.done, killCarriedOut(c.action, &rc)) << c.action << ": " << rc;
        }
        EXPECT_FALSE(reap(rootProc));
        return 0;
    }, 120));
}

// The non-zombie processes of that name, by owner.
std::map<uid_t, int> processesOf(const std::string& name, pid_t* last = nullptr) {
    std::map<uid_t, int> owners;
    DIR* d = opendir("/proc");
    while (struct dirent* e = d ? readdir(d) : nullptr) {
        char state = 0;
        struct stat st;
        if (isdigit(static_cast<unsigned char>(e->d_name[0])) && procName(atoi(e->d_name), &state) == name &&
            state != 'Z' && stat((std::string("/proc/") + e->d_name).c_str(), &st) == 0) {
            ++owners[st.st_uid];
            if (last) *last = atoi(e->d_name);
        }
    }
    if (d) closedir(d);
    return owners;
}

std::string policy(const std::string& name, const std::string& provider, const std::string& keys) {
    return "{\"policy\":\"" + name + "\",\"provider\":\"" + provider + "\"," + keys + "}";
}

// A lab for the installed program: its own PID namespace, /usr/local/kyvel,
// the gateway's CA, a user and the user whose group is the user's second.
lab::Lab::Options installedLab() {
    lab::Lab::Options o;
    o.pidNs = true;
    o.usrLocalKyvel = true;
    o.caFiles.push_back(gwpeer::GatewayPki::Get().ca());
    o.users = {"hcuser", "hcmate"};
    return o;
}

std::string installedProgram() { return "/usr/local/kyvel/" + hcProgram().substr(hcProgram().rfind('/') + 1); }

// The installed program run by user u, with the supplementary group team, against the gateway.
int runInstalled(lab::Lab& l, const std::string& prog, const lab::Lab::User& u, gid_t team, const LabGateway& gw,
                 std::string& out) {
    return l.exec("client",
                  {"/usr/bin/setpriv", "--reuid=" + std::to_string(u.uid), "--regid=" + std::to_string(u.gid),
                   "--groups=" + std::to_string(team), prog, "-t", "-U", gw.url(), "-T", "1", "-Q", ""},
                  &out, 300);
}

TEST(Safety, InstalledProgramRunByTestUser) {
    if (!lab::Lab::haveRoot()) GTEST_SKIP() << "the lab needs root";
    ASSERT_TRUE(gwpeer::GatewayPki::Get().ok());
    lab::Lab l(installedLab());
    LAB_UP_OR_SKIP(l);
    const lab::Lab::User u = l.user("hcuser");
    // The user's supplementary group: the only way to the folder "group".
    const gid_t team = l.user("hcmate").gid;
    const std::string prog = installedProgram();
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
    EXPECT_EQ(0, runInstalled(l, prog, u, team, gw, out)) << out;
    EXPECT_EQ(0u, out.find("cookie: ")) << out;

    // The user's program reads neither root's own file nor one through a link, and opens no FIFO.
    std::vector<gwpeer::Json> results = gw.Records("hc_result");
    ASSERT_FALSE(results.empty());
    EXPECT_EQ("\npolicy:Fifo\nstatus:NOTOK\nerror:Required file not found"
              "\npolicy:Link\nstatus:NOTOK\nerror:Required file not found"
              "\npolicy:Proc\nstatus:NOTOK\nerror:Found restricted process"
              "\npolicy:Secret\nstatus:NOTOK\nerror:Required file not found\n",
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

// A gateway the user chose learns of files only what the user could see:
// in a root folder of mode 0700 a file is reported exactly as a missing one,
// whatever the pattern, age or flag, and so is one named exactly in a folder
// she may pass through but not list; a root file of mode 0600 shows no
// checksum, true or not; a file the user reads, also through a supplementary
// group, keeps its checksum. A process is found by its name as before, but
// its executable is digested only when the user may read it; once replaced,
// only when she could have read it where it stood, its folders included
// (also on an overlay whose layers are two file systems, where a file shows
// another device than its folder); never when root's process runs from a
// memfd, which stood nowhere. Her own process she may read through /proc,
// from a memfd too: it is digested.
TEST(Safety, RulesReadWithTheUsersRights) {
    if (!lab::Lab::haveRoot()) GTEST_SKIP() << "the lab needs root";
    ASSERT_TRUE(gwpeer::GatewayPki::Get().ok());
    lab::Lab l(installedLab());
    LAB_UP_OR_SKIP(l);
    const lab::Lab::User u = l.user("hcuser");
    const gid_t team = l.user("hcmate").gid;
    const std::string prog = installedProgram();
    const std::string d = "/tmp/hcrights";
    std::string md5[4];  // rootonly, public, group, mine
    const std::string sleepMd5 = pyDigest("md5", "/bin/sleep");
    int rc = l.runInClient([&] {
        EXPECT_TRUE(copyFile(hcProgram(), prog, 04755));
        const time_t old = time(nullptr) - 10 * 86400;
        EXPECT_EQ(0, mkdir(d.c_str(), 0755));
        EXPECT_EQ(0, mkdir((d + "/priv").c_str(), 0700));
        EXPECT_TRUE(writeFile(d + "/priv/secret-1", "s", old));
        // A folder the user may pass through but not list.
        EXPECT_EQ(0, mkdir((d + "/unlisted").c_str(), 0711));
        EXPECT_TRUE(writeFile(d + "/unlisted/seen", "n"));
        EXPECT_TRUE(writeFile(d + "/rootonly", "r"));
        EXPECT_EQ(0, chmod((d + "/rootonly").c_str(), 0600));
        EXPECT_TRUE(writeFile(d + "/public", "p"));
        EXPECT_EQ(0, mkdir((d + "/group").c_str(), 0750));
        EXPECT_EQ(0, chown((d + "/group").c_str(), 0, team));
        EXPECT_TRUE(writeFile(d + "/group/gfile", "g"));
        EXPECT_EQ(0, chown((d + "/group/gfile").c_str(), 0, team));
        EXPECT_EQ(0, chmod((d + "/group/gfile").c_str(), 0640));
        EXPECT_TRUE(writeFile(d + "/mine", "m"));
        EXPECT_EQ(0, chown((d + "/mine").c_str(), u.uid, u.gid));
        EXPECT_EQ(0, chmod((d + "/mine").c_str(), 0600));
        // Root daemons: world-readable, execute-only, and in a root folder of mode 0700.
        EXPECT_EQ(0, mkdir((d + "/privbin").c_str(), 0700));
        EXPECT_TRUE(copyFile("/bin/sleep", d + "/hcpubd", 0755));
        EXPECT_TRUE(copyFile("/bin/sleep", d + "/hcxonly", 0711));
        EXPECT_TRUE(copyFile("/bin/sleep", d + "/privbin/hcprivd", 0755));
        // Replaced while they run (a package upgrade): readable by anyone, by
        // the user's supplementary group, by root only.
        EXPECT_TRUE(copyFile("/bin/sleep", d + "/hcrepd", 0755));
        EXPECT_TRUE(copyFile("/bin/sleep", d + "/hcrepgrp", 0750));
        EXPECT_EQ(0, chown((d + "/hcrepgrp").c_str(), 0, team));
        EXPECT_TRUE(copyFile("/bin/sleep", d + "/hcrepown", 0700));
        // Readable by anyone, but in root's folder of mode 0700; in a folder
        // that is gone with it; in a folder of the user's supplementary group.
        EXPECT_TRUE(copyFile("/bin/sleep", d + "/privbin/hcrepprivd", 0755));
        EXPECT_TRUE(copyFile("/bin/sleep", d + "/group/hcrepgdir", 0755));
        EXPECT_EQ(0, mkdir((d + "/gone").c_str(), 0755));
        EXPECT_TRUE(copyFile("/bin/sleep", d + "/gone/hcrepgone", 0755));
        // Left running: the PID namespace's first process adopts them.
        for (const char* p : {"/hcpubd", "/hcxonly", "/privbin/hcprivd", "/hcrepd", "/hcrepgrp", "/hcrepown",
                              "/privbin/hcrepprivd", "/gone/hcrepgone", "/group/hcrepgdir"})
            EXPECT_GT(spawn(d + p), 0);
        for (const char* p :
             {"/hcrepd", "/hcrepgrp", "/hcrepown", "/privbin/hcrepprivd", "/gone/hcrepgone", "/group/hcrepgdir"}) {
            EXPECT_TRUE(copyFile("/bin/true", d + p, 0755));
            pid_t pid = 0;
            EXPECT_EQ((std::map<uid_t, int>{{0, 1}}), processesOf(strrchr(p, '/') + 1, &pid));
            char link[4096];
            ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), link, sizeof link - 1);
            EXPECT_EQ(d + p + " (deleted)", std::string(link, n > 0 ? size_t(n) : 0));
        }
        EXPECT_EQ(0, unlink((d + "/gone/hcrepgone").c_str()));
        EXPECT_EQ(0, rmdir((d + "/gone").c_str()));
        // On an overlay of a tmpfs of its own under the lab's /tmp, files in
        // the upper and the lower layer: each shows its layer's device while
        // its folder shows the overlay's; replaced, the upper one is gone
        // from its file system, the lower one keeps its link there.
        const std::string ovl = d + "/ovl";
        for (const char* sub : {"", "/lower", "/upper", "/work", "/merged"})
            EXPECT_EQ(0, mkdir((ovl + sub).c_str(), 0755));
        EXPECT_EQ(0, mount("hclower", (ovl + "/lower").c_str(), "tmpfs", 0, "mode=0755"));
        EXPECT_TRUE(copyFile("/bin/sleep", ovl + "/lower/hcovllow", 0755));
        const std::string opts =
            "lowerdir=" + ovl + "/lower,upperdir=" + ovl + "/upper,workdir=" + ovl + "/work,xino=off";
        EXPECT_EQ(0, mount("hcovl", (ovl + "/merged").c_str(), "overlay", 0, opts.c_str())) << strerror(errno);
        EXPECT_EQ(0, chmod((ovl + "/merged").c_str(), 0755));
        EXPECT_TRUE(copyFile("/bin/sleep", ovl + "/merged/hcovlprog", 0755));
        // One in each layer, replaced while it runs.
        for (const char* name : {"/merged/hcovlprog", "/merged/hcovllow"}) {
            pid_t pid = spawn(ovl + name);
            EXPECT_TRUE(copyFile("/bin/true", ovl + name, 0755));
            struct stat exe, folder;
            EXPECT_EQ(0, stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &exe));
            EXPECT_EQ(0, stat((ovl + "/merged").c_str(), &folder));
            EXPECT_NE(exe.st_dev, folder.st_dev) << name << ": the overlay shows one device, the case is not made";
            EXPECT_EQ(strstr(name, "low") ? 1u : 0u, exe.st_nlink) << name;
        }
        // Run from a memfd: no path of the user's leads to it. Left running
        // too; root's and hers, from descriptors of their own numbers, as
        // the kernel may name such a process after its descriptor.
        const pid_t memfd = spawnFromMemfd("/bin/sleep", "hcmemfd", 0, 5);
        EXPECT_TRUE(testfiles::writeFile(d + "/memfd.name", procName(memfd)));
        const pid_t mine = spawnFromMemfd("/bin/sleep", "hcmymemfd", u.uid, 7);
        EXPECT_TRUE(testfiles::writeFile(d + "/mymemfd.name", procName(mine)));
        EXPECT_NE(procName(memfd), procName(mine));
        return 0;
    });
    ASSERT_EQ(0, rc);
    // The names the kernel gave them (older kernels show the descriptor's number).
    std::string memfdName, myMemfdName;
    ASSERT_EQ(0, l.exec("client", {"/bin/cat", d + "/memfd.name"}, &memfdName));
    ASSERT_EQ(0, l.exec("client", {"/bin/cat", d + "/mymemfd.name"}, &myMemfdName));
    ASSERT_FALSE(memfdName.empty());
    ASSERT_FALSE(myMemfdName.empty());
    // The same contents outside the lab give the same checksums.
    TempDir here;
    const char* contents[4] = {"r", "p", "g", "m"};
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(writeFile(here / std::to_string(i), contents[i]));
        md5[i] = pyDigest("md5", here / std::to_string(i));
        ASSERT_EQ(32u, md5[i].size());
    }
    const std::string wrong(32, '0');
    auto file = [&](const std::string& name, const std::string& path, int flag, const std::string& more = "") {
        return policy(name, "file", "\"file\":\"" + d + path + "\",\"flag\":" + std::to_string(flag) + more);
    };
    auto proc = [&](const std::string& name, const std::string& process, const std::string& cksum, int flag = 1) {
        return policy(name, "process", "\"process\":\"" + process + "\",\"cksum\":\"" + cksum +
                                           "\",\"flag\":" + std::to_string(flag));
    };
    const std::string rounds =
        "[[" + file("A1 hidden", "/priv/secret-*", 1) + "," + file("A2 missing", "/priv/x*", 1) + "," +
        file("A3 hidden, denied", "/priv/secret-*", 0) + "," + file("A4 missing, denied", "/priv/x*", 0) + "," +
        file("A5 hidden, age", "/priv/secret-1", 1, ",\"age\":1") + "," +
        file("A6 missing, age", "/priv/nothere", 1, ",\"age\":1") + "," +
        file("A7 exact name, unlisted folder", "/unlisted/seen", 1) + "," +
        file("B1 root only, true", "/rootonly", 1, ",\"cksum\":\"" + md5[0] + "\"") + "," +
        file("B2 root only, wrong", "/rootonly", 1, ",\"cksum\":\"" + wrong + "\"") + "," +
        file("C1 public", "/public", 1, ",\"cksum\":\"" + md5[1] + "\"") + "," +
        file("C2 group", "/group/gfile", 1, ",\"cksum\":\"" + md5[2] + "\"") + "," +
        file("C3 mine", "/mine", 1, ",\"cksum\":\"" + md5[3] + "\"") + "," +
        proc("D1 readable daemon", "hcpubd", sleepMd5) + "," + proc("D2 execute-only daemon", "hcxonly", sleepMd5) +
        "," + proc("D3 daemon in a private folder", "hcprivd", sleepMd5) + "," +
        proc("D4 by name only", "hcprivd", "") + "," + proc("E1 replaced, readable", "hcrepd", sleepMd5) + "," +
        proc("E2 replaced, the group's", "hcrepgrp", sleepMd5) + "," +
        proc("E3 replaced, root's only", "hcrepown", sleepMd5) + "," +
        proc("E4 replaced, in a private folder", "hcrepprivd", sleepMd5) + "," +
        proc("E5 replaced, its folder gone", "hcrepgone", sleepMd5) + "," +
        proc("E6 replaced, in the group's folder", "hcrepgdir", sleepMd5) + "," +
        proc("E7 run from a memfd", memfdName, sleepMd5) + "," +
        proc("E8 hers, run from a memfd", myMemfdName, sleepMd5) + "," +
        proc("E9 hers, run from a memfd, denied", myMemfdName, sleepMd5, 0) + "," +
        proc("F1 replaced on an overlay of two file systems", "hcovlprog", sleepMd5) + "," +
        proc("F2 replaced on that overlay, from its lower layer", "hcovllow", sleepMd5) + "]]";
    LabGateway gw;
    ASSERT_TRUE(gw.Start(l, "hc_preauth", {"hc.rounds=" + rounds})) << gw.errors();
    std::string out;
    EXPECT_EQ(0, runInstalled(l, prog, u, team, gw, out)) << out;
    EXPECT_EQ(0u, out.find("cookie: ")) << out;
    std::vector<gwpeer::Json> results = gw.Records("hc_result");
    ASSERT_EQ(1u, results.size());
    const std::string notFound = "\nstatus:NOTOK\nerror:Required file not found";
    const std::string badExe = "\nstatus:NOTOK\nerror:Process checksum does not match an expected checksum";
    EXPECT_EQ("\npolicy:A1 hidden" + notFound + "\npolicy:A2 missing" + notFound +
                  "\npolicy:A3 hidden, denied\nstatus:OK\npolicy:A4 missing, denied\nstatus:OK"
                  "\npolicy:A5 hidden, age" + notFound + "\npolicy:A6 missing, age" + notFound +
                  "\npolicy:A7 exact name, unlisted folder" + notFound +
                  "\npolicy:B1 root only, true" + notFound + "\npolicy:B2 root only, wrong" + notFound +
                  "\npolicy:C1 public\nstatus:OK\npolicy:C2 group\nstatus:OK\npolicy:C3 mine\nstatus:OK"
                  "\npolicy:D1 readable daemon\nstatus:OK\npolicy:D2 execute-only daemon" + badExe +
                  "\npolicy:D3 daemon in a private folder" + badExe + "\npolicy:D4 by name only\nstatus:OK"
                  "\npolicy:E1 replaced, readable\nstatus:OK\npolicy:E2 replaced, the group's\nstatus:OK"
                  "\npolicy:E3 replaced, root's only" + badExe + "\npolicy:E4 replaced, in a private folder" +
                  badExe + "\npolicy:E5 replaced, its folder gone" + badExe +
                  "\npolicy:E6 replaced, in the group's folder\nstatus:OK\npolicy:E7 run from a memfd" + badExe +
                  "\npolicy:E8 hers, run from a memfd\nstatus:OK"
                  "\npolicy:E9 hers, run from a memfd, denied\nstatus:NOTOK\nerror:Found restricted process"
                  "\npolicy:F1 replaced on an overlay of two file systems\nstatus:OK"
                  "\npolicy:F2 replaced on that overlay, from its lower layer\nstatus:OK\n",
              results[0]["text"].str());
}

// A desktop's many processes of one large program (a browser's) and
// process rules with checksums, for the installed program run by their
// user: each exchange reads the program once, however many processes run
// it, and answers; a kill with its checksum reuses what the rules read.
// Forty processes of a program of 128 MiB are 5 GiB, past the exchange's
// bound on checksums were each one read.
TEST(Safety, ManyProcessesOfOneProgramReadOnce) {
    if (!lab::Lab::haveRoot()) GTEST_SKIP() << "the lab needs root";
    ASSERT_TRUE(gwpeer::GatewayPki::Get().ok());
    lab::Lab l(installedLab());
    LAB_UP_OR_SKIP(l);
    const lab::Lab::User u = l.user("hcuser");
    const std::string prog = installedProgram();
    const std::string d = "/tmp/hcmany", big = d + "/hcbigprog";
    const off_t size = off_t(128) << 20;
    const int processes = 40;
    // sleep padded with zeros (sparse: no memory) still runs.
    auto makeBig = [&](const std::string& path) {
        return copyFile("/bin/sleep", path, 0755) && truncate(path.c_str(), size) == 0;
    };
    TempDir here;
    ASSERT_TRUE(makeBig(here / "big"));
    const std::string md5 = pyDigest("md5", here / "big");
    ASSERT_EQ(32u, md5.size());
    ASSERT_EQ(0, l.runInClient([&] {
        EXPECT_TRUE(copyFile(hcProgram(), prog, 04755));
        EXPECT_EQ(0, mkdir(d.c_str(), 0755));
        EXPECT_TRUE(makeBig(big));
        SpawnOptions asUser;
        asUser.uid = u.uid;
        // Left running: the PID namespace's first process adopts them.
        for (int i = 0; i < processes; ++i) EXPECT_EQ("hcbigprog", procName(spawn(big, asUser)));
        EXPECT_EQ((std::map<uid_t, int>{{u.uid, processes}}), processesOf("hcbigprog"));
        return 0;
    }, 300));
    const std::string logPath = u.home + "/.kyvel_secure/kyvel/kyvelsvc.log";
    const std::string zeros(32, '0');
    auto rule = [&](const std::string& cksum, int flag) {
        return "[[" + policy("Big", "process", "\"process\":\"hcbigprog\",\"cksum\":\"" + cksum +
                                                   "\",\"flag\":" + std::to_string(flag)) + "]]";
    };
    struct Case {
        const char* name;
        std::string scenario;
        std::vector<std::string> sets;
        std::vector<std::string> results;
        int left;  // processes of the program left
    } cases[] = {
        {"no old version runs", "hc_preauth", {"hc.rounds=" + rule(zeros, 0)}, {"\npolicy:Big\nstatus:OK\n"},
         processes},
        {"the required version does not run", "hc_preauth", {"hc.rounds=" + rule(zeros, 1)},
         {"\npolicy:Big\nstatus:NOTOK\nerror:Process checksum does not match an expected checksum\n"}, processes},
        // Last: it ends them.
        {"a denied version runs, ended by its checksum", "hc_remediate",
         {"hc.rounds=" + rule(md5, 0), "hc.remediate=KILL=hcbigprog," + md5},
         {"\npolicy:Big\nstatus:NOTOK\nerror:Found restricted process\n", "\npolicy:Big\nstatus:OK\n"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, l.exec("client", {"/bin/rm", "-f", logPath, logPath + ".old"}));
        LabGateway gw;
        ASSERT_TRUE(gw.Start(l, c.scenario, c.sets)) << gw.errors();
        std::string out;
        EXPECT_EQ(0, runInstalled(l, prog, u, u.gid, gw, out)) << out;
        std::vector<std::string> texts;
        for (const gwpeer::Json& r : gw.Records("hc_result")) texts.push_back(r["text"].str());
        EXPECT_EQ(c.results, texts);
        std::string log;
        ASSERT_EQ(0, l.exec("client", {"/bin/cat", logPath}, &log, 120));
        const std::string once = "Host-check exchange read " + std::to_string(size) + " bytes for checksums";
        EXPECT_NE(std::string::npos, log.find(once)) << "the program was not read exactly once";
        EXPECT_EQ(std::string::npos, log.find("abandoned"));
        EXPECT_EQ(0, l.runInClient([&] {
            std::map<uid_t, int> want;
            if (c.left) want[u.uid] = c.left;
            EXPECT_EQ(want, processesOf("hcbigprog"));
            return 0;
        }));
    }
}

// The " /proc " line of a mountinfo file: of the one mounted last, which hides the others.
std::string procMount(const std::string& mountinfo) {
    std::string text = testfiles::readFile(mountinfo);
    size_t at = text.rfind(" /proc ");
    size_t start = at == std::string::npos ? 0 : text.rfind('\n', at) + 1;
    return at == std::string::npos ? "" : text.substr(start, text.find('\n', at) - start);
}

// On a /proc mounted with hidepid=2 the user sees only her own processes: a
// gateway learns nothing of another's, by name, by pattern, required or
// denied; her own are found as before.
TEST(Safety, ProcessesHiddenFromTheUserAreMissing) {
    if (!lab::Lab::haveRoot()) GTEST_SKIP() << "the lab needs root";
    ASSERT_TRUE(gwpeer::GatewayPki::Get().ok());
    lab::Lab l(installedLab());
    LAB_UP_OR_SKIP(l);
    const lab::Lab::User u = l.user("hcuser");
    const gid_t team = l.user("hcmate").gid;
    const std::string prog = installedProgram();
    const std::string d = "/tmp/hchide";
    const std::string sleepMd5 = pyDigest("md5", "/bin/sleep");
    // Only the lab's own /proc, in the lab's mounts, hides processes.
    ASSERT_EQ(0, l.exec("client", {"/bin/mount", "-o", "remount,hidepid=2", "/proc"}));
    EXPECT_EQ(std::string::npos, procMount("/proc/self/mountinfo").find("hidepid")) << "the machine's /proc changed";
    int rc = l.runInClient([&] {
        EXPECT_NE(std::string::npos, procMount("/proc/self/mountinfo").find("hidepid=invisible"));
        EXPECT_TRUE(copyFile(hcProgram(), prog, 04755));
        EXPECT_EQ(0, mkdir(d.c_str(), 0755));
        EXPECT_EQ(0, mkdir((d + "/priv").c_str(), 0700));
        EXPECT_TRUE(copyFile("/bin/sleep", d + "/priv/hchidden", 0755));
        EXPECT_TRUE(copyFile("/bin/sleep", d + "/hcmine", 0755));
        SpawnOptions asUser;
        asUser.uid = u.uid;
        // Left running: the PID namespace's first process adopts them.
        pid_t hidden = spawn(d + "/priv/hchidden"), mine = spawn(d + "/hcmine", asUser);
        EXPECT_EQ("hchidden", procName(hidden));
        EXPECT_EQ("hcmine", procName(mine));
        // What the user's own ps shows.
        pid_t pid = fork();
        if (pid == 0) {
            if (setresgid(u.gid, u.gid, u.gid) != 0 || setresuid(u.uid, u.uid, u.uid) != 0) _exit(2);
            _exit(procName(hidden) == "" && procName(mine) == "hcmine" ? 0 : 1);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        EXPECT_EQ(0, status) << "the user sees another's process";
        return 0;
    });
    ASSERT_EQ(0, rc);
    auto proc = [&](const std::string& name, const std::string& process, int flag, const std::string& cksum = "") {
        return policy(name, "process",
                      "\"process\":\"" + process + "\",\"cksum\":\"" + cksum + "\",\"flag\":" + std::to_string(flag));
    };
    struct Case {
        const char* name;
        const char* process;
        int flag;
        std::string cksum;
        const char* result;
    };
    const char* notFound = "NOTOK\nerror:Required process not found";
    const std::vector<Case> cases = {
        {"A1 hidden", "hchidden", 1, "", notFound},
        {"A2 missing", "hcnothere", 1, "", notFound},
        {"A3 hidden, denied", "hchidden", 0, "", "OK"},
        {"A4 missing, denied", "hcnothere", 0, "", "OK"},
        {"A5 hidden, checksum", "hchidden", 1, sleepMd5, notFound},
        {"B1 hidden, pattern", "hchid*", 1, "", notFound},
        {"B2 missing, pattern", "hcnoth*", 1, "", notFound},
        {"B3 hidden, one letter", "hchidde[n]", 1, "", notFound},
        {"B4 missing, one letter", "hcnother[e]", 1, "", notFound},
        {"B5 hidden, pattern, denied", "hc?idden", 0, "", "OK"},
        {"B6 missing, pattern, denied", "hc?other?", 0, "", "OK"},
        {"C1 mine", "hcmine", 1, sleepMd5, "OK"},
        {"C2 mine, pattern", "hcmi*", 1, "", "OK"},
        {"C3 mine, denied", "hcmin[e]", 0, "", "NOTOK\nerror:Found restricted process"},
    };
    std::string rounds, want;
    for (const Case& c : cases) {
        rounds += (rounds.empty() ? "" : ",") + proc(c.name, c.process, c.flag, c.cksum);
        want += std::string("\npolicy:") + c.name + "\nstatus:" + c.result;
    }
    LabGateway gw;
    ASSERT_TRUE(gw.Start(l, "hc_preauth", {"hc.rounds=[[" + rounds + "]]"})) << gw.errors();
    std::string out;
    EXPECT_EQ(0, runInstalled(l, prog, u, team, gw, out)) << out;
    EXPECT_EQ(0u, out.find("cookie: ")) << out;
    std::vector<gwpeer::Json> results = gw.Records("hc_result");
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ(want + "\n", results[0]["text"].str());
}

// A folder of 1,100,000 entries, more than an exchange may list: rules that
// name exact files in it look them up without a listing, so an honest check
// answers, for the installed program run by a test user. The entries are
// hard links to one empty file, on a tmpfs of the lab's own with room for
// their count; the mount goes with the lab's mount namespace.
TEST(Safety, ExactNamesInAHugeFolderRunByTestUser) {
    if (!lab::Lab::haveRoot()) GTEST_SKIP() << "the lab needs root";
    ASSERT_TRUE(gwpeer::GatewayPki::Get().ok());
    lab::Lab l(installedLab());
    LAB_UP_OR_SKIP(l);
    const lab::Lab::User u = l.user("hcuser");
    const std::string prog = installedProgram();
    const std::string d = "/tmp/hchuge";
    const int kEntries = 1100000;
    ASSERT_EQ(0, l.runInClient([&] {
        if (!copyFile(hcProgram(), prog, 04755) || mkdir(d.c_str(), 0755) != 0 ||
            mount("tmpfs", d.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=1m,nr_inodes=1200000") != 0 ||
            !writeFile(d + "/e0", ""))
            return 1;
        char name[64];
        for (int i = 1; i < kEntries; ++i) {
            snprintf(name, sizeof name, "%s/e%d", d.c_str(), i);
            if (link((d + "/e0").c_str(), name) != 0) return 2;
        }
        return 0;
    }, 600));
    const std::string emptyMd5 = "d41d8cd98f00b204e9800998ecf8427e", shMd5 = pyDigest("md5", "/usr/bin/sh");
    ASSERT_EQ(32u, shMd5.size());
    auto file = [&](const std::string& name, const std::string& path, int flag, const std::string& cksum) {
        return policy(name, "file", "\"file\":\"" + path + "\",\"cksum\":\"" + cksum + "\",\"flag\":" +
                                        std::to_string(flag));
    };
    const std::string wrong(32, '0');
    const std::string rounds = "[[" + file("A absent, denied", d + "/malware.bin", 0, "") + "," +
                               file("B shell", "/usr/bin/sh", 1, "") + "," +
                               file("C shell, checksum", "/usr/bin/sh", 1, shMd5) + "," +
                               file("D last entry", d + "/e" + std::to_string(kEntries - 1), 1, emptyMd5) + "," +
                               file("E entry, wrong checksum", d + "/e123456", 1, wrong) + "]]";
    LabGateway gw;
    ASSERT_TRUE(gw.Start(l, "hc_preauth", {"hc.rounds=" + rounds})) << gw.errors();
    std::string out;
    EXPECT_EQ(0, runInstalled(l, prog, u, u.gid, gw, out)) << out;
    EXPECT_EQ(0u, out.find("cookie: ")) << out;
    EXPECT_EQ(std::string::npos, out.find("\n compliance_status: 3")) << out;
    std::string log;
    EXPECT_EQ(0, l.exec("client", {"/bin/cat", u.home + "/.kyvel_secure/kyvel/kyvelsvc.log"}, &log, 120));
    const size_t over = log.find("folder entries, abandoned");
    EXPECT_EQ(std::string::npos, over) << log.substr(log.rfind('\n', over) + 1, 160);
    std::vector<gwpeer::Json> results = gw.Records("hc_result");
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ("\npolicy:A absent, denied\nstatus:OK\npolicy:B shell\nstatus:OK\npolicy:C shell, checksum\nstatus:OK"
              "\npolicy:D last entry\nstatus:OK"
              "\npolicy:E entry, wrong checksum\nstatus:NOTOK\nerror:checksum does not match\n",
              results[0]["text"].str());
    EXPECT_EQ(0, l.exec("client", {"/bin/umount", d}));
}

// A hostile gateway and the installed program run by a test user: a few
// small replies whose collector messages each carry a policy with a name of
// 120,000 characters (eight per reply), or of 1 MB (one per reply). The
// name is refused in the first reply: the check fails and the gateway gets
// no result at all, so nothing is reported as met.
TEST(Safety, HostileGatewayRunByTestUser) {
    if (!lab::Lab::haveRoot()) GTEST_SKIP() << "the lab needs root";
    ASSERT_TRUE(gwpeer::GatewayPki::Get().ok());
    lab::Lab l(installedLab());
    LAB_UP_OR_SKIP(l);
    const lab::Lab::User u = l.user("hcuser");
    const std::string prog = installedProgram();
    ASSERT_EQ(0, l.runInClient([&] { return copyFile(hcProgram(), prog, 04755) ? 0 : 1; }));
    struct Case {
        const char* name;
        int pad, perReply;
    } cases[] = {{"120,000 characters, eight per reply", 120000, 8}, {"1 MB, one per reply", 1040000, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string rounds = "[[{\"generate\":1,\"pad\":" + std::to_string(c.pad) +
                                   ",\"policy\":{\"provider\":\"port\",\"port\":\"1\",\"flag\":0}}]]";
        LabGateway gw;
        ASSERT_TRUE(gw.Start(l, "hc_preauth", {"hc.rounds=" + rounds, "hc.fault=endless_rounds",
                                               "hc.per_reply=" + std::to_string(c.perReply),
                                               "hc.inflate_max=33554432", "hc.record_max=64"}))
            << gw.errors();
        std::string out;
        EXPECT_EQ(0, runInstalled(l, prog, u, u.gid, gw, out)) << out;
        EXPECT_NE(std::string::npos, out.find("\n compliance_status: 3")) << out;
        EXPECT_TRUE(gw.Records("hc_result").empty());
        EXPECT_EQ(1u, gw.Records("hc_message").size());
    }
}

// What a hostile gateway sends is bounded as a whole, not item by item, for
// the installed program run by a test user; each row ends with status 3.
// A reply of 8 MiB is refused while it is read (the gateway cannot send it
// whole); a table of one-letter checksum entries past its bound ends the
// exchange in its first message; empty checksum entries and remediation
// items cost nothing and are logged once a message; a remediation past its
// item bound does nothing and asks for no new handshake; file rules that
// list a folder again in every message meet the exchange's bound on folder
// entries before its bound on rounds.
TEST(Safety, HostileSizesRunByTestUser) {
    if (!lab::Lab::haveRoot()) GTEST_SKIP() << "the lab needs root";
    ASSERT_TRUE(gwpeer::GatewayPki::Get().ok());
    lab::Lab l(installedLab());
    LAB_UP_OR_SKIP(l);
    const lab::Lab::User u = l.user("hcuser");
    const std::string prog = installedProgram();
    const std::string entries = "/tmp/hcentries";
    ASSERT_EQ(0, l.runInClient([&] {
        bool ok = copyFile(hcProgram(), prog, 04755) && mkdir(entries.c_str(), 0755) == 0;
        for (int i = 0; ok && i < 9000; ++i) ok = writeFile(entries + "/e" + std::to_string(i), "");
        return ok ? 0 : 1;
    }));
    // 32 rules whose patterns match nothing there, the same in every round.
    std::string absent;
    for (int i = 0; i < 32; ++i)
        absent += std::string(i ? "," : "") + "{\"policy\":\"F" + std::to_string(100 + i) +
                  "\",\"provider\":\"file\",\"file\":\"" + entries + "/none" + std::to_string(i) + "*\",\"flag\":1}";
    const std::string logPath = u.home + "/.kyvel_secure/kyvel/kyvelsvc.log";
    const std::string tnc = "/quve-na/hc/tnchcupdate.cgi";
    auto letters = [](size_t n) {
        std::string s = "a";
        for (size_t i = 1; i < n; ++i) s += ",a";
        return s;
    };
    const std::string fill8MiB = "tnc.fill={\"text\":\"A\",\"count\":8388608}";
    struct Case {
        const char* name;
        const char* scenario;
        std::vector<std::string> sets;
        // Lines of the program's log and how often each shows (-1: at least once).
        std::vector<std::pair<std::string, int>> lines;
        int posts;  // POSTs the gateway got (the last one answered with what was refused), -1: not counted
        bool cut;   // the gateway could not send an answer whole
    } cases[] = {
        {"a reply of 8 MiB",
         "hc_preauth",
         {"tnc.replies=[\"connId=1\\n\\nmsg={fill}\\n\\n\"]", fill8MiB},
         {{"refused: larger than 2097152 bytes", 1}},
         1,
         true},
        {"a reply of 8 MiB without msg=",
         "hc_preauth",
         {"tnc.replies=[\"connId=1\\n\\n{fill}\\n\\n\"]", fill8MiB},
         {{"refused: larger than 2097152 bytes", 1}},
         1,
         true},
        {"lists of commas, 7 policies a message, 8 messages a reply",
         "hc_preauth",
         {"hc.rounds=[[{\"generate\":7,\"policy\":{\"policy\":\"E{i}\",\"provider\":\"file\",\"file\":\"/n\","
          "\"cksum\":\"" + std::string(16300, ',') + "\",\"flag\":1}}]]",
          "hc.per_reply=8", "hc.fault=endless_rounds", "hc.record_max=64"},
         {{"Ignored 114093 empty checksum entries of the policy message", -1}, {"Policy table full at 256", 1}},
         -1,
         false},
        {"one-letter checksum entries, 32 policies a message",
         "hc_preauth",
         {"hc.rounds=[[{\"generate\":32,\"policy\":{\"policy\":\"L{i}\",\"provider\":\"file\",\"file\":\"/n\","
          "\"cksum\":\"" + letters(4097) + "\",\"sha256cksum\":\"" + letters(4000) + "\",\"flag\":1}}]]",
          "hc.fault=endless_rounds", "hc.record_max=64"},
         {{" and 24291 checksum entries; at most 2097152 and 16384), exchange abandoned", 1}},
         1,
         false},
        {"a remediation of a million empty items",
         "hc_remediate",
         {"hc.remediate=\"DELETE=/nonexistent/x{fill}\"", "hc.fill={\"text\":\"^\",\"count\":1040000}",
          "hc.record_max=64"},
         {{"Ignored 1039999 empty remediation items", 1}, {"Error deleting the file", 0}},
         -1,
         false},
        {"a remediation of 1,101 items",
         "hc_remediate",
         {"hc.remediate=\"DELETE=/nonexistent/x{fill}\"", "hc.fill={\"text\":\"^/nonexistent/y\",\"count\":1100}",
          "hc.record_max=64"},
         {{"Remediation of more than 1024 items refused, exchange abandoned", 1}, {"File to be deleted", 0}},
         2,
         false},
        {"32 file rules over a folder of 9,000 entries, 8 messages a reply",
         "hc_preauth",
         {"hc.rounds=[[" + absent + "]]", "hc.per_reply=8", "hc.fault=endless_rounds", "hc.record_max=64"},
         {{"Host-check exchange over its 1048576 folder entries, abandoned", 1}, {"Too many host-check rounds", 0}},
         -1,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, l.exec("client", {"/bin/rm", "-f", logPath, logPath + ".old"}));
        LabGateway gw;
        ASSERT_TRUE(gw.Start(l, c.scenario, c.sets)) << gw.errors();
        std::string out;
        EXPECT_EQ(0, runInstalled(l, prog, u, u.gid, gw, out)) << out;
        EXPECT_NE(std::string::npos, out.find("\n compliance_status: 3")) << out;
        std::string log;
        ASSERT_EQ(0, l.exec("client", {"/bin/cat", logPath}, &log, 120));
        for (const auto& line : c.lines) {
            int n = 0;
            for (size_t p = log.find(line.first); p != std::string::npos; p = log.find(line.first, p + 1)) ++n;
            if (line.second < 0) {
                EXPECT_GT(n, 0) << line.first;
            } else {
                EXPECT_EQ(line.second, n) << line.first;
            }
        }
        if (c.posts >= 0) {
            int posts = 0;
            for (const gwpeer::Json& r : gw.Records("request")) posts += r["path"].str() == tnc;
            EXPECT_EQ(c.posts, posts);
            // Each POST after the opening one carried a result: none after the refusal.
            EXPECT_EQ(size_t(c.posts - 1), gw.Records("hc_result").size());
        }
        // The program has ended and with it the connection: the gateway has
        // written its record of the cut answer by the time it notices.
        if (c.cut) {
            EXPECT_TRUE(gw.WaitFor("response_cut"));
        }
    }
}

}  // namespace
