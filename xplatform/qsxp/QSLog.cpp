/*
 * Implements a log handle that formats levelled lines and hands each one either to a callback or
 * to a file descriptor, which is standard error (2) until a file is opened. Opening walks the log
 * folder one component at a time under the real user's file-system ids, creates folders as needed,
 * opens name.log for appending and remembers name.log.old as its rotation copy. When a write falls
 * in a second other than that of the last time-stamped line, checkFile takes rotateLock, reopens
 * the file if its inode changed and rotates it once it exceeds maxsize. Settings live in atomics
 * so writers read them without the lock, and a process-wide default handle serves QSLOG and
 * QSLogWouldWrite.
 */
#include "xplatform/qsxp/QSLog.h"
#include "xplatform/qsxp/QSOpenFile.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

namespace {

// Size of every path buffer here; lengths are checked against it before anything is copied in.
const size_t kMaxPath = 4096;
const int kDefaultMaxLine = 1024;
// Upper bound applied to maxLineLength; lines of up to 4096 bytes use a stack buffer instead of
// the heap.
const int kLineBufMax = 1 << 20;
// An event of this length or longer is cut to exactly this many bytes and gets no trailing dot.
const size_t kEventMax = 255;

}  // namespace

struct _QSLog {
    void* isa = nullptr;
    char* vendorName = nullptr;
    char* productName = nullptr;
    char* moduleName = nullptr;
    char* productVersion = nullptr;
    char* buildVersion = nullptr;
    char* logBaseDir = nullptr;
    int isEncrypted = 0;
    // Read by writer threads without the lock.
    std::atomic<int> isEnabled{1};
    std::atomic<int> level{10};
    std::atomic<int> formatFlags{kQSLogAllFormatFlags};
    void* userInfo = nullptr;
    std::atomic<int> maxLineLength{kDefaultMaxLine};
    char* path = nullptr;
    char* backupPath = nullptr;
    std::atomic<bool> hasPath{false};  // path is set; read by writers without the lock
    // 2 means standard error; this code never closes descriptors 0 to 2.
    std::atomic<int> fd{2};
    // Inode of the opened file; checkFile compares it with the inode now at path to notice that
    // the file was replaced or removed.
    long inode = 0;
    std::atomic<QSLogCallBack> callBack{nullptr};
    int _pid = 0;
    pthread_mutex_t rotateLock;
    // Size in bytes (10 MiB) beyond which checkFile rotates the file.
    int maxsize = 0xa00000;
    void* _reserved0 = nullptr;
    // How the file was opened, to find its folder again for checks and rotation.
    char* openBaseDir = nullptr;
    char* openFileName = nullptr;
    int openRelative = 0;
};

// Once installed, a handle is owned through this pointer: QSLogSetDefault frees the handle it
// replaces.
static std::atomic<QSLogRef> defaultLogRef{nullptr};
// Second of the last time-stamped line, shared by all handles.
static std::atomic<time_t> last_tv_sec{0};

namespace {

char* dupOrNull(const char* s) { return s ? strdup(s) : nullptr; }

// The copy is made before the old text is freed, so a field can be given its own text; a null
// value leaves the field null.
void replaceText(char** field, const char* value) {
    char* copy = dupOrNull(value);
    free(*field);
    *field = copy;
}

// Files in the user's folders are made with the real user's rights, even in
// a set-user-id process (the fs ids are per thread on Linux).
class RealUserFsRights {
public:
    // setfsuid and setfsgid with -1 change nothing and answer the current ids, which are tested
    // first so nothing is switched when they already match the real ids. The group is set before
    // the user, because giving up a privileged user id may remove the right to change the group.
    // m_ok is computed by reading the ids back, since the calls answer the previous id rather than
    // success.
    RealUserFsRights() : m_switched(false), m_ok(true), m_prevUid(0), m_prevGid(0) {
        uid_t ruid = getuid();
        gid_t rgid = getgid();
        if ((uid_t)setfsuid((uid_t)-1) == ruid && (gid_t)setfsgid((gid_t)-1) == rgid)
            return;
        m_switched = true;
        m_prevGid = (gid_t)setfsgid(rgid);
        m_prevUid = (uid_t)setfsuid(ruid);
        m_ok = (uid_t)setfsuid((uid_t)-1) == ruid && (gid_t)setfsgid((gid_t)-1) == rgid;
    }
    // Restores the user id first, so that privilege is back before the group is restored.
    ~RealUserFsRights() {
        if (m_switched) {
            setfsuid(m_prevUid);
            setfsgid(m_prevGid);
        }
    }
    bool ok() const { return m_ok; }

private:
    bool m_switched;
    bool m_ok;
    uid_t m_prevUid;
    gid_t m_prevGid;
};

// Folders, and files with a single link, are given to the real user. Works on
// an open descriptor, so no link is ever followed.
void giveToRealUser(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return;
    // A regular file with more than one link may share its inode with some other name, so its
    // owner is left alone.
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1)) {
        if (fchown(fd, getuid(), getgid()) != 0) {
            // Already the user's, or not ours to give: nothing more to do.
        }
    }
}

