/*
 * Implements a growable byte string that keeps a length, a capacity and a terminating zero. It
 * starts on the shared empty buffer kNullCh with capacity zero until its first allocation. Storage
 * comes from malloc or from a given pool, and the destructor frees the buffer only when there is
 * no pool. Growth goes through reserve, which rounds up with growTarget and refuses sizes beyond
 * kMaxReserve, so callers test m_strAlloc again and leave the string as it was when it did not
 * grow. Edits that take bytes from the string itself recompute or copy them first, since growing
 * may move the buffer.
 */
#include "xplatform/qsxp/QSStr.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "xplatform/qsxp/QSAssert.h"
#include "xplatform/qsxp/QSUtilMemPool.h"

char QSStr::kNullCh[1] = {'\0'};

namespace {
// Largest capacity a string may ask for; beyond it growth fails instead of overflowing int.
const int kMaxReserve = INT_MAX - 8192;
// vsnprintf errors (EOVERFLOW, EILSEQ) do not go away with more room; retry only a little.
const int kMaxFormatTries = 4;

// Rounds past the next multiple of a step that depends on size, e.g. 100 gives 128, 1024 gives
// 2048 and 5000 gives 8192; the result always exceeds n, so a terminator at index n fits.
int growTarget(int n) {
    int step = n < 1024 ? 64 : n < 4096 ? 1024 : 4096;
    return (n / step + 1) * step;
}

// Half-open range test; a null pointer is never inside.
bool inside(const char* p, const char* base, int len) { return p && p >= base && p < base + len; }
}  // namespace

QSStr::QSStr() : m_str(kNullCh), m_strLen(0), m_strAlloc(0), m_pool(nullptr) {}

QSStr::QSStr(QSUtilMemPool* pool) : m_str(kNullCh), m_strLen(0), m_strAlloc(0), m_pool(pool) {}

QSStr::QSStr(const char* text) : QSStr(text, text ? int(strlen(text)) : 0) {}

// Allocates 100 spare bytes beyond the text. A null text, or a negative length, is treated as
// empty.
QSStr::QSStr(const char* text, int len) : m_str(kNullCh), m_strLen(0), m_strAlloc(0), m_pool(nullptr) {
    if (!text || len < 0) len = 0;
    // A null text stays on kNullCh, while a non-null empty text still gets a 100-byte buffer.
    if (!text && len == 0) return;
    QS_ASSERT(len <= kMaxReserve - 100);
    char* p = static_cast<char*>(malloc(size_t(len) + 100));
    QS_ASSERT(p != nullptr);
    if (len) memcpy(p, text, size_t(len));
    p[len] = '\0';
    m_str = p;
    m_strLen = len;
    m_strAlloc = len + 100;
}

// An empty source passes null, so the copy stays on kNullCh; the copy never uses the source's
// pool.
QSStr::QSStr(const QSStr& other) : QSStr(other.m_strLen ? other.m_str : nullptr, other.m_strLen) {}

// Keeps its own buffer and pool, empties itself and appends the other's bytes; kNullCh is never
// written because its capacity is zero.
QSStr& QSStr::operator=(const QSStr& other) {
    if (this == &other) return *this;
    m_strLen = 0;
    if (m_strAlloc) m_str[0] = '\0';
    add(other.m_str, other.m_strLen);
    return *this;
}

QSStr::~QSStr() {
    if (m_str != kNullCh && !m_pool) free(m_str);
}

// Placement-constructs the string in pool memory, or in malloc memory when there is no pool;
// deleteFromPool undoes the second case.
QSStr* QSStr::newFromPool(QSUtilMemPool* pool) {
    void* mem = pool ? pool->allocate(int(sizeof(QSStr))) : malloc(sizeof(QSStr));
    if (!mem) return nullptr;
    return new (mem) QSStr(pool);
}

