/*
 * Manages the IPv4 main routing table for a tunnel session: it reads /proc/net/route, adds the
 * tunnel's routes through the routing ioctl, lowers system routes that would win to
 * ROUTE_CONFLICT_METRIC, and puts them back at the end. The owning lists hold the state:
 * m_route_list the tunnel's routes, m_exclude_route_list routes kept off the tunnel,
 * m_del_route_list system routes lowered or kept as they stood, m_ignore_route_list system routes
 * left in place. init comes first, then routes are added, start or hold watches the table by timer
 * and netlink events, and restoreRoutes undoes it all.
 */
#include "xplatform/qszrsvc/RouteMonitorBase.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "xplatform/qsxp/QSAssert.h"
#include "xplatform/qsxp/QSByteReader.h"
#include "xplatform/qsxp/QSLog.h"

#define RM_EVENT "rmon"

namespace {

const char* const kRouteFile = "/proc/net/route";
const uint32_t kHostMask = 0xFFFFFFFFu;
// Seconds between periodic checks, armed by start and hold through setTimeout.
const uint32_t kCheckInterval = 5;
// Slots added to m_entries each time /proc/net/route holds more routes than the array has room
// for.
const uint32_t kEntryGrowth = 10;
// The kernel's rtentry metric is a short holding metric + 1.
const uint32_t kMaxMetric = 0x7FFE;
const size_t kNetlinkBuf = 8192;
// Length of a netlink message header: 4-byte length, 2-byte type, 2-byte flags, 4-byte sequence
// and 4-byte port id, in the order routeMessage writes them.
const size_t kNlHeaderLen = 16;
const size_t kAddrMsgLen = 24;  // netlink header and address record
const size_t kRouteMsgLen = 28;  // netlink header and route record
// Route events start at most one look at the table in this time: a manager
// that puts its route back at once gets it taken back ten times a second,
// not in a busy loop.
const int64_t kTakeBackSpacingMs = 100;
// Take-backs logged in one second; the rest are counted.
const unsigned kTakeBackLogsPerSecond = 3;

// Milliseconds on CLOCK_MONOTONIC, which wall-clock changes do not move, so the spacing of
// take-back passes holds across a clock step.
int64_t monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

unsigned ipb(uint32_t a, int i) {
    uint8_t b[4];
    memcpy(b, &a, 4);
    return b[i];
}

// Expands to the four octets, in order, for the %u.%u.%u.%u log formats.
#define IPQ(a) ipb((a), 0), ipb((a), 1), ipb((a), 2), ipb((a), 3)

int prefixLen(uint32_t mask) { return __builtin_popcount(mask); }

// True for any 127.x.x.x destination and for any whose last octet is 255; the conflict and
// take-back scans pass over both.
bool isLoopbackOrBroadcast(uint32_t dest) { return ipb(dest, 0) == 127 || ipb(dest, 3) == 255; }

// The device name kept in data; it ends in NUL within the field, so it can go to %s and strncmp as
// it is.
const char* ifName(const RouteEntry& e) { return reinterpret_cast<const char*>(e.data); }

// Builds an entry with every kernel attribute zeroed (has_attrs 0) and the name cut to 15 bytes
// plus NUL; a null data leaves the name empty, which sameDev then treats as any device.
RouteEntry makeEntry(uint32_t dest, uint32_t mask, uint32_t gw, uint32_t metric, uint32_t if_id,
                     const uint8_t* data) {
    RouteEntry e;
    memset(&e, 0, sizeof e);
    e.dest = dest;
    e.netmask = mask;
    e.gateway = gw;
    e.metric = metric;
    e.if_id = if_id;
    if (data) {
        memcpy(e.data, data, sizeof e.data);
        e.data[sizeof e.data - 1] = 0;
    }
    return e;
}

// Route identity leaves out metric and device: equal destination, mask and gateway make the same
// route.
bool sameRoute(const RouteEntry& a, const RouteEntry& b) {
    return a.dest == b.dest && a.netmask == b.netmask && a.gateway == b.gateway;
}

// The same device, where both name one.
bool sameDev(const RouteEntry& a, const RouteEntry& b) {
    return !a.data[0] || !b.data[0] || strncmp(ifName(a), ifName(b), sizeof a.data) == 0;
}

// The same route at the same metric.
bool sameEntry(const RouteEntry& a, const RouteEntry& b) {
    return sameRoute(a, b) && a.metric == b.metric && sameDev(a, b);
}

// Whether list has an entry equal by sameEntry, so the metric and any named device must match too.
bool holds(const QSList& list, const RouteEntry& e) {
    for (QSListItem* it = list.getHead(); it; it = list.getNext(it))
        if (sameEntry(*static_cast<const RouteEntry*>(list.getValue(it)), e)) return true;
    return false;
}

// The same route at the same metric, whatever its device.
bool holdsAtMetric(const QSList& list, const RouteEntry& e) {
    for (QSListItem* it = list.getHead(); it; it = list.getNext(it)) {
        const RouteEntry* r = static_cast<const RouteEntry*>(list.getValue(it));
        if (sameRoute(*r, e) && r->metric == e.metric) return true;
    }
    return false;
}

// Compares only what readAttrs fills in; takeOver uses it to tell a system route that came back
// with another protocol, scope, type, flags or source.
bool sameAttrs(const RouteEntry& a, const RouteEntry& b) {
    return a.has_attrs == b.has_attrs && a.protocol == b.protocol && a.scope == b.scope && a.type == b.type &&
           a.flags == b.flags && a.prefsrc == b.prefsrc;
}

void copyAttrs(RouteEntry& to, const RouteEntry& from) {
    to.has_attrs = from.has_attrs;
    to.protocol = from.protocol;
    to.scope = from.scope;
    to.type = from.type;
    to.flags = from.flags;
    to.prefsrc = from.prefsrc;
}

RouteEntry* entryOf(const QSList& list, QSListItem* item) {
    return static_cast<RouteEntry*>(list.getValue(item));
}

// Fills a zeroed AF_INET sockaddr_in into one of rtentry's generic address fields; addr goes in
// unchanged, already in network order.
void fillAddr(struct sockaddr* sa, uint32_t addr) {
    struct sockaddr_in* in = reinterpret_cast<struct sockaddr_in*>(sa);
    memset(in, 0, sizeof *in);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = addr;
}

}  // namespace

// Starts with every descriptor at -1 and the tunnel interface's metric m_zr_if_metric at 1. The
// owning lists free their entries with deallocateRouteEntry; m_curr_route_list gets no free
// callback because its items point into m_entries.
RouteMonitorBase::RouteMonitorBase(IpsecSession* session, RouteMonitorDisconnectFn disconnectFn)
    : m_remote_addr(0),
      m_remote_is_ipv4(false),
      m_tunnel_addr(0),
      m_gw_addr(0),
      m_timeout(0),
      m_zr_if_metric(1),
      m_zr_if_id(0),
      m_monitor_routes(false),
      m_check_route_conflicts(false),
      m_older_record(false),
      m_holding(false),
      m_pass_pending(false),
      m_overrun(false),
      m_last_pass_ms(0),
      m_event_passes(0),
      m_log_second(0),
      m_logs_this_second(0),
      m_logs_dropped(0),
      m_fd(-1),
      m_tickfd(-1),
      m_tickHandle(this),
      m_nlfd(-1),
      m_ioHandle(this),
      m_session(session),
      m_disconnectFn(disconnectFn),
      m_changeFn(nullptr),
      m_changeCtx(nullptr),
      m_pathMovedFn(nullptr),
      m_timer(this),
      m_entries(nullptr),
      m_entry_count(0) {
    memset(m_sys_if_name, 0, sizeof m_sys_if_name);
    memset(&m_best_route, 0, sizeof m_best_route);
    // A zeroed m_moved_to, with an empty name, stands for no moved path reported yet; handleTimer
    // tests that name.
    memset(&m_moved_to, 0, sizeof m_moved_to);
    m_route_list.setFreeCallback(deallocateRouteEntry);
    m_del_route_list.setFreeCallback(deallocateRouteEntry);
    m_ignore_route_list.setFreeCallback(deallocateRouteEntry);
    m_sys_route_list.setFreeCallback(deallocateRouteEntry);
    m_exclude_route_list.setFreeCallback(deallocateRouteEntry);
}

RouteMonitorBase::~RouteMonitorBase() {
    // Exclude routes alone also have to go.
    if (m_route_list.count() || m_del_route_list.count() || m_exclude_route_list.count())
        restoreRoutes();
    // The timer and the event handles close before the lists are reset; m_fd, which restoreRoutes
    // used just above, is closed last.
    m_timer.cancel();
    closeNetlink();
    // m_curr_route_list is emptied before m_entries is freed, since its items point into that
    // array.
    m_curr_route_list.reset();
    m_route_list.reset();
    m_del_route_list.reset();
    m_ignore_route_list.reset();
    m_sys_route_list.reset();
    m_exclude_route_list.reset();
    free(m_entries);
    if (m_fd >= 0) close(m_fd);
}

const char* RouteMonitorBase::getName() { return "RouteMonitorBase"; }

// The base knows no interfaces and answers 0 for every address.
int RouteMonitorBase::getIfIndex(uint32_t) { return 0; }

// Stores a heap copy of e at the tail of list. On a failed allocation or insert the copy is freed
// (deallocateRouteEntry of null is free of null), false comes back and the list stays as it was.
bool RouteMonitorBase::record(QSList& list, const RouteEntry& e) {
    RouteEntry* copy = allocateRouteEntry(e);
    if (!copy || !list.insertTail(copy)) {
        deallocateRouteEntry(copy);
        QSLOG(RM_EVENT, kQSLogError, "Failed to allocate a new route entry");
        return false;
    }
    return true;
}

void RouteMonitorBase::logRoutes(const char* title, const QSList& list) {
    QSLOG(RM_EVENT, kQSLogInfo, "%s", title);
    for (QSListItem* it = list.getHead(); it; it = list.getNext(it)) {
        const RouteEntry* e = entryOf(list, it);
        QSLOG(RM_EVENT, kQSLogInfo, "%u.%u.%u.%u/%u.%u.%u.%u gw %u.%u.%u.%u via 0x%08X metric %d",
              IPQ(e->dest), IPQ(e->netmask), IPQ(e->gateway), e->if_id, (int)e->metric);
    }
}

// ------------------------------------------------------------------ platform layer

