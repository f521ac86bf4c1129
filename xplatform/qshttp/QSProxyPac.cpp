/*
 * Writes proxy auto-config scripts as text through Script, an append buffer whose first error
 * sticks. Helper functions each emit one fragment at indentation level 0 to 2. The three create
 * functions chain them: they open FindProxyForURL, add tests and returns, close the function and
 * hand the buffer over through result. Outside text enters the script only through addJsText or
 * validProxy. A rejected input (a bad proxy, a null route or pattern, a scheme item without '=')
 * fails the whole call with EINVAL rather than emitting part of a script.
 */
#include "xplatform/qshttp/QSProxyPac.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "xplatform/qsxp/QSList.h"

namespace {

// The opening line of the entry function; addBlockEnd(s, 0) closes it.
const char kEntryLine[] = "function FindProxyForURL(url, host) {\r\n";
const char kEntryName[] = "FindProxyForURL";
const char kClientName[] = "FindClientProxy";
const char kServerName[] = "FindServerProxy";
const char kClientCall[] = "FindClientProxy(url, host)";
const char kServerCall[] = "FindServerProxy(url, host)";
const char kDirect[] = "DIRECT";
// Continues an if condition on a new line with "||" between isInNet terms.
const char kTermJoiner[] = "\r\n\t\t|| ";
const char* const kLevel[] = {"", "\t", "\t\t"};
static_assert(sizeof(kClientName) == sizeof(kEntryName) && sizeof(kServerName) == sizeof(kEntryName),
              "renaming is done in place");

// Growing script text. The first failure sticks: later appends do nothing,
// and result() reports it once at the end.
class Script {
public:
    Script() = default;
    Script(const Script&) = delete;
    Script& operator=(const Script&) = delete;
    ~Script() { free(m_buf); }

    void add(const char* s, size_t n) {
        if (m_err || !n)
            return;
        // Keeps m_len + n + 1 within INT_MAX, so the int length from result always fits.
        if (n > size_t(INT_MAX) - 1 - m_len) {
            m_err = EINVAL;
            return;
        }
        if (m_len + n + 1 > m_cap) {
            // Doubles from 512 until the text fits: needing 600 bytes gives 1024.
            size_t cap = m_cap ? m_cap : 512;
            while (cap < m_len + n + 1)
                cap = cap > size_t(INT_MAX) / 2 ? size_t(INT_MAX) : cap * 2;
            char* b = static_cast<char*>(realloc(m_buf, cap));
            if (!b) {
                m_err = ENOMEM;
                return;
            }
            m_buf = b;
            m_cap = cap;
        }
        memcpy(m_buf + m_len, s, n);
        m_len += n;
        // Keeps the text terminated after every append.
        m_buf[m_len] = 0;
    }
    void add(const char* s) { add(s, strlen(s)); }
    void fail(int err) {
        if (!m_err)
            m_err = err;
    }

    // A JavaScript string body: quotes, backslashes, controls, markup and
    // non-ASCII bytes are written as escapes, so outside text stays data.
    void addJsText(const char* s) {
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; p++) {
            unsigned char c = *p;
            // A quote becomes \" and a backslash \\.
            if (c == '"' || c == '\'' || c == '\\') {
                char e[2] = {'\\', char(c)};
                add(e, 2);
            } else if (c < 0x20 || c >= 0x7f || c == '<' || c == '>' || c == '&') {
                char e[5];
                // '<' (0x3c) becomes the four characters \x3c; snprintf's terminator fits in the
                // fifth byte and is not appended.
                snprintf(e, sizeof(e), "\\x%02x", c);
                add(e, 4);
            } else {
                add(reinterpret_cast<const char*>(p), 1);
            }
        }
    }

    size_t length() const { return m_len; }
    char* data() { return m_buf; }
    // Overwrites every occurrence of FindProxyForURL at or after start, whether in code, strings
    // or comments. The names have the same length, so m_len does not change.
    void renameFrom(size_t start, const char* name) {
        if (m_err)
            return;
        const size_t n = sizeof(kEntryName) - 1;
        // The search resumes after each replaced name.
        for (char* p = m_buf + start; (p = static_cast<char*>(memmem(p, m_len - (p - m_buf), kEntryName, n)));
             p += n)
            memcpy(p, name, n);
    }

    // 0 and the text (handed over), or the error code.
    int result(char** out, int* outLen = nullptr) {
        if (m_err)
            return m_err;
        // A null buffer means nothing was ever added.
        if (!m_buf)
            return ENOMEM;
        *out = m_buf;
        if (outLen)
            *outLen = int(m_len);
        // The buffer now belongs to the caller, so the destructor frees nothing.
        m_buf = nullptr;
        m_len = m_cap = 0;
        return 0;
    }

private:
    char* m_buf = nullptr;
    size_t m_len = 0;
    size_t m_cap = 0;
    int m_err = 0;
};

