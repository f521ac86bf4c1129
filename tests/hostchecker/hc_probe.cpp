// Stand-in for the service's host-check child: signs in with the given
// cookies up to the host check, runs it through a gateway client whose hooks
// call the host checker, and prints the cookie text and the compliance
// status on two lines. Options as the child's: -U url, -t, -T 1|0, -Q text
// (or "-" to read it from standard input).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "kyvel_linux/HostChecker/HCFileAccess.h"
#include "kyvel_linux/Tnc/HostCheckerLinuxTNCC.h"
#include "xplatform/qsclient/QSClient.h"
#include "xplatform/qsxp/QSLog.h"

namespace {

class ProbeClient : public QSClient {
public:
    explicit ProbeClient(const char* url) : QSClient(url, uint32_t(0), false) {}

    bool onPreAuth(AuthRequirements reqs, QSStr& cookie, QSStr& data, int& error) override {
        return hostCheck(reqs, cookie, "PreAuth: Setting state to terminate state ");
    }
    bool onPostAuth(AuthRequirements reqs, QSStr& cookie, QSStr& data, int& error) override {
        return hostCheck(reqs, cookie, "PostAuth: Setting state to terminate state ");
    }

    bool ran = false;
    std::string uiCookie;
    int status = eComplianceCheckNotStarted;

private:
    bool hostCheck(AuthRequirements reqs, QSStr& cookie, const char* line) {
        if (reqs == kAuthReqCacheCleaner) return true;
        if (reqs != kAuthReqHostChecker) return false;
        HostCheckerLinuxTNCC& hc = HostCheckerLinuxTNCC::getInstance();
        if (!hc.initialize(this)) return false;
        status = eCheckingCompliance;
        hc.startHostChecks();
        status = hc.getHCStatus();
        cookie = getCookies();
        QSLOG("kyvelui", kQSLogInfo, "%s", line);
        uiCookie = getCookies();
        ran = true;
        setTerminateState(true);
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const char* url = nullptr;
    const char* cookies = nullptr;
    int preAuth = 1;
    int c;
    while ((c = getopt(argc, argv, "U:tT:Q:")) != -1) {
        switch (c) {
        case 'U': url = optarg; break;
        case 't': break;
        case 'T': preAuth = atoi(optarg); break;
        case 'Q': cookies = optarg; break;
        default: return 0;
        }
    }
    if (!url || !cookies) {
        printf("Required options in hc_mode are missing. ");
        return 0;
    }
    std::string cookieText = cookies;
    if (cookieText == "-") {
        cookieText.clear();
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, stdin)) > 0) cookieText.append(buf, n);
        while (!cookieText.empty() && (cookieText.back() == '\n' || cookieText.back() == '\r')) cookieText.pop_back();
    }
    QSLogRef log = QSLogCreate("kyvel", "kyvel", "kyvelsvc");
    QSLogSetLevel(log, kQSLogDebug);
    // Where the service's log goes, so that tests read either the same way.
    QSLogSetLogDir(log, ".kyvel_secure/kyvel/");
    QSLogOpen(log);
    QSLogSetDefault(log);

    ProbeClient* client = new ProbeClient(url);
    client->setCookies(cookieText.c_str());
    client->setUserAgent("QSClient; KyvelLinux");
    int r = preAuth ? client->authenticate(nullptr, nullptr, nullptr, nullptr, false)
                    : client->authenticate(nullptr, nullptr, nullptr, nullptr, true);
    if (r != 0) QSLOG("kyvelsvc", kQSLogError, "Failed to authenticate with OXA.HC Failed");
    else QSLOG("kyvelsvc", kQSLogInfo, preAuth ? "Pre-Auth host check is successful" : "Post-Auth host check is successful");
    printf("cookie: %s\n compliance_status: %d\n", client->ran ? client->uiCookie.c_str() : "NULL", client->status);
    fflush(stdout);
    delete client;
    // The default log is freed with the process.
    return 0;
}
