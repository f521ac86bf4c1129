#include "kyvel_linux/ConnStore/ConnStore.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <jansson.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "xplatform/qsxp/QSOpenFile.h"
#include "xplatform/qsxp/QSLog.h"

namespace {

const char* const EV = "conn_store";

// What the user is told when a change fails.
const char* const kStoreBusyText = conn_store_busy_text;
const char kStoreNotRegularText[] = "Cannot change the connection list: the connections file is not a regular file";
const char kStoreTooLargeText[] = "The connections file is too large to read (over 1048576 bytes)";
const char kListTooLargeText[] = "Cannot save the connection list: it would be larger than 1048576 bytes";
static_assert(CONN_STORE_MAX_SIZE == 1048576, "the texts above name the limit");

std::string WriteFailureText(int err) {
    if (err == ENOSPC || err == EDQUOT) return "Cannot save the connection list: the disk is full";
    return std::string("Cannot save the connection list: ") + strerror(err);
}

std::string Because(const char* what, int err) { return std::string(what) + ": " + strerror(err); }

// A path as the user is told it: the store's path keeps a doubled slash.
std::string ShownPath(std::string path) {
    for (size_t p; (p = path.find("//")) != std::string::npos;) path.erase(p, 1);
    return path;
}

bool IsLineValid(const std::string& line, const char** missing) {
    for (const auto& field : conn_store_fields) {
        if (line.find(field) == std::string::npos) {
            if (missing) *missing = field;
            return false;
        }
    }
    return true;
}

// The store's text, read through a descriptor that follows no link and does
// not block on a FIFO. exists is false when there is no file, oversize true
// when it is a regular file too large to read.
bool ReadStoreText(std::string& text, bool& exists, std::string* why, bool* oversize = nullptr) {
    text.clear();
    exists = false;
    if (oversize) *oversize = false;
    std::string path = get_connection_store_file_path();
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        int err = errno;
        QSLOG(EV, kQSLogError, "Cannot open the connections file %s: %s", path.c_str(), strerror(err));
        *why = err == ELOOP ? kStoreNotRegularText : Because("Cannot read the connections file", err);
        return false;
    }
    struct stat st;
    bool statted = fstat(fd, &st) == 0;
    if (!statted || !S_ISREG(st.st_mode) || st.st_size > CONN_STORE_MAX_SIZE) {
        QSLOG(EV, kQSLogError, "The connections file %s is not a regular file of at most %d bytes", path.c_str(),
              CONN_STORE_MAX_SIZE);
        bool big = statted && S_ISREG(st.st_mode);
        if (oversize) *oversize = big;
        *why = big ? kStoreTooLargeText : kStoreNotRegularText;
        close(fd);
        return false;
    }
    exists = true;
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            QSLOG(EV, kQSLogError, "Cannot read the connections file %s: %s", path.c_str(), strerror(err));
            *why = Because("Cannot read the connections file", err);
            close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(buf, size_t(n));
        if (text.size() > CONN_STORE_MAX_SIZE) {
            QSLOG(EV, kQSLogError, "The connections file %s grew over %d bytes", path.c_str(), CONN_STORE_MAX_SIZE);
            *why = kStoreTooLargeText;
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

const char kTempPrefix[] = ".kyvel_Connections.txt.";
// Outside the temporary files' names, so no clean-up ever takes it.
const char kLockName[] = ".kyvel_Connections.lock";
const int kMaxAsideNumber = 999;

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool MakeDir(const std::string& dir) {
    if (mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return true;
    QSLOG(EV, kQSLogError, "Cannot create %s: %s", dir.c_str(), strerror(errno));
    return false;
}

// Longest wait for another change to end: past it a change gives up as busy
// rather than hold the window it runs for.
const int kLockWaitMs = conn_store_lock_wait_ms;

// Waiting threads left blocked in flock by waits that ran out.
std::atomic<int> g_leftWaiters{0};

// Takes the flock on fd, waiting at most waitMs. A wait that runs out
// leaves a thread blocked in flock; it closes fd (so drops the lock) as soon
// as it gets it. Answers false with errno EWOULDBLOCK when the wait ran out;
// fd then belongs to that thread. While such a thread is left, later waits
// poll instead, so a lock held without end costs one thread and one
// descriptor, not one per wait.
bool LockWithin(int fd, bool& fdGiven, int waitMs) {
    fdGiven = false;
    int rc;
    while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc == 0) return true;
    if (errno != EWOULDBLOCK) return false;
    // No time left to wait: the one try was all.
    if (waitMs <= 0) return false;
    if (g_leftWaiters.load() > 0) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
            }
            if (rc == 0) return true;
            if (errno != EWOULDBLOCK) return false;
            if (std::chrono::steady_clock::now() >= end) return false;
        }
    }
    // Polling would starve behind busy writers; the kernel's queue of
    // blocked waiters does not. Shared by this caller and the waiting
    // thread, counted by hand: kyvelUi exports its symbols, and a
    // std::shared_ptr's out-of-line parts of its own then stand in for the
    // libraries' (the sanitizer build stops on the mismatch).
    struct Wait {
        std::mutex m;
        std::condition_variable cv;
        bool done = false, abandoned = false;
        int rc = -1, err = 0;
        std::atomic<int> refs{2};
        void unref() {
            if (refs.fetch_sub(1) == 1) delete this;
        }
    };
    Wait* w = new Wait();
    try {
        std::thread([w, fd] {
            int r;
            while ((r = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
            }
            int e = errno;
            {
                std::lock_guard<std::mutex> lk(w->m);
                w->done = true;
                w->rc = r;
                w->err = e;
                if (w->abandoned) {
                    close(fd);
                    g_leftWaiters--;
                }
                w->cv.notify_all();
            }
            w->unref();
        }).detach();
    } catch (const std::system_error&) {
        delete w;
        errno = EAGAIN;
        return false;
    }
    bool done, ok = false;
    int err = 0;
    {
        std::unique_lock<std::mutex> lk(w->m);
        done = w->cv.wait_for(lk, std::chrono::milliseconds(waitMs), [&] { return w->done; });
        if (done) {
            ok = w->rc == 0;
            err = w->err;
        } else {
            w->abandoned = true;
            g_leftWaiters++;
        }
    }
    w->unref();
    if (!done) {
        fdGiven = true;
        errno = EWOULDBLOCK;
        return false;
    }
    errno = err;
    return ok;
}

