#!/usr/bin/env bash
# Whole-process start-up of zandrel (`--help`, `version`, a completion query),
# bare and with configurations of 50, 500 and 5,000 realms, against
# /bin/true, `git --version` and `/usr/bin/python3 -c pass`, all run in turn
# in the same run. Fails when `--help`, `version` or the completion query
# takes more than 0.8x the median time of `git --version`.
# Usage: bench/startup.sh [build-dir]   (RUNS=N sets the rounds, default 100)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/binary_run.sh"
export ZANDREL_DATA_DIR=$work/project/data
mkdir -p "$ZANDREL_DATA_DIR"

# Configurations of N realms, each with three contexts (50 realms is about
# 1,000 lines).
realms() {
  echo "current-realm: realm-0"
  echo "realms:"
  for i in $(seq 0 $(($1 - 1))); do
    cat <<EOR
  realm-$i:
    endpoint: http://10.$((i / 256)).$((i % 256)).1/api/core
    check_updates: false
    local: true
    skip_tls_verify: false
    meta:
      cidr: 10.$((i / 256)).$((i % 256)).0/24
    current-context: admin
    contexts:
      admin:
        user: admin
        password: secret-$i
      dev:
        user: dev
        access_token: token-$i
        refresh_token: refresh-$i
      ci:
        login: ci
        password: ci-$i
        ttl: 3600
EOR
  done
}
for n in 50 500 5000; do realms $n > "$work/realms$n.yaml"; done
echo "configuration of 50 realms: $(wc -l < "$work/realms50.yaml") lines, 5000 realms: $(wc -c < "$work/realms5000.yaml") bytes"

# The cheapest command that loads the configuration and runs the start-up.
cfg_cmd=version

# Every command in turn, so that load changes on this shared machine hit
# all of them alike; ratios are against `zandrel --help`.
python3 "$root/bench/lib/alternate.py" --runs "$runs" --warmup 10 --json "$work/startup.json" \
  "zandrel --help=$bin --help" \
  "zandrel version=$bin version" \
  "zandrel completion=ZANDREL_COMPLETE=bash COMP_CWORD=2 $bin iam u" \
  "zandrel, 50 realms=$bin --config $work/realms50.yaml $cfg_cmd" \
  "zandrel, 500 realms=$bin --config $work/realms500.yaml $cfg_cmd" \
  "zandrel, 5000 realms=$bin --config $work/realms5000.yaml $cfg_cmd" \
  "/bin/true=/bin/true" \
  "git --version=git --version" \
  "/usr/bin/python3 -c pass=/usr/bin/python3 -c pass"

status=0
python3 - "$work/startup.json" <<'PY' || status=$?
import json, sys
r = {x["name"]: x for x in json.load(open(sys.argv[1]))}
h = r["zandrel --help"]["median_ms"]
print()
print(f"50 realms / --help:            {r['zandrel, 50 realms']['median_ms'] / h:5.2f}  (target <= 1.5)")
print(f"growth 50 -> 500 -> 5000 realms (above --help): "
      f"{(r['zandrel, 500 realms']['median_ms'] - h) / max(r['zandrel, 50 realms']['median_ms'] - h, 1e-3):.1f}x, "
      f"{(r['zandrel, 5000 realms']['median_ms'] - h) / max(r['zandrel, 50 realms']['median_ms'] - h, 1e-3):.1f}x  (linear: 10x, 100x)")
print(f"peak memory with 5000 realms:  {r['zandrel, 5000 realms']['max_rss_kib'] / 1024:.1f} MiB "
      f"(--help: {r['zandrel --help']['max_rss_kib'] / 1024:.1f} MiB)")
print(f"python3 -c pass / --help:      {r['/usr/bin/python3 -c pass']['median_ms'] / h:5.1f}")
print(f"git --version / --help:        {r['git --version']['median_ms'] / h:5.2f}")
print(f"--help / /bin/true:            {h / r['/bin/true']['median_ms']:5.2f}")
g = r["git --version"]["median_ms"]
missed = 0
for name in ("zandrel --help", "zandrel version", "zandrel completion"):
    ratio = r[name]["median_ms"] / g
    missed += ratio > 0.8
    print(f"{name + ' / git --version:':34s} {ratio:5.2f}  (target <= 0.8)")
sys.exit(1 if missed else 0)
PY
echo "shared objects of zandrel:"
ldd "$bin" | sed 's/^/  /'
exit $status
