/*
 * Drives a session's control channel through the channel library. init creates a handle, registers
 * its callback descriptor with the IO loop and starts establishment; handleIo then collects
 * completions, which the static trampoline routes to onCallback. An established handle opens the
 * connection, a connected channel posts the first read, reads feed the session, and a closed
 * channel reconnects, stays idle or tears down as m_disconnect_mode says; connect, disconnect,
 * disconnectNoTearDown and dropChannel set that mode. One read at a time is outstanding into
 * m_readRoom, and output that cannot be written waits in m_kmp_buffer. The teardown completion
 * drops the handle and lets the session delete this handler.
 */
#include "xplatform/qszrsvc/ZrpHandler.h"

#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <unistd.h>

#include "xplatform/qsipsec/IpsecKmp.h"
#include "xplatform/qsipsec/QsIpc.h"
#include "xplatform/qsxp/QSAssert.h"
#include "xplatform/qsxp/QSLog.h"
#include "xplatform/qszrsvc/IpsecSession.h"

#define ZRPH_EVENT "session"

namespace {
const int kTunnelService = 4;
const uint16_t kTunnelPort = 443;
}  // namespace

ZrpHandler::ZrpHandler(IpsecSession* session)
    : m_session(session),
      m_ioHandle(this),
      m_oxa(nullptr),
      m_conn(nullptr),
      m_zrpWhat(0),
      m_disconnect_mode(DisconnectReconnect),
      m_closing(false),
      m_probing(false),
      m_keepIdle(0),
      m_keepInterval(0),
      m_readPosted(false) {
    memset(&m_zrpInfo, 0, sizeof(m_zrpInfo));
}

ZrpHandler::~ZrpHandler() {
    // A session deleted with its handle still alive (the process ends) lets
    // the library go rather than leave a worker writing into freed memory.
    if (m_oxa) {
        // The descriptor comes from zrpGetCBHandle on this handle, so it is unregistered before
        // zrpCleanup; the connection is cleaned up before the handle.
        if (m_ioHandle.isRegistered()) m_ioHandle.unregister();
        if (m_conn) zrpCleanupConnection(m_conn);
        m_conn = nullptr;
        zrpCleanup(m_oxa);
        m_oxa = nullptr;
    }
    if (m_ioHandle.isRegistered()) m_ioHandle.unregister();
}

uint32_t ZrpHandler::getMtu() const {
    int mtu = 0;
    if (m_conn && zrpGetMtu(m_conn, &mtu) == 0 && mtu > 0) return uint32_t(mtu);
    return 0;
}

// out is zeroed first, so a failed query or a missing channel leaves no stale address behind.
bool ZrpHandler::getPeerAddr(sockaddr_storage& out) const {
    socklen_t len = sizeof(out);
    memset(&out, 0, sizeof(out));
    return m_conn && zrpGetPeerAddr2(m_conn, reinterpret_cast<sockaddr*>(&out), &len) == 0;
}

