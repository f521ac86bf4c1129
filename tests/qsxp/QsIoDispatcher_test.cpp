/*
 * Tests the I/O event loop (QsIoDispatcher) and its helpers through gtest. A Recorder handler owns
 * one descriptor handle, one timer, one signal subscription and one notification. Each of its
 * callbacks appends "name.kind" to a shared trace and can run a lambda that unregisters, deletes,
 * re-arms or re-queues objects in the middle of a pass. The fixture routes the default log into
 * g_logLines and creates one dispatcher per test, so a test drives dispatchEvent passes and then
 * compares the trace and the log text with what it expects. Separate tests cover KeyedPtrArray
 * ordering, saving and restoring signal state, caught-signal queries, QsIoPoll inside stop scopes,
 * and the assertions that fire on misuse.
 */
#include "xplatform/qsxp/QsIoDispatcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "xplatform/qsxp/KeyedPtrArray.h"
#include "xplatform/qsxp/QSLog.h"

namespace {

// Collects every line handed to the log callback. SetUp clears it, and some tests clear it again,
// so logged() only sees lines from the step being checked.
std::vector<std::string> g_logLines;

// Matches the log callback signature and keeps only the formatted line text. The other arguments
// are ignored.
int captureLine(QSLogRef, _QSLogCallBackEventType, int, const char* line, void*) {
    g_logLines.push_back(line);
    return 0;
}

// Searches for a substring in any captured line, so a check such as "SOCK 5 total 1" ignores
// whatever prefix the log puts in front of the message.
bool logged(const std::string& text) {
    for (const auto& l : g_logLines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

// The ends stay -1 if pipe2 fails. A test that closes an end itself sets the field back to -1, so
// the destructor does not close that descriptor number a second time after it may have been
// reused.
struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        // O_NONBLOCK lets the drain loops in handleIo and in the tests stop at EAGAIN instead of
        // blocking on an empty pipe.
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            r = fds[0];
            w = fds[1];
        }
    }
    ~Pipe() {
        if (r >= 0)
            close(r);
        if (w >= 0)
            close(w);
    }
    // One byte is enough to make the read end readable. An ASSERT here only returns from fill(),
    // not from the calling test.
    void fill() { ASSERT_EQ(1, write(w, "x", 1)); }
};

// F_GETFD fails only when the number is not an open descriptor. The tests use this to show that
// unregistering or destroying the dispatcher leaves the descriptor open.
bool fdOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Passing a null new action only reads the current disposition and leaves it unchanged.
struct sigaction currentAction(int signum) {
    struct sigaction sa;
    sigaction(signum, nullptr, &sa);
    return sa;
}

// Records what it saw; can be told to do something from inside a callback.
class Recorder : public QsIoHandler {
public:
    // Passes itself as the handler to all four members. Since members are built in declaration
    // order, io, timer, sig and note get the pointer after m_trace and m_name are already set.
    explicit Recorder(std::vector<std::string>* trace, const std::string& name)
        : m_trace(trace), m_name(name), io(this), timer(this), sig(this), note(this) {}

    // Reads until read returns 0 (end of file) or -1 (EAGAIN, or EBADF after a test closed the
    // descriptor), so the same byte does not report readiness again on the next pass. act() runs
    // first and the && stops there if the action deleted this object, so m_ioResult is never read
    // from freed memory.
    bool handleIo(QsIoHandle* h) override {
        m_trace->push_back(m_name + ".io");
        char buf[16];
        while (read(h->getHandle(), buf, sizeof(buf)) > 0) {
        }
        return act() && m_ioResult;
    }
    bool handleTimer(QsIoTimer*) override {
        m_trace->push_back(m_name + ".timer");
        return act();
    }
    bool handleNotification(QsIoNotification*) override {
        m_trace->push_back(m_name + ".note");
        return act();
    }
    // The trace entry carries the number, for example "r.sig" followed by SIGUSR1's value, so
    // tests can tell which of two subscribed signals arrived.
    bool handleSignal(QsSigHandle*, int signum) override {
        m_trace->push_back(m_name + ".sig" + std::to_string(signum));
        return act() && m_sigResult;
    }
    const char* getName() override { return m_name.c_str(); }

    // Runs the action; false when this object no longer exists.
    bool act() {
        if (!m_action)
            return true;
        // The copy keeps the callable alive while it runs, because an action that deletes its
        // Recorder also destroys m_action.
        auto a = m_action;
        // Cleared before the call, so a callback that fires again from inside the action does not
        // run it a second time.
        if (m_actionOnce)
            m_action = nullptr;
        return a(this);
    }

    std::vector<std::string>* m_trace;
    std::string m_name;
    // Used as the answer of handleIo and handleSignal when the action does not veto. The tests
    // show that false makes the dispatcher drop the registration or the subscription.
    bool m_ioResult = true;
    bool m_sigResult = true;
    // Set to false for an action that must run on every callback, such as the re-arming timer in
    // TimerCallbacksMayCancelDeleteAndReArm.
    bool m_actionOnce = true;
    std::function<bool(Recorder*)> m_action;
    QsIoHandle io;
    QsIoTimer timer;
    QsSigHandle sig;
    QsIoNotification note;
};

