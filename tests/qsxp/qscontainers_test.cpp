/*
 * Tests the pool allocator and the list and hash containers built on it. QSUtilMemPool hands out
 * slices rounded to 8 bytes, first from storage inside the 2000-byte object and then from at most
 * twelve heap blocks. The blocks double from 8192 bytes, or from the size of a larger first
 * request, up to 16 MiB, and null is the answer past that limit. QSList and QSHash take nodes from
 * such a pool or from the heap, and they pass values to a free callback on removal, reset and
 * destruction. g_freed counts those calls per value, and the Callbacks fixture clears it before
 * each test.
 */
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "xplatform/qsxp/QSHash.h"
#include "xplatform/qsxp/QSList.h"
#include "xplatform/qsxp/QSUtilMemPool.h"

namespace {

// Reports whether an address lies within the pool object's own bytes, which is how the tests tell
// inline storage from heap blocks.
bool insideObject(const void* p, const QSUtilMemPool& pool) {
    const char* b = reinterpret_cast<const char*>(&pool);
    const char* q = static_cast<const char*>(p);
    return q >= b && q < b + sizeof(pool);
}

// Counts what free callbacks receive, per value.
std::map<void*, int> g_freed;
void countFree(void* v) { ++g_freed[v]; }

class Callbacks : public ::testing::Test {
protected:
    void SetUp() override { g_freed.clear(); }
};

TEST(QSUtilMemPool, FirstAllocationsComeFromTheObject) {
    QSUtilMemPool pool;
    EXPECT_EQ(2000u, sizeof(pool));
    char* a = static_cast<char*>(pool.allocate(10));
    char* b = static_cast<char*>(pool.allocate(1));
    EXPECT_TRUE(insideObject(a, pool));
    // 10 bytes round up to 16, so the second slice starts 16 bytes later.
    EXPECT_EQ(16, b - a);  // advanced by 10 rounded to 8
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(a) % 8);
    // Even a zero-byte request gets an address inside the object.
    EXPECT_TRUE(insideObject(pool.allocate(0), pool));
}

TEST(QSUtilMemPool, HeapBlockSizes) {
    {
        QSUtilMemPool pool;
        int before = pool.currentFreeCapacity();
        // 2000 bytes no longer fit the inline space, so the first heap block of 8192 opens; the
        // reported free capacity is 8192 * 2048 less what that block has used.
        char* big = static_cast<char*>(pool.allocate(2000));  // does not fit the object: 8192 block
        EXPECT_FALSE(insideObject(big, pool));
        EXPECT_EQ(8192 * 2048 - 2000, pool.currentFreeCapacity());
        EXPECT_GT(before, pool.currentFreeCapacity());
        memset(big, 1, 2000);
        // 8192 - 2000 = 6192, so this request fills the block exactly and follows the first one
        // directly.
        char* next = static_cast<char*>(pool.allocate(6192));  // exactly the rest of that block
        EXPECT_EQ(big + 2000, next);
        char* third = static_cast<char*>(pool.allocate(8));  // opens the second block (16384)
        EXPECT_NE(next + 6192, third);
        EXPECT_EQ(8192 * 2048 - 8, pool.currentFreeCapacity());
    }
    {
        QSUtilMemPool pool;
        // A first heap request over 8192 opens a block of its own rounded size: 10001 rounds up to
        // 10008, leaving that block with no room.
        char* big = static_cast<char*>(pool.allocate(10001));  // first heap block: 10008 bytes
        memset(big, 2, 10001);
        EXPECT_EQ(8192 * 2048 - 10008, pool.currentFreeCapacity());
        char* next = static_cast<char*>(pool.allocate(1));
        EXPECT_NE(big + 10008, next);  // that block was exactly full
    }
}

// Twelve heap blocks are the limit; a thirteenth is refused with null and the
// pool stays usable for what still fits.
TEST(QSUtilMemPool, BlockLimitAnswersNull) {
    QSUtilMemPool pool;
    int count = 0;
    size_t total = 0;
    char* last = nullptr;
    // Loops until allocate answers null; the count guard stops the test should the limit never
    // come.
    while (char* p = static_cast<char*>(pool.allocate(4096))) {
        p[0] = p[4095] = 1;
        total += 4096;
        last = p;
        ASSERT_LT(++count, 100000);
    }
    // Twelve doubling blocks from 8192 hold 8192 * 4095 bytes.
    EXPECT_EQ(size_t(8192) * 4095, total);
    EXPECT_NE(nullptr, last);
    EXPECT_EQ(nullptr, pool.allocate(4096));
    // Once the limit is reached, reallocate and strdup fail the same way as allocate.
    EXPECT_EQ(nullptr, pool.reallocate(last, 8192, 4096));
    EXPECT_EQ(nullptr, pool.strdup("x"));
}

