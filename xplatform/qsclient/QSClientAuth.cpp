// The sign-in machine: sign-in URL, welcome page, pre-auth checks, login
// form and starter pages, post-auth checks, and the realm query.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "xplatform/qsclient/QSClient.h"
#include "xplatform/qsxp/QSList.h"
#include "xplatform/qsxp/QSLog.h"

// Log channel passed to every QSLOG call in this file except the starter-page lines in
// authStateLogin.
#define EV "qsclient"

namespace {

// Login path used by authStateWelcome when the welcome page name starts the redirect, so no
// directory prefix is left to build a login URL from.
const char kDefaultLoginUrl[] = "/quve-na/auth/url_default/login.cgi";
// Both cache-cleaner states POST the fixed body "status=NOTOK" to this path and then hand the
// outcome to a hook.
const char kCacheCleanerUrl[] = "/quve-na/cc/ccupdate.cgi";
// The host-check states search the response for this exact tag; when it is absent the state moves
// on without calling a hook.
const char kLoadHC[] = "<PARAM NAME=\"LoadHC\" VALUE=\"1\">";
// Start and end markers that appletBlock cuts the host-check page at.
const char kAppletStart[] = "<APPLET id=CalvorenSetup ";
const char kAppletEnd[] = "</APPLET>";
// Size of the buffer that getNextAuthResponse reads the Location header into.
const int kMaxLocation = 1024;

// Only the first occurrence counts: for marker "remediate.cgi", the text "/x/remediate.cgi" gives
// true, while "remediate.cgi" alone gives false because its first match is at offset 0; a null
// text gives false.
bool containsAfterStart(const char* text, const char* marker) {
    const char* p = text ? strstr(text, marker) : nullptr;
    return p && p != text;
}

// Returns null for states that have no handler (kStateError, kStateAuthenticated and the two query
// states), so authenticate logs no trace line for them; the two select-role states share one text.
const char* traceLine(int state) {
    switch (state) {
    case QSClient::kStateSignin: return "state: kStateSignin";
    case QSClient::kStateWelcome: return "state: kStateWelcome";
    case QSClient::kStatePreAuth: return "state: kStatePreAuth";
    case QSClient::kStatePreHostChecker: return "state: kStateHostChecker";
    case QSClient::kStatePreCacheCleaner: return "state: kStateCacheCleaner";
    case QSClient::kStateLogin: return "state: kStateLogin";
    case QSClient::kStateMoreCred: return "state: kStateMoreCred";
    case QSClient::kStateContinue: return "state: kStateContinue";
    case QSClient::kStateContinueConfirm: return "state: kStateContinueConfirm";
    case QSClient::kStateSelectRole:
    case QSClient::kStateSelectRoleConfirm: return "state: kStateSelectRole";
    case QSClient::kStatePostAuth: return "state: kStatePostAuth";
    case QSClient::kStatePostHostChecker: return "state: kStatePostHostChecker";
    case QSClient::kStatePostCacheCleaner: return "state: kStatePostCacheCleaner";
    case QSClient::kStateRemediate: return "state: kStateRemediate";
    case QSClient::kStateRemediateConfirm: return "state: kStateRemediateConfirm";
    case QSClient::kStateNextToken: return "state: kStateNextToken";
    case QSClient::kStateNewPin: return "state: kStateNewPin";
    default: return nullptr;
    }
}

// Each text is a printf format with one %d, filled with the handler's error code; sign-in and
// welcome, the two pre-auth checks and the two role states each share a text.
const char* failureLine(int state) {
    switch (state) {
    case QSClient::kStateSignin:
    case QSClient::kStateWelcome: return "state welcome state failed, error %d";
    case QSClient::kStatePreAuth: return "state preauth failed, error %d";
    case QSClient::kStatePreHostChecker:
    case QSClient::kStatePreCacheCleaner: return "state host checker failed, error %d";
    case QSClient::kStateLogin: return "state login failed, error %d";
    case QSClient::kStateMoreCred: return "state more cred failed, error %d";
    case QSClient::kStateContinue: return "state continue failed, error %d";
    case QSClient::kStateContinueConfirm: return "state continue confirm failed, error %d";
    case QSClient::kStateSelectRole:
    case QSClient::kStateSelectRoleConfirm: return "state select role failed, error %d";
    case QSClient::kStatePostAuth: return "state post auth failed, error %d";
    case QSClient::kStatePostHostChecker: return "state post auth host checker failed, error %d";
    case QSClient::kStatePostCacheCleaner: return "state post auth cache cleaner failed, error %d";
    case QSClient::kStateRemediate: return "state remediate failed, error %d";
    case QSClient::kStateRemediateConfirm: return "state remediate confirm failed, error %d";
    case QSClient::kStateNextToken: return "state next token failed, error %d";
    case QSClient::kStateNewPin: return "state new pin failed, error %d";
    default: return "state failed, error %d";
    }
}

// The block handed to the host-check hook: from the setup applet's start
// through its end marker and one more character, within the page; empty
// when either marker is missing.
QSStr appletBlock(const QSStr& page) {
    QSStr block;
    int start = page.find(kAppletStart);
    if (start < 0) return block;
    // The end marker is searched from the applet start, so an end marker earlier in the page is
    // ignored.
    int end = page.find(kAppletEnd, start);
    if (end < 0) return block;
    // kAppletEnd has nine characters, so adding ten keeps one character past it: with start 100
    // and end 150 the block covers offsets 100 to 159, or stops at the page end if that comes
    // first.
    int stop = end + 10;
    if (stop > page.length()) stop = page.length();
    page.substr(start, stop - start, block);
    return block;
}

}  // namespace

