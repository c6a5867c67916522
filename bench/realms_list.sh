#!/usr/bin/env bash
# `zandrel realms list` over 50,000, 100,000 and 300,000 realms of the
# ecosystem service (served by the realm simulator), against fetching the
# same list with curl, the commands run in turn. Prints the ratio to curl for
# each size: merging the three sources is linear when the ratio stays flat as
# the list grows (target: the ratio at 300,000 at most 1.5x the ratio at
# 50,000).
#
# Usage: bench/realms_list.sh [build-dir]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib/simulator.sh"
runs=${RUNS:-3}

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

first=
for n in 50000 100000 300000; do
  make_seed $n > "$work/seed$n.yaml"
  start_sim "$work/seed$n.yaml"
  alt --runs "$runs" --json "$work/list$n.json" \
    "curl=curl -s --compressed -o /dev/null -H 'Authorization: Bearer $token' $url/api/ecosystem/v1/realms/" \
    "zandrel=$bin realms list"
  ratio=$(python3 -c 'import json,sys; print([x for x in json.load(open(sys.argv[1])) if x["name"] == "zandrel"][0]["ratio_to_first"])' \
    "$work/list$n.json")
  first=${first:-$ratio}
  python3 -c 'import sys; n, r, f = sys.argv[1:]; print(f"realms: {n}, realms list / curl {float(r):.2f}, "
                                                        f"{float(r) / float(f):.2f}x the ratio at 50,000 (target <= 1.5)")' \
    "$n" "$ratio" "$first"
done
