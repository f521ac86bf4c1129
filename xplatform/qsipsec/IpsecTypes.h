// Small types shared by the key-management protocol, the ESP engine and the tunnel.
#pragma once

#include <stdint.h>

enum IpsecDirection { kIpsecInbound = 0, kIpsecOutbound = 1, kIpsecForward = 2 };

// Identifies an ESP policy (one per client tunnel).
typedef uint32_t IpsecPolicyId;

// What the ESP engine reports to its callback; the values are part of the interface.
enum IpsecEngineEvent {
    kIpsecSaRequired = 0,
    kIpsecSaExpires = 1,
    kIpsecSaFailed = 2,
    kIpsecSaInstalled = 3,
    kIpsecSpInstalled = 4,
    kIpsecSpFailed = 5,
    kIpsecNewSaMapping = 6,
    kIpsecNewStats = 7,
    kIpsecSPIReserved = 8
};
