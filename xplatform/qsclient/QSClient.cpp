/*
 * Implements QSClient's setup, connection opening and text helpers. Every constructor runs init(),
 * which allocates the realm list and parameter hash and resets the sign-in state. The settings
 * methods only store values; prepareInetAndOpen pushes them into m_inet just before each open and
 * loops through onProxyAuth when a proxy asks for credentials. The hook methods here are defaults
 * that either refuse with QSCLIENT_E_UNSUPPORTED or accept, and _onVerifyCert routes m_inet's
 * certificate callback to onVerifyCert. The remaining helpers map error codes to names,
 * percent-escape text, read query parameters and redact URLs for logging.
 */
#include "xplatform/qsclient/QSClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "xplatform/qsxp/QSHash.h"
#include "xplatform/qsxp/QSList.h"
#include "xplatform/qsxp/QSLog.h"

// Channel name for the QSLOG calls in this file; parseDataFromStarterApplet logs under its own
// name instead.
#define EV "qsclient"

namespace {

// User agent that each of the three constructors hands to m_inet.
const char kDefaultUserAgent[] = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; .NET CLR 1.1.4322)";

// Free callback for the entries of m_realms and m_params, so their entries must come from malloc.
void freeText(void* value) { free(value); }

// Name returned for any code that has no row in kErrorNames or lies outside 0..131.
const char* const kUnnamed = "QSCLIENT_E_??????";

struct ErrorName {
    int code;
    const char* name;
};

// The pairs are sparse: codes 15–49, 54–59, 62–100 and 103 have no entry and fall back to kUnnamed
// through ErrorTable.
const ErrorName kErrorNames[] = {
    {0, "QSCLIENT_E_SUCCESS"},
    {1, "QSCLIENT_E_HOST_NOT_FOUND"},
    {2, "QSCLIENT_E_CONNECTION"},
    {3, "QSCLIENT_E_NOT_AUTHENTICATED"},
    {4, "QSCLIENT_E_UNEXPECTED"},
    {5, "QSCLIENT_E_PARAMETER"},
    {6, "QSCLIENT_E_OUTOFMEMORY"},
    {7, "QSCLIENT_E_READ"},
    {8, "QSCLIENT_E_WRITE"},
    {9, "QSCLIENT_E_CANCEL"},
    {10, "QSCLIENT_E_UNSUPPORTED"},
    {11, "QSCLIENT_E_PROXY_AUTH"},
    {12, "QSCLIENT_E_REMEDIATE"},
    {13, "QSCLIENT_E_FEATURE_DISABLED"},
    {14, "QSCLIENT_E_NO_REALMS"},
    {50, "QSCLIENT_E_HOSTCHECKER_VERSION"},
    {51, "QSCLIENT_E_HOSTCHECKER_FAILED"},
    {52, "QSCLIENT_E_HOSTCHECKER_POLICY"},
    {53, "QSCLIENT_E_HOSTCHECKER_NOTINSTALLED"},
    {60, "QSCLIENT_E_CACHECLEANER_VERSION"},
    {61, "QSCLIENT_E_CACHECLEANER_FAILED"},
    {101, "QSAUTH_E_NOT_EXIST"},
    {102, "QSAUTH_E_WELCOME"},
    {104, "QSAUTH_E_CREDENTIALS"},
    {105, "QSAUTH_E_PREAUTH"},
    {106, "QSAUTH_E_SELECT_ROLE"},
    {107, "QSAUTH_E_ACCESS_DENIED"},
    {108, "QSAUTH_E_ADDRESS_DENIED"},
    {109, "QSAUTH_E_BROWSER_DENIED"},
    {110, "QSAUTH_E_AUTH_SERVER"},
    {111, "QSAUTH_E_MAX_USER_EXCEEDED"},
    {112, "QSAUTH_E_ADDRESS_BLOCKED"},
    {113, "QSAUTH_E_SSL"},
    {114, "QSAUTH_E_SSL_V3_REQUIRED"},
    {115, "QSAUTH_E_SSL_STRONG_REQUIRED"},
    {116, "QSAUTH_E_ADMIN_DISABLED"},
    {117, "QSAUTH_E_SHORT_PASSWORD"},
    {118, "QSAUTH_E_CHANGED_PASSWORD"},
    {119, "QSAUTH_E_ACCOUNT_DISABLED"},
    {120, "QSAUTH_E_ACCOUNT_EXPIRED"},
    {121, "QSAUTH_E_AUTH_DENIED"},
    {122, "QSAUTH_E_MAX_SESSIONS_EXCEEDED"},
    {123, "QSAUTH_E_CERT_REQUIRED"},
    {124, "QSAUTH_E_HOSTNAME"},
    {125, "QSAUTH_E_NO_ROLE"},
    {126, "QSAUTH_E_TOO_MANY"},
    {127, "QSAUTH_E_CLIENT_CERT"},
    {128, "QSAUTH_E_NEW_PIN"},
    {129, "QSAUTH_E_NEXT_TOKEN"},
    {130, "QSAUTH_E_CCFAIL"},
    {131, "QSAUTH_E_CONTINUE"},
};

