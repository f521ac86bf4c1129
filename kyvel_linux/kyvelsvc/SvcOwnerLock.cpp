/*
 * Keeps the tunnel owner's lock as an fcntl write lock over the whole of owner.lock.
 * svcTakeOwnerLock tries to set it without waiting; on refusal, holderOf asks F_GETLK who holds it
 * and fills the holder from that process's /proc status and the password database.
 * svcOwnerLockHolder asks the same without taking the lock, and svcHolderText words the answer.
 */
#include "kyvel_linux/kyvelsvc/SvcOwnerLock.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

namespace {

const char kLockName[] = "/owner.lock";

// l_start and l_len stay 0 from the memset, which covers the whole file, also bytes past its
// current end.
struct flock wholeFile(short type) {
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    return fl;
}

// The real uid of pid, from its "Uid:" line.
bool realUidOf(pid_t pid, uid_t* uid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE* f = fopen(path, "re");
    if (!f) return false;
    char line[256];
    bool found = false;
    while (fgets(line, sizeof line, f)) {
        unsigned long v;
        if (sscanf(line, "Uid: %lu", &v) == 1) {
            *uid = (uid_t)v;
            found = true;
            break;
        }
    }
    fclose(f);
    return found;
}

// Who holds a conflicting lock on fd; false when nobody does.
bool holderOf(int fd, SvcLockHolder* holder) {
    struct flock fl = wholeFile(F_WRLCK);
    // A write lock asked with F_GETLK reports any conflicting lock; l_type F_UNLCK means none.
    if (fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return false;
    if (!holder) return true;
    *holder = SvcLockHolder();
    // A non-positive l_pid is stored as 0, the case svcHolderText words as not visible.
    holder->pid = fl.l_pid > 0 ? fl.l_pid : 0;
    if (holder->pid > 0 && realUidOf(holder->pid, &holder->uid)) {
        holder->knownUid = true;
        struct passwd pw, *pwp = nullptr;
        std::vector<char> buf(4096);
        if (getpwuid_r(holder->uid, &pw, buf.data(), buf.size(), &pwp) == 0 && pwp && pw.pw_name)
            holder->user = pw.pw_name;
    }
    return true;
}

}  // namespace

int svcTakeOwnerLock(const std::string& dir, SvcLockHolder* holder) {
    int fd = open((dir + kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    // The holder may end between the refusal and the question: then ask again.
    for (int tries = 0; tries < 3; tries++) {
        struct flock fl = wholeFile(F_WRLCK);
        // Only EACCES or EAGAIN mean a held lock; any other error, or a holder found, ends the
        // tries, at most three, with -1.
        if (fcntl(fd, F_SETLK, &fl) == 0) return fd;
        if (errno != EACCES && errno != EAGAIN) break;
        if (holderOf(fd, holder)) break;
    }
    close(fd);
    return -1;
}

bool svcOwnerLockHolder(const std::string& dir, SvcLockHolder* holder) {
    int fd = open((dir + kLockName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool held = holderOf(fd, holder);
    close(fd);
    return held;
}

std::string svcHolderText(const SvcLockHolder& h) {
    std::string t = h.pid > 0 ? "process " + std::to_string(h.pid) : "a process not visible here";
    if (!h.user.empty()) t += " of user " + h.user;
    else if (h.knownUid) t += " of user " + std::to_string((unsigned long)h.uid);
    return t;
}
