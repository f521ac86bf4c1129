/*
 * Sends control requests over an IPC exchange and turns the replies into calls of the virtual
 * callbacks. setConnection creates the exchange on first use and starts it on the given
 * connection; each sender then wraps its body under one opcode. Incoming messages reach
 * QsZrUiApiIpcExchange::handleMessage, which picks the parser by opcode; each parser decodes the
 * TLV body and calls its callback. m_handle is shared state: an OPEN or ATTACH reply with success
 * sets it, a CLOSE reply clears it, and connect and attach assert on it.
 */
#include "xplatform/qszrsvc/QsZrUiApi.h"

#include <string.h>

#include "xplatform/qsxp/QSAssert.h"
#include "xplatform/qsxp/QSLog.h"
#include "xplatform/qszrsvc/IpcConnection.h"

#define UIAPI_EVENT "qszruiapi"

// m_exchange stays null until setConnection is given a non-null connection, and until then every
// sender returns ZR_FAILURE.
QsZrUiApi::QsZrUiApi() : m_conn(nullptr), m_handle(0), m_exchange(nullptr) {
    QSLOG(UIAPI_EVENT, kQSLogPara, "QsZrUiApi::QsZrUiApi");
}

QsZrUiApi::~QsZrUiApi() {
    QSLOG(UIAPI_EVENT, kQSLogPara, "QsZrUiApi::~QsZrUiApi");
    // Only the exchange is deleted here; m_conn is not deleted by this object.
    delete m_exchange;
}

// A null connection returns false and keeps the earlier connection. The exchange is created once
// and reused; each later call starts that same exchange on the new connection, and the result is
// whatever initiate returns.
bool QsZrUiApi::setConnection(QsIpcConnection* conn) {
    if (!conn) return false;
    m_conn = conn;
    if (!m_exchange) m_exchange = new QsZrUiApiIpcExchange(this);
    return m_exchange->initiate(conn);
}

// ZR_SUCCESS only means the message was handed to the exchange; the answer comes later through
// handleMessage and a Process parser.
ZrStatus QsZrUiApi::sendRequest(uint32_t cmd, const IpsecPacket& body) {
    if (!m_exchange || !m_exchange->sendMessage(cmd, body)) {
        QSLOG(UIAPI_EVENT, kQSLogError, "sendMesage failed");
        return ZR_FAILURE;
    }
    return ZR_SUCCESS;
}

ZrStatus QsZrUiApi::open() {
    QSLOG(UIAPI_EVENT, kQSLogPara, "QsZrUiApi::open");
    return sendRequest(ZR_MSG_OPCODE_CONTROL_OPEN_REQ, IpsecPacket());
}

ZrStatus QsZrUiApi::close() {
    QSLOG(UIAPI_EVENT, kQSLogPara, "QsZrUiApi::close");
    return sendRequest(ZR_MSG_OPCODE_CONTROL_CLOSE_REQ, IpsecPacket());
}

// When the connection is not an IpcConnection, the cast yields null, the owner check is skipped
// and the request is sent. When it is one and the peer is not root, nothing is sent.
ZrStatus QsZrUiApi::connect(TLVMessage& params) {
    QSLOG(UIAPI_EVENT, kQSLogPara, "QsZrUiApi::connect");
    QS_ASSERT(m_handle);
    // The body carries the cookie and proxy password. The listener has
    // answered by now, so the socket behind it shows its real owner.
    IpcConnection* ic = dynamic_cast<IpcConnection*>(m_conn);
    if (ic && !ic->peerIsRoot()) {
        QSLOG(UIAPI_EVENT, kQSLogError, "the service's port is not root's: not connecting");
        return ZR_FAILURE;
    }
    return sendRequest(ZR_MSG_OPCODE_CONTROL_CONNECT_REQ, params.getPacket());
}

ZrStatus QsZrUiApi::disconnect() {
    QSLOG(UIAPI_EVENT, kQSLogPara, "QsZrUiApi::disconnect");
    return sendRequest(ZR_MSG_OPCODE_CONTROL_DISCONNECT_REQ, IpsecPacket());
}

// m_handle is not changed here; only a successful ATTACH_REPLY stores the handle.
ZrStatus QsZrUiApi::attach(uint32_t handle) {
    QSLOG(UIAPI_EVENT, kQSLogPara, "QsZrUiApi::attach");
    QS_ASSERT(m_handle == 0);
    QS_ASSERT(handle != 0);
    TLVMessage msg;
    msg.addGroup(ZR_ATTR_GROUP_CONTROL_HANDLE);
    msg.addInt32(ZR_ATTR_CONTROL_HANDLE, handle);
    return sendRequest(ZR_MSG_OPCODE_CONTROL_ATTACH_REQ, msg.getPacket());
}

ZrStatus QsZrUiApi::getInfo() {
    QSLOG(UIAPI_EVENT, kQSLogPara, "QsZrUiApi::getInfo");
    return sendRequest(ZR_MSG_OPCODE_CONTROL_GET_INFO_REQ, IpsecPacket());
}

