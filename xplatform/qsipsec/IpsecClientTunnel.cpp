/*
 * Runs the client side of the key exchange. receiveKmpMsg parses each gateway message and routes
 * connect and key-exchange messages to their handlers, and data messages straight to the packet
 * device. A connect applies the configuration, then either reports SSL mode or starts a fresh ESP
 * engine and key exchange. The key exchange reserves an inbound SPI, now or later through a
 * kIpsecSPIReserved event. It then draws a client nonce of the gateway's length, installs policy
 * and SA, and replies with SPI and nonce. Engine events then request SAs, fall back to SSL, or
 * attach the device and report IPsec mode.
 */
#include "xplatform/qsipsec/IpsecClientTunnel.h"

#include <errno.h>
#include <string.h>

#include <vector>

#include <openssl/crypto.h>

#include "xplatform/qsipsec/CryptoRandom.h"
#include "xplatform/qsipsec/IpsecZrSA.h"
#include "xplatform/qsxp/QSByteReader.h"
#include "xplatform/qsxp/QSLog.h"

namespace {
IpsecPolicyId s_nextPolicyId = 1;

// Ids start at 1 and the counter skips 0 when it wraps, so 0 is never handed out.
IpsecPolicyId newPolicyId() {
    IpsecPolicyId id = s_nextPolicyId++;
    if (s_nextPolicyId == 0) s_nextPolicyId = 1;
    return id;
}
}  // namespace

IpsecClientTunnel::IpsecClientTunnel() : m_policyId(newPolicyId()) {
    IpsecSaParamsClear(m_saParams);
    m_rxPkt.reserve(2048);
}

IpsecClientTunnel::~IpsecClientTunnel() {}

void IpsecClientTunnel::logFallback() { QSLOG("ipsec", kQSLogInfo, "Switching to ZRP mode"); }

bool IpsecClientTunnel::receiveFromTun(IpsecPacket& pkt, bool isInjectedPkt) {
    return IpsecKmpHandler::receiveFromTun(pkt, isInjectedPkt);
}

bool IpsecClientTunnel::sendSwitchMode(ZrMode mode) {
    TLVMessage msg;
    IpsecKmpBuildModeSwitch(msg, mode);
    return sendKmpMsg(kQsKmpInfoMsg, msg.getPacket());
}

void IpsecClientTunnel::clientHandleDisconnect() {
    endKmpConversation();
    // The member is cleared before the engine is released so it never points at an engine being
    // torn down.
    if (m_ipsecImpl) {
        IpsecImpl* e = m_ipsecImpl;
        m_ipsecImpl = nullptr;
        releaseEspEngine(e);
    }
}

// ---------------------------------------------------------------------------
// Messages

bool IpsecClientTunnel::receiveKmpMsg(int type, const IpsecPacket& body) {
    dumpKmpMsg(type, body);
    // Data messages carry a raw packet rather than TLV attributes, so they skip parsing.
    if (type == kQsKmpDataMsg) return clientHandleData(body);
    TLVMessage msg;
    if (!msg.setPacket(body)) {
        QSLOG("ipsec", kQSLogError, "invalid kmp message %d", type);
        return false;
    }
    bool ok;
    switch (type) {
    case kQsKmpConnectMsg:
        ok = clientHandleConnect(msg);
        break;
    case kQsKmpKeyExchMsg:
        ok = clientHandleKeyExchange(msg);
        break;
    default:
        QSLOG("ipsec", kQSLogError, "Invalid message type %d", type);
        ok = false;
        break;
    }
    // The copy holds the gateway's nonce.
    IpsecKmpWipeMessage(msg);
    return ok;
}

bool IpsecClientTunnel::clientHandleData(const IpsecPacket& body) {
    if (!m_tun) {
        QSLOG("ipsec", kQSLogError, "Unexpected data packet");
        return false;
    }
    // The body is a view into the channel's bytes; the device gets a buffer
    // of its own, reused from packet to packet.
    m_rxPkt.clear();
    m_rxPkt.append(body.data(), body.size());
    return m_tun->sendToTun(m_rxPkt);
}

