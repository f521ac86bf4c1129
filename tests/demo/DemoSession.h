// The demo's tunnel: a test tool that joins the library pieces the way the
// tunnel service will (channel of service 4, client tunnel, tun adapter,
// routes, DNS and hosts), with no control protocol, reconnects or timers of
// its own. Everything runs on the caller's event-loop thread.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "xplatform/qsipsec/IpsecClientTunnel.h"
#include "xplatform/qsxp/QsIoDispatcher.h"
#include "xplatform/qsxp/TLVBuffer.h"
#include "xplatform/qsxp/TLVMessage.h"
#include "xplatform/qszrsvc/Adapter.h"
#include "xplatform/qszrsvc/RouteMonitor.h"
#include "xplatform/zrp/zrp.h"

namespace demo {

// What the gateway's configuration said, for the demo's report.
struct ConfigSummary {
    std::string addr, mask, gw;
    std::vector<std::string> dns;
    std::string suffix;
    std::vector<std::string> routes;  // "a.b.c.d/len"
    std::vector<std::string> excludes;
    uint32_t mtu = 0;
    bool monitorRoutes = false;
    bool fullTunnel = false;
    bool espOffered = false;
};

class DemoSession : public IpsecClientTunnel, public QsIoHandler {
public:
    enum State { kIdle, kEstablishing, kOpening, kAwaitingConfig, kUp, kClosing, kClosed, kFailed };

    DemoSession();
    ~DemoSession() override;

    // Resolved gateway (port 443), its host name and the session cookie.
    // The channel comes up, and the configuration is applied, as the event
    // loop runs; watch state().
    bool connect(const sockaddr_in& gateway, const std::string& host, const std::string& cookie);
    // Undoes every host change and closes the channel; ends in kClosed.
    void disconnect(const std::string& why = "");

    State state() const { return m_state; }
    // The tunnel channel opened and the tun device with it (the configuration may follow at once).
    bool channelOpened() const { return m_channelOpened; }
    const std::string& error() const { return m_error; }
    const ConfigSummary& config() const { return m_summary; }
    std::string tunName() const;
    std::string localAddr() const { return m_localText; }
    uint32_t mtuToGateway();
    const AdapterBase* adapter() { return m_device.getThis(); }

    // IpsecKmpHandler / IpsecClientTunnel.
    bool sendToZrp(const IpsecPacket& frame) override;
    bool handleConfig(const TLVMessage& msg, IpsecTunAdapter** tun) override;

    // QsIoHandler: the channel library's callback descriptor.
    bool handleIo(QsIoHandle* h) override;
    const char* getName() override { return "DemoSession"; }

    static void zrpCallback(int type, ZRPOxa* oxa, ZRPConnection* conn, ZRPCallbackInfo* info, void* context);
    static bool routeAlarm(IpsecSession* session, uint32_t reason);

    // The handle the library pieces know this object by.
    IpsecSession* asSession() { return reinterpret_cast<IpsecSession*>(this); }
    static DemoSession* fromSession(IpsecSession* s) { return reinterpret_cast<DemoSession*>(s); }

private:
    void onCallback(int type, ZRPConnection* conn, ZRPCallbackInfo* info);
    void onChannelUp();
    void postRead();
    void onRead(int n);
    void flushPending();
    bool applyDns(const TLVMessage& msg);
    bool applyIpConfig(const TLVMessage& msg);
    void fail(const std::string& what);
    void teardown();
    void finishClose();

    State m_state;
    std::string m_error;
    std::string m_host;
    sockaddr_in m_gateway;
    std::string m_localText;
    ZRPOxa* m_oxa;
    ZRPConnection* m_conn;
    QsIoHandle m_cbHandle;
    Adapter m_device;
    RouteMonitor m_rmon;
    std::vector<char> m_readBuf;  // lent to the channel library for one read at a time
    std::string m_rx;             // channel bytes the key-management framing has not taken yet
    bool m_readPosted;
    std::string m_pending;  // outgoing bytes the channel had no room for
    uint32_t m_tunAddr;
    bool m_dnsChanged;
    bool m_ipv6Rules;
    bool m_routesTouched;
    bool m_closing;
    bool m_channelOpened;
    ConfigSummary m_summary;
};

}  // namespace demo
