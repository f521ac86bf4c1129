#include "kyvel_linux/kyvelsvc/KyvelSvcCommon.h"

#include <stdlib.h>

#include "kyvel_linux/kyvelsvc/SvcGatewayClient.h"
#include "kyvel_linux/kyvelsvc/ZRSvc.h"
#include "xplatform/qsxp/QSLog.h"

int g_log_level = kQSLogPara;
char* g_host = nullptr;
char* g_cookies = nullptr;
char* g_cert_hash = nullptr;

namespace {

QSClient* plugInClient(const char* url) { return svcNewGatewayClient(url, true).release(); }

// Sign-out and log upload go through the program's plug-in client, which
// asks the program for proxy credentials.
const bool s_plugInClientSet = (commonSetClientMaker(plugInClient), true);

}  // namespace

bool ZRSvc::computeCertHash(const char* file) {
    char* hash = ::computeCertHash(file);
    if (!hash) {
        if (file) exit(1);
        return false;
    }
    free(g_cert_hash);
    g_cert_hash = hash;
    return true;
}
