#include "kyvel_linux/libkyvelui/ZRUI.h"

#include "xplatform/qsxp/QSProcStat.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "xplatform/qsxp/QSLog.h"
#include "xplatform/qszrsvc/IpcConnection.h"

#define ZRUI_EVENT "kyvelui"

pthread_mutex_t g_gui_info_lock = PTHREAD_MUTEX_INITIALIZER;
IpsecPacket g_info_pkt;
IpsecPacket g_cfg_pkt;
int g_pipe_fds[2] = {-1, -1};

uint16_t ZRUI::s_svc_port = 4242;
int ZRUI::s_connect_retry_secs = 10;
int ZRUI::s_stop_wait_secs = 10;

namespace {
// Guards g_pipe_fds against a program thread writing while the connection
// thread opens or closes the pipe.
pthread_mutex_t s_pipe_lock = PTHREAD_MUTEX_INITIALIZER;

// The connection deletes itself when it closes; it tells its owner first.
class ZruiConnection : public IpcConnection {
public:
    explicit ZruiConnection(IpcConnection** owner) : m_owner(owner) {}
    ~ZruiConnection() override {
        if (m_owner && *m_owner == this) *m_owner = nullptr;
    }

private:
    IpcConnection** m_owner;
};

long long monoMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void sleepMs(int ms) {
    timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

char* dupOrNull(const char* s) { return s ? strdup(s) : nullptr; }

void freeAndClear(char*& p) {
    free(p);
    p = nullptr;
}

void copyText(char* dst, size_t size, const char* src) {
    if (!src) {
        dst[0] = '\0';
        return;
    }
    snprintf(dst, size, "%s", src);
}

void closePipe() {
    pthread_mutex_lock(&s_pipe_lock);
    for (int& fd : g_pipe_fds) {
        if (fd != -1) close(fd);
        fd = -1;
    }
    pthread_mutex_unlock(&s_pipe_lock);
}

void reportStatus(int status, int info = -1) { zrgui_update_connection_status(status, info); }

void removeScript(const char* path) {
    if (path && unlink(path) != 0 && errno != ENOENT)
        QSLOG(ZRUI_EVENT, kQSLogInfo, "unlink for %s failed %s", path, strerror(errno));
}
}  // namespace

int notify_event(int fd, unsigned char event) { return int(send(fd, &event, 1, MSG_NOSIGNAL | MSG_DONTWAIT)); }

bool zruiUpdateInfo() {
    TLVMessage msg;
    if (!msg.setPacket(g_info_pkt)) return false;
    if (!msg.getGroup(ZR_ATTR_GROUP_CONTROL_INFO)) {
        QSLOG(ZRUI_EVENT, kQSLogInfo, "statistics without their group");
        return false;
    }
    uint32_t v = 0;
    g_zrui_info.bytes_rx = msg.getInt32(ZR_ATTR_GROUP_CONTROL_INFO, ZR_ATTR_CONTROL_INFO_OCTETS_IN, v) ? v : 0;
    v = 0;
    g_zrui_info.bytes_tx = msg.getInt32(ZR_ATTR_GROUP_CONTROL_INFO, ZR_ATTR_CONTROL_INFO_OCTETS_OUT, v) ? v : 0;
    copyText(g_zrui_info.encr_type, sizeof(g_zrui_info.encr_type),
             msg.getString(ZR_ATTR_GROUP_CONTROL_INFO, ZR_ATTR_CONTROL_INFO_ENCR_TYPE));
    copyText(g_zrui_info.compr_type, sizeof(g_zrui_info.compr_type),
             msg.getString(ZR_ATTR_GROUP_CONTROL_INFO, ZR_ATTR_CONTROL_INFO_COMPR_TYPE));
    copyText(g_zrui_info.zr_mode, sizeof(g_zrui_info.zr_mode),
             msg.getString(ZR_ATTR_GROUP_CONTROL_INFO, ZR_ATTR_CONTROL_INFO_TRANSPORT_MODE));
    uint32_t up = 0;
    msg.getInt32(ZR_ATTR_GROUP_CONTROL_INFO, ZR_ATTR_CONTROL_INFO_TUNNEL_STATUS, up);
    g_zrui_info.tunnel_status = up == 1 ? kZruiConnected : 4;
    g_zrui_info.updated_flag = true;
    return true;
}

bool zruiUpdateCfg() {
    TLVMessage msg;
    if (!msg.setPacket(g_cfg_pkt)) return false;
    const TLVAttr* a = msg.firstValue(1, 1);
    // Only a whole IPv4 address is shown; anything else leaves the record.
    if (!a || TLVMessage::getLength(a) != 4) {
        QSLOG(ZRUI_EVENT, kQSLogInfo, "configuration without a tunnel address");
        return false;
    }
    char text[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, TLVMessage::getData(a), text, sizeof(text))) return false;
    copyText(g_zrui_cfg.ip_addr, sizeof(g_zrui_cfg.ip_addr), text);
    g_zrui_cfg.updated_flag = true;
    QSLOG(ZRUI_EVENT, kQSLogDebug, "client addr = %s", g_zrui_cfg.ip_addr);
    return true;
}

