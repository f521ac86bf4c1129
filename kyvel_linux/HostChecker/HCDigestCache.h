// The checksums of the executables one host-check exchange has read, so that
// a program run by many processes is read once, by the process rules and the
// kill remediation alike. An entry serves only the same file (device and
// inode) unchanged since it was read (size, modification and change times).
// It lives in memory shared with the exchange's children, as the limits do;
// outside an exchange nothing is kept.
#pragma once

#include <sys/stat.h>

#include <string>

class HCDigestCache {
public:
    // Files kept in one exchange; past it a file is read each time.
    enum { kSlots = 4096 };

    // The digests asked for (md5, sha256: null when not wanted) of the
    // regular file fd of status st, which the caller has judged readable:
    // taken from the exchange's entry when there is one, else read (hc::digestFd).
    static bool digest(int fd, const struct stat& st, std::string* md5, std::string* sha256);
};
