// The script copy and the certificate hash with the invoking user's rights:
// called from a set-user-id root process (real ids the user's) and from the
// user's own process, in the lab's client with a test user.
// TIMEOUT: 660
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "kyvel_linux/kyvelcommon/KyvelCommon.h"
#include "tests/lab/Lab.h"
#include "tests/lab/TestFiles.h"

using testfiles::exists;
using testfiles::readFile;
using testfiles::writeFile;

namespace {

const char kUser[] = "alice";
const char kScript[] = "#!/bin/sh\necho connected\n";
const char kScriptMd5[] = "6f46a6507c99138df2e15c59f82c39ad";

// Root's files the user may not read or write into.
bool makeRootFiles() {
    return writeFile("/tmp/root-only", "secret\n", 0600) && mkdir("/tmp/root-dir", 0755) == 0;
}

bool makeUserFiles(const lab::Lab::User& u) {
    std::string s = u.home + "/connect.sh";
    return writeFile(s, kScript, 0600) && chown(s.c_str(), u.uid, u.gid) == 0;
}

// The set-user-id program's ids: real the user's, effective and saved root.
bool becomeSetUidCaller(const lab::Lab::User& u) {
    return setresgid(u.gid, u.gid, u.gid) == 0 && setresuid(u.uid, 0, 0) == 0 && geteuid() == 0;
}

bool becomeUser(const lab::Lab::User& u) {
    return setresgid(u.gid, u.gid, u.gid) == 0 && setresuid(u.uid, u.uid, u.uid) == 0;
}

// What either caller may and may not do; `tag` names the copies apart.
void checkRights(const lab::Lab::User& u, const std::string& tag) {
    std::string home = u.home + "/";
    std::string script = home + "connect.sh";
    struct Case {
        const char* name;
        std::string script;
        std::string dir;
        bool ok;
    };
    const Case cases[] = {
        {"own script into the home", script, home, true},
        {"root's file", "/tmp/root-only", home, false},
        {"into root's folder", script, "/tmp/root-dir/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(tag + ": " + c.name);
        std::string name = "copy-" + tag;
        char* copy = copy_script(c.script.c_str(), c.dir.c_str(), name.c_str());
        EXPECT_EQ(c.ok, copy != nullptr);
        if (c.ok && copy) {
            struct stat st;
            ASSERT_EQ(0, lstat(copy, &st));
            EXPECT_EQ(u.uid, st.st_uid);
            EXPECT_EQ(u.gid, st.st_gid);
            EXPECT_EQ(kScript, readFile(copy));
            unlink(copy);
        }
        free(copy);
        EXPECT_FALSE(exists(c.dir + name)) << "nothing left behind";
    }
    char* hash = computeCertHash(script.c_str());
    ASSERT_NE(nullptr, hash);
    EXPECT_STREQ(kScriptMd5, hash);
    free(hash);
    EXPECT_EQ(nullptr, computeCertHash("/tmp/root-only"));
}

// A copy into a shared sticky folder (as /tmp is) is a new file of the user's
// own: a file another user made at that name beforehand receives nothing,
// whether the copy is made by the set-user-id program or by the user; the
// copy runs as a script even without a "#!" line.
TEST(UserFiles, CopyIntoASharedFolderIsANewFileOfTheUsers) {
    lab::Lab::Options o;
    o.users = {kUser, "bob"};
    lab::Lab l(o);
    LAB_UP_OR_SKIP(l);
    const lab::Lab::User u = l.user(kUser), bob = l.user("bob");
    ASSERT_NE(0u, u.uid);
    ASSERT_NE(0u, bob.uid);
    const std::string shared = "/tmp/shared/", planted = shared + "kyvel-connect";
    const std::string script = u.home + "/connect", mark = u.home + "/ran";
    const std::string body = "echo \"$0\" > " + mark + "\n";
    ASSERT_EQ(0, l.runInClient([&] {
        return mkdir("/tmp/shared", 0777) == 0 && chmod("/tmp/shared", 01777) == 0 && writeFile(script, body, 0700) &&
                       chown(script.c_str(), u.uid, u.gid) == 0
                   ? 0
                   : 1;
    }));
    ASSERT_EQ(0, l.runInClient([&] {
        if (!becomeUser(bob)) return 2;
        return writeFile(planted, "", 0666) ? 0 : 1;
    }));
    for (bool setUid : {true, false}) {
        SCOPED_TRACE(setUid ? "set-user-id" : "user");
        EXPECT_EQ(0, l.runInClient([&] {
            if (!(setUid ? becomeSetUidCaller(u) : becomeUser(u))) return 2;
            umask(0);
            char* copy = copy_script(script.c_str(), shared.c_str(), "kyvel-connect");
            EXPECT_EQ(nullptr, copy);
            free(copy);
            struct stat st;
            EXPECT_EQ(0, lstat(planted.c_str(), &st));
            EXPECT_EQ(bob.uid, st.st_uid);
            EXPECT_EQ(0666u, st.st_mode & 07777);
            EXPECT_EQ("", readFile(planted)) << "the other user's file received the script";

            std::string name = std::string("kyvel-connect-") + (setUid ? "s" : "u");
            copy = copy_script(script.c_str(), shared.c_str(), name.c_str());
            EXPECT_NE(nullptr, copy);
            if (!copy) return 1;
            EXPECT_EQ(0, lstat(copy, &st));
            EXPECT_EQ(u.uid, st.st_uid);
            EXPECT_EQ(1u, st.st_nlink);
            EXPECT_EQ(0644u, st.st_mode & 07777);
            EXPECT_EQ(body, readFile(copy));
            if (!setUid) {
                unlink(mark.c_str());
                EXPECT_EQ(0, zr_run_script(copy));
                EXPECT_EQ(std::string(copy) + "\n", readFile(mark));
            }
            unlink(copy);
            free(copy);
            return 0;
        }));
    }
}

TEST(UserFiles, CopyAndHashWithTheInvokingUsersRights) {
    lab::Lab::Options o;
    o.users = {kUser};
    lab::Lab l(o);
    LAB_UP_OR_SKIP(l);
    lab::Lab::User u = l.user(kUser);
    ASSERT_NE(0u, u.uid);
    ASSERT_EQ(0, l.runInClient([&] { return makeRootFiles() && makeUserFiles(u) ? 0 : 1; }));
    EXPECT_EQ(0, l.runInClient([&] {
        if (!becomeSetUidCaller(u)) return 2;
        checkRights(u, "setuid");
        return 0;
    }));
    EXPECT_EQ(0, l.runInClient([&] {
        if (!becomeUser(u)) return 2;
        checkRights(u, "user");
        return 0;
    }));
}

}  // namespace
