/*
 * Runs one ESP engine with at most one policy and one SA pair, m_sa[0] inbound and m_sa[1]
 * outbound, over a shared UDP socket. Device packets enter receiveFromTun, are sealed by the
 * outbound SA and queued or sent to m_remoteAddr. Datagrams reach the static dispatchUdp, which
 * finds the SA by SPI and hands the packet to the owning engine's receiveFromUdp; that opens it
 * and writes it to the device. After addSadEntry, a keep-alive phase of m_sescToFallback seconds
 * runs until the first valid ESP packet raises kIpsecSaInstalled. No answer, expiry or a sealing
 * failure makes failTunnel remove the SAs and raise kIpsecSaFailed. The callback may delete the
 * engine, which raiseEvent reports through m_gone.
 */
#include "xplatform/qsipsec/IpsecZrEngine.h"

#include <arpa/inet.h>
#include <limits.h>
#include <errno.h>
#include <string.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "xplatform/qsipsec/PacketLogLimit.h"
#include "xplatform/qsxp/QSAssert.h"
#include "xplatform/qsxp/QSLog.h"

// A keep-alive is one byte of this value, and a one-byte decrypted payload equal to it is treated
// as a keep-alive.
const unsigned char IpsecZrEngine::s_keepAliveMsg = 0x00;
// Times of the two early probes after the first keep-alive: gaps of 100 and then 200 ms.
const int IpsecZrEngine::kEarlyProbeMs[2] = {100, 300};

namespace {

// Each limiter throttles only its own message.
PacketLogLimit s_tooSmall, s_unknownSpi, s_decrypt, s_noCallback, s_noSocket, s_noAdapter, s_noPeer;

// Timers take an int, so large values are clamped; for example, 3000000000 becomes INT_MAX.
int seconds(uint32_t v) { return v > uint32_t(INT_MAX) ? INT_MAX : int(v); }

const unsigned char* ipBytes(const uint32_t& a) { return reinterpret_cast<const unsigned char*>(&a); }

}  // namespace

IpsecZrEngine::IpsecZrEngine(IpsecEngineCallback* cb)
    : IpsecEngine(cb),
      m_udp(nullptr),
      m_policy(nullptr),
      m_keepAliveTimer(this),
      m_keepAliveStart(this),
      m_expireTimer(this),
      m_lastReceiveTime(0),
      m_idleTimer(this),
      m_sescToFallback(0),
      m_failNote(this),
      m_saGeneration(0),
      m_failGeneration(0),
      m_gone(nullptr),
      m_keepAlivesSent(0),
      m_probeFd(-1),
      m_probeIo(this),
      m_probesDone(0) {
    memset(&m_remoteAddr, 0, sizeof(m_remoteAddr));
    m_remoteAddr.sin_family = AF_INET;
    m_sa[0] = m_sa[1] = nullptr;
    // Room for the one-byte keep-alive, reused for every send.
    m_keepAlive.reserve(128);
    // Process-wide: each new engine installs the same function.
    IpsecUdpSocket::setDispatcher(&IpsecZrEngine::dispatchUdp);
}

IpsecZrEngine::~IpsecZrEngine() {
    // Tells a raiseEvent in progress that the engine has been deleted.
    if (m_gone) *m_gone = true;
    removeAllEntries();
    if (m_probeIo.isRegistered()) m_probeIo.unregister();
    if (m_probeFd >= 0) close(m_probeFd);
}

void IpsecZrEngine::armProbe(int ms) {
    // The timerfd is made on the first nonzero arming; if that fails, m_probeFd stays -1 and
    // callers fall back to the one-second timer.
    if (ms > 0 && m_probeFd < 0) {
        m_probeFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (m_probeFd < 0) {
            QSLOG("qsipsec", kQSLogWarn, "no probe timer (errno %d): keep-alives at the one-second pace", errno);
            return;
        }
        if (!m_probeIo.registerFd(m_probeFd)) {
            close(m_probeFd);
            m_probeFd = -1;
            return;
        }
        m_probeIo.wantEvents(true, false);
    }
    // An all-zero it_value disarms the timerfd, which is how armProbe(0) stops the probes.
    if (m_probeFd < 0) return;
    itimerspec t;
    memset(&t, 0, sizeof(t));
    t.it_value.tv_sec = ms / 1000;
    // Example: 300 ms becomes 0 seconds and 300000000 nanoseconds.
    t.it_value.tv_nsec = long(ms % 1000) * 1000000L;
    timerfd_settime(m_probeFd, 0, &t, nullptr);
}

