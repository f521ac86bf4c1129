/*
 * Runs one process that is either the tunnel service (no arguments) or a client that signs in to a
 * gateway and drives a tunnel through that service over a loopback connection. getOptions parses
 * the command line in two passes, copying secrets out of the argument vector first, and either
 * asks for a tunnel start or sets m_exitStatus for an answer-and-exit option. run then orders the
 * start: host leftovers are restored under the owner lock, the lock is dropped for the sign-in,
 * then retaken for the tunnel before serve opens the acceptor and connection and loop dispatches
 * events. Callbacks (onOpen, onConnect, onDisconnect, onClose), signals and timers all end in
 * finish, which sets m_done and arms a stop deadline that loop enforces. The status file written
 * by the callbacks is what -S prints, checked against the owner lock.
 */
#include "kyvel_linux/kyvelsvc/ZRSvc.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "kyvel_linux/kyvelcommon/CommonClock.h"
#include "kyvel_linux/kyvelsvc/KyvelSvcCommon.h"
#include "kyvel_linux/kyvelsvc/SvcGatewayClient.h"
#include "kyvel_linux/kyvelsvc/SvcKill.h"
#include "kyvel_linux/kyvelsvc/SvcOwnerLock.h"
#include "kyvel_linux/kyvelsvc/SvcProcess.h"
#include "kyvel_linux/kyvelsvc/SvcStatusOwner.h"
#include "xplatform/qsxp/QSLog.h"
#include "xplatform/qszrsvc/IpsecSession.h"
#include "xplatform/qszrsvc/RouteJournal.h"
#include "xplatform/qszrsvc/SysDeps.h"

#include "kyvel_linux/kyvelsvc/HostCheckChild.h"
#include "kyvel_linux/kyvelsvc/ProxyParse.h"

#ifndef KYVEL_RELEASE
// Release text printed by -v when the build does not define its own.
#define KYVEL_RELEASE "5.3-1"
#endif

// Set true only at the end of a getOptions call that asks for a tunnel; run, and handleSignal
// later, use it to choose client behaviour over service behaviour.
bool g_is_client = false;
// Set by -C; changes the name shown in usage, the -v text, whether onGetInfo writes the status
// file, and whether a stop after the tunnel is up also signs out.
bool g_command_line = false;
// Set by -g: the client signs in, uploads the logs and exits without a tunnel, and a tunnel
// already running does not make it refuse.
bool g_logUploadFlag = false;

namespace {

// A letter followed by ':' takes an argument; 'f' and 'm' have no long name and are accepted only
// to print a notice.
const char kShortOpts[] = "h:u:p:r:P:f:m:L:vxKy:z:s:a:d:U:T:Q:gICHSt";
// getopt_long_only also matches these names after a single dash, so "-host" works as usage shows.
const struct option kLongOpts[] = {
    {"host", required_argument, nullptr, 'h'},
    {"username", required_argument, nullptr, 'u'},
    {"realm", required_argument, nullptr, 'r'},
    {"password", required_argument, nullptr, 'p'},
    {"Port", required_argument, nullptr, 'P'},
    {"x", no_argument, nullptr, 'x'},
    {"version", no_argument, nullptr, 'v'},
    {"log-level", required_argument, nullptr, 'L'},
    {"Kill", no_argument, nullptr, 'K'},
    {"proxy", required_argument, nullptr, 'y'},
    {"proxy-port", required_argument, nullptr, 'z'},
    {"proxy-user", required_argument, nullptr, 's'},
    {"proxy-pass", required_argument, nullptr, 'a'},
    {"proxy-domain", required_argument, nullptr, 'd'},
    {"upload-log", no_argument, nullptr, 'g'},
    {"Url", required_argument, nullptr, 'U'},
    {"help", no_argument, nullptr, 'H'},
    {"proxy-interactpass", no_argument, nullptr, 'I'},
    {"command-line", no_argument, nullptr, 'C'},
    {"status", no_argument, nullptr, 'S'},
    {"hcmode", no_argument, nullptr, 't'},
    {"isPreAuth", required_argument, nullptr, 'T'},
    {"cookie", required_argument, nullptr, 'Q'},
    {nullptr, 0, nullptr, 0}};

// File name under the user's log folder; statusPath builds its full path and undoHostChanges
// rewrites it.
const char kStatusName[] = ".kyvel_status";
// Also the connect probe's poll timeout: 10 * 1000 = 10000 ms.
const int kStopSeconds = 10;  // a stop that is not answered in time is forced

// The texts that are secrets: -p, -a, -Q.
int secretSlot(int c) { return c == 'p' ? 0 : c == 'a' ? 1 : c == 'Q' ? 2 : -1; }

// Zeroes every byte up to the terminator, so the buffer then reads as an empty string; a null
// pointer is skipped.
void wipe(char* s) {
    if (s) memset(s, 0, strlen(s));
}

std::string dotted(uint32_t v) {
    char b[32];
    snprintf(b, sizeof b, "%u.%u.%u.%u", (v >> 24) & 255u, (v >> 16) & 255u, (v >> 8) & 255u, v & 255u);
    return b;
}

}  // namespace

// client_addr holds placeholder text until onGetCfg stores the assigned address; onGetInfo prints
// it as the assigned IP.
ZRSvc::ZRSvc() : m_sig_handle(this), m_timer(this), m_deadline(this), m_tick(this) {
    snprintf(client_addr, sizeof client_addr, "%s", "Not Yet Assigned");
}

// Each kept copy is zeroed before it is freed, so secrets do not stay readable in freed heap
// memory; closing m_lockFd releases the owner lock if it is still held.
ZRSvc::~ZRSvc() {
    delete m_acceptor;
    if (m_password) wipe(const_cast<char*>(m_password));
    if (m_ppass) wipe(const_cast<char*>(m_ppass));
    for (char* k : m_kept) {
        wipe(k);
        free(k);
    }
    if (m_lockFd >= 0) ::close(m_lockFd);
}

// Copies text (a null pointer as "") into a heap buffer that m_kept owns until the destructor, so
// the returned pointer stays valid for the object's life and may be stored in m_password, m_proxy
// and the like.
char* ZRSvc::keep(const char* text) {
    char* c = strdup(text ? text : "");
    m_kept.push_back(c);
    return c;
}

