/*
 * Builds one outgoing TCP connection, optionally through a web proxy with CONNECT and Basic or
 * NTLM proxy authentication, and then normally a TLS session, as a resumable state machine.
 * do_connect runs step, which moves m_state through Start, TcpConnecting, SendingConnect,
 * ProxyHeaders, ProxyDecision and Handshake to Done until something must wait. While it waits,
 * m_wants_reads and m_wants_writes tell the caller what to poll for. The CONNECT exchange goes
 * through a QSHTTPRequester that is created once on its own pool and kept across reconnects.
 * timed_connect, timed_send and timed_recv wrap the non-blocking calls in poll loops with a time
 * limit in seconds.
 */
#include "xplatform/qshttp/QSHTTPConnection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "xplatform/qshttp/QSHTTPRequester.h"
#include "xplatform/qshttp/QSProxyAuth.h"
#include "xplatform/qshttp/QSProxyInfo.h"
#include "xplatform/qsxp/QSLog.h"
#include "xplatform/qsxp/QSUtilMemPool.h"
#include "xplatform/qsxp/QsIoDispatcher.h"

#define EV "http_connection"

namespace {

// The storage is zeroed first. A null, empty or oversized source therefore leaves family 0, which
// open_connection later refuses with EAFNOSUPPORT.
void copy_addr(struct sockaddr_storage& dst, const struct sockaddr* src, socklen_t len) {
    memset(&dst, 0, sizeof(dst));
    if (src && len >= 1 && len <= sizeof(dst)) memcpy(&dst, src, len);
}

// Any family other than IPv6 is given the IPv4 length.
socklen_t addr_len(const struct sockaddr_storage& a) {
    return a.ss_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
}

// Decides whether open_connection binds a local address. An unknown family counts as zero, so no
// bind happens.
bool addr_nonzero(const struct sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return reinterpret_cast<const struct sockaddr_in&>(a).sin_addr.s_addr != 0;
    if (a.ss_family == AF_INET6)
        return !IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const struct sockaddr_in6&>(a).sin6_addr);
    return false;
}

int addr_port(const struct sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const struct sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const struct sockaddr_in6&>(a).sin6_port);
    return 0;
}

// Families other than IPv4 and IPv6 leave the text empty.
void addr_text(const struct sockaddr_storage& a, char* out, size_t size) {
    out[0] = '\0';
    if (a.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in&>(a).sin_addr, out, socklen_t(size));
    else if (a.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const struct sockaddr_in6&>(a).sin6_addr, out, socklen_t(size));
}

void log_addr(const char* what, const struct sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN];
    addr_text(a, text, sizeof(text));
    QSLOG(EV, kQSLogPara, "%s Address: ip=%s, port=%d, familiy=%d", what, text, addr_port(a), int(a.ss_family));
}

}  // namespace

bool qshttp_has_crlf(const char* text) { return text && strpbrk(text, "\r\n") != nullptr; }

// Rejects a null or empty name and every byte at or below space, plus DEL. Bytes above 0x7f are
// accepted.
bool qshttp_valid_hostname(const char* name) {
    if (!name || !*name) return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; p++)
        if (*p <= ' ' || *p == 0x7f) return false;
    return true;
}

// m_resp_remaining starts at -1, meaning no body length is known. If strdup fails, m_hostname
// stays null and the first step fails with EINVAL.
QSHTTPConnection::QSHTTPConnection(const struct sockaddr* remote, socklen_t remoteLen, const char* hostname,
                                   const struct sockaddr* local, socklen_t localLen)
    : m_socket(-1),
      m_ssl(nullptr),
      m_ssl_sess(nullptr),
      m_proxy_info(nullptr),
      m_resp_remaining(-1),
      m_read_until_eof(false),
      m_auth_state(0),
      m_auth_type(kAuthNone),
      m_wants_reads(false),
      m_wants_writes(false),
      m_keep_alive(true),
      m_nonblocking(false),
      m_hostname(nullptr),
      m_http(nullptr),
      m_pool(nullptr),
      m_err(0),
      m_sys_err(0),
      m_state(kStateStart),
      m_tcpConnectOnly(false),
      m_proxy_closed(false),
      m_deadline(0) {
    copy_addr(m_remoteAddr, remote, remoteLen);
    copy_addr(m_localAddr, local, localLen);
    if (hostname) m_hostname = strdup(hostname);
}

