// Sign-in challenges: second credentials, open-session confirmation, role
// choice, next token, new PIN and remediation.
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>

#include "xplatform/qsclient/QSClient.h"
#include "xplatform/qsxp/QSHash.h"
#include "xplatform/qsxp/QSList.h"
#include "xplatform/qsxp/QSLog.h"

// Every next-token and new-PIN answer is posted to kTokenUrl, whatever URL the challenge page
// itself came from.
#define EV "qsclient"

namespace {

const char kTokenUrl[] = "/quve-na/auth/login.cgi";

// Matches the strdup copies that authStateSelectRoleConfirm stores in its role list and link hash.
void freeText(void* value) { free(value); }

// find gives a negative index when the marker is absent, so only a match at index 1 or later
// counts; a marker at the very first byte reads as absent.
bool containsAfterStart(const QSStr& text, const char* marker) { return text.find(marker) > 0; }

// OPENSSL_cleanse overwrites the bytes so the compiler cannot drop them as a dead store; the
// length stays as it was, so the string keeps its size but no longer holds the secret.
void wipe(QSStr& s) {
    if (s.data() && s.length() > 0) OPENSSL_cleanse(s.data(), size_t(s.length()));
}

// Tokens and PINs leave no copy behind on any way out of their state.
class WipeOnExit {
public:
    // Holds a reference, so the guarded string must outlive the guard; declaring the guard right
    // after the string ensures that.
    explicit WipeOnExit(QSStr& s) : m_s(s) {}
    // Runs on every return path of the enclosing scope, including the early error returns in
    // answerChallengePage.
    ~WipeOnExit() { wipe(m_s); }
    // Copying is deleted so that no second guard can wipe a string through a stale reference.
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    QSStr& m_s;
};

}  // namespace

// Posts the second user name and password with the key from the redirect's id; a 302 answer is
// read as an auth code that may lead on to role choice or session confirmation, and any other
// answer sends the machine back to kStateLogin.
bool QSClient::authStateMoreCred(int& nextState, int& errorCode) {
    QSStr key;
    if (!parseParam(m_redirBuf.c_str(), "id", key)) {
        errorCode = QSCLIENT_E_UNEXPECTED;
        nextState = kStateError;
        return false;
    }
    // This post goes to the full login URL, while the continue confirmation below posts only to
    // its path.
    m_curAuthUrl = m_loginUrl.getUrl();
    QSStr k = escapeContent(key.c_str()), userField = escapeContent("user#2"), user = escapeContent(m_user.c_str()),
          passwordField = escapeContent("password#2"), password = escapeContent(m_password.c_str());
    m_sendBuf.sprintf("key=%s&%s=%s&%s=%s", k.c_str(), userField.c_str(), user.c_str(), passwordField.c_str(),
                      password.c_str());
    // The escaped password is already copied into m_sendBuf, so its own copy is zeroed at once;
    // m_user and m_password are left untouched.
    memset(password.data(), 0, size_t(password.length()));
    int r = getNextAuthResponse();
    // The posted body holds both credentials, so it is zeroed before being emptied, on success and
    // failure alike.
    memset(m_sendBuf.data(), 0, size_t(m_sendBuf.length()));
    m_sendBuf.clear();
    if (r != 0) {
        nextState = kStateError;
        errorCode = r;
        return false;
    }
    // On a 302 the code comes from the redirect in m_redirBuf; only the two codes below lead on,
    // and any other leaves errorCode set to the parsed code.
    if (m_responseCode == 302) {
        errorCode = parseAuthError(m_redirBuf.c_str());
        if (errorCode == QSAUTH_E_SELECT_ROLE) {
            nextState = kStateSelectRole;
            errorCode = 0;
            return true;
        }
        if (errorCode == QSAUTH_E_CONTINUE) {
            nextState = kStateContinue;
            errorCode = 0;
            return true;
        }
        nextState = kStateError;
        return false;
    }
    nextState = kStateLogin;
    errorCode = 0;
    return true;
}

