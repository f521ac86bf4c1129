// The gateway client's text helpers: form escaping, parameter and marker
// parsing, error words and names, replacing, and log-safe URLs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "xplatform/qsclient/QSClient.h"

namespace {

// Letters and digits pass through unchanged, while every other byte becomes '%' plus two lowercase
// hex digits. That includes space (%20, not '+') and bytes at or above 0x80, so "\xff\x01" gives
// "%ff%01".
TEST(Texts, EscapeContent) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"abcXYZ019", "abcXYZ019"},
        {"a b", "a%20b"},
        {"+#&=%", "%2b%23%26%3d%25"},
        {"\t", "%09"},
        {"\xe9", "%e9"},
        {"\xff\x01", "%ff%01"},
        {"user#2", "user%232"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.out, QSClient::escapeContent(c.in).c_str()) << c.in;
    // A null input gives an empty string, the same as "".
    EXPECT_STREQ("", QSClient::escapeContent(nullptr).c_str());
}

// replaceString returns how many replacements it made. The search goes on after the inserted text,
// so "aaa" with "a" to "aa" makes exactly 3 replacements and gives "aaaaaa" instead of looping. An
// empty search text or an empty input replaces nothing and returns 0.
TEST(Texts, ReplaceString) {
    const struct {
        const char* text;
        const char* from;
        const char* to;
        int count;
        const char* result;
    } cases[] = {
        {"<PARAM NAME=\"a\" value=\"1\"><PARAM NAME=\"b\">", "PARAM NAME=", "param name=", 2,
         "<param name=\"a\" value=\"1\"><param name=\"b\">"},
        {"value=value=", "value=", "VALUE=", 2, "VALUE=VALUE="},
        {"aaa", "a", "aa", 3, "aaaaaa"},  // the new text holds the old one and still ends
        {"abc", "x", "y", 0, "abc"},
        {"abc", "", "y", 0, "abc"},
        {"", "a", "b", 0, ""},
    };
    for (const auto& c : cases) {
        QSStr text(c.text);
        // The count and the rewritten text are checked separately, so a right result reached with
        // a wrong count still fails.
        EXPECT_EQ(c.count, QSClient::replaceString(c.from, c.to, text)) << c.text;
        EXPECT_STREQ(c.result, text.c_str()) << c.text;
    }
    QSStr text("abc");
    // A null search text or a null replacement returns 0.
    EXPECT_EQ(0, QSClient::replaceString(nullptr, "x", text));
    EXPECT_EQ(0, QSClient::replaceString("a", nullptr, text));
}

// Parameters match as whole names: at the start of the text or after '?' or
// '&', so "p=" inside "executedStep=" or "id=" inside "signinRealmId=" do not.
TEST(Texts, ParseParam) {
    const struct {
        const char* text;
        const char* name;
        // With toEnd set, the value runs to the end of the text, taking later '&' pairs with it.
        // So "id=abc&x=1" yields "abc&x=1".
        bool toEnd;
        const char* value;  // null: absent
    } cases[] = {
        {"/w.cgi?p=failed", "p", false, "failed"},
        {"p=failed&x=1", "p", false, "failed"},
        {"/r.cgi?executedStep=rolecheck&p=failed", "p", false, "failed"},
        {"/r.cgi?executedStep=rolecheck", "p", false, nullptr},
        {"/w.cgi?xp=1&step=2", "p", false, nullptr},
        {"/w.cgi?p=preauth&id=abc&signinRealmId=3", "id", false, "abc"},
        {"/w.cgi?signinRealmId=3&id=abc", "id", false, "abc"},
        {"/w.cgi?signinRealmId=3", "id", false, nullptr},
        {"/w.cgi?p=preauth&id=abc&signinRealmId=3", "signinRealmId", false, "3"},
        {"/r.cgi?stateId=9&realmId=7&signinRealmId=8", "realmId", false, "7"},
        {"/r.cgi?signinRealmId=8&realmId=7", "realmId", false, "7"},
        {"/w.cgi?p=user-confirm&id=abc&x=1", "id", true, "abc&x=1"},
        {"/w.cgi?p=a\r\nb", "p", false, "a"},
        {"/w.cgi?p=", "p", false, ""},
        {"https://gw/w.cgi?realmsremaining=2", "realmsremaining", false, "2"},
    };
    for (const auto& c : cases) {
        // The value starts as "old", so the "/w.cgi?p=" case proves that a found empty value
        // overwrites it with "". When a parameter is absent, the value is not checked.
        QSStr value("old");
        bool found = QSClient::parseParam(c.text, c.name, value, c.toEnd);
        // The call must report success exactly for the cases that list a value. In the "a\r\nb"
        // case, a carriage return ends the value just as '&' does.
        EXPECT_EQ(c.value != nullptr, found) << c.text << " " << c.name;
        if (c.value) {
            EXPECT_STREQ(c.value, value.c_str()) << c.text;
        }
    }
    QSStr v;
    // A null text or an empty name is never found.
    EXPECT_FALSE(QSClient::parseParam(nullptr, "p", v));
    EXPECT_FALSE(QSClient::parseParam("p=1", "", v));
}