int RouteMonitorBase::get_curr_routes() {
    // Rebuilds m_curr_route_list from /proc/net/route. The list is emptied first, so when the file
    // cannot be opened or memory runs out it stays empty and callers see every route as missing.
    m_curr_route_list.reset();
    FILE* f = fopen(kRouteFile, "re");
    if (!f) {
        QSLOG(RM_EVENT, kQSLogError, "Failed to open %s. Error %d", kRouteFile, errno);
        return -1;
    }
    uint32_t used = 0;
    char line[8192];
    // Each line holds name, destination, gateway, flags, refcount, use, metric, mask, mtu, window
    // and irtt; the header line stops matching well before ten fields, so it is skipped along with
    // routes not marked up.
    while (fgets(line, sizeof line, f)) {
        char name[16];
        unsigned dest, gw, flags, mask;
        int refcnt, use, metric, mtu, window, irtt;
        int n = sscanf(line, "%15s %X %X %X %d %d %d %X %d %d %d\n", name, &dest, &gw, &flags,
                       &refcnt, &use, &metric, &mask, &mtu, &window, &irtt);
        if (n < 10 || !(flags & RTF_UP)) continue;
        // m_entries grows by kEntryGrowth slots when full and never shrinks; its slots are reused
        // by each read, which is why the list is rebuilt every call.
        if (used == m_entry_count) {
            RouteEntry* grown = static_cast<RouteEntry*>(
                realloc(m_entries, (m_entry_count + kEntryGrowth) * sizeof(RouteEntry)));
            // On failure m_entries keeps its old block and size, and the list stays empty because
            // pointers are only added after the loop.
            if (!grown) {
                QSLOG(RM_EVENT, kQSLogError, "Failed to allocate a new route");
                fclose(f);
                return -1;
            }
            m_entries = grown;
            m_entry_count += kEntryGrowth;
        }
        RouteEntry& e = m_entries[used++];
        memset(&e, 0, sizeof e);
        e.dest = dest;
        e.netmask = mask;
        e.gateway = gw;
        e.metric = (uint32_t)metric;
        // At most 15 bytes of the name go into the zeroed field, so it stays NUL-terminated.
        memcpy(e.data, name, strnlen(name, sizeof e.data - 1));
        // if_nametoindex answers 0 for a name that no longer exists.
        e.if_id = if_nametoindex(name);
    }
    bool failed = ferror(f) != 0;
    fclose(f);
    // Pointers go into the list only after the read, since realloc may move m_entries while lines
    // are still coming.
    for (uint32_t i = 0; i < used; ++i) m_curr_route_list.insertTail(&m_entries[i]);
    return failed ? -1 : 0;
}

// Adds a route through SIOCADDRT on the socket init opened; a route already there (EEXIST) counts
// as added. The metric is sent plus one, so metric 5 goes out as rt_metric 6.
int RouteMonitorBase::do_add_route(uint32_t dest, uint32_t mask, uint32_t gw, uint32_t metric,
                                   uint32_t if_id, const uint8_t* data) {
    if (metric > kMaxMetric) {
        QSLOG(RM_EVENT, kQSLogError, "Failed to add route. metric value greater than %d",
              (int)kMaxMetric);
        return -1;
    }
    struct rtentry rt;
    memset(&rt, 0, sizeof rt);
    fillAddr(&rt.rt_dst, dest & mask);
    fillAddr(&rt.rt_gateway, gw);
    fillAddr(&rt.rt_genmask, mask);
    rt.rt_flags = RTF_UP;
    if (mask == kHostMask) rt.rt_flags |= RTF_HOST;
    if (gw) rt.rt_flags |= RTF_GATEWAY;
    rt.rt_metric = (short)(metric + 1);
    char dev[16] = {0};
    // Without a device name the kernel chooses the device from the gateway; dev is a terminated
    // 16-byte copy, since rt_dev must point at a C string.
    if (data && data[0]) {
        memcpy(dev, data, sizeof dev - 1);
        rt.rt_dev = dev;
    }
    if (ioctl(m_fd, SIOCADDRT, &rt) != 0 && errno != EEXIST) {
        QSLOG(RM_EVENT, kQSLogError,
              "Failed to add route: dest %u.%u.%u.%u mask %u.%u.%u.%u, gw %u.%u.%u.%u dev %s. "
              "Error %d, fd = %d",
              IPQ(dest), IPQ(mask), IPQ(gw), dev, errno, m_fd);
        return -1;
    }
    return 0;
}

// The interface index is not used; the delete names no metric, so the kernel chooses among routes
// that differ only in metric.
int RouteMonitorBase::do_del_route(uint32_t dest, uint32_t mask, uint32_t gw, uint32_t) {
    return kernelDelete(dest, mask, gw, 0, true);
}

// Deletes through SIOCDELRT with the same address and flag setup as do_add_route; anyMetric leaves
// rt_metric at 0.
int RouteMonitorBase::kernelDelete(uint32_t dest, uint32_t mask, uint32_t gw, uint32_t metric,
                                   bool anyMetric) {
    struct rtentry rt;
    memset(&rt, 0, sizeof rt);
    fillAddr(&rt.rt_dst, dest & mask);
    fillAddr(&rt.rt_gateway, gw);
    fillAddr(&rt.rt_genmask, mask);
    rt.rt_flags = RTF_UP;
    if (mask == kHostMask) rt.rt_flags |= RTF_HOST;
    if (gw) rt.rt_flags |= RTF_GATEWAY;
    // With a metric the kernel deletes only the route of that metric.
    if (!anyMetric) rt.rt_metric = (short)(metric + 1);
    if (ioctl(m_fd, SIOCDELRT, &rt) != 0) {
        QSLOG(RM_EVENT, kQSLogError,
              "Failed to delete route: dest %u.%u.%u.%u mask %u.%u.%u.%u, gw %u.%u.%u.%u. Error %d",
              IPQ(dest), IPQ(mask), IPQ(gw), errno);
        return -1;
    }
    return 0;
}

namespace {

// One netlink request on a socket of its own; fn sees every message of the
// answer (type, payload); answers the request's error (0: done).
template <typename Fn>
int netlinkRequest(std::vector<unsigned char>& req, Fn fn) {
    // A socket of its own for each request keeps the kernel's answer apart from the event socket
    // m_nlfd, where route notifications arrive.
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -errno;
    struct timeval tv = {5, 0};  // the kernel answers at once; nothing waits forever
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    struct sockaddr_nl kernel;
    memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    // The length field is written here, after every attribute was appended, so callers build a
    // request without tracking its size.
    const uint32_t len = uint32_t(req.size());
    memcpy(req.data(), &len, 4);
    if (sendto(fd, req.data(), req.size(), 0, reinterpret_cast<struct sockaddr*>(&kernel), sizeof kernel) < 0) {
        int e = -errno;
        close(fd);
        return e;
    }
    std::vector<unsigned char> buf(32768);
    int result = -ETIMEDOUT;
    for (bool more = true; more;) {
        struct sockaddr_nl from;
        socklen_t fromLen = sizeof from;
        ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<struct sockaddr*>(&from), &fromLen);
        if (n < 0) {
            if (errno == EINTR) continue;
            result = -errno;
            break;
        }
        if (from.nl_pid != 0) continue;  // only the kernel answers
        size_t off = 0;
        while (more && size_t(n) - off >= kNlHeaderLen) {
            QSByteReader h(buf.data() + off, size_t(n) - off);
            uint32_t msgLen = 0;
            uint16_t type = 0;
            h.bytes(&msgLen, 4);
            h.bytes(&type, 2);
            // A length shorter than a header or reaching past the datagram ends the whole request
            // with -EBADMSG instead of reading outside buf.
            if (msgLen < kNlHeaderLen || msgLen > size_t(n) - off) {
                more = false;
                result = -EBADMSG;
                break;
            }
            const unsigned char* payload = buf.data() + off + kNlHeaderLen;
            const size_t payloadLen = msgLen - kNlHeaderLen;
            // A dump ends with NLMSG_DONE; an acknowledged request ends with NLMSG_ERROR, whose
            // first four bytes are 0 for success or a negative errno.
            if (type == NLMSG_DONE) {
                more = false;
                result = 0;
            } else if (type == NLMSG_ERROR) {
                int32_t err = -EBADMSG;
                if (payloadLen >= 4) memcpy(&err, payload, 4);
                more = false;
                result = err;
            } else {
                fn(type, payload, payloadLen);
            }
            // Messages are padded to 4 bytes, so a 45-byte message advances 48; a step past the
            // end sets off to n and ends the inner loop.
            size_t step = (size_t(msgLen) + 3) / 4 * 4;
            off = step < size_t(n) - off ? off + step : size_t(n);
        }
    }
    close(fd);
    return result;
}

// Appends one route attribute: a 2-byte length counting its 4-byte header, a 2-byte type and the
// value, zero-padded to 4 bytes, so a 4-byte address takes 8 bytes.
void putAttr(std::vector<unsigned char>& m, uint16_t type, const void* data, uint16_t len) {
    uint16_t rtaLen = uint16_t(4 + len);
    size_t at = m.size();
    m.resize(at + (size_t(rtaLen) + 3) / 4 * 4, 0);
    memcpy(&m[at], &rtaLen, 2);
    memcpy(&m[at + 2], &type, 2);
    memcpy(&m[at + 4], data, len);
}

// A netlink header (length filled in when sent) and a route record.
std::vector<unsigned char> routeMessage(uint16_t type, uint16_t flags, const struct rtmsg& rt) {
    // Type and flags in host order, as netlink takes them; the sequence is fixed at 1 and the port
    // id at 0, since each request goes out on a socket of its own.
    std::vector<unsigned char> m(kNlHeaderLen + sizeof rt, 0);
    memcpy(&m[4], &type, 2);
    memcpy(&m[6], &flags, 2);
    uint32_t seq = 1;
    memcpy(&m[8], &seq, 4);
    memcpy(&m[kNlHeaderLen], &rt, sizeof rt);
    return m;
}

}  // namespace

