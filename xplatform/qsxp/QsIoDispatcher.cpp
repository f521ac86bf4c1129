/*
 * Runs a single-threaded event loop around one global QsIoImpl, which the QsIoDispatcher
 * constructor creates and its destructor deletes. The loop holds descriptor handles kept in
 * descriptor order, timers kept in due-time order, a FIFO of notifications, and at most one signal
 * handle per signal number. Each pass polls the handles plus a wake pipe, with a timeout set by
 * the next notification or timer, then runs I/O callbacks, due timers, caught signals and queued
 * notifications, in that order. Timers and notifications armed by a callback during their own
 * phase wait until the next pass. A signal catcher records signals in atomics and writes a byte to
 * the wake pipe; QsIoPoll uses the same records to end other waits inside a QsIoStopScope.
 */
#include "xplatform/qsxp/QsIoDispatcher.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <vector>

#include "xplatform/qsxp/KeyedPtrArray.h"
#include "xplatform/qsxp/QSAssert.h"
#include "xplatform/qsxp/QSLog.h"

namespace {

// Signals 1 to 31 are handled; arrays are sized kMaxSignal+1 and indexed by signal number, leaving
// slot 0 unused.
const int kMaxSignal = 31;

// Key functions for the two arrays: handles are ordered by descriptor, timers by due time.
handle_t handleKey(const QsIoHandle* h) { return h->m_handle; }
time_t timerKey(const QsIoTimer* t) { return t->m_time; }

// Written by the catcher, which may run on any thread: lock-free atomics only.
std::atomic<int> s_caught[kMaxSignal + 1];
// Write end of the wake pipe, or -1 when no dispatcher exists or the pipe could not be made; the
// catcher skips its write at -1.
std::atomic<int> s_wakeFd(-1);

void sigCatcher(int signum, siginfo_t*, void*) {
    // errno is saved and restored because the write inside the handler could change the errno seen
    // by the interrupted code.
    int saved = errno;
    if (signum > 0 && signum <= kMaxSignal)
        s_caught[signum].store(1);
    // The byte wakes a poll that started after the loop last looked at s_caught.
    int fd = s_wakeFd.load();
    if (fd >= 0) {
        char c = 0;
        // The pipe is non-blocking, so with a full pipe the write fails instead of blocking inside
        // the handler; a full pipe already wakes poll, so the result is ignored.
        ssize_t r = write(fd, &c, 1);
        (void)r;
    }
    errno = saved;
}

bool setDefaultAction(int signum) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    return sigaction(signum, &sa, nullptr) == 0;
}

bool installCatcher(int signum) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = sigCatcher;
    // SA_SIGINFO selects the three-argument sa_sigaction form, and no SA_RESTART is set, so a
    // blocking call interrupted by a caught signal can fail with EINTR.
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    return sigaction(signum, &sa, nullptr) == 0;
}

}  // namespace

class QsIoImpl {
public:
    QsIoImpl();
    ~QsIoImpl();
    bool dispatchEvent();

    bool insertHandle(QsIoHandle* h);
    QsIoHandle* findHandle(handle_t fd) const;
    void removeHandle(QsIoHandle* h);

    void insertTimer(QsIoTimer* t);
    void removeTimer(QsIoTimer* t);

    void enqueue(QsIoNotification* n);
    void dequeue(QsIoNotification* n);
    void drainWakePipe();

    // Zero means not yet read; runPass refreshes the value around each poll, so callbacks in one
    // pass see a single time.
    time_t cachedTime() {
        if (m_currentTime == 0)
            m_currentTime = time(nullptr);
        return m_currentTime;
    }

    KeyedPtrArray<QsIoHandle, handle_t> m_handles;
    KeyedPtrArray<QsIoTimer, time_t> m_timers;
    time_t m_currentTime;
    // Handle whose callback is running; removeHandle nulls it, which tells runIo that the callback
    // already unregistered that handle.
    QsIoHandle* m_currentHandle;
    QsIoNotification* m_notifyFirst;
    QsIoNotification* m_notifyLast;
    QsSigHandle* m_sigHandles[kMaxSignal + 1];
    // Same role for the signal handle whose callback is running; QsSigHandle::cancel nulls it.
    QsSigHandle* m_currentSigHandler;
    // One counter stamps both timers and notifications, starting at 1; the phase loops compare
    // against its value at phase start.
    unsigned long long m_nextSeq;

