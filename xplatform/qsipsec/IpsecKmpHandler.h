// The key-management endpoint: frames and unframes KMP messages on the ZRP
// channel's byte stream. Base of the client tunnel (and of a gateway side).
#pragma once

#include <stdint.h>

#include "xplatform/qsipsec/IpsecKmp.h"
#include "xplatform/qsipsec/IpsecTypes.h"
#include "xplatform/qsipsec/QsIpc.h"

class IpsecKmpHandler;

// The handler's conversation on the channel.
class KmpIpcExchange : public QsIpcExchange {
public:
    explicit KmpIpcExchange(IpsecKmpHandler* handler) : m_handler(handler) {}
    ~KmpIpcExchange() override;
    bool handleMessage(uint32_t cmd, const IpsecPacket& body) override;

    IpsecKmpHandler* m_handler;
};

// The channel seen as a frame transport.
class KmpIpcConnection : public QsIpcConnection {
public:
    explicit KmpIpcConnection(IpsecKmpHandler* handler) : m_handler(handler) {}
    ~KmpIpcConnection() override;
    bool send(const IpsecPacket& frame) override;
    // A frame with destination 0: anything but a data message (re)binds the
    // handler's conversation to the sender's port; every message is delivered.
    void handleNewExchange(uint32_t cmd, const IpsecPacket& body, uint32_t src) override;

    IpsecKmpHandler* m_handler;
};

class IpsecKmpHandler {
public:
    IpsecKmpHandler();
    virtual ~IpsecKmpHandler();
    IpsecKmpHandler(const IpsecKmpHandler&) = delete;
    IpsecKmpHandler& operator=(const IpsecKmpHandler&) = delete;

    // A packet from the device; default: send it as a data message. The
    // buffer is mutable so that an ESP path can encapsulate it in place.
    virtual bool receiveFromTun(IpsecPacket& pkt, bool isInjectedPkt);
    // Puts one framed message on the ZRP channel.
    virtual bool sendToZrp(const IpsecPacket& frame) = 0;
    // One received message (body is a view, valid during the call only).
    virtual bool receiveKmpMsg(int type, const IpsecPacket& body) = 0;
    virtual bool handleIpsecEvent(IpsecPolicyId sp, IpsecEngineEvent event, const IpsecBuffer& buf) = 0;

    // Feeds channel bytes to the framing; answers the bytes consumed (complete
    // frames, in order). The caller keeps the rest and presents it again with
    // the next bytes. -1: a frame declares a body above kKmpMaxFrameBody; the
    // stream cannot be resynchronised and the channel should be closed.
    int receiveFromZrp(const unsigned char* bytes, int len);
    // Sends body as one frame of the conversation; false while it is not bound
    // or when sendToZrp fails.
    bool sendKmpMsg(int type, const IpsecPacket& body);
    // The receive log of a message.
    void dumpKmpMsg(int type, const IpsecPacket& body);

    // True once a connect message has bound the conversation.
    bool isKmpBound() const { return kmpIpcExchange.getConnection() != nullptr; }
    // Ends the conversation: sending fails until the next connect message.
    void endKmpConversation() { kmpIpcExchange.terminate(); }

    // Declared in this order so the connection goes first: it ends the
    // conversation bound to it.
    KmpIpcExchange kmpIpcExchange;
    KmpIpcConnection kmpIpcConnection;

private:
    // Set while receiveFromZrp runs: tells it that a handler deleted this object.
    bool* m_destroyed;
};
