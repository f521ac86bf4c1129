// TIMEOUT: 1200
// DNS, hosts and IPv6 changes inside the lab's client: before, during and after
// each change, and the restore at start after a process killed in the middle.
#include "tests/lab/KillAtCall.h"
#include "tests/lab/Lab.h"
#include "tests/lab/TestFiles.h"
#include "tests/qszrsvc/Ipv6Rules.h"
#include "tests/qszrsvc/ZrTestLog.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <fstream>
#include <sstream>

#include "xplatform/qszrsvc/QSSysClientCmd.h"
#include "xplatform/qszrsvc/ResolvRecord.h"
#include "xplatform/qszrsvc/SysDeps.h"
#include "xplatform/qszrsvc/ZrSysPaths.h"

namespace {

using testfiles::exists;
using testfiles::readFile;

const char kResolvOrig[] = "# lab resolver\nnameserver 172.16.1.1\noptions ndots:1\n";
const char kHostsOrig[] = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost\n172.16.1.1 router\n";
const mode_t kResolvMode = 0604;
const mode_t kHostsMode = 0640;

// Unlinks first so the path becomes a new regular file: an ofstream on a symlink would write
// through to its target. The mode is set by chmod afterwards, so the umask does not affect it.
// Returns false if the stream failed or chmod failed.
bool writeFile(const std::string& path, const std::string& text, mode_t mode) {
    unlink(path.c_str());
    std::ofstream f(path, std::ios::binary);
    f << text;
    f.close();
    return f.good() && chmod(path.c_str(), mode) == 0;
}

// Returns the permission bits, including setuid, setgid and sticky (07777). stat follows symlinks,
// so a link reports its target's mode. A path that cannot be stat'ed gives 0, which never equals
// kResolvMode or kHostsMode.
mode_t modeOf(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Every file the DNS change and restore may leave beside /etc, including the record's ".new"
// temporary. After each completed restore the tests check that none of these exist.
const char* const kOurFiles[] = {SYSDEPS_RESOLV_BACKUP, SYSDEPS_HOSTS_BACKUP,     SYSDEPS_HOSTS_NEW,
                                 SYSDEPS_HOSTS_BACKUP_TMP, SYSDEPS_RESOLV_NEW, SYSDEPS_RESOLV_BACKUP_TMP,
                                 SYSDEPS_RESOLV_RECORD, SYSDEPS_RESOLV_RECORD ".new"};

// Known /etc files and none of ours; in the client child.
void resetEtc(const std::string& resolv = kResolvOrig, const std::string& hosts = kHostsOrig) {
    // Leftovers from an earlier case are removed, so a stale backup or record cannot steer this
    // case's change or restore.
    for (const char* f : kOurFiles) unlink(f);
    // ASSERT_TRUE in a void function returns from resetEtc on failure, so the second file is not
    // written after the first one fails.
    ASSERT_TRUE(writeFile(SYSDEPS_RESOLV_CONF, resolv, kResolvMode));
    ASSERT_TRUE(writeFile(SYSDEPS_HOSTS, hosts, kHostsMode));
}

// Returns a malloc'd copy, the form in which these tests put strings into the DnsConfig lists.
char* dup(const char* s) { return strdup(s); }

// The struct is zeroed, so the port and padding are 0. If inet_pton cannot parse the text, the
// address stays 0.0.0.0.
sockaddr_in v4(const char* a) {
    sockaddr_in s;
    memset(&s, 0, sizeof(s));
    s.sin_family = AF_INET;
    inet_pton(AF_INET, a, &s.sin_addr);
    return s;
}

// The flow info, scope id and port stay zero, as in v4. Callers set sin6_port themselves when a
// port matters.
sockaddr_in6 v6(const char* a) {
    sockaddr_in6 s;
    memset(&s, 0, sizeof(s));
    s.sin6_family = AF_INET6;
    inet_pton(AF_INET6, a, &s.sin6_addr);
    return s;
}

// Appends in the given order, so the nameserver and search lines later appear in that same order
// in resolv.conf.
void fillDns(DnsConfig& cfg, const std::vector<const char*>& servers, const std::vector<const char*>& suffixes) {
    for (const char* s : servers) cfg.dns_list.insertTail(dup(s));
    for (const char* s : suffixes) cfg.dns_suffix_list.insertTail(dup(s));
}

// Files in /tmp whose name starts with prefix.
int tmpEntries(const char* prefix) {
    // Returns -1 when /tmp cannot be opened, so a caller comparing counts sees a mismatch rather
    // than a false 0.
    int n = 0;
    DIR* d = opendir("/tmp");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        // A prefix match over strlen(prefix) bytes: "ip6tables" counts both "ip6tables.txt" and
        // "ip6tables-XXXX".
        if (strncmp(e->d_name, prefix, strlen(prefix)) == 0) n++;
    }
    closedir(d);
    return n;
}

// Drops only the snapshot's "/etc/hosts" file line, which is 16 characters including the trailing
// space. This lets a case whose stale block is removed for good still compare everything else.
lab::Snapshot withoutHosts(const lab::Snapshot& s) {
    lab::Snapshot r = s;
    r.lines.clear();
    for (const std::string& line : s.lines)
        if (line.compare(0, 16, "file /etc/hosts ") != 0) r.lines.push_back(line);
    return r;
}

class SysDepsLab : public ::testing::Test {
protected:
    // A function-local static, so every test in this process shares one Lab. It is built on first
    // use, after gtest has started.
    static lab::Lab& theLab() {
        static lab::Lab l;
        return l;
    }
    // Each test starts from the known /etc files with none of ours. "before" is the whole-host
    // snapshot that most tests must reach again at their end.
    void SetUp() override {
        LAB_UP_OR_SKIP(theLab());
        // The lambda runs in the client. Its return value comes back as the code checked against
        // 0.
        ASSERT_EQ(0, theLab().runInClient([] {
            resetEtc();
            return 0;
        }));
        before = theLab().snapshot();
        ASSERT_TRUE(before.ok);
    }
    // The start of a new process: restore, then the host is as before.
    void expectRestoredAtStart() {
        // The restore runs in a fresh client process with nothing in memory from the change, as at
        // a service start, so it must work from the files on disk alone.
        ASSERT_EQ(0, theLab().runInClient([] {
            restoreDNSSettings(nullptr);
            return 0;
        }));
        lab::Snapshot after = theLab().snapshot();
        // On a mismatch the diff is printed and the remaining checks still run.
        EXPECT_TRUE(before == after) << before.diff(after);
    }
    lab::Lab& l() { return theLab(); }
    lab::Snapshot before;
};

// One resolv.conf change: the servers and suffixes given, the search order, and the exact
// resolv.conf text expected.
struct DnsCase {
    const char* name;
    std::vector<const char*> servers;
    std::vector<const char*> suffixes;
    DnsSearchOrder order;
    const char* expected;
};

TEST_F(SysDepsLab, DnsChangeAndRestoreWithSuffixesAndSearchOrder) {
    const DnsCase cases[] = {
        {"two suffixes", {"10.9.0.53", "10.9.0.54"}, {"corp.example", "eng.corp.example"}, kClientFirst,
         "search corp.example eng.corp.example\nnameserver 10.9.0.53\nnameserver 10.9.0.54\n"},
        {"no suffix", {"10.9.0.53"}, {}, kDeviceFirst, "search\nnameserver 10.9.0.53\n"},
        {"device only changes nothing", {"10.9.0.53"}, {"corp.example"}, kDeviceOnly,
         "search corp.example\nnameserver 10.9.0.53\n"},
        {"names and servers that would inject lines are left out",
         {"10.9.0.53\nnameserver 6.6.6.6", "", "not-an-address", "10.9.0.54"},
         {"corp.example\nnameserver 6.6.6.6", "a b", "ok.example", "bad\r"},
         kClientFirst, "search ok.example\nnameserver 10.9.0.54\n"},
        {"no servers", {}, {"corp.example"}, kClientFirst, "search corp.example\n"},
    };
    // Each case starts from freshly reset files and ends with a restore in a new process.
    for (const DnsCase& c : cases) {
        // Tags every failure inside the loop body with the case's name.
        SCOPED_TRACE(c.name);
        ASSERT_CLIENT_RC(0, [&] {
            resetEtc();
            return 0;
        });
        ASSERT_CLIENT_RC(0, [&] {
            DnsConfig cfg;
            fillDns(cfg, c.servers, c.suffixes);
            cfg.dns_search_order = c.order;
            // The gateway's name is the same text as its address, so no hosts entry is needed and
            // /etc/hosts must stay as it is.
            sockaddr_in gw = v4("198.51.100.2");
            // A gateway given by address: the hosts file stays as it is.
            EXPECT_TRUE(changeSystemDNSSettings(nullptr, 0, cfg, reinterpret_cast<sockaddr*>(&gw),
                                                "198.51.100.2", reinterpret_cast<sockaddr*>(&gw), nullptr));
            // Checks the whole file, so a line left over from the original text, or an extra line,
            // would fail.
            EXPECT_EQ(c.expected, readFile(SYSDEPS_RESOLV_CONF));
            // The rewritten resolv.conf keeps the system file's 0604 mode rather than a default.
            EXPECT_EQ(kResolvMode, modeOf(SYSDEPS_RESOLV_CONF));
            // The backup holds the system's text from before the change.
            EXPECT_EQ(kResolvOrig, readFile(SYSDEPS_RESOLV_BACKUP));
            EXPECT_EQ(kHostsOrig, readFile(SYSDEPS_HOSTS));
            // With no hosts entry needed, neither the hosts backup nor the resolv.conf temporary
            // may remain.
            EXPECT_FALSE(exists(SYSDEPS_HOSTS_BACKUP));
            EXPECT_FALSE(exists(SYSDEPS_RESOLV_NEW));
            return 0;
        });
        // The snapshot is taken from outside the client process, so it shows what the change left
        // on disk, not what the process still holds.
        lab::Snapshot during = l().snapshot();
        std::string d = before.diff(during);
        // Both resolv.conf and the backup appear in the diff with mode 0604, so the backup keeps
        // the original file's mode too.
        EXPECT_NE(std::string::npos, d.find("+ file /etc/resolv.conf mode 0604")) << d;
        EXPECT_NE(std::string::npos, d.find("+ file /etc/hlvn-zr-resolv.conf mode 0604")) << d;
        EXPECT_EQ(before.file("/etc/hosts"), during.file("/etc/hosts"));
        // A DNS change must not touch the routing table.
        EXPECT_EQ(before.section("route"), during.section("route"));
        // Asserts that the restore, run in another process, returns the host to "before". The
        // loop's next case then starts from reset files.
        expectRestoredAtStart();
    }
}

TEST_F(SysDepsLab, ResolvConfSymlinkComesBackAsSymlink) {
    // resolv.conf is made a symlink to a stub file in /tmp, as some systems have it.
    ASSERT_CLIENT_RC(0, [] {
        EXPECT_TRUE(writeFile("/tmp/stub-resolv.conf", "nameserver 127.0.0.53\n", 0644));
        unlink(SYSDEPS_RESOLV_CONF);
        EXPECT_EQ(0, symlink("/tmp/stub-resolv.conf", SYSDEPS_RESOLV_CONF));
        return 0;
    });
    lab::Snapshot linked = l().snapshot();
    // ASSERT: if the snapshot does not report a link, the later comparison of link to link would
    // prove nothing.
    ASSERT_NE(std::string::npos, linked.file("/etc/resolv.conf").find("symlink")) << linked.text();
    ASSERT_CLIENT_RC(0, [] {
        DnsConfig cfg;
        fillDns(cfg, {"10.9.0.53"}, {"corp.example"});
        // The change replaces the link itself with a regular file and never writes through the
        // link.
        EXPECT_TRUE(setSystemDNSConfig(cfg.dns_list, cfg.dns_suffix_list));
        struct stat st;
        EXPECT_EQ(0, lstat(SYSDEPS_RESOLV_CONF, &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The regular file put in place of the link has mode 0644.
        EXPECT_EQ(0644u, st.st_mode & 07777);
        // The link's target keeps its text, which proves the change did not write through the
        // link.
        EXPECT_EQ("nameserver 127.0.0.53\n", readFile("/tmp/stub-resolv.conf"));
        restoreDNSSettings(nullptr);
        return 0;
    });
    lab::Snapshot after = l().snapshot();
    // After the restore, /etc/resolv.conf is the same link to the same target as before the
    // change.
    EXPECT_TRUE(linked == after) << linked.diff(after);
}

TEST_F(SysDepsLab, SecondChangeWithoutRestoreKeepsTheSystemsFile) {
    ASSERT_CLIENT_RC(0, [] {
        // Two changes with no restore between them, as when a session's settings change while
        // connected.
        for (const char* srv : {"10.9.0.53", "10.9.0.99"}) {
            DnsConfig cfg;
            fillDns(cfg, {srv}, {});
            EXPECT_TRUE(setSystemDNSConfig(cfg.dns_list, cfg.dns_suffix_list));
        }
        // Only the second change's server is in place. No suffixes were given, so a bare "search"
        // line is written.
        EXPECT_EQ("search\nnameserver 10.9.0.99\n", readFile(SYSDEPS_RESOLV_CONF));
        // The backup still holds the system's file, not the first change's text, so the restore
        // returns to the true original.
        EXPECT_EQ(kResolvOrig, readFile(SYSDEPS_RESOLV_BACKUP));
        return 0;
    });
    expectRestoredAtStart();
}

TEST_F(SysDepsLab, RestoreWithNothingChangedTouchesNothing) {
    // A restore with no backups and no record must leave every file alone. A WINS change with an
    // empty config succeeds and also changes nothing.
    ASSERT_CLIENT_RC(0, [] {
        restoreDNSSettings(nullptr);
        restoreWINSSettings();
        WinsConfig w;
        EXPECT_TRUE(changeSystemWINSSettings(w));
        return 0;
    });
    lab::Snapshot after = l().snapshot();
    EXPECT_TRUE(before == after) << before.diff(after);
}

// One hosts-file case: the initial file, the gateway's name and address, the proxy's name and
// address, and what hosts and its backup must hold.
struct HostsCase {
    const char* name;
    const char* initial;
    const char* oxa;
    const char* oxaAddr;  // "" zero, "v6:" prefix for IPv6
    const char* proxy;
    const char* proxyAddr;
    const char* block;   // expected block lines; nullptr: hosts untouched
    const char* backup;  // expected backup when block is set
};

// A file with a block left by an earlier run. kStaleRest is that file with the block taken out.
// kUnterminated has a begin marker but no end marker.
const char kStale[] =
    "127.0.0.1\tlocalhost\n# BEGIN hosts added by Zirvane\n198.51.100.7  old.example\n"
    "# END hosts added by Zirvane\n10.1.1.1 printer\n";
const char kStaleRest[] = "127.0.0.1\tlocalhost\n10.1.1.1 printer\n";
const char kUnterminated[] = "127.0.0.1\tlocalhost\n# BEGIN hosts added by Zirvane\n10.1.1.1 printer\n";

sockaddr_storage addrOf(const char* text) {
    sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    if (strncmp(text, "v6:", 3) == 0) {
        sockaddr_in6 a = v6(text + 3);
        memcpy(&ss, &a, sizeof(a));
    } else if (*text) {
        sockaddr_in a = v4(text);
        memcpy(&ss, &a, sizeof(a));
    } else {
        // The family is set so the callee sees an IPv4 address of zero rather than an unset
        // family.
        ss.ss_family = AF_INET;
    }
    return ss;
}

TEST_F(SysDepsLab, HostsBlockInsertedReplacedAndRemoved) {
    const HostsCase cases[] = {
        {"gateway by name", kHostsOrig, "gw.example", "198.51.100.2", nullptr, "198.51.100.2",
         "198.51.100.2  gw.example\n", kHostsOrig},
        {"gateway through a named proxy", kHostsOrig, "gw.example", "", "proxy.example:3128", "172.16.1.1",
         "172.16.1.1  proxy.example\n", kHostsOrig},
        {"gateway and proxy without port", kHostsOrig, "gw.example", "198.51.100.2", "proxy.example",
         "172.16.1.1", "198.51.100.2  gw.example\n172.16.1.1  proxy.example\n", kHostsOrig},
        {"stale block replaced by one block", kStale, "gw.example", "198.51.100.2", nullptr, "198.51.100.2",
         "198.51.100.2  gw.example\n", kStaleRest},
        {"unterminated marker keeps the lines after it", kUnterminated, "gw.example", "198.51.100.2", nullptr,
         "198.51.100.2", "198.51.100.2  gw.example\n", kUnterminated},
        {"gateway by address, no proxy", kHostsOrig, "198.51.100.2", "198.51.100.2", nullptr, "198.51.100.2",
         nullptr, nullptr},
        {"proxy by address", kHostsOrig, "", "", "172.16.1.1:3128", "172.16.1.1", nullptr, nullptr},
        {"IPv6 gateway", kHostsOrig, "gw.example", "v6:2001:db8::2", nullptr, "v6:2001:db8::2", nullptr,
         nullptr},
        {"gateway name with a line break", kHostsOrig, "gw.example\n6.6.6.6 bank.example", "198.51.100.2",
         nullptr, "198.51.100.2", nullptr, nullptr},
        {"gateway address 0.0.0.0", kHostsOrig, "gw.example", "0.0.0.0", nullptr, "", nullptr, nullptr},
    };
    for (const HostsCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_CLIENT_RC(0, [&] {
            resetEtc(kResolvOrig, c.initial);
            return 0;
        });
        lab::Snapshot start = l().snapshot();
        ASSERT_CLIENT_RC(0, [&] {
            DnsConfig cfg;
            fillDns(cfg, {"10.9.0.53"}, {"corp.example"});
            // Both addresses are built in sockaddr_storage, so an IPv6 value fits. They are passed
            // as sockaddr*.
            sockaddr_storage oxaIp = addrOf(c.oxaAddr), proxyIp = addrOf(c.proxyAddr);
            EXPECT_TRUE(changeSystemDNSSettings(nullptr, 0, cfg, reinterpret_cast<sockaddr*>(&oxaIp), c.oxa,
                                                reinterpret_cast<sockaddr*>(&proxyIp), c.proxy));
            EXPECT_EQ("search corp.example\nnameserver 10.9.0.53\n", readFile(SYSDEPS_RESOLV_CONF));
            // The block goes at the top: the begin marker, the block's lines, the end marker, then
            // the backup's text, which is the file with any old block taken out.
            if (c.block) {
                // The same text, kept as "rest", is checked as the backup's content below.
                std::string rest = c.backup;
                EXPECT_EQ(std::string(SYSDEPS_HOSTS_BEGIN "\n") + c.block + SYSDEPS_HOSTS_END "\n" + rest,
                          readFile(SYSDEPS_HOSTS));
                EXPECT_EQ(rest, readFile(SYSDEPS_HOSTS_BACKUP));
                // The backup keeps /etc/hosts' 0640 mode, not the default mode of a new file.
                EXPECT_EQ(kHostsMode, modeOf(SYSDEPS_HOSTS_BACKUP));
            } else {
                EXPECT_EQ(c.initial, readFile(SYSDEPS_HOSTS));
                EXPECT_FALSE(exists(SYSDEPS_HOSTS_BACKUP));
            }
            EXPECT_EQ(kHostsMode, modeOf(SYSDEPS_HOSTS));
            // Neither temporary may outlive a successful change.
            EXPECT_FALSE(exists(SYSDEPS_HOSTS_NEW));
            EXPECT_FALSE(exists(SYSDEPS_HOSTS_BACKUP_TMP));
            restoreDNSSettings(nullptr);
            // Every block is gone; the rest is as it was.
            EXPECT_EQ(c.block ? c.backup : c.initial, readFile(SYSDEPS_HOSTS));
            EXPECT_EQ(kHostsMode, modeOf(SYSDEPS_HOSTS));
            EXPECT_EQ(kResolvOrig, readFile(SYSDEPS_RESOLV_CONF));
            return 0;
        });
        // Only a stale block is gone for good.
        lab::Snapshot after = l().snapshot();
        // Outside /etc/hosts the host must always match its start. Only a stale block's removal is
        // allowed to differ.
        EXPECT_TRUE(withoutHosts(start) == withoutHosts(after)) << start.diff(after);
        // This compares pointers. It works because the stale case holds kStale itself.
        if (c.initial != kStale) {
            EXPECT_TRUE(start == after) << start.diff(after);
        }
    }
}

TEST_F(SysDepsLab, MissingHostsFileFailsAndLeavesResolvConf) {
    ASSERT_CLIENT_RC(0, [] {
        // With /etc/hosts gone, the hosts step fails before resolv.conf is touched. That is why
        // the system's resolv.conf is still in place and none of our files exist.
        unlink(SYSDEPS_HOSTS);
        DnsConfig cfg;
        fillDns(cfg, {"10.9.0.53"}, {});
        sockaddr_in gw = v4("198.51.100.2");
        EXPECT_FALSE(changeSystemDNSSettings(nullptr, 0, cfg, reinterpret_cast<sockaddr*>(&gw), "gw.example",
                                             reinterpret_cast<sockaddr*>(&gw), nullptr));
        EXPECT_EQ(kResolvOrig, readFile(SYSDEPS_RESOLV_CONF));
        for (const char* f : kOurFiles) EXPECT_FALSE(exists(f)) << f;
        // hosts is put back with its usual mode so the final snapshot can equal "before".
        EXPECT_TRUE(writeFile(SYSDEPS_HOSTS, kHostsOrig, kHostsMode));
        return 0;
    });
    lab::Snapshot after = l().snapshot();
    EXPECT_TRUE(before == after) << before.diff(after);
}

TEST_F(SysDepsLab, RestoreDistrustsBackupWhenHostsHoldsNoBlock) {
    ASSERT_CLIENT_RC(0, [] {
        // A backup whose block never went in, and a hosts file edited since.
        EXPECT_TRUE(writeFile(SYSDEPS_HOSTS_BACKUP, "127.0.0.1 stale\n", 0644));
        EXPECT_TRUE(writeFile(SYSDEPS_HOSTS_NEW, "# BEGIN hosts added by Zirvane\n", 0600));
        // With no block in /etc/hosts, the restore discards both files and installs neither. The
        // current file is newer than the backup.
        restoreDNSSettings(nullptr);
        EXPECT_EQ(kHostsOrig, readFile(SYSDEPS_HOSTS));
        EXPECT_FALSE(exists(SYSDEPS_HOSTS_BACKUP));
        EXPECT_FALSE(exists(SYSDEPS_HOSTS_NEW));
        return 0;
    });
    lab::Snapshot after = l().snapshot();
    EXPECT_TRUE(before == after) << before.diff(after);
}

// One DNS change (hosts block and resolv.conf) as the session makes it.
void changeOnce() {
    // The result is ignored. Callers either check the files afterwards or kill the process partway
    // through.
    DnsConfig cfg;
    fillDns(cfg, {"10.9.0.53"}, {"corp.example"});
    sockaddr_in gw = v4("198.51.100.2");
    changeSystemDNSSettings(nullptr, 0, cfg, reinterpret_cast<sockaddr*>(&gw), "gw.example",
                            reinterpret_cast<sockaddr*>(&gw), nullptr);
}

// A command line run in the client, as she (through sudo) or her system's
// manager would; true when it succeeded.
bool sh(const std::string& script) { return lab::runCapture({"/bin/sh", "-c", script}, nullptr, 60) == 0; }

// A script run once, while the restore has written its new hosts file and
// not yet renamed it into place.
std::string g_scriptWhileRestoring;
// Called by the sysdeps step hook with each step id. It acts only at kStepHostsRestoreWritten,
// when the restore's new file is written but not yet renamed.
void runWhileRestoring(int s) {
    if (s != kStepHostsRestoreWritten || g_scriptWhileRestoring.empty()) return;
    std::string script;
    // The swap empties the global before the script runs. A second arrival at the step then does
    // nothing, and the empty global later proves the step was reached.
    script.swap(g_scriptWhileRestoring);
    EXPECT_TRUE(sh(script)) << script;
}

const char kBlock[] = SYSDEPS_HOSTS_BEGIN "\n198.51.100.2  gw.example\n" SYSDEPS_HOSTS_END "\n";
const char kHerLine[] = "10.1.2.3 test.internal\n";
const char kHostsSedChanged[] = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost\n172.16.1.9 router\n";
// These macros are plain string literals, so they can be joined with " && " into longer scripts
// below.
#define APPEND_HER_LINE "echo '10.1.2.3 test.internal' >> /etc/hosts"
#define SED_HER_LINE "sed -i 's/^172.16.1.1 router$/172.16.1.9 router/' /etc/hosts"

// What she and her system do to /etc/hosts while the block is in: at the
// restore the block goes and every other line stays as it now stands; the
// backup serves only when the file cannot be read.
TEST_F(SysDepsLab, HostsEditsDuringTheTunnelSurviveTheRestore) {
    // Each case holds a script run while the block is in, a script run during the restore, the
    // file's expected end state, mode and group, and the one log line expected with its level.
    struct Case {
        const char* name;
        const char* script;     // run while the block is in
        const char* restoring;  // run once while the restore writes its file
        std::string expected;   // /etc/hosts after; "" when it is a link left alone
        mode_t mode;
        gid_t gid;
        const char* log;  // logged by the restore
        int level;
    };
    // kHostsOrig followed by her one appended line.
    const std::string herAppended = std::string(kHostsOrig) + kHerLine;
    // The removed-file case is the only one that uses the backup's text. The link case expects an
    // empty string, so it checks the link instead of content, mode or group. When the end marker
    // is gone, nothing is taken out and a warning is logged.
    const Case cases[] = {
        {"her line appended (echo >>)", APPEND_HER_LINE, "", herAppended, kHostsMode, 0,
         "the tunnel's block taken out of /etc/hosts; its other lines kept as they stand", kQSLogInfo},
        {"her line changed (sed -i)", SED_HER_LINE, "", kHostsSedChanged, kHostsMode, 0,
         "the tunnel's block taken out of /etc/hosts", kQSLogInfo},
        {"both, and the mode and group changed", APPEND_HER_LINE " && " SED_HER_LINE
         " && chmod 0600 /etc/hosts && chown 0:4 /etc/hosts",
         "", std::string(kHostsSedChanged) + kHerLine, 0600, 4, "the tunnel's block taken out of /etc/hosts",
         kQSLogInfo},
        {"her line appended while the restore writes", "", APPEND_HER_LINE, herAppended, kHostsMode, 0,
         "the tunnel's block taken out of /etc/hosts", kQSLogInfo},
        {"the block taken out by her", "sed -i '/Zirvane$/,/Zirvane$/d' /etc/hosts && " APPEND_HER_LINE, "",
         herAppended, kHostsMode, 0, "/etc/hosts holds no block; dropping /etc/hlvn-zr-hosts.bak", kQSLogInfo},
        {"the end marker taken out by her", "sed -i '/^# END hosts added by Zirvane$/d' /etc/hosts", "",
         std::string(SYSDEPS_HOSTS_BEGIN "\n198.51.100.2  gw.example\n") + kHostsOrig, kHostsMode, 0,
         "/etc/hosts holds a begin marker without an end marker: its lines are kept", kQSLogWarn},
        {"replaced by a link to a managed file",
         "cp /etc/hosts /tmp/managed-hosts && ln -s /tmp/managed-hosts /etc/hosts.lnk && mv -T /etc/hosts.lnk "
         "/etc/hosts",
         "", "", 0, 0, "/etc/hosts was replaced by a link to /tmp/managed-hosts: it is left as it is", kQSLogWarn},
        {"removed: the backup serves", "rm /etc/hosts", "", kHostsOrig, kHostsMode, 0,
         "/etc/hosts put back from /etc/hlvn-zr-hosts.bak", kQSLogWarn},
    };
    // Each case reconnects and disconnects in two separate client processes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_CLIENT_RC(0, [&] {
            resetEtc();
            // A link target left by the link case is removed before the next case.
            unlink("/tmp/managed-hosts");
            changeOnce();
            // The block must be in before her script runs, so her edits land in a file that has
            // it.
            EXPECT_EQ(std::string(kBlock) + kHostsOrig, readFile(SYSDEPS_HOSTS));
            // An empty script means this case changes the file only during the restore.
            if (*c.script) {
                EXPECT_TRUE(sh(c.script));
            }
            return 0;
        });
        // The disconnect (or the next start) in another process.
        EXPECT_CLIENT_RC(0, [&] {
            // Captures this process's log so countLog can check the restore's messages.
            zrtest::installTestLog();
            g_scriptWhileRestoring = c.restoring;
            // The hook is set only in this child process, so the change's process above ran
            // without it.
            g_sysDepsStepHook = runWhileRestoring;
            restoreDNSSettings(nullptr);
            // If the restore never reached the written step, the script would never have run and
            // the case would prove nothing.
            EXPECT_TRUE(g_scriptWhileRestoring.empty()) << "the restore wrote no new file";
            struct stat st;
            EXPECT_EQ(0, lstat(SYSDEPS_HOSTS, &st));
            // Link case: the link and its target must both stay as they were.
            if (c.expected.empty()) {
                EXPECT_TRUE(S_ISLNK(st.st_mode));
                char target[256] = "";
                // readlink does not add a NUL. The zeroed buffer and the size minus one keep
                // target terminated.
                EXPECT_LT(0, readlink(SYSDEPS_HOSTS, target, sizeof(target) - 1));
                EXPECT_STREQ("/tmp/managed-hosts", target);
                // Never written through.
                EXPECT_EQ(std::string(kBlock) + kHostsOrig, readFile("/tmp/managed-hosts"));
            } else {
                // The restore leaves a regular file with the current file's lines, mode and group.
                // Her chmod 0600 and chown 0:4 survive, and the backup's attributes are not used.
                EXPECT_TRUE(S_ISREG(st.st_mode));
                EXPECT_EQ(c.expected, readFile(SYSDEPS_HOSTS));
                EXPECT_EQ(c.mode, st.st_mode & 07777);
                EXPECT_EQ(0u, st.st_uid);
                EXPECT_EQ(c.gid, st.st_gid);
            }
            EXPECT_EQ(kResolvOrig, readFile(SYSDEPS_RESOLV_CONF));
            for (const char* f : kOurFiles) EXPECT_FALSE(exists(f)) << f;
            // Exactly one log line with the case's message at its level, so a message repeated by
            // retries would also fail.
            EXPECT_EQ(1, zrtest::countLog(c.log, c.level)) << zrtest::dumpLog();
            // Cleanup in the same process, so the next case and the final snapshot start clean.
            unlink("/tmp/managed-hosts");
            resetEtc();
            return 0;
        });
    }
    // The final snapshot, after all cases, must equal the host before the test.
    lab::Snapshot after = l().snapshot();
    EXPECT_TRUE(before == after) << before.diff(after);
}

