/*
 * Gets the cookie text from its argument or from standard input and drops it when it holds a line
 * break. It then builds a ZR_QSClient that reports compliance through update_compliance_status
 * into g_compliance_status. The system proxy proxyParse finds for the URL goes to the client
 * before the cookies. Authentication runs only when the cookie text is usable, but the UI cookie
 * and the status are printed either way.
 */
#include "kyvel_linux/kyvelsvc/HostCheckChild.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "kyvel_linux/kyvelsvc/ProxyParse.h"
#include "kyvel_linux/kyvelsvc/ZR_QSClient.h"
#include "xplatform/qsxp/QSLog.h"

eComplianceStatus g_compliance_status = eComplianceCheckNotStarted;

void update_compliance_status(int status) {
    // Values outside the enum's range from not-started to partially-passed are ignored, so the
    // status keeps its last accepted value.
    if (status >= eComplianceCheckNotStarted && status <= eCompliancePartiallyPassed)
        g_compliance_status = static_cast<eComplianceStatus>(status);
}

namespace {

// Cookie texts of a web view stay well below this.
const size_t kMaxCookieText = 64 * 1024;

// Reads standard input to its end, retrying on EINTR. Fails on a read error, once more than 64 KiB
// has arrived, or on an embedded NUL that c_str() would cut short. Example: "a=b" followed by CR
// LF comes out as "a=b".
bool readCookieText(std::string& out) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        out.append(buf, (size_t)n);
        if (out.size() > kMaxCookieText) return false;
    }
    memset(buf, 0, sizeof buf);
    // Only the line end that the writer added.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return out.find('\0') == std::string::npos;
}

// Zeroes the bytes before clearing so the cookie text does not linger in the string's buffer.
void wipe(std::string& s) {
    if (!s.empty()) memset(&s[0], 0, s.size());
    s.clear();
}

}  // namespace

int doHostCheck(const char* url, bool preAuth, const char* cookies) {
    std::string cookieText;
    bool haveCookies = true;
    if (strcmp(cookies, "-") == 0) {
        if (!readCookieText(cookieText)) {
            QSLOG("kyvelsvc", kQSLogError, "Could not read the cookie text from standard input");
            haveCookies = false;
            wipe(cookieText);
        }
    } else {
        cookieText = cookies;
    }
    // A line break would end the Cookie header and start another.
    if (haveCookies && cookieText.find_first_of("\r\n") != std::string::npos) {
        QSLOG("kyvelsvc", kQSLogError, "The cookie text holds a line break; no host check");
        haveCookies = false;
        wipe(cookieText);
    }

    // The client is built even when the cookies were refused, so the two output lines still
    // appear.
    std::unique_ptr<ZR_QSClient> client(new ZR_QSClient(url, false, update_compliance_status));
    {
        // pp zeroes its credentials when this block ends; an empty user name or password reaches
        // the client as null.
        proxyParse pp;
        pp.retriveSytemProxy(url);
        if (pp.getProxy()[0]) {
            client->setProxy(pp.getProxy(), pp.getPort(), pp.getUserName()[0] ? pp.getUserName() : nullptr,
                             pp.getPassword()[0] ? pp.getPassword() : nullptr);
        }
    }
    // When the cookies were refused this is the empty string, since they were already wiped.
    client->setCookies(cookieText.c_str());
    wipe(cookieText);
    client->setUserAgent("QSClient; KyvelLinux");

    if (haveCookies) {
        int r = client->authenticate(nullptr, nullptr, nullptr, nullptr, !preAuth);
        if (r != 0) QSLOG("kyvelsvc", kQSLogError, "Failed to authenticate with OXA.HC Failed");
        else
            QSLOG("kyvelsvc", kQSLogInfo, preAuth ? "Pre-Auth host check is successful"
                                                  : "Post-Auth host check is successful");
    }
    const char* out = client->getUiCookie();
    printf("cookie: %s\n compliance_status: %d\n", out ? out : "NULL", (int)g_compliance_status);
    fflush(stdout);
    client.reset();
    return 0;
}
