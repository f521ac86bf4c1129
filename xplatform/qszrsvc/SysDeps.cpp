#include "xplatform/qszrsvc/SysDeps.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <net/if.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "xplatform/qsxp/QSLog.h"
#include "xplatform/qszrsvc/QSSysClientCmd.h"
#include "xplatform/qszrsvc/ResolvRecord.h"
#include "xplatform/qszrsvc/ZrSysPaths.h"

#define SYSDEPS_EVENT "sysdeps"
#define SESSION_EVENT "session"

void (*g_sysDepsStepHook)(int step) = nullptr;

DnsConfig::DnsConfig() : dns_search_order(kClientFirst), partition_dns(false) {
    dns_list.setFreeCallback(free);
    dns_suffix_list.setFreeCallback(free);
}

WinsConfig::WinsConfig() { wins_list.setFreeCallback(free); }

namespace {

const char kEtcDir[] = "/etc";
// Larger than any sane hosts file; keeps a runaway file from exhausting memory.
const size_t kMaxHostsSize = 64u << 20;
const mode_t kDefaultMode = 0644;

void step(int s) {
    if (g_sysDepsStepHook) g_sysDepsStepHook(s);
}

void fsyncDir(const char* dir) {
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

bool startsWith(const std::string& line, const char* prefix) {
    return line.compare(0, strlen(prefix), prefix) == 0;
}

// Mode and owner of an existing file, to be given to its replacement.
struct FileAttrs {
    mode_t mode = kDefaultMode;
    bool haveOwner = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

FileAttrs attrsOf(const struct stat& st) {
    FileAttrs a;
    a.mode = st.st_mode & 07777;
    a.haveOwner = true;
    a.uid = st.st_uid;
    a.gid = st.st_gid;
    return a;
}

FileAttrs readAttrs(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) {
        QSLOG(SYSDEPS_EVENT, kQSLogError, "Unable to get stats for file %s err %d", path, errno);
        return FileAttrs();
    }
    return attrsOf(st);
}

// A root-owned file written beside its final place: created fresh (never
// through a link), given its final mode and owner, and synced before the
// caller renames it into place.
class NewFile {
public:
    explicit NewFile(const char* path) : m_path(path) {}
    ~NewFile() {
        if (m_fd >= 0) close(m_fd);
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    bool open() {
        if (unlink(m_path) != 0 && errno != ENOENT) return false;
        m_fd = ::open(m_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        return m_fd >= 0;
    }
    bool write(const char* p, size_t n) {
        while (n > 0) {
            ssize_t w = ::write(m_fd, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            p += w;
            n -= size_t(w);
        }
        return true;
    }
    bool write(const std::string& s) { return write(s.data(), s.size()); }
    bool setAttrs(const FileAttrs& a) {
        if (a.haveOwner && fchown(m_fd, a.uid, a.gid) != 0) return false;
        return fchmod(m_fd, a.mode) == 0;
    }
    bool finish() {
        bool ok = fsync(m_fd) == 0;
        ok = close(m_fd) == 0 && ok;
        m_fd = -1;
        return ok;
    }
    void discard() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
        unlink(m_path);
    }
    const char* path() const { return m_path; }
    int fd() const { return m_fd; }

private:
    const char* m_path;
    int m_fd = -1;
};

void logRenameFailure(const char* from, const char* to, int err) {
    QSLOG(SYSDEPS_EVENT, kQSLogError, "rename %s => %s failed with error %d", from, to, err);
}

// Root's, 0600, written beside and renamed into place; errno tells why not.
bool writeResolvRecord(const ResolvRecord& record) {
    NewFile fresh(SYSDEPS_RESOLV_RECORD ".new");
    FileAttrs root;
    root.mode = 0600;
    root.haveOwner = true;
    bool ok = fresh.open() && fresh.write(record.bytes()) && fresh.setAttrs(root) && fresh.finish() &&
              rename(fresh.path(), SYSDEPS_RESOLV_RECORD) == 0;
    if (!ok) {
        int err = errno;
        fresh.discard();
        errno = err;
        return false;
    }
    fsyncDir(kEtcDir);
    return true;
}

bool readAll(int fd, std::string& out, int& err) {
    out.clear();
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || out.size() + size_t(n) > kMaxHostsSize) {
            err = n < 0 ? errno : EFBIG;
            return false;
        }
        if (n == 0) return true;
        out.append(buf, size_t(n));
    }
}

bool readWholeFile(const char* path, std::string& out, int& err) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return false;
    }
    bool ok = readAll(fd, out, err);
    close(fd);
    return ok;
}

