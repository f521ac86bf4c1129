/*
 * Finds the proxy that the desktop user's settings give for a URL. retriveSytemProxy forks a child
 * that takes the real user's ids and the caller's saved environment. The child loads the first
 * library of the table that dlopen accepts, asks it for the URL's proxies, and writes one
 * percent-encoded line to a pipe. The parent waits up to kLookupSeconds, kills the child's process
 * group, and takeAnswer checks every field before moving it into the members. Any failure leaves
 * the members empty. When the loaded library lacks authentication support, parseProxyDetails takes
 * credentials from gconftool-2 output parsed into m_data.
 */
#include "kyvel_linux/kyvelsvc/ProxyParse.h"

#include <ctype.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "kyvel_linux/kyvelcommon/UserFiles.h"
#include "kyvel_linux/kyvelsvc/KyvelSvcCommon.h"
#include "kyvel_linux/kyvelsvc/SvcProcess.h"
#include "xplatform/qsxp/QSOpenFile.h"
#include "xplatform/qsxp/QSLog.h"
#include "xplatform/qszrsvc/QSSysClientCmd.h"

// The caller's environment, saved before a set-user-id program clears its own.
char** g_saved_environ = nullptr;

// The child replaces this with the caller's saved environment before it runs the library.
extern char** environ;

namespace {

const char kEvent[] = "kyvelui";
// The soname first (the system's own libproxy wherever it lives), then the
// fixed paths of older installations.
const proxyParse::Library kDefaultLibraries[] = {
    {"libproxy.so.1", true},
    {"/usr/lib/libproxy.so.0", false},
    {"/usr/lib/i386-linux-gnu/libproxy.so.1", true},
    {"/usr/lib/libproxy.so.1", true},
};
const char kDefaultGconfTool[] = "/usr/bin/gconftool-2";

// Null selects kDefaultLibraries. setLibraries keeps only the pointer, so the vector must outlive
// every lookup.
const std::vector<proxyParse::Library>* s_libraries = nullptr;
const char* s_gconfTool = kDefaultGconfTool;

// One answer line of the lookup child, and the settings program's output.
const size_t kMaxAnswer = 16 * 1024;
// Caps the captured gconftool-2 output; each line of it is also cut to kMaxSettingsLine characters
// before parsing.
const size_t kMaxSettingsOutput = 64 * 1024;
const size_t kMaxSettingsLine = 1023;

typedef void* (*px_factory_new_fn)(void);
typedef char** (*px_get_proxies_fn)(void*, const char*);
typedef void (*px_free_proxies_fn)(char**);
typedef void (*px_factory_free_fn)(void*);

// Both the child's chosen index and the parent's check of it go through these, so they always
// refer to the same table.
size_t libraryCount() { return s_libraries ? s_libraries->size() : sizeof kDefaultLibraries / sizeof kDefaultLibraries[0]; }
const proxyParse::Library& libraryAt(size_t i) {
    return s_libraries ? (*s_libraries)[i] : kDefaultLibraries[i];
}

// Closes every descriptor above keep. close_range is tried first; if it fails, a loop runs up to
// the sysconf limit, capped at 65536.
void closeAbove(int keep) {
    if (close_range((unsigned)keep + 1, ~0U, 0) == 0) return;
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = keep + 1; fd < max; fd++) close(fd);
}

// The real user's ids for good: supplementary groups, then gid, then uid,
// each checked; root cannot come back.
bool takeUserIds(uid_t uid, gid_t gid, const char* name) {
    // Only root can set groups. With a user name, initgroups loads that user's groups; without
    // one, the list holds only gid.
    if (geteuid() == 0) {
        if (name ? initgroups(name, gid) != 0 : setgroups(1, &gid) != 0) return false;
    }
    return svcTakeIds(uid, gid);
}

// Milliseconds until end on the monotonic clock; zero or negative once the deadline has passed.
long msLeft(const struct timespec& end) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long)(end.tv_sec - now.tv_sec) * 1000 + (end.tv_nsec - now.tv_nsec) / 1000000;
}

