// The control protocol end to end over a socket pair: the service side
// (connection, sessions) and the client interface in one event loop, checked
// byte for byte by a raw peer. No lab: nothing here reaches the host.
// TIMEOUT: 120
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "tests/qszrsvc/ControlTestKit.h"
#include "tests/qszrsvc/ZrTestLog.h"
#include "xplatform/qszrsvc/IpsecSession.h"

using namespace ctl;

namespace {

const uint32_t kPort = 0x0A0B0C0D;  // the peer's exchange port, echoed unchanged

class ControlProtocol : public ::testing::Test {
protected:
    void SetUp() override { zrtest::installTestLog(); }
    void TearDown() override {
        // Every session of a test has ended by now (it deletes itself).
        EXPECT_EQ(0, IpsecSession::sessionCount());
        // Service connections whose peers have gone see their end and delete themselves.
        EXPECT_TRUE(loop.until([&] { return m_serversAlive == 0; }, 10000));
    }
    // A service connection that counts itself out when it goes.
    class Server : public IpcConnection {
    public:
        Server(int fd, int* alive) : IpcConnection(fd), m_alive(alive) { ++*m_alive; }
        ~Server() override { --*m_alive; }

    private:
        int* m_alive;
    };
    int m_serversAlive = 0;
    // A service connection and the raw peer's socket.
    int pair(IpcConnection** server = nullptr) {
        int fds[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds));
        IpcConnection* c = new Server(fds[0], &m_serversAlive);
        EXPECT_TRUE(c->registerIo());
        if (server) *server = c;
        return fds[1];
    }
    // OPEN on a fresh connection: the session's port and handle bytes.
    void open(RawPeer& peer, uint32_t& sessionPort, uint32_t& handle) {
        ASSERT_TRUE(peer.write(frame(ZR_MSG_OPCODE_CONTROL_OPEN_REQ, kPort, 0)));
        Frame f;
        ASSERT_TRUE(peer.next(f));
        ASSERT_EQ(uint32_t(ZR_MSG_OPCODE_CONTROL_OPEN_REPLY), f.cmd);
        sessionPort = f.src;
        TLVMessage m = f.msg();
        const TLVAttr* a = m.firstValue(ZR_ATTR_GROUP_CONTROL_HANDLE, ZR_ATTR_CONTROL_HANDLE);
        ASSERT_TRUE(a);
        ASSERT_EQ(4u, TLVMessage::getLength(a));
        memcpy(&handle, TLVMessage::getData(a), 4);
    }
    void disconnectAndWait(RawPeer& peer, uint32_t sessionPort, long reason = 0) {
        ASSERT_TRUE(peer.write(frame(ZR_MSG_OPCODE_CONTROL_DISCONNECT_REQ, kPort, sessionPort)));
        Frame f;
        ASSERT_TRUE(peer.next(f));
        EXPECT_EQ(uint32_t(ZR_MSG_OPCODE_CONTROL_DISCONNECT_REPLY), f.cmd);
        EXPECT_EQ(reason, reasonOf(f.msg()));
        EXPECT_TRUE(peer.closedByPeer());
    }
    Loop loop;
};

