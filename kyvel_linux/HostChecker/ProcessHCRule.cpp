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
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <utility>

#include "kyvel_linux/HostChecker/HCDigestCache.h"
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

const unsigned long kOverlayFsMagic = 0x794c7630;

// The id of the mount the descriptor's path is on, or 0 when the kernel does not say.
uint64_t mountOf(int fd) {
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID))
        return 0;
    return sx.stx_mnt_id;
}

// True when the real user may search every folder on the way to the file
// that stood at path: each judged as it is now by the kernel's check of her
// real ids and groups, no symbolic link followed. A folder that is gone, or
// is no longer a folder, fails; so does one on another file system than
// the file fd of status st: the path was never the file's, as with a
// memfd's "/memfd:NAME", which names no folder of its own. An overlay with
// layers on different file systems shows a file with its layer's device
// and a folder with its own: there the file and its folder are of one
// mount.
bool realUserMayReachFolderOf(const char* path, int fd, const struct stat& file) {
    if (path[0] != '/') return false;
    int dir = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    // faccessat without AT_EACCESS judges with the real ids.
    bool ok = dir >= 0 && faccessat(dir, ".", X_OK, 0) == 0;
    for (const char* p = path + 1; ok;) {
        const char* slash = strchr(p, '/');
        if (!slash) break;  // the file's own name
        std::string name(p, size_t(slash - p));
        p = slash + 1;
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            ok = false;
            break;
        }
        int next = openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(dir);
        dir = next;
        ok = dir >= 0 && faccessat(dir, ".", X_OK, 0) == 0;
    }
    struct stat st;
    ok = ok && fstat(dir, &st) == 0;
    if (ok && st.st_dev != file.st_dev) {
        uint64_t mount = mountOf(dir);
        ok = mount != 0 && mount == mountOf(fd);
    }
    if (dir >= 0) close(dir);
    return ok;
}

// True when the real user may read the executable held in fd and st: its
// path opens, with the user's rights, to that same file; or, once the file
// was replaced and no name is left of it, she could have read it where it
// stood: its own rights let her, and she may still reach its folder.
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
    // An overlay shows a file gone from its merged view with the links of
    // its layer's file, which a lower layer keeps.
    struct statfs fs;
    const bool overlay = fstatfs(fd, &fs) == 0 && (unsigned long)(fs.f_type) == kOverlayFsMagic;
    bool deleted = size_t(n) > k && memcmp(path + n - k, kDeleted, k) == 0 && (st.st_nlink == 0 || overlay);
    if (!deleted) return false;
    path[n - k] = '\0';
    return realUserMayReadByMode(fd, st) && realUserMayReachFolderOf(path, fd, st);
}