// Words match exactly and by case: "Failed", "failed " with a trailing space, and the empty word
// all fall to 5. Two different words, not-allowed and admins-only, share 107.
TEST(Texts, AuthErrorWords) {
    const struct {
        const char* word;
        int code;
    } words[] = {
        {"failed", 104},           {"preauth", 105},
        {"select-role", 106},      {"not-allowed", 107},
        {"admins-only", 107},      {"ip-denied", 108},
        {"ua-denied", 109},        {"no-auth", 110},
        {"move-on", 111},          {"ip-blocked", 112},
        {"ssl-v3", 114},           {"ssl-weak", 115},
        {"admin-recovery", 116},   {"short-passwd", 117},
        {"changed-password", 118}, {"account-locked-out", 119},
        {"account-expired", 120},  {"no-access", 121},
        {"max-sessions", 122},     {"cert-required", 123},
        {"denied-checkhostname", 124}, {"no-roles", 125},
        {"too-many", 126},         {"new-pin", 128},
        {"next-token", 129},       {"installfail", 130},
        {"user-confirm", 131},     {"wrong-cert", 134},
        {"revoked-cert", 135},     {"passwordExpiration", 136},
        {"more-cred", 137},        {"Failed", 5},
        {"failed ", 5},            {"", 5},
    };
    for (const auto& w : words) {
        EXPECT_EQ(w.code, QSClient::resolveAuthError(w.word)) << w.word;
        // Each word is wrapped in a welcome.cgi redirect with "&id=1" after it. parseAuthError
        // must cut the p value at '&' and give the same code as resolveAuthError.
        std::string redirect = std::string("/quve-na/auth/url_default/welcome.cgi?p=") + w.word + "&id=1";
        EXPECT_EQ(w.code, QSClient::parseAuthError(redirect.c_str())) << w.word;
    }
    // A null word gives 0, not the 5 that unknown words get. A URL with no p parameter, or an
    // empty URL, also gives 0.
    EXPECT_EQ(0, QSClient::resolveAuthError(nullptr));
    EXPECT_EQ(0, QSClient::parseAuthError("/quve/home/index.cgi"));
    EXPECT_EQ(0, QSClient::parseAuthError(""));
}

