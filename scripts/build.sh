#!/usr/bin/env bash
# Configures and builds the project into build/ (or $BUILD_DIR).
# ZANDREL_WERROR=ON (as CI sets it) makes compiler warnings errors; it is
# applied to an existing build directory too, not only at its first configure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANDREL_WERROR="${ZANDREL_WERROR:-OFF}"
elif [ -n "${ZANDREL_WERROR:-}" ]; then
  cmake -S "$root" -B "$build" -DZANDREL_WERROR="$ZANDREL_WERROR" >/dev/null
fi
cmake --build "$build" -j "$(nproc)"
