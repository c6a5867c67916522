#!/usr/bin/env bash
# Runs the README's shell blocks marked runnable, in order, as one bash
# session in a clean home, and checks that they succeed and print what the
# README promises. Blocks marked `sh runnable server` are started in the
# background and waited for until their port accepts connections.
#
# The README's fixed addresses and paths are mapped for the run: the
# simulator's port 11010 and the web server's port 8080 to free ports, /tmp/
# to a private folder, and build/ to the build directory.
#
#   run_readme.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
pick_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    port_free "$p" && [ "$p" != "${sim_port:-}" ] && { echo "$p"; return; }
  done
}
sim_port=$(pick_port)
web_port=$(pick_port)

# Blocks as "<kind> <line>" headers followed by their text, the fence's
# indentation removed.
extract() {
  awk '
    !inside && match($0, /^ *```sh runnable( server)?$/) {
      inside = 1; indent = index($0, "`") - 1
      kind = ($0 ~ /server$/) ? "server" : "run"
      printf "@@block %s %d\n", kind, NR + 1
      next
    }
    inside && $0 ~ /^ *```$/ { inside = 0; next }
    inside { print substr($0, indent + 1) }
  ' "$src/README.md"
}

# One session script: each block announces itself, servers go to the
# background and are waited for.
script=$work/session.sh
{
  echo 'set -eo pipefail'
  echo "cd '$src'"
  echo "wait_port() { for _ in \$(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/\$1) 2>/dev/null && return; sleep 0.05; done; echo \"nothing listens on port \$1\" >&2; return 1; }"
  kind=""
  flush() {
    [ -z "$kind" ] && return
    if [ "$kind" = server ]; then
      port=$web_port
      grep -q "$sim_port" <<<"$body" && port=$sim_port
      printf 'echo "### README line %s (background)"\n(\n%s\n) > "%s/server-%s.log" 2>&1 &\necho $! >> "%s/pids"\nwait_port %s\n' \
        "$line" "$body" "$work" "$line" "$work" "$port"
    else
      printf 'echo "### README line %s"\n%s\n' "$line" "$body"
    fi
  }
  body=""
  while IFS= read -r l; do
    if [[ $l =~ ^@@block\ (run|server)\ ([0-9]+)$ ]]; then
      flush
      kind=${BASH_REMATCH[1]} line=${BASH_REMATCH[2]} body=""
      continue
    fi
    l=${l//11010/$sim_port}
    l=${l//8080/$web_port}
    l=${l//\/tmp\//$work/tmp/}
    l=$(sed -E "s#\\\$PWD/build([:/ ]|\$)#$build\\1#g; s#(^|[ (=])build/#\\1$build/#g" <<<"$l")
    body+=${body:+$'\n'}$l
  done < <(extract)
  flush
} > "$script"

mkdir -p "$work/home" "$work/tmp"
: > "$work/pids"
log=$work/session.log
status=0
# A clean home with a git identity, as on a newcomer's configured machine;
# the documented pause scale shortens the deploy polls.
env -i PATH="/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin" HOME="$work/home" TERM=dumb NO_COLOR=1 \
  LANG=C.UTF-8 ZANDREL_PAUSE_SCALE=0.01 \
  GIT_AUTHOR_NAME=Newcomer GIT_AUTHOR_EMAIL=newcomer@example.org \
  GIT_COMMITTER_NAME=Newcomer GIT_COMMITTER_EMAIL=newcomer@example.org \
  bash "$script" > "$log" 2>&1 < /dev/null || status=$?
while read -r p; do pids+=("$p"); done < "$work/pids"

if [ "$status" != 0 ]; then
  cat "$log"
  echo "README session failed with status $status after the block announced last above"
  exit 1
fi

# What the README promises the reader sees.
expected=(
  "Context 'admin' for realm 'sim' set"
  "Compressing hello to hello.raw.zst"
  "Pushed hello.yaml to http://127.0.0.1:$web_port/zandrel-elements/hello/1.0.0/"
  "Repository web was refreshed successfully"
  "Element hello (1.0.0) was deployed successfully"
  "Element hello (1.1.0) was deployed successfully"
  "Element hello (1.1.0 -> 1.0.0) was updated successfully"
  "Element hello (1.0.0 -> 1.2.0) was updated successfully"
  "Element hello was uninstalled successfully"
  "Converting shop to qcow2"
)
missing=0
for e in "${expected[@]}"; do
  if ! grep -qF -- "$e" "$log"; then
    echo "missing from the README session's output: $e"
    missing=1
  fi
done
if [ "$missing" != 0 ]; then
  cat "$log"
  exit 1
fi
echo "README session passed: $(grep -c '^### README line' "$log") blocks"
