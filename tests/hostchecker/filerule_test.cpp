// The file rule against real files: names and patterns, variables, ages
// (also in the future), checksum lists from Python's hashlib, links, a FIFO
// and a terminal that are never opened, kernel and oversized files, every
// result under require and deny, and one listing of a folder for all the
// rules of an evaluation.
// TIMEOUT: 60
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <map>

#include "kyvel_linux/HostChecker/FileHCRule.h"
#include "kyvel_linux/HostChecker/HCFileAccess.h"
#include "kyvel_linux/HostChecker/HCLinuxImc.h"
#include "tests/hostchecker/HcTestUtil.h"

using namespace hctest;

extern char** environ;

namespace {

// Each test gets a fresh TempDir d holding new.txt from an hour ago, old.txt from ten days and ten
// minutes ago, future.txt dated ten days ahead, a directory, links to a file, to that directory
// and to nothing, and a FIFO; every name ends in .txt so the *.txt pattern also meets the ones
// that must never count.
class FileRule : public ::testing::Test {
protected:
    void SetUp() override {
        time_t now = time(nullptr);
        ASSERT_TRUE(writeFile(d / "new.txt", "new", now - 3600));
        // 10 * 86400 + 600 is 864600 seconds, which is 10 whole days, so an age limit of 9 fails
        // and a limit of 10 passes.
        ASSERT_TRUE(writeFile(d / "old.txt", "old", now - 10 * 86400 - 600));
        ASSERT_TRUE(writeFile(d / "future.txt", "future", now + 10 * 86400));
        ASSERT_EQ(0, mkdir((d / "dir.txt").c_str(), 0755));
        ASSERT_EQ(0, symlink((d / "new.txt").c_str(), (d / "link.txt").c_str()));
        ASSERT_EQ(0, symlink((d / "dir.txt").c_str(), (d / "linkdir.txt").c_str()));
        ASSERT_EQ(0, symlink((d / "none").c_str(), (d / "dangling.txt").c_str()));
        ASSERT_EQ(0, mkfifo((d / "fifo.txt").c_str(), 0644));
        newMd5 = pyDigest("md5", d / "new.txt");
        newSha = pyDigest("sha256", d / "new.txt");
        oldMd5 = pyDigest("md5", d / "old.txt");
        // The size checks make sure the helper returned hex digests (32 characters for MD5, 64 for
        // SHA-256) and not an empty string, so no later case compares against nothing.
        ASSERT_EQ(32u, newMd5.size());
        ASSERT_EQ(64u, newSha.size());
    }

    // One table row: the name shown by SCOPED_TRACE, the properties given to the rule, the
    // expected result, and the expected error text, which is empty when the rule is met.
    struct Case {
        std::string name;
        strHash props;
        bool met;
        std::string error;
    };
    // Each case builds its own FileHCRule from a copy of its properties, so no case sees state
    // left by an earlier one.
    void run(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            strHash props = c.props;
            // Number 4 matches the file4, flag4, age4 and cksum4 keys that props builds; the
            // sha256cksum key has no number.
            FileHCRule rule(props, 4);
            std::string error;
            EXPECT_EQ(c.met, rule.evaluateRule(error));
            EXPECT_EQ(c.error, error);
        }
    }
    // Age, MD5 and SHA-256 are added only when given, so a case without them has no key at all
    // rather than an empty one.
    strHash props(const std::string& pattern, const std::string& flag, const std::string& age = "",
                  const char* md5 = nullptr, const char* sha = nullptr) {
        strHash p = {{"file4", pattern}, {"flag4", flag}};
        if (!age.empty()) p["age4"] = age;
        if (md5) p["cksum4"] = md5;
        if (sha) p["sha256cksum"] = sha;
        return p;
    }

    TempDir d;
    std::string newMd5, newSha, oldMd5;
};

