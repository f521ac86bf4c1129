/*
 * Builds an HTTP/1.x request from the stored method, URI, version, header lines, headers and
 * cookies, and sends it over a QSHTTPConnection. It then reads and parses the response header
 * block and delivers the body, either by Content-Length or until the peer closes. A state field
 * moves among ready, sending, headers and body: sending must finish before get_response_headers,
 * and the body is read only once headers are parsed. Each I/O attempt uses a zero timeout, then
 * either waits with QsIoPoll within a whole-second limit or returns QSHTTP_IN_PROGRESS with
 * wants_reads/wants_writes set. Received bytes gather in one growable buffer that the header and
 * body phases share, and errors are kept as a class plus a system code.
 */
#include "xplatform/qshttp/QSHTTPRequester.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include "xplatform/qshttp/QSHTTPConnection.h"
#include "xplatform/qsssl/QSSSL.h"
#include "xplatform/qsxp/QSList.h"
#include "xplatform/qsxp/QSLog.h"
#include "xplatform/qsxp/QSStr.h"
#include "xplatform/qsxp/QSUtilMemPool.h"
#include "xplatform/qsxp/QsIoDispatcher.h"

// Log category for request, connect and header messages; body messages use EV_BODY.
#define EV "http"
#define EV_BODY "QSHttp"

namespace {

// Free callback for every pair list; it releases both strings and the pair, and ignores null.
void free_pair(void* value) {
    pair* p = static_cast<pair*>(value);
    if (!p) return;
    free(p->name);
    free(p->value);
    free(p);
}

// Copies exactly nameLen and valueLen bytes, so the parser can pass slices of the receive buffer
// that are not NUL-terminated.
pair* new_pair(const char* name, size_t nameLen, const char* value, size_t valueLen) {
    pair* p = static_cast<pair*>(calloc(1, sizeof(pair)));
    if (!p) return nullptr;
    p->name = strndup(name, nameLen);
    p->value = strndup(value, valueLen);
    // A half-built pair is released whole, so the caller only ever sees a full pair or null.
    if (!p->name || !p->value) {
        free_pair(p);
        return nullptr;
    }
    return p;
}

// Name match ignores case and returns the first hit, so "content-length" finds "Content-Length".
QSListItem* find_pair(QSList* list, const char* name) {
    for (QSListItem* it = list->getHead(); it; it = list->getNext(it)) {
        pair* p = static_cast<pair*>(list->getValue(it));
        if (p && strcasecmp(p->name, name) == 0) return it;
    }
    return nullptr;
}

// Keeps the first spelling and list position of a name and swaps in only the value, so one list
// never holds two entries whose names differ only by case.
int set_pair(QSList* list, const char* name, const char* value) {
    if (!name || !value) return 1;
    QSListItem* it = find_pair(list, name);
    if (it) {
        pair* p = static_cast<pair*>(list->getValue(it));
        // The new value is copied before the old one is freed, so a failed copy leaves the entry
        // unchanged.
        char* copy = strdup(value);
        if (!copy) return 1;
        free(p->value);
        p->value = copy;
        return 0;
    }
    pair* p = new_pair(name, strlen(name), value, strlen(value));
    if (!p) return 1;
    list->insertTail(p);
    return 0;
}

// Only the first match is removed; set_pair keeps request lists free of duplicates, so that is the
// only one.
void remove_pair(QSList* list, const char* name) {
    if (!name) return;
    QSListItem* it = find_pair(list, name);
    if (it) list->remove(it);
}

// Zeroing after the free leaves the buffer valid and empty for later appends.
void buffer_free(byte_buffer& b) {
    free(b.buffer);
    memset(&b, 0, sizeof(b));
}

// Keeps the allocation for reuse; only the byte count and send position are reset.
void buffer_empty(byte_buffer& b) {
    b.len = 0;
    b.pos = 0;
}

// Room for n more bytes: twice the needed total, at least 1024.
bool buffer_append(byte_buffer& b, const char* bytes, int n) {
    if (n <= 0) return true;
    // Keeps needed * 2 within int, so the capacity arithmetic below cannot overflow.
    if (b.len > INT_MAX / 2 - n) return false;
    int needed = b.len + n;
    if (needed > b.size) {
        // Example: len 600 plus n 100 gives needed 700 and capacity 1400; a first append of 10
        // bytes gets 1024.
        int capacity = needed * 2 < 1024 ? 1024 : needed * 2;
        char* grown = static_cast<char*>(realloc(b.buffer, size_t(capacity)));
        if (!grown) return false;
        b.buffer = grown;
        b.size = capacity;
    }
    memcpy(b.buffer + b.len, bytes, size_t(n));
    b.len += n;
    return true;
}

// Drops n bytes from the front and slides the rest down; trimming all or more just empties the
// buffer.
void buffer_trim_front(byte_buffer& b, int n) {
    if (n <= 0) return;
    if (n >= b.len) {
        b.len = 0;
    } else {
        memmove(b.buffer, b.buffer + n, size_t(b.len - n));
        b.len -= n;
    }
    // The send position moves back with the data, and never below 0.
    b.pos = b.pos > n ? b.pos - n : 0;
}

// text must not be null; start_request checks method and URI before build_request runs.
bool append_text(byte_buffer& b, const char* text) { return buffer_append(b, text, int(strlen(text))); }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Strict decimal: digits only, within int.
bool parse_length(const char* text, int* out) {
    // An empty or null text is refused; so are signs, blanks and any other non-digit.
    if (!text || !*text) return false;
    long long v = 0;
    for (const char* p = text; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
        // Checked after every digit, so v stays far below the long long range.
        if (v > INT_MAX) return false;
    }
    *out = int(v);
    return true;
}

// Whole seconds only: a start of 100, a limit of 5 and a clock at 103 give 2000 ms; at or past the
// limit, 0.
int remaining_ms(time_t start, int seconds) {
    time_t left = start + seconds - time(nullptr);
    return left > 0 ? int(left) * 1000 : 0;
}

}  // namespace