// The values are stored unconverted, so the caller must pass them in network byte order.
static struct sockaddr_in make_ipv4(uint32_t ip, uint16_t port) {
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = ip;
    sin.sin_port = port;
    return sin;
}

// Delegates with empty addresses, then fills in IPv4 ones. A local IP of 0 is all-zero and so is
// never bound.
QSHTTPConnection::QSHTTPConnection(uint32_t remoteIp, uint16_t port, const char* hostname, uint32_t localIp)
    : QSHTTPConnection(nullptr, 0, hostname, nullptr, 0) {
    struct sockaddr_in r = make_ipv4(remoteIp, port), l = make_ipv4(localIp, 0);
    copy_addr(m_remoteAddr, reinterpret_cast<struct sockaddr*>(&r), sizeof(r));
    copy_addr(m_localAddr, reinterpret_cast<struct sockaddr*>(&l), sizeof(l));
}

// disconnect shuts TLS down and closes the socket. The requester is deleted before the pool it was
// built on.
QSHTTPConnection::~QSHTTPConnection() {
    disconnect();
    free(m_hostname);
    delete m_http;
    delete m_pool;
}

// Returns 1 and keeps the old name when the new one is null or cannot be copied, 0 otherwise.
int QSHTTPConnection::set_hostname(const char* name) {
    if (!name) return 1;
    char* copy = strdup(name);
    if (!copy) return 1;
    free(m_hostname);
    m_hostname = copy;
    return 0;
}

// Without a socket, the setting is only remembered; open_connection applies it to the next socket.
// F_SETFL is skipped when the flag already matches.
int QSHTTPConnection::set_nonblocking(bool on) {
    m_nonblocking = on;
    if (m_socket < 0) return QSHTTP_COMPLETE;
    int flags = fcntl(m_socket, F_GETFL);
    if (flags < 0) return fail(QSHTTP_ERR_SYSTEM, errno);
    int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags && fcntl(m_socket, F_SETFL, wanted) < 0) return fail(QSHTTP_ERR_SYSTEM, errno);
    return QSHTTP_COMPLETE;
}

int QSHTTPConnection::get_error(int* sys_err) const {
    if (sys_err) *sys_err = m_sys_err;
    return m_err;
}

bool QSHTTPConnection::proxy_in_use() const { return m_proxy_info && m_proxy_info->in_use(); }

// TLS is shut down before the descriptor it runs over is closed.
void QSHTTPConnection::close_socket() {
    if (m_ssl) {
        QSSSL_shutdown(m_ssl);
        m_ssl = nullptr;
    }
    if (m_socket >= 0) {
        close(m_socket);
        m_socket = -1;
    }
}

// m_http is kept, so a later CONNECT reuses the same requester. start_proxy_negotiation then only
// clears its response state.
void QSHTTPConnection::disconnect() {
    close_socket();
    m_state = kStateStart;
    m_keep_alive = true;
    // A new negotiation starts from the beginning.
    m_auth_state = 0;
}

// The outputs are set to -1 and null first, so a failing call leaves the caller nothing to close.
// Afterwards close_socket finds nothing, so neither disconnect nor the destructor touches the
// handed-over handles.
int QSHTTPConnection::hand_over(int* sock, QSSSL** ssl) {
    if (!sock || !ssl) return EINVAL;
    *sock = -1;
    *ssl = nullptr;
    if (m_socket < 0) return EINVAL;
    *sock = m_socket;
    *ssl = m_ssl;
    m_socket = -1;
    m_ssl = nullptr;
    m_state = kStateStart;
    m_keep_alive = true;
    m_auth_state = 0;
    return 0;
}

