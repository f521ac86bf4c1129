// Growable string with an explicit length, optionally bound to a memory pool.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <wchar.h>

class QSUtilMemPool;

class QSStr {
public:
    QSStr();
    explicit QSStr(QSUtilMemPool* pool);
    QSStr(const char* text);
    QSStr(const char* text, int len);
    QSStr(const QSStr& other);
    QSStr& operator=(const QSStr& other);
    ~QSStr();

    static QSStr* newFromPool(QSUtilMemPool* pool);
    static QSStr* newFromPool(QSUtilMemPool* pool, const char* text);
    static QSStr* newFromPool(QSUtilMemPool* pool, const char* text, int len);
    // Pool-placed strings are never destroyed one by one; this releases a heap buffer they hold.
    static void deleteFromPool(QSStr* s);

    void* allocate(int n);
    void reserve(int n);

    void assign(const char* text);
    QSStr& operator=(const char* text);
    QSStr& operator+=(const char* text);
    QSStr& operator+=(const QSStr& other);
    void add(const char* bytes, int n);
    // The single character is passed by address with a count of one, so it goes through the same
    // append path as any byte range.
    void add(char ch) { add(&ch, 1); }
    // Clearing is assigning a null text, so the empty state is whatever assign produces for null.
    void clear() { assign(nullptr); }
    void replace(int pos, int len, const char* repl, int replLen);
    void replaceWith(int pos, int len, char ch);
    int removeWhite();
    void toUpper();
    void toLower();
    const char* substr(int start, int len, QSStr& out) const;
    // Argument 2 is the format because argument 1 is the implicit this; the variadic arguments
    // start at 3, so the compiler checks them against the format as it does for printf.
    void sprintf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void sprintfAdd(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The 0 tells the compiler to check only the format string, since the arguments arrive already
    // packed in a va_list.
    void vsprintf(const char* format, va_list ap) __attribute__((format(printf, 2, 0)));
    void vsprintfAdd(const char* format, va_list ap) __attribute__((format(printf, 2, 0)));

    int index(char ch, int from = 0) const;
    int index(const char* set, int from) const;
    int rindex(char ch, int from = -1) const;
    int find(const char* text, int from = 0) const;
    int find(const QSStr& other, int from = 0) const;
    int cmp(const char* text, int len) const;
    int cmp(const char* text) const;
    // Equality and inequality are a cmp against a C string compared with zero, so they follow
    // cmp's rules exactly.
    bool operator==(const char* text) const { return cmp(text) == 0; }
    bool operator!=(const char* text) const { return cmp(text) != 0; }
    bool allPrintable() const;
    long toNumber(int base, int* end) const;
    bool allDigits(int base) const;

    const char* c_str() const { return m_str; }
    // The implicit conversion returns the same pointer as c_str, so a QSStr can be passed anywhere
    // a const char* is expected.
    operator const char*() const { return m_str; }
    // Writable access to the buffer; the length does not follow such writes until setLength is
    // called.
    char* data() { return m_str; }
    int length() const { return m_strLen; }
    int capacity() const { return m_strAlloc; }
    bool empty() const { return m_strLen == 0; }
    QSUtilMemPool* pool() const { return m_pool; }
    // Sets the length after writing into data() (within the capacity).
    void setLength(int len);

    static char kNullCh[1];

private:
    void vformat(bool append, const char* format, va_list ap);

    // Character buffer returned unchanged by c_str, data and the const char* conversion.
    char* m_str;
    // Length reported by length() and tested by empty().
    int m_strLen;
    // Size reported by capacity(), which bounds what may be written through data().
    int m_strAlloc;
    // Pool returned by pool(); null for a string not bound to one.
    QSUtilMemPool* m_pool;
};

size_t strlcpy(char* dst, const char* src, size_t size);
size_t strlcat(char* dst, const char* src, size_t size);
size_t wcslcpy(wchar_t* dst, const wchar_t* src, size_t size);
size_t wcslcat(wchar_t* dst, const wchar_t* src, size_t size);
int memcpy_sl(void* dst, size_t dstSize, const void* src, size_t srcSize);
int memmove_sl(void* dst, size_t dstSize, const void* src, size_t srcSize);
int closesocket(int fd);
