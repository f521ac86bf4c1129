// The TNC client of host checking: binds the linked-in collector, runs one
// handshake with it, carries each collector message to the gateway in a POST
// over the caller's QSClient and hands the reply's messages back.
//
// The exchange is a loop: a message the collector sends while a reply is
// being delivered is queued and posted by the loop, so a gateway that never
// ends the exchange meets a cap on rounds and retries instead of unbounded
// recursion.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <string>

#include "kyvel_linux/Tnc/TncAvp.h"
#include "kyvel_linux/Tnc/TncTypes.h"

class QSClient;
class QSStr;
class TncAvpParser;

struct TNCC_IMC_EntryPoints {
    TNC_IMC_InitializePointer pInitialize;
    TNC_IMC_TerminatePointer pTerminate;
    TNC_IMC_NotifyConnectionChangePointer pNotifyConnectionChange;
    TNC_IMC_BeginHandshakePointer pBeginHandshake;
    TNC_IMC_ReceiveMessagePointer pReceiveMessage;
    TNC_IMC_BatchEndingPointer pBatchEnding;
    TNC_IMC_ProvideBindFunctionPointer pProvideBindFunction;
};

typedef struct TNCC_IMC_tag {
    TNC_ConnectionID m_connId;
    TNC_Version nVersion;
    TNC_MessageTypeList pSupportedMessageTypes;
    TNC_UInt32 nSupportedMessageCount;
    TNCC_IMC_EntryPoints ftbl;
} TNCC_IMC;

extern const char* const TNCC_IMC_EntryPointNames[7];

class HostCheckerLinuxTNCC {
public:
    // POSTs one handshake may make, handshakes a remediation may restart,
    // collector messages taken from one reply, and seconds for the exchange.
    enum { kMaxRounds = 32, kMaxRetries = kMaxHandshakeRetries, kMaxMessagesPerReply = 8, kExchangeSeconds = 300 };
    // Bytes of collector messages waiting to be posted. A result text is at
    // most the table's policies with their names and an error each (about
    // 280 KiB, see HCLinuxImc); the answers to one full reply fit many times.
    static constexpr size_t kMaxOutboxBytes = size_t(4) << 20;
    // Bytes of one reply, refused as they are read. Its payload inflates to
    // at most kTncMaxInflated (1 MiB), and zlib output of that or a plain
    // stream of it is base64 of at most about 1.4 MiB with its line feeds.
    static constexpr int kMaxReplyBytes = 2 << 20;

    HostCheckerLinuxTNCC();
    virtual ~HostCheckerLinuxTNCC();
    HostCheckerLinuxTNCC(const HostCheckerLinuxTNCC&) = delete;
    HostCheckerLinuxTNCC& operator=(const HostCheckerLinuxTNCC&) = delete;

    static HostCheckerLinuxTNCC& getInstance();

    bool initialize(QSClient* client);
    void startHostChecks();
    eComplianceStatus getHCStatus() const { return hcStatus; }
    // The exchange's deadline, the bytes its checksums may read and the
    // folder entries its file rules may examine; tests lower them.
    void setExchangeSeconds(int seconds) { m_exchangeSeconds = seconds; }
    void setDigestBytes(uint64_t bytes) { m_digestBytes = bytes; }
    void setFolderEntries(uint64_t entries) { m_folderEntries = entries; }
    // The most bytes the outbox held during the last exchange.
    size_t outboxPeakBytes() const { return m_outboxPeak; }

    bool sendMessage(TNC_IMCID imcID, TNC_ConnectionID connectionID, TNC_BufferReference message,
                     TNC_UInt32 messageLength, TNC_MessageType messageType);
    bool reportMessageTypes(TNC_IMCID imcID, TNC_MessageTypeList supportedTypes, TNC_UInt32 typeCount);
    bool requestHandshakeRetry(TNC_IMCID imcID, TNC_ConnectionID connectionID, TNC_UInt32 reason);

    // Parts of the exchange, public so that tests can drive them alone.
    static bool packageTncData(const unsigned char* data, size_t length, bool firstHandshake,
                               TNC_ConnectionID connId, std::string& body);
    // The reply's id and payload; false when it carries no "connId=" or no payload.
    static bool parseReply(const std::string& reply, bool& haveConnId, TNC_ConnectionID& connId,
                           TncMessageBuffer& payload);

private:
    struct Pending {
        TncMessageBuffer message;
        TNC_MessageType type;
    };

    void doPeriodicHostChecks();
    bool loadImc(TNCC_IMC* imc);
    static void* getFunc(const char* name);
    bool postMessage(const Pending& p);
    bool sendTncMsg(const std::string& body, std::string& reply);
    bool extractTncPayload(TNC_IMCID imcId, const std::string& reply);
    void deliverImcMessages(TNC_IMCID imcId, const TncAvpParser& parser);
    void cleanUp(bool firstTime);
    // True, and the exchange failed, once it is over one of its limits or abandoned.
    bool pastDeadline();
    // Fails the exchange at once and drops what waits to be posted.
    void failExchange();
    void clearOutbox();

    bool m_firstHandshake;
    QSClient* m_pQsClient;
    TNCC_IMC m_ImcObj[1];

public:
    eComplianceStatus hcStatus;

private:
    bool m_inHandshake = false;
    bool m_failed = false;
    int m_retries = 0;
    int m_exchangeSeconds = kExchangeSeconds;
    uint64_t m_digestBytes;
    uint64_t m_folderEntries;
    std::deque<Pending> m_outbox;
    size_t m_outboxBytes = 0;
    size_t m_outboxPeak = 0;
};

extern "C" {
TNC_Result TNC_TNCC_SendMessage(TNC_IMCID imcID, TNC_ConnectionID connectionID, TNC_BufferReference message,
                                TNC_UInt32 messageLength, TNC_MessageType messageType);
TNC_Result TNC_TNCC_ReportMessageTypes(TNC_IMCID imcID, TNC_MessageTypeList supportedTypes, TNC_UInt32 typeCount);
TNC_Result TNC_TNCC_RequestHandshakeRetry(TNC_IMCID imcID, TNC_ConnectionID connectionID, TNC_RetryReason reason);
TNC_Result TNC_TNCC_BindFunction(TNC_IMCID imcID, char* functionName, void** pOutfunctionPointer);
}
