// HTTPS client of the gateway client: HTTP/1.0 requests over one TLS
// connection, optionally through a web proxy, with a cookie jar, and a
// multipart file upload sent in pieces.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "xplatform/qsssl/QSSSL.h"

class QSInetImpl;
class QSStr;
class QSUrl;

enum CertVerifyMethod { kCertVerifyInternal = 0, kCertVerifyHash = 1, kCertVerifyExternal = 2 };

typedef CERT_CHAIN_ENTRY QSCertChainEntry;
typedef bool (*QSCertChainVerifyFunc)(void* context, QSCertChainEntry* chain, int count, int* error);

// Results of QSInet.
enum {
    QSINET_E_SUCCESS = 0,
    QSINET_E_TOO_LONG = -2,
    QSINET_E_SSL = -3,
    QSINET_E_RESOLVE = -4,
    QSINET_E_NOT_OPEN = -5,
    QSINET_E_ALREADY_OPEN = -6,
    QSINET_E_CONNECT = -7,
    QSINET_E_REQUEST = -8,
    QSINET_E_BODY = -9,
    QSINET_E_MORE_DATA = -10,
    QSINET_E_NOT_FOUND = -11,
    QSINET_E_ARGUMENT = -12,
    QSINET_E_UNSUPPORTED = -13,
    QSINET_E_PROXY_AUTH = -15
};

// Flags of open.
enum {
    kQSInetFlagIgnoreCertCheck = 2,  // recorded only: the TLS layer always verifies
    kQSInetFlagNoKeepAlive = 4
};

class QSInet {
public:
    // An extra request header; a list ends with a pair whose name is null.
    struct _QSPair {
        const char* name;
        const char* value;
    };

    QSInet(const char* userAgent, bool fips);
    explicit QSInet(bool fips);
    ~QSInet();
    QSInet(const QSInet&) = delete;
    QSInet& operator=(const QSInet&) = delete;

    // localIp: IPv4 address in network byte order (0 for any).
    int open(const char* server, int port, int scheme, uint32_t localIp, unsigned long flags, int timeout);
    int open(const char* server, int port, int scheme, const struct sockaddr* local, socklen_t localLen,
             unsigned long flags, int timeout);
    int open(const QSUrl& url, unsigned long flags, uint32_t localIp, int timeout);
    int open(const QSUrl& url, const struct sockaddr* local, socklen_t localLen, unsigned long flags, int timeout);
    int close();
    bool isOpen() const;

    int setProxy(const char* server, int port, const char* user, const char* password);
    int setCertHash(const char* hash);
    int setCertVerifyMethod(CertVerifyMethod method);
    int setCertVerifyFunction(QSCertChainVerifyFunc func, void* context);
    int setLoginCertContext(void* context);
    int setUserAgent(const char* userAgent);
    int setRemoteAddr(const struct sockaddr* addr, socklen_t len);
    // Extra trusted roots (a PEM file) for every later open, besides the
    // system bundles; null removes them. Only ever set by the program itself.
    int setTrustFile(const char* pemPath);
    void* getServerCert() const;
    int getSocket() const;
    void setBlocking(bool blocking);
    // Every later connect, send and read ends within ms from now, whatever
    // its own limit; 0 (or less): none.
    void setTimeLimit(long ms);

    int httpSendRequest(const char* method, const char* object, const char* version, const char* referer,
                        unsigned long flags, const char* acceptTypes, const _QSPair* extraHeaders, const char* body,
                        size_t bodyLen);
    // A body over maxBytes (0: the HTTP layer's own limit) is refused while
    // it is read, with QSINET_E_TOO_LONG.
    int httpRecvResponse(QSStr& body, int maxBytes = 0);
    int httpRecv(char* buf, int size, int* bytesRead);
    int httpGetResponseCode(int* code);
    int httpGetResponseHeader(const char* name, char* buf, size_t size);
    // count: the array's capacity going in, the number of values found coming out.
    int httpGetResponseHeaders(const char* name, const char** values, int* count);
    int httpGetContentLength(int& length);
    int httpGetContentType(QSStr& type);
    int httpGetCookie(const char* name, const char* path, QSStr& text, bool attributes);
    int httpSetCookie(const char* name, const char* path, const char* value);
    int httpSetCookies(const char* cookies, const char* path);

    int httpStartUpload(const char* object, const char* version, const char* boundary, int* sock,
                        const char* fileName, const char* referer, unsigned long flags, const char* acceptTypes,
                        const _QSPair* extraHeaders, uint64_t fileLength);
    int httpContinueUpload(const void* bytes, unsigned len, unsigned* sent);
    int httpFinishUpload(const char* boundary, int* status, int timeout);

private:
    QSInetImpl* m_impl;
};
