# Sourced by the benches that time the zandrel binary alone, after `root`
# is set: takes the build folder from $1, checks the binary, and gives a
# scratch folder `work` (removed on exit) holding a fresh HOME.
build=${1:-$root/build}
bin=$build/zandrel
[ -x "$bin" ] || { echo "build $bin first (scripts/build.sh)" >&2; exit 1; }
runs=${RUNS:-100}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home NO_COLOR=1
mkdir -p "$HOME"