// Splits on each single space and keeps empty fields, so "a  b" gives "a", "", "b". The field
// counts stay exact because percentEncode turns every space into %20.
std::vector<std::string> splitBlank(const std::string& line) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t sp = line.find(' ', pos);
        out.push_back(line.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos));
        if (sp == std::string::npos) break;
        pos = sp + 1;
    }
    return out;
}

// Allows only letters, digits and "+-."; the empty string passes.
bool validProtocol(const std::string& s) {
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.'))
            return false;
    return true;
}

void wipe(std::string& s) {
    if (!s.empty()) memset(&s[0], 0, s.size());
    s.clear();
}

}  // namespace

proxyParse::proxyParse() : AuthSupport(false) {}

proxyParse::~proxyParse() {
    wipe(password);
    wipe(proxyUrl);
    for (auto& kv : m_data) wipe(kv.second);
    QSLOG(kEvent, kQSLogInfo, "Proxy object is delete");
}

void proxyParse::setLibraries(const std::vector<Library>* libs) { s_libraries = libs; }
void proxyParse::setGconfTool(const char* path) { s_gconfTool = path ? path : kDefaultGconfTool; }

// 0 for an empty port; otherwise strtol's value, so "8080" gives 8080.
int proxyParse::getPort() const { return port.empty() ? 0 : (int)strtol(port.c_str(), nullptr, 10); }

void proxyParse::clear() {
    wipe(username);
    wipe(password);
    protocol.clear();
    proxy.clear();
    port.clear();
    wipe(proxyUrl);
    for (auto& kv : m_data) wipe(kv.second);
    m_data.clear();
}

// Decodes %XX escapes, rejecting a truncated escape, non-hex digits, and any NUL, CR or LF,
// whether encoded or literal. out is untouched on failure. Example: "a%40b" becomes "a@b", while
// "x%0A" is refused.
bool proxyParse::percentDecode(const std::string& in, std::string& out) {
    std::string r;
    for (size_t i = 0; i < in.size(); i++) {
        char c = in[i];
        if (c == '%') {
            // Two characters must follow the '%': for "%4" (size 2) at i=0 the test 2>=2 rejects;
            // for "%41" the test 2>=3 passes.
            if (i + 2 >= in.size() || !isxdigit((unsigned char)in[i + 1]) || !isxdigit((unsigned char)in[i + 2]))
                return false;
            char hex[3] = {in[i + 1], in[i + 2], 0};
            c = (char)strtol(hex, nullptr, 16);
            i += 2;
        }
        if (c == '\0' || c == '\r' || c == '\n') return false;
        r += c;
    }
    // After the swap r holds out's old content, which the wipe then zeroes.
    out.swap(r);
    wipe(r);
    return true;
}

// Keeps unreserved characters and writes the rest as uppercase %XX, so "a b@" becomes "a%20b%40".
std::string proxyParse::percentEncode(const std::string& in) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : in) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += (char)c;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Without the delimiter, before gets the whole text, after is left as it was, and -1 is returned.
int proxyParse::parseFields(const std::string& text, const char* delim, std::string& before, std::string& after) {
    size_t pos = text.find(delim);
    if (pos == std::string::npos) {
        before = text;
        return -1;
    }
    before = text.substr(0, pos);
    after = text.substr(pos + strlen(delim));
    return 0;
}