// SPIs are kept in network order and converted only for logs; 0 when there is no SA.
uint32_t IpsecZrEngine::inSpiShown() const { return m_sa[0] ? ntohl(m_sa[0]->spi()) : 0; }
uint32_t IpsecZrEngine::outSpiShown() const { return m_sa[1] ? ntohl(m_sa[1]->spi()) : 0; }

bool IpsecZrEngine::raiseEvent(IpsecEngineEvent ev, const IpsecBuffer& buf, bool& gone) {
    gone = false;
    if (!m_cb) return false;
    // The enclosing raise's flag is saved, so nested raises each point m_gone at their own local
    // flag.
    bool* outer = m_gone;
    m_gone = &gone;
    bool ok = m_cb->handleIpsecEvent(m_policy ? m_policy->sp : 0, ev, buf);
    if (gone) {
        // Nested raises learn it too; nothing of this object may be touched.
        if (outer) *outer = true;
        return ok;
    }
    // Restored so that the enclosing raise again learns of a deletion.
    m_gone = outer;
    return ok;
}

// ---------------------------------------------------------------------------
// Policy and SAs

IpsecPolicyId IpsecZrEngine::newPolicy(IpsecPolicyId sp, const IpsecSelector* sel, uint32_t nsel) {
    // One policy per engine: removeSpdEntry must come before the next one; failure returns 0.
    QS_ASSERT(m_policy == nullptr);
    m_policy = IpsecPolicyDef::create(sp, sel, nsel);
    if (!m_policy) {
        QSLOG("qsipsec", kQSLogError, "no memory for a policy of %u selectors", nsel);
        return 0;
    }
    return sp;
}

// All three add functions create the same single policy; their params are ignored here and arrive
// with addSadEntry.
IpsecPolicyId IpsecZrEngine::addSpdEntry(IpsecPolicyId sp, const IpsecSelector* sel, uint32_t nsel,
                                         const IpsecSaParams&) {
    return newPolicy(sp, sel, nsel);
}

IpsecPolicyId IpsecZrEngine::addKeepAliveOutSpdEntry(IpsecPolicyId sp, const IpsecSelector* sel, uint32_t nsel,
                                                     const IpsecSaParams&) {
    return newPolicy(sp, sel, nsel);
}

IpsecPolicyId IpsecZrEngine::addOtherSpdEntries(IpsecPolicyId sp, const IpsecSelector* sel, uint32_t nsel,
                                                const IpsecSaParams&) {
    return newPolicy(sp, sel, nsel);
}

bool IpsecZrEngine::removeSpdEntry(IpsecPolicyId sp) {
    QS_ASSERT(m_policy && m_policy->sp == sp);
    // The SAs and the socket reference go before the policy is freed.
    removeSadEntry(sp);
    IpsecPolicyDef::destroy(m_policy);
    m_policy = nullptr;
    return true;
}

bool IpsecZrEngine::checkSpdEntry(IpsecPolicyId sp) {
    if (m_policy && m_policy->sp == sp) return true;
    QSLOG("qsipsec", kQSLogError, "checkSpdEntry failed: m_policy=%p,m_sp=%x", (void*)m_policy,
          m_policy ? m_policy->sp : 0u);
    return false;
}

