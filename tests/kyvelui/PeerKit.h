// A scripted control peer on the loopback: it accepts the library's
// connection, reads its frames and answers with bytes written by hand.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/qszrsvc/ControlTestKit.h"
#include "xplatform/qsxp/QSLog.h"

namespace zpeer {

using ctl::attr;
using ctl::be32s;
using ctl::group;
using ctl::text;

inline std::string okStatus(uint32_t st = 0) { return group(200, attr(1, be32s(st))); }

class Peer {
public:
    ~Peer() {
        dropClient();
        if (lfd >= 0) close(lfd);
    }
    bool listenOn(uint16_t p = 0) {
        lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(p);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(lfd, 4) != 0) return false;
        socklen_t len = sizeof(sa);
        getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
        return true;
    }
    bool acceptClient(int ms = 30000) {
        pollfd p = {lfd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return false;
        fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        in.clear();
        return fd >= 0;
    }
    void dropClient() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    // The next frame of the library, in order.
    bool next(ctl::Frame& f, int ms = 30000) {
        long end = ctl::nowMs() + ms;
        for (;;) {
            if (take(f)) {
                seen.push_back(f.cmd);
                if (f.dst == 0 && f.cmd == ZR_MSG_OPCODE_CONTROL_OPEN_REQ) client = f.src;
                return true;
            }
            long left = end - ctl::nowMs();
            if (fd < 0 || left <= 0) return false;
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, int(left)) <= 0) continue;
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) return false;
            in.append(buf, size_t(n));
        }
    }
    // The next frame of a kind; others on the way are kept in `seen`.
    bool nextOf(uint32_t cmd, ctl::Frame& f, int ms = 30000) {
        long end = ctl::nowMs() + ms;
        while (ctl::nowMs() < end) {
            if (!next(f, int(end - ctl::nowMs()))) return false;
            if (f.cmd == cmd) return true;
        }
        return false;
    }
    // Reads until the library closes; the frames it sent before are counted.
    bool closedByClient(int ms = 30000) {
        ctl::Frame f;
        long end = ctl::nowMs() + ms;
        while (ctl::nowMs() < end) {
            if (next(f, int(end - ctl::nowMs()))) continue;
            return fd >= 0 && eofSeen();
        }
        return false;
    }
    bool send(uint32_t cmd, const std::string& body) {
        std::string bytes = ctl::frame(cmd, 77, client, body);
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    size_t count(uint32_t cmd) const {
        size_t n = 0;
        for (uint32_t c : seen) n += c == cmd;
        return n;
    }

    int lfd = -1, fd = -1;
    uint16_t port = 0;
    uint32_t client = 0;
    std::vector<uint32_t> seen;

private:
    bool eofSeen() {
        char b;
        return recv(fd, &b, 1, MSG_DONTWAIT) == 0;
    }
    bool take(ctl::Frame& f) {
        if (in.size() < 20) return false;
        uint32_t len;
        memcpy(&len, in.data() + 16, 4);
        len = ntohl(len);
        if (in.size() < 20 + size_t(len)) return false;
        uint32_t cmd;
        memcpy(&cmd, in.data() + 4, 4);
        f.cmd = ntohl(cmd);
        memcpy(&f.src, in.data() + 8, 4);
        memcpy(&f.dst, in.data() + 12, 4);
        f.body = in.substr(20, len);
        in.erase(0, 20 + size_t(len));
        return true;
    }
    std::string in;
};

// Every line of the default log, from any thread.
struct LogCapture {
    static LogCapture& get() {
        static LogCapture c;
        return c;
    }
    static int cb(QSLogRef, _QSLogCallBackEventType, int, const char* line, void*) {
        std::lock_guard<std::mutex> g(get().mu);
        get().text += line ? line : "";
        get().text += "\n";
        return 0;
    }
    void install() {
        if (!log) {
            log = QSLogCreate("kyvel", "kyvel", "kyvelui-test");
            QSLogSetLevel(log, kQSLogPara);
            QSLogSetCallBack(log, cb);
            QSLogSetDefault(log);
        }
    }
    std::string all() {
        std::lock_guard<std::mutex> g(mu);
        return text;
    }
    bool waitFor(const std::string& what, int ms) {
        long end = ctl::nowMs() + ms;
        while (ctl::nowMs() < end) {
            if (all().find(what) != std::string::npos) return true;
            usleep(20000);  // polled: the log has no other signal
        }
        return false;
    }
    std::mutex mu;
    std::string text;
    QSLogRef log = nullptr;
};

}  // namespace zpeer
