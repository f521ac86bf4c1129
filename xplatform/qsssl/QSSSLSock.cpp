/*
 * Client-only TLS 1.2 over non-blocking sockets, built on OpenSSL. QSSSL_init fills a caller-owned
 * session with an SSL_CTX whose trust store comes from a process-wide cache of the system CA
 * bundles (plus an optional extra file). QSSSL_create wraps a socket in a handle whose BIO sends
 * with MSG_NOSIGNAL; QSSSL_connect_timed then sets name or IP verification and an optional client
 * certificate, drives the handshake with poll, and checks the pinned certificate hash. QSSSL_send
 * and QSSSL_recv loop over SSL_write and SSL_read and map their outcomes to the integer codes in
 * the header. Calls go init, create, connect, send/recv, shutdown, and finally free on the
 * session.
 */
#include "xplatform/qsssl/QSSSL.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "xplatform/qsxp/QSLog.h"
#include "xplatform/qsxp/QsIoDispatcher.h"

#define EV "qsssl"

static char s_cipher_list[] =
    "HIGH:MEDIUM:!aNULL:!MD5:!DES:!eNULL:!SRP:!PSK:!CAMELLIA:!SEED:!IDEA:!RC2:!SSLv2:!FZA:!aGOST:!kGHOST:"
    "!GOST94:!GOST89MAC";

static const char* const s_ca_bundles[] = {
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/certs/ca-certificates.crt",
};

// ---------------------------------------------------------------------------
// The trusted roots, read and decoded once per process: reading the system
// bundle costs tens of milliseconds, and every sign-in and channel makes a
// context. Each context still gets certificate objects of its own (built
// from the kept DER bytes): OpenSSL fills cached fields of a certificate
// lazily during verification, which is not safe across threads. A changed
// file (size, time or inode) is read again.

namespace {

// The key part for one file: path, inode, size and modification time. A file that cannot be
// stat'ed gives "path|-;", so one that appears or disappears also changes the key.
std::string fileStamp(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return std::string(path) + "|-;";
    char b[128];
    snprintf(b, sizeof(b), "|%llu:%llu:%lld.%09ld;", (unsigned long long)st.st_ino, (unsigned long long)st.st_size,
             (long long)st.st_mtim.tv_sec, (long)st.st_mtim.tv_nsec);
    return path + std::string(b);
}

// Guards s_roots and s_rootsKey together.
std::mutex s_rootsLock;
std::vector<std::string> s_roots;  // DER of every trusted certificate, trust settings included
// The concatenated file stamps that s_roots were last read from.
std::string s_rootsKey;

void log_error_queue();

// Appends the DER form of every certificate in a PEM file; false when the
// file cannot be read or holds none.
bool read_roots(const char* path, std::vector<std::string>& out) {
    BIO* b = BIO_new_file(path, "r");
    if (!b) return false;
    // The PEM reader also collects CRLs and keys; entries without a certificate are skipped below.
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    if (!infos) return false;
    size_t before = out.size();
    for (int i = 0; i < sk_X509_INFO_num(infos); i++) {
        X509* x = sk_X509_INFO_value(infos, i)->x509;
        if (!x) continue;
        unsigned char* der = nullptr;
        // The AUX form keeps any trust settings of a trusted-certificate PEM block, so they
        // survive the round trip through DER in trust_store.
        int n = i2d_X509_AUX(x, &der);  // with its trust settings
        if (n > 0) out.emplace_back(reinterpret_cast<char*>(der), size_t(n));
        OPENSSL_free(der);
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    return out.size() > before;
}

// A new store of the system bundles plus extra (may be null); null when
// extra cannot be read.
X509_STORE* trust_store(const char* extra) {
    // The key is built before the lock is taken; only the cache itself is read or changed under
    // it.
    std::string key;
    for (const char* bundle : s_ca_bundles) key += fileStamp(bundle);
    if (extra) key += "+" + fileStamp(extra);
    std::lock_guard<std::mutex> lock(s_rootsLock);
    // An empty cache is read again on every call, which covers the first call and bundles that
    // held no certificate.
    if (key != s_rootsKey || s_roots.empty()) {
        std::vector<std::string> roots;
        for (const char* bundle : s_ca_bundles) {
            // A missing or unreadable system bundle only warns: the other listed path may still
            // supply roots.
            if (!read_roots(bundle, roots)) {
                QSLOG(EV, kQSLogWarn, "ssl_init : Failed to load CA certificates");
                ERR_clear_error();
            }
        }
        if (extra && !read_roots(extra, roots)) {
            QSLOG(EV, kQSLogError, "ssl_init : Failed to load CA certificates from %s", extra);
            log_error_queue();
            // Returning before the swap leaves the previous cache and its key untouched.
            return nullptr;
        }
        s_roots.swap(roots);
        s_rootsKey = key;
    }
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    for (const std::string& der : s_roots) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        // Each call decodes fresh X509 objects from the kept DER bytes, so no certificate object
        // is shared between contexts.
        X509* x = d2i_X509_AUX(nullptr, &p, long(der.size()));
        if (x) X509_STORE_add_cert(store, x);  // a duplicate is refused harmlessly
        // Only this reference is dropped; the store keeps its own reference to each certificate it
        // accepted.
        X509_free(x);
    }
    // Clears errors left by refused duplicates so they are not reported by a later call.
    ERR_clear_error();
    return store;
}

}  // namespace