class DispatcherTest : public ::testing::Test {
protected:
    // The log is made the default before the dispatcher is created, so the register, unregister
    // and poll messages that the tests look for reach captureLine.
    void SetUp() override {
        g_logLines.clear();
        QSLogRef log = QSLogCreate("v", "p", "looptest");
        QSLogSetLevel(log, 50);
        QSLogSetCallBack(log, captureLine);
        QSLogSetDefault(log);
        disp = new QsIoDispatcher();
    }
    // Deleting nullptr is harmless, which covers the test that deletes the dispatcher itself. The
    // default log is cleared only after the dispatcher is gone.
    void TearDown() override {
        delete disp;
        QSLogSetDefault(nullptr);
    }
    QsIoDispatcher* disp = nullptr;
    std::vector<std::string> trace;
};

TEST_F(DispatcherTest, EmptyLoopAndSignalOnlyLoopEndAtOnce) {
    // With nothing registered, a single pass returns false, and the run-until-idle loop reports
    // success at once.
    EXPECT_FALSE(disp->dispatchEvent());
    EXPECT_TRUE(disp->dispatchEvents());
    Recorder r(&trace, "r");
    ASSERT_TRUE(r.sig.addSignal(SIGUSR1));
    // A signal subscription alone does not make a pass wait, so the loop still ends without
    // calling anything.
    EXPECT_FALSE(disp->dispatchEvent());
    EXPECT_TRUE(trace.empty());
}

TEST_F(DispatcherTest, HandleRegistrationAndReadiness) {
    Pipe p;
    Recorder r(&trace, "r");
    // registerFd starts with read interest only. The log reports the descriptor and the count of
    // registered handles, which is 1 here.
    ASSERT_TRUE(r.io.registerFd(p.r));
    EXPECT_TRUE(r.io.isRegistered());
    EXPECT_TRUE(r.io.wantReads());
    EXPECT_FALSE(r.io.wantWrites());
    EXPECT_TRUE(logged("register handle"));
    EXPECT_TRUE(logged("SOCK " + std::to_string(p.r) + " total 1"));

    // Nothing readable: the pass waits for the timer, the handle is not called.
    r.timer.setTimer(-1);
    // A timer armed at -1 is already due, so the pass returns after firing it and does not call
    // the idle handle.
    EXPECT_TRUE(disp->dispatchEvent());
    EXPECT_EQ((std::vector<std::string>{"r.timer"}), trace);

    trace.clear();
    p.fill();
    EXPECT_TRUE(disp->dispatchEvent());
    EXPECT_EQ((std::vector<std::string>{"r.io"}), trace);

    // A write-only interest on a pipe's write end reports writability.
    Recorder w(&trace, "w");
    ASSERT_TRUE(w.io.registerFd(p.w));
    // Switches to write-only interest. The write end of a pipe with room in its buffer is
    // writable, and r's pipe was already drained, so only w is called.
    w.io.wantEvents(false, true);
    EXPECT_TRUE(w.io.wantWrites());
    trace.clear();
    EXPECT_TRUE(disp->dispatchEvent());
    EXPECT_EQ((std::vector<std::string>{"w.io"}), trace);

    // Answering false unregisters, but the descriptor stays open.
    w.m_ioResult = false;
    // The dispatcher drops the handle after it answers false and resets it to kInvalidHandle, but
    // it does not close the descriptor.
    EXPECT_TRUE(disp->dispatchEvent());
    EXPECT_FALSE(w.io.isRegistered());
    EXPECT_EQ(kInvalidHandle, w.io.getHandle());
    EXPECT_TRUE(fdOpen(p.w));
    EXPECT_TRUE(logged("unregister handle"));

    // A second unregister only logs.
    g_logLines.clear();
    w.io.unregister();
    EXPECT_TRUE(logged("isRegistered returned false"));
}

// Closing the write end makes the read end report hang-up even though only reads were asked for.
// Answering false removes the last registration, so the next pass has nothing to do and returns
// false.
TEST_F(DispatcherTest, HangUpReachesReadOnlyHandle) {
    Pipe p;
    Recorder r(&trace, "r");
    ASSERT_TRUE(r.io.registerFd(p.r));
    r.m_ioResult = false;
    close(p.w);
    p.w = -1;
    EXPECT_TRUE(disp->dispatchEvent());
    EXPECT_EQ((std::vector<std::string>{"r.io"}), trace);
    EXPECT_FALSE(r.io.isRegistered());
    EXPECT_FALSE(disp->dispatchEvent());
}

