#include "xplatform/qsxp/QSAssert.h"

#include <stdio.h>
#include <stdlib.h>

#include "xplatform/qsxp/QSLog.h"

void QSAssertFail(const char* expr, const char* file, int line) {
    fprintf(stderr, "assertion failed: %s (%s:%d)\n", expr, file, line);
    fflush(stderr);
    // Also into the log file, where a report is looked for first.
    QSLogRef log = QSLogGetDefault();
    if (log && QSLogIsOpened(log))
        QSLogWriteFormat(log, "assert", kQSLogPanic, file, line, "assertion failed: %s", expr);
    abort();
}
