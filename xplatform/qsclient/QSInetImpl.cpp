/*
 * Runs one HTTPS client session over QSHTTPConnection and QSHTTPRequester. open resolves the
 * target, or uses a preset address or a proxy, then builds a TLS session record and connects;
 * close and a failed open tear everything down through dropConnection. Each request builds a fresh
 * requester in newRequest, which writes the standard headers and the jar's matching cookies, and
 * once response headers arrive takeCookies folds Set-Cookie values back into the jar. An upload
 * takes three calls on the same requester: httpStartUpload, httpContinueUpload and
 * httpFinishUpload. An optional monotonic deadline from setTimeLimit shortens the waits that go
 * through waitSeconds.
 */
#include "xplatform/qsclient/QSInetImpl.h"

#include <arpa/inet.h>
#include <errno.h>
#include <inttypes.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include "xplatform/qsclient/QSUrl.h"
#include "xplatform/qshttp/QSHTTPConnection.h"
#include "xplatform/qshttp/QSHTTPRequester.h"
#include "xplatform/qshttp/QSProxyInfo.h"
#include "xplatform/qsipsec/CryptoRandom.h"
#include "xplatform/qsssl/QSSSL.h"
#include "xplatform/qsxp/QSHash.h"
#include "xplatform/qsxp/QSLog.h"

#define EV "QSInet"

namespace {

// Usual limit in seconds for one send or receive step, before waitSeconds cuts it down to a nearer
// deadline.
const int kWaitSeconds = 30;
// Only this many Set-Cookie headers of one response reach the jar; takeCookies passes it as the
// capacity of its array.
const int kMaxSetCookies = 10;
// Sent as User-Agent whenever m_userAgent is empty, including after construction with a null user
// agent.
const char kDefaultUserAgent[] = "qsclient/5.0";

// Free callback of the cookie hash: reset and destruction hand each stored QSCookie here.
void freeCookie(void* value) { delete static_cast<QSInetImpl::QSCookie*>(value); }

bool addrNonZero(const struct sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return reinterpret_cast<const struct sockaddr_in&>(a).sin_addr.s_addr != 0;
    if (a.ss_family == AF_INET6)
        return !IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const struct sockaddr_in6&>(a).sin6_addr);
    return false;
}

// Writes the printable IP and host-order port for logging; any other family leaves an empty string
// and port 0.
void addrText(const struct sockaddr* a, char* out, size_t size, int* port) {
    out[0] = '\0';
    *port = 0;
    if (a->sa_family == AF_INET) {
        const struct sockaddr_in* sin = reinterpret_cast<const struct sockaddr_in*>(a);
        inet_ntop(AF_INET, &sin->sin_addr, out, socklen_t(size));
        *port = ntohs(sin->sin_port);
    } else if (a->sa_family == AF_INET6) {
        const struct sockaddr_in6* sin6 = reinterpret_cast<const struct sockaddr_in6*>(a);
        inet_ntop(AF_INET6, &sin6->sin6_addr, out, socklen_t(size));
        *port = ntohs(sin6->sin6_port);
    }
}

// A request target goes into the request line as it stands: a blank or a
// control character would split or end that line.
bool validTarget(const char* object) {
    if (!object || !*object) return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(object); *p; p++)
        if (*p <= ' ' || *p == 0x7f) return false;
    return true;
}

// The file name goes into a quoted header parameter of the part.
bool validPartText(const char* text) { return text && !strpbrk(text, "\"\r\n"); }

// Whole-second resolution from time(): with 3 s of a 10 s budget gone it gives 7000 ms, and 0 once
// the budget is spent.
int remainingMs(time_t start, int seconds) {
    time_t left = start + seconds - time(nullptr);
    return left > 0 ? int(left) * 1000 : 0;
}

// Milliseconds from CLOCK_MONOTONIC, so deadlines are not moved by changes to the wall clock.
int64_t monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// A positive ms sets the deadline to now plus ms; zero or negative clears it, and waitSeconds then
// returns the usual value unchanged.
void QSInetImpl::setTimeLimit(long ms) { m_deadlineMs = ms > 0 ? monotonicMs() + ms : 0; }

// Example: 2500 ms left gives (2500 + 999) / 1000 = 3, so waitSeconds(30) returns 3; 40 s left
// returns 30; 0 ms or less returns 0, which callers treat as "past the deadline".
int QSInetImpl::waitSeconds(int usual) const {
    if (!m_deadlineMs) return usual;
    int64_t left = m_deadlineMs - monotonicMs();
    if (left <= 0) return 0;
    int64_t s = (left + 999) / 1000;
    return s < usual ? int(s) : usual;
}

// Every pointer starts null and the jar empty; nothing touches the network until open.
QSInetImpl::QSInetImpl(const char* userAgent, bool fips)
    : m_ssl(nullptr),
      m_conn(nullptr),
      m_request(nullptr),
      m_proxy(nullptr),
      m_port(0),
      m_protocol(0),
      m_userAgent(userAgent ? userAgent : ""),
      m_cookies(new QSHash()),
      m_loginCertContext(nullptr),
      m_connFlags(0),
      m_bFIPSMode(fips),
      m_serverCert(nullptr),
      m_certMethod(kCertVerifyHash),
      m_uploadPending(false) {
    // The jar owns its QSCookie values from here on and frees them through freeCookie.
    m_cookies->setFreeCallback(freeCookie);
    // A zeroed remote address means no preset one; addrNonZero reads it as unset.
    memset(&m_remoteAddr, 0, sizeof(m_remoteAddr));
}

