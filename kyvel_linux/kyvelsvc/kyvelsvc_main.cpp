// kyvelsvc: the tunnel service, the command-line client and the host-check
// child in one set-user-id program.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kyvel_linux/kyvelsvc/KyvelSvcCommon.h"
#include "kyvel_linux/kyvelsvc/SvcProcess.h"
#include "kyvel_linux/kyvelsvc/ZRSvc.h"
#include "xplatform/qsxp/QSAssert.h"
#include "xplatform/qsxp/QSLog.h"

static void free_globals() {
    free(g_host);
    if (g_cookies) memset(g_cookies, 0, strlen(g_cookies));
    free(g_cookies);
    free(g_cert_hash);
    g_host = g_cookies = g_cert_hash = nullptr;
}

int main(int argc, char** argv) {
    svcSecureStart();
    // The log belongs to the real user: the log opens its files with the
    // real user's rights while the process runs as root.
    QSLogRef log = QSLogCreate("Kyvel Secure", "Kyvel", "kyvelsvc");
    QS_ASSERT(log != nullptr);
    QSLogSetDefault(log);
    QSLogSetLevel(log, g_log_level);
    QSLogSetEnabled(log, 1);
    QSLogSetLogDir(log, ".kyvel_secure/kyvel/");
    QSLogOpen(log);

    // Set-user-id root: the real ids stay the caller's.
    if (geteuid() != 0) {
        QSLOG("kyvelsvc", kQSLogError, "Failed to setuid to root. Error %d", EPERM);
        fprintf(stderr, "zrsvc> Failed to setuid to root. Error %d: %s\n", EPERM, strerror(EPERM));
        return kExitNotRoot;
    }
    int rc = kExitOk;
    try {
        ZRSvc svc;
        rc = svc.run(argc, argv);
    } catch (...) {
        QSLOG("kyvelsvc", kQSLogError, "Exception occured.");
        rc = kExitNotRoot;
    }
    free_globals();
    fflush(stdout);
    return rc;
}