// Appends her line each time the restore has its new file ready. The file therefore always differs
// from what the restore read, and every try fails.
void appendHerLineEveryTime(int s) {
    if (s == kStepHostsRestoreWritten) {
        EXPECT_TRUE(sh(APPEND_HER_LINE));
    }
}

// A hosts file that changes each time the restore has its new file ready is
// left with the block (and the backup) for the next restore, which loses
// none of the lines written meanwhile.
TEST_F(SysDepsLab, HostsThatKeepsChangingWaitsForTheNextRestore) {
    ASSERT_CLIENT_RC(0, [] {
        changeOnce();
        return 0;
    });
    // The restore runs in a separate client call from the change, but the checks follow it in the
    // same process.
    ASSERT_CLIENT_RC(0, [] {
        zrtest::installTestLog();
        g_sysDepsStepHook = appendHerLineEveryTime;
        restoreDNSSettings(nullptr);
        // The hook is cleared, so the second restore below is not disturbed and can finish.
        g_sysDepsStepHook = nullptr;
        std::string hosts = readFile(SYSDEPS_HOSTS);
        // find returns 0 only if the block is still the file's first bytes.
        EXPECT_EQ(0u, hosts.find(kBlock)) << hosts;
        EXPECT_TRUE(exists(SYSDEPS_HOSTS_BACKUP));
        EXPECT_FALSE(exists(SYSDEPS_HOSTS_NEW));
        EXPECT_EQ(1, zrtest::countLog("/etc/hosts kept changing while the block was taken out; "
                                      "/etc/hlvn-zr-hosts.bak kept for the next restore",
                                      kQSLogWarn))
            << zrtest::dumpLog();
        // SysHostsRestoreFailure gives the text shown to the user. It names the next start as the
        // point where the block is taken out.
        EXPECT_EQ("/etc/hosts kept changing while the tunnel's block was taken out: the block is still in it, and "
                  "the next start takes it out",
                  SysHostsRestoreFailure());
        // Her lines, one for each time the restore tried.
        std::string lines = hosts.substr(std::min(hosts.size(), strlen(kBlock) + strlen(kHostsOrig)));
        // kHerLine is 23 bytes, so 46 bytes give 46 / 23 = 2 > 1. That shows the restore tried at
        // least twice.
        EXPECT_LT(1u, lines.size() / strlen(kHerLine));
        // The next restore.
        restoreDNSSettings(nullptr);
        // The next restore keeps every line she appended while it failed, after the original
        // lines.
        EXPECT_EQ(kHostsOrig + lines, readFile(SYSDEPS_HOSTS));
        for (const char* f : kOurFiles) EXPECT_FALSE(exists(f)) << f;
        resetEtc();
        return 0;
    });
    lab::Snapshot after = l().snapshot();
    EXPECT_TRUE(before == after) << before.diff(after);
}