// A descriptor closed behind the loop's back must not make it spin.
TEST_F(DispatcherTest, ClosedDescriptorIsReportedThenDropped) {
    // In both cases the handle is called once and then dropped. The "descriptor is not open"
    // message appears only when the handler answered true, meaning the dispatcher removed the
    // handle on its own rather than at the handler's request.
    for (bool answer : {true, false}) {
        SCOPED_TRACE(answer);
        trace.clear();
        g_logLines.clear();
        Pipe p;
        Recorder r(&trace, "r");
        ASSERT_TRUE(r.io.registerFd(p.r));
        r.m_ioResult = answer;
        int fd = p.r;
        // The descriptor is closed without telling the dispatcher. p.r is reset so the Pipe
        // destructor leaves that number alone.
        close(p.r);
        p.r = -1;
        EXPECT_TRUE(disp->dispatchEvent());
        EXPECT_EQ((std::vector<std::string>{"r.io"}), trace);
        EXPECT_FALSE(r.io.isRegistered());
        EXPECT_EQ(answer, logged("SOCK " + std::to_string(fd) + ": descriptor is not open"));
        EXPECT_FALSE(disp->dispatchEvent());
    }
}

TEST_F(DispatcherTest, CallbacksMayRemoveOrDeleteOtherHandles) {
    // Descriptor order decides the call order: a is called before b and c.
    Pipe pa, pb, pc;
    // Pipes are created in order, so their read ends have ascending numbers. The checks make sure
    // that a is called before b and c.
    ASSERT_LT(pa.r, pb.r);
    ASSERT_LT(pb.r, pc.r);
    struct Case {
        const char* name;
        bool deleteB;   // delete b's owner instead of unregistering it
        bool deleteA;   // a deletes itself too
    } cases[] = {{"unregister", false, false}, {"delete", true, false}, {"delete both", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        trace.clear();
        Recorder* a = new Recorder(&trace, "a");
        Recorder* b = new Recorder(&trace, "b");
        Recorder cc(&trace, "c");
        ASSERT_TRUE(a->io.registerFd(pa.r));
        ASSERT_TRUE(b->io.registerFd(pb.r));
        ASSERT_TRUE(cc.io.registerFd(pc.r));
        pa.fill();
        pb.fill();
        pc.fill();
        bool deleteB = c.deleteB, deleteA = c.deleteA;
        // b is captured by reference, so after the delete it becomes null and the later delete b
        // does nothing. b is skipped in this pass in every case even though its pipe is readable.
        a->m_action = [&b, deleteB, deleteA](Recorder* self) {
            if (deleteB) {
                delete b;
                b = nullptr;
            } else {
                b->io.unregister();
            }
            if (deleteA) {
                // Returning false after deleting self makes handleIo stop before it touches any
                // member.
                delete self;
                return false;
            }
            return true;
        };
        EXPECT_TRUE(disp->dispatchEvent());
        EXPECT_EQ((std::vector<std::string>{"a.io", "c.io"}), trace);
        if (!deleteA)
            delete a;
        delete b;
        char buf[8];
        // b was never called, so its byte is still in pb. Draining it means the next case starts
        // with exactly one byte per pipe.
        while (read(pb.r, buf, sizeof(buf)) > 0) {
        }
    }
}

TEST_F(DispatcherTest, HandleReRegisteredMidPassWaitsForNextPass) {
    Pipe pa, pb;
    ASSERT_LT(pa.r, pb.r);
    Recorder a(&trace, "a"), b(&trace, "b"), watchdog(&trace, "watchdog");
    // Bounds the pass if b's readiness were lost. A fired watchdog would also show up in the trace
    // and fail the comparison.
    watchdog.timer.setTimer(5);
    ASSERT_TRUE(a.io.registerFd(pa.r));
    ASSERT_TRUE(b.io.registerFd(pb.r));
    pa.fill();
    pb.fill();
    // Unregistering and then registering the same descriptor inside a's callback makes b a new
    // registration, which is first polled on the next pass.
    a.m_action = [&b](Recorder*) {
        int fd = b.io.getHandle();
        b.io.unregister();
        EXPECT_TRUE(b.io.registerFd(fd));
        return true;
    };
    EXPECT_TRUE(disp->dispatchEvent());
    EXPECT_EQ((std::vector<std::string>{"a.io"}), trace);
    EXPECT_TRUE(disp->dispatchEvent());
    EXPECT_EQ((std::vector<std::string>{"a.io", "b.io"}), trace);
}

TEST_F(DispatcherTest, TimersFireInExpiryThenArmingOrder) {
    Recorder a(&trace, "a"), b(&trace, "b"), c(&trace, "c");
    // c's expiry (-2) is earlier than a's and b's, so c fires first. a and b share an expiry and
    // fire in arming order, b before a. Each timer is disarmed once it has fired.
    b.timer.setTimer(-1);
    a.timer.setTimer(-1);
    c.timer.setTimer(-2);
    EXPECT_TRUE(a.timer.isArmed());
    EXPECT_TRUE(disp->dispatchEvent());
    EXPECT_EQ((std::vector<std::string>{"c.timer", "b.timer", "a.timer"}), trace);
    EXPECT_FALSE(a.timer.isArmed());
    EXPECT_FALSE(disp->dispatchEvent());

    // Zero is refused with a warning.
    a.timer.setTimer(0);
    EXPECT_FALSE(a.timer.isArmed());
    EXPECT_TRUE(logged("Not setting timer with 0 expiration time"));
    EXPECT_FALSE(disp->dispatchEvent());
}

TEST_F(DispatcherTest, RealOneSecondTimersKeepArmingOrder) {
    Recorder a(&trace, "a"), b(&trace, "b");
    // setTimer(n) stores the cached pass time plus n, so a start of 1000 gives m_time 1001.
    // dispatchEvents then really waits about one second for both timers.
    time_t start = QsIoDispatcher::currentTime();
    b.timer.setTimer(1);
    a.timer.setTimer(1);
    EXPECT_EQ(start + 1, a.timer.m_time);
    EXPECT_TRUE(disp->dispatchEvents());
    EXPECT_EQ((std::vector<std::string>{"b.timer", "a.timer"}), trace);
    EXPECT_GE(time(nullptr), start + 1);
}

TEST_F(DispatcherTest, TimerCallbacksMayCancelDeleteAndReArm) {
    Recorder* owner = new Recorder(&trace, "owner");
    Recorder victim(&trace, "victim"), again(&trace, "again");
    // The order of expiries is owner (-3), then victim (-2), then again (-1). owner cancels victim
    // before victim's turn and deletes itself, so the loop must skip victim and must not touch
    // owner's timer again.
    owner->timer.setTimer(-3);
    victim.timer.setTimer(-2);
    again.timer.setTimer(-1);
    owner->m_action = [&victim](Recorder* self) {
        victim.timer.cancel();
        delete self;  // the loop must not touch the owner's timer again
        return false;
    };
    // Re-arming with a due time from its own callback waits for the next pass.
    again.m_actionOnce = false;
    int rearms = 0;
    // Trace of rearms: pass 1 fires (1, re-arm), pass 2 fires (2, re-arm), pass 3 fires (3, stop).
    // A fourth pass finds nothing and returns false.
    again.m_action = [&rearms](Recorder* self) {
        if (++rearms < 3)
            self->timer.setTimer(-1);
        return true;
    };
    EXPECT_TRUE(disp->dispatchEvent());
    EXPECT_EQ((std::vector<std::string>{"owner.timer", "again.timer"}), trace);
    EXPECT_FALSE(victim.timer.isArmed());
    EXPECT_TRUE(disp->dispatchEvent());
    EXPECT_TRUE(disp->dispatchEvent());
    EXPECT_EQ(3, rearms);
    EXPECT_FALSE(disp->dispatchEvent());
}

// With expiries past the range of an int, a far timer must not hide a near one.
TEST_F(DispatcherTest, FarTimerDoesNotHideDueTimer) {
    Recorder far(&trace, "far"), near(&trace, "near");
    // A ready descriptor keeps the pass from waiting on a misordered far timer.
    Pipe busy;
    busy.fill();
    Recorder b(&trace, "busy");
    ASSERT_TRUE(b.io.registerFd(busy.w));
    b.io.wantEvents(false, true);
    // INT_MAX seconds from now is past the range of an int. The check that follows shows that
    // m_time keeps that value in time_t and is still later than now.
    far.timer.setTimer(INT_MAX);
    near.timer.setTimer(-1);
    EXPECT_GT(far.timer.m_time, QsIoDispatcher::currentTime());
    EXPECT_TRUE(disp->dispatchEvent());
    // The I/O callback runs first, then the due near timer in the same pass. The far timer stays
    // armed until it is cancelled.
    EXPECT_EQ((std::vector<std::string>{"busy.io", "near.timer"}), trace);
    EXPECT_TRUE(far.timer.isArmed());
    far.timer.cancel();
    b.io.unregister();
    EXPECT_FALSE(disp->dispatchEvent());
}

// Not a constant expression, so a 32-bit build compiles it without complaint.
time_t wide(long long v) { return (time_t)v; }

TEST(KeyedPtrArrayTest, TimeKeysBeyondIntRangeKeepOrder) {
    // The keys below need a 64-bit time_t. With a narrower type, wide() would truncate them.
    if (sizeof(time_t) < 8)
        GTEST_SKIP() << "32-bit time_t";
    QsIoTimer t1, t2, t3, t4;
    t1.m_time = wide((long long)INT_MAX + 10);
    t2.m_time = 1000;
    t3.m_time = wide(1LL << 33);
    t4.m_time = 1000;
    // Keeps pointers sorted by the key that the lambda reads. Four hand-made timers plus 40
    // fillers with keys 5000 to 5006 make 44 entries, and the keys above INT_MAX must end up last.
    KeyedPtrArray<QsIoTimer, time_t> arr([](const QsIoTimer* t) { return t->m_time; });
    std::vector<QsIoTimer*> objs;
    for (int i = 0; i < 40; ++i) {
        objs.push_back(new QsIoTimer());
        objs.back()->m_time = 5000 + (i % 7);
    }
    for (QsIoTimer* t : {&t1, &t2, &t3, &t4})
        ASSERT_TRUE(arr.insert(t));
    for (QsIoTimer* t : objs)
        ASSERT_TRUE(arr.insert(t));
    ASSERT_EQ(44u, arr.count());
    EXPECT_EQ(&t2, arr.at(0));
    EXPECT_EQ(&t4, arr.at(1));  // equal keys keep insertion order
    EXPECT_EQ(&t1, arr.at(42));
    EXPECT_EQ(&t3, arr.at(43));
    for (size_t i = 1; i < arr.count(); ++i)
        EXPECT_LE(arr.at(i - 1)->m_time, arr.at(i)->m_time);
    // The key 1000 is held by t2 at index 0 and t4 at index 1, and find returns 1 here.
    // findElement matches by pointer, which is why stranger, with the same key but never inserted,
    // is not found.
    EXPECT_EQ(1u, arr.find(1000));
    EXPECT_EQ(0u, arr.findElement(&t2));
    EXPECT_EQ(arr.kNotFound, arr.find(999));
    QsIoTimer stranger;
    stranger.m_time = 1000;
    EXPECT_EQ(arr.kNotFound, arr.findElement(&stranger));
    // Removing index 0 shifts the remaining entries down, so t4 moves to the front.
    arr.remove(0);
    EXPECT_EQ(&t4, arr.at(0));
    for (QsIoTimer* t : objs) {
        t->m_time = 0;
        delete t;
    }
    t1.m_time = t2.m_time = t3.m_time = t4.m_time = 0;
}

TEST_F(DispatcherTest, SignalWakesBlockedPoll) {
    Pipe idle;
    Recorder r(&trace, "r"), watchdog(&trace, "watchdog");
    ASSERT_TRUE(r.io.registerFd(idle.r));
    ASSERT_TRUE(r.sig.addSignal(SIGUSR1));
    watchdog.timer.setTimer(5);
    // Sent from another process while this one waits in poll.
    pid_t self = getpid();
    // The child sleeps 200 ms, signals the parent while the parent is blocked in poll on an idle
    // pipe, and leaves with _exit so that no gtest teardown runs in the child. The signal must end
    // the wait and be dispatched in that same pass, ahead of the 5 s watchdog.
    pid_t sender = fork();
    ASSERT_GE(sender, 0);
    if (sender == 0) {
        usleep(200 * 1000);
        kill(self, SIGUSR1);
        _exit(0);
    }
    EXPECT_TRUE(disp->dispatchEvent());
    ASSERT_EQ(sender, waitpid(sender, nullptr, 0));
    EXPECT_EQ((std::vector<std::string>{"r.sig" + std::to_string(SIGUSR1)}), trace);
}

// A signal caught outside poll (here from a callback) must not be left
// waiting for other traffic.
TEST_F(DispatcherTest, SignalCaughtBeforePollIsNotLost) {
    Pipe idle;
    Recorder r(&trace, "r"), watchdog(&trace, "watchdog");
    ASSERT_TRUE(r.io.registerFd(idle.r));
    ASSERT_TRUE(r.sig.addSignal(SIGUSR2));
    watchdog.timer.setTimer(5);
    // The signal is raised while the notification callback runs, outside poll. The second pass
    // must deliver it without waiting on the idle pipe or the watchdog; if it waited,
    // "watchdog.timer" would appear in the trace.
    r.m_action = [](Recorder*) {
        raise(SIGUSR2);
        return true;
    };
    r.note.notify();
    EXPECT_TRUE(disp->dispatchEvent());
    EXPECT_EQ((std::vector<std::string>{"r.note"}), trace);
    EXPECT_TRUE(disp->dispatchEvent());
    EXPECT_EQ((std::vector<std::string>{"r.note", "r.sig" + std::to_string(SIGUSR2)}), trace);
}

// Code outside the loop may look for a caught signal; it stays there for
// the loop, which hands it to its subscriber once.
TEST_F(DispatcherTest, CaughtSignalIsSeenBeforeTheLoopTakesIt) {
    Pipe idle;
    Recorder r(&trace, "r");
    ASSERT_TRUE(r.io.registerFd(idle.r));
    ASSERT_TRUE(r.sig.addSignal(SIGUSR1));
    ASSERT_TRUE(r.sig.addSignal(SIGUSR2));
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    // QsIoCaughtSignal returns a caught, not yet dispatched signal from the given set, or 0.
    // Asking does not use the signal up, so the later pass still delivers both signals once, and
    // afterwards none is left.
    EXPECT_EQ(0, QsIoCaughtSignal(r.sig.m_sigset));
    raise(SIGUSR2);
    EXPECT_EQ(SIGUSR2, QsIoCaughtSignal(r.sig.m_sigset));
    EXPECT_EQ(SIGUSR2, QsIoCaughtSignal(usr2));
    raise(SIGUSR1);
    // With both signals caught, the full set reports SIGUSR1, while the set holding only SIGUSR2
    // still reports SIGUSR2.
    EXPECT_EQ(SIGUSR1, QsIoCaughtSignal(r.sig.m_sigset));
    EXPECT_EQ(SIGUSR2, QsIoCaughtSignal(usr2));
    EXPECT_TRUE(disp->dispatchEvent());
    EXPECT_EQ((std::vector<std::string>{"r.sig" + std::to_string(SIGUSR1), "r.sig" + std::to_string(SIGUSR2)}),
              trace);
    EXPECT_EQ(0, QsIoCaughtSignal(r.sig.m_sigset));
}

// Blocking code outside the loop gives its wait up at a stop signal of its
// scope, caught before the wait or during it, and only inside the scope;
// another signal only cuts the wait short. Every signal stays recorded for
// the loop.
TEST_F(DispatcherTest, WaitInAStopScopeIsGivenUpAtItsSignals) {
    Pipe idle;
    Recorder r(&trace, "r");
    ASSERT_TRUE(r.io.registerFd(idle.r));
    ASSERT_TRUE(r.sig.addSignal(SIGUSR1));
    ASSERT_TRUE(r.sig.addSignal(SIGUSR2));
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGUSR1);
    struct pollfd p = {idle.r, POLLIN, 0};
    {
        // Marks SIGUSR1 as a stop signal for QsIoPoll calls made while this scope is alive. With a
        // timeout of 0 on the idle pipe, the call simply returns 0.
        QsIoStopScope scope(stops);
        EXPECT_EQ(0, QsIoPoll(&p, 1, 0));
        // Another signal: the wait ends as poll's would (or the pipe's byte
        // is taken), and the byte does not end the next wait.
        raise(SIGUSR2);
        int rc = QsIoPoll(&p, 1, 0);
        EXPECT_TRUE(rc == 0 || (rc == -1 && errno == EINTR)) << rc << " " << errno;
        EXPECT_EQ(0, QsIoPoll(&p, 1, 0));
        // Caught before the wait: not waited for at all (60 s would fail the
        // test's own time).
        raise(SIGUSR1);
        // A stop signal already caught cancels the wait at once with ECANCELED instead of waiting
        // 60 s. It keeps doing so on each call, because the signal stays recorded until the loop
        // takes it.
        EXPECT_EQ(-1, QsIoPoll(&p, 1, 60000));
        EXPECT_EQ(ECANCELED, errno);
        EXPECT_EQ(-1, QsIoPoll(&p, 1, 60000));
        EXPECT_EQ(ECANCELED, errno);
    }
    // Outside the scope the same caught signal is no reason to give up.
    EXPECT_EQ(0, QsIoPoll(&p, 1, 0));
    EXPECT_TRUE(disp->dispatchEvent());
    EXPECT_EQ((std::vector<std::string>{"r.sig" + std::to_string(SIGUSR1), "r.sig" + std::to_string(SIGUSR2)}),
              trace);
    // Said once in the log, with the signal.
    size_t said = 0;
    for (const auto& l : g_logLines)
        said += l.find("a wait was given up at signal " + std::to_string(SIGUSR1)) != std::string::npos;
    // Two waits were given up, yet the message naming SIGUSR1 was logged only once.
    EXPECT_EQ(1u, said);

    // Sent by another process, before or while the wait runs: either way it
    // is given up.
    {
        QsIoStopScope scope(stops);
        pid_t self = getpid();
        pid_t sender = fork();
        ASSERT_GE(sender, 0);
        if (sender == 0) {
            // The child signals right away, so the signal can arrive before or during the parent's
            // 60 s wait. Either way the wait must return ECANCELED.
            kill(self, SIGUSR1);
            _exit(0);
        }
        EXPECT_EQ(-1, QsIoPoll(&p, 1, 60000));
        EXPECT_EQ(ECANCELED, errno);
        ASSERT_EQ(sender, waitpid(sender, nullptr, 0));
    }
}

