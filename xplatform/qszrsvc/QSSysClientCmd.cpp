#include "xplatform/qszrsvc/QSSysClientCmd.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "xplatform/qsxp/QSAssert.h"
#include "xplatform/qsxp/QSLog.h"

#define SC_EVENT "session"

const char* const QSSysClientCmd::s_prohibitedProgs[] = {"/bin/sh", "/bin/csh", "/bin/ksh",
                                                         "/bin/tcsh", "/bin/bash", nullptr};
QSSysClientCmd::DevAndInode QSSysClientCmd::s_prohibitedInodes[sizeof(s_prohibitedProgs) /
                                                               sizeof(s_prohibitedProgs[0])];
int QSSysClientCmd::s_prohibitedCount = 0;

namespace {

pthread_mutex_t g_initMutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> g_prohibitedReady(false);

// What the child reports to the parent through a close-on-exec pipe: the
// child only makes async-signal-safe calls (no log, no allocation) before
// the exec, since another thread may hold a lock at the fork.
enum ChildStage { kStageNice = 1, kStageRedirect = 2, kStageExec = 3, kStageFork = 4 };
struct ChildReport {
    int32_t stage;
    int32_t err;
};

void report(int fd, int stage, int err) {
    ChildReport r = {stage, err};
    ssize_t n;
    do {
        n = write(fd, &r, sizeof r);
    } while (n < 0 && errno == EINTR);
}

void sigactionRetry(int sig, const struct sigaction* act) {
    int r;
    do {
        r = sigaction(sig, act, nullptr);
    } while (r != 0 && errno == EINTR);
    QS_ASSERT(r == 0);
}

// Closes every descriptor from first up, except keep.
void closeFrom(int first, int keep) {
    if (first < 0) return;
    bool done = false;
    if (keep >= first) {
        done = (keep == first || close_range((unsigned)first, (unsigned)keep - 1, 0) == 0) &&
               close_range((unsigned)keep + 1, ~0U, 0) == 0;
    } else {
        done = close_range((unsigned)first, ~0U, 0) == 0;
    }
    if (done) return;
    for (int fd = getdtablesize() - 1; fd >= first; --fd)
        if (fd != keep) close(fd);
}

// Opens above the standard descriptors. A caller running with 0, 1 or 2
// closed would otherwise get one of them back, and the dup2 calls that follow
// could overwrite a stream already opened there, or dup a descriptor onto
// itself and leave it close-on-exec, so that the stream vanished at the exec.
int openRetry(const char* path, int flags) {
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 && fd <= 2) {
        int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        int e = errno;
        close(fd);
        errno = e;
        fd = high;
    }
    return fd;
}

// Output goes to a regular file reached without a symbolic link, or to the
// null device; never through a link, into a FIFO (whose open would block) or
// onto another device. O_NONBLOCK only keeps the open itself from waiting.
int openOutput(const char* path, QSSysClientCmd::WriteMode mode) {
    int fd = openRetry(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK |
                                 (mode == QSSysClientCmd::SC_APPEND ? O_APPEND : O_TRUNC));
    if (fd < 0) return -1;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 &&
              (S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)));
    if (ok) {
        int fl = fcntl(fd, F_GETFL);
        ok = fl >= 0 && fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0;
    }
    if (!ok) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

}  // namespace

