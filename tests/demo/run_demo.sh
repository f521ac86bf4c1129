#!/usr/bin/env bash
# The demo inside a fresh lab (tests/lab): the test gateway in the gateway's
# namespace, its tun device routed to the inner host, and the demo driver
# (kyvel_demo) in the client's namespaces, in rounds: SSL mode (ssl), ESP mode
# (esp), and ESP mode with a full tunnel (full: default route and IPv6 rules).
# Used by scripts/demo and by the "demo" ctest.
#
#   tests/demo/run_demo.sh BUILD_DIR [ROUND...]      (default: ssl esp full)
#
# Rounds bench-ssl and bench-esp time the tunnel instead (KYVEL_BENCH_RUNS
# runs each, default 10): sign-in start to CONNECT_REPLY and DISCONNECT to
# DISCONNECT_REPLY; scripts/bench runs them.
#
# Needs root (exit status 77 without it). The lab is removed when this script
# ends, also on failure or when it is killed (the lab's watchdog follows this
# process). KYVEL_DEMO_KEEP=DIR keeps the logs and gateway records there.
set -uo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: run_demo.sh BUILD_DIR [ROUND...]}" && pwd)
shift
modes=("$@")
[ ${#modes[@]} -eq 0 ] && modes=(ssl esp full)

lab="$top/tests/lab/lab.py"
driver="$build/tests/demo/kyvel_demo"
svchost="$build/tests/qszrsvc/qszrsvc_host"
py=/usr/bin/python3

# Inside the lab only: the gateway's address, its certificate names, the
# gateway's tun device and the client addresses the scenario hands out.
gw_addr=198.51.100.2
gw_name=lab-gateway
gw_tun=kgw0
client_net=10.200.0.0/24
inner_host=10.9.0.2
user=alice
password=secret   # the test gateway's demo account (tests/demo/scenario.json)
realm=Users

failed=()
notbuilt=()
stage() { echo; echo "=== demo: $* ==="; }
fail() { echo "FAILED: $*"; failed+=("$*"); }

if [ "$(id -u)" != 0 ]; then
  echo "run_demo.sh: the lab needs root; skipped" >&2
  exit 77
fi
for prog in "$driver" "$svchost"; do
  if [ ! -x "$prog" ]; then
    echo "run_demo.sh: $prog is not built" >&2
    exit 1
  fi
done

work=$(mktemp -d /tmp/kyvel-demo.XXXXXX)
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

# Echo requests the inner host has answered so far (its own namespace's counter).
inner_echos() {
  labexec inner /bin/cat /proc/net/snmp |
    awk '/^Icmp:/ { if (!n) { for (i = 1; i <= NF; i++) col[$i] = i; n = 1 } else print $col["InEchos"] }'
}

# Counts of gateway records: kind and an optional "field=value" filter.
gw_records() {
  "$py" - "$work/gateway.jsonl" "$@" <<'EOF'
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
EOF
}

stage "test PKI for $gw_name ($gw_addr)"
if ! "$py" "$top/tests/gateway/pki.py" "$work/pki" --host "$gw_name" --ip "$gw_addr" >/dev/null; then
  echo "run_demo.sh: pki.py failed" >&2
  exit 1
fi
echo "test CA $work/pki/ca.pem, added to the client's CA bundle inside the lab"

stage "lab up"
if ! env_text=$("$py" "$lab" up --owner $$ --ca "$work/pki/ca.pem" --keep "$build" --keep "$work"); then
  echo "run_demo.sh: lab.py up failed" >&2
  exit 1
fi
eval "$env_text"
echo "namespaces $LAB_NS_CLIENT, $LAB_NS_ROUTER, $LAB_NS_GATEWAY, $LAB_NS_INNER"
echo "client 172.16.1.2 -> router -> gateway $gw_addr -> inner network 10.9.0.0/24 (inner host $inner_host)"
"$py" "$lab" snapshot "$LAB_SUFFIX" >"$work/before.txt"

stage "gateway: tun device $gw_tun routed to the inner network"
ok=1
labexec gateway /sbin/ip tuntap add dev "$gw_tun" mode tun || ok=0
labexec gateway /sbin/ip link set "$gw_tun" up || ok=0
labexec gateway /sbin/ip route add "$client_net" dev "$gw_tun" || ok=0
if [ $ok = 0 ]; then
  echo "run_demo.sh: could not set up $gw_tun in the gateway's namespace" >&2
  exit 1
fi
labexec gateway /sbin/ip -4 route show | sed 's/^/  gateway: /'

# The test gateway on the gateway's address, port 443; further arguments are
# --set overrides of tests/demo/scenario.json. Records go to one file.
gw_pid=""
start_gateway() {
  stop_gateway
  : >"$work/gateway.out"
  # Not through a function: $! must be the gateway itself (lab.py and ip exec into it).
  "$py" "$lab" exec "$LAB_SUFFIX" gateway "$py" "$top/tests/gateway/gateway.py" \
    --scenario "$top/tests/demo/scenario.json" --port 443 --bind "$gw_addr" --certdir "$work/pki" --host "$gw_name" --ip "$gw_addr" \
    --record "$work/gateway.jsonl" "$@" </dev/null >"$work/gateway.out" 2>>"$work/gateway.err" &
  gw_pid=$!
  for _ in $(seq 1 100); do
    grep -q '^PORT ' "$work/gateway.out" 2>/dev/null && break
    kill -0 $gw_pid 2>/dev/null || break
    sleep 0.2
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

# The tunnel service (its test host) in the client's namespaces: the demo
# driver reaches it on the loopback control port, as a user interface does.
stage "tunnel service (test host) in the client's namespaces"
"$py" "$lab" exec "$LAB_SUFFIX" client "$svchost" --port 0 --log "$work/service.log" \
  --state-dir /tmp/kyvel-demo-state </dev/null >"$work/service.out" 2>"$work/service.err" &
svc_pid=$!
for _ in $(seq 1 100); do
  grep -q '^PORT ' "$work/service.out" 2>/dev/null && break
  kill -0 $svc_pid 2>/dev/null || break
  sleep 0.1
done
svc_port=$(sed -n 's/^PORT //p' "$work/service.out")
if [ -z "$svc_port" ]; then
  echo "run_demo.sh: the tunnel service did not start" >&2
  cat "$work/service.err" >&2
  exit 1
fi
echo "control port 127.0.0.1:$svc_port (inside the client's namespace)"

for mode in "${modes[@]}"; do
  case $mode in
    ssl) driver_mode=ssl; sets=(--set kmp.esp=null); what="SSL mode, split tunnel" ;;
    esp) driver_mode=esp; sets=(); what="ESP mode, split tunnel" ;;
    bench-ssl) driver_mode=ssl; sets=(--set kmp.esp=null --set kmp.device=echo); what="timed runs, SSL mode" ;;
    bench-esp) driver_mode=esp; sets=(--set kmp.device=echo); what="timed runs, ESP mode" ;;
    full) driver_mode=esp; what="ESP mode, full tunnel"
          sets=(--set 'kmp.routes=[["0.0.0.0","0.0.0.0"]]' --set kmp.monitor_routes=1) ;;
    *) echo "run_demo.sh: unknown round $mode" >&2; exit 2 ;;
  esac
  stage "test gateway on $gw_addr:443 for the $mode round ($what)"
  start_gateway "${sets[@]}"
  echo "listening: tests/demo/scenario.json ${sets[*]}"

  if [[ $mode == bench-* ]]; then
    stage "driver in the client's namespaces, $what"
    printf '%s\n' "$password" |
      labexec client "$driver" --gateway "$gw_name" --user "$user" --realm "$realm" --mode "$driver_mode" \
        --port "$svc_port" --bench "${KYVEL_BENCH_RUNS:-10}" --log "$work/driver-$mode.log"
    [ $? = 0 ] || fail "timed runs ($mode) failed"
    continue
  fi
  stage "driver in the client's namespaces, $what"
  echos_before=$(inner_echos)
  data_before=$(gw_records kmp_data)
  esp_before=$(gw_records esp_in keepalive=false)
  printf '%s\n' "$password" |
    labexec client "$driver" --gateway "$gw_name" --user "$user" --realm "$realm" \
      --ping "$inner_host" --mode "$driver_mode" --port "$svc_port" --log "$work/driver-$mode.log" \
      --result "$work/result-$mode.txt"
  rc=$?
  result=$(cat "$work/result-$mode.txt" 2>/dev/null || echo "")
  for step in signin channel tunnel ping; do
    if [[ " $result " == *" $step=n/a "* ]] && [[ " ${notbuilt[*]} " != *" $step "* ]]; then
      notbuilt+=("$step")
    fi
  done
  if [ $rc != 0 ]; then
    fail "driver ($mode round) exited with $rc"
    echo "--- last lines of the driver's log"
    tail -n 40 "$work/driver-$mode.log" 2>/dev/null
    echo "--- last lines of the tunnel service's log"
    tail -n 60 "$work/service.log" 2>/dev/null
  fi

  stage "gateway side of the $mode round"
  echos=$(( $(inner_echos) - echos_before ))
  data=$(( $(gw_records kmp_data) - data_before ))
  esp=$(( $(gw_records esp_in keepalive=false) - esp_before ))
  echo "packets from the client: $data as data messages in the channel, $esp as ESP over UDP"
  echo "echo requests answered by the inner host $inner_host: $echos"
  if [[ " $result " == *" ping=ok "* ]]; then
    [ "$echos" -ge 1 ] || fail "the inner host saw none of the $mode round's pings"
    if [ "$driver_mode" = esp ]; then
      [ "$esp" -ge 1 ] || fail "no ESP packets reached the gateway in ESP mode"
    else
      [ "$data" -ge 1 ] || fail "no data messages reached the gateway in SSL mode"
      [ "$esp" = 0 ] || fail "ESP packets reached the gateway in SSL mode"
    fi
  fi
done
stop_gateway

stage "tunnel service: SIGTERM"
kill -TERM $svc_pid 2>/dev/null
wait $svc_pid
svc_rc=$?
echo "the tunnel service exited with $svc_rc"
[ "$svc_rc" = 0 ] || fail "the tunnel service exited with $svc_rc"

stage "client host state after the demo"
"$py" "$lab" snapshot "$LAB_SUFFIX" >"$work/after.txt"
if diff -u "$work/before.txt" "$work/after.txt" >"$work/snap.diff"; then
  echo "routes, resolv.conf, hosts, ip6tables, tun devices: exactly as before the demo"
else
  cat "$work/snap.diff"
  fail "the client's host state differs from before the demo"
fi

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
