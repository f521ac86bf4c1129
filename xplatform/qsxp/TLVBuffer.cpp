/*
 * Implements a copy-on-write byte buffer over a heap block made of a 16-byte counter header
 * followed by the bytes. A buffer is in one of three states: it points at the shared empty block,
 * it shares or owns a heap block whose refcount counts the extra sharers, or it is a view of
 * foreign bytes. A view is marked by a nonzero m_altsz, and its m_impl is the raw byte pointer
 * rather than a header. Copying only raises the count. Every mutator goes through unshare, which
 * grows the block in place when this buffer is the sole owner and otherwise copies the kept bytes
 * into a fresh block; the caller then sets size itself.
 */
#include "xplatform/qsxp/TLVBuffer.h"

#include <stdlib.h>
#include <string.h>

#include "xplatform/qsxp/QSAssert.h"

// bytes() begins right after the header, so kHeader and every allocation size rely on it being
// exactly 16 bytes.
static_assert(sizeof(TLVBufferImpl) == 16, "the storage header is four 32-bit words");

namespace {
// Shared by every empty buffer. Its counters are never written, so buffers on
// different threads may all point at it.
TLVBufferImpl g_emptyBuff = {0, 0, 0, 0};

const size_t kHeader = sizeof(TLVBufferImpl);
const size_t kStep = 1024;
// The counters are 32-bit; stay well clear of wrapping them.
const size_t kMaxSize = 0xFFFFFFFFu - 2 * kStep;

// Rounds a total block size up to whole 1024-byte steps, at least one: 16 + 1500 gives 2048 and 16
// + 10 gives 1024.
size_t allocSize(size_t n) { return n < kStep ? kStep : (n + kStep - 1) / kStep * kStep; }

// True when p points inside [base, base + len); a null pointer or a zero length never counts as
// inside.
bool within(const void* p, const unsigned char* base, size_t len) {
    const unsigned char* q = static_cast<const unsigned char*>(p);
    return q && len && q >= base && q < base + len;
}
}  // namespace

TLVBuffer::TLVBuffer() : m_impl(&g_emptyBuff), m_altsz(0) {}

// The view keeps the caller's pointer with no header in front of it, so those bytes must outlive
// every copy of this buffer; a null pointer or zero length gives the empty buffer.
TLVBuffer::TLVBuffer(const void* bytes, size_t len) : m_impl(&g_emptyBuff), m_altsz(0) {
    if (len && bytes) {
        m_impl = const_cast<TLVBufferImpl*>(static_cast<const TLVBufferImpl*>(bytes));
        m_altsz = len;
    }
}

// Views and the empty block are not counted, so copying a view yields another view of the same
// foreign bytes.
TLVBuffer::TLVBuffer(const TLVBuffer& other) : m_impl(other.m_impl), m_altsz(other.m_altsz) {
    if (!m_altsz && m_impl != &g_emptyBuff) ++m_impl->refcount;
}

TLVBuffer& TLVBuffer::operator=(const TLVBuffer& other) {
    if (this == &other) return *this;
    if (!other.m_altsz && other.m_impl != &g_emptyBuff) ++other.m_impl->refcount;
    release();
    m_impl = other.m_impl;
    m_altsz = other.m_altsz;
    return *this;
}

TLVBuffer::~TLVBuffer() { release(); }

void TLVBuffer::release() {
    if (m_altsz || m_impl == &g_emptyBuff) return;
    // A sole owner holds refcount 0, so the block is freed when the count drops below zero, not
    // when it reaches zero.
    if (--m_impl->refcount < 0) free(m_impl);
}

const unsigned char* TLVBuffer::data() const {
    if (m_altsz) return reinterpret_cast<const unsigned char*>(m_impl);
    return m_impl->bytes() + m_impl->start;
}

// A view or shared block is copied into storage of our own first; size is set again because a
// fresh block starts at 0.
unsigned char* TLVBuffer::mutableData() {
    size_t n = size();
    unshare(n, 0, n, 0);
    m_impl->size = uint32_t(n);
    return m_impl->bytes() + m_impl->start;
}

size_t TLVBuffer::size() const { return m_altsz ? m_altsz : m_impl->size; }

size_t TLVBuffer::capacity() const { return m_altsz ? 0 : m_impl->alloc - m_impl->start; }

// Gives this buffer sole ownership of room for newSize bytes and moves keepLen bytes from offset
// keepFrom to keepTo; it never sets size, which each caller does afterwards.
void TLVBuffer::unshare(size_t newSize, size_t keepFrom, size_t keepLen, size_t keepTo) {
    QS_ASSERT(newSize <= kMaxSize);
    QS_ASSERT(keepTo <= newSize && keepLen <= newSize - keepTo);
    if (!m_altsz && m_impl != &g_emptyBuff && m_impl->refcount == 0) {
        if (m_impl->alloc - m_impl->start < newSize) {
            size_t total = allocSize(kHeader + m_impl->start + newSize);
            // realloc may move the block, so any pointer taken from data() before this call is
            // stale afterwards.
            TLVBufferImpl* res = static_cast<TLVBufferImpl*>(realloc(m_impl, total));
            QS_ASSERT(res != nullptr);
            m_impl = res;
            m_impl->alloc = uint32_t(total - kHeader);
        }
        unsigned char* b = m_impl->bytes() + m_impl->start;
        // memmove because the ranges can overlap, as when prepend shifts the existing bytes to the
        // right.
        if (keepLen && keepFrom != keepTo) memmove(b + keepTo, b + keepFrom, keepLen);
        return;
    }
    // Shared storage, the empty buffer or a view: take storage of our own.
    size_t total = allocSize(kHeader + newSize);
    TLVBufferImpl* res = static_cast<TLVBufferImpl*>(malloc(total));
    QS_ASSERT(res != nullptr);
    res->refcount = 0;
    res->alloc = uint32_t(total - kHeader);
    res->size = 0;
    res->start = 0;
    // data() still reads the old storage here, because m_impl is switched only below.
    if (keepLen) memcpy(res->bytes() + keepTo, data() + keepFrom, keepLen);
    // Besides views and the empty block, only storage shared with another buffer reaches this
    // point, so its count is above 0 and dropping one share never frees it.
    if (!m_altsz && m_impl != &g_emptyBuff) {
        QS_ASSERT(m_impl->refcount > 0);
        --m_impl->refcount;
    }
    m_impl = res;
    m_altsz = 0;
}

