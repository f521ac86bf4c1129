// The tunnel's IPv4 route table manager: server host route, exclude routes,
// tunnel routes with conflict handling, an exact undo, and (once started) a
// periodic check of the kernel table plus a netlink watch of address removals
// and of routes that take the tunnel's traffic.
#pragma once

#include <stdint.h>

#include "xplatform/qsxp/QSList.h"
#include "xplatform/qsxp/QsIoDispatcher.h"
#include "xplatform/qszrsvc/RouteEntry.h"

class IpsecSession;
class RouteMonitorBase;

// How the monitor ends its session (the session's disconnect with the reason).
typedef bool (*RouteMonitorDisconnectFn)(IpsecSession* session, uint32_t reason);

// Disconnect reasons the monitor gives (values of the control protocol's
// ZR_ROUTE_MONITOR_ALARM and ZR_CONNECT_FAILED).
const uint32_t kRouteMonitorAlarmReason = 1;
const uint32_t kRouteMonitorConnectFailedReason = 6;

// Told before each change of the kernel's table, with the manager's lists
// already holding it, so that a record made then covers a kill in between.
typedef void (*RouteChangeFn)(void* ctx, const RouteMonitorBase& rm);

// Told by every periodic check whether the system now reaches the server
// through another next hop or interface than the host route the tunnel
// pinned (moved); true when the session takes the channel down to reconnect
// over the new way, because the pinned path no longer carries (the check
// then waits for the session to start it again).
typedef bool (*RoutePathMovedFn)(IpsecSession* session, bool moved);

// Metric given to demoted system routes; tunnel metrics stay below it.
#define ROUTE_CONFLICT_METRIC 10

class RouteMonitorBase : public QsIoHandler {
public:
    RouteMonitorBase(IpsecSession* session, RouteMonitorDisconnectFn disconnectFn);
    ~RouteMonitorBase() override;
    RouteMonitorBase(const RouteMonitorBase&) = delete;
    RouteMonitorBase& operator=(const RouteMonitorBase&) = delete;

    // Periodic check and address watch.
    bool handleIo(QsIoHandle* handle) override;
    bool handleTimer(QsIoTimer* timer) override;
    const char* getName() override;
    // 0: the tunnel interface has no identifier of its own.
    virtual int getIfIndex(uint32_t address);
    // Platform layer: kernel route add and delete, table read.
    virtual int do_add_route(uint32_t dest, uint32_t mask, uint32_t gw, uint32_t metric,
                             uint32_t if_id, const uint8_t* data);
    virtual int do_del_route(uint32_t dest, uint32_t mask, uint32_t gw, uint32_t if_id);
    virtual int get_curr_routes();

    // The first hop is an IPv4 server.
    int init(uint32_t serverAddr) { return init(serverAddr, true); }
    // serverIsIpv4 false: the first hop is IPv6 and no IPv4 route is the
    // server's (serverAddr is not looked at).
    int init(uint32_t serverAddr, bool serverIsIpv4);
    bool addServerRoute(uint32_t dest, uint32_t& if_id);
    int addExcludeRoute(uint32_t addr, uint32_t mask);
    int addRoute(uint32_t dest, uint32_t mask, uint32_t gw, uint32_t metric, uint32_t if_id,
                 const uint8_t* data);
    int delRoute(uint32_t dest, uint32_t mask, uint32_t gw, uint32_t if_id);
    // Deletes what the tunnel added and puts back what it lowered, where
    // the system has not changed it since.
    void restoreRoutes();
    // A system route the tunnel lowered (a record of m_del_route_list), back
    // at its own metric while its lowered copy is there and no other route
    // to its destination has come since; otherwise left as the system has it
    // (the same route added again, a DHCP renewal, is no other route: then
    // only the lowered copy goes; nor is a route the tunnel left in place,
    // at whatever metric it has now). The log says which.
    void putBackSystemRoute(const RouteEntry& r);
    // Records of a tunnel that ended without its restore (its journal), for
    // restoreRoutes: a route it added, a system route it lowered, one it
    // left in place.
    bool adoptAdded(const RouteEntry& e) { return record(m_route_list, e); }
    bool adoptLowered(const RouteEntry& e) { return record(m_del_route_list, e); }
    bool adoptLeft(const RouteEntry& e) { return record(m_ignore_route_list, e); }
    // The records adopted are of the version before, which listed no routes
    // left in place (so that any route ranking below the tunnel's may be
    // one of them) and deleted a route before it added its lowered copy (so
    // that neither copy in the kernel may be a lowering cut short by the
    // kill: it goes back).
    void adoptingOlderRecord() { m_older_record = true; }
    // A system route recorded as it stood (an exclude network or next hop
    // the system routed already): the tunnel never changes it.
    bool isKeptSystemRoute(const RouteEntry& e) const;