// Uses a zero-timeout poll, so it never blocks. With m_keep_alive off, a finished connection is
// never reused.
bool QSHTTPConnection::is_connected() {
    if (!m_keep_alive || m_state == kStateStart || m_socket < 0) return false;
    struct pollfd pfd = {m_socket, short(POLLOUT | POLLRDHUP), 0};
    if (poll(&pfd, 1, 0) <= 0) return false;
    // A peer that has closed its side cannot serve another request.
    if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL | POLLRDHUP)) return false;
    return (pfd.revents & POLLOUT) != 0;
}

// Passes the stored session along with the socket. On failure m_ssl is cleared and the TLS code is
// kept in m_sys_err.
int QSHTTPConnection::create_ssl_connection() {
    int r = QSSSL_create(&m_ssl, m_ssl_sess, m_socket);
    if (r != 0) {
        m_ssl = nullptr;
        return fail(QSHTTP_ERR_SSL, r);
    }
    return QSHTTP_COMPLETE;
}

// A reuse check that fails resets the state to Start, so step opens a fresh socket.
int QSHTTPConnection::do_connect() {
    // Only a finished connection is checked for reuse; one that is being
    // built goes on from where it stopped.
    if (m_state == kStateDone && !is_connected()) {
        QSLOG(EV, kQSLogPara, "is_connected failed: state %d", m_state);
        disconnect();
    }
    // The wishes are recomputed on every call, so stale ones from an earlier call never reach the
    // caller's poll.
    m_wants_reads = m_wants_writes = false;
    int r = step();
    if (r == QSHTTP_ERROR) {
        // With no socket there is nothing to tear down. A proxy-authentication error keeps the
        // socket and the state as they are.
        if (m_socket < 0) return QSHTTP_ERROR;
        if (m_err != QSHTTP_ERR_PROXY_AUTH) {
            QSLOG(EV, kQSLogPara, "do_connect error: state %d, err %d", m_state, m_err);
            disconnect();
        }
    }
    return r;
}

int QSHTTPConnection::open_connection() {
    // When a proxy is in use, the TCP connection goes to the proxy; the remote address is only
    // named later in the CONNECT line.
    const struct sockaddr_storage& target = proxy_in_use() ? m_proxy_info->m_proxyAddr : m_remoteAddr;
    log_addr("Remote", m_remoteAddr);
    QSLOG(EV, kQSLogPara, "Remote Server=%s", m_hostname ? m_hostname : "");
    log_addr("Local", m_localAddr);
    if (proxy_in_use()) log_addr("Proxy", m_proxy_info->m_proxyAddr);

    int family = target.ss_family;
    if (family != AF_INET && family != AF_INET6) return fail(QSHTTP_ERR_SYSTEM, EAFNOSUPPORT);
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return fail(QSHTTP_ERR_SYSTEM, errno);
    // A local address is bound only if it is nonzero and has the same family as the target.
    if (addr_nonzero(m_localAddr) && m_localAddr.ss_family == family &&
        bind(fd, reinterpret_cast<const struct sockaddr*>(&m_localAddr), addr_len(m_localAddr)) < 0) {
        int e = errno;
        close(fd);
        return fail(QSHTTP_ERR_SYSTEM, e);
    }
    if (m_nonblocking) {
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
            int e = errno;
            close(fd);
            return fail(QSHTTP_ERR_SYSTEM, e);
        }
    }
    if (connect(fd, reinterpret_cast<const struct sockaddr*>(&target), addr_len(target)) == 0) {
        m_socket = fd;
        return QSHTTP_COMPLETE;
    }
    int e = errno;
    // A connect that has not finished yet keeps its descriptor in m_socket. The state
    // TcpConnecting then checks SO_ERROR on it.
    if (e == EINPROGRESS || e == EAGAIN || e == EINTR) {
        m_socket = fd;
        return QSHTTP_IN_PROGRESS;
    }
    close(fd);
    return fail(QSHTTP_ERR_SYSTEM, e);
}

