// TLS layer against real TLS 1.2 servers (openssl s_server and the scripted
// peer) with certificates from a test CA made at test time.
// TIMEOUT: 120
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <string>

#include "tests/pki/TestPeers.h"
#include "xplatform/qsssl/QSSSL.h"

using namespace testpeers;

namespace {

int ConnectTcp(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = Loopback(port);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)) != 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

bool WaitFd(int fd, short events, int ms) {
    struct pollfd p = {fd, events, 0};
    return poll(&p, 1, ms) > 0;
}

class TlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogCapture::Get().Clear();
        ASSERT_TRUE(Pki::Get().ok());
        m_ca = Pki::Get().ca();
        m_sess = QSSSLSession(m_ca.c_str());
    }
    void TearDown() override {
        Close();
        QSSSL_free(&m_sess);
        if (HasFailure()) fprintf(stderr, "--- log\n%s", LogCapture::Get().Text().c_str());
    }
    void Close() {
        if (m_ssl) QSSSL_shutdown(m_ssl);
        m_ssl = nullptr;
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }
    // TCP connect, QSSSL_create, QSSSL_connect; the handshake's result.
    int Handshake(int port, const char* host) {
        Close();
        if (!m_sess.ctx && QSSSL_init(&m_sess, false) != 0) return -1;
        m_fd = ConnectTcp(port);
        if (m_fd < 0) return -2;
        int r = QSSSL_create(&m_ssl, &m_sess, m_fd);
        if (r != 0) return -3;
        return QSSSL_connect(m_ssl, host);
    }
    // Receives until n bytes arrived, the peer ended or the time is up; the last code.
    int RecvAll(std::string& out, size_t n, int ms = 10000) {
        long end = NowMs() + ms;
        char buf[4096];
        int r = 0;
        while (out.size() < n && NowMs() < end) {
            unsigned got = 0;
            r = QSSSL_recv(m_ssl, buf, sizeof(buf), &got);
            out.append(buf, got);
            if (r == 11)
                WaitFd(m_fd, POLLIN, 200);
            else if (r != 0)
                break;
        }
        return r;
    }

    std::string m_ca;
    QSSSLSession m_sess{};
    QSSSL* m_ssl = nullptr;
    int m_fd = -1;
};