// Connection objects go first, then the proxy record; reset frees every cookie before the hash
// itself is deleted.
QSInetImpl::~QSInetImpl() {
    dropConnection();
    delete m_proxy;
    m_cookies->reset();
    delete m_cookies;
}

// Teardown runs in this order: current request, then connection, then the TLS session record;
// every pointer is nulled, so a second call does nothing.
void QSInetImpl::dropConnection() {
    delete m_request;
    m_request = nullptr;
    // Cleared so that a later httpStartUpload begins a new upload instead of resuming one on a
    // dropped connection.
    m_uploadPending = false;
    // The connection shuts its TLS handle down before the session record goes.
    delete m_conn;
    m_conn = nullptr;
    if (m_ssl) {
        QSSSL_free(m_ssl);
        delete m_ssl;
        m_ssl = nullptr;
    }
}

// Asks for TCP stream addresses of any family, logs each one returned, and keeps only the first.
// The argument what only picks the wording of the log lines.
bool QSInetImpl::resolve(const char* name, int port, const char* what, struct sockaddr_storage& out,
                         socklen_t& len) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    char service[16];
    snprintf(service, sizeof(service), "%d", port);
    struct addrinfo* res = nullptr;
    int err = getaddrinfo(name, service, &hints, &res);
    if (err != 0 || !res) {
        if (strcmp(what, "proxy") == 0)
            QSLOG(EV, kQSLogError, "getaddrinfo failed to resolve proxy %s, err %d", name, err);
        else
            QSLOG(EV, kQSLogError, "getaddrinfo failed to resolve OXA host %s, err %d", name, err);
        if (res) freeaddrinfo(res);
        return false;
    }
    for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
        char text[INET6_ADDRSTRLEN];
        int p;
        addrText(ai->ai_addr, text, sizeof(text), &p);
        if (strcmp(what, "proxy") == 0)
            QSLOG(EV, kQSLogInfo, "proxy %s resolved to %s, port %d", name, text, p);
        else
            QSLOG(EV, kQSLogInfo, "OXA host %s resolved to %s, port %d", name, text, p);
    }
    // The copy is cut to the size of sockaddr_storage, and len reports the bytes actually copied
    // for the later connect.
    memset(&out, 0, sizeof(out));
    len = socklen_t(res->ai_addrlen <= sizeof(out) ? res->ai_addrlen : sizeof(out));
    memcpy(&out, res->ai_addr, len);
    freeaddrinfo(res);
    return true;
}

// Returns a QSINET_E_* code. On success m_ssl and m_conn are set and stay set until close or the
// destructor.
int QSInetImpl::open(const char* server, int port, int scheme, const struct sockaddr* local, socklen_t localLen,
                     unsigned long flags, int timeout) {
    if (!server || !*server) return QSINET_E_RESOLVE;
    // Recorded before any other check: newRequest builds the Host header from m_server, and
    // matches secure cookies against m_protocol.
    m_server = server;
    m_port = port;
    m_protocol = scheme;
    if (m_conn) return QSINET_E_ALREADY_OPEN;
    // waitSeconds(1) is 0 only once a set deadline has passed, so no socket is created after it.
    if (waitSeconds(1) == 0) {
        QSLOG(EV, kQSLogError, "no connection opened: past the deadline");
        return QSINET_E_CONNECT;
    }

    struct sockaddr_storage addr;
    socklen_t addrLen = 0;
    memset(&addr, 0, sizeof(addr));
    if (m_proxy) {
        // The proxy is reached by its own address; the server by its name.
        struct sockaddr_in* sin = reinterpret_cast<struct sockaddr_in*>(&addr);
        // Only family and port are filled in, and the IP stays zero; the QSProxyInfo handed to the
        // connection below carries the proxy's address.
        sin->sin_family = AF_INET;
        sin->sin_port = htons(uint16_t(port));
        addrLen = sizeof(struct sockaddr_in);
    } else if (addrNonZero(m_remoteAddr)) {
        char text[INET6_ADDRSTRLEN];
        int p;
        addrText(reinterpret_cast<const struct sockaddr*>(&m_remoteAddr), text, sizeof(text), &p);
        QSLOG(EV, kQSLogInfo, "using preset remoteAddr %s port %d", text, p);
        // The preset address is used with its own port; the port argument only reaches the log and
        // m_port.
        memcpy(&addr, &m_remoteAddr, sizeof(addr));
        addrLen = sizeof(addr);
    } else if (!resolve(server, port, "server", addr, addrLen)) {
        return QSINET_E_RESOLVE;
    }

    // Kept for later requests: newRequest reads kQSInetFlagNoKeepAlive from it.
    m_connFlags = flags;
    // Resolution has already run by now, so a name that will not resolve gives QSINET_E_RESOLVE
    // even for another scheme.
    if (scheme != kSchemeHttps) return QSINET_E_UNSUPPORTED;

    // An empty trust file path is passed as null.
    m_ssl = new QSSSLSession(m_trustFile.empty() ? nullptr : m_trustFile.c_str());
    if (m_loginCertContext) QSSSL_set_login_cert_context(m_ssl, m_loginCertContext);
    if (flags & kQSInetFlagIgnoreCertCheck) m_ssl->ignore_cert_check = true;
    // The login context, ignore flag and expected hash go onto the record before QSSSL_init, so
    // initialisation sees them.
    if (!m_certHash.empty()) QSSSL_set_cert_hash(m_ssl, m_certHash.c_str());
    if (QSSSL_init(m_ssl, m_bFIPSMode) != 0) {
        delete m_ssl;
        m_ssl = nullptr;
        return QSINET_E_SSL;
    }
    // Applied again after init through the library call, besides the field set before it.
    if (flags & kQSInetFlagIgnoreCertCheck) QSSSL_set_ignore_cert_check(m_ssl, true);

    // The server name goes to the connection alongside the address; the local address, when given,
    // is passed on for the connection to use.
    m_conn = new QSHTTPConnection(reinterpret_cast<const struct sockaddr*>(&addr), addrLen, server, local, localLen);
    m_conn->m_ssl_sess = m_ssl;
    m_conn->m_proxy_info = m_proxy;
    m_conn->set_nonblocking(true);
    // The connect wait is the caller's timeout, cut down to the deadline when one is nearer.
    int r = m_conn->timed_connect(waitSeconds(timeout));
    if (r == QSHTTP_COMPLETE) return QSINET_E_SUCCESS;
    int sys = 0;
    // get_error must be read before dropConnection deletes m_conn.
    int cls = m_conn->get_error(&sys);
    // Nothing half-open stays behind: the next open starts afresh.
    dropConnection();
    // A proxy that wants credentials gets its own code, so the caller can call setProxy with a
    // user and retry.
    if (cls == QSHTTP_ERR_PROXY_AUTH) {
        QSLOG(EV, kQSLogError, "failed to connect to (%s) proxy credentials needed", server);
        return QSINET_E_PROXY_AUTH;
    }
    QSLOG(EV, kQSLogError, "failed to connect to (%s) error %d", server, sys);
    return QSINET_E_CONNECT;
}