// A proxy goes into a PAC result ("PROXY host:port"), where blanks or ';'
// would add further results: only host, bracketed address and port characters.
bool validProxy(const char* p, size_t n) {
    if (n == 0)
        return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_' || c == ':' || c == '[' || c == ']' || c == '%'))
            return false;
    }
    return true;
}

// The proxy is taken by length, so it may be a slice of a longer setting.
void addProxyReturn(Script& s, int level, const char* proxy, size_t n) {
    if (!validProxy(proxy, n)) {
        s.fail(EINVAL);
        return;
    }
    s.add(kLevel[level]);
    s.add("return \"PROXY ");
    s.add(proxy, n);
    s.add("\";\r\n");
}

void addPlainReturn(Script& s, int level, const char* what) {
    s.add(kLevel[level]);
    s.add("return \"");
    s.add(what);
    s.add("\";\r\n");
}

void addBlockEnd(Script& s, int level) {
    s.add(kLevel[level]);
    s.add("}\r\n");
}

void addHostTest(Script& s, int level, const char* pattern) {
    s.add(kLevel[level]);
    s.add("if (shExpMatch(host, \"");
    s.addJsText(pattern);
    s.add("\")) {\r\n");
}

// The 8 bytes of a route value: destination, then mask, network byte order.
bool routeTexts(const void* value, char addr[16], char mask[16]) {
    if (!value)
        return false;
    const unsigned char* b = static_cast<const unsigned char*>(value);
    snprintf(addr, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    snprintf(mask, 16, "%u.%u.%u.%u", b[4], b[5], b[6], b[7]);
    return true;
}

void addNetTerm(Script& s, const void* route) {
    char addr[16], mask[16];
    if (!routeTexts(route, addr, mask)) {
        s.fail(EINVAL);
        return;
    }
    s.add("isInNet(host, \"");
    s.add(addr);
    s.add("\", \"");
    s.add(mask);
    s.add("\")");
}

void addNetTest(Script& s, int level, const void* route) {
    s.add(kLevel[level]);
    s.add("if (");
    addNetTerm(s, route);
    s.add(") {\r\n");
}

// Closes, at level 1, the block that the caller opened.
void addCallReturn(Script& s, const char* call) {
    s.add(kLevel[2]);
    s.add("return ");
    s.add(call);
    s.add(";\r\n");
    addBlockEnd(s, 1);
}

void addElse(Script& s) {
    s.add(kLevel[1]);
    // The trailing "else " chains the next if onto the previous block.
    s.add("else ");
}

// A null list counts as empty.
bool isListEmpty(const QSList* l) { return !l || l->count() == 0; }

// "if (" + terms joined + ")", the route terms of list starting at item.
void addNetTerms(Script& s, const QSList* l, QSListItem* item) {
    s.add("if (");
    // The first term gets no joiner; the terms run from item to the end of the list.
    for (bool first = true; item; item = l->getNext(item), first = false) {
        if (!first)
            s.add(kTermJoiner);
        addNetTerm(s, l->getValue(item));
    }
    s.add(")");
}

// Any of these names followed by '=' anywhere in the setting selects per-scheme parsing.
bool hasSchemeItems(const char* setting) {
    return strstr(setting, "https=") || strstr(setting, "http=") || strstr(setting, "gopher=") ||
           strstr(setting, "ftp=");
}

// "scheme=proxy;..." items; an item without '=' refuses the whole setting.
void addSchemeItems(Script& s, const char* setting) {
    const char* p = setting;
    for (;;) {
        const char* end = strchr(p, ';');
        size_t n = end ? size_t(end - p) : strlen(p);
        const char* eq = static_cast<const char*>(memchr(p, '=', n));
        // A trailing ';' leaves an empty item with no '=', so the setting fails.
        if (!eq) {
            s.fail(EINVAL);
            return;
        }
        // The scheme goes through the JS escaping, so copy it out as a text.
        size_t schemeLen = size_t(eq - p);
        char* scheme = strndup(p, schemeLen);
        if (!scheme) {
            s.fail(ENOMEM);
            return;
        }
        s.add(kLevel[1]);
        s.add("if (shExpMatch(url, \"");
        s.addJsText(scheme);
        s.add("://*\")) {\r\n");
        free(scheme);
        // "http=p:80;https=q:443" gives two url tests. The proxy part, after '=', is checked by
        // addProxyReturn.
        addProxyReturn(s, 2, eq + 1, n - schemeLen - 1);
        addBlockEnd(s, 1);
        if (!end)
            break;
        p = end + 1;
    }
    // URLs that match no scheme go direct.
    addPlainReturn(s, 1, kDirect);
}

void addGatewayReturn(Script& s, const char* oxaProxy) {
    // Only the exact text "DIRECT" is returned as is; anything else must pass validProxy.
    if (strcmp(oxaProxy, kDirect) == 0)
        addPlainReturn(s, 2, kDirect);
    else
        addProxyReturn(s, 2, oxaProxy, strlen(oxaProxy));
}

}  // namespace

