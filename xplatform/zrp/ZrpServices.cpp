// Name lookups through the gateway, service control, UDP channels,
// statistics, debug output and the growable array.
#include <arpa/inet.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "xplatform/qsxp/QSHash.h"
#include "xplatform/qsxp/QSLog.h"
#include "xplatform/zrp/ZrpPrivate.h"

namespace {

// Request sizes must stay below this. Larger ones fail with ZRP_ERROR_MAXSIZE.
const int kMaxControlRequest = 32768;

// Lookups and control requests are refused with 107 until this flag is set on the handle.
bool established(ZRPOxa* oxa) {
    zrpLock(&oxa->channels_lock);
    bool ok = (oxa->flags & NF_HAVE_CONNID) != 0;
    zrpUnlock(&oxa->channels_lock);
    return ok;
}

void free_control(ZRPControlContext* ctx) {
    if (!ctx) return;
    free(const_cast<void*>(ctx->buf));
    free(ctx);
}

void free_request(ZRPDnsRequest* req) {
    free(req->m_host);
    free(req->m_context);
    free(req);
}

// Completes one lookup from the gateway's answer.
void complete_lookup(ZRPConnection* c, ZRPGetAddressContext* ctx, const zrpwire::LookupAnswer& a) {
    ctx->reply_status = a.status;
    int error;
    if (a.status != 0) {
        QSLOG("zrp", kQSLogError, "dns lookup failed with %d response", int(a.status));
        error = 5;
    } else {
        // At most eight addresses are kept. For example, a count of 11 copies the first eight. An
        // answer with status 0 but no addresses still reports error 5.
        uint32_t n = a.count < 8 ? a.count : 8;
        for (uint32_t i = 0; i < n; i++) ctx->addr->ip_address[i] = a.addrs[i];
        ctx->addr->num_ips = n;
        error = n ? 0 : 5;
        QSLOG("zrp", kQSLogPara, "dns lookup callback with %d IPs", int(n));
    }
    _zrpInvokeCallback(c->oxa, ZRP_GET_ADDRESS_DONE, nullptr, error, 0, ctx->addr, ctx->context, nullptr);
}

void fail_lookup(ZRPConnection* c, ZRPGetAddressContext* ctx, int error) {
    _zrpInvokeCallback(c->oxa, ZRP_GET_ADDRESS_DONE, nullptr, error, 0, ctx->addr, ctx->context, nullptr);
}

bool control_data(ZRPConnection* c) {
    ZRPControlContext* ctx = static_cast<ZRPControlContext*>(c->context);
    Buf* b = &c->conn_read_buf;
    // Once the single answer has been delivered, or with no request attached, any further bytes
    // are dropped.
    if (!ctx || ctx->done) {
        bufClear(b);
        return true;
    }
    const uint8_t* data = nullptr;
    int len = 0;
    int used = zrpwire::parseControlAnswer(bufData(b), bufDataAvailable(b), &data, &len);
    // Zero means the answer is not complete yet, so the bytes stay until more arrive.
    if (used == 0) return true;
    // Copied out: the receive buffer goes on with the channel's close.
    void* copy = nullptr;
    if (len > 0) {
        copy = malloc(size_t(len));
        if (!copy) {
            qsssl_close_connection(c, ENOMEM, true);
            return false;
        }
        memcpy(copy, data, size_t(len));
    }
    bufUseData(b, used);
    ctx->result->buf = copy;
    ctx->result->buflen = len;
    ctx->done = true;
    // The copy is handed to the record as owned, so it is freed after the callback has run. The
    // caller's result points at it until then.
    _zrpInvokeCallback(c->oxa, ZRP_CONTROL_DONE, nullptr, 0, 0, ctx->result, nullptr, copy);
    // A control channel carries one answer, after which it moves on to closing.
    c->state = CONN_CLOSED_BUT_SERVER_NOT_YET_NOTIFIED;
    bufClear(b);
    return true;
}

bool lookup_data(ZRPConnection* c) {
    Buf* b = &c->conn_read_buf;
    uint32_t version = c->oxa->zrp_version.load();
    while (bufDataAvailable(b) > 0) {
        zrpwire::LookupAnswer a;
        // Zero means a partial answer. Answers are taken in turn while whole ones remain.
        int used = zrpwire::parseLookupAnswer(bufData(b), bufDataAvailable(b), version, &a);
        if (used == 0) return true;  // the rest comes later
        bufUseData(b, used);
        if (version > 2) {
            ZRPDnsRequest* req = c->lookups ? static_cast<ZRPDnsRequest*>(c->lookups->get(int(a.queryId))) : nullptr;
            // An answer whose query id is not in the table ends the channel. Its remaining bytes
            // are dropped.
            if (!req) {
                QSLOG("zrp", kQSLogError, "Failed to find request object for dns query_id %d.", int(a.queryId));
                bufClear(b);
                c->state = CONN_CLOSED_BUT_SERVER_NOT_YET_NOTIFIED;
                return true;
            }
            QSLOG("zrp", kQSLogInfo, "Got dns response for query_id %d from oxa", int(a.queryId));
            // free_request also frees the context that complete_lookup read. The callback was
            // queued with the caller's address record and context pointers.
            complete_lookup(c, req->m_context, a);
            c->lookups->remove(int(a.queryId));
            free_request(req);
        } else {
            // Older versions carry a single lookup per channel, so the first answer completes it
            // and closes the channel.
            ZRPGetAddressContext* ctx = static_cast<ZRPGetAddressContext*>(c->context);
            if (ctx) complete_lookup(c, ctx, a);
            free(ctx);
            c->context = nullptr;
            bufClear(b);
            c->state = CONN_CLOSED_BUT_SERVER_NOT_YET_NOTIFIED;
            return true;
        }
    }
    return true;
}

std::atomic<int> s_debugLevel{0};
std::atomic<ZRPDebugFunction> s_debugFunction{nullptr};

void debug_out(int level, const char* title, const char* format, va_list ap) {
    if (s_debugLevel.load() < level || s_debugFunction.load()) return;
    char text[8192];
    // The output line is "title: message" plus a newline when it fits in 8192 bytes. Longer text
    // is cut at the buffer's end.
    int n = snprintf(text, sizeof(text), "%s: ", title ? title : "");
    if (n < 0 || n >= int(sizeof(text))) n = int(sizeof(text)) - 1;
    vsnprintf(text + n, sizeof(text) - size_t(n), format, ap);
    size_t len = strlen(text);
    if (len < sizeof(text) - 1) {
        text[len] = '\n';
        text[len + 1] = '\0';
    }
    fputs(text, stdout);
}

}  // namespace