TEST_F(ControlProtocol, HandleByteOrdersAndAttachAfterClose) {
    uint32_t port = 0, handleLe = 0;
    RawPeer a(pair(), loop);
    ASSERT_TRUE(a.write(frame(ZR_MSG_OPCODE_CONTROL_OPEN_REQ, kPort, 0)));
    Frame f;
    ASSERT_TRUE(a.next(f));
    // Header: version and flags 0, our port echoed as its bytes, a port of the session's own.
    EXPECT_EQ(0, f.version);
    EXPECT_EQ(0, f.flags);
    EXPECT_EQ(uint32_t(ZR_MSG_OPCODE_CONTROL_OPEN_REPLY), f.cmd);
    EXPECT_EQ(kPort, f.dst);
    EXPECT_NE(0u, f.src);
    port = f.src;
    // The body byte for byte: status 0, then the handle as 4 little-endian bytes.
    ASSERT_EQ(size_t(32), f.body.size());
    EXPECT_EQ(group(200, attr(1, be32s(0))), f.body.substr(0, 16));
    ASSERT_EQ(be16s(202) + be32s(10) + be16s(1) + be32s(4), f.body.substr(16, 12));
    memcpy(&handleLe, f.body.data() + 28, 4);
    uint32_t handle = uint32_t((unsigned char)f.body[28]) | uint32_t((unsigned char)f.body[29]) << 8 |
                      uint32_t((unsigned char)f.body[30]) << 16 | uint32_t((unsigned char)f.body[31]) << 24;
    ASSERT_NE(0u, handle);
    ASSERT_TRUE(IpsecSession::getSession(handle));

    // CLOSE: the reply, then the service ends the connection; the session stays.
    ASSERT_TRUE(a.write(frame(ZR_MSG_OPCODE_CONTROL_CLOSE_REQ, kPort, port)));
    ASSERT_TRUE(a.next(f));
    EXPECT_EQ(uint32_t(ZR_MSG_OPCODE_CONTROL_CLOSE_REPLY), f.cmd);
    EXPECT_EQ(group(200, attr(1, be32s(0))), f.body);
    EXPECT_TRUE(a.closedByPeer());
    EXPECT_EQ(1, IpsecSession::sessionCount());

    struct Case {
        const char* name;
        std::string handleBytes;
        bool found;
    };
    std::string le(reinterpret_cast<const char*>(&handleLe), 4);
    std::string swapped = std::string(le.rbegin(), le.rend());
    const Case cases[] = {
        {"little-endian (the other order)", swapped == be32s(handle) ? be32s(handle ^ 0x01000001u) : le, false},
        {"unknown handle", be32s(handle + 1000), false},
        {"big-endian", be32s(handle), true},
    };
    uint32_t newPort = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer b(pair(), loop);
        ASSERT_TRUE(b.write(frame(ZR_MSG_OPCODE_CONTROL_ATTACH_REQ, kPort, 0, group(202, attr(1, c.handleBytes)))));
        ASSERT_TRUE(b.next(f));
        EXPECT_EQ(uint32_t(ZR_MSG_OPCODE_CONTROL_ATTACH_REPLY), f.cmd);
        EXPECT_EQ(kPort, f.dst);
        if (!c.found) {
            // Outside any exchange, status 5, no group 202.
            EXPECT_EQ(0u, f.src);
            EXPECT_EQ(group(200, attr(1, be32s(ZR_INVALID_HANDLE))), f.body);
            continue;
        }
        EXPECT_NE(0u, f.src);
        EXPECT_EQ(group(200, attr(1, be32s(0))) + group(202, attr(1, be32s(handle))), f.body);
        newPort = f.src;
        // The session answers on the new connection.
        ASSERT_TRUE(b.write(frame(ZR_MSG_OPCODE_CONTROL_GET_INFO_REQ, kPort, newPort)));
        ASSERT_TRUE(b.next(f));
        EXPECT_EQ(uint32_t(ZR_MSG_OPCODE_CONTROL_GET_INFO_REPLY), f.cmd);
        disconnectAndWait(b, newPort);
    }
    // Stale: the session is gone.
    RawPeer c(pair(), loop);
    ASSERT_TRUE(c.write(frame(ZR_MSG_OPCODE_CONTROL_ATTACH_REQ, kPort, 0, group(202, attr(1, be32s(handle))))));
    ASSERT_TRUE(c.next(f));
    EXPECT_EQ(0u, f.src);
    EXPECT_EQ(group(200, attr(1, be32s(ZR_INVALID_HANDLE))), f.body);
}

