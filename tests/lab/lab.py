#!/usr/bin/python3
"""Test lab: network namespaces joined by veth pairs, and for the client a
private mount namespace (overlay on /etc, tmpfs on /tmp and on the log owner's
home). Every change stays inside the lab; `down` (or the owner's exit) removes
it. See README.md beside this file for the layout and the commands.
"""

import argparse
import grp
import json
import os
import pwd
import re
import secrets
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

STATE_ROOT = "/run/kyvel-lab"
HERE = os.path.dirname(os.path.abspath(__file__))
SELF = os.path.abspath(__file__)
PY = "/usr/bin/python3"
IP = "/sbin/ip"

NODES = ("client", "router", "gateway", "inner")

# Addresses inside the lab's own namespaces (never reachable from the host).
ADDR = {
    "client_lan": "172.16.1.2",
    "router_lan": "172.16.1.1",
    "lan_prefix": 24,
    "router_wan": "198.51.100.1",
    "gateway_wan": "198.51.100.2",
    "wan_prefix": 24,
    "gateway_inner": "10.9.0.1",
    "inner_host": "10.9.0.2",
    "inner_prefix": 24,
}

LAB_RESOLV = "# lab resolver\nnameserver %s\n" % ADDR["router_lan"]
LAB_HOSTS = ("127.0.0.1\tlocalhost\n"
             "::1\tlocalhost ip6-localhost ip6-loopback\n"
             "%s\tlab-gateway\n" % ADDR["gateway_wan"])

# Files whose presence after a run means something was left behind.
LEFTOVER_PATTERNS = ("/etc/hlvn-zr-resolv.conf", "/etc/hlvn-zr-hosts.bak",
                     "/etc/hlvn-zr-hosts.new", "/etc/hlvn-zr-resolv.rec", "/tmp/ip6tables.txt")


def log(msg):
    sys.stderr.write("lab: %s\n" % msg)
    sys.stderr.flush()


def run(argv, check=True, capture=False, timeout=30):
    r = subprocess.run(argv, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                       stderr=subprocess.PIPE, timeout=timeout)
    if check and r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(argv), r.returncode,
                                                   r.stderr.decode(errors="replace").strip()))
    return r


def ns_name(sfx, node):
    return "kyl-%s-%s" % (sfx, node)


def state_dir(sfx):
    return os.path.join(STATE_ROOT, sfx)


def load_state(sfx):
    with open(os.path.join(state_dir(sfx), "state.json")) as f:
        return json.load(f)


def pid_alive(pid):
    if not pid:
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


# ---------------------------------------------------------------- topology

def build_network(sfx):
    c, r, g, i = (ns_name(sfx, n) for n in NODES)
    for n in (c, r, g, i):
        run([IP, "netns", "add", n])
        run([IP, "-n", n, "link", "set", "lo", "up"])
    # Links are created inside the lab's namespaces only, never in the host's.
    run([IP, "-n", c, "link", "add", "eth0", "type", "veth", "peer", "name", "lan0", "netns", r])
    run([IP, "-n", r, "link", "add", "wan0", "type", "veth", "peer", "name", "eth0", "netns", g])
    run([IP, "-n", g, "link", "add", "in0", "type", "veth", "peer", "name", "eth0", "netns", i])
    a = ADDR
    for n, dev, addr, plen in ((c, "eth0", a["client_lan"], a["lan_prefix"]),
                               (r, "lan0", a["router_lan"], a["lan_prefix"]),
                               (r, "wan0", a["router_wan"], a["wan_prefix"]),
                               (g, "eth0", a["gateway_wan"], a["wan_prefix"]),
                               (g, "in0", a["gateway_inner"], a["inner_prefix"]),
                               (i, "eth0", a["inner_host"], a["inner_prefix"])):
        run([IP, "-n", n, "addr", "add", "%s/%d" % (addr, plen), "dev", dev])
        run([IP, "-n", n, "link", "set", dev, "up"])
    run([IP, "-n", c, "route", "add", "default", "via", a["router_lan"]])
    run([IP, "-n", g, "route", "add", "default", "via", a["router_wan"]])
    run([IP, "-n", i, "route", "add", "default", "via", a["gateway_inner"]])
    for n in (r, g):
        run([IP, "netns", "exec", n, "/sbin/sysctl", "-qw", "net.ipv4.ip_forward=1"])


