// Functions shared by the service program and the user-interface library:
// log levels, the password prompt, scripts, sign-out, log upload and the
// session parameters read from standard input.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern int g_log_level;
extern char* g_host;
extern char* g_cookies;
extern char* g_cert_hash;

// Codes of zr_uploadLogs.
enum {
    kUploadNoHost = -801,
    kUploadNotPermitted = -802,
    kUploadLimitFailed = -803,
    kUploadNoZip = -804,
    kUploadTooLarge = -805,
    kUploadStartFailed = -806,
    kUploadSendFailed = -807,
    kUploadNoQsid = -808
};

// The longest line of the -x input (without its line feed).
const int kStdinLineMax = 1023;
const int kStdinMaxLines = 12;
const int kStdinSeconds = 30;

bool mapLogLevel(int userLevel, int* level);
bool setLogLevel(int userLevel, const char* appName, int* level);
// The line typed after the prompt, echo off (the caller frees it); exits
// with status 1 when no line can be read.
char* promptAndSetPassword(const char* prompt);
int zr_run_script(const char* path);
bool zr_signout(const char* host, const char* certHash, const char* cookies, const char* proxy, unsigned long pport,
                const char* puser, const char* ppass, const char* pdomain);
int zr_uploadLogs(const char* host, const char* certHash, const char* cookies, const char* proxy,
                  unsigned long pport, const char* puser, const char* ppass, const char* pdomain);
// Reads cookie, gateway host and certificate hash from fd (standard input).
bool readParamsFromStdin(int fd = 0, int budgetSeconds = kStdinSeconds);

// Helpers of the options and the parameters.
bool svcValidHost(const char* s);      // host-name characters or a dotted IPv4 address
bool svcValidText(const char* s);      // no CR or LF
bool svcValidHttpsUrl(const char* s);  // https://, no blank, CR or LF
bool svcParsePort(const char* s, unsigned long* port);  // 1..65535, decimal only
bool svcParseDecimal(const char* s, long* v);
// "QSID=<value>; path=/; secure" from a cookie text; false without QSID.
bool svcUploadCookie(const char* cookies, char* out, size_t size);