TEST_F(ControlProtocol, ClientInterfaceConversation) {
    IpsecSession* session = nullptr;
    uint32_t handle = 0;
    {
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds));
        IpcConnection* server = new Server(fds[0], &m_serversAlive);
        ASSERT_TRUE(server->registerIo());
        bool gone = false;
        WatchedConnection* client = new WatchedConnection(fds[1], &gone);
        ASSERT_TRUE(client->registerIo());
        RecordingUi ui;
        EXPECT_EQ(ZR_FAILURE, ui.open());  // nothing to send on before setConnection
        ASSERT_TRUE(ui.setConnection(client));
        ASSERT_EQ(ZR_SUCCESS, ui.open());
        ASSERT_TRUE(loop.until([&] { return ui.count("open") == 1; }));
        EXPECT_EQ(0, ui.last("open")->status);
        handle = ui.getHandle();
        EXPECT_EQ(handle, ui.last("open")->handle);
        session = IpsecSession::getSession(handle);
        ASSERT_TRUE(session);

        // Before any configuration: tunnel status 1, SSL texts; GET_CFG only a failure status.
        ASSERT_EQ(ZR_SUCCESS, ui.getInfo());
        ASSERT_EQ(ZR_SUCCESS, ui.getCfg());
        ASSERT_TRUE(loop.until([&] { return ui.count("cfg") == 1; }));
        const TLVMessage& info = ui.last("info")->msg;
        uint32_t st = 0;
        EXPECT_TRUE(info.getInt32(ZR_ATTR_GROUP_CONTROL_INFO, ZR_ATTR_CONTROL_INFO_TUNNEL_STATUS, st));
        EXPECT_EQ(1u, st);
        ASSERT_TRUE(info.getString(ZR_ATTR_GROUP_CONTROL_INFO, ZR_ATTR_CONTROL_INFO_TRANSPORT_MODE));
        EXPECT_STREQ("SSL", info.getString(ZR_ATTR_GROUP_CONTROL_INFO, ZR_ATTR_CONTROL_INFO_TRANSPORT_MODE));
        EXPECT_FALSE(info.firstValue(ZR_ATTR_GROUP_CONTROL_INFO, ZR_ATTR_CONTROL_INFO_RECONNECT_ATTEMPTS));
        const TLVMessage& cfg = ui.last("cfg")->msg;
        EXPECT_EQ(bytesOf(cfg), group(200, attr(1, be32s(ZR_FAILURE))));

        // Log level and stored values.
        TLVMessage lv;
        lv.addGroup(ZR_ATTR_GROUP_LOG_LEVEL);
        lv.addInt32(ZR_ATTR_LOG_LEVEL, 40);
        ASSERT_EQ(ZR_SUCCESS, ui.setLogLevel(lv));
        ASSERT_TRUE(loop.until([&] { return ui.count("loglevel") == 1; }));
        EXPECT_EQ(0, ui.last("loglevel")->status);
        EXPECT_EQ(40, QSLogGetLevel(QSLogGetDefault()));
        QSLogSetLevel(QSLogGetDefault(), kQSLogPara);
        TLVMessage sv;
        sv.addGroup(ZR_ATTR_GROUP_STORED_VALUE);
        sv.addString(ZR_ATTR_STORED_SECTION, "sec");
        sv.addString(ZR_ATTR_STORED_VALUE_NAME, "name");
        sv.addInt32(ZR_ATTR_STORED_VALUE_TYPE, ZR_STORE_TYPE_STRING);
        sv.addString(ZR_ATTR_STORED_VALUE_DATA, "text value");
        ASSERT_EQ(ZR_SUCCESS, ui.setStoredValue(sv));
        TLVMessage gv;
        gv.addGroup(ZR_ATTR_GROUP_STORED_VALUE);
        gv.addString(ZR_ATTR_STORED_SECTION, "sec");
        gv.addString(ZR_ATTR_STORED_VALUE_NAME, "name");
        gv.addInt32(ZR_ATTR_STORED_VALUE_TYPE, ZR_STORE_TYPE_UINT32);
        ASSERT_EQ(ZR_SUCCESS, ui.getStoredValue(gv));
        ASSERT_TRUE(loop.until([&] { return ui.count("getvalue") == 1 && ui.count("setvalue") == 1; }));
        EXPECT_EQ(0, ui.last("setvalue")->status);
        const TLVMessage& got = ui.last("getvalue")->msg;
        EXPECT_STREQ("sec", got.getString(ZR_ATTR_GROUP_STORED_VALUE, ZR_ATTR_STORED_SECTION));
        EXPECT_STREQ("name", got.getString(ZR_ATTR_GROUP_STORED_VALUE, ZR_ATTR_STORED_VALUE_NAME));
        uint32_t v = 99;
        EXPECT_TRUE(got.getInt32(ZR_ATTR_GROUP_STORED_VALUE, ZR_ATTR_STORED_VALUE_DATA, v));
        EXPECT_EQ(0u, v);
        // Texts are logged as texts.
        EXPECT_EQ(1, zrtest::countLog("stored parameter section:sec, name:name, type:0, data:text value"));

        // CLOSE: the reply, the handle forgotten, the connection ended by the service.
        ASSERT_EQ(ZR_SUCCESS, ui.close());
        ASSERT_TRUE(loop.until([&] { return gone; }));
        EXPECT_EQ(1u, ui.count("close"));
        EXPECT_EQ(0u, ui.getHandle());
        EXPECT_EQ(ZR_FAILURE, ui.getInfo());  // the exchange went with its connection
        EXPECT_EQ(session, IpsecSession::getSession(handle));
    }
    for (int round = 0; round < 2; round++) {
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds));
        IpcConnection* server = new Server(fds[0], &m_serversAlive);
        ASSERT_TRUE(server->registerIo());
        bool gone = false;
        WatchedConnection* client = new WatchedConnection(fds[1], &gone);
        ASSERT_TRUE(client->registerIo());
        RecordingUi ui;
        ASSERT_TRUE(ui.setConnection(client));
        ASSERT_EQ(ZR_SUCCESS, ui.attach(handle));
        ASSERT_TRUE(loop.until([&] { return ui.count("attach") == 1; }));
        if (round == 0) {
            EXPECT_EQ(0, ui.last("attach")->status);
            EXPECT_EQ(handle, ui.getHandle());
            ASSERT_EQ(ZR_SUCCESS, ui.disconnect());
            ASSERT_TRUE(loop.until([&] { return gone; }));
            ASSERT_EQ(1u, ui.count("disconnect"));
            EXPECT_EQ(0, reasonOf(ui.last("disconnect")->msg));
            EXPECT_EQ(0, IpsecSession::sessionCount());
        } else {
            // The session is gone: status 5 and no handle.
            EXPECT_EQ(ZR_INVALID_HANDLE, ui.last("attach")->status);
            EXPECT_FALSE(ui.last("attach")->msg.getGroup(ZR_ATTR_GROUP_CONTROL_HANDLE));
            EXPECT_EQ(0u, ui.getHandle());
            client->disconnect();
            ASSERT_TRUE(gone);
            // The service's side sees the end and goes too.
            ASSERT_TRUE(loop.until([&] { return zrtest::countLog("unregistering the IPC connection") >= 4; }));
        }
    }
}

