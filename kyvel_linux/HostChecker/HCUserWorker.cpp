/*
 * Runs work items in a child with the user's rights and passes the results back over a socket. The
 * parent writes each item as four bytes; the child answers each with one result byte, a four-byte
 * length in host order and the text. The child starts at first use, and once anything fails the
 * worker stays broken and later runs return false. m_asked holds the items sent and not yet
 * answered, in order, which is how run matches results to requests. Without elevated rights, run
 * calls the work in place and no child exists.
 */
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

#include <algorithm>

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
        // MSG_NOSIGNAL turns a gone child into an error return rather than SIGPIPE; a zero-byte
        // send counts as failure so the loop cannot spin.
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
            // Waits at most the exchange's remaining time, clamped to what poll takes; a timeout
            // retries only while the limits still allow.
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
        // End of file fails the read: the other side has closed.
        if (got <= 0) return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

}  // namespace

HCUserWorker::HCUserWorker(Work work) : m_work(std::move(work)) {}

HCUserWorker::~HCUserWorker() { stop(false); }

bool HCUserWorker::ready() {
    // A worker that failed once is never restarted.
    if (m_broken || (m_pid < 0 && !start())) {
        m_broken = true;
        return false;
    }
    return true;
}

void HCUserWorker::prefetch(const std::vector<uint32_t>& items) {
    if (!hc::elevated() || items.empty() || !ready()) return;
    if (!writeAll(m_sock, items.data(), items.size() * sizeof items[0])) {
        fail();
        return;
    }
    // Recorded only after the write succeeded, so m_asked matches what the child was sent.
    m_asked.insert(m_asked.end(), items.begin(), items.end());
}

bool HCUserWorker::run(uint32_t item, bool& result, std::string& text) {
    if (!hc::elevated()) {
        result = m_work(item, text);
        return true;
    }
    if (!ready()) return false;
    // The results come in the order asked: those asked for before this one
    // and not taken go unread.
    bool asked = std::find(m_asked.begin(), m_asked.end(), item) != m_asked.end();
    bool ok = asked || writeAll(m_sock, &item, sizeof item);
    if (!asked) m_asked.push_back(item);
    bool r = false;
    std::string got;
    // Results of earlier items are read and dropped until this item's comes: with 3, 5 and 7 asked
    // and run(5), the result of 3 is discarded, 5's is taken and 7 stays queued.
    for (;;) {
        ok = ok && readResult(r, got);
        if (!ok || m_asked.front() == item) break;
        m_asked.pop_front();
    }
    if (!ok) {
        fail();
        return false;
    }
    m_asked.pop_front();
    result = r;
    text = got;
    return true;
}

bool HCUserWorker::readResult(bool& result, std::string& text) {
    unsigned char head[5];
    uint32_t len = 0;
    if (!readAll(m_sock, head, sizeof head, true)) return false;
    memcpy(&len, head + 1, sizeof len);
    // A length over kMaxText ends the exchange before anything is allocated; serve truncates its
    // texts to that bound.
    if (len > kMaxText) return false;
    text.resize(len);
    result = head[0] != 0;
    return len == 0 || readAll(m_sock, &text[0], len, true);
}

void HCUserWorker::fail() {
    // Not logged when a limit, rather than the child, stopped the read.
    if (HCExchangeLimits::ok()) QSLOG(EV, kQSLogError, "Host-check child with the user's rights ended unexpectedly");
    m_broken = true;
    m_asked.clear();
    stop(true);
}

bool HCUserWorker::start() {
    int sock = -1;
    pid_t pid = hc::forkAsRealUser(SOCK_STREAM, &sock);
    if (pid < 0) return false;
    m_sock = sock;
    if (pid == 0) {
        serve();
        // _exit keeps the child from running the parent's destructors and exit handlers.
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
        // One send a result: each send wakes the caller.
        std::string reply(5, '\0');
        reply[0] = r ? 1 : 0;
        uint32_t len = uint32_t(text.size());
        memcpy(&reply[1], &len, sizeof len);
        reply += text;
        if (!writeAll(m_sock, reply.data(), reply.size())) return;
    }
}

void HCUserWorker::stop(bool kill) {
    // Closing the socket first lets an idle child read end of file and leave; SIGKILL is sent only
    // on failure, and the child is waited for either way.
    if (m_sock >= 0) close(m_sock);
    m_sock = -1;
    if (m_pid > 0) {
        // Idle, the child reads the end of its socket and leaves.
        if (kill) ::kill(m_pid, SIGKILL);
        hc::waitChild(m_pid);
    }
    m_pid = -1;
}
