// Test kit for the control protocol: a raw peer that writes and reads frames
// byte for byte on a socket, a QsZrUiApi that records its callbacks, and the
// event loop that runs the service side in the same thread.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "xplatform/qsxp/QsIoDispatcher.h"
#include "xplatform/qsxp/TLVMessage.h"
#include "xplatform/qszrsvc/IpcConnection.h"
#include "xplatform/qszrsvc/QsZrUiApi.h"
#include "xplatform/qszrsvc/ZrControl.h"

namespace ctl {

inline long nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // A monotonic clock, so deadlines are unaffected by changes to the wall clock.
    return long(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The loop, woken at least every second so that conditions are checked.
class Loop : public QsIoHandler {
public:
    Loop() : m_tick(this) { m_tick.setTimer(1); }
    ~Loop() override { m_tick.cancel(); }
    bool handleTimer(QsIoTimer*) override {
        // Re-arming on each firing keeps the periodic tick alive for the loop's whole life.
        m_tick.setTimer(1);
        return true;
    }
    const char* getName() override { return "CtlLoop"; }
    // The condition is checked before each dispatch, so it returns true at once if it already
    // holds. The deadline is checked only between dispatches, so one wait can overrun it by up to
    // a tick.
    bool until(const std::function<bool()>& cond, long ms = 10000) {
        long end = nowMs() + ms;
        while (!cond()) {
            if (nowMs() >= end) return false;
            m_d.dispatchEvent();
        }
        return true;
    }

private:
    QsIoDispatcher m_d;
    QsIoTimer m_tick;
};

struct Frame {
    uint16_t version = 0, flags = 0;
    uint32_t cmd = 0, src = 0, dst = 0;
    std::string body;
    // The body is passed as a view, which setPacket copies (per the TLV tests), so the message
    // outlives this Frame. The result of setPacket is ignored, so a malformed body leaves the
    // message empty.
    TLVMessage msg() const {
        TLVMessage m;
        TLVBuffer b(body.data(), body.size());
        m.setPacket(b);
        return m;
    }
};

// Bytes 0 to 3 (version and flags) are zero, the command and length are big-endian at 4 and 16,
// and src and dst at 8 and 12 are copied raw.
inline std::string header(uint32_t cmd, uint32_t src, uint32_t dst, uint32_t len) {
    unsigned char h[20];
    uint32_t c = htonl(cmd), l = htonl(len);
    memset(h, 0, 4);
    memcpy(h + 4, &c, 4);
    memcpy(h + 8, &src, 4);  // ports: the sender's own byte order
    memcpy(h + 12, &dst, 4);
    memcpy(h + 16, &l, 4);
    return std::string(reinterpret_cast<char*>(h), 20);
}

inline std::string frame(uint32_t cmd, uint32_t src, uint32_t dst, const std::string& body = "") {
    return header(cmd, src, dst, uint32_t(body.size())) + body;
}

inline std::string bytesOf(const TLVMessage& m) {
    const TLVBuffer& b = m.getPacket();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Raw TLV pieces written by hand (independent of TLVMessage's builders).
inline std::string be16s(uint16_t v) {
    v = htons(v);
    return std::string(reinterpret_cast<char*>(&v), 2);
}
inline std::string be32s(uint32_t v) {
    v = htonl(v);
    return std::string(reinterpret_cast<char*>(&v), 4);
}
inline std::string attr(uint16_t type, const std::string& value) {
    return be16s(type) + be32s(uint32_t(value.size())) + value;
}
// Appends the NUL that TLV string values carry in their length.
inline std::string text(const std::string& s) { return s + std::string(1, '\0'); }
// The length counts only the attributes, not the group's own 6-byte header.
inline std::string group(uint16_t type, const std::string& attrs) {
    return be16s(type) + be32s(uint32_t(attrs.size())) + attrs;
}

// The peer end of a control connection, read and written byte for byte.
class RawPeer {
public:
    // The peer takes over the descriptor and closes it when destroyed. Non-blocking mode keeps a
    // send or recv from stalling the single thread that also runs the service.
    explicit RawPeer(int fd, Loop& loop) : m_fd(fd), m_loop(loop) {
        int fl = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    }
    ~RawPeer() {
        if (m_fd >= 0) close(m_fd);
    }
    void closeNow() {
        if (m_fd >= 0) close(m_fd);
        // Setting -1 stops the destructor from closing the descriptor a second time.
        m_fd = -1;
    }
    int fd() const { return m_fd; }
    bool write(const std::string& bytes) {
        size_t off = 0;
        long end = nowMs() + 10000;
        while (off < bytes.size()) {
            // MSG_NOSIGNAL makes a write to a closed connection fail with an error instead of
            // raising SIGPIPE.
            ssize_t n = ::send(m_fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n > 0) {
                off += size_t(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
            if (nowMs() > end) return false;
            // When the socket is full, running the loop lets the service read and drain it; the
            // write gives up after 10 seconds or on a hard error.
            pump(50);
        }
        return true;
    }
    // Runs the loop until a whole frame is here (true) or the peer closed / time ran out.
    bool next(Frame& f, long ms = 10000) {
        long end = nowMs() + ms;
        for (;;) {
            // take runs first, so frames already buffered are returned without running the loop.
            if (take(f)) return true;
            if (m_eof || nowMs() > end) return false;
            pump(100);
        }
    }
    // Runs the loop until the service has closed the connection (no frame may come first).
    bool closedByPeer(long ms = 10000) {
        long end = nowMs() + ms;
        while (!m_eof && nowMs() < end) pump(100);
        // After EOF this still fails if unread bytes remain, since any frame before the close
        // counts against it.
        return m_eof && m_in.empty();
    }
    bool eof() const { return m_eof; }

private:
    void pump(int waitMs) {
        pollfd p = {m_fd, POLLIN, 0};
        // Let the service run first, then collect what it wrote.
        m_loop.until([&] { return poll(&p, 1, 0) != 0; }, waitMs);
        char buf[65536];
        for (;;) {
            ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
            if (n > 0) {
                m_in.append(buf, size_t(n));
                continue;
            }
            if (n == 0) m_eof = true;
            // A hard receive error counts as EOF, so callers stop waiting.
            if (n < 0 && errno != EAGAIN && errno != EINTR) m_eof = true;
            break;
        }
    }
    // A frame is taken only once the 20-byte header and the whole body of its big-endian length
    // are buffered; the consumed bytes are then removed.
    bool take(Frame& f) {
        if (m_in.size() < 20) return false;
        const unsigned char* h = reinterpret_cast<const unsigned char*>(m_in.data());
        uint32_t len;
        memcpy(&len, h + 16, 4);
        len = ntohl(len);
        if (m_in.size() < 20 + size_t(len)) return false;
        f.version = uint16_t(h[0] << 8 | h[1]);
        f.flags = uint16_t(h[2] << 8 | h[3]);
        // src and dst are copied raw, mirroring header(), while version, flags, cmd and length are
        // decoded big-endian.
        memcpy(&f.cmd, h + 4, 4);
        f.cmd = ntohl(f.cmd);
        memcpy(&f.src, h + 8, 4);
        memcpy(&f.dst, h + 12, 4);
        f.body = m_in.substr(20, len);
        m_in.erase(0, 20 + size_t(len));
        return true;
    }

    int m_fd;
    Loop& m_loop;
    std::string m_in;
    bool m_eof = false;
};

// Status (group 200) of a reply, or -1.
inline long statusOf(const TLVMessage& m) {
    uint32_t v;
    return m.getInt32(ZR_ATTR_GROUP_CONTROL_REQ_STATUS, ZR_ATTR_CONTROL_REQ_STATUS, v) ? long(v) : -1;
}
inline long reasonOf(const TLVMessage& m) {
    // Returns the disconnect reason, or -1 when the message lacks it.
    uint32_t v;
    return m.getInt32(ZR_ATTR_GROUP_DISCONNECT, ZR_ATTR_DISCONNECT_REASON, v) ? long(v) : -1;
}

// A user interface that records what it was told.
class RecordingUi : public QsZrUiApi {
public:
    // what names the callback. status and handle are filled for open and close; message callbacks
    // get a copy of the message, and status comes from its group 200 when present.
    struct Event {
        std::string what;
        long status = -1;
        uint32_t handle = 0;
        TLVMessage msg;
    };
    void onOpen(ZrStatus s, uint32_t h) override { add("open", s, h); }
    void onClose(ZrStatus s) override { add("close", s, 0); }
    void onConnect(TLVMessage& m) override { add("connect", m); }
    void onDisconnect(TLVMessage& m) override { add("disconnect", m); }
    void onAttach(TLVMessage& m) override { add("attach", m); }
    void onGetInfo(TLVMessage& m) override { add("info", m); }
    void onGetCfg(TLVMessage& m) override { add("cfg", m); }
    void onZrModeSwitch(TLVMessage& m) override { add("modeswitch", m); }
    void onZrModeConnIdle(TLVMessage& m) override { add("idle", m); }
    void onConfigExchangeComplete(TLVMessage& m) override { add("cfgdone", m); }
    void onGetStoredValue(TLVMessage& m) override { add("getvalue", m); }
    void onSetStoredValue(TLVMessage& m) override { add("setvalue", m); }
    void onSetLogLevel(TLVMessage& m) override { add("loglevel", m); }
    void onReconnectStarted(TLVMessage& m) override { add("reconnect", m); }

    std::vector<Event> events;
    size_t count(const std::string& w) const {
        size_t n = 0;
        for (const Event& e : events) n += e.what == w;
        return n;
    }
    // Searches from the newest event backwards. The returned pointer is invalidated by any later
    // push_back that reallocates events.
    const Event* last(const std::string& w) const {
        for (size_t i = events.size(); i-- > 0;)
            if (events[i].what == w) return &events[i];
        return nullptr;
    }

private:
    void add(const char* w, long s, uint32_t h) {
        Event e;
        e.what = w;
        e.status = s;
        e.handle = h;
        events.push_back(e);
    }
    void add(const char* w, TLVMessage& m) {
        Event e;
        e.what = w;
        e.msg = m;
        e.status = statusOf(m);
        events.push_back(e);
    }
};

// A client connection that tells when it is gone (it deletes itself then).
class WatchedConnection : public IpcConnection {
public:
    // The flag must outlive the connection, because the destructor sets it when the connection
    // deletes itself; a null flag is skipped.
    WatchedConnection(int fd, bool* gone) : IpcConnection(fd), m_gone(gone) {}
    WatchedConnection(bool* gone) : m_gone(gone) {}
    ~WatchedConnection() override {
        if (m_gone) *m_gone = true;
    }

private:
    bool* m_gone;
};

}  // namespace ctl
