// Reads one host-check message back into collector messages, remediation
// records, the connection state and the language. Every read stays within
// the bytes given.
#pragma once

#include <stddef.h>

#include "kyvel_linux/Tnc/TncAvp.h"

class QSByteReader;

class TncAvpParser {
public:
    bool ParseTncPayloadMessage(const unsigned char* message, size_t size);
    TNC_Result GetRemediationData(TNC_ConnectionState* state, uint32_t* policyLen, char** policies,
                                  uint32_t* instructionsLen, char** instructions, uint32_t* reasonsLen,
                                  char** reasons) const;
    void Reset();

    const TncMessageContainerType& messages() const { return m_messages; }
    const TncPolicyRemediationContainer& remediations() const { return m_policyRemediation; }
    TNC_ConnectionState state() const { return m_State; }
    uint32_t version() const { return m_nVersion; }
    const std::string& language() const { return m_acceptLanguage; }

private:
    struct Avp {
        uint32_t code;
        bool vendorFlag;
        uint32_t vendor;
        const unsigned char* value;
        size_t valueLen;
    };
    // The next well-formed AVP, or false at the end or at one that runs past it.
    static bool nextAvp(QSByteReader& r, Avp& avp);
    void parseInner(const unsigned char* data, size_t len);
    void parseBatch(const unsigned char* data, size_t len);
    void parseRemediation(const unsigned char* data, size_t len);

    TncMessageBuffer m_uncompressed;
    TncPolicyRemediationContainer m_policyRemediation;
    TncMessageContainerType m_messages;
    TNC_ConnectionState m_State = 1;
    uint32_t m_nVersion = 0;
    std::string m_acceptLanguage;
};
