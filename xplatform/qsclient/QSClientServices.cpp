// Session services of the gateway client: time-outs, keep-alive, sign-out,
// notices, plain requests, parameter queries, realm check and log upload.
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include "xplatform/qsclient/QSClient.h"
#include "xplatform/qshttp/QSHTTPRequester.h"
#include "xplatform/qsxp/QSHash.h"
#include "xplatform/qsxp/QSLog.h"

#define EV "qsclient"

namespace {

// Size of the buffer that each launch redirect's Location header is read into.
const int kMaxLocation = 1024;
// The count goes in as the array size and comes back as the number of Set-Cookie values filled.
const int kMaxSetCookies = 10;
// Sixteen characters, the length compared in fetchSessionTimers, so the '=' is part of the match.
const char kTimersCookie[] = "QSSessionTimers=";

// A decimal number, optionally signed and surrounded by blanks, that fits an int.
bool parseInt(const char* text, long long minValue, long long maxValue, long long* out) {
    while (isspace(static_cast<unsigned char>(*text))) text++;
    // Only a leading '-' is accepted; a '+' or an empty string fails the digit check.
    bool negative = *text == '-';
    if (negative) text++;
    if (!isdigit(static_cast<unsigned char>(*text))) return false;
    long long v = 0;
    while (isdigit(static_cast<unsigned char>(*text))) {
        v = v * 10 + (*text++ - '0');
        // Stops once the magnitude passes INT_MAX+1, so v cannot overflow; INT_MAX+1 itself is
        // allowed so INT_MIN still parses, and the range check rejects it when positive.
        if (v > INT_MAX + 1LL) return false;
    }
    while (isspace(static_cast<unsigned char>(*text))) text++;
    // Trailing blanks are allowed but nothing else: "12 " gives 12 and "12abc" fails.
    if (*text) return false;
    if (negative) v = -v;
    // Bounds apply after the sign: " -42 " is -42, which passes INT_MIN..INT_MAX but not
    // 0..INT_MAX.
    if (v < minValue || v > maxValue) return false;
    *out = v;
    return true;
}

// Stores a strdup copy, so the caller's string need not outlive the hash; duplicate keys are
// handled by insertUniq.
void enterParam(QSHash* params, const char* key, const char* value) { params->insertUniq(key, strdup(value)); }

// Every <param name="K" VALUE="V"> pair of a page whose spellings were folded
// together; keys that begin with "Parameter" carry a list "k=v;k=v" when
// lists is set.
void readParamPairs(const QSStr& page, QSHash* params, bool lists) {
    static const char nameMarker[] = "<param name=\"";
    static const char valueMarker[] = "VALUE=\"";
    int pos = 0;
    for (;;) {
        int k = page.find(nameMarker, pos);
        if (k < 0) break;
        // sizeof counts the terminating NUL, hence minus one to land on the first key character.
        k += int(sizeof(nameMarker) - 1);
        int ke = page.find("\"", k);
        if (ke < 0) break;
        // The value is the first VALUE=" after the key's closing quote.
        int v = page.find(valueMarker, ke);
        if (v < 0) break;
        v += int(sizeof(valueMarker) - 1);
        int ve = page.find("\"", v);
        if (ve < 0) break;
        QSStr key, value;
        page.substr(k, ke - k, key);
        page.substr(v, ve - v, value);
        pos = ve + 1;
        // A key Parameters with value a=1;b=2;c enters a→1 and b→2 and skips c, which has no '='.
        if (lists && strncasecmp(key.c_str(), "Parameter", 9) == 0) {
            const char* p = value.c_str();
            while (*p) {
                size_t len = strcspn(p, ";");
                // Searching only within this item keeps an '=' from a later item out; "x==y" gives
                // key x and value =y.
                const char* eq = static_cast<const char*>(memchr(p, '=', len));
                if (eq) {
                    QSStr k2, v2;
                    k2.add(p, int(eq - p));
                    v2.add(eq + 1, int(p + len - eq - 1));
                    enterParam(params, k2.c_str(), v2.c_str());
                }
                p += len;
                // Empty items such as ";;" are stepped over.
                if (*p == ';') p++;
            }
        } else {
            enterParam(params, key.c_str(), value.c_str());
        }
    }
}

}  // namespace

// --- session timers ---------------------------------------------------------------------

