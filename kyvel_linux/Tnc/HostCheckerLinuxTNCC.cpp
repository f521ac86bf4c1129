/*
 * Runs the client side of a TNC host-check exchange between the collector linked into this program
 * and a gateway reached over QSClient. initialize fills the collector's entry points by name,
 * starts the collector as id 0 and hands it TNC_TNCC_BindFunction, through which it finds the
 * callbacks that reach the one shared instance. doPeriodicHostChecks begins a handshake, then
 * posts queued collector messages one per round; each reply is parsed for a connection id and a
 * base64 payload whose messages go back to the collector, which may queue more. A message equal to
 * a verdict text sets hcStatus instead of being posted. Every exchange ends in cleanUp, which
 * drops the client and the bindings, so initialize must run again before the next one.
 */
#include "kyvel_linux/Tnc/HostCheckerLinuxTNCC.h"

#include <stdlib.h>
#include <string.h>

#include "kyvel_linux/HostChecker/HCExchangeLimits.h"
#include "kyvel_linux/HostChecker/HCLinuxImc.h"
#include "kyvel_linux/Tnc/TncAvpBuilder.h"
#include "kyvel_linux/Tnc/TncAvpParser.h"
#include "xplatform/qsclient/QSClient.h"
#include "xplatform/qsxp/QSLog.h"
#include "xplatform/qsxp/QSUtilBase64.h"

// Log tag passed to every QSLOG call in this file.
#define EV "kyvelsvc"

// Same order as the slots in loadImc: the name at index i fills slot i.
const char* const TNCC_IMC_EntryPointNames[7] = {
    "TNC_IMC_Initialize",   "TNC_IMC_Terminate",   "TNC_IMC_NotifyConnectionChange",
    "TNC_IMC_BeginHandshake", "TNC_IMC_ReceiveMessage", "TNC_IMC_BatchEnding",
    "TNC_IMC_ProvideBindFunction"};

namespace {
// The instance getInstance returns; the extern "C" callbacks reach the client only through it.
HostCheckerLinuxTNCC m_hcObj;

// A collector message whose bytes equal one of these texts exactly, with no terminator, is a
// verdict; kVerdictStatus at the same index is the status it sets.
const char* const kVerdicts[3] = {"HC_FAILED", "HC_PASSED", "HC_PARTIALLY_PASSED"};
const eComplianceStatus kVerdictStatus[3] = {eComplianceFailed, eCompliancePassed, eCompliancePartiallyPassed};
}  // namespace

HostCheckerLinuxTNCC::HostCheckerLinuxTNCC()
    : hcStatus(eComplianceCheckNotStarted),
      m_digestBytes(HCExchangeLimits::kDigestBytes),
      m_folderEntries(HCExchangeLimits::kFolderEntries) {
    memset(m_ImcObj, 0, sizeof m_ImcObj);
    // With firstTime true the type list pointer is reset without being freed, since nothing was
    // allocated yet.
    cleanUp(true);
}

// cleanUp nulls the pointer after each free, so this sees null or the list of the last exchange.
HostCheckerLinuxTNCC::~HostCheckerLinuxTNCC() { free(m_ImcObj[0].pSupportedMessageTypes); }

HostCheckerLinuxTNCC& HostCheckerLinuxTNCC::getInstance() { return m_hcObj; }

// Exact-name lookup in a fixed table; null or unknown names give null, which loadImc stores as is.
void* HostCheckerLinuxTNCC::getFunc(const char* name) {
    // The one collector is linked in; nothing is loaded at run time.
    static const struct {
        const char* name;
        void* fn;
    } kTable[] = {
        {"TNC_IMC_Initialize", reinterpret_cast<void*>(&TNC_IMC_Initialize)},
        {"TNC_IMC_Terminate", reinterpret_cast<void*>(&TNC_IMC_Terminate)},
        {"TNC_IMC_NotifyConnectionChange", reinterpret_cast<void*>(&TNC_IMC_NotifyConnectionChange)},
        {"TNC_IMC_BeginHandshake", reinterpret_cast<void*>(&TNC_IMC_BeginHandshake)},
        {"TNC_IMC_ReceiveMessage", reinterpret_cast<void*>(&TNC_IMC_ReceiveMessage)},
        {"TNC_IMC_BatchEnding", reinterpret_cast<void*>(&TNC_IMC_BatchEnding)},
        {"TNC_IMC_ProvideBindFunction", reinterpret_cast<void*>(&TNC_IMC_ProvideBindFunction)},
    };
    if (!name) return nullptr;
    for (const auto& e : kTable)
        if (strcmp(e.name, name) == 0) return e.fn;
    return nullptr;
}

