// The gateway's configuration applied to the host (first time) or compared
// with the first one (after a reconnect).
#include <arpa/inet.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "xplatform/qsipsec/IpsecKmp.h"
#include "xplatform/qsxp/QSLog.h"
#include "xplatform/qszrsvc/IpsecSession.h"
#include "xplatform/qszrsvc/SysDeps.h"

// Log category shared by every message in this file.
#define SESSION_EVENT "session"

namespace {

// Cap on how many DNS or WINS attributes are read. Skipped attributes count toward it too: with 12
// DNS attributes whose first is all ones, only attributes 2 to 10 are kept, giving 9 servers.
const int kMaxServers = 10;

// Prints the four bytes in memory order, so an address held in network order shows as its dotted
// form.
#define IP4(v) unsigned(((const uint8_t*)&(v))[0]), unsigned(((const uint8_t*)&(v))[1]), \
               unsigned(((const uint8_t*)&(v))[2]), unsigned(((const uint8_t*)&(v))[3])

// Reads the first `attr` of `group` as an IPv4 address into `out`. A missing group logs "getGroup
// failed"; a missing or non-IPv4 attribute logs `missingAttrText`. Either case returns false.
bool addrAttr(const TLVMessage& msg, uint16_t group, uint16_t attr, uint32_t& out, const char* missingAttrText) {
    const TLVGroup* g = msg.getGroup(group);
    if (!g) {
        QSLOG(SESSION_EVENT, kQSLogError, "getGroup failed");
        return false;
    }
    const TLVAttr* a = msg.firstValue(g, attr);
    if (!a || !IpsecKmpAttrIPv4(a, out)) {
        QSLOG(SESSION_EVENT, kQSLogError, "%s", missingAttrText);
        return false;
    }
    return true;
}

// Adapts `free` to the list free callback, for the malloc'd route copies.
void freeValue(void* v) { free(v); }

// True only for an IPv4 or IPv6 address that is not all zeros. Any other family, such as storage
// never filled in, gives false, so `getnameinfo` below is only called with a family whose length
// is known.
bool hasAddress(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(ss).sin_addr.s_addr != 0;
    if (ss.ss_family == AF_INET6) {
        static const in6_addr any = IN6ADDR_ANY_INIT;
        return memcmp(&reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, &any, sizeof(any)) != 0;
    }
    return false;
}

bool isSeparator(char c) { return c == ',' || c == ' ' || c == '\t'; }

}  // namespace

// Splits the gateway's suffix text at commas, spaces and tabs (in any mix);
// empty pieces go. A blank inside a comma-separated piece would make it no
// host name, and resolv.conf would lose it.
void IpsecSessionSplitDnsSuffixes(const char* text, QSList& out) {
    // A null text is treated as empty, so nothing is appended.
    std::string rest = text ? text : "";
    size_t pos = 0;
    // Each pass skips a run of separators, then takes the following run of other characters. For
    // example, "a.com, b.com\tc" yields "a.com", "b.com" and "c".
    while (pos < rest.size()) {
        while (pos < rest.size() && isSeparator(rest[pos])) pos++;
        size_t end = pos;
        while (end < rest.size() && !isSeparator(rest[end])) end++;
        // Trailing separators leave `end` equal to `pos`, so no empty piece is added.
        if (end > pos) {
            std::string piece = rest.substr(pos, end - pos);
            QSLOG(SESSION_EVENT, kQSLogInfo, "OXA sent DNS suffix %s", piece.c_str());
            // The caller owns each appended copy.
            out.insertTail(strdup(piece.c_str()));
        }
        pos = end;
    }
}