TEST(QSUtilMemPool, LargeRequestsStayBounded) {
    QSUtilMemPool pool;
    const int kMiB = 1 << 20;
    EXPECT_EQ(nullptr, pool.allocate(16 * kMiB + 1));  // above the largest block
    EXPECT_EQ(nullptr, pool.allocate(0x7fffffff));
    // A large first request opens a block of its own size; doubling stops at 16 MiB.
    size_t total = 0;
    while (pool.allocate(kMiB)) total += size_t(kMiB);
    // A 1 MiB first request opens a 1 MiB block, doubling gives 2, 4, 8 and 16 MiB, and the other
    // eight blocks stay at 16 MiB, so 143 one-MiB requests fit in all twelve blocks.
    EXPECT_EQ(size_t(1 + 2 + 4 + 8 + 16 * 8) * kMiB, total);
}

TEST(QSUtilMemPoolDeath, NegativeSizeAsserts) {
    QSUtilMemPool pool;
    // The death test matches the text of the assertion that rejects negative sizes.
    EXPECT_DEATH(pool.allocate(-1), "bytes >= 0");
}

TEST(QSUtilMemPool, ReallocateStrdupAndCat) {
    QSUtilMemPool pool;
    // With a length, strdup copies only that many characters and still terminates the copy.
    char* s = pool.strdup("hello world", 5);
    EXPECT_STREQ("hello", s);
    EXPECT_STREQ("whole", pool.strdup("whole"));
    EXPECT_EQ(nullptr, pool.strdup(nullptr));
    // reallocate takes the new size and then the old size, and it copies the smaller of the two; a
    // negative new size answers null.
    char* r = static_cast<char*>(pool.reallocate(s, 32, 6));
    EXPECT_STREQ("hello", r);
    EXPECT_STREQ("hello", s);  // old memory stays in the pool
    char* shrunk = static_cast<char*>(pool.reallocate(r, 3, 6));  // copies only what fits
    EXPECT_EQ(0, memcmp(shrunk, "hel", 3));
    EXPECT_EQ(nullptr, pool.reallocate(r, -1, 3));

    char* d = nullptr;
    // strAllocCat appends to the string at *d, starting from null; an empty, null or
    // self-referring source leaves the text "abcd" unchanged here.
    EXPECT_STREQ("ab", pool.strAllocCat(&d, "ab"));
    EXPECT_STREQ("abcd", pool.strAllocCat(&d, "cd"));
    EXPECT_STREQ("abcd", pool.strAllocCat(&d, ""));
    EXPECT_STREQ("abcd", pool.strAllocCat(&d, nullptr));
    EXPECT_STREQ("abcd", pool.strAllocCat(&d, d));
    EXPECT_STREQ("abcd", d);
}

// insertAt accepts any position from 0 to the current count, the count itself meaning the tail,
// and refuses anything past it or negative.
TEST_F(Callbacks, ListOrderAndRemoval) {
    int v[5] = {0, 1, 2, 3, 4};
    QSList list;
    list.setFreeCallback(countFree);
    list.insertTail(&v[1]);
    list.insertHead(&v[0]);
    list.insertTail(&v[3]);
    EXPECT_TRUE(list.insertAt(2, &v[2]));
    EXPECT_TRUE(list.insertAt(4, &v[4]));
    EXPECT_FALSE(list.insertAt(6, &v[4]));
    EXPECT_FALSE(list.insertAt(-1, &v[4]));
    ASSERT_EQ(5, list.count());
    int i = 0;
    for (QSListItem* it = list.getHead(); it; it = list.getNext(it)) EXPECT_EQ(&v[i++], list.getValue(it));
    i = 4;
    for (QSListItem* it = list.getTail(); it; it = list.getPrev(it)) EXPECT_EQ(&v[i--], list.getValue(it));

    QSListItem* mid = list.getNext(list.getNext(list.getHead()));
    list.remove(mid);
    EXPECT_EQ(1, g_freed[&v[2]]);
    EXPECT_EQ(4, list.count());
    // A removed node goes back to the list's free nodes and is handed out again by the next
    // insert.
    QSListItem* reused = list.insertTail(&v[2]);  // the freed node comes back
    EXPECT_EQ(mid, reused);
    list.reset();
    EXPECT_EQ(0, list.count());
    EXPECT_EQ(nullptr, list.getHead());
    EXPECT_EQ(nullptr, list.getTail());
    // reset passes each remaining value to the callback once; v[2] reaches 2 because it was
    // removed and then inserted again.
    for (int k = 0; k < 5; ++k) EXPECT_EQ(k == 2 ? 2 : 1, g_freed[&v[k]]) << k;
}