// The text of path when it is a regular file, read without following a link
// (ELOOP) unless asked to and without waiting on anything else (EINVAL); st
// is what was read.
bool readRegularFile(const char* path, std::string& out, struct stat& st, int& err, bool follow = false) {
    int fd = open(path, O_RDONLY | (follow ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return false;
    }
    bool ok = fstat(fd, &st) == 0;
    if (!ok) err = errno;
    else if (!S_ISREG(st.st_mode)) {
        err = EINVAL;
        ok = false;
    }
    ok = ok && readAll(fd, out, err);
    close(fd);
    return ok;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool unchangedSince(const struct stat& a, const struct stat& b) {
    return sameFile(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A hosts file that changes while the block is put in or taken out is read
// again, this often in all, after growing pauses: another program's burst of
// writes (a container tool, a list being updated) is waited out, over three
// seconds in all, while her single edit costs only the first short pause.
const int kHostsTries = 7;
const long kFirstHostsPauseMs = 50;

// Before try i (from 0): none before the first, then 50 ms doubling.
void pauseBeforeHostsTry(int i) {
    if (i == 0) return;
    long ms = kFirstHostsPauseMs << (i - 1);
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// What the last change and the last restore of /etc/hosts left undone, for
// the terminal.
std::string g_hostsChangeFailure;
std::string g_hostsRestoreFailure;

// Only root's own private record is believed.
bool readResolvRecord(ResolvRecord& record) {
    std::string stored;
    struct stat st;
    int err = 0;
    return readRegularFile(SYSDEPS_RESOLV_RECORD, stored, st, err) && st.st_uid == 0 && (st.st_mode & 077) == 0 &&
           record.parse(stored);
}

// Where the link at path points, for the log.
std::string linkTarget(const char* path) {
    char buf[4096];
    ssize_t n = readlink(path, buf, sizeof(buf) - 1);
    return n < 0 ? std::string("?") : std::string(buf, size_t(n));
}

// Lines with their line feeds; the last one may lack it.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return lines;
}

// A hosts file's text without any block of ours, built in one pass (the
// file may be large). A begin marker that no end marker follows is kept as
// an ordinary line, so that the lines after it are never lost.
struct HostsText {
    std::string rest;
    bool hadBlock = false;
    bool unterminated = false;
};

// Where the line at or after from begins with marker, or npos.
size_t findLineStartingWith(const std::string& text, size_t from, const char* marker) {
    size_t n = strlen(marker);
    if (from < text.size() && text.compare(from, n, marker) == 0) return from;
    size_t at = text.find(std::string("\n") + marker, from);
    return at == std::string::npos ? at : at + 1;
}

size_t lineEnd(const std::string& text, size_t pos) {
    size_t nl = text.find('\n', pos);
    return nl == std::string::npos ? text.size() : nl + 1;
}

HostsText withoutBlocks(const std::string& text) {
    HostsText out;
    out.rest.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t begin = findLineStartingWith(text, pos, SYSDEPS_HOSTS_BEGIN);
        if (begin == std::string::npos) break;
        size_t end = findLineStartingWith(text, lineEnd(text, begin), SYSDEPS_HOSTS_END);
        if (end == std::string::npos) {
            // No later begin marker has an end marker after it either.
            out.unterminated = true;
            break;
        }
        out.hadBlock = true;
        out.rest.append(text, pos, begin - pos);
        pos = lineEnd(text, end);
    }
    if (pos < text.size()) out.rest.append(text, pos, std::string::npos);
    return out;
}

// A file that cannot be read may hold one.
bool hostsMayHoldBlock() {
    std::string text;
    int err = 0;
    return !readWholeFile(SYSDEPS_HOSTS, text, err) ? err != ENOENT : withoutBlocks(text).hadBlock;
}

bool isDottedIpv4(const char* text) {
    in_addr a;
    return inet_pton(AF_INET, text, &a) == 1;
}

// The IPv4 address of a qualifying entry as numeric text, or false.
bool ipv4Text(const sockaddr* sa, char* out, size_t size) {
    if (!sa || sa->sa_family != AF_INET) return false;
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (in->sin_addr.s_addr == 0) return false;
    return inet_ntop(AF_INET, &in->sin_addr, out, socklen_t(size)) != nullptr;
}

int runIpv6Command(QSSysClientCmd& cmd) {
    int rc = cmd.executeAndWait(QSSysClientCmd::kEmulateSystemBehavior);
    if (rc != 0) {
        QSLOG(SESSION_EVENT, kQSLogError, "Failed to execute command %s. QSSysCmd::executeAndWait returned %d.",
              cmd.getPrintableCmdStr(), rc);
    }
    return rc;
}

// The channel's port to a gateway reached directly.
const uint16_t kChannelPort = 443;
// A chain's listing is read in a buffer that grows up to this size.
const size_t kMaxRulesListing = 64u << 20;
// What a deletion can carry after the program and "-D" (the chain included).
const size_t kMaxRuleWords = SC_MAXARGS_INT - 3;

// The ACCEPT rules of the INPUT and OUTPUT chains that carry the mark, from
// "ip6tables -S", each as its words after "-A" (the chain first); rules
// with quoted words are not ours.
std::vector<std::vector<std::string>> markedAcceptRules(const std::string& listing) {
    std::vector<std::vector<std::string>> rules;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        if (!startsWith(line, "-A INPUT ") && !startsWith(line, "-A OUTPUT ")) continue;
        if (line.find_first_of("\"'\\") != std::string::npos) continue;
        std::istringstream in(line.substr(3));
        std::vector<std::string> words;
        for (std::string w; in >> w;) words.push_back(w);
        bool marked = false;
        for (size_t i = 0; i + 1 < words.size(); i++)
            if (words[i] == "--comment" && words[i + 1] == "zr_client") marked = true;
        size_t n = words.size();
        if (marked && n >= 3 && words[n - 2] == "-j" && words[n - 1] == "ACCEPT" && n <= kMaxRuleWords)
            rules.push_back(words);
    }
    return rules;
}

// "ip6tables -S chain", read whole: a listing cut short could miss our rules,
// so a full buffer is read again in a larger one, and past the cap it fails.
bool listChain(const char* chain, std::string& listing) {
    for (size_t room = size_t(1) << 20;; room *= 4) {
        QSSysClientCmd list(ZrGetSysPaths().ip6tables, "-S", chain);
        list.setOutput("/dev/null", QSSysClientCmd::SC_TRUNCATE, QSSysClientCmd::SC_STDERR);
        list.captureOutput(room);
        if (runIpv6Command(list) != 0) return false;
        if (!list.outputTruncated()) {
            listing = list.output();
            return true;
        }
        if (room >= kMaxRulesListing) {
            QSLOG(SESSION_EVENT, kQSLogError, "The IPv6 rules of %s are over %zu bytes; our rules there are left",
                  chain, room);
            return false;
        }
    }
}

bool isValidIfName(const char* name) {
    size_t n = strlen(name);
    if (n == 0 || n >= IFNAMSIZ) return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (!isalnum(c) && c != '-' && c != '_') return false;
    }
    return true;
}

}  // namespace

