// Helpers of the host-check tests: hand-written AVPs (independent of the
// builder), temporary folders, files with set times, digests from Python's
// hashlib.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "tests/lab/Lab.h"

namespace hctest {

typedef std::vector<unsigned char> Bytes;

inline void put32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

// One AVP with header, value and padding; declaredLen 0 means the true length.
inline Bytes avp(uint32_t code, uint8_t flags, uint32_t vendor, const Bytes& value, uint32_t declaredLen = 0) {
    Bytes b;
    bool v = flags & 0x80;
    uint32_t len = declaredLen ? declaredLen : uint32_t((v ? 12 : 8) + value.size());
    put32(b, code);
    put32(b, (uint32_t(flags) << 24) | (len & 0xFFFFFF));
    if (v) put32(b, vendor);
    b.insert(b.end(), value.begin(), value.end());
    while (b.size() % 4) b.push_back(0);
    return b;
}
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes u32(uint32_t v) {
    Bytes b;
    put32(b, v);
    return b;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}
inline Bytes imcMsg(const std::string& s, uint32_t type = 0x00058316) {
    return avp(3303, 0xC0, 1411, cat({u32(type), text(s)}));
}
inline Bytes version() { return avp(3315, 0x80, 1411, u32(1)); }
inline Bytes plain(const Bytes& inner) { return avp(19, 0xC0, 1411, inner); }
inline Bytes compressed(const Bytes& inner, uint32_t storedLen) {
    uLongf n = compressBound(uLong(inner.size()));
    Bytes z(n);
    compress(z.data(), &n, inner.data(), uLong(inner.size()));
    z.resize(n);
    return avp(22, 0xC0, 1411, cat({u32(storedLen), z}));
}

struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/hctest.XXXXXX";
        path = mkdtemp(t) ? t : "";
    }
    ~TempDir() {
        std::string out;
        if (!path.empty()) lab::runCapture({"/bin/rm", "-rf", path}, &out, 30);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline bool writeFile(const std::string& path, const std::string& data, time_t mtime = 0) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    if (mtime) {
        struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
        return utimes(path.c_str(), tv) == 0;
    }
    return true;
}

// Lowercase hex digest of a file by Python's hashlib ("md5" or "sha256").
inline std::string pyDigest(const std::string& algo, const std::string& path) {
    std::string out;
    lab::runCapture({"/usr/bin/python3", "-c",
                     "import hashlib,sys;print(hashlib.new(sys.argv[1],open(sys.argv[2],'rb').read()).hexdigest())",
                     algo, path},
                    &out, 30);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

inline std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

}  // namespace hctest

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include "tests/lab/LogCapture.h"
#include "tests/lab/TestFiles.h"
#include "xplatform/qsxp/QSLog.h"

namespace hctest {

using LogCapture = lab::LogCapture;

inline bool copyFile(const std::string& from, const std::string& to, mode_t mode = 0755) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    std::string tmp = to + ".part";
    int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    bool ok = out >= 0;
    char buf[65536];
    ssize_t n;
    while (ok && (n = read(in, buf, sizeof buf)) > 0) ok = write(out, buf, size_t(n)) == n;
    close(in);
    if (out >= 0) close(out);
    return ok && chmod(tmp.c_str(), mode) == 0 && rename(tmp.c_str(), to.c_str()) == 0;
}

// The name the kernel shows for a process ("stat"), or "" when it is gone.
inline std::string procName(pid_t pid, char* state = nullptr) {
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return "";
    buf[n] = 0;
    char* a = strchr(buf, '(');
    char* b = strrchr(buf, ')');
    if (!a || !b) return "";
    if (state) *state = b[2];
    return std::string(a + 1, size_t(b - a - 1));
}

struct SpawnOptions {
    bool ignoreTerm = false;
    uid_t uid = 0;
    const char* arg = "600";
};

