// Functions shared by the service program and the user-interface library:
// log levels, the password prompt, scripts, sign-out, log upload and the
// session parameters read from standard input.
#pragma once

#include <stddef.h>

#include <string>

class QSClient;

// Written by readParamsFromStdin; defined by each program.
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
// The longest password the prompt takes.
const int kPasswordMax = 1024;
// The line typed after the prompt, echo off (the caller frees it). The whole
// line is read, and what came with it dropped, so nothing typed there reaches
// the next reader of the terminal. Exits with status 1, the terminal
// restored, when no line can be read, when the line is longer than
// kPasswordMax (input that is not a terminal is read no further), when it
// holds a NUL, CR or LF, or at SIGINT, SIGQUIT, SIGTERM or SIGHUP (one that
// is ignored stays ignored), also while stopped. At SIGTSTP, SIGTTIN or
// SIGTTOU it restores the terminal and stops; continued in the foreground it
// turns echo off again and shows the prompt again, dropping what was typed
// before; continued in the background it stops again.
char* promptAndSetPassword(const char* prompt);

// Runs the script (made 0700, started by path in a process group of its
// own; one the kernel cannot start, having no "#!" line, is given to /bin/sh
// as its argument), waits at most s_zr_script_wait_secs for it and deletes
// the file. 0 when it ended within that time, whatever its status; -1 when
// it could not be started or did not end in time (a script still running
// then gets SIGHUP, and SIGKILL when that did not end it).
int zr_run_script(const char* path);
extern int s_zr_script_wait_secs;
// Copies script to dir + prefix with the real user's rights, as a new file
// that only the user may write: nothing may be at that name already. The new
// path (the caller frees it) or null.
char* copy_script(const char* script, const char* dir, const char* prefix);

// Sign-out and log upload at the gateway, addressed by `gateway` while the
// certificate is verified for `host_name` (null: `gateway` itself is
// verified). The proxy user goes as domain\user when a domain is given.
bool zr_signout(const char* gateway, const char* cert_hash, const char* cookies, const char* proxy, int proxy_port,
                const char* proxy_user, const char* proxy_passwd, const char* proxy_domain,
                const char* host_name = nullptr);
int zr_uploadLogs(const char* gateway, const char* cert_hash, const char* cookies, const char* proxy,
                  int proxy_port, const char* proxy_user, const char* proxy_passwd, const char* proxy_domain,
                  const char* host_name = nullptr);
// The proxy of a client, logging which user name it takes; false without
// client or proxy.
bool zr_set_proxy(QSClient* client, const char* proxy, int port, const char* domain, const char* user,
                  const char* passwd);
// The same without a log line (the sign-in's own proxy).
void svcSetClientProxy(QSClient& c, const char* host, int port, const char* user, const char* password,
                       const char* domain);
// "QSID=<value>; path=/; secure" from a cookie text; false without QSID.
bool svcUploadCookie(const char* cookies, char* out, size_t size);
// The gateway client of sign-out and log upload; a program whose client
// answers the gateway's sign-in callbacks sets its own maker.
typedef QSClient* (*CommonClientMaker)(const char* url);
void commonSetClientMaker(CommonClientMaker maker);
// A client from the maker in use (the caller deletes it).
QSClient* commonNewClient(const char* url);

// Reads cookie, gateway host and certificate hash from fd (standard input).
bool readParamsFromStdin(int fd = 0, int budgetSeconds = kStdinSeconds);

// MD5 of a file as 32 lowercase hex digits in a 64-byte heap buffer (the
// caller frees it); null when the file cannot be read.
char* computeCertHash(const char* file);

// Replaces the first occurrence of `from` in text by `to`; false when there
// is none (an empty `from` never occurs).
bool replace(std::string& text, const std::string& from, const std::string& to);