// miss is a well-formed 32-digit hex value; md5s places it before the true digest in capitals, so
// the list is searched and compared without regard to case; anyMd5 begins with an empty entry.
TEST_F(FileRule, RequireAndDeny) {
    const std::string miss = "0123456789abcdef0123456789abcdef";
    const std::string md5s = miss + "," + upper(newMd5);
    const std::string anyMd5 = "," + oldMd5 + "," + newMd5;
    // With *.txt the rule is met when any single candidate passes name, age and checksum together:
    // in the age-1 case old.txt fails on age while new.txt passes both.
    run({
        {"plain name", props(d / "new.txt", "1"), true, ""},
        {"pattern", props(d / "n?w.*", "1"), true, ""},
        {"bracket class", props(d / "[mn]ew.txt", "1"), true, ""},
        {"absent", props(d / "absent.txt", "1"), false, "Required file not found"},
        {"absent, denied", props(d / "absent.txt", "0"), true, ""},
        {"found, denied", props(d / "new.txt", "7"), true, ""},
        {"found, flag 0", props(d / "new.txt", "0"), false, "Denied file exists"},
        {"age 0: changed within a day", props(d / "new.txt", "1", "0"), true, ""},
        {"too old", props(d / "old.txt", "1", "9"), false, "Detected file is older than expected"},
        {"too old, denied", props(d / "old.txt", "0", "9"), true, ""},
        {"old within the limit", props(d / "old.txt", "1", "10"), true, ""},
        {"age -1: no limit", props(d / "old.txt", "1", "-1"), true, ""},
        {"future time is age 0", props(d / "future.txt", "1", "0"), true, ""},
        {"MD5 listed in capitals among others", props(d / "new.txt", "1", "", md5s.c_str()), true, ""},
        {"MD5 not listed", props(d / "new.txt", "1", "", miss.c_str()), false, "checksum does not match"},
        {"MD5 not listed, denied", props(d / "new.txt", "0", "", miss.c_str()), true, ""},
        {"empty MD5 entry matches nothing", props(d / "new.txt", "1", "", ","), false, "checksum does not match"},
        {"SHA-256 listed", props(d / "new.txt", "1", "", nullptr, newSha.c_str()), true, ""},
        {"SHA-256 not listed", props(d / "new.txt", "1", "", nullptr, miss.c_str()), false, "checksum does not match"},
        {"both listed", props(d / "new.txt", "1", "", newMd5.c_str(), upper(newSha).c_str()), true, ""},
        {"MD5 listed, SHA-256 not", props(d / "new.txt", "1", "", newMd5.c_str(), miss.c_str()), false, "checksum does not match"},
        {"several candidates: the one listed wins", props(d / "*.txt", "1", "", oldMd5.c_str()), true, ""},
        {"several candidates, MD5s of two, too old for one", props(d / "*.txt", "1", "1", anyMd5.c_str()), true, ""},
        {"several candidates, none listed", props(d / "*.txt", "1", "", miss.c_str()), false, "checksum does not match"},
        {"a directory never matches", props(d / "dir.txt", "1"), false, "Required file not found"},
        {"a link to a directory never matches", props(d / "linkdir.txt", "1"), false, "Required file not found"},
        {"a link to a file matches by its name", props(d / "link.txt", "1", "", newMd5.c_str()), true, ""},
        {"a dangling link is absent", props(d / "dangling.txt", "1"), false, "Required file not found"},
        {"a FIFO is never read", props(d / "fifo.txt", "1"), false, "Required file not found"},
        {"a FIFO is absent to a deny rule", props(d / "fifo.txt", "0"), true, ""},
        {"folder that is a file", props(d / "new.txt/x", "1"), false, "Required file not found"},
        {"no flag: incomplete", {{"file4", d / "new.txt"}}, false, "Rule properties incomplete"},
        {"no file: incomplete", {{"flag4", "0"}}, false, "Rule properties incomplete"},
        {"other rule number", {{"file5", d / "new.txt"}, {"flag5", "1"}}, false, "Rule properties incomplete"},
    });
}