// text is copied before *dest is freed, so on failure the old text is kept, and passing *dest as
// text also works.
int create_string(char** dest, const char* text) {
    if (!dest || !text) return 1;
    char* copy = strdup(text);
    if (!copy) return 1;
    free(*dest);
    *dest = copy;
    return 0;
}

void destroy_string(char** dest) {
    if (!dest) return;
    free(*dest);
    *dest = nullptr;
}

int axtoi(const char* text) {
    if (!text) return 0;
    int value = 0;
    // Reads at most four characters and stops at the first one no branch accepts.
    for (int i = 0; i < 4 && text[i]; i++) {
        char c = text[i];
        int digit;
        if (c >= '*' && c <= '?')
            digit = c & 0x0f;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        // Each accepted digit shifts the value by one base-16 place; "ff" gives 255.
        value = value * 16 + digit;
    }
    return value;
}

// With no pool given, the requester makes its own and marks itself owner, so the destructor
// deletes it.
QSHTTPRequester::QSHTTPRequester(QSUtilMemPool* pool)
    : m_pool(pool),
      m_pool_owner(pool == nullptr),
      m_resp_code(0),
      m_is_resp_http11(false),
      m_is_proxy_request(false),
      m_state(kStateReady),
      m_method(nullptr),
      m_uri(nullptr),
      m_version(nullptr),
      m_useragent(nullptr),
      m_host(nullptr),
      m_err(0),
      m_sys_err(0),
      m_wants_reads(false),
      m_wants_writes(false),
      m_content_len(-1),
      m_content_size(0),
      m_bytes_read(0),
      m_scan_pos(0) {
    if (!m_pool) m_pool = new QSUtilMemPool();
    // All three lists use the pool, so they must be deleted before the pool is.
    m_request_headers = new QSList(m_pool);
    m_response_headers = new QSList(m_pool);
    m_cookies = new QSList(m_pool);
    m_request_headers->setFreeCallback(free_pair);
    m_response_headers->setFreeCallback(free_pair);
    m_cookies->setFreeCallback(free_pair);
    memset(&m_request_buffer, 0, sizeof(m_request_buffer));
    memset(&m_response_buffer, 0, sizeof(m_response_buffer));
}

// Lists are emptied and deleted before the pool they were made with, which is deleted last and
// only when owned.
QSHTTPRequester::~QSHTTPRequester() {
    m_request_headers->reset();
    m_response_headers->reset();
    m_cookies->reset();
    delete m_request_headers;
    delete m_response_headers;
    delete m_cookies;
    destroy_string(&m_method);
    destroy_string(&m_uri);
    destroy_string(&m_version);
    destroy_string(&m_useragent);
    destroy_string(&m_host);
    buffer_free(m_request_buffer);
    buffer_free(m_response_buffer);
    if (m_pool_owner) delete m_pool;
}

