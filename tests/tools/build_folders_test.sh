#!/usr/bin/env bash
# The README's build and the scripts' builds: the README builds in a folder
# of its own, which no script touches; the scripts' configure step takes a
# folder configured as the README does (default generator, tests off) and
# sets what they rely on; their test step fails when it finds no test.
# Configures only: nothing is built.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
cd "$top"
. scripts/common.sh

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

# A folder as the README's command leaves it.
b="$work/b"
# shellcheck disable=SC2086
cmake -S "$top" -B "$b" $args >"$work/readme.log" 2>&1 || { cat "$work/readme.log"; fail "the README's configure"; }
if kyvel_ctest "$b" >"$work/none.log" 2>&1; then
  cat "$work/none.log"
  fail "a test step that found no test passed"
fi
grep -q "No tests were found" "$work/none.log" || { cat "$work/none.log"; fail "the test step failed otherwise"; }

# The scripts' configure step on it.
configure_build "$b" -DCMAKE_BUILD_TYPE=RelWithDebInfo || fail "the scripts' configure on the README's folder"
grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$b/CMakeCache.txt" || fail "the generator is not Ninja"
grep -qx 'KYVEL_TESTS:BOOL=ON' "$b/CMakeCache.txt" || fail "the tests stay off"
n=$(ctest --test-dir "$b" -N | sed -nE 's/^Total Tests: ([0-9]+)$/\1/p')
[ "${n:-0}" -gt 0 ] || fail "the scripts' folder lists no test"
echo "the scripts' folder lists $n tests"
