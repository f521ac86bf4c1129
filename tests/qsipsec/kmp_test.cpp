// Key-management messages: framing on the channel stream, the conversation
// binding, and the readers and builders of the groups, against frames and
// TLV bodies written out byte by byte here.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/qsipsec/esp_test_util.h"
#include "xplatform/qsipsec/IpsecKmpHandler.h"

using namespace esptest;

namespace {

// Appends v with its most significant byte first; be32 does the same for four bytes, so every
// command and length in these frames is big-endian.
void be16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void be32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

// One frame: version, flags, command, ports (as the sender holds them), length, body.
Bytes frame(uint32_t cmd, const Bytes& src, const Bytes& dst, const Bytes& body) {
    // The header is 20 bytes: 2 version, 2 flags, 4 command, the two 4-byte ports copied as given,
    // then the 4-byte body length. Version and flags are always 0 here.
    Bytes f;
    be16(f, 0);
    be16(f, 0);
    be32(f, cmd);
    f.insert(f.end(), src.begin(), src.end());
    f.insert(f.end(), dst.begin(), dst.end());
    be32(f, uint32_t(body.size()));
    f.insert(f.end(), body.begin(), body.end());
    return f;
}
// Zero port: the destination of a frame that opens a conversation.
const Bytes kZero(4, 0);
const Bytes kGwPort = {0x00, 0x00, 0x00, 0x07};  // the gateway's conversation port, opaque

// An attribute is a 2-byte type, a 4-byte big-endian length and the value, so attr(2, u32v(1400))
// is 6 + 4 = 10 bytes.
Bytes attr(uint16_t type, const Bytes& value) {
    Bytes a;
    be16(a, type);
    be32(a, uint32_t(value.size()));
    a.insert(a.end(), value.begin(), value.end());
    return a;
}
// A group has the same 6-byte header, with the length of all its attributes together: group(6,
// {attr(2, u32v(1400))}) is 16 bytes.
Bytes group(uint16_t type, const std::vector<Bytes>& attrs) {
    Bytes body;
    for (const Bytes& a : attrs) body.insert(body.end(), a.begin(), a.end());
    Bytes g;
    be16(g, type);
    be32(g, uint32_t(body.size()));
    g.insert(g.end(), body.begin(), body.end());
    return g;
}
Bytes cat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes u8v(uint8_t v) { return Bytes(1, v); }
Bytes u16v(uint16_t v) {
    Bytes b;
    be16(b, v);
    return b;
}
Bytes u32v(uint32_t v) {
    Bytes b;
    be32(b, v);
    return b;
}
Bytes ipv4(const char* dotted) {
    in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return Bytes(reinterpret_cast<unsigned char*>(&a), reinterpret_cast<unsigned char*>(&a) + 4);
}

// Attributes 1 to 11 carry the values SaParametersFromGroup8 reads back: cipher 2, HMAC 3,
// compression 1, port 4501, octet lifetime 1000000, seconds 3600, replay window 64, idle 12,
// keep-alive 7, replay protection 0 and type of service 1.
Bytes saGroup() {
    return group(8, {attr(1, u8v(2)), attr(2, u8v(3)), attr(3, u8v(1)), attr(4, u16v(4501)), attr(5, u32v(1000000)),
                     attr(6, u32v(3600)), attr(7, u32v(64)), attr(8, u32v(12)), attr(9, u32v(7)), attr(10, u32v(0)),
                     attr(11, u32v(1))});
}
// Group 7: attribute 1 holds the SPI bytes and attribute 2 the nonce.
Bytes keGroup(const Bytes& spi, const Bytes& nonce) { return group(7, {attr(1, spi), attr(2, nonce)}); }

// Groups 1 (three IPv4 attributes), 3 (one route: address then mask), 6 (1400), 8 and 7. The 64
// nonce bytes of 0xab let KmpLog check that no key material reaches the log.
Bytes connectBody() {
    return cat({group(1, {attr(1, ipv4("10.1.2.3")), attr(2, ipv4("255.255.255.0")), attr(3, ipv4("10.1.2.1"))}),
                group(3, {attr(3, cat({ipv4("10.0.0.0"), ipv4("255.0.0.0")}))}),
                group(6, {attr(2, u32v(1400))}), saGroup(), keGroup({1, 2, 3, 4}, Bytes(64, 0xab))});
}

// A body the parser refuses fails the calling test, but the message is still returned.
TLVMessage message(const Bytes& body) {
    TLVMessage m;
    EXPECT_TRUE(m.setPacket(TLVBuffer(body.data(), body.size())));
    return m;
}

struct Received {
    int type;
    Bytes body;
};

class Handler : public IpsecKmpHandler {
public:
    // Records each outgoing frame whole and reports the channel's result from sendOk.
    bool sendToZrp(const IpsecPacket& f) override {
        sent.push_back(Bytes(f.data(), f.data() + f.size()));
        return sendOk;
    }
    // onReceive may delete this handler, so it is the last step that touches the object.
    bool receiveKmpMsg(int type, const IpsecPacket& body) override {
        received.push_back(Received{type, Bytes(body.data(), body.data() + body.size())});
        if (onReceive) onReceive(this);
        return true;
    }
    bool handleIpsecEvent(IpsecPolicyId, IpsecEngineEvent, const IpsecBuffer&) override { return true; }