// Besides dropping the connection this empties the cookie jar; proxy, certificate settings, user
// agent and preset address are kept.
int QSInetImpl::close() {
    dropConnection();
    m_cookies->reset();
    return QSINET_E_SUCCESS;
}

// Replaces any earlier proxy record; it is used by connections opened afterwards, not by one
// already open.
int QSInetImpl::setProxy(const char* server, int port, const char* user, const char* password) {
    delete m_proxy;
    m_proxy = nullptr;
    // All four null or zero clears the proxy and nothing more.
    if (!server && !port && !user && !password) {
        QSLOG("qsinet", kQSLogPara, "proxy settings deleted");
        return QSINET_E_SUCCESS;
    }
    struct sockaddr_storage addr;
    socklen_t len = 0;
    // A preset remote address takes the place of the proxy's name, so server is then neither
    // resolved nor required.
    if (addrNonZero(m_remoteAddr)) {
        char text[INET6_ADDRSTRLEN];
        int p;
        addrText(reinterpret_cast<const struct sockaddr*>(&m_remoteAddr), text, sizeof(text), &p);
        QSLOG(EV, kQSLogInfo, "using preset proxy remoteAddr %s port %d", text, p);
        memcpy(&addr, &m_remoteAddr, sizeof(addr));
        len = sizeof(addr);
    } else if (!server || !*server || !resolve(server, port, "proxy", addr, len)) {
        return QSINET_E_RESOLVE;
    }
    QSStr domain, name;
    const char* slash = user ? strchr(user, '\\') : nullptr;
    if (slash) {
        domain.add(user, int(slash - user));
        name = slash + 1;
    } else if (user) {
        name = user;
    }
    m_proxy = new QSProxyInfo(reinterpret_cast<const struct sockaddr*>(&addr), len, user ? name.c_str() : nullptr,
                              password, slash ? domain.c_str() : nullptr);
    return QSINET_E_SUCCESS;
}

int QSInetImpl::setCertHash(const char* hash) {
    m_certHash = hash;
    return QSINET_E_SUCCESS;
}

int QSInetImpl::setCertVerifyMethod(CertVerifyMethod method) {
    m_certMethod = method;
    return QSINET_E_SUCCESS;
}

// The TLS layer checks the chain, the name and the expected hash; it has no
// place for a chain callback, so one is refused rather than kept unused.
int QSInetImpl::setCertVerifyFunction(QSCertChainVerifyFunc func, void* context) {
    (void)context;
    return func ? QSINET_E_UNSUPPORTED : QSINET_E_SUCCESS;
}

int QSInetImpl::setLoginCertContext(void* context) {
    m_loginCertContext = context;
    return QSINET_E_SUCCESS;
}

int QSInetImpl::setUserAgent(const char* userAgent) {
    m_userAgent = userAgent;
    return QSINET_E_SUCCESS;
}

