/*
 * Runs an allocate-only arena. Its bookkeeping struct sits at the start of the object's own inline
 * array, and each allocation bumps a cursor in the current block. When a request does not fit, a
 * new heap block is obtained with malloc and becomes the current block, and the rest of the old
 * block is left unused. Nothing is freed one by one: reallocate always hands out fresh space and
 * copies, and the destructor frees every heap block at once.
 */
#include "xplatform/qsxp/QSUtilMemPool.h"

#include <stdlib.h>
#include <string.h>

#include "xplatform/qsxp/QSAssert.h"

// Holds only where int is 4 bytes, making the 500-int inline array 2000 bytes.
static_assert(sizeof(int) * 500 == 2000, "the pool object holds its first block");

namespace {
const int kFirstHeapBlock = 8192;
// With MAX_MALLOC_COUNT 12 this is 8192 << 11 = 16777216 bytes.
const int kLargestBlock = kFirstHeapBlock << (MAX_MALLOC_COUNT - 1);

// Rounds up to a multiple of 8, so 13 becomes 16, which keeps every returned pointer 8-aligned
// within an aligned block.
inline int round8(int n) { return (n + 7) & ~7; }
}  // namespace

QSUtilMemPool::Book& QSUtilMemPool::book() { return *reinterpret_cast<Book*>(m_mem); }
const QSUtilMemPool::Book& QSUtilMemPool::book() const { return *reinterpret_cast<const Book*>(m_mem); }

QSUtilMemPool::QSUtilMemPool() {
    static_assert(sizeof(Book) <= sizeof(m_mem) / 2, "bookkeeping fits the inline block");
    Book& b = book();
    b.mallocCount = 0;
    // The first allocation starts just past the bookkeeping, rounded up so that it is 8-aligned.
    b.used = round8(int(sizeof(Book)));
    b.blockSize = int(sizeof(m_mem));
    b.block = reinterpret_cast<char*>(m_mem);
    for (int i = 0; i < MAX_MALLOC_COUNT; ++i) b.heapBlocks[i] = nullptr;
}

QSUtilMemPool::~QSUtilMemPool() {
    Book& b = book();
    for (int i = 0; i < b.mallocCount; ++i) free(b.heapBlocks[i]);
}

void* QSUtilMemPool::allocate(int bytes) {
    QS_ASSERT(bytes >= 0);
    Book& b = book();
    if (bytes > b.blockSize - b.used) {
        // Bounded: at most MAX_MALLOC_COUNT blocks of at most kLargestBlock each.
        if (b.mallocCount >= MAX_MALLOC_COUNT || bytes > kLargestBlock) return nullptr;
        // The first heap block has a fixed size rather than double the 2000-byte inline block;
        // later blocks double: 8192, 16384, and so on.
        int size = b.mallocCount == 0 ? kFirstHeapBlock : b.blockSize * 2;
        if (size > kLargestBlock) size = kLargestBlock;
        // An oversized request gets a block of its own rounded size, for example 100000 bytes, and
        // the next doubling then starts from that size.
        if (size < round8(bytes)) size = round8(bytes);
        char* block = static_cast<char*>(malloc(size_t(size)));
        QS_ASSERT(block != nullptr);
        b.heapBlocks[b.mallocCount++] = block;
        b.block = block;
        b.blockSize = size;
        b.used = 0;
    }
    char* p = b.block + b.used;
    int step = round8(bytes);
    // When the rounded step overruns the block's end even though the raw bytes fit, the cursor is
    // pinned to the end instead.
    b.used = step > b.blockSize - b.used ? b.blockSize : b.used + step;
    return p;
}

void* QSUtilMemPool::reallocate(void* mem, int bytes, int oldBytes) {
    if (bytes < 0) return nullptr;
    void* p = allocate(bytes);
    if (!p) return nullptr;
    if (mem) {
        // Never copy more than the new allocation holds.
        int n = oldBytes < 0 || oldBytes > bytes ? bytes : oldBytes;
        if (n > 0) memcpy(p, mem, size_t(n));
    }
    return p;
}

char* QSUtilMemPool::strdup(const char* text, int len) {
    if (!text) return nullptr;
    size_t n = len < 0 ? strlen(text) : size_t(len);
    // Rejecting n at or above the largest block keeps n+1 within int and within what allocate can
    // serve.
    if (n >= size_t(kLargestBlock)) return nullptr;
    char* p = static_cast<char*>(allocate(int(n) + 1));
    if (!p) return nullptr;
    memcpy(p, text, n);
    p[n] = '\0';
    return p;
}

char* QSUtilMemPool::strAllocCat(char** dest, const char* src) {
    // Appending a null or empty text, or a string onto itself, returns the destination unchanged.
    if (!src || !*src || src == *dest) return *dest;
    if (!*dest) {
        char* p = strdup(src);
        if (p) *dest = p;
        return p;
    }
    size_t dl = strlen(*dest);
    size_t sl = strlen(src);
    if (dl + sl + 1 > size_t(kLargestBlock)) return nullptr;
    // The old text is copied into new space and src, including its NUL, is appended after it; the
    // old copy stays in the pool until the pool is destroyed.
    char* p = static_cast<char*>(reallocate(*dest, int(dl + sl + 1), int(dl)));
    if (!p) return nullptr;
    memcpy(p + dl, src, sl + 1);
    *dest = p;
    return p;
}

int QSUtilMemPool::currentFreeCapacity() const { return kLargestBlock - book().used; }
