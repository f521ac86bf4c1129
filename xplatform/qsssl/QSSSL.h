// Client-only TLS 1.2 over non-blocking sockets. Every operation answers an
// integer code:
//   0                 success
//   errno values      EINVAL, ENOMEM, EBADF, EAGAIN (try again when the socket is
//                     ready), ECONNRESET (the stream has ended), ETIMEDOUT, or
//                     what poll reported
//   SSL_ERROR_*       TLS failures as SSL_get_error gives them: SSL_ERROR_SSL,
//                     SSL_ERROR_SYSCALL, seldom another; none is an errno value
//                     this layer answers
//   QSSSL_E_*         100001 and up
#pragma once

#include <stddef.h>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

#define QSSSL_E_FAILED 100001
#define QSSSL_E_NOT_SUPPORTED 100002
// Server certificate refused (expected hash differs).
#define QSSSL_E_CERT_REJECTED 100005

// Time limit of a handshake, in seconds.
#define QSSSL_HANDSHAKE_TIMEOUT 60

struct _QSSSLSession;

typedef struct _cert_chain_entry {
    unsigned char* pbData;  // DER bytes of one certificate
    unsigned int iLen;
} CERT_CHAIN_ENTRY;

typedef bool (*cert_chain_verify_func)(struct _QSSSLSession* sess, void* context, CERT_CHAIN_ENTRY* chain,
                                       int count, int* error);
typedef bool (*cert_chain_verify_funcCAPI)(struct _QSSSLSession* sess, void*, void*, int, int*);

// Owned by its caller and zero-filled before use (value-initialise it, or
// memset it); QSSSL_init fills it and QSSSL_free empties it.
typedef struct _QSSSLSession {
    _QSSSLSession() = default;
    // Trusts the certificates in trustFile in addition to the system bundles.
    // The text must stay valid until QSSSL_init has returned.
    explicit _QSSSLSession(const char* trustFile);

    SSL_CTX* ctx;
    char* cipher_list;
    char* ca_file;  // extra trusted roots (PEM), or null
    char* ca_dir;
    char oxa_cert_hash[128];  // expected server-certificate hash: hex MD5 (32) or SHA-256 (64), or empty
    bool ignore_cert_check;   // recorded only: verification is never skipped
    cert_chain_verify_funcCAPI cert_chain_funcCAPI;
    cert_chain_verify_func cert_chain_func;
    void* cert_chain_func_ctx;
    void* pcert_context;  // an SSL object whose certificate and key the handshake presents
    bool bUseFIPSMode;
} QSSSLSession;

typedef struct _qsssl {
    SSL* ssl_obj;
    char hostname[128];
    QSSSLSession* qsssl_sess;
    bool qsssl_FIPSmode;
    int deferred_error;  // a receive failure held back while bytes went to the caller
} QSSSL;

int QSSSL_init(QSSSLSession* sess, bool bFips);
int QSSSL_init_FIPS(QSSSLSession* sess);
int QSSSL_free(QSSSLSession* sess);

int QSSSL_create(QSSSL** out, QSSSLSession* sess, int sock);
int QSSSL_connect(QSSSL* s, const char* hostname);
// The handshake with its own limit (at most QSSSL_HANDSHAKE_TIMEOUT seconds).
int QSSSL_connect_timed(QSSSL* s, const char* hostname, int seconds);
int QSSSL_send(QSSSL* s, const void* bytes, unsigned len, unsigned* sent);
int QSSSL_recv(QSSSL* s, void* buf, unsigned len, unsigned* received);
int QSSSL_shutdown(QSSSL* s);
int QSSSL_shutdown_close(QSSSL* s);
int QSSSL_get_fd(QSSSL* s, int* fd);
int QSSSL_set_fd(QSSSL* s, int fd);
bool QSSSL_has_data_tosend(QSSSL* s);
// True when decrypted bytes wait inside the TLS library (a poll on the socket would not see them).
bool QSSSL_has_data_torecv(QSSSL* s);
// Lets a close without close_notify end the stream (ECONNRESET) instead of failing;
// only for data whose end is the peer's close.
int QSSSL_allow_unexpected_eof(QSSSL* s, bool allow);

int QSSSL_set_cert_hash(QSSSLSession* sess, const char* hash);
int QSSSL_set_ignore_cert_check(QSSSLSession* sess, bool ignore);
// Chain callbacks are not supported: a non-null one is refused (QSSSL_E_NOT_SUPPORTED).
int QSSSL_set_cert_verify_func(QSSSLSession* sess, cert_chain_verify_func func);
int QSSSL_set_cert_verify_funcCAPI(QSSSLSession* sess, cert_chain_verify_funcCAPI func);
int QSSSL_set_cert_verify_context(QSSSLSession* sess, void* context);
int QSSSL_set_login_cert_context(QSSSLSession* sess, void* context);
