// The host's name resolution while a tunnel is up: resolv.conf replaced, a
// marked block at the top of /etc/hosts, both undone at disconnect and at
// every start; IPv6 switched off on the tun device and, in full-tunnel mode,
// blocked by DROP rules. The undo keeps what others wrote meanwhile: the
// block is taken out of the hosts file as it now stands, and the system's
// resolv.conf comes back only over the tunnel's own file.
#pragma once

#include <stdint.h>
#include <sys/socket.h>

#include <string>

#include "xplatform/qsipsec/IpsecKmp.h"  // DnsSearchOrder, as group 2 of the configuration carries it
#include "xplatform/qsxp/QSList.h"

class IpsecSession;

// The gateway's DNS settings; both lists own their texts (malloc'd).
struct DnsConfig {
    DnsConfig();
    QSList dns_list;
    QSList dns_suffix_list;
    DnsSearchOrder dns_search_order;
    bool partition_dns;
};

// WINS servers (malloc'd values, owned); they have no effect on this platform.
struct WinsConfig {
    WinsConfig();
    QSList wins_list;
};

// The files, as the rest of the system and the restore at start know them.
#define SYSDEPS_RESOLV_CONF "/etc/resolv.conf"
#define SYSDEPS_RESOLV_BACKUP "/etc/hlvn-zr-resolv.conf"
#define SYSDEPS_HOSTS "/etc/hosts"
#define SYSDEPS_HOSTS_BACKUP "/etc/hlvn-zr-hosts.bak"
#define SYSDEPS_HOSTS_NEW "/etc/hlvn-zr-hosts.new"
// Files being written before they are renamed into place.
#define SYSDEPS_HOSTS_BACKUP_TMP "/etc/hlvn-zr-hosts.bak.new"
#define SYSDEPS_RESOLV_NEW "/etc/hlvn-zr-resolv.conf.new"
#define SYSDEPS_RESOLV_BACKUP_TMP "/etc/hlvn-zr-resolv.conf.tmp"
// Root's private record of the resolv.conf the tunnel wrote (ResolvRecord);
// it is written through SYSDEPS_RESOLV_RECORD ".new".
#define SYSDEPS_RESOLV_RECORD "/etc/hlvn-zr-resolv.rec"

#define SYSDEPS_HOSTS_BEGIN "# BEGIN hosts added by Zirvane"
#define SYSDEPS_HOSTS_END "# END hosts added by Zirvane"

bool changeSystemDNSSettings(IpsecSession* session, uint32_t zr_ip, DnsConfig& dns_cfg,
                             const sockaddr* oxaIP, const char* oxa, const sockaddr* proxyIP,
                             const char* proxy);
bool setupStaticHosts(IpsecSession* session, const sockaddr* oxa_ip, const char* oxa,
                      const sockaddr* proxy_ip, const char* proxy);
bool setSystemDNSConfig(QSList& dns_servers, QSList& search_domains);
void restoreDNSSettings(IpsecSession* session);

// What this process's last change, and its last restore, of /etc/hosts
// left undone, in words for the terminal; empty when each did its work.
std::string SysHostsChangeFailure();
std::string SysHostsRestoreFailure();

bool changeSystemWINSSettings(WinsConfig& dns_cfg);
void restoreWINSSettings();

// The work of the session's IPv6 steps (event word "session").
// Switches IPv6 off on the interface (tun0 when the name is empty).
bool SysDisableIPV6onTun(const char* ifname);
// Loads the DROP rules; true only when the rules were loaded. An IPv6 first
// hop (the gateway, or the proxy that leads to it; its port, 443 when none)
// stays reachable: rules above the DROP rules let through the channel's TCP
// connection to it, and neighbour discovery and router advertisements.
bool SysSetupIPV6Firewall(const sockaddr* firstHop = nullptr);
// Deletes one DROP rule of each chain, then every rule that let a first hop
// through; true when all three DROP rules were deleted and both chains
// could be read whole.
bool SysRemoveIPV6Firewall();

// Readers of the current resolv.conf; the lists receive malloc'd texts.
bool getResolvConfDnsServers(QSList& out);
bool getResolvConfSearchDomains(QSList& out);
// Removes (and frees) from list every domain that other holds, without regard to case.
void removeDuplicateDomains(QSList& list, const QSList& other);

// True for a host name or DNS suffix that may go into an /etc file.
bool isValidHostName(const char* name);

// Steps of the host changes, for tests that end the process in the middle.
enum SysDepsStep {
    kStepHostsFilesWritten = 1,
    kStepHostsBackupInPlace,
    kStepHostsReplaced,
    kStepResolvNewWritten,
    kStepResolvRecordWritten,
    kStepResolvBackupLinked,
    kStepResolvBackupInPlace,
    kStepResolvReplaced,
    // ... and of the restore
    kStepResolvRestored,
    kStepHostsRestoreWritten,
    kStepHostsRestored,
};
// Called at each step when set; set only by tests.
extern void (*g_sysDepsStepHook)(int step);