bool HostCheckerLinuxTNCC::loadImc(TNCC_IMC* imc) {
    if (!imc) {
        QSLOG(EV, kQSLogError, "Invalid input");
        return false;
    }
    void** slots[7] = {
        reinterpret_cast<void**>(&imc->ftbl.pInitialize),     reinterpret_cast<void**>(&imc->ftbl.pTerminate),
        reinterpret_cast<void**>(&imc->ftbl.pNotifyConnectionChange),
        reinterpret_cast<void**>(&imc->ftbl.pBeginHandshake), reinterpret_cast<void**>(&imc->ftbl.pReceiveMessage),
        reinterpret_cast<void**>(&imc->ftbl.pBatchEnding),    reinterpret_cast<void**>(&imc->ftbl.pProvideBindFunction)};
    // A name with no entry leaves its slot null; the callers test a slot before calling it, so
    // this never fails for a non-null imc.
    for (int i = 0; i < 7; ++i) *slots[i] = getFunc(TNCC_IMC_EntryPointNames[i]);
    return true;
}

// Order matters: slots are filled, the collector is started as id 0 for version 1 only, then given
// the bind function. Any failure runs cleanUp(false), which also forgets the client.
bool HostCheckerLinuxTNCC::initialize(QSClient* client) {
    m_pQsClient = client;
    TNCC_IMC& imc = m_ImcObj[0];
    if (!loadImc(&imc)) {
        cleanUp(false);
        return false;
    }
    if (!imc.ftbl.pInitialize) {
        QSLOG(EV, kQSLogError, "TNCC initialization failed,no interface provided to initialize IMC, imcId: %d", 0);
        cleanUp(false);
        return false;
    }
    if (imc.ftbl.pInitialize(0, 1, 1, &imc.nVersion) != TNC_RESULT_SUCCESS) {
        QSLOG(EV, kQSLogError, "IMC initialization failed");
        cleanUp(false);
        return false;
    }
    if (!imc.ftbl.pProvideBindFunction) {
        QSLOG(EV, kQSLogError, "TNCC initialization failed,no interface provided by IMC to bind functions, imcId: %d",
              0);
        cleanUp(false);
        return false;
    }
    if (imc.ftbl.pProvideBindFunction(0, &TNC_TNCC_BindFunction) != TNC_RESULT_SUCCESS) {
        QSLOG(EV, kQSLogError, "IMC initialization failed");
        cleanUp(false);
        return false;
    }
    // Connection id 0 until a gateway reply names another (see extractTncPayload).
    imc.m_connId = 0;
    return true;
}

void HostCheckerLinuxTNCC::startHostChecks() { doPeriodicHostChecks(); }

void HostCheckerLinuxTNCC::doPeriodicHostChecks() {
    TNCC_IMC& imc = m_ImcObj[0];
    // A handshake that fails or brings no verdict must not report an earlier one.
    hcStatus = eComplianceCheckNotStarted;
    m_firstHandshake = true;
    m_failed = false;
    m_retries = 0;
    clearOutbox();
    m_outboxPeak = 0;
    // The limits bound the collector's work too, also in the children that do it.
    HCExchangeLimits::begin(m_exchangeSeconds, m_digestBytes, m_folderEntries);
    if (!imc.ftbl.pBeginHandshake) {
        QSLOG(EV, kQSLogError, "No interface provided for handshake");
        m_failed = true;
    } else {
        m_inHandshake = true;
        // Beginning the handshake normally makes the collector call sendMessage, which queues its
        // first message for the loop below.
        if (imc.ftbl.pBeginHandshake(0, imc.m_connId) != TNC_RESULT_SUCCESS) {
            QSLOG(EV, kQSLogError, "Handshake failed with IMC, imcId: %d", 0);
            m_failed = true;
        }
        int rounds = 0;
        // Posting one message delivers its reply, which may queue more; the loop ends on failure,
        // an empty outbox or a passed limit. With kMaxRounds 32, the 33rd round fails the
        // exchange.
        while (!m_failed && !m_outbox.empty() && !pastDeadline()) {
            if (++rounds > kMaxRounds) {
                QSLOG(EV, kQSLogError, "Too many host-check rounds, handshake abandoned after %d", kMaxRounds);
                m_failed = true;
                break;
            }
            Pending p = std::move(m_outbox.front());
            m_outbox.pop_front();
            // Taken off the count before posting, as the post may re-enter sendMessage and add
            // answers.
            m_outboxBytes -= p.message.size();
            if (!postMessage(p)) m_failed = true;
        }
        // One last check while m_inHandshake is still true; after it is cleared pastDeadline
        // always returns false.
        pastDeadline();
        m_inHandshake = false;
        clearOutbox();
    }
    HCExchangeLimits::end();
    // A remediation is only asked for after a check that did not pass, so a
    // handshake it restarted that brings no verdict has not passed either.
    if (m_failed || (m_retries > 0 && hcStatus == eComplianceCheckNotStarted)) hcStatus = eComplianceFailed;
    QSLOG(EV, kQSLogInfo, "HC handshake complete");
    // Frees the type list and clears the bindings and the client pointer.
    cleanUp(false);
}

