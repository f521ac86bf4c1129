/*
 * Runs a bounded TLS handshake of its own with a gateway to read the issuer names from its
 * certificate request. connectTo resolves the host and connects without blocking, and waitFor
 * polls the socket; both measure against one shared end time. captureCas, installed as the
 * client-certificate callback, copies each listed name as DER into the vector attached to the SSL
 * object. The handshake loop stops on success, on any error or at the deadline, and timedOut is
 * set only when the deadline passed before any name was read.
 */
#include "kyvel_linux/kyvelUi/IssuerProbe.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace {

using Clock = std::chrono::steady_clock;

// OpenSSL calls this when the server asks for a certificate; the app data is out.cas, so it must
// be attached before SSL_connect. Names are appended in the request's order.
int captureCas(SSL* ssl, X509**, EVP_PKEY**) {
    auto* out = static_cast<std::vector<std::string>*>(SSL_get_app_data(ssl));
    STACK_OF(X509_NAME)* cas = SSL_get_client_CA_list(ssl);
    for (int i = 0; cas && i < sk_X509_NAME_num(cas); ++i) {
        unsigned char* der = nullptr;
        // With der starting null, i2d_X509_NAME allocates the buffer itself; the string is built
        // from the returned length, since DER can hold zero bytes.
        int n = i2d_X509_NAME(sk_X509_NAME_value(cas, i), &der);
        if (n > 0) out->emplace_back(reinterpret_cast<char*>(der), (size_t)n);
        OPENSSL_free(der);
    }
    return 0;  // no certificate in the probe
}

// Waits for the socket until the deadline; false when it passed first.
bool waitFor(int fd, short events, Clock::time_point end, bool& late) {
    for (;;) {
        // The time left is worked out again on each pass, so a poll cut short by EINTR never
        // stretches the deadline; one poll waits at most 60000 ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        // Only the deadline sets late; a poll error returns false with late untouched, so the
        // caller can tell the two apart.
        if (left <= 0) {
            late = true;
            return false;
        }
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, (int)std::min<long long>(left, 60000));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

int connectTo(const char* host, unsigned port, Clock::time_point end, bool& late) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    std::string p = std::to_string(port);
    // The lookup is not bounded by end; its failure returns -1 with late still false.
    if (getaddrinfo(host, p.c_str(), &hints, &res) != 0) return -1;
    int fd = -1;
    // Each address is tried in turn until one connects or the deadline passes.
    for (struct addrinfo* a = res; a && fd < 0 && !late; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        // A non-blocking connect usually reports EINPROGRESS; the outcome is read from SO_ERROR
        // once the socket is writable.
        bool up = connect(fd, a->ai_addr, a->ai_addrlen) == 0;
        if (!up && errno == EINPROGRESS && waitFor(fd, POLLOUT, end, late)) {
            int err = 0;
            socklen_t len = sizeof err;
            up = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
        if (!up) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    return fd;
}

}  // namespace

// The issuer names (DER) the gateway lists in its certificate request; the
// gateway's own certificate is verified as for every connection.
IssuerProbeResult probeAcceptedIssuersWithin(const char* host, unsigned port, std::chrono::milliseconds deadline) {
    // Returned unchanged when the context cannot be made: no names, timedOut false.
    IssuerProbeResult out;
    Clock::time_point end = Clock::now() + deadline;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return out;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(ctx);
    // With SSL_VERIFY_PEER, the default trust paths and the host check set below, a gateway
    // certificate that fails the chain or name check ends the handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_client_cert_cb(ctx, captureCas);
    bool late = false;
    int fd = connectTo(host, port, end, late);
    SSL* ssl = fd >= 0 ? SSL_new(ctx) : nullptr;
    if (ssl) {
        // Must be in place before SSL_connect, which is when captureCas runs.
        SSL_set_app_data(ssl, &out.cas);
        SSL_set_tlsext_host_name(ssl, host);
        SSL_set1_host(ssl, host);
        SSL_set_fd(ssl, fd);
        // A gateway that insists on a certificate ends the handshake after
        // the request; any end is the probe's end.
        for (;;) {
            // When OpenSSL wants the socket readable or writable, the loop waits for that against
            // the same end and then tries again.
            int r = SSL_connect(ssl);
            if (r == 1) break;
            int e = SSL_get_error(ssl, r);
            if (e == SSL_ERROR_WANT_READ) {
                if (!waitFor(fd, POLLIN, end, late)) break;
            } else if (e == SSL_ERROR_WANT_WRITE) {
                if (!waitFor(fd, POLLOUT, end, late)) break;
            } else {
                // Any other error ends the probe, including a gateway closing the connection after
                // its request.
                break;
            }
        }
        SSL_free(ssl);
    }
    if (fd >= 0) close(fd);
    SSL_CTX_free(ctx);
    // Leaves nothing of the probe's failures in this thread's error queue for later OpenSSL calls.
    ERR_clear_error();
    // The names come whole with the request: once read, a late end does not matter.
    out.timedOut = late && out.cas.empty();
    return out;
}

// Only the names are returned; the caller cannot tell a timeout from a request that listed none.
std::vector<std::string> probeAcceptedIssuers(const char* host, unsigned port) {
    return probeAcceptedIssuersWithin(host, port, kIssuerProbeDeadline).cas;
}
