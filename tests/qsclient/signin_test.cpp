// Sign-in against the test gateway: the sign-in URL and its redirect, the
// welcome page's realm forms, the login answers and the starter pages.
// TIMEOUT: 480
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include "tests/qsclient/ScenarioTable.h"

using namespace gwpeer;

namespace {

const char* const U = "alice";
const char* const P = "secret";

TEST(SignIn, ScenarioTable) {
    // In each row the arguments are the user, password and realm, the expected result, the request
    // lines that must be sent, and those that must never be sent. The Location rows show that a
    // Location of 1023 characters is followed, while 1024 or more fails with 2 and posts nothing.
    // The "form escaping" row encodes space, '&', '+', '#' and '%' as lower-case hex escapes.
    const std::vector<Row> rows = {
        // sign-in URL and its redirect to the welcome page
        {"plain road", "basic", {}, "realm=first", U, P, nullptr, 0, 18, true,
         {"GET =/", "GET =" WELCOME_PATH, "POST =" LOGIN_PATH " ~ \nusername=alice&password=secret&realm=Users\n",
          "GET /quve/starter0.cgi?check=yes&signin=",
          "POST /quve/starter0.cgi?check=yes&signin= ~ \nxsauth= ~ &tz_offset=0&clienttime= ~ "
          "&url=&activex_enabled=1&java_enabled=0&power_user=0&grab=1&browserproxy=&browsertype=&"
          "browserproxysettings=&citrixinstalled=&check=yes\n"},
         {},
         "realm(Users)"},
        {"realm given", "basic", {}, "", U, P, "Users", 0, 18, true, {"POST =" LOGIN_PATH}, {}, ""},
        {"path Location", "signin_path", {}, "", U, P, "Users", 0, 18, true,
         {"GET =/", "GET =" WELCOME_PATH, "POST =" LOGIN_PATH}, {}, ""},
        {"bare welcome.cgi", "signin_bare", {}, "", U, P, "Users", 0, 18, true,
         {"GET =/", "GET =/", "POST =/quve-na/auth/url_default/login.cgi"}, {"GET /quve-na/auth/url_default/w"}, ""},
        {"welcome URL with a query", "signin_query", {}, "", U, P, "Users", 0, 18, true,
         {"GET =/quve-na/auth/url_7/welcome.cgi?lang=en&x=1", "POST =/quve-na/auth/url_7/login.cgi"}, {}, ""},
        {"welcome.html", "signin_html", {}, "", U, P, "Users", 0, 18, true,
         {"GET =/quve-na/auth/url_default/welcome.html", "POST =" LOGIN_PATH}, {}, ""},
        {"no Location", "signin_none", {}, "", U, P, "Users", 2, 0, false, {"GET =/"}, {"POST", "GET /quve"}, ""},
        {"Location over 1024", "signin_long", {}, "", U, P, "Users", 2, 0, false, {"GET =/"}, {"POST", "GET /quve"},
         ""},
        {"Location of 1023", "basic", {"signin.location=long:1023"}, "", U, P, "Users", 0, 18, true,
         {"GET /quve-na/auth/url_default/welcome.cgi?pad=aaa", "POST =" LOGIN_PATH}, {}, ""},
        {"Location of 1024", "basic", {"signin.location=long:1024"}, "", U, P, "Users", 2, 0, false, {"GET =/"},
         {"POST", "GET /quve"}, ""},
        {"Location elsewhere", "signin_other", {}, "", U, P, "Users", 2, 0, false, {"GET =/"}, {"POST"}, ""},
        {"sign-in URL to itself", "redirect_loop", {}, "", U, P, "Users", 2, 0, false, {"GET =/"}, {"POST"}, ""},
        // welcome pages
        {"realm list", "realms_list", {}, "realm=Admins", U, P, nullptr, 0, 18, true,
         {"POST =" LOGIN_PATH " ~ &realm=Admins\n"}, {}, "realm(Users,Admins,Guests)"},
        {"realm list, nobody chooses", "realms_list", {}, "", U, P, nullptr, QSCLIENT_E_UNSUPPORTED, 0, false, {},
         {"POST"}, "realm(Users,Admins,Guests)"},
        {"empty realm field", "realm_empty", {}, "realm=none", U, P, nullptr, 0, 18, true,
         {"POST =" LOGIN_PATH " ~ &password=secret&realm=\n"}, {}, "realm()"},
        {"no realm field", "realm_none", {}, "", U, P, "Users", 0, 18, true, {"POST =" LOGIN_PATH " ~ &realm=Users\n"},
         {}, ""},
        {"unterminated realm list", "realms_unterminated", {}, "", U, P, "Users", 0, 18, true, {"POST =" LOGIN_PATH},
         {}, ""},
        {"select without realm field", "realms_select_no_realm", {}, "realm=none", U, P, nullptr, 0, 18, true,
         {"POST =" LOGIN_PATH}, {}, "realm()"},
        {"welcome page cut short", "truncate_welcome", {}, "", U, P, "Users", QSCLIENT_E_READ, 0, false,
         {"GET =" WELCOME_PATH}, {"POST"}, ""},
        // login answers
        {"starter with QSID", "login_starter", {}, "", U, P, "Users", 0, 18, true,
         {"POST =" LOGIN_PATH, "GET /quve/starter.cgi?check=yes&signin="}, {"GET /quve/starter0"}, ""},
        {"page with QSID", "login_page", {}, "", U, P, "Users", 0, 18, true, {"POST =" LOGIN_PATH}, {"GET /quve/"},
         ""},
        {"page without QSID", "login_nocookie", {}, "", U, P, "Users", QSAUTH_E_CREDENTIALS, 0, false,
         {"POST =" LOGIN_PATH}, {}, ""},
        {"wrong password", "login_password", {}, "", U, "wrong", "Users", QSAUTH_E_CREDENTIALS, 0, false,
         {"POST =" LOGIN_PATH " ~ &password=wrong&"}, {"GET /quve/"}, ""},
        {"right password", "login_password", {}, "", U, P, "Users", 0, 18, true, {"POST =" LOGIN_PATH}, {}, ""},
        {"form escaping", "basic", {}, "", "j doe&co", "p+w#d%", "R&D", 0, 18, true,
         {"POST =" LOGIN_PATH " ~ \nusername=j%20doe%26co&password=p%2bw%23d%25&realm=R%26D\n"}, {}, ""},
        {"starter0 without xsauth", "starter0_no_xsauth", {}, "", U, P, "Users", QSAUTH_E_CREDENTIALS, 0, false,
         {"GET /quve/starter0.cgi"}, {"POST /quve/starter0.cgi"}, ""},
        {"starter0 without time fields", "starter0_no_params", {}, "", U, P, "Users", 0, 18, true,
         {"POST /quve/starter0.cgi ~ &tz_offset=0&clienttime="}, {}, ""},
        {"starter0 then starter", "starter0_then_starter", {}, "", U, P, "Users", 0, 18, true,
         {"POST /quve/starter0.cgi", "GET /quve/starter.cgi"}, {}, ""},
        {"no cookies at all", "no_cookies", {}, "", U, P, "Users", QSAUTH_E_CREDENTIALS, 0, false,
         {"POST /quve/starter0.cgi"}, {}, ""},
        {"password expiration", "password_expiration", {}, "", U, P, "Users", 0, 18, true,
         {"POST =" LOGIN_PATH, "GET /quve-na/auth/url_default/pwexpired.cgi?p=passwordExpiration&id="}, {}, ""},
        {"password expiration loop", "password_expiration_loop", {}, "", U, P, "Users", QSCLIENT_E_UNEXPECTED, 0,
         false, {"GET /quve-na/auth/url_default/pwexpired.cgi"}, {}, ""},
        {"closed at the credentials", "close_at_login", {}, "", U, P, "Users", QSCLIENT_E_WRITE, 0, false,
         {"POST =" LOGIN_PATH}, {}, ""},
        // connection and status-line variants
        {"HTTP/1.0 answers", "http10", {}, "", U, P, "Users", 0, 18, true, {"POST /quve/starter0.cgi"}, {}, ""},
        {"no keep-alive", "no_keepalive", {}, "", U, P, "Users", 0, 18, true, {"POST /quve/starter0.cgi"}, {}, ""},
        {"no reason phrase", "no_reason", {}, "", U, P, "Users", 0, 18, true, {"POST /quve/starter0.cgi"}, {}, ""},
    };
    // RunTable starts each row's gateway and checks the row's expected result and request lines.
    RunTable(rows);
}

// A starter redirect that keeps pointing at a new starter page: the sign-in
// gives up instead of following it for ever.
TEST(SignIn, EndlessStarterRedirectsEnd) {
    ASSERT_TRUE(GatewayPki::Get().ok());
    Gateway gw;
    ASSERT_TRUE(gw.Start("login_starter", {"faults=[{\"contains\": \"starter.cgi\", \"action\": \"redirect_loop\"}]"}));
    ASSERT_TRUE(gw.Ready()) << gw.errors();
    TestClient client(gw.url());
    // The redirect loop ends in QSCLIENT_E_UNEXPECTED with the state back at 0. Exactly
    // kMaxAuthExchanges requests are sent, and the last one is still the starter page.
    EXPECT_EQ(QSCLIENT_E_UNEXPECTED, client.authenticate(U, P, "Users", nullptr, false));
    EXPECT_EQ(0, client.getAuthState());
    std::vector<std::string> flat = gw.Flat();
    EXPECT_EQ(size_t(QSClient::kMaxAuthExchanges), flat.size());
    EXPECT_TRUE(MatchRequest(flat.back(), "GET /quve/starter.cgi")) << flat.back();
}

// A second sign-in on a signed-in object opens and closes the connection and
// sends nothing.
TEST(SignIn, SecondCallReturnsAtOnce) {
    ASSERT_TRUE(GatewayPki::Get().ok());
    Gateway gw;
    ASSERT_TRUE(gw.Start("basic"));
    ASSERT_TRUE(gw.Ready()) << gw.errors();
    TestClient client(gw.url());
    ASSERT_EQ(0, client.authenticate(U, P, "Users", nullptr, false));
    // The request count is taken after the first sign-in, so that the second one can be shown to
    // send nothing.
    size_t n = gw.Records().size();
    EXPECT_EQ(0, client.authenticate(U, P, "Users", nullptr, false));
    EXPECT_EQ(QSClient::kStateAuthenticated, client.getAuthState());
    EXPECT_EQ(n, gw.Records().size());
    // The gateway notes the second connection once its handshake is through.
    testpeers::WaitUntil([&] { return gw.Records("connection").size() >= 2; });
    EXPECT_EQ(2u, gw.Records("connection").size());
}

// A failed sign-in goes back to its entry state; the next one parses the
// welcome page again and keeps only that page's realms.
TEST(SignIn, RealmListIsTheLastPagesOnly) {
    ASSERT_TRUE(GatewayPki::Get().ok());
    Gateway gw;
    ASSERT_TRUE(gw.Start("realms_list", {"login.users={\"alice\":\"secret\"}"}));
    ASSERT_TRUE(gw.Ready()) << gw.errors();
    TestClient client(gw.url());
    // The wrong password leaves the state at 0 but keeps the realms parsed from the welcome page.
    EXPECT_EQ(QSAUTH_E_CREDENTIALS, client.authenticate(U, "wrong", "Users", nullptr, false));
    EXPECT_EQ(0, client.getAuthState());
    EXPECT_EQ("Users,Admins,Guests", client.realms());
    EXPECT_EQ(0, client.authenticate(U, P, "Users", nullptr, false));
    // After the second welcome page the list has the same three realms, not six.
    EXPECT_EQ("Users,Admins,Guests", client.realms());
}

// The realm query: list, empty realm field (no error, empty list), none.
TEST(SignIn, RealmQuery) {
    ASSERT_TRUE(GatewayPki::Get().ok());
    struct Case {
        const char* scenario;
        int expect;
        const char* realms;
    } cases[] = {
        {"realms_list", 0, "Users,Admins,Guests"},
        {"realm_single", 0, "Users"},
        {"realm_empty", 0, ""},
        {"realm_none", QSAUTH_E_ACCESS_DENIED, ""},
        {"realms_select_no_realm", QSAUTH_E_ACCESS_DENIED, ""},
        {"signin_none", QSCLIENT_E_CONNECTION, ""},
    };
    std::vector<std::pair<std::string, std::vector<std::string>>> specs;
    for (const Case& c : cases) specs.push_back({c.scenario, {}});
    auto gws = StartAll(specs);
    for (size_t i = 0; i < gws.size(); i++) {
        SCOPED_TRACE(cases[i].scenario);
        ASSERT_TRUE(gws[i]->Ready()) << gws[i]->errors();
        TestClient client(gws[i]->url());
        // list starts as a non-null marker, so the test can see queryRealms overwrite it even when
        // it fails; it must equal realmList(). No case may ever post credentials.
        QSList* list = reinterpret_cast<QSList*>(1);
        EXPECT_EQ(cases[i].expect, client.queryRealms(&list));
        EXPECT_EQ(client.realmList(), list);
        EXPECT_EQ(cases[i].realms, client.realms());
        EXPECT_EQ("", CheckAbsent(gws[i]->Flat(), {"POST"}));
    }
}

// The gateway picks the realm from the client certificate: the login URL it
// names is followed and no credentials are posted.
TEST(SignIn, RealmFromClientCertificate) {
    ASSERT_TRUE(GatewayPki::Get().ok());
    Gateway gw;
    ASSERT_TRUE(gw.Start("realm_cert", {"tls.client_cert=required"}));
    ASSERT_TRUE(gw.Ready()) << gw.errors();
    // The SSL object carries the client certificate and key from the test PKI. With a null realm,
    // the gateway picks the realm from that certificate.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_EQ(1, SSL_CTX_use_certificate_file(ctx, GatewayPki::Get().file("client.pem").c_str(), SSL_FILETYPE_PEM));
    ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(ctx, GatewayPki::Get().file("client.key").c_str(), SSL_FILETYPE_PEM));
    SSL* cert = SSL_new(ctx);
    TestClient client(gw.url());
    EXPECT_EQ(0, client.authenticate(U, P, nullptr, cert, false));
    EXPECT_EQ("Certificates", client.realms());
    std::vector<std::string> flat = gw.Flat();
    // The login URL named by the gateway is fetched with GET and realm=Certificates, and no
    // credentials are posted.
    EXPECT_EQ("", CheckSent(flat, {"GET =" WELCOME_PATH, "GET =" LOGIN_PATH "?realm=Certificates"}));
    EXPECT_EQ("", CheckAbsent(flat, {"POST"}));
    std::vector<Json> conns = gw.Records("connection");
    ASSERT_FALSE(conns.empty());
    // The gateway's first connection record must show the client certificate with a commonName.
    EXPECT_TRUE(conns[0]["client_cert"].has("commonName"));
    SSL_free(cert);
    SSL_CTX_free(ctx);
}

}  // namespace
