// The tunnel session's packet device: a facade over the AdapterBase that does the work.
#pragma once

#include <stdint.h>
#include <sys/socket.h>

#include "xplatform/qszrsvc/AdapterBase.h"

// Owns exactly one AdapterBase for its whole lifetime. Copying is deleted so two facades never
// delete the same one.
class Adapter {
public:
    explicit Adapter(IpsecSession* session);
    virtual ~Adapter();
    Adapter(const Adapter&) = delete;
    Adapter& operator=(const Adapter&) = delete;

    // Virtual so a subclass can add steps; the base forwards to AdapterBase::establish, which
    // always succeeds.
    virtual bool establish();

    bool open();
    void close();
    void suspend();
    void resume();
    bool configure(const IpsecTlvMessage& msg);
    bool setRemoteAddr(const sockaddr* addr, int len);
    bool sendToTun(IpsecPacket& pkt);

    uint32_t badPkts() const;
    uint32_t sentPkts() const;
    uint32_t recvPkts() const;
    uint32_t sentBytes() const;
    uint32_t recvBytes() const;

    // Hands out the owned AdapterBase without giving up ownership; the pointer dies with this
    // Adapter.
    AdapterBase* getThis() { return m_adapter; }
    QSStr getTunIfname() const;

private:
    AdapterBase* m_adapter;
};