bool QSClient::fetchSessionTimers(int timers[6]) {
    // Each call opens its own connection and closes it on every exit after the open.
    int r = prepareInetAndOpen(true);
    if (r != 0) {
        QSLOG(EV, kQSLogError, "inet.open failed with error %d", r);
        return false;
    }
    r = m_inet.httpSendRequest("GET", "/quve/home/norefr.cgi", "1.0", nullptr, 0, nullptr, nullptr, nullptr, 0);
    if (r != 0) {
        QSLOG(EV, kQSLogError, "inet.httpSendRequest failed with error %d", r);
        m_inet.close();
        return false;
    }
    int status = 0;
    r = m_inet.httpGetResponseCode(&status);
    if (r != 0) {
        QSLOG(EV, kQSLogError, "inet.httpGetResponseCode failed with error %d", r);
        m_inet.close();
        return false;
    }
    if (status != 200) {
        QSLOG(EV, kQSLogError, "invalid response code %d", status);
        m_inet.close();
        return false;
    }
    const char* values[kMaxSetCookies];
    int count = kMaxSetCookies;
    r = m_inet.httpGetResponseHeaders("Set-Cookie", values, &count);
    if (r != 0) {
        QSLOG(EV, kQSLogError, "inet.httpGetResponseHeaders failed with error %d", r);
        m_inet.close();
        return false;
    }
    const char* found = nullptr;
    for (int i = 0; i < count && !found; i++)
        if (strncmp(values[i], kTimersCookie, 16) == 0) found = values[i];
    if (!found) {
        QSLOG(EV, kQSLogError, "QSSessionTimers cookie not found!");
        m_inet.close();
        return false;
    }
    // The value runs to the first ';', or to the end without one; at most 1023
    // characters are taken (the six numbers come first).
    const char* v = strchr(found, '=') + 1;
    size_t len = strcspn(v, ";");
    // "1800.28800.300.1000.1500.2" gives idle, max, reminder lead, first access, last access and
    // clock difference, in the order logged below.
    if (len > 1023) len = 1023;
    QSStr value;
    value.add(v, int(len));
    // The cookie is already copied into value, so the connection is closed before parsing.
    m_inet.close();

    long long numbers[6];
    int n = 0;
    const char* p = value.c_str();
    bool ok = true;
    while (*p && n < 6) {
        size_t plen = strcspn(p, ".");
        // Empty pieces from ".." or a leading '.' are skipped, so "1..2" gives 1 and 2; reading
        // stops after six numbers and the rest is ignored.
        if (plen > 0) {
            QSStr piece;
            piece.add(p, int(plen));
            // One piece that is not a whole int fails the whole cookie.
            if (!parseInt(piece.c_str(), INT_MIN, INT_MAX, &numbers[n])) {
                ok = false;
                break;
            }
            n++;
        }
        p += plen;
        if (*p == '.') p++;
    }
    // On failure timers is left unchanged.
    if (!ok || n < 6) {
        QSLOG(EV, kQSLogError, "Failed to get all the timers from OXA!");
        return false;
    }
    for (int i = 0; i < 6; i++) timers[i] = int(numbers[i]);
    QSLOG(EV, kQSLogPara,
          "idle_timeout = %d, max_timeout = %d, rem_timeout = %d, firstaccess_time = %d lastaccess_time = %d, "
          "time_diff = %d",
          timers[0], timers[1], timers[2], timers[3], timers[4], timers[5]);
    return true;
}

bool QSClient::getMaxSessionTimeout(int& seconds) {
    int t[6];
    if (!fetchSessionTimers(t)) return false;
    seconds = t[1];
    return true;
}

bool QSClient::getReminderTime(TimeoutReminder& reminder, int& seconds) {
    // Set before fetching, so a failed fetch reports no timeout and zero seconds.
    reminder = REM_NO_TIMEOUT;
    seconds = 0;
    int t[6];
    if (!fetchSessionTimers(t)) return false;
    computeReminder(t, (long long)time(nullptr), reminder, seconds);
    return true;
}