// Linear search of a fixed table of member-function pointers; result is written only when a
// handler runs, so for kStateAuthenticated, kStateError or the query states the caller's result
// keeps its value and false comes back.
bool QSClient::runHandler(int state, int& nextState, int& errorCode, bool& result) {
    // A state missing from this table ends the loop in authenticate with the "kStateUnknown!" log
    // line.
    static const struct {
        int state;
        bool (QSClient::*run)(int& nextState, int& errorCode);
    } kHandlers[] = {
        {kStateSignin, &QSClient::authStateSignin},
        {kStateWelcome, &QSClient::authStateWelcome},
        {kStatePreAuth, &QSClient::authStatePreAuth},
        {kStatePreHostChecker, &QSClient::authStatePreHostChecker},
        {kStatePreCacheCleaner, &QSClient::authStatePreCacheCleaner},
        {kStateLogin, &QSClient::authStateLogin},
        {kStateMoreCred, &QSClient::authStateMoreCred},
        {kStateContinue, &QSClient::authStateContinue},
        {kStateContinueConfirm, &QSClient::authStateContinueConfirm},
        {kStateSelectRole, &QSClient::authStateSelectRole},
        {kStateSelectRoleConfirm, &QSClient::authStateSelectRoleConfirm},
        {kStatePostAuth, &QSClient::authStatePostAuth},
        {kStatePostHostChecker, &QSClient::authStatePostHostChecker},
        {kStatePostCacheCleaner, &QSClient::authStatePostCacheCleaner},
        {kStateRemediate, &QSClient::authStateRemediate},
        {kStateRemediateConfirm, &QSClient::authStateRemediateConfirm},
        {kStateNextToken, &QSClient::authStateNextToken},
        {kStateNewPin, &QSClient::authStateNewPin},
    };
    for (const auto& h : kHandlers) {
        if (h.state != state) continue;
        // Calls the handler on this object through the pointer-to-member; its bool return decides
        // whether authenticate moves on to nextState.
        result = (this->*h.run)(nextState, errorCode);
        return true;
    }
    return false;
}

// Runs handlers from the current m_authState, which persists between calls, moving to each
// handler's nextState until one fails, a state without a handler is reached or termination is
// requested. Returns 0 or an error code; with an error the state is put back to its entry value,
// so a retry starts from the same point. m_preAuthComplete is not reset here (queryRealms resets
// it), so a pre-auth round this object already made is skipped by authStateWelcome.
int QSClient::authenticate(const char* user, const char* password, const char* realm, void* certContext,
                           bool postAuth) {
    int entryState = m_authState;
    int nextState = 0;
    int errorCode = 0;
    // The password itself never reaches the log; QSLOG_SECRET is printed in its place.
    QSLOG(EV, kQSLogPara, "QSClient::authenticate(): user:%s, password:%s, cert:%lx, realm:%s",
          user ? user : "(NULL)", QSLOG_SECRET, (unsigned long)(uintptr_t)certContext, realm ? realm : "(NULL)");
    m_user = user;
    m_password = password;
    m_realm = realm;
    m_pcertContext = certContext;
    m_realmQuery = false;
    m_credsPosted = false;
    m_postAuthComplete = false;
    m_authID.clear();
    // Starts the request count that getNextAuthResponse checks against kMaxAuthExchanges, so the
    // limit of 40 applies to this call alone.
    m_exchanges = 0;
    m_postAuthOnly = false;

    // One connection serves the whole sign-in and is closed before the function returns; when
    // opening fails the function returns at once without running any state.
    int r = prepareInetAndOpen(false);
    if (r != 0) {
        QSLOG(EV, kQSLogError, "unable to open URL: (%s) with error %d", redactUrl(m_signinUrl.getUrl()).c_str(), r);
        return QSCLIENT_E_CONNECTION;
    }
    // Post-auth only: the run starts at the post host check, and m_postAuthOnly makes that state
    // skip its own request and call onPostAuth with empty data.
    if (postAuth) {
        m_authState = kStatePostHostChecker;
        m_postAuthOnly = true;
    }

    bool terminated = false;
    for (;;) {
        // Checked before each state, so a request already in progress is finished first; a
        // terminated run also skips the session-cookie test below.
        if (m_terminateState) {
            terminated = true;
            break;
        }
        const char* trace = traceLine(m_authState);
        if (trace) QSLOG(EV, kQSLogInfo, "%s", trace);
        // Presetting nextState to the current state means a handler that fails without setting it
        // leaves m_authState where it was.
        nextState = m_authState;
        bool result = false;
        // kStateAuthenticated has no handler, so reaching it ends the loop through the branch
        // below instead of here.
        if (runHandler(m_authState, nextState, errorCode, result)) {
            if (result) {
                m_authState = nextState;
                continue;
            }
            if (m_authState == kStateNewPin && errorCode == QSAUTH_E_NEW_PIN) {
                // The gateway refused the new PIN: ask for another one.
                m_authState = nextState;
                continue;
            }
            QSLOG(EV, kQSLogError, failureLine(m_authState), errorCode);
        } else if (m_authState == kStateAuthenticated) {
            QSLOG(EV, kQSLogInfo, "state: kStateAuthenticated");
        } else if (m_authState == kStateError) {
            QSLOG(EV, kQSLogInfo, "state: kStateError");
        } else {
            QSLOG(EV, kQSLogInfo, "state: kStateUnknown!");
        }
        m_authState = nextState;
        break;
    }

    // A sign-in reported as complete must hold the session cookie.
    if (errorCode == 0 && !terminated && !hasSessionCookie()) {
        QSLOG(EV, kQSLogError, "sign-in ended without a session cookie");
        errorCode = QSAUTH_E_CREDENTIALS;
    }
    m_inet.close();
    // On success m_authState is left at the state the loop ended in, so the next authenticate call
    // without postAuth starts there.
    if (errorCode != 0) m_authState = entryState;
    return errorCode;
}

