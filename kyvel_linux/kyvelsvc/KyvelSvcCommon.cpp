#include "kyvel_linux/kyvelsvc/KyvelSvcCommon.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kyvel_linux/kyvelsvc/SvcGatewayClient.h"
#include "kyvel_linux/kyvelsvc/SvcProcess.h"
#include "xplatform/qsxp/QSLog.h"

#define EV "kyvelcommon"

int g_log_level = kQSLogPara;
char* g_host = nullptr;
char* g_cookies = nullptr;
char* g_cert_hash = nullptr;

namespace {

const char kZipProgram[] = "/usr/bin/zip";
const char kVersionFile[] = "/usr/local/kyvel/version.txt";
const char kZipName[] = "kyvel.zip";

long long monoMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

bool endsWith(const char* s, const char* tail) {
    size_t a = strlen(s), b = strlen(tail);
    return a >= b && strcmp(s + a - b, tail) == 0;
}

// Waits for a child up to ms; true when it ended (status filled).
bool waitChildFor(pid_t pid, int ms, int* status) {
    int pfd = (int)syscall(SYS_pidfd_open, pid, 0);
    long long end = monoMs() + ms;
    for (;;) {
        pid_t w = waitpid(pid, status, WNOHANG);
        if (w == pid || (w < 0 && errno != EINTR)) {
            if (pfd >= 0) close(pfd);
            return true;
        }
        long long left = end - monoMs();
        if (left <= 0) break;
        if (pfd >= 0) {
            struct pollfd p = {pfd, POLLIN, 0};
            poll(&p, 1, (int)left);
        } else {
            usleep(10000);
        }
    }
    if (pfd >= 0) close(pfd);
    return false;
}

}  // namespace

bool mapLogLevel(int userLevel, int* level) {
    if (!level) {
        QSLOG(EV, kQSLogError, "Null Parameter");
        return false;
    }
    if (userLevel < 0 || userLevel > 5) return false;
    *level = userLevel * 10;
    return true;
}

bool setLogLevel(int userLevel, const char* appName, int* level) {
    if (!appName || !level) {
        QSLOG(EV, kQSLogError, "Null parameter ");
        return false;
    }
    if (!mapLogLevel(userLevel, level)) return false;
    QSLogSetLevel(QSLogGetDefault(), *level);
    QSLOG(appName, kQSLogInfo, "New %s log level set to %d", appName, userLevel);
    return true;
}

char* promptAndSetPassword(const char* prompt) {
    // Echo goes off before the prompt shows, so nothing typed at it is echoed.
    struct termios old;
    bool tty = tcgetattr(0, &old) == 0;
    if (tty) {
        struct termios quiet = old;
        quiet.c_lflag &= ~(tcflag_t)(ECHO | ECHONL);
        tcsetattr(0, TCSADRAIN, &quiet);
    }
    fputs(prompt, stdout);
    fflush(stdout);
    char* buf = (char*)calloc(1, 1024);
    size_t n = 0;
    bool got = false;
    // One byte at a time: nothing after the line is taken from the input.
    while (buf && n < 1023) {
        char c;
        ssize_t r = read(0, &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got = true;
        if (c == '\n') break;
        buf[n++] = c;
    }
    if (tty) tcsetattr(0, TCSADRAIN, &old);
    fputs("\n", stdout);
    fflush(stdout);
    if (!buf || !got) {
        QSLOG("zrapp", kQSLogPanic, "Failed to read password from prompt");
        free(buf);
        exit(1);
    }
    return buf;
}

int zr_run_script(const char* path) {
    if (!path) {
        QSLOG(EV, kQSLogError, "Null script path");
        return -1;
    }
    if (!path[0]) {
        QSLOG(EV, kQSLogError, "Script path length <= 0");
        return -1;
    }
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        QSLOG(EV, kQSLogError, "Unable to open script file %s", path);
        return -1;
    }
    fchmod(fd, 0700);
    close(fd);
    pid_t pid = fork();
    if (pid < 0) {
        QSLOG(EV, kQSLogError, "Unable to fork ");
        return -1;
    }
    if (pid == 0) {
        // Its own group, so a time-out ends everything it started.
        setpgid(0, 0);
        char* argv[] = {const_cast<char*>(path), nullptr};
        execv(path, argv);
        _exit(127);
    }
    setpgid(pid, pid);
    int status = 0;
    int rc;
    if (waitChildFor(pid, 20000, &status)) {
        QSLOG(EV, kQSLogInfo, "Child script completed execution %d", status);
        rc = 0;
    } else {
        QSLOG(EV, kQSLogInfo, "Child script did not completed execution. Killing child");
        if (kill(-pid, SIGKILL) != 0) QSLOG(EV, kQSLogError, "Could not kill child script");
        waitpid(pid, &status, 0);
        rc = -1;
    }
    unlink(path);
    return rc;
}

