/*
 * Forwarding wrapper around one heap RouteMonitorBase. The constructor allocates it without
 * throwing, every method passes its arguments straight through, and each answers 0, false or
 * nothing when that allocation failed, so callers never see a null base.
 */
#include "xplatform/qszrsvc/RouteMonitor.h"

#include <new>

RouteMonitor::RouteMonitor(IpsecSession* session, RouteMonitorDisconnectFn disconnectFn)
    : m_rmon(new (std::nothrow) RouteMonitorBase(session, disconnectFn)) {}

// Deleting the base runs its destructor, which puts back the routes still on record and closes its
// sockets; delete on a null pointer does nothing.
RouteMonitor::~RouteMonitor() { delete m_rmon; }

int RouteMonitor::getIfIndex(uint32_t address) { return m_rmon ? m_rmon->getIfIndex(address) : 0; }

int RouteMonitor::init(uint32_t serverAddr) { return m_rmon ? m_rmon->init(serverAddr) : 0; }

int RouteMonitor::init(uint32_t serverAddr, bool serverIsIpv4) {
    return m_rmon ? m_rmon->init(serverAddr, serverIsIpv4) : 0;
}

int RouteMonitor::addRoute(uint32_t dest, uint32_t mask, uint32_t gw, uint32_t metric,
                           uint32_t if_id, const uint8_t* data) {
    return m_rmon ? m_rmon->addRoute(dest, mask, gw, metric, if_id, data) : 0;
}

int RouteMonitor::delRoute(uint32_t dest, uint32_t mask, uint32_t gw, uint32_t if_id) {
    return m_rmon ? m_rmon->delRoute(dest, mask, gw, if_id) : 0;
}

bool RouteMonitor::addServerRoute(uint32_t dest, uint32_t& if_id) {
    return m_rmon ? m_rmon->addServerRoute(dest, if_id) : false;
}

int RouteMonitor::addExcludeRoute(uint32_t addr, uint32_t mask) {
    return m_rmon ? m_rmon->addExcludeRoute(addr, mask) : 0;
}

void RouteMonitor::setTunnelAddr(uint32_t addr) {
    if (m_rmon) m_rmon->setTunnelAddr(addr);
}

void RouteMonitor::setTunnelIfId(uint32_t id) {
    if (m_rmon) m_rmon->setTunnelIfId(id);
}

void RouteMonitor::checkRouteConflicts(bool on) {
    if (m_rmon) m_rmon->checkRouteConflicts(on);
}

void RouteMonitor::restoreRoutes() {
    if (m_rmon) m_rmon->restoreRoutes();
}

int RouteMonitor::start(bool monitorRoutes) { return m_rmon ? m_rmon->start(monitorRoutes) : 0; }

int RouteMonitor::hold() { return m_rmon ? m_rmon->hold() : 0; }

void RouteMonitor::stop() {
    if (m_rmon) m_rmon->stop();
}

uint32_t RouteMonitor::getZrMetric() const { return m_rmon ? m_rmon->getZrMetric() : 0; }

uint32_t RouteMonitor::getZrIfid() const { return m_rmon ? m_rmon->getZrIfid() : 0; }
