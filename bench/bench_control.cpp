// LIBS: qszrsvc zrp qsclient qshttp qsssl qsipsec qsxp
// GET_INFO round trip on the control port: a client on loopback TCP asks an
// open session for its statistics and reads the whole reply. Beside it, in
// the same run, a bare loopback TCP echo of the same sizes (a request of the
// same length, a reply of the same length) gives the baseline; the ratio is
// the control path's cost over the socket round trip itself.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "xplatform/qsxp/QSLog.h"
#include "xplatform/qsxp/QsIoDispatcher.h"
#include "xplatform/qszrsvc/IpcAcceptor.h"
#include "xplatform/qszrsvc/IpsecSession.h"
#include "xplatform/qszrsvc/ZrControl.h"

namespace {

std::string frame(uint32_t cmd, uint32_t src, uint32_t dst) {
    unsigned char h[20] = {0};
    uint32_t c = htonl(cmd);
    memcpy(h + 4, &c, 4);
    memcpy(h + 8, &src, 4);
    memcpy(h + 12, &dst, 4);
    return std::string(reinterpret_cast<char*>(h), 20);
}

bool readAll(int fd, void* buf, size_t n) {
    char* p = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// One frame: header and body; the body's length.
bool readFrame(int fd, std::string& out, uint32_t* src = nullptr) {
    unsigned char h[20];
    if (!readAll(fd, h, 20)) return false;
    uint32_t len;
    memcpy(&len, h + 16, 4);
    len = ntohl(len);
    if (src) memcpy(src, h + 8, 4);
    out.resize(len);
    return len == 0 || readAll(fd, &out[0], len);
}

int connectTo(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(s);
        return -1;
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return s;
}

// The service side: the listener and sessions on an event loop of their own.
class Service : public QsIoHandler {
public:
    Service() {
        QSLogRef log = QSLogCreate("kyvel", "kyvel", "bench");
        QSLogSetEnabled(log, 0);
        QSLogSetDefault(log);
        std::atomic<bool> ready(false);
        m_thread = std::thread([&] {
            QsIoDispatcher loop;
            QsIoTimer tick(this);
            tick.setTimer(1);
            m_tick = &tick;
            IpcAcceptor acc(0);
            if (acc.init()) m_port = acc.boundPort();
            ready = true;
            while (!m_stop) loop.dispatchEvent();
            IpsecSession::disconnectAll();
            tick.cancel();
        });
        while (!ready) usleep(1000);
    }
    ~Service() {
        m_stop = true;
        m_thread.join();
    }
    bool handleTimer(QsIoTimer* t) override {
        t->setTimer(1);
        return true;
    }
    const char* getName() override { return "BenchService"; }
    uint16_t port() const { return m_port; }

private:
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    uint16_t m_port = 0;
    QsIoTimer* m_tick = nullptr;
};

// A bare echo peer: reads a request of reqLen bytes, answers replyLen bytes.
class Echo {
public:
    Echo(size_t reqLen, size_t replyLen) {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa;
        memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sa);
        bind(m_listen, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        listen(m_listen, 1);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&sa), &len);
        m_port = ntohs(sa.sin_port);
        m_thread = std::thread([this, reqLen, replyLen] {
            int c = accept(m_listen, nullptr, nullptr);
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            std::string req(reqLen, '\0'), reply(replyLen, 'r');
            while (readAll(c, &req[0], reqLen))
                if (send(c, reply.data(), reply.size(), MSG_NOSIGNAL) != ssize_t(reply.size())) break;
            close(c);
        });
    }
    ~Echo() {
        m_thread.join();
        close(m_listen);
    }
    uint16_t port() const { return m_port; }

private:
    int m_listen;
    uint16_t m_port;
    std::thread m_thread;
};

size_t g_replyLen = 0;
double g_controlUs = 0;  // GET_INFO round trip of this run

double nowUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

void BM_GetInfoRoundTrip(benchmark::State& state) {
    Service svc;
    int s = connectTo(svc.port());
    if (s < 0) {
        state.SkipWithError("no control port");
        return;
    }
    std::string body;
    uint32_t sessionPort = 0;
    std::string open = frame(ZR_MSG_OPCODE_CONTROL_OPEN_REQ, 1, 0);
    send(s, open.data(), open.size(), MSG_NOSIGNAL);
    if (!readFrame(s, body, &sessionPort)) {
        state.SkipWithError("no OPEN_REPLY");
        return;
    }
    std::string req = frame(ZR_MSG_OPCODE_CONTROL_GET_INFO_REQ, 1, sessionPort);
    double t0 = nowUs();
    for (auto _ : state) {
        send(s, req.data(), req.size(), MSG_NOSIGNAL);
        if (!readFrame(s, body)) {
            state.SkipWithError("no GET_INFO_REPLY");
            break;
        }
    }
    if (state.iterations() > 0) g_controlUs = (nowUs() - t0) / double(state.iterations());
    g_replyLen = 20 + body.size();
    state.counters["reply_bytes"] = double(g_replyLen);
    close(s);
}
BENCHMARK(BM_GetInfoRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareTcpEchoSameSizes(benchmark::State& state) {
    size_t replyLen = g_replyLen ? g_replyLen : 166;
    Echo echo(20, replyLen);
    int s = connectTo(echo.port());
    std::string req(20, 'q'), reply(replyLen, '\0');
    double t0 = nowUs();
    for (auto _ : state) {
        send(s, req.data(), req.size(), MSG_NOSIGNAL);
        if (!readAll(s, &reply[0], replyLen)) {
            state.SkipWithError("echo failed");
            break;
        }
    }
    double echoUs = state.iterations() > 0 ? (nowUs() - t0) / double(state.iterations()) : 0;
    state.counters["reply_bytes"] = double(replyLen);
    // The goal: the control round trip within 3 times the bare one.
    if (echoUs > 0 && g_controlUs > 0) state.counters["control_ratio"] = g_controlUs / echoUs;
    close(s);
}
BENCHMARK(BM_BareTcpEchoSameSizes)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
