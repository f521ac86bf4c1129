// What the ESP engine reports to its owner (the client tunnel).
#pragma once

#include "xplatform/qsipsec/IpsecTypes.h"
#include "xplatform/qsxp/TLVBuffer.h"

class IpsecEngineCallback {
public:
    virtual ~IpsecEngineCallback() {}
    // kIpsecSaFailed may delete the engine that raises it; the engine touches
    // nothing of its own after raising that event.
    virtual bool handleIpsecEvent(IpsecPolicyId sp, IpsecEngineEvent event, const IpsecBuffer& buf) = 0;
};
