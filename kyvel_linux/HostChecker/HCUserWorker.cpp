#include "kyvel_linux/HostChecker/HCUserWorker.h"

#include "kyvel_linux/HostChecker/HCFileAccess.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kyvel_linux/HostChecker/HCExchangeLimits.h"
#include "kyvel_linux/HostChecker/HCFileAccess.h"
#include "xplatform/qsxp/QSLog.h"

#define EV "kyvelsvc"

namespace {

// Texts of a rule stay far below this.
const uint32_t kMaxText = 64 * 1024;

bool writeAll(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Reads n bytes; the parent waits no longer than the exchange may last.
bool readAll(int fd, void* data, size_t n, bool bounded) {
    char* p = static_cast<char*>(data);
    while (n) {
        if (bounded) {
            long ms = HCExchangeLimits::msLeft();
            struct pollfd pfd = {fd, POLLIN, 0};
            int r = poll(&pfd, 1, ms > INT_MAX ? INT_MAX : int(ms));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return false;
            if (r == 0) {
                if (!HCExchangeLimits::ok()) return false;
                continue;
            }
        }
        ssize_t got = read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

}  // namespace

HCUserWorker::HCUserWorker(Work work) : m_work(std::move(work)) {}

HCUserWorker::~HCUserWorker() { stop(false); }

bool HCUserWorker::run(uint32_t item, bool& result, std::string& text) {
    if (!hc::elevated()) {
        result = m_work(item, text);
        return true;
    }
    if (m_broken || (m_pid < 0 && !start())) {
        m_broken = true;
        return false;
    }
    unsigned char head[5];
    uint32_t len = 0;
    std::string got;
    bool ok = writeAll(m_sock, &item, sizeof item) && readAll(m_sock, head, sizeof head, true);
    if (ok) {
        memcpy(&len, head + 1, sizeof len);
        ok = len <= kMaxText;
        if (ok) got.resize(len);
        ok = ok && (len == 0 || readAll(m_sock, &got[0], len, true));
    }
    if (!ok) {
        if (HCExchangeLimits::ok())
            QSLOG(EV, kQSLogError, "Host-check child with the user's rights ended unexpectedly");
        m_broken = true;
        stop(true);
        return false;
    }
    result = head[0] != 0;
    text = got;
    return true;
}

bool HCUserWorker::start() {
    int sock = -1;
    pid_t pid = hc::forkAsRealUser(SOCK_STREAM, &sock);
    if (pid < 0) return false;
    m_sock = sock;
    if (pid == 0) {
        serve();
        _exit(0);
    }
    m_pid = pid;
    return true;
}

void HCUserWorker::serve() {
    uint32_t item;
    while (readAll(m_sock, &item, sizeof item, false)) {
        std::string text;
        bool r = m_work(item, text);
        if (text.size() > kMaxText) text.resize(kMaxText);
        unsigned char head[5];
        head[0] = r ? 1 : 0;
        uint32_t len = uint32_t(text.size());
        memcpy(head + 1, &len, sizeof len);
        if (!writeAll(m_sock, head, sizeof head) || !writeAll(m_sock, text.data(), text.size())) return;
    }
}

void HCUserWorker::stop(bool kill) {
    if (m_sock >= 0) close(m_sock);
    m_sock = -1;
    if (m_pid > 0) {
        // Idle, the child reads the end of its socket and leaves.
        if (kill) ::kill(m_pid, SIGKILL);
        hc::waitChild(m_pid);
    }
    m_pid = -1;
}