// Walks (and creates) the log folder one component at a time, never following
// a link. Fills path with the folder's path; answers the folder's descriptor
// or -1 after printing why. Runs with the real user's rights.
int openLogFolder(QSLogRef log, const char* baseDir, int relativeToUser, char* path, bool quiet) {
    const char* home = "";
    struct passwd pw;
    struct passwd* pwp = nullptr;
    char pwbuf[16384];
    // Without relativeToUser the path is built from "/" alone; for example baseDir "a/b" gives
    // "/a" and then "/a/b".
    path[0] = '\0';
    if (relativeToUser) {
        int rc = getpwuid_r(getuid(), &pw, pwbuf, sizeof(pwbuf), &pwp);
        if (rc != 0 || !pwp) {
            if (!quiet)
                fprintf(stderr, "getpwuid(%d) failed: %s\n", (int)getuid(), strerror(rc ? rc : ENOENT));
            return -1;
        }
        home = pwp->pw_dir ? pwp->pw_dir : "";
        if (strlen(home) >= kMaxPath) {
            if (!quiet)
                fprintf(stderr, "logPath too big! pw_dir = %s\n", home);
            return -1;
        }
        strcpy(path, home);
    }
    // The home folder comes from the password database and may itself be a link.
    int dirfd = open(relativeToUser && home[0] ? home : "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
        if (!quiet)
            fprintf(stderr, "open(%s) failed: %s\n", relativeToUser && home[0] ? home : "/", strerror(errno));
        return -1;
    }
    const char* p = baseDir ? baseDir : "";
    // Splits baseDir on '/'. Empty components from doubled, leading or trailing slashes are
    // skipped, so "x//y/" yields "x" and then "y". A component that starts with a newline is
    // skipped as well.
    while (*p) {
        const char* end = strchr(p, '/');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        const char* comp = p;
        p = end ? end + 1 : p + n;
        if (n == 0 || comp[0] == '\n')
            continue;
        size_t len = strlen(path);
        // The check leaves room for the slash, the component and the terminator.
        if (len + 1 + n + 1 > kMaxPath) {
            if (!quiet)
                fprintf(stderr, "logPath too big! pw_dir = %s, log_dir = %s\n", home, baseDir);
            close(dirfd);
            return -1;
        }
        path[len] = '/';
        memcpy(path + len + 1, comp, n);
        path[len + 1 + n] = '\0';
        const char* name = path + len + 1;
        // EEXIST is accepted so an existing folder is reused; created records whether this call
        // made the folder.
        bool created = mkdirat(dirfd, name, 0755) == 0;
        if (!created && errno != EEXIST) {
            if (!quiet)
                fprintf(stderr, "mkdir(%s) failed: %s\n", path, strerror(errno));
            close(dirfd);
            return -1;
        }
        // O_NOFOLLOW makes the open fail when a link stands in place of a component, rather than
        // following it.
        int next = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // errno is saved because close may change it before the message is printed.
        int err = errno;
        close(dirfd);
        if (next < 0) {
            if (!quiet)
                fprintf(stderr, "open(%s) failed: %s\n", path, strerror(err));
            return -1;
        }
        dirfd = next;
        // Folders under the home are the user's; elsewhere only what we made.
        if (relativeToUser || created)
            giveToRealUser(dirfd);
    }
    // For a file named after the module, the ten bytes cover "/", ".log", ".old" and the
    // terminator.
    if (strlen(path) + strlen(log->moduleName) + 10 > kMaxPath) {
        if (!quiet)
            fprintf(stderr, "%s pw_dir = %s, log_dir = %s, modName = %s\n", "logPath too big for module name!",
                    home, baseDir ? baseDir : "", log->moduleName);
        close(dirfd);
        return -1;
    }
    return dirfd;
}

