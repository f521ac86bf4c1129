/*
 * Unit tests for TLVBuffer and TLVMessage. TLVBuffer is a byte buffer with three states. It can
 * own its bytes, share them with its copies until one of them changes, or view caller memory that
 * is copied on the first change. TLVMessage builds and parses a wire format of groups, each a
 * 2-byte type and a 4-byte big-endian length, holding attributes with the same header shape.
 * Expected bytes come from put16 and put32, so they never depend on the code being tested. The
 * tests cover growth steps, validity checks on hostile lengths, readers, copy behaviour, and group
 * compare, copy and replace.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "xplatform/qsxp/TLVBuffer.h"
#include "xplatform/qsxp/TLVMessage.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// Both overloads take a snapshot, so later changes to the buffer cannot alter a value already
// compared; the char* overload drops the terminating NUL, matching the explicit lengths passed to
// append.
Bytes bytesOf(const TLVBuffer& b) { return Bytes(b.data(), b.data() + b.size()); }
Bytes bytesOf(const char* s) { return Bytes(s, s + strlen(s)); }

// Writers for hand-made wire bytes, kept apart from the code under test.
void put16(Bytes& b, unsigned v) {
    // Most significant byte first; for example 0x0102 becomes 0x01, 0x02, and the uint8_t casts
    // keep only the low 8 bits of each shift.
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void put32(Bytes& b, uint32_t v) {
    // Shifts of 24, 16, 8 and 0 write the value big-endian, so 8 becomes 00 00 00 08.
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

// The pointer-and-size constructor makes a view (see EmptyAndView), so the check reads the
// vector's bytes in place.
bool valid(const Bytes& b) { return TLVMessage::isValidMessage(TLVBuffer(b.data(), b.size())); }

// A default buffer holds nothing, and a view points straight at caller memory with capacity 0; a
// zero-length view is not a view at all.
TEST(TLVBuffer, EmptyAndView) {
    TLVBuffer e;
    EXPECT_EQ(0u, e.size());
    EXPECT_EQ(0u, e.capacity());
    EXPECT_FALSE(e.isView());
    const char text[] = "abc";
    TLVBuffer v(text, 3);
    EXPECT_TRUE(v.isView());
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(text), v.data());
    EXPECT_EQ(3u, v.size());
    EXPECT_EQ(0u, v.capacity());
    TLVBuffer z(text, 0);
    EXPECT_FALSE(z.isView());
    EXPECT_EQ(0u, z.size());
}

// Copies share one block until either side writes; append, mutableData and prepend must each
// detach first, or the other holder would see the change.
TEST(TLVBuffer, CopiesShareUntilChanged) {
    TLVBuffer a;
    a.append("hello", 5);
    TLVBuffer b(a);
    EXPECT_EQ(a.data(), b.data());  // shared, not copied
    b.append(" world", 6);
    EXPECT_EQ(bytesOf("hello"), bytesOf(a));
    EXPECT_EQ(bytesOf("hello world"), bytesOf(b));
    TLVBuffer c;
    c = a;
    c.mutableData()[0] = 'j';
    EXPECT_EQ(bytesOf("hello"), bytesOf(a));
    EXPECT_EQ(bytesOf("jello"), bytesOf(c));
    // The buffer must keep its contents when it is assigned to itself.
    c = c;  // self assignment
    EXPECT_EQ(bytesOf("jello"), bytesOf(c));
    TLVBuffer d(a);
    d.prepend(">", 1);
    EXPECT_EQ(bytesOf("hello"), bytesOf(a));
    EXPECT_EQ(bytesOf(">hello"), bytesOf(d));
}

// A write to a view copies the viewed bytes into owned storage and leaves the foreign array alone;
// the copy w stays a view, so it follows the later 'V'.
TEST(TLVBuffer, ChangingAViewCopiesTheViewedBytes) {
    char foreign[] = "view";
    TLVBuffer v(foreign, 4);
    TLVBuffer w(v);
    v.append("!", 1);
    EXPECT_FALSE(v.isView());
    EXPECT_EQ(bytesOf("view!"), bytesOf(v));
    EXPECT_STREQ("view", foreign);
    EXPECT_TRUE(w.isView());
    foreign[0] = 'V';
    EXPECT_EQ(bytesOf("view!"), bytesOf(v));
    EXPECT_EQ(bytesOf("View"), bytesOf(w));
}

// Reported capacity excludes a 16-byte header: 1008 bytes fill a 1024-byte block exactly, 1009
// need 1025 and get 2048, and reserve(5000) needs 5016 and gets 5120.
TEST(TLVBuffer, AllocationSteps) {
    TLVBuffer b;
    // The fill is 1009 bytes, so the final comparison covers both the 1008-byte append and the
    // 1-byte append that crossed the block boundary.
    Bytes fill(1009, 0x5A);
    b.append(fill.data(), 1008);
    EXPECT_EQ(1008u, b.capacity());  // 1024 minus the 16-byte header
    b.append(fill.data(), 1);
    EXPECT_EQ(2048u - 16, b.capacity());
    EXPECT_EQ(fill, bytesOf(b));
    TLVBuffer r;
    r.reserve(5000);
    EXPECT_EQ(5120u - 16, r.capacity());
    EXPECT_EQ(0u, r.size());
}

TEST(TLVBuffer, PrependTrimResizeSwap) {
    struct Op {
        const char* name;
        void (*run)(TLVBuffer&);
        const char* want;
    } ops[] = {
        {"prepend", [](TLVBuffer& b) { b.prepend("12", 2); }, "12abcdef"},
        {"ltrim", [](TLVBuffer& b) { b.ltrim(2); }, "cdef"},
        {"trim", [](TLVBuffer& b) { b.trim(2); }, "abcd"},
        {"ltrim all", [](TLVBuffer& b) { b.ltrim(6); }, ""},
        {"trim all", [](TLVBuffer& b) { b.trim(6); }, ""},
        {"resize down", [](TLVBuffer& b) { b.resize(3); }, "abc"},
        {"resize 0", [](TLVBuffer& b) { b.resize(0); }, ""},
        {"append self", [](TLVBuffer& b) { b.append(b); }, "abcdefabcdef"},
        {"prepend self part", [](TLVBuffer& b) { b.prepend(b.data() + 4, 2); }, "efabcdef"},
        {"append buffer", [](TLVBuffer& b) {
             TLVBuffer o;
             o.append("XY", 2);
             b.append(o);
         }, "abcdefXY"},
    };
    // Each operation on an owned buffer, a shared one and a view: same result,
    // and the other holders unchanged.
    for (const Op& op : ops) {
        // Mode 0 is an unshared owned buffer, mode 1 shares its block with other, and mode 2 views
        // src; the self-referencing operations read from b while b may reallocate or detach.
        for (int mode = 0; mode < 3; ++mode) {
            const char src[] = "abcdef";
            TLVBuffer b;
            TLVBuffer other;
            if (mode == 2) {
                // Assigning the temporary view makes b view the stack array src.
                b = TLVBuffer(src, 6);
            } else {
                b.append(src, 6);
                // Here other shares b's block, so the operation must detach b before writing.
                if (mode == 1) other = b;
            }
            op.run(b);
            EXPECT_EQ(bytesOf(op.want), bytesOf(b)) << op.name << " mode " << mode;
            if (mode == 1) {
                EXPECT_EQ(bytesOf("abcdef"), bytesOf(other)) << op.name;
            }
            // Even in view mode the source array stays unchanged, because a view is copied before
            // it is changed.
            EXPECT_STREQ("abcdef", src);
        }
    }
    TLVBuffer room;
    room.append("x", 1);
    room.prepend(nullptr, 3);  // null bytes only make room
    // Three bytes are opened before 'x', giving size 4 with 'x' at index 3; the contents of the
    // new bytes are not checked.
    EXPECT_EQ(4u, room.size());
    EXPECT_EQ('x', room.data()[3]);
    TLVBuffer grow;
    grow.append("ab", 2);
    // Growing to 1500 goes beyond the first block's 1008 bytes and must keep the existing prefix;
    // the added bytes are not checked.
    grow.resize(1500);
    EXPECT_EQ(1500u, grow.size());
    EXPECT_EQ('a', grow.data()[0]);
    TLVBuffer s1, s2;
    s1.append("one", 3);
    s2.append("two!", 4);
    s1.swap(s2);
    EXPECT_EQ(bytesOf("two!"), bytesOf(s1));
    EXPECT_EQ(bytesOf("one"), bytesOf(s2));
}

TEST(TLVBufferDeath, TrimBeyondSizeAsserts) {
    TLVBuffer b;
    b.append("abc", 3);
    // EXPECT_DEATH matches the message of the failed assertion, which names the condition n <= sz,
    // on stderr of the child process.
    EXPECT_DEATH(b.ltrim(4), "n <= sz");
    EXPECT_DEATH(b.trim(4), "n <= sz");
}

TEST(TLVMessage, EncodesTheDocumentedExample) {
    TLVMessage m;
    m.addGroup(203);
    m.addString(1, "x");
    // The group type is 203 = 0x00CB and its length is 8, one attribute header of 6 plus 2 value
    // bytes. The attribute is type 1 with length 2 and holds 'x' (0x78) followed by NUL, so
    // addString stores the terminator.
    const unsigned char want[] = {0x00, 0xCB, 0x00, 0x00, 0x00, 0x08, 0x00,
                                  0x01, 0x00, 0x00, 0x00, 0x02, 0x78, 0x00};
    EXPECT_EQ(Bytes(want, want + sizeof(want)), bytesOf(m.getPacket()));
}

TEST(TLVMessage, IntegersAreBigEndian) {
    TLVMessage m;
    m.addGroup(0x0102);
    m.addInt32(3, 0x0A0B0C0D);
    m.addInt16(4, 0x0E0F);
    m.addInt8(5, 0x10);
    m.addGroup(7);
    Bytes want;
    put16(want, 0x0102);
    // The group length counts three attribute headers plus 4-, 2- and 1-byte values: 6+4 + 6+2 +
    // 6+1 = 25; group 7 has no attributes and so has length 0.
    put32(want, 6 + 4 + 6 + 2 + 6 + 1);
    put16(want, 3), put32(want, 4), put32(want, 0x0A0B0C0D);
    put16(want, 4), put32(want, 2), put16(want, 0x0E0F);
    put16(want, 5), put32(want, 1), want.push_back(0x10);
    put16(want, 7), put32(want, 0);
    EXPECT_EQ(want, bytesOf(m.getPacket()));
    uint32_t v32 = 0;
    uint16_t v16 = 0;
    uint8_t v8 = 0;
    EXPECT_TRUE(m.getInt32(0x0102, 3, v32));
    EXPECT_EQ(0x0A0B0C0Du, v32);
    EXPECT_TRUE(m.getInt16(0x0102, 4, v16));
    EXPECT_EQ(0x0E0F, v16);
    EXPECT_TRUE(m.getInt8(0x0102, 5, v8));
    EXPECT_EQ(0x10, v8);
    // A missing attribute and a missing group both return false.
    EXPECT_FALSE(m.getInt32(0x0102, 9, v32));
    EXPECT_FALSE(m.getInt32(9, 3, v32));
    EXPECT_EQ(nullptr, m.firstValue(7, 0));  // empty group
}

TEST(TLVMessage, Validity) {
    Bytes ok;
    // ok holds two groups: group 203 with length 8 (a 6-byte header plus "x\0"), then group 9 with
    // length 0.
    put16(ok, 203), put32(ok, 8), put16(ok, 1), put32(ok, 2), ok.push_back('x'), ok.push_back(0);
    put16(ok, 9), put32(ok, 0);
    Bytes oneShort;  // attributes add up to one byte less than the group length
    // The group claims 8 bytes but its attribute takes 6+1 = 7, leaving one byte that cannot hold
    // another header.
    put16(oneShort, 1), put32(oneShort, 8), put16(oneShort, 1), put32(oneShort, 1), oneShort.push_back(1);
    oneShort.push_back(0);
    Bytes hugeAttr;
    // The attribute length 0xFFFFFFFA plus its 6-byte header totals 0x100000000, which wraps to 0
    // in 32-bit arithmetic, so the check must still reject it.
    put16(hugeAttr, 1), put32(hugeAttr, 12), put16(hugeAttr, 1), put32(hugeAttr, 0xFFFFFFFA);
    put32(hugeAttr, 0), put16(hugeAttr, 0);
    Bytes hugeGroup;
    put16(hugeGroup, 1), put32(hugeGroup, 0xFFFFFFFA);
    Bytes attrPastGroup;
    // The group's length of 6 covers only the attribute header, so the attribute's single value
    // byte lies outside the group though still inside the buffer.
    put16(attrPastGroup, 1), put32(attrPastGroup, 6), put16(attrPastGroup, 1), put32(attrPastGroup, 1);
    attrPastGroup.push_back(7);
    Bytes trailing = ok;
    trailing.push_back(0);
    Bytes cutAttrHeader;
    // A group length of 3 holds only half of a 6-byte attribute header.
    put16(cutAttrHeader, 1), put32(cutAttrHeader, 3), put16(cutAttrHeader, 1), cutAttrHeader.push_back(0);
    struct Case {
        const char* name;
        Bytes bytes;
        bool valid;
    } cases[] = {
        {"empty", {}, true},
        {"five bytes", Bytes(5, 0), false},
        {"empty group", Bytes(6, 0), true},
        {"two groups", ok, true},
        {"group one byte short", oneShort, false},
        {"attribute length 0xFFFFFFFA", hugeAttr, false},
        {"group length 0xFFFFFFFA", hugeGroup, false},
        {"attribute past its group", attrPastGroup, false},
        {"trailing byte", trailing, false},
        {"cut attribute header", cutAttrHeader, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.valid, valid(c.bytes)) << c.name;
        TLVMessage m;
        m.addGroup(1);
        // The message already holds a 6-byte empty group; valid input replaces it, and refused
        // input must leave it as it was.
        EXPECT_EQ(c.valid, m.setPacket(TLVBuffer(c.bytes.data(), c.bytes.size()))) << c.name;
        if (!c.valid) {
            EXPECT_EQ(6u, m.size()) << c.name << ": refused input leaves the message";
        }
    }
}

TEST(TLVMessage, AdoptedViewIsCopied) {
    Bytes wire;
    // Group 200 has length 10, which is one attribute header of 6 plus the 4-byte value 77.
    put16(wire, 200), put32(wire, 10), put16(wire, 2), put32(wire, 4), put32(wire, 77);
    TLVMessage m;
    {
        Bytes recv = wire;  // stands for a receive buffer that is reused
        ASSERT_TRUE(m.setPacket(TLVBuffer(recv.data(), recv.size())));
        // The bytes are overwritten after setPacket, so the message can only still read 77 if it
        // copied the view.
        std::fill(recv.begin(), recv.end(), 0xEE);
    }
    uint32_t v = 0;
    EXPECT_TRUE(m.getInt32(200, 2, v));
    EXPECT_EQ(77u, v);
    EXPECT_FALSE(m.getPacket().isView());
    EXPECT_EQ(wire, bytesOf(m.getPacket()));
    // An owned buffer is shared, not copied; building on it afterwards continues the last group.
    TLVBuffer owned;
    owned.append(wire.data(), wire.size());
    TLVMessage n;
    // Adopting an owned buffer shares its block. The addInt8 below must detach from that block and
    // grow the last group by 7 bytes, so the message becomes 6+10+7 bytes and stays valid.
    ASSERT_TRUE(n.setPacket(owned));
    EXPECT_EQ(owned.data(), n.getPacket().data());
    n.addInt8(3, 1);
    EXPECT_EQ(wire, bytesOf(owned));
    EXPECT_EQ(6u + 10 + 7, n.size());
    EXPECT_TRUE(TLVMessage::isValidMessage(n.getPacket()));
}

TEST(TLVMessage, ReadingGroupsAndValues) {
    TLVMessage m;
    m.addGroup(5);
    m.addInt8(1, 1);
    m.addGroup(6);
    m.addString(1, "first");
    m.addInt16(2, 2);
    m.addString(1, "second");
    m.addGroup(5);
    m.addInt8(1, 2);
    const TLVGroup* g = m.getGroup(5);
    // getGroup returns the first group of the requested type, and here that is the very first
    // group.
    ASSERT_EQ(m.firstGroup(), g);  // the first of two groups of that type
    EXPECT_EQ(1, TLVMessage::getInt8(m.firstValue(g, 1)));
    const TLVGroup* g6 = m.nextGroup(g);
    EXPECT_EQ(6, TLVMessage::getType(g6));
    EXPECT_EQ(m.getGroup(6), g6);
    // Type 0 matches any attribute, so this returns the first attribute of group 6.
    const TLVAttr* any = m.firstValue(g6, 0);
    EXPECT_EQ(1, TLVMessage::getType(any));
    EXPECT_STREQ("first", TLVMessage::getString(any));
    // A typed search skips the type-2 attribute between the two strings, while nextValue with type
    // 0 below returns the immediate next attribute.
    const TLVAttr* next1 = m.nextValue(g6, any, 1);
    EXPECT_STREQ("second", TLVMessage::getString(next1));
    EXPECT_EQ(nullptr, m.nextValue(g6, next1, 1));
    EXPECT_EQ(2, TLVMessage::getType(m.nextValue(g6, any, 0)));
    EXPECT_STREQ("first", m.getString(6, 1));
    EXPECT_EQ(nullptr, m.getString(6, 9));
    char buf[4] = {0};
    // At most 3 bytes are copied, so the result is the prefix "fir" with no terminator.
    EXPECT_TRUE(m.getValue(6, 1, buf, 3));
    EXPECT_EQ(0, memcmp(buf, "fir", 3));
    EXPECT_EQ(0u, TLVMessage::getValue(any, buf, 0));
    const TLVGroup* last = m.nextGroup(g6);
    EXPECT_EQ(5, TLVMessage::getType(last));
    EXPECT_EQ(nullptr, m.nextGroup(last));
    EXPECT_EQ(nullptr, m.getGroup(99));
    EXPECT_EQ(nullptr, m.firstValue(nullptr, 0));
    TLVMessage empty;
    EXPECT_EQ(nullptr, empty.firstGroup());
    EXPECT_EQ(nullptr, empty.getString(1, 1));
}

// The getters read nothing past the attribute: the attribute sits at the very
// end of an allocation of its own size, where ASan sees any read beyond it.
TEST(TLVMessage, GettersStayInsideShortValues) {
    // The integer getters read the value big-endian and fill missing bytes with zeros on the
    // right: one byte 0xAB reads as 0xAB000000 through getInt32. Longer values contribute only
    // their first bytes. getString is non-null only when the value ends in NUL, so "hi" without
    // one gives null.
    struct Case {
        Bytes value;
        uint32_t i32;
        uint16_t i16;
        uint8_t i8;
        bool isString;
    } cases[] = {
        {{}, 0, 0, 0, false},
        {{0xAB}, 0xAB000000u, 0xAB00, 0xAB, false},
        {{0x12, 0x34, 0x56}, 0x12345600u, 0x1234, 0x12, false},
        {{0x12, 0x34, 0x56, 0x78, 0x9A}, 0x12345678u, 0x1234, 0x12, false},
        {{'h', 'i', 0}, 0x68690000u, 0x6869, 0x68, true},
        {{'h', 'i'}, 0x68690000u, 0x6869, 0x68, false},
    };
    for (const Case& c : cases) {
        Bytes attr;
        put16(attr, 1), put32(attr, uint32_t(c.value.size()));
        attr.insert(attr.end(), c.value.begin(), c.value.end());
        // The allocation is exactly the attribute's size, so the value ends where the heap block
        // ends.
        unsigned char* mem = static_cast<unsigned char*>(malloc(attr.size()));
        memcpy(mem, attr.data(), attr.size());
        const TLVAttr* a = reinterpret_cast<const TLVAttr*>(mem);
        EXPECT_EQ(c.i32, TLVMessage::getInt32(a));
        EXPECT_EQ(c.i16, TLVMessage::getInt16(a));
        EXPECT_EQ(c.i8, TLVMessage::getInt8(a));
        EXPECT_EQ(c.isString, TLVMessage::getString(a) != nullptr);
        unsigned char out[8];
        // getValue copies and returns the smaller of the value length and the 8-byte output size.
        EXPECT_EQ(c.value.size() < 8 ? c.value.size() : 8, TLVMessage::getValue(a, out, sizeof(out)));
        free(mem);
    }
}

TEST(TLVMessage, CopiesShareAndStayIndependent) {
    TLVMessage a;
    a.addGroup(1);
    a.addInt8(1, 1);
    TLVMessage b(a);
    EXPECT_EQ(a.getPacket().data(), b.getPacket().data());
    b.addInt8(2, 2);  // continues b's last group
    // a keeps 6+7 bytes; b adds another 7-byte attribute, giving 20 bytes, and its group length
    // becomes 7+7 = 14.
    EXPECT_EQ(13u, a.size());
    EXPECT_EQ(20u, b.size());
    EXPECT_EQ(14u, TLVMessage::getLength(b.firstGroup()));
    TLVMessage c;
    c = b;
    c.addGroup(3);
    c.addInt8(3, 3);
    EXPECT_EQ(20u, b.size());
    uint8_t v = 0;
    EXPECT_TRUE(c.getInt8(3, 3, v));
    EXPECT_EQ(3, v);
    c.clear();
    EXPECT_EQ(0u, c.size());
    EXPECT_EQ(nullptr, c.firstGroup());
    // A value taken from the message itself, while the message grows past its first allocation.
    TLVMessage self;
    self.addGroup(1);
    Bytes big(1000, 0x42);
    // The first value makes the message 6+6+1000 = 1012 bytes. The second addValue reads its
    // source from that message's own buffer while appending, and ends at 2018 bytes.
    self.addValue(1, uint32_t(big.size()), big.data());
    const TLVAttr* first = self.firstValue(1, 1);
    self.addValue(2, TLVMessage::getLength(first), TLVMessage::getData(first));
    const TLVAttr* second = self.firstValue(1, 2);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(0, memcmp(TLVMessage::getData(second), big.data(), big.size()));
    EXPECT_TRUE(TLVMessage::isValidMessage(self.getPacket()));
}

TEST(TLVMessage, CompareCopyAndReplaceGroups) {
    TLVMessage a, b;
    for (TLVMessage* m : {&a, &b}) {
        m->addGroup(1);
        m->addInt8(1, 1);
        m->addGroup(2);
        m->addString(1, "abc");
        m->addInt32(2, 5);
    }
    EXPECT_TRUE(a.compareGroup(b, 2));
    // Two messages compare equal for a group that neither of them has.
    EXPECT_TRUE(a.compareGroup(b, 9));  // neither has it
    TLVMessage c;
    c.addGroup(2);
    c.addString(1, "abc");
    c.addInt32(2, 6);  // differs only in the last byte of the last attribute
    EXPECT_FALSE(a.compareGroup(c, 2));
    EXPECT_FALSE(a.compareGroup(c, 1));  // only one has it

    TLVMessage d;
    EXPECT_FALSE(d.copyGroup(a, 9));
    EXPECT_TRUE(d.copyGroup(a, 2));
    EXPECT_TRUE(d.compareGroup(a, 2));
    EXPECT_EQ(nullptr, d.getGroup(1));
    // Copying a group from the same message appends a second copy. Each copy is 6 + (6+4 for
    // "abc\0") + (6+4 for the int) = 26 bytes, so the total is 52.
    EXPECT_TRUE(d.copyGroup(d, 2));  // from itself
    EXPECT_EQ(2u * (6 + 10 + 10), d.size());

    TLVMessage out;
    const char repl[] = "replaced";
    // sizeof includes the NUL, so the new value is 9 bytes. out receives a's groups with only
    // attribute 1 of group 2 replaced, and a itself keeps "abc".
    EXPECT_TRUE(a.replaceField(out, 2, 1, sizeof(repl), repl));
    EXPECT_STREQ("replaced", out.getString(2, 1));
    uint32_t v = 0;
    EXPECT_TRUE(out.getInt32(2, 2, v));
    EXPECT_EQ(5u, v);
    EXPECT_TRUE(out.compareGroup(a, 1));
    EXPECT_STREQ("abc", a.getString(2, 1));
    EXPECT_TRUE(a.replaceField(a, 1, 1, 1, "\x09"));  // appended to itself
    uint8_t g1 = 0;
    EXPECT_TRUE(a.getInt8(1, 1, g1));
    EXPECT_EQ(1, g1);
    // The third group in order carries the replacement value 9, while the first group 1 still
    // reads 1.
    EXPECT_EQ(9, TLVMessage::getInt8(a.firstValue(a.nextGroup(a.nextGroup(a.firstGroup())), 1)));
}

}  // namespace
