#!/usr/bin/env bash
# Downloads an element version with one image of SIZE (default 2G) from a
# real nginx into a fresh inventory cache (inventory-fetch, the code behind
# the downloads) against `curl -o` of the same image from the same server,
# in turns (bench/lib/alternate.py, an untimed sync before each run). Ours
# is on disk when it ends (each file fsynced before its rename), so the fair
# yardstick is `curl -o FILE && sync FILE`; a bare `curl -o`, which leaves
# its data to the kernel, is timed in the same run and shown beside it.
# Prints the medians, the speed ratios fsynced curl / ours (target: at
# least 1.0) and bare curl / ours (no target), and our peak memory (target:
# under 64 MiB).
#
# Usage: bench/inventory_download.sh [build-dir] [runs] [size]   (defaults: build, 3, 2G)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
runs=${2:-3}
size=${3:-2G}
fetch_bin=$build/inventory-fetch
[ -x "$fetch_bin" ] || { echo "build inventory-fetch first: cmake --build $build --target inventory-fetch" >&2; exit 1; }
[ -x /usr/sbin/nginx ] || { echo "nginx is needed (scripts/deps.sh)" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed (scripts/deps.sh)" >&2; exit 1; }

work=$(mktemp -d)
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

. "$here/bench/lib/nginx.sh"
start_nginx
url=$nginx_url

# One sparse image (reads cost the server no disk time, so both sides
# measure the transfer and their own writing) and a manifest.
version=$work/www/zandrel-elements/big/1.0.0
mkdir -p "$version/images" "$version/manifests"
truncate -s "$size" "$version/images/big.qcow2"
echo "name: big" >"$version/manifests/big.yaml"
echo '{"name": "big", "version": "1.0.0", "images": ["big.qcow2"], "manifests": ["big.yaml"]}' >"$version/inventory.json"

# One checked run first: the cached image is the served one.
"$fetch_bin" --fresh "$work/cache" "$url/zandrel-elements/big/1.0.0/" >/dev/null
cmp "$work/cache/zandrel-elements/big/1.0.0/images/big.qcow2" "$version/images/big.qcow2" ||
  { echo "downloaded image differs" >&2; exit 1; }

# A sync between the runs: curl leaves its file to be written back later,
# which must not happen on our turn (ours is on disk when it ends).
image_url=$url/zandrel-elements/big/1.0.0/images/big.qcow2
python3 "$here/bench/lib/alternate.py" --runs "$runs" --warmup 1 --json "$work/result.json" --between sync \
  "curl=curl -sf -o $work/curl.qcow2 $image_url" \
  "curl+sync=sh -c 'curl -sf -o $work/curl.qcow2 $image_url && sync $work/curl.qcow2'" \
  "ours=$fetch_bin --fresh $work/cache $url/zandrel-elements/big/1.0.0/" >/dev/null

python3 - "$work/result.json" "$size" <<'PY'
import json, sys
r = {x["name"]: x for x in json.load(open(sys.argv[1]))}
c, cs, o = (r[n]["median_ms"] / 1e3 for n in ("curl", "curl+sync", "ours"))
print(f"{sys.argv[2]} image, median: curl -o + sync {cs:.2f} s, bare curl -o {c:.2f} s, ours {o:.2f} s")
print(f"  speed ours against curl -o + sync: {cs / o:.2f} (target >= 1.0)")
print(f"  speed ours against bare curl -o:   {c / o:.2f} (no target: curl leaves its data unwritten)")
print(f"  peak memory {r['ours']['max_rss_kib'] / 1024:.1f} MiB (target < 64 MiB)")
PY
