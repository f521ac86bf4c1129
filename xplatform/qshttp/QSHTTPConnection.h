// One TCP connection to a host, directly or through a web proxy (CONNECT,
// Basic and NTLM proxy authentication), normally turned into TLS. Driven
// step by step: each call answers QSHTTP_COMPLETE, QSHTTP_IN_PROGRESS or
// QSHTTP_ERROR.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>
#include <time.h>

#include "xplatform/qshttp/QSHTTP.h"
#include "xplatform/qsssl/QSSSL.h"

class QSHTTPRequester;
class QSProxyInfo;
class QSUtilMemPool;

class QSHTTPConnection {
public:
    enum {
        kStateStart = 0,
        kStateTcpConnecting = 1,
        kStateSendingConnect = 2,
        kStateProxyHeaders = 3,
        kStateProxyDecision = 4,
        kStateHandshake = 5,
        kStateDone = 6
    };
    enum { kAuthNone = 0, kAuthNtlm = 1, kAuthBasic = 2 };

    // Addresses are copied when their length is 1 to 128, else zeroed.
    QSHTTPConnection(const struct sockaddr* remote, socklen_t remoteLen, const char* hostname,
                     const struct sockaddr* local, socklen_t localLen);
    // IPv4 addresses and port in network byte order.
    QSHTTPConnection(uint32_t remoteIp, uint16_t port, const char* hostname, uint32_t localIp);
    // Releases what the connection still owns: TLS handle, socket, CONNECT requester.
    ~QSHTTPConnection();
    QSHTTPConnection(const QSHTTPConnection&) = delete;
    QSHTTPConnection& operator=(const QSHTTPConnection&) = delete;

    int set_hostname(const char* name);
    int set_nonblocking(bool on);
    void setKeepAlive(bool on) { m_keep_alive = on; }

    int do_connect();
    int timed_connect(int seconds);
    int timed_send(const void* bytes, unsigned len, unsigned* sent, int seconds);
    int timed_recv(void* buf, unsigned len, unsigned* received, int seconds);
    bool is_connected();
    void disconnect();
    int create_ssl_connection();

    // Gives the socket and the TLS handle to the caller, who closes them; the
    // connection forgets both and starts afresh at its next use. 0, or 22
    // when there is no socket.
    int hand_over(int* sock, QSSSL** ssl);

    int get_error(int* sys_err) const;

    int m_socket;  // -1 when none
    QSSSL* m_ssl;
    QSSSLSession* m_ssl_sess;   // not owned
    QSProxyInfo* m_proxy_info;  // not owned
    int m_resp_remaining;
    bool m_read_until_eof;
    int m_auth_state;  // 0 none yet, 1 first credentials sent, 2 NTLM answer sent
    int m_auth_type;
    bool m_wants_reads;
    bool m_wants_writes;
    bool m_keep_alive;
    bool m_nonblocking;
    struct sockaddr_storage m_remoteAddr;
    struct sockaddr_storage m_localAddr;
    char* m_hostname;
    QSHTTPRequester* m_http;
    QSUtilMemPool* m_pool;
    int m_err;
    int m_sys_err;
    int m_state;
    bool m_tcpConnectOnly;

private:
    int step();
    int open_connection();
    int tcp_complete();
    int start_proxy_negotiation();
    int proxy_decision();
    bool handle_authentication(QSUtilMemPool* pool);
    bool proxy_in_use() const;
    bool connect_target_host(char* out, size_t size) const;
    void close_socket();
    int fail(int cls, int sys) {
        m_err = cls;
        m_sys_err = sys;
        return QSHTTP_ERROR;
    }

    bool m_proxy_closed;  // the proxy ended its side while we read its answer
    time_t m_deadline;    // end of the running timed_connect, 0 when none
};
