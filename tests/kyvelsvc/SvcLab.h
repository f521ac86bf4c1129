// Lab support for the program's tests: the test gateway in the gateway's
// namespace, the program installed set-user-id root in the lab's private
// /usr/local/kyvel, and test users running it (a pseudo-terminal or pipes).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lab/Lab.h"

// A child of the lab's client gets time for a whole sign-in and tunnel.
#define CLIENT_RC(expected, ...) EXPECT_EQ(expected, l().runInClient(__VA_ARGS__, 240))

// In a child: a failed condition fails the test and ends the child with 1.
#define REQUIRE_TRUE(c)          \
    do {                         \
        if (!(c)) {              \
            ADD_FAILURE() << #c; \
            return 1;            \
        }                        \
    } while (0)

namespace svctest {

inline long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// True when anything, a dangling link included, has this name.
inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Waits (a guard, not a timing) until pred holds.
inline bool waitUntil(const std::function<bool()>& pred, int sec) {
    for (long end = nowMs() + sec * 1000L; !pred();) {
        if (nowMs() > end) return false;
        usleep(20000);
    }
    return true;
}

inline std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The log from an offset (whole when it was rotated since).
inline std::string logSince(const std::string& path, size_t from) {
    std::string log = readFile(path);
    return log.size() >= from ? log.substr(from) : log;
}

inline bool writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    return ok;
}

const char kInstalled[] = "/usr/local/kyvel/kyvelsvc";

// In the client: the built program set-user-id root in /usr/local/kyvel.
inline bool installProgram() {
    std::string bin = readFile(std::string(KYVEL_BINARY_DIR) + "/kyvel_linux/kyvelsvc/kyvelsvc");
    if (bin.empty()) return false;
    unlink(kInstalled);
    if (!writeFile(kInstalled, bin, 0755) || chown(kInstalled, 0, 0) != 0 || chmod(kInstalled, 04755) != 0)
        return false;
    return writeFile("/usr/local/kyvel/version.txt",
                     readFile(std::string(KYVEL_BINARY_DIR) + "/kyvel_linux/kyvelsvc/version.txt"));
}

