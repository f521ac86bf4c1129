#!/usr/bin/python3
# Run under dbus-run-session: starts a secrets-only keyring daemon whose
# "login" collection is made and unlocked with the password read from our
# standard input's first line, prints "BUS <address>", then waits until the
# rest of standard input ends (the test is done or died).
# With the argument "locked" the daemon is started again without the
# password, so "login" is there but locked; with "missing" it never gets the
# password and has no "login" at all.
import os
import subprocess
import sys

mode = sys.argv[1] if len(sys.argv) > 1 else "unlocked"
password = sys.stdin.readline().rstrip("\n")


def daemon(args, stdin):
    p = subprocess.run(["/usr/bin/gnome-keyring-daemon", "--components=secrets"] + args,
                       input=stdin, capture_output=True)
    if p.returncode != 0:
        print("keyring daemon failed:", p.returncode, p.stderr.decode(errors="replace"), file=sys.stderr, flush=True)
        sys.exit(1)


if mode != "missing":
    daemon(["--unlock"], (password + "\n").encode())
if mode == "locked":
    daemon(["--replace"], b"")
elif mode == "missing":
    daemon([], b"")
print("BUS " + os.environ["DBUS_SESSION_BUS_ADDRESS"], flush=True)
sys.stdin.read()