int QSInetImpl::setRemoteAddr(const struct sockaddr* addr, socklen_t len) {
    // len must be 1 to sizeof(sockaddr_storage); the rest of the storage is zeroed so a short IPv4
    // address leaves no stale bytes.
    if (!addr || len == 0 || len > sizeof(m_remoteAddr)) return QSINET_E_ARGUMENT;
    memset(&m_remoteAddr, 0, sizeof(m_remoteAddr));
    memcpy(&m_remoteAddr, addr, len);
    return QSINET_E_SUCCESS;
}

int QSInetImpl::setTrustFile(const char* pemPath) {
    m_trustFile = pemPath;
    return QSINET_E_SUCCESS;
}

// -1 when no connection is open.
int QSInetImpl::getSocket() const { return m_conn ? m_conn->m_socket : -1; }

void QSInetImpl::setBlocking(bool blocking) {
    // Does nothing while closed, and open sets every new connection to non-blocking, so call this
    // after open.
    if (m_conn) m_conn->set_nonblocking(!blocking);
}

// --- requests ----------------------------------------------------------------

int QSInetImpl::newRequest(const char* method, const char* object, const char* referer, const char* acceptTypes,
                           const QSInet::_QSPair* extraHeaders, long long contentLength) {
    // Each call throws away the previous requester, and with it that request's response, and
    // clears any pending upload head.
    if (!m_conn) return QSINET_E_NOT_OPEN;
    delete m_request;
    m_request = new QSHTTPRequester();
    m_uploadPending = false;
    QSHTTPRequester* rq = m_request;
    // ok chains every step: after the first failure no further header or cookie is added, and the
    // call returns QSINET_E_REQUEST.
    bool ok = rq->set_method(method) == 0 && rq->set_uri(object) == 0 && rq->set_version("1.0") == 0;

    QSStr host;
    const char* name = m_server.c_str();
    // Any ':' in the server name wraps it in brackets as an IPv6 literal.
    if (strchr(name, ':')) {
        char numeric[NI_MAXHOST];
        const char* shown = name;
        // A literal that also holds a '.' is rewritten into the numeric text getnameinfo gives; if
        // parsing fails it is used as given.
        if (strchr(name, '.')) {
            struct addrinfo hints;
            memset(&hints, 0, sizeof(hints));
            hints.ai_flags = AI_NUMERICHOST;
            struct addrinfo* res = nullptr;
            if (getaddrinfo(name, nullptr, &hints, &res) == 0 && res) {
                if (getnameinfo(res->ai_addr, res->ai_addrlen, numeric, sizeof(numeric), nullptr, 0,
                                NI_NUMERICHOST) == 0)
                    shown = numeric;
                freeaddrinfo(res);
            }
        }
        host.sprintf("[%s]", shown);
    } else {
        host = name;
    }
    ok = ok && rq->add_request_header("Host", host.c_str()) == 0;
    ok = ok && rq->add_request_header("Accept", acceptTypes ? acceptTypes : "*/*") == 0;
    ok = ok && rq->add_request_header("Accept-Language", "en-us") == 0;
    // Keep-Alive is asked for unless the flags passed to open had kQSInetFlagNoKeepAlive.
    if (!(m_connFlags & kQSInetFlagNoKeepAlive)) ok = ok && rq->add_request_header("Connection", "Keep-Alive") == 0;
    ok = ok && rq->add_request_header("User-Agent", m_userAgent.empty() ? kDefaultUserAgent : m_userAgent.c_str()) == 0;
    if (referer) ok = ok && rq->add_request_header("Referer", referer) == 0;
    // The extra headers array ends at the first entry whose name is null; a null value is sent as
    // an empty header.
    for (const QSInet::_QSPair* p = extraHeaders; ok && p && p->name; p++)
        ok = rq->add_request_header(p->name, p->value ? p->value : "") == 0;

    for (QSHashItem* it = m_cookies->getFirst(); ok && it; it = m_cookies->getNext(it)) {
        QSCookie* c = static_cast<QSCookie*>(QSHash::getValue(it));
        // The cookie path must be a case-insensitive prefix of the target: "/api" matches "/API/x"
        // and also "/apix", and an empty path matches every target.
        if (strncasecmp(c->m_path.c_str(), object, size_t(c->m_path.length())) != 0) continue;
        if (c->m_secure && m_protocol != kSchemeHttps) continue;
        // A QSID cookie gets "; path=/; secure" appended to the value it is sent with; the stored
        // value stays unchanged.
        if (c->m_name == "QSID") {
            QSStr v(c->m_value);
            v += "; path=/; secure";
            ok = rq->add_request_cookie(c->m_name.c_str(), v.c_str()) == 0;
        } else {
            ok = rq->add_request_cookie(c->m_name.c_str(), c->m_value.c_str()) == 0;
        }
    }
    // A negative contentLength means no body, and no Content-length header is written.
    if (ok && contentLength >= 0) {
        char len[32];
        snprintf(len, sizeof(len), "%lld", contentLength);
        ok = rq->add_request_header("Content-length", len) == 0;
    }
    return ok ? QSINET_E_SUCCESS : QSINET_E_REQUEST;
}

