/*
 * Stops the other running copies of this program: svcKillAll walks /proc and opens each numbered
 * folder, plus a pidfd where allowed, before any check. It sends SIGTERM only to processes whose
 * program file and real user match, then waits until each has ended or the deadline passes. The
 * folder descriptor and the pidfd stay bound to the process first seen, so a later check or signal
 * cannot reach a new process that reused its number. release closes both once a target is dropped
 * or done.
 */
#include "kyvel_linux/kyvelsvc/SvcKill.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kyvel_linux/kyvelcommon/CommonClock.h"
#include "kyvel_linux/kyvelsvc/SvcProcess.h"
#include "xplatform/qsxp/QSLog.h"

namespace {

const char kDeleted[] = " (deleted)";

// The program file's path; a file replaced or removed since the process
// started reads "<path> (deleted)".
std::string exeAt(int dirfd) {
    char buf[PATH_MAX];
    // readlinkat writes no terminating NUL, so the string is built from the returned length n. An
    // unreadable link, such as another user's process, gives an empty path, which fails the match
    // in ours.
    ssize_t n = readlinkat(dirfd, "exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    std::string exe(buf, (size_t)n);
    // k leaves out the array's NUL; the strict > keeps a path that is nothing but the suffix as it
    // is.
    size_t k = sizeof kDeleted - 1;
    if (exe.size() > k && exe.compare(exe.size() - k, k, kDeleted) == 0) exe.resize(exe.size() - k);
    return exe;
}

std::string readAt(int dirfd, const char* name) {
    int fd = openat(dirfd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    char buf[4096];
    // Only what one read returns is kept; an error or an empty file gives an empty string.
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

bool realUidAt(int dirfd, uid_t* uid) {
    std::string s = readAt(dirfd, "status");
    // The +5 skips "\nUid:" and strtoul skips the tab, so the first number is taken, the real uid
    // of the line's four ids.
    size_t at = s.find("\nUid:");
    if (at == std::string::npos) return false;
    *uid = (uid_t)strtoul(s.c_str() + at + 5, nullptr, 10);
    return true;
}

// Still the process that was found: /proc/<pid> opened before stays bound to
// it (reads fail once it is reaped), and a zombie has ended too.
bool runningAt(int dirfd) {
    std::string s = readAt(dirfd, "stat");
    // The command name in parentheses may itself hold ')' or spaces, so the last ')' is used and
    // the state letter sits two places after it: "123 (a) b) S 1" gives 'S'.
    size_t close = s.rfind(')');
    if (close == std::string::npos || close + 2 >= s.size()) return false;
    char state = s[close + 2];
    return state != 'Z' && state != 'X';
}

struct Target {
    long pid;
    int dirfd;
    int pidfd;  // -1: watched through dirfd
};

// program is compared with the path after the deleted suffix is stripped; a caller of uid 0
// matches any real user, others only their own.
bool ours(const Target& t, const std::string& program, uid_t caller) {
    uid_t uid;
    return exeAt(t.dirfd) == program && realUidAt(t.dirfd, &uid) && (caller == 0 || uid == caller);
}

bool ended(const Target& t) {
    if (t.pidfd < 0) return !runningAt(t.dirfd);
    struct pollfd p = {t.pidfd, POLLIN, 0};
    // A pidfd turns readable once its process has ended; timeout 0 makes this a check, not a wait.
    return poll(&p, 1, 0) > 0;
}

void release(const Target& t) {
    close(t.dirfd);
    if (t.pidfd >= 0) close(t.pidfd);
}

}  // namespace

SvcKillResult svcKillAll(int waitSeconds, bool usePidfd, const char* program) {
    SvcKillResult res;
    int selfDir = open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The program argument wins over /proc/self/exe; when neither gives a path, nothing is looked
    // at and the run reports one left.
    std::string self = program ? std::string(program) : selfDir >= 0 ? exeAt(selfDir) : std::string();
    if (selfDir >= 0) close(selfDir);
    if (self.empty()) {
        fprintf(stderr, "kyvelsvc: cannot read the program's own path\n");
        res.left = 1;
        return res;
    }
    // getuid is the real user, so a set-user-id start stops only the invoking user's copies unless
    // that user is root.
    uid_t caller = getuid();
    pid_t me = getpid();
    std::vector<Target> targets;
    DIR* d = opendir("/proc");
    if (!d) {
        fprintf(stderr, "kyvelsvc: cannot read /proc\n");
        res.left = 1;
        return res;
    }
    while (struct dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        // Only all-digit names are processes; the own pid is skipped so the caller never signals
        // itself.
        if (!end || *end || pid <= 0 || pid == me) continue;
        Target t = {pid, openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC), -1};
        if (t.dirfd < 0) continue;
        // A descriptor of the process first: a number reused later is not hit.
        int pidfdErr = 0;
        // A pidfd_open failure other than ESRCH, such as a kernel without it, leaves pidfd -1 and
        // falls back to /proc checks; ESRCH means the process is already gone.
        if (usePidfd && (t.pidfd = (int)syscall(SYS_pidfd_open, (pid_t)pid, 0)) < 0) pidfdErr = errno;
        if (pidfdErr == ESRCH || !ours(t, self, caller)) {
            release(t);
            continue;
        }
        int rc;
        if (t.pidfd >= 0) {
            // The signal reaches only the process the pidfd was opened on, so the check above
            // still holds for it.
            rc = (int)syscall(SYS_pidfd_send_signal, t.pidfd, SIGTERM, nullptr, 0);
        } else {
            // Checked again right before the signal; a process ended and
            // reaped meanwhile leaves its /proc folder unreadable.
            if (!runningAt(t.dirfd) || !ours(t, self, caller)) {
                release(t);
                continue;
            }
            rc = kill((pid_t)pid, SIGTERM);
        }
        if (rc != 0) {
            QSLOG("kyvelsvc", kQSLogError, "cannot signal %ld: error %d", pid, errno);
            fprintf(stderr, "kyvelsvc: cannot stop process %ld: %s\n", pid, strerror(errno));
            res.left++;
            release(t);
            continue;
        }
        QSLOG("kyvelsvc", kQSLogInfo, "sent SIGTERM to %ld", pid);
        targets.push_back(t);
    }
    closedir(d);
    res.signalled = (int)targets.size();
    long long stopBy = commonMonoMs() + (long long)waitSeconds * 1000;
    while (!targets.empty()) {
        // Ended targets move to the tail and are closed and erased; the deadline is tested after
        // this, so one last check is made even when the time is up.
        auto done = std::partition(targets.begin(), targets.end(), [](const Target& t) { return !ended(t); });
        std::for_each(done, targets.end(), release);
        targets.erase(done, targets.end());
        long long left = stopBy - commonMonoMs();
        if (targets.empty() || left <= 0) break;
        // pidfds wake the wait; a process watched through /proc is looked at again.
        std::vector<struct pollfd> p;
        bool plain = false;
        for (const Target& t : targets) {
            if (t.pidfd >= 0) p.push_back({t.pidfd, POLLIN, 0});
            else plain = true;
        }
        // Any /proc-watched target caps a wait at 50 ms so it is looked at again; with only
        // pidfds, poll waits for an end or the deadline. With 3000 ms left and one plain target,
        // ms is 50.
        int ms = (int)std::min<long long>(left, plain ? 50 : left);
        if (p.empty()) usleep((useconds_t)ms * 1000);
        else poll(p.data(), p.size(), ms);
    }
    for (const Target& t : targets) {
        QSLOG("kyvelsvc", kQSLogError, "process %ld did not end in time", t.pid);
        release(t);
    }
    res.left += (int)targets.size();
    return res;
}
