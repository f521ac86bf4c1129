// Process log: levelled, rotating log files under the real user's home.
#pragma once

#include <stdarg.h>
#include <pthread.h>

typedef struct _QSLog* QSLogRef;

enum {
    kQSLogProcessIdentifierFormatFlag = 0x01,
    kQSLogThreadIdentifierFormatFlag = 0x02,
    kQSLogTimestampFormatFlag = 0x04,
    kQSLogSourceFormatFlag = 0x08,
    kQSLogObjectiveCFormatFlag = 0x10,
    kQSLogTimestampLongFormatFlag = 0x20,
    kQSLogAllFormatFlags = -1
};

// Log levels used by callers.
enum {
    kQSLogPanic = 0,
    kQSLogError = 10,
    kQSLogWarn = 20,
    kQSLogInfo = 30,
    kQSLogDebug = 40,
    kQSLogPara = 50
};

typedef enum { QSLogCallBackEventWrite = 0 } _QSLogCallBackEventType;
typedef int (*QSLogCallBack)(QSLogRef log, _QSLogCallBackEventType event, int level,
                             const char* line, void* userInfo);

// What a secret is logged as.
#define QSLOG_SECRET "****"

QSLogRef QSLogCreate(const char* vendorName, const char* productName, const char* moduleName);
void QSLogDeallocate(QSLogRef log);
void QSLogSetDefault(QSLogRef log);
QSLogRef QSLogGetDefault(void);

void QSLogSetEnabled(QSLogRef log, int enabled);
int QSLogIsEnabled(QSLogRef log);
void QSLogSetLevel(QSLogRef log, int level);
int QSLogGetLevel(QSLogRef log);
void QSLogSetFormatFlags(QSLogRef log, int flags);
int QSLogGetFormatFlags(QSLogRef log);
void QSLogSetUserInfo(QSLogRef log, void* userInfo);
void* QSLogGetUserInfo(QSLogRef log);
void QSLogSetMaxLineLength(QSLogRef log, int len);
int QSLogGetMaxLineLength(QSLogRef log);
void QSLogSetCallBack(QSLogRef log, QSLogCallBack cb);
QSLogCallBack QSLogGetCallBack(QSLogRef log);
void QSLogSetEncrypted(QSLogRef log, int encrypted);
int QSLogIsEncrypted(QSLogRef log);
void QSLogSetLogDir(QSLogRef log, const char* dir);
const char* QSLogGetLogDir(QSLogRef log);
void QSLogSetProductVersion(QSLogRef log, const char* v);
const char* QSLogGetProductVersion(QSLogRef log);
void QSLogSetBuildVersion(QSLogRef log, const char* v);
const char* QSLogGetBuildVersion(QSLogRef log);
const char* QSLogGetVendorName(QSLogRef log);
const char* QSLogGetProductName(QSLogRef log);
const char* QSLogGetModuleName(QSLogRef log);
const char* QSLogGetPath(QSLogRef log);
int QSLogGetFileDescriptor(QSLogRef log);
void QSLogSetFileDescriptor(QSLogRef log, int fd);
void QSLogSetMaxSize(QSLogRef log, int size);
int QSLogGetMaxSize(QSLogRef log);
const char* QSLogVendorNameGetDefault(void);
const char* QSLogProductNameGetDefault(void);

int QSLogIsOpened(QSLogRef log);
void QSLogOpen(QSLogRef log);
// fileName null: the module name. Answers the descriptor or a negative value.
int QSLogOpenWithFileName(QSLogRef log, const char* fileName);
int QSLogOpenWithBaseDir(QSLogRef log, const char* baseDir, const char* fileName, int relativeToUser);
void QSLogClose(QSLogRef log);

int QSLogWriteFormat(QSLogRef log, const char* event, int level, const char* file, int line,
                     const char* format, ...) __attribute__((format(printf, 6, 7)));
int QSLogWriteFormatV(QSLogRef log, const char* event, int level, const char* file, int line,
                      const char* format, va_list ap) __attribute__((format(printf, 6, 0)));
// Newly allocated description; the caller frees it.
char* QSLogCopyDescription(QSLogRef log);

// Writes through the default log with the caller's file and line.
#define QSLOG(event, level, ...) \
    QSLogWriteFormat(QSLogGetDefault(), (event), (level), __FILE__, __LINE__, __VA_ARGS__)
// True when a line of this level would be written by the default log (cheap guard for hot paths).
int QSLogWouldWrite(int level);