def kill_ns_processes(name):
    r = run([IP, "netns", "pids", name], check=False, capture=True)
    pids = [int(p) for p in r.stdout.split()] if r.returncode == 0 else []
    me = os.getpid()
    for p in pids:
        if p != me:
            try:
                os.kill(p, signal.SIGKILL)
            except ProcessLookupError:
                pass
    for _ in range(100):
        if not any(pid_alive(p) and p != me for p in pids):
            break
        time.sleep(0.02)


def teardown(sfx, holder_pid=0):
    """Idempotent: ends every process in the lab, deletes its namespaces and state."""
    if holder_pid and pid_alive(holder_pid):
        try:
            os.kill(holder_pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for node in NODES:
        name = ns_name(sfx, node)
        if os.path.exists(os.path.join("/run/netns", name)):
            kill_ns_processes(name)
            run([IP, "netns", "del", name], check=False)
    shutil.rmtree(state_dir(sfx), ignore_errors=True)


# ---------------------------------------------------------------- holder (client mounts)

def under(path, top):
    path, top = os.path.realpath(path), os.path.realpath(top)
    return path == top or path.startswith(top.rstrip("/") + "/")


def mount_tmpfs_keeping(target, opts, keeps, priv, counter):
    """A tmpfs on target; folders of keeps that lie under it (the sources, the
    build) stay visible through bind mounts."""
    staged = []
    for k in keeps:
        if os.path.isdir(k) and under(k, target):
            stage = os.path.join(priv, "keep%d" % counter[0])
            counter[0] += 1
            os.mkdir(stage)
            run(["/bin/mount", "--rbind", k, stage])
            staged.append((k, stage))
    run(["/bin/mount", "-t", "tmpfs", "-o", opts, "tmpfs", target])
    for k, stage in staged:
        os.makedirs(k, exist_ok=True)
        run(["/bin/mount", "--rbind", stage, k])
        run(["/bin/umount", "-l", stage])


def reach_keeps(keeps, priv, counter):
    """Test users run files of the kept folders (the sources, the build), so
    every folder above one must let anyone pass. One that does not (root's
    0700 home, say) is covered by a tmpfs of its own owner and mode plus
    0111 that keeps the kept folders under it: the machine's folders keep
    their modes; only this mount namespace sees the way through."""
    todo = sorted(set(os.path.realpath(k) for k in keeps if os.path.isdir(k)))
    for k in todo:
        parts = k.strip("/").split("/")
        for n in range(1, len(parts)):
            # Looked at as it is now: a cover above made the folders below anew.
            top = "/" + "/".join(parts[:n])
            st = os.stat(top)
            if st.st_mode & 0o001:
                continue
            mount_tmpfs_keeping(top, "mode=%o,uid=%d,gid=%d" % (
                (st.st_mode & 0o7777) | 0o111, st.st_uid, st.st_gid), todo, priv, counter)


def holder_main(args):
    """Runs inside the client netns and a private mount namespace; sets up the
    mounts, reports ready and keeps the namespace alive until stdin closes."""
    sd = state_dir(args.sfx)
    priv = os.path.join(sd, "priv")
    with open(os.path.join(sd, "opts.json")) as f:
        args = argparse.Namespace(sfx=args.sfx, **json.load(f))
    cas = []
    for ca in args.ca:  # read before /tmp is covered
        with open(ca, "rb") as f:
            cas.append(f.read())
    keeps = [os.path.dirname(os.path.dirname(HERE))] + args.keep
    counter = [0]
    run(["/bin/mount", "--make-rprivate", "/"])
    # /sys shows the client's interfaces.
    run(["/bin/mount", "-t", "sysfs", "sysfs", "/sys"])
    run(["/bin/mount", "-t", "tmpfs", "-o", "mode=0700", "tmpfs", priv])
    for d in ("etc-upper", "etc-work", "usr-upper", "usr-work"):
        os.mkdir(os.path.join(priv, d))
    run(["/bin/mount", "-t", "overlay", "overlay", "-o",
         "lowerdir=/etc,upperdir=%s/etc-upper,workdir=%s/etc-work" % (priv, priv), "/etc"])
    mount_tmpfs_keeping("/tmp", "mode=1777", keeps, priv, counter)
    add_users(getattr(args, "users", []), keeps, priv, counter)
    for home in args.home:
        st = os.stat(home)
        mount_tmpfs_keeping(home, "mode=%o,uid=%d,gid=%d" % (
            st.st_mode & 0o7777, st.st_uid, st.st_gid), keeps, priv, counter)
    reach_keeps(keeps, priv, counter)
    if args.usr_local_kyvel:
        run(["/bin/mount", "-t", "overlay", "overlay", "-o",
             "lowerdir=/usr/local,upperdir=%s/usr-upper,workdir=%s/usr-work" % (priv, priv),
             "/usr/local"])
        kdir = "/usr/local/kyvel"
        if os.path.isdir(kdir):
            run(["/bin/mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", kdir])
        else:
            os.mkdir(kdir, 0o755)
    # Known, regular files so that before/after comparisons are exact.
    for path, text in (("/etc/resolv.conf", LAB_RESOLV), ("/etc/hosts", LAB_HOSTS)):
        if os.path.lexists(path):
            os.unlink(path)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o644)
    if cas:
        bundle = "/etc/ssl/certs/ca-certificates.crt"
        os.makedirs(os.path.dirname(bundle), exist_ok=True)
        with open(bundle, "ab") as dst:
            for pem in cas:
                dst.write(b"\n" + pem)
    pidinit = None
    if getattr(args, "pid_ns", False):
        pidinit = start_pid_ns()
    if pidinit:
        sys.stdout.write("ready %d %d\n" % (os.getpid(), pidinit[1]))
    else:
        sys.stdout.write("ready %d\n" % os.getpid())
    sys.stdout.flush()
    # Keep the mount namespace until the watchdog closes our stdin.
    while True:
        try:
            if not os.read(0, 64):
                break
        except InterruptedError:
            continue
    return 0


