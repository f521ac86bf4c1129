// LIBS: qsclient qshttp qsssl qsxp
// Set-Cookie headers of a gateway's response taken into the cookie jar.
// Each input line becomes one Set-Cookie value of a complete response that
// a request on a real socket reads; the jar is then read back.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "xplatform/qsclient/QSInetImpl.h"
#include "xplatform/qshttp/QSHTTPConnection.h"
#include "xplatform/qsxp/QSStr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 20000) return 0;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
    size_t start = 0;
    while (start <= size) {
        const uint8_t* nl = static_cast<const uint8_t*>(memchr(data + start, '\n', size - start));
        size_t end = nl ? size_t(nl - data) : size;
        std::string line(reinterpret_cast<const char*>(data + start), end - start);
        line = line.c_str();
        for (char& c : line)
            if (c == '\r') c = ' ';
        head += "Set-Cookie: " + line + "\r\n";
        start = end + 1;
    }
    head += "\r\n";

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) __builtin_trap();
    int buf = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
    if (write(sv[1], head.data(), head.size()) != ssize_t(head.size())) __builtin_trap();

    QSInetImpl inet("fuzz", false);
    // A finished plain connection on the socket, as open() leaves one.
    QSHTTPConnection* conn = new QSHTTPConnection(0x0100007f, 443, "gw.kyvel.test", 0);
    conn->m_socket = sv[0];
    conn->m_state = QSHTTPConnection::kStateDone;
    conn->setKeepAlive(true);
    inet.m_conn = conn;
    inet.m_server = "gw.kyvel.test";
    if (inet.httpSendRequest("GET", "/", "1.0", nullptr, nullptr, nullptr, nullptr, 0) != QSINET_E_SUCCESS)
        __builtin_trap();  // the response is complete: it must be read
    QSStr jar;
    inet.httpGetCookie(nullptr, jar, true);
    if (strpbrk(jar.c_str(), "\r\n")) __builtin_trap();
    QSStr plain;
    inet.httpGetCookie(nullptr, plain, false);
    close(sv[1]);
    return 0;
}
