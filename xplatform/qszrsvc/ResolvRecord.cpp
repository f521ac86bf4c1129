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
const size_t kMaxLen = sizeof(kMagic) + kBootIdLen + 1 + ResolvRecord::kMaxFiles * kFileLen;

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

void fsyncParent(const char* path) {
    std::string dir(path);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

bool ResolvRecord::describe(int fd, const std::string& text, File& out) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !digestOf(text, out.digest)) return false;
    out.dev = uint64_t(st.st_dev);
    out.ino = uint64_t(st.st_ino);
    return true;
}

std::string ResolvRecord::currentBootId() {
    int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    char buf[kBootIdLen + 2];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    close(fd);
    if (n < ssize_t(kBootIdLen)) return std::string();
    return std::string(buf, kBootIdLen);
}

bool ResolvRecord::read(const char* path) {
    bootId.clear();
    files.clear();
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    // Only root's own private record is believed.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0 ||
        st.st_size > off_t(kMaxLen)) {
        close(fd);
        return false;
    }
    unsigned char buf[kMaxLen + 1];
    size_t got = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf + got, sizeof(buf) - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
        if (got == sizeof(buf)) break;
    }
    close(fd);
    QSByteReader r(buf, got);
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
    if (!r.ok() || r.remaining() != 0) return false;
    bootId.assign(reinterpret_cast<const char*>(boot), strnlen(reinterpret_cast<const char*>(boot), kBootIdLen));
    files = read;
    return true;
}

bool ResolvRecord::write(const char* path) const {
    unsigned char buf[kMaxLen];
    QSByteWriter w(buf, sizeof(buf));
    char boot[kBootIdLen] = {};
    memcpy(boot, bootId.data(), std::min(bootId.size(), kBootIdLen));
    w.bytes(kMagic, sizeof(kMagic));
    w.bytes(boot, sizeof(boot));
    w.u8(uint8_t(files.size()));
    for (const File& f : files) {
        put64(w, f.dev);
        put64(w, f.ino);
        w.bytes(f.digest, kDigestLen);
    }
    if (!w.ok() || files.size() > kMaxFiles) {
        errno = EOVERFLOW;
        return false;
    }
    std::string tmp = std::string(path) + ".new";
    if (unlink(tmp.c_str()) != 0 && errno != ENOENT) return false;
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // Root's record in root's group, whatever group a set-user-id caller has.
    bool ok = fchown(fd, 0, 0) == 0 && ::write(fd, buf, w.position()) == ssize_t(w.position()) && fsync(fd) == 0;
    int err = errno;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path) != 0) {
        if (ok) err = errno;
        unlink(tmp.c_str());
        errno = err;
        return false;
    }
    fsyncParent(path);
    return true;
}

void ResolvRecord::add(const File& f) {
    files.push_back(f);
    if (files.size() > kMaxFiles) files.erase(files.begin(), files.end() - ptrdiff_t(kMaxFiles));
}

bool ResolvRecord::sameBoot() const {
    std::string now = currentBootId();
    return !now.empty() && now == bootId;
}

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
    return S_ISREG(st.st_mode) && digestOf(text, digest) && matches(st, digest);
}