// Held by every change across its read, change and rename, so that changes
// from several windows or programs never undo one another. The lock file
// stays; a lock taken on a file that was replaced meanwhile is taken again.
// The wait for it is bounded; why it was not taken goes to *why.
class StoreLock {
public:
    StoreLock(std::string* why, int waitMs) {
        std::string home = conn_store_home_dir();
        if (!MakeDir(home + "/.kyvel_secure") || !MakeDir(home + "/.kyvel_secure/kyvel")) {
            *why = Because("Cannot change the connection list: cannot create its folder", errno);
            return;
        }
        std::string p = get_connection_store_file_path();
        p = p.substr(0, p.rfind('/') + 1) + kLockName;
        for (int attempt = 0; attempt < 16; attempt++) {
            int fd = open(p.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
            if (fd < 0) {
                int err = errno;
                QSLOG(EV, kQSLogError, "Cannot open the lock file %s: %s", p.c_str(), strerror(err));
                // O_NOFOLLOW refuses a link with ELOOP; a folder cannot be opened for writing.
                *why = err == ELOOP || err == EISDIR
                           ? "Cannot change the connection list: its lock file is not a regular file"
                           : Because("Cannot change the connection list: cannot open its lock file", err);
                return;
            }
            struct stat held, named;
            if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
                QSLOG(EV, kQSLogError, "The lock file %s is not a regular file", p.c_str());
                *why = "Cannot change the connection list: its lock file is not a regular file";
                close(fd);
                return;
            }
            bool given = false;
            if (!LockWithin(fd, given, waitMs)) {
                int err = errno;
                if (!given) close(fd);
                if (err == EWOULDBLOCK) {
                    QSLOG(EV, kQSLogError, "The lock %s stayed busy for %d ms; nothing changed", p.c_str(),
                          waitMs > 0 ? waitMs : 0);
                    *why = kStoreBusyText;
                } else {
                    QSLOG(EV, kQSLogError, "Cannot lock %s: %s", p.c_str(), strerror(err));
                    *why = Because("Cannot change the connection list: cannot lock it", err);
                }
                return;
            }
            if (lstat(p.c_str(), &named) == 0 && SameFile(held, named)) {
                m_fd = fd;
                return;
            }
            close(fd);
        }
        QSLOG(EV, kQSLogError, "Cannot lock %s: it keeps being replaced", p.c_str());
        *why = "Cannot change the connection list: its lock file keeps being replaced";
    }
    ~StoreLock() {
        if (m_fd >= 0) close(m_fd);
    }
    bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};


