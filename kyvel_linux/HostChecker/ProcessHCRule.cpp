#include "kyvel_linux/HostChecker/ProcessHCRule.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <functional>

#include "kyvel_linux/HostChecker/HCExchangeLimits.h"
#include "kyvel_linux/HostChecker/HCFileAccess.h"
#include "xplatform/qsxp/QSLog.h"

#define EV "kyvelsvc"
#define EV_KILL "zrsvc"

namespace {

// The first up to cap-1 bytes of a small file in the process folder pdir, or -1.
ssize_t file2Str(int pdir, const std::string& dir, const char* name, char* buf, size_t cap) {
    int fd = openat(pdir, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        QSLOG(EV, kQSLogDebug, "Could not open %s/%s", dir.c_str(), name);
        return -1;
    }
    ssize_t n;
    do n = read(fd, buf, cap - 1);
    while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) {
        QSLOG(EV, kQSLogDebug, "Could not read %s/%s", dir.c_str(), name);
        return -1;
    }
    buf[n] = '\0';
    return n;
}

bool isPidName(const char* s, bool allowZero) {
    if (!(s[0] >= (allowZero ? '0' : '1') && s[0] <= '9')) return false;
    for (const char* p = s; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return strlen(s) <= 10;
}

bool realUserInGroup(gid_t gid) {
    if (gid == getgid()) return true;
    int n = getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? size_t(n) : 0);
    n = groups.empty() ? 0 : getgroups(int(groups.size()), groups.data());
    return n > 0 && std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

// The kernel's check of a file's own owner, group and mode for the real
// user: the owner's bits for its owner, else the group's for its group, else
// the others'. A file with an access ACL is left unread rather than judged
// by half its rights.
bool realUserMayReadByMode(int fd, const struct stat& st) {
    if (fgetxattr(fd, "system.posix_acl_access", nullptr, 0) >= 0) return false;
    if (st.st_uid == getuid()) return (st.st_mode & S_IRUSR) != 0;
    if (realUserInGroup(st.st_gid)) return (st.st_mode & S_IRGRP) != 0;
    return (st.st_mode & S_IROTH) != 0;
}

// True when the real user may read the executable held in fd and st: its
// path opens, with the user's rights, to that same file; or, once the file
// was replaced and no name is left of it, its own rights let her read it.
bool userMayRead(int pdir, int fd, const struct stat& st) {
    char path[4096];
    ssize_t n = readlinkat(pdir, "exe", path, sizeof path - 1);
    if (n <= 0) return false;
    path[n] = '\0';
    struct stat us;
    int ufd = hc::openRegularAsRealUser(path, &us);
    if (ufd >= 0) {
        close(ufd);
        if (us.st_dev == st.st_dev && us.st_ino == st.st_ino) return true;
    }
    static const char kDeleted[] = " (deleted)";
    const size_t k = sizeof kDeleted - 1;
    bool deleted = size_t(n) > k && memcmp(path + n - k, kDeleted, k) == 0 && st.st_nlink == 0;
    return deleted && realUserMayReadByMode(fd, st);
}

// pdir: the process's folder under /proc.
bool exeDigest(int pdir, std::string* md5, std::string* sha) {
    struct stat st;
    // The kernel's own copy of the executable, also when its file was replaced.
    int fd = hc::openRegularAt(pdir, "exe", &st);
    if (fd < 0) return false;
    // A set-user-id program tells its user no checksum of a file the user may not read.
    if (hc::elevated() && !userMayRead(pdir, fd, st)) {
        QSLOG(EV, kQSLogError, "No checksum of an executable the user may not read");
        close(fd);
        return false;
    }
    bool ok = hc::digestFd(fd, md5, sha);
    close(fd);
    return ok;
}

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    return int(syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

int (*g_pidfdOpen)(pid_t) = &pidfdOpen;
void (*g_scanHook)(pid_t) = nullptr;

long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return long(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The pidfd's exit notice within ms, and never past the exchange's deadline:
// the process and all its threads are gone or a zombie. A pid looked up
// again may name another process by then.
bool waitExit(int pidfd, long ms) {
    const long end = nowMs() + ms;
    for (;;) {
        struct pollfd p = {pidfd, POLLIN, 0};
        long left = end - nowMs(), deadline = HCExchangeLimits::msLeft();
        if (deadline < left) left = deadline;
        int n = poll(&p, 1, int(left > 0 ? left : 0));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
        if (n == 0 && (nowMs() >= end || !HCExchangeLimits::ok())) return false;
    }
}

int pidfdSignal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
    return int(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// A visit of one process folder (pdir) whose name matched; false stops the list.
typedef std::function<bool(pid_t pid, int pdir)> Visit;

// The name of the process folder pdir matches pattern.
bool nameMatches(int pdir, const std::string& pattern) {
    char buf[1024];
    int fd = openat(pdir, "stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n;
    do n = read(fd, buf, sizeof buf - 1);
    while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    std::string name;
    return ProcessHCRule::parseStat(buf, name) && fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

// Lists /proc with this process's own rights.
void listHere(const std::string& pattern, const Visit& visit) {
    DIR* d = opendir("/proc");
    if (!d) {
        QSLOG(EV, kQSLogError, "Could not open /proc directory \n");
        return;
    }
    while (struct dirent* e = HCExchangeLimits::ok() ? readdir(d) : nullptr) {
        if (!isPidName(e->d_name, false)) continue;
        // Name and executable through one folder descriptor: once the pid is
        // reused, the folder shows nothing, never the new process.
        int pdir = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (pdir < 0) continue;
        bool go = !nameMatches(pdir, pattern) || visit(pid_t(atol(e->d_name)), pdir);
        close(pdir);
        if (!go) break;
    }
    closedir(d);
}

// One message: a pid and its folder's descriptor; a pid of 0 without one ends the list.
struct FolderMessage {
    int32_t pid = 0;
    struct iovec iov;
    struct msghdr m;
    alignas(struct cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
    // withFd: room for the descriptor.
    explicit FolderMessage(bool withFd) {
        iov = {&pid, sizeof pid};
        memset(&m, 0, sizeof m);
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        memset(ctl, 0, sizeof ctl);
        if (withFd) {
            m.msg_control = ctl;
            m.msg_controllen = sizeof ctl;
        }
    }
};

bool sendFolder(int sock, pid_t pid, int pdir) {
    FolderMessage fm(pdir >= 0);
    fm.pid = int32_t(pid);
    struct msghdr& m = fm.m;
    if (pdir >= 0) {
        struct cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &pdir, sizeof(int));
    }
    ssize_t n;
    do n = sendmsg(sock, &m, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == ssize_t(sizeof fm.pid);
}

// 1 with a folder in *pdir, 0 at the end of the list, -1 when the child
// ended or the exchange is past its deadline.
int receiveFolder(int sock, pid_t* pid, int* pdir) {
    *pdir = -1;
    for (;;) {
        long ms = HCExchangeLimits::msLeft();
        struct pollfd p = {sock, POLLIN, 0};
        int r = poll(&p, 1, ms > 0x7fffffffL ? 0x7fffffff : int(ms));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) {
            if (!HCExchangeLimits::ok()) return -1;
            continue;
        }
        break;
    }
    FolderMessage fm(true);
    struct msghdr& m = fm.m;
    const int32_t& v = fm.pid;
    ssize_t n;
    do n = recvmsg(sock, &m, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    struct cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&m) : nullptr;
    if (c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
        memcpy(pdir, CMSG_DATA(c), sizeof(int));
    if (n != ssize_t(sizeof v) || (m.msg_flags & (MSG_CTRUNC | MSG_TRUNC))) {
        if (*pdir >= 0) close(*pdir);
        *pdir = -1;
        return -1;
    }
    *pid = pid_t(v);
    if (v == 0) {
        if (*pdir >= 0) close(*pdir);
        *pdir = -1;
        return 0;
    }
    return *pdir >= 0 ? 1 : -1;
}

// Lists /proc as the real user sees it. The listing and the names come from
// a child with the real user's ids: hidepid judges the caller's rights, and
// root passes it by its capabilities even with its file-system ids changed.
// The child hands over each matching folder's descriptor, through which the
// caller reads the executable with its own rights. False when the list could
// not be read to its end.
bool listAsRealUser(const std::string& pattern, const Visit& visit) {
    int sock = -1;
    pid_t child = hc::forkAsRealUser(SOCK_SEQPACKET, &sock);
    if (child < 0) return false;
    if (child == 0) {
        bool sent = true;
        listHere(pattern, [&](pid_t pid, int pdir) { return sent = sendFolder(sock, pid, pdir); });
        _exit(sent && sendFolder(sock, 0, -1) ? 0 : 1);
    }
    bool complete = false;
    for (;;) {
        pid_t pid = 0;
        int pdir = -1;
        int r = receiveFolder(sock, &pid, &pdir);
        if (r <= 0) {
            complete = r == 0;
            break;
        }
        bool go = visit(pid, pdir);
        close(pdir);
        if (!go) {
            complete = true;
            break;
        }
    }
    close(sock);
    // Not waited for any longer: stopped early, or past the deadline.
    kill(child, SIGKILL);
    hc::waitChild(child);
    if (!complete && HCExchangeLimits::ok())
        QSLOG(EV, kQSLogError, "Process list with the user's rights could not be read");
    return complete;
}

}  // namespace

ProcessHCRule::ProcessHCRule(strHash& props, int ruleNum) {
    std::string n = std::to_string(ruleNum);
    const std::string* v = ruleProperty(props, "process" + n, "Process name missing in rule properties");
    if (!v) return;
    m_processStr = *v;
    if (!(v = ruleProperty(props, "cksum" + n, "Process MD5 checksum missing in rule properties"))) return;
    split(lowercase(*v), ',', m_cksumList);
    if ((v = ruleProperty(props, "sha256cksum", "Process SHA256 checksum missing in rule properties")))
        split(lowercase(*v), ',', m_sha256cksumList);
    if (!(v = ruleProperty(props, "flag" + n, "flag value missing in rule properties"))) return;
    m_flag = ruleNumber(*v) != 0;
    m_complete = true;
}

bool ProcessHCRule::parseStat(const char* text, std::string& name) {
    const char* open = strchr(text, '(');
    const char* close = strrchr(text, ')');
    if (!open || !close || close < open) return false;
    name.assign(open + 1, size_t(close - open - 1));
    return true;
}

void ProcessHCRule::setPidfdOpen(int (*fn)(pid_t)) { g_pidfdOpen = fn ? fn : &pidfdOpen; }

void ProcessHCRule::setScanHook(void (*hook)(pid_t)) { g_scanHook = hook; }

_eProcessRuleEvalResults ProcessHCRule::findProcess(int procDir) {
    struct stat st;
    if (procDir < 0 || fstatat(procDir, "exe", &st, 0) != 0) return eProcessNotFound;
    if (m_cksumList.empty() && m_sha256cksumList.empty()) return eProcessFound;
    std::string md5, sha;
    _eProcessRuleEvalResults r = eProcessFound;
    if (!exeDigest(procDir, m_cksumList.empty() ? nullptr : &md5, m_sha256cksumList.empty() ? nullptr : &sha)) {
        QSLOG(EV, kQSLogError, m_cksumList.empty() ? "Unable to calculate SHA256 checksum"
                                                    : "Unable to calculate MD5 checksum");
        r = eProcessFoundBadCksum;
    } else if (!m_cksumList.empty() && std::find(m_cksumList.begin(), m_cksumList.end(), md5) == m_cksumList.end()) {
        r = eProcessFoundBadCksum;
    } else if (!m_sha256cksumList.empty() &&
               std::find(m_sha256cksumList.begin(), m_sha256cksumList.end(), sha) == m_sha256cksumList.end()) {
        r = eProcessFoundBadCksum;
    }
    QSLOG(EV, kQSLogInfo, "File Check Sum Match : %d", int(r));
    return r;
}

_eProcessRuleEvalResults ProcessHCRule::readProc(bool* listed) {
    _eProcessRuleEvalResults result = eProcessNotFound;
    Visit visit = [&](pid_t pid, int pdir) {
        QSLOG(EV, kQSLogInfo, " ProcessName matched m_processStr ");
        if (g_scanHook) g_scanHook(pid);
        char link[4096];
        if (readlinkat(pdir, "exe", link, sizeof link - 1) < 0)
            QSLOG(EV, kQSLogInfo, "Could not read the executable path.Skipping");
        else
            result = findProcess(pdir);
        return result != eProcessFound;
    };
    // A set-user-id program tells of the processes its user can see, no others.
    *listed = true;
    if (hc::elevated()) *listed = listAsRealUser(m_processStr, visit);
    else listHere(m_processStr, visit);
    QSLOG(EV, kQSLogInfo, "Process Rule Returns %d", int(result));
    return result;
}

bool ProcessHCRule::evaluateRule(std::string& error) {
    QSLOG(EV, kQSLogDebug, "Evaluating Process Rule");
    const char* msg = nullptr;
    if (!m_complete) {
        msg = kIncompleteRule;
    } else {
        bool listed = false;
        _eProcessRuleEvalResults r = readProc(&listed);
        if (!listed) msg = "Process rule could not be evaluated with the user's rights";
        else if (m_flag == REQUIRE_EXISTENCE) {
            if (r == eProcessFoundBadCksum) msg = "Process checksum does not match an expected checksum";
            else if (r == eProcessNotFound) msg = "Required process not found";
        } else if (r == eProcessFound) {
            msg = "Found restricted process";
        }
    }
    if (!msg) return true;
    error = msg;
    QSLOG(EV, kQSLogInfo, "Host checking failed, %s", msg);
    return false;
}

namespace {

// The whole name of "Name:" in the status file of the process folder pdir.
bool nameMatchesAt(int pdir, const std::string& name) {
    char buf[1024];
    int fd = openat(pdir, "status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        QSLOG(EV, kQSLogError, "Could not open status file, errno: %d", errno);
        return false;
    }
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) {
        QSLOG(EV, kQSLogError, "Coult not read status file");
        return false;
    }
    buf[n] = '\0';
    // "Name:\t<name>\n": the whole name, blanks included.
    if (strncmp(buf, "Name:", 5) != 0) return false;
    const char* s = buf + 5;
    while (*s == '\t' || *s == ' ') ++s;
    const char* end = strchr(s, '\n');
    std::string procName(s, end ? size_t(end - s) : strlen(s));
    if (name.size() > 15 || procName != name) return false;
    QSLOG(EV, kQSLogInfo, "Found matching process");
    return true;
}

// *unknown (optional): no checksum could be taken, so the process may be the one meant.
bool md5MatchesAt(int pdir, procMap& md5s, bool* unknown = nullptr) {
    if (md5s.empty()) {
        QSLOG(EV_KILL, kQSLogInfo, "MD5 list is not supplied as part of process remediation data");
        return true;
    }
    std::string md5;
    if (!exeDigest(pdir, &md5, nullptr)) {
        QSLOG(EV, kQSLogError, "Failed to calculate check sum ");
        if (unknown) *unknown = true;
        return false;
    }
    if (md5s.count(md5)) {
        QSLOG(EV, kQSLogInfo, "Process Matching ");
        return true;
    }
    QSLOG(EV, kQSLogInfo, "Process not matching");
    return false;
}

// 0 when this process may signal the process of folder pdir (or it is
// gone); otherwise why not, also when no pidfd ties the answer to that process.
int whyNotEnded(pid_t pid, int pdir) {
    int pidfd = g_pidfdOpen(pid);
    int saved = errno;
    if (pidfd < 0) return saved == ESRCH ? 0 : saved;
    char buf[1024];
    // Alive after the pidfd is taken: the pidfd holds the process the folder shows.
    bool alive = file2Str(pdir, "/proc/" + std::to_string(pid), "stat", buf, sizeof buf) >= 0;
    int why = alive && pidfdSignal(pidfd, 0) != 0 && errno != ESRCH ? errno : 0;
    close(pidfd);
    return why;
}

int openProcDir(const struct dirent* entry) {
    return open((std::string("/proc/") + entry->d_name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

bool ProcessHCRule::isProcessMatch(const struct dirent* entry, const std::string& name) {
    int pdir = openProcDir(entry);
    if (pdir < 0) {
        QSLOG(EV, kQSLogError, "Could not open status file, errno: %d", errno);
        return false;
    }
    bool r = nameMatchesAt(pdir, name);
    close(pdir);
    return r;
}

bool ProcessHCRule::isMD5Matching(const struct dirent* entry, procMap& md5s) {
    if (md5s.empty()) return md5MatchesAt(-1, md5s);
    int pdir = openProcDir(entry);
    if (pdir < 0) {
        QSLOG(EV, kQSLogError, "Failed to calculate check sum ");
        return false;
    }
    bool r = md5MatchesAt(pdir, md5s);
    close(pdir);
    return r;
}

bool ProcessHCRule::findPidByName(const std::string& name, procMap& md5s) {
    DIR* d = opendir("/proc");
    if (!d) {
        QSLOG(EV, kQSLogError, "Could not access process list");
        return false;
    }
    const pid_t self = getpid(), parent = getppid();
    bool result = true;
    char buf[1024];
    while (struct dirent* e = HCExchangeLimits::ok() ? readdir(d) : nullptr) {
        if (!isPidName(e->d_name, true)) continue;
        pid_t pid = pid_t(strtol(e->d_name, nullptr, 10));
        if (pid <= 0 || pid == self || pid == parent) continue;
        // Name and executable through one folder descriptor, which shows
        // nothing once the pid is reused.
        int pdir = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (pdir < 0) continue;
        bool unknown = false;
        if (!nameMatchesAt(pdir, name) || !md5MatchesAt(pdir, md5s, &unknown)) {
            // Of the name, but the user may not read its executable: one she
            // may not end is a failed action, as it is without a checksum list.
            int why = unknown ? whyNotEnded(pid, pdir) : 0;
            if (why) {
                QSLOG(EV, kQSLogError, "Could not signal process %d, errno: %d", int(pid), why);
                result = false;
            }
            close(pdir);
            continue;
        }
        // Only a matching process is held. Alive after the pidfd is taken,
        // the process checked is the one the pidfd holds.
        int pidfd = g_pidfdOpen(pid);
        int saved = errno;
        bool alive = pidfd >= 0 && file2Str(pdir, std::string("/proc/") + e->d_name, "stat", buf, sizeof buf) >= 0;
        close(pdir);
        if (pidfd < 0 && saved == ESRCH) continue;
        if (pidfd < 0) {
            // Without a pidfd neither the signal nor the exit can be tied to the process.
            QSLOG(EV_KILL, kQSLogError, "Could not hold process %d to end it, errno: %d", int(pid), saved);
            result = false;
            break;
        }
        if (!alive) {
            close(pidfd);
            continue;
        }
        if (pidfdSignal(pidfd, SIGTERM) != 0 && errno != ESRCH) {
            // Another user's process when run with a user's rights: the others still go.
            QSLOG(EV, kQSLogError, "Could not signal process %d, errno: %d", int(pid), errno);
            close(pidfd);
            result = false;
            continue;
        }
        bool ended = waitExit(pidfd, kKillChecks * 1000L);
        close(pidfd);
        if (!ended) {
            // Past the exchange's deadline the wait was cut short (and logged).
            if (HCExchangeLimits::ok())
                QSLOG(EV_KILL, kQSLogError, "Process is not killed even after %d secs", int(kKillChecks));
            result = false;
            break;
        }
        QSLOG(EV_KILL, kQSLogInfo, "Process is Killed ");
    }
    if (!HCExchangeLimits::ok()) result = false;
    closedir(d);
    QSLOG(EV, kQSLogInfo, "Return value from Process kill %d", result ? 1 : 0);
    return result;
}

bool ProcessHCRule::killProcess(const std::string& entity) {
    std::vector<std::string> pieces;
    splitKeepLast(entity, ',', pieces);
    if (pieces.empty()) return true;
    procMap md5s;
    for (size_t i = 1; i < pieces.size(); ++i) md5s[lowercase(pieces[i])] = 1;
    return findPidByName(pieces[0], md5s);
}