// In command-line mode the examples name the wrapper script and the -S option is listed; otherwise
// the program's own name is used.
void ZRSvc::usage(const char* name) const {
    const char* n = g_command_line ? "KyvelClient.sh" : name;
    printf("\nUsage examples:\n\t%s -h host -u user -p passwd -r realm [-L log_level] [-g] [-U sign_in_url] [-y proxy] "
           "[-z proxy_port] [-s proxy_user] [-a proxy_password] [-d proxy_domain] [-I]\n\t%s -v\n\t%s -K\n\t%s -H\n",
           n, n, n, n);
    if (g_command_line) printf("\t%s -S\n", n);
    printf("\nSignin Options:\n\t-h, -host: \t\tOXA hostname or IP\n\t-u, -username: \t\tUsername\n\t-p, -password: "
           "\t\tUser Password\n\t-r, -realm: \t\tOXA signin realm\n\t-P, -Port: \t\tService Port\n\t-U, -Url: \t\tOXA "
           "realm Signin URL\n");
    printf("\nProxy Options:\n\t-y, -proxy: \t\tProxy server hostname or IP\n\t-z, -proxy-port: \tProxy server port "
           "number\n\t-s, -proxy-user: \tProxy server username\n\t-a, -proxy-pass: \tProxy server password\n\t-d, "
           "-proxy-domain: \tProxy server domain\n\t-I, -proxy-interactpass:Proxy server interactive password mode\n");
    printf("\nLogging Options:\n\t-L, -log-level: \tLogging level\n\t\t 0 : Log Critical messages only\n\t\t 1 : Log "
           "Critital and Error messages\n\t\t 2 : Log Critital, Error and Warning messages\n\t\t 3 : Log Critital, "
           "Error, Warning and Info messages (default)\n\t\t 4 : Log All Verbose messages\n\t\t 5 : Log All messages\n");
    printf("\nMiscellaneous Options:\n\t-v, -version: \t\tPrint version information and quit\n\t-g, -upload-log: \tZip "
           "and upload logs to host\n\t-K, -Kill: \t\tKill all running zrsvc services\n\t-H, -help: \t\tprint usage "
           "information\n");
    if (g_command_line) printf("\t-S -status: \t\tprint connection status\n");
    printf("\n");
    fflush(stdout);
}

// Lets a check write "return failUsage(...)": it prints the message, sets kExitUsage so run prints
// usage afterwards, and returns false. Callers pass nullptr for values that must not be echoed, so
// "%s" prints nothing.
bool ZRSvc::failUsage(const char* fmt, const char* arg) {
    fprintf(stderr, fmt, arg ? arg : "");
    m_exitStatus = kExitUsage;
    return false;
}