// A process of a test user (in the client, after installProgram).
class Proc {
public:
    Proc() = default;
    Proc(const Proc&) = delete;
    Proc& operator=(const Proc&) = delete;
    ~Proc() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        for (int fd : {m_in, m_out, m_err})
            if (fd >= 0) close(fd);
    }

    // argv[0] is the program; runs it as the user through setpriv.
    // pty: standard input and output on a pseudo-terminal; otherwise pipes.
    // childSetup runs in the child before the exec (descriptor tricks).
    bool start(const lab::Lab::User& u, const std::vector<std::string>& args, bool pty = false,
               const std::function<void()>& childSetup = nullptr, const std::string& program = kInstalled) {
        std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(u.uid),
                                         "--regid=" + std::to_string(u.gid), "--init-groups", program};
        argv.insert(argv.end(), args.begin(), args.end());
        return startArgv(argv, pty, childSetup);
    }
    bool startArgv(const std::vector<std::string>& argv, bool pty, const std::function<void()>& childSetup) {
        std::vector<char*> cargv;
        for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
        cargv.push_back(nullptr);
        fflush(stdout);
        fflush(stderr);
        if (pty) {
            // Standard error on a pipe when asked: what the program says
            // after its terminal has hung up is still read.
            int err[2] = {-1, -1};
            if (m_errPipe && pipe2(err, O_CLOEXEC) != 0) return false;
            int master = -1;
            m_pid = forkpty(&master, nullptr, nullptr, nullptr);
            if (m_pid < 0) return false;
            if (m_pid == 0) {
                if (err[1] >= 0) dup2(err[1], 2);
                if (childSetup) childSetup();
                execv(cargv[0], cargv.data());
                _exit(127);
            }
            if (err[1] >= 0) close(err[1]);
            m_err = err[0];
            m_out = master;
            m_in = dup(master);
            return true;
        }
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return false;
        m_pid = fork();
        if (m_pid < 0) return false;
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            setsid();
            if (childSetup) childSetup();
            execv(cargv[0], cargv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        m_in = in[1];
        m_out = out[0];
        m_err = err[0];
        return true;
    }
    // Before start with a pseudo-terminal: standard error on a pipe.
    void errorToPipe() { m_errPipe = true; }
    // Closes the pseudo-terminal's master: the terminal hangs up and the
    // kernel sends SIGHUP to the session it controls (the program) before
    // this returns. What was written until then is kept.
    void hangUp() {
        while (m_out >= 0 && pumpOut(0)) {
        }
        for (int* fd : {&m_in, &m_out})
            if (*fd >= 0) close(*fd);
        m_in = m_out = -1;
    }
    pid_t pid() const { return m_pid; }
    void send(const std::string& text) {
        if (m_in >= 0 && write(m_in, text.data(), text.size()) != (ssize_t)text.size()) {
        }
    }
    void closeInput() {
        if (m_in >= 0) close(m_in);
        m_in = -1;
    }
    // Reads what is there (up to ms); false at the end of both streams.
    bool pump(int ms) {
        std::vector<struct pollfd> p;
        if (m_out >= 0) p.push_back({m_out, POLLIN, 0});
        if (m_err >= 0) p.push_back({m_err, POLLIN, 0});
        if (p.empty()) return false;
        int r = poll(p.data(), p.size(), ms);
        if (r <= 0) return true;
        for (const struct pollfd& x : p) {
            if (!x.revents) continue;
            char buf[4096];
            ssize_t n = read(x.fd, buf, sizeof buf);
            if (n > 0) (x.fd == m_out ? m_outText : m_errText).append(buf, (size_t)n);
            else {
                close(x.fd);
                (x.fd == m_out ? m_out : m_err) = -1;
            }
        }
        return true;
    }
    // Takes what the terminal holds now; false once it has nothing more.
    bool pumpOut(int ms) {
        struct pollfd p = {m_out, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        char buf[4096];
        ssize_t n = read(m_out, buf, sizeof buf);
        if (n <= 0) return false;
        m_outText.append(buf, (size_t)n);
        return true;
    }
    // Waits until the output (either stream) holds text.
    bool waitFor(const std::string& text, int timeoutSec = 30) {
        long end = nowMs() + timeoutSec * 1000L;
        while (m_outText.find(text) == std::string::npos && m_errText.find(text) == std::string::npos) {
            long left = end - nowMs();
            if (left <= 0 || !pump((int)std::min(left, 500L))) return m_outText.find(text) != std::string::npos;
        }
        return true;
    }
    // The exit status (128 + signal), or -1 when it did not end in time.
    int wait(int timeoutSec = 30) {
        long end = nowMs() + timeoutSec * 1000L;
        int pfd = (int)syscall(SYS_pidfd_open, m_pid, 0);
        int status = 0;
        for (;;) {
            pid_t w = waitpid(m_pid, &status, WNOHANG);
            if (w == m_pid) break;
            long left = end - nowMs();
            if (left <= 0) {
                if (pfd >= 0) close(pfd);
                return -1;
            }
            if (m_out >= 0 || m_err >= 0) {
                pump((int)std::min(left, 200L));
            } else {
                struct pollfd p = {pfd, POLLIN, 0};
                poll(&p, 1, (int)std::min(left, 200L));
            }
        }
        if (pfd >= 0) close(pfd);
        while (pump(0) && (m_out >= 0 || m_err >= 0)) {
        }
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    const std::string& out() const { return m_outText; }
    const std::string& err() const { return m_errText; }

private:
    pid_t m_pid = -1;
    bool m_errPipe = false;
    int m_in = -1, m_out = -1, m_err = -1;
    std::string m_outText, m_errText;
};

// "Uid:" of /proc/PID/status: real, effective, saved, fs.
inline std::vector<long> procIds(pid_t pid, const char* key = "Uid:") {
    std::istringstream s(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(s, line)) {
        if (line.compare(0, strlen(key), key) != 0) continue;
        std::istringstream v(line.substr(strlen(key)));
        std::vector<long> ids;
        long x;
        while (v >> x) ids.push_back(x);
        return ids;
    }
    return {};
}

// The set-user-id program runs with the user's real id and root's effective one.
#define EXPECT_SETUID_ROOT(pid, user)                         \
    do {                                                      \
        std::vector<long> ids_ = svctest::procIds(pid);       \
        ids_.resize(2, -1);                                   \
        EXPECT_EQ((long)(user).uid, ids_[0]);                 \
        EXPECT_EQ(0, ids_[1]);                                \
    } while (0)

// The test gateway in the gateway's namespace on 198.51.100.2:443.
class LabGateway {
public:
    ~LabGateway() { stop(); }
    bool start(lab::Lab& l, const std::string& workDir, const std::vector<std::string>& sets = {}) {
        stop();
        m_out = workDir + "/gateway.out";
        m_record = workDir + "/gateway.jsonl";
        unlink(m_out.c_str());
        std::vector<std::string> argv = {"/sbin/ip", "netns", "exec", l.nsName("gateway"), "/usr/bin/python3",
                                         std::string(KYVEL_SOURCE_DIR) + "/tests/gateway/gateway.py", "--scenario",
                                         std::string(KYVEL_SOURCE_DIR) + "/tests/demo/scenario.json", "--port", "443",
                                         "--bind", lab::Lab::kGatewayWan, "--certdir", workDir + "/pki", "--host",
                                         "lab-gateway", "--ip", lab::Lab::kGatewayWan, "--record", m_record,
                                         "--upload-dir", workDir + "/uploads"};
        for (const std::string& s : sets) argv.insert(argv.end(), {"--set", s});
        std::vector<char*> cargv;
        for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
        cargv.push_back(nullptr);
        fflush(stdout);
        fflush(stderr);
        // Its standard input takes live commands (see command()).
        int cmd[2];
        if (pipe2(cmd, O_CLOEXEC) != 0) return false;
        m_pid = fork();
        if (m_pid == 0) {
            int fd = open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int efd = open((workDir + "/gateway.err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, 1);
            dup2(efd, 2);
            dup2(cmd[0], 0);
            execv(cargv[0], cargv.data());
            _exit(127);
        }
        close(cmd[0]);
        m_cmd = cmd[1];
        long end = nowMs() + 60000;
        while (nowMs() < end) {
            if (readFile(m_out).find("PORT 443") != std::string::npos) return true;
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return false;
            }
            usleep(50000);
        }
        return false;
    }
    // Its input closed (the gateway ends at its end), SIGTERM, and a kill
    // that fails the test when it has not ended within the bound.
    void stop() {
        lab::stopChildOrFail(m_pid, "the test gateway", &m_cmd);
        m_pid = -1;
    }
    // A live command for the running gateway (its "command" record follows).
    bool command(const std::string& line) {
        std::string l = line + "\n";
        return m_cmd >= 0 && write(m_cmd, l.data(), l.size()) == (ssize_t)l.size();
    }
    // Record lines of a kind (raw JSON text).
    std::vector<std::string> records(const std::string& kind) const {
        std::vector<std::string> r;
        std::istringstream s(readFile(m_record));
        std::string line;
        while (std::getline(s, line))
            if (line.find("\"kind\": \"" + kind + "\"") != std::string::npos ||
                line.find("\"kind\":\"" + kind + "\"") != std::string::npos)
                r.push_back(line);
        return r;
    }

private:
    pid_t m_pid = -1;
    int m_cmd = -1;
    std::string m_out, m_record;
};

// In the client: waits until the control port accepts a connection.
inline bool waitListening(uint16_t port, int sec) {
    long end = nowMs() + sec * 1000L;
    for (;;) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(s, (struct sockaddr*)&a, sizeof a) == 0;
        close(s);
        if (ok) return true;
        if (nowMs() > end) return false;
        usleep(20000);
    }
}

// A user's status file and log, under her home.
const char kStatusRel[] = "/.kyvel_secure/kyvel/.kyvel_status";
const char kLogRel[] = "/.kyvel_secure/kyvel/kyvelsvc.log";

// u's command-line client of the lab's gateway (signed in as u's name, realm
// "Users", extra options after), given password at its prompt on a
// pseudo-terminal; false when no prompt came. Her status file of an earlier
// (killed) run is removed first, so that it does not count as this one's.
inline bool startSignedIn(Proc& p, const lab::Lab::User& u, const std::string& password,
                          const std::vector<std::string>& extra = {},
                          const std::function<void()>& childSetup = nullptr) {
    std::vector<std::string> args = {"-h", "lab-gateway", "-u", u.name, "-r", "Users"};
    args.insert(args.end(), extra.begin(), extra.end());
    unlink((u.home + kStatusRel).c_str());
    if (!p.start(u, args, true, childSetup)) return false;
    if (!p.waitFor("VPN Password: ")) {
        ADD_FAILURE() << "no prompt: " << p.out();
        return false;
    }
    p.send(password + "\n");
    return true;
}

// A start of the service by u (as the next start after a killed tunnel): it
// listens within listenSec (a guard) and ends with 0 at SIGTERM.
inline bool serviceStartsAndStops(const lab::Lab::User& u, int listenSec) {
    Proc svc;
    if (!svc.start(u, {})) return false;
    bool listens = waitListening(4242, listenSec);
    EXPECT_TRUE(listens) << "the service does not listen";
    kill(svc.pid(), SIGTERM);
    int rc = svc.wait();
    EXPECT_EQ(0, rc) << svc.out() << svc.err();
    return listens && rc == 0;
}

// The test PKI for lab-gateway in a folder of the test (made once).
inline bool makePki(const std::string& workDir) {
    std::string out;
    return lab::runCapture({"/usr/bin/python3", std::string(KYVEL_SOURCE_DIR) + "/tests/gateway/pki.py",
                            workDir + "/pki", "--host", "lab-gateway", "--ip", lab::Lab::kGatewayWan},
                           &out, 120) == 0;
}

// A lab for a whole test suite: a work folder with the test PKI (made beside
// the working folder, or at workDir when given), the lab's client trusting
// its CA, its own PID namespace and install folder; the program installed
// when asked, and with gatewayTun a tun device in the gateway's namespace
// routing the tunnel's inner network. nullptr when any step fails.
inline lab::Lab* startSuiteLab(const char* prefix, const std::vector<std::string>& users, bool install,
                               bool gatewayTun, std::string* work, const std::string& workDir = "") {
    if (workDir.empty()) {
        std::string tmpl = std::string(prefix) + "-XXXXXX";
        char cwd[4096];
        if (!mkdtemp(&tmpl[0]) || !getcwd(cwd, sizeof cwd)) return nullptr;
        *work = std::string(cwd) + "/" + tmpl;
        chmod(work->c_str(), 0755);
    } else {
        *work = workDir;
        mkdir(work->c_str(), 0755);
    }
    if (!makePki(*work)) return nullptr;
    lab::Lab::Options o;
    o.users = users;
    o.pidNs = true;
    o.usrLocalKyvel = true;
    o.caFiles = {*work + "/pki/ca.pem"};
    lab::Lab* l = new lab::Lab(o);
    bool ok = l->up() && (!install || l->runInClient([] { return installProgram() ? 0 : 1; }) == 0) &&
              (!gatewayTun ||
               (l->exec("gateway", {"/sbin/ip", "tuntap", "add", "dev", "kgw0", "mode", "tun"}) == 0 &&
                l->exec("gateway", {"/sbin/ip", "link", "set", "kgw0", "up"}) == 0 &&
                l->exec("gateway", {"/sbin/ip", "route", "add", "10.200.0.0/24", "dev", "kgw0"}) == 0));
    if (!ok) {
        delete l;
        return nullptr;
    }
    return l;
}

inline void endSuiteLab(lab::Lab*& l, const std::string& work) {
    delete l;
    l = nullptr;
    if (!work.empty()) lab::runCapture({"/bin/rm", "-rf", work}, nullptr, 60);
}

}  // namespace svctest