// Runs only the states before the login form, starting from kStateSignin whatever the current
// state, and stops at kStateLogin, the first state without a failure text below. m_authState is
// left where the loop stopped. *realms receives the m_realms pointer itself, so its contents
// change with the next realm parse.
int QSClient::queryRealms(QSList** realms) {
    clearRealms();
    if (realms) *realms = nullptr;
    // With this flag authStateWelcome fails with QSAUTH_E_ACCESS_DENIED when the page yields no
    // realm.
    m_realmQuery = true;
    m_authState = kStateSignin;
    m_credsPosted = false;
    m_preAuthComplete = false;
    m_postAuthComplete = false;
    m_exchanges = 0;
    int r = prepareInetAndOpen(false);
    if (r != 0) {
        QSLOG(EV, kQSLogError, "unable to open URL: (%s) with error %d", redactUrl(m_signinUrl.getUrl()).c_str(), r);
        return QSCLIENT_E_CONNECTION;
    }
    int errorCode = 0;
    // A state that sets no failure text (kStateLogin and every state without a case) ends the loop
    // with the errorCode the last handler left, which is 0 when kStateWelcome moved on to the
    // login.
    for (;;) {
        int state = m_authState;
        int nextState = state;
        bool result = false;
        const char* failure = nullptr;
        switch (state) {
        case kStateSignin:
            QSLOG(EV, kQSLogInfo, "state: kStateSignin");
            result = authStateSignin(nextState, errorCode);
            failure = "state welcome state failed, error %d";
            break;
        case kStateWelcome:
            QSLOG(EV, kQSLogInfo, "state: kStateWelcome");
            result = authStateWelcome(nextState, errorCode);
            failure = "state welcome state failed, error %d";
            break;
        case kStatePreAuth:
            QSLOG(EV, kQSLogInfo, "state: kStatePreAuth");
            result = authStatePreAuth(nextState, errorCode);
            failure = "state preauth failed, error %d";
            break;
        case kStatePreHostChecker:
            QSLOG(EV, kQSLogInfo, "state: kStatePreHostChecker");
            result = authStatePreHostChecker(nextState, errorCode);
            failure = "state pre auth host checker failed, error %d";
            break;
        case kStatePreCacheCleaner:
            QSLOG(EV, kQSLogInfo, "state: kStatePreCacheCleaner");
            result = authStatePreCacheCleaner(nextState, errorCode);
            failure = "state pre auth cache cleaner failed, error %d";
            break;
        case kStateRemediate:
            QSLOG(EV, kQSLogInfo, "state: kStateRemediate");
            result = authStateRemediate(nextState, errorCode);
            failure = "state remediate failed, error %d";
            break;
        case kStateLogin:
            QSLOG(EV, kQSLogInfo, "state: kStateLogin");
            break;
        default: break;
        }
        if (!failure) break;
        if (!result) {
            QSLOG(EV, kQSLogError, failure, errorCode);
            break;
        }
        m_authState = nextState;
    }
    m_inet.close();
    if (realms) *realms = m_realms;
    return errorCode;
}

// --- one exchange ---------------------------------------------------------------------

