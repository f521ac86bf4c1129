// One HTTP/1.x request and its response over a QSHTTPConnection, driven
// step by step. Bodies end by Content-Length or by the peer's close (no
// chunked decoding).
#pragma once

#include <stddef.h>

#include "xplatform/qshttp/QSHTTP.h"

class QSHTTPConnection;
class QSList;
class QSStr;
class QSUtilMemPool;

struct byte_buffer {
    char* buffer;
    int len;   // bytes held
    int size;  // capacity
    int pos;   // send position
};

struct pair {
    char* name;
    char* value;
};

class QSHTTPRequester {
public:
    enum { kStateReady = 0, kStateSending = 1, kStateHeaders = 2, kStateBody = 3 };
    // Largest response header block accepted.
    static const int kMaxHeaderBytes = 256 * 1024;
    // Largest body collected into a string.
    static const int kMaxStringBody = 64 * 1024 * 1024;
    static const int kRecvBlock = 8192;

    explicit QSHTTPRequester(QSUtilMemPool* pool = nullptr);
    ~QSHTTPRequester();
    QSHTTPRequester(const QSHTTPRequester&) = delete;
    QSHTTPRequester& operator=(const QSHTTPRequester&) = delete;

    // Each stores a heap copy; 0, or 1 when no copy could be made.
    int set_method(const char* text);
    int set_uri(const char* text);
    int set_version(const char* text);
    int set_useragent(const char* line);  // whole header line, e.g. "User-Agent: Mozilla/4.0"
    int set_host(const char* line);       // whole header line, e.g. "Host: example.com"
    void set_proxy_request(bool on) { m_is_proxy_request = on; }

    // Replace the value of an entry of that name (any case) or append; 0, or 1 on failure.
    int add_request_header(const char* name, const char* value);
    int add_request_cookie(const char* name, const char* value);
    void delete_request_header(const char* name);
    void delete_request_cookie(const char* name);
    int add_response_header(const char* name, const char* value);

    const char* get_response_header_value(const char* name) const;
    int get_all_response_header_values(const char* name, const char** values, int max) const;
    int get_response_code() const { return m_resp_code; }
    bool is_response_http11() const { return m_is_resp_http11; }
    int get_error(int* sys_err) const;
    int get_buffered_resp_len() const { return m_response_buffer.len; }
    int get_state() const { return m_state; }
    bool wants_reads() const { return m_wants_reads; }
    bool wants_writes() const { return m_wants_writes; }
    void clear_response_state();

    int do_request(QSHTTPConnection* conn, const char* body);
    int timed_request(QSHTTPConnection* conn, const char* body, int seconds);
    // Further body bytes on the connection's TLS handle; the TLS layer's code.
    int continue_request(QSHTTPConnection* conn, const void* bytes, unsigned len, unsigned* sent);
    int get_response_headers(QSHTTPConnection* conn, int seconds);
    // Headers (when not read yet) and body, without waiting.
    int get_response(QSHTTPConnection* conn, QSStr* out);
    int timed_response(QSHTTPConnection* conn, QSStr* out, int seconds);
    // A body over maxBytes (at most kMaxStringBody) is refused as it is read:
    // QSHTTP_ERROR, and get_error gives EFBIG.
    int get_response_body(QSHTTPConnection* conn, QSStr* out, int seconds, int maxBytes = kMaxStringBody);
    // Body bytes into the caller's buffer; 1 when it is full and more may follow.
    int get_response_body(QSHTTPConnection* conn, char* buf, int size, int* count, int seconds);

    QSUtilMemPool* m_pool;
    bool m_pool_owner;
    QSList* m_request_headers;
    QSList* m_response_headers;
    QSList* m_cookies;
    int m_resp_code;
    bool m_is_resp_http11;
    bool m_is_proxy_request;
    int m_state;
    byte_buffer m_request_buffer;
    byte_buffer m_response_buffer;
    char* m_method;
    char* m_uri;
    char* m_version;
    char* m_useragent;
    char* m_host;
    int m_err;
    int m_sys_err;
    bool m_wants_reads;
    bool m_wants_writes;
    int m_content_len;   // body bytes still to deliver; -1 without Content-Length
    int m_content_size;  // the Content-Length value
    int m_bytes_read;    // body bytes received so far

private:
    int start_request(QSHTTPConnection* conn, const char* body);
    int send_pending(QSHTTPConnection* conn);
    bool build_request(const char* body);
    bool request_is_clean() const;
    bool parse_headers(int end);
    int read_body(QSHTTPConnection* conn, QSStr* str, char* buf, int size, int* count, int seconds,
                  int maxBytes = kMaxStringBody);
    int receive_block(QSHTTPConnection* conn, unsigned* got);
    int header_end();
    void set_error(int cls, int sys) {
        m_err = cls;
        m_sys_err = sys;
    }

    int m_scan_pos;  // where the search for the end of the header block resumes
    char m_recv_block[kRecvBlock];
};

// Frees the old text and stores a heap copy; 1 when either is null or memory fails.
int create_string(char** dest, const char* text);
void destroy_string(char** dest);
// Value of up to four leading hexadecimal digits.
int axtoi(const char* text);