// A callback set after an insert still covers that value at destruction; with no callback,
// destruction passes nothing on.
TEST_F(Callbacks, ListDestructionFreesOnlyWithCallback) {
    int a = 1, b = 2;
    {
        QSUtilMemPool pool;
        QSList list(&pool);
        list.insertTail(&a);
        list.setFreeCallback(countFree);
        list.insertTail(&b);
    }
    EXPECT_EQ(1, g_freed[&a]);
    EXPECT_EQ(1, g_freed[&b]);
    g_freed.clear();
    {
        QSList list;
        list.insertTail(&a);
    }
    EXPECT_TRUE(g_freed.empty());
}

// djb2: the hash starts at 5381 and, for each byte, multiplies by 33 and adds the byte read as a
// signed char, wrapping in 32 bits.
TEST(QSHashString, Djb2OverSignedBytes) {
    EXPECT_EQ(5381, QSHashString(""));
    EXPECT_EQ(int32_t(5381u * 33 + 'a'), QSHashString("a"));
    // 0xE9 counts as -23, not 233.
    EXPECT_EQ(int32_t(5381u * 33 - 23), QSHashString("\xe9"));
    EXPECT_NE(int32_t(5381u * 33 + 233), QSHashString("\xe9"));
    uint32_t h = 5381;
    for (const char* p = "\xff\x80z"; *p; ++p) h = h * 33 + uint32_t(int32_t(static_cast<signed char>(*p)));
    EXPECT_EQ(int32_t(h), QSHashString("\xff\x80z"));
    // Long texts wrap in 32 bits.
    std::string longText(100, 'z');
    h = 5381;
    // 'z' is ASCII, so signed and unsigned readings agree here.
    for (char c : longText) h = h * 33 + uint32_t(c);
    EXPECT_EQ(int32_t(h), QSHashString(longText.c_str()));
}

// With 16 buckets, the table grows fourfold when the count would pass 12; with 64 buckets, when it
// would pass 60.
TEST(QSHash, GrowsAtThirteenthAndSixtyFirstInsert) {
    QSHash hash;
    int vals[300];
    for (int i = 0; i < 12; ++i) hash.insert(i, &vals[i]);
    EXPECT_EQ(16, hash.buckets());
    hash.insert(12, &vals[12]);
    EXPECT_EQ(64, hash.buckets());
    for (int i = 13; i < 60; ++i) hash.insert(i, &vals[i]);
    EXPECT_EQ(64, hash.buckets());
    hash.insert(60, &vals[60]);
    EXPECT_EQ(256, hash.buckets());
    // Multiplying by 7919 spreads the keys beyond the small dense range.
    for (int i = 61; i < 300; ++i) hash.insert(i * 7919, &vals[i]);
    for (int i = 0; i < 61; ++i) EXPECT_EQ(&vals[i], hash.get(i));
    for (int i = 61; i < 300; ++i) EXPECT_EQ(&vals[i], hash.get(i * 7919));
    EXPECT_EQ(300, hash.count());
}

// A second insert of a key does not replace the first: the newest entry answers get, and remove
// takes off only that one, showing the older value again, even after rehashing.
TEST(QSHash, NewestEntryWinsAcrossRehash) {
    QSHash hash;
    int a = 1, b = 2;
    hash.insert(5, &a);
    hash.insert(5, &b);
    hash.insert("k", &a);
    hash.insert("k", &b);
    for (int i = 100; i < 400; ++i) hash.insert(i, nullptr);  // several rehashes
    EXPECT_EQ(&b, hash.get(5));
    EXPECT_EQ(&b, hash.get("k"));
    hash.remove(5);
    hash.remove("k");
    EXPECT_EQ(&a, hash.get(5));
    EXPECT_EQ(&a, hash.get("k"));
}

// Integer and string keys are kept apart, so 0x41 and "A" do not collide; updateValue answers the
// value it replaced, and getIntKey answers -1 for a null item.
TEST(QSHash, StringAndIntegerKeysDoNotMix) {
    QSHash hash;
    int a = 1, b = 2, c = 3;
    hash.insert(0x41, &a);
    hash.insert("A", &b);
    hash.insert(-5, &c);
    EXPECT_EQ(&a, hash.get(0x41));
    EXPECT_EQ(&b, hash.get("A"));
    EXPECT_EQ(&c, hash.get(-5));
    EXPECT_EQ(nullptr, hash.get("B"));
    EXPECT_EQ(nullptr, hash.get(7));
    EXPECT_EQ(nullptr, hash.get(static_cast<const char*>(nullptr)));
    QSHashItem* item = hash.getItem("A");
    EXPECT_TRUE(QSHash::isKeyChar(item));
    EXPECT_STREQ("A", QSHash::getCharKey(item));
    EXPECT_EQ(&b, QSHash::updateValue(item, &c));
    EXPECT_EQ(&c, hash.get("A"));
    EXPECT_EQ(-1, QSHash::getIntKey(nullptr));
    EXPECT_EQ(0x41, QSHash::getIntKey(hash.getItem(0x41)));
    char key[] = "temp";
    hash.insert(key, &a);
    key[0] = 'x';  // the table keeps its own copy
    EXPECT_EQ(&a, hash.get("temp"));
}