bool zruiProcStat(int pid, std::string* name, int* ppid) {
    QSProcStat st;
    if (!QSReadProcStat(pid, &st)) return false;
    if (name) *name = st.name;
    if (ppid) *ppid = st.ppid;
    return true;
}

namespace {
void reportServiceGone(int pid) {
    QSLOG(ZRUI_EVENT, kQSLogError, "kyvelsvc (%d) is gone", pid);
    zrgui_zrsvc_terminated();
}
}  // namespace

bool zrgui_check_zrsvc_terminate() {
    int pid = zruiSvcPid();
    // An unknown service process is not a gone one: nothing to watch.
    if (pid <= 0) return false;
    QSProcStat st;
    if (QSReadProcStat(pid, &st) && st.state != 'Z' && st.state != 'X') return false;
    reportServiceGone(pid);
    return true;
}

ZRUI::ZRUI()
    : m_timer(this),
      m_stop_timer(this),
      m_io_handle(this),
      m_svc_handle(this),
      m_svc_fd(-1),
      m_svc_exited(false),
      m_svc_bad_pid(0),
      m_sig_handle(this),
      m_conn(nullptr),
      m_proxy(nullptr),
      m_pport(80),
      m_pport_str(nullptr),
      m_puser(nullptr),
      m_ppass(nullptr),
      m_pdomain(nullptr),
      m_connect_script_flag(false),
      m_connect_script_ran(false),
      m_tunnel_was_up(false),
      m_level_pending(false),
      m_connect_script(nullptr),
      m_disconnect_script(nullptr),
      m_counter(0),
      m_successive_fail_cnt(0) {
    m_cookie[0] = '\0';
    m_cert_hash[0] = '\0';
}

ZRUI::~ZRUI() {
    if (m_conn) m_conn->disconnect();
    if (m_connect_script && unlink(m_connect_script) != 0 && errno != ENOENT) perror("unlink failed");
    if (m_disconnect_script && unlink(m_disconnect_script) != 0 && errno != ENOENT)
        perror("unlink disconnect script failed");
    freeStrings();
    explicit_bzero(m_cookie, sizeof(m_cookie));
}

void ZRUI::freeStrings() {
    freeAndClear(m_proxy);
    freeAndClear(m_pport_str);
    freeAndClear(m_puser);
    if (m_ppass) explicit_bzero(m_ppass, strlen(m_ppass));
    freeAndClear(m_ppass);
    freeAndClear(m_pdomain);
    freeAndClear(m_connect_script);
    freeAndClear(m_disconnect_script);
    m_pport = 80;
}