// Opens the log file; fills the paths of the file and its rotation copy.
int openLogFile(QSLogRef log, const char* baseDir, const char* fileName, int relativeToUser, char* path,
                char* backup, long* inodeOut) {
    // The real user's ids are held for the whole call, across the folder walk and the creation of
    // the file.
    RealUserFsRights rights;
    if (!rights.ok()) {
        fprintf(stderr, "open(%s) failed: %s\n", log->moduleName, "cannot take the real user's rights");
        return -1;
    }
    int dirfd = openLogFolder(log, baseDir, relativeToUser, path, false);
    if (dirfd < 0)
        return -1;
    char name[kMaxPath];
    snprintf(name, sizeof(name), "%s.log", fileName);
    size_t len = strlen(path);
    // Extends the folder path to the file path, and the next line derives the copy by adding
    // ".old", e.g. /home/u/logs/mod.log and /home/u/logs/mod.log.old.
    snprintf(path + len, kMaxPath - len, "/%s", name);
    snprintf(backup, kMaxPath, "%s.old", path);
    // O_APPEND makes every write land at the current end of the file, including after another
    // process or the rotation truncates it.
    int fd = QSOpenRegularAt(dirfd, name, O_WRONLY | O_CREAT | O_APPEND, 0644);
    int err = errno;
    close(dirfd);
    if (fd < 0) {
        fprintf(stderr, "open(%s) failed: %s\n", path, strerror(err));
        // errno is restored so the caller sees the open's error and not one from close.
        errno = err;
        return -1;
    }
    giveToRealUser(fd);
    struct stat st;
    *inodeOut = fstat(fd, &st) == 0 ? (long)st.st_ino : 0;
    return fd;
}