TEST_F(TlsTest, ArgumentAndStateErrors) {
    EXPECT_EQ(22, QSSSL_init(nullptr, false));
    EXPECT_EQ(22, QSSSL_free(nullptr));
    EXPECT_EQ(22, QSSSL_create(&m_ssl, nullptr, 3));
    EXPECT_EQ(22, QSSSL_connect(nullptr, "localhost"));
    EXPECT_EQ(22, QSSSL_send(nullptr, "x", 1, nullptr));
    EXPECT_EQ(22, QSSSL_recv(nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(22, QSSSL_shutdown(nullptr));
    EXPECT_EQ(22, QSSSL_shutdown_close(nullptr));
    EXPECT_FALSE(QSSSL_has_data_tosend(nullptr));
    EXPECT_FALSE(QSSSL_has_data_torecv(nullptr));

    // FIPS initialisation builds nothing, so no connection can be made from it.
    QSSSLSession fips{};
    EXPECT_EQ(QSSSL_E_NOT_SUPPORTED, QSSSL_init_FIPS(&fips));
    EXPECT_EQ(nullptr, fips.ctx);
    EXPECT_EQ(12, QSSSL_create(&m_ssl, &fips, 0));

    QSSSLSession s{};
    EXPECT_EQ(QSSSL_E_NOT_SUPPORTED, QSSSL_set_ignore_cert_check(&s, true));
    EXPECT_TRUE(s.ignore_cert_check);
    std::string longHash(200, 'a');
    EXPECT_EQ(0, QSSSL_set_cert_hash(&s, longHash.c_str()));
    EXPECT_EQ(std::string(127, 'a'), s.oxa_cert_hash);
    int ctx = 0;
    EXPECT_EQ(0, QSSSL_set_cert_verify_context(&s, &ctx));
    EXPECT_EQ(&ctx, s.cert_chain_func_ctx);
    EXPECT_EQ(0, QSSSL_init(&s, true));
    EXPECT_NE(nullptr, s.ctx);
    EXPECT_STREQ("HIGH:MEDIUM:!aNULL:!MD5:!DES:!eNULL:!SRP:!PSK:!CAMELLIA:!SEED:!IDEA:!RC2:!SSLv2:!FZA:!aGOST:!kGHOST:"
                 "!GOST94:!GOST89MAC",
                 s.cipher_list);
    // The context speaks TLS 1.2 and nothing else.
    EXPECT_EQ(TLS1_2_VERSION, SSL_CTX_get_min_proto_version(s.ctx));
    EXPECT_EQ(TLS1_2_VERSION, SSL_CTX_get_max_proto_version(s.ctx));
    EXPECT_EQ(0, QSSSL_free(&s));
    EXPECT_EQ(nullptr, s.ctx);
    // A trust file that cannot be read is an error, not a silent fallback.
    QSSSLSession bad("/nonexistent/ca.pem");
    EXPECT_EQ(QSSSL_E_FAILED, QSSSL_init(&bad, false));
    EXPECT_EQ(nullptr, bad.ctx);
}

struct VerifyCase {
    const char* cert;
    const char* host;
    bool ok;
};

// Chain, validity and host name are all checked; a failure ends the
// handshake with OpenSSL's error class.
TEST_F(TlsTest, CertificateVerification) {
    const VerifyCase cases[] = {
        {"server", "localhost", true},     {"server", "127.0.0.1", true},  {"server", "LOCALHOST", true},
        {"server", "other.localhost", false}, {"server", "127.0.0.2", false}, {"expired", "localhost", false},
        {"wronghost", "localhost", false}, {"untrusted", "localhost", false},
    };
    for (const VerifyCase& c : cases) {
        SCOPED_TRACE(std::string(c.cert) + " as " + c.host);
        SServer server;
        ASSERT_TRUE(server.Start(c.cert));
        int r = Handshake(server.port(), c.host);
        if (c.ok) {
            EXPECT_EQ(0, r);
        } else {
            EXPECT_EQ(SSL_ERROR_SSL, r);
        }
    }
    // Without the test CA the valid server is a stranger too.
    SServer server;
    ASSERT_TRUE(server.Start("server"));
    QSSSL_free(&m_sess);
    m_sess = QSSSLSession();
    EXPECT_EQ(SSL_ERROR_SSL, Handshake(server.port(), "localhost"));
}

TEST_F(TlsTest, TrustedRootsAreReadOnceUntilTheFileChanges) {
    char dir[] = "/tmp/kyvel-ca-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/ca.pem";
    std::string pem;
    {
        FILE* f = fopen(m_ca.c_str(), "r");
        ASSERT_NE(f, nullptr);
        char b[4096];
        size_t n;
        while ((n = fread(b, 1, sizeof(b), f)) > 0) pem.append(b, n);
        fclose(f);
    }
    // Rewrites the file in place (same inode); keep: its size and time too.
    auto put = [&](const std::string& text, bool keep) {
        struct stat st;
        bool had = stat(path.c_str(), &st) == 0;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ssize_t(text.size()), write(fd, text.data(), text.size()));
        ASSERT_EQ(0, ftruncate(fd, off_t(text.size())));
        if (keep && had) {
            struct timespec t[2] = {st.st_atim, st.st_mtim};
            ASSERT_EQ(0, futimens(fd, t));
        }
        close(fd);
    };
    put(pem, false);
    SServer server;
    ASSERT_TRUE(server.Start("server"));
    struct Case {
        const char* what;
        std::string content;
        bool keepStamp;
        int init;       // QSSSL_init's result
        bool verifies;  // the server's chain is trusted
    } cases[] = {
        {"first read", pem, false, 0, true},
        // Same size, inode and time: not read again, the roots stay.
        {"unchanged stamp", std::string(pem.size(), '#'), true, 0, true},
        // A new time: read again, and it holds no certificate.
        {"changed", std::string(pem.size(), '#'), false, QSSSL_E_FAILED, false},
        {"restored", pem, false, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.what != cases[0].what) {
            if (!c.keepStamp) usleep(20000);  // a visibly newer time
            put(c.content, c.keepStamp);
        }
        QSSSL_free(&m_sess);
        m_sess = QSSSLSession(path.c_str());
        ASSERT_EQ(c.init, QSSSL_init(&m_sess, false));
        if (c.init == 0) {
            EXPECT_EQ(c.verifies ? 0 : SSL_ERROR_SSL, Handshake(server.port(), "localhost"));
        }
    }
    unlink(path.c_str());
    rmdir(dir);
}

// A "TRUSTED CERTIFICATE" entry keeps its trust settings through the cache
// of decoded roots: a root rejected for server use verifies no server.
TEST_F(TlsTest, TrustSettingsOfABundleEntryHold) {
    char dir[] = "/tmp/kyvel-ca-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    SServer server;
    ASSERT_TRUE(server.Start("server"));
    const struct {
        const char* flags;
        bool verifies;
    } cases[] = {
        {"-addreject serverAuth", false},
        {"-addtrust serverAuth", true},
        {"-addtrust clientAuth", false},  // trusted, but for another use only
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        std::string path = std::string(dir) + "/trusted" + std::to_string(i++) + ".pem";
        std::string cmd = "openssl x509 -in '" + m_ca + "' " + c.flags + " -trustout -out '" + path + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
        QSSSL_free(&m_sess);
        m_sess = QSSSLSession(path.c_str());
        ASSERT_EQ(0, QSSSL_init(&m_sess, false));
        EXPECT_EQ(c.verifies ? 0 : SSL_ERROR_SSL, Handshake(server.port(), "localhost"));
        Close();
        unlink(path.c_str());
    }
    rmdir(dir);
}

TEST_F(TlsTest, ExpectedCertificateHash) {
    std::string md5 = Pki::Get().md5("server"), sha = Pki::Get().sha256("server");
    std::string shaUpper = sha;
    for (char& c : shaUpper) c = char(toupper(c));
    std::string wrongMd5 = Pki::Get().md5("expired");
    struct {
        std::string hash;
        int result;
    } cases[] = {
        {md5, 0},
        {sha, 0},
        {shaUpper, 0},
        {"", 0},
        {wrongMd5, QSSSL_E_CERT_REJECTED},
        {Pki::Get().sha256("wronghost"), QSSSL_E_CERT_REJECTED},
        {sha.substr(0, 40), QSSSL_E_CERT_REJECTED},             // neither MD5 nor SHA-256
        {std::string(32, 'z'), QSSSL_E_CERT_REJECTED},          // not hexadecimal
        {md5.substr(0, 31) + "g", QSSSL_E_CERT_REJECTED},
    };
    SServer server;
    ASSERT_TRUE(server.Start("server"));
    for (auto& c : cases) {
        SCOPED_TRACE(c.hash);
        QSSSL_free(&m_sess);
        m_sess = QSSSLSession(m_ca.c_str());
        ASSERT_EQ(0, QSSSL_set_cert_hash(&m_sess, c.hash.c_str()));
        EXPECT_EQ(c.result, Handshake(server.port(), "localhost"));
    }
}

TEST_F(TlsTest, ServerNameIndication) {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Start(R"({"connections": [[["close"]], [["close"]], [["close"]]]})"));
    // A name is sent; an address literal is not (RFC 6066). The peer records a
    // name before it answers the hello, so the third handshake's record comes
    // after any the second could have made.
    EXPECT_EQ(0, Handshake(peer.port(), "localhost"));
    EXPECT_EQ(0, Handshake(peer.port(), "127.0.0.1"));
    EXPECT_EQ(0, Handshake(peer.port(), "localhost"));
    Close();
    auto names = [&] {
        std::vector<std::string> n;
        for (const std::string& e : peer.Events())
            if (e.compare(0, 4, "sni:") == 0) n.push_back(e);
        return n;
    };
    ASSERT_TRUE(WaitUntil([&] { return names().size() >= 2; }));
    EXPECT_EQ((std::vector<std::string>{"sni:localhost", "sni:localhost"}), names());
}

