// What a TLS session is told to check is checked, or refused when it is
// offered: chain callbacks, and a client certificate without its key.
// TIMEOUT: 60
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include "tests/pki/TestPeers.h"
#include "xplatform/qsssl/QSSSL.h"

using namespace testpeers;

namespace {

bool AcceptAny(struct _QSSSLSession*, void*, CERT_CHAIN_ENTRY*, int, int*) { return true; }
bool AcceptAnyCapi(struct _QSSSLSession*, void*, void*, int, int*) { return true; }

TEST(CertSetup, ChainCallbacksAreRefusedWhenOffered) {
    QSSSLSession s{};
    EXPECT_EQ(QSSSL_E_NOT_SUPPORTED, QSSSL_set_cert_verify_func(&s, AcceptAny));
    EXPECT_EQ(QSSSL_E_NOT_SUPPORTED, QSSSL_set_cert_verify_funcCAPI(&s, AcceptAnyCapi));
    EXPECT_EQ(nullptr, s.cert_chain_func);
    EXPECT_EQ(nullptr, s.cert_chain_funcCAPI);
    // Clearing is always fine.
    EXPECT_EQ(0, QSSSL_set_cert_verify_func(&s, nullptr));
    EXPECT_EQ(0, QSSSL_set_cert_verify_funcCAPI(&s, nullptr));
}

struct LoginCase {
    const char* name;
    const char* certBase;  // certificate in the login context
    const char* keyBase;   // key offered for it
    int expect;            // the handshake's result
    bool presented;        // the server saw the client certificate
};

class LoginCert : public ::testing::TestWithParam<LoginCase> {};

// The server asks for a certificate but does not insist, so a handshake
// without one would succeed: only the client's own check can stop it.
TEST_P(LoginCert, KeyMustMatchItsCertificate) {
    const LoginCase& tc = GetParam();
    const Pki& pki = Pki::Get();
    ASSERT_TRUE(pki.ok());
    SServer server;
    ASSERT_TRUE(server.Start("server", {"-verify", "1", "-CAfile", pki.ca()}));

    SSL_CTX* certCtx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(nullptr, certCtx);
    ASSERT_EQ(1, SSL_CTX_use_certificate_file(certCtx, pki.pem(tc.certBase).c_str(), SSL_FILETYPE_PEM));
    // A key of another certificate is dropped by the library, leaving the
    // certificate without a usable key.
    SSL_CTX_use_PrivateKey_file(certCtx, pki.key(tc.keyBase).c_str(), SSL_FILETYPE_PEM);
    SSL* login = SSL_new(certCtx);
    ASSERT_NE(nullptr, login);

    const std::string ca = pki.ca();
    QSSSLSession sess(ca.c_str());
    ASSERT_EQ(0, QSSSL_init(&sess, false));
    ASSERT_EQ(0, QSSSL_set_login_cert_context(&sess, login));
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = Loopback(server.port());
    ASSERT_EQ(0, connect(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)));
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    QSSSL* ssl = nullptr;
    ASSERT_EQ(0, QSSSL_create(&ssl, &sess, fd));
    EXPECT_EQ(tc.expect, QSSSL_connect(ssl, "localhost"));
    if (tc.presented) {
        const char line[] = "hello\n";
        unsigned sent = 0;
        EXPECT_EQ(0, QSSSL_send(ssl, line, sizeof(line) - 1, &sent));
        std::string out;
        long end = NowMs() + 15000;
        while (out.find("hello") == std::string::npos && NowMs() < end) {
            out = server.output();
            poll(nullptr, 0, 20);
        }
        EXPECT_NE(std::string::npos, out.find("subject=")) << out;
    }
    QSSSL_shutdown_close(ssl);
    QSSSL_free(&sess);
    SSL_free(login);
    SSL_CTX_free(certCtx);
}

INSTANTIATE_TEST_SUITE_P(Client, LoginCert,
                         ::testing::Values(LoginCase{"matching", "client", "client", 0, true},
                                           LoginCase{"other_key", "client", "server", QSSSL_E_FAILED, false}),
                         [](const ::testing::TestParamInfo<LoginCase>& i) { return std::string(i.param.name); });

}  // namespace
