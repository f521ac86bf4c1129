#!/usr/bin/env python3
"""Times the installed kyvelsvc run by a test user inside the lab's client:
a bare TLS request to the test gateway (the baseline), then per run: start
to tunnel up (by phase, from the program's log), to the first ESP packet at
the gateway, SIGINT to exit with the host restored; once, 60 s of idle
tunnel: CPU of all threads and voluntary switches a second. Prints BENCH
lines; the goals are printed beside the figures.

    cli_bench.py --user NAME --password P --records GATEWAY_JSONL --mode ssl|esp
                 [--runs N] [--idle SECONDS]
"""
import argparse
import datetime
import json
import os
import pwd
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import time

PROG = "/usr/local/kyvel/kyvelsvc"


def bare_tls(host):
    ctx = ssl.create_default_context(cafile="/etc/ssl/certs/ca-certificates.crt")
    t = time.monotonic()
    with socket.create_connection((host, 443), 10) as s:
        with ctx.wrap_socket(s, server_hostname=host) as tls:
            tls.sendall(b"GET / HTTP/1.0\r\nHost: " + host.encode() + b"\r\n\r\n")
            while tls.recv(4096):
                pass
    return time.monotonic() - t


def esp_count(path):
    n = 0
    try:
        with open(path) as f:
            for line in f:
                if '"esp_in"' in line:
                    r = json.loads(line)
                    if r.get("kind") == "esp_in" and not r.get("keepalive"):
                        n += 1
    except OSError:
        pass
    return n


def log_times(path, since):
    """Wall times of the phase lines written after `since` (epoch seconds)."""
    marks = {"start": "restoring DNS settings", "signed-in": "received onOpen", "up": "received onConnect"}
    out = {}
    try:
        with open(path, errors="replace") as f:
            for line in f:
                stamp = line.split(" ", 1)[0]
                try:
                    t = datetime.datetime.strptime(stamp[:14], "%Y%m%d%H%M%S").timestamp() + float("0." + stamp[15:])
                except ValueError:
                    continue
                if t < since:
                    continue
                for k, text in marks.items():
                    if k not in out and text in line:
                        out[k] = t
    except OSError:
        pass
    return out


def wait_for(cond, timeout, step=0.005):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(step)
    return False


def status_has(path, text):
    try:
        with open(path) as f:
            return text in f.read()
    except OSError:
        return False


def cpu_and_switches(pid):
    ticks = os.sysconf("SC_CLK_TCK")
    cpu = 0.0
    vol = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
            fields = f.read().rsplit(")", 1)[1].split()
            cpu += (int(fields[11]) + int(fields[12])) / ticks
        with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
            for line in f:
                if line.startswith("voluntary_ctxt_switches:"):
                    vol += int(line.split()[1])
    return cpu, vol


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--records", required=True)
    ap.add_argument("--mode", choices=("ssl", "esp"), required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--idle", type=int, default=0)
    a = ap.parse_args()
    u = pwd.getpwnam(a.user)
    status = u.pw_dir + "/.kyvel_secure/kyvel/.kyvel_status"
    log = u.pw_dir + "/.kyvel_secure/kyvel/kyvelsvc.log"
    base = [bare_tls("lab-gateway") for _ in range(a.runs)]
    rows = {"signin": [], "tunnel": [], "up": [], "esp": [], "stop": []}
    for i in range(a.runs):
        try:
            os.unlink(status)
        except OSError:
            pass
        esp0 = esp_count(a.records)
        wall0 = time.time()
        t0 = time.monotonic()
        p = subprocess.Popen(["/usr/bin/setpriv", "--reuid=%d" % u.pw_uid, "--regid=%d" % u.pw_gid, "--init-groups",
                              PROG, "-h", "lab-gateway", "-u", a.user, "-r", "Users", "-p", a.password],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: status_has(status, "Connecting to Server"), 60):
            print("BENCH FAILED: no tunnel in run %d" % i)
            p.kill()
            return 1
        t_up = time.monotonic() - t0
        rows["up"].append(t_up)
        ph = log_times(log, wall0 - 0.001)
        if "start" in ph and "signed-in" in ph and "up" in ph:
            rows["signin"].append(ph["signed-in"] - ph["start"])
            rows["tunnel"].append(ph["up"] - ph["signed-in"])
        if a.mode == "esp":
            pinger = subprocess.Popen(["/bin/ping", "-i", "0.01", "-W", "1", "10.9.0.2"], stdout=subprocess.DEVNULL)
            ok = wait_for(lambda: esp_count(a.records) > esp0, 30, 0.01)
            rows["esp"].append(time.monotonic() - t0 if ok else float("nan"))
            pinger.terminate()
            pinger.wait()
        if a.idle and i == a.runs - 1:
            time.sleep(1)
            c0, v0 = cpu_and_switches(p.pid)
            time.sleep(a.idle)
            c1, v1 = cpu_and_switches(p.pid)
            print("BENCH %s idle %d s: CPU of all threads %.3f s (goal < 0.05), voluntary switches %.2f/s (goal < 2)"
                  % (a.mode, a.idle, c1 - c0, (v1 - v0) / a.idle))
        ts = time.monotonic()
        p.send_signal(signal.SIGINT)
        rc = p.wait(30)
        rows["stop"].append(time.monotonic() - ts)
        if rc != 0:
            print("BENCH FAILED: exit status %d after SIGINT" % rc)
            return 1

    def med(xs):
        xs = [x for x in xs if x == x]
        return statistics.median(xs) if xs else float("nan")
    b = med(base)
    print("BENCH %s bare TLS request to the gateway: %.3f s (baseline)" % (a.mode, b))
    print("BENCH %s start to tunnel up: %.3f s (goal < 1; %.1f x baseline)" % (a.mode, med(rows["up"]), med(rows["up"]) / b))
    print("BENCH %s   phase sign-in (start-up done to OPEN reply): %.3f s" % (a.mode, med(rows["signin"])))
    print("BENCH %s   phase tunnel (OPEN reply to CONNECT reply): %.3f s" % (a.mode, med(rows["tunnel"])))
    if a.mode == "esp":
        print("BENCH %s start to first ESP packet at the gateway: %.3f s" % (a.mode, med(rows["esp"])))
    print("BENCH %s SIGINT to exit, host restored: %.3f s (goal < 1)" % (a.mode, med(rows["stop"])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
