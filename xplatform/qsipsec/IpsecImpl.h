// The policy and SA interface of an ESP engine.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "xplatform/qsipsec/IpsecSaParams.h"
#include "xplatform/qsipsec/IpsecSelector.h"
#include "xplatform/qsipsec/IpsecTypes.h"
#include "xplatform/qsxp/TLVMessage.h"

class IpsecImpl {
public:
    virtual IpsecPolicyId addSpdEntry(IpsecPolicyId sp, const IpsecSelector* sel, uint32_t nsel,
                                      const IpsecSaParams& params) = 0;
    virtual IpsecPolicyId addKeepAliveOutSpdEntry(IpsecPolicyId sp, const IpsecSelector* sel, uint32_t nsel,
                                                  const IpsecSaParams& params) = 0;
    virtual IpsecPolicyId addOtherSpdEntries(IpsecPolicyId sp, const IpsecSelector* sel, uint32_t nsel,
                                             const IpsecSaParams& params) = 0;
    virtual bool removeSpdEntry(IpsecPolicyId sp) = 0;
    virtual bool checkSpdEntry(IpsecPolicyId sp) = 0;
    // Installs the inbound SA (inSpi, keyed by inKeymat) and the outbound SA
    // (outSpi, keyed by outKeymat); each key material holds keyLen bytes. The
    // engine takes over the reservation of inSpi: on failure it is released.
    virtual bool addSadEntry(IpsecPolicyId sp, const IpsecSaParams& params, uint32_t inSpi,
                             const unsigned char* inKeymat, uint32_t outSpi, const unsigned char* outKeymat,
                             size_t keyLen) = 0;
    virtual bool addSadEntry(IpsecPolicyId sp, const IpsecSaParams& params, const IpsecSaParamKeys& keys) {
        return false;
    }
    virtual bool removeSadEntry(IpsecPolicyId sp) = 0;
    virtual bool removeAllEntries() = 0;
    // A fresh inbound SPI (its 4 memory bytes are the wire bytes); 0 when none
    // is free or the random source failed.
    virtual uint32_t reserveSpi(const TLVMessage& msg) = 0;
    virtual uint32_t getSpi(const IpsecSaParams& params, const IpsecSelector& sel, uint32_t id) = 0;
    virtual void releaseSpi(uint32_t spi) = 0;

protected:
    virtual ~IpsecImpl() {}
};
