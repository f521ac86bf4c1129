#!/usr/bin/env python3
"""Drives the installed kyvelsvc as a test user inside the lab's client, the
way a person at a terminal would: runs it in a pseudo-terminal, types the
password at "VPN Password: ", waits for the tunnel, pings the inner host,
shows `-S`, and stops it one way (ctrl-c, minus-k, or sigkill followed by
the next start). Prints what it sees; exit status 0 when every step held.

    cli_driver.py --user NAME --password P --ping HOST --stop ctrl-c|minus-k|sigkill
                  [--timing FILE] [-- extra kyvelsvc options]
"""
import argparse
import os
import pty
import pwd
import select
import signal
import socket
import subprocess
import sys
import time

PROG = "/usr/local/kyvel/kyvelsvc"


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def as_user(u):
    return ["/usr/bin/setpriv", "--reuid=%d" % u.pw_uid, "--regid=%d" % u.pw_gid, "--init-groups"]


def ids(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Uid:"):
                return [int(x) for x in line.split()[1:]]
    return []


class Term:
    def __init__(self, argv):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execv(argv[0], argv)
        self.text = b""

    def read_until(self, marker, timeout):
        end = time.monotonic() + timeout
        while marker not in self.text:
            left = end - time.monotonic()
            if left <= 0:
                return False
            r, _, _ = select.select([self.fd], [], [], left)
            if r:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    return marker in self.text
                if not chunk:
                    return marker in self.text
                self.text += chunk
        return True

    def wait(self, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                return os.waitstatus_to_exitcode(status)
            r, _, _ = select.select([self.fd], [], [], 0.1)
            if r:
                try:
                    self.text += os.read(self.fd, 4096)
                except OSError:
                    pass
        return None


def wait_file(path, text, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with open(path) as f:
                if text in f.read():
                    return True
        except OSError:
            pass
        time.sleep(0.05)
    return False


def wait_listening(port, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--ping", required=True)
    ap.add_argument("--stop", choices=("ctrl-c", "minus-k", "sigkill"), required=True)
    ap.add_argument("--timing")
    ap.add_argument("extra", nargs="*")
    a = ap.parse_args()
    u = pwd.getpwnam(a.user)
    status_file = u.pw_dir + "/.kyvel_secure/kyvel/.kyvel_status"
    ok = True
    t0 = time.monotonic()
    argv = as_user(u) + [PROG, "-h", "lab-gateway", "-u", a.user, "-r", "Users", "-C"] + a.extra
    say("    $ kyvelsvc -h lab-gateway -u %s -r Users -C %s   (as %s, in a terminal)" % (a.user, " ".join(a.extra), a.user))
    term = Term(argv)
    if not term.read_until(b"VPN Password: ", 30):
        say("    FAILED: no password prompt; output: %r" % term.text)
        return 1
    r = ids(term.pid)
    say("    prompt \"VPN Password: \" shown; process ids real %d, effective %d" % (r[0], r[1]))
    if r[0] != u.pw_uid or r[1] != 0:
        say("    FAILED: expected real uid %d and effective 0" % u.pw_uid)
        ok = False
    t_prompt = time.monotonic()
    os.write(term.fd, (a.password + "\n").encode())
    if not wait_file(status_file, "Connecting to Server", 60):
        term.wait(1)
        say("    FAILED: the tunnel did not come up; output: %r" % term.text)
        try:
            with open(u.pw_dir + "/.kyvel_secure/kyvel/kyvelsvc.log", errors="replace") as f:
                for line in f.readlines()[-25:]:
                    say("      log: " + line.rstrip())
        except OSError:
            pass
        return 1
    t_up = time.monotonic()
    say("    tunnel up %.2f s after the password (status file: \"Connecting to Server\")" % (t_up - t_prompt))
    if wait_file(status_file, "connection status : Connected", 25):
        s = subprocess.run(as_user(u) + [PROG, "-S"], capture_output=True, text=True)
        say("    $ kyvelsvc -S   (as %s)" % a.user)
        for line in s.stdout.splitlines():
            say("      " + line.replace("\t", "  "))
        ok = ok and s.returncode == 0 and "Connected" in s.stdout
    else:
        say("    FAILED: no full status after the first poll")
        ok = False
    p = subprocess.run(["/bin/ping", "-c", "3", "-i", "0.3", "-w", "20", a.ping], capture_output=True, text=True)
    say("    ping %s through the tunnel: %s" % (a.ping, "ok" if p.returncode == 0 else "FAILED"))
    for line in p.stdout.splitlines()[-2:]:
        say("      " + line)
    ok = ok and p.returncode == 0
    t_stop = time.monotonic()
    if a.stop == "ctrl-c":
        say("    stop: Ctrl-C at the terminal")
        os.write(term.fd, b"\x03")
        rc = term.wait(30)
    elif a.stop == "minus-k":
        say("    stop: kyvelsvc -K (as %s)" % a.user)
        k = subprocess.run(as_user(u) + [PROG, "-K"], capture_output=True, text=True)
        rc = term.wait(30)
        ok = ok and k.returncode == 0
    else:
        say("    stop: SIGKILL, then the next start of the program undoes what was left")
        os.kill(term.pid, signal.SIGKILL)
        rc = term.wait(30)
        rc = 0 if rc == -signal.SIGKILL else rc
        nxt = subprocess.Popen(as_user(u) + [PROG], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        if not wait_listening(4242, 30):
            say("    FAILED: the next start did not come up")
            ok = False
        subprocess.run(as_user(u) + [PROG, "-K"], capture_output=True)
        nxt.wait(30)
        say("    next start (tunnel service) restored the host and was stopped by -K (status %s)" % nxt.returncode)
    t_end = time.monotonic()
    say("    exit status %s, %.2f s after the stop" % (rc, t_end - t_stop))
    ok = ok and rc == 0
    with open(status_file) as f:
        last = f.read().strip()
    if a.stop != "sigkill":
        say("    status file now: \"%s\"" % last)
        ok = ok and last == "Disconnected from Server"
    if a.timing:
        with open(a.timing, "w") as f:
            f.write("prompt %.3f\nup %.3f\nstop %.3f\n" % (t_prompt - t0, t_up - t_prompt, t_end - t_stop))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