void QSClient::computeReminder(const int timers[6], long long now, TimeoutReminder& reminder, int& seconds) {
    long long idleTimeout = timers[0], maxTimeout = timers[1], lead = timers[2], first = timers[3], last = timers[4],
              diff = timers[5];
    // All values are seconds; diff shifts the local clock onto the gateway's, and the +30 raises a
    // warning 30 seconds before the lead period begins.
    long long elapsed = now + diff - first;
    // The max check runs first and wins when both apply: max 28800, lead 300 and elapsed 28480
    // give 28510 > 28500, so REM_MAX_TIMEOUT with 320 seconds.
    if (elapsed + 30 > maxTimeout - lead) {
        QSLOG(EV, kQSLogInfo, "max timeout warning = %d/%d", int(elapsed + 30), int(maxTimeout - lead));
        reminder = REM_MAX_TIMEOUT;
        // In a warning, seconds counts down to the timeout itself, not to the start of the lead.
        seconds = int(maxTimeout - elapsed);
        return;
    }
    long long idle = now + diff - last;
    if (idle + 30 > idleTimeout - lead) {
        QSLOG(EV, kQSLogInfo, "idle timeout warning = %d/%d", int(idle + 30), int(idleTimeout - lead));
        reminder = REM_IDLE_TIMEOUT;
        seconds = int(idleTimeout - idle);
        return;
    }
    // With no warning, seconds is the time to the nearer lead start: idle 1800, max 28800, lead
    // 300, first 1000, last 1500, diff 2, now 2000 give elapsed 1002 and idle 502, so toMax 27498,
    // toIdle 998, seconds 998.
    long long toMax = maxTimeout - lead - elapsed, toIdle = idleTimeout - lead - idle;
    reminder = REM_NO_TIMEOUT;
    seconds = int(toMax < toIdle ? toMax : toIdle);
    QSLOG(EV, kQSLogPara, "reminder = %d, reminder time = %d", int(reminder), seconds);
}

// --- keep-alive, sign-out, notices ----------------------------------------------------------

bool QSClient::refreshOXASession() {
    int r = prepareInetAndOpen(true);
    if (r != 0) {
        QSLOG(EV, kQSLogError, "inet.open failed with error %d", r);
        return false;
    }
    // A sent request is enough here; neither status nor body is read.
    r = m_inet.httpSendRequest("GET", "/quve/home/space.gif", "1.0", nullptr, 0, nullptr, nullptr, nullptr, 0);
    if (r != 0) QSLOG(EV, kQSLogError, "inet.httpSendRequest failed with error %d", r);
    m_inet.close();
    return r == 0;
}

bool QSClient::logoutOXASession(char* buf, int size) {
    int r = prepareInetAndOpen(true);
    if (r != 0) {
        QSLOG(EV, kQSLogError, "inet.open failed with error %d", r);
        return false;
    }
    r = m_inet.httpSendRequest("GET", "/quve-na/auth/logout.cgi", "1.0", nullptr, 0, nullptr, nullptr, nullptr, 0);
    if (r != 0) {
        QSLOG(EV, kQSLogError, "inet.httpSendRequest failed with error %d", r);
        m_inet.close();
        return false;
    }
    // A sign-out is done only when the gateway answered it as one.
    int status = 0;
    r = m_inet.httpGetResponseCode(&status);
    if (r != 0) {
        QSLOG(EV, kQSLogError, "inet.httpGetResponseCode failed with error %d", r);
        m_inet.close();
        return false;
    }
    if (status != 200 && status != 302) {
        QSLOG(EV, kQSLogError, "sign-out answered with status %d", status);
        m_inet.close();
        return false;
    }
    // On a 302 buf receives the Location after being zeroed; on a 200 buf is left as the caller
    // passed it.
    if (buf && size > 0 && status == 302) {
        memset(buf, 0, size_t(size));
        r = m_inet.httpGetResponseHeader("Location", buf, size_t(size));
        if (r != 0) {
            QSLOG(EV, kQSLogError, "inet.httpGetResponseHeader failed with error %d", r);
            // A failed read leaves buf empty rather than half filled.
            memset(buf, 0, size_t(size));
            m_inet.close();
            return false;
        }
    }
    m_inet.close();
    return true;
}

