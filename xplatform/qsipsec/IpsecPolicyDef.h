// One ESP policy with its SA parameters and selectors, in one heap block.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "xplatform/qsipsec/IpsecSaParams.h"
#include "xplatform/qsipsec/IpsecSelector.h"
#include "xplatform/qsipsec/IpsecTypes.h"

struct IpsecPolicyDef {
    IpsecPolicyId sp;
    IpsecSaParams params;
    uint32_t nsel;
    IpsecSelector selectors[1];  // nsel entries (the block is sized for them)

    // A policy holding a copy of nsel selectors; parameters zero. Null when
    // the block cannot be allocated.
    static IpsecPolicyDef* create(IpsecPolicyId sp, const IpsecSelector* sel, uint32_t nsel);
    static void destroy(IpsecPolicyDef* p);
    const IpsecSelector* selector(uint32_t i) const;
};