// The table of 132 rows, indexed by the code.
struct ErrorTable {
    // Covers codes 0 through 131, so every code in kErrorNames must stay below 132 or the
    // constructor writes past the array.
    const char* rows[132];
    // Fills every row with kUnnamed first, then overwrites only the rows that kErrorNames lists.
    ErrorTable() {
        for (const char*& r : rows) r = kUnnamed;
        for (const ErrorName& e : kErrorNames) rows[e.code] = e.name;
    }
};

struct AuthWord {
    const char* word;
    int code;
};

// Maps the value of the "p" query parameter of an auth redirect to an error code. resolveAuthError
// scans it in order and takes the first exact match, and two words share QSAUTH_E_ACCESS_DENIED.
// Codes 134–137 lie beyond ErrorTable, so getErrorString names them kUnnamed.
const AuthWord kAuthWords[] = {
    {"failed", QSAUTH_E_CREDENTIALS},
    {"preauth", QSAUTH_E_PREAUTH},
    {"select-role", QSAUTH_E_SELECT_ROLE},
    {"not-allowed", QSAUTH_E_ACCESS_DENIED},
    {"admins-only", QSAUTH_E_ACCESS_DENIED},
    {"ip-denied", QSAUTH_E_ADDRESS_DENIED},
    {"ua-denied", QSAUTH_E_BROWSER_DENIED},
    {"no-auth", QSAUTH_E_AUTH_SERVER},
    {"move-on", QSAUTH_E_MAX_USER_EXCEEDED},
    {"ip-blocked", QSAUTH_E_ADDRESS_BLOCKED},
    {"ssl-v3", QSAUTH_E_SSL_V3_REQUIRED},
    {"ssl-weak", QSAUTH_E_SSL_STRONG_REQUIRED},
    {"admin-recovery", QSAUTH_E_ADMIN_DISABLED},
    {"short-passwd", QSAUTH_E_SHORT_PASSWORD},
    {"changed-password", QSAUTH_E_CHANGED_PASSWORD},
    {"account-locked-out", QSAUTH_E_ACCOUNT_DISABLED},
    {"account-expired", QSAUTH_E_ACCOUNT_EXPIRED},
    {"no-access", QSAUTH_E_AUTH_DENIED},
    {"max-sessions", QSAUTH_E_MAX_SESSIONS_EXCEEDED},
    {"cert-required", QSAUTH_E_CERT_REQUIRED},
    {"denied-checkhostname", QSAUTH_E_HOSTNAME},
    {"no-roles", QSAUTH_E_NO_ROLE},
    {"too-many", QSAUTH_E_TOO_MANY},
    {"new-pin", QSAUTH_E_NEW_PIN},
    {"next-token", QSAUTH_E_NEXT_TOKEN},
    {"installfail", QSAUTH_E_CCFAIL},
    {"user-confirm", QSAUTH_E_CONTINUE},
    {"wrong-cert", 134},
    {"revoked-cert", 135},
    {"passwordExpiration", 136},
    {"more-cred", 137},
};

