/*
 * Connects the key-management handler to IPC framing. The connection object carries frames out
 * through sendToZrp and passes incoming messages to receiveKmpMsg, while the exchange is the bound
 * conversation that outgoing messages use. receiveFromZrp splits stream bytes into frames. Because
 * a message handler may delete the handler object, m_destroyed points at a local flag during the
 * loop, and the destructor sets that flag.
 */
#include "xplatform/qsipsec/IpsecKmpHandler.h"

#include "xplatform/qsxp/QSLog.h"
#include "xplatform/qsxp/TLVMessage.h"

KmpIpcExchange::~KmpIpcExchange() {}

bool KmpIpcExchange::handleMessage(uint32_t cmd, const IpsecPacket& body) {
    // The result of receiveKmpMsg is passed straight back to the framing.
    return m_handler->receiveKmpMsg(int(cmd), body);
}

KmpIpcConnection::~KmpIpcConnection() {}

bool KmpIpcConnection::send(const IpsecPacket& frame) { return m_handler->sendToZrp(frame); }

void KmpIpcConnection::handleNewExchange(uint32_t cmd, const IpsecPacket& body, uint32_t src) {
    // A data message never opens the conversation: only the gateway's
    // configuration and key messages do.
    if (cmd != kQsKmpDataMsg) m_handler->kmpIpcExchange.accept(this, src);
    // Delivery happens whether or not the conversation was bound above.
    m_handler->receiveKmpMsg(int(cmd), body);
}

IpsecKmpHandler::IpsecKmpHandler() : kmpIpcExchange(this), kmpIpcConnection(this), m_destroyed(nullptr) {}

IpsecKmpHandler::~IpsecKmpHandler() {
    // Tells a running receiveFromZrp that this object is gone.
    if (m_destroyed) *m_destroyed = true;
}

bool IpsecKmpHandler::receiveFromTun(IpsecPacket& pkt, bool) { return sendKmpMsg(kQsKmpDataMsg, pkt); }

int IpsecKmpHandler::receiveFromZrp(const unsigned char* bytes, int len) {
    // Null or empty input consumes nothing.
    if (!bytes || len <= 0) return 0;
    bool destroyed = false;
    // The outer pointer is saved so that a nested call can restore it and pass a deletion outward.
    bool* outer = m_destroyed;
    m_destroyed = &destroyed;
    int total = 0;
    while (total < len) {
        uint32_t left = uint32_t(len - total);
        QsIpcHeader h;
        // The declared length is checked before dispatch, so an oversized frame is refused before
        // any of its body is handled. When no header can be read yet, dispatch decides.
        if (QsIpcReadHeader(bytes + total, left, h) && h.len > uint32_t(kKmpMaxFrameBody)) {
            QSLOG("ipsec", kQSLogError, "kmp message %u too large: %u bytes", h.cmd, h.len);
            // After the break m_destroyed is restored, and -1 is returned.
            total = -1;
            break;
        }
        uint32_t n = kmpIpcConnection.dispatchMessage(bytes + total, left);
        if (destroyed) {
            // A message handler deleted this object: touch nothing more.
            if (outer) *outer = true;
            // The count includes the frame whose handler deleted the object.
            return total + int(n);
        }
        // Zero bytes consumed means the frame is incomplete; the rest is left for the caller to
        // present again.
        if (n == 0) {
            QSLOG("ipsec", kQSLogPara, "partial message %d", int(left));
            break;
        }
        total += int(n);
    }
    m_destroyed = outer;
    return total;
}

bool IpsecKmpHandler::sendKmpMsg(int type, const IpsecPacket& body) {
    if (type == kQsKmpDataMsg) {
        // The guard skips formatting a log line for every data packet.
        if (QSLogWouldWrite(kQSLogPara))
            QSLOG("ipsec", kQSLogPara, "send kmp data message %d size %d", type, int(body.size()));
    } else {
        QSLOG("ipsec", kQSLogInfo, "send kmp message %d size %d", type, int(body.size()));
    }
    return kmpIpcExchange.sendMessage(uint32_t(type), body);
}

void IpsecKmpHandler::dumpKmpMsg(int type, const IpsecPacket& body) {
    if (type == kQsKmpDataMsg) {
        if (QSLogWouldWrite(kQSLogPara))
            QSLOG("ipsec", kQSLogPara, "received kmp data message %d size %d", type, int(body.size()));
        return;
    }
    QSLOG("ipsec", kQSLogInfo, "received kmp message %d size %d", type, int(body.size()));
    // For an invalid body no group or attribute dump is attempted.
    if (!TLVMessage::isValidMessage(body)) {
        QSLOG("ipsec", kQSLogError, "invalid kmp message %d", type);
        return;
    }
    if (!QSLogWouldWrite(kQSLogPara)) return;
    TLVMessage msg;
    if (!msg.setPacket(body)) return;
    for (const TLVGroup* g = msg.firstGroup(); g; g = msg.nextGroup(g)) {
        int gt = TLVMessage::getType(g);
        QSLOG("qsipsec", kQSLogPara, "received tlv group: group %d, len %d", gt, int(TLVMessage::getLength(g)));
        for (const TLVAttr* a = msg.firstValue(g, 0); a; a = msg.nextValue(g, a, 0))
            QSLOG("qsipsec", kQSLogPara, "received tlv attr: group %d, attr %d, len %d", gt,
                  int(TLVMessage::getType(a)), int(TLVMessage::getLength(a)));
    }
}
