#include "kyvel_linux/kyvelcommon/KyvelCommon.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "xplatform/qsxp/QSLog.h"

namespace {

// The stop signals end the prompt; at the job-control ones it steps aside
// (Ctrl-Z, or reading or setting the terminal from the background). One that
// the caller ignores (SIGHUP under nohup) stays ignored. SIGCONT after a
// SIGSTOP, which cannot be caught, shows the prompt again: the shell has put
// its own settings (echo on) back meanwhile.
const int kPromptStops[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
const int kPromptJobSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT};
volatile sig_atomic_t s_promptStop = 0;
volatile sig_atomic_t s_promptJob = 0;
volatile sig_atomic_t s_promptResumed = 0;

void promptCatcher(int signum) { s_promptStop = signum; }
void promptJobCatcher(int signum) {
    if (signum == SIGCONT) s_promptResumed = 1;
    else s_promptJob = signum;
}

// The prompt's signals, held from the start and let in only where the prompt
// waits (or, for SIGTTIN and SIGTTOU, around the call that may raise them),
// so one that comes at any other point is seen there and none is swallowed.
// Held, SIGTTOU never stops the terminal's restore from the background.
class PromptSignals {
public:
    PromptSignals() {
        sigemptyset(&m_held);
        for (int s : kPromptStops) check(s);
        for (int s : kPromptJobSignals) check(s);
        sigprocmask(SIG_BLOCK, &m_held, &m_saved);
        m_wait = m_saved;
        s_promptStop = s_promptJob = 0;
        for (int i = 0; i < kCount; ++i) {
            if (!m_caught[i]) continue;
            sigdelset(&m_wait, signalAt(i));
            struct sigaction sa;
            memset(&sa, 0, sizeof sa);
            // Without SA_RESTART: a terminal call from the background ends
            // with EINTR instead of raising its signal again.
            sa.sa_handler = i < kStopCount ? promptCatcher : promptJobCatcher;
            sigemptyset(&sa.sa_mask);
            sigaction(signalAt(i), &sa, nullptr);
        }
    }
    // The caller's handlers, then its mask.
    void putBack() {
        for (int i = 0; i < kCount; ++i)
            if (m_caught[i]) sigaction(signalAt(i), &m_was[i], nullptr);
        sigprocmask(SIG_SETMASK, &m_saved, nullptr);
    }
    const sigset_t* waitMask() const { return &m_wait; }

    // Runs call with sig let in, when the prompt catches it.
    template <class Call>
    auto letIn(int sig, Call call) -> decltype(call()) {
        sigset_t one;
        sigemptyset(&one);
        if (sigismember(&m_held, sig) == 1) sigaddset(&one, sig);
        sigprocmask(SIG_UNBLOCK, &one, nullptr);
        auto r = call();
        int e = errno;
        sigprocmask(SIG_BLOCK, &one, nullptr);
        errno = e;
        return r;
    }
    // A stop signal that came while the others were held.
    int pendingStop() const {
        sigset_t pending;
        if (sigpending(&pending) != 0) return 0;
        for (int s : kPromptStops)
            if (sigismember(&m_held, s) == 1 && sigismember(&pending, s) == 1) return s;
        return 0;
    }
    // Stops the process with the default action of sig, the other signals
    // still held; it goes on from here once continued.
    static void stopAs(int sig) {
        struct sigaction dfl, mine;
        memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(sig, &dfl, &mine);
        kill(getpid(), sig);
        sigset_t now, open;
        sigprocmask(SIG_BLOCK, nullptr, &now);
        open = now;
        sigdelset(&open, sig);
        sigprocmask(SIG_SETMASK, &open, nullptr);
        sigprocmask(SIG_SETMASK, &now, nullptr);
        sigaction(sig, &mine, nullptr);
    }
    // The SIGCONT that ended a stop of the prompt's own: it has been answered.
    void dropResume() {
        if (sigismember(&m_held, SIGCONT) != 1) return;
        sigset_t cont;
        sigemptyset(&cont);
        sigaddset(&cont, SIGCONT);
        struct timespec now = {0, 0};
        while (sigtimedwait(&cont, nullptr, &now) == SIGCONT) {
        }
        s_promptResumed = 0;
    }

private:
    static const int kStopCount = (int)(sizeof kPromptStops / sizeof kPromptStops[0]);
    static const int kCount = kStopCount + (int)(sizeof kPromptJobSignals / sizeof kPromptJobSignals[0]);
    static int signalAt(int i) { return i < kStopCount ? kPromptStops[i] : kPromptJobSignals[i - kStopCount]; }
    void check(int s) {
        int i = 0;
        while (signalAt(i) != s) ++i;
        if (sigaction(s, nullptr, &m_was[i]) != 0) return;
        if (!(m_was[i].sa_flags & SA_SIGINFO) && m_was[i].sa_handler == SIG_IGN) return;
        m_caught[i] = true;
        sigaddset(&m_held, s);
    }