// The CONNECT target's host part: IPv6 literals in brackets, written in
// numeric form when they carry an IPv4 part.
bool QSHTTPConnection::connect_target_host(char* out, size_t size) const {
    // m_hostname is non-null here, because step validated it at Start. A name without a colon is
    // copied as is. "2001:db8::1" becomes "[2001:db8::1]". A colon name with a dot goes through a
    // numeric lookup and is written back in its numeric form. The result is false when out is too
    // small.
    const char* host = m_hostname;
    if (!strchr(host, ':')) return snprintf(out, size, "%s", host) < int(size);
    char numeric[NI_MAXHOST];
    if (strchr(host, '.')) {
        struct addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        hints.ai_flags = AI_NUMERICHOST;
        struct addrinfo* res = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
            if (getnameinfo(res->ai_addr, res->ai_addrlen, numeric, sizeof(numeric), nullptr, 0, NI_NUMERICHOST) ==
                0)
                host = numeric;
            freeaddrinfo(res);
        }
    }
    return snprintf(out, size, "[%s]", host) < int(size);
}

// The requester is built once. For host "[::1]" and remote port 443, the request line target is
// "[::1]:443", with the port read in host byte order.
int QSHTTPConnection::start_proxy_negotiation() {
    QSLOG(EV, kQSLogPara, "Starting proxy negotiation");
    if (!m_http) {
        char host[NI_MAXHOST + 3];
        if (!connect_target_host(host, sizeof(host))) return fail(QSHTTP_ERR_SYSTEM, EINVAL);
        char uri[sizeof(host) + 8], hostLine[sizeof(host) + 8];
        snprintf(uri, sizeof(uri), "%s:%d", host, addr_port(m_remoteAddr));
        snprintf(hostLine, sizeof(hostLine), "Host: %s", host);
        m_pool = new QSUtilMemPool();
        m_http = new QSHTTPRequester(m_pool);
        // A failure in any setter discards both requester and pool and is reported as ENOMEM.
        if (m_http->set_method("CONNECT") || m_http->set_uri(uri) || m_http->set_version("1.1") ||
            m_http->set_host(hostLine) || m_http->set_useragent("User-Agent: Mozilla/4.0")) {
            delete m_http;
            delete m_pool;
            m_http = nullptr;
            m_pool = nullptr;
            return fail(QSHTTP_ERR_SYSTEM, ENOMEM);
        }
        m_http->set_proxy_request(true);
    } else {
        m_http->clear_response_state();
    }
    m_state = kStateSendingConnect;
    return QSHTTP_IN_PROGRESS;
}

// After the TCP connection is up: TLS directly, or CONNECT through the proxy.
// Answers IN_PROGRESS to go on with the next state at once.
int QSHTTPConnection::tcp_complete() {
    if (proxy_in_use()) return start_proxy_negotiation();
    if (m_tcpConnectOnly) {
        QSLOG(EV, kQSLogDebug, "TCP connect only, so return QSHTTP_COMPLETE from handle_complete_connection");
        m_state = kStateDone;
        m_err = m_sys_err = 0;
        return QSHTTP_COMPLETE;
    }
    if (create_ssl_connection() != QSHTTP_COMPLETE) return QSHTTP_ERROR;
    m_state = kStateHandshake;
    return QSHTTP_IN_PROGRESS;
}

