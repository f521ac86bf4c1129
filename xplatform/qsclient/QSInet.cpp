/*
 * QSInet is a thin front for QSInetImpl: it creates one impl when constructed, deletes it when
 * destroyed, and passes each connection, certificate, cookie and HTTP call straight to it,
 * returning the impl's result unchanged. The four open overloads funnel into a single path. The
 * URL forms check the port, then call the host/port/scheme forms. The IPv4 form builds a
 * sockaddr_in and calls the sockaddr form, and only that form reaches the impl.
 */
#include "xplatform/qsclient/QSInet.h"

#include <arpa/inet.h>
#include <string.h>

#include "xplatform/qsclient/QSInetImpl.h"
#include "xplatform/qsclient/QSUrl.h"

namespace {

// Builds a local IPv4 address from an address already in network byte order; passing 0 gives
// INADDR_ANY.
struct sockaddr_in ipv4Any(uint32_t localIp) {
    struct sockaddr_in sin;
    // Zeroing first leaves sin_port at 0 and clears the padding bytes, which would otherwise hold
    // indeterminate values.
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    // The value is stored without byte-order conversion, so 0x0100007F on a little-endian host
    // means 127.0.0.1.
    sin.sin_addr.s_addr = localIp;
    return sin;
}

}  // namespace

// m_impl is owned by this object and freed only in the destructor; copying is deleted in the
// header so the pointer can never be freed twice.
QSInet::QSInet(const char* userAgent, bool fips) : m_impl(new QSInetImpl(userAgent, fips)) {}

// Delegates with a null user agent, so both constructors build the impl in exactly one place.
QSInet::QSInet(bool fips) : QSInet(nullptr, fips) {}

QSInet::~QSInet() { delete m_impl; }

int QSInet::open(const char* server, int port, int scheme, uint32_t localIp, unsigned long flags, int timeout) {
    // local lives on this frame, so the sockaddr pointer handed down is valid only for the
    // duration of this call.
    struct sockaddr_in local = ipv4Any(localIp);
    return open(server, port, scheme, reinterpret_cast<const struct sockaddr*>(&local), sizeof(local), flags,
                timeout);
}

int QSInet::open(const char* server, int port, int scheme, const struct sockaddr* local, socklen_t localLen,
                 unsigned long flags, int timeout) {
    // Every open overload ends here; a URL-based or IPv4 open differs only in how server, port and
    // local address were worked out.
    return m_impl->open(server, port, scheme, local, localLen, flags, timeout);
}

int QSInet::open(const QSUrl& url, unsigned long flags, uint32_t localIp, int timeout) {
    // An invalid port is refused with QSINET_E_ARGUMENT before any host lookup or connect is
    // attempted.
    if (!url.portValid()) return QSINET_E_ARGUMENT;
    return open(url.getHost(), url.getPort(), url.getScheme(), localIp, flags, timeout);
}

int QSInet::open(const QSUrl& url, const struct sockaddr* local, socklen_t localLen, unsigned long flags,
                 int timeout) {
    // Same port check as the IPv4 URL form, then the explicit local sockaddr and its length are
    // passed through unchanged.
    if (!url.portValid()) return QSINET_E_ARGUMENT;
    return open(url.getHost(), url.getPort(), url.getScheme(), local, localLen, flags, timeout);
}

int QSInet::close() { return m_impl->close(); }
void QSInet::setTimeLimit(long ms) { m_impl->setTimeLimit(ms); }
bool QSInet::isOpen() const { return m_impl->isOpen(); }

int QSInet::setProxy(const char* server, int port, const char* user, const char* password) {
    return m_impl->setProxy(server, port, user, password);
}
int QSInet::setCertHash(const char* hash) { return m_impl->setCertHash(hash); }
int QSInet::setCertVerifyMethod(CertVerifyMethod method) { return m_impl->setCertVerifyMethod(method); }
int QSInet::setCertVerifyFunction(QSCertChainVerifyFunc func, void* context) {
    return m_impl->setCertVerifyFunction(func, context);
}
int QSInet::setLoginCertContext(void* context) { return m_impl->setLoginCertContext(context); }
int QSInet::setUserAgent(const char* userAgent) { return m_impl->setUserAgent(userAgent); }
int QSInet::setRemoteAddr(const struct sockaddr* addr, socklen_t len) { return m_impl->setRemoteAddr(addr, len); }
int QSInet::setTrustFile(const char* pemPath) { return m_impl->setTrustFile(pemPath); }
void* QSInet::getServerCert() const { return m_impl->getServerCert(); }
int QSInet::getSocket() const { return m_impl->getSocket(); }
void QSInet::setBlocking(bool blocking) { m_impl->setBlocking(blocking); }

int QSInet::httpSendRequest(const char* method, const char* object, const char* version, const char* referer,
                            unsigned long flags, const char* acceptTypes, const _QSPair* extraHeaders,
                            const char* body, size_t bodyLen) {
    (void)flags;
    return m_impl->httpSendRequest(method, object, version, referer, acceptTypes, extraHeaders, body, bodyLen);
}
// maxBytes defaults to 0 in the header, which leaves the body limit to the HTTP layer.
int QSInet::httpRecvResponse(QSStr& body, int maxBytes) { return m_impl->httpRecvResponse(body, maxBytes); }
int QSInet::httpRecv(char* buf, int size, int* bytesRead) { return m_impl->httpRecv(buf, size, bytesRead); }
int QSInet::httpGetResponseCode(int* code) { return m_impl->httpGetResponseCode(code); }
int QSInet::httpGetResponseHeader(const char* name, char* buf, size_t size) {
    return m_impl->httpGetResponseHeader(name, buf, size);
}
// count is in-out: it carries the array capacity in and the number of values found out.
int QSInet::httpGetResponseHeaders(const char* name, const char** values, int* count) {
    return m_impl->httpGetResponseHeaders(name, values, count);
}
int QSInet::httpGetContentLength(int& length) { return m_impl->httpGetContentLength(length); }
int QSInet::httpGetContentType(QSStr& type) { return m_impl->httpGetContentType(type); }
int QSInet::httpGetCookie(const char* name, const char* path, QSStr& text, bool attributes) {
    (void)path;
    return m_impl->httpGetCookie(name, text, attributes);
}
int QSInet::httpSetCookie(const char* name, const char* path, const char* value) {
    return m_impl->httpSetCookie(name, path, value);
}
int QSInet::httpSetCookies(const char* cookies, const char* path) { return m_impl->httpSetCookies(cookies, path); }

int QSInet::httpStartUpload(const char* object, const char* version, const char* boundary, int* sock,
                            const char* fileName, const char* referer, unsigned long flags, const char* acceptTypes,
                            const _QSPair* extraHeaders, uint64_t fileLength) {
    (void)flags;
    // The boundary string given here is taken again by httpFinishUpload, and the file bytes in
    // between go through httpContinueUpload.
    return m_impl->httpStartUpload(object, version, boundary, sock, fileName, referer, acceptTypes, extraHeaders,
                                   fileLength);
}
int QSInet::httpContinueUpload(const void* bytes, unsigned len, unsigned* sent) {
    return m_impl->httpContinueUpload(bytes, len, sent);
}
int QSInet::httpFinishUpload(const char* boundary, int* status, int timeout) {
    return m_impl->httpFinishUpload(boundary, status, timeout);
}