TEST_F(FileRule, EnvironmentVariables) {
    // home must hold "HC_TEST_HOME=" plus the temporary path; HC_OTHER is set to x, a name that
    // does not exist under d.
    char home[600], bad[] = "HC_OTHER=x";
    snprintf(home, sizeof home, "HC_TEST_HOME=%s", d.path.c_str());
    char* env[] = {home, bad, nullptr};
    // saveEnvironment takes a null-terminated list in the same form as environ.
    hc::saveEnvironment(env);
    // The variable's value is what was saved, not what the process has now.
    setenv("HC_TEST_HOME", "/nonexistent", 1);
    run({
        {"variable expanded", props("<%HC_TEST_HOME%>/new.txt", "1"), true, ""},
        {"variable in the middle", props(d.path + "/<%HC_OTHER%>/../new.txt", "1"), false, "Required file not found"},
        {"unset variable", props("<%HC_NOT_SET%>/new.txt", "1"), false, "Required file not found"},
        {"unset variable, denied", props("<%HC_NOT_SET%>/new.txt", "0"), true, ""},
        {"not closed", props("<%HC_TEST_HOME/new.txt", "1"), false, "Required file not found"},
        {"in the name: not expanded", props(d.path + "/<%HC_OTHER%>", "1"), false, "Required file not found"},
    });
    // Expansion below still yields d.path although the variable is now unset in the process,
    // because it reads the saved list.
    unsetenv("HC_TEST_HOME");
    std::string dir, file;
    FileHCRule::extractDirNameAndFileName("/usr/lib/x", dir, file);
    // The folder part is returned with a slash put in front, so "/usr/lib/x" gives "//usr/lib" and
    // a bare "x" gives "/." with "x" as the name.
    EXPECT_EQ("//usr/lib", dir);
    FileHCRule::extractDirNameAndFileName("x", dir, file);
    EXPECT_EQ("/.", dir);
    EXPECT_EQ("x", file);
    FileHCRule::extractDirNameAndFileName("<%HC_TEST_HOME%>/y", dir, file);
    EXPECT_EQ("/" + d.path, dir);
    // Restores the process's real environment so later tests do not expand against this list.
    hc::saveEnvironment(environ);
}

// A rule naming a FIFO never opens it: a writer blocked in its open stays
// blocked until a signal interrupts it.
TEST_F(FileRule, FifoWriterStaysBlocked) {
    const std::string fifo = d / "writer.fifo", report = d / "writer.report";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
    // The child blocks opening the FIFO for writing; its open can only finish if this process
    // opens the FIFO for reading.
    pid_t writer = startFifoWriter(fifo, report);
    ASSERT_GT(writer, 0);
    const std::string md5 = pyDigest("md5", d / "new.txt");
    run({
        {"required", props(fifo, "1"), false, "Required file not found"},
        {"with a checksum", props(fifo, "1", "", md5.c_str()), false, "Required file not found"},
        {"denied", props(fifo, "0"), true, ""},
    });
    char out[65] = "";
    // Digesting the FIFO directly fails instead of blocking on an open or a read.
    EXPECT_FALSE(getFileChecksum("MD5", fifo.c_str(), out));
    // The message shows that any result other than 'E' means the writer's open completed.
    EXPECT_EQ('E', fifoWriterResult(writer, report)) << "the writer's open completed: the FIFO was opened";
    int status = 0;
    // Reaps the writer child so it does not outlive the test as a zombie.
    waitpid(writer, &status, 0);
}