// m_auth_state drives the steps. At 0 an offer is picked and first credentials are queued, giving
// 1. At 1 with NTLM the proxy's challenge is answered, giving 2. Anything else fails. Both a user
// and a password are required, and at most three Proxy-Authenticate values are examined.
bool QSHTTPConnection::handle_authentication(QSUtilMemPool* pool) {
    const char* user = m_proxy_info ? m_proxy_info->get_username() : nullptr;
    const char* password = m_proxy_info ? m_proxy_info->get_password() : nullptr;
    if (!user || !password) return false;

    if (m_auth_state == 0) {
        const char* offers[3];
        int n = m_http->get_all_response_header_values("Proxy-Authenticate", offers, 3);
        int type = kAuthNone;
        for (int i = 0; i < n; i++) {
            if (strncasecmp(offers[i], "NTLM", 4) == 0) {
                if (type != kAuthNtlm) QSLOG(EV, kQSLogInfo, "Starting NTLM authentication");
                type = kAuthNtlm;
            } else if (strncasecmp(offers[i], "Basic", 5) == 0 && type == kAuthNone) {
                QSLOG(EV, kQSLogInfo, "Starting Basic authentication");
                type = kAuthBasic;
            }
        }
        if (type == kAuthNone) return false;
        m_auth_type = type;
        if (type == kAuthNtlm) {
            m_http->add_request_header("Proxy-Authorization", kNtlmNegotiateValue);
        } else {
            const char* value = create_basic_credentials(user, password, pool);
            // If no Basic value is produced, no header is added, yet the state still advances to
            // 1.
            if (value) m_http->add_request_header("Proxy-Authorization", value);
        }
        m_auth_state = 1;
        return true;
    }
    if (m_auth_state == 1 && m_auth_type == kAuthNtlm) {
        const char* domain = m_proxy_info->get_domain();
        QSLOG(EV, kQSLogPara, "Step 2 of NTLM authentication");
        QSLOG(EV, kQSLogInfo, "user: %s, domain: %s", user, domain ? domain : "");
        // The challenge is the NTLM offer; a Basic offer beside it is no challenge.
        const char* offers[3];
        int n = m_http->get_all_response_header_values("Proxy-Authenticate", offers, 3);
        const char* challenge = nullptr;
        for (int i = 0; i < n && !challenge; i++)
            if (strncasecmp(offers[i], "NTLM ", 5) == 0) challenge = offers[i];
        const char* value = challenge ? create_ntlm_credentials(challenge, user, password, domain, pool) : nullptr;
        if (value)
            m_http->add_request_header("Proxy-Authorization", value);
        else
            QSLOG(EV, kQSLogError, "no usable NTLM challenge from the proxy");
        // The state reaches 2 even when no answer was built, so the next 407 ends in a
        // proxy-authentication error.
        m_auth_state = 2;
        return true;
    }
    QSLOG(EV, kQSLogWarn, "Authentication failed");
    return false;
}

// First drains the proxy's response body: m_resp_remaining bytes, or everything up to EOF when the
// proxy announced close, in chunks of at most 4096. With -1 and no close, nothing is read.
int QSHTTPConnection::proxy_decision() {
    char sink[4096];
    while (m_resp_remaining > 0 || m_read_until_eof) {
        size_t want = sizeof(sink);
        if (m_resp_remaining > 0 && size_t(m_resp_remaining) < want) want = size_t(m_resp_remaining);
        ssize_t n = recv(m_socket, sink, want, 0);
        if (n > 0) {
            if (m_resp_remaining > 0) m_resp_remaining -= int(n);
            continue;
        }
        if (n == 0) {
            m_proxy_closed = true;
            m_resp_remaining = 0;
            m_read_until_eof = false;
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            m_wants_reads = true;
            return QSHTTP_IN_PROGRESS;
        }
        return fail(QSHTTP_ERR_SYSTEM, errno);
    }

    int code = m_http->get_response_code();
    // A 200 after the proxy has already closed leaves no tunnel, and is reported as a system error
    // 0.
    if (code == 200) {
        if (m_proxy_closed) return fail(QSHTTP_ERR_SYSTEM, 0);
        if (create_ssl_connection() != QSHTTP_COMPLETE) return QSHTTP_ERROR;
        QSLOG(EV, kQSLogInfo, "CONNECT negotiation complete");
        m_state = kStateHandshake;
        m_auth_state = 0;
        return QSHTTP_IN_PROGRESS;
    }
    if (code == 407) {
        QSUtilMemPool pool;
        if (!handle_authentication(&pool)) return fail(QSHTTP_ERR_PROXY_AUTH, 0);
        // Right after the first credentials, or once the proxy has closed, the request is retried
        // on a new socket. Returning IN_PROGRESS without m_wants_reads makes step go on to Start
        // at once. After the NTLM answer, the same socket is reused.
        if (m_proxy_closed || m_auth_state <= 1) {
            QSLOG(EV, kQSLogInfo, "start another connection");
            close_socket();
            m_state = kStateStart;
            return QSHTTP_IN_PROGRESS;
        }
        QSLOG(EV, kQSLogInfo, "continue connection");
        return start_proxy_negotiation();
    }
    QSLOG(EV, kQSLogInfo, "HTTP response code: %d", code);
    return fail(QSHTTP_ERR_PROXY_STATUS, 0);
}