    // Feeds bytes as the channel bridge does: keeps what was not consumed.
    int feed(const Bytes& b) {
        // receiveFromZrp returns the bytes it consumed: 0 while a frame is incomplete and -1 when
        // it refuses one. Only a positive count removes bytes from pending. Example: the connect
        // frame fed as 7 bytes, then 23 more, returns 0 twice; the rest returns the frame's full
        // size, read from pending.
        pending.insert(pending.end(), b.begin(), b.end());
        int n = receiveFromZrp(pending.data(), int(pending.size()));
        if (n > 0) pending.erase(pending.begin(), pending.begin() + n);
        return n;
    }

    std::vector<Received> received;
    std::vector<Bytes> sent;
    Bytes pending;
    bool sendOk = true;
    // Called after each delivery, with the handler itself.
    void (*onReceive)(Handler*) = nullptr;
};

}  // namespace

TEST(KmpFraming, MessagesSplitOrBatchedAreDeliveredInOrderOnce) {
    LogCapture log;
    Handler h;
    Bytes c = frame(301, kGwPort, kZero, connectBody());
    Bytes d1 = frame(300, kGwPort, {1, 0, 0, 0}, Bytes(60, 0x45));
    Bytes d2 = frame(300, kGwPort, {1, 0, 0, 0}, Bytes(40, 0x46));

    // The connect message over three reads.
    size_t a = 7, b = 30;
    // 7 bytes is less than the 20-byte header; the log line names the bytes held.
    EXPECT_EQ(h.feed(Bytes(c.begin(), c.begin() + a)), 0);
    EXPECT_TRUE(log.has("partial message 7"));
    EXPECT_EQ(h.feed(Bytes(c.begin() + a, c.begin() + b)), 0);
    EXPECT_TRUE(h.received.empty());
    EXPECT_EQ(h.feed(Bytes(c.begin() + b, c.end())), int(c.size()));
    ASSERT_EQ(h.received.size(), 1u);
    EXPECT_EQ(h.received[0].type, 301);
    EXPECT_EQ(h.received[0].body, connectBody());
    EXPECT_TRUE(h.pending.empty());

    // Two data messages and the start of a third in one read.
    Bytes batch = cat({d1, d2, Bytes(d1.begin(), d1.begin() + 25)});
    // Only the two whole frames count; the 25 bytes of the third stay in pending.
    EXPECT_EQ(h.feed(batch), int(d1.size() + d2.size()));
    ASSERT_EQ(h.received.size(), 3u);
    EXPECT_EQ(h.received[1].body, Bytes(60, 0x45));
    EXPECT_EQ(h.received[2].body, Bytes(40, 0x46));
    EXPECT_EQ(h.pending.size(), 25u);
    // The count covers the whole third frame, since pending now holds all of it.
    EXPECT_EQ(h.feed(Bytes(d1.begin() + 25, d1.end())), int(d1.size()));
    EXPECT_EQ(h.received.size(), 4u);
}