bool ZRUI::init(const char*, const char* cert_hash, const char* cookie, const char* proxy, int port,
                const char* proxyUsername, const char* proxyPasswd, const char* proxyDomain,
                const char* connect_script, const char* disconnect_script) {
    // Nothing of an earlier tunnel survives: no proxy, credentials or scripts.
    freeStrings();
    explicit_bzero(m_cookie, sizeof(m_cookie));
    m_cert_hash[0] = '\0';
    m_connect_script_flag = false;
    if (!cookie) {
        QSLOG(ZRUI_EVENT, kQSLogError, "Null Parameter");
        return false;
    }
    // A cut cookie or hash would fail at the gateway in a way no one could trace.
    if (strlen(cookie) >= sizeof(m_cookie)) {
        QSLOG(ZRUI_EVENT, kQSLogError, "cookie too long (%zu bytes)", strlen(cookie));
        return false;
    }
    if (cert_hash && strlen(cert_hash) >= sizeof(m_cert_hash)) {
        QSLOG(ZRUI_EVENT, kQSLogError, "certificate hash too long (%zu bytes)", strlen(cert_hash));
        return false;
    }
    memcpy(m_cookie, cookie, strlen(cookie) + 1);
    if (cert_hash) memcpy(m_cert_hash, cert_hash, strlen(cert_hash) + 1);
    m_proxy = dupOrNull(proxy);
    if (port != -1) {
        m_pport = (unsigned long)(unsigned)port;
        char text[16];
        snprintf(text, sizeof(text), "%d", port);
        m_pport_str = strdup(text);
    }
    m_puser = dupOrNull(proxyUsername);
    m_ppass = dupOrNull(proxyPasswd);
    m_pdomain = dupOrNull(proxyDomain);
    m_connect_script = dupOrNull(connect_script);
    m_disconnect_script = dupOrNull(disconnect_script);

    closePipe();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        QSLOG(ZRUI_EVENT, kQSLogError, "Failed to create socketpair. Error %d", errno);
        return false;
    }
    for (int fd : fds) {
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
            QSLOG(ZRUI_EVENT, kQSLogError, "fcntl failed to F_GETFL. Error %d", errno);
            ::close(fds[0]);
            ::close(fds[1]);
            return false;
        }
    }
    pthread_mutex_lock(&s_pipe_lock);
    g_pipe_fds[0] = fds[0];
    g_pipe_fds[1] = fds[1];
    pthread_mutex_unlock(&s_pipe_lock);
    zrui_create_gui_thread();
    pthread_mutex_lock(&g_gui_info_lock);
    g_zrui_info.updated_flag = false;
    pthread_mutex_unlock(&g_gui_info_lock);
    return true;
}

void ZRUI::run() {
    // Each tunnel polls from tick 0 again.
    m_counter = 0;
    m_successive_fail_cnt = 0;
    m_connect_script_ran = false;
    m_tunnel_was_up = false;
    m_level_pending = false;
    if (g_pipe_fds[0] == -1) {
        QSLOG(ZRUI_EVENT, kQSLogError, "run without init");
        return;
    }
    m_sig_handle.addSignal(SIGINT);
    m_sig_handle.addSignal(SIGQUIT);
    m_sig_handle.addSignal(SIGTERM);
    m_sig_handle.addSignal(SIGCHLD);
    m_sig_handle.addSignal(SIGHUP);
    m_io_handle.registerFd(g_pipe_fds[0]);

    // The service may still be starting: keep trying for a while, but never
    // talk to a listener that root does not own.
    long long deadline = monoMs() + (long long)s_connect_retry_secs * 1000;
    int delay = 50;
    for (;;) {
        ZruiConnection* c = new ZruiConnection(&m_conn);
        m_conn = c;
        if (c->connect(s_svc_port, true) >= 0) break;
        int err = c->getError();
        m_conn = nullptr;
        delete c;
        if (err == EACCES) {
            QSLOG(ZRUI_EVENT, kQSLogError, "port %u is not the service's: not connecting", unsigned(s_svc_port));
            break;
        }
        if (monoMs() + delay > deadline) {
            QSLOG(ZRUI_EVENT, kQSLogError, "unable to reach kyvelsvc on port %u (error %d)", unsigned(s_svc_port), err);
            break;
        }
        sleepMs(delay);
        if (delay < 500) delay *= 2;
    }
    if (!m_conn) {
        stopLoop();
        reportStatus(kZruiDisconnected);
        closePipe();
        return;
    }
    m_conn->registerIo();
    setConnection(m_conn);
    ZrStatus st = open();
    if (st != ZR_SUCCESS) {
        QSLOG(ZRUI_EVENT, kQSLogError, "open failed with status %d", int(st));
        stopLoop();
        if (m_conn) m_conn->disconnect();
        closePipe();
        return;
    }
    watchService();
    while (m_io.dispatchEvent()) {
        if (m_conn || !m_io_handle.isRegistered()) continue;
        // The connection is gone; whatever the service sent before it ended
        // has been handled by now.
        if (m_svc_exited) {
            endForGoneService(true);
        } else if (!m_timer.isArmed()) {
            QSLOG(ZRUI_EVENT, kQSLogError, "connection to kyvelsvc lost");
            if (m_svc_handle.isRegistered()) {
                // The service may be ending: its exit or the failing polls end the run.
                m_timer.setTimer(2);
            } else {
                // Before the poll started nothing else would end the loop.
                stopLoop();
                reportStatus(kZruiDisconnected);
            }
        }
    }
    stopLoop();
    closePipe();
}

