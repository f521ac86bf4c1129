/*
 * Lets a program act on files with the real user's rights, by holding filesystem ids for one
 * scope, or give up its ids for good.
 */
#include "kyvel_linux/kyvelcommon/UserFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include "xplatform/qsxp/QSOpenFile.h"

namespace {

// Holds the real user's fs ids for one scope; with euid 0 this also drops
// the fs capabilities, so the open gets exactly the user's rights.
class AsRealUser {
public:
    AsRealUser() {
        // The group is set first, while the fs uid still may change it; setfsuid(-1) changes
        // nothing and returns the current id, which proves the switch stuck.
        m_prevGid = (gid_t)setfsgid(getgid());
        m_prevUid = (uid_t)setfsuid(getuid());
        m_ok = (uid_t)setfsuid((uid_t)-1) == getuid() && (gid_t)setfsgid((gid_t)-1) == getgid();
    }
    ~AsRealUser() {
        // Reverse order: the old fs uid comes back first, which regains the right to restore the
        // group.
        setfsuid(m_prevUid);
        setfsgid(m_prevGid);
    }
    bool ok() const { return m_ok; }

private:
    uid_t m_prevUid;
    gid_t m_prevGid;
    bool m_ok;
};

}  // namespace

bool svcUserHome(std::string& home) {
    struct passwd pw, *pwp = nullptr;
    char buf[4096];
    // A lookup error (a too-small buffer included), a missing entry or an empty home gives false.
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &pwp) != 0 || !pwp || !pw.pw_dir || !pw.pw_dir[0])
        return false;
    home = pw.pw_dir;
    return true;
}

int svcOpenAsUser(const char* path, int flags, mode_t mode) {
    AsRealUser as;
    if (!as.ok()) {
        errno = EPERM;
        return -1;
    }
    return QSOpenRegularAt(AT_FDCWD, path, flags, mode);
}

int svcUnlinkAsUser(const char* path) {
    AsRealUser as;
    if (!as.ok()) {
        errno = EPERM;
        return -1;
    }
    return unlink(path);
}

bool svcDropToRealUser() { return svcTakeIds(getuid(), getgid()); }

bool svcTakeIds(uid_t uid, gid_t gid) {
    // Groups before user, since once the uid is given up the gids could no longer change.
    if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) return false;
    uid_t r, e, s;
    gid_t rg, eg, sg;
    if (getresuid(&r, &e, &s) != 0 || getresgid(&rg, &eg, &sg) != 0) return false;
    if (r != uid || e != uid || s != uid || rg != gid || eg != gid || sg != gid) return false;
    // Root cannot come back.
    return uid == 0 || setuid(0) != 0;
}