int QSInetImpl::httpSendRequest(const char* method, const char* object, const char* version, const char* referer,
                                const char* acceptTypes, const QSInet::_QSPair* extraHeaders, const char* body,
                                size_t bodyLen) {
    // Only HTTP/1.0 is accepted; a null version means the same.
    if (version && strcmp(version, "1.0") != 0) return QSINET_E_UNSUPPORTED;
    if (!m_conn) return QSINET_E_NOT_OPEN;
    if (!method || !validTarget(object)) {
        QSLOG(EV, kQSLogError, "refusing a request target that is empty or holds blanks or control characters");
        return QSINET_E_ARGUMENT;
    }
    // The requester sends the body as text.
    if (body && bodyLen && memchr(body, 0, bodyLen)) return QSINET_E_ARGUMENT;
    // Bodies over the requester's string limit are refused before anything is sent.
    if (bodyLen > size_t(QSHTTPRequester::kMaxStringBody)) return QSINET_E_ARGUMENT;
    // Each later stage takes its own waitSeconds, so the deadline also bounds the request and
    // header waits.
    if (waitSeconds(1) == 0) {
        QSLOG(EV, kQSLogError, "request not sent: past the deadline");
        return QSINET_E_REQUEST;
    }
    // A null body gives -1, so a request without a body carries no Content-length.
    int r = newRequest(method, object, referer, acceptTypes, extraHeaders, body ? (long long)bodyLen : -1);
    if (r != QSINET_E_SUCCESS) return r;
    QSStr text;
    if (body) text.add(body, int(bodyLen));
    // The body is copied into a QSStr so that the requester gets a NUL-ended string of exactly
    // bodyLen bytes.
    r = m_request->timed_request(m_conn, body ? text.c_str() : nullptr, waitSeconds(kWaitSeconds));
    if (r != QSHTTP_COMPLETE) {
        int sys = 0;
        m_request->get_error(&sys);
        QSLOG(EV, kQSLogError, "failed to issue HTTP request. Error %d", sys);
        return QSINET_E_REQUEST;
    }
    r = m_request->get_response_headers(m_conn, waitSeconds(kWaitSeconds));
    if (r != QSHTTP_COMPLETE) {
        int sys = 0;
        m_request->get_error(&sys);
        QSLOG(EV, kQSLogError, "failed to get HTTP response headers. Error %d", sys);
        return QSINET_E_REQUEST;
    }
    // Cookies set by this response are in the jar before the call returns, ready for the next
    // request.
    takeCookies();
    return QSINET_E_SUCCESS;
}

// Reads the whole remaining body into body; a maxBytes of zero or less uses the requester's
// kMaxStringBody.
int QSInetImpl::httpRecvResponse(QSStr& body, int maxBytes) {
    if (!m_conn) return QSINET_E_NOT_OPEN;
    if (!m_request) return QSINET_E_REQUEST;
    int r = m_request->get_response_body(m_conn, &body, waitSeconds(kWaitSeconds),
                                         maxBytes > 0 ? maxBytes : QSHTTPRequester::kMaxStringBody);
    if (r != QSHTTP_COMPLETE) {
        int sys = 0;
        m_request->get_error(&sys);
        QSLOG(EV, kQSLogError, "failed to get HTTP response body. Error %d", sys);
        // EFBIG from the requester, a body over the limit, is reported as QSINET_E_TOO_LONG; any
        // other failure as QSINET_E_BODY.
        return sys == EFBIG ? QSINET_E_TOO_LONG : QSINET_E_BODY;
    }
    return QSINET_E_SUCCESS;
}

// Reads one piece with no wait: QSINET_E_MORE_DATA means call again, and *bytesRead holds the
// bytes of this piece even then.
int QSInetImpl::httpRecv(char* buf, int size, int* bytesRead) {
    if (bytesRead) *bytesRead = 0;
    if (!m_conn) return QSINET_E_NOT_OPEN;
    if (!m_request) return QSINET_E_REQUEST;
    if (!buf || size <= 0) return QSINET_E_ARGUMENT;
    int count = 0;
    int r = m_request->get_response_body(m_conn, buf, size, &count, 0);
    if (bytesRead) *bytesRead = count;
    if (r == QSHTTP_COMPLETE) return QSINET_E_SUCCESS;
    if (r == QSHTTP_IN_PROGRESS) return QSINET_E_MORE_DATA;
    int sys = 0;
    m_request->get_error(&sys);
    QSLOG(EV, kQSLogError, "failed to get HTTP response body. Error %d", sys);
    return QSINET_E_BODY;
}

// Valid only after a request has got its response headers; the code comes from the current
// requester.
int QSInetImpl::httpGetResponseCode(int* code) {
    if (!code) return QSINET_E_ARGUMENT;
    if (!m_conn) return QSINET_E_NOT_OPEN;
    if (!m_request) return QSINET_E_REQUEST;
    *code = m_request->get_response_code();
    return QSINET_E_SUCCESS;
}

