#!/usr/bin/env bash
# Tunnel throughput in the lab (tests/lab), run by `scripts/bench --tunnel`:
# iperf3 from the client's namespace to the inner host through the tunnel
# (kyvel_benchtunnel against kyvel_fastpeer on the gateway's tun device), in
# ESP and SSL mode, both directions, 1 and 4 streams; and in the same run
# OpenVPN 2.6 (static key, AES-128-CBC, HMAC-SHA1) over UDP and TCP between
# the same namespaces as the baseline. Then ten starts to ESP confirmed and an
# idle minute of the client.
#
#   bench/run_tunnel.sh BUILD_DIR
#
# Env: SECONDS_PER_RUN (default 8), IDLE_SECONDS (default 60), STARTS (10),
# KYVEL_BENCH_PERF=1 records a profile of the client in each mode (perf).
set -uo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: run_tunnel.sh BUILD_DIR}" && pwd)
lab="$top/tests/lab/lab.py"
py=/usr/bin/python3
peer="$build/bench/kyvel_fastpeer"
driver="$build/bench/kyvel_benchtunnel"
secs=${SECONDS_PER_RUN:-8}
idle=${IDLE_SECONDS:-60}
starts=${STARTS:-10}

gw_addr=198.51.100.2
gw_name=lab-gateway
gw_tun=kgw0
client_net=10.200.0.0/24
inner_host=10.9.0.2

if [ "$(id -u)" != 0 ]; then
  echo "run_tunnel.sh: the lab needs root; skipped" >&2
  exit 77
fi
for p in "$peer" "$driver" /usr/bin/iperf3 /usr/sbin/openvpn; do
  [ -x "$p" ] || { echo "run_tunnel.sh: $p missing" >&2; exit 1; }
done

work=$(mktemp -d /tmp/kyvel-benchtun.XXXXXX)
LAB_SUFFIX=""
pids=()
finish() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  [ -n "$LAB_SUFFIX" ] && "$py" "$lab" down "$LAB_SUFFIX" >/dev/null 2>&1
  if [ -n "${KYVEL_BENCH_KEEP:-}" ]; then mkdir -p "$KYVEL_BENCH_KEEP" && cp -r "$work"/. "$KYVEL_BENCH_KEEP"/; fi
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT TERM
labexec() { "$py" "$lab" exec "$LAB_SUFFIX" "$@"; }

"$py" "$top/tests/gateway/pki.py" "$work/pki" --host "$gw_name" --ip "$gw_addr" >/dev/null || exit 1
env_text=$("$py" "$lab" up --owner $$ --ca "$work/pki/ca.pem" --keep "$build" --keep "$work") || exit 1
eval "$env_text"
labexec gateway /sbin/ip tuntap add dev "$gw_tun" mode tun || exit 1
labexec gateway /sbin/ip link set "$gw_tun" up || exit 1
labexec gateway /sbin/ip route add "$client_net" dev "$gw_tun" || exit 1

"$py" "$lab" exec "$LAB_SUFFIX" inner /usr/bin/iperf3 -s -B "$inner_host" >"$work/iperf-server.txt" 2>&1 &
pids+=($!)