bool HostCheckerLinuxTNCC::sendMessage(TNC_IMCID imcID, TNC_ConnectionID connectionID, TNC_BufferReference message,
                                       TNC_UInt32 messageLength, TNC_MessageType messageType) {
    QSLOG(EV, kQSLogInfo, "Entering HC sendMessage routine");
    if (imcID != 0) {
        QSLOG(EV, kQSLogError, "Invalid ImcId");
        return false;
    }
    // A null buffer is refused only with a nonzero length; an empty message goes on to be queued.
    if (!message && messageLength) return false;
    for (int i = 0; i < 3; ++i) {
        size_t n = strlen(kVerdicts[i]);
        // Verdicts are matched before the handshake test, so one is taken at any time; "HC_PASSED"
        // must arrive as exactly 9 bytes.
        if (messageLength == n && memcmp(message, kVerdicts[i], n) == 0) {
            hcStatus = kVerdictStatus[i];
            return true;
        }
    }
    if (!m_inHandshake) {
        QSLOG(EV, kQSLogError, "No interface provided for handshake");
        return false;
    }
    if (messageLength > kTncMaxImcMessage) {
        QSLOG(EV, kQSLogError, "Collector message of %u bytes is too long to send", unsigned(messageLength));
        // The gateway never gets this answer: the verdict before it does not stand.
        failExchange();
        return false;
    }
    // Only one message is posted per round, and a gateway may ask for eight
    // per reply: what waits is bounded, not just each message.
    if (messageLength > kMaxOutboxBytes - m_outboxBytes) {
        QSLOG(EV, kQSLogError,
              "Collector message of %u bytes refused: %zu bytes already wait to be sent, at most %zu may; "
              "exchange abandoned",
              unsigned(messageLength), m_outboxBytes, kMaxOutboxBytes);
        failExchange();
        return false;
    }
    (void)connectionID;  // posted with the newest id the gateway gave, see postMessage
    Pending p;
    p.message.assign(message, message + messageLength);
    p.type = messageType;
    m_outbox.push_back(std::move(p));
    m_outboxBytes += messageLength;
    // Reported by outboxPeakBytes.
    if (m_outboxBytes > m_outboxPeak) m_outboxPeak = m_outboxBytes;
    return true;
}

void HostCheckerLinuxTNCC::failExchange() {
    m_failed = true;
    // The collector stops its work as well: nothing it finishes is posted.
    HCExchangeLimits::abandon();
    clearOutbox();
}

void HostCheckerLinuxTNCC::clearOutbox() {
    m_outbox.clear();
    m_outboxBytes = 0;
}

// Wraps one message in an AVP frame, packages it, posts it and delivers the reply; any false here
// fails the exchange in the caller's loop.
bool HostCheckerLinuxTNCC::postMessage(const Pending& p) {
    TncAvpBuilder builder;
    builder.AddImcMessage(p.message.data(), uint32_t(p.message.size()), p.type);
    const TncMessageBuffer& tnc = builder.FormatTncMessage(true);
    if (tnc.empty()) {
        QSLOG(EV, kQSLogError, "Failed to allocate memory");
        return false;
    }
    std::string body, reply;
    // Messages queued while one reply was delivered answer that reply, but
    // the gateway may have given a newer id since: it expects the newest.
    if (!packageTncData(tnc.data(), tnc.size(), m_firstHandshake, m_ImcObj[0].m_connId, body)) {
        QSLOG(EV, kQSLogError, "Failed to package tnc data");
        return false;
    }
    if (!sendTncMsg(body, reply)) {
        QSLOG(EV, kQSLogError, "Failed to send tnc data");
        return false;
    }
    if (!extractTncPayload(0, reply)) {
        QSLOG(EV, kQSLogError, "Failed to extract payload from the response");
        return false;
    }
    return true;
}

