// HTTP connection: direct TLS, reuse, time limits, hand-over, and proxy
// negotiation against the scripted proxy (the answers real proxies won't give).
// TIMEOUT: 120
#include <errno.h>
#include <fcntl.h>
#include <openssl/ssl.h>

#include "tests/qshttp/HttpTestUtil.h"

using namespace testpeers;

namespace {

const char kChallenge[] =
    "NTLM TlRMTVNTUAACAAAADAAMADAAAAABAoEAASNFZ4mrze8AAAAAAAAAAGIAYgA8AAAARABPAE0AQQBJAE4AAgAMAEQATwBNAEEASQBOAAEADA"
    "BTAEUAUgBWAEUAUgAEABQAZABvAG0AYQBpAG4ALgBjAG8AbQADACIAcwBlAHIAdgBlAHIALgBkAG8AbQBhAGkAbgAuAGMAbwBtAAAAAAA=";
// kNegotiate must appear exactly in the first NTLM CONNECT. kAuthenticate is only a prefix,
// matched with find, so any answer that follows it is accepted.
const char kNegotiate[] = "Proxy-Authorization: NTLM TlRMTVNTUAABAAAAB4IAoAAAAAAAAAAAAAAAAAAAAAA=";
const char kAuthenticate[] = "Proxy-Authorization: NTLM TlRMTVNTUAADAAAA";
// base64 of "alice:secret"
const char kBasic[] = "Proxy-Authorization: Basic YWxpY2U6c2VjcmV0";

// Answer ends the header block with a blank line and turns it into a JSON string. Ask builds the
// script for one proxy connection: read a request, send the answer, then run the given step, which
// by default waits up to 10 for the client to close.
std::string Answer(const std::string& statusAndHeaders) { return Js(statusAndHeaders + "\r\n\r\n"); }
std::string Ask(const std::string& answer, const std::string& then = R"(["wait_close", 10])") {
    return R"([["recv_request"], ["send", )" + answer + "], " + then + "]";
}
const std::string k407Basic = Answer("HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0");
const std::string k407Ntlm = Answer("HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0");
const std::string k407Challenge =
    Answer(std::string("HTTP/1.1 407 Auth\r\nProxy-Authenticate: ") + kChallenge + "\r\nContent-Length: 0");
const std::string k200 = Answer("HTTP/1.1 200 Connection established");

// Plain substring search, so a line counts as present anywhere in the request, including as part
// of a longer line.
bool Has(const std::string& request, const std::string& line) {
    return request.find(line) != std::string::npos;
}

class ConnectionTest : public HttpTest {
protected:
    // The TLS server behind the proxies: answers one request on each connection.
    void StartTarget() {
        // repeat_last makes every later connection reuse this one script, so the target can serve
        // any number of tunnels across all test rows.
        ASSERT_TRUE(m_target.Start(R"({"connections": [[["recv_request"], ["send", )" +
                                   Js(Response("HTTP/1.1 200 OK", "through")) +
                                   R"(], ["wait_close", 10]]], "repeat_last": true})"));
    }
    std::unique_ptr<QSProxyInfo> Proxy(int port, const char* user = "alice", const char* password = "secret",
                                       const char* domain = nullptr) {
        struct sockaddr_in sin = Loopback(port);
        // Each record points at a loopback proxy port. Passing null user and password gives a
        // proxy that cannot answer a 407.
        return std::unique_ptr<QSProxyInfo>(
            new QSProxyInfo(reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin), user, password, domain));
    }
    // One GET through an established connection.
    void ExpectRequestWorks(QSHTTPConnection* c) {
        auto req = Get();
        std::string body;
        EXPECT_EQ(QSHTTP_COMPLETE, Fetch(c, req.get(), &body));
        EXPECT_EQ("through", body);
    }
    ScriptedPeer m_target;
};

