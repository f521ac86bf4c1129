// Paths of the external programs the tunnel service runs, in one table so that
// tests can point an entry elsewhere (a missing file, a recording wrapper) and
// see which branch ran. Set only from code; never from the environment.
#pragma once

struct ZrSysPaths {
    const char* ip;                // "/sbin/ip"
    const char* ifconfig;          // "/sbin/ifconfig"
    const char* route;             // "/sbin/route"
    const char* sysctl;            // "/sbin/sysctl"
    const char* ip6tables;         // "/sbin/ip6tables"
    const char* ip6tablesRestore;  // "/sbin/ip6tables-restore"
    const char* rm;                // "/bin/rm"
    const char* pidof;             // "/usr/bin/pidof" (Debian 12 has no /sbin/pidof)
    const char* kyvelsvc;          // "/usr/local/kyvel/kyvelsvc", started by the graphical client
};

// The built-in table.
const ZrSysPaths& ZrDefaultSysPaths();
// The table in force.
const ZrSysPaths& ZrGetSysPaths();
// Replaces the table in force (tests); the strings must outlive their use.
void ZrSetSysPaths(const ZrSysPaths& paths);
// Back to the built-in table.
void ZrResetSysPaths();