TEST_F(TlsTest, HostNameKeptInHandleIsCut) {
    SServer server;
    ASSERT_TRUE(server.Start("server"));
    std::string longName(200, 'h');
    // The full name is verified (and fails); the handle keeps 127 characters.
    EXPECT_EQ(SSL_ERROR_SSL, Handshake(server.port(), longName.c_str()));
    EXPECT_EQ(std::string(127, 'h'), m_ssl->hostname);
    EXPECT_EQ(22, Handshake(server.port(), ""));
}

TEST_F(TlsTest, ReceiveEdgeCasesAndCleanClose) {
    ScriptedPeer peer;
    // The peer answers each of our requests: it sends nothing before the first
    // and closes only after the second.
    ASSERT_TRUE(peer.Start(R"({"connections": [[["recv_request"], ["send", "hello"], ["recv_request"], ["close"]]]})"));
    ASSERT_EQ(0, Handshake(peer.port(), "localhost"));
    const std::string req = "GET / HTTP/1.0\r\n\r\n";
    char buf[100];
    unsigned got = 99;
    // Nothing yet: would block, nothing counted.
    EXPECT_EQ(11, QSSSL_recv(m_ssl, buf, sizeof(buf), &got));
    EXPECT_EQ(0u, got);
    EXPECT_EQ(0, QSSSL_recv(m_ssl, buf, 0, &got));
    unsigned sent = 0;
    ASSERT_EQ(0, QSSSL_send(m_ssl, req.data(), unsigned(req.size()), &sent));
    ASSERT_TRUE(WaitFd(m_fd, POLLIN, 30000));
    // Some bytes, then nothing more: success with the partial count.
    EXPECT_EQ(0, QSSSL_recv(m_ssl, buf, sizeof(buf), &got));
    EXPECT_EQ("hello", std::string(buf, got));
    ASSERT_EQ(0, QSSSL_send(m_ssl, req.data(), unsigned(req.size()), &sent));
    ASSERT_TRUE(WaitFd(m_fd, POLLIN, 30000));
    EXPECT_EQ(104, QSSSL_recv(m_ssl, buf, sizeof(buf), &got));
    EXPECT_EQ(0u, got);
    // After the peer's close_notify, sending reports the close too.
    sent = 7;
    EXPECT_EQ(104, QSSSL_send(m_ssl, "x", 1, &sent));
    EXPECT_EQ(0u, sent);
}