int QSHTTPRequester::set_method(const char* text) { return create_string(&m_method, text); }
int QSHTTPRequester::set_uri(const char* text) { return create_string(&m_uri, text); }
int QSHTTPRequester::set_version(const char* text) { return create_string(&m_version, text); }
int QSHTTPRequester::set_useragent(const char* line) { return create_string(&m_useragent, line); }
int QSHTTPRequester::set_host(const char* line) { return create_string(&m_host, line); }

// Request header names are unique by case-insensitive match; adding a name again changes its
// value.
int QSHTTPRequester::add_request_header(const char* name, const char* value) {
    return set_pair(m_request_headers, name, value);
}
int QSHTTPRequester::add_request_cookie(const char* name, const char* value) { return set_pair(m_cookies, name, value); }
void QSHTTPRequester::delete_request_header(const char* name) { remove_pair(m_request_headers, name); }
void QSHTTPRequester::delete_request_cookie(const char* name) { remove_pair(m_cookies, name); }

// Response headers are always appended, so repeated names such as Set-Cookie are all kept in
// arrival order.
int QSHTTPRequester::add_response_header(const char* name, const char* value) {
    if (!name || !value) return 1;
    pair* p = new_pair(name, strlen(name), value, strlen(value));
    if (!p) return 1;
    m_response_headers->insertTail(p);
    return 0;
}

const char* QSHTTPRequester::get_response_header_value(const char* name) const {
    if (!name) return nullptr;
    QSListItem* it = find_pair(m_response_headers, name);
    return it ? static_cast<pair*>(m_response_headers->getValue(it))->value : nullptr;
}

// Fills values in header order and stops at max; returns how many were stored.
int QSHTTPRequester::get_all_response_header_values(const char* name, const char** values, int max) const {
    if (!name || !values) return 0;
    int n = 0;
    for (QSListItem* it = m_response_headers->getHead(); it && n < max; it = m_response_headers->getNext(it)) {
        pair* p = static_cast<pair*>(m_response_headers->getValue(it));
        if (strcasecmp(p->name, name) == 0) values[n++] = p->value;
    }
    return n;
}

int QSHTTPRequester::get_error(int* sys_err) const {
    if (sys_err) *sys_err = m_sys_err;
    return m_err;
}

// Back to the ready state with response data dropped; request settings stay, except that the
// cookie list is emptied as well.
void QSHTTPRequester::clear_response_state() {
    m_state = kStateReady;
    m_response_headers->reset();
    m_cookies->reset();
    m_resp_code = 0;
    m_is_resp_http11 = false;
    m_content_len = -1;
    m_content_size = 0;
    m_bytes_read = 0;
    m_scan_pos = 0;
}

bool QSHTTPRequester::request_is_clean() const {
    // The version, user agent and host texts may still be null here.
    const char* texts[] = {m_method, m_uri, m_version, m_useragent, m_host};
    for (const char* t : texts)
        if (qshttp_has_crlf(t)) return false;
    QSList* lists[] = {m_request_headers, m_cookies};
    for (QSList* list : lists) {
        for (QSListItem* it = list->getHead(); it; it = list->getNext(it)) {
            pair* p = static_cast<pair*>(list->getValue(it));
            if (qshttp_has_crlf(p->name) || qshttp_has_crlf(p->value)) return false;
        }
    }
    return true;
}

// Writes the request line, the optional User-Agent and Host lines as given, each header as "name:
// value", then one Cookie line, a blank line and the body.
bool QSHTTPRequester::build_request(const char* body) {
    byte_buffer& b = m_request_buffer;
    buffer_empty(b);
    // The version defaults to "1.0", so the line reads e.g. "GET /x HTTP/1.0".
    bool ok = append_text(b, m_method) && append_text(b, " ") && append_text(b, m_uri) && append_text(b, " HTTP/") &&
              append_text(b, m_version ? m_version : "1.0") && append_text(b, "\r\n");
    if (ok && m_useragent) ok = append_text(b, m_useragent) && append_text(b, "\r\n");
    if (ok && m_host) ok = append_text(b, m_host) && append_text(b, "\r\n");
    for (QSListItem* it = m_request_headers->getHead(); ok && it; it = m_request_headers->getNext(it)) {
        pair* p = static_cast<pair*>(m_request_headers->getValue(it));
        ok = append_text(b, p->name) && append_text(b, ": ") && append_text(b, p->value) && append_text(b, "\r\n");
    }
    // Example: cookies a=1 and b=2 give "Cookie: a=1; b=2" followed by CR LF.
    if (ok && m_cookies->count() > 0) {
        ok = append_text(b, "Cookie: ");
        bool first = true;
        for (QSListItem* it = m_cookies->getHead(); ok && it; it = m_cookies->getNext(it)) {
            pair* p = static_cast<pair*>(m_cookies->getValue(it));
            // The first cookie short-circuits past the separator; every later one gets "; " before
            // it.
            ok = (first || append_text(b, "; ")) && append_text(b, p->name) && append_text(b, "=") &&
                 append_text(b, p->value);
            first = false;
        }
        ok = ok && append_text(b, "\r\n");
    }
    ok = ok && append_text(b, "\r\n");
    // The body is appended as a C string, so it stops at its first NUL; no Content-Length is added
    // here.
    if (ok && body) ok = append_text(b, body);
    // Sending starts from the first byte; send_pending advances pos.
    b.pos = 0;
    return ok;
}