namespace {

enum class HostsSetup { Done, Skipped, Changed, Failed };

// One try at putting the block at the top of /etc/hosts as it now stands.
// The file is replaced only when nothing changed it since it was read:
// Changed otherwise, and nothing was replaced.
HostsSetup putBlockIntoHosts(const std::string& block, const FileAttrs& attrs) {
    std::string old;
    struct stat st;
    int err = 0;
    if (!readRegularFile(SYSDEPS_HOSTS, old, st, err, true)) {
        QSLOG(SYSDEPS_EVENT, kQSLogError, "Failed to open %s for reading: %s", SYSDEPS_HOSTS, strerror(err));
        g_hostsChangeFailure = std::string(SYSDEPS_HOSTS) + " cannot be read (" + strerror(err) +
                               "): the tunnel's names were not added";
        return HostsSetup::Failed;
    }

    NewFile newHosts(SYSDEPS_HOSTS_NEW);
    NewFile backup(SYSDEPS_HOSTS_BACKUP_TMP);
    if (!newHosts.open()) {
        QSLOG(SYSDEPS_EVENT, kQSLogError, "Failed to open %s for writing: %s", newHosts.path(), strerror(errno));
        return HostsSetup::Skipped;
    }
    if (!backup.open()) {
        QSLOG(SYSDEPS_EVENT, kQSLogError, "Failed to open %s for writing: %s", backup.path(), strerror(errno));
        newHosts.discard();
        return HostsSetup::Skipped;
    }

    std::string rest = withoutBlocks(old).rest;
    bool ok = true;
    if (!newHosts.write(block) || !newHosts.write(rest)) {
        QSLOG(SYSDEPS_EVENT, kQSLogError, "Failed to write a line to new hosts file");
        ok = false;
    } else if (!backup.write(rest)) {
        QSLOG(SYSDEPS_EVENT, kQSLogError, "Failed to write a line to the backup hosts file");
        ok = false;
    } else if (!newHosts.setAttrs(attrs)) {
        QSLOG(SYSDEPS_EVENT, kQSLogError, "Unable to set permissions on file %s, err %d", newHosts.path(), errno);
        ok = false;
    } else if (!backup.setAttrs(attrs)) {
        QSLOG(SYSDEPS_EVENT, kQSLogError, "Unable to set permissions on file %s, err %d", backup.path(), errno);
        ok = false;
    } else if (!newHosts.finish() || !backup.finish()) {
        QSLOG(SYSDEPS_EVENT, kQSLogError, "Failed to write a line to new hosts file");
        ok = false;
    }
    if (!ok) {
        g_hostsChangeFailure = std::string(SYSDEPS_HOSTS) + ": its new file could not be written (" +
                               strerror(errno) + "); it is left as it was";
        newHosts.discard();
        backup.discard();
        return HostsSetup::Failed;
    }
    step(kStepHostsFilesWritten);

    // The backup is complete before /etc/hosts holds the block, so a restore
    // that finds the block can trust it.
    if (rename(SYSDEPS_HOSTS_BACKUP_TMP, SYSDEPS_HOSTS_BACKUP) != 0) {
        QSLOG(SYSDEPS_EVENT, kQSLogError, "Failed to rename %s to %s: %s", SYSDEPS_HOSTS_BACKUP_TMP,
              SYSDEPS_HOSTS_BACKUP, strerror(errno));
        g_hostsChangeFailure = std::string(SYSDEPS_HOSTS) + ": its copy " + SYSDEPS_HOSTS_BACKUP +
                               " could not be made (" + strerror(errno) + "); it is left as it was";
        newHosts.discard();
        backup.discard();
        return HostsSetup::Failed;
    }
    fsyncDir(kEtcDir);
    step(kStepHostsBackupInPlace);

    // A line written since the read (her editor, echo >>) must not be lost.
    struct stat now;
    if (stat(SYSDEPS_HOSTS, &now) != 0 || !unchangedSince(now, st)) {
        QSLOG(SYSDEPS_EVENT, kQSLogInfo, "%s changed while the block was added; read again", SYSDEPS_HOSTS);
        newHosts.discard();
        return HostsSetup::Changed;
    }
    if (rename(SYSDEPS_HOSTS_NEW, SYSDEPS_HOSTS) != 0) {
        int e = errno;
        QSLOG(SYSDEPS_EVENT, kQSLogError, "Failed to rename %s to %s: %s", SYSDEPS_HOSTS_NEW, SYSDEPS_HOSTS,
              strerror(e));
        g_hostsChangeFailure = std::string(SYSDEPS_HOSTS) + " cannot be replaced (" + strerror(e) +
                               "): the tunnel's names were not added, and it is left as it was";
        newHosts.discard();
        return HostsSetup::Failed;
    }
    fsyncDir(kEtcDir);
    step(kStepHostsReplaced);
    return HostsSetup::Done;
}

}  // namespace

bool isValidHostName(const char* name) {
    if (!name) return false;
    size_t n = strlen(name);
    if (n == 0 || n > 253) return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (!isalnum(c) && c != '-' && c != '.' && c != '_') return false;
    }
    return name[0] != '-' && name[0] != '.';
}

