// The SA parameter record: what the gateway's group 8 and the tunnel's outer
// addresses say about one pair of ESP security associations.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "xplatform/qsipsec/IpsecTypes.h"

// Keys handed over whole; used only by kernel-policy variants of the gateway side.
struct IpsecSaParamKeys {
    uint32_t spi;
    const unsigned char* keyMat;
    uint32_t keyLen;
    const unsigned char* auth;
    uint32_t authLen;
    IpsecDirection dir;
};

struct IpsecSaParams {
    int32_t saType;            // 0 on the client
    int32_t mode;              // 0 on the client
    uint32_t outerLocalIp;     // network order
    uint32_t outerRemoteIp;    // network order
    uint16_t outerLocalPort;   // network order; 0 = chosen by the system
    uint16_t outerRemotePort;  // network order
    uint8_t encrType;          // CryptoAlg id
    uint8_t authType;          // HmacAlg id
    uint8_t comprType;         // ComprAlg id
    uint32_t softLimitSeconds;
    uint32_t hardLimitSeconds;  // 0 = unlimited
    uint32_t softLimitOctets;
    uint32_t hardLimitOctets;
    uint32_t replayProtection;  // non-zero = sequence numbers and replay window in use
    uint32_t replayWindowSize;  // stored only: the window is always 32 packets
    uint32_t tosEnabled;        // non-zero = outer TOS copied from the inner packet
    uint32_t idleTimeout;       // seconds; 0 = none
    uint32_t keepAliveTimeout;  // seconds; 0 = no probing
    uint32_t paramProto;        // 0 on the client
    bool isUpdate;              // false on the client
    IpsecSaParamKeys saKeys;    // zero on the client
};

// All fields zero.
void IpsecSaParamsClear(IpsecSaParams& p);

// The client's values before group 8 is read: replay protection on, idle and
// keep-alive timeouts 5 s, everything else 0. The caller fills in the outer addresses.
void IpsecSaParamsSetClientDefaults(IpsecSaParams& p);

// Bytes of key material one direction needs (cipher key, then HMAC key);
// 0 for ids outside the tables.
size_t IpsecSaKeyMaterialSize(int encrType, int authType);

// True only for a combination this system builds an SA for: AES-128-CBC or
// AES-256-CBC with HMAC-MD5, -SHA-1 or -SHA-256, and a known compression id.
// Anything else (null cipher or HMAC, names without a transform, unknown ids)
// is refused with a log line: the tunnel then stays in SSL mode.
bool IpsecSaParamsSupported(const IpsecSaParams& p);