bool IpsecSession::handleConfig(const TLVMessage& msg, IpsecTunAdapter** adapter) {
    // The key-management timer is cancelled before anything else, even when the config is refused,
    // so it cannot fire once a config has arrived.
    m_kmp_timer.cancel();
    if (adapter) *adapter = m_device.getThis();
    // While disconnecting, nothing is applied, but the adapter pointer has already been handed
    // out.
    if (m_disconnecting) return false;
    if (!m_tun_setup_done) {
        // The steps run in order and stop at the first failure. The IP step sets
        // `m_split_tunnel_disable`, which is tested just below, and configures the adapter that
        // `checkAdapter` then looks for.
        if (!handleProxyConfig(msg) || !handleDNSConfig(msg) || !handleWINSConfig(msg) || !handleIpConfig(msg) ||
            !checkAdapter(msg)) {
            QSLOG(SESSION_EVENT, kQSLogError, "Error in handling config!");
            onTunSetup(false);
            return false;
        }
        if (m_split_tunnel_disable) {
            removeIPV6Firewall();
            if (!setupIPV6Firewall()) {
                QSLOG(SESSION_EVENT, kQSLogError, "Error in setting up IP Firewall.");
                disconnect(ZR_IPFW_CONFIG_FAILED);
                return false;
            }
        }
        if (m_preserve_client_proxy) m_proxy_manager.preserveClientProxyConfig();
        // The stored message is what a later reconnect compares against. Only the groups from
        // IP_CONFIG to ZR_OPTIONS take part in that comparison; the status and connection-info
        // groups do not.
        m_cfg_msg.clear();
        m_cfg_msg.addGroup(ZR_ATTR_GROUP_CONTROL_REQ_STATUS);
        m_cfg_msg.addInt32(ZR_ATTR_CONTROL_REQ_STATUS, ZR_SUCCESS);
        // Walks the group ids from IP_CONFIG to ZR_OPTIONS inclusive and copies only the groups
        // present.
        for (uint16_t grp = ZR_ATTR_GROUP_IP_CONFIG; grp <= ZR_ATTR_GROUP_ZR_OPTIONS; grp++)
            if (msg.getGroup(grp)) m_cfg_msg.copyGroup(msg, grp);
        m_cfg_msg.addGroup(ZR_ATTR_GROUP_OXA_CONN_INFO);
        if (m_oxa.length() > 0) m_cfg_msg.addString(ZR_OXA_CONN_PARAMS_HOST, m_oxa.c_str());
        const char* proxy = m_proxy_manager.getOxaProxy();
        if (proxy && *proxy) m_cfg_msg.addString(ZR_OXA_CONN_PARAMS_PROXY, proxy);
        if (m_cookie.length() > 0) m_cfg_msg.addString(ZR_OXA_CONN_PARAMS_COOKIE, m_cookie.c_str());
        return onTunSetup(true);
    }
    // Reconnect path. The configs count as the same when, for every group in the range, the group
    // is absent from both or present in both and equal. The loop stops at the first difference.
    // For example, if the old config has a WINS group and the new one has none, `same` becomes
    // false.
    bool same = true;
    for (uint16_t grp = ZR_ATTR_GROUP_IP_CONFIG; grp <= ZR_ATTR_GROUP_ZR_OPTIONS && same; grp++) {
        bool inOld = m_cfg_msg.getGroup(grp) != nullptr, inNew = msg.getGroup(grp) != nullptr;
        same = inOld == inNew && (!inOld || m_cfg_msg.compareGroup(msg, grp));
    }
    // The adapter holding the first config's address must also still exist.
    if (same && checkAdapter(m_cfg_msg)) {
        QSLOG(SESSION_EVENT, kQSLogInfo, "config after reconnect is still the same");
        return onTunSetup(true);
    }
    QSLOG(SESSION_EVENT, kQSLogError, "received a different config on reconnect!");
    // Any difference ends the session instead of applying the new config.
    disconnect(ZR_CONFIG_CHANGED);
    return false;
}

