// Sign-in with host checks before and after the credentials and with the
// gateway's challenges (second credentials, open-session confirmation, role,
// next token, new PIN, remediation), against the test gateway.
// TIMEOUT: 480
#include <gtest/gtest.h>

#include "tests/qsclient/ScenarioTable.h"

using namespace gwpeer;

namespace {

// Every row signs in as this pair unless it passes null; the "more credentials refused" row
// overrides alice's second password to "other" and expects QSAUTH_E_CREDENTIALS, so the scenarios
// accept exactly this pair by default.
const char* const U = "alice";
const char* const P = "secret";
// The cache-cleaner update post. Rows whose hooks answer ok and rows whose hooks answer ccfail
// both expect this same status=NOTOK body, so the status sent here does not follow the hook's
// answer in these scenarios.
#define CC_POST "POST =/quve-na/cc/ccupdate.cgi ~ \nstatus=NOTOK\n"
// The return to the login page after the post-auth checks. Rows expect it absent when the
// post-auth cache cleaner or host checker refuses, and when the host-check child ("post=ok+term")
// stops the sign-in, which then ends with state 6 and no session cookie.
#define CONTINUATION "GET " LOGIN_PATH "?loginmode=mode_postAuth&postauth="
// The next-token and new-PIN answers are posted here, not under url_default like LOGIN_PATH. The
// "escaped" rows show '+' and '&' in an answer going out as %2b and %26; the PIN rows expect the
// PIN twice, as password and password2.
#define TOKEN_POST "POST =/quve-na/auth/login.cgi"

// Rows that complete the sign-in expect 0, state 18 and a session cookie, while the
// more-credentials and role rows without a confirmation expect state -1. Every new-PIN row expects
// 138 and no session, even when the PIN is accepted. In calls, a trailing '*' compares only the
// prefix, so "continue(fd%3b*" checks the escaped form data handed to the hook and lets the rest
// vary. An empty string demands that no hook is called, and null skips the check.
TEST(Challenges, ScenarioTable) {
    // Rows that share a scenario differ only in their --set overrides or hook answers. For
    // example, "second role link" and "role not offered" reuse select_role: the first must request
    // &role=1 and never &role=0, and the second must send no role link at all because the hooks
    // name a role the page does not list.
    const std::vector<Row> rows = {
        // host checks before the credentials
        {"pre-auth checks", "preauth", {}, "pre=ok realm=first addcookie=QSHC=passed", U, P, nullptr, 0, 18, true,
         {"GET =" WELCOME_PATH, "GET =" WELCOME_PATH " ~ QSPREAUTH=", CC_POST,
          "GET =/quve-na/hc/hcupdate.cgi?policy=get&mode=preauth", "GET =" WELCOME_PATH " ~ QSHC=passed",
          "POST =" LOGIN_PATH " ~ QSPREAUTH= ~ &realm=Users\n"},
         {},
         "pre(cc) pre(hc,applet) realm(Users)"},
        {"cache cleaner refused", "preauth", {}, "pre=ccfail", U, P, "Users", QSCLIENT_E_UNSUPPORTED, 0, false,
         {CC_POST}, {"GET /quve-na/hc/", "POST =" LOGIN_PATH}, "pre(cc)"},
        {"host checker refused", "preauth", {}, "pre=fail", U, P, "Users", QSCLIENT_E_HOSTCHECKER_FAILED, 0, false,
         {"GET =/quve-na/hc/hcupdate.cgi?policy=get&mode=preauth"}, {"POST =" LOGIN_PATH}, "pre(cc) pre(hc,applet)"},
        {"pre-auth page without LoadHC", "preauth_noloadhc", {}, "pre=ok", U, P, "Users", 0, 18, true,
         {"GET /quve-na/hc/hcupdate.cgi", "GET =" WELCOME_PATH, "POST =" LOGIN_PATH}, {}, "pre(cc)"},
        {"LoadHC without applet", "preauth_noapplet", {}, "pre=ok", U, P, "Users", 0, 18, true, {"POST =" LOGIN_PATH},
         {}, "pre(cc) pre(hc,)"},
        {"applet without its end", "preauth_unterminated", {}, "pre=ok", U, P, "Users", 0, 18, true,
         {"POST =" LOGIN_PATH}, {}, "pre(cc) pre(hc,)"},
        {"host-check child before sign-in", "preauth", {}, "pre=ok+term", nullptr, nullptr, nullptr, 0, 1, false,
         {"GET =/quve-na/hc/hcupdate.cgi?policy=get&mode=preauth"}, {"POST =" LOGIN_PATH}, "pre(cc) pre(hc,applet)"},
        {"pre-auth without QSPREAUTH", "preauth", {"drop_cookies=[\"QSPREAUTH\"]"}, "pre=ok", U, P, "Users", 0, 18,
         true, {"POST =" LOGIN_PATH}, {"POST /quve-na/cc/"}, ""},
        // host checks after the credentials
        {"post-auth checks", "postauth", {}, "post=ok addcookie=QSHC=passed", U, P, "Users", 0, 18, true,
         {"POST =" LOGIN_PATH, "GET " WELCOME_PATH "?p=preauth&id=", CC_POST,
          "GET =/quve-na/hc/hcupdate.cgi?policy=get&mode=postauth&signinRealm=Users", CONTINUATION " ~ QSHC=passed"},
         {},
         "post(cc) post(hc,applet)"},
        {"post-auth realm escaped", "postauth", {}, "post=ok", U, P, "R&D", 0, 18, true,
         {"GET =/quve-na/hc/hcupdate.cgi?policy=get&mode=postauth&signinRealm=R%26D", CONTINUATION}, {}, nullptr},
        {"post-auth cache cleaner refused", "postauth", {}, "post=ccfail", U, P, "Users", QSCLIENT_E_UNSUPPORTED, 0,
         false, {CC_POST}, {"GET /quve-na/hc/", CONTINUATION}, "post(cc)"},
        {"post-auth host checker refused", "postauth", {}, "post=fail", U, P, "Users", QSCLIENT_E_UNSUPPORTED, 0, false,
         {"GET /quve-na/hc/hcupdate.cgi"}, {CONTINUATION}, "post(cc) post(hc,applet)"},
        {"post-auth page without LoadHC", "postauth_noloadhc", {}, "post=ok", U, P, "Users", 0, 18, true,
         {"GET /quve-na/hc/hcupdate.cgi", CONTINUATION}, {}, "post(cc)"},
        {"post-auth page 200 without LoadHC", "postauth",
         {"faults=[{\"contains\": \"mode=postauth\", \"action\": \"status\", \"status\": 200, "
          "\"body\": \"<html>nothing to check</html>\"}]"},
         "post=ok", U, P, "Users", 0, 18, true, {"GET /quve-na/hc/hcupdate.cgi", CONTINUATION}, {},
         "post(cc)"},
        {"post-auth without QSPREAUTH", "postauth_nocookie", {}, "post=ok", U, P, "Users", QSCLIENT_E_OUTOFMEMORY, 0,
         false, {CC_POST}, {"GET /quve-na/hc/"}, ""},
        {"pre-auth asked again", "postauth_repeat", {}, "post=ok", U, P, "Users", QSCLIENT_E_HOSTCHECKER_POLICY, 0,
         false, {CONTINUATION}, {}, "post(cc) post(hc,applet)"},
        {"host-check child after the credentials", "postauth", {}, "post=ok+term", U, P, "Users", 0, 6, false,
         {"GET /quve-na/hc/hcupdate.cgi"}, {CONTINUATION}, "post(cc) post(hc,applet)"},
        // second credentials
        {"more credentials", "more_cred", {}, "", U, P, "Users", 0, -1, true,
         {"POST =" LOGIN_PATH " ~ \nusername=", "POST =" LOGIN_PATH " ~ \nkey= ~ &user%232=alice&password%232=secret\n"},
         {},
         ""},
        {"more credentials, then role", "more_cred_role", {}, "role=Contractors", U, P, "Users", 0, -1, true,
         {"POST =" LOGIN_PATH " ~ \nkey=", "GET " WELCOME_PATH "?p=select-role&id=", "GET *&role=1"}, {},
         "role(Employees,Contractors)"},
        {"more credentials, then confirmation", "more_cred_confirm", {}, "", U, P, "Users", 0, 18, true,
         {"POST =" LOGIN_PATH " ~ \nkey=", "GET " WELCOME_PATH "?p=user-confirm&id=", "POST =" LOGIN_PATH
          " ~ \nbtnContinue="},
         {},
         "continue(fd%3b*"},
        {"more credentials refused", "more_cred", {"more_cred.users={\"alice\":\"other\"}"}, "", U, P, "Users",
         QSAUTH_E_CREDENTIALS, 0, false, {"POST =" LOGIN_PATH " ~ \nkey="}, {}, ""},
        // open-session confirmation
        {"confirmation", "confirm", {}, "", U, P, "Users", 0, 18, true,
         {"GET " WELCOME_PATH "?p=user-confirm&id=",
          "POST =" LOGIN_PATH " ~ \nbtnContinue=Continue%2bthe%2bsession&FormDataStr=fd%3b"},
         {},
         "continue(fd%3b*"},
        {"open sessions", "confirm_sessions", {}, "", U, P, "Users", 0, 18, true,
         {"POST =" LOGIN_PATH " ~ \nbtnContinue=1&FormDataStr=fd%3b"}, {}, ""},
        {"open sessions at the maximum", "confirm_max", {}, "", U, P, "Users", 0, 18, true,
         {"POST =" LOGIN_PATH " ~ \npostfixSID=sid0001&btnContinue=1&FormDataStr=fd%3b"}, {}, "continue(fd%3b*"},
        {"postfixSID escaped", "confirm_max", {"confirm.postfix_sid=s d&1"}, "", U, P, "Users", 0, 18, true,
         {"POST =" LOGIN_PATH " ~ \npostfixSID=s%20d%261&btnContinue=1"}, {}, nullptr},
        {"confirmation declined", "confirm", {}, "continue=no", U, P, "Users", QSCLIENT_E_CANCEL, 0, false,
         {"GET " WELCOME_PATH "?p=user-confirm&id="}, {"POST =" LOGIN_PATH " ~ btnContinue"}, "continue(fd%3b*"},
        // roles
        {"role", "select_role", {}, "role=Contractors", U, P, "Users", 0, -1, true,
         {"GET " WELCOME_PATH "?p=select-role&id=", "GET " LOGIN_PATH "?loginmode=mode_selectrole&id="}, {},
         "role(Employees,Contractors)"},
        {"second role link", "select_role", {}, "role=Contractors", U, P, "Users", 0, -1, true, {"GET *&role=1"},
         {"GET *&role=0"}, nullptr},
        {"role form", "select_role_form", {}, "role=Employees", U, P, "Users", 0, -1, true, {"GET *&role=0"}, {},
         "role(Employees,Contractors)"},
        {"role page without marker", "select_role_nomarker", {}, "role=Employees", U, P, "Users",
         QSCLIENT_E_UNEXPECTED, 0, false, {}, {"GET *&role="}, ""},
        {"role, then confirmation", "select_role_confirm", {}, "role=Employees", U, P, "Users", 0, 18, true,
         {"GET *&role=0", "POST =" LOGIN_PATH " ~ \nbtnContinue="}, {}, nullptr},
        {"role not chosen", "select_role", {}, "", U, P, "Users", QSCLIENT_E_UNSUPPORTED, 0, false, {},
         {"GET *&role="}, "role(Employees,Contractors)"},
        {"role not offered", "select_role", {}, "role=Nobody", U, P, "Users", QSCLIENT_E_UNEXPECTED, 0, false, {},
         {"GET *&role="}, nullptr},
        // next token
        {"next token", "next_token", {}, "token=424242", U, P, "Users", 0, 18, true,
         {TOKEN_POST " ~ \nkey= ~ &secidactionEnter=Enter&password=424242\n"}, {}, "token"},
        {"next token escaped", "next_token", {"token.accept=null"}, "token=12+3&4", U, P, "Users", 0, 18, true,
         {TOKEN_POST " ~ &password=12%2b3%264\n"}, {}, "token"},
        {"next token refused", "next_token", {}, "token=111111", U, P, "Users", QSAUTH_E_NEXT_TOKEN, 0, false,
         {TOKEN_POST}, {}, "token"},
        {"next token cancelled", "next_token", {}, "", U, P, "Users", QSCLIENT_E_CANCEL, 0, false, {}, {TOKEN_POST},
         "token"},
        // new PIN
        {"new PIN", "new_pin", {}, "pins=1234", U, P, "Users", 138, 0, false,
         {TOKEN_POST " ~ \nkey= ~ &secidactionSavePin=Save%20PIN&password=1234&password2=1234\n"}, {}, "pin"},
        {"new PIN refused once", "new_pin_retry", {}, "pins=1111,2222", U, P, "Users", 138, 0, false,
         {TOKEN_POST " ~ &password=1111&", TOKEN_POST " ~ &password=2222&"}, {}, "pin pin"},
        {"new PIN escaped", "new_pin", {}, "pins=1+2&3", U, P, "Users", 138, 0, false,
         {TOKEN_POST " ~ &password=1%2b2%263&password2=1%2b2%263\n"}, {}, "pin"},
        {"new PIN cancelled", "new_pin", {}, "", U, P, "Users", QSCLIENT_E_CANCEL, 0, false, {}, {TOKEN_POST}, "pin"},
        // remediation
        {"remediation", "remediate", {}, "", U, P, "Users", 0, 18, true,
         {"GET /quve-na/auth/remediate.cgi?stateId=st",
          "GET /quve-na/auth/remediate.cgi?action=continue&signinId=&realmId=7&executedStep=rolecheck&stateId=st",
          "GET " LOGIN_PATH "?loginmode=mode_remediate&stateId=st"},
         {},
         "remediate(page)"},
        {"remediation refused", "remediate", {}, "remediate=no", U, P, "Users", QSCLIENT_E_REMEDIATE, 0, false,
         {"GET /quve-na/auth/remediate.cgi?stateId=st"}, {"GET /quve-na/auth/remediate.cgi?action="},
         "remediate(page)"},
        {"remediation leaves realms", "remediate_realms", {}, "", U, P, "Users", 0, 18, true,
         {"GET =/quve-na/auth/remediate.cgi?realmsremaining=1", "GET " WELCOME_PATH "?remediated="}, {}, ""},
        {"remediation leaves none", "remediate_norealms", {}, "", U, P, "Users", QSCLIENT_E_HOSTCHECKER_POLICY, 0,
         false, {"GET =/quve-na/auth/remediate.cgi?realmsremaining=0"}, {}, "remediate(page)"},
        {"remediation of neither form", "remediate_neither", {}, "", U, P, "Users", QSCLIENT_E_UNEXPECTED, 0, false,
         {"POST =" LOGIN_PATH}, {"GET /quve-na/auth/remediate.cgi"}, ""},
        {"remediation on the welcome page", "remediate_welcome", {}, "", U, P, "Users", 0, 18, true,
         {"GET =" WELCOME_PATH, "GET /quve-na/auth/remediate.cgi?stateId=st",
          "GET /quve-na/auth/remediate.cgi?action=continue"},
         {},
         "remediate(page)"},
    };
    // With the default batch of 12, the gateways of twelve rows start together before those rows
    // are checked. CheckRow stops each gateway after its checks, so a failing row does not hold
    // its gateway open for later batches.
    RunTable(rows);
}

// The host-check child after sign-in: only the post-auth hook runs, with the
// cookies it was given and no request before it.
TEST(Challenges, PostAuthOnly) {
    // The shared PKI must be ready before any gateway starts, as RunTable also asserts. This test
    // starts a single gateway directly instead of going through the table.
    ASSERT_TRUE(GatewayPki::Get().ok());
    Gateway gw;
    ASSERT_TRUE(gw.Start("basic"));
    ASSERT_TRUE(gw.Ready()) << gw.errors();
    // "+term" plays the host-check child. The cookie added by the hook is not checked here; only
    // the hook call record and the gateway's request log are.
    TestClient client(gw.url(), "post=ok+term addcookie=QSHC=1");
    // The session and QSPREAUTH cookies are handed in before authenticate. The table row without
    // QSPREAUTH fails in the post-auth path, so both cookies are given here.
    client.setCookies("QSID=0123; path=/; secure; QSPREAUTH=abcd; path=/");
    // Null user, password and realm with the final flag true mean the client signs nobody in
    // itself. It must still end with 0, driven only by the cookies it was given.
    EXPECT_EQ(0, client.authenticate(nullptr, nullptr, nullptr, nullptr, true));
    // The applet part after "hc," is empty: with no page fetched there is no applet, unlike the
    // "post(hc,applet)" seen in the table rows.
    EXPECT_EQ("post(hc,)", client.calls());
    // An empty log proves that the post-auth run sent no request at all to the gateway.
    EXPECT_TRUE(gw.Flat().empty());
}

}  // namespace
