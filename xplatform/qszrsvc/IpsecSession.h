// One tunnel of the tunnel service: opened by a user interface over the
// control protocol, connected to the gateway through the channel bridge,
// configured by the gateway's key-management messages, kept across a lost
// channel, and undone on the host when it ends. Runs on the service's
// event-loop thread; it deletes itself after DISCONNECT_REPLY.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>
#include <time.h>

#include "xplatform/qsclient/QSClientConfig.h"
#include "xplatform/qsipsec/IpsecClientTunnel.h"
#include "xplatform/qsipsec/QsIpc.h"
#include "xplatform/qsxp/QSList.h"
#include "xplatform/qsxp/QSStr.h"
#include "xplatform/qsxp/QsIoDispatcher.h"
#include "xplatform/qsxp/TLVMessage.h"
#include "xplatform/qszrsvc/Adapter.h"
#include "xplatform/qszrsvc/ProxyConfigManager.h"
#include "xplatform/qszrsvc/RouteMonitor.h"
#include "xplatform/qszrsvc/ZrControl.h"
#include "xplatform/qszrsvc/ZrpHandler.h"

class IpsecSession : public IpsecClientTunnel, public QsIpcExchange, public QsIoHandler {
public:
    IpsecSession();
    ~IpsecSession() override;

    // Key management.
    bool sendToZrp(const IpsecPacket& msg) override;
    bool handleConfig(const TLVMessage& msg, IpsecTunAdapter** adapter) override;

    virtual bool disconnect(ZrDisconnectReason reason);

    // Control protocol.
    bool handleMessage(uint32_t cmd, const IpsecPacket& p) override;
    void handleClose() override;

    // Event loop.
    bool handleTimer(QsIoTimer* t) override;
    bool handleNotification(QsIoNotification* n) override;
    const char* getName() override { return "IpsecSession"; }

    bool connect(const IpsecPacket& pkt);
    bool onConnected();
    bool onTunSetup(bool status);
    bool reconnect();
    bool onDisconnected();
    bool onClose();
    bool onGetInfo();
    bool onGetCfg();
    bool onSetLogLevel(const IpsecPacket& pkt);
    bool onGetStoredValue(const IpsecPacket& pkt);
    bool onSetStoredValue(const IpsecPacket& pkt);
    bool disconnectZRP();

    // Configuration steps.
    bool handleProxyConfig(const TLVMessage& msg);
    bool handleDNSConfig(const TLVMessage& msg);
    bool handleWINSConfig(const TLVMessage& msg);
    bool handleIpConfig(const TLVMessage& msg);
    bool checkAdapter(const TLVMessage& msg);

    // IPv6 steps as members (the work is SysDeps').
    bool disableIPV6onTun();
    bool setupIPV6Firewall();
    bool removeIPV6Firewall();

    uint32_t getMtuToOxa();
    uint32_t handle() const { return m_handle; }
    ZrDisconnectReason disconnectReason() const { return m_disconnect_reason; }
    bool isDisconnecting() const { return m_disconnecting; }

    static IpsecSession* getSession(uint32_t handle);
    static bool disconnectAll();
    // Every session but keep (which may be null).
    static bool disconnectOthers(IpsecSession* keep);
    static int sessionCount();
    // The route monitor's way to end a session.
    static bool routeMonitorDisconnect(IpsecSession* session, uint32_t reason);
    // The route monitor's word, at each check, whether the system reaches
    // the first hop through another next hop than the pinned one (moved).
    // While it does, the pinned path is asked to answer (the channel's
    // keep-alive); the tunnel stays on it while it answers. Only a path that
    // no longer answers has its channel taken down, so that the reconnect
    // takes the system's way: true then.
    bool onPathMoved(bool moved);
    static bool routeMonitorPathMoved(IpsecSession* session, bool moved);
    // How long the pinned path may stay silent once asked before the
    // session reconnects over the system's way (ms).
    static const long kPathSilenceMs = 8000;

    // Session timers (seconds); tests of the host may shorten them.
    static int s_connectTimeout;
    static int s_kmpTimeout;
    static int s_reconnectTimeout;
    static int s_retryTimeout;
    // A root-only folder where each live tunnel records the routes it
    // changed, for the next start after a crash; empty: no record.
    static QSStr s_routeJournalDir;

private:
    bool sendStatus(uint32_t cmd, uint32_t status);
    bool attemptReconnect();
    bool startConnect();
    bool earlierSessionsRestoring() const;
    void journalRoutes();
    static void routesChanging(void* ctx, const RouteMonitorBase& rm);

    uint32_t m_handle;
    int m_reconnect_attempts;
    bool m_split_tunnel_disable;
    QsIoTimer m_reconnect_timer;
    QsIoTimer m_retry_timer;
    QsIoTimer m_kmp_timer;
    QsIoTimer m_connect_timer;
    Adapter m_device;
    ZrpHandler m_zrp;
    RouteMonitor m_rmon;
    ProxyConfigManager m_proxy_manager;
    QSClientConfig m_config;
    QSStr m_oxa;
    QSStr m_cookie;
    QSStr m_proxy_user;
    QSStr m_proxy_passwd;
    QSStr m_proxy_domain;
    QSStr m_cert_hash;
    bool m_fips;
    sockaddr_storage m_remote_addr;
    sockaddr_storage m_oxa_addr;
    uint32_t m_best_if_2_oxa;
    TLVMessage m_cfg_msg;
    ZrDisconnectReason m_disconnect_reason;
    bool m_tun_setup_done;
    bool m_preserve_client_proxy;
    time_t m_disconnected_time;
    bool m_disconnecting;
    bool m_routes_touched;
    bool m_dns_changed;
    bool m_connect_waiting;        // CONNECT parsed, waiting for earlier sessions' routes
    long m_path_asked_ms;          // when the moved path was asked to answer; 0: not asked
    bool m_path_carries;           // the moved path answered since the way moved
    QsIoNotification m_wake;       // runs a deferred CONNECT
};

// The live sessions (IpsecSession* values, not owned).
extern QSList g_sessions;

// An interface's MTU through SIOCGIFMTU / SIOCSIFMTU: 1 on success, 0 on failure.
int GetMtu(const char* ifname, int* mtu);
int SetMtu(const char* ifname, int mtu);
// The gateway's DNS suffix text split into suffixes (malloc'd texts appended to out).
void IpsecSessionSplitDnsSuffixes(const char* text, QSList& out);