// Query parameters whose values say nothing about the user or the session.
const char* const kHarmlessParams[] = {"p", "loginmode", "policy", "mode", "type", "action", "query", "check",
                                       "realmsremaining", "executedStep", "showContinue", "showRemedOption",
                                       "client_component", "filename", "signinRealm", "realm", "lang", "am"};

// The name points into a URL and is not terminated at len, so the length check plus strncmp is
// needed; it also stops "p" from matching "pw".
bool harmlessParam(const char* name, size_t len) {
    for (const char* h : kHarmlessParams)
        if (strlen(h) == len && strncmp(h, name, len) == 0) return true;
    return false;
}

}  // namespace

// --- construction and settings ---------------------------------------------------

void QSClient::init() {
    // Allocated here and deleted in the destructor, so init must run exactly once per object,
    // which each constructor does.
    m_realms = new QSList();
    m_realms->setFreeCallback(freeText);
    m_params = new QSHash();
    m_params->setFreeCallback(freeText);
    m_realmQuery = false;
    m_pcertContext = nullptr;
    m_terminateState = false;
    m_authState = kStateSignin;
    m_responseCode = 0;
    m_credsPosted = false;
    m_preAuthComplete = false;
    m_postAuthComplete = false;
    m_postAuthOnly = false;
    m_timeout = 30;
    m_ip_address = 0;
    // A zeroed address has family 0, which makes prepareInetAndOpen pass length 0 to open, meaning
    // no local binding.
    memset(&m_localAddr, 0, sizeof(m_localAddr));
    // With hash verification as the default, each open checks the server against m_certHash until
    // setCertVerifyMethod changes the method.
    m_certMethod = kCertVerifyHash;
    m_exchanges = 0;
}

// Leaves m_signinUrl empty; setUrl supplies it later.
QSClient::QSClient() : m_inet(kDefaultUserAgent, false) { init(); }

QSClient::QSClient(const char* url, const struct sockaddr* localAddr, socklen_t localLen)
    : m_signinUrl(url), m_inet(kDefaultUserAgent, false) {
    init();
    // Runs after init so that init's memset does not wipe the copied address. A null address or a
    // length outside 1..sizeof(m_localAddr) leaves it zeroed.
    if (localAddr && localLen >= 1 && localLen <= sizeof(m_localAddr)) memcpy(&m_localAddr, localAddr, localLen);
}

// localIp goes straight into s_addr, so it must already be in network byte order; fips is passed
// on to m_inet.
QSClient::QSClient(const char* url, uint32_t localIp, bool fips) : m_signinUrl(url), m_inet(kDefaultUserAgent, fips) {
    init();
    setLocalAddr(localIp);
}

// Closes the connection first, then resets both containers so freeText releases their entries
// before the containers are deleted.
QSClient::~QSClient() {
    m_inet.close();
    m_realms->reset();
    delete m_realms;
    m_params->reset();
    delete m_params;
    // The password leaves no copy in freed memory.
    if (m_password.length()) memset(m_password.data(), 0, size_t(m_password.length()));
    if (m_proxyPassword.length()) memset(m_proxyPassword.data(), 0, size_t(m_proxyPassword.length()));
}

// A null url changes nothing. A URL that differs from the current one closes the open connection
// so the next open reaches the new address, while an identical URL keeps it.
const QSUrl& QSClient::setUrl(const char* url) {
    if (!url) return m_signinUrl;
    if (m_signinUrl.empty() || strcmp(m_signinUrl.getUrl(), url) != 0) {
        m_inet.close();
        m_signinUrl = url;
    }
    return m_signinUrl;
}