// Saves the redirect's id into m_authID and fetches that redirect; the returned page stays in
// m_recvBuf for authStateContinueConfirm.
bool QSClient::authStateContinue(int& nextState, int& errorCode) {
    m_curAuthUrl = m_redirBuf;
    if (m_redirBuf.empty() || !parseParam(m_redirBuf.c_str(), "id", m_authID, true)) {
        errorCode = QSCLIENT_E_UNEXPECTED;
        return false;
    }
    m_sendBuf.clear();
    int r = getNextAuthResponse();
    if (r != 0) {
        nextState = kStateError;
        errorCode = r;
        return false;
    }
    errorCode = 0;
    nextState = kStateContinueConfirm;
    return true;
}

bool QSClient::authStateContinueConfirm(int& nextState, int& errorCode) {
    // The FormDataStr hidden input is echoed back in the confirmation post; value="xyz" gives
    // formData xyz before escaping.
    static const char marker[] = "name=\"FormDataStr\" value=\"";
    int p = m_recvBuf.find(marker);
    if (p < 0) {
        QSLOG(EV, kQSLogError, "Failed to find FormDataStr in HTTP response for %s",
              redactUrl(m_curAuthUrl.c_str()).c_str());
        errorCode = QSCLIENT_E_UNEXPECTED;
        return false;
    }
    p += int(strlen(marker));
    int q = m_recvBuf.find("\"", p);
    // Without a closing quote the value runs to the end of the page.
    if (q < 0) q = m_recvBuf.length();
    QSStr raw;
    m_recvBuf.substr(p, q - p, raw);
    QSStr formData = escapeContent(raw.c_str());

    m_sendBuf.clear();
    // Without the open-sessions table the page is a plain continue prompt; if onContinue refuses,
    // the step ends with the errorCode it set.
    if (m_recvBuf.find("table_confirmation_opensessions") < 0) {
        if (!onContinue(formData, errorCode)) return false;
        QSStr button = escapeContent("Continue+the+session");
        m_sendBuf.sprintf("btnContinue=%s&FormDataStr=%s", button.c_str(), formData.c_str());
    } else {
        QSLOG(EV, kQSLogInfo, "multi user session is enabled");
        // When the page reports the maximum number of sessions, the hidden postfixSID value goes
        // back too, once onContinue agrees.
        if (m_recvBuf.find("maximum number") >= 0) {
            if (!onContinue(formData, errorCode)) return false;
            int f = m_recvBuf.find("id=\"postfixSID");
            int v = f >= 0 ? m_recvBuf.find("value=\"", f) : -1;
            // 7 is the length of value=", so id="postfixSID" value="s1" puts v on the s, e on the
            // quote after 1, and gives sid s1.
            int e = v >= 0 ? m_recvBuf.find("\"", v + 7) : -1;
            if (e < 0) {
                errorCode = QSCLIENT_E_UNEXPECTED;
                return false;
            }
            v += 7;
            // An empty value (e equal to v) leaves the postfixSID field out.
            if (e > v) {
                QSStr sid;
                m_recvBuf.substr(v, e - v, sid);
                QSStr escaped = escapeContent(sid.c_str());
                m_sendBuf.sprintf("postfixSID=%s&", escaped.c_str());
            }
        }
        // Appends, so any postfixSID field stays in front; on the cleared buffer this is the whole
        // body.
        m_sendBuf.sprintfAdd("btnContinue=1&FormDataStr=%s", formData.c_str());
    }
    m_curAuthUrl = m_loginUrl.getPath();
    int r = getNextAuthResponse();
    m_sendBuf.clear();
    if (r != 0) {
        nextState = kStateError;
        errorCode = r;
        return false;
    }
    // A reply without a session cookie counts as refused credentials even though the request
    // itself succeeded.
    if (!hasSessionCookie()) {
        errorCode = QSAUTH_E_CREDENTIALS;
        nextState = kStateError;
        return false;
    }
    errorCode = 0;
    nextState = kStateAuthenticated;
    return true;
}

