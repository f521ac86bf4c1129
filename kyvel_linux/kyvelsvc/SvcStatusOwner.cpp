#include "kyvel_linux/kyvelsvc/SvcStatusOwner.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "kyvel_linux/kyvelcommon/UserFiles.h"
#include "xplatform/qsxp/QSLog.h"
#include "xplatform/qsxp/QSOpenFile.h"

const char kStatusNoTunnel[] = "Disconnected from Server\n";

namespace {

const char kRecordName[] = "/status-owner";

// The record: the uid in decimal and a line feed, nothing else.
bool readRecord(const std::string& path, uid_t& uid) {
    int fd = QSOpenRegularAt(AT_FDCWD, path.c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    char buf[32];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n < 2 || buf[n - 1] != '\n') return false;
    buf[n - 1] = '\0';
    uint64_t v = 0;
    for (ssize_t i = 0; i < n - 1; i++) {
        if (buf[i] < '0' || buf[i] > '9') return false;
        v = v * 10 + unsigned(buf[i] - '0');
        if (v >= 0xFFFFFFFFu) return false;  // (uid_t)-1 is no user
    }
    uid = uid_t(v);
    return true;
}

}  // namespace

bool svcRecordStatusOwner(const std::string& stateDir, uid_t uid) {
    std::string tmp = stateDir + "/status-owner.XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) return false;
    char text[32];
    int n = snprintf(text, sizeof(text), "%lu\n", (unsigned long)uid);
    bool ok = QSWriteAll(fd, text, size_t(n)) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(name.data(), (stateDir + kRecordName).c_str()) == 0;
    if (!ok) {
        unlink(name.data());
        QSLOG("kyvelsvc", kQSLogError, "the owner of the status file was not recorded: %d", errno);
    }
    return ok;
}

bool svcRestoreRecordedStatus(const std::string& stateDir, const char* logDir, const char* name) {
    const std::string record = stateDir + kRecordName;
    uid_t uid = 0;
    struct stat st;
    if (lstat(record.c_str(), &st) != 0) return true;
    bool ok = false;
    struct passwd pw, *pwp = nullptr;
    char buf[4096];
    if (!readRecord(record, uid)) {
        QSLOG("kyvelsvc", kQSLogError, "the record of the status file's owner is not valid; dropped");
    } else if (getpwuid_r(uid, &pw, buf, sizeof(buf), &pwp) != 0 || !pwp || !pw.pw_dir || !pw.pw_dir[0] || !logDir) {
        QSLOG("kyvelsvc", kQSLogError, "no home for user %lu: the status file is left", (unsigned long)uid);
    } else {
        std::string path = std::string(pw.pw_dir) + "/" + logDir + "/" + name;
        // The user's groups are looked up here: the child only makes calls
        // that are safe after fork.
        int ng = 64;
        std::vector<gid_t> groups(static_cast<size_t>(ng));
        if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &ng) < 0) {
            groups.resize(size_t(ng > 0 ? ng : 1));
            if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &ng) < 0) ng = 0;
        }
        if (ng <= 0) {
            groups.assign(1, pw.pw_gid);
            ng = 1;
        }
        const gid_t gid = pw.pw_gid;
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            if (setgroups(size_t(ng), groups.data()) != 0 || !svcTakeIds(uid, gid)) _exit(2);
            int fd = QSOpenRegularAt(AT_FDCWD, path.c_str(), O_WRONLY | O_TRUNC, 0);
            if (fd < 0) _exit(errno == ENOENT ? 0 : 3);
            bool written = QSWriteAll(fd, kStatusNoTunnel, strlen(kStatusNoTunnel));
            _exit(close(fd) == 0 && written ? 0 : 4);
        }
        int status = 0;
        while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ok = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (ok) {
            QSLOG("kyvelsvc", kQSLogInfo, "the status file of user %lu says no tunnel is up", (unsigned long)uid);
        } else {
            QSLOG("kyvelsvc", kQSLogError, "the status file %s of a killed tunnel was not rewritten (%d)",
                  path.c_str(), pid > 0 ? status : errno);
        }
    }
    unlink(record.c_str());
    return ok;
}
