// Single-threaded event loop: descriptors, whole-second one-shot timers,
// signals recorded by a process-wide catcher, and deferred notifications.
#pragma once

#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <time.h>

typedef int handle_t;
typedef int fd_t;
const handle_t kInvalidHandle = -1;

class QsIoHandle;
class QsIoTimer;
class QsSigHandle;
class QsIoNotification;

class QsIoHandler {
public:
    virtual ~QsIoHandler();
    // Defaults are programming errors: override what you register for.
    virtual bool handleIo(QsIoHandle* handle);
    virtual bool handleTimer(QsIoTimer* timer);
    virtual bool handleNotification(QsIoNotification* note);
    virtual bool handleSignal(QsSigHandle* sig, int signum);
    virtual const char* getName();
};

class QsIoHandle {
public:
    enum { kWantRead = 0x01, kWantWrite = 0x04 };

    explicit QsIoHandle(QsIoHandler* cb = nullptr);
    ~QsIoHandle();
    QsIoHandle(const QsIoHandle&) = delete;
    QsIoHandle& operator=(const QsIoHandle&) = delete;

    bool registerFd(fd_t fd);
    void wantEvents(bool reads, bool writes);
    bool wantEvents() const { return m_flags != 0; }
    bool wantReads() const { return (m_flags & kWantRead) != 0; }
    bool wantWrites() const { return (m_flags & kWantWrite) != 0; }
    void unregister();
    void setHandler(QsIoHandler* cb);
    handle_t getHandle() const { return m_handle; }
    bool isRegistered() const;

    QsIoHandler* m_cb;
    handle_t m_handle;
    unsigned m_flags;
};

class QsIoTimer {
public:
    explicit QsIoTimer(QsIoHandler* cb = nullptr);
    ~QsIoTimer();
    QsIoTimer(const QsIoTimer&) = delete;
    QsIoTimer& operator=(const QsIoTimer&) = delete;

    void setTimer(int seconds);
    void cancel();
    bool isArmed() const { return m_time != 0; }
    void setHandler(QsIoHandler* cb);

    QsIoHandler* m_cb;
    time_t m_time;  // absolute expiry; 0 = disarmed
    unsigned long long m_seq;  // arming order; timers armed while timers run wait a pass
};

class QsSigHandle {
public:
    explicit QsSigHandle(QsIoHandler* cb = nullptr);
    ~QsSigHandle();
    QsSigHandle(const QsSigHandle&) = delete;
    QsSigHandle& operator=(const QsSigHandle&) = delete;

    bool addSignal(int signum);
    bool setSigSet(const sigset_t& set);
    void cancel();
    void setHandler(QsIoHandler* cb);

    QsIoHandler* m_cb;
    sigset_t m_sigset;
};

class QsIoNotification {
public:
    explicit QsIoNotification(QsIoHandler* cb = nullptr);
    ~QsIoNotification();
    QsIoNotification(const QsIoNotification&) = delete;
    QsIoNotification& operator=(const QsIoNotification&) = delete;

    void notify();
    void cancel();
    bool isQueued() const;
    void setHandler(QsIoHandler* cb);

    QsIoHandler* m_cb;
    QsIoNotification* m_prev;
    QsIoNotification* m_next;
    unsigned long long m_seq;  // queueing order; those queued during delivery wait a pass
};

class QsIoDispatcher {
public:
    QsIoDispatcher();
    ~QsIoDispatcher();
    QsIoDispatcher(const QsIoDispatcher&) = delete;
    QsIoDispatcher& operator=(const QsIoDispatcher&) = delete;

    bool dispatchEvents();
    // One pass; false when the loop would end.
    bool dispatchEvent();
    static time_t currentTime();
};

// The lowest signal of set that has been caught but not yet handed to its
// handler, 0 when none: for code that must not wait through a stop the loop
// has not seen yet. The signal stays recorded for the loop.
int QsIoCaughtSignal(const sigset_t& set);

// While one lives on a thread, QsIoPoll there gives up once a signal of set
// has been caught: a blocking request that a stop must end (the loop, which
// would answer the stop, is not running meanwhile). Scopes nest.
class QsIoStopScope {
public:
    explicit QsIoStopScope(const sigset_t& set);
    ~QsIoStopScope();
    QsIoStopScope(const QsIoStopScope&) = delete;
    QsIoStopScope& operator=(const QsIoStopScope&) = delete;

private:
    QsIoStopScope* m_outer;
    sigset_t m_set;
    bool m_told = false;  // the log has said a wait was given up
    // -1 with ECANCELED: a signal of the set, sig, has been caught.
    int giveUp(int sig);
    friend int QsIoPoll(struct pollfd*, nfds_t, int);
};

// poll() for blocking code outside the loop; inside a QsIoStopScope it
// answers -1 with errno ECANCELED as soon as a signal of the scope's set has
// been caught, also one caught just before the wait began. A wait cut short
// by another signal answers -1 with EINTR, as poll() does.
int QsIoPoll(struct pollfd* fds, nfds_t n, int ms);

// Saves and restores the loop's signal actions and mask around code that must
// block SIGCHLD and ignore SIGINT/SIGQUIT (the external-command runner).
struct QsSigState {
    struct sigaction actions[32];
    sigset_t mask;
};
void QsIoSaveSignalState(QsSigState* out);
void QsIoRestoreSignalState(const QsSigState* in);