int QSInetImpl::httpGetResponseHeader(const char* name, char* buf, size_t size) {
    if (!m_conn) return QSINET_E_NOT_OPEN;
    if (!m_request) return QSINET_E_REQUEST;
    if (!name || !buf) return QSINET_E_ARGUMENT;
    const char* v = m_request->get_response_header_value(name);
    if (!v) return QSINET_E_NOT_FOUND;
    size_t n = strlen(v);
    // size must hold the value and its terminating NUL; if not, buf is left untouched and
    // QSINET_E_TOO_LONG returned.
    if (n + 1 > size) return QSINET_E_TOO_LONG;
    memcpy(buf, v, n + 1);
    return QSINET_E_SUCCESS;
}

// *count is in and out: on entry the capacity of values, on return the number of values filled in.
int QSInetImpl::httpGetResponseHeaders(const char* name, const char** values, int* count) {
    if (!m_conn) return QSINET_E_NOT_OPEN;
    if (!m_request) return QSINET_E_REQUEST;
    if (!name || !values || !count) return QSINET_E_ARGUMENT;
    *count = m_request->get_all_response_header_values(name, values, *count);
    return QSINET_E_SUCCESS;
}

// length stays -1 on every failure. A value of 32 characters or more is refused, and atoi turns
// non-numeric text into 0.
int QSInetImpl::httpGetContentLength(int& length) {
    length = -1;
    if (!m_conn) return QSINET_E_NOT_OPEN;
    if (!m_request) return QSINET_E_REQUEST;
    const char* v = m_request->get_response_header_value("Content-Length");
    if (!v) return QSINET_E_NOT_FOUND;
    if (strlen(v) >= 32) return QSINET_E_TOO_LONG;
    length = atoi(v);
    return QSINET_E_SUCCESS;
}

// A Content-Type of 1024 characters or more is refused, and type is left unchanged.
int QSInetImpl::httpGetContentType(QSStr& type) {
    if (!m_conn) return QSINET_E_NOT_OPEN;
    if (!m_request) return QSINET_E_REQUEST;
    const char* v = m_request->get_response_header_value("Content-Type");
    if (!v) return QSINET_E_NOT_FOUND;
    if (strlen(v) >= 1024) return QSINET_E_TOO_LONG;
    type = v;
    return QSINET_E_SUCCESS;
}

// --- cookie jar ----------------------------------------------------------------

void QSInetImpl::storeCookie(const char* name, const char* value, const char* path, const char* expires,
                             bool secure) {
    // The cookie is keyed by its name through insertUniq and belongs to the jar afterwards.
    QSCookie* c = new QSCookie();
    c->m_name = name;
    c->m_value = value;
    c->m_path = path;
    c->m_expires = expires;
    c->m_secure = secure;
    m_cookies->insertUniq(name, c);
}

// Text from p up to the next ';' or the end.
static void untilSemicolon(const char* p, QSStr& out) {
    // Without a ';' the rest of the string is taken; "1; path=/" gives "1".
    const char* end = strchr(p, ';');
    out.clear();
    out.add(p, int(end ? end - p : strlen(p)));
}

// Example: "a=1; Path=/x; Secure" stores name "a", value "1", path "/x", secure true. Headers with
// no '=' or an empty name are skipped, and a cookie without a path attribute is stored with an
// empty path, which newRequest sends with every request.
void QSInetImpl::takeCookies() {
    if (!m_conn || !m_request) return;
    const char* values[kMaxSetCookies];
    int n = m_request->get_all_response_header_values("Set-Cookie", values, kMaxSetCookies);
    for (int i = 0; i < n; i++) {
        const char* v = values[i];
        const char* eq = strchr(v, '=');
        if (!eq || eq == v) continue;
        QSStr name, value, path, expires;
        name.add(v, int(eq - v));
        untilSemicolon(eq + 1, value);
        // Attributes are the ';'-separated items after the value; text inside
        // the value or another attribute's value is never one of them.
        bool secure = false;
        // Leading blanks and the blanks before any '=' are trimmed from each attribute name;
        // "path" and "expires" need a '=', while "secure" counts only without one.
        for (const char* a = strchr(eq + 1, ';'); a; a = strchr(a, ';')) {
            a++;
            while (*a == ' ' || *a == '\t') a++;
            const char* end = strchr(a, ';');
            size_t len = end ? size_t(end - a) : strlen(a);
            const char* aeq = static_cast<const char*>(memchr(a, '=', len));
            size_t nameLen = aeq ? size_t(aeq - a) : len;
            while (nameLen > 0 && (a[nameLen - 1] == ' ' || a[nameLen - 1] == '\t')) nameLen--;
            if (aeq && nameLen == 4 && strncasecmp(a, "path", 4) == 0)
                untilSemicolon(aeq + 1, path);
            else if (aeq && nameLen == 7 && strncasecmp(a, "expires", 7) == 0)
                untilSemicolon(aeq + 1, expires);
            else if (!aeq && nameLen == 6 && strncasecmp(a, "secure", 6) == 0)
                secure = true;
        }
        storeCookie(name.c_str(), value.c_str(), path.c_str(), expires.c_str(), secure);
    }
}

