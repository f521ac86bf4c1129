// The channel library's interface on the caller's side: the session handle,
// its settings, channel calls and the delivery of callbacks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "xplatform/qsxp/QSAssert.h"
#include "xplatform/qsxp/QSHash.h"
#include "xplatform/qsxp/QSList.h"
#include "xplatform/qsxp/QSLog.h"
#include "xplatform/qsxp/QSUtilMemPool.h"
#include "xplatform/zrp/ZrpPrivate.h"

namespace {

// A queued callback: the record handed to the callback, the context argument
// captured when it was queued, and bytes to free once it has run.
struct CallbackRecord {
    ZRPCallbackInfo info;
    void* callContext;
    void* owned;
    CallbackRecord* nextSpare;
    bool last;  // the worker's last record
};

// Spare records kept per handle: enough for a burst of writes between two
// runs of the callbacks.
const int kSpareRecords = 64;

bool mtsafe(const ZRPOxa* oxa) { return (oxa->zrp_flags.load() & ZRP_WANT_MTSAFE_CALLBACKS) != 0; }

void free_record(CallbackRecord* r) {
    free(r->owned);
    free(r);
}

// With m_callbacks_lock held: a record that has run (or was dropped) goes
// back to the spares; only then may a new callback reuse it.
void spare_record(ZRPOxa* oxa, CallbackRecord* r) {
    free(r->owned);
    r->owned = nullptr;
    if (oxa->m_spare_count >= kSpareRecords) {
        free(r);
        return;
    }
    r->nextSpare = static_cast<CallbackRecord*>(oxa->m_spare_records);
    oxa->m_spare_records = r;
    oxa->m_spare_count++;
}

// With m_callbacks_lock held: a spare record, or null.
CallbackRecord* take_spare(ZRPOxa* oxa) {
    CallbackRecord* r = static_cast<CallbackRecord*>(oxa->m_spare_records);
    if (!r) return nullptr;
    oxa->m_spare_records = r->nextSpare;
    oxa->m_spare_count--;
    return r;
}

void set_port_if_zero(struct sockaddr_storage& a, uint16_t port) {
    if (a.ss_family == AF_INET) {
        struct sockaddr_in& s = reinterpret_cast<struct sockaddr_in&>(a);
        if (s.sin_port == 0) s.sin_port = htons(port);
    } else if (a.ss_family == AF_INET6) {
        struct sockaddr_in6& s = reinterpret_cast<struct sockaddr_in6&>(a);
        if (s.sin6_port == 0) s.sin6_port = htons(port);
    }
}

void destroy_oxa(ZRPOxa* oxa) {
    if (oxa->m_callbacks) {
        for (QSListItem* it = oxa->m_callbacks->getHead(); it; it = it->m_next)
            free_record(static_cast<CallbackRecord*>(it->m_value));
        delete oxa->m_callbacks;
    }
    while (CallbackRecord* r = take_spare(oxa)) free(r);
    for (int i = 0; i < oxa->conn_pool_sz; i++) {
        ZRPConnection* c = oxa->conn_pool[i];
        if (!c) continue;
        // Only channels that never reached the worker can be left here.
        qsssl_close_connection(c, 0, true);
        bufFree(&c->conn_read_buf);
        bufFree(&c->conn_write_buf);
        bufFree(&c->comp_write_buf);
        free(c->host);
        pthread_mutex_destroy(&c->conn_lock);
        delete c;
    }
    free(oxa->m_pollfds);
    delete oxa->m_pool;
    free(oxa->oxa_host);
    free(oxa->m_trust_file);
    if (oxa->intra_zrp_client_sock >= 0) close(oxa->intra_zrp_client_sock);
    if (oxa->intra_zrp_server_sock >= 0) close(oxa->intra_zrp_server_sock);
    if (oxa->intra_wake_fd >= 0) close(oxa->intra_wake_fd);
    pthread_mutex_destroy(&oxa->m_callbacks_lock);
    pthread_mutex_destroy(&oxa->channels_lock);
    pthread_mutex_destroy(&oxa->reader_lock);
    pthread_mutex_destroy(&oxa->m_cookie_lock);
    pthread_cond_destroy(&oxa->cleanup_event);
    pthread_cond_destroy(&oxa->worker_cond);
    delete oxa;
}

// Timed waits on it are not moved by changes of the wall clock.
void init_monotonic_cond(pthread_cond_t* c) {
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(c, &a);
    pthread_condattr_destroy(&a);
}

}  // namespace

void zrpLock(pthread_mutex_t* m) {
    int r = pthread_mutex_lock(m);
    QS_ASSERT(r == 0);
}


void zrpUnlock(pthread_mutex_t* m) {
    int r = pthread_mutex_unlock(m);
    QS_ASSERT(r == 0);
}

bool zrpValidOxa(const ZRPOxa* oxa) { return oxa && oxa->_magic == ZRP_MAGIC; }
bool zrpValidConn(const ZRPConnection* c) { return c && zrpValidOxa(c->oxa); }

const char* zrpStateName(int state) {
    static const char* const names[] = {"NOT_YET_OPEN", "HTTP_CONNECTING", "HTTP_SEND_REQ", "HTTP_RECV_REPLY",
                                        "HTTP_DONE", "OPENING", "OPEN", "CLOSED_BUT_SERVER_NOT_YET_NOTIFIED",
                                        "CLOSED_BY_SERVER_BUT_NOT_YET_ACKED", "CLOSED_BY_SERVER_SEND_ACK",
                                        "CLOSED_NOTIFIED_SERVER", "CLOSED_BY_SERVER", "LOGICALLY_CLOSED",
                                        "CLOSED_BY_CLIENT", "CLOSED"};
    return state >= 0 && state <= CONN_CLOSED ? names[state] : "?";
}

// ---------------------------------------------------------------- handle