bool IpsecZrEngine::addSadEntry(IpsecPolicyId sp, const IpsecSaParams& params, uint32_t inSpi,
                                const unsigned char* inKeymat, uint32_t outSpi, const unsigned char* outKeymat,
                                size_t keyLen) {
    QS_ASSERT(m_policy && m_policy->sp == sp);
    // Stored before any check, so the params stay even if the checks below fail.
    m_policy->params = params;

    sockaddr_in local;
    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    // The outer address and port are used as given, in network order.
    local.sin_addr.s_addr = params.outerLocalIp;
    local.sin_port = params.outerLocalPort;
    // The new reference comes first, so a rekey keeps the socket and its port.
    IpsecUdpSocket* udp = IpsecUdpSocket::create(local);

    // A peer learned from its traffic stays known across a rekey.
    sockaddr_in learned = m_remoteAddr;
    memset(&m_remoteAddr, 0, sizeof(m_remoteAddr));
    m_remoteAddr.sin_family = AF_INET;
    m_remoteAddr.sin_addr.s_addr = params.outerRemoteIp;
    m_remoteAddr.sin_port = params.outerRemotePort;
    // When key exchange gives no remote IP (0) and an earlier SA learned a peer, that learned
    // address and port are kept; a given IP always replaces it.
    bool keepLearned = params.outerRemoteIp == 0 && learned.sin_addr.s_addr != 0;
    if (keepLearned) m_remoteAddr = learned;

    // The old SAs go only after the new socket reference exists, so a socket shared for the same
    // local address is not closed and reopened.
    removeSadEntry(sp);
    m_udp = udp;
    if (!m_udp) {
        QSLOG("qsipsec", kQSLogError, "addSaEntry: failed to create a UDP socket");
        // Nothing will hold the inbound SPI, so its reservation is released here.
        releaseSpi(inSpi);
        return false;
    }
    if (!IpsecZrSA::ValidateIpsecSaParams(params)) {
        QSLOG("qsipsec", kQSLogError, "addSaEntry: Validation of the SA Params failed.");
        releaseSpi(inSpi);
        return false;
    }
    if (!inKeymat || !outKeymat || keyLen < IpsecZrSA::keyMaterialSize(params)) {
        QSLOG("qsipsec", kQSLogError, "addSaEntry: %zu bytes of key material, %zu needed", keyLen,
              IpsecZrSA::keyMaterialSize(params));
        releaseSpi(inSpi);
        return false;
    }
    m_sa[0] = new IpsecZrSA(kIpsecInbound, params, inSpi, inKeymat, keyLen, this);
    m_sa[1] = new IpsecZrSA(kIpsecOutbound, params, outSpi, outKeymat, keyLen, this);
    if (!m_sa[0]->valid() || !m_sa[1]->valid()) {
        // The inbound SA holds the SPI's reservation; deleting it frees it.
        delete m_sa[0];
        delete m_sa[1];
        m_sa[0] = m_sa[1] = nullptr;
        QSLOG("qsipsec", kQSLogError, "addSaEntry: the SAs could not be set up");
        return false;
    }
    // The new inbound SA knows the learned peer from the start, so isFromPeer accepts only that
    // peer.
    if (keepLearned) m_sa[0]->setPeer(m_remoteAddr);
    // Marks this SA pair, so that a failure notice from an earlier pair is ignored.
    ++m_saGeneration;

    const sockaddr_in& bound = m_udp->addr();
    const unsigned char* l = ipBytes(bound.sin_addr.s_addr);
    const unsigned char* r = ipBytes(m_remoteAddr.sin_addr.s_addr);
    QSLOG("ipsec", kQSLogInfo, "new ESP tunnel in:0x%08X, out:0x%08X %u.%u.%u.%u:%d -> %u.%u.%u.%u:%d", inSpiShown(),
          outSpiShown(), l[0], l[1], l[2], l[3], ntohs(bound.sin_port), r[0], r[1], r[2], r[3],
          ntohs(m_remoteAddr.sin_port));

    // Length of the keep-alive phase in seconds; 0 means no phase.
    m_sescToFallback = seconds(params.keepAliveTimeout);
    m_keepAlivesSent = 0;
    m_probesDone = 0;
    // Deferred, so that the caller's reply goes out before the first keep-alive.
    m_keepAliveStart.notify();
    // The hard limit fails the tunnel through m_expireTimer; a limit of 0 starts no timer.
    if (params.hardLimitSeconds) m_expireTimer.setTimer(seconds(params.hardLimitSeconds));
    if (params.idleTimeout) m_idleTimer.setTimer(seconds(params.idleTimeout));
    return true;
}

bool IpsecZrEngine::removeSadEntry(IpsecPolicyId sp) {
    QS_ASSERT(m_policy && m_policy->sp == sp);
    // Only this engine's reference is dropped; the socket lives on while others hold it.
    if (m_udp) {
        m_udp->close();
        m_udp = nullptr;
    }
    delete m_sa[0];
    delete m_sa[1];
    m_sa[0] = m_sa[1] = nullptr;
    // Without an outbound SA this raises nothing.
    cancelKeepAlive();
    // Timers of SAs that are gone must not fire for the next ones.
    armProbe(0);
    m_keepAliveStart.cancel();
    m_expireTimer.cancel();
    m_idleTimer.cancel();
    m_failNote.cancel();
    return true;
}