bool QSClient::authStateSelectRole(int& nextState, int& errorCode) {
    m_curAuthUrl = m_redirBuf;
    m_sendBuf.clear();
    int r = getNextAuthResponse();
    if (r != 0) {
        nextState = kStateError;
        errorCode = r;
        return false;
    }
    errorCode = 0;
    nextState = kStateSelectRoleConfirm;
    return true;
}

bool QSClient::authStateSelectRoleConfirm(int& nextState, int& errorCode) {
    // Scanning starts at the role block, so login.cgi links earlier in the page are never offered.
    int pos = m_recvBuf.find("div_SelectRole");
    if (pos < 0) pos = m_recvBuf.find("frmSelectRole");
    if (pos < 0) {
        errorCode = QSCLIENT_E_UNEXPECTED;
        nextState = kStateError;
        return false;
    }
    QSList roles;
    roles.setFreeCallback(freeText);
    QSHash links;
    links.setFreeCallback(freeText);
    for (;;) {
        // For <a href="login.cgi?r=2">Sales</a> linkText is login.cgi?r=2 and name is Sales.
        int link = m_recvBuf.find("login.cgi?", pos);
        if (link < 0) break;
        int close = m_recvBuf.find("\">", link);
        if (close < 0) break;
        int lt = m_recvBuf.find("<", close + 2);
        if (lt < 0) break;
        QSStr linkText, name;
        m_recvBuf.substr(link, close - link, linkText);
        m_recvBuf.substr(close + 2, lt - close - 2, name);
        // The first link with an empty target or name ends the scan; roles after it are not
        // offered.
        if (linkText.empty() || name.empty()) break;
        roles.insertTail(strdup(name.c_str()));
        // links is keyed by the shown name, which is what onSelectRole must return in answer.
        links.insertUniq(name.c_str(), strdup(linkText.c_str()));
        pos = lt;
    }
    QSStr answer;
    if (!onSelectRole(&roles, answer, errorCode)) {
        nextState = kStateError;
        return false;
    }
    m_sendBuf.clear();
    const char* link = static_cast<const char*>(links.get(answer.c_str()));
    if (!link) {
        errorCode = QSCLIENT_E_UNEXPECTED;
        nextState = kStateError;
        return false;
    }
    // The role link is relative to the login script's folder: path /a/login.cgi and link
    // login.cgi?r=2 give /a/login.cgi?r=2.
    QSStr path(m_loginUrl.getPath());
    int at = path.find("login.cgi");
    if (at < 0) {
        errorCode = QSCLIENT_E_UNEXPECTED;
        nextState = kStateError;
        return false;
    }
    path.substr(0, at, m_curAuthUrl);
    m_curAuthUrl += link;
    int r = getNextAuthResponse();
    if (r != 0) {
        nextState = kStateError;
        errorCode = r;
        return false;
    }
    // Any 302 returns true; nextState tells whether the parsed code was QSAUTH_E_CONTINUE, and
    // errorCode keeps the code.
    if (m_responseCode == 302) {
        errorCode = parseAuthError(m_redirBuf.c_str());
        nextState = errorCode == QSAUTH_E_CONTINUE ? kStateContinue : kStateError;
        return true;
    }
    errorCode = 0;
    nextState = kStateLogin;
    return true;
}

// The two token pages differ only in these: their form, the hook that answers
// them, the button field, and whether the answer goes out twice.
struct QSClient::ChallengePage {
    const char* form;
    const char* title;
    // A false return counts as a cancel.
    bool (QSClient::*ask)(QSStr& answer, int& error);
    // Name of the submit input whose value is posted back under that same name.
    const char* actionField;
    // When set, the answer goes out as both password and password2.
    bool repeated;
};

const QSClient::ChallengePage QSClient::s_nextTokenPage = {"name=\"frmNextToken\"", "Next Token",
                                                          &QSClient::onGetNextToken, "secidactionEnter", false};
