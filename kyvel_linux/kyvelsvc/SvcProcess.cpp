#include "kyvel_linux/kyvelsvc/SvcProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace {

const char kStateRoot[] = "/usr/local/kyvel";
const char kStateDir[] = "/usr/local/kyvel/run";

bool s_hangupIgnored = false;

}  // namespace

void svcCloseFrom(int first) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, (unsigned)first, ~0U, 0) == 0) return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = first; fd < max; fd++) close(fd);
}

void svcSecureStart() {
    // A closed 0-2 would let the next open() become standard output.
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            int n = open("/dev/null", O_RDWR);
            if (n < 0) _exit(1);
            if (n != fd) {
                dup2(n, fd);
                close(n);
            }
        }
    }
    svcCloseFrom(3);

    std::vector<char*> saved;
    for (char** e = environ; e && *e; e++) {
        saved.push_back(strdup(*e));
        // The caller's text leaves the process's own copy (/proc/PID/environ).
        memset(*e, 0, strlen(*e));
    }
    saved.push_back(nullptr);
    g_saved_environ = (char**)calloc(saved.size(), sizeof(char*));
    if (g_saved_environ) memcpy(g_saved_environ, saved.data(), saved.size() * sizeof(char*));
    clearenv();
    setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    std::string home;
    if (svcUserHome(home)) setenv("HOME", home.c_str(), 1);

    // nohup's ignored hang-up is what keeps a tunnel when its terminal
    // closes: it is the one disposition the caller keeps.
    struct sigaction hup;
    s_hangupIgnored =
        sigaction(SIGHUP, nullptr, &hup) == 0 && !(hup.sa_flags & SA_SIGINFO) && hup.sa_handler == SIG_IGN;
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; s++) {
        if (s == SIGKILL || s == SIGSTOP || (s == SIGHUP && s_hangupIgnored)) continue;
        signal(s, SIG_DFL);
    }
    signal(SIGPIPE, SIG_IGN);
    umask(022);
    // A caller's file-size limit must not kill the process half-way through
    // a change of the host: lift it where allowed; past it a write fails
    // (EFBIG) and the change is not made, instead of a SIGXFSZ.
    struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &unlimited);
    signal(SIGXFSZ, SIG_IGN);
}

bool svcHangupIgnored() { return s_hangupIgnored; }

std::string svcStateDir(bool create) {
    // What the set-user-id program makes takes the invoking user's group
    // unless it is given root's.
    if (create && mkdir(kStateRoot, 0755) == 0 && lchown(kStateRoot, 0, 0) != 0) return std::string();
    struct stat rs;
    if (lstat(kStateRoot, &rs) != 0 || !S_ISDIR(rs.st_mode) || rs.st_uid != 0 || (rs.st_mode & 022) != 0)
        return std::string();
    if (create && mkdir(kStateDir, 0700) != 0 && errno != EEXIST) return std::string();
    struct stat st;
    if (lstat(kStateDir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0)
        return std::string();
    // (also a folder an older run left in the user's group)
    if (create && st.st_gid != 0 && lchown(kStateDir, 0, 0) != 0) return std::string();
    return kStateDir;
}
