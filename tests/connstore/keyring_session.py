#!/usr/bin/python3
# Run under dbus-run-session: starts a secrets-only keyring daemon whose
# "login" collection is made and unlocked with the password read from our
# standard input's first line, prints "BUS <address>", then waits until the
# rest of standard input ends (the test is done or died).
import os
import subprocess
import sys

password = sys.stdin.readline().rstrip("\n")
p = subprocess.run(["/usr/bin/gnome-keyring-daemon", "--unlock", "--components=secrets"],
                   input=(password + "\n").encode(), capture_output=True)
if p.returncode != 0:
    print("keyring daemon failed:", p.returncode, p.stderr.decode(errors="replace"), file=sys.stderr, flush=True)
    sys.exit(1)
print("BUS " + os.environ["DBUS_SESSION_BUS_ADDRESS"], flush=True)
sys.stdin.read()