void svcSetClientProxy(QSClient& c, const char* host, unsigned long port, const char* user, const char* password,
                       const char* domain) {
    std::string u;
    if (user && user[0]) {
        if (domain && domain[0]) u = std::string(domain) + "\\";
        u += user;
    }
    c.setProxy(host, (int)port, u.empty() ? nullptr : u.c_str(), password);
}

namespace {

std::unique_ptr<QSClient> makeClient(const char* host, const char* certHash, const char* proxy, unsigned long pport,
                                     const char* puser, const char* ppass, const char* pdomain) {
    std::string url = std::string("https://") + host + "/";
    std::unique_ptr<QSClient> c = svcNewGatewayClient(url.c_str(), true);
    if (certHash && certHash[0]) c->setCertHash(certHash);
    if (proxy && proxy[0]) svcSetClientProxy(*c, proxy, pport, puser, ppass, pdomain);
    return c;
}

std::string installedVersion() {
    FILE* f = fopen(kVersionFile, "re");
    if (!f) return std::string();
    char line[256];
    std::string v;
    while (fgets(line, sizeof line, f)) {
        const char* p = strstr(line, "Version: ");
        if (!p) continue;
        p += 9;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && v.size() < 13) v += *p++;
        break;
    }
    fclose(f);
    return v;
}

// Zips the logs as the real user, into folder/kyvel.zip, by argument vector.
bool zipLogs(const std::string& folder) {
    std::string zip = folder + kZipName;
    svcUnlinkAsUser(zip.c_str());  // never send an old archive
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (!svcDropToRealUser() || chdir(folder.c_str()) != 0) _exit(126);
        std::vector<std::string> files;
        const char* dirs[] = {".", ".."};
        for (const char* d : dirs) {
            DIR* dir = opendir(d);
            if (!dir) continue;
            while (struct dirent* e = readdir(dir)) {
                const char* n = e->d_name;
                bool mine = d[1] == 0 ? (endsWith(n, ".log") || endsWith(n, ".old"))
                                      : (strncmp(n, "qsHostChecker", 13) == 0 && endsWith(n, "log"));
                if (mine) files.push_back(std::string(d) + "/" + n);
            }
            closedir(dir);
        }
        std::vector<char*> argv = {const_cast<char*>("zip"), const_cast<char*>("-j"), const_cast<char*>("-q"),
                                   const_cast<char*>(kZipName)};
        for (std::string& f : files) argv.push_back(&f[0]);
        argv.push_back(nullptr);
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
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

int doUpload(QSClient& c) {
    std::string version = installedVersion();
    char component[128];
    snprintf(component, sizeof component, "Kyvel Secure Linux Client %s", version.c_str());

    unsigned int maxMiB = 99999;
    if (!c.getMaxLogUploadSize(&maxMiB)) {
        QSLOG(EV, kQSLogInfo, "Failure to getMaxLogUploadSize()");
        return kUploadLimitFailed;
    }
    if (maxMiB == 0) {
        QSLOG(EV, kQSLogInfo, "max_upload_size = %u, Upload not permitted\n", maxMiB);
        return kUploadNotPermitted;
    }
    QSLOG(EV, kQSLogInfo, "max_upload_size = %u\n", maxMiB);

    std::string home;
    const char* logDir = QSLogGetLogDir(QSLogGetDefault());
    if (!svcUserHome(home) || !logDir) return kUploadNoZip;
    std::string folder = home + "/" + logDir;
    if (folder.back() != '/') folder += '/';
    std::string zip = folder + kZipName;
    zipLogs(folder);
    QSLOG(EV, kQSLogInfo, "Defa log is %s", zip.c_str());

    int fd = svcOpenAsUser(zip.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        perror("unable to zip log files");
        QSLOG("zrsvc", kQSLogError, "Unable to zip log files");
        return kUploadNoZip;
    }
    struct stat st;
    uint64_t size = fstat(fd, &st) == 0 ? (uint64_t)st.st_size : 0;
    int rc = 0;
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
        if (rc == 0 && !c.sendLogUploadBody(fd, size)) rc = kUploadSendFailed;
    }
    close(fd);
    svcUnlinkAsUser(zip.c_str());
    return rc;
}

}  // namespace