TEST(KmpFraming, ConnectBindsTheConversationAndRepliesAreAddressed) {
    Handler h;
    // A data message with destination 0 before any connect: delivered, binds nothing.
    h.feed(frame(300, kGwPort, kZero, Bytes(20, 0x45)));
    ASSERT_EQ(h.received.size(), 1u);
    EXPECT_FALSE(h.isKmpBound());
    TLVMessage mtu;
    IpsecKmpBuildMtu(mtu, 1400);
    // While unbound, both the message send and the tunnel send fail without writing a frame.
    EXPECT_FALSE(h.sendKmpMsg(kQsKmpInfoMsg, mtu.getPacket()));
    IpsecPacket pkt;
    pkt.append("\x45\x00", 2);
    EXPECT_FALSE(h.receiveFromTun(pkt, false));
    EXPECT_TRUE(h.sent.empty());

    // A connect (command 301) to port 0 binds the conversation to the sender's port, kGwPort.
    h.feed(frame(301, kGwPort, kZero, connectBody()));
    EXPECT_TRUE(h.isKmpBound());
    ASSERT_TRUE(h.sendKmpMsg(kQsKmpInfoMsg, mtu.getPacket()));
    ASSERT_EQ(h.sent.size(), 1u);
    // Our first port is 1, written in host byte order like every port; replies carry it as source
    // and kGwPort as destination.
    uint32_t ourPort = 1;
    Bytes ours(reinterpret_cast<unsigned char*>(&ourPort), reinterpret_cast<unsigned char*>(&ourPort) + 4);
    // A kQsKmpInfoMsg send goes out as command 303.
    Bytes want = frame(303, ours, kGwPort, group(6, {attr(2, u32v(1400))}));
    EXPECT_EQ(tohex(h.sent[0]), tohex(want));
    ASSERT_TRUE(h.receiveFromTun(pkt, false));
    // A tunnel packet goes out unchanged as the body of a command 300 frame.
    EXPECT_EQ(tohex(h.sent[1]), tohex(frame(300, ours, kGwPort, Bytes{0x45, 0x00})));

    // Frames to our port reach the handler; to any other port they are dropped.
    h.feed(frame(302, kGwPort, ours, keGroup({9, 9, 9, 9}, Bytes(64, 1))));
    EXPECT_EQ(h.received.back().type, 302);
    size_t before = h.received.size();
    Bytes stray = frame(302, kGwPort, {5, 0, 0, 0}, keGroup({9, 9, 9, 9}, Bytes(64, 1)));
    // The stray frame is consumed whole even though nobody receives it.
    EXPECT_EQ(h.feed(stray), int(stray.size()));
    EXPECT_EQ(h.received.size(), before);

    // A failing channel fails the send.
    h.sendOk = false;
    EXPECT_FALSE(h.sendKmpMsg(kQsKmpInfoMsg, mtu.getPacket()));
    h.sendOk = true;

    // A later connect (new channel) binds again with the next port.
    h.feed(frame(301, {0, 0, 0, 9}, kZero, connectBody()));
    ASSERT_TRUE(h.sendKmpMsg(kQsKmpInfoMsg, mtu.getPacket()));
    uint32_t second = 2;
    // Bytes 8 to 15 of a frame are its source and destination ports: the new port 2, then the new
    // gateway port.
    EXPECT_EQ(Bytes(h.sent.back().begin() + 8, h.sent.back().begin() + 16),
              cat({Bytes(reinterpret_cast<unsigned char*>(&second), reinterpret_cast<unsigned char*>(&second) + 4),
                   Bytes{0, 0, 0, 9}}));

    // Ending the conversation stops sending until the next connect.
    h.endKmpConversation();
    EXPECT_FALSE(h.isKmpBound());
    EXPECT_FALSE(h.sendKmpMsg(kQsKmpInfoMsg, mtu.getPacket()));
}

TEST(KmpFraming, OversizedFrameIsRefused) {
    LogCapture log;
    Handler h;
    Bytes f;
    be16(f, 0);
    be16(f, 0);
    be32(f, 301);
    f.insert(f.end(), kGwPort.begin(), kGwPort.end());
    f.insert(f.end(), kZero.begin(), kZero.end());
    be32(f, 0x7fffffff);
    // The header alone is enough to refuse the frame: -1 comes back with no body bytes present.
    EXPECT_EQ(h.feed(f), -1);
    EXPECT_TRUE(log.has("too large"));
    EXPECT_TRUE(h.received.empty());
}

TEST(KmpFraming, AHandlerMayDeleteItselfWhileMessagesAreQueued) {
    Handler* h = new Handler;
    h->onReceive = [](Handler* self) { delete self; };
    Bytes two = cat({frame(300, kGwPort, kZero, Bytes(20, 1)), frame(300, kGwPort, kZero, Bytes(20, 2))});
    // Only the first frame's bytes are consumed: the handler deleted itself while that frame was
    // delivered, and the second frame is left unread.
    EXPECT_EQ(h->receiveFromZrp(two.data(), int(two.size())), int(two.size() / 2));  // ASan: nothing touched after
}