// Returns true only when a tunnel or log upload should start; every other outcome, including -v,
// -H, -K and -S, returns false with m_exitStatus set for run to return.
bool ZRSvc::getOptions(int argc, char** argv) {
    // Keeps getopt from printing its own errors; unknown options and missing arguments reach the
    // default case instead.
    opterr = 0;
    // First pass: the secrets leave the argument vector before anything
    // else happens (a later option may wait for the gateway or the input).
    std::vector<char*> secrets[3];
    // Resetting optind to 0 makes glibc's getopt start scanning again from the beginning, which
    // both passes need.
    optind = 0;
    int c;
    while ((c = getopt_long_only(argc, argv, kShortOpts, kLongOpts, nullptr)) != -1) {
        int k = secretSlot(c);
        // Each secret is copied with keep and then overwritten in place with '*', so the process's
        // visible argument list no longer shows it while later options wait on the gateway or on
        // input.
        if (k >= 0 && optarg) {
            secrets[k].push_back(keep(optarg));
            // Same length, so the second pass reads the same vector.
            memset(optarg, '*', strlen(optarg));
        }
    }
    // Counts how many copies of each secret the second pass has consumed; the occurrences come in
    // the same order in both passes, so the nth "-p" gets the nth copy and the last one given
    // wins.
    size_t used[3] = {0, 0, 0};
    optind = 0;
    while ((c = getopt_long_only(argc, argv, kShortOpts, kLongOpts, nullptr)) != -1) {
        int k = secretSlot(c);
        const char* secret = nullptr;
        // A secret option with no copy left falls back to "", which the validity check then
        // judges.
        if (k >= 0) secret = used[k] < secrets[k].size() ? secrets[k][used[k]++] : "";
        switch (c) {
        case 'h':
            if (!svcValidHost(optarg)) return failUsage("Invalid host name '%s'\n", optarg);
            m_host = optarg;
            break;
        case 'u':
            // The user name is not echoed back in the message.
            if (!svcValidText(optarg)) return failUsage("Invalid user name%s\n", nullptr);
            m_user = optarg;
            break;
        case 'p':
            if (!svcValidText(secret)) return failUsage("Invalid password%s\n", nullptr);
            m_password = secret;
            break;
        case 'r':
            if (!svcValidText(optarg)) return failUsage("Invalid realm%s\n", nullptr);
            m_realm = optarg;
            break;
        case 'P':
            if (!svcParsePort(optarg, &m_port)) return failUsage("Invalid port number '%s'\n", optarg);
            break;
        case 'x':
            // -x reads the sign-in parameters from standard input; m_fromStdin lifts the
            // user/password/realm requirement and makes run skip its own sign-in.
            if (!readParamsFromStdin()) {
                m_exitStatus = kExitStdin;
                return false;
            }
            m_host = g_host;
            m_fromStdin = true;
            break;
        case 'v':
            printf("%s %sclient for Linux.\nVersion         : %s\nRelease Version : %s\nBuild Date/time : %s %s \n",
                   "Kyvel Secure", g_command_line ? "" : "Zirvane ", "5.3", KYVEL_RELEASE, __DATE__, __TIME__);
            m_exitStatus = kExitOk;
            return false;
        case 'L':
            if (!svcParseDecimal(optarg, &m_userLevel)) return failUsage("Invalid log level '%s'\n", optarg);
            break;
        // Stops every running instance; the exit status is busy if any could not be stopped.
        case 'K': {
            SvcKillResult k = svcKillAll();
            if (k.left > 0) fprintf(stderr, "%d running kyvelsvc could not be stopped.\n", k.left);
            m_exitStatus = k.left > 0 ? kExitBusy : kExitOk;
            return false;
        }
        case 'y':
            if (!svcValidHost(optarg)) return failUsage("Invalid proxy host '%s'\n", optarg);
            m_proxy = optarg;
            break;
        case 'z':
            if (!svcParsePort(optarg, &m_pport)) return failUsage("Invalid proxy port number%s\n", nullptr);
            // The port's text is kept because connectRequest forwards the proxy as "host:port"
            // only when this text was given.
            m_pport_str = optarg;
            break;
        case 's':
            if (!svcValidText(optarg)) return failUsage("Invalid proxy user%s\n", nullptr);
            m_puser = optarg;
            break;
        case 'a':
            if (!svcValidText(secret)) return failUsage("Invalid proxy password%s\n", nullptr);
            m_ppass = secret;
            break;
        case 'd':
            if (!svcValidText(optarg)) return failUsage("Invalid proxy domain%s\n", nullptr);
            m_pdomain = optarg;
            break;
        case 'g': g_logUploadFlag = true; break;
        case 'U':
            if (!svcValidHttpsUrl(optarg)) return failUsage("Invalid sign-in URL%s\n", nullptr);
            m_oxa_url = optarg;
            break;
        case 'H':
            usage(argv[0]);
            m_exitStatus = kExitOk;
            return false;
        case 'I': m_proxyPrompt = true; break;
        // Options are handled in order, so -C affects only the options that follow it and the
        // steps after parsing.
        case 'C': g_command_line = true; break;
        case 'S':
            m_exitStatus = printStatus();
            return false;
        case 't': m_hcMode = true; break;
        case 'T':
            if (!svcParseDecimal(optarg, &m_preAuth)) return failUsage("Invalid -T value '%s'\n", optarg);
            break;
        // The cookie comes from the first-pass copy, like the passwords, since its argument was
        // overwritten with '*'.
        case 'Q': m_cookieArg = secret; break;
        case 'f':
        case 'm':
            printf(" \"-%c\" option is deprecated. Please configure CA certificate store for GWQ certificate validation.\n",
                   c);
            m_exitStatus = kExitOk;
            return false;
        default:
            // Reached for an unknown option or a missing argument. argv[optind - 1] is the element
            // last scanned. When getopt left optopt at 0 and that element is a dash plus one
            // letter, the letter is used, so "-w" reports 'w' and "-foo" reports the whole word.
            const char* text = argv[optind - 1];
            if (optopt == 0 && text && text[0] == '-' && text[1] && !text[2]) optopt = text[1];
            if (optopt > 0 && optopt < 128) {
                fprintf(stderr, " Invalid option '%c' \n", optopt);
            } else {
                fprintf(stderr, "Invalid option %s \n", argv[optind - 1]);
            }
            m_exitStatus = kExitUsage;
            return false;
        }
    }
    // getopt moves non-option words to the end, so any left at optind are stray arguments and are
    // rejected.
    if (optind < argc) return failUsage("Invalid option %s \n", argv[optind]);

    // Host-check mode runs the check and exits with its result; missing URL or cookie only prints
    // a notice and exits with success.
    if (m_hcMode) {
        if (!m_oxa_url || !m_cookieArg) {
            printf("Required options in hc_mode are missing. ");
            fflush(stdout);
            m_exitStatus = kExitOk;
            return false;
        }
        m_exitStatus = doHostCheck(m_oxa_url, m_preAuth != 0, m_cookieArg);
        return false;
    }
    // A user name without -p prompts for the password; m_kept owns the returned buffer, so the
    // destructor wipes and frees it.
    if (m_user && !m_password) {
        m_kept.push_back(promptAndSetPassword("VPN Password: "));
        m_password = m_kept.back();
    }
    // -I prompts even when -a was given, and the prompted value replaces it.
    if (m_proxyPrompt) {
        m_kept.push_back(promptAndSetPassword("Proxy Password: "));
        m_ppass = m_kept.back();
    }
    // A start needs a host plus either the standard-input parameters or all of user, password and
    // realm.
    if (!m_host || !(m_fromStdin || (m_user && m_password && m_realm))) {
        fprintf(stderr, " Mandatory arguments are missing. Please check the usage. \n");
        m_exitStatus = kExitUsage;
        return false;
    }
    g_is_client = true;
    ::setLogLevel(m_userLevel >= 0 && m_userLevel <= 5 ? (int)m_userLevel : 3, "kyvelsvc", &g_log_level);
    return true;
}

// Checks reachability only: it resolves the proxy (if one is set) or else the host to its first
// IPv4 address and makes a non-blocking TCP connect to the proxy port or 443. It records the
// target's address and the local address the kernel chose (both host order), then closes the
// socket.
bool ZRSvc::checkConnectToOxaOrProxy() {
    const char* target = m_proxy ? m_proxy : m_host;
    if (!target) {
        QSLOG("kyvelsvc", kQSLogError, "host is null");
        return false;
    }
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(target, nullptr, &hints, &res) != 0 || !res) {
        fprintf(stderr, "gethostbyname failed for host %s\n", target);
        QSLOG("kyvelsvc", kQSLogError, "gethostbyname failed for host %s", target);
        return false;
    }
    struct sockaddr_in sin;
    memcpy(&sin, res->ai_addr, sizeof sin);
    freeaddrinfo(res);
    sin.sin_port = htons(m_proxy ? (uint16_t)m_pport : 443);
    m_host_addr = ntohl(sin.sin_addr.s_addr);
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return false;
    int err = 0;
    // An immediate success leaves err at 0.
    if (::connect(s, (struct sockaddr*)&sin, sizeof sin) != 0) {
        err = errno;
        // A non-blocking connect usually reports EINPROGRESS; writability within 10 s ends the
        // wait and SO_ERROR then gives the connect's real result. No readiness in time, or a poll
        // error, counts as ETIMEDOUT, and a poll interrupted by EINTR is retried.
        if (err == EINPROGRESS) {
            struct pollfd p = {s, POLLOUT, 0};
            int r;
            do {
                r = QsIoPoll(&p, 1, kStopSeconds * 1000);
            } while (r < 0 && errno == EINTR);
            socklen_t len = sizeof err;
            if (r <= 0) err = ETIMEDOUT;
            else if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
    }
    if (err != 0) {
        QSLOG("kyvelsvc", kQSLogError, "Failed to connect to %s . Error %d\n", m_proxy ? "Proxy" : "OXA", err);
        ::close(s);
        return false;
    }
    struct sockaddr_in local;
    socklen_t ll = sizeof local;
    // If getsockname fails, m_local_addr keeps its previous value.
    if (getsockname(s, (struct sockaddr*)&local, &ll) == 0) m_local_addr = ntohl(local.sin_addr.s_addr);
    ::close(s);
    return true;
}