// A rewrite holds an exclusive lock on its temporary file until the file is
// renamed or removed, so one that nobody holds was left by a rewrite that died.
// The lock is taken before the name is checked again, so a file removed
// between its creation and its owner's lock is noticed by that owner.
void RemoveStaleTempFiles(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
        const char* n = e->d_name;
        if (strncmp(n, kTempPrefix, sizeof kTempPrefix - 1) != 0) continue;
        const char* suffix = n + sizeof kTempPrefix - 1;
        if (strlen(suffix) != 6 || strspn(suffix, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") != 6)
            continue;
        std::string p = dir + "/" + n;
        int fd = open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held, named;
        if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            lstat(p.c_str(), &named) == 0 && SameFile(held, named)) {
            if (unlink(p.c_str()) == 0) QSLOG(EV, kQSLogInfo, "Removed %s, left by an unfinished rewrite", n);
        }
        close(fd);
    }
    closedir(d);
}

// A new private temporary file in dir, locked (see RemoveStaleTempFiles); its
// name in name.
int CreateLockedTempFile(const std::string& dir, std::vector<char>& name) {
    const std::string tmpl = dir + "/" + kTempPrefix + "XXXXXX";
    for (int attempt = 0; attempt < 16; attempt++) {
        name.assign(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        int fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) return -1;
        int rc;
        while ((rc = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (rc != 0) {
            int err = errno;
            unlink(name.data());
            close(fd);
            errno = err;
            return -1;
        }
        struct stat mine, named;
        if (fstat(fd, &mine) == 0 && lstat(name.data(), &named) == 0 && SameFile(mine, named)) return fd;
        // Another rewrite took it for stale before the lock was ours.
        close(fd);
    }
    errno = EAGAIN;
    return -1;
}

// Renames path to a name no file holds: path + ".oversize", else
// path + ".oversize.1", ".2" and so on, so that no earlier store is replaced.
bool MoveAside(const std::string& path, std::string& aside) {
    for (int n = 0; n <= kMaxAsideNumber; n++) {
        aside = path + ".oversize";
        if (n > 0) aside += "." + std::to_string(n);
        if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return true;
        if (errno == EINVAL || errno == ENOSYS) {
            // A file system without the flag: a new link is just as exclusive.
            if (link(path.c_str(), aside.c_str()) == 0) {
                if (unlink(path.c_str()) == 0) return true;
                int err = errno;
                unlink(aside.c_str());
                errno = err;
                return false;
            }
        }
        if (errno != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
}

// Puts a new store in place: a private file in the same folder, synced, then
// renamed over the old one. Whatever is not a regular file at the path is left
// alone. An oversize store is set aside first; what the user is told of that
// goes to *aside (when given). The caller holds the StoreLock.
bool ReplaceStore(const std::string& text, std::string* why, std::string* asideText = nullptr) {
    if (text.size() > CONN_STORE_MAX_SIZE) {
        QSLOG(EV, kQSLogError, "The connections file would grow over %d bytes", CONN_STORE_MAX_SIZE);
        *why = kListTooLargeText;
        return false;
    }
    std::string home = conn_store_home_dir();
    if (!MakeDir(home + "/.kyvel_secure") || !MakeDir(home + "/.kyvel_secure/kyvel")) {
        *why = Because("Cannot save the connection list: cannot create its folder", errno);
        return false;
    }
    std::string path = get_connection_store_file_path();
    std::string dir = path.substr(0, path.rfind('/'));
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            QSLOG(EV, kQSLogError, "The connections file %s is not a regular file; left as it is", path.c_str());
            *why = kStoreNotRegularText;
            return false;
        }
        // Nothing can read an oversize store, so it would block every save;
        // it is moved aside rather than lost.
        if (st.st_size > CONN_STORE_MAX_SIZE) {
            std::string aside;
            if (!MoveAside(path, aside)) {
                int err = errno;
                QSLOG(EV, kQSLogError, "Cannot move the oversize connections file aside: %s", strerror(err));
                *why = Because("Cannot save the connection list: cannot keep the oversize connections file", err);
                return false;
            }
            QSLOG(EV, kQSLogError, "The connections file was over %d bytes; it is kept as %s", CONN_STORE_MAX_SIZE,
                  aside.c_str());
            if (asideText)
                *asideText = "The connections file was too large to read (over 1048576 bytes): it is kept, unchanged, "
                             "as " + ShownPath(aside) + ". The list holds only what was saved since.";
        }
    } else if (errno != ENOENT) {
        int err = errno;
        QSLOG(EV, kQSLogError, "Cannot examine %s: %s", path.c_str(), strerror(err));
        *why = Because("Cannot save the connection list: cannot examine the connections file", err);
        return false;
    }
    RemoveStaleTempFiles(dir);
    std::vector<char> name;
    int fd = CreateLockedTempFile(dir, name);
    if (fd < 0) {
        int err = errno;
        QSLOG(EV, kQSLogError, "Error opening connections file: %s", strerror(err));
        *why = WriteFailureText(err);
        return false;
    }
    // Renamed or removed while still locked: an unlocked temporary file is stale.
    bool ok = fchmod(fd, 0600) == 0 && QSWriteAll(fd, text) && fsync(fd) == 0 && rename(name.data(), path.c_str()) == 0;
    int err = errno;
    if (!ok) {
        QSLOG(EV, kQSLogError, "Error writing connections file %s: %s", path.c_str(), strerror(err));
        *why = WriteFailureText(err);
        unlink(name.data());
        close(fd);
        return false;
    }
    close(fd);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

// The store's lines without their line feeds.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

// The line's JSON value, every byte of it: a NUL inside makes it invalid
// rather than cutting it short.
json_t* LoadLine(const std::string& line) {
    json_error_t err;
    return json_loadb(line.data(), line.size(), 0, &err);
}

// The object of a valid line, or null.
json_t* ParseLine(const std::string& line) {
    if (!IsLineValid(line, nullptr)) return nullptr;
    json_t* obj = LoadLine(line);
    if (obj && !json_is_object(obj)) {
        json_decref(obj);
        return nullptr;
    }
    return obj;
}

bool NameMatches(json_t* obj, const char* connName) {
    const char* name = json_string_value(json_object_get(obj, "connName"));
    return name && strcmp(name, connName) == 0;
}

}  // namespace

const char conn_store_fields[2][256] = {"connName", "baseUrl"};
const int conn_store_lock_wait_ms = 5000;

std::string conn_store_home_dir() {
    const char* home = getenv("HOME");
    if (home && home[0] == '/') return home;
    struct passwd pw;
    struct passwd* pwp = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &pwp) == 0 && pwp && pw.pw_dir && pw.pw_dir[0] == '/')
        return pw.pw_dir;
    // Nowhere safe to write; a relative path would depend on the working folder.
    return "/nonexistent";
}