// pdir: the process's folder under /proc; userExe: its executable as the
// real user opened it through that folder, or -1. Each file is read once an
// exchange, however many processes run it.
bool exeDigest(int pdir, int userExe, std::string* md5, std::string* sha) {
    struct stat st;
    // What the kernel let her read through the process (her own, also one
    // run from a memfd) is hers to know.
    if (userExe >= 0)
        return fstat(userExe, &st) == 0 && S_ISREG(st.st_mode) && HCDigestCache::digest(userExe, st, md5, sha);
    // The kernel's own copy of the executable, also when its file was replaced.
    int fd = hc::openRegularAt(pdir, "exe", &st);
    if (fd < 0) return false;
    // A set-user-id program tells its user no checksum of a file the user may not read.
    if (hc::elevated() && !userMayRead(pdir, fd, st)) {
        QSLOG(EV, kQSLogError, "No checksum of an executable the user may not read");
        close(fd);
        return false;
    }
    bool ok = HCDigestCache::digest(fd, st, md5, sha);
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

// Whether a process name is of interest, and whether its executable's checksum is.
enum Want { kNotWanted = 0, kWanted = 1, kWantedWithChecksum = 2 };
typedef std::function<Want(const char* name)> Wanted;
// A visit of one process folder (pdir) whose name is wanted, with its
// executable as the real user opened it (exe, -1 when not); false stops the list.
typedef std::function<bool(pid_t pid, const char* name, int pdir, int exe)> Visit;

// The longest name a process folder's stat shows, with room to spare.
const size_t kMaxName = 64;

// The name in the stat file of the process folder pdir.
bool readName(int pdir, std::string& name) {
    char buf[1024];
    int fd = openat(pdir, "stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n;
    do n = read(fd, buf, sizeof buf - 1);
    while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    return ProcessHCRule::parseStat(buf, name);
}

// Lists /proc with this process's own rights; openExe: the executable of a
// process whose checksum is wanted is opened too.
void listHere(const Wanted& wanted, const Visit& visit, bool openExe = false) {
    DIR* d = opendir("/proc");
    if (!d) {
        QSLOG(EV, kQSLogError, "Could not open /proc directory \n");
        return;
    }
    std::string name;
    while (struct dirent* e = HCExchangeLimits::ok() ? readdir(d) : nullptr) {
        if (!isPidName(e->d_name, false)) continue;
        // Name and executable through one folder descriptor: once the pid is
        // reused, the folder shows nothing, never the new process.
        int pdir = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (pdir < 0) continue;
        Want w = readName(pdir, name) ? wanted(name.c_str()) : kNotWanted;
        struct stat st;
        int exe = openExe && w == kWantedWithChecksum ? hc::openRegularAt(pdir, "exe", &st) : -1;
        bool go = w == kNotWanted || visit(pid_t(atol(e->d_name)), name.c_str(), pdir, exe);
        if (exe >= 0) close(exe);
        close(pdir);
        if (!go) break;
    }
    closedir(d);
}

// One message: a pid, its name, its folder's descriptor and, when the real
// user could open it, its executable's; a pid of 0 without one ends the list.
struct FolderMessage {
    struct Body {
        int32_t pid;
        char name[kMaxName];
    } body;
    struct iovec iov;
    struct msghdr m;
    alignas(struct cmsghdr) char ctl[CMSG_SPACE(2 * sizeof(int))];
    // fds: room for that many descriptors.
    explicit FolderMessage(int fds) {
        memset(&body, 0, sizeof body);
        iov = {&body, sizeof body};
        memset(&m, 0, sizeof m);
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        memset(ctl, 0, sizeof ctl);
        if (fds > 0) {
            m.msg_control = ctl;
            m.msg_controllen = CMSG_SPACE(size_t(fds) * sizeof(int));
        }
    }
};

bool sendFolder(int sock, pid_t pid, const char* name, int pdir, int exe) {
    const int fds[2] = {pdir, exe};
    const int count = pdir < 0 ? 0 : exe < 0 ? 1 : 2;
    FolderMessage fm(count);
    fm.body.pid = int32_t(pid);
    // The kernel keeps a process name far shorter; a longer one is not sent.
    if (name && strlen(name) >= sizeof fm.body.name) return true;
    if (name) strcpy(fm.body.name, name);
    struct msghdr& m = fm.m;
    if (count) {
        struct cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(size_t(count) * sizeof(int));
        memcpy(CMSG_DATA(c), fds, size_t(count) * sizeof(int));
    }
    ssize_t n;
    do n = sendmsg(sock, &m, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == ssize_t(sizeof fm.body);
}

// 1 with a folder in *pdir (and the executable in *exe, or -1) and its name
// in name, 0 at the end of the list, -1 when the child ended or the
// exchange is past its deadline.
int receiveFolder(int sock, pid_t* pid, char (&name)[kMaxName], int* pdir, int* exe) {
    *pdir = *exe = -1;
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
    FolderMessage fm(2);
    struct msghdr& m = fm.m;
    const FolderMessage::Body& v = fm.body;
    ssize_t n;
    do n = recvmsg(sock, &m, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    struct cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&m) : nullptr;
    if (c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        int fds[2] = {-1, -1};
        if (c->cmsg_len == CMSG_LEN(sizeof(int))) memcpy(fds, CMSG_DATA(c), sizeof(int));
        else if (c->cmsg_len == CMSG_LEN(2 * sizeof(int))) memcpy(fds, CMSG_DATA(c), 2 * sizeof(int));
        *pdir = fds[0];
        *exe = fds[1];
    }
    auto drop = [&] {
        if (*pdir >= 0) close(*pdir);
        if (*exe >= 0) close(*exe);
        *pdir = *exe = -1;
    };
    if (n != ssize_t(sizeof v) || (m.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) || !memchr(v.name, '\0', sizeof v.name)) {
        drop();
        return -1;
    }
    *pid = pid_t(v.pid);
    if (v.pid == 0) {
        drop();
        return 0;
    }
    memcpy(name, v.name, sizeof v.name);
    if (*pdir < 0) drop();
    return *pdir >= 0 ? 1 : -1;
}

// Lists /proc as the real user sees it. The listing and the names come from
// a child with the real user's ids: hidepid judges the caller's rights, and
// root passes it by its capabilities even with its file-system ids changed.
// The child hands over each wanted folder's descriptor, one at a time,
// through which the caller reads the executable with its own rights, and
// the executable itself where the kernel let the user open it. False when
// the list could not be read to its end.
bool listAsRealUser(const Wanted& wanted, const Visit& visit) {
    int sock = -1;
    pid_t child = hc::forkAsRealUser(SOCK_SEQPACKET, &sock);
    if (child < 0) return false;
    if (child == 0) {
        bool sent = true;
        listHere(
            wanted,
            [&](pid_t pid, const char* name, int pdir, int exe) {
                return sent = sendFolder(sock, pid, name, pdir, exe);
            },
            true);
        _exit(sent && sendFolder(sock, 0, nullptr, -1, -1) ? 0 : 1);
    }
    QSLOG(EV, kQSLogInfo, "Listing the processes with the user's rights");
    bool complete = false;
    char name[kMaxName];
    for (;;) {
        pid_t pid = 0;
        int pdir = -1, exe = -1;
        int r = receiveFolder(sock, &pid, name, &pdir, &exe);
        if (r <= 0) {
            complete = r == 0;
            break;
        }
        bool go = visit(pid, name, pdir, exe);
        if (exe >= 0) close(exe);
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

// The checksums of one executable, taken once for all the rules that match its process.
struct ProcessHCRule::Digests {
    std::string md5, sha;
};

_eProcessRuleEvalResults ProcessHCRule::judge(bool exe, const Digests* d) const {
    if (!exe) return eProcessNotFound;
    if (m_cksumList.empty() && m_sha256cksumList.empty()) return eProcessFound;
    _eProcessRuleEvalResults r = eProcessFound;
    if (!d) {
        QSLOG(EV, kQSLogError, m_cksumList.empty() ? "Unable to calculate SHA256 checksum"
                                                    : "Unable to calculate MD5 checksum");
        r = eProcessFoundBadCksum;
    } else if (!m_cksumList.empty() && std::find(m_cksumList.begin(), m_cksumList.end(), d->md5) == m_cksumList.end()) {
        r = eProcessFoundBadCksum;
    } else if (!m_sha256cksumList.empty() &&
               std::find(m_sha256cksumList.begin(), m_sha256cksumList.end(), d->sha) == m_sha256cksumList.end()) {
        r = eProcessFoundBadCksum;
    }
    QSLOG(EV, kQSLogInfo, "File Check Sum Match : %d", int(r));
    return r;
}

void ProcessHCRule::evaluateTogether(const std::vector<ProcessHCRule*>& rules) {
    std::vector<ProcessHCRule*> live;
    for (ProcessHCRule* r : rules) {
        if (!r->m_complete) continue;
        r->m_result = eProcessNotFound;
        r->m_listed = false;
        live.push_back(r);
    }
    if (live.empty()) return;
    // Rules not yet met by a process: the list stops once there are none.
    size_t open = live.size();
    Wanted wanted = [&live](const char* name) {
        Want w = kNotWanted;
        for (const ProcessHCRule* r : live)
            if (fnmatch(r->m_processStr.c_str(), name, 0) == 0) {
                if (!r->m_cksumList.empty() || !r->m_sha256cksumList.empty()) return kWantedWithChecksum;
                w = kWanted;
            }
        return w;
    };
    std::vector<ProcessHCRule*> hit;
    Visit visit = [&](pid_t pid, const char* name, int pdir, int userExe) {
        hit.clear();
        bool md5 = false, sha = false;
        for (ProcessHCRule* r : live) {
            if (r->m_result == eProcessFound || fnmatch(r->m_processStr.c_str(), name, 0) != 0) continue;
            hit.push_back(r);
            md5 = md5 || !r->m_cksumList.empty();
            sha = sha || !r->m_sha256cksumList.empty();
        }
        if (hit.empty()) return true;
        QSLOG(EV, kQSLogInfo, " ProcessName matched m_processStr ");
        if (g_scanHook) g_scanHook(pid);
        char link[4096];
        if (readlinkat(pdir, "exe", link, sizeof link - 1) < 0) {
            QSLOG(EV, kQSLogInfo, "Could not read the executable path.Skipping");
            return true;
        }
        struct stat st;
        bool exe = fstatat(pdir, "exe", &st, 0) == 0;
        // One reading of the executable serves every rule of its name.
        Digests d;
        bool digested = exe && (md5 || sha) && exeDigest(pdir, userExe, md5 ? &d.md5 : nullptr, sha ? &d.sha : nullptr);
        for (ProcessHCRule* r : hit) {
            r->m_result = r->judge(exe, digested ? &d : nullptr);
            if (r->m_result == eProcessFound) --open;
        }
        return open > 0;
    };
    // A set-user-id program tells of the processes its user can see, no others.
    bool listed = true;
    if (hc::elevated()) listed = listAsRealUser(wanted, visit);
    else listHere(wanted, visit);
    for (ProcessHCRule* r : live) {
        r->m_listed = listed;
        QSLOG(EV, kQSLogInfo, "Process Rule Returns %d", int(r->m_result));
    }
}

bool ProcessHCRule::evaluateRule(std::string& error) {
    QSLOG(EV, kQSLogDebug, "Evaluating Process Rule");
    const char* msg = nullptr;
    if (!m_complete) {
        msg = kIncompleteRule;
    } else {
        SharedListing* shared = static_cast<SharedListing*>(SharedListing::holding(this));
        if (!shared) {
            evaluateTogether({this});
        } else if (!shared->m_done) {
            shared->m_done = true;
            evaluateTogether(shared->rules());
        }
        _eProcessRuleEvalResults r = m_result;
        if (!m_listed) msg = "Process rule could not be evaluated with the user's rights";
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

// The whole name of "Name:" in the status file of the process folder pdir, blanks included.
bool statusName(int pdir, std::string& procName) {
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
    // "Name:\t<name>\n"
    if (strncmp(buf, "Name:", 5) != 0) return false;
    const char* s = buf + 5;
    while (*s == '\t' || *s == ' ') ++s;
    const char* end = strchr(s, '\n');
    procName.assign(s, end ? size_t(end - s) : strlen(s));
    return true;
}

bool nameMatchesAt(int pdir, const std::string& name) {
    std::string procName;
    if (!statusName(pdir, procName) || name.size() > 15 || procName != name) return false;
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
    if (!exeDigest(pdir, -1, &md5, nullptr)) {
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

namespace {

// One kill entity: the processes of its name whose executable has one of
// its checksums (any, when it lists none) are ended.
struct KillTarget {
    std::string name;
    procMap md5s;
    bool result = true;
    bool stopped = false;  // no further process is ended for it
};

// Which targets a process of their name is to be ended for: want holds the
// targets of its name going in, and those coming out. Its executable is
// digested once for all of them.
void whichWantIt(pid_t pid, int pdir, std::vector<KillTarget>& targets, std::vector<size_t>& want) {
    std::vector<size_t> ofName;
    ofName.swap(want);
    bool tried = false, digested = false, unknown = false;
    std::string md5;
    for (size_t i : ofName) {
        KillTarget& t = targets[i];
        if (t.stopped) continue;
        if (t.md5s.empty()) {
            QSLOG(EV_KILL, kQSLogInfo, "MD5 list is not supplied as part of process remediation data");
            want.push_back(i);
            continue;
        }
        if (!tried) {
            tried = true;
            digested = exeDigest(pdir, -1, &md5, nullptr);
        }
        if (!digested) {
            QSLOG(EV, kQSLogError, "Failed to calculate check sum ");
            unknown = true;
        } else if (t.md5s.count(md5)) {
            QSLOG(EV, kQSLogInfo, "Process Matching ");
            want.push_back(i);
        } else {
            QSLOG(EV, kQSLogInfo, "Process not matching");
        }
    }
    // Of the name, but the user may not read its executable: one she may
    // not end is a failed action, as it is without a checksum list.
    int why = unknown ? whyNotEnded(pid, pdir) : 0;
    if (!why) return;
    QSLOG(EV, kQSLogError, "Could not signal process %d, errno: %d", int(pid), why);
    for (size_t i : ofName)
        if (!targets[i].stopped && !targets[i].md5s.empty()) targets[i].result = false;
}

// Ends the process of folder pdir for the targets want, and marks what came of it.
void endFor(pid_t pid, int pdir, const char* entry, std::vector<KillTarget>& targets, const std::vector<size_t>& want) {
    auto fail = [&](bool stop) {
        for (size_t i : want) {
            targets[i].result = false;
            targets[i].stopped = targets[i].stopped || stop;
        }
    };
    // Only a matching process is held. Alive after the pidfd is taken, the
    // process checked is the one the pidfd holds.
    char buf[1024];
    int pidfd = g_pidfdOpen(pid);
    int saved = errno;
    bool alive = pidfd >= 0 && file2Str(pdir, std::string("/proc/") + entry, "stat", buf, sizeof buf) >= 0;
    if (pidfd < 0 && saved == ESRCH) return;
    if (pidfd < 0) {
        // Without a pidfd neither the signal nor the exit can be tied to the process.
        QSLOG(EV_KILL, kQSLogError, "Could not hold process %d to end it, errno: %d", int(pid), saved);
        fail(true);
        return;
    }
    if (!alive) {
        close(pidfd);
        return;
    }
    if (pidfdSignal(pidfd, SIGTERM) != 0 && errno != ESRCH) {
        // Another user's process when run with a user's rights: the others still go.
        QSLOG(EV, kQSLogError, "Could not signal process %d, errno: %d", int(pid), errno);
        close(pidfd);
        fail(false);
        return;
    }
    bool ended = waitExit(pidfd, ProcessHCRule::kKillChecks * 1000L);
    close(pidfd);
    if (!ended) {
        // Past the exchange's deadline the wait was cut short (and logged).
        if (HCExchangeLimits::ok())
            QSLOG(EV_KILL, kQSLogError, "Process is not killed even after %d secs", int(ProcessHCRule::kKillChecks));
        fail(true);
        return;
    }
    QSLOG(EV_KILL, kQSLogInfo, "Process is Killed ");
}

// One listing of /proc for every target: each process is matched against
// the set of names.
void killTargets(std::vector<KillTarget>& targets) {
    DIR* d = opendir("/proc");
    if (!d) {
        QSLOG(EV, kQSLogError, "Could not access process list");
        for (KillTarget& t : targets) t.result = false;
    }
    // Names longer than the kernel keeps never match.
    std::map<std::string, std::vector<size_t>> byName;
    for (size_t i = 0; i < targets.size(); ++i)
        if (targets[i].name.size() <= 15) byName[targets[i].name].push_back(i);
    const pid_t self = getpid(), parent = getppid();
    std::string name;
    std::vector<size_t> want;
    while (struct dirent* e = d && HCExchangeLimits::ok() ? readdir(d) : nullptr) {
        if (!isPidName(e->d_name, true)) continue;
        pid_t pid = pid_t(strtol(e->d_name, nullptr, 10));
        if (pid <= 0 || pid == self || pid == parent) continue;
        // Name and executable through one folder descriptor, which shows
        // nothing once the pid is reused.
        int pdir = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (pdir < 0) continue;
        auto of = statusName(pdir, name) ? byName.find(name) : byName.end();
        if (of != byName.end()) {
            QSLOG(EV, kQSLogInfo, "Found matching process");
            want = of->second;
            whichWantIt(pid, pdir, targets, want);
            if (!want.empty()) endFor(pid, pdir, e->d_name, targets, want);
        }
        close(pdir);
        if (std::all_of(targets.begin(), targets.end(), [](const KillTarget& t) { return t.stopped; })) break;
    }
    if (d) closedir(d);
    for (KillTarget& t : targets) {
        if (!HCExchangeLimits::ok()) t.result = false;
        QSLOG(EV, kQSLogInfo, "Return value from Process kill %d", t.result ? 1 : 0);
    }
}

}  // namespace

bool ProcessHCRule::findPidByName(const std::string& name, procMap& md5s) {
    std::vector<KillTarget> targets(1);
    targets[0].name = name;
    targets[0].md5s = md5s;
    killTargets(targets);
    return targets[0].result;
}

void ProcessHCRule::killProcesses(const std::vector<std::string>& entities, std::vector<bool>& results) {
    std::vector<KillTarget> targets;
    std::vector<bool> named;
    for (const std::string& entity : entities) {
        std::vector<std::string> pieces;
        splitKeepLast(entity, ',', pieces);
        named.push_back(!pieces.empty());
        if (pieces.empty()) continue;
        KillTarget t;
        t.name = pieces[0];
        for (size_t i = 1; i < pieces.size(); ++i) t.md5s[lowercase(pieces[i])] = 1;
        targets.push_back(std::move(t));
    }
    if (!targets.empty()) killTargets(targets);
    results.clear();
    size_t k = 0;
    for (bool n : named) results.push_back(n ? targets[k++].result : true);
}

bool ProcessHCRule::killProcess(const std::string& entity) {
    std::vector<bool> results;
    killProcesses({entity}, results);
    return results[0];
}