TEST_F(ConnectionTest, DirectConnectionIsReusedUntilThePeerCloses) {
    ScriptedPeer peer;
    // The peer's first connection reads one request and closes. The second only waits, so it is
    // the one a reconnect gets.
    ASSERT_TRUE(peer.Start(R"({"connections": [[["recv_request"], ["close"]], [["wait_close", 10]]]})"));
    auto c = Connection(peer.port());
    ASSERT_EQ(QSHTTP_COMPLETE, c->timed_connect(10));
    EXPECT_EQ(QSHTTPConnection::kStateDone, c->m_state);
    EXPECT_NE(nullptr, c->m_ssl);
    int fd = c->m_socket;
    // Still usable: complete at once, same socket.
    EXPECT_EQ(QSHTTP_COMPLETE, c->do_connect());
    EXPECT_EQ(fd, c->m_socket);
    // The peer closes once it has a request; a closed connection is not reused.
    const std::string req = "GET / HTTP/1.0\r\n\r\n";
    unsigned sent = 0;
    ASSERT_EQ(QSHTTP_COMPLETE, c->timed_send(req.data(), unsigned(req.size()), &sent, 10));
    // POLLRDHUP waits until the peer's close has reached this socket. Without that wait,
    // is_connected could run before the close arrives.
    struct pollfd closed = {c->m_socket, POLLRDHUP, 0};
    ASSERT_EQ(1, poll(&closed, 1, 30000));
    EXPECT_FALSE(c->is_connected());
    // A closed connection is not reused: reconnecting opens the peer's second connection.
    ASSERT_EQ(QSHTTP_COMPLETE, c->timed_connect(10));
    EXPECT_EQ(2, peer.Connections());
    // disconnect sets the socket to -1, drops the TLS handle and returns the state to kStateStart,
    // ready for another timed_connect.
    c->disconnect();
    EXPECT_EQ(-1, c->m_socket);
    EXPECT_EQ(nullptr, c->m_ssl);
    EXPECT_EQ(QSHTTPConnection::kStateStart, c->m_state);
}

// Every row must fail with QSHTTP_ERR_SSL and close its socket. The system code is SSL_ERROR_SSL
// when the chain, name or expiry is refused, and QSSSL_E_CERT_REJECTED when a trusted certificate
// does not match the pinned hash.
TEST_F(ConnectionTest, CertificateRefusalsKeepTheTlsCode) {
    struct {
        const char* cert;
        const char* hash;
        int sys;
    } cases[] = {
        {"untrusted", "", SSL_ERROR_SSL},
        {"wronghost", "", SSL_ERROR_SSL},
        {"expired", "", SSL_ERROR_SSL},
        {"server", "00112233445566778899aabbccddeeff", QSSSL_E_CERT_REJECTED},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.cert);
        ScriptedPeer peer;
        ASSERT_TRUE(peer.Start(R"({"connections": [[["wait_close", 5]]]})", k.cert));
        // The hash is stored on the fixture's shared session, so each row sets it before
        // connecting.
        QSSSL_set_cert_hash(&m_sess, k.hash);
        auto c = Connection(peer.port());
        EXPECT_EQ(QSHTTP_ERROR, c->timed_connect(10));
        int sys = 0;
        EXPECT_EQ(QSHTTP_ERR_SSL, c->get_error(&sys));
        EXPECT_EQ(k.sys, sys);
        EXPECT_EQ(-1, c->m_socket);
    }
}

TEST_F(ConnectionTest, TimeLimitsAndRefusedConnections) {
    ScriptedPeer silent;
    // "raw" followed by a 30 s sleep accepts the TCP connection but never takes part in the
    // handshake, so only the time limit can end the connect.
    ASSERT_TRUE(silent.Start(R"({"connections": [[["raw"], ["sleep", 30]]], "repeat_last": true})"));
    auto c = Connection(silent.port());
    long start = NowMs();
    EXPECT_EQ(QSHTTP_ERROR, c->timed_connect(2));
    long took = NowMs() - start;
    EXPECT_GE(took, 1000);
    // Well before the peer's 30 s of silence ends: the limit, not the peer, ended it
    // (no tighter bound: a busy machine may run this late).
    EXPECT_LT(took, 20000);
    int sys = 0;
    c->get_error(&sys);
    EXPECT_EQ(110, sys);

    // FreePort gives a port with no listener, so the connect fails at once with QSHTTP_ERR_SYSTEM
    // and ECONNREFUSED.
    auto refused = Connection(FreePort());
    EXPECT_EQ(QSHTTP_ERROR, refused->timed_connect(5));
    EXPECT_EQ(QSHTTP_ERR_SYSTEM, refused->get_error(&sys));
    EXPECT_EQ(ECONNREFUSED, sys);
}

