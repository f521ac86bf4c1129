// The log of a set-user-id program: a helper copied set-user-id root runs with
// an unprivileged real user whose home is a temporary folder. The user exists
// only inside a private mount namespace (a copy of the password file is bound
// over /etc/passwd there), so nothing of the machine's own users changes.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include "tests/lab/TestFiles.h"
#include <limits.h>
#include <pwd.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

using testfiles::exists;
using testfiles::readFile;
using testfiles::writeFile;

// lstat examines the path itself, so a link answers true even when its target is missing. A path
// that does not exist answers false.
bool isLink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Counts names other than "." and "..". It answers -1 when the folder cannot be opened, so a test
// expecting 0 also fails if the folder is gone.
int entries(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d)
        return -1;
    int n = 0;
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            ++n;
    closedir(d);
    return n;
}

class LogSetuidLab : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root";
        // A uid and gid that no account uses.
        for (uid = 40000 + (getpid() % 5000); uid < 60000; ++uid)
            if (!getpwuid(uid) && !getgrgid(uid))
                break;
        // The search starts at a pid-dependent id between 40000 and 44999, so parallel runs tend
        // to differ. Reaching 60000 means no free id was found.
        ASSERT_LT(uid, 60000u);
        char tmpl[] = "/tmp/qsloglab.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        char real[PATH_MAX];
        // Resolving top through realpath keeps logFile free of links, because the tests compare it
        // verbatim with the "path=" the helper prints.
        ASSERT_NE(nullptr, realpath(tmpl, real));
        top = real;
        // mkdtemp makes the folder 0700; 0755 lets the unprivileged user reach its home below it.
        ASSERT_EQ(0, chmod(top.c_str(), 0755));
        home = top + "/home";
        logDir = home + "/.kyvel_secure/kyvel";
        logFile = logDir + "/kyvelsvc.log";

        ASSERT_EQ(0, mkdir((top + "/bin").c_str(), 0755));
        helper = top + "/bin/helper";
        std::string cmd = std::string("cp '") + LOG_HELPER + "' '" + helper + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
        ASSERT_EQ(0, chown(helper.c_str(), 0, 0));
        // The copy must be root-owned with mode 04755, so that exec gives it effective uid 0 while
        // the real uid stays the test user.
        ASSERT_EQ(0, chmod(helper.c_str(), 04755));

        std::string pw = readFile("/etc/passwd");
        // The extra passwd line names the test home as the user's home. Only the helper's private
        // namespace sees this copy.
        pw += "kyvlab:x:" + std::to_string(uid) + ":" + std::to_string(uid) + "::" + home + ":/usr/sbin/nologin\n";
        writeFile(top + "/passwd", pw, 0644);

        // Things the log must never touch.
        victim = top + "/victim";
        writeFile(victim, "VICTIM\n", 0666);
        rootVictim = top + "/root-victim";
        writeFile(rootVictim, "ROOT\n", 0644);
        victimDir = top + "/victimdir";
        ASSERT_EQ(0, mkdir(victimDir.c_str(), 0777));
        // chmod repeats the mode because the umask can strip bits from mkdir. The user must be
        // able to write here, so an empty folder afterwards shows the log created nothing through
        // a link.
        ASSERT_EQ(0, chmod(victimDir.c_str(), 0777));
    }

    void TearDown() override {
        if (!top.empty()) {
            std::string cmd = "rm -rf '" + top + "'";
            EXPECT_EQ(0, system(cmd.c_str()));
        }
    }

    // Each case starts from an empty, user-owned home, so links planted for one case cannot affect
    // the next.
    void freshHome() {
        std::string cmd = "rm -rf '" + home + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
        ASSERT_EQ(0, mkdir(home.c_str(), 0755));
        ASSERT_EQ(0, chown(home.c_str(), uid, uid));
    }

    // Makes a folder inside the home that belongs to the user.
    void userDir(const std::string& path) {
        ASSERT_EQ(0, mkdir(path.c_str(), 0755));
        ASSERT_EQ(0, chown(path.c_str(), uid, uid));
    }

    // Runs the helper as the user; answers its exit status and output.
    int runHelper(const char* mode, std::string* output) {
        int fds[2];
        if (pipe(fds) != 0)
            return -1;
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            // / is made private recursively before the bind, so the passwd copy stays inside this
            // namespace. Exit codes 120, 121 and 122 tell apart the failing setup step.
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount((top + "/passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
                perror("namespace");
                _exit(120);
            }
            // setgroups and setgid need root, so they come before setuid, which gives root up. The
            // set-user-id exec then restores only the effective uid.
            if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
                perror("drop");
                _exit(121);
            }
            // The home comes from the password database, never from the environment.
            setenv("HOME", victimDir.c_str(), 1);
            execl(helper.c_str(), helper.c_str(), mode, (char*)nullptr);
            perror("exec");
            _exit(122);
        }
        // The parent must close its write end; otherwise read never sees end of file and the loop
        // blocks after the helper exits.
        close(fds[1]);
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof(buf))) > 0)
            output->append(buf, (size_t)n);
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        // A death by signal becomes 128 plus the signal number, which never equals the 0 the tests
        // require.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // lstat plus a mode that includes the file type bits (0100644 for a regular file, 040755 for a
    // folder) make a planted link fail this check.
    void expectOwnedByUser(const std::string& path, mode_t mode) {
        struct stat st;
        ASSERT_EQ(0, lstat(path.c_str(), &st)) << path;
        EXPECT_EQ(uid, st.st_uid) << path;
        EXPECT_EQ(uid, st.st_gid) << path;
        EXPECT_EQ(mode, st.st_mode) << path;
    }

    uid_t uid = 0;
    std::string top, home, logDir, logFile, helper, victim, rootVictim, victimDir;
};