bool IpsecZrEngine::removeAllEntries() {
    if (m_policy) removeSpdEntry(m_policy->sp);
    return true;
}

// The soft octet limit, or 0 without a policy.
uint32_t IpsecZrEngine::checkRekeyBytes() { return m_policy ? m_policy->params.softLimitOctets : 0; }

// ---------------------------------------------------------------------------
// Output

bool IpsecZrEngine::receiveFromTun(IpsecPacket& pkt, bool isInjectedPkt) {
    // With no outbound SA, the packet goes to the callback as kIpsecSaRequired instead of being
    // sent.
    IpsecZrSA* out = m_sa[1];
    if (!out) {
        if (!m_cb) {
            QSLOG_LIMITED(s_noCallback, "ipsec", kQSLogError, "callback is not set ");
            return false;
        }
        bool gone;
        return raiseEvent(kIpsecSaRequired, pkt, gone);
    }
    uint8_t tos = 0;
    // The TOS is the second byte of the inner IPv4 header; injected packets such as keep-alives
    // never carry one.
    if (!isInjectedPkt && m_policy && m_policy->params.tosEnabled && pkt.size() > 1) tos = pkt.data()[1];
    if (!m_udp) {
        QSLOG_LIMITED(s_noSocket, "qsipsec", kQSLogError, "UDP socket is not opened");
        return false;
    }
    // A datagram to 0.0.0.0 or port 0 would reach this machine, not the gateway.
    if (m_remoteAddr.sin_addr.s_addr == 0 || m_remoteAddr.sin_port == 0) {
        QSLOG_LIMITED(s_noPeer, "qsipsec", kQSLogError, "no ESP peer address, packet not sent");
        return false;
    }
    if (!out->encapsulate(pkt)) {
        // The SA cannot seal packets any more (no random IV, or its sequence
        // numbers are used up: they never wrap). Give it up once.
        if (m_failGeneration != m_saGeneration || !m_failNote.isQueued()) {
            QSLOG("ipsec", kQSLogWarn, "ESP tunnel in:0x%08X, out:0x%08X cannot send any more", inSpiShown(),
                  outSpiShown());
            m_failGeneration = m_saGeneration;
            m_failNote.notify();
        }
        return false;
    }
    // Device packets leave in batches at the end of the pass; keep-alives
    // and packets with a TOS at once.
    if (tos == 0 && !isInjectedPkt) return m_udp->queueTo(pkt.data(), pkt.size(), m_remoteAddr);
    // Keep-alives and TOS packets go at once through sendto, after anything queued.
    return m_udp->sendto(pkt, m_remoteAddr, tos);
}

bool IpsecZrEngine::sendToTun(IpsecPacket& pkt) {
    if (!m_tun) {
        QSLOG_LIMITED(s_noAdapter, "ipsec", kQSLogError, "adapter is not created ");
        return false;
    }
    return m_tun->sendToTun(pkt);
}

void IpsecZrEngine::sendKeepAlive() {
    // Without an outbound SA nothing is sent and the counter is not raised.
    if (!m_sa[1]) return;
    m_keepAlive.resize(1);
    m_keepAlive.mutableData()[0] = s_keepAliveMsg;
    ++m_keepAlivesSent;
    // Injected, so it goes at once without a TOS; a send failure is ignored.
    receiveFromTun(m_keepAlive, true);
}

// ---------------------------------------------------------------------------
// Input

void IpsecZrEngine::dispatchUdp(IpsecPacket& pkt, const sockaddr_in& from, IpsecUdpSocket*) {
    // Anything shorter than an ESP header (an SPI and a sequence number, 8 bytes) is dropped.
    if (pkt.size() <= 7) {
        QSLOG_LIMITED(s_tooSmall, "ipsec", kQSLogError, "UDP packet too small %d", int(pkt.size()));
        return;
    }
    // The lookup is by the SPI as on the wire, in network order.
    uint32_t spi = IpsecSA::wireSpi(pkt.data());
    IpsecSA* sa = IpsecSA::lookupSA(spi);
    if (!sa) {
        QSLOG_LIMITED(s_unknownSpi, "ipsec", kQSLogError, "unknown spi 0x%08X ", ntohl(spi));
        return;
    }
    // Only this engine registers inbound SAs.
    static_cast<IpsecZrEngine*>(sa->tunnel())->receiveFromUdp(pkt, static_cast<IpsecZrSA*>(sa), from);
}

