# shellcheck shell=bash disable=SC2154
# Sourced by scripts/test, scripts/demo, scripts/bench and the graphical demo;
# $top is the top of the checkout.

# configure_build DIR [CMAKE ARGS...]: configures DIR for these scripts: Ninja,
# the tests built, no sanitizer, 64-bit. Each is given every time, so a folder
# that was configured another way (by hand, with another generator or without
# the tests) serves them the same; ARGS come last and win.
configure_build() {
  local dir=$1; shift
  local cache="$dir/CMakeCache.txt"
  # CMake cannot change a folder's generator: its cache goes, its files stay.
  if [ -f "$cache" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$cache"; then
    echo "$dir was configured with another generator: configuring it anew"
    rm -rf "$cache" "$dir/CMakeFiles"
  fi
  cmake -S "$top" -B "$dir" -G Ninja -DKYVEL_TESTS=ON -DKYVEL_SANITIZE=OFF -DKYVEL_TSAN=OFF \
    -DKYVEL_M32=OFF -DKYVEL_FUZZ=OFF "$@" >/dev/null
}

# kyvel_ctest DIR [CTEST ARGS...]: the tests of DIR; a run that finds no test
# fails.
kyvel_ctest() {
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure --no-tests=error "$@"
}