// Descriptor 0 is as good a socket as any other.
TEST_F(ConnectionTest, SocketOnDescriptorZero) {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Start(R"({"connections": [[["recv_request"], ["send", )" +
                           Js(Response("HTTP/1.1 200 OK", "zero")) + R"(], ["wait_close", 10]]]})"));
    // With descriptor 0 closed, the next socket gets the lowest free descriptor, 0. The duplicate
    // kept in saved restores stdin afterwards.
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    close(0);
    auto c = Connection(peer.port());
    int r = c->timed_connect(10);
    int sock = c->m_socket;
    auto req = Get();
    std::string body;
    // The fetch runs and the connection is destroyed before stdin is restored and before any
    // check. A failed expectation therefore cannot leave descriptor 0 closed or held by the test
    // socket.
    int fetched = r == QSHTTP_COMPLETE ? Fetch(c.get(), req.get(), &body) : r;
    c.reset();
    dup2(saved, 0);
    close(saved);
    EXPECT_EQ(QSHTTP_COMPLETE, r);
    EXPECT_EQ(0, sock);
    EXPECT_EQ(QSHTTP_COMPLETE, fetched);
    EXPECT_EQ("zero", body);
}

// The channel library takes the socket and TLS handle; the connection then
// closes neither.
TEST_F(ConnectionTest, HandOverOfSocketAndTlsHandle) {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Start(R"({"connections": [[["recv_request"], ["send", )" +
                           Js(Response("HTTP/1.1 200 OK", "kept")) + R"(], ["wait_close", 10]]]})"));
    auto c = Connection(peer.port());
    ASSERT_EQ(QSHTTP_COMPLETE, c->timed_connect(10));
    int sock = -1;
    QSSSL* ssl = nullptr;
    // hand_over moves the socket and TLS handle out and resets the connection's fields. Destroying
    // the connection then closes neither, which fcntl confirms.
    ASSERT_EQ(0, c->hand_over(&sock, &ssl));
    EXPECT_EQ(-1, c->m_socket);
    EXPECT_EQ(nullptr, c->m_ssl);
    c.reset();
    ASSERT_NE(-1, fcntl(sock, F_GETFD));
    std::string req = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
    unsigned sent = 0;
    EXPECT_EQ(0, QSSSL_send(ssl, req.data(), unsigned(req.size()), &sent));
    std::string got;
    long end = NowMs() + 5000;
    // The loop reads until the body text appears or 5 seconds pass. A result of 11 waits up to a
    // second for readable data and tries again; any other non-zero result stops the loop.
    while (got.find("kept") == std::string::npos && NowMs() < end) {
        char buf[256];
        unsigned n = 0;
        int r = QSSSL_recv(ssl, buf, sizeof(buf), &n);
        got.append(buf, n);
        if (r == 11) {
            struct pollfd in = {sock, POLLIN, 0};
            poll(&in, 1, 1000);
        } else if (r != 0) {
            break;
        }
    }
    EXPECT_NE(std::string::npos, got.find("kept"));
    // After the hand-over the caller owns the TLS handle and has to shut it down.
    QSSSL_shutdown_close(ssl);
    int s2;
    QSSSL* t2;
    // A connection that never connected has nothing to hand over, and it refuses with 22.
    auto empty = Connection(peer.port());
    EXPECT_EQ(22, empty->hand_over(&s2, &t2));
}

struct RefusalCase {
    const char* name;
    std::string proxyScript;  // JSON list of connection scripts
    bool credentials;
    // errClass is the class get_error must return, and sys is the system code it must report
    // through its pointer.
    int errClass;
    int sys;
    std::vector<std::vector<std::string>> authLines;  // per CONNECT: lines that must be in it ("" none)
};