// Her line appended once, or each time, after the change read /etc/hosts and
// before it could rename its own file over it.
int g_appendsWhileAdding = 0;
// Fires at kStepHostsBackupInPlace, after the change read /etc/hosts and before its rename. With 1
// it appends once. With -1 the count goes -2, -3, … and never reaches 0, so it appends every time.
void appendWhileAdding(int s) {
    if (s == kStepHostsBackupInPlace && g_appendsWhileAdding != 0) {
        g_appendsWhileAdding--;
        EXPECT_TRUE(sh(APPEND_HER_LINE));
    }
}

// The change reads /etc/hosts again when it changed before the rename: a
// line written once is kept, in the file with the block and in the backup;
// a file that changes every time is left as it is (every line kept) and the
// change fails, saying why, with resolv.conf untouched.
TEST_F(SysDepsLab, HostsLinesWrittenWhileTheBlockGoesInAreKept) {
    struct Case {
        const char* name;
        int appends;  // -1: every time
        bool changed;
    };
    // "once" must succeed after a reread. "every time" must give up with the change failing.
    const Case cases[] = {{"once", 1, true}, {"every time", -1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_CLIENT_RC(0, [&] {
            resetEtc();
            zrtest::installTestLog();
            // Both globals are set in the child, so each case's hook state is independent.
            g_appendsWhileAdding = c.appends;
            g_sysDepsStepHook = appendWhileAdding;
            DnsConfig cfg;
            fillDns(cfg, {"10.9.0.53"}, {"corp.example"});
            sockaddr_in gw = v4("198.51.100.2");
            bool ok = changeSystemDNSSettings(nullptr, 0, cfg, reinterpret_cast<sockaddr*>(&gw), "gw.example",
                                              reinterpret_cast<sockaddr*>(&gw), nullptr);
            g_sysDepsStepHook = nullptr;
            EXPECT_EQ(c.changed, ok);
            std::string hosts = readFile(SYSDEPS_HOSTS);
            if (c.changed) {
                // The reread picks up her line: it is in the file after the block, and in the
                // backup too, so a restore keeps it.
                EXPECT_EQ(std::string(kBlock) + kHostsOrig + kHerLine, hosts);
                EXPECT_EQ(std::string(kHostsOrig) + kHerLine, readFile(SYSDEPS_HOSTS_BACKUP));
                EXPECT_EQ("", SysHostsChangeFailure());
                EXPECT_EQ(1, zrtest::countLog("/etc/hosts changed while the block was added; read again"))
                    << zrtest::dumpLog();
            } else {
                // Her lines, one for each try.
                EXPECT_EQ(0u, hosts.find(kHostsOrig)) << hosts;
                std::string lines = hosts.substr(std::min(hosts.size(), strlen(kHostsOrig)));
                EXPECT_LT(1u, lines.size() / strlen(kHerLine)) << hosts;
                EXPECT_EQ(std::string::npos, hosts.find(SYSDEPS_HOSTS_BEGIN)) << hosts;
                EXPECT_EQ(kResolvOrig, readFile(SYSDEPS_RESOLV_CONF));
                for (const char* f : kOurFiles) EXPECT_FALSE(exists(f)) << f;
                EXPECT_EQ("/etc/hosts kept changing while the tunnel's names were added: it is left as it was; "
                          "start again once the program that keeps writing it is done",
                          SysHostsChangeFailure());
            }
            // A restore after either outcome must keep her lines and report no failure.
            restoreDNSSettings(nullptr);
            // Checks only the start, since the failing case holds several of her lines.
            EXPECT_EQ(0u, readFile(SYSDEPS_HOSTS).find(std::string(kHostsOrig) + kHerLine));
            EXPECT_EQ(kResolvOrig, readFile(SYSDEPS_RESOLV_CONF));
            EXPECT_EQ("", SysHostsRestoreFailure());
            resetEtc();
            return 0;
        });
    }
    lab::Snapshot after = l().snapshot();
    EXPECT_TRUE(before == after) << before.diff(after);
}

// Another program's burst of writes: a line appended each time the change
// or the restore is about to rename its file, for two seconds from the
// first. Each try in the burst fails by that event; the tries' pauses
// outlast it, whatever the machine's speed.
const long kBurstMs = 2000;
// g_burstStep is the step at which to append. g_burstWrites counts appends. g_burstFrom is the
// time of the first append.
int g_burstStep = 0;
int g_burstWrites = 0;
struct timespec g_burstFrom;
// Appends at the chosen step until kBurstMs has passed since the first append. The first call
// always appends, because g_burstWrites is 0.
void appendDuringBurst(int s) {
    if (s != g_burstStep) return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond difference may be negative; the sum still comes out right. From 1.9 s to 3.1
    // s it gives (3 − 1) × 1000 + (0.1e9 − 0.9e9) / 1e6 = 2000 − 800 = 1200 ms, still inside the
    // burst.
    if (g_burstWrites > 0 &&
        (now.tv_sec - g_burstFrom.tv_sec) * 1000 + (now.tv_nsec - g_burstFrom.tv_nsec) / 1000000 >= kBurstMs)
        return;
    if (g_burstWrites == 0) g_burstFrom = now;
    g_burstWrites++;
    EXPECT_TRUE(sh(APPEND_HER_LINE));
}

// A burst of two seconds neither fails the change nor leaves the block at
// the restore: every line of it is kept, with the block in and after.
TEST_F(SysDepsLab, HostsBurstOfWritesIsWaitedOut) {
    struct Case {
        const char* name;
        int step;
    };
    // The burst hits the change at its backup step, or the restore at its written step. The change
    // and the restore must both succeed despite it.
    const Case cases[] = {{"while the block goes in", kStepHostsBackupInPlace},
                          {"while the block is taken out", kStepHostsRestoreWritten}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_CLIENT_RC(0, [&] {
            resetEtc();
            zrtest::installTestLog();
            g_burstWrites = 0;
            g_burstStep = c.step;
            g_sysDepsStepHook = appendDuringBurst;
            DnsConfig cfg;
            fillDns(cfg, {"10.9.0.53"}, {"corp.example"});
            sockaddr_in gw = v4("198.51.100.2");
            EXPECT_TRUE(changeSystemDNSSettings(nullptr, 0, cfg, reinterpret_cast<sockaddr*>(&gw), "gw.example",
                                                reinterpret_cast<sockaddr*>(&gw), nullptr));
            EXPECT_EQ("", SysHostsChangeFailure());
            std::string lines;
            // In the restore case the step is not reached during the change, so g_burstWrites is 0
            // here and no lines are expected.
            for (int i = 0; i < g_burstWrites; i++) lines += kHerLine;
            EXPECT_EQ(std::string(kBlock) + kHostsOrig + lines, readFile(SYSDEPS_HOSTS));
            // The hook stays set through the restore so the restore case's burst can happen.
            restoreDNSSettings(nullptr);
            g_sysDepsStepHook = nullptr;
            lines.clear();
            // Rebuilt because the restore may have added writes.
            for (int i = 0; i < g_burstWrites; i++) lines += kHerLine;
            // More than one write shows the burst really made a try fail and be retried.
            EXPECT_LT(1, g_burstWrites);
            EXPECT_EQ(kHostsOrig + lines, readFile(SYSDEPS_HOSTS));
            EXPECT_EQ(kResolvOrig, readFile(SYSDEPS_RESOLV_CONF));
            EXPECT_EQ("", SysHostsRestoreFailure());
            for (const char* f : kOurFiles) EXPECT_FALSE(exists(f)) << f;
            resetEtc();
            return 0;
        });
    }
    lab::Snapshot after = l().snapshot();
    EXPECT_TRUE(before == after) << before.diff(after);
}

// A hosts file grown past the read bound while the block is in (a blocking
// list): the restore leaves it as it is, every line of it, keeps the backup
// and says why; once she shrinks it, the next restore takes the block out.
TEST_F(SysDepsLab, HostsTooLargeToReadIsLeftAtTheRestore) {
    ASSERT_CLIENT_RC(0, [] {
        changeOnce();
        std::string list;
        // Adds lines until the list exceeds 64 << 20 = 67,108,864 bytes, which the test uses as
        // past the read bound.
        for (int i = 0; list.size() <= (64u << 20); i++) list += "0.0.0.0 ad-" + std::to_string(i) + ".example\n";
        std::string large = std::string(kBlock) + kHostsOrig + list;
        // The shared testfiles::writeFile is used, not the local one that unlinks first. The mode
        // is checked to still be kHostsMode after the restore.
        EXPECT_TRUE(testfiles::writeFile(SYSDEPS_HOSTS, large));
        zrtest::installTestLog();
        restoreDNSSettings(nullptr);
        // EXPECT_TRUE with == instead of EXPECT_EQ, so a failure prints the short message rather
        // than two strings of over 64 MiB.
        EXPECT_TRUE(readFile(SYSDEPS_HOSTS) == large) << "the large file was replaced";
        EXPECT_EQ(kHostsMode, modeOf(SYSDEPS_HOSTS));
        // The backup stays, ready for the restore that can read the file.
        EXPECT_EQ(kHostsOrig, readFile(SYSDEPS_HOSTS_BACKUP));
        EXPECT_EQ(kResolvOrig, readFile(SYSDEPS_RESOLV_CONF));
        EXPECT_EQ("/etc/hosts cannot be read (File too large): it is left as it is, and the next start takes the "
                  "tunnel's block out of it once it can read it",
                  SysHostsRestoreFailure());
        EXPECT_EQ(1, zrtest::countLog("/etc/hosts cannot be read (File too large): it is left as it is and "
                                      "/etc/hlvn-zr-hosts.bak kept",
                                      kQSLogWarn))
            << zrtest::dumpLog();
        // She takes the list out, keeping a line of hers.
        EXPECT_TRUE(testfiles::writeFile(SYSDEPS_HOSTS, std::string(kBlock) + kHostsOrig + kHerLine));
        restoreDNSSettings(nullptr);
        // This restore removes the block, keeps her line, and clears the failure text.
        EXPECT_EQ(std::string(kHostsOrig) + kHerLine, readFile(SYSDEPS_HOSTS));
        EXPECT_EQ("", SysHostsRestoreFailure());
        for (const char* f : kOurFiles) EXPECT_FALSE(exists(f)) << f;
        resetEtc();
        return 0;
    });
    lab::Snapshot after = l().snapshot();
    EXPECT_TRUE(before == after) << before.diff(after);
}

// A restore with no backup: a block found in /etc/hosts (her editor saved
// a copy of the file with it) is taken out, every other line kept; nothing
// to restore is the ordinary case and logs no failure.
TEST_F(SysDepsLab, RestoreWithoutBackupsTakesOutABlockAndLogsNoFailure) {
    struct Case {
        const char* name;
        std::string hosts;
        const char* log;
    };
    // "nothing of ours" must change nothing. The other two have a block and no backup, with the
    // block at the top or in the middle.
    const Case cases[] = {
        {"nothing of ours", kHostsOrig, nullptr},
        {"a block back from her editor", std::string(kBlock) + kHostsOrig + kHerLine,
         "a tunnel block without its saved copy taken out of /etc/hosts"},
        {"a block in the middle", std::string("127.0.0.1\tlocalhost\n") + kBlock + "10.1.1.1 printer\n",
         "a tunnel block without its saved copy taken out of /etc/hosts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_CLIENT_RC(0, [&] {
            resetEtc(kResolvOrig, c.hosts);
            zrtest::installTestLog();
            restoreDNSSettings(nullptr);
            // The expected file is the case's file with its one kBlock removed from wherever it
            // sits. Without a block it is unchanged.
            std::string expected = c.hosts;
            size_t at = expected.find(kBlock);
            if (at != std::string::npos) expected.erase(at, strlen(kBlock));
            EXPECT_EQ(expected, readFile(SYSDEPS_HOSTS));
            EXPECT_EQ(kHostsMode, modeOf(SYSDEPS_HOSTS));
            EXPECT_EQ(kResolvOrig, readFile(SYSDEPS_RESOLV_CONF));
            for (const char* f : kOurFiles) EXPECT_FALSE(exists(f)) << f;
            // No error-level line in any case. A block without a backup is taken out without an
            // error.
            EXPECT_EQ(0, zrtest::countLog("", kQSLogError)) << zrtest::dumpLog();
            // Only the cases that had a block expect the one log line saying it was taken out.
            if (c.log) {
                EXPECT_EQ(1, zrtest::countLog(c.log)) << zrtest::dumpLog();
            }
            EXPECT_EQ("", SysHostsRestoreFailure());
            resetEtc();
            return 0;
        });
    }
    lab::Snapshot after = l().snapshot();
    EXPECT_TRUE(before == after) << before.diff(after);
}