QSStr* QSStr::newFromPool(QSUtilMemPool* pool, const char* text) {
    return newFromPool(pool, text, text ? int(strlen(text)) : 0);
}

QSStr* QSStr::newFromPool(QSUtilMemPool* pool, const char* text, int len) {
    QSStr* s = newFromPool(pool);
    if (!s) return nullptr;
    if (!text || len < 0) len = 0;
    // A text that is too long, or an allocation that fails, yields an empty string rather than no
    // string.
    if (len > kMaxReserve - 100) return s;
    char* p = static_cast<char*>(s->allocate(len + 100));
    if (!p) return s;
    if (len) memcpy(p, text, size_t(len));
    p[len] = '\0';
    s->m_str = p;
    s->m_strLen = len;
    s->m_strAlloc = len + 100;
    return s;
}

// A pool-made string is left to its pool: neither its buffer nor the object is freed here.
void QSStr::deleteFromPool(QSStr* s) {
    if (!s) return;
    // A string made without a pool lives on the heap, object and buffer.
    if (!s->m_pool) {
        s->~QSStr();
        free(s);
    }
}

void* QSStr::allocate(int n) {
    if (n < 0) return nullptr;
    return m_pool ? m_pool->allocate(n) : malloc(size_t(n));
}

void QSStr::reserve(int n) {
    // A request equal to the capacity still grows, because callers need the length strictly below
    // the capacity to hold the terminator.
    if (n < m_strAlloc) return;
    if (n < 0 || n > kMaxReserve) return;
    int cap = growTarget(n);
    char* res;
    // From kNullCh a fresh buffer is allocated, since the shared static array can never be
    // reallocated.
    if (m_str == kNullCh) {
        res = static_cast<char*>(allocate(cap));
        if (res) res[0] = '\0';
    } else if (m_pool) {
        // The pool is told that the m_strLen + 1 bytes in use, terminator included, must be kept.
        res = static_cast<char*>(m_pool->reallocate(m_str, cap, m_strLen + 1));
    } else {
        res = static_cast<char*>(realloc(m_str, size_t(cap)));
    }
    // A pool that reached its limit leaves the string as it is; the heap failing is fatal.
    if (!res && m_pool) return;
    QS_ASSERT(res != 0);
    m_str = res;
    m_strAlloc = cap;
}

void QSStr::setLength(int len) {
    // Length 0 is allowed on capacity 0, and the terminator is written only when there is a buffer
    // of its own.
    QS_ASSERT(len >= 0 && (len < m_strAlloc || len == 0));
    m_strLen = len;
    if (m_strAlloc) m_str[len] = '\0';
}

void QSStr::assign(const char* text) {
    if (!text) {
        setLength(0);
        return;
    }
    int len = int(strnlen(text, size_t(kMaxReserve)));
    // Text already inside the string is no longer than the string, so it moves to the front
    // without any growth.
    if (inside(text, m_str, m_strLen + 1)) {
        // Assigning a tail of the string itself.
        memmove(m_str, text, size_t(len));
        setLength(len);
        return;
    }
    if (len + 1 > m_strAlloc) reserve(len + 1);
    // Growth was refused, so the string keeps its old contents.
    if (len + 1 > m_strAlloc) return;
    memcpy(m_str, text, size_t(len));
    setLength(len);
}

QSStr& QSStr::operator=(const char* text) {
    assign(text);
    return *this;
}

QSStr& QSStr::operator+=(const char* text) {
    if (text) add(text, int(strnlen(text, size_t(kMaxReserve))));
    return *this;
}

QSStr& QSStr::operator+=(const QSStr& other) {
    add(other.m_str, other.m_strLen);
    return *this;
}

