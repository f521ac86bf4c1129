// LIBS: qszrsvc qsipsec qsxp
// Key-management messages as the channel delivers them: the frame stream
// cut into reads as the input says, then every message body through the
// readers of the key exchange, the SA parameters, the adapter's
// configuration and every attribute's typed reader.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "xplatform/qsipsec/IpsecKmpHandler.h"
#include "xplatform/qszrsvc/AdapterBase.h"

// The adapter's session hooks; the configuration reader never calls them.
uint32_t IpsecSessionGetMtuToOxa(IpsecSession*) { return 0; }
bool IpsecSessionSendKmpMsg(IpsecSession*, int, TLVBuffer&) { return false; }

namespace {

void readBody(const IpsecPacket& body) {
    TLVMessage msg;
    if (!msg.setPacket(body)) return;
    IpsecKmpKeyExchange ke;
    if (IpsecKmpReadKeyExchange(msg, ke) == kKmpOk) {
        if (ke.nonceLen == 0 || ke.nonceLen > kKmpMaxNonce) __builtin_trap();
    }
    IpsecSaParams p;
    IpsecSaParamsSetClientDefaults(p);
    if (IpsecKmpReadSaParams(msg, p)) IpsecKmpNonceCovers(p, ke.nonceLen);
    AdapterIpConfig cfg;
    if (ParseAdapterIpConfig(msg, cfg)) {
        if (cfg.num_dns_srvs > 10 || cfg.num_wins_srvs > 10) __builtin_trap();
        if (cfg.domain) (void)strlen(cfg.domain);
    }
    for (const TLVGroup* g = msg.firstGroup(); g; g = msg.nextGroup(g)) {
        for (const TLVAttr* a = msg.firstValue(g, 0); a; a = msg.nextValue(g, a, 0)) {
            uint8_t v8;
            uint16_t v16;
            uint32_t v32;
            RouteData r;
            IpsecKmpAttrU8(a, v8);
            IpsecKmpAttrU16(a, v16);
            IpsecKmpAttrU32(a, v32);
            IpsecKmpAttrIPv4(a, v32);
            IpsecKmpAttrRoute(a, r);
        }
    }
}

class Handler : public IpsecKmpHandler {
public:
    bool sendToZrp(const IpsecPacket&) override { return true; }
    bool receiveKmpMsg(int type, const IpsecPacket& body) override {
        dumpKmpMsg(type, body);
        readBody(body);
        return true;
    }
    bool handleIpsecEvent(IpsecPolicyId, IpsecEngineEvent, const IpsecBuffer&) override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // As the channel does: unconsumed bytes wait for the next read.
    size_t piece = data[0] ? data[0] : size;
    data++;
    size--;
    Handler h;
    std::string pending;
    for (size_t i = 0; i < size; i += piece) {
        size_t n = size - i < piece ? size - i : piece;
        pending.append(reinterpret_cast<const char*>(data + i), n);
        int used = h.receiveFromZrp(reinterpret_cast<const unsigned char*>(pending.data()), int(pending.size()));
        if (used < 0) return 0;
        if (size_t(used) > pending.size()) __builtin_trap();
        pending.erase(0, size_t(used));
    }
    return 0;
}