void rotate(QSLogRef log) {
    {
        RealUserFsRights rights;
        char dir[kMaxPath];
        // The folder is walked again from the saved open parameters, so no link is followed; quiet
        // keeps a failed walk from printing anything.
        int dirfd = rights.ok() ? openLogFolder(log, log->openBaseDir, log->openRelative, dir, true) : -1;
        if (dirfd >= 0) {
            // The file names are the parts after the last slash of the stored paths; the copy goes
            // into the .old file, truncated first.
            const char* liveName = strrchr(log->path, '/') + 1;
            const char* backupName = strrchr(log->backupPath, '/') + 1;
            int out = QSOpenRegularAt(dirfd, backupName, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int in = QSOpenRegularAt(dirfd, liveName, O_RDONLY, 0);
            if (out >= 0 && in >= 0) {
                char buf[4096];
                for (;;) {
                    ssize_t n = read(in, buf, sizeof(buf));
                    if (n == 0)
                        break;
                    if (n < 0) {
                        if (errno == EINTR)
                            continue;
                        fprintf(stderr, "qslog: error while reading from %s: %s\n", log->path, strerror(errno));
                        break;
                    }
                    if (!QSWriteAll(out, buf, (size_t)n))
                        break;
                }
                giveToRealUser(out);
            }
            if (out >= 0)
                close(out);
            if (in >= 0)
                close(in);
            close(dirfd);
        }
    }
    // Truncation goes through the open descriptor, so the same file carries on from offset zero.
    if (ftruncate(log->fd.load(), 0) != 0)
        fprintf(stderr, "qslog: ftruncate failed: %s\n", strerror(errno));
}

void dropPaths(QSLogRef log) {
    // hasPath is cleared before the paths are freed, so writers reading it without the lock stop
    // calling checkFile first.
    log->hasPath.store(false);
    free(log->path);
    free(log->backupPath);
    log->path = nullptr;
    log->backupPath = nullptr;
}

// Called with rotateLock held.
void reopen(QSLogRef log) {
    fprintf(stderr, "qslog: re-opening %s\n", log->path);
    char path[kMaxPath];
    char backup[kMaxPath];
    long inode = 0;
    int oldfd = log->fd.load();
    // The file is opened afresh from the saved open parameters; if that fails, the paths are
    // dropped and the log falls back to standard error.
    int fd = openLogFile(log, log->openBaseDir, log->openFileName, log->openRelative, path, backup, &inode);
    if (fd < 0) {
        dropPaths(log);
        log->fd.store(2);
        if (oldfd > 2)
            close(oldfd);
        return;
    }
    // Keep the descriptor number so a line being written by another thread
    // never lands in an unrelated file.
    if (oldfd > 2 && dup3(fd, oldfd, O_CLOEXEC) == oldfd) {
        close(fd);
    } else {
        // Reached when there was no file descriptor above 2 to reuse or dup3 failed; the new
        // descriptor number is then published.
        if (oldfd > 2)
            close(oldfd);
        log->fd.store(fd);
    }
    log->inode = inode;
}

void checkFile(QSLogRef log, time_t nowSec) {
    // Skips the check when the second equals that of the last time-stamped line, so a busy log
    // stats its file at most about once per second.
    if (nowSec == last_tv_sec.load(std::memory_order_relaxed))
        return;
    pthread_mutex_lock(&log->rotateLock);
    // Only a log with a file of its own (descriptor above 2) is checked.
    if (log->path && log->backupPath && log->fd.load() > 2) {
        struct stat st;
        long inode = 0;
        bool found;
        {
            RealUserFsRights rights;
            // Looks up the path itself without following a link, under the real user's rights.
            found = rights.ok() && fstatat(AT_FDCWD, log->path, &st, AT_SYMLINK_NOFOLLOW) == 0;
        }
        if (found)
            inode = (long)st.st_ino;
        // A missing file leaves inode at 0, which differs from the stored inode, so reopen creates
        // the file again.
        if (inode != log->inode) {
            reopen(log);
        } else if (st.st_size > log->maxsize) {
            // Resetting the shared second makes the next write check again, even within the same
            // second.
            last_tv_sec.store(0, std::memory_order_relaxed);
            rotate(log);
        }
    }
    pthread_mutex_unlock(&log->rotateLock);
}

// The thread id costs a system call; keep it per thread (reset in a forked child).
thread_local int t_tid = 0;

void forgetTid() { t_tid = 0; }

int currentTid() {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    if (t_tid == 0) {
        // pthread_once installs the fork handler only once per process; in the child the handler
        // clears the cached id, so the next call fetches the child's own id.
        pthread_once(&once, [] { pthread_atfork(nullptr, nullptr, forgetTid); });
        t_tid = (int)gettid();
    }
    return t_tid;
}

// Maps a level to a word by range, e.g. 15 gives "warn " and 53 gives "debug2 "; only levels above
// 50 are written into buf.
const char* levelWord(int level, char* buf, size_t size) {
    if (level <= 0)
        return "panic ";
    if (level <= 10)
        return "error ";
    if (level <= 20)
        return "warn ";
    if (level <= 30)
        return "info ";
    if (level <= 40)
        return "debug ";
    if (level <= 50)
        return "para ";
    snprintf(buf, size, "debug%d ", level - 51);
    return buf;
}

// A line under construction: a piece goes in whole when it is shorter than
// the space left, otherwise it is left out.
struct Line {
    char* buf;
    size_t cap;
    size_t len;
    // A piece is taken only when it is shorter than the space left, which keeps one byte for the
    // terminator; with cap 8 and len 3 at most 4 bytes fit.
    bool add(const char* s, size_t n) {
        if (n >= cap - len)
            return false;
        memcpy(buf + len, s, n);
        len += n;
        buf[len] = '\0';
        return true;
    }
    bool add(const char* s) { return add(s, strlen(s)); }
};

}  // namespace

// ---------------------------------------------------------------------------

QSLogRef QSLogCreate(const char* vendorName, const char* productName, const char* moduleName) {
    if (!vendorName || !productName || !moduleName)
        return nullptr;
    QSLogRef log = new (std::nothrow) _QSLog();
    if (!log)
        return nullptr;
    // Only the last path component of the module name is kept, e.g. "/usr/bin/qsd" becomes "qsd".
    const char* slash = strrchr(moduleName, '/');
    log->vendorName = strdup(vendorName);
    log->productName = strdup(productName);
    log->moduleName = strdup(slash ? slash + 1 : moduleName);
    log->productVersion = strdup("0");
    log->buildVersion = strdup("0");
    log->_pid = (int)getpid();
    bool ok = log->vendorName && log->productName && log->moduleName && log->productVersion && log->buildVersion;
    // On any failure every copy is freed, nulls included, and no handle is returned.
    if (!ok || pthread_mutex_init(&log->rotateLock, nullptr) != 0) {
        free(log->vendorName);
        free(log->productName);
        free(log->moduleName);
        free(log->productVersion);
        free(log->buildVersion);
        delete log;
        return nullptr;
    }
    return log;
}