ZRPOxa* zrpInitTrusting(const char* host, ZRPCallback callback, const struct sockaddr* addr, socklen_t addrLen,
                        const char* trustFile) {
    if (!host || !callback) {
        errno = 22;
        return nullptr;
    }
    ZRPOxa* oxa = new (std::nothrow) ZRPOxa();
    if (!oxa) {
        errno = 12;
        return nullptr;
    }
    oxa->_magic = ZRP_MAGIC;
    oxa->intra_zrp_client_sock = oxa->intra_zrp_server_sock = oxa->intra_zrp_server_sd = -1;
    oxa->intra_wake_fd = -1;
    pthread_mutex_init(&oxa->m_callbacks_lock, nullptr);
    pthread_mutex_init(&oxa->channels_lock, nullptr);
    pthread_mutex_init(&oxa->reader_lock, nullptr);
    pthread_mutex_init(&oxa->m_cookie_lock, nullptr);
    init_monotonic_cond(&oxa->cleanup_event);
    init_monotonic_cond(&oxa->worker_cond);
    oxa->m_pool = new (std::nothrow) QSUtilMemPool();
    oxa->oxa_host = strdup(host);
    // The wake-up socket, every channel and the eventfd.
    oxa->m_pollfds = static_cast<struct pollfd*>(calloc(ZRP_MAX_CONNECTIONS + 2, sizeof(struct pollfd)));
    if (trustFile) oxa->m_trust_file = strdup(trustFile);
    if (!oxa->m_pool || !oxa->oxa_host || !oxa->m_pollfds || (trustFile && !oxa->m_trust_file)) {
        destroy_oxa(oxa);
        errno = 12;
        return nullptr;
    }
    oxa->m_callbacks = new (std::nothrow) QSList(oxa->m_pool);
    if (!oxa->m_callbacks) {
        destroy_oxa(oxa);
        errno = 12;
        return nullptr;
    }
    if (addr && addrLen >= 1 && addrLen <= 128) {
        memcpy(&oxa->m_oxaAddr, addr, addrLen);
        set_port_if_zero(oxa->m_oxaAddr, 443);
    }
    if (oxa->m_oxaAddr.ss_family == AF_INET) memcpy(&oxa->oxa_addr, &oxa->m_oxaAddr, sizeof(oxa->oxa_addr));
    oxa->callback = callback;
    if (oxa->m_trust_file) oxa->zrp_ssl_sess = _QSSSLSession(oxa->m_trust_file);
    oxa->zrp_flags = ZRP_DO_COMPRESSION;
    oxa->max_send_buf_sz = ZRP_DEFAULT_SEND_BUF;

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
        QSLOG("main", kQSLogError, "socketpair failed with error %d", errno);
        destroy_oxa(oxa);
        errno = 12;
        return nullptr;
    }
    oxa->intra_zrp_client_sock = fds[0];
    oxa->intra_zrp_server_sock = fds[1];
    oxa->intra_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (oxa->intra_wake_fd < 0) {
        QSLOG("main", kQSLogError, "eventfd failed with error %d", errno);
        destroy_oxa(oxa);
        errno = 12;
        return nullptr;
    }
    return oxa;
}

ZRPOxa* zrpInit2(const char* host, ZRPCallback callback, const struct sockaddr* addr, socklen_t addrLen) {
    return zrpInitTrusting(host, callback, addr, addrLen, nullptr);
}

ZRPOxa* zrpInit(const char* host, ZRPCallback callback, uint32_t addrNet) {
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = addrNet;
    return zrpInit2(host, callback, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin));
}

int zrpSetFIPS(ZRPOxa* oxa, bool fips) {
    if (!zrpValidOxa(oxa)) return zrpFail(22);
    oxa->bFips = fips;
    return 0;
}

int zrpSetFlags(ZRPOxa* oxa, int flags) {
    if (!zrpValidOxa(oxa)) return zrpFail(22);
    oxa->zrp_flags = flags | ZRP_DO_COMPRESSION;
    return 0;
}

int zrpGetFlags(ZRPOxa* oxa) { return zrpValidOxa(oxa) ? oxa->zrp_flags.load() : zrpFail(22); }

int zrpSetCertMD5(ZRPOxa* oxa, const char* hash) {
    if (!zrpValidOxa(oxa) || !hash) return zrpFail(22);
    size_t n = strlen(hash);
    if (n != 32 && n != 64) return zrpFail(22);
    memcpy(oxa->cert_hash, hash, n + 1);
    return 0;
}

int zrpSetSessionCookie(ZRPOxa* oxa, const char* cookie) {
    errno = 0;
    if (!zrpValidOxa(oxa) || !cookie) return zrpFail(22);
    // The text goes into a header line: no line breaks or control characters.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(cookie); *p; p++)
        if ((*p < 0x20 && *p != '\t') || *p == 0x7f) return zrpFail(22);
    zrpLock(&oxa->m_cookie_lock);
    oxa->cookie = cookie;
    zrpUnlock(&oxa->m_cookie_lock);
    return 0;
}

int zrpSetProxy(ZRPOxa* oxa, const char* proxy, const char* user, const char* password) {
    if (!zrpValidOxa(oxa) || !proxy) return zrpFail(22);
    size_t len = strlen(proxy);
    QSStr host, port;
    if (proxy[0] == '[') {
        const char* close = strrchr(proxy, ']');
        if (!close || size_t(close - proxy) + 2 >= len) return zrpFail(22);
        const char* colon = strchr(close, ':');
        if (!colon || colon[1] == '\0') return zrpFail(22);
        host = QSStr(proxy + 1, int(close - proxy - 1));
        port = colon + 1;
    } else {
        const char* semi = strchr(proxy, ';');
        QSStr item(proxy, semi ? int(semi - proxy) : int(len));
        int colon = item.index(':');
        if (colon < 0) return zrpFail(22);
        host = QSStr(item.c_str(), colon);
        port = item.c_str() + colon + 1;
    }
    QSLOG("proxy", kQSLogInfo, "ProxyHost:%s, ProxyPort:%s", host.c_str(), port.c_str());
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo* res = nullptr;
    int r = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (r != 0 || !res) {
        QSLOG("zrp", kQSLogError, "getaddrinfo failed to resolve proxyHost %s, proxyPort %s err %d", host.c_str(),
              port.c_str(), r);
        return zrpFail(22);
    }
    bool first = true;
    for (struct addrinfo* a = res; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = "";
        int p = 0;
        if (a->ai_family == AF_INET) {
            struct sockaddr_in* s = reinterpret_cast<struct sockaddr_in*>(a->ai_addr);
            inet_ntop(AF_INET, &s->sin_addr, text, sizeof(text));
            p = ntohs(s->sin_port);
        } else if (a->ai_family == AF_INET6) {
            struct sockaddr_in6* s = reinterpret_cast<struct sockaddr_in6*>(a->ai_addr);
            inet_ntop(AF_INET6, &s->sin6_addr, text, sizeof(text));
            p = ntohs(s->sin6_port);
        }
        QSLOG("zrp", kQSLogInfo, "proxy %s resolved to %s, port %d", host.c_str(), text, p);
        if (first && a->ai_addrlen >= 1 && a->ai_addrlen <= 128) {
            memset(&oxa->proxy_info.m_proxyAddr, 0, sizeof(oxa->proxy_info.m_proxyAddr));
            memcpy(&oxa->proxy_info.m_proxyAddr, a->ai_addr, a->ai_addrlen);
            first = false;
        }
    }
    freeaddrinfo(res);
    if (oxa->proxy_info.set_credentials(user, password, "") != 0) return zrpFail(22);
    return 0;
}