// On success m_lockFd holds the lock descriptor, and the lock lasts while it stays open. On
// failure the caller gets false, after the holder is named when refuse is set.
bool ZRSvc::takeTunnelOwnership(bool refuse) {
    std::string dir = svcStateDir();
    if (dir.empty()) {
        fprintf(stderr, "kyvelsvc: no safe state folder\n");
        return false;
    }
    SvcLockHolder holder;
    m_lockFd = svcTakeOwnerLock(dir, &holder);
    if (m_lockFd < 0) {
        if (refuse) refuseTunnel(holder);
        return false;
    }
    // Root's file in root's group (also one an older run left in the
    // invoking user's).
    if (fchown(m_lockFd, 0, 0) != 0) QSLOG("kyvelsvc", kQSLogError, "the owner lock keeps its group: %d", errno);
    m_stateDir = dir;
    // Undo what a killed run left behind, now that no other process owns it.
    undoHostChanges();
    IpsecSession::s_routeJournalDir = dir.c_str();
    return true;
}

// With refuse false (log upload), a lock held by another run yields kExitOk and the start
// continues without restoring anything; with refuse true it yields kExitBusy.
int ZRSvc::restoreBeforeSignIn(bool refuse) {
    // (a log upload beside a live tunnel leaves its changes alone)
    if (!takeTunnelOwnership(refuse)) return refuse ? kExitBusy : kExitOk;
    // Closing the descriptor drops the lock: the sign-in, which may wait on
    // the gateway or be stopped, holds nothing another start needs.
    ::close(m_lockFd);
    m_lockFd = -1;
    return kExitOk;
}

// Returns the number of a stop signal caught through the handle's set, or 0, so callers use it
// both as a test and as the signal to report.
int ZRSvc::caughtStop() const { return QsIoCaughtSignal(m_sig_handle.m_sigset); }

// The flag is cleared before the call, so a session is signed out at most once; the result is
// false when there was no session or the sign-out call failed.
bool ZRSvc::signOut() {
    if (!m_signedIn) return false;
    m_signedIn = false;
    return zr_signout(m_host, g_cert_hash, g_cookies, m_proxy, m_pport, m_puser, m_ppass, m_pdomain);
}

int ZRSvc::stoppedBeforeTunnel(int sig) {
    QSLOG("kyvelsvc", kQSLogError, "Got signal %d", sig);
    // Read before signOut clears the flag, so the message can tell whether a session existed.
    const bool hadSession = m_signedIn;
    const bool out = signOut();
    sayStopped(sig, hadSession, out);
    return kExitStopped;
}

void ZRSvc::sayStopped(int sig, bool hadSession, bool signedOut) {
    if (hadSession)
        QSLOG("kyvelsvc", kQSLogInfo, "the session was %s",
              signedOut ? "signed out" : "not signed out: the gateway did not confirm");
    fprintf(stderr, "Stopped by signal %d (%s) before the tunnel was up%s.\n", sig, strsignal(sig),
            !hadSession ? "" : signedOut ? "; the session was signed out" : "; the gateway did not confirm the sign-out");
}

void ZRSvc::refuseTunnel(const SvcLockHolder& holder) {
    // Named, so that she knows whom to ask.
    const std::string who = svcHolderText(holder);
    fprintf(stderr, "Another kyvelsvc is running the tunnel: %s.\n", who.c_str());
    QSLOG("kyvelsvc", kQSLogError, "the tunnel owner lock is held by %s", who.c_str());
}

// Replays the route journal, restores DNS, calls SysRemoveIPV6Firewall until it returns false (at
// most 8 times), and rewrites the status file a killed run left. It returns false only when route
// recovery reports a negative result.
bool ZRSvc::undoHostChanges() {
    int n = RouteJournalRecover(m_stateDir.c_str());
    if (n > 0) QSLOG("kyvelsvc", kQSLogInfo, "undid the routes of %d tunnels", n);
    restoreDNSSettings(nullptr);
    for (int i = 0; i < 8 && SysRemoveIPV6Firewall(); i++) {
    }
    // The start's own stop signals are answered while the user's status file
    // is rewritten.
    svcRestoreRecordedStatus(m_stateDir, QSLogGetLogDir(QSLogGetDefault()), kStatusName,
                             [this] { return QsIoCaughtSignal(m_sig_handle.m_sigset) != 0; }, &m_leftRewrites);
    return n >= 0;
}

// Records the deadline in monotonic milliseconds and arms the timer in seconds; started at 5000
// ms, the deadline is 15000 ms. handleTimer compares against the millisecond value.
void ZRSvc::armStop() {
    m_stopByMs = commonMonoMs() + kStopSeconds * 1000LL;
    m_deadline.setTimer(kStopSeconds);
}

int ZRSvc::signIn() {
    std::string url = m_oxa_url ? m_oxa_url : std::string("https://") + m_host + "/";
    readDesktopProxy(url.c_str());
    // A stop gives up the wait on the gateway: the loop that would answer it
    // does not run yet.
    QsIoStopScope stoppable(m_sig_handle.m_sigset);
    if (!checkConnectToOxaOrProxy()) {
        // A failed probe during a stop is reported as a stop, not as an unreachable host.
        if (caughtStop()) return kExitStopped;
        printf("Unable to connect to %s\n", m_host);
        fflush(stdout);
        return kExitUnreachable;
    }
    m_clientOwner = svcNewGatewayClient(url.c_str(), true);
    m_client = m_clientOwner.get();
    m_client->setUserAgent("QSClient; KyvelLinux");
    if (m_proxy) svcSetClientProxy(*m_client, m_proxy, m_pport, m_puser, m_ppass, m_pdomain);
    int rc = m_client->authenticate(m_user, m_password, m_realm, nullptr, false);
    // The password is zeroed right after the only attempt; m_password still points at the buffer,
    // which now reads as "".
    wipe(const_cast<char*>(m_password));
    if (rc != 0 && caughtStop()) {
        // Stopped, whatever the sign-in then made of it; a session the
        // gateway gave meanwhile is signed out by the caller.
        QSLOG("zrapp", kQSLogInfo, "the sign-in was given up at a stop (%d)", rc);
        // If the gateway made a session despite the stop, its cookies are kept and m_signedIn set,
        // so stoppedBeforeTunnel can sign it out.
        if (m_client->madeSession()) {
            free(g_cookies);
            g_cookies = strdup(m_client->getCookies());
            m_signedIn = true;
        }
        return kExitStopped;
    }
    if (rc != 0) {
        QSLOG("zrapp", kQSLogError, "Failed to authenticate with OXA. Error %d", rc);
        fprintf(stderr, "Failed to authenticate with OXA. Error %d\n", rc);
        return kExitSignin;
    }
    // The previous cookie text is freed before it is replaced.
    free(g_cookies);
    g_cookies = strdup(m_client->getCookies());
    return kExitOk;
}