// ---------------------------------------------------------------- worker side

int map_open_code(int code) {
    // Gateway refusal codes 4, 7 and 8 become the library's error codes. Any other code is passed
    // through, so 8 gives ZRP_ERROR_ACCESS_DENIED and 3 stays 3.
    switch (code) {
    case 4: return ZRP_ERROR_MAX_CHANNELS;
    case 7: return ZRP_ERROR_CONN_FAILED;
    case 8: return ZRP_ERROR_ACCESS_DENIED;
    default: return code;
    }
}

bool zrpServiceData(ZRPConnection* c) {
    Buf* b = &c->conn_read_buf;
    // While opening, the first payload byte is the gateway's open status, with 0 meaning success.
    // A failure closes the channel and returns false, so the caller must not touch its buffers.
    if (c->state == CONN_OPENING) {
        if (bufDataAvailable(b) < 1) return true;
        int code = bufGetUChar(b);
        if (bufDataAvailable(b) == 0) bufClear(b);
        if (code != 0) {
            QSLOG("worker", kQSLogError, "connect to %s:%d failed. OXA returned error %x", c->host ? c->host : "",
                  c->port, code);
            qsssl_close_connection(c, map_open_code(code), false);
            return false;
        }
        c->state = CONN_OPEN;
    }
    // Closing states keep their bytes unparsed.
    if (c->state != CONN_OPEN) return true;
    if (c->flags & CF_SERVICE_CONTROL) return control_data(c);
    return lookup_data(c);
}