QSSysClientCmd::QSSysClientCmd(const char* cmds, const char* a1, const char* a2, const char* a3,
                               const char* a4, const char* a5, const char* a6, const char* a7,
                               const char* a8, const char* a9, const char* a10, const char* a11,
                               const char* a12, const char* a13, const char* a14, const char* a15,
                               const char* a16, ArgsListTerminator* argslt)
    : m_argc(0),
      m_nice(0),
      m_stdin(nullptr),
      m_stdout(nullptr),
      m_stderr(nullptr),
      m_outMode(SC_TRUNCATE),
      m_errMode(SC_TRUNCATE),
      m_startDescriptorForClosing(-1),
      m_fileRightsSet(false),
      m_fileUid(0),
      m_fileGid(0),
      m_printableCmdStrReady(false),
      m_signalsSaved(false),
      m_pipeIn(false),
      m_outputMax(0),
      m_outputTruncated(false),
      m_inFds{-1, -1},
      m_outFds{-1, -1} {
    QS_ASSERT(cmds != nullptr);
    QS_ASSERT(argslt == nullptr);
    memset(m_argv, 0, sizeof m_argv);
    memset(&m_savedSignals, 0, sizeof m_savedSignals);
    m_argv[0] = strdup(cmds);
    QS_ASSERT(m_argv[0] != nullptr);
    m_argc = 1;
    const char* args[] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16};
    for (const char* a : args) {
        if (!a) break;
        appendArg(a);
    }
}

