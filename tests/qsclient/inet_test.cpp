// The HTTPS client with its cookie jar against the test gateway: request
// headers, Set-Cookie parsing, cookie paths, the cookie string, result codes
// and connection failures.
// TIMEOUT: 300
#include <gtest/gtest.h>
#include <poll.h>

#include "tests/qsclient/GatewayPeer.h"
#include "xplatform/qsclient/QSInet.h"

using namespace gwpeer;

namespace {

// Builds a complete HTTP/1.1 200 answer with one Set-Cookie line per entry and the two-byte body
// "ok". The line ends are written as backslash escapes rather than real CR LF, so that they stay
// legal inside the JSON string that Fault builds, where they read as CR LF.
std::string RawAnswer(const std::vector<std::string>& setCookies) {
    std::string raw = "HTTP/1.1 200 OK\\r\\n";
    for (const std::string& c : setCookies) raw += "Set-Cookie: " + c + "\\r\\n";
    return raw + "Content-Length: 2\\r\\n\\r\\nok";
}

// Builds one fault entry as JSON text that binds a request path to the "raw" action and its answer
// text. The raw text is pasted in without escaping, so it must not hold a double quote.
std::string Fault(const std::string& path, const std::string& raw) {
    return "{\"path\": \"" + path + "\", \"action\": \"raw\", \"raw\": \"" + raw + "\"}";
}

// Each test gets its own gateway on the "basic" scenario with two raw-answer faults, /c1 and /c2,
// and a QSInet that trusts the shared test CA.
class InetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(GatewayPki::Get().ok());
        // Builds twelve cookies, K1=1 through K12=12, for /c2. That is two more than the ten
        // Set-Cookie headers the client takes from one answer.
        std::vector<std::string> twelve;
        for (int i = 1; i <= 12; i++) twelve.push_back("K" + std::to_string(i) + "=" + std::to_string(i));
        // /c1 mixes one cookie of each kind: plain, secure with a path, a path with an expiry, an
        // empty value, secure at the root path, an empty name, and no '=' at all. The test expects
        // the last two never to reach the jar.
        std::string faults = "faults=[" +
                             Fault("/c1", RawAnswer({"A=1", "B=2; secure; path=/x",
                                                     "C=3; path=/c; expires=Wed, 01 Jan 2031 00:00:00 GMT", "D=",
                                                     "E=5; path=/; secure", "=bad", "noequals"})) +
                             ", " + Fault("/c2", RawAnswer(twelve)) + "]";
        ASSERT_TRUE(m_gw.Start("basic", {faults}));
        // Start and Ready are checked apart, so that a gateway that launched but did not come up
        // prints its errors.
        ASSERT_TRUE(m_gw.Ready()) << m_gw.errors();
        // The trust file must be set before any open, because the certificate check happens during
        // open.
        m_inet.setTrustFile(GatewayPki::Get().ca().c_str());
    }
    // Opens HTTPS to loopback on the gateway's port. Tests pass flags such as
    // kQSInetFlagNoKeepAlive to change the request headers.
    int Open(unsigned long flags = 0) {
        return m_inet.open("127.0.0.1", m_gw.port(), kSchemeHttps, nullptr, 0, flags, 30);
    }
    // GET and read the whole answer; the status.
    int Get(const char* target) {
        // Sends an HTTP/1.0 GET with no referer, accept type, extra headers or body. A send error
        // is returned in place of a status.
        int r = m_inet.httpSendRequest("GET", target, "1.0", nullptr, 0, nullptr, nullptr, nullptr, 0);
        if (r != 0) return r;
        QSStr body;
        int status = 0;
        // The result is not checked here, so a failed read leaves the status at 0.
        m_inet.httpGetResponseCode(&status);
        // The body is read to its end even though only the status is returned, and that read must
        // succeed.
        EXPECT_EQ(0, m_inet.httpRecvResponse(body));
        return status;
    }
    // The raw answers end their connection: waits until the close is here, so
    // that the next request takes a new connection instead of the dead one.
    void WaitForClose() {
        // A socket below 0 means no connection is open, so there is no close to wait for.
        int fd = m_inet.getSocket();
        if (fd < 0) return;
        // POLLRDHUP reports the peer's half-close. Exactly one ready descriptor is required within
        // 30000 ms; a timeout fails the test.
        struct pollfd p = {fd, POLLRDHUP, 0};
        ASSERT_EQ(1, poll(&p, 1, 30000));
    }
    // Returns the gateway's newest request record, or an empty Json when none is recorded.
    Json LastRequest() {
        std::vector<Json> recs = m_gw.Records();
        return recs.empty() ? Json() : recs.back();
    }
    // Looks the cookie up by name without attributes and returns its value. On failure it returns
    // the code as "<n>", so errors compare as strings; for example, a cookie that is not in the
    // jar gives "<-11>".
    std::string Cookie(const char* name) {
        QSStr v;
        int r = m_inet.httpGetCookie(name, nullptr, v, false);
        return r == 0 ? std::string(v.c_str()) : "<" + std::to_string(r) + ">";
    }

    Gateway m_gw;
    QSInet m_inet{"ua/1", false};
};

