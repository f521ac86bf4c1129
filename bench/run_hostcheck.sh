#!/usr/bin/env bash
# Host checks against a hostile test gateway in a lab (bench/hc_hostile.py):
# the program installed set-user-id root and run with -t by a test user, its
# CPU time and peak memory per case. A second program (an older build) is
# measured beside it when given.
#
#   bench/run_hostcheck.sh PROGRAM [BASELINE_PROGRAM] [--case NAME]...
#
# Needs root (exit status 77 without it). The lab goes when this script ends.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
prog=$(readlink -f "${1:?usage: run_hostcheck.sh PROGRAM [BASELINE_PROGRAM]}")
shift
base=""
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  base=$(readlink -f "$1")
  shift
fi
py=/usr/bin/python3
lab="$top/tests/lab/lab.py"
if [ "$(id -u)" != 0 ]; then
  echo "run_hostcheck.sh: the lab needs root; skipped" >&2
  exit 77
fi
work=$(mktemp -d /tmp/kyvel-hcbench.XXXXXX)
chmod 755 "$work"
LAB_SUFFIX=""
finish() {
  [ -n "$LAB_SUFFIX" ] && "$py" "$lab" down "$LAB_SUFFIX" >/dev/null 2>&1
  [ -n "${KYVEL_HCBENCH_KEEP:-}" ] && cp -r "$work" "$KYVEL_HCBENCH_KEEP"
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT TERM

"$py" "$top/tests/gateway/pki.py" "$work/pki" >/dev/null || exit 1
keep=(--keep "$work" --keep "$(dirname "$prog")")
[ -n "$base" ] && keep+=(--keep "$(dirname "$base")")
env_text=$("$py" "$lab" up --owner $$ --ca "$work/pki/ca.pem" "${keep[@]}" --user hcbench --pid-ns \
           --usr-local-kyvel) || exit 1
eval "$env_text"
labexec() { "$py" "$lab" exec "$LAB_SUFFIX" client "$@"; }
labexec /usr/bin/install -m 4755 -o root -g root "$prog" /usr/local/kyvel/hc-this || exit 1
args=(--program /usr/local/kyvel/hc-this)
if [ -n "$base" ]; then
  labexec /usr/bin/install -m 4755 -o root -g root "$base" /usr/local/kyvel/hc-baseline || exit 1
  args+=(--baseline /usr/local/kyvel/hc-baseline)
fi
labexec "$py" "$top/bench/hc_hostile.py" --work "$work" --uid "$LAB_USER_HCBENCH_UID" \
  --gid "$LAB_USER_HCBENCH_GID" "${args[@]}" "$@"