bool HostCheckerLinuxTNCC::packageTncData(const unsigned char* data, size_t length, bool firstHandshake,
                                          TNC_ConnectionID connId, std::string& body) {
    QSLOG(EV, kQSLogInfo, "Entering packageTncData");
    // Keeps the int conversions in range: 0x3fffffff bytes encode to about 1.43e9 characters,
    // under INT_MAX.
    if (length > 0x3fffffff) return false;
    // Base64 needs 4 characters per started 3 bytes plus 2 spare; 10 bytes give (12 / 3) * 4 + 2 =
    // 18.
    std::string b64(((length + 2) / 3) * 4 + 2, '\0');
    QSLOG(EV, kQSLogInfo, "Base64 encoding the tnc payload");
    if (QSUtilEncode64(data, int(length), &b64[0], int(b64.size())) != 0) return false;
    // Trims the unused zero bytes after the encoded text.
    b64.resize(strlen(b64.c_str()));
    body = "connId=" + std::to_string(connId) + ";timestamp=0;msg=" + b64 + ";";
    if (firstHandshake) body += "firsttime=1;";
    QSLOG(EV, kQSLogInfo, "Leaving packageTncData");
    return true;
}

bool HostCheckerLinuxTNCC::sendTncMsg(const std::string& body, std::string& reply) {
    QSLOG(EV, kQSLogInfo, "sending HC tnc update message to OXA");
    if (!m_pQsClient) {
        QSLOG(EV, kQSLogError, "QSClient member pointer is not initialised");
        return false;
    }
    // The exchange's deadline bounds each send and read, not only the rounds between them.
    long ms = HCExchangeLimits::msLeft();
    // No time left means no send at all, which fails the exchange.
    if (ms <= 0) return false;
    QSStr out;
    // The reply size cap and the remaining milliseconds both go to the request itself.
    if (m_pQsClient->getPostResponse(tncUpdateUrl, QSStr(body.c_str()), out, kMaxReplyBytes, ms) != 0) return false;
    reply.assign(out.c_str(), size_t(out.length()));
    return true;
}

// Each field runs to the first blank line ("\n\n") after it. A connId with no such end or an empty
// value leaves haveConnId false without failing the parse.
bool HostCheckerLinuxTNCC::parseReply(const std::string& reply, bool& haveConnId, TNC_ConnectionID& connId,
                                      TncMessageBuffer& payload) {
    haveConnId = false;
    payload.clear();
    size_t c = reply.find("connId=");
    if (c == std::string::npos) {
        QSLOG(EV, kQSLogError, "connId not found in the response from the server");
        return false;
    }
    c += 7;
    size_t end = reply.find("\n\n", c);
    if (end != std::string::npos && end > c) {
        // Non-digits end the number; text with no leading digits gives id 0.
        connId = TNC_ConnectionID(strtoull(reply.substr(c, end - c).c_str(), nullptr, 10));
        haveConnId = true;
        QSLOG(EV, kQSLogInfo, "ConnID: %u", connId);
    }
    size_t m = reply.find("msg=");
    if (m != std::string::npos) {
        m += 4;
        end = reply.find("\n\n", m);
        if (end != std::string::npos && end > m) {
            std::string text;
            text.reserve(end - m);
            for (size_t i = m; i < end; ++i)
                if (reply[i] != '\n') text += reply[i];
            // Room for 3 bytes per 4 characters plus one: 8 characters give 7 bytes, then shrunk
            // to the decoded count.
            payload.resize((text.size() + 3) / 4 * 3 + 1);
            int n = 0;
            // A length not a multiple of four or a character outside the
            // alphabet is a broken reply, not a reply without messages.
            if (text.size() > 0x3fffffff ||
                QSUtilDecode64(text.data(), int(text.size()), payload.data(), int(payload.size()), &n) != 0)
                n = 0;
            payload.resize(size_t(n));
        }
    }
    // A missing, empty or undecodable payload all end here as failure.
    if (payload.empty()) {
        QSLOG(EV, kQSLogError, "No Tnc payload in the response from the server");
        return false;
    }
    return true;
}