int zrpGetCBHandle(ZRPOxa* oxa) { return zrpValidOxa(oxa) ? oxa->intra_zrp_client_sock : -1; }

int zrpSetLocalIP(ZRPOxa* oxa, uint32_t addrNet) {
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = addrNet;
    return zrpSetLocalAddr(oxa, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin));
}

int zrpSetLocalAddr(ZRPOxa* oxa, const struct sockaddr* addr, socklen_t len) {
    if (!zrpValidOxa(oxa) || !addr || len < 1 || len > 128) return zrpFail(22);
    memset(&oxa->m_localAddr, 0, sizeof(oxa->m_localAddr));
    memcpy(&oxa->m_localAddr, addr, len);
    oxa->local_ip = addr->sa_family == AF_INET && len >= socklen_t(sizeof(struct sockaddr_in))
                        ? reinterpret_cast<const struct sockaddr_in*>(addr)->sin_addr.s_addr
                        : 0;
    return 0;
}

// The TLS layer checks the chain, the name and the expected hash itself; a
// callback that would stand in for the hash is refused, never kept unused.
int zrpSetCertificateCallback(ZRPOxa* oxa, cert_chain_verify_func func, void* context) {
    (void)context;
    if (!zrpValidOxa(oxa)) return 0;
    if (func) QSLOG("zrp", kQSLogError, "certificate callbacks are not supported; the certificate hash is checked");
    return 0;
}

int zrpEnableFips(ZRPOxa* oxa, int on) {
    if (!zrpValidOxa(oxa)) return 0;
    oxa->bUseFIPSSSL = on;
    return 1;
}

int zrpSetSecurityFlags(ZRPOxa* oxa, int flags) {
    if (!zrpValidOxa(oxa)) return zrpFail(22);
    oxa->security_flags = flags & 0xf;
    return 0;
}

int zrpGetSecurityFlags(ZRPOxa* oxa) { return zrpValidOxa(oxa) ? oxa->security_flags : zrpFail(22); }

int zrpSetSendBufSz(ZRPOxa* oxa, int size) {
    if (!zrpValidOxa(oxa) || size <= 0) return zrpFail(22);
    zrpLock(&oxa->channels_lock);
    oxa->max_send_buf_sz = uint32_t(size);
    zrpUnlock(&oxa->channels_lock);
    return 0;
}

int zrpSetReadTimeout(ZRPOxa*, int) { return 0; }
int zrpSetErrorParent(ZRPOxa*, void*) { return 0; }
int zrpVersion(void) { return 0x10000; }
int zrpGetLastError(void) { return errno; }

char* zrpGetErrorMessage(int code) {
    if (code == 0) return nullptr;
    char* out = static_cast<char*>(malloc(256));
    if (!out) return nullptr;
    char scratch[256];
    const char* text = strerror_r(code, scratch, sizeof(scratch));
    if (!text || !*text) {
        free(out);
        return nullptr;
    }
    snprintf(out, 256, "%s", text);
    return out;
}

void zrpFreeErrorMessage(char* text) { free(text); }

int zrpEstablish(ZRPOxa* oxa, void* context) {
    if (!zrpValidOxa(oxa)) return zrpFail(22);
    QSLOG("zrp", kQSLogError, "zrpEstablish for OXA %s with context %p", oxa->oxa_host, context);
    zrpLock(&oxa->channels_lock);
    int flags = oxa->flags;
    zrpUnlock(&oxa->channels_lock);
    if (flags & NF_TEARDOWN_DONE) return zrpFail(107);
    zrpLock(&oxa->m_callbacks_lock);
    if (oxa->m_worker_state != kWorkerNone) {
        zrpUnlock(&oxa->m_callbacks_lock);
        return zrpFail(16);
    }
    oxa->m_worker_state = kWorkerRunning;
    zrpUnlock(&oxa->m_callbacks_lock);

    zrpLock(&oxa->channels_lock);
    oxa->context = context;
    oxa->total_bytes_read = oxa->total_bytes_written = 0;
    oxa->total_zbytes_read = oxa->total_zbytes_written = 0;
    zrpUnlock(&oxa->channels_lock);

    // Not detached: the thread still runs its own end (the TLS library's
    // per-thread state is freed there) after its last record, so the handle
    // is freed only once the thread has ended; a process ending meanwhile
    // would leak that state or race with it. The thread's id is kept before
    // the worker can reach its last record.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, ZRP_WORKER_STACK);
    pthread_t tid;
    zrpLock(&oxa->m_callbacks_lock);
    int r = pthread_create(&tid, &attr, oxaQSSSLWorkerThread, oxa);
    if (r == 0) {
        oxa->m_worker_tid = tid;
        oxa->m_worker_joinable = true;
    } else {
        oxa->m_worker_state = kWorkerNone;
    }
    zrpUnlock(&oxa->m_callbacks_lock);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        QSLOG("pthread_create", kQSLogError, "pthread_create failed %d", r);
        return zrpFail(r);
    }
    return -2;
}

