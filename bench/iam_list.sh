#!/usr/bin/env bash
# `zandrel iam users list` over 10,000 users served by the realm simulator,
# against fetching the same list with curl in the same run; and a command
# with a cached token against one that has to log in. Prints mean times,
# the ratios (targets: table <= 3x curl, JSON <= 2x curl), the token
# requests of a cached run (target 0) and peak memory for 1,000 and 10,000
# users (it should grow with the response, not faster).
#
# Usage: bench/iam_list.sh [build-dir]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bin=$build/zandrel
sim_bin=$build/realm-simulator
[ -x "$bin" ] && [ -x "$sim_bin" ] || { echo "build zandrel and realm-simulator in $build first" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is needed (scripts/deps.sh)" >&2; exit 1; }
runs=${RUNS:-20}

work=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home NO_COLOR=1
mkdir -p "$HOME/.zandrel"

# N users in a seed file (the first is the one who logs in).
make_seed() {
  python3 - "$1" <<'PY'
import sys
n = int(sys.argv[1])
print("users:")
print("  - {username: admin, password: s3cret, email: admin@example.org}")
for i in range(1, n):
    print(f"  - {{uuid: 00000000-0000-4000-8000-{i:012d}, username: user{i:05d}, password: p{i}, "
          f"email: user{i:05d}@example.org, first_name: First{i}, last_name: Last{i}}}")
PY
}

start_sim() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
  rm -f "$work/port"
  "$sim_bin" --seed "$1" --port-file "$work/port" >/dev/null 2>&1 &
  sim_pid=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
  port=$(cat "$work/port")
  url=http://127.0.0.1:$port
  cat > "$HOME/.zandrel/zandrelctl.yaml" <<EOC
current-realm: bench
realms:
  bench:
    endpoint: $url
    check_updates: false
    current-context: admin
    contexts:
      admin: {user: admin, password: s3cret}
EOC
  rm -f "$HOME/.zandrel/zandrel_tokens.json"
  "$bin" iam users list -o json >/dev/null   # logs in, fills the token cache
  token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["bench_admin_"]["access_token"])' \
    "$HOME/.zandrel/zandrel_tokens.json")
}

make_seed 10000 > "$work/seed10k.yaml"
make_seed 1000 > "$work/seed1k.yaml"
start_sim "$work/seed10k.yaml"
bytes=$(curl -s -H "Authorization: Bearer $token" "$url/v1/iam/users/" | wc -c)
echo "users: 10000, response: $bytes bytes"

# curl sends the request zandrel sends (it asks for gzip or deflate); the
# uncompressed fetch is shown for reference.
hyperfine -N --warmup 2 --runs "$runs" --export-json "$work/list.json" \
  -n curl "curl -s --compressed -o /dev/null -H 'Accept-Encoding: gzip, deflate' -H 'Authorization: Bearer $token' $url/v1/iam/users/" \
  -n curl-plain "curl -s -o /dev/null -H 'Authorization: Bearer $token' $url/v1/iam/users/" \
  -n table "$bin iam users list" \
  -n json "$bin iam users list -o json" >/dev/null

# A cached token against a login on every run (the cache removed first).
hyperfine -N --warmup 2 --runs "$runs" --export-json "$work/login.json" \
  -n cached "$bin iam roles list" \
  -n login --prepare "rm -f $HOME/.zandrel/zandrel_tokens.json" "$bin iam roles list" >/dev/null
"$bin" iam roles list >/dev/null   # refill the cache
curl -s -X POST -d '' "$url/__sim/reset" >/dev/null
"$bin" iam users list >/dev/null
cached_token_requests=$(curl -s "$url/__sim/stats" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token_requests"])')

peak_kib() { /usr/bin/time -f %M "$bin" iam users list -o json 2>&1 >/dev/null | tail -1; }
rss10k=$(peak_kib)
start_sim "$work/seed1k.yaml"
bytes1k=$(curl -s -H "Authorization: Bearer $token" "$url/v1/iam/users/" | wc -c)
rss1k=$(peak_kib)

python3 - "$work/list.json" "$work/login.json" "$cached_token_requests" "$bytes" "$rss10k" "$bytes1k" "$rss1k" <<'PY'
import json, sys
lst = {r["command"]: r["mean"] for r in json.load(open(sys.argv[1]))["results"]}
log = {r["command"]: r["mean"] for r in json.load(open(sys.argv[2]))["results"]}
tokens, b10, r10, b1, r1 = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7])
ms = lambda s: f"{s * 1000:.1f} ms"
print(f"curl fetch:        {ms(lst['curl'])}   (without compression: {ms(lst['curl-plain'])})")
print(f"zandrel table:     {ms(lst['table'])}   ratio {lst['table'] / lst['curl']:.2f} (target <= 3)")
print(f"zandrel -o json:   {ms(lst['json'])}   ratio {lst['json'] / lst['curl']:.2f} (target <= 2)")
print(f"against the uncompressed fetch: table {lst['table'] / lst['curl-plain']:.2f}, json {lst['json'] / lst['curl-plain']:.2f}")
print(f"cached token:      {ms(log['cached'])}")
print(f"login every time:  {ms(log['login'])}   ratio cached/login {log['cached'] / log['login']:.2f}")
print(f"token requests of a run with a cached token: {tokens} (target 0)")
print(f"peak memory, 1,000 users:  {r1} KiB for {b1} bytes")
print(f"peak memory, 10,000 users: {r10} KiB for {b10} bytes")
print(f"memory growth {(r10 - r1) * 1024 / max(1, b10 - b1):.1f} bytes per response byte")
PY