bool HostCheckerLinuxTNCC::extractTncPayload(TNC_IMCID imcId, const std::string& reply) {
    QSLOG(EV, kQSLogInfo, "extracting Tnc payload");
    bool haveConnId = false;
    TNC_ConnectionID connId = 0;
    TncMessageBuffer payload;
    bool ok = parseReply(reply, haveConnId, connId, payload);
    // The id is kept even when the payload is bad, so later posts carry the newest one.
    if (haveConnId) m_ImcObj[imcId].m_connId = connId;
    if (!ok) return false;
    TncAvpParser parser;
    if (!parser.ParseTncPayloadMessage(payload.data(), payload.size())) {
        QSLOG(EV, kQSLogError, "Error parsing TNC message");
        return false;
    }
    deliverImcMessages(imcId, parser);
    return true;
}

// Refuses a reply of more than 8 messages outright. Each message that is non-empty and of a type
// the collector reported goes to pReceiveMessage, which may re-enter sendMessage or
// requestHandshakeRetry.
void HostCheckerLinuxTNCC::deliverImcMessages(TNC_IMCID imcId, const TncAvpParser& parser) {
    const TncMessageContainerType& msgs = parser.messages();
    if (msgs.empty()) {
        QSLOG(EV, kQSLogError, "No messages to deliver");
        return;
    }
    // Each message may make the collector evaluate its whole table.
    if (msgs.size() > kMaxMessagesPerReply) {
        QSLOG(EV, kQSLogError, "Reply with %zu collector messages refused, at most %d are taken", msgs.size(),
              int(kMaxMessagesPerReply));
        m_failed = true;
        return;
    }
    TNCC_IMC& imc = m_ImcObj[imcId];
    for (const auto& m : msgs) {
        // Checked before each delivery, as a delivery may fail the exchange or use up its time.
        if (m_failed || pastDeadline()) return;
        // A collector that never reported its types gets nothing.
        if (m.m_data.empty() || imc.nSupportedMessageCount == 0) continue;
        bool known = false;
        for (TNC_UInt32 i = 0; i < imc.nSupportedMessageCount; ++i)
            if (imc.pSupportedMessageTypes[i] == m.m_type) known = true;
        if (!known) {
            QSLOG(EV, kQSLogError, "Unsupported message type received");
            continue;
        }
        if (!imc.ftbl.pReceiveMessage) continue;
        QSLOG(EV, kQSLogInfo, "Delivering message to IMCid: %d, message_size: %d", int(imcId), int(m.m_data.size()));
        imc.ftbl.pReceiveMessage(imcId, imc.m_connId, const_cast<unsigned char*>(m.m_data.data()),
                                 TNC_UInt32(m.m_data.size()), m.m_type);
    }
    // Marks the exchange failed if the last delivery overran its limits.
    pastDeadline();
}

bool HostCheckerLinuxTNCC::reportMessageTypes(TNC_IMCID imcID, TNC_MessageTypeList supportedTypes,
                                              TNC_UInt32 typeCount) {
    if (imcID != 0) {
        QSLOG(EV, kQSLogError, "Invalid imcId");
        return false;
    }
    // Between 1 and 1024 types are taken.
    if (typeCount == 0 || !supportedTypes || typeCount > 1024) {
        QSLOG(EV, kQSLogError, "Invalid supported types count");
        return false;
    }
    // Copied, so the collector's array need not outlive the call; the copy replaces any earlier
    // list.
    TNC_MessageTypeList copy = static_cast<TNC_MessageTypeList>(malloc(sizeof(TNC_MessageType) * typeCount));
    if (!copy) return false;
    memcpy(copy, supportedTypes, sizeof(TNC_MessageType) * typeCount);
    free(m_ImcObj[0].pSupportedMessageTypes);
    m_ImcObj[0].pSupportedMessageTypes = copy;
    m_ImcObj[0].nSupportedMessageCount = typeCount;
    return true;
}