// Takes steps until one has to wait, fails or the connection is complete.
int QSHTTPConnection::step() {
    // Loops while each state finishes at once and returns when one has to wait, fails or
    // completes.
    for (;;) {
        int r;
        switch (m_state) {
        case kStateStart:
            // The name goes into the CONNECT request and the TLS checks.
            if (!qshttp_valid_hostname(m_hostname)) return fail(QSHTTP_ERR_SYSTEM, EINVAL);
            m_proxy_closed = false;
            r = open_connection();
            if (r == QSHTTP_ERROR) return r;
            if (r == QSHTTP_IN_PROGRESS) {
                m_state = kStateTcpConnecting;
                m_wants_writes = true;
                return r;
            }
            r = tcp_complete();
            if (r != QSHTTP_IN_PROGRESS) return r;
            break;

        case kStateTcpConnecting: {
            // A result of 0 means the connect is still pending. Any event, error included, goes on
            // to the SO_ERROR check.
            struct pollfd pfd = {m_socket, POLLOUT, 0};
            if (poll(&pfd, 1, 0) == 0) {
                m_wants_writes = true;
                return QSHTTP_IN_PROGRESS;
            }
            int soerr = 0;
            socklen_t len = sizeof(soerr);
            if (getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0) return fail(QSHTTP_ERR_SYSTEM, errno);
            if (soerr != 0) return fail(QSHTTP_ERR_SYSTEM, soerr);
            r = tcp_complete();
            if (r != QSHTTP_IN_PROGRESS) return r;
            break;
        }

        case kStateSendingConnect:
            r = m_http->do_request(this, nullptr);
            if (r == QSHTTP_IN_PROGRESS) {
                m_wants_reads = m_http->wants_reads();
                m_wants_writes = m_http->wants_writes();
                return r;
            }
            if (r != QSHTTP_COMPLETE) {
                int sys = 0;
                m_http->get_error(&sys);
                QSLOG(EV, kQSLogWarn, "do_request failed with system error %d", sys);
                return fail(QSHTTP_ERR_REQUESTER, sys);
            }
            // Reset before reading headers, so values from an earlier 407 answer do not carry
            // over.
            m_resp_remaining = -1;
            m_read_until_eof = false;
            m_state = kStateProxyHeaders;
            break;

        case kStateProxyHeaders: {
            r = m_http->get_response_headers(this, 0);
            if (r == QSHTTP_IN_PROGRESS) {
                m_wants_reads = true;
                return r;
            }
            if (r != QSHTTP_COMPLETE) {
                int sys = 0;
                m_http->get_error(&sys);
                QSLOG(EV, kQSLogWarn, "get_response_headers failed with error %d", sys);
                return fail(QSHTTP_ERR_REQUESTER, sys);
            }
            if (m_http->get_response_header_value("Content-Length")) {
                // The requester may already hold part of the body past the headers. With
                // Content-Length 10 and 4 bytes buffered, 6 remain to be read. A negative result
                // is clamped to 0.
                m_resp_remaining = m_http->m_content_size - m_http->get_buffered_resp_len();
                if (m_resp_remaining < 0) m_resp_remaining = 0;
            }
            // Either header announces that the proxy ends this connection.
            const char* pc = m_http->get_response_header_value("Proxy-Connection");
            const char* cc = m_http->get_response_header_value("Connection");
            m_read_until_eof = (pc && strcasecmp(pc, "close") == 0) || (cc && strcasecmp(cc, "close") == 0);
            m_state = kStateProxyDecision;
            break;
        }

        case kStateProxyDecision:
            r = proxy_decision();
            // IN_PROGRESS with m_wants_reads means waiting on the socket. Without it, the state
            // has changed and the loop goes on.
            if (r != QSHTTP_IN_PROGRESS || m_wants_reads) return r;
            break;

        case kStateHandshake: {
            // The handshake time is capped by what is left of the deadline of a running
            // timed_connect: with 5 s left and a larger default, 5 s is used.
            int seconds = QSSSL_HANDSHAKE_TIMEOUT;
            if (m_deadline) {
                time_t left = m_deadline - time(nullptr);
                if (left <= 0) return fail(QSHTTP_ERR_SSL, ETIMEDOUT);
                if (left < seconds) seconds = int(left);
            }
            r = QSSSL_connect_timed(m_ssl, m_hostname, seconds);
            if (r == 0) {
                m_state = kStateDone;
                m_err = m_sys_err = 0;
                return QSHTTP_COMPLETE;
            }
            return fail(QSHTTP_ERR_SSL, r);
        }

        case kStateDone:
            return QSHTTP_COMPLETE;

        default:
            return fail(QSHTTP_ERR_SYSTEM, EINVAL);
        }
    }
}