bool setupStaticHosts(IpsecSession* session, const sockaddr* oxa_ip, const char* oxa, const sockaddr* proxy_ip,
                      const char* proxy) {
    g_hostsChangeFailure.clear();
    if ((oxa_ip && oxa_ip->sa_family == AF_INET6) || (proxy_ip && proxy_ip->sa_family == AF_INET6)) return true;

    std::string proxyName;
    if (proxy) {
        const char* colon = strchr(proxy, ':');
        proxyName.assign(proxy, colon ? size_t(colon - proxy) : strlen(proxy));
        if (isDottedIpv4(proxyName.c_str())) {
            QSLOG(SYSDEPS_EVENT, kQSLogInfo,
                  "Proxy passed from UI is an IP address (%s), will not add an entry to hosts file",
                  proxyName.c_str());
            proxyName.clear();
        } else if (!proxyName.empty() && !isValidHostName(proxyName.c_str())) {
            QSLOG(SYSDEPS_EVENT, kQSLogError, "Proxy host name is not valid, will not add an entry to hosts file");
            proxyName.clear();
        }
    }
    std::string oxaName = oxa ? oxa : "";
    if (!oxaName.empty()) {
        if (isDottedIpv4(oxaName.c_str())) {
            QSLOG(SYSDEPS_EVENT, kQSLogInfo,
                  "Secure Gateway passed from UI is an IP address (%s), will not add an entry to hosts file",
                  oxaName.c_str());
            oxaName.clear();
        } else if (!isValidHostName(oxaName.c_str())) {
            QSLOG(SYSDEPS_EVENT, kQSLogError,
                  "Secure Gateway host name is not valid, will not add an entry to hosts file");
            oxaName.clear();
        }
    }

    char oxaAddr[INET_ADDRSTRLEN], proxyAddr[INET_ADDRSTRLEN];
    bool oxaQualifies = !oxaName.empty() && ipv4Text(oxa_ip, oxaAddr, sizeof(oxaAddr));
    bool proxyQualifies = !proxyName.empty() && ipv4Text(proxy_ip, proxyAddr, sizeof(proxyAddr));
    if (!oxaQualifies && !proxyQualifies) {
        QSLOG(SYSDEPS_EVENT, kQSLogInfo, "No OXA or Proxy host name to add to static hosts");
        return true;
    }

    std::string block = SYSDEPS_HOSTS_BEGIN "\n";
    if (oxaQualifies) block += std::string(oxaAddr) + "  " + oxaName + "\n";
    if (proxyQualifies) block += std::string(proxyAddr) + "  " + proxyName + "\n";
    block += SYSDEPS_HOSTS_END "\n";

    FileAttrs attrs = readAttrs(SYSDEPS_HOSTS);
    HostsSetup put = HostsSetup::Changed;
    for (int i = 0; i < kHostsTries && put == HostsSetup::Changed; i++) {
        pauseBeforeHostsTry(i);
        put = putBlockIntoHosts(block, attrs);
    }
    if (put == HostsSetup::Done || put == HostsSetup::Skipped) return true;
    if (put == HostsSetup::Changed) {
        QSLOG(SYSDEPS_EVENT, kQSLogError, "%s kept changing while the block was added: it is left as it is",
              SYSDEPS_HOSTS);
        g_hostsChangeFailure = std::string(SYSDEPS_HOSTS) +
                               " kept changing while the tunnel's names were added: it is left as it was; start "
                               "again once the program that keeps writing it is done";
    }
    // Kept only when an earlier block is still in place and needs it.
    if (!hostsMayHoldBlock()) unlink(SYSDEPS_HOSTS_BACKUP);
    return false;
}

bool setSystemDNSConfig(QSList& dns_servers, QSList& search_domains) {
    FileAttrs attrs = readAttrs(SYSDEPS_RESOLV_CONF);

    std::string text = "search";
    for (QSListItem* it = search_domains.getHead(); it; it = search_domains.getNext(it)) {
        const char* dom = static_cast<const char*>(search_domains.getValue(it));
        if (!dom || !*dom) continue;
        if (!isValidHostName(dom)) {
            QSLOG(SYSDEPS_EVENT, kQSLogError, "Ignoring a search domain that is not a valid name");
            continue;
        }
        QSLOG(SYSDEPS_EVENT, kQSLogPara, "Inserting search domain: %s", dom);
        text += " ";
        text += dom;
    }
    text += "\n";
    for (QSListItem* it = dns_servers.getHead(); it; it = dns_servers.getNext(it)) {
        const char* srv = static_cast<const char*>(dns_servers.getValue(it));
        if (!srv || !*srv) continue;
        in6_addr a6;
        if (inet_pton(AF_INET, srv, &a6) != 1 && inet_pton(AF_INET6, srv, &a6) != 1) {
            QSLOG(SYSDEPS_EVENT, kQSLogError, "Ignoring a name server that is not a numeric address");
            continue;
        }
        QSLOG(SYSDEPS_EVENT, kQSLogPara, "Inserting name server: %s", srv);
        text += "nameserver ";
        text += srv;
        text += "\n";
    }

    NewFile fresh(SYSDEPS_RESOLV_NEW);
    ResolvRecord::File ours;
    if (!fresh.open() || !fresh.write(text) || !fresh.setAttrs(attrs) ||
        !ResolvRecord::describe(fresh.fd(), text, ours) || !fresh.finish()) {
        int e = errno;
        QSLOG(SYSDEPS_EVENT, kQSLogError, "Failed to create %s with error %d", SYSDEPS_RESOLV_CONF, e);
        fresh.discard();
        return false;
    }
    step(kStepResolvNewWritten);

    // Which file is ours, recorded before it goes in: the restore (also the
    // next start's) puts the system's file back only over it. A backup that
    // already exists means an earlier file of ours is still in place: it
    // stays ours until this one replaces it.
    struct stat st;
    bool hadBackup = lstat(SYSDEPS_RESOLV_BACKUP, &st) == 0;
    ResolvRecord record;
    std::string boot = ResolvRecord::currentBootId();
    if (!hadBackup || !readResolvRecord(record) || record.bootId != boot) record.files.clear();
    record.bootId = boot;
    record.add(ours);
    if (!writeResolvRecord(record)) {
        QSLOG(SYSDEPS_EVENT, kQSLogError, "Failed to create %s with error %d", SYSDEPS_RESOLV_RECORD, errno);
        fresh.discard();
        return false;
    }
    step(kStepResolvRecordWritten);

    // The system's file is kept under the backup name while ours is in place.
    // A backup that already exists holds the system's file from a change that
    // was never restored: it is kept, never overwritten with ours.
    bool madeBackup = false;
    bool movedAway = false;
    if (hadBackup) {
        QSLOG(SYSDEPS_EVENT, kQSLogWarn, "keeping the saved resolver file %s", SYSDEPS_RESOLV_BACKUP);
    } else {
        unlink(SYSDEPS_RESOLV_BACKUP_TMP);
        if (link(SYSDEPS_RESOLV_CONF, SYSDEPS_RESOLV_BACKUP_TMP) == 0) {
            step(kStepResolvBackupLinked);
            if (rename(SYSDEPS_RESOLV_BACKUP_TMP, SYSDEPS_RESOLV_BACKUP) != 0) {
                logRenameFailure(SYSDEPS_RESOLV_BACKUP_TMP, SYSDEPS_RESOLV_BACKUP, errno);
                unlink(SYSDEPS_RESOLV_BACKUP_TMP);
                unlink(SYSDEPS_RESOLV_RECORD);
                fresh.discard();
                return false;
            }
        } else if (errno == ENOENT) {
            logRenameFailure(SYSDEPS_RESOLV_CONF, SYSDEPS_RESOLV_BACKUP, errno);
            unlink(SYSDEPS_RESOLV_RECORD);
            fresh.discard();
            return false;
        } else {
            // No hard links here: move the file aside as it is.
            if (rename(SYSDEPS_RESOLV_CONF, SYSDEPS_RESOLV_BACKUP) != 0) {
                logRenameFailure(SYSDEPS_RESOLV_CONF, SYSDEPS_RESOLV_BACKUP, errno);
                unlink(SYSDEPS_RESOLV_RECORD);
                fresh.discard();
                return false;
            }
            movedAway = true;
        }
        madeBackup = true;
        fsyncDir(kEtcDir);
        step(kStepResolvBackupInPlace);
    }

    if (rename(SYSDEPS_RESOLV_NEW, SYSDEPS_RESOLV_CONF) != 0) {
        QSLOG(SYSDEPS_EVENT, kQSLogError, "Failed to create %s with error %d", SYSDEPS_RESOLV_CONF, errno);
        fresh.discard();
        if (madeBackup) {
            if (movedAway) {
                if (rename(SYSDEPS_RESOLV_BACKUP, SYSDEPS_RESOLV_CONF) != 0)
                    logRenameFailure(SYSDEPS_RESOLV_BACKUP, SYSDEPS_RESOLV_CONF, errno);
            } else {
                unlink(SYSDEPS_RESOLV_BACKUP);
            }
            unlink(SYSDEPS_RESOLV_RECORD);
        }
        fsyncDir(kEtcDir);
        return false;
    }
    fsyncDir(kEtcDir);
    step(kStepResolvReplaced);
    return true;
}

