// The ESP engine: one policy with an inbound and an outbound SA, ESP over the
// shared UDP socket, and the keep-alives that prove the UDP path before the
// tunnel switches to ESP and detect a dead path afterwards.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <time.h>

#include "xplatform/qsipsec/IpsecEngine.h"
#include "xplatform/qsipsec/IpsecPolicyDef.h"
#include "xplatform/qsipsec/IpsecUdpSocket.h"
#include "xplatform/qsipsec/IpsecZrSA.h"
#include "xplatform/qsxp/QsIoDispatcher.h"

class IpsecZrEngine : public IpsecEngine, public QsIoHandler {
public:
    explicit IpsecZrEngine(IpsecEngineCallback* cb);
    ~IpsecZrEngine() override;

    IpsecPolicyId addSpdEntry(IpsecPolicyId sp, const IpsecSelector* sel, uint32_t nsel,
                              const IpsecSaParams& params) override;
    IpsecPolicyId addKeepAliveOutSpdEntry(IpsecPolicyId sp, const IpsecSelector* sel, uint32_t nsel,
                                          const IpsecSaParams& params) override;
    IpsecPolicyId addOtherSpdEntries(IpsecPolicyId sp, const IpsecSelector* sel, uint32_t nsel,
                                     const IpsecSaParams& params) override;
    bool removeSpdEntry(IpsecPolicyId sp) override;
    bool checkSpdEntry(IpsecPolicyId sp) override;
    using IpsecImpl::addSadEntry;
    bool addSadEntry(IpsecPolicyId sp, const IpsecSaParams& params, uint32_t inSpi, const unsigned char* inKeymat,
                     uint32_t outSpi, const unsigned char* outKeymat, size_t keyLen) override;
    bool removeSadEntry(IpsecPolicyId sp) override;
    bool removeAllEntries() override;
    uint32_t getSpi(const IpsecSaParams& params, const IpsecSelector& sel, uint32_t id) override { return 0; }

    // Output path: a device packet (or a keep-alive) encapsulated and sent.
    // The packet is encapsulated in place: give it room for the ESP overhead
    // (IpsecZrSA::kMaxOverhead) to avoid a reallocation.
    bool receiveFromTun(IpsecPacket& pkt, bool isInjectedPkt) override;
    bool sendToTun(IpsecPacket& pkt) override;
    uint32_t checkRekeyBytes() override;

    // Where the UDP sockets deliver datagrams (process-wide).
    static void dispatchUdp(IpsecPacket& pkt, const sockaddr_in& from, IpsecUdpSocket* sock);
    // Input path for a datagram whose SPI belongs to sa.
    void receiveFromUdp(IpsecPacket& pkt, IpsecZrSA* sa, const sockaddr_in& from);

    bool handleTimer(QsIoTimer* timer) override;
    bool handleNotification(QsIoNotification* note) override;
    bool handleIo(QsIoHandle* handle) override;
    const char* getName() override { return "IpsecZrEngine"; }

    const IpsecPolicyDef* policy() const { return m_policy; }
    IpsecZrSA* inboundSa() const { return m_sa[0]; }
    IpsecZrSA* outboundSa() const { return m_sa[1]; }
    IpsecUdpSocket* udpSocket() const { return m_udp; }
    const sockaddr_in& remoteAddr() const { return m_remoteAddr; }
    // Keep-alive ticks left in the current probing phase; 0 when none runs.
    int keepAlivesLeft() const { return m_sescToFallback; }
    time_t lastReceiveTime() const { return m_lastReceiveTime; }
    bool idleTimerArmed() const { return m_idleTimer.isArmed(); }
    bool expireTimerArmed() const { return m_expireTimer.isArmed(); }

    // Keep-alives sent since the SAs were installed.
    unsigned keepAlivesSent() const { return m_keepAlivesSent; }

    // The one-byte keep-alive payload.
    static const unsigned char s_keepAliveMsg;
    // Early probes of a new SA pair, in ms after its first keep-alive: the
    // first one often reaches the gateway before the key exchange that
    // installs its SA, and must not cost a whole second.
    static const int kEarlyProbeMs[2];

private:
    IpsecPolicyId newPolicy(IpsecPolicyId sp, const IpsecSelector* sel, uint32_t nsel);
    // Sends one keep-alive through the outbound SA (nothing without one).
    void sendKeepAlive();
    // Ends a probing phase; raises kIpsecSaInstalled when an outbound SA
    // exists. False when the engine was deleted by the callback.
    bool cancelKeepAlive();
    void handleIdle();
    void handleKeepAliveTick();
    // Arms the sub-second probe timer (0: disarms it).
    void armProbe(int ms);
    // Removes the SAs and raises kIpsecSaFailed; the engine may be gone after it.
    void failTunnel(const char* what);
    // Raises an event; gone is set when the callback deleted the engine.
    bool raiseEvent(IpsecEngineEvent ev, const IpsecBuffer& buf, bool& gone);
    uint32_t inSpiShown() const;
    uint32_t outSpiShown() const;

    IpsecUdpSocket* m_udp;
    sockaddr_in m_remoteAddr;
    IpsecZrSA* m_sa[2];  // [0] inbound, [1] outbound
    IpsecPolicyDef* m_policy;
    QsIoTimer m_keepAliveTimer;
    QsIoNotification m_keepAliveStart;
    QsIoTimer m_expireTimer;
    time_t m_lastReceiveTime;
    QsIoTimer m_idleTimer;
    int m_sescToFallback;

    // An outbound SA that can no longer seal packets (sequence numbers used
    // up, no random IV) is given up from this notification.
    QsIoNotification m_failNote;
    unsigned m_saGeneration;
    unsigned m_failGeneration;
    IpsecPacket m_keepAlive;  // reused for every keep-alive
    bool* m_gone;             // set while an event is raised
    unsigned m_keepAlivesSent;
    int m_probeFd;            // timerfd of the early probes
    QsIoHandle m_probeIo;
    int m_probesDone;
};
