"""Host checks against a hostile test gateway: the CPU time and peak memory
of the installed set-user-id program (-t), run by a test user, for each
case, beside a baseline program when one is given, and whether every case
stays below a peak of 64 MiB. Runs inside the lab's client
(bench/run_hostcheck.sh starts it there)."""
import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
GATEWAY = os.path.join(TOP, "tests", "gateway", "gateway.py")
BIG = "/tmp/hcbench-big"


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

# name, what it shows, the gateway's settings
CASES = [
    # As many as one reply of 1 MiB holds once inflated.
    ("table growth", "32 replies of 8 messages of 1,500 port parameters without a port, all new",
     {"hc.rounds": [[ports(1500, port=False)]], "hc.per_reply": 8, "hc.fault": "endless_rounds"}),
    ("8 x 1,200 port rules", "one reply of 8 messages of 1,200 port rules",
     {"hc.rounds": [[ports(1200)]], "hc.per_reply": 8, "hc.per_reply_at": [0]}),
    ("at the caps", "32 replies of 8 messages of 32 port rules: 256 policies, every message evaluates them",
     {"hc.rounds": [fixed_ports(32)], "hc.per_reply": 8, "hc.fault": "endless_rounds"}),
    ("checksums", "120 file rules, each digesting 256 MiB that never match",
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
]

# Peak resident memory every hostile case must stay below.
PEAK_MIB = 64


def big_folder():
    os.makedirs(BIG, exist_ok=True)
    for i in range(4):
        p = "%s/f%d" % (BIG, i)
        with open(p, "wb") as f:
            f.truncate(64 << 20)
        os.chmod(p, 0o644)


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


def measure(program, uid, gid, url):
    """(cpu seconds, peak MiB, wall seconds, compliance status) of one run."""
    argv = ["/usr/bin/setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups",
            program, "-t", "-U", url, "-T", "1", "-Q", ""]
    t0 = time.monotonic()
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = p.stdout.read().decode("latin-1")
    _, _, ru = os.wait4(p.pid, 0)
    p.returncode = 0
    wall = time.monotonic() - t0
    status = out.split("compliance_status: ")[-1].strip() if "compliance_status: " in out else "?"
    if out.startswith("cookie: NULL"):
        status = "no check"
    return ru.ru_utime + ru.ru_stime, ru.ru_maxrss / 1024.0, wall, status


# Process rules: the set-user-id program lists the processes as its user,
# beside the same program run by root (listed in place).
def absent_processes(n):
    return [{"policy": "R%03d" % i, "provider": "process", "process": "hcabsent%d" % i, "cksum": "", "flag": 0}
            for i in range(n)]


PROCESS_CASES = [
    ("256 process rules", "one message of 256 process rules for processes that do not run",
     {"hc.rounds": [absent_processes(256)]}),
    ("256 process, endless", "reply after reply of the same 256 process rules, every one evaluates them",
     {"hc.rounds": [absent_processes(256)], "hc.fault": "endless_rounds"}),
]


def process_cases(a, progs):
    for name, what, sets in PROCESS_CASES:
        if a.case and name not in a.case:
            continue
        for label, prog, uid, gid in [(l, p, a.uid, a.gid) for l, p in progs] + [("this,root", a.program, 0, 0)]:
            gw, port = start_gateway(a.work, sets)
            try:
                cpu, mib, wall, status = measure(prog, uid, gid, "https://127.0.0.1:%d/" % port)
            finally:
                gw.terminate()
                gw.wait()
            print("%-22s %-9s %10.2f %10.1f %10.2f %7s" % (name, label, cpu, mib, wall, status), flush=True)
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
    big_folder()
    progs = [("this", a.program)] + ([("baseline", a.baseline)] if a.baseline else [])
    print("%-22s %-9s %10s %10s %10s %7s" % ("case", "program", "cpu s", "peak MiB", "wall s", "status"))
    over = {"this": [], "baseline": []}
    for name, what, sets in CASES:
        if a.case and name not in a.case:
            continue
        row = {}
        for label, prog in progs:
            gw, port = start_gateway(a.work, sets)
            try:
                row[label] = measure(prog, a.uid, a.gid, "https://127.0.0.1:%d/" % port)
            finally:
                gw.terminate()
                gw.wait()
            cpu, mib, wall, status = row[label]
            print("%-22s %-9s %10.2f %10.1f %10.2f %7s" % (name, label, cpu, mib, wall, status), flush=True)
            if mib >= PEAK_MIB:
                over[label].append(name)
        if "baseline" in row:
            b, t = row["baseline"], row["this"]
            print("%-22s %-9s %10.1fx %9.1fx" % (name, "ratio", b[0] / max(t[0], 1e-3), b[1] / max(t[1], 1e-3)))
        print("  (%s)" % what, flush=True)
    process_cases(a, progs)

    def verdict(names):
        return "no, not in " + ", ".join(names) if names else "yes"

    line = "peak memory below %d MiB in every case: %s" % (PEAK_MIB, verdict(over["this"]))
    if a.baseline:
        line += "; the older build: %s" % verdict(over["baseline"])
    print(line)


if __name__ == "__main__":
    main()
