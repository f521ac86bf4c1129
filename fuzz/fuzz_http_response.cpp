// LIBS: qshttp qsssl qsxp
// An HTTP response as a peer sends it: the status line and header block,
// then the body by Content-Length or up to the close, read on a real socket
// into a string or into a caller's buffer of a size the input chooses.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "xplatform/qshttp/QSHTTPConnection.h"
#include "xplatform/qshttp/QSHTTPRequester.h"
#include "xplatform/qsxp/QSStr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 100000) return 0;
    uint8_t mode = data[0];
    data++;
    size--;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) __builtin_trap();
    int buf = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
    size_t off = 0;
    while (off < size) {
        ssize_t n = write(sv[1], data + off, size - off);
        if (n <= 0) __builtin_trap();
        off += size_t(n);
    }
    shutdown(sv[1], SHUT_WR);

    QSHTTPConnection conn(0x0100007f, 443, "gw.kyvel.test", 0);
    conn.m_socket = sv[0];
    QSHTTPRequester rq;
    rq.set_proxy_request(mode & 0x80);
    rq.m_state = QSHTTPRequester::kStateHeaders;
    int r = rq.get_response_headers(&conn, 0);
    if (r == QSHTTP_COMPLETE) {
        const char* values[10];
        int n = rq.get_all_response_header_values("Set-Cookie", values, 10);
        if (n < 0 || n > 10) __builtin_trap();
        for (int i = 0; i < n; i++) (void)strlen(values[i]);
        const char* cl = rq.get_response_header_value("Content-Length");
        int known = cl ? rq.m_content_size : -1;
        if (cl && known < 0) __builtin_trap();
        if (mode & 1) {
            QSStr body;
            r = rq.get_response_body(&conn, &body, 0);
            if (r == QSHTTP_COMPLETE && known >= 0 && body.length() != known) __builtin_trap();
            if (body.length() > int(size)) __builtin_trap();
        } else {
            int room = 1 + (mode >> 1);
            char out[128];
            int total = 0;
            for (;;) {
                int count = 0;
                r = rq.get_response_body(&conn, out, room, &count, 0);
                if (count < 0 || count > room) __builtin_trap();
                total += count;
                if (r != QSHTTP_IN_PROGRESS || count == 0) break;
            }
            if (r == QSHTTP_COMPLETE && known >= 0 && total != known) __builtin_trap();
            if (total > int(size)) __builtin_trap();
        }
    }
    close(sv[1]);
    return 0;
}