void zrpServiceClosed(ZRPConnection* c, int error, bool notify) {
    // Requests still waiting complete with an error rather than never.
    int err = error ? error : ZRP_ERROR_CONN_RESET;
    if (c->flags & CF_GET_ADDRESS) {
        if (c->lookups) {
            int n = c->lookups->count();
            // The table is copied into an array before its requests are freed. The calloc takes at
            // least one slot, so an empty table still allocates.
            void** values = static_cast<void**>(calloc(size_t(n > 0 ? n : 1), sizeof(void*)));
            if (values) {
                n = c->lookups->getValues(n, values);
                for (int i = 0; i < n; i++) {
                    ZRPDnsRequest* req = static_cast<ZRPDnsRequest*>(values[i]);
                    if (notify) fail_lookup(c, req->m_context, err);
                    free_request(req);
                }
                free(values);
            }
            delete c->lookups;
            c->lookups = nullptr;
            QSLOG("zrp", kQSLogInfo, "Deleting dns lookup hash table.");
        } else if (c->context) {
            ZRPGetAddressContext* ctx = static_cast<ZRPGetAddressContext*>(c->context);
            if (notify) fail_lookup(c, ctx, err);
            free(ctx);
        }
        c->context = nullptr;
    } else if (c->flags & CF_SERVICE_CONTROL) {
        ZRPControlContext* ctx = static_cast<ZRPControlContext*>(c->context);
        // A request that already got its answer gets no second callback. With notify false, memory
        // is freed without any callback.
        if (ctx && !ctx->done && notify)
            _zrpInvokeCallback(c->oxa, ZRP_CONTROL_DONE, nullptr, err, 0, ctx->result, nullptr, nullptr);
        free_control(ctx);
        c->context = nullptr;
    }
}

// Frees the table and every pending request without callbacks.
void zrpFreeLookupTable(ZRPConnection* c) {
    if (!c->lookups) return;
    int n = c->lookups->count();
    void** values = static_cast<void**>(calloc(size_t(n > 0 ? n : 1), sizeof(void*)));
    if (values) {
        n = c->lookups->getValues(n, values);
        for (int i = 0; i < n; i++) free_request(static_cast<ZRPDnsRequest*>(values[i]));
        free(values);
    }
    delete c->lookups;
    c->lookups = nullptr;
    QSLOG("zrp", kQSLogInfo, "Deleting dns lookup hash table.");
}

// Used when an open fails before a channel has taken ownership of these contexts.
void zrpFreeOpenKind(const ZrpOpenKind& kind) {
    free_control(kind.control);
    free(kind.lookup);
}

// ---------------------------------------------------------------- lookups

