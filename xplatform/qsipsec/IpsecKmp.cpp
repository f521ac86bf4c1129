/*
 * Decodes and encodes the TLV bodies of key-management messages. The typed attribute readers
 * refuse any value whose length differs from the expected one, and the group readers build on
 * them. The key-exchange reader copies the SPI and nonce into a fixed record, and the SA-parameter
 * reader writes group 8 over defaults already in the record. The builders open a group and append
 * its attributes. Wiping overwrites a message's serialized bytes so that a nonce does not stay in
 * memory.
 */
#include "xplatform/qsipsec/IpsecKmp.h"

#include <arpa/inet.h>
#include <string.h>

#include <openssl/crypto.h>

#include "xplatform/qsxp/QSByteReader.h"
#include "xplatform/qsxp/QSLog.h"

namespace {
// The value of an attribute of exactly n bytes, or null.
const unsigned char* exact(const TLVAttr* a, uint32_t n) {
    // A missing attribute and a wrong length both give null, so each caller tests one condition.
    if (!a || TLVMessage::getLength(a) != n) return nullptr;
    return TLVMessage::getData(a);
}
}  // namespace

bool IpsecKmpAttrU8(const TLVAttr* a, uint8_t& v) {
    const unsigned char* d = exact(a, 1);
    if (d) v = d[0];
    return d != nullptr;
}

bool IpsecKmpAttrU16(const TLVAttr* a, uint16_t& v) {
    const unsigned char* d = exact(a, 2);
    if (!d) return false;
    // The two bytes are read big-endian: wire bytes 0x11 0x94 give 4500.
    QSByteReader r(d, 2);
    return r.be16(v);
}

bool IpsecKmpAttrU32(const TLVAttr* a, uint32_t& v) {
    const unsigned char* d = exact(a, 4);
    if (!d) return false;
    QSByteReader r(d, 4);
    return r.be32(v);
}

bool IpsecKmpAttrIPv4(const TLVAttr* a, uint32_t& v) {
    const unsigned char* d = exact(a, 4);
    // The bytes are copied unchanged, so the address stays in network order, unlike the integer
    // readers.
    if (d) memcpy(&v, d, 4);
    return d != nullptr;
}

bool IpsecKmpAttrRoute(const TLVAttr* a, RouteData& r) {
    const unsigned char* d = exact(a, 8);
    if (!d) return false;
    // The first 4 bytes are the address and the next 4 the mask, both kept in network order.
    memcpy(&r.addr, d, 4);
    memcpy(&r.mask, d + 4, 4);
    return true;
}

IpsecKmpKeyExchange::IpsecKmpKeyExchange() : nonceLen(0) {
    // Zeroing means spi() of a record that was never filled answers 0.
    memset(spiBytes, 0, sizeof(spiBytes));
    memset(nonce, 0, sizeof(nonce));
}

// OPENSSL_cleanse is used so the compiler cannot drop the wipe as a dead store.
IpsecKmpKeyExchange::~IpsecKmpKeyExchange() { OPENSSL_cleanse(nonce, sizeof(nonce)); }

uint32_t IpsecKmpKeyExchange::spi() const {
    uint32_t v;
    // memcpy avoids an unaligned read and keeps the wire byte order without any swap.
    memcpy(&v, spiBytes, 4);
    return v;
}

IpsecKmpResult IpsecKmpReadKeyExchange(const TLVMessage& msg, IpsecKmpKeyExchange& ke) {
    const TLVGroup* g = msg.getGroup(ZR_ATTR_GROUP_KEY_EXCHANGE);
    const TLVAttr* spi = msg.firstValue(g, ZR_KEY_EXCHANGE_ATTR_SPI);
    const TLVAttr* nonce = msg.firstValue(g, ZR_KEY_EXCHANGE_ATTR_NONCE);
    if (!g || !spi || !nonce) {
        QSLOG("ipsec", kQSLogError, "Invalid message");
        return kKmpMissing;
    }
    uint32_t spiLen = TLVMessage::getLength(spi);
    // A longer SPI is accepted, but only its first 4 bytes are copied.
    if (spiLen < kKmpSpiLen) {
        QSLOG("ipsec", kQSLogError, "Invalid SPI length: %u", spiLen);
        return kKmpBadSpi;
    }
    uint32_t n = TLVMessage::getLength(nonce);
    // The upper bound keeps the copy below within nonce[64]: a nonce of 65 bytes is refused here.
    if (n == 0 || n > kKmpMaxNonce) {
        // Lengths above INT_MAX print as negative; the value is only logged.
        QSLOG("ipsec", kQSLogError, "Invalid nonce length: %d", int(n));
        return kKmpBadNonce;
    }
    // Copying happens only after every check has passed, so ke is left untouched on any failure.
    memcpy(ke.spiBytes, TLVMessage::getData(spi), kKmpSpiLen);
    memcpy(ke.nonce, TLVMessage::getData(nonce), n);
    ke.nonceLen = n;
    return kKmpOk;
}

namespace {
// Answers false so that callers can write return badAttr(attr) in one step.
bool badAttr(int attr) {
    QSLOG("ipsec", kQSLogError, "Invalid SA parameter attribute %d", attr);
    return false;
}
}  // namespace