void QSStr::add(const char* bytes, int n) {
    if (n <= 0 || !bytes) return;
    // The guard keeps m_strLen + n from going beyond kMaxReserve, so the sum cannot overflow int.
    if (n > kMaxReserve - m_strLen) return;
    // The bytes may come from this string, whose buffer may move while growing.
    bool self = inside(bytes, m_str, m_strLen + 1);
    int off = self ? int(bytes - m_str) : 0;
    if (m_strLen + n >= m_strAlloc) reserve(m_strLen + n);
    if (m_strLen + n >= m_strAlloc) return;
    // The source pointer is rebuilt from its offset, since the buffer may have moved during
    // reserve; memmove allows the source to overlap the end of the string.
    if (self) bytes = m_str + off;
    memmove(m_str + m_strLen, bytes, size_t(n));
    setLength(m_strLen + n);
}

void QSStr::replace(int pos, int len, const char* repl, int replLen) {
    if (replLen < 0) return;
    if (pos < 0) pos = 0;
    if (len < 0) len = 0;
    if (!repl) replLen = 0;
    // Keep a private copy when the replacement lies inside the buffer that is about to move.
    char* copy = nullptr;
    // Any replacement lying within the allocated buffer is copied first, since both the move and a
    // reallocation may overwrite it.
    if (replLen && inside(repl, m_str, m_strAlloc)) {
        copy = static_cast<char*>(malloc(size_t(replLen)));
        QS_ASSERT(copy != nullptr);
        memcpy(copy, repl, size_t(replLen));
        repl = copy;
    }
    // A position past the end pads with zero bytes: with length 3, pos 5 and two replacement
    // bytes, bytes 3 and 4 become zero and the result has length 7.
    if (pos > m_strLen) {
        int pad = pos - m_strLen;
        if (pad > kMaxReserve - m_strLen - replLen) {
            free(copy);
            return;
        }
        if (pos + replLen >= m_strAlloc) reserve(pos + replLen);
        if (pos + replLen >= m_strAlloc) {
            free(copy);
            return;
        }
        memset(m_str + m_strLen, 0, size_t(pad));
        m_strLen = pos;
        len = 0;
    }
    // len is clamped to the end of the string; for example "hello" with pos 1, len 3 and "EY"
    // gives a new length of 4 and the text "hEYo".
    if (len > m_strLen - pos) len = m_strLen - pos;
    int newLen = m_strLen - len + replLen;
    if (replLen > len && replLen - len > kMaxReserve - m_strLen) {
        free(copy);
        return;
    }
    if (newLen >= m_strAlloc) reserve(newLen);
    // A result of length 0 is accepted even with no buffer; with capacity 0 nothing is moved and
    // the string stays on kNullCh.
    if (newLen >= m_strAlloc && newLen > 0) {
        free(copy);
        return;
    }
    if (m_strAlloc) {
        memmove(m_str + pos + replLen, m_str + pos + len, size_t(m_strLen - pos - len));
        if (replLen) memcpy(m_str + pos, repl, size_t(replLen));
        setLength(newLen);
    }
    free(copy);
}

// Overwrites bytes only within the current length and never grows the string.
void QSStr::replaceWith(int pos, int len, char ch) {
    if (pos < 0) pos = 0;
    if (len <= 0 || pos >= m_strLen) return;
    if (len > m_strLen - pos) len = m_strLen - pos;
    memset(m_str + pos, ch, size_t(len));
}

// Answers the number of bytes removed, e.g. "  ab \n" becomes "ab" and 4 is answered.
int QSStr::removeWhite() {
    int end = m_strLen;
    while (end > 0 && isspace(static_cast<unsigned char>(m_str[end - 1]))) --end;
    int start = 0;
    while (start < end && isspace(static_cast<unsigned char>(m_str[start]))) ++start;
    int removed = m_strLen - (end - start);
    if (removed == 0) return 0;
    memmove(m_str, m_str + start, size_t(end - start));
    setLength(end - start);
    return removed;
}

void QSStr::toUpper() {
    for (int i = 0; i < m_strLen; ++i) m_str[i] = char(toupper(static_cast<unsigned char>(m_str[i])));
}

