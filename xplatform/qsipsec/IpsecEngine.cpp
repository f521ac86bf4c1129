/*
 * Makes an ESP engine the callback of its packet device, and draws inbound SPIs from the shared
 * IpsecSA table.
 */
#include "xplatform/qsipsec/IpsecEngine.h"

#include "xplatform/qsipsec/IpsecSA.h"
#include "xplatform/qsxp/QSLog.h"

IpsecEngine::~IpsecEngine() {
    // The callback is cleared only while it still points here, so a device passed on to another
    // engine keeps that engine.
    if (m_tun && m_tun->getAdapterCallback() == this) m_tun->setAdapterCallback(nullptr);
}

uint32_t IpsecEngine::reserveSpi(const TLVMessage&) { return IpsecSA::allocateSpi(); }

void IpsecEngine::releaseSpi(uint32_t spi) {
    if (spi) IpsecSA::deallocateSpi(spi);
}

void IpsecEngine::setTunAdapter(IpsecTunAdapter* tun) {
    QSLOG("ipsec", kQSLogInfo, "IpsecEngine::setTunAdapter %p", (void*)tun);
    if (m_tun && m_tun->getAdapterCallback() == this) m_tun->setAdapterCallback(nullptr);
    m_tun = tun;
    if (m_tun) m_tun->setAdapterCallback(this);
}