bool IpsecClientTunnel::clientHandleConnect(const TLVMessage& msg) {
    IpsecTunAdapter* tun = nullptr;
    // handleConfig sets tun even when it fails, but on failure the device is not attached.
    if (!handleConfig(msg, &tun)) {
        QSLOG("ipsec", kQSLogError, "handleConfig failed");
        return false;
    }
    if (m_sslOnly) {
        QSLOG("ipsec", kQSLogInfo, "ESP is disabled on the client - switching to ZRP");
        if (!sendSwitchMode(ZR_MODE_SSL)) return false;
    } else if (msg.getGroup(ZR_ATTR_GROUP_KEY_EXCHANGE)) {
        // A second configuration on the channel starts the key exchange over.
        internalFallback();
        // internalFallback drops any old engine first, so each key exchange runs on a new engine.
        m_ipsecImpl = createEspEngine(this);
        if (!clientHandleKeyExchange(msg)) {
            // No ESP on this channel, but the packets still need a path.
            internalFallback();
            setTunAdapter(tun);
            return false;
        }
    } else {
        internalFallback();
    }
    setTunAdapter(tun);
    return true;
}

bool IpsecClientTunnel::clientHandleKeyExchange(const TLVMessage& msg) {
    if (!m_ipsecImpl) {
        QSLOG("ipsec", kQSLogError, "unexpected key exchange");
        return false;
    }
    if (!msg.getGroup(ZR_ATTR_GROUP_KEY_EXCHANGE)) {
        QSLOG("ipsec", kQSLogError, "Invalid message");
        return false;
    }
    // errno is cleared so a stale EINPROGRESS is not taken for a deferred reservation; every other
    // result, including spi 0 as a failed reservation, goes on to clientHandleSPIReserved.
    errno = 0;
    uint32_t spi = m_ipsecImpl->reserveSpi(msg);
    // An engine that reserves later reports kIpsecSPIReserved.
    if (spi == 0 && errno == EINPROGRESS) return true;
    return clientHandleSPIReserved(msg, spi);
}

bool IpsecClientTunnel::setupFailed() {
    setSslOnlyMode(true);
    return sendSwitchMode(ZR_MODE_SSL);
}

bool IpsecClientTunnel::clientHandleSPIReserved(const TLVMessage& msg, uint32_t spi) {
    if (!m_ipsecImpl) {
        QSLOG("ipsec", kQSLogError, "unexpected key exchange");
        return false;
    }
    const TLVGroup* g = msg.getGroup(ZR_ATTR_GROUP_KEY_EXCHANGE);
    const TLVAttr* nonceAttr = g ? msg.firstValue(g, ZR_KEY_EXCHANGE_ATTR_NONCE) : nullptr;
    if (!nonceAttr) {
        QSLOG("ipsec", kQSLogError, "Invalid message");
        m_ipsecImpl->releaseSpi(spi);
        return false;
    }
    uint32_t n = TLVMessage::getLength(nonceAttr);
    // The nonce length is checked before the SPI so the client nonce fits the stack buffer: a
    // 32-byte gateway nonce means 32 random client bytes, while 0 bytes or more than kKmpMaxNonce
    // are refused.
    if (n == 0 || n > kKmpMaxNonce) {
        QSLOG("ipsec", kQSLogError, "Invalid nonce length: %d", n > 0x7fffffffu ? -1 : int(n));
        m_ipsecImpl->releaseSpi(spi);
        return false;
    }
    // A failed reservation gives up ESP for the tunnel instead of failing the channel.
    if (spi == 0) {
        QSLOG("ipsec", kQSLogError, "No inbound SPI could be reserved");
        return setupFailed();
    }
    unsigned char nonce[kKmpMaxNonce];
    // Without random key material there is no ESP.
    if (!g_cryptoRandom.getBytes(nonce, n)) {
        QSLOG("ipsec", kQSLogError, "No random bytes for the nonce");
        m_ipsecImpl->releaseSpi(spi);
        return setupFailed();
    }
    // setupIpsecTunnel returns the SPI itself on failure or hands it to the SA, so only the nonce
    // is wiped here.
    if (!setupIpsecTunnel(msg, spi, nonce, n)) {
        OPENSSL_cleanse(nonce, sizeof(nonce));
        return setupFailed();
    }
    TLVMessage reply;
    IpsecKmpBuildKeyExchange(reply, spi, nonce, n);
    // The nonce is wiped as soon as it is copied into the reply, and the reply once it is sent.
    OPENSSL_cleanse(nonce, sizeof(nonce));
    bool sent = sendKmpMsg(kQsKmpKeyExchMsg, reply.getPacket());
    IpsecKmpWipeMessage(reply);
    return sent;
}

