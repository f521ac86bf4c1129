/*
 * Tests QSStr, a growable byte string that tracks its length separately, so it can hold NULs, and
 * keeps a terminating NUL after them. An empty string points at the shared kNullCh with capacity
 * 0. Construction from text reserves 100 extra bytes, while reserve and appends round up to powers
 * of two from 64. Strings may draw their buffer from a QSUtilMemPool and stay unchanged when the
 * pool refuses. The bounded copy functions strlcpy, strlcat, their wide forms, memcpy_sl and
 * memmove_sl are covered at the end.
 */
#include "xplatform/qsxp/QSStr.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "xplatform/qsxp/QSUtilMemPool.h"

namespace {

// Builds a std::string from the stored length, so embedded NULs take part in comparisons.
std::string bytes(const QSStr& s) { return std::string(s.c_str(), size_t(s.length())); }

TEST(QSStr, EmptyStringUsesSharedBufferWithoutCapacity) {
    QSStr s;
    EXPECT_EQ(0, s.length());
    EXPECT_EQ(0, s.capacity());
    EXPECT_STREQ("", s.c_str());
    // Appends of nothing, and of negative lengths, leave the string on the shared buffer without
    // allocating.
    EXPECT_EQ(QSStr::kNullCh, s.c_str());
    s.clear();
    s += "";
    s.add("x", 0);
    s.add("x", -5);
    EXPECT_EQ(QSStr::kNullCh, s.c_str());
    EXPECT_EQ(0, QSStr::kNullCh[0]);
}

TEST(QSStr, FromTextReservesHundredMore) {
    QSStr s("hello");
    EXPECT_EQ(5, s.length());
    // Text construction reserves its length plus 100: 5 + 100 = 105.
    EXPECT_EQ(105, s.capacity());
    EXPECT_STREQ("hello", s.c_str());
    QSStr copy(s);
    copy += "!";
    EXPECT_STREQ("hello", s.c_str());
    EXPECT_STREQ("hello!", copy.c_str());
}

TEST(QSStr, ReserveGrowsInSteps) {
    struct Case {
        int n, cap;
    } cases[] = {{0, 64},     {63, 64},     {64, 128},    {100, 128},   {1023, 1024},
                 {1024, 2048}, {4095, 4096}, {4096, 8192}, {5000, 8192}};
    // Capacity is the smallest power of two above n, at least 64, which leaves room for the NUL:
    // 63 gives 64 and 64 gives 128.
    for (const Case& c : cases) {
        QSStr s;
        s.reserve(c.n);
        EXPECT_EQ(c.cap, s.capacity()) << "reserve " << c.n;
        EXPECT_STREQ("", s.c_str());
    }
    QSStr s;
    s.reserve(100);
    s.reserve(50);  // below the capacity: nothing
    EXPECT_EQ(128, s.capacity());
}

TEST(QSStr, AppendGrowthAt63And64) {
    QSStr s;
    std::string ref(63, 'a');
    s += ref.c_str();
    // 63 characters and the NUL fill 64 bytes exactly, so one more character moves the string to
    // 128.
    EXPECT_EQ(64, s.capacity());
    s.add('b');
    EXPECT_EQ(128, s.capacity());
    EXPECT_EQ(ref + "b", bytes(s));
}

TEST(QSStr, AssignNullKeepsCapacity) {
    QSStr s("abc");
    int cap = s.capacity();
    // assign of null empties the string but keeps its buffer.
    s.assign(nullptr);
    EXPECT_EQ(0, s.length());
    EXPECT_EQ(cap, s.capacity());
    EXPECT_STREQ("", s.c_str());
    s = "longer text";
    EXPECT_STREQ("longer text", s.c_str());
    s += nullptr;
    EXPECT_STREQ("longer text", s.c_str());
}

TEST(QSStr, AddHoldsBytesAndSelfAppendSurvivesGrowth) {
    QSStr s;
    s.add("a\0b", 3);
    EXPECT_EQ(3, s.length());
    EXPECT_EQ(std::string("a\0b", 3), bytes(s));
    QSStr t;
    t += "0123456789";
    // Each add appends the string to itself from inside its own buffer, which moves on growth; 10
    // * 2^8 = 2560.
    for (int i = 0; i < 8; ++i) t.add(t.c_str(), t.length());  // doubles, moving the buffer
    EXPECT_EQ(2560, t.length());
    EXPECT_EQ(0, memcmp(t.c_str() + 2550, "0123456789", 10));
    // Assigning from the string's own tail also works.
    t.assign(t.c_str() + 2555);
    EXPECT_STREQ("56789", t.c_str());
}

TEST(QSStr, Replace) {
    struct Case {
        const char* start;
        int pos, len;
        const char* repl;
        int replLen;
        std::string want;
    } cases[] = {
        {"hello world", 6, 5, "there", 5, "hello there"},
        {"hello world", 0, 5, "bye", 3, "bye world"},
        {"hello", 2, 100, "X", 1, "heX"},              // length clipped at the end
        {"hello", 5, 0, "!", 1, "hello!"},
        {"abc", 6, 2, "xy", 2, std::string("abc\0\0\0xy", 8)},  // three NULs of padding
        {"abc", 1, 1, "", 0, "ac"},
        {"abc", 1, 1, "zz", -1, "abc"},                 // negative replLen: nothing
    };
    // Positions past the end are padded with NULs: "abc" at 6 gets NULs at 3, 4 and 5, then "xy";
    // a length running past the end is clipped.
    for (const Case& c : cases) {
        QSStr s(c.start);
        s.replace(c.pos, c.len, c.repl, c.replLen);
        EXPECT_EQ(c.want, bytes(s)) << c.start << " @" << c.pos;
        // The byte after the length is always NUL.
        EXPECT_EQ(0, s.c_str()[s.length()]);
    }
    QSStr self("abcdef");
    // The first character is replaced with "def" taken from the same buffer, giving "def" +
    // "bcdef".
    self.replace(0, 1, self.c_str() + 3, 3);  // replacement taken from the string itself
    EXPECT_STREQ("defbcdef", self.c_str());
}

TEST(QSStr, ReplaceWithWhiteCaseAndSubstr) {
    QSStr s("abcdef");
    // replaceWith clips the length at the end of the string and, unlike replace, does nothing when
    // the position lies past it.
    s.replaceWith(4, 10, '*');
    EXPECT_STREQ("abcd**", s.c_str());
    s.replaceWith(10, 2, '#');
    EXPECT_STREQ("abcd**", s.c_str());

    QSStr w(" \t mixed Case 1 \r\n");
    // removeWhite strips both ends and answers the count removed: three characters in front and
    // three behind make 6, and inner spaces stay.
    EXPECT_EQ(6, w.removeWhite());
    EXPECT_STREQ("mixed Case 1", w.c_str());
    EXPECT_EQ(0, w.removeWhite());
    w.toUpper();
    EXPECT_STREQ("MIXED CASE 1", w.c_str());
    w.toLower();
    EXPECT_STREQ("mixed case 1", w.c_str());
    QSStr blank("   ");
    EXPECT_EQ(3, blank.removeWhite());
    EXPECT_EQ(0, blank.length());

    QSStr out("old");
    // substr writes into the given string and answers its text; an out-of-range start gives "",
    // and the target may be the source itself.
    EXPECT_STREQ("case", w.substr(6, 4, out));
    EXPECT_STREQ("case 1", w.substr(6, 100, out));
    EXPECT_STREQ("", w.substr(12, 3, out));
    EXPECT_STREQ("", w.substr(40, 3, out));
    EXPECT_STREQ("mix", w.substr(0, 3, w));
}

TEST(QSStr, SprintfGrowsAndAppends) {
    QSStr s;
    s.sprintf("%d-%s", 42, "x");
    EXPECT_STREQ("42-x", s.c_str());
    s.sprintfAdd("/%05u", 7u);
    EXPECT_STREQ("42-x/00007", s.c_str());
    std::string big(5000, 'q');
    s.sprintfAdd("%s", big.c_str());
    // 10 + 5000 = 5010 bytes are above 4096, so the capacity steps to 8192.
    EXPECT_EQ(10 + 5000, s.length());
    EXPECT_EQ(8192, s.capacity());
    s.sprintf("%s", "short");
    EXPECT_STREQ("short", s.c_str());
}

// A format whose conversion fails (a wide character with no multibyte form in
// the C locale) makes vsnprintf answer -1 at any size.
TEST(QSStr, SprintfErrorEndsWithoutLooping) {
    const wchar_t bad[] = {wchar_t(0x10FFFF), 0};
    QSStr s("keep");
    s.sprintfAdd("%ls", bad);
    // On a failed conversion, sprintfAdd keeps the earlier text while sprintf leaves the string
    // empty.
    EXPECT_STREQ("keep", s.c_str());
    s.sprintf("%ls", bad);
    EXPECT_STREQ("", s.c_str());
    EXPECT_EQ(0, s.length());
}

TEST(QSStr, IndexRindexFind) {
    QSStr s("a,b;c,d");
    // index takes a start position; with a character set it answers the smallest position of any
    // member of the set.
    EXPECT_EQ(1, s.index(','));
    EXPECT_EQ(5, s.index(',', 2));
    EXPECT_EQ(-1, s.index('z'));
    EXPECT_EQ(1, s.index(";,", 0));  // smallest position over the set
    EXPECT_EQ(3, s.index(";", 0));
    EXPECT_EQ(-1, s.index("xy", 0));
    EXPECT_EQ(5, s.rindex(','));
    // rindex searches backward from before the given position, so from 4 it finds the comma at 1
    // and from 0 finds nothing.
    EXPECT_EQ(1, s.rindex(',', 4));
    EXPECT_EQ(-1, s.rindex(',', 0));
    EXPECT_EQ(2, s.find("b;c"));
    EXPECT_EQ(-1, s.find("b;c", 3));
    EXPECT_EQ(-1, s.find("a", 100));
    QSStr needle;
    needle.add("c,", 2);
    // QSStr needles are matched by length, so needles and haystacks that contain NULs work.
    EXPECT_EQ(4, s.find(needle));
    QSStr withNul;
    withNul.add("x\0y\0z", 5);
    QSStr nulNeedle;
    nulNeedle.add("y\0z", 3);
    EXPECT_EQ(2, withNul.find(nulNeedle));
}

TEST(QSStr, CmpOrdersByBytesThenLength) {
    QSStr s("abc");
    EXPECT_EQ(0, s.cmp("abc"));
    // cmp answers -1, 0 or 1, ordering by bytes first and then a shorter string first; with a
    // length, it compares only that many bytes.
    EXPECT_EQ(-1, s.cmp("abcd"));
    EXPECT_EQ(1, s.cmp("abb"));
    EXPECT_EQ(1, s.cmp("ab"));
    EXPECT_EQ(-1, s.cmp("abd", 3));
    EXPECT_EQ(0, s.cmp("abcdef", 3));
    QSStr hi("\xe9");
    // 0xE9 sorts above 'a' because bytes compare as unsigned.
    EXPECT_EQ(1, hi.cmp("a"));  // unsigned bytes
    EXPECT_TRUE(s == "abc");
    EXPECT_TRUE(s != "abcd");
}

TEST(QSStr, NumbersAndPrintable) {
    struct Case {
        const char* text;
        int base;
        long value;
        int end;
        bool digits;
    } cases[] = {
        {"1234", 10, 1234, -1, true}, {"12ab", 10, 12, 2, false}, {"ff", 16, 255, -1, true},
        {"", 10, 0, -1, false},       {"-7", 10, -7, -1, true},   {"x", 10, 0, 0, false},
    };
    // toNumber sets end to the index of the first character it could not parse, or -1 when it used
    // them all; "" gives -1, and allDigits accepts a leading sign.
    for (const Case& c : cases) {
        QSStr s(c.text);
        int end = 99;
        EXPECT_EQ(c.value, s.toNumber(c.base, &end)) << c.text;
        EXPECT_EQ(c.end, end) << c.text;
        EXPECT_EQ(c.digits, s.allDigits(c.base)) << c.text;
    }
    // allPrintable is true on empty text and accepts tab and newline, but not a bell.
    EXPECT_TRUE(QSStr().allPrintable());
    EXPECT_TRUE(QSStr("tab\there\n").allPrintable());
    EXPECT_FALSE(QSStr("bell\a").allPrintable());
}

TEST(QSStr, PoolStrings) {
    QSUtilMemPool pool;
    QSStr* s = QSStr::newFromPool(&pool, "pooled");
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(&pool, s->pool());
    // A pool string reserves 6 + 100 = 106 like a heap one.
    EXPECT_EQ(106, s->capacity());
    std::string big(3000, 'p');
    *s += big.c_str();
    EXPECT_EQ(3006, s->length());
    EXPECT_EQ(0, memcmp(s->c_str(), "pooledppp", 9));
    QSStr* part = QSStr::newFromPool(&pool, "abcdef", 3);
    EXPECT_STREQ("abc", part->c_str());
    QSStr* empty = QSStr::newFromPool(&pool);
    EXPECT_EQ(0, empty->capacity());
    // Deleting a pool string frees nothing; with a null pool, deleteFromPool frees both the object
    // and its buffer.
    QSStr::deleteFromPool(s);  // pool strings release nothing one by one

    QSStr* heap = QSStr::newFromPool(nullptr, "heap");
    ASSERT_NE(nullptr, heap);
    EXPECT_EQ(nullptr, heap->pool());
    *heap += "-grown";
    EXPECT_STREQ("heap-grown", heap->c_str());
    QSStr::deleteFromPool(heap);  // frees object and buffer (checked by ASan)
}

// A pool at its block limit cannot grow a string: the string stays as it was.
TEST(QSStr, PoolLimitLeavesStringUnchanged) {
    QSUtilMemPool pool;
    // With the pool at its block limit, growth is refused, so += and sprintf leave the empty
    // string as it was.
    while (pool.allocate(1 << 22)) {
    }
    QSStr s(&pool);
    s += "abc";
    EXPECT_EQ(0, s.length());
    EXPECT_STREQ("", s.c_str());
    s.sprintf("%d", 5);
    EXPECT_STREQ("", s.c_str());
}

TEST(QSStrFunctions, BoundedCopies) {
    char buf[8];
    memset(buf, 'x', sizeof(buf));
    // strlcpy answers the source length; a size of 1 writes only the NUL.
    EXPECT_EQ(11u, strlcpy(buf, "hello world", 1));
    EXPECT_EQ(0, buf[0]);
    EXPECT_EQ('x', buf[1]);
    EXPECT_EQ(11u, strlcpy(buf, "hello world", sizeof(buf)));
    EXPECT_STREQ("hello w", buf);
    EXPECT_EQ(3u, strlcpy(buf, "abc", sizeof(buf)));
    // strlcat answers the length it tried to make, 3 + 6 = 9, and truncates to the 7 characters
    // that fit.
    EXPECT_EQ(9u, strlcat(buf, "defghi", sizeof(buf)));
    EXPECT_STREQ("abcdefg", buf);
    EXPECT_EQ(9u, strlcat(buf, "zz", 8));  // full: nothing appended, the wanted length answered
    EXPECT_STREQ("abcdefg", buf);
    // With no NUL in the first 3 bytes, strlcat answers 3 + 2 = 5 and appends nothing.
    EXPECT_EQ(5u, strlcat(buf, "zz", 3));       // dst has no NUL within 3

    wchar_t w[4];
    // The wide forms count in wchar_t and behave the same way.
    EXPECT_EQ(5u, wcslcpy(w, L"abcde", 4));
    EXPECT_EQ(0, wcscmp(w, L"abc"));
    EXPECT_EQ(1u, wcslcpy(w, L"a", 4));
    EXPECT_EQ(3u, wcslcat(w, L"bc", 4));
    EXPECT_EQ(0, wcscmp(w, L"abc"));
    EXPECT_EQ(4u, wcslcat(w, L"d", 4));
    EXPECT_EQ(0, wcscmp(w, L"abc"));
}

TEST(QSStrFunctions, CheckedMemoryCopies) {
    unsigned char dst[4] = {1, 2, 3, 4};
    const unsigned char src[6] = {9, 9, 9, 9, 9, 9};
    // memcpy_sl takes the destination size before the source. A zero count copies nothing and
    // answers 0, a null pointer answers 22, and a count above the size answers 34; the last two
    // zero the destination when it is not null.
    EXPECT_EQ(0, memcpy_sl(dst, 4, src, 0));
    EXPECT_EQ(1, dst[0]);
    EXPECT_EQ(22, memcpy_sl(nullptr, 4, src, 2));
    EXPECT_EQ(34, memcpy_sl(dst, 4, src, 6));
    EXPECT_EQ(0, dst[0] | dst[1] | dst[2] | dst[3]);
    memset(dst, 7, 4);
    EXPECT_EQ(22, memcpy_sl(dst, 4, nullptr, 2));
    EXPECT_EQ(0, dst[0] | dst[3]);
    EXPECT_EQ(0, memcpy_sl(dst, 4, src, 4));
    EXPECT_EQ(9, dst[3]);

    unsigned char m[6] = {1, 2, 3, 4, 5, 6};
    // memmove_sl answers the same codes but leaves the destination as it was; overlapping moves
    // work, shifting 2, 3, 4 and 5 to the front.
    EXPECT_EQ(34, memmove_sl(m, 2, m + 1, 4));
    EXPECT_EQ(1, m[0]);  // no zero fill
    EXPECT_EQ(22, memmove_sl(nullptr, 2, m, 1));
    EXPECT_EQ(0, memmove_sl(m, 6, m + 1, 4));
    EXPECT_EQ(2, m[0]);
    EXPECT_EQ(5, m[3]);
}

}  // namespace