TEST_F(DispatcherTest, SignalSubscriptions) {
    Recorder a(&trace, "a"), b(&trace, "b");
    ASSERT_TRUE(a.sig.addSignal(SIGUSR1));
    // A signal can have only one subscriber, whether the second request comes from the same handle
    // or from another one. 0, 32 and SIGKILL are refused as well.
    EXPECT_FALSE(a.sig.addSignal(SIGUSR1));
    EXPECT_FALSE(b.sig.addSignal(SIGUSR1));
    ASSERT_TRUE(a.sig.addSignal(SIGUSR2));
    EXPECT_FALSE(b.sig.addSignal(0));
    EXPECT_FALSE(b.sig.addSignal(32));
    EXPECT_FALSE(b.sig.addSignal(SIGKILL));
    struct sigaction sa = currentAction(SIGUSR1);
    // The handler is installed without SA_RESTART, so an interrupted blocking call returns EINTR
    // instead of restarting, which is what lets a signal end a wait in poll.
    EXPECT_TRUE(sa.sa_flags & SA_SIGINFO);
    EXPECT_FALSE(sa.sa_flags & SA_RESTART);

    // setSigSet refuses a set that another subscription holds in part.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    sigaddset(&set, SIGHUP);
    // setSigSet is all or nothing: after refusing the set because a holds SIGUSR2, it has not
    // installed anything for SIGHUP either.
    EXPECT_FALSE(b.sig.setSigSet(set));
    EXPECT_EQ(SIG_DFL, currentAction(SIGHUP).sa_handler);
    sigdelset(&set, SIGUSR2);
    EXPECT_TRUE(b.sig.setSigSet(set));
    EXPECT_TRUE(sigismember(&b.sig.m_sigset, SIGHUP));

    // Cancelling restores the default action.
    a.sig.cancel();
    EXPECT_EQ(SIG_DFL, currentAction(SIGUSR1).sa_handler);
    EXPECT_EQ(SIG_DFL, currentAction(SIGUSR2).sa_handler);
    EXPECT_TRUE(b.sig.addSignal(SIGUSR1));
}