// Does nothing when -y named a proxy. A system proxy is used only if it is a valid host name, and
// its port is 0 when none is reported. m_desktopProxy keeps it out of the tunnel request. The
// password is logged masked.
void ZRSvc::readDesktopProxy(const char* url) {
    if (m_proxy) return;
    QSLOG("kyvelsvc", kQSLogInfo, "Proxy is not provided. Reading from system proxy");
    proxyParse pp;
    pp.retriveSytemProxy(url);
    const char* ph = pp.getProxy();
    if (ph && ph[0] && svcValidHost(ph)) {
        m_proxy = keep(ph);
        m_pport = pp.getPort() > 0 ? (unsigned long)pp.getPort() : 0;
        m_desktopProxy = true;
        if (pp.getUserName() && pp.getUserName()[0]) m_puser = keep(pp.getUserName());
        if (pp.getPassword() && pp.getPassword()[0]) m_ppass = keep(pp.getPassword());
    }
    QSLOG("kyvelsvc", kQSLogInfo, "Proxy host : %s", m_proxy ? m_proxy : "NULL");
    QSLOG("kyvelsvc", kQSLogInfo, "Proxy port : %lu", m_pport);
    QSLOG("kyvelsvc", kQSLogInfo, "Proxy user : %s", m_puser ? m_puser : "NULL");
    QSLOG("kyvelsvc", kQSLogInfo, "Proxy password : %s", m_ppass ? QSLOG_SECRET : "NULL");
}

namespace {

// The command-line client's end of the loopback connection: its end is the
// end of the client.
class SvcUiConnection : public IpcConnection {
public:
    explicit SvcUiConnection(ZRSvc* owner) : m_owner(owner) {}
    // Notifies the owner only while it is still the current connection; loop clears m_conn before
    // closing all connections, so the final teardown does not call onClose again.
    ~SvcUiConnection() override {
        if (m_owner->m_conn == this) {
            m_owner->m_conn = nullptr;
            m_owner->onClose(ZR_NOT_CONNECTED);
        }
    }

private:
    ZRSvc* m_owner;
};

}  // namespace

int ZRSvc::run(int argc, char** argv) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGTERM);
    // A closed terminal must not leave the host changed either; under nohup
    // the hang-up stays ignored and the tunnel stays.
    if (!svcHangupIgnored()) sigaddset(&set, SIGHUP);
    // These signals become the stop signals that caughtStop and handleSignal see.
    m_sig_handle.setSigSet(set);
    // With no arguments nothing is parsed, g_is_client stays false and the process runs as the
    // service.
    if (argc > 1 && !getOptions(argc, argv)) {
        // A usage error prints its message first and the usage text after it.
        if (m_exitStatus == kExitUsage) usage(argv[0]);
        return m_exitStatus;
    }
    bool client = g_is_client;
    // A client signs in before it takes the tunnel: one stopped at its
    // prompt or in its sign-in holds nothing that another start needs. What
    // a killed run left on the host goes first, under the lock, whatever
    // then becomes of the sign-in (its name may need the system's DNS); a
    // tunnel already running is told before the sign-in.
    const bool signsIn = client && !m_fromStdin;
    if (signsIn) {
        // A log upload passes refuse as false, so it runs beside a live tunnel.
        int rc = restoreBeforeSignIn(!g_logUploadFlag);
        if (rc != kExitOk) return rc;
        // A stop caught while the host was restored ends the start before any sign-in, so no
        // session is reported.
        if (int sig = caughtStop()) return stoppedBeforeTunnel(sig);
        rc = signIn();
        if (rc == kExitStopped) return stoppedBeforeTunnel(caughtStop());
        if (rc != kExitOk) return rc;
        // Marks the session so signOut, at a later stop or failure, closes it at the gateway.
        m_signedIn = true;
        // A stop that came while the gateway answered: its session goes.
        if (int sig = caughtStop()) return stoppedBeforeTunnel(sig);
    }
    // The upload uses the fresh sign-in's cookies, then the process exits without a tunnel.
    if (client && g_logUploadFlag) {
        int rc = zr_uploadLogs(m_host, g_cert_hash, g_cookies, m_proxy, m_pport, m_puser, m_ppass, m_pdomain);
        QSLOG("kyvelsvc", kQSLogInfo, "Log upload returned %d\n", rc);
        printf("Log upload returned %d\n", rc);
        return rc == 0 ? kExitOk : kExitUpload;
    }
    // For the service and for standard-input starts this is the first time the lock is taken; for
    // a client that signed in it is taken again, now to keep it for the tunnel.
    if (!takeTunnelOwnership()) {
        // The session made for the tunnel is not left open at the gateway.
        signOut();
        return kExitBusy;
    }
    // A stop signal that came while the host was restored ends the start;
    // the loop has not run, so it is answered here.
    if (int sig = caughtStop()) {
        if (client) return stoppedBeforeTunnel(sig);
        QSLOG("kyvelsvc", kQSLogError, "Got signal %d", sig);
        return kExitOk;
    }
    // The service only listens and loops; it has no loopback connection of its own.
    if (!client) return serve(false);
    // A killed client leaves its status file claiming its tunnel: the next
    // start must know whose file that is. A client that has said no tunnel
    // is up (or never claimed one) leaves no record.
    svcRecordStatusOwner(m_stateDir, getuid());
    int rc = serve(true);
    // A start that failed before its loop ran leaves no session open either.
    if (!m_loopRan) signOut();
    // The owner record stays while the status file still claims a tunnel, so printStatus and the
    // next start can tell whose file it is.
    if (!m_statusClaimsTunnel) svcDropStatusOwner(m_stateDir);
    return rc;
}