std::string get_connection_store_file_path() {
    return conn_store_home_dir() + "/" + ".kyvel_secure/kyvel/" + "/.kyvel_Connections.txt";
}

json_t* load_json(const char* text) {
    if (!text) return nullptr;
    json_error_t err;
    return json_loads(text, 0, &err);
}

FILE* open_connection_store_for_read() {
    std::string path = get_connection_store_file_path();
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            QSLOG(EV, kQSLogError, "Cannot open the connections file %s: %s", path.c_str(), strerror(errno));
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > CONN_STORE_MAX_SIZE) {
        QSLOG(EV, kQSLogError, "The connections file %s is not a regular file of at most %d bytes", path.c_str(),
              CONN_STORE_MAX_SIZE);
        close(fd);
        return nullptr;
    }
    FILE* fp = fdopen(fd, "r");
    if (!fp) close(fd);
    return fp;
}

unsigned read_next_line_from_fp(FILE* fp, std::string& line) {
    for (;;) {
        line.clear();
        // Lines end only at a line feed, whatever bytes they hold (a NUL too),
        // as the rewrite splits them.
        bool any = false;
        int c;
        while ((c = getc(fp)) != EOF) {
            any = true;
            // A line longer than the whole store can be is never valid.
            if (line.size() <= CONN_STORE_MAX_SIZE) line.push_back(char(c));
            if (c == '\n') break;
        }
        if (!any) return 0;
        const char* missing = nullptr;
        // No JSON text holds a NUL byte; a caller reading the line as a C
        // string would see only what comes before it.
        bool nul = line.find('\0') != std::string::npos;
        if (!nul && IsLineValid(line, &missing) && line.size() <= CONN_STORE_MAX_SIZE) return unsigned(line.size());
        QSLOG(EV, kQSLogError, "Invalid line found in the kyvel_connections.txt %s",
              nul ? "(NUL byte)" : missing ? missing : "(too long)");
    }
}

int get_json_elements_for_connections(std::vector<json_t*>& out) {
    FILE* fp = open_connection_store_for_read();
    if (!fp) return 0;
    std::string line;
    while (read_next_line_from_fp(fp, line) > 0) {
        json_t* obj = LoadLine(line);
        if (!obj || !json_is_object(obj)) {
            QSLOG(EV, kQSLogError, "Unable to load Json Parser: %s", line.c_str());
            if (obj) json_decref(obj);
            continue;
        }
        out.push_back(obj);
    }
    fclose(fp);
    return 0;
}

