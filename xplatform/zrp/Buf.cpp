/*
 * Holds a byte buffer in one block: bytes are appended at n and read from cursor. Bytes before
 * cursor stay until bufCompact moves the unread ones to the front, or until bufUseData consumes
 * all of them and resets the buffer. Heap buffers double in size when an append needs room.
 * Buffers on a borrowed array never grow, so an append that does not fit fails. Multi-byte
 * integers are written and read low byte first.
 */
#include "xplatform/zrp/Buf.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "xplatform/qsxp/QSAssert.h"
#include "xplatform/qsxp/QSStr.h"

bool bufInit(Buf* b, int capacity) {
    QS_ASSERT(b && capacity > 0);
    // The whole record is zeroed first, so n, cursor, mark and borrowed all start at 0 and false.
    // On allocation failure the result is false with data null.
    memset(b, 0, sizeof(*b));
    b->data = static_cast<uint8_t*>(malloc(size_t(capacity)));
    if (!b->data) return false;
    b->max = capacity;
    return true;
}

void bufInitFromArray(Buf* b, int capacity, uint8_t* array) {
    QS_ASSERT(b && capacity > 0 && array);
    memset(b, 0, sizeof(*b));
    b->data = array;
    b->max = capacity;
    b->borrowed = true;
}

void bufFree(Buf* b) {
    if (!b) return;
    // The record is zeroed afterwards, so a second bufFree only calls free on null.
    if (!b->borrowed) free(b->data);
    memset(b, 0, sizeof(*b));
}

void bufClear(Buf* b) { b->n = b->cursor = b->mark = 0; }

void bufCompact(Buf* b) {
    int unread = b->n - b->cursor;
    // Unread bytes move to the front. For example, n 10 and cursor 6 leave the four bytes at 0..3
    // with n 4. The mark is lost.
    if (unread > 0 && b->cursor > 0) memmove(b->data, b->data + b->cursor, size_t(unread));
    b->n = unread;
    b->cursor = b->mark = 0;
}

// Doubles the capacity until k more bytes fit; the buffer is unchanged when
// that cannot be done.
bool _bufReserve(Buf* b, int k) {
    QS_ASSERT(k >= 0 && b->max > 0);
    if (k <= b->max - b->n) return true;
    if (b->borrowed) return false;
    int cap = b->max;
    // Grows by doubling. For example, max 16, n 10 and k 20 give cap 32, since 32 - 10 = 22 is at
    // least 20.
    while (k > cap - b->n) {
        if (cap > INT_MAX / 2) return false;
        cap *= 2;
    }
    uint8_t* p = static_cast<uint8_t*>(realloc(b->data, size_t(cap)));
    if (!p) return false;
    b->data = p;
    b->max = cap;
    return true;
}

bool bufAdd(Buf* b, int k, const void* bytes) {
    if (k < 0 || !_bufReserve(b, k)) return false;
    if (k == 0) return true;
    memcpy_sl(b->data + b->n, size_t(b->max - b->n), bytes, size_t(k));
    b->n += k;
    return true;
}

bool bufAddUChar(Buf* b, uint8_t v) { return bufAdd(b, 1, &v); }

bool bufAddUShort(Buf* b, uint16_t v) {
    // Low byte first: 0x1234 is stored as 34 12.
    uint8_t x[2] = {uint8_t(v), uint8_t(v >> 8)};
    return bufAdd(b, 2, x);
}

bool bufAddUInt(Buf* b, uint32_t v) {
    uint8_t x[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return bufAdd(b, 4, x);
}

bool bufAddInt(Buf* b, int32_t v) { return bufAddUInt(b, uint32_t(v)); }

// Overwrites bytes already inside the buffer, such as a length patched in later. It neither grows
// the buffer nor checks the offset.
void bufPutUChar(Buf* b, uint8_t v, int offset) { b->data[offset] = v; }

void bufPutUShort(Buf* b, uint16_t v, int offset) {
    b->data[offset] = uint8_t(v);
    b->data[offset + 1] = uint8_t(v >> 8);
}

// Counts k bytes the caller wrote itself through bufSpace.
void bufAdded(Buf* b, int k) {
    QS_ASSERT(k >= 0 && k <= b->max - b->n);
    b->n += k;
}

uint8_t* bufSpace(Buf* b) { return b->data + b->n; }
uint8_t* bufData(Buf* b) { return b->data + b->cursor; }
int bufSpaceAvailable(const Buf* b) { return b->max - b->n; }
int bufDataAvailable(const Buf* b) { return b->n - b->cursor; }
int bufGetCurrentOffset(const Buf* b) { return b->n; }

uint8_t bufGetUChar(Buf* b) {
    QS_ASSERT(bufDataAvailable(b) >= 1);
    return b->data[b->cursor++];
}

uint16_t bufGetUShort(Buf* b) {
    QS_ASSERT(bufDataAvailable(b) >= 2);
    const uint8_t* p = b->data + b->cursor;
    b->cursor += 2;
    return uint16_t(p[0] | (p[1] << 8));
}

int32_t bufGetInt(Buf* b) {
    QS_ASSERT(bufDataAvailable(b) >= 4);
    const uint8_t* p = b->data + b->cursor;
    b->cursor += 4;
    return int32_t(uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24));
}

void bufUseData(Buf* b, int k) {
    QS_ASSERT(k >= 0 && k <= b->n - b->cursor);
    b->cursor += k;
    // Once every byte has been read, the buffer starts over at offset 0, so appends never need a
    // compact.
    if (b->cursor == b->n) bufClear(b);
}

void bufSetMark(Buf* b) { b->mark = b->cursor; }

void bufRewindToMark(Buf* b) {
    QS_ASSERT(b->cursor <= b->n);
    b->cursor = b->mark;
}