bool IpsecSession::handleProxyConfig(const TLVMessage& msg) {
    const TLVGroup* rg = msg.getGroup(ZR_ATTR_GROUP_ROUTE_CONFIG);
    // Without a route group this returns success before the preserve check, so no proxy is
    // applied.
    if (!rg) {
        QSLOG(SESSION_EVENT, kQSLogError, "%s:%d no route group", __FILE__, __LINE__);
        return true;
    }
    QSList routes, excludes;
    // The callbacks let the lists free their copies on every return, including the early ones.
    routes.setFreeCallback(freeValue);
    excludes.setFreeCallback(freeValue);
    for (int kind : {int(ZR_CFG_ATTR_ROUTE), int(ZR_CFG_ATTR_EXCLUDE_ROUTE)}) {
        QSList& list = kind == ZR_CFG_ATTR_ROUTE ? routes : excludes;
        for (const TLVAttr* a = msg.firstValue(rg, uint16_t(kind)); a; a = msg.nextValue(rg, a, uint16_t(kind))) {
            RouteData r;
            if (!IpsecKmpAttrRoute(a, r) || r.addr == 0) continue;
            void* v = malloc(8);
            if (!v) return false;
            // Copies the first 8 bytes of the attribute's data.
            memcpy(v, TLVMessage::getData(a), 8);
            list.insertTail(v);
        }
    }
    if (const TLVGroup* pg = msg.getGroup(ZR_ATTR_GROUP_PROXY_CONFIG)) {
        // The attribute's presence alone counts. Returning here skips `applyProxyForOXA`;
        // `handleConfig` later calls `preserveClientProxyConfig` instead.
        if (msg.firstValue(pg, ZR_CFG_ATTR_ZR_PROXY_PRESERVE_CLIENT)) {
            m_preserve_client_proxy = true;
            return true;
        }
        const TLVAttr* st = msg.firstValue(pg, ZR_CFG_ATTR_ZR_PROXY_STATIC);
        const TLVAttr* pac = msg.firstValue(pg, ZR_CFG_ATTR_ZR_PROXY_PAC_CONTENT);
        // A static proxy wins over PAC content when both are sent; the flag passed is true for
        // static.
        if (st && TLVMessage::getString(st))
            m_proxy_manager.setInternalConfig(TLVMessage::getString(st), true);
        else if (pac && TLVMessage::getString(pac))
            m_proxy_manager.setInternalConfig(TLVMessage::getString(pac), false);
    }
    // `addrText` stays empty if the gateway has no address or `getnameinfo` fails.
    // `NI_NUMERICHOST` means no name lookup is made.
    char addrText[NI_MAXHOST] = "";
    if (hasAddress(m_oxa_addr)) {
        socklen_t len = m_oxa_addr.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (getnameinfo(reinterpret_cast<const sockaddr*>(&m_oxa_addr), len, addrText, sizeof(addrText), nullptr, 0,
                        NI_NUMERICHOST) != 0)
            addrText[0] = 0;
    }
    return m_proxy_manager.applyProxyForOXA(m_oxa.c_str(), addrText, &routes, &excludes, nullptr);
}