int zrpTearDown(ZRPOxa* oxa, void* context) {
    if (!zrpValidOxa(oxa)) return zrpFail(22);
    zrpLock(&oxa->channels_lock);
    if (oxa->flags & NF_TEARDOWN) {
        zrpUnlock(&oxa->channels_lock);
        return zrpFail(16);
    }
    if (oxa->flags & NF_TEARDOWN_DONE) {
        zrpUnlock(&oxa->channels_lock);
        return zrpFail(107);
    }
    QSLOG("zrp", kQSLogError, "zrpTearDown for OXA %s", oxa->oxa_host);
    oxa->flags = (oxa->flags | NF_TEARDOWN) & ~NF_RECONNECTING;
    oxa->teardown_context = context;
    zrpUnlock(&oxa->channels_lock);

    zrpLock(&oxa->m_callbacks_lock);
    bool running = oxa->m_worker_state == kWorkerRunning;
    zrpUnlock(&oxa->m_callbacks_lock);
    if (running) {
        qsssl_wakeup_worker(oxa, eSO_STOP);
        return -2;
    }
    // No worker to complete it (never started, or ended before it had a
    // TLS session): the teardown completes here.
    zrpLock(&oxa->channels_lock);
    oxa->flags = (oxa->flags & ~(NF_TEARDOWN | NF_HAVE_CONNID | NF_RECONNECTING)) | NF_TEARDOWN_DONE;
    zrpUnlock(&oxa->channels_lock);
    zrpInvokeLast(oxa, ZRP_TEARDOWN_DONE, oxa->read_error, context);  // may free the handle
    return -2;
}

void zrpCleanup(ZRPOxa* oxa) {
    if (!zrpValidOxa(oxa)) return;
    zrpLock(&oxa->m_callbacks_lock);
    bool running = oxa->m_worker_state == kWorkerRunning;
    bool joinable = !running && oxa->m_worker_joinable;
    pthread_t tid = oxa->m_worker_tid;
    if (joinable) oxa->m_worker_joinable = false;
    zrpUnlock(&oxa->m_callbacks_lock);
    if (running) {
        // The worker still uses the handle; it is freed only after ZRP_TEARDOWN_DONE.
        QSLOG("zrp", kQSLogError, "zrpCleanup for OXA %s refused: the worker is still running", oxa->oxa_host);
        return;
    }
    if (joinable) {
        // After its last record the worker only ends its thread. A direct
        // callback on the worker itself cannot wait for that.
        int r = pthread_equal(tid, pthread_self()) ? pthread_detach(tid) : pthread_join(tid, nullptr);
        if (r != 0) QSLOG("zrp", kQSLogError, "the worker of OXA %s could not be joined: %d", oxa->oxa_host, r);
    }
    QSSSL_free(&oxa->zrp_ssl_sess);
    QSLOG("zrp", kQSLogError, "zrpCleanup for OXA %s", oxa->oxa_host);
    oxa->_magic = 0;
    destroy_oxa(oxa);
}

// ---------------------------------------------------------------- callbacks

std::atomic<int> g_zrpIntraSendFailures[2];