void IpsecZrEngine::receiveFromUdp(IpsecPacket& pkt, IpsecZrSA* sa, const sockaddr_in& from) {
    // Once the gateway's address is known, nobody else speaks for it.
    if (!sa->isFromPeer(from)) {
        if (QSLogWouldWrite(kQSLogDebug)) {
            const unsigned char* a = ipBytes(from.sin_addr.s_addr);
            QSLOG("ipsec", kQSLogDebug, "ESP from %u.%u.%u.%u:%d dropped: not the gateway", a[0], a[1], a[2], a[3],
                  ntohs(from.sin_port));
        }
        return;
    }
    // Decryption and checking come before the peer is learned, so a packet that fails them cannot
    // set the peer.
    if (!sa->decapsulate(pkt)) {
        QSLOG_LIMITED(s_decrypt, "ipsec", kQSLogError, "Error decrypting packet");
        return;
    }
    if (!sa->peerKnown()) sa->setPeer(from);
    // Without a fixed remote IP, the source of the latest valid packet becomes the send
    // destination.
    if (m_policy && m_policy->params.outerRemoteIp == 0) m_remoteAddr = from;

    // The first valid packet ends the keep-alive phase; false means the callback deleted the
    // engine, so nothing more is done.
    if (!cancelKeepAlive()) return;
    m_lastReceiveTime = QsIoDispatcher::currentTime();

    if (pkt.size() == 1 && pkt.data()[0] == s_keepAliveMsg) {
        // With a keep-alive timeout, the gateway's keep-alive is its answer and is dropped;
        // without one, it is echoed back.
        if (m_policy && m_policy->params.keepAliveTimeout != 0) {
            if (QSLogWouldWrite(kQSLogPara)) QSLOG("ipsec", kQSLogPara, "received keep alive packet - ignoring");
            return;
        }
        if (QSLogWouldWrite(kQSLogPara)) QSLOG("ipsec", kQSLogPara, "received keep alive packet - sending back");
        sendKeepAlive();
        return;
    }
    sendToTun(pkt);
}

// ---------------------------------------------------------------------------
// Keep-alives and timers

bool IpsecZrEngine::cancelKeepAlive() {
    // 0 means no keep-alive phase is running, so there is nothing to end.
    if (m_sescToFallback == 0) return true;
    m_keepAliveTimer.cancel();
    armProbe(0);
    m_sescToFallback = 0;
    if (!m_sa[1]) return true;
    if (m_cb) {
        bool gone;
        raiseEvent(kIpsecSaInstalled, IpsecBuffer(), gone);
        if (gone) return false;
    }
    // Idle checking begins once ESP is in use.
    if (m_sa[1] && m_policy && m_policy->params.idleTimeout) m_idleTimer.setTimer(seconds(m_policy->params.idleTimeout));
    return true;
}

bool IpsecZrEngine::handleNotification(QsIoNotification* note) {
    if (note == &m_failNote) {
        // Acts only if the failing SA pair is still the current one; a notice from replaced SAs is
        // ignored.
        if (m_sa[1] && m_failGeneration == m_saGeneration) failTunnel("ESP tunnel failed in:0x%08X, out:0x%08X");
        return true;
    }
    // Otherwise only m_keepAliveStart counts, and only while an SA and a policy remain.
    if (note != &m_keepAliveStart || !m_sa[1] || !m_policy) return true;
    if (m_policy->params.keepAliveTimeout == 0) {
        if (!m_cb) {
            QSLOG("ipsec", kQSLogWarn, "No callback available, can't switch to ESP");
            return true;
        }
        QSLOG("ipsec", kQSLogInfo, "No keep-alive timeout from server, switching to ESP immediately");
        bool gone;
        // With a timeout of 0 the switch to ESP does not wait for a packet from the gateway.
        if (!raiseEvent(kIpsecSaInstalled, IpsecBuffer(), gone))
            QSLOG("qsipsec", kQSLogError, "handleIpsecEvent failed");
        return true;
    }
    // An ESP packet may already have ended the phase. The one-second pace
    // starts after the early probes.
    if (m_sescToFallback > 0) {
        sendKeepAlive();
        m_probesDone = 0;
        armProbe(kEarlyProbeMs[0]);
        // With no timerfd, the one-second ticks start at once.
        if (m_probeFd < 0) m_keepAliveTimer.setTimer(1);
    }
    return true;
}