void QSStr::toLower() {
    for (int i = 0; i < m_strLen; ++i) m_str[i] = char(tolower(static_cast<unsigned char>(m_str[i])));
}

const char* QSStr::substr(int start, int len, QSStr& out) const {
    // When out is this string, a temporary is filled first, because clearing out would wipe the
    // source before it is read.
    if (&out == this) {
        QSStr tmp;
        substr(start, len, tmp);
        out = tmp;
        return out.c_str();
    }
    out.clear();
    if (start < 0) start = 0;
    if (len <= 0 || start >= m_strLen) return out.c_str();
    if (len > m_strLen - start) len = m_strLen - start;
    out.add(m_str + start, len);
    return out.c_str();
}

void QSStr::vformat(bool append, const char* format, va_list ap) {
    int base = append ? m_strLen : 0;
    if (!format) format = "";
    for (int tries = 0; tries < kMaxFormatTries; ++tries) {
        int avail = m_strAlloc - base;
        va_list aq;
        va_copy(aq, ap);
        // An empty string never writes into the shared kNullCh.
        int r = vsnprintf(m_strAlloc ? m_str + base : nullptr, m_strAlloc ? size_t(avail) : 0, format, aq);
        va_end(aq);
        if (r >= 0 && r < avail) {
            setLength(base + r);
            return;
        }
        // A measured result grows the string to its exact need, e.g. base 10 and 50 bytes reserve
        // 60, giving a capacity of 64. An error grows it by 4096 in case room was the cause, and
        // kMaxFormatTries bounds the attempts.
        int want = r < 0 ? m_strAlloc + 4096 : base + r;
        if (r > kMaxReserve - base || want > kMaxReserve) break;
        int before = m_strAlloc;
        reserve(want);
        // A refused growth, such as a pool at its limit, ends the attempts.
        if (m_strAlloc == before) break;
    }
    // Formatting failed: a replaced string ends empty, an appended one as it was.
    setLength(base);
}

void QSStr::sprintf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vformat(false, format, ap);
    va_end(ap);
}

void QSStr::sprintfAdd(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vformat(true, format, ap);
    va_end(ap);
}

void QSStr::vsprintf(const char* format, va_list ap) { vformat(false, format, ap); }

void QSStr::vsprintfAdd(const char* format, va_list ap) { vformat(true, format, ap); }

int QSStr::index(char ch, int from) const {
    if (from < 0) from = 0;
    for (int i = from; i < m_strLen; ++i)
        if (m_str[i] == ch) return i;
    return -1;
}

int QSStr::index(const char* set, int from) const {
    if (!set) return -1;
    if (from < 0) from = 0;
    size_t setLen = strlen(set);
    for (int i = from; i < m_strLen; ++i)
        if (memchr(set, m_str[i], setLen)) return i;
    return -1;
}

int QSStr::rindex(char ch, int from) const {
    // A start out of range begins at the last byte; on an empty string the loop never runs and -1
    // is answered.
    if (from < 0 || from >= m_strLen) from = m_strLen - 1;
    for (int i = from; i >= 0; --i)
        if (m_str[i] == ch) return i;
    return -1;
}

int QSStr::find(const char* text, int from) const {
    if (!text) return -1;
    if (from < 0) from = 0;
    if (from > m_strLen) return -1;
    // strstr stops at the first zero byte, whereas the QSStr overload below compares by length
    // with memmem.
    const char* p = strstr(m_str + from, text);
    return p ? int(p - m_str) : -1;
}

int QSStr::find(const QSStr& other, int from) const {
    if (from < 0) from = 0;
    if (from > m_strLen) return -1;
    const void* p = memmem(m_str + from, size_t(m_strLen - from), other.m_str, size_t(other.m_strLen));
    return p ? int(static_cast<const char*>(p) - m_str) : -1;
}

