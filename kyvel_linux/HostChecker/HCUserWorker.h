// Work done with the real user's rights in a set-user-id program: a child
// that takes the real uid and gid (keeping the supplementary groups the user
// started the program with) and runs items one at a time, so that a whole
// evaluation costs one fork and no file is looked up, listed or read with
// root's rights. The kernel sees the child as one of the user's own
// processes: no capability is left, unlike a thread with only its file-system
// ids changed. Where the process has no more rights than its user, the items
// run in place.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

class HCUserWorker {
public:
    // Runs one item: its result, and a text for the caller.
    typedef std::function<bool(uint32_t item, std::string& text)> Work;

    // The child is forked at the first item and sees the memory as it was then.
    explicit HCUserWorker(Work work);
    ~HCUserWorker();
    HCUserWorker(const HCUserWorker&) = delete;
    HCUserWorker& operator=(const HCUserWorker&) = delete;

    // False, with nothing in result or text, when the item could not be run:
    // the child could not start or ended, or the exchange met a limit while
    // it worked (the child is then ended).
    bool run(uint32_t item, bool& result, std::string& text);
    // Asks for these items at once: the child works through them while the
    // caller does other work, and run() then takes each result without a
    // request of its own. Each request and each result otherwise costs a
    // wake-up of the other side.
    void prefetch(const std::vector<uint32_t>& items);

private:
    bool ready();
    bool readResult(bool& result, std::string& text);
    void fail();
    bool start();
    void stop(bool kill);
    void serve();

    Work m_work;
    pid_t m_pid = -1;
    int m_sock = -1;
    bool m_broken = false;
    std::deque<uint32_t> m_asked;  // items whose results have not been taken, in order
};
