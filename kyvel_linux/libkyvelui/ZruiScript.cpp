/*
 * Runs a user's script as a child process under a deadline and deletes it afterwards.
 * zr_run_script checks that the file opens, forks, makes the file 0700 in the child and execs it
 * by path, while the parent polls with reapBy every 20 ms on the monotonic clock until
 * s_zr_script_wait_secs have passed. A script still running then gets SIGHUP, and SIGKILL if it
 * has not ended 2 s later.
 */
#include "kyvel_linux/libkyvelui/ZruiScript.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "xplatform/qsxp/QSLog.h"

#define SCRIPT_EVENT "kyvelcommon"

int s_zr_script_wait_secs = 20;

namespace {
long long monoMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Waits for pid until deadline; true when it ended (status filled).
bool reapBy(pid_t pid, long long deadline, int* status) {
    for (;;) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid) return true;
        // A waitpid error other than EINTR, such as no such child, counts as ended, so the caller
        // does not wait out the deadline.
        if (r < 0 && errno != EINTR) return true;
        if (monoMs() >= deadline) return false;
        timespec ts = {0, 20 * 1000000L};
        nanosleep(&ts, nullptr);
    }
}
}  // namespace

int zr_run_script(const char* path) {
    if (!path) {
        QSLOG(SCRIPT_EVENT, kQSLogError, "Null script path");
        return -1;
    }
    if (!path[0]) {
        QSLOG(SCRIPT_EVENT, kQSLogError, "Script path length <= 0");
        return -1;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        QSLOG(SCRIPT_EVENT, kQSLogError, "Unable to open script file %s", path);
        return -1;
    }
    close(fd);
    pid_t pid = fork();
    if (pid < 0) {
        QSLOG(SCRIPT_EVENT, kQSLogError, "Unable to fork ");
        return -1;
    }
    if (pid == 0) {
        chmod(path, 0700);
        char* argv[] = {const_cast<char*>(path), nullptr};
        execv(path, argv);
        // A failed execv exits with 127, which the parent reports as -1.
        _exit(127);
    }
    int status = 0;
    int rc;
    if (reapBy(pid, monoMs() + (long long)s_zr_script_wait_secs * 1000, &status)) {
        QSLOG(SCRIPT_EVENT, kQSLogInfo, "Child script completed execution %d", status);
        rc = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
    } else {
        QSLOG(SCRIPT_EVENT, kQSLogInfo, "Child script did not completed execution. Killing child");
        if (kill(pid, SIGHUP) != 0) QSLOG(SCRIPT_EVENT, kQSLogError, "Could not kill child script");
        // No zombie left behind: a script that ignores SIGHUP is killed.
        if (!reapBy(pid, monoMs() + 2000, &status)) {
            kill(pid, SIGKILL);
            // Blocks until the killed child is reaped, retrying on EINTR, so no zombie is left.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        rc = -1;
    }
    // Once started, the script is deleted whether it succeeded, failed or was killed.
    unlink(path);
    return rc;
}
