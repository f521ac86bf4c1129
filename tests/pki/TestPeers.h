// Real peers for the TLS and HTTP tests: a test PKI made at test time,
// openssl s_server, the scripted peer, squid and tinyproxy, each started on
// loopback with private files in a temporary folder and stopped by its
// process id.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lab/StopChild.h"
#include "xplatform/qsxp/QSLog.h"

namespace testpeers {

inline const char* kPython = "/usr/bin/python3";

inline std::string SourceDir() { return KYVEL_SOURCE_DIR; }

inline std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) return;
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = write(fd, text.data() + off, text.size() - off);
        if (n <= 0) break;
        off += size_t(n);
    }
    fchmod(fd, mode);
    close(fd);
}

inline long NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return long(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until done() holds (a peer's record, a counter); the limit only
// catches hangs and is never a measure of speed.
template <typename F>
bool WaitUntil(F done, int timeoutMs = 30000) {
    long end = NowMs() + timeoutMs;
    while (!done()) {
        if (NowMs() >= end) return false;
        usleep(10000);
    }
    return true;
}

// Collects every line of the default log (level 50), so tests can look at
// what was logged and show it when they fail.
class LogCapture {
public:
    static LogCapture& Get() {
        static LogCapture capture;
        return capture;
    }
    std::string Text() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_text.clear();
    }

private:
    LogCapture() {
        m_log = QSLogCreate("kyvel", "tests", "tests");
        QSLogSetLevel(m_log, kQSLogPara);
        QSLogSetUserInfo(m_log, this);
        QSLogSetCallBack(m_log, [](QSLogRef, _QSLogCallBackEventType, int, const char* line, void* self) {
            LogCapture* c = static_cast<LogCapture*>(self);
            std::lock_guard<std::mutex> lock(c->m_mutex);
            if (c->m_text.size() < (8u << 20)) c->m_text.append(line).append("\n");
            return 0;
        });
        QSLogSetDefault(m_log);
        if (getenv("KYVEL_TEST_LOG")) QSLogSetCallBack(m_log, nullptr);
    }
    QSLogRef m_log;
    std::mutex m_mutex;
    std::string m_text;
};

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/kyvel-test-XXXXXX";
        char* d = mkdtemp(tmpl);
        if (d) m_path = d;
    }
    ~TempDir() {
        if (m_path.empty()) return;
        nftw(
            m_path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A child process whose standard output and error go to files.
class Process {
public:
    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() { Stop(); }

    // keepStdinOpen: standard input is a pipe that stays open until Stop()
    // (s_server ends at the end of its input); otherwise /dev/null.
    // stdinFile: standard input read from that file instead; workdir: where the program starts.
    bool Start(const std::vector<std::string>& argv, const std::string& outFile, const std::string& errFile = "",
               bool keepStdinOpen = false, const std::string& stdinFile = "", const std::string& workdir = "") {
        m_out = outFile;
        m_name.clear();
        for (size_t i = 0; i < argv.size() && i < 2; i++) m_name += (i ? " " : "") + argv[i];
        int inPipe[2] = {-1, -1};
        if (keepStdinOpen && pipe2(inPipe, O_CLOEXEC) != 0) return false;
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid < 0) {
            if (inPipe[0] >= 0) close(inPipe[0]), close(inPipe[1]);
            return false;
        }
        if (pid == 0) {
            // A test that dies must not leave its peers running.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            int in = keepStdinOpen ? dup(inPipe[0])
                                   : open(stdinFile.empty() ? "/dev/null" : stdinFile.c_str(), O_RDONLY);
            int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(errFile.empty() ? "/dev/null" : errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || err < 0) _exit(127);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            for (int fd = 3; fd < 1024; fd++) close(fd);
            if (!workdir.empty() && chdir(workdir.c_str()) != 0) _exit(127);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        m_pid = pid;
        if (keepStdinOpen) {
            close(inPipe[0]);
            m_stdin = inPipe[1];
        }
        return true;
    }

    // Waits for a line of the output that begins with prefix.
    bool WaitForLine(const std::string& prefix, std::string* line, int timeoutMs) {
        long end = NowMs() + timeoutMs;
        while (NowMs() < end) {
            std::istringstream in(ReadFile(m_out));
            std::string l;
            while (std::getline(in, l)) {
                if (l.compare(0, prefix.size(), prefix) == 0) {
                    if (line) *line = l;
                    return true;
                }
            }
            if (!Running()) return false;
            usleep(20000);
        }
        return false;
    }

    bool Running() {
        if (m_pid <= 0) return false;
        int status;
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_pid = -1;
            return false;
        }
        return true;
    }

    // Its standard input closed, SIGTERM, and SIGKILL when it has not ended
    // within the bound, which is told on standard error (and answered, for a
    // test to fail with).
    lab::Stopped Stop() {
        lab::Stopped r = lab::stopChild(m_pid, "testpeers: " + m_name, &m_stdin);
        m_pid = -1;
        if (r.killed) fprintf(stderr, "%s", r.said.c_str());
        return r;
    }

    // Exit status once the process has ended (it is reaped), 128 + the signal
    // that ended it, or -1 on time-out.
    int Wait(int timeoutMs) {
        long end = NowMs() + timeoutMs;
        while (m_pid > 0 && NowMs() < end) {
            int status;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(10000);
        }
        return -1;
    }

    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    std::string m_out, m_name;
};

// Runs a program to its end and answers its exit status (-1 when it could not run).
inline int Run(const std::vector<std::string>& argv, std::string* output, const std::string& scratch) {
    Process p;
    std::string out = scratch + "/run.out";
    if (!p.Start(argv, out)) return -1;
    int status = p.Wait(60000);
    if (output) *output = ReadFile(out);
    return status;
}

inline int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin));
    socklen_t len = sizeof(sin);
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&sin), &len);
    close(fd);
    return ntohs(sin.sin_port);
}

