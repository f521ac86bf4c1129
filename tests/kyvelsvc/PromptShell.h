// The password prompts' lab tests: the program installed in a lab with the
// test gateway, the test user alice, and an interactive bash of hers (or of
// root's) at a pseudo-terminal that the test types into and reads, and
// helpers that look at the processes the shell runs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <functional>

#include <gtest/gtest.h>

#include "tests/kyvelsvc/SvcLab.h"

namespace prompttest {

using svctest::Proc;

const char kClientArgs[] = " -h lab-gateway -u alice -r Users";
const char kShellPrompt[] = "kyvel-sh$ ";

// The value of "key:" on its own line of terminal output.
inline std::string lineValue(const std::string& out, const std::string& key) {
    size_t at = out.find("\n" + key + ":");
    if (at == std::string::npos) return "";
    at += key.size() + 2;
    size_t end = out.find_first_of("\r\n", at);
    return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The children of a process.
inline std::vector<pid_t> childrenOf(pid_t parent) {
    std::istringstream s(svctest::readFile("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                                           "/children"));
    std::vector<pid_t> r;
    long pid;
    while (s >> pid) r.push_back((pid_t)pid);
    return r;
}

// The program the shell has started (its only child).
inline pid_t shellChild(pid_t shell) {
    std::vector<pid_t> kids = childrenOf(shell);
    return kids.empty() ? 0 : kids[0];
}

// The state letter of /proc/PID/stat; 0 when the process is gone.
inline char procState(pid_t pid) {
    std::string st = svctest::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = st.rfind(')');
    return paren != std::string::npos && paren + 2 < st.size() ? st[paren + 2] : 0;
}

inline bool stopped(pid_t pid) { return procState(pid) == 'T'; }

// Gone, or ended and not yet reaped by its shell.
inline bool ended(pid_t pid) {
    char c = procState(pid);
    return c == 0 || c == 'Z';
}

// Polls a process's state until cond holds; false when it did not within sec.
inline bool waitUntil(const std::function<bool()>& cond, int sec) {
    long end = svctest::nowMs() + sec * 1000L;
    while (!cond()) {
        if (svctest::nowMs() > end) return false;
        usleep(10000);
    }
    return true;
}

// 1 when the program's terminal echoes now, 0 when not, -1 unknown.
inline int terminalEcho(pid_t prog) {
    std::string tty = "/proc/" + std::to_string(prog) + "/fd/0";
    int fd = open(tty.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    struct termios t;
    int on = fd >= 0 && tcgetattr(fd, &t) == 0 ? (t.c_lflag & ECHO) != 0 : -1;
    if (fd >= 0) close(fd);
    return on;
}

// Returns once the program's terminal has taken in all that was written to
// it: a poll of the terminal first hands it the input still on its way.
inline void terminalTookIn(pid_t prog) {
    std::string tty = "/proc/" + std::to_string(prog) + "/fd/0";
    int fd = open(tty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct pollfd p = {fd, POLLIN, 0};
    poll(&p, 1, 0);
    close(fd);
}

inline bool echoOn(const std::string& sttyG) {
    // stty -g: input, output, control and local flags in hex, then the rest.
    size_t a = sttyG.find(':');
    size_t b = a == std::string::npos ? a : sttyG.find(':', a + 1);
    size_t c = b == std::string::npos ? b : sttyG.find(':', b + 1);
    if (c == std::string::npos) return false;
    return (strtoul(sttyG.c_str() + c + 1, nullptr, 16) & ECHO) != 0;
}

// An interactive bash at a pseudo-terminal, with job control: alice's, or
// root's. The mark is where the output still to be looked at starts.
struct JobShell {
    Proc p;
    size_t mark = 0;

    bool start(const lab::Lab::User& a) {
        return startWith({"/usr/bin/setpriv", "--reuid=" + std::to_string(a.uid),
                          "--regid=" + std::to_string(a.gid), "--init-groups", "/usr/bin/env", "HOME=" + a.home});
    }
    bool startAsRoot() { return startWith({}); }
    // Waits until text shows after the mark, and moves the mark past it.
    bool next(const std::string& text, int sec) {
        long end = svctest::nowMs() + sec * 1000L;
        for (;;) {
            size_t at = p.out().find(text, mark);
            if (at != std::string::npos) {
                mark = at + text.size();
                return true;
            }
            long left = end - svctest::nowMs();
            if (left <= 0 || !p.pump((int)std::min(left, 200L))) return false;
        }
    }
    // Types text; only what shows after it is looked at.
    void type(const std::string& text) {
        while (p.pumpOut(0)) {
        }
        mark = p.out().size();
        p.send(text);
    }
    // Types a command line and waits for the shell's next prompt.
    bool command(const std::string& line, int sec = 15) {
        type(line + "\n");
        return next(kShellPrompt, sec);
    }
    // Ends the shell with its last line; the terminal's settings it printed
    // at "before:" and at "after:" are the same, with echo on.
    void endWithTerminalAsBefore(const std::string& last = "exit") {
        type(last + "\n");
        p.wait(10);
        std::string before = lineValue(p.out(), "before");
        EXPECT_TRUE(echoOn(before)) << before;
        EXPECT_EQ(before, lineValue(p.out(), "after"));
    }

private:
    bool startWith(std::vector<std::string> argv) {
        for (const char* a : {"/usr/bin/env", "PS1=kyvel-sh$ ", "TERM=dumb", "HISTFILE=", "INPUTRC=/dev/null",
                              "/bin/bash", "--norc", "--noprofile", "-i"})
            argv.push_back(a);
        bool ok = p.startArgv(argv, true, [] {
            for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) signal(s, SIG_DFL);
            // Wide, so that no command line wraps.
            struct winsize w = {};
            w.ws_row = 50;
            w.ws_col = 400;
            ioctl(0, TIOCSWINSZ, &w);
        });
        return ok && next(kShellPrompt, 20);
    }
};

// A suite of prompt tests: one lab (the program installed, alice) for the
// suite, the test gateway started anew for each test.
class PromptLab : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        if (lab::Lab::haveRoot()) s_lab = svctest::startSuiteLab("svc-prompt", {"alice"}, true, false, &s_work);
    }
    static void TearDownTestSuite() { svctest::endSuiteLab(s_lab, s_work); }
    void SetUp() override {
        if (!lab::Lab::haveRoot()) GTEST_SKIP() << "the lab needs root";
        ASSERT_NE(nullptr, s_lab) << "lab, PKI or install failed";
        ASSERT_TRUE(m_gw.start(l(), s_work));
    }
    void TearDown() override { m_gw.stop(); }
    static lab::Lab& l() { return *s_lab; }
    static lab::Lab::User alice() { return l().user("alice"); }

    // The gateway's record lines so far.
    static std::vector<std::string> records() {
        std::vector<std::string> r;
        std::istringstream s(svctest::readFile(s_work + "/gateway.jsonl"));
        std::string line;
        while (std::getline(s, line))
            if (!line.empty()) r.push_back(line);
        return r;
    }
    // The passwords of the sign-in forms the gateway received after record `from`.
    static std::vector<std::string> passwordsSent(size_t from) {
        std::vector<std::string> r;
        std::vector<std::string> all = records();
        for (size_t i = from; i < all.size(); ++i) {
            const std::string& rec = all[i];
            if (rec.find("\"kind\": \"request\"") == std::string::npos || rec.find("login.cgi") == std::string::npos)
                continue;
            size_t at = rec.find("password=");
            if (at == std::string::npos) continue;
            at += 9;
            r.push_back(rec.substr(at, rec.find_first_of("&\"", at) - at));
        }
        return r;
    }

protected:
    inline static lab::Lab* s_lab = nullptr;
    inline static std::string s_work;
    svctest::LabGateway m_gw;
};

}  // namespace prompttest
