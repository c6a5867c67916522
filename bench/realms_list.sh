#!/usr/bin/env bash
# `zandrel realms list` over 50,000, 100,000 and 300,000 realms of the
# ecosystem service (served by the realm simulator), against fetching the
# same list with curl. Prints median times and the ratio to curl for each
# size: merging the three sources is linear when the ratio stays flat as the
# list grows (target: the ratio at 300,000 at most 1.5x the ratio at 50,000).
#
# Usage: bench/realms_list.sh [build-dir]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bin=$build/zandrel
sim_bin=$build/realm-simulator
[ -x "$bin" ] && [ -x "$sim_bin" ] || { echo "build zandrel and realm-simulator in $build first" >&2; exit 1; }
runs=${RUNS:-3}

work=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home NO_COLOR=1
mkdir -p "$HOME/.zandrel"

make_seed() {
  python3 - "$1" <<'PY'
import sys
n = int(sys.argv[1])
print("users:")
print("  - {username: admin, password: s3cret, email: admin@example.org}")
print("records:")
print("  /api/ecosystem/v1/realms/:")
for i in range(n):
    print(f"    - {{uuid: 00000000-0000-4000-8000-{i:012d}, name: realm{i:06d}, "
          f"domain: realm{i:06d}.example, status: ACTIVE}}")
PY
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
seconds() { local s=$(date +%s.%N); "$@" >/dev/null; echo "$(date +%s.%N) - $s" | bc; }

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
url=http://127.0.0.1:$port
first_ratio=
for n in 50000 100000 300000; do
  make_seed "$n" >"$work/seed.yaml"
  "$sim_bin" --port "$port" --seed "$work/seed.yaml" >/dev/null 2>&1 &
  sim_pid=$!
  for _ in $(seq 100); do curl -s "$url/" >/dev/null && break; sleep 0.1; done
  printf 'current-realm: sim\nrealms:\n  sim:\n    endpoint: %s\n    current-context: a\n    contexts: {a: {user: admin, password: s3cret}}\n' \
    "$url" >"$HOME/.zandrel/zandrelctl.yaml"
  "$bin" --no-check-updates iam users list >/dev/null  # caches the token
  token=$(python3 -c 'import json,sys; print(next(iter(json.load(open(sys.argv[1])).values()))["access_token"])' \
    "$HOME/.zandrel/zandrel_tokens.json")
  ours=$(for _ in $(seq "$runs"); do seconds "$bin" --no-check-updates realms list; done | median)
  ref=$(for _ in $(seq "$runs"); do seconds curl -s -H "Authorization: Bearer $token" "$url/api/ecosystem/v1/realms/"; done | median)
  ratio=$(echo "scale=2; $ours / $ref" | bc)
  [ -n "$first_ratio" ] || first_ratio=$ratio
  printf '%7d realms: realms list %6.2f s, curl %6.2f s, ratio %5.2f (%.2fx the ratio at 50,000)\n' \
    "$n" "$ours" "$ref" "$ratio" "$(echo "scale=2; $ratio / $first_ratio" | bc)"
  kill "$sim_pid"; wait "$sim_pid" 2>/dev/null || true; sim_pid=
done