    int m_wakePipe[2];
    // The pass's poll set, kept between passes to avoid allocating each time;
    // m_passHandles[i] is nulled when that handle is unregistered mid-pass.
    std::vector<struct pollfd> m_pfds;
    std::vector<QsIoHandle*> m_passHandles;
    // Number of handle entries in m_pfds for the current pass, and 0 between passes.
    size_t m_passCount;
    // removeHandle searches the pass set only while this is true.
    bool m_inIoPhase;
    bool m_inPass;

private:
    bool runPass();
    void runIo(int nready);
    void runTimers();
    void runSignals();
    void runNotifications();
};

static QsIoImpl* the_ioImpl = nullptr;

// ---------------------------------------------------------------------------
// QsIoHandler

QsIoHandler::~QsIoHandler() {}

// The default callbacks assert, so a handler must override each callback for every kind of object
// it registers.
bool QsIoHandler::handleIo(QsIoHandle*) {
    QS_ASSERT(false);
    return false;
}

bool QsIoHandler::handleTimer(QsIoTimer*) {
    QS_ASSERT(false);
    return false;
}

bool QsIoHandler::handleNotification(QsIoNotification*) {
    QS_ASSERT(false);
    return false;
}

bool QsIoHandler::handleSignal(QsSigHandle*, int) {
    QS_ASSERT(false);
    return false;
}

const char* QsIoHandler::getName() { return "Unknown"; }

// ---------------------------------------------------------------------------
// QsIoHandle

QsIoHandle::QsIoHandle(QsIoHandler* cb) : m_cb(cb), m_handle(kInvalidHandle), m_flags(0) {}

QsIoHandle::~QsIoHandle() {
    if (m_handle != kInvalidHandle)
        unregister();
}

// The descriptor must be non-negative and not yet registered; if insertion fails the handle goes
// back to invalid, and on success it starts out wanting reads only.
bool QsIoHandle::registerFd(fd_t fd) {
    QS_ASSERT(the_ioImpl != nullptr);
    QS_ASSERT(m_cb != nullptr);
    QS_ASSERT(fd >= 0);
    QS_ASSERT(the_ioImpl->findHandle(fd) == nullptr);
    QS_ASSERT(m_handle == kInvalidHandle);
    m_handle = fd;
    m_flags = 0;
    if (!the_ioImpl->insertHandle(this)) {
        QSLOG("qsxp", 0, "register handle %p SOCK %d: out of memory", (void*)this, fd);
        m_handle = kInvalidHandle;
        return false;
    }
    QSLOG("qsxp", 50, "register handle %p SOCK %d total %d", (void*)this, fd,
          (int)the_ioImpl->m_handles.count());
    wantEvents(true, false);
    return true;
}

void QsIoHandle::wantEvents(bool reads, bool writes) {
    QS_ASSERT(isRegistered());
    // runPass copies m_flags directly into pollfd events, so these flag values act as the poll
    // event bits.
    m_flags = (reads ? (unsigned)kWantRead : 0u) | (writes ? (unsigned)kWantWrite : 0u);
}

bool QsIoHandle::isRegistered() const {
    // Checks that the dispatcher still maps the descriptor to this very object, so a stale
    // m_handle left after the dispatcher has gone gives false.
    return m_handle != kInvalidHandle && the_ioImpl && the_ioImpl->findHandle(m_handle) == this;
}

void QsIoHandle::unregister() {
    if (!isRegistered()) {
        QSLOG("qsxp", 30, "isRegistered returned false for %p %d", (void*)this, m_handle);
        return;
    }
    the_ioImpl->removeHandle(this);
    QSLOG("qsxp", 50, "unregister handle %p SOCK %d total %d", (void*)this, m_handle,
          (int)the_ioImpl->m_handles.count());
    // The handle is cleared only after removeHandle, because removeHandle locates the entry by
    // m_handle.
    m_handle = kInvalidHandle;
    m_flags = 0;
}

void QsIoHandle::setHandler(QsIoHandler* cb) {
    QS_ASSERT(cb != nullptr);
    m_cb = cb;
}

// ---------------------------------------------------------------------------
// QsIoTimer

