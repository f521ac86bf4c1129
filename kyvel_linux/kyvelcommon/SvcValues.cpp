/*
 * Checks and parses text values without changing them; every function returns false for a null
 * pointer.
 */
#include "kyvel_linux/kyvelcommon/SvcValues.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

bool svcValidHost(const char* s) {
    if (!s || !s[0] || strlen(s) > 253) return false;
    for (const char* p = s; *p; p++) {
        char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
            return false;
    }
    return s[0] != '-' && s[0] != '.';
}

bool svcValidText(const char* s) { return s && !strpbrk(s, "\r\n"); }

bool svcValidHttpsUrl(const char* s) {
    if (!s || strncmp(s, "https://", 8) != 0 || strpbrk(s, " \t\r\n")) return false;
    std::string host(s + 8, strcspn(s + 8, ":/?#"));
    return svcValidHost(host.c_str());
}

bool svcParseDecimal(const char* s, long* v) {
    if (!s || !s[0]) return false;
    const char* p = s;
    if (*p == '-') p++;
    if (!*p) return false;
    // Only an optional '-' and digits pass, although strtol alone would also take leading blanks
    // or a '+'.
    for (const char* q = p; *q; q++)
        if (*q < '0' || *q > '9') return false;
    errno = 0;
    char* end = nullptr;
    long x = strtol(s, &end, 10);
    // An overflow (ERANGE) fails and leaves *v unchanged.
    if (errno != 0 || *end) return false;
    *v = x;
    return true;
}

bool svcParsePort(const char* s, unsigned long* port) {
    long v = 0;
    if (!svcParseDecimal(s, &v) || v < 1 || v > 65535) return false;
    *port = (unsigned long)v;
    return true;
}