// The raw answer from /c1 closes its connection, so the test waits for the close before the next
// Get.
TEST_F(InetTest, SetCookieHeadersIntoTheJar) {
    ASSERT_EQ(0, Open());
    EXPECT_EQ(200, Get("/c1"));
    WaitForClose();
    EXPECT_EQ("1", Cookie("A"));
    EXPECT_EQ("2", Cookie("B"));
    EXPECT_EQ("3", Cookie("C"));
    // D is stored with an empty value, which is not the same as being absent; an absent cookie
    // would give "<-11>".
    EXPECT_EQ("", Cookie("D"));
    EXPECT_EQ("5", Cookie("E"));
    // Neither the header without '=' nor the one with an empty name ("=bad") creates a cookie.
    EXPECT_EQ("<-11>", Cookie("noequals"));
    EXPECT_EQ("<-11>", Cookie(""));
    QSStr all;
    // With attributes set to true, every cookie is written with a "path=" item, empty when no path
    // was given ("D=; path="). "secure" comes after the path.
    ASSERT_EQ(0, m_inet.httpGetCookie(nullptr, nullptr, all, true));
    std::string s = all.c_str();
    for (const char* item : {"A=1; path=", "B=2; path=/x; secure", "C=3; path=/c; expires=Wed, 01 Jan 2031 00:00:00 GMT",
                             "D=; path=", "E=5; path=/; secure"})
        EXPECT_NE(std::string::npos, s.find(item)) << item << " in " << s;
    EXPECT_EQ(std::string::npos, s.find("bad"));
    QSStr plain;
    ASSERT_EQ(0, m_inet.httpGetCookie(nullptr, nullptr, plain, false));
    // Without attributes the string holds only names and values, so "path=" never appears.
    EXPECT_EQ(std::string::npos, std::string(plain.c_str()).find("path="));

    // Cookies go where their path leads (compared without case).
    const struct {
        const char* target;
        const char* sent;
        const char* notSent;
    } cases[] = {
        {"/x/y", "ABDE", "C"},
        {"/X/y", "ABDE", "C"},
        {"/other", "ADE", "BC"},
        {"/c/1", "ACDE", "B"},
    };
    // Each letter in sent and notSent names one /c1 cookie. A and D have an empty path and go to
    // every target here, and E (path "/") goes to every target that begins with "/". B goes only
    // under /x (also /X, since paths are compared without case), and C goes only under /c.
    for (const auto& c : cases) {
        Get(c.target);
        Json rec = LastRequest();
        // std::string(1, *n) turns the single letter into the cookie name to look for.
        for (const char* n = c.sent; *n; n++) EXPECT_TRUE(rec["cookies"].has(std::string(1, *n))) << c.target << *n;
        for (const char* n = c.notSent; *n; n++)
            EXPECT_FALSE(rec["cookies"].has(std::string(1, *n))) << c.target << *n;
    }
    // An absolute URL as object does not begin with the path "/".
    std::string absolute = m_gw.url("/other");
    Get(absolute.c_str());
    Json rec = LastRequest();
    // The target reaches the gateway exactly as given.
    EXPECT_EQ(absolute, rec["target"].str());
    EXPECT_TRUE(rec["cookies"].has("A"));
    EXPECT_FALSE(rec["cookies"].has("E"));

    // At most ten Set-Cookie headers of one answer are taken.
    EXPECT_EQ(200, Get("/c2"));
    WaitForClose();
    EXPECT_EQ("10", Cookie("K10"));
    EXPECT_EQ("<-11>", Cookie("K11"));
}

