// Tunnel client for benchmarks only: the library pieces joined as the demo
// joins them (channel of service 4, client tunnel, tun adapter, routes), run
// in the lab's client namespaces against a gateway side. No sign-in: the
// session cookie is given.
//
//   kyvel_benchtunnel --gateway ADDR --host NAME [--mode ssl|esp] [--cookie C] [--log FILE]
//
// Prints "UP ms" when the configuration is applied and, in ESP mode, "ESP ms"
// when ESP is confirmed (both counted from the start of the channel), then
// keeps the tunnel until standard input closes and takes it down.
#include <arpa/inet.h>
#include <getopt.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/demo/DemoSession.h"
#include "xplatform/qsxp/QSLog.h"
#include "xplatform/qsxp/QsIoDispatcher.h"

namespace {

long nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return long(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Wakes the loop at least once a second; ends it when standard input closes.
class Watch : public QsIoHandler {
public:
    Watch() : m_timer(this), m_in(this) {
        m_timer.setTimer(1);
        m_in.registerFd(0);
        m_in.wantEvents(true, false);
    }
    ~Watch() override {
        m_timer.cancel();
        if (m_in.isRegistered()) m_in.unregister();
    }
    bool handleTimer(QsIoTimer*) override {
        m_timer.setTimer(1);
        return true;
    }
    bool handleIo(QsIoHandle*) override {
        char b[64];
        if (read(0, b, sizeof(b)) <= 0) {
            closed = true;
            m_in.unregister();
        }
        return true;
    }
    const char* getName() override { return "BenchWatch"; }
    bool closed = false;

private:
    QsIoTimer m_timer;
    QsIoHandle m_in;
};

FILE* g_log = nullptr;
int logLine(QSLogRef, _QSLogCallBackEventType, int, const char* line, void*) {
    if (g_log) fprintf(g_log, "%s\n", line);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string gateway, host, mode = "esp", cookie = "QSID=bench", logPath;
    static const option longopts[] = {{"gateway", 1, nullptr, 'g'}, {"host", 1, nullptr, 'h'},
                                      {"mode", 1, nullptr, 'm'},    {"cookie", 1, nullptr, 'c'},
                                      {"log", 1, nullptr, 'l'},     {nullptr, 0, nullptr, 0}};
    int ch;
    while ((ch = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
        switch (ch) {
        case 'g': gateway = optarg; break;
        case 'h': host = optarg; break;
        case 'm': mode = optarg; break;
        case 'c': cookie = optarg; break;
        case 'l': logPath = optarg; break;
        default: return 2;
        }
    }
    sockaddr_in gw{};
    gw.sin_family = AF_INET;
    gw.sin_port = htons(443);
    if (host.empty() || inet_pton(AF_INET, gateway.c_str(), &gw.sin_addr) != 1) {
        fprintf(stderr, "usage: kyvel_benchtunnel --gateway ADDR --host NAME [--mode ssl|esp]\n");
        return 2;
    }
    QSLogRef log = QSLogCreate("kyvel", "kyvel", "bench");
    QSLogSetCallBack(log, &logLine);
    QSLogSetFormatFlags(log, 0);
    QSLogSetDefault(log);
    QSLogSetLevel(log, kQSLogInfo);
    QSLogSetEnabled(log, logPath.empty() ? 0 : 1);
    if (!logPath.empty()) g_log = fopen(logPath.c_str(), "w");

    QsIoDispatcher loop;
    Watch watch;
    auto pump = [&](const std::function<bool()>& cond, long ms) {
        long end = nowMs() + ms;
        while (!cond()) {
            if (nowMs() >= end || watch.closed) return false;
            loop.dispatchEvent();
        }
        return true;
    };
    int rc = 0;
    {
        demo::DemoSession s;
        if (mode == "ssl") s.setSslOnlyMode(true);
        long t0 = nowMs();
        if (!s.connect(gw, host, cookie)) {
            fprintf(stderr, "connect: %s\n", s.error().c_str());
            return 1;
        }
        using S = demo::DemoSession;
        if (pump([&] { return s.state() == S::kUp || s.state() == S::kFailed; }, 30000) && s.state() == S::kUp) {
            printf("UP %ld\n", nowMs() - t0);
            fflush(stdout);
            if (mode == "esp") {
                if (pump([&] { return s.isInEspMode() || s.state() != S::kUp; }, 30000) && s.isInEspMode()) {
                    printf("ESP %ld\n", nowMs() - t0);
                } else {
                    printf("NOESP\n");
                    rc = 1;
                }
                fflush(stdout);
            }
            pump([&] { return s.state() != S::kUp; }, 24L * 3600 * 1000);
        } else {
            fprintf(stderr, "tunnel did not come up: %s\n", s.error().c_str());
            rc = 1;
        }
        s.disconnect("bench done");
        long end = nowMs() + 20000;
        while (s.state() != S::kClosed && nowMs() < end) loop.dispatchEvent();
    }
    if (g_log) fclose(g_log);
    return rc;
}