    void setTunnelAddr(uint32_t addr) { m_tunnel_addr = addr; }
    void setTunnelIfId(uint32_t id) { m_zr_if_id = id; }
    void checkRouteConflicts(bool on) { m_check_route_conflicts = on; }
    uint32_t getZrMetric() const { return m_zr_if_metric; }
    uint32_t getZrIfid() const { return m_zr_if_id; }

    int start(bool monitorRoutes);
    // While the session reconnects: the tunnel's routes stand, so a system
    // route that takes their traffic is still taken back (or, with
    // MONITOR_ROUTES and conflicts handled, ends the session), at once and
    // at each check; nothing else of the check runs. start() ends it.
    int hold();
    bool holding() const { return m_holding; }
    void stop();
    void setTimeout(uint32_t seconds);
    void setChangeHook(RouteChangeFn fn, void* ctx) {
        m_changeFn = fn;
        m_changeCtx = ctx;
    }
    void setPathMovedHook(RoutePathMovedFn fn) { m_pathMovedFn = fn; }
    // The check's look at the way to the server: true when the system's best
    // route there leaves through another next hop or interface than the host
    // route the tunnel pinned (reads the kernel's table).
    bool serverPathMoved();
    // A system route that now takes traffic the tunnel's routes carry (a
    // route the tunnel lowered, back ahead of the tunnel's metric; a new
    // default; with conflicts handled, any conflicting route) is taken back
    // as at set-up: lowered, or left with the tunnel's route to its network
    // beside it, and recorded. Reads the kernel's table; the number of
    // routes taken back. Nothing while the check ends the session on such a
    // route instead (MONITOR_ROUTES with conflicts handled).
    int takeBackTunnelTraffic();

