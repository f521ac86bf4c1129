// Stopping a child of a test without waiting unbounded, and telling where a
// child that would not end waited. No test framework here: benchmarks use it.
#pragma once

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>

namespace lab {

// The processes under pid (itself included), one line each: pid, name,
// state, the kernel function it sleeps in and its argv; then the kernel
// stack of each. Told when a child is ended at its limit, so that a hang
// says where it waited.
inline std::string describeTree(pid_t top) {
    auto slurp = [](const std::string& path) {
        std::string text;
        FILE* f = fopen(path.c_str(), "re");
        if (!f) return text;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        fclose(f);
        return text;
    };
    std::map<pid_t, pid_t> parent;
    if (DIR* d = opendir("/proc")) {
        while (struct dirent* e = readdir(d)) {
            pid_t p = (pid_t)atoi(e->d_name);
            if (p <= 0) continue;
            std::string st = slurp("/proc/" + std::to_string(p) + "/stat");
            size_t close = st.rfind(')');
            int ppid = 0;
            if (close != std::string::npos && sscanf(st.c_str() + close + 1, " %*c %d", &ppid) == 1)
                parent[p] = (pid_t)ppid;
        }
        closedir(d);
    }
    std::string out;
    for (const auto& pp : parent) {
        pid_t p = pp.first;
        bool under = false;
        for (pid_t q = p; q > 0 && !under; q = parent.count(q) ? parent[q] : 0) under = q == top;
        if (!under) continue;
        const std::string dir = "/proc/" + std::to_string(p);
        std::string st = slurp(dir + "/stat"), cmd = slurp(dir + "/cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        size_t open = st.find('('), close = st.rfind(')');
        std::string name = open < close && close != std::string::npos ? st.substr(open + 1, close - open - 1) : "?";
        char state = close != std::string::npos && close + 2 < st.size() ? st[close + 2] : '?';
        out += "  " + std::to_string(p) + " (" + name + ") " + state + " in " + slurp(dir + "/wchan") + ": " +
               cmd.substr(0, 200) + "\n";
        if (DIR* t = opendir((dir + "/task").c_str())) {
            while (struct dirent* e = readdir(t)) {
                if (e->d_name[0] == '.') continue;
                std::string stack = slurp(dir + "/task/" + e->d_name + "/stack");
                out += "    thread " + std::string(e->d_name) + " (" + slurp(dir + "/task/" + e->d_name + "/comm");
                if (!out.empty() && out.back() == '\n') out.pop_back();
                out += "):\n";
                size_t pos = 0;
                for (int lines = 0; pos < stack.size() && lines < 12; ++lines) {
                    size_t nl = stack.find('\n', pos);
                    if (nl == std::string::npos) nl = stack.size();
                    out += "      " + stack.substr(pos, nl - pos) + "\n";
                    pos = nl + 1;
                }
            }
            closedir(t);
        }
    }
    return out;
}

// How long a test tool's child may take to end when told to: generous for a
// loaded machine, short of any test's own limit.
constexpr int kStopBoundSec = 30;

// How a stopped child ended.
struct Stopped {
    bool killed = false;  // still running at the bound, so SIGKILLed
    int status = 0;       // its wait status (when reaped)
    std::string said;     // why it was killed and where its processes waited
};

// Stops a child of the test (a gateway, proxy, recorder, scripted peer):
// closes *closeFd first (what it waits on, such as its standard input), sends
// sig, and waits up to boundSec. One still running then is told in `said`,
// with where its processes waited, and SIGKILLed. Never waits unbounded.
inline Stopped stopChild(pid_t pid, const std::string& name, int* closeFd = nullptr, int sig = SIGTERM,
                         int boundSec = kStopBoundSec) {
    Stopped r;
    if (closeFd && *closeFd >= 0) {
        close(*closeFd);
        *closeFd = -1;
    }
    if (pid <= 0) return r;
    int pfd = (int)syscall(SYS_pidfd_open, pid, 0);
    auto reaped = [&](int seconds) {
        struct timespec start, now;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            pid_t w = waitpid(pid, &r.status, WNOHANG);
            if (w == pid || (w < 0 && errno == ECHILD)) return true;
            clock_gettime(CLOCK_MONOTONIC, &now);
            long leftMs = seconds * 1000L - ((now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000);
            if (leftMs <= 0) return false;
            struct pollfd p = {pfd, POLLIN, 0};
            if (pfd < 0 || poll(&p, 1, (int)std::min(leftMs, 200L)) < 0) usleep(20000);
        }
    };
    if (sig) kill(pid, sig);
    if (!reaped(boundSec)) {
        r.killed = true;
        r.said = name + " (pid " + std::to_string(pid) + ") did not end within " + std::to_string(boundSec) +
                 " s of " + (sig ? strsignal(sig) : "its stop") + "; killed. Its processes then:\n" + describeTree(pid);
        kill(pid, SIGKILL);
        if (!reaped(boundSec)) r.said += "and it was still there " + std::to_string(boundSec) + " s after SIGKILL\n";
    }
    if (pfd >= 0) close(pfd);
    return r;
}

}  // namespace lab