TEST_F(InetTest, SessionCookieAndCookieString) {
    ASSERT_EQ(0, Open());
    // A null path gives the session cookie path "/" and the secure flag, and the Cookie request
    // header carries it in that attribute form.
    EXPECT_EQ(0, m_inet.httpSetCookie("QSID", nullptr, "v1"));
    EXPECT_EQ(0, m_inet.httpSetCookie("Other", "/quve", "o"));
    Get("/quve/home/index.cgi");
    EXPECT_NE(std::string::npos, Gateway::Header(LastRequest(), "Cookie").find("QSID=v1; path=/; secure"));
    EXPECT_TRUE(LastRequest()["cookies"].has("Other"));

    // The string read back gives the same names and values and no attribute cookies.
    Get("/c1");
    WaitForClose();
    QSStr text;
    // The cookie string is taken before close, because close empties the jar.
    ASSERT_EQ(0, m_inet.httpGetCookie(nullptr, nullptr, text, true));
    m_inet.close();
    // Once closed, even reading the jar fails with QSINET_E_NOT_OPEN.
    EXPECT_EQ(QSINET_E_NOT_OPEN, m_inet.httpGetCookie(nullptr, nullptr, text, true));
    ASSERT_EQ(0, Open());
    EXPECT_EQ("<-11>", Cookie("A"));  // close empties the jar
    // The string read back earlier is parsed into the new jar. A null string is accepted as well
    // and returns 0.
    EXPECT_EQ(0, m_inet.httpSetCookies(text.c_str(), nullptr));
    EXPECT_EQ(0, m_inet.httpSetCookies(nullptr, nullptr));
    EXPECT_EQ("1", Cookie("A"));
    EXPECT_EQ("2", Cookie("B"));
    EXPECT_EQ("3", Cookie("C"));
    EXPECT_EQ("v1", Cookie("QSID"));
    // The attribute words in the string ("path", "expires", "secure") are not turned into cookies
    // of their own.
    EXPECT_EQ("<-11>", Cookie("path"));
    EXPECT_EQ("<-11>", Cookie("expires"));
    EXPECT_EQ("<-11>", Cookie("secure"));
    QSStr again;
    m_inet.httpGetCookie(nullptr, nullptr, again, true);
    // After the round trip no cookie keeps its secure flag, while the path items survive.
    EXPECT_EQ(std::string::npos, std::string(again.c_str()).find("secure"));
    EXPECT_NE(std::string::npos, std::string(again.c_str()).find("B=2; path=/"));
    // The parse accepts leading spaces and ';' without a following space, and uses "/z" as the
    // path given in the call. The bare item "H" without '=' is dropped.
    EXPECT_EQ(0, m_inet.httpSetCookies("  F=6;G=7; path=/z;H", "/z"));
    EXPECT_EQ("6", Cookie("F"));
    EXPECT_EQ("7", Cookie("G"));
    EXPECT_EQ("<-11>", Cookie("H"));
}

