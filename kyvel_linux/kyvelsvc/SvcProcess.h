// The set-user-id program's start: a clean process whatever the caller left
// behind, and the real user's rights for files in the user's folders.
#pragma once

#include <sys/types.h>

#include <string>

#include "kyvel_linux/kyvelcommon/UserFiles.h"

// The caller's environment, saved before it is cleared (NULL-terminated);
// only for a child that runs with the real user's rights.
extern char** g_saved_environ;

// Reopens closed 0-2 on /dev/null, closes every other descriptor, saves and
// clears the environment, resets the signal mask and actions, umask 022,
// file-size limit lifted, SIGPIPE ignored. A hang-up the caller ignored
// (nohup) stays ignored. Call first thing in main.
void svcSecureStart();

// Closes every descriptor from first on (also in a child after fork).
void svcCloseFrom(int first);

// True when SIGHUP was ignored as the program started (svcSecureStart).
bool svcHangupIgnored();

// The root-only folder for the tunnel owner's lock and the route journal
// (made 0700 when missing, unless !create); empty when it cannot be made
// safe (or, without create, is not there as it should be).
std::string svcStateDir(bool create = true);