void TLVBuffer::append(const void* bytes, size_t n) {
    if (!n) return;
    size_t sz = size();
    QS_ASSERT(n <= kMaxSize - sz);
    // Without this copy, unshare could realloc or give up the storage that bytes points into
    // before the memcpy runs.
    if (within(bytes, data(), sz)) {
        // Bytes of this buffer itself: copy them out before the storage moves.
        TLVBuffer tmp;
        tmp.append(bytes, n);
        append(tmp.data(), n);
        return;
    }
    unshare(sz + n, 0, sz, 0);
    // Null bytes grow the size without writing the new tail.
    if (bytes) memcpy(m_impl->bytes() + m_impl->start + sz, bytes, n);
    m_impl->size = uint32_t(sz + n);
}

void TLVBuffer::append(const TLVBuffer& other) { append(other.data(), other.size()); }

void TLVBuffer::prepend(const void* bytes, size_t n) {
    if (!n) return;
    size_t sz = size();
    QS_ASSERT(n <= kMaxSize - sz);
    if (within(bytes, data(), sz)) {
        TLVBuffer tmp;
        tmp.append(bytes, n);
        prepend(tmp.data(), n);
        return;
    }
    // The sz existing bytes move to offset n, leaving the front n bytes for the new data: with sz
    // 10 and n 4, bytes 0..9 move to 4..13.
    unshare(sz + n, 0, sz, n);
    if (bytes) memcpy(m_impl->bytes() + m_impl->start, bytes, n);
    m_impl->size = uint32_t(sz + n);
}

void TLVBuffer::prepend(const TLVBuffer& other) { prepend(other.data(), other.size()); }

void TLVBuffer::ltrim(size_t n) {
    size_t sz = size();
    QS_ASSERT(n <= sz);
    if (!n) return;
    if (m_altsz) {
        // A view just looks further on.
        if (n == sz) {
            m_impl = &g_emptyBuff;
            m_altsz = 0;
        } else {
            // Moving the raw pointer forward is only valid for a view, whose m_impl is not a
            // header.
            m_impl = reinterpret_cast<TLVBufferImpl*>(reinterpret_cast<unsigned char*>(m_impl) + n);
            m_altsz -= n;
        }
        return;
    }
    // Keeps the sz - n bytes that start at offset n and moves them to the front.
    resizeKeeping(sz - n, n, sz - n);
}

void TLVBuffer::trim(size_t n) {
    size_t sz = size();
    QS_ASSERT(n <= sz);
    if (!n) return;
    if (m_altsz) {
        if (n == sz) {
            m_impl = &g_emptyBuff;
            m_altsz = 0;
        } else {
            m_altsz -= n;
        }
        return;
    }
    resizeKeeping(sz - n, 0, sz - n);
}

void TLVBuffer::reserve(size_t n) {
    size_t sz = size();
    if (n < sz) n = sz;
    if (!m_altsz && m_impl != &g_emptyBuff && m_impl->refcount == 0 && capacity() >= n) return;
    if (n == 0) return;
    unshare(n, 0, sz, 0);
    // unshare leaves size alone and a fresh block starts at 0, so the old size is put back.
    m_impl->size = uint32_t(sz);
}

// Keeps the first min(n, size) bytes; bytes added by growing are not written.
void TLVBuffer::resize(size_t n) {
    size_t sz = size();
    resizeKeeping(n, 0, n < sz ? n : sz);
}

// When n is 0, an owning buffer keeps its block with size 0 and so keeps its capacity; shared,
// view and empty buffers fall back to the empty block instead.
void TLVBuffer::resizeKeeping(size_t n, size_t keepFrom, size_t keepLen) {
    bool owned = !m_altsz && m_impl != &g_emptyBuff && m_impl->refcount == 0;
    if (n == 0 && !owned) {
        // Nothing to keep: go back to the shared empty buffer rather than allocating.
        release();
        m_impl = &g_emptyBuff;
        m_altsz = 0;
        return;
    }
    unshare(n, keepFrom, keepLen, 0);
    m_impl->size = uint32_t(n);
}

// The counts stay untouched because each block keeps the same number of holders.
void TLVBuffer::swap(TLVBuffer& other) {
    TLVBufferImpl* i = m_impl;
    size_t a = m_altsz;
    m_impl = other.m_impl;
    m_altsz = other.m_altsz;
    other.m_impl = i;
    other.m_altsz = a;
}