// Codes with no name all give the same placeholder. That covers the gaps (15, 103, 132), codes
// past the end (138, 200) and negatives. Codes 123 and 131 carry the QSAUTH_ prefix instead of
// QSCLIENT_.
TEST(Texts, ErrorNames) {
    const struct {
        int code;
        const char* name;
    } cases[] = {
        {0, "QSCLIENT_E_SUCCESS"},
        {2, "QSCLIENT_E_CONNECTION"},
        {3, "QSCLIENT_E_NOT_AUTHENTICATED"},
        {4, "QSCLIENT_E_UNEXPECTED"},
        {5, "QSCLIENT_E_PARAMETER"},
        {6, "QSCLIENT_E_OUTOFMEMORY"},
        {7, "QSCLIENT_E_READ"},
        {8, "QSCLIENT_E_WRITE"},
        {9, "QSCLIENT_E_CANCEL"},
        {10, "QSCLIENT_E_UNSUPPORTED"},
        {11, "QSCLIENT_E_PROXY_AUTH"},
        {12, "QSCLIENT_E_REMEDIATE"},
        {13, "QSCLIENT_E_FEATURE_DISABLED"},
        {14, "QSCLIENT_E_NO_REALMS"},
        {15, "QSCLIENT_E_??????"},
        {52, "QSCLIENT_E_HOSTCHECKER_POLICY"},
        {61, "QSCLIENT_E_CACHECLEANER_FAILED"},
        {103, "QSCLIENT_E_??????"},
        {123, "QSAUTH_E_CERT_REQUIRED"},
        {131, "QSAUTH_E_CONTINUE"},
        {132, "QSCLIENT_E_??????"},
        {138, "QSCLIENT_E_??????"},
        {200, "QSCLIENT_E_??????"},
        {-1, "QSCLIENT_E_??????"},
        {-15, "QSCLIENT_E_??????"},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.name, QSClient::getErrorString(c.code)) << c.code;
}

// The buffer size must cover the value plus its terminating NUL. A value of 16 characters fits in
// 17 bytes and fails in 16; the 10-character "long" value fits in 11 and fails in 10.
TEST(Texts, StarterPageValues) {
    const char page[] =
        "<input type=\"hidden\" name=\"tz_offset\" value=\"\">\n"
        "<input type=\"hidden\" name=\"xsauth\" value=\"0123456789abcdef\">\n"
        "<input name=\"long\" value=\"" "0123456789" "\">\n"
        "<input name=\"open\" value=\"abc";
    char big[17];
    // Filling the buffer with 'x' first shows that the call itself writes the terminator.
    memset(big, 'x', sizeof(big));
    EXPECT_TRUE(QSClient::parseDataFromStarterApplet(page, "xsauth", big, sizeof(big)));
    EXPECT_STREQ("0123456789abcdef", big);
    EXPECT_FALSE(QSClient::parseDataFromStarterApplet(page, "xsauth", big, 16));  // 16 characters need 17
    char small[11];
    EXPECT_TRUE(QSClient::parseDataFromStarterApplet(page, "long", small, sizeof(small)));
    EXPECT_STREQ("0123456789", small);
    EXPECT_FALSE(QSClient::parseDataFromStarterApplet(page, "long", small, 10));
    // An empty value counts as found here and gives "", unlike findHTMLInputValue below.
    EXPECT_TRUE(QSClient::parseDataFromStarterApplet(page, "tz_offset", small, sizeof(small)));
    EXPECT_STREQ("", small);
    // The "open" value has no closing quote before the page ends, so it fails. A name missing from
    // the page fails too.
    EXPECT_FALSE(QSClient::parseDataFromStarterApplet(page, "open", small, sizeof(small)));
    EXPECT_FALSE(QSClient::parseDataFromStarterApplet(page, "clienttime", small, sizeof(small)));
}

