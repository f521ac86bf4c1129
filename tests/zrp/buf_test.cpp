// The channel library's byte buffer.
#include <gtest/gtest.h>

#include "xplatform/zrp/Buf.h"

namespace {

TEST(Buf, GrowsByDoublingFromItsFirstCapacity) {
    Buf b;
    ASSERT_TRUE(bufInit(&b, 4));
    const uint8_t three[3] = {1, 2, 3};
    ASSERT_TRUE(bufAdd(&b, 3, three));
    // Three bytes fit the first capacity of 4. Adding 5 needs 8, one doubling. Adding 20 needs 28,
    // so 8 doubles to 16 and then to 32.
    EXPECT_EQ(4, b.max);
    uint8_t five[5] = {4, 5, 6, 7, 8};
    ASSERT_TRUE(bufAdd(&b, 5, five));
    EXPECT_EQ(8, b.max);
    uint8_t twenty[20] = {};
    ASSERT_TRUE(bufAdd(&b, 20, twenty));
    EXPECT_EQ(32, b.max);
    // Data available is the 28 unread bytes, and space is the 4 bytes left before max.
    EXPECT_EQ(28, bufDataAvailable(&b));
    EXPECT_EQ(4, bufSpaceAvailable(&b));
    EXPECT_EQ(0, memcmp(bufData(&b), three, 3));
    EXPECT_EQ(0, memcmp(bufData(&b) + 3, five, 5));
    bufFree(&b);
    EXPECT_EQ(nullptr, b.data);
}

TEST(Buf, IntegersAreLittleEndian) {
    Buf b;
    ASSERT_TRUE(bufInit(&b, 2));
    // Each add writes the low byte first: 0x1234 becomes 34 12, and -2 becomes fe ff ff ff.
    ASSERT_TRUE(bufAddUShort(&b, 0x1234));
    EXPECT_EQ(0x34, b.data[0]);
    EXPECT_EQ(0x12, b.data[1]);
    ASSERT_TRUE(bufAddUInt(&b, 0xa1b2c3d4u));
    ASSERT_TRUE(bufAddInt(&b, -2));
    ASSERT_TRUE(bufAddUChar(&b, 0x7f));
    const uint8_t want[] = {0x34, 0x12, 0xd4, 0xc3, 0xb2, 0xa1, 0xfe, 0xff, 0xff, 0xff, 0x7f};
    ASSERT_EQ(int(sizeof(want)), bufDataAvailable(&b));
    EXPECT_EQ(0, memcmp(b.data, want, sizeof(want)));
    // Each get reads at the cursor and advances it, so after all eleven bytes are read nothing is
    // left.
    EXPECT_EQ(0x1234, bufGetUShort(&b));
    EXPECT_EQ(int32_t(0xa1b2c3d4u), bufGetInt(&b));
    EXPECT_EQ(-2, bufGetInt(&b));
    EXPECT_EQ(0x7f, bufGetUChar(&b));
    EXPECT_EQ(0, bufDataAvailable(&b));
    // Put writes at an absolute offset, here overwriting bytes that were already read.
    bufPutUShort(&b, 0xbeef, 0);
    bufPutUChar(&b, 0x01, 2);
    EXPECT_EQ(0xef, b.data[0]);
    EXPECT_EQ(0xbe, b.data[1]);
    EXPECT_EQ(0x01, b.data[2]);
    bufFree(&b);
}

TEST(Buf, ConsumingEverythingResetsAndMarksRewind) {
    Buf b;
    ASSERT_TRUE(bufInit(&b, 16));
    const uint8_t d[6] = {10, 11, 12, 13, 14, 15};
    ASSERT_TRUE(bufAdd(&b, 6, d));
    // Skips byte 10 and marks offset 1. Rewinding returns the cursor there, so 11 and 12 read
    // again.
    bufUseData(&b, 1);
    bufSetMark(&b);
    EXPECT_EQ(11, bufGetUChar(&b));
    EXPECT_EQ(12, bufGetUChar(&b));
    bufRewindToMark(&b);
    EXPECT_EQ(11, bufGetUChar(&b));
    EXPECT_EQ(12, bufGetUChar(&b));
    EXPECT_EQ(3, bufDataAvailable(&b));
    // Taking the last three bytes empties the buffer, which resets n, cursor and mark to 0 and
    // frees all 16 bytes for writing.
    bufUseData(&b, 3);
    EXPECT_EQ(0, b.n);
    EXPECT_EQ(0, b.cursor);
    EXPECT_EQ(0, b.mark);
    EXPECT_EQ(16, bufSpaceAvailable(&b));
    bufFree(&b);
}

TEST(Buf, CompactMovesTheUnreadBytesToTheStart) {
    Buf b;
    ASSERT_TRUE(bufInit(&b, 8));
    const uint8_t d[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(bufAdd(&b, 8, d));
    // With five of eight bytes read, compact copies 6, 7 and 8 to the front, leaving n at 3,
    // cursor at 0 and 5 bytes of space.
    bufUseData(&b, 5);
    bufCompact(&b);
    EXPECT_EQ(3, b.n);
    EXPECT_EQ(0, b.cursor);
    EXPECT_EQ(6, b.data[0]);
    EXPECT_EQ(8, b.data[2]);
    EXPECT_EQ(5, bufSpaceAvailable(&b));
    bufClear(&b);
    EXPECT_EQ(0, bufDataAvailable(&b));
    bufFree(&b);
}

TEST(Buf, CallersArrayIsNeverGrownOrFreed) {
    uint8_t mine[4];
    Buf b;
    // Wraps the caller's four bytes without allocating. Once full, adds fail instead of growing,
    // and bufFree leaves the array and its contents alone.
    bufInitFromArray(&b, 4, mine);
    const uint8_t d[4] = {1, 2, 3, 4};
    ASSERT_TRUE(bufAdd(&b, 4, d));
    EXPECT_FALSE(bufAddUChar(&b, 5));
    EXPECT_EQ(4, b.n);  // unchanged
    EXPECT_EQ(mine, b.data);
    uint8_t* space = bufSpace(&b);
    EXPECT_EQ(mine + 4, space);
    bufFree(&b);
    EXPECT_EQ(1, mine[0]);
}

TEST(Buf, WritingIntoTheSpaceDirectly) {
    Buf b;
    ASSERT_TRUE(bufInit(&b, 8));
    // Reserving 20 bytes from a capacity of 8 doubles twice, to 32.
    ASSERT_TRUE(_bufReserve(&b, 20));
    EXPECT_EQ(32, b.max);
    memset(bufSpace(&b), 0xab, 5);
    // bufAdded commits the bytes written through bufSpace, and the current offset then reports 5.
    bufAdded(&b, 5);
    EXPECT_EQ(5, bufGetCurrentOffset(&b));
    EXPECT_EQ(0xab, bufGetUChar(&b));
    // A negative length and a reserve of 0x7fffffff both fail, and the failed reserve leaves max
    // at 32.
    EXPECT_FALSE(bufAdd(&b, -1, nullptr));
    EXPECT_FALSE(_bufReserve(&b, 0x7fffffff));
    EXPECT_EQ(32, b.max);
    bufFree(&b);
}

}  // namespace
