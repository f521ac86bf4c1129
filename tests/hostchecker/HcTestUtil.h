// Helpers of the host-check tests: hand-written AVPs (independent of the
// builder), temporary folders, files with set times, digests from Python's
// hashlib.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "tests/lab/Lab.h"

namespace hctest {

typedef std::vector<unsigned char> Bytes;

inline void put32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

// One AVP with header, value and padding; declaredLen 0 means the true length.
inline Bytes avp(uint32_t code, uint8_t flags, uint32_t vendor, const Bytes& value, uint32_t declaredLen = 0) {
    Bytes b;
    bool v = flags & 0x80;
    uint32_t len = declaredLen ? declaredLen : uint32_t((v ? 12 : 8) + value.size());
    put32(b, code);
    put32(b, (uint32_t(flags) << 24) | (len & 0xFFFFFF));
    if (v) put32(b, vendor);
    b.insert(b.end(), value.begin(), value.end());
    while (b.size() % 4) b.push_back(0);
    return b;
}
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes u32(uint32_t v) {
    Bytes b;
    put32(b, v);
    return b;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}
inline Bytes imcMsg(const std::string& s, uint32_t type = 0x00058316) {
    return avp(3303, 0xC0, 1411, cat({u32(type), text(s)}));
}
inline Bytes version() { return avp(3315, 0x80, 1411, u32(1)); }
inline Bytes plain(const Bytes& inner) { return avp(19, 0xC0, 1411, inner); }
inline Bytes compressed(const Bytes& inner, uint32_t storedLen) {
    uLongf n = compressBound(uLong(inner.size()));
    Bytes z(n);
    compress(z.data(), &n, inner.data(), uLong(inner.size()));
    z.resize(n);
    return avp(22, 0xC0, 1411, cat({u32(storedLen), z}));
}

struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/hctest.XXXXXX";
        path = mkdtemp(t) ? t : "";
    }
    ~TempDir() {
        std::string out;
        if (!path.empty()) lab::runCapture({"/bin/rm", "-rf", path}, &out, 30);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline bool writeFile(const std::string& path, const std::string& data, time_t mtime = 0) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    if (mtime) {
        struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
        return utimes(path.c_str(), tv) == 0;
    }
    return true;
}

// Lowercase hex digest of a file by Python's hashlib ("md5" or "sha256").
inline std::string pyDigest(const std::string& algo, const std::string& path) {
    std::string out;
    lab::runCapture({"/usr/bin/python3", "-c",
                     "import hashlib,sys;print(hashlib.new(sys.argv[1],open(sys.argv[2],'rb').read()).hexdigest())",
                     algo, path},
                    &out, 30);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

inline std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

}  // namespace hctest
