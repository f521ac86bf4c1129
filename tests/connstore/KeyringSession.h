// A real keyring for the tests: a private session bus (dbus-run-session) with
// a secrets-only keyring daemon whose "login" collection is unlocked. The
// daemon keeps its files under the test's own home folder.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/pki/TestPeers.h"

class KeyringSession {
public:
    // home: the folder the daemon (and the code under test) treats as $HOME;
    // mode: "unlocked", "locked" or "missing" (the "login" collection).
    bool Start(const std::string& home, const char* mode = "unlocked") {
        m_home = home;
        std::string run = m_dir.file("run");
        mkdir(run.c_str(), 0700);
        // The helper reads the password, then waits for the end of its input: a
        // pipe this process holds, so the session ends with the test.
        int in[2];
        if (pipe(in) != 0) return false;
        testpeers::WriteFile(m_dir.file("out"), "", 0600);
        pid_t parent = getpid();
        m_pid = fork();
        if (m_pid < 0) return false;
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            dup2(in[0], 0);
            int out = open(m_dir.file("out").c_str(), O_WRONLY | O_TRUNC);
            int err = open(m_dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(err, 2);
            for (int fd = 3; fd < 1024; fd++) close(fd);
            std::string h = "HOME=" + home, r = "XDG_RUNTIME_DIR=" + run;
            execl("/usr/bin/env", "env", "-i", h.c_str(), r.c_str(), "PATH=/usr/bin:/bin", "/usr/bin/dbus-run-session",
                  "--", testpeers::kPython, (testpeers::SourceDir() + "/tests/connstore/keyring_session.py").c_str(),
                  mode, (char*)nullptr);
            _exit(127);
        }
        close(in[0]);
        m_stdin = in[1];
        const char pw[] = "keyring-test-password\n";
        if (write(m_stdin, pw, sizeof pw - 1) != ssize_t(sizeof pw - 1)) return false;
        long end = testpeers::NowMs() + 60000;
        while (testpeers::NowMs() < end) {
            std::string out = testpeers::ReadFile(m_dir.file("out"));
            size_t p = out.find("BUS ");
            size_t nl = p == std::string::npos ? p : out.find('\n', p);
            if (nl != std::string::npos) {
                m_bus = out.substr(p + 4, nl - p - 4);
                return true;
            }
            int status;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return false;
            }
            usleep(20000);
        }
        return false;
    }
    // Points this process at the session: its bus and its home.
    void Enter() {
        setenv("DBUS_SESSION_BUS_ADDRESS", m_bus.c_str(), 1);
        setenv("HOME", m_home.c_str(), 1);
    }
    const std::string& bus() const { return m_bus; }
    std::string errors() const { return testpeers::ReadFile(m_dir.file("err")); }
    ~KeyringSession() {
        if (m_stdin >= 0) close(m_stdin);
        if (m_pid > 0) {
            int status;
            for (int i = 0; i < 500 && waitpid(m_pid, &status, WNOHANG) != m_pid; i++) usleep(10000);
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
    }

private:
    testpeers::TempDir m_dir;
    std::string m_home, m_bus;
    pid_t m_pid = -1;
    int m_stdin = -1;
};
