// The shared functions without a caller of their own: text replace, the
// certificate file hash, the proxy of a gateway client and the script copy.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kyvel_linux/kyvelcommon/KyvelCommon.h"
#include "tests/lab/LogCapture.h"
#include "tests/lab/TestFiles.h"
#include "xplatform/qsclient/QSClient.h"

using testfiles::exists;
using testfiles::readFile;
using testfiles::writeFile;

namespace {

// Tests, case by case from tables, five shared functions: the first-match text replace, the MD5
// hash of a certificate file, setting a gateway client's proxy, running a script, and copying a
// script. Tests that touch files work in a fresh folder under /tmp made by tmpDir and removed by
// removeTree at their end. RunScript also moves into that folder and moves back before removing
// it. A LogCapture collects the log lines, so each case checks the line its own call wrote.
std::string tmpDir() {
    // mkdtemp fills in the six X's in place, so the template must be a writable array; on failure
    // it answers null and tmpDir answers "", which every caller stops on with
    // ASSERT_FALSE(d.empty()).
    char t[] = "/tmp/kyvelcommon-test-XXXXXX";
    const char* d = mkdtemp(t);
    return d ? d : "";
}

void removeTree(const std::string& d) {
    // The folder is single-quoted for the shell; mkdtemp names hold no quote, so the path stays
    // one argument to rm.
    std::string rm = "rm -rf '" + d + "'";
    EXPECT_EQ(0, system(rm.c_str()));
}

TEST(Replace, FirstOccurrenceOnly) {
    struct Case {
        const char* text;
        const char* from;
        const char* to;
        bool found;
        const char* out;
    };
    // Only the first match changes: "aaa" with "aa"→"b" replaces at offset 0 and stops, leaving
    // "ba". A replacement that contains the pattern is not searched again, and an empty pattern
    // counts as not found.
    const Case cases[] = {
        {"a-b-c", "-", "+", true, "a+b-c"},
        {"https://HOST/x", "HOST", "gw.example", true, "https://gw.example/x"},
        {"abc", "abc", "", true, ""},
        {"abc", "c", "cde", true, "abcde"},
        {"abc", "x", "y", false, "abc"},
        {"abc", "", "y", false, "abc"},
        {"", "a", "b", false, ""},
        {"aaa", "aa", "b", true, "ba"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.from);
        std::string text = c.text;
        // replace edits text in place and answers whether it replaced anything; on false the text
        // must be unchanged.
        EXPECT_EQ(c.found, replace(text, c.from, c.to));
        EXPECT_EQ(c.out, text);
    }
}

// RFC 1321's test suite, and files that cannot be hashed: null, and the
// program goes on.
TEST(ComputeCertHash, PublishedVectorsAndUnreadableFiles) {
    std::string d = tmpDir();
    ASSERT_FALSE(d.empty());
    struct Case {
        const char* name;
        std::string content;
        const char* md5;
    };
    // The million-byte case checks a file far larger than the others, read to its end.
    const Case cases[] = {
        {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"eighty digits", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {"a million a's (many reads)", std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case rewrites the same file, so the link made below points at a readable regular
        // file.
        std::string path = d + "/cert";
        ASSERT_TRUE(writeFile(path, c.content));
        char* hash = computeCertHash(path.c_str());
        ASSERT_NE(nullptr, hash);
        EXPECT_STREQ(c.md5, hash);
        // The hash is a malloc'd string that the caller frees.
        free(hash);
    }
    // A FIFO with no writer would block a plain read-only open, so a null answer here also shows
    // the call does not wait on it.
    ASSERT_EQ(0, mkfifo((d + "/fifo").c_str(), 0600));
    // The link's target can be hashed, yet a null answer is expected: a symbolic link itself is
    // refused.
    ASSERT_EQ(0, symlink((d + "/cert").c_str(), (d + "/link").c_str()));
    lab::LogCapture log;
    EXPECT_EQ(nullptr, computeCertHash(nullptr));
    EXPECT_TRUE(log.has("Null Parameter"));
    // "" names the work folder itself, a directory.
    for (const char* name : {"/missing", "", "/fifo", "/link"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(nullptr, computeCertHash((d + name).c_str()));
    }
    removeTree(d);
}

TEST(ZrSetProxy, UserNameAsDomainBackslashUser) {
    struct Case {
        const char* name;
        const char* proxy;
        const char* domain;
        const char* user;
        bool ok;
        const char* setUser;  // what the client holds afterwards
        const char* logLine;
    };
    const Case cases[] = {
        {"domain and user", "proxy.lab", "CORP", "bob", true, "CORP\\bob", "Using proxy username CORP\\bob"},
        {"no domain", "proxy.lab", nullptr, "bob", true, "bob", "No domain name. using only proxy username bob"},
        {"empty domain", "proxy.lab", "", "bob", true, "bob", "No domain name. using only proxy username bob"},
        {"no user", "proxy.lab", "CORP", nullptr, true, "", "No user name !!!!! but going ahead and settign proxy"},
        {"empty user", "proxy.lab", "CORP", "", true, "", "No user name !!!!! but going ahead and settign proxy"},
        {"no proxy", nullptr, "CORP", "bob", false, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lab::LogCapture log;
        // A new client for each case, so the proxy fields start empty and show only what this call
        // set.
        QSClient client("https://lab-gateway/", 0u, false);
        EXPECT_EQ(c.ok, zr_set_proxy(&client, c.proxy, 3128, c.domain, c.user, "pw"));
        EXPECT_STREQ(c.setUser, client.getProxyUser());
        EXPECT_STREQ(c.ok ? c.proxy : "", client.getProxyHost());
        // The port is held as text; on failure the host and port stay empty.
        EXPECT_STREQ(c.ok ? "3128" : "", client.getProxyPort());
        if (c.logLine) {
            EXPECT_TRUE(log.has(c.logLine));
        } else {
            // A missing proxy fails without writing any log line.
            EXPECT_TRUE(log.lines.empty());
        }
    }
    EXPECT_FALSE(zr_set_proxy(nullptr, "proxy.lab", 3128, nullptr, "bob", "pw"));
}

// A script the kernel will not start for want of a "#!" line runs through
// the shell with its path as an argument; one that cannot be started at all
// says so and is no success.
TEST(RunScript, WithoutAHashBangLineOrNotStartedAtAll) {
    std::string d = tmpDir();
    ASSERT_FALSE(d.empty());
    // pwned would appear only if the script's name were read by a shell as command text.
    const std::string mark = d + "/mark", pwned = d + "/pwned";
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    // The relative "-i" name and any stray "touch pwned" resolve in the work folder.
    ASSERT_EQ(0, chdir(d.c_str()));
    struct Case {
        const char* name;
        std::string file;
        std::string text;
        int rc;
        bool ran;
        const char* logLine;
    };
    const Case cases[] = {
        {"no #! line", "connect", "echo \"$0\" > " + mark + "\n", 0, true, "Child script completed execution 0"},
        {"blank line before #!", "connect", "\n#!/bin/sh\necho \"$0\" > " + mark + "\n", 0, true,
         "Child script completed execution 0"},
        {"a name the shell would read", "x ';touch pwned' $(touch pwned)", "echo \"$0\" > " + mark + "\n", 0, true,
         "Child script completed execution 0"},
        // Given by a relative path: never an option of the shell.
        {"a name like an option", "-i", "echo \"$0\" > " + mark + "\n", 0, true,
         "Child script completed execution 0"},
        {"missing interpreter", "connect", "#!/nonexistent/interpreter\necho \"$0\" > " + mark + "\n", -1, false,
         "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // "-i" stays relative, so it cannot be taken as an option; every other case gets an
        // absolute path.
        std::string path = c.file[0] == '-' ? c.file : d + "/" + c.file;
        ASSERT_TRUE(writeFile(path, c.text, 0600));
        // The mark is removed first, so its presence shows that this case's script ran.
        unlink(mark.c_str());
        lab::LogCapture log;
        EXPECT_EQ(c.rc, zr_run_script(path.c_str()));
        EXPECT_EQ(c.ran, exists(mark));
        if (c.ran) {
            // $0 is the path given, so the script ran under exactly that name.
            EXPECT_EQ(path + "\n", readFile(mark));
        }
        EXPECT_FALSE(exists(pwned));
        // The script file is deleted whether it ran or failed to start.
        EXPECT_FALSE(exists(path)) << "the script file is deleted";
        EXPECT_TRUE(log.has(c.logLine));
        if (c.rc != 0) {
            EXPECT_TRUE(log.has("Unable to run script " + path + ": "));
        }
    }
    // The old folder is restored before the tree is removed.
    EXPECT_EQ(0, chdir(cwd));
    removeTree(d);
}

TEST(CopyScript, CopiesInPiecesOrAnswersNull) {
    std::string d = tmpDir();
    ASSERT_FALSE(d.empty());
    std::string script = d + "/connect.sh";
    std::string body = "#!/bin/sh\n";
    // The body grows past three 4096-byte blocks plus 100 bytes, so the copy spans several whole
    // pieces and a partial last one.
    for (int i = 0; body.size() < 3 * 4096 + 100; i++) body += "echo line " + std::to_string(i) + "\n";
    ASSERT_TRUE(writeFile(script, body));
    // The copy's name is the folder and prefix joined as they are, so the folder keeps its
    // trailing slash.
    std::string dir = d + "/";

    lab::LogCapture log;
    char* copy = copy_script(script.c_str(), dir.c_str(), "copy-1");
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(dir + "copy-1", copy);
    EXPECT_EQ(body, readFile(copy));
    EXPECT_TRUE(log.has("tmp file is " + dir + "copy-1"));
    free(copy);

    struct Case {
        const char* name;
        const char* script;
        const char* dir;
        const char* prefix;
        const char* logLine;
    };
    std::string missing = d + "/missing.sh", noFolder = d + "/none/";
    const Case cases[] = {
        {"null script", nullptr, dir.c_str(), "p", "Null parameter"},
        {"null folder", script.c_str(), nullptr, "p", "Null parameter"},
        {"null prefix", script.c_str(), dir.c_str(), nullptr, "Null parameter"},
        {"empty script", "", dir.c_str(), "p", "param <= 0"},
        {"empty folder", script.c_str(), "", "p", "param <= 0"},
        {"empty prefix", script.c_str(), dir.c_str(), "", "param <= 0"},
        {"missing script", missing.c_str(), dir.c_str(), "p", "Unable to open file"},
        {"missing folder", script.c_str(), noFolder.c_str(), "p", "Unable to open file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is cleared for each case, so each case's line must come from its own call.
        log.lines.clear();
        EXPECT_EQ(nullptr, copy_script(c.script, c.dir, c.prefix));
        EXPECT_TRUE(log.has(c.logLine));
    }

    // A link planted at the copy's name is not followed.
    std::string victim = d + "/victim";
    ASSERT_TRUE(writeFile(victim, "keep\n"));
    // A link already at the copy's name makes the copy fail, and its target keeps its content.
    ASSERT_EQ(0, symlink(victim.c_str(), (d + "/copy-2").c_str()));
    EXPECT_EQ(nullptr, copy_script(script.c_str(), dir.c_str(), "copy-2"));
    EXPECT_EQ("keep\n", readFile(victim));
    removeTree(d);
}

}  // namespace