_QSSSLSession::_QSSSLSession(const char* trustFile) {
    // Zero-fills every field, then points ca_file at the caller's text without copying it.
    memset(static_cast<void*>(this), 0, sizeof(*this));
    ca_file = const_cast<char*>(trustFile);
}

// ---------------------------------------------------------------------------
// Socket BIO whose writes never raise SIGPIPE: a peer that has gone away must
// end a send with an error, never the process.

namespace {

struct SockData {
    int fd;
    bool eof;
};

// ENOTCONN counts as a retry so that a socket whose non-blocking connect is still pending reads as
// "not yet" rather than as a failure.
int sock_should_retry(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == EINPROGRESS || err == EALREADY ||
           err == ENOTCONN;
}

int sock_write_ex(BIO* b, const char* data, size_t len, size_t* written) {
    SockData* d = static_cast<SockData*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    *written = 0;
    if (!d) return 0;
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE.
    ssize_t n = send(d->fd, data, len, MSG_NOSIGNAL);
    if (n > 0) {
        *written = size_t(n);
        return 1;
    }
    // With the retry flag, SSL_write reports SSL_ERROR_WANT_WRITE; without it, SSL_ERROR_SYSCALL
    // with errno left as send set it.
    if (n < 0 && sock_should_retry(errno)) BIO_set_retry_write(b);
    return 0;
}

int sock_read_ex(BIO* b, char* buf, size_t len, size_t* readbytes) {
    SockData* d = static_cast<SockData*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    *readbytes = 0;
    if (!d) return 0;
    ssize_t n = recv(d->fd, buf, len, 0);
    if (n > 0) {
        *readbytes = size_t(n);
        return 1;
    }
    // A zero return for a non-empty buffer is the peer's orderly close; it is recorded so
    // BIO_CTRL_EOF can answer it.
    if (n == 0) {
        if (len > 0) d->eof = true;
    } else if (sock_should_retry(errno)) {
        BIO_set_retry_read(b);
    }
    return 0;
}

long sock_ctrl(BIO* b, int cmd, long num, void* ptr) {
    SockData* d = static_cast<SockData*>(BIO_get_data(b));
    switch (cmd) {
    // Reached through BIO_set_fd: num is the close flag, and eof is reset because this is a new
    // descriptor.
    case BIO_C_SET_FD:
        if (!d || !ptr) return 0;
        d->fd = *static_cast<int*>(ptr);
        d->eof = false;
        BIO_set_shutdown(b, int(num));
        BIO_set_init(b, 1);
        return 1;
    case BIO_C_GET_FD:
        // -1 when no descriptor has been set; SSL_get_fd passes that on.
        if (!d || !BIO_get_init(b)) return -1;
        if (ptr) *static_cast<int*>(ptr) = d->fd;
        return d->fd;
    case BIO_CTRL_GET_CLOSE:
        return BIO_get_shutdown(b);
    case BIO_CTRL_SET_CLOSE:
        BIO_set_shutdown(b, int(num));
        return 1;
    case BIO_CTRL_EOF:
        return d && d->eof ? 1 : 0;
    case BIO_CTRL_DUP:
    // Nothing is buffered in this BIO, so a flush has nothing to do and succeeds.
    case BIO_CTRL_FLUSH:
        return 1;
    default:
        return 0;
    }
}

int sock_create(BIO* b) {
    // calloc zeroes eof; fd stays -1 and the BIO stays uninitialised until BIO_C_SET_FD.
    SockData* d = static_cast<SockData*>(calloc(1, sizeof(SockData)));
    if (!d) return 0;
    d->fd = -1;
    BIO_set_data(b, d);
    BIO_set_shutdown(b, BIO_NOCLOSE);
    return 1;
}

int sock_destroy(BIO* b) {
    SockData* d = static_cast<SockData*>(BIO_get_data(b));
    // The descriptor is closed only when the BIO was given one with the close flag; new_socket_bio
    // always passes BIO_NOCLOSE, so the socket stays with its owner.
    if (d && BIO_get_init(b) && BIO_get_shutdown(b) && d->fd >= 0) close(d->fd);
    free(d);
    BIO_set_data(b, nullptr);
    BIO_set_init(b, 0);
    return 1;
}

const BIO_METHOD* nosigpipe_socket_method() {
    // Built once, on the first call; if any setter fails, the null result is kept and every later
    // new_socket_bio fails.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "qsssl socket");
        if (m && BIO_meth_set_write_ex(m, sock_write_ex) && BIO_meth_set_read_ex(m, sock_read_ex) &&
            BIO_meth_set_ctrl(m, sock_ctrl) && BIO_meth_set_create(m, sock_create) &&
            BIO_meth_set_destroy(m, sock_destroy))
            return m;
        BIO_meth_free(m);
        return static_cast<BIO_METHOD*>(nullptr);
    }();
    return method;
}