int zrpGetAddressByName(ZRPOxa* oxa, const char* name, ZRPAddress* addr, void* context) {
    if (!zrpValidOxa(oxa) || !name || !*name || !addr || addr->struct_size != int(sizeof(ZRPAddress)))
        return zrpFail(EINVAL);
    size_t nameLen = strlen(name);
    // Names longer than the wire limit are refused before anything is allocated.
    if (nameLen > size_t(zrpwire::kMaxHost)) return zrpFail(EINVAL);
    if (!established(oxa)) return zrpFail(107);
    struct in_addr a;
    // A literal IPv4 address is answered at once with return 0, without a callback or gateway
    // traffic.
    if (inet_pton(AF_INET, name, &a) == 1) {
        addr->ip_address[0] = a.s_addr;
        addr->num_ips = 1;
        return 0;
    }
    ZRPGetAddressContext* ctx = static_cast<ZRPGetAddressContext*>(calloc(1, sizeof(ZRPGetAddressContext)));
    if (!ctx) return zrpFail(ENOMEM);
    // The status stays at this value until an answer overwrites it.
    ctx->reply_status = 6;
    ctx->addr = addr;
    ctx->context = context;
    addr->num_ips = 0;
    memset(addr->ip_address, 0, sizeof(addr->ip_address));

    uint32_t version = oxa->zrp_version.load();
    zrpLock(&oxa->channels_lock);
    if (version > 2) {
        // On version 3 and later, a lookup channel that is still usable is shared. The lock order
        // is channels_lock first, then the channel's lock.
        for (int i = 0; i < oxa->conn_pool_sz; i++) {
            ZRPConnection* c = oxa->conn_pool[i];
            zrpLock(&c->conn_lock);
            bool candidate = c->service_id == 1 && (c->flags & CF_GET_ADDRESS) && !(c->flags & CF_CLEANUP) &&
                             c->state <= CONN_OPEN && c->lookups;
            if (!candidate) {
                if (c->flags & CF_GET_ADDRESS)
                    QSLOG("zrp", kQSLogInfo, "Not reusing dns conn 0x%x with state %d",
                          unsigned(uintptr_t(c) & 0xffffffffu), c->state);
                zrpUnlock(&c->conn_lock);
                continue;
            }
            QSLOG("zrp", kQSLogPara, "Reusing dns conn 0x%x with state %d", unsigned(uintptr_t(c) & 0xffffffffu),
                  c->state);
            int room = c->write_cap - bufDataAvailable(&c->conn_write_buf);
            // Each request needs the name plus 9 bytes of room in the write buffer. A full channel
            // fails with EMFILE instead of opening another one.
            if (c->lookups->count() >= ZRP_MAX_LOOKUPS || room < int(nameLen) + 9) {
                QSLOG("zrp", kQSLogError, "Max pending lookups limit (%u) reached.", unsigned(ZRP_MAX_LOOKUPS));
                zrpUnlock(&c->conn_lock);
                zrpUnlock(&oxa->channels_lock);
                free(ctx);
                return zrpFail(EMFILE);
            }
            uint16_t id = oxa->next_dns_query_id;
            while (c->lookups->get(int(id))) id++;
            oxa->next_dns_query_id = uint16_t(id + 1);
            ZRPDnsRequest* req = static_cast<ZRPDnsRequest*>(calloc(1, sizeof(ZRPDnsRequest)));
            char* copy = strdup(name);
            if (!req || !copy ||
                !zrpwire::buildLookup(&c->conn_write_buf, ZRP_GET_ADDRESS, id, name, int(nameLen), version)) {
                free(req);
                free(copy);
                zrpUnlock(&c->conn_lock);
                zrpUnlock(&oxa->channels_lock);
                free(ctx);
                return zrpFail(ENOMEM);
            }
            req->m_host = copy;
            req->m_query_id = id;
            req->m_context = ctx;
            c->lookups->insert(int(id), req);
            QSLOG("zrp", kQSLogInfo, "Added dns request for %s with query_id %d to write buffer", name, int(id));
            // No wake-up is sent while the channel is still in its HTTP steps.
            bool wake = c->state >= CONN_OPENING;
            zrpUnlock(&c->conn_lock);
            zrpUnlock(&oxa->channels_lock);
            if (wake) qsssl_wakeup_worker(oxa, eSO_WAKEUP);
            // -2 means the answer arrives through the ZRP_GET_ADDRESS_DONE callback.
            return -2;
        }
    }
    ZrpOpenKind kind;
    kind.lookup = ctx;
    kind.lookupName = name;
    ZRPConnection* c = nullptr;
    // Reached with no reusable channel, or on versions 2 and below. zrpOpenChannel takes ctx
    // through kind and expects channels_lock to be held.
    int r = zrpOpenChannel(oxa, name, 0, 0, ZRP_GET_ADDRESS, nullptr, kind, &c);
    zrpUnlock(&oxa->channels_lock);
    return r;
}