bool QSClient::sendSessionStatus(AccessMethod method, SessionStatus status) {
    int r = prepareInetAndOpen(true);
    if (r != 0) {
        QSLOG(EV, kQSLogError, "inet.open failed with error %d", r);
        return false;
    }
    // Values other than the two known ones go out as UNKNOWN rather than being refused.
    const char* type = method == AM_TOVK ? "TOVK" : method == AM_ZR ? "ZR" : "UNKNOWN";
    const char* action = status == SESSION_START ? "start" : status == SESSION_STOP ? "stop" : "UNKNOWN";
    QSStr query;
    query.sprintf("/quve/home/norefr.cgi?type=%s&action=%s", type, action);
    QSLOG(EV, kQSLogInfo, "query_str = %s", query.c_str());
    r = m_inet.httpSendRequest("GET", query.c_str(), "1.0", nullptr, 0, nullptr, nullptr, nullptr, 0);
    if (r != 0) QSLOG(EV, kQSLogError, "inet.httpSendRequest failed with error %d", r);
    m_inet.close();
    return r == 0;
}

// --- plain requests ---------------------------------------------------------------------------

int QSClient::getResponse(const char* path, QSStr& body) {
    if (!path) return QSCLIENT_E_PARAMETER;
    int r = prepareInetAndOpen(false);
    if (r != 0) {
        QSLOG(EV, kQSLogError, "unable to open URL: (%s) with error %d", redactUrl(m_signinUrl.getUrl()).c_str(), r);
        return QSCLIENT_E_CONNECTION;
    }
    QSStr shown = redactUrl(path);
    // Send and status-read errors map to QSCLIENT_E_WRITE, and any non-200 status to
    // QSCLIENT_E_FEATURE_DISABLED.
    r = m_inet.httpSendRequest("GET", path, "1.0", nullptr, 0, nullptr, nullptr, nullptr, 0);
    if (r != 0) {
        QSLOG(EV, kQSLogError, "an error %d occurred sending request to: %s", r, shown.c_str());
        return QSCLIENT_E_WRITE;
    }
    int status = 0;
    r = m_inet.httpGetResponseCode(&status);
    if (r != 0) {
        QSLOG(EV, kQSLogError, "an error %d occurred reading HTTP response code: %s", r, shown.c_str());
        return QSCLIENT_E_WRITE;
    }
    if (status != 200) {
        QSLOG(EV, kQSLogError, "server responded with HTTP error %d from url: %s", status, shown.c_str());
        return QSCLIENT_E_FEATURE_DISABLED;
    }
    // Cleared so no earlier content mixes with this answer.
    body.clear();
    r = m_inet.httpRecvResponse(body);
    if (r != 0) {
        QSLOG(EV, kQSLogError, "an error %d occurred while reading response to: %s", r, shown.c_str());
        return QSCLIENT_E_READ;
    }
    return 0;
}

int QSClient::getPostResponse(const char* path, const QSStr& body, QSStr& response, int maxResponseBytes,
                              long maxMs) {
    if (!path) return QSCLIENT_E_PARAMETER;
    // A zero or negative limit posts with no time limit and leaves the connection as postRequest
    // leaves it.
    if (maxMs <= 0) return postRequest(path, body, response, maxResponseBytes);
    m_inet.setTimeLimit(maxMs);
    int r = postRequest(path, body, response, maxResponseBytes);
    // Reset straight away so the limit does not carry over to later requests on the same
    // connection.
    m_inet.setTimeLimit(0);
    if (r != 0) {
        // What is left of the answer must not be taken for the next one's.
        QSLOG(EV, kQSLogError, "request to %s within %ld ms failed, connection closed", redactUrl(path).c_str(), maxMs);
        m_inet.close();
    }
    return r;
}

