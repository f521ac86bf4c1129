/*
 * Runs one test tunnel session: it opens a channel through the channel library, carries
 * key-management traffic over it, applies the gateway's configuration to the host, and later
 * undoes every change. connect() adds a host route to the gateway and starts establishment. The
 * library's callbacks, pumped by handleIo, then move m_state through kEstablishing, kOpening and
 * kAwaitingConfig. Incoming bytes go to receiveFromZrp, and handleConfig applies DNS, the address,
 * routes and IPv6 rules before reaching kUp. disconnect() reverses the host changes and forces the
 * connection closed; the disconnect and teardown completions end in finishClose, which restores
 * the routes and sets kClosed. fail() keeps the first error and sets kFailed unless a close is
 * under way.
 */
#include "tests/demo/DemoSession.h"

#include <arpa/inet.h>
#include <string.h>
#include <unistd.h>

#include "xplatform/qsipsec/IpsecKmp.h"
#include "xplatform/qsipsec/QsIpc.h"
#include "xplatform/qsxp/QSLog.h"
#include "xplatform/qszrsvc/SysDeps.h"

#define DEMO_EVENT "demo"

// The adapter reaches its session through these two; here the session is the demo's.
uint32_t IpsecSessionGetMtuToOxa(IpsecSession* session) {
    // asSession is this object's own address cast to the handle type, so fromSession gets it back.
    // Returns 0 when there is no connection or the library reports no positive MTU.
    return demo::DemoSession::fromSession(session)->mtuToGateway();
}

bool IpsecSessionSendKmpMsg(IpsecSession* session, int type, TLVBuffer& body) {
    // Same cast back; returns whatever the session's sendKmpMsg returns.
    return demo::DemoSession::fromSession(session)->sendKmpMsg(type, body);
}