TEST_F(ControlProtocol, FramingAndRequestsAnsweredOrNot) {
    uint32_t port = 0, handle = 0;
    RawPeer p(pair(), loop);
    open(p, port, handle);
    std::string info = frame(ZR_MSG_OPCODE_CONTROL_GET_INFO_REQ, kPort, port);
    Frame f;

    // A frame written one byte at a time is dispatched once whole.
    for (char ch : info) ASSERT_TRUE(p.write(std::string(1, ch)));
    ASSERT_TRUE(p.next(f));
    EXPECT_EQ(uint32_t(ZR_MSG_OPCODE_CONTROL_GET_INFO_REPLY), f.cmd);

    // Requests that get no answer: each is followed by GET_INFO, whose reply
    // must be the next frame to arrive.
    struct Case {
        const char* name;
        std::string bytes;
        const char* logged;
    };
    const Case silent[] = {
        {"unknown opcode, new exchange", frame(999, kPort, 0), "Invalid msg: 999"},
        {"unknown opcode on the session", frame(998, kPort, port), "received invalid msg 998"},
        {"OPEN on the session's exchange", frame(ZR_MSG_OPCODE_CONTROL_OPEN_REQ, kPort, port),
         "received invalid msg 100"},
        {"ATTACH without a handle", frame(ZR_MSG_OPCODE_CONTROL_ATTACH_REQ, kPort, 0, group(203, "")),
         "no control handle"},
        {"log level, no group 0", frame(ZR_MSG_OPCODE_CONTROL_SET_LOG_LEVEL_REQ, kPort, port, group(200, "")),
         "invalid set value message"},
        {"log level, no TLV", frame(ZR_MSG_OPCODE_CONTROL_SET_LOG_LEVEL_REQ, kPort, port, "xyz"),
         "invalid ipsec packet"},
        {"get value, no section",
         frame(ZR_MSG_OPCODE_CONTROL_GET_STORED_VALUE_REQ, kPort, port, group(0, attr(1, text("n")))),
         "can not get value without section"},
        {"set value, no data",
         frame(ZR_MSG_OPCODE_CONTROL_SET_STORED_VALUE_REQ, kPort, port,
               group(0, attr(0, text("s")) + attr(1, text("n")) + attr(2, be32s(0)))),
         "can not set value without data"},
        {"message to a port nobody has", frame(ZR_MSG_OPCODE_CONTROL_GET_INFO_REQ, kPort, port + 77), nullptr},
    };
    for (const Case& c : silent) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(p.write(c.bytes + info));
        ASSERT_TRUE(p.next(f));
        EXPECT_EQ(uint32_t(ZR_MSG_OPCODE_CONTROL_GET_INFO_REPLY), f.cmd);
        if (c.logged) {
            EXPECT_GE(zrtest::countLog(c.logged), 1) << zrtest::dumpLog();
        }
    }

    // Several frames in one write: all answered, in order.
    std::string cfg = frame(ZR_MSG_OPCODE_CONTROL_GET_CFG_REQ, kPort, port);
    ASSERT_TRUE(p.write(info + cfg + info));
    for (uint32_t want : {112u, 113u, 112u}) {
        ASSERT_TRUE(p.next(f));
        EXPECT_EQ(want, f.cmd);
    }
    // ATTACH whose body is no TLV message ends the connection; the session with it.
    ASSERT_TRUE(p.write(frame(ZR_MSG_OPCODE_CONTROL_ATTACH_REQ, kPort, 0, "not tlv")));
    EXPECT_TRUE(p.closedByPeer());
    ASSERT_TRUE(loop.until([] { return IpsecSession::sessionCount() == 0; }));
}