int QSClient::postRequest(const char* path, const QSStr& body, QSStr& response, int maxResponseBytes) {
    int r = prepareInetAndOpen(false);
    if (r != 0) {
        QSLOG(EV, kQSLogError, "unable to open URL: (%s) with error %d", redactUrl(m_signinUrl.getUrl()).c_str(), r);
        return QSCLIENT_E_CONNECTION;
    }
    QSStr shown = redactUrl(path);
    r = m_inet.httpSendRequest("POST", path, "1.0", nullptr, 0, nullptr, nullptr, body.c_str(), size_t(body.length()));
    if (r != 0) {
        QSLOG(EV, kQSLogError, "unable to send HTTP request, error %d", r);
        return QSCLIENT_E_WRITE;
    }
    int status = 0;
    if (m_inet.httpGetResponseCode(&status) != 0) {
        QSLOG(EV, kQSLogError, "unable to read HTTP response status code");
        return QSCLIENT_E_UNEXPECTED;
    }
    if (status != 200) {
        QSLOG(EV, kQSLogError, "server responded with HTTP error %d from url: %s", status, shown.c_str());
        return QSCLIENT_E_FEATURE_DISABLED;
    }
    response.clear();
    r = m_inet.httpRecvResponse(response, maxResponseBytes);
    // A maxResponseBytes of zero or less means QSHTTPRequester::kMaxStringBody, as the log shows;
    // an oversized answer is dropped whole.
    if (r == QSINET_E_TOO_LONG) {
        QSLOG(EV, kQSLogError, "response to %s refused: larger than %d bytes", shown.c_str(),
              maxResponseBytes > 0 ? maxResponseBytes : QSHTTPRequester::kMaxStringBody);
        response.clear();
        return QSCLIENT_E_READ;
    }
    if (r != 0) {
        QSLOG(EV, kQSLogError, "an error %d occurred while reading response to: %s", r, shown.c_str());
        return QSCLIENT_E_READ;
    }
    // Cookies reach m_cookies only after a complete 200 answer has been read.
    r = m_inet.httpGetCookie(nullptr, nullptr, m_cookies, true);
    if (r != 0) {
        QSLOG(EV, kQSLogError, "unable to get cookie, error %d", r);
        return QSCLIENT_E_READ;
    }
    return 0;
}

int QSClient::queryParameters(const char* appName, QSHash** params) {
    if (!appName || !params) return QSCLIENT_E_PARAMETER;
    int r = prepareInetAndOpen(true);
    if (r != 0) {
        QSLOG(EV, kQSLogError, "unable to open URL: (%s) with error %d", redactUrl(m_signinUrl.getUrl()).c_str(), r);
        return QSCLIENT_E_CONNECTION;
    }
    // The result is the client's own m_params, so a pointer from an earlier call sees it emptied
    // here; *params stays null unless parsing completes.
    m_params->reset();
    *params = nullptr;
    QSStr app = escapeContent(appName), path;
    path.sprintf("/quve/home/am_params.cgi?am=%s", app.c_str());
    // The page lands in m_recvBuf, overwriting whatever an earlier step left there.
    r = getResponse(path.c_str(), m_recvBuf);
    if (r != 0) return r;
    // Both spellings are rewritten to the forms readParamPairs looks for, so <PARAM NAME= matches
    // its "<param name=\"" marker.
    replaceString("PARAM NAME=", "param name=", m_recvBuf);
    replaceString("value=", "VALUE=", m_recvBuf);
    readParamPairs(m_recvBuf, m_params, true);
    *params = m_params;
    return 0;
}