// The peer closes cleanly before we read anything; our sends see the close
// (never SIGPIPE: this process keeps SIGPIPE's default action).
TEST_F(TlsTest, SendToClosedPeerYields104) {
    ASSERT_NE(SIG_IGN, signal(SIGPIPE, SIG_DFL));
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Start(R"({"connections": [[["close"]]]})"));
    ASSERT_EQ(0, Handshake(peer.port(), "localhost"));
    ASSERT_TRUE(WaitFd(m_fd, POLLRDHUP, 30000));  // the peer's close is here
    std::string block(16384, 'x');
    int r = 0;
    for (int i = 0; i < 50 && r == 0; i++) {
        unsigned sent = 0;
        r = QSSSL_send(m_ssl, block.data(), unsigned(block.size()), &sent);
        // The peer's reset of what arrived makes the next send fail.
        if (r == 0) WaitFd(m_fd, POLLERR, 5000);
    }
    EXPECT_EQ(104, r);
}

TEST_F(TlsTest, ResetAndUncleanClose) {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Start(R"({"connections": [[["send", "abc"], ["close_unclean"]], [["close_unclean"]],
                                               [["recv_request"], ["reset"]]]})"));
    // Without close_notify the stream did not end cleanly: an error, after the bytes.
    ASSERT_EQ(0, Handshake(peer.port(), "localhost"));
    std::string data;
    EXPECT_EQ(SSL_ERROR_SSL, RecvAll(data, 100));
    EXPECT_EQ("abc", data);
    // Where the data ends at the close, the same close ends it.
    ASSERT_EQ(0, Handshake(peer.port(), "localhost"));
    EXPECT_EQ(0, QSSSL_allow_unexpected_eof(m_ssl, true));
    data.clear();
    EXPECT_EQ(104, RecvAll(data, 100));
    // A reset: receive fails with the system class, send reports the peer gone.
    // The peer resets once our request shows the handshake done.
    ASSERT_EQ(0, Handshake(peer.port(), "localhost"));
    const std::string req = "GET / HTTP/1.0\r\n\r\n";
    unsigned reqSent = 0;
    ASSERT_EQ(0, QSSSL_send(m_ssl, req.data(), unsigned(req.size()), &reqSent));
    data.clear();
    EXPECT_EQ(SSL_ERROR_SYSCALL, RecvAll(data, 100));
    unsigned sent = 0;
    EXPECT_EQ(104, QSSSL_send(m_ssl, "x", 1, &sent));
}

