// The gateway client: signs a user in through the gateway's web pages and
// offers the session services (time-outs, keep-alive, sign-out, notices,
// parameter queries, realm check, plain requests, log upload). Synchronous;
// one thread at a time per object.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "xplatform/qsclient/QSInet.h"
#include "xplatform/qsclient/QSUrl.h"
#include "xplatform/qsxp/QSStr.h"

class QSHash;
class QSList;

// Result codes of the gateway client (besides the negative QSInet codes).
enum {
    QSCLIENT_E_SUCCESS = 0,
    QSCLIENT_E_HOST_NOT_FOUND = 1,
    QSCLIENT_E_CONNECTION = 2,
    QSCLIENT_E_NOT_AUTHENTICATED = 3,
    QSCLIENT_E_UNEXPECTED = 4,
    QSCLIENT_E_PARAMETER = 5,
    QSCLIENT_E_OUTOFMEMORY = 6,
    QSCLIENT_E_READ = 7,
    QSCLIENT_E_WRITE = 8,
    QSCLIENT_E_CANCEL = 9,
    QSCLIENT_E_UNSUPPORTED = 10,
    QSCLIENT_E_PROXY_AUTH = 11,
    QSCLIENT_E_REMEDIATE = 12,
    QSCLIENT_E_FEATURE_DISABLED = 13,
    QSCLIENT_E_NO_REALMS = 14,
    QSCLIENT_E_HOSTCHECKER_VERSION = 50,
    QSCLIENT_E_HOSTCHECKER_FAILED = 51,
    QSCLIENT_E_HOSTCHECKER_POLICY = 52,
    QSCLIENT_E_HOSTCHECKER_NOTINSTALLED = 53,
    QSCLIENT_E_CACHECLEANER_VERSION = 60,
    QSCLIENT_E_CACHECLEANER_FAILED = 61,
    QSAUTH_E_NOT_EXIST = 101,
    QSAUTH_E_WELCOME = 102,
    QSAUTH_E_CREDENTIALS = 104,
    QSAUTH_E_PREAUTH = 105,
    QSAUTH_E_SELECT_ROLE = 106,
    QSAUTH_E_ACCESS_DENIED = 107,
    QSAUTH_E_ADDRESS_DENIED = 108,
    QSAUTH_E_BROWSER_DENIED = 109,
    QSAUTH_E_AUTH_SERVER = 110,
    QSAUTH_E_MAX_USER_EXCEEDED = 111,
    QSAUTH_E_ADDRESS_BLOCKED = 112,
    QSAUTH_E_SSL = 113,
    QSAUTH_E_SSL_V3_REQUIRED = 114,
    QSAUTH_E_SSL_STRONG_REQUIRED = 115,
    QSAUTH_E_ADMIN_DISABLED = 116,
    QSAUTH_E_SHORT_PASSWORD = 117,
    QSAUTH_E_CHANGED_PASSWORD = 118,
    QSAUTH_E_ACCOUNT_DISABLED = 119,
    QSAUTH_E_ACCOUNT_EXPIRED = 120,
    QSAUTH_E_AUTH_DENIED = 121,
    QSAUTH_E_MAX_SESSIONS_EXCEEDED = 122,
    QSAUTH_E_CERT_REQUIRED = 123,
    QSAUTH_E_HOSTNAME = 124,
    QSAUTH_E_NO_ROLE = 125,
    QSAUTH_E_TOO_MANY = 126,
    QSAUTH_E_CLIENT_CERT = 127,
    QSAUTH_E_NEW_PIN = 128,
    QSAUTH_E_NEXT_TOKEN = 129,
    QSAUTH_E_CCFAIL = 130,
    QSAUTH_E_CONTINUE = 131
};

enum AuthRequirements { kAuthReqNone = 0, kAuthReqHostChecker = 1, kAuthReqCacheCleaner = 2 };
enum TimeoutReminder { REM_NO_TIMEOUT = 0, REM_IDLE_TIMEOUT = 1, REM_MAX_TIMEOUT = 2 };
enum AccessMethod { AM_TOVK = 0, AM_ZR = 1 };
enum SessionStatus { SESSION_START = 0, SESSION_STOP = 1 };

inline constexpr char kQSClientMultipartBoundary[] = "0xKhTmLbOuNdArY";

class QSClient {
public:
    enum {
        kStateError = -1,
        kStateSignin = 0,
        kStateWelcome = 1,
        kStatePreAuth = 2,
        kStatePreAuthQuery = 3,
        kStatePreHostChecker = 4,
        kStatePreCacheCleaner = 5,
        kStateLogin = 6,
        kStateMoreCred = 7,
        kStateContinue = 8,
        kStateContinueConfirm = 9,
        kStateSelectRole = 10,
        kStateSelectRoleConfirm = 11,
        kStatePostAuth = 12,
        kStatePostAuthQuery = 13,
        kStatePostHostChecker = 14,
        kStatePostCacheCleaner = 15,
        kStateRemediate = 16,
        kStateRemediateConfirm = 17,
        kStateAuthenticated = 18,
        kStateNextToken = 19,
        kStateNewPin = 20
    };
    // Requests one sign-in may make; a gateway that sends the client round
    // in circles ends the sign-in instead of holding it for ever.
    enum { kMaxAuthExchanges = 40 };
    // onProxyAuth is asked at most this often per open.
    enum { kMaxProxyAuthRounds = 8 };