int QSClient::queryAppLaunchParams(const char* appId, const char* launchUrl, const char* host, QSHash** params) {
    (void)appId;
    if (!params || !launchUrl || !host) {
        QSLOG(EV, kQSLogError, "Invalid parameter");
        return QSCLIENT_E_PARAMETER;
    }
    int r = prepareInetAndOpen(true);
    if (r != 0) {
        QSLOG(EV, kQSLogError, "unable to open URL: (%s) with error %d", redactUrl(m_signinUrl.getUrl()).c_str(), r);
        return QSCLIENT_E_CONNECTION;
    }
    m_params->reset();
    *params = nullptr;
    QSStr object(launchUrl);
    int status = 0;
    // Redirects are followed for at most five requests; a fifth 302 ends the loop and then fails
    // the status check.
    for (int requests = 1;; requests++) {
        r = m_inet.httpSendRequest("GET", object.c_str(), "1.0", nullptr, 0, nullptr, nullptr, nullptr, 0);
        if (r != 0) {
            QSLOG(EV, kQSLogError, "an error %d occurred sending request to:%s", r, redactUrl(object.c_str()).c_str());
            m_inet.close();
            return QSCLIENT_E_CONNECTION;
        }
        r = m_inet.httpGetResponseCode(&status);
        if (r != 0) {
            QSLOG(EV, kQSLogError, "an error %d occurred reading HTTP responsecode: %s", r,
                  redactUrl(object.c_str()).c_str());
            m_inet.close();
            return QSCLIENT_E_CONNECTION;
        }
        // Cookies are gathered from every answer, redirects included.
        m_inet.httpGetCookie(nullptr, nullptr, m_cookies, false);
        if (status != 302 || requests >= 5) break;
        char location[kMaxLocation];
        if (m_inet.httpGetResponseHeader("Location", location, sizeof(location)) == 0)
            object = location;
        else
            object.clear();
    }
    if (status != 200) {
        QSLOG(EV, kQSLogError, "an error %d occurred while contacting server.resp code = %d", r, status);
        m_inet.close();
        return QSCLIENT_E_CONNECTION;
    }
    m_recvBuf.clear();
    r = m_inet.httpRecvResponse(m_recvBuf);
    m_inet.close();
    if (r != 0) {
        QSLOG(EV, kQSLogError, "an error %d occurred while reading response to: %s", r,
              redactUrl(object.c_str()).c_str());
        return QSCLIENT_E_CONNECTION;
    }
    // The count is what replaceString returns for the upper-case spelling; zero is treated as no
    // parameters at all.
    int count = replaceString("PARAM NAME=", "param name=", m_recvBuf);
    QSLOG(EV, kQSLogDebug, "Number of params received = %d", count);
    if (count == 0) {
        QSLOG(EV, kQSLogError, "No params received. resp = (%d bytes)", m_recvBuf.length());
        return QSCLIENT_E_CONNECTION;
    }
    replaceString("value=", "VALUE=", m_recvBuf);
    QSStr value;
    value.sprintf("https://%s", host);
    enterParam(m_params, "host", value.c_str());
    value.sprintf("https://%s%s", host, object.c_str());
    enterParam(m_params, "Url", value.c_str());
    // These three entries go in before the page's own pairs.
    enterParam(m_params, "Cookies", m_cookies.c_str());
    readParamPairs(m_recvBuf, m_params, false);
    *params = m_params;
    return 0;
}

int QSClient::checkRealm(const char* signinUrl, int* count) {
    if (!signinUrl || !*signinUrl || !count) {
        QSLOG(EV, kQSLogError, "[::checkRealm] invalid parameters.");
        return QSCLIENT_E_PARAMETER;
    }
    int r = prepareInetAndOpen(false);
    if (r != 0) {
        QSLOG(EV, kQSLogError, "[::checkRealm] prepareInetAndOpen failed, url=%s, err=%d",
              redactUrl(signinUrl).c_str(), r);
        // Unlike most calls here, failures return the connection layer's own code unchanged.
        return r;
    }
    // The whole sign-in URL travels escaped as a single query value.
    QSStr url = escapeContent(signinUrl), path;
    path.sprintf("/quve-na/ep/checkrealms.cgi?url=%s", url.c_str());
    r = m_inet.httpSendRequest("GET", path.c_str(), "1.0", nullptr, 0, nullptr, nullptr, nullptr, 0);
    if (r != 0) {
        QSLOG(EV, kQSLogError, "[::checkRealm] httpSendRequest failed, err=%d", r);
        m_inet.close();
        return r;
    }
    int status = 0;
    r = m_inet.httpGetResponseCode(&status);
    if (r != 0) {
        QSLOG(EV, kQSLogError, "[::checkRealm] httpGetResponseCode failed, err=%d", r);
        m_inet.close();
        return r;
    }
    if (status != 200) {
        QSLOG(EV, kQSLogError, "[::checkRealm] invalid response code %d", status);
        m_inet.close();
        return QSCLIENT_E_UNEXPECTED;
    }
    QSStr body;
    r = m_inet.httpRecvResponse(body);
    m_inet.close();
    if (r != 0) {
        QSLOG(EV, kQSLogError, "[::checkRealm] httpRecvResponse failed, err=%d", r);
        return r;
    }
    long long n;
    // The body must be a bare non-negative int, with blanks around it allowed.
    if (!parseInt(body.c_str(), 0, INT_MAX, &n)) {
        QSLOG(EV, kQSLogError, "[::checkRealm] the realm count is not a number");
        return QSCLIENT_E_UNEXPECTED;
    }
    *count = int(n);
    return 0;
}

// --- log upload ----------------------------------------------------------------------------------

