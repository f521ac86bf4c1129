#!/usr/bin/env bash
# The graphical client under Xvfb in the lab: the main page, the editor, the
# connection table, a page that is not the program's, the gateway's sign-in
# page with typed credentials, the signed-in state and the failure page for
# an untrusted gateway; then the whole road: host checks before and after the
# credentials, a tunnel carrying a ping, log upload and sign-out from the
# page. Every stage leaves a screenshot. Needs root.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"

echo "=== gui demo: setup ==="
bash scripts/setup

echo
echo "=== gui demo: build ==="
. scripts/common.sh
configure_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
log=$(mktemp)
if ! cmake --build build -j "$(nproc)" --target kyvelUi kyvelsvc gui_window_labtest gui_walk_labtest >"$log" 2>&1; then
  cat "$log"
  rm -f "$log"
  echo "gui demo: build failed"
  exit 1
fi
rm -f "$log"

echo
echo "=== gui demo: walk ==="
shots="$top/build/tests/gui/screenshots"
rm -f "$shots"/*.png
status=0
build/tests/gui/gui_window_labtest || status=$?
build/tests/gui/gui_walk_labtest || status=$?
echo
echo "Screenshots of every stage: $shots"
ls -1 "$shots"/*.png 2>/dev/null || true
exit $status