TEST_F(ControlProtocol, OversizedIncompleteFrameEndsTheConnection) {
    uint32_t port = 0, handle = 0;
    RawPeer p(pair(), loop);
    open(p, port, handle);
    // Announces 1 MiB and sends just past the 262,144-byte limit.
    std::string big = header(ZR_MSG_OPCODE_CONTROL_GET_INFO_REQ, kPort, port, 1u << 20) + std::string(262144, 'x');
    ASSERT_TRUE(p.write(big));
    EXPECT_TRUE(p.closedByPeer());
    ASSERT_TRUE(loop.until([] { return IpsecSession::sessionCount() == 0; }));
    EXPECT_EQ(1, zrtest::countLog("IPC buf size exceeded"));
    // The session was told through the loss of its connection: reason 0, reply undeliverable.
    EXPECT_GE(zrtest::countLog("disconnecting from oxa  with reason 0"), 1);
    EXPECT_GE(zrtest::countLog("sendMessage failed"), 1);
}

TEST_F(ControlProtocol, ClientGoneWithoutClose) {
    uint32_t port = 0, handle = 0;
    RawPeer p(pair(), loop);
    open(p, port, handle);
    p.closeNow();
    ASSERT_TRUE(loop.until([] { return IpsecSession::sessionCount() == 0; }));
    EXPECT_GE(zrtest::countLog("disconnecting from oxa  with reason 0"), 1);
}

