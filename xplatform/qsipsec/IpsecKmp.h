// Key-management protocol: message types, configuration groups and their
// attributes, and the readers and builders of the messages' TLV bodies.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "xplatform/qsipsec/IpsecSaParams.h"
#include "xplatform/qsxp/TLVMessage.h"

enum ZrMsgOpcodeStart { ZR_MSG_OPCODE_KMP_START = 300 };

enum QsKmpMessageType {
    kQsKmpDataMsg = 300,     // both ways: one IPv4 packet (SSL-mode traffic)
    kQsKmpConnectMsg = 301,  // gateway to client: configuration, SA parameters, key exchange
    kQsKmpKeyExchMsg = 302,  // both ways: group 7 (from the gateway also group 8)
    kQsKmpInfoMsg = 303      // client to gateway: group 6 with mode or MTU
};

enum ZrCommonAttrGroupConfig {
    ZR_ATTR_GROUP_IP_CONFIG = 1,
    ZR_ATTR_GROUP_DNS_CONFIG = 2,
    ZR_ATTR_GROUP_ROUTE_CONFIG = 3,
    ZR_ATTR_GROUP_WINS_CONFIG = 4,
    ZR_ATTR_GROUP_PROXY_CONFIG = 5,
    ZR_ATTR_GROUP_ZR_OPTIONS = 6,
    ZR_ATTR_GROUP_KEY_EXCHANGE = 7,
    ZR_ATTR_GROUP_SA_PARAMS = 8,
    ZR_ATTR_GROUP_GINA_CONFIG = 9,
    ZR_ATTR_GROUP_EXIT_SESSION_END = 10,
    ZR_ATTR_GROUP_OXA_CONN_INFO = 11,
    ZR_ATTR_GROUP_SESSION_SCRIPT_CONFIG = 12
};

// Group 1
enum { ZR_CFG_ATTR_IP_ADDR = 1, ZR_CFG_ATTR_IP_MASK = 2, ZR_CFG_ATTR_GW_ADDR = 3 };
// Group 2
enum { ZR_CFG_ATTR_DNS = 1, ZR_CFG_ATTR_DNS_SUFFIX = 2, ZR_CFG_ATTR_SEARCH_ORDER = 3 };
enum DnsSearchOrder { kClientFirst = 0, kDeviceFirst = 1, kDeviceOnly = 2 };
// Group 3
enum {
    ZR_CFG_ATTR_MONITOR_ROUTES = 1,
    ZR_CFG_ATTR_OVERRIDE_ROUTES = 2,
    ZR_CFG_ATTR_ROUTE = 3,
    ZR_CFG_ATTR_EXCLUDE_ROUTE = 4
};
// Group 4
enum { ZR_CFG_ATTR_WINS = 1 };
// Group 5
enum {
    ZR_CFG_ATTR_ZR_PROXY_STATIC = 1,
    ZR_CFG_ATTR_ZR_PROXY_PAC_CONTENT = 2,
    ZR_CFG_ATTR_ZR_PROXY_PRESERVE_CLIENT = 3,
    ZR_CFG_ATTR_ZR_PROXY_DISABLE_CLIENT = 4
};
// Group 6
enum { ZR_CFG_ATTR_ZR_MODE = 1, ZR_CFG_ATTR_ZR_MTU = 2 };
enum ZrMode { ZR_MODE_SSL = 0, ZR_MODE_IPSEC = 1 };
// Group 7
enum { ZR_KEY_EXCHANGE_ATTR_SPI = 1, ZR_KEY_EXCHANGE_ATTR_NONCE = 2 };
// Group 8
enum {
    ZR_SA_PARAMS_ATTR_ENCR_TYPE = 1,
    ZR_SA_PARAMS_ATTR_AUTH_TYPE = 2,
    ZR_SA_PARAMS_ATTR_COMPR_TYPE = 3,
    ZR_SA_PARAMS_ATTR_ESP_UDP_PORT = 4,
    ZR_SA_PARAMS_ATTR_REKEY_OCTETS = 5,
    ZR_SA_PARAMS_ATTR_REKEY_SECONDS = 6,
    ZR_SA_PARAMS_ATTR_REPLAY_WINDOW_SIZE = 7,
    ZR_SA_PARAMS_ATTR_IDLE_TIMEOUT = 8,
    ZR_SA_PARAMS_ATTR_KEEP_ALIVE_TIMEOUT = 9,
    ZR_SA_PARAMS_ATTR_REPLAY_PROTECTION = 10,
    ZR_SA_PARAMS_ATTR_TOS_ENABLED = 11
};
// Group 11 (appended by the service to GET_CFG_REPLY, never sent by the gateway)
enum { ZR_OXA_CONN_PARAMS_HOST = 1, ZR_OXA_CONN_PARAMS_PROXY = 2, ZR_OXA_CONN_PARAMS_COOKIE = 3 };

