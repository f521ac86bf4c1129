// The worker thread of a session handle: it sets up the TLS session, proves
// the cookie with a probe channel, then serves every channel from one poll
// loop until it is stopped, and finally tears the handle down.
//
// Locking, in the only order ever taken:
//  1. channels_lock: the pool (which channels exist), the handle's flags and
//     statistics. Held only for short bookkeeping: never across poll, socket
//     I/O or a callback, so zrpConnect and zrpTearDown never wait on traffic.
//     The teardown waits on cleanup_event with it; zrpCleanupConnection
//     signals with it held.
//  2. a channel's conn_lock: its state, buffers, lent buffer and TLS
//     connection. The worker holds it while it does that channel's
//     non-blocking I/O, never across poll or a callback, and drops it
//     around the one step that may block (a channel's TCP, proxy and TLS
//     connect in state 1, `busy`): callers only read the state of a channel
//     that is not open (or queue lookups into its write buffer) and never
//     touch its connection, so nobody waits on a handshake.
//  3. leaf locks, with nothing taken under them: m_callbacks_lock (callback
//     queue, worker life, owed callback bytes; worker_cond is waited on with
//     it) and m_cookie_lock (the cookie string).
// Only the worker removes channels from the pool (at teardown), so between
// passes it reads pool entries it has seen without channels_lock. Callbacks
// never run under a library lock: they are queued for the caller's thread or
// run by the worker between passes. Queueing ZRP_TEARDOWN_DONE (and sending
// its byte, or seeing the caller take it) is the worker's last touch of the
// handle.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "xplatform/qshttp/QSHTTP.h"
#include "xplatform/qshttp/QSHTTPConnection.h"
#include "xplatform/qsxp/QSHash.h"
#include "xplatform/qsxp/QSLog.h"
#include "xplatform/zrp/ZrpPrivate.h"

namespace {

const int kRecvChunk = 16384;
// How long a channel's data, or a keep-alive probe, may wait unanswered
// before the channel fails.
const unsigned kChannelUserTimeoutMs = 30000;
// With a user time-out the kernel ends an idle connection at the first
// keep-alive tick that finds a probe unanswered and the time-out passed:
// probes start well inside it and repeat often, so that a probe or an
// answer lost on a lossy network is sent again (four times) before then.
const int kKeepIdleSec = 15;
const int kKeepIntervalSec = 3;

bool mtsafe(const ZRPOxa* oxa) { return (oxa->zrp_flags.load() & ZRP_WANT_MTSAFE_CALLBACKS) != 0; }

const char* host_of(const ZRPConnection* c) { return c->host ? c->host : ""; }

bool usable_addr(const struct sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return reinterpret_cast<const struct sockaddr_in&>(a).sin_addr.s_addr != 0;
    if (a.ss_family == AF_INET6)
        return !IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const struct sockaddr_in6&>(a).sin6_addr);
    return false;
}

socklen_t addr_len(const struct sockaddr_storage& a) {
    return a.ss_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
}

// Byte counts of one pass, added to the handle's statistics under
// channels_lock once no channel lock is held.
struct PassStats {
    uint64_t read = 0, written = 0, zread = 0, zwritten = 0;
};
thread_local PassStats* t_stats = nullptr;

void count(uint64_t PassStats::*field, uint64_t n) {
    if (t_stats) t_stats->*field += n;
}

// ---------------------------------------------------------------- opening steps

// unlocked: the caller holds the channel's lock and it is dropped around the
// connection step, which may block in a TLS handshake.
int handle_http_connect(ZRPConnection* c, bool unlocked) {
    ZRPOxa* oxa = c->oxa;
    if (!c->http_conn) {
        QSLOG("connect", kQSLogInfo, "creating a new HTTP connection...");
        bool local = usable_addr(oxa->m_localAddr);
        QSHTTPConnection* h = new (std::nothrow) QSHTTPConnection(
            reinterpret_cast<struct sockaddr*>(&oxa->m_oxaAddr), addr_len(oxa->m_oxaAddr), oxa->oxa_host,
            local ? reinterpret_cast<struct sockaddr*>(&oxa->m_localAddr) : nullptr,
            local ? addr_len(oxa->m_localAddr) : 0);
        if (!h) return 12;
        h->m_ssl_sess = &oxa->zrp_ssl_sess;
        h->set_nonblocking(true);
        if (oxa->proxy_info.in_use()) h->m_proxy_info = &oxa->proxy_info;
        c->http_conn = h;
    }
    QSHTTPConnection* h = c->http_conn;
    int r;
    if (c->probe_deadline) {
        time_t left = c->probe_deadline - time(nullptr);
        r = h->timed_connect(left > 0 ? int(left) : 1);
    } else if (unlocked) {
        // Nothing else touches a channel in state 1 but this step: callers
        // see it as not open, and only the worker takes its steps.
        c->busy = true;
        zrpUnlock(&c->conn_lock);
        r = h->do_connect();
        zrpLock(&c->conn_lock);
        c->busy = false;
    } else {
        r = h->do_connect();
    }
    c->ssl_sock = h->m_socket;
    if (r == QSHTTP_IN_PROGRESS) return 11;
    if (r != QSHTTP_COMPLETE) {
        int sys = 0;
        int cls = h->get_error(&sys);
        QSLOG("connect", kQSLogError, "qshttp connect to %s failed with error %d", oxa->oxa_host, sys);
        delete h;
        c->http_conn = nullptr;
        c->ssl_sock = -1;
        if (cls == QSHTTP_ERR_PROXY_AUTH) return ZRP_ERROR_PROXY_AUTH_FAILED;
        if (sys == QSSSL_E_CERT_REJECTED) return ZRP_ERROR_INVALID_CERT;
        return ZRP_ERROR_CONN_FAILED;
    }
    int sock = -1;
    QSSSL* ssl = nullptr;
    h->hand_over(&sock, &ssl);
    delete h;
    c->http_conn = nullptr;
    c->ssl_sock = sock;
    c->zrp_ssl = ssl;
    c->new_tls = true;
    if (sock < 0 || !ssl) return ZRP_ERROR_CONN_FAILED;

    int flags = fcntl(sock, F_GETFL);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
    int one = 1, idle = kKeepIdleSec, interval = kKeepIntervalSec;
    if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
        QSLOG("connect", kQSLogError, "setsockopt TCP_NODELAY failed with error %d\n", errno);
        return errno;
    }
    if (setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)) != 0) {
        QSLOG("connect", kQSLogError, "setsockopt failed with error %d\n", errno);
        return errno;
    }
    if (setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) != 0) {
        QSLOG("connect", kQSLogError, "setsockopt(TCP_KEEPIDLE) failed with error %d", errno);
        return errno;
    }
    if (setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) != 0) {
        QSLOG("connect", kQSLogError, "setsockopt(TCP_KEEPINTVL) failed with error %d", errno);
        return errno;
    }
    // A path that no longer carries the channel (its network gone) fails it
    // within this bound, busy or idle, so that the tunnel reconnects or ends
    // instead of running on with nothing carried.
    unsigned userTimeout = kChannelUserTimeoutMs;
    if (setsockopt(sock, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof(userTimeout)) != 0) {
        QSLOG("connect", kQSLogError, "setsockopt(TCP_USER_TIMEOUT) failed with error %d", errno);
        return errno;
    }

    QSStr request;
    zrpLock(&oxa->m_cookie_lock);
    QSStr cookie(oxa->cookie);
    zrpUnlock(&oxa->m_cookie_lock);
    bool gzip = (oxa->zrp_flags.load() & ZRP_DO_COMPRESSION) != 0;
    if (!zrpwire::buildRequest(request, c->service, oxa->oxa_host, cookie.c_str(), gzip)) return 22;
    bufClear(&c->comp_write_buf);
    if (!bufAdd(&c->comp_write_buf, request.length(), request.c_str())) return 12;
    return 0;
}

