// Which /etc/resolv.conf the tunnel wrote: its identity and a digest of its
// text, kept root-only beside the backup. The restore, also the one at the
// next start after the process was killed, puts the system's file back only
// over the tunnel's own, never over one another program wrote since.
#pragma once

#include <stdint.h>
#include <sys/stat.h>

#include <string>
#include <vector>

class ResolvRecord {
public:
    static constexpr size_t kDigestLen = 32;
    // A second change without a restore adds to the record; only the latest
    // files are kept.
    static constexpr size_t kMaxFiles = 4;

    struct File {
        uint64_t dev = 0;
        uint64_t ino = 0;
        unsigned char digest[kDigestLen] = {};
    };

    // The file fd holds, whose text is text; false when it cannot be told.
    static bool describe(int fd, const std::string& text, File& out);

    // The record as stored, and back: parse is false (and nothing held) for
    // what is malformed. Where it is stored, and who may write it, is the
    // caller's.
    std::string bytes() const;
    bool parse(const std::string& stored);
    void add(const File& f);
    // Whether st (a regular file) with this text is one the tunnel wrote. The
    // device number counts only within the boot that wrote the record; after
    // a restart the inode and the text decide.
    bool holds(const struct stat& st, const std::string& text) const;
    // Whether st is one of the files, whatever its text now.
    bool holdsFile(const struct stat& st) const;

    // The kernel's id of this boot ("" when unknown).
    static std::string currentBootId();

    std::string bootId;
    std::vector<File> files;

private:
    bool sameBoot() const;
    // A file with st's identity (and digest, when given).
    bool matches(const struct stat& st, const unsigned char* digest) const;
};