// Sends what is left of the request text with one attempt.
int QSHTTPRequester::send_pending(QSHTTPConnection* conn) {
    byte_buffer& b = m_request_buffer;
    unsigned sent = 0;
    // A zero timeout takes whatever the socket accepts now; sent says how far pos moves.
    int r = conn->timed_send(b.buffer + b.pos, unsigned(b.len - b.pos), &sent, 0);
    b.pos += int(sent);
    // Full delivery wins over any error code from the same call, and moves on to the header phase.
    if (b.pos >= b.len) {
        m_state = kStateHeaders;
        return QSHTTP_COMPLETE;
    }
    if (r == QSHTTP_ERROR) {
        int sys = 0;
        conn->get_error(&sys);
        set_error(QSHTTP_REQ_ERR_CONNECTION, sys);
        QSLOG(EV, kQSLogError, "failed to send HTTP request to (%s) error %d/%d",
              conn->m_hostname ? conn->m_hostname : "", r, sys);
        m_state = kStateReady;
        return QSHTTP_ERROR;
    }
    // A partial send is kept as a timeout, with a write wait requested; the next do_request
    // resumes from pos.
    set_error(QSHTTP_REQ_ERR_CONNECTION, ETIMEDOUT);
    m_wants_writes = true;
    m_state = kStateSending;
    return QSHTTP_IN_PROGRESS;
}

int QSHTTPRequester::start_request(QSHTTPConnection* conn, const char* body) {
    // Both buffers and the header list are reset first, so a failed start leaves no old response
    // behind.
    buffer_empty(m_request_buffer);
    buffer_empty(m_response_buffer);
    m_response_headers->reset();
    m_scan_pos = 0;
    if (!m_method || !m_uri) {
        set_error(QSHTTP_REQ_ERR_STATE, 0);
        return QSHTTP_ERROR;
    }
    // A CR or LF would let outside text start lines of its own.
    if (!request_is_clean()) {
        QSLOG(EV, kQSLogError, "refusing a request with CR or LF in its request line, headers or cookies");
        set_error(QSHTTP_REQ_ERR_SYSTEM, EINVAL);
        return QSHTTP_ERROR;
    }
    // A proxy request skips do_connect and is sent on the connection as it is.
    if (!m_is_proxy_request) {
        int r = conn->do_connect();
        if (r != QSHTTP_COMPLETE) {
            int sys = 0;
            conn->get_error(&sys);
            set_error(QSHTTP_REQ_ERR_CONNECTION, sys);
            // The state stays ready, so the next do_request runs start_request again, with its
            // checks and do_connect.
            if (r == QSHTTP_IN_PROGRESS) {
                m_wants_reads = conn->m_wants_reads;
                m_wants_writes = conn->m_wants_writes;
                return QSHTTP_IN_PROGRESS;
            }
            QSLOG(EV, kQSLogError, "failed to connect to (%s) error %d/%d", conn->m_hostname ? conn->m_hostname : "",
                  r, sys);
            return QSHTTP_ERROR;
        }
    }
    // Reached only once connected; the request text is built again on each start.
    if (!build_request(body)) {
        set_error(QSHTTP_REQ_ERR_SYSTEM, 0);
        return QSHTTP_ERROR;
    }
    return send_pending(conn);
}

// Ready starts a request and sending resumes it; any other state is an error, and body is only
// used when starting.
int QSHTTPRequester::do_request(QSHTTPConnection* conn, const char* body) {
    m_wants_reads = m_wants_writes = false;
    if (!conn) {
        set_error(QSHTTP_REQ_ERR_STATE, 0);
        return QSHTTP_ERROR;
    }
    if (m_state == kStateReady) return start_request(conn, body);
    if (m_state == kStateSending) return send_pending(conn);
    set_error(QSHTTP_REQ_ERR_STATE, 0);
    return QSHTTP_ERROR;
}

