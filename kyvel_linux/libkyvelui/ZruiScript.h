// The user's connect and disconnect scripts.
#pragma once

// Runs the script (made 0700, started by path, no shell), waits at most
// s_zr_script_wait_secs for it and deletes the file. 0 when it exited with
// status 0; -1 otherwise (a script still running then gets SIGHUP).
int zr_run_script(const char* path);
extern int s_zr_script_wait_secs;
