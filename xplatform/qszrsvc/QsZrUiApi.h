// The client side of the control protocol: one object per control
// connection, a sender per request, the replies through callbacks.
#pragma once

#include <stdint.h>

#include "xplatform/qsipsec/QsIpc.h"
#include "xplatform/qsxp/TLVMessage.h"
#include "xplatform/qszrsvc/ZrControl.h"

class QsZrUiApi;

class QsZrUiApiIpcExchange : public QsIpcExchange {
public:
    explicit QsZrUiApiIpcExchange(QsZrUiApi* api) : m_api(api) {}
    bool handleMessage(uint32_t cmd, const IpsecPacket& p) override;
    // The loss of the connection is seen by the owner through its connection.
    void handleClose() override {}

    QsZrUiApi* m_api;
};

class QsZrUiApi {
public:
    QsZrUiApi();
    virtual ~QsZrUiApi();
    QsZrUiApi(const QsZrUiApi&) = delete;
    QsZrUiApi& operator=(const QsZrUiApi&) = delete;

    virtual void onOpen(ZrStatus status, uint32_t handle) = 0;
    virtual void onClose(ZrStatus status) = 0;
    virtual void onConnect(TLVMessage& msg) = 0;
    virtual void onDisconnect(TLVMessage& msg) = 0;
    virtual void onAttach(TLVMessage& msg) = 0;
    virtual void onGetInfo(TLVMessage& msg) = 0;
    virtual void onGetCfg(TLVMessage& msg) = 0;
    virtual void onZrModeSwitch(TLVMessage& msg) = 0;
    virtual void onZrModeConnIdle(TLVMessage& msg) = 0;
    virtual void onConfigExchangeComplete(TLVMessage& msg) = 0;
    virtual void onGetStoredValue(TLVMessage&) {}
    virtual void onSetStoredValue(TLVMessage&) {}
    virtual void onSetLogLevel(TLVMessage&) {}
    virtual void onReconnectStarted(TLVMessage&) {}

    bool setConnection(QsIpcConnection* conn);

    ZrStatus open();
    ZrStatus close();
    // Requires the handle of a successful OPEN_REPLY.
    ZrStatus connect(TLVMessage& params);
    ZrStatus disconnect();
    // Requires that no handle is held and that handle is not 0.
    ZrStatus attach(uint32_t handle);
    ZrStatus getInfo();
    ZrStatus getCfg();
    ZrStatus getStoredValue(TLVMessage& params);
    ZrStatus setStoredValue(TLVMessage& params);
    ZrStatus setLogLevel(TLVMessage& params);

    uint32_t getHandle() const { return m_handle; }
    QsIpcConnection* getConnection() const { return m_conn; }

    // Reply parsers; false when no callback was made.
    bool ProcessOpenReply(const IpsecPacket& p);
    bool ProcessCloseReply(const IpsecPacket& p);
    bool ProcessConnectReply(const IpsecPacket& p);
    bool ProcessDisconnectReply(const IpsecPacket& p);
    bool ProcessAttachReply(const IpsecPacket& p);
    bool ProcessGetInfoReply(const IpsecPacket& p);
    bool ProcessGetCfgReply(const IpsecPacket& p);
    bool ProcessNotifModeSwitch(const IpsecPacket& p);
    bool ProcessNotifConnIdle(const IpsecPacket& p);
    bool ProcessNotifConfigExchangeComplete(const IpsecPacket& p);
    bool ProcessGetStoredValueReply(const IpsecPacket& p);
    bool ProcessSetStoredValueReply(const IpsecPacket& p);
    bool ProcessSetLogLevelReply(const IpsecPacket& p);
    bool ProcessReconnectStarted(const IpsecPacket& p);

private:
    ZrStatus sendRequest(uint32_t cmd, const IpsecPacket& body);
    bool readStatus(const TLVMessage& msg, uint32_t& status);
    bool passBody(const char* name, const IpsecPacket& p, void (QsZrUiApi::*cb)(TLVMessage&));

    QsIpcConnection* m_conn;
    uint32_t m_handle;
    QsZrUiApiIpcExchange* m_exchange;
};
