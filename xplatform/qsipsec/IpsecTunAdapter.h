// The packet device seen by the tunnel: packets read from the device go to
// the current callback (the SSL path or the ESP engine); packets for the
// device come in through sendToTun.
#pragma once

#include <stdint.h>

#include "xplatform/qsxp/TLVBuffer.h"

class IpsecTunAdapterCallback {
public:
    virtual ~IpsecTunAdapterCallback() {}
    virtual bool receiveFromTun(IpsecPacket& pkt, bool isInjectedPkt) = 0;
};

class IpsecTunAdapter {
public:
    IpsecTunAdapter() : m_cb(nullptr) {}
    virtual ~IpsecTunAdapter() {}

    // Writes one buffer of packets to the device.
    virtual bool sendToTun(IpsecPacket& pkt) = 0;
    virtual unsigned getInterfaceIndex() { return 0; }
    virtual bool updateStats(uint32_t badPkts, uint32_t sentPkts, uint32_t recvPkts,
                             uint32_t sentBytes, uint32_t recvBytes) {
        return false;
    }

    // A packet read from the device; dropped (true) when no callback is set.
    bool receiveFromTun(IpsecPacket& pkt) { return m_cb ? m_cb->receiveFromTun(pkt, false) : true; }
    void setAdapterCallback(IpsecTunAdapterCallback* cb) { m_cb = cb; }
    IpsecTunAdapterCallback* getAdapterCallback() const { return m_cb; }

protected:
    IpsecTunAdapterCallback* m_cb;
};
