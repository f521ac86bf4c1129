// The library without a service: init's checks, the decoding of statistics
// and configuration replies into the shared records, the watch on the
// service process, the user's scripts and the upload cookie.
// TIMEOUT: 120
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kyvel_linux/kyvelcommon/KyvelCommon.h"
#include "tests/kyvelui/ZruiProgram.h"
#include "tests/qszrsvc/ControlTestKit.h"

using ctl::attr;
using ctl::be32s;
using ctl::group;
using ctl::text;

namespace {

// Clears the packet before appending, so zruiUpdateInfo and zruiUpdateCfg decode exactly these
// bytes from the shared packet and nothing left by an earlier case.
void setPacket(IpsecPacket& pkt, const std::string& bytes) {
    pkt.clear();
    pkt.append(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// mkdtemp fills in the XXXXXX of the local buffer, and the path is copied out as a string. An
// empty string means failure, and callers assert against it.
std::string tmpDir() {
    char t[] = "/tmp/kyvelui-test-XXXXXX";
    const char* d = mkdtemp(t);
    return d ? d : "";
}

// ASSERT_TRUE here returns only from this helper, not from the calling test. The body goes after a
// /bin/sh line, so any shell snippet can serve as a script.
void writeScript(const std::string& path, const std::string& body) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    fprintf(f, "#!/bin/sh\n%s\n", body.c_str());
    fclose(f);
    chmod(path.c_str(), 0600);  // the runner makes it executable
}

bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

}  // namespace

// The cases sit on both sides of each limit: cookies of 4095 and hashes of 63 characters are
// taken, while 4096 and 64 are refused. The refused inits must not count as gui-thread starts
// below.
TEST(ZruiInit, RefusesWhatItWouldHaveToCutAndMakesThePipeAnew) {
    ZRUI ui;
    zprog::reset();
    std::string longest(4095, 'c');
    struct Case {
        const char* name;
        const char* cookie;
        std::string hash;
        bool ok;
    };
    std::string tooLong(4096, 'c');
    const Case cases[] = {
        {"null cookie", nullptr, "", false},
        {"cookie of 4096 characters", tooLong.c_str(), "", false},
        {"hash of 64 characters", "QSID=1", std::string(64, 'a'), false},
        {"cookie of 4095 and hash of 63", longest.c_str(), std::string(63, 'a'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before each init: only a successful init clears the flag, and a refused one leaves
        // it set.
        g_zrui_info.updated_flag = true;
        EXPECT_EQ(c.ok, ui.init("gw", c.hash.c_str(), c.cookie, "proxy", 3128, "u", "p", "d", nullptr, nullptr));
        EXPECT_EQ(c.ok, !g_zrui_info.updated_flag);
    }
    // A second init gives a new pair and closes the old one.
    int old0 = g_pipe_fds[0], old1 = g_pipe_fds[1];
    ASSERT_NE(-1, old0);
    struct stat st0;
    // The write end's inode is taken before the second init because closed descriptor numbers can
    // be handed out again. A new inode is what proves a new pair.
    ASSERT_EQ(0, fstat(old1, &st0));
    ASSERT_TRUE(ui.init("gw", nullptr, "QSID=2", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_NE(-1, g_pipe_fds[0]);
    struct stat st1;
    ASSERT_EQ(0, fstat(g_pipe_fds[1], &st1));
    EXPECT_NE(st0.st_ino, st1.st_ino);
    // Both ends are non-blocking: an empty read does not hang.
    char b;
    // recv is used because the pair is a socket pair. EAGAIN on an empty read shows the end is
    // non-blocking.
    EXPECT_EQ(-1, recv(g_pipe_fds[1], &b, 1, 0));
    EXPECT_EQ(EAGAIN, errno);
    // Two starts since the reset at the top: the fourth case and the second init. The three
    // refused inits add none.
    EXPECT_EQ(2, zprog::rec().guiThreadCalls);
    // setLogLevel from another thread goes through the pipe as two bytes.
    EXPECT_TRUE(ui.setLogLevel(50));
    EXPECT_FALSE(ui.setLogLevel(-1));
    EXPECT_FALSE(ui.setLogLevel(256));
    char two[2];
    ASSERT_EQ(2, recv(g_pipe_fds[0], two, 2, 0));
    EXPECT_EQ('l', two[0]);
    EXPECT_EQ(50, two[1]);
}

TEST(ZruiRecords, StatisticsAndConfigurationAsTheServiceSendsThem) {
    // Group 200 with attribute 1 of zero is the reply status. Group 201 carries rx (3), tx (4),
    // three texts (12, 13, 14) and attribute 15, whose 1 is expected to give tunnel_status 3.
    const std::string ok = group(200, attr(1, be32s(0)));
    const std::string info = ok + group(201, attr(3, be32s(0x01020304)) + attr(4, be32s(0xFFFFFFF0u)) +
                                                  attr(12, text("AES128/SHA1")) + attr(13, text("None")) +
                                                  attr(14, text("ESP")) + attr(15, be32s(1)));
    // Zeroed so every field checked below comes from this reply alone.
    memset(&g_zrui_info, 0, sizeof(g_zrui_info));
    setPacket(g_info_pkt, info);
    zruiUpdateInfo();
    EXPECT_TRUE(g_zrui_info.updated_flag);
    EXPECT_EQ(0x01020304u, g_zrui_info.bytes_rx);
    EXPECT_EQ(0xFFFFFFF0u, g_zrui_info.bytes_tx);  // unsigned, as sent
    EXPECT_STREQ("AES128/SHA1", g_zrui_info.encr_type);
    EXPECT_STREQ("None", g_zrui_info.compr_type);
    EXPECT_STREQ("ESP", g_zrui_info.zr_mode);
    EXPECT_EQ(3u, g_zrui_info.tunnel_status);

    // Reconnecting, no texts, a text longer than the record: cut with its NUL.
    setPacket(g_info_pkt, ok + group(201, attr(15, be32s(0)) + attr(12, text(std::string(300, 'x')))));
    zruiUpdateInfo();
    EXPECT_EQ(4u, g_zrui_info.tunnel_status);
    EXPECT_EQ(255u, strlen(g_zrui_info.encr_type));
    EXPECT_STREQ("", g_zrui_info.zr_mode);

    // Without group 201 nothing changes.
    g_zrui_info.updated_flag = false;
    g_zrui_info.bytes_rx = 7;
    setPacket(g_info_pkt, ok);
    zruiUpdateInfo();
    EXPECT_FALSE(g_zrui_info.updated_flag);
    EXPECT_EQ(7u, g_zrui_info.bytes_rx);

    struct CfgCase {
        const char* name;
        std::string body;
        const char* addr;  // null: record unchanged
    };
    // Only an address of exactly four bytes is accepted. Three or five bytes, a missing group or
    // attribute, or a three-byte non-message all leave the record alone.
    const CfgCase cfgs[] = {
        {"4-byte address", ok + group(1, attr(1, std::string("\x0a\xc8\x00\x02", 4))), "10.200.0.2"},
        {"3-byte address", ok + group(1, attr(1, std::string("\x0a\xc8\x00", 3))), nullptr},
        {"5-byte address", ok + group(1, attr(1, std::string("\x0a\xc8\x00\x02\x01", 5))), nullptr},
        {"no group 1", ok, nullptr},
        {"group 1 without the address", ok + group(1, attr(2, be32s(1))), nullptr},
        {"not a message", std::string("\x00\x01\x00", 3), nullptr},
    };
    for (const CfgCase& c : cfgs) {
        SCOPED_TRACE(c.name);
        memset(&g_zrui_cfg, 0, sizeof(g_zrui_cfg));
        // The sentinel "earlier" shows whether the record was rewritten or kept.
        strcpy(g_zrui_cfg.ip_addr, "earlier");
        setPacket(g_cfg_pkt, c.body);
        EXPECT_EQ(c.addr != nullptr, zruiUpdateCfg());
        EXPECT_EQ(c.addr != nullptr, g_zrui_cfg.updated_flag);
        EXPECT_STREQ(c.addr ? c.addr : "earlier", g_zrui_cfg.ip_addr);
    }
}

TEST(ZruiServiceWatch, OnlyAGoneOrZombieServiceIsReported) {
    // The child exits at once and is never waited for, so it stays a zombie until the end of the
    // test.
    pid_t zombie = fork();
    if (zombie == 0) _exit(0);
    ASSERT_GT(zombie, 0);
    // The child is a zombie once its /proc state says so.
    for (int i = 0; i < 5000; ++i) {
        char path[64], line[256] = "";
        snprintf(path, sizeof(path), "/proc/%d/stat", int(zombie));
        FILE* f = fopen(path, "r");
        if (f) {
            if (!fgets(line, sizeof(line), f)) line[0] = 0;
            fclose(f);
        }
        // The state is read after the last ')' because the command name in parentheses may contain
        // spaces. rp[2] skips ") " to reach the state letter. The wait gives up after about 5000
        // tries of 1 ms each.
        const char* rp = strrchr(line, ')');
        if (rp && rp[2] == 'Z') break;
        usleep(1000);
    }
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    // Reaped here, so its pid no longer names a process.
    ASSERT_EQ(gone, waitpid(gone, nullptr, 0));

    struct Case {
        const char* name;
        int pid;
        bool gone;
    };
    // A pid of 0 or -1 means no known service and is never reported. A live process is not
    // reported either. Both the zombie and the reaped pid count as gone.
    const Case cases[] = {
        {"unknown (0)", 0, false},
        {"unknown (-1)", -1, false},
        {"running (this process)", int(getpid()), false},
        {"zombie", int(zombie), true},
        {"reaped", int(gone), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zprog::reset();
        svc_pid = c.pid;
        // The check reads the global svc_pid, which is set just above.
        EXPECT_EQ(c.gone, zrgui_check_zrsvc_terminate());
        // The program's service-gone callback runs once exactly when the check reports gone.
        EXPECT_EQ(c.gone ? 1 : 0, zprog::rec().serviceGone);
    }
    // Resets the global and reaps the zombie so that later tests start clean.
    svc_pid = 0;
    waitpid(zombie, nullptr, 0);
}

TEST(ZruiScripts, RunByPathWithinTheLimitAndDeleted) {
    std::string d = tmpDir();
    ASSERT_FALSE(d.empty());
    // The limit, in seconds, that zr_run_script waits for a script to finish.
    s_zr_script_wait_secs = 20;
    struct Case {
        const char* name;
        std::string body;
        int rc;
    };
    // A script that ends within the limit has completed, whatever its status.
    const Case cases[] = {
        {"succeeds", "echo ran > " + d + "/out", 0},
        {"fails", "echo ran > " + d + "/out; exit 3", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The name holds spaces, quotes and $(x), which a shell would split or expand. The script
        // still has to run and its file must go.
        std::string path = d + "/script with 'quotes' $(x)";
        writeScript(path, c.body);
        unlink((d + "/out").c_str());
        EXPECT_EQ(c.rc, zr_run_script(path.c_str()));
        EXPECT_TRUE(exists(d + "/out"));
        EXPECT_FALSE(exists(path));
    }
    // A null path, an empty path and a missing file each give -1 without running anything.
    EXPECT_EQ(-1, zr_run_script(nullptr));
    EXPECT_EQ(-1, zr_run_script(""));
    EXPECT_EQ(-1, zr_run_script((d + "/missing").c_str()));
    // A link in the script's place is neither followed nor made executable.
    std::string target = d + "/target";
    writeScript(target, "echo ran > " + d + "/out");
    ASSERT_EQ(0, chmod(target.c_str(), 0600));
    ASSERT_EQ(0, symlink(target.c_str(), (d + "/link").c_str()));
    unlink((d + "/out").c_str());
    EXPECT_EQ(-1, zr_run_script((d + "/link").c_str()));
    struct stat st;
    ASSERT_EQ(0, stat(target.c_str(), &st));
    // The target keeps mode 0600, so the link was not used to change its permissions.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_FALSE(exists(d + "/out"));

    // One that outlives the limit gets SIGHUP (SIGKILL when it ignores
    // that), is reaped and its file goes.
    s_zr_script_wait_secs = 1;
    for (const char* body : {"exec sleep 600", "trap '' HUP; exec sleep 600"}) {
        SCOPED_TRACE(body);
        std::string slow = d + "/slow";
        unlink((d + "/pid").c_str());
        // The script records $$ and then execs, so the sleep keeps the recorded pid. kill(pid, 0)
        // failing with ESRCH below shows the process was both killed and reaped, since a zombie
        // would still accept signal 0.
        writeScript(slow, "echo $$ > " + d + "/pid; " + body);
        EXPECT_EQ(-1, zr_run_script(slow.c_str()));
        EXPECT_FALSE(exists(slow));
        FILE* f = fopen((d + "/pid").c_str(), "r");
        ASSERT_TRUE(f);
        int pid = 0;
        EXPECT_EQ(1, fscanf(f, "%d", &pid));
        fclose(f);
        ASSERT_GT(pid, 0);
        errno = 0;
        EXPECT_EQ(-1, kill(pid, 0));
        EXPECT_EQ(ESRCH, errno);
    }
    // Restored for any test that runs after this one. The mkdtemp name holds no quote, so the
    // single quotes in the rm command hold.
    s_zr_script_wait_secs = 20;
    std::string rm = "rm -rf '" + d + "'";
    EXPECT_EQ(0, system(rm.c_str()));
}

TEST(ZruiUpload, CookieIsTheSessionCookieAlone) {
    struct Case {
        const char* in;
        const char* out;  // null: refused
    };
    // Only the QSID cookie survives, with "; path=/; secure" appended. OTHERQSID does not match as
    // QSID, so "OTHERQSID=x" alone is refused.
    const Case cases[] = {
        {"a=1; QSID=abc; b=2", "QSID=abc; path=/; secure"},
        {"QSID=abc", "QSID=abc; path=/; secure"},
        {"OTHERQSID=x; QSID=y", "QSID=y; path=/; secure"},
        {"OTHERQSID=x", nullptr},
        {"a=1", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        char out[1024] = "";
        EXPECT_EQ(c.out != nullptr, svcUploadCookie(c.in, out, sizeof(out)));
        if (c.out) {
            EXPECT_STREQ(c.out, out);
        }
    }
    char small[16];
    // The result "QSID=abcdefgh; path=/; secure" needs 29 characters plus a NUL, more than 16
    // bytes, so it is refused rather than cut.
    EXPECT_FALSE(svcUploadCookie("QSID=abcdefgh", small, sizeof(small)));
    // No host is checked first and gives kUploadNoHost. A host with a cookie lacking QSID gives
    // kUploadNoQsid.
    EXPECT_EQ(kUploadNoHost, zr_uploadLogs(nullptr, nullptr, nullptr, nullptr, -1, nullptr, nullptr, nullptr));
    EXPECT_EQ(kUploadNoQsid, zr_uploadLogs("127.0.0.1", nullptr, "a=1", nullptr, -1, nullptr, nullptr, nullptr));
    EXPECT_FALSE(zr_signout(nullptr, nullptr, "QSID=1", nullptr, -1, nullptr, nullptr, nullptr));
}