bool ZrpHandler::init(const char* oxa, const char* cookie, const char* oxa_proxy, const char* proxy_user,
                      const char* proxy_passwd, const char* proxy_domain, const char* cert_hash, bool bFips,
                      const sockaddr* oxa_address) {
    (void)proxy_domain;  // the channel library takes no domain
    // Only an IPv4 or IPv6 address goes on, with its own length; any other family, or none, gives
    // len 0 and the library gets no address.
    socklen_t len = 0;
    if (oxa_address && oxa_address->sa_family == AF_INET) len = sizeof(sockaddr_in);
    else if (oxa_address && oxa_address->sa_family == AF_INET6) len = sizeof(sockaddr_in6);
    m_oxa = newHandle(oxa, len ? oxa_address : nullptr, len);
    if (!m_oxa) {
        QSLOG(ZRPH_EVENT, kQSLogError, "zrpInit returned NULL");
        return false;
    }
    zrpSetFIPS(m_oxa, bFips);
    zrpSetFlags(m_oxa, ZRP_HANDLE_PROXY_AUTH | ZRP_WANT_MTSAFE_CALLBACKS | ZRP_DISABLE_WININET);
    if (cert_hash && *cert_hash) zrpSetCertMD5(m_oxa, cert_hash);
    zrpSetSessionCookie(m_oxa, cookie);
    if (oxa_proxy && *oxa_proxy && zrpSetProxy(m_oxa, oxa_proxy, proxy_user, proxy_passwd) != 0) {
        // Never fall back to a direct connection when a proxy was asked for.
        QSLOG(ZRPH_EVENT, kQSLogError, "the channel library refused the proxy, error %d", zrpGetLastError());
        dropHandle();
        return false;
    }
    QSLOG(ZRPH_EVENT, kQSLogDebug, "registering the ZRP IO handler");
    m_ioHandle.setHandler(this);
    // Every failure after the handle exists goes through dropHandle, so a false return leaves
    // m_oxa null and nothing registered.
    if (!m_ioHandle.registerFd(zrpGetCBHandle(m_oxa))) {
        dropHandle();
        return false;
    }
    m_ioHandle.wantEvents(true, false);
    if (zrpEstablish(m_oxa, this) == -1) {
        QSLOG(ZRPH_EVENT, kQSLogError, "zrpEstablish failed, error %d", zrpGetLastError());
        dropHandle();
        return false;
    }
    return true;
}

void ZrpHandler::dropHandle() {
    if (m_ioHandle.isRegistered()) m_ioHandle.unregister();
    if (m_oxa) zrpCleanup(m_oxa);
    m_oxa = nullptr;
}

ZRPOxa* ZrpHandler::newHandle(const char* oxa, const sockaddr* addr, socklen_t len) {
    return zrpInit2(oxa, &ZrpHandler::zrpCallback, addr, len);
}

bool ZrpHandler::sessionDisconnecting() { return m_session->isDisconnecting(); }
bool ZrpHandler::sessionConnected() { return m_session->onConnected(); }
void ZrpHandler::sessionLocalAddr(const sockaddr_in& local) { m_session->setLocalAddr(local); }
int ZrpHandler::sessionReceive(const unsigned char* bytes, int len) { return m_session->receiveFromZrp(bytes, len); }
void ZrpHandler::sessionReconnect() { m_session->reconnect(); }
void ZrpHandler::sessionDisconnect(ZrDisconnectReason reason) { m_session->disconnect(reason); }
void ZrpHandler::sessionDisconnected() { m_session->onDisconnected(); }

bool ZrpHandler::connect() {
    if (!m_oxa) return false;
    char host[256];
    if (gethostname(host, sizeof(host)) != 0) {
        QSLOG(ZRPH_EVENT, kQSLogError, "gethostname() failed with errno: %d", errno);
        strcpy(host, "rr_oxa");
    }
    // gethostname need not terminate a truncated name, so the last byte is forced to zero.
    host[sizeof(host) - 1] = 0;
    // A fresh channel closes into a reconnect unless disconnect or disconnectNoTearDown later
    // changes the mode.
    m_disconnect_mode = DisconnectReconnect;
    if (zrpConnect(m_oxa, host, 0, kTunnelPort, kTunnelService, this, &m_conn) == -1) {
        m_conn = nullptr;
        QSLOG(ZRPH_EVENT, kQSLogError, "zrpConnect failed to OXA");
        return false;
    }
    return true;
}

bool ZrpHandler::handleIo(QsIoHandle*) {
    if (!m_oxa) return false;
    // The last completion (teardown) may delete the session and this handler
    // with it: nothing here is touched after the call.
    zrpGetCallbacks(m_oxa);
    return true;
}

void ZrpHandler::zrpCallback(int type, ZRPOxa*, ZRPConnection* conn, ZRPCallbackInfo* info, void* context) {
    // context is the handler passed to zrpEstablish, zrpConnect and zrpTearDown; a callback
    // without one is ignored.
    if (!context) return;
    static_cast<ZrpHandler*>(context)->onCallback(type, conn, info);
}