namespace demo {

namespace {

// Unconsumed channel bytes allowed before the stream counts as broken.
const size_t kMaxUnconsumed = 0x40000;
// Size of m_readBuf and the most bytes asked for by each zrpRead.
const int kReadChunk = 8192;
const int kTunnelService = 4;

std::string dotted(uint32_t netOrder) {
    char b[INET_ADDRSTRLEN];
    in_addr a;
    a.s_addr = netOrder;
    return inet_ntop(AF_INET, &a, b, sizeof(b)) ? b : "?";
}

int prefixLen(uint32_t maskNet) {
    uint32_t m = ntohl(maskNet);
    int n = 0;
    while (m & 0x80000000u) {
        n++;
        m <<= 1;
    }
    return n;
}

// Copies the raw bytes, so out stays in network order. Returns false and leaves out unchanged when
// the attribute is missing or is not exactly 4 bytes long.
bool addr4(const TLVMessage& msg, uint16_t group, uint16_t attr, uint32_t& out) {
    const TLVAttr* a = msg.firstValue(group, attr);
    if (!a || TLVMessage::getLength(a) != 4) return false;
    memcpy(&out, TLVMessage::getData(a), 4);
    return true;
}

// Returns a strdup'd heap copy, the form the C-style lists in applyDns take.
char* dupText(const std::string& s) { return strdup(s.c_str()); }

}  // namespace

// The device and the route monitor both get this object's session handle, and the monitor gets
// routeAlarm as its alarm callback.
DemoSession::DemoSession()
    : m_state(kIdle),
      m_oxa(nullptr),
      m_conn(nullptr),
      m_cbHandle(nullptr),
      m_device(asSession()),
      m_rmon(asSession(), &DemoSession::routeAlarm),
      m_readPosted(false),
      m_tunAddr(0),
      m_dnsChanged(false),
      m_ipv6Rules(false),
      m_routesTouched(false),
      m_closing(false),
      m_channelOpened(false) {
    memset(&m_gateway, 0, sizeof(m_gateway));
    // Sized once; the same storage is lent to every zrpRead.
    m_readBuf.resize(kReadChunk);
}

DemoSession::~DemoSession() {
    // The tunnel base lets go of its device in its destructor, which runs
    // after the members (the device among them) are gone: let go now.
    setTunAdapter(nullptr);
    // The driver always closes first; a handle still here means it gave up
    // waiting, and the process is about to end.
    if (m_cbHandle.isRegistered()) m_cbHandle.unregister();
}

std::string DemoSession::tunName() const { return std::string(m_device.getTunIfname().c_str()); }

uint32_t DemoSession::mtuToGateway() {
    int mtu = 0;
    if (m_conn && zrpGetMtu(m_conn, &mtu) == 0 && mtu > 0) return uint32_t(mtu);
    return 0;
}

// Only the first message is kept in m_error; later ones are just logged. While closing, m_state
// stays kClosing so the close can still end in kClosed. Nothing is torn down here.
void DemoSession::fail(const std::string& what) {
    QSLOG(DEMO_EVENT, kQSLogError, "%s", what.c_str());
    if (m_error.empty()) m_error = what;
    if (!m_closing) m_state = kFailed;
}

bool DemoSession::connect(const sockaddr_in& gateway, const std::string& host, const std::string& cookie) {
    m_gateway = gateway;
    m_host = host;
    // The host route to the gateway keeps the channel off the tunnel's own routes.
    m_routesTouched = true;
    // m_routesTouched is already set, so a later finishClose restores the route table even if init
    // or addServerRoute fails.
    if (m_rmon.init(gateway.sin_addr.s_addr) != 0) {
        fail("route table: cannot read the kernel's routes");
        return false;
    }
    m_device.setRemoteAddr(reinterpret_cast<const sockaddr*>(&gateway), int(sizeof(gateway)));
    uint32_t ifId = 0;
    if (!m_rmon.addServerRoute(gateway.sin_addr.s_addr, ifId)) {
        fail("no route to the gateway " + dotted(gateway.sin_addr.s_addr));
        return false;
    }
    // ESP traffic goes to the gateway's address on kDefaultEspPort, while the channel uses the
    // port the caller gave.
    sockaddr_in esp = gateway;
    esp.sin_port = htons(kDefaultEspPort);
    setRemoteAddr(esp);

    m_oxa = zrpInit2(host.c_str(), &DemoSession::zrpCallback, reinterpret_cast<const sockaddr*>(&gateway),
                     sizeof(gateway));
    if (!m_oxa) {
        fail("channel library: zrpInit2 failed");
        return false;
    }
    zrpSetFlags(m_oxa, ZRP_HANDLE_PROXY_AUTH | ZRP_WANT_MTSAFE_CALLBACKS | ZRP_DISABLE_WININET);
    zrpSetSessionCookie(m_oxa, cookie.c_str());
    m_cbHandle.setHandler(this);
    // The dispatcher watches the library's callback descriptor so handleIo runs when it is
    // readable. On failure m_oxa is cleared, so teardown skips it later.
    if (!m_cbHandle.registerFd(zrpGetCBHandle(m_oxa))) {
        zrpCleanup(m_oxa);
        m_oxa = nullptr;
        fail("cannot watch the channel library's callbacks");
        return false;
    }
    m_cbHandle.wantEvents(true, false);
    // Set before zrpEstablish; its completion arrives later through handleIo as
    // ZRP_ESTABLISH_DONE.
    m_state = kEstablishing;
    if (zrpEstablish(m_oxa, this) == -1) {
        // Unregistered before zrpCleanup, so the descriptor is no longer watched once the handle
        // is freed.
        m_cbHandle.unregister();
        zrpCleanup(m_oxa);
        m_oxa = nullptr;
        fail("channel library: zrpEstablish failed");
        return false;
    }
    return true;
}

bool DemoSession::handleIo(QsIoHandle*) {
    if (!m_oxa) return false;
    // Runs the pending callbacks, which reach onCallback on this thread and may free m_oxa through
    // ZRP_TEARDOWN_DONE.
    zrpGetCallbacks(m_oxa);
    // The handle may have been freed by its teardown completion.
    return m_oxa != nullptr;
}

void DemoSession::zrpCallback(int type, ZRPOxa*, ZRPConnection* conn, ZRPCallbackInfo* info, void* context) {
    // Calls with a null context are ignored.
    if (context) static_cast<DemoSession*>(context)->onCallback(type, conn, info);
}

void DemoSession::onCallback(int type, ZRPConnection* conn, ZRPCallbackInfo* info) {
    int error = info ? info->error : 0;
    QSLOG(DEMO_EVENT, kQSLogPara, "channel callback %d, error %d", type, error);
    switch (type) {
    case ZRP_ESTABLISH_DONE: {
        if (error != 0) {
            char* text = zrpGetErrorMessage(error);
            char code[32];
            snprintf(code, sizeof(code), "0x%x", unsigned(error));
            fail(std::string("the gateway could not be reached: ") + (text ? text : code));
            zrpFreeErrorMessage(text);
            return;
        }
        // A close started during establishment skips opening the channel.
        if (m_closing) return;
        char name[256];
        // The tunnel service channel is named after the host; "rr_oxa" is used if gethostname
        // fails. The next line terminates a truncated name.
        if (gethostname(name, sizeof(name)) != 0) strcpy(name, "rr_oxa");
        name[sizeof(name) - 1] = 0;
        m_state = kOpening;
        if (zrpConnect(m_oxa, name, 0, 443, kTunnelService, this, &m_conn) == -1) {
            m_conn = nullptr;
            fail("channel library: zrpConnect failed");
        }
        return;
    }
    case ZRP_CONNECT_DONE:
        if (error != 0) {
            fail("the tunnel channel was refused");
            return;
        }
        if (!m_closing) onChannelUp();
        return;
    case ZRP_READ_DONE:
        // Cleared first, so the postRead at the end of onRead can post the next read.
        m_readPosted = false;
        if (m_closing) return;
        // A count of zero or less counts as the end of the stream.
        if (error != 0 || !info || info->u.n_bytes <= 0) {
            fail("the tunnel channel ended");
            return;
        }
        onRead(info->u.n_bytes);
        return;
    case ZRP_WRITE_DONE:
        // A zero count tells that room has come free after the channel was full.
        if (info && info->u.n_bytes == 0) flushPending();
        return;
    case ZRP_DISCONNECT_DONE:
        // The connection is freed here; clearing m_conn stops later reads and writes. During a
        // close this step leads on to teardown.
        if (conn) zrpCleanupConnection(conn);
        if (conn == m_conn) m_conn = nullptr;
        if (m_closing) {
            teardown();
        } else {
            fail("the gateway closed the tunnel channel");
        }
        return;
    case ZRP_TEARDOWN_DONE:
        // Unregistered before cleanup, as in connect; then the routes are restored and the state
        // becomes kClosed.
        if (m_cbHandle.isRegistered()) m_cbHandle.unregister();
        if (m_oxa) zrpCleanup(m_oxa);
        m_oxa = nullptr;
        finishClose();
        return;
    case ZRP_SESSION_TIMEOUT:
        fail("the gateway ended the session (time-out)");
        return;
    case ZRP_SERVER_ABORT:
        fail("the gateway aborted the session");
        return;
    default:
        return;
    }
}

void DemoSession::onChannelUp() {
    QSLOG(DEMO_EVENT, kQSLogInfo, "tunnel channel is open");
    // Opens the tun device, turns off IPv6 on it and records the channel's local address as the
    // tunnel's local address. It then waits for the configuration, which arrives over the
    // key-management stream.
    if (!m_device.open()) {
        fail("cannot open the tun device");
        return;
    }
    SysDisableIPV6onTun(tunName().c_str());
    sockaddr_in local;
    memset(&local, 0, sizeof(local));
    if (zrpGetLocalAddr(m_conn, &local) == 0) {
        local.sin_family = AF_INET;
        local.sin_port = 0;
        setLocalAddr(local);
        m_localText = dotted(local.sin_addr.s_addr);
    }
    m_state = kAwaitingConfig;
    m_channelOpened = true;
    postRead();
}

void DemoSession::postRead() {
    // At most one read is outstanding, because every read fills the same m_readBuf.
    if (!m_conn || m_readPosted) return;
    m_readPosted = true;
    // Either way (0: copied now, -2: later) the bytes arrive with ZRP_READ_DONE.
    if (zrpRead(m_conn, m_readBuf.data(), kReadChunk) == -1) {
        m_readPosted = false;
        fail("cannot read from the tunnel channel");
    }
}

void DemoSession::onRead(int n) {
    m_rx.append(m_readBuf.data(), size_t(n));
    // receiveFromZrp returns how many bytes it took; the rest waits for more data. For example,
    // with 3000 bytes buffered and 2048 taken, 952 stay in m_rx. A negative result means the
    // framing is broken.
    int used = receiveFromZrp(reinterpret_cast<const unsigned char*>(m_rx.data()), int(m_rx.size()));
    if (used < 0) {
        fail("the key-management stream is broken");
        return;
    }
    m_rx.erase(0, size_t(used));
    // kMaxUnconsumed is 0x40000 (262144) bytes; above that the session fails instead of buffering
    // more.
    if (m_rx.size() > kMaxUnconsumed) {
        fail("too many unconsumed bytes on the tunnel channel");
        return;
    }
    postRead();
}

bool DemoSession::sendToZrp(const IpsecPacket& frame) {
    if (!m_conn) return false;
    const char* p = reinterpret_cast<const char*>(frame.data());
    size_t n = frame.size();
    // Once anything is queued, later frames go behind it to keep their order. The exception is
    // kQsKmpDataMsg frames, which are dropped but still reported as sent.
    if (!m_pending.empty()) {
        // Messages keep their order; packets are dropped while the channel is full.
        QsIpcHeader h;
        if (QsIpcReadHeader(frame.data(), uint32_t(n), h) && h.cmd == uint32_t(kQsKmpDataMsg)) return true;
        m_pending.append(p, n);
        return true;
    }
    size_t off = 0;
    while (off < n) {
        int taken = 0;
        int r = zrpWrite(m_conn, p + off, int(n - off), &taken);
        if (r == -1) {
            // On last error 11 the unwritten tail goes to m_pending; a later zero-count
            // ZRP_WRITE_DONE flushes it.
            if (zrpGetLastError() == 11) {
                m_pending.append(p + off, n - off);
                return true;
            }
            QSLOG(DEMO_EVENT, kQSLogError, "channel write failed, error %d", zrpGetLastError());
            return false;
        }
        // Partial writes continue from the first byte the library did not take.
        off += size_t(taken);
    }
    return true;
}

void DemoSession::flushPending() {
    if (!m_conn || m_pending.empty()) return;
    int taken = 0;
    // One write per notice; only the bytes taken are removed, and the rest wait for the next
    // zero-count ZRP_WRITE_DONE.
    if (zrpWrite(m_conn, m_pending.data(), int(m_pending.size()), &taken) != -1) m_pending.erase(0, size_t(taken));
}

bool DemoSession::handleConfig(const TLVMessage& msg, IpsecTunAdapter** tun) {
    // The device is handed back on every call, including after the session is up.
    if (tun) *tun = m_device.getThis();
    if (m_state == kUp) return true;  // a later configuration on the same channel changes nothing here

    ConfigSummary& s = m_summary;
    // The summary is filled before anything is applied, so the report shows what the gateway
    // offered even if applying fails. fullTunnel is set later, by applyIpConfig.
    s = ConfigSummary();
    uint32_t v = 0;
    if (addr4(msg, ZR_ATTR_GROUP_IP_CONFIG, ZR_CFG_ATTR_IP_ADDR, v)) s.addr = dotted(v);
    if (addr4(msg, ZR_ATTR_GROUP_IP_CONFIG, ZR_CFG_ATTR_IP_MASK, v)) s.mask = dotted(v);
    if (addr4(msg, ZR_ATTR_GROUP_IP_CONFIG, ZR_CFG_ATTR_GW_ADDR, v)) s.gw = dotted(v);
    const TLVGroup* dg = msg.getGroup(ZR_ATTR_GROUP_DNS_CONFIG);
    for (const TLVAttr* a = msg.firstValue(dg, ZR_CFG_ATTR_DNS); a; a = msg.nextValue(dg, a, ZR_CFG_ATTR_DNS)) {
        if (TLVMessage::getLength(a) != 4) continue;
        memcpy(&v, TLVMessage::getData(a), 4);
        s.dns.push_back(dotted(v));
    }
    if (const char* t = msg.getString(ZR_ATTR_GROUP_DNS_CONFIG, ZR_CFG_ATTR_DNS_SUFFIX)) s.suffix = t;
    const TLVGroup* rg = msg.getGroup(ZR_ATTR_GROUP_ROUTE_CONFIG);
    uint8_t mon = 0;
    s.monitorRoutes = msg.getInt8(ZR_ATTR_GROUP_ROUTE_CONFIG, ZR_CFG_ATTR_MONITOR_ROUTES, mon) && mon != 0;
    for (int kind : {int(ZR_CFG_ATTR_ROUTE), int(ZR_CFG_ATTR_EXCLUDE_ROUTE)}) {
        for (const TLVAttr* a = msg.firstValue(rg, uint16_t(kind)); a; a = msg.nextValue(rg, a, uint16_t(kind))) {
            RouteData r;
            if (!IpsecKmpAttrRoute(a, r)) continue;
            std::string text = dotted(r.addr) + "/" + std::to_string(prefixLen(r.mask));
            (kind == ZR_CFG_ATTR_ROUTE ? s.routes : s.excludes).push_back(text);
        }
    }
    msg.getInt32(ZR_ATTR_GROUP_ZR_OPTIONS, ZR_CFG_ATTR_ZR_MTU, s.mtu);
    s.espOffered = msg.getGroup(ZR_ATTR_GROUP_SA_PARAMS) != nullptr;

    // The session's order: DNS and hosts, then address and routes, then the
    // IPv6 rules of a full tunnel. (Proxy settings are held in memory only
    // and WINS has no effect here: neither changes the host.)
    if (!applyDns(msg) || !applyIpConfig(msg)) {
        if (m_error.empty()) fail("the gateway's configuration could not be applied");
        return false;
    }
    if (s.fullTunnel) {
        // Rules left from earlier are removed first. m_ipv6Rules is set before loading, so
        // disconnect removes even a partly loaded set.
        SysRemoveIPV6Firewall();
        m_ipv6Rules = true;
        if (!SysSetupIPV6Firewall()) {
            fail("the IPv6 blocking rules could not be loaded");
            return false;
        }
    }
    // Route monitoring starts only after every route is in place.
    m_rmon.start(s.monitorRoutes);
    m_state = kUp;
    return true;
}

bool DemoSession::applyDns(const TLVMessage& msg) {
    const TLVGroup* g = msg.getGroup(ZR_ATTR_GROUP_DNS_CONFIG);
    // No DNS group means no DNS change, and the call succeeds.
    if (!g) return true;
    DnsConfig cfg;
    int looked = 0;
    // At most 10 DNS attributes are examined, skipped ones included; addresses with all bits set
    // are left out.
    for (const TLVAttr* a = msg.firstValue(g, ZR_CFG_ATTR_DNS); a && looked < 10;
         a = msg.nextValue(g, a, ZR_CFG_ATTR_DNS), looked++) {
        uint32_t v;
        if (TLVMessage::getLength(a) != 4) continue;
        memcpy(&v, TLVMessage::getData(a), 4);
        if (v == 0xFFFFFFFFu) continue;
        cfg.dns_list.insertTail(dupText(dotted(v)));
    }
    if (const char* t = msg.getString(ZR_ATTR_GROUP_DNS_CONFIG, ZR_CFG_ATTR_DNS_SUFFIX)) {
        std::string piece;
        // Splits on commas and spaces and drops empty pieces, so "a.com, b.com" gives "a.com" and
        // "b.com".
        for (const char* c = t;; c++) {
            if (*c == 0 || *c == ',' || *c == ' ') {
                if (!piece.empty()) cfg.dns_suffix_list.insertTail(dupText(piece));
                piece.clear();
                if (*c == 0) break;
            } else {
                piece += *c;
            }
        }
    }
    uint8_t order = 0;
    // An out-of-range search order is ignored, and the DnsConfig default stays.
    if (msg.getInt8(ZR_ATTR_GROUP_DNS_CONFIG, ZR_CFG_ATTR_SEARCH_ORDER, order) && order <= kDeviceOnly)
        cfg.dns_search_order = DnsSearchOrder(order);
    uint32_t client = 0;
    if (!addr4(msg, ZR_ATTR_GROUP_IP_CONFIG, ZR_CFG_ATTR_IP_ADDR, client)) {
        fail("configuration without a client address");
        return false;
    }
    // Set before the change, so disconnect restores DNS and hosts even after a partial failure.
    m_dnsChanged = true;
    const sockaddr* gw = reinterpret_cast<const sockaddr*>(&m_gateway);
    // The gateway address is given for both address parameters.
    if (!changeSystemDNSSettings(asSession(), client, cfg, gw, m_host.c_str(), gw, nullptr)) {
        fail("resolv.conf and the hosts file could not be changed");
        return false;
    }
    return true;
}

bool DemoSession::applyIpConfig(const TLVMessage& msg) {
    uint32_t addr = 0, mask = 0;
    if (!addr4(msg, ZR_ATTR_GROUP_IP_CONFIG, ZR_CFG_ATTR_IP_ADDR, addr) ||
        !addr4(msg, ZR_ATTR_GROUP_IP_CONFIG, ZR_CFG_ATTR_IP_MASK, mask)) {
        fail("configuration without a client address and netmask");
        return false;
    }
    // Both route flags must be present, or the configuration is refused.
    uint8_t monitor = 0, override = 0;
    if (!msg.getInt8(ZR_ATTR_GROUP_ROUTE_CONFIG, ZR_CFG_ATTR_MONITOR_ROUTES, monitor) ||
        !msg.getInt8(ZR_ATTR_GROUP_ROUTE_CONFIG, ZR_CFG_ATTR_OVERRIDE_ROUTES, override)) {
        fail("configuration without a route group");
        return false;
    }
    m_tunAddr = addr;
    m_rmon.setTunnelAddr(addr);
    // Conflicts are checked before the device is configured; a nonzero override flag is passed as
    // true.
    m_rmon.checkRouteConflicts(override != 0);
    if (!m_device.configure(msg)) {
        fail("the tun device could not be configured");
        return false;
    }
    // Looked up only after configure, since that is when the tunnel address is placed on an
    // interface.
    int ifId = m_rmon.getIfIndex(addr);
    if (ifId < 0) {
        fail("no interface holds the tunnel address " + dotted(addr));
        return false;
    }
    m_rmon.setTunnelIfId(uint32_t(ifId));
    // Exclude routes go in before include routes.
    const TLVGroup* rg = msg.getGroup(ZR_ATTR_GROUP_ROUTE_CONFIG);
    for (const TLVAttr* a = msg.firstValue(rg, ZR_CFG_ATTR_EXCLUDE_ROUTE); a;
         a = msg.nextValue(rg, a, ZR_CFG_ATTR_EXCLUDE_ROUTE)) {
        RouteData r;
        if (!IpsecKmpAttrRoute(a, r)) continue;
        if (m_rmon.addExcludeRoute(r.addr, r.mask) < 0) {
            fail("exclude route " + dotted(r.addr) + " refused");
            return false;
        }
    }
    bool first = true;
    for (const TLVAttr* a = msg.firstValue(rg, ZR_CFG_ATTR_ROUTE); a; a = msg.nextValue(rg, a, ZR_CFG_ATTR_ROUTE)) {
        RouteData r;
        if (!IpsecKmpAttrRoute(a, r)) continue;
        if (first && monitor != 0 && r.addr == 0 && r.mask == 0) m_summary.fullTunnel = true;
        first = false;
        // Each include route uses the tunnel address as its gateway, the monitor's metric and the
        // tunnel interface.
        if (m_rmon.addRoute(r.addr, r.mask, addr, m_rmon.getZrMetric(), uint32_t(ifId), nullptr) < 0) {
            fail("route " + dotted(r.addr) + "/" + std::to_string(prefixLen(r.mask)) + " refused");
            return false;
        }
    }
    return m_device.establish();
}

bool DemoSession::routeAlarm(IpsecSession* session, uint32_t reason) {
    DemoSession* s = fromSession(session);
    // Stops the monitor and marks the session failed. The caller still has to call disconnect to
    // undo the host changes.
    s->m_rmon.stop();
    s->fail("the route monitor ended the tunnel (reason " + std::to_string(reason) + ")");
    return true;
}

void DemoSession::disconnect(const std::string& why) {
    // Repeated calls do nothing once a close has started.
    if (m_closing) return;
    QSLOG(DEMO_EVENT, kQSLogInfo, "disconnecting%s%s", why.empty() ? "" : ": ", why.c_str());
    m_closing = true;
    m_state = kClosing;
    // The session's order: device, route monitor, DNS and hosts, IPv6 rules,
    // key management, channel; the routes go last, once the channel is gone.
    m_device.close();
    m_rmon.stop();
    if (m_dnsChanged) {
        restoreDNSSettings(asSession());
        m_dnsChanged = false;
    }
    if (m_ipv6Rules) {
        SysRemoveIPV6Firewall();
        m_ipv6Rules = false;
    }
    clientHandleDisconnect();
    // If the forced disconnect is accepted, ZRP_DISCONNECT_DONE continues with teardown; otherwise
    // teardown runs now.
    if (m_conn && zrpForceDisconnect(m_conn) != -1) return;  // the teardown follows its completion
    teardown();
}

void DemoSession::teardown() {
    // If the teardown is accepted, ZRP_TEARDOWN_DONE finishes the close; otherwise cleanup happens
    // at once.
    if (m_oxa && zrpTearDown(m_oxa, this) != -1) return;  // finishClose follows its completion
    if (m_oxa) {
        if (m_cbHandle.isRegistered()) m_cbHandle.unregister();
        zrpCleanup(m_oxa);
        m_oxa = nullptr;
    }
    finishClose();
}

void DemoSession::finishClose() {
    // Routes are restored last, so the host route to the gateway stays in place while the channel
    // closes.
    if (m_routesTouched) {
        m_rmon.restoreRoutes();
        m_routesTouched = false;
    }
    m_state = kClosed;
}

}  // namespace demo