int QSClient::getNextAuthResponse() {
    // One request and its response: m_curAuthUrl and m_sendBuf go out, and m_responseCode,
    // m_redirBuf, m_recvBuf and m_cookies come back for the states to read. Counting happens
    // before sending, so the 41st request of one run fails with QSCLIENT_E_UNEXPECTED without
    // touching the network.
    if (++m_exchanges > kMaxAuthExchanges) {
        QSLOG(EV, kQSLogError, "sign-in gave up after %d requests", kMaxAuthExchanges);
        return QSCLIENT_E_UNEXPECTED;
    }
    // Only the path of m_curAuthUrl reaches the request line; the request goes over the connection
    // that prepareInetAndOpen opened, whatever host the URL names.
    QSUrl url(m_curAuthUrl.c_str());
    const char* path = url.getPath();
    // An empty m_sendBuf means GET; the cache-cleaner states set "status=NOTOK" and so POST.
    const char* method = m_sendBuf.empty() ? "GET" : "POST";
    QSLOG(EV, kQSLogInfo, "--> %s %s", method, redactUrl(path).c_str());
    int r = m_inet.httpSendRequest(method, path, "1.0", nullptr, 0, nullptr, nullptr,
                                   m_sendBuf.empty() ? nullptr : m_sendBuf.c_str(), size_t(m_sendBuf.length()));
    if (r != 0) {
        QSLOG(EV, kQSLogError, "unable to send HTTP login request, error %d", r);
        return QSCLIENT_E_WRITE;
    }
    if (m_inet.httpGetResponseCode(&m_responseCode) != 0) {
        QSLOG(EV, kQSLogError, "unable to read HTTP response status code");
        return QSCLIENT_E_UNEXPECTED;
    }
    // When the Location header cannot be read, m_redirBuf is cleared, so a redirect from an
    // earlier exchange never steers the next state.
    char location[kMaxLocation];
    if (m_inet.httpGetResponseHeader("location", location, sizeof(location)) == 0 &&
        strlen(location) < size_t(kMaxLocation))
        m_redirBuf = location;
    else
        m_redirBuf.clear();
    // Cleared so the buffer holds only this response's body.
    m_recvBuf.clear();
    r = m_inet.httpRecvResponse(m_recvBuf);
    if (r != 0) {
        QSLOG(EV, kQSLogError, "an error %d occurred while reading response to: %s", r,
              redactUrl(m_curAuthUrl.c_str()).c_str());
        return QSCLIENT_E_READ;
    }
    // Refreshes m_cookies with the cookie text after this response; the states pass this text on,
    // for example to onPreAuth.
    r = m_inet.httpGetCookie(nullptr, nullptr, m_cookies, true);
    if (r != 0) {
        QSLOG(EV, kQSLogError, "unable to get cookie, error %d", r);
        return QSCLIENT_E_READ;
    }
    QSLOG(EV, kQSLogInfo, "<-- %d %s", m_responseCode, redactUrl(m_redirBuf.c_str()).c_str());
    return 0;
}

// --- states ------------------------------------------------------------------------------

bool QSClient::authStateSignin(int& nextState, int& errorCode) {
    // Any status counts as success; the redirect left in m_redirBuf is what authStateWelcome
    // derives its URLs from.
    errorCode = 0;
    m_curAuthUrl = m_signinUrl.getPath();
    m_sendBuf.clear();
    int r = getNextAuthResponse();
    if (r != 0) {
        nextState = kStateError;
        errorCode = r;
        return false;
    }
    nextState = kStateWelcome;
    return true;
}

// Requests the welcome page and picks the next state: pre-auth when the QSPREAUTH cookie is set
// and pre-auth has not run, remediation on a redirect to remediate.cgi, otherwise the login after
// reading the realms. The host-check states return here, so the URLs derived on the first visit
// are kept in m_welcomeUrl and m_loginUrl.
bool QSClient::authStateWelcome(int& nextState, int& errorCode) {
    errorCode = 0;
    if (m_welcomeUrl.empty()) {
        m_welcomeUrl = m_redirBuf;
        int pos = m_welcomeUrl.find("welcome.cgi");
        if (pos < 0) pos = m_welcomeUrl.find("welcome.html");
        // No welcome page in the redirect: m_welcomeUrl is emptied again so a later visit retries
        // the derivation; nextState is not set, so authenticate stops on this state.
        if (pos < 0) {
            m_welcomeUrl.clear();
            errorCode = QSCLIENT_E_CONNECTION;
            return false;
        }
        QSStr login;
        // For the redirect "/x/auth/url_3/welcome.cgi" the page name is at offset 14, so the login
        // URL becomes "/x/auth/url_3/login.cgi"; a redirect starting with the page name has no
        // prefix and takes kDefaultLoginUrl.
        if (pos > 0) {
            m_welcomeUrl.substr(0, pos, login);
            login += "login.cgi";
        } else {
            login = kDefaultLoginUrl;
        }
        m_loginUrl = login.c_str();
    }
    m_curAuthUrl = m_welcomeUrl;
    m_sendBuf.clear();
    int r = getNextAuthResponse();
    if (r != 0) {
        nextState = kStateError;
        errorCode = r;
        return false;
    }
    bool preauth = hasCookie("QSPREAUTH");
    errorCode = preauth ? 0 : QSINET_E_NOT_FOUND;
    if (preauth && !m_preAuthComplete) {
        nextState = kStatePreAuth;
        return true;
    }
    if (containsAfterStart(m_redirBuf.c_str(), "remediate.cgi")) {
        nextState = kStateRemediate;
        return true;
    }
    // In authenticate a failed parse still leads to the login, where onSelectRealm is asked when
    // no realm is set; only a realm query treats a missing realm as an error. Code 132, which
    // parseRealms sets for a realm field with an empty value, is let through.
    int count = parseRealms(errorCode);
    if (count <= 0 && m_realmQuery && errorCode != 132) {
        errorCode = QSAUTH_E_ACCESS_DENIED;
        nextState = kStateError;
        return false;
    }
    nextState = kStateLogin;
    errorCode = 0;
    return true;
}

