// The shared service functions without the lab: the -x input over real
// pipes, log levels, option values, the upload cookie, scripts.
// TIMEOUT: 120
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kyvel_linux/kyvelsvc/KyvelSvcCommon.h"
#include "kyvel_linux/kyvelsvc/ZRSvc.h"
#include "kyvel_linux/kyvelsvc/ZR_QSClient.h"
#include "xplatform/qsxp/QSLog.h"

namespace {

// Frees the three globals that readParamsFromStdin and computeCertHash fill, then nulls them, so
// each case starts from null and a second reset only frees null pointers, which is a no-op.
void resetGlobals() {
    free(g_cookies);
    free(g_host);
    free(g_cert_hash);
    g_cookies = g_host = g_cert_hash = nullptr;
}

// One row of the stdin table; cookie, host and hash are compared only when the row expects success
// and the call also succeeds.
struct StdinCase {
    const char* name;
    std::vector<std::string> writes;  // written in turn, then the pipe closes (unless keepOpen)
    bool ok;
    const char* cookie;
    const char* host;
    const char* hash;
};

// Builds the boundary cookies: a 1023-character value is accepted and a 1024-character one is
// refused.
std::string longLine(size_t n) { return std::string(n, 'a'); }

TEST(ReadParamsFromStdin, Table) {
    // These strings must outlive the cases array, because the 1023 row's expected cookie is
    // l1023.c_str() and points into l1023's buffer.
    const std::string l1023 = longLine(1023), l1024 = longLine(1024);
    const StdinCase cases[] = {
        {"six lines, empty hash", {"cookie\nQSID=abc; other=1\noxahost\nlab-gateway\ncert_md5\n\n"}, true,
         "QSID=abc; other=1", "lab-gateway", ""},
        {"no last line feed", {"cookie\nQSID=1\noxahost\n10.0.0.1\ncert_md5\nab12"}, true, "QSID=1", "10.0.0.1",
         "ab12"},
        {"many writes", {"coo", "kie\nQSID=1\nox", "ahost\nh.example\n", "cert_md5\n", "ff\n"}, true, "QSID=1",
         "h.example", "ff"},
        {"prefixes and empty key", {"\nQSID=2\no\nh\nce\nff\n"}, true, "QSID=2", "h", "ff"},
        {"only a line feed stripped", {"cookie\nQSID=3 \noxahost\nh\ncert_md5\nx\n"}, true, "QSID=3 ", "h", "x"},
        {"unknown keys skipped", {"zzz\nignored\ncookie\nQSID=4\noxahost\nh\ncert_md5\nx\n"}, true, "QSID=4", "h",
         "x"},
        {"1023 characters", {"cookie\n" + l1023 + "\noxahost\nh\ncert_md5\nx\n"}, true, l1023.c_str(), "h", "x"},
        {"1024 characters refused", {"cookie\n" + l1024 + "\noxahost\nh\ncert_md5\nx\n"}, false, "", "", ""},
        {"early end", {"cookie\nQSID=1\noxahost\n"}, false, "", "", ""},
        {"13 lines", {"cookie\na\ncookie\nb\ncookie\nc\ncookie\nd\noxahost\nh\nzz\nzz\ncert_md5\nx\n"}, false, "", "",
         ""},
        {"bad host", {"cookie\nQSID=1\noxahost\nbad host\ncert_md5\nx\n"}, false, "", "", ""},
        {"CR in cookie", {"cookie\nQSID=1\r\noxahost\nh\ncert_md5\nx\n"}, false, "", "", ""},
    };
    // Each row gets cleared globals and a fresh pipe, so one row's values cannot be taken for the
    // next one's.
    for (const StdinCase& c : cases) {
        SCOPED_TRACE(c.name);
        resetGlobals();
        int p[2];
        ASSERT_EQ(0, pipe(p));
        // Writing from a separate thread lets the reader block on the pipe while the chunks
        // arrive; for example, the "many writes" row comes in five pieces. Closing p[1] afterwards
        // gives the reader end-of-file.
        std::thread writer([&] {
            for (const std::string& w : c.writes) {
                // A short or failed write stops the remaining writes, but the write end is still
                // closed below.
                if (write(p[1], w.data(), w.size()) != (ssize_t)w.size()) break;
            }
            close(p[1]);
        });
        // The second argument is the time budget, which BudgetRunsOut drives down to 1.
        bool ok = readParamsFromStdin(p[0], 30);
        // The writer is joined before p[0] is closed, so no write ever goes to a pipe whose read
        // end is already closed.
        writer.join();
        close(p[0]);
        EXPECT_EQ(c.ok, ok);
        if (c.ok && ok) {
            EXPECT_STREQ(c.cookie, g_cookies);
            EXPECT_STREQ(c.host, g_host);
            EXPECT_STREQ(c.hash, g_cert_hash);
        }
    }
    resetGlobals();
}

// The budget is one for the whole call: a writer that keeps the pipe open
// but sends too little ends it.
TEST(ReadParamsFromStdin, BudgetRunsOut) {
    resetGlobals();
    int p[2];
    ASSERT_EQ(0, pipe(p));
    // Only "cookie\n" is sent and the write end stays open, so the reader never sees end-of-file;
    // only the budget of 1 can end the call with false.
    ASSERT_EQ(7, write(p[1], "cookie\n", 7));
    EXPECT_FALSE(readParamsFromStdin(p[0], 1));
    close(p[0]);
    close(p[1]);
    resetGlobals();
}

TEST(LogLevels, MapAndSet) {
    int level = 77;
    // A level outside 0..5 returns false and leaves *level untouched, so it is still 77.
    EXPECT_FALSE(mapLogLevel(6, &level));
    EXPECT_EQ(77, level);
    EXPECT_FALSE(mapLogLevel(-1, &level));
    EXPECT_FALSE(mapLogLevel(3, nullptr));
    // Each accepted level u maps to u*10; for example, 3 gives 30.
    for (int u = 0; u <= 5; u++) {
        EXPECT_TRUE(mapLogLevel(u, &level));
        EXPECT_EQ(u * 10, level);
    }
    // setLogLevel acts on the default log, so a log is created and made the default before its
    // level is read back.
    QSLogRef log = QSLogCreate("kyvel", "kyvel", "common_test");
    QSLogSetDefault(log);
    EXPECT_TRUE(setLogLevel(5, "kyvelsvc", &level));
    EXPECT_EQ(50, QSLogGetLevel(log));
    // A refused level leaves the log at the 50 set just before.
    EXPECT_FALSE(setLogLevel(9, "kyvelsvc", &level));
    EXPECT_EQ(50, QSLogGetLevel(log));
    EXPECT_FALSE(setLogLevel(3, nullptr, &level));
}

TEST(OptionValues, PortsHostsTexts) {
    unsigned long port = 0;
    // Zero, a sign, a leading space, trailing letters, an empty string and anything above 65535,
    // including an overflowing number, are all refused; 65535 and 1 are accepted.
    for (const char* bad : {"70000", "0", "-1", "8x", "", " 80", "65536", "99999999999999999999"})
        EXPECT_FALSE(svcParsePort(bad, &port)) << bad;
    EXPECT_TRUE(svcParsePort("65535", &port));
    EXPECT_EQ(65535u, port);
    EXPECT_TRUE(svcParsePort("1", &port));
    // Slashes, whitespace, CR or LF, '@', a leading dash and shell characters all make a host
    // invalid.
    for (const char* bad : {"a/b", "a b", "u@h", "a\rb", "a\nb", "", "-h", "a;b", "$(x)"})
        EXPECT_FALSE(svcValidHost(bad)) << bad;
    for (const char* good : {"lab-gateway", "198.51.100.2", "gw.example.com"}) EXPECT_TRUE(svcValidHost(good));
    EXPECT_TRUE(svcValidHttpsUrl("https://lab-gateway/realm/x?y=1"));
    for (const char* bad : {"http://lab-gateway/", "https://a b/", "https://a/\r\n", "https:///x", "ftp://x"})
        EXPECT_FALSE(svcValidHttpsUrl(bad)) << bad;
    EXPECT_FALSE(svcValidText("a\rb"));
    EXPECT_TRUE(svcValidText("a b;$()"));
}

TEST(UploadCookie, OnlyTheSessionCookie) {
    char out[1024];
    // Only the QSID pair is kept, with "; path=/; secure" appended.
    EXPECT_TRUE(svcUploadCookie("A=1; QSID=abc123; B=2", out, sizeof out));
    EXPECT_STREQ("QSID=abc123; path=/; secure", out);
    // The value stops at the space, so "x y" becomes "x".
    EXPECT_TRUE(svcUploadCookie("QSID=x y", out, sizeof out));
    EXPECT_STREQ("QSID=x; path=/; secure", out);
    // Another cookie whose name ends in QSID is not the one.
    EXPECT_FALSE(svcUploadCookie("OTHERQSID=1; B=2", out, sizeof out));
    EXPECT_TRUE(svcUploadCookie("OTHERQSID=1; QSID=2", out, sizeof out));
    EXPECT_STREQ("QSID=2; path=/; secure", out);
    // A 1100-character value plus the appended attributes cannot fit in the 1024-byte out buffer,
    // so the call returns false.
    std::string big = "QSID=" + std::string(1100, 'a');
    EXPECT_FALSE(svcUploadCookie(big.c_str(), out, sizeof out));
    // With a null host the result is kUploadNoHost even though the cookie is also null; with a
    // host but no QSID in "A=1" the result is kUploadNoQsid.
    EXPECT_EQ(kUploadNoHost, zr_uploadLogs(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr));
    EXPECT_EQ(kUploadNoQsid, zr_uploadLogs("127.0.0.1", nullptr, "A=1", nullptr, 0, nullptr, nullptr, nullptr));
}

// Sign-out and upload in the program go through its plug-in client, which
// asks the program for proxy credentials.
TEST(GatewayCalls, UseTheProgramsClient) {
    std::unique_ptr<QSClient> c(commonNewClient("https://lab-gateway/"));
    // A non-null dynamic_cast proves that the returned client is a ZR_QSClient.
    EXPECT_NE(nullptr, dynamic_cast<ZR_QSClient*>(c.get()));
}

// The program's own: the hash goes into g_cert_hash, and a certificate file
// that cannot be read ends the command-line program.
TEST(ZRSvcCertHash, StoresTheHashOrEndsTheProgram) {
    resetGlobals();
    char path[] = "/tmp/kyvel-cert-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The file holds the three bytes "abc", and the 32 hex digits expected below are their digest.
    ASSERT_EQ(3, write(fd, "abc", 3));
    close(fd);
    // A null path returns false and leaves g_cert_hash null.
    EXPECT_FALSE(ZRSvc::computeCertHash(nullptr));
    EXPECT_EQ(nullptr, g_cert_hash);
    EXPECT_TRUE(ZRSvc::computeCertHash(path));
    EXPECT_STREQ("900150983cd24fb0d6963f7d28e17f72", g_cert_hash);
    unlink(path);
    // Once the file is unlinked it cannot be read; EXPECT_EXIT runs the call in a child process
    // and expects exit code 1, so this test process keeps running.
    EXPECT_EXIT(ZRSvc::computeCertHash(path), ::testing::ExitedWithCode(1), "");
    resetGlobals();
}

std::string writeScript(const std::string& body) {
    // mkstemp replaces XXXXXX and creates the file; the path is copied into the returned string
    // before the array goes out of scope.
    char path[] = "/tmp/kyvel-script-XXXXXX";
    int fd = mkstemp(path);
    std::string text = "#!/bin/sh\n" + body;
    EXPECT_EQ((ssize_t)text.size(), write(fd, text.data(), text.size()));
    close(fd);
    return path;
}

TEST(RunScript, CompletesOrIsEndedWithItsGroup) {
    // A null, empty or missing path each give -1.
    EXPECT_EQ(-1, zr_run_script(nullptr));
    EXPECT_EQ(-1, zr_run_script(""));
    EXPECT_EQ(-1, zr_run_script("/nonexistent/script"));

    char mark[] = "/tmp/kyvel-script-mark-XXXXXX";
    // Creating, closing and then unlinking the file reserves a unique name with no file behind it,
    // so a later access() finding it proves the script ran.
    close(mkstemp(mark));
    unlink(mark);
    std::string quick = writeScript(std::string("echo ran > ") + mark + "\n");
    EXPECT_EQ(0, zr_run_script(quick.c_str()));
    EXPECT_EQ(0, access(mark, F_OK)) << "the script ran";
    EXPECT_NE(0, access(quick.c_str(), F_OK)) << "the script file is deleted";
    unlink(mark);

    // A script that outlives the 20 s and leaves a grandchild: the whole
    // group ends, the script file is deleted.
    char pidFile[] = "/tmp/kyvel-script-pid-XXXXXX";
    close(mkstemp(pidFile));
    // The background sleep's pid is written to pidFile, and the foreground sleep 300 outlasts the
    // script's limit, so the result is -1.
    std::string slow = writeScript(std::string("sleep 300 &\necho $! > ") + pidFile + "\nsleep 300\n");
    EXPECT_EQ(-1, zr_run_script(slow.c_str()));
    EXPECT_NE(0, access(slow.c_str(), F_OK));
    std::string pidText;
    {
        std::ifstream f(pidFile);
        std::getline(f, pidText);
    }
    // An empty or unreadable pid file makes atol return 0, which ASSERT_GT then catches.
    pid_t grandchild = (pid_t)atol(pidText.c_str());
    ASSERT_GT(grandchild, 0);
    // Reaped by init or a zombie: either way no longer a live sleeper. The
    // group's SIGKILL is taken when the process next runs, which a busy
    // machine may delay; the limit only catches a grandchild left alive.
    std::string stat;
    // Polls up to 1000 times with a 10 ms pause, about 10 seconds in all.
    for (int i = 0; i < 1000; i++) {
        stat.clear();
        std::ifstream f("/proc/" + std::to_string(grandchild) + "/stat");
        std::getline(f, stat);
        // An empty line means the /proc entry is gone; ") Z" is the state field that follows the
        // command name and marks a zombie.
        if (stat.empty() || stat.find(") Z") != std::string::npos) break;
        usleep(10000);
    }
    EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << stat;
    unlink(pidFile);
}

}  // namespace