    sigset_t m_held, m_saved, m_wait;
    struct sigaction m_was[kCount];
    bool m_caught[kCount] = {};
};

struct PromptLine {
    size_t n = 0;
    bool got = false, ended = false, tooLong = false, badChar = false;
    bool inputEnded = false;  // standard input at its end
    int readError = 0;        // errno of a failed poll or read
};

// A terminal whose foreground is another job's: the shell's, once the prompt
// was stopped and sent to the background. Written there, the prompt's text
// would land on the shell's line; a terminal of another session (not ours)
// or a file or pipe is written as usual.
bool terminalOfAnotherJob(int fd) {
    if (!isatty(fd)) return false;
    pid_t fg = tcgetpgrp(fd);
    return fg >= 0 && fg != getpgrp();
}

// A terminal whose foreground this process holds.
bool terminalInOurHands(int fd) { return isatty(fd) && tcgetpgrp(fd) == getpgrp(); }

// What the prompt shows on standard output (the prompt, its closing line
// feed): nothing once another job holds that terminal.
void show(const char* text) {
    if (terminalOfAnotherJob(1)) return;
    fputs(text, stdout);
    fflush(stdout);
}

// Reads one line into buf (kPasswordMax bytes kept); returns at its end, at
// the end of the input or a read error, or when a signal came.
void readPromptLine(PromptSignals& sigs, bool tty, bool canonical, char* buf, PromptLine* line) {
    // A terminal in canonical mode gives a line (at most 4096 bytes) in one
    // read, its line feed last; a line feed before it was typed as text
    // (Ctrl-V Ctrl-J). Otherwise one byte at a time, so nothing after the
    // line is taken from the input.
    char chunk[8192];
    size_t want = canonical ? sizeof chunk : 1;
    while (!s_promptStop && !s_promptJob && !s_promptResumed) {
        struct pollfd p = {0, POLLIN, 0};
        int r = ppoll(&p, 1, nullptr, sigs.waitMask());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            line->readError = errno;
            return;
        }
        // A read from the background raises SIGTTIN, which steps aside.
        ssize_t k = sigs.letIn(SIGTTIN, [&] { return read(0, chunk, want); });
        if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (k < 0) line->readError = errno;
        if (k == 0) line->inputEnded = true;
        if (k <= 0) return;
        line->got = true;
        for (ssize_t i = 0; i < k && !line->ended; ++i) {
            char c = chunk[i];
            if (c == '\n' && i == k - 1) {
                line->ended = true;
                break;
            }
            // Such a password could not be given with -p, nor sent whole.
            if (c == '\0' || c == '\r' || c == '\n') line->badChar = true;
            if (line->n < (size_t)kPasswordMax) buf[line->n++] = c;
            else line->tooLong = true;
        }
        explicit_bzero(chunk, (size_t)k);
        if (line->ended) return;
        // Input that is not a terminal may never end its line (/dev/zero).
        if (!tty && line->tooLong) return;
    }
}

}  // namespace