BIO* new_socket_bio(int fd) {
    const BIO_METHOD* m = nosigpipe_socket_method();
    if (!m) return nullptr;
    BIO* b = BIO_new(m);
    if (!b) return nullptr;
    BIO_set_fd(b, fd, BIO_NOCLOSE);
    return b;
}

void log_error_queue() {
    unsigned long e;
    char text[256];
    // Drains the whole error queue, one log line per entry, leaving it empty.
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, text, sizeof(text));
        QSLOG(EV, kQSLogError, "ERR_get_error = %d: %s", int(e), text);
    }
}

// OpenSSL 3 seeds itself from the kernel; a generator that cannot produce
// bytes is an error, never something to work around.
bool random_source_ok() {
    unsigned char probe[16];
    // Both a seeded generator and a real 16-byte draw are required; the probe bytes are wiped
    // afterwards.
    if (RAND_status() != 1 || RAND_bytes(probe, sizeof(probe)) != 1) {
        ERR_clear_error();
        return false;
    }
    OPENSSL_cleanse(probe, sizeof(probe));
    return true;
}

void log_cert_info(X509_STORE_CTX* store) {
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    if (!cert) {
        QSLOG(EV, kQSLogError, "verify_server_cert_callback : No current Certificate is returned for this context");
        return;
    }
    X509_NAME* subject = X509_get_subject_name(cert);
    if (!subject) {
        QSLOG(EV, kQSLogError, "log_cert_info : Certificate Verification : X509 Context subject name is NULL");
        return;
    }
    BIO* mem = BIO_new(BIO_s_mem());
    if (!mem) {
        QSLOG(EV, kQSLogError, "log_cert_info : Certificate Verification : BIO creation failed");
        return;
    }
    X509_NAME_print_ex(mem, subject, 0, XN_FLAG_ONELINE);
    char* text = nullptr;
    long len = BIO_get_mem_data(mem, &text);
    if (len > 0 && text)
        QSLOG(EV, kQSLogInfo, "log_cert_info : Subject : %.*s", int(len), text);
    else
        QSLOG(EV, kQSLogError, "log_cert_info : Subject is invalid. Name Length : %ld", len);
    BIO_free(mem);
}

