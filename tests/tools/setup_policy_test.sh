#!/usr/bin/env bash
# scripts/setup's refusing policy-rc.d and the boot entries of its installs,
# with a stand-in for the package tools and a folder that stands for / (in
# a mount namespace where the machine's /usr/sbin and /etc are read-only):
# every end of a run (success, failure, INT, TERM, HUP) puts the
# administrator's policy back and disables what the install enabled; what a
# killed run left is mended by the next run; a second run waits for the
# first.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
if [ "$(id -u)" != 0 ]; then
  echo "skipped: scripts/setup runs as root"
  exit 77
fi
if [ -z "${SETUP_TEST_NS:-}" ]; then
  exec env SETUP_TEST_NS=1 unshare --mount --propagation private bash "$0" "$@"
fi
for d in /usr/sbin /etc; do
  mount --bind "$d" "$d"
  mount -o remount,bind,ro "$d"
done

work=$(mktemp -d)
stray=()
# shellcheck disable=SC2317
cleanup() {
  for p in "${stray[@]}"; do kill -KILL -- "-$p" "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
shopt -s nullglob
set -m  # runs of the script get their own process group and take INT

failed=0
passed=0
fail() { echo "FAILED: $*"; failed=$((failed + 1)); }
check() {  # check WHAT EXPECTED ACTUAL
  if [ "$2" == "$3" ]; then return 0; fi
  fail "$1: expected [$2], got [$3]"
}

# The package tools' stand-ins. The install does what a package's scripts
# would: enables its daemon at boot, then asks invoke-rc.d's policy whether
# to start it; FAKE_APT says how it ends (block: it starts a child of its own
# and waits to be released).
bin=$work/bin
mkdir "$bin"
cat >"$bin/apt-get" <<'EOF'
#!/bin/sh
r=$KYVEL_SETUP_ROOT
[ "$1" = update ] && exit 0
echo "kyvel-fake.service enabled" >>"$r/units"
: >"$r/etc/init.d/kyvel-fake"
ln -s ../init.d/kyvel-fake "$r/etc/rc3.d/S02kyvel-fake"
"$r/usr/sbin/policy-rc.d" kyvel-fake start
echo "policy answered $?" >>"$r/calls"
case "$FAKE_APT" in
  ok) exit 0 ;;
  fail) exit 100 ;;
  block)
    sleep 100000 &
    echo "$$ $!" >"$r/ready"
    read -r _ <"$r/release"
    exit 0 ;;
esac
exit 1
EOF
cat >"$bin/dpkg" <<'EOF'
#!/bin/sh
[ "$1" = --print-foreign-architectures ] && echo i386
exit 0
EOF
cat >"$bin/dpkg-query" <<'EOF'
#!/bin/sh
[ "${FAKE_INSTALLED:-0}" = 1 ] && printf 'install ok installed' && exit 0
exit 1
EOF
cat >"$bin/systemctl" <<'EOF'
#!/bin/sh
u=$KYVEL_SETUP_ROOT/units
case "$1" in
  list-unit-files) cat "$u" ;;
  disable)
    [ "$2" = -q ] && shift
    grep -vx "$2 enabled" "$u" >"$u.new"
    mv "$u.new" "$u"
    echo "systemctl disable $2" >>"$KYVEL_SETUP_ROOT/calls" ;;
esac
exit 0
EOF
cat >"$bin/update-rc.d" <<'EOF'
#!/bin/sh
rm -f "$KYVEL_SETUP_ROOT"/etc/rc[2-5].d/S[0-9][0-9]"$1"
echo "update-rc.d $*" >>"$KYVEL_SETUP_ROOT/calls"
EOF
chmod 0755 "$bin"/*

root=$work/root
policy=$root/usr/sbin/policy-rc.d
admins=$'#!/bin/sh\n# the administrator\'s own\nexit 0'

# A fresh root: her policy (unless none), a unit and a boot link that were
# enabled before.
fresh_root() {
  rm -rf "$root"
  mkdir -p "$root/usr/sbin" "$root/run" "$root/etc/rc2.d" "$root/etc/rc3.d" "$root/etc/init.d"
  if [ "$1" = admin ]; then
    printf '%s\n' "$admins" >"$policy"
    chmod 0755 "$policy"
  fi
  echo "ssh.service enabled" >"$root/units"
  : >"$root/etc/init.d/cron"
  ln -s ../init.d/cron "$root/etc/rc2.d/S01cron"
  mkfifo "$root/ready" "$root/release"
  : >"$root/calls"
}

# start OUT [VAR=VALUE...]: a run of scripts/setup in the background; its pid
# in $pid.
start() {
  local out=$1; shift
  env PATH="$bin:$PATH" TMPDIR="$work" KYVEL_SETUP_ROOT="$root" "$@" bash "$top/scripts/setup" >"$out" 2>&1 </dev/null &
  pid=$!
  stray+=("$pid")
}

# Waits for the run $1 to end, its status in $status; a run that has not
# ended after two minutes (a guard) is a failure, and killed.
await_end() {
  local n=0
  status=0
  while [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null || echo gone)" != Z ] && kill -0 "$1" 2>/dev/null; do
    n=$((n + 1))
    if [ "$n" = 2400 ]; then
      fail "run $1 did not end"
      kill -KILL -- "-$1" 2>/dev/null || true
      [ -z "${fake:-}" ] || kill -KILL -- "-$fake" "$fake" 2>/dev/null || true
      break
    fi
    sleep 0.05
  done
  wait "$1" || status=$?
}

# The blocked install's pid and its child's, once it is there.
await_install() {
  local ok=0
  exec 8<>"$root/ready"
  read -r -t 120 fake grandchild <&8 || ok=$?
  exec 8<&-
  if [ "$ok" != 0 ]; then
    fail "$1: the install never ran"
    return 1
  fi
  stray+=("$fake")
}

# What is in the policy's folder beside it; the boot links.
others() {
  local f out=()
  for f in "$root"/usr/sbin/* "$root"/usr/sbin/.[!.]*; do
    [ "$f" = "$policy" ] || out+=("${f##*/}")
  done
  echo "${out[*]}"
}
links() {
  local f out=()
  for f in "$root"/etc/rc[2-5].d/S*; do out+=("${f##*/}"); done
  echo "${out[*]}"
}