// The deadline bounds the TLS handshake as well. With seconds at 0 or below, it equals the start
// time, so a handshake reached then fails with ETIMEDOUT.
int QSHTTPConnection::timed_connect(int seconds) {
    char proxyText[INET6_ADDRSTRLEN] = "";
    int proxyPort = 0;
    if (proxy_in_use()) {
        addr_text(m_proxy_info->m_proxyAddr, proxyText, sizeof(proxyText));
        proxyPort = addr_port(m_proxy_info->m_proxyAddr);
    }
    QSLOG(EV, kQSLogPara, "Starting a timed connect with SSL session %p, proxy %s:%d, and timeout %d",
          (void*)m_ssl_sess, proxyText, proxyPort, seconds);
    time_t start = time(nullptr);
    m_deadline = start + (seconds > 0 ? seconds : 0);
    int r = do_connect();
    while (r == QSHTTP_IN_PROGRESS) {
        time_t elapsed = time(nullptr) - start;
        // Here the loop ends with r still IN_PROGRESS and the time-out recorded only in m_err and
        // m_sys_err.
        if (elapsed >= seconds || m_socket < 0) {
            m_err = QSHTTP_ERR_SYSTEM;
            m_sys_err = ETIMEDOUT;
            break;
        }
        // Readability is always watched; writability only when the last step asked for it.
        struct pollfd pfd = {m_socket, short(POLLIN | (m_wants_writes ? POLLOUT : 0)), 0};
        int pr = QsIoPoll(&pfd, 1, int(seconds - elapsed) * 1000);
        if (pr == 0) {
            r = fail(QSHTTP_ERR_SYSTEM, ETIMEDOUT);
            break;
        }
        if (pr < 0) {
            if (errno == EINTR) continue;
            r = fail(QSHTTP_ERR_SYSTEM, errno);
            break;
        }
        r = do_connect();
    }
    // Cleared so that later untimed do_connect calls use the default handshake time.
    m_deadline = 0;
    return r;
}

