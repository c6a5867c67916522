#!/usr/bin/env bash
# Backup file steps against the usual tools, in one run, the two commands of
# each pair alternating (median of RUNS runs each, peak memory of each):
#  1. encrypting a FILE_MIB file against `openssl enc -aes-128-cfb`
#     (target: speed >= 0.9x, memory under 64 MiB);
#  2. decrypting it against `openssl enc -d` (target: speed >= 1.5x);
#  3. compressing a run holding FILE_MIB of disk images (half zeros, half
#     random) against `tar czf` (target: speed >= 1.5x; gzip -t and tar
#     must accept ours);
#  4. copying a SPARSE_GIB sparse qcow2 disk against `cp --sparse=always`
#     (target: speed >= 1x, allocated size close to the source's).
# Speed ratios are reference time / our time, in wall-clock time and in
# CPU time (user + system: steadier on a loaded machine).
#
# Usage: bench/backup_files.sh [build-dir]   (default: build)
# Sizes: FILE_MIB (default 2048), SPARSE_GIB (default 8), RUNS (default 3).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
bin=$build/backup-bench
[ -x "$bin" ] || { echo "build backup-bench first: cmake --build $build --target backup-bench" >&2; exit 1; }
file_mib=${FILE_MIB:-2048}
sparse_gib=${SPARSE_GIB:-8}
runs=${RUNS:-3}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

export CRV_DEV_BACKUP_KEY=bench-key-1234 CRV_DEV_BACKUP_IV=bench-iv-12345
key_hex=$(printf '%s' "bench-key-123400" | od -An -tx1 | tr -d ' \n')
iv_hex=$(printf '%s' "bench-iv-1234500" | od -An -tx1 | tr -d ' \n')

# Runs "$@" and appends "seconds peak-KiB cpu-seconds" to the file $1.
timed() {
  local log=$1
  shift
  sync
  /usr/bin/time -f "%e %M %U %S" -o "$work/time.out" "$@"
  cat "$work/time.out" >> "$log"
}

# Median seconds, peak KiB and median CPU seconds of a log.
median() {
  mid() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
  printf '%s %s %s' "$(awk '{print $1}' "$1" | mid)" "$(awk '{print $2}' "$1" | sort -n | tail -n1)" \
    "$(awk '{print $3 + $4}' "$1" | mid)"
}

report() {  # name ours-log ref-log ref-name target
  read -r ot om oc <<<"$(median "$2")"
  read -r rt rm_ rc <<<"$(median "$3")"
  ratio=$(awk -v a="$rt" -v b="$ot" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
  cratio=$(awk -v a="$rc" -v b="$oc" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
  printf '%-30s ours %6.2f s (cpu %6.2f s) %5d MiB | %-18s %6.2f s (cpu %6.2f s) %5d MiB | speed %sx, cpu %sx (target %s)\n' \
    "$1" "$ot" "$oc" $((om / 1024)) "$4" "$rt" "$rc" $((rm_ / 1024)) "$ratio" "$cratio" "$5"
}

echo "preparing ${file_mib} MiB of data..."
head -c $((file_mib << 20)) /dev/urandom > "$work/plain.bin"

for ((i = 0; i < runs; i++)); do
  rm -f "$work/ours.enc" "$work/ref.enc"
  timed "$work/enc.ours" "$bin" encrypt "$work/plain.bin" "$work/ours.enc"
  timed "$work/enc.ref" openssl enc -aes-128-cfb -K "$key_hex" -iv "$iv_hex" -in "$work/plain.bin" -out "$work/ref.enc"
done
cmp "$work/ours.enc" "$work/ref.enc"

cp "$work/ref.enc" "$work/cipher.encrypted"
for ((i = 0; i < runs; i++)); do
  rm -f "$work/cipher" "$work/ref.dec"
  timed "$work/dec.ours" "$bin" decrypt "$work/cipher.encrypted"
  timed "$work/dec.ref" openssl enc -d -aes-128-cfb -K "$key_hex" -iv "$iv_hex" -in "$work/cipher.encrypted" -out "$work/ref.dec"
done
cmp "$work/cipher" "$work/plain.bin"
cmp "$work/ref.dec" "$work/plain.bin"
rm -f "$work/cipher" "$work/ref.dec" "$work/ref.enc" "$work/ours.enc" "$work/cipher.encrypted"

# A run of two domains: each disk alternates 32 MiB of random data and
# 32 MiB of zeros.
run="$work/backups/2026-01-31-02-00-00"
mkdir -p "$run/vm-1" "$run/vm-2"
piece=32
for vm in vm-1 vm-2; do
  echo "<domain><name>$vm</name></domain>" > "$run/$vm/domain.xml"
  disk="$run/$vm/disk.qcow2"
  : > "$disk"
  for ((off = 0; off < file_mib / 2; off += 2 * piece)); do
    head -c $((piece << 20)) "$work/plain.bin" >> "$disk"
    head -c $((piece << 20)) /dev/zero >> "$disk"
  done
done
rm -f "$work/plain.bin"
for ((i = 0; i < runs; i++)); do
  rm -f "$work/out/"*.tar.gz "$work/ref.tar.gz"
  timed "$work/tgz.ours" "$bin" compress "$run" "$work/out"
  timed "$work/tgz.ref" tar czf "$work/ref.tar.gz" -C "$run" .
done
gzip -t "$work/out/2026-01-31-02-00-00.tar.gz"
tar -tzf "$work/out/2026-01-31-02-00-00.tar.gz" > /dev/null
tgz_sizes="archive sizes: ours $(($(stat -c %s "$work/out/2026-01-31-02-00-00.tar.gz") >> 20)) MiB, tar czf $(($(stat -c %s "$work/ref.tar.gz") >> 20)) MiB"
rm -rf "$work/backups" "$work/out" "$work/ref.tar.gz"

# A sparse qcow2 disk: full-size file with metadata, some written data.
qemu-img create -q -f qcow2 -o preallocation=metadata "$work/sparse.qcow2" "${sparse_gib}G"
qemu-io -f qcow2 -c "write -q -P 0x5a 0 256M" -c "write -q -P 0x11 $((sparse_gib / 2))G 128M" "$work/sparse.qcow2"
for ((i = 0; i < runs; i++)); do
  rm -f "$work/copy.ours" "$work/copy.ref"
  timed "$work/cp.ours" "$bin" copy "$work/sparse.qcow2" "$work/copy.ours"
  timed "$work/cp.ref" cp --sparse=always "$work/sparse.qcow2" "$work/copy.ref"
done
cmp "$work/sparse.qcow2" "$work/copy.ours"
alloc="allocated: source $(du -m "$work/sparse.qcow2" | cut -f1) MiB, ours $(du -m "$work/copy.ours" | cut -f1) MiB, cp $(du -m "$work/copy.ref" | cut -f1) MiB (apparent ${sparse_gib} GiB)"

echo
report "encrypt ${file_mib} MiB" "$work/enc.ours" "$work/enc.ref" "openssl enc" ">= 0.9"
report "decrypt ${file_mib} MiB" "$work/dec.ours" "$work/dec.ref" "openssl enc -d" ">= 1.5"
report "compress run of ${file_mib} MiB" "$work/tgz.ours" "$work/tgz.ref" "tar czf" ">= 1.5"
echo "  $tgz_sizes"
report "copy sparse ${sparse_gib} GiB qcow2" "$work/cp.ours" "$work/cp.ref" "cp --sparse=always" ">= 1"
echo "  $alloc"