// Each row scripts a proxy that ends up refusing. The connection must fail with the row's error
// class. The proxy must receive one CONNECT per authLines entry, each aimed at the target,
// carrying the listed lines or, for "", no Proxy-Authorization at all.
TEST_F(ConnectionTest, ProxyRefusals) {
    StartTarget();
    const std::string p200close = Answer("HTTP/1.1 200 OK\r\nProxy-Connection: close");
    // In "basic refused" the first CONNECT is bare and the second carries Basic credentials, which
    // draw a second 407. In "third 407" the NTLM negotiate and authenticate rounds are followed by
    // one more 407, and the connection gives up.
    const RefusalCase cases[] = {
        {"403", "[" + Ask(Answer("HTTP/1.1 403 Forbidden\r\nContent-Length: 0")) + "]", true,
         QSHTTP_ERR_PROXY_STATUS, 0, {{""}}},
        {"200 then close", "[" + Ask(p200close, R"(["close"])") + "]", true, QSHTTP_ERR_SYSTEM, 0, {{""}}},
        {"no credentials", "[" + Ask(k407Basic) + "]", false, QSHTTP_ERR_PROXY_AUTH, 0, {{""}}},
        {"basic refused", "[" + Ask(k407Basic) + "," + Ask(k407Basic) + "]", true, QSHTTP_ERR_PROXY_AUTH, 0,
         {{""}, {kBasic}}},
        {"third 407",
         "[" + Ask(k407Ntlm) + R"(, [["recv_request"], ["send", )" + k407Challenge + R"(], ["recv_request"], ["send", )" +
             k407Challenge + R"(], ["wait_close", 10]]])",
         true, QSHTTP_ERR_PROXY_AUTH, 0, {{""}, {kNegotiate}, {kAuthenticate}}},
    };
    for (const RefusalCase& k : cases) {
        SCOPED_TRACE(k.name);
        ScriptedPeer proxy;
        ASSERT_TRUE(proxy.Start(R"({"connections": )" + k.proxyScript + "}", ""));
        // Without credentials the first 407 cannot be answered, so the proxy sees a single
        // CONNECT.
        auto info = k.credentials ? Proxy(proxy.port()) : Proxy(proxy.port(), nullptr, nullptr);
        auto c = Connection(m_target.port(), "localhost", info.get());
        EXPECT_EQ(QSHTTP_ERROR, c->timed_connect(10));
        // sys starts at -1, so a get_error that never writes it fails the check against the
        // expected code.
        int sys = -1;
        EXPECT_EQ(k.errClass, c->get_error(&sys));
        EXPECT_EQ(k.sys, sys);
        std::vector<std::string> reqs = proxy.Requests();
        ASSERT_EQ(k.authLines.size(), reqs.size());
        for (size_t i = 0; i < reqs.size(); i++) {
            EXPECT_EQ(0u, reqs[i].find("CONNECT localhost:" + std::to_string(m_target.port()) + " HTTP/1.1\r\n"));
            for (const std::string& line : k.authLines[i]) {
                if (line.empty())
                    EXPECT_FALSE(Has(reqs[i], "Proxy-Authorization")) << reqs[i];
                else
                    EXPECT_TRUE(Has(reqs[i], line)) << reqs[i];
            }
        }
    }
    // A refused proxy never turns into a direct connection: a connection made
    // now is the first the target ever accepted (it would have been taken
    // after any the refusals made, and its record exists once its handshake is done).
    auto probe = Connection(m_target.port());
    // The wide 30 s limit allows for a slow machine. The probe only has to finish its handshake so
    // that the target has recorded the connection.
    ASSERT_EQ(QSHTTP_COMPLETE, probe->timed_connect(30));
    EXPECT_EQ(std::vector<int>{0}, m_target.AcceptedConnections());
    // Neither the password nor its base64 form may appear anywhere in the captured log.
    EXPECT_EQ(std::string::npos, LogCapture::Get().Text().find("secret"));
    EXPECT_EQ(std::string::npos, LogCapture::Get().Text().find("YWxpY2U6c2VjcmV0"));
}

struct SuccessCase {
    const char* name;
    std::string proxyScript;
    int connections;
    std::vector<std::string> authLines;  // of the last CONNECT
};

