// The bridge between a tunnel session and the channel library: the session
// handle for the gateway, the tunnel channel (service 4), the key-management
// byte stream both ways, and the library's completions turned into session
// actions. Runs on the session's event-loop thread.
#pragma once

#include <stdint.h>
#include <sys/socket.h>

#include "xplatform/qsxp/QsIoDispatcher.h"
#include "xplatform/qsxp/TLVBuffer.h"
#include "xplatform/qszrsvc/ZrControl.h"
#include "xplatform/zrp/zrp.h"

class IpsecSession;

enum ZrpHandlerDisconnectMode { DisconnectReconnect = 0, DisconnectFull = 1, DisconnectNoTearDown = 2 };

class ZrpHandler : public QsIoHandler {
public:
    explicit ZrpHandler(IpsecSession* session);
    ~ZrpHandler() override;
    ZrpHandler(const ZrpHandler&) = delete;
    ZrpHandler& operator=(const ZrpHandler&) = delete;

    bool handleIo(QsIoHandle* h) override;
    const char* getName() override { return "ZrpHandler"; }

    bool init(const char* oxa, const char* cookie, const char* oxa_proxy, const char* proxy_user,
              const char* proxy_passwd, const char* proxy_domain, const char* cert_hash, bool bFips,
              const sockaddr* oxa_address);
    bool connect();
    bool send(const IpsecPacket& msg);
    bool disconnect();
    bool disconnectNoTearDown();
    // Closes the channel as a lost one: its close asks the session to
    // reconnect. False when there is no open channel.
    bool dropChannel();
    // The check of the channel's path: its TCP connection asks the gateway
    // for an answer at once (keep-alives each second) until endPathProbe puts
    // the channel's own keep-alive times back. False without an open channel.
    bool startPathProbe();
    void endPathProbe();
    // True when the gateway's end of the channel answered within the last ms.
    bool heardWithin(uint32_t ms) const;
    bool teardown();

    bool readData();
    int doZrpRead();

    static void zrpCallback(int type, ZRPOxa* oxa, ZRPConnection* conn, ZRPCallbackInfo* info, void* context);

    bool hasHandle() const { return m_oxa != nullptr; }
    bool hasChannel() const { return m_conn != nullptr; }
    // The channel's path MTU, 0 when unknown.
    uint32_t getMtu() const;
    // The address and port the open channel's TCP connection runs to.
    bool getPeerAddr(sockaddr_storage& out) const;
    // Bytes waiting for room on the channel (tests).
    size_t pendingBytes() const { return m_kmp_buffer.size(); }

    // Receive limits.
    enum { kMaxUnconsumed = 0x40000, kReadChunk = 8192 };

private:
    // What the bridge asks of its session; a test of the bridge alone plays
    // the session's part.
    virtual ZRPOxa* newHandle(const char* oxa, const sockaddr* addr, socklen_t len);
    virtual bool sessionDisconnecting();
    virtual bool sessionConnected();
    virtual void sessionLocalAddr(const sockaddr_in& local);
    virtual int sessionReceive(const unsigned char* bytes, int len);
    virtual void sessionReconnect();
    virtual void sessionDisconnect(ZrDisconnectReason reason);
    // The session ends; it deletes itself and this bridge with it.
    virtual void sessionDisconnected();

    void onCallback(int type, ZRPConnection* conn, ZRPCallbackInfo* info);
    void flushPending();
    void dropHandle();

    IpsecSession* m_session;
    QsIoHandle m_ioHandle;
    ZRPOxa* m_oxa;
    ZRPConnection* m_conn;
    int m_zrpWhat;
    ZRPCallbackInfo m_zrpInfo;
    IpsecBuffer m_buffer;
    IpsecBuffer m_kmp_buffer;
    int m_disconnect_mode;
    bool m_closing;  // a close of the channel is under way
    bool m_probing;  // the channel's keep-alive times are the probe's
    int m_keepIdle, m_keepInterval;  // the channel's own, while probing
    bool m_readPosted;
    unsigned char m_readRoom[kReadChunk];
};
