#!/usr/bin/env bash
# Makes the Debian package of the program from a build directory:
#   zandrel_<version>_amd64.deb         the stripped binary, the data folder
#                                       in /usr/share/zandrel, bash and zsh
#                                       completion, manual pages
#   zandrel-dbgsym_<version>_amd64.deb  its debug information, found by
#                                       build id under /usr/lib/debug
# and checks both with lintian when it is installed.
#   scripts/package.sh [OUT_DIR]   (default: $BUILD_DIR/package; BUILD_DIR
#                                   defaults to build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
out=${1:-$build/package}
bin=$build/zandrel
[ -x "$bin" ] || { echo "no program at $bin: build it first (scripts/build.sh)" >&2; exit 1; }

version=$("$bin" version)
arch=$(dpkg --print-architecture)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
pkg=$stage/zandrel
dbg=$stage/zandrel-dbgsym
mkdir -p "$out"

# The binary, stripped; its debug information goes to the -dbgsym package.
build_id=$(readelf -n "$bin" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
[ -n "$build_id" ] || { echo "the program has no build id" >&2; exit 1; }
debug_file=$dbg/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
install -d "$pkg/usr/bin" "$(dirname "$debug_file")"
objcopy --only-keep-debug --compress-debug-sections "$bin" "$debug_file"
chmod 644 "$debug_file"
objcopy --strip-debug --strip-unneeded --remove-section=.comment --remove-section=.note \
  --add-gnu-debuglink="$debug_file" "$bin" "$pkg/usr/bin/zandrel"
chmod 755 "$pkg/usr/bin/zandrel"

# The data folder, where the installed program looks for it.
install -d "$pkg/usr/share/zandrel"
cp -r "$root/data/." "$pkg/usr/share/zandrel/"
find "$pkg/usr/share/zandrel" -type d -exec chmod 755 {} +
find "$pkg/usr/share/zandrel" -type f -exec chmod go+r,u+rw {} +

# Completion where bash-completion and zsh look for it. Loaded on demand by
# zsh, the script also answers the call that loaded it.
install -D -m 644 "$root/data/autocomplete/zandrel-complete.bash" \
  "$pkg/usr/share/bash-completion/completions/zandrel"
install -d "$pkg/usr/share/zsh/vendor-completions"
{
  cat "$root/data/autocomplete/zandrel-complete.zsh"
  echo '[[ ${zsh_eval_context[-1]} == loadautofunc ]] && _zandrel "$@"'
} > "$pkg/usr/share/zsh/vendor-completions/_zandrel"
chmod 644 "$pkg/usr/share/zsh/vendor-completions/_zandrel"

# Manual pages from the command tree.
install -d "$pkg/usr/share/man/man1"
HOME=$stage/home "$bin" dumphelp --man "$pkg/usr/share/man/man1" > /dev/null
chmod 644 "$pkg"/usr/share/man/man1/*.1
gzip -9n "$pkg"/usr/share/man/man1/*.1

# What lintian is told to accept, and why (see the file).
install -D -m 644 "$root/scripts/package/lintian-overrides" "$pkg/usr/share/lintian/overrides/zandrel"

# Copyright and changelog.
install -d "$pkg/usr/share/doc/zandrel" "$dbg/usr/share/doc"
install -m 644 "$root/scripts/package/copyright" "$pkg/usr/share/doc/zandrel/copyright"
date_line=$(date -R -d "@${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}")
printf 'zandrel (%s) unstable; urgency=medium\n\n  * Package of the program built from this checkout.\n\n -- Zandrel developers <packages@zandrel.dev>  %s\n' \
  "$version" "$date_line" | gzip -9n > "$pkg/usr/share/doc/zandrel/changelog.gz"
chmod 644 "$pkg/usr/share/doc/zandrel/changelog.gz"
ln -s zandrel "$dbg/usr/share/doc/zandrel-dbgsym"

# The libraries the program opens at run time (it links only the C library;
# libcurl and libqrencode are loaded on first use).
glibc=$(objdump -T "$pkg/usr/bin/zandrel" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -n 1)
depends="libc6 (>= $glibc), libcurl4 | libcurl3-gnutls, libqrencode4"
# The tools it runs as child processes.
recommends="git, zstd, qemu-utils, genisoimage, libvirt-clients, openssh-client, rsync, sudo, nano | vim"

control() {  # name size depends extra-fields description
  printf 'Package: %s\nVersion: %s\nArchitecture: %s\nMaintainer: Zandrel developers <packages@zandrel.dev>\nInstalled-Size: %s\n' \
    "$1" "$version" "$arch" "$2"
  [ -n "$3" ] && printf 'Depends: %s\n' "$3"
  printf '%s' "$4"
  printf 'Description: %s\n' "$5"
}
installed_size() { du -k -s --apparent-size "$1" | cut -f1; }
md5sums() { (cd "$1" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) > "$1/DEBIAN/md5sums"; }

install -d "$pkg/DEBIAN" "$dbg/DEBIAN"
control zandrel "$(installed_size "$pkg")" "$depends" \
  "Recommends: $recommends
Section: admin
Priority: optional
Homepage: https://docs.zandrel.dev
" "command-line client of the Zandrel private cloud platform
 One program for the operators of a Zandrel realm (every service over
 REST), for element developers (scaffold, build, validate, push and deploy
 elements) and for administrators (bootstrap installations on libvirt,
 prepare hypervisors, take encrypted backups)." > "$pkg/DEBIAN/control"
control zandrel-dbgsym "$(installed_size "$dbg")" "zandrel (= $version)" \
  "Section: debug
Priority: optional
Auto-Built-Package: debug-symbols
Build-Ids: $build_id
" "debug symbols for zandrel" > "$dbg/DEBIAN/control"
md5sums "$pkg"
md5sums "$dbg"

deb=$out/zandrel_${version}_${arch}.deb
ddeb=$out/zandrel-dbgsym_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$pkg" "$deb" > /dev/null
dpkg-deb --root-owner-group -Zxz --build "$dbg" "$ddeb" > /dev/null
echo "$deb"
echo "$ddeb"

if command -v lintian > /dev/null; then
  # Errors fail the package; warnings and notes are shown.
  lintian --fail-on error "$deb"
fi