// Called by OpenSSL for each certificate in the chain; it only logs and returns ok unchanged, so
// OpenSSL's verdict stands.
int verify_server_cert_callback(int ok, X509_STORE_CTX* store) {
    if (!store) {
        QSLOG(EV, kQSLogError, "verify_server_cert_callback : x509 store context is NULL");
        return ok;
    }
    int err = X509_STORE_CTX_get_error(store);
    if (err == X509_V_OK) {
        QSLOG(EV, kQSLogInfo, "verify_server_cert_callback : Certificate verification - Successful");
    } else {
        QSLOG(EV, kQSLogError,
              "verify_server_cert_callback : Certificate Verification Failed : error:%s depth:%d errorno:%d",
              X509_verify_cert_error_string(err), X509_STORE_CTX_get_error_depth(store), err);
        log_cert_info(store);
    }
    return ok;
}

bool is_ip_literal(const char* host) {
    // The buffer is sized for an IPv6 address, which also fits an IPv4 one.
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The expected hash is the hex MD5 (32 characters) or SHA-256 (64) of the
// server certificate's DER form; anything else matches no certificate.
bool cert_matches_hash(X509* cert, const char* expectedHex) {
    size_t hexLen = strlen(expectedHex);
    // Only the length chooses the digest: 32 hex characters select MD5 and 64 select SHA-256.
    const EVP_MD* md = hexLen == 32 ? EVP_md5() : hexLen == 64 ? EVP_sha256() : nullptr;
    if (!md || !cert) return false;
    unsigned char expected[32];
    // Each pair of characters becomes one byte, for example "aB" gives 0xAB; any non-hex character
    // fails the match.
    for (size_t i = 0; i < hexLen / 2; i++) {
        int hi = hex_value(expectedHex[2 * i]), lo = hex_value(expectedHex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        expected[i] = (unsigned char)(hi << 4 | lo);
    }
    unsigned char actual[EVP_MAX_MD_SIZE];
    unsigned int actualLen = 0;
    if (X509_digest(cert, md, actual, &actualLen) != 1 || actualLen != hexLen / 2) {
        ERR_clear_error();
        return false;
    }
    // A constant-time comparison, so timing does not reveal how many leading bytes matched.
    return CRYPTO_memcmp(actual, expected, actualLen) == 0;
}

// A usable handle has both a session and an SSL object.
bool valid_handle(QSSSL* s) { return s && s->qsssl_sess && s->ssl_obj; }

}  // namespace

// ---------------------------------------------------------------------------

int QSSSL_init(QSSSLSession* sess, bool bFips) {
    (void)bFips;
    if (!sess) {
        QSLOG(EV, kQSLogError, "QSSSL_init() session is null");
        return EINVAL;
    }
    // A repeated init frees the earlier context first; handles already made from it keep their own
    // reference to it.
    if (sess->ctx) {
        SSL_CTX_free(sess->ctx);
        sess->ctx = nullptr;
    }
    if (!random_source_ok()) {
        QSLOG(EV, kQSLogError, "QSSSL_init() random source failed");
        return QSSSL_E_FAILED;
    }
    // Clears old errors so that log_error_queue reports only this call's failures.
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        log_error_queue();
        return ENOMEM;
    }
    // Minimum and maximum are both TLS 1.2, so no other version is ever negotiated.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1) {
        log_error_queue();
        SSL_CTX_free(ctx);
        return QSSSL_E_FAILED;
    }
    SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3);
    if (SSL_CTX_set_cipher_list(ctx, s_cipher_list) != 1) {
        QSLOG(EV, kQSLogError, "QSSSL_init() cipher list refused");
        log_error_queue();
        SSL_CTX_free(ctx);
        return QSSSL_E_FAILED;
    }
    // Points at the static list: the session does not own it and nothing frees it.
    sess->cipher_list = s_cipher_list;
    // A null ca_file means system bundles only; an extra file that cannot be read fails init.
    X509_STORE* store = trust_store(sess->ca_file);
    if (!store) {
        SSL_CTX_free(ctx);
        return QSSSL_E_FAILED;
    }
    SSL_CTX_set_cert_store(ctx, store);  // the context owns it
    // SSL_VERIFY_PEER makes the handshake fail when the server chain does not verify against the
    // store; the callback only logs each result.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verify_server_cert_callback);
    // Partial writes let SSL_write report part of a buffer as written; the moving-buffer mode
    // allows a retry from a different address, as QSSSL_send does when it advances through its
    // data.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    sess->ctx = ctx;
    return 0;
}

