// Sign-out and log upload at the gateway for the graphical client.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "kyvel_linux/libkyvelui/ZRUI.h"
#include "kyvel_linux/libkyvelui/ZruiGateway.h"
#include "xplatform/qsclient/QSClient.h"
#include "xplatform/qsxp/QSLog.h"
#include "xplatform/qszrsvc/QSSysClientCmd.h"

// Signs a session out at the gateway and uploads a zip of the client's logs there. Both entry
// points build a QSClient through makeClient, which addresses the host name over HTTPS and,
// without a proxy, pins the connection to the gateway's IPv4 address. The upload asks the gateway
// for its size limit, zips the log folder with an external zip program, checks the archive's size,
// streams it and then deletes it. Sign-out returns true or false; upload returns 0 or a negative
// kZruiUpload code.
#define EV "kyvelcommon"

// Read by installedVersion for the version placed in the upload's component name.
const char* g_zrui_version_file = "/usr/local/kyvel/version.txt";
// Run by zipLogs with -j (folders dropped inside the archive) and -q.
const char* g_zrui_zip_program = "/usr/bin/zip";

namespace {
// Made in the log folder, removed before zipping and again after the upload, and sent to the
// gateway under this name.
const char kZipName[] = "kyvel.zip";

// True when s ends in tail, e.g. "a.log" and ".log": a=5, b=4, so the last four characters are
// compared; an empty tail matches every s.
bool endsWith(const char* s, const char* tail) {
    size_t a = strlen(s), b = strlen(tail);
    return a >= b && strcmp(s + a - b, tail) == 0;
}

// A client for "https://<name>/": connected to `gateway` when that is an
// address and differs from the name, the certificate checked for the name.
std::unique_ptr<QSClient> makeClient(const char* gateway, const char* host_name, const char* cert_hash,
                                     const char* proxy, int pport, const char* puser, const char* ppass,
                                     const char* pdomain) {
    // A null or empty host name falls back to the gateway, and then no remote address is pinned
    // because name and gateway are the same pointer.
    const char* name = host_name && host_name[0] ? host_name : gateway;
    std::string url = std::string("https://") + name + "/";
    std::unique_ptr<QSClient> c(new QSClient(url.c_str(), 0u, false));
    if (cert_hash && cert_hash[0]) c->setCertHash(cert_hash);
    if (proxy && proxy[0]) {
        // The proxy resolves the name itself.
        std::string u;
        if (puser && puser[0]) {
            if (pdomain && pdomain[0]) u = std::string(pdomain) + "\\";
            u += puser;
        }
        c->setProxy(proxy, pport, u.empty() ? nullptr : u.c_str(), ppass);
    } else if (name != gateway) {
        sockaddr_in sin;
        memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        sin.sin_port = htons(443);
        // Only an IPv4 literal is pinned to port 443; a gateway given as a name leaves the client
        // to resolve the host name itself.
        if (inet_pton(AF_INET, gateway, &sin.sin_addr) == 1)
            c->setRemoteAddr(reinterpret_cast<const sockaddr*>(&sin), sizeof(sin));
    }
    return c;
}

std::string installedVersion() {
    FILE* f = fopen(g_zrui_version_file, "re");
    if (!f) return std::string();
    char line[256];
    std::string v;
    while (fgets(line, sizeof(line), f)) {
        const char* p = strstr(line, "Version: ");
        if (!p) continue;
        // Takes the token after "Version: " up to whitespace, at most 13 characters, from the
        // first line that has it; the result is empty when the file is missing or has no such
        // line.
        for (p += 9; *p && !strchr(" \t\r\n", *p) && v.size() < 13; ++p) v += *p;
        break;
    }
    fclose(f);
    return v;
}

std::string logFolder() {
    const char* logDir = QSLogGetLogDir(QSLogGetDefault());
    const passwd* pw = getpwuid(getuid());
    if (!logDir || !pw || !pw->pw_dir) return std::string();
    // A relative log directory is placed under the user's home, e.g. "logs" with home /home/a
    // gives /home/a/logs/.
    std::string folder = logDir[0] == '/' ? std::string(logDir) : std::string(pw->pw_dir) + "/" + logDir;
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

// The logs, their rotation copies and the host checker's logs one folder up,
// given to zip by argument vector.
void zipLogs(const std::string& folder) {
    std::string zip = folder + kZipName;
    // A leftover archive is removed first, so zip builds a new one instead of adding to the old
    // one.
    unlink(zip.c_str());
    QSSysClientCmd cmd(g_zrui_zip_program, "-j", "-q", zip.c_str());
    const std::string dirs[] = {folder, folder + "../"};
    for (int i = 0; i < 2; ++i) {
        DIR* d = opendir(dirs[i].c_str());
        if (!d) continue;
        while (dirent* e = readdir(d)) {
            const char* n = e->d_name;
            // In the log folder, .log and .old files are taken; in its parent, only names starting
            // with qsHostChecker and ending in log.
            bool take = i == 0 ? endsWith(n, ".log") || endsWith(n, ".old")
                               : strncmp(n, "qsHostChecker", 13) == 0 && endsWith(n, "log");
            // No more files are added once the command reaches SC_MAXARGS_INT - 1 arguments, so
            // any further logs are left out.
            if (take && cmd.argc() < SC_MAXARGS_INT - 1) cmd.appendArg(dirs[i] + n);
        }
        closedir(d);
    }
    cmd.setOutput("/dev/null", QSSysClientCmd::SC_TRUNCATE, QSSysClientCmd::SC_STDBOTH);
    // zip's exit status is not checked; a zip that made nothing shows up when doUpload cannot open
    // the archive.
    cmd.executeAndWait(QSSysClientCmd::kLeaveSignalsAlone);
}

int doUpload(QSClient& c) {
    char component[128];
    snprintf(component, sizeof(component), "Kyvel Secure Linux Client %s", installedVersion().c_str());
    unsigned int maxMiB = 99999;
    // If the limit cannot be read, or it is 0, the upload ends before anything is zipped.
    if (!c.getMaxLogUploadSize(&maxMiB)) {
        QSLOG(EV, kQSLogInfo, "Failure to getMaxLogUploadSize()");
        return kZruiUploadLimitFailed;
    }
    if (maxMiB == 0) {
        QSLOG(EV, kQSLogInfo, "max_upload_size = %u, Upload not permitted", maxMiB);
        return kZruiUploadNotPermitted;
    }
    QSLOG(EV, kQSLogInfo, "max_upload_size = %u", maxMiB);
    std::string folder = logFolder();
    if (folder.empty()) return kZruiUploadNoZip;
    std::string zip = folder + kZipName;
    zipLogs(folder);
    QSLOG(EV, kQSLogInfo, "Defa log is %s", zip.c_str());
    // O_NOFOLLOW makes the open fail when the archive path is a symbolic link.
    int fd = open(zip.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        QSLOG("zrsvc", kQSLogError, "Unable to zip log files");
        return kZruiUploadNoZip;
    }
    struct stat st;
    // A failed fstat counts as size 0.
    uint64_t size = fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
    int rc = 0;
    // The limit is in MiB: a limit of 5 allows up to 5242880 bytes.
    if (size > uint64_t(maxMiB) * 1048576ULL) {
        QSLOG(EV, kQSLogError, "No space on OXA to upload log, Request OXA Admin to provide adequate space");
        rc = kZruiUploadTooLarge;
    } else {
        int sock = -1;
        if (!c.startLogUpload(size, component, nullptr, kZipName, true, &sock)) {
            QSLOG(EV, kQSLogError, "start logupload failed!");
            rc = kZruiUploadStartFailed;
        }
        if (rc == 0 && !c.sendLogUploadBody(fd, size)) rc = kZruiUploadSendFailed;
    }
    // On every path after a successful open, the archive is closed and deleted, whatever rc is.
    close(fd);
    unlink(zip.c_str());
    return rc;
}
}  // namespace

bool zrui_upload_cookie(const char* cookies, char* out, size_t size) {
    return QSClient::uploadCookie(cookies, out, size);
}

bool zr_signout(const char* gateway, const char* cert_hash, const char* cookies, const char* proxy, int proxy_port,
                const char* proxy_user, const char* proxy_passwd, const char* proxy_domain, const char* host_name) {
    // A null or empty gateway fails before any client is made.
    if (!gateway || !gateway[0]) return false;
    std::unique_ptr<QSClient> c =
        makeClient(gateway, host_name, cert_hash, proxy, proxy_port, proxy_user, proxy_passwd, proxy_domain);
    if (cookies && cookies[0]) c->setCookies(cookies);
    if (!c->logoutOXASession(nullptr, 0)) {
        QSLOG(EV, kQSLogInfo, "failed to logout from OXA");
        return false;
    }
    return true;
}

int zr_uploadLogs(const char* gateway, const char* cert_hash, const char* cookies, const char* proxy,
                  int proxy_port, const char* proxy_user, const char* proxy_passwd, const char* proxy_domain,
                  const char* host_name) {
    if (!gateway || !gateway[0]) return kZruiUploadNoHost;
    std::unique_ptr<QSClient> c =
        makeClient(gateway, host_name, cert_hash, proxy, proxy_port, proxy_user, proxy_passwd, proxy_domain);
    if (cookies && cookies[0]) {
        char text[1024];
        // Only the QSID cookie, rewritten into text, goes with the upload, and cookies without it
        // end the upload; sign-out instead passes the cookies exactly as given.
        if (!zrui_upload_cookie(cookies, text, sizeof(text))) {
            QSLOG(EV, kQSLogError, "QS Cookie not found in cookies");
            return kZruiUploadNoQsid;
        }
        c->setCookies(text);
    }
    return doUpload(*c);
}
