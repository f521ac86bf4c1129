// Writes one host-check message: an outer AVP (22 compressed, 19 plain)
// around the inner stream of collector messages, language, remediation
// records, result and version.
#pragma once

#include "kyvel_linux/Tnc/TncAvp.h"

class TncAvpBuilder {
public:
    void AddImcMessage(const unsigned char* message, uint32_t length, TNC_MessageType type);
    void AddPolicyRemediation(const TncPolicyRemediation& remediation) { m_remed.push_back(remediation); }
    void SetLanguageID(const char* lang);
    // Empty when compression fails or an AVP would not fit its 24-bit length.
    const TncMessageBuffer& FormatTncMessage(bool compress);
    void Clear();

private:
    TNC_IMV_Action_Recommendation m_result = 0xFFFFFFFFu;
    std::string m_langID;
    TncMessageBuffer m_imcMessages;
    TncMessageBuffer m_tncMessage;
    TncPolicyRemediationContainer m_remed;
};
