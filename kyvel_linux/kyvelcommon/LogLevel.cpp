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

#define EV "kyvelcommon"

bool mapLogLevel(int userLevel, int* level) {
    if (!level) {
        QSLOG(EV, kQSLogError, "Null Parameter");
        return false;
    }
    if (userLevel < 0 || userLevel > 5) return false;
    *level = userLevel * 10;
    return true;
}

bool setLogLevel(int userLevel, const char* appName, int* level) {
    if (!appName || !level) {
        QSLOG(EV, kQSLogError, "Null parameter ");
        return false;
    }
    if (!mapLogLevel(userLevel, level)) return false;
    QSLogSetLevel(QSLogGetDefault(), *level);
    QSLOG(appName, kQSLogInfo, "New %s log level set to %d", appName, userLevel);
    return true;
}

namespace {

// The stop signals the prompt answers; one that is ignored (SIGHUP under
// nohup) stays ignored.
const int kPromptStops[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
const int kPromptStopCount = (int)(sizeof kPromptStops / sizeof kPromptStops[0]);
volatile sig_atomic_t s_promptStop = 0;

void promptCatcher(int signum) { s_promptStop = signum; }

}  // namespace

char* promptAndSetPassword(const char* prompt) {
    // The stop signals are held from before echo goes off and are let in only
    // while the prompt waits, so one that comes at any point is seen there and
    // ends the prompt with the terminal restored; none is swallowed.
    sigset_t stops, saved, waitMask;
    sigemptyset(&stops);
    struct sigaction was[kPromptStopCount];
    bool caught[kPromptStopCount] = {};
    for (int i = 0; i < kPromptStopCount; ++i) {
        if (sigaction(kPromptStops[i], nullptr, &was[i]) != 0) continue;
        if (!(was[i].sa_flags & SA_SIGINFO) && was[i].sa_handler == SIG_IGN) continue;
        sigaddset(&stops, kPromptStops[i]);
        caught[i] = true;
    }
    sigprocmask(SIG_BLOCK, &stops, &saved);
    waitMask = saved;
    s_promptStop = 0;
    for (int i = 0; i < kPromptStopCount; ++i) {
        if (!caught[i]) continue;
        sigdelset(&waitMask, kPromptStops[i]);
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = promptCatcher;
        sigemptyset(&sa.sa_mask);
        sigaction(kPromptStops[i], &sa, nullptr);
    }

    // Echo goes off before the prompt shows, so nothing typed at it is echoed.
    struct termios old;
    bool tty = tcgetattr(0, &old) == 0;
    if (tty) {
        struct termios quiet = old;
        quiet.c_lflag &= ~(tcflag_t)(ECHO | ECHONL);
        tcsetattr(0, TCSADRAIN, &quiet);
    }
    fputs(prompt, stdout);
    fflush(stdout);
    char* buf = (char*)calloc(1, kPasswordMax + 1);
    size_t n = 0;
    bool got = false, ended = false, tooLong = false;
    // One byte at a time: nothing after the line is taken from the input, and
    // all of the line is, however long, so none of it reaches the next reader.
    while (buf && !s_promptStop) {
        struct pollfd p = {0, POLLIN, 0};
        int r = ppoll(&p, 1, nullptr, &waitMask);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        char c = 0;
        ssize_t k = read(0, &c, 1);
        if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (k <= 0) break;
        got = true;
        if (c == '\n') {
            ended = true;
            break;
        }
        if (n < (size_t)kPasswordMax) buf[n++] = c;
        else tooLong = true;
    }
    // A stop that came after the line still ends the prompt.
    sigset_t pending;
    if (!s_promptStop && sigpending(&pending) == 0) {
        for (int i = 0; i < kPromptStopCount; ++i)
            if (caught[i] && sigismember(&pending, kPromptStops[i]) == 1) s_promptStop = kPromptStops[i];
    }
    int stop = s_promptStop;
    if (tty) {
        // What was typed or pasted along with the line is no one's input.
        if (ended && !stop) tcflush(0, TCIFLUSH);
        tcsetattr(0, TCSADRAIN, &old);
    }
    fputs("\n", stdout);
    fflush(stdout);
    bool ok = buf && got && !stop && !tooLong;
    if (!ok && buf) explicit_bzero(buf, kPasswordMax + 1);
    if (stop) {
        QSLOG("zrapp", kQSLogPanic, "Password prompt ended by signal %d", stop);
    } else if (tooLong) {
        fprintf(stderr, "The password is longer than %d characters.\n", kPasswordMax);
        QSLOG("zrapp", kQSLogPanic, "Password from prompt longer than %d characters", kPasswordMax);
    }
    if (!ok) {
        QSLOG("zrapp", kQSLogPanic, "Failed to read password from prompt");
        free(buf);
        exit(1);
    }
    for (int i = 0; i < kPromptStopCount; ++i)
        if (caught[i]) sigaction(kPromptStops[i], &was[i], nullptr);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    return buf;
}