int QSSSL_init_FIPS(QSSSLSession* sess) {
    (void)sess;
    // Always refused, whatever the session holds.
    return QSSSL_E_NOT_SUPPORTED;
}

int QSSSL_free(QSSSLSession* sess) {
    if (!sess) return EINVAL;
    // Only the context is released; QSSSL handles made from the session are not touched and must
    // be shut down separately. pcert_context is forgotten, not freed.
    if (sess->ctx) SSL_CTX_free(sess->ctx);
    sess->ctx = nullptr;
    sess->pcert_context = nullptr;
    ERR_clear_error();
    return 0;
}

int QSSSL_create(QSSSL** out, QSSSLSession* sess, int sock) {
    if (!sess) {
        QSLOG(EV, kQSLogError, "QSSSL_create() session is null");
        return EINVAL;
    }
    // *out is cleared only after these checks pass, so on EINVAL it is left as it was.
    if (!out || sock < 0) return EINVAL;
    *out = nullptr;
    // ENOMEM also stands for a session on which QSSSL_init has not succeeded.
    if (!sess->ctx) {
        QSLOG(EV, kQSLogError, "Failed to create SSL");
        return ENOMEM;
    }
    // calloc leaves deferred_error at 0 and hostname empty.
    QSSSL* s = static_cast<QSSSL*>(calloc(1, sizeof(QSSSL)));
    if (!s) return ENOMEM;
    ERR_clear_error();
    s->ssl_obj = SSL_new(sess->ctx);
    BIO* bio = s->ssl_obj ? new_socket_bio(sock) : nullptr;
    if (!bio) {
        QSLOG(EV, kQSLogError, "Failed to create SSL");
        log_error_queue();
        if (s->ssl_obj) SSL_free(s->ssl_obj);
        free(s);
        return ENOMEM;
    }
    // One BIO serves both directions, and the SSL object now owns it.
    SSL_set_bio(s->ssl_obj, bio, bio);
    SSL_set_mode(s->ssl_obj, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    s->qsssl_sess = sess;
    *out = s;
    return 0;
}

int QSSSL_connect(QSSSL* s, const char* hostname) { return QSSSL_connect_timed(s, hostname, QSSSL_HANDSHAKE_TIMEOUT); }

int QSSSL_connect_timed(QSSSL* s, const char* hostname, int seconds) {
    if (!valid_handle(s) || !hostname || !*hostname) return EINVAL;
    // The limit is clamped: 120 or -5 both become 60. With 0, a handshake that does not finish on
    // its first step ends with ETIMEDOUT.
    if (seconds > QSSSL_HANDSHAKE_TIMEOUT || seconds < 0) seconds = QSSSL_HANDSHAKE_TIMEOUT;
    QSSSLSession* sess = s->qsssl_sess;
    SSL* ssl = s->ssl_obj;
    // Keeps at most 127 characters in the handle, always terminated.
    size_t n = strnlen(hostname, sizeof(s->hostname) - 1);
    memcpy(s->hostname, hostname, n);
    s->hostname[n] = '\0';

    ERR_clear_error();
    // The full name is verified, never the truncated copy kept in the handle.
    if (is_ip_literal(hostname)) {
        // An IP literal is matched against the certificate's IP addresses, and no SNI is sent for
        // it.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), hostname) != 1) {
            log_error_queue();
            return QSSSL_E_FAILED;
        }
    } else {
        // A wildcard must be a whole label; a partial one such as "w*" in a label is not accepted.
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // The name is both sent as SNI and set as the name that the certificate must match.
        if (SSL_set_tlsext_host_name(ssl, hostname) != 1 || SSL_set1_host(ssl, hostname) != 1) {
            log_error_queue();
            return QSSSL_E_FAILED;
        }
    }

    if (sess->pcert_context) {
        // A client certificate that cannot be presented with its own key ends
        // the set-up: a handshake without it would only fail later, or not at all.
        SSL* src = static_cast<SSL*>(sess->pcert_context);
        X509* cert = SSL_get_certificate(src);
        EVP_PKEY* key = SSL_get_privatekey(src);
        // The object already copied the context's settings when it was made.
        if (!cert || !key || SSL_CTX_use_certificate(sess->ctx, cert) != 1 ||
            SSL_CTX_use_PrivateKey(sess->ctx, key) != 1 || SSL_use_certificate(ssl, cert) != 1 ||
            SSL_use_PrivateKey(ssl, key) != 1 || SSL_check_private_key(ssl) != 1) {
            QSLOG(EV, kQSLogError, "client certificate and key cannot be used together");
            log_error_queue();
            return QSSSL_E_FAILED;
        }
    }

    // The descriptor comes back through BIO_C_GET_FD of the socket BIO.
    int fd = SSL_get_fd(ssl);
    time_t start = time(nullptr);
    for (;;) {
        ERR_clear_error();
        int r = SSL_connect(ssl);
        if (r == 1) break;
        int err = SSL_get_error(ssl, r);
        // Any failure other than a wait is answered as its SSL_ERROR_* code.
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            QSLOG(EV, kQSLogError, "SSL_connect failed. Error %d", err);
            if (err == SSL_ERROR_SYSCALL) QSLOG(EV, kQSLogError, "SSL_connect system error %d", errno);
            log_error_queue();
            return err;
        }
        time_t elapsed = time(nullptr) - start;
        // time() counts whole seconds, so the limit is kept to within about a second.
        if (elapsed >= seconds) return ETIMEDOUT;
        // Waits for the direction the handshake asked for.
        struct pollfd pfd = {fd, short(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        // Waits only for the time that is left, for example 48000 ms when the limit is 60 s and 12
        // s have passed.
        int pr = QsIoPoll(&pfd, 1, int(seconds - elapsed) * 1000);
        if (pr == 0) {
            QSLOG(EV, kQSLogError, "select failed. Error %d", ETIMEDOUT);
            return ETIMEDOUT;
        }
        if (pr < 0) {
            int e = errno;
            // An interrupted poll tries the handshake step again; the time left is recomputed on
            // the next pass.
            if (e == EINTR) continue;
            QSLOG(EV, kQSLogError, "select failed. Error %d", e);
            return e;
        }
        // POLLERR or POLLHUP fall through to the next SSL_connect, which reports the failure
        // itself.
        if (pfd.revents & POLLNVAL) {
            QSLOG(EV, kQSLogError, "select failed. Error %d", EBADF);
            return EBADF;
        }
    }

    // The hash is checked only after the chain and name have passed verification; an empty hash
    // turns this check off.
    if (sess->oxa_cert_hash[0]) {
        X509* peer = SSL_get0_peer_certificate(ssl);
        if (!cert_matches_hash(peer, sess->oxa_cert_hash)) {
            QSLOG(EV, kQSLogError, "server certificate does not match the expected hash");
            return QSSSL_E_CERT_REJECTED;
        }
    }
    QSLOG(EV, kQSLogPara, "SSL connect ssl=%p/sd=%d connection using cipher %s", (void*)ssl, fd,
          SSL_get_cipher(ssl));
    return 0;
}

int QSSSL_send(QSSSL* s, const void* bytes, unsigned len, unsigned* sent) {
    unsigned local = 0;
    // A null sent is allowed and writes into a local counter instead.
    if (!sent) sent = &local;
    *sent = 0;
    if (!valid_handle(s) || (!bytes && len)) return EINVAL;
    SSL* ssl = s->ssl_obj;
    // After the peer's close_notify nothing more can reach it.
    if (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) return ECONNRESET;
    const char* p = static_cast<const char*>(bytes);
    int spins = 0;
    while (*sent < len) {
        unsigned chunk = len - *sent;
        // SSL_write takes an int, so very large buffers are written in chunks of at most INT_MAX.
        if (chunk > INT_MAX) chunk = INT_MAX;
        ERR_clear_error();
        // errno is cleared so that a SYSCALL result is not judged by a stale value.
        errno = 0;
        int r = SSL_write(ssl, p + *sent, int(chunk));
        if (r > 0) {
            *sent += unsigned(r);
            continue;
        }
        int err = SSL_get_error(ssl, r);
        // SSL_ERROR_NONE with a negative result is retried up to 15 times before it falls through
        // to the checks below.
        if (err == SSL_ERROR_NONE && r < 0 && ++spins < 16) continue;
        if (err == SSL_ERROR_ZERO_RETURN || (r == 0 && err == SSL_ERROR_NONE)) return ECONNRESET;
        // EAGAIN with *sent telling how much already went; the caller resends the rest when the
        // socket is ready.
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_X509_LOOKUP)
            return EAGAIN;
        // EPIPE is what the socket BIO's MSG_NOSIGNAL send reports for a peer that has gone away.
        if (err == SSL_ERROR_SYSCALL && (errno == EPIPE || errno == ECONNRESET)) {
            QSLOG(EV, kQSLogInfo, "SSL_write: the peer closed the connection (%d)", errno);
            ERR_clear_error();
            return ECONNRESET;
        }
        if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) {
            QSLOG(EV, kQSLogError, "SSL_write failed with SSL_ERROR_SSL");
            log_error_queue();
            return err;
        }
        QSLOG(EV, kQSLogError, "SSL_write failed with error %d", err);
        return err;
    }
    return 0;
}