bool changeSystemDNSSettings(IpsecSession* session, uint32_t zr_ip, DnsConfig& dns_cfg, const sockaddr* oxaIP,
                             const char* oxa, const sockaddr* proxyIP, const char* proxy) {
    if (!setupStaticHosts(session, oxaIP, oxa, proxyIP, proxy)) return false;
    return setSystemDNSConfig(dns_cfg.dns_list, dns_cfg.dns_suffix_list);
}

namespace {

// Whether text has the form of the tunnel's resolv.conf: one "search" line
// (valid names only), then name-server lines with numeric addresses only.
bool hasTunnelResolvForm(const std::string& text) {
    std::vector<std::string> lines = splitLines(text);
    if (lines.empty()) return false;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].back() != '\n') return false;
        std::string body = lines[i].substr(0, lines[i].size() - 1);
        if (i == 0) {
            if (!startsWith(body, "search")) return false;
            for (size_t pos = 6; pos < body.size();) {
                size_t end = body.find(' ', pos + 1);
                if (end == std::string::npos) end = body.size();
                if (body[pos] != ' ' || !isValidHostName(body.substr(pos + 1, end - pos - 1).c_str())) return false;
                pos = end;
            }
        } else {
            in6_addr a;
            if (!startsWith(body, "nameserver ")) return false;
            std::string addr = body.substr(strlen("nameserver "));
            if (inet_pton(AF_INET, addr.c_str(), &a) != 1 && inet_pton(AF_INET6, addr.c_str(), &a) != 1) return false;
        }
    }
    return true;
}

enum class ResolvOwner { Tunnel, Other, Unknown };

// Whether resolv.conf (r, its status) is still the file the tunnel wrote;
// why says what became of it otherwise.
ResolvOwner resolvOwner(const struct stat& r, std::string& why) {
    if (S_ISLNK(r.st_mode)) {
        why = "replaced by a link to " + linkTarget(SYSDEPS_RESOLV_CONF);
        return ResolvOwner::Other;
    }
    why = "replaced by another file";
    if (!S_ISREG(r.st_mode)) return ResolvOwner::Other;
    std::string text;
    struct stat st;
    int err = 0;
    if (!readRegularFile(SYSDEPS_RESOLV_CONF, text, st, err)) {
        // (replaced while it was read, or far larger than ours)
        if (err == ELOOP || err == EINVAL || err == EFBIG) return ResolvOwner::Other;
        why = strerror(err);
        return ResolvOwner::Unknown;
    }
    ResolvRecord record;
    if (readResolvRecord(record)) {
        if (record.holds(st, text)) return ResolvOwner::Tunnel;
        if (record.holdsFile(st)) why = "its text rewritten";
        return ResolvOwner::Other;
    }
    // A change of an older run, without a record: the text decides.
    if (hasTunnelResolvForm(text)) {
        QSLOG(SYSDEPS_EVENT, kQSLogInfo, "no record of the tunnel's %s; its text is the tunnel's", SYSDEPS_RESOLV_CONF);
        return ResolvOwner::Tunnel;
    }
    why = "not the tunnel's text, and no record of the tunnel's file";
    return ResolvOwner::Other;
}

// The system's resolv.conf goes back only over the tunnel's own file.
void restoreResolvConf() {
    struct stat b, r;
    if (lstat(SYSDEPS_RESOLV_BACKUP, &b) != 0) {
        // Nothing of ours to put back (the ordinary case at a start).
        if (errno != ENOENT) logRenameFailure(SYSDEPS_RESOLV_BACKUP, SYSDEPS_RESOLV_CONF, errno);
        unlink(SYSDEPS_RESOLV_RECORD);
        return;
    }
    std::string why;
    // A missing file is nobody's: the system's goes back.
    ResolvOwner owner = ResolvOwner::Tunnel;
    if (lstat(SYSDEPS_RESOLV_CONF, &r) == 0) {
        if (sameFile(r, b)) {
            // Cut short before our file went in: the system's file is still in place.
            QSLOG(SYSDEPS_EVENT, kQSLogInfo, "%s was not replaced; dropping %s", SYSDEPS_RESOLV_CONF,
                  SYSDEPS_RESOLV_BACKUP);
            unlink(SYSDEPS_RESOLV_BACKUP);
            unlink(SYSDEPS_RESOLV_RECORD);
            return;
        }
        owner = resolvOwner(r, why);
    }
    if (owner == ResolvOwner::Unknown) {
        // Nothing is lost: both files and the record wait for the next restore.
        QSLOG(SYSDEPS_EVENT, kQSLogWarn, "%s cannot be read (%s): it is left, and %s kept", SYSDEPS_RESOLV_CONF,
              why.c_str(), SYSDEPS_RESOLV_BACKUP);
        return;
    }
    if (owner == ResolvOwner::Other) {
        QSLOG(SYSDEPS_EVENT, kQSLogWarn, "%s is no longer the tunnel's file (%s): it is kept and %s dropped",
              SYSDEPS_RESOLV_CONF, why.c_str(), SYSDEPS_RESOLV_BACKUP);
        unlink(SYSDEPS_RESOLV_BACKUP);
    } else if (rename(SYSDEPS_RESOLV_BACKUP, SYSDEPS_RESOLV_CONF) != 0) {
        // The record stays for the next restore.
        logRenameFailure(SYSDEPS_RESOLV_BACKUP, SYSDEPS_RESOLV_CONF, errno);
        return;
    } else {
        step(kStepResolvRestored);
    }
    unlink(SYSDEPS_RESOLV_RECORD);
}