    QSClient();
    QSClient(const char* url, const struct sockaddr* localAddr, socklen_t localLen);
    // localIp in network byte order.
    QSClient(const char* url, uint32_t localIp, bool fips);
    virtual ~QSClient();
    QSClient(const QSClient&) = delete;
    QSClient& operator=(const QSClient&) = delete;

    // Hooks, in this order.
    virtual int queryAppLaunchParams(const char* appId, const char* launchUrl, const char* host, QSHash** params);
    virtual int InitiateSecureConnection();
    virtual bool onVerifyCert(QSCertChainEntry* chain, int count, int& error);
    virtual bool onSelectRealm(QSList* realms, QSStr& user, QSStr& password, QSStr& realm, int& error);
    virtual bool onPreAuth(AuthRequirements reqs, QSStr& cookie, QSStr& data, int& error);
    virtual bool onSelectRole(QSList* roles, QSStr& answer, int& error);
    virtual bool onContinue(const QSStr& formData, int& error);
    virtual bool onPostAuth(AuthRequirements reqs, QSStr& cookie, QSStr& data, int& error);
    virtual bool onRemediate(const QSStr& page, int& error);
    virtual bool onProxyAuth(QSStr& host, QSStr& port, QSStr& user, QSStr& password, int& error);
    virtual bool onGetNextToken(QSStr& answer, int& error);
    virtual bool onGetNewPin(QSStr& answer, int& error);
    virtual int httpSetpersistantCookie(const char* url, const char* cookies);

    // Settings.
    const QSUrl& setUrl(const char* url);
    const QSUrl& getUrl() const { return m_signinUrl; }
    void setUser(const char* user) { m_user = user; }
    void setPassword(const char* password) { m_password = password; }
    void setRealm(const char* realm) { m_realm = realm; }
    void setCertContext(void* context) { m_pcertContext = context; }
    void setTimeout(unsigned int seconds) { m_timeout = seconds; }
    unsigned int getTimeout() const { return m_timeout; }
    void setLocalAddr(uint32_t ip);
    void setLocalAddr(const struct sockaddr* addr, socklen_t len);
    uint32_t getLocalAddr() const;
    const struct sockaddr_storage& getLocalSockAddr() const { return m_localAddr; }
    int setRemoteAddr(const struct sockaddr* addr, socklen_t len);
    void setCertVerifyMethod(CertVerifyMethod method);
    void setCertHash(const char* hash) { m_certHash = hash; }
    void setProxy(const char* host, int port, const char* user, const char* password);
    const char* getProxyHost() const { return m_proxyHost.c_str(); }
    const char* getProxyPort() const { return m_proxyPort.c_str(); }
    const char* getProxyUser() const { return m_proxyUser.c_str(); }
    const char* getProxyPassword() const { return m_proxyPassword.c_str(); }
    void setUserAgent(const char* userAgent) { m_inet.setUserAgent(userAgent); }
    // Extra trusted roots (a PEM file) for the gateway's certificate.
    void setTrustFile(const char* pemPath) { m_inet.setTrustFile(pemPath); }
    void setCookies(const char* cookies) { m_cookies = cookies; }
    const char* getCookies() const { return m_cookies.c_str(); }
    // True when the gateway has given this client a session, also one whose
    // sign-in did not complete.
    bool madeSession() const;
    const QSStr& getRecvBuf() const { return m_recvBuf; }
    void setTerminateState(bool terminate) { m_terminateState = terminate; }
    int getAuthState() const { return m_authState; }
    static const char* getErrorString(int code);

    // Sign-in.
    int authenticate(const char* user, const char* password, const char* realm, void* certContext, bool postAuth);
    int queryRealms(QSList** realms);