int handle_http_send(ZRPConnection* c) {
    Buf* z = &c->comp_write_buf;
    while (bufDataAvailable(z) > 0) {
        unsigned sent = 0;
        int r = QSSSL_send(c->zrp_ssl, bufData(z), unsigned(bufDataAvailable(z)), &sent);
        bufUseData(z, int(sent));
        if (r == 11) return 11;
        if (r != 0) {
            QSLOG("connect", kQSLogError, "QSSSL_send failed. Error %d", r);
            return r;
        }
    }
    return 0;
}

int handle_http_recv(ZRPConnection* c) {
    ZRPOxa* oxa = c->oxa;
    Buf* b = &c->conn_read_buf;
    if (bufDataAvailable(b) < zrpwire::kMaxReply) {
        if (!_bufReserve(b, kRecvChunk)) return 12;
        unsigned got = 0;
        int r = QSSSL_recv(c->zrp_ssl, bufSpace(b), kRecvChunk, &got);
        bufAdded(b, int(got));
        if (r != 0 && r != 11) return r;
    }
    zrpwire::ReplyInfo info;
    switch (zrpwire::judgeReply(reinterpret_cast<const char*>(bufData(b)), bufDataAvailable(b), &info)) {
    case zrpwire::kReplyIncomplete:
        return 11;
    case zrpwire::kReplyRedirect:
        _zrpInvokeCallback(oxa, ZRP_SESSION_TIMEOUT, nullptr, 0, 0, nullptr, nullptr, nullptr);
        QSLOG("worker", kQSLogError, "Got a redirect, probably due to session timeout");
        bufClear(b);
        return 2;
    case zrpwire::kReplyBad:
        QSLOG("worker", kQSLogError, "unexpected reply from OXA %s", oxa->oxa_host);
        bufClear(b);
        return 2;
    case zrpwire::kReplyOk:
        break;
    }
    if (info.gzip) {
        c->flags |= CF_COMPRESS_DATA;
        QSLOG("connect", kQSLogInfo, "compression is enabled");
    } else {
        c->flags &= ~CF_COMPRESS_DATA;
    }
    if (info.haveVersion) {
        oxa->zrp_version = info.version;
        QSLOG("connect", kQSLogInfo, "OXA zrp_version = %d", int(info.version));
    } else {
        oxa->zrp_version = 0;
        QSLOG("connect", kQSLogInfo, "ZRP_VERSION_HEADER not found!");
    }
    zrpLock(&oxa->m_cookie_lock);
    QSStr merged;
    int r = zrpwire::mergeCookies(reinterpret_cast<const char*>(bufData(b)), info.headLen, oxa->cookie.c_str(),
                                  merged);
    if (r == 0) oxa->cookie = merged;
    zrpUnlock(&oxa->m_cookie_lock);
    // What follows the head is not sent before the open message.
    bufClear(b);
    return r;
}

int handle_zrp_open(ZRPConnection* c) {
    ZRPOxa* oxa = c->oxa;
    uint32_t version = oxa->zrp_version.load();
    bool gzipIn = (c->flags & CF_COMPRESS_DATA) != 0;
    int r = c->c_stream.begin(gzipIn || version < 2);
    QSLOG("connect", kQSLogError, "deflateInit2 returned %d", r);
    if (r != Z_OK) return 12;
    if (c->d_stream.begin(gzipIn, c->new_tls) != Z_OK) return 12;
    c->new_tls = false;
    Buf* w = &c->conn_write_buf;
    bool ok = true;
    if (c->flags & CF_GET_ADDRESS) {
        // With a lookup table the lookups are already queued as messages.
        if (!c->lookups)
            ok = zrpwire::buildLookup(w, c->service, 0, host_of(c), c->host_len, version);
    } else if (c->flags & CF_SERVICE_CONTROL) {
        ZRPControlContext* ctx = static_cast<ZRPControlContext*>(c->context);
        ok = ctx && zrpwire::buildControl(w, c->service, ctx->type, static_cast<const uint8_t*>(ctx->buf),
                                          uint16_t(ctx->buflen));
    } else if (c->isUDP) {
        ok = zrpwire::buildUdpOpen(w, c->service, c->local_port);
    } else {
        ok = zrpwire::buildOpen(w, c->service, host_of(c), c->host_len, c->port, c->address, version);
    }
    if (!ok) return 12;
    c->state = CONN_OPENING;
    bufClear(&c->conn_read_buf);
    return 0;
}

