/*
 * Runs one tunnel session for each control exchange. It parses CONNECT, finds the gateway's
 * address through the proxy settings or DNS, pins a host route to it through the route monitor,
 * and takes the channel (m_zrp) and the tun device (m_device) through connecting, configuration,
 * reconnecting and teardown, each watched by a timer. All sessions sit in g_sessions in creation
 * order, so a new CONNECT waits (m_connect_waiting) until earlier sessions that are disconnecting
 * have put the routes back; the destructor wakes it through m_wake. disconnect runs the teardown
 * once, and onDisconnected restores the routes, removes the route journal, sends DISCONNECT_REPLY
 * and deletes the session. Changed routes are written to a journal file named by the handle, under
 * s_routeJournalDir when that is set.
 */
#include "xplatform/qszrsvc/IpsecSession.h"

#include <arpa/inet.h>
#include <errno.h>
#include <inttypes.h>
#include <net/if.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "xplatform/qsxp/QSLog.h"
#include "xplatform/qszrsvc/IpcConnection.h"
#include "xplatform/qszrsvc/RouteJournal.h"
#include "xplatform/qszrsvc/SysDeps.h"

#define SESSION_EVENT "session"

QSList g_sessions;

// Default durations handed to setTimer for the connect wait, the configuration wait, the reconnect
// window and the pause between reconnect attempts.
int IpsecSession::s_connectTimeout = 60;
int IpsecSession::s_kmpTimeout = 30;
int IpsecSession::s_reconnectTimeout = 60;
int IpsecSession::s_retryTimeout = 2;
QSStr IpsecSession::s_routeJournalDir;

namespace {
// Handles are ids from a counter, never addresses; 0 is never one.
uint32_t s_lastHandle = 0;

// True only for an IPv4 or IPv6 address that is not the wildcard, so a zeroed sockaddr_storage or
// any other family counts as "no address".
bool hasAddress(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(ss).sin_addr.s_addr != 0;
    if (ss.ss_family == AF_INET6) {
        static const in6_addr any = IN6ADDR_ANY_INIT;
        return memcmp(&reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, &any, sizeof(any)) != 0;
    }
    return false;
}

// The TLV reader takes type 0 as "any attribute"; section and log level are
// attribute 0 itself.
const TLVAttr* attrZero(const TLVMessage& msg, const TLVGroup* g) {
    // Scans every attribute of the group and keeps the first whose type really is 0.
    for (const TLVAttr* a = msg.firstValue(g, 0); a; a = msg.nextValue(g, a, 0))
        if (TLVMessage::getType(a) == 0) return a;
    return nullptr;
}

uint32_t ipv4Of(const sockaddr_storage& ss) {
    // The address stays in network byte order; any non-IPv4 address gives 0.
    return ss.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(ss).sin_addr.s_addr : 0;
}
}  // namespace

// What the tun adapter asks of its session.
uint32_t IpsecSessionGetMtuToOxa(IpsecSession* session) { return session ? session->getMtuToOxa() : 0; }

bool IpsecSessionSendKmpMsg(IpsecSession* session, int type, TLVBuffer& body) {
    // A null session makes the send report false.
    return session && session->sendKmpMsg(type, body);
}

IpsecSession::IpsecSession()
    : m_handle(0),
      m_reconnect_attempts(0),
      m_split_tunnel_disable(false),
      m_reconnect_timer(nullptr),
      m_retry_timer(nullptr),
      m_kmp_timer(nullptr),
      m_connect_timer(nullptr),
      m_device(this),
      m_zrp(this),
      m_rmon(this, &IpsecSession::routeMonitorDisconnect),
      m_fips(false),
      m_best_if_2_oxa(0),
      m_disconnect_reason(ZR_GRACEFUL_DISCONNECT),
      m_tun_setup_done(false),
      m_preserve_client_proxy(false),
      m_disconnected_time(0),
      m_disconnecting(false),
      m_routes_touched(false),
      m_dns_changed(false),
      m_connect_waiting(false),
      m_path_asked_ms(0),
      m_path_carries(false),
      m_wake(this) {
    memset(&m_remote_addr, 0, sizeof(m_remote_addr));
    memset(&m_oxa_addr, 0, sizeof(m_oxa_addr));
    // Skips 0 when the counter wraps, and any handle still held by a live session. After
    // 0xFFFFFFFF the counter gives 0, which is skipped, and then 1 unless a session already has 1.
    do {
        m_handle = ++s_lastHandle;
    } while (m_handle == 0 || getSession(m_handle));
    m_reconnect_timer.setHandler(this);
    m_retry_timer.setHandler(this);
    m_kmp_timer.setHandler(this);
    m_connect_timer.setHandler(this);
    m_proxy_manager.setSession(this);
    // The hooks are set only when the route monitor provides an object.
    if (RouteMonitorBase* rm = m_rmon.getThis()) {
        rm->setChangeHook(&IpsecSession::routesChanging, this);
        rm->setPathMovedHook(&IpsecSession::routeMonitorPathMoved);
    }
    // Appending keeps the list in creation order, which earlierSessionsRestoring depends on.
    g_sessions.insertTail(this);
}

IpsecSession::~IpsecSession() {
    // The tunnel base would let go of the device after the members are gone.
    setTunAdapter(nullptr);
    // The connection is read before terminate() so that it can still be closed afterwards.
    QsIpcConnection* conn = getConnection();
    terminate();
    // The user interface sees the end of its connection after DISCONNECT_REPLY,
    // unless a newer session answers on the same connection.
    if (conn) {
        IpcConnection* ic = dynamic_cast<IpcConnection*>(conn);
        // The connection is closed unless another exchange is still bound to it. A connection that
        // is not an IpcConnection is always closed.
        if (!ic || ic->boundExchanges() == 0) conn->disconnect();
    }
    for (QSListItem* it = g_sessions.getHead(); it; it = g_sessions.getNext(it)) {
        if (g_sessions.getValue(it) == this) {
            g_sessions.remove(it);
            break;
        }
    }
    // Sessions whose CONNECT waited for this one's routes go on.
    for (QSListItem* it = g_sessions.getHead(); it; it = g_sessions.getNext(it)) {
        IpsecSession* s = static_cast<IpsecSession*>(g_sessions.getValue(it));
        // Each waiting session checks again in handleNotification, so one that still has an
        // earlier disconnecting session keeps waiting.
        if (s->m_connect_waiting) s->m_wake.notify();
    }
}

