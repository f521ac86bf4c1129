// The channel library's records and the functions its files share. Locking
// is explained at the top of ZrpWorker.cpp.
#pragma once

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>

#include "xplatform/qshttp/QSProxyInfo.h"
#include "xplatform/qsssl/QSSSL.h"
#include "xplatform/qsxp/QSStr.h"
#include "xplatform/zrp/Buf.h"
#include "xplatform/zrp/ZrpWire.h"
#include "xplatform/zrp/zrp.h"

class QSHTTPConnection;
class QSHash;
class QSList;
class QSUtilMemPool;

#define ZRP_MAGIC 0xfab1ed1u
#define ZRP_MAX_CONNECTIONS 64
#define ZRP_READ_BUF_INITIAL 16384
#define ZRP_READ_PAUSE 66560  // reading pauses at this many unread bytes
#define ZRP_DEFAULT_SEND_BUF 65536
#define ZRP_MAX_LOOKUPS 64
#define ZRP_PROBE_SECONDS 30
#define ZRP_WORKER_STACK 0x80000

// Wake-up bytes from the caller's end to the worker.
enum { eSO_STOP = 0, eSO_WAKEUP = 1 };

// Channel states.
enum {
    CONN_NOT_YET_OPEN = 0,
    CONN_HTTP_CONNECTING = 1,
    CONN_HTTP_SEND_REQ = 2,
    CONN_HTTP_RECV_REPLY = 3,
    CONN_HTTP_DONE = 4,
    CONN_OPENING = 5,
    CONN_OPEN = 6,
    CONN_CLOSED_BUT_SERVER_NOT_YET_NOTIFIED = 7,
    CONN_CLOSED_BY_SERVER_BUT_NOT_YET_ACKED = 8,
    CONN_CLOSED_BY_SERVER_SEND_ACK = 9,
    CONN_CLOSED_NOTIFIED_SERVER = 10,
    CONN_CLOSED_BY_SERVER = 11,
    CONN_LOGICALLY_CLOSED = 12,
    CONN_CLOSED_BY_CLIENT = 13,
    CONN_CLOSED = 14
};

// Channel flags.
enum {
    CF_WRITES_FROM_SERVER_SUSPENDED = 1,
    CF_WRITES_FROM_CLIENT_SUSPENDED = 2,
    CF_GOT_RESUME_WHILE_DATA_BEING_SENT_TO_SERVER = 4,
    CF_CLEANUP = 8,
    CF_GET_ADDRESS = 16,
    CF_OPEN_FAILED = 32,
    CF_SERVICE_CONTROL = 64,
    CF_DISCONNECT_PENDING = 128,
    CF_COMPRESS_DATA = 256,
    CF_GOT_CLOSE_WHILE_OPENING = 512
};

// Worker life (ZRPOxa::m_worker_state, under m_callbacks_lock).
enum { kWorkerNone = 0, kWorkerRunning = 1, kWorkerDone = 2 };

typedef struct _ZRPGetAddressContext {
    uint8_t reply_status;
    ZRPAddress* addr;
    void* context;
} ZRPGetAddressContext;

typedef struct _ZRPDnsRequest {
    char* m_host;
    uint16_t m_query_id;
    ZRPGetAddressContext* m_context;
} ZRPDnsRequest;

typedef struct _ZRPControlContext {
    int type;
    const void* buf;  // the caller's request bytes (copied into the open message)
    int buflen;
    ZRPControlResult* result;
    bool done;  // ZRP_CONTROL_DONE raised
} ZRPControlContext;

struct _ZRPConnection {
    int channel_id;
    int service_id;  // low eight bits of the requested service
    void* context;
    ZRPConnection* next;
    char* host;
    uint16_t host_len;
    uint32_t address;  // network order
    uint16_t port;
    uint16_t local_port;
    bool isUDP;
    QSHTTPConnection* http_conn;
    int state;
    int seqn, resync_seqn, acked_seqn;
    int flags;
    std::atomic<int> callback_refcount;  // queued callback records naming this channel
    int disconnect_pending_error;
    Buf conn_read_buf;
    int app_buf_len;
    void* app_buf;
    uint32_t* server_addr;
    uint16_t* server_port;
    Buf conn_write_buf;
    Buf comp_write_buf;
    int n_written, pending_data_replies, n_write_done;
    pthread_mutex_t conn_lock;
    ZRPOxa* oxa;
    QSSSL* zrp_ssl;
    int ssl_sock;
    bool do_comp;
    zrpwire::OutStream c_stream;  // client to gateway
    zrpwire::InStream d_stream;   // gateway to client (with the record framing state)
    QSHash* lookups;
    int connection_number;
    int service;      // the service as requested (257, 0x4000 | n, ...)
    bool new_tls;     // the next open is the first on its TLS connection
    int write_cap;    // what zrpWrite may keep in conn_write_buf
    time_t probe_deadline;  // the probe's end; 0 for every other channel
    std::atomic<bool> busy;  // the worker connects it without its lock (a TLS handshake may block)
};