const QSClient::ChallengePage QSClient::s_newPinPage = {"name=\"frmNewPin\"", "New PIN", &QSClient::onGetNewPin,
                                                       "secidactionSavePin", true};

// Asks for the page's answer and posts it with the form's key; false when
// nothing could be sent (errorCode, and nextState where it changes, set).
// result: the post's own result.
bool QSClient::answerChallengePage(const ChallengePage& page, int& nextState, int& errorCode, int& result) {
    // The page is checked first so the user is never asked for a secret that no form can take.
    if (!containsAfterStart(m_recvBuf, page.form)) {
        QSLOG(EV, kQSLogError, "Could not find %s form", page.title);
        errorCode = QSCLIENT_E_UNEXPECTED;
        return false;
    }
    QSStr answer;
    WipeOnExit wipeAnswer(answer);
    // Any refusal becomes QSCLIENT_E_CANCEL, replacing what the hook wrote into errorCode.
    if (!(this->*page.ask)(answer, errorCode)) {
        QSLOG(EV, kQSLogInfo, "%s canceled by user", page.title);
        nextState = kStateError;
        errorCode = QSCLIENT_E_CANCEL;
        return false;
    }
    // The key and action inputs are searched only up to the first </form> in the page.
    int formEnd = m_recvBuf.find("</form>");
    QSStr key, action;
    if (!findHTMLInputValue(m_recvBuf.find("name=\"key\""), formEnd, m_recvBuf, key)) {
        QSLOG(EV, kQSLogError, "Could not find %s 'key' field", page.title);
        errorCode = QSCLIENT_E_UNEXPECTED;
        return false;
    }
    QSStr actionMarker;
    actionMarker.sprintf("name=\"%s\"", page.actionField);
    if (!findHTMLInputValue(m_recvBuf.find(actionMarker.c_str()), formEnd, m_recvBuf, action)) {
        QSLOG(EV, kQSLogError, "Could not find %s 'action' field", page.title);
        errorCode = QSCLIENT_E_UNEXPECTED;
        return false;
    }
    QSStr k = escapeContent(key.c_str()), a = escapeContent(action.c_str()), t = escapeContent(answer.c_str());
    // Only the answer and its escaped form are wiped; key and action carry no secret.
    WipeOnExit wipeEscaped(t);
    if (page.repeated)
        m_sendBuf.sprintf("key=%s&%s=%s&password=%s&password2=%s", k.c_str(), page.actionField, a.c_str(),
                          t.c_str(), t.c_str());
    else
        m_sendBuf.sprintf("key=%s&%s=%s&password=%s", k.c_str(), page.actionField, a.c_str(), t.c_str());
    m_curAuthUrl = kTokenUrl;
    // result is handed back separately, so true means only that a post was made; the caller judges
    // the answer.
    result = getNextAuthResponse();
    wipe(m_sendBuf);
    m_sendBuf.clear();
    return true;
}

bool QSClient::authStateNextToken(int& nextState, int& errorCode) {
    int r = 0;
    if (!answerChallengePage(s_nextTokenPage, nextState, errorCode, r)) return false;
    // A successful post that redirects to a Location containing "failed" past its first byte is
    // still a token failure.
    if (r == 0 && m_responseCode == 302 && containsAfterStart(m_redirBuf, "failed")) r = QSAUTH_E_NEXT_TOKEN;
    if (r != 0) {
        QSLOG(EV, kQSLogError, "Next Token failed");
        errorCode = r;
        nextState = kStateError;
        return false;
    }
    QSLOG(EV, kQSLogError, "Next Token succeeded");
    errorCode = 0;
    nextState = kStateAuthenticated;
    return true;
}

