// ZRP channel library: channels to the gateway, each its own TLS connection
// opened by an HTTP POST and then carrying the records of one service. One
// detached worker thread per session handle does all network work; the
// caller's thread queues requests and gets completions as callbacks.
//
// Results: 0 done now; -2 accepted, completion by callback; -1 failed, the
// reason in zrpGetLastError(). Functions that return a handle return null on
// failure.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

#include "xplatform/qsssl/QSSSL.h"

typedef struct _ZRPOxa ZRPOxa;
typedef struct _ZRPConnection ZRPConnection;

// Session flags (ZRPOxa::flags).
enum {
    NF_HAVE_CONNID = 1,
    NF_RECONNECTING = 2,
    NF_TEARDOWN = 4,
    NF_HTML_RESPONSE = 8,
    NF_SESSION_TIMEOUT = 16,
    NF_TEARDOWN_DONE = 32,
    NF_INVALID_CERT = 64,
    NF_NEED_PROXY_AUTH = 128
};

typedef enum {
    ZRP_ESTABLISH_DONE = 1,
    ZRP_TEARDOWN_DONE = 2,
    ZRP_CONNECT_DONE = 3,
    ZRP_WRITE_DONE = 4,
    ZRP_READ_DONE = 5,
    ZRP_DISCONNECT_DONE = 6,
    ZRP_GET_ADDRESS_DONE = 7,
    ZRP_SESSION_TIMEOUT = 8,
    ZRP_CONTROL_DONE = 9,
    ZRP_IDLE_TIMEOUT = 10,
    ZRP_SERVER_ABORT = 11
} ZRPCallbacks;

typedef enum {
    ZRP_ERROR_BASE = 0x20001000,
    ZRP_ERROR_BAD_PROTOCOL = 0x20001001,
    ZRP_ERROR_TIMEOUT = 0x20001002,
    ZRP_ERROR_FAILED = 0x20001003,
    ZRP_ERROR_BAD_CONN = 0x20001004,
    ZRP_ERROR_CONN_THRESHOLD = 0x20001005,
    ZRP_ERROR_CONN_RESET = 0x20001006,
    ZRP_ERROR_MAXSIZE = 0x20001065,
    ZRP_ERROR_NO_CONTROL = 0x20001066,
    ZRP_ERROR_MAX_CHANNELS = 0x20001067,
    ZRP_ERROR_ACCESS_DENIED = 0x20001068,
    ZRP_ERROR_CONN_FAILED = 0x20001069,
    ZRP_ERROR_PROXY_AUTH_FAILED = 0x2000106a,
    ZRP_ERROR_INVALID_CERT = 0x2000106b
} ZRPErrors;

typedef enum {
    ZRP_IDLE_CALLBACK = 1,
    ZRP_DO_COMPRESSION = 2,
    ZRP_HANDLE_PROXY_AUTH = 4,
    ZRP_WANT_MTSAFE_CALLBACKS = 8,
    ZRP_DISABLE_WININET = 16
} ZRPFlags;

typedef enum {
    ZRP_IGNORE_INVALID_CN = 1,
    ZRP_IGNORE_INVALID_DATE = 2,
    ZRP_IGNORE_UNKNOWN_CA = 4,
    ZRP_CLEAR_TEXT = 8
} ZRPSecurityFlags;

#define ZRP_GET_ADDRESS 257
#define ZRP_INTERNAL_SERVICE_ID 256
#define ZRP_SERVICE_CONTROL_MASK 0x4000

typedef struct _ZRPAddress {
    unsigned num_ips;
    int struct_size;  // 40 when passed in
    unsigned ip_address[8];  // network order
} ZRPAddress;

typedef struct _ZRPControlResult {
    int struct_size;  // 12 when passed in (whatever the platform's record size)
    void* buf;        // null when passed in; the answer, valid during ZRP_CONTROL_DONE
    int buflen;       // 0 when passed in
} ZRPControlResult;

typedef struct _ZRPStats {
    int struct_size;  // at least 48
    int reserved;
    int open_connections;
    int total_connections;
    uint64_t zbytes_read;
    uint64_t zbytes_written;
    uint64_t bytes_read;
    uint64_t bytes_written;
} ZRPStats;

typedef struct _ZRPCallbackInfo {
    int error;
    int type;
    ZRPConnection* conn;  // null for handle events
    union {
        int n_bytes;
        ZRPAddress* addr;
        ZRPControlResult* control_result;
    } u;
    void* context;
} ZRPCallbackInfo;

typedef void (*ZRPCallback)(int type, ZRPOxa* oxa, ZRPConnection* conn, ZRPCallbackInfo* info, void* context);