int proxyParse::parseProxyDetails() {
    std::string cred;
    parseFields(proxyUrl, "://", protocol, cred);
    QSLOG(kEvent, kQSLogInfo, "Protocol :%s Credential : %s", protocol.c_str(), QSLOG_SECRET);
    if (cred.empty()) {
        if (protocol.compare(0, 6, "direct") == 0) return 0;
        QSLOG(kEvent, kQSLogInfo, "Failed to decode protocol ");
        return -1;
    }
    // A path after the authority is no part of a proxy's address.
    size_t slash = cred.find('/');
    if (slash != std::string::npos) cred.resize(slash);
    // Credentials end at the last "@": a password may hold one.
    size_t at = cred.rfind('@');
    if (at == std::string::npos) {
        QSLOG(kEvent, kQSLogInfo, "Login :%s Machine :%s", "", cred.c_str());
        parseFields(cred, ":", proxy, port);
    } else {
        std::string login = cred.substr(0, at), machine = cred.substr(at + 1);
        std::string user, pass;
        parseFields(login, ":", user, pass);
        wipe(login);
        // libproxy answers the credentials percent-encoded.
        if (!percentDecode(user, username) || !percentDecode(pass, password)) {
            wipe(user);
            wipe(pass);
            wipe(cred);
            QSLOG(kEvent, kQSLogError, "Malformed proxy credentials");
            return -1;
        }
        wipe(user);
        wipe(pass);
        parseFields(machine, ":", proxy, port);
    }
    wipe(cred);
    QSLOG(kEvent, kQSLogInfo, "Auth support %d", AuthSupport ? 1 : 0);
    // The gconf fallback runs only when the loaded library lacks auth support, a host was found,
    // and the URL carried no user.
    if (!AuthSupport && !proxy.empty() && username.empty()) retrieveAuthInfo();
    return 0;
}

int proxyParse::retrieveAuthInfo() {
    QSLOG(kEvent, kQSLogInfo, "Executing gconftool-2 command");
    if (readConfigGnome2(s_gconfTool, "  -R /system/proxy /system/http_proxy") != 0) return -1;
    getGnome2KeyValues();
    QSLOG(kEvent, kQSLogInfo, "Proxy URL is %s", QSLOG_SECRET);
    // proxyUrl is rebuilt only for a non-direct protocol once gconf gave a user. Credentials are
    // re-encoded so that an "@" or ":" in them does not split the URL wrongly.
    if (protocol.find("direct") == std::string::npos && !username.empty()) {
        wipe(proxyUrl);
        proxyUrl = protocol + "://" + percentEncode(username) + ":" + percentEncode(password) + "@" + proxy + ":" + port;
        QSLOG(kEvent, kQSLogInfo, "Proxy URL(modified) is %s", QSLOG_SECRET);
    }
    return 0;
}

int proxyParse::readConfigGnome2(const char* command, const char* arguments) {
    struct stat st;
    // A missing program fails before anything is run.
    if (!command || stat(command, &st) != 0) {
        QSLOG(kEvent, kQSLogError, "Failed to read proxy details");
        return -1;
    }
    QSSysClientCmd cmd(command);
    std::string args = arguments ? arguments : "";
    size_t pos = 0;
    // Splits the argument string on runs of blanks, so leading and doubled spaces add no empty
    // arguments.
    while (pos < args.size()) {
        size_t b = args.find_first_not_of(' ', pos);
        if (b == std::string::npos) break;
        size_t e = args.find(' ', b);
        cmd.appendArg(args.substr(b, e == std::string::npos ? std::string::npos : e - b));
        pos = e == std::string::npos ? args.size() : e;
    }
    // Bounded capture through a pipe the runner drains: nothing on disk, and a
    // large output cannot block the program.
    cmd.captureOutput(kMaxSettingsOutput);
    if (cmd.executeAndWait(QSSysClientCmd::kEmulateSystemBehavior) != 0) {
        QSLOG(kEvent, kQSLogError, "Failed to read proxy details");
        return -1;
    }
    std::string text = cmd.output();
    // Keeps the cap even if the runner returns more than it was asked to capture.
    if (text.size() > kMaxSettingsOutput) text.resize(kMaxSettingsOutput);
    pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl;
        // A line longer than kMaxSettingsLine is parsed from its first part only; the rest of that
        // line is skipped.
        std::string line = text.substr(pos, std::min(end - pos, kMaxSettingsLine));
        parseGnome2(line.c_str());
        wipe(line);
        pos = end + 1;
    }
    wipe(text);
    return 0;
}