inline bool PortOpen(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(uint16_t(port));
    bool ok = connect(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)) == 0;
    close(fd);
    return ok;
}

inline struct sockaddr_in Loopback(int port) {
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(uint16_t(port));
    return sin;
}

// The test PKI, made once per test program.
class Pki {
public:
    static const Pki& Get() {
        static Pki pki;
        return pki;
    }
    std::string pem(const std::string& base) const { return m_dir.file(base + ".pem"); }
    std::string key(const std::string& base) const { return m_dir.file(base + ".key"); }
    std::string md5(const std::string& base) const { return ReadFile(m_dir.file(base + ".md5")); }
    std::string sha256(const std::string& base) const { return ReadFile(m_dir.file(base + ".sha256")); }
    std::string ca() const { return pem("ca"); }
    bool ok() const { return m_ok; }

private:
    Pki() {
        std::string out;
        m_ok = Run({kPython, SourceDir() + "/tests/pki/make_pki.py", m_dir.path()}, &out, m_dir.path()) == 0;
    }
    TempDir m_dir;
    bool m_ok = false;
};

// openssl s_server on 127.0.0.1, an ephemeral port.
class SServer {
public:
    bool Start(const std::string& certBase, const std::vector<std::string>& extra = {}) {
        const Pki& pki = Pki::Get();
        std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                         pki.pem(certBase), "-key", pki.key(certBase), "-tls1_2"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (!m_proc.Start(argv, m_dir.file("out"), m_dir.file("err"), true)) return false;
        std::string line;
        if (!m_proc.WaitForLine("ACCEPT ", &line, 15000)) return false;
        m_port = atoi(line.substr(line.rfind(':') + 1).c_str());
        return m_port > 0;
    }
    int port() const { return m_port; }
    std::string output() const { return ReadFile(m_dir.file("out")); }
    void Stop() { m_proc.Stop(); }
    const TempDir& dir() const { return m_dir; }

private:
    TempDir m_dir;
    Process m_proc;
    int m_port = 0;
};

