// A file system mounted on a folder that takes every look-up of a name in it
// and answers only when the test says so (FUSE, served by the test itself):
// a process waiting on a look-up the test has read is not ended even by
// SIGKILL until the answer comes, as with a desktop user's FUSE whose daemon
// hangs. Needs root and /dev/fuse; mount it inside the lab's private mounts.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <string.h>
#include <sys/mount.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace lab {

class HungFs {
public:
    // One look-up that waits for its answer.
    struct Lookup {
        uint64_t unique = 0;
        std::string name;
    };

    explicit HungFs(const std::string& dir) : m_dir(dir) {
        m_fd = open("/dev/fuse", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (m_fd < 0) {
            m_error = std::string("/dev/fuse: ") + strerror(errno);
            return;
        }
        std::string opts = "fd=" + std::to_string(m_fd) + ",rootmode=40755,user_id=0,group_id=0,allow_other";
        if (mount("kyvel-test-hung", dir.c_str(), "fuse.kyvel-test-hung", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
            m_error = "mount fuse on " + dir + ": " + strerror(errno);
            close(m_fd);
            m_fd = -1;
        }
    }
    ~HungFs() { release(); }
    HungFs(const HungFs&) = delete;
    HungFs& operator=(const HungFs&) = delete;

    bool ok() const { return m_fd >= 0; }
    const std::string& error() const { return m_error; }

    // Serves what is not a look-up and waits up to ms for the next look-up,
    // which is then held (read from the device, not answered); false when
    // none came.
    bool next(Lookup& l, long ms) {
        for (struct timespec t0 = now();;) {
            if (m_fd < 0) return false;
            std::vector<char> buf(1 << 17);
            ssize_t n = read(m_fd, buf.data(), buf.size());
            if (n >= ssize_t(sizeof(fuse_in_header))) {
                fuse_in_header in;
                memcpy(&in, buf.data(), sizeof in);
                const char* arg = buf.data() + sizeof in;
                size_t argLen = size_t(n) - sizeof in;
                if (in.opcode == FUSE_LOOKUP) {
                    l.unique = in.unique;
                    l.name.assign(arg, strnlen(arg, argLen));
                    return true;
                }
                serve(in, arg, argLen);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR && errno != ENOENT) return false;
            long left = ms - elapsedMs(t0);
            if (left < 0) return false;
            struct pollfd p = {m_fd, POLLIN, 0};
            poll(&p, 1, int(left > 1000 ? 1000 : left));
        }
    }
    // Answers a held look-up with an error (ENOENT: no such file).
    bool answer(const Lookup& l, int err = ENOENT) {
        fuse_out_header out = {uint32_t(sizeof out), -err, l.unique};
        return m_fd >= 0 && write(m_fd, &out, sizeof out) == ssize_t(sizeof out);
    }
    // Ends the file system: whatever waits in it fails, and it is unmounted.
    void release() {
        if (m_fd < 0) return;
        close(m_fd);  // aborts the connection: every request ends
        m_fd = -1;
        umount2(m_dir.c_str(), MNT_DETACH);
    }

private:
    void serve(const fuse_in_header& in, const char* arg, size_t argLen) {
        switch (in.opcode) {
        case FUSE_INIT: {
            fuse_init_in ii = {};
            memcpy(&ii, arg, argLen < sizeof ii ? argLen : sizeof ii);
            struct {
                fuse_out_header h;
                fuse_init_out o;
            } r = {};
            r.h.len = sizeof r;
            r.h.unique = in.unique;
            r.o.major = FUSE_KERNEL_VERSION;
            r.o.minor = ii.minor < FUSE_KERNEL_MINOR_VERSION ? ii.minor : FUSE_KERNEL_MINOR_VERSION;
            r.o.max_readahead = ii.max_readahead;
            r.o.max_write = 4096;
            reply(&r, sizeof r);
            return;
        }
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
            return;  // no answer is expected
        default: {
            fuse_out_header out = {uint32_t(sizeof out), -ENOSYS, in.unique};
            reply(&out, sizeof out);
        }
        }
    }
    void reply(const void* p, size_t n) {
        if (write(m_fd, p, n) != ssize_t(n)) {
        }
    }
    static struct timespec now() {
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return t;
    }
    static long elapsedMs(const struct timespec& t0) {
        struct timespec t = now();
        return (t.tv_sec - t0.tv_sec) * 1000L + (t.tv_nsec - t0.tv_nsec) / 1000000L;
    }

    std::string m_dir;
    int m_fd = -1;
    std::string m_error;
};

}  // namespace lab
