#include "kyvel_linux/kyvelcommon/KyvelCommon.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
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

char* promptAndSetPassword(const char* prompt) {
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
    char* buf = (char*)calloc(1, 1024);
    size_t n = 0;
    bool got = false;
    // One byte at a time: nothing after the line is taken from the input.
    while (buf && n < 1023) {
        char c;
        ssize_t r = read(0, &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got = true;
        if (c == '\n') break;
        buf[n++] = c;
    }
    if (tty) tcsetattr(0, TCSADRAIN, &old);
    fputs("\n", stdout);
    fflush(stdout);
    if (!buf || !got) {
        QSLOG("zrapp", kQSLogPanic, "Failed to read password from prompt");
        free(buf);
        exit(1);
    }
    return buf;
}
