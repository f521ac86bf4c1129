/*
 * Heap copies of route entries for the lists that own them. allocateRouteEntry copies each field
 * of a caller's entry into zero-filled memory, and deallocateRouteEntry is the matching free that
 * a list is given as its free callback.
 */
#include "xplatform/qszrsvc/RouteEntry.h"

#include <stdlib.h>
#include <string.h>

RouteEntry* allocateRouteEntry(const RouteEntry& e) {
    RouteEntry* r = static_cast<RouteEntry*>(calloc(1, sizeof(RouteEntry)));
    if (!r) return nullptr;
    r->dest = e.dest;
    r->netmask = e.netmask;
    r->gateway = e.gateway;
    r->if_id = e.if_id;
    r->metric = e.metric;
    memcpy(r->data, e.data, sizeof r->data);
    // The last name byte is forced to NUL even when the source's sixteen bytes hold none, so the
    // name always ends inside the field.
    r->data[sizeof r->data - 1] = 0;
    r->has_attrs = e.has_attrs;
    r->protocol = e.protocol;
    r->scope = e.scope;
    r->type = e.type;
    r->flags = e.flags;
    r->prefsrc = e.prefsrc;
    return r;
}

void deallocateRouteEntry(void* e) { free(e); }