// Dumps the IPv4 routes and copies the kernel's protocol, scope, type, flags and preferred source
// into e from the first main-table route matching its prefix, gateway, metric and device; answers
// whether one matched, leaving e unchanged when none did.
bool RouteMonitorBase::readAttrs(RouteEntry& e) {
    struct rtmsg rt;
    memset(&rt, 0, sizeof rt);
    rt.rtm_family = AF_INET;
    std::vector<unsigned char> req = routeMessage(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP, rt);
    // The device index comes from e's name when it has one, else from if_id; 0 lets the device
    // test below pass for any route.
    const uint32_t oif = e.data[0] ? if_nametoindex(ifName(e)) : e.if_id;
    bool found = false;
    int rc = netlinkRequest(req, [&](uint16_t type, const unsigned char* p, size_t len) {
        // Only the first match counts; every later message is passed over.
        if (found || type != RTM_NEWROUTE || len < sizeof(struct rtmsg)) return;
        struct rtmsg m;
        memcpy(&m, p, sizeof m);
        uint32_t table = m.rtm_table, dst = 0, gw = 0, prio = 0, src = 0, dev = 0;
        QSByteReader r(p + NLMSG_ALIGN(sizeof m), len - std::min(len, size_t(NLMSG_ALIGN(sizeof m))));
        while (r.remaining() >= 4) {
            uint16_t rtaLen = 0, rtaType = 0;
            r.bytes(&rtaLen, 2);
            r.bytes(&rtaType, 2);
            // An attribute claiming more than what is left ends the scan; what was read before it
            // still counts.
            if (rtaLen < 4 || size_t(rtaLen) - 4 > r.remaining()) break;
            const size_t n = size_t(rtaLen) - 4;
            const unsigned char* v = r.view(n);
            uint32_t word = 0;
            if (n >= 4) memcpy(&word, v, 4);
            if (n >= 4 && rtaType == RTA_TABLE) table = word;
            if (n >= 4 && rtaType == RTA_DST) dst = word;
            if (n >= 4 && rtaType == RTA_GATEWAY) gw = word;
            if (n >= 4 && rtaType == RTA_PRIORITY) prio = word;
            if (n >= 4 && rtaType == RTA_PREFSRC) src = word;
            if (n >= 4 && rtaType == RTA_OIF) dev = word;
            size_t pad = (size_t(rtaLen) + 3) / 4 * 4 - rtaLen;
            if (pad > r.remaining()) break;
            r.skip(pad);
        }
        if (table != RT_TABLE_MAIN || m.rtm_dst_len != prefixLen(e.netmask) || dst != (e.dest & e.netmask) ||
            gw != e.gateway || prio != e.metric || (oif && dev != oif))
            return;
        e.has_attrs = 1;
        e.protocol = m.rtm_protocol;
        e.scope = m.rtm_scope;
        e.type = m.rtm_type;
        e.flags = m.rtm_flags;
        e.prefsrc = src;
        found = true;
    });
    // A failed dump is only logged; a match found before the failure still counts.
    if (rc != 0)
        QSLOG(RM_EVENT, kQSLogWarn, "cannot read the routes' attributes: %d", -rc);
    return found;
}

// Re-creates a system route at metric through netlink with its recorded protocol, scope, type,
// source and onlink flag, when has_attrs is set and its device still resolves; otherwise, or when
// the kernel refuses, it falls back to the plain ioctl add, which carries none of them.
int RouteMonitorBase::addSystemRoute(const RouteEntry& e, uint32_t metric) {
    const uint32_t oif = e.data[0] ? if_nametoindex(ifName(e)) : e.if_id;
    if (e.has_attrs && oif) {
        struct rtmsg rt;
        memset(&rt, 0, sizeof rt);
        rt.rtm_family = AF_INET;
        rt.rtm_dst_len = uint8_t(prefixLen(e.netmask));
        rt.rtm_table = RT_TABLE_MAIN;
        rt.rtm_protocol = e.protocol;
        rt.rtm_scope = e.scope;
        rt.rtm_type = e.type;
        rt.rtm_flags = e.flags & RTNH_F_ONLINK;  // the rest the kernel sets itself
        // As the routing ioctl adds: beside a route to the same network at
        // the same metric through another next hop (only the same route is
        // there already).
        std::vector<unsigned char> req = routeMessage(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE, rt);
        const uint32_t dst = e.dest & e.netmask;
        if (rt.rtm_dst_len) putAttr(req, RTA_DST, &dst, 4);
        if (e.gateway) putAttr(req, RTA_GATEWAY, &e.gateway, 4);
        putAttr(req, RTA_OIF, &oif, 4);
        putAttr(req, RTA_PRIORITY, &metric, 4);
        if (e.prefsrc) putAttr(req, RTA_PREFSRC, &e.prefsrc, 4);
        int rc = netlinkRequest(req, [](uint16_t, const unsigned char*, size_t) {});
        // EEXIST counts as success, as it does in do_add_route.
        if (rc == 0 || rc == -EEXIST) return 0;
        // Its source address may be gone: the route without it beats none.
        QSLOG(RM_EVENT, kQSLogWarn,
              "cannot add route %u.%u.%u.%u/%u.%u.%u.%u via %u.%u.%u.%u dev %s as it was (error %d): added plain",
              IPQ(e.dest), IPQ(e.netmask), IPQ(e.gateway), ifName(e), -rc);
    }
    return do_add_route(e.dest, e.netmask, e.gateway, metric, e.if_id, e.data);
}

// Deletes the copies of e at ROUTE_CONFLICT_METRIC on its prefix, gateway and (when it resolves)
// device, whatever their other attributes, up to eight of them; answers how many went. ESRCH or
// ENOENT ends the loop quietly as the sign that none is left.
int RouteMonitorBase::dropLoweredCopies(const RouteEntry& e) {
    const uint32_t oif = e.data[0] ? if_nametoindex(ifName(e)) : e.if_id;
    struct rtmsg rt;
    memset(&rt, 0, sizeof rt);
    rt.rtm_family = AF_INET;
    rt.rtm_dst_len = uint8_t(prefixLen(e.netmask));
    rt.rtm_table = RT_TABLE_MAIN;
    rt.rtm_scope = RT_SCOPE_NOWHERE;  // with no protocol, type or source: whatever it has
    const uint32_t dst = e.dest & e.netmask, metric = ROUTE_CONFLICT_METRIC;
    int dropped = 0;
    // The kernel deletes one route a request; a few copies at most are there.
    for (int i = 0; i < 8; i++) {
        std::vector<unsigned char> req = routeMessage(RTM_DELROUTE, NLM_F_REQUEST | NLM_F_ACK, rt);
        if (rt.rtm_dst_len) putAttr(req, RTA_DST, &dst, 4);
        if (e.gateway) putAttr(req, RTA_GATEWAY, &e.gateway, 4);
        if (oif) putAttr(req, RTA_OIF, &oif, 4);
        putAttr(req, RTA_PRIORITY, &metric, 4);
        int rc = netlinkRequest(req, [](uint16_t, const unsigned char*, size_t) {});
        if (rc != 0) {
            if (rc != -ESRCH && rc != -ENOENT)
                QSLOG(RM_EVENT, kQSLogError,
                      "Failed to delete route: dest %u.%u.%u.%u mask %u.%u.%u.%u, gw %u.%u.%u.%u metric %d. Error %d",
                      IPQ(e.dest), IPQ(e.netmask), IPQ(e.gateway), (int)metric, -rc);
            break;
        }
        dropped++;
    }
    return dropped;
}

// ------------------------------------------------------------------ table operations

int RouteMonitorBase::takeSysRoutesSnapshot() {
    // The snapshot holds owned copies, unlike m_curr_route_list, so later reads of the table do
    // not change it; a failed copy leaves it holding only the routes before that one.
    m_sys_route_list.reset();
    if (get_curr_routes() != 0) return -1;
    for (QSListItem* it = m_curr_route_list.getHead(); it; it = m_curr_route_list.getNext(it)) {
        const RouteEntry* e = entryOf(m_curr_route_list, it);
        RouteEntry* copy = allocateRouteEntry(*e);
        if (!copy || !m_sys_route_list.insertTail(copy)) {
            deallocateRouteEntry(copy);
            QSLOG(RM_EVENT, kQSLogError, "Failed to allocate a new route");
            return -1;
        }
        QSLOG(RM_EVENT, kQSLogInfo,
              "got system route %u.%u.%u.%u/%u.%u.%u.%u gw %u.%u.%u.%u metric %d via 0x%08X",
              IPQ(e->dest), IPQ(e->netmask), IPQ(e->gateway), (int)e->metric, e->if_id);
    }
    return 0;
}

// Opens the ioctl socket once and keeps it across calls, snapshots the system routes and forgets
// the next hop; a failed snapshot answers -1 before m_remote_addr is touched.
int RouteMonitorBase::init(uint32_t serverAddr, bool serverIsIpv4) {
    if (m_fd < 0) {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) {
            QSLOG(RM_EVENT, kQSLogError, "failed to open routing table socket errno = %d", errno);
            return -1;
        }
    }
    if (takeSysRoutesSnapshot() != 0) return -1;
    // An IPv6 first hop has no IPv4 address: 0 would stand for every default route.
    m_remote_addr = serverIsIpv4 ? serverAddr : 0;
    m_remote_is_ipv4 = serverIsIpv4;
    m_gw_addr = 0;
    return 0;
}

// The best match is copied into m_best_route so the answer outlives the next rebuild of
// m_curr_route_list; the next call overwrites it.
const RouteEntry* RouteMonitorBase::get_best_route(uint32_t dest, uint32_t mask,
                                                   const QSList& list, bool systemOnly) {
    const RouteEntry* best = bestIn(dest, mask, list, systemOnly, true);
    if (!best) return nullptr;
    m_best_route = *best;
    return &m_best_route;
}

const RouteEntry* RouteMonitorBase::bestIn(uint32_t dest, uint32_t mask, const QSList& list,
                                           bool systemOnly, bool log) {
    const RouteEntry* best = nullptr;
    int maskLen = prefixLen(mask);
    for (QSListItem* it = list.getHead(); it; it = list.getNext(it)) {
        const RouteEntry* r = entryOf(list, it);
        if (m_tunnel_addr && r->gateway == m_tunnel_addr) continue;
        if (systemOnly && isTunnelRoute(*r)) continue;
        int len = prefixLen(r->netmask);
        if (len > maskLen || ((dest ^ r->dest) & r->netmask) != 0) continue;
        if (best) {
            int bestLen = prefixLen(best->netmask);
            if (len < bestLen) continue;
            if (len == bestLen) {
                uint32_t m = systemOnly ? systemMetric(*r) : r->metric;
                uint32_t bm = systemOnly ? systemMetric(*best) : best->metric;
                // At the same rank, the one the kernel takes now.
                if (m > bm || (m == bm && r->metric >= best->metric)) continue;
            }
        }
        // Reached for the first candidate, a longer prefix or a strictly better rank; an exact tie
        // keeps the entry found first.
        best = r;
        if (log) QSLOG(RM_EVENT, kQSLogInfo, "Found best route via ifc %s", ifName(*r));
    }
    return best;
}

// The record in m_del_route_list for a route seen in the kernel, whether it still stands at its
// system metric or at ROUTE_CONFLICT_METRIC after lowering.
const RouteEntry* RouteMonitorBase::systemRecordOf(const RouteEntry& k) const {
    for (QSListItem* it = m_del_route_list.getHead(); it; it = m_del_route_list.getNext(it)) {
        const RouteEntry* d = entryOf(m_del_route_list, it);
        if (sameRoute(*d, k) && sameDev(*d, k) && (k.metric == d->metric || k.metric == ROUTE_CONFLICT_METRIC))
            return d;
    }
    return nullptr;
}

