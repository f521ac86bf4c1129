// Tunnel client for benchmarks only: the tunnel service's control port and a
// user interface's connection to it in one process, run in the lab's client
// namespace against a gateway side. No sign-in: the session cookie is given.
//
//   kyvel_benchtunnel --gateway ADDR --host NAME [--mode ssl|esp] [--cookie C] [--log FILE]
//
// The session reaches the gateway by NAME (the lab resolves it to ADDR, which
// is checked to be an address). Whether the tunnel goes to ESP is the
// gateway's choice; --mode esp waits for it. Prints "UP ms" at CONNECT_REPLY
// and, in ESP mode, "ESP ms" when the session reports ESP (both counted from
// CONNECT), then keeps the tunnel until standard input closes and takes it
// down.
#include <arpa/inet.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "xplatform/qsxp/QSLog.h"
#include "xplatform/qsxp/QsIoDispatcher.h"
#include "xplatform/qszrsvc/IpcAcceptor.h"
#include "xplatform/qszrsvc/IpcConnection.h"
#include "xplatform/qszrsvc/IpsecSession.h"
#include "xplatform/qszrsvc/QsZrUiApi.h"

namespace {

long nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return long(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Ends the wait when standard input closes; while a deadline is pending, a
// one-second tick lets the loop see it.
class Watch : public QsIoHandler {
public:
    Watch() : m_timer(this), m_in(this) {
        m_in.registerFd(0);
        m_in.wantEvents(true, false);
    }
    ~Watch() override {
        m_timer.cancel();
        if (m_in.isRegistered()) m_in.unregister();
    }
    void tick(bool on) {
        if (on) m_timer.setTimer(1);
        else m_timer.cancel();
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

class BenchUi : public QsZrUiApi {
public:
    void onOpen(ZrStatus s, uint32_t) override { opened = s == ZR_SUCCESS ? 1 : -1; }
    void onClose(ZrStatus) override {}
    void onConnect(TLVMessage& m) override {
        uint32_t st = 1;
        m.getInt32(ZR_ATTR_GROUP_CONTROL_REQ_STATUS, ZR_ATTR_CONTROL_REQ_STATUS, st);
        connected = st == ZR_SUCCESS ? 1 : -1;
    }
    void onDisconnect(TLVMessage& m) override {
        uint32_t r = 0;
        reason = m.getInt32(ZR_ATTR_GROUP_DISCONNECT, ZR_ATTR_DISCONNECT_REASON, r) ? long(r) : -2;
    }
    void onAttach(TLVMessage&) override {}
    void onGetInfo(TLVMessage& m) override {
        infoPending = false;
        const char* t = m.getString(ZR_ATTR_GROUP_CONTROL_INFO, ZR_ATTR_CONTROL_INFO_TRANSPORT_MODE);
        if (t && strcmp(t, "ESP") == 0) esp = true;
    }
    void onGetCfg(TLVMessage&) override {}
    void onZrModeSwitch(TLVMessage&) override { modeSwitched = true; }
    void onZrModeConnIdle(TLVMessage&) override {}
    void onConfigExchangeComplete(TLVMessage&) override {}

    int opened = 0;
    int connected = 0;
    long reason = -1;  // DISCONNECT_REPLY's reason once it came
    bool esp = false;
    bool infoPending = false;
    bool modeSwitched = false;
};

// A control connection that tells when it is gone.
class BenchConnection : public IpcConnection {
public:
    explicit BenchConnection(bool* gone) : m_gone(gone) {}
    ~BenchConnection() override { *m_gone = true; }

private:
    bool* m_gone;
};

// Asks the session for its transport mode every few milliseconds until ESP:
// the service announces no switch to ESP, so GET_INFO is the way to see it.
class EspPoll : public QsIoHandler {
public:
    explicit EspPoll(BenchUi& ui) : m_ui(ui), m_io(this) {
        m_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (m_fd < 0) return;
        itimerspec it{};
        it.it_interval.tv_nsec = kPeriodNs;
        it.it_value.tv_nsec = kPeriodNs;
        timerfd_settime(m_fd, 0, &it, nullptr);
        m_io.registerFd(m_fd);
        m_io.wantEvents(true, false);
    }
    ~EspPoll() override {
        if (m_io.isRegistered()) m_io.unregister();
        if (m_fd >= 0) close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }
    bool handleIo(QsIoHandle*) override {
        uint64_t n;
        if (read(m_fd, &n, sizeof(n)) < 0) return true;
        if (!m_ui.infoPending && !m_ui.esp && m_ui.getInfo() == ZR_SUCCESS) m_ui.infoPending = true;
        return true;
    }
    const char* getName() override { return "BenchEspPoll"; }

private:
    static const long kPeriodNs = 5 * 1000 * 1000;
    BenchUi& m_ui;
    QsIoHandle m_io;
    int m_fd = -1;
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
    in_addr gwAddr{};
    if (host.empty() || inet_pton(AF_INET, gateway.c_str(), &gwAddr) != 1 || (mode != "esp" && mode != "ssl")) {
        fprintf(stderr, "usage: kyvel_benchtunnel --gateway ADDR --host NAME [--mode ssl|esp]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    QSLogRef log = QSLogCreate("kyvel", "kyvel", "bench");
    QSLogSetCallBack(log, &logLine);
    QSLogSetFormatFlags(log, 0);
    QSLogSetDefault(log);
    QSLogSetLevel(log, kQSLogInfo);
    QSLogSetEnabled(log, logPath.empty() ? 0 : 1);
    if (!logPath.empty()) g_log = fopen(logPath.c_str(), "we");

    QsIoDispatcher loop;
    Watch watch;
    // Runs the loop until cond holds; false on time-out or closed input.
    auto pump = [&](const std::function<bool()>& cond, long ms) {
        long end = nowMs() + ms;
        watch.tick(true);
        bool met = true;
        while (!cond()) {
            if (nowMs() >= end || watch.closed) {
                met = false;
                break;
            }
            loop.dispatchEvent();
        }
        watch.tick(false);
        return met;
    };

    IpcAcceptor* acceptor = new IpcAcceptor(0);
    if (!acceptor->init()) {
        fprintf(stderr, "cannot listen on the loopback address\n");
        delete acceptor;
        return 1;
    }
    bool gone = false;
    BenchConnection* conn = new BenchConnection(&gone);
    BenchUi ui;
    if (conn->connect(acceptor->boundPort()) < 0 || !conn->registerIo() || !ui.setConnection(conn) ||
        ui.open() != ZR_SUCCESS || !pump([&] { return ui.opened != 0 || gone; }, 10000) || ui.opened != 1) {
        fprintf(stderr, "no session from the control port\n");
        if (!gone) conn->disconnect();
        delete acceptor;
        return 1;
    }

    int rc = 0;
    TLVMessage params;
    params.addGroup(ZR_ATTR_GROUP_CONTROL_CONNECT);
    params.addString(ZR_ATTR_CONNECT_REQ_OXA_NAME, host.c_str());
    params.addString(ZR_ATTR_CONNECT_REQ_COOKIE, cookie.c_str());
    long t0 = nowMs();
    bool up = ui.connect(params) == ZR_SUCCESS &&
              pump([&] { return ui.connected != 0 || ui.reason >= 0 || gone; }, 30000) && ui.connected == 1;
    if (up) {
        printf("UP %ld\n", nowMs() - t0);
        fflush(stdout);
        if (mode == "esp") {
            EspPoll poll(ui);
            bool esp = poll.ok() && pump([&] { return ui.esp || ui.reason >= 0 || gone; }, 30000) && ui.esp;
            if (esp) {
                printf("ESP %ld\n", nowMs() - t0);
            } else {
                printf("NOESP\n");
                rc = 1;
            }
            fflush(stdout);
            // A reply still on its way is read by the loop below.
        }
        if (rc == 0) {
            // No deadline while the tunnel is held: only its own events and
            // standard input wake the loop.
            while (!watch.closed && ui.reason < 0 && !gone) loop.dispatchEvent();
            if (ui.reason >= 0 || gone) {
                fprintf(stderr, "tunnel went down (reason %ld)\n", ui.reason);
                rc = 1;
            }
        }
    } else {
        fprintf(stderr, "tunnel did not come up (reason %ld)\n", ui.reason);
        rc = 1;
    }
    watch.closed = false;  // the wait for DISCONNECT_REPLY has its own limit
    if (ui.reason < 0 && !gone && ui.disconnect() == ZR_SUCCESS)
        pump([&] { return ui.reason >= 0 || gone; }, 20000);
    if (!gone) conn->disconnect();
    pump([&] { return IpsecSession::sessionCount() == 0; }, 20000);
    delete acceptor;
    if (g_log) fclose(g_log);
    return rc;
}