// ---------------------------------------------------------------- service control

int zrpServiceControl(ZRPOxa* oxa, int service, int type, const void* request, int len, ZRPControlResult* result) {
    QSLOG("ServiceControl", kQSLogInfo, "%x %x %x %x %x %x %x %x %x", unsigned(uintptr_t(oxa) & 0xffffffffu),
          unsigned(service), unsigned(type), unsigned(uintptr_t(request) & 0xffffffffu), unsigned(len),
          unsigned(uintptr_t(result) & 0xffffffffu), result ? unsigned(result->struct_size) : 0u,
          result ? unsigned(uintptr_t(result->buf) & 0xffffffffu) : 0u, result ? unsigned(result->buflen) : 0u);
    // The result must be empty, with struct_size 12, buf null and buflen 0, because control_data
    // fills it when the answer comes.
    if (!zrpValidOxa(oxa) || !result || len < 0 || result->struct_size != 12 ||
        result->buf || result->buflen != 0 || (len > 0 && !request))
        return zrpFail(EINVAL);
    if (len >= kMaxControlRequest) return zrpFail(ZRP_ERROR_MAXSIZE);
    if (!established(oxa)) return zrpFail(107);
    ZRPControlContext* ctx = static_cast<ZRPControlContext*>(calloc(1, sizeof(ZRPControlContext)));
    void* copy = len > 0 ? malloc(size_t(len)) : nullptr;
    if (!ctx || (len > 0 && !copy)) {
        free(ctx);
        free(copy);
        return zrpFail(ENOMEM);
    }
    // The request is copied: the open message is built later by the worker.
    if (len > 0) memcpy(copy, request, size_t(len));
    ctx->type = type;
    ctx->buf = copy;
    ctx->buflen = len;
    ctx->result = result;
    ZrpOpenKind kind;
    kind.control = ctx;
    ZRPConnection* c = nullptr;
    zrpLock(&oxa->channels_lock);
    // The mask marks this as a service-control open for the given service.
    int r = zrpOpenChannel(oxa, "", 0, 0, service | ZRP_SERVICE_CONTROL_MASK, nullptr, kind, &c);
    zrpUnlock(&oxa->channels_lock);
    return r;
}

// ---------------------------------------------------------------- UDP channels

int zrpOpenUDP(ZRPOxa* oxa, int service, uint16_t localPort, void* context, ZRPConnection** out) {
    // Only service 3 may carry UDP channels.
    if (!zrpValidOxa(oxa) || !out || service != 3) return zrpFail(EINVAL);
    QSLOG("zrp", kQSLogInfo, "Opening a UDP connect for svc %d", service);
    ZrpOpenKind kind;
    kind.udp = true;
    kind.localPort = localPort;
    zrpLock(&oxa->channels_lock);
    int r = zrpOpenChannel(oxa, nullptr, 0, 0, service, context, kind, out);
    zrpUnlock(&oxa->channels_lock);
    return r;
}