// Repeats do_request until it finishes, fails or the limit in whole seconds passes; on timeout
// QSHTTP_IN_PROGRESS is returned.
int QSHTTPRequester::timed_request(QSHTTPConnection* conn, const char* body, int seconds) {
    time_t start = time(nullptr);
    int r = do_request(conn, body);
    while (r == QSHTTP_IN_PROGRESS) {
        int ms = remaining_ms(start, seconds);
        // A closed socket also ends the wait, returning the last result.
        if (ms <= 0 || conn->m_socket < 0) break;
        struct pollfd pfd = {conn->m_socket, short((m_wants_reads ? POLLIN : 0) | (m_wants_writes ? POLLOUT : 0)), 0};
        // With no wait asked for, writability is awaited.
        if (!pfd.events) pfd.events = POLLOUT;
        int pr = QsIoPoll(&pfd, 1, ms);
        if (pr < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            set_error(QSHTTP_REQ_ERR_SYSTEM, errno);
            return QSHTTP_ERROR;
        }
        // A poll timeout loops back, so remaining_ms decides when to stop.
        if (pr == 0) continue;
        r = do_request(conn, body);
    }
    return r;
}

int QSHTTPRequester::continue_request(QSHTTPConnection* conn, const void* bytes, unsigned len, unsigned* sent) {
    if (sent) *sent = 0;
    // Without a TLS handle nothing is sent and EINVAL is returned.
    if (!conn || !conn->m_ssl) return EINVAL;
    return QSSSL_send(conn->m_ssl, bytes, len, sent);
}