bool IpsecZrEngine::handleIo(QsIoHandle*) {
    uint64_t expirations = 0;
    // Reading resets the timerfd; a failed or short read is ignored.
    if (m_probeFd < 0 || read(m_probeFd, &expirations, sizeof(expirations)) != ssize_t(sizeof(expirations)))
        return true;
    if (m_sescToFallback <= 0 || !m_sa[1]) return true;
    sendKeepAlive();
    ++m_probesDone;
    // Trace: the first expiry at 100 ms sets m_probesDone to 1 and arms 300-100=200 ms; the
    // second, at 300 ms, sets it to 2 and starts the one-second ticks. Probes do not lower
    // m_sescToFallback.
    if (m_probesDone < 2)
        armProbe(kEarlyProbeMs[m_probesDone] - kEarlyProbeMs[m_probesDone - 1]);
    else
        m_keepAliveTimer.setTimer(1);
    return true;
}

bool IpsecZrEngine::handleTimer(QsIoTimer* timer) {
    if (timer == &m_idleTimer)
        handleIdle();
    else if (timer == &m_keepAliveTimer)
        handleKeepAliveTick();
    else if (timer == &m_expireTimer)
        failTunnel("ESP tunnel expired in:0x%08X, out:0x%08X");
    // The engine may be gone here.
    return true;
}

void IpsecZrEngine::handleIdle() {
    if (!m_sa[1] || !m_policy) return;
    const IpsecSaParams& p = m_policy->params;
    if (!p.idleTimeout) return;
    time_t now = QsIoDispatcher::currentTime();
    time_t idle = time_t(seconds(p.idleTimeout));
    // Example: with idleTimeout 60 and the last packet 45 s ago, the timer is set again for 15 s.
    // A clock that went back counts as idle.
    if (now >= m_lastReceiveTime && now - m_lastReceiveTime < idle) {
        m_idleTimer.setTimer(int(idle - (now - m_lastReceiveTime)));
        return;
    }
    // A keep-alive phase is already running.
    if (m_sescToFallback > 0) return;
    // Re-enters the keep-alive phase; a valid packet ends it through cancelKeepAlive.
    m_sescToFallback = seconds(p.keepAliveTimeout);
    sendKeepAlive();
    // With no keep-alive timeout, one keep-alive goes out, the idle timer starts again and the
    // tunnel never fails from here.
    if (p.keepAliveTimeout == 0) {
        QSLOG("ipsec", kQSLogInfo, "Resetting idle timeout to %d", seconds(p.idleTimeout));
        m_idleTimer.setTimer(seconds(p.idleTimeout));
    } else {
        QSLOG("ipsec", kQSLogInfo, "Restarting keep-alives");
        m_keepAliveTimer.setTimer(1);
    }
}

void IpsecZrEngine::handleKeepAliveTick() {
    if (m_sescToFallback <= 0) return;
    // Example with timeout 5: keep-alives go at 0, 0.1 and 0.3 s, then ticks at 1.3 to 4.3 s bring
    // the count to 4, 3, 2, 1, each sending one; at 5.3 s it reaches 0 and the tunnel fails.
    --m_sescToFallback;
    if (m_sescToFallback > 0) {
        sendKeepAlive();
        m_keepAliveTimer.setTimer(1);
        return;
    }
    failTunnel("keep alive failed for ESP tunnel in:0x%08X, out:0x%08X");
}

void IpsecZrEngine::failTunnel(const char* what) {
    QSLOG("ipsec", kQSLogWarn, what, inSpiShown(), outSpiShown());
    // The SAs are removed before the event, so the callback finds none; it may delete the engine.
    if (m_policy) removeSadEntry(m_policy->sp);
    bool gone;
    raiseEvent(kIpsecSaFailed, IpsecBuffer(), gone);
    // The callback usually deletes the engine: nothing more here.
}
