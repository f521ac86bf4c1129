// A process's name, state and parent from /proc/<pid>/stat.
#pragma once

#include <string>

struct QSProcStat {
    std::string name;
    char state = 0;
    int ppid = 0;
};

// False when pid is not positive, the process is gone or its line cannot be read.
bool QSReadProcStat(int pid, QSProcStat* out);