uint32_t RouteMonitorBase::systemMetric(const RouteEntry& k) const {
    // A route the tunnel lowered ranks as the system had it: the tunnel's
    // own change makes no other route the system's way.
    const RouteEntry* d = k.metric == ROUTE_CONFLICT_METRIC ? systemRecordOf(k) : nullptr;
    // A default recorded at metric 100 and now at ROUTE_CONFLICT_METRIC ranks as 100; with no
    // record the kernel's metric stands.
    return d ? d->metric : k.metric;
}

bool RouteMonitorBase::check_route_conflict(const RouteEntry& n, const RouteEntry& s,
                                            uint32_t gw) const {
    int nLen = prefixLen(n.netmask), sLen = prefixLen(s.netmask);
    if (sLen < nLen) return false;
    if (((s.dest ^ n.dest) & n.netmask) != 0) return false;
    if (sLen == nLen && s.metric > n.metric) return false;
    if (s.gateway) return s.gateway != gw;
    return memcmp(s.data, n.data, sizeof s.data) != 0;
}

bool RouteMonitorBase::inExcludeRange(const RouteEntry& s) const {
    for (QSListItem* it = m_exclude_route_list.getHead(); it;
         it = m_exclude_route_list.getNext(it)) {
        const RouteEntry* x = entryOf(m_exclude_route_list, it);
        if (prefixLen(x->netmask) <= prefixLen(s.netmask) && ((s.dest ^ x->dest) & x->netmask) == 0)
            return true;
    }
    return false;
}

// The device is not compared, so a tunnel route read back from /proc with its name still counts as
// ours.
bool RouteMonitorBase::isOwnRoute(const RouteEntry& e) const { return holdsAtMetric(m_route_list, e); }

// Answers the stored record itself, not a copy, so takeOver can change its attributes in place.
RouteEntry* RouteMonitorBase::heldRecord(const RouteEntry& e) const {
    for (QSListItem* it = m_del_route_list.getHead(); it; it = m_del_route_list.getNext(it))
        if (sameEntry(*entryOf(m_del_route_list, it), e)) return entryOf(m_del_route_list, it);
    return nullptr;
}

// A system route in both the exclude and delete lists already served an exclude or next-hop route
// as it stood; it was never lowered, and restoreRoutes drops both records without touching the
// kernel.
bool RouteMonitorBase::isKeptSystemRoute(const RouteEntry& e) const {
    return holds(m_exclude_route_list, e) && holds(m_del_route_list, e);
}

// Exclude entries the tunnel added itself count as tunnel routes; kept system routes do not.
bool RouteMonitorBase::isTunnelRoute(const RouteEntry& e) const {
    return isOwnRoute(e) || (holds(m_exclude_route_list, e) && !isKeptSystemRoute(e));
}

// The first host route (/32) to dest among the tunnel's routes, whatever its gateway.
const RouteEntry* RouteMonitorBase::ownHostRoute(uint32_t dest) const {
    for (QSListItem* it = m_route_list.getHead(); it; it = m_route_list.getNext(it)) {
        const RouteEntry* r = entryOf(m_route_list, it);
        if (r->dest == dest && r->netmask == kHostMask) return r;
    }
    return nullptr;
}

// Judged against the last read of the table, at the same metric and whatever the device.
bool RouteMonitorBase::inKernel(const RouteEntry& e) const { return holdsAtMetric(m_curr_route_list, e); }

// The pinned route has moved when the system's best way leaves through another gateway or a
// differently named device.
bool RouteMonitorBase::movedFrom(const RouteEntry& pinned, const RouteEntry& best) const {
    return best.gateway != pinned.gateway || !sameDev(best, pinned);
}

// The callback sees this object as it now stands, so what it saves already holds the record just
// made.
void RouteMonitorBase::beforeChange() {
    if (m_changeFn) m_changeFn(m_changeCtx, *this);
}

// Records first and adds after, so a kill between the two leaves a record naming a route the
// restore may find missing, never a tunnel route with no record. A failed add removes the tail
// entry just stored.
int RouteMonitorBase::addRecorded(QSList& list, const RouteEntry& e) {
    if (!record(list, e)) return -1;
    beforeChange();
    if (do_add_route(e.dest, e.netmask, e.gateway, e.metric, e.if_id, e.data) == 0) return 0;
    list.remove(list.getTail());
    return -1;
}

// A route already on record at the same metric is only added to the kernel again, so m_route_list
// gets no second entry for it.
int RouteMonitorBase::add_route_entry(const RouteEntry& n) {
    if (!isOwnRoute(n)) return addRecorded(m_route_list, n);
    return do_add_route(n.dest, n.netmask, n.gateway, n.metric, n.if_id, n.data) != 0 ? -1 : 0;
}

// Makes tunnel route n win over system route s. Inside an exclude range s is only listed as left
// alone. When s would win or tie (n.metric >= s.metric) it is lowered: recorded with its kernel
// attributes, re-added at ROUTE_CONFLICT_METRIC and deleted at its own metric; otherwise it is
// only recorded as left in place. In both cases a copy of n for s's network is then added. once
// marks a take-back, which reuses an existing record; quiet turns off the logs.
void RouteMonitorBase::takeOver(const RouteEntry& n, const RouteEntry& s, bool once, bool quiet) {
    if (inExcludeRange(s)) {
        record(m_ignore_route_list, s);
        if (!quiet)
            QSLOG(RM_EVENT, kQSLogInfo,
              "ignoring the excluded entry%u.%u.%u.%u/%u.%u.%u.%u gw %u.%u.%u.%u metric %d",
              IPQ(s.dest), IPQ(s.netmask), IPQ(s.gateway), (int)s.metric);
        return;
    }
    if (n.metric >= s.metric) {
        // A route lowered again (a renewal) is on record already.
        RouteEntry sys = s;
        readAttrs(sys);
        RouteEntry* held = heldRecord(sys);
        // Gone meanwhile: its lowered copy is the one there already.
        if (held && !sys.has_attrs) copyAttrs(sys, *held);
        // A first takeover always records; a take-back records only a route not on record yet, so
        // repeated take-backs of one route keep one record.
        if (!once || !held) {
            record(m_del_route_list, sys);
            beforeChange();
        } else if (!sameAttrs(*held, sys)) {
            // The kernel would keep the older lowered copy beside the new one
            // (they differ in protocol or source) and the end would put back
            // only one. The older goes first: a kill before the new one is in
            // leaves the system's route as the system has it now.
            dropLoweredCopies(*held);
            if (!quiet)
                QSLOG(RM_EVENT, kQSLogInfo,
                      "route to %u.%u.%u.%u/%u.%u.%u.%u via %u.%u.%u.%u dev %s came back with other attributes: "
                      "its lowered copy is replaced",
                      IPQ(s.dest), IPQ(s.netmask), IPQ(s.gateway), ifName(s));
            // The system's latest route is the one the end puts back.
            copyAttrs(*held, sys);
            beforeChange();
        }
        if (!quiet)
            QSLOG(RM_EVENT, kQSLogInfo,
              "modifying the metric for a conflicting route to %u.%u.%u.%u/%u.%u.%u.%u "
              "gw %u.%u.%u.%u metric %d",
              IPQ(s.dest), IPQ(s.netmask), IPQ(s.gateway), ROUTE_CONFLICT_METRIC);
        // The lowered copy first: a kill in between leaves both copies, never
        // neither, and the restore tells the two apart.
        addSystemRoute(sys, ROUTE_CONFLICT_METRIC);
        // Deletes only the copy at s's own metric, so the lowered copy just added stays.
        kernelDelete(s.dest, s.netmask, s.gateway, s.metric, false);
    } else if (!once || !holds(m_ignore_route_list, s)) {
        record(m_ignore_route_list, s);
    }
    if (!quiet)
        QSLOG(RM_EVENT, kQSLogInfo,
          "adding a conflicting route with a lower metric to %u.%u.%u.%u/%u.%u.%u.%u gw "
          "%u.%u.%u.%u metric %d",
          IPQ(s.dest), IPQ(s.netmask), IPQ(n.gateway), (int)n.metric);
    add_route_entry(makeEntry(s.dest, s.netmask, n.gateway, n.metric, n.if_id, n.data));
}

// Adds a tunnel route after taking over system routes from m_curr_route_list: those that conflict
// when checking is on and, for a default route, every other default. Loopback, broadcast,
// 127-gateway and server routes are passed over. It reads no table itself and relies on the one
// init or a later refresh read.
int RouteMonitorBase::addRoute(uint32_t dest, uint32_t mask, uint32_t gw, uint32_t metric,
                               uint32_t if_id, const uint8_t* data) {
    RouteEntry n = makeEntry(dest, mask, gw, metric, if_id, data);
    bool isDefault = dest == 0 && mask == 0;
    const int leftBefore = m_ignore_route_list.count();
    if (m_check_route_conflicts || isDefault) {
        // A tunnel metric at or above ROUTE_CONFLICT_METRIC would not outrank the lowered copies
        // it leaves behind.
        QS_ASSERT(metric < ROUTE_CONFLICT_METRIC);
        for (QSListItem* it = m_curr_route_list.getHead(); it;
             it = m_curr_route_list.getNext(it)) {
            const RouteEntry s = *entryOf(m_curr_route_list, it);
            if (isLoopbackOrBroadcast(s.dest) || ipb(s.gateway, 0) == 127) continue;
            if (isServer(s.dest)) continue;
            bool handled = (m_check_route_conflicts && check_route_conflict(n, s, n.gateway)) ||
                           (isDefault && s.dest == 0 && s.netmask == 0);
            if (!handled) continue;
            takeOver(n, s, false);
        }
    }
    // The routes left in place go on record too: the restore tells them from
    // routes the system adds later.
    if (m_ignore_route_list.count() != leftBefore) beforeChange();
    QSLOG(RM_EVENT, kQSLogInfo,
          "adding route to %u.%u.%u.%u/%u.%u.%u.%u with gw %u.%u.%u.%u, metric %d, if_id %d",
          IPQ(dest), IPQ(mask), IPQ(gw), (int)metric, (int)if_id);
    return add_route_entry(n);
}

