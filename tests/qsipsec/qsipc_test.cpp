/*
 * Exercises IPC framing: a 20-byte header with command and length big-endian and both ports copied
 * raw, and a connection that dispatches whole frames to the exchange bound to each destination
 * port. TestConnection records sent frames and can accept an exchange for each frame addressed to
 * port 0; TestExchange records messages and can delete itself or its connection from inside its
 * handler. Exchanges take ports from their connection by initiate or accept (a fresh connection's
 * first is 1, and none is reused) and learn the peer's port from each frame. Deleting a connection
 * calls handleClose on each exchange still bound to it.
 */
#include "xplatform/qsipsec/QsIpc.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "xplatform/qsxp/TLVMessage.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// Commands and lengths are written big-endian, while putRaw copies ports in host byte order with
// memcpy, since the header treats ports as opaque.
void put32be(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
void putRaw(Bytes& b, uint32_t v) {
    unsigned char r[4];
    memcpy(r, &v, 4);
    b.insert(b.end(), r, r + 4);
}
uint32_t rawAt(const unsigned char* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
uint32_t be32At(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// A frame as the peer writes it, built by hand from the documented layout.
Bytes frame(uint32_t cmd, uint32_t src, uint32_t dst, const Bytes& body, uint16_t version = 0, uint16_t flags = 0) {
    // Version and flags come first, big-endian, and default to 0.
    Bytes f = {uint8_t(version >> 8), uint8_t(version), uint8_t(flags >> 8), uint8_t(flags)};
    put32be(f, cmd);
    putRaw(f, src);
    putRaw(f, dst);
    put32be(f, uint32_t(body.size()));
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

struct Received {
    uint32_t cmd;
    Bytes body;
};

class TestConnection;

class TestExchange : public QsIpcExchange {
public:
    // Keeps a TLVMessage made from the body, which AdoptedBodyOwnsItsBytes reads after the receive
    // buffer is overwritten. onMessage runs last, since it may delete this.
    bool handleMessage(uint32_t cmd, const IpsecPacket& body) override {
        got.push_back({cmd, Bytes(body.data(), body.data() + body.size())});
        TLVMessage m;
        if (m.setPacket(body)) kept.push_back(m);
        if (onMessage) onMessage(this);
        return true;
    }
    void handleClose() override { ++closed; }

    std::vector<Received> got;
    std::vector<TLVMessage> kept;
    int closed = 0;
    void (*onMessage)(TestExchange*) = nullptr;
    // The connection that onMessage deletes in HandlersMayDeleteExchangeOrConnection.
    TestConnection* deleteConn = nullptr;
};

class TestConnection : public QsIpcConnection {
public:
    bool send(const IpsecPacket& f) override {
        sent.push_back(Bytes(f.data(), f.data() + f.size()));
        return sendResult;
    }
    // The frame's source becomes the new exchange's peer port; deleting this is the last step.
    void handleNewExchange(uint32_t cmd, const IpsecPacket& body, uint32_t src) override {
        newCmds.push_back(cmd);
        newSrcs.push_back(src);
        if (acceptNew) {
            TestExchange* ex = new TestExchange;
            EXPECT_TRUE(ex->accept(this, src));
            accepted.push_back(ex);
        }
        if (deleteSelfOnNew) delete this;
    }
    // What a transport does after appending received bytes: dispatch whole frames.
    size_t feed(const Bytes& in) {
        size_t off = 0;
        while (uint32_t n = dispatchMessage(in.data() + off, uint32_t(in.size() - off))) off += n;
        return off;
    }
    uint32_t lastPort() const { return m_lastPort; }

    std::vector<Bytes> sent;
    std::vector<uint32_t> newCmds, newSrcs;
    std::vector<TestExchange*> accepted;
    bool acceptNew = false;
    bool deleteSelfOnNew = false;
    bool sendResult = true;
};

TEST(QsIpcHeader, LayoutIsBigEndianWithOpaquePorts) {
    QsIpcHeader h = {0, 0, 0x01020304u, 0x11223344u, 0x55667788u, 0x0000010Au};
    unsigned char out[20];
    QsIpcWriteHeader(out, h);
    Bytes want = frame(0x01020304u, 0x11223344u, 0x55667788u, {});
    // The length 0x10A is patched in, because frame() writes a body size of 0 there: bytes 00 00
    // 01 0a.
    want[16] = 0, want[17] = 0, want[18] = 1, want[19] = 0x0A;
    EXPECT_EQ(want, Bytes(out, out + 20));
    QsIpcHeader back;
    EXPECT_TRUE(QsIpcReadHeader(out, 20, back));
    EXPECT_EQ(h.cmd, back.cmd);
    EXPECT_EQ(h.src, back.src);
    EXPECT_EQ(h.dst, back.dst);
    EXPECT_EQ(h.len, back.len);
    // 19 bytes are too few for a header.
    EXPECT_FALSE(QsIpcReadHeader(out, 19, back));
}

TEST(QsIpcConnection, DispatchWaitsForWholeFrames) {
    TestConnection conn;
    TestExchange ex;
    ASSERT_TRUE(ex.initiate(&conn));
    Bytes one = frame(7, 99, ex.getSrc(), Bytes(10, 0xAB));
    Bytes two = one;
    two.insert(two.end(), one.begin(), one.begin() + 10);  // 40 bytes: a frame and a piece
    // A frame here is 20 + 10 = 30 bytes: 29 bytes consume nothing, and 40 bytes consume only the
    // first frame.
    struct Case {
        const char* name;
        Bytes in;
        uint32_t consumed;
    } cases[] = {
        {"19 bytes", Bytes(one.begin(), one.begin() + 19), 0},
        {"29 bytes", Bytes(one.begin(), one.begin() + 29), 0},
        {"30 bytes", one, 30},
        {"40 bytes", two, 30},
        {"empty", {}, 0},
    };
    for (const Case& c : cases) {
        size_t before = ex.got.size();
        EXPECT_EQ(c.consumed, conn.dispatchMessage(c.in.data(), uint32_t(c.in.size()))) << c.name;
        EXPECT_EQ(before + (c.consumed ? 1 : 0), ex.got.size()) << c.name;
    }
    // A null buffer of length 0 consumes nothing.
    EXPECT_EQ(0u, conn.dispatchMessage(nullptr, 0));
    // A length whose frame would not fit in 32 bits never completes.
    Bytes huge = frame(7, 1, ex.getSrc(), {});
    // A length of 0xFFFFFFEC plus the 20-byte header is 2^32, which wraps in 32 bits; the frame
    // never counts as complete, even with 64 bytes present.
    huge[16] = huge[17] = huge[18] = 0xFF, huge[19] = 0xEC;
    huge.resize(64);
    EXPECT_EQ(0u, conn.dispatchMessage(huge.data(), uint32_t(huge.size())));
    // Only the "30 bytes" and "40 bytes" cases delivered a message.
    ASSERT_EQ(2u, ex.got.size());
    EXPECT_EQ(7u, ex.got[0].cmd);
    EXPECT_EQ(Bytes(10, 0xAB), ex.got[0].body);
}

TEST(QsIpcConnection, SeveralFramesInOneRead) {
    TestConnection conn;
    TestExchange a, b;
    a.initiate(&conn);
    b.initiate(&conn);
    // A fresh connection hands out ports 1 and 2 in initiate order.
    EXPECT_EQ(1u, a.getSrc());
    EXPECT_EQ(2u, b.getSrc());
    Bytes in = frame(1, 50, a.getSrc(), {1});
    Bytes f2 = frame(2, 60, b.getSrc(), {});
    Bytes f3 = frame(3, 51, a.getSrc(), {3, 3}, 0xFFFF, 0x1234);  // version and flags ignored
    Bytes f4 = frame(4, 52, 77, {4});                             // nobody on port 77: dropped
    for (const Bytes* f : {&f2, &f3, &f4}) in.insert(in.end(), f->begin(), f->end());
    in.push_back(0);  // start of a next frame
    // f4 is consumed even though it is dropped; only the trailing byte is left.
    EXPECT_EQ(in.size() - 1, conn.feed(in));
    ASSERT_EQ(2u, a.got.size());
    EXPECT_EQ(1u, a.got[0].cmd);
    EXPECT_EQ(3u, a.got[1].cmd);
    EXPECT_EQ(Bytes({3, 3}), a.got[1].body);
    EXPECT_EQ(51u, a.getDst());  // the peer's latest port
    ASSERT_EQ(1u, b.got.size());
    EXPECT_EQ(60u, b.getDst());
    // Receiving sends nothing back.
    EXPECT_TRUE(conn.sent.empty());
}

TEST(QsIpcConnection, NewExchangeAndReply) {
    TestConnection conn;
    conn.acceptNew = true;
    TLVMessage req;
    req.addGroup(203);
    req.addString(1, "x");
    Bytes body(req.getPacket().data(), req.getPacket().data() + req.size());
    // Destination 0 marks a new exchange: handleNewExchange gets the command, the body and the
    // source port.
    Bytes in = frame(101, 0xA1B2C3D4u, 0, body);
    Bytes recv = in;
    ASSERT_EQ(recv.size(), conn.feed(recv));
    std::fill(recv.begin(), recv.end(), 0);  // the receive buffer is reused
    ASSERT_EQ(1u, conn.newCmds.size());
    EXPECT_EQ(101u, conn.newCmds[0]);
    EXPECT_EQ(0xA1B2C3D4u, conn.newSrcs[0]);
    ASSERT_EQ(1u, conn.accepted.size());
    TestExchange* ex = conn.accepted[0];
    EXPECT_EQ(&conn, ex->getConnection());
    // accept stored the frame's source as the peer port.
    EXPECT_EQ(0xA1B2C3D4u, ex->getDst());

    TLVMessage reply;
    reply.addGroup(200);
    reply.addInt32(1, 0);
    TLVBuffer replyBody = reply.getPacket();
    EXPECT_TRUE(ex->sendMessage(102, replyBody));
    ASSERT_EQ(1u, conn.sent.size());
    const Bytes& out = conn.sent[0];
    // Reply frame: zero version and flags, command 102 and length big-endian, own port then peer
    // port raw, then the body.
    ASSERT_EQ(20u + reply.size(), out.size());
    EXPECT_EQ(0u, out[0] | out[1] | out[2] | out[3]);
    EXPECT_EQ(102u, be32At(&out[4]));
    EXPECT_EQ(ex->getSrc(), rawAt(&out[8]));
    EXPECT_EQ(0xA1B2C3D4u, rawAt(&out[12]));
    EXPECT_EQ(uint32_t(reply.size()), be32At(&out[16]));
    EXPECT_EQ(0, memcmp(&out[20], reply.getPacket().data(), reply.size()));
    EXPECT_EQ(reply.size(), replyBody.size());  // the caller's body is left as it was

    // The connection-level send uses source 0 and the given destination, 9.
    EXPECT_TRUE(conn.sendMessage(5, TLVBuffer(), 9));
    EXPECT_EQ(frame(5, 0, 9, {}), conn.sent[1]);
    conn.sendResult = false;
    // A failing transport send makes sendMessage fail.
    EXPECT_FALSE(conn.sendMessage(5, TLVBuffer(), 9));
    delete ex;
}

TEST(QsIpcConnection, AdoptedBodyOwnsItsBytes) {
    TestConnection conn;
    TestExchange ex;
    ex.initiate(&conn);
    TLVMessage m;
    m.addGroup(1);
    m.addString(2, "kept");
    Bytes recv = frame(1, 5, ex.getSrc(), Bytes(m.getPacket().data(), m.getPacket().data() + m.size()));
    conn.feed(recv);
    std::fill(recv.begin(), recv.end(), 0xCC);
    ASSERT_EQ(1u, ex.kept.size());
    EXPECT_STREQ("kept", ex.kept[0].getString(1, 2));
}

TEST(QsIpcExchange, TerminateUnbindsAndPortsAreNotReused) {
    TestConnection conn;
    TestExchange ex;
    // An unbound exchange cannot send, and accept refuses a null connection.
    EXPECT_FALSE(ex.sendMessage(1, TLVBuffer()));
    EXPECT_FALSE(ex.accept(nullptr, 3));
    ASSERT_TRUE(ex.initiate(&conn));
    uint32_t port = ex.getSrc();
    EXPECT_EQ(&ex, conn.lookup(port));
    EXPECT_TRUE(ex.sendMessage(1, TLVBuffer()));
    EXPECT_EQ(0u, rawAt(&conn.sent[0][12]));  // peer port unknown yet: a new exchange
    // terminate unbinds: the exchange has no connection and source 0, and lookup no longer finds
    // the port.
    EXPECT_TRUE(ex.terminate());
    EXPECT_EQ(nullptr, ex.getConnection());
    EXPECT_EQ(0u, ex.getSrc());
    EXPECT_EQ(nullptr, conn.lookup(port));
    conn.feed(frame(1, 1, port, {}));
    // A frame to the released port reaches nobody.
    EXPECT_TRUE(ex.got.empty());
    EXPECT_FALSE(ex.sendMessage(1, TLVBuffer()));
    ASSERT_TRUE(ex.accept(&conn, 42));
    // Ports are not reused: the next bind gets port + 1.
    EXPECT_EQ(port + 1, ex.getSrc());
    EXPECT_EQ(42u, ex.getDst());
    ASSERT_TRUE(ex.initiate(&conn));  // rebinding drops the old port
    EXPECT_EQ(port + 2, ex.getSrc());
    EXPECT_EQ(nullptr, conn.lookup(port + 1));
    // Initiating clears the peer port that accept had stored.
    EXPECT_EQ(0u, ex.getDst());
}

TEST(QsIpcConnection, DestructionClosesBoundExchanges) {
    TestExchange a, b, unbound;
    auto* conn = new TestConnection;
    a.initiate(conn);
    b.accept(conn, 9);
    delete conn;
    // Deleting the connection calls handleClose once on each bound exchange and unbinds it, so
    // later sends fail.
    EXPECT_EQ(1, a.closed);
    EXPECT_EQ(1, b.closed);
    EXPECT_EQ(0, unbound.closed);
    EXPECT_EQ(nullptr, a.getConnection());
    EXPECT_FALSE(a.sendMessage(1, TLVBuffer()));
    EXPECT_FALSE(b.sendMessage(1, TLVBuffer()));
}

// An exchange that deletes itself, or the connection, from inside its handler;
// AddressSanitizer reports any later use of the freed objects.
TEST(QsIpcConnection, HandlersMayDeleteExchangeOrConnection) {
    {
        TestConnection conn;
        auto* ex = new TestExchange;
        ex->initiate(&conn);
        ex->onMessage = [](TestExchange* self) { delete self; };
        uint32_t port = ex->getSrc();
        Bytes in = frame(1, 1, port, {1});
        Bytes again = frame(2, 1, port, {2});
        in.insert(in.end(), again.begin(), again.end());
        EXPECT_EQ(in.size(), conn.feed(in));  // the second frame finds nobody
        // Deleting the exchange released its port.
        EXPECT_EQ(nullptr, conn.lookup(port));
    }
    {
        auto* conn = new TestConnection;
        TestExchange ex;
        ex.initiate(conn);
        ex.deleteConn = conn;
        ex.onMessage = [](TestExchange* self) { delete self->deleteConn; };
        Bytes in = frame(1, 1, ex.getSrc(), {1, 2, 3});
        // Deleting the connection inside the handler still returns the frame's 23 bytes (20 + 3),
        // and ex received handleClose.
        EXPECT_EQ(23u, conn->dispatchMessage(in.data(), uint32_t(in.size())));
        EXPECT_EQ(1, ex.closed);
        EXPECT_EQ(nullptr, ex.getConnection());
    }
    {
        auto* conn = new TestConnection;
        conn->deleteSelfOnNew = true;
        Bytes in = frame(1, 1, 0, {});
        // The connection deletes itself in handleNewExchange; dispatch still returns the frame's
        // 20 bytes.
        EXPECT_EQ(20u, conn->dispatchMessage(in.data(), uint32_t(in.size())));
    }
}

// A close handler that deletes another bound exchange, or binds anew, must not
// upset the connection's teardown.
TEST(QsIpcConnection, CloseHandlersThatChangeBindings) {
    struct Closer : TestExchange {
        QsIpcExchange* victim = nullptr;
        QsIpcConnection* rebind = nullptr;
        // Deletes another exchange still bound to the connection being torn down, then tries to
        // bind to that connection, which must fail.
        void handleClose() override {
            ++closed;
            delete victim;
            victim = nullptr;
            if (rebind) {
                EXPECT_FALSE(initiate(rebind));
            }
        }
    };
    auto* conn = new TestConnection;
    Closer first;
    auto* second = new TestExchange;
    first.initiate(conn);
    second->initiate(conn);
    first.victim = second;
    first.rebind = conn;
    delete conn;
    // second is freed by first's close handler, so only first is checked.
    EXPECT_EQ(1, first.closed);
    EXPECT_EQ(nullptr, first.getConnection());
}

}  // namespace
