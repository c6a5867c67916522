#!/usr/bin/env bash
# Times `zandrel get-version` on a repository of 5,000 commits and 500 tags
# against `git describe --tags`, the two run in turn, once with loose tags
# (as after tagging locally) and once with packed ones (as after a clone).
# Each run is a whole process with its start-up. zandrel reads refs and
# objects in process here (no git child); only layouts it leaves to git
# (shallow, alternates, replace refs, extensions, GIT_* overrides) start
# `git log`. Prints median times and the ratio zandrel / git describe (the
# x column); the target is a ratio of at most 1 in both cases.
#
# Usage: bench/project_version.sh [build-dir]   (default: build)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
zandrel=$build/zandrel
[ -x "$zandrel" ] || { echo "build zandrel first: cmake --build $build --target zandrel" >&2; exit 1; }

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
  echo "$1:"
  python3 "$here/bench/lib/alternate.py" --runs "${RUNS:-200}" --warmup 10 \
    "git describe --tags=git -C $repo describe --tags" "zandrel get-version=$zandrel get-version $repo"
}

# fast-import leaves the tags as loose refs.
run "loose tags"
git -C "$repo" pack-refs --all
run "packed tags"