TEST_F(TlsTest, LargeTransfersBothWays) {
    const int kUp = 3 * 1024 * 1024, kDown = 4 * 1024 * 1024;
    std::string script = R"({"connections": [[["recv_request"], ["send", "HTTP/1.0 200 OK\r\n\r\n"], ["send_body", )" +
                         std::to_string(kDown) + R"(], ["close"]]]})";
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Start(script));
    ASSERT_EQ(0, Handshake(peer.port(), "localhost"));
    std::string request = "POST / HTTP/1.0\r\nContent-Length: " + std::to_string(kUp) + "\r\n\r\n";
    request += std::string(kUp, 'u');
    size_t off = 0;
    int wouldBlock = 0;
    // Only a guard against a hang: a loaded machine moves 7 MiB through TLS slowly.
    long end = NowMs() + 180000;
    while (off < request.size() && NowMs() < end) {
        unsigned sent = 0;
        int r = QSSSL_send(m_ssl, request.data() + off, unsigned(request.size() - off), &sent);
        off += sent;
        if (r == 11) {
            wouldBlock++;
            WaitFd(m_fd, POLLOUT, 1000);
        } else {
            ASSERT_EQ(0, r);
        }
    }
    EXPECT_EQ(request.size(), off);
    // Small reads leave decrypted bytes inside the TLS library; the handle says so.
    std::string head;
    bool sawPending = false;
    while ((head.find("\r\n\r\n") == std::string::npos || (!sawPending && head.size() < 65536)) && NowMs() < end) {
        char c[64];
        unsigned got = 0;
        int r = QSSSL_recv(m_ssl, c, sizeof(c), &got);
        head.append(c, got);
        if (r == 11) WaitFd(m_fd, POLLIN, 1000);
        if (got == sizeof(c) && QSSSL_has_data_torecv(m_ssl)) sawPending = true;
    }
    EXPECT_TRUE(sawPending);
    ASSERT_NE(std::string::npos, head.find("\r\n\r\n"));
    size_t bodyStart = head.find("\r\n\r\n") + 4;
    std::string body = head.substr(bodyStart);
    EXPECT_EQ(104, RecvAll(body, size_t(kDown) + 1, 180000));
    ASSERT_EQ(size_t(kDown), body.size());
    for (size_t i = 0; i < body.size(); i += 4099) ASSERT_EQ(char(i % 256), body[i]);
    std::vector<std::string> reqs = peer.Requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ(request.size(), reqs[0].size());
}