// One byte on the intra-process pair; a test can make the next sends fail as
// they do under memory pressure.
static ssize_t intra_send(int which, int fd, uint8_t b) {
    int left = g_zrpIntraSendFailures[which].load();
    while (left > 0) {
        if (g_zrpIntraSendFailures[which].compare_exchange_weak(left, left - 1)) {
            errno = ENOBUFS;
            return -1;
        }
    }
    return send(fd, &b, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void zrpWakeupsTaken(ZRPOxa* oxa) { oxa->wake_pending.store(false); }

// Wakes the worker without a byte: it may be waiting without a time-out, and
// nothing else would wake it for a request whose byte was lost.
static void poke_worker(ZRPOxa* oxa) {
    uint64_t one = 1;
    if (write(oxa->intra_wake_fd, &one, sizeof(one)) != ssize_t(sizeof(one)))
        QSLOG("notify_event", kQSLogError, "waking the worker failed, error %d", errno);
}

void zrpDrainWakeFd(ZRPOxa* oxa) {
    uint64_t n = 0;
    if (read(oxa->intra_wake_fd, &n, sizeof(n)) < 0 && errno != EAGAIN)
        QSLOG("worker", kQSLogError, "reading the wake-up counter failed, error %d", errno);
}

int zrpNextRetryMs(int* ms) {
    const int kFirst = 5, kMost = 500;
    *ms = *ms <= 0 ? kFirst : (*ms >= kMost / 2 ? kMost : *ms * 2);
    return *ms;
}

void zrpTimedWait(pthread_cond_t* cond, pthread_mutex_t* m, int ms) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += long(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(cond, m, &t);
}

void qsssl_wakeup_worker(ZRPOxa* oxa, int what) {
    // One byte wakes the worker for everything asked until it drains it;
    // a stop is always sent.
    if (what == eSO_WAKEUP && oxa->wake_pending.exchange(true)) return;
    uint8_t b = uint8_t(what);
    ssize_t n = intra_send(kIntraWake, oxa->intra_zrp_client_sock, b);
    if (n != 1) {
        QSLOG("notify_event", kQSLogError, "unexpected return %d from send() socket = %d, event = %d, error = %d",
              int(n), oxa->intra_zrp_client_sock, what, errno);
        // No byte is on its way, so the next request must send one (a full
        // pair holds unread bytes and wakes the worker anyway).
        if (what == eSO_WAKEUP) oxa->wake_pending.store(false);
        // This request, and any that saw the byte on its way and sent none,
        // is served now all the same; a stop is seen by its teardown flag.
        poke_worker(oxa);
    }
}

// False when no byte went out.
static bool send_callback_byte(ZRPOxa* oxa, int type) {
    uint8_t b = uint8_t(type);
    ssize_t n = intra_send(kIntraCallback, oxa->intra_zrp_server_sock, b);
    if (n == 1) return true;
    QSLOG("notify_event", kQSLogError, "unexpected return %d from send() socket = %d, event = %d, error = %d",
          int(n), oxa->intra_zrp_server_sock, type, errno);
    return false;
}

static void invoke(ZRPOxa* oxa, int type, ZRPConnection* conn, int error, intptr_t count, void* ptr,
                   void* context, void* owned, bool last) {
    if (!oxa) {
        QSLOG("zrp", kQSLogError, "oxa NULL in call to zrpInvokeCallback!");
        free(owned);
        return;
    }
    if (oxa->_magic != ZRP_MAGIC) {
        QSLOG("zrp", kQSLogError, "_magic does not match the expected value!");
        free(owned);
        return;
    }
    if (!oxa->callback) {
        free(owned);
        return;
    }
    zrpLock(&oxa->m_callbacks_lock);
    CallbackRecord* r = take_spare(oxa);
    zrpUnlock(&oxa->m_callbacks_lock);
    if (r)
        memset(r, 0, sizeof(*r));
    else
        r = static_cast<CallbackRecord*>(calloc(1, sizeof(CallbackRecord)));
    if (!r) {
        QSLOG("zrp", kQSLogError, "no memory for callback %d", type);
        free(owned);
        return;
    }
    r->info.error = error;
    r->info.type = type;
    r->info.conn = conn;
    if (type == ZRP_WRITE_DONE || type == ZRP_READ_DONE) r->info.u.n_bytes = int(count);
    if (type == ZRP_GET_ADDRESS_DONE) r->info.u.addr = static_cast<ZRPAddress*>(ptr);
    if (type == ZRP_CONTROL_DONE) r->info.u.control_result = static_cast<ZRPControlResult*>(ptr);
    if (type == ZRP_GET_ADDRESS_DONE || type == ZRP_TEARDOWN_DONE) r->info.context = context;
    r->callContext = conn ? conn->context : oxa->context;
    r->owned = owned;
    if (conn) {
        conn->callback_refcount++;
        if (type == ZRP_DISCONNECT_DONE) conn->flags &= ~CF_DISCONNECT_PENDING;
    }

    zrpLock(&oxa->m_callbacks_lock);
    if (!oxa->m_callbacks->insertTail(r)) {
        zrpUnlock(&oxa->m_callbacks_lock);
        QSLOG("zrp", kQSLogError, "no memory for callback %d", type);
        if (conn) conn->callback_refcount--;
        free_record(r);
        return;
    }
    // One byte stands for every record queued until the caller starts to
    // take them.
    bool byte = mtsafe(oxa) && (!oxa->callback_byte_pending || last);
    if (byte) oxa->callback_byte_pending = true;
    if (last) {
        // Sent under the lock: once the last record can be taken, the handle
        // may be freed at any moment. Nothing after it would wake the caller,
        // so a byte that cannot be sent is tried again until it is out or the
        // caller has taken the record anyway (woken by an earlier byte).
        r->last = true;
        bool sent = !byte || send_callback_byte(oxa, type);
        int wait = 0;
        while (!sent && !oxa->last_taken) {
            zrpTimedWait(&oxa->worker_cond, &oxa->m_callbacks_lock, zrpNextRetryMs(&wait));
            if (!oxa->last_taken) sent = send_callback_byte(oxa, type);
        }
        oxa->m_worker_state = kWorkerDone;
        pthread_cond_broadcast(&oxa->worker_cond);
        zrpUnlock(&oxa->m_callbacks_lock);
        return;
    }
    // Any other record leaves the handle alive (only the last one's callback
    // may free it), so the byte goes after the lock: the caller it wakes
    // finds the lock free.
    zrpUnlock(&oxa->m_callbacks_lock);
    if (byte && !send_callback_byte(oxa, type)) {
        // The next record must send a byte; at worst the caller is woken
        // once more than needed. Until then the worker sends it again, so
        // this record (and any queued behind it without a byte of its own)
        // does not wait for a later one.
        zrpLock(&oxa->m_callbacks_lock);
        oxa->callback_byte_pending = false;
        oxa->callback_byte_owed = true;
        zrpUnlock(&oxa->m_callbacks_lock);
        poke_worker(oxa);
    }
}

bool zrpSendOwedCallbackByte(ZRPOxa* oxa) {
    if (!mtsafe(oxa)) return true;
    zrpLock(&oxa->m_callbacks_lock);
    bool done = true;
    if (oxa->callback_byte_owed) {
        QSListItem* head = oxa->m_callbacks->getHead();
        // Nothing left to announce, or a byte on its way announces it (its
        // sender marks it owed again if that send fails).
        if (!head || oxa->callback_byte_pending) {
            oxa->callback_byte_owed = false;
        } else if (send_callback_byte(oxa, static_cast<CallbackRecord*>(head->m_value)->info.type)) {
            oxa->callback_byte_pending = true;
            oxa->callback_byte_owed = false;
        } else {
            done = false;
        }
    }
    zrpUnlock(&oxa->m_callbacks_lock);
    return done;
}

void _zrpInvokeCallback(ZRPOxa* oxa, int type, ZRPConnection* conn, int error, intptr_t count, void* ptr,
                        void* context, void* owned) {
    invoke(oxa, type, conn, error, count, ptr, context, owned, false);
}

void zrpInvokeLast(ZRPOxa* oxa, int type, int error, void* context) {
    if (mtsafe(oxa)) {
        invoke(oxa, type, nullptr, error, 0, nullptr, context, nullptr, true);
        return;
    }
    zrpRunCallbacks(oxa);
    ZRPCallback cb = oxa->callback;
    void* callContext = oxa->context;
    ZRPCallbackInfo info;
    memset(&info, 0, sizeof(info));
    info.type = type;
    info.error = error;
    if (type == ZRP_TEARDOWN_DONE) info.context = context;
    zrpLock(&oxa->m_callbacks_lock);
    oxa->m_worker_state = kWorkerDone;
    zrpUnlock(&oxa->m_callbacks_lock);
    if (cb) cb(type, oxa, nullptr, &info, callContext);
}

void zrpRunCallbacks(ZRPOxa* oxa) {
    zrpLock(&oxa->m_callbacks_lock);
    int n = oxa->m_callbacks->count();
    zrpUnlock(&oxa->m_callbacks_lock);
    // Only what was queued when we started: new records bring their own byte.
    // A record goes back to the spares only after its callback has returned
    // (callbacks queue new records).
    CallbackRecord* done = nullptr;
    for (int i = 0; i < n; i++) {
        zrpLock(&oxa->m_callbacks_lock);
        if (done) spare_record(oxa, done);
        done = nullptr;
        QSListItem* head = oxa->m_callbacks->getHead();
        CallbackRecord* r = head ? static_cast<CallbackRecord*>(head->m_value) : nullptr;
        if (head) {
            oxa->m_callbacks->remove(head);
            // Counted down before the channel can be freed by a teardown.
            if (r->info.conn) r->info.conn->callback_refcount--;
            if (r->last) {
                // The worker may still be sending its byte: it lets go of the
                // handle before the callback can free it.
                oxa->last_taken = true;
                pthread_cond_broadcast(&oxa->worker_cond);
                while (oxa->m_worker_state == kWorkerRunning)
                    pthread_cond_wait(&oxa->worker_cond, &oxa->m_callbacks_lock);
            }
        }
        zrpUnlock(&oxa->m_callbacks_lock);
        if (!r) break;
        ZRPConnection* c = r->info.conn;
        int type = r->info.type;
        ZRPCallback cb = oxa->callback;
        cb(type, oxa, c, &r->info, r->callContext);
        if (type == ZRP_TEARDOWN_DONE) {
            free_record(r);
            return;  // the handle may be gone
        }
        done = r;
    }
    if (done) {
        zrpLock(&oxa->m_callbacks_lock);
        spare_record(oxa, done);
        zrpUnlock(&oxa->m_callbacks_lock);
    }
}

void zrpDropCallbacks(ZRPOxa* oxa, ZRPConnection* conn) {
    zrpLock(&oxa->m_callbacks_lock);
    QSListItem* it = oxa->m_callbacks->getHead();
    while (it) {
        QSListItem* next = it->m_next;
        CallbackRecord* r = static_cast<CallbackRecord*>(it->m_value);
        if (r->info.conn == conn) {
            oxa->m_callbacks->remove(it);
            spare_record(oxa, r);
            conn->callback_refcount--;
        }
        it = next;
    }
    zrpUnlock(&oxa->m_callbacks_lock);
}

void zrpGetCallbacks(ZRPOxa* oxa) {
    if (!zrpValidOxa(oxa)) return;
    // Without ZRP_WANT_MTSAFE_CALLBACKS the worker runs them itself.
    if (!mtsafe(oxa)) return;
    uint8_t bytes[64];
    for (int i = 0; i < 16; i++) {
        ssize_t n = recv(oxa->intra_zrp_client_sock, bytes, sizeof(bytes), MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            QSLOG("zrp", kQSLogError, "intra_zrp recv failed with error %d", errno);
        if (n < int(sizeof(bytes))) break;
    }
    // After the drain: a record queued from here on brings a byte of its own;
    // one queued before it is counted below.
    zrpLock(&oxa->m_callbacks_lock);
    oxa->callback_byte_pending = false;
    oxa->callback_byte_owed = false;  // what is queued runs now
    zrpUnlock(&oxa->m_callbacks_lock);
    // Every queued record runs now, not one per byte: a byte that could not
    // be sent never strands its record.
    zrpRunCallbacks(oxa);
}

// ---------------------------------------------------------------- channels

int zrpConnect(ZRPOxa* oxa, const char* host, uint32_t addrNet, uint16_t port, int service, void* context,
               ZRPConnection** out) {
    if (!zrpValidOxa(oxa) || !out) return zrpFail(22);
    bool control = (service & ZRP_SERVICE_CONTROL_MASK) != 0;
    if (!control && (!host || !*host)) return zrpFail(22);
    if (!control && service != ZRP_GET_ADDRESS && (service < 1 || service > 99)) return zrpFail(22);
    if (host && strlen(host) > size_t(zrpwire::kMaxHost)) return zrpFail(22);
    zrpLock(&oxa->channels_lock);
    int r = zrpOpenChannel(oxa, host, addrNet, port, service, context, ZrpOpenKind(), out);
    zrpUnlock(&oxa->channels_lock);
    return r;
}

int zrpRead(ZRPConnection* c, void* buf, int len) {
    if (!zrpValidConn(c) || !buf || len <= 0) return zrpFail(22);
    ZRPOxa* oxa = c->oxa;
    zrpLock(&c->conn_lock);
    if (c->app_buf) {
        zrpUnlock(&c->conn_lock);
        return zrpFail(17);
    }
    if (c->state < CONN_OPEN) {
        zrpUnlock(&c->conn_lock);
        return zrpFail(107);
    }
    int avail = bufDataAvailable(&c->conn_read_buf);
    if (avail > 0) {
        int n = avail < len ? avail : len;
        memcpy(buf, bufData(&c->conn_read_buf), size_t(n));
        bufUseData(&c->conn_read_buf, n);
        _zrpInvokeCallback(oxa, ZRP_READ_DONE, c, 0, n, nullptr, nullptr, nullptr);
        // The worker stopped reading this channel above the limit.
        bool wake = avail >= ZRP_READ_PAUSE && avail - n < ZRP_READ_PAUSE;
        if (!(oxa->zrp_flags.load() & ZRP_WANT_MTSAFE_CALLBACKS)) wake = true;
        zrpUnlock(&c->conn_lock);
        if (wake) qsssl_wakeup_worker(oxa, eSO_WAKEUP);
        return 0;
    }
    if (c->state == CONN_OPEN) {
        c->app_buf = buf;
        c->app_buf_len = len;
        zrpUnlock(&c->conn_lock);
        qsssl_wakeup_worker(oxa, eSO_WAKEUP);
        return -2;
    }
    return zrpReadAfterClose(oxa, c);
}

int zrpWrite(ZRPConnection* c, const void* bytes, int len, int* taken) {
    if (!taken || !bytes || !zrpValidConn(c) || len <= 0) return zrpFail(22);
    *taken = 0;
    ZRPOxa* oxa = c->oxa;
    zrpLock(&c->conn_lock);
    if (c->state != CONN_OPEN) {
        QSLOG("main", kQSLogError, "[conn %p] Cannot write. connstate=%d", (void*)c, c->state);
        zrpUnlock(&c->conn_lock);
        return zrpFail(107);
    }
    Buf* w = &c->conn_write_buf;
    int cap = c->write_cap;
    int unread = bufDataAvailable(w);
    int room = cap - unread;
    if (room < 0) room = 0;
    if (room < len) {
        c->flags |= CF_WRITES_FROM_CLIENT_SUSPENDED;
        QSLOG("main", kQSLogError, "[conn %p] write buffer full. buflen %d avail %d", (void*)c, len, room);
        if (room == 0) {
            zrpUnlock(&c->conn_lock);
            return zrpFail(11);
        }
    }
    int take = room < len ? room : len;
    if (bufSpaceAvailable(w) < take) bufCompact(w);
    if (!bufAdd(w, take, bytes)) {
        zrpUnlock(&c->conn_lock);
        return zrpFail(12);
    }
    *taken = take;
    _zrpInvokeCallback(oxa, ZRP_WRITE_DONE, c, 0, take, nullptr, nullptr, nullptr);
    zrpUnlock(&c->conn_lock);
    qsssl_wakeup_worker(oxa, eSO_WAKEUP);
    return -2;
}

static int close_channel(ZRPConnection* c, bool forced) {
    if (!zrpValidConn(c)) return zrpFail(22);
    zrpLock(&c->conn_lock);
    int s = c->state;
    if (s < CONN_OPEN || s == CONN_CLOSED) {
        zrpUnlock(&c->conn_lock);
        return zrpFail(107);
    }
    bool wake = false;
    if (s == CONN_OPEN) {
        c->state = forced ? CONN_CLOSED_BY_CLIENT : CONN_CLOSED_BUT_SERVER_NOT_YET_NOTIFIED;
        c->flags |= CF_DISCONNECT_PENDING;
        wake = true;
    } else if (s == CONN_CLOSED_BY_SERVER_BUT_NOT_YET_ACKED) {
        bufClear(&c->conn_read_buf);
        c->state = forced ? CONN_CLOSED_BY_CLIENT : CONN_CLOSED_BY_SERVER_SEND_ACK;
        c->flags |= CF_DISCONNECT_PENDING;
        wake = true;
    }
    zrpUnlock(&c->conn_lock);
    if (wake) qsssl_wakeup_worker(c->oxa, eSO_WAKEUP);
    return -2;
}

int zrpDisconnect(ZRPConnection* c) {
    QSLOG("conn", kQSLogPara, "zrpDisconnect called conn=%p", (void*)c);
    return close_channel(c, false);
}

int zrpForceDisconnect(ZRPConnection* c) { return close_channel(c, true); }

void zrpCleanupConnection(ZRPConnection* c) {
    if (!zrpValidConn(c)) return;
    ZRPOxa* oxa = c->oxa;
    zrpLock(&oxa->channels_lock);
    zrpLock(&c->conn_lock);
    if (!(c->flags & CF_CLEANUP) && (c->state == CONN_LOGICALLY_CLOSED || c->state == CONN_CLOSED)) {
        free(c->host);
        c->host = nullptr;
        c->host_len = 0;
        c->context = nullptr;
        c->flags |= CF_CLEANUP;
    }
    zrpUnlock(&c->conn_lock);
    // Signalled under the lock the teardown waits with.
    pthread_cond_broadcast(&oxa->cleanup_event);
    zrpUnlock(&oxa->channels_lock);
}

// One end of an open channel's socket: its own (getsockname) or its peer's.
static int channel_end(ZRPConnection* c, struct sockaddr* addr, socklen_t* len, bool peer) {
    if (!zrpValidConn(c) || !addr || !len) return zrpFail(22);
    zrpLock(&c->conn_lock);
    if (c->state != CONN_OPEN || c->ssl_sock < 0) {
        zrpUnlock(&c->conn_lock);
        errno = 107;
        return 107;
    }
    struct sockaddr_storage ss;
    socklen_t sl = sizeof(ss);
    int r = peer ? getpeername(c->ssl_sock, reinterpret_cast<struct sockaddr*>(&ss), &sl)
                 : getsockname(c->ssl_sock, reinterpret_cast<struct sockaddr*>(&ss), &sl);
    int e = errno;
    zrpUnlock(&c->conn_lock);
    if (r != 0) {
        errno = e;
        return e;
    }
    if (*len < sl) return zrpFail(12);
    memcpy(addr, &ss, sl);
    *len = sl;
    return 0;
}

int zrpGetLocalAddr2(ZRPConnection* c, struct sockaddr* addr, socklen_t* len) {
    return channel_end(c, addr, len, false);
}

int zrpGetPeerAddr2(ZRPConnection* c, struct sockaddr* addr, socklen_t* len) {
    return channel_end(c, addr, len, true);
}

int zrpGetLocalAddr(ZRPConnection* c, struct sockaddr_in* addr) {
    socklen_t len = sizeof(struct sockaddr_in);
    return zrpGetLocalAddr2(c, reinterpret_cast<struct sockaddr*>(addr), &len);
}

int zrpGetMtu(ZRPConnection* c, int* mtu) {
    if (!zrpValidConn(c) || !mtu) return zrpFail(22);
    *mtu = 0;
    zrpLock(&c->conn_lock);
    int v = 0;
    socklen_t l = sizeof(v);
    if (c->ssl_sock < 0 || getsockopt(c->ssl_sock, IPPROTO_IP, IP_MTU, &v, &l) != 0)
        QSLOG("conn", kQSLogInfo, "getsockopt failed for IP_MTU, errno: %d", c->ssl_sock < 0 ? EBADF : errno);
    else
        *mtu = v;
    zrpUnlock(&c->conn_lock);
    return 0;
}

// The open channel's socket under its lock: fn(fd) gives 0 or an errno.
template <typename F>
static int with_channel_socket(ZRPConnection* c, F fn) {
    if (!zrpValidConn(c)) return zrpFail(22);
    zrpLock(&c->conn_lock);
    int r = (c->state != CONN_OPEN || c->ssl_sock < 0) ? 107 : fn(c->ssl_sock);
    zrpUnlock(&c->conn_lock);
    if (r != 0) errno = r;
    return r;
}

int zrpGetLastHeardMs(ZRPConnection* c, uint32_t* ms) {
    if (!ms) return zrpFail(22);
    return with_channel_socket(c, [&](int fd) {
        struct tcp_info ti;
        socklen_t l = sizeof(ti);
        memset(&ti, 0, sizeof(ti));
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &l) != 0) return errno;
        *ms = ti.tcpi_last_ack_recv;
        return 0;
    });
}

int zrpSetKeepAlive(ZRPConnection* c, int idleSec, int intervalSec, int* oldIdle, int* oldInterval) {
    return with_channel_socket(c, [&](int fd) {
        socklen_t l = sizeof(int);
        if (oldIdle && getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, oldIdle, &l) != 0) return errno;
        l = sizeof(int);
        if (oldInterval && getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, oldInterval, &l) != 0) return errno;
        // The interval first: a new idle time rearms the timer at once.
        if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSec, sizeof(intervalSec)) != 0) return errno;
        if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSec, sizeof(idleSec)) != 0) return errno;
        return 0;
    });
}

