// Opening a file that must be a regular file, and writing all of a text.
#pragma once

#include <sys/types.h>

#include <string>

// Opens name in dirfd (AT_FDCWD for a path) without following a link,
// without blocking on a FIFO and without taking a terminal, and keeps it only
// when it is a regular file (EINVAL otherwise); the descriptor is
// close-on-exec and blocking again. -1 with errno set on failure.
int QSOpenRegularAt(int dirfd, const char* name, int flags, mode_t mode);

// Writes all n bytes of data to fd, again after a signal; false on an error
// or a write that takes nothing. Safe in a child after fork.
bool QSWriteAll(int fd, const void* data, size_t n);
inline bool QSWriteAll(int fd, const std::string& s) { return QSWriteAll(fd, s.data(), s.size()); }
