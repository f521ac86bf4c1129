/*
 * Drives a Linux tun device for one tunnel session. open creates the device in non-blocking mode
 * without a packet-info prefix. configure parses the gateway's TLV configuration, assigns address
 * and MTU through system commands, registers the device with the I/O dispatcher and reports the
 * client MTU back through the session. Once registered, handleIo reads host packets, and onReceive
 * validates and filters them before passing them on through receiveFromTun. sendToTun splits
 * gateway data into IPv4 packets and writes each to the device. Packets read from the device count
 * as sent, and packets written to it count as received; suspend and resume drop and restore the
 * dispatcher registration without closing the device.
 */
#include "xplatform/qszrsvc/AdapterBase.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netdb.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "xplatform/qsxp/QSAssert.h"
#include "xplatform/qsxp/QSByteReader.h"
#include "xplatform/qsxp/QSLog.h"
#include "xplatform/qszrsvc/QSSysClientCmd.h"
#include "xplatform/qszrsvc/ZrSysPaths.h"

#define ADAPTER_EVENT "adapter"

namespace {

const char kTunDevice[] = "/dev/net/tun";
// Bounds how many packets one readiness event consumes; the rest wait for the next event.
const int kMaxReadsPerEvent = 10;
// Smallest IPv4 header, with no options; shorter data cannot hold the total-length and address
// fields read here.
const size_t kMinIpHeader = 20;

// Configuration groups and attributes read by the adapter.
enum {
    kGroupIp = 1,
    kGroupDns = 2,
    kGroupWins = 4,
    kGroupOptions = 6,
    // Attribute numbers only mean something within their group: 1 is the address in the IP group
    // and a server in DNS/WINS, and 2 is the mask, the domain or the MTU depending on the group.
    kAttrAddr = 1,
    kAttrMask = 2,
    kAttrGateway = 3,
    kAttrServer = 1,
    kAttrDomain = 2,
    kAttrMtu = 2,
};

// The IPv4 total length (big-endian at offset 2) of a header of at least kMinIpHeader bytes.
uint16_t ipTotalLength(const unsigned char* hdr) {
    // The reader is bounded to the 20 header bytes the caller guarantees. For example, bytes 0x05
    // 0xDC at offsets 2 and 3 give 1500.
    QSByteReader r(hdr, kMinIpHeader);
    uint16_t total = 0;
    r.skip(2);
    r.be16(total);
    return total;
}

void dotted(uint32_t netAddr, char* out, size_t size) {
    in_addr a;
    a.s_addr = netAddr;
    // On failure the output becomes an empty text, so callers can log it unchecked; size must be
    // at least 1.
    if (!inet_ntop(AF_INET, &a, out, socklen_t(size))) out[0] = 0;
}

// Four bytes in network order, taken as they stand; false for any other length.
bool addrAttr(const TLVAttr* attr, uint32_t& out) {
    if (!attr || TLVMessage::getLength(attr) != 4) return false;
    // Copied raw, so out stays in network byte order like the s_addr values it is later compared
    // with.
    memcpy(&out, TLVMessage::getData(attr), 4);
    return true;
}

// Server lists of the DNS and WINS groups: at most 10, 0 and 0xFFFFFFFF skipped.
uint32_t collectServers(const TLVMessage& msg, const TLVGroup* grp, uint32_t* out,
                        const char* what) {
    uint32_t n = 0;
    // The cap of 10 matches the arrays in AdapterIpConfig; once ten servers are stored, later
    // attributes are not examined.
    for (const TLVAttr* a = msg.firstValue(grp, kAttrServer); a && n < 10;
         a = msg.nextValue(grp, a, kAttrServer)) {
        uint32_t v;
        // Malformed, zero and broadcast entries are skipped without counting toward the cap.
        if (!addrAttr(a, v) || v == 0 || v == 0xFFFFFFFFu) continue;
        // v holds network order in memory, so b[0] is the first dotted octet.
        const unsigned char* b = reinterpret_cast<const unsigned char*>(&v);
        QSLOG(ADAPTER_EVENT, kQSLogInfo, "OXA get %s server %u.%u.%u.%u", what, b[0], b[1], b[2],
              b[3]);
        out[n++] = v;
    }
    return n;
}

// The command's status; anything but 0 (a command not started included) is a failure.
int runCommand(QSSysClientCmd& cmd) {
    // The status is returned as reported; callers treat only 0 as success.
    int rc = cmd.executeAndWait(QSSysClientCmd::kEmulateSystemBehavior);
    if (rc != 0) {
        QSLOG(ADAPTER_EVENT, kQSLogError, "Failed to execute command %s. QSSysCmd::executeAndWait returned %d.",
              cmd.getPrintableCmdStr(), rc);
    }
    return rc;
}

}  // namespace

