#!/usr/bin/env bash
# Configures (once) and builds the project into build/ (or $BUILD_DIR).
# ZANDREL_WERROR=ON (as CI sets it) makes compiler warnings errors.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANDREL_WERROR="${ZANDREL_WERROR:-OFF}"
fi
cmake --build "$build" -j "$(nproc)"
