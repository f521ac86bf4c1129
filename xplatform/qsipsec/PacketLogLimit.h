// Lines about single packets: the first of a second at their own level, the
// rest at the debug level, so a flood of bad datagrams cannot flood the log.
#pragma once

#include <time.h>

#include <atomic>

#include "xplatform/qsxp/QSLog.h"
#include "xplatform/qsxp/QsIoDispatcher.h"

class PacketLogLimit {
public:
    int level(int wanted) {
        time_t now = QsIoDispatcher::currentTime();
        if (m_last.exchange(now, std::memory_order_relaxed) != now) return wanted;
        return kQSLogDebug;
    }

private:
    std::atomic<time_t> m_last{0};
};

#define QSLOG_LIMITED(limit, event, lvl, ...)                   \
    do {                                                        \
        int l_ = (limit).level(lvl);                            \
        if (QSLogWouldWrite(l_)) QSLOG(event, l_, __VA_ARGS__); \
    } while (0)