// End of the header block: after a line feed followed by another line feed,
// or after CR LF CR LF; -1 while not found.
int QSHTTPRequester::header_end() {
    // m_scan_pos skips bytes already searched in earlier receives.
    const char* buf = m_response_buffer.buffer;
    int len = m_response_buffer.len;
    int i = m_scan_pos;
    for (; i < len; i++) {
        if (buf[i] != '\n') continue;
        // Returns the index just past the terminator, so it is the header block length including
        // it.
        if (i + 1 < len && buf[i + 1] == '\n') return i + 2;
        // Example: for "HTTP/1.1 200\r\n\r\n" the first LF is at 13 and the result is 16, the full
        // length.
        if (i >= 1 && buf[i - 1] == '\r' && i + 2 < len && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
    }
    // An end split over receives is looked at again once its last byte is here.
    m_scan_pos = len > 3 ? len - 3 : 0;
    return -1;
}

// Splits the first end bytes of the response buffer into lines ended by LF, dropping one trailing
// CR from each.
bool QSHTTPRequester::parse_headers(int end) {
    const char* buf = m_response_buffer.buffer;
    int pos = 0;
    bool statusLine = true;
    while (pos < end) {
        const char* nl = static_cast<const char*>(memchr(buf + pos, '\n', size_t(end - pos)));
        int lineEnd = nl ? int(nl - buf) : end;
        int next = lineEnd + 1;
        int e = lineEnd;
        if (e > pos && buf[e - 1] == '\r') e--;
        const char* line = buf + pos;
        int len = e - pos;
        pos = next;
        if (statusLine) {
            statusLine = false;
            // Only an exact "HTTP/1.1" prefix marks the reply as 1.1, which later decides
            // keep-alive.
            m_is_resp_http11 = len >= 8 && memcmp(line, "HTTP/1.1", 8) == 0;
            m_resp_code = 0;
            // The code is the text between the first and second space; "HTTP/1.1 404 Not Found"
            // gives 404.
            const char* sp = static_cast<const char*>(memchr(line, ' ', size_t(len)));
            if (sp) {
                const char* code = sp + 1;
                const char* stop = line + len;
                const char* sp2 = static_cast<const char*>(memchr(code, ' ', size_t(stop - code)));
                // The reason phrase may be missing altogether.
                int codeLen = int((sp2 ? sp2 : stop) - code);
                // At most nine digits, so v fits in int; any non-digit leaves the code at 0.
                if (codeLen > 0 && codeLen <= 9) {
                    int v = 0;
                    bool digits = true;
                    for (int k = 0; k < codeLen; k++) {
                        if (code[k] < '0' || code[k] > '9') digits = false;
                        else v = v * 10 + (code[k] - '0');
                    }
                    if (digits) m_resp_code = v;
                }
            }
            continue;
        }
        // Empty lines, including the blank line ending the block, add no header.
        if (len == 0) continue;
        // The name is cut at the first colon, so colons in the value are kept; a line without a
        // colon becomes a name with an empty value.
        const char* colon = static_cast<const char*>(memchr(line, ':', size_t(len)));
        const char* nameStart = line;
        const char* nameEnd = colon ? colon : line + len;
        while (nameStart < nameEnd && is_blank(*nameStart)) nameStart++;
        while (nameEnd > nameStart && is_blank(nameEnd[-1])) nameEnd--;
        const char* valueStart = colon ? colon + 1 : line + len;
        const char* valueEnd = line + len;
        while (valueStart < valueEnd && is_blank(*valueStart)) valueStart++;
        while (valueEnd > valueStart && is_blank(valueEnd[-1])) valueEnd--;
        // Name and value are copied with blanks trimmed at both ends.
        pair* p = new_pair(nameStart, size_t(nameEnd - nameStart), valueStart, size_t(valueEnd - valueStart));
        if (!p) return false;
        m_response_headers->insertTail(p);
    }
    return true;
}

// One zero-timeout receive into the fixed 8192-byte block; got gives the byte count.
int QSHTTPRequester::receive_block(QSHTTPConnection* conn, unsigned* got) {
    *got = 0;
    return conn->timed_recv(m_recv_block, sizeof(m_recv_block), got, 0);
}

// Reads until the blank line ending the header block, then parses it and sets keep-alive and the
// body length; seconds 0 or less means no waiting.
int QSHTTPRequester::get_response_headers(QSHTTPConnection* conn, int seconds) {
    m_wants_reads = m_wants_writes = false;
    if (!conn || m_state != kStateHeaders) {
        set_error(QSHTTP_REQ_ERR_STATE, 0);
        return QSHTTP_ERROR;
    }
    // One limit for the whole header phase, however slowly the peer sends.
    time_t start = time(nullptr);
    int end;
    for (;;) {
        unsigned got = 0;
        int r = receive_block(conn, &got);
        // Bytes that arrive with an error are still kept and searched, so headers sent just before
        // a close still count.
        if (got > 0 && !buffer_append(m_response_buffer, m_recv_block, int(got))) {
            set_error(QSHTTP_REQ_ERR_SYSTEM, 0);
            m_state = kStateReady;
            return QSHTTP_ERROR;
        }
        // The end is looked for before the size limit is checked, so a block completed by the
        // receive that passes the limit is still accepted.
        end = header_end();
        if (end >= 0) break;
        if (m_response_buffer.len > kMaxHeaderBytes) {
            QSLOG(EV, kQSLogError, "response header block larger than %d bytes", kMaxHeaderBytes);
            set_error(QSHTTP_REQ_ERR_SYSTEM, EMSGSIZE);
            m_state = kStateReady;
            return QSHTTP_ERROR;
        }
        if (r == QSHTTP_ERROR) {
            int sys = 0;
            conn->get_error(&sys);
            set_error(QSHTTP_REQ_ERR_CONNECTION, sys);
            m_state = kStateReady;
            return QSHTTP_ERROR;
        }
        // Data arrived, so another receive is tried before any wait.
        if (got > 0) continue;
        // With no limit given, the call returns at once with a read wait; the state stays on
        // headers, so calling again resumes.
        int ms = seconds > 0 ? remaining_ms(start, seconds) : 0;
        if (ms <= 0) {
            int sys = 0;
            conn->get_error(&sys);
            set_error(QSHTTP_REQ_ERR_CONNECTION, seconds > 0 ? EAGAIN : sys);
            m_wants_reads = true;
            return QSHTTP_IN_PROGRESS;
        }
        struct pollfd pfd = {conn->m_socket, POLLIN, 0};
        int pr = QsIoPoll(&pfd, 1, ms);
        // An interrupted poll just loops again to receive.
        if (pr < 0 && errno != EINTR) {
            set_error(QSHTTP_REQ_ERR_CONNECTION, errno);
            m_state = kStateReady;
            return QSHTTP_ERROR;
        }
    }

    if (!parse_headers(end)) {
        set_error(QSHTTP_REQ_ERR_SYSTEM, 0);
        m_state = kStateReady;
        return QSHTTP_ERROR;
    }
    // Bytes past the header block are the start of the body and stay buffered; they count as body
    // bytes read.
    buffer_trim_front(m_response_buffer, end);
    m_scan_pos = 0;
    m_state = kStateBody;
    m_bytes_read = m_response_buffer.len;

    // A proxy request always keeps the connection; otherwise only HTTP/1.1 does, unless Connection
    // is "close".
    bool keepAlive = m_is_proxy_request;
    if (!keepAlive && m_is_resp_http11) {
        const char* c = get_response_header_value("Connection");
        keepAlive = !c || strcasecmp(c, "close") != 0;
    }
    conn->setKeepAlive(keepAlive);

    // -1 marks a body with no announced length, read until the connection ends.
    m_content_len = -1;
    m_content_size = 0;
    const char* cl = get_response_header_value("Content-Length");
    if (cl) {
        int v;
        // A malformed length ends the exchange with EPROTO rather than guessing where the body
        // stops.
        if (!parse_length(cl, &v)) {
            QSLOG(EV, kQSLogError, "invalid Content-Length");
            set_error(QSHTTP_REQ_ERR_SYSTEM, EPROTO);
            m_state = kStateReady;
            return QSHTTP_ERROR;
        }
        m_content_len = m_content_size = v;
        QSLOG(EV, kQSLogPara, "content_len = %d", v);
    }
    return QSHTTP_COMPLETE;
}

// Delivers body bytes into str or into buf, first from the buffer and then from new receives,
// until the announced length is met or, without one, until the peer ends the connection.
int QSHTTPRequester::read_body(QSHTTPConnection* conn, QSStr* str, char* buf, int size, int* count, int seconds,
                               int maxBytes) {
    m_wants_reads = m_wants_writes = false;
    if (count) *count = 0;
    if (!conn || m_state != kStateBody) {
        set_error(QSHTTP_REQ_ERR_STATE, 0);
        return QSHTTP_ERROR;
    }
    // A negative limit or one over kMaxStringBody becomes kMaxStringBody; what str already holds
    // counts toward it.
    if (maxBytes < 0 || maxBytes > kMaxStringBody) maxBytes = kMaxStringBody;
    // An announced length over the limit is refused before any of it is read.
    if (str && m_content_len > maxBytes - str->length()) {
        QSLOG(EV_BODY, kQSLogError, "response body of %d bytes refused, at most %d are taken", m_content_size,
              maxBytes);
        // The rest of the body is never read: the connection serves no other request.
        conn->setKeepAlive(false);
        set_error(QSHTTP_REQ_ERR_SYSTEM, EFBIG);
        m_state = kStateReady;
        return QSHTTP_ERROR;
    }
    // A Content-Length of 0 finishes at once without reading.
    if (m_content_len == 0) {
        m_state = kStateReady;
        return QSHTTP_COMPLETE;
    }
    // Only a body without a length may end with a close that lacks close_notify.
    if (m_content_len < 0 && conn->m_ssl) QSSSL_allow_unexpected_eof(conn->m_ssl, true);

    time_t start = time(nullptr);
    for (;;) {
        // Example: 5000 buffered, 3000 still due and a 1024-byte buffer that is empty give take
        // 1024.
        int take = m_response_buffer.len;
        if (m_content_len >= 0 && take > m_content_len) take = m_content_len;
        if (buf && take > size - *count) take = size - *count;
        if (take > 0) {
            QSLOG(EV_BODY, kQSLogDebug, "state_reading_response_body - copying %d buffered bytes", take);
            if (str) {
                // Checked before each append, so str never grows past maxBytes.
                if (str->length() > maxBytes - take) {
                    QSLOG(EV_BODY, kQSLogError, "response body larger than %d bytes refused", maxBytes);
                    conn->setKeepAlive(false);
                    set_error(QSHTTP_REQ_ERR_SYSTEM, EFBIG);
                    m_state = kStateReady;
                    return QSHTTP_ERROR;
                }
                str->add(m_response_buffer.buffer, take);
            } else {
                memcpy(buf + *count, m_response_buffer.buffer, size_t(take));
                *count += take;
            }
            // Bytes past the announced length stay in the buffer and can be seen through
            // get_buffered_resp_len.
            buffer_trim_front(m_response_buffer, take);
            if (m_content_len >= 0) m_content_len -= take;
        }
        if (m_content_len == 0) {
            m_state = kStateReady;
            return QSHTTP_COMPLETE;
        }
        // Full caller buffer: the state stays on the body, and the next call restarts count at 0
        // and fills from the buffer's start.
        if (buf && *count >= size) return QSHTTP_IN_PROGRESS;

        unsigned got = 0;
        int r = receive_block(conn, &got);
        if (got > 0) {
            // Counted on arrival, even if not yet delivered.
            m_bytes_read += int(got);
            if (!buffer_append(m_response_buffer, m_recv_block, int(got))) {
                set_error(QSHTTP_REQ_ERR_SYSTEM, 0);
                m_state = kStateReady;
                return QSHTTP_ERROR;
            }
            QSLOG(EV_BODY, kQSLogDebug, "state_reading_response_body - recv'd %d bytes data", int(got));
            continue;
        }
        if (r == QSHTTP_ERROR) {
            // Without a length, the end of the connection is the end of the body.
            if (m_content_len < 0) {
                m_state = kStateReady;
                return QSHTTP_COMPLETE;
            }
            // Fewer bytes than announced: never a complete body.
            int sys = 0;
            conn->get_error(&sys);
            QSLOG(EV_BODY, kQSLogError, "body ended after %d of %d bytes, error %d", m_bytes_read, m_content_size,
                  sys);
            set_error(QSHTTP_REQ_ERR_CONNECTION, sys);
            m_state = kStateReady;
            return QSHTTP_ERROR;
        }
        // With seconds 0 or less there is no wait and the call returns QSHTTP_IN_PROGRESS.
        int ms = seconds > 0 ? remaining_ms(start, seconds) : 0;
        if (ms <= 0) {
            // Not complete: the caller may wait and call again.
            set_error(QSHTTP_REQ_ERR_CONNECTION, ETIMEDOUT);
            m_wants_reads = true;
            return QSHTTP_IN_PROGRESS;
        }
        struct pollfd pfd = {conn->m_socket, POLLIN, 0};
        int pr = QsIoPoll(&pfd, 1, ms);
        if (pr < 0 && errno != EINTR) {
            set_error(QSHTTP_REQ_ERR_SYSTEM, errno);
            m_state = kStateReady;
            return QSHTTP_ERROR;
        }
    }
}

// Non-waiting step: reads headers if still due, then appends whatever body is available to out,
// under the kMaxStringBody limit.
int QSHTTPRequester::get_response(QSHTTPConnection* conn, QSStr* out) {
    if (m_state == kStateHeaders) {
        int r = get_response_headers(conn, 0);
        if (r != QSHTTP_COMPLETE) return r;
    }
    if (m_state == kStateBody) return read_body(conn, out, nullptr, 0, nullptr, 0);
    set_error(QSHTTP_REQ_ERR_STATE, 0);
    return QSHTTP_ERROR;
}

// Repeats get_response while it is in progress, polling for input within the limit in whole
// seconds; on timeout QSHTTP_IN_PROGRESS is returned.
int QSHTTPRequester::timed_response(QSHTTPConnection* conn, QSStr* out, int seconds) {
    time_t start = time(nullptr);
    m_wants_reads = m_wants_writes = false;
    int r = get_response(conn, out);
    while (r == QSHTTP_IN_PROGRESS) {
        int ms = remaining_ms(start, seconds);
        if (ms <= 0 || !conn || conn->m_socket < 0) break;
        struct pollfd pfd = {conn->m_socket, short(POLLIN | (m_wants_writes ? POLLOUT : 0)), 0};
        int pr = QsIoPoll(&pfd, 1, ms);
        if (pr < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            set_error(QSHTTP_REQ_ERR_SYSTEM, errno);
            return QSHTTP_ERROR;
        }
        // A poll timeout loops back, so remaining_ms decides when to stop.
        if (pr == 0) continue;
        m_wants_reads = m_wants_writes = false;
        r = get_response(conn, out);
    }
    return r;
}

// out is emptied first and then holds the body, refused once it exceeds maxBytes.
int QSHTTPRequester::get_response_body(QSHTTPConnection* conn, QSStr* out, int seconds, int maxBytes) {
    if (!out) {
        set_error(QSHTTP_REQ_ERR_STATE, 0);
        return QSHTTP_ERROR;
    }
    out->clear();
    return read_body(conn, out, nullptr, 0, nullptr, seconds, maxBytes);
}

// A null count is replaced by a local one, so read_body can always write it.
int QSHTTPRequester::get_response_body(QSHTTPConnection* conn, char* buf, int size, int* count, int seconds) {
    int local = 0;
    if (!count) count = &local;
    if (!buf || size <= 0) {
        *count = 0;
        set_error(QSHTTP_REQ_ERR_STATE, 0);
        return QSHTTP_ERROR;
    }
    return read_body(conn, nullptr, buf, size, count, seconds);
}
