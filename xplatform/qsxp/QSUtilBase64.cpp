/*
 * Converts bytes to base64 text and back. The raw-buffer forms check the destination size before
 * writing anything. The pool forms size an allocation from a QSUtilMemPool and then call the raw
 * forms. The decode table is filled once, at static initialization, from the same alphabet the
 * encoder indexes, with every other byte marked 255. Encoding emits whole 3-byte groups and then a
 * padded tail. Decoding works 4 characters at a time and stops at the first '=' it meets.
 */
#include "xplatform/qsxp/QSUtilBase64.h"

#include <stdint.h>
#include <string.h>

#include "xplatform/qsxp/QSUtilMemPool.h"

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 255 for characters outside the alphabet.
struct DecodeTable {
    unsigned char v[256];
    DecodeTable() {
        memset(v, 255, sizeof(v));
        for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
    }
};
const DecodeTable kDecode;

// Every started group of 3 input bytes yields 4 characters: 4 bytes give (4+2)/3 = 2 groups, so 8
// characters.
inline int64_t encodedLen(int64_t srcLen) { return 4 * ((srcLen + 2) / 3); }
}  // namespace

int QSUtilEncode64(const unsigned char* src, int srcLen, char* dst, int dstLen) {
    if (srcLen < 0 || !dst || (srcLen > 0 && !src)) return -1;
    // The comparison is done in 64 bits so that a large srcLen cannot overflow int; the +1 leaves
    // room for the terminating NUL.
    if (int64_t(dstLen) < encodedLen(srcLen) + 1) return -1;
    char* out = dst;
    int i = 0;
    for (; i + 3 <= srcLen; i += 3) {
        uint32_t v = (uint32_t(src[i]) << 16) | (uint32_t(src[i + 1]) << 8) | src[i + 2];
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kAlphabet[v & 63];
    }
    // The tail holds 0, 1 or 2 bytes; for srcLen 5 the loop covers 3, rest is 2, and the output
    // ends with three characters and one '='.
    int rest = srcLen - i;
    if (rest > 0) {
        uint32_t v = uint32_t(src[i]) << 16;
        if (rest == 2) v |= uint32_t(src[i + 1]) << 8;
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        *out++ = '=';
    }
    *out = '\0';
    return 0;
}

int QSUtilDecode64(const char* src, int srcLen, unsigned char* dst, int dstSize, int* dstLen) {
    if (dstLen) *dstLen = 0;
    if (srcLen < 0 || srcLen % 4 != 0) return -1;
    // Space is required for 3 bytes per 4 characters even when padding yields fewer, so 8
    // characters need a dstSize of 6.
    if (int64_t(dstSize) < int64_t(srcLen) * 3 / 4) return -1;
    if (srcLen > 0 && (!src || !dst)) return -1;
    int result = 0;
    int n = 0;
    for (int i = 0; i < srcLen; i += 4) {
        const unsigned char* g = reinterpret_cast<const unsigned char*>(src + i);
        unsigned char c[4];
        for (int k = 0; k < 4; ++k) {
            // A bad character does not stop decoding: bytes are still written from the 255 marker,
            // and only the result turns to -1.
            c[k] = kDecode.v[g[k]];
            // '=' is only padding in the last two places; anywhere else it is a bad character.
            if (c[k] == 255 && !(k >= 2 && g[k] == '=')) result = -1;
        }
        dst[n++] = static_cast<unsigned char>((c[0] << 2) | (c[1] >> 4));
        // An '=' in place 2 leaves one byte from this group, and the break ends the whole decode,
        // so any later groups are ignored.
        if (g[2] == '=') break;
        dst[n++] = static_cast<unsigned char>((c[1] << 4) | (c[2] >> 2));
        if (g[3] == '=') break;
        dst[n++] = static_cast<unsigned char>((c[2] << 6) | c[3]);
    }
    if (dstLen) *dstLen = n;
    return result;
}

char* QSUtilEncode64(QSUtilMemPool* pool, const unsigned char* src, int srcLen) {
    if (!pool) return nullptr;
    // A negative srcLen means the source is NUL-terminated text, and a null source is then treated
    // as empty.
    if (srcLen < 0) srcLen = src ? int(strlen(reinterpret_cast<const char*>(src))) : 0;
    int64_t need = encodedLen(srcLen) + 1;
    // A length beyond int range yields an empty pool string rather than null.
    if (need > 0x7fffffff) return pool->strdup("");
    char* out = static_cast<char*>(pool->allocate(int(need)));
    if (!out) return nullptr;
    if (QSUtilEncode64(src, srcLen, out, int(need)) != 0) out[0] = '\0';
    return out;
}

unsigned char* QSUtilDecode64(QSUtilMemPool* pool, const char* src, int srcLen, int* dstLen) {
    if (dstLen) *dstLen = 0;
    if (!pool) return nullptr;
    if (srcLen < 0) srcLen = src ? int(strlen(src)) : 0;
    // The buffer holds 3 bytes per started group of 4 plus a NUL, so 6 characters give 3*2+1 = 7;
    // the raw decoder still rejects lengths that are not a multiple of 4.
    int64_t size = 3 * ((int64_t(srcLen) + 3) / 4) + 1;
    if (size > 0x7fffffff) return nullptr;
    unsigned char* out = static_cast<unsigned char*>(pool->allocate(int(size)));
    if (!out) return nullptr;
    int n = 0;
    // On failure the length is reset to 0, so the NUL lands at the start even if partial bytes
    // were written.
    if (QSUtilDecode64(src, srcLen, out, int(size), &n) != 0) n = 0;
    out[n] = '\0';
    if (dstLen) *dstLen = n;
    return out;
}