TEST(KmpLog, ReceivedMessagesAreLoggedGroupByGroup) {
    LogCapture log;
    Handler h;
    h.dumpKmpMsg(301, IpsecPacket(connectBody().data(), connectBody().size()));
    // Group and attribute lines carry numbers and lengths, not values.
    EXPECT_TRUE(log.has("received kmp message 301 size"));
    EXPECT_TRUE(log.has("received tlv group: group 8, len"));
    EXPECT_TRUE(log.has("received tlv attr: group 7, attr 2, len 64"));
    // A command 300 body is logged by size only and is not parsed as groups.
    h.dumpKmpMsg(300, IpsecPacket("\x45\x00\x00\x14", 4));
    EXPECT_TRUE(log.has("received kmp data message 300 size 4"));
    Bytes broken = group(6, {attr(2, u32v(1400))});
    // Byte 5 is the low byte of the group length: 10 becomes 13, so the group claims 6 + 13 = 19
    // bytes of the 16 present.
    broken[5] += 3;  // group length past the end
    h.dumpKmpMsg(303, IpsecPacket(broken.data(), broken.size()));
    EXPECT_TRUE(log.has("invalid kmp message 303"));
    // Key material never reaches the log.
    for (const std::string& l : log.lines) EXPECT_EQ(l.find("abab"), std::string::npos);
}

TEST(KmpCodec, SaParametersFromGroup8) {
    IpsecSaParams p;
    IpsecSaParamsSetClientDefaults(p);
    // The defaults are checked first, so the later values show that the attributes replaced them.
    EXPECT_EQ(p.replayProtection, 1u);
    EXPECT_EQ(p.idleTimeout, 5u);
    EXPECT_EQ(p.keepAliveTimeout, 5u);
    EXPECT_EQ(p.hardLimitSeconds, 0u);
    // The port is kept in network order; attribute 4 replaces it, and when the attribute is absent
    // the port stays.
    p.outerRemotePort = htons(4500);
    ASSERT_TRUE(IpsecKmpReadSaParams(message(connectBody()), p));
    EXPECT_EQ(p.encrType, 2);
    EXPECT_EQ(p.authType, 3);
    EXPECT_EQ(p.comprType, 1);
    EXPECT_EQ(ntohs(p.outerRemotePort), 4501);
    // The one octet attribute (5) fills both the hard and soft limits; attribute 6 does the same
    // for seconds.
    EXPECT_EQ(p.hardLimitOctets, 1000000u);
    EXPECT_EQ(p.softLimitOctets, 1000000u);
    EXPECT_EQ(p.hardLimitSeconds, 3600u);
    EXPECT_EQ(p.softLimitSeconds, 3600u);
    EXPECT_EQ(p.replayWindowSize, 64u);
    EXPECT_EQ(p.idleTimeout, 12u);
    EXPECT_EQ(p.keepAliveTimeout, 7u);
    // Attribute 10 with value 0 turns off the default replay protection of 1.
    EXPECT_EQ(p.replayProtection, 0u);
    EXPECT_EQ(p.tosEnabled, 1u);
    EXPECT_TRUE(IpsecSaParamsSupported(p));

    // Only the required attributes: the defaults stay.
    IpsecSaParams q;
    IpsecSaParamsSetClientDefaults(q);
    q.outerRemotePort = htons(4500);
    ASSERT_TRUE(IpsecKmpReadSaParams(message(group(8, {attr(1, u8v(5)), attr(2, u8v(1)), attr(3, u8v(0))})), q));
    EXPECT_EQ(ntohs(q.outerRemotePort), 4500);
    EXPECT_EQ(q.replayProtection, 1u);
    EXPECT_EQ(q.keepAliveTimeout, 5u);
}

