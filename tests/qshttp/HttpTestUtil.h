// Shared fixture of the HTTP connection and requester tests.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <memory>
#include <string>

#include "tests/pki/TestPeers.h"
#include "xplatform/qshttp/QSHTTPConnection.h"
#include "xplatform/qshttp/QSHTTPRequester.h"
#include "xplatform/qshttp/QSProxyInfo.h"
#include "xplatform/qsssl/QSSSL.h"
#include "xplatform/qsxp/QSStr.h"

// Each test starts with an empty log capture and a TLS session that trusts the test CA. The
// captured log is printed to stderr only when the test has failed.
class HttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        testpeers::LogCapture::Get().Clear();
        ASSERT_TRUE(testpeers::Pki::Get().ok());
        m_ca = testpeers::Pki::Get().ca();
        // The session is built from the CA text and initialised here, before any connection from
        // Connection() borrows it through m_ssl_sess.
        m_sess = QSSSLSession(m_ca.c_str());
        ASSERT_EQ(0, QSSSL_init(&m_sess, false));
    }
    void TearDown() override {
        QSSSL_free(&m_sess);
        if (HasFailure()) fprintf(stderr, "--- log\n%s", testpeers::LogCapture::Get().Text().c_str());
    }

    // A non-blocking connection to 127.0.0.1:port for the given name.
    std::unique_ptr<QSHTTPConnection> Connection(int port, const char* host = "localhost",
                                                 QSProxyInfo* proxy = nullptr) {
        struct sockaddr_in sin = testpeers::Loopback(port);
        std::unique_ptr<QSHTTPConnection> c(
            new QSHTTPConnection(reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin), host, nullptr, 0));
        // The connection stores raw pointers to the fixture's session and to the caller's proxy
        // record, so neither may be freed while the connection is in use.
        c->m_ssl_sess = &m_sess;
        c->m_proxy_info = proxy;
        c->set_nonblocking(true);
        return c;
    }

    // A GET request of the given path with a Host line.
    static std::unique_ptr<QSHTTPRequester> Get(const char* path = "/", const char* version = "1.1") {
        std::unique_ptr<QSHTTPRequester> r(new QSHTTPRequester(nullptr));
        r->set_method("GET");
        r->set_uri(path);
        r->set_version(version);
        r->set_host("Host: localhost");
        return r;
    }

    // Request, headers and body into a string, 10 seconds each; the last result.
    static int Fetch(QSHTTPConnection* c, QSHTTPRequester* r, std::string* body) {
        // Each phase ends the chain on anything but QSHTTP_COMPLETE. The caller therefore gets the
        // first failing phase's code, and body is written only if the body phase ran.
        int res = r->timed_request(c, nullptr, 10);
        if (res != QSHTTP_COMPLETE) return res;
        res = r->get_response_headers(c, 10);
        if (res != QSHTTP_COMPLETE) return res;
        QSStr s;
        res = r->get_response_body(c, &s, 10);
        // The body is copied with its explicit length, so zero bytes inside it survive.
        if (body) body->assign(s.c_str(), size_t(s.length()));
        return res;
    }

    std::string m_ca;
    QSSSLSession m_sess{};
};

inline std::string Response(const std::string& statusAndHeaders, const std::string& body) {
    // A Content-Length matching the body is appended, then the blank line. For example,
    // Response("HTTP/1.1 200 OK", "kept") ends with "Content-Length: 4\r\n\r\nkept".
    return statusAndHeaders + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// JSON string literal of a text (for the scripted peer's scripts).
inline std::string Js(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c >= 0x7f) {
            char b[8];
            snprintf(b, sizeof(b), "\\u%04x", c);
            out += b;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}
