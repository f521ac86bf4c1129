#include "kyvel_linux/kyvelsvc/SvcStatusOwner.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "kyvel_linux/kyvelcommon/CommonClock.h"
#include "kyvel_linux/kyvelcommon/UserFiles.h"
#include "kyvel_linux/kyvelsvc/SvcProcess.h"
#include "xplatform/qsxp/QSLog.h"
#include "xplatform/qsxp/QSOpenFile.h"

const char kStatusNoTunnel[] = "Disconnected from Server\n";

namespace {

const char kRecordName[] = "/status-owner";

// The record: the uid in decimal and a line feed, nothing else.
bool readRecord(const std::string& path, uid_t& uid) {
    int fd = QSOpenRegularAt(AT_FDCWD, path.c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    char buf[32];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n < 2 || buf[n - 1] != '\n') return false;
    buf[n - 1] = '\0';
    uint64_t v = 0;
    for (ssize_t i = 0; i < n - 1; i++) {
        if (buf[i] < '0' || buf[i] > '9') return false;
        v = v * 10 + unsigned(buf[i] - '0');
        if (v >= 0xFFFFFFFFu) return false;  // (uid_t)-1 is no user
    }
    uid = uid_t(v);
    return true;
}

// After SIGKILL: a child held in a file system that does not answer may not
// end at once; the start does not wait for it longer than this.
const long long kReapMs = 2000;

// The longest single wait: a stop of this process (ended by SIGCONT) counts
// as at most this much.
const long long kSliceMs = 100;

std::atomic<unsigned> s_resumes{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "counted in a signal handler");

void onResumed(int) { s_resumes.fetch_add(1, std::memory_order_relaxed); }

// While it lives, each SIGCONT this process takes is counted.
class ResumeCount {
public:
    ResumeCount() {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = onResumed;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        m_set = sigaction(SIGCONT, &sa, &m_old) == 0;
    }
    ~ResumeCount() {
        if (m_set) sigaction(SIGCONT, &m_old, nullptr);
    }
    ResumeCount(const ResumeCount&) = delete;
    ResumeCount& operator=(const ResumeCount&) = delete;

private:
    struct sigaction m_old;
    bool m_set = false;
};

enum class ChildWait { kEnded, kTimedOut, kStopAsked };

// Waits up to ms for pid to end (its status in *status, -1 when it cannot be
// waited for). A stopped or traced child has not ended. Time this process
// spends stopped (Ctrl-Z, SIGSTOP) does not count.
ChildWait waitChild(pid_t pid, int pidfd, long long ms, const std::function<bool()>& stopAsked, int* status) {
    long long used = 0, last = commonMonoMs();
    unsigned resumes = s_resumes.load();
    for (;;) {
        pid_t w = waitpid(pid, status, WNOHANG);
        if (w == pid) return ChildWait::kEnded;
        if (w < 0 && errno != EINTR) {
            *status = -1;
            return ChildWait::kEnded;
        }
        if (stopAsked && stopAsked()) return ChildWait::kStopAsked;
        long long now = commonMonoMs(), gap = now - last;
        last = now;
        unsigned r = s_resumes.load();
        if (r != resumes) {
            resumes = r;
            gap = std::min(gap, kSliceMs);
        }
        used += gap;
        if (used >= ms) return ChildWait::kTimedOut;
        // The pidfd wakes at the child's end and a signal ends the poll; the
        // slice covers a signal taken by another thread.
        struct pollfd p = {pidfd, POLLIN, 0};
        poll(&p, pidfd >= 0 ? 1 : 0, int(std::min(ms - used, kSliceMs)));
    }
}

}  // namespace

bool svcRecordStatusOwner(const std::string& stateDir, uid_t uid) {
    std::string tmp = stateDir + "/status-owner.XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) return false;
    char text[32];
    int n = snprintf(text, sizeof(text), "%lu\n", (unsigned long)uid);
    // Root's file in root's group, not the invoking user's.
    bool ok = fchown(fd, 0, 0) == 0 && QSWriteAll(fd, text, size_t(n)) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(name.data(), (stateDir + kRecordName).c_str()) == 0;
    if (!ok) {
        unlink(name.data());
        QSLOG("kyvelsvc", kQSLogError, "the owner of the status file was not recorded: %d", errno);
    }
    return ok;
}

void svcDropStatusOwner(const std::string& stateDir) {
    if (unlink((stateDir + kRecordName).c_str()) != 0 && errno != ENOENT)
        QSLOG("kyvelsvc", kQSLogError, "the record of the status file's owner was not dropped: %d", errno);
}

bool svcStatusOwnerRecorded(const std::string& stateDir) {
    struct stat st;
    return !stateDir.empty() && lstat((stateDir + kRecordName).c_str(), &st) == 0;
}