enum class HostsUndo { Done, NoBlock, LeftAlone, Unreadable, Changed, Failed };

// Takes our block out of /etc/hosts as it now stands; every other line, and
// the file's mode and owner, stay as they are. haveBackup: a change of ours
// is on record (without one, a block is still taken out, quietly otherwise).
HostsUndo takeBlockOutOfHosts(bool haveBackup) {
    struct stat l;
    if (lstat(SYSDEPS_HOSTS, &l) != 0) {
        int e = errno;
        if (haveBackup || e != ENOENT)
            QSLOG(SYSDEPS_EVENT, kQSLogWarn, "%s cannot be read: %s", SYSDEPS_HOSTS, strerror(e));
        errno = e;
        return HostsUndo::Unreadable;
    }
    // Her system's own file (a link, say to one it manages): never written
    // through, never replaced.
    if (S_ISLNK(l.st_mode)) {
        if (haveBackup)
            QSLOG(SYSDEPS_EVENT, kQSLogWarn, "%s was replaced by a link to %s: it is left as it is and %s dropped",
                  SYSDEPS_HOSTS, linkTarget(SYSDEPS_HOSTS).c_str(), SYSDEPS_HOSTS_BACKUP);
        return HostsUndo::LeftAlone;
    }
    if (!S_ISREG(l.st_mode)) {
        if (haveBackup)
            QSLOG(SYSDEPS_EVENT, kQSLogWarn,
                  "%s was replaced by something other than a file: it is left as it is and %s dropped", SYSDEPS_HOSTS,
                  SYSDEPS_HOSTS_BACKUP);
        return HostsUndo::LeftAlone;
    }
    std::string text;
    struct stat st;
    int err = 0;
    if (!readRegularFile(SYSDEPS_HOSTS, text, st, err)) {
        // Replaced since it was looked at: looked at again.
        if (err == ELOOP || err == EINVAL || err == ENOENT) return HostsUndo::Changed;
        QSLOG(SYSDEPS_EVENT, kQSLogWarn, "%s cannot be read: %s", SYSDEPS_HOSTS, strerror(err));
        errno = err;
        return HostsUndo::Unreadable;
    }
    HostsText kept = withoutBlocks(text);
    if (!kept.hadBlock) {
        if (kept.unterminated) {
            QSLOG(SYSDEPS_EVENT, kQSLogWarn, "%s holds a begin marker without an end marker: its lines are kept%s%s",
                  SYSDEPS_HOSTS, haveBackup ? "; dropping " : "", haveBackup ? SYSDEPS_HOSTS_BACKUP : "");
        } else if (haveBackup) {
            // The block never went in (or she took it out): the file is hers as it is.
            QSLOG(SYSDEPS_EVENT, kQSLogInfo, "%s holds no block; dropping %s", SYSDEPS_HOSTS, SYSDEPS_HOSTS_BACKUP);
        }
        return HostsUndo::NoBlock;
    }
    // A line written meanwhile (her editor, echo >>) must not be lost. A
    // large file is costly to write and sync: a change is looked for before
    // each step, so that a busy writer costs little more than the reads.
    auto changed = [&st] {
        struct stat now;
        return lstat(SYSDEPS_HOSTS, &now) != 0 || !unchangedSince(now, st);
    };
    if (changed()) return HostsUndo::Changed;
    NewFile fresh(SYSDEPS_HOSTS_NEW);
    bool ok = fresh.open() && fresh.write(kept.rest) && fresh.setAttrs(attrsOf(st));
    if (ok && changed()) {
        fresh.discard();
        return HostsUndo::Changed;
    }
    if (!ok || !fresh.finish()) {
        int e = errno;
        QSLOG(SYSDEPS_EVENT, kQSLogError, "Failed to write %s: %s", SYSDEPS_HOSTS_NEW, strerror(e));
        fresh.discard();
        errno = e;
        return HostsUndo::Failed;
    }
    step(kStepHostsRestoreWritten);
    if (changed()) {
        fresh.discard();
        return HostsUndo::Changed;
    }
    if (rename(SYSDEPS_HOSTS_NEW, SYSDEPS_HOSTS) != 0) {
        int e = errno;
        logRenameFailure(SYSDEPS_HOSTS_NEW, SYSDEPS_HOSTS, e);
        fresh.discard();
        errno = e;
        return HostsUndo::Failed;
    }
    fsyncDir(kEtcDir);
    if (haveBackup)
        QSLOG(SYSDEPS_EVENT, kQSLogInfo, "the tunnel's block taken out of %s; its other lines kept as they stand",
              SYSDEPS_HOSTS);
    else
        QSLOG(SYSDEPS_EVENT, kQSLogWarn, "a tunnel block without its saved copy taken out of %s; its other lines kept",
              SYSDEPS_HOSTS);
    step(kStepHostsRestored);
    return HostsUndo::Done;
}

