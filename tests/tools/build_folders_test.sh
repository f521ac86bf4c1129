#!/usr/bin/env bash
# The README's build and the scripts' builds.
# The README's build lines (its section on building without the tests, and
# then with them) run as written, in their order, on a fresh copy of the
# checkout (its files, no build folder), from its top: each configure as it
# stands; each build as it stands, for one small target (the whole build is
# the suite's own); each ctest as it stands, listing the tests and running
# one of them (running them all is the suite's job), and also right after
# the first configure, before the tests are on, where it must fail. The
# setup (packages, run by scripts/test first) and the installs (they need
# the whole build and write /usr/local/kyvel) are left out.
# The scripts' test step fails when it finds no test; their configure step
# takes a folder configured as the README does (default generator, tests
# off) and sets what they rely on.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
cd "$top"
. scripts/common.sh

# One small test program and what it needs.
small_test=qsxp_qsbase64_test
small_lib=qsxp

# The README's command lines for building: the indented lines of its
# section, their comments taken off.
mapfile -t cmds < <(awk '/^## Building and installing/ {on = 1; next} /^## / {on = 0} on && /^    [^ ]/' README.md |
  sed -E 's/^ +//; s/ +#.*$//')
[ ${#cmds[@]} -gt 0 ] || fail "the README has no build section with command lines"
ctests=()
for c in "${cmds[@]}"; do
  [[ $c != ctest\ * ]] || ctests+=("$c")
done
[ ${#ctests[@]} -gt 0 ] || fail "the README gives no ctest line that runs the tests"

# A fresh copy: the files git knows of, or would add (new ones), as they are
# in the checkout now; no build folder.
clone="$work/clone"
mkdir "$clone"
if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$top" ls-files -z --cached --others --exclude-standard |
    tar -C "$top" --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -C "$clone" -xf -
else
  tar -C "$top" --exclude='./build*' -cf - . | tar -C "$clone" -xf -
fi
[ -f "$clone/CMakeLists.txt" ] || fail "the copy of the checkout"

# run LOG COMMAND: a README line (or one with more arguments) in the copy.
run() {
  local log=$1; shift
  echo "+ $*"
  (cd "$clone" && bash -c "$*") >"$work/$log" 2>&1
}
# The folder a command names after an option (-B, --build, --test-dir).
folder_after() { sed -nE "s/.*$1 ([^ ]+).*/\\1/p" <<<"$2"; }

configured_off=0
listed=0
for c in "${cmds[@]}"; do
  case "$c" in
    "bash scripts/setup"|"bash scripts/setup "*)
      # Before the tests are on, only what the build needs: no package of
      # the tests' daemons and emulators.
      if [ $configured_off = 0 ]; then
        [ "$c" = "bash scripts/setup --build" ] || fail "the README's build alone installs all: $c"
        if grep -nwE 'squid|tinyproxy|openvpn|iperf3|qemu-user|xvfb' "$top/scripts/packages/build.txt"; then
          fail "scripts/setup --build installs what only the tests need"
        fi
      fi
      echo "left out: $c" ;;
    "cmake --install "*)
      echo "left out: $c" ;;
    "cmake -S "*)
      run configure.log "$c" || { cat "$work/configure.log"; fail "the README's configure: $c"; }
      if [ $configured_off = 0 ] && grep -qx 'KYVEL_TESTS:BOOL=OFF' "$clone/$(folder_after -B "$c")/CMakeCache.txt"; then
        configured_off=1
        # Its test lines, run before the tests are on, find none and fail.
        for t in "${ctests[@]}"; do
          if run none.log "$t"; then
            cat "$work/none.log"
            fail "the README's test line passed with no test: $t"
          fi
          grep -q "No tests were found" "$work/none.log" || { cat "$work/none.log"; fail "$t failed otherwise"; }
        done
        # So does the scripts' test step.
        if kyvel_ctest "$clone/$(folder_after -B "$c")" >"$work/none.log" 2>&1; then
          cat "$work/none.log"
          fail "a test step that found no test passed"
        fi
        grep -q "No tests were found" "$work/none.log" || { cat "$work/none.log"; fail "the test step failed otherwise"; }
      fi ;;
    "cmake --build "*)
      d=$(folder_after --build "$c")
      target=$small_lib
      ! grep -qx 'KYVEL_TESTS:BOOL=ON' "$clone/$d/CMakeCache.txt" || target=$small_test
      run build.log "$c --target $target" || { tail -50 "$work/build.log"; fail "the README's build: $c"; } ;;
    "ctest "*)
      run list.log "$c -N" || { cat "$work/list.log"; fail "the README's test line cannot list: $c"; }
      n=$(sed -nE 's/^Total Tests: ([0-9]+)$/\1/p' "$work/list.log")
      [ "${n:-0}" -gt 0 ] || { cat "$work/list.log"; fail "the README's test line finds no test: $c"; }
      echo "the README's test line lists $n tests"
      listed=1
      run one.log "$c -R '^$small_test\$'" || { cat "$work/one.log"; fail "the README's test line: $c"; }
      grep -q "100% tests passed, 0 tests failed out of 1$" "$work/one.log" ||
        { cat "$work/one.log"; fail "the README's test line did not run $small_test"; } ;;
    *)
      fail "a README build line this test does not know: $c" ;;
  esac
done
[ $configured_off = 1 ] || fail "no README configure line leaves the tests off"
[ $listed = 1 ] || fail "no README test line ran"

line=$(grep -E '^ +cmake -S \. -B [^ ]+ .*-DKYVEL_TESTS=OFF' README.md | head -1) ||
  fail "the README has no configure line with -DKYVEL_TESTS=OFF"
dir=$(sed -E 's/^ +cmake -S \. -B ([^ ]+) .*/\1/' <<<"$line")
args=$(sed -E 's/^ +cmake -S \. -B [^ ]+ ([^#]*).*/\1/' <<<"$line")
echo "README: folder $dir, options $args"
[ "$dir" != build ] || fail "the README builds in build/, the scripts' folder"
if grep -nE -- "(-B|configure_build|build) $dir( |\$)" scripts/test scripts/demo scripts/bench \
     tests/gui/run_gui_demo.sh; then
  fail "a script uses the README's folder $dir"
fi

# A folder as the README's configure leaves it (default generator, tests
# off): the README's own folder of the copy, configured again with that line
# (its cache makes this quick).
b="$clone/$dir"
[ -f "$b/CMakeCache.txt" ] || fail "the README's lines left no folder $dir"
# shellcheck disable=SC2086
(cd "$clone" && cmake -S . -B "$dir" $args) >"$work/readme.log" 2>&1 ||
  { cat "$work/readme.log"; fail "the README's configure"; }
grep -qx 'KYVEL_TESTS:BOOL=OFF' "$b/CMakeCache.txt" || fail "the README's configure leaves the tests on"

# The scripts' configure step on it (the scripts' own top is the copy's).
top=$clone configure_build "$b" -DCMAKE_BUILD_TYPE=RelWithDebInfo || fail "the scripts' configure on the README's folder"
grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$b/CMakeCache.txt" || fail "the generator is not Ninja"
grep -qx 'KYVEL_TESTS:BOOL=ON' "$b/CMakeCache.txt" || fail "the tests stay off"
n=$(ctest --test-dir "$b" -N | sed -nE 's/^Total Tests: ([0-9]+)$/\1/p')
[ "${n:-0}" -gt 0 ] || fail "the scripts' folder lists no test"
echo "the scripts' folder lists $n tests"
