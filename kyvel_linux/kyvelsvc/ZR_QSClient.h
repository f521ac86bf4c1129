// The gateway client of the service's programs: host checks run inside the
// sign-in, and a proxy's credential request goes to the program.
#pragma once

#include <stdint.h>

#include "kyvel_linux/Tnc/TncTypes.h"
#include "xplatform/qsclient/QSClient.h"
#include "xplatform/qsxp/QSStr.h"

// Told the compliance status (an eComplianceStatus) before and after a check.
typedef void (*updateComplianceStatusCb)(int status);

// Defined by every program that links the plug-in client.
bool zr_get_proxy_info(QSStr& host, QSStr& port, QSStr& user, QSStr& password, int& error);

class ZR_QSClient : public QSClient {
public:
    // isCmdLine: the sign-in goes on after a host check; otherwise the first
    // check ends it and its cookie text is kept (getUiCookie).
    ZR_QSClient(const char* url, bool isCmdLine, updateComplianceStatusCb cb = nullptr);
    ~ZR_QSClient() override;
    ZR_QSClient(const ZR_QSClient&) = delete;
    ZR_QSClient& operator=(const ZR_QSClient&) = delete;

    bool onPreAuth(AuthRequirements reqs, QSStr& cookie, QSStr& data, int& error) override;
    bool onPostAuth(AuthRequirements reqs, QSStr& cookie, QSStr& data, int& error) override;
    bool onProxyAuth(QSStr& host, QSStr& port, QSStr& user, QSStr& password, int& error) override;

    // The cookie text after a check in user-interface mode; null otherwise.
    const char* getUiCookie() const { return uiCookie; }

private:
    bool runHostCheck(AuthRequirements reqs, QSStr& cookie, const char* terminateLine);

    char* uiCookie;
    bool isCmdLine;
    updateComplianceStatusCb uiHCCb;
};
