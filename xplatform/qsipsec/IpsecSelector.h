// One traffic selector of an ESP policy.
#pragma once

#include <stdint.h>

#include "xplatform/qsipsec/IpsecTypes.h"

struct IpsecSelector {
    uint32_t srcAddr;  // IPv4, network order
    uint32_t srcMask;
    uint16_t srcPort;
    int srcIf;
    uint32_t dstAddr;
    uint32_t dstMask;
    uint16_t dstPort;
    int dstIf;
    IpsecDirection dir;
};
