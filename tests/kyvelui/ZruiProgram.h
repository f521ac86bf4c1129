// What a program using libkyvelui defines, for tests: the globals and
// callbacks the library takes, with the reported statuses recorded so that a
// test can wait for them. Include once per test program.
#pragma once

#include <sys/socket.h>
#include <time.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kyvel_linux/libkyvelui/ZRUI.h"

char* g_host = nullptr;
int g_zrsvc_log_level = 30;
ZruiInfo g_zrui_info;
ZruiCfg g_zrui_cfg;
int svc_pid = 0;

namespace zprog {

struct Recorder {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<int, int>> statuses;  // (status, info)
    int guiThreadCalls = 0;
    int serviceGone = 0;
    bool runDone = false;
};

inline Recorder& rec() {
    static Recorder r;
    return r;
}

inline void reset() {
    std::lock_guard<std::mutex> g(rec().mu);
    rec().statuses.clear();
    rec().guiThreadCalls = 0;
    rec().serviceGone = 0;
    rec().runDone = false;
}

// Calls of zrgui_zrsvc_terminated so far (the run's thread may add one).
inline int serviceGone() {
    std::lock_guard<std::mutex> g(rec().mu);
    return rec().serviceGone;
}

inline std::vector<std::pair<int, int>> statuses() {
    std::lock_guard<std::mutex> g(rec().mu);
    return rec().statuses;
}

// Waits until pred holds (checked under the lock after every report).
template <class P>
bool waitFor(P pred, int ms = 30000) {
    std::unique_lock<std::mutex> l(rec().mu);
    return rec().cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return pred(rec()); });
}

inline bool waitStatus(int status, int ms = 30000) {
    return waitFor(
        [&](Recorder& r) {
            for (auto& s : r.statuses)
                if (s.first == status) return true;
            return false;
        },
        ms);
}

inline void markRunDone() {
    std::lock_guard<std::mutex> g(rec().mu);
    rec().runDone = true;
    rec().cv.notify_all();
}

inline bool waitRunDone(int ms = 30000) {
    return waitFor([](Recorder& r) { return r.runDone; }, ms);
}

// Event bytes the library wrote on its end, read from the program's end.
inline std::string readEvents(int fd) {
    std::string s;
    char buf[64];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) s.append(buf, size_t(n));
    return s;
}

}  // namespace zprog

void zrgui_update_connection_status(int status, int info) {
    std::lock_guard<std::mutex> g(zprog::rec().mu);
    zprog::rec().statuses.emplace_back(status, info);
    zprog::rec().cv.notify_all();
}

void zrui_create_gui_thread() {
    std::lock_guard<std::mutex> g(zprog::rec().mu);
    zprog::rec().guiThreadCalls++;
}

void zrgui_zrsvc_terminated() {
    std::lock_guard<std::mutex> g(zprog::rec().mu);
    zprog::rec().serviceGone++;
    zprog::rec().cv.notify_all();
}