TEST(KmpCodec, MalformedSaParametersAreRefused) {
    LogCapture log;
    struct Case {
        const char* name;
        Bytes body;
    };
    // Attributes 1 to 3 are required and must be one byte wide; attribute 4 must be 2 bytes and
    // attributes 6 and 9 four. Any other width refuses the whole group.
    std::vector<Case> cases = {
        {"no group 8", group(6, {attr(2, u32v(1400))})},
        {"no cipher", group(8, {attr(2, u8v(1)), attr(3, u8v(0))})},
        {"no hmac", group(8, {attr(1, u8v(2)), attr(3, u8v(0))})},
        {"no compression", group(8, {attr(1, u8v(2)), attr(2, u8v(1))})},
        {"cipher of 2 bytes", group(8, {attr(1, u16v(2)), attr(2, u8v(1)), attr(3, u8v(0))})},
        {"empty hmac", group(8, {attr(1, u8v(2)), attr(2, Bytes()), attr(3, u8v(0))})},
        {"port of 1 byte", group(8, {attr(1, u8v(2)), attr(2, u8v(1)), attr(3, u8v(0)), attr(4, u8v(9))})},
        {"lifetime of 3 bytes", group(8, {attr(1, u8v(2)), attr(2, u8v(1)), attr(3, u8v(0)), attr(6, Bytes(3, 1))})},
        {"keep-alive of 8 bytes", group(8, {attr(1, u8v(2)), attr(2, u8v(1)), attr(3, u8v(0)), attr(9, Bytes(8, 0))})},
    };
    for (const Case& c : cases) {
        IpsecSaParams p;
        IpsecSaParamsSetClientDefaults(p);
        EXPECT_FALSE(IpsecKmpReadSaParams(message(c.body), p)) << c.name;
    }
    // Only the last case is checked by its log line.
    EXPECT_TRUE(log.has("Invalid SA parameter attribute 9"));
}