// Replaces any earlier address, including an IPv6 one.
void QSClient::setLocalAddr(uint32_t ip) {
    memset(&m_localAddr, 0, sizeof(m_localAddr));
    struct sockaddr_in* sin = reinterpret_cast<struct sockaddr_in*>(&m_localAddr);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = ip;
}

// Clearing first means a rejected or null address leaves no binding instead of the previous one.
void QSClient::setLocalAddr(const struct sockaddr* addr, socklen_t len) {
    memset(&m_localAddr, 0, sizeof(m_localAddr));
    if (addr && len >= 1 && len <= sizeof(m_localAddr)) memcpy(&m_localAddr, addr, len);
}

// Returns 0 both when no address is set and when it is IPv6.
uint32_t QSClient::getLocalAddr() const {
    if (m_localAddr.ss_family != AF_INET) return 0;
    return reinterpret_cast<const struct sockaddr_in*>(&m_localAddr)->sin_addr.s_addr;
}

// Every m_inet failure collapses into QSCLIENT_E_PARAMETER.
int QSClient::setRemoteAddr(const struct sockaddr* addr, socklen_t len) {
    return m_inet.setRemoteAddr(addr, len) == QSINET_E_SUCCESS ? 0 : QSCLIENT_E_PARAMETER;
}

// Choosing hash drops any registered callback; the internal and external methods get _onVerifyCert
// only when prepareInetAndOpen runs.
void QSClient::setCertVerifyMethod(CertVerifyMethod method) {
    m_certMethod = method;
    m_inet.setCertVerifyMethod(method);
    if (method == kCertVerifyHash) m_inet.setCertVerifyFunction(nullptr, nullptr);
}

// The port is kept as text so onProxyAuth can edit it along with the rest, and prepareInetAndOpen
// turns it back into a number with atoi.
void QSClient::setProxy(const char* host, int port, const char* user, const char* password) {
    m_proxyHost = host;
    m_proxyUser = user;
    m_proxyPassword = password;
    m_proxyPort.sprintf("%d", port);
}

// --- hooks ------------------------------------------------------------------------

bool QSClient::onVerifyCert(QSCertChainEntry*, int, int&) { return false; }

// Default hooks that decline set error to QSCLIENT_E_UNSUPPORTED and return false, while
// onContinue and onRemediate accept by returning true.
bool QSClient::onSelectRealm(QSList*, QSStr&, QSStr&, QSStr&, int& error) {
    error = QSCLIENT_E_UNSUPPORTED;
    return false;
}

bool QSClient::onPreAuth(AuthRequirements, QSStr&, QSStr&, int& error) {
    error = QSCLIENT_E_UNSUPPORTED;
    return false;
}

bool QSClient::onSelectRole(QSList*, QSStr&, int& error) {
    error = QSCLIENT_E_UNSUPPORTED;
    return false;
}

bool QSClient::onContinue(const QSStr&, int&) { return true; }

bool QSClient::onPostAuth(AuthRequirements, QSStr&, QSStr&, int& error) {
    error = QSCLIENT_E_UNSUPPORTED;
    return false;
}

bool QSClient::onRemediate(const QSStr&, int&) { return true; }

bool QSClient::onProxyAuth(QSStr&, QSStr&, QSStr&, QSStr&, int& error) {
    error = QSCLIENT_E_UNSUPPORTED;
    return false;
}

bool QSClient::onGetNextToken(QSStr&, int& error) {
    error = QSCLIENT_E_UNSUPPORTED;
    return false;
}

bool QSClient::onGetNewPin(QSStr&, int& error) {
    error = QSCLIENT_E_UNSUPPORTED;
    return false;
}

// Default stores nothing and reports 0.
int QSClient::httpSetpersistantCookie(const char*, const char*) { return 0; }

