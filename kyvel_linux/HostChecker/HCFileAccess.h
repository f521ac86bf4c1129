// How host checking opens what a rule or a remediation names. Rule checks
// read regular files only: a path is opened with O_PATH and its type checked
// first, so that no FIFO or device is ever opened; a path that passes through
// a symbolic link is opened with the real user's rights, so that a
// set-user-id program shows a user nothing through a link that the user
// could not read.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <string>

namespace hc {

// A descriptor of the regular file at path, or -1 with errno set (EINVAL for
// anything that is not a regular file). st receives its status.
int openRegular(const char* path, struct stat* st);
// A descriptor of the directory at path (for fdopendir), or -1.
int openDirectory(const char* path);
// Opens name (such as the magic link "exe") in the folder dirfd: only regular files.
int openRegularAt(int dirfd, const char* name, struct stat* st);

// The largest file digestFd reads.
const uint64_t kMaxDigestBytes = uint64_t(1) << 30;

// The MD5 and SHA-256 digests (lowercase hex) of everything readable from
// fd, in one pass from offset 0. False on a read error, an unknown digest, a
// file over kMaxDigestBytes or on a kernel file system (logged), or once the
// host-check exchange is past its deadline or its checksum budget.
bool digestFd(int fd, std::string* md5, std::string* sha256);

// Whole days since mtime; a time in the future is age 0.
uint32_t ageDays(time_t mtime, time_t now);

// True when the process runs with more rights than its real user.
bool elevated();

// Runs fn with the rights of the real user: in a child that drops to the real
// uid and gid when the process is elevated, in place otherwise. The result is
// fn's; a child that cannot drop its rights runs nothing and gives false.
bool runAsRealUser(bool (*fn)(void*), void* arg);
// In a child of an elevated process: takes the real uid and gid for good,
// the supplementary groups kept (a set-user-id start left the user's own).
bool takeRealUserIds();
// Forks a child that has taken the real user's ids for good and dies with
// its parent, joined to it by a socket pair of the given type: the parent
// gets the child's pid and its end in *sock, the child 0 and its own end;
// -1 when the pair or the fork failed. A child that cannot take the ids
// leaves at once with status 2.
pid_t forkAsRealUser(int socketType, int* sock);

// Waits for a child of this process; one still running once the host-check
// exchange is past its deadline is ended. Its wait status, or -1.
int waitChild(pid_t pid);

// A descriptor of the regular file at path, opened with the real user's
// file-system rights (this thread only), or -1. st receives its status.
int openRegularAsRealUser(const char* path, struct stat* st);

// The process's environment as it was at start (or at the first save()).
void saveEnvironment(char** envp);
bool savedEnv(const char* name, std::string& value);

// Outside text for a log line: printable ASCII and well-formed UTF-8 kept;
// control characters, backslashes and bytes that are not UTF-8 as \xNN.
std::string escaped(const char* data, size_t len);

}  // namespace hc
