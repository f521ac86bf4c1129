// The tunnel's packet switch: the outer addresses, the ESP engine and the
// packet device, whose packets go either to the SSL path (the tunnel) or to
// the engine.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

#include "xplatform/qsipsec/IpsecEngine.h"
#include "xplatform/qsipsec/IpsecEngineCallback.h"
#include "xplatform/qsipsec/IpsecImpl.h"
#include "xplatform/qsipsec/IpsecTunAdapter.h"

class IpsecTunnel : public IpsecEngineCallback, public IpsecTunAdapterCallback {
public:
    enum { kDefaultEspPort = 4500 };

    IpsecTunnel();
    // Releases an engine still in use and lets go of the device.
    ~IpsecTunnel() override;
    IpsecTunnel(const IpsecTunnel&) = delete;
    IpsecTunnel& operator=(const IpsecTunnel&) = delete;

    virtual void logFallback() {}
    // Back to the SSL path: releases the engine of the current channel.
    virtual bool internalFallback();
    virtual IpsecImpl* createEspEngine(IpsecEngineCallback* cb);
    virtual void releaseEspEngine(IpsecImpl* engine);

    // The gateway's ESP address (the session sets the gateway with port 4500).
    void setRemoteAddr(const sockaddr_in& addr);
    const sockaddr_in& remoteAddr() const { return m_remoteAddr; }
    // The channel socket's local address (port 0).
    void setLocalAddr(const sockaddr_in& addr);
    void setLocalAddr(const sockaddr* addr, socklen_t len);
    // Copies the local address out; *len: room in, bytes written out (the
    // family's length; 0 for a family other than IPv4 or IPv6).
    void getLocalAddr(sockaddr* out, socklen_t* len) const;
    sockaddr_in localAddr() const;

    // Once set, ESP is not attempted again by this tunnel.
    void setSslOnlyMode(bool sslOnly);
    bool isSslOnlyMode() const { return m_sslOnly; }
    bool isInEspMode() const;

    // Attaches (or with null detaches) the packet device.
    void setTunAdapter(IpsecTunAdapter* tun);
    IpsecTunAdapter* getTunAdapter() const { return m_tun; }

    uint32_t rekeyCount() const { return m_rekey_count; }
    IpsecEngine* engine() const { return m_engine; }

protected:
    sockaddr_in m_remoteAddr;
    sockaddr_storage m_localAddr;
    IpsecEngine* m_engine;
    IpsecTunAdapter* m_tun;
    uint32_t m_rekey_count;
    IpsecImpl* m_ipsecImpl;
    bool m_sslOnly;
};
