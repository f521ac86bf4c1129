/*
 * Produces a text report of network and installation checks, where ZrDiagMain maps each
 * command-line letter to a group of ZrDiag tests, mostly framed by a table header and trailer. A
 * ZrDiag writes every report text both to its FILE and to the log. It runs outside tools (ifconfig
 * or ip, pidof, ping, route) through QSSysClientCmd at the paths in its ZrDiagPaths. Free helpers
 * parse resolv.conf lines, the hex words of /proc/net/route and the interface list. Report text is
 * flushed before each tool runs, so the two outputs appear in order.
 */
#include "kyvel_linux/kyveldiag/ZrDiag.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "xplatform/qszrsvc/QSSysClientCmd.h"
#include "xplatform/qsxp/QSLog.h"

namespace {

// Log tag for every message this file writes.
const char* const EV = "zrdiag";
const char* const kRule = "+==============================================================================+";

// False for a null path; stat follows links, so a link to an existing file counts.
bool Exists(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0;
}

// Only a numeric address reaches ping: 4 for a dotted IPv4 address, 6 for an
// IPv6 one (with an interface name after '%' for a link-local one), else 0.
int AddressFamily(const std::string& s) {
    in_addr a;
    if (inet_pton(AF_INET, s.c_str(), &a) == 1) return 4;
    // For "fe80::1%eth0", addr is "fe80::1" and the scope is "eth0"; without a '%', find gives
    // npos and addr is all of s.
    std::string addr = s.substr(0, s.find('%'));
    in6_addr a6;
    if (inet_pton(AF_INET6, addr.c_str(), &a6) != 1) return 0;
    if (addr.size() == s.size()) return 6;
    std::string scope = s.substr(addr.size() + 1);
    // A scope of one to IFNAMSIZ-1 letters, digits, '.', '_' or '-' passes; anything else, empty
    // included, gives 0 and so no ping.
    bool nameOk = !scope.empty() && scope.size() < IFNAMSIZ &&
                  scope.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
                      std::string::npos;
    return nameOk ? 6 : 0;
}

}  // namespace

bool ZrDiagNameServerOfLine(const std::string& line, std::string* addr) {
    // The keyword, then a blank; the address is the first word after the
    // blanks (a word ends at a blank, a tab or the line feed only).
    if (line.compare(0, 10, "nameserver") != 0 || line.size() < 11 || (line[10] != ' ' && line[10] != '\t'))
        return false;
    size_t b = line.find_first_not_of(" \t", 10);
    if (b == std::string::npos) return false;
    // With no blank after the word, find gives npos and substr takes the rest of the line.
    std::string word = line.substr(b, line.find_first_of(" \t\n", b) - b);
    if (word.empty()) return false;
    // IPv4 in every form inet_aton reads, with nothing after it: other
    // white space (a CR) inet_aton would let pass makes the address invalid.
    bool space = false;
    for (char c : word) space = space || isspace((unsigned char)c);
    in_addr a;
    char text[INET6_ADDRSTRLEN];
    if (!space && inet_aton(word.c_str(), &a) == 1) {
        inet_ntop(AF_INET, &a, text, sizeof text);
        *addr = text;
        return true;
    }
    // IPv6, with an optional scope after '%' that the resolver keeps as it can.
    size_t pct = word.find('%');
    std::string host = word.substr(0, pct);
    in6_addr a6;
    // A word starting with '%' leaves an empty host and is refused.
    if (host.empty() || inet_pton(AF_INET6, host.c_str(), &a6) != 1) return false;
    inet_ntop(AF_INET6, &a6, text, sizeof text);
    *addr = text;
    // A scope the resolver cannot read leaves it at none; it is shown only
    // when it is printable (ping takes interface names only).
    std::string scope = pct == std::string::npos ? "" : word.substr(pct);
    bool printable = true;
    for (char c : scope) printable = printable && isgraph((unsigned char)c);
    // The scope keeps its '%': "fe80::1%eth0" stays as it is, while a scope with a control
    // character is dropped, leaving "fe80::1".
    if (printable) *addr += scope;
    return true;
}

