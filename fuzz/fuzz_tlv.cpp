// LIBS: qsxp
// Validation of received TLV bodies, then every group and attribute through every getter.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "xplatform/qsxp/QSByteReader.h"
#include "xplatform/qsxp/TLVMessage.h"

namespace {

// Turns a failed invariant into an abort, so the fuzzer reports it as a crash.
void check(bool ok) {
    if (!ok) abort();
}

void readAttr(const TLVAttr* a) {
    // Every integer getter runs on the same attribute whatever its length; the XOR into a volatile
    // keeps the calls from being dropped.
    volatile uint32_t sink = TLVMessage::getInt32(a) ^ TLVMessage::getInt16(a) ^ TLVMessage::getInt8(a) ^
                             TLVMessage::getType(a) ^ TLVMessage::getLength(a);
    (void)sink;
    const char* s = TLVMessage::getString(a);
    // A string getter's text must end, NUL included, inside the attribute's declared length.
    if (s) check(strlen(s) < TLVMessage::getLength(a));
    unsigned char buf[16];
    // getValue copies at most the 16-byte buffer, and the check requires it never reports more
    // than that or than the value's length.
    size_t n = TLVMessage::getValue(a, buf, sizeof(buf));
    check(n <= sizeof(buf) && n <= TLVMessage::getLength(a));
}

// Walks the raw input in place, so that the getters run on attributes that end
// exactly where the fuzzer's allocation ends.
void walkInPlace(const uint8_t* data, size_t size) {
    QSByteReader r(data, size);
    // A group header is a 2-byte type and a 4-byte big-endian length, so fewer than 6 bytes ends
    // the walk.
    while (r.remaining() >= 6) {
        uint16_t t;
        uint32_t glen;
        r.be16(t);
        r.be32(glen);
        // view gives null when glen runs past the input, ending the walk there.
        const unsigned char* body = r.view(glen);
        if (!body) return;
        QSByteReader g(body, glen);
        while (g.remaining() >= 6) {
            // The pointer is taken at the attribute's header; skip must fit its whole body before
            // readAttr touches it.
            const TLVAttr* a = reinterpret_cast<const TLVAttr*>(g.current());
            uint16_t at;
            uint32_t alen;
            g.be16(at);
            g.be32(alen);
            if (!g.skip(alen)) return;
            readAttr(a);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TLVBuffer view(data, size);
    bool valid = TLVMessage::isValidMessage(view);
    TLVMessage msg;
    // setPacket must accept exactly what isValidMessage accepts, and a rejected packet leaves the
    // message empty.
    check(msg.setPacket(view) == valid);
    if (!valid) {
        check(msg.size() == 0);
        return 0;
    }
    walkInPlace(data, size);
    // The message holds its own byte-for-byte copy of the input, untouched by the walk.
    check(msg.size() == size && memcmp(msg.getPacket().data(), data, size) == 0);

    TLVMessage copy;
    size_t groups = 0;
    for (const TLVGroup* g = msg.firstGroup(); g; g = msg.nextGroup(g)) {
        ++groups;
        uint16_t type = TLVMessage::getType(g);
        check(msg.getGroup(type) != nullptr);
        check(msg.compareGroup(msg, type));
        for (const TLVAttr* a = msg.firstValue(g, 0); a; a = msg.nextValue(g, a, 0)) {
            readAttr(a);
            uint16_t at = TLVMessage::getType(a);
            uint32_t v32;
            uint16_t v16;
            uint8_t v8;
            unsigned char buf[8];
            // Keyed getters look in the first group of the type.
            bool found = msg.getInt32(type, at, v32) && msg.getInt16(type, at, v16) && msg.getInt8(type, at, v8) &&
                         msg.getValue(type, at, buf, sizeof(buf));
            // Keyed getters search only the first group of a type, so a miss is allowed only when
            // g is a later group with the same type.
            check(found || msg.getGroup(type) != g);
            msg.getString(type, at);
            // With a type filter, nextValue must still move past a.
            check(msg.nextValue(g, a, at) != a);
        }
        // Only the first four groups are copied, and the copy must still validate.
        if (groups <= 4) copy.copyGroup(msg, type);
    }
    check(TLVMessage::isValidMessage(copy.getPacket()));

    const TLVGroup* first = msg.firstGroup();
    if (first) {
        TLVMessage replaced;
        check(msg.replaceField(replaced, TLVMessage::getType(first), 1, 3, "abc"));
        check(TLVMessage::isValidMessage(replaced.getPacket()));
        // The copy grows by one 10-byte attribute (6 header plus 4 value), e.g. 12 to 22, while
        // the original keeps its size.
        TLVMessage shared(msg);
        shared.addInt32(9, 0x01020304);
        check(msg.size() == size && shared.size() == size + 10);
        check(TLVMessage::isValidMessage(shared.getPacket()));
    }
    return 0;
}
