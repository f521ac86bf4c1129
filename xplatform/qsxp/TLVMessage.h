// Messages of typed groups of typed attributes (16-bit type, 32-bit length, big-endian).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "xplatform/qsxp/TLVBuffer.h"

// Header layouts seen in place; read them only through TLVMessage.
struct TLVAttr {
    unsigned char hdr[6];
};
struct TLVGroup {
    unsigned char hdr[6];
};

class TLVMessage {
public:
    TLVMessage();
    TLVMessage(const TLVMessage& other);
    TLVMessage& operator=(const TLVMessage& other);

    void addGroup(uint16_t type);
    void addValue(uint16_t type, uint32_t len, const void* bytes);
    void addString(uint16_t type, const char* text);
    void addInt32(uint16_t type, uint32_t v);
    void addInt16(uint16_t type, uint16_t v);
    void addInt8(uint16_t type, uint8_t v);
    void clear();

    const TLVGroup* firstGroup() const;
    const TLVGroup* nextGroup(const TLVGroup* grp) const;
    const TLVGroup* getGroup(uint16_t type) const;
    const TLVAttr* firstValue(const TLVGroup* grp, uint16_t type) const;
    const TLVAttr* nextValue(const TLVGroup* grp, const TLVAttr* attr, uint16_t type) const;
    const TLVAttr* firstValue(uint16_t groupType, uint16_t attrType) const;

    static uint16_t getType(const TLVGroup* grp);
    static uint32_t getLength(const TLVGroup* grp);
    static uint16_t getType(const TLVAttr* attr);
    static uint32_t getLength(const TLVAttr* attr);
    static const unsigned char* getData(const TLVAttr* attr);
    // Integer getters read at most the value's own bytes; missing bytes count as 0.
    static uint32_t getInt32(const TLVAttr* attr);
    static uint16_t getInt16(const TLVAttr* attr);
    static uint8_t getInt8(const TLVAttr* attr);
    // The value as a text in place, or null when it holds no NUL.
    static const char* getString(const TLVAttr* attr);
    static size_t getValue(const TLVAttr* attr, void* buf, size_t size);

    bool getInt32(uint16_t group, uint16_t attr, uint32_t& v) const;
    bool getInt16(uint16_t group, uint16_t attr, uint16_t& v) const;
    bool getInt8(uint16_t group, uint16_t attr, uint8_t& v) const;
    bool getValue(uint16_t group, uint16_t attr, void* buf, size_t size) const;
    const char* getString(uint16_t group, uint16_t attr) const;

    bool copyGroup(const TLVMessage& src, uint16_t type);
    bool compareGroup(const TLVMessage& src, uint16_t type) const;
    bool replaceField(TLVMessage& target, uint16_t group, uint16_t attr, uint32_t len,
                      const void* bytes) const;

    static bool isValidMessage(const TLVBuffer& buf);
    // Adopts a valid message; a view is copied so the message owns its bytes.
    bool setPacket(const TLVBuffer& buf);
    const TLVBuffer& getPacket() const;
    size_t size() const { return m_msg.size(); }

private:
    void locateLastGroup();

    TLVBuffer m_msg;
    size_t m_lastGrp;
};

typedef TLVMessage IpsecTlvMessage;
typedef TLVGroup IpsecTlvGroup;
typedef TLVAttr IpsecTlvAttr;
