"""Host checks against a hostile test gateway: the CPU time and peak memory
of the installed set-user-id program (-t), run by a test user, for each
case, beside a baseline program when one is given, the result texts the
gateway got (0: the exchange was abandoned), and whether every case stays
below a peak of 64 MiB and within the exchange's deadline. Runs inside
the lab's client and its PID namespace (bench/run_hostcheck.sh starts it
there).

The peak is the program's own: it is started by GNU time, whose own small
process forks it, so none of this driver's memory is counted (Linux keeps
the high-water mark of the process that execs, and a child of Python starts
at Python's). The row "floor" is /bin/true started the same way."""
import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
GATEWAY = os.path.join(TOP, "tests", "gateway", "gateway.py")
BIG = "/tmp/hcbench-big"
# Programs padded with zeros (sparse) to the size of a browser's: (path, MiB).
PROG_300 = ("/tmp/hcbench-prog/hcbig300", 300)
PROG_8 = ("/tmp/hcbench-prog/hcbig8", 8)
# A folder of 250,000 entries whose names have 249 characters.
MANY = "/tmp/hcbench-many"
MANY_N = 250000


def ports(n, port=True):
    pol = {"policy": "P{i}", "provider": "port", "object_number": 1}
    if port:
        pol.update(port="1", flag=0)
    return {"generate": n, "policy": pol}


def long_name(pad):
    """One new port policy whose name is "P<n>" and pad letters "x"."""
    return [{"generate": 1, "pad": pad, "policy": {"policy": "P{i}", "provider": "port", "port": "1", "flag": 0}}]


def fixed_ports(n):
    return [{"policy": "Q%03d" % i, "provider": "port", "port": "1", "flag": 0} for i in range(n)]


def file_rules(n):
    return [{"policy": "F%03d" % i, "provider": "file", "file": BIG + "/*", "cksum": "0" * 32, "flag": 1}
            for i in range(n)]


def letters(n):
    return ",".join("a" * n)


def reply(text, n):
    """Canned host-check replies: text with "{fill}" as n letters "A"."""
    return {"tnc.replies": [text], "tnc.fill": {"text": "A", "count": n}}


BODY = 60 << 20

ENDLESS_8 = {"hc.per_reply": 8, "hc.fault": "endless_rounds"}
PORT_1 = [{"policy": "Port1", "provider": "port", "port": "1", "flag": 0}]
KILL_1024 = {"hc.rounds": [[{"policy": "Required", "provider": "file", "file": "/nonexistent/kyvel-hc-required",
                             "flag": 1}]],
             "hc.remediate": "KILL=" + "^".join("hcbenchnone%d" % i for i in range(1024))}


def absent_files(folder):
    """32 file rules over folder whose patterns match nothing there."""
    return {"hc.rounds": [[{"policy": "A%02d" % i, "provider": "file", "file": "%s/hcnone%d*" % (folder, i),
                            "flag": 1} for i in range(32)]]}