    // Session services.
    int prepareInetAndOpen(bool cookiesRequired);
    bool getMaxSessionTimeout(int& seconds);
    bool getReminderTime(TimeoutReminder& reminder, int& seconds);
    // The warning due at now (seconds) for the six session timers.
    static void computeReminder(const int timers[6], long long now, TimeoutReminder& reminder, int& seconds);
    bool refreshOXASession();
    bool logoutOXASession(char* buf, int size);
    bool sendSessionStatus(AccessMethod method, SessionStatus status);
    int getResponse(const char* path, QSStr& body);
    // A response body over maxResponseBytes (0: the HTTP layer's own limit)
    // is refused while it is read: QSCLIENT_E_READ. With maxMs, the request
    // (a connect it needs, its send and each read) ends within about that
    // many milliseconds; one cut short closes the connection.
    int getPostResponse(const char* path, const QSStr& body, QSStr& response, int maxResponseBytes = 0,
                        long maxMs = 0);
    int queryParameters(const char* appName, QSHash** params);
    int checkRealm(const char* signinUrl, int* count);
    // The gateway's limit as it sends it: a number of MiB.
    bool getMaxLogUploadSize(unsigned int* size);
    bool startLogUpload(uint64_t contentLength, const char* componentName, const char* errorDescription,
                        const char* fileName, bool blocking, int* sock);
    int continueLogUpload(const void* bytes, unsigned len, unsigned* sent);
    bool finishLogUpload(int* status, char** body, int timeout);
    void cancelLogUpload();
    // Streams `size` bytes of `fd` into an upload that startLogUpload began and
    // finishes it; false when reading, sending or the gateway's answer failed.
    bool sendLogUploadBody(int fd, uint64_t size);
    // The upload's cookie text: the QSID cookie (whole name) of a cookie string.
    static bool uploadCookie(const char* cookies, char* out, size_t size);

    static QSStr escapeContent(const char* text);
    static int replaceString(const char* oldText, const char* newText, QSStr& text);

    // Parsing helpers of the sign-in.
    // The value of the query or form parameter name (matched as a whole name:
    // at the start, or after '?' or '&'), up to the next '&', CR or LF, or
    // with toEnd up to the end of the text.
    static bool parseParam(const char* text, const char* name, QSStr& value, bool toEnd = false);
    static int resolveAuthError(const char* word);
    static int parseAuthError(const char* redirect);
    static bool parseDataFromStarterApplet(const char* page, const char* name, char* value, size_t size);
    static bool findHTMLInputValue(int start, int end, const QSStr& page, QSStr& value);
    // A URL for the log: every query value except a few harmless ones is "****".
    static QSStr redactUrl(const char* url);

protected:
    int getNextAuthResponse();
    int parseRealms(int& errorCode);
    bool hasCookie(const char* name);
    bool hasSessionCookie();

    bool authStateSignin(int& nextState, int& errorCode);
    bool authStateWelcome(int& nextState, int& errorCode);
    bool authStatePreAuth(int& nextState, int& errorCode);
    bool authStatePreHostChecker(int& nextState, int& errorCode);
    bool authStatePreCacheCleaner(int& nextState, int& errorCode);
    bool authStateLogin(int& nextState, int& errorCode);
    bool authStateMoreCred(int& nextState, int& errorCode);
    bool authStateContinue(int& nextState, int& errorCode);
    bool authStateContinueConfirm(int& nextState, int& errorCode);
    bool authStateSelectRole(int& nextState, int& errorCode);
    bool authStateSelectRoleConfirm(int& nextState, int& errorCode);
    bool authStatePostAuth(int& nextState, int& errorCode);
    bool authStatePostHostChecker(int& nextState, int& errorCode);
    bool authStatePostCacheCleaner(int& nextState, int& errorCode);
    bool authStateRemediate(int& nextState, int& errorCode);
    bool authStateRemediateConfirm(int& nextState, int& errorCode);
    bool authStateNextToken(int& nextState, int& errorCode);
    bool authStateNewPin(int& nextState, int& errorCode);
    struct ChallengePage;
    static const ChallengePage s_nextTokenPage, s_newPinPage;
    bool answerChallengePage(const ChallengePage& page, int& nextState, int& errorCode, int& result);

    // Runs one state's handler; false when the state has none.
    bool runHandler(int state, int& nextState, int& errorCode, bool& result);
    void postAuthContinuation();
    bool fetchSessionTimers(int timers[6]);
    void clearRealms();

    QSUrl m_signinUrl;
    QSStr m_user;
    QSStr m_password;
    QSStr m_realm;
    QSStr m_certHash;
    QSList* m_realms;
    bool m_realmQuery;
    void* m_pcertContext;
    QSInet m_inet;
    bool m_terminateState;
    int m_authState;
    int m_responseCode;
    bool m_credsPosted;
    bool m_preAuthComplete;
    bool m_postAuthComplete;
    bool m_postAuthOnly;
    QSStr m_curAuthUrl;
    QSStr m_sendBuf;
    QSStr m_recvBuf;
    QSStr m_redirBuf;
    QSStr m_cookies;
    QSStr m_authID;
    QSStr m_realmID;
    QSStr m_welcomeUrl;
    QSUrl m_loginUrl;
    QSHash* m_params;
    unsigned int m_timeout;
    unsigned long m_ip_address;
    QSStr m_proxyHost;
    QSStr m_proxyUser;
    QSStr m_proxyPort;
    QSStr m_proxyPassword;
    struct sockaddr_storage m_localAddr;
    CertVerifyMethod m_certMethod;
    int m_exchanges;  // requests of the running sign-in

private:
    void init();
    int postRequest(const char* path, const QSStr& body, QSStr& response, int maxResponseBytes);
    static bool _onVerifyCert(void* context, QSCertChainEntry* chain, int count, int* error);
};