// tests/pki/scripted_peer.py with a JSON script.
class ScriptedPeer {
public:
    // certBase empty: plain TCP.
    bool Start(const std::string& script, const std::string& certBase = "server") {
        std::vector<std::string> argv = {kPython, SourceDir() + "/tests/pki/scripted_peer.py", "--record",
                                         m_dir.file("record")};
        if (!certBase.empty()) {
            const Pki& pki = Pki::Get();
            argv.insert(argv.end(), {"--cert", pki.pem(certBase), "--key", pki.key(certBase)});
        }
        argv.push_back(script);
        if (!m_proc.Start(argv, m_dir.file("out"), m_dir.file("err"))) return false;
        std::string line;
        if (!m_proc.WaitForLine("PORT ", &line, 15000)) return false;
        m_port = atoi(line.c_str() + 5);
        return m_port > 0;
    }
    int port() const { return m_port; }
    void Stop() { m_proc.Stop(); }
    // A "wait_file" step waits for GoFile(name) until Go(name) makes it.
    std::string GoFile(const std::string& name) const { return m_dir.file("go-" + name); }
    void Go(const std::string& name) const { WriteFile(GoFile(name), ""); }

    // The requests read so far, in order, or the events ("accepted", "eof", "tunnel", ...).
    std::vector<std::string> Requests() const { return Field("\"request\": \""); }
    std::vector<std::string> Events() const { return Field("\"event\": \""); }
    int Connections() const {
        int n = 0;
        for (const std::string& e : Events()) n += e == "accepted";
        return n;
    }
    // The numbers of the connections accepted so far (0 is the first the peer took).
    std::vector<int> AcceptedConnections() const {
        std::vector<int> out;
        std::istringstream in(ReadFile(m_dir.file("record")));
        std::string line;
        const std::string key = "\"conn\": ";
        while (std::getline(in, line)) {
            size_t p = line.find(key);
            if (p == std::string::npos || line.find("\"event\": \"accepted\"") == std::string::npos) continue;
            out.push_back(atoi(line.c_str() + p + key.size()));
        }
        return out;
    }
    std::string errors() const { return ReadFile(m_dir.file("err")); }

private:
    std::vector<std::string> Field(const std::string& key) const {
        std::vector<std::string> out;
        std::istringstream in(ReadFile(m_dir.file("record")));
        std::string line;
        while (std::getline(in, line)) {
            size_t p = line.find(key);
            if (p == std::string::npos) continue;
            out.push_back(Unescape(line, p + key.size()));
        }
        return out;
    }
    static std::string Unescape(const std::string& s, size_t i) {
        std::string r;
        for (; i < s.size() && s[i] != '"'; i++) {
            if (s[i] != '\\' || i + 1 >= s.size()) {
                r += s[i];
                continue;
            }
            char c = s[++i];
            switch (c) {
            case 'n': r += '\n'; break;
            case 'r': r += '\r'; break;
            case 't': r += '\t'; break;
            case 'u':
                r += char(strtol(s.substr(i + 1, 4).c_str(), nullptr, 16));
                i += 4;
                break;
            default: r += c;
            }
        }
        return r;
    }

    TempDir m_dir;
    Process m_proc;
    int m_port = 0;
};

// Gives a folder to the unprivileged user a daemon switches to when started as root.
inline void GiveToUser(const std::string& path, const char* user, const char* group) {
    if (geteuid() != 0) return;
    // The daemon must be able to reach its folder inside our private one.
    std::string parent = path.substr(0, path.rfind('/'));
    chmod(parent.c_str(), 0711);
    struct passwd* pw = getpwnam(user);
    struct group* gr = getgrnam(group);
    if (pw && gr && chown(path.c_str(), pw->pw_uid, gr->gr_gid) != 0) perror("chown");
}

inline bool WaitForPort(int port, int timeoutMs, Process& proc) {
    long end = NowMs() + timeoutMs;
    while (NowMs() < end) {
        if (PortOpen(port)) return true;
        if (!proc.Running()) return false;
        usleep(50000);
    }
    return false;
}