// Drops everything up to the first blank, then takes the key before " =" and the value after "= ".
// Example: " mode = manual" gives key "mode" and value "manual". Lines without a blank or " =" are
// ignored.
void proxyParse::parseGnome2(const char* line) {
    std::string s = line ? line : "";
    size_t nl = s.rfind('\n');
    if (nl != std::string::npos) s.resize(nl);
    size_t blank = s.find(' ');
    if (blank == std::string::npos) return;
    s.erase(0, blank + 1);
    size_t eq = s.find(" =");
    if (eq == std::string::npos) return;
    std::string key = s.substr(0, eq);
    size_t v = s.find("= ", eq);
    std::string value = v == std::string::npos ? std::string() : s.substr(v + 2);
    wipe(s);
    bool secret = key.find("password") != std::string::npos;
    QSLOG(kEvent, kQSLogInfo, "Key : %s value : %s", key.c_str(), secret ? QSLOG_SECRET : value.c_str());
    // A later line with the same key replaces the earlier value, which is zeroed first.
    std::string& slot = m_data[key];
    wipe(slot);
    slot = value;
    wipe(value);
}

void proxyParse::getGnome2KeyValues() {
    auto mode = m_data.find("mode");
    // Only mode "manual" yields credentials. The lookups below insert empty entries for absent
    // keys, leaving username empty.
    if (mode == m_data.end() || mode->second != "manual") return;
    QSLOG(kEvent, kQSLogInfo, "Manual mode proxy is configured");
    username = m_data["authentication_user"];
    password = m_data["authentication_password"];
}

void proxyParse::displayProxy() {
    QSLOG(kEvent, kQSLogInfo, " Proxy Protocol : %s", protocol.c_str());
    QSLOG(kEvent, kQSLogInfo, " Proxy Username : %s", username.c_str());
    QSLOG(kEvent, kQSLogInfo, " Proxy Host     : %s", proxy.c_str());
    QSLOG(kEvent, kQSLogInfo, " Proxy Port     : %s", port.c_str());
    QSLOG(kEvent, kQSLogInfo, " Proxy URL      : %s", QSLOG_SECRET);
}

// Child side: one line on fd, then the caller exits.
//   OK <library> <url> <protocol> <user> <password> <host> <port>   (fields %-encoded)
//   NOLIB <error> | NOSYM <which> <error> | NOANSWER | BADANSWER | IDS
void proxyParse::lookupInChild(const char* url, int fd) {
    // Tries the table in order and keeps the first library that loads. err ends with the last load
    // error, used only when none loads.
    size_t lib = 0;
    void* h = nullptr;
    std::string err;
    for (; lib < libraryCount(); lib++) {
        h = dlopen(libraryAt(lib).path, RTLD_LAZY);
        if (h) break;
        const char* e = dlerror();
        err = e ? e : "";
    }
    if (!h) {
        QSWriteAll(fd, "NOLIB " + percentEncode(err) + "\n");
        return;
    }
    // Decides in the child whether parseProxyDetails falls back to gconf.
    AuthSupport = libraryAt(lib).authSupport;
    auto factoryNew = reinterpret_cast<px_factory_new_fn>(dlsym(h, "px_proxy_factory_new"));
    if (!factoryNew) {
        const char* e = dlerror();
        QSWriteAll(fd, "NOSYM px_proxy_factory_new " + percentEncode(e ? e : "") + "\n");
        return;
    }
    auto getProxies = reinterpret_cast<px_get_proxies_fn>(dlsym(h, "px_proxy_factory_get_proxies"));
    if (!getProxies) {
        const char* e = dlerror();
        QSWriteAll(fd, "NOSYM px_proxy_factory_get_proxies " + percentEncode(e ? e : "") + "\n");
        return;
    }
    // Both free functions are optional; without the first, each string and then the array are
    // released with free().
    auto freeProxies = reinterpret_cast<px_free_proxies_fn>(dlsym(h, "px_proxy_factory_free_proxies"));
    auto factoryFree = reinterpret_cast<px_factory_free_fn>(dlsym(h, "px_proxy_factory_free"));
    void* factory = factoryNew();
    if (!factory) {
        QSWriteAll(fd, "NOANSWER\n");
        return;
    }
    // Only the first proxy of the answer is used, read up to kMaxAnswer bytes.
    char** answer = getProxies(factory, url);
    bool have = answer && answer[0];
    if (have) proxyUrl.assign(answer[0], strnlen(answer[0], kMaxAnswer));
    if (answer) {
        if (freeProxies) {
            freeProxies(answer);
        } else {
            for (char** p = answer; *p; p++) free(*p);
            free(answer);
        }
    }
    if (factoryFree) factoryFree(factory);
    if (!have) {
        QSWriteAll(fd, "NOANSWER\n");
        return;
    }
    if (parseProxyDetails() != 0) {
        QSWriteAll(fd, "BADANSWER\n");
        return;
    }
    // Every field is encoded, so the line has exactly eight space-separated fields and no newline
    // before its end.
    std::string line = "OK " + std::to_string(lib) + " " + percentEncode(proxyUrl) + " " + percentEncode(protocol) +
                       " " + percentEncode(username) + " " + percentEncode(password) + " " + percentEncode(proxy) +
                       " " + percentEncode(port) + "\n";
    QSWriteAll(fd, line);
    wipe(line);
}

