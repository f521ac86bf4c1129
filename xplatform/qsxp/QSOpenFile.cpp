/*
 * Opens a name relative to a folder descriptor and keeps the result only when it is a regular
 * file, and writes a buffer completely through repeated write calls.
 */
#include "xplatform/qsxp/QSOpenFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int QSOpenRegularAt(int dirfd, const char* name, int flags, mode_t mode) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; once the file is known to be
    // regular the flag is cleared.
    int fd = openat(dirfd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

bool QSWriteAll(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        // A write that takes nothing ends with failure, so the loop cannot spin forever.
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}
