// The tunnel's tun device: reads the packets the host routes into the tunnel,
// writes the gateway's packets back, and gives the interface its address and
// MTU from the gateway's configuration.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

#include "xplatform/qsipsec/IpsecTunAdapter.h"
#include "xplatform/qsxp/QSStr.h"
#include "xplatform/qsxp/QsIoDispatcher.h"
#include "xplatform/qsxp/TLVMessage.h"

class IpsecSession;

// What the adapter needs of its session; the session defines both.
// The path MTU of the tunnel channel, 0 when unknown.
uint32_t IpsecSessionGetMtuToOxa(IpsecSession* session);
// Sends one key-management message through the session.
bool IpsecSessionSendKmpMsg(IpsecSession* session, int type, TLVBuffer& body);

// Key-management message that carries the client's MTU.
const int kAdapterKmpInfoMsg = 303;

struct AdapterIpConfig {
    uint32_t clien_addr;
    uint32_t netmask;
    uint32_t gateway_addr;
    uint32_t dns_srvs[10];
    uint32_t num_dns_srvs;
    uint32_t wins_srvs[10];
    uint32_t num_wins_srvs;
    const char* domain;
    uint32_t oxa_tun_mtu;
};

bool ParseAdapterIpConfig(const TLVMessage& msg, AdapterIpConfig& cfg);

// The MTU limits the adapter allows on the interface.
const uint32_t kAdapterMinMtu = 576;
const uint32_t kAdapterMaxMtu = 65535;
const uint32_t kAdapterDefaultMtu = 1400;

class AdapterBase : public IpsecTunAdapter, public QsIoHandler {
public:
    explicit AdapterBase(IpsecSession* session);
    ~AdapterBase() override;
    AdapterBase(const AdapterBase&) = delete;
    AdapterBase& operator=(const AdapterBase&) = delete;

    bool sendToTun(IpsecPacket& pkt) override;
    bool updateStats(uint32_t badPkts, uint32_t sentPkts, uint32_t recvPkts, uint32_t sentBytes,
                     uint32_t recvBytes) override;
    virtual bool open();
    virtual void close();
    virtual bool configure(const IpsecTlvMessage& msg);
    virtual bool establish();
    const char* getName() override;
    bool handleIo(QsIoHandle* h) override;

    void suspend();
    void resume();
    bool setRemoteAddr(const sockaddr* addr, int len);

    uint32_t getMyTunMtu();
    uint32_t getTunMtuToSet(uint32_t gatewayMtu);
    bool sendMtuToOxa(uint32_t mtu);

    uint32_t hookSendToGw(char* buf, unsigned size);
    uint32_t hookSendToTun(char* buf, int size);

    uint32_t badPkts() const { return m_badPkts; }
    uint32_t sentPkts() const { return m_sentPkts; }
    uint32_t recvPkts() const { return m_recvPkts; }
    uint32_t sentBytes() const { return m_sentBytes; }
    uint32_t recvBytes() const { return m_recvBytes; }

    const QSStr& ifName() const { return m_if; }
    int fd() const { return m_dev; }
    in_addr_t addr() const { return m_addr; }
    bool isRegistered() const { return m_ioHandle.isRegistered(); }

    // Room for the largest packet that the largest allowed MTU lets through.
    enum { kRecvBufSize = kAdapterMaxMtu };

private:
    bool onReceive(int size);
    bool isValidIpPacket(const unsigned char* pkt, int size);
    bool writeOnePkt(const unsigned char* data, int len);
    bool runConfigCommands(const AdapterIpConfig& cfg, uint32_t mtu);

    IpsecSession* m_session;
    QsIoHandle m_ioHandle;
    int m_dev;
    QSStr m_if;
    in_addr_t m_addr;
    char m_recvBuf[kRecvBufSize];
    sockaddr_storage m_remoteAddr;
    uint32_t m_badPkts;
    uint32_t m_sentPkts;
    uint32_t m_recvPkts;
    uint32_t m_sentBytes;
    uint32_t m_recvBytes;
};
