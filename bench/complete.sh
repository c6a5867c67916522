#!/usr/bin/env bash
# Answering a shell completion request: the time `zandrel` takes to list the
# candidates of a partial command line, against `zandrel --help` and
# /bin/true (the cost of starting any process), all run in turn in the same
# run. Each command goes through `env` as the completion scripts do.
# Targets: a completion in a few milliseconds (median <= 5 ms) and no more
# than 1.5x `zandrel --help`.
# Usage: bench/complete.sh [build-dir]   (RUNS=N sets the rounds, default 100)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/binary_run.sh"

python3 "$root/bench/lib/alternate.py" --runs "$runs" --warmup 10 --json "$work/complete.json" \
  "top-level commands=env ZANDREL_COMPLETE=bash COMP_CWORD=1 $bin c" \
  "options of a nested command=env ZANDREL_COMPLETE=bash COMP_CWORD=4 $bin compute hypervisors init --p" \
  "zandrel --help=env $bin --help" \
  "/bin/true=env /bin/true"

python3 - "$work/complete.json" <<'PY'
import json, sys
r = {x["name"]: x for x in json.load(open(sys.argv[1]))}
h = r["zandrel --help"]["median_ms"]
t = r["/bin/true"]["median_ms"]
for name in ("top-level commands", "options of a nested command"):
    m = r[name]["median_ms"]
    print(f"{name + ':':32s} {m:6.2f} ms (target <= 5 ms), {m / h:5.2f}x --help (target <= 1.5), {m / t:5.2f}x /bin/true")
PY