// Also run when no change of ours is on record: a block that came back (an
// editor's buffer saved after the end) is taken out all the same.
void restoreHosts() {
    g_hostsRestoreFailure.clear();
    struct stat b;
    bool haveBackup = lstat(SYSDEPS_HOSTS_BACKUP, &b) == 0;
    if (!haveBackup && errno != ENOENT) logRenameFailure(SYSDEPS_HOSTS_BACKUP, SYSDEPS_HOSTS, errno);
    HostsUndo undo = HostsUndo::Changed;
    for (int i = 0; i < kHostsTries && undo == HostsUndo::Changed; i++) {
        pauseBeforeHostsTry(i);
        undo = takeBlockOutOfHosts(haveBackup);
    }
    int err = errno;
    switch (undo) {
    case HostsUndo::Unreadable:
        if (!haveBackup) {
            if (err != ENOENT)
                g_hostsRestoreFailure = std::string(SYSDEPS_HOSTS) + " cannot be read (" + strerror(err) +
                                        "): a block of the tunnel may still be in it";
            break;
        }
        if (err != ENOENT) {
            // Her lines written since the start are in it (a list over the
            // read bound, say): never put the old copy over them.
            QSLOG(SYSDEPS_EVENT, kQSLogWarn, "%s cannot be read (%s): it is left as it is and %s kept", SYSDEPS_HOSTS,
                  strerror(err), SYSDEPS_HOSTS_BACKUP);
            g_hostsRestoreFailure = std::string(SYSDEPS_HOSTS) + " cannot be read (" + strerror(err) +
                                    "): it is left as it is, and the next start takes the tunnel's block out of it once it can "
                                    "read it";
            break;
        }
        // Only a file that is gone is put back from the backup: the lines
        // from before the tunnel. A link, so that a file put there meanwhile
        // is never replaced.
        if (link(SYSDEPS_HOSTS_BACKUP, SYSDEPS_HOSTS) != 0) {
            err = errno;
            logRenameFailure(SYSDEPS_HOSTS_BACKUP, SYSDEPS_HOSTS, err);
            g_hostsRestoreFailure = std::string(SYSDEPS_HOSTS) + " could not be put back from " +
                                    SYSDEPS_HOSTS_BACKUP + " (" + strerror(err) + "); the next start tries again";
        } else {
            unlink(SYSDEPS_HOSTS_BACKUP);
            QSLOG(SYSDEPS_EVENT, kQSLogWarn, "%s put back from %s", SYSDEPS_HOSTS, SYSDEPS_HOSTS_BACKUP);
        }
        break;
    case HostsUndo::Changed:
        QSLOG(SYSDEPS_EVENT, kQSLogWarn, "%s kept changing while the block was taken out; %s", SYSDEPS_HOSTS,
              haveBackup ? SYSDEPS_HOSTS_BACKUP " kept for the next restore" : "it waits for the next restore");
        g_hostsRestoreFailure = std::string(SYSDEPS_HOSTS) +
                                " kept changing while the tunnel's block was taken out: the block is still in it, "
                                "and the next start takes it out";
        break;
    case HostsUndo::Failed:
        // The block and the backup wait for the next restore.
        g_hostsRestoreFailure = std::string(SYSDEPS_HOSTS) + ": the tunnel's block could not be taken out (" +
                                strerror(err) + "); the next start tries again";
        break;
    default:
        if (haveBackup) unlink(SYSDEPS_HOSTS_BACKUP);
    }
}

}  // namespace

void restoreDNSSettings(IpsecSession* session) {
    QSLOG(SYSDEPS_EVENT, kQSLogInfo, "restoring DNS settings...");
    // Files of a change that was cut short; never trusted.
    unlink(SYSDEPS_RESOLV_NEW);
    unlink(SYSDEPS_RESOLV_BACKUP_TMP);
    unlink(SYSDEPS_RESOLV_RECORD ".new");
    unlink(SYSDEPS_HOSTS_NEW);
    unlink(SYSDEPS_HOSTS_BACKUP_TMP);

    restoreResolvConf();
    restoreHosts();
    fsyncDir(kEtcDir);
}

std::string SysHostsChangeFailure() { return g_hostsChangeFailure; }

std::string SysHostsRestoreFailure() { return g_hostsRestoreFailure; }

bool changeSystemWINSSettings(WinsConfig& dns_cfg) { return true; }

void restoreWINSSettings() {}

bool SysDisableIPV6onTun(const char* ifname) {
    if (!ifname || !*ifname) {
        QSLOG(SESSION_EVENT, kQSLogInfo, "No tun interface name found, tun0 will be used.");
        ifname = "tun0";
    }
    if (!isValidIfName(ifname)) {
        QSLOG(SESSION_EVENT, kQSLogError, "Interface name is not valid; IPv6 left as it is");
        return false;
    }
    std::string arg = std::string("net.ipv6.conf.") + ifname + ".disable_ipv6=1";
    QSSysClientCmd cmd(ZrGetSysPaths().sysctl, arg.c_str());
    cmd.setOutput("/dev/null", QSSysClientCmd::SC_TRUNCATE, QSSysClientCmd::SC_STDBOTH);
    return runIpv6Command(cmd) == 0;
}

