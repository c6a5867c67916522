#!/usr/bin/env bash
# `zandrel iam users list` over 10,000 and 100,000 users served by the
# realm simulator, in every output format, against fetching the same list
# with curl, the commands run in turn; and a command with a cached token
# against one that has to log in. Prints median times, the ratios (targets
# at 10,000: table and JSON <= 1.3x curl), the token requests of a cached
# run (target 0), peak memory per response byte in every format (target
# <= 1.5; `-o template=` too, which renders the list record by record) and
# the md5 of every format's output (to compare before and after a change: no
# output byte may change).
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
print("  - {uuid: 00000000-0000-4000-8000-000000000000, username: admin, password: s3cret, email: admin@example.org}")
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
    "zandrel -o json=$bin iam users list -o json" \
    "zandrel -o yaml=$bin iam users list -o yaml" \
    "zandrel -o html=$bin iam users list -o html" \
    "zandrel -o template=$bin iam users list -o 'template={% for u in items %}{{ u.username }} {{ u.email }}{{ \"\\n\" }}{% endfor %}'"
  sums=""
  for f in table json yaml html; do
    sums+=" $f $("$bin" iam users list -o $f | md5sum | cut -c1-32)"
  done
  python3 - "$work/list$n.json" "$bytes" <<'PY'
import json, sys
r = {x["name"]: x for x in json.load(open(sys.argv[1]))}
b = int(sys.argv[2])
print(f"  table / curl {r['zandrel table']['ratio_to_first']:.2f}, "
      f"json / curl {r['zandrel -o json']['ratio_to_first']:.2f} (targets at 10,000: <= 1.3), "
      f"yaml / curl {r['zandrel -o yaml']['ratio_to_first']:.2f}, html / curl {r['zandrel -o html']['ratio_to_first']:.2f}")
# Peaks above the launcher's floor (curl stays below it).
peaks = ", ".join(f"{f} {(r['zandrel ' + k]['max_rss_kib'] - r['curl']['max_rss_kib']) * 1024 / b:.2f}"
                  for f, k in (("table", "table"), ("json", "-o json"), ("yaml", "-o yaml"), ("html", "-o html"),
                               ("template", "-o template")))
print(f"  peak memory per response byte: {peaks} (target <= 1.5)")
PY
  echo "  output md5:$sums"
done

# A cached token against a login on every run (the cache removed first).
start_sim "$work/seed10000.yaml"
echo "a cached token against logging in (10,000 users):"
alt --runs "$runs" --warmup 1 "cached=$bin iam roles list" "login=sh -c 'rm -f $HOME/.zandrel/zandrel_tokens.json; exec $bin iam roles list'"
"$bin" iam roles list >/dev/null   # refill the cache
curl -s -X POST -d '' "$url/__sim/reset" >/dev/null
"$bin" iam users list >/dev/null
echo "token requests of a run with a cached token: $(curl -s "$url/__sim/stats" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token_requests"])') (target 0)"
