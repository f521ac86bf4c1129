/*
 * Builds and reads a message made of groups. Each group is a 6-byte header (a 16-bit type and a
 * 32-bit body length, big-endian) followed by attributes that use the same header in front of
 * their data. The bytes live in a TLVBuffer, and m_lastGrp holds the offset of the last group
 * header. addValue uses it to append an attribute and grow that group's length, which works
 * because the last group ends the message. Readers walk by offsets and lengths, bounding each step
 * by the group body or the message size. setPacket validates incoming bytes before adopting them,
 * and copying, replacing and comparing work group by group.
 */
#include "xplatform/qsxp/TLVMessage.h"

#include <string.h>

#include "xplatform/qsxp/QSAssert.h"
#include "xplatform/qsxp/QSByteReader.h"

namespace {
// Size of every group and attribute header: 2 bytes of type and 4 of length.
const size_t kHdr = 6;
// m_lastGrp value while the message has no group.
const size_t kNoGroup = size_t(-1);

inline const unsigned char* raw(const void* p) { return static_cast<const unsigned char*>(p); }

// Type (16 bits) and length (32 bits), both big-endian, of a header in place.
uint16_t headerType(const unsigned char* hdr) {
    // Callers must already know that 6 bytes are present at hdr.
    QSByteReader r(hdr, kHdr);
    uint16_t type = 0;
    r.be16(type);
    return type;
}
uint32_t headerLength(const unsigned char* hdr) {
    QSByteReader r(hdr, kHdr);
    uint32_t len = 0;
    r.skip(2);
    r.be32(len);
    return len;
}
void writeHeader(unsigned char* hdr, uint16_t type, uint32_t len) {
    QSByteWriter w(hdr, kHdr);
    w.be16(type);
    w.be32(len);
}

// The attributes of a group lie in its body; a walk never leaves it.
const TLVAttr* attrAt(const TLVGroup* grp, size_t off) {
    // off is the attribute's offset within the group body. It is rejected when fewer than 6 body
    // bytes remain or when its stated length runs past the body: with glen 20 and off 10 the
    // header fits and the value may hold at most 4 bytes.
    uint32_t glen = TLVMessage::getLength(grp);
    if (off > glen || glen - off < kHdr) return nullptr;
    const unsigned char* a = raw(grp) + kHdr + off;
    if (headerLength(a) > glen - off - kHdr) return nullptr;
    return reinterpret_cast<const TLVAttr*>(a);
}
}  // namespace

TLVMessage::TLVMessage() : m_lastGrp(kNoGroup) {}

TLVMessage::TLVMessage(const TLVMessage& other) : m_msg(other.m_msg), m_lastGrp(kNoGroup) { locateLastGroup(); }

TLVMessage& TLVMessage::operator=(const TLVMessage& other) {
    if (this != &other) {
        m_msg = other.m_msg;
        locateLastGroup();
    }
    return *this;
}

// Walks to the final group reachable through nextGroup; a message shorter than one header leaves
// kNoGroup.
void TLVMessage::locateLastGroup() {
    m_lastGrp = kNoGroup;
    for (const TLVGroup* g = firstGroup(); g; g = nextGroup(g)) m_lastGrp = size_t(raw(g) - m_msg.data());
}

// Starts an empty group at the end and makes it the target of later addValue calls.
void TLVMessage::addGroup(uint16_t type) {
    unsigned char hdr[kHdr];
    writeHeader(hdr, type, 0);
    m_lastGrp = m_msg.size();
    m_msg.append(hdr, kHdr);
}

void TLVMessage::addValue(uint16_t type, uint32_t len, const void* bytes) {
    QS_ASSERT(m_lastGrp != kNoGroup);
    QS_ASSERT(bytes != nullptr || len == 0);
    // The group's type and length are read now, before the appends below can move the storage.
    uint16_t gtype = headerType(m_msg.data() + m_lastGrp);
    uint32_t glen = headerLength(m_msg.data() + m_lastGrp);
    QS_ASSERT(len <= 0xFFFFFFFFu - kHdr - glen);
    unsigned char hdr[kHdr];
    writeHeader(hdr, type, len);
    // A value taken from this message stays readable while the storage moves.
    TLVBuffer keep;
    const unsigned char* d = m_msg.data();
    // When bytes point into this message, keep shares its storage. The appends then copy into a
    // new block instead of reallocating the old one, so bytes stays readable until the call ends.
    if (len && raw(bytes) >= d && raw(bytes) < d + m_msg.size()) keep = m_msg;
    m_msg.append(hdr, kHdr);
    m_msg.append(bytes, len);
    // The group length grows by header plus value: a group of length 10 given a 4-byte value
    // becomes 20.
    writeHeader(m_msg.mutableData() + m_lastGrp, gtype, glen + uint32_t(kHdr) + len);
}