void QSLogDeallocate(QSLogRef log) {
    if (!log)
        return;
    QSLogRef expected = log;
    // The default pointer is cleared only when it refers to this handle.
    defaultLogRef.compare_exchange_strong(expected, nullptr);
    free(log->vendorName);
    free(log->productName);
    free(log->moduleName);
    free(log->productVersion);
    free(log->buildVersion);
    free(log->logBaseDir);
    free(log->openBaseDir);
    free(log->openFileName);
    dropPaths(log);
    pthread_mutex_destroy(&log->rotateLock);
    delete log;
}

void QSLogSetDefault(QSLogRef log) {
    QSLogRef prev = defaultLogRef.exchange(log);
    // Installing the current default again must not free it.
    if (prev && prev != log)
        QSLogDeallocate(prev);
}

QSLogRef QSLogGetDefault(void) { return defaultLogRef.load(std::memory_order_acquire); }

// Applies the same enabled and level tests as the start of QSLogWriteFormatV, against the default
// log.
int QSLogWouldWrite(int level) {
    QSLogRef log = defaultLogRef.load(std::memory_order_acquire);
    return log && log->isEnabled.load(std::memory_order_relaxed) &&
           level <= log->level.load(std::memory_order_relaxed);
}

void QSLogSetEnabled(QSLogRef log, int enabled) {
    if (log)
        log->isEnabled.store(enabled);
}
int QSLogIsEnabled(QSLogRef log) { return log ? log->isEnabled.load() : 0; }
void QSLogSetLevel(QSLogRef log, int level) {
    if (log)
        log->level.store(level);
}
int QSLogGetLevel(QSLogRef log) { return log ? log->level.load() : 0; }
void QSLogSetFormatFlags(QSLogRef log, int flags) {
    if (log)
        log->formatFlags.store(flags);
}
int QSLogGetFormatFlags(QSLogRef log) { return log ? log->formatFlags.load() : 0; }
void QSLogSetUserInfo(QSLogRef log, void* userInfo) {
    if (log)
        log->userInfo = userInfo;
}
void* QSLogGetUserInfo(QSLogRef log) { return log ? log->userInfo : nullptr; }
void QSLogSetMaxLineLength(QSLogRef log, int len) {
    if (log)
        log->maxLineLength.store(len);
}
int QSLogGetMaxLineLength(QSLogRef log) { return log ? log->maxLineLength.load() : 0; }
void QSLogSetCallBack(QSLogRef log, QSLogCallBack cb) {
    if (log)
        log->callBack.store(cb);
}
QSLogCallBack QSLogGetCallBack(QSLogRef log) { return log ? log->callBack.load() : nullptr; }
void QSLogSetEncrypted(QSLogRef log, int encrypted) {
    if (log)
        log->isEncrypted = encrypted;
}
int QSLogIsEncrypted(QSLogRef log) { return log ? log->isEncrypted : 0; }
void QSLogSetLogDir(QSLogRef log, const char* dir) {
    if (log)
        replaceText(&log->logBaseDir, dir);
}
const char* QSLogGetLogDir(QSLogRef log) { return log ? log->logBaseDir : nullptr; }
void QSLogSetProductVersion(QSLogRef log, const char* v) {
    if (log)
        replaceText(&log->productVersion, v);
}
const char* QSLogGetProductVersion(QSLogRef log) { return log ? log->productVersion : nullptr; }
void QSLogSetBuildVersion(QSLogRef log, const char* v) {
    if (log)
        replaceText(&log->buildVersion, v);
}
const char* QSLogGetBuildVersion(QSLogRef log) { return log ? log->buildVersion : nullptr; }
const char* QSLogGetVendorName(QSLogRef log) { return log ? log->vendorName : nullptr; }
const char* QSLogGetProductName(QSLogRef log) { return log ? log->productName : nullptr; }
const char* QSLogGetModuleName(QSLogRef log) { return log ? log->moduleName : nullptr; }
const char* QSLogGetPath(QSLogRef log) { return log ? log->path : nullptr; }
int QSLogGetFileDescriptor(QSLogRef log) { return log ? log->fd.load() : 0; }

void QSLogSetFileDescriptor(QSLogRef log, int fd) {
    if (!log)
        return;
    // The previous descriptor is closed when it is above 2 and differs from the new one, so
    // setting the same descriptor again keeps it open.
    int old = log->fd.exchange(fd);
    if (old > 2 && old != fd)
        close(old);
}