# name, what it shows, the gateway's settings
CASES = [
    # As many as one reply of 1 MiB holds once inflated.
    ("table growth", "32 replies of 8 messages of 1,500 port parameters without a port, all new",
     {"hc.rounds": [[ports(1500, port=False)]], "hc.per_reply": 8, "hc.fault": "endless_rounds"}),
    ("8 x 1,200 port rules", "one reply of 8 messages of 1,200 port rules",
     {"hc.rounds": [[ports(1200)]], "hc.per_reply": 8, "hc.per_reply_at": [0]}),
    ("at the caps", "32 replies of 8 messages of 32 port rules: 256 policies, every message evaluates them",
     {"hc.rounds": [fixed_ports(32)], "hc.per_reply": 8, "hc.fault": "endless_rounds"}),
    ("checksums", "120 file rules over files of 256 MiB that never match: one digest of each serves all",
     {"hc.rounds": [file_rules(120)]}),
    # Replies of about 2 KB that zlib inflates to names of 120,000 letters;
    # every message answers with the whole table.
    ("long names x 8", "replies of 8 messages of one port policy with a name of 120,000 letters",
     {"hc.rounds": [long_name(120000)], "hc.per_reply": 8, "hc.fault": "endless_rounds"}),
    ("long names x 1", "replies of 1 message of one port policy with a name of 1 MB",
     {"hc.rounds": [long_name(1040000)], "hc.fault": "endless_rounds"}),
    ("reply 60 MiB", "one reply body of 60 MiB: connId, then msg= and 60 MiB of base64 letters",
     reply("connId=1\n\nmsg={fill}\n\n", BODY - 16)),
    ("reply 60 MiB, no msg=", "the same 60 MiB without msg=",
     reply("connId=1\n\n{fill}\n\n", BODY - 12)),
    ("empty cksum entries", "replies of 8 messages of 7 new file policies whose cksum is 16,300 commas",
     {"hc.rounds": [[{"generate": 7, "policy": {"policy": "E{i}", "provider": "file", "file": "/n",
                                                  "cksum": "," * 16300, "flag": 1}}]],
      "hc.per_reply": 8, "hc.fault": "endless_rounds"}),
    ("one-letter entries", "replies of 32 new file policies of 4,097 + 4,000 one-letter checksums, up to 256",
     {"hc.rounds": [[{"generate": 32, "policy": {"policy": "L{i}", "provider": "file", "file": "/n",
                                                   "cksum": letters(4097), "sha256cksum": letters(4000),
                                                   "flag": 1}}]],
      "hc.fault": "endless_rounds"}),
    ("remediation of carets", "a failing rule answered by DELETE=/nonexistent/x and 1,040,000 ^",
     {"hc.rounds": [[{"policy": "Required", "provider": "file", "file": "/nonexistent/kyvel-hc-required",
                      "flag": 1}]],
      "hc.remediate": "DELETE=/nonexistent/x{fill}", "hc.fill": {"text": "^", "count": 1040000}}),
    # File rules whose patterns match nothing, the same names in every
    # round: every message evaluates the whole table.
    ("lib folder x 32", "replies of 8 messages of 32 file rules over /usr/lib/x86_64-linux-gnu",
     dict(absent_files("/usr/lib/x86_64-linux-gnu"), **ENDLESS_8)),
    ("dpkg info x 32", "replies of 8 messages of 32 file rules over /var/lib/dpkg/info",
     dict(absent_files("/var/lib/dpkg/info"), **ENDLESS_8)),
    ("250,000 entries x 32", "replies of 8 messages of 32 file rules over a folder of 250,000 entries",
     dict(absent_files(MANY), **ENDLESS_8)),
    ("250,000 names, deny", "one file rule %s/* (names of 249 letters), flag 0" % MANY,
     {"hc.rounds": [[{"policy": "All", "provider": "file", "file": MANY + "/*", "flag": 0}]]}),
    ("250,000 names, cksum", "one file rule %s/* (names of 249 letters) with a checksum, flag 1" % MANY,
     {"hc.rounds": [[{"policy": "All", "provider": "file", "file": MANY + "/*", "cksum": "0" * 32, "flag": 1}]]}),
    # Exact names are looked up, not listed: the folder's size does not count.
    ("250,000, exact name", "deny rule for an absent %s/malware.bin beside a require rule for /usr/bin/sh" % MANY,
     {"hc.rounds": [[{"policy": "A", "provider": "file", "file": MANY + "/malware.bin", "flag": 0},
                     {"policy": "B", "provider": "file", "file": "/usr/bin/sh", "flag": 1}]]}),
]

def big_program_rule(prog, cksum, flag):
    name = os.path.basename(prog[0])
    return {"hc.rounds": [[{"policy": "Big", "provider": "process", "process": name, "cksum": cksum,
                            "flag": flag}]]}


# Cases with a host of many sockets or processes: (name, what it shows, the
# gateway's settings, UDP sockets, idle processes[, the program they run]).
HOST_CASES = [
    ("100,000 UDP", "one port rule for port 1 with 100,000 UDP sockets open",
     {"hc.rounds": [PORT_1]}, 100000, 0),
    ("300,000 UDP", "one port rule for port 1 with 300,000 UDP sockets open",
     {"hc.rounds": [PORT_1]}, 300000, 0),
    ("300,000 UDP, endless", "replies of 8 messages of the same port rule, 300,000 UDP sockets open",
     dict({"hc.rounds": [PORT_1]}, **ENDLESS_8), 300000, 0),
    ("KILL 1,024, 300 proc", "a failing rule answered by KILL of 1,024 names no process has, 300 processes",
     KILL_1024, 0, 300),
    ("KILL 1,024, 2,000 proc", "the same with 2,000 processes",
     KILL_1024, 0, 2000),
    # A desktop running a multi-process browser: each program read once.
    ("20 x 300 MB, deny", "process rule, checksum of no version, flag 0; 20 processes of one 300 MiB program",
     big_program_rule(PROG_300, "0" * 32, 0), 0, 20, PROG_300),
    ("600 x 8 MB, require", "process rule, checksum of no version, flag 1; 600 processes of one 8 MiB program",
     big_program_rule(PROG_8, "0" * 32, 1), 0, 600, PROG_8),
]

