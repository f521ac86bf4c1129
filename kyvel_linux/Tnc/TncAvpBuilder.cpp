/*
 * Builds one host-check message from the collector messages and remediation records handed to it.
 * Each AddImcMessage call appends a 3303 AVP to m_imcMessages until Clear. FormatTncMessage then
 * uses AvpFormatter to write an inner stream of a 3300 group around those bytes, the language, one
 * 3312 group per remediation record, the result and the version. It wraps that stream in a single
 * outer AVP, either plain (19) or zlib-compressed (22). AvpFormatter writes big-endian headers
 * that always carry the vendor id and pads each value to 4 bytes. A group is written with a
 * placeholder length that is patched when the group ends.
 */
#include "kyvel_linux/Tnc/TncAvpBuilder.h"

#include <strings.h>
#include <zlib.h>

#include "xplatform/qsxp/QSByteReader.h"

namespace {

const char kLangPrefix[] = "Accept-Language: ";

// Growable AVP writer; a group's length is patched when it ends.
class AvpFormatter {
public:
    explicit AvpFormatter(TncMessageBuffer& out) : m_out(out) {}

    void put32(uint32_t v) {
        unsigned char b[4];
        QSByteWriter w(b, sizeof b);
        w.be32(v);
        m_out.insert(m_out.end(), b, b + 4);
    }
    // The length field counts the 12-byte header plus the value but not the padding. A 5-byte text
    // gets length 17 and then 3 zero bytes, so the next AVP starts at 20.
    void header(uint32_t code, uint32_t flags, size_t valueLen) {
        if (12 + valueLen > MASK_AVP_LENGTH) m_overflow = true;
        put32(code);
        put32(flags | uint32_t((12 + valueLen) & MASK_AVP_LENGTH));
        put32(VID_VESK_SOFTWARE);
    }
    // Rounds the buffer size up to the next multiple of 4 with zeros, for example 17 to 20. A size
    // already aligned is left unchanged.
    void pad() { m_out.resize((m_out.size() + 3) & ~size_t(3), 0); }
    void avp(uint32_t code, const void* value, size_t len, uint32_t flags = AVP_FLAG_V | AVP_FLAG_M) {
        header(code, flags, len);
        const unsigned char* p = static_cast<const unsigned char*>(value);
        m_out.insert(m_out.end(), p, p + len);
        pad();
    }
    void avp32(uint32_t code, uint32_t v, uint32_t flags = AVP_FLAG_V | AVP_FLAG_M) {
        header(code, flags, 4);
        put32(v);
    }
    void text(uint32_t code, const std::string& s) { avp(code, s.data(), s.size()); }
    // The header is written with length 12 and patched by endGroup. Groups nest last-in first-out,
    // so each beginGroup needs exactly one matching endGroup.
    void beginGroup(uint32_t code) {
        m_groups.push_back(m_out.size());
        header(code, AVP_FLAG_V | AVP_FLAG_M, 0);
    }
    void raw(const TncMessageBuffer& b) { m_out.insert(m_out.end(), b.begin(), b.end()); }
    // The span runs from the group's header to the current end, so it includes the padding of the
    // AVPs inside. Bytes 5 to 7 are the low 24 bits of the flags/length word; byte 4 keeps the
    // flags.
    void endGroup() {
        size_t start = m_groups.back();
        m_groups.pop_back();
        if (m_out.size() - start > MASK_AVP_LENGTH) m_overflow = true;
        uint32_t len = uint32_t(m_out.size() - start) & MASK_AVP_LENGTH;
        m_out[start + 5] = uint8_t(len >> 16);
        m_out[start + 6] = uint8_t(len >> 8);
        m_out[start + 7] = uint8_t(len);
    }

    // An AVP longer than its 24-bit length field can tell.
    bool overflow() const { return m_overflow; }

private:
    TncMessageBuffer& m_out;
    std::vector<size_t> m_groups;
    bool m_overflow = false;
};

// The value is the 4-byte big-endian message type followed by the data.
void writeImcMessage(AvpFormatter& f, const unsigned char* data, size_t len, TNC_MessageType type) {
    f.header(kAvpImcMessage, AVP_FLAG_V | AVP_FLAG_M, 4 + len);
    f.put32(type);
    TncMessageBuffer tmp(data, data + len);
    f.raw(tmp);
    f.pad();
}

}  // namespace

// A null message is written with length 0, giving a 3303 AVP that holds only the type.
void TncAvpBuilder::AddImcMessage(const unsigned char* message, uint32_t length, TNC_MessageType type) {
    AvpFormatter f(m_imcMessages);
    writeImcMessage(f, message, message ? length : 0, type);
}

// A null pointer keeps the earlier language. The prefix test ignores case: "en-US" becomes
// "Accept-Language: en-US", while text that already starts with the prefix is stored as given.
void TncAvpBuilder::SetLanguageID(const char* lang) {
    if (!lang) return;
    if (strncasecmp(lang, kLangPrefix, sizeof kLangPrefix - 1) == 0)
        m_langID = lang;
    else
        m_langID = std::string(kLangPrefix) + lang;
}

// The language and the result survive Clear.
void TncAvpBuilder::Clear() {
    m_imcMessages.clear();
    m_remed.clear();
    m_tncMessage.clear();
}

const TncMessageBuffer& TncAvpBuilder::FormatTncMessage(bool compress) {
    // Clearing first means every early return below yields an empty buffer.
    m_tncMessage.clear();
    TncMessageBuffer inner;
    AvpFormatter f(inner);
    f.beginGroup(kAvpImcMessages);
    f.raw(m_imcMessages);
    f.endGroup();
    if (!m_langID.empty()) f.text(kAvpLanguage, m_langID);
    for (const TncPolicyRemediation& r : m_remed) {
        f.beginGroup(kAvpRemediation);
        if (!r.m_policy.empty()) f.text(kAvpPolicy, r.m_policy);
        if (!r.m_instructions.empty()) f.text(kAvpInstructions, r.m_instructions);
        for (const std::string& reason : r.m_reasons) f.text(kAvpReason, reason);
        if (!r.m_actions.empty()) {
            f.beginGroup(kAvpImcMessages);
            for (const auto& a : r.m_actions) writeImcMessage(f, a.m_data.data(), a.m_data.size(), a.m_type);
            f.endGroup();
        }
        f.endGroup();
    }
    // 0xFFFFFFFF means no result, and then no 18 AVP is written.
    if (m_result != 0xFFFFFFFFu) f.avp32(kAvpHandshakeResult, m_result);
    f.avp32(kAvpVersion, 1, AVP_FLAG_V);
    if (f.overflow()) return m_tncMessage;

    AvpFormatter out(m_tncMessage);
    if (!compress) {
        out.avp(kAvpPlainMessage, inner.data(), inner.size());
        if (out.overflow()) m_tncMessage.clear();
        return m_tncMessage;
    }
    // compressBound sizes the worst case. The value is the 4-byte uncompressed length followed by
    // the zlib stream, and it is cut back to the real compressed size once compression succeeds.
    uLongf clen = compressBound(uLong(inner.size()));
    TncMessageBuffer value(4 + size_t(clen));
    QSByteWriter w(value.data(), 4);
    w.be32(uint32_t(inner.size()));
    if (::compress(value.data() + 4, &clen, inner.data(), uLong(inner.size())) != Z_OK) return m_tncMessage;
    value.resize(4 + size_t(clen));
    out.avp(kAvpCompressedMessage, value.data(), value.size());
    if (out.overflow()) m_tncMessage.clear();
    return m_tncMessage;
}