TEST_F(LogSetuidLab, FilesBelongToTheRealUser) {
    freshHome();
    std::string out;
    // The "uid=... euid=0" output proves the set-user-id copy ran with the test user as real uid.
    ASSERT_EQ(0, runHelper("rotate", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("uid=" + std::to_string(uid) + " euid=0")) << out;
    EXPECT_NE(std::string::npos, out.find("path=" + logFile)) << out;
    expectOwnedByUser(home + "/.kyvel_secure", 040755);
    expectOwnedByUser(logDir, 040755);
    expectOwnedByUser(logFile, 0100644);
    expectOwnedByUser(logFile + ".old", 0100644);
    EXPECT_NE(std::string::npos, readFile(logFile + ".old").find("kyvelsvc.info first line"));
    std::string live = readFile(logFile);
    EXPECT_NE(std::string::npos, live.find("kyvelsvc.info second line")) << live;
    EXPECT_EQ(std::string::npos, live.find("first line")) << live;
}

TEST_F(LogSetuidLab, PlantedLinksAreNotFollowed) {
    struct Case {
        const char* what;
        const char* mode;
        std::function<void()> plant;
        // logOpens is true only where the plant sits at the rotation copy. In every other case
        // opening the log must fail, and the lines fall back to standard error.
        bool logOpens;
    };
    Case cases[] = {
        {"link at the log file", "open",
         [&] {
             userDir(home + "/.kyvel_secure");
             userDir(logDir);
             ASSERT_EQ(0, symlink(victim.c_str(), logFile.c_str()));
         },
         false},
        {"dangling link at the log file", "open",
         [&] {
             userDir(home + "/.kyvel_secure");
             userDir(logDir);
             ASSERT_EQ(0, symlink((victimDir + "/made.log").c_str(), logFile.c_str()));
         },
         false},
        {"link at the rotation copy", "rotate",
         [&] {
             userDir(home + "/.kyvel_secure");
             userDir(logDir);
             ASSERT_EQ(0, symlink(victim.c_str(), (logFile + ".old").c_str()));
         },
         true},
        {"link at the top folder", "rotate",
         [&] { ASSERT_EQ(0, symlink(victimDir.c_str(), (home + "/.kyvel_secure").c_str())); }, false},
        {"link at the log folder", "rotate",
         [&] {
             userDir(home + "/.kyvel_secure");
             ASSERT_EQ(0, symlink(victimDir.c_str(), logDir.c_str()));
         },
         false},
        {"hard link to a root file", "rotate",
         [&] {
             userDir(home + "/.kyvel_secure");
             userDir(logDir);
             ASSERT_EQ(0, link(rootVictim.c_str(), logFile.c_str()));
         },
         false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        freshHome();
        c.plant();
        std::string out;
        ASSERT_EQ(0, runHelper(c.mode, &out)) << out;
        EXPECT_NE(std::string::npos, out.find("uid=" + std::to_string(uid) + " euid=0")) << out;
        // The output holds "open=-" exactly when the log did not open, as logOpens predicts.
        EXPECT_EQ(c.logOpens, out.find("open=-") == std::string::npos) << out;
        EXPECT_EQ("VICTIM\n", readFile(victim));
        EXPECT_EQ("ROOT\n", readFile(rootVictim));
        struct stat st;
        ASSERT_EQ(0, stat(rootVictim.c_str(), &st));
        EXPECT_EQ(0u, st.st_uid);
        // An empty victimDir shows no file was made through the dangling link or the linked
        // folders.
        EXPECT_EQ(0, entries(victimDir));
        if (c.logOpens) {
            // Rotation leaves the planted link in place and writes nothing through it, yet the
            // live file is still emptied before the second line.
            EXPECT_TRUE(isLink(logFile + ".old"));
            expectOwnedByUser(logFile, 0100644);
            std::string live = readFile(logFile);
            EXPECT_NE(std::string::npos, live.find("second line")) << live;
            EXPECT_EQ(std::string::npos, live.find("first line")) << live;
        } else {
            // The lines went to standard error instead.
            EXPECT_NE(std::string::npos, out.find("kyvelsvc.info first line")) << out;
        }
    }
    EXPECT_TRUE(exists(victim));
}

}  // namespace
