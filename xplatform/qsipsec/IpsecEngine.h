// Base of the ESP engines: the policy and SA interface, the packet device it
// serves and the callback it reports to.
#pragma once

#include <stdint.h>

#include "xplatform/qsipsec/IpsecEngineCallback.h"
#include "xplatform/qsipsec/IpsecImpl.h"
#include "xplatform/qsipsec/IpsecTunAdapter.h"

class IpsecEngine : public IpsecImpl, public IpsecTunAdapterCallback {
public:
    explicit IpsecEngine(IpsecEngineCallback* cb = nullptr) : m_cb(cb), m_tun(nullptr) {}
    // Clears the device's callback.
    ~IpsecEngine() override;
    IpsecEngine(const IpsecEngine&) = delete;
    IpsecEngine& operator=(const IpsecEngine&) = delete;

    // A packet from the device (or one the engine made itself).
    bool receiveFromTun(IpsecPacket& pkt, bool isInjectedPkt) override { return true; }
    // A packet for the device.
    virtual bool sendToTun(IpsecPacket& pkt) { return true; }
    virtual uint32_t checkRekeyBytes() = 0;
    virtual void deleteSA(uint32_t spi) {}

    // SPIs come from the process-wide inbound SPI table.
    uint32_t reserveSpi(const TLVMessage& msg) override;
    void releaseSpi(uint32_t spi) override;

    // Takes over the device (null: lets go of it): the engine becomes its callback.
    void setTunAdapter(IpsecTunAdapter* tun);
    IpsecTunAdapter* getTunAdapter() const { return m_tun; }
    void setEngineCallback(IpsecEngineCallback* cb) { m_cb = cb; }

protected:
    IpsecEngineCallback* m_cb;
    IpsecTunAdapter* m_tun;
};
