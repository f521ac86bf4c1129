/*
 * Opens files for host checking without following symbolic links, reads only regular files, and
 * falls back to the real user's file-system rights when a link lies on the path. openChecked first
 * tries openat2 with link resolution refused, then a walk one component at a time, and on ELOOP
 * opens again as the real user. reopenRegular then turns the O_PATH descriptor into a read
 * descriptor through /proc/self/fd once the type is checked. digestFd streams a file through MD5
 * and SHA-256 and charges each block to HCExchangeLimits, the fork helpers run work in children
 * that drop to the real ids, and waitChild ends such children past the deadline.
 */
#include "kyvel_linux/HostChecker/HCFileAccess.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "kyvel_linux/HostChecker/HCExchangeLimits.h"
#include "xplatform/qsxp/QSLog.h"

#define EV "kyvelsvc"

extern char** environ;

namespace hc {
namespace {

// The read descriptors reopenRegular makes use these flags: O_NONBLOCK keeps the open from
// waiting, and O_NOCTTY keeps a terminal from becoming the controlling one.
const int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Calls openat2 directly. When the build has no syscall number it fails with ENOSYS, so
// openChecked falls back to the walk. The zeroed open_how leaves mode 0, which suits opens without
// O_CREAT.
int sysOpenat2(int dirfd, const char* path, int flags, uint64_t resolve) {
#ifdef SYS_openat2
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = uint64_t(flags);
    how.resolve = resolve;
    return int(syscall(SYS_openat2, dirfd, path, &how, sizeof how));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// Opens path without following any symbolic link, one component at a time,
// for kernels or emulators without openat2. ELOOP when a link is met.
int openNoFollowWalk(const char* path, int flags) {
    // Splits on slashes and drops empty components, so "/a//b/" gives a and b.
    std::string p(path);
    // The walk starts at the root for an absolute path and at the current directory otherwise.
    // Both are O_PATH, so no read right is needed on them.
    int dirfd = p[0] == '/' ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC) : open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return -1;
    size_t pos = 0;
    std::vector<std::string> comps;
    while (pos <= p.size()) {
        size_t slash = p.find('/', pos);
        if (slash == std::string::npos) slash = p.size();
        if (slash > pos) comps.push_back(p.substr(pos, slash - pos));
        pos = slash + 1;
    }
    // A path made only of slashes, such as "/", has no components and opens the starting directory
    // itself with the caller's flags.
    if (comps.empty()) {
        int fd = openat(dirfd, ".", flags);
        close(dirfd);
        return fd;
    }
    for (size_t i = 0; i < comps.size(); ++i) {
        bool last = i + 1 == comps.size();
        // Intermediate components open as O_PATH directories with O_NOFOLLOW, so a link there
        // fails. Only the last component gets the caller's flags.
        int fd = openat(dirfd, comps[i].c_str(), last ? flags | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // O_PATH with O_NOFOLLOW gives the link itself: refuse it as openat2 would.
        struct stat ls;
        if (fd >= 0 && last && fstat(fd, &ls) == 0 && S_ISLNK(ls.st_mode)) {
            close(fd);
            fd = -1;
            errno = ELOOP;
        }
        // A link met mid-path under O_DIRECTORY|O_NOFOLLOW reports ENOTDIR. fstatat tells it apart
        // from a real non-directory, so the caller sees ELOOP and retries as the real user.
        if (fd < 0 && !last && errno == ENOTDIR) {
            struct stat st;
            if (fstatat(dirfd, comps[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
            else errno = ENOTDIR;
        }
        // close may change errno, so the open's error is kept across it.
        int saved = errno;
        close(dirfd);
        if (fd < 0) {
            errno = saved;
            return -1;
        }
        // Each step's descriptor becomes the next base and the old one is closed, so at most two
        // are open at once.
        dirfd = fd;
    }
    return dirfd;
}

// Opens with the real user's file-system rights (this thread only).
int openAsRealUser(const char* path, int flags) {
    // Not elevated: the process's rights already are the real user's.
    if (!elevated()) return open(path, flags);
    // setfsuid returns the previous id, which is kept so it can be restored afterwards.
    uid_t prevUid = uid_t(setfsuid(getuid()));
    gid_t prevGid = gid_t(setfsgid(getgid()));
    int fd = -1;
    int saved = EPERM;
    // setfsuid(-1) changes nothing and returns the current id, which confirms the switch took
    // effect. If it did not, nothing is opened and errno is EPERM.
    if (uid_t(setfsuid(uid_t(-1))) == getuid() && gid_t(setfsgid(gid_t(-1))) == getgid()) {
        fd = open(path, flags);
        saved = errno;
    }
    // The previous file-system ids come back whether or not the open ran.
    setfsuid(prevUid);
    setfsgid(prevGid);
    errno = saved;
    return fd;
}

// asUser (optional) tells whether the path was opened with the real user's rights.
int openChecked(const char* path, int flags, bool* asUser = nullptr) {
    if (asUser) *asUser = false;
    // A null or empty path is refused as ENOENT before any system call.
    if (!path || !*path) {
        errno = ENOENT;
        return -1;
    }
    int fd = sysOpenat2(AT_FDCWD, path, flags, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    // ENOSYS, E2BIG and EPERM from openat2 are all treated as the call being unusable, and the
    // walk is tried instead.
    if (fd < 0 && (errno == ENOSYS || errno == E2BIG || errno == EPERM)) fd = openNoFollowWalk(path, flags);
    // ELOOP means a link was on the path. The path is opened again, following links, but with only
    // the real user's rights, and asUser records this so reopenRegular keeps those rights.
    if (fd < 0 && errno == ELOOP) {
        if (asUser) *asUser = true;
        fd = openAsRealUser(path, flags);
    }
    return fd;
}

// Opening a device or FIFO already acts (a watchdog arms, a FIFO's writer
// wakes): pathFd is an O_PATH descriptor, and only a regular file behind it
// is opened for reading, through the descriptor, with the same rights.
int reopenRegular(int pathFd, bool asUser, struct stat* st) {
    // A failed open passes through with its errno.
    if (pathFd < 0) return -1;
    struct stat s;
    // Anything not regular is refused with EINVAL. reopenRegular closes pathFd on every path, so
    // the caller never does.
    if (fstat(pathFd, &s) != 0 || !S_ISREG(s.st_mode)) {
        close(pathFd);
        errno = EINVAL;
        return -1;
    }
    char self[48];
    // Opening this /proc link reopens the inode the O_PATH descriptor holds, without resolving the
    // original path again.
    snprintf(self, sizeof self, "/proc/self/fd/%d", pathFd);
    int fd = asUser ? openAsRealUser(self, kReadFlags) : open(self, kReadFlags);
    int saved = errno;
    close(pathFd);
    struct stat r;
    // Device and inode must match those of the O_PATH descriptor, so a different file reached
    // through the link is refused with EINVAL.
    if (fd >= 0 && (fstat(fd, &r) != 0 || r.st_dev != s.st_dev || r.st_ino != s.st_ino)) {
        close(fd);
        fd = -1;
        saved = EINVAL;
    }
    errno = saved;
    if (fd >= 0 && st) *st = r;
    return fd;
}

// File systems whose files show kernel state: no true size, and some never
// end or consume what they show (/proc/kcore, /proc/kmsg, trace_pipe).
struct PseudoFs {
    unsigned long magic;
    const char* name;
};
// Files on these file systems are never digested. The name is used only in the log.
const PseudoFs kPseudoFs[] = {
    {0x9fa0, "proc"},          {0x62656572, "sysfs"},       {0x64626720, "debugfs"},
    {0x74726163, "tracefs"},   {0x62656570, "configfs"},    {0x73636673, "securityfs"},
    {0x27e0eb, "cgroup"},      {0x63677270, "cgroup2"},     {0xcafe4a11, "bpf"},
    {0x6165676c, "pstore"},    {0xde5e81e4, "efivarfs"},    {0xf97cff8c, "selinuxfs"},
    {0x43415d53, "smackfs"},   {0x5a3c69f0, "apparmorfs"},  {0x42494e4d, "binfmt_misc"},
    {0x65735543, "fusectl"},   {0x19800202, "mqueue"},      {0x7655821, "resctrl"},
    {0x1cd1, "devpts"},        {0x6e736673, "nsfs"},        {0x67596969, "rpc_pipefs"},
    {0x9fa1, "openpromfs"},    {0x9fa2, "usbdevfs"},        {0xabba1974, "xenfs"},
    {0x50495045, "pipefs"},    {0x534f434b, "sockfs"},      {0x09041934, "anon_inodefs"},
    {0x444d4142, "dmabuf"},    {0x62646576, "bdev"},        {0x5345434d, "secretmem"},
};

// A linear search of the table; nullptr means an ordinary file system.
const char* pseudoFsName(unsigned long magic) {
    for (const PseudoFs& f : kPseudoFs)
        if (f.magic == magic) return f.name;
    return nullptr;
}

// Each algorithm is fetched once, on the first call, and kept for the process. Any name other than
// MD5 gives SHA-256. A null fetch is caught by digestFd.
const EVP_MD* digest(const char* name) {
    static const EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    static const EVP_MD* sha = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return strcmp(name, "MD5") == 0 ? md5 : sha;
}

// Two lowercase digits per byte, high nibble first: a byte 0x3c gives "3c".
std::string hex(const unsigned char* d, unsigned n) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        s += kHex[d[i] >> 4];
        s += kHex[d[i] & 15];
    }
    return s;
}

struct SavedEnv {
    std::map<std::string, std::string> vars;
    // Copies the environment as name to value. An entry with no '=' is skipped, and for a repeated
    // name the first one wins, since emplace keeps an existing key.
    void load(char** envp) {
        vars.clear();
        for (char** e = envp; e && *e; ++e) {
            const char* eq = strchr(*e, '=');
            if (eq) vars.emplace(std::string(*e, size_t(eq - *e)), std::string(eq + 1));
        }
    }
    SavedEnv() { load(environ); }
};
// A function-local static, built on first use, whichever initializer or call asks first.
SavedEnv& savedEnvironment() {
    static SavedEnv env;
    return env;
}
// Taken when the program loads, before main can change the environment.
const bool g_envTaken = (savedEnvironment(), true);

}  // namespace

int openRegular(const char* path, struct stat* st) {
    bool asUser = false;
    // The O_PATH open itself touches no device or FIFO. reopenRegular then checks the type before
    // any read open.
    int fd = openChecked(path, O_PATH | O_CLOEXEC, &asUser);
    return reopenRegular(fd, asUser, st);
}

int openDirectory(const char* path) { return openChecked(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

int openRegularAt(int dirfd, const char* name, struct stat* st) {
    // The name opens relative to dirfd with the process's rights and links followed, so a magic
    // link such as exe resolves. The regular-file check still applies.
    return reopenRegular(openat(dirfd, name, O_PATH | O_CLOEXEC), false, st);
}

bool digestFd(int fd, std::string* md5, std::string* sha256) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return false;
    // f_type is masked to 32 bits so it compares with the table whatever the width or signedness
    // of f_type.
    if (const char* name = pseudoFsName((unsigned long)(fs.f_type) & 0xffffffffUL)) {
        QSLOG(EV, kQSLogError, "No checksum of a file on a kernel file system (%s)", name);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    // Checked up front from st_size, and again below from the bytes actually read.
    if (uint64_t(st.st_size) > kMaxDigestBytes) {
        QSLOG(EV, kQSLogError, "File too large for a checksum: over %u MiB", unsigned(kMaxDigestBytes >> 20));
        return false;
    }
    const EVP_MD* mdMd5 = md5 ? digest("MD5") : nullptr;
    const EVP_MD* mdSha = sha256 ? digest("SHA256") : nullptr;
    // A requested digest the library lacks fails the call before anything is read.
    if ((md5 && !mdMd5) || (sha256 && !mdSha)) return false;
    EVP_MD_CTX* c1 = md5 ? EVP_MD_CTX_new() : nullptr;
    EVP_MD_CTX* c2 = sha256 ? EVP_MD_CTX_new() : nullptr;
    bool ok = (!md5 || (c1 && EVP_DigestInit_ex(c1, mdMd5, nullptr))) &&
              (!sha256 || (c2 && EVP_DigestInit_ex(c2, mdSha, nullptr)));
    // One 64 KiB buffer per thread, reused across calls.
    static thread_local std::vector<unsigned char> buf(64 * 1024);
    off_t off = 0;
    while (ok) {
        // pread with an explicit offset starts at 0 and leaves the descriptor's own offset
        // untouched.
        ssize_t n = pread(fd, buf.data(), buf.size(), off);
        if (n < 0 && errno == EINTR) continue;
        // A read error fails the digest instead of covering what was read.
        if (n < 0) ok = false;
        // End of file ends the loop with ok still true.
        if (n <= 0) break;
        off += n;
        // The exchange's deadline and budget bound the work between blocks too.
        if (!HCExchangeLimits::takeDigestBytes(uint64_t(n))) {
            ok = false;
            break;
        }
        // The bytes actually read bound the work, so a file that grew after fstat or reported a
        // false size still stops at 1 GiB.
        if (uint64_t(off) > kMaxDigestBytes) {
            QSLOG(EV, kQSLogError, "File too large for a checksum: over %u MiB", unsigned(kMaxDigestBytes >> 20));
            ok = false;
            break;
        }
        if (c1 && !EVP_DigestUpdate(c1, buf.data(), size_t(n))) ok = false;
        if (c2 && !EVP_DigestUpdate(c2, buf.data(), size_t(n))) ok = false;
    }
    // d is reused for both digests. Each is hex-encoded right after its own final step.
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    if (ok && c1) {
        ok = EVP_DigestFinal_ex(c1, d, &n) == 1;
        *md5 = hex(d, n);
    }
    if (ok && c2) {
        ok = EVP_DigestFinal_ex(c2, d, &n) == 1;
        *sha256 = hex(d, n);
    }
    // EVP_MD_CTX_free accepts null, so a context that was never requested needs no check.
    EVP_MD_CTX_free(c1);
    EVP_MD_CTX_free(c2);
    return ok;
}

uint32_t ageDays(time_t mtime, time_t now) {
    // Also covers mtime equal to now.
    if (mtime >= now) return 0;
    // The difference is taken in 64 bits before dividing. Example: 200000 seconds gives 2 days.
    return uint32_t(uint64_t(int64_t(now) - int64_t(mtime)) / 86400);
}

// Effective ids that differ from the real ones mark a set-user-id or set-group-id start.
bool elevated() { return geteuid() != getuid() || getegid() != getgid(); }

bool takeRealUserIds() {
    gid_t g = getgid();
    uid_t u = getuid();
    // The group is dropped first, while the process still has the right to change it. Setting
    // real, effective and saved ids alike makes the drop permanent, and the final comparison
    // confirms it.
    return setresgid(g, g, g) == 0 && setresuid(u, u, u) == 0 && geteuid() == u && getegid() == g;
}

pid_t forkAsRealUser(int socketType, int* sock) {
    int sv[2];
    // SOCK_CLOEXEC keeps both ends out of any program that is executed later.
    if (socketpair(AF_UNIX, socketType | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    const pid_t parent = getpid();
    // Flushes stdio so that buffered output is not written twice, once by each process.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(sv[0]);
        close(sv[1]);
        return -1;
    }
    if (pid == 0) {
        // The child keeps only its own end.
        close(sv[0]);
        if (!takeRealUserIds()) {
            QSLOG(EV, kQSLogError, "Could not take the user's rights for host checking, errno: %d", errno);
            _exit(2);
        }
        // Set after the ids change, which clears it: the child never outlives its parent.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before the death signal was armed, no signal will come, so the child
        // leaves at once.
        if (getppid() != parent) _exit(0);
        *sock = sv[1];
        return 0;
    }
    // The parent closes the child's end, so the child's exit shows as end of stream on sv[0].
    close(sv[1]);
    *sock = sv[0];
    return pid;
}

bool runAsRealUser(bool (*fn)(void*), void* arg) {
    // Not elevated: fn runs in this process and its result is returned directly.
    if (!elevated()) return fn(arg);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // A file the user may delete through a supplementary group must go.
        if (!takeRealUserIds()) _exit(2);
        // The result travels back only as the exit status, 0 for true. Any other outcome must go
        // through memory mapped as shared before the fork.
        _exit(fn(arg) ? 0 : 1);
    }
    int status = waitChild(pid);
    // A killed child, a nonzero exit or a failed wait all give false.
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int waitChild(pid_t pid) {
    int status = 0;
#ifdef SYS_pidfd_open
    // A pidfd becomes readable when the child exits, so poll can wait for that with the time left
    // as its timeout.
    int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    // Past the deadline the child's work counts for nothing: it is ended.
    while (pidfd >= 0) {
        long ms = HCExchangeLimits::msLeft();
        struct pollfd p = {pidfd, POLLIN, 0};
        // poll takes an int timeout, so the day given outside an exchange is clamped to INT_MAX
        // milliseconds.
        int n = poll(&p, 1, ms > 0x7fffffffL ? 0x7fffffff : int(ms));
        if (n < 0 && errno == EINTR) continue;
        // An exit, which makes the pidfd readable, or a poll error ends the waiting. The child is
        // reaped below.
        if (n > 0 || n < 0) break;
        // On a timeout, ok() turns false past the deadline and the child is killed. Otherwise poll
        // waits again.
        if (!HCExchangeLimits::ok()) {
            kill(pid, SIGKILL);
            break;
        }
    }
    if (pidfd >= 0) close(pidfd);
#endif
    // Reaps the child and retries on EINTR. When pidfd_open is absent or fails, this waits with no
    // deadline.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return status;
}

int openRegularAsRealUser(const char* path, struct stat* st) {
    if (!path || !*path) return -1;
    // Opens with the real user's rights and follows links, unlike openRegular, which refuses links
    // first.
    int fd = openAsRealUser(path, O_PATH | O_CLOEXEC);
    return reopenRegular(fd, true, st);
}

void saveEnvironment(char** envp) {
    (void)g_envTaken;
    // Replaces the copy taken at load with envp.
    savedEnvironment().load(envp);
}

bool savedEnv(const char* name, std::string& value) {
    const auto& vars = savedEnvironment().vars;
    auto it = vars.find(name ? name : "");
    if (it == vars.end()) return false;
    value = it->second;
    return true;
}

namespace {

// The length of the well-formed UTF-8 sequence at p (shortest form, no
// surrogates, at most U+10FFFF) that is not a C1 control; 0 otherwise.
size_t utf8Char(const unsigned char* p, size_t left) {
    unsigned c = p[0];
    size_t n;
    unsigned cp;
    // The lead byte gives the sequence length and its payload bits. Bytes C0, C1 and F5 to FF
    // never begin an allowed form and give 0.
    if (c >= 0xc2 && c <= 0xdf) n = 2, cp = c & 0x1f;
    else if (c >= 0xe0 && c <= 0xef) n = 3, cp = c & 0x0f;
    else if (c >= 0xf0 && c <= 0xf4) n = 4, cp = c & 0x07;
    else return 0;
    if (left < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3f);
    }
    // kMin rejects overlong forms: E0 80 80 decodes to 0, which is under 0x800, so it gives 0.
    static const unsigned kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    // U+0080 to U+009F, encoded as C2 80 to C2 9F, are C1 controls and are escaped like ASCII
    // controls.
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || (cp >= 0x80 && cp <= 0x9f)) return 0;
    return n;
}

}  // namespace

std::string escaped(const char* data, size_t len) {
    std::string s;
    char b[8];
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    for (size_t i = 0; i < len;) {
        unsigned char c = p[i];
        // Printable ASCII passes except the backslash, which is escaped so that a literal \x in
        // the input cannot pass for an escape.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            s += char(c);
            ++i;
            continue;
        }
        // Only a byte at or above 0x80 can start a kept sequence, and a whole valid sequence is
        // copied at once.
        size_t n = c >= 0x80 ? utf8Char(p + i, len - i) : 0;
        if (n) {
            s.append(data + i, n);
            i += n;
            continue;
        }
        // Every other byte becomes four characters: a line feed gives \x0a.
        snprintf(b, sizeof b, "\\x%02x", c);
        s += b;
        ++i;
    }
    return s;
}

}  // namespace hc