// Makes sure next hop gw is reached by a host route. A /32 to gw the system has already is kept as
// it stood, recorded in the exclude and delete lists unless it is ours or recorded before;
// otherwise a /32 to gw on the best route's device is added at metric 1. m_gw_addr is set only
// when the route is the tunnel's.
bool RouteMonitorBase::addGatewayRoute(uint32_t gw) {
    const RouteEntry* found = get_best_route(gw, kHostMask, m_curr_route_list);
    if (!found) {
        QSLOG(RM_EVENT, kQSLogError,
              "Failed to find a route for the default gateway , which is %u.%u.%u.%u", IPQ(gw));
        return false;
    }
    RouteEntry best = *found;
    QSLOG(RM_EVENT, kQSLogInfo,
          "best route to gateway: %u.%u.%u.%u/%u.%u.%u.%u gw %u.%u.%u.%u via 0x%08X metric %d",
          IPQ(best.dest), IPQ(best.netmask), IPQ(best.gateway), best.if_id, (int)best.metric);
    if (best.dest == gw && best.netmask == kHostMask) {
        QSLOG(RM_EVENT, kQSLogInfo, "next hop gateway route already exists");
        // Ours from an earlier connect: not a system route to put back later.
        if (isOwnRoute(best)) {
            m_gw_addr = gw;
            return true;
        }
        if (isKeptSystemRoute(best)) return true;  // recorded at an earlier connect
        return record(m_exclude_route_list, best) && record(m_del_route_list, best);
    }
    QSLOG(RM_EVENT, kQSLogInfo, "attempting to add route to next hop gateway");
    // No gateway: gw is reached on the link of the best route's device.
    if (addRoute(gw, kHostMask, 0, 1, best.if_id, best.data) != 0) {
        QSLOG(RM_EVENT, kQSLogError, "Failed to add a route to the OXA's next hop gateway");
        return false;
    }
    m_gw_addr = gw;
    return true;
}

// Pins the tunnel server dest to the system's current way: refreshes the table, finds the best
// route that is not the tunnel's, secures its next hop first, then adds or keeps a /32 to dest. A
// host route of ours that leaves another way than the system's goes first, so a reconnect follows
// a new network. if_id gets the best route's interface index; a false answer leaves it unchanged.
bool RouteMonitorBase::addServerRoute(uint32_t dest, uint32_t& if_id) {
    QSLOG(RM_EVENT, kQSLogInfo, " Collecting latest routes from the system");
    get_curr_routes();
    if (ipb(dest, 0) == 127) {
        QSLOG(RM_EVENT, kQSLogInfo,
              "Server destination is a localhost address (%u.%u.%u.%u), will not add a host route",
              IPQ(dest));
        return false;
    }
    // The system's own way there: the tunnel's host routes only follow it,
    // so that a reconnect after a change of networks takes the new one.
    const RouteEntry* found = get_best_route(dest, kHostMask, m_curr_route_list, true);
    if (!found) {
        QSLOG(RM_EVENT, kQSLogError, "Failed to find a route for %u.%u.%u.%u", IPQ(dest));
        return false;
    }
    RouteEntry best = *found;
    QSLOG(RM_EVENT, kQSLogInfo,
          "best route to %u.%u.%u.%u is %u.%u.%u.%u/%u.%u.%u.%u via 0x%08X metric: %d", IPQ(dest),
          IPQ(best.dest), IPQ(best.netmask), best.if_id, (int)best.metric);
    // The device name is kept for handleAddrRemoval, which ends the session when this interface
    // loses its address.
    memset(m_sys_if_name, 0, sizeof m_sys_if_name);
    memcpy(m_sys_if_name, best.data, sizeof best.data);
    // m_gw_addr is cleared so addGatewayRoute sets it afresh; a failure puts the old value back,
    // and success lets dropOldNextHop remove the old next hop's route.
    const uint32_t oldGw = m_gw_addr;
    m_gw_addr = 0;
    if (best.gateway && !addGatewayRoute(best.gateway)) {
        m_gw_addr = oldGw;
        return false;
    }
    const RouteEntry* mine = ownHostRoute(dest);
    // A zeroed entry when there is none; it is read only while mine is set.
    RouteEntry pinned = mine ? *mine : RouteEntry();
    if (mine && movedFrom(pinned, best)) {
        QSLOG(RM_EVENT, kQSLogInfo,
              "the way to %u.%u.%u.%u now leaves via %u.%u.%u.%u dev %s: its host route via "
              "%u.%u.%u.%u dev %s goes",
              IPQ(dest), IPQ(best.gateway), ifName(best), IPQ(pinned.gateway), ifName(pinned));
        delRoute(pinned.dest, pinned.netmask, pinned.gateway, pinned.if_id);
        beforeChange();  // the record without it
        mine = nullptr;
    }
    // Either our pinned route, still on the right way, or the system's own /32 to dest: nothing
    // new is added, though our pinned route goes back into the kernel when the last read did not
    // show it.
    if (mine || (best.dest == dest && best.netmask == kHostMask)) {
        if (mine && !inKernel(pinned)) {
            QSLOG(RM_EVENT, kQSLogInfo,
                  "adding server route to the OXA: dest = %u.%u.%u.%u, gw = %u.%u.%u.%u, if_id = %d, dev = %s",
                  IPQ(dest), IPQ(pinned.gateway), (int)pinned.if_id, ifName(pinned));
            add_route_entry(pinned);
        } else {
            QSLOG(RM_EVENT, kQSLogInfo, "Host route to %u.%u.%u.%u already exists, will not add a new one",
                  IPQ(dest));
        }
        if_id = best.if_id;
        QSLOG(RM_EVENT, kQSLogError, "Setting Best route %x %x %x %x %s", best.dest, best.gateway,
              best.netmask, best.if_id, ifName(best));
        dropOldNextHop(oldGw);
        return true;
    }
    QSLOG(RM_EVENT, kQSLogInfo,
          "adding server route to the OXA: dest = %u.%u.%u.%u, gw = %u.%u.%u.%u, if_id = %d, dev = %s",
          IPQ(dest), IPQ(best.gateway), (int)best.if_id, ifName(best));
    if (add_route_entry(makeEntry(dest, kHostMask, best.gateway, 1, best.if_id, best.data)) != 0) {
        QSLOG(RM_EVENT, kQSLogError,
              "Failed to add a route to the OXA: dest = %u.%u.%u.%u, gw = %u.%u.%u.%u, if_id = %d",
              IPQ(dest), IPQ(best.gateway), (int)best.if_id);
        return false;
    }
    QSLOG(RM_EVENT, kQSLogError, "Setting Best route %x %x %x %x %s", best.dest, best.gateway,
          best.netmask, best.if_id, ifName(best));
    if_id = best.if_id;
    dropOldNextHop(oldGw);
    return true;
}

// Removes the tunnel's host route to the former next hop when the next hop changed; only an
// on-link one (no gateway) of the tunnel's own goes, and the callback is told after the delete.
void RouteMonitorBase::dropOldNextHop(uint32_t oldGw) {
    if (!oldGw || oldGw == m_gw_addr) return;
    const RouteEntry* r = ownHostRoute(oldGw);
    if (!r || r->gateway != 0) return;
    RouteEntry old = *r;
    QSLOG(RM_EVENT, kQSLogInfo, "the host route to the former next hop %u.%u.%u.%u goes", IPQ(oldGw));
    delRoute(old.dest, old.netmask, old.gateway, old.if_id);
    beforeChange();  // the record without it
}

int RouteMonitorBase::addExcludeRoute(uint32_t addr, uint32_t mask) {
    const RouteEntry* found = get_best_route(addr, mask, m_curr_route_list);
    if (!found) {
        QSLOG(RM_EVENT, kQSLogError, "Failed to get Best Route for: %u.%u.%u.%u / %u.%u.%u.%u,",
              IPQ(addr), IPQ(mask));
        return -1;
    }
    RouteEntry best = *found;
    // The system routes exactly this network already (the same prefix, not a
    // wider one that merely starts at the same address).
    if (best.dest == addr && best.netmask == mask) {
        return record(m_exclude_route_list, best) && record(m_del_route_list, best) ? 0 : -1;
    }
    RouteEntry x = makeEntry(addr, mask, best.gateway, 1, best.if_id, best.data);
    if (addRecorded(m_exclude_route_list, x) != 0) {
        QSLOG(RM_EVENT, kQSLogError,
              "Failed to add a Exclude route to the OXA: dest = %u.%u.%u.%u, netmask = "
              "%u.%u.%u.%u, gw = %u.%u.%u.%u, if_id = %d",
              IPQ(addr), IPQ(mask), IPQ(best.gateway), (int)best.if_id);
        return -1;
    }
    return 0;
}

// Deletes the first entry with this destination, mask, gateway and interface index from the tunnel
// list, else the exclude list, then from the kernel; -1 when none is on record, and the record
// goes even when the kernel delete fails.
int RouteMonitorBase::delRoute(uint32_t dest, uint32_t mask, uint32_t gw, uint32_t if_id) {
    QSList* lists[] = {&m_route_list, &m_exclude_route_list};
    for (QSList* list : lists) {
        for (QSListItem* it = list->getHead(); it; it = list->getNext(it)) {
            const RouteEntry* r = entryOf(*list, it);
            if (r->dest == dest && r->netmask == mask && r->gateway == gw && r->if_id == if_id) {
                list->remove(it);
                return do_del_route(dest, mask, gw, if_id);
            }
        }
    }
    return -1;
}

// Undoes the tunnel's changes in three steps: kept records are dropped, every tunnel and exclude
// route is deleted, then each lowered system route is put back. putBackSystemRoute consults the
// lowered records through wasThereBefore and systemRecordOf, which is why they stay listed until
// the last one is handled.
void RouteMonitorBase::restoreRoutes() {
    // A system route recorded as it stood was never changed: it stays as the
    // system has it now, gone or not.
    for (QSListItem* it = m_del_route_list.getHead(); it;) {
        QSListItem* next = m_del_route_list.getNext(it);
        const RouteEntry d = *entryOf(m_del_route_list, it);
        if (isKeptSystemRoute(d)) {
            for (QSListItem* x = m_exclude_route_list.getHead(); x; x = m_exclude_route_list.getNext(x)) {
                if (sameEntry(*entryOf(m_exclude_route_list, x), d)) {
                    m_exclude_route_list.remove(x);
                    break;
                }
            }
            m_del_route_list.remove(it);
        }
        it = next;
    }
    // delRoute removes the head entry each time, so the loops end even when a kernel delete fails.
    QSList* lists[] = {&m_route_list, &m_exclude_route_list};
    for (QSList* list : lists) {
        while (QSListItem* it = list->getHead()) {
            RouteEntry r = *entryOf(*list, it);
            delRoute(r.dest, r.netmask, r.gateway, r.if_id);
        }
    }
    // Every record stays until all are done: each tells the others' routes
    // from one added meanwhile.
    for (QSListItem* it = m_del_route_list.getHead(); it; it = m_del_route_list.getNext(it)) {
        RouteEntry r = *entryOf(m_del_route_list, it);
        QSLOG(RM_EVENT, kQSLogInfo, "restoring route to %u.%u.%u.%u", IPQ(r.dest));
        putBackSystemRoute(r);
    }
    // m_ignore_route_list is not cleared here.
    m_del_route_list.reset();
}