// ---------------------------------------------------------------- gateway's stream

class ChannelSink : public zrpwire::InSink {
public:
    explicit ChannelSink(ZRPConnection* c) : m_c(c) {}

    bool payload(const uint8_t* p, int n) override {
        ZRPConnection* c = m_c;
        if (c->state != CONN_OPENING && c->state != CONN_OPEN) return true;  // dropped
        if (!bufAdd(&c->conn_read_buf, n, p)) {
            qsssl_close_connection(c, 12, true);
            return false;
        }
        count(&PassStats::read, uint64_t(n));
        if (c->flags & (CF_GET_ADDRESS | CF_SERVICE_CONTROL)) return zrpServiceData(c);
        if (c->state == CONN_OPENING && bufDataAvailable(&c->conn_read_buf) >= 1) {
            int code = bufGetUChar(&c->conn_read_buf);
            if (bufDataAvailable(&c->conn_read_buf) == 0) bufClear(&c->conn_read_buf);
            if (code != 0) {
                QSLOG("worker", kQSLogError, "connect to %s:%d failed. OXA returned error %x", host_of(c), c->port,
                      code);
                qsssl_close_connection(c, map_open_code(code), false);
                return false;
            }
            c->state = CONN_OPEN;
            _zrpInvokeCallback(c->oxa, ZRP_CONNECT_DONE, c, 0, 0, nullptr, nullptr, nullptr);
        }
        return true;
    }

    void closeMarker(uint8_t byte) override {
        ZRPConnection* c = m_c;
        int s = c->state;
        if (s == CONN_CLOSED_NOTIFIED_SERVER) {
            qsssl_close_connection(c, 0, false);
            return;
        }
        if (byte == zrpwire::kSessionTimeoutByte) {
            _zrpInvokeCallback(c->oxa, ZRP_SESSION_TIMEOUT, nullptr, 0, 0, nullptr, nullptr, nullptr);
            QSLOG("worker", kQSLogError, "Closing conn %p due to session timeout", (void*)c);
            qsssl_close_connection(c, 0, true);
            return;
        }
        if (s == CONN_OPEN || s == CONN_CLOSED_BUT_SERVER_NOT_YET_NOTIFIED) {
            c->state = bufDataAvailable(&c->conn_read_buf) == 0 ? CONN_CLOSED_BY_SERVER_SEND_ACK
                                                                : CONN_CLOSED_BY_SERVER_BUT_NOT_YET_ACKED;
            return;
        }
        if (s == CONN_LOGICALLY_CLOSED) {
            QSLOG("worker", kQSLogWarn, "close marker on an idle connection %p ignored", (void*)c);
            return;
        }
        QSLOG("worker", kQSLogError, "got 0 bytes, conn->state = %d", s);
        qsssl_close_connection(c, ZRP_ERROR_BAD_PROTOCOL, true);
    }

    bool full() override { return bufDataAvailable(&m_c->conn_read_buf) >= ZRP_READ_PAUSE; }

private:
    ZRPConnection* m_c;
};

void process_input(ZRPConnection* c) {
    ChannelSink sink(c);
    zrpwire::InStream::Result r = c->d_stream.decode(sink);
    if (r == zrpwire::InStream::kError) {
        QSLOG("worker", kQSLogError, "[conn %p] the gateway's data cannot be decompressed", (void*)c);
        qsssl_close_connection(c, ZRP_ERROR_BAD_PROTOCOL, true);
        return;
    }
    if (r == zrpwire::InStream::kClosed && c->d_stream.dropped() > 0)
        QSLOG("worker", kQSLogError, "got more data after conn close, len = %d, buf_len = %d", c->d_stream.dropped(),
              bufDataAvailable(&c->conn_read_buf));
    zrpDeliverToApp(c);
}

bool input_room(ZRPConnection* c) { return bufDataAvailable(&c->conn_read_buf) < ZRP_READ_PAUSE; }

// Bytes wait inside the library (kept input, or decrypted TLS data) that a
// poll on the socket would not report.
bool internal_input(ZRPConnection* c) {
    int s = c->state;
    if (s == CONN_HTTP_RECV_REPLY) return c->zrp_ssl && QSSSL_has_data_torecv(c->zrp_ssl);
    if (s < CONN_OPENING || s > CONN_LOGICALLY_CLOSED || !input_room(c)) return false;
    return c->d_stream.hasInput() || (c->zrp_ssl && QSSSL_has_data_torecv(c->zrp_ssl));
}

void receive(ZRPConnection* c) {
    if (c->d_stream.hasInput()) {
        process_input(c);
        return;
    }
    uint8_t chunk[kRecvChunk];
    unsigned got = 0;
    int r = QSSSL_recv(c->zrp_ssl, chunk, sizeof(chunk), &got);
    if (r == 103) {
        QSLOG("worker", kQSLogError,
              "QSSSL_recv return code QSECONNABORTED, notify listener with ZRP_SERVER_ABORT.");
        qsssl_close_connection(c, 103, true);
        _zrpInvokeCallback(c->oxa, ZRP_SERVER_ABORT, nullptr, 103, 0, nullptr, nullptr, nullptr);
        return;
    }
    if (r == 11) return;
    if (r != 0 || got == 0) {
        QSLOG("QSSSL_recv", kQSLogError, "returned 0x%x error.", r);
        qsssl_close_connection(c, r ? r : 104, true);
        return;
    }
    QSLOG("worker", kQSLogPara, "read %d bytes from connection: socket %d, host %s", int(got), c->ssl_sock,
          host_of(c));
    count(&PassStats::zread, got);
    if (!c->d_stream.append(chunk, int(got))) {
        qsssl_close_connection(c, 12, true);
        return;
    }
    process_input(c);
}

