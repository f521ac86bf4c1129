// Test host of the tunnel service core: an event loop, the control port on
// the loopback address, and the signals that end every session. It holds no
// protocol logic of its own; the sessions do everything.
//
//   qszrsvc_host --port N [--log FILE] [--level N] [--state-dir DIR]
//                [--timeouts CONNECT,CONFIG,RECONNECT,RETRY] [--exit-wait SECONDS]
//
// Prints "PORT <n>" on standard output once it listens (--port 0: the
// kernel's choice). SIGTERM, SIGINT or SIGQUIT disconnect every session; the
// host exits 0 once all have answered, 3 when --exit-wait (default 30) runs
// out first. A failed bind exits 1, bad options 2. With --state-dir (a
// root-only folder, made when missing) the start undoes what a killed run
// left: routes recorded there, the DNS and hosts files, the IPv6 rules.
#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "xplatform/qsxp/QSLog.h"
#include "xplatform/qsxp/QsIoDispatcher.h"
#include "xplatform/qszrsvc/IpcAcceptor.h"
#include "xplatform/qszrsvc/IpsecSession.h"
#include "xplatform/qszrsvc/RouteJournal.h"
#include "xplatform/qszrsvc/SysDeps.h"

namespace {

std::mutex g_logLock;
FILE* g_logFile = nullptr;

int logLine(QSLogRef, _QSLogCallBackEventType, int, const char* line, void*) {
    std::lock_guard<std::mutex> g(g_logLock);
    FILE* f = g_logFile ? g_logFile : stderr;
    fputs(line, f);
    fputc('\n', f);
    fflush(f);
    return 0;
}

class Host : public QsIoHandler {
public:
    Host() : m_sig(this), m_tick(this), m_deadline(this) {}
    ~Host() override { delete m_acceptor; }

    bool start(uint16_t port) {
        m_acceptor = new IpcAcceptor(port);
        if (!m_acceptor->init()) return false;
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGQUIT);
        if (!m_sig.setSigSet(set)) return false;
        m_tick.setTimer(1);
        return true;
    }
    uint16_t port() const { return m_acceptor ? m_acceptor->boundPort() : 0; }

    // Runs until stopped and every session has answered; the exit status.
    int run(int exitWait) {
        m_exitWait = exitWait;
        while (!(m_stopping && IpsecSession::sessionCount() == 0)) {
            if (m_deadlinePassed) {
                QSLOG("host", kQSLogError, "%d sessions did not answer in time", IpsecSession::sessionCount());
                return 3;
            }
            m_loop.dispatchEvent();
        }
        return 0;
    }

    bool handleSignal(QsSigHandle*, int signum) override {
        QSLOG("host", kQSLogInfo, "signal %d: disconnecting every session", signum);
        if (!m_stopping) {
            m_stopping = true;
            delete m_acceptor;  // no new clients
            m_acceptor = nullptr;
            m_deadline.setTimer(m_exitWait);
        }
        IpsecSession::disconnectAll();
        return true;
    }
    bool handleTimer(QsIoTimer* t) override {
        if (t == &m_deadline) m_deadlinePassed = true;
        else m_tick.setTimer(1);  // wakes the loop so the exit condition is seen
        return true;
    }
    const char* getName() override { return "QszrsvcHost"; }

private:
    QsIoDispatcher m_loop;
    IpcAcceptor* m_acceptor = nullptr;
    QsSigHandle m_sig;
    QsIoTimer m_tick;
    QsIoTimer m_deadline;
    bool m_stopping = false;
    bool m_deadlinePassed = false;
    int m_exitWait = 30;
};

bool prepareStateDir(const char* dir) {
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        fprintf(stderr, "qszrsvc_host: %s must be a folder only its owner can use\n", dir);
        return false;
    }
    return true;
}

void usage() {
    fprintf(stderr,
            "usage: qszrsvc_host --port N [--log FILE] [--level N] [--state-dir DIR]\n"
            "                    [--timeouts CONNECT,CONFIG,RECONNECT,RETRY] [--exit-wait SECONDS]\n");
}

}  // namespace

int main(int argc, char** argv) {
    static const option opts[] = {{"port", required_argument, nullptr, 'p'},
                                  {"log", required_argument, nullptr, 'l'},
                                  {"level", required_argument, nullptr, 'v'},
                                  {"state-dir", required_argument, nullptr, 's'},
                                  {"timeouts", required_argument, nullptr, 't'},
                                  {"exit-wait", required_argument, nullptr, 'e'},
                                  {nullptr, 0, nullptr, 0}};
    long port = -1;
    int level = kQSLogPara, exitWait = 30;
    std::string logPath, stateDir;
    int c;
    while ((c = getopt_long(argc, argv, "", opts, nullptr)) != -1) {
        switch (c) {
        case 'p': port = strtol(optarg, nullptr, 10); break;
        case 'l': logPath = optarg; break;
        case 'v': level = atoi(optarg); break;
        case 's': stateDir = optarg; break;
        case 'e': exitWait = atoi(optarg); break;
        case 't': {
            int v[4];
            if (sscanf(optarg, "%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3]) != 4 || v[0] < 1 || v[1] < 1 ||
                v[2] < 1 || v[3] < 1) {
                usage();
                return 2;
            }
            IpsecSession::s_connectTimeout = v[0];
            IpsecSession::s_kmpTimeout = v[1];
            IpsecSession::s_reconnectTimeout = v[2];
            IpsecSession::s_retryTimeout = v[3];
            break;
        }
        default: usage(); return 2;
        }
    }
    if (port < 0 || port > 65535 || exitWait < 1) {
        usage();
        return 2;
    }
    umask(022);
    signal(SIGPIPE, SIG_IGN);
    if (!logPath.empty()) g_logFile = fopen(logPath.c_str(), "ae");
    QSLogRef log = QSLogCreate("kyvel", "kyvel", "qszrsvc_host");
    QSLogSetCallBack(log, &logLine);
    QSLogSetFormatFlags(log, kQSLogTimestampFormatFlag | kQSLogSourceFormatFlag);
    QSLogSetDefault(log);
    QSLogSetEnabled(log, 1);
    QSLogSetLevel(log, level);

    if (!stateDir.empty()) {
        if (!prepareStateDir(stateDir.c_str())) return 1;
        int n = RouteJournalRecover(stateDir.c_str());
        if (n > 0) QSLOG("host", kQSLogInfo, "undid the routes of %d tunnels of an earlier run", n);
        restoreDNSSettings(nullptr);
        // Each pass deletes one rule per chain; an earlier run leaves at most a few.
        for (int i = 0; i < 8 && SysRemoveIPV6Firewall(); i++) {
        }
        IpsecSession::s_routeJournalDir = stateDir.c_str();
    }

    Host host;
    if (!host.start(uint16_t(port))) {
        fprintf(stderr, "qszrsvc_host: cannot listen on 127.0.0.1:%ld\n", port);
        return 1;
    }
    printf("PORT %u\n", unsigned(host.port()));
    fflush(stdout);
    int rc = host.run(exitWait);
    QSLOG("host", kQSLogInfo, "exiting with %d", rc);
    if (g_logFile) fclose(g_logFile);
    return rc;
}