# Peak resident memory every hostile case must stay below.
PEAK_MIB = 64
# The program's exchange deadline; the sign-in around the exchange and the
# HTTP layer's waits, which end within a second after it, may add a little.
DEADLINE_S = 300
DEADLINE_SLACK_S = 3


def big_folder():
    os.makedirs(BIG, exist_ok=True)
    for i in range(4):
        p = "%s/f%d" % (BIG, i)
        with open(p, "wb") as f:
            f.truncate(64 << 20)
        os.chmod(p, 0o644)


def big_program(prog):
    path, mib = prog
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.chmod(os.path.dirname(path), 0o755)
    if not os.path.exists(path) or os.path.getsize(path) != mib << 20:
        subprocess.run(["/bin/cp", "/bin/sleep", path + ".part"], check=True)
        os.truncate(path + ".part", mib << 20)
        os.chmod(path + ".part", 0o755)
        os.rename(path + ".part", path)
    return path


def many_folder():
    os.makedirs(MANY, exist_ok=True)
    os.chmod(MANY, 0o755)
    if len(os.listdir(MANY)) >= MANY_N:
        return
    for i in range(MANY_N):
        name = "%06d" % i
        os.close(os.open("%s/%s" % (MANY, name + "x" * (249 - len(name))), os.O_CREAT | os.O_WRONLY, 0o644))