// Refills m_realms from the last response, read as one of three page shapes: a select list, a
// certificate redirect carrying the realm, or a single realm field. Returns the number of realms,
// or -1 with errorCode set when an expected marker is missing.
int QSClient::parseRealms(int& errorCode) {
    // Each page's list stands alone: a second visit must not add to the first.
    clearRealms();
    const QSStr& page = m_recvBuf;
    int select = page.find("<select");
    if (select >= 0) {
        int end = page.find("</select>", select);
        if (end < 0) {
            errorCode = QSCLIENT_E_UNEXPECTED;
            return -1;
        }
        // For `<select name="realm"><option value="A"><option value="B"></select>` the loop takes
        // A, resumes after its closing quote, takes B, and stops when no value=" is left before
        // </select>: count 2.
        int pos = page.find("name=\"realm\"");
        while (pos >= 0 && pos < end) {
            int v = page.find("value=\"", pos);
            if (v < 0 || v > end) break;
            v += 7;
            int q = page.find("\"", v);
            if (q < 0 || q > end) break;
            QSStr name;
            page.substr(v, q - v, name);
            // Entries are strdup copies, so they do not point into m_recvBuf, which the next
            // exchange overwrites.
            m_realms->insertTail(strdup(name.c_str()));
            pos = q + 1;
        }
        return m_realms->count();
    }
    // With a certificate context a 302 carries the realm: everything after "login.cgi?realm=" up
    // to the end of the redirect becomes the realm.
    if (m_responseCode == 302 && m_pcertContext) {
        int p = m_redirBuf.find("login.cgi?realm=");
        if (p < 0) {
            errorCode = QSCLIENT_E_UNEXPECTED;
            return -1;
        }
        const char* realm = m_redirBuf.c_str() + p + strlen("login.cgi?realm=");
        m_realms->insertTail(strdup(realm));
        // A realm set by the caller wins over the one in the redirect; a filled m_realm means
        // authStateLogin will not call onSelectRealm.
        if (m_realm.empty()) m_realm = realm;
        // Marks the credentials as posted so authStateLogin follows m_redirBuf with a GET instead
        // of posting user name and password.
        m_credsPosted = true;
        return m_realms->count();
    }
    // Each search returns -1 when the one before failed, so one q < 0 test covers a missing field,
    // a missing value attribute and an unclosed quote; 7 is the length of value=".
    int field = page.find("name=\"realm\"");
    int v = field >= 0 ? page.find("value=\"", field) : -1;
    int q = v >= 0 ? page.find("\"", v + 7) : -1;
    if (q < 0) {
        errorCode = QSCLIENT_E_UNEXPECTED;
        return -1;
    }
    v += 7;
    // An empty value adds nothing and sets code 132, so the count is 0.
    if (q > v) {
        QSStr name;
        page.substr(v, q - v, name);
        m_realms->insertTail(strdup(name.c_str()));
    } else {
        errorCode = 132;
    }
    return m_realms->count();
}

// m_curAuthUrl is not set here, so this GET repeats the URL of the state before, the welcome page.
// m_preAuthComplete is set before the request, so a later return to the welcome page never loops
// back here, even after a failed exchange.
bool QSClient::authStatePreAuth(int& nextState, int& errorCode) {
    m_sendBuf.clear();
    m_preAuthComplete = true;
    int r = getNextAuthResponse();
    if (r != 0) {
        nextState = kStateError;
        errorCode = r;
        return false;
    }
    nextState = kStatePreCacheCleaner;
    return true;
}