// Cookies follow the hash's iteration order, joined by "; ". With attributes each also gets its
// path, then expires if not empty, then secure if set.
void QSInetImpl::cookieString(QSStr& out, bool attributes) const {
    out.clear();
    bool first = true;
    for (QSHashItem* it = m_cookies->getFirst(); it; it = m_cookies->getNext(it)) {
        const QSCookie* c = static_cast<const QSCookie*>(QSHash::getValue(it));
        if (!first) out += "; ";
        first = false;
        out += c->m_name;
        out += "=";
        out += c->m_value;
        if (!attributes) continue;
        out += "; path=";
        out += c->m_path;
        if (!c->m_expires.empty()) {
            out += "; expires=";
            out += c->m_expires;
        }
        if (c->m_secure) out += "; secure";
    }
}

// Even though the jar lives apart from the connection, this refuses while closed. With a name it
// returns only that cookie's value; without one, the jar string.
int QSInetImpl::httpGetCookie(const char* name, QSStr& text, bool attributes) {
    if (!m_conn) return QSINET_E_NOT_OPEN;
    if (name) {
        const QSCookie* c = static_cast<const QSCookie*>(m_cookies->get(name));
        if (!c) return QSINET_E_NOT_FOUND;
        text = c->m_value;
        return QSINET_E_SUCCESS;
    }
    cookieString(text, attributes);
    return QSINET_E_SUCCESS;
}

int QSInetImpl::httpSetCookie(const char* name, const char* path, const char* value) {
    if (!name || !*name) return QSINET_E_ARGUMENT;
    // A null value becomes empty and a null path becomes "/"; expires stays empty and secure
    // false.
    storeCookie(name, value ? value : "", path ? path : "/", "", false);
    return QSINET_E_SUCCESS;
}

// Example: "a=1; path=/x; b=2" stores a=1 and b=2, both with the path argument or "/", and drops
// the path item. Text after '=' is kept as it stands, trailing blanks included.
int QSInetImpl::httpSetCookies(const char* cookies, const char* path) {
    if (!cookies || !*cookies) return QSINET_E_SUCCESS;
    const char* p = cookies;
    while (*p) {
        const char* end = strchr(p, ';');
        size_t len = end ? size_t(end - p) : strlen(p);
        QSStr item;
        item.add(p, int(len));
        p += len;
        if (*p == ';') p++;
        const char* s = item.c_str();
        while (*s == ' ' || *s == '\t') s++;
        const char* eq = strchr(s, '=');
        if (!eq || eq == s) continue;
        QSStr name;
        name.add(s, int(eq - s));
        // Attributes of the cookie before them.
        if (strcasecmp(name.c_str(), "path") == 0 || strcasecmp(name.c_str(), "expires") == 0 ||
            strcasecmp(name.c_str(), "secure") == 0)
            continue;
        storeCookie(name.c_str(), eq + 1, path ? path : "/", "", false);
    }
    return QSINET_E_SUCCESS;
}

// --- upload ----------------------------------------------------------------------

int QSInetImpl::httpStartUpload(const char* object, const char* version, const char* boundary, int* sock,
                                const char* fileName, const char* referer, const char* acceptTypes,
                                const QSInet::_QSPair* extraHeaders, uint64_t fileLength) {
    // Called again after it returned QSINET_E_MORE_DATA, it resumes sending the upload head;
    // otherwise it starts a new upload. On either path *sock gets the socket, so the caller can
    // wait on it.
    if (sock) *sock = -1;
    // Only an unfinished start of an upload goes on; any other earlier
    // request on the connection is done with and a new upload begins.
    if (m_request && m_uploadPending) {
        // Resuming uses kWaitSeconds as it is, not cut by the deadline.
        int r = m_request->timed_request(m_conn, nullptr, kWaitSeconds);
        if (sock && m_conn) *sock = m_conn->m_socket;
        if (r == QSHTTP_COMPLETE) {
            m_uploadPending = false;
            return QSINET_E_SUCCESS;
        }
        if (r == QSHTTP_IN_PROGRESS) return QSINET_E_MORE_DATA;
        m_uploadPending = false;
        return QSINET_E_REQUEST;
    }
    // The boundary goes into the part text and the Content-type header, so it must not hold a
    // quote, CR or LF.
    if (!boundary || !validPartText(boundary)) return QSINET_E_ARGUMENT;
    if (version && strcmp(version, "1.0") != 0) return QSINET_E_UNSUPPORTED;
    if (!m_conn) return QSINET_E_NOT_OPEN;
    if (!validTarget(object)) return QSINET_E_ARGUMENT;

    QSStr name;
    if (fileName) {
        if (!validPartText(fileName)) {
            QSLOG(EV, kQSLogError, "refusing an upload file name with a quote, CR or LF");
            return QSINET_E_ARGUMENT;
        }
        name = fileName;
    } else {
        uint32_t rnd = 0;
        if (!g_cryptoRandom.getBytes(&rnd, sizeof(rnd))) {
            QSLOG(EV, kQSLogError, "no random value for the upload file name");
            return QSINET_E_REQUEST;
        }
        // Without a file name one is made from 32 random bits in hex; if no random bytes can be
        // had, the upload does not start.
        name.sprintf("qsHTTPUpload_%" PRIx32, rnd);
    }
    QSStr part, closing;
    // The part text is sent as the request's body right after its headers, so the file bytes from
    // httpContinueUpload follow the part's own blank line.
    part.sprintf(
        "\r\n\r\n\r\n--%s\r\nContent-Disposition: form-data; name=\"uploaded_file\"; filename=\"%s\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n",
        boundary, name.c_str());
    closing.sprintf("\r\n--%s--\r\n", boundary);
    // Content-length counts part, file and closing. The check keeps that sum within INT64_MAX;
    // with boundary "B" the closing is 9 bytes, so a 1000-byte file adds 1009 to the part's
    // length.
    if (fileLength > uint64_t(INT64_MAX) - uint64_t(part.length() + closing.length())) return QSINET_E_ARGUMENT;
    long long total = (long long)(fileLength + uint64_t(part.length()) + uint64_t(closing.length()));

    // The declared length holds only if the caller then sends exactly fileLength bytes and
    // finishes with the same boundary, from which httpFinishUpload rebuilds the closing.
    int r = newRequest("POST", object, referer, acceptTypes, extraHeaders, total);
    if (r != QSINET_E_SUCCESS) return r;
    QSStr type;
    type.sprintf("multipart/form-data, boundary=%s", boundary);
    // Added before timed_request, because the headers go out in that call.
    if (m_request->add_request_header("Content-type", type.c_str()) != 0) return QSINET_E_REQUEST;
    r = m_request->timed_request(m_conn, part.c_str(), kWaitSeconds);
    if (sock) *sock = m_conn->m_socket;
    if (r == QSHTTP_COMPLETE) return QSINET_E_SUCCESS;
    if (r == QSHTTP_IN_PROGRESS) {
        // The head is only partly sent; the next httpStartUpload call resumes it, and until then
        // httpContinueUpload and httpFinishUpload refuse.
        m_uploadPending = true;
        return QSINET_E_MORE_DATA;
    }
    int sys = 0;
    m_request->get_error(&sys);
    QSLOG(EV, kQSLogError, "failed to issue HTTP request. Error %d", sys);
    return QSINET_E_REQUEST;
}