class Host:
    """UDP sockets bound in the lab's client and idle processes in its PID
    namespace, held by children of this driver until close()."""

    PER_CHILD = 15000  # below the hard limit of open files

    def __init__(self, sockets, processes, program="/bin/sleep"):
        self.pids = []
        r, w = os.pipe()
        for first in range(0, sockets, self.PER_CHILD):
            pid = os.fork()
            if pid == 0:
                os.close(r)
                held = []
                for i in range(first, min(sockets, first + self.PER_CHILD)):
                    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    # Ports 1024 and up of 127.0.0.1, .2, ...: never port 1.
                    s.bind(("127.0.0.%d" % (1 + i // 60000), 1024 + i % 60000))
                    held.append(s)
                os.write(w, b"x")
                signal.pause()
                os._exit(0)
            self.pids.append(pid)
        for _ in self.pids:
            os.read(r, 1)
        os.close(r)
        os.close(w)
        self.idle = [subprocess.Popen([program, "3600"]) for _ in range(processes)]

    def close(self):
        for p in self.idle:
            p.kill()
            p.wait()
        for pid in self.pids:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)


def start_gateway(work, sets):
    argv = [sys.executable, GATEWAY, "--scenario", "hc_preauth", "--port", "0", "--certdir",
            os.path.join(work, "pki"), "--record", os.path.join(work, "record.jsonl")]
    # The gateway takes every result the program sends, however long, and records little of it.
    sets = dict(sets, **{"hc.inflate_max": 1 << 30, "hc.record_max": 64})
    for k, v in sets.items():
        argv += ["--set", "%s=%s" % (k, json.dumps(v))]
    out = open(os.path.join(work, "gateway.out"), "w+")
    gw = subprocess.Popen(argv, stdout=out, stderr=open(os.path.join(work, "gateway.err"), "a"))
    for _ in range(600):
        out.seek(0)
        for line in out:
            if line.startswith("PORT "):
                return gw, int(line.split()[1])
        if gw.poll() is not None:
            break
        time.sleep(0.05)
    gw.kill()
    raise RuntimeError("the test gateway did not start")


def measure(program, uid, gid, url=None, argv=None):
    """(cpu seconds, peak MiB, wall seconds, compliance status) of one run,
    the program's own and its children's, started through GNU time."""
    if argv is None:
        argv = ["/usr/bin/setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups",
                program, "-t", "-U", url, "-T", "1", "-Q", ""]
    with tempfile.NamedTemporaryFile("r", prefix="hcbench-time.") as rep:
        p = subprocess.run(["/usr/bin/time", "-q", "-o", rep.name, "-f", "%e %U %S %M"] + argv,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        wall, user, system, kib = rep.read().split()[-4:]
    out = p.stdout.decode("latin-1")
    status = out.split("compliance_status: ")[-1].strip() if "compliance_status: " in out else "?"
    if out.startswith("cookie: NULL"):
        status = "no check"
    return float(user) + float(system), int(kib) / 1024.0, float(wall), status


def absent_processes(n):
    return [{"policy": "R%03d" % i, "provider": "process", "process": "hcabsent%d" % i, "cksum": "", "flag": 0}
            for i in range(n)]


PROCESS_CASES = [
    ("256 process rules", "one message of 256 process rules for processes that do not run",
     {"hc.rounds": [absent_processes(256)]}),
    ("256 process, endless", "reply after reply of the same 256 process rules, every one evaluates them",
     {"hc.rounds": [absent_processes(256)], "hc.fault": "endless_rounds"}),
]


ROW = "%-22s %-9s %10.2f %10.1f %10.2f %8s %7s %6s"


def results_since(work, offset):
    """Result texts the gateway recorded past offset of its record: 0 when
    the exchange was abandoned before it answered."""
    path = os.path.join(work, "record.jsonl")
    if not os.path.exists(path):
        return 0
    with open(path, "rb") as f:
        f.seek(offset)
        return sum(1 for line in f if b'"kind": "hc_result"' in line)


def record_size(work):
    path = os.path.join(work, "record.jsonl")
    return os.path.getsize(path) if os.path.exists(path) else 0


def limits(mib, wall):
    """What of the limits a run met: ok, or memory and/or time."""
    over = [w for w, bad in (("memory", mib >= PEAK_MIB), ("time", wall > DEADLINE_S + DEADLINE_SLACK_S)) if bad]
    return "+".join(over) or "ok"


def run_case(a, name, what, sets, runs, over):
    """One case for each (label, program, uid, gid) of runs: a row each, and
    a row of ratios when the older build ran too."""
    row = {}
    for label, prog, uid, gid in runs:
        offset = record_size(a.work)
        gw, port = start_gateway(a.work, sets)
        try:
            row[label] = measure(prog, uid, gid, "https://127.0.0.1:%d/" % port)
        finally:
            gw.terminate()
            try:
                gw.wait(30)
            except subprocess.TimeoutExpired:
                print("the test gateway did not end within 30 s of SIGTERM; killed", file=sys.stderr)
                gw.kill()
                gw.wait()
        cpu, mib, wall, status = row[label]
        met = limits(mib, wall)
        print(ROW % (name, label, cpu, mib, wall, status, results_since(a.work, offset), met), flush=True)
        if met != "ok" and label in over:
            over[label].append("%s (%s)" % (name, met))
    if "baseline" in row:
        b, t = row["baseline"], row["this"]
        print("%-22s %-9s %10.1fx %9.1fx %9.1fx" % (name, "ratio", b[0] / max(t[0], 1e-3), b[1] / max(t[1], 1e-3),
                                                 b[2] / max(t[2], 1e-3)))
    print("  (%s)" % what, flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--uid", type=int, required=True)
    ap.add_argument("--gid", type=int, required=True)
    ap.add_argument("--program", required=True)
    ap.add_argument("--baseline")
    ap.add_argument("--case", action="append", help="only these cases")
    a = ap.parse_args()
    progs = [("this", a.program)] + ([("baseline", a.baseline)] if a.baseline else [])
    runs = [(label, prog, a.uid, a.gid) for label, prog in progs]
    wanted = lambda name: not a.case or name in a.case
    big_folder()
    if any(MANY in json.dumps(sets) and wanted(name) for name, _, sets in CASES):
        many_folder()
    print("%-22s %-9s %10s %10s %10s %8s %7s %6s" % ("case", "program", "cpu s", "peak MiB", "wall s", "status",
                                                      "results", "limits"))
    cpu, mib, wall, _ = measure(None, a.uid, a.gid, argv=["/bin/true"])
    print(ROW % ("floor", "/bin/true", cpu, mib, wall, "-", "-", "-"))
    print("  (what starting a program this way counts before it runs)", flush=True)
    over = {"this": [], "baseline": []}
    for name, what, sets in CASES:
        if wanted(name):
            run_case(a, name, what, sets, runs, over)
    for name, what, sets, sockets, processes, *prog in HOST_CASES:
        if not wanted(name):
            continue
        host = Host(sockets, processes, big_program(prog[0]) if prog else "/bin/sleep")
        try:
            run_case(a, name, what, sets, runs, over)
        finally:
            host.close()
    # Process rules: the set-user-id program lists the processes as its user,
    # beside the same program run by root (listed in place).
    for name, what, sets in PROCESS_CASES:
        if wanted(name):
            run_case(a, name, what, sets, runs + [("this,root", a.program, 0, 0)], over)

    def verdict(names):
        return "no, not in " + ", ".join(names) if names else "yes"

    line = "every case below %d MiB and within the %d s deadline: %s" % (PEAK_MIB, DEADLINE_S,
                                                                        verdict(over["this"]))
    if a.baseline:
        line += "; the older build: %s" % verdict(over["baseline"])
    print(line)


if __name__ == "__main__":
    main()