int create_internal_pac(const char* proxy, char** pac) {
    if (!pac)
        return EINVAL;
    Script s;
    s.add(kEntryLine);
    // "gw:3128" gives the entry line, return "PROXY gw:3128"; and the closing brace.
    if (proxy && *proxy)
        addProxyReturn(s, 1, proxy, strlen(proxy));
    else
        addPlainReturn(s, 1, kDirect);
    addBlockEnd(s, 0);
    return s.result(pac);
}

int create_external_pac(const char* proxySetting, const QSList* exceptions, const QSList* localNetworks, char** pac) {
    if (!pac)
        return EINVAL;
    Script s;
    s.add(kEntryLine);
    if (!proxySetting || !*proxySetting) {
        addPlainReturn(s, 1, kDirect);
    } else {
        // Local networks are tested first, then the exception patterns, so hosts that match either
        // go direct before any proxy return.
        if (localNetworks) {
            for (QSListItem* i = localNetworks->getHead(); i; i = localNetworks->getNext(i)) {
                addNetTest(s, 1, localNetworks->getValue(i));
                addPlainReturn(s, 2, kDirect);
                addBlockEnd(s, 1);
            }
        }
        if (exceptions) {
            for (QSListItem* i = exceptions->getHead(); i; i = exceptions->getNext(i)) {
                const char* pattern = static_cast<const char*>(exceptions->getValue(i));
                // A null pattern fails the script, and the loop stops.
                if (!pattern) {
                    s.fail(EINVAL);
                    break;
                }
                addHostTest(s, 1, pattern);
                addPlainReturn(s, 2, kDirect);
                addBlockEnd(s, 1);
            }
        }
        if (hasSchemeItems(proxySetting))
            addSchemeItems(s, proxySetting);
        else
            addProxyReturn(s, 1, proxySetting, strlen(proxySetting));
    }
    addBlockEnd(s, 0);
    return s.result(pac);
}

int create_zr_pac(const char* clientPac, int clientPacLen, const char* serverPac, int serverPacLen,
                  const char* oxaProxy, int oxaProxyLen, const char* oxaHost, int oxaHostLen,
                  const char* oxaAddr, int oxaAddrLen, const QSList* splitRoutes, const QSList* excludeRoutes,
                  char** pac, int* pacLen) {
    if (!clientPac || !serverPac || !oxaProxy || !oxaHost || !pac || !pacLen)
        return EINVAL;
    // The lengths are only hints: the texts are read up to their terminators.
    (void)clientPacLen, (void)serverPacLen, (void)oxaProxyLen, (void)oxaHostLen;
    Script s;

    s.add(clientPac);
    s.add("\r\n");
    // The client text is renamed before the server text is appended. The second rename starts at
    // serverStart, so it does not touch the client part.
    s.renameFrom(0, kClientName);
    size_t serverStart = s.length();
    s.add(serverPac);
    s.add("\r\n");
    s.renameFrom(serverStart, kServerName);

    s.add(kEntryLine);
    // The gateway's own host always gets the gateway's return and is never sent to either script.
    addHostTest(s, 1, oxaHost);
    addGatewayReturn(s, oxaProxy);
    addBlockEnd(s, 1);

    // A length of 0 counts as no address even when text is given.
    if (oxaAddr && oxaAddrLen != 0 && *oxaAddr) {
        addElse(s);
        addHostTest(s, 1, oxaAddr);
        addGatewayReturn(s, oxaProxy);
        addBlockEnd(s, 1);
    }

    // Excluded routes are tested before split routes and go to the client script.
    if (!isListEmpty(excludeRoutes)) {
        addElse(s);
        addNetTerms(s, excludeRoutes, excludeRoutes->getHead());
        s.add("{\r\n");
        addCallReturn(s, kClientCall);
    }

    if (!isListEmpty(splitRoutes)) {
        QSListItem* first = splitRoutes->getHead();
        const unsigned char* r = static_cast<const unsigned char*>(splitRoutes->getValue(first));
        // A default route ahead of other routes says nothing about them.
        if (r && !r[0] && !r[1] && !r[2] && !r[3] && splitRoutes->getNext(first))
            first = splitRoutes->getNext(first);
        addElse(s);
        addNetTerms(s, splitRoutes, first);
        // The condition from addNetTerms ends without " {", so the brace goes on its own line.
        s.add("\r\n\t{\r\n");
        addCallReturn(s, kServerCall);
        addElse(s);
        s.add("{\r\n");
        addCallReturn(s, kClientCall);
        // Closes the entry function, which the other branch does through addBlockEnd(s, 0).
        s.add("}");
    } else {
        addElse(s);
        s.add("{\r\n");
        addCallReturn(s, kServerCall);
        addBlockEnd(s, 0);
    }
    return s.result(pac, pacLen);
}
