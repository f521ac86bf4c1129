// LABELS: tsan lab
// TIMEOUT: 300
// The tunnel-channel bridge on its own, against the channel library and the
// test gateway (echoing) through a relay that can stop reading: what the
// pending buffer keeps, drops and sends once the channel is full. The test
// plays the session's part.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/qszrsvc/ControlTestKit.h"
#include "tests/zrp/ZrpTestUtil.h"
#include "xplatform/qsipsec/IpsecKmp.h"
#include "xplatform/qsipsec/QsIpc.h"
#include "xplatform/qszrsvc/ZrpHandler.h"

using namespace zrptest;

namespace {

// The bridge with the session's part played here: it takes whole messages
// off the channel and records what the bridge reports.
class Bridge : public ZrpHandler {
public:
    Bridge() : ZrpHandler(nullptr) {}

    std::vector<std::string> received;  // whole messages that came back, in order
    std::vector<int> reasons;           // disconnect reasons asked for
    bool connected = false;
    bool ended = false;

private:
    ZRPOxa* newHandle(const char* oxa, const sockaddr* addr, socklen_t len) override {
        return zrpInitTrusting(oxa, &ZrpHandler::zrpCallback, addr, len, GatewayPki::Get().ca().c_str());
    }
    bool sessionDisconnecting() override { return !reasons.empty(); }
    bool sessionConnected() override {
        connected = true;
        return true;
    }
    void sessionLocalAddr(const sockaddr_in&) override {}
    int sessionReceive(const unsigned char* bytes, int len) override {
        int used = 0;
        QsIpcHeader h;
        while (QsIpcReadHeader(bytes + used, uint32_t(len - used), h) &&
               h.len <= uint32_t(len - used) - kQsIpcHeaderLen) {
            int n = int(kQsIpcHeaderLen + h.len);
            received.emplace_back(reinterpret_cast<const char*>(bytes + used), size_t(n));
            used += n;
        }
        return used;
    }
    void sessionReconnect() override { reasons.push_back(-1); }
    void sessionDisconnect(ZrDisconnectReason reason) override {
        reasons.push_back(int(reason));
        if (!disconnect()) ended = true;
    }
    void sessionDisconnected() override { ended = true; }
};

// One framed message: the header and a body of n bytes that tells it apart.
std::string Message(uint32_t cmd, size_t n, unsigned seed) {
    std::string body = Pattern(n, false, seed);
    QsIpcHeader h = {0, 0, cmd, 0, 0, uint32_t(n)};
    unsigned char hdr[kQsIpcHeaderLen];
    QsIpcWriteHeader(hdr, h);
    return std::string(reinterpret_cast<const char*>(hdr), sizeof(hdr)) + body;
}

bool Send(Bridge& b, const std::string& m) { return b.send(IpsecPacket(m.data(), m.size())); }

const uint32_t kControl = kQsKmpDataMsg + 1;  // any message that is not IP data

// What fills the channel: IP packets, or key-exchange messages; the one that
// does not fit is kept whole either way.
class ZrpHandlerFullChannel : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ZrpHandlerFullChannel, KeepsControlMessagesAndPartsDropsDataAndSendsTheRestInOrder) {
    const uint32_t filler = GetParam();
    ctl::Loop loop;
    Gateway gw;
    ASSERT_TRUE(gw.Start(Scenario("{}"))) << gw.errors();
    Relay relay;
    ASSERT_TRUE(relay.Start(gw.port(), 4096));
    struct sockaddr_in addr = testpeers::Loopback(relay.port());
    Bridge b;
    ASSERT_TRUE(b.init("localhost", "QSID=0123456789abcdef", nullptr, nullptr, nullptr, nullptr, "", false,
                       reinterpret_cast<const sockaddr*>(&addr)));
    ASSERT_TRUE(loop.until([&] { return b.connected; }, 30000)) << b.reasons.size();

    std::vector<std::string> expect;
    unsigned seed = 1;
    expect.push_back(Message(kControl, 100, seed++));
    ASSERT_TRUE(Send(b, expect.back()));
    ASSERT_TRUE(loop.until([&] { return b.received.size() == 1; }));

    // The gateway's side stops reading and the channel fills. The message
    // that does not fit is kept whole (its tail waits), never cut.
    relay.Pause();
    while (b.pendingBytes() == 0) {
        expect.push_back(Message(filler, 1400, seed++));
        ASSERT_TRUE(Send(b, expect.back()));
        ASSERT_LT(expect.size(), 100000u);
    }
    ASSERT_LE(b.pendingBytes(), expect.back().size());

    // Until the channel has room again: IP packets are dropped, any other
    // message is queued behind the tail, whole and in order; more of them
    // than the channel takes at once.
    size_t pending = b.pendingBytes();
    for (int i = 0; i < 40; i++) {
        std::string data = Message(kQsKmpDataMsg, 1400, seed++);
        ASSERT_TRUE(Send(b, data));
        EXPECT_EQ(pending, b.pendingBytes());
        expect.push_back(Message(kControl, 3000 + i, seed++));
        ASSERT_TRUE(Send(b, expect.back()));
        EXPECT_EQ(pending + expect.back().size(), b.pendingBytes());
        pending = b.pendingBytes();
    }
    // More than one write can take (the channel's buffer is 65,536 bytes).
    ASSERT_GT(pending, size_t(65536));

    // Reading again: the pending bytes go out as the channel makes room, and
    // what it does not take stays for the next room.
    relay.Resume();
    ASSERT_TRUE(loop.until([&] { return b.received.size() >= expect.size(); }, 60000))
        << b.received.size() << " of " << expect.size() << " messages, " << b.pendingBytes() << " pending";
    EXPECT_EQ(0u, b.pendingBytes());
    ASSERT_EQ(expect.size(), b.received.size());
    for (size_t i = 0; i < expect.size(); i++) ASSERT_TRUE(expect[i] == b.received[i]) << "message " << i;

    // Nothing else was on its way: the next message is the next to come back.
    std::string last = Message(kQsKmpDataMsg, 200, seed++);
    ASSERT_TRUE(Send(b, last));
    ASSERT_TRUE(loop.until([&] { return b.received.size() > expect.size(); }));
    EXPECT_EQ(expect.size() + 1, b.received.size());
    EXPECT_TRUE(last == b.received.back());
    EXPECT_TRUE(b.reasons.empty());

    ASSERT_TRUE(b.disconnect());
    EXPECT_TRUE(loop.until([&] { return b.ended; }));
    EXPECT_FALSE(b.hasHandle());
}

INSTANTIATE_TEST_SUITE_P(Bridge, ZrpHandlerFullChannel, ::testing::Values(uint32_t(kQsKmpDataMsg), kControl),
                         [](const ::testing::TestParamInfo<uint32_t>& i) {
                             return std::string(i.param == uint32_t(kQsKmpDataMsg) ? "IpPackets" : "KeyExchange");
                         });

}  // namespace