// insertUniq answers null on a new key. On an existing key with no callback it replaces the value
// and answers the old one; with a callback it frees the old value instead, unless the new value is
// the same pointer.
TEST_F(Callbacks, InsertUniqHandsBackOrFrees) {
    int a = 1, b = 2, c = 3;
    QSHash hash;
    EXPECT_EQ(nullptr, hash.insertUniq(7, &a));
    EXPECT_EQ(&a, hash.insertUniq(7, &b));  // no callback: the caller gets the old value
    EXPECT_EQ(1, hash.count());
    hash.setFreeCallback(countFree);
    EXPECT_EQ(nullptr, hash.insertUniq(7, &c));
    EXPECT_EQ(1, g_freed[&b]);
    EXPECT_EQ(nullptr, hash.insertUniq(7, &c));  // the same value again is kept, not freed
    EXPECT_EQ(0, g_freed[&c]);
    EXPECT_EQ(&c, hash.get(7));
    EXPECT_EQ(nullptr, hash.insertUniq("s", &a));
    EXPECT_EQ(nullptr, hash.insertUniq("s", &b));
    EXPECT_EQ(1, g_freed[&a]);
    EXPECT_EQ(2, hash.count());
}

// Removing an absent key does nothing; reset frees every value once, and the destructor frees what
// was inserted after the reset.
TEST_F(Callbacks, HashRemoveResetAndDestroyFreeEachValueOnce) {
    std::vector<int> vals(40);
    {
        QSHash hash;
        hash.setFreeCallback(countFree);
        for (int i = 0; i < 20; ++i) hash.insert(i, &vals[i]);
        for (int i = 20; i < 40; ++i) hash.insert(("key" + std::to_string(i)).c_str(), &vals[i]);
        hash.remove(3);
        hash.remove("key25");
        hash.remove("absent");
        EXPECT_EQ(1, g_freed[&vals[3]]);
        EXPECT_EQ(1, g_freed[&vals[25]]);
        EXPECT_EQ(38, hash.count());
        hash.reset();
        EXPECT_EQ(0, hash.count());
        EXPECT_EQ(nullptr, hash.getFirst());
        for (int i = 0; i < 40; ++i) EXPECT_EQ(1, g_freed[&vals[i]]) << i;
        hash.insert("again", &vals[0]);
    }
    EXPECT_EQ(2, g_freed[&vals[0]]);  // the destructor hands over what is left
}

TEST(QSHash, IterationVisitsEveryItemOnce) {
    // Runs once with heap nodes and once with a heap-allocated pool, which is deleted only after
    // the hash's scope has ended.
    for (QSUtilMemPool* pool : {static_cast<QSUtilMemPool*>(nullptr), new QSUtilMemPool}) {
        {
            QSHash hash(pool);
            std::vector<int> vals(100);
            for (int i = 0; i < 100; ++i) hash.insert(i * 31, &vals[i]);
            std::map<void*, int> seen;
            for (QSHashItem* it = hash.getFirst(); it; it = hash.getNext(it)) ++seen[QSHash::getValue(it)];
            EXPECT_EQ(100u, seen.size());
            for (auto& kv : seen) EXPECT_EQ(1, kv.second);
            void* out[150];
            // getValues writes at most the given count and answers how many it wrote, in the same
            // order as getFirst and getNext.
            EXPECT_EQ(100, hash.getValues(150, out));
            EXPECT_EQ(10, hash.getValues(10, out));
            EXPECT_EQ(QSHash::getValue(hash.getFirst()), out[0]);
            // Pool mode recycles removed items.
            hash.remove(0);
            hash.insert(0, &vals[0]);
            EXPECT_EQ(&vals[0], hash.get(0));
        }
        delete pool;
    }
}

// A hash or list whose pool is exhausted refuses new entries instead of crashing.
TEST(Containers, ExhaustedPoolRefusesEntries) {
    QSUtilMemPool pool;
    QSHash hash(&pool);
    QSList list(&pool);
    // Large requests use up the block limit, then 8-byte requests drain what remains in the last
    // block, leaving no room for nodes.
    while (pool.allocate(1 << 22)) {
    }
    while (pool.allocate(8)) {
    }
    int v = 0;
    EXPECT_EQ(nullptr, list.insertTail(&v));
    EXPECT_FALSE(list.insertAt(0, &v));
    EXPECT_EQ(0, list.count());
    hash.insert(1, &v);
    hash.insert("k", &v);
    // An insert that gets no node is dropped without error.
    EXPECT_EQ(0, hash.count());
    EXPECT_EQ(nullptr, hash.get(1));
}

}  // namespace