// Handle.
ZRPOxa* zrpInit2(const char* host, ZRPCallback callback, const struct sockaddr* addr, socklen_t addrLen);
// addrNet: IPv4 address in network order (port 443).
ZRPOxa* zrpInit(const char* host, ZRPCallback callback, uint32_t addrNet);
int zrpSetFIPS(ZRPOxa* oxa, bool fips);
int zrpSetFlags(ZRPOxa* oxa, int flags);
int zrpGetFlags(ZRPOxa* oxa);
int zrpSetCertMD5(ZRPOxa* oxa, const char* hash);
int zrpSetSessionCookie(ZRPOxa* oxa, const char* cookie);
int zrpSetProxy(ZRPOxa* oxa, const char* proxy, const char* user, const char* password);
int zrpGetCBHandle(ZRPOxa* oxa);
int zrpEstablish(ZRPOxa* oxa, void* context);
int zrpTearDown(ZRPOxa* oxa, void* context);
void zrpCleanup(ZRPOxa* oxa);
void zrpGetCallbacks(ZRPOxa* oxa);
int zrpGetLastError(void);
int zrpSetLocalIP(ZRPOxa* oxa, uint32_t addrNet);
int zrpSetLocalAddr(ZRPOxa* oxa, const struct sockaddr* addr, socklen_t len);
int zrpSetCertificateCallback(ZRPOxa* oxa, cert_chain_verify_func func, void* context);
int zrpEnableFips(ZRPOxa* oxa, int on);
int zrpSetSecurityFlags(ZRPOxa* oxa, int flags);
int zrpGetSecurityFlags(ZRPOxa* oxa);
int zrpSetSendBufSz(ZRPOxa* oxa, int size);
int zrpSetReadTimeout(ZRPOxa* oxa, int seconds);
int zrpSetErrorParent(ZRPOxa* oxa, void* parent);
int zrpVersion(void);
char* zrpGetErrorMessage(int code);
void zrpFreeErrorMessage(char* text);

// Channels. addrNet: the target's IPv4 address in network order; port in host order.
int zrpConnect(ZRPOxa* oxa, const char* host, uint32_t addrNet, uint16_t port, int service, void* context,
               ZRPConnection** out);
int zrpRead(ZRPConnection* conn, void* buf, int len);
int zrpWrite(ZRPConnection* conn, const void* bytes, int len, int* taken);
int zrpDisconnect(ZRPConnection* conn);
int zrpForceDisconnect(ZRPConnection* conn);
void zrpCleanupConnection(ZRPConnection* conn);
int zrpGetLocalAddr(ZRPConnection* conn, struct sockaddr_in* addr);
int zrpGetLocalAddr2(ZRPConnection* conn, struct sockaddr* addr, socklen_t* len);
// The first hop the channel's TCP connection runs to (the proxy, or the gateway).
int zrpGetPeerAddr2(ZRPConnection* conn, struct sockaddr* addr, socklen_t* len);
int zrpGetMtu(ZRPConnection* conn, int* mtu);
// Milliseconds since the channel's peer last acknowledged anything (its TCP
// connection's last ACK received).
int zrpGetLastHeardMs(ZRPConnection* conn, uint32_t* ms);
// Sets the channel's TCP keep-alive idle time and interval (seconds); the old
// values go to oldIdle and oldInterval when given. A short idle time makes the
// kernel ask the peer at once.
int zrpSetKeepAlive(ZRPConnection* conn, int idleSec, int intervalSec, int* oldIdle, int* oldInterval);

// Lookups through the gateway, service control, UDP channels, statistics.
int zrpGetAddressByName(ZRPOxa* oxa, const char* name, ZRPAddress* addr, void* context);
int zrpServiceControl(ZRPOxa* oxa, int service, int type, const void* request, int len, ZRPControlResult* result);
int zrpOpenUDP(ZRPOxa* oxa, int service, uint16_t localPort, void* context, ZRPConnection** out);
int zrpWriteUDP(ZRPConnection* conn, const void* bytes, int len, const char* host, uint16_t port);
// addrNet receives the sender's IPv4 address (network order), port its port.
int zrpReadUDP(ZRPConnection* conn, void* buf, int len, uint32_t* addrNet, uint16_t* port);
int zrpGetStatistics(ZRPOxa* oxa, ZRPStats* stats);

// Debug output on standard output.
typedef void (*ZRPDebugFunction)(const char* title, const char* text);
void zrpSetDebug(int level);
void zrpSetDebugFunction(ZRPDebugFunction fn);
void debug0(const char* title, const char* format, ...) __attribute__((format(printf, 2, 3)));
void debug1(const char* title, const char* format, ...) __attribute__((format(printf, 2, 3)));
void debug2(const char* title, const char* format, ...) __attribute__((format(printf, 2, 3)));
void debug3(const char* title, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Growable array of fixed-size elements.
typedef struct _darray {
    int n;
    int max;
    int element_size;
    void* elements;
} darray;

int darray_init(darray* a, int count, int elementSize);
void* darray_add(darray* a);
void* darray_element(darray* a, int i);
void darray_reset(darray* a);
void darray_free(darray* a);

void inet_wakeup_writer(ZRPOxa* oxa);
