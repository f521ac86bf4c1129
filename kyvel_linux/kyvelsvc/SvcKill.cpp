#include "kyvel_linux/kyvelsvc/SvcKill.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "xplatform/qsxp/QSLog.h"

namespace {

std::string exeOf(const std::string& pid) {
    char buf[PATH_MAX];
    ssize_t n = readlink(("/proc/" + pid + "/exe").c_str(), buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    return std::string(buf, (size_t)n);
}

bool realUid(const std::string& pid, uid_t* uid) {
    FILE* f = fopen(("/proc/" + pid + "/status").c_str(), "re");
    if (!f) return false;
    char line[256];
    bool found = false;
    while (fgets(line, sizeof line, f)) {
        unsigned long r;
        if (sscanf(line, "Uid: %lu", &r) == 1) {
            *uid = (uid_t)r;
            found = true;
            break;
        }
    }
    fclose(f);
    return found;
}

}  // namespace

int svcKillAll(int waitSeconds) {
    std::string self = exeOf("self");
    if (self.empty()) return 0;
    uid_t caller = getuid();
    pid_t me = getpid();
    std::vector<int> fds;
    DIR* d = opendir("/proc");
    if (!d) return 0;
    while (struct dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (!end || *end || pid <= 0 || pid == me) continue;
        // The descriptor first: a reused number afterwards cannot be hit.
        int pfd = (int)syscall(SYS_pidfd_open, (pid_t)pid, 0);
        if (pfd < 0) continue;
        uid_t uid;
        if (exeOf(e->d_name) != self || !realUid(e->d_name, &uid) || (caller != 0 && uid != caller)) {
            close(pfd);
            continue;
        }
        if (syscall(SYS_pidfd_send_signal, pfd, SIGTERM, nullptr, 0) != 0) {
            close(pfd);
            continue;
        }
        QSLOG("kyvelsvc", kQSLogInfo, "sent SIGTERM to %ld", pid);
        fds.push_back(pfd);
    }
    closedir(d);
    int signalled = (int)fds.size();
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    while (!fds.empty()) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left = (long)waitSeconds * 1000 - ((now.tv_sec - t0.tv_sec) * 1000 + (now.tv_nsec - t0.tv_nsec) / 1000000);
        if (left <= 0) break;
        std::vector<struct pollfd> p;
        for (int fd : fds) p.push_back({fd, POLLIN, 0});
        int r = poll(p.data(), p.size(), (int)left);
        if (r < 0 && errno != EINTR) break;
        std::vector<int> still;
        for (const struct pollfd& x : p) {
            if (x.revents) close(x.fd);
            else still.push_back(x.fd);
        }
        fds.swap(still);
    }
    for (int fd : fds) close(fd);
    return signalled;
}
