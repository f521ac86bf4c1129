// The set-user-id program's start: a clean process whatever the caller left
// behind, and the real user's rights for files in the user's folders.
#pragma once

#include <sys/types.h>

#include <string>

// The caller's environment, saved before it is cleared (NULL-terminated);
// only for a child that runs with the real user's rights.
extern char** g_saved_environ;

// Reopens closed 0-2 on /dev/null, closes every other descriptor, saves and
// clears the environment, resets the signal mask and actions, umask 022,
// file-size limit lifted, SIGPIPE ignored. Call first thing in main.
void svcSecureStart();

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

// A monotonic clock in milliseconds.
long long svcMonoMs();

// The root-only folder for the tunnel owner's lock and the route journal
// (made 0700 when missing); empty when it cannot be made safe.
std::string svcStateDir();