TEST_F(DispatcherTest, SignalAnsweringFalseRestoresDefaultAction) {
    // In a child: the second signal must take its default action (end it).
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::vector<std::string> t;
        Recorder r(&t, "r");
        r.m_sigResult = false;
        r.timer.setTimer(-1);
        if (!r.sig.addSignal(SIGUSR1) || !r.sig.addSignal(SIGUSR2))
            _exit(2);
        raise(SIGUSR1);
        // disp is the fixture's pointer, which the child received as a copy of the parent's memory
        // through fork. The armed timer makes the pass fire "r.timer" first, then deliver SIGUSR1.
        disp->dispatchEvent();
        if (t.size() != 2 || t[1] != "r.sig" + std::to_string(SIGUSR1))
            _exit(3);
        // The handler answered false to SIGUSR1, which dropped the whole subscription. SIGUSR2
        // therefore has its default action back and ends the child before _exit(4).
        raise(SIGUSR2);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(SIGUSR2, WTERMSIG(status));
}

TEST_F(DispatcherTest, SignalCallbackMayDeleteItsOwner) {
    Recorder* r = new Recorder(&trace, "r");
    Recorder other(&trace, "other");
    ASSERT_TRUE(r->sig.addSignal(SIGUSR1));
    ASSERT_TRUE(other.sig.addSignal(SIGUSR2));
    // r deletes itself while handling SIGUSR1. The pass must still deliver SIGUSR2 to other. Only
    // r's signal goes back to the default action, while other's handler stays installed.
    r->m_action = [](Recorder* self) {
        delete self;
        return false;
    };
    other.timer.setTimer(-1);
    raise(SIGUSR1);
    raise(SIGUSR2);
    EXPECT_TRUE(disp->dispatchEvent());
    EXPECT_EQ((std::vector<std::string>{"other.timer", "r.sig" + std::to_string(SIGUSR1),
                                        "other.sig" + std::to_string(SIGUSR2)}),
              trace);
    EXPECT_EQ(SIG_DFL, currentAction(SIGUSR1).sa_handler);
    EXPECT_NE(SIG_DFL, currentAction(SIGUSR2).sa_handler);
}

