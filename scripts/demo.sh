#!/usr/bin/env bash
# The main job, shown end to end: start the realm simulator on a free
# loopback port, then manage the realm's identity service with zandrel.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
work=$(mktemp -d)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/realm-simulator" --port 0 --port-file "$work/port" \
  --seed "$root/tools/realm-simulator/demo-seed.yaml" > "$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
endpoint="http://127.0.0.1:$(cat "$work/port")"

export HOME=$work/home
mkdir -p "$HOME"
z() { echo "\$ zandrel $*"; "$build/zandrel" "$@"; echo; }

z --help
z -e "$endpoint" -u admin -p admin iam users list
z -e "$endpoint" -u admin -p admin iam users info admin -o yaml
z -e "$endpoint" -u admin -p admin iam projects list -o json
