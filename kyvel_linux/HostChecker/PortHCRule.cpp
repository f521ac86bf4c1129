/*
 * Checks a rule's list of ports against those found in the kernel's socket tables tcp, tcp6, udp
 * and udp6 under g_procNet. TableReader takes a table in chunks, cuts it into lines of at most
 * kMaxLine bytes, skips the header line and parses each socket's local port and state into a
 * PortSet; a UDP socket counts in any state, a TCP socket only in state 0x0A. A TableSnapshot
 * alive during an evaluation lets its port rules share one read of the tables. A table cut off by
 * the exchange's limit fails the rule.
 */
#include "kyvel_linux/HostChecker/PortHCRule.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "kyvel_linux/HostChecker/HCExchangeLimits.h"
#include "xplatform/qsxp/QSByteReader.h"
#include "xplatform/qsxp/QSLog.h"

#define EV "kyvelsvc"

namespace {

std::string g_procNet = "/proc/net";
// The snapshot of the evaluation under way; the collector evaluates on one thread.
PortHCRule::TableSnapshot* g_snapshot = nullptr;
// The longest line taken, as a reader of lines of 8 KiB would; a socket's is about 150.
const size_t kMaxLine = 8191;

// Hexadecimal digits up to the next non-digit; false when there are none or too many.
bool hexField(QSByteReader& r, uint32_t& v, size_t maxDigits) {
    // Consumes every hex digit but keeps only the first eight in v; the count checks the width, so
    // "0050" gives 80 and a five-digit port is refused.
    v = 0;
    size_t n = 0;
    while (r.remaining()) {
        unsigned char c = *r.current();
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) break;
        if (++n <= 8) v = (v << 4) | uint32_t(d);
        r.skip(1);
    }
    return n > 0 && n <= maxDigits;
}

bool skipSpaces(QSByteReader& r) {
    while (r.remaining() && *r.current() == ' ') r.skip(1);
    // False at the end of the line, so a field must follow the spaces.
    return r.remaining() > 0;
}

bool expect(QSByteReader& r, char c) {
    uint8_t b = 0;
    return r.u8(b) && b == uint8_t(c);
}

// "sl: laddr:lport raddr:rport st ..." -> local port and state.
bool parseLine(const unsigned char* line, size_t len, uint32_t& port, uint32_t& state) {
    QSByteReader r(line, len);
    uint32_t slot = 0, addr = 0, rport = 0;
    if (!skipSpaces(r)) return false;
    while (r.remaining() && *r.current() >= '0' && *r.current() <= '9') r.skip(1);
    (void)slot;
    if (!expect(r, ':') || !skipSpaces(r)) return false;
    // Both addresses go into addr and are discarded, and the remote port is unused; 64 digits
    // admits an IPv6 address. For "  0: 0100007F:0050 00000000:0000 0A" the port is 0x50, that is
    // 80, and the state 0x0A.
    if (!hexField(r, addr, 64) || !expect(r, ':') || !hexField(r, port, 4) || !skipSpaces(r)) return false;
    if (!hexField(r, addr, 64) || !expect(r, ':') || !hexField(r, rport, 4) || !skipSpaces(r)) return false;
    return hexField(r, state, 2);
}

}  // namespace

void PortHCRule::setProcNetDir(const std::string& dir) { g_procNet = dir; }

// The destructor restores the snapshot this one replaced, so nested evaluations unwind in order.
PortHCRule::TableSnapshot::TableSnapshot() : m_outer(g_snapshot) { g_snapshot = this; }

PortHCRule::TableSnapshot::~TableSnapshot() { g_snapshot = m_outer; }

PortHCRule::PortHCRule(strHash& props, int ruleNum) {
    std::string n = std::to_string(ruleNum);
    // Keys carry the rule number: rule 2 reads port2 and flag2. Missing either leaves the rule
    // incomplete, and it then always fails.
    const std::string* v = ruleProperty(props, "port" + n, "port list is missing in rule properties");
    if (!v) return;
    m_portStr = *v;
    if (!(v = ruleProperty(props, "flag" + n, "flag value missing in rule properties"))) return;
    // Nonzero requires the listed ports open; zero is the deny case.
    m_flag = ruleNumber(*v) != 0;
    m_complete = true;
}

void PortHCRule::TableReader::feed(const char* data, size_t len) {
    while (len) {
        const char* nl = static_cast<const char*>(memchr(data, '\n', len));
        size_t n = nl ? size_t(nl - data) : len;
        if (!m_long) {
            // A line over kMaxLine keeps its first kMaxLine bytes; m_long drops the rest up to its
            // newline, even across later chunks, and the cut line is still parsed.
            size_t room = kMaxLine - m_line.size();
            m_line.append(data, n < room ? n : room);
            m_long = n > room;
        }
        if (!nl) return;
        line();
        data = nl + 1;
        len -= n + 1;
    }
}

void PortHCRule::TableReader::finish() {
    if (!m_line.empty() || m_long) line();
}