void cleanup_json_elements(std::vector<json_t*>& elems) {
    for (json_t* e : elems) json_decref(e);
    elems.clear();
}

void get_default_cert_for_connection(const char* connName, char* certName) {
    if (!connName || !certName) return;
    FILE* fp = open_connection_store_for_read();
    if (!fp) return;
    std::string line;
    while (read_next_line_from_fp(fp, line) > 0) {
        json_t* obj = LoadLine(line);
        if (!obj || !json_is_object(obj)) {
            QSLOG(EV, kQSLogError, "Unable to load Json Parser");
            if (obj) json_decref(obj);
            continue;
        }
        bool found = NameMatches(obj, connName) && json_object_get(obj, "preferredCert");
        if (found) {
            const char* cert = json_string_value(json_object_get(obj, "preferredCert"));
            if (cert) {
                strncpy(certName, cert, 1023);
                certName[1023] = '\0';
            }
        }
        json_decref(obj);
        if (found) break;
    }
    fclose(fp);
}

const char conn_store_busy_text[] =
    "The connection list is busy: another program is changing it. Nothing was saved; try again.";

json_t* conn_store_added_connection(json_t* pageConn) {
    if (!json_is_object(pageConn)) return nullptr;
    // "preferredCert" is the program's: a new connection has none yet.
    json_t* obj = json_deep_copy(pageConn);
    json_object_set_new(obj, "preferredCert", json_string(""));
    return obj;
}

const char conn_store_changed_text[] =
    "The connection list was changed by another program since the window read it. Nothing was saved; the "
    "current list is shown.";

namespace {

// A line the page shows as a connection: an object whose "connName" and
// "baseUrl" are strings. Null for any other line.
json_t* ConnectionOfLine(const std::string& line) {
    json_t* obj = ParseLine(line);
    if (obj && (!json_is_string(json_object_get(obj, "connName")) ||
                !json_is_string(json_object_get(obj, "baseUrl")))) {
        json_decref(obj);
        return nullptr;
    }
    return obj;
}

std::string Sha256Hex(const std::string& text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr)) return std::string();
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; i++) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// A line of the store; a connection line carries its text's digest and its
// identity: the digest and, for a text that comes more than once, its number
// among them.
struct StoreLine {
    std::string text, digest, id;
    json_t* conn = nullptr;  // owned; null for a line kept as it is
};

// The store's lines as read, and while a batch of changes is made to it,
// each change to what the ones before it left: the identities are those the
// page would be shown of that store. No line is parsed or digested more
// than once per change of it.
class StoreState {
public:
    StoreState() = default;
    StoreState(const StoreState&) = delete;
    StoreState& operator=(const StoreState&) = delete;
    ~StoreState() { clear(); }

    void load(const std::string& text) {
        clear();
        for (const std::string& t : SplitLines(text)) push(t);
        reindex();
    }
    void append(const std::string& t) {
        push(t);
        reindex();
    }
    // Index of the connection line of this identity, or -1.
    long find(const char* id) const {
        auto it = m_byId.find(id ? id : "");
        return it == m_byId.end() ? -1 : long(it->second);
    }
    const StoreLine& at(size_t i) const { return m_lines[i]; }
    size_t size() const { return m_lines.size(); }
    size_t bytes() const { return m_bytes; }
    // The lines replaced (index: new text) and removed, then those added.
    void change(const std::map<size_t, std::string>& replaced, const std::vector<bool>& gone,
                const std::vector<std::string>& added) {
        for (const auto& r : replaced) {
            StoreLine& l = m_lines[r.first];
            m_bytes = m_bytes - l.text.size() + r.second.size();
            if (l.conn) json_decref(l.conn);
            l.text = r.second;
            l.conn = ConnectionOfLine(l.text);
            l.digest = l.conn ? Sha256Hex(l.text) : std::string();
        }
        size_t keep = 0;
        for (size_t i = 0; i < m_lines.size(); i++) {
            if (i < gone.size() && gone[i]) {
                m_bytes -= m_lines[i].text.size() + 1;
                if (m_lines[i].conn) json_decref(m_lines[i].conn);
                continue;
            }
            if (keep != i) m_lines[keep] = std::move(m_lines[i]);
            keep++;
        }
        m_lines.resize(keep);
        for (const std::string& t : added) push(t);
        reindex();
    }
    // The connection lines with their identities, handed over.
    void takeConnections(std::vector<StoreConnection>& out) {
        for (StoreLine& l : m_lines) {
            if (!l.conn) continue;
            out.push_back({l.id, l.conn});
            l.conn = nullptr;
        }
    }
    std::string text() const {
        std::string out;
        out.reserve(m_bytes);
        for (const StoreLine& l : m_lines) {
            out += l.text;
            out += '\n';
        }
        return out;
    }

private:
    void push(const std::string& t) {
        StoreLine l;
        l.text = t;
        l.conn = ConnectionOfLine(t);
        if (l.conn) l.digest = Sha256Hex(t);
        m_bytes += t.size() + 1;
        m_lines.push_back(std::move(l));
    }
    void reindex() {
        m_byId.clear();
        std::unordered_map<std::string, int> seen;  // digest: lines of it so far
        for (size_t i = 0; i < m_lines.size(); i++) {
            StoreLine& l = m_lines[i];
            if (!l.conn) continue;
            l.id = l.digest + "-" + std::to_string(seen[l.digest]++);
            m_byId[l.id] = i;
        }
    }
    void clear() {
        for (StoreLine& l : m_lines)
            if (l.conn) json_decref(l.conn);
        m_lines.clear();
        m_byId.clear();
        m_bytes = 0;
    }
    std::vector<StoreLine> m_lines;
    std::unordered_map<std::string, size_t> m_byId;
    size_t m_bytes = 0;
};

