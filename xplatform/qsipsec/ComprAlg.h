// ESP payload compression methods, by wire id.
#pragma once

#include <stddef.h>

struct ComprAlg {
    enum Id { kNull = 0, kLZO = 1, kDeflate = 2, kAlgCount = 3 };
    typedef size_t (*Fn)(unsigned char* dst, size_t room, const unsigned char* src, size_t len);

    int id;
    Fn m_compress;
    Fn m_decompress;

    static const ComprAlg& alg(int id);
    static bool isValidComprAlg(int id);
    static const ComprAlg& null() { return alg(kNull); }
    static const ComprAlg& lzo() { return alg(kLZO); }
    static const ComprAlg& deflate() { return alg(kDeflate); }
    // LZO1X-1 writes without a limit: room needed for len input bytes.
    static size_t lzoWorstCase(size_t len) { return len + len / 16 + 64 + 3; }
};

class Compressor {
public:
    explicit Compressor(const ComprAlg& alg) : m_alg(&alg) {}
    const ComprAlg& alg() const { return *m_alg; }
    // Bytes written, 0 on failure (too little room included).
    size_t compress(unsigned char* dst, size_t room, const unsigned char* src, size_t len) const {
        return m_alg->m_compress(dst, room, src, len);
    }
    size_t decompress(unsigned char* dst, size_t room, const unsigned char* src, size_t len) const {
        return m_alg->m_decompress(dst, room, src, len);
    }

private:
    const ComprAlg* m_alg;
};