ZrStatus QsZrUiApi::getCfg() {
    QSLOG(UIAPI_EVENT, kQSLogPara, "QsZrUiApi::getCfg");
    return sendRequest(ZR_MSG_OPCODE_CONTROL_GET_CFG_REQ, IpsecPacket());
}

ZrStatus QsZrUiApi::getStoredValue(TLVMessage& params) {
    QSLOG(UIAPI_EVENT, kQSLogPara, "QsZrUiApi::getStoredValue");
    return sendRequest(ZR_MSG_OPCODE_CONTROL_GET_STORED_VALUE_REQ, params.getPacket());
}

ZrStatus QsZrUiApi::setStoredValue(TLVMessage& params) {
    QSLOG(UIAPI_EVENT, kQSLogPara, "QsZrUiApi::setStoredValue");
    return sendRequest(ZR_MSG_OPCODE_CONTROL_SET_STORED_VALUE_REQ, params.getPacket());
}

ZrStatus QsZrUiApi::setLogLevel(TLVMessage& params) {
    QSLOG(UIAPI_EVENT, kQSLogPara, "QsZrUiApi::setLogLevel");
    return sendRequest(ZR_MSG_OPCODE_CONTROL_SET_LOG_LEVEL_REQ, params.getPacket());
}

// Takes the first status attribute of the status group. On a missing group or attribute it logs,
// returns false and leaves status as it was.
bool QsZrUiApi::readStatus(const TLVMessage& msg, uint32_t& status) {
    const TLVGroup* g = msg.getGroup(ZR_ATTR_GROUP_CONTROL_REQ_STATUS);
    if (!g) {
        QSLOG(UIAPI_EVENT, kQSLogError, "getGroup failed");
        return false;
    }
    const TLVAttr* a = msg.firstValue(g, ZR_ATTR_CONTROL_REQ_STATUS);
    if (!a) {
        QSLOG(UIAPI_EVENT, kQSLogError, "getAttr failed");
        return false;
    }
    status = TLVMessage::getInt32(a);
    return true;
}

namespace {
// The handle attribute of group 202, or null with the two failure lines.
const TLVAttr* handleAttr(const TLVMessage& msg) {
    // An attribute whose length is not exactly 4 is refused, so the 4-byte copy and getInt32 in
    // the callers never read past a shorter value.
    const TLVGroup* g = msg.getGroup(ZR_ATTR_GROUP_CONTROL_HANDLE);
    if (!g) {
        QSLOG(UIAPI_EVENT, kQSLogError, "getGroup failed");
        return nullptr;
    }
    const TLVAttr* a = msg.firstValue(g, ZR_ATTR_CONTROL_HANDLE);
    if (!a || TLVMessage::getLength(a) != 4) {
        QSLOG(UIAPI_EVENT, kQSLogError, "getAttr failed");
        return nullptr;
    }
    return a;
}
}  // namespace

// A failure status still counts as handled: onOpen gets that status and handle 0, and m_handle
// keeps its old value. A success reply without a valid handle returns false with no callback.
bool QsZrUiApi::ProcessOpenReply(const IpsecPacket& p) {
    QSLOG(UIAPI_EVENT, kQSLogPara, "QsZrUiApi::ProcessOpenReply");
    TLVMessage msg;
    uint32_t status = 0;
    if (!msg.setPacket(p) || !readStatus(msg, status)) return false;
    if (status != ZR_SUCCESS) {
        onOpen(ZrStatus(status), 0);
        return true;
    }
    const TLVAttr* a = handleAttr(msg);
    if (!a) return false;
    // The service's own byte order: the 4 bytes are kept as they are.
    memcpy(&m_handle, TLVMessage::getData(a), 4);
    onOpen(ZR_SUCCESS, m_handle);
    return true;
}

// onClose runs before m_handle is cleared, so the callback still sees the old handle through
// getHandle(). The handle is cleared whatever the status is.
bool QsZrUiApi::ProcessCloseReply(const IpsecPacket& p) {
    QSLOG(UIAPI_EVENT, kQSLogPara, "QsZrUiApi::ProcessCloseReply");
    TLVMessage msg;
    uint32_t status = 0;
    if (!msg.setPacket(p) || !readStatus(msg, status)) return false;
    onClose(ZrStatus(status));
    m_handle = 0;
    return true;
}

// On a failure status m_handle stays as it was, but onAttach still gets the whole message and must
// read the status from it.
bool QsZrUiApi::ProcessAttachReply(const IpsecPacket& p) {
    QSLOG(UIAPI_EVENT, kQSLogPara, "QsZrUiApi::ProcessAttachReply");
    TLVMessage msg;
    uint32_t status = 0;
    if (!msg.setPacket(p) || !readStatus(msg, status)) return false;
    if (status == ZR_SUCCESS) {
        const TLVAttr* a = handleAttr(msg);
        if (!a) return false;
        m_handle = TLVMessage::getInt32(a);
    }
    onAttach(msg);
    return true;
}

