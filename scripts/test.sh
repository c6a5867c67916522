#!/usr/bin/env bash
# Builds if needed and runs every test; exits non-zero on any failure.
#   scripts/test.sh             the normal build in build/ (or $BUILD_DIR)
#   scripts/test.sh --sanitize  the whole suite built with address and
#                               undefined-behaviour sanitizers in build-sanitize/
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" = "--sanitize" ]; then
  build=${BUILD_DIR:-$root/build-sanitize}
  "$root/scripts/deps.sh"
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANDREL_SANITIZE=ON
  fi
  cmake --build "$build" -j "$(nproc)"
  cd "$build"
  # Reports go to files as well, so that a finding in a child process whose
  # test expected a failure status is not missed.
  reports=$(mktemp -d)
  trap 'rm -rf "$reports"' EXIT
  # Leaks are not checked: the program ends by exit() with caches alive.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0:detect_stack_use_after_return=0}:log_path=$reports/asan
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}:log_path=$reports/ubsan
  status=0
  ctest --output-on-failure -j "$(nproc)" --timeout 600 || status=$?
  if [ -n "$(ls -A "$reports")" ]; then
    echo "sanitizer reports:" >&2
    cat "$reports"/* >&2
    status=1
  fi
  exit "$status"
fi
build=${BUILD_DIR:-$root/build}
"$root/scripts/deps.sh"
"$root/scripts/build.sh"
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 300