// Sends until all len bytes are out or seconds run out, and *sent counts what was sent either way.
// When the time runs out, it returns IN_PROGRESS with ETIMEDOUT recorded.
int QSHTTPConnection::timed_send(const void* bytes, unsigned len, unsigned* sent, int seconds) {
    unsigned local = 0;
    if (!sent) sent = &local;
    *sent = 0;
    if (m_socket < 0) return fail(QSHTTP_ERR_SYSTEM, ENOTCONN);
    const char* p = static_cast<const char*>(bytes);
    time_t start = time(nullptr);
    for (;;) {
        while (*sent < len) {
            if (m_ssl) {
                unsigned n = 0;
                // A partial TLS send adds its count; EAGAIN waits for writability, and any other
                // code fails.
                int r = QSSSL_send(m_ssl, p + *sent, len - *sent, &n);
                *sent += n;
                if (r == 0) continue;
                if (r != EAGAIN) return fail(QSHTTP_ERR_SYSTEM, r);
                break;
            }
            // MSG_NOSIGNAL makes a closed peer produce EPIPE as an error instead of raising
            // SIGPIPE. A send of 0 bytes is also treated as EPIPE.
            ssize_t n = send(m_socket, p + *sent, len - *sent, MSG_NOSIGNAL);
            if (n > 0) {
                *sent += unsigned(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            return fail(QSHTTP_ERR_SYSTEM, n < 0 ? errno : EPIPE);
        }
        if (*sent >= len) return QSHTTP_COMPLETE;
        time_t elapsed = time(nullptr) - start;
        if (elapsed >= seconds) {
            m_err = QSHTTP_ERR_SYSTEM;
            m_sys_err = ETIMEDOUT;
            return QSHTTP_IN_PROGRESS;
        }
        struct pollfd pfd = {m_socket, POLLOUT, 0};
        int pr = QsIoPoll(&pfd, 1, int(seconds - elapsed) * 1000);
        if (pr < 0 && errno != EINTR) return fail(QSHTTP_ERR_SYSTEM, errno);
    }
}

// Tries to fill the whole buffer. With seconds at 0 or below, only one attempt is made: any bytes
// give COMPLETE, none give IN_PROGRESS with ETIMEDOUT recorded. With positive seconds, partial
// data keeps it waiting until the buffer is full or time runs out, for example 3 of 10 bytes at
// time-out returns IN_PROGRESS with *received 3.
int QSHTTPConnection::timed_recv(void* buf, unsigned len, unsigned* received, int seconds) {
    unsigned local = 0;
    if (!received) received = &local;
    *received = 0;
    if (m_socket < 0) return fail(QSHTTP_ERR_SYSTEM, ENOTCONN);
    if (len == 0) return QSHTTP_COMPLETE;
    char* p = static_cast<char*>(buf);
    time_t start = time(nullptr);
    for (;;) {
        int failure = 0;
        if (m_ssl) {
            unsigned n = 0;
            // EAGAIN from the TLS layer is not a failure; the loop polls and tries again.
            int r = QSSSL_recv(m_ssl, p + *received, len - *received, &n);
            *received += n;
            if (r != 0 && r != EAGAIN) failure = r;
        } else {
            ssize_t n;
            do {
                n = recv(m_socket, p + *received, len - *received, 0);
            } while (n < 0 && errno == EINTR);
            if (n > 0)
                *received += unsigned(n);
            else if (n == 0)
                failure = ECONNRESET;  // the peer closed: never taken for "nothing yet"
            else if (errno != EAGAIN && errno != EWOULDBLOCK)
                failure = errno;
        }
        if (*received >= len) return QSHTTP_COMPLETE;
        if (failure) {
            // What arrived before the failure goes to the caller first.
            if (*received > 0) return QSHTTP_COMPLETE;
            return fail(QSHTTP_ERR_SYSTEM, failure);
        }
        time_t elapsed = time(nullptr) - start;
        if (elapsed >= seconds) {
            if (seconds <= 0 && *received > 0) return QSHTTP_COMPLETE;
            m_err = QSHTTP_ERR_SYSTEM;
            m_sys_err = ETIMEDOUT;
            return QSHTTP_IN_PROGRESS;
        }
        struct pollfd pfd = {m_socket, short(POLLIN | (m_wants_writes ? POLLOUT : 0)), 0};
        int pr = QsIoPoll(&pfd, 1, int(seconds - elapsed) * 1000);
        // Both a poll time-out and EINTR go back round. The elapsed check then decides whether to
        // stop.
        if (pr < 0 && errno != EINTR) return fail(QSHTTP_ERR_SYSTEM, errno);
    }
}