// Opens the listener on m_port. A client then connects to it itself, registers the connection,
// starts a 10-second info timer and calls open(), whose answer arrives in onOpen, which sends the
// connect request.
int ZRSvc::serve(bool client) {
    m_acceptor = new IpcAcceptor((uint16_t)m_port);
    if (!m_acceptor->init()) {
        fprintf(stderr, "Port %lu is in use.\n", m_port);
        QSLOG("kyvelsvc", kQSLogError, "cannot listen on 127.0.0.1:%lu", m_port);
        return kExitBusy;
    }
    if (!client) return loop(false);

    SvcUiConnection* conn = new SvcUiConnection(this);
    if (conn->connect((uint16_t)m_port, true) < 0 || !conn->registerIo()) {
        QSLOG("kyvelsvc", kQSLogError, "the loopback connection to port %lu was not established", m_port);
        fprintf(stderr, "Cannot reach the tunnel service on port %lu.\n", m_port);
        delete conn;
        return kExitBusy;
    }
    m_conn = conn;
    setConnection(m_conn);
    // Asks for session info every 10 s; handleTimer re-arms it after each getInfo.
    m_timer.setTimer(10);
    if (open() != ZR_SUCCESS) {
        QSLOG("kyvelsvc", kQSLogError, "%s:%d open failed", __FILE__, __LINE__);
        // Returning before loop leaves m_loopRan false, so run signs the session out.
        return kExitTunnel;
    }
    return loop(true);
}

// Dispatches events until finish or a signal has set m_done and no session remains, the stop
// deadline passes, or dispatch fails. Afterwards sessions still alive are disconnected and their
// host changes undone from the journal, and a stop before the tunnel came up is reported. Each
// failure sets the exit status only if it was still kExitOk, so the first reason wins.
int ZRSvc::loop(bool client) {
    m_loopRan = true;
    while (!(m_done && IpsecSession::sessionCount() == 0)) {
        if (m_deadlinePassed) {
            QSLOG("kyvelsvc", kQSLogError, "%d sessions did not end in time", IpsecSession::sessionCount());
            break;
        }
        if (!m_io.dispatchEvent()) break;
    }
    if (IpsecSession::sessionCount() > 0) {
        // Sessions that did not end: their host changes go now, from the
        // record, before the process does.
        IpsecSession::disconnectAll();
        // The journal is replayed only for sessions that disconnectAll did not end.
        if (IpsecSession::sessionCount() > 0 && !undoHostChanges()) {
            QSLOG("kyvelsvc", kQSLogError, "the host could not be restored");
            fprintf(stderr, "The host could not be restored.\n");
            if (m_exitStatus == kExitOk) m_exitStatus = kExitTunnel;
        }
    }
    // Only the client checks; a non-empty text names what could not be restored.
    std::string hostsLeft = client ? SysHostsRestoreFailure() : std::string();
    if (!hostsLeft.empty()) {
        QSLOG("kyvelsvc", kQSLogError, "the host could not be restored: %s", hostsLeft.c_str());
        fprintf(stderr, "%s.\n", hostsLeft.c_str());
        if (m_exitStatus == kExitOk) m_exitStatus = kExitTunnel;
    }
    // A stop before the tunnel came up is reported only now, with the sign-out result handleSignal
    // recorded.
    if (client && m_stoppedBy != 0) {
        sayStopped(m_stoppedBy, m_stopHadSession, m_stopSignedOut);
        if (m_exitStatus == kExitOk) m_exitStatus = kExitStopped;
    }
    QSLOG("kyvelsvc", kQSLogInfo, "exiting with %d", m_exitStatus);
    // Cleared first, so SvcUiConnection's destructor during closeAll does not call onClose and
    // finish again.
    m_conn = nullptr;
    IpcConnection::closeAll();
    return m_exitStatus;
}

// Runs once: the first call's status is kept and later calls (say onDisconnect, then onClose)
// change nothing. Sessions still up are told to end and get the stop deadline unless a signal
// already armed it.
void ZRSvc::finish(int status) {
    if (m_done) return;
    m_done = true;
    m_exitStatus = status;
    cleanup();
    if (IpsecSession::sessionCount() > 0) {
        IpsecSession::disconnectAll();
        if (!m_deadline.isArmed()) armStop();
    }
}

// Deleting the acceptor stops new connections; cancelling m_timer stops the periodic info
// requests.
void ZRSvc::cleanup() {
    delete m_acceptor;
    m_acceptor = nullptr;
    m_timer.cancel();
}

// For the deadline, remaining time is rounded up to whole seconds and the timer re-armed (2300 ms
// left gives 3 s); when none is left, m_deadlinePassed makes loop give up.
bool ZRSvc::handleTimer(QsIoTimer* t) {
    if (t == &m_deadline) {
        // The loop's clock is that of its last pass: after a blocking step
        // the timer fires early.
        long long left = m_stopByMs - commonMonoMs();
        if (left > 0) m_deadline.setTimer((int)((left + 999) / 1000));
        else m_deadlinePassed = true;
        return true;
    }
    if (t == &m_timer) {
        getInfo();
        m_timer.setTimer(10);
    }
    return true;
}

// The service stops accepting, arms the deadline once and asks every session to end. A client
// records the stop so closes end with kExitOk, and notes the first signal if the tunnel is not up
// yet. It asks the session to disconnect, or finishes at once when there is no connection or
// handle or the request fails.
bool ZRSvc::handleSignal(QsSigHandle*, int signum) {
    QSLOG("kyvelsvc", kQSLogError, "Got signal %d", signum);
    if (!g_is_client) {
        // The service: no new clients; every tunnel ends, then the process.
        if (!m_done) {
            m_done = true;
            cleanup();
            armStop();
        }
        IpsecSession::disconnectAll();
        return true;
    }
    m_userStop = true;
    if (!m_tunnelUp && m_stoppedBy == 0) m_stoppedBy = signum;
    if (!m_conn || getHandle() == 0 || disconnect() != ZR_SUCCESS) finish(kExitOk);
    // A stop before the tunnel came up signs out once, however many signals follow; after the
    // tunnel is up, command-line mode signs out on each signal.
    if (m_stoppedBy != 0 && (m_signedIn || m_stopHadSession)) {
        // Stopped while the tunnel was being built: the session this start
        // made goes at once, in either mode, once.
        if (!m_stopHadSession) {
            m_stopHadSession = true;
            m_stopSignedOut = signOut();
        }
    } else if (g_command_line) {
        QSLOG("kyvelsvc", kQSLogError, " Calling logout after cleanup");
        zr_signout(m_host, g_cert_hash, g_cookies, m_proxy, m_pport, m_puser, m_ppass, m_pdomain);
    }
    // The sessions get their time once the (blocking) sign-out has returned.
    armStop();
    return true;
}