// The result of a failed SSL_read, logged.
static int classify_read_error(int err) {
    // errno is read first, since the logging that follows may change it; a SYSCALL interrupted by
    // a signal becomes EAGAIN.
    switch (err) {
    case SSL_ERROR_NONE:
        return ECONNRESET;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
    case SSL_ERROR_WANT_X509_LOOKUP:
        return EAGAIN;
    case SSL_ERROR_ZERO_RETURN:
        QSLOG(EV, kQSLogInfo, "SSL_read failed, connection is closed!");
        return ECONNRESET;
    case SSL_ERROR_SYSCALL: {
        int e = errno;
        QSLOG(EV, kQSLogError, "SSL_read failed with error %d/%d", err, e);
        if (e == EINTR) return EAGAIN;
        log_error_queue();
        return err;
    }
    case SSL_ERROR_SSL:
        QSLOG(EV, kQSLogError, "SSL_read failed with error %d", err);
        log_error_queue();
        return err;
    default:
        QSLOG(EV, kQSLogError, "SSL_read failed with error %d", err);
        return err;
    }
}

int QSSSL_recv(QSSSL* s, void* buf, unsigned len, unsigned* received) {
    unsigned local = 0;
    if (!received) received = &local;
    *received = 0;
    if (!valid_handle(s) || (!buf && len)) return EINVAL;
    // An empty read succeeds without touching the SSL object or a deferred error.
    if (len == 0) return 0;
    // A held-back failure is answered once and then cleared.
    if (s->deferred_error) {
        int code = s->deferred_error;
        s->deferred_error = 0;
        return code;
    }
    SSL* ssl = s->ssl_obj;
    char* p = static_cast<char*>(buf);
    int spins = 0;
    // Keeps reading until the buffer is full or a read fails. Example: len 100, 40 bytes arrive
    // and then WANT_READ; the call answers 0 with *received 40 and nothing is deferred.
    while (*received < len) {
        unsigned chunk = len - *received;
        if (chunk > INT_MAX) chunk = INT_MAX;
        ERR_clear_error();
        errno = 0;
        int r = SSL_read(ssl, p + *received, int(chunk));
        if (r > 0) {
            *received += unsigned(r);
            continue;
        }
        int err = SSL_get_error(ssl, r);
        if (err == SSL_ERROR_NONE && r < 0 && ++spins < 16) continue;
        int code = classify_read_error(err);
        // Bytes already here go to the caller first; the failure that ended
        // them is the answer of the next call.
        if (*received > 0) {
            // EAGAIN is not kept, since the next call will find out anew whether bytes are
            // waiting.
            if (code != EAGAIN) s->deferred_error = code;
            return 0;
        }
        return code;
    }
    return 0;
}

