// The implementation behind QSInet: TLS session record, connection, current
// request, proxy record and cookie jar.
#pragma once

#include <stdint.h>
#include <sys/socket.h>

#include "xplatform/qsclient/QSInet.h"
#include "xplatform/qsxp/QSStr.h"

class QSHash;
class QSHTTPConnection;
class QSHTTPRequester;
class QSProxyInfo;
struct _QSSSLSession;

class QSInetImpl {
public:
    // One jar entry, filled by storeCookie from Set-Cookie headers or from the httpSetCookie
    // calls.
    class QSCookie {
    public:
        QSStr m_name;
        QSStr m_value;
        // Matched as a case-insensitive prefix of the request target; empty matches every target.
        QSStr m_path;
        // Kept as text and echoed by cookieString; empty when no expires attribute was given.
        QSStr m_expires;
        // A secure cookie is sent only when the session was opened with kSchemeHttps.
        bool m_secure = false;
    };

    QSInetImpl(const char* userAgent, bool fips);
    ~QSInetImpl();
    QSInetImpl(const QSInetImpl&) = delete;
    QSInetImpl& operator=(const QSInetImpl&) = delete;

    int open(const char* server, int port, int scheme, const struct sockaddr* local, socklen_t localLen,
             unsigned long flags, int timeout);
    int close();
    // True from a successful open until close, the destructor or a failed open.
    bool isOpen() const { return m_conn != nullptr; }

    int setProxy(const char* server, int port, const char* user, const char* password);
    int setCertHash(const char* hash);
    int setCertVerifyMethod(CertVerifyMethod method);
    int setCertVerifyFunction(QSCertChainVerifyFunc func, void* context);
    int setLoginCertContext(void* context);
    int setUserAgent(const char* userAgent);
    int setRemoteAddr(const struct sockaddr* addr, socklen_t len);
    int setTrustFile(const char* pemPath);
    void* getServerCert() const { return m_serverCert; }
    int getSocket() const;
    void setBlocking(bool blocking);

    int httpSendRequest(const char* method, const char* object, const char* version, const char* referer,
                        const char* acceptTypes, const QSInet::_QSPair* extraHeaders, const char* body,
                        size_t bodyLen);
    int httpRecvResponse(QSStr& body, int maxBytes);
    int httpRecv(char* buf, int size, int* bytesRead);
    int httpGetResponseCode(int* code);
    int httpGetResponseHeader(const char* name, char* buf, size_t size);
    int httpGetResponseHeaders(const char* name, const char** values, int* count);
    int httpGetContentLength(int& length);
    int httpGetContentType(QSStr& type);
    int httpGetCookie(const char* name, QSStr& text, bool attributes);
    int httpSetCookie(const char* name, const char* path, const char* value);
    int httpSetCookies(const char* cookies, const char* path);

    int httpStartUpload(const char* object, const char* version, const char* boundary, int* sock,
                        const char* fileName, const char* referer, const char* acceptTypes,
                        const QSInet::_QSPair* extraHeaders, uint64_t fileLength);
    int httpContinueUpload(const void* bytes, unsigned len, unsigned* sent);
    int httpFinishUpload(const char* boundary, int* status, int timeout);

    // The jar as a cookie string.
    void cookieString(QSStr& out, bool attributes) const;


    // Owned here; freed after the connection by dropConnection.
    _QSSSLSession* m_ssl;
    // Non-null exactly while a connection is open; most http calls return QSINET_E_NOT_OPEN
    // without it.
    QSHTTPConnection* m_conn;
    // The current request; newRequest replaces it, and every response query reads it.
    QSHTTPRequester* m_request;
    // Owned; set by setProxy and handed to each connection open creates.
    QSProxyInfo* m_proxy;
    QSStr m_server;
    // Expected server certificate hash, handed to the TLS record at open when not empty.
    QSStr m_certHash;
    int m_port;
    int m_protocol;
    QSStr m_userAgent;
    // Maps cookie names to owned QSCookie values; close and the destructor empty it.
    QSHash* m_cookies;
    void* m_loginCertContext;
    // Flags given to open; newRequest reads kQSInetFlagNoKeepAlive from them.
    unsigned long m_connFlags;
    bool m_bFIPSMode;
    void* m_serverCert;
    CertVerifyMethod m_certMethod;
    // A zeroed or all-zero IP means none; when set it replaces DNS for the server or, in setProxy,
    // for the proxy.
    struct sockaddr_storage m_remoteAddr;
    int64_t m_deadlineMs = 0;  // CLOCK_MONOTONIC, in ms; 0: none
    // Public setter for m_deadlineMs; see setTimeLimit in the implementation.
    void setTimeLimit(long ms);

private:
    // A wait's limit in seconds: usual, or less when the deadline is nearer
    // (rounded up: a wait ends within a second after it); 0 once it is past.
    int waitSeconds(int usual) const;
    bool resolve(const char* name, int port, const char* what, struct sockaddr_storage& out, socklen_t& len);
    int newRequest(const char* method, const char* object, const char* referer, const char* acceptTypes,
                   const QSInet::_QSPair* extraHeaders, long long contentLength);
    void takeCookies();
    void storeCookie(const char* name, const char* value, const char* path, const char* expires, bool secure);
    void dropConnection();

    // Path of a PEM trust file for the TLS record; empty passes none.
    QSStr m_trustFile;
    bool m_uploadPending;  // an upload's head is still being sent
};
