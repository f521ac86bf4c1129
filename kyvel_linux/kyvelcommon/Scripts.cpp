#include "kyvel_linux/kyvelcommon/KyvelCommon.h"
#include "xplatform/qsxp/QSOpenFile.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "kyvel_linux/kyvelcommon/UserFiles.h"
#include "kyvel_linux/kyvelcommon/CommonClock.h"
#include "xplatform/qsxp/QSLog.h"

#define EV "kyvelcommon"

int s_zr_script_wait_secs = 20;

namespace {

const char kShell[] = "/bin/sh";

// Waits up to ms for the child to end without reaping it, so its pid (and
// group id) stays taken until the caller reaps it.
bool endedWithin(pid_t pid, long long ms) {
    int pfd = (int)syscall(SYS_pidfd_open, pid, 0);
    long long end = commonMonoMs() + ms;
    bool ended = false;
    for (;;) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        int r = waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT);
        if ((r == 0 && info.si_pid == pid) || (r < 0 && errno != EINTR)) {
            ended = true;
            break;
        }
        long long left = end - commonMonoMs();
        if (left <= 0) break;
        if (pfd >= 0) {
            struct pollfd p = {pfd, POLLIN, 0};
            poll(&p, 1, (int)left);
        } else {
            usleep(10000);
        }
    }
    if (pfd >= 0) close(pfd);
    return ended;
}

int reap(pid_t pid) {
    int status = -1;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

bool copyFd(int in, int out) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0;
        if (!QSWriteAll(out, buf, (size_t)n)) return false;
    }
}

}  // namespace

int zr_run_script(const char* path) {
    if (!path) {
        QSLOG(EV, kQSLogError, "Null script path");
        return -1;
    }
    if (!path[0]) {
        QSLOG(EV, kQSLogError, "Script path length <= 0");
        return -1;
    }
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        QSLOG(EV, kQSLogError, "Unable to open script file %s", path);
        return -1;
    }
    fchmod(fd, 0700);
    close(fd);
    // The child reports a failed exec here; a successful one closes it.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        QSLOG(EV, kQSLogError, "Unable to fork : %s", strerror(errno));
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        QSLOG(EV, kQSLogError, "Unable to fork ");
        close(report[0]);
        close(report[1]);
        return -1;
    }
    if (pid == 0) {
        // Its own group, so a time-out ends everything it started.
        setpgid(0, 0);
        char* argv[] = {const_cast<char*>(path), nullptr};
        execv(path, argv);
        if (errno == ENOEXEC) {
            // A script without a "#!" line is the shell's to run, as
            // execvp does; its path is an argument, never shell text.
            char* shArgv[] = {const_cast<char*>(kShell), const_cast<char*>("--"), const_cast<char*>(path), nullptr};
            execv(kShell, shArgv);
        }
        int err = errno;
        ssize_t ignored = write(report[1], &err, sizeof err);
        (void)ignored;
        _exit(127);
    }
    setpgid(pid, pid);
    close(report[1]);
    int execErr = 0;
    ssize_t got;
    while ((got = read(report[0], &execErr, sizeof execErr)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (got == (ssize_t)sizeof execErr) {
        QSLOG(EV, kQSLogError, "Unable to run script %s: %s", path, strerror(execErr));
        reap(pid);
        unlink(path);
        return -1;
    }
    int rc = 0;
    if (endedWithin(pid, (long long)s_zr_script_wait_secs * 1000)) {
        QSLOG(EV, kQSLogInfo, "Child script completed execution %d", reap(pid));
    } else {
        rc = -1;
        QSLOG(EV, kQSLogInfo, "Child script did not completed execution. Killing child");
        if (kill(-pid, SIGHUP) != 0) QSLOG(EV, kQSLogError, "Could not kill child script");
        // Whatever ignored the hang-up goes too; the unreaped leader keeps
        // the group id from being reused meanwhile.
        endedWithin(pid, 2000);
        kill(-pid, SIGKILL);
        reap(pid);
    }
    unlink(path);
    return rc;
}

char* copy_script(const char* script, const char* dir, const char* prefix) {
    if (!script || !dir || !prefix) {
        QSLOG(EV, kQSLogError, "Null parameter");
        return nullptr;
    }
    if (!script[0] || !dir[0] || !prefix[0]) {
        QSLOG(EV, kQSLogError, "param <= 0");
        return nullptr;
    }
    std::string copy = std::string(dir) + prefix;
    QSLOG(EV, kQSLogInfo, "tmp file is %s", copy.c_str());
    char* out = strdup(copy.c_str());
    if (!out) {
        QSLOG(EV, kQSLogError, "strdup failed.");
        return nullptr;
    }
    // Both files with the real user's rights: a set-user-id caller copies
    // nothing the user could not read, into nothing the user could not write.
    int in = svcOpenAsUser(script, O_RDONLY, 0);
    if (in < 0) {
        QSLOG(EV, kQSLogError, "Unable to open file %s", script);
        free(out);
        return nullptr;
    }
    // A new file only: whatever another user left at this name (in a shared
    // folder) is not written into.
    int fd = svcOpenAsUser(out, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
        QSLOG(EV, kQSLogError, "Unable to open file %s", out);
        close(in);
        free(out);
        return nullptr;
    }
    // Checked, not assumed: the copy is the user's own, has no other name
    // and no one else may write to it.
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && fchmod(fd, st.st_mode & 0755) == 0 && fstat(fd, &st) == 0 &&
              st.st_uid == getuid() && st.st_nlink == 1 && (st.st_mode & 022) == 0;
    if (!ok) QSLOG(EV, kQSLogError, "Unable to make file %s private to its owner", out);
    ok = ok && copyFd(in, fd);
    ok = close(fd) == 0 && ok;
    close(in);
    if (!ok) {
        QSLOG(EV, kQSLogError, "Unable to copy to file %s", out);
        svcUnlinkAsUser(out);
        free(out);
        return nullptr;
    }
    return out;
}
