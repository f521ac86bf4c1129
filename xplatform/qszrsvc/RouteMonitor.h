// The session's handle on its route table manager; every call forwards to
// the owned RouteMonitorBase (0 or false when there is none).
#pragma once

#include <stdint.h>

#include "xplatform/qszrsvc/RouteMonitorBase.h"

class RouteMonitor {
public:
    RouteMonitor(IpsecSession* session, RouteMonitorDisconnectFn disconnectFn);
    // Virtual, so a subclass deleted through a RouteMonitor pointer also frees the owned base.
    virtual ~RouteMonitor();
    // Copying is deleted because two copies would both delete the same owned m_rmon.
    RouteMonitor(const RouteMonitor&) = delete;
    RouteMonitor& operator=(const RouteMonitor&) = delete;

    // Virtual so a subclass can answer interface lookups itself; this one forwards to the base,
    // which answers 0 for every address.
    virtual int getIfIndex(uint32_t address);

    int init(uint32_t serverAddr);
    int init(uint32_t serverAddr, bool serverIsIpv4);
    int addRoute(uint32_t dest, uint32_t mask, uint32_t gw, uint32_t metric, uint32_t if_id,
                 const uint8_t* data);
    int delRoute(uint32_t dest, uint32_t mask, uint32_t gw, uint32_t if_id);
    bool addServerRoute(uint32_t dest, uint32_t& if_id);
    int addExcludeRoute(uint32_t addr, uint32_t mask);
    void setTunnelAddr(uint32_t addr);
    void setTunnelIfId(uint32_t id);
    void checkRouteConflicts(bool on);
    void restoreRoutes();
    int start(bool monitorRoutes);
    int hold();
    void stop();
    uint32_t getZrMetric() const;
    uint32_t getZrIfid() const;
    // The owned base itself, null when its allocation failed; it stays owned here and is deleted
    // with this object.
    RouteMonitorBase* getThis() const { return m_rmon; }

private:
    RouteMonitorBase* m_rmon;
};
