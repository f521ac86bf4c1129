/*
 * Reads one host-check message. ParseTncPayloadMessage takes the outer AVP: code 22 is inflated
 * into m_uncompressed after its stored length is checked, and any other code is read as a plain
 * inner stream. parseInner walks the inner AVPs and hands 3300 groups to parseBatch and 3312
 * groups to parseRemediation. It records the state, language and version directly. Messages and
 * remediation records accumulate across calls until Reset. GetRemediationData packs the records
 * into malloc'ed buffers that the caller then owns.
 */
#include "kyvel_linux/Tnc/TncAvpParser.h"

#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include "xplatform/qsxp/QSByteReader.h"

// Fewer than 8 bytes left counts as the end of the stream.
bool TncAvpParser::nextAvp(QSByteReader& r, Avp& avp) {
    if (r.remaining() < 8) return false;
    uint32_t flagsLen = 0;
    r.be32(avp.code);
    r.be32(flagsLen);
    avp.vendorFlag = (flagsLen & AVP_FLAG_V) != 0;
    size_t hdr = avp.vendorFlag ? 12 : 8;
    size_t len = flagsLen & MASK_AVP_LENGTH;
    // The code and flags (8 bytes) are already consumed, so only len - 8 must still be present. A
    // length below the header size, such as 10 with the V flag set, is rejected.
    if (len < hdr || len - 8 > r.remaining()) return false;
    avp.vendor = 0;
    if (avp.vendorFlag && !r.be32(avp.vendor)) return false;
    avp.valueLen = len - hdr;
    avp.value = r.view(avp.valueLen);
    if (!avp.value && avp.valueLen) return false;
    // The padding of the last AVP may be missing.
    size_t padding = ((len + 3) & ~size_t(3)) - len;
    r.skip(padding < r.remaining() ? padding : r.remaining());
    return true;
}

bool TncAvpParser::ParseTncPayloadMessage(const unsigned char* message, size_t size) {
    // A null or too-short message counts as empty, not as broken: it returns true and changes
    // nothing.
    if (!message || size < 8) return true;
    QSByteReader r(message, size);
    Avp outer;
    // A declared length beyond what arrived, or below the header, is a broken message.
    if (!nextAvp(r, outer)) return false;
    if (outer.code != kAvpCompressedMessage) {
        // A plain stream makes as much work as an inflated one.
        if (outer.valueLen > kTncMaxInflated) return false;
        parseInner(outer.value, outer.valueLen);
        return true;
    }
    QSByteReader v(outer.value, outer.valueLen);
    uint32_t stored = 0;
    // The stored length must be 1 to kTncMaxInflated, and at least one compressed byte must follow
    // it.
    if (outer.valueLen <= 4 || !v.be32(stored) || stored == 0 || stored > kTncMaxInflated) return false;
    m_uncompressed.assign(stored, 0);
    uLongf outLen = stored;
    // The buffer holds exactly the stored size, so output larger than that makes uncompress fail.
    if (uncompress(m_uncompressed.data(), &outLen, v.current(), uLong(v.remaining())) != Z_OK) return false;
    parseInner(m_uncompressed.data(), m_uncompressed.size());
    return true;
}

void TncAvpParser::parseInner(const unsigned char* data, size_t len) {
    QSByteReader r(data, len);
    Avp a;
    // Unknown codes are skipped, and the walk stops at the first malformed AVP while keeping what
    // was read before it.
    while (nextAvp(r, a)) {
        QSByteReader v(a.value, a.valueLen);
        uint32_t n = 0;
        switch (a.code) {
        case kAvpHandshakeResult: {
            // IF-IMV recommendation to connection state; other values are ignored.
            static const TNC_ConnectionState kStates[4] = {2, 4, 3, 4};
            // For example, recommendation 2 sets state 3.
            if (v.be32(n) && n < 4) m_State = kStates[n];
            break;
        }
        case kAvpImcMessages: parseBatch(a.value, a.valueLen); break;
        // The text is kept as sent, including any "Accept-Language: " prefix.
        case kAvpLanguage: m_acceptLanguage.assign(reinterpret_cast<const char*>(a.value), a.valueLen); break;
        case kAvpRemediation: parseRemediation(a.value, a.valueLen); break;
        case kAvpVersion:
            if (v.be32(n)) m_nVersion = n;
            break;
        default: break;
        }
    }
}