// Records made and sent in one pass while the socket takes them whole; the
// bound keeps one busy channel from starving the others.
const int kRecordsPerPass = 16;

void send_records(ZRPConnection* c) {
    ZRPOxa* oxa = c->oxa;
    Buf* w = &c->conn_write_buf;
    Buf* z = &c->comp_write_buf;
    for (int round = 0; round < kRecordsPerPass; round++) {
        if (bufDataAvailable(z) <= zrpwire::kPlainSlice && (bufDataAvailable(w) > 0 || c->c_stream.pending())) {
            int rec = 0;
            int plain = bufDataAvailable(w);
            int used = c->c_stream.record(bufData(w), plain, z, &rec);
            if (used < 0) {
                qsssl_close_connection(c, 12, true);
                return;
            }
            bufUseData(w, used);
            count(&PassStats::written, uint64_t(used));
            if (rec > 0) count(&PassStats::zwritten, uint64_t(rec) + 2);
            if (QSLogWouldWrite(kQSLogPara))
                QSLOG("writer", kQSLogPara, "compressed %d -> %d bytes: socket %d, host %s", used, rec, c->ssl_sock,
                      host_of(c));
        }
        if ((c->state == CONN_CLOSED_BY_SERVER_SEND_ACK || c->state == CONN_CLOSED_BUT_SERVER_NOT_YET_NOTIFIED) &&
            bufDataAvailable(w) == 0 && !c->c_stream.pending()) {
            if (!bufAddUShort(z, 0)) {
                qsssl_close_connection(c, 12, true);
                return;
            }
            c->state =
                c->state == CONN_CLOSED_BY_SERVER_SEND_ACK ? CONN_CLOSED_BY_SERVER : CONN_CLOSED_NOTIFIED_SERVER;
        }
        if (bufDataAvailable(z) > 0) {
            unsigned sent = 0;
            int r = QSSSL_send(c->zrp_ssl, bufData(z), unsigned(bufDataAvailable(z)), &sent);
            if (sent > 0) bufUseData(z, int(sent));
            if (r != 0 && r != 11) {
                QSLOG("writer", kQSLogError, "QSSSL_send failed. Error %d", r);
                qsssl_close_connection(c, r, true);
                return;
            }
            if (QSLogWouldWrite(kQSLogPara))
                QSLOG("writer", kQSLogPara, "[conn %p] wrote %d bytes: socket %d, host %s, QSSSL_has_data_tosend %d",
                      (void*)c, int(sent), c->ssl_sock, host_of(c), int(QSSSL_has_data_tosend(c->zrp_ssl)));
        }
        if (bufDataAvailable(z) == 0 && c->state == CONN_CLOSED_BY_SERVER) {
            qsssl_close_connection(c, 0, false);
            return;
        }
        // The socket is full, or nothing is left to send.
        if (bufDataAvailable(z) > 0 || (bufDataAvailable(w) == 0 && !c->c_stream.pending())) break;
    }
    if (z->cursor > zrpwire::kPlainSlice) bufCompact(z);
    if (w->cursor > 0 && bufSpaceAvailable(w) <= zrpwire::kPlainSlice - 1) bufCompact(w);
    if ((c->flags & CF_WRITES_FROM_CLIENT_SUSPENDED) && bufDataAvailable(w) < c->write_cap) {
        c->flags &= ~CF_WRITES_FROM_CLIENT_SUSPENDED;
        QSLOG("writer", kQSLogInfo, "[conn %p] wake up the client to resume.", (void*)c);
        _zrpInvokeCallback(oxa, ZRP_WRITE_DONE, c, 0, 0, nullptr, nullptr, nullptr);
    }
}

// One channel in one pass, its lock held. revents is what poll reported for
// the socket it was given (0 when the socket changed meanwhile).
void serve_channel(ZRPConnection* c, int index, short revents) {
    int s = c->state;
    if (s == CONN_CLOSED_BY_CLIENT) {
        qsssl_close_connection(c, 103, true);
        return;
    }
    if (c->ssl_sock < 0 || s == CONN_NOT_YET_OPEN || s == CONN_CLOSED) return;
    if (s >= CONN_HTTP_CONNECTING && s <= CONN_HTTP_DONE) {
        if (revents || internal_input(c)) qsssl_do_connect(c, true, false, true);
        return;
    }
    bool tried = false;
    if ((revents & POLLOUT) && conn_want_writes(c)) {
        send_records(c);
        tried = true;
    }
    if (c->state >= CONN_OPENING && c->state <= CONN_LOGICALLY_CLOSED && c->ssl_sock >= 0 &&
        (((revents & (POLLIN | POLLHUP | POLLERR)) && conn_want_reads(c)) || internal_input(c))) {
        receive(c);
        tried = true;
    }
    // An error or hang-up that no read or write could act on would be
    // reported again at once: end the channel instead.
    if (!tried && (revents & (POLLERR | POLLHUP | POLLNVAL)) && c->state >= CONN_HTTP_CONNECTING &&
        c->state <= CONN_CLOSED_BY_CLIENT && c->state != CONN_LOGICALLY_CLOSED) {
        QSLOG("worker", kQSLogError, "error in conn index=%d, ssl_sock=%d,  closing the connection", index,
              c->ssl_sock);
        qsssl_close_connection(c, 103, true);
    }
    if (!tried && (revents & (POLLERR | POLLHUP | POLLNVAL)) && c->state == CONN_LOGICALLY_CLOSED)
        qsssl_close_connection(c, 0, true);
}