// Fills the connect request with gateway name, cookies, the user's proxy if one was given with its
// port (as "host:port", e.g. "px:8080"), and the certificate hash when one is known.
void ZRSvc::connectRequest(TLVMessage& m) const {
    m.addGroup(ZR_ATTR_GROUP_CONTROL_CONNECT);
    m.addString(ZR_ATTR_CONNECT_REQ_OXA_NAME, m_host);
    m.addString(ZR_ATTR_CONNECT_REQ_COOKIE, g_cookies ? g_cookies : "");
    // Only a proxy the user named with its port goes to the tunnel; the
    // desktop's serves the sign-in alone.
    if (m_proxy && m_proxy[0] && m_pport_str && !m_desktopProxy) {
        std::string cfg = std::string(m_proxy) + ":" + m_pport_str;
        m.addInt8(ZR_ATTR_CONNECT_PROXY_IS_STATIC, 1);
        m.addString(ZR_ATTR_CONNECT_PROXY_CONFIG, cfg.c_str());
        if (m_puser) m.addString(ZR_ATTR_CONNECT_PROXY_AUTH_USER, m_puser);
        if (m_ppass) m.addString(ZR_ATTR_CONNECT_PROXY_AUTH_PASSWD, m_ppass);
        if (m_pdomain) m.addString(ZR_ATTR_CONNECT_PROXY_AUTH_DOMAIN, m_pdomain);
    }
    if (g_cert_hash && g_cert_hash[0]) m.addString(ZR_ATTR_CONNECT_OXA_CERT_HASH, g_cert_hash);
}

// A false result makes onOpen finish with kExitTunnel.
bool ZRSvc::doConnect() {
    TLVMessage m;
    connectRequest(m);
    if (connect(m) != ZR_SUCCESS) {
        QSLOG("kyvelsvc", kQSLogError, "%s:%d connect failed", __FILE__, __LINE__);
        return false;
    }
    return true;
}

// Builds "<home>/<log folder>/<status name>"; a missing home or log folder, or a result that does
// not fit, returns false with out left empty.
bool ZRSvc::statusPath(char* out, size_t size) {
    if (size > 0) out[0] = '\0';
    std::string home;
    const char* dir = QSLogGetLogDir(QSLogGetDefault());
    if (!dir || !svcUserHome(home)) return false;
    int n = snprintf(out, size, "%s/%s/%s", home.c_str(), dir, kStatusName);
    if (n > 0 && (size_t)n < size) return true;
    if (size > 0) out[0] = '\0';
    return false;
}

// Writes text plus a newline into the truncated file, opened as the user. Short writes are
// continued, EINTR is retried and a zero-byte write counts as failure.
bool ZRSvc::writeStatus(const char* text) {
    if (!text) {
        QSLOG("kyvelsvc", kQSLogError, "Empty Content. Not writing status into file ");
        return false;
    }
    char path[4096];
    if (!statusPath(path, sizeof path)) {
        QSLOG("kyvelsvc", kQSLogError, "Failed to open the file %s", "(no home or log folder)");
        return false;
    }
    int fd = svcOpenAsUser(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        QSLOG("kyvelsvc", kQSLogError, "Failed to open the file %s", path);
        return false;
    }
    std::string all = std::string(text) + "\n";
    size_t off = 0;
    while (off < all.size()) {
        ssize_t n = write(fd, all.data() + off, all.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            QSLOG("kyvelsvc", kQSLogError, "Failed to write status ");
            ::close(fd);
            return false;
        }
        off += (size_t)n;
    }
    ::close(fd);
    return true;
}

// Returns 1 only when the path cannot be built; a missing file or a stale record still gives
// kExitOk with a message.
int ZRSvc::printStatus() {
    char path[4096];
    if (!statusPath(path, sizeof path)) {
        printf("Internal Error. Failed to access the Status. \n");
        return 1;
    }
    int fd = svcOpenAsUser(path, O_RDONLY, 0);
    if (fd < 0) {
        QSLOG("kyvelsvc", kQSLogError, "Failed to open the file %s", path);
        printf("Status is not available. Please check if kyvel client is running. \n");
        return kExitOk;
    }
    fflush(stdout);
    char buf[1024];
    auto readSome = [&]() -> ssize_t {
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) < 0 && errno == EINTR) {
        }
        return n;
    };
    ssize_t n = readSome();
    // A file that says more than "no tunnel" speaks for a tunnel only while
    // a kyvelsvc of hers holds it: one that was killed left it claiming.
    const size_t none = strlen(kStatusNoTunnel);
    // Only the first read (up to 1024 bytes) is compared; it must equal the no-tunnel text
    // exactly.
    const bool saysNone = n == (ssize_t)none && memcmp(buf, kStatusNoTunnel, none) == 0;
    if (n > 0 && !saysNone) {
        SvcLockHolder holder;
        const std::string dir = svcStateDir(false);
        const bool held = !dir.empty() && svcOwnerLockHolder(dir, &holder);
        // A holder with an unknown uid is treated as this user's own run.
        if (!held || (holder.knownUid && holder.uid != getuid())) {
            ::close(fd);
            fputs(kStatusNoTunnel, stdout);
            // A record left means no start has restored the host since.
            if (!held && svcStatusOwnerRecorded(dir))
                printf("No kyvelsvc runs the tunnel: the next start of kyvelsvc restores what it left on the "
                       "host.\n");
            else if (!held)
                printf("No kyvelsvc runs the tunnel.\n");
            else
                printf("The tunnel is run by another kyvelsvc: %s.\n", svcHolderText(holder).c_str());
            fflush(stdout);
            return kExitOk;
        }
    }
    // Prints the first chunk already read and then the rest of the file.
    for (; n > 0; n = readSome()) fwrite(buf, 1, (size_t)n, stdout);
    if (n < 0) printf("Internal Error. Failed to retrieve the status. \n");
    ::close(fd);
    fflush(stdout);
    return kExitOk;
}