void ZRUI::stopLoop() {
    m_timer.cancel();
    m_stop_timer.cancel();
    m_sig_handle.cancel();
    if (m_io_handle.isRegistered()) m_io_handle.unregister();
    if (m_svc_handle.isRegistered()) m_svc_handle.unregister();
    if (m_svc_fd != -1) ::close(m_svc_fd);
    m_svc_fd = -1;
}

// The program starts the service in the background, so it is no child of
// this process and no SIGCHLD tells of its end: a pidfd does. The program
// finds it by its name, which a forked child of the service bears too until
// its exec: such a pid (gone by now, or a child of a "kyvelsvc") is not
// watched, and its end says nothing of the service's.
void ZRUI::watchService() {
    m_svc_exited = false;
    m_svc_bad_pid = 0;
    int pid = zruiSvcPid();
    if (pid <= 0) return;
    int fd = int(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        if (errno == ESRCH) m_svc_bad_pid = pid;
        // Without pidfds (ENOSYS) the SIGCHLD checks remain.
        QSLOG(ZRUI_EVENT, kQSLogError, "cannot watch kyvelsvc (%d): error %d", pid, errno);
        return;
    }
    std::string name;
    int ppid = 0;
    std::string parent;
    if (!zruiProcStat(pid, &name, &ppid) || name != "kyvelsvc" ||
        (zruiProcStat(ppid, &parent, nullptr) && parent == "kyvelsvc")) {
        QSLOG(ZRUI_EVENT, kQSLogError, "process %d (%s) is not the service: not watched", pid, name.c_str());
        ::close(fd);
        m_svc_bad_pid = pid;
        return;
    }
    m_svc_fd = fd;
    fcntl(m_svc_fd, F_SETFD, FD_CLOEXEC);
    m_svc_handle.registerFd(m_svc_fd);
}

// tell: the program has not yet been told (a pidfd, unlike /proc, needs no look).
void ZRUI::endForGoneService(bool tell) {
    if (tell) reportServiceGone(zruiSvcPid());
    stopLoop();
    reportStatus(kZruiDisconnected);
    if (m_conn) m_conn->disconnect();
}

bool ZRUI::setLogLevel(int log_level) {
    if (log_level < 0 || log_level > 255) return false;
    unsigned char req[2] = {kZruiEventLogLevel, (unsigned char)log_level};
    pthread_mutex_lock(&s_pipe_lock);
    bool ok = g_pipe_fds[1] != -1 && send(g_pipe_fds[1], req, 2, MSG_NOSIGNAL | MSG_DONTWAIT) == 2;
    pthread_mutex_unlock(&s_pipe_lock);
    return ok;
}

void ZRUI::sendLogLevel(int level) {
    TLVMessage msg;
    msg.addGroup(ZR_ATTR_GROUP_LOG_LEVEL);
    msg.addInt32(ZR_ATTR_LOG_LEVEL, uint32_t(level));
    QsZrUiApi::setLogLevel(msg);
}

void ZRUI::doConnect() {
    sendLogLevel(g_zrsvc_log_level);
    TLVMessage msg;
    msg.addGroup(ZR_ATTR_GROUP_CONTROL_CONNECT);
    msg.addString(ZR_ATTR_CONNECT_REQ_OXA_NAME, g_host ? g_host : "");
    msg.addString(ZR_ATTR_CONNECT_REQ_COOKIE, m_cookie);
    char proxy[1024];
    int n = m_proxy && m_pport_str ? snprintf(proxy, sizeof(proxy), "%s:%s", m_proxy, m_pport_str) : -1;
    if (n >= 0 && size_t(n) >= sizeof(proxy)) {
        QSLOG(ZRUI_EVENT, kQSLogError, "proxy name too long; connecting without it");
        n = -1;
    }
    if (n >= 0) {
        msg.addInt8(ZR_ATTR_CONNECT_PROXY_IS_STATIC, 1);
        msg.addString(ZR_ATTR_CONNECT_PROXY_CONFIG, proxy);
        if (m_puser) msg.addString(ZR_ATTR_CONNECT_PROXY_AUTH_USER, m_puser);
        if (m_ppass) msg.addString(ZR_ATTR_CONNECT_PROXY_AUTH_PASSWD, m_ppass);
        if (m_pdomain) msg.addString(ZR_ATTR_CONNECT_PROXY_AUTH_DOMAIN, m_pdomain);
    }
    msg.addString(ZR_ATTR_CONNECT_OXA_CERT_HASH, m_cert_hash);
    ZrStatus st = connect(msg);
    if (st != ZR_SUCCESS) {
        QSLOG(ZRUI_EVENT, kQSLogError, "connect failed with status %d", int(st));
        // Not sent (the port is not the service's, or the connection broke):
        // no reply will come, so the run ends here.
        endForGoneService(false);
    }
}

