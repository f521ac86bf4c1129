// Opens the process log the way a set-user-id program does and writes a few
// lines; run by the log lab test as an unprivileged real user with effective
// uid 0. Prints what it saw on standard output.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "tests/qsxp/LogSecond.h"
#include "xplatform/qsxp/QSLog.h"

// A set-user-id process may not be traced, which the leak checker needs.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
    bool rotate = argc > 1 && strcmp(argv[1], "rotate") == 0;
    printf("uid=%d euid=%d\n", (int)getuid(), (int)geteuid());
    QSLogRef log = QSLogCreate("v", "p", "kyvelsvc");
    QSLogSetLogDir(log, ".kyvel_secure/kyvel/");
    QSLogSetLevel(log, 30);
    int fd = QSLogOpenWithFileName(log, nullptr);
    printf("open=%d path=%s\n", fd, QSLogGetPath(log) ? QSLogGetPath(log) : "");
    QSLogWriteFormat(log, "kyvelsvc", 30, __FILE__, __LINE__, "first line");
    if (rotate) {
        QSLogSetMaxSize(log, 10);
        waitNextLogSecond();
        QSLogWriteFormat(log, "kyvelsvc", 30, __FILE__, __LINE__, "second line");
    }
    fflush(stdout);
    QSLogDeallocate(log);
    return 0;
}