// Why the store cannot be listed, in words for the user: what lies at its
// path and what becomes of it. readWhy: the reader's own words.
std::string ListingProblem(const std::string& readWhy) {
    const std::string path = ShownPath(get_connection_store_file_path());
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return readWhy;
    const std::string found = "The connections file " + path + " is ";
    const char* cannotChange = ": no connection is shown, and the list cannot be changed until it is moved away.";
    if (S_ISLNK(st.st_mode)) return found + "a link, not a regular file" + cannotChange;
    if (S_ISDIR(st.st_mode)) return found + "a folder, not a regular file" + cannotChange;
    if (!S_ISREG(st.st_mode)) return found + "not a regular file" + cannotChange;
    if (st.st_size > CONN_STORE_MAX_SIZE)
        return found + "too large to read (" + std::to_string((long long)st.st_size) +
               " bytes, over 1048576): none of its connections is shown. The next change of the list sets it "
               "aside, unchanged, and starts a new list.";
    return readWhy;
}

// A page's connection: an object with string "connName" and "baseUrl".
bool IsPageConnection(json_t* c) {
    return json_is_object(c) && json_is_string(json_object_get(c, "connName")) &&
           json_is_string(json_object_get(c, "baseUrl"));
}

}  // namespace

bool get_store_connections(std::vector<StoreConnection>& out, std::string* errorText) {
    std::string text, why;
    bool exists = false;
    if (!ReadStoreText(text, exists, &why)) {
        if (errorText) *errorText = ListingProblem(why);
        return false;
    }
    StoreState lines;
    lines.load(text);
    lines.takeConnections(out);
    return true;
}

void cleanup_store_connections(std::vector<StoreConnection>& conns) {
    for (StoreConnection& c : conns) json_decref(c.conn);
    conns.clear();
}

