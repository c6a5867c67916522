#!/usr/bin/env bash
# Pushes an element with one 2 GiB image into a repository served by a real
# nginx with WebDAV (repo-push, the code behind pushing) against `curl -T` of
# the same file to the same server in the same run. Prints the median times,
# the ratio ours / curl (target: at most 1.3) and the peak memory of the push
# (target: under 64 MiB).
#
# Usage: bench/nginx_push.sh [build-dir] [runs]   (defaults: build, 3)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
runs=${2:-3}
push_bin=$build/repo-push
[ -x "$push_bin" ] || { echo "build repo-push first: cmake --build $build --target repo-push" >&2; exit 1; }
[ -x /usr/sbin/nginx ] && [ -f /usr/lib/nginx/modules/ngx_http_dav_ext_module.so ] ||
  { echo "nginx and libnginx-mod-http-dav-ext are needed (scripts/deps.sh)" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed (scripts/deps.sh)" >&2; exit 1; }

work=$(mktemp -d)
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

. "$here/bench/lib/nginx.sh"
start_nginx --dav
url=$nginx_url

# The element: one sparse 2 GiB image (reads cost no disk time, so both
# sides measure the transfer and the server's writing) and a manifest.
element=$work/element
mkdir -p "$element/images" "$element/manifests"
truncate -s 2G "$element/images/big.raw"
echo "name: big" >"$element/manifests/big.yaml"
# Creates the repository; the first push is a warm-up and is not counted.
echo '{"name": "big", "version": "1.0.0", "images": ["big.raw"], "manifests": ["big.yaml"]}' >"$element/inventory.json"
"$push_bin" --init nginx "$url/" "$element" >/dev/null
rm -rf "$work/www/zandrel-elements/big"

ours=()
theirs=()
peak=()
for i in $(seq "$runs"); do
  printf '{"name": "big", "version": "1.0.%d", "images": ["big.raw"], "manifests": ["big.yaml"]}\n' "$i" \
    >"$element/inventory.json"
  sync
  t0=$(date +%s.%N)
  curl -sf -T "$element/images/big.raw" "$url/curl-$i.raw" -o /dev/null
  t1=$(date +%s.%N)
  theirs+=("$(echo "$t1 - $t0" | bc)")
  curl -sf -X DELETE "$url/curl-$i.raw" -o /dev/null
  sync

  t0=$(date +%s.%N)
  line=$("$push_bin" nginx "$url/" "$element" | tail -1)
  t1=$(date +%s.%N)
  ours+=("$(echo "$t1 - $t0" | bc)")
  peak+=("$(echo "$line" | sed -E 's/.*peak memory ([0-9.]+) MiB/\1/')")
  cmp -s <(head -c 1048576 "$work/www/zandrel-elements/big/1.0.$i/images/big.raw") <(head -c 1048576 /dev/zero) ||
    { echo "pushed image differs" >&2; exit 1; }
  [ "$(stat -c %s "$work/www/zandrel-elements/big/1.0.$i/images/big.raw")" -eq $((2 << 30)) ] ||
    { echo "pushed image has the wrong size" >&2; exit 1; }
  rm -rf "$work/www/zandrel-elements/big"
done

python3 - "$runs" "${ours[*]}" "${theirs[*]}" "${peak[*]}" <<'PY'
import statistics, sys
runs = int(sys.argv[1])
ours = [float(x) for x in sys.argv[2].split()]
curl = [float(x) for x in sys.argv[3].split()]
peak = [float(x) for x in sys.argv[4].split()]
o, c = statistics.median(ours), statistics.median(curl)
gib = 2.0
print(f"2 GiB image, {runs} runs (median): repo-push {o:.2f} s ({gib / o * 1024:.0f} MiB/s)   "
      f"curl -T {c:.2f} s ({gib / c * 1024:.0f} MiB/s)   ratio {o / c:.2f} (target <= 1.30)")
print(f"peak memory of the push: {max(peak):.1f} MiB (target < 64 MiB)")
PY
