#!/usr/bin/env bash
# Times the template engine (template-bench) against the reference engine
# (python3-jinja2) on a generated 2,000-line manifest template whose loops
# run over 1,000 items, in the same run and on the same variables. Checks
# first that both render the same text. Prints the mean time per render,
# with parsing ("parse+render") and with a template parsed once ("render"),
# and the ratios reference / ours; the targets are ratios of at least 20
# (parse+render) and 15 (render). Both sides measure processor time of their
# own process, so that other work on the machine disturbs the ratio less.
#
# The machine may be busy and the reference engine's own time varies: the
# two engines are timed alternately over several trials, and the median of
# the trials' ratios is printed with their spread (lowest to highest).
#
# Usage: bench/template_render.sh [build-dir] [rounds] [trials]   (default: build, 20, 5)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
rounds=${2:-20}
trials=${3:-5}
bench_bin=$build/template-bench
[ -x "$bench_bin" ] || { echo "build template-bench first: cmake --build $build --target template-bench" >&2; exit 1; }
python=/usr/bin/python3
"$python" -c 'import jinja2' 2>/dev/null || { echo "python3-jinja2 is needed (scripts/deps.sh)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The template: a manifest of 40 resource sections, every fourth one with a
# loop over the 1,000 items, using lookups, filters, tests and conditions.
"$python" - "$work" <<'PY'
import json, sys
work = sys.argv[1]
lines = [
    "# Manifest of {{ name }} {{ version }}",
    "name: {{ name }}",
    "version: \"{{ version }}\"",
    "manifests: {{ manifests | tojson }}",
    "description: >-",
    "  Element {{ name | title }} with {{ items | length }} services",
    "  and {{ items | selectattr('enabled') | list | length }} enabled.",
    "requirements:",
    "  core: \">=1.0.0\"",
    "resources:",
]
for s in range(40):
    lines += [
        f"  section_{s}:",
        f"    kind: group",
        f"    image: \"{{{{ images.core }}}}\"",
        f"    replicas: {{{{ replicas * {s % 3 + 1} }}}}",
        f"    debug: {{{{ debug | lower }}}}",
        f"    labels:",
        f"      team: \"{{{{ owner | default('platform') }}}}\"",
        f"      tier: \"{'backend' if s % 2 else 'frontend'}\"",
    ]
    if s % 4 == 0:
        lines += [
            "    services:",
            "{%- for item in items %}",
            f"      - name: \"{{{{ item.name }}}}-{s}\"",
            "        port: {{ item.port + loop.index0 }}",
            "        protocol: {{ item.proto | default('tcp') | upper }}",
            "        enabled: {{ item.enabled }}",
            "        tags: {{ item.tags | join(',') }}",
            "{%- if item.env %}",
            "        env:",
            "{%- for key, value in item.env.items() %}",
            "          {{ key }}: \"{{ value }}\"",
            "{%- endfor %}",
            "{%- endif %}",
            "{%- if not loop.last %}",
            "        next: {{ loop.nextitem.name }}",
            "{%- endif %}",
            "{%- endfor %}",
        ]
    filler = 37 if s % 4 else 21
    for k in range(filler):
        lines.append(f"    option_{k}: {{{{ options.o{k % 10} | default('none') }}}}" if k % 3 == 0
                     else f"    static_{k}: value {s}.{k}")
lines.append("summary: {{ items | map(attribute='name') | select('string') | list | length }} items")
while len(lines) < 2000:
    lines.append(f"# padding line {len(lines)}")
open(f"{work}/manifest.yaml.j2", "w").write("\n".join(lines[:2000]) + "\n")

items = [{
    "name": f"svc{i:04d}",
    "port": 8000 + i,
    **({"proto": "udp"} if i % 5 == 0 else {}),
    "enabled": i % 3 != 0,
    "tags": [f"t{i % 7}", f"g{i % 11}"],
    "env": {"LEVEL": str(i % 4), "ZONE": f"z{i % 3}"} if i % 2 == 0 else {},
} for i in range(1000)]
variables = {
    "name": "bench", "version": "1.0.0", "manifests": ["manifest.yaml.j2"],
    "images": {"core": "urn:images:0123", "core_raw_zst": "urn:images:0123"},
    "replicas": 3, "debug": False, "owner": "bench-team",
    "options": {f"o{k}": f"opt{k}" for k in range(0, 10, 2)},
    "items": items,
}
json.dump(variables, open(f"{work}/vars.json", "w"))
PY

tmpl=$work/manifest.yaml.j2
vars=$work/vars.json
echo "template: $(wc -l < "$tmpl") lines; loops over 1000 items"

"$bench_bin" "$tmpl" "$vars" > "$work/ours.txt"
"$python" - "$tmpl" "$vars" > "$work/reference.txt" <<'PY'
import json, sys, jinja2
src = open(sys.argv[1]).read()
sys.stdout.write(jinja2.Environment().from_string(src).render(**json.load(open(sys.argv[2]))))
PY
if ! cmp -s "$work/ours.txt" "$work/reference.txt"; then
  echo "outputs differ:" >&2
  diff "$work/ours.txt" "$work/reference.txt" | head -20 >&2
  exit 1
fi
echo "output: $(wc -l < "$work/ours.txt") lines, identical to the reference engine"

cat > "$work/reference_timing.py" <<'PY'
import json, sys, time, jinja2
src = open(sys.argv[1]).read()
variables = json.load(open(sys.argv[2]))
rounds = int(sys.argv[3])
env = jinja2.Environment()
t0 = time.process_time()
for _ in range(rounds):
    env.from_string(src).render(**variables)
t1 = time.process_time()
template = env.from_string(src)
for _ in range(rounds):
    template.render(**variables)
t2 = time.process_time()
print(f"parse+render {(t1 - t0) * 1000 / rounds:.4f}")
print(f"render {(t2 - t1) * 1000 / rounds:.4f}")
PY

for ((t = 1; t <= trials; t++)); do
  "$bench_bin" "$tmpl" "$vars" "$rounds" > "$work/ours.$t"
  "$python" "$work/reference_timing.py" "$tmpl" "$vars" "$rounds" > "$work/reference.$t"
done

"$python" - "$work" "$trials" <<'PY'
import sys
work, trials = sys.argv[1], int(sys.argv[2])
def parse(path):
    return {k: float(v) for k, v in (line.rsplit(" ", 1) for line in open(path).read().splitlines())}
ours = [parse(f"{work}/ours.{t}") for t in range(1, trials + 1)]
ref = [parse(f"{work}/reference.{t}") for t in range(1, trials + 1)]
import statistics
targets = {"parse+render": 20, "render": 15}
for key in ("parse+render", "render"):
    o = statistics.median(x[key] for x in ours)
    r = statistics.median(x[key] for x in ref)
    ratios = sorted(b[key] / a[key] for a, b in zip(ours, ref))
    print(f"{key:>13}: ours {o:8.3f} ms   jinja2 {r:8.3f} ms   ratio {statistics.median(ratios):6.1f}x "
          f"(median of {trials} trials, spread {ratios[0]:.1f}x to {ratios[-1]:.1f}x; target >= {targets[key]}x)")
PY