// The text a network manager might write, different from both the system's text and the tunnel's
// text.
const char kManagersResolv[] = "# written by the network manager\nnameserver 172.16.1.254\nsearch home.example\n";

// A record of the tunnel's file naming what /etc/resolv.conf is now (a forgery
// unless adjust leaves it as it is), at path.
void recordCurrentResolv(const char* path, const std::function<void(ResolvRecord&)>& adjust) {
    // Builds a record naming the current /etc/resolv.conf, from its open descriptor and its text.
    // adjust may then alter it before it is written at path with mode 0600.
    ResolvRecord r;
    r.bootId = ResolvRecord::currentBootId();
    ResolvRecord::File f;
    int fd = open(SYSDEPS_RESOLV_CONF, O_RDONLY | O_CLOEXEC);
    ASSERT_LE(0, fd);
    // describe fills f from the descriptor and the text read separately. Its failure is only
    // EXPECTed.
    EXPECT_TRUE(ResolvRecord::describe(fd, readFile(SYSDEPS_RESOLV_CONF), f));
    close(fd);
    r.add(f);
    adjust(r);
    ASSERT_TRUE(writeFile(path, r.bytes(), 0600));
}

// Writes a new file beside resolv.conf and renames it over it. The file in place is then a
// different inode, as a manager's atomic replace makes it.
void renameIntoPlace(const std::string& text) {
    ASSERT_TRUE(writeFile("/etc/resolv.conf.mgr", text, 0644));
    ASSERT_EQ(0, rename("/etc/resolv.conf.mgr", SYSDEPS_RESOLV_CONF));
}

