#!/usr/bin/env bash
# Times the whole manifest validation (manifest-bench: base schema, schema
# extended by 5 API descriptions, references replaced by examples,
# extended check) against Python's jsonschema doing just the two schema
# checks on the same documents, in the same run, for 500 and 5,000
# resources. Prints mean times (best of ROUNDS rounds, default 5), the ratio reference / ours (target: at
# least 5) and the growth from 500 to 5,000 resources (linear is 10).
#
# Usage: bench/manifest_validation.sh [build-dir]   (default: build)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
bench_bin=$build/manifest-bench
[ -x "$bench_bin" ] || { echo "build manifest-bench first: cmake --build $build --target manifest-bench" >&2; exit 1; }
/usr/bin/python3 -c 'import jsonschema' 2>/dev/null || { echo "python3-jsonschema is needed (scripts/deps.sh)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ZANDREL_DATA_DIR=${ZANDREL_DATA_DIR:-$here/data}

reference() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import json, sys, time
from jsonschema import Draft4Validator
from jsonschema.exceptions import best_match

d, repeat = sys.argv[1], int(sys.argv[2])
load = lambda n: json.load(open(f"{d}/{n}.json"))
base, extended, manifest, mutated = load("base"), load("extended"), load("manifest"), load("mutated")

def validate():
    for schema, doc in ((base, manifest), (extended, mutated)):
        err = best_match(Draft4Validator(schema).iter_errors(doc))
        if err is not None:
            raise SystemExit(f"reference found a violation: {err.message}")

validate()
t0 = time.perf_counter()
for _ in range(repeat):
    validate()
print(f"{(time.perf_counter() - t0) * 1e3 / repeat:.3f}")
PY
}

# The machine is shared: rounds alternate between the two sides and each
# side's best round counts.
rounds=${ROUNDS:-5}
best() { /usr/bin/python3 -c 'import sys; print(min(map(float, sys.argv[1:])))' "$@"; }

declare -A ours theirs
for n in 500 5000; do
  mkdir -p "$work/$n"
  repeat=$((n == 500 ? 30 : 4))
  o=() t=()
  for ((r = 0; r < rounds; r++)); do
    o+=("$("$bench_bin" "$n" "$work/$n" "$repeat" | awk '/^ms /{print $2}')")
    t+=("$(reference "$work/$n" "$repeat")")
  done
  ours[$n]=$(best "${o[@]}")
  theirs[$n]=$(best "${t[@]}")
  /usr/bin/python3 -c "import sys; o, t = map(float, sys.argv[2:]); print(f'{sys.argv[1]:>5} resources: ours {o:8.2f} ms   jsonschema {t:8.2f} ms   ratio jsonschema/ours {t / o:5.1f}')" \
    "$n" "${ours[$n]}" "${theirs[$n]}"
done
/usr/bin/python3 -c "import sys; a, b, c, d = map(float, sys.argv[1:]); print(f'growth 500 -> 5000 resources: ours x{b / a:.1f}, jsonschema x{d / c:.1f} (linear: x10)')" \
  "${ours[500]}" "${ours[5000]}" "${theirs[500]}" "${theirs[5000]}"