TEST_F(TlsTest, ClientCertificateFromLoginContext) {
    SServer server;
    ASSERT_TRUE(server.Start("server", {"-Verify", "1", "-CAfile", m_ca, "-verify_return_error"}));
    EXPECT_NE(0, Handshake(server.port(), "localhost"));

    SSL_CTX* certCtx = SSL_CTX_new(TLS_client_method());
    ASSERT_EQ(1, SSL_CTX_use_certificate_file(certCtx, Pki::Get().pem("client").c_str(), SSL_FILETYPE_PEM));
    ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(certCtx, Pki::Get().key("client").c_str(), SSL_FILETYPE_PEM));
    SSL* login = SSL_new(certCtx);
    Close();
    QSSSL_free(&m_sess);
    m_sess = QSSSLSession(m_ca.c_str());
    EXPECT_EQ(0, QSSSL_set_login_cert_context(&m_sess, login));
    EXPECT_EQ(0, Handshake(server.port(), "localhost"));
    Close();
    SSL_free(login);
    SSL_CTX_free(certCtx);
}

TEST_F(TlsTest, ShutdownKeepsOrClosesTheSocket) {
    SServer server;
    ASSERT_TRUE(server.Start("server"));
    ASSERT_EQ(0, Handshake(server.port(), "localhost"));
    int fd = -1;
    EXPECT_EQ(0, QSSSL_get_fd(m_ssl, &fd));
    EXPECT_EQ(m_fd, fd);
    EXPECT_EQ(0, QSSSL_shutdown(m_ssl));
    m_ssl = nullptr;
    EXPECT_NE(-1, fcntl(m_fd, F_GETFD));

    ASSERT_EQ(0, Handshake(server.port(), "localhost"));
    fd = m_fd;
    EXPECT_EQ(0, QSSSL_shutdown_close(m_ssl));
    m_ssl = nullptr;
    m_fd = -1;
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));
    EXPECT_EQ(EBADF, errno);
}

TEST_F(TlsTest, HandshakeFailuresAndTimeLimit) {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Start(R"({"connections": [[["raw"], ["send", "HTTP/1.0 400 Bad\r\n\r\n"], ["close"]],
                                               [["raw"], ["close_unclean"]],
                                               [["raw"], ["sleep", 30]]]})",
                           "server"));
    int r = Handshake(peer.port(), "localhost");
    EXPECT_EQ(SSL_ERROR_SSL, r);
    r = Handshake(peer.port(), "localhost");
    EXPECT_TRUE(r == SSL_ERROR_SSL || r == SSL_ERROR_SYSCALL) << r;
    // A silent server: the handshake ends with 110 once its time is up.
    Close();
    ASSERT_EQ(0, m_sess.ctx ? 0 : QSSSL_init(&m_sess, false));
    m_fd = ConnectTcp(peer.port());
    ASSERT_EQ(0, QSSSL_create(&m_ssl, &m_sess, m_fd));
    long start = NowMs();
    EXPECT_EQ(110, QSSSL_connect_timed(m_ssl, "localhost", 2));
    long took = NowMs() - start;
    EXPECT_GE(took, 1000);
    // Well before the peer's 30 s of silence ends: the limit, not the peer, ended it
    // (no tighter bound: a busy machine may run this late).
    EXPECT_LT(took, 20000);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
int FailingBytes(unsigned char*, int) { return 0; }
int FailingStatus() { return 0; }

// A random source that cannot give bytes stops the session from being made.
TEST_F(TlsTest, FailingRandomSourceIsAnError) {
    static RAND_METHOD failing = {nullptr, FailingBytes, nullptr, nullptr, FailingBytes, FailingStatus};
    const RAND_METHOD* saved = RAND_get_rand_method();
    ASSERT_EQ(1, RAND_set_rand_method(&failing));
    QSSSLSession s{};
    int r = QSSSL_init(&s, false);
    RAND_set_rand_method(saved);
    EXPECT_EQ(QSSSL_E_FAILED, r);
    EXPECT_EQ(nullptr, s.ctx);
    EXPECT_EQ(0, QSSSL_init(&s, false));
    QSSSL_free(&s);
}
#pragma GCC diagnostic pop

}  // namespace
