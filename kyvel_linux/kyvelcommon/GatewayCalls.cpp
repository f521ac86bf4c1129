/*
 * Signs out of a gateway and uploads the user's logs to it over HTTPS, through QSClient objects
 * built by a replaceable maker function. makeClient prepares the client for both calls: it sets
 * the certificate hash, then either a proxy or, when a host name is given, the gateway's IPv4
 * address to connect to. zr_signout logs the session out. zr_uploadLogs reduces the cookies to the
 * QSID cookie and hands over to doUpload, which asks for the size limit, zips the logs in a child
 * running as the real user, streams the archive and deletes it. s_makeClient is the only global
 * state that changes, and only through commonSetClientMaker.
 */
#include "kyvel_linux/kyvelcommon/KyvelCommon.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "kyvel_linux/kyvelcommon/UserFiles.h"
#include "xplatform/qsclient/QSClient.h"
#include "xplatform/qsxp/QSLog.h"

#define EV "kyvelcommon"

namespace {

const char kZipProgram[] = "/usr/bin/zip";
const char kVersionFile[] = "/usr/local/kyvel/version.txt";
const char kZipName[] = "kyvel.zip";

// The maker in use until commonSetClientMaker installs another, and again whenever it is given
// null.
QSClient* plainClient(const char* url) { return new QSClient(url, 0u, false); }

CommonClientMaker s_makeClient = plainClient;

std::string proxyUserName(const char* domain, const char* user) {
    std::string u;
    if (domain && domain[0]) u = std::string(domain) + "\\";
    return u + user;
}

// A client for "https://<name>/": connected to `gateway` when that is an
// address and differs from the name, the certificate checked for the name.
std::unique_ptr<QSClient> makeClient(const char* gateway, const char* host_name, const char* cert_hash,
                                     const char* proxy, int pport, const char* puser, const char* ppass,
                                     const char* pdomain) {
    // An empty or null host_name falls back to gateway itself, so name then equals the gateway
    // pointer and no remote address is set.
    const char* name = host_name && host_name[0] ? host_name : gateway;
    std::string url = std::string("https://") + name + "/";
    std::unique_ptr<QSClient> c(commonNewClient(url.c_str()));
    if (cert_hash && cert_hash[0]) c->setCertHash(cert_hash);
    if (proxy && proxy[0]) {
        // The proxy resolves the name itself.
        svcSetClientProxy(*c, proxy, pport, puser, ppass, pdomain);
    } else if (name != gateway) {
        sockaddr_in sin;
        memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        sin.sin_port = htons(443);
        // A gateway that is not a dotted IPv4 address leaves the client to resolve the name
        // itself; the port is always 443.
        if (inet_pton(AF_INET, gateway, &sin.sin_addr) == 1)
            c->setRemoteAddr(reinterpret_cast<const sockaddr*>(&sin), sizeof(sin));
    }
    return c;
}

bool endsWith(const char* s, const char* tail) {
    size_t a = strlen(s), b = strlen(tail);
    return a >= b && strcmp(s + a - b, tail) == 0;
}

// Returns the text after the first "Version: " in the version file, up to whitespace and at most
// 13 characters; "Version: 4.2.1\n" gives "4.2.1". It returns empty when the file is missing or
// has no such line.
std::string installedVersion() {
    FILE* f = fopen(kVersionFile, "re");
    if (!f) return std::string();
    char line[256];
    std::string v;
    while (fgets(line, sizeof line, f)) {
        const char* p = strstr(line, "Version: ");
        if (!p) continue;
        for (p += 9; *p && !strchr(" \t\r\n", *p) && v.size() < 13; ++p) v += *p;
        break;
    }
    fclose(f);
    return v;
}

// The default log's folder under the real user's home (or as it stands when
// absolute), with a final '/'; empty when unknown.
std::string logFolder() {
    const char* logDir = QSLogGetLogDir(QSLogGetDefault());
    std::string home;
    // A relative log directory needs the user's home; without it, the result is empty and the
    // upload ends with kUploadNoZip.
    if (!logDir || (logDir[0] != '/' && !svcUserHome(home))) return std::string();
    std::string folder = logDir[0] == '/' ? std::string(logDir) : home + "/" + logDir;
    if (folder.back() != '/') folder += '/';
    return folder;
}

// Zips the logs as the real user, into folder/kyvel.zip, by argument vector.
void zipLogs(const std::string& folder) {
    std::string zip = folder + kZipName;
    svcUnlinkAsUser(zip.c_str());  // never send an old archive
    pid_t pid = fork();
    // A failed fork is not reported here; the caller learns of it only when it tries to open the
    // archive.
    if (pid < 0) return;
    if (pid == 0) {
        // The child drops to the real user before it enters the folder, so only files that user
        // can reach are zipped; exit 126 marks that failure.
        if (!svcDropToRealUser() || chdir(folder.c_str()) != 0) _exit(126);
        std::vector<std::string> files;
        const char* dirs[] = {".", ".."};
        for (const char* d : dirs) {
            DIR* dir = opendir(d);
            if (!dir) continue;
            while (struct dirent* e = readdir(dir)) {
                const char* n = e->d_name;
                // In the log folder it takes *.log and *.old. In its parent it takes only names
                // starting with "qsHostChecker" and ending in "log". zip -j stores each file
                // without its directory part.
                bool mine = d[1] == 0 ? (endsWith(n, ".log") || endsWith(n, ".old"))
                                      : (strncmp(n, "qsHostChecker", 13) == 0 && endsWith(n, "log"));
                if (mine) files.push_back(std::string(d) + "/" + n);
            }
            closedir(dir);
        }
        std::vector<char*> argv = {const_cast<char*>("zip"), const_cast<char*>("-j"), const_cast<char*>("-q"),
                                   const_cast<char*>(kZipName)};
        // The pointers point into the strings in files, which stays alive until execve replaces
        // the process.
        for (std::string& f : files) argv.push_back(&f[0]);
        argv.push_back(nullptr);
        // zip's output and errors go to /dev/null instead of the caller's terminal.
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
        execve(kZipProgram, argv.data(), envp);
        _exit(127);
    }
    int status = 0;
    // Waits for the child, retrying on EINTR. Its exit status is not examined; doUpload judges the
    // result by whether the archive can be opened.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Returns 0 on success or one of the kUpload codes. The gateway's limit is checked before any
// zipping.
int doUpload(QSClient& c) {
    char component[128];
    snprintf(component, sizeof component, "Kyvel Secure Linux Client %s", installedVersion().c_str());

    unsigned int maxMiB = 99999;
    if (!c.getMaxLogUploadSize(&maxMiB)) {
        QSLOG(EV, kQSLogInfo, "Failure to getMaxLogUploadSize()");
        return kUploadLimitFailed;
    }
    // The limit is in MiB, and 0 means the gateway forbids uploads.
    if (maxMiB == 0) {
        QSLOG(EV, kQSLogInfo, "max_upload_size = %u, Upload not permitted\n", maxMiB);
        return kUploadNotPermitted;
    }
    QSLOG(EV, kQSLogInfo, "max_upload_size = %u\n", maxMiB);

    std::string folder = logFolder();
    if (folder.empty()) return kUploadNoZip;
    std::string zip = folder + kZipName;
    zipLogs(folder);
    QSLOG(EV, kQSLogInfo, "Defa log is %s", zip.c_str());

    int fd = svcOpenAsUser(zip.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        if (errno == ENOENT) {
            perror("unable to zip log files");
            QSLOG("zrsvc", kQSLogError, "Unable to zip log files");
        } else {
            QSLOG(EV, kQSLogError, "failed to open %s, error %d", zip.c_str(), errno);
            svcUnlinkAsUser(zip.c_str());
        }
        return kUploadNoZip;
    }
    struct stat st;
    // A failed fstat counts as size 0, which passes the limit check.
    uint64_t size = fstat(fd, &st) == 0 ? (uint64_t)st.st_size : 0;
    int rc = 0;
    // The limit is widened to 64 bits before multiplying: 99999 MiB is about 1.05e11 bytes, beyond
    // 32 bits. A limit of 5 allows up to 5242880 bytes.
    if (size > (uint64_t)maxMiB * 1048576ULL) {
        QSLOG(EV, kQSLogError, "No space on OXA to upload log, Request OXA Admin                 to provide adequate space");
        rc = kUploadTooLarge;
    } else {
        QSLOG("zrommon", kQSLogInfo,
              "contentLength = %llu | componentName = %s | errorDescription = %s\nfilename = %s | fileuploadname = %s | isblocking = %d",
              (unsigned long long)size, component, "(null)", zip.c_str(), kZipName, 1);
        int sock = -1;
        if (!c.startLogUpload(size, component, nullptr, kZipName, true, &sock)) {
            QSLOG(EV, kQSLogError, "start logupload failed!");
            rc = kUploadStartFailed;
        }
        // The body is sent only after the upload was started successfully.
        if (rc == 0 && !c.sendLogUploadBody(fd, size)) rc = kUploadSendFailed;
    }
    // Once the archive has been opened, every outcome closes and deletes it.
    close(fd);
    svcUnlinkAsUser(zip.c_str());
    return rc;
}

}  // namespace

void commonSetClientMaker(CommonClientMaker maker) { s_makeClient = maker ? maker : plainClient; }

QSClient* commonNewClient(const char* url) { return s_makeClient(url); }

void svcSetClientProxy(QSClient& c, const char* host, int port, const char* user, const char* password,
                       const char* domain) {
    // An empty or null user passes no user name to setProxy; the password is still passed.
    std::string u = user && user[0] ? proxyUserName(domain, user) : std::string();
    c.setProxy(host, port, u.empty() ? nullptr : u.c_str(), password);
}

bool zr_set_proxy(QSClient* client, const char* proxy, int port, const char* domain, const char* user,
                  const char* passwd) {
    if (!client || !proxy) return false;
    // Without a user, the proxy is still set and true returned; only a missing client or proxy
    // gives false.
    if (!user || !user[0]) {
        QSLOG(EV, kQSLogInfo, "No user name !!!!! but going ahead and settign proxy\n");
        client->setProxy(proxy, port, nullptr, passwd);
        return true;
    }
    std::string u = proxyUserName(domain, user);
    if (domain && domain[0]) QSLOG(EV, kQSLogInfo, "Using proxy username %s", u.c_str());
    else QSLOG(EV, kQSLogInfo, "No domain name. using only proxy username %s", u.c_str());
    client->setProxy(proxy, port, u.c_str(), passwd);
    return true;
}

bool svcUploadCookie(const char* cookies, char* out, size_t size) { return QSClient::uploadCookie(cookies, out, size); }

bool zr_signout(const char* gateway, const char* cert_hash, const char* cookies, const char* proxy, int proxy_port,
                const char* proxy_user, const char* proxy_passwd, const char* proxy_domain, const char* host_name) {
    if (!gateway || !gateway[0]) return false;
    std::unique_ptr<QSClient> c =
        makeClient(gateway, host_name, cert_hash, proxy, proxy_port, proxy_user, proxy_passwd, proxy_domain);
    // Sign-out passes the cookie text whole, while the log upload passes only the QSID cookie
    // built by svcUploadCookie.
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
    // An empty gateway fails before any client is made.
    if (!gateway || !gateway[0]) return kUploadNoHost;
    std::unique_ptr<QSClient> c =
        makeClient(gateway, host_name, cert_hash, proxy, proxy_port, proxy_user, proxy_passwd, proxy_domain);
    if (cookies && cookies[0]) {
        char text[1024];
        // The cookies are reduced to the QSID cookie, in at most 1024 bytes. Without one, the call
        // returns before contacting the gateway.
        if (!svcUploadCookie(cookies, text, sizeof text)) {
            QSLOG(EV, kQSLogError, "QS Cookie not found in cookies");
            return kUploadNoQsid;
        }
        c->setCookies(text);
    }
    return doUpload(*c);
}