// Registered by prepareInetAndOpen with this object as context. A null context refuses the
// certificate, and a null error pointer is replaced by a local so onVerifyCert always has
// somewhere to write.
bool QSClient::_onVerifyCert(void* context, QSCertChainEntry* chain, int count, int* error) {
    if (!context) return false;
    int local = 0;
    return static_cast<QSClient*>(context)->onVerifyCert(chain, count, error ? *error : local);
}

// --- connection ---------------------------------------------------------------------

int QSClient::prepareInetAndOpen(bool cookiesRequired) {
    // Each round applies the stored settings to m_inet and opens it. A proxy-auth answer closes
    // m_inet, asks onProxyAuth for new values and starts another round.
    for (int round = 0;; round++) {
        // An open connection is reused as is, so settings changed after opening take effect only
        // once m_inet is closed (setUrl does this).
        if (m_inet.isOpen()) {
            QSLOG(EV, kQSLogPara, "prepareInetAndOpen: returning because m_inet is already open");
            return 0;
        }
        // Fails before any network traffic when cookies are required but none are stored.
        if (!m_cookies.empty()) {
            m_inet.httpSetCookies(m_cookies.c_str(), nullptr);
        } else if (cookiesRequired) {
            QSLOG(EV, kQSLogError, "cookie not initialized for qsclient");
            return QSCLIENT_E_PARAMETER;
        }
        if (m_certMethod == kCertVerifyHash) {
            m_inet.setCertHash(m_certHash.c_str());
        } else if (m_certMethod == kCertVerifyInternal || m_certMethod == kCertVerifyExternal) {
            m_inet.setCertVerifyFunction(_onVerifyCert, this);
        } else {
            // Any other method value leaves m_inet's verification unchanged apart from this
            // warning.
            QSLOG(EV, kQSLogWarn, "no certificate verification method specified, using internal");
        }
        if (!m_proxyHost.empty()) {
            QSLOG(EV, kQSLogDebug, "using supplied proxy settings (%s:%s)", m_proxyHost.c_str(), m_proxyPort.c_str());
            int r = m_inet.setProxy(m_proxyHost.c_str(), atoi(m_proxyPort.c_str()), m_proxyUser.c_str(),
                                    m_proxyPassword.c_str());
            if (r != QSINET_E_SUCCESS) {
                // Never a silent direct connection in place of the proxy asked for.
                QSLOG(EV, kQSLogError, "supplied proxy settings (%s:%s) are invalid", m_proxyHost.c_str(),
                      m_proxyPort.c_str());
                return r;
            }
        } else if (round > 0) {
            QSLOG(EV, kQSLogError, "proxy authentication gave no proxy to go through");
            return QSCLIENT_E_PROXY_AUTH;
        }
        m_inet.setLoginCertContext(m_pcertContext);
        // The length follows the stored family; with nothing stored it is 0, so open gets no local
        // address to bind.
        socklen_t len = m_localAddr.ss_family == AF_INET    ? sizeof(struct sockaddr_in)
                        : m_localAddr.ss_family == AF_INET6 ? sizeof(struct sockaddr_in6)
                                                            : 0;
        int r = m_inet.open(m_signinUrl, reinterpret_cast<const struct sockaddr*>(&m_localAddr), len, 0,
                            int(m_timeout));
        // Success and every failure other than a proxy-auth challenge return the m_inet code
        // unchanged.
        if (r != QSINET_E_PROXY_AUTH) return r;
        QSLOG(EV, kQSLogPara, "proxy authentication required, calling subclass");
        m_inet.close();
        // With a limit of 3, rounds 0 and 1 call onProxyAuth and the challenge in round 2 ends the
        // loop, so the hook runs at most limit minus one times.
        if (round + 1 >= kMaxProxyAuthRounds) {
            QSLOG(EV, kQSLogError, "proxy refused the credentials %d times", kMaxProxyAuthRounds);
            return QSCLIENT_E_PROXY_AUTH;
        }
        // Seeded with the m_inet code so the hook sees why it was called; when the hook refuses,
        // its error is dropped in favour of QSCLIENT_E_PROXY_AUTH.
        int error = r;
        if (!onProxyAuth(m_proxyHost, m_proxyPort, m_proxyUser, m_proxyPassword, error))
            return QSCLIENT_E_PROXY_AUTH;
    }
}