QsIoTimer::QsIoTimer(QsIoHandler* cb) : m_cb(cb), m_time(0), m_seq(0) {}

QsIoTimer::~QsIoTimer() { cancel(); }

void QsIoTimer::setTimer(int seconds) {
    QS_ASSERT(m_cb != nullptr);
    QS_ASSERT(the_ioImpl != nullptr);
    cancel();
    if (seconds == 0) {
        QSLOG("qsxp", 20, "Not setting timer with 0 expiration time");
        return;
    }
    time_t now = the_ioImpl->cachedTime();
    time_t when;
    // Saturates on overflow: a positive delay becomes the latest time, and a negative one becomes
    // 1, which is already due.
    if (__builtin_add_overflow(now, (time_t)seconds, &when))
        when = seconds > 0 ? std::numeric_limits<time_t>::max() : (time_t)1;
    // 0 is reserved for a disarmed timer, so an exact 0 is moved to -1, which is still not after
    // the current time.
    if (when == 0)
        when = -1;  // 0 means disarmed; still due
    m_time = when;
    the_ioImpl->insertTimer(this);
}

// A disarmed timer is skipped, so repeated cancels, or the destructor after the timer has fired,
// do nothing.
void QsIoTimer::cancel() {
    if (m_time == 0)
        return;
    if (the_ioImpl)
        the_ioImpl->removeTimer(this);
    m_time = 0;
}

void QsIoTimer::setHandler(QsIoHandler* cb) {
    QS_ASSERT(cb != nullptr);
    m_cb = cb;
}

// ---------------------------------------------------------------------------
// QsSigHandle

QsSigHandle::QsSigHandle(QsIoHandler* cb) : m_cb(cb) { sigemptyset(&m_sigset); }

QsSigHandle::~QsSigHandle() { cancel(); }

bool QsSigHandle::addSignal(int signum) {
    QS_ASSERT(m_cb != nullptr);
    QS_ASSERT(the_ioImpl != nullptr);
    if (signum < 1 || signum > kMaxSignal)
        return false;
    // Each signal can belong to only one handle, so a second claim fails.
    if (the_ioImpl->m_sigHandles[signum] != nullptr)
        return false;
    // The catcher is installed before anything is recorded, so a failed sigaction leaves no state
    // behind.
    if (!installCatcher(signum)) {
        QSLOG("qsxp", 10, "sigaction(%d) failed: %s", signum, strerror(errno));
        return false;
    }
    sigaddset(&m_sigset, signum);
    the_ioImpl->m_sigHandles[signum] = this;
    return true;
}

bool QsSigHandle::setSigSet(const sigset_t& set) {
    QS_ASSERT(m_cb != nullptr);
    QS_ASSERT(the_ioImpl != nullptr);
    // The previous set is dropped even when this call then returns false. Every requested signal
    // is checked first, so a conflict installs nothing, and a failure part way through is undone
    // by cancel.
    cancel();
    for (int s = 1; s <= kMaxSignal; ++s) {
        if (sigismember(&set, s) == 1 && the_ioImpl->m_sigHandles[s] != nullptr)
            return false;
    }
    for (int s = 1; s <= kMaxSignal; ++s) {
        if (sigismember(&set, s) == 1 && !addSignal(s)) {
            cancel();
            return false;
        }
    }
    return true;
}

void QsSigHandle::cancel() {
    for (int s = 1; s <= kMaxSignal; ++s) {
        if (sigismember(&m_sigset, s) != 1)
            continue;
        if (the_ioImpl && the_ioImpl->m_sigHandles[s] == this)
            the_ioImpl->m_sigHandles[s] = nullptr;
        // Each signal this handle held goes back to its default action, even when the dispatcher
        // no longer exists.
        setDefaultAction(s);
    }
    // Clearing this stops runSignals from cancelling again after a callback has already cancelled
    // its own handle.
    if (the_ioImpl && the_ioImpl->m_currentSigHandler == this)
        the_ioImpl->m_currentSigHandler = nullptr;
    sigemptyset(&m_sigset);
}

void QsSigHandle::setHandler(QsIoHandler* cb) {
    QS_ASSERT(cb != nullptr);
    m_cb = cb;
}

// ---------------------------------------------------------------------------
// QsIoNotification

QsIoNotification::QsIoNotification(QsIoHandler* cb) : m_cb(cb), m_prev(nullptr), m_next(nullptr), m_seq(0) {}