bool SysSetupIPV6Firewall(const sockaddr* firstHop) {
    std::string rules =
        "*filter\n"
        "-I INPUT 1 -j DROP -m comment --comment zr_client\n"
        "-I OUTPUT 1 -j DROP -m comment --comment zr_client\n"
        "-I FORWARD 1 -j DROP -m comment --comment zr_client\n";
    char hop[INET6_ADDRSTRLEN] = "";
    uint16_t port = 0;
    if (firstHop && firstHop->sa_family == AF_INET6) {
        const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(firstHop);
        if (!inet_ntop(AF_INET6, &in6->sin6_addr, hop, sizeof(hop))) hop[0] = 0;
        // A gateway reached directly is given without its port: the channel's 443.
        port = in6->sin6_port ? ntohs(in6->sin6_port) : kChannelPort;
    }
    if (hop[0]) {
        // Inserted after the DROP rules, so placed above them: only what the
        // channel needs. Its own TCP connection (in: only as part of it, so a
        // forged source finds nothing open; RELATED lets a router's Packet Too
        // Big for it through), and neighbour and router discovery as RFC 4861
        // receives them (hop limit 255; advertisements from a link-local router).
        const std::string mark = " -j ACCEPT -m comment --comment zr_client\n";
        const std::string h = std::string(hop) + "/128", p = std::to_string(port);
        rules += "-I INPUT 1 -s " + h + " -p tcp -m tcp --sport " + p +
                 " -m conntrack --ctstate RELATED,ESTABLISHED" + mark;
        rules += "-I INPUT 1 -p ipv6-icmp -m conntrack --ctstate RELATED --ctproto tcp --ctorigdst " + h +
                 " --ctorigdstport " + p + mark;
        rules += "-I OUTPUT 1 -d " + h + " -p tcp -m tcp --dport " + p + mark;
        const std::string ndp = " -p ipv6-icmp -m icmp6 --icmpv6-type ";
        const std::string hl255 = " -m hl --hl-eq 255";
        for (const char* chain : {"INPUT", "OUTPUT"}) {
            for (const char* type : {"neighbour-solicitation", "neighbour-advertisement"})
                rules += std::string("-I ") + chain + " 1" + ndp + type + hl255 + mark;
        }
        // The route to the first hop may be learnt from the router's
        // advertisements: it would expire under the DROP rules.
        rules += "-I INPUT 1 -s fe80::/10" + ndp + "router-advertisement" + hl255 + mark;
        rules += "-I OUTPUT 1 -d ff02::2/128" + ndp + "router-solicitation" + hl255 + mark;
        QSLOG(SESSION_EVENT, kQSLogInfo, "IPv6 first hop %s stays reachable on TCP port %u", hop, unsigned(port));
    }
    rules += "COMMIT\n";
    // A private folder that only root can enter holds the rules file.
    char dir[] = "/tmp/ip6tables.XXXXXX";
    if (!mkdtemp(dir)) {
        QSLOG(SESSION_EVENT, kQSLogError, "Failed to create a private folder for the IPv6 rules: %d", errno);
        return false;
    }
    std::string path = std::string(dir) + "/ip6tables.txt";
    bool ok = false;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        QSLOG(SESSION_EVENT, kQSLogError, "Failed to create %s: %d", path.c_str(), errno);
    } else {
        size_t n = rules.size();
        bool written = write(fd, rules.data(), n) == ssize_t(n);
        written = close(fd) == 0 && written;
        if (!written) {
            QSLOG(SESSION_EVENT, kQSLogError, "Failed to write %s", path.c_str());
        } else {
            QSSysClientCmd cmd(ZrGetSysPaths().ip6tablesRestore, "-n", path.c_str());
            ok = runIpv6Command(cmd) == 0;
        }
    }
    if ((unlink(path.c_str()) != 0 && errno != ENOENT) || rmdir(dir) != 0) {
        QSLOG(SESSION_EVENT, kQSLogWarn, "Temporary file %s is not removed.", path.c_str());
    }
    return ok;
}

bool SysRemoveIPV6Firewall() {
    static const char* const kChains[] = {"INPUT", "OUTPUT", "FORWARD"};
    bool all = true;
    for (const char* chain : kChains) {
        QSSysClientCmd cmd(ZrGetSysPaths().ip6tables, "-D", chain, "-j", "DROP", "-m", "comment", "--comment",
                           "zr_client");
        cmd.setOutput("/dev/null", QSSysClientCmd::SC_TRUNCATE, QSSysClientCmd::SC_STDBOTH);
        if (runIpv6Command(cmd) != 0) all = false;
    }
    // The first hop's rules name its address, which a later start does not
    // know: they are found by their mark, in each chain's whole listing.
    for (const char* chain : {"INPUT", "OUTPUT"}) {
        std::string listing;
        if (!listChain(chain, listing)) {
            all = false;
            continue;
        }
        for (const std::vector<std::string>& rule : markedAcceptRules(listing)) {
            QSSysClientCmd del(ZrGetSysPaths().ip6tables, "-D");
            for (const std::string& word : rule) del.appendArg(word);
            del.setOutput("/dev/null", QSSysClientCmd::SC_TRUNCATE, QSSysClientCmd::SC_STDBOTH);
            runIpv6Command(del);
        }
    }
    return all;
}

namespace {

bool readResolvLines(std::vector<std::string>& lines) {
    std::string text;
    int err = 0;
    if (!readWholeFile(SYSDEPS_RESOLV_CONF, text, err)) {
        QSLOG(SYSDEPS_EVENT, kQSLogError, "Failed to open %s for reading: %s", SYSDEPS_RESOLV_CONF, strerror(err));
        return false;
    }
    lines = splitLines(text);
    return true;
}

void appendWords(const std::string& text, size_t from, QSList& out, const char* what) {
    size_t i = from;
    while (i < text.size()) {
        while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) i++;
        size_t j = i;
        while (j < text.size() && !isspace(static_cast<unsigned char>(text[j]))) j++;
        if (j > i) {
            char* word = strndup(text.c_str() + i, j - i);
            if (word) {
                QSLOG(SYSDEPS_EVENT, kQSLogInfo, "found %s %s", what, word);
                out.insertTail(word);
            }
        }
        i = j;
    }
}

}  // namespace

bool getResolvConfDnsServers(QSList& out) {
    std::vector<std::string> lines;
    if (!readResolvLines(lines)) return false;
    for (const std::string& line : lines) {
        if (!startsWith(line, "nameserver ")) continue;
        std::string rest = line.substr(strlen("nameserver "));
        size_t b = rest.find_first_not_of(" \t");
        if (b == std::string::npos) continue;
        size_t e = rest.find_first_of(" \t\r\n", b);
        std::string srv = rest.substr(b, e == std::string::npos ? std::string::npos : e - b);
        char* copy = strdup(srv.c_str());
        if (!copy) continue;
        QSLOG(SYSDEPS_EVENT, kQSLogInfo, "found DNS server %s", copy);
        out.insertTail(copy);
    }
    return true;
}

bool getResolvConfSearchDomains(QSList& out) {
    std::vector<std::string> lines;
    if (!readResolvLines(lines)) return false;
    for (const std::string& line : lines) {
        if (startsWith(line, "search ")) appendWords(line, strlen("search "), out, "search domain");
    }
    return true;
}

void removeDuplicateDomains(QSList& list, const QSList& other) {
    QSListItem* it = list.getHead();
    while (it) {
        QSListItem* next = list.getNext(it);
        const char* dom = static_cast<const char*>(list.getValue(it));
        for (QSListItem* o = other.getHead(); o && dom; o = other.getNext(o)) {
            const char* od = static_cast<const char*>(other.getValue(o));
            if (od && strcasecmp(dom, od) == 0) {
                list.remove(it);
                break;
            }
        }
        it = next;
    }
}
