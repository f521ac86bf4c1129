#!/usr/bin/env bash
# The demo inside a fresh lab (tests/lab): the program installed set-user-id
# root into the lab's private /usr/local/kyvel, the test gateway in the
# gateway's namespace with its tun device routed to the inner host, and test
# user alice running `kyvelsvc -h lab-gateway -u alice -r Users -C` at a
# terminal (tests/demo/cli_driver.py), passing a pre-auth host check, in rounds: SSL mode stopped by Ctrl-C
# (ssl), ESP mode stopped by -K (esp), ESP with a full tunnel killed by
# SIGKILL and undone by the next start (full). After each round the client's
# host state equals the one before. Used by scripts/demo and the "demo" ctest.
# Rounds bench-ssl and bench-esp time the program instead (tests/demo/cli_bench.py;
# KYVEL_BENCH_RUNS runs each, KYVEL_BENCH_IDLE seconds of idle tunnel in the
# ESP round); scripts/bench runs them.
#
#   tests/demo/run_demo.sh BUILD_DIR [ROUND...]      (default: ssl esp full)
#
# Needs root (exit status 77 without it). The lab is removed when this script
# ends, also on failure or when it is killed. KYVEL_DEMO_KEEP=DIR keeps the
# logs and gateway records there.
set -uo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: run_demo.sh BUILD_DIR [ROUND...]}" && pwd)
shift
modes=("$@")
[ ${#modes[@]} -eq 0 ] && modes=(ssl esp full)

lab="$top/tests/lab/lab.py"
py=/usr/bin/python3
gw_addr=198.51.100.2
gw_name=lab-gateway
gw_tun=kgw0
client_net=10.200.0.0/24
inner_host=10.9.0.2
user=alice
password=secret   # the test gateway's demo account (tests/demo/scenario.json)

failed=()
notbuilt=()
stage() { echo; echo "=== demo: $* ==="; }
fail() { echo "FAILED: $*"; failed+=("$*"); }

if [ "$(id -u)" != 0 ]; then
  echo "run_demo.sh: the lab needs root; skipped" >&2
  exit 77
fi
if [ ! -x "$build/kyvel_linux/kyvelsvc/kyvelsvc" ]; then
  echo "run_demo.sh: $build/kyvel_linux/kyvelsvc/kyvelsvc is not built" >&2
  exit 1
fi

work=$(mktemp -d /tmp/kyvel-demo.XXXXXX)
chmod 755 "$work"
LAB_SUFFIX=""
finish() {
  if [ -n "${KYVEL_DEMO_KEEP:-}" ]; then
    mkdir -p "$KYVEL_DEMO_KEEP" && cp -r "$work"/. "$KYVEL_DEMO_KEEP"/ 2>/dev/null
  fi
  if [ -n "$LAB_SUFFIX" ]; then
    "$py" "$lab" down "$LAB_SUFFIX" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT TERM

labexec() { "$py" "$lab" exec "$LAB_SUFFIX" "$@"; }

inner_echos() {
  labexec inner /bin/cat /proc/net/snmp |
    awk '/^Icmp:/ { if (!n) { for (i = 1; i <= NF; i++) col[$i] = i; n = 1 } else print $col["InEchos"] }'
}

gw_records() {
  "$py" - "$work/gateway.jsonl" "$@" <<'PYEOF'
import json, sys
path, kind = sys.argv[1], sys.argv[2]
flt = dict(a.split("=", 1) for a in sys.argv[3:])
n = 0
try:
    with open(path) as f:
        for line in f:
            r = json.loads(line)
            if r.get("kind") == kind and all(str(r.get(k)).lower() == v for k, v in flt.items()):
                n += 1
except FileNotFoundError:
    pass
print(n)
PYEOF
}

stage "test PKI for $gw_name ($gw_addr)"
if ! "$py" "$top/tests/gateway/pki.py" "$work/pki" --host "$gw_name" --ip "$gw_addr" >/dev/null; then
  echo "run_demo.sh: pki.py failed" >&2
  exit 1
fi
echo "test CA $work/pki/ca.pem, added to the client's CA bundle inside the lab"

stage "lab up, with test user $user"
if ! env_text=$("$py" "$lab" up --owner $$ --ca "$work/pki/ca.pem" --keep "$build" --keep "$work" \
                --user "$user" --pid-ns --usr-local-kyvel); then
  echo "run_demo.sh: lab.py up failed" >&2
  exit 1
fi
eval "$env_text"
echo "namespaces $LAB_NS_CLIENT, $LAB_NS_ROUTER, $LAB_NS_GATEWAY, $LAB_NS_INNER"
echo "client 172.16.1.2 -> router -> gateway $gw_addr -> inner network 10.9.0.0/24 (inner host $inner_host)"
echo "user $user: uid $LAB_USER_ALICE_UID, home $LAB_USER_ALICE_HOME (only inside the lab)"

stage "install into the lab's private /usr/local/kyvel"
if ! labexec client /usr/bin/cmake --install "$build" --component kyvelsvc >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "run_demo.sh: cmake --install failed" >&2
  exit 1
fi
labexec client /bin/ls -l /usr/local/kyvel | sed 's/^/  /'
if ! labexec client /usr/bin/stat -c '%U:%G %a' /usr/local/kyvel/kyvelsvc | grep -qx 'root:root 4755'; then
  fail "kyvelsvc is not installed root:root 4755"
fi

stage "gateway: tun device $gw_tun routed to the inner network"
ok=1
labexec gateway /sbin/ip tuntap add dev "$gw_tun" mode tun || ok=0
labexec gateway /sbin/ip link set "$gw_tun" up || ok=0
labexec gateway /sbin/ip route add "$client_net" dev "$gw_tun" || ok=0
if [ $ok = 0 ]; then
  echo "run_demo.sh: could not set up $gw_tun in the gateway's namespace" >&2
  exit 1
fi

# Every round passes a pre-auth host check at the gateway with one rule of
# each kind: no marker file, no stray process, nothing listening on port 1.
hc_policy='[[{"policy":"NoMarker","provider":"file","file":"/nonexistent/kyvel-hc-marker","flag":0},'
hc_policy+='{"policy":"NoStrayProcess","provider":"process","process":"kyvel-stray-*","cksum":"","flag":0},'
hc_policy+='{"policy":"NoOpenPort","provider":"port","port":"1","flag":0}]]'
hc_sets=(--set preauth.enabled=true --set preauth.hc_page=loadhc --set "hc.rounds=$hc_policy")

gw_pid=""
start_gateway() {
  stop_gateway
  : >"$work/gateway.out"
  "$py" "$lab" exec "$LAB_SUFFIX" gateway "$py" "$top/tests/gateway/gateway.py" \
    --scenario "$top/tests/demo/scenario.json" --port 443 --bind "$gw_addr" --certdir "$work/pki" --host "$gw_name" --ip "$gw_addr" \
    --record "$work/gateway.jsonl" "$@" </dev/null >"$work/gateway.out" 2>>"$work/gateway.err" &
  gw_pid=$!
  for _ in $(seq 1 300); do
    grep -q '^PORT ' "$work/gateway.out" 2>/dev/null && break
    kill -0 $gw_pid 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q '^PORT 443' "$work/gateway.out" 2>/dev/null; then
    echo "run_demo.sh: the test gateway did not start" >&2
    cat "$work/gateway.err" >&2
    exit 1
  fi
}
stop_gateway() {
  if [ -n "$gw_pid" ]; then
    kill "$gw_pid" 2>/dev/null
    wait "$gw_pid" 2>/dev/null
    gw_pid=""
  fi
}

for mode in "${modes[@]}"; do
  case $mode in
    ssl) sets=(--set kmp.esp=null); stop=ctrl-c; what="SSL mode, split tunnel, stopped by Ctrl-C" ;;
    esp) sets=(); stop=minus-k; what="ESP mode, split tunnel, stopped by -K" ;;
    full) sets=(--set 'kmp.routes=[["0.0.0.0","0.0.0.0"]]' --set kmp.monitor_routes=1); stop=sigkill
          what="ESP mode, full tunnel, SIGKILL then the next start" ;;
    bench-ssl|bench-esp)
      bmode=${mode#bench-}
      stage "$mode round: timed runs"
      # An echoing device: the tun device serves one channel at a time.
      if [ "$bmode" = ssl ]; then start_gateway --set kmp.esp=null --set kmp.device=echo; else start_gateway --set kmp.device=echo; fi
      "$py" "$lab" snapshot "$LAB_SUFFIX" >"$work/before-$mode.txt"
      idle=0
      [ "$bmode" = esp ] && idle=${KYVEL_BENCH_IDLE:-60}
      labexec client "$py" "$top/tests/demo/cli_bench.py" --user "$user" --password "$password" \
        --records "$work/gateway.jsonl" --mode "$bmode" --runs "${KYVEL_BENCH_RUNS:-5}" --idle "$idle" ||
        fail "$mode round: timed runs failed"
      "$py" "$lab" snapshot "$LAB_SUFFIX" >"$work/after-$mode.txt"
      diff -u "$work/before-$mode.txt" "$work/after-$mode.txt" || fail "$mode round: host state differs"
      continue ;;
    *) echo "run_demo.sh: unknown round $mode" >&2; exit 2 ;;
  esac
  stage "$mode round: $what"
  start_gateway "${sets[@]}" "${hc_sets[@]}"
  "$py" "$lab" snapshot "$LAB_SUFFIX" >"$work/before-$mode.txt"
  echos_before=$(inner_echos)
  esp_before=$(gw_records esp_in keepalive=false)
  hc_before=$(gw_records hc_end verdict=passed)
  labexec client "$py" "$top/tests/demo/cli_driver.py" --user "$user" --password "$password" \
    --ping "$inner_host" --stop "$stop" --timing "$work/timing-$mode.txt"
  rc=$?
  [ $rc = 0 ] || fail "$mode round: the terminal session did not go as expected"
  echos=$(( $(inner_echos) - echos_before ))
  esp=$(( $(gw_records esp_in keepalive=false) - esp_before ))
  echo "  gateway side: $esp ESP packets from the client; the inner host answered $echos echo requests"
  [ "$echos" -ge 1 ] || fail "$mode round: the inner host saw no ping"
  if [ "$mode" = ssl ]; then
    [ "$esp" = 0 ] || fail "ssl round: ESP packets reached the gateway in SSL mode"
  else
    [ "$esp" -ge 1 ] || fail "$mode round: no ESP packets reached the gateway"
  fi
  hc=$(( $(gw_records hc_end verdict=passed) - hc_before ))
  echo "  pre-auth host checks passed at the gateway: $hc"
  [ "$hc" -ge 1 ] || fail "$mode round: no pre-auth host check passed"
  for pol in NoMarker NoStrayProcess NoOpenPort; do
    grep -qF "policy:$pol\\nstatus:OK" "$work/gateway.jsonl" ||
      fail "$mode round: the host check's result does not show rule $pol met"
  done
  "$py" "$lab" snapshot "$LAB_SUFFIX" >"$work/after-$mode.txt"
  if diff -u "$work/before-$mode.txt" "$work/after-$mode.txt" >"$work/snap-$mode.diff"; then
    echo "  routes, resolv.conf, hosts, ip6tables, tun devices: exactly as before the round"
  else
    cat "$work/snap-$mode.diff"
    fail "$mode round: the client's host state differs from before"
  fi
done
stop_gateway

if [ -s "$work/gateway.err" ] && grep -q Traceback "$work/gateway.err"; then
  echo "--- gateway errors"
  cat "$work/gateway.err"
fi

echo
if [ ${#failed[@]} = 0 ]; then
  if [ ${#notbuilt[@]} = 0 ]; then
    echo "demo: passed"
  else
    echo "demo: passed; not available yet in this tree: ${notbuilt[*]}"
  fi
  exit 0
fi
echo "demo: FAILED"
for f in "${failed[@]}"; do echo "  - $f"; done
exit 1