void QSLogSetMaxSize(QSLogRef log, int size) {
    if (!log)
        return;
    printf("Setting the max log size to %d\n", size);
    log->maxsize = size;
}
int QSLogGetMaxSize(QSLogRef log) { return log ? log->maxsize : 0; }
const char* QSLogVendorNameGetDefault(void) { return "Helvane Networks"; }
const char* QSLogProductNameGetDefault(void) { return "Zirvane"; }

// A log counts as opened when it has a recorded path and its descriptor is not standard error.
int QSLogIsOpened(QSLogRef log) { return log && log->path && log->fd.load() != 2; }

void QSLogOpen(QSLogRef log) { QSLogOpenWithFileName(log, nullptr); }

int QSLogOpenWithFileName(QSLogRef log, const char* fileName) {
    if (!log)
        return -1;
    // Opens under logBaseDir, relative to the real user's home.
    return QSLogOpenWithBaseDir(log, log->logBaseDir, fileName, 1);
}

int QSLogOpenWithBaseDir(QSLogRef log, const char* baseDir, const char* fileName, int relativeToUser) {
    // Answers -1 for a log that is already opened; QSLogClose sets the descriptor back to 2 and so
    // makes opening possible again.
    if (!log || QSLogIsOpened(log))
        return -1;
    const char* name = fileName ? fileName : log->moduleName;
    char path[kMaxPath];
    char backup[kMaxPath];
    long inode = 0;
    pthread_mutex_lock(&log->rotateLock);
    // The lock keeps checkFile and reopen out while the file and its paths change.
    int fd = openLogFile(log, baseDir, name, relativeToUser, path, backup, &inode);
    if (fd < 0) {
        dropPaths(log);
        log->fd.store(2);
        pthread_mutex_unlock(&log->rotateLock);
        return fd;
    }
    // The paths and the open parameters are stored so checkFile, reopen and rotate can find the
    // folder and file again; the descriptor is published last.
    replaceText(&log->path, path);
    replaceText(&log->backupPath, backup);
    log->hasPath.store(log->path && log->backupPath);
    replaceText(&log->openBaseDir, baseDir);
    replaceText(&log->openFileName, name);
    log->openRelative = relativeToUser;
    log->inode = inode;
    log->fd.store(fd);
    pthread_mutex_unlock(&log->rotateLock);
    return fd;
}

void QSLogClose(QSLogRef log) {
    if (!log)
        return;
    pthread_mutex_lock(&log->rotateLock);
    // The paths stay recorded, but checkFile skips a log whose descriptor is 2, and lines go to
    // standard error.
    int old = log->fd.exchange(2);
    if (old > 2)
        close(old);
    pthread_mutex_unlock(&log->rotateLock);
}

int QSLogWriteFormat(QSLogRef log, const char* event, int level, const char* file, int line,
                     const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int r = QSLogWriteFormatV(log, event, level, file, line, format, ap);
    va_end(ap);
    return r;
}