bool svcRestoreRecordedStatus(const std::string& stateDir, const char* logDir, const char* name,
                              const std::function<bool()>& stopAsked, SvcLeftChildren* left) {
    const std::string record = stateDir + kRecordName;
    uid_t uid = 0;
    struct stat st;
    if (lstat(record.c_str(), &st) != 0) return true;
    bool ok = false;
    bool keepRecord = false;
    struct passwd pw, *pwp = nullptr;
    char buf[4096];
    if (!readRecord(record, uid)) {
        QSLOG("kyvelsvc", kQSLogError, "the record of the status file's owner is not valid; dropped");
    } else if (getpwuid_r(uid, &pw, buf, sizeof(buf), &pwp) != 0 || !pwp || !pw.pw_dir || !pw.pw_dir[0] || !logDir) {
        QSLOG("kyvelsvc", kQSLogError, "no home for user %lu: the status file is left", (unsigned long)uid);
    } else {
        std::string path = std::string(pw.pw_dir) + "/" + logDir + "/" + name;
        const std::string user = pw.pw_name ? pw.pw_name : "";
        // The user's groups are looked up here: the child only makes calls
        // that are safe after fork.
        int ng = 64;
        std::vector<gid_t> groups(static_cast<size_t>(ng));
        if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &ng) < 0) {
            groups.resize(size_t(ng > 0 ? ng : 1));
            if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &ng) < 0) ng = 0;
        }
        if (ng <= 0) {
            groups.assign(1, pw.pw_gid);
            ng = 1;
        }
        const gid_t gid = pw.pw_gid;
        ResumeCount resumes;
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            // Nothing of root's goes to a process the user may hold: a child
            // that outlives its kill must not keep the tunnel owner's lock.
            svcCloseFrom(3);
            // Nor anything of its caller's: a child held in the file system
            // must not keep the start's output open for whoever reads it.
            int null = open("/dev/null", O_RDWR);
            if (null < 0) _exit(2);
            for (int fd = 0; fd <= 2; fd++)
                if (fd != null && dup2(null, fd) != fd) _exit(2);
            if (null > 2) close(null);
            if (setgroups(size_t(ng), groups.data()) != 0 || !svcTakeIds(uid, gid)) _exit(2);
            int fd = QSOpenRegularAt(AT_FDCWD, path.c_str(), O_WRONLY | O_TRUNC, 0);
            if (fd < 0) _exit(errno == ENOENT ? 0 : 3);
            bool written = QSWriteAll(fd, kStatusNoTunnel, strlen(kStatusNoTunnel));
            _exit(close(fd) == 0 && written ? 0 : 4);
        }
        int status = -1;
        ChildWait how = ChildWait::kEnded;
        bool leftBehind = false, watched = false;
        if (pid > 0) {
#ifdef SYS_pidfd_open
            int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
#else
            int pidfd = -1;
#endif
            how = waitChild(pid, pidfd, kStatusRewriteSeconds * 1000LL, stopAsked, &status);
            if (how != ChildWait::kEnded) {
                kill(pid, SIGKILL);
                leftBehind = waitChild(pid, pidfd, kReapMs, nullptr, &status) != ChildWait::kEnded;
            }
            watched = leftBehind && left && pidfd >= 0 && left->keep(pid, pidfd, path);
            if (!watched && pidfd >= 0) close(pidfd);
        }
        // What the child did, whenever it ended: one that finished before
        // its kill landed did its work.
        const bool ended = pid > 0 && !leftBehind && status != -1;
        const bool exited = ended && WIFEXITED(status);
        ok = exited && WEXITSTATUS(status) == 0;
        const char* keptOrDropped = how == ChildWait::kStopAsked ? "kept" : "dropped";
        if (ok) {
            QSLOG("kyvelsvc", kQSLogInfo, "the status file of user %lu says no tunnel is up", (unsigned long)uid);
        } else if (how == ChildWait::kEnded || exited) {
            QSLOG("kyvelsvc", kQSLogError, "the status file %s of a killed tunnel was not rewritten (%d)",
                  path.c_str(), pid > 0 ? status : errno);
        } else {
            // Not the user's doing when the start was asked to stop: the
            // next start tries again.
            keepRecord = how == ChildWait::kStopAsked;
            const std::string file =
                "the status file " + path + " of user " + user + " (" + std::to_string((unsigned long)uid) + ")";
            const std::string what = how == ChildWait::kTimedOut
                                         ? file + " was not rewritten within " + std::to_string(kStatusRewriteSeconds) + " s"
                                         : "stopped while " + file + " was rewritten";
            if (leftBehind)
                QSLOG("kyvelsvc", kQSLogError, "%s: the rewrite (pid %d) was killed but has not ended (%s); the record %s",
                      what.c_str(), (int)pid, watched ? "reaped when it ends" : "left behind", keptOrDropped);
            else
                QSLOG("kyvelsvc", kQSLogError, "%s: the rewrite was ended and the record %s", what.c_str(), keptOrDropped);
        }
    }
    if (!keepRecord) unlink(record.c_str());
    return ok;
}

SvcLeftChildren::~SvcLeftChildren() {
    for (Left& l : m_left) {
        l.io.reset();
        close(l.pidfd);
    }
}

bool SvcLeftChildren::keep(pid_t pid, int pidfd, const std::string& what) {
    Left l{pid, pidfd, what, std::unique_ptr<QsIoHandle>(new QsIoHandle(this))};
    if (!l.io->registerFd(pidfd)) return false;
    m_left.push_back(std::move(l));
    return true;
}

bool SvcLeftChildren::handleIo(QsIoHandle* h) {
    for (size_t i = 0; i < m_left.size(); i++) {
        if (m_left[i].io.get() != h) continue;
        int status = 0;
        pid_t w = waitpid(m_left[i].pid, &status, WNOHANG);
        if (w == 0 || (w < 0 && errno == EINTR)) return true;
        QSLOG("kyvelsvc", kQSLogInfo, "the rewrite of %s (pid %d) that outlived its kill has ended (%d)",
              m_left[i].what.c_str(), (int)m_left[i].pid, w == m_left[i].pid ? status : -1);
        h->unregister();
        close(m_left[i].pidfd);
        m_left.erase(m_left.begin() + long(i));
        return false;
    }
    return false;
}