char* promptAndSetPassword(const char* prompt) {
    struct termios old, quiet;
    bool tty = tcgetattr(0, &old) == 0;
    // A terminal of another session (a prompt started with setsid) is read by
    // whoever has it, a shell most likely, and that session's Ctrl-C never
    // reaches the prompt: its lines are not the password's.
    if (tty && tcgetsid(0) != getsid(0)) {
        fprintf(stderr,
                "Standard input is not the controlling terminal of this program; the password is not read from it.\n"
                "Run it at your own terminal or with su --pty, or give the password on standard input from a pipe "
                "or a file.\n");
        QSLOG("zrapp", kQSLogPanic, "Password prompt refused: standard input is not the controlling terminal");
        QSLOG("zrapp", kQSLogPanic, "Failed to read password from prompt");
        exit(1);
    }
    PromptSignals sigs;
    // Whether the prompt had the terminal of its messages in the foreground
    // at any point (started there, or brought there with fg).
    bool hadForeground = terminalInOurHands(2);
    quiet = old;
    quiet.c_lflag &= ~(tcflag_t)(ECHO | ECHONL);
    bool canonical = tty && (old.c_lflag & ICANON);
    bool changed = false;
    auto stillQuiet = [&] {
        struct termios now;
        return tcgetattr(0, &now) == 0 && now.c_lflag == quiet.c_lflag && now.c_iflag == quiet.c_iflag &&
               now.c_oflag == quiet.c_oflag && now.c_cflag == quiet.c_cflag;
    };
    // The settings as they were, unless the terminal is someone else's by
    // now: from the background only while it still has the prompt's. In the
    // foreground, what was typed and not taken (all of it, or what came
    // after the line) goes first, so that it never reaches the terminal's
    // next reader, the shell; a background prompt leaves the input alone,
    // it is the foreground's.
    auto restore = [&] {
        pid_t fg = tcgetpgrp(0);
        bool foreground = fg >= 0 && fg == getpgrp();
        if (changed && (fg < 0 || foreground || stillQuiet())) tcsetattr(0, foreground ? TCSAFLUSH : TCSADRAIN, &old);
        else if (foreground) tcflush(0, TCIFLUSH);
        changed = false;
    };

    char* buf = (char*)calloc(1, kPasswordMax + 1);
    PromptLine line;
    bool again = false;
    while (buf && !s_promptStop) {
        s_promptJob = 0;
        s_promptResumed = 0;
        explicit_bzero(buf, line.n);
        line = PromptLine();
        // Echo off before the prompt shows, so nothing typed at it is echoed;
        // shown again, what was typed before is dropped. Setting the terminal
        // from the background raises SIGTTOU, which steps aside.
        if (tty && sigs.letIn(SIGTTOU, [&] { return tcsetattr(0, again ? TCSAFLUSH : TCSADRAIN, &quiet); }) == 0)
            changed = true;
        if (!s_promptJob) {
            hadForeground = hadForeground || terminalInOurHands(2);
            show(prompt);
            // Continued after a stop it could not see (SIGSTOP): the line
            // goes on while the terminal is as the prompt left it.
            do {
                s_promptResumed = 0;
                readPromptLine(sigs, tty, canonical, buf, &line);
            } while (s_promptResumed && !s_promptStop && !s_promptJob && !line.ended && (!tty || stillQuiet()));
        }
        if (s_promptStop || line.ended || (!s_promptJob && !s_promptResumed)) break;
        again = true;
        // The shell took the terminal meanwhile (echo back on): start over.
        if (!s_promptJob) continue;
        // Stopped (Ctrl-Z, or in the background): the shell gets the terminal
        // as it was; once continued the prompt starts over, unless a stop
        // signal came meanwhile (kill of a stopped job).
        restore();
        PromptSignals::stopAs(s_promptJob);
        sigs.dropResume();
        s_promptStop = sigs.pendingStop();
    }
    // A stop that came after the line still ends the prompt.
    if (!s_promptStop) s_promptStop = sigs.pendingStop();
    int stop = s_promptStop;
    // A job-control signal that came with the line acts after the prompt.
    int lateJob = line.ended ? s_promptJob : 0;
    if (tty) restore();
    show("\n");
    bool ok = buf && line.got && !stop && !line.tooLong && !line.badChar;
    if (!ok && buf) explicit_bzero(buf, kPasswordMax + 1);
    // A prompt sent away from the terminal's foreground (or one reading that
    // terminal) says why it ends in the log only: written there, it would
    // land on the line of the job that has the terminal now. One that never
    // had the foreground (started with &, its input a pipe or a file) says it
    // as any background job's error.
    bool say = !((tty || hadForeground) && terminalOfAnotherJob(2));
    if (stop) {
        QSLOG("zrapp", kQSLogPanic, "Password prompt ended by signal %d", stop);
    } else if (line.tooLong) {
        if (say) fprintf(stderr, "The password is longer than %d characters.\n", kPasswordMax);
        QSLOG("zrapp", kQSLogPanic, "Password from prompt longer than %d characters", kPasswordMax);
    } else if (line.badChar) {
        if (say) fprintf(stderr, "The password holds a NUL, CR or LF character.\n");
        QSLOG("zrapp", kQSLogPanic, "Password from prompt holds a NUL, CR or LF character");
    } else if (!line.got && line.readError == EBADF) {
        // Open for writing only: nohup at a terminal does that.
        if (say) fprintf(stderr, "No password was given: standard input is not open for reading.\n");
        QSLOG("zrapp", kQSLogPanic, "No password: standard input is not open for reading");
    } else if (!line.got && line.readError) {
        if (say)
            fprintf(stderr, "No password was given: standard input cannot be read (%s).\n", strerror(line.readError));
        QSLOG("zrapp", kQSLogPanic, "No password: standard input cannot be read, error %d", line.readError);
    } else if (!line.got && line.inputEnded) {
        if (say) fprintf(stderr, "No password was given: standard input ended.\n");
        QSLOG("zrapp", kQSLogPanic, "No password: standard input ended before a password line");
    }
    if (!ok) {
        QSLOG("zrapp", kQSLogPanic, "Failed to read password from prompt");
        free(buf);
        exit(1);
    }
    if (lateJob) kill(getpid(), lateJob);
    sigs.putBack();
    return buf;
}