TEST_F(DispatcherTest, NotificationsAreFifoAndOncePerPass) {
    Recorder a(&trace, "a"), c(&trace, "c");
    Recorder* b = new Recorder(&trace, "b");
    Recorder* d = new Recorder(&trace, "d");
    // Queue order is b, a, c, d. a's second notify is ignored because it is already queued.
    b->m_action = [](Recorder* self) {
        delete self;
        return false;
    };
    b->note.notify();
    a.note.notify();
    a.note.notify();  // already queued
    c.note.notify();
    d->note.notify();
    EXPECT_TRUE(a.note.isQueued());
    // a re-queues itself, cancels c, and deletes d.
    a.m_action = [&c, &d](Recorder* self) {
        self->note.notify();
        c.note.cancel();
        delete d;
        d = nullptr;
        return true;
    };
    EXPECT_TRUE(disp->dispatchEvent());
    EXPECT_EQ((std::vector<std::string>{"b.note", "a.note"}), trace);
    EXPECT_TRUE(a.note.isQueued());
    EXPECT_FALSE(c.note.isQueued());
    // The second pass runs only a's re-queued notification, and the third finds nothing and
    // returns false.
    EXPECT_TRUE(disp->dispatchEvent());
    EXPECT_EQ((std::vector<std::string>{"b.note", "a.note", "a.note"}), trace);
    EXPECT_FALSE(disp->dispatchEvent());
}