# After any end: her policy as it was (or none), nothing of the script's
# beside it, what the install enabled disabled, what was enabled before
# still enabled, and the start refused during the install.
expect_mended() {  # expect_mended CASE admin|none
  local c=$1
  if [ "$2" = admin ]; then
    check "$c: her policy" "$admins" "$(cat "$policy" 2>/dev/null)"
  else
    check "$c: no policy" "" "$(ls "$policy" 2>/dev/null)"
  fi
  check "$c: the script's files" "" "$(others)"
  check "$c: units enabled" "ssh.service enabled" "$(cat "$root/units")"
  check "$c: boot links" "S01cron" "$(links)"
}

# Every end of a run.
cases=(
  "success|ok||0|admin"
  "success, no policy of hers|ok||0|none"
  "a failed install|fail||100|admin"
  "Ctrl-C|block|INT|130|admin"
  "SIGTERM|block|TERM|143|admin"
  "SIGHUP|block|HUP|129|admin"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name mode sig rc admin <<<"$row"
  failed_before=$failed
  echo "--- $name"
  fresh_root "$admin"
  fake=""
  start "$work/out" FAKE_APT="$mode"
  if [ -n "$sig" ]; then
    await_install "$name" || continue
    kill -s "$sig" "$pid"
  fi
  await_end "$pid"
  check "$name: status" "$rc" "$status"
  expect_mended "$name" "$admin"
  check "$name: the start refused during the install" "policy answered 101" "$(grep '^policy' "$root/calls")"
  grep -q '^systemctl disable kyvel-fake.service$' "$root/calls" || fail "$name: the unit was not disabled"
  grep -q '^update-rc.d kyvel-fake disable$' "$root/calls" || fail "$name: the boot link was not disabled"
  if [ -n "$sig" ]; then
    for p in "$fake" "$grandchild"; do
      [ "$(awk '{print $3}' "/proc/$p/stat" 2>/dev/null || echo gone)" != S ] || fail "$name: $p still runs"
    done
  fi
  [ "$failed" = "$failed_before" ] || cat "$work/out"
  passed=$((passed + 1))
done

# A run killed outright in the middle of its install, and the next run, with
# packages to install or none.
for next in install nothing; do
  name="killed, then a run with $next to do"
  echo "--- $name"
  fresh_root admin
  start "$work/out" FAKE_APT=block
  await_install "$name" || continue
  kill -KILL "$pid" || true
  wait "$pid" || true
  kill -KILL -- "-$fake" 2>/dev/null || true
  grep -q '^# kyvel scripts/setup' "$policy" || fail "$name: the killed run's policy is not there"
  installed=0
  [ "$next" = nothing ] && installed=1
  : >"$root/calls"
  start "$work/out2" FAKE_APT=ok FAKE_INSTALLED=$installed
  await_end "$pid"
  check "$name: status" 0 "$status"
  check "$name: her policy" "$admins" "$(cat "$policy")"
  check "$name: the script's files" "" "$(others)"
  if [ "$next" = install ]; then
    check "$name: the start refused during the install" "policy answered 101" "$(grep '^policy' "$root/calls")"
  fi
  passed=$((passed + 1))
done

# An older version's leftover: its plain refusal in place and hers under a
# random suffix.
name="an older run's leftover"
echo "--- $name"
fresh_root none
printf '#!/bin/sh\nexit 101\n' >"$policy"
printf '%s\n' "$admins" >"$policy.kyvel-setup.Ab12Cd"
start "$work/out" FAKE_INSTALLED=1
await_end "$pid"
check "$name: status" 0 "$status"
check "$name: her policy" "$admins" "$(cat "$policy")"
check "$name: the script's files" "" "$(others)"
passed=$((passed + 1))

# Two runs at once: the second waits for the first, then installs with the
# refusal in place and her policy kept aside; both end with hers in place.
name="two runs at once"
echo "--- $name"
fresh_root admin
start "$work/out" FAKE_APT=block
first=$pid
if await_install "$name"; then
  start "$work/out2" FAKE_APT=ok
  second=$pid
  for _ in $(seq 1200); do
    grep -q 'waiting for another run' "$work/out2" && break
    kill -0 "$second" 2>/dev/null || break
    sleep 0.05
  done
  grep -q 'waiting for another run' "$work/out2" || fail "$name: the second run did not wait"
  echo go >"$root/release"
  await_end "$first"
  s1=$status
  await_end "$second"
  s2=$status
  check "$name: statuses" "0 0" "$s1 $s2"
  expect_mended "$name" admin
  check "$name: the starts refused during both installs" $'policy answered 101\npolicy answered 101' \
    "$(grep '^policy' "$root/calls")"
  passed=$((passed + 1))
fi

echo "$passed cases run, $failed checks failed"
[ "$failed" = 0 ]
