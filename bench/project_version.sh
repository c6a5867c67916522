#!/usr/bin/env bash
# Times `zandrel get-version` on a repository of 5,000 commits and 500 tags
# against `git describe --tags` in the same run, once with loose tags (as
# after tagging locally) and once with packed ones (as after a clone). Each
# run is a whole process, start-up and loading libgit2 included. Prints mean
# times and the ratio zandrel / git describe; the target is a ratio of at
# most 1.
#
# Usage: bench/project_version.sh [build-dir]   (default: build)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
zandrel=$build/zandrel
[ -x "$zandrel" ] || { echo "build zandrel first: cmake --build $build --target zandrel" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is needed (scripts/deps.sh)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
repo=$work/repo
export GIT_CONFIG_NOSYSTEM=1 HOME=$work

# 5,000 commits, each changing one file; a tag on every tenth commit, every
# other one annotated. HEAD is 9 commits past the newest tag.
git init -q -b main "$repo"
python3 - <<'PY' | git -C "$repo" fast-import --quiet
import sys
out = sys.stdout
t0 = 1700000000
for i in range(1, 5001):
    data = f"line {i}\n"
    out.write(f"commit refs/heads/main\nmark :{i}\n"
              f"committer Bench <bench@example.invalid> {t0 + 60 * i} +0000\n"
              f"data 7\ncommit\n")
    if i > 1:
        out.write(f"from :{i - 1}\n")
    out.write(f"M 644 inline file{i % 50}.txt\ndata {len(data)}\n{data}\n")
    if i % 10 == 1:
        n = i // 10
        name = f"{n // 100}.{n % 100}.0"
        if n % 2:
            out.write(f"tag {name}\nfrom :{i}\n"
                      f"tagger Bench <bench@example.invalid> {t0 + 60 * i} +0000\n"
                      f"data 8\nrelease\n\n")
        else:
            out.write(f"reset refs/tags/{name}\nfrom :{i}\n\n")
PY
git -C "$repo" reset -q --hard
echo "repository: $(git -C "$repo" rev-list --count HEAD) commits, $(git -C "$repo" tag | wc -l) tags"
echo "zandrel get-version: $("$zandrel" get-version "$repo")    git describe --tags: $(git -C "$repo" describe --tags)"

run() {
  local label=$1
  hyperfine -N --warmup 20 --runs 300 --style none --export-json "$work/$label.json" \
    -n ours "$zandrel get-version $repo" -n "git describe" "git -C $repo describe --tags" >/dev/null
  python3 - "$work/$label.json" "$label" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
ours, git = r["ours"]["mean"], r["git describe"]["mean"]
print(f"{sys.argv[2]:>12}: zandrel get-version {ours * 1e3:6.2f} ms ± {r['ours']['stddev'] * 1e3:.2f}   "
      f"git describe --tags {git * 1e3:6.2f} ms ± {r['git describe']['stddev'] * 1e3:.2f}   "
      f"ratio {ours / git:.2f}")
PY
}

# fast-import leaves the tags as loose refs.
run "loose tags"
git -C "$repo" pack-refs --all
run "packed tags"