int QSSSL_shutdown(QSSSL* s) {
    if (!s) return EINVAL;
    if (s->ssl_obj) {
        ERR_clear_error();
        // close_notify is sent only after a finished handshake, and only once: the peer's reply is
        // not awaited.
        if (SSL_is_init_finished(s->ssl_obj)) SSL_shutdown(s->ssl_obj);
        SSL_free(s->ssl_obj);
        ERR_clear_error();
    }
    // The handle is freed and must not be used again; the socket stays open, since the BIO was
    // made without the close flag.
    free(s);
    return 0;
}

// The close_notify goes out before the descriptor is closed: once closed, its
// number may already belong to someone else.
int QSSSL_shutdown_close(QSSSL* s) {
    if (!s) return EINVAL;
    // The descriptor is read before the SSL object, and with it the BIO, is freed.
    int fd = s->ssl_obj ? SSL_get_fd(s->ssl_obj) : -1;
    QSSSL_shutdown(s);
    if (fd >= 0) close(fd);
    return 0;
}

int QSSSL_get_fd(QSSSL* s, int* fd) {
    if (!valid_handle(s) || !fd) return EINVAL;
    int v = SSL_get_fd(s->ssl_obj);
    if (v < 0) return QSSSL_E_FAILED;
    *fd = v;
    return 0;
}

