#!/usr/bin/python3
"""Runs squid's ntlm_fake_auth and repairs its challenges: the helper leaves
the target-name offset of its challenge message uninitialised (it points far
beyond the message), which a client that checks bounds must refuse. The
target name is the last field of that message, so its true offset is the
message length less the name's length. Everything else passes unchanged.

  ntlm_target_fix.py /usr/lib/squid/ntlm_fake_auth [args...]
"""
import base64
import struct
import subprocess
import sys


def fix(line):
    if not line.startswith("TT "):
        return line
    msg = bytearray(base64.b64decode(line[3:].strip()))
    if len(msg) < 32:
        return line
    length = struct.unpack_from("<H", msg, 12)[0]
    struct.pack_into("<I", msg, 16, len(msg) - length)
    return "TT " + base64.b64encode(bytes(msg)).decode() + "\n"


def main():
    helper = subprocess.Popen(sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
    for line in sys.stdin:
        helper.stdin.write(line)
        helper.stdin.flush()
        answer = helper.stdout.readline()
        if not answer:
            break
        sys.stdout.write(fix(answer))
        sys.stdout.flush()
    helper.stdin.close()
    helper.wait()


if __name__ == "__main__":
    main()
