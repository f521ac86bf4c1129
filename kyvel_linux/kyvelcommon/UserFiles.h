// Files in the real user's folders, from a set-user-id program or from the
// user's own process alike (there the ids already are the user's).
#pragma once

#include <sys/types.h>

#include <string>

// The real user's home from the password database.
bool svcUserHome(std::string& home);

// open() with the real user's rights (setfsuid/setfsgid), never following
// a link in the last component; -1 with errno set.
int svcOpenAsUser(const char* path, int flags, mode_t mode);
// unlink() with the real user's rights.
int svcUnlinkAsUser(const char* path);

// Takes the real user's ids for good (in a child before exec); false when
// any of them did not stick.
bool svcDropToRealUser();
// Sets all three user and group ids to uid and gid and checks that each
// stuck and that root cannot come back (supplementary groups are the
// caller's to set first).
bool svcTakeIds(uid_t uid, gid_t gid);