// ---------------------------------------------------------------- the worker

// -1 and -2 end the worker (failure, stop); 0 goes on.
int do_work(ZRPOxa* oxa) {
    ZRPConnection* pool[ZRP_MAX_CONNECTIONS];
    int fds[ZRP_MAX_CONNECTIONS];
    zrpLock(&oxa->channels_lock);
    bool teardown = (oxa->flags & NF_TEARDOWN) != 0;
    int n = oxa->conn_pool_sz;
    memcpy(pool, oxa->conn_pool, sizeof(ZRPConnection*) * size_t(n));
    zrpUnlock(&oxa->channels_lock);
    if (teardown) return -2;

    // A callback byte that could not be sent is sent again; until it is out
    // the wait is bounded. Otherwise an idle worker waits without time-out.
    int timeout = -1;
    if (zrpSendOwedCallbackByte(oxa))
        oxa->owed_retry_ms = 0;
    else
        timeout = zrpNextRetryMs(&oxa->owed_retry_ms);

    struct pollfd* pfd = oxa->m_pollfds;
    pfd[0].fd = oxa->intra_zrp_server_sock;
    pfd[0].events = POLLIN;
    pfd[0].revents = 0;
    for (int i = 0; i < n; i++) {
        ZRPConnection* c = pool[i];
        zrpLock(&c->conn_lock);
        short ev = 0;
        fds[i] = c->ssl_sock;
        if (c->ssl_sock >= 0) {
            if (conn_want_reads(c)) ev |= POLLIN;
            if (conn_want_writes(c)) ev |= POLLOUT;
            if (internal_input(c)) timeout = 0;
        }
        if (c->state == CONN_CLOSED_BY_CLIENT) timeout = 0;
        zrpUnlock(&c->conn_lock);
        pfd[i + 1].fd = ev ? fds[i] : -1;
        pfd[i + 1].events = ev;
        pfd[i + 1].revents = 0;
    }

    // Last: the eventfd a request uses when its byte could not be sent.
    pfd[n + 1].fd = oxa->intra_wake_fd;
    pfd[n + 1].events = POLLIN;
    pfd[n + 1].revents = 0;

    int ready = poll(pfd, nfds_t(n + 2), timeout);
    if (ready < 0) {
        if (errno == EINTR) return 0;
        QSLOG("worker", kQSLogError, "select failed. Error %d", errno);
        return -1;
    }
    if (ready > 0) QSLOG("worker", kQSLogPara, "%d sockets are ready for read/write.", ready);

    bool woken = pfd[0].revents || pfd[n + 1].revents;
    if (pfd[n + 1].revents) zrpDrainWakeFd(oxa);
    if (pfd[0].revents) {
        QSLOG("worker", kQSLogPara, "intra_zrp_server_sock ready to read.");
        uint8_t bytes[1024];
        for (;;) {
            ssize_t got = recv(oxa->intra_zrp_server_sock, bytes, sizeof(bytes), MSG_DONTWAIT);
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
                QSLOG("worker", kQSLogError, "intra_zrp_server_sock read failed. Error %d", errno);
                return -1;
            }
            if (got == 0) {
                QSLOG("worker", kQSLogError, "intra_zrp_server_sock read failed. Error %d", 0);
                return -1;
            }
            if (memchr(bytes, eSO_STOP, size_t(got))) {
                QSLOG("worker", kQSLogError, "ZRP worker has been requested to stop");
                return -2;
            }
            if (got < ssize_t(sizeof(bytes))) break;
        }
    }
    // After the drain: a request from here on sends a byte of its own, and
    // one made before it is served below.
    if (woken) zrpWakeupsTaken(oxa);

    PassStats stats;
    t_stats = &stats;
    for (int i = 0; i < n; i++) {
        ZRPConnection* c = pool[i];
        zrpLock(&c->conn_lock);
        short rev = c->ssl_sock == fds[i] ? pfd[i + 1].revents : 0;
        serve_channel(c, i, rev);
        zrpUnlock(&c->conn_lock);
    }
    t_stats = nullptr;
    zrpLock(&oxa->channels_lock);
    oxa->total_bytes_read += stats.read;
    oxa->total_bytes_written += stats.written;
    oxa->total_zbytes_read += stats.zread;
    oxa->total_zbytes_written += stats.zwritten;
    zrpUnlock(&oxa->channels_lock);

    if (!mtsafe(oxa)) zrpRunCallbacks(oxa);
    return 0;
}

void free_channel(ZRPConnection* c) {
    if (c->http_conn) delete c->http_conn;
    if (c->zrp_ssl) QSSSL_shutdown_close(c->zrp_ssl);
    bufFree(&c->conn_read_buf);
    bufFree(&c->conn_write_buf);
    bufFree(&c->comp_write_buf);
    zrpFreeLookupTable(c);
    free(c->host);
    pthread_mutex_destroy(&c->conn_lock);
    delete c;
}

ZRPConnection* make_probe(ZRPOxa* oxa) {
    ZRPConnection* c = new (std::nothrow) ZRPConnection();
    if (!c) return nullptr;
    pthread_mutex_init(&c->conn_lock, nullptr);
    c->oxa = oxa;
    c->ssl_sock = -1;
    c->service = 1;
    c->service_id = 1;
    c->flags = CF_SERVICE_CONTROL;
    c->new_tls = true;
    if (!bufInit(&c->conn_read_buf, ZRP_READ_BUF_INITIAL) || !bufInit(&c->comp_write_buf, ZRP_READ_BUF_INITIAL)) {
        free_channel(c);
        return nullptr;
    }
    return c;
}