// The whole cookie text goes to onPreAuth with empty data; whatever the hook writes into either is
// not used afterwards.
bool QSClient::authStatePreCacheCleaner(int& nextState, int& errorCode) {
    m_curAuthUrl = kCacheCleanerUrl;
    m_sendBuf = "status=NOTOK";
    int r = getNextAuthResponse();
    if (r != 0) {
        nextState = kStateError;
        errorCode = r;
        return false;
    }
    if (!hasCookie("QSPREAUTH")) {
        QSLOG(EV, kQSLogError, "host checker detected, no pre-auth cookie set");
        nextState = kStateError;
        errorCode = QSCLIENT_E_OUTOFMEMORY;
        return false;
    }
    QSStr cookie(m_cookies), data;
    if (!onPreAuth(kAuthReqCacheCleaner, cookie, data, errorCode)) {
        nextState = kStateError;
        return false;
    }
    m_curAuthUrl.clear();
    m_sendBuf.clear();
    errorCode = 0;
    nextState = kStatePreHostChecker;
    return true;
}

// Asks for the pre-auth policy; without the host-check tag it returns to the welcome page, which
// then skips pre-auth because m_preAuthComplete is set. With the tag, onPreAuth gets the applet
// block and may rewrite the cookie text, which is installed on the connection before the welcome
// page is requested again.
bool QSClient::authStatePreHostChecker(int& nextState, int& errorCode) {
    m_curAuthUrl = "/quve-na/hc/hcupdate.cgi?policy=get&mode=preauth";
    m_sendBuf.clear();
    errorCode = 0;
    int r = getNextAuthResponse();
    if (r != 0) {
        nextState = kStateError;
        errorCode = r;
        return false;
    }
    if (m_recvBuf.find(kLoadHC) < 0) {
        nextState = kStateWelcome;
        errorCode = 0;
        return true;
    }
    if (!hasCookie("QSPREAUTH")) {
        QSLOG(EV, kQSLogError, "host checker detected, no pre-auth cookie set");
        nextState = kStateError;
        errorCode = QSCLIENT_E_OUTOFMEMORY;
        return false;
    }
    QSStr cookie(m_cookies);
    QSStr data = appletBlock(m_recvBuf);
    if (!onPreAuth(kAuthReqHostChecker, cookie, data, errorCode)) {
        nextState = kStateError;
        // Whatever code the hook set is replaced, so every refused host check reports
        // QSCLIENT_E_HOSTCHECKER_FAILED.
        errorCode = QSCLIENT_E_HOSTCHECKER_FAILED;
        return false;
    }
    r = m_inet.httpSetCookies(cookie.c_str(), nullptr);
    if (r != 0) {
        QSLOG(EV, kQSLogError, "unable to set new QSPREAUTH cookie, error %d", r);
        errorCode = QSCLIENT_E_OUTOFMEMORY;
        nextState = kStateError;
        return false;
    }
    m_curAuthUrl.clear();
    m_sendBuf.clear();
    errorCode = 0;
    nextState = kStateWelcome;
    return true;
}