int QSInetImpl::httpContinueUpload(const void* bytes, unsigned len, unsigned* sent) {
    if (sent) *sent = 0;
    if (!m_conn) return QSINET_E_NOT_OPEN;
    // File bytes are accepted only once the head is fully sent and the requester is in its
    // header-sent state.
    if (!m_request || m_uploadPending || m_request->get_state() != QSHTTPRequester::kStateHeaders)
        return QSINET_E_REQUEST;
    if (!bytes) return QSINET_E_ARGUMENT;
    // The requester's code is returned as it is: 0, or an errno value such as EAGAIN as
    // httpFinishUpload reads it, not a QSINET_E_* code.
    return m_request->continue_request(m_conn, bytes, len, sent);
}

// Sends the closing boundary, then waits for the response headers. Errors while sending come back
// as raw errno values such as ETIMEDOUT, while later failures give QSINET_E_REQUEST.
int QSInetImpl::httpFinishUpload(const char* boundary, int* status, int timeout) {
    if (!m_conn) return QSINET_E_NOT_OPEN;
    if (!boundary) return QSINET_E_ARGUMENT;
    if (!m_request || m_uploadPending || m_request->get_state() != QSHTTPRequester::kStateHeaders) {
        QSLOG("qsclient", kQSLogError, "httpGetResponseCode returns error %d", QSINET_E_REQUEST);
        return QSINET_E_REQUEST;
    }
    QSStr closing;
    closing.sprintf("\r\n--%s--\r\n", boundary);
    time_t start = time(nullptr);
    unsigned done = 0;
    // The closing may go out in several pieces; done counts the bytes the requester has taken so
    // far.
    while (done < unsigned(closing.length())) {
        unsigned n = 0;
        int r = m_request->continue_request(m_conn, closing.c_str() + done, unsigned(closing.length()) - done, &n);
        done += n;
        if (r == 0) continue;
        // EAGAIN waits for the socket to be writable for the rest of the timeout, which is
        // measured from the start of this call.
        if (r == EAGAIN) {
            int ms = remainingMs(start, timeout);
            if (ms > 0) {
                struct pollfd pfd = {m_conn->m_socket, POLLOUT, 0};
                // A poll that fails with EINTR also goes round again; remainingMs bounds the
                // retries.
                if (poll(&pfd, 1, ms) >= 0 || errno == EINTR) continue;
            } else {
                r = ETIMEDOUT;
            }
        }
        QSLOG("qsclient", kQSLogError, "httpContinueUpload failed with code %d", r);
        return r;
    }
    // The wait below must keep to its limit, also after a blocking upload.
    m_conn->set_nonblocking(true);
    // The header wait uses the caller's timeout as it is, not waitSeconds.
    int r = m_request->get_response_headers(m_conn, timeout);
    if (r != QSHTTP_COMPLETE) {
        int sys = 0;
        m_request->get_error(&sys);
        QSLOG(EV, kQSLogError, "failed to read HTTP response. Error %d", sys);
        return QSINET_E_REQUEST;
    }
    takeCookies();
    // The status is read from the same requester, which httpGetResponseCode and the body readers
    // also use afterwards.
    if (status) *status = m_request->get_response_code();
    return QSINET_E_SUCCESS;
}