IpsecSession* IpsecSession::getSession(uint32_t handle) {
    // Handle 0 is never issued, so it is refused without a search.
    if (handle == 0) return nullptr;
    for (QSListItem* it = g_sessions.getHead(); it; it = g_sessions.getNext(it)) {
        IpsecSession* s = static_cast<IpsecSession*>(g_sessions.getValue(it));
        if (s->m_handle == handle) return s;
    }
    return nullptr;
}

int IpsecSession::sessionCount() { return g_sessions.count(); }

bool IpsecSession::disconnectAll() { return disconnectOthers(nullptr); }

bool IpsecSession::disconnectOthers(IpsecSession* keep) {
    QSLOG(SESSION_EVENT, kQSLogInfo, "disconnectAll called");
    QSListItem* it = g_sessions.getHead();
    // With keep null, every session is ended; the result is always true.
    while (it) {
        // Taken first: a session may delete itself during its call.
        QSListItem* next = g_sessions.getNext(it);
        IpsecSession* s = static_cast<IpsecSession*>(g_sessions.getValue(it));
        if (s != keep) s->disconnect(ZR_GRACEFUL_DISCONNECT);
        it = next;
    }
    return true;
}

bool IpsecSession::routeMonitorDisconnect(IpsecSession* session, uint32_t reason) {
    // Static trampolines let the route monitor call into a session; a null session gives false.
    return session && session->disconnect(ZrDisconnectReason(reason));
}

bool IpsecSession::routeMonitorPathMoved(IpsecSession* session, bool moved) {
    return session && session->onPathMoved(moved);
}