// Parent side: the child's line, checked before anything is taken from it.
bool proxyParse::takeAnswer(const std::string& line) {
    // Known failure words need their exact field count. Any other word, such as IDS, NOANSWER or
    // BADANSWER, falls through to the check below and is logged as no answer.
    std::vector<std::string> f = splitBlank(line);
    if (f.empty()) return false;
    if (f[0] == "NOLIB" && f.size() == 2) {
        std::string e;
        percentDecode(f[1], e);
        QSLOG(kEvent, kQSLogInfo, "libproxy load failed %s\n", e.c_str());
        return false;
    }
    if (f[0] == "NOSYM" && f.size() == 3) {
        std::string e;
        percentDecode(f[2], e);
        if (f[1] == "px_proxy_factory_new") QSLOG(kEvent, kQSLogError, "px_proxy_factory_new %s\n", e.c_str());
        else QSLOG(kEvent, kQSLogError, "px_proxy_factory_get_proxies failed : %s\n", e.c_str());
        return false;
    }
    if (f[0] != "OK" || f.size() != 8) {
        QSLOG(kEvent, kQSLogError, "No proxy answer from the desktop settings (%s)", f[0].c_str());
        for (auto& s : f) wipe(s);
        return false;
    }
    char* end = nullptr;
    // The library index must be all digits and inside the table, or the whole answer is refused.
    unsigned long lib = strtoul(f[1].c_str(), &end, 10);
    bool ok = !f[1].empty() && *end == '\0' && lib < libraryCount();
    std::string vals[6];
    for (int i = 0; ok && i < 6; i++) ok = percentDecode(f[2 + i], vals[i]);
    for (auto& s : f) wipe(s);
    if (ok) {
        QSLOG(kEvent, kQSLogInfo, "%s loaded \n", libraryAt(lib).path);
        QSLOG(kEvent, kQSLogInfo, " proxy is %s\n\n", QSLOG_SECRET);
        AuthSupport = libraryAt(lib).authSupport;
        // What the user's side answered is outside input: only a plain host
        // and a port number go on.
        unsigned long p = 0;
        // The protocol must pass validProtocol, a host must pass svcValidHost, and a port must
        // pass svcParsePort. A port without a host is refused, so host "" with port "8080" fails,
        // while host "proxy" with no port passes.
        ok = validProtocol(vals[1]) && (vals[4].empty() || svcValidHost(vals[4].c_str())) &&
             (vals[5].empty() || svcParsePort(vals[5].c_str(), &p)) && (!vals[4].empty() || vals[5].empty());
        if (!ok) QSLOG(kEvent, kQSLogError, "The desktop proxy's host or port is not valid; going without a proxy");
    }
    // Members change only when every check passed; otherwise the caller clears them.
    if (ok) {
        proxyUrl.swap(vals[0]);
        protocol.swap(vals[1]);
        username.swap(vals[2]);
        password.swap(vals[3]);
        proxy.swap(vals[4]);
        port.swap(vals[5]);
        QSLOG(kEvent, kQSLogInfo, "Protocol :%s Proxy : %s Port : %s User : %s", protocol.c_str(), proxy.c_str(),
              port.c_str(), username.empty() ? "" : QSLOG_SECRET);
    }
    for (auto& s : vals) wipe(s);
    return ok;
}

