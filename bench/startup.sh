#!/usr/bin/env bash
# Whole-process start-up of zandrel against /bin/true and `python3 -c pass`,
# measured in the same run. Usage: bench/startup.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bin=$build/zandrel
[ -x "$bin" ] || { echo "build $bin first (scripts/build.sh)" >&2; exit 1; }
runs=${RUNS:-300}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home NO_COLOR=1
mkdir -p "$HOME"
export ZANDREL_DATA_DIR=$work/project/data
mkdir -p "$ZANDREL_DATA_DIR"

# A configuration of 50 realms, each with three contexts.
cfg=$work/realms50.yaml
{
  echo "current-realm: realm-0"
  echo "realms:"
  for i in $(seq 0 49); do
    cat <<EOR
  realm-$i:
    endpoint: http://10.0.$i.1/api/core
    check_updates: false
    local: true
    skip_tls_verify: false
    meta:
      cidr: 10.0.$i.0/24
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
} > "$cfg"

# The cheapest command that loads the configuration and runs the start-up.
if "$bin" version >/dev/null 2>&1; then cfg_cmd="version"; else cfg_cmd="-s dumphelp"; fi

python_path=$(command -v python3)
real_python=/usr/bin/python3
[ -x "$real_python" ] || real_python=$python_path

measure() {  # prints mean milliseconds of $runs runs of the given command
  python3 - "$runs" "$@" <<'PY'
import subprocess, sys, time
runs = int(sys.argv[1]); cmd = sys.argv[2:]
for _ in range(10):
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
samples = []
for _ in range(runs):
    t = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    samples.append(time.perf_counter() - t)
samples.sort()
print(f"{1000 * samples[len(samples) // 2]:.3f}")
PY
}

true_ms=$(measure /bin/true)
help_ms=$(measure "$bin" --help)
cfg_ms=$(measure "$bin" --config "$cfg" $cfg_cmd)
pyp_ms=$(measure "$python_path" -c pass)
pyr_ms=$(RUNS=$((runs / 3)) measure "$real_python" -c pass)

ratio() { python3 -c "print(f'{$1 / $2:.1f}')"; }
printf '%-48s %9s ms (median of %d)\n' "/bin/true" "$true_ms" "$runs"
printf '%-48s %9s ms\n' "zandrel --help" "$help_ms"
printf '%-48s %9s ms\n' "zandrel --config <50 realms> $cfg_cmd" "$cfg_ms"
printf '%-48s %9s ms\n' "python3 -c pass ($python_path)" "$pyp_ms"
printf '%-48s %9s ms\n' "python3 -c pass ($real_python)" "$pyr_ms"
echo
echo "ratio python3 -c pass / zandrel --help:            $(ratio "$pyp_ms" "$help_ms")x (target >= 50x)"
echo "ratio python3 -c pass / zandrel with 50 realms:    $(ratio "$pyp_ms" "$cfg_ms")x"
echo "ratio $real_python -c pass / zandrel --help:   $(ratio "$pyr_ms" "$help_ms")x"
echo "ratio zandrel --help / /bin/true:                  $(ratio "$help_ms" "$true_ms")x"
echo "shared objects of zandrel:"
ldd "$bin" | sed 's/^/  /'