void TLVMessage::addString(uint16_t type, const char* text) {
    if (!text) text = "";
    // The stored value includes the terminating NUL, so "ab" is stored with length 3 and null text
    // as a lone NUL.
    size_t n = strlen(text) + 1;
    QS_ASSERT(n <= 0xFFFFFFFFu - 2 * kHdr);
    addValue(type, uint32_t(n), text);
}

void TLVMessage::addInt32(uint16_t type, uint32_t v) {
    unsigned char b[4];
    QSByteWriter w(b, sizeof(b));
    w.be32(v);
    addValue(type, 4, b);
}

void TLVMessage::addInt16(uint16_t type, uint16_t v) {
    unsigned char b[2];
    QSByteWriter w(b, sizeof(b));
    w.be16(v);
    addValue(type, 2, b);
}

void TLVMessage::addInt8(uint16_t type, uint8_t v) { addValue(type, 1, &v); }

void TLVMessage::clear() {
    m_msg.clear();
    m_lastGrp = kNoGroup;
}

const TLVGroup* TLVMessage::firstGroup() const {
    // A message shorter than one header has no groups.
    if (m_msg.size() < kHdr) return nullptr;
    return reinterpret_cast<const TLVGroup*>(m_msg.data());
}

const TLVGroup* TLVMessage::nextGroup(const TLVGroup* grp) const {
    if (!grp) return nullptr;
    const unsigned char* base = m_msg.data();
    size_t size = m_msg.size();
    // The group must lie within this message. A next group exists only if a full header follows:
    // with size 30 and a group at 0 of length 10, the next group begins at 16 because 14 bytes
    // remain.
    QS_ASSERT(raw(grp) >= base && size_t(raw(grp) - base) + kHdr <= size);
    size_t off = size_t(raw(grp) - base);
    uint32_t glen = getLength(grp);
    QS_ASSERT(glen <= size - off - kHdr);
    size_t next = off + kHdr + glen;
    if (size - next < kHdr) return nullptr;
    return reinterpret_cast<const TLVGroup*>(base + next);
}

// Only the first group of the type is found; later groups of that type are never reached.
const TLVGroup* TLVMessage::getGroup(uint16_t type) const {
    for (const TLVGroup* g = firstGroup(); g; g = nextGroup(g))
        if (getType(g) == type) return g;
    return nullptr;
}

// An attribute type of 0 matches any attribute.
const TLVAttr* TLVMessage::firstValue(const TLVGroup* grp, uint16_t type) const {
    if (!grp) return nullptr;
    for (const TLVAttr* a = attrAt(grp, 0); a; a = nextValue(grp, a, 0))
        if (type == 0 || getType(a) == type) return a;
    return nullptr;
}

// Recovers attr's offset inside the group body, then steps over header plus data until an
// attribute matches or attrAt finds no room for another.
const TLVAttr* TLVMessage::nextValue(const TLVGroup* grp, const TLVAttr* attr, uint16_t type) const {
    if (!grp || !attr) return nullptr;
    QS_ASSERT(raw(attr) >= raw(grp) + kHdr);
    size_t off = size_t(raw(attr) - raw(grp)) - kHdr;
    for (;;) {
        off += kHdr + getLength(attr);
        attr = attrAt(grp, off);
        if (!attr || type == 0 || getType(attr) == type) return attr;
    }
}

const TLVAttr* TLVMessage::firstValue(uint16_t groupType, uint16_t attrType) const {
    return firstValue(getGroup(groupType), attrType);
}

uint16_t TLVMessage::getType(const TLVGroup* grp) { return headerType(grp->hdr); }
uint32_t TLVMessage::getLength(const TLVGroup* grp) { return headerLength(grp->hdr); }
uint16_t TLVMessage::getType(const TLVAttr* attr) { return headerType(attr->hdr); }
uint32_t TLVMessage::getLength(const TLVAttr* attr) { return headerLength(attr->hdr); }
const unsigned char* TLVMessage::getData(const TLVAttr* attr) { return raw(attr) + kHdr; }

namespace {
// Big-endian over the first n value bytes; bytes the value lacks read as 0.
uint32_t readPadded(const TLVAttr* attr, size_t n) {
    // Shorter values are padded with zero bytes on the right and longer ones give only their first
    // n bytes: the bytes 01 02 read as 32 bits give 0x01020000.
    if (!attr) return 0;
    uint32_t len = TLVMessage::getLength(attr);
    const unsigned char* d = TLVMessage::getData(attr);
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | (i < len ? d[i] : 0);
    return v;
}
}  // namespace

uint32_t TLVMessage::getInt32(const TLVAttr* attr) { return readPadded(attr, 4); }
uint16_t TLVMessage::getInt16(const TLVAttr* attr) { return uint16_t(readPadded(attr, 2)); }
uint8_t TLVMessage::getInt8(const TLVAttr* attr) { return uint8_t(readPadded(attr, 1)); }

// Returned as a C string only if a NUL lies within the value's length; an empty value, or one
// without a NUL, gives null.
const char* TLVMessage::getString(const TLVAttr* attr) {
    if (!attr) return nullptr;
    uint32_t len = getLength(attr);
    const char* d = reinterpret_cast<const char*>(getData(attr));
    return len && memchr(d, 0, len) ? d : nullptr;
}