void proxyParse::retriveSytemProxy(const char* url) {
    // Starts empty, so a null URL or any failure below leaves no proxy behind.
    clear();
    if (!url) return;
    uid_t uid = getuid();
    gid_t gid = getgid();
    std::string name;
    {
        struct passwd pw, *res = nullptr;
        std::vector<char> buf(16384);
        // The user name lets the child load the user's supplementary groups.
        if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res) name = res->pw_name;
    }
    int fds[2];
    // O_CLOEXEC keeps both ends out of programs the library starts; the child's dup2 to descriptor
    // 3 gives it a copy without that flag.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        QSLOG(kEvent, kQSLogError, "libproxy load failed %s\n", strerror(errno));
        return;
    }
    pid_t pid = fork();
    if (pid < 0) {
        QSLOG(kEvent, kQSLogError, "libproxy load failed %s\n", strerror(errno));
        close(fds[0]);
        close(fds[1]);
        return;
    }
    if (pid == 0) {
        // The child runs the desktop's code with the user's rights and
        // environment, holding nothing of the service's.
        setpgid(0, 0);
        QSLogSetDefault(nullptr);
        // Standard input and output go to /dev/null; standard error is left as it was.
        int nul = open("/dev/null", O_RDWR);
        if (nul >= 0) {
            dup2(nul, 0);
            dup2(nul, 1);
        }
        // Fixing the answer at descriptor 3 lets closeAbove(3) drop every other inherited
        // descriptor.
        if (dup2(fds[1], 3) != 3) _exit(1);
        closeAbove(3);
        if (!takeUserIds(uid, gid, name.empty() ? nullptr : name.c_str())) {
            // The parent logs this answer as no proxy answer.
            QSWriteAll(3, "IDS\n");
            _exit(1);
        }
        static char* const kNoEnv[] = {nullptr};
        environ = g_saved_environ ? g_saved_environ : const_cast<char**>(kNoEnv);
        lookupInChild(url, 3);
        _exit(0);
    }
    setpgid(pid, pid);
    close(fds[1]);
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    // The deadline is on the monotonic clock, so changes to the wall clock do not stretch or cut
    // the wait.
    end.tv_sec += kLookupSeconds;
    std::string line;
    bool complete = false;
    char buf[1024];
    for (;;) {
        long left = msLeft(end);
        if (left <= 0) break;
        struct pollfd p = {fds[0], POLLIN, 0};
        // Each poll waits only the time still left, recomputed after an EINTR.
        int r = poll(&p, 1, (int)left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        line.append(buf, (size_t)n);
        size_t nl = line.find('\n');
        // Only the text up to the first newline is kept; anything after it is discarded.
        if (nl != std::string::npos) {
            line.resize(nl);
            complete = true;
            break;
        }
        // Gives up once more than kMaxAnswer bytes arrive without a newline.
        if (line.size() > kMaxAnswer) break;
    }
    memset(buf, 0, sizeof buf);
    close(fds[0]);
    // The child's whole group: a settings program it started goes too.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    // Reaps the child, retrying when a signal interrupts the wait.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (!complete) {
        QSLOG(kEvent, kQSLogError, "No answer from the desktop proxy lookup within %d s", kLookupSeconds);
        wipe(line);
        return;
    }
    // A refused answer clears every member, so getProxy() comes back empty.
    if (!takeAnswer(line)) clear();
    wipe(line);
}
