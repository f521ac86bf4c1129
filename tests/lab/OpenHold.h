// Holds every open of a file in one folder until the test answers it
// (fanotify permission events): the opener waits inside the file system, as
// it would on a home that does not answer. Needs root. The test must not
// open files in that folder itself while it holds them.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <sys/fanotify.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace lab {

// Reads what fanotify group fan has for now and hands each open's answer
// descriptor to each(fd, pid, name), name the file's name without its folder.
template <class Each>
void readOpenEvents(int fan, Each each) {
    alignas(struct fanotify_event_metadata) char buf[4096];
    ssize_t n = read(fan, buf, sizeof buf);
    auto* m = reinterpret_cast<struct fanotify_event_metadata*>(buf);
    for (; n > 0 && FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
        if (m->fd < 0) continue;
        char target[PATH_MAX] = {};
        ssize_t len = readlink(("/proc/self/fd/" + std::to_string(m->fd)).c_str(), target, sizeof target - 1);
        std::string name = len > 0 ? std::string(target, size_t(len)) : "";
        each(int(m->fd), pid_t(m->pid), name.substr(name.rfind('/') + 1));
    }
}

class OpenHold {
public:
    // One open that waits for its answer.
    struct Open {
        int fd = -1;
        pid_t pid = 0;     // the opener, as the holder's PID namespace sees it
        std::string name;  // the file's name without its folder
    };

    explicit OpenHold(const std::string& dir) {
        m_fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE);
        if (m_fan < 0) {
            m_error = std::string("fanotify_init: ") + strerror(errno);
        } else if (fanotify_mark(m_fan, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, dir.c_str()) !=
                   0) {
            m_error = "fanotify_mark " + dir + ": " + strerror(errno);
            close(m_fan);
            m_fan = -1;
        }
    }
    // Every open still held goes on.
    ~OpenHold() { release(); }
    OpenHold(const OpenHold&) = delete;
    OpenHold& operator=(const OpenHold&) = delete;

    bool ok() const { return m_fan >= 0; }
    const std::string& error() const { return m_error; }

    // Waits up to ms for the next open; false when none came.
    bool next(Open& o, long ms) {
        for (struct timespec t0 = now();;) {
            if (!m_queue.empty()) {
                o = m_queue.front();
                m_queue.erase(m_queue.begin());
                m_held.push_back(o.fd);
                return true;
            }
            long left = ms - elapsedMs(t0);
            if (m_fan < 0 || left < 0) return false;
            struct pollfd p = {m_fan, POLLIN, 0};
            poll(&p, 1, int(left > 1000 ? 1000 : left));
            readOpenEvents(m_fan, [this](int fd, pid_t pid, const std::string& name) {
                Open e;
                e.fd = fd;
                e.pid = pid;
                e.name = name;
                m_queue.push_back(e);
            });
        }
    }
    // Lets the open go on (allow) or fail with EPERM. An open not answered
    // waits until release().
    bool answer(Open& o, bool allow = true) {
        if (o.fd < 0 || m_fan < 0) return false;
        struct fanotify_response r = {o.fd, uint32_t(allow ? FAN_ALLOW : FAN_DENY)};
        bool ok = write(m_fan, &r, sizeof r) == ssize_t(sizeof r);
        close(o.fd);
        for (size_t i = 0; i < m_held.size(); i++)
            if (m_held[i] == o.fd) m_held.erase(m_held.begin() + long(i));
        o.fd = -1;
        return ok;
    }
    // Ends the hold: every open not answered goes on.
    void release() {
        for (const Open& o : m_queue) m_held.push_back(o.fd);
        m_queue.clear();
        for (int fd : m_held) close(fd);
        m_held.clear();
        if (m_fan >= 0) close(m_fan);
        m_fan = -1;
    }

private:
    static struct timespec now() {
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return t;
    }
    static long elapsedMs(const struct timespec& t0) {
        struct timespec t = now();
        return (t.tv_sec - t0.tv_sec) * 1000L + (t.tv_nsec - t0.tv_nsec) / 1000000L;
    }

    int m_fan = -1;
    std::string m_error;
    std::vector<Open> m_queue;  // read, not yet handed out
    std::vector<int> m_held;    // handed out, not yet answered
};

}  // namespace lab