// Only the IP group and its address are required; a missing mask, gateway, DNS or WINS group keeps
// the defaults set first. Returns false when the IP group or address is absent, or when a present
// address, mask or gateway is not 4 bytes.
bool ParseAdapterIpConfig(const TLVMessage& msg, AdapterIpConfig& cfg) {
    // Zeroing first keeps counts and arrays defined whichever groups are missing. The all-ones
    // mask default marks a host address, which makes runConfigCommands skip the route deletion.
    memset(&cfg, 0, sizeof(cfg));
    cfg.netmask = 0xFFFFFFFFu;
    cfg.gateway_addr = 0;
    cfg.domain = nullptr;
    cfg.oxa_tun_mtu = kAdapterDefaultMtu;

    const TLVAttr* mtuAttr = msg.firstValue(kGroupOptions, kAttrMtu);
    if (mtuAttr && TLVMessage::getLength(mtuAttr) == 4) {
        uint32_t mtu = TLVMessage::getInt32(mtuAttr);
        // Clamps into [576, 65535]: 500 becomes 576 and 70000 becomes 65535. An MTU attribute of
        // any length other than 4 is ignored and 1400 kept.
        uint32_t forced = mtu < kAdapterMinMtu ? kAdapterMinMtu : mtu > kAdapterMaxMtu ? kAdapterMaxMtu : mtu;
        if (forced != mtu) {
            QSLOG(ADAPTER_EVENT, kQSLogWarn, "received oxaTunMtu %u, forcing it to %u", mtu, forced);
        }
        cfg.oxa_tun_mtu = forced;
    } else {
        QSLOG(ADAPTER_EVENT, kQSLogPara, "OXA MTU is not received");
    }

    const TLVGroup* ip = msg.getGroup(kGroupIp);
    if (!ip) {
        QSLOG(ADAPTER_EVENT, kQSLogError, "getGroup failed");
        return false;
    }
    if (!addrAttr(msg.firstValue(ip, kAttrAddr), cfg.clien_addr)) {
        QSLOG(ADAPTER_EVENT, kQSLogError, "getAttr failed");
        return false;
    }
    const TLVAttr* mask = msg.firstValue(ip, kAttrMask);
    if (mask && !addrAttr(mask, cfg.netmask)) {
        QSLOG(ADAPTER_EVENT, kQSLogError, "getAttr failed for mask");
        return false;
    }
    const TLVAttr* gw = msg.firstValue(ip, kAttrGateway);
    if (gw && !addrAttr(gw, cfg.gateway_addr)) {
        QSLOG(ADAPTER_EVENT, kQSLogError, "getAttr failed for gateway");
        return false;
    }

    const TLVGroup* dns = msg.getGroup(kGroupDns);
    if (dns) {
        const TLVAttr* dom = msg.firstValue(dns, kAttrDomain);
        // domain points into msg's own bytes, or is null when the value holds no NUL. It stays
        // valid only while msg lives unchanged.
        if (dom) cfg.domain = TLVMessage::getString(dom);
        cfg.num_dns_srvs = collectServers(msg, dns, cfg.dns_srvs, "DNS");
    } else {
        // The DNS step leaves the host alone without this group; the interface
        // is configured all the same.
        QSLOG(ADAPTER_EVENT, kQSLogInfo, "getGroup DNS: no DNS server defined.");
    }

    const TLVGroup* wins = msg.getGroup(kGroupWins);
    if (!wins) {
        QSLOG(ADAPTER_EVENT, kQSLogInfo, "getGroup WINS: no WINS server defined.");
        cfg.num_wins_srvs = 0;
        return true;
    }
    cfg.num_wins_srvs = collectServers(msg, wins, cfg.wins_srvs, "WINS");
    return true;
}

AdapterBase::AdapterBase(IpsecSession* session)
    : m_session(session),
      m_ioHandle(nullptr),
      m_dev(-1),
      m_addr(0),
      m_badPkts(0),
      m_sentPkts(0),
      m_recvPkts(0),
      m_sentBytes(0),
      m_recvBytes(0) {
    // A zeroed family (AF_UNSPEC) keeps onReceive's loop-back check off until setRemoteAddr stores
    // an IPv4 address.
    memset(&m_remoteAddr, 0, sizeof(m_remoteAddr));
}

