#!/usr/bin/env bash
# Runs every fuzz target of build/zandrel-fuzz (or $BUILD_DIR) for a few
# seconds each, from its seed corpus with a fixed seed, so that a reader that
# crashes or fails uncleanly on the seeds or near them fails the run.
#   scripts/fuzz.sh [seconds-per-target]   (default 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
seconds=${1:-3}
fuzz=$build/zandrel-fuzz
[ -x "$fuzz" ] || { echo "build zandrel-fuzz first: cmake --build $build --target zandrel-fuzz" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0
for target in $("$fuzz" --list | cut -f1); do
  if ! "$fuzz" "$target" --seconds "$seconds" --seed 1 --out "$out" 2>"$out/$target.log"; then
    echo "fuzz target $target failed:" >&2
    cat "$out/$target.log" >&2
    for f in "$out/$target"-*.txt; do
      [ -e "$f" ] && { echo "--- $f" >&2; head -c 2000 "$f" | od -c | head -40 >&2; }
    done
    status=1
  else
    echo "$target: $(tail -n 1 "$out/$target.log")"
  fi
done
exit "$status"