int QSLogWriteFormatV(QSLogRef log, const char* event, int level, const char* file, int line,
                      const char* format, va_list ap) {
    // Lines whose level is above the setting, or any line from a disabled log, are dropped and the
    // call answers 0.
    if (!log || !log->isEnabled.load(std::memory_order_relaxed) ||
        level > log->level.load(std::memory_order_relaxed))
        return 0;

    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // The file is checked before the line is built, so a reopened or rotated file receives this
    // line.
    if (log->hasPath.load(std::memory_order_relaxed))
        checkFile(log, tv.tv_sec);

    int maxLen = log->maxLineLength.load(std::memory_order_relaxed);
    // The limit is clamped to 1 .. kLineBufMax; a limit of 1 leaves room only for the terminator,
    // so the line comes out empty.
    if (maxLen < 1)
        maxLen = 1;
    if (maxLen > kLineBufMax)
        maxLen = kLineBufMax;
    char stackBuf[4096];
    char* heapBuf = nullptr;
    Line out;
    // A line too large for the stack buffer is built on the heap; if that allocation fails the
    // line is dropped and the call answers 0.
    if ((size_t)maxLen <= sizeof(stackBuf)) {
        out.buf = stackBuf;
    } else {
        heapBuf = static_cast<char*>(malloc((size_t)maxLen));
        if (!heapBuf)
            return 0;
        out.buf = heapBuf;
    }
    out.cap = (size_t)maxLen;
    out.len = 0;
    out.buf[0] = '\0';

    int flags = log->formatFlags.load(std::memory_order_relaxed);
    char piece[512];
    // The short stamp is digits followed by unpadded microseconds; the long stamp has separators
    // and milliseconds padded to three digits. When both flags are set, as with
    // kQSLogAllFormatFlags, the short form is used.
    if (flags & (kQSLogTimestampFormatFlag | kQSLogTimestampLongFormatFlag)) {
        struct tm tm;
        time_t sec = tv.tv_sec;
        localtime_r(&sec, &tm);
        size_t n;
        if (flags & kQSLogTimestampFormatFlag) {
            n = strftime(piece, sizeof(piece), "%Y%m%d%H%M%S", &tm);
            snprintf(piece + n, sizeof(piece) - n, ".%lu ", (unsigned long)tv.tv_usec);
        } else {
            n = strftime(piece, sizeof(piece), "%Y-%m-%d %H:%M:%S", &tm);
            snprintf(piece + n, sizeof(piece) - n, ".%03lu ", (unsigned long)(tv.tv_usec / 1000));
        }
        out.add(piece);
        // Records the second of this line so checkFile can skip its check for the rest of that
        // second.
        last_tv_sec.store(tv.tv_sec, std::memory_order_relaxed);
    }
    if (flags & kQSLogProcessIdentifierFormatFlag) {
        // Written as module[p<pid>.t<tid>]; the thread id comes in under the process flag.
        snprintf(piece, sizeof(piece), "%s[p%d.t%d] ", log->moduleName, log->_pid, currentTid());
        out.add(piece);
    }
    // An event shorter than kEventMax is followed by a dot, e.g. "net" gives "net.".
    if (event) {
        size_t n = strlen(event);
        if (n >= kEventMax) {
            out.add(event, kEventMax);
        } else {
            memcpy(piece, event, n);
            piece[n] = '.';
            out.add(piece, n + 1);
        }
    }
    char wordBuf[32];
    out.add(levelWord(level, wordBuf, sizeof(wordBuf)));

    size_t room = out.cap - out.len;
    // The message goes straight into the room left. If it does not fit, or vsnprintf fails, len
    // does not advance and the terminator at len removes any partial text, so the whole message is
    // left out.
    int n = vsnprintf(out.buf + out.len, room, format, ap);
    if (n >= 0 && (size_t)n < room)
        out.len += (size_t)n;
    out.buf[out.len] = '\0';

    // Only the base name of the source file is shown, e.g. " (main.c:42)".
    if ((flags & kQSLogSourceFormatFlag) && file && line > 0) {
        const char* base = strrchr(file, '/');
        snprintf(piece, sizeof(piece), " (%s:%d)", base ? base + 1 : file, line);
        out.add(piece);
    }

    int result;
    QSLogCallBack cb = log->callBack.load();
    if (cb) {
        // The callback receives the line without a newline; the result is 1 when it answers zero
        // or more.
        result = cb(log, QSLogCallBackEventWrite, level, out.buf, log->userInfo) >= 0;
    } else {
        // The newline is left out when the line already fills its limit. The line goes out in a
        // single write, and the result is 1 only when all of it was written.
        out.add("\n", 1);
        ssize_t w = write(log->fd.load(std::memory_order_relaxed), out.buf, out.len);
        result = w == (ssize_t)out.len;
    }
    free(heapBuf);
    return result;
}

char* QSLogCopyDescription(QSLogRef log) {
    if (!log)
        return nullptr;
    char* text = nullptr;
    // asprintf allocates the text; on failure nothing is returned.
    if (asprintf(&text,
                 "<QSLog 0x%p \"%s/%s/%s\" version %s, build %s; enabled %s, encrypt %s, level %d, "
                 "formatFlags 0x%x, userInfo 0x%p, fd %d, callBack 0x%p>",
                 (void*)log, log->vendorName, log->productName, log->moduleName, log->productVersion,
                 log->buildVersion, log->isEnabled.load() ? "YES" : "NO", log->isEncrypted ? "YES" : "NO",
                 log->level.load(), (unsigned)log->formatFlags.load(), log->userInfo, log->fd.load(),
                 (void*)log->callBack.load()) < 0)
        return nullptr;
    return text;
}
