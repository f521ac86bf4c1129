// Option -K: ends the running copies of this program.
#pragma once

// Long enough for a copy in wrapper mode to sign out (its gateway client
// waits up to 30 s a step) and then give its sessions their 10 s.
const int kSvcKillWaitSeconds = 60;

struct SvcKillResult {
    int signalled = 0;
    int left = 0;  // found but not signalled, or not ended in time
};

// Sends SIGTERM to every other process running this program's file (program:
// another file, for tests) whose real user is the caller (root: every one),
// also when the file was replaced since it started, and waits (bounded)
// until they have ended. Without pidfds (usePidfd false, or a kernel
// without them) each process is checked again just before a plain kill().
SvcKillResult svcKillAll(int waitSeconds = kSvcKillWaitSeconds, bool usePidfd = true,
                         const char* program = nullptr);