void TncAvpParser::parseBatch(const unsigned char* data, size_t len) {
    QSByteReader r(data, len);
    Avp a;
    while (nextAvp(r, a)) {
        // Only 3303 AVPs with the V flag set, vendor 1411 and room for the 4-byte type are taken.
        if (a.code != kAvpImcMessage || !a.vendorFlag || a.vendor != VID_VESK_SOFTWARE || a.valueLen < 4) continue;
        QSByteReader v(a.value, a.valueLen);
        TncMessageType<TncMessageBuffer> m;
        v.be32(m.m_type);
        m.m_data.assign(v.current(), v.current() + v.remaining());
        m_messages.push_back(std::move(m));
    }
}

void TncAvpParser::parseRemediation(const unsigned char* data, size_t len) {
    QSByteReader r(data, len);
    TncPolicyRemediation rec;
    Avp a;
    // Vendor flags are not checked here. A reason that is empty is dropped.
    while (nextAvp(r, a)) {
        std::string text(reinterpret_cast<const char*>(a.value), a.valueLen);
        if (a.code == kAvpReason && !text.empty()) rec.m_reasons.push_back(text);
        else if (a.code == kAvpPolicy) rec.m_policy = text;
        else if (a.code == kAvpInstructions) rec.m_instructions = text;
        else if (a.code == kAvpImcMessages) {
            // Actions join the same m_messages as plain messages, and AVPs after the batch in this
            // group are ignored.
            parseBatch(a.value, a.valueLen);
            break;
        }
    }
    // A record is kept only with a policy and at least one of instructions or reasons.
    if (!rec.m_policy.empty() && (!rec.m_instructions.empty() || !rec.m_reasons.empty()))
        m_policyRemediation.push_back(std::move(rec));
}

void TncAvpParser::Reset() {
    m_uncompressed.clear();
    m_policyRemediation.clear();
    m_messages.clear();
    m_State = 1;
    m_nVersion = 0;
    m_acceptLanguage.clear();
}

// All seven pointers are required. Each record adds policy plus '\0', instructions plus '\0', and
// each reason plus "\n" followed by one '\0'. One more '\0' is then pushed and a final byte added.
// For one record with policy "P", p becomes "P\0\0" and the buffer is 4 bytes with length 4.
TNC_Result TncAvpParser::GetRemediationData(TNC_ConnectionState* state, uint32_t* policyLen, char** policies,
                                            uint32_t* instructionsLen, char** instructions, uint32_t* reasonsLen,
                                            char** reasons) const {
    if (!state || !policyLen || !policies || !instructionsLen || !instructions || !reasonsLen || !reasons)
        return TNC_RESULT_INVALID_PARAMETER;
    *policies = *instructions = *reasons = nullptr;
    *policyLen = *instructionsLen = *reasonsLen = 0;
    // With no records the state is reported as 2, whatever m_State holds.
    if (m_policyRemediation.empty()) {
        *state = 2;
        return TNC_RESULT_SUCCESS;
    }
    std::string p, i, r;
    for (const TncPolicyRemediation& rec : m_policyRemediation) {
        p += rec.m_policy;
        p += '\0';
        i += rec.m_instructions;
        i += '\0';
        for (const std::string& s : rec.m_reasons) r += s + "\n";
        r += '\0';
    }
    std::string* texts[3] = {&p, &i, &r};
    char** outs[3] = {policies, instructions, reasons};
    uint32_t* lens[3] = {policyLen, instructionsLen, reasonsLen};
    for (int k = 0; k < 3; ++k) {
        texts[k]->push_back('\0');
        char* b = static_cast<char*>(malloc(texts[k]->size() + 1));
        // On a failed malloc, the buffers already handed out are freed and reset, so the caller
        // owns nothing.
        if (!b) {
            for (int j = 0; j < k; ++j) {
                free(*outs[j]);
                *outs[j] = nullptr;
                *lens[j] = 0;
            }
            return TNC_RESULT_OTHER;
        }
        memcpy(b, texts[k]->data(), texts[k]->size());
        b[texts[k]->size()] = '\0';
        *outs[k] = b;
        *lens[k] = uint32_t(texts[k]->size() + 1);
    }
    *state = m_State;
    return TNC_RESULT_SUCCESS;
}
