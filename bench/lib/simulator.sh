# Sourced by the benches that time the zandrel binary against the realm
# simulator, after `root` is set: takes the build folder from $1, checks
# both binaries, and gives a scratch folder `work` (removed on exit, with the
# simulator stopped) holding a fresh HOME.
#   start_sim SEED_FILE
# (re)starts the simulator with that seed, points the realm `bench` of the
# configuration at it, logs in as admin and sets `url` and `token`.
build=${1:-$root/build}
bin=$build/zandrel
sim_bin=$build/realm-simulator
[ -x "$bin" ] && [ -x "$sim_bin" ] || { echo "build zandrel and realm-simulator in $build first" >&2; exit 1; }

work=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home NO_COLOR=1
mkdir -p "$HOME/.zandrel"

start_sim() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
  rm -f "$work/port"
  "$sim_bin" --seed "$1" --port-file "$work/port" >/dev/null 2>&1 &
  sim_pid=$!
  for _ in $(seq 1200); do [ -s "$work/port" ] && break; sleep 0.05; done
  port=$(cat "$work/port")
  url=http://127.0.0.1:$port
  cat > "$HOME/.zandrel/zandrelctl.yaml" <<EOC
current-realm: bench
realms:
  bench:
    endpoint: $url
    check_updates: false
    current-context: admin
    contexts:
      admin: {user: admin, password: s3cret}
EOC
  rm -f "$HOME/.zandrel/zandrel_tokens.json"
  "$bin" iam users list -o json >/dev/null   # logs in, fills the token cache
  token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["bench_admin_"]["access_token"])' \
    "$HOME/.zandrel/zandrel_tokens.json")
}

alt() { python3 "$root/bench/lib/alternate.py" "$@"; }