const ZrDiagPaths& ZrDiagDefaultPaths() {
    // One shared set built on first use; the constructor takes any set, so other paths can be
    // given instead.
    static const ZrDiagPaths paths = {"/sbin/ifconfig", "/sbin/ip",    "/sbin/pidof",
                                      "/bin/pidof",     "/bin/ping",   "/sbin/route",
                                      "/proc/net/route", "/proc/sys/net/ipv4/ip_forward", "/etc/resolv.conf"};
    return paths;
}

bool ZrDiagListInterfaces(int sock, std::vector<ZrDiagInterface>& out) {
    out.clear();
    std::vector<struct ifreq> reqs;
    // The buffer starts at four entries and doubles up to 65536; more interfaces than that gives
    // false.
    for (size_t count = 4;; count *= 2) {
        if (count > 65536) return false;
        reqs.assign(count, ifreq());
        struct ifconf ifc;
        memset(&ifc, 0, sizeof ifc);
        ifc.ifc_len = int(count * sizeof(struct ifreq));
        ifc.ifc_req = reqs.data();
        if (ioctl(sock, SIOCGIFCONF, &ifc) < 0) return false;
        // A full buffer may have dropped entries: ask again with more room.
        if (size_t(ifc.ifc_len) + sizeof(struct ifreq) <= count * sizeof(struct ifreq)) {
            size_t n = size_t(ifc.ifc_len) / sizeof(struct ifreq);
            for (size_t i = 0; i < n; i++) {
                ZrDiagInterface e;
                e.name.assign(reqs[i].ifr_name, strnlen(reqs[i].ifr_name, IFNAMSIZ));
                struct sockaddr_in sin;
                memcpy(&sin, &reqs[i].ifr_addr, sizeof sin);
                e.addr = sin.sin_addr;
                out.push_back(e);
            }
            return true;
        }
    }
}

