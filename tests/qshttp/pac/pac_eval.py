"""Evaluates a proxy auto-config script with pacparser.

usage: pac_eval.py SCRIPT [-r NAME=ADDRESS]... URL HOST [URL HOST]...

Prints FindProxyForURL's answer for each URL and HOST pair, one per line.
Name look-ups are answered from the -r table only (unknown names do not
resolve), so evaluation never reaches the network. Exit status 2 when the
script does not parse or cannot be evaluated.
"""
import json
import sys

import pacparser


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        script = f.read()
    table = {}
    rest = argv[2:]
    while len(rest) >= 2 and rest[0] == "-r":
        name, _, addr = rest[1].partition("=")
        table[name] = addr
        rest = rest[2:]
    if len(rest) % 2:
        print("URL and HOST come in pairs", file=sys.stderr)
        return 2
    pacparser.init()
    try:
        pacparser.parse_pac_string(script)
        pacparser.parse_pac_string(
            "var testHosts = %s;\n"
            "function dnsResolve(h) { return testHosts.hasOwnProperty(h) ? testHosts[h] : null; }\n"
            "function myIpAddress() { return \"127.0.0.1\"; }\n" % json.dumps(table))
        for i in range(0, len(rest), 2):
            print(pacparser.find_proxy(rest[i], rest[i + 1]))
    except Exception as e:  # pacparser reports every failure this way
        print("pacparser: %s" % e, file=sys.stderr)
        return 2
    finally:
        pacparser.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
