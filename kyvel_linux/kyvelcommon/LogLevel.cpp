/*
 * Maps a user log level from 0 to 5 onto the default log's scale, and applies it.
 */
#include "kyvel_linux/kyvelcommon/KyvelCommon.h"

#include "xplatform/qsxp/QSLog.h"

#define EV "kyvelcommon"

bool mapLogLevel(int userLevel, int* level) {
    if (!level) {
        QSLOG(EV, kQSLogError, "Null Parameter");
        return false;
    }
    // Out-of-range levels are refused and *level is left as it was; in range they scale by ten, so
    // 3 becomes 30.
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
    // Only the default log changes level.
    QSLogSetLevel(QSLogGetDefault(), *level);
    QSLOG(appName, kQSLogInfo, "New %s log level set to %d", appName, userLevel);
    return true;
}