AdapterBase::~AdapterBase() {
    // Unregistering before closing keeps the dispatcher from watching a descriptor number that may
    // be reused.
    if (m_ioHandle.isRegistered()) m_ioHandle.unregister();
    // A device left open would outlive the tunnel as a dangling interface.
    if (m_dev >= 0) ::close(m_dev);
}

const char* AdapterBase::getName() { return "AdapterBase"; }

// Always succeeds; the device itself is created by open.
bool AdapterBase::establish() { return true; }

bool AdapterBase::open() {
    // O_CLOEXEC keeps child processes started later, such as the configuration commands, from
    // inheriting the device.
    int fd = ::open(kTunDevice, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        QSLOG(ADAPTER_EVENT, kQSLogError, "Can not open tun device %s %d", kTunDevice, errno);
        return false;
    }
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    // IFF_NO_PI makes each read and write a bare IP packet, which is what the header parsing here
    // expects. The zeroed ifr_name lets the kernel pick the interface name.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        QSLOG(ADAPTER_EVENT, kQSLogError, "Can not TUNSETIFF %d", errno);
        ::close(fd);
        return false;
    }
    char name[IFNAMSIZ + 1];
    // ifr_name carries no NUL when the name fills all IFNAMSIZ bytes, hence the extra terminating
    // byte.
    memcpy(name, ifr.ifr_name, IFNAMSIZ);
    name[IFNAMSIZ] = 0;
    m_if = name;
    int fl = fcntl(fd, F_GETFL);
    // Non-blocking lets handleIo read until EAGAIN. If F_GETFL fails, only O_NONBLOCK is set.
    fcntl(fd, F_SETFL, (fl < 0 ? 0 : fl) | O_NONBLOCK);
    m_dev = fd;
    QSLOG(ADAPTER_EVENT, kQSLogInfo, "opened tun adapter %08X", unsigned(m_dev));
    return true;
}

void AdapterBase::suspend() {
    QSLOG(ADAPTER_EVENT, kQSLogDebug, "unregistering the adapter IO handler");
    // The device stays open and configured; resume registers it again.
    if (m_ioHandle.isRegistered()) m_ioHandle.unregister();
}

void AdapterBase::resume() {
    // Does nothing when the device is closed or already registered, so repeated calls are
    // harmless.
    if (m_dev < 0 || m_ioHandle.isRegistered()) return;
    m_ioHandle.setHandler(this);
    m_ioHandle.registerFd(m_dev);
}

void AdapterBase::close() {
    QSLOG(ADAPTER_EVENT, kQSLogInfo, "closing tun adapter %08X", unsigned(m_dev));
    QSLOG(ADAPTER_EVENT, kQSLogDebug, "unregistering the adapter IO handler");
    if (m_ioHandle.isRegistered()) m_ioHandle.unregister();
    // A zero address turns off source filtering in onReceive until configure sets it again.
    m_addr = 0;
    if (m_dev >= 0) {
        ::close(m_dev);
        m_dev = -1;
    }
}

bool AdapterBase::setRemoteAddr(const sockaddr* addr, int len) {
    // A negative length is rejected before the size_t conversion would turn it into a huge count.
    if (len < 0) return false;
    return memcpy_sl(&m_remoteAddr, sizeof(m_remoteAddr), addr, size_t(len)) == 0;
}

bool AdapterBase::updateStats(uint32_t badPkts, uint32_t sentPkts, uint32_t recvPkts, uint32_t sentBytes,
                              uint32_t recvBytes) {
    // Reports whether any counter differs, then overwrites all five with the caller's values.
    bool changed = badPkts != m_badPkts || sentPkts != m_sentPkts || recvPkts != m_recvPkts ||
                   sentBytes != m_sentBytes || recvBytes != m_recvBytes;
    m_badPkts = badPkts;
    m_sentPkts = sentPkts;
    m_recvPkts = recvPkts;
    m_sentBytes = sentBytes;
    m_recvBytes = recvBytes;
    return changed;
}