bool IpsecKmpReadSaParams(const TLVMessage& msg, IpsecSaParams& p) {
    const TLVGroup* g = msg.getGroup(ZR_ATTR_GROUP_SA_PARAMS);
    if (!g) {
        QSLOG("ipsec", kQSLogError, "Invalid message: no SA parameters");
        return false;
    }
    const TLVAttr* enc = msg.firstValue(g, ZR_SA_PARAMS_ATTR_ENCR_TYPE);
    const TLVAttr* auth = msg.firstValue(g, ZR_SA_PARAMS_ATTR_AUTH_TYPE);
    const TLVAttr* compr = msg.firstValue(g, ZR_SA_PARAMS_ATTR_COMPR_TYPE);
    if (!enc || !auth || !compr) {
        QSLOG("ipsec", kQSLogError, "Invalid message: SA parameters without cipher, HMAC or compression");
        return false;
    }
    if (!IpsecKmpAttrU8(enc, p.encrType)) return badAttr(ZR_SA_PARAMS_ATTR_ENCR_TYPE);
    if (!IpsecKmpAttrU8(auth, p.authType)) return badAttr(ZR_SA_PARAMS_ATTR_AUTH_TYPE);
    if (!IpsecKmpAttrU8(compr, p.comprType)) return badAttr(ZR_SA_PARAMS_ATTR_COMPR_TYPE);
    QSLOG("ipsec", kQSLogPara, "Client Auth Type = %d", p.authType);

    const TLVAttr* a;
    if ((a = msg.firstValue(g, ZR_SA_PARAMS_ATTR_ESP_UDP_PORT))) {
        uint16_t port;
        if (!IpsecKmpAttrU16(a, port)) return badAttr(ZR_SA_PARAMS_ATTR_ESP_UDP_PORT);
        // The port is stored in network order: wire value 4500 is kept as htons(4500).
        p.outerRemotePort = htons(port);
    }
    // Each table entry writes a, and also b when b is set. For example, a rekey-seconds value of
    // 3600 sets both the hard and the soft time limit to 3600.
    struct U32Field {
        int attr;
        uint32_t* a;
        uint32_t* b;
    };
    const U32Field fields[] = {
        {ZR_SA_PARAMS_ATTR_REKEY_SECONDS, &p.hardLimitSeconds, &p.softLimitSeconds},
        {ZR_SA_PARAMS_ATTR_REKEY_OCTETS, &p.hardLimitOctets, &p.softLimitOctets},
        {ZR_SA_PARAMS_ATTR_REPLAY_WINDOW_SIZE, &p.replayWindowSize, nullptr},
        {ZR_SA_PARAMS_ATTR_IDLE_TIMEOUT, &p.idleTimeout, nullptr},
        {ZR_SA_PARAMS_ATTR_KEEP_ALIVE_TIMEOUT, &p.keepAliveTimeout, nullptr},
        {ZR_SA_PARAMS_ATTR_REPLAY_PROTECTION, &p.replayProtection, nullptr},
        {ZR_SA_PARAMS_ATTR_TOS_ENABLED, &p.tosEnabled, nullptr},
    };
    for (const U32Field& f : fields) {
        a = msg.firstValue(g, uint16_t(f.attr));
        // An absent attribute leaves the value already in p.
        if (!a) continue;
        uint32_t v;
        if (!IpsecKmpAttrU32(a, v)) return badAttr(f.attr);
        *f.a = v;
        if (f.b) *f.b = v;
    }
    return true;
}

bool IpsecKmpNonceCovers(const IpsecSaParams& p, uint32_t nonceLen) {
    // Unknown ids give a need of 0, so this check passes for them; it does not validate the ids.
    size_t need = IpsecSaKeyMaterialSize(p.encrType, p.authType);
    if (nonceLen >= need) return true;
    QSLOG("ipsec", kQSLogError, "Nonce of %u bytes is shorter than the %zu bytes of key material", nonceLen, need);
    return false;
}

void IpsecKmpBuildKeyExchange(TLVMessage& msg, uint32_t spi, const unsigned char* nonce, uint32_t nonceLen) {
    unsigned char b[4];
    // The SPI goes out as its memory bytes, the same order that spi() reads back, so neither side
    // swaps.
    memcpy(b, &spi, 4);
    // The group is opened before its two values are added.
    msg.addGroup(ZR_ATTR_GROUP_KEY_EXCHANGE);
    msg.addValue(ZR_KEY_EXCHANGE_ATTR_SPI, 4, b);
    msg.addValue(ZR_KEY_EXCHANGE_ATTR_NONCE, nonceLen, nonce);
}

void IpsecKmpBuildModeSwitch(TLVMessage& msg, ZrMode mode) {
    msg.addGroup(ZR_ATTR_GROUP_ZR_OPTIONS);
    msg.addInt8(ZR_CFG_ATTR_ZR_MODE, uint8_t(mode));
}

void IpsecKmpBuildMtu(TLVMessage& msg, uint32_t mtu) {
    msg.addGroup(ZR_ATTR_GROUP_ZR_OPTIONS);
    msg.addInt32(ZR_CFG_ATTR_ZR_MTU, mtu);
}

void IpsecKmpWipeMessage(TLVMessage& msg) {
    // Taking the buffer before clear keeps a hold on the bytes, so they can still be overwritten
    // after the message lets go of them.
    TLVBuffer b = msg.getPacket();
    msg.clear();
    // b is now the only holder unless a sender still keeps the bytes.
    if (size_t n = b.size()) OPENSSL_cleanse(b.mutableData(), n);
}