// squid with private configuration, logs and pid file; Basic (basic_ncsa_auth)
// and/or NTLM (ntlm_fake_auth) authentication, or none. ntlmAsShipped: the
// NTLM helper's challenges as it writes them (with a target-name offset far
// outside the message); otherwise through tests/pki/ntlm_target_fix.py.
class Squid {
public:
    bool Start(bool basic, bool ntlm, bool ntlmAsShipped = false, const std::string& user = "alice",
               const std::string& password = "secret") {
        std::string d = m_dir.file("squid");
        mkdir(d.c_str(), 0755);
        GiveToUser(d, "proxy", "proxy");
        m_port = FreePort();
        std::string conf = "http_port 127.0.0.1:" + std::to_string(m_port) + "\n";
        conf += "pid_filename " + d + "/squid.pid\ncache_log " + d + "/cache.log\naccess_log " + d +
                "/access.log\ncache_store_log none\ncoredump_dir " + d +
                "\ncache deny all\ncache_mem 8 MB\nnetdb_filename none\npinger_enable off\nicp_port 0\n"
                "htcp_port 0\nshutdown_lifetime 0 seconds\ndns_timeout 5 seconds\n";
        if (geteuid() == 0) conf += "cache_effective_user proxy\n";
        // NTLM first: squid offers the schemes in this order.
        if (ntlm) {
            std::string program = "/usr/lib/squid/ntlm_fake_auth";
            if (!ntlmAsShipped) {
                // A copy the daemon's user can read wherever the sources live.
                WriteFile(d + "/ntlm_target_fix.py", ReadFile(SourceDir() + "/tests/pki/ntlm_target_fix.py"), 0755);
                program = std::string(kPython) + " " + d + "/ntlm_target_fix.py " + program;
            }
            conf += "auth_param ntlm program " + program + "\nauth_param ntlm children 2\n";
        }
        if (basic) {
            std::string hash;
            if (Run({"/usr/bin/openssl", "passwd", "-apr1", password}, &hash, m_dir.path()) != 0) return false;
            while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
            WriteFile(d + "/passwd", user + ":" + hash + "\n", 0644);
            conf += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + d +
                    "/passwd\nauth_param basic children 2\n";
        }
        conf += "acl local src 127.0.0.1/32\n";
        if (basic || ntlm)
            conf += "acl authed proxy_auth REQUIRED\nhttp_access allow local authed\n";
        else
            conf += "http_access allow local\n";
        conf += "http_access deny all\n";
        WriteFile(d + "/squid.conf", conf);
        if (!m_proc.Start({"/usr/sbin/squid", "-N", "-f", d + "/squid.conf"}, m_dir.file("out"), m_dir.file("err")))
            return false;
        return WaitForPort(m_port, 30000, m_proc);
    }
    int port() const { return m_port; }
    std::string log() const { return ReadFile(m_dir.file("squid/cache.log")) + ReadFile(m_dir.file("err")); }
    std::string accessLog() const { return ReadFile(m_dir.file("squid/access.log")); }
    void Stop() { m_proc.Stop(); }
    ~Squid() { Stop(); }

private:
    TempDir m_dir;
    Process m_proc;
    int m_port = 0;
};

class Tinyproxy {
public:
    bool Start(const std::string& user = "", const std::string& password = "") {
        std::string d = m_dir.file("tinyproxy");
        mkdir(d.c_str(), 0755);
        GiveToUser(d, "nobody", "nogroup");
        m_port = FreePort();
        std::string conf = "Port " + std::to_string(m_port) + "\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\n";
        conf += "PidFile \"" + d + "/tinyproxy.pid\"\nLogFile \"" + d + "/tinyproxy.log\"\nMaxClients 20\n";
        conf += "Allow 127.0.0.1\n";
        if (geteuid() == 0) conf += "User nobody\nGroup nogroup\n";
        if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
        WriteFile(d + "/tinyproxy.conf", conf);
        if (!m_proc.Start({"/usr/bin/tinyproxy", "-d", "-c", d + "/tinyproxy.conf"}, m_dir.file("out"),
                          m_dir.file("err")))
            return false;
        return WaitForPort(m_port, 15000, m_proc);
    }
    int port() const { return m_port; }
    std::string log() const { return ReadFile(m_dir.file("tinyproxy/tinyproxy.log")); }
    void Stop() { m_proc.Stop(); }
    ~Tinyproxy() { Stop(); }

private:
    TempDir m_dir;
    Process m_proc;
    int m_port = 0;
};

}  // namespace testpeers