bool RouteMonitorBase::wasThereBefore(const RouteEntry& k) const {
    // A system route the tunnel lowered too (at its metric or lowered), or
    // one it left in place, at whatever metric the system gives it now (a
    // network manager re-adds a default at a worse one when its network
    // loses the internet).
    if (systemRecordOf(k)) return true;
    for (QSListItem* it = m_ignore_route_list.getHead(); it; it = m_ignore_route_list.getNext(it)) {
        const RouteEntry* l = entryOf(m_ignore_route_list, it);
        if (sameRoute(*l, k) && sameDev(*l, k)) return true;
    }
    // A record of the version before names none: every route the tunnel's
    // would outrank may have been one.
    return m_older_record && k.metric > m_zr_if_metric;
}

// Reads the table afresh and puts lowered route r back at its own metric unless the system moved
// on: when its lowered copy is gone (in a record of this version) or another route to the same
// network appeared that is neither the tunnel's nor one there before, r is left as it is. When r
// also came back at another metric, only its lowered copies go.
void RouteMonitorBase::putBackSystemRoute(const RouteEntry& r) {
    get_curr_routes();
    bool lowered = false, again = false;
    const RouteEntry* other = nullptr;
    for (QSListItem* it = m_curr_route_list.getHead(); it; it = m_curr_route_list.getNext(it)) {
        const RouteEntry* k = entryOf(m_curr_route_list, it);
        if (k->dest != r.dest || k->netmask != r.netmask) continue;
        if (sameRoute(*k, r) && sameDev(*k, r)) {
            // The same route at another metric than the lowered one was
            // added again meanwhile (a DHCP renewal): not another route.
            if (k->metric == ROUTE_CONFLICT_METRIC)
                lowered = true;
            else
                again = true;
            continue;
        }
        // The tunnel's routes and routes that were there before the tunnel are no sign that the
        // system replaced r; the first route of any other kind is.
        if ((m_tunnel_addr && k->gateway == m_tunnel_addr) || isTunnelRoute(*k) || wasThereBefore(*k)) continue;
        if (!other) other = k;
    }
    // Neither copy in a record of the version before, which deleted a route
    // before it added its lowered copy: the lowering may have been cut
    // short by the kill, and no route at all is the worse guess.
    const bool cutShort = m_older_record && !lowered && !again;
    if (!lowered && !cutShort) {
        QSLOG(RM_EVENT, kQSLogInfo,
              "route to %u.%u.%u.%u/%u.%u.%u.%u via %u.%u.%u.%u dev %s left as the system has it: its "
              "lowered copy is gone",
              IPQ(r.dest), IPQ(r.netmask), IPQ(r.gateway), ifName(r));
        return;
    }
    if (other) {
        QSLOG(RM_EVENT, kQSLogInfo,
              "route to %u.%u.%u.%u/%u.%u.%u.%u via %u.%u.%u.%u dev %s left as the system has it: "
              "another route to that destination was added (via %u.%u.%u.%u dev %s metric %d)",
              IPQ(r.dest), IPQ(r.netmask), IPQ(r.gateway), ifName(r), IPQ(other->gateway), ifName(*other),
              (int)other->metric);
        return;
    }
    // Every copy: one a version before left beside another goes too.
    if (lowered) dropLoweredCopies(r);
    if (again) {
        QSLOG(RM_EVENT, kQSLogInfo,
              "route to %u.%u.%u.%u/%u.%u.%u.%u via %u.%u.%u.%u dev %s was added again meanwhile: only "
              "its lowered copy removed",
              IPQ(r.dest), IPQ(r.netmask), IPQ(r.gateway), ifName(r));
        return;
    }
    // r carries the attributes read when it was lowered, so addSystemRoute brings it back with
    // them when it can.
    addSystemRoute(r, r.metric);
    QSLOG(RM_EVENT, kQSLogInfo, "route to %u.%u.%u.%u/%u.%u.%u.%u via %u.%u.%u.%u dev %s put back at metric %d%s",
          IPQ(r.dest), IPQ(r.netmask), IPQ(r.gateway), ifName(r), (int)r.metric,
          cutShort ? ": its lowering was cut short" : "");
}

// ------------------------------------------------------------------ monitor

void RouteMonitorBase::setTimeout(uint32_t seconds) {
    // Zero cancels the periodic check; any other value arms the timer for that many seconds and is
    // kept in m_timeout for re-arming.
    m_timeout = seconds;
    if (seconds == 0) {
        m_timer.cancel();
        return;
    }
    m_timer.setTimer((int)seconds);
    QSLOG(RM_EVENT, kQSLogInfo, "starting the route monitor...");
}

// Unregisters each handle before its descriptor closes so the event loop never watches a closed
// one; the pending-pass and overrun flags go with the timer that served them. A second call finds
// both descriptors at -1.
void RouteMonitorBase::closeNetlink() {
    if (m_ioHandle.isRegistered()) m_ioHandle.unregister();
    if (m_nlfd >= 0) close(m_nlfd);
    m_nlfd = -1;
    if (m_tickHandle.isRegistered()) m_tickHandle.unregister();
    if (m_tickfd >= 0) close(m_tickfd);
    m_tickfd = -1;
    m_pass_pending = false;
    m_overrun = false;
}

// Refreshes and logs the table, leaves the hold state, arms the periodic check and opens the event
// socket unless netlinkOpen reports one open, so a socket kept by hold is reused.
int RouteMonitorBase::start(bool monitorRoutes) {
    get_curr_routes();
    logRoutes("system routes: ", m_curr_route_list);
    logRoutes("monitored routes: ", m_route_list);
    logRoutes("Excluded Routes: ", m_exclude_route_list);
    m_monitor_routes = monitorRoutes;
    m_holding = false;
    setTimeout(kCheckInterval);
    return netlinkOpen() ? 0 : openNetlink();
}

// While holding, handleTimer only deals with routes that take the tunnel's traffic, and
// handleNetlinkDatagram ignores address removals.
int RouteMonitorBase::hold() {
    m_holding = true;
    setTimeout(kCheckInterval);
    QSLOG(RM_EVENT, kQSLogInfo, "the tunnel's routes stand while it reconnects: routes taking their traffic are "
          "still taken back");
    // The socket of the tunnel that was up goes on: no route added meanwhile is missed.
    return netlinkOpen() ? 0 : openNetlink();
}

// Closes any earlier socket and tick timer first. The event socket is made non-blocking because
// handleIo reads once per readiness and treats EAGAIN as nothing to do. A tick timer that cannot
// be made still answers 0: routeAppeared then runs each pass at once instead of spacing them.
int RouteMonitorBase::openNetlink() {
    closeNetlink();
    m_nlfd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (m_nlfd < 0) {
        QSLOG(RM_EVENT, kQSLogError, "failed to open netlink socket errno = %d", errno);
        return -1;
    }
    struct sockaddr_nl addr;
    memset(&addr, 0, sizeof addr);
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = 0;  // the kernel picks a free port id
    // Route changes too: a route that takes the tunnel's traffic is taken
    // back as it appears, not at the next check.
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    if (bind(m_nlfd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        QSLOG(RM_EVENT, kQSLogError, "failed to bind netlink socket errno = %d", errno);
        return -1;
    }
    int fl = fcntl(m_nlfd, F_GETFL);
    if (fl < 0 || fcntl(m_nlfd, F_SETFL, fl | O_NONBLOCK) != 0 || !m_ioHandle.registerFd(m_nlfd)) {
        QSLOG(RM_EVENT, kQSLogError, "failed to open netlink socket errno = %d", errno);
        closeNetlink();
        return -1;
    }
    m_ioHandle.wantEvents(true, false);
    m_tickfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_tickfd < 0 || !m_tickHandle.registerFd(m_tickfd)) {
        QSLOG(RM_EVENT, kQSLogError, "failed to open the route event timer errno = %d", errno);
        if (m_tickfd >= 0) close(m_tickfd);
        m_tickfd = -1;
    } else {
        m_tickHandle.wantEvents(true, false);
    }
    QSLOG(RM_EVENT, kQSLogInfo, "opened netlink socket %d", m_nlfd);
    return 0;
}

// Spaces take-back passes at least kTakeBackSpacingMs apart: the first event, or one after the
// spacing, runs a pass now; otherwise the tick timer is set for the rest and later events join
// that pending pass. A pass at 1000 ms and an event at 1030 ms set the timer for 70 ms.
bool RouteMonitorBase::routeAppeared() {
    if (m_pass_pending) return true;  // the pass to come sees this route too
    const int64_t wait = m_last_pass_ms + kTakeBackSpacingMs - monotonicMs();
    if (m_last_pass_ms == 0 || wait <= 0 || m_tickfd < 0) return takeBackPass();
    struct itimerspec its;
    memset(&its, 0, sizeof its);
    its.it_value.tv_sec = time_t(wait / 1000);
    its.it_value.tv_nsec = long(wait % 1000) * 1000000;
    // When the timer cannot be set the pass runs at once rather than being lost.
    if (timerfd_settime(m_tickfd, 0, &its, nullptr) != 0) return takeBackPass();
    m_pass_pending = true;
    return true;
}

// Reading the timerfd clears its readiness; a tick with no pass pending runs nothing.
bool RouteMonitorBase::onTick() {
    uint64_t expirations = 0;
    if (read(m_tickfd, &expirations, sizeof expirations) < 0 && errno != EAGAIN) {
        QSLOG(RM_EVENT, kQSLogError, "failed to read the route event timer errno = %d", errno);
    }
    if (!m_pass_pending) return true;
    m_pass_pending = false;
    return takeBackPass();
}

// Refreshes the table and, with route monitoring and conflict checks both on, ends the session on
// a conflict (answering false); otherwise it takes back routes that take the tunnel's traffic.
// With no tunnel routes nothing is at stake and the table is not read.
bool RouteMonitorBase::takeBackPass() {
    m_last_pass_ms = monotonicMs();
    m_event_passes++;
    if (m_route_list.count() == 0) return true;
    get_curr_routes();
    if (m_monitor_routes && m_check_route_conflicts) return !endOnConflict(m_curr_route_list, " as it appeared");
    takeBackIn(m_curr_route_list, " as it appeared");
    return true;
}

// Allows kTakeBackLogsPerSecond logs in each wall-clock second and counts the rest; the first call
// in a later second reports that count, so five take-backs in one second log three and report 2
// more.
bool RouteMonitorBase::logBudget() {
    const time_t now = time(nullptr);
    if (now != m_log_second) {
        if (m_logs_dropped)
            QSLOG(RM_EVENT, kQSLogWarn, "%u more system routes were taken back (not logged)", m_logs_dropped);
        m_log_second = now;
        m_logs_this_second = 0;
        m_logs_dropped = 0;
    }
    if (m_logs_this_second < kTakeBackLogsPerSecond) {
        m_logs_this_second++;
        return true;
    }
    m_logs_dropped++;
    return false;
}

// Cancels the periodic check and closes the event socket; the records stay for restoreRoutes or
// the destructor.
void RouteMonitorBase::stop() {
    setTimeout(0);
    closeNetlink();
}