bool IpsecClientTunnel::prepareIpsecSaParams(const TLVMessage& msg) {
    IpsecSaParamsSetClientDefaults(m_saParams);
    // The outer local address is copied only for an IPv4 socket; otherwise the value from
    // IpsecSaParamsSetClientDefaults stays.
    if (m_localAddr.ss_family == AF_INET)
        m_saParams.outerLocalIp = reinterpret_cast<const sockaddr_in*>(&m_localAddr)->sin_addr.s_addr;
    m_saParams.outerLocalPort = 0;
    m_saParams.outerRemoteIp = m_remoteAddr.sin_addr.s_addr;
    m_saParams.outerRemotePort = m_remoteAddr.sin_port;
    return IpsecKmpReadSaParams(msg, m_saParams);
}

bool IpsecClientTunnel::setupIpsecTunnel(const TLVMessage& msg, uint32_t spi, const unsigned char* nonce,
                                         uint32_t nonceLen) {
    // Every refusal before addSadEntry gives the reservation back.
    struct Release {
        IpsecImpl* e;
        uint32_t spi;
        ~Release() {
            if (e) e->releaseSpi(spi);
        }
    } release{m_ipsecImpl, spi};

    if (!prepareIpsecSaParams(msg)) return false;
    if (!IpsecZrSA::ValidateIpsecSaParams(m_saParams)) return false;
    const TLVGroup* kg = msg.getGroup(ZR_ATTR_GROUP_KEY_EXCHANGE);
    const TLVAttr* spiAttr = msg.firstValue(kg, ZR_KEY_EXCHANGE_ATTR_SPI);
    const TLVAttr* nonceAttr = msg.firstValue(kg, ZR_KEY_EXCHANGE_ATTR_NONCE);
    if (!spiAttr || TLVMessage::getLength(spiAttr) < kKmpSpiLen) {
        QSLOG("ipsec", kQSLogError, "Invalid SPI length: %u", spiAttr ? TLVMessage::getLength(spiAttr) : 0u);
        return false;
    }
    // The gateway's nonce must be at least as long as the client's; from here on both are used as
    // nonceLen bytes.
    if (!nonceAttr || TLVMessage::getLength(nonceAttr) < nonceLen) {
        QSLOG("ipsec", kQSLogError, "Invalid message");
        return false;
    }
    // Both nonces have the gateway's length; each must hold a whole key set.
    if (!IpsecKmpNonceCovers(m_saParams, nonceLen)) return false;
    uint32_t gwSpi;
    // The SPI is copied byte for byte from the attribute, with no byte-order conversion.
    memcpy(&gwSpi, TLVMessage::getData(spiAttr), kKmpSpiLen);
    const unsigned char* gwNonce = TLVMessage::getData(nonceAttr);

    const TLVGroup* ipg = msg.getGroup(ZR_ATTR_GROUP_IP_CONFIG);
    // Without an IP configuration group the existing policy is left as it is, and checkSpdEntry
    // below must still find it.
    if (ipg) {
        if (!msg.firstValue(ipg, ZR_CFG_ATTR_IP_ADDR) || !msg.firstValue(ipg, ZR_CFG_ATTR_IP_MASK)) {
            QSLOG("ipsec", kQSLogError, "Invalid message: no tunnel address or mask");
            return false;
        }
        std::vector<IpsecSelector> sels;
        const TLVGroup* rg = msg.getGroup(ZR_ATTR_GROUP_ROUTE_CONFIG);
        // At most kKmpMaxRoutes routes are kept; malformed ones are skipped and do not count
        // toward the limit. Each becomes an outbound selector on destination address and mask.
        for (const TLVAttr* a = msg.firstValue(rg, ZR_CFG_ATTR_ROUTE); a && sels.size() < kKmpMaxRoutes;
             a = msg.nextValue(rg, a, ZR_CFG_ATTR_ROUTE)) {
            RouteData r;
            if (!IpsecKmpAttrRoute(a, r)) {
                QSLOG("ipsec", kQSLogWarn, "route attribute of %u bytes ignored", TLVMessage::getLength(a));
                continue;
            }
            IpsecSelector s;
            memset(&s, 0, sizeof(s));
            s.dstAddr = r.addr;
            s.dstMask = r.mask;
            s.dir = kIpsecOutbound;
            sels.push_back(s);
        }
        // Old entries are removed before the new policy is added; no routes passes a null array
        // with count 0, and any returned id other than m_policyId counts as failure.
        m_ipsecImpl->removeAllEntries();
        if (m_ipsecImpl->addSpdEntry(m_policyId, sels.empty() ? nullptr : sels.data(), uint32_t(sels.size()),
                                     m_saParams) != m_policyId) {
            QSLOG("ipsec", kQSLogError, "addSpdEntry failed");
            return false;
        }
    }
    if (!m_ipsecImpl->checkSpdEntry(m_policyId)) {
        QSLOG("ipsec", kQSLogError, "addSpdEntry didnt happen. rekey_count=%d", int(m_rekey_count));
        return false;
    }
    release.e = nullptr;  // addSadEntry takes the reservation over
    if (!m_ipsecImpl->addSadEntry(m_policyId, m_saParams, spi, nonce, gwSpi, gwNonce, nonceLen)) {
        QSLOG("ipsec", kQSLogError, "addSadEntry failed");
        return false;
    }
    // Counts SAs installed on this tunnel; the count appears in the checkSpdEntry failure log.
    ++m_rekey_count;
    return true;
}

