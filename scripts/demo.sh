#!/usr/bin/env bash
# The main job, shown end to end against the realm simulator on a free
# loopback port: an operator manages the realm's identity service, then an
# element developer goes from a new project to an element running in the
# realm (init, build, push, deploy). Images are placeholders made by the
# packer stand-in of tools/packer-standin.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
work=$(mktemp -d)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
started=$(date +%s%N)

"$build/realm-simulator" --port 0 --port-file "$work/port" \
  --seed "$root/tools/realm-simulator/demo-seed.yaml" > "$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
endpoint="http://127.0.0.1:$(cat "$work/port")"

# A clean home, and `zandrel` on PATH as an installed program would be.
export HOME=$work/home
mkdir -p "$HOME" "$work/bin"
ln -s "$build/zandrel" "$work/bin/zandrel"
export PATH=$work/bin:$PATH
# The new project is committed with a git identity of its own.
export GIT_AUTHOR_NAME=Demo GIT_AUTHOR_EMAIL=demo@example.org
export GIT_COMMITTER_NAME=Demo GIT_COMMITTER_EMAIL=demo@example.org
# Deploy polls the realm ten times, 2 s apart; the pause scale shortens that.
export ZANDREL_PAUSE_SCALE=${ZANDREL_PAUSE_SCALE:-0.05}

step() { printf '\n=== %s\n' "$*"; }
# Echoes a command as a user would type it, then runs it.
say() {
  local line="\$" a
  for a in "$@"; do
    if [[ $a =~ ^[A-Za-z0-9_./:=@,+-]+$ ]]; then line+=" $a"; else line+=" '${a//\'/\'\\\'\'}'"; fi
  done
  echo "$line"
  "$@"
}

step "Operator: the commands"
say zandrel --help
step "Operator: list the realm's users"
say zandrel -e "$endpoint" -u admin -p admin iam users list
step "Operator: one user as YAML"
say zandrel -e "$endpoint" -u admin -p admin iam users info admin -o yaml
step "Operator: the projects as JSON"
say zandrel -e "$endpoint" -u admin -p admin iam projects list -o json

step "Developer: describe the realm (local, reached through loopback) and a context"
say zandrel settings set-realm stand -e "$endpoint" --local --meta cidr=127.0.0.0/8 --no-check_updates
say zandrel settings set-context stand -n admin -u admin -p admin
step "Developer: platformize a new project from the command line"
mkdir -p "$work/shop"
say cd "$work/shop"
say zandrel init --project-type generic_project --project-name shop --author-name Demo \
  --author-email demo@example.org --project-url https://example.org/shop \
  --manifest-description 'A demo shop' --repository "file://$work/repo" --enable-pgsql= --ci-cd none
step "Developer: version the project with a git tag"
say git init -q
say git add -A
say git commit -qm init
say git tag 0.1.0
step "Developer: build the element (placeholder images from the packer stand-in)"
echo "\$ export PATH=$root/tools/packer-standin:\$PATH"
export PATH=$root/tools/packer-standin:$PATH
say zandrel build . --no-validate
step "Developer: push the build to a file-system repository"
say zandrel push -d fs --driver-params path="$work/repo" -e output
step "Developer: deploy in local mode (served from this machine)"
say zandrel deploy -e output
step "Developer: the element runs in the realm"
say zandrel ee list

elapsed=$(( ($(date +%s%N) - started) / 1000000 ))
printf '\nDemo finished in %d.%03d s (bound: 30 s)\n' $((elapsed / 1000)) $((elapsed % 1000))