// Calling through the member pointer dispatches virtually, so a subclass override is reached. The
// result is false only when the packet does not parse as TLV; the body's content is not checked.
bool QsZrUiApi::passBody(const char* name, const IpsecPacket& p, void (QsZrUiApi::*cb)(TLVMessage&)) {
    QSLOG(UIAPI_EVENT, kQSLogPara, "QsZrUiApi::%s", name);
    TLVMessage msg;
    if (!msg.setPacket(p)) return false;
    (this->*cb)(msg);
    return true;
}

bool QsZrUiApi::ProcessConnectReply(const IpsecPacket& p) {
    return passBody("ProcessConnectReply", p, &QsZrUiApi::onConnect);
}
bool QsZrUiApi::ProcessDisconnectReply(const IpsecPacket& p) {
    return passBody("ProcessDisconnectReply", p, &QsZrUiApi::onDisconnect);
}
bool QsZrUiApi::ProcessGetInfoReply(const IpsecPacket& p) {
    return passBody("ProcessGetInfoReply", p, &QsZrUiApi::onGetInfo);
}
bool QsZrUiApi::ProcessGetCfgReply(const IpsecPacket& p) {
    return passBody("ProcessGetCfgReply", p, &QsZrUiApi::onGetCfg);
}
bool QsZrUiApi::ProcessNotifModeSwitch(const IpsecPacket& p) {
    return passBody("ProcessNotifModeSwitch", p, &QsZrUiApi::onZrModeSwitch);
}
bool QsZrUiApi::ProcessNotifConnIdle(const IpsecPacket& p) {
    return passBody("ProcessNotifConnIdle", p, &QsZrUiApi::onZrModeConnIdle);
}
bool QsZrUiApi::ProcessNotifConfigExchangeComplete(const IpsecPacket& p) {
    return passBody("ProcessNotifConfigExchangeComplete", p, &QsZrUiApi::onConfigExchangeComplete);
}
bool QsZrUiApi::ProcessGetStoredValueReply(const IpsecPacket& p) {
    return passBody("ProcessGetStoredValueReply", p, &QsZrUiApi::onGetStoredValue);
}
bool QsZrUiApi::ProcessSetStoredValueReply(const IpsecPacket& p) {
    return passBody("ProcessSetStoredValueReply", p, &QsZrUiApi::onSetStoredValue);
}
bool QsZrUiApi::ProcessSetLogLevelReply(const IpsecPacket& p) {
    return passBody("ProcessSetLogLevelReply", p, &QsZrUiApi::onSetLogLevel);
}
bool QsZrUiApi::ProcessReconnectStarted(const IpsecPacket& p) {
    return passBody("ProcessReconnectStarted", p, &QsZrUiApi::onReconnectStarted);
}

// Returns the parser's result. An unknown opcode is logged and returns false without any callback.
bool QsZrUiApiIpcExchange::handleMessage(uint32_t cmd, const IpsecPacket& p) {
    QsZrUiApi* a = m_api;
    switch (cmd) {
    case ZR_MSG_OPCODE_CONTROL_OPEN_REPLY: return a->ProcessOpenReply(p);
    case ZR_MSG_OPCODE_CONTROL_CLOSE_REPLY: return a->ProcessCloseReply(p);
    case ZR_MSG_OPCODE_CONTROL_CONNECT_REPLY: return a->ProcessConnectReply(p);
    case ZR_MSG_OPCODE_CONTROL_DISCONNECT_REPLY: return a->ProcessDisconnectReply(p);
    case ZR_MSG_OPCODE_CONTROL_ATTACH_REPLY: return a->ProcessAttachReply(p);
    case ZR_MSG_OPCODE_CONTROL_GET_INFO_REPLY: return a->ProcessGetInfoReply(p);
    case ZR_MSG_OPCODE_CONTROL_GET_CFG_REPLY: return a->ProcessGetCfgReply(p);
    case ZR_MSG_OPCODE_CONTROL_NOTIF_MODE_SWITCH: return a->ProcessNotifModeSwitch(p);
    case ZR_MSG_OPCODE_CONTROL_NOTIF_MODE_CONN_IDLE: return a->ProcessNotifConnIdle(p);
    case ZR_MSG_OPCODE_CONTROL_NOTIF_CONFIG_EXCHANGE_COMPLETE: return a->ProcessNotifConfigExchangeComplete(p);
    case ZR_MSG_OPCODE_CONTROL_GET_STORED_VALUE_REPLY: return a->ProcessGetStoredValueReply(p);
    case ZR_MSG_OPCODE_CONTROL_SET_STORED_VALUE_REPLY: return a->ProcessSetStoredValueReply(p);
    case ZR_MSG_OPCODE_CONTROL_SET_LOG_LEVEL_REPLY: return a->ProcessSetLogLevelReply(p);
    case ZR_MSG_OPCODE_CONTROL_RECONNECT_STARTED: return a->ProcessReconnectStarted(p);
    default:
        QSLOG(UIAPI_EVENT, kQSLogInfo, "Ignoring mesage of type : %u", unsigned(cmd));
        return false;
    }
}
