/*
 * Reads the first line of /proc/<pid>/stat and takes the name between the first '(' and the last
 * ')', followed by the state letter and the parent id.
 */
#include "xplatform/qsxp/QSProcStat.h"

#include <stdio.h>
#include <string.h>

bool QSReadProcStat(int pid, QSProcStat* out) {
    if (pid <= 0) return false;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    FILE* f = fopen(path, "re");
    if (!f) return false;
    char line[1024];
    bool ok = fgets(line, sizeof(line), f) != nullptr;
    fclose(f);
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const char* open = ok ? strchr(line, '(') : nullptr;
    // The last ')' is used because the name itself may hold parentheses.
    const char* close = ok ? strrchr(line, ')') : nullptr;
    if (!open || !close || close < open) return false;
    char state = 0;
    int ppid = 0;
    if (sscanf(close + 1, " %c %d", &state, &ppid) != 2) return false;
    out->name.assign(open + 1, size_t(close - open - 1));
    out->state = state;
    out->ppid = ppid;
    return true;
}