TEST_F(DispatcherTest, QueuedNotificationMakesPollNonBlocking) {
    Pipe idle;
    Recorder r(&trace, "r"), watchdog(&trace, "watchdog");
    ASSERT_TRUE(r.io.registerFd(idle.r));
    watchdog.timer.setTimer(5);
    // A queued notification makes the pass poll with a zero timeout instead of waiting for the
    // watchdog's 5 s, as the log line shows.
    r.note.notify();
    EXPECT_TRUE(disp->dispatchEvent());
    EXPECT_EQ((std::vector<std::string>{"r.note"}), trace);
    EXPECT_TRUE(logged("with timeout : 0"));
}

TEST_F(DispatcherTest, OnePassRunsIoTimersSignalsNotificationsInOrder) {
    Pipe p;
    Recorder r(&trace, "r");
    ASSERT_TRUE(r.io.registerFd(p.r));
    ASSERT_TRUE(r.sig.addSignal(SIGUSR1));
    r.timer.setTimer(-1);
    r.note.notify();
    p.fill();
    raise(SIGUSR1);
    EXPECT_TRUE(disp->dispatchEvent());
    // Within one pass, ready descriptors run first, then due timers, then caught signals, then
    // queued notifications.
    EXPECT_EQ((std::vector<std::string>{"r.io", "r.timer", "r.sig" + std::to_string(SIGUSR1), "r.note"}), trace);
}

