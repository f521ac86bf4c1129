/*
 * Stores a small record of files, each kept by device, inode and SHA-256 digest of its text,
 * together with the kernel boot id, in a fixed binary form. bytes writes and parse reads the same
 * layout: 8-byte magic, 36-byte zero-padded boot id, a one-byte count, then per file two
 * big-endian 64-bit numbers and the digest. add keeps only the newest kMaxFiles entries. holds and
 * holdsFile test a stat (and text) against the entries; the device is compared only while the
 * stored boot id equals the current one.
 */
#include "xplatform/qszrsvc/ResolvRecord.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>

#include "xplatform/qsxp/QSByteReader.h"

namespace {

const char kMagic[8] = {'k', 'y', 'r', 's', 'l', 'v', '0', '1'};
const size_t kBootIdLen = 36;
const size_t kFileLen = 8 + 8 + ResolvRecord::kDigestLen;
// Largest encoded size, for a full record. For 2 files the length is 8 + 36 + 1 + 2 * (16 +
// kDigestLen).
const size_t kMaxLen = sizeof(kMagic) + kBootIdLen + 1 + ResolvRecord::kMaxFiles * kFileLen;

// Fails unless the digest has exactly kDigestLen bytes.
bool digestOf(const std::string& text, unsigned char* out) {
    unsigned int len = 0;
    return EVP_Digest(text.data(), text.size(), out, &len, EVP_sha256(), nullptr) == 1 &&
           len == ResolvRecord::kDigestLen;
}

void put64(QSByteWriter& w, uint64_t v) {
    w.be32(uint32_t(v >> 32));
    w.be32(uint32_t(v));
}

bool get64(QSByteReader& r, uint64_t& v) {
    uint32_t hi = 0, lo = 0;
    bool ok = r.be32(hi) && r.be32(lo);
    v = (uint64_t(hi) << 32) | lo;
    return ok;
}

}  // namespace

bool ResolvRecord::describe(int fd, const std::string& text, File& out) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !digestOf(text, out.digest)) return false;
    out.dev = uint64_t(st.st_dev);
    out.ino = uint64_t(st.st_ino);
    return true;
}

// Reads up to 38 bytes and keeps the first 36, dropping the trailing newline. A missing file or a
// short read gives an empty string, and then sameBoot is false.
std::string ResolvRecord::currentBootId() {
    int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    char buf[kBootIdLen + 2];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    close(fd);
    if (n < ssize_t(kBootIdLen)) return std::string();
    return std::string(buf, kBootIdLen);
}

// Both members are cleared first, so a failed parse leaves an empty record. Trailing bytes or a
// count above kMaxFiles are refused.
bool ResolvRecord::parse(const std::string& stored) {
    bootId.clear();
    files.clear();
    QSByteReader r(reinterpret_cast<const unsigned char*>(stored.data()), stored.size());
    const unsigned char* magic = r.view(sizeof(kMagic));
    const unsigned char* boot = r.view(kBootIdLen);
    uint8_t count = 0;
    if (!magic || memcmp(magic, kMagic, sizeof(kMagic)) != 0 || !boot || !r.u8(count) || count > kMaxFiles)
        return false;
    std::vector<File> read(count);
    for (File& f : read) {
        get64(r, f.dev);
        get64(r, f.ino);
        r.bytes(f.digest, kDigestLen);
    }
    // The reads in the loop are checked once here, together with the exact length.
    if (!r.ok() || r.remaining() != 0) return false;
    // strnlen drops the zero padding that bytes() writes after a shorter boot id.
    bootId.assign(reinterpret_cast<const char*>(boot), strnlen(reinterpret_cast<const char*>(boot), kBootIdLen));
    files = read;
    return true;
}

std::string ResolvRecord::bytes() const {
    unsigned char buf[kMaxLen];
    QSByteWriter w(buf, sizeof(buf));
    char boot[kBootIdLen] = {};
    memcpy(boot, bootId.data(), std::min(bootId.size(), kBootIdLen));
    w.bytes(kMagic, sizeof(kMagic));
    w.bytes(boot, sizeof(boot));
    // (add keeps at most kMaxFiles)
    w.u8(uint8_t(std::min(files.size(), kMaxFiles)));
    for (size_t i = 0; i < files.size() && i < kMaxFiles; i++) {
        put64(w, files[i].dev);
        put64(w, files[i].ino);
        w.bytes(files[i].digest, kDigestLen);
    }
    return std::string(reinterpret_cast<const char*>(buf), w.position());
}

void ResolvRecord::add(const File& f) {
    files.push_back(f);
    // Drops the oldest entries from the front: with kMaxFiles + 1 entries, the first one goes.
    if (files.size() > kMaxFiles) files.erase(files.begin(), files.end() - ptrdiff_t(kMaxFiles));
}

bool ResolvRecord::sameBoot() const {
    std::string now = currentBootId();
    return !now.empty() && now == bootId;
}

// A null digest matches any digest; the inode is always compared.
bool ResolvRecord::matches(const struct stat& st, const unsigned char* digest) const {
    bool boot = sameBoot();
    for (const File& f : files) {
        if (f.ino == uint64_t(st.st_ino) && (!boot || f.dev == uint64_t(st.st_dev)) &&
            (!digest || memcmp(f.digest, digest, kDigestLen) == 0))
            return true;
    }
    return false;
}

bool ResolvRecord::holdsFile(const struct stat& st) const { return matches(st, nullptr); }

bool ResolvRecord::holds(const struct stat& st, const std::string& text) const {
    unsigned char digest[kDigestLen];
    // Non-regular files never match, even when an entry has their inode.
    return S_ISREG(st.st_mode) && digestOf(text, digest) && matches(st, digest);
}