// Input and captured output may carry cookies or passwords: wiped before
// their memory goes back to the allocator.
static void wipeText(std::string& s) {
    volatile char* p = s.empty() ? nullptr : &s[0];
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

QSSysClientCmd::~QSSysClientCmd() {
    wipeText(m_inputText);
    wipeText(m_output);
    for (int i = 0; i < m_argc; ++i) free(m_argv[i]);
    free(m_stdin);
    free(m_stdout);
    free(m_stderr);
}

void QSSysClientCmd::setStr(char** slot, const char* value) {
    char* copy = nullptr;
    if (value) {
        copy = strdup(value);
        QS_ASSERT(copy != nullptr);
    }
    free(*slot);
    *slot = copy;
    m_printableCmdStrReady = false;
}

void QSSysClientCmd::setCmd(const char* cmd) {
    QS_ASSERT(cmd != nullptr);
    QS_ASSERT(m_argc <= 1);
    setStr(&m_argv[0], cmd);
    m_argc = 1;
}

void QSSysClientCmd::appendArg(const char* arg) {
    if (!arg) return;  // a NULL would cut the vector short
    QS_ASSERT(m_argc + 1 < SC_MAXARGS_INT);
    m_argv[m_argc] = strdup(arg);
    QS_ASSERT(m_argv[m_argc] != nullptr);
    ++m_argc;
    m_printableCmdStrReady = false;
}

void QSSysClientCmd::appendArg(const QSStr& arg) { appendArg(arg.c_str()); }

void QSSysClientCmd::appendArg(const std::string& arg) { appendArg(arg.c_str()); }

void QSSysClientCmd::appendArgs(const char* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    for (const char* a = arg; a; a = va_arg(ap, const char*)) appendArg(a);
    va_end(ap);
}

void QSSysClientCmd::setNice(int nice) {
    m_nice = nice;
    m_printableCmdStrReady = false;
}

void QSSysClientCmd::setInput(const char* file) { setStr(&m_stdin, file); }

void QSSysClientCmd::setFileRights(uid_t uid, gid_t gid) {
    m_fileRightsSet = true;
    m_fileUid = uid;
    m_fileGid = gid;
}

void QSSysClientCmd::setOutput(const char* file, WriteMode mode, OutputFlags flags) {
    if (flags & SC_STDOUT) {
        setStr(&m_stdout, file);
        m_outMode = mode;
    }
    if (flags & SC_STDERR) {
        setStr(&m_stderr, file);
        m_errMode = mode;
    }
    if (m_stdout && m_stderr && strcmp(m_stdout, m_stderr) == 0) m_errMode = m_outMode;
    m_printableCmdStrReady = false;
}

void QSSysClientCmd::setInputText(const std::string& text) {
    m_pipeIn = true;
    m_inputText = text;
}

void QSSysClientCmd::captureOutput(size_t maxBytes) { m_outputMax = maxBytes; }

void QSSysClientCmd::closeDescriptors(int firstFd) {
    m_startDescriptorForClosing = firstFd < 0 ? 0 : firstFd;
    m_printableCmdStrReady = false;
}

const char* QSSysClientCmd::getPrintableCmdStr() {
    if (m_printableCmdStrReady) return m_printableCmdStr.c_str();
    m_printableCmdStr.clear();
    if (m_nice) m_printableCmdStr.sprintfAdd("/bin/nice -%d ", m_nice);
    for (int i = 0; i < m_argc; ++i) {
        if (i) m_printableCmdStr += " ";
        m_printableCmdStr += m_argv[i];
    }
    if (m_stdin) m_printableCmdStr.sprintfAdd(" <%s", m_stdin);
    if (m_stdout) m_printableCmdStr.sprintfAdd(" %s%s", m_outMode == SC_APPEND ? ">>" : ">", m_stdout);
    if (m_stderr)
        m_printableCmdStr.sprintfAdd(" %s%s", m_errMode == SC_APPEND ? "2>>" : "2>", m_stderr);
    m_printableCmdStrReady = true;
    return m_printableCmdStr.c_str();
}

bool QSSysClientCmd::isProhibited(const char* path) {
    if (!g_prohibitedReady.load(std::memory_order_acquire)) {
        pthread_mutex_lock(&g_initMutex);
        if (!g_prohibitedReady.load(std::memory_order_relaxed)) {
            s_prohibitedCount = 0;
            for (int i = 0; s_prohibitedProgs[i]; ++i) {
                struct stat st;
                if (stat(s_prohibitedProgs[i], &st) == 0) {
                    s_prohibitedInodes[s_prohibitedCount].st_dev = st.st_dev;
                    s_prohibitedInodes[s_prohibitedCount].st_ino = st.st_ino;
                    ++s_prohibitedCount;
                }
            }
            g_prohibitedReady.store(true, std::memory_order_release);
        }
        pthread_mutex_unlock(&g_initMutex);
    }
    struct stat st;
    if (stat(path, &st) != 0) return true;
    for (int i = 0; i < s_prohibitedCount; ++i)
        if (s_prohibitedInodes[i].st_dev == st.st_dev && s_prohibitedInodes[i].st_ino == st.st_ino)
            return true;
    return false;
}

bool QSSysClientCmd::validateRWX() {
    const char* prog = m_argv[0];
    if (prog[0] != '/') {
        // A relative path would be looked up from wherever the service runs.
        QSLOG(SC_EVENT, kQSLogError, "Execute check failed for %s - %s", prog,
              "not an absolute path");
        return false;
    }
    if (access(prog, R_OK | X_OK) != 0) {
        QSLOG(SC_EVENT, kQSLogError, "Execute check failed for %s - %s", prog, strerror(errno));
        return false;
    }
    if (isProhibited(prog)) {
        QSLOG(SC_EVENT, kQSLogError, "Executing %s is disallowed via QSSysClientCmd", prog);
        return false;
    }
    if (m_stdin && access(m_stdin, R_OK) != 0) {
        QSLOG(SC_EVENT, kQSLogError, "Unable to redirect stdin for %s to %s - %s", prog, m_stdin,
              strerror(errno));
        return false;
    }
    if (m_stdout && access(m_stdout, W_OK) != 0 && errno != ENOENT) {
        QSLOG(SC_EVENT, kQSLogError, "Unable to redirect stdout for %s to %s - %s", prog, m_stdout,
              strerror(errno));
        return false;
    }
    if (m_stderr && access(m_stderr, W_OK) != 0 && errno != ENOENT) {
        QSLOG(SC_EVENT, kQSLogError, "Unable to redirect stderr for %s to %s - %s", prog, m_stderr,
              strerror(errno));
        return false;
    }
    return true;
}

namespace {

// The interrupt and quit keys typed at the terminal during a run: the
// terminal sends them to the caller as well as to the command, and a caller
// that catches them gets them once the run is over instead of losing them.
// A process that signals the caller (the command poking its parent) is
// still ignored, as system() ignores it.
volatile sig_atomic_t s_keyDuringRun[2];

int keySlot(int sig) { return sig == SIGQUIT ? 1 : 0; }

void noteKey(int sig, siginfo_t* info, void*) {
    if (info && info->si_code == SI_KERNEL) s_keyDuringRun[keySlot(sig)] = 1;
}

}  // namespace

void QSSysClientCmd::saveAndSetSignals() {
    QsIoSaveSignalState(&m_savedSignals);
    m_signalsSaved = true;
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    QS_ASSERT(pthread_sigmask(SIG_BLOCK, &chld, nullptr) == 0);
    struct sigaction act;
    memset(&act, 0, sizeof act);
    sigemptyset(&act.sa_mask);
    act.sa_handler = SIG_DFL;
    sigactionRetry(SIGCHLD, &act);
    s_keyDuringRun[0] = s_keyDuringRun[1] = 0;
    act.sa_sigaction = noteKey;
    act.sa_flags = SA_SIGINFO;
    sigactionRetry(SIGINT, &act);
    sigactionRetry(SIGQUIT, &act);
}

void QSSysClientCmd::restoreSignals() {
    if (!m_signalsSaved) return;
    QsIoRestoreSignalState(&m_savedSignals);
    m_signalsSaved = false;
    for (int sig : {SIGINT, SIGQUIT}) {
        if (!s_keyDuringRun[keySlot(sig)]) continue;
        s_keyDuringRun[keySlot(sig)] = 0;
        const struct sigaction& a = m_savedSignals.actions[sig];
        const bool caught = (a.sa_flags & SA_SIGINFO) ? a.sa_sigaction != nullptr
                                                      : a.sa_handler != SIG_DFL && a.sa_handler != SIG_IGN;
        if (!caught) continue;
        QSLOG(SC_EVENT, kQSLogInfo, "signal %d came from the terminal during the run", sig);
        raise(sig);
    }
}

bool QSSysClientCmd::redirectIO() {
    int in = -1, out = -1, err = -1;
    // Files in the user's folders are opened with the user's rights; the
    // exec puts the file-system ids back to the effective ones.
    if (m_fileRightsSet) {
        setfsgid(m_fileGid);
        setfsuid(m_fileUid);
        if (uid_t(setfsuid(uid_t(-1))) != m_fileUid || gid_t(setfsgid(gid_t(-1))) != m_fileGid) {
            errno = EPERM;
            return false;
        }
    }
    if (m_stdin) {
        in = openRetry(m_stdin, O_RDONLY);
        if (in < 0) return false;
    }
    if (m_stdout) {
        out = openOutput(m_stdout, m_outMode);
        if (out < 0) return false;
    }
    if (m_stderr) {
        // One open file for both streams, so that they do not overwrite each other.
        if (out >= 0 && strcmp(m_stderr, m_stdout) == 0) {
            err = out;
        } else {
            err = openOutput(m_stderr, m_errMode);
            if (err < 0) return false;
        }
    }
    if (m_inFds[0] >= 0) in = m_inFds[0];
    if (m_outFds[1] >= 0) out = m_outFds[1];
    if (in >= 0 && dup2(in, 0) < 0) return false;
    if (out >= 0 && dup2(out, 1) < 0) return false;
    if (err >= 0 && dup2(err, 2) < 0) return false;
    return true;
}

void QSSysClientCmd::childRun(SignalDisposition disp, WaitType waitType, int errFd) {
    if (waitType == kReturnAfterLaunching) {
        pid_t pid = fork();
        if (pid < 0) {
            report(errFd, kStageFork, errno);
            _exit(255);
        }
        if (pid > 0) _exit(0);
    }
    if (m_nice) {
        errno = 0;
        if (nice(m_nice) == -1 && errno != 0) report(errFd, kStageNice, errno);
    }
    if (!redirectIO()) {
        report(errFd, kStageRedirect, errno);
        _exit(255);
    }
    closeFrom(m_startDescriptorForClosing, errFd);
    if (disp == kEmulateSystemBehavior) QsIoRestoreSignalState(&m_savedSignals);
    // A set-user-id root caller keeps its user's real ids; the system tools
    // it runs (ip6tables refuses mixed ids) run as plain root.
    if (geteuid() == 0 && (getuid() != 0 || getgid() != 0)) {
        if (setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0) {
            report(errFd, kStageExec, errno);
            _exit(255);
        }
    }
    execv(m_argv[0], m_argv);
    report(errFd, kStageExec, errno);
    _exit(255);
}

int QSSysClientCmd::executeGeneric(SignalDisposition disp, WaitType waitType) {
    QSLOG(SC_EVENT, kQSLogInfo, "Executing '%s' ", getPrintableCmdStr());
    if (!validateRWX()) return -1;

    if (disp == kEmulateSystemBehavior) {
        saveAndSetSignals();
    } else {
        QS_ASSERT(disp == kLeaveSignalsAlone);
        struct sigaction cur;
        QS_ASSERT(sigaction(SIGCHLD, nullptr, &cur) == 0);
        // An ignored SIGCHLD (or SA_NOCLDWAIT) makes the kernel reap the child.
        if (cur.sa_handler == SIG_IGN || (cur.sa_flags & SA_NOCLDWAIT)) {
            QSLOG(SC_EVENT, kQSLogWarn,
                  "Caller can't ignore SIGCHLD if QSSysClientCmd is not allowed to manipulate "
                  "signals");
            return -1;
        }
    }

    m_output.clear();
    m_outputTruncated = false;
    bool pipesOk = true;
    if (waitType == kWaitForCompletion) {
        if (m_pipeIn && pipe2(m_inFds, O_CLOEXEC) != 0) pipesOk = false;
        if (pipesOk && m_outputMax && pipe2(m_outFds, O_CLOEXEC) != 0) pipesOk = false;
    }
    int pfd[2];
    if (!pipesOk || pipe2(pfd, O_CLOEXEC) != 0) {
        for (int* fd : {&m_inFds[0], &m_inFds[1], &m_outFds[0], &m_outFds[1]})
            if (*fd >= 0) close(*fd), *fd = -1;
        QSLOG(SC_EVENT, kQSLogError, "%s fork failed", m_argv[0]);
        restoreSignals();
        return -1;
    }
    pid_t cpid = fork();
    if (cpid < 0) {
        QSLOG(SC_EVENT, kQSLogError, "%s fork failed", m_argv[0]);
        close(pfd[0]);
        close(pfd[1]);
        for (int* fd : {&m_inFds[0], &m_inFds[1], &m_outFds[0], &m_outFds[1]})
            if (*fd >= 0) close(*fd), *fd = -1;
        restoreSignals();
        return -1;
    }
    if (cpid == 0) {
        close(pfd[0]);
        childRun(disp, waitType, pfd[1]);
    }
    close(pfd[1]);
    if (m_inFds[0] >= 0) close(m_inFds[0]), m_inFds[0] = -1;
    if (m_outFds[1] >= 0) close(m_outFds[1]), m_outFds[1] = -1;

    // The pipe closes at the exec (or when the child gives up).
    bool started = true;
    for (;;) {
        ChildReport r;
        ssize_t n = read(pfd[0], &r, sizeof r);
        if (n < 0 && errno == EINTR) continue;
        if (n != (ssize_t)sizeof r) break;
        switch (r.stage) {
        case kStageNice:
            QSLOG(SC_EVENT, kQSLogWarn, "Failed to nice %d %s", m_nice, strerror(r.err));
            break;
        case kStageRedirect:
            QSLOG(SC_EVENT, kQSLogError, "Failed to redirect IO for %s", m_argv[0]);
            started = false;
            break;
        case kStageExec:
            QSLOG(SC_EVENT, kQSLogError, "Failed to exec %s - %s", m_argv[0], strerror(r.err));
            started = false;
            break;
        default:
            QSLOG(SC_EVENT, kQSLogError, "%s fork failed", m_argv[0]);
            started = false;
            break;
        }
    }
    close(pfd[0]);
    pumpPipes();

    int status = 0;
    int result;
    for (;;) {
        pid_t w = waitpid(cpid, &status, 0);
        if (w == cpid) {
            result = status;
            break;
        }
        int e = errno;
        QSLOG(SC_EVENT, kQSLogInfo, "cpid= %d waitRet=%d waitStatus=%d errno=%d", (int)cpid, (int)w,
              status, e);
        if (w < 0 && e == EINTR) continue;
        result = -1;
        break;
    }
    restoreSignals();

    if (waitType == kReturnAfterLaunching && result != -1) {
        // The intermediate child only forks; a signal ending it (someone
        // killed it) or a failed launch is a failure, not a crash.
        if (WIFSIGNALED(result)) {
            QSLOG(SC_EVENT, kQSLogError, "%s launcher ended by signal %d", m_argv[0],
                  WTERMSIG(result));
            result = -1;
        } else {
            result = (WIFEXITED(result) && WEXITSTATUS(result) == 0 && started) ? 0 : -1;
        }
    }
    QSLOG(SC_EVENT, kQSLogInfo, "%s status 0x%x", m_argv[0], (unsigned)result);
    return result;
}

// Feeds the input and drains the output until both are done; the output is
// read to its end (so the child never blocks on a full pipe) but kept only up
// to the bound. A child that stops reading its input loses the rest of it.
void QSSysClientCmd::pumpPipes() {
    size_t sent = 0;
    int in = m_inFds[1], out = m_outFds[0];
    // A child that exits without reading must not end the caller: SIGPIPE is
    // held for this thread and any pending one taken away afterwards.
    sigset_t pipeSet, oldSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    bool held = false;
    if (in >= 0) {
        pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
        held = sigismember(&oldSet, SIGPIPE) != 1;
    }
    m_inFds[1] = m_outFds[0] = -1;
    if (in >= 0) fcntl(in, F_SETFL, fcntl(in, F_GETFL) | O_NONBLOCK);
    if (in >= 0 && m_inputText.empty()) close(in), in = -1;
    while (in >= 0 || out >= 0) {
        struct pollfd p[2];
        int n = 0;
        if (in >= 0) p[n++] = {in, POLLOUT, 0};
        if (out >= 0) p[n++] = {out, POLLIN, 0};
        if (poll(p, (nfds_t)n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (!p[i].revents) continue;
            if (p[i].fd == in) {
                ssize_t w = write(in, m_inputText.data() + sent, m_inputText.size() - sent);
                if (w > 0) sent += (size_t)w;
                if ((w < 0 && errno != EINTR && errno != EAGAIN) || sent == m_inputText.size())
                    close(in), in = -1;
            } else {
                char buf[4096];
                ssize_t r = read(out, buf, sizeof buf);
                if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (r <= 0) {
                    close(out), out = -1;
                    continue;
                }
                size_t room = m_outputMax - m_output.size();
                if ((size_t)r > room) m_outputTruncated = true;
                m_output.append(buf, (size_t)r < room ? (size_t)r : room);
            }
        }
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    if (held) {
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            struct timespec zero = {0, 0};
            sigtimedwait(&pipeSet, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    }
}

int QSSysClientCmd::executeAndWait(SignalDisposition disp) {
    return executeGeneric(disp, kWaitForCompletion);
}

int QSSysClientCmd::executeInBackground(SignalDisposition disp) {
    return executeGeneric(disp, kReturnAfterLaunching);
}