// Checks reachability by opening and at once closing. Any failure becomes QSCLIENT_E_CONNECTION,
// and the URL is logged redacted.
int QSClient::InitiateSecureConnection() {
    int r = prepareInetAndOpen(false);
    if (r != 0) {
        QSLOG(EV, kQSLogError, "unable to open URL: (%s) with error %d", redactUrl(m_signinUrl.getUrl()).c_str(), r);
        return QSCLIENT_E_CONNECTION;
    }
    m_inet.close();
    return 0;
}

// Looks in m_inet's live jar; a cookie with an empty value counts here, unlike in
// hasSessionCookie.
bool QSClient::hasCookie(const char* name) {
    QSStr value;
    return m_inet.httpGetCookie(name, nullptr, value, false) == QSINET_E_SUCCESS;
}

bool QSClient::madeSession() const {
    // The jar is emptied when a sign-in ends; the cookies of its last answer
    // stay in m_cookies ("name=value; path=/; ..." for each).
    for (const char* p = m_cookies.c_str(); p && *p;) {
        while (*p == ' ' || *p == ';') p++;
        size_t len = strcspn(p, ";");
        // The length test needs at least one character after "QSID=", so an empty QSID does not
        // count.
        if (len > 5 && strncmp(p, "QSID=", 5) == 0) return true;
        p += len;
    }
    return false;
}

// Needs a QSID with a non-empty value in the live jar, not the saved m_cookies.
bool QSClient::hasSessionCookie() {
    QSStr value;
    return m_inet.httpGetCookie("QSID", nullptr, value, false) == QSINET_E_SUCCESS && !value.empty();
}

void QSClient::clearRealms() { m_realms->reset(); }

// --- texts --------------------------------------------------------------------------

const char* QSClient::getErrorString(int code) {
    // The table is built once, on the first call.
    static const ErrorTable table;
    // The unsigned cast turns negative codes into huge values, so one comparison rejects both -1
    // and 132 or more.
    unsigned u = unsigned(code);
    return u < 132 ? table.rows[u] : kUnnamed;
}

// Everything except ASCII letters and digits becomes a lowercase %xx escape, so "a b" gives
// "a%20b" and each byte of a multibyte character is escaped alone. A null text gives an empty
// string.
QSStr QSClient::escapeContent(const char* text) {
    static const char hex[] = "0123456789abcdef";
    QSStr out;
    if (!text) return out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
        unsigned char c = *p;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out.add(char(c));
        } else {
            char e[3] = {'%', hex[c >> 4], hex[c & 15]};
            out.add(e, 3);
        }
    }
    return out;
}

// Returns the number of replacements and leaves text alone when it is empty or an argument is null
// or empty. Example: "a" by "aa" in "aXa" gives "aaXa", then searching from index 2 finds index 3
// and gives "aaXaa", so the count is 2.
int QSClient::replaceString(const char* oldText, const char* newText, QSStr& text) {
    if (text.empty() || !oldText || !*oldText || !newText) return 0;
    int oldLen = int(strlen(oldText)), newLen = int(strlen(newText));
    int count = 0;
    int pos = text.find(oldText, 0);
    while (pos >= 0) {
        text.replace(pos, oldLen, newText, newLen);
        count++;
        // Past the new text, so a replacement that holds the old text cannot loop.
        pos = text.find(oldText, pos + newLen);
    }
    return count;
}