QsIoNotification::~QsIoNotification() { cancel(); }

void QsIoNotification::notify() {
    QS_ASSERT(m_cb != nullptr);
    QS_ASSERT(the_ioImpl != nullptr);
    if (isQueued())
        return;
    the_ioImpl->enqueue(this);
}

void QsIoNotification::cancel() {
    if (isQueued())
        the_ioImpl->dequeue(this);
}

bool QsIoNotification::isQueued() const {
    // Queued means having a predecessor or being the head; dequeue nulls both links so that a
    // removed entry fails this test.
    return m_prev != nullptr || (the_ioImpl && the_ioImpl->m_notifyFirst == this);
}

void QsIoNotification::setHandler(QsIoHandler* cb) {
    QS_ASSERT(cb != nullptr);
    m_cb = cb;
}

// ---------------------------------------------------------------------------
// QsIoImpl

QsIoImpl::QsIoImpl()
    : m_handles(handleKey),
      m_timers(timerKey),
      m_currentTime(0),
      m_currentHandle(nullptr),
      m_notifyFirst(nullptr),
      m_notifyLast(nullptr),
      m_currentSigHandler(nullptr),
      m_nextSeq(1),
      m_passCount(0),
      m_inIoPhase(false),
      m_inPass(false) {
    for (int s = 0; s <= kMaxSignal; ++s) {
        m_sigHandles[s] = nullptr;
        s_caught[s].store(0);
    }
    m_wakePipe[0] = m_wakePipe[1] = -1;
    // Both ends are non-blocking: the drain loop stops once the pipe is empty, and the catcher
    // never blocks. On failure both ends stay -1, so there are no wake bytes and poll ends only on
    // its timeout or descriptors.
    if (pipe2(m_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        QSLOG("qsxp", 0, "pipe2 failed: %s", strerror(errno));
        m_wakePipe[0] = m_wakePipe[1] = -1;
    }
    s_wakeFd.store(m_wakePipe[1]);
}

QsIoImpl::~QsIoImpl() {
    // Normally unregister removes the first entry; if it returns early, the entry is removed by
    // hand so that the loop always advances.
    while (m_handles.count() > 0) {
        QsIoHandle* h = m_handles.at(0);
        h->unregister();
        if (m_handles.count() > 0 && m_handles.at(0) == h) {
            m_handles.remove(0);
            h->m_handle = kInvalidHandle;
            h->m_flags = 0;
        }
    }
    // cancel removes the timer from m_timers, so each turn shrinks the array.
    while (m_timers.count() > 0)
        m_timers.at(0)->cancel();
    while (m_notifyFirst)
        m_notifyFirst->cancel();
    for (int s = 1; s <= kMaxSignal; ++s) {
        if (m_sigHandles[s])
            m_sigHandles[s]->cancel();
    }
    m_handles.clear();
    m_timers.clear();
    // The catcher is detached before the pipe is closed, so it cannot write to a closed or reused
    // descriptor.
    s_wakeFd.store(-1);
    if (m_wakePipe[0] >= 0)
        close(m_wakePipe[0]);
    if (m_wakePipe[1] >= 0)
        close(m_wakePipe[1]);
}

bool QsIoImpl::insertHandle(QsIoHandle* h) { return m_handles.insert(h); }

QsIoHandle* QsIoImpl::findHandle(handle_t fd) const {
    size_t i = m_handles.find(fd);
    return i == m_handles.kNotFound ? nullptr : m_handles.at(i);
}

void QsIoImpl::removeHandle(QsIoHandle* h) {
    size_t i = m_handles.find(h->m_handle);
    if (i != m_handles.kNotFound && m_handles.at(i) == h)
        m_handles.remove(i);
    if (m_currentHandle == h)
        m_currentHandle = nullptr;
    if (m_inIoPhase) {
        // The pass's poll set is in descriptor order too.
        size_t lo = 0, hi = m_passCount;
        while (lo < hi) {
            size_t mid = lo + (hi - lo) / 2;
            if (m_pfds[mid].fd < h->m_handle)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo < m_passCount && m_passHandles[lo] == h)
            m_passHandles[lo] = nullptr;
    }
}

void QsIoImpl::insertTimer(QsIoTimer* t) {
    QS_ASSERT(m_timers.findElement(t) == m_timers.kNotFound);
    // Stamping at arm time lets runTimers skip timers armed after its phase began.
    t->m_seq = m_nextSeq++;
    // A timer that cannot be armed would silently never fire.
    QS_ASSERT(m_timers.insert(t));
}

void QsIoImpl::removeTimer(QsIoTimer* t) {
    size_t i = m_timers.findElement(t);
    QS_ASSERT(i != m_timers.kNotFound);
    m_timers.remove(i);
}

void QsIoImpl::enqueue(QsIoNotification* n) {
    n->m_seq = m_nextSeq++;
    n->m_next = nullptr;
    // Appending at the tail keeps notifications in first-in, first-out order.
    n->m_prev = m_notifyLast;
    if (m_notifyLast)
        m_notifyLast->m_next = n;
    else
        m_notifyFirst = n;
    m_notifyLast = n;
}

void QsIoImpl::dequeue(QsIoNotification* n) {
    if (n->m_prev)
        n->m_prev->m_next = n->m_next;
    else
        m_notifyFirst = n->m_next;
    if (n->m_next)
        n->m_next->m_prev = n->m_prev;
    else
        m_notifyLast = n->m_prev;
    n->m_prev = n->m_next = nullptr;
}

void QsIoImpl::drainWakePipe() {
    char buf[64];
    // Reads until the pipe reports empty or closed; the non-blocking end returns -1 instead of
    // waiting.
    while (read(m_wakePipe[0], buf, sizeof(buf)) > 0) {
    }
}

bool QsIoImpl::dispatchEvent() {
    // Signal handles alone do not keep the loop running: with no handles, timers or notifications,
    // dispatchEvents ends.
    if (m_handles.count() == 0 && m_timers.count() == 0 && m_notifyFirst == nullptr)
        return false;
    // The pass's poll set is shared: a pass run from inside a callback would overwrite it.
    QS_ASSERT(!m_inPass);
    m_inPass = true;
    bool more = runPass();
    m_inPass = false;
    return more;
}

bool QsIoImpl::runPass() {

    m_currentTime = time(nullptr);

    int timeoutMs;
    int timeoutSec;
    // Pending notifications give a zero timeout; no timers means waiting without limit. Otherwise
    // the wait is the seconds to the earliest timer, capped so that *1000 cannot overflow: a timer
    // 30 s ahead gives 30000 ms.
    if (m_notifyFirst) {
        timeoutSec = 0;
    } else if (m_timers.count() == 0) {
        timeoutSec = -1;
    } else {
        time_t first = m_timers.at(0)->m_time;
        if (first <= m_currentTime)
            timeoutSec = 0;
        else if (first - m_currentTime > INT_MAX / 1000)
            timeoutSec = INT_MAX / 1000;
        else
            timeoutSec = (int)(first - m_currentTime);
    }
    timeoutMs = timeoutSec < 0 ? -1 : timeoutSec * 1000;

    size_t n = m_handles.count();
    // The vectors only ever grow; the extra slot is for the wake pipe.
    if (m_pfds.size() < n + 1) {
        m_pfds.resize(n + 1);
        m_passHandles.resize(n + 1);
    }
    for (size_t i = 0; i < n; ++i) {
        QsIoHandle* h = m_handles.at(i);
        m_pfds[i].fd = h->m_handle;
        m_pfds[i].events = (short)h->m_flags;
        m_pfds[i].revents = 0;
        m_passHandles[i] = h;
    }
    m_passCount = n;
    // The wake pipe goes last so the handles stay in descriptor order.
    size_t nfds = n;
    if (m_wakePipe[0] >= 0) {
        m_pfds[n].fd = m_wakePipe[0];
        m_pfds[n].events = POLLIN;
        m_pfds[n].revents = 0;
        nfds = n + 1;
    }

    if (QSLogWouldWrite(50)) {
        QSLOG("qsio", 50, "poll waiting for %d fds, max-fd: %d, with timeout : %d\n", (int)n,
              n ? m_pfds[n - 1].fd : -1, timeoutSec);
    }
    int rv = poll(m_pfds.data(), (nfds_t)nfds, timeoutMs);
    // errno is captured right after poll because the logging below could change it.
    int err = errno;
    if (QSLogWouldWrite(50))
        QSLOG("qsio", 50, "poll got return value of %d\n", rv);
    m_currentTime = time(nullptr);

    if (rv > 0) {
        // Left unread, the wake bytes would make every later poll return at once.
        if (nfds > n && m_pfds[n].revents)
            drainWakePipe();
        runIo(rv);
    } else if (rv < 0 && err != EINTR && err != EPIPE) {
        QSLOG("qsio", 0, "poll returned %d: (%s)\n", rv, strerror(err));
        m_passCount = 0;
        return false;
    }
    m_passCount = 0;

    runTimers();
    runSignals();
    runNotifications();
    return true;
}

void QsIoImpl::runIo(int) {
    m_inIoPhase = true;
    for (size_t i = 0; i < m_passCount; ++i) {
        short revents = m_pfds[i].revents;
        if (!revents)
            continue;
        QsIoHandle* h = m_passHandles[i];
        if (!h)
            continue;
        bool invalid = (revents & POLLNVAL) != 0;
        // Error, hangup and invalid bits are passed on even when not asked for, since poll reports
        // them regardless of the requested events.
        if (!(revents & ((short)h->m_flags | POLLERR | POLLHUP | POLLNVAL)))
            continue;
        m_currentHandle = h;
        if (QSLogWouldWrite(50))
            QSLOG("qsio", 50, "calling %p %s", (void*)h, h->m_cb->getName());
        bool keep = h->m_cb->handleIo(h);
        // The callback's return value is used only if the handle is still current, that is, the
        // callback did not unregister it.
        if (m_currentHandle == h) {
            if (!keep) {
                h->unregister();
            } else if (invalid) {
                // A closed descriptor would make every poll return at once.
                QSLOG("qsio", 10, "unregister handle %p SOCK %d: descriptor is not open", (void*)h,
                      h->m_handle);
                h->unregister();
            }
        }
        m_currentHandle = nullptr;
    }
    m_inIoPhase = false;
}

void QsIoImpl::runTimers() {
    m_currentTime = time(nullptr);
    // Timers armed by callbacks in this phase get a sequence at or above the limit, so even an
    // already-due timer waits for the next pass instead of looping here.
    const unsigned long long limit = m_nextSeq;
    for (;;) {
        QsIoTimer* due = nullptr;
        // The scan restarts from the front after each callback, because callbacks may change the
        // array; since it is in due-time order, the first future timer ends the scan.
        for (size_t i = 0; i < m_timers.count(); ++i) {
            QsIoTimer* t = m_timers.at(i);
            if (t->m_time > m_currentTime)
                break;
            if (t->m_seq < limit) {
                due = t;
                break;
            }
        }
        if (!due)
            break;
        // Disarming before the call lets the handler re-arm the timer with setTimer.
        due->cancel();
        due->m_cb->handleTimer(due);
    }
}

void QsIoImpl::runSignals() {
    for (int s = 1; s <= kMaxSignal; ++s) {
        // exchange reads and clears the flag in one step, so a signal arriving during a callback
        // is kept for the next pass; several deliveries before this point give one callback.
        if (s_caught[s].exchange(0) == 0)
            continue;
        QsSigHandle* sh = m_sigHandles[s];
        m_currentSigHandler = sh;
        if (!sh)
            continue;
        bool keep = sh->m_cb->handleSignal(sh, s);
        if (!keep && m_currentSigHandler == sh)
            sh->cancel();
        m_currentSigHandler = nullptr;
    }
}

void QsIoImpl::runNotifications() {
    const unsigned long long limit = m_nextSeq;
    // Notifications posted by callbacks in this phase wait for the next pass.
    while (m_notifyFirst && m_notifyFirst->m_seq < limit) {
        QsIoNotification* n = m_notifyFirst;
        dequeue(n);
        n->m_cb->handleNotification(n);
    }
}

// ---------------------------------------------------------------------------
// QsIoDispatcher

QsIoDispatcher::QsIoDispatcher() {
    // Only one dispatcher may exist at a time.
    QS_ASSERT(the_ioImpl == nullptr);
    the_ioImpl = new QsIoImpl();
}

QsIoDispatcher::~QsIoDispatcher() {
    QsIoImpl* impl = the_ioImpl;
    delete impl;
    the_ioImpl = nullptr;
}

bool QsIoDispatcher::dispatchEvents() {
    // Loops until dispatchEvent returns false, because nothing is left registered or poll failed,
    // and then always returns true.
    while (dispatchEvent()) {
    }
    return true;
}

bool QsIoDispatcher::dispatchEvent() {
    QS_ASSERT(the_ioImpl != nullptr);
    return the_ioImpl->dispatchEvent();
}

time_t QsIoDispatcher::currentTime() {
    if (!the_ioImpl)
        return time(nullptr);
    return the_ioImpl->cachedTime();
}

// ---------------------------------------------------------------------------
// Signals caught and not yet delivered

int QsIoCaughtSignal(const sigset_t& set) {
    // Returns the lowest caught signal in the set that runSignals has not yet taken, or 0; the
    // flags are left set for the loop.
    for (int s = 1; s <= kMaxSignal; ++s)
        if (sigismember(&set, s) == 1 && s_caught[s].load() != 0)
            return s;
    return 0;
}

// ---------------------------------------------------------------------------
// Waits that a stop gives up

namespace {
// A per-thread stack of scopes: each constructor pushes and each destructor pops, so scopes must
// end in reverse order.
thread_local QsIoStopScope* t_stopScope = nullptr;
}

QsIoStopScope::QsIoStopScope(const sigset_t& set) : m_outer(t_stopScope), m_set(set) { t_stopScope = this; }

QsIoStopScope::~QsIoStopScope() { t_stopScope = m_outer; }

int QsIoStopScope::giveUp(int sig) {
    // Logs only once per scope, however many waits give up.
    if (!m_told) {
        m_told = true;
        QSLOG("qsio", 30, "a wait was given up at signal %d", sig);
    }
    // Giving up looks like a failed poll that returns -1 with errno ECANCELED.
    errno = ECANCELED;
    return -1;
}

int QsIoPoll(struct pollfd* fds, nfds_t n, int ms) {
    QsIoStopScope* scope = t_stopScope;
    if (!scope) return poll(fds, n, ms);
    if (int sig = QsIoCaughtSignal(scope->m_set)) return scope->giveUp(sig);
    // The catcher's byte on the wake pipe ends the wait even when the signal
    // came between the look above and the poll.
    const int wake = the_ioImpl ? the_ioImpl->m_wakePipe[0] : -1;
    // A copy lets the wake slot be appended without touching the caller's array; only the caller's
    // n results are copied back.
    std::vector<struct pollfd> p(fds, fds + n);
    if (wake >= 0) p.push_back({wake, POLLIN, 0});
    int r = poll(p.data(), (nfds_t)p.size(), ms);
    int err = errno;
    // Checked again after the wait, since a signal may have ended it.
    if (int sig = QsIoCaughtSignal(scope->m_set)) return scope->giveUp(sig);
    for (nfds_t i = 0; i < n; ++i)
        fds[i].revents = p[i].revents;
    if (r > 0 && wake >= 0 && p[n].revents) {
        // Another signal's byte: the loop still sees that signal recorded;
        // left in the pipe, the byte would end every wait at once.
        the_ioImpl->drainWakePipe();
        // r counts the wake slot too: if it was the only ready entry, the wait reports -1 with
        // EINTR, and r=2 becomes 1.
        if (--r == 0) {
            errno = EINTR;
            return -1;
        }
    }
    // poll's errno is put back, because the drain's last read can leave a different one.
    errno = err;
    return r;
}

// ---------------------------------------------------------------------------
// Signal state around the external-command runner

void QsIoSaveSignalState(QsSigState* out) {
    memset(out, 0, sizeof(*out));
    for (int s = 1; s <= kMaxSignal; ++s)
        sigaction(s, nullptr, &out->actions[s]);
    pthread_sigmask(SIG_SETMASK, nullptr, &out->mask);
}

void QsIoRestoreSignalState(const QsSigState* in) {
    for (int s = 1; s <= kMaxSignal; ++s) {
        // sigaction cannot change SIGKILL or SIGSTOP, so they are skipped.
        if (s == SIGKILL || s == SIGSTOP)
            continue;
        sigaction(s, &in->actions[s], nullptr);
    }
    // The calling thread's signal mask is restored after the actions.
    pthread_sigmask(SIG_SETMASK, &in->mask, nullptr);
}