// At the restore the system's resolv.conf goes back only while the file in
// place is still the tunnel's own (the same file, with the text the tunnel
// wrote); another program's file is kept, the backup dropped, and the log
// says why. The record of the tunnel's file is believed only when it is
// root's own private file.
TEST_F(SysDepsLab, ResolvConfOfAnotherProgramKeptAtTheRestore) {
    // Each case holds the edit run while the tunnel's file is in place, resolv.conf's text
    // afterwards, a symlink target if it is a link, and the reason expected in the warning.
    struct Case {
        const char* name;
        std::function<void()> edit;  // while the tunnel's file is in place
        const char* expected;        // resolv.conf's text after
        const char* link;            // or the link it is
        const char* why;             // nullptr: restored, no warning
    };
    // Uses testfiles::writeFile, not the local writeFile that unlinks first, for edits to the text
    // of the file in place.
    auto rewriteInPlace = [](const std::string& text) { EXPECT_TRUE(testfiles::writeFile(SYSDEPS_RESOLV_CONF, text)); };
    auto managerRenames = [] { renameIntoPlace(kManagersResolv); };
    // The reason expected whenever the record is missing or is not believed.
    auto noRecordKept = "not the tunnel's text, and no record of the tunnel's file";
    // Traced: the tunnel's own file, even rewritten with the same text or removed, is restored. A
    // renamed file, a link or changed text is kept. Without a record the text alone decides. A
    // record that is readable by others, owned by someone else, or a link is ignored, so these
    // cases fall back to the text. A same-boot record with a different device is "replaced", and
    // its text stays the tunnel's own.
    const Case cases[] = {
        {"untouched", [] {}, kResolvOrig, nullptr, nullptr},
        {"its own text written again in place", [&] { rewriteInPlace(readFile(SYSDEPS_RESOLV_CONF)); }, kResolvOrig,
         nullptr, nullptr},
        {"removed", [] { EXPECT_EQ(0, unlink(SYSDEPS_RESOLV_CONF)); }, kResolvOrig, nullptr, nullptr},
        {"a new file renamed into place", managerRenames, kManagersResolv, nullptr, "replaced by another file"},
        {"a link to the manager's file",
         [] {
             EXPECT_TRUE(writeFile("/tmp/run-resolv.conf", kManagersResolv, 0644));
             unlink("/etc/resolv.conf.lnk");
             EXPECT_EQ(0, symlink("/tmp/run-resolv.conf", "/etc/resolv.conf.lnk"));
             EXPECT_EQ(0, rename("/etc/resolv.conf.lnk", SYSDEPS_RESOLV_CONF));
         },
         kManagersResolv, "/tmp/run-resolv.conf", "replaced by a link to /tmp/run-resolv.conf"},
        {"its text rewritten in place", [&] { rewriteInPlace(kManagersResolv); }, kManagersResolv, nullptr,
         "its text rewritten"},
        {"no record (an older run's change), the tunnel's text", [] { unlink(SYSDEPS_RESOLV_RECORD); }, kResolvOrig,
         nullptr, nullptr},
        {"no record, its text rewritten",
         [&] {
             unlink(SYSDEPS_RESOLV_RECORD);
             rewriteInPlace(kManagersResolv);
         },
         kManagersResolv, nullptr, noRecordKept},
        {"a record others may read is not believed",
         [&] {
             // The manager's file is put in first. The record below then describes it, and if that
             // record were believed the manager's file would pass as the tunnel's.
             managerRenames();
             recordCurrentResolv(SYSDEPS_RESOLV_RECORD, [](ResolvRecord&) {});
             EXPECT_EQ(0, chmod(SYSDEPS_RESOLV_RECORD, 0644));
         },
         kManagersResolv, nullptr, noRecordKept},
        {"a record of another owner is not believed",
         [&] {
             managerRenames();
             recordCurrentResolv(SYSDEPS_RESOLV_RECORD, [](ResolvRecord&) {});
             // Owner uid 4321, not root, while the mode stays 0600.
             EXPECT_EQ(0, chown(SYSDEPS_RESOLV_RECORD, 4321, 0));
         },
         kManagersResolv, nullptr, noRecordKept},
        {"a record that is a link is not believed",
         [&] {
             managerRenames();
             recordCurrentResolv("/tmp/forged.rec", [](ResolvRecord&) {});
             unlink(SYSDEPS_RESOLV_RECORD);
             // The record path is a symlink to a correct-looking record in /tmp.
             EXPECT_EQ(0, symlink("/tmp/forged.rec", SYSDEPS_RESOLV_RECORD));
         },
         kManagersResolv, nullptr, noRecordKept},
        {"a record of this boot names another device",
         [] {
             // In this boot the device number is compared, so one more than the real one no longer
             // matches.
             recordCurrentResolv(SYSDEPS_RESOLV_RECORD, [](ResolvRecord& r) { r.files[0].dev++; });
         },
         "search corp.example\nnameserver 10.9.0.53\n", nullptr, "replaced by another file"},
        {"a record of an earlier boot: the inode and the text decide",
         [] {
             // A record from another boot and a wrong device: per the case name, only the inode
             // and the text decide, and they still match.
             recordCurrentResolv(SYSDEPS_RESOLV_RECORD, [](ResolvRecord& r) {
                 r.bootId = "00000000-0000-0000-0000-000000000000";
                 r.files[0].dev++;
             });
         },
         kResolvOrig, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_CLIENT_RC(0, [&] {
            resetEtc();
            DnsConfig cfg;
            fillDns(cfg, {"10.9.0.53"}, {"corp.example"});
            // Writes the tunnel's resolv.conf, its backup and its record. The edit then runs in
            // the same child.
            EXPECT_TRUE(setSystemDNSConfig(cfg.dns_list, cfg.dns_suffix_list));
            c.edit();
            return 0;
        });
        // The restore runs in a new process, as at a disconnect or the next start.
        EXPECT_CLIENT_RC(0, [&] {
            zrtest::installTestLog();
            restoreDNSSettings(nullptr);
            struct stat st;
            EXPECT_EQ(0, lstat(SYSDEPS_RESOLV_CONF, &st));
            if (c.link) {
                EXPECT_TRUE(S_ISLNK(st.st_mode));
                char target[256] = "";
                EXPECT_LT(0, readlink(SYSDEPS_RESOLV_CONF, target, sizeof(target) - 1));
                EXPECT_STREQ(c.link, target);
            } else {
                // Every case without a link leaves a regular file.
                EXPECT_TRUE(S_ISREG(st.st_mode));
            }
            // The text decides whether the system's file came back or the other program's file was
            // kept.
            EXPECT_EQ(c.expected, readFile(SYSDEPS_RESOLV_CONF));
            EXPECT_EQ(kHostsOrig, readFile(SYSDEPS_HOSTS));
            for (const char* f : kOurFiles) EXPECT_FALSE(exists(f)) << f;
            if (c.why) {
                // The message names the reason and says the backup is dropped, which the kOurFiles
                // check above confirms.
                EXPECT_EQ(1, zrtest::countLog(std::string("/etc/resolv.conf is no longer the tunnel's file (") +
                                                  c.why + "): it is kept and /etc/hlvn-zr-resolv.conf dropped",
                                              kQSLogWarn))
                    << zrtest::dumpLog();
            } else {
                // A restored case must not log this warning at all.
                EXPECT_EQ(0, zrtest::countLog("is no longer the tunnel's file")) << zrtest::dumpLog();
            }
            // Removes the link target and the forged record, which lie outside kOurFiles, so later
            // cases and the final snapshot see none of them.
            unlink("/tmp/run-resolv.conf");
            unlink("/tmp/forged.rec");
            resetEtc();
            return 0;
        });
    }
    lab::Snapshot after = l().snapshot();
    EXPECT_TRUE(before == after) << before.diff(after);
}

// Without its record the tunnel's file could not be told from another's
// later: the change fails and leaves the system's file as it was.
TEST_F(SysDepsLab, ResolvChangeFailsWhenItsRecordCannotBeWritten) {
    ASSERT_CLIENT_RC(0, [] {
        zrtest::installTestLog();
        // A directory at the record's ".new" path makes creating the record fail.
        EXPECT_EQ(0, mkdir(SYSDEPS_RESOLV_RECORD ".new", 0700));
        DnsConfig cfg;
        fillDns(cfg, {"10.9.0.53"}, {});
        // The change fails before resolv.conf is replaced, and its error names the record file.
        EXPECT_FALSE(setSystemDNSConfig(cfg.dns_list, cfg.dns_suffix_list));
        EXPECT_EQ(1, zrtest::countLog("Failed to create /etc/hlvn-zr-resolv.rec with error", kQSLogError))
            << zrtest::dumpLog();
        EXPECT_EQ(kResolvOrig, readFile(SYSDEPS_RESOLV_CONF));
        // The directory is removed before the kOurFiles check, because that path is in the list.
        EXPECT_EQ(0, rmdir(SYSDEPS_RESOLV_RECORD ".new"));
        for (const char* f : kOurFiles) EXPECT_FALSE(exists(f)) << f;
        return 0;
    });
    lab::Snapshot after = l().snapshot();
    EXPECT_TRUE(before == after) << before.diff(after);
}

// Ends the process at the step given.
int g_killAt = 0;
// SIGKILL cannot be caught or ignored, so the process ends exactly at the step, with no destructor
// or cleanup run.
void killAtStep(int s) {
    if (s == g_killAt) raise(SIGKILL);
}

TEST_F(SysDepsLab, KilledAtEachStepThenRestoredAtStart) {
    // Every step of the change followed by every step of the restore, each killed in its own
    // child.
    const int steps[] = {kStepHostsFilesWritten,   kStepHostsBackupInPlace, kStepHostsReplaced,
                         kStepResolvNewWritten,    kStepResolvRecordWritten, kStepResolvBackupLinked,
                         kStepResolvBackupInPlace, kStepResolvReplaced,      kStepResolvRestored,
                         kStepHostsRestoreWritten, kStepHostsRestored};
    // The casts give both entries the same type. kHostsOrig and kStale are arrays of different
    // sizes, so the braced list could not deduce one element type otherwise.
    for (const char* initial : {static_cast<const char*>(kHostsOrig), static_cast<const char*>(kStale)}) {
        for (int s : steps) {
            // Pointer comparison with kStale, as below: initial is one of the two arrays
            // themselves.
            SCOPED_TRACE(::testing::Message() << "step " << s << (initial == kStale ? " stale block" : ""));
            ASSERT_CLIENT_RC(0, [&] {
                resetEtc(kResolvOrig, initial);
                return 0;
            });
            // Used only for the kHostsOrig row; a stale block changes hosts for good.
            lab::Snapshot start = l().snapshot();
            // The change, or the restore after it, dies at the step (SIGKILL: 128 + 9).
            EXPECT_CLIENT_RC(137, [&] {
                // The globals are set inside the child, so the test process itself never gets the
                // hook.
                g_killAt = s;
                g_sysDepsStepHook = killAtStep;
                // When the kill step belongs to the restore, the change completes first and the
                // restore dies.
                changeOnce();
                restoreDNSSettings(nullptr);
                return 0;
            });
            ASSERT_CLIENT_RC(0, [&] {
                // /etc/hosts and resolv.conf are whole at the moment of the kill.
                std::string hosts = readFile(SYSDEPS_HOSTS);
                // The only allowed states are the initial file, the block over the stale file's
                // rest, the block over the original, and the stale rest. Any half-written file
                // fails.
                EXPECT_TRUE(hosts == initial || hosts == std::string(kBlock) + kStaleRest ||
                            hosts == std::string(kBlock) + kHostsOrig || hosts == kStaleRest)
                    << hosts;
                std::string resolv = readFile(SYSDEPS_RESOLV_CONF);
                EXPECT_TRUE(resolv == kResolvOrig || resolv == "search corp.example\nnameserver 10.9.0.53\n")
                    << resolv;
                // The next start.
                restoreDNSSettings(nullptr);
                EXPECT_EQ(kResolvOrig, readFile(SYSDEPS_RESOLV_CONF));
                EXPECT_EQ(kResolvMode, modeOf(SYSDEPS_RESOLV_CONF));
                // A stale block goes, with its backup or without one.
                EXPECT_EQ(initial == kStale ? kStaleRest : initial, readFile(SYSDEPS_HOSTS));
                EXPECT_EQ(kHostsMode, modeOf(SYSDEPS_HOSTS));
                for (const char* f : kOurFiles) EXPECT_FALSE(exists(f)) << f;
                return 0;
            });
            if (initial == kHostsOrig) {
                lab::Snapshot after = l().snapshot();
                EXPECT_TRUE(start == after) << start.diff(after);
            }
        }
    }
}

// A change and its restore killed at each of their system calls in turn,
// before the call and after it (the calls are where the files change): each
// kill leaves whole files, and the next start restores them.
TEST_F(SysDepsLab, KilledAtEachSystemCallThenRestoredAtStart) {
    // The same text as kBlock followed by kHostsOrig: the fully changed hosts file.
    const std::string changedHosts =
        std::string(SYSDEPS_HOSTS_BEGIN "\n198.51.100.2  gw.example\n" SYSDEPS_HOSTS_END "\n") + kHostsOrig;
    const std::string changedResolv = "search corp.example\nnameserver 10.9.0.53\n";
    EXPECT_CLIENT_RC(0,
                     [&] {
                         // changedSeen counts kills that left changes in place. stop is the system
                         // call at which the next kill lands.
                         int changedSeen = 0, stop = 0;
                         // A bound on the sweep, far above the calls one cycle makes.
                         for (; stop < 20000 && !::testing::Test::HasFailure(); stop++) {
                             // Runs one change and restore cycle, killed at call number stop.
                             // Returns false when the cycle ends before reaching it, which ends
                             // the sweep.
                             bool killed = lab::KillAtCall(
                                 [] {
                                     changeOnce();
                                     restoreDNSSettings(nullptr);
                                     return 0;
                                 },
                                 stop);
                             // Whole files at the moment of the kill.
                             std::string hosts = readFile(SYSDEPS_HOSTS);
                             std::string resolv = readFile(SYSDEPS_RESOLV_CONF);
                             EXPECT_TRUE(hosts == kHostsOrig || hosts == changedHosts) << "stop " << stop << ": "
                                                                                      << hosts;
                             EXPECT_TRUE(resolv == kResolvOrig || resolv == changedResolv) << "stop " << stop << ": "
                                                                                          << resolv;
                             // A kill between the change's replace and the restore's leaves one of
                             // the changed files on disk.
                             if (resolv != kResolvOrig || hosts != kHostsOrig) changedSeen++;
                             // The next start.
                             restoreDNSSettings(nullptr);
                             EXPECT_EQ(kResolvOrig, readFile(SYSDEPS_RESOLV_CONF)) << "stop " << stop;
                             EXPECT_EQ(kHostsOrig, readFile(SYSDEPS_HOSTS)) << "stop " << stop;
                             EXPECT_EQ(kResolvMode, modeOf(SYSDEPS_RESOLV_CONF)) << "stop " << stop;
                             EXPECT_EQ(kHostsMode, modeOf(SYSDEPS_HOSTS)) << "stop " << stop;
                             for (const char* f : kOurFiles) EXPECT_FALSE(exists(f)) << "stop " << stop << ": " << f;
                             // The cycle ran to its end, so every call in it has been tried.
                             if (!killed) break;
                         }
                         // Reaching 20000 means the cycle never ended without a kill.
                         EXPECT_LT(stop, 20000) << "the change and restore never ended";
                         // Kills landed while the changes were in place.
                         EXPECT_GT(changedSeen, 0) << "in " << stop << " stops";
                         printf("swept %d stops, %d with changes in place\n", stop, changedSeen);
                         return 0;
                     },
                     600);
    lab::Snapshot after = l().snapshot();
    EXPECT_TRUE(before == after) << before.diff(after);
}

// Removal before any setup fails, and setup leaves no new /tmp entry starting with "ip6tables".
// The rules appear in the snapshot, the routes stay the same, and removal brings back "before".
TEST_F(SysDepsLab, Ipv6RulesLoadedAndRemovedThroughPrivateFile) {
    ASSERT_CLIENT_RC(0, [] {
        // Nothing to remove yet: each deletion fails and is reported.
        EXPECT_FALSE(SysRemoveIPV6Firewall());
        // The count before setup, so earlier /tmp files named like this do not matter.
        int before = tmpEntries("ip6tables");
        EXPECT_TRUE(SysSetupIPV6Firewall());
        EXPECT_EQ(before, tmpEntries("ip6tables"));
        EXPECT_FALSE(exists("/tmp/ip6tables.txt"));
        return 0;
    });
    lab::Snapshot during = l().snapshot();
    // One DROP rule carrying the zr_client comment in each of the three chains.
    for (const char* chain : {"INPUT", "OUTPUT", "FORWARD"}) {
        std::string rule = std::string("ip6tables -A ") + chain + " -m comment --comment zr_client -j DROP";
        EXPECT_NE(std::string::npos, during.text().find(rule)) << during.text();
    }
    EXPECT_EQ(before.section("route"), during.section("route"));
    ASSERT_CLIENT_RC(0, [] {
        EXPECT_TRUE(SysRemoveIPV6Firewall());
        return 0;
    });
    lab::Snapshot after = l().snapshot();
    EXPECT_TRUE(before == after) << before.diff(after);
}

// An IPv6 first hop (gateway or proxy) stays reachable under the DROP
// rules; any other first hop gets the DROP rules alone. A later process that
// knows no address removes exactly ours.
using ip6rules::firstHopRules;

TEST_F(SysDepsLab, Ipv6RulesLetOnlyAnIpv6FirstHopThrough) {
    // The comment mark that identifies our rules, and the IPv6 first hop.
    const std::string mark = " -m comment --comment zr_client", v6hop = "fd00:2::2";
    std::vector<std::string> dropsOnly;
    // The snapshot lists chains in this order: INPUT, FORWARD, OUTPUT.
    for (const char* chain : {"INPUT", "FORWARD", "OUTPUT"})
        dropsOnly.push_back(std::string("ip6tables -A ") + chain + mark + " -j DROP");
    struct Case {
        const char* name;
        int family;
        int port;                        // of the first hop given; 0: none
        std::vector<std::string> rules;  // after the policies, in chain order
    };
    // A port of 0 on the IPv6 gateway expects the same rules as port 443. A proxy's own port is
    // used as given. With no first hop, or an IPv4 one, only the DROP rules are expected.
    const Case cases[] = {
        {"no first hop", AF_UNSPEC, 0, dropsOnly},
        {"IPv4 first hop", AF_INET, 0, dropsOnly},
        {"IPv6 gateway, the channel's port", AF_INET6, 0, firstHopRules(v6hop, 443)},
        {"IPv6 proxy on its port", AF_INET6, 3128, firstHopRules(v6hop, 3128)},
    };
    // Someone else's rule for the same address is left alone.
    ASSERT_EQ(0, l().exec("client", {"/sbin/ip6tables", "-A", "OUTPUT", "-d", v6hop + "/128", "-j", "ACCEPT"}));
    lab::Snapshot base = l().snapshot();
    std::vector<std::string> policies;
    // Keeps the "ip6tables -P " policy lines, 13 characters, from the base snapshot to build each
    // expected listing.
    for (const std::string& line : base.section("ip6tables"))
        if (line.compare(0, 13, "ip6tables -P ") == 0) policies.push_back(line);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_CLIENT_RC(0, [&] {
            sockaddr_in a4 = v4(lab::Lab::kGatewayWan);
            sockaddr_in6 a6 = v6(v6hop.c_str());
            // The port is stored in network order. With 0, no port is given.
            a6.sin6_port = htons(uint16_t(c.port));
            // AF_UNSPEC passes nullptr, the case with no first hop.
            const sockaddr* hop = c.family == AF_INET    ? reinterpret_cast<const sockaddr*>(&a4)
                                  : c.family == AF_INET6 ? reinterpret_cast<const sockaddr*>(&a6)
                                                         : nullptr;
            EXPECT_TRUE(SysSetupIPV6Firewall(hop));
            return 0;
        });
        // The expected listing is the policies, then our rules, then their OUTPUT rule last,
        // although theirs was added first.
        std::vector<std::string> expected = policies, theirs = {"ip6tables -A OUTPUT -d " + v6hop + "/128 -j ACCEPT"};
        expected.insert(expected.end(), c.rules.begin(), c.rules.end());
        expected.insert(expected.end(), theirs.begin(), theirs.end());
        lab::Snapshot during = l().snapshot();
        EXPECT_EQ(expected, during.section("ip6tables"));
        ASSERT_CLIENT_RC(0, [] {
            EXPECT_TRUE(SysRemoveIPV6Firewall());
            // Nothing of ours is left: the loop at start ends here.
            EXPECT_FALSE(SysRemoveIPV6Firewall());
            return 0;
        });
        lab::Snapshot after = l().snapshot();
        EXPECT_TRUE(base == after) << base.diff(after);
    }
    // Their rule is removed with the same arguments, so later tests see no trace of it.
    ASSERT_EQ(0, l().exec("client", {"/sbin/ip6tables", "-D", "OUTPUT", "-d", v6hop + "/128", "-j", "ACCEPT"}));
}

