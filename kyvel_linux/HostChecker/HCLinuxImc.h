// The integrity measurement collector: asks the gateway for its policy,
// keeps the policies in a table, evaluates them and answers with a verdict
// word and a result text, or carries out a remediation and asks for a new
// handshake.
#pragma once

#include <map>
#include <string>

#include "kyvel_linux/HostChecker/HCRule.h"
#include "kyvel_linux/Tnc/TncTypes.h"

typedef std::map<std::string, HCPolicy*> policyHash;

enum _eTNCCPayloadParseResult { eTNCCPayloadParseFailed = 0, ePolicyParseSuccessful = 1, eRemediateParseSuccessful = 2 };
enum _eRuleTypes { eFileRule = 1, eProcessRule = 2, ePortRule = 3, ePolicyData = 4 };

class HCLinuxImc {
public:
    static constexpr const char* handshakeMsg = "policy request";
    // Every message evaluates the whole table: it and each message are bounded.
    // A policy's name is a few dozen characters and a parameter's value a
    // path, a port list or some checksums: the bounds on them are far above
    // that and keep the table and each result text small (a result is at
    // most kMaxPolicies names with an error each, about 280 KiB).
    enum { kMaxPolicies = 256, kMaxRulesPerMessage = 256, kMaxPolicyName = 1024, kMaxParameterValue = 16384 };
    // What the table's policies hold together, counted before a rule is
    // built: the bytes of their names and values, and the entries of their
    // checksum lists (each costs a string whatever its length). A policy
    // names one file, process or port list and a few checksums, about a KiB:
    // a full table of them is some 300 KiB and a few thousand entries.
    static constexpr size_t kMaxTableBytes = size_t(2) << 20;
    enum { kMaxTableEntries = 16384 };
    // Files to delete and processes to end in one remediation: it undoes what
    // failed policies found, one file or process each, so a full table needs
    // kMaxPolicies; an item is a path or a name with its checksums.
    enum { kMaxRemediationItems = 4 * kMaxPolicies, kMaxRemediationItem = kMaxParameterValue };

    HCLinuxImc() {}
    virtual ~HCLinuxImc() { clearPolicyHash(); }
    HCLinuxImc(const HCLinuxImc&) = delete;
    HCLinuxImc& operator=(const HCLinuxImc&) = delete;

    static HCLinuxImc& getInstance();

    void initialize(const TNC_IMCID& imcId) {
        m_imcId = imcId;
        m_remediations = 0;
    }
    void setSendMsgPointer(TNC_TNCC_SendMessagePointer p) { m_pSendMessage = p; }
    void setReqHandshakePointer(TNC_TNCC_RequestHandshakeRetryPointer p) { m_pRetryHandshake = p; }
    TNC_Result beginHandshake(TNC_IMCID imcId, TNC_ConnectionID connId);
    TNC_Result receiveMessage(TNC_IMCID imcId, TNC_ConnectionID connId, const std::string& message);

    // Exposed for tests: the table, and one evaluation of it.
    const policyHash& policies() const { return mPoliciesHash; }
    void evaluatePolicies(std::string& result, eComplianceStatus& status);
    _eTNCCPayloadParseResult parseMessage(const std::string& message);
    void clearPolicyHash();
    size_t heldBytes() const { return m_heldBytes; }
    size_t heldEntries() const { return m_heldEntries; }

private:
    bool extractPolicy(const std::string& text);
    // False when the table is full (logged, exchange abandoned).
    bool extractRuleProps(const std::string& value);
    bool setUpHCPolicy(strHash& props);
    // Counts the actions carried out and those that failed; none when there
    // is no action or the exchange has had its remediations.
    void extractRemediationData(const std::string& text, size_t* done, size_t* failed);
    TNC_Result send(TNC_ConnectionID connId, const std::string& text);

    policyHash mPoliciesHash;
    TNC_TNCC_SendMessagePointer m_pSendMessage = nullptr;
    TNC_TNCC_RequestHandshakeRetryPointer m_pRetryHandshake = nullptr;
    TNC_IMCID m_imcId = 0;
    unsigned m_remediations = 0;  // in this exchange
    size_t m_heldBytes = 0;       // the table's, see kMaxTableBytes
    size_t m_heldEntries = 0;
    size_t m_emptyEntries = 0;    // dropped from the lists of the message being read
    bool m_inRetry = false;
};

extern "C" {
TNC_Result TNC_IMC_Initialize(TNC_IMCID imcID, TNC_Version minVersion, TNC_Version maxVersion,
                              TNC_Version* pOutActualVersion);
TNC_Result TNC_IMC_Terminate(TNC_IMCID imcID);
TNC_Result TNC_IMC_NotifyConnectionChange(TNC_IMCID imcID, TNC_ConnectionID connectionID,
                                          TNC_ConnectionState newState);
TNC_Result TNC_IMC_BeginHandshake(TNC_IMCID imcID, TNC_ConnectionID connectionID);
TNC_Result TNC_IMC_ReceiveMessage(TNC_IMCID imcID, TNC_ConnectionID connectionID, TNC_BufferReference messageBuffer,
                                  TNC_UInt32 messageLength, TNC_MessageType messageType);
TNC_Result TNC_IMC_BatchEnding(TNC_IMCID imcID, TNC_ConnectionID connectionID);
TNC_Result TNC_IMC_ProvideBindFunction(TNC_IMCID imcID, TNC_TNCC_BindFunctionPointer bindFunction);
}