void ZrpHandler::onCallback(int type, ZRPConnection* conn, ZRPCallbackInfo* info) {
    // The copy is what readData checks; a callback without info counts as error 0 with 0 bytes, so
    // a read completion without info is taken as the gateway ending the channel.
    if (info) m_zrpInfo = *info;
    else memset(&m_zrpInfo, 0, sizeof(m_zrpInfo));
    m_zrpWhat = type;
    int error = m_zrpInfo.error;
    QSLOG(ZRPH_EVENT, kQSLogPara, "got %d ZRP callback, info->error %d", type, error);
    switch (type) {
    case ZRP_ESTABLISH_DONE:
        if (error == 0) {
            QSLOG(ZRPH_EVENT, kQSLogInfo, "establish done");
            // A disconnect asked for during establishment stops here, so no channel is opened.
            if (sessionDisconnecting()) return;
            // A refused open is seen when the channel reports closed.
            connect();
            return;
        }
        QSLOG(ZRPH_EVENT, kQSLogInfo, "Unable to connect OXA. Error %x", unsigned(error));
        // Library errors map to the reason given to the session; any value not listed is reported
        // as a server disconnect.
        switch (unsigned(error)) {
        case ZRP_ERROR_PROXY_AUTH_FAILED: sessionDisconnect(ZR_NEED_PROXY_AUTH); return;
        case 11:
        case 110: sessionDisconnect(ZR_CONNECT_TIMEDOUT); return;
        case 2: sessionDisconnect(ZR_SESSION_TIMEOUT); return;
        case ZRP_ERROR_INVALID_CERT: sessionDisconnect(ZR_INVALID_CERT); return;
        case ZRP_ERROR_CONN_FAILED: sessionDisconnect(ZR_CONNECT_FAILED); return;
        default: sessionDisconnect(ZR_SERVER_DISCONNECT); return;
        }
    case ZRP_CONNECT_DONE: {
        QSLOG(ZRPH_EVENT, kQSLogInfo, "connect done");
        if (!sessionConnected()) return;
        sockaddr_in local;
        memset(&local, 0, sizeof(local));
        if (m_conn && zrpGetLocalAddr(m_conn, &local) == 0) {
            local.sin_family = AF_INET;
            local.sin_port = 0;
            sessionLocalAddr(local);
        }
        // A channel the gateway has already closed (ENOTCONN) reports its
        // close next; only another failure ends the session here.
        if (doZrpRead() == -1 && zrpGetLastError() != ENOTCONN) sessionDisconnect(ZR_CONNECT_FAILED);
        return;
    }
    case ZRP_READ_DONE:
        // Cleared first so that the read posted below or by readData is accepted by doZrpRead.
        m_readPosted = false;
        if (m_zrpInfo.error == 0 && m_zrpInfo.u.n_bytes == 0) {
            // The gateway ended the channel: one more read acknowledges it and
            // the library then reports the channel closed, which reconnects
            // (or, before the first set-up, ends the session).
            QSLOG(ZRPH_EVENT, kQSLogInfo, "channel ended by the gateway");
            doZrpRead();
            return;
        }
        if (!readData()) sessionDisconnect(ZR_CONNECT_FAILED);
        return;
    case ZRP_WRITE_DONE:
        if (m_zrpInfo.u.n_bytes == 0) flushPending();
        return;
    case ZRP_DISCONNECT_DONE:
        // The connection is cleaned up even when it is not m_conn; m_conn is cleared only when it
        // is this one or the library named none.
        if (conn) zrpCleanupConnection(conn);
        if (conn == m_conn || !conn) m_conn = nullptr;
        // All per-channel state goes with it, unread input and unsent output included, so the next
        // channel starts empty.
        m_closing = false;
        m_probing = false;  // its socket is gone
        m_readPosted = false;
        m_buffer.clear();
        m_kmp_buffer.clear();
        if (m_disconnect_mode == DisconnectFull) {
            QSLOG(ZRPH_EVENT, kQSLogInfo, "disconnect done - tearing down");
            teardown();
        } else if (m_disconnect_mode == DisconnectNoTearDown) {
            QSLOG(ZRPH_EVENT, kQSLogInfo, "disconnected - not tearing down");
            m_disconnect_mode = DisconnectReconnect;
        } else {
            QSLOG(ZRPH_EVENT, kQSLogInfo, "control channel disconnected due to error %x, reconnecting",
                  unsigned(error));
            sessionReconnect();
        }
        return;
    case ZRP_TEARDOWN_DONE:
        QSLOG(ZRPH_EVENT, kQSLogInfo, "teardown done");
        QSLOG(ZRPH_EVENT, kQSLogDebug, "unregistering the ZRP IO handler");
        // Dropped first: once sessionDisconnected runs this object is gone and the handle could no
        // longer be released.
        dropHandle();
        sessionDisconnected();  // deletes the session and this handler
        return;
    case ZRP_SESSION_TIMEOUT:
        QSLOG(ZRPH_EVENT, kQSLogInfo, "session timedout");
        sessionDisconnect(ZR_SESSION_TIMEOUT);
        return;
    case ZRP_SERVER_ABORT:
        QSLOG(ZRPH_EVENT, kQSLogInfo, "server abort");
        sessionDisconnect(ZR_SERVER_DISCONNECT);
        return;
    default:
        return;
    }
}