// Answers -1, 0 or 1; when one text is a prefix of the other the shorter sorts first, e.g. "ab"
// against "abc" gives -1.
int QSStr::cmp(const char* text, int len) const {
    if (!text || len < 0) len = 0;
    int common = m_strLen < len ? m_strLen : len;
    int r = common ? memcmp(m_str, text, size_t(common)) : 0;
    if (r != 0) return r < 0 ? -1 : 1;
    if (m_strLen == len) return 0;
    return m_strLen < len ? -1 : 1;
}

int QSStr::cmp(const char* text) const { return cmp(text, text ? int(strnlen(text, size_t(INT_MAX))) : 0); }

bool QSStr::allPrintable() const {
    for (int i = 0; i < m_strLen; ++i) {
        unsigned char c = static_cast<unsigned char>(m_str[i]);
        // Whitespace such as tab and newline counts as printable here.
        if (!isprint(c) && !isspace(c)) return false;
    }
    return true;
}

long QSStr::toNumber(int base, int* end) const {
    char* e = nullptr;
    long v = strtol(m_str, &e, base);
    // end is -1 when strtol used the whole string, otherwise the index of the first byte it did
    // not use, e.g. "12x" in base 10 gives 12 with end 2.
    if (end) *end = e == m_str + m_strLen ? -1 : int(e - m_str);
    return v;
}

// An empty string is false; strtol accepts leading blanks and a sign, so " -5" also passes.
bool QSStr::allDigits(int base) const {
    if (m_strLen == 0) return false;
    int end = 0;
    toNumber(base, &end);
    return end == -1;
}

// Answers the full source length, so a result of size or more tells the caller the copy was cut.
size_t strlcpy(char* dst, const char* src, size_t size) {
    size_t len = strlen(src);
    if (size > 0) {
        size_t n = len < size - 1 ? len : size - 1;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

size_t strlcat(char* dst, const char* src, size_t size) {
    size_t dl = strnlen(dst, size);
    size_t sl = strlen(src);
    // When dst holds no terminator within size, nothing is written and size plus the source length
    // is answered.
    if (dl == size) return size + sl;
    size_t n = sl < size - dl - 1 ? sl : size - dl - 1;
    memcpy(dst + dl, src, n);
    dst[dl + n] = '\0';
    return dl + sl;
}

size_t wcslcpy(wchar_t* dst, const wchar_t* src, size_t size) {
    size_t len = wcslen(src);
    if (size > 0) {
        size_t n = len < size - 1 ? len : size - 1;
        wmemcpy(dst, src, n);
        dst[n] = L'\0';
    }
    return len;
}

size_t wcslcat(wchar_t* dst, const wchar_t* src, size_t size) {
    size_t dl = wcsnlen(dst, size);
    size_t sl = wcslen(src);
    if (dl == size) return size + sl;
    size_t n = sl < size - dl - 1 ? sl : size - dl - 1;
    wmemcpy(dst + dl, src, n);
    dst[dl + n] = L'\0';
    return dl + sl;
}

// A zero-size copy succeeds at once. A destination that is too small, or a null source, is cleared
// and answers ERANGE or EINVAL.
int memcpy_sl(void* dst, size_t dstSize, const void* src, size_t srcSize) {
    if (srcSize == 0) return 0;
    if (!dst) return EINVAL;
    if (!src || dstSize < srcSize) {
        memset(dst, 0, dstSize);
        return src ? ERANGE : EINVAL;
    }
    memcpy(dst, src, srcSize);
    return 0;
}

// Unlike memcpy_sl, this leaves the destination untouched on an error.
int memmove_sl(void* dst, size_t dstSize, const void* src, size_t srcSize) {
    if (srcSize == 0) return 0;
    if (!dst || !src) return EINVAL;
    if (dstSize < srcSize) return ERANGE;
    memmove(dst, src, srcSize);
    return 0;
}

// Sockets are plain descriptors here, closed with close.
int closesocket(int fd) { return close(fd); }