bool svcUploadCookie(const char* cookies, char* out, size_t size) { return QSClient::uploadCookie(cookies, out, size); }

bool zr_signout(const char* host, const char* certHash, const char* cookies, const char* proxy, unsigned long pport,
                const char* puser, const char* ppass, const char* pdomain) {
    if (!host || !host[0]) return false;
    std::unique_ptr<QSClient> c = makeClient(host, certHash, proxy, pport, puser, ppass, pdomain);
    if (cookies && cookies[0]) c->setCookies(cookies);
    if (!c->logoutOXASession(nullptr, 0)) {
        QSLOG(EV, kQSLogInfo, "failed to logout from OXA");
        return false;
    }
    return true;
}

int zr_uploadLogs(const char* host, const char* certHash, const char* cookies, const char* proxy,
                  unsigned long pport, const char* puser, const char* ppass, const char* pdomain) {
    if (!host || !host[0]) return kUploadNoHost;
    std::unique_ptr<QSClient> c = makeClient(host, certHash, proxy, pport, puser, ppass, pdomain);
    if (cookies && cookies[0]) {
        char text[1024];
        if (!svcUploadCookie(cookies, text, sizeof text)) {
            QSLOG(EV, kQSLogError, "QS Cookie not found in cookies");
            return kUploadNoQsid;
        }
        c->setCookies(text);
    }
    return doUpload(*c);
}

bool readParamsFromStdin(int fd, int budgetSeconds) {
    QSLOG("zrui", kQSLogInfo, "read from params... ");
    static const char* const keys[] = {"cookie", "oxahost", "cert_md5"};
    char** slots[] = {&g_cookies, &g_host, &g_cert_hash};
    long long deadline = monoMs() + (long long)budgetSeconds * 1000;
    std::string buf, key;
    bool eof = false;
    for (int lineNo = 0; lineNo < kStdinMaxLines; lineNo++) {
        std::string line;
        for (;;) {
            size_t nl = buf.find('\n');
            if (nl != std::string::npos) {
                line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                break;
            }
            if (buf.size() > (size_t)kStdinLineMax || eof) {
                if (eof && !buf.empty() && buf.size() <= (size_t)kStdinLineMax) {
                    line.swap(buf);  // the last line may come without its line feed
                    break;
                }
                fprintf(stderr, eof ? "Standard input ended early\n" : "Input line longer than %d characters\n",
                        kStdinLineMax);
                return false;
            }
            long long left = deadline - monoMs();
            struct pollfd p = {fd, POLLIN, 0};
            int r = left > 0 ? poll(&p, 1, (int)left) : 0;
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                fprintf(stderr, "No data within %d seconds.\n", budgetSeconds);
                return false;
            }
            char tmp[4096];
            ssize_t n = read(fd, tmp, sizeof tmp);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) eof = true;
            else buf.append(tmp, (size_t)n);
        }
        if (line.size() > (size_t)kStdinLineMax) {
            fprintf(stderr, "Input line longer than %d characters\n", kStdinLineMax);
            return false;
        }
        if (lineNo % 2 == 0) {
            key = line;
            continue;
        }
        for (int k = 0; k < 3; k++) {
            if (strncmp(keys[k], key.c_str(), key.size()) != 0 || key.size() > strlen(keys[k])) continue;
            if (!svcValidText(line.c_str()) || (k == 1 && !svcValidHost(line.c_str()))) {
                fprintf(stderr, "Invalid value for %s\n", keys[k]);
                return false;
            }
            free(*slots[k]);
            *slots[k] = strdup(line.c_str());
            break;
        }
        if (g_cookies && g_host && g_cert_hash) return true;
    }
    fprintf(stderr, "Max lines to read exceeded\n");
    return false;
}