// A device acts when opened: a pseudo-terminal's master sees the close of
// its slave as a hang-up. A rule naming the slave never opens it.
TEST_F(FileRule, TerminalIsNeverOpened) {
    // O_NOCTTY keeps the master from becoming this process's controlling terminal; unlockpt must
    // succeed before the slave can be opened.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(0, unlockpt(master));
    const std::string slave = ptsname(master);
    const std::string md5 = pyDigest("md5", d / "new.txt");
    run({
        {"required", props(slave, "1"), false, "Required file not found"},
        {"with a checksum", props(slave, "1", "", md5.c_str()), false, "Required file not found"},
    });
    char out[65] = "";
    EXPECT_FALSE(getFileChecksum("MD5", slave.c_str(), out));
    struct pollfd p = {master, POLLIN, 0};
    // A zero timeout only checks for events already pending: none means no open and close of the
    // slave took place.
    EXPECT_EQ(0, poll(&p, 1, 0)) << "the slave was opened";
    // An open and close of the slave shows here.
    int s = open(slave.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(s, 0);
    close(s);
    // The control case: the same check after a real open and close reports a hang-up, so a zero
    // result above does prove something.
    EXPECT_EQ(1, poll(&p, 1, 0));
    EXPECT_TRUE(p.revents & POLLHUP);
    close(master);
}

// Kernel files are never digested (no true size, some never end), nor a file
// over the size limit; either is a checksum that cannot be computed.
TEST_F(FileRule, NoChecksumOfKernelFilesOrHugeFiles) {
    const std::string huge = d / "huge.bin";
    ASSERT_TRUE(writeFile(huge, ""));
    // truncate makes the file one byte over the digest limit without writing its contents, so the
    // size check triggers quickly.
    ASSERT_EQ(0, truncate(huge.c_str(), off_t(hc::kMaxDigestBytes + 1)));
    struct Case {
        std::string path, md5, log;
    };
    // For the kernel files the MD5 is their true digest, so a mismatch can only mean the rule
    // would not digest them; for the large file 32 zeros is only a well-formed value.
    const std::vector<Case> cases = {
        {"/proc/sys/kernel/ostype", pyDigest("md5", "/proc/sys/kernel/ostype"), "No checksum of a file on a kernel file system (proc)"},
        {"/sys/devices/virtual/net/lo/address", pyDigest("md5", "/sys/devices/virtual/net/lo/address"),
         "No checksum of a file on a kernel file system (sysfs)"},
        {huge, std::string(32, '0'), "File too large for a checksum: over 1024 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(32u, c.md5.size());
        LogCapture log;
        // The SHA-256 case reuses the 32-character MD5 text, since it is never compared; without
        // any checksum the same path counts as found.
        run({{"MD5", props(c.path, "1", "", c.md5.c_str()), false, "checksum does not match"},
             {"SHA-256", props(c.path, "1", "", nullptr, c.md5.c_str()), false, "checksum does not match"},
             {"no checksum: found", props(c.path, "1"), true, ""}});
        EXPECT_TRUE(log.has(c.log));
        EXPECT_TRUE(log.has("Unable to calculate MD5 checksum"));
        char out[65] = "";
        EXPECT_FALSE(getFileChecksum("MD5", c.path.c_str(), out));
    }
}

// Listings of each watched folder, as inotify reports them: an open of the
// folder itself that reads it before it is closed. An open that reads
// nothing (to see whether the folder may be listed) is no listing.
class FolderListings {
public:
    // Non-blocking, so take() stops once read reports no more events instead of waiting.
    FolderListings() : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~FolderListings() { close(m_fd); }
    bool watch(const std::string& dir) {
        int wd = inotify_add_watch(m_fd, dir.c_str(), IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE);
        if (wd < 0) return false;
        m_dirs[wd] = dir;
        return true;
    }
    // The listings since the last call, by folder.
    std::map<std::string, int> take() {
        std::map<std::string, int> n;
        // Aligned so the casts to inotify_event below are valid.
        alignas(struct inotify_event) char buf[65536];
        ssize_t got;
        while ((got = read(m_fd, buf, sizeof buf)) > 0)
            for (char* p = buf; p < buf + got;) {
                const struct inotify_event* e = reinterpret_cast<const struct inotify_event*>(p);
                // Moves past the header and its name before any filtering, since each event's size
                // is its header plus len bytes.
                p += sizeof *e + e->len;
                // Events on a watched folder itself carry no name; events with a name concern
                // entries inside the folder and are ignored.
                if (!(e->mask & IN_ISDIR) || e->len != 0) continue;
                // Per watch, an open clears the read mark, an access sets it, and a close after an
                // access counts one listing; an open then a close with no access counts nothing.
                if (e->mask & IN_OPEN) m_read[e->wd] = false;
                if (e->mask & IN_ACCESS) m_read[e->wd] = true;
                if ((e->mask & IN_CLOSE_NOWRITE) && m_read[e->wd]) {
                    ++n[m_dirs[e->wd]];
                    m_read[e->wd] = false;
                }
            }
        return n;
    }

private:
    int m_fd;
    std::map<int, std::string> m_dirs;
    // Kept across calls to take(), so an open seen in one batch and its close in the next still
    // count.
    std::map<int, bool> m_read;
};

// The file rules of one evaluation list each folder their patterns name
// once, however many name it, with their results as before; each evaluation
// lists anew. An exact name is looked up without a listing.
TEST_F(FileRule, OneListingServesTheRulesOfAFolder) {
    const std::string big = d / "big", other = d / "other";
    ASSERT_EQ(0, mkdir(big.c_str(), 0755));
    ASSERT_EQ(0, mkdir(other.c_str(), 0755));
    // 300 files f1000 to f1299 make the folder large enough that listing it once for each rule
    // would show in the counts.
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(writeFile(big + "/f" + std::to_string(1000 + i), "f"));
    ASSERT_TRUE(writeFile(big + "/new.txt", "new"));
    ASSERT_TRUE(writeFile(other + "/x", "x"));
    ASSERT_EQ(0, mkdir((other + "/sub").c_str(), 0755));
    struct Rule {
        std::string keys, result;
    };
    const std::string miss(32, '0');
    std::vector<Rule> rules = {
        {"file1=" + big + "/new.txt;flag1=1;cksum1=" + newMd5, "OK"},
        {"file1=" + big + "/f1*;flag1=0", "NOTOK\nerror:Denied file exists"},
        {"file1=" + big + "/f12??;flag1=1;cksum1=" + miss, "NOTOK\nerror:checksum does not match"},
        {"file1=" + big + "/f1299;flag1=1;age1=0", "OK"},
        {"file1=" + big + "/*.txt;flag1=1;sha256cksum=" + newSha, "OK"},
        {"file1=" + other + "/x;flag1=1", "OK"},
        {"file1=" + other + "/x;flag1=1;cksum1=" + miss, "NOTOK\nerror:checksum does not match"},
        {"file1=" + other + "/y;flag1=0", "OK"},
        {"file1=" + other + "/sub;flag1=1", "NOTOK\nerror:Required file not found"},
        {"file1=" + other + "/..;flag1=1", "NOTOK\nerror:Required file not found"},
    };
    // Twenty-five more rules whose patterns all name big, so that many rules share one folder.
    for (int i = 0; i < 25; ++i) rules.push_back({"file1=" + big + "/absent" + std::to_string(i) + "*;flag1=1",
                                                 "NOTOK\nerror:Required file not found"});
    std::string message, want;
    for (size_t i = 0; i < rules.size(); ++i) {
        const std::string name = "R" + std::to_string(100 + i);
        // object_number=1 ties each policy to the file1, flag1, age1 and cksum1 keys in its rule
        // text.
        message += "<param name=\"parameter\" value=\"policy=" + name + ";object_number=1;provider=file;" +
                   rules[i].keys + "\">";
        // The expected report lists each policy with its status in the order the policies were
        // given.
        want += "\npolicy:" + name + "\nstatus:" + rules[i].result;
    }
    want += "\n";
    HCLinuxImc imc;
    ASSERT_EQ(ePolicyParseSuccessful, imc.parseMessage(message));
    FolderListings listings;
    ASSERT_TRUE(listings.watch(big));
    ASSERT_TRUE(listings.watch(other));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        std::string result;
        eComplianceStatus status = eCompliancePassed;
        imc.evaluatePolicies(result, status);
        EXPECT_EQ(want, result);
        // Only big is listed, once per evaluation; the rules on other use exact names (x, y, sub,
        // ..) and so need no listing.
        EXPECT_EQ((std::map<std::string, int>{{big, 1}}), listings.take());
    }
    // A rule on its own looks for itself: a pattern lists, an exact name does not.
    const struct {
        const char* name;
        std::map<std::string, int> listings;
    } alone[] = {{"/new.t?t", {{big, 1}}}, {"/new.txt", {}}};
    for (const auto& a : alone) {
        SCOPED_TRACE(a.name);
        strHash p = props(big + a.name, "1");
        FileHCRule rule(p, 4);
        std::string e;
        EXPECT_TRUE(rule.evaluateRule(e));
        EXPECT_EQ(a.listings, listings.take());
    }
}

TEST(FileAccess, AgeAndReadErrors) {
    // Age counts whole days, truncated: 86399 seconds is day 0 and 86400 is day 1; a second time
    // earlier than the first also gives 0.
    EXPECT_EQ(0u, hc::ageDays(1000, 999));
    EXPECT_EQ(0u, hc::ageDays(1000, 1000 + 86399));
    EXPECT_EQ(1u, hc::ageDays(1000, 1000 + 86400));
    // A descriptor that cannot be read fails the digest instead of digesting nothing.
    int fd = open("/tmp", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::string md5;
    EXPECT_FALSE(hc::digestFd(fd, &md5, nullptr));
    close(fd);
    char out[65] = "";
    EXPECT_FALSE(getFileChecksum("MD5", "/tmp", out));
    // An unknown algorithm name and a null one both fail before any file is read.
    EXPECT_FALSE(getFileChecksum("MD4", "/etc/hostname", out));
    EXPECT_FALSE(getFileChecksum(nullptr, "/etc/hostname", out));
    // isFile is false for a directory and for a path that does not exist.
    EXPECT_FALSE(isFile("/tmp"));
    EXPECT_FALSE(isFile("/nonexistent-hc"));
}

}  // namespace