// The probe runs on the worker alone (outside the pool): no lock is needed.
int timed_probe(ZRPOxa* oxa, ZRPConnection* c, int seconds) {
    QSLOG("connect", kQSLogPara, "Starting qsssl timed connect");
    time_t start = time(nullptr);
    c->probe_deadline = start + seconds;
    int r = 11;
    for (;;) {
        r = qsssl_do_connect(c, false, false);
        if (r != 11) break;
        bool stepAgain = false;
        while (!stepAgain) {
            time_t elapsed = time(nullptr) - start;
            if (elapsed >= seconds) break;
            if (c->zrp_ssl && QSSSL_has_data_torecv(c->zrp_ssl)) {
                stepAgain = true;
                break;
            }
            struct pollfd p[3];
            p[0].fd = c->ssl_sock;
            p[0].events = POLLIN;
            if ((c->state == CONN_HTTP_CONNECTING && c->http_conn && c->http_conn->m_wants_writes) ||
                (c->state == CONN_HTTP_SEND_REQ && bufDataAvailable(&c->comp_write_buf) > 0))
                p[0].events |= POLLOUT;
            p[0].revents = 0;
            p[1].fd = oxa->intra_zrp_server_sock;
            p[1].events = POLLIN;
            p[1].revents = 0;
            p[2].fd = oxa->intra_wake_fd;
            p[2].events = POLLIN;
            p[2].revents = 0;
            int pr = poll(p, 3, int(seconds - elapsed) * 1000);
            if (pr < 0) {
                if (errno == EINTR) continue;
                r = errno;
                break;
            }
            if (pr == 0) continue;
            if (p[1].revents || p[2].revents) {
                // Wake-ups mean nothing yet; only a teardown ends the wait early.
                uint8_t b[256];
                while (recv(oxa->intra_zrp_server_sock, b, sizeof(b), MSG_DONTWAIT) > 0) {
                }
                if (p[2].revents) zrpDrainWakeFd(oxa);
                zrpWakeupsTaken(oxa);
                zrpLock(&oxa->channels_lock);
                bool teardown = (oxa->flags & NF_TEARDOWN) != 0;
                zrpUnlock(&oxa->channels_lock);
                if (teardown) {
                    r = 4;  // interrupted: the worker sees the teardown flag
                    break;
                }
                if (!p[0].revents) continue;
            }
            stepAgain = true;
        }
        if (!stepAgain) break;
    }
    if (c->http_conn) {
        delete c->http_conn;
        c->http_conn = nullptr;
    }
    if (c->zrp_ssl) QSSSL_shutdown_close(c->zrp_ssl);
    c->zrp_ssl = nullptr;
    c->ssl_sock = -1;
    c->state = CONN_CLOSED;
    c->flags |= CF_CLEANUP;
    return r;
}

void complete_teardown(ZRPOxa* oxa) {
    ZRPConnection* pool[ZRP_MAX_CONNECTIONS];
    zrpLock(&oxa->channels_lock);
    oxa->flags &= ~(NF_HAVE_CONNID | NF_RECONNECTING);
    int n = oxa->conn_pool_sz;
    memcpy(pool, oxa->conn_pool, sizeof(ZRPConnection*) * size_t(n));
    zrpUnlock(&oxa->channels_lock);

    for (int i = 0; i < n; i++) {
        ZRPConnection* c = pool[i];
        zrpLock(&c->conn_lock);
        if (c->state >= CONN_HTTP_CONNECTING && c->state <= CONN_CLOSED_BY_CLIENT) qsssl_close_connection(c, 0, true);
        zrpUnlock(&c->conn_lock);
    }
    // Direct callbacks run now: their handlers are what release the channels.
    if (!mtsafe(oxa)) zrpRunCallbacks(oxa);

    for (int i = 0; i < n; i++) {
        ZRPConnection* c = pool[i];
        zrpLock(&oxa->channels_lock);
        int retry = 0;
        for (;;) {
            zrpLock(&c->conn_lock);
            bool released = (c->flags & CF_CLEANUP) != 0;
            zrpUnlock(&c->conn_lock);
            if (released) break;
            // The caller releases the channel when its close reaches it: a
            // callback byte that could not be sent is sent again meanwhile.
            // (A caller's own byte fails under the channel's lock, so it is
            // owed before the close above.)
            if (zrpSendOwedCallbackByte(oxa)) {
                retry = 0;
                pthread_cond_wait(&oxa->cleanup_event, &oxa->channels_lock);
            } else {
                zrpTimedWait(&oxa->cleanup_event, &oxa->channels_lock, zrpNextRetryMs(&retry));
            }
        }
        QSLOG("conn", kQSLogInfo, "cleanup %d", c->channel_id);
        for (int k = 0; k < oxa->conn_pool_sz; k++) {
            if (oxa->conn_pool[k] != c) continue;
            memmove(&oxa->conn_pool[k], &oxa->conn_pool[k + 1],
                    sizeof(ZRPConnection*) * size_t(oxa->conn_pool_sz - k - 1));
            oxa->conn_pool_sz--;
            oxa->conn_pool[oxa->conn_pool_sz] = nullptr;
            break;
        }
        zrpDropCallbacks(oxa, c);
        zrpUnlock(&oxa->channels_lock);
        free_channel(c);
    }

    zrpLock(&oxa->channels_lock);
    oxa->flags = (oxa->flags & ~NF_TEARDOWN) | NF_TEARDOWN_DONE;
    void* context = oxa->teardown_context;
    int error = oxa->read_error;
    zrpUnlock(&oxa->channels_lock);
    zrpInvokeLast(oxa, ZRP_TEARDOWN_DONE, error, context);
}

void set_teardown(ZRPOxa* oxa) {
    zrpLock(&oxa->channels_lock);
    oxa->flags |= NF_TEARDOWN;
    zrpUnlock(&oxa->channels_lock);
}

