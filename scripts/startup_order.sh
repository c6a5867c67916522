#!/usr/bin/env bash
# Writes src/app/startup_order.txt: the functions of the zandrel binary that
# its start-ups run (`--help`, `version`, a group's help and two completion
# queries), as symbol names for the linker to lay side by side
# (CMakeLists.txt). Run it after a change that moves start-up work, then
# rebuild; a stale list costs only page faults, never correctness.
# Usage: scripts/startup_order.sh [build-dir]   (needs valgrind)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build}/zandrel
[ -x "$bin" ] || { echo "build $bin first" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home NO_COLOR=1
mkdir -p "$HOME"

# profile NAME [VAR=VALUE...] COMMAND...
profile() {
  local name=$1 vars=()
  shift
  while [[ $1 == *=* ]]; do vars+=("$1"); shift; done
  env "${vars[@]}" valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/$name.out" "$@" \
    >/dev/null 2>&1 || true
}
profile help "$bin" --help
profile version "$bin" version
profile group "$bin" iam --help
profile top ZANDREL_COMPLETE=bash COMP_CWORD=1 "$bin" c
profile nested ZANDREL_COMPLETE=bash COMP_CWORD=4 "$bin" compute hypervisors init --p

# Function names of the binary itself (not of libc or the loader), in the
# order the profiles first name them.
python3 - "$bin" "$work"/*.out > "$root/src/app/startup_order.txt" <<'PY'
import re, sys
binary = sys.argv[1]
seen = []
known = set()
for path in sys.argv[2:]:
    objects, current = {}, None
    for line in open(path):
        m = re.match(r"^(c?ob)=\((\d+)\)(?: (.*))?", line)
        if m:
            if m.group(3):
                objects[m.group(2)] = m.group(3)
            if m.group(1) == "ob":
                current = objects.get(m.group(2))
            continue
        m = re.match(r"^fn=\(\d+\) (.*)", line)
        if m and current and current.endswith("/" + binary.rsplit("/", 1)[-1]):
            name = m.group(1).split("'")[0]
            if name not in known:
                known.add(name)
                seen.append(name)
print("\n".join(seen))
PY
echo "$(wc -l < "$root/src/app/startup_order.txt") functions in src/app/startup_order.txt"