uint32_t AdapterBase::getMyTunMtu() {
    // Without a session, phys is 0, falls outside the limits, and the default is used.
    uint32_t phys = m_session ? IpsecSessionGetMtuToOxa(m_session) : 0;
    if (phys < kAdapterMinMtu || phys > kAdapterMaxMtu) {
        QSLOG(ADAPTER_EVENT, kQSLogInfo, "PhysMtu(%u) invalid, using (%u)", phys, kAdapterDefaultMtu);
        phys = kAdapterDefaultMtu;
    }
    // Subtracts 100: a path MTU of 1500 gives 1400, and a missing or out-of-range one gives 1400 -
    // 100 = 1300.
    return phys - 100;
}

uint32_t AdapterBase::getTunMtuToSet(uint32_t gatewayMtu) {
    uint32_t mine = getMyTunMtu();
    if (gatewayMtu == mine) {
        QSLOG(ADAPTER_EVENT, kQSLogPara, "OXA and Client MTU values are same : %u", mine);
        return mine;
    }
    QSLOG(ADAPTER_EVENT, kQSLogInfo, "Calculated MTUs differ, OXA(%u) Client (%u)", gatewayMtu, mine);
    // The smaller value wins: a gateway MTU of 1400 against a client MTU of 1300 sets 1300.
    return gatewayMtu < mine ? gatewayMtu : mine;
}

bool AdapterBase::sendMtuToOxa(uint32_t mtu) {
    QSLOG(ADAPTER_EVENT, kQSLogPara, "Sending MTU (%u) to OXA", mtu);
    TLVMessage msg;
    msg.addGroup(kGroupOptions);
    msg.addInt32(kAttrMtu, mtu);
    // A copy, because the session call takes a non-const buffer and getPacket returns a const one.
    TLVBuffer body = msg.getPacket();
    return m_session ? IpsecSessionSendKmpMsg(m_session, kAdapterKmpInfoMsg, body) : false;
}

bool AdapterBase::runConfigCommands(const AdapterIpConfig& cfg, uint32_t mtu) {
    char addr[32], mask[32], mtuText[16];
    dotted(cfg.clien_addr, addr, sizeof(addr));
    dotted(cfg.netmask, mask, sizeof(mask));
    snprintf(mtuText, sizeof(mtuText), "%u", mtu);
    const ZrSysPaths& paths = ZrGetSysPaths();

    struct stat st;
    // The presence of the ifconfig binary chooses the tool. One ifconfig call sets address, mask
    // and MTU. Otherwise three ip commands add the address, bring the link up and set the MTU,
    // stopping at the first failure.
    if (stat(paths.ifconfig, &st) == 0) {
        QSSysClientCmd cmd(paths.ifconfig, m_if.c_str(), "inet", addr, "netmask", mask, "mtu", mtuText);
        if (runCommand(cmd) != 0) return false;
        QSLOG(ADAPTER_EVENT, kQSLogDebug, "Configured ip address and mtu");
    } else {
        QSStr prefix;
        prefix.sprintf("%s/%s", addr, mask);
        QSSysClientCmd add(paths.ip, "addr", "add", prefix.c_str(), "dev", m_if.c_str());
        int rc = runCommand(add);
        QSLOG(ADAPTER_EVENT, kQSLogDebug, "Configured ip address,  ret value %d", rc);
        if (rc != 0) return false;
        QSSysClientCmd up(paths.ip, "link", "set", m_if.c_str(), "up");
        rc = runCommand(up);
        QSLOG(ADAPTER_EVENT, kQSLogDebug, "Brought up the interface, ret value %d", rc);
        if (rc != 0) return false;
        QSSysClientCmd setMtu(paths.ip, "link", "set", "mtu", mtuText, "dev", m_if.c_str());
        rc = runCommand(setMtu);
        QSLOG(ADAPTER_EVENT, kQSLogDebug, "Set the mtu size, ret value %d", rc);
        if (rc != 0) return false;
    }

    if (cfg.netmask != 0xFFFFFFFFu) {
        char net[32];
        dotted(cfg.clien_addr & cfg.netmask, net, sizeof(net));
        QSSysClientCmd del(paths.route, "del", "-net", net, "netmask", mask, "dev", m_if.c_str());
        QSLOG(ADAPTER_EVENT, kQSLogInfo, "deleting route: %s", del.getPrintableCmdStr());
        if (runCommand(del) != 0) return false;
    }
    return true;
}