bool resolve_gateway(ZRPOxa* oxa) {
    bool clear = (oxa->security_flags & ZRP_CLEAR_TEXT) != 0;
    if (oxa->proxy_info.in_use()) {
        if (!usable_addr(oxa->m_oxaAddr)) {
            struct sockaddr_in sin;
            memset(&sin, 0, sizeof(sin));
            sin.sin_family = AF_INET;
            sin.sin_port = htons(clear ? 80 : 443);
            memset(&oxa->m_oxaAddr, 0, sizeof(oxa->m_oxaAddr));
            memcpy(&oxa->m_oxaAddr, &sin, sizeof(sin));
        }
    } else if (!usable_addr(oxa->m_oxaAddr)) {
        struct addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        struct addrinfo* res = nullptr;
        int r = getaddrinfo(oxa->oxa_host, clear ? "80" : "443", &hints, &res);
        if (r != 0 || !res) {
            QSLOG("zrp", kQSLogError, "getaddrinfo failed to resolve OXA host %s, err %d", oxa->oxa_host, r);
            oxa->read_error = 0;
            errno = r;
            return false;
        }
        bool first = true;
        for (struct addrinfo* a = res; a; a = a->ai_next) {
            char text[INET6_ADDRSTRLEN] = "";
            int port = 0;
            if (a->ai_family == AF_INET) {
                inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof(text));
                port = ntohs(reinterpret_cast<struct sockaddr_in*>(a->ai_addr)->sin_port);
            } else if (a->ai_family == AF_INET6) {
                inet_ntop(AF_INET6, &reinterpret_cast<struct sockaddr_in6*>(a->ai_addr)->sin6_addr, text,
                          sizeof(text));
                port = ntohs(reinterpret_cast<struct sockaddr_in6*>(a->ai_addr)->sin6_port);
            }
            QSLOG("zrp", kQSLogInfo, "OXA host %s resolved to %s, port %d", oxa->oxa_host, text, port);
            if (first && a->ai_addrlen <= sizeof(oxa->m_oxaAddr)) {
                memset(&oxa->m_oxaAddr, 0, sizeof(oxa->m_oxaAddr));
                memcpy(&oxa->m_oxaAddr, a->ai_addr, a->ai_addrlen);
                first = false;
            }
        }
        freeaddrinfo(res);
    }
    memset(&oxa->oxa_addr, 0, sizeof(oxa->oxa_addr));
    if (oxa->m_oxaAddr.ss_family == AF_INET) memcpy(&oxa->oxa_addr, &oxa->m_oxaAddr, sizeof(oxa->oxa_addr));
    return true;
}

}  // namespace

// ---------------------------------------------------------------- shared with the interface

bool conn_want_reads(ZRPConnection* c) {
    int s = c->state;
    if (s >= CONN_HTTP_CONNECTING && s <= CONN_HTTP_DONE) return true;
    if (s >= CONN_OPENING && s <= CONN_CLOSED_BY_SERVER) return input_room(c) && !c->d_stream.hasInput();
    return s == CONN_LOGICALLY_CLOSED && !c->d_stream.hasInput();
}

bool conn_want_writes(ZRPConnection* c) {
    switch (c->state) {
    case CONN_HTTP_CONNECTING:
        return c->http_conn && c->http_conn->m_wants_writes;
    case CONN_HTTP_SEND_REQ:
        return bufDataAvailable(&c->comp_write_buf) > 0;
    case CONN_HTTP_RECV_REPLY:
    case CONN_HTTP_DONE:
        return false;
    default:
        break;
    }
    if (c->state < CONN_OPENING || c->state > CONN_CLOSED_BY_SERVER) return false;
    return bufDataAvailable(&c->comp_write_buf) > 0 || bufDataAvailable(&c->conn_write_buf) > 0 ||
           c->c_stream.pending() || c->state == CONN_CLOSED_BUT_SERVER_NOT_YET_NOTIFIED ||
           c->state == CONN_CLOSED_BY_SERVER_SEND_ACK;
}

int qsssl_do_connect(ZRPConnection* c, bool userChannel, bool quiet, bool unlocked) {
    int r = 0;
    for (;;) {
        switch (c->state) {
        case CONN_NOT_YET_OPEN:
            c->state = CONN_HTTP_CONNECTING;
            continue;
        case CONN_HTTP_CONNECTING:
            r = handle_http_connect(c, unlocked);
            if (r == 11) return 11;
            if (r != 0) break;
            c->state = CONN_HTTP_SEND_REQ;
            continue;
        case CONN_HTTP_SEND_REQ:
            r = handle_http_send(c);
            if (r == 11) return 11;
            if (r != 0) break;
            c->state = CONN_HTTP_RECV_REPLY;
            continue;
        case CONN_HTTP_RECV_REPLY:
            r = handle_http_recv(c);
            if (r == 11) return 11;
            if (r != 0) break;
            c->state = CONN_HTTP_DONE;
            if (!userChannel) return 0;  // the probe stops after the reply
            continue;
        case CONN_HTTP_DONE:
            r = handle_zrp_open(c);
            if (r != 0) break;
            return 0;
        default:
            bufClear(&c->conn_read_buf);
            return 0;
        }
        // A step failed.
        if (!(c->flags & (CF_GET_ADDRESS | CF_SERVICE_CONTROL)))
            QSLOG("worker", kQSLogInfo, "Calling ZRP_DISCONNECT_DONE for conn %s:%d", host_of(c), c->port);
        qsssl_close_connection(c, r, true, !quiet);
        return r;
    }
}