bool IpsecSession::handleDNSConfig(const TLVMessage& msg) {
    const TLVGroup* g = msg.getGroup(ZR_ATTR_GROUP_DNS_CONFIG);
    // Without a DNS group, system DNS is left alone and `m_dns_changed` stays false.
    if (!g) return true;
    DnsConfig cfg;
    int looked = 0;
    for (const TLVAttr* a = msg.firstValue(g, ZR_CFG_ATTR_DNS); a && looked < kMaxServers;
         a = msg.nextValue(g, a, ZR_CFG_ATTR_DNS), looked++) {
        uint32_t v = 0;
        // Values that do not parse, and an address of all ones, are skipped.
        if (!IpsecKmpAttrIPv4(a, v) || v == 0xFFFFFFFFu) continue;
        QSLOG(SESSION_EVENT, kQSLogInfo, "OXA sent DNS server %u.%u.%u.%u", IP4(v));
        char text[INET_ADDRSTRLEN];
        in_addr in;
        in.s_addr = v;
        inet_ntop(AF_INET, &in, text, sizeof(text));
        char* copy = strdup(text);
        // Failing here stops the DNS step before any system change.
        if (!copy) {
            // A resolv.conf without this server would not be what the gateway asked for.
            QSLOG(SESSION_EVENT, kQSLogError, "strdup returned NULL for addr %s", text);
            return false;
        }
        cfg.dns_list.insertTail(copy);
    }
    // Only the first suffix attribute is read.
    if (const TLVAttr* a = msg.firstValue(g, ZR_CFG_ATTR_DNS_SUFFIX)) {
        if (const char* t = TLVMessage::getString(a)) IpsecSessionSplitDnsSuffixes(t, cfg.dns_suffix_list);
    }
    uint8_t order = 0;
    // Values 0, 1 and 2 are logged by meaning. Any other value is logged as invalid but is still
    // stored through the cast. When the attribute is absent, `cfg` keeps its own order.
    if (msg.getInt8(ZR_ATTR_GROUP_DNS_CONFIG, ZR_CFG_ATTR_SEARCH_ORDER, order)) {
        switch (order) {
        case 0: QSLOG(SESSION_EVENT, kQSLogInfo, "Client DNS has priority over OXA DNS"); break;
        case 1: QSLOG(SESSION_EVENT, kQSLogInfo, "OXA DNS has priority over Client DNS"); break;
        case 2: QSLOG(SESSION_EVENT, kQSLogInfo, "Search Device DNS only"); break;
        default: QSLOG(SESSION_EVENT, kQSLogError, "Invalid DNS search order"); break;
        }
        cfg.dns_search_order = DnsSearchOrder(order);
    }
    uint32_t client = 0;
    // The client address from the IP group is required; without it the DNS step fails before the
    // system is changed.
    if (!addrAttr(msg, ZR_ATTR_GROUP_IP_CONFIG, ZR_CFG_ATTR_IP_ADDR, client, "getAttr failed")) return false;
    // Set before the call, whether or not the change succeeds.
    m_dns_changed = true;
    return changeSystemDNSSettings(this, client, cfg, reinterpret_cast<const sockaddr*>(&m_oxa_addr), m_oxa.c_str(),
                                   reinterpret_cast<const sockaddr*>(&m_remote_addr), m_proxy_manager.getOxaProxy());
}

bool IpsecSession::handleWINSConfig(const TLVMessage& msg) {
    const TLVGroup* g = msg.getGroup(ZR_ATTR_GROUP_WINS_CONFIG);
    // Without a WINS group, the system WINS settings are not changed.
    if (!g) return true;
    WinsConfig cfg;
    int looked = 0;
    for (const TLVAttr* a = msg.firstValue(g, ZR_CFG_ATTR_WINS); a && looked < kMaxServers;
         a = msg.nextValue(g, a, ZR_CFG_ATTR_WINS), looked++) {
        uint32_t v = 0;
        // Non-IPv4 values are skipped but still count toward the cap.
        if (!IpsecKmpAttrIPv4(a, v)) continue;
        QSLOG(SESSION_EVENT, kQSLogInfo, "OXA sent WINS server %u.%u.%u.%u", IP4(v));
        uint32_t* copy = static_cast<uint32_t*>(malloc(sizeof(uint32_t)));
        if (!copy) return false;
        *copy = v;
        cfg.wins_list.insertTail(copy);
    }
    return changeSystemWINSSettings(cfg);
}