TEST(KmpCodec, KeyExchangeGroup) {
    LogCapture log;
    struct Case {
        const char* name;
        Bytes body;
        IpsecKmpResult want;
        const char* line;
    };
    Bytes spi = {0xde, 0xad, 0xbe, 0xef};
    // kKmpOk needs an SPI of at least 4 bytes and a nonce of 1 to 64 bytes; otherwise the result
    // is kKmpMissing, kKmpBadSpi or kKmpBadNonce, with the logged line.
    std::vector<Case> cases = {
        {"64-byte nonce", keGroup(spi, Bytes(64, 7)), kKmpOk, nullptr},
        {"1-byte nonce", keGroup(spi, Bytes(1, 7)), kKmpOk, nullptr},
        {"longer SPI: first 4 bytes", keGroup({0xde, 0xad, 0xbe, 0xef, 0x11}, Bytes(32, 7)), kKmpOk, nullptr},
        {"no group 7", saGroup(), kKmpMissing, "Invalid message"},
        {"no SPI", group(7, {attr(2, Bytes(64, 7))}), kKmpMissing, "Invalid message"},
        {"no nonce", group(7, {attr(1, spi)}), kKmpMissing, "Invalid message"},
        {"3-byte SPI", keGroup({1, 2, 3}, Bytes(64, 7)), kKmpBadSpi, "Invalid SPI length: 3"},
        {"empty nonce", keGroup(spi, Bytes()), kKmpBadNonce, "Invalid nonce length: 0"},
        {"65-byte nonce", keGroup(spi, Bytes(65, 7)), kKmpBadNonce, "Invalid nonce length: 65"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so each expected line comes from that case alone.
        log.clear();
        IpsecKmpKeyExchange ke;
        EXPECT_EQ(IpsecKmpReadKeyExchange(message(c.body), ke), c.want);
        if (c.line) {
            EXPECT_TRUE(log.has(c.line));
        }
        if (c.want == kKmpOk) {
            EXPECT_EQ(tohex(ke.spiBytes, 4), "deadbeef");
            // spi() keeps the wire bytes in memory order, so its raw bytes read deadbeef on any
            // host.
            uint32_t v = ke.spi();
            EXPECT_EQ(tohex(reinterpret_cast<unsigned char*>(&v), 4), "deadbeef");
            // The nonce is copied whole: its length equals attribute 2's length in the body.
            EXPECT_EQ(Bytes(ke.nonce, ke.nonce + ke.nonceLen), Bytes(TLVMessage::getLength(message(c.body).firstValue(7, 2)), 7));
        }
    }
}

TEST(KmpCodec, NonceMustHoldTheKeyMaterial) {
    LogCapture log;
    struct Case {
        int enc, auth;
        uint32_t need;
    } cases[] = {{5, 3, 64}, {2, 2, 36}, {2, 1, 32}, {5, 2, 52}, {5, 1, 48}, {2, 3, 48}};
    for (const Case& c : cases) {
        IpsecSaParams p = params(c.enc, c.auth);
        EXPECT_TRUE(IpsecKmpNonceCovers(p, c.need));
        EXPECT_TRUE(IpsecKmpNonceCovers(p, 64));
        // One byte short fails; the {5, 3} case logs the line checked below.
        EXPECT_FALSE(IpsecKmpNonceCovers(p, c.need - 1));
    }
    EXPECT_TRUE(log.has("Nonce of 63 bytes is shorter than the 64 bytes of key material"));
}

TEST(KmpCodec, ClientMessagesByteForByte) {
    TLVMessage ke;
    Bytes nonce(64);
    for (size_t i = 0; i < nonce.size(); i++) nonce[i] = uint8_t(i);
    uint32_t spi;
    // Copying the bytes 01 02 03 04 into spi keeps that memory order; the builder writes them as
    // they are, matching keGroup({1, 2, 3, 4}).
    memcpy(&spi, "\x01\x02\x03\x04", 4);
    IpsecKmpBuildKeyExchange(ke, spi, nonce.data(), 64);
    EXPECT_EQ(tohex(ke.getPacket().data(), ke.size()), tohex(keGroup({1, 2, 3, 4}, nonce)));
    IpsecKmpWipeMessage(ke);
    // Wiping leaves the message empty.
    EXPECT_EQ(ke.size(), 0u);

    TLVMessage mode;
    IpsecKmpBuildModeSwitch(mode, ZR_MODE_IPSEC);
    EXPECT_EQ(tohex(mode.getPacket().data(), mode.size()), tohex(group(6, {attr(1, u8v(1))})));
    TLVMessage ssl;
    IpsecKmpBuildModeSwitch(ssl, ZR_MODE_SSL);
    // Compared against a literal hex string rather than group(), so the layout is checked apart
    // from these helpers.
    EXPECT_EQ(tohex(ssl.getPacket().data(), ssl.size()), "000600000007000100000001" "00");
    TLVMessage mtu;
    IpsecKmpBuildMtu(mtu, 1400);
    EXPECT_EQ(tohex(mtu.getPacket().data(), mtu.size()), "00060000000a00020000000400000578");
}

TEST(KmpCodec, TypedAttributeReaders) {
    TLVMessage m = message(cat({group(1, {attr(1, ipv4("10.1.2.3")), attr(2, Bytes(3, 0xff))}),
                                group(3, {attr(3, cat({ipv4("10.0.0.0"), ipv4("255.0.0.0")})), attr(3, Bytes(7, 0)),
                                          attr(1, u8v(1)), attr(2, u16v(1))})}));
    uint32_t ip = 0;
    // An IPv4 read needs exactly 4 bytes; ip keeps network order, hence the ntohl.
    EXPECT_TRUE(IpsecKmpAttrIPv4(m.firstValue(1, 1), ip));
    EXPECT_EQ(ntohl(ip), 0x0a010203u);
    EXPECT_FALSE(IpsecKmpAttrIPv4(m.firstValue(1, 2), ip));
    EXPECT_FALSE(IpsecKmpAttrIPv4(m.firstValue(1, 3), ip));  // absent
    const TLVGroup* routes = m.getGroup(3);
    const TLVAttr* r1 = m.firstValue(routes, 3);
    RouteData rd;
    // A route is 8 bytes, address then mask; the next attribute 3, of 7 bytes, is refused.
    ASSERT_TRUE(IpsecKmpAttrRoute(r1, rd));
    EXPECT_EQ(ntohl(rd.addr), 0x0a000000u);
    EXPECT_EQ(ntohl(rd.mask), 0xff000000u);
    EXPECT_FALSE(IpsecKmpAttrRoute(m.nextValue(routes, r1, 3), rd));
    uint8_t flag;
    EXPECT_TRUE(IpsecKmpAttrU8(m.firstValue(3, 1), flag));
    EXPECT_EQ(flag, 1);
    uint8_t notU8;
    // Each width reader refuses a value of another size: the 2-byte attribute fails as U8 and as
    // U32 and passes as U16.
    EXPECT_FALSE(IpsecKmpAttrU8(m.firstValue(3, 2), notU8));
    uint16_t v16;
    EXPECT_TRUE(IpsecKmpAttrU16(m.firstValue(3, 2), v16));
    uint32_t v32;
    EXPECT_FALSE(IpsecKmpAttrU32(m.firstValue(3, 2), v32));
}
