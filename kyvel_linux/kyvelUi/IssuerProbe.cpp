#include "kyvel_linux/kyvelUi/IssuerProbe.h"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int captureCas(SSL* ssl, X509**, EVP_PKEY**) {
    auto* out = static_cast<std::vector<std::string>*>(SSL_get_app_data(ssl));
    STACK_OF(X509_NAME)* cas = SSL_get_client_CA_list(ssl);
    for (int i = 0; cas && i < sk_X509_NAME_num(cas); ++i) {
        unsigned char* der = nullptr;
        int n = i2d_X509_NAME(sk_X509_NAME_value(cas, i), &der);
        if (n > 0) out->emplace_back(reinterpret_cast<char*>(der), (size_t)n);
        OPENSSL_free(der);
    }
    return 0;  // no certificate in the probe
}

int connectTo(const char* host, unsigned port) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    std::string p = std::to_string(port);
    if (getaddrinfo(host, p.c_str(), &hints, &res) != 0) return -1;
    int fd = -1;
    for (struct addrinfo* a = res; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    if (fd >= 0) {
        // Generous: a busy gateway is waited for, since the page's connection
        // is loaded again when WebKit gives it up meanwhile.
        struct timeval tv = {30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    return fd;
}

}  // namespace

// The issuer names (DER) the gateway lists in its certificate request; the
// gateway's own certificate is verified as for every connection.
std::vector<std::string> probeAcceptedIssuers(const char* host, unsigned port) {
    std::vector<std::string> cas;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return cas;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(ctx);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_client_cert_cb(ctx, captureCas);
    int fd = connectTo(host, port);
    SSL* ssl = fd >= 0 ? SSL_new(ctx) : nullptr;
    if (ssl) {
        SSL_set_app_data(ssl, &cas);
        SSL_set_tlsext_host_name(ssl, host);
        SSL_set1_host(ssl, host);
        SSL_set_fd(ssl, fd);
        SSL_connect(ssl);  // a gateway that insists on a certificate ends it here
        SSL_free(ssl);
    }
    if (fd >= 0) close(fd);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return cas;
}