bool QSClient::authStateNewPin(int& nextState, int& errorCode) {
    int r = 0;
    if (!answerChallengePage(s_newPinPage, nextState, errorCode, r)) return false;
    if (r != 0) {
        QSLOG(EV, kQSLogError, "New PIN failed");
        nextState = kStateError;
        errorCode = r;
        return false;
    }
    // A 200 page showing the PIN form again means the PIN was refused; nextState returns to
    // kStateNewPin so the user can be asked again.
    if (m_responseCode == 200 && containsAfterStart(m_recvBuf, s_newPinPage.form)) {
        QSLOG(EV, kQSLogInfo, "New PIN not accepted - try again");
        errorCode = QSAUTH_E_NEW_PIN;
        nextState = kStateNewPin;
        return false;
    }
    QSLOG(EV, kQSLogInfo, "New PIN succeeded - sign-in again.");
    errorCode = 138;
    nextState = kStateError;
    return true;
}

bool QSClient::authStateRemediate(int& nextState, int& errorCode) {
    QSStr value;
    // A stateId means a confirmation is wanted; stateId goes to m_authID and realmId to m_realmID,
    // which authStateRemediateConfirm later reads.
    if (parseParam(m_redirBuf.c_str(), "stateId", m_authID)) {
        QSLOG(EV, kQSLogDebug, "remediation requires confirmation");
        m_curAuthUrl = m_redirBuf;
        if (!parseParam(m_redirBuf.c_str(), "realmId", m_realmID)) {
            errorCode = QSCLIENT_E_UNEXPECTED;
            return false;
        }
        m_sendBuf.clear();
        int r = getNextAuthResponse();
        if (r != 0) {
            nextState = kStateError;
            errorCode = r;
            return false;
        }
        errorCode = 0;
        nextState = kStateRemediateConfirm;
        return true;
    }
    if (parseParam(m_redirBuf.c_str(), "realmsremaining", value)) {
        QSLOG(EV, kQSLogDebug, "remediation reduced realm count");
        // Text that is not a number gives 0 from strtol and takes the no-realm path below.
        long count = strtol(value.c_str(), nullptr, 10);
        m_sendBuf.clear();
        m_curAuthUrl = m_redirBuf;
        int r = getNextAuthResponse();
        if (r != 0) {
            nextState = kStateError;
            errorCode = r;
            return false;
        }
        // With realms left, the redirect becomes the welcome URL and sign-in carries on there.
        if (count > 0) {
            m_welcomeUrl = m_redirBuf;
            errorCode = 0;
            nextState = kStateWelcome;
            return true;
        }
        // errorCode ends as QSCLIENT_E_HOSTCHECKER_POLICY whatever onRemediate returned.
        if (!onRemediate(m_recvBuf, errorCode)) QSLOG(EV, kQSLogDebug, "authStateRemediate onRemediate  return false");
        errorCode = QSCLIENT_E_HOSTCHECKER_POLICY;
        return false;
    }
    // Neither form: going round again on the same redirect would never end.
    QSLOG(EV, kQSLogError, "remediation redirect without stateId or realmsremaining");
    errorCode = QSCLIENT_E_UNEXPECTED;
    nextState = kStateError;
    return false;
}

bool QSClient::authStateRemediateConfirm(int& nextState, int& errorCode) {
    if (!onRemediate(m_recvBuf, errorCode)) {
        errorCode = QSCLIENT_E_REMEDIATE;
        return false;
    }
    // m_realmID and m_authID come from authStateRemediate, so this state depends on that function
    // having taken its stateId branch first.
    m_curAuthUrl.sprintf(
        "/quve-na/auth/remediate.cgi?action=continue&signinId=&realmId=%s&executedStep=rolecheck&stateId=%s"
        "&p=&showContinue=1&showRemedOption=0&hostcheckTS=&totalseconds=&executedAction=",
        m_realmID.c_str(), m_authID.c_str());
    m_sendBuf.clear();
    int r = getNextAuthResponse();
    if (r != 0) {
        nextState = kStateError;
        errorCode = r;
        return false;
    }
    errorCode = 0;
    nextState = kStateLogin;
    return true;
}