int ZrpHandler::doZrpRead() {
    // At most one read is outstanding: with no channel, or a read already posted, this returns -1
    // without touching m_readRoom.
    if (!m_conn || m_readPosted) return -1;
    m_readPosted = true;
    // The room stays lent to the library until the read's completion.
    int r = zrpRead(m_conn, m_readRoom, kReadChunk);
    if (r == -1) m_readPosted = false;
    return r;
}

bool ZrpHandler::readData() {
    if (m_zrpWhat != ZRP_READ_DONE || m_zrpInfo.error != 0 || m_zrpInfo.u.n_bytes <= 0 ||
        m_zrpInfo.u.n_bytes > kReadChunk)
        return false;
    m_buffer.append(m_readRoom, size_t(m_zrpInfo.u.n_bytes));
    // The session gets all input held so far and returns how many leading bytes it consumed. E.g.
    // 10 left over plus 100 new, 104 consumed: 6 bytes stay at the front.
    int used = sessionReceive(m_buffer.data(), int(m_buffer.size()));
    if (used < 0) return false;
    m_buffer.ltrim(size_t(used));
    // Input the session does not consume is bounded by kMaxUnconsumed; past it the channel counts
    // as failed.
    if (m_buffer.size() > kMaxUnconsumed) {
        QSLOG(ZRPH_EVENT, kQSLogError, "ZRP buf size exceeded %d", int(m_buffer.size()));
        return false;
    }
    doZrpRead();
    return true;
}

bool ZrpHandler::send(const IpsecPacket& msg) {
    if (!m_conn) return false;
    size_t len = msg.size();
    // While output is queued, new messages go behind it to keep their order; a message whose
    // header is a kQsKmpDataMsg is dropped instead, yet reported as sent.
    if (m_kmp_buffer.size() > 0) {
        QsIpcHeader h;
        if (QsIpcReadHeader(msg.data(), uint32_t(len), h) && h.cmd == uint32_t(kQsKmpDataMsg)) return true;
        m_kmp_buffer.append(msg.data(), len);
        return true;
    }
    if (len == 0) return true;
    size_t off = 0;
    while (off < len) {
        int taken = 0;
        int r = zrpWrite(m_conn, msg.data() + off, int(len - off), &taken);
        if (r == -1) {
            // Error 11 is not a failure here: the unwritten tail is queued and flushPending sends
            // it later.
            if (zrpGetLastError() == 11) {
                m_kmp_buffer.append(msg.data() + off, len - off);
                return true;
            }
            QSLOG(ZRPH_EVENT, kQSLogError, "Zrp write failed");
            return false;
        }
        if (taken <= 0) {  // nothing accepted and no error: keep the rest for the next room
            m_kmp_buffer.append(msg.data() + off, len - off);
            return true;
        }
        off += size_t(taken);
    }
    return true;
}

void ZrpHandler::flushPending() {
    // One attempt per zero-byte write completion; a failed write keeps the whole queue and a
    // partial one trims what was taken. E.g. 300 queued, 120 taken: 180 remain.
    if (!m_conn || m_kmp_buffer.size() == 0) return;
    int taken = 0;
    if (zrpWrite(m_conn, m_kmp_buffer.data(), int(m_kmp_buffer.size()), &taken) == -1) return;
    QS_ASSERT(taken <= int(m_kmp_buffer.size()));
    if (taken > 0) m_kmp_buffer.ltrim(size_t(taken));
}

