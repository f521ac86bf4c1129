/*
 * Holds the tunnel's outer addresses and switches the packet device between this tunnel (the SSL
 * path) and an ESP engine by choosing which callback the device's reads go to. createEspEngine
 * makes the one engine. setTunAdapter moves a device to whichever side held the old one.
 * releaseEspEngine deletes the engine and points the device back at the tunnel. isInEspMode is
 * true only while the device's callback is the engine. The local address is kept in a
 * sockaddr_storage so that an IPv4 or IPv6 address fits.
 */
#include "xplatform/qsipsec/IpsecTunnel.h"

#include <arpa/inet.h>
#include <string.h>

#include "xplatform/qsipsec/IpsecZrEngine.h"
#include "xplatform/qsxp/QSAssert.h"
#include "xplatform/qsxp/QSLog.h"

IpsecTunnel::IpsecTunnel()
    : m_engine(nullptr), m_tun(nullptr), m_rekey_count(0), m_ipsecImpl(nullptr), m_sslOnly(false) {
    QSLOG("ipsec", kQSLogInfo, "New tunnel being created");
    memset(&m_remoteAddr, 0, sizeof(m_remoteAddr));
    m_remoteAddr.sin_family = AF_INET;
    // Until setRemoteAddr is called, the gateway is address 0 with port 4500.
    m_remoteAddr.sin_port = htons(kDefaultEspPort);
    memset(&m_localAddr, 0, sizeof(m_localAddr));
    m_localAddr.ss_family = AF_INET;
}

IpsecTunnel::~IpsecTunnel() {
    if (m_ipsecImpl) {
        IpsecImpl* e = m_ipsecImpl;
        m_ipsecImpl = nullptr;
        releaseEspEngine(e);
    }
    delete m_engine;
    m_engine = nullptr;
    // The device's callback is cleared only if it still points at this tunnel; a callback set by
    // anyone else stays.
    if (m_tun && m_tun->getAdapterCallback() == static_cast<IpsecTunAdapterCallback*>(this))
        m_tun->setAdapterCallback(nullptr);
}

void IpsecTunnel::setRemoteAddr(const sockaddr_in& addr) {
    m_remoteAddr = addr;
    // The family is forced to AF_INET, whatever the caller passed.
    m_remoteAddr.sin_family = AF_INET;
}

void IpsecTunnel::setLocalAddr(const sockaddr_in& addr) {
    setLocalAddr(reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
}

void IpsecTunnel::setLocalAddr(const sockaddr* addr, socklen_t len) {
    QS_ASSERT(addr != nullptr && len <= sizeof(m_localAddr));
    // Zeroed first so that no bytes of an earlier, longer address remain past len.
    memset(&m_localAddr, 0, sizeof(m_localAddr));
    memcpy(&m_localAddr, addr, len);
}

void IpsecTunnel::getLocalAddr(sockaddr* out, socklen_t* len) const {
    QS_ASSERT(out != nullptr && len != nullptr);
    socklen_t need = 0;
    // For a family other than IPv4 or IPv6, need stays 0: nothing is copied and *len becomes 0.
    if (m_localAddr.ss_family == AF_INET)
        need = sizeof(sockaddr_in);
    else if (m_localAddr.ss_family == AF_INET6)
        need = sizeof(sockaddr_in6);
    QS_ASSERT(*len >= need);
    if (need) memcpy(out, &m_localAddr, need);
    *len = need;
}

sockaddr_in IpsecTunnel::localAddr() const {
    // Only meaningful after an IPv4 local address was set; the storage's leading bytes are read as
    // a sockaddr_in.
    QS_ASSERT(m_localAddr.ss_family == AF_INET);
    sockaddr_in a;
    memcpy(&a, &m_localAddr, sizeof(a));
    return a;
}

void IpsecTunnel::setSslOnlyMode(bool sslOnly) {
    m_sslOnly = sslOnly;
    // Turning SSL-only on releases the current engine at once; turning it off changes nothing
    // else.
    if (sslOnly) internalFallback();
}

bool IpsecTunnel::isInEspMode() const {
    return m_tun && m_engine && m_tun->getAdapterCallback() == static_cast<IpsecTunAdapterCallback*>(m_engine);
}

void IpsecTunnel::setTunAdapter(IpsecTunAdapter* tun) {
    if (m_tun && m_tun->getAdapterCallback() == static_cast<IpsecTunAdapterCallback*>(this))
        m_tun->setAdapterCallback(nullptr);
    // Records whether the engine had the old device, so that the new device goes to the same side
    // (engine or tunnel).
    bool engineHeld = false;
    if (m_engine) {
        engineHeld = m_engine->getTunAdapter() != nullptr;
        m_engine->setTunAdapter(nullptr);
    }
    m_tun = tun;
    // A null device leaves both sides without one.
    if (!m_tun) return;
    if (engineHeld) {
        QSLOG("ipsec", kQSLogPara, "Setting Tun Adapter for engine. m_tun=%p!", (void*)m_tun);
        m_engine->setTunAdapter(m_tun);
    } else {
        QSLOG("ipsec", kQSLogPara, "Setting Adapter callback for tun. m_tun=%p!", (void*)m_tun);
        m_tun->setAdapterCallback(this);
    }
}

IpsecImpl* IpsecTunnel::createEspEngine(IpsecEngineCallback* cb) {
    // One engine at a time; cb becomes the engine's callback.
    QS_ASSERT(m_engine == nullptr);
    m_engine = new IpsecZrEngine(cb);
    return m_engine;
}

void IpsecTunnel::releaseEspEngine(IpsecImpl* engine) {
    QSLOG("ipsec", kQSLogPara, "Releasing ESP engine %p|%p", (void*)static_cast<IpsecImpl*>(m_engine), (void*)engine);
    // Only the current engine is deleted; for any other pointer the device is still handed back to
    // the tunnel.
    if (m_engine && static_cast<IpsecImpl*>(m_engine) == engine) {
        delete m_engine;
        m_engine = nullptr;
    }
    if (m_tun) m_tun->setAdapterCallback(this);
}

bool IpsecTunnel::internalFallback() {
    if (m_ipsecImpl) {
        logFallback();
        // The field is cleared before the release so that this tunnel no longer refers to the
        // engine; the function always returns true.
        IpsecImpl* e = m_ipsecImpl;
        m_ipsecImpl = nullptr;
        releaseEspEngine(e);
    }
    return true;
}
