// libkyvelui: drives the tunnel service for a graphical program over the
// control protocol and hands status, statistics and the tunnel address back
// through callbacks, the shared records below and the event pipe.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <string>

#include "kyvel_linux/kyvelcommon/KyvelCommon.h"
#include "xplatform/qsxp/QsIoDispatcher.h"
#include "xplatform/qsxp/TLVBuffer.h"
#include "xplatform/qsxp/TLVMessage.h"
#include "xplatform/qszrsvc/QsZrUiApi.h"

class IpcConnection;

struct ZruiInfo {
    bool updated_flag;
    uint32_t bytes_rx;
    uint32_t bytes_tx;
    char encr_type[256];
    char compr_type[256];
    char zr_mode[256];
    uint32_t tunnel_status;
    uint32_t tunnel_state;
    uint32_t disconnect_reason;
};

struct ZruiCfg {
    bool updated_flag;
    char ip_addr[256];
};

// Connection status values reported through zrgui_update_connection_status.
enum ZruiConnStatus {
    kZruiConnectingToServer = 2,
    kZruiConnected = 3,
    kZruiDisconnectingFromServer = 5,
    kZruiDisconnected = 7,
};

// Event bytes on the pipe.
enum : unsigned char {
    kZruiEventDisconnected = 'n',  // library -> program
    kZruiEventInfo = 'p',          // library -> program
    kZruiEventCfg = 'q',           // library -> program
    kZruiEventDisconnectReq = 'g', // program -> library
    kZruiEventLogLevel = 'l',      // program -> library, followed by one level byte
};

// ---- The library's own globals --------------------------------------------
// Guards g_info_pkt, g_cfg_pkt and every write of g_zrui_info and g_zrui_cfg;
// a reader of those two records takes it too.
extern pthread_mutex_t g_gui_info_lock;
extern IpsecPacket g_info_pkt;
extern IpsecPacket g_cfg_pkt;
// The event pipe (a local stream socket pair): end 0 the library's, end 1 the
// program's; -1 while no tunnel has been set up.
extern int g_pipe_fds[2];

// ---- Taken from the program (it defines and exports them) ------------------
extern char* g_host;              // gateway host name sent in CONNECT
extern int g_zrsvc_log_level;     // service log level sent before CONNECT
extern ZruiInfo g_zrui_info;
extern ZruiCfg g_zrui_cfg;
extern int svc_pid;               // process id of the service; <= 0 unknown
// The program may set svc_pid on its own thread while run() watches it.
inline int zruiSvcPid() { return __atomic_load_n(&svc_pid, __ATOMIC_RELAXED); }
inline void zruiSetSvcPid(int pid) { __atomic_store_n(&svc_pid, pid, __ATOMIC_RELAXED); }
void zrgui_update_connection_status(int status, int info);
void zrui_create_gui_thread();
// The service process is gone: the program ends itself from its own main
// loop (the library never calls exit). Called on the connection thread.
void zrgui_zrsvc_terminated();

int notify_event(int fd, unsigned char event);
// Decode the last replies into the records, with g_gui_info_lock held;
// false when the reply lacked what the record needs (the record is kept).
bool zruiUpdateInfo();
bool zruiUpdateCfg();
// True when the service process svc_pid is gone (then zrgui_zrsvc_terminated
// has been called); an unknown svc_pid is never gone.
bool zrgui_check_zrsvc_terminate();
// The name and parent of a process from /proc; false when it cannot be read.
bool zruiProcStat(int pid, std::string* name, int* ppid);

class ZRUI : public QsIoHandler, public QsZrUiApi {
public:
    ZRUI();
    ~ZRUI() override;

    // Every field is set anew; false for a null or over-long cookie (4095
    // characters at most), an over-long hash (63) or a pipe that cannot be made.
    bool init(const char* host, const char* cert_hash, const char* cookie, const char* proxy, int port,
              const char* proxyUsername, const char* proxyPasswd, const char* proxyDomain,
              const char* connect_script, const char* disconnect_script);
    // On the connection thread: returns when the tunnel has ended, or when the
    // service could not be reached (retried for 10 s) or is not root's.
    void run();
    // From any thread while a tunnel is set up: handed to the connection
    // thread through the event pipe. False when no pipe is open or the
    // level is outside 0 to 255.
    bool setLogLevel(int log_level);

    bool handleIo(QsIoHandle* h) override;
    bool handleTimer(QsIoTimer* t) override;
    bool handleSignal(QsSigHandle* s, int signum) override;

    void onOpen(ZrStatus status, uint32_t handle) override;
    void onClose(ZrStatus status) override;
    void onConnect(TLVMessage& params) override;
    void onDisconnect(TLVMessage& params) override;
    void onAttach(TLVMessage& params) override;
    void onGetInfo(TLVMessage& params) override;
    void onGetCfg(TLVMessage& params) override;
    void onZrModeSwitch(TLVMessage& params) override;
    void onZrModeConnIdle(TLVMessage& params) override;
    void onConfigExchangeComplete(TLVMessage& params) override;

    // The control port; tests point it elsewhere.
    static uint16_t s_svc_port;
    // How long run keeps trying to reach the service, and how long a
    // terminating signal waits for DISCONNECT_REPLY (seconds).
    static int s_connect_retry_secs;
    static int s_stop_wait_secs;

private:
    void doConnect();
    void sendLogLevel(int level);
    void stopLoop();
    void freeStrings();
    void watchService();
    void endForGoneService(bool tell);

    char m_cookie[4096];
    char m_cert_hash[64];
    QsIoDispatcher m_io;
    QsIoTimer m_timer;
    QsIoTimer m_stop_timer;
    QsIoHandle m_io_handle;
    QsIoHandle m_svc_handle;  // the service process (a pidfd): readable once it has ended
    int m_svc_fd;
    bool m_svc_exited;
    int m_svc_bad_pid;  // svc_pid named no service at the start of run
    QsSigHandle m_sig_handle;
    IpcConnection* m_conn;
    char* m_proxy;
    unsigned long m_pport;
    char* m_pport_str;
    char* m_puser;
    char* m_ppass;
    char* m_pdomain;
    bool m_connect_script_flag;
    bool m_connect_script_ran;
    bool m_tunnel_was_up;  // a CONNECT_REPLY came in this run: the disconnect script is due
    bool m_level_pending;  // an 'l' arrived; its level byte has not
    char* m_connect_script;
    char* m_disconnect_script;
    uint32_t m_counter;
    uint32_t m_successive_fail_cnt;
};