int zrpWriteUDP(ZRPConnection* c, const void* bytes, int len, const char* host, uint16_t port) {
    if (!bytes || !zrpValidConn(c) || len <= 0 || len > 0xffff || !host || !*host) return zrpFail(EINVAL);
    QSStr text;
    if (c->service_id == 3 && !strstr(host, "::"))
        text.sprintf("ovk::%s", host);
    else
        text = host;
    if (text.length() > zrpwire::kMaxHost) return zrpFail(EINVAL);
    char* copy = strdup(text.c_str());
    if (!copy) return zrpFail(ENOMEM);
    zrpLock(&c->conn_lock);
    // The host is stored before the state check, so it names the last destination tried.
    free(c->host);
    c->host = copy;
    c->host_len = uint16_t(text.length());
    if (c->state != CONN_OPEN) {
        zrpUnlock(&c->conn_lock);
        return zrpFail(107);
    }
    int room = c->write_cap - bufDataAvailable(&c->conn_write_buf);
    // Each datagram needs host length + payload + 6 bytes of room. For example, 13 + 100 + 6 =
    // 119. With less room, writes from the client are marked suspended and the call fails with
    // EAGAIN.
    if (room < text.length() + len + 6) {
        c->flags |= CF_WRITES_FROM_CLIENT_SUSPENDED;
        QSLOG("zrp", kQSLogError, "[UDP conn %p] write buffer full. buflen %d avail %d", (void*)c, len, room);
        zrpUnlock(&c->conn_lock);
        return zrpFail(EAGAIN);
    }
    Buf* w = &c->conn_write_buf;
    // The buffer is compacted only when the free tail is too small.
    if (bufSpaceAvailable(w) < text.length() + len + 6) bufCompact(w);
    if (!zrpwire::buildUdpData(w, c->host, c->host_len, port, static_cast<const uint8_t*>(bytes), uint16_t(len))) {
        zrpUnlock(&c->conn_lock);
        return zrpFail(ENOMEM);
    }
    // The write is reported done as soon as it is buffered, with the full length, before the
    // worker sends it.
    _zrpInvokeCallback(c->oxa, ZRP_WRITE_DONE, c, 0, len, nullptr, nullptr, nullptr);
    zrpUnlock(&c->conn_lock);
    qsssl_wakeup_worker(c->oxa, eSO_WAKEUP);
    return -2;
}

int zrpReadUDP(ZRPConnection* c, void* buf, int len, uint32_t* addrNet, uint16_t* port) {
    if (!zrpValidConn(c) || !buf || len <= 0 || !addrNet || !port) return zrpFail(EINVAL);
    ZRPOxa* oxa = c->oxa;
    zrpLock(&c->conn_lock);
    // Only one lent buffer may wait at a time. A second read fails with 17.
    if (c->app_buf) {
        zrpUnlock(&c->conn_lock);
        return zrpFail(17);
    }
    if (c->state < CONN_OPEN) {
        zrpUnlock(&c->conn_lock);
        return zrpFail(107);
    }
    Buf* b = &c->conn_read_buf;
    uint32_t sender = 0;
    uint16_t sport = 0;
    const uint8_t* data = nullptr;
    int dlen = 0;
    int used = zrpwire::parseDatagram(bufData(b), bufDataAvailable(b), &sender, &sport, &data, &dlen);
    if (used > 0) {
        // A datagram larger than buf is cut to len, and the rest of it is dropped with the record.
        int n = dlen < len ? dlen : len;
        memcpy(buf, data, size_t(n));
        *addrNet = sender;
        *port = sport;
        int before = bufDataAvailable(b);
        bufUseData(b, used);
        _zrpInvokeCallback(oxa, ZRP_READ_DONE, c, 0, n, nullptr, nullptr, nullptr);
        // Wakes the worker when this read brings the unread total below ZRP_READ_PAUSE, so reading
        // resumes. For example, going from 66600 to 66000 wakes it. The worker is also woken
        // whenever callbacks are not MT-safe.
        bool wake = (before >= ZRP_READ_PAUSE && bufDataAvailable(b) < ZRP_READ_PAUSE) ||
                    !(oxa->zrp_flags.load() & ZRP_WANT_MTSAFE_CALLBACKS);
        zrpUnlock(&c->conn_lock);
        if (wake) qsssl_wakeup_worker(oxa, eSO_WAKEUP);
        return 0;
    }
    if (c->state == CONN_OPEN || bufDataAvailable(b) > 0) {
        // No whole datagram is buffered yet, so the buffer and output pointers are lent.
        // zrpDeliverToApp fills them later, and the call returns -2.
        c->app_buf = buf;
        c->app_buf_len = len;
        c->server_addr = addrNet;
        c->server_port = port;
        zrpUnlock(&c->conn_lock);
        qsssl_wakeup_worker(oxa, eSO_WAKEUP);
        return -2;
    }
    // The channel is closed and nothing is buffered. zrpReadAfterClose releases the lock and fails
    // with 107.
    return zrpReadAfterClose(oxa, c);
}