// Makes sure a realm is set, sends the credentials or follows a pending redirect, then follows
// starter pages until the gateway's answer picks the next state: remediation, post-auth checks,
// role selection, continuation, more credentials, a token challenge, or the signed-in state once
// the session cookie is present.
bool QSClient::authStateLogin(int& nextState, int& errorCode) {
    // onSelectRealm may fill user, password and realm; it is asked only when no realm is set, and
    // the list it gets may be empty.
    if (m_realm.empty() && !onSelectRealm(m_realms, m_user, m_password, m_realm, errorCode)) {
        QSLOG(EV, kQSLogDebug, "authStateLogin selected realm empty");
        nextState = kStateError;
        return false;
    }
    if (!m_credsPosted) {
        QSStr user = escapeContent(m_user.c_str()), password = escapeContent(m_password.c_str()),
              realm = escapeContent(m_realm.c_str());
        // Values are escaped for the form body; the escaped password copy is zeroed right after
        // formatting, while m_password keeps its value.
        m_sendBuf.sprintf("username=%s&password=%s&realm=%s", user.c_str(), password.c_str(), realm.c_str());
        memset(password.data(), 0, size_t(password.length()));
        m_curAuthUrl = m_loginUrl.getUrl();
        m_credsPosted = true;
    } else {
        // Reached after the certificate redirect in parseRealms, after postAuthContinuation, or
        // after error 136; the redirect then held in m_redirBuf is fetched with a GET.
        m_curAuthUrl = m_redirBuf;
        m_sendBuf.clear();
    }

    // Each pass sends one request; the starter redirects start another pass, and every other
    // answer leaves by return or by the break below.
    for (;;) {
        int r = getNextAuthResponse();
        // The posted form held the password; it is not kept.
        if (m_sendBuf.length()) memset(m_sendBuf.data(), 0, size_t(m_sendBuf.length()));
        m_sendBuf.clear();
        if (r != 0) {
            nextState = kStateError;
            errorCode = r;
            return false;
        }
        if (m_responseCode == 302) {
            const char* redirect = m_redirBuf.c_str();
            if (containsAfterStart(redirect, "remediate.cgi")) {
                nextState = kStateRemediate;
                return true;
            }
            // tz_offset and clienttime are looked for only to log; the form always posts tz_offset
            // 0 and the current time. Without an xsauth value the sign-in stops. On the next pass
            // the form is POSTed to the starter0 URL, which still sits in m_curAuthUrl.
            if (containsAfterStart(redirect, "starter0.cgi")) {
                m_curAuthUrl = m_redirBuf;
                m_sendBuf.clear();
                r = getNextAuthResponse();
                if (r != 0) {
                    nextState = kStateError;
                    errorCode = r;
                    return false;
                }
                if (m_responseCode == 302 && containsAfterStart(m_redirBuf.c_str(), "remediate.cgi")) {
                    nextState = kStateRemediate;
                    return true;
                }
                char value[260];
                if (parseDataFromStarterApplet(m_recvBuf.c_str(), "tz_offset", value, sizeof(value)))
                    QSLOG("authStateLogin", kQSLogInfo, "starter0.cgi has asked for tz_offset parameter");
                else
                    QSLOG("authStateLogin", kQSLogInfo,
                          "starter0.cgi has not asked for tz_offset parameter.                          Still "
                          "posting tz_offset parameter");
                if (parseDataFromStarterApplet(m_recvBuf.c_str(), "clienttime", value, sizeof(value)))
                    QSLOG("authStateLogin", kQSLogInfo, "starter0.cgi has asked for clienttime parameter");
                else
                    QSLOG("authStateLogin", kQSLogInfo,
                          "starter0.cgi has not asked for clienttime parameter.Still                                   "
                          "posting clienttime parameter");
                if (!parseDataFromStarterApplet(m_recvBuf.c_str(), "xsauth", value, sizeof(value))) {
                    nextState = kStateError;
                    return false;
                }
                QSStr xsauth = escapeContent(value);
                // clienttime is time(nullptr) cast to int, the seconds since the epoch.
                m_sendBuf.sprintf("xsauth=%s&tz_offset=%d&clienttime=%d&url=&activex_enabled=%d&java_enabled=%d",
                                  xsauth.c_str(), 0, int(time(nullptr)), 1, 0);
                m_sendBuf.sprintfAdd("&power_user=%d&grab=%d&browserproxy=&browsertype=&browserproxysettings=", 0, 1);
                m_sendBuf.sprintfAdd("&citrixinstalled=&check=%s", "yes");
                continue;
            }
            // starter.cgi needs no form: the next pass fetches the redirect with a GET.
            if (containsAfterStart(redirect, "starter.cgi")) {
                m_curAuthUrl = m_redirBuf;
                m_sendBuf.clear();
                continue;
            }
            // Code 0 leaves the switch and the loop, which leads to the session-cookie test.
            errorCode = parseAuthError(redirect);
            switch (errorCode) {
            case 0: break;
            // A second pre-auth demand after the post-auth checks have run ends the sign-in with a
            // policy error instead of repeating them.
            case QSAUTH_E_PREAUTH:
                if (m_postAuthComplete) {
                    errorCode = QSCLIENT_E_HOSTCHECKER_POLICY;
                    nextState = kStateError;
                    return false;
                }
                nextState = kStatePostAuth;
                return true;
            case QSAUTH_E_SELECT_ROLE: nextState = kStateSelectRole; return true;
            case QSAUTH_E_CONTINUE: nextState = kStateContinue; return true;
            // 136 runs the login state again, which fetches the redirect just received because the
            // credentials are marked as posted; 137 goes to the state for more credentials.
            case 136: nextState = kStateLogin; return true;
            case 137: nextState = kStateMoreCred; return true;
            // Any other code, as parseAuthError gave it, is returned and ends the sign-in.
            default: nextState = kStateError; return false;
            }
        } else if (m_responseCode == 200) {
            // A 200 page holding a token or new-PIN form leads to a challenge state; errorCode
            // carries the challenge code although the handler succeeds. Any other 200 page goes to
            // the session-cookie test.
            if (containsAfterStart(m_recvBuf.c_str(), "name=\"frmNextToken\"")) {
                errorCode = QSAUTH_E_NEXT_TOKEN;
                nextState = kStateNextToken;
                return true;
            }
            if (containsAfterStart(m_recvBuf.c_str(), "name=\"frmNewPin\"")) {
                errorCode = QSAUTH_E_NEW_PIN;
                nextState = kStateNewPin;
                return true;
            }
        }
        break;
    }

    if (!hasSessionCookie()) {
        errorCode = QSAUTH_E_CREDENTIALS;
        nextState = kStateError;
        return false;
    }
    QSStr cookies, url;
    m_inet.httpGetCookie(nullptr, nullptr, cookies, true);
    url.sprintf("https://%s/", m_signinUrl.getHost());
    httpSetpersistantCookie(url.c_str(), cookies.c_str());
    m_curAuthUrl.clear();
    m_sendBuf.clear();
    errorCode = 0;
    nextState = kStateAuthenticated;
    return true;
}