// Each proxy script ends with a 200 and a tunnel to the TLS target. A GET through it must return
// "through", the proxy must have seen the row's number of connections, and the last CONNECT must
// carry the row's auth lines.
TEST_F(ConnectionTest, ProxyNegotiationsThatSucceed) {
    StartTarget();
    const std::string tunnel = R"(["tunnel"])";
    const SuccessCase cases[] = {
        {"open proxy", "[" + Ask(k200, tunnel) + "]", 1, {}},
        {"basic, Proxy-Connection: close",
         "[" + Ask(Answer("HTTP/1.0 407 Auth\r\nProxy-Authenticate: Basic realm=\"r\"\r\nProxy-Connection: close") +
                       R"(, ["send", "<html>denied</html>"])",
                   R"(["close"])") +
             "," + Ask(k200, tunnel) + "]",
         2,
         {kBasic}},
        {"basic, Connection: close",
         "[" + Ask(Answer("HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"r\"\r\nConnection: close") +
                       R"(, ["send", "<html>denied</html>"])",
                   R"(["close"])") +
             "," + Ask(k200, tunnel) + "]",
         2,
         {kBasic}},
        {"ntlm", "[" + Ask(k407Ntlm) + R"(, [["recv_request"], ["send", )" + k407Challenge +
                     R"(], ["recv_request"], ["send", )" + k200 + "], " + tunnel + "]]",
         2,
         {kAuthenticate}},
        {"basic offered before ntlm",
         "[" + Ask(Answer("HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"r\"\r\nProxy-Authenticate: NTLM\r\n"
                          "Content-Length: 5\r\n\r\nabcde")) +
             R"(, [["recv_request"], ["send", )" + k407Challenge + R"(], ["recv_request"], ["send", )" + k200 + "], " +
             tunnel + "]]",
         2,
         {kAuthenticate}},
    };
    for (const SuccessCase& k : cases) {
        SCOPED_TRACE(k.name);
        ScriptedPeer proxy;
        ASSERT_TRUE(proxy.Start(R"({"connections": )" + k.proxyScript + "}", ""));
        // The user name carries a domain part before a backslash, and the same record serves both
        // Basic and NTLM rows.
        auto info = Proxy(proxy.port(), "CORP\\alice", "secret");
        auto c = Connection(m_target.port(), "localhost", info.get());
        ASSERT_EQ(QSHTTP_COMPLETE, c->timed_connect(10)) << proxy.errors();
        ExpectRequestWorks(c.get());
        EXPECT_EQ(k.connections, proxy.Connections());
        std::vector<std::string> reqs = proxy.Requests();
        ASSERT_FALSE(reqs.empty());
        for (const std::string& line : k.authLines) EXPECT_TRUE(Has(reqs.back(), line)) << reqs.back();
        // When Basic and NTLM are both offered, NTLM is chosen, so the request before the last
        // must be the negotiate.
        if (std::string(k.name) == "basic offered before ntlm") {
            EXPECT_TRUE(Has(reqs[reqs.size() - 2], kNegotiate));
        }
    }
}

TEST_F(ConnectionTest, ConnectRequestTarget) {
    struct {
        const char* host;
        const char* target;
    } cases[] = {
        {"localhost", "localhost:443"},
        {"10.1.2.3", "10.1.2.3:443"},
        {"fe80::1", "[fe80::1]:443"},
        {"0::ffff:127.0.0.1", "[::ffff:127.0.0.1]:443"},
    };
    ScriptedPeer proxy;
    ASSERT_TRUE(proxy.Start(R"({"connections": [)" + Ask(Answer("HTTP/1.1 403 No\r\nContent-Length: 0")) +
                                R"(], "repeat_last": true})",
                            ""));
    auto info = Proxy(proxy.port());
    for (auto& k : cases) {
        // Port 443 here only sets the port that appears in the CONNECT target.
        auto c = Connection(443, k.host, info.get());
        EXPECT_EQ(QSHTTP_ERROR, c->timed_connect(10));
    }
    std::vector<std::string> reqs = proxy.Requests();
    ASSERT_EQ(4u, reqs.size());
    for (size_t i = 0; i < 4; i++) {
        std::string t = cases[i].target;
        // The whole request is checked exactly: the CONNECT line, a fixed User-Agent, and a Host
        // equal to the target without its final ":port", so IPv6 brackets stay.
        EXPECT_EQ("CONNECT " + t + " HTTP/1.1\r\nUser-Agent: Mozilla/4.0\r\nHost: " + t.substr(0, t.rfind(':')) +
                      "\r\n\r\n",
                  reqs[i]);
    }
}

// A proxy record whose address is 0.0.0.0 means no proxy.
TEST_F(ConnectionTest, UnusedProxyRecordConnectsDirectly) {
    StartTarget();
    QSProxyInfo none;
    // A default-built record is not in use, so the connection goes straight to the target.
    EXPECT_FALSE(none.in_use());
    auto c = Connection(m_target.port(), "localhost", &none);
    ASSERT_EQ(QSHTTP_COMPLETE, c->timed_connect(10));
    ExpectRequestWorks(c.get());
}

}  // namespace
