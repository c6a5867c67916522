#!/usr/bin/env bash
# The build pipeline's archive steps against the usual tools, in one run:
#  1. gzip level 5 of two 1 GiB raw disk images against `gzip -5`: the
#     bench image (zeros, text, and MiBs that start with random bytes and
#     end in zeros) and a real-looking one (an ext4-like layout: block
#     groups, bitmaps, inode tables, text, programs, compressed files, free
#     space). Targets: output within 1% of gzip's size (the bench fails on
#     a miss) and at most 0.5x its time;
#  2. a directory of 20,000 small files into .tar.zst against
#     `tar -cf` + `zstd -9 -T0` (target: ratio <= 1.2).
# Prints median times, sizes and the ratios ours / reference, the two
# commands run in turn (bench/lib/alternate.py) so that load hits both alike.
#
# Usage: bench/build_archives.sh [build-dir]   (default: build; RUNS=N, default 3)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
bench_bin=$build/build-bench
[ -x "$bench_bin" ] || { echo "build build-bench first: cmake --build $build --target build-bench" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The bench image: 1 GiB of mixed content - text, MiBs of 256 KiB of
# pseudo-random bytes then zeros, zero MiBs.
python3 - "$work/bench.raw" <<'PY'
import os, random, sys
rnd = random.Random(7)
words = [bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))) for _ in range(5000)]
mib = 1 << 20
with open(sys.argv[1], "wb") as f:
    for i in range(1024):
        kind = i % 4
        if kind == 0:
            f.write(b"\0" * mib)
        elif kind == 1:
            f.write(os.urandom(mib // 4) + b"\0" * (mib - mib // 4))
        else:
            out = bytearray()
            while len(out) < mib:
                out += b" ".join(rnd.choices(words, k=16)) + b"\n"
            f.write(bytes(out[:mib]))
PY

# The real-looking image.
python3 "$here/bench/lib/ext4_like_image.py" "$work/fs.raw" 1024

# 20,000 small files in 200 directories.
python3 - "$work/tree/dist" <<'PY'
import os, random, sys
rnd = random.Random(3)
root = sys.argv[1]
for d in range(200):
    p = os.path.join(root, f"d{d:03}")
    os.makedirs(p)
    for i in range(100):
        with open(os.path.join(p, f"f{i:03}.txt"), "w") as f:
            f.write("".join(rnd.choice("abcdefgh \n") for _ in range(rnd.randint(100, 3000))))
PY

alternate=$here/bench/lib/alternate.py
ratio_of() { python3 -c "import json,sys; r=json.load(open(sys.argv[1])); print(f\"{r[0]['median_ms'] / r[1]['median_ms']:.3f}\")" "$1"; }

# gzip's output goes to /dev/null while timed (no shell to redirect it);
# the file compared for size is written once after.
runs=${RUNS:-3}
size_miss=0
gz_lines=()
for image in bench fs; do
  json=$work/gz-$image.json
  python3 "$alternate" --warmup 0 --runs "$runs" --json "$json" \
    "ours=$bench_bin gzip $work/$image.raw $work/ours.raw.gz" \
    "gzip -5=gzip -5 -c $work/$image.raw"
  gzip -5 -c "$work/$image.raw" > "$work/ref.raw.gz"
  gzip -dc "$work/ours.raw.gz" | cmp - "$work/$image.raw"
  ours=$(stat -c %s "$work/ours.raw.gz")
  ref=$(stat -c %s "$work/ref.raw.gz")
  size_ratio=$(awk -v a="$ours" -v b="$ref" 'BEGIN {printf "%.4f", a / b}')
  awk -v r="$size_ratio" 'BEGIN {exit !(r <= 1.01)}' || size_miss=1
  gz_lines+=("gzip level 5, 1 GiB $image image: size ours $ours, gzip -5 $ref bytes, ratio $size_ratio (target <= 1.01); time ours / gzip -5 = $(ratio_of "$json") (target <= 0.5)")
  rm -f "$work/ours.raw.gz" "$work/ref.raw.gz"
done

json2=$work/tar.json
python3 "$alternate" --warmup 1 --runs 10 --json "$json2" \
  "ours=$bench_bin tar-zst $work/tree/dist $work/ours.tar.zst" \
  "tar + zstd=sh -c 'tar -C $work/tree -cf $work/ref.tar dist && zstd -q -9 -T0 -f -o $work/ref.tar.zst $work/ref.tar && rm $work/ref.tar'"
tar_ratio=$(ratio_of "$json2")

printf '%s\n' "${gz_lines[@]}"
echo "20,000 files to .tar.zst: ours / tar + zstd = $tar_ratio (target <= 1.2)"
[ "$size_miss" = 0 ] || { echo "size target missed" >&2; exit 1; }