// Exactly eight hex digits of either case, most significant first. For example, "0101A8C0" gives v
// = 0x0101A8C0, whose bytes in memory on a little-endian host are C0 A8 01 01, which is
// 192.168.1.1.
bool ZrDiagHexToAddr(const char* hex, in_addr* out) {
    if (!hex || strlen(hex) != 8) return false;
    uint32_t v = 0;
    for (int i = 0; i < 8; i++) {
        char c = hex[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = (v << 4) | uint32_t(d);
    }
    // The kernel prints the address word as a host-order number.
    out->s_addr = v;
    return true;
}

ZrDiag::ZrDiag(FILE* out, const ZrDiagPaths& paths) : m_out(out), m_paths(paths) {}

void ZrDiag::print(const char* text) {
    fputs(text, m_out);
    QSLOG(EV, kQSLogInfo, "%s", text);
}

// Text beyond 4095 characters is cut off by vsnprintf before it is printed and logged.
void ZrDiag::outf(const char* fmt, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    print(buf);
}

// Like print, with a line feed added to both the stream and the log message.
void ZrDiag::line(const char* text) {
    fputs(text, m_out);
    fputc('\n', m_out);
    QSLOG(EV, kQSLogInfo, "%s\n", text);
}

// Both streams are flushed first, so report text written so far comes before the tool's own
// output. argv must not be empty. With output set, the tool's standard output and error both go to
// that file, truncated first. Callers read a zero status as success, a positive one as failure and
// a negative one as not run.
int ZrDiag::run(const std::vector<std::string>& argv, const char* output) {
    fflush(m_out);
    fflush(stdout);
    QSSysClientCmd cmd(argv[0].c_str());
    for (size_t i = 1; i < argv.size(); i++) cmd.appendArg(argv[i]);
    if (output) cmd.setOutput(output, QSSysClientCmd::SC_TRUNCATE, QSSysClientCmd::SC_STDBOTH);
    return cmd.executeAndWait(QSSysClientCmd::kEmulateSystemBehavior);
}

void ZrDiag::usage(const char* prog) {
    fprintf(stderr, "\tusage: %s -A [or]\n\tusage: %s -i -s -d -t -h -a -r <hostname> -k -v\n", prog, prog);
    fprintf(stderr,
            "\t -A : All tests\n\t -i : installation test \n\t -s : service test \n\t -d : driver tests \n\t -t : "
            "tunnel test \n\t -h : host info \n\t -a : adaptor test \n\t -r : resolve host \n\t -k : kill ZR gui "
            "\n\t -v : version  \t\n");
    QSLOG(EV, kQSLogError, "usage: %s -A [or] -i -s -d -t -h -a -r <hostname> -k -v", prog);
}

// __DATE__ and __TIME__ are those of the build.
void ZrDiag::versionBanner() { outf("Kyvel Diagnostics for Linux. \nVersion 1.0.\nRelease Date/Time: %s %s\n", __DATE__, __TIME__); }

void ZrDiag::tableHeader() {
    line(kRule);
    line("|   Tests:\t\t\t|    \t Results:\t\t               |");
    line(kRule);
}

void ZrDiag::tableTrailer() {
    line("\n       Finished running tests ");
    line(kRule);
}

void ZrDiag::diagHeading() { line("       o  Kyvel Diagnostics \t\t\t"); }

bool ZrDiag::tunInterfaceCheck() {
    // ifconfig when present, else ip; a zero status is taken as tun0 being there.
    int st = Exists(m_paths.ifconfig) ? run({m_paths.ifconfig, "tun0"}) : run({m_paths.ip, "addr", "show", "tun0"});
    return st == 0;
}

void ZrDiag::installationCheck() {
    fflush(m_out);
    // Same probe as tunInterfaceCheck, but a negative status (tool not run) prints neither Passed
    // nor Failed.
    int st = Exists(m_paths.ifconfig) ? run({m_paths.ifconfig, "tun0"}) : run({m_paths.ip, "addr", "show", "tun0"});
    print("\n       o  Kyvel Installation Check \t ");
    if (st == 0)
        line("Passed");
    else if (st > 0)
        line("Failed");
    else
        line("");
}

void ZrDiag::serviceTest() {
    std::string pidof;
    if (Exists(m_paths.pidofSbin)) {
        pidof = m_paths.pidofSbin;
    } else if (Exists(m_paths.pidofBin)) {
        pidof = m_paths.pidofBin;
    } else {
        // Found through the search path, as a shell would; only absolute entries count.
        const char* path = getenv("PATH");
        std::string p = path ? path : "";
        size_t pos = 0;
        // pos <= size lets the entry after the final ':' be tried, while a relative entry such as
        // "bin" is skipped.
        while (pidof.empty() && pos <= p.size()) {
            size_t c = p.find(':', pos);
            if (c == std::string::npos) c = p.size();
            std::string cand = p.substr(pos, c - pos) + "/pidof";
            if (cand[0] == '/' && access(cand.c_str(), X_OK) == 0) pidof = cand;
            pos = c + 1;
        }
    }
    // -s asks for a single pid; without pidof the status is -1 and the result is left blank.
    int st = pidof.empty() ? -1 : run({pidof, "-s", "kyvelsvc"});
    print("             Kyvel Service \t\t ");
    if (st == 0)
        line("Running");
    else if (st > 0)
        line("Not Running");
    else
        line("");
}

void ZrDiag::tunnelTest() {
    bool up = tunInterfaceCheck();
    print("             Kyvel Tunnel Test \t\t ");
    line(up ? "Established" : "Not Established");
}

void ZrDiag::pingResult(const std::string& addr) {
    int family = AddressFamily(addr);
    // Anything but a numeric address is not pinged and reports Ping Failed; -6 selects IPv6.
    int st = family == 4 ? run({m_paths.ping, "-c1", addr}) : family == 6 ? run({m_paths.ping, "-6", "-c1", addr}) : -1;
    line(st == 0 ? "Ping Passed" : "Ping Failed");
}

bool ZrDiag::hostDetails() {
    line("");
    line("       o  Host Details  \t\t\t");
    char name[256];
    print("             Hostname \t\t\t ");
    if (gethostname(name, sizeof name) == 0) {
        // gethostname need not end a truncated name with NUL, so the last byte is forced to it;
        // getdomainname below is treated the same way.
        name[sizeof name - 1] = '\0';
        line(name);
    } else {
        line("Retrieval Failure ");
    }
    print("             Domainname \t\t ");
    if (getdomainname(name, sizeof name) == 0) {
        name[sizeof name - 1] = '\0';
        line(name);
    } else {
        line("Retrieval Failure ");
    }
    print("             IP Routing Enabled \t ");
    FILE* f = fopen(m_paths.ipForward, "r");
    if (!f) {
        perror("fopen");
        line(" Retrieval Failure ");
        // Without the forwarding file the report ends here, skipping the loopback, name servers
        // and gateway.
        return false;
    }
    int c = fgetc(f);
    fclose(f);
    // Only a leading '1' counts as enabled.
    line(c == '1' ? "Yes" : "No");
    print("             IP Loopback test \t\t ");
    line(loopbackTest() ? "Passed" : "Failed");
    print("             Nameserver Details \t");
    f = fopen(m_paths.resolvConf, "r");
    if (!f) {
        line("Failed");
    } else {
        char* buf = nullptr;
        size_t cap = 0;
        ssize_t len;
        int found = 0;
        // The first two servers the resolver takes from the file: a line it
        // skips uses no place, and only the address is shown and pinged.
        while (found < 2 && (len = getline(&buf, &cap, f)) > 0) {
            std::string addr;
            // strnlen cuts the line at an embedded NUL byte.
            if (!ZrDiagNameServerOfLine(std::string(buf, strnlen(buf, size_t(len))), &addr)) continue;
            found++;
            // The address is padded to 15 columns and cut at 49 characters for display; the full
            // text is still pinged.
            outf("\n             %15s \t\t ", addr.substr(0, 49).c_str());
            pingResult(addr);
        }
        free(buf);
        fclose(f);
        if (found == 0) line("");
    }
    print("             Gateway Ping Test \t\t\t ");
    // A route file that cannot be opened ends the whole program with status 1, after the report so
    // far is flushed.
    if (!gatewayPing()) {
        fflush(m_out);
        exit(1);
    }
    return true;
}

bool ZrDiag::gatewayPing() {
    FILE* f = fopen(m_paths.procRoute, "r");
    if (!f) {
        perror("fopen");
        return false;
    }
    static const char* const kNeeded[] = {"Iface", "Destination", "Gateway", "Flags", "RefCnt", "Use",
                                          "Metric", "Mask", "MTU", "Window", "IRTT"};
    char buf[1024];
    int col[11];
    for (int& c : col) c = -1;
    // Columns are found by header name, so their order may vary; the first match of each name
    // wins.
    bool haveHeader = fgets(buf, sizeof buf, f) != nullptr;
    if (haveHeader) {
        int idx = 0;
        for (char* save = nullptr, *tok = strtok_r(buf, " \t\n", &save); tok; tok = strtok_r(nullptr, " \t\n", &save), idx++)
            for (int k = 0; k < 11; k++)
                if (col[k] < 0 && strcmp(tok, kNeeded[k]) == 0) col[k] = idx;
    }
    bool usable = haveHeader;
    // Each missing column gets its own warning, and then no row is read and nothing is pinged, yet
    // the result is still true.
    for (int k = 0; k < 11; k++) {
        if (col[k] < 0) {
            fprintf(stderr, "warning: %s does not contain required field %s\n", m_paths.procRoute, kNeeded[k]);
            usable = false;
        }
    }
    bool any = false;
    while (usable && fgets(buf, sizeof buf, f)) {
        std::vector<std::string> fields;
        for (char* save = nullptr, *tok = strtok_r(buf, " \t\n", &save); tok; tok = strtok_r(nullptr, " \t\n", &save))
            fields.push_back(tok);
        auto field = [&](int k) -> const char* {
            // A row shorter than a column's index gives null for that field, and such a row is
            // skipped.
            return size_t(col[k]) < fields.size() ? fields[size_t(col[k])].c_str() : nullptr;
        };
        const char* flags = field(3);
        if (!flags || !field(1) || !field(2) || !field(7)) continue;
        // Flags of exactly 0x2 (gateway set, up clear) mark a route that is not up.
        if (strtoul(flags, nullptr, 16) == 2) continue;
        in_addr dst, gw, mask;
        if (!ZrDiagHexToAddr(field(1), &dst) || !ZrDiagHexToAddr(field(2), &gw) || !ZrDiagHexToAddr(field(7), &mask))
            continue;
        if (gw.s_addr != 0 && dst.s_addr == 0) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &gw, text, sizeof text);
            outf("\n             %15s \t\t ", text);
            pingResult(text);
            any = true;
        }
    }
    if (!any) line("");
    fclose(f);
    return true;
}