// Accepts a hit only at the start of text or after '?' or '&', and only when '=' follows. For name
// "p" in "?type=x&p=failed", the "p" inside "type" is skipped and the value is "failed". The value
// stops at '&', CR or LF unless toEnd is set, and is not URL-decoded.
bool QSClient::parseParam(const char* text, const char* name, QSStr& value, bool toEnd) {
    value.clear();
    if (!text || !name || !*name) return false;
    size_t n = strlen(name);
    for (const char* p = strstr(text, name); p; p = strstr(p + 1, name)) {
        if (p[n] != '=') continue;
        if (p != text && p[-1] != '?' && p[-1] != '&') continue;
        const char* v = p + n + 1;
        size_t len = toEnd ? strlen(v) : strcspn(v, "&\r\n");
        value.add(v, int(len));
        return true;
    }
    return false;
}

// A null word means no error (0), and a word not in kAuthWords gives QSCLIENT_E_PARAMETER.
int QSClient::resolveAuthError(const char* word) {
    if (!word) return 0;
    QSLOG(EV, kQSLogPara, "Auth error: %s", word);
    for (const AuthWord& w : kAuthWords)
        if (strcmp(w.word, word) == 0) return w.code;
    return QSCLIENT_E_PARAMETER;
}

int QSClient::parseAuthError(const char* redirect) {
    QSStr word;
    if (!parseParam(redirect, "p", word)) return 0;
    return resolveAuthError(word.c_str());
}

// Takes the first occurrence of name, then the next "value" after it, then the text between the
// following pair of double quotes. It copies only when that text plus a NUL fits in size, so size
// 8 allows 7 characters; on any failure value is untouched.
bool QSClient::parseDataFromStarterApplet(const char* page, const char* name, char* value, size_t size) {
    if (!page || !name || !value || size == 0) return false;
    const char* p = strstr(page, name);
    if (!p) {
        QSLOG("qsGetValue", kQSLogInfo, "Failed to find %s", name);
        return false;
    }
    p = strstr(p, "value");
    if (!p) return false;
    const char* open = strchr(p, '"');
    if (!open) return false;
    const char* close = strchr(open + 1, '"');
    if (!close) return false;
    size_t len = size_t(close - open - 1);
    if (len > size - 1) return false;
    memset(value, 0, size);
    memcpy(value, open + 1, len);
    return true;
}

// Both the "value=\"" marker and its closing quote must lie at or before end, and an empty value
// returns false; adding 7 skips the marker.
bool QSClient::findHTMLInputValue(int start, int end, const QSStr& page, QSStr& value) {
    value.clear();
    if (start < 0 || end < start) return false;
    int v = page.find("value=\"", start);
    if (v < 0 || v > end) return false;
    v += 7;
    int q = page.find("\"", v);
    if (q < 0 || q > end || q == v) return false;
    page.substr(v, q - v, value);
    return true;
}

// Keeps the URL up to and including '?' and keeps listed harmless parameters whole. Other
// parameters keep their name but get QSLOG_SECRET as value, and a segment without '=' is replaced
// entirely, so "/x?realm=R&user=bob&flag" becomes "/x?realm=R&user=" + secret + "&" + secret.
QSStr QSClient::redactUrl(const char* url) {
    QSStr out;
    if (!url) return out;
    const char* q = strchr(url, '?');
    if (!q) {
        out = url;
        return out;
    }
    out.add(url, int(q - url + 1));
    const char* p = q + 1;
    while (*p) {
        size_t len = strcspn(p, "&");
        const char* eq = static_cast<const char*>(memchr(p, '=', len));
        // An empty segment from "&&" adds nothing, but both separators are still copied.
        if (len == 0) {
            // nothing between two separators
        } else if (eq && harmlessParam(p, size_t(eq - p))) {
            out.add(p, int(len));
        } else if (eq) {
            out.add(p, int(eq - p + 1));
            out += QSLOG_SECRET;
        } else {
            out += QSLOG_SECRET;
        }
        p += len;
        if (*p == '&') {
            out.add('&');
            p++;
        }
    }
    return out;
}
