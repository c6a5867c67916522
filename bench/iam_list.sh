#!/usr/bin/env bash
# `zandrel iam users list` over 10,000 and 100,000 users served by the
# realm simulator, against fetching the same list with curl, the commands
# run in turn; and a command with a cached token against one that has to log
# in. Prints median times, the ratios (targets: table <= 2x curl, JSON <=
# 1.5x curl), the token requests of a cached run (target 0) and peak memory
# per response byte (target < 2).
#
# Usage: bench/iam_list.sh [build-dir]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib/simulator.sh"
runs=${RUNS:-20}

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

for n in 10000 100000; do
  make_seed $n > "$work/seed$n.yaml"
  start_sim "$work/seed$n.yaml"
  bytes=$(curl -s -H "Authorization: Bearer $token" "$url/v1/iam/users/" | wc -c)
  echo "users: $n, response: $bytes bytes"
  # curl sends the request zandrel sends (it asks for gzip or deflate).
  alt --runs "$([ $n = 10000 ] && echo "$runs" || echo $((runs / 4 + 1)))" --warmup 1 --json "$work/list$n.json" \
    "curl=curl -s --compressed -o /dev/null -H 'Accept-Encoding: gzip, deflate' -H 'Authorization: Bearer $token' $url/v1/iam/users/" \
    "zandrel table=$bin iam users list" \
    "zandrel -o json=$bin iam users list -o json"
  python3 - "$work/list$n.json" "$bytes" <<'PY'
import json, sys
r = {x["name"]: x for x in json.load(open(sys.argv[1]))}
b = int(sys.argv[2])
print(f"  table / curl {r['zandrel table']['ratio_to_first']:.2f} (target <= 2), "
      f"json / curl {r['zandrel -o json']['ratio_to_first']:.2f} (target <= 1.5), "
      # Peaks above the launcher's floor (curl stays below it).
      f"peak memory per response byte: table {(r['zandrel table']['max_rss_kib'] - r['curl']['max_rss_kib']) * 1024 / b:.2f}, "
      f"json {(r['zandrel -o json']['max_rss_kib'] - r['curl']['max_rss_kib']) * 1024 / b:.2f} (target < 2)")
PY
done

# A cached token against a login on every run (the cache removed first).
start_sim "$work/seed10000.yaml"
echo "a cached token against logging in (10,000 users):"
alt --runs "$runs" --warmup 1 "cached=$bin iam roles list" "login=sh -c 'rm -f $HOME/.zandrel/zandrel_tokens.json; exec $bin iam roles list'"
"$bin" iam roles list >/dev/null   # refill the cache
curl -s -X POST -d '' "$url/__sim/reset" >/dev/null
"$bin" iam users list >/dev/null
echo "token requests of a run with a cached token: $(curl -s "$url/__sim/stats" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token_requests"])') (target 0)"