TEST_F(ControlProtocol, OpenWhileASessionIsOpenOnTheSameConnection) {
    uint32_t port1 = 0, handle1 = 0;
    RawPeer p(pair(), loop);
    open(p, port1, handle1);
    ASSERT_TRUE(p.write(frame(ZR_MSG_OPCODE_CONTROL_OPEN_REQ, kPort, 0)));
    // The old session's DISCONNECT_REPLY (reason 0) and the new OPEN_REPLY,
    // and the connection stays for the new session.
    Frame a, b;
    ASSERT_TRUE(p.next(a));
    ASSERT_TRUE(p.next(b));
    Frame& reply = a.cmd == ZR_MSG_OPCODE_CONTROL_OPEN_REPLY ? a : b;
    Frame& old = a.cmd == ZR_MSG_OPCODE_CONTROL_OPEN_REPLY ? b : a;
    ASSERT_EQ(uint32_t(ZR_MSG_OPCODE_CONTROL_DISCONNECT_REPLY), old.cmd);
    EXPECT_EQ(port1, old.src);
    EXPECT_EQ(0, reasonOf(old.msg()));
    ASSERT_EQ(uint32_t(ZR_MSG_OPCODE_CONTROL_OPEN_REPLY), reply.cmd);
    EXPECT_NE(port1, reply.src);
    EXPECT_EQ(1, IpsecSession::sessionCount());
    ASSERT_TRUE(p.write(frame(ZR_MSG_OPCODE_CONTROL_GET_INFO_REQ, kPort, reply.src)));
    Frame f;
    ASSERT_TRUE(p.next(f));
    EXPECT_EQ(uint32_t(ZR_MSG_OPCODE_CONTROL_GET_INFO_REPLY), f.cmd);
    disconnectAndWait(p, reply.src);
}