// Parses before checking the device, so a bad message fails even while the device is closed.
// Registration and m_addr are set only after every command succeeds.
bool AdapterBase::configure(const IpsecTlvMessage& msg) {
    AdapterIpConfig cfg;
    if (!ParseAdapterIpConfig(msg, cfg)) return false;
    if (m_dev < 0 || m_if.empty()) {
        QSLOG(ADAPTER_EVENT, kQSLogError, "tun adapter is not open");
        return false;
    }
    uint32_t mtu = getTunMtuToSet(cfg.oxa_tun_mtu);
    if (!runConfigCommands(cfg, mtu)) return false;

    char addr[32], mask[32], gw[32];
    dotted(cfg.clien_addr, addr, sizeof(addr));
    dotted(cfg.netmask, mask, sizeof(mask));
    dotted(cfg.gateway_addr, gw, sizeof(gw));
    QSLOG(ADAPTER_EVENT, kQSLogInfo, "cip = %s, mask = %s, gw = %s, domain = %s", addr, mask, gw,
          cfg.domain ? cfg.domain : "(none)");

    if (!m_ioHandle.isRegistered()) {
        m_ioHandle.setHandler(this);
        m_ioHandle.registerFd(m_dev);
    }
    m_addr = cfg.clien_addr;
    // Reports this client's own MTU rather than the value chosen by getTunMtuToSet; the send
    // result does not affect the return value.
    sendMtuToOxa(getMyTunMtu());
    return true;
}

bool AdapterBase::isValidIpPacket(const unsigned char* pkt, int size) {
    if (size < int(kMinIpHeader)) {
        QSLOG(ADAPTER_EVENT, kQSLogWarn, "IP Packet too small %d", size);
        return false;
    }
    // The IPv4 total length must equal the read size exactly, so a read with a partial or padded
    // packet counts as bad.
    int total = ipTotalLength(pkt);
    if (total != size) {
        QSLOG(ADAPTER_EVENT, kQSLogWarn, "Bad ip packet len %d - should be %d", size, total);
        return false;
    }
    return true;
}

bool AdapterBase::onReceive(int size) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(m_recvBuf);
    if (!isValidIpPacket(p, size)) {
        m_badPkts++;
        return false;
    }
    // Source and destination addresses sit at offsets 12 and 16; the size check above keeps both
    // in range.
    const unsigned char* src = p + 12;
    const unsigned char* dst = p + 16;
    if (QSLogWouldWrite(kQSLogPara)) {
        QSLOG(ADAPTER_EVENT, kQSLogPara,
              "tun read IP packet len:%d, ttl:%d, prot:%d, src:%u.%u.%u.%u, dst:%u.%u.%u.%u", size, p[8], p[9],
              src[0], src[1], src[2], src[3], dst[0], dst[1], dst[2], dst[3]);
    }
    uint32_t srcAddr, dstAddr;
    memcpy(&srcAddr, src, 4);
    memcpy(&dstAddr, dst, 4);
    // Once configured, only packets from the assigned address pass. Others are dropped but
    // reported as handled and not counted as bad.
    if (m_addr != 0 && m_addr != srcAddr) {
        if (QSLogWouldWrite(kQSLogPara)) {
            const unsigned char* a = reinterpret_cast<const unsigned char*>(&m_addr);
            QSLOG(ADAPTER_EVENT, kQSLogPara,
                  "ignoring IP packet maddr %u.%u.%u.%u from %u.%u.%u.%u to %u.%u.%u.%u", a[0], a[1], a[2], a[3],
                  src[0], src[1], src[2], src[3], dst[0], dst[1], dst[2], dst[3]);
        }
        return true;
    }
    if (m_remoteAddr.ss_family == AF_INET) {
        const sockaddr_in* gw = reinterpret_cast<const sockaddr_in*>(&m_remoteAddr);
        // A packet addressed to the gateway itself is dropped instead of being sent into the
        // tunnel.
        if (gw->sin_addr.s_addr == dstAddr) {
            char host[NI_MAXHOST];
            if (getnameinfo(reinterpret_cast<const sockaddr*>(gw), sizeof(*gw), host, sizeof(host), nullptr, 0,
                            NI_NUMERICHOST) != 0) {
                host[0] = 0;
            }
            QSLOG(ADAPTER_EVENT, kQSLogWarn, "Packet to %s looped back", host);
            return true;
        }
    }
    // Counted before receiveFromTun, so the counters include packets that call then refuses.
    m_sentPkts++;
    m_sentBytes += uint32_t(size);
    IpsecPacket pkt;
    // Copied out because m_recvBuf is overwritten by the next read.
    pkt.append(p, size_t(size));
    return receiveFromTun(pkt);
}

