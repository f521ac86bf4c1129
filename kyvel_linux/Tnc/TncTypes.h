// IF-IMC types and the names under which the TNC client and the collector
// bind each other's functions. Header only, so that the collector needs no
// link to the client.
#pragma once

#include <stdint.h>

typedef uint32_t TNC_IMCID;
typedef uint32_t TNC_ConnectionID;
typedef uint32_t TNC_Version;
typedef uint32_t TNC_UInt32;
typedef uint32_t TNC_MessageType;
typedef uint32_t TNC_Result;
typedef uint32_t TNC_ConnectionState;
typedef uint32_t TNC_RetryReason;
typedef uint32_t TNC_IMV_Action_Recommendation;
typedef unsigned char* TNC_BufferReference;
typedef TNC_MessageType* TNC_MessageTypeList;

enum : TNC_Result {
    TNC_RESULT_SUCCESS = 0,
    TNC_RESULT_NO_COMMON_VERSION = 3,
    TNC_RESULT_INVALID_PARAMETER = 6,
    TNC_RESULT_OTHER = 9
};

// One byte, as the service and the user interface exchange it.
enum eComplianceStatus : uint8_t {
    eComplianceCheckNotStarted = 0,
    eCheckingCompliance = 1,
    eCompliancePassed = 2,
    eComplianceFailed = 3,
    eCompliancePartiallyPassed = 4
};

// Handshakes that remediations may restart in one exchange: the client
// refuses further retries, and the collector carries out no remediation past
// them, since its retry would be refused.
constexpr unsigned kMaxHandshakeRetries = 4;

// The collector's one message type: vendor 1411 in the upper 24 bits, subtype 0x16.
constexpr TNC_MessageType kHCMessageType = 0x00058316;

extern "C" {
typedef TNC_Result (*TNC_TNCC_SendMessagePointer)(TNC_IMCID, TNC_ConnectionID, TNC_BufferReference,
                                                  TNC_UInt32, TNC_MessageType);
typedef TNC_Result (*TNC_TNCC_ReportMessageTypesPointer)(TNC_IMCID, TNC_MessageTypeList, TNC_UInt32);
typedef TNC_Result (*TNC_TNCC_RequestHandshakeRetryPointer)(TNC_IMCID, TNC_ConnectionID, TNC_RetryReason);
typedef TNC_Result (*TNC_TNCC_BindFunctionPointer)(TNC_IMCID, char*, void**);

typedef TNC_Result (*TNC_IMC_InitializePointer)(TNC_IMCID, TNC_Version, TNC_Version, TNC_Version*);
typedef TNC_Result (*TNC_IMC_TerminatePointer)(TNC_IMCID);
typedef TNC_Result (*TNC_IMC_NotifyConnectionChangePointer)(TNC_IMCID, TNC_ConnectionID, TNC_ConnectionState);
typedef TNC_Result (*TNC_IMC_BeginHandshakePointer)(TNC_IMCID, TNC_ConnectionID);
typedef TNC_Result (*TNC_IMC_ReceiveMessagePointer)(TNC_IMCID, TNC_ConnectionID, TNC_BufferReference,
                                                    TNC_UInt32, TNC_MessageType);
typedef TNC_Result (*TNC_IMC_BatchEndingPointer)(TNC_IMCID, TNC_ConnectionID);
typedef TNC_Result (*TNC_IMC_ProvideBindFunctionPointer)(TNC_IMCID, TNC_TNCC_BindFunctionPointer);
}

inline const char* const tncUpdateUrl = "/quve-na/hc/tnchcupdate.cgi";
inline const char* const tnccSendMsgFuncStr = "TNC_TNCC_SendMessage";
inline const char* const tnccReportMsgTypesFuncStr = "TNC_TNCC_ReportMessageTypes";
inline const char* const tnccReqHandshakeRetryFuncStr = "TNC_TNCC_RequestHandshakeRetry";