bool ZrpHandler::disconnect() {
    if (!m_oxa) return false;
    if (m_conn && m_closing) {
        // The close under way tears the handle down when it completes.
        m_disconnect_mode = DisconnectFull;
        return true;
    }
    // With a channel the close completes later and ZRP_DISCONNECT_DONE tears down; when the close
    // cannot start, or there is no channel, the handle is torn down at once.
    if (m_conn) {
        m_disconnect_mode = DisconnectFull;
        m_closing = true;
        int r = zrpForceDisconnect(m_conn);
        QSLOG(ZRPH_EVENT, kQSLogPara, "zrpDisconnect() returns %d", r);
        if (r != -1) return true;
        QSLOG(ZRPH_EVENT, kQSLogError, "ZRP disconnect failed, error %d", zrpGetLastError());
        m_closing = false;
    }
    return teardown();
}

// Keeps the handle; true even when the close fails, which leaves m_closing false and the mode at
// DisconnectNoTearDown.
bool ZrpHandler::disconnectNoTearDown() {
    if (!m_oxa) return false;
    if (!m_conn) return true;
    m_disconnect_mode = DisconnectNoTearDown;
    int r = zrpForceDisconnect(m_conn);
    QSLOG(ZRPH_EVENT, kQSLogPara, "zrpDisconnect() returns %d", r);
    if (r == -1) QSLOG(ZRPH_EVENT, kQSLogError, "ZRP disconnect failed, error %d", zrpGetLastError());
    else m_closing = true;
    return true;
}

// The close completion reconnects; refused while another close is under way so that close's mode
// is not overridden.
bool ZrpHandler::dropChannel() {
    if (!m_oxa || !m_conn || m_closing) return false;
    m_disconnect_mode = DisconnectReconnect;
    if (zrpForceDisconnect(m_conn) == -1) {
        QSLOG(ZRPH_EVENT, kQSLogError, "ZRP disconnect failed, error %d", zrpGetLastError());
        return false;
    }
    m_closing = true;
    return true;
}

bool ZrpHandler::startPathProbe() {
    if (!m_conn || m_closing) return false;
    if (m_probing) return true;
    // Sets idle and interval to 1 and saves the previous values in m_keepIdle and m_keepInterval
    // for endPathProbe; a repeated start while probing keeps them.
    if (zrpSetKeepAlive(m_conn, 1, 1, &m_keepIdle, &m_keepInterval) != 0) {
        QSLOG(ZRPH_EVENT, kQSLogWarn, "the channel's path cannot be probed, error %d", zrpGetLastError());
        return false;
    }
    m_probing = true;
    return true;
}

void ZrpHandler::endPathProbe() {
    // The close completion also clears m_probing, so a probe whose channel has gone puts nothing
    // back.
    if (!m_probing) return;
    m_probing = false;
    if (m_conn && zrpSetKeepAlive(m_conn, m_keepIdle, m_keepInterval, nullptr, nullptr) != 0)
        QSLOG(ZRPH_EVENT, kQSLogWarn, "the channel's keep-alive times could not be put back, error %d",
              zrpGetLastError());
}

bool ZrpHandler::heardWithin(uint32_t ms) const {
    uint32_t since = 0;
    // Strict comparison: with ms 1000, a channel last heard 1000 ms ago counts as not heard; no
    // channel or a failed query also gives false.
    return m_conn && zrpGetLastHeardMs(m_conn, &since) == 0 && since < ms;
}

bool ZrpHandler::teardown() {
    QSLOG(ZRPH_EVENT, kQSLogPara, "teardown (enter) m_conn=0x%08X", unsigned(uintptr_t(m_conn)));
    // Always true: the outcome arrives as ZRP_TEARDOWN_DONE, and with no handle nothing happens.
    if (m_oxa) zrpTearDown(m_oxa, this);
    return true;
}
