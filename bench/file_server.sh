#!/usr/bin/env bash
# The deploy command's in-process file server (serve-directory) against nginx
# serving the same directory, in one run:
#  1. a 2 GiB element image fetched by curl, the two servers alternating;
#     prints the median throughputs, the ratio ours / nginx (target: at least
#     1.0) and the server's peak resident memory (target: under 64 MiB);
#  2. 50 parallel clients each fetching 1,000 small files over keep-alive
#     connections; prints the failed requests (target: none).
#
# Usage: bench/file_server.sh [build-dir] [runs] [image-MiB]   (defaults: build, 5, 2048)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
runs=${2:-5}
size_mib=${3:-2048}
serve_bin=$build/serve-directory
[ -x "$serve_bin" ] || { echo "build serve-directory first: cmake --build $build --target serve-directory" >&2; exit 1; }
[ -x /usr/sbin/nginx ] || { echo "nginx is needed (scripts/deps.sh)" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed (scripts/deps.sh)" >&2; exit 1; }

work=$(mktemp -d)
nginx_pid= serve_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null && wait "$serve_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www/zandrel-elements/core/1.0.0/images" "$work/www/small" "$work/tmp"
image=zandrel-elements/core/1.0.0/images/core.raw
# Real data blocks, not a sparse file; warmed into the page cache by writing.
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/www/$image"
for i in $(seq 1 1000); do head -c $((512 + i * 3)) /dev/urandom >"$work/www/small/f$i.bin"; done

. "$here/bench/lib/nginx.sh"
start_nginx --sendfile --connections 256
nginx_url=$nginx_url/

"$serve_bin" "$work/www" 127.0.0.1 >"$work/serve.url" &
serve_pid=$!
for _ in $(seq 1 200); do
  [ -s "$work/serve.url" ] && curl -fs -o /dev/null "${nginx_url}small/f1.bin" && break
  sleep 0.05
done
our_url=$(head -n 1 "$work/serve.url")

# Bytes per second of one GET of the image.
speed() { curl -fs -o /dev/null -w '%{speed_download}' "$1$image"; }

ours=() theirs=()
for _ in $(seq 1 "$runs"); do
  ours+=("$(speed "$our_url")")
  theirs+=("$(speed "$nginx_url")")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
m_ours=$(median "${ours[@]}")
m_theirs=$(median "${theirs[@]}")
rss_kib=$(awk '/VmHWM/ {print $2}' "/proc/$serve_pid/status")

# 50 clients, each fetching the 1,000 small files over one connection.
for i in $(seq 1 1000); do echo "url = \"${our_url}small/f$i.bin\""; echo 'output = "/dev/null"'; done >"$work/small.cfg"
started=$(date +%s.%N)
seq 1 50 | xargs -P 50 -I{} sh -c "curl -s -K '$work/small.cfg' -w '%{http_code}\n' >'$work/codes.{}' 2>/dev/null || true"
elapsed=$(echo "$(date +%s.%N) - $started" | bc)
total=$(cat "$work"/codes.* | wc -l)
failed=$(cat "$work"/codes.* | grep -vc '^200$' || true)
failed=$((failed + 50000 - total))

echo "image: ${size_mib} MiB, ${runs} runs each, alternating (a machine shared with other work: ratios are indicative)"
awk -v o="$m_ours" -v n="$m_theirs" 'BEGIN {
  printf "serve_directory  %8.1f MiB/s\nnginx            %8.1f MiB/s\nratio ours/nginx %8.2f (target >= 1.0)\n", o / 1048576, n / 1048576, o / n }'
awk -v k="$rss_kib" 'BEGIN { printf "peak resident    %8.1f MiB (target < 64)\n", k / 1024 }'
echo "small files      50 clients x 1000 files: $total answers, $failed failed (target 0) in ${elapsed}s"