// Refreshes the table and reports, with a log, whether the system's way to the server differs from
// the pinned host route.
bool RouteMonitorBase::serverPathMoved() {
    get_curr_routes();
    return pathMovedIn(m_curr_route_list);
}

// False for a server that is not IPv4, for no pinned route, and when the system has no way of its
// own; log false lets handleTimer ask at each check without logging.
bool RouteMonitorBase::pathMovedIn(const QSList& table, bool log) {
    if (!m_remote_is_ipv4) return false;
    const RouteEntry* pinned = ownHostRoute(m_remote_addr);
    if (!pinned) return false;
    const RouteEntry* best = bestIn(m_remote_addr, kHostMask, table, true, false);
    // With no way of the system's at all the pinned one is all there is.
    if (!best || !movedFrom(*pinned, *best)) return false;
    if (!log) return true;
    QSLOG(RM_EVENT, kQSLogWarn,
          "the way to the OXA %u.%u.%u.%u now leaves via %u.%u.%u.%u dev %s, not via the pinned "
          "%u.%u.%u.%u dev %s",
          IPQ(m_remote_addr), IPQ(best->gateway), ifName(*best), IPQ(pinned->gateway), ifName(*pinned));
    return true;
}

// Refreshes the table and answers how many routes were taken back.
int RouteMonitorBase::takeBackTunnelTraffic() {
    get_curr_routes();
    return takeBackIn(m_curr_route_list);
}

// The first tunnel route via the tunnel address whose traffic system route k takes. k must not be
// loopback, broadcast, the server, the next hop, the tunnel address, a tunnel route, excluded,
// already lowered or on the tunnel's device. A tunnel route to the same network at a better metric
// means k takes nothing. A conflict counts only with checking on; two defaults count when k's
// metric is no worse. With m_tunnel_addr unset nothing is taken.
const RouteEntry* RouteMonitorBase::trafficTakenBy(const RouteEntry& k, const QSList& table) const {
    if (isLoopbackOrBroadcast(k.dest) || ipb(k.gateway, 0) == 127) return nullptr;
    if (isServer(k.dest) || isNextHop(k.dest) || (m_tunnel_addr && k.dest == m_tunnel_addr)) return nullptr;
    if (!m_tunnel_addr || k.gateway == m_tunnel_addr || isTunnelRoute(k) || inExcludeRange(k)) return nullptr;
    if (k.metric == ROUTE_CONFLICT_METRIC && systemRecordOf(k)) return nullptr;  // lowered already
    // A route on the tunnel's own device carries into the tunnel.
    for (QSListItem* it = table.getHead(); it; it = table.getNext(it)) {
        const RouteEntry* e = entryOf(table, it);
        if (e->gateway == m_tunnel_addr && k.data[0] && strncmp(ifName(*e), ifName(k), sizeof k.data) == 0)
            return nullptr;
    }
    const RouteEntry* by = nullptr;
    for (QSListItem* it = m_route_list.getHead(); it; it = m_route_list.getNext(it)) {
        const RouteEntry* t = entryOf(m_route_list, it);
        if (t->gateway != m_tunnel_addr) continue;
        // The tunnel's own route to the same network wins over it.
        if (t->dest == k.dest && t->netmask == k.netmask && t->metric < k.metric) return nullptr;
        bool bothDefault = t->dest == 0 && t->netmask == 0 && k.dest == 0 && k.netmask == 0;
        if (!by && ((m_check_route_conflicts && check_route_conflict(*t, k, m_tunnel_addr)) ||
                    (bothDefault && k.metric <= t->metric)))
            by = t;
    }
    return by;
}

// The routes are collected before any takeover, so the tunnel routes takeOver adds to m_route_list
// are not weighed in the same scan; answers how many were taken back, and the left-in-place
// records reach the callback once for the whole pass.
int RouteMonitorBase::takeBackIn(const QSList& table, const char* when) {
    // With MONITOR_ROUTES and conflicts handled the check ends the session on such a route.
    if (m_monitor_routes && m_check_route_conflicts) return 0;
    std::vector<std::pair<RouteEntry, RouteEntry>> taken;  // the tunnel's route, the system's
    for (QSListItem* it = table.getHead(); it; it = table.getNext(it)) {
        const RouteEntry* k = entryOf(table, it);
        if (const RouteEntry* t = trafficTakenBy(*k, table)) taken.emplace_back(*t, *k);
    }
    const int leftBefore = m_ignore_route_list.count();
    for (const auto& p : taken) {
        const RouteEntry& k = p.second;
        const bool loud = logBudget();
        if (loud)
            QSLOG(RM_EVENT, kQSLogWarn,
              "the system's route to %u.%u.%u.%u/%u.%u.%u.%u via %u.%u.%u.%u dev %s metric %d takes the "
              "tunnel's traffic: taken back%s",
              IPQ(k.dest), IPQ(k.netmask), IPQ(k.gateway), ifName(k), (int)k.metric, when);
        // once reuses records of earlier take-backs; a log the budget refuses also silences
        // takeOver's own logs.
        takeOver(p.first, k, true, !loud);
    }
    if (m_ignore_route_list.count() != leftBefore) beforeChange();
    return (int)taken.size();
}

void RouteMonitorBase::disconnectSession(uint32_t reason) {
    if (m_disconnectFn) m_disconnectFn(m_session, reason);
}

// Removes from curr the routes the tunnel accounts for, so the checks after it see only the
// tunnel's copies and new routes: one same route worse than m_zr_if_metric for each left-in-place
// and each lowered record, and every route inside an exclude range except the server's. For the
// table list removal frees nothing, its items living in m_entries.
void RouteMonitorBase::dropKnownRoutes(QSList& curr) {
    for (QSListItem* i = m_ignore_route_list.getHead(); i; i = m_ignore_route_list.getNext(i)) {
        const RouteEntry* ig = entryOf(m_ignore_route_list, i);
        for (QSListItem* k = curr.getHead(); k; k = curr.getNext(k)) {
            const RouteEntry* e = entryOf(curr, k);
            if (sameRoute(*e, *ig) && e->metric > m_zr_if_metric) {
                curr.remove(k);
                break;
            }
        }
    }
    for (QSListItem* i = m_exclude_route_list.getHead(); i; i = m_exclude_route_list.getNext(i)) {
        const RouteEntry* x = entryOf(m_exclude_route_list, i);
        QSListItem* k = curr.getHead();
        while (k) {
            // next is taken before k is removed, since removal unlinks k.
            QSListItem* next = curr.getNext(k);
            const RouteEntry* e = entryOf(curr, k);
            if (prefixLen(x->netmask) <= prefixLen(e->netmask) &&
                ((e->dest ^ x->dest) & x->netmask) == 0 && !isServer(e->dest)) {
                QSLOG(RM_EVENT, kQSLogInfo,
                      "skipping exclude route %u.%u.%u.%u/%u.%u.%u.%u gw %u.%u.%u.%u metric %d via "
                      "0x%08X",
                      IPQ(x->dest), IPQ(x->netmask), IPQ(x->gateway), (int)x->metric, x->if_id);
                curr.remove(k);
            }
            k = next;
        }
    }
    for (QSListItem* i = m_del_route_list.getHead(); i; i = m_del_route_list.getNext(i)) {
        const RouteEntry* d = entryOf(m_del_route_list, i);
        for (QSListItem* k = curr.getHead(); k; k = curr.getNext(k)) {
            const RouteEntry* e = entryOf(curr, k);
            if (sameRoute(*e, *d) && e->metric > m_zr_if_metric) {
                curr.remove(k);
                break;
            }
        }
    }
}

// Drops the known routes from curr, then ends the session on the first remaining route that
// conflicts with a tunnel route and answers true; tunnel routes, the tunnel address, the server
// and the next hop never count.
bool RouteMonitorBase::endOnConflict(QSList& curr, const char* when) {
    dropKnownRoutes(curr);
    for (QSListItem* t = m_route_list.getHead(); t; t = m_route_list.getNext(t)) {
        const RouteEntry* tr = entryOf(m_route_list, t);
        for (QSListItem* k = curr.getHead(); k; k = curr.getNext(k)) {
            const RouteEntry* e = entryOf(curr, k);
            if (isLoopbackOrBroadcast(e->dest)) continue;
            // A route through a 127 gateway conflicts only with a tunnel route through one too.
            if (ipb(e->gateway, 0) == 127 && ipb(tr->gateway, 0) != 127) continue;
            // The tunnel route's own copy in the kernel; for the server any metric counts as its
            // copy.
            if (sameRoute(*e, *tr) && (e->metric == tr->metric || isServer(e->dest))) continue;
            if (isTunnelRoute(*e) || e->dest == m_tunnel_addr || isServer(e->dest) || isNextHop(e->dest)) continue;
            if (!check_route_conflict(*tr, *e, m_tunnel_addr)) continue;
            QSLOG(RM_EVENT, kQSLogError,
                  "Unauthorized new route to %u.%u.%u.%u/%u.%u.%u.%u has been added "
                  "(conflicts with our route to %u.%u.%u.%u), disconnecting%s",
                  IPQ(e->dest), IPQ(e->netmask), IPQ(tr->dest), when);
            logRoutes("system routes: ", curr);
            disconnectSession(kRouteMonitorAlarmReason);
            return true;
        }
    }
    return false;
}