// Gives a channel that failed before the caller got it back to the pool.
static void release_channel(ZRPConnection* c) {
    free(c->host);
    c->host = nullptr;
    c->host_len = 0;
    c->context = nullptr;
    bufClear(&c->conn_read_buf);
    bufClear(&c->conn_write_buf);
    bufClear(&c->comp_write_buf);
    c->flags |= CF_CLEANUP;
    // A reused connection keeps its TLS connection for the next open.
    c->state = c->zrp_ssl ? CONN_LOGICALLY_CLOSED : CONN_CLOSED;
}

int zrpOpenChannel(ZRPOxa* oxa, const char* host, uint32_t addrNet, uint16_t port, int service, void* context,
                   const ZrpOpenKind& kind, ZRPConnection** out) {
    // Every failure before the channel owns what the kind carried frees it;
    // one with a channel taken also gives the channel back, unlocked.
    ZRPConnection* c = nullptr;
    bool kindOwned = false;
    auto fail = [&](int err) {
        if (c) {
            release_channel(c);
            zrpUnlock(&c->conn_lock);
        }
        if (!kindOwned) zrpFreeOpenKind(kind);
        return zrpFail(err);
    };
    if (!(oxa->flags & NF_HAVE_CONNID)) return fail(ENOTCONN);
    if (oxa->flags & NF_TEARDOWN) return fail(EBUSY);
    int low = service & 0xff;
    for (int i = 0; i < oxa->conn_pool_sz && !c; i++) {
        ZRPConnection* x = oxa->conn_pool[i];
        zrpLock(&x->conn_lock);
        int s = x->state;
        if ((s == CONN_LOGICALLY_CLOSED || s == CONN_CLOSED_BY_CLIENT || s == CONN_CLOSED) && (x->flags & CF_CLEANUP) &&
            x->callback_refcount.load() == 0 && (s != CONN_LOGICALLY_CLOSED || x->service_id == low)) {
            c = x;  // stays locked
            // Its TLS connection is still open in state 12: only a new open message goes out.
            c->state = s == CONN_LOGICALLY_CLOSED ? CONN_HTTP_DONE : CONN_NOT_YET_OPEN;
            c->flags &= CF_COMPRESS_DATA;
        } else {
            zrpUnlock(&x->conn_lock);
        }
    }
    if (!c) {
        if (oxa->conn_pool_sz >= ZRP_MAX_CONNECTIONS) {
            QSLOG("zrp", kQSLogError, "Max connection limit (%u) reached.", unsigned(ZRP_MAX_CONNECTIONS));
            return fail(EMFILE);
        }
        c = new (std::nothrow) ZRPConnection();
        if (!c) return fail(ENOMEM);
        pthread_mutex_init(&c->conn_lock, nullptr);
        c->oxa = oxa;
        c->ssl_sock = -1;
        c->state = CONN_NOT_YET_OPEN;
        c->new_tls = true;
        oxa->conn_pool[oxa->conn_pool_sz++] = c;
        c->connection_number = oxa->conn_pool_sz;
        zrpLock(&c->conn_lock);
    }

    uint32_t version = oxa->zrp_version.load();
    free(c->host);
    c->host = nullptr;
    c->host_len = 0;
    c->address = 0;
    c->port = 0;
    bool lookupTable = service == ZRP_GET_ADDRESS && version > 2;
    if (!(service & ZRP_SERVICE_CONTROL_MASK) && !kind.udp && !lookupTable) {
        QSLOG("zrp", kQSLogInfo, "connect to %s:%d svc %d", host, int(port), service);
        QSStr text;
        if (service == 3 && !strstr(host, "::"))
            text.sprintf("ovk::%s", host);
        else
            text = host;
        c->host = strdup(text.c_str());
        if (!c->host) return fail(ENOMEM);
        c->host_len = uint16_t(text.length());
        c->address = addrNet;
        c->port = port;
    }
    c->service_id = low;
    c->service = service;
    c->context = context;
    c->seqn = 0;
    c->acked_seqn = 0;
    c->resync_seqn = -1;
    c->app_buf = nullptr;
    c->app_buf_len = 0;
    c->server_addr = nullptr;
    c->server_port = nullptr;
    c->isUDP = kind.udp;
    c->local_port = kind.localPort;
    int sendBuf = int(oxa->max_send_buf_sz);
    c->write_cap = sendBuf;
    bool ok = (c->conn_read_buf.data || bufInit(&c->conn_read_buf, ZRP_READ_BUF_INITIAL)) &&
              (c->conn_write_buf.data || bufInit(&c->conn_write_buf, sendBuf)) &&
              (c->comp_write_buf.data ||
               bufInit(&c->comp_write_buf, sendBuf < ZRP_READ_BUF_INITIAL ? sendBuf : ZRP_READ_BUF_INITIAL));
    if (!ok) return fail(ENOMEM);
    if (service == ZRP_GET_ADDRESS) c->flags |= CF_GET_ADDRESS;
    if (service & ZRP_SERVICE_CONTROL_MASK) c->flags |= CF_SERVICE_CONTROL;

    // From here the channel owns what the kind carried; its close frees it.
    kindOwned = true;
    if (kind.control) c->context = kind.control;
    if (kind.lookup) {
        if (lookupTable) {
            c->lookups = new (std::nothrow) QSHash();
            ZRPDnsRequest* req = static_cast<ZRPDnsRequest*>(calloc(1, sizeof(ZRPDnsRequest)));
            char* name = strdup(kind.lookupName);
            int nameLen = int(strlen(kind.lookupName));
            if (!c->lookups || !req || !name || !zrpwire::buildLookup(&c->conn_write_buf, ZRP_GET_ADDRESS, 1, name,
                                                                      nameLen, version)) {
                free(req);
                free(name);
                free(kind.lookup);
                delete c->lookups;
                c->lookups = nullptr;
                return fail(ENOMEM);
            }
            oxa->next_dns_query_id = 2;
            req->m_host = name;
            req->m_query_id = 1;
            req->m_context = kind.lookup;
            c->lookups->insert(1, req);
            QSLOG("zrp", kQSLogInfo, "Added dns request for %s with query_id %d to write buffer", name, 1);
        } else {
            c->context = kind.lookup;
        }
    }

    int r = qsssl_do_connect(c, true, true);
    if (r != 0 && r != EAGAIN) return fail(r);
    zrpUnlock(&c->conn_lock);
    qsssl_wakeup_worker(oxa, eSO_WAKEUP);
    *out = c;
    return -2;
}