// A route attribute: IPv4 address then mask, both in network order (8 bytes on the wire).
struct RouteData {
    uint32_t addr;
    uint32_t mask;
};

enum {
    kKmpMaxNonce = 64,         // longest nonce accepted; the gateway sends 64
    kKmpSpiLen = 4,            // SPI bytes in attribute 7/1
    kKmpMaxRoutes = 1024,      // route selectors taken from one message
    kKmpMaxFrameBody = 4 << 20 // larger frames are refused (no unbounded buffering)
};

// Typed readers of one attribute. Each checks the value's length (integers and
// IPv4 values exactly, routes exactly 8 bytes) and fails on a mismatch.
bool IpsecKmpAttrU8(const TLVAttr* a, uint8_t& v);
bool IpsecKmpAttrU16(const TLVAttr* a, uint16_t& v);  // big-endian
bool IpsecKmpAttrU32(const TLVAttr* a, uint32_t& v);  // big-endian
bool IpsecKmpAttrIPv4(const TLVAttr* a, uint32_t& v); // network order
bool IpsecKmpAttrRoute(const TLVAttr* a, RouteData& r);

// Group 7 of a message. The SPI is kept as the 4 wire bytes (the sender's
// memory order); the nonce is wiped when the record goes.
struct IpsecKmpKeyExchange {
    unsigned char spiBytes[kKmpSpiLen];
    unsigned char nonce[kKmpMaxNonce];
    uint32_t nonceLen;

    IpsecKmpKeyExchange();
    ~IpsecKmpKeyExchange();
    IpsecKmpKeyExchange(const IpsecKmpKeyExchange&) = delete;
    IpsecKmpKeyExchange& operator=(const IpsecKmpKeyExchange&) = delete;
    // The SPI as a 32-bit number whose memory bytes are the wire bytes.
    uint32_t spi() const;
};

enum IpsecKmpResult {
    kKmpOk = 0,
    kKmpMissing = 1,   // group 7, or its SPI or nonce attribute, absent: "Invalid message"
    kKmpBadSpi = 2,    // SPI attribute shorter than 4 bytes
    kKmpBadNonce = 3   // nonce of 0 or more than 64 bytes: "Invalid nonce length: %d"
};

// Reads group 7 (attribute 1: at least 4 bytes, the first 4 taken; attribute 2:
// 1 to 64 bytes). Logs the failure it reports.
IpsecKmpResult IpsecKmpReadKeyExchange(const TLVMessage& msg, IpsecKmpKeyExchange& ke);

// Reads group 8 over the values already in p (see IpsecSaParamsSetClientDefaults):
// attributes 1, 2 and 3 are required; 4 replaces the remote port; 6 sets both
// lifetimes, 5 both octet limits; 7 to 11 window size, idle and keep-alive
// timeouts, replay protection and TOS copying. False (with a log line) when
// group 8 or a required attribute is missing or any attribute has the wrong size;
// p may then be partly updated.
bool IpsecKmpReadSaParams(const TLVMessage& msg, IpsecSaParams& p);

// True when a nonce of nonceLen bytes holds the key material p needs;
// logs and answers false otherwise.
bool IpsecKmpNonceCovers(const IpsecSaParams& p, uint32_t nonceLen);

// Builders of the client's messages. The SPI is written as its 4 memory bytes.
void IpsecKmpBuildKeyExchange(TLVMessage& msg, uint32_t spi, const unsigned char* nonce, uint32_t nonceLen);
void IpsecKmpBuildModeSwitch(TLVMessage& msg, ZrMode mode);  // 303 {6: {1: u8}}
void IpsecKmpBuildMtu(TLVMessage& msg, uint32_t mtu);        // 303 {6: {2: u32}}

// Overwrites a message's bytes (a key exchange holds a nonce) and empties it.
void IpsecKmpWipeMessage(TLVMessage& msg);
