/*
 * Adapts the gateway client's sign-in hooks to this program. Both the pre- and post-authentication
 * hooks go through runHostCheck, which runs the host checker between two compliance-status
 * callbacks, and a proxy's credential request goes to zr_get_proxy_info. In user-interface mode a
 * check also keeps a heap copy of the session cookies and puts the client in its terminate state.
 * The destructor zeroes and frees that copy.
 */
#include "kyvel_linux/kyvelsvc/ZR_QSClient.h"

#include <stdlib.h>
#include <string.h>

#include "kyvel_linux/Tnc/HostCheckerLinuxTNCC.h"
#include "xplatform/qsxp/QSLog.h"

ZR_QSClient::ZR_QSClient(const char* url, bool cmdLine, updateComplianceStatusCb cb)
    : QSClient(url, uint32_t(0), false),
      uiCookie(nullptr),
      isCmdLine(cmdLine),
      uiHCCb(cb) {}

ZR_QSClient::~ZR_QSClient() {
    if (uiCookie) {
        // Session cookies: not left in freed memory.
        memset(uiCookie, 0, strlen(uiCookie));
        free(uiCookie);
    }
}

bool ZR_QSClient::runHostCheck(AuthRequirements reqs, QSStr& cookie, const char* terminateLine) {
    // A cache-cleaner requirement needs no work here and counts as met; any requirement other than
    // a host check is refused.
    if (reqs == kAuthReqCacheCleaner) return true;
    if (reqs != kAuthReqHostChecker) return false;
    HostCheckerLinuxTNCC& hc = HostCheckerLinuxTNCC::getInstance();
    if (!hc.initialize(this)) return false;
    if (uiHCCb) uiHCCb(eCheckingCompliance);
    hc.startHostChecks();
    if (uiHCCb) uiHCCb(hc.hcStatus);
    cookie = getCookies();
    // Command-line mode goes on signing in with the cookies already handed back, and only
    // user-interface mode stops here.
    if (isCmdLine) return true;
    QSLOG("kyvelui", kQSLogInfo, "%s", terminateLine);
    if (uiCookie) {
        memset(uiCookie, 0, strlen(uiCookie));
        free(uiCookie);
    }
    uiCookie = strdup(getCookies());
    setTerminateState(true);
    return true;
}

bool ZR_QSClient::onPreAuth(AuthRequirements reqs, QSStr& cookie, QSStr& data, int& error) {
    (void)data;
    (void)error;
    return runHostCheck(reqs, cookie, "PreAuth: Setting state to terminate state ");
}

bool ZR_QSClient::onPostAuth(AuthRequirements reqs, QSStr& cookie, QSStr& data, int& error) {
    (void)data;
    (void)error;
    return runHostCheck(reqs, cookie, "PostAuth: Setting state to terminate state ");
}

bool ZR_QSClient::onProxyAuth(QSStr& host, QSStr& port, QSStr& user, QSStr& password, int& error) {
    return zr_get_proxy_info(host, port, user, password, error);
}