    // What the manager holds (entries are RouteEntry*).
    const QSList& routeList() const { return m_route_list; }
    const QSList& delRouteList() const { return m_del_route_list; }
    const QSList& ignoreRouteList() const { return m_ignore_route_list; }
    const QSList& excludeRouteList() const { return m_exclude_route_list; }
    const QSList& sysRouteList() const { return m_sys_route_list; }
    const QSList& currRouteList() const { return m_curr_route_list; }
    int netlinkFd() const { return m_nlfd; }
    // Every message of one datagram from the kernel's routing socket; false
    // once the session has been ended.
    bool handleNetlinkDatagram(const unsigned char* buf, size_t n);
    // Passes that looked at the table because a route appeared (for tests).
    unsigned routeEventPasses() const { return m_event_passes; }
    uint32_t gatewayAddr() const { return m_gw_addr; }
    const char* sysIfName() const { return m_sys_if_name; }

private:
    // systemOnly: the tunnel's own routes are not candidates.
    const RouteEntry* get_best_route(uint32_t dest, uint32_t mask, const QSList& list,
                                     bool systemOnly = false);
    const RouteEntry* bestIn(uint32_t dest, uint32_t mask, const QSList& list, bool systemOnly,
                             bool log);
    bool isTunnelRoute(const RouteEntry& e) const;
    // k's metric as the system had it before the tunnel lowered it.
    uint32_t systemMetric(const RouteEntry& k) const;
    // The record of the system route k is (k as it was, or its lowered copy).
    const RouteEntry* systemRecordOf(const RouteEntry& k) const;
    bool wasThereBefore(const RouteEntry& k) const;
    const RouteEntry* ownHostRoute(uint32_t dest) const;
    bool pathMovedIn(const QSList& table, bool log = true);
    // when: how the pass came, for the log.
    int takeBackIn(const QSList& table, const char* when = "");
    // The tunnel route whose traffic k takes, or nullptr.
    const RouteEntry* trafficTakenBy(const RouteEntry& k, const QSList& table) const;
    // The set-up's handling of a system route s that conflicts with the
    // tunnel route n; once: a route recorded as it is now is not recorded again.
    void takeOver(const RouteEntry& n, const RouteEntry& s, bool once, bool quiet = false);
    void dropOldNextHop(uint32_t oldGw);
    bool inKernel(const RouteEntry& e) const;
    bool movedFrom(const RouteEntry& pinned, const RouteEntry& best) const;
    bool check_route_conflict(const RouteEntry& n, const RouteEntry& s, uint32_t gw) const;
    bool inExcludeRange(const RouteEntry& s) const;
    int add_route_entry(const RouteEntry& n);
    // Reads e's protocol, scope, type, flags and source from the kernel's
    // table (netlink); false when the route is not there.
    bool readAttrs(RouteEntry& e);
    // The record of the system route e lowered before, or nullptr.
    RouteEntry* heldRecord(const RouteEntry& e) const;
    // Deletes every lowered copy (at ROUTE_CONFLICT_METRIC, whatever its
    // attributes) of the system route e; the number deleted.
    int dropLoweredCopies(const RouteEntry& e);
    // A system route at metric, with what the kernel knew of it where known.
    int addSystemRoute(const RouteEntry& e, uint32_t metric);
    // Records e in list, tells the hook, then adds it to the kernel's table;
    // the entry goes again when the kernel refuses it.
    int addRecorded(QSList& list, const RouteEntry& e);
    void beforeChange();
    bool addGatewayRoute(uint32_t gw);
    int takeSysRoutesSnapshot();
    bool record(QSList& list, const RouteEntry& e);
    bool isOwnRoute(const RouteEntry& e) const;
    bool isServer(uint32_t dest) const { return m_remote_is_ipv4 && dest == m_remote_addr; }
    bool isNextHop(uint32_t dest) const { return m_gw_addr != 0 && dest == m_gw_addr; }
    int kernelDelete(uint32_t dest, uint32_t mask, uint32_t gw, uint32_t metric, bool anyMetric);
    void logRoutes(const char* title, const QSList& list);
    void disconnectSession(uint32_t reason);
    void closeNetlink();
    int openNetlink();
    // The route watch of a start before goes on (no route added meanwhile is missed).
    bool netlinkOpen() const {
        return m_nlfd >= 0 && m_ioHandle.isRegistered() && m_tickfd >= 0 && m_tickHandle.isRegistered();
    }
    bool handleAddrRemoval(const unsigned char* msg, size_t len);
    // A route appeared: looked at now, or once the pass before is
    // kTakeBackSpacingMs old (a manager that puts its route back at once
    // makes no busy loop). False once the session has been ended.
    bool routeAppeared();
    // After an overrun: true once the socket's queue has been read empty
    // (the kernel delivers again from then on).
    bool overrunOver();
    bool takeBackPass();
    bool onTick();
    // The system's routes the check leaves aside (kept, excluded, lowered).
    void dropKnownRoutes(QSList& curr);
    // MONITOR_ROUTES with conflicts handled: a conflicting route ends the
    // session (reason 1); true when it did.
    bool endOnConflict(QSList& curr, const char* when);
    bool logBudget();

    uint32_t m_remote_addr;
    bool m_remote_is_ipv4;
    uint32_t m_tunnel_addr;
    uint32_t m_gw_addr;
    uint32_t m_timeout;
    uint32_t m_zr_if_metric;
    uint32_t m_zr_if_id;
    bool m_monitor_routes;
    bool m_check_route_conflicts;
    bool m_older_record;
    bool m_holding;
    bool m_pass_pending;
    bool m_overrun;  // the kernel dropped route events; a look is owed
    int64_t m_last_pass_ms;
    unsigned m_event_passes;
    time_t m_log_second;
    unsigned m_logs_this_second;
    unsigned m_logs_dropped;
    int m_fd;
    int m_tickfd;
    QsIoHandle m_tickHandle;
    int m_nlfd;
    char m_sys_if_name[17];
    QsIoHandle m_ioHandle;
    IpsecSession* m_session;
    RouteMonitorDisconnectFn m_disconnectFn;
    RouteChangeFn m_changeFn;
    void* m_changeCtx;
    RoutePathMovedFn m_pathMovedFn;
    QsIoTimer m_timer;
    RouteEntry m_moved_to;  // the way to the server the check last told of; zero when none
    QSList m_route_list;
    QSList m_del_route_list;
    QSList m_ignore_route_list;
    QSList m_sys_route_list;
    QSList m_exclude_route_list;
    RouteEntry m_best_route;
    RouteEntry* m_entries;
    uint32_t m_entry_count;
    QSList m_curr_route_list;
};