void qsssl_close_connection(ZRPConnection* c, int error, bool terminate, bool notify) {
    int prev = c->state;
    bufClear(&c->conn_read_buf);
    bufClear(&c->conn_write_buf);
    bufClear(&c->comp_write_buf);
    c->app_buf = nullptr;
    c->app_buf_len = 0;
    c->server_addr = nullptr;
    c->server_port = nullptr;
    if (c->flags & (CF_GET_ADDRESS | CF_SERVICE_CONTROL)) {
        // The library's own channels: nobody else holds them.
        zrpServiceClosed(c, error, notify);
        c->flags |= CF_CLEANUP;
    } else if (notify && prev != CONN_LOGICALLY_CLOSED && !(c->flags & CF_CLEANUP)) {
        QSLOG("worker", kQSLogPara, "Calling ZRP_DISCONNECT_DONE for conn %s:%d", host_of(c), c->port);
        _zrpInvokeCallback(c->oxa, ZRP_DISCONNECT_DONE, c, error, 0, nullptr, nullptr, nullptr);
    }
    if (terminate) {
        if (c->http_conn) {
            delete c->http_conn;
            c->http_conn = nullptr;
        }
        if (c->zrp_ssl) QSSSL_shutdown_close(c->zrp_ssl);
        c->zrp_ssl = nullptr;
        c->ssl_sock = -1;
        c->state = CONN_CLOSED;
        c->d_stream.end();
        c->new_tls = true;
    } else {
        c->state = CONN_LOGICALLY_CLOSED;
    }
    c->c_stream.end();
    zrpFreeLookupTable(c);
}

void zrpDeliverToApp(ZRPConnection* c) {
    if (!c->app_buf || bufDataAvailable(&c->conn_read_buf) == 0) return;
    Buf* b = &c->conn_read_buf;
    int n;
    if (c->isUDP) {
        uint32_t sender = 0;
        uint16_t port = 0;
        const uint8_t* data = nullptr;
        int len = 0;
        int used = zrpwire::parseDatagram(bufData(b), bufDataAvailable(b), &sender, &port, &data, &len);
        if (used == 0) return;
        n = len < c->app_buf_len ? len : c->app_buf_len;
        memcpy(c->app_buf, data, size_t(n));
        if (c->server_addr) *c->server_addr = sender;
        if (c->server_port) *c->server_port = port;
        bufUseData(b, used);
    } else {
        int avail = bufDataAvailable(b);
        n = avail < c->app_buf_len ? avail : c->app_buf_len;
        memcpy(c->app_buf, bufData(b), size_t(n));
        bufUseData(b, n);
    }
    c->app_buf = nullptr;
    c->app_buf_len = 0;
    c->server_addr = nullptr;
    c->server_port = nullptr;
    _zrpInvokeCallback(c->oxa, ZRP_READ_DONE, c, 0, n, nullptr, nullptr, nullptr);
}

void* oxaQSSSLWorkerThread(void* arg) {
    ZRPOxa* oxa = static_cast<ZRPOxa*>(arg);
    if (oxa->bUseFIPSSSL) {
        QSLOG("main", kQSLogInfo, "Setting QSSSL to use FIPS ciphers");
        QSSSL_init_FIPS(&oxa->zrp_ssl_sess);
    } else if (oxa->bFips) {
        QSLOG("main", kQSLogInfo, "Setting QSSSL to use qmFIPS");
        int r = QSSSL_init(&oxa->zrp_ssl_sess, true);
        if (r != 0) {
            QSLOG("main", kQSLogError, "QSSSL QMFIPS initialization Error(error %d)", r);
            set_teardown(oxa);
            complete_teardown(oxa);
            return nullptr;
        }
    } else {
        QSLOG("main", kQSLogInfo, "Setting QSSSL to use Default ciphers");
        int r = QSSSL_init(&oxa->zrp_ssl_sess, false);
        if (r != 0) QSLOG("main", kQSLogError, "QSSSL initialization error %d", r);
    }
    QSLOG("main", kQSLogInfo, "Setting ZRP certificate hash for QSSSL certificate verification");
    QSSSL_set_cert_hash(&oxa->zrp_ssl_sess, oxa->cert_hash);

    ZRPConnection* probe = make_probe(oxa);
    if (!probe) {
        errno = 12;
        zrpInvokeLast(oxa, ZRP_ESTABLISH_DONE, 12, nullptr);
        return nullptr;
    }
    if (!resolve_gateway(oxa)) {
        int err = errno;
        set_teardown(oxa);
        free_channel(probe);
        _zrpInvokeCallback(oxa, ZRP_ESTABLISH_DONE, nullptr, err, 0, nullptr, nullptr, nullptr);
        complete_teardown(oxa);
        return nullptr;
    }
    QSLOG("main", kQSLogInfo, "Using QSSSL to connect to OXA");
    int r = timed_probe(oxa, probe, ZRP_PROBE_SECONDS);
    zrpLock(&oxa->channels_lock);
    bool teardown = (oxa->flags & NF_TEARDOWN) != 0;
    zrpUnlock(&oxa->channels_lock);
    if (teardown) {
        free_channel(probe);
        complete_teardown(oxa);
        return nullptr;
    }
    if (r != 0) {
        QSLOG("main", kQSLogError, "SSL connect failed. Error %d", r);
        set_teardown(oxa);
        free_channel(probe);
        _zrpInvokeCallback(oxa, ZRP_ESTABLISH_DONE, nullptr, r, 0, nullptr, nullptr, nullptr);
        complete_teardown(oxa);
        return nullptr;
    }
    zrpLock(&oxa->channels_lock);
    oxa->use_winet = false;
    oxa->flags |= NF_HAVE_CONNID;
    zrpUnlock(&oxa->channels_lock);
    QSLOG("zrp", kQSLogError, "ZRP_ESTABLISH_DONE for OXA %s", oxa->oxa_host);
    _zrpInvokeCallback(oxa, ZRP_ESTABLISH_DONE, nullptr, 0, 0, nullptr, nullptr, nullptr);
    if (!mtsafe(oxa)) zrpRunCallbacks(oxa);

    while (do_work(oxa) >= 0) {
    }
    free_channel(probe);
    QSLOG("writer", kQSLogError, "thread exit");
    complete_teardown(oxa);
    return nullptr;
}
