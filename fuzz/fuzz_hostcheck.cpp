// LIBS: tnc hostchecker qsclient qshttp qsssl qsipsec qsxp OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
// Host-check input from a gateway: the first byte picks the AVP parser (with
// the remediation texts), the reply's connId/msg fields, or the collector's
// policy scan. Remediation messages are defused: a fuzzer must never delete
// files or end processes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kyvel_linux/HostChecker/HCLinuxImc.h"
#include "kyvel_linux/Tnc/HostCheckerLinuxTNCC.h"
#include "kyvel_linux/Tnc/TncAvpParser.h"

namespace {

void parseAvps(const uint8_t* data, size_t size) {
    TncAvpParser p;
    if (!p.ParseTncPayloadMessage(data, size)) return;
    for (const auto& m : p.messages()) {
        volatile size_t sink = m.m_data.size() ^ m.m_type;
        (void)sink;
    }
    if (p.state() > 4) abort();
    TNC_ConnectionState st;
    uint32_t a, b, c;
    char *x, *y, *z;
    if (p.GetRemediationData(&st, &a, &x, &b, &y, &c, &z) == 0) {
        free(x);
        free(y);
        free(z);
    }
}

void parseReply(const uint8_t* data, size_t size) {
    std::string reply(reinterpret_cast<const char*>(data), size);
    bool have = false;
    TNC_ConnectionID id = 0;
    TncMessageBuffer payload;
    if (HostCheckerLinuxTNCC::parseReply(reply, have, id, payload)) parseAvps(payload.data(), payload.size());
}

void scanPolicy(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    for (size_t p = 0; (p = text.find("REMEDIATE:", p)) != std::string::npos;) text[p + 9] = '_';
    HCLinuxImc& imc = HCLinuxImc::getInstance();
    imc.parseMessage(text);
    imc.clearPolicyHash();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    switch (data[0] % 3) {
    case 0: parseAvps(data + 1, size - 1); break;
    case 1: parseReply(data + 1, size - 1); break;
    default: scanPolicy(data + 1, size - 1); break;
    }
    return 0;
}