// Copies at most size bytes and returns how many, so a short buffer silently truncates.
size_t TLVMessage::getValue(const TLVAttr* attr, void* buf, size_t size) {
    if (!attr) return 0;
    size_t len = getLength(attr);
    size_t n = size < len ? size : len;
    if (n) memcpy(buf, getData(attr), n);
    return n;
}

// These lookups leave v as it was when the group or attribute is missing.
bool TLVMessage::getInt32(uint16_t group, uint16_t attr, uint32_t& v) const {
    const TLVAttr* a = firstValue(group, attr);
    if (a) v = getInt32(a);
    return a != nullptr;
}

bool TLVMessage::getInt16(uint16_t group, uint16_t attr, uint16_t& v) const {
    const TLVAttr* a = firstValue(group, attr);
    if (a) v = getInt16(a);
    return a != nullptr;
}

bool TLVMessage::getInt8(uint16_t group, uint16_t attr, uint8_t& v) const {
    const TLVAttr* a = firstValue(group, attr);
    if (a) v = getInt8(a);
    return a != nullptr;
}

bool TLVMessage::getValue(uint16_t group, uint16_t attr, void* buf, size_t size) const {
    const TLVAttr* a = firstValue(group, attr);
    if (a) getValue(a, buf, size);
    return a != nullptr;
}

const char* TLVMessage::getString(uint16_t group, uint16_t attr) const {
    return getString(firstValue(group, attr));
}

// Appends a new group holding copies of every attribute of src's first group of that type; returns
// false and changes nothing when src has none.
bool TLVMessage::copyGroup(const TLVMessage& src, uint16_t type) {
    // A private reference keeps the source bytes still while this message grows (src may be *this).
    TLVMessage from(src);
    const TLVGroup* g = from.getGroup(type);
    if (!g) return false;
    addGroup(type);
    for (const TLVAttr* a = from.firstValue(g, 0); a; a = from.nextValue(g, a, 0))
        addValue(getType(a), getLength(a), getData(a));
    return true;
}

// Equal when both lack the group, or when their first groups of that type have identical headers
// and bodies byte for byte.
bool TLVMessage::compareGroup(const TLVMessage& src, uint16_t type) const {
    const TLVGroup* a = getGroup(type);
    const TLVGroup* b = src.getGroup(type);
    if (!a && !b) return true;
    if (!a || !b) return false;
    uint32_t len = getLength(a);
    return len == getLength(b) && memcmp(a, b, kHdr + len) == 0;
}

// Appends every group of this message to target, replacing each attribute whose group and
// attribute types match with len bytes. Every match in every group of that type is replaced,
// target keeps what it held before, and the result is always true.
bool TLVMessage::replaceField(TLVMessage& target, uint16_t group, uint16_t attr, uint32_t len,
                              const void* bytes) const {
    // from shares these bytes, so they stay in place while target grows, even when target is this
    // message.
    TLVMessage from(*this);
    for (const TLVGroup* g = from.firstGroup(); g; g = from.nextGroup(g)) {
        uint16_t gtype = getType(g);
        target.addGroup(gtype);
        for (const TLVAttr* a = from.firstValue(g, 0); a; a = from.nextValue(g, a, 0)) {
            if (gtype == group && getType(a) == attr)
                target.addValue(attr, len, bytes);
            else
                target.addValue(getType(a), getLength(a), getData(a));
        }
    }
    return true;
}

// Accepts only bytes that split exactly into groups, where each group body splits exactly into
// attributes and no stated length runs past its enclosing bytes.
bool TLVMessage::isValidMessage(const TLVBuffer& buf) {
    QSByteReader r(buf.data(), buf.size());
    while (r.remaining() > 0) {
        uint16_t type;
        uint32_t glen;
        if (!r.be16(type) || !r.be32(glen)) return false;
        const unsigned char* body = r.view(glen);
        if (!body) return false;
        QSByteReader g(body, glen);
        while (g.remaining() > 0) {
            uint16_t atype;
            uint32_t alen;
            if (!g.be16(atype) || !g.be32(alen) || !g.skip(alen)) return false;
        }
    }
    return r.ok();
}

bool TLVMessage::setPacket(const TLVBuffer& buf) {
    // A rejected buffer leaves the message as it was.
    if (!isValidMessage(buf)) return false;
    if (buf.isView()) {
        // A view points into someone else's bytes (a receive buffer): keep a copy.
        TLVBuffer own;
        own.append(buf.data(), buf.size());
        m_msg.swap(own);
    } else {
        m_msg = buf;
    }
    // The last group of a valid message ends it, so addValue can keep extending that group.
    locateLastGroup();
    return true;
}

const TLVBuffer& TLVMessage::getPacket() const {
    QS_ASSERT(isValidMessage(m_msg));
    return m_msg;
}
