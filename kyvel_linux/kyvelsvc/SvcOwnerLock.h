// The tunnel owner's lock: one kyvelsvc at a time runs tunnels and changes
// the host. A record lock (fcntl) on "owner.lock" in the state folder: a
// child never inherits it, and another process can ask who holds it without
// taking it.
#pragma once

#include <sys/types.h>

#include <string>

// The process that holds the lock, as far as this process can see it.
struct SvcLockHolder {
    pid_t pid = 0;          // 0: not visible from here
    bool knownUid = false;  // its real user
    uid_t uid = 0;
    std::string user;       // that user's login name ("" when unknown)
};

// Takes the lock in dir: its descriptor, which holds the lock until it is
// closed; -1 when the file cannot be opened or another process holds the
// lock (*holder says which, when it can be told).
int svcTakeOwnerLock(const std::string& dir, SvcLockHolder* holder);

// True when a process holds the lock in dir now (*holder says which). Never
// in a process that holds the lock: closing its own look at the file would
// drop the lock.
bool svcOwnerLockHolder(const std::string& dir, SvcLockHolder* holder);

// "process PID of user NAME" (or what is known of that).
std::string svcHolderText(const SvcLockHolder& h);