TEST_F(ControlProtocol, RefusedConnectsEndWithReason6) {
    struct Case {
        const char* name;
        std::string body;
        const char* logged;
    };
    const std::string host = attr(1, text("gw.example.test")), cookie = attr(2, text("QSID=abc"));
    const Case cases[] = {
        {"cookie before host", group(203, cookie + host), "get nextValue failed, no cookie"},
        {"host text without NUL", group(203, attr(1, "gw.example.test") + cookie), "no OXA name"},
        {"cookie text without NUL", group(203, host + attr(2, "QSID=abc")), "no cookie"},
        {"no group 203", group(202, host + cookie), "invalid connect message"},
        {"body no TLV", "\x01\x02\x03", "invalid ipsec packet"},
        {"host name with a blank", group(203, attr(1, text("gw example")) + cookie), "invalid OXA name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t port = 0, handle = 0;
        RawPeer p(pair(), loop);
        open(p, port, handle);
        ASSERT_TRUE(p.write(frame(ZR_MSG_OPCODE_CONTROL_CONNECT_REQ, kPort, port, c.body)));
        Frame f;
        ASSERT_TRUE(p.next(f));
        EXPECT_EQ(uint32_t(ZR_MSG_OPCODE_CONTROL_DISCONNECT_REPLY), f.cmd);
        EXPECT_EQ(group(200, attr(1, be32s(0))) + group(203, attr(1, be32s(ZR_CONNECT_FAILED))), f.body);
        EXPECT_TRUE(p.closedByPeer());
        EXPECT_GE(zrtest::countLog(c.logged), 1);
        EXPECT_EQ(0, IpsecSession::sessionCount());
    }
}

TEST_F(ControlProtocol, SendCompletesShortWritesOrFails) {
    // A slow reader gets every byte of a frame far larger than the socket's buffer.
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds));
    int small = 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    IpcConnection* conn = new IpcConnection(fds[0]);
    ASSERT_TRUE(conn->registerIo());
    std::string body(1 << 20, '\0');
    for (size_t i = 0; i < body.size(); i++) body[i] = char(i * 7);
    std::string got;
    std::atomic<bool> readerDone(false);
    std::thread reader([&] {
        char buf[1000];
        while (got.size() < body.size() + 20) {
            pollfd pf = {fds[1], POLLIN, 0};
            if (poll(&pf, 1, 5000) <= 0) break;
            ssize_t n = recv(fds[1], buf, sizeof(buf), 0);
            if (n <= 0) break;
            got.append(buf, size_t(n));
        }
        readerDone = true;
    });
    TLVBuffer frameBuf;
    std::string fr = frame(ZR_MSG_OPCODE_CONTROL_GET_INFO_REPLY, 1, 2, body);
    frameBuf.append(fr.data(), fr.size());
    EXPECT_TRUE(conn->send(frameBuf));
    // The rest goes out from the loop as the reader makes room.
    EXPECT_TRUE(loop.until([&] { return bool(readerDone); }, 30000));
    reader.join();
    EXPECT_TRUE(got == fr);
    delete conn;
    close(fds[1]);

    // A peer that never reads: the frames wait up to the bound; past it send
    // reports the failure and the connection closes.
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds + 0));
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    bool gone = false;
    WatchedConnection* w = new WatchedConnection(fds[0], &gone);
    ASSERT_TRUE(w->registerIo());
    EXPECT_TRUE(w->send(frameBuf));
    EXPECT_FALSE(w->send(frameBuf));
    EXPECT_EQ(1, zrtest::countLog("IPC send queue exceeded"));
    EXPECT_FALSE(w->isConnected());
    EXPECT_FALSE(w->send(frameBuf));  // nothing more goes out on a cut stream
    ASSERT_TRUE(loop.until([&] { return gone; }));  // deleted from the loop, not under the caller
    close(fds[1]);
}

// A timer on the loop, to see that the loop goes on.
class Ticker : public QsIoHandler {
public:
    Ticker() : m_timer(this) { m_timer.setTimer(1); }
    bool handleTimer(QsIoTimer*) override { return fired = true; }
    bool fired = false;

private:
    QsIoTimer m_timer;
};

TEST_F(ControlProtocol, PeerThatDoesNotReadStallsNothing) {
    IpcConnection* server = nullptr;
    uint32_t port = 0, handle = 0;
    RawPeer p(pair(&server), loop);
    open(p, port, handle);
    int small = 4096;
    setsockopt(server->getSocket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    // Far more replies than the socket holds, written past the raw peer so
    // that it reads nothing meanwhile.
    const int kRequests = 400;
    std::string requests;
    for (int i = 0; i < kRequests; i++) requests += frame(ZR_MSG_OPCODE_CONTROL_GET_INFO_REQ, kPort, port);
    ASSERT_EQ(ssize_t(requests.size()), ::send(p.fd(), requests.data(), requests.size(), MSG_NOSIGNAL));
    Ticker ticker;
    ASSERT_TRUE(loop.until([&] { return ticker.fired; }));
    // The loop went on while the replies waited; the connection stays, and
    // the peer gets every reply once it reads.
    EXPECT_EQ(1, m_serversAlive);
    for (int i = 0; i < kRequests; i++) {
        Frame f;
        ASSERT_TRUE(p.next(f)) << "reply " << i;
        ASSERT_EQ(uint32_t(ZR_MSG_OPCODE_CONTROL_GET_INFO_REPLY), f.cmd);
    }
    disconnectAndWait(p, port);
}

}  // namespace
