#!/usr/bin/env bash
# A whole compressed and encrypted one-shot backup (`backup --oneshot -c -e`)
# of a running machine, through the fake libvirt of the tests (snapshot
# overlays and merges made by the real qemu-img), against its floor: writing
# the archive's bytes with `dd ... conv=fsync` (the bytes of a first run's
# archive, read from the page cache: zeros would be no floor, since a
# virtual disk may not store them at all). The disk is a
# sparse qcow2 of DISK_GIB (default 4) with about 3 MiB in use; encryption
# turns its holes into ciphertext, so the archive is about the disk's size.
# The two commands run in turn (bench/lib/alternate.py), with an untimed
# `sync` and the removal of the last output before each.
# Prints the medians, the ratio ours / dd (target <= 1.5) and our peak
# memory, the worker and the tools it runs included (target < 64 MiB).
#
# Usage: bench/backup_run.sh [build-dir] [runs]   (defaults: build, 3)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
runs=${2:-3}
disk_gib=${DISK_GIB:-4}
bin=$build/zandrel
[ -x "$bin" ] || { echo "build zandrel first: cmake --build $build --target zandrel" >&2; exit 1; }
command -v qemu-img >/dev/null && command -v qemu-io >/dev/null || { echo "qemu-img and qemu-io are needed (scripts/deps.sh)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home NO_COLOR=1
export PATH=$here/tests/support/bin:$PATH ZANDREL_FAKE_VIRSH_DIR=$work/virsh
export CRV_DEV_BACKUP_KEY=bench-key-1234 CRV_DEV_BACKUP_IV=bench-iv-12345
mkdir -p "$HOME" "$work/images" "$work/backups" "$ZANDREL_FAKE_VIRSH_DIR/domains"

# A sparse disk like a fresh machine's: metadata preallocated over the whole
# size, a few MiB written.
disk=$work/images/vm.qcow2
qemu-img create -q -f qcow2 -o preallocation=metadata "$disk" "${disk_gib}G"
qemu-io -f qcow2 -c "write -q -P 0x5a 0 2M" -c "write -q -P 0x11 $((disk_gib << 9))M 1M" "$disk"
cat > "$ZANDREL_FAKE_VIRSH_DIR/domains/vm.xml" <<EOX
<domain type='kvm'>
  <name>vm</name>
  <devices>
    <disk type='file' device='disk'>
      <driver name='qemu' type='qcow2'/>
      <source file='$disk'/>
      <target dev='vda' bus='virtio'/>
    </disk>
  </devices>
</domain>
EOX
echo running > "$ZANDREL_FAKE_VIRSH_DIR/domains/vm.state"
echo "disk: $(du -k --apparent-size "$disk" | cut -f1) KiB apparent, $(du -k "$disk" | cut -f1) KiB allocated"

backup=(backup --oneshot -n vm -d "$work/backups" -s 0 -c -e)
# One checked run: the archive holds the encrypted disk and the domain's
# description, and the machine is back on its disk.
"$bin" "${backup[@]}" > "$work/first.log"
archive=$(ls "$work"/backups/*.tar.gz)
tar -tzf "$archive" | sort > "$work/members"
grep -qx './vm/vm.qcow2.encrypted' "$work/members" && grep -qx './vm/domain.xml.encrypted' "$work/members" ||
  { echo "unexpected archive members:" >&2; cat "$work/members" >&2; exit 1; }
grep -q "<source file='$disk'" "$ZANDREL_FAKE_VIRSH_DIR/domains/vm.xml" || { echo "the disk was not merged back" >&2; exit 1; }
bytes=$(stat -c %s "$archive")
echo "archive: $bytes bytes"
mv "$archive" "$work/same-bytes.bin"
cat "$work/same-bytes.bin" > /dev/null

python3 "$here/bench/lib/alternate.py" --runs "$runs" --warmup 0 --json "$work/result.json" \
  --between "sh -c 'rm -rf $work/backups/* $work/floor.bin; sync'" \
  "ours=$bin ${backup[*]}" \
  "dd=dd if=$work/same-bytes.bin of=$work/floor.bin bs=1M conv=fsync" >/dev/null

python3 - "$work/result.json" "$disk_gib" <<'PY'
import json, sys
r = {x["name"]: x for x in json.load(open(sys.argv[1]))}
o, d = r["ours"]["median_ms"] / 1e3, r["dd"]["median_ms"] / 1e3
print(f"backup -c -e of a {sys.argv[2]} GiB sparse disk, median: ours {o:.2f} s, dd conv=fsync of the same bytes {d:.2f} s")
print(f"  ours / dd {o / d:.2f} (target <= 1.5); peak memory {r['ours']['max_rss_kib'] / 1024:.1f} MiB (target < 64 MiB)")
PY