// The value is searched from the given start position up to the given end bound. Here the bound is
// the "</form>" position, so later tags are outside the form.
TEST(Texts, HtmlInputValue) {
    QSStr page("<input name=\"key\" value=\"k1\"><input name=\"none\" value=\"\"></form><x value=\"late\">");
    int form = page.find("</form>");
    QSStr v;
    EXPECT_TRUE(QSClient::findHTMLInputValue(page.find("name=\"key\""), form, page, v));
    EXPECT_STREQ("k1", v.c_str());
    // An empty value attribute counts as not found.
    EXPECT_FALSE(QSClient::findHTMLInputValue(page.find("name=\"none\""), form, page, v));   // empty
    // Starting at "</form>", the "late" value's closing quote sits at form+21, past the bound of
    // form+20, so the call fails.
    EXPECT_FALSE(QSClient::findHTMLInputValue(page.find("</form>"), form + 20, page, v));    // past the end
    EXPECT_FALSE(QSClient::findHTMLInputValue(-1, form, page, v));
    // A start of -1, or a start after the end bound, fails without searching.
    EXPECT_FALSE(QSClient::findHTMLInputValue(10, 5, page, v));
}

// For the parameters listed here, id, signinRealmId, postauth, signin, stateId and realmId have
// their values replaced by "****", and a bare "?secret" is masked whole. loginmode, check, policy,
// mode and signinRealm keep their values. Paths and trailing '&' stay as they were.
TEST(Texts, RedactedUrls) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/quve-na/auth/url_default/welcome.cgi", "/quve-na/auth/url_default/welcome.cgi"},
        {"/w.cgi?p=preauth&id=abc123&signinRealmId=3", "/w.cgi?p=preauth&id=****&signinRealmId=****"},
        {"/l.cgi?loginmode=mode_postAuth&postauth=abc", "/l.cgi?loginmode=mode_postAuth&postauth=****"},
        {"/quve/starter0.cgi?check=yes&signin=abc", "/quve/starter0.cgi?check=yes&signin=****"},
        {"/r.cgi?stateId=st1&realmId=7&", "/r.cgi?stateId=****&realmId=****&"},
        {"/x?secret", "/x?****"},
        {"/hc.cgi?policy=get&mode=postauth&signinRealm=Users", "/hc.cgi?policy=get&mode=postauth&signinRealm=Users"},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.out, QSClient::redactUrl(c.in).c_str()) << c.in;
}

// A fresh client has a 30-second timeout, local address 0 and the sign-in state. The proxy port is
// stored and returned as text, and a null proxy host reads back as "".
TEST(Texts, SettingsAndDefaults) {
    QSClient client("https://gw.example:8443/x", nullptr, 0);
    EXPECT_STREQ("gw.example", client.getUrl().getHost());
    EXPECT_EQ(8443, client.getUrl().getPort());
    EXPECT_EQ(30u, client.getTimeout());
    EXPECT_EQ(0u, client.getLocalAddr());
    EXPECT_EQ(QSClient::kStateSignin, client.getAuthState());
    client.setProxy("proxy", 3128, "CORP\\bob", "pw");
    EXPECT_STREQ("proxy", client.getProxyHost());
    EXPECT_STREQ("3128", client.getProxyPort());
    EXPECT_STREQ("CORP\\bob", client.getProxyUser());
    EXPECT_STREQ("pw", client.getProxyPassword());
    client.setProxy(nullptr, 0, nullptr, nullptr);
    EXPECT_STREQ("", client.getProxyHost());
    // The local address is given in network byte order and returned unchanged.
    QSClient v4("https://gw/", htonl(0x7f000001), false);
    EXPECT_EQ(htonl(0x7f000001), v4.getLocalAddr());
    // A null URL leaves the current URL in place.
    client.setUrl(nullptr);
    EXPECT_STREQ("https://gw.example:8443/x", client.getUrl().getUrl());
    client.setUrl("https://other/");
    EXPECT_STREQ("other", client.getUrl().getHost());
    // Services that need a session cookie refuse before connecting.
    int seconds = 0;
    EXPECT_FALSE(client.getMaxSessionTimeout(seconds));
    // The client has no session cookies, so this fails with QSCLIENT_E_PARAMETER.
    EXPECT_EQ(QSCLIENT_E_PARAMETER, client.prepareInetAndOpen(true));
}

}  // namespace