// ---------------------------------------------------------------- statistics and debug

int zrpGetStatistics(ZRPOxa* oxa, ZRPStats* stats) {
    // A larger struct_size is accepted. Only the known fields are written.
    if (!zrpValidOxa(oxa) || !stats || stats->struct_size < int(sizeof(ZRPStats))) return zrpFail(EINVAL);
    zrpLock(&oxa->channels_lock);
    stats->bytes_read = oxa->total_bytes_read;
    stats->bytes_written = oxa->total_bytes_written;
    stats->zbytes_read = oxa->total_zbytes_read;
    stats->zbytes_written = oxa->total_zbytes_written;
    stats->reserved = 0;
    zrpUnlock(&oxa->channels_lock);
    return 0;
}

void zrpSetDebug(int level) { s_debugLevel = level; }
void zrpSetDebugFunction(ZRPDebugFunction fn) { s_debugFunction = fn; }

// Each of debug0 to debug3 prints only when the set level is at least its own number.
#define ZRP_DEBUG_FN(name, level)                                     \
    void name(const char* title, const char* format, ...) {           \
        va_list ap;                                                   \
        va_start(ap, format);                                         \
        debug_out(level, title, format, ap);                          \
        va_end(ap);                                                   \
    }
ZRP_DEBUG_FN(debug0, 0)
ZRP_DEBUG_FN(debug1, 1)
ZRP_DEBUG_FN(debug2, 2)
ZRP_DEBUG_FN(debug3, 3)

// ---------------------------------------------------------------- growable array

int darray_init(darray* a, int count, int elementSize) {
    if (!a || count < 0 || elementSize <= 0) return -1;
    a->n = 0;
    a->max = 0;
    a->element_size = elementSize;
    a->elements = nullptr;
    // With a count of 0, no storage is allocated until the first add.
    if (count > 0) {
        a->elements = calloc(size_t(count), size_t(elementSize));
        if (!a->elements) return -1;
        a->max = count;
    }
    return 0;
}

void* darray_add(darray* a) {
    if (!a || a->element_size <= 0) return nullptr;
    if (a->n == a->max) {
        // Capacity doubles, starting at 32, and new slots are zeroed. The result is null when the
        // size would pass the limit or realloc fails, and the array is unchanged then.
        int cap = a->max ? a->max * 2 : 32;
        if (a->max > (1 << 29) / a->element_size) return nullptr;
        void* p = realloc(a->elements, size_t(cap) * size_t(a->element_size));
        if (!p) return nullptr;
        memset(static_cast<char*>(p) + size_t(a->max) * size_t(a->element_size), 0,
               size_t(cap - a->max) * size_t(a->element_size));
        a->elements = p;
        a->max = cap;
    }
    void* e = static_cast<char*>(a->elements) + size_t(a->n) * size_t(a->element_size);
    // The slot is zeroed again, since darray_reset leaves old contents in place.
    memset(e, 0, size_t(a->element_size));
    a->n++;
    return e;
}

void* darray_element(darray* a, int i) {
    if (!a || i < 0 || i >= a->max) return nullptr;
    return static_cast<char*>(a->elements) + size_t(i) * size_t(a->element_size);
}

void darray_reset(darray* a) {
    // Keeps the storage for reuse.
    if (a) a->n = 0;
}

void darray_free(darray* a) {
    if (!a) return;
    free(a->elements);
    a->elements = nullptr;
    a->n = a->max = 0;
}

void inet_wakeup_writer(ZRPOxa*) {}