// Answer to open(); success sends the connect request, and any failure ends the run with
// kExitTunnel.
void ZRSvc::onOpen(ZrStatus status, uint32_t) {
    QSLOG("kyvelsvc", kQSLogInfo, "received onOpen");
    if (status != ZR_SUCCESS) {
        QSLOG("kyvelsvc", kQSLogError, "%s:%d onOpen returned failure", __FILE__, __LINE__);
        fprintf(stderr, "The tunnel service refused the session.\n");
        finish(kExitTunnel);
        return;
    }
    if (!doConnect()) finish(kExitTunnel);
}

void ZRSvc::onClose(ZrStatus status) {
    if (status != ZR_SUCCESS) QSLOG("kyvelsvc", kQSLogError, "%s:%d connect failed", __FILE__, __LINE__);
    // A close after the user's stop is a normal end; any other close is a tunnel failure.
    finish(m_userStop ? kExitOk : kExitTunnel);
}

void ZRSvc::onConnect(TLVMessage& msg) {
    QSLOG("kyvelsvc", kQSLogInfo, "received onConnect");
    uint32_t st = ZR_SUCCESS;
    // A reply without the status attribute counts as success, since st starts as ZR_SUCCESS.
    if (msg.getInt32(ZR_ATTR_GROUP_CONTROL_REQ_STATUS, ZR_ATTR_CONTROL_REQ_STATUS, st) && st != ZR_SUCCESS) {
        QSLOG("kyvelsvc", kQSLogError, "connect returned failure %u", st);
        fprintf(stderr, "The tunnel could not be connected.\n");
        finish(m_userStop ? kExitOk : kExitTunnel);
        return;
    }
    // (a stop already answered stays a stop before the tunnel was up)
    if (m_stoppedBy == 0) m_tunnelUp = true;
    getCfg();
    // The claim is set before the write, so it stands even if writing the file fails.
    m_statusClaimsTunnel = true;
    writeStatus("Connecting to Server");
}

void ZRSvc::onDisconnect(TLVMessage& msg) {
    // The claim is dropped only when the write succeeds, so a failed write keeps the owner record
    // in run.
    if (writeStatus("Disconnected from Server")) m_statusClaimsTunnel = false;
    uint8_t reason = 0;
    uint32_t r32 = 0;
    // The reason is cut to its low 8 bits: 300 becomes 44.
    if (msg.getInt32(ZR_ATTR_GROUP_DISCONNECT, ZR_ATTR_DISCONNECT_REASON, r32)) reason = (uint8_t)r32;
    QSLOG("zrui", kQSLogInfo, "received onDisconnect with reason = %d", reason);
    if (!m_userStop) {
        // A host change that could not be made is named, not only its reason.
        std::string hosts = SysHostsChangeFailure();
        if (!hosts.empty()) fprintf(stderr, "%s.\n", hosts.c_str());
        fprintf(stderr, "The tunnel ended (reason %d).\n", reason);
    }
    finish(m_userStop ? kExitOk : kExitTunnel);
}

void ZRSvc::onAttach(TLVMessage&) { QSLOG("kyvelsvc", kQSLogInfo, "received onAttach"); }
void ZRSvc::onZrModeSwitch(TLVMessage&) { QSLOG("kyvelsvc", kQSLogInfo, "received onZrModeSwitch"); }
void ZRSvc::onZrModeConnIdle(TLVMessage&) { QSLOG("kyvelsvc", kQSLogInfo, "received onZrModeConnIdle"); }
void ZRSvc::onConfigExchangeComplete(TLVMessage&) {
    QSLOG("kyvelsvc", kQSLogInfo, "received onConfigExchangeComplete");
}

void ZRSvc::onGetCfg(TLVMessage& msg) {
    QSLOG("kyvelsvc", kQSLogInfo, "on get config...");
    uint32_t st = 0;
    // The reply needs the status attribute and group 1; otherwise it is ignored without a log.
    if (!msg.getInt32(ZR_ATTR_GROUP_CONTROL_REQ_STATUS, ZR_ATTR_CONTROL_REQ_STATUS, st) || !msg.getGroup(1)) return;
    if (st != ZR_SUCCESS) {
        QSLOG("kyvelsvc", kQSLogError, "getCfg returned failure!");
        return;
    }
    uint32_t addr = 0, mask = 0, gw = 0;
    msg.getInt32(1, 1, addr);
    msg.getInt32(1, 2, mask);
    msg.getInt32(1, 3, gw);
    QSLOG("kyvelsvc", kQSLogInfo, "client_addr = %x, mask = %x, gw = %x", addr, mask, gw);
    // The assigned address is taken as host order and formatted by dotted for the status text.
    snprintf(client_addr, sizeof client_addr, "%s", dotted(addr).c_str());
    QSLOG("kyvelsvc", kQSLogDebug, "client addr = %s", client_addr);
}

// Reads numbered attributes of the info group, under the labels the log and status lines give
// them; a missing number reads 0 and a missing text "", with texts cut to 255 characters. Only
// command-line mode rewrites the status file, at every info reply.
void ZRSvc::onGetInfo(TLVMessage& msg) {
    const TLVGroup* g = msg.getGroup(ZR_ATTR_GROUP_CONTROL_INFO);
    if (!g) return;
    auto num = [&](uint16_t a) -> uint32_t {
        const TLVAttr* v = msg.firstValue(g, a);
        return v ? TLVMessage::getInt32(v) : 0;
    };
    auto text = [&](uint16_t a) -> std::string {
        const TLVAttr* v = msg.firstValue(g, a);
        const char* s = v ? TLVMessage::getString(v) : nullptr;
        return s ? std::string(s).substr(0, 255) : std::string();
    };
    QSLOG("kyvelsvc", kQSLogInfo, "bytes sent = %u, recvd = %u", num(4), num(3));
    QSLOG("kyvelsvc", kQSLogInfo, "pkts sent = %u, recvd = %u", num(2), num(1));
    if (!g_command_line) return;
    char buf[2048];
    snprintf(buf, sizeof buf,
             "Connection Status :\n\n\t\t connection status : %s\n\t\t bytes sent : %u\n\t\t bytes received : %u\n"
             "\t\t Connection Mode : %s\n\t\t Encryption Type : %s\n\t\t Comp Type : %s\n\t\t Assigned IP : %s\n",
             num(15) == 1 ? "Connected" : "Not Connected", num(4), num(3), text(14).c_str(), text(12).c_str(),
             text(13).c_str(), client_addr);
    // Set before the write, as in onConnect, so run keeps the owner record.
    m_statusClaimsTunnel = true;
    writeStatus(buf);
}