namespace {

std::string Dump(json_t* obj, bool& failed) {
    char* d = json_dumps(obj, 0);
    std::string out = d ? d : "";
    if (!d) failed = true;
    free(d);
    return out;
}

// The page's changes to the lines it was shown (see save_connection_list),
// all or none.
bool ApplyList(StoreState& s, json_t* changes, std::string& why) {
    std::vector<bool> gone(s.size(), false);
    std::map<size_t, std::string> replaced;
    std::vector<std::string> added;
    long long bytes = (long long)s.bytes();
    bool dumpFailed = false;
    size_t i;
    json_t* op;
    json_array_foreach(changes, i, op) {
        const char* kind = json_string_value(json_object_get(op, "op"));
        json_t* page = json_object_get(op, "conn");
        if (strcmp(kind, "add") == 0) {
            json_t* obj = conn_store_added_connection(page);
            added.push_back(Dump(obj, dumpFailed));
            bytes += (long long)added.back().size() + 1;
            json_decref(obj);
            continue;
        }
        long at = s.find(json_string_value(json_object_get(op, "line")));
        if (at < 0 || gone[size_t(at)]) {
            why = conn_store_changed_text;
            return false;
        }
        auto was = replaced.find(size_t(at));
        long long size = (long long)(was == replaced.end() ? s.at(size_t(at)).text.size() : was->second.size());
        if (strcmp(kind, "remove") == 0) {
            gone[size_t(at)] = true;
            bytes -= size + 1;
            continue;
        }
        // The page's members win, except "preferredCert" (a choice stored at
        // sign-in after the page read the store must stay).
        json_t* merged = json_deep_copy(s.at(size_t(at)).conn);
        const char* key;
        json_t* value;
        json_object_foreach(page, key, value) {
            if (strcmp(key, "preferredCert") != 0) json_object_set(merged, key, value);
        }
        if (!json_equal(merged, s.at(size_t(at)).conn)) {
            std::string t = Dump(merged, dumpFailed);
            bytes += (long long)t.size() - size;
            replaced[size_t(at)] = t;
        }
        json_decref(merged);
    }
    if (dumpFailed) {
        why = "Cannot save the connection list: out of memory";
        return false;
    }
    if (bytes > CONN_STORE_MAX_SIZE) {
        why = kListTooLargeText;
        return false;
    }
    s.change(replaced, gone, added);
    return true;
}

// The last line holding what an add of this connection wrote goes: the
// add's own line, or one the same as it (removing either leaves the same
// store). None left (another program removed it): nothing to do.
void ApplyRemoveAdded(StoreState& s, json_t* pageConn) {
    json_t* want = conn_store_added_connection(pageConn);
    for (size_t i = s.size(); i-- > 0;) {
        if (!s.at(i).conn || !json_equal(s.at(i).conn, want)) continue;
        std::vector<bool> gone(s.size(), false);
        gone[i] = true;
        s.change({}, gone, {});
        break;
    }
    json_decref(want);
}

// The certificate of a connection set; every line the program can read is
// written in its own layout, the others kept as they are.
bool ApplyPreferredCert(StoreState& s, const std::string& connName, const std::string& certName, std::string& why) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        const std::string& line = s.at(i).text;
        json_t* obj = ParseLine(line);
        if (!obj) {
            // Kept as it is: the program cannot read it, the user may still need it.
            out += line;
            out += '\n';
            continue;
        }
        if (NameMatches(obj, connName.c_str())) json_object_set_new(obj, "preferredCert", json_string(certName.c_str()));
        char* dumped = json_dumps(obj, 0);
        json_decref(obj);
        if (!dumped) {
            out += line;
        } else {
            out += dumped;
            free(dumped);
        }
        out += '\n';
    }
    if (out.size() > CONN_STORE_MAX_SIZE) {
        why = kListTooLargeText;
        return false;
    }
    s.load(out);
    return true;
}

// Why a change cannot be made whatever the store holds; empty when it can.
// A list's changes, parsed, go to *parsed.
std::string Refusal(const ConnStoreChange& c, json_t** parsed) {
    if (c.kind == ConnStoreChange::kLine) {
        const std::string& details = c.b;
        if (details.empty()) return std::string();
        if (details.find('\n') != std::string::npos || details.find('\r') != std::string::npos)
            return "Connection details are not one line";
        json_t* obj = load_json(details.c_str());
        bool isObject = obj && json_is_object(obj);
        if (obj) json_decref(obj);
        return isObject ? std::string() : "Connection details are not one JSON object";
    }
    if (c.kind == ConnStoreChange::kRemoveAdded) {
        json_t* conn = load_json(c.a.c_str());
        if (!IsPageConnection(conn)) {
            json_decref(conn);
            return "The connection to remove has no name and sign-in URL";
        }
        *parsed = conn;
        return std::string();
    }
    if (c.kind != ConnStoreChange::kList) return std::string();
    json_error_t jerr;
    json_t* changes = json_loads(c.a.c_str(), 0, &jerr);
    if (!json_is_array(changes)) {
        json_decref(changes);
        return "The connection changes are not a JSON array";
    }
    size_t i;
    json_t* op;
    json_array_foreach(changes, i, op) {
        const char* kind = json_string_value(json_object_get(op, "op"));
        bool byLine = kind && (strcmp(kind, "remove") == 0 || strcmp(kind, "change") == 0);
        bool withConn = kind && (strcmp(kind, "add") == 0 || strcmp(kind, "change") == 0);
        if (!kind || (!byLine && !withConn) || (byLine && !json_is_string(json_object_get(op, "line"))) ||
            (withConn && !IsPageConnection(json_object_get(op, "conn")))) {
            json_decref(changes);
            return "The connection changes hold one that is not a removal, a change or an addition of a "
                   "connection with a name and a sign-in URL";
        }
    }
    *parsed = changes;
    return std::string();
}

}  // namespace