void ZRUI::onOpen(ZrStatus status, uint32_t) {
    if (status != ZR_SUCCESS) {
        QSLOG(ZRUI_EVENT, kQSLogError, "onOpen returned failure %d", int(status));
        // Nothing else will come: end the run rather than wait for ever.
        stopLoop();
        reportStatus(kZruiDisconnected);
        if (m_conn) m_conn->disconnect();
        return;
    }
    reportStatus(kZruiConnectingToServer);
    doConnect();
}

void ZRUI::onConnect(TLVMessage&) {
    reportStatus(kZruiConnected);
    QSLOG(ZRUI_EVENT, kQSLogInfo, "received onConnect");
    getCfg();
    m_timer.setTimer(2);
    m_tunnel_was_up = true;
    // The script belongs to the tunnel, not to each reconnect.
    if (m_connect_script && !m_connect_script_ran) {
        m_connect_script_ran = true;
        QSLOG(ZRUI_EVENT, kQSLogInfo, "Running Connect script %s", m_connect_script);
        m_connect_script_flag = zr_run_script(m_connect_script) == 0;
        QSLOG(ZRUI_EVENT, kQSLogInfo, "Connect flag is %s", m_connect_script_flag ? "true" : "false");
        removeScript(m_connect_script);
    }
}

void ZRUI::onDisconnect(TLVMessage& params) {
    reportStatus(kZruiDisconnectingFromServer);
    uint32_t reason = 0;
    params.getInt32(ZR_ATTR_GROUP_DISCONNECT, ZR_ATTR_DISCONNECT_REASON, reason);
    reason &= 0xff;
    QSLOG(ZRUI_EVENT, kQSLogInfo, "received onDisconnect with reason = %d", int(reason));
    reportStatus(kZruiDisconnected, int(reason));
    // Whatever became of the connect script: the tunnel was up, so what the
    // user set up for its end runs.
    if (m_tunnel_was_up && m_disconnect_script) {
        QSLOG(ZRUI_EVENT, kQSLogInfo, "Running disconnect script %s", m_disconnect_script);
        zr_run_script(m_disconnect_script);
        removeScript(m_disconnect_script);
    }
    m_connect_script_flag = false;
    m_tunnel_was_up = false;
    if (g_pipe_fds[0] != -1) notify_event(g_pipe_fds[0], kZruiEventDisconnected);
    stopLoop();
    if (m_conn) m_conn->disconnect();
}

void ZRUI::onClose(ZrStatus status) {
    QSLOG(ZRUI_EVENT, kQSLogInfo, "received onClose with status %d", int(status) & 0xff);
    reportStatus(kZruiDisconnected);
}

void ZRUI::onAttach(TLVMessage& params) {
    QSLOG(ZRUI_EVENT, kQSLogInfo, "received onAttach");
    uint32_t st = 0;
    if (params.getInt32(ZR_ATTR_GROUP_CONTROL_REQ_STATUS, ZR_ATTR_CONTROL_REQ_STATUS, st) && st != 0)
        QSLOG(ZRUI_EVENT, kQSLogInfo, "attach failed with status %d", int(st));
}

void ZRUI::onGetInfo(TLVMessage& params) {
    uint32_t st = 0;
    // A reply without its status is not a success.
    if (!params.getInt32(ZR_ATTR_GROUP_CONTROL_REQ_STATUS, ZR_ATTR_CONTROL_REQ_STATUS, st)) st = ZR_FAILURE;
    if (st != 0) {
        QSLOG(ZRUI_EVENT, kQSLogInfo, "getInfo failed with status %d", int(st));
        return;
    }
    pthread_mutex_lock(&g_gui_info_lock);
    g_info_pkt = params.getPacket();
    bool updated = zruiUpdateInfo();
    pthread_mutex_unlock(&g_gui_info_lock);
    // The program is told only of a record that changed.
    if (updated && g_pipe_fds[0] != -1) notify_event(g_pipe_fds[0], kZruiEventInfo);
}