namespace {
long monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // A monotonic clock, so changes to the wall clock cannot shorten or stretch the probe's wait.
    return long(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

bool IpsecSession::onPathMoved(bool moved) {
    // Any call that is not a move, or that comes while the tunnel is not in a steady state, ends a
    // running probe and resets the bookkeeping.
    if (!moved || m_disconnecting || !m_tun_setup_done || m_disconnected_time != 0) {
        if (!moved && (m_path_asked_ms || m_path_carries))
            QSLOG(SESSION_EVENT, kQSLogInfo, "the way to oxa %s is the pinned one again", m_oxa.c_str());
        m_zrp.endPathProbe();
        m_path_asked_ms = 0;
        m_path_carries = false;
        return false;
    }
    // A change of the system's routes alone moves nothing: the tunnel stays
    // on its pinned path as long as that still carries.
    const long now = monotonicMs();
    if (m_path_asked_ms == 0) {
        // If the probe cannot start, m_path_asked_ms stays 0 and the next call tries again.
        if (m_zrp.startPathProbe()) m_path_asked_ms = now;
        if (!m_path_carries && m_path_asked_ms)
            QSLOG(SESSION_EVENT, kQSLogInfo, "the way to oxa %s has moved: asking its pinned path to answer",
                  m_oxa.c_str());
        return false;
    }
    const long asked = now - m_path_asked_ms;
    // For example, with the probe started at 1000 ms and this check at 1500 ms, asked is 500. A
    // reply heard within those 500 ms marks the path as still carrying.
    if (m_zrp.heardWithin(uint32_t(asked))) {
        if (!m_path_carries)
            QSLOG(SESSION_EVENT, kQSLogInfo, "the pinned path to oxa %s still carries: the tunnel stays on it",
                  m_oxa.c_str());
        m_path_carries = true;
        // Asked again at the next check: a path that dies later is told too.
        m_zrp.endPathProbe();
        m_path_asked_ms = 0;
        return false;
    }
    // Silence shorter than kPathSilenceMs just waits for the next check. The true result at the
    // end means the channel was dropped.
    if (asked < kPathSilenceMs) return false;
    m_zrp.endPathProbe();
    m_path_asked_ms = 0;
    m_path_carries = false;
    // Its close reconnects as a lost channel does: RECONNECT_STARTED, the
    // window, and the server route pinned to the system's way (the same
    // interface reconnects; another ends the session).
    if (!m_zrp.dropChannel()) return false;
    QSLOG(SESSION_EVENT, kQSLogInfo,
          "the pinned path to oxa %s did not answer for %ld ms: reconnecting over the system's way", m_oxa.c_str(),
          asked);
    m_device.suspend();
    return true;
}

uint32_t IpsecSession::getMtuToOxa() { return m_zrp.getMtu(); }

bool IpsecSession::sendToZrp(const IpsecPacket& msg) { return m_zrp.send(msg); }

bool IpsecSession::disableIPV6onTun() { return SysDisableIPV6onTun(m_device.getTunIfname().c_str()); }
bool IpsecSession::setupIPV6Firewall() {
    // The rules name the address and port the channel really runs to: the
    // resolved first hop carries no port (a proxy's is not 443).
    sockaddr_storage hop;
    // When the channel reports no peer address, the address from startConnect is used instead.
    if (!m_zrp.getPeerAddr(hop)) hop = m_remote_addr;
    return SysSetupIPV6Firewall(reinterpret_cast<const sockaddr*>(&hop));
}
bool IpsecSession::removeIPV6Firewall() { return SysRemoveIPV6Firewall(); }

bool IpsecSession::sendStatus(uint32_t cmd, uint32_t status) {
    TLVMessage msg;
    msg.addGroup(ZR_ATTR_GROUP_CONTROL_REQ_STATUS);
    msg.addInt32(ZR_ATTR_CONTROL_REQ_STATUS, status);
    return sendMessage(cmd, msg.getPacket());
}

bool IpsecSession::handleMessage(uint32_t cmd, const IpsecPacket& p) {
    QSLOG(SESSION_EVENT, kQSLogPara, "received %d msg from UI", int(cmd));
    switch (cmd) {
    case ZR_MSG_OPCODE_CONTROL_CLOSE_REQ: onClose(); break;
    case ZR_MSG_OPCODE_CONTROL_CONNECT_REQ:
        // connect returns false only for a request it rejects or a start that fails; the session
        // then ends with ZR_CONNECT_FAILED.
        if (!connect(p)) disconnect(ZR_CONNECT_FAILED);  // may delete this
        break;
    case ZR_MSG_OPCODE_CONTROL_DISCONNECT_REQ: disconnect(ZR_GRACEFUL_DISCONNECT); break;
    case ZR_MSG_OPCODE_CONTROL_GET_INFO_REQ: onGetInfo(); break;
    case ZR_MSG_OPCODE_CONTROL_GET_CFG_REQ: onGetCfg(); break;
    case ZR_MSG_OPCODE_CONTROL_GET_STORED_VALUE_REQ: onGetStoredValue(p); break;
    case ZR_MSG_OPCODE_CONTROL_SET_STORED_VALUE_REQ: onSetStoredValue(p); break;
    case ZR_MSG_OPCODE_CONTROL_SET_LOG_LEVEL_REQ: onSetLogLevel(p); break;
    default: QSLOG(SESSION_EVENT, kQSLogError, "received invalid msg %d", int(cmd)); break;
    }
    // Always true, whether the request was handled or not.
    return true;
}

void IpsecSession::handleClose() { disconnect(ZR_GRACEFUL_DISCONNECT); }

bool IpsecSession::connect(const IpsecPacket& pkt) {
    if (m_disconnecting || m_zrp.hasHandle() || m_connect_waiting || m_connect_timer.isArmed()) {
        // One CONNECT per session; a second one changes nothing.
        QSLOG(SESSION_EVENT, kQSLogError, "CONNECT on a session that is already connecting");
        // True, so handleMessage does not end a session that is already under way.
        return true;
    }
    TLVMessage msg;
    if (!msg.setPacket(pkt)) {
        QSLOG(SESSION_EVENT, kQSLogError, "invalid ipsec packet");
        return false;
    }
    const TLVGroup* g = msg.getGroup(ZR_ATTR_GROUP_CONTROL_CONNECT);
    if (!g) {
        QSLOG(SESSION_EVENT, kQSLogError, "getGroup failed, invalid connect message!");
        return false;
    }
    const TLVAttr* hostAttr = msg.firstValue(g, ZR_ATTR_CONNECT_REQ_OXA_NAME);
    const char* host = hostAttr ? TLVMessage::getString(hostAttr) : nullptr;
    if (!host) {
        QSLOG(SESSION_EVENT, kQSLogError, "get firstValue failed, no OXA name");
        return false;
    }
    if (!isValidHostName(host)) {
        QSLOG(SESSION_EVENT, kQSLogError, "invalid OXA name");
        return false;
    }
    m_oxa = host;
    QSLOG(SESSION_EVENT, kQSLogInfo, "oxa_host = %s", m_oxa.c_str());
    // The cookie is looked for after the host attribute, so it must come after it in the group.
    const TLVAttr* cookieAttr = msg.nextValue(g, hostAttr, ZR_ATTR_CONNECT_REQ_COOKIE);
    const char* cookie = cookieAttr ? TLVMessage::getString(cookieAttr) : nullptr;
    if (!cookie) {
        QSLOG(SESSION_EVENT, kQSLogError, "get nextValue failed, no cookie");
        return false;
    }
    m_cookie = cookie;

    m_proxy_manager.clear();
    // The proxy configuration is read only when the IS_STATIC attribute is present, and it is
    // applied only when it carries text.
    if (msg.firstValue(g, ZR_ATTR_CONNECT_PROXY_IS_STATIC)) {
        uint8_t isStatic = TLVMessage::getInt8(msg.firstValue(g, ZR_ATTR_CONNECT_PROXY_IS_STATIC));
        const TLVAttr* cfg = msg.firstValue(g, ZR_ATTR_CONNECT_PROXY_CONFIG);
        const TLVAttr* exc = msg.firstValue(g, ZR_ATTR_CONNECT_PROXY_EXCEPTIONS);
        const char* cfgText = cfg ? TLVMessage::getString(cfg) : nullptr;
        if (cfgText)
            m_proxy_manager.setExternalConfig(cfgText, isStatic != 0, exc ? TLVMessage::getString(exc) : nullptr);
    }
    if (const TLVAttr* a = msg.firstValue(g, ZR_ATTR_CONNECT_OXA_PROXY)) {
        if (const char* t = TLVMessage::getString(a)) m_proxy_manager.setOxaProxy(t);
    }
    m_proxy_manager.determineOxaProxy(m_oxa.c_str());
    const char* proxy = m_proxy_manager.getOxaProxy();
    if (proxy && *proxy)
        QSLOG(SESSION_EVENT, kQSLogInfo, "Using proxy %s to connect to the OXA", proxy);
    else
        QSLOG(SESSION_EVENT, kQSLogInfo, "Will not use a proxy to connect to the OXA");

    // A missing attribute, or one without a string, leaves the field empty.
    auto text = [&](uint16_t type, QSStr& out) {
        const TLVAttr* a = msg.firstValue(g, type);
        const char* t = a ? TLVMessage::getString(a) : nullptr;
        out = t ? t : "";
    };
    text(ZR_ATTR_CONNECT_PROXY_AUTH_USER, m_proxy_user);
    text(ZR_ATTR_CONNECT_PROXY_AUTH_PASSWD, m_proxy_passwd);
    text(ZR_ATTR_CONNECT_PROXY_AUTH_DOMAIN, m_proxy_domain);
    text(ZR_ATTR_CONNECT_OXA_CERT_HASH, m_cert_hash);
    // Any proxy forces SSL-only mode; so do FIPS mode below and a non-IPv4 first hop in
    // startConnect.
    if (proxy && *proxy) setSslOnlyMode(true);

    const TLVAttr* fips = msg.firstValue(g, ZR_ATTR_FIPS_MODE);
    // FIPS mode needs a one-byte attribute whose value is exactly 1; anything else counts as
    // non-FIPS.
    if (fips && TLVMessage::getLength(fips) == 1 && TLVMessage::getInt8(fips) == 1) {
        QSLOG(SESSION_EVENT, kQSLogInfo, "Zirvane operates in FIPS compliant mode");
        QSLOG(SESSION_EVENT, kQSLogInfo, "Trying to Fall back to ssl mode for FIPS operation");
        setSslOnlyMode(true);
        m_fips = true;
    } else {
        QSLOG(SESSION_EVENT, kQSLogInfo, "Zirvane operates in non-FIPS compliant mode");
        m_fips = false;
    }
    // Armed before any wait, so the time spent waiting for earlier sessions counts toward the
    // connect timeout.
    m_connect_timer.setTimer(s_connectTimeout);
    if (earlierSessionsRestoring()) {
        // Their routes must be back before this session reads the table.
        QSLOG(SESSION_EVENT, kQSLogInfo, "waiting for earlier sessions to restore the host");
        m_connect_waiting = true;
        return true;
    }
    return startConnect();
}

bool IpsecSession::earlierSessionsRestoring() const {
    for (QSListItem* it = g_sessions.getHead(); it; it = g_sessions.getNext(it)) {
        IpsecSession* s = static_cast<IpsecSession*>(g_sessions.getValue(it));
        // Only sessions created before this one count.
        if (s == this) return false;  // the list is in creation order
        if (s->m_disconnecting) return true;
    }
    return false;
}

void IpsecSession::journalRoutes() {
    if (m_rmon.getThis()) routesChanging(this, *m_rmon.getThis());
}

// Called from the route monitor's change hook and from journalRoutes.
void IpsecSession::routesChanging(void* ctx, const RouteMonitorBase& rm) {
    IpsecSession* self = static_cast<IpsecSession*>(ctx);
    // Whatever the first hop's family: these routes are undone before DISCONNECT_REPLY.
    self->m_routes_touched = true;
    // m_routes_touched is set even when no journal directory is configured, so onDisconnected
    // still restores the routes.
    if (s_routeJournalDir.length() == 0) return;
    char path[64];
    // For example, handle 26 gives "/routes-0000001a"; the same name is removed in onDisconnected.
    snprintf(path, sizeof(path), "/routes-%08" PRIx32, self->m_handle);
    RouteJournalWrite((std::string(s_routeJournalDir.c_str()) + path).c_str(), rm);
}

bool IpsecSession::handleNotification(QsIoNotification*) {
    // Wake-ups for a session that is not waiting, or that still has an earlier session restoring,
    // are ignored.
    if (!m_connect_waiting || m_disconnecting || earlierSessionsRestoring()) return true;
    m_connect_waiting = false;
    if (!startConnect()) disconnect(ZR_CONNECT_FAILED);  // may delete this
    return true;
}

bool IpsecSession::startConnect() {
    // The proxy manager's address wins. Only when it yields no usable address is the gateway name
    // resolved.
    if (!m_proxy_manager.getOxaProxyAddr(reinterpret_cast<sockaddr*>(&m_remote_addr), 128)) {
        QSLOG(SESSION_EVENT, kQSLogError, "getOxaProxyAddr failed");
        return false;
    }
    if (!hasAddress(m_remote_addr)) {
        QSLOG(SESSION_EVENT, kQSLogError, "proxy not found");
        addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        addrinfo* res = nullptr;
        int rc = getaddrinfo(m_oxa.c_str(), nullptr, &hints, &res);
        if (rc != 0 || !res) {
            QSLOG(SESSION_EVENT, kQSLogError, "getaddrinfo failed to resolve OXA host %s, err %d %s", m_oxa.c_str(),
                  rc, gai_strerror(rc));
            if (res) freeaddrinfo(res);
            return false;
        }
        for (addrinfo* r = res; r; r = r->ai_next) {
            char num[NI_MAXHOST];
            bool ok = getnameinfo(r->ai_addr, r->ai_addrlen, num, sizeof(num), nullptr, 0, NI_NUMERICHOST) == 0;
            QSLOG(SESSION_EVENT, kQSLogInfo, "OXA host %s resolved to %s", m_oxa.c_str(), ok ? num : "NULL");
        }
        // Only the first result is used, copied into both addresses and cut to the size of
        // sockaddr_storage; m_oxa_addr is set only on this path.
        size_t n = res->ai_addrlen < sizeof(m_remote_addr) ? res->ai_addrlen : sizeof(m_remote_addr);
        memcpy(&m_remote_addr, res->ai_addr, n);
        memcpy(&m_oxa_addr, res->ai_addr, n);
        freeaddrinfo(res);
        // For an IPv4 gateway, the ESP peer is the same address on kDefaultEspPort.
        if (m_remote_addr.ss_family == AF_INET) {
            sockaddr_in esp = reinterpret_cast<const sockaddr_in&>(m_remote_addr);
            esp.sin_port = htons(kDefaultEspPort);
            setRemoteAddr(esp);
        }
    }
    if (m_remote_addr.ss_family != AF_INET && !isSslOnlyMode()) {
        // ESP runs over IPv4 only: without an IPv4 peer the engine would
        // aim its datagrams at an unspecified address, i.e. this machine.
        QSLOG(SESSION_EVENT, kQSLogInfo,
              "First hop to the OXA is not IPv4: ESP is not used, the tunnel stays in SSL mode");
        setSslOnlyMode(true);
    }
    uint32_t a = ipv4Of(m_remote_addr);
    m_rmon.init(a, m_remote_addr.ss_family == AF_INET);
    // 16 and 28 are the sizes of sockaddr_in and sockaddr_in6; any other family passes length 0.
    int len = m_remote_addr.ss_family == AF_INET ? 16 : (m_remote_addr.ss_family == AF_INET6 ? 28 : 0);
    m_device.setRemoteAddr(reinterpret_cast<const sockaddr*>(&m_remote_addr), len);
    if (m_remote_addr.ss_family == AF_INET) {
        // Set before the route is added, so a route left half added is still restored in
        // onDisconnected.
        m_routes_touched = true;
        if (!m_rmon.addServerRoute(a, m_best_if_2_oxa)) {
            QSLOG(SESSION_EVENT, kQSLogError, "add OXA route failed");
            return false;
        }
        journalRoutes();
    }
    QSLOG(SESSION_EVENT, kQSLogInfo, "connecting to oxa %s best route ifid %x", m_oxa.c_str(),
          unsigned(m_best_if_2_oxa));
    const char* proxy = m_proxy_manager.getOxaProxy();
    if (!m_zrp.init(m_oxa.c_str(), m_cookie.c_str(), (proxy && *proxy) ? proxy : nullptr, m_proxy_user.c_str(),
                    m_proxy_passwd.c_str(), m_proxy_domain.c_str(), m_cert_hash.c_str(), m_fips,
                    reinterpret_cast<const sockaddr*>(&m_oxa_addr)))
        return false;
    // The timer set in connect keeps running, so the wait and the start share one timeout.
    if (!m_connect_timer.isArmed()) m_connect_timer.setTimer(s_connectTimeout);
    return true;
}

bool IpsecSession::onConnected() {
    m_connect_timer.cancel();
    QSLOG(SESSION_EVENT, kQSLogInfo, "Connected to oxa %s", m_oxa.c_str());
    if (m_disconnecting) return false;
    // The device is opened only on the first connection; after a reconnect the one already open is
    // kept.
    if (!m_tun_setup_done && !m_device.open()) {
        QSLOG(SESSION_EVENT, kQSLogInfo, "onConnected calling disconnect for oxa %s", m_oxa.c_str());
        disconnect(ZR_CONNECT_FAILED);
        return false;
    }
    disableIPV6onTun();
    if (m_reconnect_attempts > 0)
        QSLOG(SESSION_EVENT, kQSLogInfo, "Reconnect success after %d attempts", m_reconnect_attempts);
    // The reconnect window stays: a gateway that opens the channel and drops
    // it again must not keep the session reconnecting; it ends only once a
    // configuration is accepted.
    m_retry_timer.cancel();
    // The configuration must now arrive before this timer expires; reconnect and disconnect cancel
    // it.
    m_kmp_timer.setTimer(s_kmpTimeout);
    return true;
}

bool IpsecSession::onTunSetup(bool status) {
    // A failed tunnel setup ends the session with ZR_CONFIG_FAILED. A configuration that lacks
    // route settings returns false without ending it.
    if (!status) return disconnect(ZR_CONFIG_FAILED);
    uint8_t monitor = 0;
    if (!m_cfg_msg.getGroup(ZR_ATTR_GROUP_ROUTE_CONFIG)) {
        QSLOG(SESSION_EVENT, kQSLogError, "getGroup failed");
        return false;
    }
    if (!m_cfg_msg.getInt8(ZR_ATTR_GROUP_ROUTE_CONFIG, ZR_CFG_ATTR_MONITOR_ROUTES, monitor)) {
        QSLOG(SESSION_EVENT, kQSLogError, "getAttr failed");
        return false;
    }
    m_rmon.start(monitor != 0);
    journalRoutes();
    // The first success marks the tunnel as done, and later ones resume the device suspended by
    // reconnect.
    if (!m_tun_setup_done) {
        QSLOG(SESSION_EVENT, kQSLogInfo, "Tunnel setup done");
        m_tun_setup_done = true;
    } else {
        m_device.resume();
    }
    // Accepting a configuration is what closes the reconnect window and resets the attempt count.
    m_reconnect_attempts = 0;
    m_reconnect_timer.cancel();
    m_disconnected_time = 0;
    // The tunnel is set up whether or not a user interface is there to hear
    // it (after CLOSE, or detached during a reconnect).
    if (!sendStatus(ZR_MSG_OPCODE_CONTROL_CONNECT_REPLY, ZR_SUCCESS))
        QSLOG(SESSION_EVENT, kQSLogError, "sendMessage failed");
    return true;
}

bool IpsecSession::reconnect() {
    if (m_disconnecting) return false;
    // A channel lost before the first configuration ends the session instead of reconnecting.
    if (!m_tun_setup_done) {
        QSLOG(SESSION_EVENT, kQSLogInfo, "initial connection to OXA is lost.");
        disconnect(ZR_SERVER_DISCONNECT);
        return false;
    }
    // The configuration of a lost channel will not come.
    m_kmp_timer.cancel();
    if (m_reconnect_attempts > 0) {
        // Later attempts wait for the retry timer: a gateway that refuses or
        // drops every channel at once cannot make this loop. The window of
        // the first loss still runs.
        if (!m_retry_timer.isArmed()) m_retry_timer.setTimer(s_retryTimeout);
        return true;
    }
    // Only the first loss reaches this point: it suspends the device, holds the routes, records
    // the time and opens the reconnect window.
    clientHandleDisconnect();
    QSLOG(SESSION_EVENT, kQSLogInfo, "Registering new timer for reconnection");
    m_device.suspend();
    // The tunnel's routes stand until the end: what would take their traffic
    // meanwhile (a new network's default) is taken back as it comes.
    m_rmon.hold();
    m_path_asked_ms = 0;  // the next channel's path is asked afresh
    m_path_carries = false;
    m_disconnected_time = time(nullptr);
    m_reconnect_timer.setTimer(s_reconnectTimeout);
    if (!sendStatus(ZR_MSG_OPCODE_CONTROL_RECONNECT_STARTED, ZR_SUCCESS))
        QSLOG(SESSION_EVENT, kQSLogWarn, "Failed to send reconnect started message");
    return attemptReconnect();
}

bool IpsecSession::attemptReconnect() {
    m_reconnect_attempts++;
    QSLOG(SESSION_EVENT, kQSLogInfo, "reconnecting attempts = %d", m_reconnect_attempts);
    // Records the time for attempts that begin without going through reconnect.
    if (m_disconnected_time == 0) m_disconnected_time = time(nullptr);
    uint32_t ifId = 0;
    // What the system changed meanwhile takes none of the tunnel's traffic.
    if (m_rmon.getThis()) m_rmon.getThis()->takeBackTunnelTraffic();
    if (m_remote_addr.ss_family == AF_INET) {
        // A route that cannot be added is retried after s_retryTimeout, but the reconnect window
        // keeps running.
        if (!m_rmon.addServerRoute(ipv4Of(m_remote_addr), ifId)) {
            m_retry_timer.setTimer(s_retryTimeout);
            return false;
        }
        // A gateway now reached through another interface ends the session, so the user interface
        // can connect again.
        if (ifId != m_best_if_2_oxa) {
            QSLOG(SESSION_EVENT, kQSLogInfo,
                  "Interface has been changed m_best_if_2_oxa = %x, if_id = %x. So reconnect from UI",
                  unsigned(m_best_if_2_oxa), unsigned(ifId));
            m_reconnect_timer.cancel();
            disconnect(ZR_CONNECT_FAILED);
            return false;
        }
    }
    // A channel that cannot even start its connect ends the session.
    if (!m_zrp.connect()) {
        disconnect(ZR_CONNECT_FAILED);
        return false;
    }
    return true;
}

bool IpsecSession::handleTimer(QsIoTimer* t) {
    // The connect, configuration and reconnect timers each end the session; the retry timer only
    // makes another attempt, and only while no channel exists.
    if (t == &m_connect_timer) {
        QSLOG(SESSION_EVENT, kQSLogError, "Timed out connecting to oxa %s", m_oxa.c_str());
        disconnect(ZR_CONNECT_FAILED);
    } else if (t == &m_kmp_timer) {
        QSLOG(SESSION_EVENT, kQSLogError, "Timed out waiting for config message");
        disconnect(ZR_CONNECT_FAILED);
    } else if (t == &m_reconnect_timer) {
        QSLOG(SESSION_EVENT, kQSLogInfo, "reconnect period to oxa %s expired", m_oxa.c_str());
        disconnect(ZR_CONNECT_FAILED);
    } else if (t == &m_retry_timer) {
        if (!m_disconnecting && !m_zrp.hasChannel()) attemptReconnect();
    }
    return true;
}

bool IpsecSession::disconnect(ZrDisconnectReason reason) {
    // The first reason holds; the undo and the teardown run once.
    if (m_disconnecting) return true;
    m_disconnecting = true;
    m_connect_waiting = false;
    QSLOG(SESSION_EVENT, kQSLogInfo, "disconnecting from oxa %s with reason %d", m_oxa.c_str(), int(reason));
    m_disconnect_reason = reason;
    // Every timer is cancelled first, so none can fire during the teardown.
    m_reconnect_timer.cancel();
    m_retry_timer.cancel();
    m_kmp_timer.cancel();
    m_connect_timer.cancel();
    m_device.close();
    m_rmon.stop();
    // DNS is restored only when this session changed it; WINS and proxy settings are always
    // restored.
    if (m_dns_changed) {
        restoreDNSSettings(this);
        m_dns_changed = false;
    }
    restoreWINSSettings();
    m_proxy_manager.restoreProxySettings();
    if (m_split_tunnel_disable) {
        QSLOG(SESSION_EVENT, kQSLogInfo, " Session Terminated. Removing ip6tables entries ");
        removeIPV6Firewall();
    }
    clientHandleDisconnect();
    // When the channel reports nothing to tear down, the session ends here, so a caller must not
    // touch it after disconnect returns.
    if (!m_zrp.disconnect()) {
        QSLOG(SESSION_EVENT, kQSLogPara, "already disconnected!");
        onDisconnected();  // deletes this
    }
    return true;
}

bool IpsecSession::disconnectZRP() {
    // Unlike disconnect, this stops only the channel and suspends the device: the session, its
    // routes and its reconnect window stay.
    m_retry_timer.cancel();
    m_connect_timer.cancel();
    m_device.suspend();
    if (!m_zrp.disconnectNoTearDown()) QSLOG(SESSION_EVENT, kQSLogPara, "ZRP is already disconnected");
    return true;
}

bool IpsecSession::onDisconnected() {
    // The routes are restored before DISCONNECT_REPLY is built, so the user interface never hears
    // of the end while the tunnel's routes still stand.
    if (m_routes_touched) {
        m_rmon.restoreRoutes();
        m_routes_touched = false;
    }
    if (s_routeJournalDir.length() > 0) {
        char path[64];
        snprintf(path, sizeof(path), "/routes-%08" PRIx32, m_handle);
        RouteJournalRemove((std::string(s_routeJournalDir.c_str()) + path).c_str());
    }
    QSLOG(SESSION_EVENT, kQSLogInfo, "disconnected from oxa %s with reason %d", m_oxa.c_str(),
          int(m_disconnect_reason));
    TLVMessage msg;
    msg.addGroup(ZR_ATTR_GROUP_CONTROL_REQ_STATUS);
    msg.addInt32(ZR_ATTR_CONTROL_REQ_STATUS, ZR_SUCCESS);
    msg.addGroup(ZR_ATTR_GROUP_DISCONNECT);
    msg.addInt32(ZR_ATTR_DISCONNECT_REASON, uint32_t(m_disconnect_reason));
    if (!sendMessage(ZR_MSG_OPCODE_CONTROL_DISCONNECT_REPLY, msg.getPacket()))
        QSLOG(SESSION_EVENT, kQSLogError, "sendMessage failed");
    // The reply is sent first; the destructor then ends the exchange and, if no other exchange
    // remains, the connection.
    delete this;
    return true;
}

bool IpsecSession::onClose() {
    // When CLOSE_REPLY cannot be sent, the session stays bound to its connection.
    if (!sendStatus(ZR_MSG_OPCODE_CONTROL_CLOSE_REPLY, ZR_SUCCESS)) {
        QSLOG(SESSION_EVENT, kQSLogError, "sendMessage failed");
        return false;
    }
    QsIpcConnection* conn = getConnection();
    // Only the exchange ends; the tunnel keeps running without a user interface.
    terminate();
    if (conn) {
        IpcConnection* ic = dynamic_cast<IpcConnection*>(conn);
        if (!ic || ic->boundExchanges() == 0) conn->disconnect();
    }
    return true;
}

namespace {
const char* cipherText(int id) {
    // Maps the SA parameter ids to the names shown in GET_INFO; an unknown id gives "None".
    switch (id) {
    case 0: return "NULL";
    case 1: return "BF";
    case 2: return "AES128";
    case 3: return "DES";
    case 4: return "DES3";
    case 5: return "AES256";
    default: return "None";
    }
}
const char* hmacText(int id) {
    switch (id) {
    case 0: return "NULL";
    case 1: return "MD5";
    case 2: return "SHA1";
    case 3: return "SHA256";
    default: return "None";
    }
}
const char* comprText(int id) {
    switch (id) {
    case 1: return "LZO";
    case 2: return "Deflate";
    default: return "None";
    }
}
}  // namespace

bool IpsecSession::onGetInfo() {
    TLVMessage msg;
    msg.addGroup(ZR_ATTR_GROUP_CONTROL_REQ_STATUS);
    msg.addInt32(ZR_ATTR_CONTROL_REQ_STATUS, ZR_SUCCESS);
    msg.addGroup(ZR_ATTR_GROUP_CONTROL_INFO);
    msg.addInt32(ZR_ATTR_CONTROL_INFO_PKTS_IN, m_device.recvPkts());
    msg.addInt32(ZR_ATTR_CONTROL_INFO_PKTS_OUT, m_device.sentPkts());
    msg.addInt32(ZR_ATTR_CONTROL_INFO_OCTETS_IN, m_device.recvBytes());
    msg.addInt32(ZR_ATTR_CONTROL_INFO_OCTETS_OUT, m_device.sentBytes());
    msg.addInt32(ZR_ATTR_CONTROL_INFO_REKEY_COUNT, rekeyCount());
    // The counters without a source here are always reported as 0.
    msg.addInt32(ZR_ATTR_CONTROL_INFO_PKT_IN_UNKNOWN_SPI, 0);
    msg.addInt32(ZR_ATTR_CONTROL_INFO_PKT_IN_AUTH_FAILURE, 0);
    msg.addInt32(ZR_ATTR_CONTROL_INFO_PKT_IN_BAD_PKT, m_device.badPkts());
    msg.addInt32(ZR_ATTR_CONTROL_INFO_KEEPALIVE_SENT, 0);
    msg.addInt32(ZR_ATTR_CONTROL_INFO_KEEPALIVE_REPLIES_RCVD, 0);
    // Outside ESP mode the transport, cipher and compression are fixed strings.
    if (!isInEspMode()) {
        msg.addString(ZR_ATTR_CONTROL_INFO_ENCR_TYPE, "SSL");
        msg.addString(ZR_ATTR_CONTROL_INFO_COMPR_TYPE, "Deflate");
        msg.addString(ZR_ATTR_CONTROL_INFO_TRANSPORT_MODE, "SSL");
    } else {
        const IpsecSaParams& p = getIpsecSaParams();
        msg.addString(ZR_ATTR_CONTROL_INFO_TRANSPORT_MODE, "ESP");
        char enc[32];
        snprintf(enc, sizeof(enc), "%s/%s", cipherText(p.encrType), hmacText(p.authType));
        msg.addString(ZR_ATTR_CONTROL_INFO_ENCR_TYPE, enc);
        msg.addString(ZR_ATTR_CONTROL_INFO_COMPR_TYPE, comprText(p.comprType));
    }
    // 1 means the tunnel is up, since m_disconnected_time is 0 except while a lost channel is
    // being reconnected.
    msg.addInt32(ZR_ATTR_CONTROL_INFO_TUNNEL_STATUS, m_disconnected_time == 0 ? 1 : 0);
    if (!sendMessage(ZR_MSG_OPCODE_CONTROL_GET_INFO_REPLY, msg.getPacket())) {
        QSLOG(SESSION_EVENT, kQSLogError, "sendMessage failed");
        return false;
    }
    return true;
}

bool IpsecSession::onGetCfg() {
    // The reply is a copy of the stored configuration with a status added, so m_cfg_msg itself is
    // unchanged.
    TLVMessage msg(m_cfg_msg);
    msg.addGroup(ZR_ATTR_GROUP_CONTROL_REQ_STATUS);
    // Failure only means that no IP configuration group has been stored yet.
    msg.addInt32(ZR_ATTR_CONTROL_REQ_STATUS, msg.getGroup(ZR_ATTR_GROUP_IP_CONFIG) ? ZR_SUCCESS : ZR_FAILURE);
    if (!sendMessage(ZR_MSG_OPCODE_CONTROL_GET_CFG_REPLY, msg.getPacket())) {
        QSLOG(SESSION_EVENT, kQSLogError, "sendMessage failed");
        return false;
    }
    return true;
}

bool IpsecSession::onSetLogLevel(const IpsecPacket& pkt) {
    TLVMessage msg;
    if (!msg.setPacket(pkt)) {
        QSLOG(SESSION_EVENT, kQSLogError, "invalid ipsec packet");
        return false;
    }
    const TLVGroup* g = msg.getGroup(ZR_ATTR_GROUP_LOG_LEVEL);
    if (!g) {
        QSLOG(SESSION_EVENT, kQSLogError, "invalid set value message");
        return false;
    }
    // The level is attribute 0 of the log-level group and applies to the default log.
    const TLVAttr* a = attrZero(msg, g);
    if (!a) {
        QSLOG(SESSION_EVENT, kQSLogError, "can not set value without section");
        return false;
    }
    int level = int(TLVMessage::getInt32(a));
    QSLOG(SESSION_EVENT, kQSLogInfo, "setting log level to %d", level);
    QSLogSetLevel(QSLogGetDefault(), level);
    QSLOG(SESSION_EVENT, kQSLogInfo, "log level set to %d", level);
    if (!sendStatus(ZR_MSG_OPCODE_CONTROL_SET_LOG_LEVEL_REPLY, ZR_SUCCESS)) {
        QSLOG(SESSION_EVENT, kQSLogError, "sendMessage failed");
        return false;
    }
    return true;
}

bool IpsecSession::onGetStoredValue(const IpsecPacket& pkt) {
    TLVMessage msg;
    if (!msg.setPacket(pkt)) {
        QSLOG(SESSION_EVENT, kQSLogError, "invalid ipsec packet");
        return false;
    }
    const TLVGroup* g = msg.getGroup(ZR_ATTR_GROUP_STORED_VALUE);
    if (!g) {
        QSLOG(SESSION_EVENT, kQSLogError, "invalid get value message");
        return false;
    }
    const TLVAttr* sa = attrZero(msg, g);
    const char* section = sa ? TLVMessage::getString(sa) : nullptr;
    if (!section) {
        QSLOG(SESSION_EVENT, kQSLogError, "can not get value without section");
        return false;
    }
    // Here the name and type may come anywhere in the group, whereas onSetStoredValue needs them
    // in order.
    const TLVAttr* na = msg.firstValue(g, ZR_ATTR_STORED_VALUE_NAME);
    const char* name = na ? TLVMessage::getString(na) : nullptr;
    if (!name) {
        QSLOG(SESSION_EVENT, kQSLogError, "can not get value without name");
        return false;
    }
    const TLVAttr* ta = msg.firstValue(g, ZR_ATTR_STORED_VALUE_TYPE);
    if (!ta) {
        QSLOG(SESSION_EVENT, kQSLogError, "can not get value without data");
        return false;
    }
    uint32_t type = TLVMessage::getInt32(ta);
    TLVMessage reply;
    reply.addGroup(ZR_ATTR_GROUP_CONTROL_REQ_STATUS);
    reply.addInt32(ZR_ATTR_CONTROL_REQ_STATUS, ZR_SUCCESS);
    reply.addGroup(ZR_ATTR_GROUP_STORED_VALUE);
    reply.addString(ZR_ATTR_STORED_SECTION, section);
    reply.addString(ZR_ATTR_STORED_VALUE_NAME, name);
    reply.addInt32(ZR_ATTR_STORED_VALUE_TYPE, type);
    char buf[1024] = "";
    uint32_t num = 0;
    // Any type other than ZR_STORE_TYPE_STRING is read and returned as an integer.
    if (type == ZR_STORE_TYPE_STRING) {
        int size = int(sizeof(buf));
        m_config.getValue(section, name, buf, &size);
        // Terminates the text at the end of the buffer whatever getValue left there, so the reply
        // never reads past 1024 bytes.
        buf[sizeof(buf) - 1] = 0;
        reply.addString(ZR_ATTR_STORED_VALUE_DATA, buf);
    } else {
        m_config.getValue(section, name, &num);
        reply.addInt32(ZR_ATTR_STORED_VALUE_DATA, num);
    }
    if (!sendMessage(ZR_MSG_OPCODE_CONTROL_GET_STORED_VALUE_REPLY, reply.getPacket())) {
        QSLOG(SESSION_EVENT, kQSLogError, "sendMessage failed");
        return false;
    }
    if (type == ZR_STORE_TYPE_STRING)
        QSLOG(SESSION_EVENT, kQSLogInfo, "retrieved parameter section:%s, name:%s, type:%d, data:%s", section, name,
              int(type), buf);
    else
        QSLOG(SESSION_EVENT, kQSLogInfo, "retrieved parameter section:%s, name:%s, type:%d, data:%08x", section, name,
              int(type), unsigned(num));
    return true;
}

bool IpsecSession::onSetStoredValue(const IpsecPacket& pkt) {
    TLVMessage msg;
    if (!msg.setPacket(pkt)) {
        QSLOG(SESSION_EVENT, kQSLogError, "invalid ipsec packet");
        return false;
    }
    const TLVGroup* g = msg.getGroup(ZR_ATTR_GROUP_STORED_VALUE);
    if (!g) {
        QSLOG(SESSION_EVENT, kQSLogError, "invalid set value message");
        return false;
    }
    const TLVAttr* sa = attrZero(msg, g);
    const char* section = sa ? TLVMessage::getString(sa) : nullptr;
    if (!section) {
        QSLOG(SESSION_EVENT, kQSLogError, "can not set value without section");
        return false;
    }
    // Each attribute is looked for after the one before it, so section, name, type and data must
    // come in that order.
    const TLVAttr* na = msg.nextValue(g, sa, ZR_ATTR_STORED_VALUE_NAME);
    const char* name = na ? TLVMessage::getString(na) : nullptr;
    if (!name) {
        QSLOG(SESSION_EVENT, kQSLogError, "can not set value without name");
        return false;
    }
    const TLVAttr* ta = msg.nextValue(g, na, ZR_ATTR_STORED_VALUE_TYPE);
    if (!ta) {
        QSLOG(SESSION_EVENT, kQSLogError, "can not set value without type");
        return false;
    }
    uint32_t type = TLVMessage::getInt32(ta);
    const TLVAttr* da = msg.nextValue(g, ta, ZR_ATTR_STORED_VALUE_DATA);
    const char* dataText = da && type == ZR_STORE_TYPE_STRING ? TLVMessage::getString(da) : nullptr;
    // Non-string data only has to be present; string data must also carry text.
    if (!da || (type == ZR_STORE_TYPE_STRING && !dataText)) {
        QSLOG(SESSION_EVENT, kQSLogError, "can not set value without data");
        return false;
    }
    uint32_t num = type == ZR_STORE_TYPE_STRING ? 0 : TLVMessage::getInt32(da);
    if (type == ZR_STORE_TYPE_STRING)
        m_config.setValue(section, name, dataText);
    else
        m_config.setValue(section, name, int(num));
    if (!sendStatus(ZR_MSG_OPCODE_CONTROL_SET_STORED_VALUE_REPLY, ZR_SUCCESS)) {
        QSLOG(SESSION_EVENT, kQSLogError, "sendMessage failed");
        return false;
    }
    if (type == ZR_STORE_TYPE_STRING)
        QSLOG(SESSION_EVENT, kQSLogInfo, "stored parameter section:%s, name:%s, type:%d, data:%s", section, name,
              int(type), dataText);
    else
        QSLOG(SESSION_EVENT, kQSLogInfo, "stored parameter section:%s, name:%s, type:%d, data:%08x", section, name,
              int(type), unsigned(num));
    return true;
}

// Returns 1 on success and 0 on failure; *mtu is written only on success.
int GetMtu(const char* ifname, int* mtu) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    // At most IFNAMSIZ-1 characters are copied, and the memset keeps the name terminated.
    strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    int ok = ioctl(s, SIOCGIFMTU, &ifr) == 0;
    if (ok) *mtu = ifr.ifr_mtu;
    close(s);
    return ok;
}

// Returns 1 when the ioctl succeeds and 0 otherwise, including when no socket can be opened.
int SetMtu(const char* ifname, int mtu) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    ifr.ifr_mtu = mtu;
    int ok = ioctl(s, SIOCSIFMTU, &ifr) == 0;
    close(s);
    return ok;
}