# CPU seconds (user + system) of a process so far.
cpu_of() {
  awk -v hz="$(getconf CLK_TCK)" '{ split($0, a, ") "); split(a[2], f, " "); printf "%.3f", (f[12] + f[13]) / hz }' \
    "/proc/$1/stat" 2>/dev/null || echo 0
}
# Wake-ups (context switches) of all threads of a process so far.
wakes_of() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^voluntary_ctxt_switches|^nonvoluntary_ctxt_switches/ { n += $2 } END { print n + 0 }'
}
wait_line() {  # file pattern seconds
  local i
  for i in $(seq 1 $(( $3 * 10 ))); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# iperf3 through whatever tunnel is up: prints "Mbit/s cpu_seconds" of pid.
measure() {  # pid streams dir
  local rev=() out="$work/iperf-$RANDOM.json" c0 c1
  [ "$3" = down ] && rev=(-R)
  c0=$(cpu_of "$1")
  labexec client /usr/bin/iperf3 -c "$inner_host" -t "$secs" -P "$2" "${rev[@]}" --json >"$out" 2>/dev/null
  c1=$(cpu_of "$1")
  "$py" - "$out" "$c0" "$c1" <<'EOF'
import json, sys
try:
    r = json.load(open(sys.argv[1]))
    bps = r["end"]["sum_received"]["bits_per_second"]
    secs = r["end"]["sum_received"]["seconds"]
except Exception:
    bps, secs = 0.0, 1.0
print("%.1f %.3f %.2f" % (bps / 1e6, float(sys.argv[3]) - float(sys.argv[2]), secs))
EOF
}

declare -A RES CPU
run_matrix() {  # name pid
  local dir n r
  for dir in up down; do
    for n in 1 4; do
      r=$(measure "$2" "$n" "$dir")
      set -- "$1" "$2" $r
      RES[$1,$dir,$n]=$3
      # cores of the client process per Gbit/s
      CPU[$1,$dir,$n]=$("$py" -c "m,c,s=$3,$4,$5; print('%.2f' % ((c/s)/(m/1000.0)) if m > 0 else 'n/a')")
      echo "  $1 dir=$dir streams=$n: $3 Mbit/s, client CPU ${CPU[$1,$dir,$n]} cores per Gbit/s" >&2
    done
  done
}

start_peer() {
  : >"$work/peer.out"
  "$py" "$lab" exec "$LAB_SUFFIX" gateway "$peer" --bind "$gw_addr" --cert "$work/pki/server.pem" \
    --key "$work/pki/server.key" --tun "$gw_tun" --route 10.9.0.0/255.255.255.0 \
    <"$work/peer.fifo" >"$work/peer.out" 2>"$work/peer.err" &
  peer_pid=$!
  pids+=($peer_pid)
  exec 7>"$work/peer.fifo"
  wait_line "$work/peer.out" "^PORT 443" 10 || { echo "fast peer did not start" >&2; cat "$work/peer.err" >&2; exit 1; }
}
stop_peer() { exec 7>&-; wait "$peer_pid" 2>/dev/null; }

start_driver() {  # mode
  : >"$work/driver.out"
  "$py" "$lab" exec "$LAB_SUFFIX" client "$driver" --gateway "$gw_addr" --host "$gw_name" --mode "$1" \
    --log "$work/driver-$1.log" <"$work/driver.fifo" >"$work/driver.out" 2>"$work/driver.err" &
  driver_pid=$!
  pids+=($driver_pid)
  exec 8>"$work/driver.fifo"
  local want="^UP"
  [ "$1" = esp ] && want="^ESP"
  wait_line "$work/driver.out" "$want" 30 || { echo "tunnel ($1) did not come up" >&2; cat "$work/driver.err" >&2; return 1; }
}
stop_driver() { exec 8>&-; wait "$driver_pid" 2>/dev/null; }

mkfifo "$work/peer.fifo" "$work/driver.fifo"
start_peer

for mode in esp ssl; do
  echo "kyvel $mode mode" >&2
  start_driver "$mode" || exit 1
  if [ -n "${KYVEL_BENCH_PERF:-}" ] && command -v perf >/dev/null; then
    perf record -g -p "$driver_pid" -o "$work/perf-$mode.data" -- sleep "$secs" >/dev/null 2>&1 &
    perf_pid=$!
    labexec client /usr/bin/iperf3 -c "$inner_host" -t "$secs" -P 1 >/dev/null 2>&1
    wait $perf_pid
    perf report -i "$work/perf-$mode.data" --no-children --sort dso,symbol -g none --percent-limit 1 --stdio \
      2>/dev/null | grep -E '^ +[0-9]' | sed 's/ *- *- *$//' | head -20 >"$work/profile-$mode.txt"
    sed "s/^/  profile $mode up: /" "$work/profile-$mode.txt" >&2
  fi
  run_matrix "$mode" "$driver_pid"
  stop_driver
done

# Ten starts to ESP confirmed.
starts_ms=()
for i in $(seq 1 "$starts"); do
  if start_driver esp; then
    starts_ms+=("$(awk '/^ESP/ { print $2 }' "$work/driver.out")")
  else
    starts_ms+=("fail")
  fi
  stop_driver
done

# An idle minute of an ESP tunnel.
start_driver esp || exit 1
c0=$(cpu_of "$driver_pid"); w0=$(wakes_of "$driver_pid")
sleep "$idle"
c1=$(cpu_of "$driver_pid"); w1=$(wakes_of "$driver_pid")
stop_driver
stop_peer

# OpenVPN over UDP and TCP between the same namespaces.
openvpn --genkey secret "$work/ovpn.key" >/dev/null 2>&1
for proto in udp tcp; do
  echo "openvpn $proto" >&2
  case $proto in
    udp) sp=(--proto udp --lport 1194); cp=(--proto udp --remote "$gw_addr" 1194) ;;
    tcp) sp=(--proto tcp-server --lport 1194); cp=(--proto tcp-client --remote "$gw_addr" 1194) ;;
  esac
  common=(--dev tun --cipher AES-128-CBC --auth SHA1 --disable-dco --verb 3 --ping 10)
  "$py" "$lab" exec "$LAB_SUFFIX" gateway /usr/sbin/openvpn "${common[@]}" --local "$gw_addr" "${sp[@]}" \
    --ifconfig 10.210.0.1 10.210.0.2 --secret "$work/ovpn.key" 0 >"$work/ovpn-gw-$proto.log" 2>&1 &
  ogw=$!
  pids+=($ogw)
  wait_line "$work/ovpn-gw-$proto.log" "Initialization Sequence Completed\|UDPv4 link remote\|Listening for incoming TCP" 20
  "$py" "$lab" exec "$LAB_SUFFIX" client /usr/sbin/openvpn "${common[@]}" "${cp[@]}" \
    --ifconfig 10.210.0.2 10.210.0.1 --route 10.9.0.0 255.255.255.0 10.210.0.1 \
    --secret "$work/ovpn.key" 1 >"$work/ovpn-cl-$proto.log" 2>&1 &
  ocl=$!
  pids+=($ocl)
  if ! wait_line "$work/ovpn-cl-$proto.log" "Initialization Sequence Completed" 30; then
    echo "openvpn $proto did not come up" >&2
    tail -5 "$work/ovpn-cl-$proto.log" >&2
  fi
  labexec client /bin/ping -c 1 -W 5 "$inner_host" >/dev/null 2>&1
  run_matrix "openvpn-$proto" "$ocl"
  kill "$ocl" "$ogw" 2>/dev/null
  wait "$ocl" "$ogw" 2>/dev/null
done

# One line per figure.
ratio() { "$py" -c "a,b=$1,$2; print('%.2f' % (a/b) if b > 0 else 'n/a')"; }
for mode in esp ssl; do
  base=openvpn-udp
  [ "$mode" = ssl ] && base=openvpn-tcp
  for dir in up down; do
    for n in 1 4; do
      k=${RES[$mode,$dir,$n]:-0}
      b=${RES[$base,$dir,$n]:-0}
      echo "tunnel mode=$mode dir=$dir streams=$n kyvel=${k}Mbit/s baseline=$base ${b}Mbit/s ratio=$(ratio "$k" "$b")" \
        "kyvel_cpu_per_gbit=${CPU[$mode,$dir,$n]:-n/a} baseline_cpu_per_gbit=${CPU[$base,$dir,$n]:-n/a}"
    done
  done
done
echo "tunnel start-to-esp-confirmed runs=${#starts_ms[@]} ms=${starts_ms[*]}"
"$py" -c "
c=$c1-$c0; w=$w1-$w0; s=$idle
print('tunnel idle seconds=%d cpu_s=%.3f wakeups_per_s=%.2f' % (s, c, w / s))"