// Points m_redirBuf at the login URL with the post-auth id, which the next authStateLogin pass
// fetches. For the login URL "/x/login.cgi" and id "abc" the result is
// "/x/login.cgi?loginmode=mode_postAuth&postauth=abc".
void QSClient::postAuthContinuation() {
    m_redirBuf.sprintf("%s?loginmode=mode_postAuth&postauth=%s", m_loginUrl.getUrl(), m_authID.c_str());
}

// The pre-auth redirect from authStateLogin must carry both id and signinRealmId; m_authID later
// goes into postAuthContinuation. When either is missing, nextState stays at this state and
// authenticate stops.
bool QSClient::authStatePostAuth(int& nextState, int& errorCode) {
    if (!parseParam(m_redirBuf.c_str(), "id", m_authID) ||
        !parseParam(m_redirBuf.c_str(), "signinRealmId", m_realmID)) {
        errorCode = QSCLIENT_E_UNEXPECTED;
        return false;
    }
    m_curAuthUrl = m_redirBuf;
    m_sendBuf.clear();
    int r = getNextAuthResponse();
    if (r != 0) {
        nextState = kStateError;
        errorCode = r;
        return false;
    }
    nextState = kStatePostCacheCleaner;
    errorCode = 0;
    return true;
}

// Only the QSPREAUTH cookie, as httpGetCookie returns it by name, goes to the hook, with the
// response body as data; the pre-auth cache cleaner passes the whole cookie text instead. A
// refused hook leaves errorCode as the hook set it and nextState unchanged.
bool QSClient::authStatePostCacheCleaner(int& nextState, int& errorCode) {
    m_curAuthUrl = kCacheCleanerUrl;
    m_sendBuf = "status=NOTOK";
    int r = getNextAuthResponse();
    if (r != 0) {
        nextState = kStateError;
        errorCode = r;
        return false;
    }
    QSStr cookie;
    if (m_inet.httpGetCookie("QSPREAUTH", nullptr, cookie, false) != 0) {
        QSLOG(EV, kQSLogError, "cache cleaner detected, no pre-auth cookie set");
        errorCode = QSCLIENT_E_OUTOFMEMORY;
        nextState = kStateError;
        return false;
    }
    QSStr data(m_recvBuf);
    if (!onPostAuth(kAuthReqCacheCleaner, cookie, data, errorCode)) return false;
    postAuthContinuation();
    m_sendBuf.clear();
    errorCode = 0;
    nextState = kStatePostHostChecker;
    return true;
}

// Normally asks for the post-auth policy of the escaped realm; without the host-check tag the
// login continues at once, and with it onPostAuth gets the applet block. In post-auth-only mode no
// request is made and the hook gets empty data. Either way m_postAuthComplete is set before
// kStateLogin, so authStateLogin refuses a second pre-auth demand.
bool QSClient::authStatePostHostChecker(int& nextState, int& errorCode) {
    QSStr data;
    if (!m_postAuthOnly) {
        QSStr realm = escapeContent(m_realm.c_str());
        m_curAuthUrl.sprintf("/quve-na/hc/hcupdate.cgi?policy=get&mode=postauth&signinRealm=%s", realm.c_str());
        m_sendBuf.clear();
        int r = getNextAuthResponse();
        if (r != 0) {
            nextState = kStateError;
            errorCode = r;
            return false;
        }
        if (m_recvBuf.find(kLoadHC) < 0) {
            // Nothing to check: on to the login continuation, which the
            // exchange above must not have replaced.
            postAuthContinuation();
            m_postAuthComplete = true;
            nextState = kStateLogin;
            errorCode = 0;
            return true;
        }
        if (!hasCookie("QSPREAUTH")) {
            QSLOG(EV, kQSLogError, "cache cleaner detected, no pre-auth cookie set");
            errorCode = QSCLIENT_E_OUTOFMEMORY;
            nextState = kStateError;
            return false;
        }
        data = appletBlock(m_recvBuf);
    }
    QSStr cookie(m_cookies);
    if (!onPostAuth(kAuthReqHostChecker, cookie, data, errorCode)) return false;
    // The hook's cookie text is installed on the connection so the continuation request carries
    // it.
    int r = m_inet.httpSetCookies(cookie.c_str(), nullptr);
    if (r != 0) {
        QSLOG(EV, kQSLogError, "unable to set new QSPREAUTH cookie, error %d", r);
        errorCode = QSCLIENT_E_OUTOFMEMORY;
        return false;
    }
    // Rebuilt here because the policy request above, when made, replaced m_redirBuf with its own
    // Location or cleared it.
    postAuthContinuation();
    m_sendBuf.clear();
    m_postAuthComplete = true;
    errorCode = 0;
    nextState = kStateLogin;
    return true;
}
