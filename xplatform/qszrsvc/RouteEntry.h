// One IPv4 route. Addresses, masks and gateways are in network byte order, as
// /proc/net/route prints them.
#pragma once

#include <stdint.h>

struct RouteEntry {
    uint32_t dest;
    uint32_t netmask;  // 0xFFFFFFFF for a host route
    uint32_t gateway;  // 0: straight onto the interface
    uint32_t if_id;    // interface index (0 when the route names no interface)
    uint32_t metric;
    uint8_t data[16];  // interface name, NUL-terminated, or all zero
    // What the kernel knew of a system route besides the above, so that one
    // the tunnel lowers comes back as it was (valid when has_attrs is set).
    uint8_t has_attrs;
    uint8_t protocol;  // RTPROT_*
    uint8_t scope;     // RT_SCOPE_*
    uint8_t type;      // RTN_*
    uint32_t flags;    // RTNH_F_*
    uint32_t prefsrc;  // preferred source address; 0: none
};

// A zero-filled heap copy of the fields of e; NULL when out of memory.
RouteEntry* allocateRouteEntry(const RouteEntry& e);
// Frees an entry of allocateRouteEntry (a list's free callback).
void deallocateRouteEntry(void* e);
