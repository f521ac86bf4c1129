// Opening a file that must be a regular file.
#pragma once

#include <sys/types.h>

// Opens name in dirfd (AT_FDCWD for a path) without following a link,
// without blocking on a FIFO and without taking a terminal, and keeps it only
// when it is a regular file (EINVAL otherwise); the descriptor is
// close-on-exec and blocking again. -1 with errno set on failure.
int QSOpenRegularAt(int dirfd, const char* name, int flags, mode_t mode);