bool apply_connection_store_changes(std::vector<ConnStoreChange>& changes, int waitMs, std::string* asideText) {
    if (changes.empty()) return true;
    std::vector<json_t*> parsed(changes.size(), nullptr);
    struct Release {
        std::vector<json_t*>& p;
        ~Release() {
            for (json_t* j : p) json_decref(j);
        }
    } release{parsed};
    bool any = false;
    for (size_t i = 0; i < changes.size(); i++) {
        ConnStoreChange& c = changes[i];
        c.kept = false;
        c.error = Refusal(c, &parsed[i]);
        if (!c.error.empty()) QSLOG(EV, kQSLogError, "%s", c.error.c_str());
        else any = true;
    }
    if (!any) return false;
    auto failAll = [&](const std::string& why) {
        QSLOG(EV, kQSLogError, "%s", why.c_str());
        for (ConnStoreChange& c : changes) {
            if (c.error.empty()) c.error = why;
            c.kept = false;
        }
        return false;
    };

    std::string why;
    StoreLock lock(&why, waitMs);
    if (!lock.held()) return failAll(why);
    std::string text, readWhy;
    bool exists = false, oversize = false;
    // An oversize store is moved aside whole by the rewrite, so nothing of
    // it is lost; a change that needs its lines cannot be made.
    bool readable = ReadStoreText(text, exists, &readWhy, &oversize);
    StoreState state;
    if (readable) state.load(text);
    bool anyKept = false;
    for (size_t i = 0; i < changes.size(); i++) {
        ConnStoreChange& c = changes[i];
        if (!c.error.empty()) continue;
        std::string cwhy;
        bool ok = false;
        if (c.kind == ConnStoreChange::kList) {
            if (!readable && !oversize) cwhy = readWhy;
            else ok = ApplyList(state, parsed[i], cwhy);
            // What it was made to is the store from now on.
            if (ok) readable = true;
        } else if (c.kind == ConnStoreChange::kLine && c.a == "y") {
            // Over the bound it is refused alone, the others still made.
            if (c.b.size() + 1 > CONN_STORE_MAX_SIZE) {
                cwhy = kListTooLargeText;
            } else {
                state.load(c.b.empty() ? std::string() : c.b + "\n");
                readable = ok = true;
            }
        } else if (!readable) {
            cwhy = readWhy;
        } else if (c.kind == ConnStoreChange::kLine) {
            if (state.bytes() + c.b.size() + 1 > CONN_STORE_MAX_SIZE) {
                cwhy = kListTooLargeText;
            } else {
                if (!c.b.empty()) state.append(c.b);
                ok = true;
            }
        } else if (c.kind == ConnStoreChange::kRemoveAdded) {
            ApplyRemoveAdded(state, parsed[i]);
            ok = true;
        } else {
            ok = ApplyPreferredCert(state, c.a, c.b, cwhy);
        }
        c.kept = ok;
        if (ok) {
            anyKept = true;
        } else {
            c.error = cwhy;
            QSLOG(EV, kQSLogError, "%s", cwhy.c_str());
        }
    }
    if (!anyKept) return false;
    if (!ReplaceStore(state.text(), &why, asideText)) {
        QSLOG(EV, kQSLogError, "%s", why.c_str());
        for (ConnStoreChange& c : changes) {
            if (!c.kept) continue;
            c.kept = false;
            c.error = why;
        }
        return false;
    }
    for (const ConnStoreChange& c : changes)
        if (!c.kept) return false;
    return true;
}

namespace {

// One change on its own, under the usual wait.
bool ApplyOne(ConnStoreChange c, std::string* errorText, std::string* asideText) {
    std::vector<ConnStoreChange> one{std::move(c)};
    if (apply_connection_store_changes(one, kLockWaitMs, asideText)) return true;
    if (errorText) *errorText = one[0].error;
    return false;
}

}  // namespace

bool update_connection_store_with_preferred_cert(const char* connName, const char* certName, std::string* errorText) {
    if (!connName || !certName) return false;
    return ApplyOne({ConnStoreChange::kPreferredCert, connName, certName}, errorText, nullptr);
}

bool write_connection_to_store(const char* firstEntry, const char* connDetails, std::string* errorText,
                               std::string* asideText) {
    return ApplyOne({ConnStoreChange::kLine, firstEntry ? firstEntry : "", connDetails ? connDetails : ""}, errorText,
                    asideText);
}

bool save_connection_list(const char* changesJson, std::string* errorText, std::string* asideText) {
    return ApplyOne({ConnStoreChange::kList, changesJson ? changesJson : ""}, errorText, asideText);
}