void PortHCRule::TableReader::line() {
    uint32_t port = 0, state = 0;
    // The first line of a table is its header and is never parsed.
    if (m_lineNo++ > 0 && parseLine(reinterpret_cast<const unsigned char*>(m_line.data()), m_line.size(), port, state)) {
        ++m_sockets;
        if (!m_tcp || state == 0x0A) m_ports.set(port & 0xFFFF);
    }
    m_line.clear();
    m_long = false;
}

size_t PortHCRule::parseTable(const char* data, size_t len, bool tcp, PortSet& ports) {
    TableReader r(tcp, ports);
    r.feed(data, len);
    r.finish();
    return r.lines();
}

bool PortHCRule::readTable(const char* name, bool tcp, PortSet& ports) {
    std::string path = g_procNet + "/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) QSLOG(EV, kQSLogInfo, " File Not Found \n");
        else QSLOG(EV, kQSLogInfo, " no suppport for %s on this system. \n", tcp ? "AF INET (tcp)" : "AF INET (udp)");
        // A table that is missing or cannot be opened counts as read with no sockets, so a host
        // without one of the tables can still pass.
        return true;
    }
    TableReader reader(tcp, ports);
    bool whole = true;
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // A read error ends the table like end of file, and the table still counts as whole.
        if (n <= 0) break;
        // The kernel shows a large table a page at a time, and each page
        // costs more than the one before: within the exchange's deadline.
        if (!HCExchangeLimits::ok()) {
            QSLOG(EV, kQSLogError, "Socket table %s not read to its end: the exchange met a limit", path.c_str());
            whole = false;
            break;
        }
        reader.feed(buf, size_t(n));
    }
    close(fd);
    // A table cut off by the limit leaves its partial last line unparsed.
    if (whole) reader.finish();
    return whole;
}

bool PortHCRule::populatePortsHash(PortSet& ports) {
    // All four tables fill one set, so TCP and UDP ports are alike; reading stops at the first
    // table cut off.
    return readTable("tcp", true, ports) && readTable("tcp6", true, ports) && readTable("udp", false, ports) &&
           readTable("udp6", false, ports);
}

bool PortHCRule::findPort(const PortSet& ports) const {
    QSLOG(EV, kQSLogInfo, " PortHCRule : findPort is called ");
    std::vector<std::string> entries;
    splitKeepLast(m_portStr, ',', entries);
    bool matched = true;
    auto open = [&ports](long p) { return p >= 0 && p <= 65535 && ports.test(size_t(p)); };
    // Every entry must be open for a match, and the loop stops at the first that is not. For
    // "22,80-82" ports 22, 80, 81 and 82 are tested; an empty entry, as after a trailing comma,
    // reads as port 0, and values outside 0 to 65535 never count as open.
    for (size_t i = 0; i < entries.size() && matched; ++i) {
        const std::string& e = entries[i];
        size_t dash = e.find('-');
        if (dash != std::string::npos) {
            long lo = strtol(e.substr(0, dash).c_str(), nullptr, 10);
            long hi = strtol(e.substr(dash + 1).c_str(), nullptr, 10);
            if (lo > hi) {
                // A reversed range fails the match only as the first entry; later it is skipped.
                if (i == 0) matched = false;
                continue;
            }
            for (long p = lo; p <= hi; ++p)
                if (!open(p)) {
                    QSLOG(EV, kQSLogInfo, "Port value did not match ");
                    matched = false;
                    break;
                }
        } else if (!open(strtol(e.c_str(), nullptr, 10))) {
            QSLOG(EV, kQSLogInfo, "Port value did not match ");
            matched = false;
        }
    }
    QSLOG(EV, kQSLogInfo, " Port Matched = %d", matched ? 1 : 0);
    return matched;
}

bool PortHCRule::evaluateRule(std::string& error) {
    QSLOG(EV, kQSLogDebug, "Evaluating Port Rule");
    const char* msg = nullptr;
    if (!m_complete) {
        msg = kIncompleteRule;
    } else {
        // Read afresh unless the evaluation under way has read them.
        std::unique_ptr<PortSet> own;
        const PortSet* ports = nullptr;
        bool whole;
        // The first port rule under a snapshot reads the tables for all of them; later ones reuse
        // the set and whether it was whole.
        if (g_snapshot) {
            if (!g_snapshot->m_read) {
                g_snapshot->m_whole = populatePortsHash(g_snapshot->m_ports);
                g_snapshot->m_read = true;
            }
            ports = &g_snapshot->m_ports;
            whole = g_snapshot->m_whole;
        } else {
            own.reset(new PortSet());
            ports = own.get();
            whole = populatePortsHash(*own);
        }
        bool all = whole && findPort(*ports);
        // Unreadable tables fail the rule whatever its flag. A deny rule fails only when every
        // listed port is open, so one closed port among them lets it pass.
        if (!whole) msg = "Socket tables could not be read";
        else if (m_flag == REQUIRE_EXISTENCE && !all) msg = "Required port is not open";
        else if (m_flag == DENY_ON_EXISTENCE && all) msg = "Denied port is open";
    }
    if (!msg) {
        QSLOG(EV, kQSLogInfo, "Host checking on port rule succeeded");
        return true;
    }
    error = msg;
    QSLOG(EV, kQSLogInfo, "Host checking failed, %s", msg);
    return false;
}