bool AdapterBase::handleIo(QsIoHandle* h) {
    QS_ASSERT(h == &m_ioHandle);
    for (int i = 0; i < kMaxReadsPerEvent; i++) {
        // Each read from a tun device returns one whole packet.
        ssize_t n = read(m_dev, m_recvBuf, sizeof(m_recvBuf));
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
            QSLOG(ADAPTER_EVENT, kQSLogError, "Error reading from tun");
            // A device in error stays readable; stop reading instead of spinning.
            return false;
        }
        // A zero-length read ends this round.
        if (n == 0) return true;
        QSLOG(ADAPTER_EVENT, kQSLogPara, "reading %d bytes from tun", int(n));
        // An invalid or refused packet is dropped (and counted when invalid);
        // the packets behind it are still read.
        onReceive(int(n));
    }
    // After ten packets, the rest wait for the next readiness event.
    return true;
}

bool AdapterBase::writeOnePkt(const unsigned char* data, int len) {
    if (QSLogWouldWrite(kQSLogPara)) {
        QSLOG(ADAPTER_EVENT, kQSLogPara,
              "tun write IP packet len:%d, ttl:%d, prot:%d, src:%u.%u.%u.%u, dst:%u.%u.%u.%u", len, data[8],
              data[9], data[12], data[13], data[14], data[15], data[16], data[17], data[18], data[19]);
    }
    ssize_t rc;
    do {
        // Retries only on EINTR; any other error, EAGAIN included, drops the packet and returns
        // false.
        rc = write(m_dev, data, size_t(len));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        QSLOG(ADAPTER_EVENT, kQSLogError, "Error writing to tun %d", errno);
        return false;
    }
    if (rc != len) {
        QSLOG(ADAPTER_EVENT, kQSLogError, "Short write to tun %d of %d", int(rc), len);
        return false;
    }
    return true;
}

bool AdapterBase::sendToTun(IpsecPacket& pkt) {
    // pkt may hold several IPv4 packets back to back, each cut by its own total-length field; 60
    // bytes holding totals 40 and 20 give two writes. A bad header or failed write stops the loop
    // with false, and packets already written stay counted.
    QSByteReader r(pkt.data(), pkt.size());
    while (r.remaining() > 0) {
        size_t left = r.remaining();
        if (left < kMinIpHeader) {
            m_badPkts++;
            QSLOG(ADAPTER_EVENT, kQSLogWarn, "IP packet len %d too small", int(left));
            return false;
        }
        size_t total = ipTotalLength(r.current());
        // A total under 20 would not advance the reader far enough (0 would loop forever), and a
        // total over left would read past the data.
        if (total < kMinIpHeader || total > left) {
            m_badPkts++;
            QSLOG(ADAPTER_EVENT, kQSLogWarn, "Bad IP packet len %d - should be %d", int(left), int(total));
            return false;
        }
        const unsigned char* one = r.view(total);
        if (!writeOnePkt(one, int(total))) {
            QSLOG(ADAPTER_EVENT, kQSLogError, "writeOnePkt failed!");
            return false;
        }
        m_recvPkts++;
        m_recvBytes += uint32_t(total);
    }
    return true;
}

uint32_t AdapterBase::hookSendToGw(char* buf, unsigned size) {
    if (!buf) return 0;
    // Longer input is truncated to the buffer; a truncated packet then fails onReceive's length
    // check and counts as bad.
    unsigned n = size < sizeof(m_recvBuf) ? size : unsigned(sizeof(m_recvBuf));
    memcpy(m_recvBuf, buf, n);
    onReceive(int(n));
    // Returns the copied length whatever onReceive decided.
    return n;
}

uint32_t AdapterBase::hookSendToTun(char* buf, int size) {
    // Writes one packet as given, without a total-length check; the result is 0 on success and
    // failure alike.
    if (!buf || size < int(kMinIpHeader)) {
        m_badPkts++;
        QSLOG(ADAPTER_EVENT, kQSLogWarn, "IP packet len %d too small", size);
        return 0;
    }
    if (!writeOnePkt(reinterpret_cast<const unsigned char*>(buf), size)) {
        QSLOG(ADAPTER_EVENT, kQSLogError, "writeOnePkt failed!");
    }
    return 0;
}