// Starts exe (a renamed copy of sleep) and waits until the kernel shows it under its new name.
inline pid_t spawn(const std::string& exe, SpawnOptions o = SpawnOptions()) {
    pid_t pid = fork();
    if (pid == 0) {
        if (o.ignoreTerm) signal(SIGTERM, SIG_IGN);
        if (o.uid && (setgid(o.uid) != 0 || setuid(o.uid) != 0)) _exit(126);
        execl(exe.c_str(), exe.c_str(), o.arg, (char*)nullptr);
        _exit(127);
    }
    std::string want = exe.substr(exe.rfind('/') + 1).substr(0, 15);
    for (int i = 0; pid > 0 && i < 20000 && procName(pid) != want; ++i) usleep(1000);
    return pid;
}

// Starts exe copied into a memfd named name (fexecve), as a program that
// leaves no file behind runs, and waits until the kernel runs it: its exe
// link then reads "/memfd:NAME (deleted)". uid: the user it runs as (0:
// root); fdNumber: the descriptor it runs from, where the kernel names the
// process after it (-1: any).
inline pid_t spawnFromMemfd(const std::string& exe, const char* name, uid_t uid = 0, int fdNumber = -1) {
    pid_t pid = fork();
    if (pid == 0) {
        if (uid && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(126);
        int in = open(exe.c_str(), O_RDONLY | O_CLOEXEC);
        int fd = memfd_create(name, 0);
        if (fd >= 0 && fdNumber >= 0 && fd != fdNumber) fd = dup2(fd, fdNumber);
        char buf[65536];
        ssize_t n;
        while (in >= 0 && fd >= 0 && (n = read(in, buf, sizeof buf)) > 0)
            if (write(fd, buf, size_t(n)) != n) _exit(126);
        char* argv[] = {const_cast<char*>(name), const_cast<char*>("600"), nullptr};
        if (fd >= 0) fexecve(fd, argv, environ);
        _exit(127);
    }
    const std::string link = "/proc/" + std::to_string(pid) + "/exe", want = std::string("/memfd:") + name;
    char target[4096];
    for (int i = 0; pid > 0 && i < 20000; ++i) {
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, size_t(n)).compare(0, want.size(), want) == 0) break;
        usleep(1000);
    }
    return pid;
}

// Waits until the process shows the name; false once it is gone or a
// zombie, or after seconds (a guard against a hang only).
inline bool waitForName(pid_t pid, const std::string& name, int seconds = 120) {
    for (long i = 0; i < seconds * 1000L; ++i) {
        char state = 0;
        std::string now = procName(pid, &state);
        if (now == name && state != 'Z') return true;
        if (now.empty() || state == 'Z') return false;
        usleep(1000);
    }
    return false;
}

// Ends and reaps a child started by spawn; true when it had ended already.
inline bool reap(pid_t pid) {
    int status;
    bool ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return ended;
}

inline void onFifoSignal(int) {}

// A child blocked in opening fifo for writing. It writes "r" to the file
// report before the open, then 'E' when a signal interrupted the open or 'O'
// when a reader completed it: a reader that ever opened the FIFO, even for
// a moment, completes it. Returns once the child sleeps in its open.
inline pid_t startFifoWriter(const std::string& fifo, const std::string& report) {
    pid_t pid = fork();
    if (pid == 0) {
        struct sigaction sa = {};
        sa.sa_handler = &onFifoSignal;  // no SA_RESTART: the open fails with EINTR
        sigaction(SIGUSR1, &sa, nullptr);
        int r = open(report.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (r < 0 || write(r, "r", 1) != 1) _exit(1);
        int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        char c = fd >= 0 ? 'O' : errno == EINTR ? 'E' : '?';
        _exit(write(r, &c, 1) == 1 ? 0 : 1);
    }
    // Sleeping after "r" means sleeping in the open.
    char state = 0;
    while (pid > 0 && procName(pid, &state) != "" && !(state == 'S' && testfiles::readFile(report) == "r"))
        usleep(1000);
    return pid;
}

// Interrupts the writer's open and answers how it ended ('E', 'O'), or 0
// when the writer ended without a word.
inline char fifoWriterResult(pid_t pid, const std::string& report) {
    for (;;) {
        std::string text = testfiles::readFile(report);
        if (text.size() >= 2) return text[1];
        char state = 0;
        if (procName(pid, &state) == "" || state == 'Z') {
            text = testfiles::readFile(report);
            return text.size() >= 2 ? text[1] : 0;
        }
        kill(pid, SIGUSR1);
        usleep(10000);
    }
}

}  // namespace hctest