namespace {

// Shared with the accepting thread: ok is set there and read only after pthread_join.
struct Listener {
    int fd = -1;
    int wake = -1;  // readable once the connecting side is done
    bool ok = false;
};

void* AcceptOne(void* arg) {
    Listener* l = static_cast<Listener*>(arg);
    struct pollfd p[2] = {{l->fd, POLLIN, 0}, {l->wake, POLLIN, 0}};
    // No time-out: the connecting side either connects, which makes fd readable, or writes to
    // wake.
    while (poll(p, 2, -1) < 0 && errno == EINTR) {
    }
    if (p[0].revents & POLLIN) {
        // Success means one connection was accepted, and it is closed at once.
        int c = accept(l->fd, nullptr, nullptr);
        if (c >= 0) {
            l->ok = true;
            close(c);
        }
    }
    return nullptr;
}

// Connects within a few seconds (a loopback that is down may never answer).
bool ConnectWithin(int fd, const struct sockaddr_in& sin, int ms) {
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return false;
    // The socket stays non-blocking afterwards, which is harmless because callers only close it.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0) return true;
    if (errno != EINPROGRESS) return false;
    struct pollfd p = {fd, POLLOUT, 0};
    int r;
    while ((r = poll(&p, 1, ms)) < 0 && errno == EINTR) {
    }
    // Zero means the wait ran out; errno is set so the caller's perror names the cause.
    if (r != 1) {
        errno = ETIMEDOUT;
        return false;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // A finished non-blocking connect reports its result through SO_ERROR.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
    errno = err;
    return err == 0;
}

}  // namespace

bool ZrDiag::loopbackTest() {
    // A kernel-chosen port: a program already on a fixed port must not answer for us.
    Listener l;
    int wake[2];
    if (pipe2(wake, O_CLOEXEC) != 0) {
        perror("Error \n");
        return false;
    }
    l.wake = wake[0];
    l.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    // Port 0 in sin lets bind pick a free port, and getsockname writes it back into sin for the
    // connect.
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    pthread_t thread;
    bool started = false;
    if (l.fd < 0 || bind(l.fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(l.fd, 5) != 0 ||
        getsockname(l.fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
        perror("Error 1");
    } else if (pthread_create(&thread, nullptr, AcceptOne, &l) != 0) {
        perror("Error \n");
    } else {
        started = true;
    }
    bool ok = false;
    if (started) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (c < 0)
            perror("Error \n");
        else if (ConnectWithin(c, sin, 3000))
            ok = true;
        else
            perror("Error\n");
        if (c >= 0) close(c);
        // On failure the accept thread may still be waiting, so the pipe wakes it; on success the
        // queued connection already has.
        if (!ok && write(wake[1], "x", 1) != 1) {
            // The pipe is empty and ours: a write cannot fail here.
        }
        pthread_join(thread, nullptr);
    }
    // Closed only after the join, so the thread never polls a closed descriptor.
    if (l.fd >= 0) close(l.fd);
    close(wake[0]);
    close(wake[1]);
    // Both sides must succeed: the connect completed and the thread accepted.
    return ok && l.ok;
}

void ZrDiag::adapterTest() {
    line("");
    line("       o  Zirvane Diagnostics  \t\t\t");
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        fprintf(stderr, "Cannot open socket.\n");
        return;
    }
    std::vector<ZrDiagInterface> ifs;
    if (!ZrDiagListInterfaces(s, ifs)) {
        perror("ioctl SIOCFIFCONF");
        close(s);
        return;
    }
    for (const ZrDiagInterface& e : ifs) {
        struct ifreq r;
        memset(&r, 0, sizeof r);
        strncpy(r.ifr_name, e.name.c_str(), IFNAMSIZ - 1);
        // r keeps its name across the ioctls below, since each one overwrites only the union after
        // the name. An interface whose flags cannot be read is left out.
        if (ioctl(s, SIOCGIFFLAGS, &r) < 0) continue;
        short flags = r.ifr_flags;
        char text[INET_ADDRSTRLEN];
        outf("\n\t   Interface:   \t\t %s\n", e.name.c_str());
        inet_ntop(AF_INET, &e.addr, text, sizeof text);
        outf("\t     IP Address:  \t\t %s\n", text);
        struct sockaddr_in sin;
        if (ioctl(s, SIOCGIFNETMASK, &r) == 0) {
            memcpy(&sin, &r.ifr_netmask, sizeof sin);
            if (sin.sin_addr.s_addr != 0xffffffffu) {
                inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
                outf("\t     Netmask:     \t\t %s\n", text);
            }
        }
        // Broadcast is shown only for interfaces flagged for it, and not when it is 0.0.0.0.
        if ((flags & IFF_BROADCAST) && ioctl(s, SIOCGIFBRDADDR, &r) == 0) {
            memcpy(&sin, &r.ifr_broadaddr, sizeof sin);
            if (sin.sin_addr.s_addr != 0) {
                inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
                outf("\t     Broadcast:   \t\t %s\n", text);
            }
        }
        if (ioctl(s, SIOCGIFMTU, &r) == 0) outf("\t     MTU:         \t\t %u\n", unsigned(r.ifr_mtu));
    }
    close(s);
    routeInfo();
}

void ZrDiag::routeInfo() {
    line("      o  Route Info ");
    // The table goes through a private file so it reaches the report and the log.
    const char* tmpdir = getenv("TMPDIR");
    // TMPDIR is used only when it is absolute; mkostemp replaces the six X's, creates the file and
    // opens it as fd.
    std::string tmpl = std::string(tmpdir && tmpdir[0] == '/' ? tmpdir : "/tmp") + "/kyveldiag-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    // route writes to the file by name, and fd still reads from offset 0 because nothing was
    // written through it. If the file cannot be made, route does not run and the failure line is
    // printed.
    int st = fd >= 0 ? run({m_paths.route, "-n"}, name.data()) : -1;
    if (fd >= 0) {
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
        close(fd);
        unlink(name.data());
        print(text.c_str());
    }
    if (st != 0) line(" Failed to retrieve route results ");
}

void ZrDiag::resolveTest(const char* host) {
    print("\n             DNS Test \t\t\t ");
    // Any answer counts as resolved; no address is shown.
    if (gethostbyname(host))
        line("Resolved");
    else
        outf("Failed to resolve %s\n", host);
}

// Arguments run in order, each test group as soon as its letter is read.
int ZrDiagMain(int argc, char** argv, ZrDiag& diag) {
    const char* prog = argc > 0 ? argv[0] : "kyveldiag";
    // No argument at all gives usage and status 1.
    if (argc < 2) {
        ZrDiag::usage(prog);
        return 1;
    }
    for (int i = 1; i < argc; i++) {
        // The letter is the character after the first '-' anywhere in the argument, so "x-a" works
        // as "-a", while a bare "-" falls to default.
        const char* dash = strchr(argv[i], '-');
        if (!dash) {
            ZrDiag::usage(prog);
            return 1;
        }
        char letter = dash[1];
        switch (letter) {
        case 'A':
            diag.versionBanner();
            diag.tableHeader();
            diag.installationCheck();
            diag.diagHeading();
            diag.serviceTest();
            diag.tunnelTest();
            diag.hostDetails();
            diag.adapterTest();
            diag.tableTrailer();
            break;
        case 'a':
            diag.tableHeader();
            diag.adapterTest();
            diag.tableTrailer();
            break;
        case 'h':
            diag.tableHeader();
            diag.hostDetails();
            diag.tableTrailer();
            break;
        case 'i':
            diag.tableHeader();
            diag.installationCheck();
            diag.tableTrailer();
            break;
        case 'r':
            // -r takes the next argument as the host name unless it starts with '-', and then
            // skips it.
            if (i + 1 >= argc || argv[i + 1][0] == '-') {
                ZrDiag::usage(prog);
                return 1;
            }
            diag.tableHeader();
            diag.resolveTest(argv[++i]);
            diag.tableTrailer();
            break;
        case 's':
            diag.tableHeader();
            diag.diagHeading();
            diag.serviceTest();
            diag.tableTrailer();
            break;
        case 't':
            diag.tableHeader();
            diag.diagHeading();
            diag.tunnelTest();
            diag.tableTrailer();
            break;
        case 'v': diag.versionBanner(); break;
        default: ZrDiag::usage(prog); return 1;
        }
        // One letter per argument, checked only after its tests ran: "-ah" runs the adapter test,
        // then prints usage and returns 1.
        if (dash[1] && dash[2]) {
            ZrDiag::usage(prog);
            return 1;
        }
    }
    return 0;
}
