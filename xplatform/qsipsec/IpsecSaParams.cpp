/*
 * Fills, sizes and vets the SA parameter record against the cipher, HMAC and compression tables.
 */
#include "xplatform/qsipsec/IpsecSaParams.h"

#include <string.h>

#include "xplatform/qsipsec/ComprAlg.h"
#include "xplatform/qsipsec/CryptoAlg.h"
#include "xplatform/qsipsec/HmacAlg.h"
#include "xplatform/qsxp/QSLog.h"

void IpsecSaParamsClear(IpsecSaParams& p) { memset(&p, 0, sizeof(p)); }

void IpsecSaParamsSetClientDefaults(IpsecSaParams& p) {
    // Clearing first gives every field not named below the value 0.
    IpsecSaParamsClear(p);
    p.replayProtection = 1;
    p.idleTimeout = 5;
    p.keepAliveTimeout = 5;
}

size_t IpsecSaKeyMaterialSize(int encrType, int authType) {
    // The ids are bounds-checked before the algorithm tables are indexed.
    if (encrType < 0 || encrType >= CryptoAlg::kAlgCount || authType < 0 || authType >= HmacAlg::kAlgCount)
        return 0;
    // For example, a 16-byte cipher key and a 20-byte HMAC key give 36 bytes.
    return size_t(CryptoAlg::alg(encrType).keySize) + size_t(HmacAlg::alg(authType).keySize);
}

bool IpsecSaParamsSupported(const IpsecSaParams& p) {
    // All three checks run even after a failure, so each refused cipher or HMAC gets its own log
    // line. Ids outside the tables fail here without one.
    bool ok = true;
    if (!CryptoAlg::isValidCryptoAlg(p.encrType)) {
        ok = false;
    } else if (p.encrType != CryptoAlg::kAES && p.encrType != CryptoAlg::kAES256) {
        QSLOG("ipsec", kQSLogError, "Cipher %s is not accepted for ESP", CryptoAlg::algName(p.encrType));
        ok = false;
    }
    if (!HmacAlg::isValidHmacAlg(p.authType)) {
        ok = false;
    } else if (p.authType != HmacAlg::kMD5 && p.authType != HmacAlg::kSHA1 && p.authType != HmacAlg::kSHA256) {
        QSLOG("ipsec", kQSLogError, "HMAC %s is not accepted for ESP", HmacAlg::algName(p.authType));
        ok = false;
    }
    if (!ComprAlg::isValidComprAlg(p.comprType)) ok = false;
    return ok;
}
