/*
 * Allocates a policy and its selectors as one zeroed block sized from the offset of the trailing
 * array, so a single free releases both.
 */
#include "xplatform/qsipsec/IpsecPolicyDef.h"

#include <stdlib.h>
#include <string.h>

#include "xplatform/qsxp/QSAssert.h"

IpsecPolicyDef* IpsecPolicyDef::create(IpsecPolicyId sp, const IpsecSelector* sel, uint32_t nsel) {
    // With no selectors the block still covers the one declared entry, while nsel stays 0.
    size_t n = nsel ? nsel : 1;
    // Bounded by the caller (at most a few thousand selectors): no overflow.
    size_t size = offsetof(IpsecPolicyDef, selectors) + n * sizeof(IpsecSelector);
    IpsecPolicyDef* p = static_cast<IpsecPolicyDef*>(calloc(1, size));
    if (!p) return nullptr;
    p->sp = sp;
    p->nsel = nsel;
    if (nsel) {
        QS_ASSERT(sel != nullptr);
        memcpy(reinterpret_cast<unsigned char*>(p) + offsetof(IpsecPolicyDef, selectors), sel,
               nsel * sizeof(IpsecSelector));
    }
    return p;
}

void IpsecPolicyDef::destroy(IpsecPolicyDef* p) { free(p); }

// Index i must be below nsel; the address is reached through the same byte offset that create
// used.
const IpsecSelector* IpsecPolicyDef::selector(uint32_t i) const {
    QS_ASSERT(i < nsel);
    const unsigned char* base = reinterpret_cast<const unsigned char*>(this) + offsetof(IpsecPolicyDef, selectors);
    return reinterpret_cast<const IpsecSelector*>(base) + i;
}