// The periodic check. While holding it only deals with routes taking the tunnel's traffic.
// Otherwise it reports a moved server path, takes back such routes, lets the session act on the
// move, then checks each tunnel route: its kernel copy is found and removed from curr, a conflict
// ends the session when monitoring, and a missing route is re-added (the server's through
// addServerRoute) or, when monitoring, ends the session.
bool RouteMonitorBase::handleTimer(QsIoTimer*) {
    if (m_holding) {
        // Reconnecting: only what takes the tunnel's traffic is looked at.
        if (m_route_list.count()) {
            get_curr_routes();
            if (m_monitor_routes && m_check_route_conflicts) {
                if (endOnConflict(m_curr_route_list, "")) return true;
            } else {
                // Without both monitoring and conflict checks, routes taking the tunnel's traffic
                // are taken over even during a reconnect.
                takeBackIn(m_curr_route_list);
            }
        }
        // The timer fires once per arming, so each check arms the next.
        if (m_timeout) m_timer.setTimer((int)m_timeout);
        return true;
    }
    if (m_route_list.count() == 0) {
        QSLOG(RM_EVENT, kQSLogInfo, "no routes to monitor");
        if (m_timeout) m_timer.setTimer((int)m_timeout);
        return true;
    }
    get_curr_routes();  // a failed read leaves the list empty: every route counts as missing
    QSList& curr = m_curr_route_list;
    // A channel pinned to a next hop the system no longer takes may still
    // carry, or carry nothing (the old network is gone): the session tells,
    // and reconnects over the new way only in the second case; it starts the
    // check again once the tunnel is back.
    const bool moved = m_pathMovedFn && pathMovedIn(curr, false);
    if (moved) {
        const RouteEntry* best = bestIn(m_remote_addr, kHostMask, curr, true, false);
        // A way always names its device; a zeroed record names none.
        if (best && !(m_moved_to.data[0] && sameRoute(*best, m_moved_to) &&
                      strncmp(ifName(*best), ifName(m_moved_to), sizeof best->data) == 0)) {
            m_moved_to = *best;
            pathMovedIn(curr);  // told once for each new way
        }
    } else {
        memset(&m_moved_to, 0, sizeof m_moved_to);
    }
    // The tunnel's traffic goes through it again before anything else.
    if (takeBackIn(curr) > 0) get_curr_routes();
    // When the session acts on the move this check ends here, and the timer is not re-armed.
    if (m_pathMovedFn && m_pathMovedFn(m_session, moved)) return true;

    // From here curr holds only routes the tunnel does not account for.
    dropKnownRoutes(curr);

    bool serverMissing = false;
    for (QSListItem* t = m_route_list.getHead(); t; t = m_route_list.getNext(t)) {
        const RouteEntry* tr = entryOf(m_route_list, t);
        QSListItem* copy = nullptr;
        for (QSListItem* k = curr.getHead(); k; k = curr.getNext(k)) {
            const RouteEntry* e = entryOf(curr, k);
            if (isLoopbackOrBroadcast(e->dest)) continue;
            if (ipb(e->gateway, 0) == 127 && ipb(tr->gateway, 0) != 127) continue;
            if (sameRoute(*e, *tr) && (e->metric == tr->metric || isServer(e->dest))) {
                copy = k;
                continue;
            }
            if (e->dest != m_tunnel_addr && !isServer(e->dest) && !isNextHop(e->dest) &&
                m_monitor_routes && m_check_route_conflicts &&
                check_route_conflict(*tr, *e, m_tunnel_addr)) {
                QSLOG(RM_EVENT, kQSLogError,
                      "Unauthorized new route to %u.%u.%u.%u/%u.%u.%u.%u has been added "
                      "(conflicts with our route to %u.%u.%u.%u), disconnecting",
                      IPQ(e->dest), IPQ(e->netmask), IPQ(tr->dest));
                logRoutes("system routes: ", curr);
                disconnectSession(kRouteMonitorAlarmReason);
                return true;
            }
        }
        // Removing the matched copy keeps one kernel route from serving as the copy of two tunnel
        // routes.
        if (copy) {
            curr.remove(copy);
            continue;
        }
        // A missing server host route is re-pinned once after the loop rather than copied back, so
        // it follows the system's current way.
        if (isServer(tr->dest) && tr->netmask == kHostMask) {
            QSLOG(RM_EVENT, kQSLogWarn, "adding the missing server route");
            serverMissing = true;
        } else if (m_monitor_routes) {
            QSLOG(RM_EVENT, kQSLogError,
                  "Route to destination %u.%u.%u.%u is missing mask %u.%u.%u.%u with gw "
                  "%u.%u.%u.%u, metric %d, if_id %d, disconnecting",
                  IPQ(tr->dest), IPQ(tr->netmask), IPQ(tr->gateway), (int)tr->metric,
                  (int)tr->if_id);
            logRoutes("system routes: ", curr);
            disconnectSession(kRouteMonitorAlarmReason);
            return true;
        } else {
            QSLOG(RM_EVENT, kQSLogWarn,
                  "adding back the missing route to %u.%u.%u.%u/%u.%u.%u.%u with gw %u.%u.%u.%u, "
                  "metric %d, if_id %d",
                  IPQ(tr->dest), IPQ(tr->netmask), IPQ(tr->gateway), (int)tr->metric,
                  (int)tr->if_id);
            // Without monitoring the route is re-added as recorded; the result is not checked, and
            // the next check tries again.
            do_add_route(tr->dest, tr->netmask, tr->gateway, tr->metric, tr->if_id, tr->data);
        }
    }
    if (serverMissing) {
        QSLOG(RM_EVENT, kQSLogInfo, "adding the missing server route");
        uint32_t ifId = 0;
        // The interface index it answers is not used here.
        addServerRoute(m_remote_addr, ifId);
    }
    if (m_timeout) m_timer.setTimer((int)m_timeout);
    return true;
}

// The tick timer's readiness goes to onTick; otherwise one datagram is read from the event socket.
// False comes back on a read error other than the transient ones, on an address loss that ends the
// session, or when a pass ends it on a conflict.
bool RouteMonitorBase::handleIo(QsIoHandle* handle) {
    if (handle == &m_tickHandle) return onTick();
    unsigned char buf[kNetlinkBuf];
    struct sockaddr_nl from;
    socklen_t fromLen = sizeof from;
    memset(&from, 0, sizeof from);
    ssize_t n = recvfrom(m_nlfd, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr*>(&from),
                         &fromLen);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
        if (errno == ENOBUFS) {
            // The kernel dropped messages it could not queue, and drops every
            // one (with no second error) until the queue has been read empty:
            // the look at the table comes then, or a route added meanwhile
            // would wait for the check.
            QSLOG(RM_EVENT, kQSLogWarn, "route events were lost: the table is looked at once the rest are read");
            m_overrun = true;
            return overrunOver() ? routeAppeared() : true;
        }
        QSLOG(RM_EVENT, kQSLogError, "failed to read from netlink socket errno = %d", errno);
        return false;
    }
    // Only the kernel speaks for the routing table.
    if (fromLen < sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) {
        QSLOG(RM_EVENT, kQSLogError, "netlink message not from the kernel ignored");
        return true;
    }
    if (!handleNetlinkDatagram(buf, (size_t)n)) return false;
    // Each later datagram checks whether the queue has drained; the first time it has, one pass
    // covers every lost event.
    return m_overrun && overrunOver() ? routeAppeared() : true;
}

// Peeks one byte without blocking: data waiting, or an error other than EAGAIN, means not drained;
// EAGAIN clears m_overrun and answers true.
bool RouteMonitorBase::overrunOver() {
    unsigned char b;
    if (recv(m_nlfd, &b, 1, MSG_PEEK | MSG_DONTWAIT) >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
        return false;
    m_overrun = false;
    return true;
}

bool RouteMonitorBase::handleNetlinkDatagram(const unsigned char* buf, size_t n) {
    // The kernel may put several messages into one datagram, each aligned to 4 bytes.
    size_t off = 0;
    bool routeCame = false;
    while (n - off >= kNlHeaderLen) {
        QSByteReader h(buf + off, n - off);
        uint32_t msgLen = 0;
        uint16_t type = 0;
        h.bytes(&msgLen, 4);
        h.bytes(&type, 2);
        // Route messages come with every change of the table (ours too): not each logged.
        QSLOG(RM_EVENT, type == RTM_NEWROUTE || type == RTM_DELROUTE ? kQSLogPara : kQSLogInfo,
              "got a netlink route update: type = %d", type);
        if (msgLen < kNlHeaderLen || msgLen > n - off) {
            QSLOG(RM_EVENT, kQSLogError, "netlink message length %u does not fit its datagram", msgLen);
            break;
        }
        // While reconnecting the first hop's interface may change: the session decides.
        if (type == RTM_DELADDR && !m_holding && !handleAddrRemoval(buf + off, msgLen)) return false;
        // kRouteMsgLen covers the header and the route record; the family is its first byte and
        // the table its fifth, after dst_len, src_len and tos.
        if (type == RTM_NEWROUTE && msgLen >= kRouteMsgLen) {
            QSByteReader rt(buf + off + kNlHeaderLen, msgLen - kNlHeaderLen);
            uint8_t family = 0, table = 0;
            rt.u8(family);
            rt.skip(3);
            rt.u8(table);
            // Only IPv4 additions to the main table start a look; deletions and other tables do
            // not.
            if (rt.ok() && family == AF_INET && table == RT_TABLE_MAIN) routeCame = true;
        }
        size_t step = ((size_t)msgLen + 3) / 4 * 4;
        off = step < n - off ? off + step : n;
    }
    // One look for the whole datagram; after an overrun the look once the queue is empty covers it.
    return routeCame && !m_overrun ? routeAppeared() : true;
}

// On an IPv4 address removal, ends the session and answers false when the address's label names
// the interface the server route leaves through; any other interface, a short or non-IPv4 message,
// or no server interface known yet answers true.
bool RouteMonitorBase::handleAddrRemoval(const unsigned char* buf, size_t len) {
    QSLOG(RM_EVENT, kQSLogPara, "got a netlink route update: type =RTM_DELADDR");
    if (len < kAddrMsgLen) {
        QSLOG(RM_EVENT, kQSLogError, "netlink packet too small!");
        return true;
    }
    QSByteReader msg(buf, len);
    uint8_t family = 0;
    msg.skip(kNlHeaderLen);
    msg.u8(family);
    // Skips the rest of the address record (prefix length, flags, scope and interface index) to
    // reach its attributes.
    msg.skip(kAddrMsgLen - kNlHeaderLen - 1);
    if (!msg.ok() || family != AF_INET) {
        QSLOG(RM_EVENT, kQSLogError, "not an IPV4 address change!");
        return true;
    }
    uint32_t addr = 0;
    // One byte longer than a 16-byte label, so even a full label ends in NUL.
    char name[17] = {0};
    while (msg.remaining() >= 4) {
        uint16_t rtaLen = 0, rtaType = 0;
        msg.bytes(&rtaLen, 2);
        msg.bytes(&rtaType, 2);
        if (rtaLen < 4 || (size_t)rtaLen - 4 > msg.remaining()) break;
        size_t payload = (size_t)rtaLen - 4;
        const unsigned char* p = msg.view(payload);
        if (rtaType == IFA_ADDRESS && payload >= 4) {
            memcpy(&addr, p, 4);
        } else if (rtaType == IFA_LABEL) {
            size_t k = payload < sizeof name - 1 ? payload : sizeof name - 1;
            memcpy(name, p, k);
            name[k] = 0;
        }
        size_t pad = ((size_t)rtaLen + 3) / 4 * 4 - rtaLen;
        if (pad > msg.remaining()) break;
        msg.skip(pad);
    }
    // A removal without IFA_LABEL leaves name empty, which never matches a known interface.
    if (m_sys_if_name[0] == 0 || strncmp(name, m_sys_if_name, sizeof m_sys_if_name) != 0) {
        QSLOG(RM_EVENT, kQSLogInfo, "unknown IF with addr %u.%u.%u.%u, ifname %s/%s went down!",
              IPQ(addr), name, m_sys_if_name);
        return true;
    }
    QSLOG(RM_EVENT, kQSLogError, "interface with addr %u.%u.%u.%u went down!", IPQ(addr));
    disconnectSession(kRouteMonitorConnectFailedReason);
    return false;
}
