// kyveldiag: a readiness report of this desktop for the tunnel.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "kyvel_linux/kyveldiag/ZrDiag.h"
#include "xplatform/qsxp/QSLog.h"

int main(int argc, char** argv) {
    std::string self = argc > 0 ? argv[0] : "kyveldiag";
    size_t slash = self.rfind('/');
    if (slash != std::string::npos && chdir(slash == 0 ? "/" : self.substr(0, slash).c_str()) != 0) {
        // Nothing depends on the folder; the report goes on from here.
    }
    QSLogRef log = QSLogCreate("Kyvel Secure", "Kyvel", self.substr(slash == std::string::npos ? 0 : slash + 1).c_str());
    QSLogSetLevel(log, kQSLogInfo);
    QSLogSetEnabled(log, 1);
    QSLogSetLogDir(log, ".kyvel_secure/kyvel/");
    QSLogSetDefault(log);
    if (QSLogOpenWithFileName(log, nullptr) < 0)
        QSLOG("log", kQSLogError, "can't open logfile: %s", strerror(errno));
    ZrDiag diag;
    int rc = ZrDiagMain(argc, argv, diag);
    fflush(stdout);
    return rc;
}