int QSSSL_set_fd(QSSSL* s, int fd) {
    if (!valid_handle(s)) return EINVAL;
    if (fd < 0) return QSSSL_E_FAILED;
    BIO* bio = new_socket_bio(fd);
    if (!bio) return QSSSL_E_FAILED;
    // SSL_set_bio replaces and frees the old BIO; its descriptor is not closed.
    SSL_set_bio(s->ssl_obj, bio, bio);
    return 0;
}

// True when the last TLS operation stopped waiting to write.
bool QSSSL_has_data_tosend(QSSSL* s) { return valid_handle(s) && SSL_want_write(s->ssl_obj); }

bool QSSSL_has_data_torecv(QSSSL* s) { return valid_handle(s) && SSL_pending(s->ssl_obj) > 0; }

int QSSSL_allow_unexpected_eof(QSSSL* s, bool allow) {
    if (!valid_handle(s)) return EINVAL;
    if (allow)
        SSL_set_options(s->ssl_obj, SSL_OP_IGNORE_UNEXPECTED_EOF);
    else
        SSL_clear_options(s->ssl_obj, SSL_OP_IGNORE_UNEXPECTED_EOF);
    return 0;
}

int QSSSL_set_cert_hash(QSSSLSession* sess, const char* hash) {
    if (!sess || !hash) return EINVAL;
    // At most 127 characters are kept; an empty string turns off the hash check in
    // QSSSL_connect_timed.
    size_t n = strnlen(hash, sizeof(sess->oxa_cert_hash) - 1);
    memcpy(sess->oxa_cert_hash, hash, n);
    sess->oxa_cert_hash[n] = '\0';
    return 0;
}

int QSSSL_set_ignore_cert_check(QSSSLSession* sess, bool ignore) {
    if (!sess) return EINVAL;
    sess->ignore_cert_check = ignore;
    // The flag is recorded, but the answer is always QSSSL_E_NOT_SUPPORTED.
    return QSSSL_E_NOT_SUPPORTED;
}

// Chain callbacks are refused when offered: the handshake never calls them, and
// one kept but unused would look like a check that is not made.
int QSSSL_set_cert_verify_func(QSSSLSession* sess, cert_chain_verify_func func) {
    if (!sess) return EINVAL;
    if (func) {
        QSLOG(EV, kQSLogError, "certificate chain callbacks are not supported");
        return QSSSL_E_NOT_SUPPORTED;
    }
    // Only a null callback reaches here; it clears any earlier one.
    sess->cert_chain_func = nullptr;
    return 0;
}

int QSSSL_set_cert_verify_funcCAPI(QSSSLSession* sess, cert_chain_verify_funcCAPI func) {
    if (!sess) return EINVAL;
    if (func) {
        QSLOG(EV, kQSLogError, "certificate chain callbacks are not supported");
        return QSSSL_E_NOT_SUPPORTED;
    }
    sess->cert_chain_funcCAPI = nullptr;
    return 0;
}

int QSSSL_set_cert_verify_context(QSSSLSession* sess, void* context) {
    if (!sess) return EINVAL;
    sess->cert_chain_func_ctx = context;
    return 0;
}

int QSSSL_set_login_cert_context(QSSSLSession* sess, void* context) {
    if (!sess) return EINVAL;
    // QSSSL_connect_timed reads this as an SSL* holding the client certificate and key; it is not
    // owned here, and QSSSL_free only forgets it.
    sess->pcert_context = context;
    return 0;
}