def start_pid_ns():
    """A PID namespace whose first process mounts its own /proc over the
    client's; processes started in it see only each other."""
    p = subprocess.Popen(["/usr/bin/unshare", "--pid", "--fork", "--", PY, SELF, "_pidinit"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    line = p.stdout.readline().split()
    if len(line) != 2 or line[0] != b"pidinit":
        raise RuntimeError("pid namespace failed to start")
    return (p, int(line[1]))


def pidinit_main():
    """PID 1 of the lab's PID namespace: reaps orphans until stdin closes."""
    # The host's /proc is still mounted here: /proc/self names our outer pid.
    outer = int(os.readlink("/proc/self"))
    run(["/bin/mount", "-t", "proc", "-o", "nosuid,nodev,noexec", "proc", "/proc"])
    sys.stdout.write("pidinit %d\n" % outer)
    sys.stdout.flush()
    while True:
        try:
            rl, _, _ = select.select([0], [], [], 0.5)
        except InterruptedError:
            continue
        while True:
            try:
                pid, _ = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            if pid == 0:
                break
        if rl:
            try:
                if not os.read(0, 64):
                    break
            except InterruptedError:
                pass
    return 0


def cmd_reach(args):
    """Runs a command (a test user's, say) in a private mount namespace of
    its own where the kept folders can be reached, outside any lab."""
    if os.geteuid() != 0:
        log("needs root")
        return 2
    argv = list(args.argv)
    if argv and argv[0] == "--":
        argv = argv[1:]
    if not argv:
        log("reach: no command")
        return 2
    keeps = [os.path.dirname(os.path.dirname(HERE))] + [os.path.abspath(k) for k in args.keep]
    stage = tempfile.mkdtemp(prefix="kyvel-reach-", dir="/run")
    try:
        r = subprocess.run(["/usr/bin/unshare", "--mount", "--propagation", "private", "--",
                            PY, SELF, "_reach", stage] + keeps + ["--"] + argv)
        return r.returncode if r.returncode >= 0 else 128 - r.returncode
    finally:
        os.rmdir(stage)


def reach_main(stage, keeps, argv):
    run(["/bin/mount", "-t", "tmpfs", "-o", "mode=0700", "tmpfs", stage])
    reach_keeps(keeps, stage, [0])
    os.execv(argv[0], argv)


# ---------------------------------------------------------------- watchdog

def watch_main(args):
    """Owns the lab: starts the holder, relays readiness on fd args.ready_fd,
    and tears everything down when the owner ends or on SIGTERM/SIGINT."""
    sfx = args.sfx
    stop_r, stop_w = os.pipe()

    def on_signal(signum, frame):
        os.write(stop_w, b"x")
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)

    holder_argv = ["/usr/bin/nsenter", "--net=/run/netns/" + ns_name(sfx, "client"), "--",
                   "/usr/bin/unshare", "--mount", "--propagation", "private", "--",
                   PY, SELF, "_hold", sfx]
    holder = subprocess.Popen(holder_argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    line = b""
    ok = False
    deadline = time.time() + 20
    while time.time() < deadline:
        rl, _, _ = select.select([holder.stdout], [], [], 0.2)
        if rl:
            chunk = os.read(holder.stdout.fileno(), 256)
            if not chunk:
                break
            line += chunk
            if line.endswith(b"\n"):
                ok = line.startswith(b"ready ")
                break
        if holder.poll() is not None:
            break
    holder_pid = int(line.split()[1]) if ok else 0
    # With a PID namespace the line also names its first process.
    try:
        os.write(args.ready_fd, (line if ok else b"failed\n"))
    except OSError:
        pass
    os.close(args.ready_fd)
    if ok:
        owner_fd = None
        if args.owner:
            try:
                owner_fd = os.pidfd_open(args.owner)
            except ProcessLookupError:
                owner_fd = None
                ok = False
        waits = [stop_r, holder.stdout.fileno()]
        if owner_fd is not None:
            waits.append(owner_fd)
        while ok:
            try:
                rl, _, _ = select.select(waits, [], [])
            except InterruptedError:
                continue
            if rl:
                break
    try:
        holder.stdin.close()
    except OSError:
        pass
    try:
        holder.wait(timeout=5)
    except subprocess.TimeoutExpired:
        print("lab.py: the namespace holder did not end within 5 s of its input's end; killed",
              file=sys.stderr)
        holder.kill()
        holder.wait()
    teardown(sfx, holder_pid)
    return 0


# ---------------------------------------------------------------- commands

USER_HOME_ROOT = "/tmp/home"


def pick_users(names):
    """Test users for the client's /etc: ids that no user or group of this
    machine has, and a home under the lab's own /tmp."""
    users = []
    taken_u = set(p.pw_uid for p in pwd.getpwall())
    taken_g = set(g.gr_gid for g in grp.getgrall())
    known = set(p.pw_name for p in pwd.getpwall()) | set(g.gr_name for g in grp.getgrall())
    nid = 42000
    for name in names:
        if not re.match(r"^[a-z][a-z0-9_-]{0,30}$", name) or name in known:
            raise SystemExit("lab.py: --user %s: not a new user name" % name)
        while nid in taken_u or nid in taken_g:
            nid += 1
        users.append({"name": name, "uid": nid, "gid": nid, "home": os.path.join(USER_HOME_ROOT, name)})
        taken_u.add(nid)
        taken_g.add(nid)
        known.add(name)
    return users


def add_users(users, keeps, priv, counter):
    """passwd and group lines in the overlay's /etc, and a tmpfs home each."""
    if not users:
        return
    with open("/etc/passwd", "a") as f:
        for u in users:
            f.write("%s:x:%d:%d:lab user %s:%s:/bin/sh\n" % (u["name"], u["uid"], u["gid"], u["name"], u["home"]))
    with open("/etc/group", "a") as f:
        for u in users:
            f.write("%s:x:%d:\n" % (u["name"], u["gid"]))
    # No password (locked), as a user made by adduser --disabled-password:
    # without the line PAM refuses her account (root's su to her).
    with open("/etc/shadow", "a") as f:
        for u in users:
            f.write("%s:!:%d:0:99999:7:::\n" % (u["name"], int(time.time()) // 86400))
    os.makedirs(USER_HOME_ROOT, mode=0o755, exist_ok=True)
    for u in users:
        os.mkdir(u["home"], 0o700)
        run(["/bin/mount", "-t", "tmpfs", "-o", "mode=0700,uid=%d,gid=%d" % (u["uid"], u["gid"]),
             "tmpfs", u["home"]])


def cmd_up(args):
    if os.geteuid() != 0:
        log("needs root")
        return 2
    os.makedirs(STATE_ROOT, mode=0o755, exist_ok=True)
    gc_dead()
    owner = args.owner if args.owner is not None else os.getppid()
    sfx = "%x%s" % (os.getpid(), secrets.token_hex(2))
    sd = state_dir(sfx)
    os.makedirs(os.path.join(sd, "priv"), mode=0o700)
    homes = list(args.home)
    if not args.no_home:
        homes.append(pwd.getpwuid(os.getuid()).pw_dir)
    opts = {"home": sorted(set(os.path.realpath(h) for h in homes)),
            "ca": [os.path.abspath(c) for c in args.ca],
            "keep": [os.path.abspath(k) for k in args.keep],
            "usr_local_kyvel": args.usr_local_kyvel,
            "pid_ns": args.pid_ns,
            "users": pick_users(args.user)}
    with open(os.path.join(sd, "opts.json"), "w") as f:
        json.dump(opts, f)
    try:
        build_network(sfx)
    except Exception as e:  # noqa: BLE001 - any failure must undo what was built
        log("up failed: %s" % e)
        teardown(sfx)
        return 1
    ready_r, ready_w = os.pipe()
    wargv = [PY, SELF, "_watch", sfx, "--ready-fd", str(ready_w), "--owner", str(owner)]
    logf = open(os.path.join(sd, "watch.log"), "ab")
    w = subprocess.Popen(wargv, stdin=subprocess.DEVNULL, stdout=logf, stderr=logf,
                         pass_fds=(ready_w,), start_new_session=True)
    logf.close()
    os.close(ready_w)
    data = b""
    while True:
        chunk = os.read(ready_r, 256)
        if not chunk:
            break
        data += chunk
    os.close(ready_r)
    if not data.startswith(b"ready "):
        log("client mount namespace failed; see %s/watch.log" % sd)
        try:
            w.wait(timeout=30)
        except subprocess.TimeoutExpired:
            w.kill()
        teardown(sfx)
        return 1
    state = {
        "suffix": sfx,
        "owner": owner,
        "watchdog": w.pid,
        "holder": int(data.split()[1]),
        "pidinit": int(data.split()[2]) if len(data.split()) > 2 else 0,
        "ns": {n: ns_name(sfx, n) for n in NODES},
        "addr": ADDR,
        "homes": opts["home"],
        "users": opts["users"],
    }
    tmp = os.path.join(sd, "state.json.new")
    with open(tmp, "w") as f:
        json.dump(state, f)
    os.rename(tmp, os.path.join(sd, "state.json"))
    print_state(state, args.format)
    return 0


def print_state(st, fmt):
    if fmt == "json":
        print(json.dumps(st))
        return
    # Shell assignments (eval "$(lab.py up)") and the plain key=value form.
    print("LAB_SUFFIX=%s" % st["suffix"])
    print("LAB_HOLDER=%d" % st["holder"])
    print("LAB_WATCHDOG=%d" % st["watchdog"])
    if st.get("pidinit"):
        print("LAB_PIDINIT=%d" % st["pidinit"])
    for n in NODES:
        print("LAB_NS_%s=%s" % (n.upper(), st["ns"][n]))
    for k, v in st["addr"].items():
        print("LAB_%s=%s" % (k.upper(), v))
    for u in st.get("users", []):
        key = u["name"].upper().replace("-", "_")
        print("LAB_USER_%s_UID=%d" % (key, u["uid"]))
        print("LAB_USER_%s_GID=%d" % (key, u["gid"]))
        print("LAB_USER_%s_HOME=%s" % (key, u["home"]))


def cmd_down(args):
    sfx = args.suffix
    try:
        st = load_state(sfx)
    except (OSError, ValueError):
        st = {}
    wpid = st.get("watchdog", 0)
    if wpid and pid_alive(wpid):
        os.kill(wpid, signal.SIGTERM)
        for _ in range(500):
            if not pid_alive(wpid):
                break
            time.sleep(0.02)
    teardown(sfx, st.get("holder", 0))
    return 0


def enter_argv(st, node):
    if node == "client" and st.get("pidinit"):
        # Also inside the lab's PID namespace, whose /proc the mounts show.
        return ["/usr/bin/nsenter", "-t", str(st["pidinit"]), "-n", "-m", "-p", "--"]
    if node == "client":
        # The holder's namespaces: client netns plus the private mounts.
        return ["/usr/bin/nsenter", "-t", str(st["holder"]), "-n", "-m", "--"]
    return [IP, "netns", "exec", st["ns"][node]]


def cmd_exec(args):
    st = load_state(args.suffix)
    argv = list(args.argv)
    if argv and argv[0] == "--":
        argv = argv[1:]
    if not argv:
        log("exec: no command")
        return 2
    os.execv(enter_argv(st, args.node)[0], enter_argv(st, args.node) + argv)


def route_lines(six):
    """The routes of table main, one sorted line each: "route" for IPv4,
    "route6" for IPv6 (with the route's type unless it is unicast)."""
    r = run([IP, "-j", "-d", "-6" if six else "-4", "route", "show", "table", "main"], capture=True)
    lines = []
    for e in json.loads(r.stdout or b"[]"):
        dst = e.get("dst", "")
        if dst == "default":
            dst = "::/0" if six else "0.0.0.0/0"
        elif "/" not in dst:
            dst += "/128" if six else "/32"
        kind = e.get("type", "unicast")
        typed = kind + " " if six and kind != "unicast" else ""
        lines.append("%s %s%s via %s dev %s metric %d" % (
            "route6" if six else "route", typed, dst, e.get("gateway", "-"), e.get("dev", "-"),
            e.get("metric", 0)))
        if not six:
            # All else the kernel keeps of the route (as "ip -d route" shows
            # it): a route put back without it is another route.
            lines.append("routeattr %s via %s dev %s metric %d %s proto %s scope %s src %s flags %s" % (
                dst, e.get("gateway", "-"), e.get("dev", "-"), e.get("metric", 0), kind,
                e.get("protocol", "boot"), e.get("scope", "global"), e.get("prefsrc", "-"),
                ",".join(e.get("flags", [])) or "-"))
    return sorted(lines)


def snapshot_text():
    """Host state as seen in the current namespaces, one canonical line per item."""
    out = []
    out += route_lines(False)
    # IPv6 routes too (a leftover route to an IPv6 first hop, say).
    out += route_lines(True)
    paths = ["/etc/resolv.conf", "/etc/hosts"] + list(LEFTOVER_PATTERNS)
    for p in paths:
        if os.path.islink(p):
            out.append("file %s symlink %s" % (p, json.dumps(os.readlink(p))))
        elif os.path.exists(p):
            st = os.stat(p)
            with open(p, "rb") as f:
                data = f.read()
            out.append("file %s mode %04o %s" % (p, st.st_mode & 0o7777,
                                                 json.dumps(data.decode("latin-1"))))
        elif p in ("/etc/resolv.conf", "/etc/hosts"):
            out.append("file %s absent" % p)
    r = run(["/sbin/ip6tables", "-S"], capture=True, check=False, timeout=200)
    if r.returncode == 0:
        out += ["ip6tables %s" % ln for ln in r.stdout.decode().splitlines()]
    else:
        out.append("ip6tables error %d" % r.returncode)
    links = json.loads(run([IP, "-j", "-d", "link", "show"], capture=True).stdout or b"[]")
    for ln in links:
        if ln.get("linkinfo", {}).get("info_kind") != "tun":
            continue
        name = ln["ifname"]
        addrs = json.loads(run([IP, "-j", "-4", "addr", "show", "dev", name],
                               capture=True).stdout or b"[]")
        al = []
        for a in addrs:
            for ai in a.get("addr_info", []):
                al.append("%s/%d%s" % (ai["local"], ai["prefixlen"],
                                       (" peer " + ai["address"]) if "address" in ai else ""))
        out.append("tun %s mtu %d %s addr %s" % (name, ln["mtu"],
                                                 "up" if "UP" in ln.get("flags", []) else "down",
                                                 ",".join(sorted(al)) or "-"))
    conf = "/proc/sys/net/ipv6/conf"
    if os.path.isdir(conf):
        for dev in sorted(os.listdir(conf)):
            try:
                with open(os.path.join(conf, dev, "disable_ipv6")) as f:
                    out.append("ipv6 %s disable_ipv6 %s" % (dev, f.read().strip()))
            except OSError:
                pass
    return "\n".join(out) + "\n"


def cmd_snapshot(args):
    st = load_state(args.suffix)
    argv = enter_argv(st, "client") + [PY, SELF, "_snap"]
    # Room for the rule listing's own bound inside (a loaded machine), under
    # the caller's.
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, timeout=230)
    sys.stdout.write(r.stdout.decode("latin-1"))
    return r.returncode


def cmd_list(args):
    if not os.path.isdir(STATE_ROOT):
        return 0
    for sfx in sorted(os.listdir(STATE_ROOT)):
        try:
            st = load_state(sfx)
            alive = pid_alive(st.get("watchdog", 0))
        except (OSError, ValueError):
            st, alive = {}, False
        print("%s owner %s %s" % (sfx, st.get("owner", "?"), "up" if alive else "dead"))
    return 0


def gc_dead():
    """Removes labs whose watchdog is gone (a crash of the watchdog itself)."""
    if not os.path.isdir(STATE_ROOT):
        return
    for sfx in os.listdir(STATE_ROOT):
        path = os.path.join(STATE_ROOT, sfx, "state.json")
        try:
            st = load_state(sfx)
        except (OSError, ValueError):
            # A lab still being built has no state file yet: leave young ones alone.
            try:
                if time.time() - os.stat(os.path.join(STATE_ROOT, sfx)).st_mtime < 120:
                    continue
            except OSError:
                continue
            st = {}
        if not pid_alive(st.get("watchdog", 0)) and not (os.path.exists(path) and
                                                         pid_alive(st.get("holder", 0))):
            teardown(sfx, st.get("holder", 0))


def cmd_gc(args):
    gc_dead()
    return 0


def main(argv):
    if argv[:1] == ["_reach"] and "--" in argv:
        cut = argv.index("--")
        return reach_main(argv[1], argv[2:cut], argv[cut + 1:])
    p = argparse.ArgumentParser(prog="lab.py")
    sub = p.add_subparsers(dest="cmd", required=True)
    up = sub.add_parser("up")
    up.add_argument("--owner", type=int, help="remove the lab when this process ends "
                    "(default: the caller)")
    up.add_argument("--no-owner", dest="owner", action="store_const", const=0,
                    help="keep the lab until `down`")
    up.add_argument("--home", action="append", default=[],
                    help="a further home folder to cover with a tmpfs inside the client")
    up.add_argument("--no-home", action="store_true",
                    help="leave the caller's own home uncovered")
    up.add_argument("--keep", action="append", default=[],
                    help="a folder under a covered one that stays visible (build tree)")
    up.add_argument("--ca", action="append", default=[], help="PEM to add to the client's CA bundle")
    up.add_argument("--usr-local-kyvel", action="store_true",
                    help="an empty, writable /usr/local/kyvel inside the client")
    up.add_argument("--pid-ns", action="store_true",
                    help="a PID namespace with its own /proc for everything run in the client")
    up.add_argument("--user", action="append", default=[],
                    help="a test user in the client's /etc (unused ids, a tmpfs home under /tmp/home)")
    up.add_argument("--format", choices=("sh", "json"), default="sh")
    dn = sub.add_parser("down")
    dn.add_argument("suffix")
    ex = sub.add_parser("exec")
    ex.add_argument("suffix")
    ex.add_argument("node", choices=NODES)
    ex.add_argument("argv", nargs=argparse.REMAINDER)
    sn = sub.add_parser("snapshot")
    sn.add_argument("suffix")
    sub.add_parser("list")
    sub.add_parser("gc")
    rc = sub.add_parser("reach")
    rc.add_argument("--keep", action="append", default=[],
                    help="a folder whose every folder above must let anyone pass")
    rc.add_argument("argv", nargs=argparse.REMAINDER)
    h = sub.add_parser("_hold")
    h.add_argument("sfx")
    w = sub.add_parser("_watch")
    w.add_argument("sfx")
    w.add_argument("--ready-fd", type=int, required=True)
    w.add_argument("--owner", type=int, default=0)
    sub.add_parser("_snap")
    sub.add_parser("_pidinit")
    args = p.parse_args(argv)
    if args.cmd == "up":
        return cmd_up(args)
    if args.cmd == "down":
        return cmd_down(args)
    if args.cmd == "exec":
        return cmd_exec(args)
    if args.cmd == "snapshot":
        return cmd_snapshot(args)
    if args.cmd == "list":
        return cmd_list(args)
    if args.cmd == "gc":
        return cmd_gc(args)
    if args.cmd == "reach":
        return cmd_reach(args)
    if args.cmd == "_hold":
        return holder_main(args)
    if args.cmd == "_watch":
        return watch_main(args)
    if args.cmd == "_pidinit":
        return pidinit_main()
    if args.cmd == "_snap":
        sys.stdout.write(snapshot_text())
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
