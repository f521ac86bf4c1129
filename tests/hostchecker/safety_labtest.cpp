// What a set-user-id program run by another user may do: rules read a file
// through a link only with the user's rights, never read a device node, and
// a remediation deletes and ends only that user's files and processes. The
// program is played by a child whose real ids are nobody's and whose
// effective ids are root's, inside the lab's PID namespace.
// TIMEOUT: 180
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include "kyvel_linux/HostChecker/FileHCRule.h"
#include "kyvel_linux/HostChecker/HCLinuxImc.h"
#include "tests/hostchecker/HcTestUtil.h"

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

}  // namespace
