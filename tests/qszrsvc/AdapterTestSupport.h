// What the adapter tests share: a stand-in for the session's two services,
// a packet sink, and builders for configuration messages and IPv4 packets.
// Included by exactly one source file per test program.
#pragma once

#include <arpa/inet.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "xplatform/qszrsvc/AdapterBase.h"

namespace adtest {

// A fake standing in for the session. handle() passes the object's own address as the session
// pointer, and the two free functions at the end cast it back. mtu is what the MTU query returns,
// sendOk is the result of every send, and sent records each send's type and body.
struct FakeSession {
    uint32_t mtu = 0;
    bool sendOk = true;
    std::vector<std::pair<int, TLVBuffer>> sent;

    IpsecSession* handle() { return reinterpret_cast<IpsecSession*>(this); }
};

struct Sink : IpsecTunAdapterCallback {
    std::vector<std::string> pkts;
    bool result = true;
    // Each delivered packet is stored as a string copy, the call returns result as set by the
    // test, and the test fails if the adapter marks a packet as injected.
    bool receiveFromTun(IpsecPacket& pkt, bool isInjectedPkt) override {
        EXPECT_FALSE(isInjectedPkt);
        pkts.push_back(std::string(reinterpret_cast<const char*>(pkt.data()), pkt.size()));
        return result;
    }
};

// Returns the 4 address bytes in network order, the form used for the address values in the
// configuration groups.
inline std::string addr4(const char* a) {
    in_addr x;
    inet_pton(AF_INET, a, &x);
    return std::string(reinterpret_cast<const char*>(&x), 4);
}

// Each field chooses what buildConfig writes. The defaults give group 1 with only the address
// attribute, plus an empty group 2.
struct CfgSpec {
    const char* addr = "10.200.0.2";
    const char* mask = nullptr;  // nullptr: absent
    const char* gw = nullptr;
    std::vector<std::string> dns;  // 4-byte values
    const char* domain = nullptr;
    bool dnsGroup = true;
    std::vector<std::string> wins;
    bool winsGroup = false;
    int64_t gwMtu = -1;  // -1: absent
    bool ipGroup = true;
    bool addrAttr = true;
};

// The add* calls attach each attribute to the most recently added group, so every attribute must
// follow its own group. Group 1 holds address, mask and gateway as attributes 1 to 3, group 2
// holds DNS values (1) and the domain (2), group 4 holds WINS values, and group 6 holds the
// gateway MTU as attribute 2.
inline TLVMessage buildConfig(const CfgSpec& c) {
    TLVMessage m;
    if (c.ipGroup) {
        m.addGroup(1);
        if (c.addrAttr) m.addValue(1, 4, addr4(c.addr).data());
        if (c.mask) m.addValue(2, 4, addr4(c.mask).data());
        if (c.gw) m.addValue(3, 4, addr4(c.gw).data());
    }
    if (c.dnsGroup) {
        m.addGroup(2);
        for (const std::string& d : c.dns) m.addValue(1, uint32_t(d.size()), d.data());
        if (c.domain) m.addString(2, c.domain);
    }
    if (c.winsGroup) {
        m.addGroup(4);
        for (const std::string& w : c.wins) m.addValue(1, uint32_t(w.size()), w.data());
    }
    if (c.gwMtu >= 0) {
        m.addGroup(6);
        m.addInt32(2, uint32_t(c.gwMtu));
    }
    return m;
}

// Sums the bytes as 16-bit big-endian words, counting an odd last byte as a high byte, then folds
// the carries back in and complements. Called over a header whose checksum field is still zero, it
// yields that field's value.
inline uint16_t ipChecksum(const unsigned char* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t((p[i] << 8) | p[i + 1]);
    if (n & 1) sum += uint32_t(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

// One IPv4/UDP packet (UDP checksum 0); totalLenOverride replaces the length field.
inline std::string udpPacket(const char* src, const char* dst, uint16_t sport, uint16_t dport,
                             const std::string& payload, int totalLenOverride = -1) {
    // 20 bytes of IPv4 header without options plus 8 bytes of UDP header.
    size_t total = 28 + payload.size();
    std::string p(total, '\0');
    unsigned char* b = reinterpret_cast<unsigned char*>(&p[0]);
    uint16_t tl = uint16_t(totalLenOverride >= 0 ? totalLenOverride : int(total));
    // 0x45 sets version 4 with a 5-word header; byte 8 is TTL 64 and byte 9 is protocol 17, which
    // is UDP.
    b[0] = 0x45;
    b[2] = uint8_t(tl >> 8);
    b[3] = uint8_t(tl);
    b[8] = 64;
    b[9] = 17;
    memcpy(b + 12, addr4(src).data(), 4);
    memcpy(b + 16, addr4(dst).data(), 4);
    // The checksum is computed after the length field is written, so a packet with an overridden
    // length still carries a matching header checksum.
    uint16_t ck = ipChecksum(b, 20);
    b[10] = uint8_t(ck >> 8);
    b[11] = uint8_t(ck);
    // The UDP length always reflects the real payload, even when the IP length is overridden.
    uint16_t ul = uint16_t(8 + payload.size());
    b[20] = uint8_t(sport >> 8);
    b[21] = uint8_t(sport);
    b[22] = uint8_t(dport >> 8);
    b[23] = uint8_t(dport);
    b[24] = uint8_t(ul >> 8);
    b[25] = uint8_t(ul);
    memcpy(b + 28, payload.data(), payload.size());
    return p;
}

inline IpsecPacket packetOf(const std::string& bytes) {
    IpsecPacket p;
    p.append(bytes.data(), bytes.size());
    return p;
}

}  // namespace adtest

uint32_t IpsecSessionGetMtuToOxa(IpsecSession* session) {
    // The session pointer is always a FakeSession's handle(), so the cast recovers the fake.
    return reinterpret_cast<adtest::FakeSession*>(session)->mtu;
}

bool IpsecSessionSendKmpMsg(IpsecSession* session, int type, TLVBuffer& body) {
    adtest::FakeSession* s = reinterpret_cast<adtest::FakeSession*>(session);
    // The body is kept as a TLVBuffer copy, and the fake's sendOk decides the result.
    s->sent.push_back(std::make_pair(type, body));
    return s->sendOk;
}