struct _ZRPOxa {
    uint32_t _magic;
    std::atomic<uint32_t> zrp_version;
    char* oxa_host;
    uint32_t local_ip;
    struct sockaddr_storage m_localAddr;
    ZRPCallback callback;
    QSStr cookie;  // under m_cookie_lock
    bool use_winet;
    int flags;  // under channels_lock
    std::atomic<int> zrp_flags;
    int security_flags;
    QSProxyInfo proxy_info;
    void* context;
    int read_error;
    QSUtilMemPool* m_pool;
    QSList* m_callbacks;
    pthread_mutex_t m_callbacks_lock;
    bool need_mtsafe_callbacks;
    pthread_cond_t cleanup_event;  // waited and signalled with channels_lock
    struct pollfd* m_pollfds;
    void* teardown_context;
    pthread_mutex_t channels_lock;
    pthread_mutex_t reader_lock;
    uint32_t max_send_buf_sz;
    uint64_t total_bytes_read, total_bytes_written, total_zbytes_read, total_zbytes_written;
    QSSSLSession zrp_ssl_sess;
    struct sockaddr_in oxa_addr;
    struct sockaddr_storage m_oxaAddr;
    uint32_t worker_thread;
    // The worker's thread, joined when the handle is freed (under m_callbacks_lock).
    pthread_t m_worker_tid;
    bool m_worker_joinable;
    int intra_zrp_server_sock;
    int intra_zrp_client_sock;
    int intra_zrp_server_sd;
    ZRPConnection* conn_pool[ZRP_MAX_CONNECTIONS];
    int conn_pool_sz;
    char cert_hash[128];
    int bUseFIPSSSL;
    bool bFips;
    uint16_t next_dns_query_id;  // under channels_lock

    pthread_mutex_t m_cookie_lock;  // guards cookie; nothing is taken while it is held
    int m_worker_state;             // under m_callbacks_lock
    // A wake-up byte is on its way to the worker: no second one is sent
    // until the worker has begun to drain them.
    std::atomic<bool> wake_pending;
    // Likewise for the caller's callback bytes; under m_callbacks_lock.
    bool callback_byte_pending;
    // A queued record's byte could not be sent: the worker sends it again
    // until it is out or the caller has taken the records (m_callbacks_lock).
    bool callback_byte_owed;
    // Wakes the worker when a byte to it could not be sent: an eventfd's
    // counter takes no memory, so this cannot fail the way a send can.
    int intra_wake_fd;
    // The last record was taken before its byte could be sent; the worker
    // and the caller meet on worker_cond (both under m_callbacks_lock).
    bool last_taken;
    pthread_cond_t worker_cond;
    int owed_retry_ms;  // the worker's wait while a byte is owed
    char* m_trust_file;             // extra trusted roots for the TLS session (tests)
    // Callback records that have run, kept for the next ones (a write queues
    // one each); under m_callbacks_lock.
    void* m_spare_records;
    int m_spare_count;
};

// What a channel is opened for, besides a plain stream.
struct ZrpOpenKind {
    bool udp = false;
    uint16_t localPort = 0;
    ZRPControlContext* control = nullptr;  // service-control channel
    ZRPGetAddressContext* lookup = nullptr;  // lookup channel
    const char* lookupName = nullptr;
};

// A handle made by zrpInit2 whose TLS session also trusts the roots in
// trustFile (PEM); for tests with their own CA.
ZRPOxa* zrpInitTrusting(const char* host, ZRPCallback callback, const struct sockaddr* addr, socklen_t addrLen,
                        const char* trustFile);

// Sets the calling thread's last error and answers -1.
inline int zrpFail(int err) {
    errno = err;
    return -1;
}