bool QSClient::getMaxLogUploadSize(unsigned int* size) {
    if (!size) return false;
    int r = prepareInetAndOpen(true);
    if (r != 0) {
        QSLOG(EV, kQSLogError, "getMaxLogUploadSize: inet.open failed with error %d", r);
        return false;
    }
    r = m_inet.httpSendRequest("GET", "/quve/uploadlog/uploadlog.cgi?query=maxsize", "1.0", nullptr, 0, nullptr,
                               nullptr, nullptr, 0);
    if (r != 0) {
        QSLOG(EV, kQSLogError, "getMaxLogUploadSize: inet.httpSendRequest failed with error %d", r);
        m_inet.close();
        return false;
    }
    // An error page is no limit.
    int status = 0;
    r = m_inet.httpGetResponseCode(&status);
    if (r != 0 || status != 200) {
        QSLOG(EV, kQSLogError, "getMaxLogUploadSize: answered with status %d, error %d", status, r);
        m_inet.close();
        return false;
    }
    QSStr body;
    r = m_inet.httpRecvResponse(body);
    m_inet.close();
    if (r != 0) {
        QSLOG(EV, kQSLogError, "getMaxLogUploadSize: inet.httpRecvResponse failed with error %d", r);
        return false;
    }
    long long n;
    // Negative or non-numeric bodies are refused, so only a parsed number reaches *size.
    if (!parseInt(body.c_str(), 0, UINT_MAX, &n)) {
        QSLOG(EV, kQSLogError, "getMaxLogUploadSize: the limit is not a number");
        return false;
    }
    *size = unsigned(n);
    return true;
}

bool QSClient::startLogUpload(uint64_t contentLength, const char* componentName, const char* errorDescription,
                              const char* fileName, bool blocking, int* sock) {
    // contentLength is announced up front; sendLogUploadBody must then send exactly that many
    // bytes.
    if (contentLength == 0) {
        QSLOG(EV, kQSLogError, "startLogUpload: zero contentLength");
        return false;
    }
    if (!componentName) {
        QSLOG(EV, kQSLogError, "startLogUpload: NULL componentName");
        return false;
    }
    // fileName must be a bare name.
    if (fileName && strchr(fileName, '/')) {
        QSLOG(EV, kQSLogError, "startLogUpload: fileName must not include leading path");
        return false;
    }
    if (fileName && strpbrk(fileName, "\"\r\n")) {
        QSLOG(EV, kQSLogError, "startLogUpload: fileName must not hold a quote, CR or LF");
        return false;
    }
    int r = prepareInetAndOpen(true);
    if (r != 0) {
        QSLOG(EV, kQSLogError, "inet.open failed with error %d", r);
        return false;
    }
    // Set before the upload starts, so it governs the sends that follow.
    m_inet.setBlocking(blocking);
    QSStr object, escaped = escapeContent(componentName);
    object.sprintf("/quve/uploadlog/uploadlog.cgi?client_component=%s", escaped.c_str());
    // Optional fields are appended in this order, each escaped and only when given.
    if (fileName) {
        escaped = escapeContent(fileName);
        object.sprintfAdd("&filename=%s", escaped.c_str());
    }
    if (errorDescription) {
        escaped = escapeContent(errorDescription);
        object.sprintfAdd("&errcode_userinit=%s", escaped.c_str());
    }
    QSLOG(EV, kQSLogPara, "starting POST to %s", object.c_str());
    r = m_inet.httpStartUpload(object.c_str(), "1.0", kQSClientMultipartBoundary, sock, fileName, nullptr, 0,
                               nullptr, nullptr, contentLength);
    if (r != 0) {
        QSLOG(EV, kQSLogError, "inet.httpStartUpload failed with error %d", r);
        m_inet.close();
        return false;
    }
    // On success the connection stays open for continueLogUpload and finishLogUpload.
    return true;
}

int QSClient::continueLogUpload(const void* bytes, unsigned len, unsigned* sent) {
    // Bad arguments close the connection too, so a half-sent upload cannot be resumed.
    if (!bytes || len == 0) {
        m_inet.close();
        return EINVAL;
    }
    // sent may come back smaller than len; the caller resends the rest.
    int r = m_inet.httpContinueUpload(bytes, len, sent);
    if (r == 0) return 0;
    QSLOG(EV, kQSLogError, "inet.httpContinueUpload failed with error %d", r);
    m_inet.close();
    return r;
}