// Thousands of other rules (a listing over one megabyte, then one over
// four, so that the listing's buffer grows once and then twice) do not hide
// ours from the removal, at a disconnect or at the next start.
TEST_F(SysDepsLab, Ipv6RulesRemovedBeneathALongListing) {
    struct Case {
        const char* name;
        int foreign;      // other rules in INPUT
        size_t overMiB;   // the listing is longer than this
    };
    // 6000 and 18000 rules, each with a long comment, give listings over 1 MiB and over 4 MiB.
    const Case cases[] = {{"listing over 1 MiB", 6000, 1}, {"listing over 4 MiB", 18000, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string foreign = "*filter\n";
        for (int i = 0; i < c.foreign; i++) {
            char line[160];
            // %x makes a distinct source address per rule. The ports run from 1024 upward.
            snprintf(line, sizeof(line), "-A INPUT -s fd00:99::%x/128 -p udp -m udp --dport %d -m comment --comment ",
                     i + 1, 1024 + i % 60000);
            foreign += line + std::string("other-") + std::string(160, 'x') + "-" + std::to_string(i) + " -j ACCEPT\n";
        }
        foreign += "COMMIT\n";
        // The other rules go whatever happens below, so that a failed row
        // leaves no listing behind for the tests after it.
        struct FlushInput {
            lab::Lab& lab;
            ~FlushInput() {
                EXPECT_EQ(0, lab.runInClient([] {
                    QSSysClientCmd flush(ZrGetSysPaths().ip6tables, "-F", "INPUT");
                    return flush.executeAndWait(QSSysClientCmd::kEmulateSystemBehavior);
                }));
            }
        } flushInput{l()};
        ASSERT_CLIENT_RC(0, [&] {
            // The temporary ofstream is closed at the end of this statement, so the file is
            // complete before it is loaded.
            std::ofstream("/tmp/foreign-rules") << foreign;
            // -n is ip6tables-restore's no-flush flag, so the other rules are added to the
            // existing ones.
            QSSysClientCmd load(ZrGetSysPaths().ip6tablesRestore, "-n", "/tmp/foreign-rules");
            EXPECT_EQ(0, load.executeAndWait(QSSysClientCmd::kEmulateSystemBehavior));
            unlink("/tmp/foreign-rules");
            return 0;
        }, 240);
        lab::Snapshot base = l().snapshot();
        // The snapshot must show at least every rule loaded.
        ASSERT_GE(base.section("ip6tables").size(), size_t(c.foreign));
        size_t listed = 0;
        // Sums the line lengths as listed, to check the size bound below.
        for (const std::string& line : base.section("ip6tables")) listed += line.size() + 1 - 10;
        // 1 << 20 = 1,048,576 and 4 << 20 = 4,194,304 bytes.
        EXPECT_GT(listed, c.overMiB << 20);
        for (const char* when : {"disconnect", "next start"}) {
            SCOPED_TRACE(when);
            ASSERT_CLIENT_RC(0, [&] {
                sockaddr_in6 a6 = v6("fd00:2::2");
                EXPECT_TRUE(SysSetupIPV6Firewall(reinterpret_cast<const sockaddr*>(&a6)));
                if (strcmp(when, "next start") == 0) {
                    // As the service's start does: remove until nothing is left.
                    for (int i = 0; i < 8 && SysRemoveIPV6Firewall(); i++) {
                    }
                } else {
                    EXPECT_TRUE(SysRemoveIPV6Firewall());
                }
                return 0;
            }, 240);
            lab::Snapshot after = l().snapshot();
            // After either kind of removal, only the other rules remain, exactly as in base.
            EXPECT_TRUE(base == after) << base.diff(after);
        }
    }
    lab::Snapshot after = l().snapshot();
    EXPECT_TRUE(before == after) << before.diff(after);
}

TEST_F(SysDepsLab, Ipv6RulesFailureIsNeverSuccess) {
    struct Case {
        const char* name;
        const char* program;
    };
    // A program that cannot start, one that exits non-zero, and a shell in the program's place
    // must each make setup return false.
    const Case cases[] = {
        {"program missing (not started)", "/nonexistent/ip6tables-restore"},
        {"program fails", "/bin/false"},
        {"a shell is refused", "/bin/sh"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_CLIENT_RC(0, [&] {
            // The default paths with only ip6tables-restore replaced, set inside the client child.
            ZrSysPaths p = ZrDefaultSysPaths();
            p.ip6tablesRestore = c.program;
            ZrSetSysPaths(p);
            EXPECT_FALSE(SysSetupIPV6Firewall());
            // Exactly 0 entries: a failed setup leaves no such file in /tmp.
            EXPECT_EQ(0, tmpEntries("ip6tables"));
            return 0;
        });
        lab::Snapshot after = l().snapshot();
        EXPECT_TRUE(before == after) << before.diff(after);
    }
}

TEST_F(SysDepsLab, Ipv6SwitchedOffOnTheInterface) {
    struct Case {
        const char* name;
        const char* created;  // interface the test makes
        const char* given;    // name passed in
        bool ok;
    };
    // An empty name is taken as tun0. A name with "/.." or one naming no interface fails, and the
    // created interface is left with IPv6 on.
    const Case cases[] = {
        {"named interface", "kytun7", "kytun7", true},
        {"empty name means tun0", "tun0", "", true},
        {"name with a separator is refused", "kytun8", "kytun8/../all", false},
        {"missing interface fails", "kytun9", "kytun42", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A real tun device is made, so disable_ipv6 exists for the named interface.
        ASSERT_EQ(0, l().exec("client", {"/sbin/ip", "tuntap", "add", "dev", c.created, "mode", "tun"}));
        ASSERT_CLIENT_RC(0, [&] {
            EXPECT_EQ(c.ok, SysDisableIPV6onTun(c.given));
            return 0;
        });
        lab::Snapshot during = l().snapshot();
        // The created interface must show disable_ipv6 1 only when the call succeeded.
        std::string line = std::string("ipv6 ") + c.created + " disable_ipv6 " + (c.ok ? "1" : "0");
        EXPECT_NE(std::string::npos, during.text().find(line)) << during.text();
        // "all" must stay 0 in every case, including the name that climbs to "all".
        EXPECT_NE(std::string::npos, during.text().find("ipv6 all disable_ipv6 0")) << during.text();
        ASSERT_EQ(0, l().exec("client", {"/sbin/ip", "tuntap", "del", "dev", c.created, "mode", "tun"}));
        lab::Snapshot after = l().snapshot();
        EXPECT_TRUE(before == after) << before.diff(after);
    }
}

TEST_F(SysDepsLab, ResolvConfReaders) {
    ASSERT_CLIENT_RC(0, [] {
        // A commented nameserver line, trailing space, mixed case, and a tab between search names.
        resetEtc("nameserver 10.0.0.1\n# nameserver 10.0.0.9\nsearch Corp.Example  eng.example\t lab\n"
                 "nameserver 10.0.0.2 \n",
                 kHostsOrig);
        QSList servers, domains, other;
        // The lists free their values with free, matching the strdup'd values added to "other"
        // below.
        servers.setFreeCallback(free);
        domains.setFreeCallback(free);
        other.setFreeCallback(free);
        EXPECT_TRUE(getResolvConfDnsServers(servers));
        EXPECT_TRUE(getResolvConfSearchDomains(domains));
        std::vector<std::string> s, d;
        for (QSListItem* i = servers.getHead(); i; i = servers.getNext(i))
            s.push_back(static_cast<char*>(servers.getValue(i)));
        for (QSListItem* i = domains.getHead(); i; i = domains.getNext(i))
            d.push_back(static_cast<char*>(domains.getValue(i)));
        // The commented server is skipped and trailing space does not change the value.
        EXPECT_EQ((std::vector<std::string>{"10.0.0.1", "10.0.0.2"}), s);
        // Search names are split on runs of spaces and tabs, with their case kept.
        EXPECT_EQ((std::vector<std::string>{"Corp.Example", "eng.example", "lab"}), d);
        other.insertTail(strdup("corp.example"));
        other.insertTail(strdup("LAB"));
        // Matches ignore case: "Corp.Example" against "corp.example" and "lab" against "LAB". Only
        // "eng.example" is left in domains.
        removeDuplicateDomains(domains, other);
        EXPECT_EQ(1, domains.count());
        // Guarded so that a wrong count does not read a missing head.
        if (domains.count() == 1) {
            EXPECT_STREQ("eng.example", static_cast<char*>(domains.getValue(domains.getHead())));
        }
        resetEtc();
        return 0;
    });
}

TEST(SysDepsNames, HostNameValidation) {
    struct Case {
        const char* name;
        bool ok;
    };
    // Letters, digits, '-', '_' and '.' pass. Empty, whitespace, a leading '-' or '.', ';', '#',
    // non-ASCII bytes and null all fail.
    const Case cases[] = {
        {"gw.example.com", true}, {"a-b_c.d", true},        {"x", true},
        {"", false},              {"a b", false},           {"a\nb", false},
        {"a\rb", false},          {"a\tb", false},          {"-lead", false},
        {".lead", false},         {"a;b", false},           {"a#b", false},
        {nullptr, false},         {"\xc3\xa9t\xc3\xa9", false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.ok, isValidHostName(c.name)) << (c.name ? c.name : "(null)");
    // 253 characters pass and 254 fail, which places the length limit at 253.
    EXPECT_TRUE(isValidHostName(std::string(253, 'a').c_str()));
    EXPECT_FALSE(isValidHostName(std::string(254, 'a').c_str()));
}

}  // namespace