bool zrpValidOxa(const ZRPOxa* oxa);
bool zrpValidConn(const ZRPConnection* c);

void zrpLock(pthread_mutex_t* m);

void zrpUnlock(pthread_mutex_t* m);

// Queues a callback record (and its signal byte with ZRP_WANT_MTSAFE_CALLBACKS).
// detail: the byte count for 4 and 5, the address record for 7, the result
// record for 9. owned: freed once the callback has run.
void _zrpInvokeCallback(ZRPOxa* oxa, int type, ZRPConnection* conn, int error, intptr_t count, void* ptr,
                        void* context, void* owned);
// The worker's last act: the final callback, after which the handle may be
// freed at any moment (in direct mode the callback runs here).
void zrpInvokeLast(ZRPOxa* oxa, int type, int error, void* context);
// Runs queued callbacks (caller's thread, or the worker in direct mode).
void zrpRunCallbacks(ZRPOxa* oxa);
// Drops queued records that name conn (its channel is being freed).
void zrpDropCallbacks(ZRPOxa* oxa, ZRPConnection* conn);

void qsssl_wakeup_worker(ZRPOxa* oxa, int what);
// The worker drains its wake-up bytes: later requests must send a new one.
void zrpWakeupsTaken(ZRPOxa* oxa);
// Reads the worker's eventfd (after a byte to it was lost).
void zrpDrainWakeFd(ZRPOxa* oxa);
// Worker: sends a callback byte that could not be sent before. True when
// none is owed any more.
bool zrpSendOwedCallbackByte(ZRPOxa* oxa);
// The next wait, in milliseconds, while a byte is owed: short at first,
// longer while sends keep failing.
int zrpNextRetryMs(int* ms);
// Waits on cond (its mutex held) for at most ms milliseconds.
void zrpTimedWait(pthread_cond_t* cond, pthread_mutex_t* m, int ms);

// Tests: how many of the next worker wake-up (kIntraWake) or callback
// (kIntraCallback) bytes fail to send.
enum { kIntraWake = 0, kIntraCallback = 1 };
extern std::atomic<int> g_zrpIntraSendFailures[2];

// A read on a channel that is not open (called with the channel's lock held,
// releases it): the first read after the gateway's close asks the worker to
// acknowledge it; every such read fails with 107.
inline int zrpReadAfterClose(ZRPOxa* oxa, ZRPConnection* c) {
    if (c->state == CONN_CLOSED_BY_SERVER_BUT_NOT_YET_ACKED) {
        c->state = CONN_CLOSED_BY_SERVER_SEND_ACK;
        zrpUnlock(&c->conn_lock);
        qsssl_wakeup_worker(oxa, eSO_WAKEUP);
        return zrpFail(107);
    }
    zrpUnlock(&c->conn_lock);
    return zrpFail(107);
}

// With channels_lock held: opens a channel (reused or new) and takes its
// first step. -2 with *out set, or -1 with the last error.
int zrpOpenChannel(ZRPOxa* oxa, const char* host, uint32_t addrNet, uint16_t port, int service, void* context,
                   const ZrpOpenKind& kind, ZRPConnection** out);

// With the channel's lock held.
// unlocked: the channel's lock may be dropped around the connect step.
int qsssl_do_connect(ZRPConnection* c, bool userChannel, bool quiet, bool unlocked = false);
// notify false: no callback at all (the caller learns the failure otherwise).
void qsssl_close_connection(ZRPConnection* c, int error, bool terminate, bool notify = true);
bool conn_want_reads(ZRPConnection* c);
bool conn_want_writes(ZRPConnection* c);
// Copies buffered bytes into the lent buffer (one datagram on UDP channels).
void zrpDeliverToApp(ZRPConnection* c);

// Lookup and service-control channels (ZrpServices.cpp), channel lock held.
// Called after payload was added in states 5 and 6; false when the channel closed.
bool zrpServiceData(ZRPConnection* c);
// The channel closes: pending lookups and control requests complete with an error.
void zrpServiceClosed(ZRPConnection* c, int error, bool notify);
// Frees what a lookup or service-control open kind carried before a channel took it.
void zrpFreeOpenKind(const ZrpOpenKind& kind);
// The code a channel's close reports for the gateway's refusal of an open.
int map_open_code(int code);
void zrpFreeLookupTable(ZRPConnection* c);

void* oxaQSSSLWorkerThread(void* arg);
const char* zrpStateName(int state);