TEST_F(DispatcherTest, DestructionReleasesEverything) {
    Pipe p1, p2;
    Recorder a(&trace, "a"), b(&trace, "b");
    ASSERT_TRUE(a.io.registerFd(p1.r));
    ASSERT_TRUE(b.io.registerFd(p2.r));
    a.timer.setTimer(10);
    b.timer.setTimer(-1);
    a.note.notify();
    b.note.notify();
    ASSERT_TRUE(a.sig.addSignal(SIGUSR1));
    // Destroying the dispatcher unregisters handles, disarms timers, empties the notification
    // queue and restores default signal actions, while leaving the descriptors open. The new
    // dispatcher starts empty, and the Recorders' destructors run later against it.
    delete disp;
    disp = nullptr;
    EXPECT_FALSE(a.io.isRegistered());
    EXPECT_EQ(kInvalidHandle, b.io.getHandle());
    EXPECT_FALSE(a.timer.isArmed());
    EXPECT_FALSE(b.timer.isArmed());
    EXPECT_FALSE(a.note.isQueued());
    EXPECT_FALSE(b.note.isQueued());
    EXPECT_EQ(SIG_DFL, currentAction(SIGUSR1).sa_handler);
    EXPECT_TRUE(fdOpen(p1.r));
    disp = new QsIoDispatcher();
    EXPECT_FALSE(disp->dispatchEvent());
}

TEST_F(DispatcherTest, CurrentTimeIsCachedPassTime) {
    time_t before = time(nullptr);
    // The time is cached per pass, yet it always lies between two calls to time().
    time_t t = QsIoDispatcher::currentTime();
    EXPECT_GE(t, before);
    EXPECT_LE(t, time(nullptr));
}

TEST(SignalStateTest, SaveAndRestore) {
    QsSigState saved;
    struct sigaction ign;
    memset(&ign, 0, sizeof(ign));
    ign.sa_handler = SIG_IGN;
    struct sigaction before;
    sigaction(SIGUSR1, nullptr, &before);
    // Saves signal actions and the mask, then changes SIGUSR1, SIGINT and the mask. Restoring must
    // undo all three changes.
    QsIoSaveSignalState(&saved);
    sigaction(SIGUSR1, &ign, nullptr);
    sigaction(SIGINT, &ign, nullptr);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    QsIoRestoreSignalState(&saved);
    EXPECT_EQ(before.sa_handler, currentAction(SIGUSR1).sa_handler);
    EXPECT_NE(SIG_IGN, currentAction(SIGINT).sa_handler);
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    EXPECT_FALSE(sigismember(&now, SIGCHLD));
}

// Overrides nothing, so any callback reaching it goes to QsIoHandler's defaults. The death test
// shows that a fired timer then hits an assertion in QsIoDispatcher.cpp.
class Plain : public QsIoHandler {};

TEST(DispatcherDeathTest, ProgrammingErrorsAssert) {
    // "fast" runs each death block in a forked child without running the test binary again.
    GTEST_FLAG_SET(death_test_style, "fast");
    // Only one dispatcher may exist at a time.
    EXPECT_DEATH(
        {
            QsIoDispatcher d1;
            QsIoDispatcher d2;
        },
        "assertion failed: the_ioImpl == nullptr");
    // Two handles may not register the same descriptor.
    EXPECT_DEATH(
        {
            QsIoDispatcher d;
            Plain h;
            QsIoHandle a(&h);
            QsIoHandle b(&h);
            a.registerFd(0);
            b.registerFd(0);
        },
        "assertion failed");
    // A default-built handle has no handler, so registering it asserts.
    EXPECT_DEATH(
        {
            QsIoDispatcher d;
            QsIoHandle a;
            a.registerFd(0);
        },
        "m_cb != nullptr");
    EXPECT_DEATH(
        {
            QsIoDispatcher d;
            Plain h;
            QsIoTimer t(&h);
            t.setTimer(-1);
            d.dispatchEvent();
        },
        "assertion failed: false .*QsIoDispatcher.cpp");
    // wantEvents needs a registered handle.
    EXPECT_DEATH(
        {
            QsIoDispatcher d;
            Plain h;
            QsIoHandle a(&h);
            a.wantEvents(true, true);
        },
        "isRegistered");
    EXPECT_DEATH(
        {
            Plain h;
            QsIoTimer t(&h);
            t.setHandler(nullptr);
        },
        "cb != nullptr");
    // The action calls dispatchEvent from inside a timer callback, and a nested pass asserts on
    // !m_inPass.
    EXPECT_DEATH(
        {
            QsIoDispatcher d;
            std::vector<std::string> trace;
            Recorder r(&trace, "r");
            r.m_action = [&d](Recorder*) { return d.dispatchEvent(); };
            r.timer.setTimer(-1);
            r.note.notify();
            d.dispatchEvent();
        },
        "!m_inPass");
}

TEST(DispatcherNameTest, DefaultName) {
    Plain h;
    // A handler that does not override getName reports "Unknown".
    EXPECT_STREQ("Unknown", h.getName());
}

}  // namespace