// Only while a handshake runs; the reason is not used. Retries count per exchange, so with
// kMaxRetries N the (N+1)th fails it.
bool HostCheckerLinuxTNCC::requestHandshakeRetry(TNC_IMCID imcID, TNC_ConnectionID connectionID, TNC_UInt32) {
    if (imcID != 0) return false;
    TNCC_IMC& imc = m_ImcObj[0];
    if (!imc.ftbl.pBeginHandshake || !m_inHandshake) {
        QSLOG(EV, kQSLogError, "No interface provided for handshake");
        return false;
    }
    if (++m_retries > kMaxRetries) {
        QSLOG(EV, kQSLogError, "Too many handshake retries, retry refused after %d", kMaxRetries);
        m_failed = true;
        return false;
    }
    // A new handshake: its own verdict, not the one before the remediation.
    hcStatus = eComplianceCheckNotStarted;
    if (imc.ftbl.pBeginHandshake(imcID, connectionID) != TNC_RESULT_SUCCESS) {
        QSLOG(EV, kQSLogError, "Handshake retry failed with IMC, imcId: %d", int(imcID));
        return false;
    }
    return true;
}

bool HostCheckerLinuxTNCC::pastDeadline() {
    // Outside a handshake always false; inside, a false HCExchangeLimits::ok also marks the
    // exchange failed.
    if (!m_inHandshake || HCExchangeLimits::ok()) return false;
    m_failed = true;
    return true;
}

void HostCheckerLinuxTNCC::cleanUp(bool firstTime) {
    TNCC_IMC& imc = m_ImcObj[0];
    m_firstHandshake = true;
    m_pQsClient = nullptr;
    imc.m_connId = 0;
    if (!firstTime) free(imc.pSupportedMessageTypes);
    imc.pSupportedMessageTypes = nullptr;
    imc.nSupportedMessageCount = 0;
    memset(&imc.ftbl, 0, sizeof imc.ftbl);
}

extern "C" {

// These shims turn each member's bool into TNC_RESULT_SUCCESS or TNC_RESULT_OTHER.
TNC_Result TNC_TNCC_SendMessage(TNC_IMCID imcID, TNC_ConnectionID connectionID, TNC_BufferReference message,
                                TNC_UInt32 messageLength, TNC_MessageType messageType) {
    return HostCheckerLinuxTNCC::getInstance().sendMessage(imcID, connectionID, message, messageLength, messageType)
               ? TNC_RESULT_SUCCESS
               : TNC_RESULT_OTHER;
}

TNC_Result TNC_TNCC_ReportMessageTypes(TNC_IMCID imcID, TNC_MessageTypeList supportedTypes, TNC_UInt32 typeCount) {
    return HostCheckerLinuxTNCC::getInstance().reportMessageTypes(imcID, supportedTypes, typeCount)
               ? TNC_RESULT_SUCCESS
               : TNC_RESULT_OTHER;
}

TNC_Result TNC_TNCC_RequestHandshakeRetry(TNC_IMCID imcID, TNC_ConnectionID connectionID, TNC_RetryReason reason) {
    return HostCheckerLinuxTNCC::getInstance().requestHandshakeRetry(imcID, connectionID, reason)
               ? TNC_RESULT_SUCCESS
               : TNC_RESULT_OTHER;
}

// The output is nulled first, so every failed lookup leaves a null pointer; only a null output
// pointer is INVALID_PARAMETER.
TNC_Result TNC_TNCC_BindFunction(TNC_IMCID, char* functionName, void** pOutfunctionPointer) {
    if (!pOutfunctionPointer) return TNC_RESULT_INVALID_PARAMETER;
    *pOutfunctionPointer = nullptr;
    if (!functionName) return TNC_RESULT_OTHER;
    static const struct {
        const char* name;
        void* fn;
    } kTable[] = {
        {"TNC_TNCC_BindFunction", reinterpret_cast<void*>(&TNC_TNCC_BindFunction)},
        {"TNC_TNCC_ReportMessageTypes", reinterpret_cast<void*>(&TNC_TNCC_ReportMessageTypes)},
        {"TNC_TNCC_RequestHandshakeRetry", reinterpret_cast<void*>(&TNC_TNCC_RequestHandshakeRetry)},
        {"TNC_TNCC_SendMessage", reinterpret_cast<void*>(&TNC_TNCC_SendMessage)},
    };
    for (const auto& e : kTable)
        if (strcmp(e.name, functionName) == 0) {
            *pOutfunctionPointer = e.fn;
            return TNC_RESULT_SUCCESS;
        }
    return TNC_RESULT_OTHER;
}
}
