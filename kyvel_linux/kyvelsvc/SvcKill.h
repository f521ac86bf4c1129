// Option -K: ends the running copies of this program.
#pragma once

// Sends SIGTERM to every other process running this program's file whose
// real user is the caller (root: every one), waits (bounded) until they have
// ended, and answers how many were signalled.
int svcKillAll(int waitSeconds = 15);