// ---------------------------------------------------------------------------
// Engine events

bool IpsecClientTunnel::handleIpsecEvent(IpsecPolicyId sp, IpsecEngineEvent event, const IpsecBuffer& buf) {
    switch (event) {
    case kIpsecSaRequired:
        // The engine's buffer goes to the gateway unchanged as a data message.
        return sendKmpMsg(kQsKmpDataMsg, buf);
    case kIpsecSaFailed:
        // Deletes the engine that raised the event.
        internalFallback();
        return sendSwitchMode(ZR_MODE_SSL);
    case kIpsecSaInstalled:
        // Only when the engine has no adapter yet and a device exists does this attach it and
        // report IPsec mode; otherwise it returns true.
        if (m_engine && !m_engine->getTunAdapter() && m_tun) {
            m_engine->setTunAdapter(m_tun);
            return sendSwitchMode(ZR_MODE_IPSEC);
        }
        return true;
    case kIpsecSPIReserved: {
        QSByteReader r(buf.data(), buf.size());
        uint32_t spi = 0, len = 0;
        // The buffer holds a 32-bit SPI, a 32-bit length, then that many bytes of TLV message: 8
        // header bytes plus 40 with length 40 passes, length 50 is refused.
        if (!r.raw32(spi) || !r.raw32(len) || len > r.remaining()) {
            QSLOG("ipsec", kQSLogError, "Invalid SPI reservation event");
            return false;
        }
        TLVMessage msg;
        if (!msg.setPacket(TLVBuffer(r.current(), len))) {
            QSLOG("ipsec", kQSLogError, "Invalid SPI reservation event");
            if (m_ipsecImpl) m_ipsecImpl->releaseSpi(spi);
            return false;
        }
        bool ok = clientHandleSPIReserved(msg, spi);
        // The parsed message holds the gateway's nonce and is wiped once handled.
        IpsecKmpWipeMessage(msg);
        return ok;
    }
    default:
        return true;
    }
}
