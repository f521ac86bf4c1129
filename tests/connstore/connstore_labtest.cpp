// The connection store changed by several of a desktop user's processes at
// once, in the lab's client as a test user: no change undoes another.
// TIMEOUT: 660
#include <grp.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <set>

#include "kyvel_linux/ConnStore/ConnStore.h"
#include "tests/lab/Lab.h"
#include "tests/pki/TestPeers.h"

namespace {

// Each of the two adding workers adds this many connections and the updater sets this many
// preferences, so the store should end with 2 * 200 + 1 = 401 names and "cert199" as base's
// preference.
const int kAdds = 200;

bool BecomeUser(const lab::Lab::User& u) {
    // Supplementary groups and the gid are dropped first because after setuid the process can no
    // longer change them; the final getuid check confirms the switch took effect.
    return setgroups(0, nullptr) == 0 && setgid(u.gid) == 0 && setuid(u.uid) == 0 && getuid() == u.uid;
}

// Two processes add 200 connections each while a third sets one
// connection's preferred certificate 200 times; they start together.
TEST(StoreLab, ChangesFromSeveralProcessesAreAllKept) {
    lab::Lab::Options o;
    o.users = {"alice"};
    lab::Lab l(o);
    LAB_UP_OR_SKIP(l);
    const lab::Lab::User alice = l.user("alice");
    // A nonzero uid makes sure the workers really run as the test user and not as root.
    ASSERT_NE(0u, alice.uid);
    ASSERT_EQ(0, l.runInClient(
                     [&] {
                         if (!BecomeUser(alice)) return 2;
                         // The store lives under HOME, so it must point at alice's own folder.
                         setenv("HOME", alice.home.c_str(), 1);
                         const std::string base = "{\"connName\":\"base\",\"baseUrl\":\"https://base/\"}";
                         // base exists before the workers start, so the updater always has a
                         // connection to change.
                         EXPECT_TRUE(write_connection_to_store("y", base.c_str()));
                         // The gate: each child blocks in read until every write end is closed,
                         // then gets end-of-file (0). A byte read instead means something other
                         // than the close released it, and the child exits with 5.
                         int go[2];
                         if (pipe(go) != 0) return 3;
                         std::vector<pid_t> pids;
                         for (int w = 0; w < 3; w++) {
                             pid_t pid = fork();
                             if (pid < 0) return 4;
                             if (pid == 0) {
                                 // The child's own copy of the write end must be closed, or its
                                 // read would never see end-of-file.
                                 close(go[1]);
                                 char c;
                                 if (read(go[0], &c, 1) != 0) _exit(5);  // released by the close
                                 for (int i = 0; i < kAdds; i++) {
                                     bool ok;
                                     // Workers 0 and 1 add connections with distinct names; worker
                                     // 2 updates the preference.
                                     if (w < 2) {
                                         std::string line = "{\"connName\":\"w" + std::to_string(w) + "-" +
                                                            std::to_string(i) + "\",\"baseUrl\":\"https://w/\"}";
                                         ok = write_connection_to_store("n", line.c_str());
                                     } else {
                                         ok = update_connection_store_with_preferred_cert(
                                             "base", ("cert" + std::to_string(i)).c_str());
                                     }
                                     // Any failed store call ends the child with status 6, which
                                     // the parent reports.
                                     if (!ok) _exit(6);
                                 }
                                 _exit(0);
                             }
                             pids.push_back(pid);
                         }
                         // Closing the last write end releases all three children together, so
                         // their changes overlap.
                         close(go[0]);
                         close(go[1]);
                         for (pid_t pid : pids) {
                             int status = 0;
                             EXPECT_EQ(pid, waitpid(pid, &status, 0));
                             EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
                         }
                         std::vector<json_t*> elems;
                         get_json_elements_for_connections(elems);
                         std::set<std::string> names;
                         for (json_t* e : elems) names.insert(json_string_value(json_object_get(e, "connName")));
                         cleanup_json_elements(elems);
                         EXPECT_EQ(size_t(2 * kAdds + 1), names.size());
                         std::string lost;
                         int lostCount = 0;
                         for (int w = 0; w < 2; w++)
                             for (int i = 0; i < kAdds; i++) {
                                 std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
                                 if (names.count(name)) continue;
                                 // Only the first five lost names are listed; lostCount still
                                 // counts all of them.
                                 if (lostCount++ < 5) lost += " " + name;
                             }
                         EXPECT_EQ(0, lostCount) << "lost, among others:" << lost;
                         char cert[1024] = "";
                         get_default_cert_for_connection("base", cert);
                         // The updater's calls run one after another, so its last value,
                         // "cert199", must be the one that survives.
                         EXPECT_STREQ(("cert" + std::to_string(kAdds - 1)).c_str(), cert);
                         // The lock file is the user's own and private.
                         std::string path = get_connection_store_file_path();
                         std::string lock = path.substr(0, path.rfind('/') + 1) + ".kyvel_Connections.lock";
                         struct stat st;
                         // lstat does not follow a symbolic link, so a link in place of the lock
                         // file fails the S_ISREG check.
                         if (lstat(lock.c_str(), &st) != 0) {
                             ADD_FAILURE() << "no lock file " << lock;
                             return 1;
                         }
                         EXPECT_TRUE(S_ISREG(st.st_mode));
                         EXPECT_EQ(alice.uid, st.st_uid);
                         // Only the permission bits are compared: owner read and write, nothing
                         // for group or others.
                         EXPECT_EQ(0600u, st.st_mode & 07777);
                         return 0;
                     },
                     540));
}

}  // namespace