bool IpsecSession::handleIpConfig(const TLVMessage& msg) {
    uint32_t addr = 0, mask = 0;
    if (!addrAttr(msg, ZR_ATTR_GROUP_IP_CONFIG, ZR_CFG_ATTR_IP_ADDR, addr, "getAttr failed") ||
        !addrAttr(msg, ZR_ATTR_GROUP_IP_CONFIG, ZR_CFG_ATTR_IP_MASK, mask, "getAttr failed for mask"))
        return false;
    uint32_t net = addr & mask;
    QSLOG(SESSION_EVENT, kQSLogInfo, "OXA sent ZR IP %u.%u.%u.%u netmask %u.%u.%u.%u", IP4(addr), IP4(mask));
    QSLOG(SESSION_EVENT, kQSLogInfo, "ZR client network is %u.%u.%u.%u", IP4(net));
    const TLVGroup* rg = msg.getGroup(ZR_ATTR_GROUP_ROUTE_CONFIG);
    if (!rg) {
        QSLOG(SESSION_EVENT, kQSLogError, "getGroup failed");
        return false;
    }
    uint8_t monitor = 0, override = 0;
    // Both flags are required; a missing one fails the step.
    if (!msg.getInt8(ZR_ATTR_GROUP_ROUTE_CONFIG, ZR_CFG_ATTR_MONITOR_ROUTES, monitor) ||
        !msg.getInt8(ZR_ATTR_GROUP_ROUTE_CONFIG, ZR_CFG_ATTR_OVERRIDE_ROUTES, override)) {
        QSLOG(SESSION_EVENT, kQSLogError, "getAttr failed");
        return false;
    }
    // The route monitor learns the tunnel address before the conflict check. After `configure`,
    // the interface index is found by that address, so the adapter must carry it.
    m_rmon.setTunnelAddr(addr);
    m_rmon.checkRouteConflicts(override != 0);
    if (!m_device.configure(msg)) return false;
    QSLOG(SESSION_EVENT, kQSLogInfo, "adapter is configured");
    int ifId = m_rmon.getIfIndex(addr);
    if (ifId < 0) {
        QSLOG(SESSION_EVENT, kQSLogInfo, "no adapter with address %u.%u.%u.%u found", IP4(addr));
        return false;
    }
    m_rmon.setTunnelIfId(uint32_t(ifId));
    int count = 0;
    // Exclude routes are added before included ones. Any route that fails to parse or to be added
    // fails the whole step.
    for (const TLVAttr* a = msg.firstValue(rg, ZR_CFG_ATTR_EXCLUDE_ROUTE); a;
         a = msg.nextValue(rg, a, ZR_CFG_ATTR_EXCLUDE_ROUTE)) {
        RouteData r;
        if (!IpsecKmpAttrRoute(a, r)) return false;
        if (m_rmon.addExcludeRoute(r.addr, r.mask) < 0) return false;
        QSLOG(SESSION_EVENT, kQSLogInfo, "added Deny route to dest = %u.%u.%u.%u, mask = %u.%u.%u.%u", IP4(r.addr),
              IP4(r.mask));
        count++;
    }
    QSLOG(SESSION_EVENT, kQSLogInfo, "Deny route count = %d", count);
    count = 0;
    for (const TLVAttr* a = msg.firstValue(rg, ZR_CFG_ATTR_ROUTE); a; a = msg.nextValue(rg, a, ZR_CFG_ATTR_ROUTE)) {
        RouteData r;
        if (!IpsecKmpAttrRoute(a, r)) return false;
        // Only the very first included route, and only with monitoring on, can disable split
        // tunneling.
        if (count == 0 && monitor != 0 && r.addr == 0 && r.mask == 0) m_split_tunnel_disable = true;
        // Each route goes through the tunnel address as gateway, using the tunnel metric and the
        // tunnel interface.
        if (m_rmon.addRoute(r.addr, r.mask, addr, m_rmon.getZrMetric(), uint32_t(ifId), nullptr) < 0) return false;
        QSLOG(SESSION_EVENT, kQSLogInfo, "added route to dest = %u.%u.%u.%u, mask = %u.%u.%u.%u", IP4(r.addr),
              IP4(r.mask));
        count++;
    }
    QSLOG(SESSION_EVENT, kQSLogInfo, "route count = %d", count);
    // The adapter is established only after all routes are in place.
    return m_device.establish();
}

bool IpsecSession::checkAdapter(const TLVMessage& msg) {
    uint32_t addr = 0;
    if (!addrAttr(msg, ZR_ATTR_GROUP_IP_CONFIG, ZR_CFG_ATTR_IP_ADDR, addr, "getAttr failed")) return false;
    // Passes only when some interface carries the config's address.
    if (m_rmon.getIfIndex(addr) < 0) {
        QSLOG(SESSION_EVENT, kQSLogError, "no adapter with address %u.%u.%u.%u found", IP4(addr));
        return false;
    }
    return true;
}