TEST_F(InetTest, RequestHeaders) {
    ASSERT_EQ(0, Open());
    const QSInet::_QSPair extra[] = {{"X-One", "1"}, {nullptr, nullptr}};
    // The arguments are version "1.0", a referer, an Accept type and one extra header pair; the
    // pair list ends with a {nullptr, nullptr} entry. No body is sent.
    ASSERT_EQ(0, m_inet.httpSendRequest("GET", "/h1", "1.0", "https://ref/", 0, "text/html", extra, nullptr, 0));
    Json rec = LastRequest();
    EXPECT_EQ("HTTP/1.0", rec["version"].str());
    EXPECT_EQ("127.0.0.1", Gateway::Header(rec, "Host"));
    EXPECT_EQ("text/html", Gateway::Header(rec, "Accept"));
    // Accept-Language and Connection are added even though the call names neither.
    EXPECT_EQ("en-us", Gateway::Header(rec, "Accept-Language"));
    EXPECT_EQ("Keep-Alive", Gateway::Header(rec, "Connection"));
    EXPECT_EQ("ua/1", Gateway::Header(rec, "User-Agent"));
    EXPECT_EQ("https://ref/", Gateway::Header(rec, "Referer"));
    EXPECT_EQ("1", Gateway::Header(rec, "X-One"));
    // With no body there is no Content-length header at all; Header returns "" for an absent
    // header.
    EXPECT_EQ("", Gateway::Header(rec, "Content-length"));

    // A null user agent falls back to "qsclient/5.0".
    m_inet.setUserAgent(nullptr);
    ASSERT_EQ(0, m_inet.httpSendRequest("POST", "/h2", nullptr, nullptr, 0, nullptr, nullptr, "", 0));
    rec = LastRequest();
    EXPECT_EQ("*/*", Gateway::Header(rec, "Accept"));
    EXPECT_EQ("qsclient/5.0", Gateway::Header(rec, "User-Agent"));
    EXPECT_EQ("0", Gateway::Header(rec, "Content-length"));
    EXPECT_EQ("", Gateway::Header(rec, "Referer"));
    ASSERT_EQ(0, m_inet.httpSendRequest("POST", "/h3", nullptr, nullptr, 0, nullptr, nullptr, "a=1&b=2", 7));
    EXPECT_EQ("7", Gateway::Header(LastRequest(), "Content-length"));
    EXPECT_EQ("a=1&b=2", LastRequest()["body"].str());

    // Flag 4 leaves the Connection header out.
    m_inet.close();
    // Reopening with kQSInetFlagNoKeepAlive leaves the Connection header out of the next request.
    ASSERT_EQ(0, Open(kQSInetFlagNoKeepAlive));
    ASSERT_EQ(0, m_inet.httpSendRequest("GET", "/h4", "1.0", nullptr, 0, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ("", Gateway::Header(LastRequest(), "Connection"));
}

TEST_F(InetTest, ResultCodes) {
    QSStr text;
    int code = 0;
    // Before any open, the send, status and body calls all return QSINET_E_NOT_OPEN, and the
    // socket is -1.
    EXPECT_EQ(QSINET_E_NOT_OPEN, m_inet.httpSendRequest("GET", "/", "1.0", nullptr, 0, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(QSINET_E_NOT_OPEN, m_inet.httpGetResponseCode(&code));
    EXPECT_EQ(QSINET_E_NOT_OPEN, m_inet.httpRecvResponse(text));
    EXPECT_EQ(-1, m_inet.getSocket());
    // Plain HTTP is refused, and the object stays closed afterwards.
    EXPECT_EQ(QSINET_E_UNSUPPORTED, m_inet.open("127.0.0.1", m_gw.port(), kSchemeHttp, nullptr, 0, 0, 30));
    EXPECT_FALSE(m_inet.isOpen());
    // An empty name, a null name and a name that cannot be resolved all give QSINET_E_RESOLVE.
    EXPECT_EQ(QSINET_E_RESOLVE, m_inet.open("", m_gw.port(), kSchemeHttps, nullptr, 0, 0, 30));
    EXPECT_EQ(QSINET_E_RESOLVE, m_inet.open(nullptr, m_gw.port(), kSchemeHttps, nullptr, 0, 0, 30));
    EXPECT_EQ(QSINET_E_RESOLVE, m_inet.open("no-such-host.invalid", m_gw.port(), kSchemeHttps, nullptr, 0, 0, 30));

    ASSERT_EQ(0, Open());
    EXPECT_GE(m_inet.getSocket(), 0);
    // Opening an object that is already open fails, and the first connection stays usable.
    EXPECT_EQ(QSINET_E_ALREADY_OPEN, Open());
    // With no request sent, a valid pointer gets QSINET_E_REQUEST but a null pointer gets
    // QSINET_E_ARGUMENT. So the null check comes before the request check.
    EXPECT_EQ(QSINET_E_REQUEST, m_inet.httpGetResponseCode(&code));
    EXPECT_EQ(QSINET_E_ARGUMENT, m_inet.httpGetResponseCode(nullptr));
    // Only version "1.0" is accepted here; "1.1" gives QSINET_E_UNSUPPORTED.
    EXPECT_EQ(QSINET_E_UNSUPPORTED, m_inet.httpSendRequest("GET", "/", "1.1", nullptr, 0, nullptr, nullptr, nullptr, 0));
    // Targets holding a space, CR LF, a tab or DEL are rejected before anything is sent, and so is
    // an empty target.
    for (const char* bad : {"/a b", "/a\r\nX-Injected: 1", "/a\tb", "", "/\x7f"})
        EXPECT_EQ(QSINET_E_ARGUMENT, m_inet.httpSendRequest("GET", bad, "1.0", nullptr, 0, nullptr, nullptr, nullptr, 0))
            << bad;
    // A three-byte body with a NUL inside is refused even though its length is given.
    const char withNul[] = "a\0b";
    EXPECT_EQ(QSINET_E_ARGUMENT, m_inet.httpSendRequest("POST", "/p", "1.0", nullptr, 0, nullptr, nullptr, withNul, 3));
    // A header value with CR or LF never reaches the wire.
    m_inet.setUserAgent("ua\r\nX-Injected: 1");
    // A CR or LF in the user agent is caught only when the request is sent, and it gives
    // QSINET_E_REQUEST rather than QSINET_E_ARGUMENT.
    EXPECT_EQ(QSINET_E_REQUEST, m_inet.httpSendRequest("GET", "/ua", "1.0", nullptr, 0, nullptr, nullptr, nullptr, 0));
    m_inet.setUserAgent("ua/2");

    ASSERT_EQ(0, m_inet.httpSendRequest("GET", "/quve/home/index.cgi", "1.0", nullptr, 0, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(0, m_inet.httpGetResponseCode(&code));
    EXPECT_EQ(302, code);
    char small[8];
    // Header names match without case ("location" and "LOCATION"). An 8-byte buffer cannot hold
    // the Location value, so the call returns QSINET_E_TOO_LONG.
    EXPECT_EQ(QSINET_E_TOO_LONG, m_inet.httpGetResponseHeader("location", small, sizeof(small)));
    char big[256];
    EXPECT_EQ(0, m_inet.httpGetResponseHeader("LOCATION", big, sizeof(big)));
    EXPECT_STREQ("/quve-na/auth/url_default/welcome.cgi", big);
    EXPECT_EQ(QSINET_E_NOT_FOUND, m_inet.httpGetResponseHeader("X-None", big, sizeof(big)));
    // length starts at 7 so that the test can see the call write it. The body read afterwards must
    // have exactly that length.
    int length = 7;
    EXPECT_EQ(0, m_inet.httpGetContentLength(length));
    EXPECT_GE(length, 0);
    const char* values[4];
    int count = 4;
    // count goes in as the capacity of values (4) and comes back as the number found, here 1.
    EXPECT_EQ(0, m_inet.httpGetResponseHeaders("Content-Length", values, &count));
    EXPECT_EQ(1, count);
    EXPECT_EQ(0, m_inet.httpRecvResponse(text));
    EXPECT_EQ(length, text.length());
}

// A failed open leaves nothing half-open; the next open connects afresh.
TEST_F(InetTest, FailedOpenLeavesNothingBehind) {
    // FreePort gives a port with no listener, so open fails with QSINET_E_CONNECT. The object is
    // left closed with socket -1, and the same object then opens normally.
    int closedPort = testpeers::FreePort();
    EXPECT_EQ(QSINET_E_CONNECT, m_inet.open("127.0.0.1", closedPort, kSchemeHttps, nullptr, 0, 0, 5));
    EXPECT_FALSE(m_inet.isOpen());
    EXPECT_EQ(-1, m_inet.getSocket());
    EXPECT_EQ(0, Open());
    EXPECT_EQ(302, Get("/quve/home/index.cgi"));
    m_inet.close();

    // A refused certificate too.
    m_inet.setTrustFile(nullptr);
    EXPECT_EQ(QSINET_E_CONNECT, Open());
    EXPECT_FALSE(m_inet.isOpen());
    m_inet.setTrustFile(GatewayPki::Get().ca().c_str());
    // A pinned hash of "00" does not match the gateway's certificate, so open fails. A null hash
    // clears the pin again.
    m_inet.setCertHash("00");
    EXPECT_EQ(QSINET_E_CONNECT, Open());
    EXPECT_FALSE(m_inet.isOpen());
    m_inet.setCertHash(nullptr);
    EXPECT_EQ(0, Open());

    // The client: a failed open is retried with a new connection.
    TestClient client(m_gw.url());
    // At the client level the refused certificate gives QSCLIENT_E_CONNECTION, and the same client
    // object succeeds once trust is set.
    client.setTrustFile(nullptr);
    EXPECT_EQ(QSCLIENT_E_CONNECTION, client.InitiateSecureConnection());
    client.setTrustFile(GatewayPki::Get().ca().c_str());
    EXPECT_EQ(0, client.InitiateSecureConnection());
}

// A preset first-hop address is used in place of the name's.
TEST_F(InetTest, PresetRemoteAddress) {
    struct sockaddr_in sin = testpeers::Loopback(m_gw.port());
    // A null address, a length of 0 and a length of 129 are all rejected, while the real
    // sockaddr_in size is accepted.
    EXPECT_EQ(QSINET_E_ARGUMENT, m_inet.setRemoteAddr(nullptr, sizeof(sin)));
    EXPECT_EQ(QSINET_E_ARGUMENT, m_inet.setRemoteAddr(reinterpret_cast<struct sockaddr*>(&sin), 0));
    EXPECT_EQ(QSINET_E_ARGUMENT, m_inet.setRemoteAddr(reinterpret_cast<struct sockaddr*>(&sin), 129));
    ASSERT_EQ(0, m_inet.setRemoteAddr(reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)));
    // The name is only the certificate's and the Host header's.
    ASSERT_EQ(0, m_inet.open("localhost", 1, kSchemeHttps, nullptr, 0, 0, 30));
    EXPECT_EQ(302, Get("/quve/home/index.cgi"));
    EXPECT_EQ("localhost", Gateway::Header(LastRequest(), "Host"));
}

// An IPv6 literal with an IPv4 part goes into the Host header in brackets and
// numeric form; the certificate is checked against that address.
TEST(InetHost, MappedAddressLiteral) {
    // This gateway gets its own PKI in a temporary directory, issued for both the mapped IPv6 and
    // the IPv4 address.
    TempDir dir;
    std::string certs = dir.file("pki");
    Gateway gw;
    ASSERT_TRUE(gw.Start("basic", {}, {"--certdir", certs, "--ip", "::ffff:127.0.0.1", "--ip", "127.0.0.1"}));
    ASSERT_TRUE(gw.Ready()) << gw.errors();
    QSInet inet(false);
    inet.setTrustFile((certs + "/ca.pem").c_str());
    // The literal is given in upper case, yet the Host header holds it in lower case.
    ASSERT_EQ(0, inet.open("::FFFF:127.0.0.1", gw.port(), kSchemeHttps, nullptr, 0, 0, 30));
    ASSERT_EQ(0, inet.httpSendRequest("GET", "/quve/home/index.cgi", "1.0", nullptr, 0, nullptr, nullptr, nullptr, 0));
    std::vector<Json> recs = gw.Records();
    // Exactly one record is required: the single GET.
    ASSERT_EQ(1u, recs.size());
    EXPECT_EQ("[::ffff:127.0.0.1]", Gateway::Header(recs[0], "Host"));
}

}  // namespace
