// Bounds-checked reader and writer: every parser reads through QSByteReader,
// every builder writes through QSByteWriter. A failed read leaves the reader
// failed; callers check ok() once at the end or after each step.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// Reads advance a cursor over a borrowed buffer; every accessor goes through take(), so once any
// read runs past the end every later read also fails and remaining() reports 0 even if bytes are
// left.
class QSByteReader {
public:
    QSByteReader(const void* data, size_t len)
        : m_p(static_cast<const unsigned char*>(data)), m_len(data ? len : 0) {}

    bool ok() const { return m_ok; }
    size_t remaining() const { return m_ok ? m_len - m_pos : 0; }
    size_t position() const { return m_pos; }
    const unsigned char* current() const { return m_p + m_pos; }

    bool skip(size_t n) { return take(n) != nullptr; }
    bool bytes(void* out, size_t n) {
        const unsigned char* s = take(n);
        // The n check lets a zero-length read succeed without calling memcpy, so out may then be
        // null.
        if (s && n) memcpy(out, s, n);
        return s != nullptr;
    }
    // Points at n bytes in place, or null.
    const unsigned char* view(size_t n) { return take(n); }
    bool u8(uint8_t& v) {
        const unsigned char* s = take(1);
        if (s) v = s[0];
        return s != nullptr;
    }
    bool be16(uint16_t& v) {
        const unsigned char* s = take(2);
        // Example: bytes 0x12 0x34 give 0x1234 here, while le16 would give 0x3412.
        if (s) v = uint16_t((s[0] << 8) | s[1]);
        return s != nullptr;
    }
    bool be32(uint32_t& v) {
        const unsigned char* s = take(4);
        if (s) v = (uint32_t(s[0]) << 24) | (uint32_t(s[1]) << 16) | (uint32_t(s[2]) << 8) | s[3];
        return s != nullptr;
    }
    bool le16(uint16_t& v) {
        const unsigned char* s = take(2);
        if (s) v = uint16_t(s[0] | (s[1] << 8));
        return s != nullptr;
    }
    bool le32(uint32_t& v) {
        const unsigned char* s = take(4);
        if (s) v = uint32_t(s[0]) | (uint32_t(s[1]) << 8) | (uint32_t(s[2]) << 16) | (uint32_t(s[3]) << 24);
        return s != nullptr;
    }
    // Host byte order, for values the peer only echoes.
    bool raw32(uint32_t& v) { return bytes(&v, 4); }

private:
    const unsigned char* take(size_t n) {
        // Comparing n with m_len - m_pos cannot wrap because m_pos never exceeds m_len, whereas
        // m_pos + n could overflow for a huge n.
        if (!m_ok || n > m_len - m_pos) {
            m_ok = false;
            return nullptr;
        }
        const unsigned char* s = m_p + m_pos;
        m_pos += n;
        return s;
    }

    // The buffer is borrowed, not copied, so it must stay valid while the reader or any pointer
    // from view() or current() is in use.
    const unsigned char* m_p;
    size_t m_len;
    size_t m_pos = 0;
    bool m_ok = true;
};

// Writes into a caller buffer; a write that does not fit fails and leaves the writer failed.
class QSByteWriter {
public:
    QSByteWriter(void* data, size_t len) : m_p(static_cast<unsigned char*>(data)), m_len(len) {}

    bool ok() const { return m_ok; }
    size_t position() const { return m_pos; }

    bool bytes(const void* in, size_t n) {
        unsigned char* d = take(n);
        if (d && n) memcpy(d, in, n);
        return d != nullptr;
    }
    bool zeros(size_t n) {
        unsigned char* d = take(n);
        if (d && n) memset(d, 0, n);
        return d != nullptr;
    }
    bool u8(uint8_t v) { return bytes(&v, 1); }
    bool be16(uint16_t v) {
        // Example: 0xABCD is written as 0xAB then 0xCD.
        unsigned char b[2] = {uint8_t(v >> 8), uint8_t(v)};
        return bytes(b, 2);
    }
    bool be32(uint32_t v) {
        unsigned char b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        return bytes(b, 4);
    }
    bool le16(uint16_t v) {
        unsigned char b[2] = {uint8_t(v), uint8_t(v >> 8)};
        return bytes(b, 2);
    }
    bool le32(uint32_t v) {
        unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        return bytes(b, 4);
    }
    // Copies the value in host byte order, matching QSByteReader::raw32, so an echoed value comes
    // back bit for bit on the same host.
    bool raw32(uint32_t v) { return bytes(&v, 4); }

private:
    unsigned char* take(size_t n) {
        // As in the reader, a failed writer rejects every later write, and position() stays at the
        // end of the last write that fit.
        if (!m_ok || n > m_len - m_pos) {
            m_ok = false;
            return nullptr;
        }
        unsigned char* d = m_p + m_pos;
        m_pos += n;
        return d;
    }

    unsigned char* m_p;
    size_t m_len;
    size_t m_pos = 0;
    bool m_ok = true;
};