void ZRUI::onGetCfg(TLVMessage& params) {
    uint32_t st = 0;
    if (!params.getInt32(ZR_ATTR_GROUP_CONTROL_REQ_STATUS, ZR_ATTR_CONTROL_REQ_STATUS, st)) st = ZR_FAILURE;
    if (st != 0) {
        QSLOG(ZRUI_EVENT, kQSLogInfo, "getCfg failed with status %d", int(st));
        return;
    }
    pthread_mutex_lock(&g_gui_info_lock);
    g_cfg_pkt = params.getPacket();
    bool updated = zruiUpdateCfg();
    pthread_mutex_unlock(&g_gui_info_lock);
    if (updated && g_pipe_fds[0] != -1) notify_event(g_pipe_fds[0], kZruiEventCfg);
}

void ZRUI::onZrModeSwitch(TLVMessage&) { QSLOG(ZRUI_EVENT, kQSLogInfo, "received onZrModeSwitch"); }
void ZRUI::onZrModeConnIdle(TLVMessage&) { QSLOG(ZRUI_EVENT, kQSLogInfo, "received onZrModeConnIdle"); }
void ZRUI::onConfigExchangeComplete(TLVMessage&) {
    QSLOG(ZRUI_EVENT, kQSLogInfo, "received onConfigExchangeComplete");
}

bool ZRUI::handleTimer(QsIoTimer* t) {
    if (t == &m_stop_timer) {
        // The service did not answer the DISCONNECT in time.
        QSLOG(ZRUI_EVENT, kQSLogError, "no DISCONNECT_REPLY within %d seconds", s_stop_wait_secs);
        stopLoop();
        reportStatus(kZruiDisconnected);
        if (m_conn) m_conn->disconnect();
        return true;
    }
    uint32_t n = m_counter++;
    if (n < 9 || n % 5 == 0) getCfg();
    if (getInfo() != ZR_SUCCESS) {
        if (++m_successive_fail_cnt >= 5) {
            QSLOG(ZRUI_EVENT, kQSLogError, "successive_fail_cnt: %u", unsigned(m_successive_fail_cnt));
            stopLoop();
            reportStatus(kZruiDisconnected);
            m_successive_fail_cnt = 0;
            return true;
        }
    } else {
        m_successive_fail_cnt = 0;
    }
    m_timer.setTimer(2);
    return true;
}

bool ZRUI::handleSignal(QsSigHandle*, int signum) {
    QSLOG(ZRUI_EVENT, kQSLogError, "Got signal %d", signum);
    switch (signum) {
    case SIGINT:
    case SIGQUIT:
    case SIGTERM:
        // The reply ends the run; without one, the stop timer does.
        if (!m_stop_timer.isArmed()) {
            if (disconnect() == ZR_SUCCESS) {
                m_stop_timer.setTimer(s_stop_wait_secs);
            } else {
                stopLoop();
                reportStatus(kZruiDisconnected);
            }
        }
        break;
    case SIGCHLD:
        // A watched service tells of its end through its pidfd.
        if (!m_svc_exited && m_svc_fd == -1 && (m_svc_bad_pid == 0 || zruiSvcPid() != m_svc_bad_pid) &&
            zrgui_check_zrsvc_terminate())
            endForGoneService(false);
        break;
    default:
        break;
    }
    return true;
}

bool ZRUI::handleIo(QsIoHandle* h) {
    if (h == &m_svc_handle) {
        // It has ended (its pid may already be another's: /proc is not asked).
        m_svc_handle.unregister();
        ::close(m_svc_fd);
        m_svc_fd = -1;
        m_svc_exited = true;
        QSLOG(ZRUI_EVENT, kQSLogInfo, "kyvelsvc (%d) has ended", zruiSvcPid());
        // A connection still open holds what the service sent last (a
        // DISCONNECT ends the run as usual): it is read to its end first.
        if (!m_conn) endForGoneService(true);
        return true;
    }
    unsigned char buf[64];
    ssize_t n = recv(g_pipe_fds[0], buf, sizeof(buf), 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
        QSLOG(ZRUI_EVENT, kQSLogError, "read from pipe failed. Error %d", errno);
        return false;
    }
    if (n == 0) {
        // The program's end is closed: nothing more can be asked.
        m_io_handle.unregister();
        return true;
    }
    for (ssize_t i = 0; i < n; ++i) {
        if (m_level_pending) {
            m_level_pending = false;
            sendLogLevel(buf[i]);
        } else if (buf[i] == kZruiEventLogLevel) {
            m_level_pending = true;
        } else if (buf[i] == kZruiEventDisconnectReq) {
            QSLOG(ZRUI_EVENT, kQSLogInfo, "got a disconnect request from UI");
            disconnect();
        }
    }
    return true;
}
