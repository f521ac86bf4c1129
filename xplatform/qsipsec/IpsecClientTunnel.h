// The client side of the key-management protocol joined to the packet
// switch: the gateway's configuration and key exchanges, the client's SPI
// and nonce, the SAs, the mode reports and the engine's events.
#pragma once

#include <stdint.h>

#include "xplatform/qsipsec/IpsecKmp.h"
#include "xplatform/qsipsec/IpsecKmpHandler.h"
#include "xplatform/qsipsec/IpsecSaParams.h"
#include "xplatform/qsipsec/IpsecTunnel.h"
#include "xplatform/qsxp/TLVMessage.h"

class IpsecClientTunnel : public IpsecKmpHandler, public IpsecTunnel {
public:
    IpsecClientTunnel();
    ~IpsecClientTunnel() override;

    // A device packet on the SSL path: sent as a data message.
    bool receiveFromTun(IpsecPacket& pkt, bool isInjectedPkt) override;
    bool receiveKmpMsg(int type, const IpsecPacket& body) override;
    bool handleIpsecEvent(IpsecPolicyId sp, IpsecEngineEvent event, const IpsecBuffer& buf) override;
    // Stores the packet device into *tun (also when it then fails), then
    // applies the gateway's configuration (or compares it after a reconnect).
    virtual bool handleConfig(const TLVMessage& msg, IpsecTunAdapter** tun) = 0;
    void logFallback() override;

    const IpsecSaParams& getIpsecSaParams() const { return m_saParams; }
    // Ends the conversation and the channel's engine (every disconnect and
    // reconnect attempt).
    void clientHandleDisconnect();
    bool sendSwitchMode(ZrMode mode);
    IpsecPolicyId policyId() const { return m_policyId; }

    bool clientHandleConnect(const TLVMessage& msg);
    bool clientHandleKeyExchange(const TLVMessage& msg);
    bool clientHandleSPIReserved(const TLVMessage& msg, uint32_t spi);
    bool setupIpsecTunnel(const TLVMessage& msg, uint32_t spi, const unsigned char* nonce, uint32_t nonceLen);
    bool prepareIpsecSaParams(const TLVMessage& msg);
    bool clientHandleData(const IpsecPacket& body);

protected:
    IpsecSaParams m_saParams;

private:
    // Gives up ESP for this tunnel's life and tells the gateway.
    bool setupFailed();

    IpsecPolicyId m_policyId;
    IpsecPacket m_rxPkt;  // reused for every data message to the device
};