bool QSClient::finishLogUpload(int* status, char** body, int timeout) {
    // Cleared first so the caller can free *body whatever the result.
    if (body) *body = nullptr;
    if (!status) {
        QSLOG(EV, kQSLogError, "finishLogUpload: NULL responseCode");
        m_inet.close();
        return false;
    }
    int r = m_inet.httpFinishUpload(kQSClientMultipartBoundary, status, timeout);
    if (r != 0) {
        QSLOG(EV, kQSLogError, "inet.httpFinishUpload failed with error %d", r);
        m_inet.close();
        return false;
    }
    QSStr text;
    r = m_inet.httpRecvResponse(text);
    if (r != 0) {
        QSLOG(EV, kQSLogError, "inet.httpRecvResponse failed with error %d", r);
        m_inet.close();
        return false;
    }
    // On success *body is a malloc'd copy that the caller must free.
    if (body) *body = strdup(text.c_str());
    return true;
}

void QSClient::cancelLogUpload() { m_inet.close(); }

bool QSClient::sendLogUploadBody(int fd, uint64_t size) {
    // Exactly the length the request head announced: a file that changed
    // since it was measured fails the upload rather than sending more or
    // leaving the request short until the gateway gives up.
    uint64_t done = 0;
    char buf[4096];
    while (done < size) {
        // A size of 10000 is read as 4096, 4096, then 1808.
        size_t want = size - done < sizeof(buf) ? size_t(size - done) : sizeof(buf);
        ssize_t n = read(fd, buf, want);
        // Interrupted or not-yet-ready reads are retried and count for nothing.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // End of file before size bytes, or a read error, cancels the whole upload.
        if (n <= 0) {
            QSLOG(EV, kQSLogError, "log upload: file ended after %llu of %llu bytes", (unsigned long long)done,
                  (unsigned long long)size);
            cancelLogUpload();
            return false;
        }
        unsigned off = 0;
        while (off < unsigned(n)) {
            unsigned sent = 0;
            int r = continueLogUpload(buf + off, unsigned(n) - off, &sent);
            // Nothing taken without an error would lose the rest of the block.
            if (r != 0 || sent == 0) {
                QSLOG(EV, kQSLogError, "continueLogUpload failed with error %d", r);
                return false;
            }
            off += sent;
        }
        done += uint64_t(n);
        QSLOG(EV, kQSLogDebug, "uploaded %zd bytes", n);
    }
    ssize_t more;
    do {
        // One more byte is probed; only end of file (0) proves the file still has the announced
        // size.
        more = read(fd, buf, 1);
    } while (more < 0 && errno == EINTR);
    if (more != 0) {
        // Grown (or unreadable): the bytes sent are not the whole file.
        QSLOG(EV, kQSLogError, "log upload: file is no longer %llu bytes", (unsigned long long)size);
        cancelLogUpload();
        return false;
    }
    int status = 0;
    char* body = nullptr;
    // 60 is passed to finishLogUpload as its timeout.
    bool ok = finishLogUpload(&status, &body, 60);
    if (ok) QSLOG(EV, kQSLogInfo, "log upload done. response_code = %d", status);
    else QSLOG(EV, kQSLogError, "finishLogUpload failed");
    // free also takes the null left when finishLogUpload fails.
    free(body);
    return ok;
}

// Builds "QSID=value; path=/; secure" in out from a cookie string, or returns false when there is
// no QSID cookie.
bool QSClient::uploadCookie(const char* cookies, char* out, size_t size) {
    const char* p = cookies;
    if (!p) return false;
    for (;;) {
        p = strstr(p, "QSID=");
        if (!p) return false;
        // The whole name only, not a longer one ending in it.
        if (p == cookies || p[-1] == ' ' || p[-1] == ';') break;
        // "xQSID=1; QSID=abc" skips the first match, which follows an x, and picks QSID=abc.
        p += 5;
    }
    // The value ends at a blank or ';', so "QSID=abc; y=2" yields "QSID=abc; path=/; secure".
    size_t len = strcspn(p, " ;");
    int n = snprintf(out, size, "%.*s; path=/; secure", int(len), p);
    // Returns false when the result did not fit, since snprintf then returns at least size; out
    // then holds the cut-off text.
    return n > 0 && size_t(n) < size;
}
